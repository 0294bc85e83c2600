// The session: log-on, the automatic log-on, log-off and the keep-alive.
#include <QCoreApplication>

#include "DM_ClientTVLO.h"
#include "MessageBox.h"
#include "RegistryDefault.h"
#include "StringRes.h"
#include "SysText.h"
#include "TVLWrapper.h"
#include "WSDLTavelo.h"

using namespace StringRes;

namespace {

// Sets one bit of a flags word for as long as the guard lives and clears it in the destructor, so
// the bit drops on every return path and when an exception leaves the scope. Copying is deleted so
// that only one object ever clears the bit.
class TFlagGuard
{
public:
    TFlagGuard(unsigned &Flags, unsigned Flag) : FFlags(Flags), FFlag(Flag) { FFlags |= FFlag; }
    ~TFlagGuard() { FFlags &= ~FFlag; }
    TFlagGuard(const TFlagGuard &) = delete;
    TFlagGuard &operator=(const TFlagGuard &) = delete;

private:
    unsigned &FFlags;
    unsigned FFlag;
};

// Shown both by an interactive log-on and by the automatic log-on when LoadIntegrityKey fails.
const QString NoIntegrityKeyText =
    QStringLiteral("La chiave di integrità non è configurata o non è valida: impossibile connettersi a Tavelo.");

} // namespace

// Reads the key from the current user's registry value "ChiaveIntegrita" under KeyTaveloVersion. A
// key that fails IsValidIntegrityKey is not passed to SetIntegrityKey. Both log-on paths call this
// before they contact the service.
bool TDMClientTVLO::LoadIntegrityKey()
{
    QString key;
    RegReadString(HKEY_CURRENT_USER, KeyTaveloVersion, QStringLiteral("ChiaveIntegrita"), key);
    if (!IsValidIntegrityKey(key))
        return false;
    SetIntegrityKey(key);
    return true;
}

// In automatic mode this only keeps the callback and starts the timer; AutomaticLogOnTick does the
// work. Clearing FKeyMissingShown lets each new automatic start show the missing-key message once
// more. The query mode shows the dialog at once and calls back only on success.
void TDMClientTVLO::StartLogOn(TStartParamet Mode, std::function<void()> Callback)
{
    switch (Mode) {
    case tPAutoLogOn:
        FLogOnCallback = std::move(Callback);
        FKeyMissingShown = false;
        TimerAutomaticLogOn.start();
        break;
    case tPLoginQuery:
        LogOn(QString(), QString(), true, QString());
        if (IsConnected() && Callback)
            Callback();
        break;
    case tpNoAutLogon:
        break;
    }
}

// Starts nothing when already connected, when the timer is already running, when there is no
// stored-info reader, or when either stored value is empty.
void TDMClientTVLO::ResumeAutomaticLogOn(std::function<void()> Callback)
{
    if (IsConnected() || TimerAutomaticLogOn.isActive() || !SessionWindows().LoadLogOnInfo)
        return;
    QString user, password;
    SessionWindows().LoadLogOnInfo(user, password);
    if (user.isEmpty() || password.isEmpty())
        return;
    StartLogOn(tPAutoLogOn, std::move(Callback));
}

// Refused while the log-on dialog is open or another log-on holds sfBusy. The user and password
// live outside the loop and are passed by reference, so a retry reuses what the dialog returned.
bool TDMClientTVLO::LogOn(const QString &UserName, const QString &Password, bool ShowDialog, const QString &AppXML)
{
    if (FStateFlags & (sfLogOnDialog | sfBusy))
        return false;
    TAppInfoTVLO app;
    ClearAppInfo(app);
    if (!AppXML.isEmpty())
        AppInfoFromXML(app, AppXML);

    // Held across every attempt; UserInLine also checks sfBusy and skips the keep-alive until the
    // last attempt ends.
    TFlagGuard busy(FStateFlags, sfBusy);
    FMediaLogOnFailed = false;
    QString user = UserName;
    QString password = Password;
    for (;;) {
        bool retry = false;
        const bool result = LogOnOnce(user, password, ShowDialog, app, retry);
        if (result || !retry)
            return result;
        // A refused authentication with the dialog: ask again with what was typed.
        ClearAppInfo(app);
    }
}

// Steps in order: dialog, integrity key, reachability, version, authentication command, media
// library, terms, contacts, services. Any failing step returns early. Only a refused
// authentication after a shown, uncancelled dialog sets Retry.
bool TDMClientTVLO::LogOnOnce(QString &UserName, QString &Password, bool ShowDialog, const TAppInfoTVLO &App,
                              bool &Retry)
{
    Retry = false;
    bool result = false;
    bool waitShown = false;
    // Hides the wait window only when it is shown, but always processes pending events, even on
    // the early failure paths.
    auto hideWait = [&] {
        if (waitShown) {
            waitShown = false;
            PrgWindowSide()->HideWait();
        }
        QCoreApplication::processEvents();
    };
    try {
        if (ShowDialog) {
            bool ok = false;
            {
                TFlagGuard dialog(FStateFlags, sfLogOnDialog);
                const auto &dlg = SessionWindows().LogOnDialog;
                ok = dlg && dlg(FPrg, App.MainHwnd, UserName, Password);
            }
            // Set only when the dialog is shown. Both the retry test below and AutomaticLogOnTick
            // read it.
            FLogOnCancelled = !ok;
            if (!ok)
                return false;
        }

        if (!LoadIntegrityKey()) {
            ShowCommandMessage(NoIntegrityKeyText, cmkError);
            return false;
        }

        PrgWindowSide()->ShowWait(sConnessioneTavelo, sVerificaConnessione, -1, -1);
        waitShown = true;
        if (!IsAlive(true)) {
            hideWait();
            return false;
        }
        PrgWindowSide()->UpdateWaitMessage(sControlloVersione);
        if (!CheckVersion()) {
            hideWait();
            return false;
        }

        PrgWindowSide()->UpdateWaitMessage(sAutenticazione);
        TAuthInfoTVLO auth;
        ClearAuthInfo(auth);
        SetAuthKeyMachine(auth);
        auth.NomeUtente = UserName;
        TCommandTVLO c;
        ClearCommand(c);
        CopyAuthInfo(c.AuthInfo, auth);
        CopyAppInfoOld(c.AppInfo, FAppInfo);
        c.TiqParam1 = Password;
        c.Command = ecUserLogOn;
        // The result comes from TiqResult only when ExecCommand succeeded. An acsError state
        // forces false even when TiqResult was true.
        if (ExecCommand(c))
            result = c.TiqResult;
        if (c.TiqState == acsError)
            result = false;
        // The reply's auth info is kept even when authentication failed, so FAuthInfo.AuthKey
        // reflects the reply. LogOff and UserInLine test that key.
        CopyAuthInfo(FAuthInfo, c.AuthInfo);
        // The operator flag is the session's own, never the reply's.
        FAuthInfo.IsOprtrQUISMA = false;
        ShowCommandMessage(c.TiqInfo, cmkInformation);
        if (c.TiqState == acsError) {
            hideWait();
            return false;
        }
        if (result)
            FPassword = Password;

        if (result) {
            PrgWindowSide()->UpdateWaitMessage(sConnessioneCrewLive);
            // FMediaLogOnFailed stops AutomaticLogOnTick from retrying or falling back to the
            // dialog. The service session is logged off before the library is left.
            if (!LogOnMediaLibrary(UserName, Password)) {
                // The automatic log-on stops here; the user logs on again from the window.
                FMediaLogOnFailed = true;
                WriteErrorLog(sErrLogCrewLive);
                FPrg->ShowMessageBox(sErrConnCrewLive, sAttenzione, MB_ICONWARNING);
                hideWait();
                FPrg->OpenServerPage(QStringLiteral("/CLNT_LNK_NET/LNK_ERRORE_CREWLIVE"), QString());
                LogOff();
                LeaveMediaLibrary();
                return false;
            }

            PrgWindowSide()->UpdateWaitMessage(sControlloLicenza);
            // A refusal logs the service session off again, so a half-made session is not left
            // open.
            result = CheckTermsAtLogOn();
            if (!result) {
                LogOff();
                hideWait();
                return false;
            }
        }

        PrgWindowSide()->UpdateWaitMessage(sCaricamentoRubrica);
        if (result) {
            // The load of a log-on is a first load, even when a call after the last log-off
            // opened the table again.
            CloseSessionTables();
            RefreshContacts();
        }
        PrgWindowSide()->UpdateWaitMessage(sCaricamentoServizi);
        if (result)
            LoadServices(false);
        hideWait();

        // Example: a wrong password typed in the dialog gives result false with ShowDialog true
        // and no cancel, so LogOn loops and shows the dialog again. A failure of IsAlive or
        // CheckVersion returns earlier and never asks again.
        if (!result && ShowDialog && !FLogOnCancelled) {
            Retry = true;
            return false;
        }
        if (result && SessionWindows().PlayRingSound)
            SessionWindows().PlayRingSound(DirDatiProgramma() + QStringLiteral("Connected.wav"));
        // The keep-alive timer runs only after a complete log-on and is stopped after any failure
        // that reaches this point.
        if (result)
            TimerUserInLine.start();
        else
            TimerUserInLine.stop();
    } catch (const std::exception &e) {
        hideWait();
        ShowCommandMessage(MessageOf(e), cmkInformation);
        // An authentication that went through is no log-on while the session is not connected:
        // its service session is not left open.
        if (result && !IsConnected()) {
            result = false;
            LogOff();
            LeaveMediaLibrary();
        }
    }
    return result;
}

// Creates the wrapper and logs in with online status. The returned info is read into FOwnUser,
// which decides the operator flag that LogOnOnce had cleared after authentication. The description
// also comes from it.
bool TDMClientTVLO::LogOnMediaLibrary(const QString &UserName, const QString &Password)
{
    // Every failure counts the same: a refusal, or a library that raises (a hub that closes
    // the connection or does not answer).
    try {
        CreateWrapper();
        QString info;
        if (!FWrapper->Login(UserName, Password, TTVLWrapper::StatusOnline, info))
            return false;
        CrewLiveUserFromXML(FOwnUser, info);
        FAuthInfo.IsOprtrQUISMA = IsServiceUser(FOwnUser);
        FAuthInfo.Description = FOwnUser.public_description;
        if (FEvents)
            FEvents->OnClientLogInfo(0, QStringLiteral("LOGINOK: ") + info);
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

// Does nothing without a wrapper or when the library is not logged in. A failing Logout is
// swallowed, yet the operator flag is still cleared.
void TDMClientTVLO::LeaveMediaLibrary()
{
    // Log-off leaves the library only when the service confirmed it; a failed log-on leaves it
    // in any case.
    if (!FWrapper || !FWrapper->LoggedIn())
        return;
    try {
        FWrapper->Logout();
    } catch (const std::exception &) {
    }
    FAuthInfo.IsOprtrQUISMA = false;
}

// The timer is stopped first so that only one tick works at a time. retry is true only when both
// stored values exist. Without them the dialog is shown once and nothing is rescheduled. When the
// network or the service is unreachable, retry stays true and the timer starts again.
void TDMClientTVLO::AutomaticLogOnTick()
{
    TimerAutomaticLogOn.stop();
    bool retry = false;
    try {
        if (!IsConnected()) {
            if (!LoadIntegrityKey()) {
                // Said once; the automatic log-on stops.
                if (!FKeyMissingShown)
                    ShowCommandMessage(NoIntegrityKeyText, cmkError);
                FKeyMissingShown = true;
                FLogOnCallback = nullptr;
                return;
            }
            QString user, password;
            if (SessionWindows().LoadLogOnInfo)
                SessionWindows().LoadLogOnInfo(user, password);
            retry = !user.isEmpty() && !password.isEmpty();
            if (!retry) {
                LogOn(user, password, true, QString());
            } else if (IsInternetConnected() && IsAlive(false)) {
                // A version check that fails ends the automatic log-on for good. A silent log-on
                // that fails for any reason other than refused terms, a cancel or the media
                // library falls back to the dialog.
                if (!CheckVersion()) {
                    retry = false;
                } else if (!LogOn(user, password, false, QString()) && !FTermsRefused && !FLogOnCancelled &&
                           !FMediaLogOnFailed) {
                    LogOn(user, password, true, QString());
                }
            }
        }
    } catch (const std::exception &e) {
        ShowCommandMessage(MessageOf(e), cmkInformation);
    }
    if (IsConnected()) {
        // The callback is taken out and cleared before it runs, so it runs at most once. A
        // callback that starts a new automatic log-on may store its own callback safely.
        auto callback = std::move(FLogOnCallback);
        FLogOnCallback = nullptr;
        if (callback)
            callback();
    } else if (retry && !FTermsRefused && !FLogOnCancelled && !FMediaLogOnFailed) {
        TimerAutomaticLogOn.start();
    }
}

// An empty AuthKey means there is no session, and that counts as success without contacting
// anyone. Desktop sharing is ended before the log-off command. The media library logout and the
// closing of the tables happen only when the service confirmed the log-off.
bool TDMClientTVLO::LogOff()
{
    if (FAuthInfo.AuthKey.isEmpty())
        return true;
    if (FPrg && FPrg->MainWindow())
        FPrg->MainWindow()->EndDesktopSharing();
    bool result = false;
    PrgWindowSide()->ShowWait(sDisconnessioneTavelo, sOperazioneInCorso, -1, -1);
    try {
        TCommandTVLO c;
        // Its text is shown after the media library's log-off.
        result = RunCommand(c, ecUserLogOff, false);
        PrgWindowSide()->UpdateWaitMessage(sDisconnessioneCrewLive);
        if (result && FWrapper && FWrapper->LoggedIn())
            FWrapper->Logout();
        if (result) {
            CloseSessionTables();
            FAuthInfo.IsOprtrQUISMA = false;
        }
        ShowCommandMessage(c.TiqInfo, cmkInformation);
        // While the session stays connected the keep-alive goes on.
        if (result || !IsConnected())
            TimerUserInLine.stop();
    } catch (const std::exception &e) {
        ShowCommandMessage(MessageOf(e), cmkInformation);
    }
    if (result && SessionWindows().PlayRingSound)
        SessionWindows().PlayRingSound(DirDatiProgramma() + QStringLiteral("Disconnect.wav"));
    PrgWindowSide()->HideWait();
    return result;
}

// Sent by TimerUserInLine. It is skipped without an auth key and while a log-on holds sfBusy.
// Errors are shown with a prefix and never leave the timer slot.
void TDMClientTVLO::UserInLine()
{
    if (FAuthInfo.AuthKey.isEmpty() || (FStateFlags & sfBusy))
        return;
    try {
        TCommandTVLO c;
        ClearCommand(c);
        CopyAuthInfo(c.AuthInfo, FAuthInfo);
        CopyAppInfoOld(c.AppInfo, FAppInfo);
        c.Command = ecUserInLine;
        ExecCommand(c);
        ShowCommandMessage(c.TiqInfo, cmkInformation);
    } catch (const std::exception &e) {
        ShowCommandMessage(QStringLiteral("UserInLine:") + MessageOf(e), cmkInformation);
    }
}
