// Download and upload of a large file through the attachment operation, with tavelo-service
// as a separate process, beside a plain HTTP GET of the same bytes from the same server:
// throughput of each and the client's peak resident memory above idle.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <chrono>
#include <memory>

#include "SOAPAttachment.h"
#include "TipiTVLO.h"
#include "WSDLTavelo.h"

namespace {

const QString kKey = QStringLiteral("00112233445566778899AABBCCDDEEFF");
const QString kUser = QStringLiteral("bench@example.it");
constexpr qint64 kMB = 1024 * 1024;

qint64 FileMB()
{
    const qint64 mb = qEnvironmentVariableIntValue("TAVELO_BENCH_FILE_MB");
    return mb > 0 ? mb : 256;
}

// Peak resident memory of this process so far, in kB.
qint64 PeakRssKB()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return 0;
}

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

struct Bench
{
    QTemporaryDir dir;
    QProcess service;
    QString base; // http://127.0.0.1:PORT
    QString source;
    TAuthInfoTVLO auth;
    QString remote;
    qint64 idleKB = 0;
    QString error;

    QString Endpoint() const { return base + QStringLiteral("/Tavelo/SOAP/Tavelo_SERVER.dll/soap/ITavelo"); }

    TCommandTVLO Call(TTypeCommandTVLO cmd, const QString &p1, const QString &p2, TSOAPAttachment **att)
    {
        TCommandTVLO c;
        c.AuthInfo = auth;
        c.AppInfo.AppType = apTavelo;
        c.AppInfo.VersionStr = QStringLiteral("5.00e");
        c.Command = cmd;
        c.TiqParam1 = p1;
        c.TiqParam2 = p2;
        QString params = CommandToXMLText(c);
        const auto proxy = GetITavelo(false, Endpoint());
        if (att)
            proxy->CommandAttachmentTVLO(params, *att);
        else
            proxy->CommandTVLO(params);
        TCommandTVLO reply;
        ReadCommand(reply, params);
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
        WriteRandomFile(source, FileMB() * kMB);

        if (QProcess::execute(QStringLiteral(TAVELO_SERVICE_BIN),
                              {QStringLiteral("--data"), data, QStringLiteral("add-user"), kUser,
                               QStringLiteral("bench-pass")}) != 0) {
            error = QStringLiteral("add-user failed");
            return false;
        }
        service.start(QStringLiteral(TAVELO_SERVICE_BIN),
                      {QStringLiteral("--data"), data, QStringLiteral("--key-file"), keyFile,
                       QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--hub-listen"), QStringLiteral("127.0.0.1:0"),
                       QStringLiteral("--repeater-listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--bench-file"),
                       source, QStringLiteral("--max-upload-mb"), QString::number(FileMB() * 2 + 64)});
        if (!service.waitForStarted() || !service.waitForReadyRead(10000)) {
            error = QStringLiteral("tavelo-service did not start");
            return false;
        }
        base = QString::fromLatin1(service.readLine().trimmed());

        SetIntegrityKey(kKey);
        auth.NomeUtente = kUser;
        SetAuthKeyMachine(auth);
        if (!Call(ecUserLogOn, QStringLiteral("bench-pass"), {}, nullptr).TiqResult) {
            error = QStringLiteral("log-on refused");
            return false;
        }
        remote = PathPrefixTavelo + u'\\' + kUser + QStringLiteral("\\big.bin");
        idleKB = PeakRssKB();
        return true;
    }

    ~Bench()
    {
        service.terminate();
        service.waitForFinished(5000);
    }
};

Bench *g_bench = nullptr;

void Report(benchmark::State &state, double seconds)
{
    state.counters["MB_per_s"] = double(FileMB()) / seconds;
    state.counters["peak_rss_above_idle_MB"] = double(PeakRssKB() - g_bench->idleKB) / 1024.0;
}

void BM_Upload(benchmark::State &state)
{
    double seconds = 0;
    for (auto _ : state) {
        TFileProperties props;
        InitFileProperties(props, g_bench->remote);
        props.TipoFile = 255;
        TSOAPAttachment out;
        out.SetSourceFile(g_bench->source);
        TSOAPAttachment *att = &out;
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok = g_bench->Call(ecFilesSaveFile, g_bench->remote, FilePropertiesToXML(props), &att).TiqResult;
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!ok)
            state.SkipWithError("upload refused");
    }
    Report(state, seconds / double(state.iterations()));
}

void BM_Download(benchmark::State &state)
{
    double seconds = 0;
    const QString target = g_bench->dir.filePath(QStringLiteral("down.bin"));
    for (auto _ : state) {
        TSOAPAttachment *att = nullptr;
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok = g_bench->Call(ecFilesOpenFile, g_bench->remote, {}, &att).TiqResult;
        std::unique_ptr<TSOAPAttachment> received(att);
        const bool saved = ok && received && received->SaveToFile(target);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        g_bench->Call(ecFilesUnlock, g_bench->remote, {}, nullptr);
        if (!saved)
            state.SkipWithError("download failed");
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
        reply->setReadBufferSize(256 * 1024);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::readyRead, [&] { out.write(reply->readAll()); });
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        out.write(reply->readAll());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (reply->error() != QNetworkReply::NoError)
            state.SkipWithError("plain GET failed");
        reply->deleteLater();
    }
    Report(state, seconds / double(state.iterations()));
}

BENCHMARK(BM_PlainGet)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Upload)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Download)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Bench bench;
    if (!bench.Start()) {
        fprintf(stderr, "%s\n", qPrintable(bench.error));
        return 1;
    }
    g_bench = &bench;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
