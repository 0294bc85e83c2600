/*
 * Converts between QString and single-byte code page 1252 text. Bytes 0x80 to 0x9F map through
 * kHigh, and every other byte maps to the Latin-1 character of the same value. Decoding reads a
 * 256-entry table that tables() builds once, on first use. Encoding uses fromUnicode.
 */
#include "CodePage1252.h"

#include <array>

namespace {

// Characters of the bytes 0x80 to 0x9F; the rest of the page is Latin-1.
constexpr char16_t kHigh[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

struct Tables {
    std::array<char16_t, 256> toUnicode{};
    Tables()
    {
        for (int b = 0; b < 256; ++b)
            toUnicode[b] = (b >= 0x80 && b < 0xA0) ? kHigh[b - 0x80] : char16_t(b);
    }
};

const Tables &tables()
{
    static const Tables t;
    return t;
}

char fromUnicode(char16_t c)
{
    // Only the two Latin-1 ranges pass straight through. Anything else is searched in kHigh, so
    // U+20AC becomes byte 0x80 and U+0080, absent from kHigh, becomes '?'.
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF))
        return char(c);
    for (int i = 0; i < 32; ++i)
        if (kHigh[i] == c)
            return char(0x80 + i);
    return '?';
}

} // namespace

QChar AnsiChar(unsigned char byte)
{
    return QChar(tables().toUnicode[byte]);
}

AnsiString ToAnsi(const QString &text)
{
    AnsiString out;
    // Each UTF-16 unit yields at most one byte, so this size is an upper bound. For example, "a"
    // followed by a surrogate pair is 3 units but gives "a?", and truncate cuts the result to 2.
    out.resize(text.size());
    char *dst = out.data();
    qsizetype n = 0;
    const QChar *src = text.constData();
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t c = src[i].unicode();
        // A lone surrogate is not skipped here; it reaches fromUnicode and comes out as '?'.
        if (QChar::isHighSurrogate(c) && i + 1 < size && QChar::isLowSurrogate(src[i + 1].unicode())) {
            dst[n++] = '?'; // one character outside the code page, whatever its width
            ++i;
        } else {
            dst[n++] = fromUnicode(c);
        }
    }
    out.truncate(n);
    return out;
}

QString FromAnsi(const char *data, qsizetype size)
{
    const auto &t = tables().toUnicode;
    QString out(size, Qt::Uninitialized);
    QChar *dst = out.data();
    for (qsizetype i = 0; i < size; ++i)
        dst[i] = QChar(t[static_cast<unsigned char>(data[i])]);
    return out;
}

QString FromAnsi(const AnsiString &text)
{
    return FromAnsi(text.constData(), text.size());
}
