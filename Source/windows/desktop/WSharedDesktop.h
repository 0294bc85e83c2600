// The desktop-sharing frame: a borderless, always-on-top frame whose middle is a hole. What
// the screen shows through the hole is what the desktop-sharing server captures and sends to
// the other party of the running call. The frame asks the user's consent, starts the server
// for the call, tells it the captured region when the frame has moved or resized, grants or
// withdraws the other party's keyboard and mouse control, switches to full screen and stops
// everything again. While it shares, the main window is hidden, so that it is not captured.
#pragma once

#include <QPoint>
#include <QRect>
#include <QRegion>
#include <QString>
#include <functional>

#include "WSuper.h"

class QAction;
class QTimer;
class TKeepAbove;
class TRootHotKey;
class THtmlLabel;
class TVsButton;
class TWinMain;
struct TMainWindowParts;

// The desktop-sharing server as the frame drives it: the server control's operations, unless
// a test puts others in place.
struct TSharingServerOps
{
    std::function<bool()> IsRunning;
    std::function<bool(const QString &Parameters)> Ensure;
    std::function<bool(const QString &Parameters)> Start;
    std::function<bool()> Command;
    std::function<bool()> Stop;
    std::function<bool(bool Allow, bool Second)> SetInteraction;
    std::function<bool(int Left, int Top, int Width, int Height)> SetRegion;
};
TSharingServerOps &SharingServerOps();
// The server control's own operations.
TSharingServerOps DefaultSharingServerOps();

class TWinSharedDesktop : public TWinSuper
{
    Q_OBJECT
public:
    explicit TWinSharedDesktop(TDMPrg *Prg, QWidget *Parent = nullptr);
    ~TWinSharedDesktop() override;

    // The form's parts: the frame pictures around PnlCntrls, which holds the header (with the
    // caption and the three buttons) and the shared area, a hole in the window.
    QWidget *PnlTop, *PnlBottom, *PnlCenter;
    QWidget *ImgCenterL, *ImgCenterR;
    QWidget *PnlCntrls;
    QWidget *PnlHeader;
    THtmlLabel *HTMCaption;
    TVsButton *BtnClose, *BtnRemoteUserInteract, *BtnFullScreen;
    QWidget *panelShared;
    QAction *actClose, *actRemoteUserInteract, *actFullScreen;

    // The fields.
    bool Sharing() const { return FSharing; }
    bool InteractionOn() const { return FInteractionOn; }
    bool FullScreen() const { return FFullScreen; }
    QRect SavedBounds() const { return FSavedBounds; }
    bool SavedCamera() const { return FSavedCamera; }
    // The call record of the desktop-sharing call; empty: not sharing.
    QString SharingXml() const { return FSharingXml; }

    void StartSharing();
    void StopSharing();
    void SetRemoteInteraction(bool On);
    void SetFullScreen(bool On);
    void UpdateCaptureRegion();
    void UpdateWindowRegion();

    // The screen rectangle that the hole shows, where the frame stands or will show.
    QRect HoleOnScreen() const;
    // While sharing, Ctrl+Alt+Q reaches the frame whatever window has the keyboard.
    bool HotKeyGrabbed() const;

    // The window's shape as UpdateWindowRegion set it, in the frame's coordinates.
    QRegion WindowRegion() const { return FWindowRegion; }
    // The header as it is drawn now: its colour ($BBGGRR) and the caption's text.
    quint32 HeaderColor() const { return FHeaderColor; }
    QString CaptionText() const;

    // The frame pictures' sizes, the header's height and the border around the hole.
    static constexpr int FrameTop = 6;
    static constexpr int FrameBottom = 6;
    static constexpr int FrameLeft = 5;
    static constexpr int FrameRight = 5;
    static constexpr int HeaderHeight = 40;
    static constexpr int HoleBorder = 2;
    // How long the frame must stay still after a move or resize before the region goes out.
    static constexpr int RegionSettleMs = 250;

    void DoCreate() override;
    void DoDestroy() override;
    void DoResize() override;
    void DoClose(TCloseAction &Action) override;

protected:
    bool eventFilter(QObject *Watched, QEvent *Event) override;
    void moveEvent(QMoveEvent *Event) override;
    void showEvent(QShowEvent *Event) override;
    void hideEvent(QHideEvent *Event) override;

private:
    TWinMain *Main() const;
    TWinSuper *CallWindow() const;
    QString PeerName() const;
    void RedrawCaption();
    void Relayout();
    void HideCurrentHint();
    void UpdateActionStates(QAction *Sender);
    bool ActionsEnabled() const;
    // The main window out of the picture while sharing, and back at its place afterwards.
    void HideMainWindow();
    void RestoreMainWindow();
    // The call in which the sharing started still runs, with the same other party.
    bool CallRuns() const;
    void RunAction(const std::function<void()> &Work);
    void ToggleInteraction();

    bool FSharing = false;
    bool FInteractionOn = false;
    bool FFullScreen = false;
    QRect FSavedBounds;
    bool FMainHidden = false;
    QPoint FSavedMainPos;
    bool FSavedCamera = false;
    bool FInAction = false;
    QString FSharingXml;
    quint32 FHeaderColor = 0x000000;
    QRegion FWindowRegion;
    QTimer *FRegionSettle;
    TKeepAbove *FKeepAbove;
    TRootHotKey *FHotKey;
    int FSharingPeer = 0; // the other party of the call that the sharing is in
};

// Fills the sharing frame's slots of the main window: its creation, the start from the share
// action, the control switch, the state the other windows read, and its stop by the end of
// the sharing (acted on only when it is about this frame's sharing) or of the call.
void RegisterSharingFrame(TMainWindowParts &Parts);
