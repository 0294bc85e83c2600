/*
 * Serves the HTTP side of the service. It routes paths below the server module, hands SOAP posts
 * to the worker pool and sends their replies back on the service's thread, and starts the hub,
 * repeater and media relay listeners. A SOAP body is read by TSoapBodySink as it arrives.
 * HandleSoap then files the reply sink in FOwed under a fresh number and posts carrySoap to a
 * worker. The worker's TSoapAnswer returns through a queued call to Deliver, which looks the sink
 * up by that number. TServiceThread runs a whole service inside its own thread and event loop,
 * publishing its ports under a mutex once Start has returned.
 */
#include "TaveloService.h"
#include "MediaHub.h"
#include "MediaRelay.h"
#include "Repeater.h"

#include <QAtomicInt>
#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QUrl>
#include <cstring>
#include <iterator>

#include "CommandDispatcher.h"
#include "DiskReserve.h"
#include "PasswordCheck.h"
#include "ServiceDb.h"
#include "SoapRequestBody.h"
#include "SoapWorkers.h"
#include "SoapWire.h"
#include "ServiceLog.h"
#include "SysText.h"
#include "TipiTVLO.h"
#include "WebPages.h"

namespace {

const QString kModule = QStringLiteral("/Tavelo_SERVER.dll");
const QString kInternal = QStringLiteral("Errore interno del servizio: riprovare più tardi.");
const QString kNoAttachment = QStringLiteral("Richiesta non valida: l'allegato \"%1\" non è nel messaggio");
const QString kUnknownOperation = QStringLiteral("Richiesta non valida: operazione \"%1\" sconosciuta");
const QString kNoParams = QStringLiteral("Richiesta non valida: manca il parametro aParams");
const QString kFileNotRead = QStringLiteral("Impossibile leggere il file richiesto sul server");

const QByteArray kXml = "text/xml; charset=utf-8";
const QByteArray kText = "text/plain; charset=utf-8";

// For example, 10485760 gives "10 MB", while 10000000 is not a whole number of MB and is given in
// bytes.
QString tooLargeText(qint64 Max)
{
    const qint64 mb = 1024 * 1024;
    if (Max % mb == 0)
        return QStringLiteral("Richiesta troppo grande: il limite del server è di %1 MB").arg(Max / mb);
    return QStringLiteral("Richiesta troppo grande: il limite del server è di %1 byte").arg(Max);
}

// Where a request goes below the server module, "/.../Tavelo_SERVER.dll/REST".
struct TModuleRoute
{
    bool Found = false;
    QString Rest;
    QString ModuleUrl; // the module's address as the client reached it
};

TModuleRoute moduleRoute(const THttpServerRequest &Request)
{
    TModuleRoute r;
    // The module segment with its trailing slash is searched anywhere in the path, ignoring case,
    // so any prefix before it is accepted. A path that ends at the module name, with no slash
    // after it, is not found.
    const qsizetype at = Request.Path.indexOf(kModule + u'/', 0, Qt::CaseInsensitive);
    if (at < 0)
        return r;
    r.Found = true;
    // For example, "/Tavelo/SOAP/Tavelo_SERVER.dll/soap/ITavelo" gives Rest "soap/ITavelo".
    r.Rest = Request.Path.mid(at + kModule.size() + 1);
    QUrl module;
    module.setScheme(QStringLiteral("http"));
    module.setHost(Request.Url.host());
    module.setPort(Request.Url.port(-1));
    // The path is kept up to and including the module name, so the URL matches the prefix the
    // client actually used.
    module.setPath(Request.Path.left(at + kModule.size()));
    // When the request's URL yields no valid host, the connection's local address and port are
    // used instead.
    if (!module.isValid() || module.host().isEmpty()) {
        module.setHost(Request.LocalAddress.toString());
        module.setPort(Request.LocalPort);
    }
    r.ModuleUrl = module.toString(QUrl::FullyEncoded);
    return r;
}

bool isSoapEndpoint(const TModuleRoute &Route)
{
    // Only this exact rest matches, ignoring case; any longer or shorter path is not the endpoint.
    return Route.Found && Route.Rest.compare(u"soap/ITavelo", Qt::CaseInsensitive) == 0;
}

// The body of a SOAP request, as the HTTP server feeds it.
class TSoapBodySink : public THttpBodySink
{
public:
    // The envelope is limited to kMaxEnvelope bytes. Attachments are written under Incoming only
    // if Gate approves them.
    TSoapBodySink(const QByteArray &ContentType, const QString &Incoming, TSoapRequestBody::TGate Gate, qint64 MinFree)
        : Body(ContentType, Incoming, TSoapRequestBody::kMaxEnvelope, std::move(Gate), MinFree)
    {
    }
    void Feed(const char *Data, qsizetype Size) override { Body.Feed(Data, Size); }
    void Finish() override { Body.Finish(); }
    TSoapRequestBody Body;
};

// Gives each service instance's main database connection a distinct name.
QAtomicInt connectionCounter;

} // namespace

// A SOAP reply as a worker made it, for the service's thread to send.
struct TSoapAnswer
{
    // Deliver checks Stream first, then File, and falls back to Body, so a given answer uses only
    // one of these forms.
    int Status = 200;
    QByteArray ContentType;
    QByteArray Body;
    std::shared_ptr<TOpenedFile> File; // sent between FileHead and FileTail, when there is one
    QByteArray FileHead;
    QByteArray FileTail;
    std::shared_ptr<THttpBodySource> Stream; // the body, when it is written as it goes out
};

namespace {

// A reply envelope whose digits are written as the client reads them, into a few pieces of room
// that are used again once the socket has let go of them.
class TStreamedEnvelope : public THttpBodySource
{
public:
    TStreamedEnvelope(TSoapReplyFrame Frame, std::shared_ptr<TCommandDigitsStream> Digits)
        : FFrame(std::move(Frame)), FDigits(std::move(Digits))
    {
    }
    // The full length is known before any byte is produced, because the digit stream reports its
    // size up front.
    qint64 Size() const override { return FFrame.Head.size() + FDigits->Size() + FFrame.Tail.size(); }
    QByteArray Next(qint64 Max) override
    {
        // A piece is reused only once no queued copy of it remains, so refilling it cannot alter
        // bytes still waiting on the socket.
        QByteArray &room = freeRoom();
        room.resize(qsizetype(Max));
        char *to = room.data();
        qsizetype done = 0;
        const auto copy = [&](const QByteArray &From, qsizetype &At) {
            // Copies as much of From, starting at At, as fits into what is left of this piece.
            const qsizetype n = std::min<qsizetype>(Max - done, From.size() - At);
            std::memcpy(to + done, From.constData() + At, size_t(n));
            At += n;
            done += n;
        };
        copy(FFrame.Head, FHeadAt);
        // Digits are read only once the head is fully out, and reading continues until the stream
        // returns 0 or the piece is full; a 0 read marks the digits finished.
        while (FHeadAt == FFrame.Head.size() && !FDigitsRead && done < Max) {
            const qsizetype n = FDigits->Read(to + done, Max - done);
            FDigitsRead = n == 0;
            done += n;
        }
        // The tail starts only after the digits end and may span several calls. For example, with
        // Max 4, a 3-byte head and 10 digits, the first call sends the 3 head bytes plus 1 digit.
        if (FDigitsRead)
            copy(FFrame.Tail, FTailAt);
        // The piece is cut to what was filled; once everything has been sent, an empty piece comes
        // back.
        room.resize(done);
        return room;
    }

private:
    QByteArray &freeRoom()
    {
        // A null piece has never been used. A detached one has no other holder, so rewriting it
        // affects nobody.
        for (QByteArray &r : FRooms)
            if (r.isNull() || r.isDetached())
                return r;
        // every piece is still queued on the socket: a new one, the oldest left to it
        QByteArray &r = FRooms[FNextReplaced++ % std::size(FRooms)];
        r = QByteArray();
        return r;
    }

    TSoapReplyFrame FFrame;
    std::shared_ptr<TCommandDigitsStream> FDigits;
    qsizetype FHeadAt = 0, FTailAt = 0;
    bool FDigitsRead = false;
    QByteArray FRooms[8];
    unsigned FNextReplaced = 0;
};

TSoapAnswer faultReply(const QString &Text)
{
    // Every fault goes out with HTTP 500 as an XML envelope.
    return {500, kXml, SoapFaultEnvelope(Text), {}, {}, {}, {}};
}

TSoapAnswer resultReply(const QString &Operation, const TDispatchResult &Result)
{
    // A file goes out only for the attachment operation. A download produced by the plain command
    // gets the envelope alone.
    const bool withFile = Operation == OpCommandAttachment && Result.Download;
    // Streamed digits take precedence: such a reply carries no attachment.
    if (Result.ParamsStream) {
        TSoapAnswer answer{200, kXml, {}, {}, {}, {}, {}};
        answer.Stream = std::make_shared<TStreamedEnvelope>(SoapReplyFrame(Operation, Result.CallResult, false),
                                                            Result.ParamsStream);
        return answer;
    }
    const QByteArray envelope = SoapReplyEnvelope(Operation, Result.CallResult, Result.Params, withFile);
    if (!withFile)
        return {200, kXml, envelope, {}, {}, {}, {}};
    const TMultipartFrame frame = MultipartReplyFrame(envelope);
    // The file's bytes are sent between Head and Tail; ContentType carries the boundary that
    // separates the parts.
    return {200, frame.ContentType, {}, Result.Download, frame.Head, frame.Tail, {}};
}

// Whether the attachment of a request is worth taking (see TSoapRequestBody's gate).
bool TakesAttachment(const TSoapCall &Call, TCommandDispatcher &Dispatcher)
{
    // The cheap checks on the call come first, and the dispatcher is asked only about a call that
    // names an attachment.
    return Call.Operation == OpCommandAttachment && Call.HasParams && !Call.AttachmentId.isEmpty()
           && Dispatcher.TakesUpload(Call.Params);
}

// One SOAP request, on a worker: the envelope read, the attachment taken, the command carried
// out by the worker's dispatcher; Deliver gets the reply, on this thread or, after a log-on's
// password check, on another worker.
void carrySoap(TCommandDispatcher &Dispatcher, std::shared_ptr<THttpBodySink> &Body, const QString &BodyError,
               const QString &ModuleUrl, const QHostAddress &Peer, const std::function<void(const TSoapAnswer &)> &Deliver)
{
    // The guard deletes any uploaded file when carrySoap returns, after Execute, whether the
    // request succeeded or failed; if the file is already gone, nothing happens.
    QString uploadPath;
    const auto removeUpload = qScopeGuard([&uploadPath] {
        if (!uploadPath.isEmpty() && QFile::exists(uploadPath))
            QFile::remove(uploadPath);
    });

    try {
        if (!BodyError.isEmpty())
            throw Exception(BodyError);
        // A request with no body sink, or a sink of another kind, gets the internal-error fault.
        auto *body = dynamic_cast<TSoapBodySink *>(Body.get());
        if (!body)
            throw Exception(kInternal);
        const TSoapCall call = ReadSoapEnvelope(body->Body.Envelope());
        // The operation name is cut to 100 characters in the fault text.
        if (call.Operation != OpCommand && call.Operation != OpCommandAttachment)
            throw Exception(kUnknownOperation.arg(call.Operation.left(100)));
        if (!call.HasParams)
            throw Exception(kNoParams);
        // Held in memory, the attachment's bytes wait for the same question that the socket's
        // thread asks of a large one.
        if (body->Body.GatePending())
            body->Body.SettleGate(TakesAttachment(call, Dispatcher));
        // When the gate turned the attachments down, the href is not checked at all, and the
        // command runs without an upload path.
        if (!call.AttachmentId.isEmpty() && !body->Body.AttachmentsDropped()) {
            uploadPath = body->Body.TakeAttachment(call.AttachmentId.toLatin1());
            // An id that names no part of the message is a fault.
            if (uploadPath.isEmpty())
                throw Exception(kNoAttachment.arg(call.AttachmentId.left(100)));
        }
        Body.reset(); // the parts nobody named go now

        // Copied because the callback may run later, on another worker, after call has gone out of
        // scope.
        const QString operation = call.Operation;
        Dispatcher.Execute(call.Params, uploadPath, ModuleUrl, Peer, [operation, Deliver](const TDispatchResult &Result) {
            Deliver(resultReply(operation, Result));
        });
    } catch (const Exception &e) {
        // The text of an Exception goes to the client as the fault string. Any other exception is
        // logged, and the client gets only the generic text.
        Deliver(faultReply(e.Message()));
    } catch (const std::exception &e) {
        qWarning("tavelo-service: SOAP request failed: %s", LogSafeText(e.what()).constData());
        Deliver(faultReply(kInternal));
    }
}

// "127.0.0.1:17081", "[::1]:17081"
QString hostPort(const QHostAddress &Address, quint16 Port)
{
    const QString host = Address.toString();
    // IPv6 addresses are bracketed so the colon before the port is unambiguous.
    return (Address.protocol() == QAbstractSocket::IPv6Protocol ? u'[' + host + u']' : host) + u':'
           + QString::number(Port);
}

} // namespace

// ---- the service ----

TTaveloService::TTaveloService(const TServiceOptions &Options, QObject *Parent)
    : QObject(Parent), FOptions(Options)
{
}

TTaveloService::~TTaveloService()
{
    FHttp.reset(); // connections first: the replies owed are dropped
    FWorkers.reset(); // the commands running end; what they post to this object goes with it
    FRepeater.reset(); // it asks the hub about calls
    FHub.reset();
    FRelay.reset();
    // The dispatcher goes before the password checker and the database, which it holds references
    // to.
    FDispatcher.reset();
    FPasswords.reset(); // log-ons checked meanwhile are dropped
    // The database is released last because the password checker, the dispatcher and the hub were
    // all built on it.
    FDb.reset();
}

bool TTaveloService::Start(QString &Error)
{
    try {
        // The key is checked before anything is opened, so a bad key leaves nothing to undo.
        if (!IsValidIntegrityKey(FOptions.IntegrityKey))
            throw Exception(QStringLiteral("La chiave di integrità deve essere di 32 cifre esadecimali maiuscole"));
        SetIntegrityKey(FOptions.IntegrityKey);
        // The file space's changes reach the users who see them through the hub, on this
        // object's thread; what is posted once this object has gone is dropped with it.
        FOptions.FileSpaceNews = [this](const QList<TFileSpaceNews> &News) {
            // Queued to this object's thread. Because this is the context object, calls still
            // queued when it is destroyed are discarded.
            QMetaObject::invokeMethod(this, [this, News] {
                // FHub is null before the hub starts and after it is reset.
                if (FHub)
                    FHub->AnnounceFileSpace(News);
            }, Qt::QueuedConnection);
        };
        FDb = std::make_unique<TServiceDb>();
        FDb->SetSessionSeconds(FOptions.SessionSeconds);
        // This connection serves the service's own thread: the gate, log-ons and the hub.
        FDb->Open(FOptions.DataDir, QStringLiteral("tavelo-service-%1").arg(connectionCounter.fetchAndAddRelaxed(1)));
        const QString incoming = QDir(FOptions.DataDir).filePath(QStringLiteral("incoming"));
        if (!QDir().mkpath(incoming))
            throw Exception(QStringLiteral("Impossibile creare la cartella \"%1\"").arg(incoming));
        // Files are removed only at start, before any request can be writing to this folder.
        for (const QString &left : QDir(incoming).entryList({QStringLiteral("upload-*")}, QDir::Files))
            QFile::remove(QDir(incoming).filePath(left)); // left over by an earlier run
        // Built in dependency order: the checker needs the database, and the dispatcher and
        // workers need the checker.
        FPasswords = std::make_unique<TPasswordChecker>(*FDb, FOptions.PasswordIterations, FOptions.LogOnThrottle);
        FDispatcher = std::make_unique<TCommandDispatcher>(*FDb, FOptions, *FPasswords);
        FWorkers = std::make_unique<TSoapWorkers>(FOptions, *FPasswords);
        // Thrown so that the catch below tears down everything built so far.
        if (!FWorkers->Start(Error))
            throw Exception(Error);
    } catch (const std::exception &e) {
        Error = QString::fromUtf8(e.what());
        // Released in the reverse order of construction.
        FWorkers.reset();
        FDispatcher.reset();
        FPasswords.reset();
        FDb.reset();
        return false;
    }
    THttpServerLimits limits;
    limits.MaxBody = FOptions.MaxUploadBytes;
    limits.IdleSeconds = FOptions.IdleSeconds;
    limits.MaxConnections = FOptions.MaxConnections;
    limits.MaxConnectionsPerAddress = FOptions.MaxConnectionsPerAddress;
    limits.BodyGraceSeconds = FOptions.BodyGraceSeconds;
    limits.MinBodyBytesPerSecond = FOptions.MinBodyBytesPerSecond;
    // The server is held locally until every later step succeeds, so an early return destroys it
    // and closes its port again.
    auto http = std::make_unique<THttpServer>(static_cast<THttpHandler &>(*this), limits);
    if (!http->Listen(FOptions.Address, FOptions.Port, Error))
        return false;
    try {
        // The hub works on the main connection and the service's password checker, on this thread.
        FHub = std::make_unique<TMediaHub>(*FDb, *FPasswords, FOptions.HubLimits);
        FHub->SetLogSessions(FOptions.LogSessions);
    } catch (const std::exception &e) {
        Error = QString::fromUtf8(e.what());
        return false;
    }
    if (!FHub->Listen(FOptions.HubAddress, FOptions.HubPort, Error)) {
        FHub.reset();
        return false;
    }
    TMediaHub *hub = FHub.get();
    // The repeater asks the hub who shares a call. A raw pointer is enough because the destructor
    // resets the repeater before the hub.
    FRepeater = std::make_unique<TRepeater>(
        [hub](int CallId, const QString &CallUid) { return TRepeater::TParty(hub->SharingParty(CallId, CallUid)); },
        FOptions.RepeaterTimeouts);
    if (!FRepeater->Listen(FOptions.RepeaterAddress, FOptions.RepeaterPort, Error)) {
        FRepeater.reset();
        FHub.reset();
        return false;
    }
    // The port reported by the repeater after Listen is passed to the hub, not the configured one.
    FHub->SetRepeater(FOptions.RepeaterAddress.toString(), FRepeater->Port());
    FRelay = std::make_unique<TMediaRelay>(FOptions.MediaRelay);
    if (!FRelay->Listen(FOptions.MediaAddress, FOptions.MediaPort, Error)) {
        FRepeater.reset();
        FHub.reset();
        FRelay.reset();
        return false;
    }
    FHub->SetMediaRelay(FRelay.get(), FOptions.MediaAddress.toString(), FRelay->Port());
    // When the hub reports that a sharing call has ended, the repeater ends its side too.
    connect(hub, &TMediaHub::SharingCallEnded, FRepeater.get(), &TRepeater::EndSharingCall);
    const auto restoreReserve = [dir = FOptions.DataDir] { TDiskReserve::Restore(dir); };
    // TDiskReserve::Restore runs on the data folder once now, then every 30 seconds from the
    // timer.
    restoreReserve();
    FReserveTimer = new QTimer(this);
    connect(FReserveTimer, &QTimer::timeout, this, restoreReserve);
    FReserveTimer->start(30000);
    // FPort and FHttp are set only when everything has started.
    FPort = http->Port();
    FHttp = std::move(http);
    return true;
}

quint16 TTaveloService::HubPort() const
{
    // Returns 0 while the hub is not running; the same holds for the repeater and relay ports
    // below.
    return FHub ? FHub->Port() : 0;
}

QString TTaveloService::HubAddress() const
{
    return hostPort(FOptions.HubAddress, HubPort());
}

quint16 TTaveloService::RepeaterPort() const
{
    return FRepeater ? FRepeater->Port() : 0;
}

QString TTaveloService::RepeaterAddress() const
{
    return hostPort(FOptions.RepeaterAddress, RepeaterPort());
}

quint16 TTaveloService::MediaPort() const
{
    return FRelay ? FRelay->Port() : 0;
}

QString TTaveloService::MediaAddress() const
{
    return hostPort(FOptions.MediaAddress, MediaPort());
}

QString TTaveloService::Address() const
{
    QUrl u;
    u.setScheme(QStringLiteral("http"));
    // Built from the configured address, not from the address a client used.
    u.setHost(FOptions.Address.toString());
    u.setPort(FPort);
    return u.toString();
}

void TTaveloService::BeginBody(THttpServerRequest &Request)
{
    // Only a SOAP request has a body worth reading; any other body is dropped as it comes.
    // An attachment is taken only for a command that may use it: the envelope comes first, and
    // its session and rights are looked at before the attachment's bytes go to the disk.
    if (Request.IsPost() && isSoapEndpoint(moduleRoute(Request)))
        Request.Body = std::make_unique<TSoapBodySink>(
            Request.Head.Header("content-type"), QDir(FOptions.DataDir).filePath(QStringLiteral("incoming")),
            [this](const QByteArray &Envelope) {
                // Called on the socket's thread as soon as the envelope is complete, with the
                // service's own dispatcher rather than a worker's.
                try {
                    return TakesAttachment(ReadSoapEnvelope(Envelope), *FDispatcher);
                } catch (const std::exception &) {
                    return false; // answered when the request is whole
                }
            },
            FOptions.MinFreeBytes);
}

void TTaveloService::Refuse(const THttpServerRequest &Request, int Status, TReplySink &Reply)
{
    // Other statuses are left alone here, and Reply is not used.
    if (Status != 413)
        return;
    // The client shows a fault's text; anything else gets the plain status.
    if (isSoapEndpoint(moduleRoute(Request)))
        Reply.Send(500, kXml, SoapFaultEnvelope(tooLargeText(FOptions.MaxUploadBytes)));
    else
        Reply.Send(413, kText, tooLargeText(FOptions.MaxUploadBytes).toUtf8() + '\n');
}

void TTaveloService::Handle(THttpServerRequest &Request, TReplySinkPtr Reply)
{
    const bool get = Request.IsGet();
    const QString &path = Request.Path;

    // Served only when a bench file is configured, and only for a GET of this exact path.
    if (!FOptions.BenchFile.isEmpty() && path == u"/bench/file" && get) {
        // If the file cannot be sent, a 404 goes out instead.
        if (!Reply->SendFile(FOptions.BenchFile, "application/octet-stream", {}, {}))
            Reply->Send(404, kText, "File non disponibile\n");
        return;
    }

    const TModuleRoute route = moduleRoute(Request);
    const QString &rest = route.Rest;
    try {
        if (isSoapEndpoint(route)) {
            if (Request.IsPost())
                HandleSoap(Request, Reply, route.ModuleUrl);
            else
                Reply->Send(405, kText, "Usare POST\n");
        } else if (!route.Found || !get) {
            Reply->Send(404, kText, "Risorsa non trovata\n");
        } else if (rest.compare(u"wsdl/ITavelo", Qt::CaseInsensitive) == 0) {
            Reply->Send(200, kXml, WsdlDocument(route.ModuleUrl));
        } else if (rest.startsWith(u"CLNT_LNK_NET/", Qt::CaseInsensitive)) {
            // Skips the 13 characters of "CLNT_LNK_NET/" and passes the query string as raw
            // encoded bytes.
            const TWebPage page = ServerPage(rest.mid(13), Request.Url.query(QUrl::FullyEncoded).toLatin1());
            Reply->Send(page.Found ? 200 : 404, "text/html; charset=utf-8", page.Html);
        } else if (u'/' + rest == TermsDocumentPath) {
            Reply->Send(200, "application/rtf", TermsDocument());
        } else {
            Reply->Send(404, kText, "Risorsa non trovata\n");
        }
    } catch (const std::exception &e) {
        // A failure while building a page gets a plain-text 500 with the generic message.
        qWarning("tavelo-service: request failed: %s", LogSafeText(e.what()).constData());
        Reply->Send(500, kText, kInternal.toUtf8());
    }
}

void TTaveloService::HandleSoap(THttpServerRequest &Request, const TReplySinkPtr &Reply, const QString &ModuleUrl)
{
    // The sink keeps the connection waiting until the reply is back; closed meanwhile, it drops
    // the reply.
    const quint64 number = ++FNextReply;
    // The worker never touches the sink itself. It carries only this number, which rises by one
    // for each SOAP request.
    FOwed.insert(number, Reply);
    // Moved into a shared_ptr because std::function requires a copyable callable, and a unique_ptr
    // cannot be copied.
    std::shared_ptr<THttpBodySink> body(std::move(Request.Body));
    // Everything the job needs from Request is copied into the capture, so the job does not depend
    // on Request later.
    FWorkers->Post([this, number, body = std::move(body), bodyError = Request.BodyError, peer = Request.PeerAddress,
                    ModuleUrl](TCommandDispatcher &Dispatcher) mutable {
        carrySoap(Dispatcher, body, bodyError, ModuleUrl, peer, [this, number](const TSoapAnswer &Reply) {
            // The answer is handed back to this object's thread; if the object is destroyed first,
            // the queued call is discarded.
            QMetaObject::invokeMethod(this, [this, number, Reply] { Deliver(number, Reply); }, Qt::QueuedConnection);
        });
    });
}

void TTaveloService::Deliver(quint64 Number, const TSoapAnswer &Reply)
{
    // Taking the entry removes it, so each number is delivered at most once; a missing or null
    // sink ends the call without sending anything.
    const TReplySinkPtr sink = FOwed.take(Number);
    if (!sink)
        return;
    if (Reply.Stream)
        sink->SendStream(Reply.Status, Reply.ContentType, {}, Reply.Stream);
    else if (!Reply.File)
        sink->Send(Reply.Status, Reply.ContentType, Reply.Body);
    else if (!sink->SendFile(Reply.File->Take(), Reply.ContentType, Reply.FileHead, Reply.FileTail))
        sink->Send(500, kXml, SoapFaultEnvelope(kFileNotRead));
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
    // Blocks until run has tried to start the service and filled in the result fields under
    // FMutex.
    start();
    std::unique_lock lock(FMutex);
    FReady.wait(lock, [this] { return FDone; });
    if (Error)
        *Error = FError;
    return FOk;
}

void TServiceThread::StopService()
{
    // quit ends the event loop and wait joins the thread. After a failed start, run returns
    // without entering the loop.
    if (isRunning()) {
        quit();
        wait();
    }
}

quint16 TServiceThread::Port() const
{
    std::lock_guard lock(FMutex);
    return FPort;
}

quint16 TServiceThread::HubPort() const
{
    std::lock_guard lock(FMutex);
    return FHubPort;
}

quint16 TServiceThread::RepeaterPort() const
{
    std::lock_guard lock(FMutex);
    return FRepeaterPort;
}

quint16 TServiceThread::MediaPort() const
{
    std::lock_guard lock(FMutex);
    return FMediaPort;
}

const TMediaRelay *TServiceThread::MediaRelay() const
{
    std::lock_guard lock(FMutex);
    return FRelay;
}

const TRepeater *TServiceThread::Repeater() const
{
    std::lock_guard lock(FMutex);
    return FRepeater;
}

QString TServiceThread::BaseUrl() const
{
    // Always uses the loopback address, whatever address the service listens on.
    return QStringLiteral("http://127.0.0.1:%1/Tavelo/SOAP").arg(Port());
}

QString TServiceThread::EndpointUrl() const
{
    return BaseUrl() + QStringLiteral("/Tavelo_SERVER.dll/soap/ITavelo");
}

void TServiceThread::run()
{
    // Built on this thread, so the service's objects, sockets and timer belong to this thread's
    // event loop.
    TTaveloService service(FOptions);
    QString error;
    const bool ok = service.Start(error);
    {
        std::lock_guard lock(FMutex);
        FDone = true;
        FOk = ok;
        FError = error;
        FPort = service.Port();
        FHubPort = service.HubPort();
        FRepeaterPort = service.RepeaterPort();
        // These raw pointers stay valid only while the service lives. They are cleared under the
        // mutex before it is destroyed.
        FRepeater = service.Repeater();
        FMediaPort = service.MediaPort();
        FRelay = service.MediaRelay();
        FReady.notify_all();
    }
    if (ok)
        exec();
    // Cleared once the event loop has ended, before service goes out of scope and is destroyed.
    std::lock_guard lock(FMutex);
    FRepeater = nullptr;
    FRelay = nullptr;
}
