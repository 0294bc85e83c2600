/*
 * Carries out the service's commands. Execute reads a request, builds the reply from it and stages
 * an uploaded document outside the command lock. It then runs Carry under that lock, which Carry
 * takes only for commands that write; Carry checks the session and hands file commands to
 * TFileSpace and the rest to small handlers. A log-on leaves this path: LogOn sends the password
 * check to the checker's thread, and a posted finish takes the command lock again and calls
 * FinishLogOn. Any handler exception becomes an internal-error reply through Failed, and Sealed
 * turns the context into the TDispatchResult handed to Done.
 */
#include "CommandDispatcher.h"

#include <QFile>
#include <mutex>
#include <QScopeGuard>
#include <QStringList>
#include <QtDebug>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "FileSpace.h"
#include "PasswordCheck.h"
#include "ServiceLog.h"
#include "TipiTVLO.h"
#include "SoapWire.h"
#include "WebPages.h"

namespace {

// The texts the client gets in TiqInfo; kBadAddress, kBadVersion and kAliasTooLong are filled in
// with QString::arg.
const QString kSessionInvalid = QStringLiteral("Sessione non valida: effettuare di nuovo l'accesso");
const QString kBadLogOn = QStringLiteral("Nome utente o password non corretti.");
const QString kUnsupported = QStringLiteral("Comando non supportato");
const QString kInternal = QStringLiteral("Errore interno del servizio: riprovare più tardi.");
const QString kBadAddress = QStringLiteral("L'indirizzo e-mail \"%1\" non è valido.");
const QString kBadVersion =
    QStringLiteral("La versione %1 di Tavelo non è più supportata: è necessaria almeno la versione %2.");
const QString kBadFile = QStringLiteral("Il contenuto del file non è disponibile.");
// Texts taken from a request are cut to this many characters with left(): an error log text and a
// mail body.
const qsizetype kMaxLogText = 65536;
// A listing from this size on goes out as its digits are written: sixteen digits and more a
// byte, which a listing of many files would hold by the hundred megabytes.
const qsizetype kStreamedListingFrom = 256 * 1024;
const QString kAliasTooLong = QStringLiteral("L'alias di \"%1\" è troppo lungo: al massimo %2 caratteri per il nome e per l'alias.");

// Commands whose call result is their outcome.
bool outcomeIsCallResult(TTypeCommandTVLO C)
{
    // For these commands, a refused session or an internal failure also sets CallResult false. For
    // all others CallResult stays true, and the outcome travels in TiqState, TiqResult and
    // TiqInfo.
    return C == ecSendEmail || C == ecInviteTavelo || C == ecFilesUnlock;
}

// The reply starts as a copy of the request, so its four free parameters must be emptied or the
// request's values would be echoed back.
void clearParams(TCommandTVLO &C)
{
    C.TiqParam1.clear();
    C.TiqParam2.clear();
    C.TiqParam3.clear();
    C.TiqParam4.clear();
}

} // namespace

// The command lock, when there is one: taken at once, let go and taken again on demand.
class TCommandDispatcher::TLockHold
{
public:
    // With Take false the lock stays free until Take is called; with a null mutex every call only
    // flips FHeld.
    explicit TLockHold(std::mutex *Mutex, bool Take = true) : FMutex(Mutex)
    {
        if (Take)
            this->Take();
    }
    // Unlocks only while held, so a scope that released early, as read-only file commands do, does
    // not unlock twice.
    ~TLockHold() { Release(); }
    TLockHold(const TLockHold &) = delete;
    TLockHold &operator=(const TLockHold &) = delete;
    void Take()
    {
        // The held flag is checked first, so a second Take does not lock twice; Carry and
        // UseSession's callback may both call it.
        if (FMutex && !FHeld)
            FMutex->lock();
        FHeld = true;
    }
    void Release()
    {
        if (FMutex && FHeld)
            FMutex->unlock();
        FHeld = false;
    }

private:
    std::mutex *FMutex;
    bool FHeld = false;
};

// Everything one command carries from request to answer. It is held by a shared pointer so that a
// log-on, which finishes later on another thread, still has it.
struct TCommandDispatcher::TContext
{
    TCommandTVLO Request;
    TCommandTVLO Reply;
    std::optional<TServiceAccount> Account; // of the request's live session
    QString ModuleUrl;
    QString UploadPath;
    AnsiString Listing; // a listing's packet, in the code page, in place of the reply's TiqParam1
    TDispatchResult Result;
};

TOpenedFile::~TOpenedFile()
{
    if (FFd >= 0)
        ::close(FFd);
}

// Hands the descriptor over, and the caller then owns closing it; afterwards the destructor closes
// nothing.
int TOpenedFile::Take()
{
    const int fd = FFd;
    FFd = -1;
    return fd;
}

TCommandDispatcher::TCommandDispatcher(TServiceDb &Db, const TServiceOptions &Options, TPasswordChecker &Passwords,
                                       std::mutex *CommandLock, TPostFinish PostFinish)
    : FDb(Db), FOptions(Options), FPasswords(Passwords), FCommandLock(CommandLock), FPostFinish(std::move(PostFinish))
{
    FFiles = std::make_unique<TFileSpace>(FOptions.DataDir, FDb.ConnectionName(), FDb, FOptions.LockSeconds);
    // Execute flushes outside the command lock, and removes what saves replaced after the answer.
    FFiles->SetDeferDurability(true);
    FFiles->SetAnnounce(FOptions.FileSpaceNews);
    FFiles->CreateTables();
}

TCommandDispatcher::~TCommandDispatcher() = default;

void TCommandDispatcher::Execute(const AnsiString &Params, const QString &UploadPath, const QString &ModuleUrl,
                                 const QHostAddress &Client, const TDone &Done)
{
    // Shared so that a log-on's finish, which runs after Execute returns, still owns the context.
    auto context = std::make_shared<TContext>();
    TContext &c = *context;
    ReadCommand(c.Request, Params); // both integrity codes
    c.ModuleUrl = ModuleUrl;
    c.UploadPath = UploadPath;

    // The reply: the caller's own auth fields echoed, key and kind from the service's records.
    c.Reply = c.Request;
    c.Reply.TiqInfo.clear();
    c.Reply.TiqState = acsNone;
    c.Reply.TiqResult = false;
    c.Reply.AuthInfo.AuthKey.clear();
    c.Reply.AuthInfo.AuthType = atNessuno;
    // CallResult starts true; only a refused session, a failure or an outcome-carrying command's
    // handler lowers it.
    c.Result.CallResult = true;

    // A document's bytes go to their place on the disk before the lock is taken, so that the
    // other commands do not wait on the disk meanwhile; a save that does not keep them leaves
    // nothing behind.
    QString staged;
    // Only a save that came with an upload is staged; an empty staging result leaves the original
    // upload path in use.
    if (!UploadPath.isEmpty() && c.Request.Command == ecFilesSaveFile)
        staged = FFiles->StageUpload(UploadPath);
    if (!staged.isEmpty())
        c.UploadPath = staged;
    // Runs whenever Execute returns or unwinds, after Done: a staged copy whose save did not
    // succeed is deleted. Clearing staged keeps a file even then.
    const auto removeStaged = qScopeGuard([&c, &staged] {
        if (!staged.isEmpty() && !c.Reply.TiqResult)
            QFile::remove(staged);
    });
    bool logOn = false;
    {
        // From the session's look-up to the command's last write, no other command writes; the
        // reply is sealed after. A command that only reads takes the lock only should it have to
        // write (its session's time, a personal folder).
        TLockHold lock(FCommandLock, !ReadsOnly(c.Request.Command));
        try {
            // Carry returns false only for a log-on; the lock is let go at the end of this scope,
            // before the password check starts.
            logOn = !Carry(c, lock);
        } catch (const std::exception &e) {
            // Whatever the handler had written is replaced by the internal-error answer.
            Failed(c, e.what());
        }
    }
    // A save is told saved once it is on the disk.
    if (!FFiles->MakeDurable() && c.Request.Command == ecFilesSaveFile && c.Reply.TiqResult) {
        staged.clear(); // its record names it
        c.Reply.TiqResult = false;
        c.Reply.TiqInfo = kInternal;
    }
    // A log-on answers later, through Done from LogOn's finish; every other command answers here.
    if (logOn)
        LogOn(context, Client, Done);
    else
        Done(Sealed(c));
    // The answer does not wait for the disk to let go of what the save replaced.
    FFiles->RemoveReplaced();
}

// The command for the request's session; false for a log-on, whose password is still to check.
bool TCommandDispatcher::Carry(TContext &C, TLockHold &Lock)
{
    const QString key = C.Request.AuthInfo.AuthKey;
    const TTypeCommandTVLO command = C.Request.Command;
    if (!key.isEmpty()) {
        // UseSession gets the lock's Take to call when the session needs a write; an empty result
        // means no live session for the key.
        C.Account = FDb.UseSession(key, [&Lock] { Lock.Take(); });
        // A key is good only for the user it was handed to.
        if (C.Account && C.Account->Email.compare(C.Request.AuthInfo.NomeUtente.trimmed(), Qt::CaseInsensitive) != 0)
            C.Account.reset();
    }
    // Only a live session's key and its account's kind go back; otherwise the reply keeps the
    // cleared key and atNessuno set in Execute.
    if (C.Account) {
        C.Reply.AuthInfo.AuthKey = key;
        C.Reply.AuthInfo.AuthType = C.Account->Kind;
    }

    // Only alive checks, version checks and log-ons run without a session; any other command
    // without one gets the session-invalid answer with empty parameters.
    if (command != ecIsAlive && command != ecCtrlVersione && command != ecUserLogOn && !C.Account) {
        clearParams(C.Reply);
        C.Reply.TiqState = acsError;
        C.Reply.TiqInfo = kSessionInvalid;
        C.Result.CallResult = !outcomeIsCallResult(command);
        return true;
    }
    // File commands are answered wholly by the file space, which may also name a file to send back
    // as a download.
    if (TFileSpace::Handles(command)) {
        QString download;
        if (TFileSpace::ReadsOnly(command)) {
            // Reads in a view of its own, beside the other commands; again under the lock should
            // it have to write.
            Lock.Release();
            try {
                FFiles->Handle(*C.Account, C.Reply, C.UploadPath, download, C.Result.CallResult, true, &C.Listing);
            } catch (const TFileSpace::TNeedsWrite &) {
                Lock.Take();
                FFiles->Handle(*C.Account, C.Reply, C.UploadPath, download, C.Result.CallResult, false, &C.Listing);
            }
        } else {
            FFiles->Handle(*C.Account, C.Reply, C.UploadPath, download, C.Result.CallResult, false, &C.Listing);
        }
        // The named file is opened and checked to be a regular file, and the open descriptor, not
        // the path, goes into the result, so the file sent is the one checked. O_CLOEXEC keeps it
        // out of child processes.
        if (!download.isEmpty()) {
            const int fd = ::open(QFile::encodeName(download).constData(), O_RDONLY | O_CLOEXEC);
            struct stat st {};
            if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
                C.Result.Download = std::make_shared<TOpenedFile>(fd);
            } else {
                if (fd >= 0)
                    ::close(fd);
                qWarning("tavelo-service: attachment not readable");
                C.Reply.TiqResult = false;
                C.Reply.TiqInfo = kBadFile;
            }
        }
        return true;
    }
    // The other commands start from empty parameters, not the request's echoed ones.
    clearParams(C.Reply);
    switch (command) {
    case ecIsAlive:
        C.Reply.TiqResult = true;
        break;
    case ecCtrlVersione:
        CheckVersion(C);
        break;
    case ecUserLogOn:
        // False hands the request to LogOn once the lock's scope in Execute has ended.
        return false;
    case ecUserLogOff:
        if (FOptions.LogSessions)
            ServiceLogLine(QStringLiteral("log-off: ") + C.Account->Email);
        // The session goes under the request's key, and the reply carries no key back.
        FDb.DeleteSession(key);
        C.Reply.AuthInfo.AuthKey.clear();
        C.Reply.TiqResult = true;
        break;
    case ecUserInLine:
        C.Reply.TiqResult = true; // the session was renewed above
        break;
    case ecCtrlLicenzaUso:
        // The terms document's address is built from the module URL; TiqResult tells whether this
        // account has already accepted.
        C.Reply.TiqParam1 = C.ModuleUrl + TermsDocumentPath;
        C.Reply.TiqResult = FDb.TermsAccepted(C.Account->Id);
        break;
    case ecLicenzaAccepted:
        FDb.AcceptTerms(C.Account->Id);
        C.Reply.TiqResult = true;
        if (FOptions.LogSessions)
            ServiceLogLine(QStringLiteral("terms accepted: ") + C.Account->Email);
        break;
    case ecSendEmail:
        SendMail(C, false);
        break;
    case ecInviteTavelo:
        SendMail(C, true);
        break;
    case ecUserGetAlias:
        GetAliases(C);
        break;
    case ecUserSetAlias:
        SetAliases(C);
        break;
    case ecWriteErrorLog:
        FDb.AddErrorLog(C.Account->Id, C.Account->Email, C.Request.TiqParam1.left(kMaxLogText));
        C.Reply.TiqResult = true;
        break;
    case ecQuismaServices:
        C.Reply.TiqParam1 = QuismaServicesText(FOptions.ServicesFile);
        C.Reply.TiqResult = true;
        break;
    case ecMittente:
        SenderName(C);
        break;
    default:
        // Any other command, even with a live session, gets the unsupported text and an error
        // state, and TiqResult stays false.
        C.Reply.TiqState = acsError;
        C.Reply.TiqInfo = kUnsupported;
        break;
    }
    return true;
}

// These commands start without the command lock: alive checks, session renewals, version checks
// and the file space's read-only commands.
bool TCommandDispatcher::ReadsOnly(TTypeCommandTVLO Command)
{
    return Command == ecIsAlive || Command == ecUserInLine || Command == ecCtrlVersione || TFileSpace::ReadsOnly(Command);
}

// Says whether a request may send a file before its bytes are taken. Only a save qualifies, when
// its key belongs to a live session of the named user and the file space lets that account save.
// Any exception while reading the request counts as no.
bool TCommandDispatcher::TakesUpload(const AnsiString &Params)
{
    try {
        TCommandTVLO request;
        ReadCommand(request, Params);
        if (request.Command != ecFilesSaveFile)
            return false;
        const std::optional<TServiceAccount> account = FDb.SessionAccount(request.AuthInfo.AuthKey);
        return account && account->Email.compare(request.AuthInfo.NomeUtente.trimmed(), Qt::CaseInsensitive) == 0
               && FFiles->MaySave(*account, request.TiqParam1);
    } catch (const std::exception &) {
        return false;
    }
}

// Drops whatever a handler wrote, including parameters, listing and download, so no partial answer
// goes out. The command number and the message go to the log through LogSafeText.
void TCommandDispatcher::Failed(TContext &C, const char *What)
{
    qWarning("tavelo-service: command %d failed: %s", int(C.Request.Command), LogSafeText(What).constData());
    clearParams(C.Reply);
    C.Listing.clear();
    C.Reply.TiqResult = false;
    C.Reply.TiqInfo = kInternal;
    C.Result.CallResult = !outcomeIsCallResult(C.Request.Command);
    C.Result.Download.reset();
}

// A listing of kStreamedListingFrom (262144) bytes or more, with no download, becomes a stream
// built from the reply, and Params stays empty. A 300 KiB listing is streamed; a 100 KiB one is
// converted from the code page into TiqParam1 and serialized with the reply.
TDispatchResult TCommandDispatcher::Sealed(TContext &C)
{
    if (C.Listing.size() >= kStreamedListingFrom && !C.Result.Download) {
        C.Result.ParamsStream = std::make_shared<TCommandDigitsStream>(C.Reply, std::move(C.Listing));
        C.Listing.clear();
        return C.Result;
    }
    if (!C.Listing.isEmpty())
        C.Reply.TiqParam1 = FromAnsi(C.Listing);
    C.Result.Params = CommandToXML(C.Reply);
    return C.Result;
}

void TCommandDispatcher::LogOn(std::shared_ptr<TContext> C, const QHostAddress &Client, const TDone &Done)
{
    // The check runs on the checker's thread; the session is then made by a dispatcher, here
    // or where the finish is posted, under the command lock.
    TPasswordChecker *passwords = &FPasswords;
    // Without a posting function the finish runs at once, on whichever thread calls it.
    const TPostFinish post = FPostFinish ? FPostFinish : TPostFinish([this](TFinish Finish) { Finish(*this); });
    // finish captures the shared context and Done by value, so both live until the answer. A
    // non-null Error means the check threw and is answered as a failed command.
    auto finish = [post, C, Done](std::optional<TServiceAccount> Account, bool Throttled, QByteArray Error) {
        post([C, Done, Account = std::move(Account), Throttled, Error](TCommandDispatcher &D) {
            {
                // Creating the session writes, so the lock is taken again; Done runs only after it
                // is let go.
                TLockHold lock(D.FCommandLock);
                try {
                    if (!Error.isNull())
                        Failed(*C, Error.constData());
                    else
                        D.FinishLogOn(*C, Account, Throttled);
                } catch (const std::exception &e) {
                    Failed(*C, e.what());
                }
            }
            Done(Sealed(*C));
        });
    };
    // The check runs in the thread of the checker object, and Execute does not wait for it; the
    // password is the request's TiqParam1.
    QMetaObject::invokeMethod(passwords, [passwords, C, Client, finish] {
        try {
            passwords->Check(C->Request.AuthInfo.NomeUtente, C->Request.TiqParam1, Client,
                             [finish](const std::optional<TServiceAccount> &Account, bool Throttled) {
                                 finish(Account, Throttled, QByteArray());
                             });
        } catch (const std::exception &e) {
            // The account's record could not be read: answered as any failed command.
            finish(std::nullopt, false, QByteArray(e.what()));
        }
    });
}

void TCommandDispatcher::FinishLogOn(TContext &C, const std::optional<TServiceAccount> &Account, bool Throttled)
{
    C.Reply.AuthInfo.AuthKey.clear();
    C.Reply.AuthInfo.AuthType = atNessuno;
    // An unknown account or a throttled attempt leaves TiqResult false with the bad log-on text;
    // the log gets the name cut to 254 characters.
    if (!Account) {
        C.Reply.TiqInfo = kBadLogOn;
        if (FOptions.LogSessions) // the name as given, never the password
            ServiceLogLine(QStringLiteral("log-on failed: %1 (%2)")
                               .arg(C.Request.AuthInfo.NomeUtente.left(254), LogOnFailureReason(Throttled)));
        return;
    }
    // A log-on that came with a live session deletes that session, so the old key stops working.
    if (C.Account)
        FDb.DeleteSession(C.Request.AuthInfo.AuthKey); // the key it replaces
    C.Reply.AuthInfo.AuthKey = FDb.CreateSession(Account->Id);
    C.Reply.AuthInfo.AuthType = Account->Kind;
    C.Reply.TiqResult = true;
    if (FOptions.LogSessions)
        ServiceLogLine(QStringLiteral("log-on: ") + Account->Email);
}

void TCommandDispatcher::CheckVersion(TContext &C)
{
    const TAppInfoTVLO_OLD &app = C.Request.AppInfo;
    // Versions compare as numbers, and the minimum itself passes. Below it, the message shows the
    // client's version text or, when that is empty, its number.
    if (app.Version >= FOptions.MinVersion) {
        C.Reply.TiqResult = true;
        return;
    }
    const QString version = app.VersionStr.isEmpty() ? FloatToStr(app.Version) : app.VersionStr;
    C.Reply.TiqInfo = kBadVersion.arg(version, FloatToStr(FOptions.MinVersion));
    // The update page's address goes in TiqParam1, with an error state.
    C.Reply.TiqParam1 = PageAddressWithPlaceholders(C.ModuleUrl, UpdatePage);
    C.Reply.TiqState = acsError; // nothing is retried after it
}

void TCommandDispatcher::SendMail(TContext &C, bool Invitation)
{
    // The sender is the session's account, whatever name the request gives.
    const TServiceAccount &sender = *C.Account;
    const QString recipient = C.Request.TiqParam2.trimmed();
    // A bad address is an outcome: CallResult false, with the trimmed address, cut to 254
    // characters, in TiqInfo.
    if (!IsPlausibleEmail(recipient)) {
        C.Reply.TiqInfo = kBadAddress.arg(recipient.left(254));
        C.Result.CallResult = false;
        return;
    }
    TOutboxMessage m;
    m.Kind = Invitation ? QStringLiteral("invito") : QStringLiteral("email");
    m.SenderId = sender.Id;
    m.SenderEmail = sender.Email;
    // A blank nickname falls back to the account's e-mail name.
    m.SenderName = sender.Nickname.trimmed().isEmpty() ? sender.Email : sender.Nickname;
    m.Recipient = recipient;
    if (Invitation) {
        m.Subject = QStringLiteral("Invito a Tavelo");
        m.Body = QStringLiteral("%1 (%2) ti invita ad iscriverti a Tavelo.").arg(m.SenderName, m.SenderEmail);
    } else {
        // The subject is cut to 1000 characters and the body to kMaxLogText.
        m.Subject = C.Request.TiqParam3.left(1000);
        m.Body = C.Request.TiqParam4.left(kMaxLogText);
    }
    // The message is only queued in the database's outbox, so the reply tells that it was
    // accepted, not delivered.
    FDb.AddToOutbox(m);
    C.Reply.TiqResult = true;
    C.Result.CallResult = true;
}

void TCommandDispatcher::GetAliases(TContext &C)
{
    QString lines;
    // Each alias becomes one name=alias line ended by CR LF; no aliases gives an empty TiqParam1.
    for (const auto &[name, alias] : FDb.Aliases(C.Account->Id))
        lines += name + u'=' + alias + QStringLiteral("\r\n");
    C.Reply.TiqParam1 = lines;
    C.Reply.TiqResult = true;
}

void TCommandDispatcher::SetAliases(TContext &C)
{
    QList<QPair<QString, QString>> aliases;
    // Lines may end in LF or CR LF. A line without '=', or one starting with it, is skipped; text
    // after the first '=' is the alias, so "a=b=c" stores alias "b=c".
    for (QString line : C.Request.TiqParam1.split(u'\n')) {
        if (line.endsWith(u'\r'))
            line.chop(1);
        const qsizetype eq = line.indexOf(u'=');
        if (eq <= 0)
            continue;
        const QString name = line.left(eq);
        const QString alias = line.mid(eq + 1);
        // One overlong name or alias refuses the whole list: nothing is stored and TiqResult stays
        // false.
        if (name.size() > kMaxAliasLength || alias.size() > kMaxAliasLength) {
            C.Reply.TiqInfo = kAliasTooLong.arg(name.left(64), QString::number(kMaxAliasLength));
            return;
        }
        // Names match without letter case, so "Box=x" and then "box=y" keep the first spelling
        // with alias y.
        bool replaced = false;
        for (auto &pair : aliases)
            if (pair.first.compare(name, Qt::CaseInsensitive) == 0) {
                pair.second = alias; // a later line wins
                replaced = true;
            }
        if (!replaced)
            aliases.append({name, alias});
    }
    FDb.SetAliases(C.Account->Id, aliases);
    C.Reply.TiqResult = true;
}

void TCommandDispatcher::SenderName(TContext &C)
{
    // The nickname of the account with this e-mail name, or the given name itself when there is no
    // such account or its nickname is blank.
    const QString name = C.Request.TiqParam1;
    const std::optional<TServiceAccount> account = FDb.FindAccount(name);
    C.Reply.TiqParam1 = account && !account->Nickname.trimmed().isEmpty() ? account->Nickname : name;
    C.Reply.TiqResult = true;
}

bool IsPlausibleEmail(const QString &Address)
{
    if (Address.isEmpty() || Address.size() > 254 || Address.count(u'@') != 1)
        return false;
    for (const QChar ch : Address)
        if (ch.unicode() <= 32 || ch.unicode() == 127 || QStringLiteral("()<>,;:\\\"[]").contains(ch))
            return false;
    const qsizetype at = Address.indexOf(u'@');
    const QString local = Address.left(at);
    const QString domain = Address.mid(at + 1);
    if (local.isEmpty() || local.size() > 64 || domain.isEmpty())
        return false;
    if (!domain.contains(u'.') || domain.startsWith(u'.') || domain.endsWith(u'.') || domain.contains(QStringLiteral("..")))
        return false;
    return !local.startsWith(u'.') && !local.endsWith(u'.') && !local.contains(QStringLiteral(".."));
}

QString QuismaServicesText(const QString &File)
{
    // A configured file is sent as read, up to its first megabyte, as UTF-8; a file that cannot be
    // opened gives empty text.
    if (!File.isEmpty()) {
        QFile f(File);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.read(1024 * 1024)) : QString();
    }
    struct TServiceRow
    {
        const char *Name, *Description, *Hours, *Email;
        bool Priority;
    };
    static const TServiceRow rows[] = {
        {"Assistenza tecnica", "Aiuto sull'uso di Tavelo e dei programmi QUISMA", "lun-ven 9:00-18:00",
         "assistenza@tavelo.test", true},
        {"Amministrazione", "Contratti, fatture e pagamenti", "lun-ven 9:00-13:00", "amministrazione@tavelo.test", false},
        {"Commerciale", "Informazioni su prodotti e offerte", "lun-ven 9:00-18:00", "commerciale@tavelo.test", false},
    };
    // Without a file, a built-in list of three services is written as XML with every text escaped;
    // each row has Stato -1.
    QString x = QStringLiteral("<QUISMASERVICES MessageDontWork=\"%1\" IsHungUp=\"false\">"
                               "<SERVICES HiddensFields=\"Email;Stato\">")
                    .arg(XmlEscaped(QStringLiteral("I servizi QUISMA non sono al momento disponibili. Riprovare più tardi.")));
    for (const TServiceRow &r : rows)
        x += QStringLiteral("<SERVICE Servizio=\"%1\" Descrizione=\"%2\" Orario=\"%3\" Email=\"%4\" Stato=\"-1\""
                            " Prioritario=\"%5\" />")
                 .arg(XmlEscaped(QString::fromUtf8(r.Name)), XmlEscaped(QString::fromUtf8(r.Description)),
                      XmlEscaped(QString::fromUtf8(r.Hours)), XmlEscaped(QString::fromUtf8(r.Email)),
                      r.Priority ? QStringLiteral("true") : QStringLiteral("false"));
    x += QStringLiteral("</SERVICES></QUISMASERVICES>");
    return x;
}
