// The service's reader of HTTP/1.1 requests, fed bytes as they arrive from the socket. It keeps
// in memory only the head of a request and the size line of a chunk, both capped; the body is
// handed back piece by piece as views into the caller's bytes, so a body of any size costs no
// memory here. Every limit is checked before a byte of the body is handed out: the declared
// length, and each chunk's size as its size line comes in.
//
// QtCore only, no sockets: the fuzz target feeds it straight.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QPair>

struct THttpRequestHead
{
    QByteArray Method;   // as sent ("GET", "POST")
    QByteArray Target;   // the request target ("/path?query")
    int MinorVersion = 1; // HTTP/1.x
    QList<QPair<QByteArray, QByteArray>> Headers; // names as sent, values trimmed
    bool Chunked = false;
    qint64 ContentLength = 0; // 0 when the request has no body; unknown (-1) while chunked
    bool KeepAlive = true;

    // The first header of that name (letter case does not count), empty when missing.
    QByteArray Header(QByteArrayView Name) const;
};

class THttpRequestParser
{
public:
    // What one step of Parse met.
    enum class TEvent {
        NeedMore, // every byte given was used; feed more
        Head,     // the head of a request is complete: Head() holds it
        Body,     // Body holds the next piece of the body
        End,      // the request is complete; the next call starts the next one
        Error,    // the request cannot be taken: ErrorStatus() says why; feed no more
    };

    static constexpr qsizetype kDefaultMaxHead = 64 * 1024;

    explicit THttpRequestParser(qint64 MaxBody, qsizetype MaxHead = kDefaultMaxHead);

    // Reads from Data[0, Size) until one event; Used is how many of those bytes it took (the
    // caller gives the rest again). On Body, the piece lies within Data.
    TEvent Parse(const char *Data, qsizetype Size, qsizetype &Used, QByteArrayView &Body);

    // After Head, and after an Error of 413 (the head was read whole): the request's head.
    const THttpRequestHead &Head() const { return FHead; }
    // 400 bad syntax, 413 body above the limit, 431 head above its cap, 501 a transfer coding
    // other than chunked, 505 an HTTP version other than 1.x.
    int ErrorStatus() const { return FErrorStatus; }
    // True between the first byte of a request and its end: the connection is not idle.
    bool InRequest() const { return FState != TState::Start; }
    // Bytes of body handed out for the current request.
    qint64 BodyReceived() const { return FBodyReceived; }

private:
    enum class TState { Start, Head, Body, ChunkSize, ChunkData, ChunkDataEnd, Trailer, Done, Failed };

    TEvent Fail(int Status);
    enum class TLine { Partial, Complete, TooLong };
    TLine TakeLine(const char *Data, qsizetype Size, qsizetype &Used, qsizetype Cap);
    TEvent ReadHead();
    bool ReadChunkSize(const QByteArray &Line, qint64 &Size);

    qint64 FMaxBody;
    qsizetype FMaxHead;
    TState FState = TState::Start;
    QByteArray FLine;          // the head so far, or the chunk's size line, or the trailer
    qsizetype FHeadBytes = 0;  // of the head, CRs and LFs included
    THttpRequestHead FHead;
    qint64 FRemaining = 0;     // of the body or of the current chunk
    qint64 FBodyReceived = 0;
    int FErrorStatus = 0;
};
