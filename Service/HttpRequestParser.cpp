/*
 * Parses HTTP/1.x requests incrementally from bytes the caller hands in, one call of Parse at a
 * time. Parse consumes what it can, reports how much through Used, and returns one event:
 * NeedMore, Head once the request line and headers are read, Body with a view into the caller's
 * own bytes, End, or Error with its status kept in FErrorStatus. A state machine leads from the
 * blank lines before a request, through the head, to a body framed by Content-Length or by chunks
 * and their trailer; FLine holds a line split across calls. Head and trailer bytes share the
 * FMaxHead cap and body bytes the FMaxBody cap. After End the next call starts a new request,
 * while Error stays for good.
 */
#include "HttpRequestParser.h"

#include <cstring>

namespace {

constexpr qsizetype kMaxChunkLine = 4096; // a size and its extensions

// The characters of an HTTP token; strchr also finds the string's terminating NUL, which is why C
// != '\0' is checked.
bool isTokenChar(char C)
{
    if ((C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9'))
        return true;
    return std::strchr("!#$%&'*+-.^_`|~", C) != nullptr && C != '\0';
}

// True only for one or more token characters; an empty name is not a token.
bool isToken(QByteArrayView Text)
{
    if (Text.isEmpty())
        return false;
    for (const char c : Text)
        if (!isTokenChar(c))
            return false;
    return true;
}

// A header value may hold visible characters, blanks and tabs, and bytes above 127.
bool isFieldValue(QByteArrayView Text)
{
    // Bytes below 0x20 other than tab, and DEL, make the value invalid; bytes from 0x80 up pass
    // unchecked.
    for (const char c : Text) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u == 0x7F)
            return false;
    }
    return true;
}

// The value without the blanks around it: only spaces and tabs count as blanks there, so that
// any other control character stays in and fails the value's check.
QByteArray trimmedBlanks(QByteArrayView Text)
{
    qsizetype begin = 0, end = Text.size();
    while (begin < end && (Text[begin] == ' ' || Text[begin] == '\t'))
        ++begin;
    while (end > begin && (Text[end - 1] == ' ' || Text[end - 1] == '\t'))
        --end;
    return Text.sliced(begin, end - begin).toByteArray();
}

// "0" to "999...": digits only, no sign, no blanks; false when it does not fit in 18 digits.
bool parseLength(QByteArrayView Text, qint64 &Value, bool &TooLarge)
{
    TooLarge = false;
    if (Text.isEmpty())
        return false;
    Value = 0;
    for (const char c : Text) {
        if (c < '0' || c > '9')
            return false;
        // Up to 18 digits fit, since 99999999999999999 × 10 + 9 stays within qint64; once Value
        // passes that bound, later digits only set TooLarge but are still checked. So "12ab"
        // returns false and a 19-digit number true with TooLarge, which ReadHead turns into 400
        // and 413.
        if (Value > 99999999999999999LL) {
            TooLarge = true;
            continue;
        }
        Value = Value * 10 + (c - '0');
    }
    return true;
}

// Whether a comma-separated header value holds Token as one item, blanks around items and case
// ignored: "Keep-Alive, Upgrade" holds "keep-alive".
bool containsToken(const QByteArray &List, QByteArrayView Token)
{
    for (const QByteArray &item : List.split(','))
        if (trimmedBlanks(item).compare(Token, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

} // namespace

// The first header of that name, case ignored; an empty array when there is none, so an absent
// header and an empty one look alike.
QByteArray THttpRequestHead::Header(QByteArrayView Name) const
{
    for (const auto &[name, value] : Headers)
        if (name.compare(Name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

THttpRequestParser::THttpRequestParser(qint64 MaxBody, qsizetype MaxHead) : FMaxBody(MaxBody), FMaxHead(MaxHead)
{
}

// Failed is final: every later call of Parse returns Error at once.
THttpRequestParser::TEvent THttpRequestParser::Fail(int Status)
{
    FState = TState::Failed;
    FErrorStatus = Status;
    FLine.clear();
    return TEvent::Error;
}

// Appends Data up to and including the first line feed to FLine, and adds what it took to
// Used; TooLong when FLine would pass Cap.
THttpRequestParser::TLine THttpRequestParser::TakeLine(const char *Data, qsizetype Size, qsizetype &Used,
                                                       qsizetype Cap)
{
    // On TooLong nothing is appended and Used is unchanged; a Partial line takes all of Size and
    // waits for more bytes.
    const void *lf = std::memchr(Data, '\n', size_t(Size));
    const qsizetype n = lf ? static_cast<const char *>(lf) - Data + 1 : Size;
    if (FLine.size() + n > Cap)
        return TLine::TooLong;
    FLine.append(Data, n);
    Used += n;
    return lf ? TLine::Complete : TLine::Partial;
}

THttpRequestParser::TEvent THttpRequestParser::Parse(const char *Data, qsizetype Size, qsizetype &Used,
                                                     QByteArrayView &Body)
{
    // Used and Body describe this call only; bytes past Used belong to the next call, such as a
    // pipelined request after a body.
    Used = 0;
    Body = {};
    for (;;) {
        if (FState == TState::Failed)
            return TEvent::Error;
        // The reset happens here, not when End is returned, so FHead keeps the finished request
        // until the caller's next call.
        if (FState == TState::Done) {
            // The next request starts on the next call.
            FState = TState::Start;
            FHead = THttpRequestHead();
            FBodyReceived = 0;
            FHeadBytes = 0;
        }
        // Checked before any bytes are needed, so a body of length 0, or the end of a body, yields
        // End even when no bytes are left.
        if (FState == TState::Body && FRemaining == 0) {
            FState = TState::Done;
            return TEvent::End;
        }
        if (Used >= Size)
            return TEvent::NeedMore;
        const char *p = Data + Used;
        const qsizetype left = Size - Used;

        switch (FState) {
        case TState::Start:
            // Blank lines before a request are allowed (a client may end its previous body
            // with an extra line break); they count towards the head's cap.
            if (*p == '\r' || *p == '\n') {
                ++Used;
                if (++FHeadBytes > FMaxHead)
                    return Fail(431);
                continue;
            }
            FState = TState::Head;
            FLine.clear();
            continue;

        case TState::Head: {
            // The whole head gathers in FLine one line at a time; its cap is what the blank lines
            // before it left of FMaxHead.
            const TLine line = TakeLine(p, left, Used, FMaxHead - FHeadBytes);
            if (line == TLine::TooLong)
                return Fail(431);
            if (line == TLine::Partial)
                continue;
            // The head ends with an empty line.
            const qsizetype size = FLine.size();
            // The last line taken is empty when FLine ends in "\n\n" or "\n\r\n"; Start has
            // already skipped line breaks, so the head cannot begin with one.
            const bool emptyLine = (size >= 2 && FLine[size - 2] == '\n')
                                   || (size >= 3 && FLine[size - 2] == '\r' && FLine[size - 3] == '\n');
            if (!emptyLine)
                continue;
            FHeadBytes += FLine.size();
            const TEvent e = ReadHead();
            FLine.clear();
            return e;
        }

        case TState::Body: {
            // Hands out at most what is left of Content-Length; the rest of Data stays unused for
            // the next request.
            const qsizetype n = qsizetype(qMin<qint64>(FRemaining, left));
            Body = QByteArrayView(p, n);
            Used += n;
            FRemaining -= n;
            FBodyReceived += n;
            return TEvent::Body;
        }

        case TState::ChunkSize: {
            const TLine line = TakeLine(p, left, Used, kMaxChunkLine);
            if (line == TLine::TooLong)
                return Fail(400);
            if (line == TLine::Partial)
                continue;
            qint64 size = 0;
            if (!ReadChunkSize(FLine, size))
                return FState == TState::Failed ? TEvent::Error : Fail(400);
            FLine.clear();
            // A chunk of size 0 ends the data; its trailer follows.
            if (size == 0) {
                FState = TState::Trailer;
            } else {
                FRemaining = size;
                FState = TState::ChunkData;
            }
            continue;
        }

        case TState::ChunkData: {
            const qsizetype n = qsizetype(qMin<qint64>(FRemaining, left));
            Body = QByteArrayView(p, n);
            Used += n;
            FRemaining -= n;
            FBodyReceived += n;
            if (FRemaining == 0)
                FState = TState::ChunkDataEnd;
            return TEvent::Body;
        }

        case TState::ChunkDataEnd: {
            // The line break after a chunk's data, and nothing else.
            const TLine line = TakeLine(p, left, Used, 2);
            // With a cap of 2, "x\r\n" is refused as too long before its line feed is reached.
            if (line == TLine::TooLong)
                return Fail(400);
            if (line == TLine::Partial)
                continue;
            if (FLine != "\r\n" && FLine != "\n")
                return Fail(400);
            FLine.clear();
            FState = TState::ChunkSize;
            continue;
        }

        case TState::Trailer: {
            // Trailer fields are read and dropped; they count towards the head's cap.
            const TLine line = TakeLine(p, left, Used, FMaxHead - FHeadBytes);
            if (line == TLine::TooLong)
                return Fail(431);
            if (line == TLine::Partial)
                continue;
            FHeadBytes += FLine.size();
            const bool empty = FLine == "\r\n" || FLine == "\n";
            // Each trailer line needs a token name right before its colon; the empty line ends the
            // request.
            if (!empty && (FLine.indexOf(':') <= 0 || !isToken(QByteArrayView(FLine).first(FLine.indexOf(':')))))
                return Fail(400);
            FLine.clear();
            if (empty) {
                FState = TState::Done;
                return TEvent::End;
            }
            continue;
        }

        case TState::Done:
        case TState::Failed:
            break;
        }
    }
}

bool THttpRequestParser::ReadChunkSize(const QByteArray &Line, qint64 &Size)
{
    // Drops the line end, any extensions from ';' on and the blanks before them, leaving only the
    // hex digits.
    QByteArrayView text(Line);
    if (text.endsWith('\n'))
        text.chop(1);
    if (text.endsWith('\r'))
        text.chop(1);
    const qsizetype semi = text.indexOf(';');
    QByteArrayView digits = semi < 0 ? text : text.first(semi);
    while (digits.endsWith(' ') || digits.endsWith('\t'))
        digits.chop(1);
    if (digits.isEmpty())
        return false;
    Size = 0;
    for (const char c : digits) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            return false;
        // Past (FMaxBody >> 4) + 1, one more digit must exceed FMaxBody, so a long run of digits
        // is refused before it can overflow. With FMaxBody 0x100000 the bound is 65537, and 65538
        // × 16 is already over.
        if (Size > (FMaxBody >> 4) + 1) {
            // Past the limit however the remaining digits go: refused before anything else.
            Fail(413);
            return false;
        }
        Size = Size * 16 + v;
    }
    // What follows the digits may hold only blanks, ';', '=', quotes and token characters; the
    // extensions themselves are not read.
    for (const char c : text.sliced(digits.size()))
        if (!(c == ';' || c == ' ' || c == '\t' || c == '=' || c == '"' || isTokenChar(c)))
            return false;
    // The limit counts the whole body: this chunk must fit in what earlier chunks left of
    // FMaxBody.
    if (Size > FMaxBody - FBodyReceived) {
        Fail(413);
        return false;
    }
    return true;
}

THttpRequestParser::TEvent THttpRequestParser::ReadHead()
{
    // The head splits into lines on LF; a CR before each LF and the empty lines at the end are
    // dropped.
    QList<QByteArray> lines = FLine.split('\n');
    for (QByteArray &line : lines)
        if (line.endsWith('\r'))
            line.chop(1);
    while (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    if (lines.isEmpty())
        return Fail(400);

    // METHOD SP target SP HTTP/1.x
    const QByteArray &request = lines.first();
    // Exactly three words separated by single spaces; two spaces in a row make a fourth, empty
    // word and fail.
    const QList<QByteArray> words = request.split(' ');
    if (words.size() != 3 || !isToken(words[0]) || words[1].isEmpty())
        return Fail(400);
    for (const char c : words[1])
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F)
            return Fail(400);
    const QByteArray &version = words[2];
    // Only HTTP/d.d is well formed; a well-formed major version other than 1, as in HTTP/2.0, gets
    // 505.
    if (version.size() != 8 || !version.startsWith("HTTP/") || version[6] != '.' || version[5] < '0'
        || version[5] > '9' || version[7] < '0' || version[7] > '9')
        return Fail(400);
    if (version[5] != '1')
        return Fail(505);
    FHead.Method = words[0];
    FHead.Target = words[1];
    FHead.MinorVersion = version[7] - '0';

    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray &line = lines[i];
        const qsizetype colon = line.indexOf(':');
        // No folded lines, no blank before the colon: both let two readers see two heads.
        if (colon <= 0 || !isToken(QByteArrayView(line).first(colon)))
            return Fail(400);
        const QByteArray value = trimmedBlanks(QByteArrayView(line).sliced(colon + 1));
        if (!isFieldValue(value))
            return Fail(400);
        FHead.Headers.append({line.left(colon), value});
    }

    // The framing of the body: chunked, a length, or none.
    bool hasLength = false;
    qint64 length = 0;
    QByteArray codings;
    // Repeated Content-Length headers must all agree; Transfer-Encoding values are joined with
    // commas across all its headers.
    for (const auto &[name, value] : FHead.Headers) {
        if (name.compare("content-length", Qt::CaseInsensitive) == 0) {
            qint64 v = 0;
            bool tooLarge = false;
            if (!parseLength(value, v, tooLarge))
                return Fail(400);
            if (tooLarge)
                return Fail(413);
            if (hasLength && v != length)
                return Fail(400);
            hasLength = true;
            length = v;
        } else if (name.compare("transfer-encoding", Qt::CaseInsensitive) == 0) {
            codings += codings.isEmpty() ? value : "," + value;
        }
    }
    // Transfer-Encoding together with Content-Length is refused, and only "chunked" alone is
    // accepted: "gzip, chunked" gets 501, "chunked, gzip" 400.
    if (!codings.isEmpty()) {
        if (hasLength)
            return Fail(400);
        const QByteArray only = trimmedBlanks(codings).toLower();
        if (only != "chunked")
            return Fail(only.endsWith("chunked") ? 501 : 400);
        FHead.Chunked = true;
        FHead.ContentLength = -1;
    } else {
        FHead.ContentLength = length;
    }
    // A chunked body has ContentLength -1 and is checked chunk by chunk in ReadChunkSize instead.
    if (FHead.ContentLength > FMaxBody)
        return Fail(413);

    const QByteArray connection = FHead.Header("connection");
    // HTTP/1.1 keeps the connection unless Connection lists close; HTTP/1.0 keeps it only when
    // Connection lists keep-alive.
    FHead.KeepAlive = FHead.MinorVersion >= 1 ? !containsToken(connection, "close")
                                              : containsToken(connection, "keep-alive");

    FBodyReceived = 0;
    // A head without Content-Length enters Body with 0 remaining, which the next call ends at
    // once.
    if (FHead.Chunked) {
        FState = TState::ChunkSize;
    } else {
        FRemaining = FHead.ContentLength;
        FState = TState::Body;
    }
    return TEvent::Head;
}
