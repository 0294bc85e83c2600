// The "@crewDrive" window under a real window manager: it comes back where the user left it,
// however often it is closed and opened again, and a file of a long name does not widen it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QScreen>
#include <QTemporaryDir>

#include "DM_ClientTVLO.h"
#include "GuiTestSupport.h"
#include "WExplorerTVLO.h"
#include "WWorkSpace.h"
#include "WmTestSupport.h"

using namespace guitest;
using namespace wmtest;

namespace {

// The window's content on the screen, as the window system tells the program.
QPoint ClientOrigin(QWidget *W)
{
    return W->geometry().topLeft();
}

class WorkSpacePlacementTest : public MainWindowFixture<>
{
protected:
    void RegisterWindows(TMainWindowParts &Parts) override { RegisterWorkSpaceWindow(Parts); }

    // The "@crewDrive" window shown as the main window's button shows it, once it is on the
    // screen with its listing.
    TWinWorkSpace *OpenWorkSpace()
    {
        auto *space = qobject_cast<TWinWorkSpace *>(W->WinWorkSpace());
        EXPECT_NE(space, nullptr);
        if (!space)
            return nullptr;
        W->ShowWinWorkSpace();
        EXPECT_TRUE(WaitUntil([&] { return HasTheFocus(space) && !space->IsBusy(); }, 10000));
        return space;
    }

    // Closed as the main window's button closes it, until the window manager has it unmapped.
    void CloseWorkSpace(TWinWorkSpace *Space)
    {
        Space->hide();
        EXPECT_TRUE(WaitUntil([&] { return ActiveWindow() != quint64(Space->winId()); }, 10000));
    }
};

TEST_F(WorkSpacePlacementTest, TheWindowComesBackWhereItWas)
{
    NewMainConnected();
    ASSERT_FALSE(HasFatalFailure());
    W->show();
    TWinWorkSpace *space = OpenWorkSpace();
    ASSERT_NE(space, nullptr);
    // The user puts it somewhere.
    RunTool(QStringLiteral("xdotool"), {QStringLiteral("windowmove"), QString::number(space->winId()),
                                        QStringLiteral("100"), QStringLiteral("120")});
    ASSERT_TRUE(WaitUntil([&] { return ClientOrigin(space) == QPoint(100, 120); }, 10000))
        << ClientOrigin(space).x() << "," << ClientOrigin(space).y();
    const QPoint placed = ClientOrigin(space);
    for (int i = 0; i < 4; ++i) {
        CloseWorkSpace(space);
        space = OpenWorkSpace();
        ASSERT_NE(space, nullptr);
        EXPECT_EQ(ClientOrigin(space), placed) << "opened again " << i + 1 << " times";
    }
    // A new window (the next connection) comes back there too, from the saved place.
    CloseWorkSpace(space);
    TWinSuperForm::Free(W);
    W = nullptr;
    NewMainConnected();
    ASSERT_FALSE(HasFatalFailure());
    W->show();
    space = OpenWorkSpace();
    ASSERT_NE(space, nullptr);
    EXPECT_EQ(ClientOrigin(space), placed);
}

TEST_F(WorkSpacePlacementTest, AFileOfALongNameDoesNotWidenTheWindow)
{
    NewMainConnected();
    ASSERT_FALSE(HasFatalFailure());
    TDMClientTVLO *session = W->Session();
    ASSERT_NE(session, nullptr);
    QTemporaryDir local;
    const QString file = local.filePath(QStringLiteral("x"));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("x");
    f.close();
    const QString name = QString(251, QLatin1Char('n')) + QStringLiteral(".txt");
    ASSERT_TRUE(session->UploadFile(QStringLiteral("Tavelo:\\anna@example.it\\") + name, file, TipoFileOther, QString()))
        << Boxes.Texts().join('|').toStdString();
    W->show();
    TWinWorkSpace *space = OpenWorkSpace();
    ASSERT_NE(space, nullptr);
    QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QCoreApplication::processEvents();
    const int width = space->width();
    TWinExplorerTVLO *explorer = space->findChild<TWinExplorerTVLO *>();
    ASSERT_NE(explorer, nullptr);
    ASSERT_TRUE(explorer->TblFile.Locate([&](const TExplorerRow &R) { return R.FileName == name; }));
    ASSERT_TRUE(WaitUntil([&] { return explorer->HTMLInfoStatus->isVisible(); }, 5000));
    // The layouts that would widen it have asked for it by now.
    QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QCoreApplication::processEvents();
    EXPECT_EQ(space->width(), width);

    EXPECT_LE(space->frameGeometry().width(), space->screen()->availableGeometry().width());
}

} // namespace
