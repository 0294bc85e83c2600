// The notification-area icon offscreen: the menu copied from the main window's tray menu and
// bound to its actions, the close timer by mouse position and highlighted item, the left
// click that restores the main window, and the icon's removal. Without a notification area
// (offscreen has none) the main window's right-click menu holds the tray's items, and a
// notification area that appears later takes them over.
#include "TestSupport.h"
#include <QApplication>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <gtest/gtest.h>

#include "DMProgramma.h"
#include "GuiTestSupport.h"
#include "WSuperForm.h"
#include "WTrayIcon.h"
#include "WorkArea.h"

namespace {

// The work area of a 1000 x 740 screen with a 40 pixel panel at the bottom.
class TFakeWorkArea : public IWorkArea
{
public:
    TFakeWorkArea() { FPrevious = SetWorkArea(this); }
    ~TFakeWorkArea() override { SetWorkArea(FPrevious); }
    bool QueryWorkArea(QRect &Rect) override
    {
        if (!Known)
            return false;
        Rect = QRect(0, 0, 1000, 700);
        return true;
    }
    QSize ScreenSize() override { return QSize(1000, 740); }
    bool Known = true;

private:
    IWorkArea *FPrevious;
};

// Whether there is a notification area, as the test says; it may change while the test runs.
class TTrayProbe
{
public:
    explicit TTrayProbe(bool Available)
    {
        Area = Available;
        FPrevious = TWinTrayIcon::SetTrayProbe([] { return Area; });
    }
    ~TTrayProbe() { TWinTrayIcon::SetTrayProbe(FPrevious); }
    void Set(bool Available) { Area = Available; }

private:
    static inline bool Area = false;
    TWinTrayIcon::TTrayProbe FPrevious;
};

class TFakeMainWindow : public IPrgMainWindow
{
public:
    QWidget *MainForm() override { return &Form; }
    QObject *TrayMenu() override { return Menu; }
    void ClearPopupMenu() override { ++Cleared; }
    void RestorePopupMenu() override { ++Restored; }
    ITvlEventHandler *EventHandler() override { return nullptr; }
    void RefreshMain() override {}
    bool KeptHidden() const override { return Kept; }
    bool Kept = false;
    QWidget Form;
    QMenu *Menu = nullptr;
    int Cleared = 0, Restored = 0;
};

// The main window's tray menu, its actions owned by a window with an action list.
class TrayIconTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Actions = new TActionList(&Owner);
        const struct
        {
            const char *Name, *Text;
        } items[] = {{"actVersione", ""},
                     {"actViewLicenzaUso", "Condizioni d'uso del servizio"},
                     {nullptr, nullptr},
                     {"actConnetti", "Connetti come ..."},
                     {"actStartCall", "Chiama"},
                     {"actStopCall", "Riaggancia"},
                     {nullptr, nullptr},
                     {"actSendMessage", "Invia messaggio ..."},
                     {"actWorkSpace", "@crewDrive ..."},
                     {nullptr, nullptr},
                     {"actCloseApplication", "Chiudi"}};
        for (const auto &i : items) {
            if (!i.Name) {
                Source.addSeparator();
                continue;
            }
            auto *a = new QAction(QString::fromUtf8(i.Text), &Owner);
            a->setObjectName(QString::fromLatin1(i.Name));
            Source.addAction(a);
        }
        Action("actVersione")->setEnabled(false);
    }

    QAction *Action(const char *Name) { return Owner.findChild<QAction *>(QString::fromLatin1(Name)); }

    QWidget Owner;
    TActionList *Actions = nullptr;
    QMenu Source;
    TFakeWorkArea Area;
};

TEST_F(TrayIconTest, MenuHoldsTheTopLevelItemsInOrderBoundToTheSameActions)
{
    // An item with sub-items comes without them.
    QMenu sub(QStringLiteral("Altro"));
    QAction *inner = sub.addAction(QStringLiteral("dentro"));
    QAction *subItem = Source.addMenu(&sub);
    int subTriggered = 0;
    QObject::connect(subItem, &QAction::triggered, [&] { ++subTriggered; });

    TTrayProbe probe(false);
    TWinTrayIcon tray(nullptr, &Source);
    const QList<QAction *> src = Source.actions();
    const QList<QAction *> got = tray.PopupMenu->actions();
    ASSERT_EQ(got.size(), src.size());
    for (int i = 0; i + 1 < src.size(); ++i)
        EXPECT_EQ(got[i], src[i]) << i;
    QAction *copy = got.last();
    EXPECT_NE(copy, subItem);
    EXPECT_EQ(copy->text(), QStringLiteral("Altro"));
    EXPECT_EQ(copy->menu(), nullptr);
    EXPECT_FALSE(tray.PopupMenu->actions().contains(inner));
    copy->trigger();
    EXPECT_EQ(subTriggered, 1);
    subItem->setEnabled(false);
    subItem->setText(QStringLiteral("Altro 2"));
    EXPECT_FALSE(copy->isEnabled());
    EXPECT_EQ(copy->text(), QStringLiteral("Altro 2"));

    // Clearing the source menu (the main window's own) leaves the copy whole.
    Source.clear();
    EXPECT_EQ(tray.PopupMenu->actions().size(), src.size());
}

TEST_F(TrayIconTest, RightClickShowsTheItemsAsTheActionUpdatesLeaveThem)
{
    Actions->Add(Action("actVersione"), [](QAction *a) {
        a->setText(QStringLiteral("Tavelo Vers. 5.00e"));
        a->setEnabled(true);
    });
    Actions->Add(Action("actStartCall"), [](QAction *a) { a->setEnabled(false); });
    Actions->Add(Action("actConnetti"), [](QAction *a) { a->setEnabled(true); });

    TTrayProbe probe(false);
    TWinTrayIcon tray(nullptr, &Source);
    tray.MousePosition = [] { return QPoint(900, 690); };
    tray.IconActivated(QSystemTrayIcon::Context);
    ASSERT_TRUE(tray.PopupMenu->isVisible());
    EXPECT_TRUE(tray.TimerClosePopup->isActive());
    EXPECT_EQ(tray.TimerClosePopup->interval(), 2000);

    const QList<QAction *> shown = tray.PopupMenu->actions();
    EXPECT_EQ(shown[0]->text(), QStringLiteral("Tavelo Vers. 5.00e"));
    EXPECT_TRUE(shown[0]->isEnabled());
    EXPECT_EQ(shown[1]->text(), QStringLiteral("Condizioni d'uso del servizio"));
    EXPECT_TRUE(shown[2]->isSeparator());
    EXPECT_TRUE(shown[3]->isEnabled());
    EXPECT_FALSE(shown[4]->isEnabled()); // Chiama, unavailable
    EXPECT_EQ(shown.last()->text(), QStringLiteral("Chiudi"));

    // Running an item runs the main window's action.
    int closed = 0;
    QObject::connect(Action("actCloseApplication"), &QAction::triggered, [&] { ++closed; });
    shown.last()->trigger();
    EXPECT_EQ(closed, 1);
}

TEST_F(TrayIconTest, CloseTimerClosesOnlyOverTheWorkAreaWithNoItemHighlighted)
{
    const struct
    {
        const char *Case;
        QPoint Mouse;
        bool Highlighted;
        bool AreaKnown;
        bool StaysOpen;
    } cases[] = {
        {"desktop, nothing highlighted", {500, 300}, false, true, false},
        {"work area's edge", {999, 699}, false, true, false},
        {"item highlighted", {500, 300}, true, true, true},
        {"on the panel below the work area", {500, 720}, false, true, true},
        {"on the panel, item highlighted", {500, 720}, true, true, true},
        {"work area unknown", {500, 300}, false, false, true},
    };
    TTrayProbe probe(false);
    for (const auto &c : cases) {
        TWinTrayIcon tray(nullptr, &Source);
        Area.Known = c.AreaKnown;
        QPoint mouse(900, 690);
        tray.MousePosition = [&mouse] { return mouse; };
        tray.IconActivated(QSystemTrayIcon::Context);
        ASSERT_TRUE(tray.PopupMenu->isVisible()) << c.Case;
        if (c.Highlighted)
            tray.PopupMenu->setActiveAction(Action("actConnetti"));
        mouse = c.Mouse;
        tray.ClosePopupTick();
        EXPECT_EQ(tray.PopupMenu->isVisible(), c.StaysOpen) << c.Case;
        EXPECT_EQ(tray.TimerClosePopup->isActive(), c.StaysOpen) << c.Case;
    }
    Area.Known = true;
}

TEST_F(TrayIconTest, TimerTicksWhileTheMenuIsOpenAndStopsWhenItCloses)
{
    TTrayProbe probe(false);
    TWinTrayIcon tray(nullptr, &Source);
    QPoint mouse(500, 720); // on the panel: the menu stays
    tray.MousePosition = [&mouse] { return mouse; };
    tray.TimerClosePopup->setInterval(20);
    tray.IconActivated(QSystemTrayIcon::Context);
    WaitUntil([] { return false; }, 80); // a few ticks on the panel
    EXPECT_TRUE(tray.PopupMenu->isVisible());
    mouse = QPoint(500, 300);
    EXPECT_TRUE(WaitUntil([&] { return !tray.PopupMenu->isVisible(); }));
    EXPECT_FALSE(tray.TimerClosePopup->isActive());

    // Closed another way (an item chosen, Escape): the timer stops with it.
    mouse = QPoint(500, 720);
    tray.IconActivated(QSystemTrayIcon::Context);
    ASSERT_TRUE(tray.TimerClosePopup->isActive());
    tray.PopupMenu->hide();
    EXPECT_FALSE(tray.TimerClosePopup->isActive());
}

TEST_F(TrayIconTest, LeftClickBringsTheMainWindowBack)
{
    TFakeMainWindow main;
    TDMPrg prg(&main);
    TTrayProbe probe(true);
    TWinTrayIcon tray(nullptr, &Source, &prg);
    ASSERT_NE(tray.TrayIcon(), nullptr);

    const struct
    {
        const char *Case;
        std::function<void(QWidget &)> Prepare;
        QSystemTrayIcon::ActivationReason Reason;
        bool Restored;
    } cases[] = {
        {"minimized, click", [](QWidget &w) { w.showMinimized(); }, QSystemTrayIcon::Trigger, true},
        {"hidden, click", [](QWidget &w) { w.hide(); }, QSystemTrayIcon::Trigger, true},
        {"minimized, double click", [](QWidget &w) { w.showMinimized(); }, QSystemTrayIcon::DoubleClick, true},
        {"minimized, middle click", [](QWidget &w) { w.showMinimized(); }, QSystemTrayIcon::MiddleClick, false},
    };
    for (const auto &c : cases) {
        main.Form.showNormal();
        c.Prepare(main.Form);
        emit tray.TrayIcon()->activated(c.Reason);
        EXPECT_EQ(main.Form.isVisible() && !main.Form.isMinimized(), c.Restored) << c.Case;
        EXPECT_FALSE(tray.PopupMenu->isVisible()) << c.Case;
    }
    // A visible window stays as it is.
    main.Form.showNormal();
    emit tray.TrayIcon()->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(main.Form.isVisible());
    EXPECT_FALSE(main.Form.isMinimized());
    // One kept out of sight (the desktop is being shared) stays hidden.
    main.Form.hide();
    main.Kept = true;
    for (const auto reason : {QSystemTrayIcon::Trigger, QSystemTrayIcon::DoubleClick})
        emit tray.TrayIcon()->activated(reason);
    EXPECT_FALSE(main.Form.isVisible());
}

TEST_F(TrayIconTest, IconCarriesTheTitleAndGoesAtTheEnd)
{
    TTrayProbe probe(true);
    QPointer<QSystemTrayIcon> icon;
    {
        TWinTrayIcon tray(nullptr, &Source);
        icon = tray.TrayIcon();
        ASSERT_TRUE(icon);
        EXPECT_TRUE(icon->isVisible());
        EXPECT_EQ(icon->toolTip(), QStringLiteral("Tavelo 5.00e"));
        EXPECT_FALSE(icon->icon().isNull());
        // The menu is the program's own, not the tray host's.
        EXPECT_EQ(icon->contextMenu(), nullptr);
    }
    EXPECT_TRUE(icon.isNull());
    EXPECT_EQ(TWinTrayIcon::TipOfTitle(QString(200, QLatin1Char('x'))).size(), 127);
}

TEST_F(TrayIconTest, IconTakesTheApplicationsIconWhenThereIsOne)
{
    TTrayProbe probe(false);
    const QIcon old = QApplication::windowIcon();
    QApplication::setWindowIcon(QIcon());
    {
        TWinTrayIcon tray(nullptr, &Source);
        EXPECT_FALSE(tray.Icon().isNull()); // our own, painted
        EXPECT_FALSE(tray.Icon().pixmap(16, 16).isNull());
    }
    const QIcon own = TaveloIcon();
    QApplication::setWindowIcon(own);
    {
        TWinTrayIcon tray(nullptr, &Source);
        EXPECT_EQ(tray.Icon().cacheKey(), QApplication::windowIcon().cacheKey());
    }
    QApplication::setWindowIcon(old);
}

// The program module with only the tray part, created over a fake main window.
TWinTrayIcon *CreateWithTray(TDMPrg &Prg)
{
    Prg.Parts = TPrgParts{};
    RegisterTrayIcon(Prg.Parts);
    Prg.DataModuleCreate();
    return qobject_cast<TWinTrayIcon *>(Prg.TrayIcon());
}

TEST_F(TrayIconTest, ProgramModuleMakesTheIconFromTheMainWindowsMenuAndFreesIt)
{
    TFakeMainWindow main;
    main.Menu = &Source;
    TTrayProbe probe(true);
    TDMPrg prg(&main);
    TWinTrayIcon *tray = CreateWithTray(prg);
    ASSERT_NE(tray, nullptr);
    EXPECT_EQ(tray->SourceMenu(), &Source);
    EXPECT_EQ(tray->PopupMenu->actions().size(), Source.actions().size());
    EXPECT_EQ(main.Cleared, 1);
    QPointer<QSystemTrayIcon> icon = tray->TrayIcon();
    ASSERT_TRUE(icon);

    main.Form.showMinimized();
    // A click on the icon, as the notification area reports it.
    emit icon->activated(QSystemTrayIcon::Trigger);
    EXPECT_FALSE(main.Form.isMinimized());

    prg.DataModuleDestroy();
    EXPECT_EQ(prg.TrayIcon(), nullptr);
    EXPECT_TRUE(icon.isNull());
    // The end does not give the window its menu back: the window is going too.
    EXPECT_EQ(main.Restored, 0);
}

TEST_F(TrayIconTest, WithoutNotificationAreaTheMainWindowKeepsItsMenuUntilOneAppears)
{
    TFakeMainWindow main;
    main.Menu = &Source;
    TTrayProbe probe(false);
    TDMPrg prg(&main);
    TWinTrayIcon *tray = CreateWithTray(prg);
    ASSERT_NE(tray, nullptr);
    EXPECT_EQ(tray->TrayIcon(), nullptr);
    EXPECT_EQ(main.Cleared, 0);
    // The area is looked for again for the whole run.
    EXPECT_TRUE(tray->TimerTrayCheck->isActive());
    EXPECT_EQ(tray->TimerTrayCheck->interval(), TWinTrayIcon::TrayCheckInterval);

    tray->TimerTrayCheck->setInterval(10);
    WaitUntil([] { return false; }, 60); // still none: nothing moves
    EXPECT_EQ(tray->TrayIcon(), nullptr);
    EXPECT_EQ(main.Cleared, 0);
    EXPECT_EQ(main.Restored, 0);

    probe.Set(true);
    ASSERT_TRUE(WaitUntil([&] { return tray->TrayIcon() != nullptr; }));
    EXPECT_EQ(main.Cleared, 1);
    EXPECT_EQ(tray->TrayIcon()->toolTip(), QStringLiteral("Tavelo 5.00e"));
    WaitUntil([] { return false; }, 60);
    EXPECT_EQ(main.Cleared, 1);

    probe.Set(false);
    ASSERT_TRUE(WaitUntil([&] { return tray->TrayIcon() == nullptr; }));
    EXPECT_EQ(main.Restored, 1);
    prg.DataModuleDestroy();
}

// The real main window on the real session, with the program's tray part.
class TrayOnMainWindowTest : public guitest::MainWindowFixture<TWinMain>
{
protected:
    void SetUp() override
    {
        guitest::MainWindowFixture<TWinMain>::SetUp();
        if (HasFatalFailure())
            return;
        RegisterTrayIcon(TDMPrg::DefaultParts()); // given back by the fixture's tear-down
        FQuitOnLast = QApplication::quitOnLastWindowClosed();
        // As in the program: the main window's close ends the loop, not the last window.
        QApplication::setQuitOnLastWindowClosed(false);
    }
    void TearDown() override
    {
        if (QWidget *popup = QApplication::activePopupWidget())
            popup->close();
        guitest::MainWindowFixture<TWinMain>::TearDown();
        QApplication::setQuitOnLastWindowClosed(FQuitOnLast);
    }

    void ShowMain()
    {
        NewMain();
        W->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(W));
    }
    TWinTrayIcon *Tray() const { return qobject_cast<TWinTrayIcon *>(W->Prg()->TrayIcon()); }

    // A right click through the window system on that child of the main window; the menu
    // that pops up, or null.
    // The menu the right-click opened; null when none opens within Ms.
    QMenu *RightClick(QWidget *Child, QPoint At = QPoint(-1, -1), int Ms = 30000)
    {
        if (At == QPoint(-1, -1))
            At = Child->rect().center();
        QTest::mouseClick(W->windowHandle(), Qt::RightButton, Qt::NoModifier, Child->mapTo(W, At));
        QMenu *menu = nullptr;
        WaitUntil([&] {
            menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
            return menu && menu->isVisible();
        }, Ms);
        return menu;
    }
    static QStringList Items(QMenu *Menu)
    {
        QStringList t;
        for (QAction *a : Menu->actions())
            if (a->isVisible())
                t << (a->isSeparator() ? QStringLiteral("-") : a->text());
        return t;
    }
    static QAction *Item(QMenu *Menu, const QString &Text)
    {
        for (QAction *a : Menu->actions())
            if (a->text() == Text)
                return a;
        return nullptr;
    }

    const QStringList TrayItems{"Tavelo Vers. 5.00e", "Condizioni d'uso del servizio", "-", "Connetti come ...",
                                "Chiama", "Riaggancia", "-", "Invia messaggio ...", "@crewDrive ...", "-", "Chiudi"};

private:
    bool FQuitOnLast = false;
};

TEST_F(TrayOnMainWindowTest, WithoutNotificationAreaARightClickOnTheMainWindowReachesChiudi)
{
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "this path needs a desktop without a notification area";
    ShowMain();
    ConnectAs(QStringLiteral("anna@example.it"), QStringLiteral("pw-anna"));
    ASSERT_EQ(Sql(QStringLiteral("SELECT COUNT(*) FROM sessions")).value(0).value(0).toInt(), 1);
    ASSERT_NE(Tray(), nullptr);
    EXPECT_EQ(Tray()->TrayIcon(), nullptr);

    // Anywhere on the window: the status line, the caption strip, the empty monitor.
    for (QWidget *place : {static_cast<QWidget *>(W->HLblInfoUtente), W->PnlTop, W->PnlMonitor}) {
        SCOPED_TRACE(place->objectName().toStdString());
        QMenu *menu = RightClick(place, place == W->PnlTop ? QPoint(3, 3) : QPoint(-1, -1));
        ASSERT_NE(menu, nullptr);
        EXPECT_EQ(Items(menu), TrayItems);
        EXPECT_TRUE(Item(menu, QStringLiteral("Chiudi"))->isEnabled());
        QTest::keyClick(menu, Qt::Key_Escape);
        ASSERT_TRUE(WaitUntil([&] { return !menu->isVisible(); }));
    }

    // "Chiudi", clicked in the menu that popped up, closes the window and ends the loop.
    QMenu *menu = RightClick(W->PnlMonitor);
    ASSERT_NE(menu, nullptr);
    QAction *chiudi = Item(menu, QStringLiteral("Chiudi"));
    ASSERT_NE(chiudi, nullptr);
    // Inside the loop that the close ends.
    QTimer::singleShot(0, menu, [menu, chiudi] {
        const QPoint at = menu->actionGeometry(chiudi).center();
        QTest::mouseMove(menu->windowHandle(), at);
        QTest::mouseClick(menu->windowHandle(), Qt::LeftButton, Qt::NoModifier, at);
    });
    bool timedOut = false;
    QTimer fallback;
    fallback.setSingleShot(true);
    QObject::connect(&fallback, &QTimer::timeout, [&timedOut] {
        timedOut = true;
        QCoreApplication::quit();
    });
    fallback.start(5000);
    QCoreApplication::exec();
    EXPECT_FALSE(timedOut);
    EXPECT_FALSE(menu->isVisible());
    EXPECT_TRUE(W->isHidden());

    // The program's end logs off.
    TWinSuperForm::Free(W);
    W = nullptr;
    EXPECT_EQ(Sql(QStringLiteral("SELECT COUNT(*) FROM sessions")).value(0).value(0).toInt(), 0);
}

TEST_F(TrayOnMainWindowTest, ANotificationAreaThatAppearsLaterTakesTheMenuAndGivesItBackWhenItGoes)
{
    TTrayProbe probe(false);
    ShowMain();
    TWinTrayIcon *tray = Tray();
    ASSERT_NE(tray, nullptr);
    ASSERT_EQ(tray->TrayIcon(), nullptr);
    tray->TimerTrayCheck->setInterval(10);

    QMenu *menu = RightClick(W->PnlMonitor);
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(Items(menu), TrayItems);
    QTest::keyClick(menu, Qt::Key_Escape);
    ASSERT_TRUE(WaitUntil([&] { return !menu->isVisible(); }));

    // The area appears: the icon comes, and the items are on its menu, no longer on the window.
    probe.Set(true);
    ASSERT_TRUE(WaitUntil([&] { return tray->TrayIcon() != nullptr; }));
    EXPECT_TRUE(tray->TrayIcon()->isVisible());
    EXPECT_EQ(RightClick(W->PnlMonitor, QPoint(-1, -1), 500), nullptr);
    tray->MousePosition = [] { return QPoint(100, 100); };
    emit tray->TrayIcon()->activated(QSystemTrayIcon::Context);
    ASSERT_TRUE(tray->PopupMenu->isVisible());
    EXPECT_EQ(Items(tray->PopupMenu), TrayItems);
    tray->PopupMenu->hide();

    // The area goes: so does the icon, and the window has the menu again.
    probe.Set(false);
    ASSERT_TRUE(WaitUntil([&] { return tray->TrayIcon() == nullptr; }));
    menu = RightClick(W->PnlMonitor);
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(Items(menu), TrayItems);
}

} // namespace
