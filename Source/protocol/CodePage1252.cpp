#include "CodePage1252.h"

#include <array>
#include <cstring>

#include "AsciiRuns.h"
#include "Utf8Sequence.h"

namespace {

// Characters of the bytes 0x80 to 0x9F; the rest of the page is Latin-1.
constexpr char16_t kHigh[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Every character of the page lies below U+2200.
constexpr int kFromUnicodeSize = 0x2200;

struct Tables {
    std::array<char16_t, 256> toUnicode{};
    std::array<char, kFromUnicodeSize> fromUnicode{};
    Tables()
    {
        fromUnicode.fill('?');
        for (int b = 0; b < 256; ++b) {
            toUnicode[b] = (b >= 0x80 && b < 0xA0) ? kHigh[b - 0x80] : char16_t(b);
            fromUnicode[toUnicode[b]] = char(b);
        }
    }
};

const Tables &tables()
{
    static const Tables t;
    return t;
}

} // namespace

QChar AnsiChar(unsigned char byte)
{
    return QChar(tables().toUnicode[byte]);
}

AnsiString ToAnsi(const QString &text)
{
    const qsizetype size = text.size();
    AnsiString out(size, Qt::Uninitialized);
    char *dst = out.data();
    const char16_t *wide = reinterpret_cast<const char16_t *>(text.constData());
    const auto &table = tables().fromUnicode;
    qsizetype n = 0;
    for (qsizetype i = 0; i < size;) {
        // plain ASCII, the most of any text, a run at a time
        const qsizetype run = NarrowAsciiRun(wide + i, size - i, dst + n);
        i += run;
        n += run;
        if (i == size)
            break;
        const char16_t c = wide[i++];
        if (c < kFromUnicodeSize) {
            dst[n++] = table[c];
        } else {
            dst[n++] = '?';
            // a pair of surrogates is one character outside the code page, whatever its width
            if (QChar::isHighSurrogate(c) && i < size && QChar::isLowSurrogate(wide[i]))
                ++i;
        }
    }
    out.truncate(n);
    return out;
}

AnsiString Utf8ToAnsi(QByteArrayView utf8)
{
    const auto *p = reinterpret_cast<const unsigned char *>(utf8.data());
    const qsizetype n = utf8.size();
    AnsiString out(n, Qt::Uninitialized);
    char *dst = out.data();
    const auto &table = tables().fromUnicode;
    // What is not well-formed UTF-8 (a stray or overlong sequence, an encoded surrogate), and
    // a byte-order mark in front, goes the long way: it ends as the UTF-8 decoder has it.
    const auto decoded = [&] { return ToAnsi(QString::fromUtf8(utf8)); };
    qsizetype k = 0;
    for (qsizetype i = 0; i < n;) {
        const unsigned c = p[i];
        if (c < 0x80) {
            const qsizetype run = CopyAsciiRun(utf8.data() + i, n - i, dst + k);
            i += run;
            k += run;
            continue;
        }
        char32_t code;
        const int length = DecodeUtf8Sequence(p + i, n - i, code);
        if (length == 0 || (code == 0xFEFF && i == 0))
            return decoded();
        dst[k++] = code < kFromUnicodeSize ? table[code] : '?';
        i += length;
    }
    out.truncate(k);
    return out;
}

QString FromAnsi(const char *data, qsizetype size)
{
    const auto &t = tables().toUnicode;
    QString out(size, Qt::Uninitialized);
    char16_t *dst = reinterpret_cast<char16_t *>(out.data());
    for (qsizetype i = 0; i < size;) {
        i += WidenAsciiRun(data + i, size - i, dst + i);
        if (i < size) {
            dst[i] = t[static_cast<unsigned char>(data[i])];
            ++i;
        }
    }
    return out;
}

QString FromAnsi(const AnsiString &text)
{
    return FromAnsi(text.constData(), text.size());
}
