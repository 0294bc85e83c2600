/*
 * Makes GUID text and finds the machine's IPv4 address. It also reads attributes out of the
 * library's status texts and applies the machine's server-address mapping to them. GetResultCode
 * and ApplyProxyMapping both read through GetAttributeText, which converts the texts with ToAnsi
 * for GetXMLAttribute and converts the found value back. ApplyProxyMapping then looks the found
 * address up in the machine's registry store.
 */
#include "QNUtils.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QUuid>

#include "CodePage1252.h"
#include "RegistryStore.h"
#include "XMLFunzioni.h"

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
    // Usable means IPv4 and not loopback.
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
    // When several interfaces qualify, the first in QNetworkInterface::allAddresses order wins.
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
        // The search runs on the converted text from position 1 to its length. Empty text is not
        // searched and leaves Value empty.
        if (!text.isEmpty() && GetXMLAttribute(name, text, 1, text.size(), value))
            Value = FromAnsi(value);
    } catch (...) {
        // Any exception from conversion or search ends with an empty value, just as a missing
        // attribute does.
        Value.clear();
    }
}

int GetResultCode(const QString &Text)
{
    QString code;
    GetAttributeText(Text, QStringLiteral("code"), code);
    // Example: a text carrying code="255" gives 255. A text without the attribute gives an empty
    // string, so -500.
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
        // A missing value in the machine key leaves Result as the original text.
        if (!RegistryStore::ReadString(HKEY_LOCAL_MACHINE, QString::fromLatin1(ProxyMappingKey), address, mapped))
            return;
        // An empty mapping or one naming the same address leaves the text unchanged.
        if (mapped.isEmpty() || mapped == address)
            return;
        QString out = Text;
        ReplaceAllText(QStringLiteral("server_address=\"%1\"").arg(address),
                       QStringLiteral("server_address=\"%1\"").arg(mapped), out);
        Result = out;
    } catch (...) {
        // On any failure the result falls back to the untouched text, even after a partial
        // replacement.
        Result = Text;
    }
}

void ApplyProxyMappingInPlace(QString &Text)
{
    QString result;
    ApplyProxyMapping(Text, result);
    Text = result;
}
