/*
 * Runs a SOAP call synchronously for the calling thread. SOAPExecute builds the envelope and hands
 * the call either to SOAPStartAttachmentCall or to a TSOAPJob on one shared transport thread, then
 * blocks on a TSOAPWait until the transport reports. The transport thread is created on first use
 * and owns the network manager and a context object that parents every job. A post routine stops
 * it when the application object is destroyed. A job posts the request and restarts an inactivity
 * timer on any progress. It streams the body into a TSOAPReplyReader, reports exactly once, then
 * deletes itself. SOAPCompleteCall turns the read reply into the call's results or a message.
 */
#include "SOAPTransport.h"

#include <QCoreApplication>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "CallWait.h"
#include "NetworkErrors.h"
#include "SOAPMessage.h"
#include "SOAPTransportParts.h"
#include "SoapPlainParams.h"
#include "SysText.h"

namespace {

// Bytes that the network layer may hold for a reply before it stops reading the socket.
constexpr qint64 ReplyBufferSize = 256 * 1024;

class TSOAPThread : public QThread
{
public:
    // Starts the thread and waits until its network manager exists.
    void StartAndWait()
    {
        start();
        std::unique_lock lock(m_mutex);
        // The predicate covers a notify that happens before this wait starts. Both pointers are
        // set under the same lock, so a non-null context also means the manager is ready.
        m_ready.wait(lock, [this] { return m_context != nullptr; });
    }
    QObject *Context() const { return m_context; }
    QNetworkAccessManager *Manager() const { return m_manager; }

protected:
    void run() override
    {
        // The manager is declared before the context, so the context and its child jobs are
        // destroyed first. The jobs' destructors can then still abort replies that belong to a
        // living manager. Both objects are created inside run(), so they belong to this thread's
        // event loop.
        QNetworkAccessManager manager;
        QObject context;
        {
            std::lock_guard lock(m_mutex);
            m_manager = &manager;
            m_context = &context;
        }
        m_ready.notify_all();
        exec();
        // Jobs still pending are children of the context and end with it.
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    QObject *m_context = nullptr;
    QNetworkAccessManager *m_manager = nullptr;
};

std::mutex g_threadMutex;
TSOAPThread *g_thread = nullptr;

void StopTransportThread()
{
    // Runs as the post routine. quit ends exec() and wait joins the thread, so any pending jobs
    // are destroyed and report an interruption to their waiters. The pointer is then reset.
    std::lock_guard lock(g_threadMutex);
    if (!g_thread)
        return;
    g_thread->quit();
    g_thread->wait();
    delete g_thread;
    g_thread = nullptr;
}

TSOAPThread *TransportThread()
{
    std::lock_guard lock(g_threadMutex);
    if (!g_thread) {
        // The thread needs a running application for its event loop and for the post routine, so a
        // call without one throws instead.
        if (!QCoreApplication::instance())
            throw Exception(QStringLiteral("Servizio di rete non disponibile: l'applicazione non è avviata."));
        g_thread = new TSOAPThread;
        g_thread->setObjectName(QStringLiteral("SOAP transport"));
        g_thread->StartAndWait();
        // The routine is registered only when the thread is created, under g_threadMutex.
        qAddPostRoutine(StopTransportThread);
    }
    return g_thread;
}

// One call on the transport thread. It lives until the reply has finished, then reports to the
// waiting caller and deletes itself.
class TSOAPJob : public QObject
{
public:
    TSOAPJob(TSOAPCall &call, std::shared_ptr<TSOAPWait> wait, QObject *parent)
        : QObject(parent), m_call(call), m_wait(std::move(wait)), m_chunk(ReplyBufferSize, Qt::Uninitialized)
    {
    }

    // Runs through deleteLater after Finish, or when the context dies at thread end. Disconnecting
    // first keeps the abort's finished signal from re-entering Finished. The interruption is
    // reported only if no result was reported yet.
    ~TSOAPJob() override
    {
        if (m_reply) {
            m_reply->disconnect(this);
            m_reply->abort();
            delete m_reply;
        }
        if (!m_done)
            Report(true, QStringLiteral("La chiamata al server è stata interrotta."));
    }

    void Start(QNetworkAccessManager &manager, const QByteArray &envelope)
    {
        // m_call is a reference into the caller's frame. It stays valid because SOAPExecute blocks
        // until Report, and after Report the job no longer touches it.
        QNetworkRequest request(m_call.Url);
        request.setRawHeader("SOAPAction", '"' + m_call.SOAPAction + '"');
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("text/xml; charset=utf-8"));
        // The envelope goes to the service's address only: a redirect is answered as an HTTP
        // error, as the calls that carry a file do.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        m_reply = manager.post(request, envelope);
        m_reply->setReadBufferSize(ReplyBufferSize);

        m_timer.setSingleShot(true);
        // A timeout of 0 or less becomes 1 ms.
        m_timer.setInterval(qMax(1, m_call.InactivityTimeoutMs));
        // The timer measures inactivity, not total time: progress, headers and each read restart
        // it. The abort then raises finished, and Finished turns m_timedOut into the timeout
        // message.
        connect(&m_timer, &QTimer::timeout, this, [this] {
            m_timedOut = true;
            m_reply->abort();
        });
        // The m_done check keeps a late signal from restarting the timer after the result was
        // reported.
        auto moved = [this] { if (!m_done) m_timer.start(); };
        connect(m_reply, &QNetworkReply::uploadProgress, this, moved);
        connect(m_reply, &QNetworkReply::downloadProgress, this, moved);
        // The network layer takes the buffer limit only once the reply has started, so it is
        // given again when the headers are in.
        connect(m_reply, &QNetworkReply::metaDataChanged, this, [this] {
            m_reply->setReadBufferSize(ReplyBufferSize);
            if (!m_done)
                m_timer.start();
        });
        connect(m_reply, &QNetworkReply::readyRead, this, [this] { ReadBody(); });
        connect(m_reply, &QNetworkReply::finished, this, [this] { Finished(); });
        m_timer.start();
    }

private:
    void ReadBody()
    {
        // After a reader error or a timeout, the reply is being aborted, so its remaining data is
        // ignored.
        if (!m_readError.isEmpty() || m_timedOut)
            return;
        if (!m_reader)
            m_reader = NewReader();
        // The loop drains everything buffered, because readyRead is not raised again for data
        // already waiting. A read of 0 means nothing is left and -1 means the end.
        for (;;) {
            const qint64 n = m_reply->read(m_chunk.data(), m_chunk.size());
            if (n <= 0)
                break;
            if (!m_reader->Feed(m_chunk.constData(), n)) {
                m_readError = m_reader->Error();
                m_reply->abort();
                return;
            }
        }
        if (!m_done)
            m_timer.start();
    }

    void Finished()
    {
        m_timer.stop();
        if (m_done)
            return;
        // The last bytes may not have come through readyRead, so they are drained before the
        // status is judged.
        ReadBody();
        const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QNetworkReply::NetworkError error = m_reply->error();

        // Timeout and reader errors are checked first because their abort also sets a network
        // error, which would otherwise give a communication message.
        if (m_timedOut)
            return Finish(true, SOAPTimeoutText(m_call.InactivityTimeoutMs));
        if (!m_readError.isEmpty())
            return Finish(true, SOAPBadReplyText(m_readError));
        // Errors below 200 belong to the network and the proxy: no complete HTTP reply.
        if (status == 0 || (error != QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied))
            return Finish(true, QStringLiteral("Errore di comunicazione con il server: %1")
                                    .arg(NetworkErrorText(error, m_reply->errorString())));

        // With an empty body readyRead never fired, so the reader may not exist yet.
        if (!m_reader)
            m_reader = NewReader();
        QString why;
        const bool ok = SOAPCompleteCall(m_call, *m_reader, status,
                                         m_reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString(), why);
        Finish(!ok, why);
    }

    std::unique_ptr<TSOAPReplyReader> NewReader() const
    {
        // The reader depends on the reply's Content-Type, which is why it is only created once
        // data or the end has arrived.
        auto reader = std::make_unique<TSOAPReplyReader>(m_reply->rawHeader("Content-Type"), m_call.ReceiveFolder);
        if (m_call.StreamLargeParams)
            reader->StreamLargeParams();
        return reader;
    }

    void Finish(bool failed, const QString &error)
    {
        m_timer.stop();
        Report(failed, error);
        // deleteLater is used because Finish runs inside a signal of m_reply.
        deleteLater();
    }

    void Report(bool failed, const QString &error)
    {
        if (m_done)
            return;
        m_done = true;
        m_reader.reset();  // removes part files nobody took
        m_wait->Report(failed, error);
    }

    TSOAPCall &m_call;
    std::shared_ptr<TSOAPWait> m_wait;
    QByteArray m_chunk;
    QNetworkReply *m_reply = nullptr;
    std::unique_ptr<TSOAPReplyReader> m_reader;
    QTimer m_timer;
    bool m_timedOut = false;
    bool m_done = false;
    QString m_readError;
};

} // namespace

QString SOAPTimeoutText(int inactivityTimeoutMs)
{
    // Seconds are rounded up: 1500 ms reads as 2 and 30000 ms as 30.
    return QStringLiteral("Il server non risponde: nessun dato ricevuto da %1 secondi.").arg((inactivityTimeoutMs + 999) / 1000);
}

QString SOAPBadReplyText(const QString &why)
{
    return QStringLiteral("Risposta del server non valida: %1.").arg(why);
}

bool SOAPCompleteCall(TSOAPCall &call, TSOAPReplyReader &reader, int status, const QString &reason, QString &error)
{
    // A fault wins over the HTTP status, so a 500 carrying a fault yields its FaultString. A 500
    // without a readable envelope gives the HTTP error instead.
    const bool complete = reader.Finish();
    TSOAPResponse response;
    QString why;
    const bool soap = complete && SOAPReadResponse(reader.Envelope(), call.Operation, response, why);
    if (soap && response.IsFault) {
        error = response.FaultString;
        return false;
    }
    if (status < 200 || status >= 300) {
        // trimmed drops the trailing space when the reason phrase is empty, as in "Errore HTTP
        // 502".
        error = QStringLiteral("Errore HTTP %1 %2").arg(status).arg(reason).trimmed();
        return false;
    }
    if (!complete || !soap) {
        // The message is the parse error of a complete body, or the reader's own error when the
        // body was incomplete.
        error = SOAPBadReplyText(complete ? why : reader.Error());
        return false;
    }
    if (call.HasAttachmentPart && !response.AttachmentHref.isEmpty()) {
        const QString id = SOAPContentIdOfHref(response.AttachmentHref);
        // Taking the part out of the reader keeps its file when the reader is later reset in
        // Report.
        const TSOAPReceivedPart part = reader.TakePart(id);
        if (part.FileName.isEmpty()) {
            error = SOAPBadReplyText(QStringLiteral("manca l'allegato \"%1\"").arg(id));
            return false;
        }
        call.ReceivedFile = part.FileName;
        call.ReceivedContentType = part.ContentType;
        call.ReceivedContentID = part.ContentID;
    }
    // For streamed params, the envelope's aParams must be exactly PlainParamsMarker. The real text
    // comes from the reader and gets the UnscrambledParamsMark prefix. why keeps its default
    // unless TakeStreamedParams sets another.
    if (reader.ParamsStreamed()) {
        AnsiString element;
        QString why = QStringLiteral("il testo di aParams non è leggibile");
        if (response.aParams != QByteArrayView(PlainParamsMarker) || !reader.TakeStreamedParams(element, why)) {
            error = SOAPBadReplyText(why);
            return false;
        }
        response.aParams = SOAP::UnscrambledParamsMark + element;
    }
    // Return and aParams are written only when every check above passed.
    call.Return = response.Return;
    call.aParams = response.aParams;
    return true;
}

void SOAPExecute(TSOAPCall &call)
{
    TSOAPThread *thread = TransportThread();
    // Calling from the transport thread would block the very thread that must run the job, and the
    // wait would never end.
    if (QThread::currentThread() == thread)
        throw Exception(QStringLiteral("Chiamata al server dal thread di rete."));

    const QByteArray envelope =
        SOAPRequestEnvelope(call.Namespace, call.Operation, call.aParams, call.HasAttachmentPart,
                            call.UploadFile.isEmpty() ? QString() : QStringLiteral("cid:") + QLatin1String(SOAP::AttachmentPartID));
    // Cleared so results of an earlier use of the same call cannot survive a failure.
    call.ReceivedFile.clear();
    call.ReceivedContentType.clear();
    call.ReceivedContentID.clear();

    auto wait = std::make_shared<TSOAPWait>();
    if (call.HasAttachmentPart) {
        SOAPStartAttachmentCall(call, envelope, wait);
    } else {
        QObject *context = thread->Context();
        QNetworkAccessManager *manager = thread->Manager();
        // The lambda runs on the transport thread, so the job is created there with context as its
        // parent. call is captured by reference, which holds because this function waits below.
        const bool posted = QMetaObject::invokeMethod(
            context,
            [&call, wait, context, manager, envelope] {
                auto *job = new TSOAPJob(call, wait, context);
                job->Start(*manager, envelope);
            },
            Qt::QueuedConnection);
        if (!posted)
            throw Exception(QStringLiteral("Servizio di rete non disponibile."));
    }

    // wait is shared so that the job or the attachment thread can still report after this frame
    // would otherwise have dropped it. A failure is rethrown to the caller.
    WaitForServiceCall(wait->Mutex, wait->Done, [&] { return wait->Finished; });
    if (wait->Failed)
        throw Exception(wait->Error);
}
