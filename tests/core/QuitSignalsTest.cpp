// SIGTERM and SIGINT raised for real in the test process: the first asks once for the close
// through the event loop, a second one ends the process (in a child, a death test), a signal
// ignored from the start stays ignored, and the earlier handlers come back at the end.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <csignal>
#include <cstring>

#include "QuitSignals.h"
#include "TestSupport.h"

namespace {

using THandler = void (*)(int);

THandler Disposition(int Signal)
{
    struct sigaction now;
    sigaction(Signal, nullptr, &now);
    return now.sa_handler;
}

// Both signals at a known disposition for the test, and given back afterwards.
class TSignalsAs
{
public:
    explicit TSignalsAs(THandler Term = SIG_DFL, THandler Int = SIG_DFL)
    {
        FTerm = std::signal(SIGTERM, Term);
        FInt = std::signal(SIGINT, Int);
    }
    ~TSignalsAs()
    {
        std::signal(SIGTERM, FTerm);
        std::signal(SIGINT, FInt);
    }

private:
    THandler FTerm, FInt;
};

void StrayHandler(int) {}

TEST(QuitSignals, TheFirstSignalAsksOnceForTheCloseAndLeavesTheDefaultForASecond)
{
    for (int first : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(first);
        TSignalsAs known(StrayHandler, StrayHandler);
        {
            TQuitSignals quit;
            ASSERT_TRUE(quit.Install()) << quit.Error().toStdString();
            QList<int> requests;
            QObject::connect(&quit, &TQuitSignals::QuitRequested, [&](int Signal) { requests << Signal; });
            EXPECT_NE(Disposition(SIGTERM), StrayHandler);
            EXPECT_NE(Disposition(SIGTERM), SIG_DFL);

            ASSERT_EQ(std::raise(first), 0);
            // Nothing happens inside the handler: the request comes through the event loop.
            EXPECT_TRUE(requests.isEmpty());
            EXPECT_FALSE(quit.Requested());
            ASSERT_TRUE(WaitUntil([&] { return !requests.isEmpty(); }));
            EXPECT_EQ(requests, QList<int>{first});
            EXPECT_TRUE(quit.Requested());
            // Both signals are back at their default: the next one ends the process.
            EXPECT_EQ(Disposition(SIGTERM), SIG_DFL);
            EXPECT_EQ(Disposition(SIGINT), SIG_DFL);
            WaitUntil([] { return false; }, 50);
            EXPECT_EQ(requests.size(), 1);
        }
        // The earlier handlers are back.
        EXPECT_EQ(Disposition(SIGTERM), StrayHandler);
        EXPECT_EQ(Disposition(SIGINT), StrayHandler);
    }
}

TEST(QuitSignals, ASignalIgnoredFromTheStartStaysIgnored)
{
    // A job started in the background by a shell ignores SIGINT.
    TSignalsAs known(SIG_DFL, SIG_IGN);
    TQuitSignals quit;
    ASSERT_TRUE(quit.Install());
    int requests = 0;
    QObject::connect(&quit, &TQuitSignals::QuitRequested, [&] { ++requests; });
    EXPECT_EQ(Disposition(SIGINT), SIG_IGN);
    std::raise(SIGINT);
    WaitUntil([] { return false; }, 50);
    EXPECT_EQ(requests, 0);
    std::raise(SIGTERM);
    ASSERT_TRUE(WaitUntil([&] { return requests == 1; }));
    EXPECT_EQ(Disposition(SIGINT), SIG_IGN);
}

TEST(QuitSignals, OnlyOneInstanceHandlesThemAndAnIgnoredOneAsksNothing)
{
    TSignalsAs known;
    TQuitSignals quit;
    ASSERT_TRUE(quit.Install());
    TQuitSignals other;
    EXPECT_FALSE(other.Install());
    EXPECT_FALSE(other.Error().isEmpty());

    int requests = 0;
    QObject::connect(&quit, &TQuitSignals::QuitRequested, [&] { ++requests; });
    quit.Ignore();
    std::raise(SIGTERM);
    WaitUntil([] { return false; }, 50);
    EXPECT_EQ(requests, 0);
    EXPECT_EQ(Disposition(SIGTERM), SIG_DFL);
}

// In a child process: the first signal asks for the close, which never comes (no event loop
// runs), and the second ends the process by its own signal.
void SignalTwice(int First, int Second)
{
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    TQuitSignals quit;
    if (!quit.Install())
        std::_Exit(3);
    std::raise(First);
    std::raise(Second);
    std::_Exit(0);
}

TEST(QuitSignalsDeathTest, ASecondSignalDuringTheCloseEndsTheProcessAtOnce)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct
    {
        int First, Second;
    } cases[] = {{SIGTERM, SIGTERM}, {SIGINT, SIGINT}, {SIGINT, SIGTERM}, {SIGTERM, SIGINT}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.First) + " then " + std::to_string(c.Second));
        EXPECT_EXIT(SignalTwice(c.First, c.Second), ::testing::KilledBySignal(c.Second), "");
    }
}

} // namespace
