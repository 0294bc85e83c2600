// The "@crewDrive" window: made by the main window while the session is connected, toggled by
// its action, loading the listing at the personal folder on each show behind the wait window,
// and left alone while a load runs.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QTimer>
#include <QTreeView>
#include <memory>

#include "SessionTestSupport.h"
#include "TVLClient.h"
#include "TVLWrapper.h"
#include "TestSupport.h"
#include "HtmlLabel.h"
#include "WExplorerTVLO.h"
#include "WMain.h"
#include "WWorkSpace.h"
#include "core/FakeTVLClient.h"

using namespace servicetest;

namespace {

const QString AnnaHome = QStringLiteral("Tavelo:\\anna@example.it\\");
const QString WaitText = QStringLiteral("Caricamento dei file @crewDrive in corso...: Attendere prego...");

class WorkSpaceTest : public SessionFixture
{
protected:
    WorkSpaceTest() { StoreServerUrl = true; }

    void SetUpService() override
    {
        SessionFixture::SetUpService();
        if (HasFailure())
            return;
        RegistryWriteString(HKEY_CURRENT_USER, KeyTaveloVersion, QStringLiteral("Parameters"),
                            QStringLiteral("<Tavelo PARLOGON=\"%1\"/>").arg(int(tpNoAutLogon)));
        OldPrgParts = TDMPrg::DefaultParts();
        TDMPrg::DefaultParts().CreateTrayIcon = nullptr;
        TDMPrg::DefaultParts().CreateHintManager = nullptr;
        TDMPrg::DefaultParts().CreateSession = [](TDMPrg &Prg, const QString &BaseURL, const TAppInfoTVLO_OLD &App,
                                                  ITvlEventHandler *Events) -> std::unique_ptr<IPrgSession> {
            return std::make_unique<TDMClientTVLO>(&Prg, BaseURL, App, Events);
        };
        OldMainParts = TWinMain::DefaultParts();
        TWinMain::DefaultParts() = TMainWindowParts{};
        RegisterWorkSpaceWindow(TWinMain::DefaultParts());
        PartsReplaced = true;
        SetTVLClientFactory([] {
            auto lib = std::make_unique<FakeTVLClient>();
            TCrewLiveUser own;
            InitCrewLiveUser(own);
            own.user_id = 7;
            own.status = 1;
            own.nickname = QStringLiteral("Anna");
            own.quisma_id = 1;
            own.quisma_username = QStringLiteral("anna@example.it");
            lib->Script("Login", true, CrewLiveUserToXML(own, true));
            return lib;
        });
    }

    void TearDown() override
    {
        if (W)
            TWinSuperForm::Free(W);
        W = nullptr;
        SetTVLClientFactory(nullptr);
        if (PartsReplaced) {
            TWinMain::DefaultParts() = OldMainParts;
            TDMPrg::DefaultParts() = OldPrgParts;
        }
        SessionFixture::TearDown();
    }

    void Connect()
    {
        W = TWinSuperForm::New<TWinMain>();
        Answers.push_back(TDialogAnswer{true, QStringLiteral("anna@example.it"), QStringLiteral("pw-anna")});
        emit W->HLblInfoUtente->linkActivated(QStringLiteral("LNK_CONNETTI"));
        ASSERT_TRUE(W->IsConnected()) << Boxes.Texts().join('|').toStdString();
    }

    TWinWorkSpace *Host() const { return qobject_cast<TWinWorkSpace *>(W->WinWorkSpace()); }

    TWinMain *W = nullptr;
    TPrgParts OldPrgParts;
    TMainWindowParts OldMainParts;
    bool PartsReplaced = false;
};

TEST_F(WorkSpaceTest, ShownAndHiddenByTheMainWindowsAction)
{
    Connect();
    TWinWorkSpace *host = Host();
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->windowTitle(), QStringLiteral("@crewDrive"));
    TWinExplorerTVLO *e = host->Explorer();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Mode, emEmbedded);
    EXPECT_EQ(e->parentWidget()->window(), host);
    EXPECT_FALSE(host->isVisible());

    // Shown: the listing is loaded at the personal folder behind the wait window.
    Side.Texts.clear();
    W->actWorkSpace->trigger();
    EXPECT_TRUE(host->isVisible());
    EXPECT_TRUE(e->isVisible());
    EXPECT_TRUE(e->TblFile.Active());
    EXPECT_EQ(e->CurrentPath, AnnaHome);
    EXPECT_EQ(Side.Texts, QStringList{WaitText});
    EXPECT_GE(Side.Hidden, 1);
    EXPECT_FALSE(host->IsBusy());

    // Each show loads again at the personal folder.
    ASSERT_TRUE(static_cast<TDMClientTVLO *>(W->Prg()->Session())->MakeDirectory(AnnaHome + QStringLiteral("Nuova")));
    e->LocatePath(AnnaHome + QStringLiteral("Nuova\\"));
    EXPECT_NE(e->CurrentPath, AnnaHome + QStringLiteral("Nuova\\"));
    W->actWorkSpace->trigger();
    EXPECT_FALSE(host->isVisible());
    W->actWorkSpace->trigger();
    EXPECT_TRUE(host->isVisible());
    EXPECT_EQ(e->CurrentPath, AnnaHome);
    e->LocatePath(AnnaHome + QStringLiteral("Nuova\\"));
    EXPECT_EQ(e->CurrentPath, AnnaHome + QStringLiteral("Nuova\\"));
    EXPECT_EQ(Side.Texts.count(WaitText), 2);

    // Disconnected: the window goes.
    QPointer<TWinWorkSpace> gone = host;
    emit W->HLblInfoUtente->linkActivated(QStringLiteral("LNK_DISCONNETTI"));
    QCoreApplication::processEvents();
    EXPECT_FALSE(W->IsConnected());
    EXPECT_TRUE(gone.isNull());
}

TEST_F(WorkSpaceTest, LeftAloneWhileLoading)
{
    Connect();
    TWinWorkSpace *host = Host();
    ASSERT_NE(host, nullptr);
    // Acted on while the first show loads the listing.
    bool busy = false, visibleAfterToggle = false;
    int waitShownBefore = -1, waitShownAfter = -1;
    QTimer::singleShot(0, host, [&] {
        busy = host->IsBusy();
        waitShownBefore = Side.Shown;
        host->DoShow();
        waitShownAfter = Side.Shown;
        W->actWorkSpace->trigger();
        visibleAfterToggle = host->isVisible();
    });
    W->actWorkSpace->trigger();
    EXPECT_TRUE(busy);
    EXPECT_EQ(waitShownAfter, waitShownBefore);
    EXPECT_TRUE(visibleAfterToggle);
    EXPECT_TRUE(host->isVisible());
    EXPECT_FALSE(host->IsBusy());
    EXPECT_TRUE(host->Explorer()->TblFile.Active());
    EXPECT_EQ(host->Explorer()->CurrentPath, AnnaHome);
}

} // namespace
