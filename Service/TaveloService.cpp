#include "TaveloService.h"
#include "MediaHub.h"
#include "Repeater.h"

#include <QAtomicInt>
#include <QDir>
#include <QFile>
#include <QHttpServerRequest>
#include <QPointer>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryFile>
#include <QUrl>
#include <functional>

#ifdef Q_OS_LINUX
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include "CommandDispatcher.h"
#include "ServiceDb.h"
#include "SoapWire.h"
#include "SysText.h"
#include "TipiTVLO.h"
#include "WebPages.h"

namespace {

const QString kModule = QStringLiteral("/Tavelo_SERVER.dll");
const QString kInternal = QStringLiteral("Errore interno del servizio: riprovare più tardi.");
const QString kNoAttachment = QStringLiteral("Richiesta non valida: l'allegato \"%1\" non è nel messaggio");
const QString kUnknownOperation = QStringLiteral("Richiesta non valida: operazione \"%1\" sconosciuta");
const QString kNoParams = QStringLiteral("Richiesta non valida: manca il parametro aParams");
const QString kUploadNotSaved = QStringLiteral("Impossibile salvare il file ricevuto sul server");
const QString kFileNotRead = QStringLiteral("Impossibile leggere il file richiesto sul server");
const char *const kReplyPending = "tavelo-reply-pending"; // a socket's property while its reply waits

constexpr qint64 kChunk = 256 * 1024;       // one read from the file being sent
constexpr qint64 kHighWater = 1024 * 1024;  // bytes queued on the socket before waiting
constexpr qsizetype kHeaderPeek = 16 * 1024;

QByteArray reasonOf(int Status)
{
    switch (Status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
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

void writeResponse(QTcpSocket *Socket, int Status, const QByteArray &ContentType, const QByteArray &Body, bool Close)
{
    Socket->write(responseHead(Status, ContentType, Body.size(), Close) + Body);
    if (Close)
        Socket->disconnectFromHost();
}

void writeFault(QTcpSocket *Socket, const QString &Text, bool Close)
{
    writeResponse(Socket, 500, "text/xml; charset=utf-8", SoapFaultEnvelope(Text), Close);
}

QString tooLargeText(qint64 Max)
{
    const qint64 mb = 1024 * 1024;
    if (Max % mb == 0)
        return QStringLiteral("Richiesta troppo grande: il limite del server è di %1 MB").arg(Max / mb);
    return QStringLiteral("Richiesta troppo grande: il limite del server è di %1 byte").arg(Max);
}

QByteArray headerValue(const QHttpServerRequest &Request, const QByteArray &Name)
{
    for (const auto &[name, value] : Request.headers())
        if (name.compare(Name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

bool wantsClose(const QHttpServerRequest &Request)
{
    return headerValue(Request, "connection").toLower().contains("close");
}

// Sends a file between two framing texts without holding more than a bounded amount of it in
// memory: the next chunk goes out when the socket has drained below the high-water mark.
class TFileSender : public QObject
{
public:
    TFileSender(QTcpSocket *Socket, QFile *File, QByteArray Tail, bool Close)
        : QObject(Socket), FSocket(Socket), FFile(File), FTail(std::move(Tail)), FClose(Close)
    {
        FFile->setParent(this);
        FRemaining = FFile->size();
        setObjectName(ObjectName());
    }

    static QString ObjectName() { return QStringLiteral("tavelo-file-sender"); }
    static bool IsSending(QTcpSocket *Socket)
    {
        return Socket->findChild<QObject *>(ObjectName(), Qt::FindDirectChildrenOnly) != nullptr;
    }

    void Start(const QByteArray &Head)
    {
        FSocket->write(Head);
        connect(FSocket, &QTcpSocket::bytesWritten, this, &TFileSender::Pump);
        Pump();
    }

private:
    void Pump()
    {
        while (!FDone && FSocket->bytesToWrite() < kHighWater) {
            if (FRemaining > 0) {
                const QByteArray chunk = FFile->read(qMin(kChunk, FRemaining));
                if (chunk.isEmpty()) {
                    // The file shrank or failed: the length already sent cannot be kept.
                    qWarning("tavelo-service: file ended early while sending, connection dropped");
                    FDone = true;
                    deleteLater();
                    FSocket->abort();
                    return;
                }
                FSocket->write(chunk);
                FRemaining -= chunk.size();
            } else {
                FSocket->write(FTail);
                FDone = true;
                setObjectName(QString());
                disconnect(FSocket, nullptr, this, nullptr);
                if (FClose)
                    FSocket->disconnectFromHost();
                deleteLater();
            }
        }
    }

    QTcpSocket *FSocket;
    QFile *FFile;
    QByteArray FTail;
    bool FClose;
    qint64 FRemaining = 0;
    bool FDone = false;
};

// Looks at the head of every request before the HTTP server reads it, and refuses a body
// above the limit at once, before it is taken into memory: the fault goes out, the rest of the
// body is read and dropped, and the connection is closed.
class TRequestGuard : public QObject
{
public:
    TRequestGuard(QTcpSocket *Socket, QObject *Server, qint64 MaxBytes)
        : QObject(Socket), FSocket(Socket), FServer(Server), FMaxBytes(MaxBytes)
    {
        setObjectName(ObjectName());
        connect(Socket, &QTcpSocket::readyRead, this, &TRequestGuard::OnReadyRead);
    }

    // The guard of a socket (found by name: the class has no meta-object of its own).
    static TRequestGuard *Of(QTcpSocket *Socket)
    {
        return static_cast<TRequestGuard *>(Socket->findChild<QObject *>(ObjectName(), Qt::FindDirectChildrenOnly));
    }

    void NextRequest() { FChecked = false; }

private:
    static QString ObjectName() { return QStringLiteral("tavelo-request-guard"); }

    void OnReadyRead()
    {
#ifdef Q_OS_LINUX
        // Acknowledge at once: a client that sends the head and the body of a request in two
        // writes would otherwise wait for the delayed acknowledgement before sending the body.
        const int one = 1;
        ::setsockopt(int(FSocket->socketDescriptor()), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
#endif
        if (FRefused) {
            Drain();
            return;
        }
        if (FChecked)
            return;
        if (FSocket->isTransactionStarted()) {
            FChecked = true; // the server already reads this request
            return;
        }
        const QByteArray head = FSocket->peek(kHeaderPeek);
        const qsizetype end = head.indexOf("\r\n\r\n");
        if (end < 0) {
            FChecked = head.size() >= kHeaderPeek;
            return;
        }
        FChecked = true;
        qint64 length = -1;
        for (const QByteArray &line : head.left(end).split('\n')) {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().toLower() == "content-length") {
                bool ok = false;
                length = line.mid(colon + 1).trimmed().toLongLong(&ok);
                if (!ok)
                    length = -1;
            }
        }
        if (length <= FMaxBytes)
            return;
        FRefused = true;
        FRemaining = end + 4 + length;
        QObject::disconnect(FSocket, &QTcpSocket::readyRead, FServer, nullptr);
        FSocket->write(responseHead(500, "text/xml; charset=utf-8", SoapFaultEnvelope(tooLargeText(FMaxBytes)).size(), true)
                       + SoapFaultEnvelope(tooLargeText(FMaxBytes)));
        Drain();
    }

    void Drain()
    {
        while (FRemaining > 0 && FSocket->bytesAvailable() > 0) {
            const qint64 skipped = FSocket->skip(qMin(FRemaining, FSocket->bytesAvailable()));
            if (skipped <= 0)
                break;
            FRemaining -= skipped;
        }
        if (FRemaining <= 0)
            FSocket->disconnectFromHost();
    }

    QTcpSocket *FSocket;
    QObject *FServer;
    qint64 FMaxBytes;
    bool FChecked = false;
    bool FRefused = false;
    qint64 FRemaining = 0;
};

class TGuardedTcpServer : public QTcpServer
{
public:
    TGuardedTcpServer(QObject *HttpServer, qint64 MaxBytes, QObject *Parent)
        : QTcpServer(Parent), FHttpServer(HttpServer), FMaxBytes(MaxBytes)
    {
    }

protected:
    void incomingConnection(qintptr Descriptor) override
    {
        auto *socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(Descriptor)) {
            delete socket;
            return;
        }
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        new TRequestGuard(socket, FHttpServer, FMaxBytes); // connected before the HTTP server
        addPendingConnection(socket);
    }

private:
    QObject *FHttpServer;
    qint64 FMaxBytes;
};

QAtomicInt connectionCounter;

} // namespace

// ---- the service ----

TTaveloService::TTaveloService(const TServiceOptions &Options, QObject *Parent)
    : QAbstractHttpServer(Parent), FOptions(Options)
{
}

TTaveloService::~TTaveloService()
{
    FRepeater.reset(); // it asks the hub about calls
    FHub.reset();
    FDispatcher.reset();
    FDb.reset();
}

bool TTaveloService::Start(QString &Error)
{
    try {
        if (!IsValidIntegrityKey(FOptions.IntegrityKey))
            throw Exception(QStringLiteral("La chiave di integrità deve essere di 32 cifre esadecimali maiuscole"));
        SetIntegrityKey(FOptions.IntegrityKey);
        FDb = std::make_unique<TServiceDb>();
        FDb->SetSessionSeconds(FOptions.SessionSeconds);
        FDb->Open(FOptions.DataDir, QStringLiteral("tavelo-service-%1").arg(connectionCounter.fetchAndAddRelaxed(1)));
        const QString incoming = QDir(FOptions.DataDir).filePath(QStringLiteral("incoming"));
        if (!QDir().mkpath(incoming))
            throw Exception(QStringLiteral("Impossibile creare la cartella \"%1\"").arg(incoming));
        for (const QString &left : QDir(incoming).entryList({QStringLiteral("upload-*")}, QDir::Files))
            QFile::remove(QDir(incoming).filePath(left)); // left over by an earlier run
        FDispatcher = std::make_unique<TCommandDispatcher>(*FDb, FOptions);
    } catch (const std::exception &e) {
        Error = QString::fromUtf8(e.what());
        FDispatcher.reset();
        FDb.reset();
        return false;
    }
    auto *tcp = new TGuardedTcpServer(this, FOptions.MaxUploadBytes, this);
    // Many clients connecting at once (a morning's log-ons) would overflow the default queue of
    // 50, and each connection dropped there waits a second or more before it tries again.
    tcp->setListenBacklogSize(1024);
    if (!tcp->listen(FOptions.Address, FOptions.Port)) {
        Error = QStringLiteral("Impossibile mettersi in ascolto su %1:%2: %3")
                    .arg(FOptions.Address.toString())
                    .arg(FOptions.Port)
                    .arg(tcp->errorString());
        delete tcp;
        return false;
    }
    try {
        FHub = std::make_unique<TMediaHub>(*FDb, FDispatcher->PasswordChecker());
        FHub->SetLogSessions(FOptions.LogSessions);
    } catch (const std::exception &e) {
        Error = QString::fromUtf8(e.what());
        delete tcp;
        return false;
    }
    if (!FHub->Listen(FOptions.HubAddress, FOptions.HubPort, Error)) {
        FHub.reset();
        delete tcp;
        return false;
    }
    TMediaHub *hub = FHub.get();
    FRepeater = std::make_unique<TRepeater>(
        [hub](int CallId, const QString &CallUid) { return hub->IsOpenSharingCall(CallId, CallUid); },
        FOptions.RepeaterTimeouts);
    if (!FRepeater->Listen(FOptions.RepeaterAddress, FOptions.RepeaterPort, Error)) {
        FRepeater.reset();
        FHub.reset();
        delete tcp;
        return false;
    }
    FHub->SetRepeater(FOptions.RepeaterAddress.toString(), FRepeater->Port());
    connect(hub, &TMediaHub::SharingCallEnded, FRepeater.get(), &TRepeater::EndSharingCall);
    bind(tcp);
    FTcp = tcp;
    FPort = tcp->serverPort();
    return true;
}

quint16 TTaveloService::HubPort() const
{
    return FHub ? FHub->Port() : 0;
}

QString TTaveloService::HubAddress() const
{
    const QString host = FOptions.HubAddress.toString();
    return (FOptions.HubAddress.protocol() == QAbstractSocket::IPv6Protocol ? u'[' + host + u']' : host)
           + u':' + QString::number(HubPort());
}

quint16 TTaveloService::RepeaterPort() const
{
    return FRepeater ? FRepeater->Port() : 0;
}

QString TTaveloService::RepeaterAddress() const
{
    const QString host = FOptions.RepeaterAddress.toString();
    return (FOptions.RepeaterAddress.protocol() == QAbstractSocket::IPv6Protocol ? u'[' + host + u']' : host)
           + u':' + QString::number(RepeaterPort());
}

QString TTaveloService::Address() const
{
    QUrl u;
    u.setScheme(QStringLiteral("http"));
    u.setHost(FOptions.Address.toString());
    u.setPort(FPort);
    return u.toString();
}

bool TTaveloService::handleRequest(const QHttpServerRequest &Request, QTcpSocket *Socket)
{
    if (auto *guard = TRequestGuard::Of(Socket))
        guard->NextRequest();
    if (TFileSender::IsSending(Socket) || Socket->property(kReplyPending).toBool()) {
        // A request sent before the previous reply ended or went out: its answer would cut into
        // the file, or come before the earlier one's.
        Socket->abort();
        return true;
    }
    const bool close = wantsClose(Request);
    const bool get = Request.method() == QHttpServerRequest::Method::Get;
    const QUrl url = Request.url();
    const QString path = url.path(QUrl::FullyDecoded);

    if (!FOptions.BenchFile.isEmpty() && path == u"/bench/file" && get) {
        if (!SendFile(Socket, FOptions.BenchFile, "application/octet-stream", {}, {}, close))
            writeResponse(Socket, 404, "text/plain; charset=utf-8", "File non disponibile\n", close);
        return true;
    }

    const qsizetype at = path.indexOf(kModule + u'/', 0, Qt::CaseInsensitive);
    if (at < 0)
        return false;
    const QString rest = path.mid(at + kModule.size() + 1);

    // The module's address as the client reached it.
    QUrl module;
    module.setScheme(QStringLiteral("http"));
    module.setHost(url.host().isEmpty() ? Socket->localAddress().toString() : url.host());
    module.setPort(url.host().isEmpty() ? Socket->localPort() : url.port(-1));
    module.setPath(path.left(at + kModule.size()));
    if (!module.isValid()) {
        module.setHost(Socket->localAddress().toString());
        module.setPort(Socket->localPort());
    }
    const QString moduleUrl = module.toString(QUrl::FullyEncoded);

    try {
        if (rest.compare(u"soap/ITavelo", Qt::CaseInsensitive) == 0) {
            if (Request.method() == QHttpServerRequest::Method::Post)
                HandleSoap(Request, Socket, moduleUrl, close);
            else
                writeResponse(Socket, 405, "text/plain; charset=utf-8", "Usare POST\n", close);
        } else if (!get) {
            return false;
        } else if (rest.compare(u"wsdl/ITavelo", Qt::CaseInsensitive) == 0) {
            writeResponse(Socket, 200, "text/xml; charset=utf-8", WsdlDocument(moduleUrl), close);
        } else if (rest.startsWith(u"CLNT_LNK_NET/", Qt::CaseInsensitive)) {
            const TWebPage page = ServerPage(rest.mid(13), url.query(QUrl::FullyEncoded).toLatin1());
            writeResponse(Socket, page.Found ? 200 : 404, "text/html; charset=utf-8", page.Html, close);
        } else if (u'/' + rest == TermsDocumentPath) {
            writeResponse(Socket, 200, "application/rtf", TermsDocument(), close);
        } else {
            return false;
        }
    } catch (const std::exception &e) {
        qWarning("tavelo-service: request failed: %s", e.what());
        writeResponse(Socket, 500, "text/plain; charset=utf-8", kInternal.toUtf8(), close);
    }
    return true;
}

void TTaveloService::missingHandler(const QHttpServerRequest &Request, QTcpSocket *Socket)
{
    writeResponse(Socket, 404, "text/plain; charset=utf-8", "Risorsa non trovata\n", wantsClose(Request));
}

void TTaveloService::HandleSoap(const QHttpServerRequest &Request, QTcpSocket *Socket, const QString &ModuleUrl,
                                bool Close)
{
    const QByteArray body = Request.body();
    if (body.size() > FOptions.MaxUploadBytes) {
        writeFault(Socket, tooLargeText(FOptions.MaxUploadBytes), Close);
        return;
    }

    QString uploadPath;
    const auto removeUpload = qScopeGuard([&uploadPath] {
        if (!uploadPath.isEmpty() && QFile::exists(uploadPath))
            QFile::remove(uploadPath);
    });

    try {
        const QByteArray contentType = headerValue(Request, "content-type");
        const bool multipart = MediaType(contentType) == "multipart/related";
        TMultipartMessage message;
        QByteArray envelope;
        if (multipart) {
            message = ReadMultipart(contentType, body);
            const TMimePart &root = message.Parts[message.Root];
            envelope = body.mid(root.Offset, root.Length);
        } else {
            envelope = body;
        }

        const TSoapCall call = ReadSoapEnvelope(envelope);
        if (call.Operation != OpCommand && call.Operation != OpCommandAttachment)
            throw Exception(kUnknownOperation.arg(call.Operation.left(100)));
        if (!call.HasParams)
            throw Exception(kNoParams);

        if (!call.AttachmentId.isEmpty()) {
            const TMimePart *part = multipart ? message.Find(call.AttachmentId.toLatin1()) : nullptr;
            if (!part)
                throw Exception(kNoAttachment.arg(call.AttachmentId.left(100)));
            QTemporaryFile file(QDir(FOptions.DataDir).filePath(QStringLiteral("incoming/upload-XXXXXX")));
            file.setAutoRemove(false);
            if (!file.open())
                throw Exception(kUploadNotSaved);
            uploadPath = file.fileName();
            const char *data = body.constData() + part->Offset;
            for (qint64 done = 0; done < part->Length;) {
                const qint64 n = file.write(data + done, qMin<qint64>(kChunk, part->Length - done));
                if (n <= 0)
                    throw Exception(kUploadNotSaved);
                done += n;
            }
            if (!file.flush())
                throw Exception(kUploadNotSaved);
            file.close();
        }

        // The reply goes out when the result is ready: at once, or after a log-on's password
        // check; a connection closed meanwhile drops it.
        const QPointer<QTcpSocket> socket(Socket);
        const QString operation = call.Operation;
        Socket->setProperty(kReplyPending, true);
        FDispatcher->Execute(call.Params, uploadPath, ModuleUrl, Socket->peerAddress(),
                             [this, socket, operation, Close](const TDispatchResult &result) {
                                 if (!socket)
                                     return;
                                 socket->setProperty(kReplyPending, QVariant());
                                 WriteSoapReply(socket, operation, result, Close);
                             });
    } catch (const Exception &e) {
        Socket->setProperty(kReplyPending, QVariant());
        writeFault(Socket, e.Message(), Close);
    } catch (const std::exception &e) {
        qWarning("tavelo-service: SOAP request failed: %s", e.what());
        Socket->setProperty(kReplyPending, QVariant());
        writeFault(Socket, kInternal, Close);
    }
}

void TTaveloService::WriteSoapReply(QTcpSocket *Socket, const QString &Operation, const TDispatchResult &Result,
                                    bool Close)
{
    const bool withFile = Operation == OpCommandAttachment && !Result.DownloadPath.isEmpty();
    const QByteArray reply = SoapReplyEnvelope(Operation, Result.CallResult, Result.Params, withFile);
    if (withFile) {
        const TMultipartFrame frame = MultipartReplyFrame(reply);
        if (!SendFile(Socket, Result.DownloadPath, frame.ContentType, frame.Head, frame.Tail, Close))
            writeFault(Socket, kFileNotRead, Close);
    } else {
        writeResponse(Socket, 200, "text/xml; charset=utf-8", reply, Close);
    }
}

bool TTaveloService::SendFile(QTcpSocket *Socket, const QString &Path, const QByteArray &ContentType,
                              const QByteArray &Head, const QByteArray &Tail, bool Close)
{
    auto *file = new QFile(Path);
    if (!file->open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        delete file;
        return false;
    }
    const qint64 length = Head.size() + file->size() + Tail.size();
    auto *sender = new TFileSender(Socket, file, Tail, Close);
    sender->Start(responseHead(200, ContentType, length, Close) + Head);
    return true;
}

// ---- the service on a thread of its own ----

TServiceThread::TServiceThread(const TServiceOptions &Options) : FOptions(Options)
{
}

TServiceThread::~TServiceThread()
{
    StopService();
}

bool TServiceThread::StartService(QString *Error)
{
    start();
    QMutexLocker lock(&FMutex);
    while (!FDone)
        FReady.wait(&FMutex);
    if (Error)
        *Error = FError;
    return FOk;
}

void TServiceThread::StopService()
{
    if (isRunning()) {
        quit();
        wait();
    }
}

quint16 TServiceThread::Port() const
{
    QMutexLocker lock(&FMutex);
    return FPort;
}

quint16 TServiceThread::HubPort() const
{
    QMutexLocker lock(&FMutex);
    return FHubPort;
}

quint16 TServiceThread::RepeaterPort() const
{
    QMutexLocker lock(&FMutex);
    return FRepeaterPort;
}

const TRepeater *TServiceThread::Repeater() const
{
    QMutexLocker lock(&FMutex);
    return FRepeater;
}

QString TServiceThread::BaseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1/Tavelo/SOAP").arg(Port());
}

QString TServiceThread::EndpointUrl() const
{
    return BaseUrl() + QStringLiteral("/Tavelo_SERVER.dll/soap/ITavelo");
}

void TServiceThread::run()
{
    TTaveloService service(FOptions);
    QString error;
    const bool ok = service.Start(error);
    {
        QMutexLocker lock(&FMutex);
        FDone = true;
        FOk = ok;
        FError = error;
        FPort = service.Port();
        FHubPort = service.HubPort();
        FRepeaterPort = service.RepeaterPort();
        FRepeater = service.Repeater();
        FReady.wakeAll();
    }
    if (ok)
        exec();
    QMutexLocker lock(&FMutex);
    FRepeater = nullptr;
}
