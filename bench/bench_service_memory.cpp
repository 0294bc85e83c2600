// The service's resident memory while it takes a large upload: tavelo-service runs as a
// separate process, a raw socket sends one SOAP request with the file as attachment (the
// bytes made on the fly, so this process holds none of them), and the service's peak resident
// memory (VmHWM) is read from /proc before and after, as counters in MB.
//
//   TAVELO_BENCH_SERVICE=/path/to/tavelo-service  measures another build of the service
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrl>

#include "TipiTVLO.h"
#include "BenchMain.h"

namespace {

const QString kKey = QStringLiteral("00112233445566778899AABBCCDDEEFF");
constexpr qint64 kMB = 1024 * 1024;

QString serviceBin()
{
    const QString other = qEnvironmentVariable("TAVELO_BENCH_SERVICE");
    return other.isEmpty() ? QStringLiteral(TAVELO_SERVICE_BIN) : other;
}

QByteArray envelope()
{
    TCommandTVLO c;
    c.AppInfo.AppType = apTavelo;
    c.AppInfo.VersionStr = QStringLiteral("5.00e");
    c.Command = ecIsAlive;
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
           "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
           "<SOAP-ENV:Body><NS1:CommandAttachmentTVLO xmlns:NS1=\"urn:TaveloImpl-ITavelo\"><aParams>"
           + CommandToXMLText(c)
           + "</aParams><Attachment href=\"cid:attachment1\"/></NS1:CommandAttachmentTVLO></SOAP-ENV:Body>"
             "</SOAP-ENV:Envelope>";
}

// One upload of FileBytes; false with the reason when the service did not answer 200.
bool upload(quint16 Port, qint64 FileBytes, QString &Error)
{
    const QByteArray head = "--bench\r\nContent-Type: text/xml\r\nContent-ID: <rootpart>\r\n\r\n" + envelope()
                            + "\r\n--bench\r\nContent-Type: application/octet-stream\r\nContent-ID: <attachment1>\r\n\r\n";
    const QByteArray tail = "\r\n--bench--\r\n";
    QTcpSocket s;
    s.connectToHost(QStringLiteral("127.0.0.1"), Port);
    if (!s.waitForConnected(5000)) {
        Error = QStringLiteral("no connection");
        return false;
    }
    s.write("POST /Tavelo/SOAP/Tavelo_SERVER.dll/soap/ITavelo HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "Content-Type: multipart/related; type=\"text/xml\"; start=\"<rootpart>\"; boundary=bench\r\n"
            "Content-Length: "
            + QByteArray::number(head.size() + FileBytes + tail.size()) + "\r\nConnection: close\r\n\r\n" + head);
    QByteArray chunk(kMB, Qt::Uninitialized);
    QRandomGenerator gen(5);
    gen.fillRange(reinterpret_cast<quint32 *>(chunk.data()), chunk.size() / 4);
    for (qint64 sent = 0; sent < FileBytes; sent += chunk.size()) {
        s.write(chunk.constData(), qMin<qint64>(chunk.size(), FileBytes - sent));
        while (s.bytesToWrite() > 4 * kMB)
            if (!s.waitForBytesWritten(30000)) {
                Error = QStringLiteral("upload stalled: %1").arg(s.errorString());
                return false;
            }
    }
    s.write(tail);
    while (s.bytesToWrite() > 0 && s.waitForBytesWritten(30000)) {
    }
    QByteArray reply;
    while (s.state() == QAbstractSocket::ConnectedState && s.waitForReadyRead(60000))
        reply += s.readAll();
    reply += s.readAll();
    if (!reply.startsWith("HTTP/1.1 200")) {
        Error = QStringLiteral("reply: %1").arg(QString::fromLatin1(reply.left(300)));
        return false;
    }
    return true;
}

void BM_ServiceMemoryDuringUpload(benchmark::State &State)
{
    const qint64 fileMB = State.range(0);
    for (auto _ : State) {
        QTemporaryDir dir;
        const QString keyFile = dir.filePath(QStringLiteral("key"));
        {
            QFile k(keyFile);
            k.open(QIODevice::WriteOnly);
            k.write(kKey.toLatin1());
            k.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        }
        QProcess service;
        service.start(serviceBin(), {QStringLiteral("--data"), dir.filePath(QStringLiteral("data")),
                                     QStringLiteral("--key-file"), keyFile, QStringLiteral("--listen"),
                                     QStringLiteral("127.0.0.1:0"), QStringLiteral("--hub-listen"),
                                     QStringLiteral("127.0.0.1:0"), QStringLiteral("--repeater-listen"),
                                     QStringLiteral("127.0.0.1:0"), QStringLiteral("--media-listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--max-upload-mb"),
                                     QString::number(fileMB + 64)});
        if (!service.waitForStarted() || !service.waitForReadyRead(10000)) {
            State.SkipWithError("tavelo-service did not start");
            return;
        }
        const QUrl base(QString::fromLatin1(service.readLine().trimmed()));
        const qint64 idleKB = PeakRssKB(QString::number(service.processId()));
        QString error;
        const bool ok = upload(quint16(base.port()), fileMB * kMB, error);
        const qint64 peakKB = PeakRssKB(QString::number(service.processId()));
        service.terminate();
        service.waitForFinished(10000);
        if (!ok) {
            State.SkipWithError(error.toLocal8Bit().constData());
            return;
        }
        State.counters["idle_MB"] = double(idleKB) / 1024;
        State.counters["peak_MB"] = double(peakKB) / 1024;
        State.counters["above_idle_MB"] = double(peakKB - idleKB) / 1024;
    }
}
BENCHMARK(BM_ServiceMemoryDuringUpload)->Arg(256)->Arg(1024)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    SetIntegrityKey(kKey); // the commands are sealed with the service's key
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
