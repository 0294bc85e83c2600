// The "@crewDrive" window: made by the main window while the session is connected, toggled by
// its action, loading the listing at the personal folder on each show behind the wait window,
// and left alone while a load runs.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QTimer>
#include <QTreeView>
#include <memory>

#include "GuiTestSupport.h"
#include "TVLClient.h"
#include "TVLWrapper.h"
#include "TestSupport.h"
#include "HtmlLabel.h"
#include "KwDragDrop.h"
#include "WExplorerTVLO.h"
#include "WMain.h"
#include "WWorkSpace.h"
#include "core/FakeTVLClient.h"

using namespace guitest;

namespace {

const QString AnnaHome = QStringLiteral("Tavelo:\\anna@example.it\\");
const QString WaitText = QStringLiteral("Caricamento dei file @crewDrive in corso...: Attendere prego...");

class WorkSpaceTest : public MainWindowFixture<>
{
protected:
    void RegisterWindows(TMainWindowParts &Parts) override { RegisterWorkSpaceWindow(Parts); }

    void Connect() { NewMainConnected(); }

    TWinWorkSpace *Host() const { return qobject_cast<TWinWorkSpace *>(W->WinWorkSpace()); }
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

TEST_F(WorkSpaceTest, ItsFileListIsADragSourceWhileTheWindowIsActive)
{
    // The explorer is a child of the window: the window's activation binds the drag source.
    Connect();
    TWinWorkSpace *host = Host();
    ASSERT_NE(host, nullptr);
    W->actWorkSpace->trigger();
    TWinExplorerTVLO *e = host->Explorer();
    ASSERT_NE(e->FileDragSource(), nullptr);
    host->activateWindow();
    ASSERT_TRUE(WaitUntil([&] { return QApplication::activeWindow() == host; }));
    EXPECT_EQ(e->FileDragSource()->DragControl(), e->DBTvFile);

    QWidget other;
    other.show();
    other.activateWindow();
    ASSERT_TRUE(WaitUntil([&] { return QApplication::activeWindow() == &other; }));
    EXPECT_EQ(e->FileDragSource()->DragControl(), nullptr);
    host->activateWindow();
    ASSERT_TRUE(WaitUntil([&] { return QApplication::activeWindow() == host; }));
    EXPECT_EQ(e->FileDragSource()->DragControl(), e->DBTvFile);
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
