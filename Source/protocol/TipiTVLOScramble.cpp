// The reversible digit scrambling of the envelope and its integrity code.
//
// A scrambled text of an 8-bit text of n characters is 4n + 5 digits: one group of four per
// character (its code plus the offset, with leading zeros), the offset in four digits, and the
// mode digit: 7, groups in the order of the characters (the reader also takes 8, reverse order).
// The offset lies between 1 and 9744, so every group has exactly four digits.
#include "TipiTVLO.h"
#include "TipiTVLOMac.h"

#include <QCryptographicHash>
#include <QMutex>
#include <QRandomGenerator>
#include <QSysInfo>
#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <vector>
#include <openssl/evp.h>
#include <pwd.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

struct DigitTables {
    // The four digits of every number from 0 to 9999.
    std::array<std::array<char, 4>, 10000> groups{};
    DigitTables()
    {
        for (int n = 0; n < 10000; ++n) {
            groups[n][0] = char('0' + n / 1000);
            groups[n][1] = char('0' + n / 100 % 10);
            groups[n][2] = char('0' + n / 10 % 10);
            groups[n][3] = char('0' + n % 10);
        }
    }
};

const DigitTables &digits()
{
    static const DigitTables t;
    return t;
}

QMutex &stateMutex()
{
    static QMutex m;
    return m;
}

std::function<int()> &offsetSource()
{
    static std::function<int()> source;
    return source;
}

QByteArray &integrityKey()
{
    static QByteArray key;
    return key;
}

std::atomic<quint64> g_keyGeneration{1};

constexpr int kMaxOffset = 9744; // 255 + 9744 = 9999, the largest group of four digits

int nextOffset()
{
    {
        QMutexLocker lock(&stateMutex());
        if (offsetSource()) {
            // A source's value outside 1 to 9744 is brought into that range, so that every
            // group keeps its four digits.
            const qint64 v = offsetSource()();
            return int(1 + ((v - 1) % kMaxOffset + kMaxOffset) % kMaxOffset);
        }
    }
    return int(QRandomGenerator::global()->bounded(1, kMaxOffset + 1));
}

bool allBlank(const AnsiString &text)
{
    for (char c : text)
        if (static_cast<unsigned char>(c) > 32)
            return false;
    return true;
}

// A group of four characters as a number; the integer conversion error when it is none.
inline int groupValue(const char *p)
{
    const unsigned d0 = unsigned(p[0] - '0'), d1 = unsigned(p[1] - '0'), d2 = unsigned(p[2] - '0'),
                   d3 = unsigned(p[3] - '0');
    if (d0 < 10 && d1 < 10 && d2 < 10 && d3 < 10)
        return int(d0 * 1000 + d1 * 100 + d2 * 10 + d3);
    return StrToInt(FromAnsi(p, 4));
}

// Appends the groups of Text, the offset group and the mode to Dst.
void scrambleInto(const AnsiString &text, int offset, char *dst)
{
    // The group of each code for this offset, four digits, written as one store.
    const auto &g = digits().groups;
    for (const char c : text) {
        std::memcpy(dst, g[static_cast<unsigned char>(c) + offset].data(), 4);
        dst += 4;
    }
    std::memcpy(dst, g[offset].data(), 4);
    dst[4] = '7';
}

// TrimAnsi in place: a text trimmed at its end only (the offset group's character) keeps its
// buffer instead of being copied.
void trimInPlace(AnsiString &text)
{
    qsizetype first = 0, last = text.size() - 1;
    const char *p = text.constData();
    while (first <= last && static_cast<unsigned char>(p[first]) <= 32)
        ++first;
    while (last >= first && static_cast<unsigned char>(p[last]) <= 32)
        --last;
    text.truncate(last + 1);
    if (first > 0)
        text.remove(0, first);
}

inline unsigned digitOf(char c)
{
    return unsigned(static_cast<unsigned char>(c)) - '0';
}

// Decoding of groups. The code is the group's number minus the offset, modulo 256: with
// 1000 = 232 modulo 256 and the digits' character codes taken in (Bias = 1111 * "0" + offset),
// that is 232 * c0 + 100 * c1 + 10 * c2 + c3 - Bias on the characters, modulo 256. Each
// decoder gives false when a character is not a digit.

template <typename Char>
bool decodeScalar(const Char *g, qsizetype n, unsigned char bias, unsigned char *dst)
{
    unsigned highest = 0; // of the characters less "0", wrapping below it
    for (qsizetype i = 0; i < n; ++i, g += 4) {
        for (int k = 0; k < 4; ++k)
            highest = std::max(highest, digitOf(g[k]));
        dst[i] = static_cast<unsigned char>(232 * unsigned(g[0]) + 100 * unsigned(g[1]) + 10 * unsigned(g[2])
                                            + unsigned(g[3]) - bias);
    }
    return highest <= 9;
}

#if defined(__SSE2__)
// Sixteen groups as 64 bytes of characters in four registers (four groups each): their 16
// codes; Bad collects the characters that are not digits.
inline __m128i decode16(const __m128i (&v)[4], __m128i bias, __m128i &bad)
{
    const __m128i zero = _mm_set1_epi8('0'), nine = _mm_set1_epi8(9);
    const __m128i even = _mm_set1_epi32(0x00FF00FF), byte = _mm_set1_epi32(0xFF);
    // characters 1 and 3 of a group weigh 232 and 10, characters 2 and 4 weigh 100 and 1
    const __m128i wEven = _mm_setr_epi16(232, 10, 232, 10, 232, 10, 232, 10);
    const __m128i wOdd = _mm_setr_epi16(100, 1, 100, 1, 100, 1, 100, 1);
    __m128i codes[4];
    for (int k = 0; k < 4; ++k) {
        bad = _mm_or_si128(bad, _mm_subs_epu8(_mm_sub_epi8(v[k], zero), nine));
        const __m128i sum = _mm_add_epi32(_mm_madd_epi16(_mm_and_si128(v[k], even), wEven),
                                          _mm_madd_epi16(_mm_and_si128(_mm_srli_epi32(v[k], 8), even), wOdd));
        codes[k] = _mm_and_si128(_mm_sub_epi32(sum, bias), byte);
    }
    return _mm_packus_epi16(_mm_packs_epi32(codes[0], codes[1]), _mm_packs_epi32(codes[2], codes[3]));
}

inline bool noneBad(__m128i bad)
{
    return _mm_movemask_epi8(_mm_cmpeq_epi8(bad, _mm_setzero_si128())) == 0xFFFF;
}

bool decodeGroups(const char *g, qsizetype n, unsigned char bias, unsigned char *dst)
{
    const __m128i b32 = _mm_set1_epi32(bias);
    __m128i bad = _mm_setzero_si128();
    qsizetype i = 0;
    for (; i + 16 <= n; i += 16, g += 64) {
        const auto *p = reinterpret_cast<const __m128i *>(g);
        const __m128i v[4] = {_mm_loadu_si128(p), _mm_loadu_si128(p + 1), _mm_loadu_si128(p + 2),
                              _mm_loadu_si128(p + 3)};
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), decode16(v, b32, bad));
    }
    return noneBad(bad) && decodeScalar(g, n - i, bias, dst + i);
}

#else
template <typename Char>
bool decodeGroups(const Char *g, qsizetype n, unsigned char bias, unsigned char *dst)
{
    return decodeScalar(g, n, bias, dst);
}
#endif

// The unscrambling of a text made only of decimal digits. False, with Out
// untouched, when the text is anything else: the general path then reads it (and raises the
// conversion error where it must).
template <typename Char>
bool unscrambleDigits(const Char *p, qsizetype length, AnsiString &out)
{
    if (length < 5)
        return false;
    const unsigned o0 = digitOf(p[length - 5]), o1 = digitOf(p[length - 4]), o2 = digitOf(p[length - 3]),
                   o3 = digitOf(p[length - 2]), mode = digitOf(p[length - 1]);
    if (o0 > 9 || o1 > 9 || o2 > 9 || o3 > 9 || mode > 9)
        return false;
    const unsigned offset = o0 * 1000 + o1 * 100 + o2 * 10 + o3;
    const auto bias = static_cast<unsigned char>('0' * 1111 + offset);
    const qsizetype groups = length / 4;
    AnsiString result(groups, Qt::Uninitialized);
    if (!decodeGroups(p, groups, bias, reinterpret_cast<unsigned char *>(result.data())))
        return false;
    if (mode == 8)
        std::reverse(result.begin(), result.end());
    else if (mode != 7)
        result.clear();
    trimInPlace(result);
    out = std::move(result);
    return true;
}

// UnscrambleText of UnscrambleText of S in one pass over S, for a text as ScrambleTwice makes
// it: mode 7 in both layers and digits wherever the layers put them. The outer groups are
// decoded a block at a time into a buffer that the inner decoding reads while it is still in
// the cache. False, with Out untouched, for any other text: the two passes then read it (and
// raise where they must).
bool unscrambleTwiceDigits(const char *p, qsizetype length, AnsiString &out)
{
    if (length % 4 != 1 || length < 5 || p[length - 1] != '7')
        return false;
    const unsigned o0 = digitOf(p[length - 5]), o1 = digitOf(p[length - 4]), o2 = digitOf(p[length - 3]),
                   o3 = digitOf(p[length - 2]);
    if (o0 > 9 || o1 > 9 || o2 > 9 || o3 > 9)
        return false;
    const auto outerBias = static_cast<unsigned char>('0' * 1111 + o0 * 1000 + o1 * 100 + o2 * 10 + o3);
    // The inner text: the outer groups but the last, which is the offset's and must decode to
    // a character that trimming removes; it ends with the inner offset and mode.
    const qsizetype innerLength = length / 4 - 1;
    if (innerLength < 5 || innerLength % 4 != 1)
        return false;
    unsigned char tail[6];
    if (!decodeScalar(p + 4 * (innerLength - 5), 6, outerBias, tail) || tail[5] > 32)
        return false;
    for (int k = 0; k < 5; ++k)
        if (tail[k] < '0' || tail[k] > '9')
            return false;
    if (tail[4] != '7')
        return false;
    const unsigned innerOffset = (tail[0] - '0') * 1000u + (tail[1] - '0') * 100u + (tail[2] - '0') * 10u + (tail[3] - '0');
    const auto innerBias = static_cast<unsigned char>('0' * 1111 + innerOffset);

    const qsizetype groups = innerLength / 4;
    AnsiString result(groups, Qt::Uninitialized);
    auto *dst = reinterpret_cast<unsigned char *>(result.data());
    constexpr qsizetype kBlock = 1024; // inner groups a block: 4 KB of inner text
    unsigned char inner[4 * kBlock];
    for (qsizetype i = 0; i < groups; i += kBlock) {
        const qsizetype n = std::min(kBlock, groups - i);
        if (!decodeGroups(p + 16 * i, 4 * n, outerBias, inner)
            || !decodeGroups(reinterpret_cast<const char *>(inner), n, innerBias, dst + i))
            return false;
    }
    trimInPlace(result);
    out = std::move(result);
    return true;
}

AnsiString unscrambleGeneral(const AnsiString &S)
{
    const qsizetype L = S.size();
    // Offset and mode need five characters; a shorter text is not a scrambled one.
    if (L < 5)
        RaiseIntegerError(FromAnsi(S));
    const char *p = S.constData();
    const int offset = StrToInt(FromAnsi(p + L - 5, 4));
    const int mode = StrToInt(FromAnsi(p + L - 1, 1));
    if (mode != 7 && mode != 8)
        return AnsiString();

    const qsizetype groups = L / 4;
    AnsiString out(groups, Qt::Uninitialized);
    char *dst = out.data();
    for (qsizetype i = 0; i < groups; ++i) {
        const int code = (groupValue(p + 4 * i) - offset) & 0xFF;
        dst[mode == 7 ? i : groups - 1 - i] = char(code);
    }
    trimInPlace(out);
    return out;
}

QByteArray keyBytes()
{
    QMutexLocker lock(&stateMutex());
    if (integrityKey().isEmpty())
        throw Exception(QStringLiteral("Chiave di integrità non configurata: servono 32 cifre esadecimali maiuscole"));
    return integrityKey();
}

} // namespace

AnsiString ScrambleText(const AnsiString &Text)
{
    if (allBlank(Text))
        return AnsiString();
    AnsiString out(Text.size() * 4 + 5, Qt::Uninitialized);
    scrambleInto(Text, nextOffset(), out.data());
    return out;
}

AnsiString UnscrambleText(const AnsiString &S)
{
    if (allBlank(S))
        return AnsiString();
    AnsiString out;
    if (unscrambleDigits(S.constData(), S.size(), out))
        return out;
    return unscrambleGeneral(S);
}

AnsiString ScrambleTwice(const AnsiString &Text)
{
    if (allBlank(Text))
        return AnsiString();
    TScrambleTwiceWriter w(Text.size());
    w.Append(Text);
    return w.Finish();
}

// ScrambleText of ScrambleText of the text in one pass: every byte becomes the sixteen digits
// that the four digits of its group become, taken from a table built for the two offsets; a
// short text, for which building the table costs more than it saves, takes the two groups of
// every byte one after the other.

inline void TScrambleTwiceWriter::outerGroups(const char *Four, char *To) const
{
    for (int k = 0; k < 4; ++k)
        std::memcpy(To + 4 * k, FOfDigit[Four[k] - '0'], 4);
}

TScrambleTwiceWriter::TScrambleTwiceWriter(qsizetype Expected)
    : FInner(nextOffset()), // the inner layer's offset is drawn first, as when the two passes
      FOuter(nextOffset())  // run one after the other
{
    const auto &g = digits().groups;
    for (int d = 0; d < 10; ++d)
        std::memcpy(FOfDigit[d], g['0' + d + FOuter].data(), 4);
    // exactly the room asked for: growing room would round a large text up to far more
    FOut = AnsiString(16 * std::max<qsizetype>(Expected, 0) + 25, Qt::Uninitialized);
    if (Expected >= kTableFrom)
        buildTable();
}

void TScrambleTwiceWriter::buildTable()
{
    const auto &g = digits().groups;
    for (int c = 0; c < 256; ++c)
        outerGroups(g[c + FInner].data(), FTable[c]);
    FTableBuilt = true;
}

void TScrambleTwiceWriter::makeRoom(qsizetype Digits)
{
    if (FUsed + Digits + 25 > FOut.size())
        FOut.resize(std::max(FUsed + Digits + 25, FOut.size() + FOut.size() / 2));
}

void TScrambleTwiceWriter::Append(const char *Data, qsizetype Size)
{
    if (Size <= 0)
        return;
    makeRoom(16 * Size);
    if (!FTableBuilt && FBytes + Size >= kTableFrom)
        buildTable();
    FBytes += Size;
    char *dst = FOut.data() + FUsed;
    FUsed += 16 * Size;
    if (FTableBuilt) {
        for (qsizetype i = 0; i < Size; ++i, dst += 16)
            std::memcpy(dst, FTable[static_cast<unsigned char>(Data[i])], 16);
    } else {
        const auto &g = digits().groups;
        for (qsizetype i = 0; i < Size; ++i, dst += 16)
            outerGroups(g[static_cast<unsigned char>(Data[i]) + FInner].data(), dst);
    }
}

namespace {

// What XMLEscapedUtf8Of gives for every byte, gathered once.
struct TEscapedForms {
    std::array<std::array<char, 6>, 256> bytes{};
    std::array<unsigned char, 256> length{};
    std::array<bool, 128> plain{}; // ASCII that goes as it stands: all but the NUL and the entities
    TEscapedForms()
    {
        for (int b = 0; b < 256; ++b) {
            const QByteArrayView form = XMLEscapedUtf8Of(uchar(b));
            std::memcpy(bytes[b].data(), form.data(), size_t(form.size()));
            length[b] = uchar(form.size());
            if (b < 128)
                plain[b] = form.size() == 1;
        }
    }
};

const TEscapedForms &escapedForms()
{
    static const TEscapedForms forms;
    return forms;
}

} // namespace

void TScrambleTwiceWriter::buildEscapedTable()
{
    const TEscapedForms &forms = escapedForms();
    for (int b = 0x80; b < 0x100; ++b) {
        for (int k = 0; k < forms.length[b]; ++k)
            std::memcpy(FEscaped[b - 0x80] + 16 * k, FTable[static_cast<unsigned char>(forms.bytes[b][k])], 16);
        FEscapedDigits[b - 0x80] = uchar(16 * forms.length[b]);
    }
    FEscapedBuilt = true;
}

qsizetype TScrambleTwiceWriter::EscapedInto(const char *Ansi, qsizetype Size, char *To, qsizetype Room,
                                            qsizetype &Written, bool &Cut)
{
    const TEscapedForms &forms = escapedForms();
    constexpr qsizetype kLongest = 6 * 16; // the digits of an entity of six bytes
    Cut = false;
    if (!FTableBuilt)
        buildTable();
    if (!FEscapedBuilt)
        buildEscapedTable();
    const auto *p = reinterpret_cast<const unsigned char *>(Ansi);
    char *dst = To;
    char *const end = To + Room;
    qsizetype i = 0;
    while (i < Size && !Cut) {
        // As many bytes as surely fit the room left go without a check each; where the room
        // runs short, one byte at a time, and only when its digits fit.
        qsizetype n = std::min(Size - i, qsizetype(end - dst) / kLongest);
        const bool exact = n == 0;
        if (exact) {
            const unsigned b = p[i];
            if (b != 0 && end - dst < 16 * qsizetype(forms.length[b]))
                break;
            n = 1;
        }
        for (const qsizetype stop = i + n; i < stop; ++i) {
            const unsigned b = p[i];
            if (b >= 0x80) {
                const unsigned digits = FEscapedDigits[b - 0x80];
                if (exact)
                    std::memcpy(dst, FEscaped[b - 0x80], digits);
                else
                    std::memcpy(dst, FEscaped[b - 0x80], 48);
                dst += digits;
            } else if (forms.plain[b]) {
                std::memcpy(dst, FTable[b], 16);
                dst += 16;
            } else if (b == 0) {
                Cut = true; // the value ends at its first NUL
                break;
            } else {
                for (int k = 0; k < forms.length[b]; ++k) {
                    std::memcpy(dst, FTable[static_cast<unsigned char>(forms.bytes[b][k])], 16);
                    dst += 16;
                }
            }
        }
    }
    Written = dst - To;
    return i;
}

void TScrambleTwiceWriter::AppendEscaped(const char *Ansi, qsizetype Size, bool &Cut)
{
    const TEscapedForms &forms = escapedForms();
    const qsizetype from = FUsed;
    Cut = false;
    for (qsizetype i = 0; i < Size && !Cut;) {
        qsizetype written = 0;
        i += EscapedInto(Ansi + i, Size - i, FOut.data() + FUsed, FOut.size() - 25 - FUsed, written, Cut);
        FUsed += written;
        // room asked for exactly is not outgrown on a guess: the next byte gets its own
        if (i < Size && !Cut)
            makeRoom(16 * forms.length[static_cast<unsigned char>(Ansi[i])]);
    }
    FBytes += (FUsed - from) / 16;
}

AnsiString TScrambleTwiceWriter::TakeDigits()
{
    AnsiString out(FOut.constData(), FUsed);
    FUsed = 0;
    return out;
}

qsizetype XMLEscapedUtf8Length(const char *Ansi, qsizetype Size)
{
    const TEscapedForms &forms = escapedForms();
    qsizetype n = 0;
    for (qsizetype i = 0; i < Size && Ansi[i] != 0; ++i)
        n += forms.length[static_cast<unsigned char>(Ansi[i])];
    return n;
}

AnsiString TScrambleTwiceWriter::Finish()
{
    const auto &g = digits().groups;
    char *dst = FOut.data() + FUsed;
    outerGroups(g[FInner].data(), dst);           // the inner offset
    std::memcpy(dst + 16, FOfDigit[7], 4);       // the inner mode
    std::memcpy(dst + 20, g[FOuter].data(), 4);  // the outer offset
    dst[24] = '7';
    FOut.truncate(FUsed + 25);
    FUsed = 0;
    FBytes = 0;
    return std::move(FOut);
}

AnsiString UnscrambleTwice(const AnsiString &Text)
{
    if (allBlank(Text))
        return AnsiString();
    AnsiString out;
    if (unscrambleTwiceDigits(Text.constData(), Text.size(), out))
        return out;
    return UnscrambleText(UnscrambleText(Text));
}

// ---- the stream ----
//
// With W = (232, 100, 10, 1) the weights of a group's four places modulo 256, an outer group
// of value u (modulo 256) gives the inner character t = u - Oo, and four inner characters the
// byte b = W.t - Bi (Oo: the outer offset; Bi: the inner bias, see above). So
// b = W.u - (87 Oo + Bi) modulo 256 (W.(1, 1, 1, 1) = 343 = 87 modulo 256): the folded byte
// W.u needs no offset at all, and the offsets come off every byte at the end. Whether every
// inner character is a digit is known only then too: the values u that came are kept, and
// each must be a digit's once Oo is known.

void TUnscrambleTwiceStream::Fold(const char *Digits, qsizetype Blocks)
{
    constexpr qsizetype kStep = 1024; // blocks a step: 4 KB of outer values on the stack
    unsigned char u[4 * kStep];
    const qsizetype at = FElement.size();
    FElement.resize(at + Blocks);
    auto *dst = reinterpret_cast<unsigned char *>(FElement.data()) + at;
    for (qsizetype i = 0; i < Blocks; i += kStep) {
        const qsizetype n = std::min(kStep, Blocks - i);
        // the outer groups with no offset: their characters are checked for digits on the way
        if (!decodeGroups(Digits + 16 * i, 4 * n, static_cast<unsigned char>('0' * 1111), u))
            FBad = true;
        for (qsizetype k = 0; k < 4 * n; ++k)
            FSeen[u[k]] = 1;
        for (qsizetype k = 0; k < n; ++k) {
            const unsigned char *g = u + 4 * k;
            dst[i + k] = static_cast<unsigned char>(232 * unsigned(g[0]) + 100 * unsigned(g[1]) + 10 * unsigned(g[2])
                                                    + unsigned(g[3]));
        }
    }
}

void TUnscrambleTwiceStream::Feed(const char *Data, qsizetype Size)
{
    if (FBad || Size <= 0)
        return;
    FPending.append(Data, Size);
    // the last 25 digits of the text are its offsets: never folded
    constexpr qsizetype kTail = 25, kFoldFrom = 64 * 1024;
    if (FPending.size() < kTail + kFoldFrom)
        return;
    const qsizetype blocks = (FPending.size() - kTail) / 16;
    Fold(FPending.constData(), blocks);
    FPending.remove(0, 16 * blocks);
}

bool TUnscrambleTwiceStream::Finish(AnsiString &Element)
{
    Element.clear();
    constexpr qsizetype kTail = 25;
    if (!FBad && FPending.size() >= kTail && (FPending.size() - kTail) % 16 == 0) {
        Fold(FPending.constData(), (FPending.size() - kTail) / 16);
        FPending.remove(0, FPending.size() - kTail);
    }
    if (FBad || FPending.size() != kTail || FPending[kTail - 1] != '7')
        return false;
    const char *p = FPending.constData();
    unsigned o[4];
    for (int k = 0; k < 4; ++k)
        if ((o[k] = digitOf(p[20 + k])) > 9)
            return false;
    const unsigned outerOffset = o[0] * 1000 + o[1] * 100 + o[2] * 10 + o[3];
    const auto outerBias = static_cast<unsigned char>('0' * 1111 + outerOffset);
    // the inner offset's four digits and the inner mode
    unsigned char tail[5];
    if (!decodeScalar(p, 5, outerBias, tail) || tail[4] != '7')
        return false;
    for (int k = 0; k < 4; ++k)
        if (tail[k] < '0' || tail[k] > '9')
            return false;
    for (int v = 0; v < 256; ++v)
        if (FSeen[v] && static_cast<unsigned char>(v - outerOffset - '0') > 9)
            return false;
    const unsigned innerOffset = (tail[0] - '0') * 1000u + (tail[1] - '0') * 100u + (tail[2] - '0') * 10u + (tail[3] - '0');
    const auto innerBias = static_cast<unsigned char>('0' * 1111 + innerOffset);
    const auto bias = static_cast<unsigned char>(87 * outerOffset + innerBias);
    auto *b = reinterpret_cast<unsigned char *>(FElement.data());
    for (qsizetype i = 0; i < FElement.size(); ++i)
        b[i] = static_cast<unsigned char>(b[i] - bias);
    trimInPlace(FElement);
    Element = std::move(FElement);
    FElement.clear();
    FPending.clear();
    return true;
}

void SetScrambleOffsetSource(std::function<int()> Source)
{
    QMutexLocker lock(&stateMutex());
    offsetSource() = std::move(Source);
}

bool IsValidIntegrityKey(const QString &Key)
{
    if (Key.size() != 32)
        return false;
    for (QChar c : Key)
        if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F')))
            return false;
    return true;
}

void SetIntegrityKey(const QString &Key)
{
    if (!IsValidIntegrityKey(Key))
        throw Exception(QStringLiteral("Chiave di integrità non valida: servono 32 cifre esadecimali maiuscole"));
    QMutexLocker lock(&stateMutex());
    integrityKey() = Key.toLatin1();
    ++g_keyGeneration;
}

void ClearIntegrityKey()
{
    QMutexLocker lock(&stateMutex());
    integrityKey().clear();
    ++g_keyGeneration;
}

quint64 IntegrityKeyGeneration()
{
    return g_keyGeneration.load();
}

bool HasIntegrityKey()
{
    QMutexLocker lock(&stateMutex());
    return !integrityKey().isEmpty();
}

namespace {

// The crypto library's SHA-1, fetched once: it uses the processor's SHA instructions where it
// has them, and the codes cover every parameter, so a large one is hashed twice a call (sealed,
// then checked). Null when the library offers none.
const EVP_MD *librarySha1()
{
    static const EVP_MD *const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return md;
}

// The hashing contexts of this thread that are free: a command takes two at a time (its own
// and the nested record's), every call, so they are kept rather than made anew.
struct TContextPool
{
    std::vector<EVP_MD_CTX *> Free;
    ~TContextPool()
    {
        for (EVP_MD_CTX *c : Free)
            EVP_MD_CTX_free(c);
    }
};

thread_local TContextPool contextPool;

EVP_MD_CTX *takeContext()
{
    if (!contextPool.Free.empty()) {
        EVP_MD_CTX *c = contextPool.Free.back();
        contextPool.Free.pop_back();
        return c;
    }
    return EVP_MD_CTX_new();
}

void giveBack(EVP_MD_CTX *c)
{
    if (contextPool.Free.size() < 8)
        contextPool.Free.push_back(c);
    else
        EVP_MD_CTX_free(c);
}

} // namespace

TMacHash::TMacHash() : FHash(QCryptographicHash::Sha1)
{
    if (const EVP_MD *md = librarySha1()) {
        FCtx = takeContext();
        if (FCtx && EVP_DigestInit_ex(FCtx, md, nullptr) != 1) {
            EVP_MD_CTX_free(FCtx);
            FCtx = nullptr;
        }
    }
}

TMacHash::~TMacHash()
{
    if (FCtx)
        giveBack(FCtx);
}

TMacHash &TMacHash::operator<<(QByteArrayView Bytes)
{
    if (!FCtx)
        FHash.addData(Bytes);
    else if (!Bytes.isEmpty()) // an empty text may have no data pointer at all
        FFailed |= EVP_DigestUpdate(FCtx, Bytes.data(), size_t(Bytes.size())) != 1;
    return *this;
}

TMacHash &TMacHash::operator<<(const QString &Text)
{
    return *this << QByteArrayView(ToAnsi(Text));
}

TMacHash &TMacHash::operator<<(int Number)
{
    char digits[16];
    return *this << QByteArrayView(digits, std::to_chars(digits, digits + sizeof digits, Number).ptr);
}

QString TMacHash::Result()
{
    unsigned char digest[20];
    if (FCtx) {
        unsigned int size = 0;
        if (FFailed || EVP_DigestFinal_ex(FCtx, digest, &size) != 1 || size != sizeof digest)
            return QString();
    } else {
        std::memcpy(digest, FHash.resultView().data(), sizeof digest);
    }
    QString out(40, Qt::Uninitialized);
    QChar *dst = out.data();
    for (const unsigned char b : digest) {
        dst[0] = QLatin1Char("0123456789ABCDEF"[b >> 4]);
        dst[1] = QLatin1Char("0123456789ABCDEF"[b & 0xF]);
        dst += 2;
    }
    return out;
}

QString AuthInfoMAC(const TAuthInfoTVLO &A)
{
    const QByteArray key = keyBytes();
    TMacHash h;
    h << A.NomeUtente << A.AuthKey << int(A.AuthType) << A.AuthKeyMachine << QByteArrayView(key);
    return h.Result();
}

QString CommandMAC(const TCommandTVLO &C)
{
    return CommandMAC(C, AuthInfoMAC(C.AuthInfo));
}

QString CommandMAC(const TCommandTVLO &C, const QString &AuthMAC)
{
    return CommandMAC(C, AuthMAC,
                      {ToAnsi(C.AppInfo.VersionStr),
                       {ToAnsi(C.TiqParam1), ToAnsi(C.TiqParam2), ToAnsi(C.TiqParam3), ToAnsi(C.TiqParam4)},
                       ToAnsi(C.TiqInfo)});
}

TCommandMACStream::TCommandMACStream(const TCommandTVLO &C, const QString &AuthMAC, QByteArrayView VersionStr)
    : FKey(keyBytes())
{
    FHash << int(C.AppInfo.AppType) << VersionStr << AuthMAC << int(C.Command);
}

void TCommandMACStream::Param(int K)
{
    static constexpr const char *kLabels[] = {"P1", "P2", "P3", "P4"};
    FHash << QByteArrayView(kLabels[K - 1], 2);
}

QString TCommandMACStream::Result(bool TiqResult)
{
    FHash << QByteArrayView(TiqResult ? "true" : "false") << QByteArrayView(FKey);
    return FHash.Result();
}

QString CommandMAC(const TCommandTVLO &C, const QString &AuthMAC, const TCommandMACTexts &Texts)
{
    TCommandMACStream h(C, AuthMAC, Texts.VersionStr);
    for (int k = 1; k <= 4; ++k) {
        h.Param(k);
        h.Add(Texts.TiqParam[k - 1]);
    }
    h.Add(Texts.TiqInfo);
    return h.Result(C.TiqResult);
}

bool SameMAC(const QString &A, const QString &B)
{
    if (A.size() != B.size())
        return false;
    char16_t diff = 0;
    for (qsizetype i = 0; i < A.size(); ++i)
        diff |= A[i].unicode() ^ B[i].unicode();
    return diff == 0;
}

QString GetComputerNameText()
{
    return TrimText(QSysInfo::machineHostName());
}

QString GetWindowsUserName()
{
    // The account that runs the program, from the password database: not $USER, which the
    // caller's environment may set to anything.
    const passwd *pw = getpwuid(geteuid());
    return pw && pw->pw_name ? TrimText(QString::fromLocal8Bit(pw->pw_name)) : QString();
}

void SetAuthKeyMachine(TAuthInfoTVLO &A)
{
    A.AuthKeyMachine = u'$' + GetComputerNameText() + u'$' + GetWindowsUserName() + u'$';
}
