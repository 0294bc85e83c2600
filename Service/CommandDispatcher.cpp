#include "CommandDispatcher.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QtDebug>
#include <cstdio>
#include <optional>

#include "FileSpace.h"
#include "PasswordCheck.h"
#include "ServiceLog.h"
#include "TipiTVLO.h"
#include "SoapWire.h"
#include "WebPages.h"

namespace {

const QString kSessionInvalid = QStringLiteral("Sessione non valida: effettuare di nuovo l'accesso");
const QString kBadLogOn = QStringLiteral("Nome utente o password non corretti.");
const QString kUnsupported = QStringLiteral("Comando non supportato");
const QString kInternal = QStringLiteral("Errore interno del servizio: riprovare più tardi.");
const QString kBadAddress = QStringLiteral("L'indirizzo e-mail \"%1\" non è valido.");
const QString kBadVersion =
    QStringLiteral("La versione %1 di Tavelo non è più supportata: è necessaria almeno la versione %2.");
const QString kBadFile = QStringLiteral("Il contenuto del file non è disponibile.");
const qsizetype kMaxLogText = 65536;
const QString kAliasTooLong = QStringLiteral("L'alias di \"%1\" è troppo lungo: al massimo %2 caratteri per il nome e per l'alias.");

// Commands whose call result is their outcome.
bool outcomeIsCallResult(TTypeCommandTVLO C)
{
    return C == ecSendEmail || C == ecInviteTavelo || C == ecFilesUnlock;
}

void clearParams(TCommandTVLO &C)
{
    C.TiqParam1.clear();
    C.TiqParam2.clear();
    C.TiqParam3.clear();
    C.TiqParam4.clear();
}

} // namespace

struct TCommandDispatcher::TContext
{
    TCommandTVLO Request;
    TCommandTVLO Reply;
    std::optional<TServiceAccount> Account; // of the request's live session
    QString ModuleUrl;
    QString UploadPath;
    TDispatchResult Result;
};

TCommandDispatcher::TCommandDispatcher(TServiceDb &Db, const TServiceOptions &Options)
    : FDb(Db), FOptions(Options)
{
    FFiles = std::make_unique<TFileSpace>(FOptions.DataDir, FDb.ConnectionName(), FDb, FOptions.LockSeconds);
    FFiles->CreateTables();
    FPasswords = std::make_unique<TPasswordChecker>(FDb, FOptions.PasswordIterations, FOptions.LogOnThrottle);
}

TCommandDispatcher::~TCommandDispatcher() = default;

void TCommandDispatcher::Execute(const AnsiString &Params, const QString &UploadPath, const QString &ModuleUrl,
                                 const QHostAddress &Client, const TDone &Done)
{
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
    c.Result.CallResult = true;

    const QString key = c.Request.AuthInfo.AuthKey;
    const TTypeCommandTVLO command = c.Request.Command;
    try {
        if (!key.isEmpty()) {
            c.Account = FDb.UseSession(key);
            // A key is good only for the user it was handed to.
            if (c.Account && c.Account->Email.compare(c.Request.AuthInfo.NomeUtente.trimmed(), Qt::CaseInsensitive) != 0)
                c.Account.reset();
        }
        if (c.Account) {
            c.Reply.AuthInfo.AuthKey = key;
            c.Reply.AuthInfo.AuthType = c.Account->Kind;
        }

        if (command != ecIsAlive && command != ecCtrlVersione && command != ecUserLogOn && !c.Account) {
            clearParams(c.Reply);
            c.Reply.TiqState = acsError;
            c.Reply.TiqInfo = kSessionInvalid;
            c.Result.CallResult = !outcomeIsCallResult(command);
        } else if (TFileSpace::Handles(command)) {
            FFiles->Handle(*c.Account, c.Reply, UploadPath, c.Result.DownloadPath, c.Result.CallResult);
            if (!c.Result.DownloadPath.isEmpty()) {
                const QFileInfo file(c.Result.DownloadPath);
                if (!file.isFile() || !file.isReadable()) {
                    qWarning("tavelo-service: attachment not readable");
                    c.Result.DownloadPath.clear();
                    c.Reply.TiqResult = false;
                    c.Reply.TiqInfo = kBadFile;
                }
            }
        } else {
            clearParams(c.Reply);
            switch (command) {
            case ecIsAlive:
                c.Reply.TiqResult = true;
                break;
            case ecCtrlVersione:
                CheckVersion(c);
                break;
            case ecUserLogOn:
                LogOn(context, Client, Done);
                return;
            case ecUserLogOff:
                if (FOptions.LogSessions)
                    ServiceLogLine(QStringLiteral("log-off: ") + c.Account->Email);
                FDb.DeleteSession(key);
                c.Reply.AuthInfo.AuthKey.clear();
                c.Reply.TiqResult = true;
                break;
            case ecUserInLine:
                c.Reply.TiqResult = true; // the session was renewed above
                break;
            case ecCtrlLicenzaUso:
                c.Reply.TiqParam1 = c.ModuleUrl + TermsDocumentPath;
                c.Reply.TiqResult = FDb.TermsAccepted(c.Account->Id);
                break;
            case ecLicenzaAccepted:
                FDb.AcceptTerms(c.Account->Id);
                c.Reply.TiqResult = true;
                if (FOptions.LogSessions)
                    ServiceLogLine(QStringLiteral("terms accepted: ") + c.Account->Email);
                break;
            case ecSendEmail:
                SendMail(c, false);
                break;
            case ecInviteTavelo:
                SendMail(c, true);
                break;
            case ecUserGetAlias:
                GetAliases(c);
                break;
            case ecUserSetAlias:
                SetAliases(c);
                break;
            case ecWriteErrorLog:
                FDb.AddErrorLog(c.Account->Id, c.Account->Email, c.Request.TiqParam1.left(kMaxLogText));
                c.Reply.TiqResult = true;
                break;
            case ecQuismaServices:
                c.Reply.TiqParam1 = QuismaServicesText(FOptions.ServicesFile);
                c.Reply.TiqResult = true;
                break;
            case ecMittente:
                SenderName(c);
                break;
            default:
                c.Reply.TiqState = acsError;
                c.Reply.TiqInfo = kUnsupported;
                break;
            }
        }
    } catch (const std::exception &e) {
        Failed(c, e);
    }
    Done(Sealed(c));
}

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

void TCommandDispatcher::Failed(TContext &C, const std::exception &E)
{
    qWarning("tavelo-service: command %d failed: %s", int(C.Request.Command), LogSafeText(E.what()).constData());
    clearParams(C.Reply);
    C.Reply.TiqResult = false;
    C.Reply.TiqInfo = kInternal;
    C.Result.CallResult = !outcomeIsCallResult(C.Request.Command);
    C.Result.DownloadPath.clear();
}

TDispatchResult TCommandDispatcher::Sealed(TContext &C)
{
    C.Result.Params = CommandToXML(C.Reply);
    return C.Result;
}

void TCommandDispatcher::LogOn(std::shared_ptr<TContext> C, const QHostAddress &Client, const TDone &Done)
{
    // The check's reading of the account may raise; Execute answers that at once.
    FPasswords->Check(C->Request.AuthInfo.NomeUtente, C->Request.TiqParam1, Client,
                      [this, C, Done](const std::optional<TServiceAccount> &Account, bool Throttled) {
                          try {
                              FinishLogOn(*C, Account, Throttled);
                          } catch (const std::exception &e) {
                              Failed(*C, e);
                          }
                          Done(Sealed(*C));
                      });
}

void TCommandDispatcher::FinishLogOn(TContext &C, const std::optional<TServiceAccount> &Account, bool Throttled)
{
    C.Reply.AuthInfo.AuthKey.clear();
    C.Reply.AuthInfo.AuthType = atNessuno;
    if (!Account) {
        C.Reply.TiqInfo = kBadLogOn;
        if (FOptions.LogSessions) // the name as given, never the password
            ServiceLogLine(QStringLiteral("log-on failed: %1 (%2)")
                               .arg(C.Request.AuthInfo.NomeUtente.left(254), LogOnFailureReason(Throttled)));
        return;
    }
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
    if (app.Version >= FOptions.MinVersion) {
        C.Reply.TiqResult = true;
        return;
    }
    const QString version = app.VersionStr.isEmpty() ? FloatToStr(app.Version) : app.VersionStr;
    C.Reply.TiqInfo = kBadVersion.arg(version, FloatToStr(FOptions.MinVersion));
    C.Reply.TiqParam1 = PageAddressWithPlaceholders(C.ModuleUrl, UpdatePage);
    C.Reply.TiqState = acsError; // nothing is retried after it
}

void TCommandDispatcher::SendMail(TContext &C, bool Invitation)
{
    // The sender is the session's account, whatever name the request gives.
    const TServiceAccount &sender = *C.Account;
    const QString recipient = C.Request.TiqParam2.trimmed();
    if (!IsPlausibleEmail(recipient)) {
        C.Reply.TiqInfo = kBadAddress.arg(recipient.left(254));
        C.Result.CallResult = false;
        return;
    }
    TOutboxMessage m;
    m.Kind = Invitation ? QStringLiteral("invito") : QStringLiteral("email");
    m.SenderId = sender.Id;
    m.SenderEmail = sender.Email;
    m.SenderName = sender.Nickname.trimmed().isEmpty() ? sender.Email : sender.Nickname;
    m.Recipient = recipient;
    if (Invitation) {
        m.Subject = QStringLiteral("Invito a Tavelo");
        m.Body = QStringLiteral("%1 (%2) ti invita ad iscriverti a Tavelo.").arg(m.SenderName, m.SenderEmail);
    } else {
        m.Subject = C.Request.TiqParam3.left(1000);
        m.Body = C.Request.TiqParam4.left(kMaxLogText);
    }
    FDb.AddToOutbox(m);
    C.Reply.TiqResult = true;
    C.Result.CallResult = true;
}

void TCommandDispatcher::GetAliases(TContext &C)
{
    QString lines;
    for (const auto &[name, alias] : FDb.Aliases(C.Account->Id))
        lines += name + u'=' + alias + QStringLiteral("\r\n");
    C.Reply.TiqParam1 = lines;
    C.Reply.TiqResult = true;
}

void TCommandDispatcher::SetAliases(TContext &C)
{
    QList<QPair<QString, QString>> aliases;
    for (QString line : C.Request.TiqParam1.split(u'\n')) {
        if (line.endsWith(u'\r'))
            line.chop(1);
        const qsizetype eq = line.indexOf(u'=');
        if (eq <= 0)
            continue;
        const QString name = line.left(eq);
        const QString alias = line.mid(eq + 1);
        if (name.size() > kMaxAliasLength || alias.size() > kMaxAliasLength) {
            C.Reply.TiqInfo = kAliasTooLong.arg(name.left(64), QString::number(kMaxAliasLength));
            return;
        }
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
