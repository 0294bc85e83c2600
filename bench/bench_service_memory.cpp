// The service's resident memory while it takes a large upload: tavelo-service runs as a
// separate process, the bench account logs on, and a raw socket sends one SOAP request that
// saves the file in the account's folder, the file as attachment (the bytes made on the fly,
// so this process holds none of them); the service's peak resident memory (VmHWM) is read
// from /proc before and after, as counters in MB.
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
#include <QXmlStreamReader>

#include "TipiTVLO.h"
#include "BenchMain.h"

namespace {

// The integrity key. Each run writes it to the service's key file, and main sets it in this
// process, so the commands built here use the same key as the service that this benchmark starts.
const QString kKey = QStringLiteral("00112233445566778899AABBCCDDEEFF");
// One MB in bytes. It sets the upload size, the send chunk and the 4 MB limit on queued bytes.
constexpr qint64 kMB = 1024 * 1024;

QString serviceBin()
{
    // An unset or empty variable falls back to the service binary of this build.
    const QString other = qEnvironmentVariable("TAVELO_BENCH_SERVICE");
    return other.isEmpty() ? QStringLiteral(TAVELO_SERVICE_BIN) : other;
}

const QString kUser = QStringLiteral("bench@example.it");
const QString kPassword = QStringLiteral("bench-pass");

// A command with the given session and a fixed application identity. The caller fills in the
// parameters.
TCommandTVLO command(TTypeCommandTVLO Command, const TAuthInfoTVLO &Auth)
{
    TCommandTVLO c;
    c.AuthInfo = Auth;
    c.AppInfo.AppType = apTavelo;
    c.AppInfo.VersionStr = QStringLiteral("5.00e");
    c.AppInfo.Version = 5.05;
    c.Command = Command;
    return c;
}

// With Attachment, the operation becomes the attachment one, and the body points at the part with
// Content-ID attachment1. The upload must send that part right after the SOAP part.
QByteArray envelope(const TCommandTVLO &Command, bool Attachment)
{
    const QByteArray op = Attachment ? "CommandAttachmentTVLO" : "CommandTVLO";
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
           "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
           "<SOAP-ENV:Body><NS1:" + op + " xmlns:NS1=\"urn:TaveloImpl-ITavelo\"><aParams>"
           + CommandToXMLText(Command) + "</aParams>"
           + (Attachment ? "<Attachment href=\"cid:attachment1\"/>" : "") + "</NS1:" + op + "></SOAP-ENV:Body>"
             "</SOAP-ENV:Envelope>";
}

// The command in a reply's envelope.
TCommandTVLO replyCommand(const QByteArray &Reply)
{
    // The XML starts after the blank line that ends the HTTP head. An empty reply, after a failed
    // or silent connection, finds no aParams and returns a default command.
    QXmlStreamReader x(Reply.mid(Reply.indexOf("\r\n\r\n") + 4));
    TCommandTVLO c;
    // Every aParams element found is read into the same command.
    while (!x.atEnd())
        if (x.readNext() == QXmlStreamReader::StartElement && x.name() == u"aParams")
            ReadCommand(c, ToAnsi(x.readElementText()));
    return c;
}

// The bench account's log-on: its session, with an empty key when it failed.
TAuthInfoTVLO logOn(quint16 Port)
{
    // This is returned untouched when the connection fails, so the caller sees no session key.
    TAuthInfoTVLO auth;
    auth.NomeUtente = kUser;
    TCommandTVLO c = command(ecUserLogOn, auth);
    c.TiqParam1 = kPassword;
    const QByteArray body = envelope(c, false);
    QTcpSocket s;
    s.connectToHost(QStringLiteral("127.0.0.1"), Port);
    if (!s.waitForConnected(5000))
        return auth;
    // Connection: close makes the service close the socket after it answers, and that close is
    // what ends the read loop below.
    s.write("POST /Tavelo/SOAP/Tavelo_SERVER.dll/soap/ITavelo HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "Content-Type: text/xml\r\nConnection: close\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    QByteArray reply;
    // The loop reads until the peer closes or 30 s pass without data. The readAll after it
    // collects bytes that arrived together with the close.
    while (s.state() == QAbstractSocket::ConnectedState && s.waitForReadyRead(30000))
        reply += s.readAll();
    reply += s.readAll();
    return replyCommand(reply).AuthInfo;
}

// One upload of FileBytes; false with the reason when the service did not save it.
bool upload(quint16 Port, qint64 FileBytes, QString &Error)
{
    // Every upload logs on again over its own connection before it opens the upload connection.
    const TAuthInfoTVLO auth = logOn(Port);
    if (auth.AuthKey.isEmpty()) {
        Error = QStringLiteral("log-on failed");
        return false;
    }
    // The file is saved in the account's own folder, which is named after the user name.
    const QString path = QStringLiteral("Tavelo:\\%1\\grande.bin").arg(kUser);
    TCommandTVLO save = command(ecFilesSaveFile, auth);
    TFileProperties props;
    InitFileProperties(props, path);
    save.TiqParam1 = path;
    save.TiqParam2 = FilePropertiesToXML(props);
    // The head carries the SOAP part and opens the attachment part. The file bytes follow
    // directly, and the tail closes the multipart body.
    const QByteArray head = "--bench\r\nContent-Type: text/xml\r\nContent-ID: <rootpart>\r\n\r\n" + envelope(save, true)
                            + "\r\n--bench\r\nContent-Type: application/octet-stream\r\nContent-ID: <attachment1>\r\n\r\n";
    const QByteArray tail = "\r\n--bench--\r\n";
    QTcpSocket s;
    s.connectToHost(QStringLiteral("127.0.0.1"), Port);
    if (!s.waitForConnected(5000)) {
        Error = QStringLiteral("no connection");
        return false;
    }
    // Content-Length counts head, file and tail up front, because the body is streamed without
    // chunked encoding. For 256 MB it is head.size() + 268435456 + 13.
    s.write("POST /Tavelo/SOAP/Tavelo_SERVER.dll/soap/ITavelo HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "Content-Type: multipart/related; type=\"text/xml\"; start=\"<rootpart>\"; boundary=bench\r\n"
            "Content-Length: "
            + QByteArray::number(head.size() + FileBytes + tail.size()) + "\r\nConnection: close\r\n\r\n" + head);
    // One MB of seeded random bytes, made once and sent over and over. This process holds only
    // this chunk and the few MB queued in the socket.
    QByteArray chunk(kMB, Qt::Uninitialized);
    QRandomGenerator gen(5);
    gen.fillRange(reinterpret_cast<quint32 *>(chunk.data()), chunk.size() / 4);
    for (qint64 sent = 0; sent < FileBytes; sent += chunk.size()) {
        // The last write is cut to what remains, so exactly FileBytes bytes go out.
        s.write(chunk.constData(), qMin<qint64>(chunk.size(), FileBytes - sent));
        // Back-pressure: the loop waits while more than 4 MB are queued, so the socket buffer
        // never grows toward the file's size.
        while (s.bytesToWrite() > 4 * kMB)
            if (!s.waitForBytesWritten(30000)) {
                Error = QStringLiteral("upload stalled: %1").arg(s.errorString());
                return false;
            }
    }
    s.write(tail);
    // Flushes the tail. An error or 30 s without progress ends the loop, and the reply check below
    // then reports the failure.
    while (s.bytesToWrite() > 0 && s.waitForBytesWritten(30000)) {
    }
    QByteArray reply;
    // The service answers only once the file is saved, so each read may wait up to 60 s.
    while (s.state() == QAbstractSocket::ConnectedState && s.waitForReadyRead(60000))
        reply += s.readAll();
    reply += s.readAll();
    // Both the HTTP status and the command's own result must succeed. The error keeps the first
    // 300 bytes of the reply.
    if (!reply.startsWith("HTTP/1.1 200") || !replyCommand(reply).TiqResult) {
        Error = QStringLiteral("reply: %1").arg(QString::fromLatin1(reply.left(300)));
        return false;
    }
    return true;
}

void BM_ServiceMemoryDuringUpload(benchmark::State &State)
{
    const qint64 fileMB = State.range(0);
    for (auto _ : State) {
        // A fresh folder for each iteration. The key file and the data folder go away with it.
        QTemporaryDir dir;
        const QString keyFile = dir.filePath(QStringLiteral("key"));
        {
            QFile k(keyFile);
            k.open(QIODevice::WriteOnly);
            k.write(kKey.toLatin1());
            k.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        }
        // add-user runs to completion on the same data folder before the service starts, so the
        // account exists when the log-on comes.
        QProcess add;
        add.setStandardOutputFile(QProcess::nullDevice());
        add.start(serviceBin(), {QStringLiteral("--data"), dir.filePath(QStringLiteral("data")), QStringLiteral("add-user"),
                                 kUser, kPassword});
        if (!add.waitForFinished(60000) || add.exitCode() != 0) {
            State.SkipWithError("add-user failed");
            return;
        }
        QProcess service;
        // Port 0 lets the system pick a free port for every listener. The upload limit sits 64 MB
        // above the file, so it does not refuse the file.
        service.start(serviceBin(), {QStringLiteral("--data"), dir.filePath(QStringLiteral("data")),
                                     QStringLiteral("--key-file"), keyFile, QStringLiteral("--listen"),
                                     QStringLiteral("127.0.0.1:0"), QStringLiteral("--hub-listen"),
                                     QStringLiteral("127.0.0.1:0"), QStringLiteral("--repeater-listen"),
                                     QStringLiteral("127.0.0.1:0"), QStringLiteral("--media-listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--max-upload-mb"),
                                     QString::number(fileMB + 64)});
        // The first line the service prints is its base URL. Waiting for it means the service is
        // already listening.
        if (!service.waitForStarted() || !service.waitForReadyRead(10000)) {
            State.SkipWithError("tavelo-service did not start");
            return;
        }
        const QUrl base(QString::fromLatin1(service.readLine().trimmed()));
        // The peak is taken after start-up and before the upload. VmHWM never falls, so peak minus
        // idle is what the upload added.
        const qint64 idleKB = PeakRssKB(QString::number(service.processId()));
        QString error;
        const bool ok = upload(quint16(base.port()), fileMB * kMB, error);
        const qint64 peakKB = PeakRssKB(QString::number(service.processId()));
        // The service is stopped before the result check, so a failed upload leaves no process
        // behind.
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
