// The main window offscreen with the real session against the stand-in service and a scripted
// media library: the status line, the actions, the window state, the private message, the
// event routes and the order of its end.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <QSet>
#include <QTest>
#include <QTimer>
#include <functional>
#include <cmath>
#include <deque>
#include <map>

#include "GuiTestSupport.h"
#include "TVLClient.h"
#include "TVLWrapper.h"
#include "TestSupport.h"
#include "HtmlLabel.h"
#include "VsButton.h"
#include "WMain.h"
#include "core/FakeTVLClient.h"

using namespace guitest;

namespace {

// Counts the refreshes that reach the window.
class TCountingMain : public TWinMain
{
public:
    // Counts before calling the base refresh, so a test can take Refreshes before an event and
    // compare it afterwards while the window still refreshes as usual.
    void RefreshMain() override
    {
        ++Refreshes;
        TWinMain::RefreshMain();
    }
    // Read only as a difference by the tests, because building the window or logging on may
    // already have refreshed it.
    int Refreshes = 0;
};

// Holds markup, an ampersand and quotes, so the status line test can see each of them escaped: <
// and > as &lt; and &gt;, & as &amp; and " as &quot;.
const QString NickName = QStringLiteral("<b>Anna & \"co\"</b>");

class MainWindowTest : public MainWindowFixture<TCountingMain>
{
protected:
    // Set before any window exists, so every log-on in these tests shows this nickname in the
    // status line.
    MainWindowTest() { OwnNick = NickName; }

    // The log-on dialog closes with OK and Anna's credentials, or cancelled.
    void AnswerDialog(bool Ok)
    {
        // A cancelled dialog carries empty credentials. The answer must be queued before the
        // dialog opens, and with tPLoginQuery that happens while NewMain builds the window.
        Answers.push_back(Ok ? TDialogAnswer{true, QStringLiteral("anna@example.it"), QStringLiteral("pw-anna")}
                             : TDialogAnswer{false, {}, {}});
    }

    // Logs on through the status line's connect link.
    void ConnectByLink() { ConnectAs(QStringLiteral("anna@example.it"), QStringLiteral("pw-anna")); }

    // The actions that are enabled after an update, by name.
    QStringList EnabledActions()
    {
        // Updates first so the enabled states follow the current connection and not an earlier
        // one.
        W->ActionLs->UpdateActions();
        QStringList names;
        for (QAction *a : W->ActionLs->Actions())
            if (a->isEnabled())
                names << a->objectName();
        // Sorted so the comparison does not depend on the order in which ActionLs lists its
        // actions.
        names.sort();
        return names;
    }

    // A fixture member, so it lasts for each whole test around the registry values the window
    // saves and the test reads back.
    TTempRegistry Registry;
};

TEST_F(MainWindowTest, FrameTitleAndMenus)
{
    NewMain();
    EXPECT_EQ(W->windowTitle(), QStringLiteral("Tavelo 5.00e"));
    EXPECT_EQ(W->objectName(), QStringLiteral("TWinMainTavelo"));
    EXPECT_STREQ(W->metaObject()->className(), "TWinMain");
    // Frameless, yet the next check requires the window type not to be Qt::Tool.
    EXPECT_TRUE(W->windowFlags() & Qt::FramelessWindowHint);
    // A taskbar entry whether or not there is a tray.
    EXPECT_NE(W->windowFlags() & Qt::WindowType_Mask, Qt::Tool);
    // A new window opens at the class constants, not at a saved size.
    EXPECT_EQ(W->size(), QSize(TWinMain::MainWidth, TWinMain::MainHeight));
    EXPECT_TRUE(W->RibbonClient->isHidden());

    // Turns a menu into its item texts, with "-" for each separator, so a whole menu compares in
    // one expectation.
    auto items = [](QMenu *Menu) {
        QStringList t;
        for (QAction *a : Menu->actions())
            t << (a->isSeparator() ? QStringLiteral("-") : a->text());
        return t;
    };
    // The menus are read after an action update, as the window would show them.
    W->ActionLs->UpdateActions();
    EXPECT_EQ(items(W->TryIconMenu),
              (QStringList{"Tavelo Vers. 5.00e", "Condizioni d'uso del servizio", "-", "Connetti come ...", "Chiama",
                           "Riaggancia", "-", "Invia messaggio ...", "@crewDrive ...", "-", "Chiudi"}));
    EXPECT_EQ(items(W->PopupMainMenu),
              (QStringList{"Modifica il tuo NickName...", "Modifica Parametri di avvio dell'applicazione...",
                           "Modifica il tuo stato...", "-", "Gestione del @crewNet ...",
                           "Configurazione audio / video ...", "Autorizza componente audio / video ...",
                           "Attiva/Disattiva Vibrazione"}));
    // The status item is hidden; its action is not.
    EXPECT_FALSE(W->PopupMainMenu->actions().at(2)->isVisible());
    EXPECT_TRUE(W->actUpdateStatus->isVisible());
    // Before any ClearPopupMenu call, the window's tray menu is the tray icon menu itself.
    EXPECT_EQ(W->TrayMenu(), W->TryIconMenu);
}

TEST_F(MainWindowTest, StatusLineAndActionsFollowTheConnection)
{
    NewMain();
    EXPECT_EQ(DialogsShown, 0);
    // Offline, the line offers one link, LNK_CONNETTI. The tests reach the window's link handling
    // by emitting linkActivated with these names.
    const QString offline = QStringLiteral(
        "<P align=\"center\"><B>non connesso</B><BR><A href=\"LNK_CONNETTI\">&lt;connetti&gt;</A></P>");
    EXPECT_EQ(W->HLblInfoUtente->HTMLText(), offline);
    // Offline, only these six actions are enabled.
    EXPECT_EQ(EnabledActions(), (QStringList{"actCloseApplication", "actConnetti", "actModifyStartParameter",
                                             "actSettingMenu", "actVersione", "actVibrazione"}));

    // Logs on through the same link route, using the credentials the fixture answers with.
    ConnectByLink();
    // The nickname is the library's text: escaped, so its markup shows as text.
    EXPECT_EQ(W->HLblInfoUtente->HTMLText(),
              QStringLiteral("<P align=\"center\"><B>&lt;b&gt;Anna &amp; &quot;co&quot;&lt;/b&gt;</B><BR>"
                             "<A href=\"LNK_DISCONNETTI\">&lt;disconnetti&gt;</A></P>"));
    // Without a call window, the call and sharing actions stay off.
    EXPECT_EQ(EnabledActions(),
              (QStringList{"actCloseApplication", "actConnetti", "actModifyNickName", "actModifyStartParameter",
                           "actSendMessage", "actSettingMenu", "actUpdateStatus", "actVersione", "actVibrazione",
                           "actViewLicenzaUso", "actWinCall", "actWorkGroup", "actWorkSpace"}));

    // Emitting the signal directly runs the window's link handler without a mouse click.
    emit W->HLblInfoUtente->linkActivated(QStringLiteral("LNK_DISCONNETTI"));
    EXPECT_FALSE(W->IsConnected());
    EXPECT_EQ(W->HLblInfoUtente->HTMLText(), offline);
}

TEST_F(MainWindowTest, StartModeDecidesTheStartUpLogOn)
{
    // With the dialog at once: the window opens connected and refreshed.
    SetStartMode(tPLoginQuery);
    // Queued before NewMain, because the start mode opens the dialog during construction.
    AnswerDialog(true);
    NewMain();
    // Exactly one dialog shows, and its OK answer leaves the window connected.
    EXPECT_EQ(DialogsShown, 1);
    EXPECT_TRUE(W->IsConnected());
    EXPECT_TRUE(W->HLblInfoUtente->HTMLText().contains(QStringLiteral("LNK_DISCONNETTI")));
}

TEST_F(MainWindowTest, CancelledConnectLinkLeavesTheStatusLine)
{
    NewMain();
    const QString before = W->HLblInfoUtente->HTMLText();
    // Taken before the cancel, so the test can show that a cancelled dialog causes no refresh.
    const int refreshes = W->Refreshes;
    AnswerDialog(false);
    emit W->HLblInfoUtente->linkActivated(QStringLiteral("LNK_CONNETTI"));
    EXPECT_EQ(DialogsShown, 1);
    EXPECT_FALSE(W->IsConnected());
    EXPECT_EQ(W->HLblInfoUtente->HTMLText(), before);
    EXPECT_EQ(W->Refreshes, refreshes);
}

TEST_F(MainWindowTest, MinimizeAndRestoreSetMainStatusAndAClosedMinimizedWindowReopensMinimized)
{
    NewMain();
    W->show();
    // The state change alone updates Settings().Main.Status in memory.
    W->setWindowState(Qt::WindowMinimized);
    EXPECT_EQ(W->Prg()->Settings().Main.Status, wsMinimized);
    W->setWindowState(Qt::WindowNoState);
    EXPECT_EQ(W->Prg()->Settings().Main.Status, wsNormal);
    // Neither saves by itself.
    EXPECT_FALSE(RegistryReadString(HKEY_CURRENT_USER, KeyTaveloVersion, QStringLiteral("Parameters"))
                     .contains(QStringLiteral("MainStatus")));

    W->setWindowState(Qt::WindowMinimized);
    // Closing writes the settings, and the minimized state is stored in the Parameters value.
    EXPECT_TRUE(W->close());
    EXPECT_TRUE(RegistryReadString(HKEY_CURRENT_USER, KeyTaveloVersion, QStringLiteral("Parameters"))
                    .contains(QStringLiteral("MainStatus=\"1\"")));
    // W is cleared after Free so no later line touches the freed window.
    TWinSuperForm::Free(W);
    W = nullptr;

    // The new window reads the saved status and opens minimized.
    NewMain();
    EXPECT_TRUE(W->windowState() & Qt::WindowMinimized);
    EXPECT_EQ(W->Prg()->Settings().Main.Status, wsMinimized);
}

TEST_F(MainWindowTest, PrivateMessageRecreatesTheCallWindowOnlyForZeroAndTwo)
{
    int created = 0;
    std::vector<bool> privacy;
    // Set in DefaultParts before NewMain, so the window is built with this factory.
    TWinMain::DefaultParts().CreateCallWindow = [&](TDMPrg *Prg) {
        ++created;
        return TWinSuperForm::New<TWinSuper>(Prg);
    };
    // Records each privacy toggle in order, so the sequence around a re-creation can be compared.
    TWinMain::DefaultParts().SetPrivacyShown = [&](TWinSuper *, bool Shown) { privacy.push_back(Shown); };
    NewMain();
    ConnectByLink();
    ASSERT_EQ(created, 1);
    const QPointer<TWinSuper> first = W->WinVideoCall();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->parentWidget(), W->PnlMonitor);
    // An undocked call window is parked as a 1 by 1 rectangle at -2000,-2000 inside PnlMonitor.
    EXPECT_EQ(first->geometry(), QRect(-2000, -2000, 1, 1));

    // Every pair except 0,2: a wrong WParam, a wrong LParam, or both.
    const struct
    {
        qintptr WParam, LParam;
    } others[] = {{0, 0}, {0, 1}, {1, 2}, {2, 0}, {-1, 2}, {0, 3}};
    for (const auto &c : others) {
        PostPrivateMessage(W->Prg(), c.WParam, c.LParam);
        // Delivers the posted private message now, so its effect can be checked right after.
        QCoreApplication::sendPostedEvents(W);
        EXPECT_EQ(created, 1) << c.WParam << "," << c.LParam;
        EXPECT_EQ(W->WinVideoCall(), first.data());
    }

    // Docked first, so the re-creation can be shown to keep the docking.
    W->DockWinVideoCall();
    PostPrivateMessage(W->Prg(), 0, 2);
    QCoreApplication::sendPostedEvents(W);
    EXPECT_EQ(created, 2);
    // The QPointer is null, so the old call window was destroyed, not reused.
    EXPECT_FALSE(first);
    ASSERT_TRUE(W->WinVideoCall());
    // The privacy display is turned off and then back on around the new window.
    EXPECT_EQ(privacy, (std::vector<bool>{false, true}));
    // Docked before, docked again.
    EXPECT_TRUE(W->WinVideoCallDocked());
}

TEST_F(MainWindowTest, DockingGrowsTheWindowAndUndockingRestoresItsSize)
{
    TWinMain::DefaultParts().CreateCallWindow = [](TDMPrg *Prg) { return TWinSuperForm::New<TWinSuper>(Prg); };
    NewMain();
    ConnectByLink();
    // A height of 250, so docking can be seen to set the height rather than keep it.
    W->resize(TWinMain::MainWidth, 250);
    const QPoint pos = W->pos();
    W->actWinCall->trigger();
    EXPECT_TRUE(W->WinVideoCallDocked());
    // Docking sets the height to 300, here up from 250.
    EXPECT_EQ(W->height(), 300);
    EXPECT_TRUE(W->actWinCall->isChecked());
    W->actWinCall->trigger();
    EXPECT_FALSE(W->WinVideoCallDocked());
    // Undocking gives back MainWidth by MainHeight, not the earlier 250, and the position does not
    // move.
    EXPECT_EQ(W->size(), QSize(TWinMain::MainWidth, TWinMain::MainHeight));
    EXPECT_EQ(W->pos(), pos);
    EXPECT_EQ(W->WinVideoCall()->geometry(), QRect(-2000, -2000, 1, 1));
}

TEST_F(MainWindowTest, EventsForMissingWindowsAreDroppedAndReachThemOnceTheyExist)
{
    std::map<QString, int> routed;
    // Builds a counting handler per route name. Each call also checks that the handler receives an
    // existing window.
    auto route = [&routed](const char *Name) {
        return [&routed, Name](TWinMain &, TWinSuper *Window, int, const QString &) {
            EXPECT_NE(Window, nullptr);
            ++routed[QString::fromLatin1(Name)];
        };
    };
    // Routes go into DefaultParts before NewMain, so the window copies them. The window factories
    // are left unset here.
    TMainWindowParts &p = TWinMain::DefaultParts();
    p.ChatIncomingMessage = route("chat");
    p.ViewerCustomMessage = route("viewer-custom");
    p.CallIncoming = route("call-in");
    p.CallAnswered = route("call-answered");
    p.CallTerminated = route("call-end");
    p.CallStatusChange = route("call-status");
    p.ViewerStartDesktopSharing = route("viewer-start");
    p.FrameStopDesktopSharing = route("frame-stop");
    p.ViewerStopDesktopSharing = route("viewer-stop");
    NewMain();
    ConnectByLink();

    // Also fires events with no route, including a connection change, to show they neither reach a
    // route nor log the window off.
    auto fireAll = [this] {
        W->OnIncomingMessage(3, QStringLiteral("ciao"));
        W->OnCustomMessage(3, QStringLiteral("START_REMOTE_USER_INTERACT"));
        W->OnIncomingCall(11, QStringLiteral("<CALL/>"));
        W->OnAnsweredCall(11, QStringLiteral("<CALL/>"));
        W->OnTerminatedCall(11, QStringLiteral("<CALL/>"));
        W->OnCallStatusChange(11, QStringLiteral("<CALL/>"));
        W->OnStartDesktopSharing(11, QStringLiteral("<SHARE/>"));
        W->OnStopDesktopSharing(11, QStringLiteral("<SHARE/>"));
        W->OnClientLogInfo(999, QStringLiteral("x"));
        W->OnConnectionStatusChange(true);
        W->OnInviteAccepted(3, QString());
        W->OnInviteRefused(3, QString());
        W->OnRelationRemoved(3, QString());
    };
    fireAll();
    // Nothing is routed while the target windows do not exist.
    EXPECT_TRUE(routed.empty());
    EXPECT_TRUE(W->IsConnected());

    // The windows come with their slots; the next refresh creates them.
    auto make = [](TDMPrg *Prg) { return TWinSuperForm::New<TWinSuper>(Prg); };
    // The window's own Parts copy is changed after construction. The next refresh uses it.
    W->Parts.CreateChatWindow = make;
    W->Parts.CreateCallWindow = make;
    W->Parts.CreateRemoteViewer = make;
    W->Parts.CreateSharingFrame = make;
    // This refresh creates the chat, call, viewer and sharing windows, because the window is
    // connected.
    W->RefreshMain();
    fireAll();
    // Each routed event reaches its handler exactly once.
    EXPECT_EQ(routed, (std::map<QString, int>{{"chat", 1},
                                              {"viewer-custom", 1},
                                              {"call-in", 1},
                                              {"call-answered", 1},
                                              {"call-end", 1},
                                              {"call-status", 1},
                                              {"viewer-start", 1},
                                              {"frame-stop", 1},
                                              {"viewer-stop", 1}}));
    // The created sharing frame is sized to 500 by 500.
    EXPECT_EQ(W->WinSharedDesktop()->size(), QSize(500, 500));

    // A second refresh while connected keeps every window; a log-off frees them all.
    const QPointer<TWinSuper> chat = W->WinMessages();
    // A second connected refresh keeps the existing windows, as the unchanged pointer shows.
    W->RefreshMain();
    EXPECT_EQ(W->WinMessages(), chat.data());
    emit W->HLblInfoUtente->linkActivated(QStringLiteral("LNK_DISCONNETTI"));
    // Logging off destroys the chat window, and its QPointer turns null.
    EXPECT_FALSE(chat);
    EXPECT_EQ(W->WinVideoCall(), nullptr);
    EXPECT_EQ(W->WinRemoteDesktop(), nullptr);
    EXPECT_EQ(W->WinSharedDesktop(), nullptr);
}

TEST_F(MainWindowTest, InvitationsAndStatusChangesReloadTheContacts)
{
    NewMain();
    ConnectByLink();
    const auto contactLoads = [this] {
        int n = 0;
        for (const QString &m : Lib->Methods())
            n += m == u"GetContactsPart1";
        return n;
    };
    const int before = contactLoads();
    W->OnIncomingInvite(3, QStringLiteral("invito"));
    W->OnUserStatusChange(3, QStringLiteral("<STATUS/>"));
    // Each of the two events reloads the contacts once.
    EXPECT_EQ(contactLoads(), before + 2);
}

TEST_F(MainWindowTest, LoggedOffEventLogsOffAndRefreshes)
{
    NewMain();
    ConnectByLink();
    const int refreshes = W->Refreshes;
    // Clears the session's AuthKey and refreshes exactly once.
    W->OnLoggedOff();
    EXPECT_FALSE(W->IsConnected());
    EXPECT_TRUE(W->Session()->AuthInfo().AuthKey.isEmpty());
    EXPECT_EQ(W->Refreshes, refreshes + 1);
    EXPECT_TRUE(W->HLblInfoUtente->HTMLText().contains(QStringLiteral("non connesso")));
}

TEST_F(MainWindowTest, TheEndLogsOffAndDetachesBeforeTheWindowGoes)
{
    NewMain();
    ConnectByLink();
    bool wholeAtLogout = false;
    int refreshesAfterLogout = -1;
    // Kept apart from W, because W is cleared before the observer runs.
    TCountingMain *w = W;
    // An event that the library raises while it logs out no longer reaches the window.
    Lib->Observer = [&](const TFakeTVLCall &Call) {
        if (Call.Method == u"Logout") {
            // A non-null Prg shows that logout comes before the window loses its program data.
            wholeAtLogout = w->Prg() != nullptr;
            const int before = w->Refreshes;
            w->OnLoggedOff();
            w->OnUserStatusChange(3, QString());
            // Zero means events arriving during logout no longer reach the window.
            refreshesAfterLogout = w->Refreshes - before;
        }
    };
    TWinSuperForm::Free(W);
    W = nullptr;
    EXPECT_TRUE(wholeAtLogout);
    EXPECT_EQ(refreshesAfterLogout, 0);
}

TEST_F(MainWindowTest, ToolButtonsWidenWhileTheMouseIsOverThem)
{
    NewMain();
    W->show();
    for (TVsButton *b : W->ToolButtons()) {
        const int width = b->width();
        QEvent enter(QEvent::Enter);
        QCoreApplication::sendEvent(b, &enter);
        // The hover width is the rounded-up width times 1.7. For example, 40 becomes 68 and 35
        // becomes ceil(59.5), which is 60.
        EXPECT_EQ(b->width(), static_cast<int>(std::ceil(width * 1.7))) << b->objectName().toStdString();
        // A second enter keeps the first width remembered.
        QCoreApplication::sendEvent(b, &enter);
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(b, &leave);
        // Leaving restores the width saved at the first enter, even after a second enter.
        EXPECT_EQ(b->width(), width);
    }
}

// Without a mouse: Tab reaches the enabled buttons, Space presses the one with the focus, and
// the Menu key opens the window's menu also while the tray icon holds it for the mouse.
TEST_F(MainWindowTest, TheKeyboardReachesTheButtonsAndTheMenu)
{
    NewMain();
    ConnectByLink();
    W->show();
    QApplication::setActiveWindow(W);
    // Key clicks go to the focus widget, so the window must be active first.
    ASSERT_TRUE(QTest::qWaitForWindowActive(W));
    W->ActionLs->UpdateActions();
    QSet<QString> reached;
    // Thirty Tab presses are enough to cycle through the buttons. Each focused button's name is
    // recorded.
    for (int i = 0; i < 30; ++i) {
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : W, Qt::Key_Tab);
        if (auto *b = qobject_cast<TVsButton *>(QApplication::focusWidget()))
            reached << b->objectName();
    }
    for (const char *name : {"BtnSendMessage", "BtnWorkSpace", "BtnSettingMenu"})
        EXPECT_TRUE(reached.contains(QString::fromLatin1(name))) << name;
    EXPECT_FALSE(reached.contains(QStringLiteral("BtnStartCall"))); // disabled: no call window

    // Space on the settings button opens its menu at the button, not at the pointer.
    W->BtnSettingMenu->setFocus(Qt::TabFocusReason);
    QTest::keyClick(W->BtnSettingMenu, Qt::Key_Space);
    ASSERT_TRUE(WaitUntil([&] { return W->PopupMainMenu->isVisible(); }));
    // The button's bottom-left corner, in screen coordinates, lies inside the menu.
    EXPECT_TRUE(W->PopupMainMenu->geometry().contains(W->BtnSettingMenu->mapToGlobal(W->BtnSettingMenu->rect().bottomLeft())));
    W->PopupMainMenu->hide();

    W->ClearPopupMenu(); // the tray icon has the menu
    QTest::keyClick(W->BtnSendMessage, Qt::Key_Menu);
    ASSERT_TRUE(WaitUntil([&] { return W->TryIconMenu->isVisible(); }));
    // The menu overlaps the window's frame, so it opened at the window and not at the tray icon.
    EXPECT_TRUE(W->TryIconMenu->geometry().intersects(W->frameGeometry()));
    W->TryIconMenu->hide();
}

TEST_F(MainWindowTest, VibrationFlipsAndIsSaved)
{
    NewMain();
    // Vibration starts on for a new window.
    ASSERT_TRUE(W->Prg()->Settings().Vibrazione);
    W->actVibrazione->trigger();
    EXPECT_FALSE(W->Prg()->Settings().Vibrazione);
    EXPECT_FALSE(W->actVibrazione->isChecked());
    // Saved at once, unlike the window status, which is only written on close.
    EXPECT_TRUE(RegistryReadString(HKEY_CURRENT_USER, KeyTaveloVersion, QStringLiteral("Parameters"))
                    .contains(QStringLiteral("Vibrazione=\"0\"")));
}

TEST_F(MainWindowTest, ChiudiAndAWindowManagerCloseStoreThePositionAndEndTheLoop)
{
    // Saved here and restored after the loop, since the setting is global to the application.
    const bool quitOnLast = QApplication::quitOnLastWindowClosed();
    // As in the program: the main window's close ends the loop, not the last window.
    QApplication::setQuitOnLastWindowClosed(false);
    // Runs once for each close route that MainCloses lists.
    for (const TMainClose &c : MainCloses()) {
        SCOPED_TRACE(c.Name);
        NewMain();
        W->show();
        // After a close, this position must appear as MainLeft "30" and MainTop "40".
        W->move(30, 40);
        EXPECT_TRUE(LoopEndsWith(W, c));
        EXPECT_TRUE(W->isHidden());
        const QString saved = RegistryReadString(HKEY_CURRENT_USER, KeyTaveloVersion, QStringLiteral("Parameters"));
        EXPECT_TRUE(saved.contains(QStringLiteral("MainLeft=\"30\""))) << saved.toStdString();
        EXPECT_TRUE(saved.contains(QStringLiteral("MainTop=\"40\""))) << saved.toStdString();
        TWinSuperForm::Free(W);
        W = nullptr;
        // Set for the next window of the loop.
        SetStartMode(tpNoAutLogon);
    }
    QApplication::setQuitOnLastWindowClosed(quitOnLast);
}

} // namespace
