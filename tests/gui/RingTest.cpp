// The ring window: results by every way it ends, count-down, pulse, shaking, the ring
// sound, and the one-shot sounds that free their window.
#include "TestSupport.h"
#include "HtmlLabel.h"
#include "SoundPlayer.h"
#include "WRing.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QKeyEvent>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>


#include <functional>

namespace {

// A player that plays nothing and does what the test tells it.
class FakePlayer : public ISoundPlayer
{
public:
    // Instances alive now, in creation order; the one-shot tests reach the newest player through
    // the last entry.
    static inline QList<FakePlayer *> Live;
    // Counts constructions since the last Reset, so a file that is never tried leaves it at 0.
    static inline int Created = 0;
    static inline int FailingOpens = 0; // so many Open calls fail, across players
    static inline int Length = 1000;
    static inline QStringList Opened;
    static inline int Plays = 0;

    // Restores the counters to their defaults between cases. Live is not cleared here because its
    // entries leave only through the destructor.
    static void Reset()
    {
        Created = 0;
        FailingOpens = 0;
        Length = 1000;
        Opened.clear();
        Plays = 0;
    }

    explicit FakePlayer(QObject *parent) : ISoundPlayer(parent)
    {
        ++Created;
        Live.append(this);
    }
    ~FakePlayer() override { Live.removeOne(this); }

    // The name is recorded before the failure check, so Opened also counts failed attempts. While
    // FailingOpens is positive the call fails and uses up one of them.
    bool Open(const QString &fileName) override
    {
        Opened.append(fileName);
        if (FailingOpens > 0) {
            --FailingOpens;
            return false;
        }
        FOpen = true;
        return true;
    }
    void Close() override { FOpen = false; }
    // A play is counted only after a successful Open with no Close since.
    bool Play() override
    {
        if (!FOpen)
            return false;
        ++Plays;
        return true;
    }
    // The length is reported only while open, so a player whose Open failed reports 0.
    int LengthMs() const override { return FOpen ? Length : 0; }

    // Lets a test raise the player's end or error signal by hand.
    void Finish() { emit Finished(); }
    void Fail() { emit Failed(); }

private:
    bool FOpen = false;
};

// Runs a nested event loop for ms so timers and queued calls fire. The DeferredDelete flush then
// destroys objects queued by deleteLater, so a freed ring window has left the top-level list
// before the caller looks.
void Wait(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Searches all top-level widgets, shown or hidden, so the hidden window of a one-shot sound is
// found too.
QList<TWndRing *> RingWindows()
{
    QList<TWndRing *> found;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *ring = qobject_cast<TWndRing *>(w))
            found.append(ring);
    return found;
}

// The callback runs from the event loop after ms. It fires while a ring function is blocked in its
// own loop, which is how the tests act on a window that is still open.
void At(int ms, std::function<void()> action) { QTimer::singleShot(ms, qApp, std::move(action)); }

// The ASSERT returns only from Click, not from the test case; a hidden button fails before it is
// clicked.
void Click(QPushButton *button)
{
    ASSERT_TRUE(button->isVisible());
    button->click();
}

class RingTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        FakePlayer::Reset();
        // The factory is swapped first so that every player built afterwards is a FakePlayer; the
        // previous factory is kept for TearDown.
        Previous = SetSoundPlayerFactory([](QObject *parent) { return new FakePlayer(parent); });
        ASSERT_TRUE(Dir.isValid());
        Wav = Dir.filePath("ring.wav");
        QFile file(Wav);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // Only four bytes: enough for the file to exist, since the FakePlayer never reads it.
        file.write("RIFF");
        // A watchdog, so that a window the test fails to end cannot hang the run.
        Watchdog.setSingleShot(true);
        // On expiry every ring window is ended with 99, a result no case expects, so a stuck case
        // fails instead of hanging.
        QObject::connect(&Watchdog, &QTimer::timeout, [] {
            for (TWndRing *w : RingWindows())
                w->done(99);
        });
        Watchdog.start(15000);
    }
    void TearDown() override
    {
        Watchdog.stop();
        SetSoundPlayerFactory(Previous);
        // A zero wait flushes pending deletes, so no window outlives the test.
        Wait(0);
    }

    SoundPlayerFactory Previous;
    QTemporaryDir Dir;
    QString Wav;
    QTimer Watchdog;
};

TEST_F(RingTest, IncomingResultsByTheWayItEnds)
{
    struct Case
    {
        const char *way;
        std::function<void(TWndRing *)> end;
        int expected;
    };
    // Each case ends the window one way, with the result ShowIncomingRing should return. Closing,
    // Escape and a hide from outside all give 3.
    const Case cases[] = {
        {"Accetta", [](TWndRing *w) { Click(w->BtnAccetta); }, 1},
        {"Ignora", [](TWndRing *w) { Click(w->BtnIgnora); }, 2},
        {"answered elsewhere", [](TWndRing *w) { SetRingResult(w, 1); }, 1},
        {"ended elsewhere", [](TWndRing *w) { SetRingResult(w, 2); }, 2},
        {"call ended", [](TWndRing *w) { SetRingResult(w, 5); }, 5},
        {"closed by the window system", [](TWndRing *w) { w->close(); }, 3},
        {"Escape", [](TWndRing *w) {
             QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
             QApplication::sendEvent(w, &press);
         }, 3},
        {"hidden from outside", [](TWndRing *w) { w->hide(); }, 3},
        {"result 0 is none, then Ignora", [](TWndRing *w) {
             // 0 is not a result: the window stays up and Ignora then ends it.
             SetRingResult(w, 0);
             EXPECT_TRUE(w->isVisible());
             Click(w->BtnIgnora);
         }, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.way);
        TWndRing *wnd = nullptr;
        TWndRing *seen = nullptr;
        // seen proves the callback ran while the window was up; by then ShowIncomingRing has
        // filled wnd through its reference argument.
        At(100, [&] {
            seen = wnd;
            ASSERT_NE(wnd, nullptr);
            EXPECT_TRUE(wnd->isVisible());
            EXPECT_TRUE(wnd->BtnAccetta->isVisible());
            EXPECT_TRUE(wnd->BtnIgnora->isVisible());
            EXPECT_FALSE(wnd->BtnRifiuta->isVisible());
            c.end(wnd);
        });
        // Blocks until the window ends. Afterwards wnd must be back to nullptr and no ring window
        // may remain.
        EXPECT_EQ(ShowIncomingRing(wnd, nullptr, "Mario", Wav, false, 30000), c.expected);
        EXPECT_NE(seen, nullptr);
        EXPECT_EQ(wnd, nullptr);
        EXPECT_TRUE(RingWindows().isEmpty());
    }
}

TEST_F(RingTest, OutgoingWindow)
{
    struct Case
    {
        const char *way;
        std::function<void(TWndRing *)> end;
        int expected;
    };
    // An outgoing call has a single button, reading Annulla, which gives 3; peer results 1 and 2
    // pass straight through.
    const Case cases[] = {
        {"Annulla", [](TWndRing *w) { Click(w->BtnRifiuta); }, 3},
        {"answered by the peer", [](TWndRing *w) { SetRingResult(w, 1); }, 1},
        {"busy", [](TWndRing *w) { SetRingResult(w, 2); }, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.way);
        TWndRing *wnd = nullptr;
        QElapsedTimer clock;
        At(50, [&] {
            ASSERT_NE(wnd, nullptr);
            EXPECT_EQ(wnd->BtnRifiuta->text(), "Annulla");
            EXPECT_FALSE(wnd->BtnAccetta->isVisible());
            EXPECT_FALSE(wnd->BtnIgnora->isVisible());
            EXPECT_TRUE(wnd->HTMCaller->HTMLText().contains("Chiamata in uscita per "));
            // The & in the name arrives HTML-escaped as &amp;.
            EXPECT_TRUE(wnd->HTMCaller->HTMLText().contains("\"Luigi &amp; Co\""));
            EXPECT_EQ(wnd->windowTitle(), "WinRing");
            clock.start();
            c.end(wnd);
        });
        EXPECT_EQ(ShowOutgoingRing(wnd, "Luigi & Co", Wav, 30000), c.expected);
        // Measured from the ending action to the return, so a result must end the window without
        // waiting for its time-out.
        EXPECT_LT(clock.elapsed(), 1000); // at once
        EXPECT_EQ(wnd, nullptr);
    }
    // After the window has gone, SetRingResult on the variable does nothing.
    TWndRing *none = nullptr;
    SetRingResult(none, 1);
}

TEST_F(RingTest, TimeOutAndCountDown)
{
    // A window that nobody answers gives 3 once its time is up; its count-down reaches 0.
    TWndRing *wnd = nullptr;
    QStringList shown;
    QTimer spy;
    // Polls the status label every 20 ms and keeps each text that differs from the last one kept.
    // This gives the sequence of count-down values.
    QObject::connect(&spy, &QTimer::timeout, [&] {
        if (wnd && (shown.isEmpty() || shown.last() != wnd->HTMStatus->HTMLText()))
            shown.append(wnd->HTMStatus->HTMLText());
    });
    spy.start(20);
    QElapsedTimer clock;
    clock.start();
    // With 1300 ms and no answer the result is 3, returned no sooner than about the time-out.
    EXPECT_EQ(ShowOutgoingRing(wnd, "Anna", Wav, 1300), 3);
    EXPECT_GE(clock.elapsed(), 1250);
    EXPECT_LT(clock.elapsed(), 5000);
    ASSERT_FALSE(shown.isEmpty());
    EXPECT_EQ(shown.last(), "<P align=\"center\"><B>0</B> sec.</P>");

    // A 30 s window shows 29 first.
    shown.clear();
    // Ends the 30 s window after 600 ms, while the count-down is still near its start.
    At(600, [&] { SetRingResult(wnd, 5); });
    EXPECT_EQ(ShowIncomingRing(wnd, nullptr, "Anna", Wav, false, 30000), 5);
    ASSERT_FALSE(shown.isEmpty());
    // The label starts empty, and the first count-down value shown is 29, not 30.
    EXPECT_EQ(shown.first(), "");
    ASSERT_GE(shown.size(), 2);
    EXPECT_EQ(shown.at(1), "<P align=\"center\"><B>29</B> sec.</P>");
}

TEST_F(RingTest, TransparencyPulse)
{
    TWndRing w;
    QList<int> values;
    // Each direct call to the count-down tick moves the opacity one step, with no event loop
    // needed.
    for (int i = 0; i < 20; ++i) {
        w.TimerCoutDownTimer();
        values.append(w.AlphaBlendValue());
    }
    // The value rises by 20 from 150 and is held at 255 where the next step would pass it. It then
    // falls by 20 down to 135 and rises again.
    const QList<int> expected = {150, 170, 190, 210, 230, 250, 255, 235, 215, 195,
                                 175, 155, 135, 155, 175, 195, 215, 235, 255, 235};
    EXPECT_EQ(values, expected);
}

TEST_F(RingTest, ShakingMovesTheMainWindowAndPutsItBack)
{
    // Runs without and then with vibration; only the second run may move the main window.
    for (bool vibrate : {false, true}) {
        SCOPED_TRACE(vibrate);
        QWidget main;
        main.move(200, 100);
        main.resize(100, 100);
        main.show();
        const int left = main.x();
        QList<int> lefts;
        QTimer spy;
        QObject::connect(&spy, &QTimer::timeout, [&] { lefts.append(main.x()); });
        // Sampled every 7 ms so the 5 px offset is caught between shaking ticks.
        spy.start(7);
        TWndRing *wnd = nullptr;
        At(400, [&] {
            EXPECT_EQ(wnd->ShakeForm(), &main);
            wnd->close();
        });
        EXPECT_EQ(ShowIncomingRing(wnd, &main, "Anna", Wav, vibrate, 30000), 3);
        spy.stop();
        EXPECT_EQ(main.x(), left);
        // Every sampled position is either the start or 5 px left of it, and the left one appears
        // only when vibrating.
        EXPECT_EQ(lefts.contains(left - 5), vibrate);
        for (int x : lefts)
            EXPECT_TRUE(x == left || x == left - 5) << x;
    }
}

TEST_F(RingTest, ShakingPausesEveryOtherTwoSeconds)
{
    QWidget main;
    main.move(200, 100);
    main.show();
    TWndRing w;
    w.SetShakeForm(&main);
    // While shaking, each tick jumps 5 pixels left or back; after the pause switch nothing.
    w.TimerVibrazioneTimer();
    EXPECT_EQ(main.x(), 195);
    w.TimerVibrazioneTimer();
    EXPECT_EQ(main.x(), 200);
    w.TimerVibrazioneTimer();
    // Traced: the first tick gives 195, the second 200 and the third 195 again. The animation tick
    // then pauses the shaking, so the fourth tick leaves 195. The next animation tick resumes it,
    // and the fifth tick goes back to 200.
    w.TimerAnimationTimer();
    w.TimerVibrazioneTimer();
    EXPECT_EQ(main.x(), 195);
    w.TimerAnimationTimer();
    w.TimerVibrazioneTimer();
    EXPECT_EQ(main.x(), 200);
}

TEST_F(RingTest, RingSoundRepeats)
{
    // A sound 1400 ms long, so only one play fits within the 1300 ms the window stays up.
    FakePlayer::Length = 1400;
    TWndRing *wnd = nullptr;
    int interval = 0;
    At(1300, [&] {
        interval = wnd->TimerSound->interval();
        SetRingResult(wnd, 2);
    });
    EXPECT_EQ(ShowIncomingRing(wnd, nullptr, "Anna", Wav, false, 30000), 2);
    EXPECT_EQ(FakePlayer::Plays, 1);
    EXPECT_EQ(FakePlayer::Opened, QStringList{Wav});
    // Integer division: 1400 / 10000 is 0, so the repeat interval comes to 2500 ms.
    EXPECT_EQ(interval, 1400 / 10000 + 2500);

    // A missing file: the window rings without sound.
    FakePlayer::Reset();
    At(1300, [&] {
        EXPECT_FALSE(wnd->TimerSound->isActive());
        SetRingResult(wnd, 2);
    });
    // For a file that does not exist, no player is asked to open it and the sound timer never
    // starts.
    EXPECT_EQ(ShowOutgoingRing(wnd, "Anna", Dir.filePath("missing.wav"), 30000), 2);
    EXPECT_EQ(FakePlayer::Plays, 0);
    EXPECT_TRUE(FakePlayer::Opened.isEmpty());
}

TEST_F(RingTest, PlayerThatWillNotOpenIsReplacedABoundedNumberOfTimes)
{
    struct Case
    {
        int failingOpens;
        int plays;
        int opens;
    };
    // Each case reads failingOpens, plays, opens. With 1 failure the second player plays after 2
    // opens; with 2 failures the third plays after 3. From 3 failures on nothing plays and the
    // attempts stop at 3 per tick, yet the sound timer stays active in every case.
    for (const Case &c : {Case{1, 1, 2}, Case{2, 1, 3}, Case{3, 0, 3}, Case{10, 0, 3}}) {
        SCOPED_TRACE(c.failingOpens);
        FakePlayer::Reset();
        FakePlayer::FailingOpens = c.failingOpens;
        TWndRing w;
        w.TimerSoundTimer();
        EXPECT_EQ(FakePlayer::Plays, c.plays);
        EXPECT_EQ(FakePlayer::Opened.size(), c.opens);
        EXPECT_TRUE(w.TimerSound->isActive());
        // Stopped here because the window, never shown, is destroyed at the end of the iteration.
        w.TimerSound->stop();
    }
}

TEST_F(RingTest, NestedRingWindows)
{
    // A second call rings on top of the first; the shared variable follows the newest
    // window and is cleared when it returns; the first ends by its own button.
    TWndRing *wnd = nullptr;
    TWndRing *outer = nullptr;
    int inner = 0;
    // Traced: the outer window is up at 100 ms. The inner call then blocks in its own loop, ends
    // with 1 another 100 ms later and clears wnd. The outer window is still visible, and Ignora
    // ends it with 2.
    At(100, [&] {
        outer = wnd;
        At(100, [&] {
            EXPECT_NE(wnd, outer);
            SetRingResult(wnd, 1);
        });
        inner = ShowIncomingRing(wnd, nullptr, "Secondo", Wav, false, 30000);
        EXPECT_EQ(wnd, nullptr);
        ASSERT_EQ(RingWindows().size(), 1);
        EXPECT_TRUE(outer->isVisible());
        Click(outer->BtnIgnora);
    });
    EXPECT_EQ(ShowIncomingRing(wnd, nullptr, "Primo", Wav, false, 30000), 2);
    EXPECT_EQ(inner, 1);
    EXPECT_TRUE(RingWindows().isEmpty());
}

TEST_F(RingTest, OneShotSoundFreesItsWindow)
{
    struct Case
    {
        const char *end;
        std::function<void()> act;
        int waitMs;
    };
    // The three ways the hidden one-shot window is freed: the player's end, its error, or the
    // fallback cut-off at length + 500 ms.
    const Case cases[] = {
        {"finished", [] { FakePlayer::Live.last()->Finish(); }, 0},
        {"player error", [] { FakePlayer::Live.last()->Fail(); }, 0},
        {"no word from the player: length + 500 ms", [] {}, 1300},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.end);
        FakePlayer::Reset();
        FakePlayer::Length = 700;
        // With a 700 ms sound this gives one hidden window, one play, and a cut-off timer of 1200
        // ms.
        PlayRingSound(Wav);
        ASSERT_EQ(RingWindows().size(), 1);
        TWndRing *w = RingWindows().first();
        EXPECT_FALSE(w->isVisible());
        EXPECT_EQ(FakePlayer::Plays, 1);
        // Not cut before the sound's length: the old cut came after length div 10000 + 2500.
        EXPECT_EQ(w->TimerCallDown->interval(), 700 + 500);
        c.act();
        // The third case waits 1300 ms, past the 1200 ms cut-off; the extra 20 ms wait lets the
        // deletion run.
        Wait(c.waitMs);
        Wait(20);
        EXPECT_TRUE(RingWindows().isEmpty());
    }

    // Gone no earlier than its length.
    FakePlayer::Reset();
    FakePlayer::Length = 700;
    PlayRingSound(Wav);
    // At 600 ms the window is still there, under both the 700 ms length and the 1200 ms cut-off;
    // by 1400 ms it is gone.
    Wait(600);
    EXPECT_EQ(RingWindows().size(), 1);
    Wait(800);
    EXPECT_TRUE(RingWindows().isEmpty());
}

TEST_F(RingTest, OneShotWithoutASoundToPlay)
{
    // A missing file creates no window.
    PlayRingSound(Dir.filePath("missing.wav"));
    // No player is even built for a file that does not exist.
    EXPECT_EQ(FakePlayer::Created, 0);
    EXPECT_TRUE(RingWindows().isEmpty());

    // No player takes the file: nothing waits.
    FakePlayer::FailingOpens = 100;
    // Every open fails, so no window is left waiting.
    PlayRingSound(Wav);
    EXPECT_TRUE(RingWindows().isEmpty());
    EXPECT_EQ(FakePlayer::Plays, 0);
}

} // namespace

// With the real player: no audio output here, so every sound fails quietly and its window
// does not stay.
TEST(RingSoundTest, ShippedSoundsWithTheRealPlayer)
{
    // Each shipped sound must have a header length between 100 and 3000 ms.
    for (const char *name : {"ringin.wav", "ringout.wav", "Busy.wav", "online.wav", "ShoutDown.wav", "Chat.wav",
                             "Connected.wav", "Disconnect.wav"}) {
        SCOPED_TRACE(name);
        const QString file = QStringLiteral(TAVELO_ASSETS "/") + name;
        ASSERT_TRUE(QFileInfo::exists(file));
        const int length = WavFileLengthMs(file);
        EXPECT_GT(length, 100);
        EXPECT_LT(length, 3000);
        PlayRingSound(file);
    }
    QElapsedTimer clock;
    clock.start();
    // Polls for up to 4 s until all one-shot windows are gone.
    while (!RingWindows().isEmpty() && clock.elapsed() < 4000)
        Wait(50);
    EXPECT_TRUE(RingWindows().isEmpty());
}

TEST(RingSoundTest, WaveLengthFromTheHeader)
{
    QTemporaryDir dir;
    // Builds the little-endian bytes of a 32-bit value, low byte first, as RIFF headers store
    // numbers.
    auto le32 = [](quint32 v) {
        QByteArray b(4, 0);
        for (int i = 0; i < 4; ++i)
            b[i] = char((v >> (8 * i)) & 0xFF);
        return b;
    };
    auto le16 = [](quint16 v) { return QByteArray(1, char(v & 0xFF)) + QByteArray(1, char(v >> 8)); };
    // 8000 Hz, mono, 16 bit: 16000 bytes a second.
    const QByteArray fmt = QByteArray("fmt ") + le32(16) + le16(1) + le16(1) + le32(8000) + le32(16000) + le16(2) +
                           le16(16);
    // The RIFF size covers the four-byte WAVE tag plus all chunks.
    auto wave = [&](const QByteArray &chunks) { return QByteArray("RIFF") + le32(4 + chunks.size()) + "WAVE" + chunks; };
    // 8000 zero bytes: at 16000 bytes a second, 500 ms of sound.
    const QByteArray pcm(8000, '\0');

    struct Case
    {
        const char *what;
        QByteArray bytes;
        int length;
    };
    // The LIST chunk has odd size 3, so one pad byte comes before data. A declared data size of
    // 0xFFFFFFFF still gives 500, the length of the 8000 bytes actually present. Data before fmt,
    // a non-WAVE form, a header cut at 20 bytes, no data chunk and an empty file all give -1.
    const Case cases[] = {
        {"half a second", wave(fmt + "data" + le32(8000) + pcm), 500},
        {"odd chunk before data", wave(fmt + "LIST" + le32(3) + "abc" + QByteArray(1, 0) + "data" + le32(8000) + pcm), 500},
        {"data size left open", wave(fmt + "data" + le32(0xFFFFFFFF) + pcm), 500},
        {"data before fmt", wave("data" + le32(8000) + pcm + fmt), -1},
        {"no wave", QByteArray("RIFF") + le32(4) + "AVI ", -1},
        {"cut in the header", wave(fmt).left(20), -1},
        {"no data chunk", wave(fmt), -1},
        {"empty", QByteArray(), -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString file = dir.filePath("x.wav");
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(c.bytes);
        f.close();
        EXPECT_EQ(WavFileLengthMs(file), c.length);
    }
    // A file that does not exist also gives -1.
    EXPECT_EQ(WavFileLengthMs(dir.filePath("none.wav")), -1);
}
