// The window side of the data module and of the utility routines offscreen: the message box on
// QMessageBox, the focus given back after a box, the hourglass, focusing, placing, finding a
// window's form, raising windows, and the window classes without a position record.
#include "TestSupport.h"
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QThread>
#include <QKeyEvent>
#include <QTimer>
#include <gtest/gtest.h>

#include "Cursor.h"
#include "DMProgramma.h"
#include "DlgRibbon.h"
#include "DlgWait.h"
#include "Funzioni.h"
#include "MessageBox.h"
#include "RegistryDefault.h"
#include "UrlOpener.h"
#include "WSuper.h"
#include "WorkArea.h"


namespace {


// Installs itself as the message box presenter for as long as it lives and puts the previous
// presenter back when destroyed, so instances must end in the reverse order of their creation. No
// box is shown: each ShowMessage runs During, if set, and answers IDOK.
class TScriptedBox : public IMessageBoxPresenter
{
public:
    // The presenter being replaced is kept here so the destructor can restore it.
    TScriptedBox() { FPrevious = SetMessageBoxPresenter(this); }
    ~TScriptedBox() override { SetMessageBoxPresenter(FPrevious); }
    int ShowMessage(const QString &, const QString &, unsigned) override
    {
        if (During)
            During();
        return IDOK;
    }
    // Runs while the box counts as open, so a test can look at or change the state the caller has
    // at that moment, such as the wait window or the focus.
    std::function<void()> During;

private:
    IMessageBoxPresenter *FPrevious;
};

// The first visible QMessageBox among the top-level widgets, or nullptr. Hidden boxes are skipped,
// so a case never picks up a box that an earlier case already closed.
QMessageBox *OpenBox()
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (auto *box = qobject_cast<QMessageBox *>(w); box && box->isVisible())
            return box;
    }
    return nullptr;
}

} // namespace

// Each row pairs the flags with the buttons and icon expected on the box and the id the presenter
// must return. ShowMessage blocks until the box closes, so the answer comes from a zero-delay
// timer that fires inside the box's own event loop.
TEST(DMPrgWindows, QtMessageBoxMapsTheFlagsAndReturnsTheSystemsIds)
{
    const struct
    {
        unsigned Flags;
        // With NoButton the box is closed with close(), as the window manager would close it. The
        // expected id then depends on the buttons: IDOK for MB_OK, IDCANCEL for MB_YESNOCANCEL.
        QMessageBox::StandardButton Click; // NoButton: closed by the window manager
        int Result;
        QMessageBox::StandardButtons Buttons;
        QMessageBox::Icon Icon;
    } cases[] = {
        {MB_OK | MB_ICONINFORMATION, QMessageBox::Ok, IDOK, QMessageBox::Ok, QMessageBox::Information},
        {MB_OK, QMessageBox::NoButton, IDOK, QMessageBox::Ok, QMessageBox::NoIcon},
        {MB_OKCANCEL | MB_ICONWARNING, QMessageBox::Cancel, IDCANCEL, QMessageBox::Ok | QMessageBox::Cancel,
         QMessageBox::Warning},
        {MB_YESNO | MB_ICONQUESTION, QMessageBox::Yes, IDYES, QMessageBox::Yes | QMessageBox::No, QMessageBox::Question},
        {MB_YESNO | MB_ICONERROR, QMessageBox::No, IDNO, QMessageBox::Yes | QMessageBox::No, QMessageBox::Critical},
        {MB_YESNOCANCEL, QMessageBox::NoButton, IDCANCEL, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
         QMessageBox::NoIcon},
        {MB_ABORTRETRYIGNORE, QMessageBox::Retry, IDRETRY,
         QMessageBox::Abort | QMessageBox::Retry | QMessageBox::Ignore, QMessageBox::NoIcon},
        {MB_RETRYCANCEL, QMessageBox::Retry, IDRETRY, QMessageBox::Retry | QMessageBox::Cancel, QMessageBox::NoIcon},
    };
    for (const auto &c : cases) {
        QString text, title;
        QMessageBox::StandardButtons buttons;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        bool topmost = false, modal = false;
        // The timer only fires once the presenter's modal loop is running. It waits for the box to
        // appear, records the box's state, and then answers, which ends ShowMessage.
        QTimer::singleShot(0, [&] {
            QMessageBox *box = nullptr;
            WaitUntil([&] { return (box = OpenBox()) != nullptr; });
            ASSERT_NE(box, nullptr);
            text = box->text();
            title = box->windowTitle();
            buttons = box->standardButtons();
            icon = box->icon();
            // MB_TOPMOST must become the stays-on-top hint and MB_TASKMODAL must become
            // application modality; both are checked for every row.
            topmost = box->windowFlags() & Qt::WindowStaysOnTopHint;
            modal = box->windowModality() == Qt::ApplicationModal;
            if (c.Click == QMessageBox::NoButton)
                box->close();
            else
                box->button(c.Click)->click();
        });
        // The text mixes a lone \r and a \r\n. Both must come out as \n, while the markup is
        // passed into the text unchanged.
        const int result = QtMessageBoxPresenter()->ShowMessage("Riga uno\rRiga <b>due</b>\r\nfine", "ATTENZIONE",
                                                                c.Flags | MB_TASKMODAL | MB_TOPMOST);
        EXPECT_EQ(result, c.Result) << c.Flags;
        EXPECT_EQ(text, "Riga uno\nRiga <b>due</b>\nfine");
        EXPECT_EQ(title, "ATTENZIONE");
        EXPECT_EQ(buttons, c.Buttons) << c.Flags;
        EXPECT_EQ(icon, c.Icon) << c.Flags;
        EXPECT_TRUE(topmost);
        EXPECT_TRUE(modal);
    }
}

// A question whose closing is no answer: Escape, the close box and a box ended without a button
// give IDCANCEL, not No; the buttons shown are still Yes and No alone.
TEST(DMPrgWindows, QtMessageBoxClosedWithoutAnswerWhenAsked)
{
    // The five ways a case ends the box: three closings without an answer and two clicked answers.
    enum TEnd { Escape, CloseBox, Ended, ClickYes, ClickNo };
    const struct
    {
        TEnd End;
        unsigned Extra;
        int Result;
    } cases[] = {
        {Escape, MB_CLOSEISNOANSWER, IDCANCEL}, {CloseBox, MB_CLOSEISNOANSWER, IDCANCEL},
        {Ended, MB_CLOSEISNOANSWER, IDCANCEL},  {ClickYes, MB_CLOSEISNOANSWER, IDYES},
        {ClickNo, MB_CLOSEISNOANSWER, IDNO},    {Escape, 0, IDNO},
        {Ended, 0, IDNO},
    };
    for (const auto &c : cases) {
        QStringList shown;
        QTimer::singleShot(0, [&] {
            QMessageBox *box = nullptr;
            WaitUntil([&] { return (box = OpenBox()) != nullptr; });
            ASSERT_NE(box, nullptr);
            // Collects the visible button labels, with the mnemonic ampersand removed. The count
            // must stay 2, so MB_CLOSEISNOANSWER adds no visible Cancel button.
            for (QAbstractButton *b : box->buttons())
                if (b->isVisible())
                    shown << b->text().remove(QLatin1Char('&'));
            switch (c.End) {
            case Escape:
            {
                // the key as the window system gives it, to the focused button of the box
                QWidget *target = box->focusWidget() ? box->focusWidget() : box;
                // Escape is sent as a press and a release to the box's focused widget rather than
                // to the box itself, so it takes the same route a typed key would take.
                QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
                QKeyEvent release(QEvent::KeyRelease, Qt::Key_Escape, Qt::NoModifier);
                QApplication::sendEvent(target, &press);
                QApplication::sendEvent(target, &release);
                break;
            }
            case CloseBox:
                box->close();
                break;
            case Ended:
                // reject() ends the box without any button being clicked.
                box->reject();
                break;
            case ClickYes:
                box->button(QMessageBox::Yes)->click();
                break;
            case ClickNo:
                box->button(QMessageBox::No)->click();
                break;
            }
        });
        const int result =
            QtMessageBoxPresenter()->ShowMessage("Accetti?", "ATTENZIONE", MB_YESNO | MB_ICONQUESTION | c.Extra);
        // The rows with Extra 0 show the plain behaviour: Escape and reject give IDNO, and only
        // MB_CLOSEISNOANSWER turns them into IDCANCEL.
        EXPECT_EQ(result, c.Result) << c.End << " " << c.Extra;
        EXPECT_EQ(shown.size(), 2) << shown.join(',').toStdString();
    }
}

TEST(DMPrgWindows, MessageBoxClosesTheWaitWindowAndGivesTheFocusBackOnlyToALiveWindow)
{
    TTempRegistry reg;
    TScriptedBox box;
    InstallWindowSide();
    TDMPrg prg(nullptr);

    QWidget window;
    auto *first = new QLineEdit(&window);
    auto *second = new QLineEdit(&window);
    second->move(0, 40);
    ShowWait("Connessione a Tavelo", "Operazione in corso ...", -1, -1);
    ASSERT_NE(WaitInstance(), nullptr);
    bool waitGone = false;
    // During runs while the box counts as open, so it records whether the wait window was already
    // hidden or destroyed before the message was shown.
    box.During = [&] { waitGone = !WaitInstance() || !WaitInstance()->isVisible(); };
    prg.ShowMessageBox("x", "ATTENZIONE", MB_OK);
    EXPECT_TRUE(waitGone);

    window.show();
    window.activateWindow();
    ASSERT_TRUE(WaitUntil([&] { return QApplication::activeWindow() == &window; }));
    // second holds the focus before the box. During then moves the focus to first, and afterwards
    // the focus must be back on second.
    second->setFocus();
    ASSERT_TRUE(WaitUntil([&] { return QApplication::focusWidget() == second; }));
    box.During = [&] { first->setFocus(); };
    prg.ShowMessageBox("x", "ATTENZIONE", MB_OK);
    EXPECT_EQ(QApplication::focusWidget(), second);

    // The focus window is gone when the box returns.
    box.During = [&] {
        first->setFocus();
        delete second;
    };
    prg.ShowMessageBox("x", "ATTENZIONE", MB_OK);
    // Lets queued focus events be delivered before the focus is checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(QApplication::focusWidget(), first);
}

// Applies the same rule to a modal run of TDialogRibbon. When ShowModal returns, the focus goes
// back to the widget that had it before, but only if that widget still exists.
TEST(DMPrgWindows, AModalRunGivesTheFocusBackOnlyToALiveWindow)
{
    QWidget window;
    auto *first = new QLineEdit(&window);
    auto *second = new QLineEdit(&window);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(WaitUntil([&] { return QApplication::activeWindow() == &window; }));
    second->setFocus();
    ASSERT_TRUE(WaitUntil([&] { return QApplication::focusWidget() == second; }));

    TDialogRibbon dialog;
    auto *field = new QLineEdit(dialog.ClientArea());
    // The zero-delay timer fires inside ShowModal's loop. Setting the modal result there ends the
    // run with that result.
    QTimer::singleShot(0, [&] {
        field->setFocus();
        dialog.SetModalResult(mrOk);
    });
    EXPECT_EQ(dialog.ShowModal(), mrOk);
    EXPECT_TRUE(WaitUntil([&] { return QApplication::focusWidget() == second; }));

    // second is deleted during this run. The run must still end with mrCancel and leave the dialog
    // hidden.
    QTimer::singleShot(0, [&] {
        first->setFocus();
        delete second;
        dialog.SetModalResult(mrCancel);
    });
    EXPECT_EQ(dialog.ShowModal(), mrCancel);
    EXPECT_FALSE(dialog.isVisible());
}

TEST(DMPrgWindows, HourglassIsOneLevelThatANudgeOrAMouseMoveRemoves)
{
    // Installs the Qt cursor helper and keeps the previous helper, which the last line puts back.
    ICursorHelper *previous = SetCursorHelper(QtCursorHelper());
    ASSERT_EQ(QApplication::overrideCursor(), nullptr);
    // Called twice, yet a single nudge removes it, so repeated calls do not stack override
    // cursors.
    ShowHourglass();
    ShowHourglass();
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
    NudgeCursor();
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    // A nudge with no hourglass shown changes nothing.
    NudgeCursor();
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);

    QWidget w;
    w.show();
    ShowHourglass();
    EXPECT_TRUE(CursorHelper()->HourglassShown());
    // A synthetic mouse move sent to a shown widget must clear both the override cursor and the
    // helper's HourglassShown flag. The global point comes from mapToGlobal.
    QMouseEvent move(QEvent::MouseMove, QPointF(5, 5), QPointF(w.mapToGlobal(QPoint(5, 5))), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&w, &move);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_FALSE(CursorHelper()->HourglassShown());
    SetCursorHelper(previous);
}

TEST(DMPrgWindows, FocusOnlyWhereTheControlCanTakeIt)
{
    QWidget window;
    auto *edit = new QLineEdit(&window);
    auto *hidden = new QLineEdit(&window);
    auto *disabled = new QLineEdit(&window);
    hidden->hide();
    disabled->setEnabled(false);
    QWidget closedWindow;
    auto *inClosed = new QLineEdit(&closedWindow);

    // The control is enabled and not hidden, but its window has not been shown yet, so it is
    // refused.
    EXPECT_FALSE(CanFocusControl(edit)); // its window is not showing yet
    window.show();
    const struct
    {
        QWidget *Control;
        bool Can;
    } cases[] = {{nullptr, false}, {edit, true}, {hidden, false}, {disabled, false}, {inClosed, false}};
    for (const auto &c : cases)
        EXPECT_EQ(CanFocusControl(c.Control), c.Can) << (c.Control ? c.Control->metaObject()->className() : "null");

    // Disabling the window disables its children as well, so edit is refused again.
    window.setEnabled(false);
    EXPECT_FALSE(CanFocusControl(edit));
    window.setEnabled(true);
    window.activateWindow();
    ASSERT_TRUE(WaitUntil([&] { return QApplication::activeWindow() == &window; }));
    // SafeSetFocus must simply do nothing for a control that cannot take the focus and for
    // nullptr.
    SafeSetFocus(hidden);
    SafeSetFocus(nullptr);
    EXPECT_NE(QApplication::focusWidget(), hidden);
    SafeSetFocus(edit);
    EXPECT_EQ(QApplication::focusWidget(), edit);
}

TEST(DMPrgWindows, PlacingFindingAndRaisingWindows)
{
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    QWidget wide;
    // A form 100 pixels wider than the work area is moved to x = 0 and keeps y = 30. A 100×50 form
    // asked to sit at the area's width and height is pulled back to width−100, height−50, so it
    // fits inside.
    wide.resize(area.width() + 100, 50);
    PlaceFormInWorkArea(&wide, QPoint(40, 30));
    EXPECT_EQ(wide.pos(), QPoint(0, 30));
    QWidget small;
    small.resize(100, 50);
    PlaceFormInWorkArea(&small, QPoint(area.width(), area.height()));
    EXPECT_EQ(small.pos(), QPoint(area.width() - 100, area.height() - 50));
    QRect r;
    // GetWorkArea must give the same rectangle as the primary screen's available geometry.
    GetWorkArea(r);
    EXPECT_EQ(r, area);

    // The form of a component: its owners, a base form docked inside a window included.
    QWidget window;
    // A TDialogRibbon made as a plain child widget (Qt::Widget) still counts as the form of the
    // controls inside its client area.
    auto *docked = new TDialogRibbon(&window, Qt::Widget);
    auto *label = new QLabel(docked->ClientArea());
    // The helper is not a widget. FindParentForm climbs the QObject parents, so the helper still
    // finds the docked form.
    auto *helper = new QObject(label);
    auto *plain = new QLabel(&window);
    QObject orphan;
    EXPECT_EQ(FindParentForm(helper), docked);
    EXPECT_EQ(FindParentForm(label), docked);
    // The docked form's own form is the window that holds it. A top-level window, a parentless
    // QObject and nullptr all have no form.
    EXPECT_EQ(FindParentForm(docked), &window);
    EXPECT_EQ(FindParentForm(plain), &window);
    EXPECT_EQ(FindParentForm(&window), nullptr);
    EXPECT_EQ(FindParentForm(&orphan), nullptr);
    EXPECT_EQ(FindParentForm(nullptr), nullptr);

    // Raising a handle whose window is gone does nothing.
    TWindowHandle gone;
    {
        QWidget w;
        // The handle outlives the widget it was made from. Each of the three raise calls that
        // follow must then do nothing.
        gone = &w;
    }
    BringRootWindowToTop(gone);
    ShowTopChildWindow(gone);
    BringTopChildWindow(gone);

    window.show();
    window.showMinimized();
    ASSERT_TRUE(WaitUntil([&] { return window.isMinimized(); }));
    // window has visible, enabled children (the docked dialog and the plain label), so
    // ShowTopChildWindow brings it back from minimized.
    ShowTopChildWindow(TWindowHandle(&window));
    EXPECT_FALSE(window.isMinimized());

    // A window without a visible enabled child stays as it is.
    QWidget empty;
    empty.show();
    empty.showMinimized();
    ASSERT_TRUE(WaitUntil([&] { return empty.isMinimized(); }));
    ShowTopChildWindow(TWindowHandle(&empty));
    EXPECT_TRUE(empty.isMinimized());
}

TEST(DMPrgWindows, WindowsWithoutARecordAreNeitherPlacedNorSaved)
{
    TTempRegistry reg;
    TDMPrg prg(nullptr);
    // The data module is created before any position record is asked for.
    prg.DataModuleCreate();
    TDialogRibbon dialog;
    dialog.move(10, 20);
    // TDialogRibbon has no position record. Restoring returns false and leaves the form where it
    // was, and storing writes no Parameters value under the program's key.
    EXPECT_FALSE(prg.RestoreFormPosition(&dialog));
    EXPECT_FALSE(prg.RestoreFormPosition(nullptr));
    prg.StoreFormPosition(&dialog);
    prg.StoreFormPosition(nullptr);
    EXPECT_EQ(dialog.pos(), QPoint(10, 20));
    EXPECT_FALSE(RegistryStore::ValueExists(HKEY_CURRENT_USER, KeyTaveloVersion, "Parameters"));

    // Registration keeps the order of opening; a freed window drops out.
    auto *a = new QWidget;
    QWidget b;
    prg.RegisterModalForm(a);
    prg.RegisterModalForm(&b);
    EXPECT_EQ(prg.ModalForms(), (QList<QWidget *>{a, &b}));
    delete a;
    EXPECT_EQ(prg.ModalForms(), (QList<QWidget *>{&b}));
    prg.UnregisterModalForm(&b);
    EXPECT_TRUE(prg.ModalForms().isEmpty());
}

TEST(DMPrgWindows, TheDesktopOpenerRefusesOtherSchemesAndBadMailLinks)
{
    // The opener must return false for each of these: the file and javascript schemes, a malformed
    // mail link, the empty string, and a name with no scheme.
    for (const char *url : {"file:///etc/passwd", "javascript:alert(1)", "mailto:a@b.it", "", "tavelo.sh"})
        EXPECT_FALSE(DesktopUrlOpener()->OpenUrl(url)) << url;
}
