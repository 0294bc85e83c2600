// The remote-desktop viewer: shows the desktop that the other party of the call shares. The
// picture and the remote control run in the viewer movie; the window starts and stops the
// movie's connection, shows the remote desktop at 100 % or fits it into the window, shows the
// connection state in its header and tells state changes as hints under the header. The main
// window creates it while the session is connected and routes the media library's sharing
// events and the custom messages that grant or withdraw control to it.
#pragma once

#include <QList>
#include <QString>

#include "HintManagment.h"
#include "WFlexForm.h"

class QAction;
class QTimer;
class THtmlLabel;
class TVsButton;
class TWinMain;
struct TMainWindowParts;

class TWinRemoteDesktop : public TWinFlexForm
{
    Q_OBJECT
public:
    explicit TWinRemoteDesktop(TDMPrg *Prg, QWidget *Parent = nullptr);
    ~TWinRemoteDesktop() override;

    // The form's parts: the frame pictures around PnlCntrls, which holds the header (with the
    // caption and the two buttons) and the movie's panel.
    QWidget *PnlTop, *PnlBottom, *PnlCenter;
    QWidget *ImgFrameLeft, *ImgFrameRight;
    QWidget *PnlCntrls;
    QWidget *PnlHeader;
    THtmlLabel *HTMCaption;
    TVsButton *BtnScale100, *BtnClose;
    QWidget *PnlAVControl;
    TShockwaveFlash *AVControl;
    QAction *actScale100, *actClose;

    // The fields.
    bool FlashReady() const { return FFlashReady; }
    bool Connected() const { return FConnected; }
    bool Interaction() const { return FInteraction; }
    // The desktop-sharing call text of the current viewing; empty: not viewing.
    QString SharingXml() const { return FSharingXml; }
    bool Viewing() const { return !FSharingXml.isEmpty(); }
    int RemoteWidth() const { return FRemoteWidth; }
    int RemoteHeight() const { return FRemoteHeight; }
    bool Scale100() const { return FScale100; }
    bool SavedCamera() const { return FSavedCamera; }

    bool StartConnection(const QString &SharingXml);
    void StopConnection();
    void OnCustomMessage(int SenderId, const QString &Text);
    void ScaleTo100();
    void FitToWindow();
    // Waits for the movie's "INITOK" (at most 5000 ms), then sends the request. False when
    // the window was freed during the wait.
    bool SendWhenReady(const QString &Name, const QString &Arg);

    // The header as it is drawn now: its colour ($BBGGRR), the caption's font colour and text.
    quint32 HeaderColor() const { return FHeaderColor; }
    QString CaptionText() const;

    // The frame pictures' sizes and the header's height.
    static constexpr int FrameTop = 6;
    static constexpr int FrameBottom = 6;
    static constexpr int FrameLeft = 5;
    static constexpr int FrameRight = 5;
    static constexpr int HeaderHeight = 40;
    // Remote desktop sizes are taken in this range whatever the other side says.
    static constexpr int MaxRemoteSize = 8192;
    // How long a status hint stays before the next notice replaces or hides it.
    static constexpr int HintHoldMs = 2000;
    static constexpr int HintTimeoutMs = 3000;

    // The status hint texts that the window shows.
    static QString HintConnecting();
    static QString HintDisconnecting();
    static QString HintControlOn();
    static QString HintControlOff();
    // Whether a status notice still holds the hint (later notices wait for it), and for how
    // long a notice holds it (HintHoldMs unless changed).
    bool HintHolding() const;
    void SetHintHold(int Ms) { FHintHoldMs = Ms; }

    void DoCreate() override;
    void DoShow() override;
    void DoResize() override;
    void DoClose(TCloseAction &Action) override;
    void FSCommand(QObject *Sender, const QString &Command, const QString &Args) override;

private:
    TWinMain *Main() const;
    TWinSuper *CallWindow() const;
    void RedrawHeader();
    void Relayout();
    void RelayoutStatusHint();
    THintManager *Hints() const;
    // A status notice: an empty text only hides the current hint. While a notice holds the
    // hint, later notices (and the window's hiding after a stop) wait their turn.
    void StatusHint(const QString &Text);
    void HideWhenHintDone();
    void NextNotice();
    void ShowNotice(const QString &Text);
    static int ClampSize(int Value);

    bool FFlashReady = false;
    bool FConnected = false;
    bool FInteraction = false;
    QString FSharingXml;
    int FRemoteWidth = 0;
    int FRemoteHeight = 0;
    bool FScale100 = true;
    bool FScaling = false;
    QSize FScaledSize; // the window's size at 100 %, as ScaleTo100 last set it
    bool FSavedCamera = false;
    bool FStopping = false;
    quint32 FHeaderColor = 0xC0C0C0;
    QString FHintText;
    int FHintHoldMs = HintHoldMs;

    // The pending notices: a text to show, an empty text to hide the hint, or the window's
    // hiding.
    struct TNotice
    {
        enum TKind { nkShow, nkHideHint, nkHideWindow } Kind;
        QString Text;
    };
    QList<TNotice> FNotices;
    QTimer *FHintHold;
};

// Fills the remote viewer's slots of the main window: its creation and the routes of the
// sharing events and custom messages, acted on only when they come from the peer of the call
// in progress.
void RegisterRemoteViewer(TMainWindowParts &Parts);
