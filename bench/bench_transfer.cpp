// Download and upload of a large file through the attachment operation, with tavelo-service
// as a separate process, beside a plain HTTP GET of the same bytes from the same server:
// throughput of each and the client's peak resident memory above idle. The client's sending side
// alone goes into a local sink that discards the body: Qt's and libcurl's bare POST, and the
// proxy's own upload.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QFileInfo>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <curl/curl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <memory>

#include "SOAPAttachment.h"
#include "SOAPMessage.h"
#include "SysText.h"
#include "TipiTVLO.h"
#include "WSDLTavelo.h"
#include "BenchMain.h"

namespace {

// The same key goes into the service's key file and into SetIntegrityKey in Start. Commands are
// built with it.
const QString kKey = QStringLiteral("00112233445566778899AABBCCDDEEFF");
const QString kUser = QStringLiteral("bench@example.it");
constexpr qint64 kMB = 1024 * 1024;

// An unset, zero or negative value gives 256 MB. The value sets the source size, the service's
// upload limit and the MB_per_s counter.
qint64 FileMB()
{
    const qint64 mb = qEnvironmentVariableIntValue("TAVELO_BENCH_FILE_MB");
    return mb > 0 ? mb : 256;
}

// Writes whole 1 MB chunks until bytes is reached, so a size that is not a multiple of 1 MB is
// rounded up. The chunk is refilled every time, so the file does not repeat every MB, and the
// fixed seed makes the same file on each run.
void WriteRandomFile(const QString &path, qint64 bytes)
{
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    QByteArray chunk(kMB, Qt::Uninitialized);
    QRandomGenerator gen(11);
    for (qint64 done = 0; done < bytes; done += chunk.size()) {
        gen.fillRange(reinterpret_cast<quint32 *>(chunk.data()), chunk.size() / 4);
        f.write(chunk);
    }
}

// State shared by every benchmark. main starts it once, and the benchmarks reach it through
// g_bench. It owns the temporary folder with the source file, the service process and the
// logged-on session.
struct Bench
{
    QTemporaryDir dir;
    QProcess service;
    QString base; // http://127.0.0.1:PORT
    QString source;
    // Replaced by every reply, so each call carries the session that the previous reply returned.
    TAuthInfoTVLO auth;
    QString remote;
    // This process's peak RSS after the source file is written and the log-on has run. Report
    // subtracts it.
    qint64 idleKB = 0;
    QString error;

    QString Endpoint() const { return base + QStringLiteral("/Tavelo/SOAP/Tavelo_SERVER.dll/soap/ITavelo"); }

    // One command; a call that raises comes back as a refused command with the message in error.
    TCommandTVLO Call(TTypeCommandTVLO cmd, const QString &p1, const QString &p2, TSOAPAttachment **att)
    {
        // error is set only when a call raises. After a refusal without an exception, it still
        // holds the last earlier message.
        try {
            return CallOrRaise(cmd, p1, p2, att);
        } catch (const Exception &e) {
            error = e.Message();
            return TCommandTVLO();
        }
    }

    TCommandTVLO CallOrRaise(TTypeCommandTVLO cmd, const QString &p1, const QString &p2, TSOAPAttachment **att)
    {
        TCommandTVLO c;
        c.AuthInfo = auth;
        c.AppInfo.AppType = apTavelo;
        c.AppInfo.VersionStr = QStringLiteral("5.00e");
        c.Command = cmd;
        c.TiqParam1 = p1;
        c.TiqParam2 = p2;
        // The reply is read back from params after the call, so the call fills it in place.
        AnsiString params = CommandToXMLText(c);
        const auto proxy = GetITavelo(false, Endpoint());
        // For a download, att points to a null pointer that the call sets to the received
        // attachment. For an upload, it points at the outgoing one.
        if (att)
            proxy->CommandAttachmentTVLO(params, *att);
        else
            proxy->CommandTVLO(params);
        TCommandTVLO reply;
        ReadCommand(reply, params);
        // Not reached when the call raises, so auth then keeps the previous session.
        auth = reply.AuthInfo;
        return reply;
    }

    bool Start()
    {
        const QString data = dir.filePath(QStringLiteral("data"));
        const QString keyFile = dir.filePath(QStringLiteral("key"));
        QFile k(keyFile);
        k.open(QIODevice::WriteOnly);
        k.write(kKey.toLatin1());
        k.close();
        source = dir.filePath(QStringLiteral("source.bin"));
        // The source file is written before the service starts, because its path is passed to the
        // service on the command line.
        WriteRandomFile(source, FileMB() * kMB);

        // execute blocks until add-user exits. A non-zero result, including failure to start or a
        // crash, fails Start.
        if (QProcess::execute(QStringLiteral(TAVELO_SERVICE_BIN),
                              {QStringLiteral("--data"), data, QStringLiteral("add-user"), kUser,
                               QStringLiteral("bench-pass")}) != 0) {
            error = QStringLiteral("add-user failed");
            return false;
        }
        // The upload limit is twice the file plus 64 MB. --bench-file names the source, which
        // BM_PlainGet fetches from /bench/file.
        service.start(QStringLiteral(TAVELO_SERVICE_BIN),
                      {QStringLiteral("--data"), data, QStringLiteral("--key-file"), keyFile,
                       QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--hub-listen"), QStringLiteral("127.0.0.1:0"),
                       QStringLiteral("--repeater-listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--media-listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--bench-file"),
                       source, QStringLiteral("--max-upload-mb"), QString::number(FileMB() * 2 + 64)});
        if (!service.waitForStarted() || !service.waitForReadyRead(10000)) {
            error = QStringLiteral("tavelo-service did not start");
            return false;
        }
        // The first line of output is the base URL. Endpoint and BM_PlainGet append paths to it.
        base = QString::fromLatin1(service.readLine().trimmed());

        // Set before the first call, so the log-on command already uses the key.
        SetIntegrityKey(kKey);
        auth.NomeUtente = kUser;
        SetAuthKeyMachine(auth);
        if (!Call(ecUserLogOn, QStringLiteral("bench-pass"), {}, nullptr).TiqResult) {
            error = QStringLiteral("log-on refused");
            return false;
        }
        // Prefix, user folder and file name, joined with backslashes.
        remote = PathPrefixTavelo + u'\\' + kUser + QStringLiteral("\\big.bin");
        idleKB = PeakRssKB();
        return true;
    }

    // Saves the source file on the service as the remote file.
    bool Upload()
    {
        TFileProperties props;
        InitFileProperties(props, remote);
        props.TipoFile = 255;
        TSOAPAttachment out;
        out.SetSourceFile(source);
        TSOAPAttachment *att = &out;
        // remoteSaved records that the file is on the service. BM_Download uploads first when it
        // is false.
        remoteSaved = Call(ecFilesSaveFile, remote, FilePropertiesToXML(props), &att).TiqResult;
        return remoteSaved;
    }
    bool remoteSaved = false;

    ~Bench()
    {
        // Waits up to 5 s after terminate. The QProcess destructor then kills a service that is
        // still running.
        service.terminate();
        service.waitForFinished(5000);
    }
};

Bench *g_bench = nullptr;

void Report(benchmark::State &state, double seconds)
{
    // Uses the mean seconds per iteration: 256 MB in 0.5 s gives 512 MB/s.
    state.counters["MB_per_s"] = double(FileMB()) / seconds;
    // The peak RSS is a high-water mark for the whole process, so this shows the largest growth
    // above idle of any benchmark run so far, not only this one.
    state.counters["peak_rss_above_idle_MB"] = double(PeakRssKB() - g_bench->idleKB) / 1024.0;
}

void BM_Upload(benchmark::State &state)
{
    double seconds = 0;
    for (auto _ : state) {
        // The clock covers only the transfer, not the set-up of the next iteration.
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok = g_bench->Upload();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!ok) {
            state.SkipWithError(("upload refused: " + g_bench->error).toStdString().c_str());
            return;
        }
    }
    // The mean over the three iterations.
    Report(state, seconds / double(state.iterations()));
}

void BM_Download(benchmark::State &state)
{
    double seconds = 0;
    const QString target = g_bench->dir.filePath(QStringLiteral("down.bin"));
    // Run alone, the file to fetch is not on the service yet.
    if (!g_bench->remoteSaved && !g_bench->Upload()) {
        state.SkipWithError(("preparing the file failed: " + g_bench->error).toStdString().c_str());
        return;
    }
    for (auto _ : state) {
        // The call sets this to the received attachment. From then on, received owns it.
        TSOAPAttachment *att = nullptr;
        // Like the GET, which empties its target before the clock starts: dropping the last
        // round's 256 MB is not part of the transfer.
        QFile::remove(target);
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok = g_bench->Call(ecFilesOpenFile, g_bench->remote, {}, &att).TiqResult;
        std::unique_ptr<TSOAPAttachment> received(att);
        // A round counts only once the attachment is written to the target, and the write falls
        // inside the timed span.
        const bool saved = ok && received && received->SaveToFile(target);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // The unlock after opening stays outside the timed span, and its result is not checked.
        g_bench->Call(ecFilesUnlock, g_bench->remote, {}, nullptr);
        if (!saved) {
            state.SkipWithError(("download failed: " + g_bench->error).toStdString().c_str());
            return;
        }
    }
    Report(state, seconds / double(state.iterations()));
}

void BM_PlainGet(benchmark::State &state)
{
    QNetworkAccessManager net;
    double seconds = 0;
    const QString target = g_bench->dir.filePath(QStringLiteral("get.bin"));
    for (auto _ : state) {
        QFile out(target);
        out.open(QIODevice::WriteOnly);
        const auto t0 = std::chrono::steady_clock::now();
        QNetworkReply *reply = net.get(QNetworkRequest(QUrl(g_bench->base + QStringLiteral("/bench/file"))));
        // A 256 KB read buffer makes Qt throttle the socket instead of holding the whole body. The
        // readyRead handler drains it into the file.
        reply->setReadBufferSize(256 * 1024);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::readyRead, [&] { out.write(reply->readAll()); });
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        // Writes the bytes still buffered when finished arrives.
        out.write(reply->readAll());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (reply->error() != QNetworkReply::NoError)
            state.SkipWithError("plain GET failed");
        reply->deleteLater();
    }
    Report(state, seconds / double(state.iterations()));
}


// A local HTTP server that reads each request body and throws it away, answering 200 with a
// fixed reply of the attachment operation: the client's sending side measured alone, apart
// from any service.
class TDiscardSink
{
public:
    TDiscardSink()
    {
        // Binds to loopback on port 0 and reads back the port the system chose. If any step fails,
        // m_port stays 0 and no thread starts, so posts to Url cannot connect.
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(m_listen, reinterpret_cast<sockaddr *>(&a), len) != 0 || ::listen(m_listen, 4) != 0
            || ::getsockname(m_listen, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~TDiscardSink()
    {
        // Sets m_stop first. Shutting the listening socket then wakes the blocked accept with an
        // error, and shutting the live connection wakes a blocked recv, so join can return.
        m_stop = true;
        ::shutdown(m_listen, SHUT_RDWR);
        ::shutdown(m_connection, SHUT_RDWR);  // a client may keep its connection open
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_listen);
    }
    QString Url() const { return QStringLiteral("http://127.0.0.1:%1/sink").arg(m_port); }
    quint16 Port() const { return m_port; }

private:
    static QByteArray Reply()
    {
        // A fixed reply with return true and a nil attachment, so the proxy in BM_UploadIntoSink
        // sees a true result and receives nothing.
        const QByteArray body =
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
            " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><SOAP-ENV:Body><NS1:CommandAttachmentTVLOResponse"
            " xmlns:NS1=\"urn:TaveloImpl-ITavelo\"><return>true</return><aParams>1</aParams><Attachment xsi:nil=\"true\"/>"
            "</NS1:CommandAttachmentTVLOResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>";
        return "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " + QByteArray::number(body.size())
               + "\r\n\r\n" + body;
    }

    void Serve()
    {
        // One 1 MB buffer is reused for headers and bodies. Body bytes are only counted and then
        // dropped.
        std::vector<char> buffer(1024 * 1024);
        while (!m_stop) {
            const int s = ::accept(m_listen, nullptr, nullptr);
            if (s < 0)
                return;
            m_connection = s;
            // Covers a connection accepted just as the destructor set m_stop.
            if (m_stop)
                ::shutdown(s, SHUT_RDWR);
            // Bytes read but not yet consumed. They can include the start of the next request.
            std::string head;
            for (;;) {  // one request after another on the connection
                qint64 body = -1;
                while (body < 0) {
                    // npos cast to qsizetype becomes -1, which means the header is not complete
                    // yet.
                    const qsizetype end = qsizetype(head.find("\r\n\r\n"));
                    if (end >= 0) {
                        QByteArray h = QByteArray::fromStdString(head.substr(0, end)).toLower();
                        const qsizetype at = h.indexOf("content-length:");
                        // 15 is the length of "content-length:". When it is the last header there
                        // is no following \r, so indexOf gives -1 and the negative length makes
                        // mid take the rest. "Content-Length: 42" gives 42, and a missing header
                        // means an empty body.
                        body = at < 0 ? 0 : h.mid(at + 15, h.indexOf('\r', at) - at - 15).trimmed().toLongLong();
                        head.erase(0, end + 4);
                        // Body bytes that arrived together with the header are dropped from head
                        // and from the count still to read.
                        const qint64 already = qMin<qint64>(body, qint64(head.size()));
                        head.erase(0, already);
                        body -= already;
                        break;
                    }
                    const ssize_t n = ::recv(s, buffer.data(), buffer.size(), 0);
                    if (n <= 0)
                        goto closed;
                    head.append(buffer.data(), size_t(n));
                }
                while (body > 0) {
                    // Never asks for more than the body still needs, so the next request's bytes
                    // are left for the header loop.
                    const ssize_t n = ::recv(s, buffer.data(), size_t(qMin<qint64>(body, qint64(buffer.size()))), 0);
                    if (n <= 0)
                        goto closed;
                    body -= n;
                }
                // Built once, on first use, and shared by every connection.
                static const QByteArray reply = Reply();
                // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. A failed send ends this
                // connection.
                if (::send(s, reply.constData(), size_t(reply.size()), MSG_NOSIGNAL) < 0)
                    break;
            }
        closed:
            m_connection = -1;
            ::close(s);
        }
    }

    int m_listen = -1;
    std::atomic<int> m_connection{-1};
    quint16 m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The same bytes as the upload's file part, posted by Qt's HTTP layer from a file device.
void BM_SinkPostQt(benchmark::State &state)
{
    TDiscardSink sink;
    QNetworkAccessManager net;
    double seconds = 0;
    for (auto _ : state) {
        // Opened anew each iteration, so the post reads from the file's start.
        QFile body(g_bench->source);
        body.open(QIODevice::ReadOnly);
        QNetworkRequest request{QUrl(sink.Url())};
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/octet-stream"));
        request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
        const auto t0 = std::chrono::steady_clock::now();
        // body must outlive the reply, and it does because both end within this iteration.
        QNetworkReply *reply = net.post(request, &body);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const bool ok = reply->error() == QNetworkReply::NoError;
        delete reply;
        if (!ok) {
            state.SkipWithError("Qt POST into the sink failed");
            return;
        }
    }
    Report(state, seconds / double(state.iterations()));
}

// The same bytes posted by libcurl with a read callback from the file.
void BM_SinkPostCurl(benchmark::State &state)
{
    TDiscardSink sink;
    CURL *curl = curl_easy_init();
    double seconds = 0;
    for (auto _ : state) {
        FILE *in = std::fopen(QFile::encodeName(g_bench->source).constData(), "rb");
        // An empty Expect header stops libcurl from sending Expect: 100-continue and waiting for
        // an answer the sink never gives.
        curl_slist *headers = curl_slist_append(nullptr, "Expect:");
        headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
        curl_easy_setopt(curl, CURLOPT_URL, sink.Url().toUtf8().constData());
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        // With the size known, libcurl sends a plain Content-Length body rather than a chunked
        // one.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(QFileInfo(g_bench->source).size()));
        curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, 2L * 1024 * 1024);
        curl_easy_setopt(curl, CURLOPT_READDATA, in);
        // The unary + turns each captureless lambda into a plain function pointer, which the
        // variadic setopt needs.
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, +[](char *p, size_t size, size_t n, void *f) {
            return std::fread(p, size, n, static_cast<FILE *>(f));
        });
        // Takes every byte of the sink's reply and discards it. Reporting fewer than size * n
        // would make libcurl abort the transfer.
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char *, size_t size, size_t n, void *) { return size * n; });
        const auto t0 = std::chrono::steady_clock::now();
        const CURLcode rc = curl_easy_perform(curl);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        curl_slist_free_all(headers);
        std::fclose(in);
        if (rc != CURLE_OK) {
            state.SkipWithError(curl_easy_strerror(rc));
            break;
        }
    }
    curl_easy_cleanup(curl);
    Report(state, seconds / double(state.iterations()));
}

// The proxy's own upload (multipart body, transport and reply) into the sink.
void BM_UploadIntoSink(benchmark::State &state)
{
    TDiscardSink sink;
    double seconds = 0;
    for (auto _ : state) {
        TSOAPAttachment out;
        out.SetSourceFile(g_bench->source);
        TSOAPAttachment *att = &out;
        // The sink ignores the request body, so any parameter text works.
        AnsiString params = "1";
        QString failure;
        const auto t0 = std::chrono::steady_clock::now();
        try {
            // A false result and an exception both end the benchmark with their reason.
            if (!GetITavelo(false, sink.Url())->CommandAttachmentTVLO(params, att))
                failure = QStringLiteral("the sink's reply was false");
        } catch (const Exception &e) {
            failure = e.Message();
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!failure.isEmpty()) {
            state.SkipWithError(failure.toStdString().c_str());
            return;
        }
    }
    Report(state, seconds / double(state.iterations()));
}

// The reply reader alone: the source file fed in 64 KB reads as the attachment of a multipart
// reply, into a part file of the same folder the download uses.
void BM_ReplyReaderAlone(benchmark::State &state)
{
    const QByteArray boundary = "MIME_Boundary_bench";
    const QByteArray type = "multipart/related; type=\"text/xml\"; start=\"<rootpart>\"; boundary=\"" + boundary + '"';
    // The root part is a bare element. The framing matches what a download reply carries around
    // its attachment.
    const QByteArray head = "--" + boundary + "\r\nContent-Type: text/xml\r\nContent-ID: <rootpart>\r\n\r\n<x/>\r\n--"
                            + boundary + "\r\nContent-Type: application/octet-stream\r\nContent-ID: <attachment1>\r\n\r\n";
    const QByteArray tail = "\r\n--" + boundary + "--\r\n";
    QByteArray chunk(64 * 1024, Qt::Uninitialized);
    double seconds = 0;
    for (auto _ : state) {
        QFile in(g_bench->source);
        in.open(QIODevice::ReadOnly);
        const auto t0 = std::chrono::steady_clock::now();
        // Built inside the timed span, so its set-up counts.
        TSOAPReplyReader reader(type, QString());
        bool ok = reader.Feed(head);
        // Feeding stops at the first refusal or at end of file. A read error returns -1 and also
        // ends the loop.
        for (qint64 n; ok && (n = in.read(chunk.data(), chunk.size())) > 0;)
            ok = reader.Feed(chunk.constData(), n);
        // Finish comes only after the closing boundary has been fed.
        ok = ok && reader.Feed(tail) && reader.Finish();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!ok) {
            state.SkipWithError(reader.Error().toStdString().c_str());
            return;
        }
    }
    Report(state, seconds / double(state.iterations()));
}

BENCHMARK(BM_PlainGet)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Upload)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Download)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SinkPostQt)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SinkPostCurl)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UploadIntoSink)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplyReaderAlone)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Bench bench;
    // Without a running, logged-on service, no benchmark runs. The reason goes to stderr.
    if (!bench.Start()) {
        fprintf(stderr, "%s\n", qPrintable(bench.error));
        return 1;
    }
    // Set only after Start succeeds. Every benchmark dereferences it.
    g_bench = &bench;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
