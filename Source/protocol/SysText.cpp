/*
 * Converts text, numbers and date-times in fixed formats that do not follow the user's locale. It
 * provides strict integer, float and boolean parsing, a float formatter with 15 significant
 * digits, and trimming. TDateTime is a double counting days from a fixed base day, with the time
 * of day as the fraction. Each Try function returns false on bad input and leaves its output
 * unchanged; the StrTo and Encode functions call it and throw Exception. Dates are read and
 * written as day/month/year and times as hours:minutes[:seconds[.msec]].
 */
#include "SysText.h"

#include <QDate>
#include <QDateTime>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>

namespace {

// The "C" locale, for the conversions of the C library: the process-wide locale follows the
// user's environment (Qt sets it at start-up), and an Italian one would read "5.05" as 5.
locale_t cLocale()
{
    // Created once on the first call and kept for the life of the process.
    static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    return c;
}

} // namespace

Exception::Exception(QString message)
    : m_message(std::move(message)), m_utf8(m_message.toUtf8())
{
}

// Returns -1 for anything that is not an ASCII hex digit.
int HexDigitValue(char16_t C)
{
    if (C >= '0' && C <= '9')
        return C - '0';
    if (C >= 'A' && C <= 'F')
        return C - 'A' + 10;
    if (C >= 'a' && C <= 'f')
        return C - 'a' + 10;
    return -1;
}

QString MessageOf(const std::exception &E)
{
    // An Exception already holds its message; any other exception's what() is read as UTF-8.
    if (const auto *ex = dynamic_cast<const Exception *>(&E))
        return ex->Message();
    return QString::fromUtf8(E.what());
}

void RaiseIntegerError(const QString &text)
{
    throw Exception(QStringLiteral("'%1' is not a valid integer value").arg(text));
}

void RaiseFloatError(const QString &text)
{
    throw Exception(QStringLiteral("'%1' is not a valid floating point value").arg(text));
}

void RaiseBooleanError(const QString &text)
{
    throw Exception(QStringLiteral("'%1' is not a valid boolean value").arg(text));
}

// Only leading spaces are allowed, then an optional sign and at least one ASCII digit. " 12" is
// accepted, while "12 ", "+" and "" are not.
bool TryStrToInt64(const QString &text, qint64 &value)
{
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && text[i] == u' ')
        ++i;
    bool negative = false;
    if (i < n && (text[i] == u'+' || text[i] == u'-'))
        negative = text[i++] == u'-';
    if (i == n)
        return false;
    // Accumulated as a negative number, so that the lowest value fits.
    qint64 acc = 0;
    const qint64 low = std::numeric_limits<qint64>::min();
    for (; i < n; ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return false;
        const int d = c - u'0';
        // Integer division truncates towards zero, so this rejects exactly the digits for which
        // acc*10-d would go below low. For "-9223372036854775808" the last step sees acc equal to
        // (low+8)/10 and ends at low.
        if (acc < (low + d) / 10)
            return false;
        acc = acc * 10 - d;
    }
    if (!negative) {
        // The lowest value has no positive counterpart, so "9223372036854775808" fails here.
        if (acc == low)
            return false;
        acc = -acc;
    }
    value = acc;
    return true;
}

bool TryStrToInt(const QString &text, int &value)
{
    qint64 v;
    if (!TryStrToInt64(text, v) || v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
        return false;
    value = int(v);
    return true;
}

int StrToInt(const QString &text)
{
    int v;
    if (!TryStrToInt(text, v))
        RaiseIntegerError(text);
    return v;
}

qint64 StrToInt64(const QString &text)
{
    qint64 v;
    if (!TryStrToInt64(text, v))
        RaiseIntegerError(text);
    return v;
}

int StrToIntDef(const QString &text, int def)
{
    int v;
    return TryStrToInt(text, v) ? v : def;
}

bool TryStrToFloat(const QString &text, double &value)
{
    // Unicode blanks are trimmed at both ends, unlike the integer parser.
    const QString t = text.trimmed();
    const qsizetype n = t.size();
    qsizetype i = 0;
    // The text must be sign, digits, an optional '.' with digits, and an optional exponent that
    // has digits. At least one mantissa digit is needed, so ".5" and "5." pass, while "1e", "inf"
    // and hex text fail before strtod_l sees them.
    if (i < n && (t[i] == u'+' || t[i] == u'-'))
        ++i;
    qsizetype digits = 0;
    while (i < n && t[i].isDigit() && t[i].unicode() < 128) {
        ++i;
        ++digits;
    }
    if (i < n && t[i] == u'.') {
        ++i;
        while (i < n && t[i].unicode() >= u'0' && t[i].unicode() <= u'9') {
            ++i;
            ++digits;
        }
    }
    if (digits == 0)
        return false;
    if (i < n && (t[i] == u'e' || t[i] == u'E')) {
        ++i;
        if (i < n && (t[i] == u'+' || t[i] == u'-'))
            ++i;
        qsizetype expDigits = 0;
        while (i < n && t[i].unicode() >= u'0' && t[i].unicode() <= u'9') {
            ++i;
            ++expDigits;
        }
        if (expDigits == 0)
            return false;
    }
    if (i != n)
        return false;
    // After the check every character is ASCII, so the Latin-1 bytes are exact.
    const QByteArray latin = t.toLatin1();
    const double v = strtod_l(latin.constData(), nullptr, cLocale());
    // Values that overflow, such as "1e999", come back infinite and are refused.
    if (!std::isfinite(v))
        return false;
    value = v;
    return true;
}

double StrToFloat(const QString &text)
{
    double v;
    if (!TryStrToFloat(text, v))
        RaiseFloatError(text);
    return v;
}

QString FloatToStr(double value)
{
    if (std::isnan(value))
        return QStringLiteral("NAN");
    if (std::isinf(value))
        return value > 0 ? QStringLiteral("INF") : QStringLiteral("-INF");
    // Also catches negative zero, which prints as "0".
    if (value == 0)
        return QStringLiteral("0");

    // 15 significant digits, correctly rounded: "d.dddddddddddddde[+-]x", whatever the locale.
    char buf[40];
    // Precision 14 in scientific form gives 15 significant digits, with one byte kept for the
    // terminator. 1234.5 becomes "1.23450000000000e+03", so digits is "123450000000000" and the
    // exponent is 3.
    const auto res = std::to_chars(buf, buf + sizeof buf - 1, std::fabs(value), std::chars_format::scientific, 14);
    *res.ptr = '\0';
    QByteArray digits;
    const char *p = buf;
    for (; *p && *p != 'e'; ++p)
        if (*p != '.')
            digits.append(*p);
    const int exponent = std::atoi(p + 1);
    // Trailing zeros go, so "123450000000000" becomes "12345".
    while (digits.size() > 1 && digits.endsWith('0'))
        digits.chop(1);

    QByteArray out;
    if (value < 0)
        out.append('-');
    // Fixed notation up to 15 digits before the point and down to 0.00001 (rounded value).
    if (exponent < 15 && exponent >= -5) {
        if (exponent >= 0) {
            QByteArray whole = digits.left(exponent + 1);
            // Pads large whole numbers: 1e14 has digits "1" and becomes 1 followed by 14 zeros.
            while (whole.size() < exponent + 1)
                whole.append('0');
            out.append(whole);
            if (digits.size() > exponent + 1)
                out.append('.').append(digits.mid(exponent + 1));
        } else {
            out.append("0.").append(QByteArray(-exponent - 1, '0')).append(digits);
        }
    } else {
        out.append(digits.at(0));
        if (digits.size() > 1)
            out.append('.').append(digits.mid(1));
        // 1.5e-7 gives "1.5E-7".
        out.append('E').append(QByteArray::number(exponent));
    }
    return QString::fromLatin1(out);
}

bool TryStrToBool(const QString &text, bool &value)
{
    double number;
    // Any number counts, and zero is false: "0.0" is false and "2" is true. The words must match
    // without surrounding blanks.
    if (TryStrToFloat(text, number)) {
        value = number != 0;
        return true;
    }
    if (text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0) {
        value = true;
        return true;
    }
    if (text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0) {
        value = false;
        return true;
    }
    return false;
}

bool StrToBool(const QString &text)
{
    bool v;
    if (!TryStrToBool(text, v))
        RaiseBooleanError(text);
    return v;
}

QString TrimText(const QString &text)
{
    qsizetype first = 0, last = text.size() - 1;
    // Characters with code 32 or below are removed from both ends. Empty or all-blank text gives
    // an empty string, because mid then gets length 0.
    while (first <= last && text[first].unicode() <= 32)
        ++first;
    while (last >= first && text[last].unicode() <= 32)
        --last;
    return text.mid(first, last - first + 1);
}

AnsiString TrimAnsi(const AnsiString &text)
{
    qsizetype first = 0, last = text.size() - 1;
    // Bytes are compared unsigned, so bytes of 0x80 and above are kept.
    while (first <= last && static_cast<unsigned char>(text[first]) <= 32)
        ++first;
    while (last >= first && static_cast<unsigned char>(text[last]) <= 32)
        --last;
    return text.mid(first, last - first + 1);
}

// ---- date-time ----

namespace {

constexpr qint64 kMSecsPerDay = 86400000;

qint64 baseJulianDay()
{
    static const qint64 base = QDate(1899, 12, 30).toJulianDay();
    return base;
}

// Splits a date-time into whole days and milliseconds of the day: the date part counts
// towards zero and the time of day is the absolute fraction, as the classic encoding has it.
void splitDateTime(TDateTime value, qint64 &days, qint64 &msecs)
{
    // Values outside 01/01/0001 to 31/12/9999 (or not numbers) would overflow the conversions;
    // they are held at the nearest end of that range.
    constexpr double lowest = -693593.0, highest = 2958465.99999;
    // Written as a negated >= so that NaN is clamped to lowest as well.
    if (!(value >= lowest))
        value = lowest;
    else if (value > highest)
        value = highest;
    days = qint64(std::trunc(value));
    // For -1.25, days is -1 and msecs is 21600000, a quarter day counted as a positive time.
    msecs = std::llround(std::fabs(value - std::trunc(value)) * kMSecsPerDay);
    // Rounding can reach a full day, for example 0.9999999999; it is held at the last millisecond
    // so the day does not change.
    if (msecs >= kMSecsPerDay)
        msecs = kMSecsPerDay - 1;
}

QString two(int v)
{
    return QString::number(v).rightJustified(2, u'0');
}

int currentYear()
{
    return QDate::currentDate().year();
}

// Reads a run of decimal digits; false when there is none.
bool readNumber(const QString &t, qsizetype &i, int &value, int &width)
{
    const qsizetype start = i;
    qint64 v = 0;
    while (i < t.size() && t[i].unicode() >= u'0' && t[i].unicode() <= u'9') {
        v = v * 10 + (t[i].unicode() - u'0');
        // A run past 100000 fails at once; callers pass a copy of their position, so theirs does
        // not move.
        if (v > 100000)
            return false;
        ++i;
    }
    // The width counts leading zeros too, and scanDate uses it to find short years.
    width = int(i - start);
    value = int(v);
    return width > 0;
}

void skipBlanks(const QString &t, qsizetype &i)
{
    while (i < t.size() && t[i] == u' ')
        ++i;
}

bool scanDate(const QString &t, qsizetype &i, TDateTime &value)
{
    int d, m, y, w;
    qsizetype j = i;
    if (!readNumber(t, j, d, w) || j >= t.size() || t[j] != u'/')
        return false;
    ++j;
    if (!readNumber(t, j, m, w))
        return false;
    if (j < t.size() && t[j] == u'/') {
        ++j;
        if (!readNumber(t, j, y, w))
            return false;
        // A year of one or two digits lands in the 100 years that start 50 years before the
        // current year. If that year is 2030, the base is 1980, so 79 becomes 2079 and 85 becomes
        // 1985. A three-digit "005" stays year 5.
        if (w <= 2) {
            const int base = currentYear() - 50;
            y += base / 100 * 100;
            if (y < base)
                y += 100;
        }
    } else {
        y = currentYear();
    }
    if (!TryEncodeDate(y, m, d, value))
        return false;
    // The position moves only on success, so TryStrToDateTime can try scanTime from the same
    // place.
    i = j;
    return true;
}

bool scanTime(const QString &t, qsizetype &i, TDateTime &value)
{
    int h, n, s = 0, z = 0, w;
    qsizetype j = i;
    if (!readNumber(t, j, h, w) || j >= t.size() || t[j] != u':')
        return false;
    ++j;
    if (!readNumber(t, j, n, w))
        return false;
    if (j < t.size() && t[j] == u':') {
        ++j;
        if (!readNumber(t, j, s, w))
            return false;
        if (j < t.size() && t[j] == u'.') {
            ++j;
            // The part after '.' is read as a whole number of milliseconds, so ".5" gives 5 ms,
            // not 500.
            if (!readNumber(t, j, z, w))
                return false;
        }
    }
    if (!TryEncodeTime(h, n, s, z, value))
        return false;
    i = j;
    return true;
}

} // namespace

bool TryEncodeDate(int year, int month, int day, TDateTime &value)
{
    // QDate::isValid rejects dates such as 31/02; the result is the day count from the base day.
    if (year < 1 || year > 9999 || !QDate::isValid(year, month, day))
        return false;
    value = double(QDate(year, month, day).toJulianDay() - baseJulianDay());
    return true;
}

bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime &value)
{
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || msec < 0 || msec > 999)
        return false;
    // 12:00:00.000 gives 43200000 / 86400000 = 0.5.
    value = double(((hour * 60 + minute) * 60 + second) * 1000 + msec) / kMSecsPerDay;
    return true;
}

TDateTime EncodeDate(int year, int month, int day)
{
    TDateTime v = 0;
    if (!TryEncodeDate(year, month, day, v))
        throw Exception(QStringLiteral("Invalid argument to date encode"));
    return v;
}

TDateTime EncodeTime(int hour, int minute, int second, int msec)
{
    TDateTime v = 0;
    if (!TryEncodeTime(hour, minute, second, msec, v))
        throw Exception(QStringLiteral("Invalid argument to time encode"));
    return v;
}

void DecodeDate(TDateTime value, int &year, int &month, int &day)
{
    qint64 days, msecs;
    splitDateTime(value, days, msecs);
    // The date part counts towards zero, so -1.25 falls on the day before the base day.
    const QDate d = QDate::fromJulianDay(baseJulianDay() + days);
    year = d.year();
    month = d.month();
    day = d.day();
}

void DecodeTime(TDateTime value, int &hour, int &minute, int &second, int &msec)
{
    qint64 days, msecs;
    splitDateTime(value, days, msecs);
    hour = int(msecs / 3600000);
    minute = int(msecs / 60000 % 60);
    second = int(msecs / 1000 % 60);
    msec = int(msecs % 1000);
}

TDateTime Now()
{
    const QDateTime now = QDateTime::currentDateTime();
    const QTime t = now.time();
    // Built from the local date and time.
    return double(now.date().toJulianDay() - baseJulianDay()) + double(t.msecsSinceStartOfDay()) / kMSecsPerDay;
}

TDateTime Today()
{
    return double(QDate::currentDate().toJulianDay() - baseJulianDay());
}

TDateTime DateOf(TDateTime value)
{
    // Truncates towards zero, matching how splitDateTime takes the date part of negative values.
    return std::trunc(value);
}

QString DateToStr(TDateTime value)
{
    int y, m, d;
    DecodeDate(value, y, m, d);
    // The year is padded to four digits, and no time is written.
    return two(d) + u'/' + two(m) + u'/' + QString::number(y).rightJustified(4, u'0');
}

QString TimeToStr(TDateTime value)
{
    int h, n, s, z;
    DecodeTime(value, h, n, s, z);
    // Milliseconds are not written.
    return two(h) + u':' + two(n) + u':' + two(s);
}

QString DateTimeToStr(TDateTime value)
{
    QString out = DateToStr(value);
    // The time is added only when there is a fraction, so midnight shows the date alone.
    if (value != std::trunc(value))
        out += u' ' + TimeToStr(value);
    return out;
}

bool TryStrToDate(const QString &text, TDateTime &value)
{
    qsizetype i = 0;
    skipBlanks(text, i);
    TDateTime d;
    if (!scanDate(text, i, d))
        return false;
    skipBlanks(text, i);
    if (i != text.size())
        return false;
    value = d;
    return true;
}

bool TryStrToTime(const QString &text, TDateTime &value)
{
    qsizetype i = 0;
    skipBlanks(text, i);
    TDateTime t;
    if (!scanTime(text, i, t))
        return false;
    skipBlanks(text, i);
    if (i != text.size())
        return false;
    value = t;
    return true;
}

bool TryStrToDateTime(const QString &text, TDateTime &value)
{
    qsizetype i = 0;
    skipBlanks(text, i);
    TDateTime d = 0, t = 0;
    // A date may stand alone, followed by blanks; anything after it must scan as a time. Text with
    // no date is read as a time alone, on day 0.
    if (scanDate(text, i, d)) {
        skipBlanks(text, i);
        if (i < text.size() && !scanTime(text, i, t))
            return false;
    } else if (!scanTime(text, i, t)) {
        return false;
    }
    skipBlanks(text, i);
    if (i != text.size())
        return false;
    // Before 1899 the time of day counts away from zero, as the date part does.
    value = d < 0 ? d - t : d + t;
    return true;
}
