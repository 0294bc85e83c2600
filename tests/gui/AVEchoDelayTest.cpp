// The echo's delay as the call engine finds it: the speaker's sound and the microphone's, in the
// pieces and at the times the two pipelines hand them over.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "AVEchoDelay.h"

namespace {

constexpr int Rate = 48000;

// Noise coloured as speech is (most of it low), at about -20 dBFS.
std::vector<int16_t> Voice(size_t Count, unsigned Seed)
{
    std::mt19937 rng(Seed);
    std::normal_distribution<double> white(0, 1);
    std::vector<int16_t> s(Count);
    double low = 0;
    for (int16_t &x : s) {
        low = 0.97 * low + 0.03 * white(rng) * 8;
        x = int16_t(std::clamp((low + 0.2 * white(rng)) * 3000, -32000.0, 32000.0));
    }
    return s;
}

struct TRoom
{
    double DelayMs;
    double Gain;
    bool NearTalks; // the microphone also hears its own user, as loud as the echo
};

// Far plays from time 0 in pieces of 20 ms, skipping FarGapAt's piece (a packet the decoder
// never had); the microphone hears it DelayMs later at Gain, in pieces of 10 ms, for Seconds.
void Play(TAVEchoDelay &D, const TRoom &R, const std::vector<int16_t> &Far, const std::vector<int16_t> &Own, int Seconds,
          qint64 FarGapAt = -1)
{
    // the speaker's sound starts 10 s into Far, so that the microphone may hear it early
    const qint64 base = 10 * Rate, delay = std::lround(R.DelayMs * Rate / 1000);
    for (qint64 at = 0; at + 960 <= qint64(Seconds) * Rate; at += 960) {
        if (at / 960 != FarGapAt)
            D.Far(at * 1000000000 / Rate, Far.data() + base + at, 960);
        for (qint64 m = at; m < at + 960; m += 480) {
            std::vector<int16_t> heard(480);
            for (qint64 i = 0; i < 480; ++i)
                heard[size_t(i)] = int16_t(R.Gain * (Far[size_t(base + m + i - delay)] + (R.NearTalks ? Own[size_t(m + i)] : 0)));
            D.Near(m * 1000000000 / Rate, heard.data(), heard.size());
        }
    }
}

} // namespace

TEST(AVEchoDelayTest, FindsTheEchoWhereverItComes)
{
    const std::vector<int16_t> far = Voice(size_t(Rate) * 20, 1), own = Voice(size_t(Rate) * 20, 2);
    for (const TRoom &room : {TRoom{0, 0.5, false}, TRoom{37.5, 0.3, false}, TRoom{130, 1.0, false},
                              TRoom{450, 0.1, false}, TRoom{-40, 0.5, false}, TRoom{80, 0.5, true}}) {
        SCOPED_TRACE(room.DelayMs);
        TAVEchoDelay d;
        Play(d, room, far, own, 3, 40);
        ASSERT_TRUE(d.Delay().has_value());
        EXPECT_NEAR(*d.Delay(), room.DelayMs, 1.0);
    }
}

// A tone is its own echo at every period, and silence none: neither tells a delay; one that
// was found stays while they play.
TEST(AVEchoDelayTest, ToneAndSilenceTellNothing)
{
    std::vector<int16_t> tone(size_t(Rate) * 20), silence(size_t(Rate) * 20, 0);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = int16_t(8000 * std::sin(2 * M_PI * 440 * double(i) / Rate));
    for (const auto *far : {&tone, &silence}) {
        TAVEchoDelay d;
        Play(d, TRoom{60, 0.5, false}, *far, silence, 4);
        EXPECT_FALSE(d.Delay().has_value());
    }
    TAVEchoDelay d;
    Play(d, TRoom{60, 0.5, false}, Voice(size_t(Rate) * 20, 3), silence, 3);
    ASSERT_TRUE(d.Delay().has_value());
    const int found = d.Found();
    // the same timeline goes on with the tone
    for (size_t at = 3 * size_t(Rate); at < 6 * size_t(Rate); at += 480) {
        d.Far(qint64(at) * 1000000000 / Rate, tone.data() + at, 480);
        d.Near(qint64(at) * 1000000000 / Rate, tone.data() + at, 480);
    }
    ASSERT_TRUE(d.Delay().has_value());
    EXPECT_NEAR(*d.Delay(), 60, 1.0);
    EXPECT_EQ(d.Found(), found);
}
