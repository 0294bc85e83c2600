#include "WSharedDesktop.h"

#include <QAction>
#include <QApplication>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QMoveEvent>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QShowEvent>
#include <QTimer>
#include <algorithm>
#include <exception>

#include "DM_ClientTVLO.h"
#include "DSServer.h"
#include "DesktopSkin.h"
#include "Funzioni.h"
#include "HintManagment.h"
#include "HtmlLabel.h"
#include "MessageBox.h"
#include "QNUtils.h"
#include "TVLWrapper.h"
#include "TipiTVLO.h"
#include "VsButton.h"
#include "VsPanel.h"
#include "WMain.h"
#include "XDisplay.h"

namespace {

const QString ShareQuestion = QStringLiteral(
    "Vuoi consentire a \"%1\" di visualizzare il tuo desktop?\r\n"
    "N.B. durante la condivisione del desktop la webcam verrà disattivata.");
const QString ShareQuestionCaption = QStringLiteral("Condivisione desktop ...");
const QString ControlQuestion =
    QStringLiteral("Vuoi consentire a \"%1\" di controllare il tuo mouse e la tua tastiera?");
const QString ControlQuestionCaption = QStringLiteral("Controllo desktop ...");
const QString ServerStartFailed = QStringLiteral("Non è stato possibile avviare il server VNC!");
const QString StartError =
    QStringLiteral("Si è verificato un errore interno durante l'avvio della condivisione del desktop!\r\n%1");
const QString StopError = QStringLiteral(
    "Si è verificato un errore interno durante la chiusura avvio della condivisione del desktop! %1");
const QString ErrorCaption = QStringLiteral("ERRORE");
const QString CaptionFormat = QStringLiteral("<B>Desktop condiviso</B><BR>%1");
const QString LineNormal = QStringLiteral("Condivisione del desktop in corso con \"%1\"");
const QString LineControl = QStringLiteral("Ctrl+Alt+Q   per DISABILITARE l'utilizzo della tastiera e del mouse!");
const QString LineFullScreen = QStringLiteral("F11   per uscire da SCHERMO INTERO");
const QString HintDisable = QStringLiteral("DISABILITA \"%1\" ad utilizzare la tastiera ed il mouse");
const QString HintEnable = QStringLiteral("ABILITA \"%1\" ad utilizzare la tastiera ed il mouse");
const QString StartInteract = QStringLiteral("START_REMOTE_USER_INTERACT");
const QString StopInteract = QStringLiteral("STOP_REMOTE_USER_INTERACT");
// The key symbol of Ctrl+Alt+Q.
constexpr unsigned KeySymQ = 'q';

constexpr quint32 HeaderNormal = 0x000000;
constexpr quint32 HeaderControl = 0x0000D7;

// Runs work from an event handler: no exception leaves the handler.
template <class F>
void guarded(F &&Work)
{
    try {
        Work();
    } catch (const std::exception &e) {
        qWarning("%s", e.what());
    } catch (...) {
        qWarning("unexpected exception in the sharing frame");
    }
}

TWinSharedDesktop *AsFrame(TWinSuper *W)
{
    return qobject_cast<TWinSharedDesktop *>(W);
}

// The integer attribute of the first element that carries it; 0 when missing.
int IntAttribute(const QString &Xml, const QString &Name)
{
    QString value;
    GetAttributeText(Xml, Name, value);
    return StrToIntDefault(value, 0);
}

QString TextAttribute(const QString &Xml, const QString &Name)
{
    QString value;
    GetAttributeText(Xml, Name, value);
    return value;
}

TTVLWrapper *WrapperOf(TDMPrg *Prg)
{
    auto *s = Prg ? dynamic_cast<TDMClientTVLO *>(Prg->Session()) : nullptr;
    return s ? s->Wrapper() : nullptr;
}

TWinSuperForm *MainForm(TDMPrg *Prg)
{
    return Prg && Prg->MainWindow() ? qobject_cast<TWinSuperForm *>(Prg->MainWindow()->MainForm()) : nullptr;
}

} // namespace

TSharingServerOps DefaultSharingServerOps()
{
    return TSharingServerOps{IsSharingServerRunning, EnsureSharingServer, StartSharingServer,
                             SendSharingServerCommand, StopSharingServer, SetSharingInteraction,
                             SetSharingRegion};
}

TSharingServerOps &SharingServerOps()
{
    static TSharingServerOps ops = DefaultSharingServerOps();
    return ops;
}

TWinSharedDesktop::TWinSharedDesktop(TDMPrg *Prg, QWidget *Parent)
    // The window manager does not manage the frame: it keeps it above every other window
    // itself (full-screen ones included, which a window manager puts above any other), and
    // the frame moves and resizes itself.
    : TWinSuper(Prg, Parent,
                Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::X11BypassWindowManagerHint)
{
    SetMovesItself(true);
    setWindowTitle(QStringLiteral("WinSharedDesktop"));
    QWidget *client = ClientArea();

    PnlTop = new TFramePicture(client);
    PnlTop->setObjectName(QStringLiteral("PnlTop"));
    PnlBottom = new TFramePicture(client);
    PnlBottom->setObjectName(QStringLiteral("PnlBottom"));
    PnlCenter = new QWidget(client);
    PnlCenter->setObjectName(QStringLiteral("PnlCenter"));
    ImgCenterL = new TFramePicture(PnlCenter);
    ImgCenterL->setObjectName(QStringLiteral("ImgCenterL"));
    ImgCenterR = new TFramePicture(PnlCenter);
    ImgCenterR->setObjectName(QStringLiteral("ImgCenterR"));
    // Black: the thin border around the hole.
    PnlCntrls = new QWidget(PnlCenter);
    PnlCntrls->setObjectName(QStringLiteral("PnlCntrls"));
    PnlCntrls->setAutoFillBackground(true);
    QPalette back = PnlCntrls->palette();
    back.setColor(QPalette::Window, Qt::black);
    PnlCntrls->setPalette(back);

    PnlHeader = new QWidget(PnlCntrls);
    PnlHeader->setObjectName(QStringLiteral("PnlHeader"));
    PnlHeader->setAutoFillBackground(true);
    HTMCaption = new THtmlLabel(PnlHeader);
    HTMCaption->setObjectName(QStringLiteral("HTMCaption"));
    HTMCaption->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    QPalette caption = HTMCaption->palette();
    caption.setColor(QPalette::WindowText, Qt::white);
    caption.setColor(QPalette::Text, Qt::white);
    HTMCaption->setPalette(caption);

    panelShared = new QWidget(PnlCntrls);
    panelShared->setObjectName(QStringLiteral("panelShared"));

    actClose = new QAction(this);
    actClose->setObjectName(QStringLiteral("actClose"));
    actClose->setToolTip(QStringLiteral("Chiudi la condivisione del desktop"));
    actRemoteUserInteract = new QAction(this);
    actRemoteUserInteract->setObjectName(QStringLiteral("actRemoteUserInteract"));
    actRemoteUserInteract->setCheckable(true);
    actRemoteUserInteract->setShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_Q));
    actFullScreen = new QAction(this);
    actFullScreen->setObjectName(QStringLiteral("actFullScreen"));
    actFullScreen->setCheckable(true);
    actFullScreen->setToolTip(QStringLiteral("Schermo intero"));
    actFullScreen->setShortcut(QKeySequence(Qt::Key_F11));
    // The shortcuts act while the frame is the active window.
    addAction(actRemoteUserInteract);
    addAction(actFullScreen);
    ActionLs->Add(actClose);
    ActionLs->Add(actRemoteUserInteract, [this](QAction *A) { UpdateActionStates(A); });
    ActionLs->Add(actFullScreen, [this](QAction *A) { UpdateActionStates(A); });
    connect(actClose, &QAction::triggered, this, [this] { guarded([this] { StopSharing(); }); });
    connect(actRemoteUserInteract, &QAction::triggered, this, [this] {
        // The checkable action has toggled itself: its state follows the frame's alone.
        actRemoteUserInteract->setChecked(FInteractionOn);
        ToggleInteraction();
    });
    connect(actFullScreen, &QAction::triggered, this, [this] {
        actFullScreen->setChecked(FFullScreen);
        RunAction([this] { SetFullScreen(!FFullScreen); });
    });

    const QColor pressed(0xD7, 0x00, 0x00);
    BtnClose = NewDesktopButton(PnlHeader, QStringLiteral("BtnClose"), QStringLiteral("X"), actClose, pressed);
    BtnRemoteUserInteract =
        NewDesktopButton(PnlHeader, QStringLiteral("BtnRemoteUserInteract"), QStringLiteral("K"), actRemoteUserInteract, pressed);
    BtnFullScreen = NewDesktopButton(PnlHeader, QStringLiteral("BtnFullScreen"), QStringLiteral("[ ]"), actFullScreen, pressed);
    auto *header = new QHBoxLayout(PnlHeader);
    header->setContentsMargins(6, 2, 4, 2);
    header->setSpacing(4);
    header->addWidget(HTMCaption, 1);
    header->addWidget(BtnRemoteUserInteract, 0, Qt::AlignTop);
    header->addWidget(BtnFullScreen, 0, Qt::AlignTop);
    header->addWidget(BtnClose, 0, Qt::AlignTop);

    // The region goes to the server once the frame has stood still after a move or resize.
    FRegionSettle = new QTimer(this);
    FRegionSettle->setSingleShot(true);
    FRegionSettle->setInterval(RegionSettleMs);
    connect(FRegionSettle, &QTimer::timeout, this, [this] { guarded([this] { UpdateCaptureRegion(); }); });

    // Moving by the header and its caption, resizing by the frame pictures.
    BindMoveForm(PnlHeader);
    BindMoveForm(HTMCaption);
    for (QWidget *frame : {PnlTop, PnlBottom, ImgCenterL, ImgCenterR})
        BindResizeForm(frame);
    // A click anywhere on the frame gives it the keyboard (F11), which no window manager does.
    for (QWidget *button : {static_cast<QWidget *>(BtnClose), static_cast<QWidget *>(BtnRemoteUserInteract),
                            static_cast<QWidget *>(BtnFullScreen)})
        button->installEventFilter(this);

    FKeepAbove = new TKeepAbove(this);
    FHotKey = new TRootHotKey(this);
    connect(FHotKey, &TRootHotKey::Activated, this, [this] {
        if (!FSharing)
            return;
        ActionLs->UpdateActions();
        if (actRemoteUserInteract->isEnabled())
            ToggleInteraction();
    });
}

TWinSharedDesktop::~TWinSharedDesktop() = default;

void TWinSharedDesktop::DoCreate()
{
    TWinSuper::DoCreate();
    FInAction = false;
    RibbonClient->hide();
    RibbonClient->SupportNonClientDrawing = false;
    FMainHidden = false;
    FSavedMainPos = QPoint(-1, -1);
    FSavedCamera = false;
    FSharing = false;
    FInteractionOn = false;
    FFullScreen = false;
    FSavedBounds = QRect();
    Relayout();
    UpdateWindowRegion();
    UpdateCaptureRegion();
    RedrawCaption();
}

// Freed while it shares (a log-off): the sharing ends first, so that the other party's control
// and the server end with it and the main window comes back.
void TWinSharedDesktop::DoDestroy()
{
    guarded([this] { StopSharing(); });
    TWinSuper::DoDestroy();
}

void TWinSharedDesktop::DoResize()
{
    TWinSuper::DoResize();
    Relayout();
    UpdateWindowRegion();
    FRegionSettle->start();
}

// Closed by the window system: the sharing ends as by the close button.
void TWinSharedDesktop::DoClose(TCloseAction &Action)
{
    TWinSuper::DoClose(Action);
    if (!FSharing)
        return;
    Action = caNone;
    StopSharing();
}

bool TWinSharedDesktop::eventFilter(QObject *Watched, QEvent *Event)
{
    if (Event->type() == QEvent::MouseButtonPress && !isActiveWindow())
        activateWindow();
    return TWinSuper::eventFilter(Watched, Event);
}

void TWinSharedDesktop::moveEvent(QMoveEvent *Event)
{
    TWinSuper::moveEvent(Event);
    FRegionSettle->start();
}

void TWinSharedDesktop::showEvent(QShowEvent *Event)
{
    TWinSuper::showEvent(Event);
    FRegionSettle->start();
    // Shown (also again, as another native window after a style switch): kept above.
    FKeepAbove->Keep(winId());
}

void TWinSharedDesktop::hideEvent(QHideEvent *Event)
{
    if (!Event->spontaneous()) {
        HideCurrentHint();
        FKeepAbove->Keep(0);
    }
    TWinSuper::hideEvent(Event);
}

// An action's work, unless another action's runs (a message box of it lets events in).
void TWinSharedDesktop::RunAction(const std::function<void()> &Work)
{
    if (FInAction)
        return;
    FInAction = true;
    const QPointer<TWinSharedDesktop> alive(this);
    guarded(Work);
    if (alive)
        FInAction = false;
}

void TWinSharedDesktop::ToggleInteraction()
{
    RunAction([this] { SetRemoteInteraction(!FInteractionOn); });
}

bool TWinSharedDesktop::HotKeyGrabbed() const
{
    return FHotKey->IsGrabbed();
}

QRect TWinSharedDesktop::HoleOnScreen() const
{
    return QRect(geometry().topLeft() + panelShared->mapTo(this, QPoint(0, 0)), panelShared->size());
}

bool TWinSharedDesktop::CallRuns() const
{
    TWinMain *m = Main();
    TWinSuper *call = CallWindow();
    return m && call && m->Parts.CallPeerUserId && FSharingPeer > 0 && m->Parts.CallPeerUserId(call) == FSharingPeer;
}

// ---- helpers ----

TWinMain *TWinSharedDesktop::Main() const
{
    return qobject_cast<TWinMain *>(MainForm(Prg()));
}

TWinSuper *TWinSharedDesktop::CallWindow() const
{
    TWinMain *m = Main();
    return m ? m->WinVideoCall() : nullptr;
}

QString TWinSharedDesktop::PeerName() const
{
    TWinMain *m = Main();
    TWinSuper *call = CallWindow();
    TCrewLiveUser peer;
    InitCrewLiveUser(peer);
    if (call && m && m->Parts.CallPeerUser && m->Parts.CallPeerUser(call, peer))
        return peer.ALIAS;
    return QString();
}

void TWinSharedDesktop::HideCurrentHint()
{
    if (auto *hints = Prg() ? qobject_cast<THintManager *>(Prg()->HintManager()) : nullptr)
        hints->HideHint();
}

// The panels follow the window's size; the shared area fills the controls below the header,
// with the border on its left, right and bottom.
void TWinSharedDesktop::Relayout()
{
    const int w = width(), h = height();
    const int centerHeight = std::max(0, h - FrameTop - FrameBottom);
    const int controlsWidth = std::max(0, w - FrameLeft - FrameRight);
    PnlTop->setGeometry(0, 0, w, FrameTop);
    PnlBottom->setGeometry(0, h - FrameBottom, w, FrameBottom);
    PnlCenter->setGeometry(0, FrameTop, w, centerHeight);
    ImgCenterL->setGeometry(0, 0, FrameLeft, centerHeight);
    ImgCenterR->setGeometry(w - FrameRight, 0, FrameRight, centerHeight);
    PnlCntrls->setGeometry(FrameLeft, 0, controlsWidth, centerHeight);
    PnlHeader->setGeometry(0, 0, controlsWidth, HeaderHeight);
    panelShared->setGeometry(HoleBorder, HeaderHeight, std::max(0, controlsWidth - 2 * HoleBorder),
                             std::max(0, centerHeight - HeaderHeight - HoleBorder));
}

QString TWinSharedDesktop::CaptionText() const
{
    return HTMCaption->HTMLText();
}

void TWinSharedDesktop::RedrawCaption()
{
    QString line = LineNormal.arg(PeerName().toHtmlEscaped());
    FHeaderColor = HeaderNormal;
    if (FInteractionOn) {
        line = LineControl;
        FHeaderColor = HeaderControl;
    }
    if (FFullScreen)
        line = LineFullScreen;
    HTMCaption->SetHTMLText(CaptionFormat.arg(line));
    QPalette header = PnlHeader->palette();
    header.setColor(QPalette::Window, TColorToQColor(FHeaderColor));
    PnlHeader->setPalette(header);
    PnlHeader->update();
}

bool TWinSharedDesktop::ActionsEnabled() const
{
    TWinMain *m = Main();
    return isVisible() && Prg() && m && m->IsConnected() && !FSharingXml.isEmpty();
}

void TWinSharedDesktop::UpdateActionStates(QAction *Sender)
{
    const bool enabled = ActionsEnabled();
    Sender->setEnabled(enabled);
    if (Sender == actRemoteUserInteract) {
        Sender->setChecked(enabled && FInteractionOn);
        Sender->setToolTip((Sender->isChecked() ? HintDisable : HintEnable).arg(PeerName()));
    } else {
        Sender->setChecked(enabled && FFullScreen);
    }
}

// ---- the window's shape and the captured region ----

void TWinSharedDesktop::UpdateWindowRegion()
{
    const QRect s(panelShared->mapTo(this, QPoint(0, 0)), panelShared->size());
    // A border on the left, right and bottom of the hole, none on top.
    const QRect outer(s.left() - HoleBorder, s.top(), s.width() + 2 * HoleBorder, s.height() + HoleBorder);
    QRegion region = QRegion(outer).subtracted(QRegion(s));
    for (QWidget *part : {PnlTop, ImgCenterL, ImgCenterR, PnlBottom, PnlHeader})
        region += QRect(part->mapTo(this, QPoint(0, 0)), part->size());
    FWindowRegion = region;
    // Clicks in the hole reach the windows under the frame.
    setMask(region);
}

// The server is steered only while sharing runs: a hidden frame starts no server of its own.
void TWinSharedDesktop::UpdateCaptureRegion()
{
    if (FSharingXml.isEmpty())
        return;
    const QRect hole = HoleOnScreen();
    if (SharingServerOps().SetRegion)
        SharingServerOps().SetRegion(hole.x(), hole.y(), hole.width(), hole.height());
}

// ---- sharing ----

void TWinSharedDesktop::StartSharing()
{
    const QPointer<TWinSharedDesktop> alive(this);
    try {
        TDMPrg *prg = Prg();
        TWinMain *m = Main();
        TWinSuper *call = CallWindow();
        TTVLWrapper *wrapper = WrapperOf(prg);
        if (!prg || !m || !call || !wrapper)
            return;
        const TMainWindowParts &parts = m->Parts;
        if (prg->ShowMessageBox(ShareQuestion.arg(PeerName()), ShareQuestionCaption, MB_YESNO | MB_ICONQUESTION) !=
            IDYES)
            return;
        if (!alive)
            return;
        // The frame stands where it will show, so that the server's first picture is the hole
        // (and the viewer is told its size) rather than a place holder of the screen's corner.
        if (!FSharing)
            RestorePosition();
        Relayout();
        const QRect hole = HoleOnScreen();
        TSharedDesktopData data;
        data.DesktopWidth = hole.width();
        data.DesktopHeight = hole.height();
        TSharingServerOps &server = SharingServerOps();
        server.Command();
        server.Stop();
        if (!server.Ensure(QStringLiteral("-win %1 %2 %3 %4").arg(hole.x()).arg(hole.y()).arg(hole.width()).arg(hole.height()))) {
            prg->ShowMessageBox(ServerStartFailed, ErrorCaption, MB_ICONERROR);
            return;
        }
        const int peerId = parts.CallPeerUserId ? parts.CallPeerUserId(call) : 0;
        QString record;
        if (!wrapper->StartDS(peerId, record, DesktopDataToXML(data), true)) {
            // The server started for this sharing does not outlive its refusal.
            server.Stop();
            m->Log(QStringLiteral("STARTDS"), QStringLiteral("refused: ") + record);
            RedrawCaption();
            return;
        }
        if (!alive) {
            server.Stop();
            return;
        }
        // The call ended while the library was asked (its end came first): nothing is shared.
        FSharingPeer = peerId;
        if (!CallRuns()) {
            server.Stop();
            wrapper->StopDS(IntAttribute(record, QStringLiteral("call_id")));
            m->Log(QStringLiteral("STARTDS"), QStringLiteral("the call ended meanwhile"));
            if (!FSharing)
                FSharingPeer = 0;
            return;
        }
        // A second start keeps the camera state that the call had before the first one.
        const bool already = FSharing;
        if (!already)
            FSavedCamera = parts.CamEnabled && parts.CamEnabled(call);
        if (parts.SetCamEnabled)
            parts.SetCamEnabled(call, false);
        FSharingXml = record;
        ApplyProxyMappingInPlace(FSharingXml);
        const QString parameters = QStringLiteral("-id:%1-%2 -connect %3::%4")
                                       .arg(TextAttribute(FSharingXml, QStringLiteral("call_id")),
                                            TextAttribute(FSharingXml, QStringLiteral("call_uid")),
                                            TextAttribute(FSharingXml, QStringLiteral("server_address")),
                                            TextAttribute(FSharingXml, QStringLiteral("server_port")));
        // The server control checks the call's values before it uses them.
        if (!server.Start(parameters)) {
            const int callId = IntAttribute(FSharingXml, QStringLiteral("call_id"));
            if (!already) {
                FSharingXml.clear();
                if (parts.SetCamEnabled)
                    parts.SetCamEnabled(call, FSavedCamera);
            }
            wrapper->StopDS(callId);
            prg->ShowMessageBox(ServerStartFailed, ErrorCaption, MB_ICONERROR);
            return;
        }
        SetRemoteInteraction(false);
        show();
        FSharing = true;
        HideMainWindow();
        // Control can be taken back whatever window has the keyboard.
        if (!FHotKey->IsGrabbed() && !FHotKey->Grab(KeySymQ, TRootHotKey::ControlMask | TRootHotKey::Mod1Mask))
            m->Log(QStringLiteral("SHARING"), QStringLiteral("Ctrl+Alt+Q works only in the frame: ") + FHotKey->LastError());
        RedrawCaption();
        // The region goes out once the frame stands where it shows.
        FRegionSettle->start();
    } catch (const std::exception &e) {
        if (alive && Prg())
            Prg()->ShowMessageBox(StartError.arg(QString::fromLocal8Bit(e.what())), ErrorCaption, MB_ICONERROR);
    }
}

// Every step runs even when one before it fails, so that the other party's control is
// withdrawn first and the main window always comes back; the first error is shown at the end.
void TWinSharedDesktop::StopSharing()
{
    if (!FSharing)
        return;
    const QPointer<TWinSharedDesktop> alive(this);
    QString error;
    const auto step = [&](const std::function<void()> &Step) {
        if (!alive)
            return;
        try {
            Step();
        } catch (const std::exception &e) {
            if (error.isEmpty())
                error = QString::fromLocal8Bit(e.what());
        } catch (...) {
            if (error.isEmpty())
                error = QStringLiteral("?");
        }
    };
    TSharingServerOps &server = SharingServerOps();
    // The other party's control ends before anything else.
    step([&] {
        const bool wasOn = FInteractionOn;
        FInteractionOn = false;
        if (server.IsRunning())
            server.SetInteraction(false, true);
        if (wasOn)
            if (TTVLWrapper *w = WrapperOf(Prg()))
                if (TWinMain *m = Main(); m && m->Parts.CallPeerUserId && CallWindow())
                    w->SendCustomMessage(m->Parts.CallPeerUserId(CallWindow()), StopInteract);
    });
    step([&] {
        const int callId = IntAttribute(FSharingXml, QStringLiteral("call_id"));
        FSharingXml.clear();
        if (TTVLWrapper *w = WrapperOf(Prg()))
            w->StopDS(callId);
    });
    FSharingXml.clear();
    step([&] {
        server.Command();
        server.Stop();
    });
    step([&] {
        RedrawCaption();
        SetFullScreen(false);
    });
    step([&] {
        FHotKey->Ungrab();
        RestoreMainWindow();
    });
    step([&] {
        TWinMain *m = Main();
        if (TWinSuper *call = CallWindow(); call && m && m->Parts.SetCamEnabled)
            m->Parts.SetCamEnabled(call, FSavedCamera);
    });
    step([&] { hide(); });
    if (!alive)
        return;
    FSharing = false;
    FSharingPeer = 0;
    RedrawCaption();
    if (!error.isEmpty() && Prg())
        Prg()->ShowMessageBox(StopError.arg(error), ErrorCaption, MB_ICONERROR);
}

void TWinSharedDesktop::SetRemoteInteraction(bool On)
{
    const QPointer<TWinSharedDesktop> alive(this);
    if (On) {
        if (!Prg() ||
            Prg()->ShowMessageBox(ControlQuestion.arg(PeerName()), ControlQuestionCaption,
                                  MB_YESNO | MB_ICONQUESTION) != IDYES)
            return;
        if (!alive)
            return;
    }
    FInteractionOn = On;
    TSharingServerOps &server = SharingServerOps();
    if (server.SetInteraction)
        server.SetInteraction(On, true);
    if (!alive)
        return;
    if (On || FSharing) {
        TWinMain *m = Main();
        TWinSuper *call = CallWindow();
        if (TTVLWrapper *w = WrapperOf(Prg()); w && m && call && m->Parts.CallPeerUserId)
            w->SendCustomMessage(m->Parts.CallPeerUserId(call), On ? StartInteract : StopInteract);
    }
    if (alive)
        RedrawCaption();
}

void TWinSharedDesktop::SetFullScreen(bool On)
{
    if (FFullScreen == On)
        return;
    FFullScreen = On;
    if (On) {
        FSavedBounds = geometry();
        QScreen *s = screen() ? screen() : QGuiApplication::primaryScreen();
        if (s)
            setGeometry(s->availableGeometry());
    } else {
        HideCurrentHint();
        setGeometry(FSavedBounds);
    }
    const QPointer<TWinSharedDesktop> alive(this);
    QCoreApplication::processEvents();
    if (!alive)
        return;
    UpdateWindowRegion();
    UpdateCaptureRegion();
    RedrawCaption();
}

// ---- the main window ----

// Window managers keep windows on their screens: instead of being moved away, the main window
// is hidden while the frame shares, and shown again where it stood afterwards.
void TWinSharedDesktop::HideMainWindow()
{
    TWinSuperForm *main = MainForm(Prg());
    if (!main || FMainHidden)
        return;
    if (main->isVisible()) {
        FSavedMainPos = main->pos();
        FMainHidden = true;
        main->hide();
    }
    main->SetStayOnTop(true);
}

void TWinSharedDesktop::RestoreMainWindow()
{
    TWinSuperForm *main = MainForm(Prg());
    if (!main)
        return;
    main->SetStayOnTop(false);
    if (!FMainHidden)
        return;
    FMainHidden = false;
    main->ShowAgain();
    PlaceFormInWorkArea(main, QPoint(FSavedMainPos.x(), main->pos().y()));
}

// ---- registration ----

namespace {

// Whether the end of a sharing is this frame's: a stop of our own (no record), or the end of
// our sharing call told by the other party of the call in progress.
bool EndsOurSharing(TWinMain &Main, TWinSharedDesktop *F, int CallId, const QString &Text)
{
    if (Text.isEmpty() && CallId == 0)
        return true;
    const int ours = IntAttribute(F->SharingXml(), QStringLiteral("call_id"));
    const int told = CallId ? CallId : IntAttribute(Text, QStringLiteral("call_id"));
    if (ours == 0 || told != ours)
        return false;
    TWinSuper *call = Main.WinVideoCall();
    const TMainWindowParts &p = Main.Parts;
    const int peer = call && p.CallPeerUserId ? p.CallPeerUserId(call) : 0;
    // The call is over already (its end came first): so is the sharing in it.
    if (peer <= 0)
        return true;
    const int sender = IntAttribute(Text, QStringLiteral("peer_user_id"));
    return sender > 0 && peer == sender;
}

} // namespace

void RegisterSharingFrame(TMainWindowParts &Parts)
{
    Parts.CreateSharingFrame = [](TDMPrg *Prg) -> TWinSuper * { return TWinSuperForm::New<TWinSharedDesktop>(Prg); };
    Parts.FrameStopDesktopSharing = [](TWinMain &Main, TWinSuper *W, int CallId, const QString &Text) {
        if (auto *f = AsFrame(W); f && EndsOurSharing(Main, f, CallId, Text))
            f->StopSharing();
    };
    Parts.FrameSharing = [](TWinSuper *W) {
        auto *f = AsFrame(W);
        return f && !f->SharingXml().isEmpty();
    };
    Parts.RemoteControlGranted = [](TWinSuper *W) {
        auto *f = AsFrame(W);
        return f && f->InteractionOn();
    };
    Parts.ToggleRemoteControl = [](TWinSuper *W) {
        if (auto *f = AsFrame(W)) {
            f->ActionLs->UpdateActions();
            f->actRemoteUserInteract->trigger();
        }
    };
    Parts.StartSharing = [](TWinSuper *W, TWinSuper *) {
        if (auto *f = AsFrame(W))
            f->StartSharing();
    };
}
