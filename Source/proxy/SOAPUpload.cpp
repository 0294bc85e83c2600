// The calls over libcurl: plain ones, uploads, and downloads, whose reply bytes go from
// libcurl's receive buffer straight into the reply reader and on to the part file. Each call
// runs on a worker thread of its own, taken from those that an earlier call left idle, so that a
// long download never holds up a call; the handles, and with them their open connections, go
// back to a small pool for the next call.
#include <QElapsedTimer>
#include <QFileInfo>
#include <QThreadPool>
#include <QUrl>
#include <curl/curl.h>
#include <vector>

#include "NetworkErrors.h"
#include "SOAPMessage.h"
#include "SOAPTransportParts.h"
#include "SysText.h"

namespace {

// How much of the body libcurl asks for at a time, and how much of the reply it reads from the
// socket at a time: large pieces keep the system calls few.
constexpr long UploadBufferSize = 1024 * 1024;
constexpr long ReceiveBufferSize = 1024 * 1024;
// Longest sleep between checks of the inactivity time-out.
constexpr int PollMs = 100;
constexpr size_t PoolSize = 4;

// An easy handle inside its own multi handle: the multi handle keeps the connection cache,
// and driving it ourselves lets the inactivity time-out be checked to the millisecond. A handle
// keeps the options that every call sets alike, and the header lines of its last call, so that
// a plain call after a plain call sets only its body and where its reply goes.
struct TCurlHandle
{
    CURL *Easy = nullptr;
    CURLM *Multi = nullptr;
    bool Configured = false;   // the options common to every call are set
    bool ReadsBody = false;    // set up for an upload: its read callback is in place
    QByteArray HeadersKey;     // the SOAPAction and content type that Headers were made for
    curl_slist *Headers = nullptr;

    ~TCurlHandle()
    {
        if (Multi)
            curl_multi_cleanup(Multi);
        if (Easy)
            curl_easy_cleanup(Easy);
        curl_slist_free_all(Headers);
    }
};

class TCurlPool
{
public:
    std::unique_ptr<TCurlHandle> Take()
    {
        {
            std::lock_guard lock(m_mutex);
            if (!m_idle.empty()) {
                auto h = std::move(m_idle.back());
                m_idle.pop_back();
                return h;
            }
        }
        auto h = std::make_unique<TCurlHandle>();
        h->Easy = curl_easy_init();
        h->Multi = curl_multi_init();
        if (!h->Easy || !h->Multi)
            return nullptr;
        return h;
    }
    void Give(std::unique_ptr<TCurlHandle> h)
    {
        if (h->ReadsBody) {
            // an upload's options go (connections stay): the next call sets them all again
            curl_easy_reset(h->Easy);
            h->Configured = h->ReadsBody = false;
        }
        std::lock_guard lock(m_mutex);
        if (m_idle.size() < PoolSize)
            m_idle.push_back(std::move(h));
    }

private:
    std::mutex m_mutex;
    std::vector<std::unique_ptr<TCurlHandle>> m_idle;
};

TCurlPool &Pool()
{
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    Q_UNUSED(initialised);
    static TCurlPool pool;
    return pool;
}

// libcurl's failures in the words the rest of the client uses for Qt's.
QNetworkReply::NetworkError NetworkErrorOf(CURLcode code)
{
    switch (code) {
    case CURLE_COULDNT_CONNECT:
        return QNetworkReply::ConnectionRefusedError;
    case CURLE_COULDNT_RESOLVE_HOST:
        return QNetworkReply::HostNotFoundError;
    case CURLE_COULDNT_RESOLVE_PROXY:
        return QNetworkReply::ProxyNotFoundError;
    case CURLE_OPERATION_TIMEDOUT:
        return QNetworkReply::TimeoutError;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
        return QNetworkReply::RemoteHostClosedError;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
        return QNetworkReply::SslHandshakeFailedError;
    default:
        return QNetworkReply::UnknownNetworkError;
    }
}

class TCurlCall
{
public:
    TCurlCall(TSOAPCall &call, std::shared_ptr<TSOAPWait> wait) : m_call(call), m_wait(std::move(wait)) {}

    TCurlCall(TSOAPCall &call, std::shared_ptr<TSOAPWait> wait, const QByteArray &envelope)
        : m_call(call), m_wait(std::move(wait)), m_envelope(envelope)
    {
    }

    // Sets the transfer up; false, with the call reported, when it cannot start.
    bool Start()
    {
        QString error;
        m_upload = !m_call.UploadFile.isEmpty();
        if (m_upload && !m_body.Open(m_envelope, m_call.UploadFile, error))
            return !Report(false, error);
        m_handle = Pool().Take();
        if (!m_handle)
            return !Report(false, QStringLiteral("Servizio di rete non disponibile."));
        TCurlHandle &h = *m_handle;
        CURL *e = h.Easy;
        if (!h.Configured) {
            curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(e, CURLOPT_PROXY, "");  // like the Qt side: no proxy from the environment
            curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
            curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // a redirect is an HTTP error of the call
            curl_easy_setopt(e, CURLOPT_USERAGENT, "Mozilla/5.0");
            curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
            curl_easy_setopt(e, CURLOPT_POST, 1L);
            curl_easy_setopt(e, CURLOPT_BUFFERSIZE, ReceiveBufferSize);
            curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &TCurlCall::HeaderLine);
            curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &TCurlCall::WriteReply);
            h.Configured = true;
            h.HeadersKey.clear();  // set again below
        }
        const QByteArray contentType = m_upload ? m_body.ContentType() : QByteArray("text/xml; charset=utf-8");
        const QByteArray key = m_call.SOAPAction + '\n' + contentType;
        if (key != h.HeadersKey) {
            curl_slist_free_all(h.Headers);
            h.Headers = nullptr;
            for (const QByteArray &line : {QByteArray("SOAPAction: \"" + m_call.SOAPAction + '"'),
                                           QByteArray("Content-Type: " + contentType),
                                           QByteArray("Expect:"), QByteArray("Accept:")})
                h.Headers = curl_slist_append(h.Headers, line.constData());
            curl_easy_setopt(e, CURLOPT_HTTPHEADER, h.Headers);
            // a multipart type names its own boundary: kept for no other call
            h.HeadersKey = m_upload ? QByteArray() : key;
        }
        // libcurl copies the address
        curl_easy_setopt(e, CURLOPT_URL, m_call.Url.toEncoded().constData());
        if (m_upload) {
            h.ReadsBody = true;
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);  // a plain call's body, if one came before
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(m_body.size()));
            curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, UploadBufferSize);
            curl_easy_setopt(e, CURLOPT_READFUNCTION, &TCurlCall::ReadBody);
            curl_easy_setopt(e, CURLOPT_READDATA, this);
        } else {
            // The envelope outlives the transfer: libcurl sends it from our buffer.
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(m_envelope.size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, m_envelope.constData());
        }
        curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, this);

        curl_multi_add_handle(h.Multi, e);
        m_moved.start();
        return true;
    }

    // Moves the transfer on for BudgetMs at most (no limit when negative); true once it has
    // ended and the call is reported.
    bool Drive(qint64 budgetMs)
    {
        QElapsedTimer spent;
        spent.start();
        const int timeout = qMax(1, m_call.InactivityTimeoutMs);
        CURLM *multi = m_handle->Multi;
        for (int running = 1;;) {
            if (curl_multi_perform(multi, &running) != CURLM_OK) {
                m_code = CURLE_FAILED_INIT;
                break;
            }
            if (running == 0) {
                int left = 0;
                while (CURLMsg *msg = curl_multi_info_read(multi, &left))
                    if (msg->msg == CURLMSG_DONE)
                        m_code = msg->data.result;
                break;
            }
            const qint64 idle = m_moved.elapsed();
            if (idle >= timeout) {
                m_timedOut = true;
                break;
            }
            qint64 wait = qMin<qint64>(PollMs, timeout - idle);
            if (budgetMs >= 0) {
                const qint64 left = budgetMs - spent.elapsed();
                if (left <= 0)
                    return false;
                wait = qMin(wait, left);
            }
            curl_multi_poll(multi, nullptr, 0, int(wait), nullptr);
        }
        QString error;
        const bool ok = Complete(error);
        return Report(ok, error);
    }

private:
    // Always true: the call has ended.
    bool Report(bool ok, const QString &error)
    {
        if (m_handle)
            Pool().Give(std::move(m_handle));
        m_reader.reset();  // removes part files nobody took
        m_wait->Report(!ok, error);
        return true;
    }

    bool Complete(QString &error)
    {
        CURL *e = m_handle->Easy;
        long status = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        curl_multi_remove_handle(m_handle->Multi, e);

        if (m_timedOut) {
            // libcurl closes a connection that it was taken from in the middle of a request.
            error = SOAPTimeoutText(m_call.InactivityTimeoutMs);
            return false;
        }
        if (!m_fileError.isEmpty()) {
            error = m_fileError;
            return false;
        }
        if (!m_readError.isEmpty()) {
            // A full disk is the local one's fault, not the reply's.
            error = m_reader && m_reader->LocalFailure() ? m_readError + QLatin1Char('.') : SOAPBadReplyText(m_readError);
            return false;
        }
        if (m_code != CURLE_OK || status == 0) {
            error = QStringLiteral("Errore di comunicazione con il server: %1")
                        .arg(NetworkErrorText(NetworkErrorOf(m_code), QString::fromUtf8(curl_easy_strerror(m_code))));
            return false;
        }
        Reader();
        return SOAPCompleteCall(m_call, *m_reader, int(status), m_reason, error);
    }

    TSOAPReplyReader &Reader()
    {
        if (!m_reader) {
            m_reader = std::make_unique<TSOAPReplyReader>(m_contentType, m_call.ReceiveFolder);
            if (m_call.StreamLargeParams)
                m_reader->StreamLargeParams();
        }
        return *m_reader;
    }

    static size_t ReadBody(char *buffer, size_t size, size_t count, void *self)
    {
        auto *u = static_cast<TCurlCall *>(self);
        const qint64 n = u->m_body.read(buffer, qint64(size * count));
        if (n < 0) {
            u->m_fileError = QStringLiteral("Impossibile leggere il file \"%1\": il file è cambiato durante l'invio.")
                                 .arg(u->m_call.UploadFile);
            return CURL_READFUNC_ABORT;
        }
        u->m_moved.start();
        return size_t(n);
    }

    static size_t HeaderLine(char *buffer, size_t size, size_t count, void *self)
    {
        auto *u = static_cast<TCurlCall *>(self);
        const QByteArrayView line = QByteArrayView(buffer, qsizetype(size * count)).trimmed();
        u->m_moved.start();
        if (line.startsWith("HTTP/")) {
            // A new status line: an interim reply's headers do not count. The reason follows
            // the version and the code.
            QByteArrayView rest = line;
            for (int word = 0; word < 2; ++word) {
                const qsizetype space = rest.indexOf(' ');
                rest = space < 0 ? QByteArrayView() : rest.sliced(space + 1);
            }
            u->m_reason = QString::fromLatin1(rest.trimmed());
            u->m_contentType.clear();
        } else if (line.size() > 13 && line.first(13).compare("content-type:", Qt::CaseInsensitive) == 0) {
            u->m_contentType = line.sliced(13).trimmed().toByteArray();
        }
        return size * count;
    }

    static size_t WriteReply(char *buffer, size_t size, size_t count, void *self)
    {
        auto *u = static_cast<TCurlCall *>(self);
        u->m_moved.start();
        TSOAPReplyReader &reader = u->Reader();
        if (!reader.Feed(buffer, qint64(size * count))) {
            u->m_readError = reader.Error();
            return 0;  // ends the transfer
        }
        return size * count;
    }

    TSOAPCall &m_call;
    std::shared_ptr<TSOAPWait> m_wait;
    const QByteArray m_envelope;  // libcurl sends a plain call's body from it
    std::unique_ptr<TCurlHandle> m_handle;
    CURLcode m_code = CURLE_OK;
    bool m_timedOut = false;
    bool m_upload = false;  // the call sends UploadFile as its attachment
    TSOAPMultipartBody m_body;
    std::unique_ptr<TSOAPReplyReader> m_reader;
    QElapsedTimer m_moved;  // since a byte last moved either way
    QByteArray m_contentType;
    QString m_reason;
    QString m_fileError;
    QString m_readError;
};

} // namespace

namespace {

// The worker threads: as many as calls run at once, an idle one kept for a while for the next.
QThreadPool &Workers()
{
    static QThreadPool *const pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(256);
        p->setExpiryTimeout(60000);
        return p;
    }();
    return *pool;
}

} // namespace

void SOAPStartCall(TSOAPCall &call, const QByteArray &envelope, std::shared_ptr<TSOAPWait> wait, int inlineMs)
{
    auto c = std::make_shared<TCurlCall>(call, std::move(wait), envelope);
    if (!c->Start() || c->Drive(inlineMs))
        return;
    if (!Workers().tryStart([c] { c->Drive(-1); }))
        throw Exception(QStringLiteral("Servizio di rete non disponibile."));
}
