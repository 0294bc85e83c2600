// A long service call on the GUI thread: the wait window keeps turning and repainting, while
// a key press for another window and that window's timer wait until the call has returned.
#include <QElapsedTimer>
#include <QThread>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <qpa/qwindowsysteminterface.h>

#include "CallWait.h"
#include "DlgWait.h"
#include "ServiceDb.h"
#include "SessionTestSupport.h"
#include "SysText.h"

using namespace servicetest;

namespace {

const QString kSlowUser = QStringLiteral("lenta@example.it");
const QString kSlowPassword = QStringLiteral("pw-lenta");

// Counts what reaches it.
class TCountingWindow : public QWidget
{
public:
    int Keys = 0;

protected:
    void keyPressEvent(QKeyEvent *) override { ++Keys; }
};

// Counts the paint events of a widget.
class TPaintCounter : public QObject
{
public:
    int Paints = 0;

protected:
    bool eventFilter(QObject *, QEvent *Event) override
    {
        if (Event->type() == QEvent::Paint)
            ++Paints;
        return false;
    }
};

// An account whose password check takes the service a good while: its log-on is the slow
// command.
class CallWaitTest : public SessionFixture
{
protected:
    void AddAccounts() override
    {
        SessionFixture::AddAccounts();
        TServiceDb db;
        db.Open(Options.DataDir, QStringLiteral("slow-setup"));
        db.AddAccount(kSlowUser, kSlowPassword, atUtenteGenerico, false, QStringLiteral("Lenta"), 3000000);
    }

    void TearDown() override
    {
        HideWait();
        SessionFixture::TearDown();
    }

    TCommandTVLO SlowLogOn() const
    {
        TCommandTVLO c;
        ClearCommand(c);
        SetAuthKeyMachine(c.AuthInfo);
        c.AuthInfo.NomeUtente = kSlowUser;
        CopyAppInfoOld(c.AppInfo, Session->AppInfo());
        c.TiqParam1 = kSlowPassword;
        c.Command = ecUserLogOn;
        return c;
    }
};

TEST_F(CallWaitTest, WaitWindowTurnsWhileInputAndOtherTimersWait)
{
    CreateSession();
    TCountingWindow other;
    other.resize(200, 100);
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
    int otherTicks = 0;
    QTimer otherTimer(&other);
    otherTimer.setInterval(10);
    QObject::connect(&otherTimer, &QTimer::timeout, [&] { ++otherTicks; });

    ShowWait(QStringLiteral("Attendere"), QStringLiteral("Accesso in corso"), -1, -1);
    TDialogWait *wait = WaitInstance();
    ASSERT_TRUE(wait);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(wait));
    TPaintCounter paints;
    wait->Animate->installEventFilter(&paints);

    // A timer of the test's own, let through like the animation's: on its first tick a key
    // press for the other window arrives where the window system puts it.
    int probeTicks = 0, otherTicksAtProbe = -1, keysAtProbe = -1;
    bool waitingAtProbe = false;
    // The frame number goes round, so the turns are counted as the probe sees them change.
    int lastFrame = wait->Animate->Frame(), frameChanges = 0;
    QTimer probe;
    probe.setInterval(20);
    AllowTimersDuringServiceCalls(&probe);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        if (probeTicks++ == 0)
            QWindowSystemInterface::handleKeyEvent<QWindowSystemInterface::AsynchronousDelivery>(
                other.windowHandle(), QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
        waitingAtProbe = WaitingForServiceCall();
        if (wait->Animate->Frame() != lastFrame) {
            lastFrame = wait->Animate->Frame();
            ++frameChanges;
        }
        otherTicksAtProbe = otherTicks;
        keysAtProbe = other.Keys;
    });

    TCommandTVLO c = SlowLogOn();
    probe.start();
    otherTimer.start();
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(Session->ExecCommand(c));
    const qint64 took = clock.elapsed();
    probe.stop();
    const int paintsDuringCall = paints.Paints;
    EXPECT_TRUE(c.TiqResult) << c.TiqInfo.toStdString();
    ASSERT_GT(took, 300) << "the command was not slow enough to show anything";

    EXPECT_GE(probeTicks, 5);
    EXPECT_TRUE(waitingAtProbe);
    EXPECT_GE(frameChanges, 2);
    EXPECT_GT(paintsDuringCall, 0);
    EXPECT_EQ(keysAtProbe, 0);
    EXPECT_EQ(otherTicksAtProbe, 0);
    EXPECT_EQ(other.Keys, 0) << "input reached a window during the call";

    // Once the call has returned, what was held back arrives.
    EXPECT_TRUE(QTest::qWaitFor([&] { return other.Keys == 1; }, 30000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return otherTicks > 0; }, 30000));
    EXPECT_FALSE(WaitingForServiceCall());
}

} // namespace

namespace {

// Work put beside the GUI thread's wait: it ends only once the GUI thread, waiting for it, has
// served an allowed timer three times, which it could not do if the work ran in its place.
TEST(RunDuringServiceWaitTest, GuiThreadKeepsServingTimersWhileTheWorkRuns)
{
    TCountingWindow other;
    other.resize(200, 100);
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));

    std::atomic<int> ticks = 0;
    bool waitingAtTick = false;
    QTimer probe;
    probe.setInterval(5);
    AllowTimersDuringServiceCalls(&probe);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        if (ticks++ == 0)
            QWindowSystemInterface::handleKeyEvent<QWindowSystemInterface::AsynchronousDelivery>(
                other.windowHandle(), QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
        waitingAtTick = WaitingForServiceCall();
    });
    probe.start();
    const Qt::HANDLE gui = QThread::currentThreadId();
    Qt::HANDLE worker = nullptr;
    bool served = false;
    RunDuringServiceWait([&] {
        worker = QThread::currentThreadId();
        QElapsedTimer clock;
        clock.start();
        while (ticks < 3 && clock.elapsed() < 10000)
            QThread::msleep(1);
        served = ticks >= 3;
    });
    probe.stop();
    EXPECT_NE(worker, gui);
    EXPECT_TRUE(served) << "no timer was served while the work ran";
    EXPECT_TRUE(waitingAtTick);
    EXPECT_EQ(other.Keys, 0) << "input reached a window while the work ran";
    EXPECT_TRUE(QTest::qWaitFor([&] { return other.Keys == 1; }, 30000));
}

TEST(RunDuringServiceWaitTest, RaisesInTheCallerWhatTheWorkRaises)
{
    try {
        RunDuringServiceWait([] { throw Exception(QStringLiteral("Errore di lettura dati")); });
        FAIL() << "nothing was raised";
    } catch (const Exception &e) {
        EXPECT_EQ(MessageOf(e), QStringLiteral("Errore di lettura dati"));
    }
}

// Away from the GUI thread, and inside another wait, nothing is left to keep repainting.
TEST(RunDuringServiceWaitTest, RunsOnTheCallersThreadOffTheGuiThreadAndInsideAWait)
{
    Qt::HANDLE caller = nullptr, ran = nullptr;
    std::thread other([&] {
        caller = QThread::currentThreadId();
        RunDuringServiceWait([&] { ran = QThread::currentThreadId(); });
    });
    other.join();
    EXPECT_EQ(ran, caller);

    Qt::HANDLE outer = nullptr, inner = nullptr;
    QTimer probe;
    probe.setInterval(1);
    AllowTimersDuringServiceCalls(&probe);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        if (inner)
            return;
        RunDuringServiceWait([&] { inner = QThread::currentThreadId(); });
    });
    probe.start();
    RunDuringServiceWait([&] {
        outer = QThread::currentThreadId();
        QElapsedTimer clock;
        clock.start();
        while (!inner && clock.elapsed() < 10000)
            QThread::msleep(1);
    });
    probe.stop();
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner, QThread::currentThreadId()) << "a wait inside a wait ran its work elsewhere";
    EXPECT_NE(outer, QThread::currentThreadId());
}

} // namespace
