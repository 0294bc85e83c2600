/*
 * Estimates the echo delay from two mono 48 kHz streams. Far and Near average them down to 8 kHz
 * into TRing buffers, indexed by sample number on the shared running-time clock. Near, on the
 * microphone thread, also schedules Look. Look copies the latest microphone window and the
 * matching far span, cross-correlates them with phase weighting through GStreamer's FFT, and
 * publishes a delay only once two accepted looks agree. FLock guards the far ring and the results,
 * because Far and the readers may run on other threads.
 */
#include "AVEchoDelay.h"

#include <gst/fft/gstfftf32.h>

#include <algorithm>
#include <cmath>

namespace {

// Six input samples make one stored sample; Put averages each group of six, a plain box filter.
constexpr int Decimation = 48000 / TAVEchoDelay::Rate;
constexpr qint64 RingSamples = 4 * TAVEchoDelay::Rate;
constexpr qint64 WindowSamples = TAVEchoDelay::Rate;                   // the microphone's second
constexpr qint64 BehindSamples = TAVEchoDelay::Rate / 5;               // what the speaker's sound may still lack
constexpr qint64 LookEvery = TAVEchoDelay::Rate / 4;
// This gives 4800 samples (600 ms) of far sound before the window and 400 (50 ms) after it, so
// FarSamples is 8000 + 4800 + 400 = 13200.
constexpr qint64 Before = qint64(TAVEchoDelay::MaxMs) * TAVEchoDelay::Rate / 1000;
constexpr qint64 After = -qint64(TAVEchoDelay::MinMs) * TAVEchoDelay::Rate / 1000;
constexpr qint64 FarSamples = WindowSamples + Before + After;
constexpr int FftLength = 16384;
// Near fills the first 8000 points and far the first 13200, so for every lag s from 0 to Before +
// After, n + s stays below 13200 and the circular correlation never wraps at the lags read.
static_assert(FarSamples <= FftLength);
// The band looked at: below it a call carries little, above it the decimation's own leaks.
constexpr int LowBin = 100 * FftLength / TAVEchoDelay::Rate, HighBin = 3600 * FftLength / TAVEchoDelay::Rate;

// Rounds to the nearest 8 kHz sample: 62,500 ns (half a sample) gives 1, and 62,499 ns gives 0.
qint64 SampleAt(qint64 Ns)
{
    return (Ns * TAVEchoDelay::Rate + 500000000) / 1000000000;
}

} // namespace

void TAVEchoDelay::TRing::Put(qint64 Ns, const int16_t *Samples, size_t Count)
{
    if (At.empty())
        At.assign(size_t(RingSamples), 0.0f);
    qint64 n = SampleAt(Ns);
    // a sample's rounding either way is no gap
    if (End >= 0 && std::abs(n - End) <= 2)
        n = End;
    // A jump forward zeroes the skipped slots, so audio four seconds old is not read as current;
    // starting at n - RingSamples clears each slot at most once, even for a long gap.
    if (End >= 0 && n > End)
        for (qint64 k = std::max(End, n - RingSamples); k < n; ++k)
            At[size_t(k % RingSamples)] = 0;
    // A Count that is not a multiple of six loses its last Count % 6 samples; the next block is
    // placed by its own time.
    const size_t out = Count / Decimation;
    for (size_t i = 0; i < out; ++i) {
        float sum = 0;
        for (int j = 0; j < Decimation; ++j)
            sum += float(Samples[i * Decimation + size_t(j)]);
        At[size_t((n + qint64(i)) % RingSamples)] = sum / (Decimation * 32768.0f);
    }
    // End only grows: a block stamped before End overwrites samples but never moves End back.
    End = std::max(End, n + qint64(out));
}

void TAVEchoDelay::TRing::Copy(qint64 From, size_t Count, float *To) const
{
    for (size_t i = 0; i < Count; ++i) {
        const qint64 n = From + qint64(i);
        // Samples before 0, at or after End, older than the ring holds, or read before the ring is
        // allocated are zero.
        To[i] = (n >= 0 && n < End && n >= End - RingSamples && !At.empty()) ? At[size_t(n % RingSamples)] : 0.0f;
    }
}

TAVEchoDelay::TAVEchoDelay()
    : FFft(gst_fft_f32_new(FftLength, FALSE)), FInverse(gst_fft_f32_new(FftLength, TRUE)),
      FFarCopy(FftLength), FNearCopy(FftLength), FCorrelation(FftLength)
{
}

TAVEchoDelay::~TAVEchoDelay()
{
    gst_fft_f32_free(FFft);
    gst_fft_f32_free(FInverse);
}

void TAVEchoDelay::Far(qint64 PlayNs, const int16_t *Samples, size_t Count)
{
    QMutexLocker lock(&FLock);
    FFar.Put(PlayNs, Samples, Count);
}

void TAVEchoDelay::Near(qint64 HeardNs, const int16_t *Samples, size_t Count)
{
    // FNear and FNextLook are used only here and in Look, on the microphone's thread, so they need
    // no lock.
    FNear.Put(HeardNs, Samples, Count);
    // The first look waits 9600 samples (1.2 s) past the first block, a full window plus the
    // held-back margin; later looks come every 2000 samples (250 ms).
    if (FNextLook < 0)
        FNextLook = FNear.End + WindowSamples + BehindSamples;
    if (FNear.End < FNextLook)
        return;
    FNextLook = FNear.End + LookEvery;
    Look();
}

std::optional<double> TAVEchoDelay::Delay() const
{
    QMutexLocker lock(&FLock);
    return FDelay;
}

int TAVEchoDelay::Found() const
{
    QMutexLocker lock(&FLock);
    return FFound;
}

void TAVEchoDelay::Look()
{
    // The microphone's last second but what the speaker's sound may still lack, and the
    // speaker's sound from MaxMs before it to -MinMs after it.
    const qint64 end = FNear.End - BehindSamples;
    // Zeroing all 16384 points makes the space past the copied samples zero padding.
    std::fill(FNearCopy.begin(), FNearCopy.end(), 0.0f);
    std::fill(FFarCopy.begin(), FFarCopy.end(), 0.0f);
    FNear.Copy(end - WindowSamples, size_t(WindowSamples), FNearCopy.data());
    {
        QMutexLocker lock(&FLock);
        FFar.Copy(end - WindowSamples - Before, size_t(FarSamples), FFarCopy.data());
    }
    const auto energy = [](const std::vector<float> &S) {
        double e = 0;
        for (float x : S)
            e += double(x) * x;
        return e / double(S.size());
    };
    // nothing played or nothing heard: nothing to tell (-70 dBFS and less)
    if (energy(FFarCopy) < 1e-7 || energy(FNearCopy) < 1e-7)
        return;
    std::vector<GstFFTF32Complex> far(FftLength / 2 + 1), near(FftLength / 2 + 1);
    gst_fft_f32_fft(FFft, FFarCopy.data(), far.data());
    gst_fft_f32_fft(FFft, FNearCopy.data(), near.data());
    double mean = 0;
    for (int k = LowBin; k < HighBin; ++k) {
        // This is far times conj(near), whose inverse is the cross-correlation; only bins 204 to
        // 7371 are kept.
        const float r = far[k].r * near[k].r + far[k].i * near[k].i;
        const float i = far[k].i * near[k].r - far[k].r * near[k].i;
        far[k] = {r, i};
        mean += std::hypot(r, i);
    }
    mean /= double(HighBin - LowBin);
    if (mean <= 0)
        return;
    for (int k = 0; k <= FftLength / 2; ++k) {
        if (k < LowBin || k >= HighBin) {
            far[k] = {0, 0};
            continue;
        }
        // Dividing by the magnitude keeps only the phase; the 1e-3 × mean floor stops near-empty
        // bins from being raised to full weight.
        const float weight = float(1.0 / (std::hypot(far[k].r, far[k].i) + 1e-3 * mean));
        far[k].r *= weight;
        far[k].i *= weight;
    }
    gst_fft_f32_inverse_fft(FInverse, far.data(), FCorrelation.data());
    // The correlation at lag s holds the speaker's sound Before - s samples before the
    // microphone's.
    const qint64 lags = Before + After;
    qint64 best = 0;
    double peak = 0, sum = 0;
    // Lag s pairs near sample n with far sample n + s, so delay = (Before - s) / 8 ms: s = 0 gives
    // 600 ms, s = 800 gives 500 ms, s = 5200 gives -50 ms.
    for (qint64 s = 0; s <= lags; ++s) {
        const double c = std::fabs(FCorrelation[size_t(s)]);
        sum += c * c;
        if (c > peak)
            peak = c, best = s;
    }
    const double rms = std::sqrt(sum / double(lags + 1));
    double second = 0;
    // The runner-up is the highest value more than 16 samples (2 ms) from the peak, so the peak's
    // own shoulders don't count. Only the ratios are tested, so the transform's scale is
    // irrelevant.
    for (qint64 s = 0; s <= lags; ++s)
        if (std::abs(s - best) > Rate / 500)
            second = std::max(second, double(std::fabs(FCorrelation[size_t(s)])));
    const double delay = double(Before - best) * 1000 / Rate;
    // a peak at either end of the delays looked for is no peak of its own
    if (peak < 8 * rms || peak < 2 * second || best < Rate / 1000 || best > lags - Rate / 1000)
        return;
    // A look that returned early leaves FCandidate as it was, so confirmation can span looks
    // without a peak. Found grows only on a move of more than 1 ms.
    QMutexLocker lock(&FLock);
    if (FCandidate && std::fabs(*FCandidate - delay) <= 2) {
        if (!FDelay || std::fabs(*FDelay - delay) > 1)
            ++FFound;
        FDelay = delay;
    }
    FCandidate = delay;
}
