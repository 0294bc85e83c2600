#include "SOAPMessage.h"
#include "PartFiles.h"

#include <algorithm>

#include <QDir>
#include <QRandomGenerator>
#include <QTemporaryFile>
#include <cerrno>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include "AsciiRuns.h"
#include "SoapPlainParams.h"

// ---- request envelope ----

namespace {

// The request's envelope around aParams: with the writer's own escaping of the text, or, when
// Text is null, with the marker in the text's place.
QByteArray requestEnvelope(const QString &ns, const QString &operation, const AnsiString *Text,
                           bool withAttachmentPart, const QString &attachmentHref)
{
    const QString env = QString::fromLatin1(SOAP::EnvelopeNS);
    const QString xsi = QString::fromLatin1(SOAP::XsiNS);

    QByteArray body;
    QXmlStreamWriter w(&body);
    w.writeNamespace(env, QStringLiteral("SOAP-ENV"));
    w.writeNamespace(QString::fromLatin1(SOAP::XsdNS), QStringLiteral("xsd"));
    w.writeNamespace(xsi, QStringLiteral("xsi"));
    w.writeNamespace(QString::fromLatin1(SOAP::EncodingNS), QStringLiteral("SOAP-ENC"));
    w.writeStartElement(env, QStringLiteral("Envelope"));
    w.writeCharacters(QStringLiteral("\n"));
    w.writeStartElement(env, QStringLiteral("Body"));
    w.writeAttribute(env, QStringLiteral("encodingStyle"), QString::fromLatin1(SOAP::EncodingNS));
    w.writeCharacters(QStringLiteral("\n"));
    w.writeNamespace(ns, QStringLiteral("NS1"));
    w.writeStartElement(ns, operation);
    w.writeStartElement(QStringLiteral("aParams"));
    w.writeAttribute(xsi, QStringLiteral("type"), QStringLiteral("xsd:string"));
    if (!Text) {
        w.writeCharacters(QLatin1String(PlainParamsMarker));
    } else {
        // A raw CR would be read as a line feed: it goes as a character reference.
        const QStringList lines = FromAnsi(*Text).split(u'\r');
        for (qsizetype i = 0; i < lines.size(); ++i) {
            if (i > 0)
                w.writeEntityReference(QStringLiteral("#13"));
            w.writeCharacters(lines[i]);
        }
    }
    w.writeEndElement();
    if (withAttachmentPart) {
        w.writeEmptyElement(QStringLiteral("Attachment"));
        if (attachmentHref.isEmpty())
            w.writeAttribute(xsi, QStringLiteral("nil"), QStringLiteral("true"));
        else
            w.writeAttribute(QStringLiteral("href"), attachmentHref);
    }
    w.writeEndElement();  // operation
    w.writeCharacters(QStringLiteral("\n"));
    w.writeEndElement();  // Body
    w.writeEndElement();  // Envelope
    return QByteArrayLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n") + body + '\n';
}

// The envelope of plain text cut at the text's place, kept for the next call of the same
// operation: a thread's calls are mostly of one operation to one service.
struct TRequestFrame
{
    QString Namespace, Operation, Href;
    bool WithAttachmentPart = false;
    QByteArray Head, Tail;
};

const TRequestFrame &requestFrame(const QString &ns, const QString &operation, bool withAttachmentPart,
                                  const QString &attachmentHref)
{
    thread_local TRequestFrame frame;
    if (frame.Head.isEmpty() || frame.Namespace != ns || frame.Operation != operation
        || frame.WithAttachmentPart != withAttachmentPart || frame.Href != attachmentHref) {
        const QByteArray whole = requestEnvelope(ns, operation, nullptr, withAttachmentPart, attachmentHref);
        const qsizetype at = whole.indexOf(PlainParamsMarker);
        frame = {ns, operation, attachmentHref, withAttachmentPart, whole.left(at),
                 whole.mid(at + qsizetype(sizeof PlainParamsMarker) - 1)};
    }
    return frame;
}

} // namespace

QByteArray SOAPRequestEnvelope(const QString &ns, const QString &operation, const AnsiString &aParams,
                               bool withAttachmentPart, const QString &attachmentHref)
{
    // The envelope digits need no escaping: they are spliced in as they stand, since the
    // writer's escaping goes character by character and dominates the cost of a call. Only
    // ASCII is spliced: a byte above it is a code-page character that UTF-8 writes otherwise.
    const bool plain = DigitRun(aParams.constData(), aParams.size()) == aParams.size()
                       || std::all_of(aParams.cbegin(), aParams.cend(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return (c >= 0x20 && c < 0x80 && c != '&' && c != '<' && c != '>') || c == '\n' || c == '\t';
    });
    if (!plain)
        return requestEnvelope(ns, operation, &aParams, withAttachmentPart, attachmentHref);
    // the digits copied once, straight into their place
    const TRequestFrame &frame = requestFrame(ns, operation, withAttachmentPart, attachmentHref);
    QByteArray out;
    out.reserve(frame.Head.size() + aParams.size() + frame.Tail.size());
    out.append(frame.Head).append(aParams).append(frame.Tail);
    return out;
}

// ---- reply envelope ----

namespace {

bool IsNil(const QXmlStreamReader &r)
{
    for (const QXmlStreamAttribute &a : r.attributes()) {
        if (a.name() == u"nil" && a.namespaceUri() == QLatin1String(SOAP::XsiNS)) {
            const QString v = a.value().trimmed().toString();
            return v == u"true" || v == u"1";
        }
    }
    return false;
}

QString HrefOf(const QXmlStreamReader &r)
{
    for (const QXmlStreamAttribute &a : r.attributes())
        if (a.name() == u"href")
            return a.value().trimmed().toString();
    return QString();
}

// Text of a simple element (the reader stands on its start); false when it holds elements.
bool ReadText(QXmlStreamReader &r, QString &text)
{
    const bool nil = IsNil(r);
    text = r.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement);
    if (r.hasError())
        return false;
    if (nil)
        text.clear();
    return true;
}

// Next start element among the children of the current element; false at its end or on error.
bool NextChild(QXmlStreamReader &r)
{
    while (!r.atEnd()) {
        switch (r.readNext()) {
        case QXmlStreamReader::StartElement:
            return true;
        case QXmlStreamReader::EndElement:
            return false;
        case QXmlStreamReader::DTD:
            r.raiseError(QStringLiteral("DTD non ammessa"));
            return false;
        default:
            break;
        }
    }
    return false;
}

// Past the end of the current element; a DTD inside it is an error as anywhere else (the XML
// reader lets one through inside an element).
void SkipElement(QXmlStreamReader &r)
{
    for (int depth = 1; depth > 0 && !r.atEnd();) {
        switch (r.readNext()) {
        case QXmlStreamReader::StartElement:
            ++depth;
            break;
        case QXmlStreamReader::EndElement:
            --depth;
            break;
        case QXmlStreamReader::DTD:
            r.raiseError(QStringLiteral("DTD non ammessa"));
            return;
        default:
            break;
        }
    }
}

} // namespace

namespace {

bool ReadResponse(const QByteArray &xml, const QString &operation, TSOAPResponse &response, QString &error);

} // namespace

namespace {

// Owned, when not null, is the envelope Xml itself, which the caller gives up.
bool readResponse(const QByteArray &xml, QByteArray *owned, const QString &operation, TSOAPResponse &response,
                  QString &error)
{
    // The digits of aParams taken as they stand where they are plain text. What is left around
    // them is, call after call, the same few hundred bytes: the reading of the last such frame
    // is kept, and a frame equal to it byte for byte is not read again.
    struct TReadFrame
    {
        QByteArray Cut;
        QString Operation;
        TSOAPResponse Response;
    };
    thread_local TReadFrame last;
    // the text in its place: in the envelope's own buffer, its ends cut off, when it is given up
    const auto text = [&](const TPlainParamsCut &cut) {
        if (!owned)
            return cut.Text(xml);
        QByteArray t = std::move(*owned);
        t.truncate(cut.To);
        t.remove(0, cut.From);
        return t;
    };
    TPlainParamsCut cut;
    if (CutPlainParams(xml, cut)) {
        if (!last.Cut.isEmpty() && cut.Cut == last.Cut && operation == last.Operation) {
            response = last.Response;
            response.aParams = text(cut);
            return true;
        }
        if (ReadResponse(cut.Cut, operation, response, error) && !response.IsFault && cut.IsMarker(response.aParams)) {
            last = {cut.Cut, operation, response};
            response.aParams = text(cut);
            return true;
        }
    }
    return ReadResponse(xml, operation, response, error);
}

} // namespace

bool SOAPReadResponse(const QByteArray &xml, const QString &operation, TSOAPResponse &response,
                      QString &error)
{
    return readResponse(xml, nullptr, operation, response, error);
}

bool SOAPReadResponse(QByteArray &&xml, const QString &operation, TSOAPResponse &response, QString &error)
{
    return readResponse(xml, &xml, operation, response, error);
}

namespace {

bool ReadResponse(const QByteArray &xml, const QString &operation, TSOAPResponse &response, QString &error)
{
    response = TSOAPResponse();
    QXmlStreamReader r(xml);
    auto bad = [&](const QString &what) {
        error = r.hasError() ? QStringLiteral("XML non valido (riga %1): %2")
                                   .arg(r.lineNumber()).arg(r.errorString())
                             : what;
        return false;
    };

    if (!NextChild(r) || r.name() != u"Envelope")
        return bad(QStringLiteral("manca l'elemento Envelope"));
    bool haveBody = false;
    while (NextChild(r)) {
        if (r.name() != u"Body") {
            SkipElement(r);  // Header
            continue;
        }
        haveBody = true;
        break;
    }
    if (!haveBody)
        return bad(QStringLiteral("manca l'elemento Body"));
    if (!NextChild(r))
        return bad(QStringLiteral("l'elemento Body è vuoto"));

    if (r.name() == u"Fault") {
        response.IsFault = true;
        while (NextChild(r)) {
            if (r.name() == u"faultcode") {
                if (!ReadText(r, response.FaultCode))
                    return bad(QString());
            } else if (r.name() == u"faultstring") {
                if (!ReadText(r, response.FaultString))
                    return bad(QString());
            } else {
                SkipElement(r);
            }
        }
    } else if (r.name() == QString(operation + QStringLiteral("Response"))) {
        bool haveReturn = false, haveParams = false;
        while (NextChild(r)) {
            if (r.name() == u"return") {
                QString text;
                if (!ReadText(r, text))
                    return bad(QString());
                text = text.trimmed();
                if (text == u"true" || text == u"1")
                    response.Return = true;
                else if (text == u"false" || text == u"0")
                    response.Return = false;
                else
                    return bad(QStringLiteral("valore di return non valido"));
                haveReturn = true;
            } else if (r.name() == u"aParams") {
                QString text;
                if (!ReadText(r, text))
                    return bad(QString());
                response.aParams = ToAnsi(text);
                haveParams = true;
            } else if (r.name() == u"Attachment") {
                if (!IsNil(r))
                    response.AttachmentHref = HrefOf(r);
                SkipElement(r);
            } else {
                SkipElement(r);
            }
        }
        if (!r.hasError() && (!haveReturn || !haveParams))
            return bad(QStringLiteral("mancano return o aParams nella risposta"));
    } else {
        return bad(QStringLiteral("elemento inatteso %1 nel Body").arg(r.name().toString()));
    }

    // The rest must be well formed too.
    while (!r.atEnd()) {
        if (r.readNext() == QXmlStreamReader::DTD)
            r.raiseError(QStringLiteral("DTD non ammessa"));
    }
    if (r.hasError())
        return bad(QString());
    return true;
}

} // namespace

QString SOAPContentIdOfHref(const QString &href)
{
    QString id = href.trimmed();
    if (id.startsWith(QLatin1String("cid:"), Qt::CaseInsensitive))
        id = id.mid(4);
    id = id.trimmed();
    if (id.startsWith(u'<') && id.endsWith(u'>'))
        id = id.mid(1, id.size() - 2).trimmed();
    return id;
}

// ---- MIME header values ----

QByteArray MimeMediaType(const QByteArray &contentType)
{
    const qsizetype semi = contentType.indexOf(';');
    return (semi < 0 ? contentType : contentType.left(semi)).trimmed().toLower();
}

QByteArray MimeParameter(const QByteArray &contentType, const QByteArray &name)
{
    qsizetype i = contentType.indexOf(';');
    const QByteArray wanted = name.toLower();
    while (i >= 0 && i < contentType.size()) {
        ++i;  // past ';'
        while (i < contentType.size() && (contentType[i] == ' ' || contentType[i] == '\t'))
            ++i;
        const qsizetype eq = contentType.indexOf('=', i);
        if (eq < 0)
            return QByteArray();
        const QByteArray key = contentType.mid(i, eq - i).trimmed().toLower();
        i = eq + 1;
        while (i < contentType.size() && (contentType[i] == ' ' || contentType[i] == '\t'))
            ++i;
        QByteArray value;
        if (i < contentType.size() && contentType[i] == '"') {
            ++i;
            while (i < contentType.size() && contentType[i] != '"') {
                if (contentType[i] == '\\' && i + 1 < contentType.size())
                    ++i;
                value += contentType[i++];
            }
            i = contentType.indexOf(';', i);
        } else {
            const qsizetype semi = contentType.indexOf(';', i);
            value = contentType.mid(i, semi < 0 ? -1 : semi - i).trimmed();
            i = semi;
        }
        if (key == wanted)
            return value;
    }
    return QByteArray();
}

// ---- multipart request body ----

bool TSOAPMultipartBody::Open(const QByteArray &envelope, const QString &fileName, QString &error)
{
    m_file.setFileName(fileName);
    if (!m_file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("Impossibile leggere il file \"%1\": %2").arg(fileName, m_file.errorString());
        return false;
    }
    m_fileSize = m_file.size();

    const quint64 r1 = QRandomGenerator::system()->generate64();
    const quint64 r2 = QRandomGenerator::system()->generate64();
    m_boundary = "MIME_Boundary_" + QByteArray::number(r1, 16) + QByteArray::number(r2, 16);

    m_head = "--" + m_boundary + "\r\n"
             "Content-Type: text/xml; charset=utf-8\r\n"
             "Content-ID: <" + QByteArray(SOAP::RootPartID) + ">\r\n"
             "\r\n" + envelope + "\r\n"
             "--" + m_boundary + "\r\n"
             "Content-Type: application/octet-stream\r\n"
             "Content-Transfer-Encoding: binary\r\n"
             "Content-ID: <" + QByteArray(SOAP::AttachmentPartID) + ">\r\n"
             "\r\n";
    m_tail = "\r\n--" + m_boundary + "--\r\n";
    return QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

QByteArray TSOAPMultipartBody::ContentType() const
{
    return "multipart/related; type=\"text/xml\"; start=\"<" + QByteArray(SOAP::RootPartID)
           + ">\"; boundary=\"" + m_boundary + "\"";
}

qint64 TSOAPMultipartBody::size() const
{
    return m_head.size() + m_fileSize + m_tail.size();
}

bool TSOAPMultipartBody::seek(qint64 pos)
{
    if (pos < 0 || pos > size())
        return false;
    return QIODevice::seek(pos);
}

bool TSOAPMultipartBody::atEnd() const
{
    return pos() >= size();
}

void TSOAPMultipartBody::close()
{
    m_file.close();
    QIODevice::close();
}

qint64 TSOAPMultipartBody::readData(char *data, qint64 maxSize)
{
    qint64 at = pos();
    qint64 done = 0;
    const qint64 headEnd = m_head.size();
    const qint64 fileEnd = headEnd + m_fileSize;
    while (done < maxSize && at < size()) {
        qint64 n = 0;
        if (at < headEnd) {
            n = qMin(maxSize - done, headEnd - at);
            memcpy(data + done, m_head.constData() + at, size_t(n));
        } else if (at < fileEnd) {
            const qint64 want = qMin(maxSize - done, fileEnd - at);
            if (m_file.pos() != at - headEnd && !m_file.seek(at - headEnd))
                return -1;
            n = m_file.read(data + done, want);
            if (n <= 0)
                return -1;  // the file shrank or cannot be read: the body would be wrong
        } else {
            n = qMin(maxSize - done, size() - at);
            memcpy(data + done, m_tail.constData() + (at - fileEnd), size_t(n));
        }
        done += n;
        at += n;
    }
    return done;
}

// ---- streaming reply reader ----

namespace {

QString StripAngles(QByteArray id)
{
    id = id.trimmed();
    if (id.startsWith('<') && id.endsWith('>'))
        id = id.mid(1, id.size() - 2).trimmed();
    return QString::fromUtf8(id);
}

constexpr qsizetype MaxPartHeaders = 64 * 1024;
// Part bytes gathered before they go to the file, and the size from which a piece goes at once.
constexpr qsizetype PartWriteSize = 256 * 1024;
constexpr qsizetype DirectPartWrite = 64 * 1024;
// White space that may follow a delimiter on its line.
constexpr qsizetype MaxDelimiterPadding = 1024;

// A part file written without Qt's write buffer: a buffered file copies every write into its
// buffer and hands it to the system 16 KB at a time, where the reader's writes are already
// the large pieces the transport read.
class TPartFile : public QTemporaryFile
{
public:
    using QTemporaryFile::QTemporaryFile;
    bool OpenUnbuffered() { return open(QIODevice::ReadWrite | QIODevice::Unbuffered); }
};

// Why a local file could not be written.
QString LocalFileError(const QFileDevice &File)
{
    const QString fault = LocalWriteFault(errno);
    return fault.isEmpty() ? File.errorString() : fault;
}

} // namespace

TSOAPReplyReader::TSOAPReplyReader(const QByteArray &contentType, const QString &partFolder)
    : m_folder(partFolder)
{
    const QByteArray type = MimeMediaType(contentType);
    m_multipart = type.startsWith("multipart/");
    if (!m_multipart)
        return;
    const QByteArray boundary = MimeParameter(contentType, "boundary");
    if (boundary.isEmpty() || boundary.size() > 200) {
        Fail(QStringLiteral("confine multipart mancante o non valido"));
        return;
    }
    m_delimiter = "\r\n--" + boundary;
    m_delimiterMatcher.setPattern(m_delimiter);
    m_start = StripAngles(MimeParameter(contentType, "start")).toUtf8();
    m_buffer = "\r\n";  // so that a body that opens with the delimiter line matches
}

TSOAPReplyReader::~TSOAPReplyReader()
{
    if (m_partFile) {
        m_partFile->close();
        m_partFile->remove();
    }
    for (const TSOAPReceivedPart &p : std::as_const(m_parts))
        QFile::remove(p.FileName);
}

bool TSOAPReplyReader::FailWrite()
{
    return FailLocal(QStringLiteral("Impossibile scrivere il file temporaneo in \"%1\": %2")
                         .arg(QDir::toNativeSeparators(m_folder), LocalFileError(*m_partFile)));
}

bool TSOAPReplyReader::FailLocal(const QString &message)
{
    if (m_state != State::Failed)
        m_localFailure = true;
    return Fail(message);
}

bool TSOAPReplyReader::Fail(const QString &message)
{
    if (m_state != State::Failed) {
        m_error = message;
        m_state = State::Failed;
    }
    m_buffer.clear();
    return false;
}

bool TSOAPReplyReader::Feed(const char *data, qint64 size)
{
    if (m_state == State::Failed)
        return false;
    if (!m_multipart)
        return AppendRoot(data, size);

    const qsizetype keep = m_delimiter.size() - 1;
    if (m_state == State::Body && m_buffer.size() <= keep) {
        // The common case of a large part: its bytes go to the file straight from the caller's
        // buffer, and only what follows the part's end is buffered.
        const qint64 used = FeedBody(data, size);
        if (used < 0)
            return false;
        data += used;
        size -= used;
        if (size == 0)
            return true;
    }
    m_buffer.append(data, size);
    for (;;) {
        switch (m_state) {
        case State::Preamble: {
            const qsizetype i = m_buffer.indexOf(m_delimiter);
            if (i < 0) {
                if (m_buffer.size() > keep)
                    m_buffer.remove(0, m_buffer.size() - keep);
                return true;
            }
            m_buffer.remove(0, i + m_delimiter.size());
            m_state = State::AfterDelimiter;
            break;
        }
        case State::AfterDelimiter: {
            if (m_buffer.size() < 2)
                return true;
            if (m_buffer.startsWith("--")) {
                m_state = State::Epilogue;
                break;
            }
            // The padding after a delimiter is judged by its length alone, however much of
            // it has arrived (the last byte held may be the CR of its line end).
            const qsizetype eol = m_buffer.indexOf("\r\n");
            if (eol < 0 ? m_buffer.size() > MaxDelimiterPadding + 1 : eol > MaxDelimiterPadding)
                return Fail(QStringLiteral("riga di confine multipart non valida"));
            if (eol < 0)
                return true;
            for (qsizetype k = 0; k < eol; ++k)
                if (m_buffer[k] != ' ' && m_buffer[k] != '\t')
                    return Fail(QStringLiteral("riga di confine multipart non valida"));
            m_buffer.remove(0, eol + 2);
            m_state = State::Headers;
            break;
        }
        case State::Headers: {
            QByteArray headers;
            if (m_buffer.startsWith("\r\n")) {
                m_buffer.remove(0, 2);
            } else {
                // As for the padding: the limit holds whichever way the headers arrive.
                const qsizetype end = m_buffer.indexOf("\r\n\r\n");
                if (end < 0 ? m_buffer.size() > MaxPartHeaders + 3 : end > MaxPartHeaders)
                    return Fail(QStringLiteral("intestazioni di una parte multipart troppo lunghe"));
                if (end < 0)
                    return true;
                headers = m_buffer.left(end);
                m_buffer.remove(0, end + 4);
            }
            if (!StartPart(headers))
                return false;
            m_state = State::Body;
            break;
        }
        case State::Body: {
            const qsizetype i = m_delimiterMatcher.indexIn(m_buffer);
            if (i < 0) {
                if (m_buffer.size() > keep) {
                    if (!WritePart(m_buffer.constData(), m_buffer.size() - keep))
                        return false;
                    m_buffer.remove(0, m_buffer.size() - keep);
                }
                return true;
            }
            if (!WritePart(m_buffer.constData(), i) || !EndPart())
                return false;
            m_buffer.remove(0, i + m_delimiter.size());
            m_state = State::AfterDelimiter;
            break;
        }
        case State::Epilogue:
            m_buffer.clear();
            return true;
        case State::Failed:
            return false;
        }
    }
}

qint64 TSOAPReplyReader::FeedBody(const char *data, qint64 size)
{
    // m_buffer holds the part's last bytes that may begin a delimiter, fewer than a delimiter.
    const qsizetype keep = m_delimiter.size() - 1;
    const QByteArrayView input(data, size);
    auto ended = [&](qint64 used) -> qint64 {
        if (!EndPart())
            return -1;
        m_buffer.clear();
        m_state = State::AfterDelimiter;
        return used;
    };
    if (!m_buffer.isEmpty()) {
        // A delimiter across the edge starts in the kept bytes and ends within the next keep bytes.
        QByteArray edge = m_buffer;
        edge.append(data, qMin<qint64>(size, keep));
        const qsizetype i = m_delimiterMatcher.indexIn(edge);
        if (i >= 0) {
            if (!WritePart(m_buffer.constData(), i))
                return -1;
            return ended(i + m_delimiter.size() - m_buffer.size());
        }
    }
    const qsizetype i = m_delimiterMatcher.indexIn(input);
    if (i >= 0) {
        if (!WritePart(m_buffer.constData(), m_buffer.size()) || !WritePart(data, i))
            return -1;
        return ended(i + m_delimiter.size());
    }
    if (size >= keep) {
        if (!WritePart(m_buffer.constData(), m_buffer.size()) || !WritePart(data, size - keep))
            return -1;
        m_buffer.resize(0);  // keeps its capacity
        m_buffer.append(data + size - keep, keep);
    } else {
        const qsizetype out = qMax<qsizetype>(0, m_buffer.size() + size - keep);
        if (!WritePart(m_buffer.constData(), out))
            return -1;
        m_buffer.remove(0, out);
        m_buffer.append(data, size);
    }
    return size;
}

bool TSOAPReplyReader::StartPart(const QByteArray &headers)
{
    // Unfold continuation lines, then read the headers that matter.
    QByteArray contentId, contentType, encoding;
    QList<QByteArray> lines;
    for (const QByteArray &line : headers.split('\n')) {
        QByteArray l = line;
        if (l.endsWith('\r'))
            l.chop(1);
        if (!lines.isEmpty() && (l.startsWith(' ') || l.startsWith('\t')))
            lines.last() += ' ' + l.trimmed();
        else
            lines.append(l);
    }
    for (const QByteArray &l : std::as_const(lines)) {
        const qsizetype colon = l.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = l.left(colon).trimmed().toLower();
        const QByteArray value = l.mid(colon + 1).trimmed();
        if (name == "content-id")
            contentId = value;
        else if (name == "content-type")
            contentType = value;
        else if (name == "content-transfer-encoding")
            encoding = value.toLower();
    }
    if (!encoding.isEmpty() && encoding != "binary" && encoding != "8bit" && encoding != "7bit")
        return Fail(QStringLiteral("codifica di trasferimento non supportata: %1").arg(QString::fromLatin1(encoding)));

    const QString id = StripAngles(contentId);
    const bool root = !m_rootFound
                      && (m_start.isEmpty() ? MimeMediaType(contentType) == "text/xml"
                                            : id == QString::fromUtf8(m_start));
    if (root) {
        m_inRoot = true;
        m_root.clear();
        return true;
    }
    // the system's temporary folder is looked up only for a reply that has a part to keep
    if (m_folder.isEmpty())
        m_folder = QDir::tempPath();
    auto file = std::make_unique<TPartFile>(PartFileTemplate(m_folder));
    file->setAutoRemove(false);
    if (!file->OpenUnbuffered())
        return FailLocal(QStringLiteral("Impossibile creare il file temporaneo in \"%1\": %2")
                             .arg(QDir::toNativeSeparators(m_folder), LocalFileError(*file)));
    m_partFile = std::move(file);
    m_parts.append({id, contentType, m_partFile->fileName()});
    return true;
}

bool TSOAPReplyReader::WritePart(const char *data, qint64 size)
{
    if (size <= 0)
        return true;
    if (m_inRoot)
        return AppendRoot(data, size);
    // Large pieces go to the file as they stand; small ones (libcurl hands a reply over 16 KB at
    // a time) are gathered first, since a system call per small piece costs more than the copy.
    if (size >= DirectPartWrite || m_pending.size() + size > PartWriteSize) {
        if (!FlushPart())
            return false;
    }
    if (size >= DirectPartWrite) {
        if (m_partFile->write(data, size) != size)
            return FailWrite();
        return true;
    }
    if (m_pending.capacity() < PartWriteSize)
        m_pending.reserve(PartWriteSize);
    m_pending.append(data, size);
    return true;
}

bool TSOAPReplyReader::AppendRoot(const char *data, qint64 size)
{
    if (m_params == ParamsState::Digits) {
        const qint64 run = DigitRun(data, size);
        m_paramsStream->Feed(data, run);
        if (run < size)
            m_params = ParamsState::Tail;
        data += run;
        size -= run;
    }
    const qint64 held = m_paramsStream ? m_paramsStream->Held() : 0;
    if (m_root.size() + held + size > SOAP::MaxEnvelopeSize)
        return Fail(QStringLiteral("messaggio SOAP troppo grande"));
    if (size == 0)
        return true;
    // A listing's envelope runs to tens of megabytes: the room doubles, so that each byte is
    // copied a bounded number of times.
    if (m_root.capacity() < m_root.size() + size)
        m_root.reserve(std::max<qsizetype>(2 * m_root.capacity(), m_root.size() + size));
    m_root.append(data, size);
    if (m_params == ParamsState::Watch && m_root.size() >= SOAP::StreamParamsFrom)
        StartStreamingParams();
    return true;
}

// The envelope is large: when it has come as far as the digits of aParams, and nothing but
// digits since its start tag, they go to the stream from here on, and the marker stands in
// their place. Anything else, and the envelope is kept as it comes.
void TSOAPReplyReader::StartStreamingParams()
{
    m_params = ParamsState::Off;
    const qsizetype open = m_root.indexOf("<aParams");
    if (open < 0 || m_root.contains(PlainParamsMarker))
        return;
    const qsizetype gt = m_root.indexOf('>', open);
    if (gt < 0 || m_root.at(gt - 1) == '/')
        return;
    const char after = m_root.at(open + 8);
    if (after != ' ' && after != '>' && after != '\t' && after != '\n' && after != '\r')
        return;
    const qsizetype from = gt + 1;
    if (DigitRun(m_root.constData() + from, m_root.size() - from) != m_root.size() - from)
        return;
    m_paramsStream = std::make_unique<TUnscrambleTwiceStream>();
    m_paramsStream->Feed(m_root.constData() + from, m_root.size() - from);
    m_root.truncate(from);
    m_root.append(PlainParamsMarker);
    m_root.squeeze();
    m_markerAt = from;
    m_params = ParamsState::Digits;
}

bool TSOAPReplyReader::TakeStreamedParams(AnsiString &element, QString &error)
{
    element.clear();
    // The marker was read as aParams; it must be the one put in, and stand there alone.
    const QByteArrayView marker(PlainParamsMarker);
    if (!m_paramsStream || m_params != ParamsState::Tail || m_root.indexOf(marker) != m_markerAt
        || m_root.indexOf(marker, m_markerAt + 1) >= 0) {
        error = QStringLiteral("il testo di aParams non è leggibile");
        return false;
    }
    const bool ok = m_paramsStream->Finish(element);
    m_paramsStream.reset();
    if (!ok)
        error = QStringLiteral("il testo di aParams non è un messaggio del servizio");
    return ok;
}

bool TSOAPReplyReader::FlushPart()
{
    if (m_pending.isEmpty())
        return true;
    const bool ok = m_partFile->write(m_pending) == m_pending.size();
    m_pending.resize(0);  // keeps its capacity
    if (!ok)
        return FailWrite();
    return true;
}

bool TSOAPReplyReader::EndPart()
{
    if (m_inRoot) {
        m_inRoot = false;
        m_rootFound = true;
        return true;
    }
    if (!FlushPart())
        return false;
    const bool ok = m_partFile->flush();
    m_partFile->close();
    m_partFile.reset();
    if (!ok)
        return FailWrite();
    return true;
}

bool TSOAPReplyReader::Finish()
{
    if (m_state == State::Failed)
        return false;
    if (!m_multipart)
        return true;
    if (m_state != State::Epilogue)
        return Fail(QStringLiteral("la risposta del server è incompleta"));
    if (m_rootFound)
        return true;
    if (!m_start.isEmpty() || m_parts.isEmpty())
        return Fail(QStringLiteral("manca la parte SOAP del messaggio multipart"));
    // No start parameter and no text/xml part: the first part is the envelope.
    const TSOAPReceivedPart first = m_parts.takeFirst();
    QFile f(first.FileName);
    bool ok = f.open(QIODevice::ReadOnly) && f.size() <= SOAP::MaxEnvelopeSize;
    if (ok)
        m_root = f.readAll();
    f.close();
    f.remove();
    m_rootFound = ok;
    return ok ? true : Fail(QStringLiteral("manca la parte SOAP del messaggio multipart"));
}

TSOAPReceivedPart TSOAPReplyReader::TakePart(const QString &contentId)
{
    for (int pass = 0; pass < 2; ++pass) {
        for (qsizetype i = 0; i < m_parts.size(); ++i) {
            const Qt::CaseSensitivity cs = pass == 0 ? Qt::CaseSensitive : Qt::CaseInsensitive;
            if (m_parts[i].ContentID.compare(contentId, cs) == 0)
                return m_parts.takeAt(i);
        }
    }
    return TSOAPReceivedPart();
}
