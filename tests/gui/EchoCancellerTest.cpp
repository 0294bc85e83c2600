// The call's echo canceller, fed as the engine feeds it: what the speaker plays and what the
// microphone hears, in 10 ms pieces by clock time, the microphone hearing the speaker through a
// room's path (a delay and a weaker reflection) that may appear late or step as a sound server's
// dropped piece makes it step, and at times our own voice beside the echo.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "EchoCanceller.h"

namespace {

constexpr int Rate = TEchoCanceller::Rate, Piece = Rate / 100;

enum class TVoice { Chirps, Pink };

// Random sweeps between 250 and 3500 Hz with pauses, or pink noise, at about -15 dBFS.
std::vector<float> Voice(TVoice Kind, int Seconds, unsigned Seed)
{
    std::vector<float> s(size_t(Rate) * Seconds, 0.f);
    std::mt19937 rng(Seed);
    const auto uniform = [&](double Lo, double Hi) { return std::uniform_real_distribution<double>(Lo, Hi)(rng); };
    if (Kind == TVoice::Pink) {
        std::normal_distribution<double> white(0, 1);
        double b0 = 0, b1 = 0, b2 = 0; // three poles that make white noise fall 3 dB an octave
        for (float &x : s) {
            const double w = white(rng);
            b0 = 0.99765 * b0 + w * 0.0990460;
            b1 = 0.96300 * b1 + w * 0.2965164;
            b2 = 0.57000 * b2 + w * 1.0526913;
            x = float(0.05 * (b0 + b1 + b2 + w * 0.1848));
        }
        return s;
    }
    size_t at = 0;
    while (at < s.size()) {
        const size_t length = size_t(uniform(0.15, 0.35) * Rate);
        const double f0 = std::exp(uniform(std::log(250.0), std::log(3500.0)));
        const double f1 = std::exp(uniform(std::log(250.0), std::log(3500.0)));
        double phase = 0;
        for (size_t i = 0; i < length && at + i < s.size(); ++i) {
            phase += 2 * M_PI * f0 * std::pow(f1 / f0, double(i) / double(length)) / Rate;
            const double fade = std::min({1.0, double(i) / Piece, double(length - i) / Piece});
            s[at + i] = float(0.25 * fade * std::sin(phase));
        }
        at += length + size_t(uniform(0.04, 0.2) * Rate);
    }
    return s;
}

int16_t Sample(double X)
{
    return int16_t(std::clamp(std::lround(X * 32768), -32768L, 32767L));
}

double Db(const std::vector<float> &S, double From, double To)
{
    double sum = 0;
    const size_t a = size_t(From * Rate), b = std::min(S.size(), size_t(To * Rate));
    for (size_t i = a; i < b; ++i)
        sum += double(S[i]) * S[i];
    return 10 * std::log10(sum / double(std::max<size_t>(1, b - a)) + 1e-15);
}

struct TRoom
{
    int DelayMs = 40;          // the echo's delay behind what the speaker's timestamps say
    double AppearsAt = 0;      // s: no echo before
    double StepAt = -1;        // s: the delay steps then ...
    int StepSamples = 0;       // ... by this much
};

// The microphone's sound (the echo alone) and what the canceller sent of it.
struct TCall
{
    std::vector<float> Heard, Sent;
};

// Near, when given, is our own voice, which the microphone hears beside the echo.
TCall InARoom(const std::vector<float> &Far, const TRoom &Room, const std::vector<float> *Near = nullptr)
{
    TEchoCanceller canceller;
    TCall call;
    call.Heard.assign(Far.size(), 0.f);
    for (size_t n = 0; n < Far.size(); ++n) {
        const double t = double(n) / Rate;
        if (t < Room.AppearsAt)
            continue;
        const long delay = long(Room.DelayMs) * Rate / 1000 + (Room.StepAt >= 0 && t >= Room.StepAt ? Room.StepSamples : 0);
        const auto far = [&](long Back) { return long(n) - Back >= 0 ? Far[size_t(long(n) - Back)] : 0.f; };
        call.Heard[n] = 0.7f * far(delay) + 0.2f * far(delay + 90) - 0.1f * far(delay + 200);
    }
    call.Sent.resize(Far.size());
    std::vector<int16_t> played(Piece), heard(Piece);
    constexpr qint64 Start = 5'000'000'000;
    for (size_t at = 0; at + Piece <= Far.size(); at += Piece) {
        const qint64 ns = Start + qint64(at) * 1'000'000'000 / Rate;
        for (int i = 0; i < Piece; ++i) {
            played[size_t(i)] = Sample(Far[at + size_t(i)]);
            heard[size_t(i)] = Sample(call.Heard[at + size_t(i)] + (Near ? (*Near)[at + size_t(i)] : 0.f));
        }
        canceller.Played(ns, played.data(), Piece);
        canceller.Heard(ns, heard.data(), Piece);
        for (int i = 0; i < Piece; ++i)
            call.Sent[at + size_t(i)] = float(heard[size_t(i)]) / 32768;
    }
    return call;
}

struct TCase
{
    const char *Name;
    TRoom Room;
    double CheckFrom; // s: from here on every half second is 30 dB below the echo
};

class EchoCancellerRoom : public testing::TestWithParam<std::tuple<TCase, TVoice>>
{
};

TEST_P(EchoCancellerRoom, TakesTheEchoOutWithinASecondAndAHalf)
{
    const auto &[c, kind] = GetParam();
    const std::vector<float> far = Voice(kind, 10, 11);
    const TCall call = InARoom(far, c.Room);
    for (double t = c.CheckFrom; t + 0.5 <= 10; t += 0.5) {
        const double echo = Db(call.Heard, t, t + 0.5), left = Db(call.Sent, t, t + 0.5);
        if (echo < -60)
            continue; // a pause in the voice
        EXPECT_GE(echo - left, 30) << c.Name << " at " << t << " s: " << echo << " dBFS of echo, " << left << " left";
    }
}

const TCase Cases[] = {
    {"a room's path from the start", {}, 1.5},
    {"a path that appears 3 s in", {40, 3.0, -1, 0}, 4.5},
    {"a piece dropped 4 s in (20 ms)", {40, 0, 4.0, -960}, 5.5},
    {"a sample dropped 4 s in", {40, 0, 4.0, -1}, 5.0},
    {"a long delay (180 ms)", {180, 0, -1, 0}, 1.5},
};

INSTANTIATE_TEST_SUITE_P(Rooms, EchoCancellerRoom,
                         testing::Combine(testing::ValuesIn(Cases), testing::Values(TVoice::Chirps, TVoice::Pink)));

// Our own voice, a vowel (the harmonics of 200 Hz up to 3 kHz, falling as 1/k), at about the
// echo's level, from From to To s.
std::vector<float> Vowel(size_t Count, double From, double To)
{
    std::vector<float> s(Count, 0.f);
    for (size_t i = size_t(From * Rate); i < std::min(Count, size_t(To * Rate)); ++i) {
        double x = 0;
        for (int k = 1; k <= 15; ++k)
            x += std::sin(2 * M_PI * 200 * k * double(i) / Rate + k) / k;
        s[i] = float(0.12 * x);
    }
    return s;
}

class EchoCancellerBothSpeak : public testing::TestWithParam<TVoice>
{
};

// While the peer speaks, we speak too from 4 s to 7 s: what is sent carries our voice within
// 3 dB of how it was heard from 4.5 s on, and from half a second after we stop the echo is taken
// out again as before.
TEST_P(EchoCancellerBothSpeak, KeepsOurVoiceAndTakesTheEchoOutAfter)
{
    const std::vector<float> far = Voice(GetParam(), 10, 11);
    const std::vector<float> near = Vowel(far.size(), 4, 7);
    const TCall call = InARoom(far, {}, &near);
    for (double t = 4.5; t + 0.5 <= 7; t += 0.5) {
        // our voice's part in what was sent
        double sn = 0, nn = 0;
        for (size_t i = size_t(t * Rate); i < size_t((t + 0.5) * Rate); ++i)
            sn += double(call.Sent[i]) * near[i], nn += double(near[i]) * near[i];
        EXPECT_GE(20 * std::log10(std::max(sn / nn, 1e-6)), -3) << "at " << t << " s";
    }
    for (double t = 7.5; t + 0.5 <= 10; t += 0.5) {
        const double echo = Db(call.Heard, t, t + 0.5), left = Db(call.Sent, t, t + 0.5);
        if (echo < -60)
            continue;
        EXPECT_GE(echo - left, 30) << "at " << t << " s: " << echo << " dBFS of echo, " << left << " left";
    }
}

INSTANTIATE_TEST_SUITE_P(Voices, EchoCancellerBothSpeak, testing::Values(TVoice::Chirps, TVoice::Pink));

} // namespace
