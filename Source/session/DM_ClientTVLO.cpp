// The session: creation, the command pattern, the checks, log-on, log-off and keep-alive.
#include "DM_ClientTVLO.h"

#include "SOAPMessage.h"

#include <QCoreApplication>
#include <QNetworkInformation>
#include <QUrl>

#include "CallWait.h"
#include "MessageBox.h"
#include "RegistryDefault.h"
#include "StringRes.h"
#include "SysText.h"
#include "TVLWrapper.h"
#include "WSDLTavelo.h"

using namespace StringRes;

// One record for the whole process, made on the first call and filled by the window library; every
// caller tests a slot before calling it, so an unset slot means nothing is shown.
TSessionWindows &SessionWindows()
{
    static TSessionWindows windows;
    return windows;
}

namespace {

// Shown when the terms check raises or when the service names a page that is no web address.
const QString sTermsNotChecked = QStringLiteral("Impossibile controllare la licenza d'uso!");

bool IsWebAddress(const QString &Url)
{
    const QUrl url(Url);
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
           !url.host().isEmpty();
}

} // namespace

TDMClientTVLO::TDMClientTVLO(TDMPrg *Prg, const QString &BaseURL, const TAppInfoTVLO_OLD &AppInfo,
                             ITvlEventHandler *Events)
    : FPrg(Prg), FEvents(Events)
{
    CopyAppInfoOld(FAppInfo, AppInfo);
    ClearAuthInfo(FAuthInfo);
    TimerReadOnly.setInterval(120000);
    TimerReadOnly.stop();
    TimerUserInLine.setInterval(600000);
    TimerAutomaticLogOn.setInterval(1000);
    connect(&TimerUserInLine, &QTimer::timeout, this, [this] { UserInLine(); });
    connect(&TimerAutomaticLogOn, &QTimer::timeout, this, [this] { AutomaticLogOnTick(); });
    connect(&TimerReadOnly, &QTimer::timeout, this, [this] { RenewLocks(); });
    ClearRetryFlags();
    try {
        FBaseURL = BaseURL;
        FEndPointURL = FBaseURL + QStringLiteral("/") + ServerDll + QStringLiteral("/soap/ITavelo");
        if (!IsWebAddress(FEndPointURL))
            throw Exception(FEndPointURL);
        CreateWrapper();
    } catch (const std::exception &) {
        throw Exception(Format(sUrlNonCorretto, {BaseURL}));
    }
}

// Logs off only while an auth key is held. Any exception is dropped so that destruction always
// goes on to stop the timers and free the wrapper.
TDMClientTVLO::~TDMClientTVLO()
{
    try {
        if (!FAuthInfo.AuthKey.isEmpty())
            LogOff();
    } catch (...) {
    }
    TimerUserInLine.stop();
    TimerReadOnly.stop();
    TimerAutomaticLogOn.stop();
    FreeWrapper();
}

// Makes the wrapper only once. The wrapper's file-space notices leave the session as the
// FileSpaceChanged signal.
void TDMClientTVLO::CreateWrapper()
{
    if (!FWrapper) {
        FWrapper = std::make_unique<TTVLWrapper>(FEvents);
        FWrapper->SetFileSpaceListener([this](const QString &Folder) { emit FileSpaceChanged(Folder); });
    }
}

void TDMClientTVLO::FreeWrapper()
{
    FWrapper.reset();
}

// Each call builds a new transport bound to the endpoint. The shared pointer keeps it alive for as
// long as the caller holds the service.
std::shared_ptr<ITavelo> TDMClientTVLO::GetService() const
{
    auto rio = std::make_shared<THTTPRIO>();
    // ReadReply reads large replies as the transport unscrambled them on arrival
    rio->UnscrambleLargeReplies = true;
    GetITavelo(false, FEndPointURL, rio.get());
    return rio;
}

// ---- messages ----

void TDMClientTVLO::ShowCommandMessage(const QString &Text, TCommandMessageKind Kind)
{
    // Empty text shows nothing. Confirmation and custom kinds fall back to the information icon
    // under sAttenzione.
    if (Text.isEmpty())
        return;
    switch (Kind) {
    case cmkWarning:
        FPrg->ShowMessageBox(Text, sAttenzione, MB_ICONWARNING);
        break;
    case cmkError:
        FPrg->ShowMessageBox(Text, sErrore, MB_ICONERROR);
        break;
    default:
        FPrg->ShowMessageBox(Text, sAttenzione, MB_ICONINFORMATION);
        break;
    }
}

int TDMClientTVLO::MessageBox(const QString &Text, const QString &Caption, unsigned Flags)
{
    return FPrg->ShowMessageBox(Text, Caption, Flags);
}

void TDMClientTVLO::OpenPage(const QString &Url)
{
    // Only web addresses that the service sends are opened.
    if (IsWebAddress(Url))
        FPrg->OpenBrowser(Url);
}

// ---- the command pattern ----

void TDMClientTVLO::ReadReply(TCommandTVLO &Reply, const AnsiString &Text)
{
    // Reading takes about a nanosecond a digit: below this a reply is read in a millisecond or
    // two, long before the wait would let the first repaint through, and no thread is started.
    // A reply that the transport unscrambled on arrival is its element, a sixteenth of them.
    constexpr qsizetype LargeReply = qsizetype(1) << 20;
    // A reply that starts with the mark is read as an element and weighed sixteen times its size.
    // A plain reply of 512 KiB (524288) is read directly. An element of 100 KiB weighs 16 × 102400
    // = 1638400, which is at least 1 MiB, so it is read inside RunDuringServiceWait.
    const bool element = Text.startsWith(SOAP::UnscrambledParamsMark);
    const auto read = [&] { element ? ReadCommandElement(Reply, Text, 2) : ReadCommand(Reply, Text); };
    if ((element ? 16 : 1) * Text.size() < LargeReply)
        read();
    else
        RunDuringServiceWait(read);
}

// When the exception comes after the call returned (for example, while reading the reply), called
// is set and the call's own result is still returned; before that, false. In both cases TiqState
// is set to acsError and the reason is shown.
bool TDMClientTVLO::ExecCommand(TCommandTVLO &Command)
{
    bool called = false;
    bool result = false;
    try {
        AnsiString text = CommandToXML(Command);
        const std::shared_ptr<ITavelo> service = GetService();
        result = service->CommandTVLO(text);
        called = true;
        TCommandTVLO reply;
        ReadReply(reply, text);
        Command = reply;
        CopyAuthInfo(FAuthInfo, Command.AuthInfo);
        return result;
    } catch (const std::exception &e) {
        Command.TiqState = acsError;
        ShowCommandMessage(sServerNonRaggiungibile + QStringLiteral("\r\n") + MessageOf(e), cmkError);
        return called ? result : false;
    }
}

// The record is cleared and stamped with the current auth and application records before it is
// sent. After the call, C becomes the reply and its auth record replaces the session's. The result
// is the reply's TiqResult, not the call's. Unlike ExecCommand, exceptions reach the caller.
bool TDMClientTVLO::RunCommand(TCommandTVLO &C, TTypeCommandTVLO Command, bool ShowInfo)
{
    ClearCommand(C);
    CopyAuthInfo(C.AuthInfo, FAuthInfo);
    CopyAppInfoOld(C.AppInfo, FAppInfo);
    C.Command = Command;
    AnsiString text = CommandToXML(C);
    GetService()->CommandTVLO(text);
    TCommandTVLO reply;
    ReadReply(reply, text);
    C = reply;
    CopyAuthInfo(FAuthInfo, C.AuthInfo);
    if (ShowInfo)
        ShowCommandMessage(C.TiqInfo, cmkInformation);
    return C.TiqResult;
}

// A refusal and a failure give the same message, and only when ShowMessage is set.
bool TDMClientTVLO::IsAlive(bool ShowMessage)
{
    try {
        TCommandTVLO c;
        RunCommand(c, ecIsAlive, false);
        if (!c.TiqResult && ShowMessage)
            ShowCommandMessage(sImpossibileConnettersi, cmkInformation);
        return c.TiqResult;
    } catch (const std::exception &) {
        if (ShowMessage)
            ShowCommandMessage(sImpossibileConnettersi, cmkInformation);
        return false;
    }
}

// When the service refuses and names a page, OpenPage opens it only if it is a web address. The
// reply's info has already been shown by RunCommand.
bool TDMClientTVLO::CheckVersion()
{
    try {
        TCommandTVLO c;
        RunCommand(c, ecCtrlVersione);
        if (!c.TiqResult && !c.TiqParam1.isEmpty())
            OpenPage(c.TiqParam1);
        return c.TiqResult;
    } catch (const std::exception &e) {
        ShowCommandMessage(MessageOf(e), cmkInformation);
        return false;
    }
}

// The steps run in order. An accepting reply returns true. A reply without a page, or in error,
// shows its info. A page that is no web address sets FTermsRefused. Otherwise the dialog decides,
// with an unset slot counting as refused, and an acceptance must still be confirmed by the
// ecLicenzaAccepted command.
bool TDMClientTVLO::CheckTermsAtLogOn()
{
    try {
        TCommandTVLO c;
        RunCommand(c, ecCtrlLicenzaUso, false);
        if (c.TiqResult)
            return true;
        if (c.TiqParam1.isEmpty() || c.TiqState == acsError) {
            ShowCommandMessage(c.TiqInfo, cmkInformation);
            return false;
        }
        // Only a web address is shown; any other is said, and stops the automatic log-on as a
        // refusal does.
        if (!IsWebAddress(c.TiqParam1)) {
            FTermsRefused = true;
            ShowCommandMessage(sTermsNotChecked, cmkError);
            return false;
        }
        const auto &show = SessionWindows().ShowTermsAndAccept;
        const bool accepted = show && show(c.TiqParam1);
        // A refusal is kept so that the automatic log-on does not ask again.
        FTermsRefused = !accepted;
        if (!accepted)
            return false;
        return TermsAccepted();
    } catch (const std::exception &) {
        ShowCommandMessage(sTermsNotChecked, cmkError);
        return false;
    }
}

// Returns the check's TiqResult even when the page was shown. The page is shown only when it is a
// web address and the slot is set.
bool TDMClientTVLO::ViewTerms()
{
    const QString failed = QStringLiteral("Impossibile visualizzare la licenza d'uso!");
    TCommandTVLO c;
    try {
        RunCommand(c, ecCtrlLicenzaUso, false);
        if (!c.TiqResult && (c.TiqParam1.isEmpty() || c.TiqState == acsError)) {
            ShowCommandMessage(c.TiqInfo, cmkInformation);
            return false;
        }
        const auto &show = SessionWindows().ShowTermsReadOnly;
        if (!c.TiqParam1.isEmpty() && IsWebAddress(c.TiqParam1) && show)
            show(c.TiqParam1);
        else
            ShowCommandMessage(failed, cmkError);
    } catch (const std::exception &) {
        ShowCommandMessage(failed, cmkError);
    }
    return c.TiqResult;
}

bool TDMClientTVLO::TermsAccepted()
{
    try {
        TCommandTVLO c;
        return RunCommand(c, ecLicenzaAccepted);
    } catch (const std::exception &e) {
        ShowCommandMessage(MessageOf(e), cmkInformation);
        return false;
    }
}

// Runs the same steps as RunCommand with the text in TiqParam1, but shows errors instead of
// raising them. The command record itself is not replaced by the reply.
void TDMClientTVLO::WriteErrorLog(const QString &Text)
{
    try {
        TCommandTVLO c;
        ClearCommand(c);
        CopyAuthInfo(c.AuthInfo, FAuthInfo);
        CopyAppInfoOld(c.AppInfo, FAppInfo);
        c.Command = ecWriteErrorLog;
        c.TiqParam1 = Text;
        AnsiString text = CommandToXML(c);
        GetService()->CommandTVLO(text);
        TCommandTVLO reply;
        ReadReply(reply, text);
        CopyAuthInfo(FAuthInfo, reply.AuthInfo);
        ShowCommandMessage(reply.TiqInfo, cmkInformation);
    } catch (const std::exception &e) {
        ShowCommandMessage(MessageOf(e), cmkInformation);
    }
}

// ---- state ----

bool TDMClientTVLO::IsConnected() const
{
    // Requires a user name, an auth key and a wrapper that reports itself logged in.
    return !FAuthInfo.NomeUtente.isEmpty() && !FAuthInfo.AuthKey.isEmpty() && FWrapper && FWrapper->LoggedIn();
}

bool TDMClientTVLO::IsAdmin() const
{
    return FAuthInfo.AuthType == atAmministratore;
}

// The reachability backend is loaded on the first call if none is loaded. If loading fails, or the
// reachability is unknown, the computer counts as online; only Disconnected gives false.
bool TDMClientTVLO::IsInternetConnected() const
{
    // Without a backend, or while the backend does not know, the computer counts as online.
    if (!QNetworkInformation::instance() && !QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability))
        return true;
    const QNetworkInformation *info = QNetworkInformation::instance();
    return !info || info->reachability() != QNetworkInformation::Reachability::Disconnected;
}

// These three flags each stop the automatic log-on from retrying; clearing them lets it try again.
void TDMClientTVLO::ClearRetryFlags()
{
    FTermsRefused = false;
    FLogOnCancelled = false;
    FMediaLogOnFailed = false;
}

// A tag of 0 means no load minute is recorded, so the next services load fetches the whole list
// instead of only the presences.
void TDMClientTVLO::CloseSessionTables()
{
    TblWorkGroupUsers.Close();
    // The services list: rows discarded, and the next load is not skipped.
    TblQUISMAServices.Close();
    TblQUISMAServices.SetTag(0);
}

// ---- a folder's sharing, edited in its dialog ----

bool TDMClientTVLO::EditPermissions(const QString &Folder)
{
    // Folder is set again after the load because a successful load replaces the whole record. An
    // unset dialog slot gives false.
    TSharedInfo shared;
    InitSharedInfo(shared, Folder);
    // A refused or failed load has shown its reason already.
    if (!ExchangeSharing(shared, aiLoad))
        return false;
    shared.Cartella = Folder;
    const auto &edit = SessionWindows().EditPermissions;
    return edit ? edit(this, shared) : false;
}
