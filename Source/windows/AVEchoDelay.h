// The delay of a call's echo: how long after the speaker was to play a sound the microphone
// hears it, on the call's one timeline (the running time that the speaker's and the
// microphone's pipelines share). What the speaker plays and what the microphone hears are kept
// for the last 4 s at 8 kHz, each at its time (the speaker's at the time it is to play, the
// microphone's at the time it was heard), and every 250 ms of the microphone the last second of
// it is set against the speaker's sound by a cross-correlation weighted by phase (GCC-PHAT):
// a room's echo is the speaker's sound delayed and coloured, and the weighting leaves the delay
// alone as one sharp peak, for speech and noise alike. A peak that stands well clear of the rest
// and is found again at the next look is the delay; a tone or silence, which show no clear peak,
// leave the last delay found as it was.
//
// Far and Near may be called from two threads (the speaker's and the microphone's streaming
// threads); the looks run in Near.
#pragma once

#include <QMutex>
#include <QtGlobal>
#include <cstdint>
#include <optional>
#include <vector>

struct _GstFFTF32;

class TAVEchoDelay
{
public:
    // The delays looked for (ms): the microphone may hear the speaker a little before its time
    // (a speaker that plays ahead of what it tells) or long after it (a room, a loop-back).
    static constexpr int MinMs = -50, MaxMs = 600;
    static constexpr int Rate = 8000;

    TAVEchoDelay();
    ~TAVEchoDelay();
    TAVEchoDelay(const TAVEchoDelay &) = delete;
    TAVEchoDelay &operator=(const TAVEchoDelay &) = delete;

    // Samples of 48 kHz, mono: the speaker's, the first to play at PlayNs; the microphone's,
    // the first heard at HeardNs (running time, ns).
    void Far(qint64 PlayNs, const int16_t *Samples, size_t Count);
    void Near(qint64 HeardNs, const int16_t *Samples, size_t Count);

    // The delay (ms) found last, if any; a count that grows at each new one.
    std::optional<double> Delay() const;
    int Found() const;

private:
    struct TRing
    {
        std::vector<float> At; // by sample number modulo its size
        qint64 End = -1;       // the sample number after the last written
        void Put(qint64 Ns, const int16_t *Samples, size_t Count);
        void Copy(qint64 From, size_t Count, float *To) const;
    };
    void Look();

    mutable QMutex FLock; // the far ring and the result
    TRing FFar, FNear;
    qint64 FNextLook = -1;
    std::optional<double> FDelay, FCandidate;
    int FFound = 0;
    // the look's own
    _GstFFTF32 *FFft = nullptr, *FInverse = nullptr;
    std::vector<float> FFarCopy, FNearCopy, FCorrelation;
};
