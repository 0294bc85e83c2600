// One service command: the request envelope read and checked, the command carried out for the
// account of its session, the reply sealed.
#pragma once

#include <QHostAddress>
#include <QString>
#include <functional>
#include <memory>
#include <mutex>


#include "ServiceDb.h"
#include "ServiceOptions.h"

class TFileSpace;
class TPasswordChecker;

// A file opened for reading, closed with the last copy of it unless taken.
class TOpenedFile
{
public:
    explicit TOpenedFile(int Fd) : FFd(Fd) {}
    ~TOpenedFile();
    TOpenedFile(const TOpenedFile &) = delete;
    TOpenedFile &operator=(const TOpenedFile &) = delete;
    // The descriptor, which the caller then closes; -1 once taken.
    int Take();

private:
    int FFd;
};

class TCommandDigitsStream;

struct TDispatchResult
{
    QByteArray Params;    // the sealed reply envelope: its digits, 8-bit
    // A reply too large to be held as digits (a listing of many files): its digits as they are
    // read, Params staying empty. Never with a Download.
    std::shared_ptr<TCommandDigitsStream> ParamsStream;
    bool CallResult = false;
    // The file to send back as attachment, none for none: opened while the command ran, so that
    // a save of the same document after it cannot take it away before it is sent.
    std::shared_ptr<TOpenedFile> Download;
};

class TCommandDispatcher
{
public:
    // The rest of a log-on, to run on a thread that has a dispatcher, given that one.
    using TFinish = std::function<void(TCommandDispatcher &Dispatcher)>;
    using TPostFinish = std::function<void(TFinish Finish)>;

    // Db: the connection of this thread. Passwords: the service's checker, on its own thread.
    // CommandLock: held while a command works on the database, when several dispatchers share
    // it; a command that only reads takes it only when it has to write (its session's time, a
    // personal folder). PostFinish: where a log-on is finished once its password is checked (on
    // the checker's thread); none: there, by this dispatcher.
    TCommandDispatcher(TServiceDb &Db, const TServiceOptions &Options, TPasswordChecker &Passwords,
                       std::mutex *CommandLock = nullptr, TPostFinish PostFinish = {});
    ~TCommandDispatcher();

    using TDone = std::function<void(const TDispatchResult &Result)>;

    // Params: the request's aParams; UploadPath: the received attachment as a file (empty for
    // none); ModuleUrl: the address up to and including "/Tavelo_SERVER.dll" as the client
    // used it, for the addresses that replies carry; Client: the address the request came from.
    // Done gets the result on this thread before Execute returns, for every command but the
    // log-on: its password check runs on the checker's thread and workers, and Done is called
    // where the log-on is finished (never, when the checker is freed first). Raises Exception,
    // without calling Done, for a request whose envelope does not read (the caller answers it
    // with a fault).
    void Execute(const AnsiString &Params, const QString &UploadPath, const QString &ModuleUrl,
                 const QHostAddress &Client, const TDone &Done);

    // Whether the attachment of the request whose aParams these are is worth taking: a document
    // saved in the file space by a live session that may save it there. Asked before the
    // attachment's bytes come; false for anything that does not read.
    bool TakesUpload(const AnsiString &Params);

private:
    struct TContext;
    class TLockHold;
    bool Carry(TContext &C, TLockHold &Lock);
    void LogOn(std::shared_ptr<TContext> C, const QHostAddress &Client, const TDone &Done);
    void FinishLogOn(TContext &C, const std::optional<TServiceAccount> &Account, bool Throttled);
    // The commands that write nothing of their own (their session's time aside).
    static bool ReadsOnly(TTypeCommandTVLO Command);
    static void Failed(TContext &C, const char *What);
    static TDispatchResult Sealed(TContext &C);
    void CheckVersion(TContext &C);
    void SendMail(TContext &C, bool Invitation);
    void GetAliases(TContext &C);
    void SetAliases(TContext &C);
    void SenderName(TContext &C);

    TServiceDb &FDb;
    TServiceOptions FOptions;
    std::unique_ptr<TFileSpace> FFiles;
    TPasswordChecker &FPasswords;
    std::mutex *FCommandLock;
    TPostFinish FPostFinish;
};

// The address check of the outbox: one "@", a local part and a dotted domain, no blanks,
// control characters or separators.
bool IsPlausibleEmail(const QString &Address);
// The services list that ecQuismaServices returns: the built-in one, or the text of File.
QString QuismaServicesText(const QString &File = QString());
