// The flat XML scanner, the attribute readers and writers, and the text utilities.
#include "TestSupport.h"
#include <gtest/gtest.h>

#include <QStringList>
#include <functional>
#include <optional>
#include <ostream>

#include "XMLFunzioni.h"


static void PrintTo(const QByteArray &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// The message of the Exception that f raises; empty when it raises none.
QString raised(const std::function<void()> &f)
{
    try {
        f();
    } catch (const Exception &e) {
        return e.Message();
    }
    return QString();
}

QString elementError(int pos, const char *name)
{
    return QStringLiteral("Errore: Carattere %1. L'elemento XML \"%2\" non è ben formato!").arg(pos).arg(QLatin1String(name));
}

QString attributeError(int pos, const char *name)
{
    return QStringLiteral("Errore: Carattere %1. L'attributo XML \"%2\" non è ben formato!").arg(pos).arg(QLatin1String(name));
}

// The attribute span of the one element named Name in Text.
TXMLElementSpan spanOf(const char *name, const AnsiString &text)
{
    TXMLElementSpan e;
    EXPECT_TRUE(FindXMLElement(name, text, 1, text.size(), e)) << text.constData();
    return e;
}

} // namespace

// ---- the element scanner ----

struct ElementCase
{
    const char *name;
    QByteArray text;
    qsizetype start = 1;
    qsizetype max = -1; // -1: the length of the text
    bool found = true;
    TXMLElementSpan span{};
    int error = 0; // the position of the element error, 0 for none
};

TEST(FindXMLElement, SpansAndErrorPositions)
{
    const ElementCase cases[] = {
        // skips "<AB" and finds the second element; the attribute span runs from the blank
        // after the name to the closing quote of "2"
        {"A", R"(<AB x="1"/><A y="2"/>)", 1, -1, true, {12, 21, 14, 19, 0, 0}},
        {"A", "<A/>", 1, -1, true, {1, 4, 0, 0, 0, 0}},
        {"A", "<A></A>", 1, -1, true, {1, 7, 0, 0, 0, 0}},
        {"A", "<A>x</A>", 1, -1, true, {1, 8, 0, 0, 4, 4}},
        {"A", R"(<A x="1">ab</A >)", 1, -1, true, {1, 16, 3, 8, 10, 11}},
        {"A", R"(<A x="1" />)", 1, -1, true, {1, 11, 3, 9, 0, 0}},
        // one character between name and "/>" is the empty span
        {"A", "<A />", 1, -1, true, {1, 5, 0, 0, 0, 0}},
        // a closing tag of a longer name is passed over
        {"A", "<A>x</AB></A>", 1, -1, true, {1, 13, 0, 0, 4, 9}},
        // the first matching closing tag ends the element (no nesting of one name)
        {"A", "<A><A>x</A></A>", 1, -1, true, {1, 11, 0, 0, 4, 7}},
        // the search starts at StartPos
        {"A", R"(<A/><A x="2"/>)", 2, -1, true, {5, 14, 7, 12, 0, 0}},
        {"A", R"(xx<A/>)", 1, -1, true, {3, 6, 0, 0, 0, 0}},

        // absent: no error
        {"A", "", 1, -1, false},
        {"A", "<AB/>", 1, -1, false},
        {"A", "<a/>", 1, -1, false},      // case-sensitive
        {"A", "<A\tx=\"1\"/>", 1, -1, false}, // a tab is no separator
        {"A", "<A\n/>", 1, -1, false},
        {"A", "text", 1, -1, false},
        {"A", "<A/>", 1, 1, false},       // MaxPos < StartPos + length of the name
        {"A", "xx<A/>", 1, 2, false},     // starts beyond MaxPos

        // malformed
        {"A", R"(<A x="1")", 1, -1, true, {}, 4},    // no ">": right after the name, plus one
        {"A", R"(<A x="<">)", 1, -1, true, {}, 7},   // "<" inside the start tag
        {"A", "<A>text", 1, -1, true, {}, 3},        // no closing tag: at the ">"
        {"A", "<A>x</A", 1, -1, true, {}, 3},        // "</A" then the end: no closing tag
        {"A", "<A>x</A ", 1, -1, true, {}, 8},       // closing tag without ">"
        {"A", "<A>x</A y<>", 1, -1, true, {}, 10},   // "<" inside the closing tag
        {"A", "<A/>", 1, 3, true, {}, 3},            // ">" beyond MaxPos: at MaxPos
        {"A", "<A>x</A>", 1, 4, true, {}, 3},        // closing tag beyond MaxPos: at the ">"
        {"A", "<A>x</A>", 1, 5, true, {}, 8},        // its ">" beyond MaxPos: MaxPos + length + 2
        {"TiqCommand", R"(<TiqCommand x="1")", 1, -1, true, {}, 13},
    };
    for (const ElementCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " in " << c.text.constData() << " from " << c.start);
        const qsizetype max = c.max < 0 ? c.text.size() : c.max;
        TXMLElementSpan got{9, 9, 9, 9, 9, 9};
        bool found = false;
        const QString error = raised([&] { found = FindXMLElement(c.name, c.text, c.start, max, got); });
        if (c.error) {
            EXPECT_EQ(error, elementError(c.error, c.name));
            continue;
        }
        EXPECT_EQ(error, QString());
        EXPECT_EQ(found, c.found);
        const TXMLElementSpan want = c.found ? c.span : TXMLElementSpan{};
        EXPECT_EQ(got.ElemStart, want.ElemStart);
        EXPECT_EQ(got.ElemEnd, want.ElemEnd);
        EXPECT_EQ(got.AttrStart, want.AttrStart);
        EXPECT_EQ(got.AttrEnd, want.AttrEnd);
        EXPECT_EQ(got.ContStart, want.ContStart);
        EXPECT_EQ(got.ContEnd, want.ContEnd);
    }
}

// ---- the attribute reader ----

struct AttributeCase
{
    QByteArray text;
    const char *name;
    std::optional<QByteArray> value; // nullopt: the attribute is absent
    int error = 0;                   // the position of the attribute error, 0 for none
    qsizetype start = 0, end = 0;    // 0, 0: the span that FindXMLElement gives
};

TEST(GetXMLAttribute, ValuesAndErrorPositions)
{
    const AttributeCase cases[] = {
        {R"(<A x="1"/>)", "x", "1"},
        {R"(<A x = "1"/>)", "x", "1"},
        {R"(<A x='1'/>)", "x", "1"},
        {R"(<A x=""/>)", "x", ""},
        // a name inside another attribute's quoted value is not the attribute
        {R"(<A b=" c='1'" c="2"/>)", "c", "2"},
        {R"(<A xy="1" x="2"/>)", "x", "2"},
        {R"(<A b="a value longer than sixteen characters with x='1' in it" x="2"/>)", "x", "2"},
        {R"(<A x="1" y="2" />)", "y", "2"},
        {R"(<A x="1"/>)", "y", std::nullopt},
        {R"(<A b=" x='1'"/>)", "x", std::nullopt},
        {R"(<A x/>)", "x", std::nullopt},   // the name must be followed by a blank or "="
        {R"(<A X="1"/>)", "x", std::nullopt}, // case-sensitive
        // entities, then UTF-8 to the code page; a character outside it becomes "?"
        {R"(<A x="a&lt;b&amp;lt;&quot;&apos;&gt;"/>)", "x", R"(a<b&lt;"'>)"},
        {"<A x=\"caff\xC3\xA8 \xE2\x82\xAC \xCE\xA9\"/>", "x", "caff\xE8 \x80 ?"},

        {R"(<A x=1/>)", "x", {}, 6},          // no quote: at the value
        {R"(<A x "1"/>)", "x", {}, 6},        // no "=": at what stands there
        {R"(<A x="it's"/>)", "x", {}, 6},     // ends at the other kind of quote: at the opening quote
        {QByteArray("<A x=\"a\0b\"/>", 12), "x", {}, 6}, // ends at a NUL
        // no closing quote before the end of the text: at the opening quote
        {R"(<A x="abc)", "x", {}, 6, 3, 9},
        {R"(<A x="1"/>)", "x", {}, 6, 3, 7},  // closing quote beyond the span: at the opening quote
        {R"(<A x=   "1"/>)", "x", {}, 4, 3, 6}, // opening quote beyond the span: at the name
    };
    for (const AttributeCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " in " << c.text.toStdString());
        qsizetype start = c.start, end = c.end;
        if (start == 0) {
            const TXMLElementSpan e = spanOf("A", c.text);
            start = e.AttrStart;
            end = e.AttrEnd;
        }
        // from the span's start, and from where one walk for several names puts this one; the
        // reader of the value with its wide text gives the same
        const QByteArrayView names[] = {"b", c.name, "y", "x"};
        qsizetype starts[4];
        FindXMLAttributes(names, 4, c.text, start, end, starts);
        for (const qsizetype from : {start, starts[1]}) {
            SCOPED_TRACE(from);
            AnsiString value = "unchanged";
            bool found = false;
            const QString error = raised([&] { found = GetXMLAttribute(c.name, c.text, from, end, value); });
            AnsiString ansi = "unchanged";
            QString wide = QStringLiteral("unchanged");
            const QString wideError = raised([&] { GetXMLAttrAnsiText(c.name, c.text, from, end, ansi, wide); });
            EXPECT_EQ(wideError, error);
            if (c.error) {
                EXPECT_EQ(error, attributeError(c.error, c.name));
                continue;
            }
            EXPECT_EQ(error, QString());
            EXPECT_EQ(found, c.value.has_value());
            EXPECT_EQ(value, c.value.value_or(QByteArray()));
            EXPECT_EQ(ansi, value);
            EXPECT_EQ(wide, FromAnsi(value));
        }
    }
}

// One walk for several names finds each where a search for it alone does: the first name
// outside every value, of names that stand more than once, inside values, past the span's end.
TEST(FindXMLAttributes, FindsWhatTheSearchOfEachNameFinds)
{
    const AnsiString text = R"(<A a="1" b=" c='2'" c="3" a="4" d='x"y' e="5" long="6"/>)";
    const TXMLElementSpan e = spanOf("A", text);
    const QByteArrayView names[] = {"a", "b", "c", "d", "e", "long", "z", ""};
    for (const qsizetype end : {e.AttrEnd, qsizetype(20), qsizetype(46)}) {
        qsizetype starts[8];
        FindXMLAttributes(names, 8, text, e.AttrStart, end, starts);
        for (int k = 0; k < 8; ++k) {
            SCOPED_TRACE(testing::Message() << names[k].data() << " up to " << end);
            AnsiString whole, walked;
            QString wholeError, walkedError;
            bool inWhole = false, inWalked = false;
            wholeError = raised([&] { inWhole = GetXMLAttribute(names[k], text, e.AttrStart, end, whole); });
            walkedError = raised([&] { inWalked = GetXMLAttribute(names[k], text, starts[k], end, walked); });
            EXPECT_EQ(inWalked, inWhole);
            EXPECT_EQ(walked, whole);
            EXPECT_EQ(walkedError, wholeError);
        }
    }
}

TEST(GetXMLAttribute, NameLongerThanTheSpanIsAbsent)
{
    AnsiString value = "x";
    EXPECT_FALSE(GetXMLAttribute("longname", R"(<A a="1"/>)", 3, 8, value));
    EXPECT_TRUE(value.isEmpty());
}

// ---- typed getters ----

TEST(TypedGetters, ConvertPresentValuesAndDefaultMissingOnes)
{
    const AnsiString t = R"(<A i="42" n=" -7" bad="12a" big="5000000000" f="5.05" e="1E20" comma="5,05" )"
                         R"(t1="True" t2="FALSE" t3="1" t4="0" t5="2" yes="yes" s="caff&amp;e" )"
                         R"(d="25/12/2023" dt="25/12/2023 13:45:30" dx="xx" en="3" en4="4" enm="-1" />)";
    const TXMLElementSpan e = spanOf("A", t);
    const qsizetype a = e.AttrStart, b = e.AttrEnd;

    EXPECT_EQ(GetXMLAttrInt("i", t, 5, a, b), 42);
    EXPECT_EQ(GetXMLAttrInt("n", t, 5, a, b), -7);
    EXPECT_EQ(GetXMLAttrInt("missing", t, 5, a, b), 5);
    EXPECT_EQ(raised([&] { GetXMLAttrInt("bad", t, 5, a, b); }), "'12a' is not a valid integer value");
    EXPECT_EQ(raised([&] { GetXMLAttrInt("big", t, 5, a, b); }), "'5000000000' is not a valid integer value");
    EXPECT_EQ(GetXMLAttrInt64("big", t, 5, a, b), 5000000000LL);
    EXPECT_EQ(GetXMLAttrInt64("missing", t, -3, a, b), -3);

    // the safe reader gives 0, not the default, for a present value that does not convert
    EXPECT_EQ(GetXMLAttrIntSafe("bad", t, 5, a, b), 0);
    EXPECT_EQ(GetXMLAttrIntSafe("i", t, 5, a, b), 42);
    EXPECT_EQ(GetXMLAttrIntSafe("missing", t, 5, a, b), 5);

    EXPECT_DOUBLE_EQ(GetXMLAttrFloat("f", t, a, b, 1), 5.05);
    EXPECT_DOUBLE_EQ(GetXMLAttrFloat("e", t, a, b, 1), 1e20);
    EXPECT_DOUBLE_EQ(GetXMLAttrFloat("missing", t, a, b, 1.5), 1.5);
    EXPECT_EQ(raised([&] { GetXMLAttrFloat("comma", t, a, b, 1); }), "'5,05' is not a valid floating point value");

    for (const char *name : {"t1", "t3", "t5"})
        EXPECT_TRUE(GetXMLAttrBool(name, t, false, a, b)) << name;
    for (const char *name : {"t2", "t4"})
        EXPECT_FALSE(GetXMLAttrBool(name, t, true, a, b)) << name;
    EXPECT_TRUE(GetXMLAttrBool("missing", t, true, a, b));
    EXPECT_EQ(raised([&] { GetXMLAttrBool("yes", t, false, a, b); }), "'yes' is not a valid boolean value");

    EXPECT_EQ(GetXMLAttrStr("s", t, "def", a, b), "caff&e");
    EXPECT_EQ(GetXMLAttrStr("missing", t, "def", a, b), "def");

    // a present value that does not convert gives the default only when it is above 0;
    // a missing one gives the default as it is
    EXPECT_DOUBLE_EQ(GetXMLAttrDateTime("d", t, a, b, -1), EncodeDate(2023, 12, 25));
    EXPECT_DOUBLE_EQ(GetXMLAttrDateTime("dt", t, a, b, -1), EncodeDate(2023, 12, 25) + EncodeTime(13, 45, 30, 0));
    EXPECT_DOUBLE_EQ(GetXMLAttrDateTime("dx", t, a, b, -1), 0);
    EXPECT_DOUBLE_EQ(GetXMLAttrDateTime("dx", t, a, b, 2.5), 2.5);
    EXPECT_DOUBLE_EQ(GetXMLAttrDateTime("missing", t, a, b, -1), -1);

    const TEnumType four{"TFour", 0, 3};
    EXPECT_EQ(GetXMLAttrEnum("en", t, four, 1, a, b), 3);
    EXPECT_EQ(GetXMLAttrEnum("en4", t, four, 1, a, b), 1);
    EXPECT_EQ(GetXMLAttrEnum("enm", t, four, 1, a, b), 1);
    EXPECT_EQ(GetXMLAttrEnum("missing", t, four, 2, a, b), 2);
    EXPECT_EQ(raised([&] { GetXMLAttrEnum("s", t, four, 1, a, b); }), "'caff&e' is not a valid integer value");
}

// ---- writers ----

TEST(Writers, WriteAnElementThatTheReadersTakeBack)
{
    QByteArray s;
    WriteXMLText(s, QStringLiteral("<FileInfo "));
    WriteXMLAttr(s, "Name", "caff\xE8 <&> \"'\x80");
    WriteXMLAttrInt(s, "IdFile", -5);
    WriteXMLAttrInt64(s, "Dimensione", 5000000000LL);
    WriteXMLAttrFloat(s, "Version", 5.05);
    WriteXMLAttrBool(s, "ReadOnly", true);
    WriteXMLAttrDateTime(s, "Data", false, EncodeDate(2023, 12, 25) + EncodeTime(13, 45, 30, 0));
    WriteXMLAttrDateTime(s, "DataOra", true, EncodeDate(2023, 12, 25) + EncodeTime(13, 45, 30, 0));
    WriteXMLAttrDateTime(s, "Mezzanotte", true, EncodeDate(2024, 2, 29));
    WriteXMLText(s, QStringLiteral("/>"));

    EXPECT_EQ(s, QByteArray("<FileInfo Name=\"caff\xC3\xA8 &lt;&amp;&gt; &quot;&apos;\xE2\x82\xAC\" IdFile=\"-5\" "
                            "Dimensione=\"5000000000\" Version=\"5.05\" ReadOnly=\"true\" Data=\"25/12/2023\" "
                            "DataOra=\"25/12/2023 13:45:30\" Mezzanotte=\"29/02/2024\" />"));

    const TXMLElementSpan e = spanOf("FileInfo", s);
    AnsiString name;
    ASSERT_TRUE(GetXMLAttribute("Name", s, e.AttrStart, e.AttrEnd, name));
    EXPECT_EQ(name, QByteArray("caff\xE8 <&> \"'\x80"));
    EXPECT_EQ(GetXMLAttrInt64("Dimensione", s, 0, e.AttrStart, e.AttrEnd), 5000000000LL);
    EXPECT_DOUBLE_EQ(GetXMLAttrDateTime("DataOra", s, e.AttrStart, e.AttrEnd, 0),
                     EncodeDate(2023, 12, 25) + EncodeTime(13, 45, 30, 0));
}

TEST(Writers, WriteXMLTextIsUtf8)
{
    QByteArray s = "x";
    WriteXMLText(s, QString::fromUtf8("è€Ω"));
    EXPECT_EQ(s, QByteArray("x\xC3\xA8\xE2\x82\xAC\xCE\xA9"));
}

// ---- text utilities ----

TEST(XMLEscape, ReplacesAmpersandFirstAndCutsAtNul)
{
    EXPECT_EQ(XMLEscape(R"(a<b & "c")"), R"(a&lt;b &amp; &quot;c&quot;)");
    EXPECT_EQ(XMLEscape("'>"), "&apos;&gt;");
    EXPECT_EQ(XMLEscape("&lt;"), "&amp;lt;");
    EXPECT_EQ(XMLEscape(QByteArray("ab\0<c", 5)), "ab");
    EXPECT_EQ(XMLEscape("plain"), "plain");
}

// The one-pass writer of a value takes sixteen bytes at a time: a byte to escape, a letter of
// the code page or a NUL at every place of texts around that width comes out as escaping and
// then converting to UTF-8 give it, cut at the NUL.
TEST(XMLEscape, OnePassWriterMatchesEscapingThenUtf8)
{
    for (const char other : {'&', '<', '>', '"', '\'', '\xE8', '\x80', '\0'})
        for (int length : {1, 15, 16, 17, 33})
            for (int at = 0; at < length; ++at) {
                AnsiString text;
                for (int i = 0; i < length; ++i)
                    text += i == at ? other : char('a' + i % 26);
                QByteArray out(6 * text.size(), Qt::Uninitialized);
                bool cut = true;
                out.truncate(XMLEscapedUtf8Into(text.constData(), text.size(), out.data(), cut));
                ASSERT_EQ(out, AnsiToUtf8(XMLEscape(text))) << int(other) << " " << length << " " << at;
                ASSERT_EQ(cut, other == '\0');
            }
}

TEST(XMLUnescape, ReplacesAmpersandLast)
{
    EXPECT_EQ(XMLUnescape("&amp;lt;"), "&lt;");
    EXPECT_EQ(XMLUnescape("&lt;&gt;&quot;&apos;&amp;"), R"(<>"'&)");
    EXPECT_EQ(XMLUnescape("&amp;amp;"), "&amp;");
    const AnsiString all = R"(x&<>"'&amp;y)";
    EXPECT_EQ(XMLUnescape(XMLEscape(all)), all);
}

TEST(TextUtilities, BoolToTextAndQuotesBalanced)
{
    EXPECT_EQ(BoolToText(true), "true");
    EXPECT_EQ(BoolToText(false), "false");
    const char t[] = R"(a"b'c"'d')";
    EXPECT_TRUE(QuotesBalanced(t, t + 1));
    EXPECT_FALSE(QuotesBalanced(t, t + 2));
    EXPECT_FALSE(QuotesBalanced(t, t + 6));
    EXPECT_TRUE(QuotesBalanced(t, t + 8));
    EXPECT_FALSE(QuotesBalanced(t, t + 9));
}

TEST(SplitText, KeepsEveryEmptyItem)
{
    const struct
    {
        const char *text;
        QStringList items;
    } cases[] = {
        {"a;b", {"a", "b"}},
        {"a;b;", {"a", "b", ""}},
        {";a", {"", "a"}},
        {"a;;", {"a", "", ""}},
        {";", {"", ""}},
        {"a", {"a"}},
        {"", {}},
    };
    for (const auto &c : cases) {
        QStringList list{"stale"};
        SplitText(QString::fromLatin1(c.text), QStringLiteral(";"), list);
        EXPECT_EQ(list, c.items) << c.text;
    }
    QStringList list;
    SplitText(QStringLiteral("a<>b<>"), QStringLiteral("<>"), list);
    EXPECT_EQ(list, QStringList({"a", "b", ""}));
}

TEST(ReplaceAllText, NeverScansAReplacementAgain)
{
    const struct
    {
        const char *oldText, *newText, *text, *result;
    } cases[] = {
        {"a", "aa", "aba", "aabaa"},
        {"aa", "a", "aaaa", "aa"},
        {"a", "", "banana", "bnn"},
        {"A", "x", "aAa", "axa"},  // case-sensitive
        {"", "x", "abc", "abc"},   // an empty OldText changes nothing
        {"abc", "x", "ab", "ab"},
        {"ab", "ba", "aabb", "abab"},
    };
    for (const auto &c : cases) {
        QString text = QString::fromLatin1(c.text);
        ReplaceAllText(QString::fromLatin1(c.oldText), QString::fromLatin1(c.newText), text);
        EXPECT_EQ(text, QString::fromLatin1(c.result)) << c.oldText << " -> " << c.newText << " in " << c.text;
    }
}

TEST(TextUtilities, SafeStrToIntAndStrToDateTimeDefault)
{
    EXPECT_EQ(SafeStrToInt("12"), 12);
    EXPECT_EQ(SafeStrToInt("-12"), -12);
    EXPECT_EQ(SafeStrToInt("12a"), 0);
    EXPECT_EQ(SafeStrToInt(""), 0);
    EXPECT_EQ(SafeStrToInt("99999999999"), 0);

    EXPECT_DOUBLE_EQ(StrToDateTimeDefault("xx", -1), 0);
    EXPECT_DOUBLE_EQ(StrToDateTimeDefault("xx", 2.5), 2.5);
    EXPECT_DOUBLE_EQ(StrToDateTimeDefault("", 2.5), 2.5);
    EXPECT_DOUBLE_EQ(StrToDateTimeDefault("31/02/2023", 2.5), 2.5);
    EXPECT_DOUBLE_EQ(StrToDateTimeDefault("30/12/1899", 2.5), 0);
    EXPECT_DOUBLE_EQ(StrToDateTimeDefault("1/2/2003 4:05", 0), EncodeDate(2003, 2, 1) + EncodeTime(4, 5, 0, 0));
}
