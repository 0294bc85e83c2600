// The program's main window: a small skinned window without a standard frame with the user's
// nickname and a link to connect or disconnect, the tool buttons, the area where the call
// window docks, and the actions that the tray icon's menu shares. It owns the program data
// module (and through it the session), creates the other top-level windows while the session
// is connected, and receives the media library's events.
//
// The child windows of later units are made through the slots of TMainWindowParts; an unset
// slot leaves its window out, and every route and action that needs a missing window does
// nothing.
#pragma once

#include <QEvent>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>

#include "DMProgramma.h"
#include "TVLWrapper.h"
#include "TipiTVLO.h"
#include "WSuper.h"
#include "WSuperForm.h"

class QMenu;
class QLabel;
class QHBoxLayout;
class QVBoxLayout;
class THtmlLabel;
class TVsButton;
class TVsPanel;
class TDMClientTVLO;
class TWinMain;

// The program's private message, posted to the main window as a queued event. The main window
// consumes every one; wParam 0 with lParam 2 recreates the call window.
class TPrivateMessageEvent : public QEvent
{
public:
    TPrivateMessageEvent(int Type, qintptr WParam, qintptr LParam)
        : QEvent(static_cast<QEvent::Type>(Type)), WParam(WParam), LParam(LParam)
    {
    }
    const qintptr WParam;
    const qintptr LParam;
};
// Posts the private message of Prg to its main window.
void PostPrivateMessage(TDMPrg *Prg, qintptr WParam, qintptr LParam);

// The pieces of later units that the main window reaches: the child windows it creates, and
// what it asks of them. Filled by the units that provide them.
struct TMainWindowParts
{
    // Constructs a child window for the module (its create event included); the main window
    // runs its after-create hook.
    using TCreateWindow = std::function<TWinSuper *(TDMPrg *Prg)>;
    TCreateWindow CreateCallWindow;
    TCreateWindow CreateConnectWindow;
    TCreateWindow CreateWorkSpaceWindow;
    TCreateWindow CreateChatWindow;
    TCreateWindow CreateSharingFrame;
    TCreateWindow CreateRemoteViewer;
    TCreateWindow CreateOperatorConsole;

    // An event of the media library for one child window (the window exists when called).
    using TRoute = std::function<void(TWinMain &Main, TWinSuper *Window, int Id, const QString &Text)>;
    TRoute ChatIncomingMessage;        // chat window
    TRoute ViewerCustomMessage;        // remote viewer
    TRoute CallIncoming;               // call window
    TRoute CallAnswered;               // call window
    TRoute CallTerminated;             // call window
    TRoute CallStatusChange;           // call window
    TRoute ViewerStartDesktopSharing;  // remote viewer (the sharing description)
    TRoute FrameStopDesktopSharing;    // sharing frame
    TRoute ViewerStopDesktopSharing;   // remote viewer

    // The call window.
    std::function<int(TWinSuper *Call)> CallId;          // 0: no call
    std::function<int(TWinSuper *Call)> CallPeerUserId;  // 0: unknown
    std::function<bool(TWinSuper *Call)> CallRinging;    // a ring window of it runs
    // The call of one call window goes on in another (the rebuild).
    std::function<void(TWinSuper *From, TWinSuper *To)> MoveCall;
    std::function<bool(TWinSuper *Call, TCrewLiveUser &Peer)> CallPeerUser;
    std::function<bool(TWinSuper *Call)> HasCallDescription;
    std::function<bool(TWinSuper *Call)> MicEnabled;
    std::function<bool(TWinSuper *Call)> CamEnabled;
    std::function<void(TWinSuper *Call, bool On)> SetMicEnabled;
    std::function<void(TWinSuper *Call, bool On)> SetCamEnabled;
    std::function<void(TWinSuper *Call, bool Shown)> SetPrivacyShown;
    std::function<void(TWinSuper *Call)> StartCall;
    std::function<void(TWinSuper *Call)> StopCall;
    std::function<void(TWinSuper *Call)> FlashPrivacy;
    std::function<void(TWinSuper *Call)> ConfigureAudioVideo;
    // An outgoing call to that user (the operator console's call back); true when placed.
    std::function<bool(TWinSuper *Call, const TCrewLiveUser &User)> CallUser;

    // The chat window: true when the user's tab is the current one.
    std::function<bool(TWinSuper *Chat, const TCrewLiveUser &User)> OpenChatTab;
    std::function<void(TWinSuper *Chat)> RefreshChatTabs;

    // The shared-space window: whether it is busy loading.
    std::function<bool(TWinSuper *WorkSpace)> WorkSpaceBusy;

    // The sharing frame and the remote viewer.
    std::function<bool(TWinSuper *Frame)> FrameSharing;
    std::function<bool(TWinSuper *Frame)> RemoteControlGranted;
    std::function<void(TWinSuper *Frame)> ToggleRemoteControl;
    std::function<void(TWinSuper *Frame, TWinSuper *Call)> StartSharing;
    std::function<bool(TWinSuper *Viewer)> ViewerShowing;
    std::function<void(TWinSuper *Viewer)> StopViewing;

    // The operator console: a call's log line (User given) or the state alone.
    std::function<void(TWinSuper *Console, const TCrewLiveUser *User, int CallId, int Outcome)> OperatorLog;

    // The contact window: the modal contact dialog, and the pick of a contact (true on OK).
    std::function<void(TWinMain &Main)> ExecuteWorkGroup;
    std::function<bool(TWinMain &Main, int Mode, QString &Email)> PickContact;
    // The automation object's reference to the program, released when the window closes.
    std::function<void()> ReleaseAutomation;
};

class TWinMain : public TWinSuperForm, public IPrgMainWindow, public ITvlEventHandler
{
    Q_OBJECT
public:
    explicit TWinMain(QWidget *Parent = nullptr);
    ~TWinMain() override;

    // The slots of the later units, copied from DefaultParts at construction.
    static TMainWindowParts &DefaultParts();
    TMainWindowParts Parts;

    // The size of the whole visible window and its transparent colour ($757575).
    static constexpr int MainWidth = 167;
    static constexpr int MainHeight = 217;
    static constexpr int DockedMinHeight = 300;
    static constexpr quint32 MainColor = 7697781;

    TDMPrg *Prg() const { return FPrg.get(); }
    TDMClientTVLO *Session() const;
    bool IsConnected() const;

    // Form components.
    TVsPanel *PnlMain;
    QWidget *PnlTop;
    THtmlLabel *HLblInfoUtente;
    TVsButton *BtnMinimize;
    QWidget *ImgFrameTop, *ImgFrameBottom, *ImgFrameLeft, *ImgFrameRight;
    QWidget *ShpMoveForm;
    QWidget *ShpResizeForm;
    QWidget *PnlChiamaRiaggancia;
    TVsButton *BtnStartCall, *BtnStopCall;
    QWidget *PnlToolTop;
    TVsButton *BtnWinCall, *BtnSendMessage, *BtnWorkSpace, *BtnSettingMenu;
    QWidget *PnlMonitor;
    QWidget *PnlToolBottom;
    TVsButton *BtnMicEnabled, *BtnCamEnabled, *BtnStartShare, *BtnRemoteUserInteract;
    QWidget *MmLog;
    QMenu *PopupMainMenu;
    QMenu *TryIconMenu;

    QAction *actConnetti, *actWinCall, *actStartCall, *actStopCall, *actSendMessage, *actWorkSpace, *actWorkGroup,
        *actModifyNickName, *actModifyStartParameter, *actUpdateStatus, *actCloseApplication, *actSettingMenu,
        *actMicEnabled, *actCamEnabled, *actShareDesktop, *actShareCursorEnabled, *actFlashPrivacy,
        *actConfigurazioneAudioeVideo, *actViewLicenzaUso, *actVersione, *actVibrazione;

    // Child windows; null while they do not exist.
    TWinSuper *WinConnetti() const { return FWinConnetti.data(); }
    TWinSuper *WinWorkSpace() const { return FWinWorkSpace.data(); }
    TWinSuper *WinMessages() const { return FWinMessages.data(); }
    TWinSuper *WinVideoCall() const { return FWinVideoCall.data(); }
    TWinSuper *WinSharedDesktop() const { return FWinSharedDesktop.data(); }
    TWinSuper *WinRemoteDesktop() const { return FWinRemoteDesktop.data(); }
    TWinSuper *OperatorConsole() const { return FOperatorConsole.data(); }

    // IPrgMainWindow
    QWidget *MainForm() override { return this; }
    QObject *TrayMenu() override;
    void ClearPopupMenu() override;
    void RestorePopupMenu() override;
    ITvlEventHandler *EventHandler() override { return this; }
    // The status line, the child windows and the actions.
    void RefreshMain() override;
    bool KeptHidden() const override;
    void EndDesktopSharing() override;

    void UpdateCaption();
    void ShowWinWorkSpace();
    void DockWinVideoCall();
    void UndockWinVideoCall();
    bool WinVideoCallDocked() const;
    void RecreateWinVideoCall();
    void StartKeyboardHook() {}
    void StopKeyboardHook() {}

    // The status line's texts.
    static QString ConnectedStatusText(const QString &NickName);
    static QString DisconnectedStatusText();
    // A click on a link of the status line.
    void HLblInfoUtenteLinkClick(const QString &Href);

    // User lookups and chat operations for the child windows.
    bool GetUserInfoById(TCrewLiveUser &User, int UserId);
    bool GetPeerUserInfo(TCrewLiveUser &User, const QString &CallXML);
    bool GetUserInfoByEmail(const QString &Email, TCrewLiveUser &User);
    bool OpenChatWith(const TCrewLiveUser &User);
    // False unless the tab of the address's user is the current one; Found, when given,
    // receives the library's record of the address (no account name when it is unknown).
    bool OpenChatWithEmail(const QString &Email, TCrewLiveUser *Found = nullptr);
    void RefreshChatTabs();
    void LogOperatorCall(const TCrewLiveUser *User, int CallId, int Outcome);
    bool PickContact(int Mode, QString &Email);
    // The trace sink: it keeps nothing.
    void Log(const QString &EventName, const QString &Detail);

    // ITvlEventHandler
    void OnClientLogInfo(int Code, const QString &Text) override;
    void OnLoggedOff() override;
    void OnConnectionStatusChange(bool Active) override;
    void OnIncomingInvite(int UserId, const QString &Text) override;
    void OnInviteAccepted(int UserId, const QString &Text) override;
    void OnInviteRefused(int UserId, const QString &Text) override;
    void OnRelationRemoved(int UserId, const QString &Text) override;
    void OnCustomMessage(int SenderId, const QString &Text) override;
    void OnIncomingMessage(int SenderId, const QString &Text) override;
    void OnUserStatusChange(int UserId, const QString &Text) override;
    void OnIncomingCall(int CallId, const QString &Text) override;
    void OnAnsweredCall(int CallId, const QString &Text) override;
    void OnTerminatedCall(int CallId, const QString &Text) override;
    void OnCallStatusChange(int CallId, const QString &Text) override;
    void OnStartDesktopSharing(int CallId, const QString &Text) override;
    void OnStopDesktopSharing(int CallId, const QString &Text) override;

    // The hooks.
    void DoCreate() override;
    void DoDestroy() override;
    void DoShow() override;
    void DoClose(TCloseAction &Action) override;
    void DoCloseQuery(bool &CanClose) override;
    void DoResize() override;

    // Another application became active.
    void ApplicationDeactivate();

    // The tool buttons that widen while the mouse is over them.
    QList<TVsButton *> ToolButtons() const;
    static constexpr double ToolButtonWiden = 1.7;

protected:
    bool event(QEvent *Event) override;
    void changeEvent(QEvent *Event) override;
    void closeEvent(QCloseEvent *Event) override;
    bool eventFilter(QObject *Watched, QEvent *Event) override;

private:
    void CreateComponents();
    void CreateActions();
    void CreateMenus();
    void SetupLayout();
    void UpdateStatusLine();
    void CreateChildWindows();
    void FreeChildWindows();
    void FreeChild(QPointer<TWinSuper> &Field);
    TWinSuper *NewChild(TMainWindowParts::TCreateWindow TMainWindowParts::*Create);
    TWinSuper *NewCallWindow(bool PrivacyShown);
    void DetachSession();
    void ReleaseProgram();
    void OpenPeerChat();
    bool ParseFoundUser(TCrewLiveUser &User, const QString &Xml);
    void ExecuteAction(QAction *Action);
    void UpdateAction(QAction *Action);

    std::unique_ptr<TDMPrg> FPrg;
    QPointer<TWinSuper> FWinConnetti;
    QPointer<TWinSuper> FWinWorkSpace;
    QPointer<TWinSuper> FWinMessages;
    QPointer<TWinSuper> FWinVideoCall;
    QPointer<TWinSuper> FWinSharedDesktop;
    QPointer<TWinSuper> FWinRemoteDesktop;
    QPointer<TWinSuper> FOperatorConsole;
    QObject *FKeyboardHook = nullptr; // never created
    QVBoxLayout *FMonitorLayout = nullptr;
    QMenu *FPopupMenu = nullptr;      // the window's own context menu
    QString FHoveredLink;
    bool FEventsDetached = false;
    bool FClosed = false;
    bool FWasMinimized = false;
};
