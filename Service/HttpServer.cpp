#include "HttpServer.h"

#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <functional>
#include <memory>
#include <unistd.h>

#include "ServiceLog.h"
#include "ConnectionRoom.h"
#include "SysText.h"

#ifdef Q_OS_LINUX
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace {

constexpr qint64 kReadChunk = 64 * 1024;     // one read from the socket
constexpr qint64 kReadBuffer = 256 * 1024;   // what the socket may hold unread
constexpr qint64 kFileChunk = 256 * 1024;    // one read from a file being sent
constexpr qint64 kHighWater = 1024 * 1024;   // bytes queued on the socket before waiting; past
                                             // it no further request is read either
constexpr int kLingerMs = 2000;              // a closing connection drops what still comes for this long

QByteArray reasonOf(int Status)
{
    switch (Status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Internal Server Error";
    }
}

QByteArray responseHead(int Status, const QByteArray &ContentType, qint64 Length, bool Close)
{
    QByteArray h = "HTTP/1.1 " + QByteArray::number(Status) + ' ' + reasonOf(Status) + "\r\n";
    h += "Content-Type: " + ContentType + "\r\n";
    h += "Content-Length: " + QByteArray::number(Length) + "\r\n";
    h += "X-Content-Type-Options: nosniff\r\n";
    h += Close ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
    h += "\r\n";
    return h;
}

QByteArray plainRefusal(int Status)
{
    switch (Status) {
    case 431: return "Intestazioni della richiesta troppo grandi\n";
    case 413: return "Richiesta troppo grande\n";
    case 501: return "Codifica del corpo non supportata\n";
    case 503: return "Servizio occupato: riprovare più tardi\n";
    case 505: return "Versione HTTP non supportata\n";
    default: return "Richiesta non valida\n";
    }
}

// A file between two framing texts: the head is sent by the sender, the file and the tail are
// the source's.
class TFileBodySource : public THttpBodySource
{
public:
    TFileBodySource(std::unique_ptr<QFile> File, QByteArray Tail) : FFile(std::move(File)), FTail(std::move(Tail))
    {
        FRemaining = FFile->size();
    }
    qint64 Size() const override { return FFile->size() + FTail.size(); }
    QByteArray Next(qint64 Max) override
    {
        if (FRemaining > 0) {
            const QByteArray chunk = FFile->read(qMin(Max, FRemaining));
            if (chunk.isEmpty()) {
                // The file shrank or failed: the length already sent cannot be kept.
                qWarning("tavelo-service: file ended early while sending, connection dropped");
                FRemaining = 0;
                FTailSent = true;
                return {};
            }
            FRemaining -= chunk.size();
            return chunk;
        }
        if (FTailSent)
            return {};
        FTailSent = true;
        return FTail;
    }

private:
    std::unique_ptr<QFile> FFile;
    QByteArray FTail;
    qint64 FRemaining = 0;
    bool FTailSent = false;
};

// Sends a body that a source gives piece by piece, after its head, without holding more than a
// bounded amount of it in memory: the next piece is asked for when the socket has drained below
// the high-water mark.
class TBodySender : public QObject
{
public:
    TBodySender(QTcpSocket *Socket, std::shared_ptr<THttpBodySource> Source, std::function<void(bool)> Done)
        : QObject(Socket), FSocket(Socket), FSource(std::move(Source)), FDone(std::move(Done))
    {
        FRemaining = FSource->Size();
    }

    void Start(const QByteArray &Head)
    {
        FSocket->write(Head);
        connect(FSocket, &QTcpSocket::bytesWritten, this, &TBodySender::Pump);
        Pump();
    }

private:
    void Pump()
    {
        while (!FFinished && FSocket->bytesToWrite() < kHighWater) {
            if (FRemaining <= 0) {
                End(FRemaining == 0);
                return;
            }
            const QByteArray chunk = FSource->Next(qMin(kFileChunk, FRemaining));
            if (chunk.isEmpty() || chunk.size() > FRemaining) {
                // The body is not the length already sent.
                End(false);
                return;
            }
            FSocket->write(chunk);
            FRemaining -= chunk.size();
        }
    }

    void End(bool Whole)
    {
        FFinished = true;
        disconnect(FSocket, nullptr, this, nullptr);
        deleteLater();
        FSource.reset();
        FDone(Whole);
    }

    QTcpSocket *FSocket;
    std::shared_ptr<THttpBodySource> FSource;
    std::function<void(bool)> FDone;
    qint64 FRemaining = 0;
    bool FFinished = false;
};

QUrl requestUrl(const THttpRequestHead &Head, const QHostAddress &Local, quint16 LocalPort)
{
    const QString target = QString::fromLatin1(Head.Target);
    QUrl url;
    if (target.startsWith(u'/')) {
        const QByteArray host = Head.Header("host");
        if (!host.isEmpty())
            url = QUrl(QStringLiteral("http://") + QString::fromLatin1(host) + target, QUrl::StrictMode);
        if (!url.isValid() || url.host().isEmpty()) {
            url = QUrl(target, QUrl::TolerantMode);
            QString h = Local.toString();
            if (Local.protocol() == QAbstractSocket::IPv6Protocol)
                h = u'[' + h + u']';
            url = QUrl(QStringLiteral("http://%1:%2").arg(h).arg(LocalPort) + target, QUrl::TolerantMode);
        }
    } else {
        url = QUrl(target, QUrl::StrictMode); // the absolute form, through a proxy
    }
    return url;
}

} // namespace

// ---- one connection ----

class THttpConnection : public QObject
{
public:
    THttpConnection(THttpServer &Server, QTcpSocket *Socket)
        : FServer(Server), FSocket(Socket), FParser(Server.FLimits.MaxBody)
    {
        Socket->setParent(this);
        Socket->setReadBufferSize(kReadBuffer);
        FPeer = PlainAddress(Socket->peerAddress());
        FActivity.start();
        connect(Socket, &QTcpSocket::readyRead, this, &THttpConnection::OnReadyRead);
        connect(Socket, &QTcpSocket::bytesWritten, this, &THttpConnection::OnBytesWritten);
        connect(Socket, &QTcpSocket::disconnected, this, &THttpConnection::Drop);
        FLinger.setSingleShot(true);
        connect(&FLinger, &QTimer::timeout, this, &THttpConnection::Drop);
    }

    // Whether closing it loses nothing: no request begun, no reply owed or going out.
    bool IsIdle() const
    {
        return FLingering || (!FOwed && !FSending && !FParser.InRequest() && FPendingAt >= FPending.size()
                              && FSocket->bytesAvailable() == 0);
    }
    qint64 IdleMs() const { return FActivity.elapsed(); }
    bool TimedOut(int IdleSeconds) const
    {
        return !FOwed && !FLingering && FActivity.elapsed() > qint64(IdleSeconds) * 1000;
    }
    // A body that comes slower than the least rate, once past its first seconds.
    bool BodyTooSlow(const THttpServerLimits &Limits) const
    {
        if (!FInBody || FOwed || FLingering)
            return false;
        const qint64 ms = FBodyClock.elapsed();
        return ms > qint64(Limits.BodyGraceSeconds) * 1000 && FParser.BodyReceived() * 1000 < Limits.MinBodyBytesPerSecond * ms;
    }
    const QHostAddress &Peer() const { return FPeer; }

    void Drop()
    {
        if (FDropped)
            return;
        FDropped = true;
        FLinger.stop();
        FServer.Forget(this);
        FSocket->abort();
        deleteLater();
    }

    // A refusal before any request is read (the server is full).
    void RefuseAtOnce(int Status)
    {
        FOwed = true;
        TReplySink sink(this, true);
        sink.Send(Status, "text/plain; charset=utf-8", plainRefusal(Status));
    }

    void Write(int Status, const QByteArray &ContentType, const QByteArray &Body, bool Close)
    {
        // Two writes: the socket keeps the body's own bytes rather than a copy behind the head.
        // Both go to the system at once, as far as it takes them: left to the event loop, they
        // would wait for it to come round once for each, however busy it is.
        FSocket->write(responseHead(Status, ContentType, Body.size(), Close));
        FSocket->write(Body);
        FSocket->flush();
        ReplyDone(Close);
    }

    // The body from Source, after Head.
    void WriteStream(int Status, const QByteArray &ContentType, const QByteArray &Head,
                     std::shared_ptr<THttpBodySource> Source, bool Close)
    {
        const qint64 length = Head.size() + Source->Size();
        FSending = true;
        auto *sender = new TBodySender(FSocket, std::move(Source), [this, Close](bool Whole) {
            FSending = false;
            if (Whole)
                ReplyDone(Close);
            else
                Drop();
        });
        sender->Start(responseHead(Status, ContentType, length, Close) + Head);
    }

    void ReplyNeverSent()
    {
        if (FOwed)
            Drop();
    }

private:
    void OnReadyRead()
    {
#ifdef Q_OS_LINUX
        // Acknowledge at once: a client that sends the head and the body of a request in two
        // writes would otherwise wait for the delayed acknowledgement before sending the body.
        const int one = 1;
        ::setsockopt(int(FSocket->socketDescriptor()), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
#endif
        Pump();
    }

    void OnBytesWritten()
    {
        // Replies going out, a file or those queued for a client that reads them slowly: not idle.
        FActivity.restart();
        if (FLingering && FSocket->bytesToWrite() == 0)
            ShutDownWriting();
        else if (FHeldBack && FSocket->bytesToWrite() <= kHighWater)
            Pump(); // the client read its replies: its next requests are read
    }

    void Pump()
    {
        if (FInPump || FDropped)
            return;
        FInPump = true;
        PumpRequests();
        FInPump = false;
    }

    void PumpRequests()
    {
        for (;;) {
            if (FDropped)
                return;
            if (FLingering) {
                // Whatever still comes for a refused request is read and dropped.
                while (FSocket->bytesAvailable() > 0 && FSocket->skip(FSocket->bytesAvailable()) > 0) {
                }
                return;
            }
            if (FOwed || FSending)
                return; // the next request waits for this reply
            // Replies the client does not read are not piled up without end: the next request
            // is read once they have gone out.
            FHeldBack = !FInBody && FSocket->bytesToWrite() > kHighWater;
            if (FHeldBack)
                return;
            qsizetype used = 0;
            QByteArrayView body;
            const THttpRequestParser::TEvent event =
                FParser.Parse(FPending.constData() + FPendingAt, FPending.size() - FPendingAt, used, body);
            FPendingAt += used;
            switch (event) {
            case THttpRequestParser::TEvent::NeedMore:
                FPending = FSocket->read(kReadChunk);
                FPendingAt = 0;
                if (FPending.isEmpty())
                    return;
                break;
            case THttpRequestParser::TEvent::Head: BeginRequest(); break;
            case THttpRequestParser::TEvent::Body: TakeBody(body); break;
            case THttpRequestParser::TEvent::End: EndRequest(); break;
            case THttpRequestParser::TEvent::Error: Refuse(FParser.ErrorStatus()); return;
            }
        }
    }

    void BeginRequest()
    {
        FRequest = THttpServerRequest();
        FRequest.Head = FParser.Head();
        FRequest.LocalAddress = FSocket->localAddress();
        FRequest.PeerAddress = FSocket->peerAddress();
        FRequest.LocalPort = FSocket->localPort();
        FRequest.Url = requestUrl(FRequest.Head, FRequest.LocalAddress, FRequest.LocalPort);
        FRequest.Path = FRequest.Url.path(QUrl::FullyDecoded);
        FInBody = FRequest.Head.ContentLength != 0;
        FBodyClock.start();
        // A client that asks first sends the body once told to: the head passed every limit.
        const THttpRequestHead &h = FRequest.Head;
        if (h.MinorVersion >= 1 && h.ContentLength != 0 && h.Header("expect").compare("100-continue", Qt::CaseInsensitive) == 0)
            FSocket->write("HTTP/1.1 100 Continue\r\n\r\n");
        try {
            FServer.FHandler.BeginBody(FRequest);
        } catch (const std::exception &e) {
            FRequest.Body.reset();
            FRequest.BodyError = MessageOf(e);
        }
    }

    void TakeBody(QByteArrayView Piece)
    {
        FActivity.restart(); // a body coming in is not idle
        if (!FRequest.Body)
            return;
        try {
            FRequest.Body->Feed(Piece.data(), Piece.size());
        } catch (const std::exception &e) {
            FRequest.Body.reset(); // what it made so far goes with it
            FRequest.BodyError = MessageOf(e);
        }
    }

    void EndRequest()
    {
        FInBody = false;
        if (FRequest.Body) {
            try {
                FRequest.Body->Finish();
            } catch (const std::exception &e) {
                FRequest.Body.reset();
                FRequest.BodyError = MessageOf(e);
            }
        }
        FOwed = true;
        // The request is the handler's now: the connection goes on to the next one as soon as
        // the reply is out, which may be before the handler returns.
        THttpServerRequest request = std::move(FRequest);
        FRequest = THttpServerRequest();
        auto sink = std::make_shared<TReplySink>(this, !request.Head.KeepAlive);
        try {
            FServer.FHandler.Handle(request, sink);
        } catch (const std::exception &e) {
            qWarning("tavelo-service: request failed: %s", LogSafeText(e.what()).constData());
            if (sink->IsOpen())
                sink->Send(500, "text/plain; charset=utf-8", "Errore interno del servizio\n");
        }
    }

    void Refuse(int Status)
    {
        if (Status == 413 && !FParser.Head().Target.isEmpty()) {
            FRequest.Head = FParser.Head();
            FRequest.Url = requestUrl(FRequest.Head, FSocket->localAddress(), FSocket->localPort());
            FRequest.Path = FRequest.Url.path(QUrl::FullyDecoded);
        }
        FRequest.Body.reset(); // an upload cut short leaves no file behind
        FInBody = false;
        FOwed = true;
        TReplySink sink(this, true);
        if (Status == 413 && !FRequest.Head.Target.isEmpty())
            FServer.FHandler.Refuse(FRequest, Status, sink);
        if (sink.IsOpen())
            sink.Send(Status, "text/plain; charset=utf-8", plainRefusal(Status));
    }

    void ReplyDone(bool Close)
    {
        FOwed = false;
        FActivity.restart();
        FRequest = THttpServerRequest();
        if (Close) {
            StartLinger();
            return;
        }
        // The next request may already be here, read or not; the current call may come
        // from inside Pump.
        QMetaObject::invokeMethod(this, &THttpConnection::Pump, Qt::QueuedConnection);
    }

    // Closing after a reply: no more is written, what still comes in is dropped for a moment
    // (closing with unread bytes would reset the connection and could lose the reply), then
    // the connection goes.
    void StartLinger()
    {
        FLingering = true;
        FLinger.start(kLingerMs);
        if (FSocket->bytesToWrite() == 0)
            ShutDownWriting();
        QMetaObject::invokeMethod(this, &THttpConnection::Pump, Qt::QueuedConnection);
    }

    void ShutDownWriting()
    {
        if (FShutDown)
            return;
        FShutDown = true;
#ifdef Q_OS_LINUX
        ::shutdown(int(FSocket->socketDescriptor()), SHUT_WR);
#else
        FSocket->disconnectFromHost();
#endif
    }

    THttpServer &FServer;
    QTcpSocket *FSocket;
    THttpRequestParser FParser;
    THttpServerRequest FRequest;
    QByteArray FPending;       // read from the socket, not yet parsed
    qsizetype FPendingAt = 0;
    QElapsedTimer FActivity;   // since the last reply, or the last byte of a body in or a reply out
    QElapsedTimer FBodyClock;  // since the head of the request whose body is coming
    QHostAddress FPeer;
    QTimer FLinger;
    bool FOwed = false;
    bool FSending = false;
    bool FLingering = false;
    bool FShutDown = false;
    bool FInPump = false;
    bool FDropped = false;
    bool FInBody = false;      // a request's body is coming
    bool FHeldBack = false;    // no request is read until the replies unsent drain

    friend class TReplySink;
};

// ---- the reply sink ----

TReplySink::TReplySink(THttpConnection *Connection, bool Close) : FConnection(Connection), FClose(Close)
{
}

TReplySink::~TReplySink()
{
    if (!FSent && FConnection)
        FConnection->ReplyNeverSent();
}

bool TReplySink::IsOpen() const
{
    return !FSent && FConnection && !FConnection->FDropped;
}

void TReplySink::Send(int Status, const QByteArray &ContentType, const QByteArray &Body)
{
    if (!IsOpen())
        return;
    FSent = true;
    FConnection->Write(Status, ContentType, Body, FClose);
}

bool TReplySink::SendFile(const QString &Path, const QByteArray &ContentType, const QByteArray &Head,
                          const QByteArray &Tail)
{
    if (!IsOpen())
        return true; // nobody to send it to
    auto file = std::make_unique<QFile>(Path);
    if (!file->open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return false;
    SendStream(200, ContentType, Head, std::make_shared<TFileBodySource>(std::move(file), Tail));
    return true;
}

bool TReplySink::SendFile(int Fd, const QByteArray &ContentType, const QByteArray &Head, const QByteArray &Tail)
{
    auto file = std::make_unique<QFile>();
    if (Fd < 0 || !file->open(Fd, QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        if (Fd >= 0)
            ::close(Fd);
        return false;
    }
    if (!IsOpen())
        return true; // nobody to send it to; the file closes
    SendStream(200, ContentType, Head, std::make_shared<TFileBodySource>(std::move(file), Tail));
    return true;
}

void TReplySink::SendStream(int Status, const QByteArray &ContentType, const QByteArray &Head,
                            std::shared_ptr<THttpBodySource> Source)
{
    if (!IsOpen())
        return;
    FSent = true;
    FConnection->WriteStream(Status, ContentType, Head, std::move(Source), FClose);
}

// ---- the server ----

THttpServer::THttpServer(THttpHandler &Handler, const THttpServerLimits &Limits, QObject *Parent)
    : QObject(Parent), FHandler(Handler), FLimits(Limits)
{
    FIdleTimer.setInterval(qBound(50, FLimits.IdleSeconds * 250, 1000));
    connect(&FIdleTimer, &QTimer::timeout, this, &THttpServer::CheckIdle);
    FResumeAccept.setSingleShot(true);
    FResumeAccept.setInterval(200);
    connect(&FResumeAccept, &QTimer::timeout, this, [this] {
        if (FTcp)
            FTcp->resumeAccepting();
    });
}

THttpServer::~THttpServer()
{
    // Connections first: their replies and files belong to the handler, which outlives us.
    const QList<THttpConnection *> open = FConnections;
    FConnections.clear();
    for (THttpConnection *c : open)
        delete c;
}

bool THttpServer::Listen(const QHostAddress &Address, quint16 Port, QString &Error)
{
    FTcp = new QTcpServer(this);
    FTcp->setListenBacklogSize(ServiceListenBacklog);
    if (!FTcp->listen(Address, Port)) {
        Error = QStringLiteral("Impossibile mettersi in ascolto su %1:%2: %3")
                    .arg(Address.toString())
                    .arg(Port)
                    .arg(FTcp->errorString());
        delete FTcp;
        FTcp = nullptr;
        return false;
    }
    FTcp->setMaxPendingConnections(64);
    connect(FTcp, &QTcpServer::newConnection, this, &THttpServer::OnNewConnection);
    connect(FTcp, &QTcpServer::acceptError, this, [this](QAbstractSocket::SocketError) {
        // Out of descriptors, most likely: wait a little rather than spin on the listening socket.
        qWarning("tavelo-service: cannot accept a connection: %s", qPrintable(FTcp->errorString()));
        FTcp->pauseAccepting();
        FResumeAccept.start();
    });
    FIdleTimer.start();
    return true;
}

quint16 THttpServer::Port() const
{
    return FTcp ? FTcp->serverPort() : 0;
}

void THttpServer::OnNewConnection()
{
    while (QTcpSocket *socket = FTcp->nextPendingConnection()) {
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        const bool full = !MakeRoom(PlainAddress(socket->peerAddress()));
        auto *connection = new THttpConnection(*this, socket);
        FConnections.append(connection);
        if (full)
            connection->RefuseAtOnce(503);
    }
}

// Room is made by closing the connection idle for longest: the address's own when it has its
// share, else any.
bool THttpServer::MakeRoom(const QHostAddress &Peer)
{
    for (;;) {
        bool room = false;
        THttpConnection *drop = ConnectionToClose(
            FConnections, Peer, FLimits.MaxConnections, FLimits.MaxConnectionsPerAddress,
            [](const THttpConnection *C) { return C->Peer(); }, [](const THttpConnection *C) { return C->IsIdle(); },
            [](const THttpConnection *C) { return C->IdleMs(); }, room);
        if (room)
            return true;
        if (!drop)
            return false;
        drop->Drop();
    }
}

void THttpServer::CheckIdle()
{
    const QList<THttpConnection *> open = FConnections;
    for (THttpConnection *c : open)
        if (c->TimedOut(FLimits.IdleSeconds) || c->BodyTooSlow(FLimits))
            c->Drop();
}

void THttpServer::Forget(THttpConnection *Connection)
{
    FConnections.removeOne(Connection);
}
