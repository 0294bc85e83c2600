// The service's side of the SOAP messages of ITavelo: reading requests (a plain envelope or a
// multipart/related message with the file as attachment) and writing replies and faults.
//
// Readers go by local element names whatever the prefixes, take values with or without
// xsi:type and skip whitespace between elements. Every failure raises Exception with a text
// fit for the fault string.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

inline const QString SoapNamespace = QStringLiteral("urn:TaveloImpl-ITavelo");
inline const QString OpCommand = QStringLiteral("CommandTVLO");
inline const QString OpCommandAttachment = QStringLiteral("CommandAttachmentTVLO");

struct TSoapCall
{
    QString Operation;     // local name of the body's element
    bool HasParams = false;
    QString Params;        // aParams
    QString AttachmentId;  // the Content-ID that Attachment's href names, empty for none
};

// One envelope.
TSoapCall ReadSoapEnvelope(const QByteArray &Xml);

struct TMimePart
{
    QByteArray ContentId;   // without angle brackets
    QByteArray ContentType;
    qsizetype Offset = 0;   // of the content within the message body
    qsizetype Length = 0;
};

struct TMultipartMessage
{
    QList<TMimePart> Parts;
    int Root = -1;          // index of the part holding the envelope
    const TMimePart *Find(const QByteArray &ContentId) const;
};

// The parameter of a header value ("multipart/related; boundary=..."), quoted or not; the
// name's letter case does not count. Empty when missing.
QByteArray HeaderParameter(const QByteArray &HeaderValue, const QByteArray &Name);
// The media type of a header value, lower-cased ("multipart/related").
QByteArray MediaType(const QByteArray &HeaderValue);
// A multipart/related body; the root part is the one named by "start", else the first XML
// part, else the first.
TMultipartMessage ReadMultipart(const QByteArray &ContentType, const QByteArray &Body);
// The Content-ID of a "cid:" reference: prefix and angle brackets dropped, %-escapes decoded.
QByteArray ContentIdOfHref(const QString &Href);

// Reply texts.
// Params: the reply's envelope as 8-bit text of the code page.
QByteArray SoapReplyEnvelope(const QString &Operation, bool Result, const QByteArray &Params, bool WithAttachment);
QByteArray SoapFaultEnvelope(const QString &Text);

// The framing of a multipart reply around the file's bytes.
struct TMultipartFrame
{
    QByteArray ContentType; // header value, boundary included
    QByteArray Head;        // up to the first byte of the file
    QByteArray Tail;        // after the last byte of the file
};
TMultipartFrame MultipartReplyFrame(const QByteArray &Envelope);

QString XmlEscaped(const QString &Text);
// The same text escaped, appended to Out as UTF-8 in one pass.
void AppendXmlEscapedUtf8(QByteArray &Out, QStringView Text);
