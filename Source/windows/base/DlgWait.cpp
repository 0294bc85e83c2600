/*
 * Keeps one current wait window in a process-wide state record. ShowWait creates the window on
 * first need. HideWait drops it, and so does a click on it or its loss of activation. ShowWait
 * records the caption, message and point before laying out, so UpdateWaitMessage can redraw with
 * only a new message. TDialogWait puts a spinning TWaitAnimation above an HTML label and widens to
 * the text while the animation keeps its place on screen. PlaceAt then moves the window only when
 * the requested point changes. The cursor routines run at each show and hide, and a quit hook
 * clears everything once.
 */
#include "DlgWait.h"

#include "CallWait.h"
#include "HtmlLabel.h"
#include "WindowStyle.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QTimer>

#include <cmath>

namespace {

// Shared state of the wait window; LastX = LastY = -1 means centred on the screen, as ShowWait
// passes it on.
struct TWaitState
{
    // QPointer, so it reads null once the window is deleted, whether by HideWait's deferred delete
    // or at program end.
    QPointer<TDialogWait> Instance;
    QString LastCaption, LastMessage;
    int LastX = -1, LastY = -1;
    // Empty until SetWaitCursorRoutines; each is tested before it is called.
    std::function<void()> ShowHourglass, NudgeCursor;
    // Set once the aboutToQuit connection exists, so creating the window again never connects it
    // twice.
    bool QuitHooked = false;
};

TWaitState &State()
{
    // Function-local static: built on the first call and shared by every routine here.
    static TWaitState state;
    return state;
}

QRect ScreenRect()
{
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        return screen->geometry();
    // Without a primary screen a fixed 800x600 area at the origin is assumed.
    return QRect(0, 0, 800, 600);
}

// At program end a remaining wait window goes and the saved texts are cleared.
void ReleaseAtProgramEnd()
{
    TWaitState &state = State();
    // Deleting a null pointer does nothing, so this also holds when no window remains.
    delete state.Instance.data();
    state.Instance = nullptr;
    state.LastCaption.clear();
    state.LastMessage.clear();
    state.LastX = state.LastY = -1;
}

// %1 is the caption in bold and %2 the message, each on its own centred line.
const QString WaitFormat = QStringLiteral("<P align=\"center\">&nbsp;<B>%1</B>&nbsp;<BR>&nbsp;%2&nbsp;</P>");

} // namespace

// ---------------------------------------------------------------------------------------
// TWaitAnimation

TWaitAnimation::TWaitAnimation(QWidget *Parent) : QWidget(Parent), FTimer(new QTimer(this))
{
    // The dialog uses this width as its minimum width and this height as the label's vertical
    // offset.
    setFixedSize(56, 56);
    // Clicks pass through to the dialog, whose mousePressEvent hides it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // Twelve frames at 80 ms make one full turn in 960 ms.
    FTimer->setInterval(80);
    connect(FTimer, &QTimer::timeout, this, [this] {
        FFrame = (FFrame + 1) % FrameCount;
        update();
    });
}

void TWaitAnimation::Play() { FTimer->start(); }
void TWaitAnimation::Stop() { FTimer->stop(); }
bool TWaitAnimation::Active() const { return FTimer->isActive(); }

void TWaitAnimation::paintEvent(QPaintEvent *)
{
    // Twelve spokes around the centre; the one of the current frame is the darkest and the
    // others fade behind it.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(width() / 2.0, height() / 2.0);
    // With the 56x56 size, outer is 25 and inner 11.25 pixels from the centre.
    const qreal outer = qMin(width(), height()) / 2.0 - 3;
    const qreal inner = outer * 0.45;
    for (int i = 0; i < FrameCount; ++i) {
        // Frames since spoke i was current: with FFrame 3, spoke 3 has age 0, spoke 2 age 1 and
        // spoke 4 age 11.
        const int age = (FFrame - i + FrameCount) % FrameCount;
        QColor color(0x1E, 0x4E, 0x8C);
        // Alpha runs from 1.0 at age 0 down to 0.23 at age 11.
        color.setAlphaF(1.0 - age * 0.07);
        QPen pen(color, 5, Qt::SolidLine, Qt::RoundCap);
        painter.setPen(pen);
        // save/restore keeps each rotation measured from the centre instead of adding up.
        painter.save();
        painter.rotate(i * 360.0 / FrameCount);
        painter.drawLine(QPointF(0, -inner), QPointF(0, -outer));
        painter.restore();
    }
}

// ---------------------------------------------------------------------------------------
// TDialogWait

TDialogWait::TDialogWait(QWidget *Parent) : QWidget(Parent, Qt::FramelessWindowHint)
{
    setObjectName(QStringLiteral("DialogWait"));
    SetToolWindow(this, true);

    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(FormColor));
    setPalette(pal);
    setAutoFillBackground(true);

    Animate = new TWaitAnimation(this);
    Animate->setObjectName(QStringLiteral("Animate"));
    Animate->move(0, 0);

    HLblMessaggio = new THtmlLabel(this);
    HLblMessaggio->setObjectName(QStringLiteral("HLblMessaggio"));
    HLblMessaggio->setAttribute(Qt::WA_TransparentForMouseEvents);
    QPalette labelPal = HLblMessaggio->palette();
    labelPal.setColor(QPalette::WindowText, Qt::white);
    HLblMessaggio->setPalette(labelPal);
    HLblMessaggio->SetGradient(QColor(0x5A, 0x8F, 0xD0), QColor(0x1E, 0x4E, 0x8C));
    HLblMessaggio->SetBorderColor(QColor(0x0E, 0x2E, 0x5C));
    HLblMessaggio->SetShadow(QColor(0x80, 0x80, 0x80), 3);
    HLblMessaggio->setMargin(3);
    // The label spans the animation width until SetTexts measures real text.
    HLblMessaggio->setMinimumWidth(Animate->width());
    HLblMessaggio->move(0, Animate->height() + 5);
    HLblMessaggio->resize(Animate->width(), 36);

    setMinimumWidth(Animate->width());
    resize(Animate->width(), HLblMessaggio->y() + HLblMessaggio->height());

    // The form's own start position: centred on the screen.
    const QRect screen = ScreenRect();
    move(screen.x() + (screen.width() - width()) / 2, screen.y() + (screen.height() - height()) / 2);

    SetColorKeyMask(this, QColor(FormColor));
    Animate->Play();
}

void TDialogWait::SetTexts(const QString &Caption, const QString &Message)
{
    FCaption = Caption;
    FMessage = Message;
    HLblMessaggio->SetHTMLText(WaitFormat.arg(Caption, Message));
    HLblMessaggio->AutoSizeToText();

    const int animWidth = Animate->width();
    // The label goes back to the left edge; the width settles first and the animation is centred
    // after.
    HLblMessaggio->move(0, HLblMessaggio->y());
    const int newWidth = qMax(HLblMessaggio->width(), animWidth);
    HLblMessaggio->resize(newWidth, HLblMessaggio->height());
    resize(newWidth, HLblMessaggio->y() + HLblMessaggio->height());

    // The animation goes to the middle and the window moves the other way by as much.
    const int newAnimLeft = int(std::lround((newWidth - animWidth) / 2.0));
    const int shift = newAnimLeft - Animate->x();
    Animate->move(newAnimLeft, 0);
    move(x() - shift, y());
}

void TDialogWait::PlaceAt(int X, int Y)
{
    // A repeat of the same point leaves the window where SetTexts shifted it, so the animation
    // does not jump.
    if (X == FPlacedX && Y == FPlacedY)
        return;
    FPlacedX = X;
    FPlacedY = Y;
    if (X == -1 && Y == -1) {
        const QRect screen = ScreenRect();
        move((screen.width() - width()) / 2, (screen.height() - height()) / 2);
    } else {
        // The animation sits at the top of the window, so Y - 28 puts its centre on Y.
        move(X - width() / 2, Y - Animate->height() / 2);
    }
}

void TDialogWait::changeEvent(QEvent *Event)
{
    QWidget::changeEvent(Event);
    // Only the current instance hides; a window already detached by HideWait may lose activation
    // while being hidden and must not touch the state again.
    if (Event->type() == QEvent::ActivationChange && !isActiveWindow() && State().Instance == this)
        HideWait();
}

void TDialogWait::mousePressEvent(QMouseEvent *Event)
{
    // The button is read before the base handler runs.
    const bool hide = Event->button() == Qt::LeftButton || Event->button() == Qt::RightButton;
    QWidget::mousePressEvent(Event);
    if (hide && State().Instance == this)
        HideWait();
}

// ---------------------------------------------------------------------------------------
// Routines

TDialogWait *WaitInstance() { return State().Instance.data(); }

void SetWaitCursorRoutines(std::function<void()> ShowHourglassRoutine, std::function<void()> NudgeCursorRoutine)
{
    State().ShowHourglass = std::move(ShowHourglassRoutine);
    State().NudgeCursor = std::move(NudgeCursorRoutine);
}

void ShowWait(const QString &Caption, const QString &Message, int X, int Y)
{
    TWaitState &state = State();
    QCoreApplication::processEvents();

    if (!state.Instance) {
        state.Instance = new TDialogWait();
        // Its animation keeps turning while a service call holds the GUI thread.
        AllowTimersDuringServiceCalls(state.Instance);
        if (!state.QuitHooked && qApp) {
            state.QuitHooked = true;
            QObject::connect(qApp, &QCoreApplication::aboutToQuit, qApp, &ReleaseAtProgramEnd);
        }
    }
    // A local QPointer, because show and activation can run this window's own handlers.
    const QPointer<TDialogWait> wnd = state.Instance;
    wnd->show();
    wnd->raise();
    wnd->activateWindow();

    // Saved even if the window is gone below, so UpdateWaitMessage can repeat them.
    state.LastCaption = Caption;
    state.LastMessage = Message;
    state.LastX = X;
    state.LastY = Y;

    // Reads null if the window was deleted while being shown and activated.
    if (!wnd)
        return;
    // When both are empty, a fixed default caption and message are shown; the saved texts stay
    // empty.
    if (Caption.isEmpty() && Message.isEmpty())
        wnd->SetTexts(QStringLiteral("Attendere"), QStringLiteral("Operazione in corso ..."));
    else
        wnd->SetTexts(Caption, Message);
    // Runs after SetTexts, so the placement uses the new size.
    wnd->PlaceAt(X, Y);
    UpdateColorKeyMask(wnd);
    // repaint paints at once instead of queuing, since the operation that follows may keep the
    // event loop busy.
    wnd->repaint();
    if (state.ShowHourglass)
        state.ShowHourglass();
}

void UpdateWaitMessage(const QString &Message)
{
    const TWaitState &state = State();
    const QString caption = state.LastCaption;
    // The caption is always the last one; only the message can change here.
    const QString message = Message.isEmpty() ? state.LastMessage : Message;
    ShowWait(caption, message, state.LastX, state.LastY);
}

void HideWait()
{
    TWaitState &state = State();
    // The cursor reset runs first, even when no window is shown.
    if (state.NudgeCursor)
        state.NudgeCursor();
    TDialogWait *wnd = state.Instance.data();
    // Instance is cleared before hide, so a deactivation caused by hide does not call HideWait
    // again through changeEvent.
    state.Instance = nullptr;
    if (wnd) {
        wnd->hide();
        // deleteLater, because HideWait is also called from the window's own changeEvent and
        // mousePressEvent.
        wnd->deleteLater();
    }
}
