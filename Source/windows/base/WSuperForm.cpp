/*
 * Implements the form's life cycle: create and destroy hooks that run once each, and action lists
 * whose update handlers run on a timer and before menus show. It also forwards theme changes and
 * moves or resizes borderless windows. Create runs from New or, failing that, on the first show
 * the program makes; every such show then runs DoBeforeInitForm and InitForm. A move or resize
 * goes to the window system when it accepts it; otherwise this form's event filter drives a drag
 * by hand from the sender's mouse events until the button is released.
 */
#include "WSuperForm.h"

#include <QApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QWindow>
#include <algorithm>
#include <exception>

namespace {

// Dynamic property through which an action points back to the list holding it; UpdateAction finds
// the list from a bare action this way.
const char *const ActionListProperty = "TaveloActionList";

// Runs a hook from an event handler: no exception leaves the handler.
template <class F>
void guarded(F &&Hook)
{
    try {
        Hook();
    } catch (const std::exception &e) {
        qWarning("%s", e.what());
    } catch (...) {
        qWarning("unexpected exception in a form event");
    }
}

// Runs the update handlers of a menu's actions just before the menu shows.
class TMenuUpdater : public QObject
{
public:
    static void Install()
    {
        // One filter for the whole application, made on the first call once an application object
        // exists; with qApp as parent it lives as long as the application.
        static TMenuUpdater *updater = nullptr;
        if (!updater && qApp) {
            updater = new TMenuUpdater(qApp);
            qApp->installEventFilter(updater);
        }
    }

protected:
    using QObject::QObject;

    bool eventFilter(QObject *Watched, QEvent *Event) override
    {
        if (Event->type() == QEvent::Show) {
            if (auto *menu = qobject_cast<QMenu *>(Watched)) {
                for (QAction *a : menu->actions())
                    TActionList::UpdateAction(a);
            }
        }
        // Never consumes the event: the menu shows as usual after its handlers ran.
        return false;
    }
};

} // namespace

// ---- actions ----

TActionList::TActionList(QWidget *Owner) : QObject(Owner), FOwner(Owner)
{
    setObjectName(QStringLiteral("ActionLs"));
    TMenuUpdater::Install();
    // The timer runs for the list's whole life; Idle skips the work while the owner is hidden.
    FIdleTimer.setInterval(IdleInterval);
    connect(&FIdleTimer, &QTimer::timeout, this, &TActionList::Idle);
    FIdleTimer.start();
}

TActionList::~TActionList()
{
    FIdleTimer.stop();
    // Clears the back pointer only on actions that still point here, since an action added to a
    // later list points there instead.
    for (const TEntry &e : FEntries) {
        if (e.Action && e.Action->property(ActionListProperty).value<QObject *>() == this)
            e.Action->setProperty(ActionListProperty, QVariant());
    }
}

QAction *TActionList::Add(QAction *Action, TUpdateHandler OnUpdate)
{
    if (!Action)
        return nullptr;
    // Duplicates are not checked: the same action added twice keeps two entries, and UpdateActions
    // runs both handlers.
    FEntries.append({Action, std::move(OnUpdate)});
    Action->setProperty(ActionListProperty, QVariant::fromValue<QObject *>(this));
    return Action;
}

void TActionList::SetOnUpdate(QAction *Action, TUpdateHandler OnUpdate)
{
    // Replaces the handler of the action's first entry; an action not listed yet is added, which
    // also sets its back pointer.
    for (TEntry &e : FEntries) {
        if (e.Action == Action) {
            e.OnUpdate = std::move(OnUpdate);
            return;
        }
    }
    Add(Action, std::move(OnUpdate));
}

QList<QAction *> TActionList::Actions() const
{
    QList<QAction *> list;
    for (const TEntry &e : FEntries) {
        // Entries whose action was deleted stay in the list with a null pointer and are skipped.
        if (e.Action)
            list << e.Action.data();
    }
    return list;
}

void TActionList::UpdateActions()
{
    // Works on a copy, so a handler that adds or changes entries does not disturb this loop; such
    // changes take effect on the next run.
    const QList<TEntry> entries = FEntries;
    for (const TEntry &e : entries) {
        if (e.Action && e.OnUpdate)
            guarded([&] { e.OnUpdate(e.Action.data()); });
    }
}

bool TActionList::UpdateAction(QAction *Action)
{
    if (!Action)
        return false;
    auto *list = qobject_cast<TActionList *>(Action->property(ActionListProperty).value<QObject *>());
    if (!list)
        return false;
    for (const TEntry &e : list->FEntries) {
        if (e.Action == Action && e.OnUpdate) {
            // The handler is copied out of the entry, so it stays alive even if the list changes
            // while it runs.
            const TUpdateHandler handler = e.OnUpdate;
            guarded([&] { handler(Action); });
            return true;
        }
    }
    return false;
}

void TActionList::Idle()
{
    // Also false once the owner was deleted, since FOwner is a QPointer.
    if (FOwner && FOwner->isVisible())
        UpdateActions();
}

// ---- the form ----

TWinSuperForm::TWinSuperForm(QWidget *Parent, Qt::WindowFlags Flags) : TDialogRibbon(Parent, Flags)
{
    ActionLs = new TActionList(this);
    setMouseTracking(true);
}

TWinSuperForm::~TWinSuperForm() = default;

void TWinSuperForm::Free(TWinSuperForm *Form)
{
    if (!Form)
        return;
    Form->FormDestroy();
    delete Form;
}

void TWinSuperForm::FormCreate()
{
    // New and the first show both come here; DoCreate runs at most once.
    if (FCreated)
        return;
    FCreated = true;
    DoCreate();
}

void TWinSuperForm::FormDestroy()
{
    // Destroy runs only after a create and at most once, whether Free, Release or both are called.
    if (!FCreated || FDestroyed)
        return;
    FDestroyed = true;
    DoDestroy();
}

void TWinSuperForm::DoCreate()
{
    // The theme and text objects exist only between DoCreate and DoDestroy; Theme() and TextObj()
    // return null outside that span.
    FInThemeChange = false;
    FTextObj = std::make_unique<TFmtTxtObj>();
    FTheme = std::make_unique<TQsWinTheme>();
    // Objects, then actions, then layout: a later hook can rely on what an earlier one made.
    DoCreateObjects();
    DoCreateActions();
    DoCreateLayout();
}

void TWinSuperForm::DoCreateObjects() {}
void TWinSuperForm::DoCreateActions() {}
void TWinSuperForm::DoCreateLayout() {}
void TWinSuperForm::DoBeforeInitForm() {}

void TWinSuperForm::DoDestroy()
{
    FTheme.reset();
    FTextObj.reset();
}

void TWinSuperForm::DoShow()
{
    DoBeforeInitForm();
    InitForm();
}

void TWinSuperForm::DoClose(TCloseAction &Action) {}

void TWinSuperForm::DoCloseQuery(bool &CanClose)
{
    // The default lets every close go ahead; a window overrides it to veto.
    CanClose = true;
}

void TWinSuperForm::DoMouseMove(Qt::KeyboardModifiers Shift, int X, int Y) {}
void TWinSuperForm::DoResize() {}

void TWinSuperForm::ThemeChanged()
{
    // Qt keeps no theme state of its own to refresh: only the enclosing form's colours count.
    if (!FTheme)
        return;
    // Copies the theme of the nearest enclosing TWinSuperForm, passing over plain widgets; a form
    // with no such ancestor keeps its own theme unchanged.
    for (QWidget *p = parentWidget(); p; p = p->parentWidget()) {
        if (auto *form = qobject_cast<TWinSuperForm *>(p)) {
            FTheme->Assign(form->Theme());
            return;
        }
    }
}

void TWinSuperForm::UpdateActionList(bool Recursive)
{
    if (Recursive) {
        QWidget *top = window();
        // Depth first over the whole window: each child form's list is updated after those of its
        // descendants, and the top form's list last.
        std::function<void(QWidget *)> walk = [&walk](QWidget *W) {
            // Children are collected as QPointers before recursing, so one that a handler deletes
            // is skipped instead of visited.
            QList<QPointer<QWidget>> children;
            for (QObject *c : W->children()) {
                if (auto *cw = qobject_cast<QWidget *>(c))
                    children << cw;
            }
            for (const QPointer<QWidget> &c : children) {
                if (!c)
                    continue;
                walk(c);
                if (auto *form = qobject_cast<TWinSuperForm *>(c.data()))
                    form->UpdateActionList(false);
            }
        };
        walk(top);
        // When this form is itself the window, its list runs here and once more at the end.
        if (auto *form = qobject_cast<TWinSuperForm *>(top))
            form->UpdateActionList(false);
    }
    ActionLs->UpdateActions();
}

void TWinSuperForm::InitForm()
{
    ThemeChanged();
}

void TWinSuperForm::AfterCreate() {}
void TWinSuperForm::BeforeFree() {}

void TWinSuperForm::FormCloseQuery(bool &CanClose)
{
    DoCloseQuery(CanClose);
}

void TWinSuperForm::FormClose(TCloseAction &Action)
{
    DoClose(Action);
}

void TWinSuperForm::Release()
{
    // The destroy hook runs before the base Release is called.
    FormDestroy();
    TDialogRibbon::Release();
}

void TWinSuperForm::showEvent(QShowEvent *Event)
{
    TDialogRibbon::showEvent(Event);
    // Shows from the window system, such as restoring from minimized, and shows through ShowAgain
    // run no hooks.
    if (Event->spontaneous() || FShowingAgain)
        return;
    guarded([this] {
        // A form built with plain new instead of New gets its create hook on its first show.
        if (!FCreated)
            FormCreate();
        DoShow();
    });
}

void TWinSuperForm::ShowAgain()
{
    // The previous value is saved, so a nested ShowAgain restores it instead of clearing it.
    const bool was = FShowingAgain;
    FShowingAgain = true;
    show();
    FShowingAgain = was;
}

void TWinSuperForm::SetStayOnTop(bool On)
{
    // Returns early when the flag already matches, so a shown window is not taken down for
    // nothing.
    if (windowFlags().testFlag(Qt::WindowStaysOnTopHint) == On)
        return;
    // Changing window flags hides a shown window; its geometry is saved first and set back before
    // it is shown again.
    const bool shown = isVisible();
    const QRect bounds = geometry();
    setWindowFlag(Qt::WindowStaysOnTopHint, On);
    if (!shown)
        return;
    setGeometry(bounds);
    ShowAgain();
}

void TWinSuperForm::resizeEvent(QResizeEvent *Event)
{
    TDialogRibbon::resizeEvent(Event);
    guarded([this] { DoResize(); });
}

void TWinSuperForm::mouseMoveEvent(QMouseEvent *Event)
{
    // The point passed to DoMouseMove is widget-local, rounded to whole pixels.
    const QPoint p = Event->position().toPoint();
    guarded([&] { DoMouseMove(Event->modifiers(), p.x(), p.y()); });
    TDialogRibbon::mouseMoveEvent(Event);
}

void TWinSuperForm::changeEvent(QEvent *Event)
{
    // Theme and palette changes never reach the base class. The flag stops a PaletteChange raised
    // while ThemeChanged runs from calling it again, and the repaint happens either way.
    if (Event->type() == QEvent::ThemeChange || Event->type() == QEvent::PaletteChange) {
        if (!FInThemeChange) {
            FInThemeChange = true;
            guarded([this] { ThemeChanged(); });
            FInThemeChange = false;
        }
        update();
        return;
    }
    TDialogRibbon::changeEvent(Event);
}

// ---- borderless move and resize ----

int TWinSuperForm::BorderZone(int X, int Y, int W, int H)
{
    // A point outside 0..W and 0..H has no zone.
    if (X < 0 || Y < 0 || X > W || Y > H)
        return 0;
    // With BorderBand 16 and W 400, X 0..16 is left, 17..383 middle and 384..400 right; X 390, Y 5
    // gives top-right, 6.
    const bool left = X <= BorderBand;
    const bool right = X >= W - BorderBand;
    const bool middle = X > BorderBand && X < W - BorderBand;
    const bool top = Y <= BorderBand;
    const bool bottom = Y >= H - BorderBand;
    int zone = 0;
    if (left)
        zone = top ? 5 : bottom ? 7 : 1;
    else if (middle)
        zone = top ? 2 : bottom ? 4 : 0;
    // Checked after left: on a form narrower than two bands a point can be both, and right wins.
    if (right)
        zone = top ? 6 : bottom ? 8 : 3;
    return zone;
}

Qt::Edges TWinSuperForm::ZoneEdges(int Zone)
{
    switch (Zone) {
    case 1: return Qt::LeftEdge;
    case 2: return Qt::TopEdge;
    case 3: return Qt::RightEdge;
    case 4: return Qt::BottomEdge;
    case 5: return Qt::TopEdge | Qt::LeftEdge;
    case 6: return Qt::TopEdge | Qt::RightEdge;
    case 7: return Qt::BottomEdge | Qt::LeftEdge;
    case 8: return Qt::BottomEdge | Qt::RightEdge;
    default: return {};
    }
}

Qt::CursorShape TWinSuperForm::ZoneCursor(int Zone)
{
    switch (Zone) {
    case 1:
    case 3: return Qt::SizeHorCursor;
    case 2:
    case 4: return Qt::SizeVerCursor;
    case 5:
    case 8: return Qt::SizeFDiagCursor;
    case 6:
    case 7: return Qt::SizeBDiagCursor;
    default: return Qt::ArrowCursor;
    }
}

int TWinSuperForm::ZoneOf(QWidget *Control, int X, int Y) const
{
    if (!Control)
        return 0;
    QPoint p(X, Y);
    // A point of a descendant is mapped directly; any other control's point goes through global
    // coordinates.
    if (Control != this)
        p = isAncestorOf(Control) ? Control->mapTo(this, p) : mapFromGlobal(Control->mapToGlobal(p));
    return BorderZone(p.x(), p.y(), width(), height());
}

void TWinSuperForm::OnMouseDownMoveForm(QObject *Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift, int X,
                                        int Y)
{
    auto *control = qobject_cast<QWidget *>(Sender);
    if (control)
        control->releaseMouse();
    // The system move is tried first unless the form moves itself. It needs a top-level window
    // with a native handle and may be refused, and then the drag by hand follows.
    if (!FMovesItself && isWindow() && windowHandle() && windowHandle()->startSystemMove())
        return;
    QWidget *s = control ? control : this;
    // The start point is kept in global coordinates, so later positions are measured against the
    // screen and not against a widget that moves.
    FDrag.StartGlobal = s->mapToGlobal(QPoint(X, Y));
    StartManualDrag(s, {});
}

void TWinSuperForm::OnMouseDownResizeForm(QObject *Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift, int X,
                                          int Y)
{
    auto *control = qobject_cast<QWidget *>(Sender);
    if (!control)
        return;
    const int zone = ZoneOf(control, X, Y);
    // A press outside every border zone does nothing here.
    if (zone == 0)
        return;
    control->releaseMouse();
    if (!FMovesItself && isWindow() && windowHandle() && windowHandle()->startSystemResize(ZoneEdges(zone)))
        return;
    FDrag.StartGlobal = control->mapToGlobal(QPoint(X, Y));
    StartManualDrag(control, ZoneEdges(zone));
}

void TWinSuperForm::OnMouseMoveSetResizeCursor(QObject *Sender, Qt::KeyboardModifiers Shift, int X, int Y)
{
    auto *control = qobject_cast<QWidget *>(Sender);
    if (!control)
        return;
    const int zone = ZoneOf(control, X, Y);
    if (zone == 0)
        control->unsetCursor();
    else
        control->setCursor(ZoneCursor(zone));
}

void TWinSuperForm::BindMoveForm(QWidget *Control)
{
    // Each control is bound once; null is ignored.
    if (!Control || FMoveControls.contains(Control))
        return;
    FMoveControls << Control;
    Control->installEventFilter(this);
}

void TWinSuperForm::BindResizeForm(QWidget *Control)
{
    if (!Control || FResizeControls.contains(Control))
        return;
    FResizeControls << Control;
    // Mouse tracking sends move events while no button is held, which the cursor update needs.
    Control->setMouseTracking(true);
    Control->installEventFilter(this);
}

void TWinSuperForm::StartManualDrag(QWidget *Sender, Qt::Edges Edges)
{
    FDrag.Active = true;
    FDrag.Sender = Sender;
    FDrag.Edges = Edges;
    // For a window this is the frame geometry, so the mouse offsets apply to its outer corner.
    FDrag.StartGeometry = isWindow() ? frameGeometry() : geometry();
    Sender->installEventFilter(this);
}

void TWinSuperForm::ManualDragTo(const QPoint &GlobalPos)
{
    const QPoint d = GlobalPos - FDrag.StartGlobal;
    const QRect g0 = FDrag.StartGeometry;
    // No edges means a plain move by the offset: a start of (100, 50) and a mouse offset of (30,
    // -10) give (130, 40).
    if (!FDrag.Edges) {
        move(g0.topLeft() + d);
        return;
    }
    // A minimum of at least 1 keeps the rectangle from turning inside out.
    const int minW = std::max(minimumWidth(), 1);
    const int minH = std::max(minimumHeight(), 1);
    int left = g0.left(), top = g0.top(), right = g0.right(), bottom = g0.bottom();
    // Each dragged edge follows the mouse but stops at the minimum size: with left 100, right 499,
    // minW 200 and d.x 350, left becomes min(450, 300) = 300, giving a width of 200.
    if (FDrag.Edges & Qt::LeftEdge)
        left = std::min(left + d.x(), right - minW + 1);
    if (FDrag.Edges & Qt::RightEdge)
        right = std::max(right + d.x(), left + minW - 1);
    if (FDrag.Edges & Qt::TopEdge)
        top = std::min(top + d.y(), bottom - minH + 1);
    if (FDrag.Edges & Qt::BottomEdge)
        bottom = std::max(bottom + d.y(), top + minH - 1);
    const QRect frame(QPoint(left, top), QPoint(right, bottom));
    if (isWindow()) {
        // The frame moves by the change of its corner; the client keeps the frame's margins.
        const QRect fg = frameGeometry(), cg = geometry();
        // The margins are the frame's border around the client; a 30-pixel title bar gives a top
        // margin of 30, so the client is placed 30 below the new frame top.
        const QMargins m(cg.left() - fg.left(), cg.top() - fg.top(), fg.right() - cg.right(), fg.bottom() - cg.bottom());
        setGeometry(frame.marginsRemoved(m));
    } else {
        setGeometry(frame);
    }
}

bool TWinSuperForm::eventFilter(QObject *Watched, QEvent *Event)
{
    const QEvent::Type type = Event->type();
    // While a drag by hand runs, the sender's moves and its release are consumed; the release
    // applies the last position and ends the drag.
    if (FDrag.Active && Watched == FDrag.Sender) {
        auto *me = static_cast<QMouseEvent *>(Event);
        if (type == QEvent::MouseMove) {
            ManualDragTo(me->globalPosition().toPoint());
            return true;
        }
        if (type == QEvent::MouseButtonRelease) {
            ManualDragTo(me->globalPosition().toPoint());
            FDrag.Active = false;
            return true;
        }
    }
    if (type == QEvent::MouseButtonPress || type == QEvent::MouseMove) {
        auto *control = qobject_cast<QWidget *>(Watched);
        auto *me = static_cast<QMouseEvent *>(Event);
        const QPoint p = me->position().toPoint();
        // A control bound both ways resizes inside a border zone and moves elsewhere.
        const bool resizer = control && FResizeControls.contains(control);
        const bool mover = control && FMoveControls.contains(control);
        if (type == QEvent::MouseButtonPress) {
            bool handled = false;
            guarded([&] {
                if (resizer && ZoneOf(control, p.x(), p.y()) != 0) {
                    OnMouseDownResizeForm(control, me->button(), me->modifiers(), p.x(), p.y());
                    handled = true;
                } else if (mover) {
                    OnMouseDownMoveForm(control, me->button(), me->modifiers(), p.x(), p.y());
                    handled = true;
                }
            });
            // Only a press that started a move or a resize is consumed; every other press reaches
            // the control.
            if (handled)
                return true;
        } else if (type == QEvent::MouseMove && resizer && me->buttons() == Qt::NoButton) {
            guarded([&] { OnMouseMoveSetResizeCursor(control, me->modifiers(), p.x(), p.y()); });
        }
    }
    return TDialogRibbon::eventFilter(Watched, Event);
}
