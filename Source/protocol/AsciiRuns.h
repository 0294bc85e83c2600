// Runs of plain ASCII, converted sixteen bytes at a time: the texts of the envelope are mostly
// ASCII with a letter of the code page here and there, so the converters take the run before
// the next such letter with these, then that letter one at a time.
//
// Each converter takes the leading characters below 0x80 of Src (at most N) into Dst and
// returns how many there were. It may write up to 16 bytes (8 or 16 characters) past the run,
// never past Dst + N: the caller's room for N characters.
#pragma once

#include <QtGlobal>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Bytes to bytes (UTF-8 or the code page, whose ASCII is the same).
inline qsizetype CopyAsciiRun(const char *Src, qsizetype N, char *Dst)
{
    qsizetype i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= N; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(Src + i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(Dst + i), v);
        if (const unsigned high = unsigned(_mm_movemask_epi8(v)))
            return i + __builtin_ctz(high);
    }
#endif
    for (; i < N && static_cast<unsigned char>(Src[i]) < 0x80; ++i)
        Dst[i] = Src[i];
    return i;
}

// Bytes to UTF-16.
inline qsizetype WidenAsciiRun(const char *Src, qsizetype N, char16_t *Dst)
{
    qsizetype i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= N; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(Src + i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(Dst + i), _mm_unpacklo_epi8(v, _mm_setzero_si128()));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(Dst + i + 8), _mm_unpackhi_epi8(v, _mm_setzero_si128()));
        if (const unsigned high = unsigned(_mm_movemask_epi8(v)))
            return i + __builtin_ctz(high);
    }
#endif
    for (; i < N && static_cast<unsigned char>(Src[i]) < 0x80; ++i)
        Dst[i] = char16_t(static_cast<unsigned char>(Src[i]));
    return i;
}

// The length of the run of decimal digits at the start of Src (at most N).
inline qsizetype DigitRun(const char *Src, qsizetype N)
{
    qsizetype i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_set1_epi8('0'), nine = _mm_set1_epi8(9);
    for (; i + 16 <= N; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(Src + i));
        const __m128i over = _mm_subs_epu8(_mm_sub_epi8(v, zero), nine);
        const unsigned digits = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(over, _mm_setzero_si128())));
        if (digits != 0xFFFF)
            return i + __builtin_ctz(~digits);
    }
#endif
    while (i < N && static_cast<unsigned char>(Src[i] - '0') <= 9)
        ++i;
    return i;
}
