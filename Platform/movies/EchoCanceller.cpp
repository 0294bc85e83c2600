#include "EchoCanceller.h"

#include <algorithm>
#include <cstring>
#include <cmath>


#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcEcho, "tavelo.avcall.echo", QtWarningMsg)

TEchoCanceller::TEchoCanceller()
    : Ring(RingSize, 0), Filter(Taps, 0.f), HeardRing(RingSize, 0), Before(BeforeFrames, std::vector<float>(Taps, 0.f)),
      Done(Frame), Ref(Taps - 1 + Frame, 0.f), Left(Frame)
{
}

qint64 TEchoCanceller::Follow(qint64 AtNs, qint64 &Next, bool &Started, int Ms)
{
    const qint64 at = qint64((__int128(AtNs) * Rate + 500000000) / 1000000000);
    if (!Started || std::llabs(at - Next) > qint64(Rate) * Ms / 1000) {
        qCDebug(lcEcho, "%s: %lld samples off, moved", Ms == AlignMs ? "played" : "heard", Started ? at - Next : 0LL);
        Started = true;
        Next = at;
    }
    return Next;
}

void TEchoCanceller::Played(qint64 AtNs, const int16_t *Samples, int Count)
{
    QMutexLocker lock(&Lock);
    const qint64 at = Follow(AtNs, NextPlayed, PlayedStarted, AlignMs);
    NextPlayed = at + Count;
    // What was never played (a gap, or the ring's first fill) is silence.
    for (qint64 i = std::max(WrittenTo, at - RingSize); i < at; ++i)
        Ring[size_t(i & (RingSize - 1))] = 0;
    for (int i = 0; i < Count; ++i)
        Ring[size_t((at + i) & (RingSize - 1))] = Samples[i];
    WrittenTo = std::max(WrittenTo, at + Count);
}

// Count samples of what played from sample From, at full scale 1; silence where nothing is known.
void TEchoCanceller::Reference(qint64 From, float *Out, int Count)
{
    QMutexLocker lock(&Lock);
    for (int i = 0; i < Count; ++i) {
        const qint64 s = From + i;
        Out[i] = s < WrittenTo && s >= WrittenTo - RingSize ? float(Ring[size_t(s & (RingSize - 1))]) / 32768 : 0.f;
    }
}

void TEchoCanceller::MoveTaps(qint64 Samples)
{
    // Filter[k] is the tap for what played Taps - 1 - k samples after the first tap's.
    std::vector<float> moved(Taps);
    const auto move = [&](std::vector<float> &Of) {
        std::fill(moved.begin(), moved.end(), 0.f);
        for (int k = 0; k < Taps; ++k)
            if (const qint64 from = k + Samples; from >= 0 && from < Taps)
                moved[size_t(k)] = Of[size_t(from)];
        Of.swap(moved);
    };
    move(Filter);
    for (std::vector<float> &taps : Before)
        move(taps);
}

namespace {

float Dot(const float *A, const float *B, int Count)
{
    float sum = 0;
    for (int i = 0; i < Count; ++i)
        sum += A[i] * B[i];
    return sum;
}

} // namespace

void TEchoCanceller::Cancel(const int16_t *Heard, qint64 At, int16_t *Out)
{
    for (int i = 0; i < Frame; ++i)
        HeardRing[size_t((At + i) & (RingSize - 1))] = Heard[i];
    if (++Frames % FindEveryFrames == 0)
        FindDelay(At + Frame);
    // Ref[j + k] is what played at At + j - Offset - (Taps - 1 - k): the taps are kept latest
    // sample last, so that each product runs forward through both.
    Reference(At - Offset - (Taps - 1), Ref.data(), Taps - 1 + Frame);
    // The reference's power over the taps, for the step.
    float power = Dot(Ref.data(), Ref.data(), Taps);
    // While our own voice is heard beside the echo, the filter holds what it knows: else it would
    // learn, through what plays, the part of our voice that it can foresee, and take it out. It
    // goes back to its taps of a few frames before our voice was found: by then it had begun to
    // learn our voice. (While nothing plays, or nothing is heard, nothing is known either way.)
    MostAlike *= LikenessFades;
    if (const double alike = Likeness(At + Frame); alike >= 0) {
        MostAlike = std::max(alike, MostAlike);
        if (alike >= MostAlike * BothSpeakLikeness) {
            Unlike = 0;
            if (BothSpeak > 0 && --BothSpeak == 0)
                qCDebug(lcEcho, "one speaks (alike %.2f of %.2f)", alike, MostAlike);
        } else if (++Unlike >= UnlikeFrames) {
            if (BothSpeak == 0) {
                qCDebug(lcEcho, "both speak (alike %.2f of %.2f)", alike, MostAlike);
                Filter = Before.front();
            }
            BothSpeak = BothSpeakFrames;
        }
    }
    const bool learn = BothSpeak == 0;
    if (learn) {
        std::rotate(Before.begin(), Before.begin() + 1, Before.end());
        Before.back() = Filter;
    }
    constexpr float Step = 1.0f, Floor = Taps * 1e-6f;
    double heard = 0, left = 0;
    float *w = Filter.data();
    for (int j = 0; j < Frame; ++j) {
        const float *x = Ref.data() + j;
        if (j > 0)
            power = std::max(0.f, power + x[Taps - 1] * x[Taps - 1] - x[-1] * x[-1]);
        const float d = float(Heard[j]) / 32768;
        const float e = d - Dot(w, x, Taps);
        if (learn) {
            const float g = Step * e / (power + Floor);
            for (int k = 0; k < Taps; ++k)
                w[k] += g * x[k];
        }
        Left[size_t(j)] = e;
        heard += double(d) * d;
        left += double(e) * e;
    }
    if (!(left <= heard)) { // what went wrong, numbers that are not numbers too, sends nothing of its own
        std::memcpy(Out, Heard, sizeof(int16_t) * Frame);
    } else {
        for (int j = 0; j < Frame; ++j)
            Out[j] = int16_t(std::clamp(std::lround(Left[size_t(j)] * 32768), -32768L, 32767L));
    }
}

void TEchoCanceller::Heard(qint64 AtNs, int16_t *Samples, int Count)
{
    const qint64 at = Follow(AtNs, NextHeard, HeardStarted, HeardAlignMs);
    NextHeard = at + Count;
    if (In.empty())
        InAt = at;
    // Whole frames straight through, the usual case; else through the frames in waiting.
    if (In.empty() && Out.empty() && Count % Frame == 0) {
        for (int i = 0; i < Count; i += Frame) {
            Cancel(Samples + i, at + i, Done.data());
            std::memcpy(Samples + i, Done.data(), sizeof(int16_t) * Frame);
        }
        return;
    }
    In.insert(In.end(), Samples, Samples + Count);
    size_t used = 0;
    for (; In.size() - used >= size_t(Frame); used += Frame) {
        Cancel(In.data() + used, InAt + qint64(used), Done.data());
        Out.insert(Out.end(), Done.begin(), Done.end());
    }
    In.erase(In.begin(), In.begin() + qsizetype(used));
    InAt += qint64(used);
    if (Out.size() < size_t(Count))
        Out.insert(Out.begin(), size_t(Count) - Out.size(), 0);
    std::memcpy(Samples, Out.data(), sizeof(int16_t) * size_t(Count));
    Out.erase(Out.begin(), Out.begin() + Count);
}

// At a sixth of the rate (the sums of six), so that the notes of a voice count and not the hiss
// above them, and as they are, not their slopes: our voice's low notes are what tells it from the
// echo. The best of the lags a little around where the filter has the echo, which the finder
// moves in steps while the delay drifts.
double TEchoCanceller::Likeness(qint64 Upto)
{
    if (!Placed)
        return -1;
    constexpr int Step = 6, Window = Rate * LikenessMs / 1000 / Step * Step, Lags = 16;
    // sums from the first sample: heard's, and played's from 2 * Lags earlier
    std::vector<double> heard(Window + 1, 0.), played(Window + 2 * Lags + 1, 0.);
    for (int i = 0; i < Window; ++i)
        heard[size_t(i) + 1] = heard[size_t(i)] + HeardRing[size_t((Upto - Window + i) & (RingSize - 1))];
    {
        QMutexLocker lock(&Lock);
        const qint64 from = Upto - Window - (Offset + qint64(Rate) * EchoAtMs / 1000) - Lags;
        if (from < WrittenTo - RingSize || from + qint64(played.size()) > WrittenTo)
            return -1;
        for (size_t i = 0; i + 1 < played.size(); ++i)
            played[i + 1] = played[i] + Ring[size_t((from + qint64(i)) & (RingSize - 1))];
    }
    const auto sum = [](const std::vector<double> &Sums, int At, int I) {
        return Sums[size_t(At + (I + 1) * Step)] - Sums[size_t(At + I * Step)];
    };
    // Sums below this (their mean square, in samples' units: some -80 dBFS) are taken for silence.
    constexpr double Quiet = double(Window / Step) * 16 * 16;
    double best = -1;
    for (int lag = 0; lag <= 2 * Lags; ++lag) {
        double hp = 0, hh = 0, pp = 0;
        for (int i = 1; i < Window / Step; ++i) {
            const double h = sum(heard, 0, i), p = sum(played, lag, i);
            hp += h * p, hh += h * h, pp += p * p;
        }
        if (hh > Quiet && pp > Quiet)
            best = std::max(best, std::max(0., hp) / std::sqrt(hh * pp));
    }
    return best;
}

namespace {

// The signal at a sixth of the rate (the mean of each six), its slope taken so that the low
// notes, where a voice and pink noise have most of their power, do not make a broad peak.
std::vector<float> Slopes(const std::vector<float> &Full, int Step)
{
    std::vector<float> out(Full.size() / size_t(Step));
    float last = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        float sum = 0;
        for (int k = 0; k < Step; ++k)
            sum += Full[i * size_t(Step) + size_t(k)];
        out[i] = sum - last;
        last = sum;
    }
    return out;
}

// The lag of Echo behind Ref (Ref holds Lags samples more, before Echo's first) where they match
// best, from Lo to Hi, and how well (the normalised correlation).
double Match(const std::vector<float> &Ref, const std::vector<float> &Echo, int Lo, int Hi, int &Best)
{
    const size_t n = Echo.size(), lags = Ref.size() - n;
    double best = -1;
    for (int lag = std::max(0, Lo); lag <= Hi && size_t(lag) <= lags; ++lag) {
        const float *r = Ref.data() + (lags - size_t(lag));
        double sum = 0;
        for (size_t i = 0; i < n; ++i)
            sum += double(r[i]) * Echo[i];
        if (sum > best)
            best = sum, Best = lag;
    }
    double er = 0, ee = 0;
    const float *r = Ref.data() + (lags - size_t(Best));
    for (size_t i = 0; i < n; ++i)
        er += double(r[i]) * r[i], ee += double(Echo[i]) * Echo[i];
    return er > 0 && ee > 0 ? best / std::sqrt(er * ee) : 0;
}

} // namespace

// The echo's delay behind what played, over the last window heard, at a sixth of the rate and
// then to the sample; once two finds agree, the reference moves so that the echo stays where the
// filter has it. A sound server that drops or repeats a piece moves the echo by whole samples,
// which the filter would otherwise learn again over seconds.
void TEchoCanceller::FindDelay(qint64 Upto)
{
    constexpr int Window = Rate * 4 / 10, Longest = Rate * LongestDelayMs / 1000, Step = 6;
    std::vector<float> heard(Window), played(size_t(Window + Longest));
    const qint64 from = Upto - Window;
    for (int i = 0; i < Window; ++i)
        heard[size_t(i)] = HeardRing[size_t((from + i) & (RingSize - 1))];
    {
        QMutexLocker lock(&Lock);
        const qint64 start = from - Longest;
        if (start < WrittenTo - RingSize || Upto > WrittenTo)
            return;
        for (size_t i = 0; i < played.size(); ++i)
            played[i] = Ring[size_t((start + qint64(i)) & (RingSize - 1))];
    }
    int coarse = 0;
    const double rho = Match(Slopes(played, Step), Slopes(heard, Step), 0, Longest / Step, coarse);
    if (rho < 0.3)
        return;
    std::vector<float> p(played.size()), h(heard.size());
    for (size_t i = 1; i < p.size(); ++i)
        p[i] = played[i] - played[i - 1];
    for (size_t i = 1; i < h.size(); ++i)
        h[i] = heard[i] - heard[i - 1];
    int fine = coarse * Step;
    Match(p, h, fine - Step - 2, fine + Step + 2, fine);
    const qint64 found = fine;
    qCDebug(lcEcho, "delay %lld (rho %.2f), offset %lld", found, rho, Offset);
    if (LastFound >= 0 && std::llabs(found - LastFound) <= 1) {
        const qint64 offset = found - qint64(Rate) * EchoAtMs / 1000;
        // A small step (a piece the sound server dropped or played twice) moves what the filter
        // knows with the echo. After a longer one, what it learnt was not this echo: what it
        // learnt in the notes the voice did not sound since would stay, so it starts again.
        if (std::llabs(offset - Offset) > qint64(Rate) * MoveMs / 1000) {
            std::fill(Filter.begin(), Filter.end(), 0.f);
            for (std::vector<float> &taps : Before)
                std::fill(taps.begin(), taps.end(), 0.f);
        } else if (offset != Offset) {
            MoveTaps(Offset - offset);
        }
        Offset = offset;
        Placed = true;
    }
    LastFound = found;
}
