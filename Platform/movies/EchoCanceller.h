// The call's echo canceller: what the speaker plays, kept by the time it plays, is taken out of
// what the microphone hears at the same time, so that the peer does not hear itself come back.
//
// Both sides are told in clock time (the pipelines' common system clock): the speaker's pieces
// by when they play, the microphone's by when they were heard. A sound device plays and records
// its samples one after the other, and moves to a buffer's timestamp only when that stands far
// from where its samples have come to (the alignment threshold of GStreamer's audio sinks and
// sources): both sides here follow the same rule, so that the reference lines up with the sound
// that played to the sample, where a timestamp's rounding or jitter would move it by a fraction
// of a millisecond, which at 3 kHz is enough to leave the echo nearly whole.
//
// The echo reaches the microphone later than the reference by the room's delay, which is found
// from the two every FindEveryFrames frames (the best match of their slopes, first at 8 kHz,
// then to the sample): the reference is moved so that the echo stays EchoAtMs into the adaptive
// filter. A short step of the delay (up to MoveMs: a sample the sound server dropped or played
// twice) moves the taps with it; after a longer one the filter learns the echo again from nothing.
//
// The filter learns from every sample (normalised least mean squares, a step as large as stays
// steady, so that it follows a voice from pitch to pitch as fast as the voice moves). What it
// leaves is sent, unless it is more than what was heard: then what was heard goes as it was.
// A filter this quick would also follow, through what the peer sends, the part of our own voice
// that it can foresee while both speak (over a steady noise most of it). So each frame, what was
// heard over the last 100 ms is compared with what played at the echo's delay: while it is much
// less alike than the two have lately been, our own voice is there too, and the filter goes back
// to what it knew before our voice came in and holds it until the two are alike again. Over a
// noise the held filter still takes the echo out; over a voice, which it learns from pitch to
// pitch, it takes out little while both speak, and all again once our voice stops.
// 48 kHz mono, 16-bit; 10 ms frames.
#pragma once

#include <QMutex>
#include <QtGlobal>

#include <cstdint>
#include <vector>


class TEchoCanceller
{
public:
    static constexpr int Rate = 48000;
    static constexpr int Frame = Rate / 100;
    // The filter's length (a room's first reflections; its later ones are much weaker).
    static constexpr int FilterMs = 24, Taps = Rate * FilterMs / 1000;
    // Where the echo is kept inside the filter once its delay is known, the longest delay looked
    // for, and how often it is looked for.
    static constexpr int EchoAtMs = 4, LongestDelayMs = 250, FindEveryFrames = 25;
    // The longest step of the echo's delay that the filter's taps follow.
    static constexpr int MoveMs = 2;
    // Further apart than this from where the samples have come to, a timestamp moves them there.
    static constexpr int AlignMs = 40;
    static constexpr int HeardAlignMs = 2;
    // Both are taken to speak once what was heard over LikenessMs is less like what played than
    // BothSpeakLikeness of how alike the two were lately (which fades by LikenessFades a frame),
    // UnlikeFrames frames in a row, and until BothSpeakFrames frames in a row are alike again.
    // The filter then goes back to its taps of BeforeFrames frames before, and holds them.
    static constexpr int LikenessMs = 100, UnlikeFrames = 2, BothSpeakFrames = 3, BeforeFrames = 8;
    static constexpr double LikenessFades = 0.9998, BothSpeakLikeness = 0.88;

    TEchoCanceller();
    TEchoCanceller(const TEchoCanceller &) = delete;
    TEchoCanceller &operator=(const TEchoCanceller &) = delete;

    // Count samples that play from clock time AtNs (the speaker's streaming thread).
    void Played(qint64 AtNs, const int16_t *Samples, int Count);
    // Count samples heard from clock time AtNs, with the echo taken out in place (the
    // microphone's streaming thread). The first call may add up to a frame of delay, once, when
    // the microphone's pieces are not whole frames.
    void Heard(qint64 AtNs, int16_t *Samples, int Count);

private:
    static constexpr qint64 RingSize = 1 << 17; // 2.7 s of what played
    // A timestamp as a sample number, unless it stands within AlignMs of Next.
    static qint64 Follow(qint64 AtNs, qint64 &Next, bool &Started, int Ms);
    void Reference(qint64 From, float *Out, int Count);
    // The taps moved by Samples: the echo then sits that much earlier in them.
    void MoveTaps(qint64 Samples);
    void Cancel(const int16_t *Frame, qint64 At, int16_t *Out);
    void FindDelay(qint64 Upto);
    // How much alike what was heard over the last LikenessMs before Upto and what played at the
    // echo's delay are (their normalised correlation, 0 to 1; -1 when either was silent or the
    // echo's delay is not known yet).
    double Likeness(qint64 Upto);

    QMutex Lock; // the ring, between the two streaming threads
    std::vector<int16_t> Ring;
    qint64 WrittenTo = 0; // samples up to this number are in the ring (those RingSize before too)
    qint64 NextPlayed = 0;
    bool PlayedStarted = false;

    // the microphone's thread's
    std::vector<float> Filter; // the taps, the latest sample's last
    qint64 NextHeard = 0, InAt = 0;
    bool HeardStarted = false;
    std::vector<int16_t> HeardRing; // what the microphone heard, by sample number (its last RingSize)
    qint64 Offset = 0; // the filter's first tap for sample n is what played at n - Offset
    qint64 LastFound = -1; // the echo's delay found last (samples; -1: none)
    bool Placed = false; // whether the echo is where the filter has it (two finds agreed)
    double MostAlike = 0; // how alike the two have been at most lately
    int BothSpeak = 0; // frames left in which both are taken to speak
    int Unlike = 0; // frames in a row that were unlike the echo
    // The taps at the start of each of the last few frames, the oldest first: when both are found
    // to speak, the filter goes back to what it was before our voice came in.
    std::vector<std::vector<float>> Before;
    int Frames = 0;
    std::vector<int16_t> In, Out, Done;
    std::vector<float> Ref, Left; // what played, for the filter's taps over a frame; what it left
};
