#include "CodePage1252.h"

#include <array>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

qsizetype ToAnsiInto(const char16_t *wide, qsizetype size, char *dst)
{
    const auto &table = tables().fromUnicode;
    qsizetype n = 0;
    for (qsizetype i = 0; i < size;) {
#if defined(__SSE2__)
        // Eight characters at a time: narrowed as they stand, then each one above ASCII put
        // right from the table in its place; a surrogate, which may take two characters for
        // one byte, leaves the block to the character-by-character step below.
        const __m128i upper = _mm_set1_epi16(short(0xFF80));
        bool surrogate = false;
        for (; i + 8 <= size; i += 8, n += 8) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(wide + i));
            _mm_storel_epi64(reinterpret_cast<__m128i *>(dst + n), _mm_packus_epi16(v, v));
            unsigned high = ~unsigned(_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(v, upper), _mm_setzero_si128())))
                            & 0xFFFFu;
            while (high != 0) {
                const int lane = __builtin_ctz(high) / 2;
                high &= ~(3u << (2 * lane)); // both bits of the lane
                const char16_t c = wide[i + lane];
                if (c >= 0xD800 && c < 0xE000) {
                    surrogate = true;
                    i += lane;
                    n += lane;
                    break;
                }
                dst[n + lane] = c < kFromUnicodeSize ? table[c] : '?';
            }
            if (surrogate)
                break;
        }
        if (i == size)
            break;
#endif
        const char16_t c = wide[i++];
        if (c < 0x80) {
            dst[n++] = char(c);
        } else if (c < kFromUnicodeSize) {
            dst[n++] = table[c];
        } else {
            dst[n++] = '?';
            // a pair of surrogates is one character outside the code page, whatever its width
            if (QChar::isHighSurrogate(c) && i < size && QChar::isLowSurrogate(wide[i]))
                ++i;
        }
    }
    return n;
}

AnsiString ToAnsi(const QString &text)
{
    AnsiString out(text.size(), Qt::Uninitialized);
    out.truncate(ToAnsiInto(reinterpret_cast<const char16_t *>(text.constData()), text.size(), out.data()));
    return out;
}

namespace {

// Utf8ToAnsi into Ansi, and, when Wide is not null, FromAnsi of the same bytes into Wide (room
// for one character a byte of Utf8), in the same pass. False, with nothing written that counts,
// where the bytes are not well-formed UTF-8 or start with a byte-order mark.
bool utf8ToAnsiInto(QByteArrayView utf8, char *dst, char16_t *wide, qsizetype &written)
{
    const auto *p = reinterpret_cast<const unsigned char *>(utf8.data());
    const qsizetype n = utf8.size();
    const auto &t = tables();
    qsizetype k = 0;
    for (qsizetype i = 0; i < n;) {
#if defined(__SSE2__)
        // plain ASCII sixteen bytes at a time, into both forms; a byte above ASCII stops it
        for (; i + 16 <= n; i += 16, k += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + k), v);
            if (wide) {
                _mm_storeu_si128(reinterpret_cast<__m128i *>(wide + k), _mm_unpacklo_epi8(v, _mm_setzero_si128()));
                _mm_storeu_si128(reinterpret_cast<__m128i *>(wide + k + 8), _mm_unpackhi_epi8(v, _mm_setzero_si128()));
            }
            if (const unsigned high = unsigned(_mm_movemask_epi8(v))) {
                const int run = __builtin_ctz(high);
                i += run;
                k += run;
                break;
            }
        }
        if (i == n)
            break;
#endif
        const unsigned c = p[i];
        if (c < 0x80) {
            dst[k] = char(c);
            if (wide)
                wide[k] = char16_t(c);
            ++k;
            ++i;
            continue;
        }
        char32_t code;
        int length;
        if (c >= 0xC2 && c <= 0xDF && i + 1 < n && (p[i + 1] & 0xC0) == 0x80) {
            // two bytes, the usual form of a letter of the code page: read here at once
            code = ((c & 0x1Fu) << 6) | (p[i + 1] & 0x3Fu);
            length = 2;
        } else {
            length = DecodeUtf8Sequence(p + i, n - i, code);
            if (length == 0 || (code == 0xFEFF && i == 0))
                return false;
        }
        const char b = code < kFromUnicodeSize ? t.fromUnicode[code] : '?';
        dst[k] = b;
        if (wide)
            wide[k] = t.toUnicode[static_cast<unsigned char>(b)];
        ++k;
        i += length;
    }
    written = k;
    return true;
}

} // namespace

AnsiString Utf8ToAnsi(QByteArrayView utf8)
{
    AnsiString out(utf8.size(), Qt::Uninitialized);
    qsizetype k = 0;
    // What is not well-formed UTF-8 (a stray or overlong sequence, an encoded surrogate), and
    // a byte-order mark in front, goes the long way: it ends as the UTF-8 decoder has it.
    if (!utf8ToAnsiInto(utf8, out.data(), nullptr, k))
        return ToAnsi(QString::fromUtf8(utf8));
    out.truncate(k);
    return out;
}

void Utf8ToAnsiText(QByteArrayView utf8, AnsiString &Ansi, QString &Text)
{
    Ansi = AnsiString(utf8.size(), Qt::Uninitialized);
    Text = QString(utf8.size(), Qt::Uninitialized);
    qsizetype k = 0;
    if (!utf8ToAnsiInto(utf8, Ansi.data(), reinterpret_cast<char16_t *>(Text.data()), k)) {
        Ansi = ToAnsi(QString::fromUtf8(utf8));
        Text = FromAnsi(Ansi);
        return;
    }
    Ansi.truncate(k);
    Text.truncate(k);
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
