// The program's general exception, and the fixed number, Boolean and date-time texts.
//
// Numbers use "." as decimal separator and no thousands separator; dates are "DD/MM/YYYY" and
// times "hh:mm:ss" on 24 hours, whatever the user's locale. Date-times are doubles: days since
// 30 December 1899, the fraction being the time of day.
#pragma once

#include <QString>
#include <exception>

#include "CodePage1252.h"

// The one exception class of the program; its message is shown to the user as it stands.
class Exception : public std::exception
{
public:
    explicit Exception(QString message);
    const QString &Message() const { return m_message; }
    const char *what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_message;
    QByteArray m_utf8;
};

// The text to show for an exception: an Exception's message, else what() as UTF-8.
QString MessageOf(const std::exception &E);

// The value of a hexadecimal digit, either case; -1 for any other character.
int HexDigitValue(char16_t C);

// Conversion errors: "'%s' is not a valid integer value" and its siblings.
[[noreturn]] void RaiseIntegerError(const QString &text);
[[noreturn]] void RaiseFloatError(const QString &text);
[[noreturn]] void RaiseBooleanError(const QString &text);

// Integers: optional leading blanks, an optional sign, decimal digits, nothing after.
bool TryStrToInt(const QString &text, int &value);
bool TryStrToInt64(const QString &text, qint64 &value);
int StrToInt(const QString &text);        // raises the integer error
qint64 StrToInt64(const QString &text);   // raises the integer error
int StrToIntDef(const QString &text, int def);

// Floating point: blanks around, sign, digits with "." and an optional exponent.
bool TryStrToFloat(const QString &text, double &value);
double StrToFloat(const QString &text);   // raises the floating point error
// The general format with up to 15 significant digits ("5.05", "0.1", "1E20").
QString FloatToStr(double value);

// A number (non-zero is true) or "true"/"false" in any letter case.
bool TryStrToBool(const QString &text, bool &value);
bool StrToBool(const QString &text);      // raises the boolean error

// Trimming of blanks and control characters (codes 0 to 32) at both ends.
QString TrimText(const QString &text);
AnsiString TrimAnsi(const AnsiString &text);

using TDateTime = double;

TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int msec);
bool TryEncodeDate(int year, int month, int day, TDateTime &value);
bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime &value);
void DecodeDate(TDateTime value, int &year, int &month, int &day);
void DecodeTime(TDateTime value, int &hour, int &minute, int &second, int &msec);
TDateTime Now();
TDateTime Today();
TDateTime DateOf(TDateTime value);  // the date alone, the time of day dropped

QString DateToStr(TDateTime value);      // "DD/MM/YYYY"
QString TimeToStr(TDateTime value);      // "hh:mm:ss"
QString DateTimeToStr(TDateTime value);  // date, and " hh:mm:ss" unless it is midnight

// Date "D/M/Y" or "D/M" (this year), optionally followed by a time "h:m[:s[.zzz]]"; or a time
// alone. Two-digit years fall within 50 years of the current one.
bool TryStrToDateTime(const QString &text, TDateTime &value);
bool TryStrToDate(const QString &text, TDateTime &value);
bool TryStrToTime(const QString &text, TDateTime &value);
