// The open menus' hit test on ASEM machines, offscreen: the manufacturer check read from the
// machine's registry, and the presses outside an open menu that close it or leave it open.
#include "TestSupport.h"
#include <QApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QWidget>
#include <QWindow>
#include <gtest/gtest.h>
#include <memory>

#include "BarHitTest.h"
#include "RegistryStore.h"

namespace {

const QString OEMKey = QStringLiteral("SOFTWARE\\Microsoft\\PCHealth\\HelpSvc\\OEMInfo");

TEST(MenuHitTest, ManufacturerCheckReadsTheMachineValue)
{
    struct Case
    {
        const char *Manufacturer; // nullptr: no value
        bool Asem;
    };
    const Case cases[] = {
        {nullptr, false},
        {"ASEM S.p.A.", true},
        {"xasemy", true},
        {"AsEm", true},
        {"asem", true},
        {"Hewlett-Packard", false},
        {"A S E M", false},
        {"", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Manufacturer ? c.Manufacturer : "(no value)");
        TTempRegistry reg;
        if (c.Manufacturer)
            ASSERT_TRUE(RegistryStore::WriteString(HKEY_LOCAL_MACHINE, OEMKey, QStringLiteral("Manufacturer"),
                                                   QString::fromUtf8(c.Manufacturer)));
        EXPECT_EQ(IsAsemPC(), c.Asem);
        AsemPCDetected = !c.Asem;
        BarHitTestStartup();
        EXPECT_EQ(AsemPCDetected, c.Asem);
        if (!c.Manufacturer) {
            // The check writes nothing, not even the key.
            EXPECT_FALSE(RegistryStore::KeyExists(HKEY_LOCAL_MACHINE, OEMKey));
            EXPECT_FALSE(RegistryStore::KeyExists(HKEY_CURRENT_USER, OEMKey));
        }
    }
    AsemPCDetected = false;
}

TEST(MenuHitTest, ValueTooLongToReadIsNoManufacturer)
{
    TTempRegistry reg;
    const QString stored = QStringLiteral("ASEM") + QString(260, QLatin1Char('x'));
    ASSERT_TRUE(RegistryStore::WriteString(HKEY_LOCAL_MACHINE, OEMKey, QStringLiteral("Manufacturer"), stored));
    EXPECT_FALSE(IsAsemPC());
    QString after;
    ASSERT_TRUE(RegistryStore::ReadString(HKEY_LOCAL_MACHINE, OEMKey, QStringLiteral("Manufacturer"), after));
    EXPECT_EQ(after, stored);
}

// A window that stands for the rest of the screen, and a menu with a submenu popped up on it.
class MenuHitTestMenus : public ::testing::Test
{
protected:
    void SetUp() override
    {
        InstallBarHitTest();
        Screen = std::make_unique<QWidget>();
        Screen->setGeometry(100, 100, 600, 500);
        Screen->show();
        ASSERT_TRUE(WaitUntil([this] { return Screen->windowHandle() && Screen->windowHandle()->isExposed(); }));
        Menu = new QMenu(Screen.get());
        First = Menu->addAction(QStringLiteral("Primo"));
        Sub = new QMenu(QStringLiteral("Altro"), Menu);
        SubItem = Sub->addAction(QStringLiteral("Secondo"));
        SubAction = Menu->addMenu(Sub);
        QObject::connect(First, &QAction::triggered, [this] { ++Triggered; });
    }
    void TearDown() override
    {
        AsemPCDetected = false;
        if (Menu)
            Menu->hide();
        Screen.reset();
    }
    void Open()
    {
        Menu->popup(Screen->mapToGlobal(QPoint(20, 20)));
        ASSERT_TRUE(WaitUntil([this] { return Menu->isVisible(); }));
        ASSERT_EQ(QApplication::activePopupWidget(), Menu.data());
    }
    void OpenSubmenu()
    {
        Open();
        Menu->setActiveAction(SubAction);
        QKeyEvent right(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier);
        QApplication::sendEvent(Menu, &right);
        ASSERT_TRUE(WaitUntil([this] { return Sub->isVisible(); }));
        ASSERT_EQ(QApplication::activePopupWidget(), Sub.data());
    }
    // A point of the screen window, in its own coordinates, away from both menus.
    QPoint Outside() const { return QPoint(550, 450); }

    // Sends a press (and its release) as the window system hands it to a window: Qt passes it
    // on to the open menu.
    static void Send(QWindow *Window, QEvent::Type Type, Qt::MouseButton Button, const QPoint &Pos)
    {
        const Qt::MouseButtons buttons = Type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(Button);
        QMouseEvent e(Type, QPointF(Pos), QPointF(Pos), Window->mapToGlobal(QPointF(Pos)), Button, buttons,
                      Qt::NoModifier);
        QApplication::sendEvent(Window, &e);
        QApplication::processEvents();
    }
    static void Click(QWindow *Window, Qt::MouseButton Button, const QPoint &Pos, bool Double = false)
    {
        Send(Window, QEvent::MouseButtonPress, Button, Pos);
        Send(Window, QEvent::MouseButtonRelease, Button, Pos);
        if (Double) {
            Send(Window, QEvent::MouseButtonPress, Button, Pos);
            Send(Window, QEvent::MouseButtonDblClick, Button, Pos);
            Send(Window, QEvent::MouseButtonRelease, Button, Pos);
        }
    }

    std::unique_ptr<QWidget> Screen;
    QPointer<QMenu> Menu;
    QPointer<QMenu> Sub;
    QAction *First = nullptr;
    QAction *SubAction = nullptr;
    QAction *SubItem = nullptr;
    int Triggered = 0;
};

TEST_F(MenuHitTestMenus, PressOutsideTheMenus)
{
    struct Case
    {
        const char *Name;
        bool Asem;
        Qt::MouseButton Button;
        bool Double;
        bool OnMenuWindow; // the press handed to the menu's own window (a pointer grab)
        bool StaysOpen;
    };
    const Case cases[] = {
        {"asem, left", true, Qt::LeftButton, false, false, true},
        {"asem, left on the menu's window", true, Qt::LeftButton, false, true, true},
        {"asem, left double click", true, Qt::LeftButton, true, false, true},
        {"asem, right", true, Qt::RightButton, false, false, false},
        {"asem, middle", true, Qt::MiddleButton, false, false, false},
        {"asem, right on the menu's window", true, Qt::RightButton, false, true, false},
        {"other maker, left", false, Qt::LeftButton, false, false, false},
        {"other maker, left on the menu's window", false, Qt::LeftButton, false, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        AsemPCDetected = c.Asem;
        Open();
        if (c.OnMenuWindow) {
            ASSERT_TRUE(Menu->windowHandle());
            Click(Menu->windowHandle(), c.Button, QPoint(-30, Menu->height() + 30), c.Double);
        } else {
            Click(Screen->windowHandle(), c.Button, Outside(), c.Double);
        }
        EXPECT_EQ(Menu->isVisible(), c.StaysOpen);
        EXPECT_EQ(Triggered, 0);
        Menu->hide();
        ASSERT_TRUE(WaitUntil([this] { return !QApplication::activePopupWidget(); }));
    }
}

TEST_F(MenuHitTestMenus, OpenSubmenuStaysOpenWithItsParent)
{
    for (bool asem : {true, false}) {
        SCOPED_TRACE(asem ? "asem" : "other maker");
        AsemPCDetected = asem;
        OpenSubmenu();
        Click(Screen->windowHandle(), Qt::LeftButton, Outside());
        EXPECT_EQ(Sub->isVisible(), asem);
        EXPECT_EQ(Menu->isVisible(), asem);
        // A right press outside closes both, from the submenu outward.
        if (asem) {
            Click(Screen->windowHandle(), Qt::RightButton, Outside());
            EXPECT_FALSE(Sub->isVisible());
            EXPECT_FALSE(Menu->isVisible());
        }
        Menu->hide();
        ASSERT_TRUE(WaitUntil([this] { return !QApplication::activePopupWidget(); }));
    }
}

TEST_F(MenuHitTestMenus, LeftClickOnAnItemStillChoosesIt)
{
    AsemPCDetected = true;
    Open();
    const QPoint onFirst = Menu->actionGeometry(First).center();
    Click(Menu->windowHandle(), Qt::LeftButton, onFirst);
    EXPECT_EQ(Triggered, 1);
    EXPECT_FALSE(Menu->isVisible());

    // An item of the open submenu, clicked while its parent is open too.
    int subTriggered = 0;
    QObject::connect(SubItem, &QAction::triggered, [&] { ++subTriggered; });
    OpenSubmenu();
    Click(Sub->windowHandle(), Qt::LeftButton, Sub->actionGeometry(SubItem).center());
    EXPECT_EQ(subTriggered, 1);
    EXPECT_FALSE(Sub->isVisible());
    EXPECT_FALSE(Menu->isVisible());

    // An item of the parent menu, clicked while the submenu is the open one.
    OpenSubmenu();
    Click(Menu->windowHandle(), Qt::LeftButton, onFirst);
    EXPECT_EQ(Triggered, 2);
    EXPECT_FALSE(Sub->isVisible());
    EXPECT_FALSE(Menu->isVisible());
}

TEST_F(MenuHitTestMenus, NoMenuOpenPressesReachTheirWindow)
{
    // With no menu open, a left press reaches the window under the mouse as usual.
    struct TPressCounter : QObject
    {
        int Presses = 0;
        bool eventFilter(QObject *, QEvent *E) override
        {
            if (E->type() == QEvent::MouseButtonPress)
                ++Presses;
            return false;
        }
    } counter;
    Screen->installEventFilter(&counter);
    AsemPCDetected = true;
    Click(Screen->windowHandle(), Qt::LeftButton, Outside());
    EXPECT_EQ(counter.Presses, 1);
    Screen->removeEventFilter(&counter);
}

} // namespace
