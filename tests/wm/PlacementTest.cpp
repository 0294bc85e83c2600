// Where windows open under a real window manager: openbox places the main window (in the
// middle of the screen), and the program's boxes and the docking of a call take it from where
// the window manager put it, as the X server tells it, not from where the program asked.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QRegularExpression>
#include <QWindow>
#include <QTimer>

#include "GuiTestSupport.h"
#include "MessageBox.h"
#include "WMain.h"
#include "WSuper.h"
#include "WmTestSupport.h"

using namespace guitest;
using namespace wmtest;

namespace {

// The window's client area as the X server has it now (xwininfo).
QRect XGeometry(QWidget *W)
{
    const QString out = RunTool(QStringLiteral("xwininfo"), {QStringLiteral("-id"), QString::number(W->window()->winId())});
    const auto value = [&](const char *Name) {
        const QRegularExpression re(QStringLiteral("%1:\\s+(-?\\d+)").arg(QString::fromLatin1(Name)));
        const auto m = re.match(out);
        return m.hasMatch() ? m.captured(1).toInt() : -1;
    };
    return QRect(value("Absolute upper-left X"), value("Absolute upper-left Y"), value("Width"), value("Height"));
}

// Within a window manager's title bar of each other.
bool NearlyCentredOver(const QRect &Inner, const QRect &Outer)
{
    const QPoint d = Inner.center() - Outer.center();
    return qAbs(d.x()) <= 40 && qAbs(d.y()) <= 40;
}

class PlacementTest : public MainWindowFixture<TWinMain>
{
protected:
    void SetUpService() override
    {
        MainWindowFixture::SetUpService();
        FOldBoxes = SetMessageBoxPresenter(QtMessageBoxPresenter());
    }
    void TearDown() override
    {
        SetMessageBoxPresenter(FOldBoxes);
        MainWindowFixture::TearDown();
    }
    void RegisterWindows(TMainWindowParts &Parts) override
    {
        Parts.CreateCallWindow = [](TDMPrg *Prg) { return TWinSuperForm::New<TWinSuper>(Prg); };
    }

    // The main window on the screen where openbox put it (away from the corner it asks for).
    QRect ShowMain()
    {
        W->show();
        QRect placed;
        EXPECT_TRUE(WaitUntil([&] {
            placed = XGeometry(W);
            return W->windowHandle()->isExposed() && placed.x() > 0 && placed.y() > 0;
        }, 10000)) << "at " << placed.x() << "," << placed.y();
        return placed;
    }

private:
    IMessageBoxPresenter *FOldBoxes = nullptr;
};

} // namespace

TEST_F(PlacementTest, ABoxOpenedAsTheMainWindowShowsStandsCentredOverIt)
{
    NewMain();
    QRect box, main;
    // The box, looked for until it is on the screen: where it is, then answered.
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, [&] {
        for (QMessageBox *b : VisibleWindows<QMessageBox>()) {
            if (!b->windowHandle() || !b->windowHandle()->isExposed())
                continue;
            look.stop();
            box = XGeometry(b);
            main = XGeometry(W);
            b->accept();
        }
    });
    look.start(20);
    // Opened at once, before the window manager's placement reaches the program.
    QTimer::singleShot(0, [&] {
        ShowProgramMessageBox(QStringLiteral("Una prova"), QStringLiteral("ATTENZIONE"), MB_ICONINFORMATION);
    });
    W->show();
    ASSERT_TRUE(WaitUntil([&] { return !box.isNull(); }, 15000));
    EXPECT_GT(main.x(), 0);
    EXPECT_TRUE(NearlyCentredOver(box, main)) << "box at " << box.x() << "," << box.y() << " " << box.width() << "x"
                                              << box.height() << ", main window at " << main.x() << "," << main.y();
}

TEST_F(PlacementTest, ADockedCallLeavesTheMainWindowWhereItIs)
{
    NewMainConnected();
    const QRect placed = ShowMain();
    W->DockWinVideoCall();
    ASSERT_TRUE(W->WinVideoCallDocked());
    QRect docked;
    ASSERT_TRUE(WaitUntil([&] { return (docked = XGeometry(W)).height() >= 300; }, 10000));
    EXPECT_EQ(docked.topLeft(), placed.topLeft());
    W->UndockWinVideoCall();
    QRect undocked;
    ASSERT_TRUE(WaitUntil([&] { return (undocked = XGeometry(W)).height() == TWinMain::MainHeight; }, 10000));
    EXPECT_EQ(undocked.topLeft(), placed.topLeft());
}
