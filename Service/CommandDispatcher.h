// One service command: the request envelope read and checked, the command carried out for the
// account of its session, the reply sealed.
#pragma once

#include <QString>
#include <memory>

#include "ServiceDb.h"
#include "ServiceOptions.h"

class TFileSpace;

struct TDispatchResult
{
    QByteArray Params;    // the sealed reply envelope: its digits, 8-bit
    bool CallResult = false;
    QString DownloadPath; // the file to send back as attachment, empty for none
};

class TCommandDispatcher
{
public:
    TCommandDispatcher(TServiceDb &Db, const TServiceOptions &Options);
    ~TCommandDispatcher();

    // Params: the request's aParams; UploadPath: the received attachment as a file (empty for
    // none); ModuleUrl: the address up to and including "/Tavelo_SERVER.dll" as the client
    // used it, for the addresses that replies carry. Raises Exception for a request whose
    // envelope does not read (the caller answers it with a fault).
    TDispatchResult Execute(const QString &Params, const QString &UploadPath, const QString &ModuleUrl);

private:
    struct TContext;
    void LogOn(TContext &C);
    void CheckVersion(TContext &C);
    void SendMail(TContext &C, bool Invitation);
    void GetAliases(TContext &C);
    void SetAliases(TContext &C);
    void SenderName(TContext &C);

    TServiceDb &FDb;
    TServiceOptions FOptions;
    std::unique_ptr<TFileSpace> FFiles;
};

// The address check of the outbox: one "@", a local part and a dotted domain, no blanks,
// control characters or separators.
bool IsPlausibleEmail(const QString &Address);
// The services list that ecQuismaServices returns: the built-in one, or the text of File.
QString QuismaServicesText(const QString &File = QString());
