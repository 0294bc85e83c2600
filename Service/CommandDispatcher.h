// One service command: the request envelope read and checked, the command carried out for the
// account of its session, the reply sealed.
#pragma once

#include <QHostAddress>
#include <QString>
#include <functional>
#include <memory>

#include "ServiceDb.h"
#include "ServiceOptions.h"

class TFileSpace;
class TPasswordChecker;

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

    using TDone = std::function<void(const TDispatchResult &Result)>;

    // Params: the request's aParams; UploadPath: the received attachment as a file (empty for
    // none); ModuleUrl: the address up to and including "/Tavelo_SERVER.dll" as the client
    // used it, for the addresses that replies carry; Client: the address the request came from.
    // Done gets the result on this thread: before Execute returns for every command but the
    // log-on, whose password check runs on a worker and ends later (never, when the dispatcher
    // is freed first). Raises Exception, without calling Done, for a request whose envelope does
    // not read (the caller answers it with a fault).
    void Execute(const AnsiString &Params, const QString &UploadPath, const QString &ModuleUrl,
                 const QHostAddress &Client, const TDone &Done);

    // Whether the attachment of the request whose aParams these are is worth taking: a document
    // saved in the file space by a live session that may save it there. Asked before the
    // attachment's bytes come; false for anything that does not read.
    bool TakesUpload(const AnsiString &Params);

    // Shared with the media hub, whose log-ons check passwords the same way.
    TPasswordChecker &PasswordChecker() { return *FPasswords; }

private:
    struct TContext;
    void LogOn(std::shared_ptr<TContext> C, const QHostAddress &Client, const TDone &Done);
    void FinishLogOn(TContext &C, const std::optional<TServiceAccount> &Account, bool Throttled);
    static void Failed(TContext &C, const std::exception &E);
    static TDispatchResult Sealed(TContext &C);
    void CheckVersion(TContext &C);
    void SendMail(TContext &C, bool Invitation);
    void GetAliases(TContext &C);
    void SetAliases(TContext &C);
    void SenderName(TContext &C);

    TServiceDb &FDb;
    TServiceOptions FOptions;
    std::unique_ptr<TFileSpace> FFiles;
    std::unique_ptr<TPasswordChecker> FPasswords;
};

// The address check of the outbox: one "@", a local part and a dotted domain, no blanks,
// control characters or separators.
bool IsPlausibleEmail(const QString &Address);
// The services list that ecQuismaServices returns: the built-in one, or the text of File.
QString QuismaServicesText(const QString &File = QString());
