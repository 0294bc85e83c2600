// The chat's smiley palette under a real window manager: it opens where the pointer is, also
// for a window whose position came back from the saved settings. (The main window's menu is
// tried on the program itself, in the end-to-end tests.)
#include <gtest/gtest.h>

#include <QApplication>
#include <QToolButton>

#include "GuiTestSupport.h"
#include "WMessages.h"
#include "WmTestSupport.h"

using namespace guitest;
using namespace wmtest;

namespace {

// The X= and Y= lines of xdotool's shell output.
QPoint ShellPoint(const QStringList &Args)
{
    QPoint p;
    for (const QString &line : RunTool(QStringLiteral("xdotool"), Args).split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("X=")))
            p.setX(line.mid(2).toInt());
        else if (line.startsWith(QLatin1String("Y=")))
            p.setY(line.mid(2).toInt());
    }
    return p;
}

// The pointer, as the X server has it.
QPoint PointerPosition()
{
    return ShellPoint({QStringLiteral("getmouselocation"), QStringLiteral("--shell")});
}

// The top-left corner of a widget on the screen, as the X server has it.
QPoint ScreenOrigin(QWidget *W)
{
    return ShellPoint({QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"),
                       QString::number(W->window()->winId())}) +
           W->mapTo(W->window(), QPoint(0, 0));
}

class PopupPlacementTest : public MainWindowFixture<>
{
protected:
    void RegisterWindows(TMainWindowParts &Parts) override { RegisterChatWindow(Parts); }

    // The main and chat windows' positions as a previous run left them.
    void SavePositions()
    {
        RegistryWriteString(HKEY_CURRENT_USER, KeyTaveloVersion, QStringLiteral("Parameters"),
                            QStringLiteral("<Tavelo PARLOGON=\"%1\" MainLeft=\"600\" MainTop=\"300\" MessagesLeft=\"500\" "
                                           "MessagesTop=\"0\"/>")
                                .arg(int(tpNoAutLogon)));
    }
};

TEST_F(PopupPlacementTest, TheSmileyPaletteOpensAtThePointer)
{
    SavePositions();
    NewMainConnected();
    ASSERT_FALSE(HasFatalFailure());
    W->show();
    // The chat window's smiley palette opens at the pointer too.
    auto *chat = qobject_cast<TWinMessages *>(W->WinMessages());
    ASSERT_NE(chat, nullptr);
    chat->show();
    ASSERT_TRUE(WaitUntil([&] { return HasTheFocus(chat); }, 10000));
    ASSERT_GE(ScreenOrigin(chat).x(), 400) << "the saved position is not in use";
    ClickWidget(chat->CbInsSmiles);
    ASSERT_TRUE(WaitUntil([&] { return chat->PopupSmiles->isVisible(); }, 10000));
    const QPoint palette = ScreenOrigin(chat->PopupSmiles);
    const QPoint at = PointerPosition();
    EXPECT_LE((palette - at).manhattanLength(), 4)
        << "palette at " << palette.x() << "," << palette.y() << ", pointer at " << at.x() << "," << at.y();
    PressKeys({QStringLiteral("Escape")});
}

} // namespace
