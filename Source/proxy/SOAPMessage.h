// SOAP 1.1 (RPC/encoded) messages of the service interface: the request envelope, the reading
// of a reply envelope, the multipart/related request body that streams an attachment from disk,
// and the streaming reader of a reply body that writes attachments to files as they arrive.
//
// Readers go by local element names whatever the prefixes, accept values with or without
// xsi:type and ignore whitespace between elements.
#pragma once

#include <QByteArray>
#include <QByteArrayMatcher>
#include <QFile>
#include <QIODevice>
#include <QList>
#include <QString>
#include <memory>

#include "CodePage1252.h"
#include "TipiTVLO.h"

namespace SOAP {
inline constexpr char EnvelopeNS[] = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr char EncodingNS[] = "http://schemas.xmlsoap.org/soap/encoding/";
inline constexpr char XsdNS[] = "http://www.w3.org/2001/XMLSchema";
inline constexpr char XsiNS[] = "http://www.w3.org/2001/XMLSchema-instance";
inline constexpr char RootPartID[] = "rootpart";
inline constexpr char AttachmentPartID[] = "attachment1";
// The most that a reader holds of a reply's envelope (the root part), its aParams unscrambled as
// it arrives included: a safety limit against a runaway reply. Attachments have no limit.
inline constexpr qint64 MaxEnvelopeSize = 256ll * 1024 * 1024;
// From this size of its envelope on, a reply whose aParams is plain digits has them
// unscrambled as they arrive (see TSOAPReplyReader::StreamLargeParams).
inline constexpr qint64 StreamParamsFrom = 4ll * 1024 * 1024;
// The first character of a call's aParams that the transport unscrambled as it arrived: the
// element follows. No aParams read from XML can hold it.
inline constexpr char UnscrambledParamsMark = '\0';
} // namespace SOAP

// The request envelope of one operation. With attachmentHref "cid:..." the Attachment part
// refers to it; with withAttachmentPart and an empty href the part is nil; without the part the
// operation takes aParams alone. aParams is 8-bit text of the code page (the envelope's digits).
QByteArray SOAPRequestEnvelope(const QString &ns, const QString &operation, const AnsiString &aParams,
                               bool withAttachmentPart, const QString &attachmentHref);

// What a reply envelope holds.
struct TSOAPResponse
{
    bool IsFault = false;
    QString FaultCode;
    QString FaultString;
    bool Return = false;
    AnsiString aParams;      // the element's text in the code page (ToAnsi of what the XML holds)
    QString AttachmentHref;  // empty when the Attachment part is nil or missing
};

// Reads a reply envelope of `operation`. Returns false with a message in error when the text is
// not a SOAP envelope holding either a Fault or the operation's response.
bool SOAPReadResponse(const QByteArray &xml, const QString &operation, TSOAPResponse &response,
                      QString &error);
// The same for an envelope that is no longer needed: aParams may then keep its bytes in the
// envelope's own buffer, rather than in a copy of them.
bool SOAPReadResponse(QByteArray &&xml, const QString &operation, TSOAPResponse &response, QString &error);

// The Content-ID an href names: "cid:" stripped, angle brackets and blanks ignored.
QString SOAPContentIdOfHref(const QString &href);

// Media type of a Content-Type header value, lower case ("multipart/related").
QByteArray MimeMediaType(const QByteArray &contentType);
// A parameter of a Content-Type header value, quotes removed; empty when missing.
QByteArray MimeParameter(const QByteArray &contentType, const QByteArray &name);

// Request body of a message with an attachment: the MIME headers and envelope, the file read
// from disk in bounded chunks, and the closing boundary. Random access, with a known size.
class TSOAPMultipartBody : public QIODevice
{
public:
    // Opens the file; returns false with a message when it cannot be read.
    bool Open(const QByteArray &envelope, const QString &fileName, QString &error);
    QByteArray ContentType() const;
    QByteArray Boundary() const { return m_boundary; }

    bool isSequential() const override { return false; }
    qint64 size() const override;
    bool seek(qint64 pos) override;
    bool atEnd() const override;
    void close() override;

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_boundary;
    QByteArray m_head;
    QByteArray m_tail;
    QFile m_file;
    qint64 m_fileSize = 0;
};

// One attachment part received into a file.
struct TSOAPReceivedPart
{
    QString ContentID;
    QByteArray ContentType;
    QString FileName;  // the file that holds the bytes
};

// Streaming reader of a reply body, plain text/xml or multipart/related. The root part (the one
// the "start" parameter names, else the first text/xml part, else the first part) is kept in
// memory up to SOAP::MaxEnvelopeSize; every other part goes into a new file of partFolder.
// Part files that are not taken with TakePart are removed by the destructor.
class TSOAPReplyReader
{
public:
    TSOAPReplyReader(const QByteArray &contentType, const QString &partFolder);
    ~TSOAPReplyReader();
    TSOAPReplyReader(const TSOAPReplyReader &) = delete;
    TSOAPReplyReader &operator=(const TSOAPReplyReader &) = delete;

    // Feeds the next bytes; false once the body is found bad (see Error).
    bool Feed(const char *data, qint64 size);
    bool Feed(const QByteArray &data) { return Feed(data.constData(), data.size()); }
    // The body has ended; false when it is incomplete or bad.
    bool Finish();
    // A large reply's aParams is unscrambled as it arrives: its digits, sixteen times the
    // element they carry, are never held whole. The envelope then holds PlainParamsMarker in
    // their place, and TakeStreamedParams gives the element.
    void StreamLargeParams() { m_params = ParamsState::Watch; }
    bool ParamsStreamed() const { return m_params == ParamsState::Digits || m_params == ParamsState::Tail; }
    // After Finish, for a reply whose aParams was read as the marker: the element that
    // UnscrambleTwice gives for the digits. False with a message when they were not the text
    // of the one aParams element, or not a text that ScrambleTwice makes.
    bool TakeStreamedParams(AnsiString &element, QString &error);

    const QString &Error() const { return m_error; }
    // The failure is of the local disk (the part file could not be made or written), not of
    // the reply.
    bool LocalFailure() const { return m_localFailure; }
    bool IsMultipart() const { return m_multipart; }
    const QByteArray &Envelope() const { return m_root; }
    // The envelope handed over, for a reply whose aParams was not streamed.
    QByteArray TakeEnvelope() { return std::move(m_root); }
    // The part with that Content-ID, its file handed over to the caller (who then removes it).
    // FileName is empty when no such part arrived.
    TSOAPReceivedPart TakePart(const QString &contentId);

private:
    enum class State { Preamble, AfterDelimiter, Headers, Body, Epilogue, Failed };
    // Off: aParams is kept as it comes; Watch: until the envelope is large; Digits: its digits
    // go to the stream; Tail: they have ended, the rest of the envelope is kept.
    enum class ParamsState { Off, Watch, Digits, Tail };
    bool Fail(const QString &message);
    bool FailLocal(const QString &message);
    bool FailWrite();
    bool AppendRoot(const char *data, qint64 size);
    void StartStreamingParams();
    bool StartPart(const QByteArray &headers);
    bool WritePart(const char *data, qint64 size);
    bool FlushPart();  // writes the gathered part bytes to the part file
    // Part bytes in State::Body with little buffered: the bytes used, -1 on failure.
    qint64 FeedBody(const char *data, qint64 size);
    bool EndPart();

    bool m_multipart = false;
    QByteArray m_delimiter;  // CRLF "--" boundary
    QByteArrayMatcher m_delimiterMatcher;  // its skip table, built once
    QByteArray m_start;      // Content-ID of the root part, when the reply names it
    QString m_folder;
    State m_state = State::Preamble;
    QByteArray m_buffer;
    QByteArray m_root;
    ParamsState m_params = ParamsState::Off;
    std::unique_ptr<TUnscrambleTwiceStream> m_paramsStream;
    qsizetype m_markerAt = -1;  // where the marker stands in m_root
    bool m_rootFound = false;
    bool m_inRoot = false;
    std::unique_ptr<QFile> m_partFile;
    QByteArray m_pending;    // part bytes not yet written to m_partFile
    QList<TSOAPReceivedPart> m_parts;
    QString m_error;
    bool m_localFailure = false;
};
