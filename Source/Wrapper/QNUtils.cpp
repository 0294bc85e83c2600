#include "QNUtils.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QUuid>

#include "CodePage1252.h"
#include "RegistryStore.h"
#include "XMLFunzioni.h"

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
    int base = 10;
    if (i < n && Text.at(i) == u'$') {
        base = 16;
        ++i;
    } else if (i + 1 < n && Text.at(i) == u'0' && (Text.at(i + 1) == u'x' || Text.at(i + 1) == u'X')) {
        base = 16;
        i += 2;
    }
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
    Head = TextBefore(Text, Separator);
    Tail = TextAfter(Text, Separator);
    return int(Head.size());
}

void NewGuidString(QString &Text)
{
    Text = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

QString NewGuidString()
{
    QString text;
    NewGuidString(text);
    return text;
}

void GetLocalIPAddress(QString &Text)
{
    Text.clear();
    auto usable = [](const QHostAddress &a) {
        return a.protocol() == QAbstractSocket::IPv4Protocol && !a.isLoopback();
    };
    // The host name first, as the machine names itself; on many systems it resolves only to
    // a loopback address, so the interfaces' addresses follow.
    const QHostInfo info = QHostInfo::fromName(QHostInfo::localHostName());
    if (info.error() == QHostInfo::NoError) {
        for (const QHostAddress &a : info.addresses())
            if (usable(a)) {
                Text = a.toString();
                return;
            }
    }
    for (const QHostAddress &a : QNetworkInterface::allAddresses())
        if (usable(a)) {
            Text = a.toString();
            return;
        }
}

QString GetLocalIPAddress()
{
    QString text;
    GetLocalIPAddress(text);
    return text;
}

void GetAttributeText(const QString &Text, const QString &Name, QString &Value)
{
    Value.clear();
    try {
        const AnsiString text = ToAnsi(Text);
        const AnsiString name = ToAnsi(Name);
        AnsiString value;
        if (!text.isEmpty() && GetXMLAttribute(name, text, 1, text.size(), value))
            Value = FromAnsi(value);
    } catch (...) {
        Value.clear();
    }
}

int GetResultCode(const QString &Text)
{
    QString code;
    GetAttributeText(Text, QStringLiteral("code"), code);
    return StrToIntDefault(code, -500);
}

void ApplyProxyMapping(const QString &Text, QString &Result)
{
    Result = Text;
    try {
        QString address;
        GetAttributeText(Text, QStringLiteral("server_address"), address);
        if (address.isEmpty())
            return;
        // Only the machine's table counts: a user cannot redirect the media servers, and
        // nothing is written for addresses without a value.
        QString mapped;
        if (!RegistryStore::ReadString(HKEY_LOCAL_MACHINE, QString::fromLatin1(ProxyMappingKey), address, mapped))
            return;
        if (mapped.isEmpty() || mapped == address)
            return;
        QString out = Text;
        ReplaceAllText(QStringLiteral("server_address=\"%1\"").arg(address),
                       QStringLiteral("server_address=\"%1\"").arg(mapped), out);
        Result = out;
    } catch (...) {
        Result = Text;
    }
}

void ApplyProxyMappingInPlace(QString &Text)
{
    QString result;
    ApplyProxyMapping(Text, result);
    Text = result;
}
