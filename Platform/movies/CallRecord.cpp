/*
 * Reads the call record, the media-path status and the saved configuration, and writes the
 * configuration back. Each reader looks only at the attributes of the text's first start element,
 * found by FirstElement. A value that is out of range or has a character outside a narrow set
 * either refuses the whole text or falls back to its default. WriteAVConfig writes the same
 * attributes that ReadAVConfig reads.
 */
#include "CallRecord.h"

#include <QXmlStreamReader>
#include <QXmlStreamWriter>

namespace {

constexpr qsizetype MaxUid = 128;
constexpr qsizetype MaxHost = 255;
constexpr qsizetype MaxDevice = 512;

// The attributes of the text's first element; false when it has none before an error or the end.
bool FirstElement(const QString &Text, const QString &Name, QXmlStreamAttributes &Attributes)
{
    // The first start element decides. An empty Name accepts whatever element comes first; any
    // other Name must match that element, or the search ends without looking further.
    QXmlStreamReader x(Text);
    while (!x.atEnd() && !x.hasError()) {
        if (x.readNext() == QXmlStreamReader::StartElement) {
            if (!Name.isEmpty() && x.name() != Name)
                return false;
            Attributes = x.attributes();
            return true;
        }
    }
    return false;
}

// Empty text, or text longer than Max, is refused, and every character must pass Accept. For the
// uid test, "AB-12" passes, while "G1" fails at 'G'.
bool Allowed(const QString &Text, qsizetype Max, bool (*Accept)(QChar))
{
    if (Text.isEmpty() || Text.size() > Max)
        return false;
    for (const QChar c : Text)
        if (!Accept(c))
            return false;
    return true;
}

} // namespace

bool ReadAVCallRecord(const QString &Record, TAVCallTarget &Target)
{
    QXmlStreamAttributes a;
    if (!FirstElement(Record, QString(), a))
        return false;
    bool idOk = false, portOk = false;
    const int id = a.value(QLatin1String("call_id")).toInt(&idOk);
    const uint port = a.value(QLatin1String("server_port")).toUInt(&portOk);
    const QString uid = a.value(QLatin1String("call_uid")).toString().trimmed();
    const QString host = a.value(QLatin1String("server_address")).toString().trimmed();
    // A missing or non-numeric call_id or server_port fails to parse and refuses the record. A
    // port such as 70000 is refused before the quint16 cast could wrap it.
    if (!idOk || id <= 0 || !portOk || port == 0 || port > 65535)
        return false;
    if (!Allowed(uid, MaxUid, [](QChar C) { return C.isDigit() || (C >= u'A' && C <= u'F') || (C >= u'a' && C <= u'f') || C == u'-'; }))
        return false;
    // Only ASCII letters and digits, dots, hyphens and colons pass, so host names, IPv4 addresses
    // and IPv6 literals are all accepted.
    if (!Allowed(host, MaxHost, [](QChar C) { return (C.isLetterOrNumber() && C.unicode() < 0x80) || C == u'.' || C == u'-' || C == u':'; }))
        return false;
    // AwaitPath is true only when direct_probe is exactly "1"; a missing attribute or any other
    // value gives false.
    Target = {id, uid, host, quint16(port), a.value(QLatin1String("direct_probe")) == u"1"};
    return true;
}

bool ReadAVMediaPath(const QString &Text, TAVMediaPath &Path)
{
    QXmlStreamAttributes a;
    if (!FirstElement(Text, QStringLiteral("TVLMEDIAPATH"), a))
        return false;
    bool ok = false;
    TAVMediaPath p;
    p.CallId = a.value(QLatin1String("call_id")).toInt(&ok);
    if (!ok || p.CallId <= 0)
        return false;
    const QStringView path = a.value(QLatin1String("path"));
    // A relay path needs nothing beyond the call id: the port and address attributes are ignored,
    // and Direct stays false.
    if (path == u"relay") {
        Path = p;
        return true;
    }
    if (path != u"direct")
        return false;
    bool localOk = false, peerOk = false;
    const uint local = a.value(QLatin1String("local_port")).toUInt(&localOk);
    const uint peer = a.value(QLatin1String("peer_port")).toUInt(&peerOk);
    const QString host = a.value(QLatin1String("peer_address")).toString();
    if (!localOk || !peerOk || local == 0 || local > 65535 || peer == 0 || peer > 65535)
        return false;
    // Only hex digits, dots and colons pass, so a host name is refused and the peer must be a
    // numeric address of at most 64 characters.
    if (!Allowed(host, 64, [](QChar C) { return C.isDigit() || (C >= u'a' && C <= u'f') || (C >= u'A' && C <= u'F') || C == u'.' || C == u':'; }))
        return false;
    p.Direct = true;
    p.LocalPort = quint16(local);
    p.PeerHost = host;
    p.PeerPort = quint16(peer);
    Path = p;
    return true;
}

TAVConfig ReadAVConfig(const QString &Text)
{
    TAVConfig c;
    QXmlStreamAttributes a;
    if (!FirstElement(Text, QStringLiteral("AVCONFIG"), a))
        return c;
    // A device name longer than MaxDevice characters becomes empty, which the configuration takes
    // to mean the system's default device.
    const auto device = [&](const char16_t *Name) {
        const QString v = a.value(QString::fromUtf16(Name)).toString();
        return v.size() <= MaxDevice ? v : QString();
    };
    c.Camera = device(u"camera");
    c.Microphone = device(u"microphone");
    c.Speaker = device(u"speaker");
    // Echo cancellation stays on unless the attribute is exactly "0", so a missing attribute keeps
    // it on.
    c.EchoCancel = a.value(QLatin1String("echo")) != u"0";
    bool ok = false;
    const int q = a.value(QLatin1String("quality")).toInt(&ok);
    // A quality that does not parse, or lies outside 1 to 100, keeps the default of 80.
    if (ok && q >= 1 && q <= 100)
        c.Quality = q;
    return c;
}

QString WriteAVConfig(const TAVConfig &Config)
{
    QString text;
    QXmlStreamWriter w(&text);
    w.writeEmptyElement(QStringLiteral("AVCONFIG"));
    w.writeAttribute(QStringLiteral("camera"), Config.Camera);
    w.writeAttribute(QStringLiteral("microphone"), Config.Microphone);
    w.writeAttribute(QStringLiteral("speaker"), Config.Speaker);
    w.writeAttribute(QStringLiteral("echo"), Config.EchoCancel ? QStringLiteral("1") : QStringLiteral("0"));
    w.writeAttribute(QStringLiteral("quality"), QString::number(Config.Quality));
    w.writeEndDocument();
    return text;
}

bool TestPictureColour(const QString &Camera, quint32 &Rgb)
{
    if (!Camera.startsWith(u"test:#"))
        return false;
    // mid(6) skips the six characters of "test:#".
    const QString hex = Camera.mid(6).trimmed();
    bool ok = false;
    const uint v = hex.toUInt(&ok, 16);
    // Exactly six characters must remain after trimming, and leading signs are refused even though
    // toUInt would accept them. For example, "test:#00FF00" gives 0x00FF00, while "test:#+FFFFF"
    // is refused.
    if (hex.size() != 6 || !ok || hex.startsWith(u'+') || hex.startsWith(u'-'))
        return false;
    Rgb = v;
    return true;
}
