// One UTF-8 sequence, read strictly, for the readers that decode bytes by hand.
#pragma once

#include <QtGlobal>

// The sequence of two to four bytes that starts at P, of Size bytes at most: its length, with
// its code point in Code; 0 when it is not well-formed (a stray or continuation byte, an
// overlong form, an encoded surrogate, a code point beyond U+10FFFF, or cut short).
inline int DecodeUtf8Sequence(const unsigned char *P, qsizetype Size, char32_t &Code)
{
    const unsigned char c = P[0];
    int more;
    // the second byte's range rules out overlong forms, surrogates and code points too large
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        Code = c & 0x1F;
        more = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        Code = c & 0x0F;
        more = 2;
        if (c == 0xE0)
            lo = 0xA0;
        else if (c == 0xED)
            hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        Code = c & 0x07;
        more = 3;
        if (c == 0xF0)
            lo = 0x90;
        else if (c == 0xF4)
            hi = 0x8F;
    } else {
        return 0;
    }
    if (Size <= more)
        return 0;
    for (int k = 1; k <= more; ++k) {
        const unsigned char t = P[k];
        if (t < (k == 1 ? lo : 0x80) || t > (k == 1 ? hi : 0xBF))
            return 0;
        Code = (Code << 6) | (t & 0x3F);
    }
    return more + 1;
}
