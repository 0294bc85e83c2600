// The base forms offscreen: the hooks and the two-step create and free, close handling, the
// theme taken from the enclosing form, action updates, border zones with borderless move and
// resize, the modal run, position memory and modal registration with the data module.
#include "TestSupport.h"
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QScreen>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>
#include <vector>

#include "DMProgramma.h"
#include "DlgRibbon.h"
#include "MessageBox.h"
#include "RegistryDefault.h"
#include "WSuper.h"
#include "WSuperForm.h"


namespace {

// Runs pending events first and then delivers deferred deletes, so a form closed with caFree or
// queued with deleteLater is really gone before the next check.
void Flush()
{
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}


// No box ever waits for a click here.
class TSilentBoxes : public IMessageBoxPresenter
{
public:
    // Installs itself as the message box presenter and restores the previous one when destroyed,
    // so instances must nest like scopes.
    TSilentBoxes() { FPrevious = SetMessageBoxPresenter(this); }
    ~TSilentBoxes() override { SetMessageBoxPresenter(FPrevious); }
    // Records the text and answers IDOK at once, so code that asks for confirmation carries on
    // without a click.
    int ShowMessage(const QString &Text, const QString &, unsigned) override
    {
        Texts << Text;
        return IDOK;
    }
    QStringList Texts;

private:
    IMessageBoxPresenter *FPrevious;
};

// A form that logs its hooks.
class TLogForm : public TWinSuperForm
{
public:
    // The log is not owned and must outlive the form; passing a parent with Qt::Widget instead of
    // the default Qt::Window makes the form a docked one.
    explicit TLogForm(std::vector<QString> *Log, QWidget *Parent = nullptr, Qt::WindowFlags Flags = Qt::Window)
        : TWinSuperForm(Parent, Flags), FLog(Log)
    {
    }
    void DoCreate() override
    {
        FLog->push_back("DoCreate");
        TWinSuperForm::DoCreate();
    }
    void DoDestroy() override
    {
        FLog->push_back("DoDestroy");
        TWinSuperForm::DoDestroy();
    }
    void DoShow() override
    {
        FLog->push_back("DoShow");
        TWinSuperForm::DoShow();
    }
    void InitForm() override
    {
        FLog->push_back("InitForm");
        TWinSuperForm::InitForm();
    }
    void ThemeChanged() override
    {
        // InThemeChange tells apart the call made while a theme or palette event is handled from
        // the one made after a show, which the tests expect as two different log entries.
        FLog->push_back(InThemeChange() ? "ThemeChanged (message)" : "ThemeChanged");
        TWinSuperForm::ThemeChanged();
    }
    void DoCloseQuery(bool &CanClose) override
    {
        // The base query runs first, but its answer is then overwritten by AllowClose, so the test
        // alone decides whether the close goes ahead.
        FLog->push_back("DoCloseQuery");
        TWinSuperForm::DoCloseQuery(CanClose);
        CanClose = AllowClose;
    }
    void DoClose(TCloseAction &Action) override
    {
        // The base DoClose is not called; the action is whatever the test set, caHide unless
        // changed.
        FLog->push_back("DoClose");
        Action = CloseAction;
    }
    void DoResize() override { FLog->push_back("DoResize"); }
    void DoMouseMove(Qt::KeyboardModifiers, int X, int Y) override
    {
        FLog->push_back(QString("DoMouseMove %1,%2").arg(X).arg(Y));
    }

    bool AllowClose = true;
    TCloseAction CloseAction = caHide;

private:
    std::vector<QString> *FLog;
};

// A window with a position record of its own (the record goes by the exact class name).
class TWinMessages : public TWinSuper
{
    Q_OBJECT
public:
    using TWinSuper::TWinSuper;
};

// Used to check that a position record is matched by the exact class name and not inherited.
class TWinMessagesChild : public TWinMessages
{
    Q_OBJECT
public:
    using TWinMessages::TWinMessages;
};

// A release carries no held buttons; a move carries NoButton as its own button but still lists
// Button as held, so a move with LeftButton reads as a drag and one with NoButton as a hover. The
// event is delivered synchronously.
void SendMouse(QWidget *W, QEvent::Type Type, QPoint Local, QPoint Global, Qt::MouseButton Button = Qt::LeftButton)
{
    const Qt::MouseButtons buttons = Type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(Button);
    QMouseEvent e(Type, QPointF(Local), QPointF(Global), Type == QEvent::MouseMove ? Qt::NoButton : Button, buttons,
                  Qt::NoModifier);
    QCoreApplication::sendEvent(W, &e);
}

} // namespace

TEST(BaseForms, BorderZones)
{
    // Zones as the table uses them: 0 inside, 1 left, 2 top, 3 right, 4 bottom, 5 top-left, 6
    // top-right, 7 bottom-left, 8 bottom-right. Each band is 16 pixels from the edge and includes
    // the edge itself: in 400x300, x 16 is still zone 5 but 17 is 0, and y 284 is zone 4 but 283
    // is 0. Points outside the rectangle, such as x 401 or y -1, give 0.
    const struct
    {
        int X, Y, W, H, Zone;
    } cases[] = {
        {16, 16, 400, 300, 5},  {17, 17, 400, 300, 0},  {0, 0, 400, 300, 5},     {0, 150, 400, 300, 1},
        {0, 300, 400, 300, 7},  {200, 0, 400, 300, 2},  {200, 300, 400, 300, 4}, {200, 284, 400, 300, 4},
        {200, 283, 400, 300, 0}, {400, 0, 400, 300, 6}, {384, 150, 400, 300, 3}, {383, 150, 400, 300, 0},
        {400, 300, 400, 300, 8}, {390, 290, 400, 300, 8}, {5, 290, 400, 300, 7},
        {15, 3, 30, 300, 6},    // a narrow form: the right band wins
        {15, 150, 30, 300, 3},  {15, 295, 30, 300, 8},
        {401, 150, 400, 300, 0}, {-1, 150, 400, 300, 0}, {200, -1, 400, 300, 0}, {5, 301, 400, 300, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TWinSuperForm::BorderZone(c.X, c.Y, c.W, c.H), c.Zone) << c.X << "," << c.Y << " in " << c.W << "x" << c.H;

    // ZoneEdges turns a corner zone into the two Qt edges a system resize would need, and
    // ZoneCursor picks the cursor: the top-right and bottom-left diagonal uses SizeBDiag, the
    // other SizeFDiag.
    EXPECT_EQ(TWinSuperForm::ZoneEdges(8), Qt::BottomEdge | Qt::RightEdge);
    EXPECT_EQ(TWinSuperForm::ZoneEdges(6), Qt::TopEdge | Qt::RightEdge);
    EXPECT_EQ(TWinSuperForm::ZoneCursor(1), Qt::SizeHorCursor);
    EXPECT_EQ(TWinSuperForm::ZoneCursor(4), Qt::SizeVerCursor);
    EXPECT_EQ(TWinSuperForm::ZoneCursor(6), Qt::SizeBDiagCursor);
    EXPECT_EQ(TWinSuperForm::ZoneCursor(8), Qt::SizeFDiagCursor);
}

TEST(BaseForms, HooksRunInTheirEventsAndNeverInConstruction)
{
    std::vector<QString> log;
    {
        // A form built with a plain constructor runs no hook and has no theme; only New runs
        // DoCreate, which creates the theme and the text object.
        TLogForm plain(&log);
        EXPECT_TRUE(log.empty());
        EXPECT_EQ(plain.Theme(), nullptr);
    }
    EXPECT_TRUE(log.empty());

    TLogForm *f = TWinSuperForm::New<TLogForm>(&log);
    EXPECT_EQ(log, (std::vector<QString>{"DoCreate"}));
    ASSERT_NE(f->Theme(), nullptr);
    ASSERT_NE(f->TextObj(), nullptr);
    EXPECT_EQ(f->Theme()->Colors[0], clNone);
    // AfterCreate is the second step of creation and is called by the test after New has returned.
    f->AfterCreate();

    log.clear();
    f->resize(300, 200);
    f->show();
    Flush();
    // A show produces exactly one DoShow, followed directly by InitForm and then the show's
    // ThemeChanged; DoResize also appears, from the resize before the show.
    EXPECT_EQ(std::count(log.begin(), log.end(), "DoShow"), 1);
    const auto show = std::find(log.begin(), log.end(), "DoShow");
    ASSERT_NE(show, log.end());
    EXPECT_EQ(*(show + 1), "InitForm");
    EXPECT_EQ(*(show + 2), "ThemeChanged");
    EXPECT_NE(std::find(log.begin(), log.end(), "DoResize"), log.end());

    log.clear();
    SendMouse(f, QEvent::MouseMove, QPoint(30, 40), f->mapToGlobal(QPoint(30, 40)), Qt::NoButton);
    EXPECT_EQ(log, (std::vector<QString>{"DoMouseMove 30,40"}));

    // Closing asks first; a refusal or caNone keeps the window.
    const struct
    {
        bool Allow;
        TCloseAction Action;
        std::vector<QString> Log;
        bool Visible;
    } closes[] = {
        {false, caHide, {"DoCloseQuery"}, true},
        {true, caNone, {"DoCloseQuery", "DoClose"}, true},
        {true, caHide, {"DoCloseQuery", "DoClose"}, false},
    };
    // Each row shows and flushes again first, so a hide from the previous row cannot affect the
    // next.
    for (const auto &c : closes) {
        f->show();
        Flush();
        log.clear();
        f->AllowClose = c.Allow;
        f->CloseAction = c.Action;
        f->close();
        EXPECT_EQ(log, c.Log) << c.Action;
        EXPECT_EQ(f->isVisible(), c.Visible) << c.Action;
    }

    log.clear();
    // BeforeFree logs no hook; the single DoDestroy comes from Free, the second step of freeing.
    f->BeforeFree();
    TWinSuperForm::Free(f);
    EXPECT_EQ(log, (std::vector<QString>{"DoDestroy"}));

    // caFree: the form frees itself, its destroy hook included.
    log.clear();
    // A QPointer is used because a caFree close deletes the form later, through the deferred
    // delete that Flush delivers.
    QPointer<TLogForm> g = TWinSuperForm::New<TLogForm>(&log);
    g->CloseAction = caFree;
    g->show();
    g->close();
    Flush();
    EXPECT_TRUE(g.isNull());
    EXPECT_EQ(std::count(log.begin(), log.end(), "DoDestroy"), 1);
}

TEST(BaseForms, ADockedFormTakesTheEnclosingFormsThemeOnShowAndOnThemeMessages)
{
    std::vector<QString> log;
    TLogForm *outer = TWinSuperForm::New<TLogForm>(&log);
    outer->Theme()->Colors.fill(0x00112233);
    // Created in the outer form's client area as a child widget, which makes it a docked form with
    // outer as its enclosing form.
    TLogForm *docked = TWinSuperForm::New<TLogForm>(&log, outer->ClientArea(), Qt::Widget);
    TLogForm *alone = TWinSuperForm::New<TLogForm>(&log);
    outer->show();
    alone->show();
    Flush();
    // On show the docked form copies the enclosing colours, while a standalone form keeps clNone
    // in every entry.
    EXPECT_EQ(docked->Theme()->Colors[7], 0x00112233);
    EXPECT_EQ(alone->Theme()->Colors[7], clNone);
    EXPECT_EQ(outer->Theme()->Colors[0], 0x00112233);

    // A theme change and a colour change both copy the enclosing colours again.
    for (QEvent::Type type : {QEvent::ThemeChange, QEvent::PaletteChange}) {
        // Adding the event type makes each pass write a different colour, so the check proves the
        // copy was made again for that very event.
        outer->Theme()->Colors[3] = 0x00445566 + type;
        log.clear();
        QEvent e(type);
        QCoreApplication::sendEvent(docked, &e);
        EXPECT_EQ(docked->Theme()->Colors[3], 0x00445566 + type) << type;
        EXPECT_EQ(log, (std::vector<QString>{"ThemeChanged (message)"})) << type;
        // The theme-change state is set only while the event is being handled and is cleared once
        // it returns.
        EXPECT_FALSE(docked->InThemeChange());
    }

    TQsWinTheme copy;
    // Assign with null resets every colour to clNone; with a theme it copies that theme's colours.
    copy.Assign(nullptr);
    EXPECT_EQ(copy.Colors[0], clNone);
    copy.Assign(outer->Theme());
    EXPECT_EQ(copy.Colors[1], 0x00112233);

    TWinSuperForm::Free(alone);
    TWinSuperForm::Free(outer);
}

TEST(BaseForms, ActionUpdatesRunOnDemandBeforeMenusAndWhileIdle)
{
    std::vector<QString> log;
    TLogForm *outer = TWinSuperForm::New<TLogForm>(&log);
    TLogForm *docked = TWinSuperForm::New<TLogForm>(&log, outer->ClientArea(), Qt::Widget);
    std::vector<QString> updates;
    // An action added with a callback is updated through it; the one without a callback ("senza")
    // never appears among the updates.
    QAction *a1 = outer->ActionLs->Add(new QAction("uno", outer), [&](QAction *S) { updates.push_back("outer " + S->text()); });
    outer->ActionLs->Add(new QAction("senza", outer));
    QAction *a2 = outer->ActionLs->Add(new QAction("due", outer), [&](QAction *S) {
        updates.push_back("outer " + S->text());
        S->setEnabled(false);
    });
    docked->ActionLs->Add(new QAction("tre", docked), [&](QAction *S) { updates.push_back("docked " + S->text()); });

    // Non-recursive: only the outer form's own callbacks run, in the order they were added, and
    // the second one disables its action.
    outer->UpdateActionList(false);
    EXPECT_EQ(updates, (std::vector<QString>{"outer uno", "outer due"}));
    EXPECT_FALSE(a2->isEnabled());

    // Recursive from the docked form: the children first, the top form after them, then its own.
    updates.clear();
    docked->UpdateActionList(true);
    // The docked form's callback appears twice, once before and once after the top form's.
    EXPECT_EQ(updates, (std::vector<QString>{"docked tre", "outer uno", "outer due", "docked tre"}));

    // Before a menu that shows an action opens.
    updates.clear();
    QMenu menu;
    menu.addAction(a1);
    // The update for an action in the menu runs synchronously before popup returns, and only for
    // the actions the menu holds.
    menu.popup(QPoint(10, 10));
    EXPECT_EQ(updates, (std::vector<QString>{"outer uno"}));
    menu.hide();

    // While idle, only for a window that is visible.
    updates.clear();
    // Waiting three idle intervals while the form is hidden produces no update; after the show, at
    // least two idle runs must be seen, so idle updates repeat.
    QThread::msleep(3 * TActionList::IdleInterval);
    QCoreApplication::processEvents();
    EXPECT_TRUE(updates.empty());
    outer->show();
    EXPECT_TRUE(WaitUntil([&] { return std::count(updates.begin(), updates.end(), "outer uno") >= 2; }));
    TWinSuperForm::Free(outer);
}

TEST(BaseForms, BorderlessWindowsMoveAndResizeByHandWhereThePlatformDoesNot)
{
    std::vector<QString> log;
    TLogForm *f = TWinSuperForm::New<TLogForm>(&log, nullptr, Qt::Window | Qt::FramelessWindowHint);
    f->setMinimumSize(100, 80);
    auto *caption = new QLabel("caption", f->ClientArea());
    caption->setGeometry(20, 0, 200, 16);
    auto *frame = new QLabel(f->ClientArea());
    frame->setGeometry(0, 0, 400, 300);
    frame->lower();
    f->BindMoveForm(caption);
    f->BindResizeForm(frame);
    f->setGeometry(100, 100, 400, 300);
    f->show();
    Flush();
    // The frame label lives in the client area, so form coordinates are shifted by the client
    // area's offset before being sent to it.
    const QPoint clientOrigin = f->ClientArea()->mapTo(f, QPoint(0, 0));

    // The cursor follows the zone under the mouse.
    const QPoint corner = QPoint(395, 295) - clientOrigin;
    // (395, 295) in a 400x300 form is in zone 8, so the hover sets the diagonal cursor; a hover
    // inside unsets it again.
    SendMouse(frame, QEvent::MouseMove, corner, frame->mapToGlobal(corner), Qt::NoButton);
    EXPECT_EQ(frame->cursor().shape(), Qt::SizeFDiagCursor);
    const QPoint inside = QPoint(200, 150) - clientOrigin;
    SendMouse(frame, QEvent::MouseMove, inside, frame->mapToGlobal(inside), Qt::NoButton);
    EXPECT_FALSE(frame->testAttribute(Qt::WA_SetCursor));

    // Resize from the bottom-right corner.
    QPoint g = frame->mapToGlobal(corner);
    // Only the global position counts: a move of (30, 20) from the bottom-right corner grows the
    // form to 430x320 with its top-left fixed at (100, 100).
    SendMouse(frame, QEvent::MouseButtonPress, corner, g);
    EXPECT_TRUE(f->ManualDragActive());
    SendMouse(frame, QEvent::MouseMove, corner, g + QPoint(30, 20));
    SendMouse(frame, QEvent::MouseButtonRelease, corner, g + QPoint(30, 20));
    EXPECT_FALSE(f->ManualDragActive());
    EXPECT_EQ(f->geometry(), QRect(100, 100, 430, 320));

    // From the top-left corner, not below the minimum size.
    const QPoint topLeft = QPoint(2, 2) - clientOrigin;
    g = frame->mapToGlobal(topLeft);
    // Dragging the top-left corner by (400, -10) would make the width 430 - 400 = 30, below the
    // minimum 100, so the width stays 100 and x becomes 530 - 100 = 430 to keep the right edge;
    // the height grows to 330 with the top at 90.
    SendMouse(frame, QEvent::MouseButtonPress, topLeft, g);
    SendMouse(frame, QEvent::MouseMove, topLeft, g + QPoint(400, -10));
    SendMouse(frame, QEvent::MouseButtonRelease, topLeft, g + QPoint(400, -10));
    EXPECT_EQ(f->geometry(), QRect(430, 90, 100, 330));

    // A press inside the frame (zone 0) does nothing.
    g = frame->mapToGlobal(QPoint(60, 60));
    SendMouse(frame, QEvent::MouseButtonPress, QPoint(60, 60), g);
    EXPECT_FALSE(f->ManualDragActive());
    SendMouse(frame, QEvent::MouseButtonRelease, QPoint(60, 60), g);

    // The caption strip moves the window; any button does.
    const QRect before = f->frameGeometry();
    g = caption->mapToGlobal(QPoint(5, 5));
    // The caption strip moves the window with the right button too; frame geometry is compared so
    // the check holds whatever frame the platform adds.
    SendMouse(caption, QEvent::MouseButtonPress, QPoint(5, 5), g, Qt::RightButton);
    SendMouse(caption, QEvent::MouseMove, QPoint(5, 5), g + QPoint(-50, 40), Qt::RightButton);
    SendMouse(caption, QEvent::MouseButtonRelease, QPoint(5, 5), g + QPoint(-50, 40), Qt::RightButton);
    EXPECT_EQ(f->frameGeometry(), before.translated(-50, 40));
    EXPECT_EQ(f->size(), before.size());
    TWinSuperForm::Free(f);
}

TEST(BaseForms, NotifyTargetAndRibbonStrip)
{
    TBalloonTarget t;
    t.UserId = 5;
    // InitBalloonTarget overwrites every field, including a UserId already set, leaving no class,
    // no handle and -1.
    InitBalloonTarget(t);
    EXPECT_EQ(t.FormClass, nullptr);
    EXPECT_TRUE(t.Handle.isNull());
    EXPECT_EQ(t.UserId, -1);

    auto *w = new TDialogRibbon;
    w->GetNotifyTarget(42, t);
    EXPECT_EQ(t.FormClass, &TDialogRibbon::staticMetaObject);
    EXPECT_EQ(t.Handle.data(), w);
    EXPECT_EQ(t.UserId, 42);
    EXPECT_EQ(w->RibbonClient->ColorSchemeName, "Blue");
    EXPECT_FALSE(w->RibbonClient->SupportNonClientDrawing);
    EXPECT_FALSE(w->RibbonClient->ShowTabGroups);
    EXPECT_FALSE(w->RibbonClient->ShowTabHeaders);
    delete w;
    // The handle is a guarded pointer and becomes null when the ribbon window is deleted.
    EXPECT_TRUE(t.Handle.isNull());
}

TEST(BaseForms, ModalRunEndsWithItsResultOrCancelOnClose)
{
    std::vector<QString> log;
    TLogForm *f = TWinSuperForm::New<TLogForm>(&log);

    // The zero-time timer fires inside the modal loop, and its result ends the run and hides the
    // form.
    QTimer::singleShot(0, f, [f] { f->SetModalResult(mrOk); });
    EXPECT_EQ(f->ShowModal(), mrOk);
    EXPECT_FALSE(f->isVisible());
    EXPECT_FALSE(f->InModalLoop());

    // A close refused by the window keeps the run going; the next one ends it with mrCancel.
    f->AllowClose = false;
    int refusals = 0;
    bool stillModal = false;
    // The inner timer is posted from inside the still-running loop, so it sees the state after the
    // refused close and then closes again with closing allowed.
    QTimer::singleShot(0, f, [&] {
        f->close();
        QTimer::singleShot(0, f, [&] {
            refusals = int(std::count(log.begin(), log.end(), "DoCloseQuery"));
            stillModal = f->InModalLoop() && f->isVisible();
            f->AllowClose = true;
            f->close();
        });
    });
    log.clear();
    EXPECT_EQ(f->ShowModal(), mrCancel);
    EXPECT_TRUE(stillModal);
    EXPECT_EQ(refusals, 1);

    // Freed during its own run: the run ends.
    QTimer::singleShot(0, [f] { delete f; });
    EXPECT_EQ(f->ShowModal(), mrCancel);
}

TEST(BaseForms, NestedModalRunsAreCancelledInnermostFirst)
{
    // A temporary registry and silent boxes keep the data module off the real settings and stop it
    // waiting for clicks.
    TTempRegistry reg;
    TSilentBoxes boxes;
    TDMPrg prg(nullptr);
    prg.DataModuleCreate();
    TWinSuper *outer = TWinSuperForm::New<TWinSuper>(&prg);
    TWinSuper *inner = TWinSuperForm::New<TWinSuper>(&prg);
    outer->setObjectName("outer");
    inner->setObjectName("inner");

    std::vector<QString> hidden;
    struct THideLog : QObject
    {
        std::vector<QString> *Log;
        bool eventFilter(QObject *O, QEvent *E) override
        {
            if (E->type() == QEvent::Hide)
                Log->push_back(O->objectName());
            return false;
        }
    } hideLog;
    hideLog.Log = &hidden;
    outer->installEventFilter(&hideLog);
    inner->installEventFilter(&hideLog);

    // A watchdog, so that a fault ends the runs instead of hanging the test.
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [&] {
        inner->SetModalResult(mrAbort);
        outer->SetModalResult(mrAbort);
    });
    watchdog.start(5000);

    QList<QWidget *> during;
    int innerResult = -1;
    // The inner run starts inside the outer one, and the innermost timer runs inside the inner
    // loop, where both forms are registered in start order and CloseModalForms hides the inner
    // form first.
    QTimer::singleShot(0, [&] {
        QTimer::singleShot(0, [&] {
            during = prg.ModalForms();
            hidden.clear();
            prg.CloseModalForms();
        });
        innerResult = inner->ShowModal();
    });
    const int outerResult = outer->ShowModal();
    EXPECT_EQ(innerResult, mrCancel);
    EXPECT_EQ(outerResult, mrCancel);
    EXPECT_EQ(during, (QList<QWidget *>{outer, inner}));
    ASSERT_GE(hidden.size(), 2u);
    EXPECT_EQ(hidden[0], "inner");
    EXPECT_EQ(hidden[1], "outer");
    EXPECT_TRUE(prg.ModalForms().isEmpty());

    // Without a data module there is nothing to register.
    TWinSuper *loose = TWinSuperForm::New<TWinSuper>(nullptr);
    QTimer::singleShot(0, [&] {
        during = prg.ModalForms();
        loose->SetModalResult(mrYes);
    });
    EXPECT_EQ(loose->ShowModal(), mrYes);
    EXPECT_TRUE(during.isEmpty());
    for (TWinSuper *w : {outer, inner, loose}) {
        w->BeforeFree();
        TWinSuperForm::Free(w);
    }
}

TEST(BaseForms, PositionIsStoredOnHideAndRestoredOnShow)
{
    TTempRegistry reg;
    TSilentBoxes boxes;
    TDMPrg prg(nullptr);
    prg.DataModuleCreate();
    const QSize area = QGuiApplication::primaryScreen()->availableGeometry().size();
    // With no saved record, Left defaults to half the available width.
    EXPECT_EQ(prg.Settings().Messages.Left, area.width() / 2);

    TWinMessages *w = TWinSuperForm::New<TWinMessages>(&prg);
    w->resize(200, 100);
    w->show();
    Flush();
    // The place is the client area's, saved and restored alike (the frame is the window
    // manager's), with the frame inside the work area.
    EXPECT_EQ(w->geometry().x(), area.width() / 2);
    EXPECT_EQ(w->frameGeometry().y(), 0);

    w->setGeometry(QRect(QPoint(123, 45), w->size()));
    w->hide();
    // Hiding stores the client-area position both in the settings and in the Parameters string in
    // the registry.
    EXPECT_EQ(prg.Settings().Messages.Left, 123);
    EXPECT_EQ(prg.Settings().Messages.Top, 45);
    EXPECT_TRUE(RegistryReadString(HKEY_CURRENT_USER, KeyTaveloVersion, "Parameters").contains("MessagesLeft=\"123\" MessagesTop=\"45\""));

    // Moving to (0, 0) before the show proves the show puts back the stored place.
    w->move(0, 0);
    w->show();
    Flush();
    EXPECT_EQ(w->geometry().topLeft(), QPoint(123, 45));

    // The frame is kept inside the work area.
    w->hide();
    prg.Settings().Messages.Left = area.width() + 50;
    prg.Settings().Messages.Top = -20;
    w->show();
    Flush();
    // A stored place beyond the right edge and above the top is clamped so the frame's right edge
    // meets the work area and its top is 0.
    EXPECT_EQ(w->frameGeometry().topLeft(), QPoint(area.width() - w->frameGeometry().width(), 0));
    w->BeforeFree();
    TWinSuperForm::Free(w);

    // A window that never showed leaves the saved position alone.
    prg.Settings().Messages = {77, 88, wsNormal};
    TWinMessages *unseen = TWinSuperForm::New<TWinMessages>(&prg);
    // A form that never showed stores nothing on move, BeforeFree or Free, so Left stays 77.
    unseen->move(1, 1);
    unseen->BeforeFree();
    TWinSuperForm::Free(unseen);
    EXPECT_EQ(prg.Settings().Messages.Left, 77);

    // A descendant of a class with a record has none of its own.
    TWinMessagesChild *child = TWinSuperForm::New<TWinMessagesChild>(&prg);
    // RestoreFormPosition returns false for a class with no record of its own, and its hide leaves
    // the parent class's record alone.
    EXPECT_FALSE(prg.RestoreFormPosition(child));
    child->show();
    child->move(5, 6);
    child->hide();
    EXPECT_EQ(prg.Settings().Messages.Left, 77);
    TWinSuperForm::Free(child);
}

#include "BaseFormsTest.moc"
