/*
 * Implements the frameless, skinned main window and builds all its widgets in code. Its actions
 * drive the session (log-on, calls, chat, the shared space, desktop sharing) through the module's
 * TDMClientTVLO and through the optional callbacks in Parts. DoCreate makes the module, and
 * SetupLayout restores the window state and starts the log-on. RefreshMain then creates or frees
 * the child windows as the connection changes, and ActionLs re-evaluates every action through
 * UpdateAction. The library's events arrive through the On… methods, which stop once DetachSession
 * sets FEventsDetached. ReleaseProgram frees the children and then the module.
 */
#include "WMain.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QMenu>
#include <QShortcut>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QVBoxLayout>
#include <QWindow>
#include <QXmlStreamReader>
#include <cmath>
#include <exception>

#include "Cursor.h"
#include "DM_ClientTVLO.h"
#include "Funzioni.h"
#include "HintManagment.h"
#include "HtmlLabel.h"
#include "MessageBox.h"
#include "SysText.h"
#include "VsButton.h"
#include "VsPanel.h"
#include "WindowStyle.h"
#include "WorkArea.h"

namespace {

// The trace category passes only warnings and above by default, so the info lines written by Log
// are dropped unless logging rules switch them on.
Q_LOGGING_CATEGORY(lcTrace, "tavelo.trace", QtWarningMsg)

const char *const TagProperty = "TaveloTag";

// Keeps the screen cursor while it shows the hourglass; the kept cursor comes back at the end.
class TKeepCursor
{
public:
    // Records whether the hourglass was already showing. Only a keeper that raised the hourglass
    // itself nudges the cursor on exit, so among nested keepers only the outermost one restores
    // the cursor.
    TKeepCursor() : FHadHourglass(HasCursorHelper() && CursorHelper()->HourglassShown()) { ShowHourglass(); }
    ~TKeepCursor()
    {
        if (!FHadHourglass)
            NudgeCursor();
    }

private:
    bool FHadHourglass;
};

// The hourglass for an action; the cursor is refreshed afterwards.
class THourglass
{
public:
    // Unlike TKeepCursor, it nudges the cursor on every exit, even when an enclosing scope still
    // shows the hourglass.
    THourglass() { ShowHourglass(); }
    ~THourglass() { NudgeCursor(); }
};

// Runs Work and logs any exception as a warning instead of letting it escape. Callbacks, signal
// handlers and teardown steps are wrapped in it, so a failure in one of them does not unwind
// through the event dispatch or stop the steps after it.
template <class F>
void guarded(F &&Work)
{
    try {
        Work();
    } catch (const std::exception &e) {
        qWarning("%s", e.what());
    } catch (...) {
        qWarning("unexpected exception in the main window");
    }
}

// ---- the skin: our own pictures, painted ----

const QColor SkinDark(0x1F, 0x3F, 0x6E);
const QColor SkinLight(0x4E, 0x7D, 0xB8);
const QColor SkinFace(0xE8, 0xEE, 0xF6);

// Selects the picture a TSkinArea paints. skPlain paints nothing, so the parent's picture shows
// through.
enum TSkinKind { skTop, skBottom, skSide, skTool, skMonitor, skGrip, skPlain };

class TSkinArea : public QWidget
{
public:
    TSkinArea(TSkinKind Kind, QWidget *Parent) : QWidget(Parent), FKind(Kind) {}

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        const QRectF r = rect();
        switch (FKind) {
        case skTop: {
            // Rounded top corners: what lies outside them keeps the transparent colour.
            p.fillRect(rect(), TColorToQColor(TWinMain::MainColor));
            // Antialiasing is off, so each corner pixel is either the key colour or the skin
            // colour. A blended edge pixel would match neither and would stay visible around the
            // colour-key mask.
            p.setRenderHint(QPainter::Antialiasing, false);
            QPainterPath path;
            // The rounded rectangle runs 12 pixels below the strip, so only its top corners fall
            // inside the strip. The bottom frame mirrors this by starting 12 pixels above itself.
            path.addRoundedRect(r.adjusted(0, 0, 0, 12), 10, 10);
            QLinearGradient g(0, 0, 0, height());
            g.setColorAt(0, SkinLight);
            g.setColorAt(1, SkinDark);
            p.fillPath(path, g);
            break;
        }
        case skBottom: {
            p.fillRect(rect(), TColorToQColor(TWinMain::MainColor));
            p.setRenderHint(QPainter::Antialiasing, false);
            QPainterPath path;
            path.addRoundedRect(r.adjusted(0, -12, 0, 0), 10, 10);
            p.fillPath(path, SkinDark);
            break;
        }
        case skSide:
            p.fillRect(rect(), SkinDark);
            break;
        case skTool: {
            QLinearGradient g(0, 0, 0, height());
            g.setColorAt(0, SkinFace);
            g.setColorAt(1, SkinFace.darker(110));
            p.fillRect(rect(), g);
            break;
        }
        case skMonitor:
            p.fillRect(rect(), QColor(0x10, 0x18, 0x24));
            break;
        case skGrip:
            p.setPen(QPen(SkinFace, 1));
            // Diagonal lines every 3 pixels, from the right edge to the bottom edge. A 12-pixel
            // grip gets i = 3, 6, 9, that is (11,3)-(3,11), (11,6)-(6,11) and (11,9)-(9,11).
            for (int i = 3; i < width(); i += 3)
                p.drawLine(width() - 1, i, i, height() - 1);
            break;
        case skPlain:
            break;
        }
    }

private:
    TSkinKind FKind;
};

// A button picture: a rounded face with a glyph, in one of the four states.
QPixmap ButtonPicture(const QString &Glyph, const QSize &Size, const QColor &Face, int State)
{
    // State 0 is normal, 1 lightens the face, 2 darkens it and 3 is the grey face with a pale
    // glyph; any other state draws like 0. The outline is the face darkened further.
    QPixmap pm(Size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    QColor face = Face;
    if (State == 1)
        face = Face.lighter(125);
    else if (State == 2)
        face = Face.darker(130);
    else if (State == 3)
        face = QColor(0xB0, 0xB0, 0xB0);
    p.setPen(face.darker(150));
    p.setBrush(face);
    // The half-pixel inset keeps the antialiased one-pixel outline inside the pixmap.
    p.drawRoundedRect(QRectF(pm.rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
    p.setPen(State == 3 ? QColor(0xE0, 0xE0, 0xE0) : Qt::white);
    QFont f = p.font();
    f.setBold(true);
    // The glyph's pixel size is 11/20 of the height in integer arithmetic: a height of 22 gives
    // 242 / 20 = 12.
    f.setPixelSize(Size.height() * 11 / 20);
    p.setFont(f);
    p.drawText(pm.rect(), Qt::AlignCenter, Glyph);
    return pm;
}

// A picture button of the main window whose four pictures are drawn when it is first painted
// on the screen: the fonts of their glyphs are set up once the window is mapped. Before that it
// is only painted for the window's colour-key mask, where its face, which has no key colour,
// leaves the mask as it is.
class TMainButton : public TVsButton
{
public:
    TMainButton(QWidget *Parent, const QString &Glyph, const QSize &Size, const QColor &Face)
        : TVsButton(Parent), FGlyph(Glyph), FSize(Size), FFace(Face)
    {
    }

protected:
    void paintEvent(QPaintEvent *Event) override
    {
        if (!FGlyph.isEmpty()) {
            const QWindow *handle = window()->windowHandle();
            // Until the top-level window is exposed, the paint returns without drawing anything.
            // The first exposed paint builds the four pictures, and clearing FGlyph makes that
            // pass the only one.
            if (!handle || !handle->isExposed())
                return;
            SetPicture(ButtonPicture(FGlyph, FSize, FFace, 0));
            SetPictureHot(ButtonPicture(FGlyph, FSize, FFace, 1));
            SetPictureDown(ButtonPicture(FGlyph, FSize, FFace, 2));
            SetPictureDis(ButtonPicture(FGlyph, FSize, FFace, 3));
            FGlyph.clear();
        }
        TVsButton::paintEvent(Event);
    }

private:
    QString FGlyph;
    QSize FSize;
    QColor FFace;
};

// The button is fixed to Size and shows its picture stretched and centred, so the pixmap of the
// same size fills it exactly.
TVsButton *NewButton(QWidget *Parent, const QString &Name, const QString &Glyph, const QSize &Size, const QColor &Face)
{
    auto *b = new TMainButton(Parent, Glyph, Size, Face);
    b->setObjectName(Name);
    b->SetPictureAlign(vspaCenter);
    b->SetStretch(true);
    b->SetTransparent(true);
    b->setFixedSize(Size);
    // Reached with Tab and pressed with Space or Return; a click leaves the focus where it is.
    b->setFocusPolicy(Qt::TabFocus);
    return b;
}

// The button follows the action (enabled, hint, Checked as Down) and shows only its picture.
void Bind(TVsButton *Button, QAction *Action)
{
    Button->SetAction(Action);
    Button->SetCaption(QString());
}

// With an empty Hint no tooltip is set, and Qt then derives the tooltip from the action's text.
QAction *NewAction(QObject *Owner, const QString &Name, const QString &Caption, const QString &Hint,
                   bool Checkable = false)
{
    auto *a = new QAction(Owner);
    a->setObjectName(Name);
    a->setText(Caption);
    if (!Hint.isEmpty())
        a->setToolTip(Hint);
    a->setCheckable(Checkable);
    return a;
}

} // namespace

// Queues a TPrivateMessageEvent of the module's private event type to the main form;
// TWinMain::event handles it later, in the receiver's thread. Without a module, a main window or a
// main form, the message is dropped.
void PostPrivateMessage(TDMPrg *Prg, qintptr WParam, qintptr LParam)
{
    if (!Prg || !Prg->MainWindow() || !Prg->MainWindow()->MainForm())
        return;
    QCoreApplication::postEvent(Prg->MainWindow()->MainForm(),
                                new TPrivateMessageEvent(Prg->PrivateMessage(), WParam, LParam));
}

// ---- construction: the form definition ----

TMainWindowParts &TWinMain::DefaultParts()
{
    // A single shared instance: every TWinMain takes its Parts from it, so parts registered here
    // before a window is built reach that window.
    static TMainWindowParts parts;
    return parts;
}

// Widgets first, then the actions that bind to the buttons, then the menus that hold the actions;
// each step uses members made by the one before.
TWinMain::TWinMain(QWidget *Parent)
    : TWinSuperForm(Parent, Qt::Window | Qt::FramelessWindowHint), Parts(DefaultParts())
{
    // The window class that the start-up gate looks for.
    setObjectName(QStringLiteral("TWinMainTavelo"));
    CreateComponents();
    CreateActions();
    CreateMenus();
}

TWinMain::~TWinMain()
{
    // A window deleted without its destroy event still lets go of the session first.
    ReleaseProgram();
}

void TWinMain::CreateComponents()
{
    auto *clientLayout = new QVBoxLayout(ClientArea());
    clientLayout->setContentsMargins(0, 0, 0, 0);
    clientLayout->setSpacing(0);

    PnlMain = new TVsPanel(ClientArea());
    PnlMain->setObjectName(QStringLiteral("PnlMain"));
    PnlMain->SetDrowPanel(false);
    PnlMain->SetColor(TColorToQColor(MainColor));
    PnlMain->SetBackColor(TColorToQColor(MainColor));
    PnlMain->SetBackColorTo(TColorToQColor(MainColor));
    // PnlMain's minimum size, MainWidth by MainHeight, is also the floor of the window's layout.
    PnlMain->setMinimumSize(MainWidth, MainHeight);
    PnlMain->resize(MainWidth, MainHeight);
    clientLayout->addWidget(PnlMain);

    auto *mainLayout = new QVBoxLayout(PnlMain);
    mainLayout->setContentsMargins(0, 0, 0, 0);
    mainLayout->setSpacing(0);

    // The caption strip with the status line and the minimize button.
    PnlTop = new TSkinArea(skTop, PnlMain);
    PnlTop->setObjectName(QStringLiteral("PnlTop"));
    PnlTop->setFixedHeight(44);
    // The caption strip doubles as the top frame picture.
    ImgFrameTop = PnlTop;
    auto *topLayout = new QHBoxLayout(PnlTop);
    topLayout->setContentsMargins(8, 4, 4, 4);
    topLayout->setSpacing(2);
    ShpMoveForm = new TSkinArea(skPlain, PnlTop);
    ShpMoveForm->setObjectName(QStringLiteral("ShpMoveForm"));
    ShpMoveForm->setFixedWidth(14);
    topLayout->addWidget(ShpMoveForm);
    HLblInfoUtente = new THtmlLabel(PnlTop);
    HLblInfoUtente->setObjectName(QStringLiteral("HLblInfoUtente"));
    HLblInfoUtente->setAlignment(Qt::AlignCenter);
    // Links are handled by HLblInfoUtenteLinkClick instead of being opened externally.
    HLblInfoUtente->setOpenExternalLinks(false);
    // Its link is reached with Tab and followed with Return, as with the mouse.
    HLblInfoUtente->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    HLblInfoUtente->setStyleSheet(QStringLiteral("color: white;"));
    HLblInfoUtente->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    topLayout->addWidget(HLblInfoUtente, 1);
    BtnMinimize = NewButton(PnlTop, QStringLiteral("BtnMinimize"), QStringLiteral("_"), QSize(14, 14), SkinLight);
    BtnMinimize->SetHint(QStringLiteral("Riduci a icona"));
    topLayout->addWidget(BtnMinimize, 0, Qt::AlignTop);
    mainLayout->addWidget(PnlTop);

    // The middle: side frames around the tool rows and the monitor.
    auto *middle = new QWidget(PnlMain);
    auto *middleLayout = new QHBoxLayout(middle);
    middleLayout->setContentsMargins(0, 0, 0, 0);
    middleLayout->setSpacing(0);
    ImgFrameLeft = new TSkinArea(skSide, middle);
    ImgFrameLeft->setObjectName(QStringLiteral("ImgFrameLeft"));
    ImgFrameLeft->setFixedWidth(5);
    ImgFrameRight = new TSkinArea(skSide, middle);
    ImgFrameRight->setObjectName(QStringLiteral("ImgFrameRight"));
    ImgFrameRight->setFixedWidth(5);
    auto *inner = new QWidget(middle);
    auto *innerLayout = new QVBoxLayout(inner);
    innerLayout->setContentsMargins(0, 0, 0, 0);
    innerLayout->setSpacing(0);
    middleLayout->addWidget(ImgFrameLeft);
    middleLayout->addWidget(inner, 1);
    middleLayout->addWidget(ImgFrameRight);
    mainLayout->addWidget(middle, 1);

    const QSize toolSize(24, 22);
    PnlToolTop = new TSkinArea(skTool, inner);
    PnlToolTop->setObjectName(QStringLiteral("PnlToolTop"));
    PnlToolTop->setFixedHeight(26);
    auto *toolTop = new QHBoxLayout(PnlToolTop);
    toolTop->setContentsMargins(2, 2, 2, 2);
    toolTop->setSpacing(2);
    BtnWinCall = NewButton(PnlToolTop, QStringLiteral("BtnWinCall"), QStringLiteral("V"), toolSize, SkinLight);
    BtnSendMessage = NewButton(PnlToolTop, QStringLiteral("BtnSendMessage"), QStringLiteral("M"), toolSize, SkinLight);
    BtnWorkSpace = NewButton(PnlToolTop, QStringLiteral("BtnWorkSpace"), QStringLiteral("D"), toolSize, SkinLight);
    BtnSettingMenu = NewButton(PnlToolTop, QStringLiteral("BtnSettingMenu"), QStringLiteral("\u2261"), toolSize, SkinDark);
    toolTop->addWidget(BtnWinCall);
    toolTop->addWidget(BtnSendMessage);
    toolTop->addWidget(BtnWorkSpace);
    toolTop->addStretch(1);
    toolTop->addWidget(BtnSettingMenu);
    innerLayout->addWidget(PnlToolTop);

    PnlMonitor = new TSkinArea(skMonitor, inner);
    PnlMonitor->setObjectName(QStringLiteral("PnlMonitor"));
    FMonitorLayout = new QVBoxLayout(PnlMonitor);
    FMonitorLayout->setContentsMargins(0, 0, 0, 0);
    innerLayout->addWidget(PnlMonitor, 1);

    PnlToolBottom = new TSkinArea(skTool, inner);
    PnlToolBottom->setObjectName(QStringLiteral("PnlToolBottom"));
    PnlToolBottom->setFixedHeight(26);
    auto *toolBottom = new QHBoxLayout(PnlToolBottom);
    toolBottom->setContentsMargins(2, 2, 2, 2);
    toolBottom->setSpacing(2);
    BtnMicEnabled = NewButton(PnlToolBottom, QStringLiteral("BtnMicEnabled"), QStringLiteral("m"), toolSize, SkinLight);
    BtnCamEnabled = NewButton(PnlToolBottom, QStringLiteral("BtnCamEnabled"), QStringLiteral("c"), toolSize, SkinLight);
    BtnStartShare = NewButton(PnlToolBottom, QStringLiteral("BtnStartShare"), QStringLiteral("S"), toolSize, SkinLight);
    BtnRemoteUserInteract =
        NewButton(PnlToolBottom, QStringLiteral("BtnRemoteUserInteract"), QStringLiteral("R"), toolSize, SkinLight);
    toolBottom->addWidget(BtnMicEnabled);
    toolBottom->addWidget(BtnCamEnabled);
    toolBottom->addStretch(1);
    toolBottom->addWidget(BtnStartShare);
    toolBottom->addWidget(BtnRemoteUserInteract);
    innerLayout->addWidget(PnlToolBottom);

    PnlChiamaRiaggancia = new TSkinArea(skTool, inner);
    PnlChiamaRiaggancia->setObjectName(QStringLiteral("PnlChiamaRiaggancia"));
    PnlChiamaRiaggancia->setFixedHeight(30);
    auto *callRow = new QHBoxLayout(PnlChiamaRiaggancia);
    callRow->setContentsMargins(4, 2, 4, 2);
    callRow->setSpacing(6);
    // Both call buttons carry the same glyph; only their green and red faces tell them apart.
    BtnStartCall = NewButton(PnlChiamaRiaggancia, QStringLiteral("BtnStartCall"), QStringLiteral("\u260E"), QSize(60, 24),
                             QColor(0x2E, 0x9B, 0x3C));
    BtnStopCall = NewButton(PnlChiamaRiaggancia, QStringLiteral("BtnStopCall"), QStringLiteral("\u260E"), QSize(60, 24),
                            QColor(0xC0, 0x32, 0x2B));
    callRow->addWidget(BtnStartCall);
    callRow->addStretch(1);
    callRow->addWidget(BtnStopCall);
    innerLayout->addWidget(PnlChiamaRiaggancia);

    // The bottom frame with the resize grip in its right corner.
    ImgFrameBottom = new TSkinArea(skBottom, PnlMain);
    ImgFrameBottom->setObjectName(QStringLiteral("ImgFrameBottom"));
    ImgFrameBottom->setFixedHeight(12);
    auto *bottomLayout = new QHBoxLayout(ImgFrameBottom);
    bottomLayout->setContentsMargins(0, 0, 2, 0);
    bottomLayout->addStretch(1);
    ShpResizeForm = new TSkinArea(skGrip, ImgFrameBottom);
    ShpResizeForm->setObjectName(QStringLiteral("ShpResizeForm"));
    ShpResizeForm->setFixedSize(12, 12);
    ShpResizeForm->setCursor(Qt::SizeFDiagCursor);
    // Presses on the grip go to eventFilter, which starts the resize.
    ShpResizeForm->installEventFilter(this);
    bottomLayout->addWidget(ShpResizeForm);
    mainLayout->addWidget(ImgFrameBottom);

    MmLog = new QPlainTextEdit(PnlMain);
    MmLog->setObjectName(QStringLiteral("MmLog"));
    MmLog->hide();

    // Moving by the caption strip and the move shape, resizing by the frame pictures.
    BindMoveForm(PnlTop);
    BindMoveForm(ShpMoveForm);
    for (QWidget *frame : {ImgFrameLeft, ImgFrameRight, ImgFrameBottom})
        BindResizeForm(frame);
    // The status line moves the window too, except where its links are.
    HLblInfoUtente->installEventFilter(this);
    // The hovered link is remembered so that eventFilter can tell a press on a link from a press
    // on plain text; the label reports an empty string when the pointer leaves a link.
    connect(HLblInfoUtente, &QLabel::linkHovered, this, [this](const QString &Link) { FHoveredLink = Link; });
    connect(HLblInfoUtente, &QLabel::linkActivated, this, &TWinMain::HLblInfoUtenteLinkClick);
    connect(BtnMinimize, &TVsButton::Clicked, this, [this] { showMinimized(); });

    // Enter and Leave on the tool buttons go to eventFilter, which widens a button while the
    // pointer is over it.
    for (TVsButton *b : ToolButtons())
        b->installEventFilter(this);

    resize(MainWidth, MainHeight);
}

void TWinMain::CreateActions()
{
    actConnetti = NewAction(this, QStringLiteral("actConnetti"), QStringLiteral("Connetti come ..."), QString());
    actWinCall = NewAction(this, QStringLiteral("actWinCall"), QString(),
                           QStringLiteral("Finestra di chiamata (mostra/nascondi)"), true);
    actStartCall = NewAction(this, QStringLiteral("actStartCall"), QStringLiteral("Chiama"), QStringLiteral("Chiama"));
    actStopCall =
        NewAction(this, QStringLiteral("actStopCall"), QStringLiteral("Riaggancia"), QStringLiteral("Riaggancia"));
    actSendMessage = NewAction(this, QStringLiteral("actSendMessage"), QStringLiteral("Invia messaggio ..."),
                               QStringLiteral("Finestra Messaggi (mostra/nascondi)"), true);
    actWorkSpace = NewAction(this, QStringLiteral("actWorkSpace"), QStringLiteral("@crewDrive ..."),
                             QStringLiteral("Finestra @crewDrive (mostra/nascondi)"), true);
    actWorkGroup = NewAction(this, QStringLiteral("actWorkGroup"), QStringLiteral("Gestione del @crewNet ..."),
                             QStringLiteral("Gestisci la lista dei componenti del @crewNet"));
    actModifyNickName =
        NewAction(this, QStringLiteral("actModifyNickName"), QStringLiteral("Modifica il tuo NickName..."), QString());
    actModifyStartParameter = NewAction(this, QStringLiteral("actModifyStartParameter"),
                                        QStringLiteral("Modifica Parametri di avvio dell'applicazione..."), QString());
    actUpdateStatus =
        NewAction(this, QStringLiteral("actUpdateStatus"), QStringLiteral("Modifica il tuo stato..."), QString());
    actCloseApplication = NewAction(this, QStringLiteral("actCloseApplication"), QStringLiteral("Chiudi"), QString());
    actSettingMenu = NewAction(this, QStringLiteral("actSettingMenu"), QString(), QStringLiteral("Configurazione ..."));
    actMicEnabled = NewAction(this, QStringLiteral("actMicEnabled"), QString(),
                              QStringLiteral("Attiva/Disattiva il microfono"), true);
    actCamEnabled = NewAction(this, QStringLiteral("actCamEnabled"), QString(),
                              QStringLiteral("Attiva/Disattiva la webcam"), true);
    actShareDesktop =
        NewAction(this, QStringLiteral("actShareDesktop"), QString(), QStringLiteral("Condividi il desktop"));
    actShareCursorEnabled = NewAction(this, QStringLiteral("actShareCursorEnabled"), QString(),
                                      QStringLiteral("Cedi il controllo del desktop"), true);
    actFlashPrivacy = NewAction(this, QStringLiteral("actFlashPrivacy"),
                                QStringLiteral("Autorizza componente audio / video ..."), QString());
    actConfigurazioneAudioeVideo = NewAction(this, QStringLiteral("actConfigurazioneAudioeVideo"),
                                             QStringLiteral("Configurazione audio / video ..."), QString());
    actViewLicenzaUso =
        NewAction(this, QStringLiteral("actViewLicenzaUso"), QStringLiteral("Condizioni d'uso del servizio"), QString());
    actVersione = NewAction(this, QStringLiteral("actVersione"), QString(), QString());
    actVibrazione = NewAction(this, QStringLiteral("actVibrazione"), QStringLiteral("Attiva/Disattiva Vibrazione"),
                              QString(), true);

    // Every action gets the same update and trigger handlers; UpdateAction and ExecuteAction then
    // branch on the action pointer.
    for (QAction *a : {actConnetti, actWinCall, actStartCall, actStopCall, actSendMessage, actWorkSpace, actWorkGroup,
                       actModifyNickName, actModifyStartParameter, actUpdateStatus, actCloseApplication,
                       actSettingMenu, actMicEnabled, actCamEnabled, actShareDesktop, actShareCursorEnabled,
                       actFlashPrivacy, actConfigurazioneAudioeVideo, actViewLicenzaUso, actVersione,
                       actVibrazione}) {
        ActionLs->Add(a, [this](QAction *Sender) { UpdateAction(Sender); });
        // A checkable action's state is its update's, not the click's.
        connect(a, &QAction::triggered, this, [this, a] {
            // Before the work, the update undoes the check that Qt toggled on the click; after it,
            // the update sets the check to the new state. Undocked actWinCall: Qt checks it, the
            // update unchecks it, the dock runs, and the second update checks it again.
            if (a->isCheckable())
                UpdateAction(a);
            guarded([&] { ExecuteAction(a); });
            if (a->isCheckable())
                UpdateAction(a);
        });
    }

    Bind(BtnStartCall, actStartCall);
    Bind(BtnStopCall, actStopCall);
    Bind(BtnWinCall, actWinCall);
    Bind(BtnSendMessage, actSendMessage);
    Bind(BtnWorkSpace, actWorkSpace);
    Bind(BtnSettingMenu, actSettingMenu);
    Bind(BtnMicEnabled, actMicEnabled);
    Bind(BtnCamEnabled, actCamEnabled);
    Bind(BtnStartShare, actShareDesktop);
    Bind(BtnRemoteUserInteract, actShareCursorEnabled);
    // The remote-control button starts hidden but stays bound, so it still follows the action if
    // shown later.
    BtnRemoteUserInteract->hide();
}

void TWinMain::CreateMenus()
{
    PopupMainMenu = new QMenu(this);
    PopupMainMenu->setObjectName(QStringLiteral("PopupMainMenu"));
    PopupMainMenu->addAction(actModifyNickName);
    PopupMainMenu->addAction(actModifyStartParameter);
    // The status item is hidden while its action stays available (a hidden action would
    // count as disabled): the item is one of its own that runs the action.
    auto *statusItem = PopupMainMenu->addAction(actUpdateStatus->text());
    statusItem->setObjectName(QStringLiteral("MnuUpdateStatus"));
    statusItem->setVisible(false);
    connect(statusItem, &QAction::triggered, actUpdateStatus, &QAction::trigger);
    PopupMainMenu->addSeparator();
    PopupMainMenu->addAction(actWorkGroup);
    PopupMainMenu->addAction(actConfigurazioneAudioeVideo);
    PopupMainMenu->addAction(actFlashPrivacy);
    PopupMainMenu->addAction(actVibrazione);

    TryIconMenu = new QMenu(this);
    TryIconMenu->setObjectName(QStringLiteral("TryIconMenu"));
    TryIconMenu->addAction(actVersione);
    TryIconMenu->addAction(actViewLicenzaUso);
    TryIconMenu->addSeparator();
    TryIconMenu->addAction(actConnetti);
    TryIconMenu->addAction(actStartCall);
    TryIconMenu->addAction(actStopCall);
    TryIconMenu->addSeparator();
    TryIconMenu->addAction(actSendMessage);
    TryIconMenu->addAction(actWorkSpace);
    TryIconMenu->addSeparator();
    TryIconMenu->addAction(actCloseApplication);

    // The tray menu is also the window's own popup menu, until the tray icon takes it over.
    FPopupMenu = TryIconMenu;
    setContextMenuPolicy(Qt::CustomContextMenu);
    // The menu opens where the pointer is, as the window system has it: the window's own idea
    // of where it stands may be out of date once the window manager has placed it.
    connect(this, &QWidget::customContextMenuRequested, this, [this](const QPoint &) {
        if (FPopupMenu)
            FPopupMenu->popup(QCursor::pos());
    });
    // The Menu key (or Shift+F10) opens the same menu at the window, also while the tray icon
    // holds it for the mouse: chat, the space, call, hang up and "Chiudi" have a key.
    for (const QKeySequence &key : {QKeySequence(Qt::Key_Menu), QKeySequence(Qt::SHIFT | Qt::Key_F10)}) {
        auto *shortcut = new QShortcut(key, this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] {
            // The menu opens at the centre of the focused widget when the focus is inside this
            // window, otherwise at the monitor, and at the window itself when there is no monitor.
            QWidget *at = focusWidget() && focusWidget()->window() == this ? focusWidget() : PnlMonitor;
            if (!at)
                at = this;
            TryIconMenu->popup(at->mapToGlobal(at->rect().center()));
        });
    }
}

QObject *TWinMain::TrayMenu()
{
    return TryIconMenu;
}

// While the tray icon holds the menu, the window has no context menu; RestorePopupMenu undoes
// this. The Menu-key shortcuts are not affected and still open the tray menu.
void TWinMain::ClearPopupMenu()
{
    FPopupMenu = nullptr;
    setContextMenuPolicy(Qt::NoContextMenu);
}

void TWinMain::RestorePopupMenu()
{
    FPopupMenu = TryIconMenu;
    setContextMenuPolicy(Qt::CustomContextMenu);
}

// The buttons that widen on hover; the minimize button and the two call buttons are not among
// them.
QList<TVsButton *> TWinMain::ToolButtons() const
{
    return {BtnWinCall,    BtnSendMessage, BtnWorkSpace,  BtnSettingMenu,
            BtnMicEnabled, BtnCamEnabled,  BtnStartShare, BtnRemoteUserInteract};
}

// ---- session ----

TDMClientTVLO *TWinMain::Session() const
{
    // Null without a module, or when the module's session is not a TDMClientTVLO.
    return FPrg ? dynamic_cast<TDMClientTVLO *>(FPrg->Session()) : nullptr;
}

bool TWinMain::IsConnected() const
{
    TDMClientTVLO *s = Session();
    return s && s->IsConnected();
}

// ---- the hooks ----

void TWinMain::DoCreate()
{
    // The child-window pointers and the keyboard hook are cleared before the base create runs, so
    // no window from an earlier create is reused.
    FWinConnetti.clear();
    FWinWorkSpace.clear();
    FWinMessages.clear();
    FWinVideoCall.clear();
    FWinSharedDesktop.clear();
    FWinRemoteDesktop.clear();
    FOperatorConsole.clear();
    FKeyboardHook = nullptr;
    TWinSuperForm::DoCreate();
    UpdateCaption();
    actVersione->setText(windowTitle());
    // The hourglass stays up through the action update, the module's creation and the layout;
    // NudgeCursor ends it.
    ShowHourglass();
    ActionLs->UpdateActions();
    // A module that already exists is kept; only a missing one is created here.
    if (!FPrg)
        FPrg = TDMPrg::Create(this);
    SetupLayout();
    NudgeCursor();

    // The end of the desktop session closes the window the way the tray's "Chiudi" does.
    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::commitDataRequest, this, [this] {
            if (!FClosed)
                close();
        });
        // When the application loses activation, ApplicationDeactivate runs; it acts only while
        // the sharing frame is visible.
        connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState State) {
            if (State == Qt::ApplicationInactive)
                guarded([this] { ApplicationDeactivate(); });
        });
    }
}

void TWinMain::SetupLayout()
{
    RibbonClient->hide();
    RibbonClient->SupportNonClientDrawing = false;
    // The window takes the panel's size, which CreateComponents set to MainWidth by MainHeight.
    resize(PnlMain->width(), PnlMain->height());
    setMinimumSize(MainWidth, MainHeight);
    // Restores the saved window state. FWasMinimized starts from that state, so changeEvent can
    // tell a later restore from a window that started minimized.
    const TWindowState state = FPrg->Settings().Main.Status;
    if (state == wsMinimized)
        setWindowState(Qt::WindowMinimized);
    else if (state == wsMaximized)
        setWindowState(Qt::WindowMaximized);
    else
        setWindowState(Qt::WindowNoState);
    FWasMinimized = state == wsMinimized;
    // The colour-key mask is built from MainColor, the colour the skin paints outside its rounded
    // corners.
    SetColorKeyMask(this, TColorToQColor(MainColor));

    {
        TKeepCursor keep;
        // Events queued by the resize and the state change are handled before the caption, the
        // refresh and the log-on, while the hourglass stays up.
        QCoreApplication::processEvents();
        UpdateCaption();
        RefreshMain();
        if (TDMClientTVLO *s = Session()) {
            // The completion callback holds a guarded pointer to the module: a log-on that
            // finishes after the module is gone skips the refresh.
            const QPointer<TDMPrg> prg = FPrg.get();
            s->StartLogOn(FPrg->Settings().PARLOGON, [prg] {
                if (prg)
                    prg->RefreshMain();
            });
        }
    }
}

void TWinMain::DoShow()
{
    // The saved position is applied before the base show, so the window first appears already in
    // place.
    if (FPrg)
        FPrg->RestoreFormPosition(this);
    TWinSuperForm::DoShow();
    if (FPrg) {
        if (auto *hints = qobject_cast<THintManager *>(FPrg->HintManager()))
            hints->Install();
    }
}

void TWinMain::DoCloseQuery(bool &CanClose)
{
    // Automation is released on every close query, even one that is refused; the position is
    // stored only when the close goes ahead and a module exists.
    if (Parts.ReleaseAutomation)
        guarded([this] { Parts.ReleaseAutomation(); });
    if (CanClose && FPrg)
        FPrg->StoreFormPosition(this);
}

void TWinMain::DoClose(TCloseAction &Action)
{
    // The shared-space window is freed as soon as the window closes; ReleaseProgram frees the
    // other children later.
    TWinSuperForm::DoClose(Action);
    FreeChild(FWinWorkSpace);
}

void TWinMain::closeEvent(QCloseEvent *Event)
{
    TWinSuperForm::closeEvent(Event);
    // FClosed makes the exit happen once: a second accepted close does not exit again, and the
    // session-end handler does not close an already closed window.
    if (Event->isAccepted() && !FClosed) {
        // Closing the main window ends the message loop, whatever other window would refuse
        // to close (the operator console only minimizes): the program frees them after it.
        FClosed = true;
        QCoreApplication::exit(0);
    }
}

void TWinMain::DoDestroy()
{
    // The program is released before the base destroy, while the child windows and widgets still
    // exist.
    ReleaseProgram();
    TWinSuperForm::DoDestroy();
}

void TWinMain::DetachSession()
{
    // Log-off and the end of the library's events come first, while the window is whole.
    FEventsDetached = true;
    if (TDMClientTVLO *s = Session()) {
        guarded([s] {
            // The automatic log-on timer stops before LogOff, so it cannot start a new log-on in
            // the middle. Each step has its own guard, so a failing log-off still lets the wrapper
            // be freed.
            s->TimerAutomaticLogOn.stop();
            s->LogOff();
        });
        guarded([s] { s->FreeWrapper(); });
    }
}

void TWinMain::ReleaseProgram()
{
    // The destructor and DoDestroy both call this; FPrg is empty after the first call, so the
    // second returns here.
    if (!FPrg)
        return;
    // The children are freed while FPrg is still set, so FreeChild can still report the console's
    // failure through the module.
    DetachSession();
    FKeyboardHook = nullptr;
    FreeChild(FWinConnetti);
    FreeChild(FWinMessages);
    FreeChild(FWinWorkSpace);
    FreeChild(FWinVideoCall);
    FreeChild(FWinSharedDesktop);
    FreeChild(FWinRemoteDesktop);
    FreeChild(FOperatorConsole);
    // FPrg is emptied before DataModuleDestroy runs, so anything reached during the teardown sees
    // no module. The local owner deletes the module afterwards, even when the destroy step throws,
    // because guarded catches the exception.
    std::unique_ptr<TDMPrg> prg = std::move(FPrg);
    guarded([&] { prg->DataModuleDestroy(); });
    prg.reset();
}

void TWinMain::DoResize()
{
    TWinSuperForm::DoResize();
}

void TWinMain::UpdateCaption()
{
    setWindowTitle(ProgramName + QLatin1Char(' ') + ProgramVersionStr);
}

// ---- refresh and child windows ----

QString TWinMain::ConnectedStatusText(const QString &NickName)
{
    // The nickname is HTML-escaped, so a name containing < or & shows as typed.
    // HLblInfoUtenteLinkClick reacts to the LNK_DISCONNETTI href.
    return QStringLiteral("<P align=\"center\"><B>%1</B><BR><A href=\"LNK_DISCONNETTI\">&lt;disconnetti&gt;</A></P>")
        .arg(NickName.toHtmlEscaped());
}

// While the desktop is shared.
bool TWinMain::KeptHidden() const
{
    // True only when a sharing frame exists, FrameSharing is provided and it reports that the
    // frame is sharing.
    return FWinSharedDesktop && Parts.FrameSharing && Parts.FrameSharing(FWinSharedDesktop.data());
}

void TWinMain::EndDesktopSharing()
{
    // Stops the sharing with call id 0 and empty text, through the same callback the library's
    // stop event uses.
    if (KeptHidden() && Parts.FrameStopDesktopSharing)
        guarded([&] { Parts.FrameStopDesktopSharing(*this, FWinSharedDesktop.data(), 0, QString()); });
}

QString TWinMain::DisconnectedStatusText()
{
    return QStringLiteral(
        "<P align=\"center\"><B>non connesso</B><BR><A href=\"LNK_CONNETTI\">&lt;connetti&gt;</A></P>");
}

void TWinMain::UpdateStatusLine()
{
    TDMClientTVLO *s = Session();
    if (s && s->IsConnected())
        HLblInfoUtente->SetHTMLText(ConnectedStatusText(s->OwnUser().nickname));
    else
        HLblInfoUtente->SetHTMLText(DisconnectedStatusText());
}

void TWinMain::RefreshMain()
{
    // Child windows are created first. When the session is not connected, FreeChildWindows then
    // frees every child slot, so UpdateActions sees the final set of windows.
    if (!FPrg)
        return;
    TKeepCursor keep;
    QCoreApplication::processEvents();
    CreateChildWindows();
    UpdateStatusLine();
    if (!IsConnected())
        FreeChildWindows();
    ActionLs->UpdateActions();
}

// Picks a factory from Parts by member pointer, for example &TMainWindowParts::CreateChatWindow. A
// missing factory, a missing module or a factory that throws gives null. AfterCreate runs only on
// a window that was made; if it throws, the error is logged and the window is still returned.
TWinSuper *TWinMain::NewChild(TMainWindowParts::TCreateWindow TMainWindowParts::*Create)
{
    const TMainWindowParts::TCreateWindow &create = Parts.*Create;
    if (!create || !FPrg)
        return nullptr;
    TWinSuper *w = nullptr;
    guarded([&] { w = create(FPrg.get()); });
    if (w)
        guarded([w] { w->AfterCreate(); });
    return w;
}

TWinSuper *TWinMain::NewCallWindow(bool PrivacyShown)
{
    TWinSuper *w = NewChild(&TMainWindowParts::CreateCallWindow);
    if (!w)
        return nullptr;
    // PrivacyShown is passed on only when the part that sets it exists.
    if (Parts.SetPrivacyShown)
        Parts.SetPrivacyShown(w, PrivacyShown);
    // Out of sight inside the monitor until it docks.
    w->setParent(PnlMonitor);
    w->setGeometry(-2000, -2000, 1, 1);
    w->show();
    return w;
}

void TWinMain::CreateChildWindows()
{
    // Only missing windows are made, so each slot is filled once and kept across refreshes. Every
    // window but the connect window needs a connected session, and the operator console also needs
    // the own user to be a service user.
    const bool connected = IsConnected();
    if (!FWinVideoCall && connected)
        FWinVideoCall = NewCallWindow(false);
    if (!FWinConnetti) {
        FWinConnetti = NewChild(&TMainWindowParts::CreateConnectWindow);
        if (FWinConnetti) {
            QRect area;
            GetWorkArea(area);
            // The connect window sits at the left edge with its bottom at the work area's height:
            // a 1040-pixel area and a 160-pixel window put it at y = 880. It starts hidden.
            FWinConnetti->move(0, area.height() - FWinConnetti->height());
            FWinConnetti->hide();
        }
    }
    if (!FWinWorkSpace && connected)
        FWinWorkSpace = NewChild(&TMainWindowParts::CreateWorkSpaceWindow);
    if (!FWinMessages && connected)
        FWinMessages = NewChild(&TMainWindowParts::CreateChatWindow);
    if (!FWinSharedDesktop && connected) {
        FWinSharedDesktop = NewChild(&TMainWindowParts::CreateSharingFrame);
        if (FWinSharedDesktop)
            FWinSharedDesktop->resize(500, 500);
    }
    if (!FWinRemoteDesktop && connected) {
        FWinRemoteDesktop = NewChild(&TMainWindowParts::CreateRemoteViewer);
        if (FWinRemoteDesktop)
            FWinRemoteDesktop->resize(500, 500);
    }
    // Session() is not null here, because connected already required a connected session.
    if (!FOperatorConsole && connected && IsServiceUser(Session()->OwnUser())) {
        FOperatorConsole = NewChild(&TMainWindowParts::CreateOperatorConsole);
        if (FOperatorConsole)
            FOperatorConsole->show();
    }
}

void TWinMain::FreeChildWindows()
{
    // The call window goes: the main window takes back its size without it.
    if (WinVideoCallDocked())
        UndockWinVideoCall();
    FreeChild(FWinVideoCall);
    FreeChild(FWinConnetti);
    FreeChild(FWinWorkSpace);
    FreeChild(FWinMessages);
    FreeChild(FWinSharedDesktop);
    FreeChild(FWinRemoteDesktop);
    FreeChild(FOperatorConsole);
}

void TWinMain::FreeChild(QPointer<TWinSuper> &Field)
{
    // The slot is cleared before anything else runs, so code reached during the teardown sees the
    // window as gone, and a nested call for the same slot finds nothing to free.
    TWinSuper *w = Field.data();
    Field.clear();
    if (!w)
        return;
    if (&Field == &FWinWorkSpace) {
        // The shared-space window goes first out of sight; whatever it raises while freed is
        // swallowed.
        guarded([w] { w->hide(); });
        // Pending events are handled so the hide takes effect before the window is freed.
        QCoreApplication::processEvents();
    }
    // BeforeFree may destroy the window itself; the guard stops Free from touching a deleted
    // object.
    const QPointer<TWinSuper> alive(w);
    if (&Field == &FOperatorConsole) {
        // The console writes its call log as it goes: a failure is told, not swallowed.
        try {
            w->BeforeFree();
        } catch (const std::exception &e) {
            if (FPrg)
                guarded([&] { FPrg->ShowMessageBox(MessageOf(e), QStringLiteral("ERRORE"), MB_ICONERROR); });
        } catch (...) {
            qWarning("unexpected exception in the operator console");
        }
    } else {
        guarded([w] { w->BeforeFree(); });
    }
    if (alive)
        guarded([w] { TWinSuperForm::Free(w); });
}

bool TWinMain::WinVideoCallDocked() const
{
    // Docked means the call window is an item of the monitor's layout; being shown is not enough.
    return FWinVideoCall && FMonitorLayout->indexOf(FWinVideoCall.data()) >= 0;
}

void TWinMain::DockWinVideoCall()
{
    if (!FWinVideoCall)
        return;
    // The window grows where the window manager put it.
    KeepPlacedPosition(this);
    // DockedMinHeight is the least height while docked; a taller window keeps its height.
    if (height() < DockedMinHeight)
        resize(width(), DockedMinHeight);
    // The window is added only once, so docking again does not duplicate the layout item.
    if (FMonitorLayout->indexOf(FWinVideoCall.data()) < 0)
        FMonitorLayout->addWidget(FWinVideoCall.data());
    FWinVideoCall->show();
    FWinVideoCall->raise();
    if (FWinVideoCall->focusPolicy() != Qt::NoFocus) {
        SafeSetFocus(FWinVideoCall.data());
    } else {
        // The call's picture has no keys of its own: the keyboard goes to the hang-up, once
        // the actions know that a call runs.
        ActionLs->UpdateActions();
        SafeSetFocus(BtnStopCall);
    }
}

void TWinMain::UndockWinVideoCall()
{
    if (!FWinVideoCall)
        return;
    // The keyboard was with the call (its window or its hang-up): it goes to the call button,
    // not out of sight with the call's window.
    QWidget *focused = focusWidget();
    const bool callHadKeyboard = !focused || focused == BtnStopCall || focused == FWinVideoCall.data()
                                 || FWinVideoCall->isAncestorOf(focused);
    // Undocked, the call window stays shown but parked off-screen at one pixel square, as
    // NewCallWindow leaves it.
    FMonitorLayout->removeWidget(FWinVideoCall.data());
    FWinVideoCall->setGeometry(-2000, -2000, 1, 1);
    if (callHadKeyboard) {
        ActionLs->UpdateActions();
        SafeSetFocus(BtnStartCall);
    }
    // The placed position is read before the shrink to MainWidth by MainHeight and applied after
    // it, so the top-left corner stays where the window manager put it.
    KeepPlacedPosition(this);
    const QPoint pos = this->pos();
    resize(MainWidth, MainHeight);
    move(pos);
}

void TWinMain::RecreateWinVideoCall()
{
    // A ring window belongs to the call window that runs it: no rebuild under it.
    if (!FWinVideoCall || (Parts.CallRinging && Parts.CallRinging(FWinVideoCall.data())))
        return;
    ShowHourglass();
    QPointer<TWinSuper> old = FWinVideoCall.data();
    // The microphone and camera states, and whether the window was docked, are read from the old
    // window so the new one can take them over.
    const bool mic = Parts.MicEnabled && Parts.MicEnabled(old);
    const bool cam = Parts.CamEnabled && Parts.CamEnabled(old);
    const bool docked = WinVideoCallDocked();
    // The new window first, so that a call of the old one goes on in it.
    TWinSuper *fresh = NewCallWindow(true);
    // With no new window, the old one stays. If the old one has gone meanwhile (the guarded
    // pointer is null), the new one simply takes its slot.
    if (!fresh || !old) {
        if (fresh && !old)
            FWinVideoCall = fresh;
        ShowHourglass();
        return;
    }
    // The old window leaves the layout before the swap, so WinVideoCallDocked now refers to the
    // new one. MoveCall hands the running call over, and only then is the old window freed.
    FMonitorLayout->removeWidget(old);
    FWinVideoCall = fresh;
    if (Parts.MoveCall)
        Parts.MoveCall(old, fresh);
    FreeChild(old);
    // FreeChild may have run events, so the new window is checked again before its microphone,
    // camera and dock state are restored.
    if (FWinVideoCall) {
        if (Parts.SetMicEnabled)
            Parts.SetMicEnabled(FWinVideoCall.data(), mic);
        if (Parts.SetCamEnabled)
            Parts.SetCamEnabled(FWinVideoCall.data(), cam);
        if (docked)
            DockWinVideoCall();
    }
    ShowHourglass();
}

void TWinMain::ShowWinWorkSpace()
{
    if (!FWinWorkSpace)
        return;
    FWinWorkSpace->show();
    if (FWinWorkSpace->isMinimized())
        FWinWorkSpace->window()->showNormal();
    FWinWorkSpace->raise();
    FWinWorkSpace->activateWindow();
}

// ---- status line ----

void TWinMain::HLblInfoUtenteLinkClick(const QString &Href)
{
    // Reacts only to the two hrefs built by ConnectedStatusText and DisconnectedStatusText; any
    // other link does nothing.
    TDMClientTVLO *s = Session();
    if (!s)
        return;
    guarded([&] {
        if (Href == u"LNK_CONNETTI") {
            ShowHourglass();
            // The module refreshes the main window only when the log-on or log-off reports
            // success.
            if (s->LogOn(QString(), QString(), true, QString()))
                FPrg->RefreshMain();
        } else if (Href == u"LNK_DISCONNETTI") {
            ShowHourglass();
            if (s->LogOff())
                FPrg->RefreshMain();
        }
    });
    // The cursor is nudged on every path, also after an exception that guarded caught.
    NudgeCursor();
}

// ---- actions ----

void TWinMain::UpdateAction(QAction *A)
{
    // module requires an idle module; connected adds a connected session. Most actions need
    // connected. Connect and start parameters need only module. Close, the setting menu and
    // vibration are always enabled, and the version item needs a module.
    const bool module = FPrg && !FPrg->IsBusy();
    const bool connected = module && IsConnected();
    TWinSuper *call = FWinVideoCall.data();
    auto has = [](const auto &Slot) { return static_cast<bool>(Slot); };
    bool enabled = false;
    bool checked = false;
    if (A == actConnetti) {
        enabled = module;
    } else if (A == actWinCall) {
        enabled = connected;
        checked = WinVideoCallDocked();
    } else if (A == actStartCall) {
        // Start call needs CallId 0 and stop call any other id, so at most one of the two is
        // enabled at a time; both need the CallId part.
        enabled = connected && call && has(Parts.CallId) && Parts.CallId(call) == 0;
    } else if (A == actStopCall) {
        enabled = connected && call && has(Parts.CallId) && Parts.CallId(call) != 0;
    } else if (A == actSendMessage) {
        enabled = connected;
        checked = FWinMessages && FWinMessages->isVisible();
    } else if (A == actWorkSpace) {
        enabled = connected;
        checked = FWinWorkSpace && FWinWorkSpace->isVisible();
    } else if (A == actWorkGroup || A == actModifyNickName || A == actUpdateStatus || A == actViewLicenzaUso) {
        enabled = connected;
    } else if (A == actModifyStartParameter) {
        enabled = module;
    } else if (A == actCloseApplication || A == actSettingMenu) {
        enabled = true;
    } else if (A == actMicEnabled) {
        enabled = connected && call;
        checked = call && has(Parts.MicEnabled) && Parts.MicEnabled(call);
    } else if (A == actCamEnabled) {
        // The camera also needs a remote viewer window that is not visible; without any viewer
        // window it stays disabled.
        enabled = connected && call && FWinRemoteDesktop && !FWinRemoteDesktop->isVisible();
        checked = call && has(Parts.CamEnabled) && Parts.CamEnabled(call);
    } else if (A == actShareDesktop) {
        // Sharing can start only while the sharing frame is hidden and the call has a description.
        // The cursor hand-over needs the frame to be sharing already.
        enabled = connected && call && has(Parts.HasCallDescription) && Parts.HasCallDescription(call) &&
                  FWinSharedDesktop && FWinSharedDesktop->isHidden();
    } else if (A == actShareCursorEnabled) {
        enabled = connected && call && has(Parts.HasCallDescription) && Parts.HasCallDescription(call) &&
                  FWinSharedDesktop && has(Parts.FrameSharing) && Parts.FrameSharing(FWinSharedDesktop.data());
        checked = FWinSharedDesktop && has(Parts.RemoteControlGranted) &&
                  Parts.RemoteControlGranted(FWinSharedDesktop.data());
    } else if (A == actFlashPrivacy || A == actConfigurazioneAudioeVideo) {
        enabled = connected && call;
    } else if (A == actVersione) {
        // The version item also renews its caption here, from the program version.
        A->setText(QStringLiteral("Tavelo Vers. ") + ProgramVersionStr);
        enabled = static_cast<bool>(FPrg);
    } else if (A == actVibrazione) {
        enabled = true;
        checked = FPrg && FPrg->Settings().Vibrazione;
    }
    A->setEnabled(enabled);
    // Only checkable actions take the computed check state.
    if (A->isCheckable())
        A->setChecked(checked);
}

void TWinMain::ExecuteAction(QAction *A)
{
    TDMClientTVLO *s = Session();
    TWinSuper *call = FWinVideoCall.data();
    if (A == actConnetti) {
        if (!s)
            return;
        // When already connected, the session logs off first and the main window refreshes. It
        // refreshes again after a successful new log-on.
        THourglass hourglass;
        if (s->IsConnected())
            s->LogOff();
        FPrg->RefreshMain();
        if (s->LogOn(QString(), QString(), true, QString()))
            FPrg->RefreshMain();
    } else if (A == actWinCall) {
        if (WinVideoCallDocked())
            UndockWinVideoCall();
        else
            DockWinVideoCall();
    } else if (A == actStartCall) {
        if (call && Parts.StartCall)
            Parts.StartCall(call);
    } else if (A == actStopCall) {
        if (!call || !Parts.StopCall)
            return;
        THourglass hourglass;
        // The peer is read before StopCall, while the call still knows it. The operator log then
        // gets call id -1 with outcome 1, and a known peer is offered to the session as a contact.
        TCrewLiveUser peer;
        InitCrewLiveUser(peer);
        const bool hasPeer = Parts.CallPeerUser && Parts.CallPeerUser(call, peer);
        Parts.StopCall(call);
        LogOperatorCall(nullptr, -1, 1);
        if (hasPeer && s)
            s->OfferAddContact(peer);
    } else if (A == actSendMessage) {
        if (FWinMessages)
            FWinMessages->setVisible(!FWinMessages->isVisible());
    } else if (A == actWorkSpace) {
        if (!FWinWorkSpace)
            return;
        if (!FWinWorkSpace->isVisible()) {
            FWinWorkSpace->show();
            // Forces its layout.
            FWinWorkSpace->resize(FWinWorkSpace->width() + 1, FWinWorkSpace->height());
            FWinWorkSpace->resize(FWinWorkSpace->width() - 1, FWinWorkSpace->height());
        } else if (!(Parts.WorkSpaceBusy && Parts.WorkSpaceBusy(FWinWorkSpace.data()))) {
            FWinWorkSpace->hide();
        }
    } else if (A == actWorkGroup) {
        if (Parts.ExecuteWorkGroup)
            Parts.ExecuteWorkGroup(*this);
    } else if (A == actModifyNickName) {
        if (s && s->RenameNickName()) {
            ShowHourglass();
            RefreshMain();
        }
    } else if (A == actModifyStartParameter) {
        if (FPrg && FPrg->ModifyStartParameters())
            RefreshMain();
    } else if (A == actUpdateStatus) {
        if (s && s->ChangeStatus())
            RefreshMain();
    } else if (A == actCloseApplication) {
        // The close is queued, so this handler and the action's trigger finish before the window
        // starts closing.
        QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
    } else if (A == actSettingMenu) {
        // From the keyboard (the button has the focus), the menu opens at the button.
        PopupMainMenu->popup(BtnSettingMenu->hasFocus() ? BtnSettingMenu->mapToGlobal(BtnSettingMenu->rect().bottomLeft())
                                                         : QCursor::pos());
    } else if (A == actMicEnabled) {
        if (call && Parts.SetMicEnabled)
            Parts.SetMicEnabled(call, !(Parts.MicEnabled && Parts.MicEnabled(call)));
    } else if (A == actCamEnabled) {
        if (call && Parts.SetCamEnabled)
            Parts.SetCamEnabled(call, !(Parts.CamEnabled && Parts.CamEnabled(call)));
    } else if (A == actShareDesktop) {
        if (!FWinSharedDesktop || !call)
            return;
        // A running remote view has to stop first. The user is asked, and any answer but Yes
        // cancels the share.
        if (FWinRemoteDesktop && Parts.ViewerShowing && Parts.ViewerShowing(FWinRemoteDesktop.data())) {
            const int answer = FPrg->ShowMessageBox(
                QStringLiteral(
                    "Per condivere il tuo desktop è necessario chiudere la condivisione attuale! Vuoi continuare?"),
                QStringLiteral("ATTENZIONE"), MB_YESNO | MB_ICONWARNING);
            if (answer != IDYES)
                return;
            if (Parts.StopViewing)
                Parts.StopViewing(FWinRemoteDesktop.data());
        }
        if (FWinSharedDesktop && Parts.StartSharing)
            Parts.StartSharing(FWinSharedDesktop.data(), FWinVideoCall.data());
    } else if (A == actShareCursorEnabled) {
        if (FWinSharedDesktop && Parts.ToggleRemoteControl)
            Parts.ToggleRemoteControl(FWinSharedDesktop.data());
    } else if (A == actFlashPrivacy) {
        if (call && Parts.FlashPrivacy) {
            if (Parts.SetPrivacyShown)
                Parts.SetPrivacyShown(call, false);
            Parts.FlashPrivacy(call);
        }
    } else if (A == actConfigurazioneAudioeVideo) {
        if (call && Parts.ConfigureAudioVideo)
            Parts.ConfigureAudioVideo(call);
    } else if (A == actViewLicenzaUso) {
        if (s) {
            THourglass hourglass;
            s->ViewTerms();
        }
    } else if (A == actVibrazione) {
        if (FPrg) {
            // The change is saved at once; window-state changes, by contrast, wait for the next
            // save.
            FPrg->Settings().SetVibrazione(!FPrg->Settings().Vibrazione);
            FPrg->SaveParameters(FPrg->Settings());
        }
    }
}

// ---- user lookups and chat ----

bool TWinMain::ParseFoundUser(TCrewLiveUser &User, const QString &Xml)
{
    // The parsed user counts as found when its user_id is 0 or above.
    CrewLiveUserFromXML(User, Xml);
    return User.user_id >= 0;
}

bool TWinMain::GetUserInfoById(TCrewLiveUser &User, int UserId)
{
    // The user is reset first, so a failure leaves it in its initial state. A lookup that throws
    // counts as not found and shows the "not found" box.
    InitCrewLiveUser(User);
    TDMClientTVLO *s = Session();
    QString xml;
    bool found = false;
    try {
        found = s && s->Wrapper() && s->Wrapper()->GetUserInfoById(UserId, xml);
    } catch (...) {
        found = false;
    }
    if (!found) {
        MessageBoxPresenter()->ShowMessage(QStringLiteral("Utente NON TROVATO!!!"), windowTitle(), MB_OK);
        return false;
    }
    const bool result = ParseFoundUser(User, xml);
    // The session is known to exist here, because the lookup that succeeded went through it.
    if (result)
        User.ALIAS = s->SenderName(User);
    return result;
}

bool TWinMain::GetPeerUserInfo(TCrewLiveUser &User, const QString &CallXML)
{
    InitCrewLiveUser(User);
    TDMClientTVLO *s = Session();
    int peer = 0;
    QXmlStreamReader x(CallXML);
    // Only the first element's peer_user_id attribute is read: peer_user_id="42" gives 42. A
    // missing or non-numeric attribute gives 0, which ends the lookup.
    while (!x.atEnd() && !x.isStartElement())
        x.readNext();
    if (x.isStartElement())
        peer = x.attributes().value(QStringLiteral("peer_user_id")).toInt();
    // Unlike GetUserInfoById, a failure here shows no message.
    if (peer == 0 || !s || !s->Wrapper())
        return false;
    QString xml;
    try {
        if (!s->Wrapper()->GetUserInfoById(peer, xml))
            return false;
    } catch (...) {
        return false;
    }
    const bool result = ParseFoundUser(User, xml);
    if (result)
        User.ALIAS = s->SenderName(User);
    return result;
}

bool TWinMain::GetUserInfoByEmail(const QString &Email, TCrewLiveUser &User)
{
    InitCrewLiveUser(User);
    TDMClientTVLO *s = Session();
    QString xml;
    bool found = false;
    try {
        found = s && s->Wrapper() && s->Wrapper()->GetUserInfoByName(Email, xml);
    } catch (...) {
        found = false;
    }
    if (!found) {
        // The cursor is nudged before the box is shown, so the hourglass does not stay over it.
        NudgeCursor();
        MessageBoxPresenter()->ShowMessage(QStringLiteral("Utente non trovato in Tavelo!!!!!!!!!!!!!"), windowTitle(),
                                           MB_OK);
        return false;
    }
    CrewLiveUserFromXML(User, xml);
    // Found here means a non-empty quisma_username, not a user id as in the lookups by id.
    const bool result = !User.quisma_username.isEmpty();
    if (result)
        User.ALIAS = s->SenderName(User);
    return result;
}

bool TWinMain::OpenChatWith(const TCrewLiveUser &User)
{
    if (!FWinMessages || !Parts.OpenChatTab)
        return false;
    return Parts.OpenChatTab(FWinMessages.data(), User);
}

bool TWinMain::OpenChatWithEmail(const QString &Email, TCrewLiveUser *Found)
{
    TCrewLiveUser user;
    const bool found = GetUserInfoByEmail(Email, user);
    // Found receives the looked-up user even when the lookup failed, in which case it gets the
    // user in its initial state.
    if (Found)
        CopyCrewLiveUser(*Found, user);
    return found && OpenChatWith(user);
}

void TWinMain::RefreshChatTabs()
{
    if (FWinMessages && Parts.RefreshChatTabs)
        Parts.RefreshChatTabs(FWinMessages.data());
}

void TWinMain::LogOperatorCall(const TCrewLiveUser *User, int CallId, int Outcome)
{
    TDMClientTVLO *s = Session();
    // A call is logged only when there is an operator console, a session whose own user is a
    // service user, and the OperatorLog part.
    if (!FOperatorConsole || !s || !IsServiceUser(s->OwnUser()) || !Parts.OperatorLog)
        return;
    Parts.OperatorLog(FOperatorConsole.data(), User, CallId, Outcome);
}

bool TWinMain::PickContact(int Mode, QString &Email)
{
    Email.clear();
    // Email is cleared first, so a false result never carries an old address.
    return Parts.PickContact && Parts.PickContact(*this, Mode, Email);
}

void TWinMain::Log(const QString &EventName, const QString &Detail)
{
    // Nothing in the program reads the trace; with the category switched on
    // (QT_LOGGING_RULES="tavelo.trace.info=true") it goes to standard error as it happens.
    qCInfo(lcTrace, "%s %s", qPrintable(EventName), qPrintable(Detail));
}

// ---- the library's events ----

void TWinMain::OnClientLogInfo(int Code, const QString &Text)
{
    // Every On… handler returns at once once DetachSession has set FEventsDetached, so no event
    // reaches windows that are being freed.
    if (FEventsDetached)
        return;
    Log(QStringLiteral("EVENT_CLIENT_LOG_INFO"), QString::number(Code) + QLatin1Char(' ') + Text);
}

void TWinMain::OnLoggedOff()
{
    if (FEventsDetached)
        return;
    Log(QStringLiteral("EVENT_LOGGED_OFF"), QString());
    TDMClientTVLO *s = Session();
    if (!s)
        return;
    // The library's log-off while the session is on, and a service that does not answer the
    // log-off: the service is away. (One that answers logged the user off itself.)
    const bool wasOn = !s->AuthInfo().AuthKey.isEmpty();
    ShowHourglass();
    guarded([&] {
        const bool answered = s->LogOff();
        FPrg->RefreshMain();
        // With the automatic log-on, the program logs on again once the service answers.
        if (wasOn && !answered && FPrg->Settings().PARLOGON == tPAutoLogOn) {
            const QPointer<TDMPrg> prg = FPrg.get();
            // ResumeAutomaticLogOn gets a guarded module pointer: a log-on that finishes after the
            // module is gone skips the refresh.
            s->ResumeAutomaticLogOn([prg] {
                if (prg)
                    prg->RefreshMain();
            });
        }
    });
    NudgeCursor();
}

void TWinMain::OnConnectionStatusChange(bool Active)
{
    if (FEventsDetached)
        return;
    Log(QStringLiteral("OnConnectionStatusChange connectionActive=") + (Active ? QStringLiteral("-1") : QStringLiteral("0")),
        QString());
}

void TWinMain::OnIncomingInvite(int UserId, const QString &Text)
{
    if (FEventsDetached)
        return;
    Log(QStringLiteral("EVENT_INCOMING_INVITE"), QString::number(UserId) + QLatin1Char(' ') + Text);
    // An invite and a user status change both reload the contacts; accepted, refused and removed
    // relations are only traced.
    if (TDMClientTVLO *s = Session())
        guarded([s] { s->RefreshContacts(); });
}

void TWinMain::OnInviteAccepted(int UserId, const QString &Text)
{
    if (!FEventsDetached)
        Log(QStringLiteral("EVENT_INVITE_ACCEPTED"), QString::number(UserId) + QLatin1Char(' ') + Text);
}

void TWinMain::OnInviteRefused(int UserId, const QString &Text)
{
    if (!FEventsDetached)
        Log(QStringLiteral("EVENT_INVITE_REFUSED"), QString::number(UserId) + QLatin1Char(' ') + Text);
}

void TWinMain::OnRelationRemoved(int UserId, const QString &Text)
{
    if (!FEventsDetached)
        Log(QStringLiteral("EVENT_RELATION_REMOVED"), QString::number(UserId) + QLatin1Char(' ') + Text);
}

void TWinMain::OnCustomMessage(int SenderId, const QString &Text)
{
    if (FEventsDetached)
        return;
    Log(QStringLiteral("EVENT_CUSTOMMESSAGE"), QString::number(SenderId) + QLatin1Char(' ') + Text);
    // Custom messages go only to the remote viewer, and only when the ViewerCustomMessage part
    // exists.
    if (FWinRemoteDesktop && Parts.ViewerCustomMessage)
        guarded([&] { Parts.ViewerCustomMessage(*this, FWinRemoteDesktop.data(), SenderId, Text); });
}

void TWinMain::OnIncomingMessage(int SenderId, const QString &Text)
{
    if (FEventsDetached)
        return;
    Log(QStringLiteral("EVENT_INCOMINGMESSAGE"), QString::number(SenderId) + QLatin1Char(' ') + Text);
    if (FWinMessages && Parts.ChatIncomingMessage)
        guarded([&] { Parts.ChatIncomingMessage(*this, FWinMessages.data(), SenderId, Text); });
}

void TWinMain::OnUserStatusChange(int UserId, const QString &Text)
{
    if (FEventsDetached)
        return;
    Log(QStringLiteral("EVENT_USER_STATUS_CHANGE"), QString::number(UserId) + QLatin1Char(' ') + Text);
    if (TDMClientTVLO *s = Session())
        guarded([s] { s->RefreshContacts(); });
}

void TWinMain::OpenPeerChat()
{
    // The ring window lets other events run: the call window may be gone by now.
    if (!FWinVideoCall || !Parts.CallPeerUserId)
        return;
    const int peer = Parts.CallPeerUserId(FWinVideoCall.data());
    // A peer id of 0 means there is no peer, and no chat opens.
    if (peer == 0)
        return;
    TCrewLiveUser user;
    if (GetUserInfoById(user, peer))
        OpenChatWith(user);
}

void TWinMain::OnIncomingCall(int CallId, const QString &Text)
{
    if (FEventsDetached || !FWinVideoCall || !Parts.CallIncoming)
        return;
    guarded([&] {
        Parts.CallIncoming(*this, FWinVideoCall.data(), CallId, Text);
        // The chat with the peer opens after the call part has handled the event, in the same
        // guarded block, so a call handler that throws skips it.
        OpenPeerChat();
    });
}

void TWinMain::OnAnsweredCall(int CallId, const QString &Text)
{
    if (FEventsDetached || !FWinVideoCall || !Parts.CallAnswered)
        return;
    guarded([&] {
        Parts.CallAnswered(*this, FWinVideoCall.data(), CallId, Text);
        OpenPeerChat();
    });
}

void TWinMain::OnTerminatedCall(int CallId, const QString &Text)
{
    if (!FEventsDetached && FWinVideoCall && Parts.CallTerminated)
        guarded([&] { Parts.CallTerminated(*this, FWinVideoCall.data(), CallId, Text); });
}

void TWinMain::OnCallStatusChange(int CallId, const QString &Text)
{
    if (!FEventsDetached && FWinVideoCall && Parts.CallStatusChange)
        guarded([&] { Parts.CallStatusChange(*this, FWinVideoCall.data(), CallId, Text); });
}

void TWinMain::OnStartDesktopSharing(int CallId, const QString &Text)
{
    if (FEventsDetached)
        return;
    Log(QStringLiteral("EVENT_ONSTARTDESKTOPSHARING"), QString::number(CallId) + QLatin1Char(' ') + Text);
    if (FWinRemoteDesktop && Parts.ViewerStartDesktopSharing)
        guarded([&] { Parts.ViewerStartDesktopSharing(*this, FWinRemoteDesktop.data(), CallId, Text); });
}

void TWinMain::OnStopDesktopSharing(int CallId, const QString &Text)
{
    if (FEventsDetached)
        return;
    Log(QStringLiteral("EVENT_ONSTOPDESKTOPSHARING"), QString::number(CallId) + QLatin1Char(' ') + Text);
    // A stop event goes to both the sharing frame and the viewer, each under its own guard, so a
    // failure in one does not skip the other.
    if (FWinSharedDesktop && Parts.FrameStopDesktopSharing)
        guarded([&] { Parts.FrameStopDesktopSharing(*this, FWinSharedDesktop.data(), CallId, Text); });
    if (FWinRemoteDesktop && Parts.ViewerStopDesktopSharing)
        guarded([&] { Parts.ViewerStopDesktopSharing(*this, FWinRemoteDesktop.data(), CallId, Text); });
}

// ---- application events, private message, mouse ----

void TWinMain::ApplicationDeactivate()
{
    // Acts only while the sharing frame is visible: the main window is raised and activated again,
    // and a left click at the frame's top-left corner is queued to it.
    if (!FWinSharedDesktop || !FWinSharedDesktop->isVisible())
        return;
    raise();
    activateWindow();
    QWidget *frame = FWinSharedDesktop.data();
    const QPointF at(0, 0);
    // Press and release are posted rather than sent, so they arrive in that order after the
    // current event.
    QCoreApplication::postEvent(frame, new QMouseEvent(QEvent::MouseButtonPress, at, frame->mapToGlobal(at),
                                                       Qt::LeftButton, Qt::LeftButton, Qt::NoModifier));
    QCoreApplication::postEvent(frame, new QMouseEvent(QEvent::MouseButtonRelease, at, frame->mapToGlobal(at),
                                                       Qt::LeftButton, Qt::NoButton, Qt::NoModifier));
}

bool TWinMain::event(QEvent *Event)
{
    // The private event type belongs to the module, so the check needs a module; before there is
    // one, the event goes to the base class.
    if (FPrg && Event->type() == FPrg->PrivateMessage()) {
        // Consumed whatever it carries; only (0, 2) has an effect.
        if (auto *m = dynamic_cast<TPrivateMessageEvent *>(Event); m && m->WParam == 0 && m->LParam == 2)
            guarded([this] { RecreateWinVideoCall(); });
        Event->accept();
        // Returning true keeps the event from the base class.
        return true;
    }
    return TWinSuperForm::event(Event);
}

void TWinMain::changeEvent(QEvent *Event)
{
    TWinSuperForm::changeEvent(Event);
    if (Event->type() != QEvent::WindowStateChange || !FPrg)
        return;
    // Neither saves: the next save stores the state.
    if (windowState() & Qt::WindowMinimized) {
        FPrg->Settings().Main.SetStatus(wsMinimized);
        FWasMinimized = true;
    } else if (FWasMinimized) {
        FPrg->Settings().Main.SetStatus(wsNormal);
        FWasMinimized = false;
    }
}

bool TWinMain::eventFilter(QObject *Watched, QEvent *Event)
{
    const QEvent::Type type = Event->type();
    if (Watched == ShpResizeForm && type == QEvent::MouseButtonPress) {
        // The grip's mouse grab is released first, so the window system can take over the drag.
        ShpResizeForm->releaseMouse();
        if (windowHandle() && windowHandle()->startSystemResize(Qt::BottomEdge | Qt::RightEdge))
            return true;
        // Where the platform does not resize, the base form's handler does it by hand (the grip
        // lies in the bottom-right corner zone).
        auto *me = static_cast<QMouseEvent *>(Event);
        const QPoint p = me->position().toPoint();
        OnMouseDownResizeForm(ShpResizeForm, me->button(), me->modifiers(), p.x(), p.y());
        return true;
    }
    // A press on the status line moves the window only when the pointer is off its links
    // (FHoveredLink empty); a press on a link goes on to the label.
    if (Watched == HLblInfoUtente && type == QEvent::MouseButtonPress && FHoveredLink.isEmpty()) {
        auto *me = static_cast<QMouseEvent *>(Event);
        const QPoint p = me->position().toPoint();
        OnMouseDownMoveForm(HLblInfoUtente, me->button(), me->modifiers(), p.x(), p.y());
        return true;
    }
    if (Watched == HLblInfoUtente && type == QEvent::MouseButtonDblClick)
        return true;
    if (auto *b = qobject_cast<TVsButton *>(Watched); b && ToolButtons().contains(b)) {
        // TagProperty keeps the button's width from before widening; 0 means not widened. A
        // 24-pixel button with a factor of 1.25 becomes ceil(30.0) = 30 on Enter and goes back to
        // 24 on Leave.
        if (type == QEvent::Enter && b->property(TagProperty).toInt() == 0) {
            b->setProperty(TagProperty, b->width());
            b->setFixedWidth(static_cast<int>(std::ceil(b->width() * ToolButtonWiden)));
        } else if (type == QEvent::Leave && b->property(TagProperty).toInt() != 0) {
            b->setFixedWidth(b->property(TagProperty).toInt());
            b->setProperty(TagProperty, 0);
        }
    }
    return TWinSuperForm::eventFilter(Watched, Event);
}
