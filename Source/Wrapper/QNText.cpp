/*
 * Turns text into integers and splits it at separators, and reads the UDP relay's commands built
 * on both. ReadUdpCommand splits its data into three parts through SplitUdpCommandData and
 * SplitFirst, which rest on TextBefore and TextAfter. It then picks the command kind from the
 * numeric code. No state is shared: each routine works only on its arguments.
 */
#include "QNText.h"

int StrToIntDefault(const QString &Text, int Default)
{
    qsizetype i = 0;
    const qsizetype n = Text.size();
    while (i < n && Text.at(i).isSpace())
        ++i;
    bool negative = false;
    if (i < n && (Text.at(i) == u'-' || Text.at(i) == u'+')) {
        negative = Text.at(i) == u'-';
        ++i;
    }
    // A hexadecimal prefix may follow the sign: "-$1F" is negative, base 16, and reads as -31.
    int base = 10;
    if (i < n && Text.at(i) == u'$') {
        base = 16;
        ++i;
    } else if (i + 1 < n && Text.at(i) == u'0' && (Text.at(i + 1) == u'x' || Text.at(i + 1) == u'X')) {
        base = 16;
        i += 2;
    }
    // A sign or prefix with no digits after it, such as "-" or "0x", gives Default, and so does
    // empty or all-blank text.
    if (i >= n)
        return Default;
    qint64 value = 0;
    for (; i < n; ++i) {
        const char16_t c = Text.at(i).unicode();
        int digit;
        if (c >= u'0' && c <= u'9')
            digit = c - u'0';
        else if (base == 16 && c >= u'a' && c <= u'f')
            digit = c - u'a' + 10;
        else if (base == 16 && c >= u'A' && c <= u'F')
            digit = c - u'A' + 10;
        else
            return Default;
        value = value * base + digit;
        // The bound is INT_MAX + 1 so that "-2147483648" can reach INT_MIN after negation.
        // "2147483648" passes here and fails below. Stopping here also keeps the qint64 from
        // overflowing on long digit runs.
        if (value > qint64(INT_MAX) + 1)
            return Default;
    }
    if (negative)
        value = -value;
    if (value > INT_MAX || value < INT_MIN)
        return Default;
    return int(value);
}

QString TextBefore(const QString &Text, const QString &Separator, int MaxLen)
{
    // An empty separator counts as not found, so the result is the first MaxLen characters.
    const qsizetype p = Separator.isEmpty() ? -1 : Text.indexOf(Separator);
    const qsizetype limit = qMax<qsizetype>(0, MaxLen);
    return Text.left(p >= 0 ? qMin(p, limit) : limit);
}

QString TextAfter(const QString &Text, const QString &Separator, int MaxLen)
{
    const qsizetype p = Separator.isEmpty() ? -1 : Text.indexOf(Separator);
    if (p < 0)
        return QString();
    return Text.mid(p + Separator.size(), qMax<qsizetype>(0, MaxLen));
}

int SplitFirst(const QString &Text, const QString &Separator, QString &Head, QString &Tail)
{
    // With no separator, Head is the whole text and Tail is empty, because TextAfter returns
    // nothing when the separator is missing.
    Head = TextBefore(Text, Separator);
    Tail = TextAfter(Text, Separator);
    return int(Head.size());
}

void SplitUdpCommandData(const QString &Data, QString &A, QString &B, QString &C)
{
    QString rest;
    SplitFirst(Data, QStringLiteral("|"), A, rest);
    SplitFirst(rest, QStringLiteral("|"), B, C);
}

TUdpCommand ReadUdpCommand(int Code, const QString &Data)
{
    TUdpCommand command;
    QString a, b, c;
    SplitUdpCommandData(Data, a, b, c);
    switch (Code) {
    case 100:
        command.Kind = TUdpCommand::StartListener;
        // A port text that is not an integer reads as 0, which for code 100 means the range scan.
        command.Port = StrToIntDefault(a, 0);
        break;
    case 101:
    case 102:
        command.Kind = Code == 101 ? TUdpCommand::SendData : TUdpCommand::IncomingData;
        command.Host = a;
        command.Port = StrToIntDefault(b, 0);
        command.Payload = c;
        break;
    case 103:
        command.Kind = TUdpCommand::StopListener;
        break;
    default:
        break;
    }
    return command;
}
