#include "XMLFunzioni.h"

#include "AsciiRuns.h"

#include <algorithm>
#include <array>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The character at a 1-based position, NUL outside the text.
inline char at(const AnsiString &text, qsizetype pos)
{
    return pos >= 1 && pos <= text.size() ? text.constData()[pos - 1] : '\0';
}

// 1-based position of the next occurrence at or after From, 0 when there is none.
inline qsizetype posEx(char c, const AnsiString &text, qsizetype from)
{
    if (from < 1)
        from = 1;
    if (from > text.size())
        return 0;
    const void *hit = std::memchr(text.constData() + from - 1, c, size_t(text.size() - from + 1));
    return hit ? static_cast<const char *>(hit) - text.constData() + 1 : 0;
}

inline qsizetype posEx(QByteArrayView what, const AnsiString &text, qsizetype from)
{
    if (from < 1)
        from = 1;
    if (from > text.size())
        return 0;
    const qsizetype i = text.indexOf(what, from - 1);
    return i < 0 ? 0 : i + 1;
}

inline bool nameAt(const AnsiString &text, qsizetype pos, QByteArrayView name)
{
    return pos >= 1 && pos - 1 + name.size() <= text.size()
           && (name.isEmpty() || text.constData()[pos - 1] == name.front())
           && std::memcmp(text.constData() + pos - 1, name.data(), size_t(name.size())) == 0;
}

[[noreturn]] void elementError(qsizetype pos, QByteArrayView name)
{
    throw Exception(QStringLiteral("Errore: Carattere %1. L'elemento XML \"%2\" non è ben formato!")
                        .arg(pos)
                        .arg(QString::fromLatin1(name)));
}

[[noreturn]] void attributeError(qsizetype pos, QByteArrayView name)
{
    throw Exception(QStringLiteral("Errore: Carattere %1. L'attributo XML \"%2\" non è ben formato!")
                        .arg(pos)
                        .arg(QString::fromLatin1(name)));
}

// UTF-8 form of every byte of the code page.
struct Utf8Table {
    std::array<std::array<char, 4>, 256> bytes{};
    std::array<unsigned char, 256> length{};
    Utf8Table()
    {
        for (int b = 0; b < 256; ++b) {
            const QByteArray u = QString(AnsiChar(uchar(b))).toUtf8();
            length[b] = uchar(u.size());
            std::memcpy(bytes[b].data(), u.constData(), size_t(u.size()));
        }
    }
};

const Utf8Table &utf8Table()
{
    static const Utf8Table t;
    return t;
}

void appendUtf8(QByteArray &stream, const char *data, qsizetype size)
{
    // A short text in plain ASCII (names, numbers) goes as it stands, with no room made.
    if (size < 64) {
        unsigned char any = 0;
        for (qsizetype i = 0; i < size; ++i)
            any |= static_cast<unsigned char>(data[i]);
        if (any < 0x80) {
            stream.append(data, size);
            return;
        }
    }
    // Written in place into room for the longest form (three bytes a character, and one more
    // for the last character's four table bytes), then cut to what was written: appending run
    // by run costs a call a character.
    const auto &t = utf8Table();
    const qsizetype at = stream.size();
    stream.resize(at + 3 * size + 1);
    char *const start = stream.data() + at;
    char *dst = start;
    for (qsizetype i = 0; i < size;) {
        // plain ASCII a run at a time; the room left is always more than the bytes left
        const qsizetype run = CopyAsciiRun(data + i, size - i, dst);
        i += run;
        dst += run;
        if (i == size)
            break;
        const auto b = static_cast<unsigned char>(data[i++]);
        std::memcpy(dst, t.bytes[b].data(), 4);
        dst += t.length[b];
    }
    stream.resize(at + (dst - start));
}

// 0-based index of the first byte at From or after it (up to To, excluded) that is one of the
// Count bytes of Set, To when there is none; sixteen bytes a step.
template <int Count>
qsizetype findAnyOf(const char *text, qsizetype from, qsizetype to, const char (&set)[Count])
{
    qsizetype i = from;
#if defined(__SSE2__)
    __m128i wanted[Count];
    for (int k = 0; k < Count; ++k)
        wanted[k] = _mm_set1_epi8(set[k]);
    for (; i + 16 <= to; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + i));
        __m128i hit = _mm_cmpeq_epi8(v, wanted[0]);
        for (int k = 1; k < Count; ++k)
            hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, wanted[k]));
        if (const unsigned mask = unsigned(_mm_movemask_epi8(hit)))
            return i + __builtin_ctz(mask);
    }
#endif
    for (; i < to; ++i)
        for (const char c : set)
            if (text[i] == c)
                return i;
    return to;
}

// Position of the first NUL, "'" or double quote at positions From to To, 0 when none.
qsizetype valueEnd(const AnsiString &text, qsizetype from, qsizetype to)
{
    from = std::max<qsizetype>(from, 1);
    to = std::min<qsizetype>(to, text.size());
    if (from > to)
        return 0;
    static constexpr char kEnds[] = {'"', '\'', '\0'};
    const qsizetype end = findAnyOf(text.constData(), from - 1, to, kEnds);
    return end < to ? end + 1 : 0;
}

} // namespace

// ---- scanner ----

bool FindXMLElement(QByteArrayView Name, const AnsiString &Text, qsizetype StartPos, qsizetype MaxPos,
                    qsizetype &ElemStart, qsizetype &ElemEnd, qsizetype &AttrStart, qsizetype &AttrEnd,
                    qsizetype &ContStart, qsizetype &ContEnd)
{
    ElemStart = ElemEnd = AttrStart = AttrEnd = ContStart = ContEnd = 0;
    const qsizetype L = Name.size();
    if (MaxPos < StartPos + L)
        return false;

    // The start tag: "<", the name, then a blank, "/" or ">".
    qsizetype P = StartPos;
    while (P != 0 && P <= MaxPos) {
        P = posEx('<', Text, P);
        if (P > 0) {
            const char after = at(Text, P + L + 1);
            if (nameAt(Text, P + 1, Name) && (after == ' ' || after == '/' || after == '>'))
                break;
            ++P;
        }
    }
    if (P > MaxPos || P == 0)
        return false;

    const qsizetype A = P + L + 1;
    const qsizetype G = posEx('>', Text, A);
    if (MaxPos < A || MaxPos < G)
        elementError(MaxPos, Name);
    if (G == 0)
        elementError(A + 1, Name);
    if (const qsizetype N = posEx('<', Text, A); N != 0 && N < G)
        elementError(N, Name);

    qsizetype Q, E, attrEnd;
    if (at(Text, G - 1) == '/') {
        Q = G;
        E = G;
        attrEnd = G - 2;
    } else {
        QByteArray closing("</");
        closing.append(Name.data(), Name.size());
        Q = G;
        while (Q != 0 && Q <= MaxPos) {
            Q = posEx(closing, Text, Q);
            if (Q > 0) {
                const char after = at(Text, Q + 2 + L);
                if (after == ' ' || after == '>')
                    break;
                Q = Q + L + 1;
            }
        }
        if (Q == 0 || Q > MaxPos)
            elementError(G, Name);
        E = posEx('>', Text, Q);
        if (E == 0)
            elementError(Q + L + 2, Name);
        if (E > MaxPos)
            elementError(MaxPos + L + 2, Name);
        if (const qsizetype N = posEx('<', Text, Q + 1); N != 0 && N < E)
            elementError(N, Name);
        attrEnd = G - 1;
    }

    ElemStart = P;
    ElemEnd = E;
    AttrStart = A;
    AttrEnd = attrEnd;
    ContStart = G + 1;
    ContEnd = Q - 1;
    if (AttrStart >= AttrEnd)
        AttrStart = AttrEnd = 0;
    if (ContStart > ContEnd)
        ContStart = ContEnd = 0;
    return true;
}

bool FindXMLElement(QByteArrayView Name, const AnsiString &Text, qsizetype StartPos, qsizetype MaxPos,
                    TXMLElementSpan &S)
{
    return FindXMLElement(Name, Text, StartPos, MaxPos, S.ElemStart, S.ElemEnd, S.AttrStart, S.AttrEnd,
                          S.ContStart, S.ContEnd);
}

namespace {

// Where each of Count names stands as an attribute within StartPos to EndPos: the 1-based
// position of its first character, 0 when it is missing; one walk over the span for all.
//
// A name counts after a blank, outside any quoted value, followed by a blank or "=". "Outside"
// counts the quotes of each kind from StartPos: both counts even. Between two quotes the
// counts stay as they are, and the blank, the name and the character after it hold no quote,
// so the text is taken a stretch between quotes at a time: a stretch inside a value, however
// large, is passed over at the speed of the quote search, and only the stretches outside
// values are searched for the names.
void findAttributeNames(const QByteArrayView *Names, int Count, const AnsiString &Text, qsizetype StartPos,
                        qsizetype EndPos, qsizetype *Found)
{
    int left = 0;
    for (int k = 0; k < Count; ++k) {
        // a name that cannot fit is missing, and so is one whose search ended
        Found[k] = StartPos + Names[k].size() > EndPos ? -1 : 0;
        left += Found[k] == 0;
    }
    const char *text = Text.constData();
    const qsizetype size = Text.size();
    // a blank at 0-based index EndPos - 1 or later puts the name past EndPos
    const qsizetype lastBlank = std::min(size, EndPos - 1);
    static constexpr char kQuotes[] = {'\'', '"'};
    bool oddSingles = false, oddDoubles = false;
    for (qsizetype from = std::max<qsizetype>(StartPos, 1) - 1; left > 0 && from < lastBlank;) {
        const qsizetype quote = findAnyOf(text, from, size, kQuotes);
        if (!oddSingles && !oddDoubles) {
            // every blank of the stretch, in order, against the names still sought
            for (qsizetype blank = from; left > 0 && blank < quote; ++blank) {
                const void *hit = std::memchr(text + blank, ' ', size_t(quote - blank));
                if (!hit)
                    break;
                blank = static_cast<const char *>(hit) - text;
                for (int k = 0; k < Count; ++k) {
                    const qsizetype L = Names[k].size();
                    if (Found[k] != 0 || blank + 1 + L > quote || !nameAt(Text, blank + 2, Names[k]))
                        continue;
                    if (blank >= lastBlank) {
                        Found[k] = -1; // this name and every later one lie past the span
                        --left;
                        continue;
                    }
                    const char after = at(Text, blank + 2 + L);
                    if (after == ' ' || after == '=') {
                        Found[k] = blank + 2;
                        --left;
                    }
                }
            }
        }
        if (quote == size)
            break;
        (text[quote] == '"' ? oddDoubles : oddSingles) ^= true;
        from = quote + 1;
    }
    for (int k = 0; k < Count; ++k)
        Found[k] = std::max<qsizetype>(Found[k], 0);
}

// The raw (still escaped) value of the attribute whose name stands at the 1-based position S:
// its 0-based offset and length in Text; the attribute error when it is not well formed.
void attributeValueAt(QByteArrayView Name, const AnsiString &Text, qsizetype S, qsizetype EndPos, qsizetype &From,
                      qsizetype &Length)
{
    const qsizetype L = Name.size();
    qsizetype i = S + L;
    while (at(Text, i) == ' ')
        ++i;
    if (at(Text, i) != '=')
        attributeError(i, Name);
    ++i;
    while (at(Text, i) == ' ')
        ++i;
    const char quote = at(Text, i);
    if (quote != '"' && quote != '\'')
        attributeError(i, Name);
    const qsizetype Q = i;
    if (Q > EndPos)
        attributeError(S, Name);

    // The value ends at the first NUL or quote of either kind; one beyond the span, or of the
    // other kind, is an error at the opening quote.
    const qsizetype end = valueEnd(Text, Q + 1, EndPos);
    if (end == 0 || at(Text, end) != quote)
        attributeError(Q, Name);
    From = Q;
    Length = end - Q - 1;
}

// The raw (still escaped) value of the attribute: its 0-based offset and length in Text.
// False when the attribute is missing; the attribute error when it is not well formed.
bool attributeValue(QByteArrayView Name, const AnsiString &Text, qsizetype StartPos, qsizetype EndPos,
                    qsizetype &From, qsizetype &Length)
{
    qsizetype S;
    findAttributeNames(&Name, 1, Text, StartPos, EndPos, &S);
    if (S == 0)
        return false;
    attributeValueAt(Name, Text, S, EndPos, From, Length);
    return true;
}

// True for a character of the bytes 0x80 to 0x9F of the code page (the rest of its upper half
// is Latin-1).
bool inCodePage(char16_t c)
{
    static const auto high = [] {
        std::array<char16_t, 32> t{};
        for (int b = 0; b < 32; ++b)
            t[b] = AnsiChar(uchar(0x80 + b)).unicode();
        return t;
    }();
    return std::find(high.begin(), high.end(), c) != high.end();
}

// The text of an 8-bit character of the code page for every character of a UTF-8 value, as
// FromAnsi(ToAnsi(QString::fromUtf8(...))) gives it, without the two conversions.
QString codePageText(QByteArrayView Utf8)
{
    QString text = QString::fromUtf8(Utf8);
    char16_t *p = reinterpret_cast<char16_t *>(text.data());
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = p[i];
        if (c < 0x80 || (c >= 0xA0 && c <= 0xFF))
            continue;
        if (QChar::isSurrogate(c))
            return FromAnsi(ToAnsi(text)); // a pair becomes one "?": the text shrinks
        p[i] = inCodePage(c) ? c : u'?';
    }
    return text;
}

} // namespace

bool GetXMLAttribute(QByteArrayView Name, const AnsiString &Text, qsizetype StartPos, qsizetype EndPos,
                     AnsiString &Value)
{
    Value.clear();
    qsizetype from, length;
    if (!attributeValue(Name, Text, StartPos, EndPos, from, length))
        return false;
    const QByteArrayView raw(Text.constData() + from, length);
    Value = raw.contains('&') ? Utf8ToAnsi(XMLUnescape(raw.toByteArray())) : Utf8ToAnsi(raw);
    return true;
}

void FindXMLAttributes(const QByteArrayView *Names, int Count, const AnsiString &Text, qsizetype StartPos,
                       qsizetype EndPos, qsizetype *Starts)
{
    constexpr int kMost = 32;
    const int count = std::min(Count, kMost);
    qsizetype found[kMost];
    findAttributeNames(Names, count, Text, StartPos, EndPos, found);
    for (int k = 0; k < Count; ++k) {
        const QByteArrayView name = Names[k];
        if (k >= count || name.isEmpty())
            Starts[k] = StartPos; // the readers search as they always do
        else if (found[k] == 0)
            Starts[k] = EndPos; // missing: no name fits in an empty span
        else if (found[k] - 1 + name.size() > EndPos)
            Starts[k] = StartPos; // a name that runs past the span's end: the long way
        else
            Starts[k] = found[k] - 1; // the blank before the name: found at once from there
    }
}

bool GetXMLAttrRaw(QByteArrayView Name, const AnsiString &Text, qsizetype StartPos, qsizetype EndPos,
                   QByteArrayView &Raw)
{
    Raw = QByteArrayView();
    qsizetype from, length;
    if (!attributeValue(Name, Text, StartPos, EndPos, from, length))
        return false;
    Raw = QByteArrayView(Text.constData() + from, length);
    return true;
}

bool GetXMLAttrAnsiText(QByteArrayView Name, const AnsiString &Text, qsizetype StartPos, qsizetype EndPos,
                        AnsiString &Value, QString &Wide)
{
    Value.clear();
    Wide.clear();
    qsizetype from, length;
    if (!attributeValue(Name, Text, StartPos, EndPos, from, length))
        return false;
    const QByteArrayView raw(Text.constData() + from, length);
    if (raw.contains('&')) {
        Value = Utf8ToAnsi(XMLUnescape(raw.toByteArray()));
        Wide = FromAnsi(Value);
    } else {
        Utf8ToAnsiText(raw, Value, Wide);
    }
    return true;
}

QString GetXMLAttrStr(QByteArrayView Name, const AnsiString &Text, const QString &Default, qsizetype StartPos,
                      qsizetype EndPos)
{
    qsizetype from, length;
    if (!attributeValue(Name, Text, StartPos, EndPos, from, length))
        return Default;
    const QByteArrayView raw(Text.constData() + from, length);
    if (raw.contains('&'))
        return codePageText(XMLUnescape(raw.toByteArray()));
    return codePageText(raw);
}

int GetXMLAttrInt(QByteArrayView Name, const AnsiString &Text, int Default, qsizetype StartPos, qsizetype EndPos)
{
    AnsiString v;
    return GetXMLAttribute(Name, Text, StartPos, EndPos, v) ? StrToInt(FromAnsi(v)) : Default;
}

qint64 GetXMLAttrInt64(QByteArrayView Name, const AnsiString &Text, qint64 Default, qsizetype StartPos,
                       qsizetype EndPos)
{
    AnsiString v;
    return GetXMLAttribute(Name, Text, StartPos, EndPos, v) ? StrToInt64(FromAnsi(v)) : Default;
}

int GetXMLAttrIntSafe(QByteArrayView Name, const AnsiString &Text, int Default, qsizetype StartPos,
                      qsizetype EndPos)
{
    AnsiString v;
    return GetXMLAttribute(Name, Text, StartPos, EndPos, v) ? SafeStrToInt(FromAnsi(v)) : Default;
}

double GetXMLAttrFloat(QByteArrayView Name, const AnsiString &Text, qsizetype StartPos, qsizetype EndPos,
                       double Default)
{
    AnsiString v;
    return GetXMLAttribute(Name, Text, StartPos, EndPos, v) ? StrToFloat(FromAnsi(v)) : Default;
}

bool GetXMLAttrBool(QByteArrayView Name, const AnsiString &Text, bool Default, qsizetype StartPos,
                    qsizetype EndPos)
{
    AnsiString v;
    return GetXMLAttribute(Name, Text, StartPos, EndPos, v) ? StrToBool(FromAnsi(v)) : Default;
}

TDateTime GetXMLAttrDateTime(QByteArrayView Name, const AnsiString &Text, qsizetype StartPos, qsizetype EndPos,
                             TDateTime Default)
{
    AnsiString v;
    return GetXMLAttribute(Name, Text, StartPos, EndPos, v) ? StrToDateTimeDefault(FromAnsi(v), Default) : Default;
}

int GetXMLAttrEnum(QByteArrayView Name, const AnsiString &Text, const TEnumType &Type, int Default,
                   qsizetype StartPos, qsizetype EndPos)
{
    const int v = GetXMLAttrInt(Name, Text, Default, StartPos, EndPos);
    return Type.Contains(v) ? v : Default;
}

// ---- writers ----

QByteArray AnsiToUtf8(const AnsiString &Text)
{
    QByteArray out;
    out.reserve(Text.size());
    appendUtf8(out, Text.constData(), Text.size());
    return out;
}

void WriteXMLText(QByteArray &Stream, const QString &Text)
{
    Stream.append(Text.toUtf8());
}

void WriteXMLAttr(QByteArray &Stream, QByteArrayView Name, const AnsiString &Value)
{
    appendUtf8(Stream, Name.data(), Name.size());
    Stream.append("=\"");
    const AnsiString escaped = XMLEscape(Value);
    appendUtf8(Stream, escaped.constData(), escaped.size());
    Stream.append("\" ");
}

void WriteXMLAttrInt(QByteArray &Stream, QByteArrayView Name, int Value)
{
    WriteXMLAttr(Stream, Name, QByteArray::number(Value));
}

void WriteXMLAttrInt64(QByteArray &Stream, QByteArrayView Name, qint64 Value)
{
    WriteXMLAttr(Stream, Name, QByteArray::number(Value));
}

void WriteXMLAttrFloat(QByteArray &Stream, QByteArrayView Name, double Value)
{
    WriteXMLAttr(Stream, Name, FloatToStr(Value).toLatin1());
}

void WriteXMLAttrBool(QByteArray &Stream, QByteArrayView Name, bool Value)
{
    WriteXMLAttr(Stream, Name, Value ? QByteArray("true") : QByteArray("false"));
}

void WriteXMLAttrDateTime(QByteArray &Stream, QByteArrayView Name, bool WithTime, TDateTime Value)
{
    WriteXMLAttr(Stream, Name, (WithTime ? DateTimeToStr(Value) : DateToStr(Value)).toLatin1());
}

namespace {

constexpr char kEntities[][8] = {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"};

} // namespace

QByteArrayView XMLEscapedUtf8Of(unsigned char Byte)
{
    switch (Byte) {
    case 0: return {};
    case '&': return kEntities[0];
    case '<': return kEntities[1];
    case '>': return kEntities[2];
    case '"': return kEntities[3];
    case '\'': return kEntities[4];
    default: break;
    }
    const auto &t = utf8Table();
    return QByteArrayView(t.bytes[Byte].data(), t.length[Byte]);
}

qsizetype XMLEscapedUtf8Into(const char *Text, qsizetype Size, char *Dst, bool &Cut)
{
    const auto &t = utf8Table();
    Cut = false;
    qsizetype i = 0, k = 0;
    while (i < Size) {
#if defined(__SSE2__)
        // bytes that go as they stand, sixteen at a time
        const __m128i specials[6] = {_mm_setzero_si128(), _mm_set1_epi8('&'), _mm_set1_epi8('<'),
                                     _mm_set1_epi8('>'),  _mm_set1_epi8('"'), _mm_set1_epi8('\'')};
        for (; i + 16 <= Size; i += 16, k += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(Text + i));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(Dst + k), v);
            __m128i hit = _mm_cmpeq_epi8(v, specials[0]);
            for (int s = 1; s < 6; ++s)
                hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, specials[s]));
            if (const unsigned stop = unsigned(_mm_movemask_epi8(_mm_or_si128(hit, v)))) {
                const int run = __builtin_ctz(stop);
                i += run;
                k += run;
                break;
            }
        }
        if (i == Size)
            break;
#endif
        const auto b = static_cast<unsigned char>(Text[i++]);
        const char *entity = nullptr;
        switch (b) {
        case 0: Cut = true; return k; // the value ends at its first NUL
        case '&': entity = kEntities[0]; break;
        case '<': entity = kEntities[1]; break;
        case '>': entity = kEntities[2]; break;
        case '"': entity = kEntities[3]; break;
        case '\'': entity = kEntities[4]; break;
        default: break;
        }
        if (entity) {
            const size_t n = std::strlen(entity);
            std::memcpy(Dst + k, entity, n);
            k += qsizetype(n);
        } else if (b < 0x80) {
            Dst[k++] = char(b);
        } else {
            std::memcpy(Dst + k, t.bytes[b].data(), 4);
            k += t.length[b];
        }
    }
    return k;
}

// ---- text utilities ----

AnsiString XMLEscape(const AnsiString &Text)
{
    // Cutting at the first NUL first gives the same text: no replacement makes a NUL.
    static constexpr char kSpecial[] = {'\0', '&', '<', '>', '"', '\''};
    if (findAnyOf(Text.constData(), 0, Text.size(), kSpecial) == Text.size())
        return Text; // the usual case: nothing to cut or replace, the text shared as it is
    const qsizetype nul = Text.indexOf('\0');
    AnsiString out = nul < 0 ? Text : Text.left(nul);
    bool special = false;
    for (const char c : {'&', '<', '>', '"', '\''})
        special = special || std::memchr(out.constData(), c, size_t(out.size()));
    if (special) {
        out.replace("&", "&amp;");
        out.replace("<", "&lt;");
        out.replace(">", "&gt;");
        out.replace("\"", "&quot;");
        out.replace("'", "&apos;");
    }
    return out;
}

AnsiString XMLUnescape(const AnsiString &Text)
{
    if (!Text.contains('&'))
        return Text;
    // One pass: no replacement makes a new entity, so reading left to right gives what
    // replacing each entity over the whole text in turn (&amp; last) gave.
    static const struct
    {
        QByteArrayView Entity;
        char Char;
    } entities[] = {{"&apos;", '\''}, {"&quot;", '"'}, {"&gt;", '>'}, {"&lt;", '<'}, {"&amp;", '&'}};
    AnsiString out(Text.size(), Qt::Uninitialized);
    char *dst = out.data();
    const char *p = Text.constData(), *end = p + Text.size();
    while (p < end) {
        const char *amp = static_cast<const char *>(std::memchr(p, '&', size_t(end - p)));
        const char *stop = amp ? amp : end;
        std::memcpy(dst, p, size_t(stop - p));
        dst += stop - p;
        p = stop;
        if (!amp)
            break;
        const QByteArrayView rest(p, end - p);
        char c = '&';
        qsizetype used = 1;
        for (const auto &e : entities)
            if (rest.startsWith(e.Entity)) {
                c = e.Char;
                used = e.Entity.size();
                break;
            }
        *dst++ = c;
        p += used;
    }
    out.truncate(dst - out.constData());
    return out;
}

QString BoolToText(bool Value)
{
    return Value ? QStringLiteral("true") : QStringLiteral("false");
}

bool QuotesBalanced(const char *First, const char *AfterLast)
{
    int singles = 0, doubles = 0;
    for (const char *p = First; p < AfterLast; ++p) {
        singles += *p == '\'';
        doubles += *p == '"';
    }
    return singles % 2 == 0 && doubles % 2 == 0;
}

void SplitText(const QString &Text, const QString &Delimiter, QStringList &List)
{
    List.clear();
    if (Text.isEmpty())
        return;
    if (Delimiter.isEmpty()) {
        List.append(Text);
        return;
    }
    List = Text.split(Delimiter, Qt::KeepEmptyParts, Qt::CaseSensitive);
}

void ReplaceAllText(const QString &OldText, const QString &NewText, QString &Text)
{
    if (OldText.isEmpty())
        return;
    QString out;
    qsizetype from = 0;
    for (qsizetype hit; (hit = Text.indexOf(OldText, from, Qt::CaseSensitive)) >= 0; from = hit + OldText.size())
        out.append(QStringView(Text).mid(from, hit - from)).append(NewText);
    out.append(QStringView(Text).mid(from));
    Text = out;
}

int SafeStrToInt(const QString &Text)
{
    int v;
    return TryStrToInt(Text, v) ? v : 0;
}

TDateTime StrToDateTimeDefault(const QString &Text, TDateTime Default)
{
    TDateTime v;
    if (TryStrToDateTime(Text, v))
        return v;
    return Default > 0 ? Default : 0;
}
