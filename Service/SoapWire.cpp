/*
 * Reads SOAP requests and writes SOAP replies. An envelope is parsed by readEnvelope with
 * QXmlStreamReader, walking Envelope, Body and then the operation element to collect aParams and
 * the Attachment href; ReadSoapEnvelope first tries a cut copy so that long aParams text skips the
 * reader. Multipart bodies go through TMultipartStreamReader, a state machine fed in chunks
 * (Preamble, AfterDelimiter, Headers, Body, then Epilogue), which hands each part's bytes to the
 * sink its factory returns; Finish must follow the last Feed. Replies are built as a head and a
 * tail around the caller's params, optionally wrapped in a multipart frame carrying one binary
 * attachment.
 */
#include "SoapWire.h"

#include <QRandomGenerator>
#include <QUrl>
#include <QXmlStreamReader>
#include <algorithm>
#include <cstring>

#include "AsciiRuns.h"
#include "CodePage1252.h"
#include "SoapPlainParams.h"
#include "SysText.h"

namespace {

const QString kNotSoap = QStringLiteral("Richiesta non valida: il messaggio non è un envelope SOAP");
const QString kNoDtd = QStringLiteral("Richiesta non valida: le dichiarazioni DTD non sono ammesse");
const QString kBadMultipart = QStringLiteral("Richiesta non valida: messaggio multipart non leggibile");

// Never returns, so a switch case that calls it needs no break; the message carries the reader's
// current line and column.
[[noreturn]] void raiseXmlError(const QXmlStreamReader &R)
{
    throw Exception(QStringLiteral("Richiesta non valida: XML non leggibile (riga %1, colonna %2)")
                        .arg(R.lineNumber())
                        .arg(R.columnNumber()));
}

// The next token; a DTD is refused wherever it stands (the XML reader lets one through
// even inside an element).
QXmlStreamReader::TokenType nextToken(QXmlStreamReader &R)
{
    const QXmlStreamReader::TokenType t = R.readNext();
    if (t == QXmlStreamReader::DTD)
        throw Exception(kNoDtd);
    // Checked after the DTD test, so a DTD is reported as such even when the reader also flags it
    // as an error.
    if (R.hasError())
        raiseXmlError(R);
    return t;
}

// The next start element inside the current one; false at the current one's end.
bool nextChild(QXmlStreamReader &R)
{
    // Text, comments and processing instructions between elements are skipped; reaching the
    // document's end here raises an XML error.
    for (;;) {
        switch (nextToken(R)) {
        case QXmlStreamReader::StartElement: return true;
        case QXmlStreamReader::EndElement: return false;
        case QXmlStreamReader::EndDocument: raiseXmlError(R);
        default: break;
        }
    }
}

void skipElement(QXmlStreamReader &R)
{
    // Depth starts at 1 because the element's start tag is already read; for <a><b/></a> the
    // depths run 2, 1, 0, ending just past </a>.
    for (int depth = 1; depth > 0;) {
        switch (nextToken(R)) {
        case QXmlStreamReader::StartElement: ++depth; break;
        case QXmlStreamReader::EndElement: --depth; break;
        case QXmlStreamReader::EndDocument: raiseXmlError(R);
        default: break;
        }
    }
}

// Matches by local name, so any prefix bound to nil counts; only the values "true" and "1" mean
// nil.
bool isNil(const QXmlStreamReader &R)
{
    for (const QXmlStreamAttribute &a : R.attributes())
        if (a.name() == u"nil" && (a.value() == u"true" || a.value() == u"1"))
            return true;
    return false;
}

// Brackets are stripped only as a pair, with trimming on both sides: " < x > " becomes "x", while
// "<x" stays "<x".
QByteArray withoutBrackets(QByteArray Id)
{
    Id = Id.trimmed();
    if (Id.startsWith('<') && Id.endsWith('>'))
        Id = Id.mid(1, Id.size() - 2);
    return Id.trimmed();
}

// The result holds two hex digits per byte: 12 bytes give 24 characters.
QByteArray randomHex(int Bytes)
{
    QByteArray b(Bytes, Qt::Uninitialized);
    for (char &c : b)
        c = char(QRandomGenerator::global()->bounded(256));
    return b.toHex();
}

// Shared by normal replies and faults, so both declare the same namespace prefixes.
QByteArray envelopeHead()
{
    return QByteArrayLiteral(
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
        "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
        " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
        " xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n");
}

} // namespace

namespace {

// The escaped form of a character that XML text cannot carry as it stands ("?" for one that
// XML cannot carry at all), or nullptr when it can.
inline const char *escapeOf(char16_t c)
{
    // Quotes and > are escaped too, so the text is also safe inside a double-quoted attribute.
    switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    // CR, LF and tab become character references so that a parser does not normalise them away.
    case '\r': return "&#13;";
    case '\n': return "&#10;";
    case '\t': return "&#9;";
    default:
        // Other control characters and the two noncharacters U+FFFE and U+FFFF are not allowed in
        // XML at all, so each becomes a single "?".
        return c < 0x20 || c == 0xFFFE || c == 0xFFFF ? "?" : nullptr;
    }
}

} // namespace

// Works on UTF-16 code units; surrogate pairs pass through unchanged because escapeOf never
// matches them.
QString XmlEscaped(const QString &Text)
{
    QString out;
    out.reserve(Text.size());
    for (const QChar c : Text) {
        if (const char *e = escapeOf(c.unicode()))
            out += QLatin1String(e);
        else
            out += c;
    }
    return out;
}

void AppendXmlEscapedUtf8(QByteArray &Out, QStringView Text)
{
    // One pass: the bytes are written straight into the room reserved for them, at least one
    // a character; what needs more makes more room. Plain ASCII, the whole of an envelope's
    // digits, costs one store a character.
    const char16_t *src = Text.utf16();
    const qsizetype n = Text.size();
    qsizetype at = Out.size();
    Out.resize(at + n);
    char *dst = Out.data();
    // Room for this character plus one byte for each character still to come keeps the
    // one-byte-per-character reservation valid; growth is at least half the current size, and dst
    // is refreshed because resize may move the data.
    auto room = [&](qsizetype i, qsizetype bytes) {
        const qsizetype need = at + bytes + (n - i - 1);
        if (need > Out.size()) {
            Out.resize(std::max(need, Out.size() + Out.size() / 2));
            dst = Out.data();
        }
    };
    // Example: Text "aé" into empty Out reserves 2 bytes; 'a' is stored at 0; 'é' (0xE9) needs 2
    // bytes, so room asks for 1+2+0=3 and the array grows to 3; C3 A9 follow and the final size is
    // 3.
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = src[i];
        if (c >= 0x20 && c < 0x80 && c != '&' && c != '<' && c != '>' && c != '"') {
            dst[at++] = char(c);
            continue;
        }
        if (const char *e = escapeOf(c)) {
            const qsizetype len = qsizetype(std::strlen(e));
            room(i, len);
            std::memcpy(dst + at, e, size_t(len));
            at += len;
        } else if (c < 0x800) {
            room(i, 2);
            dst[at++] = char(0xC0 | (c >> 6));
            dst[at++] = char(0x80 | (c & 0x3F));
        } else if (!QChar::isSurrogate(c)) {
            room(i, 3);
            dst[at++] = char(0xE0 | (c >> 12));
            dst[at++] = char(0x80 | ((c >> 6) & 0x3F));
            dst[at++] = char(0x80 | (c & 0x3F));
        } else {
            // Surrogates, rare here, as the converter treats them (a lone one included).
            const qsizetype len = QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(src[i + 1]) ? 2 : 1;
            const QByteArray bytes = Text.mid(i, len).toUtf8();
            // Passing the pair's last index keeps the low surrogate out of the count of characters
            // still to come.
            room(i + len - 1, bytes.size());
            std::memcpy(dst + at, bytes.constData(), size_t(bytes.size()));
            at += bytes.size();
            i += len - 1;
        }
    }
    // Drops the reserved bytes that were not used.
    Out.resize(at);
}

// ---- requests ----

namespace {

TSoapCall readEnvelope(const QByteArray &Xml)
{
    QXmlStreamReader r(Xml);
    // The root: no DTD may come before it.
    while (!r.atEnd()) {
        r.readNext();
        if (r.tokenType() == QXmlStreamReader::DTD)
            throw Exception(kNoDtd);
        if (r.isStartElement())
            break;
    }
    if (r.hasError()) {
        // Empty input or input not starting with '<' is reported as not SOAP rather than as an XML
        // error with a position.
        if (Xml.trimmed().isEmpty() || !Xml.trimmed().startsWith('<'))
            throw Exception(kNotSoap);
        raiseXmlError(r);
    }
    // Only the local name is checked; any namespace on Envelope is accepted.
    if (!r.isStartElement() || r.name() != u"Envelope")
        throw Exception(kNotSoap);

    bool inBody = false;
    while (nextChild(r)) {
        if (r.name() == u"Body") {
            inBody = true;
            break;
        }
        skipElement(r); // Header and anything else before the body
    }
    // The Body needs at least one child element: the first one is taken as the operation.
    if (!inBody || !nextChild(r))
        throw Exception(kNotSoap);

    TSoapCall call;
    call.Operation = r.name().toString();
    // Children of the operation are scanned to its end; a repeated aParams or Attachment
    // overwrites the earlier one.
    while (nextChild(r)) {
        if (r.name() == u"aParams") {
            call.HasParams = true;
            // A nil aParams still counts as present, with empty Params.
            if (isNil(r)) {
                call.Params.clear();
                skipElement(r);
            } else {
                // A child element inside aParams makes the reader fail, and that failure is raised
                // just below.
                call.Params = ToAnsi(r.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement));
                if (r.hasError())
                    raiseXmlError(r);
            }
        } else if (r.name() == u"Attachment") {
            // Cleared first, so a later nil Attachment, or one without href, leaves no id.
            call.AttachmentId.clear();
            if (!isNil(r))
                for (const QXmlStreamAttribute &a : r.attributes())
                    if (a.name() == u"href")
                        call.AttachmentId = QString::fromLatin1(ContentIdOfHref(a.value().toString()));
            skipElement(r);
        } else {
            skipElement(r);
        }
    }
    // The rest of the envelope is read too: the end of the body and of the envelope, nothing
    // after them but comments and white space.
    while (nextChild(r))
        skipElement(r); // after the operation, inside the body
    // Whatever follows the body inside the envelope is skipped, and the tokens after the root are
    // still read so that a DTD or malformed trailing text is refused.
    while (nextChild(r))
        skipElement(r); // after the body, inside the envelope
    while (!r.atEnd())
        nextToken(r);
    return call;
}

} // namespace

// The cut copy is parsed; if Params then equals the marker the cut left, the real text is taken
// from the original by cut.Text. Any failure or mismatch falls back to a full parse, whose error
// describes the envelope as sent.
TSoapCall ReadSoapEnvelope(const QByteArray &Xml)
{
    // The digits of aParams are taken as they stand where they are plain text: the XML reader
    // would gather them character by character. Any doubt, and the envelope is read as it is.
    TPlainParamsCut cut;
    if (CutPlainParams(Xml, cut)) {
        try {
            TSoapCall call = readEnvelope(cut.Cut);
            if (call.HasParams && cut.IsMarker(call.Params)) {
                call.Params = cut.Text(Xml);
                return call;
            }
        } catch (const Exception &) {
            // read again below, for the error that the envelope itself raises
        }
    }
    return readEnvelope(Xml);
}

// Parameters after the first ';' are scanned; names compare case-insensitively and the first match
// wins. Example: for multipart/related; boundary="a\"b"; start=<x>, asking for boundary gives a"b
// and start gives <x>.
QByteArray HeaderParameter(const QByteArray &HeaderValue, const QByteArray &Name)
{
    const qsizetype n = HeaderValue.size();
    qsizetype i = HeaderValue.indexOf(';');
    while (i >= 0 && i < n) {
        ++i; // past ';'
        while (i < n && (HeaderValue[i] == ' ' || HeaderValue[i] == '\t'))
            ++i;
        const qsizetype eq = HeaderValue.indexOf('=', i);
        // A segment without '=' ends the search with an empty result, even if the wanted name
        // comes later.
        if (eq < 0)
            return {};
        const QByteArray name = HeaderValue.mid(i, eq - i).trimmed().toLower();
        i = eq + 1;
        while (i < n && (HeaderValue[i] == ' ' || HeaderValue[i] == '\t'))
            ++i;
        QByteArray value;
        if (i < n && HeaderValue[i] == '"') {
            // Inside quotes a backslash takes the next byte literally, and a ';' does not end the
            // value.
            ++i;
            while (i < n && HeaderValue[i] != '"') {
                if (HeaderValue[i] == '\\' && i + 1 < n)
                    ++i;
                value += HeaderValue[i++];
            }
            // With no closing quote i passes the end, the search for ';' fails and the loop stops
            // after this comparison.
            ++i; // closing quote
            const qsizetype semi = HeaderValue.indexOf(';', i);
            i = semi;
        } else {
            const qsizetype semi = HeaderValue.indexOf(';', i);
            // An unquoted value runs to the next ';' or the end, trimmed.
            value = HeaderValue.mid(i, semi < 0 ? -1 : semi - i).trimmed();
            i = semi;
        }
        if (name == Name.toLower())
            return value;
    }
    return {};
}

// "Text/XML; charset=utf-8" gives "text/xml".
QByteArray MediaType(const QByteArray &HeaderValue)
{
    const qsizetype semi = HeaderValue.indexOf(';');
    return HeaderValue.left(semi < 0 ? HeaderValue.size() : semi).trimmed().toLower();
}

// "cid:abc%40host" gives "abc@host": the cid: prefix is dropped in any case, percent escapes are
// decoded, then brackets are removed.
QByteArray ContentIdOfHref(const QString &Href)
{
    QString id = Href.trimmed();
    if (id.startsWith(QLatin1String("cid:"), Qt::CaseInsensitive))
        id = id.mid(4);
    return withoutBrackets(QByteArray::fromPercentEncoding(id.toLatin1()));
}

// ---- the streaming multipart reader ----

TMultipartStreamReader::TMultipartStreamReader(const QByteArray &ContentType, TSinkFactory Factory)
    : FFactory(std::move(Factory))
{
    const QByteArray boundary = HeaderParameter(ContentType, "boundary");
    if (boundary.isEmpty() || boundary.size() > 200)
        throw Exception(QStringLiteral("Richiesta non valida: messaggio multipart senza boundary"));
    // The delimiter includes the CRLF before the dashes, so that line break belongs to the
    // delimiter and never to the preceding part's content.
    FDelimiter = "\r\n--" + boundary;
    FMatcher.setPattern(FDelimiter);
    FStart = withoutBrackets(HeaderParameter(ContentType, "start"));
    // A body may start with the delimiter itself: as though a line break came before it.
    FBuf = "\r\n";
}

bool TMultipartStreamReader::IsXmlType(const QByteArray &ContentType)
{
    const QByteArray type = MediaType(ContentType);
    return type == "text/xml" || type == "application/soap+xml";
}

int TMultipartStreamReader::Find(const QByteArray &ContentId) const
{
    for (int i = 0; i < FParts.size(); ++i)
        if (FParts[i].ContentId == ContentId)
            return i;
    return -1;
}

// The part named by start when it exists, else the first XML part, else the first part; -1 when
// there are no parts.
int TMultipartStreamReader::Root() const
{
    if (!FStart.isEmpty()) {
        const int i = Find(FStart);
        if (i >= 0)
            return i;
    }
    for (int i = 0; i < FParts.size(); ++i)
        if (IsXmlType(FParts[i].ContentType))
            return i;
    return FParts.isEmpty() ? -1 : 0;
}

// Length is counted even when there is no sink and the bytes are discarded.
void TMultipartStreamReader::Emit(const char *Data, qsizetype Size)
{
    if (Size <= 0)
        return;
    FParts.last().Length += Size;
    if (FSink)
        FSink->Write(Data, Size);
}

void TMultipartStreamReader::Feed(const char *Data, qsizetype Size)
{
    if (FState == TState::Epilogue || Size <= 0)
        return; // what follows the closing delimiter is not read
    FBuf.append(Data, Size);
    qsizetype pos = 0;
    while (pos < FBuf.size() && Step(pos)) {
    }
    // Consumed bytes are removed; what Step could not use yet stays for the next Feed.
    FBuf.remove(0, pos);
}

// One step from Pos; false when it needs more bytes.
bool TMultipartStreamReader::Step(qsizetype &Pos)
{
    // A delimiter may be split across two Feeds, so this many trailing bytes are kept back; for
    // "\r\n--b" (5 bytes) the last 4 stay in the buffer.
    const qsizetype keep = FDelimiter.size() - 1; // bytes that may begin a delimiter
    switch (FState) {
    case TState::Preamble: {
        const qsizetype at = FMatcher.indexIn(FBuf, Pos);
        if (at < 0) {
            // qMax keeps Pos from moving backwards when fewer than keep bytes remain after it.
            Pos = qMax(Pos, FBuf.size() - keep);
            return false;
        }
        Pos = at + FDelimiter.size();
        FState = TState::AfterDelimiter;
        return true;
    }
    case TState::AfterDelimiter: {
        const qsizetype left = FBuf.size() - Pos;
        if (left < 2)
            return false;
        // Two dashes right after the delimiter close the message; everything after is ignored.
        if (FBuf[Pos] == '-' && FBuf[Pos + 1] == '-') {
            FState = TState::Epilogue;
            Pos = FBuf.size();
            return false;
        }
        // Blanks may pad the delimiter's line, which ends with a line break.
        qsizetype i = Pos;
        while (i < FBuf.size() && (FBuf[i] == ' ' || FBuf[i] == '\t'))
            ++i;
        // A bound on padding, so a run of blanks cannot make the buffer grow without limit.
        if (i - Pos > 1000)
            throw Exception(kBadMultipart);
        if (FBuf.size() - i < 2)
            return false;
        if (FBuf[i] != '\r' || FBuf[i + 1] != '\n')
            throw Exception(kBadMultipart);
        // The part count is checked before a new part begins, so kMaxParts is never exceeded.
        if (FParts.size() >= kMaxParts)
            throw Exception(kBadMultipart);
        Pos = i + 2;
        FState = TState::Headers;
        return true;
    }
    case TState::Headers: {
        qsizetype content;
        QByteArray head;
        if (FBuf.size() - Pos < 2)
            return false;
        if (FBuf[Pos] == '\r' && FBuf[Pos + 1] == '\n') {
            content = Pos + 2; // no headers
        } else {
            const qsizetype end = FBuf.indexOf("\r\n\r\n", Pos);
            if (end < 0) {
                // Unfinished headers longer than kMaxPartHead are refused without waiting for the
                // rest.
                if (FBuf.size() - Pos > kMaxPartHead)
                    throw Exception(kBadMultipart);
                return false;
            }
            if (end - Pos > kMaxPartHead)
                throw Exception(kBadMultipart);
            head = FBuf.mid(Pos, end - Pos);
            content = end + 4;
        }
        // A delimiter inside the headers: the part has no content line at all.
        if (FMatcher.indexIn("\r\n" + head + "\r\n") >= 0)
            throw Exception(kBadMultipart);
        ReadPartHead(head);
        Pos = content;
        FState = TState::Body;
        return true;
    }
    case TState::Body: {
        const qsizetype at = FMatcher.indexIn(FBuf, Pos);
        if (at >= 0) {
            Emit(FBuf.constData() + Pos, at - Pos);
            FSink = nullptr;
            Pos = at + FDelimiter.size();
            FState = TState::AfterDelimiter;
            return true;
        }
        // Everything except the last keep bytes is safe to pass on, since no delimiter can start
        // before that point.
        const qsizetype safe = FBuf.size() - keep;
        if (safe > Pos) {
            Emit(FBuf.constData() + Pos, safe - Pos);
            Pos = safe;
        }
        return false;
    }
    case TState::Epilogue:
        Pos = FBuf.size();
        return false;
    }
    return false;
}

void TMultipartStreamReader::ReadPartHead(const QByteArray &Head)
{
    TMimePart part;
    QList<QByteArray> headers;
    // Lines starting with a blank continue the previous header; only Content-ID and Content-Type
    // are kept, a later duplicate replacing an earlier one.
    for (QByteArray line : Head.split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        if (!headers.isEmpty() && (line.startsWith(' ') || line.startsWith('\t')))
            headers.last() += ' ' + line.trimmed(); // folded line
        else
            headers.append(line);
    }
    for (const QByteArray &h : headers) {
        const qsizetype colon = h.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = h.left(colon).trimmed().toLower();
        const QByteArray value = h.mid(colon + 1).trimmed();
        if (name == "content-id")
            part.ContentId = withoutBrackets(value);
        else if (name == "content-type")
            part.ContentType = value;
    }
    FParts.append(part);
    // The sink is chosen once the headers are known; without a factory the content is only
    // counted.
    FSink = FFactory ? FFactory(FParts.last()) : nullptr;
}

void TMultipartStreamReader::Finish()
{
    // The closing delimiter must have been seen, with at least one part before it.
    if (FState != TState::Epilogue || FParts.isEmpty())
        throw Exception(kBadMultipart);
}

// ---- replies ----

TSoapReplyFrame SoapReplyFrame(const QString &Operation, bool Result, bool WithAttachment)
{
    // Head stops inside the open aParams element; the caller writes the escaped params between
    // Head and Tail.
    TSoapReplyFrame f;
    QByteArray &x = f.Head;
    x = envelopeHead();
    x += "<SOAP-ENV:Body SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n";
    const QByteArray element = "NS1:" + Operation.toLatin1() + "Response";
    x += "<" + element + " xmlns:NS1=\"" + SoapNamespace.toLatin1() + "\">";
    x += "<return xsi:type=\"xsd:boolean\">";
    x += Result ? "true" : "false";
    x += "</return><aParams xsi:type=\"xsd:string\">";
    f.Tail = "</aParams>";
    // Only this operation carries an Attachment element; its href matches the Content-ID that
    // MultipartReplyFrame gives the attachment.
    if (Operation == OpCommandAttachment)
        f.Tail += WithAttachment ? "<Attachment href=\"cid:attachment1\"/>" : "<Attachment xsi:nil=\"true\"/>";
    f.Tail += "</" + element + ">\r\n</SOAP-ENV:Body></SOAP-ENV:Envelope>\r\n";
    return f;
}

QByteArray SoapReplyEnvelope(const QString &Operation, bool Result, const QByteArray &Params, bool WithAttachment)
{
    const TSoapReplyFrame frame = SoapReplyFrame(Operation, Result, WithAttachment);
    QByteArray x;
    x.reserve(frame.Head.size() + Params.size() + frame.Tail.size());
    x += frame.Head;
    // The envelope's digits, plain ASCII, go as they stand; any other text is escaped.
    const bool plain = DigitRun(Params.constData(), Params.size()) == Params.size()
                       || std::all_of(Params.cbegin(), Params.cend(), [](char c) {
        return c >= 0x20 && c < 0x7F && c != '&' && c != '<' && c != '>' && c != '"';
    });
    if (plain)
        x += Params;
    else
        AppendXmlEscapedUtf8(x, FromAnsi(Params));
    x += frame.Tail;
    return x;
}

QByteArray SoapFaultEnvelope(const QString &Text)
{
    QByteArray x = envelopeHead();
    x += "<SOAP-ENV:Body><SOAP-ENV:Fault><faultcode>SOAP-ENV:Server</faultcode><faultstring>";
    // The fault text is escaped, so markup in it cannot break the envelope.
    AppendXmlEscapedUtf8(x, Text);
    x += "</faultstring></SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>\r\n";
    return x;
}

TMultipartFrame MultipartReplyFrame(const QByteArray &Envelope)
{
    const QByteArray boundary = "TaveloPart_" + randomHex(12);
    TMultipartFrame f;
    // start names the root part's Content-ID, so a reader picks the envelope as the root.
    f.ContentType = "multipart/related; type=\"text/xml\"; start=\"<rootpart>\"; boundary=\"" + boundary + "\"";
    // Head ends after the attachment's blank header line; the caller streams the attachment's
    // bytes and then Tail, the closing delimiter.
    f.Head = "--" + boundary + "\r\n"
             "Content-Type: text/xml; charset=utf-8\r\n"
             "Content-ID: <rootpart>\r\n"
             "\r\n"
             + Envelope + "\r\n--" + boundary + "\r\n"
             "Content-Type: application/octet-stream\r\n"
             "Content-Transfer-Encoding: binary\r\n"
             "Content-ID: <attachment1>\r\n"
             "\r\n";
    f.Tail = "\r\n--" + boundary + "--\r\n";
    return f;
}
