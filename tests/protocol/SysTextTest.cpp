// The fixed number, Boolean and date texts, and the Windows-1252 code page.
#include "TestSupport.h"
#include <gtest/gtest.h>

#include <QDate>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <clocale>
#include <cstdio>
#include <limits>
#include <locale.h>
#include <ostream>

#include "CodePage1252.h"
#include "XMLFunzioni.h"
#include "SysText.h"


// Each value is written in general format with at most fifteen significant digits. For example,
// 0.1 + 0.2 is 0.30000000000000004 and its error lies past the fifteenth digit, so it prints as
// 0.3. 999999999999999.9 rounds at fifteen digits to 1000000000000000, which then takes the
// exponent form 1E15, just as 1e15 does. Small values switch to exponent form between 0.00001 and
// 0.000001.
TEST(FloatToStr, GeneralFormatWithFifteenDigits)
{
    const struct
    {
        double value;
        const char *text;
    } cases[] = {
        {5.05, "5.05"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.3"},
        {1.0 / 3, "0.333333333333333"},
        {2.0 / 3, "0.666666666666667"},
        {-2.5, "-2.5"},
        {0, "0"},
        {100, "100"},
        {1e20, "1E20"},
        {1e-7, "1E-7"},
        {-1.5e-7, "-1.5E-7"},
        {0.00001, "0.00001"},
        {0.000001, "1E-6"},
        {123456789012345.0, "123456789012345"},
        {1234567890123456.0, "1.23456789012346E15"},
        {999999999999999.9, "1E15"},
        {1e15, "1E15"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(FloatToStr(c.value), QString::fromLatin1(c.text)) << c.text;
}

// TryStrToInt takes leading blanks, a sign and leading zeros. It rejects a trailing blank, a
// decimal point, a hexadecimal prefix and anything outside the 32-bit range, so 2147483648 fails
// while -2147483648 is accepted.
TEST(StrToNumbers, IntegersAndFloats)
{
    const struct
    {
        const char *text;
        bool ok;
        qint64 value;
    } ints[] = {
        {"42", true, 42},
        {"  -7", true, -7},
        {"+3", true, 3},
        {"0042", true, 42},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, -2147483647 - 1},
        {"2147483648", false, 0},
        {"", false, 0},
        {"-", false, 0},
        {"1 ", false, 0},
        {"1.0", false, 0},
        {"0x10", false, 0},
        {"$10", false, 0},
    };
    for (const auto &c : ints) {
        // No successful case expects -99, so a read that reports success without storing a value
        // fails the comparison below.
        int v = -99;
        EXPECT_EQ(TryStrToInt(QString::fromLatin1(c.text), v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    // The 64-bit reader accepts exactly the lowest qint64 and rejects one past the highest.
    qint64 big = 0;
    EXPECT_TRUE(TryStrToInt64("-9223372036854775808", big));
    EXPECT_EQ(big, std::numeric_limits<qint64>::min());
    EXPECT_FALSE(TryStrToInt64("9223372036854775808", big));
    int arabic = 0;
    EXPECT_FALSE(TryStrToInt(QString::fromUtf8("١٢"), arabic)); // only ASCII digits

    // StrToFloat ignores surrounding blanks and accepts a value that starts with the point.
    EXPECT_DOUBLE_EQ(StrToFloat(" 5.05 "), 5.05);
    EXPECT_DOUBLE_EQ(StrToFloat("-1.5E-7"), -1.5e-7);
    EXPECT_DOUBLE_EQ(StrToFloat(".5"), 0.5);
    // FloatToStr keeps fifteen digits, so reading its text back gives 0.333333333333333 and not
    // the double nearest to 1/3.
    EXPECT_DOUBLE_EQ(StrToFloat(FloatToStr(1.0 / 3)), 0.333333333333333);
    // Each text here must fail: a decimal comma, an exponent with no digits or no mantissa, an
    // overflowing exponent, infinity and NaN words, hexadecimal floats and a second point.
    for (const char *bad : {"", "5,05", "1e", "e5", "1e400", "INF", "NAN", "0x1p3", "1.2.3"}) {
        double v = 0;
        EXPECT_FALSE(TryStrToFloat(QString::fromLatin1(bad), v)) << bad;
    }
    // The throwing reader raises Exception with the offending text quoted in its message;
    // ADD_FAILURE marks the test failed if nothing is thrown.
    try {
        StrToFloat("abc");
        ADD_FAILURE() << "no exception";
    } catch (const Exception &e) {
        EXPECT_EQ(e.Message(), "'abc' is not a valid floating point value");
    }
}

namespace {

// A numeric locale with "," as decimal separator: an installed one, else one built with
// localedef into Dir. Null when neither is possible.
locale_t commaLocale(const QTemporaryDir &dir)
{
    // newlocale returns null for a locale that is not installed, so the first installed candidate
    // wins.
    for (const char *name : {"it_IT.UTF-8", "it_IT.utf8", "de_DE.UTF-8", "fr_FR.UTF-8"})
        if (locale_t l = newlocale(LC_NUMERIC_MASK, name, locale_t(nullptr)))
            return l;
    // If localedef is missing or fails, no file appears at the target and the helper gives up with
    // null.
    const QString target = dir.path() + QStringLiteral("/it_IT.UTF-8");
    QProcess::execute(QStringLiteral("localedef"), {"-i", "it_IT", "-f", "UTF-8", target});
    if (!QFileInfo::exists(target))
        return locale_t(nullptr);
    // LOCPATH is set only around this newlocale call, so the glibc loader looks in the temporary
    // directory; it is unset at once so later locale lookups in the process are not redirected.
    qputenv("LOCPATH", dir.path().toLocal8Bit());
    locale_t l = newlocale(LC_NUMERIC_MASK, "it_IT.UTF-8", locale_t(nullptr));
    qunsetenv("LOCPATH");
    return l;
}

} // namespace

// The user's locale (which Qt makes the process locale at start-up) must not change the texts.
TEST(StrToNumbers, IgnoreTheUsersLocale)
{
    QTemporaryDir dir;
    locale_t italian = commaLocale(dir);
    if (!italian)
        GTEST_SKIP() << "no locale with a decimal comma can be made here";
    // Every call under test runs while the comma locale is in force for this thread. The locale is
    // restored and freed before any ASSERT, so a failing check cannot leave the thread in the
    // comma locale.
    uselocale(italian);
    char probe[16];
    // Under a decimal-comma locale printf prints 0.5 as "0,5". The probe checked below proves the
    // locale really took effect, so the other checks are meaningful.
    std::snprintf(probe, sizeof probe, "%g", 0.5);
    const QString text = FloatToStr(5.05);
    double value = 0;
    const bool read = TryStrToFloat("5.05", value);
    bool boolean = false;
    // "0.5" reads as a nonzero number, so it is true only if the point is parsed independently of
    // the locale.
    const bool readBool = TryStrToBool("0.5", boolean);
    uselocale(LC_GLOBAL_LOCALE);
    freelocale(italian);

    ASSERT_STREQ(probe, "0,5"); // the locale was in effect
    EXPECT_EQ(text, "5.05");
    EXPECT_TRUE(read);
    EXPECT_DOUBLE_EQ(value, 5.05);
    EXPECT_TRUE(readBool);
    EXPECT_TRUE(boolean);
}

// Words are matched in any case. A number is true when nonzero, so -3 is true and 0.0 is false.
// Other words, such as "yes", and an empty text fail.
TEST(StrToBool, NumbersOrWordsInAnyCase)
{
    const struct
    {
        const char *text;
        bool ok, value;
    } cases[] = {
        {"true", true, true}, {"True", true, true}, {"TRUE", true, true}, {"false", true, false},
        {"FALSE", true, false}, {"1", true, true}, {"0", true, false}, {"-3", true, true},
        {"0.0", true, false}, {"yes", false, false}, {"", false, false}, {"truex", false, false},
    };
    for (const auto &c : cases) {
        // v starts opposite to the expected value, so a success that leaves v unset is caught.
        bool v = !c.value;
        EXPECT_EQ(TryStrToBool(QString::fromLatin1(c.text), v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

// TDateTime counts days from 30/12/1899 with the time as a fraction of a day. For example,
// 1/1/2000 is 36526 days later, and 0.5 is noon.
TEST(DateTimeTexts, FixedFormats)
{
    EXPECT_DOUBLE_EQ(EncodeDate(1899, 12, 30), 0);
    EXPECT_DOUBLE_EQ(EncodeDate(2000, 1, 1), 36526);
    const TDateTime t = EncodeDate(2024, 2, 29) + EncodeTime(13, 5, 9, 0);
    EXPECT_EQ(DateToStr(t), "29/02/2024");
    EXPECT_EQ(TimeToStr(t), "13:05:09");
    EXPECT_EQ(DateTimeToStr(t), "29/02/2024 13:05:09");
    // EncodeDate alone has no fractional part, so DateTimeToStr leaves the time out.
    EXPECT_EQ(DateTimeToStr(EncodeDate(2024, 2, 29)), "29/02/2024"); // no time at midnight
    EXPECT_EQ(TimeToStr(0.5), "12:00:00");
    // before 30/12/1899 the time of day counts away from zero
    EXPECT_EQ(DateTimeToStr(-1.25), "29/12/1899 06:00:00");
    // out of range values stay within the calendar instead of overflowing
    EXPECT_EQ(DateToStr(1e300), "31/12/9999");
    EXPECT_EQ(DateToStr(-1e300), "01/01/0001");

    // Accepted texts are d/m/yyyy with an optional h:mm, h:mm:ss or h:mm:ss.zzz time, or a time
    // alone, with surrounding blanks allowed. Impossible dates such as 29/02/2023, month 13, hour
    // 24, the dash form and trailing text all fail.
    const struct
    {
        const char *text;
        bool ok;
        TDateTime value;
    } cases[] = {
        {"25/12/2023", true, EncodeDate(2023, 12, 25)},
        {"25/12/2023 13:45:30", true, EncodeDate(2023, 12, 25) + EncodeTime(13, 45, 30, 0)},
        {" 1/2/2003  4:05 ", true, EncodeDate(2003, 2, 1) + EncodeTime(4, 5, 0, 0)},
        {"1/2/2003 4:05:06.007", true, EncodeDate(2003, 2, 1) + EncodeTime(4, 5, 6, 7)},
        {"13:45", true, EncodeTime(13, 45, 0, 0)},
        {"29/02/2023", false, 0},
        {"25/13/2023", false, 0},
        {"25/12/2023 24:00", false, 0},
        {"2023-12-25", false, 0},
        {"25/12/2023 x", false, 0},
        {"", false, 0},
    };
    for (const auto &c : cases) {
        TDateTime v = -99;
        EXPECT_EQ(TryStrToDateTime(QString::fromLatin1(c.text), v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_DOUBLE_EQ(v, c.value) << c.text;
        }
    }
    TDateTime v = 0;
    // A day and month with no year take the current year, which the check compares against QDate.
    ASSERT_TRUE(TryStrToDateTime("25/12", v)); // this year
    int y, m, d;
    DecodeDate(v, y, m, d);
    EXPECT_EQ(y, QDate::currentDate().year());
}

// All 256 bytes are built, so each maps to one UTF-16 unit and the reverse conversion must restore
// every byte.
TEST(CodePage1252, EveryByteRoundTrips)
{
    AnsiString all(256, Qt::Uninitialized);
    for (int b = 0; b < 256; ++b)
        all[b] = char(b);
    const QString wide = FromAnsi(all);
    ASSERT_EQ(wide.size(), 256);
    EXPECT_EQ(ToAnsi(wide), all);
    EXPECT_EQ(wide[0x80], QChar(0x20AC));  // €
    EXPECT_EQ(wide[0x9F], QChar(0x0178));  // Ÿ
    EXPECT_EQ(wide[0x81], QChar(0x0081));  // undefined in the page: kept as the control character
    EXPECT_EQ(wide[0xE8], QChar(0x00E8));  // è
    EXPECT_EQ(AnsiChar(0x99), QChar(0x2122));
}

// The converters take plain ASCII sixteen bytes at a time: a letter of the page, one outside
// it and a pair of surrogates at every place of texts around that width convert as one
// character at a time would.
TEST(CodePage1252, LettersAtEveryPlaceOfARun)
{
    // The four others are a page letter, the euro sign, a letter outside the page and a character
    // that needs a surrogate pair.
    const QString others[] = {QString::fromUtf8("è"), QString::fromUtf8("€"), QString::fromUtf8("Ω"),
                              QString::fromUtf8("😀")};
    for (const QString &other : others)
        for (int length : {1, 7, 8, 9, 15, 16, 17, 31, 33, 40})
            for (int at = 0; at < length; ++at) {
                QString text;
                for (int i = 0; i < length; ++i)
                    text += i == at ? other : QString(QChar(u'a' + i % 26));
                AnsiString expected;
                for (qsizetype i = 0; i < text.size(); ++i) {
                    const QChar c = text[i];
                    // The expected bytes follow the rules for one character at a time: ASCII
                    // stays, è and € take their page bytes, and anything else becomes '?'.
                    expected += c.unicode() < 0x80 ? char(c.unicode())
                                : c == QChar(0xE8) ? '\xE8'
                                : c == QChar(0x20AC) ? '\x80'
                                                     : '?';
                    // The low half of a pair is skipped, so a character beyond the basic plane
                    // yields one '?'.
                    if (c.isHighSurrogate())
                        ++i;
                }
                const AnsiString ansi = ToAnsi(text);
                ASSERT_EQ(ansi, expected) << length << " " << at;
                ASSERT_EQ(Utf8ToAnsi(text.toUtf8()), expected) << length << " " << at;
                QString back;
                // AnsiChar applied byte by byte is the reference for every wide and UTF-8 result.
                for (const char b : expected)
                    back += AnsiChar(uchar(b));
                ASSERT_EQ(FromAnsi(ansi), back) << length << " " << at;
                ASSERT_EQ(AnsiToUtf8(ansi), back.toUtf8()) << length << " " << at;
                AnsiString both;
                QString wide;
                // Utf8ToAnsiText fills the code-page text and its wide form in one call, and both
                // must match the separate conversions.
                Utf8ToAnsiText(text.toUtf8(), both, wide);
                ASSERT_EQ(both, expected) << length << " " << at;
                ASSERT_EQ(wide, back) << length << " " << at;
            }
}

// The readers of UTF-8 take the usual sequences by a short way: every sequence, well formed or
// not, at the start, in the middle and at the end of a text, reads as Qt's decoder has it.
TEST(CodePage1252, Utf8SequencesReadAsTheDecoderHasThem)
{
    const QByteArray sequences[] = {
        "\xC3\xA8", "\xC2\x80", "\xC2\x81", "\xC2\xA0", "\xDF\xBF", "\xC5\x93", "\xE2\x82\xAC",
        "\xF0\x9F\x98\x80", "\xC2", "\xC2\x41", "\xC3\xC3\xA8", "\xC0\x80", "\xC1\xBF", "\x80",
        "\xBF\xBF", "\xE2\x82", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xEF\xBB\xBF",
        "\xFE", "\xFF",
    };
    // The prefixes of 0, 1, 15 and 17 bytes put each sequence at the start, in the middle, just
    // before the sixteen-byte boundary and across it. The suffixes add nothing, a further two-byte
    // letter or a long ASCII run.
    for (const QByteArray &sequence : sequences)
        for (const QByteArray &before : {QByteArray(), QByteArray("x"), QByteArray(15, 'a'), QByteArray(17, 'a')})
            for (const QByteArray &after : {QByteArray(), QByteArray("\xC3\xA9z"), QByteArray(20, 'b')}) {
                const QByteArray utf8 = before + sequence + after;
                // The reference decodes with QString::fromUtf8, so every byte the fast readers
                // replace must be replaced exactly as Qt's decoder replaces it.
                const AnsiString expected = ToAnsi(QString::fromUtf8(utf8));
                EXPECT_EQ(Utf8ToAnsi(utf8), expected) << utf8.toHex().constData();
                AnsiString ansi;
                QString wide;
                Utf8ToAnsiText(utf8, ansi, wide);
                EXPECT_EQ(ansi, expected) << utf8.toHex().constData();
                EXPECT_EQ(wide, FromAnsi(expected)) << utf8.toHex().constData();
            }
}

TEST(CodePage1252, UnrepresentableCharactersBecomeQuestionMarks)
{
    // è and € take their page bytes, as in the round-trip test.
    EXPECT_EQ(ToAnsi(QString::fromUtf8("caffè €")), QByteArray("caff\xE8 \x80"));
    EXPECT_EQ(ToAnsi(QString::fromUtf8("Ωx")), QByteArray("?x"));
    // a character beyond the basic plane is one "?", not two
    EXPECT_EQ(ToAnsi(QString::fromUtf8("a😀b")), QByteArray("a?b"));
    // a lone surrogate too
    EXPECT_EQ(ToAnsi(QString(QChar(0xD800)) + u'z'), QByteArray("?z"));
}
