// The service's side of the SOAP messages of ITavelo: reading requests (a plain envelope or a
// multipart/related message with the file as attachment) and writing replies and faults.
//
// Readers go by local element names whatever the prefixes, take values with or without
// xsi:type and skip whitespace between elements. Every failure raises Exception with a text
// fit for the fault string.
#pragma once

#include <QByteArray>
#include <QByteArrayMatcher>
#include <QList>
#include <QString>
#include <functional>

#include "CodePage1252.h"

inline const QString SoapNamespace = QStringLiteral("urn:TaveloImpl-ITavelo");
inline const QString OpCommand = QStringLiteral("CommandTVLO");
inline const QString OpCommandAttachment = QStringLiteral("CommandAttachmentTVLO");

struct TSoapCall
{
    QString Operation;     // local name of the body's element
    bool HasParams = false;
    AnsiString Params;     // aParams, in the code page (the envelope's digits)
    QString AttachmentId;  // the Content-ID that Attachment's href names, empty for none
};

// One envelope.
TSoapCall ReadSoapEnvelope(const QByteArray &Xml);

struct TMimePart
{
    QByteArray ContentId;   // without angle brackets
    QByteArray ContentType;
    qint64 Length = 0;      // of the content received so far
};

// Where the content of one part goes as it arrives. Write raises Exception when it cannot
// take the bytes.
class TMimePartSink
{
public:
    virtual ~TMimePartSink() = default;
    virtual void Write(const char *Data, qsizetype Size) = 0;
};

// The parameter of a header value ("multipart/related; boundary=..."), quoted or not; the
// name's letter case does not count. Empty when missing.
QByteArray HeaderParameter(const QByteArray &HeaderValue, const QByteArray &Name);
// The media type of a header value, lower-cased ("multipart/related").
QByteArray MediaType(const QByteArray &HeaderValue);

// A multipart/related body read as it arrives, in pieces of any size: the content of each part
// goes to the sink that the factory gives for it (the reader does not own it), so the reader
// itself holds no more than one part's headers and the length of a delimiter. The boundary
// is found across the edges of the pieces. Every failure raises Exception.
class TMultipartStreamReader
{
public:
    using TSinkFactory = std::function<TMimePartSink *(const TMimePart &Part)>;
    static constexpr int kMaxParts = 32;
    static constexpr qsizetype kMaxPartHead = 16 * 1024;

    TMultipartStreamReader(const QByteArray &ContentType, TSinkFactory Factory);
    void Feed(const char *Data, qsizetype Size);
    // The body ended: raises Exception unless the closing delimiter came.
    void Finish();

    const QList<TMimePart> &Parts() const { return FParts; }
    // The root part (after Finish): the one named by "start", else the first XML part, else the first.
    int Root() const;
    // Whether a part of that type would be taken for the root when "start" names none.
    static bool IsXmlType(const QByteArray &ContentType);
    // The index of the first part with that Content-ID, -1 for none.
    int Find(const QByteArray &ContentId) const;
    const QByteArray &Start() const { return FStart; }

private:
    enum class TState { Preamble, AfterDelimiter, Headers, Body, Epilogue };
    bool Step(qsizetype &Pos);
    void Emit(const char *Data, qsizetype Size);
    void ReadPartHead(const QByteArray &Head);

    QByteArray FDelimiter; // CRLF "--" boundary
    QByteArrayMatcher FMatcher;
    QByteArray FStart;
    TSinkFactory FFactory;
    TState FState = TState::Preamble;
    QByteArray FBuf;
    QList<TMimePart> FParts;
    TMimePartSink *FSink = nullptr;
};

// The Content-ID of a "cid:" reference: prefix and angle brackets dropped, %-escapes decoded.
QByteArray ContentIdOfHref(const QString &Href);

// Reply texts.
// Params: the reply's envelope as 8-bit text of the code page.
QByteArray SoapReplyEnvelope(const QString &Operation, bool Result, const QByteArray &Params, bool WithAttachment);
// The same reply around its aParams: what comes before the text, and after it.
struct TSoapReplyFrame
{
    QByteArray Head;
    QByteArray Tail;
};
TSoapReplyFrame SoapReplyFrame(const QString &Operation, bool Result, bool WithAttachment);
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
