/*
 * Gives the program a notification-area icon carrying a copy of the main window's menu, and paints
 * the program's icon when the application has none. At construction TWinTrayIcon copies the source
 * menu into its own popup and adds the icon if a tray exists; only then does it tell the main
 * window to clear its popup menu, so the menu is never left without a home. A polling timer adds
 * or removes the icon as the tray appears or vanishes, moving the menu between icon and main
 * window. A right-click opens the popup with a timer that hides it; a click or double click
 * restores the main window.
 */
#include "WTrayIcon.h"

#include <QApplication>
#include <QCursor>
#include <QHash>
#include <QIconEngine>
#include <QLinearGradient>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QStyle>
#include <QTimer>
#include <QWidget>
#include <exception>
#include <iterator>

#include "DMProgramma.h"
#include "WorkArea.h"

namespace {

bool PlatformHasTray()
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

// When set, the probe replaces the platform query in TrayAvailable; SetTrayProbe installs it and
// null falls back to Qt's check.
TWinTrayIcon::TTrayProbe g_trayProbe = nullptr;

bool TrayAvailable()
{
    return g_trayProbe ? g_trayProbe() : PlatformHasTray();
}

// Paints one square icon of side Size. At Size 16 the stroke is max(2, 1.92) = 2, the bar runs
// from x 4.48 to 11.52 at y 3.68, and the stem spans x 7 to 9 down to y 12.32.
QPixmap PaintIcon(int Size)
{
    QPixmap pixmap(Size, Size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // Inset by half a pixel so a 1-pixel outline lands on pixel centres instead of blurring across
    // two pixels.
    const QRectF box(0.5, 0.5, Size - 1.0, Size - 1.0);
    QLinearGradient fill(box.topLeft(), box.bottomLeft());
    fill.setColorAt(0, QColor(0x4f, 0x8f, 0xdf));
    fill.setColorAt(1, QColor(0x1f, 0x4f, 0x9f));
    QPainterPath round;
    round.addRoundedRect(box, Size * 0.22, Size * 0.22);
    p.fillPath(round, fill);
    p.setPen(QPen(QColor(0x10, 0x30, 0x60), Size >= 32 ? 1.5 : 1.0));
    p.drawPath(round);

    // The "T" of the program's name, drawn as its two strokes: no font to load and no glyph to
    // render at each size before the first window shows.
    const qreal stroke = qMax(2.0, Size * 0.12);
    const qreal top = Size * 0.23, bottom = Size * 0.77, half = Size * 0.22;
    const qreal middle = Size / 2.0;
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawRect(QRectF(middle - half, top, 2 * half, stroke));
    p.drawRect(QRectF(middle - stroke / 2, top, stroke, bottom - top));
    return pixmap;
}

} // namespace

namespace {

// The program's icon at the sizes that desktops ask for, each painted the first time it is
// asked for: the window system takes them all, the notification area one.
class TTaveloIconEngine : public QIconEngine
{
public:
    TTaveloIconEngine() = default;
    // Copies the cache too, so a clone does not repaint the sizes already painted.
    TTaveloIconEngine(const TTaveloIconEngine &Other) : QIconEngine(Other), FPainted(Other.FPainted) {}

    QIconEngine *clone() const override { return new TTaveloIconEngine(*this); }

    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override
    {
        QList<QSize> sizes;
        for (int size : Sizes)
            sizes << QSize(size, size);
        return sizes;
    }

    // The fitted side is scaled back into the wanted box: 20x20 fits 22, giving 20x20; 40x20 fits
    // 48, giving 20x20 to keep the square.
    QSize actualSize(const QSize &Wanted, QIcon::Mode, QIcon::State) override
    {
        const int side = Fitting(Wanted);
        return QSize(side, side).scaled(Wanted, Qt::KeepAspectRatio);
    }

    // Each side is painted once and cached in FPainted; a request between sizes is smoothly scaled
    // from the next larger one. Disabled or active modes go through the style only when a widgets
    // application exists, otherwise the normal pixmap is returned.
    QPixmap pixmap(const QSize &Wanted, QIcon::Mode Mode, QIcon::State) override
    {
        const int side = Fitting(Wanted);
        QPixmap &pm = FPainted[side];
        if (pm.isNull())
            pm = PaintIcon(side);
        QPixmap result = side == Wanted.width() && side == Wanted.height()
                             ? pm
                             : pm.scaled(Wanted, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        if (Mode != QIcon::Normal)
            if (auto *app = qobject_cast<QApplication *>(QCoreApplication::instance()))
                result = app->style()->generatedIconPixmap(Mode, result, nullptr);
        return result;
    }

    void paint(QPainter *Painter, const QRect &Rect, QIcon::Mode Mode, QIcon::State State) override
    {
        Painter->drawPixmap(Rect, pixmap(Rect.size(), Mode, State));
    }

private:
    static constexpr int Sizes[] = {16, 22, 24, 32, 48, 64, 128, 256};

    // The smallest size at least as large as the one wanted, else the largest.
    static int Fitting(const QSize &Wanted)
    {
        const int wanted = qMax(Wanted.width(), Wanted.height());
        for (int size : Sizes)
            if (size >= wanted)
                return size;
        return Sizes[std::size(Sizes) - 1];
    }

    QHash<int, QPixmap> FPainted;
};

} // namespace

// QIcon takes ownership of the engine.
QIcon TaveloIcon()
{
    return QIcon(new TTaveloIconEngine);
}

// Returns the probe it replaces so the caller can put it back.
TWinTrayIcon::TTrayProbe TWinTrayIcon::SetTrayProbe(TTrayProbe Probe)
{
    const TTrayProbe previous = g_trayProbe;
    g_trayProbe = Probe;
    return previous;
}

QString TWinTrayIcon::TipOfTitle(const QString &Title)
{
    return Title.left(TipLength);
}

// PopupMenu has no parent and is deleted by the destructor; the timers are children of this
// object.
TWinTrayIcon::TWinTrayIcon(QObject *Owner, QMenu *SourceMenu, TDMPrg *Prg)
    : QObject(Owner), PopupMenu(new QMenu), TimerClosePopup(new QTimer(this)), TimerTrayCheck(new QTimer(this)),
      FSourceMenu(SourceMenu), FPrg(Prg)
{
    setObjectName(QStringLiteral("WinTrayIcon"));
    PopupMenu->setObjectName(QStringLiteral("PopupMenu"));
    TimerClosePopup->setObjectName(QStringLiteral("TimerClosePopup"));
    TimerClosePopup->setInterval(ClosePopupInterval);
    // Exceptions are caught here because they must not leave a slot and run through Qt's event
    // loop.
    connect(TimerClosePopup, &QTimer::timeout, this, [this] {
        try {
            ClosePopupTick();
        } catch (const std::exception &e) {
            qWarning("tray menu timer: %s", e.what());
        }
    });
    // The timer belongs to the open menu: however the menu closes, it stops.
    connect(PopupMenu, &QMenu::aboutToHide, TimerClosePopup, &QTimer::stop);
    // A replaceable source of the mouse position; both users fall back to the cursor when it is
    // empty.
    MousePosition = [] { return QCursor::pos(); };

    FIcon = QApplication::windowIcon();
    if (FIcon.isNull())
        FIcon = TaveloIcon();
    FTipText = TipOfTitle(ProgramName + QLatin1Char(' ') + ProgramVersionStr);

    CopyMenu(SourceMenu);
    AddIcon();
    if (FTrayIcon) {
        if (IPrgMainWindow *main = MainWindow())
            main->ClearPopupMenu();
    }

    TimerTrayCheck->setObjectName(QStringLiteral("TimerTrayCheck"));
    TimerTrayCheck->setInterval(TrayCheckInterval);
    connect(TimerTrayCheck, &QTimer::timeout, this, [this] {
        try {
            CheckTray();
        } catch (const std::exception &e) {
            qWarning("tray check: %s", e.what());
        }
    });
    TimerTrayCheck->start();
}

TWinTrayIcon::~TWinTrayIcon()
{
    // Timers stop first so no tick touches the menu while it is being cleared, and the icon goes
    // before the menu is deleted.
    TimerTrayCheck->stop();
    TimerClosePopup->stop();
    PopupMenu->hide();
    PopupMenu->clear();
    RemoveIcon();
    delete PopupMenu;
}

void TWinTrayIcon::AddIcon()
{
    // No notification area: not reported, the program runs without an icon.
    if (!TrayAvailable())
        return;
    // Parented to this object but deleted explicitly by RemoveIcon, which also resets the pointer
    // that every check reads.
    FTrayIcon = new QSystemTrayIcon(FIcon, this);
    FTrayIcon->setToolTip(FTipText);
    connect(FTrayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason Reason) {
        try {
            IconActivated(Reason);
        } catch (const std::exception &e) {
            qWarning("tray icon: %s", e.what());
        }
    });
    FTrayIcon->show();
}

void TWinTrayIcon::RemoveIcon()
{
    if (!FTrayIcon)
        return;
    // The popup only opens from the icon, so its close timer and the popup go with it.
    TimerClosePopup->stop();
    PopupMenu->hide();
    FTrayIcon->hide();
    delete FTrayIcon;
    FTrayIcon = nullptr;
}

IPrgMainWindow *TWinTrayIcon::MainWindow() const
{
    return FPrg ? FPrg->MainWindow() : nullptr;
}

void TWinTrayIcon::CheckTray()
{
    const bool available = TrayAvailable();
    // AddIcon can still fail if the probe changes between calls, hence the second check of
    // FTrayIcon before moving the menu.
    if (available && !FTrayIcon) {
        AddIcon();
        // The menu moves to the icon.
        if (FTrayIcon) {
            if (IPrgMainWindow *main = MainWindow())
                main->ClearPopupMenu();
        }
    } else if (!available && FTrayIcon) {
        RemoveIcon();
        // No icon to right-click: the main window holds the menu again.
        if (IPrgMainWindow *main = MainWindow())
            main->RestorePopupMenu();
    }
}

void TWinTrayIcon::CopyMenu(QMenu *Source)
{
    // Recopying starts from empty; a null source leaves the popup without items.
    PopupMenu->clear();
    if (!Source)
        return;
    for (QAction *item : Source->actions()) {
        if (!item->menu()) {
            // The same action: its enabling, checking and caption follow the owner's updates.
            PopupMenu->addAction(item);
            continue;
        }
        // An item with sub-items comes without them: a plain item that follows the source
        // item and runs it.
        auto *copy = new QAction(PopupMenu);
        // Connected with the copy as context, so the updates stop once the copy is deleted with
        // the popup.
        const auto follow = [copy, item] {
            copy->setText(item->text());
            copy->setIcon(item->icon());
            copy->setToolTip(item->toolTip());
            copy->setEnabled(item->isEnabled());
            copy->setVisible(item->isVisible());
            copy->setCheckable(item->isCheckable());
            copy->setChecked(item->isChecked());
        };
        follow();
        connect(item, &QAction::changed, copy, follow);
        connect(copy, &QAction::triggered, item, [item] { item->trigger(); });
        PopupMenu->addAction(copy);
    }
}

void TWinTrayIcon::IconActivated(QSystemTrayIcon::ActivationReason Reason)
{
    switch (Reason) {
    case QSystemTrayIcon::Context:
        TimerClosePopup->start();
        // The timer starts with the popup; the aboutToHide connection stops it however the menu
        // closes.
        PopupMenu->popup(MousePosition ? MousePosition() : QCursor::pos());
        break;
    case QSystemTrayIcon::Trigger:
    case QSystemTrayIcon::DoubleClick:
        RestoreApplication();
        break;
    default:
        break;
    }
}

void TWinTrayIcon::ClosePopupTick()
{
    const QPoint mouse = MousePosition ? MousePosition() : QCursor::pos();
    QRect area;
    // The menu stays open while the mouse is outside the work area, where the tray usually sits,
    // or an item is highlighted; if the work area cannot be read it stays open too.
    const bool inWorkArea = WorkArea()->QueryWorkArea(area) && area.contains(mouse);
    if (!inWorkArea || PopupMenu->activeAction())
        return;
    TimerClosePopup->stop();
    PopupMenu->hide();
}

void TWinTrayIcon::RestoreApplication()
{
    // Nothing happens without a program or main window, or while the main window is meant to stay
    // hidden.
    if (!FPrg || !FPrg->MainWindow() || FPrg->MainWindow()->KeptHidden())
        return;
    QWidget *main = FPrg->MainWindow()->MainForm();
    if (!main || (main->isVisible() && !main->isMinimized()))
        return;
    // Only the minimized flag is cleared, so a maximized or full-screen state survives the
    // restore.
    main->setWindowState((main->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    main->show();
    main->raise();
    main->activateWindow();
}

void RegisterTrayIcon(TPrgParts &Parts)
{
    // The factory gives the icon no Qt owner: the returned pointer owns it. A SourceMenu that is
    // not a QMenu becomes null and yields an empty popup.
    Parts.CreateTrayIcon = [](TDMPrg &Prg, QObject *SourceMenu) -> std::unique_ptr<QObject> {
        return std::make_unique<TWinTrayIcon>(nullptr, qobject_cast<QMenu *>(SourceMenu), &Prg);
    };
}
