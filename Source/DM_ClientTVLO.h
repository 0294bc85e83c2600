// The session with the Tavelo service: every command the client sends is one method of it.
// It owns the media library wrapper and the session's timers, runs without widgets and
// reaches the windows only through TSessionWindows (the window library fills it) and the
// program module's message box, wait window and browser.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <memory>

#include "DMProgramma.h"
#include "TipiTVLO.h"

class ITavelo;
class TTVLWrapper;
class ITvlEventHandler;

// What the session asks of the window side. An unset slot behaves as "nothing shown":
// the dialogs count as cancelled or refused, no sound plays, no credentials are stored.
struct TSessionWindows
{
    // The log-on dialog, modal; User and Password hold the initial values and receive the
    // typed ones. True when closed with OK.
    std::function<bool(TDMPrg *Prg, int MainHwnd, QString &User, QString &Password)> LogOnDialog;
    // The remembered credentials, without any dialog or message.
    std::function<void(QString &User, QString &Password)> LoadLogOnInfo;
    // The terms at Url for acceptance (true: accepted) or for reading.
    std::function<bool(const QString &Url)> ShowTermsAndAccept;
    std::function<bool(const QString &Url)> ShowTermsReadOnly;
    // Plays a .wav file of the program folder.
    std::function<void(const QString &WavFile)> PlayRingSound;
};
TSessionWindows &SessionWindows();
// Fills the unset slots with the window library's dialogs and sounds, and the program module's
// session factory (window library).
void InstallSessionWindows();

enum TSessionFlag : quint8 {
    sfLogOnDialog = 0x01,
    sfContactsRefresh = 0x02,
    sfContactTableRebuild = 0x04,
    sfServicesLoad = 0x08,
    sfServiceStatusUpdate = 0x10,
    // A log-on or a command runs (its local loops let no second one start).
    sfBusy = 0x20,
};

enum TCommandMessageKind { cmkWarning, cmkError, cmkInformation, cmkConfirmation, cmkCustom };

class TDMClientTVLO : public QObject, public IPrgSession
{
    Q_OBJECT

public:
    // Raises "L'Url configurato NON è corretto!\r\r<base URL>" when the endpoint or the
    // wrapper cannot be built.
    TDMClientTVLO(TDMPrg *Prg, const QString &BaseURL, const TAppInfoTVLO_OLD &AppInfo, ITvlEventHandler *Events);
    ~TDMClientTVLO() override;

    // IPrgSession
    QString BaseURL() const override { return FBaseURL; }
    QString UserName() const override { return FAuthInfo.NomeUtente; }

    QString EndPointURL() const { return FEndPointURL; }
    const TAuthInfoTVLO &AuthInfo() const { return FAuthInfo; }
    const TAppInfoTVLO_OLD &AppInfo() const { return FAppInfo; }
    const TCrewLiveUser &OwnUser() const { return FOwnUser; }
    const QString &Password() const { return FPassword; }
    unsigned StateFlags() const { return FStateFlags; }
    bool TermsRefused() const { return FTermsRefused; }
    bool LogOnCancelled() const { return FLogOnCancelled; }
    TTVLWrapper *Wrapper() const { return FWrapper.get(); }
    QStringList &LockedFiles() { return FLockedFiles; }

    QTimer TimerUserInLine;
    QTimer TimerReadOnly;
    QTimer TimerAutomaticLogOn;

    // The service call of a filled record: envelope out, reply in, auth record taken.
    // Returns the call's own result; on failure TiqState = acsError and the message shown.
    bool ExecCommand(TCommandTVLO &Command);
    void ShowCommandMessage(const QString &Text, TCommandMessageKind Kind);
    int MessageBox(const QString &Text, const QString &Caption, unsigned Flags);

    bool IsAlive(bool ShowMessage);
    bool CheckVersion();
    bool CheckTermsAtLogOn();
    bool ViewTerms();
    bool TermsAccepted();
    void WriteErrorLog(const QString &Text);

    void StartLogOn(TStartParamet Mode, std::function<void()> Callback);
    bool LogOn(const QString &UserName, const QString &Password, bool ShowDialog, const QString &AppXML);
    bool LogOff();
    void UserInLine();

    bool IsConnected() const;
    bool IsAdmin() const;
    bool IsInternetConnected() const;
    void ClearRetryFlags();

    // Contacts and the maker's services, loaded at log-on (filled by their own units).
    bool RefreshContacts();
    bool LoadServices(bool ShowMessage);

    void CreateWrapper();
    void FreeWrapper();

    // The automatic log-on's tick.
    void AutomaticLogOnTick();

private:
    std::shared_ptr<ITavelo> GetService() const;
    // Steps 2 to 9 of a plain command; true when it ran to its end.
    bool RunCommand(TCommandTVLO &C, TTypeCommandTVLO Command, bool ShowInfo = true);
    bool LogOnOnce(QString &UserName, QString &Password, bool ShowDialog, const TAppInfoTVLO &App, bool &Retry);
    bool LoadIntegrityKey();
    void OpenPage(const QString &Url);
    void CloseSessionTables();

    TDMPrg *FPrg;
    QString FBaseURL;
    QString FEndPointURL;
    TAppInfoTVLO_OLD FAppInfo;
    TAuthInfoTVLO FAuthInfo;
    TServerSummary FServerSummary;
    QString FPassword;
    TCrewLiveUser FOwnUser;
    unsigned FStateFlags = 0;
    bool FTermsRefused = false;
    bool FLogOnCancelled = false;
    bool FKeyMissingShown = false;
    std::function<void()> FLogOnCallback;
    QStringList FLockedFiles;
    std::unique_ptr<TTVLWrapper> FWrapper;
    ITvlEventHandler *FEvents;
};
