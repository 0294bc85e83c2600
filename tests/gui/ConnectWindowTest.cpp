// The connect window offscreen with the real session against the stand-in service: its
// shape, its action enabled only while not connected, and the log-on it runs.
#include "TestSupport.h"
#include <QApplication>
#include <QPushButton>
#include <deque>
#include <gtest/gtest.h>

#include "HtmlLabel.h"
#include "SessionTestSupport.h"
#include "VsPanel.h"
#include "WConnetti.h"

using namespace servicetest;

namespace {

// Stands in for the main window. It gives the connect window a real QWidget to parent to, which
// the shape test checks against Form. It counts RefreshMain calls so the tests can see whether a
// log-on refreshed the main window. Every other hook returns null or does nothing.
class TFakeMainWindow : public IPrgMainWindow
{
public:
    QWidget *MainForm() override { return &Form; }
    QObject *TrayMenu() override { return nullptr; }
    void ClearPopupMenu() override {}
    void RestorePopupMenu() override {}
    ITvlEventHandler *EventHandler() override { return nullptr; }
    void RefreshMain() override { ++Refreshes; }
    QWidget Form;
    // Each test gets a fresh fixture, so this starts at 0. The failed log-on cases never reset it
    // and expect it to stay 0 across all of them.
    int Refreshes = 0;
};

class ConnectWindowTest : public SessionFixture
{
protected:
    // Set in the constructor so the flag is already in place when the base fixture's set-up runs.
    ConnectWindowTest() { StoreServerUrl = true; }

    void SetUpService() override
    {
        // The base set-up runs first. A failed ASSERT inside it only returns from that function,
        // so HasFailure is checked before building a program module on a service that did not
        // start.
        SessionFixture::SetUpService();
        if (HasFailure())
            return;

        // The program module with the real session and nothing else.
        Prg = std::make_unique<TDMPrg>(&Main);
        // Parts is emptied so that CreateSession is the only part supplied; the factory below
        // builds the real TDMClientTVLO against the service.
        Prg->Parts = TPrgParts{};
        Prg->Parts.CreateSession = [](TDMPrg &P, const QString &Url, const TAppInfoTVLO_OLD &App,
                                      ITvlEventHandler *Events) -> std::unique_ptr<IPrgSession> {
            return std::make_unique<TDMClientTVLO>(&P, Url, App, Events);
        };
        // Parts must be filled before DataModuleCreate. The cast below then checks that the
        // session it made is the real client.
        Prg->DataModuleCreate();
        Client = dynamic_cast<TDMClientTVLO *>(Prg->Session());
        // In this void method a failing ASSERT returns early and leaves Win null; TearDown checks
        // for that before freeing.
        ASSERT_NE(Client, nullptr);
        Win = static_cast<TWinConnetti *>(CreateWinConnetti(Prg.get()));
        Win->AfterCreate();
    }

    // Tears down in reverse order of creation. The window is freed before the program module it
    // was built on is destroyed, and the base fixture goes last. The null checks cover a set-up
    // that stopped early.
    void TearDown() override
    {
        if (Win) {
            Win->BeforeFree();
            TWinSuperForm::Free(Win);
        }
        if (Prg)
            Prg->DataModuleDestroy();
        Prg.reset();
        SessionFixture::TearDown();
    }

    // UpdateActions is called first so the action's enabled state is recomputed from the current
    // session rather than read stale.
    bool ActionEnabled()
    {
        Win->ActionLs->UpdateActions();
        return Win->actConnetti->isEnabled();
    }

    TFakeMainWindow Main;
    TDMClientTVLO *Client = nullptr;
    TWinConnetti *Win = nullptr;
};

TEST_F(ConnectWindowTest, BorderlessWindowWithTheTextAndTheDefaultButton)
{
    EXPECT_EQ(Win->windowTitle(), QStringLiteral("@crewNet"));
    EXPECT_TRUE(Win->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(Win->parentWidget(), &Main.Form);
    EXPECT_TRUE(Win->RibbonClient->isHidden());
    EXPECT_FALSE(Win->RibbonClient->SupportNonClientDrawing);
    // The window has been created and had AfterCreate run, but it is not shown yet.
    EXPECT_FALSE(Win->isVisible());
    const QString html = Win->LblInfoConnetti->HTMLText();
    EXPECT_TRUE(html.contains(QStringLiteral(
        "<FONT color=\"#FF0000\">Per poter accedere ai servizi di Tavelo è necessario eseguire l'autenticazione!</FONT>")));
    EXPECT_TRUE(html.contains(QStringLiteral("<B>Clicca su connetti per accedere subito.</B>")));
    EXPECT_EQ(Win->LblInfoConnetti->parentWidget(), Win->PnlConnetti);
    EXPECT_TRUE(Win->BtnConnetti->isDefault());
    EXPECT_EQ(Win->BtnConnetti->text(), QStringLiteral("Connetti ..."));
    EXPECT_EQ(Win->actConnetti->text(), QStringLiteral("Connetti ..."));
}

TEST_F(ConnectWindowTest, ActionIsEnabledOnlyWhileNotConnected)
{
    EXPECT_TRUE(ActionEnabled());
    EXPECT_TRUE(Win->BtnConnetti->isEnabled());

    // One queued dialog answer: accepted, with Anna's name and password. The empty arguments to
    // LogOn leave the log-on dialog to supply them.
    Answers.push_back({true, QStringLiteral("anna@example.it"), QStringLiteral("pw-anna")});
    ASSERT_TRUE(Client->LogOn(QString(), QString(), true, QString())) << Boxes.Texts().join('|').toStdString();
    EXPECT_FALSE(ActionEnabled());
    EXPECT_FALSE(Win->BtnConnetti->isEnabled());

    ASSERT_TRUE(Client->LogOff());
    EXPECT_TRUE(ActionEnabled());

    // Without a session, or without a program module, there is nothing to log on to.
    TDMPrg bare(&Main);
    // With empty parts there is no CreateSession, so this module ends up without a session.
    bare.Parts = TPrgParts{};
    bare.DataModuleCreate();
    const struct
    {
        const char *Case;
        TDMPrg *Prg;
    } cases[] = {{"no session", &bare}, {"no program module", nullptr}};
    for (const auto &c : cases) {
        auto *w = static_cast<TWinConnetti *>(CreateWinConnetti(c.Prg));
        w->ActionLs->UpdateActions();
        EXPECT_FALSE(w->actConnetti->isEnabled()) << c.Case;
        // The action is forced on and triggered, to check that the handler itself does nothing
        // without a session or module, not only that the action is disabled.
        w->actConnetti->setEnabled(true);
        w->actConnetti->trigger(); // does nothing
        TWinSuperForm::Free(w);
    }
    bare.DataModuleDestroy();
    // Only the log-on above showed a dialog; neither forced trigger in the loop opened one.
    EXPECT_EQ(DialogsShown, 1);
}

TEST_F(ConnectWindowTest, SuccessfulLogOnHidesTheWindowAndRefreshesTheMainWindow)
{
    // The window is shown so that hiding it after a successful log-on can be observed.
    Win->show();
    ASSERT_TRUE(ActionEnabled());
    Answers.push_back({true, QStringLiteral("anna@example.it"), QStringLiteral("pw-anna")});
    Win->BtnConnetti->click();
    EXPECT_EQ(DialogsShown, 1);
    EXPECT_TRUE(Client->IsConnected()) << Boxes.Texts().join('|').toStdString();
    EXPECT_FALSE(Win->isVisible());
    // Exactly one refresh for one successful log-on.
    EXPECT_EQ(Main.Refreshes, 1);
    EXPECT_FALSE(ActionEnabled());
}

TEST_F(ConnectWindowTest, FailedLogOnLeavesTheWindowAndTheMainWindowAlone)
{
    const struct
    {
        const char *Case;
        std::vector<TDialogAnswer> Answers;
        bool AcceptTerms;
        int Dialogs;
    } cases[] = {
        {"dialog cancelled", {{false, {}, {}}}, true, 1},
        {"wrong password, then cancelled",
         {{true, QStringLiteral("anna@example.it"), QStringLiteral("sbagliata")}, {false, {}, {}}},
         true,
         2},
        {"terms refused", {{true, QStringLiteral("anna@example.it"), QStringLiteral("pw-anna")}}, false, 1},
    };
    Win->show();
    for (const auto &c : cases) {
        // The answers are replaced for each case, so answers left over from an earlier case cannot
        // be consumed by the next one.
        Answers.assign(c.Answers.begin(), c.Answers.end());
        // The "terms refused" case gives valid credentials but refuses the terms, so the log-on
        // fails after a single dialog.
        AcceptTerms = c.AcceptTerms;
        // Reset per case. In the wrong-password case the dialog is shown again after the failure
        // and then cancelled, so 2 dialogs are counted.
        DialogsShown = 0;
        Win->actConnetti->trigger();
        EXPECT_EQ(DialogsShown, c.Dialogs) << c.Case;
        EXPECT_FALSE(Client->IsConnected()) << c.Case;
        EXPECT_TRUE(Win->isVisible()) << c.Case;
        EXPECT_EQ(Main.Refreshes, 0) << c.Case;
        EXPECT_TRUE(ActionEnabled()) << c.Case;
    }
}

} // namespace
