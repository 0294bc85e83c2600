/*
 * Shows the desktop that the other party of a call shares, in a frameless window hosting a movie
 * player. StartConnection reads the shared desktop's size, switches the call's camera off, shows
 * and sizes the window and sends the start command once the movie is ready. The movie reports back
 * through FSCommand (ready, connected, disconnected, resized), and custom messages grant or
 * withdraw mouse and keyboard control. StopConnection asks the session's wrapper and the movie to
 * stop, gives the camera back and hides the window once the notices held by a timer have shown.
 * Sizing is either 100 % (the window follows the remote size) or fitted into the window.
 */
#include "WRemoteDesktop.h"

#include <QAction>
#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <exception>

#include "DM_ClientTVLO.h"
#include "DesktopSkin.h"
#include "Funzioni.h"
#include "HtmlLabel.h"
#include "MessageBox.h"
#include "QNUtils.h"
#include "TVLWrapper.h"
#include "TipiTVLO.h"
#include "VsButton.h"
#include "VsPanel.h"
#include "WMain.h"

namespace {

// Loaded from the program's directory in DoCreate.
const QString ViewerMovieName = QStringLiteral("TVLVncClient.swf");

// The header's texts.
const QString CaptionFormat = QStringLiteral("<B>Desktop remoto</B> di %1 [%2] %3");
const QString StateDisconnected = QStringLiteral("disconnesso");
const QString StateConnecting = QStringLiteral("in connessione");
const QString StateConnected = QStringLiteral("connesso");
const QString ControlLine = QStringLiteral("<BR>Controllo del mouse e tastiera attivo!");
const QString StartErrorFormat = QStringLiteral(
    "Si è verificato un errore interno durante l'avvio della condivisione del desktop. %1");


TWinRemoteDesktop *AsViewer(TWinSuper *W)
{
    // Null for any window that is not a viewer, so every slot below does nothing for it.
    return qobject_cast<TWinRemoteDesktop *>(W);
}

// The integer attribute of the first element that carries it; 0 when missing.
int IntAttribute(const QString &Xml, const QString &Name)
{
    QString value;
    // An absent attribute leaves the value empty, which StrToIntDefault turns into 0.
    GetAttributeText(Xml, Name, value);
    return StrToIntDefault(value, 0);
}

// Whether the sender is the other party of the call in progress.
bool FromCallPeer(TWinMain &Main, int SenderId)
{
    TWinSuper *call = Main.WinVideoCall();
    const TMainWindowParts &p = Main.Parts;
    // A missing sender, call window or slot means no peer, so nothing is accepted.
    if (SenderId <= 0 || !call || !p.CallId || !p.CallPeerUserId)
        return false;
    // A call id of 0 counts as no call in progress.
    return p.CallId(call) != 0 && p.CallPeerUserId(call) == SenderId;
}

} // namespace

TWinRemoteDesktop::TWinRemoteDesktop(TDMPrg *Prg, QWidget *Parent)
    : TWinFlexForm(Prg, Parent, Qt::Window | Qt::FramelessWindowHint)
{
    setWindowTitle(QStringLiteral("Remote Desktop"));
    QWidget *client = ClientArea();

    PnlTop = new TFramePicture(client);
    PnlTop->setObjectName(QStringLiteral("PnlTop"));
    PnlBottom = new TFramePicture(client);
    PnlBottom->setObjectName(QStringLiteral("PnlBottom"));
    PnlCenter = new QWidget(client);
    PnlCenter->setObjectName(QStringLiteral("PnlCenter"));
    ImgFrameLeft = new TFramePicture(PnlCenter);
    ImgFrameLeft->setObjectName(QStringLiteral("ImgFrameLeft"));
    ImgFrameRight = new TFramePicture(PnlCenter);
    ImgFrameRight->setObjectName(QStringLiteral("ImgFrameRight"));
    PnlCntrls = new QWidget(PnlCenter);
    PnlCntrls->setObjectName(QStringLiteral("PnlCntrls"));
    PnlCntrls->setAutoFillBackground(true);
    QPalette back = PnlCntrls->palette();
    back.setColor(QPalette::Window, Qt::black);
    // The black background shows around the movie while it is fitted smaller than the panel.
    PnlCntrls->setPalette(back);

    PnlHeader = new QWidget(PnlCntrls);
    PnlHeader->setObjectName(QStringLiteral("PnlHeader"));
    PnlHeader->setAutoFillBackground(true);
    HTMCaption = new THtmlLabel(PnlHeader);
    HTMCaption->setObjectName(QStringLiteral("HTMCaption"));
    HTMCaption->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);

    actScale100 = new QAction(this);
    actScale100->setObjectName(QStringLiteral("actScale100"));
    actScale100->setToolTip(QStringLiteral("Visualizza 100%"));
    actClose = new QAction(this);
    actClose->setObjectName(QStringLiteral("actClose"));
    actClose->setToolTip(QStringLiteral("Chiudi la condivisione del desktop"));
    // The update callback given to the scale action enables it every time, so 1:1 stays available
    // even while disconnected.
    ActionLs->Add(actScale100, [](QAction *A) { A->setEnabled(true); });
    ActionLs->Add(actClose);
    connect(actScale100, &QAction::triggered, this, [this] { ScaleTo100(); });
    connect(actClose, &QAction::triggered, this, [this] { StopConnection(); });

    const QColor pressed = DesktopButtonFace.darker(130);
    BtnScale100 = NewDesktopButton(PnlHeader, QStringLiteral("BtnScale100"), QStringLiteral("1:1"), actScale100, pressed);
    BtnClose = NewDesktopButton(PnlHeader, QStringLiteral("BtnClose"), QStringLiteral("X"), actClose, pressed);
    auto *header = new QHBoxLayout(PnlHeader);
    header->setContentsMargins(6, 2, 4, 2);
    header->setSpacing(4);
    header->addWidget(HTMCaption, 1);
    header->addWidget(BtnScale100, 0, Qt::AlignTop);
    header->addWidget(BtnClose, 0, Qt::AlignTop);

    PnlAVControl = new QWidget(PnlCntrls);
    PnlAVControl->setObjectName(QStringLiteral("PnlAVControl"));
    // The factory may give no control; every later use of AVControl checks for null.
    AVControl = MovieHostFactory()->CreateFlash(PnlAVControl);
    if (AVControl) {
        auto *panel = new QHBoxLayout(PnlAVControl);
        panel->setContentsMargins(0, 0, 0, 0);
        panel->addWidget(AVControl);
    }

    FHintHold = new QTimer(this);
    // One-shot: each shown notice restarts it, and its timeout releases the queued notices.
    FHintHold->setSingleShot(true);
    FHintHold->setTimerType(Qt::PreciseTimer);
    connect(FHintHold, &QTimer::timeout, this, [this] { NextNotice(); });

    // Moving by the header and its caption, resizing by the frame pictures.
    BindMoveForm(PnlHeader);
    BindMoveForm(HTMCaption);
    for (QWidget *frame : {PnlTop, PnlBottom, ImgFrameLeft, ImgFrameRight})
        BindResizeForm(frame);
}

TWinRemoteDesktop::~TWinRemoteDesktop() = default;

void TWinRemoteDesktop::DoCreate()
{
    TWinFlexForm::DoCreate();
    // Every creation starts disconnected and in 100 % mode, so the first size report of the movie
    // sizes the window to the remote desktop.
    FFlashReady = false;
    FConnected = false;
    FInteraction = false;
    FSharingXml.clear();
    FRemoteWidth = 0;
    FRemoteHeight = 0;
    FScale100 = true;
    FScaling = false;
    FSavedCamera = false;
    // The remote desktop window shows no ribbon.
    RibbonClient->hide();
    RibbonClient->SupportNonClientDrawing = false;
    if (AVControl)
        AVControl->setMovie(DirProgramma() + ViewerMovieName);
    // A starting size until the remote desktop's size is known.
    resize(300, 300);
    Relayout();
    AttachFlash(AVControl);
    RedrawHeader();
}

void TWinRemoteDesktop::DoShow()
{
    TWinFlexForm::DoShow();
    // Every showing starts in 100 % mode again.
    FScale100 = true;
}

void TWinRemoteDesktop::DoResize()
{
    TWinFlexForm::DoResize();
    Relayout();
    // Resizes made by ScaleTo100 itself must not leave 100 % mode.
    if (FScaling)
        return;
    // The window system confirming the size that 100 % asked for (it comes later, once the
    // window manager has placed the window) is no resize by the user.
    if (FScale100 && size() == FScaledSize) {
        PnlAVControl->setGeometry(0, HeaderHeight, FRemoteWidth, FRemoteHeight);
        return;
    }
    // Any other size counts as the user's: 100 % mode ends and the movie is fitted into the new
    // size.
    FScale100 = false;
    FitToWindow();
}

// Closed by the window system (the window has no frame of its own, but a window manager's
// close key still reaches it): the viewing ends as by the close button, which hides the
// window once its notice has shown.
void TWinRemoteDesktop::DoClose(TCloseAction &Action)
{
    TWinFlexForm::DoClose(Action);
    if (!Viewing())
        return;
    // caNone keeps the window open; StopConnection hides it later, after its disconnecting notice.
    Action = caNone;
    StopConnection();
}

// ---- helpers ----

TWinMain *TWinRemoteDesktop::Main() const
{
    TDMPrg *p = Prg();
    if (!p || !p->MainWindow())
        return nullptr;
    // Null when there is no main window or its form is not a TWinMain.
    return qobject_cast<TWinMain *>(p->MainWindow()->MainForm());
}

TWinSuper *TWinRemoteDesktop::CallWindow() const
{
    TWinMain *m = Main();
    return m ? m->WinVideoCall() : nullptr;
}

THintManager *TWinRemoteDesktop::Hints() const
{
    TDMPrg *p = Prg();
    return p ? qobject_cast<THintManager *>(p->HintManager()) : nullptr;
}

int TWinRemoteDesktop::ClampSize(int Value)
{
    // For example -5 becomes 0 and anything above MaxRemoteSize becomes MaxRemoteSize.
    return std::clamp(Value, 0, MaxRemoteSize);
}

// The panels follow the window's size; the movie's panel is placed by the sizing modes.
void TWinRemoteDesktop::Relayout()
{
    const int w = width(), h = height();
    // Both sizes stop at 0 when the window is smaller than its frame bands.
    const int centerHeight = std::max(0, h - FrameTop - FrameBottom);
    const int controlsWidth = std::max(0, w - FrameLeft - FrameRight);
    PnlTop->setGeometry(0, 0, w, FrameTop);
    PnlBottom->setGeometry(0, h - FrameBottom, w, FrameBottom);
    PnlCenter->setGeometry(0, FrameTop, w, centerHeight);
    ImgFrameLeft->setGeometry(0, 0, FrameLeft, centerHeight);
    ImgFrameRight->setGeometry(w - FrameRight, 0, FrameRight, centerHeight);
    PnlCntrls->setGeometry(FrameLeft, 0, controlsWidth, centerHeight);
    PnlHeader->setGeometry(0, 0, controlsWidth, HeaderHeight);
}

QString TWinRemoteDesktop::CaptionText() const
{
    return HTMCaption->HTMLText();
}

void TWinRemoteDesktop::RedrawHeader()
{
    QString state = StateDisconnected;
    QString last;
    QColor font = Qt::black;
    // Later steps override earlier ones: not ready, then ready (connecting), then connected, then
    // connected with control, which also turns the text white and adds the control line.
    FHeaderColor = 0xC0C0C0;
    if (FFlashReady) {
        FHeaderColor = 0x3CEDFB;
        state = StateConnecting;
    }
    if (FConnected) {
        state = StateConnected;
        FHeaderColor = 0x0080FF;
        if (FInteraction) {
            FHeaderColor = 0x0000D7;
            font = Qt::white;
            last = ControlLine;
        }
    }
    QString name;
    TMainWindowParts *parts = Main() ? &Main()->Parts : nullptr;
    TCrewLiveUser peer;
    InitCrewLiveUser(peer);
    // The alias comes only when the call window and its peer slot exist and the slot succeeds;
    // otherwise the name stays empty.
    if (TWinSuper *call = CallWindow(); call && parts && parts->CallPeerUser && parts->CallPeerUser(call, peer))
        name = peer.ALIAS;
    QPalette header = PnlHeader->palette();
    header.setColor(QPalette::Window, TColorToQColor(FHeaderColor));
    PnlHeader->setPalette(header);
    QPalette caption = HTMCaption->palette();
    caption.setColor(QPalette::WindowText, font);
    caption.setColor(QPalette::Text, font);
    HTMCaption->setPalette(caption);
    // The alias is escaped because the caption is rendered as HTML.
    HTMCaption->SetHTMLText(CaptionFormat.arg(name.toHtmlEscaped(), state, last));
    PnlHeader->update();
}

// ---- the movie ----

bool TWinRemoteDesktop::SendWhenReady(const QString &Name, const QString &Arg)
{
    // When WaitFlashReady reports false nothing is sent and the caller gets false.
    if (!WaitFlashReady(FFlashReady))
        return false;
    FlashInvoke(AVControl, Name, Arg);
    return true;
}

void TWinRemoteDesktop::FSCommand(QObject *, const QString &Command, const QString &Args)
{
    // The handlers can run slots that delete the window; the pointer then turns null and the
    // header is not touched.
    const QPointer<TWinRemoteDesktop> alive(this);
    if (Command == u"INITOK") {
        FFlashReady = true;
        // Until a size report places it, the movie's panel is shrunk to a single pixel.
        PnlAVControl->setGeometry(0, 0, 1, 1);
    } else if (Command == u"OnConnected") {
        FConnected = true;
        // An empty text takes the connecting notice away, or queues its removal behind the held
        // one.
        StatusHint(QString());
    } else if (Command == u"OnDisconnected") {
        FConnected = false;
        // FConnected is cleared first, so the stop sends the movie's stop command only if Viewing
        // still holds.
        StopConnection();
    } else if (Command == u"OnRemoteDesktopResized") {
        // "width|height"; what is not a number counts 0, and no size leaves the range.
        FRemoteWidth = ClampSize(StrToIntDefault(TextBefore(Args, QStringLiteral("|")), 0));
        FRemoteHeight = ClampSize(StrToIntDefault(TextAfter(Args, QStringLiteral("|")), 0));
        if (FScale100)
            ScaleTo100();
        else
            FitToWindow();
    }
    if (alive)
        RedrawHeader();
}

// ---- viewing ----

QString TWinRemoteDesktop::HintConnecting()
{
    return QStringLiteral("Condivisione del desktop remoto in corso ...");
}

QString TWinRemoteDesktop::HintDisconnecting()
{
    return QStringLiteral("Disconnessione in corso...");
}

QString TWinRemoteDesktop::HintControlOn()
{
    return QStringLiteral("Sei stato ABILITATO ad utilizzare la tastiera ed il mouse");
}

QString TWinRemoteDesktop::HintControlOff()
{
    return QStringLiteral("Sei stato DISABILITATO ad utilizzare la tastiera ed il mouse");
}

bool TWinRemoteDesktop::StartConnection(const QString &SharingXml)
{
    TSharedDesktopData size;
    DesktopDataFromXML(size, SharingXml);
    // The size from the sharing record is clamped like the movie's size reports.
    FRemoteWidth = ClampSize(size.DesktopWidth);
    FRemoteHeight = ClampSize(size.DesktopHeight);
    const QPointer<TWinRemoteDesktop> alive(this);
    try {
        // A second start keeps the camera state that the call had before the first one.
        const bool already = Viewing();
        FSharingXml = SharingXml;
        TWinMain *m = Main();
        if (TWinSuper *call = CallWindow(); call && m) {
            // The camera state is saved only on the first start; each start switches the camera
            // off.
            if (!already)
                FSavedCamera = m->Parts.CamEnabled && m->Parts.CamEnabled(call);
            if (m->Parts.SetCamEnabled)
                m->Parts.SetCamEnabled(call, false);
        }
        // The camera slots can close the window; then nothing more is done.
        if (!alive)
            return false;
        // The hiding that a stop left pending does not hide this viewing.
        FNotices.clear();
        show();
        ScaleTo100();
        RedrawHeader();
        ApplyProxyMappingInPlace(FSharingXml);
        if (!SendWhenReady(QStringLiteral("cmdStartConnection"), FSharingXml))
            return false;
        // Reached only after the movie took the start command; otherwise the window stays shown
        // without the connecting notice.
        StatusHint(HintConnecting());
        return true;
    } catch (const std::exception &e) {
        // The message box is shown only while the window and its program still exist.
        if (alive && Prg())
            Prg()->ShowMessageBox(StartErrorFormat.arg(QString::fromLocal8Bit(e.what())), QStringLiteral("ERRORE"),
                                  MB_ICONERROR);
        return false;
    }
}

void TWinRemoteDesktop::StopConnection()
{
    // The movie may report its disconnection inside the stop request: the stop runs once.
    if (FStopping)
        return;
    // Set before the wrapper and the movie are asked to stop, which may call back into this
    // method.
    FStopping = true;
    const QPointer<TWinRemoteDesktop> alive(this);
    const bool wasViewing = Viewing();
    StatusHint(HintDisconnecting());
    if (TDMClientTVLO *s = Prg() ? dynamic_cast<TDMClientTVLO *>(Prg()->Session()) : nullptr)
        if (TTVLWrapper *w = s->Wrapper())
            w->StopDS(IntAttribute(FSharingXml, QStringLiteral("call_id")));
    if (!alive)
        return;
    // A connection still being made is stopped too.
    if ((FConnected || wasViewing) && !SendWhenReady(QStringLiteral("cmdStopConnection"), FSharingXml))
        return;
    FStopping = false;
    // What this viewing was granted ends with it.
    FConnected = false;
    FInteraction = false;
    FSharingXml.clear();
    // The window hides at once, or after the held notice and the disconnecting notice have had
    // their time.
    HideWhenHintDone();
    RedrawHeader();
    // The camera comes back only when a viewing had switched it off.
    if (wasViewing) {
        TWinMain *m = Main();
        if (TWinSuper *call = CallWindow(); call && m && m->Parts.SetCamEnabled)
            m->Parts.SetCamEnabled(call, FSavedCamera);
    }
}

void TWinRemoteDesktop::OnCustomMessage(int, const QString &Text)
{
    const QPointer<TWinRemoteDesktop> alive(this);
    if (Text == u"START_REMOTE_USER_INTERACT") {
        // Control counts as granted only once the movie has taken the command.
        if (!SendWhenReady(QStringLiteral("cmdEnableDesktopInteraction"), QString()))
            return;
        FInteraction = true;
        StatusHint(HintControlOn());
    } else if (Text == u"STOP_REMOTE_USER_INTERACT") {
        if (!SendWhenReady(QStringLiteral("cmdDisableDesktopInteraction"), QString()))
            return;
        FInteraction = false;
        StatusHint(HintControlOff());
    } else {
        // Other messages change nothing and do not redraw the header.
        return;
    }
    if (alive)
        RedrawHeader();
}

// ---- sizing ----

void TWinRemoteDesktop::ScaleTo100()
{
    FScaling = true;
    FScale100 = true;
    // The window stays within the screen's available area, its buttons in sight: a desktop
    // larger than that is fitted into the window instead.
    const QSize whole(FrameLeft + FRemoteWidth + FrameRight, HeaderHeight + FRemoteHeight + FrameTop + FrameBottom);
    QRect area;
    GetWorkArea(area);
    // An empty work area counts as fitting.
    const bool fits = area.isEmpty() || (whole.width() <= area.width() && whole.height() <= area.height());
    // An empty FScaledSize never matches a window size, so the later resize event of a window that
    // did not fit leaves 100 % mode.
    FScaledSize = fits ? whole : QSize();
    resize(fits ? whole : whole.boundedTo(area.size()));
    if (!fits)
        PlaceFormInWorkArea(this, pos());
    // A hidden window gets its resize event only when it shows.
    Relayout();
    if (fits)
        PnlAVControl->setGeometry(0, HeaderHeight, FRemoteWidth, FRemoteHeight);
    else
        FitToWindow();
    FScaling = false;
    RelayoutStatusHint();
}

void TWinRemoteDesktop::FitToWindow()
{
    if (FRemoteWidth < 1 || FRemoteHeight <= 0) {
        PnlAVControl->setGeometry(0, 0, 0, 0);
    } else {
        const int w = PnlCntrls->width();
        // The header's height is taken off the height left for the movie.
        const int h = std::max(0, PnlCntrls->height() - HeaderHeight);
        // The smaller ratio keeps the aspect: 800 x 500 of room for 1600 x 900 gives min(0.5,
        // 0.556) = 0.5, so 800 x 450 placed 25 pixels below the header.
        const double scale = std::min(double(w) / FRemoteWidth, double(h) / FRemoteHeight);
        const int sw = qRound(FRemoteWidth * scale);
        const int sh = qRound(FRemoteHeight * scale);
        PnlAVControl->setGeometry((w - sw) / 2, HeaderHeight + (h - sh) / 2, sw, sh);
    }
    RelayoutStatusHint();
}

// ---- the status hint ----

// Each notice stays at least HintHoldMs before the next one replaces or hides it, as a
// person needs to read it; the window keeps running (and painting the remote desktop)
// meanwhile. Later notices queue up behind the one that shows.
bool TWinRemoteDesktop::HintHolding() const
{
    // A notice is held exactly while the one-shot timer runs.
    return FHintHold->isActive();
}

void TWinRemoteDesktop::StatusHint(const QString &Text)
{
    if (HintHolding()) {
        // An empty text is queued as taking the hint away.
        FNotices.append(Text.isEmpty() ? TNotice{TNotice::nkHideHint, QString()} : TNotice{TNotice::nkShow, Text});
        return;
    }
    ShowNotice(Text);
}

void TWinRemoteDesktop::HideWhenHintDone()
{
    if (HintHolding()) {
        // The hint goes first and then the window, so the last notice is not left floating without
        // it.
        FNotices.append(TNotice{TNotice::nkHideHint, QString()});
        FNotices.append(TNotice{TNotice::nkHideWindow, QString()});
        return;
    }
    ShowNotice(QString());
    hide();
}

void TWinRemoteDesktop::NextNotice()
{
    // The loop stops as soon as a shown notice restarts the timer; hiding entries run back to
    // back.
    while (!FNotices.isEmpty() && !HintHolding()) {
        const TNotice notice = FNotices.takeFirst();
        switch (notice.Kind) {
        case TNotice::nkShow:
            ShowNotice(notice.Text);
            break;
        case TNotice::nkHideHint:
            ShowNotice(QString());
            break;
        case TNotice::nkHideWindow:
            hide();
            break;
        }
    }
}

void TWinRemoteDesktop::ShowNotice(const QString &Text)
{
    THintManager *hints = Hints();
    if (!hints)
        return;
    // Only this window's own hint is taken away; another window's hint stays.
    if (!FHintText.isEmpty() && hints->IsHintVisible(&FHintText))
        hints->HideHint();
    FHintText.clear();
    // Nothing is shown while the window is hidden or the text is empty, and the hold timer is not
    // started then.
    if (!isVisible() || Text.isEmpty())
        return;
    TRecHintStyle style;
    hints->GetDefaultStyle(style);
    style.Animate = cxhaSlideFromRight;
    style.AnimationDelay = 500;
    style.Rounded = false;
    // The notice is as wide as the header at most and sits just below it.
    style.MaxWidth = PnlHeader->width();
    const QPoint at = PnlHeader->mapToGlobal(QPoint(0, PnlHeader->height() + 1));
    // The notice goes after its time, also while the mouse rests where it was.
    hints->ShowHint(Text, QString(), at, HintTimeoutMs, true, &style);
    FHintText = Text;
    // The next notice waits at least FHintHoldMs.
    FHintHold->start(FHintHoldMs);
}

void TWinRemoteDesktop::RelayoutStatusHint()
{
    THintManager *hints = Hints();
    if (hints && !FHintText.isEmpty() && hints->IsHintVisible(&FHintText))
        hints->RelayoutHint(PnlHeader->width(), nullptr);
}

// ---- registration ----

void RegisterRemoteViewer(TMainWindowParts &Parts)
{
    // The main window creates the viewer through this slot.
    Parts.CreateRemoteViewer = [](TDMPrg *Prg) -> TWinSuper * { return TWinSuperForm::New<TWinRemoteDesktop>(Prg); };
    // A sharing, its end and the grant of control count only from the other party of the
    // call in progress; the sharer is the sharing record's peer.
    Parts.ViewerStartDesktopSharing = [](TWinMain &Main, TWinSuper *W, int, const QString &Text) {
        // The peer is read from the sharing record, not from the sender.
        if (auto *v = AsViewer(W); v && FromCallPeer(Main, IntAttribute(Text, QStringLiteral("peer_user_id"))))
            v->StartConnection(Text);
    };
    Parts.ViewerStopDesktopSharing = [](TWinMain &Main, TWinSuper *W, int, const QString &Text) {
        if (auto *v = AsViewer(W); v && FromCallPeer(Main, IntAttribute(Text, QStringLiteral("peer_user_id"))))
            v->StopConnection();
    };
    Parts.ViewerCustomMessage = [](TWinMain &Main, TWinSuper *W, int SenderId, const QString &Text) {
        // Custom messages are checked by their sender.
        if (auto *v = AsViewer(W); v && FromCallPeer(Main, SenderId))
            v->OnCustomMessage(SenderId, Text);
    };
    Parts.ViewerShowing = [](TWinSuper *W) {
        auto *v = AsViewer(W);
        // False for a window that is not a viewer.
        return v && v->Viewing();
    };
    Parts.StopViewing = [](TWinSuper *W) {
        // Stopping is asked by the main window itself, so it needs no peer check.
        if (auto *v = AsViewer(W))
            v->StopConnection();
    };
}
