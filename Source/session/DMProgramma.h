// The program data module: the one object through which every window reaches the program-wide
// services: the settings record and its XML form in the registry, the program's registry
// values, the one message box, the service's web pages, the saved window positions and the
// list of open modal windows. It owns the tray icon, the session and the hint manager, which
// it creates through the slots of TPrgParts.
//
// The module is made in two steps and freed in two: construct, then DataModuleCreate (Init
// and the settings); DataModuleDestroy (Done), then delete. The window services (positions,
// modal windows) are compiled into the window library; everything else runs without widgets.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

#include "RegistryStore.h"
#include "TipiTVLO.h"

class QWidget;
class ITvlEventHandler;

// ---- the settings record ----

enum TStartParamet : quint8 { tPAutoLogOn = 0, tPLoginQuery = 1, tpNoAutLogon = 2 };
enum TWindowState : quint8 { wsNormal = 0, wsMinimized = 1, wsMaximized = 2 };

inline constexpr TEnumType TypeInfoStartParamet{"TStartParamet", tPAutoLogOn, tpNoAutLogon};
inline constexpr TEnumType TypeInfoWindowState{"TWindowState", wsNormal, wsMaximized};

struct TFormPosition
{
    int Left = 0;
    int Top = 0;
    TWindowState Status = wsNormal;

    void SetStatus(TWindowState Value) { Status = Value; }
    // The state of that ordinal; an ordinal that TWindowState lacks leaves it unchanged.
    void SetStatusText(int Value);
};

struct TProgramSetting
{
    TStartParamet PARLOGON = tPAutoLogOn;
    TFormPosition Main;
    TFormPosition Messages;
    TFormPosition WrkSpc;
    TFormPosition RmtDsk;
    TFormPosition ShdDsk;
    bool Vibrazione = true;
    QString AVCallConfig;

    // The log-on mode of that ordinal; an ordinal that TStartParamet lacks leaves it unchanged.
    void SetParLogOn(int Value);
    void SetVibrazione(bool Value) { Vibrazione = Value; }
    void SetAVCallConfig(const QString &Value) { AVCallConfig = Value; }

    // The record of the window class of that exact name (TWinMain, TWinMessages,
    // TWinWorkSpace, TWinRemoteDesktop, TWinSharedDesktop); nullptr for any other.
    TFormPosition *PositionOf(const QString &ClassName);
};

// The defaults; the positions of the other windows count from the work area's size.
void InitProgramSetting(TProgramSetting &S, const QSize &WorkArea);
// The element "Tavelo" with the attributes in their fixed order.
QString ProgramSettingToXML(const TProgramSetting &S);
// Reads the element (whatever its name); defaults for what is missing or no number, and for
// the whole record when the text is no XML.
void ProgramSettingFromXML(const QString &Text, TProgramSetting &S, const QSize &WorkArea);

// ---- program constants, registry entries ----

extern const QString ProgramName;             // "Tavelo"
extern const QString ProgramVersionStr;       // "5.00e"
extern const double ProgramVersion;           // 5.05
extern const QString ProgramVersionText;      // "Tavelo vers.5.00e"
extern const QString KeyTaveloVersion;        // "\SOFTWARE\QUISMA\Tavelo\5.00"
extern const QString KeyTavelo;               // "\SOFTWARE\QUISMA\Tavelo"
extern const QString DefaultURLServerTVLO;    // built-in service address: the stand-in service
extern const QString ServerDll;               // "Tavelo_SERVER.dll"
extern const QString BrowserFailedText;       // "ATTENZIONE! Non riesco ad avviare un BROWSER per Internet."

// ---- fixed formats and the program folder ----

// The number and date formats of the program, whatever the user's locale. Numbers are
// written by the routines of SysText, which follow them; nothing changes process-wide state.
struct TProgramFormats
{
    QChar ThousandSeparator = QLatin1Char(' ');
    QChar DecimalSeparator = QLatin1Char('.');
    QChar DateSeparator = QLatin1Char('/');
    QString ShortDateFormat = QStringLiteral("DD/MM/YYYY");
    QChar TimeSeparator = QLatin1Char(':');
    int TwoDigitYearCenturyWindow = 50;
    QStringList LongMonthNames;
    QStringList ShortMonthNames;
};
const TProgramFormats &ProgramFormats();

// The text cut or filled with Fill to exactly Length characters.
QString PadString(const QString &Text, int Length, QChar Fill);

// The program folder with its trailing "/" (set by DMProgrammaStartup).
const QString &DirProgramma();
// The folder of the program's data files (its sounds), with its trailing "/" (set by
// DMProgrammaStartup).
const QString &DirDatiProgramma();
// The user's own data folder, with its trailing "/": the default folder, where the program
// writes what it keeps for the user (the operator's call logs).
QString DirDatiUtente();
// Whether files can be written in Folder: it is a folder that may be written, or the first of
// its parents that exists is one (so that it can be made). Nothing is created.
bool FolderCanBeWritten(const QString &Folder);
// Where the data files of a program in ProgramFolder are: that folder when it holds them (the
// build tree, and a program with its sounds beside it), else the installed layout's
// share/tavelo folder beside the program's bin folder when that holds them, else ProgramFolder.
// Both folders end with "/".
QString FindProgramDataFolder(const QString &ProgramFolder);
// The unit's start-up: the program folder of ProgramFile (the running program when empty)
// becomes DirProgramma and is written to "DirProgramma"; "5.00" to "VersioneRegistry". The
// data folder is looked for from it. Failures are not reported.
void DMProgrammaStartup(const QString &ProgramFile = QString());

// ---- page addresses ----

// Form encoding of the text's Windows-1252 bytes: letters, digits and @ ! $ ' ( ) * - . _
// stay, a blank becomes "+", every other byte %XX.
QString UrlEncodeText(const QString &Text);
// Base URL + "/Tavelo_SERVER.dll" + page + the five query parameters with their placeholders,
// the extra query before the last.
QString ServerPageUrl(const QString &BaseURL, const QString &Page, const QString &Extra);
// The placeholders of the five parameters replaced everywhere, ignoring case.
QString ExpandUrlPlaceholders(const QString &Url, const QString &UserName, const QString &ProgramFolder);

// ---- what the module reaches of other pieces ----

// The session with the service, as the module uses it.
class IPrgSession
{
public:
    virtual ~IPrgSession() = default;
    virtual QString BaseURL() const = 0;
    // The user name of the session's auth record; empty when not logged on.
    virtual QString UserName() const = 0;
};

// The main window, as the module uses it.
class IPrgMainWindow
{
public:
    virtual ~IPrgMainWindow() = default;
    // The window itself: the owner of the dialogs the module shows.
    virtual QWidget *MainForm() = 0;
    // The popup menu that the tray icon copies. The window's own right-click menu holds it
    // while there is no tray icon: the tray icon clears it once its icon shows and gives it
    // back should the icon go.
    virtual QObject *TrayMenu() = 0;
    virtual void ClearPopupMenu() = 0;
    virtual void RestorePopupMenu() = 0;
    virtual ITvlEventHandler *EventHandler() = 0;
    virtual void RefreshMain() = 0;
    // The window is kept out of sight (while the desktop is shared, where it could stand in
    // the shared part): nothing brings it back meanwhile.
    virtual bool KeptHidden() const { return false; }
    // Ends a sharing of the desktop, if one runs: the session logs off, and a box it shows
    // would keep the sharing running for as long as it stays.
    virtual void EndDesktopSharing() {}
};

// The window side: the wait window and the keyboard focus. The window library installs it.
class IPrgWindowSide
{
public:
    virtual ~IPrgWindowSide() = default;
    virtual void ShowWait(const QString &Caption, const QString &Message, int X, int Y) = 0;
    virtual void UpdateWaitMessage(const QString &Message) = 0;
    virtual void HideWait() = 0;
    virtual QObject *FocusedWindow() = 0;
    virtual void RestoreFocus(QObject *Window) = 0;
};

// The one in use; without one (no windows) nothing is shown and nothing has the focus.
IPrgWindowSide *PrgWindowSide();
// The program's message box: the wait window closes first and the focus comes back after.
int ShowProgramMessageBox(const QString &Text, const QString &Caption, unsigned Flags);
bool HasPrgWindowSide();
IPrgWindowSide *SetPrgWindowSide(IPrgWindowSide *Side);

// Installs the window library's layers (message box, cursor, work area, browser, window side)
// wherever none is installed yet (window library). It runs by itself when the QApplication is
// made, and again at every base form's construction; tests replace them with their own.
void InstallWindowSide();

class TDMPrg;

// The pieces the module creates: filled by the pieces that provide them. An unset slot
// leaves its piece out.
struct TPrgParts
{
    std::function<std::unique_ptr<QObject>(TDMPrg &Prg, QObject *SourceMenu)> CreateTrayIcon;
    std::function<std::unique_ptr<IPrgSession>(TDMPrg &Prg, const QString &BaseURL, const TAppInfoTVLO_OLD &AppInfo,
                                               ITvlEventHandler *Events)>
        CreateSession;
    std::function<std::unique_ptr<QObject>(TDMPrg &Prg)> CreateHintManager;
    // The options dialog: edits the three fields shown by the visible mask (1 nickname,
    // 2 log-on, 4 status); true when closed with OK.
    std::function<bool(QWidget *Owner, QString &NickName, int &LogOn, int &Status, int Visible, int ReadOnly)>
        ExecuteOptions;
};

// ---- the module ----

class TDMPrg : public QObject
{
    Q_OBJECT

public:
    explicit TDMPrg(IPrgMainWindow *MainWindow);
    ~TDMPrg() override;

    // The slots of the pieces the module creates, copied from DefaultParts at construction;
    // the creator may change them before DataModuleCreate.
    static TPrgParts &DefaultParts();
    TPrgParts Parts;

    // Constructs and runs DataModuleCreate; when that raises, the module is destroyed and the
    // exception goes on.
    template <class T = TDMPrg>
    static std::unique_ptr<T> Create(IPrgMainWindow *MainWindow)
    {
        auto prg = std::make_unique<T>(MainWindow);
        try {
            prg->DataModuleCreate();
        } catch (...) {
            prg->DataModuleDestroy();
            throw;
        }
        return prg;
    }

    // Init and LoadParameters; an exception is shown ("ERRORE") and passed on.
    void DataModuleCreate();
    // Done, once.
    void DataModuleDestroy();

    virtual void Init();
    virtual void Done();
    virtual void VersionChanged(const QString &OldVersion, const QString &NewVersion);

    // Settings.
    TProgramSetting &Settings() { return FSettings; }
    void LoadParameters(TProgramSetting &S);
    void SaveParameters(const TProgramSetting &S);
    bool ModifyStartParameters();
    // The default folder "DirDefault": the user's data folder when missing (and written so);
    // a stored folder that cannot be written, or the program folder that earlier versions
    // stored, gives the user's data folder.
    void ReadDirDefault(QString &Folder);

    // Window positions and modal windows (window library).
    bool RestoreFormPosition(QWidget *Form);
    void StoreFormPosition(QWidget *Form);
    void RegisterModalForm(QWidget *Form);
    void UnregisterModalForm(QWidget *Form);
    void CloseModalForms();
    QList<QWidget *> ModalForms() const;

    // Messages and links.
    int ShowMessageBox(const QString &Text, const QString &Caption, unsigned Flags);
    void OpenServerPage(const QString &Page, const QString &Extra);
    void OpenBrowser(const QString &Url);

    // Main window and busy state.
    void RefreshMain();
    bool IsBusy() const { return false; }
    void BeginBusy() {}
    void EndBusy() {}

    IPrgMainWindow *MainWindow() const { return FMainWindow; }
    int PrivateMessage() const { return FPrivateMessage; }
    bool FirstRunOfVersion() const { return FFirstRunOfVersion; }
    QObject *TrayIcon() const { return FTrayIcon.get(); }
    IPrgSession *Session() const { return FSession.get(); }
    QObject *HintManager() const { return FHintManager.get(); }
    // The application record handed to the session.
    static TAppInfoTVLO_OLD ProgramAppInfo();

private:
    void FreeParts();

    IPrgMainWindow *FMainWindow;
    int FPrivateMessage = 0;
    bool FFirstRunOfVersion = false;
    std::unique_ptr<QObject> FTrayIcon;
    std::unique_ptr<IPrgSession> FSession;
    TProgramSetting FSettings;
    std::unique_ptr<QObject> FHintManager;
    QList<QPointer<QObject>> FModalForms;
    bool FCreated = false;
    bool FDone = false;
};

// The number of a named program message, the same for every call with that name.
int RegisterProgramMessage(const QString &Name);
