/*
 * Applies window styles to Qt widgets and places windows on the screen. A colour-key mask is kept
 * up to date by a helper object parented to the widget. SetColorKeyMask and UpdateColorKeyMask
 * find that helper again by its object name, so no other state is shared between them. Every
 * change of window type goes through SetWindowType, which shows the window again if setWindowFlags
 * hid it. The placement functions ask the X server, through Qt's XCB native interface, where a
 * window really stands, then centre or side-place another window and keep it inside the work area
 * of the matching screen.
 */
#include "WindowStyle.h"

#include <QApplication>
#include <QBitmap>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QScreen>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#include <cstdlib>
#include <QEvent>
#include <QImage>
#include <QPointer>
#include <QTimer>
#include <QWidget>

namespace {

// Keeps a window's colour-key mask in step with what it paints. A hidden window needs none
// until it shows: its mask is computed as it is shown, before it reaches the screen, and again
// (once, after the pending events) whenever the shown window is resized or laid out anew.
class TColorKeyMasker : public QObject
{
public:
    TColorKeyMasker(QWidget *Target, const QColor &Key) : QObject(Target), FTarget(Target), FKey(Key)
    {
        // FindMasker looks the helper up by this exact name, so the two strings must stay equal.
        setObjectName(QStringLiteral("ColorKeyMasker"));
        Target->installEventFilter(this);
        // A zero-interval single-shot timer folds a burst of resize and layout events into one
        // Update, run after the pending events are handled.
        FTimer.setSingleShot(true);
        FTimer.setInterval(0);
        connect(&FTimer, &QTimer::timeout, this, &TColorKeyMasker::Update);
        updateIfShown();
    }

    void SetKey(const QColor &Key)
    {
        FKey = Key;
        updateIfShown();
    }

    void Update()
    {
        FTimer.stop();
        if (!FTarget || FTarget->size().isEmpty())
            return;
        // FUpdating makes eventFilter ignore any events that clearMask and setMask send while the
        // mask is rebuilt, so they cannot restart the timer.
        FUpdating = true;
        FTarget->clearMask();
        // Scaling to size() leaves one image pixel per widget pixel, which is what setMask counts
        // in. The key is then matched with its alpha forced to 255, so it matches the opaque
        // pixels that were grabbed.
        const QImage image = FTarget->grab().toImage().scaled(FTarget->size());
        // As a bitmap, the pixels that match the key are the clear ones.
        const QBitmap keep = QBitmap::fromImage(image.createMaskFromColor(FKey.rgb() | 0xFF000000u, Qt::MaskInColor));
        const QRegion region(keep);
        // An all-key window keeps one pixel: an empty mask would show the whole window.
        FTarget->setMask(region.isEmpty() ? QRegion(0, 0, 1, 1) : region);
        FUpdating = false;
    }

protected:
    // Returns false in every case, so the target still gets each event it is sent.
    bool eventFilter(QObject *Watched, QEvent *Event) override
    {
        if (Watched == FTarget && !FUpdating) {
            switch (Event->type()) {
            case QEvent::Show:
                // sent before the window is put on the screen
                Update();
                break;
            case QEvent::Resize:
            case QEvent::LayoutRequest:
                // A hidden window is skipped here, because its Show event computes the mask
                // anyway.
                if (FTarget->isVisible())
                    FTimer.start();
                break;
            default:
                break;
            }
        }
        return false;
    }

private:
    void updateIfShown()
    {
        if (FTarget && FTarget->isVisible())
            Update();
    }

    QPointer<QWidget> FTarget;
    QColor FKey;
    QTimer FTimer;
    bool FUpdating = false;
};

TColorKeyMasker *FindMasker(QWidget *w)
{
    // Only a direct child counts, so a masker that belongs to a child widget is never taken for
    // this window's.
    return w->findChild<TColorKeyMasker *>(QStringLiteral("ColorKeyMasker"), Qt::FindDirectChildrenOnly);
}

void SetWindowType(QWidget *w, Qt::WindowFlags flags)
{
    // The early return on equal flags avoids the hide and show that setWindowFlags brings.
    if (w->windowFlags() == flags)
        return;
    const bool visible = w->isVisible();
    w->setWindowFlags(flags); // hides a visible window
    if (visible)
        w->show();
}

} // namespace

void SetColorKeyMask(QWidget *w, const QColor &key)
{
    if (!w)
        return;
    TColorKeyMasker *masker = FindMasker(w);
    // An invalid key deletes the masker and clears the mask. A valid key updates the existing
    // masker or creates one, which the widget then owns as its parent.
    if (!key.isValid()) {
        delete masker;
        w->clearMask();
        return;
    }
    if (masker)
        masker->SetKey(key);
    else
        new TColorKeyMasker(w, key);
}

void UpdateColorKeyMask(QWidget *w)
{
    // Does nothing for a null widget or one that has no masker.
    if (TColorKeyMasker *masker = w ? FindMasker(w) : nullptr)
        masker->Update();
}

void SetToolWindow(QWidget *w, bool on)
{
    if (!w)
        return;
    const Qt::WindowFlags flags = w->windowFlags();
    // Only the window-type bits change; every hint is kept. Turning the style off changes only a
    // Tool window, so for example a Qt::Dialog passed with on false stays a dialog.
    const Qt::WindowFlags hints = flags & ~Qt::WindowType_Mask;
    if (on)
        SetWindowType(w, hints | Qt::Tool);
    else if ((flags & Qt::WindowType_Mask) == Qt::Tool)
        SetWindowType(w, hints | Qt::Window);
}

void SetTopmost(QWidget *w, bool on)
{
    if (!w)
        return;
    Qt::WindowFlags flags = w->windowFlags();
    flags.setFlag(Qt::WindowStaysOnTopHint, on);
    // Through SetWindowType: a visible window is shown again with the new hint, and an unchanged
    // hint does nothing.
    SetWindowType(w, flags);
}

void SetAlpha(QWidget *w, int alpha0to255)
{
    if (!w)
        return;
    // The value is clamped first: 300 gives opacity 1.0, and 128 gives about 0.502.
    w->setWindowOpacity(qBound(0, alpha0to255, 255) / 255.0);
}

namespace {

// Where the X server has the window's client area: a window manager may place a window
// without the program learning it at once, so the program's own idea can be out of date.
bool ClientPositionOnScreen(QWidget *Window, QPoint &Position)
{
    auto *x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t *c = x11 ? x11->connection() : nullptr;
    // Returns false when Qt runs without an XCB connection, or when the widget has no native
    // window yet.
    if (!c || !Window->windowHandle())
        return false;
    const xcb_window_t window = xcb_window_t(Window->winId());
    // The geometry reply is used only for its root window, the frame of reference for the
    // translation below.
    xcb_get_geometry_reply_t *geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
    if (!geometry)
        return false;
    const xcb_window_t root = geometry->root;
    std::free(geometry);
    // Translating the client's point (0, 0) to root coordinates gives its place on the screen,
    // whatever frame windows the window manager has wrapped around it.
    xcb_translate_coordinates_reply_t *at =
        xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, root, 0, 0), nullptr);
    if (!at)
        return false;
    Position = QPoint(at->dst_x, at->dst_y);
    std::free(at);
    // In device pixels; the program counts in its own.
    const qreal ratio = Window->devicePixelRatioF();
    // For example, with a ratio of 2 the device position (1000, 600) becomes (500, 300).
    if (ratio > 0 && ratio != 1.0)
        Position = QPoint(qRound(Position.x() / ratio), qRound(Position.y() / ratio));
    return true;
}

} // namespace

QRect PlacedFrameGeometry(QWidget *w)
{
    // A QPointer is used because the nested event loops below run other events, which may delete
    // the window; each later check then sees null.
    QPointer<QWidget> window = w ? w->window() : nullptr;
    if (!window || !window->isVisible())
        return QRect();
    // Shown, but not yet on the screen: the window manager places it first, and the program
    // learns where once the window is exposed.
    QElapsedTimer waited;
    waited.start();
    // Polls in 10 ms local event loops until the window is exposed, hidden or minimised, or until
    // 2 s have passed.
    while (window && window->isVisible() && !window->isMinimized() && window->windowHandle() &&
           !window->windowHandle()->isExposed() && waited.elapsed() < 2000) {
        QEventLoop loop;
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (!window || !window->isVisible())
        return QRect();
    QRect frame = window->frameGeometry();
    QPoint client;
    if (ClientPositionOnScreen(window, client))
        frame.moveTopLeft(client - (window->geometry().topLeft() - frame.topLeft()));
    return frame;
}

void KeepPlacedPosition(QWidget *w)
{
    QWidget *window = w ? w->window() : nullptr;
    // Only a shown window in its normal state is moved.
    if (!window || !window->isVisible() || window->isMinimized() || window->isMaximized())
        return;
    const QRect placed = PlacedFrameGeometry(window);
    // The window moves only when the real position differs. An empty rectangle, from a window that
    // went away during the wait, never moves it.
    if (!placed.isEmpty() && placed.topLeft() != window->frameGeometry().topLeft())
        window->move(placed.topLeft());
}

QWidget *OwnerForDialog()
{
    QWidget *owner = QApplication::activeModalWidget();
    // A hidden modal widget does not count; the active window is taken in its place.
    if (!owner || !owner->isVisible())
        owner = QApplication::activeWindow();
    // A child widget is replaced by its top-level window.
    if (owner)
        owner = owner->window();
    if (owner && owner->isVisible())
        return owner;
    // As a last resort, a visible top-level widget with this object name.
    for (QWidget *t : QApplication::topLevelWidgets()) {
        if (t->isVisible() && t->objectName() == QLatin1String("TWinMainTavelo"))
            return t;
    }
    return nullptr;
}

namespace {

QRect WorkAreaOf(QWidget *Owner, const QRect &Frame)
{
    // The screen is chosen by the frame's centre, else the owner's screen, else the primary
    // screen; the result is an empty rectangle when there is no screen.
    QScreen *screen = nullptr;
    if (!Frame.isEmpty())
        screen = QGuiApplication::screenAt(Frame.center());
    if (!screen && Owner)
        screen = Owner->screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

QPoint KeptInside(QPoint TopLeft, QSize Size, const QRect &Area)
{
    if (Area.isEmpty())
        return TopLeft;
    // Right and bottom are inclusive, hence the +1. In an area 1920 wide, a window 400 wide at x
    // 1700 goes to min(1700, 1520) = 1520. A window larger than the area is pinned to the left or
    // top edge, because qMax is applied last.
    TopLeft.setX(qMax(Area.left(), qMin(TopLeft.x(), Area.right() + 1 - Size.width())));
    TopLeft.setY(qMax(Area.top(), qMin(TopLeft.y(), Area.bottom() + 1 - Size.height())));
    return TopLeft;
}

} // namespace

void CentreOverWindow(QWidget *w, QWidget *Owner, QSize Size)
{
    if (!w)
        return;
    // An invalid Size is taken from the window: its frame when it is shown, its client size
    // otherwise.
    if (!Size.isValid())
        Size = w->isVisible() ? w->frameGeometry().size() : w->size();
    // An owner whose window is w itself is ignored, so w is never centred over itself.
    const QRect frame = Owner && Owner->window() != w ? PlacedFrameGeometry(Owner) : QRect();
    const QRect area = WorkAreaOf(Owner, frame);
    QRect r(QPoint(0, 0), Size);
    r.moveCenter(frame.isEmpty() ? area.center() : frame.center());
    w->move(KeptInside(r.topLeft(), Size, area));
}

void PlaceBesideWindow(QWidget *w, QWidget *Owner)
{
    if (!w)
        return;
    const QSize size = w->isVisible() ? w->frameGeometry().size() : w->size();
    const QRect frame = Owner && Owner->window() != w ? PlacedFrameGeometry(Owner) : QRect();
    if (frame.isEmpty()) {
        // With no placed owner, WorkAreaOf falls back to the primary screen, and the window is
        // centred on its work area.
        CentreOverWindow(w, nullptr, size);
        return;
    }
    const QRect area = WorkAreaOf(Owner, frame);
    const int top = frame.top();
    constexpr int Gap = 8;
    // The right side is tried first. With frame.right() at 999, a width of 300 needs 999 + 1 + 8 +
    // 300 = 1308 to be at most area.right() + 1. Otherwise the left side is tried, and failing
    // both the window is centred.
    if (frame.right() + 1 + Gap + size.width() <= area.right() + 1)
        w->move(KeptInside(QPoint(frame.right() + 1 + Gap, top), size, area));
    else if (frame.left() - Gap - size.width() >= area.left())
        w->move(KeptInside(QPoint(frame.left() - Gap - size.width(), top), size, area));
    else
        CentreOverWindow(w, Owner, size);
}
