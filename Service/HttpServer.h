// The service's HTTP/1.1 server on QTcpServer: it reads each request with THttpRequestParser,
// streams the body to whatever the handler gives for it, and sends the reply through a
// per-connection reply sink, at once or later. It closes a connection that sits without a
// whole request for longer than the idle time or whose body comes too slowly, keeps the
// number of open connections under a cap, in all and from one client address (the oldest idle
// one closed first, a new one refused with 503 when none is idle), and closes the connection of
// every refused request once its reply is out. A connection whose replies wait unsent past a
// bound (a client that sends requests and reads no reply) is not read further until they drain.
//
// Everything runs on the thread that made the server.
#pragma once

#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <memory>

#include "HttpRequestParser.h"

class QTcpServer;
class QTcpSocket;
class THttpConnection;

// What a handler takes the body of a request into, piece by piece. Feed and Finish may raise
// std::exception; the request then carries the failure to the handler.
class THttpBodySink
{
public:
    virtual ~THttpBodySink() = default;
    virtual void Feed(const char *Data, qsizetype Size) = 0;
    virtual void Finish() = 0;
};

// Where the body of a reply streamed to the client comes from, piece by piece, on the server's
// thread, as the client reads it.
class THttpBodySource
{
public:
    virtual ~THttpBodySource() = default;
    // The body's length, known before its first byte goes.
    virtual qint64 Size() const = 0;
    // The next bytes, at most Max; empty when there are none left or they cannot be had (a body
    // shorter than its length closes the connection).
    virtual QByteArray Next(qint64 Max) = 0;
};

struct THttpServerRequest
{
    THttpRequestHead Head;
    QUrl Url;            // scheme, host (from the target or the Host header) and path
    QString Path;        // decoded
    QHostAddress LocalAddress;
    QHostAddress PeerAddress; // where the request came from
    quint16 LocalPort = 0;
    std::unique_ptr<THttpBodySink> Body; // given by the handler for the body; null: dropped
    QString BodyError;   // what the body sink raised; its bytes after that were dropped

    bool IsGet() const { return Head.Method == "GET"; }
    bool IsPost() const { return Head.Method == "POST"; }
};

// The door through which the reply to one request goes out. Use it on the server's thread,
// once; it may outlive the handler's call (a result computed elsewhere comes back to this
// thread, then goes out here). While it is owed, the connection reads no further request and
// is not idle; when the connection closed meanwhile, the reply is dropped.
class TReplySink
{
public:
    explicit TReplySink(THttpConnection *Connection, bool Close);
    ~TReplySink(); // a reply never sent: the connection is closed, not left waiting

    void Send(int Status, const QByteArray &ContentType, const QByteArray &Body);
    // The file between Head and Tail, streamed; false (nothing sent) when it cannot be opened.
    bool SendFile(const QString &Path, const QByteArray &ContentType, const QByteArray &Head, const QByteArray &Tail);
    // The same from a file opened for reading, whose descriptor it takes (closed in any case).
    bool SendFile(int Fd, const QByteArray &ContentType, const QByteArray &Head, const QByteArray &Tail);
    // Head, then the body that Source gives, streamed.
    void SendStream(int Status, const QByteArray &ContentType, const QByteArray &Head,
                    std::shared_ptr<THttpBodySource> Source);
    bool IsOpen() const;

private:
    QPointer<THttpConnection> FConnection;
    bool FClose;
    bool FSent = false;
};
using TReplySinkPtr = std::shared_ptr<TReplySink>;

class THttpHandler
{
public:
    virtual ~THttpHandler() = default;
    // The head of a request is in: set Request.Body to take its body (else it is dropped).
    virtual void BeginBody(THttpServerRequest &Request) = 0;
    // The request is whole: reply through the sink, now or later.
    virtual void Handle(THttpServerRequest &Request, TReplySinkPtr Reply) = 0;
    // The request is refused (Status 413; Request's head is whole): the reply to send before
    // the connection is closed.
    virtual void Refuse(const THttpServerRequest &Request, int Status, TReplySink &Reply) = 0;
};

struct THttpServerLimits
{
    qint64 MaxBody = 512LL * 1024 * 1024;
    int IdleSeconds = 30;
    int MaxConnections = 512;
    int MaxConnectionsPerAddress = 256; // one client address cannot take the whole table
    // A body must come at this rate on average once it has had its first seconds, or its
    // connection is closed: a body trickled a byte at a time would otherwise hold its place.
    int BodyGraceSeconds = 10;
    qint64 MinBodyBytesPerSecond = 1024;
};

class THttpServer : public QObject
{
public:
    THttpServer(THttpHandler &Handler, const THttpServerLimits &Limits, QObject *Parent = nullptr);
    ~THttpServer() override;

    bool Listen(const QHostAddress &Address, quint16 Port, QString &Error);
    quint16 Port() const;
    int ConnectionCount() const { return int(FConnections.size()); }

private:
    friend class THttpConnection;
    void OnNewConnection();
    void CheckIdle();
    // Makes room for one more connection from Peer; false when there is none to make.
    bool MakeRoom(const QHostAddress &Peer);
    void Forget(THttpConnection *Connection);

    THttpHandler &FHandler;
    THttpServerLimits FLimits;
    QTcpServer *FTcp = nullptr;
    QList<THttpConnection *> FConnections;
    QTimer FIdleTimer;
    QTimer FResumeAccept;
};
