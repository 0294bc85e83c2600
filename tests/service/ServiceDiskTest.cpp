// The service on a small disk of its own: a tmpfs mounted in a mount namespace of its own, which
// needs the right to mount (the tests are skipped without it). Uploads that would fill it, a
// disk that is full, and what goes on working then.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include "ServiceDb.h"
#include "ServiceTestSupport.h"
#include "TestSupport.h"

using namespace servicetest;

namespace {

// The service program over a tmpfs of SizeMB, with two accounts (anna@ and bruno@tavelo.test,
// password "segreta"); lines on its standard input: "fill" fills the disk to the last byte,
// "free" gives that room back, "restart" stops the service and starts it again.
class TSmallDiskService
{
public:
    TSmallDiskService(int SizeMB, const QStringList &Options)
    {
        const QString data = FDir.filePath(QStringLiteral("data"));
        const QString key = FDir.filePath(QStringLiteral("key"));
        QDir().mkpath(data);
        QFile k(key);
        if (k.open(QIODevice::WriteOnly))
            k.write(TestKey.toLatin1());
        k.close();
        k.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        const QString script = QStringLiteral(
            "data=$1 bin=$2 key=$3 size=$4; shift 4\n"
            "mount -t tmpfs -o size=${size}m tmpfs \"$data\" || exit 99\n"
            "for u in anna bruno; do\n"
            "  echo segreta | \"$bin\" --data \"$data\" add-user $u@tavelo.test --password-stdin >/dev/null || exit 98\n"
            "done\n"
            "start() {\n"
            "  \"$bin\" --data \"$data\" --key-file \"$key\" --listen 127.0.0.1:0 --hub-listen 127.0.0.1:0 "
            "--repeater-listen 127.0.0.1:0 --media-listen 127.0.0.1:0 \"$@\" &\n"
            "  pid=$!\n"
            "}\n"
            "start \"$@\"\n"
            "while read what; do\n"
            "  case $what in\n"
            "  fill) cat /dev/zero > \"$data/filler\" 2>/dev/null; echo filled;;\n"
            "  free) rm -f \"$data/filler\"; echo freed;;\n"
            "  restart) kill -TERM $pid; wait $pid; start \"$@\";;\n"
            "  esac\n"
            "done\n"
            "kill -TERM $pid; wait $pid\n");
        FProcess.start(QStringLiteral("unshare"), QStringList{QStringLiteral("-m"), QStringLiteral("sh"),
                                                              QStringLiteral("-c"), script, QStringLiteral("sh"), data,
                                                              QStringLiteral(TAVELO_SERVICE_BIN), key,
                                                              QString::number(SizeMB)}
                                                      + Options);
        if (!FProcess.waitForStarted(5000))
            return;
        WaitUntil([this] { return FProcess.canReadLine() || FProcess.state() == QProcess::NotRunning; });
        Port = quint16(QUrl(QString::fromLatin1(FProcess.readLine().trimmed())).port(0));
    }

    ~TSmallDiskService()
    {
        FProcess.closeWriteChannel();
        if (!FProcess.waitForFinished(10000))
            FProcess.kill();
        FProcess.waitForFinished();
    }

    // Why it did not start; Mounting: because no tmpfs could be mounted.
    QString Failure(bool &Mounting)
    {
        FProcess.waitForFinished(10000);
        const QString why = QString::fromLocal8Bit(FProcess.readAllStandardError());
        // unshare itself fails where no mount namespace can be made (in a chroot, say).
        Mounting = FProcess.exitCode() == 99 || why.startsWith(u"unshare:");
        return why;
    }

    void Fill() { Tell("fill\n", "filled"); }
    void Free() { Tell("free\n", "freed"); }
    // The service stopped and started again; Port is the new one's (0 when it did not start).
    void Restart()
    {
        Port = 0;
        QByteArray address;
        Tell("restart\n", "http://", &address);
        Port = quint16(QUrl(QString::fromLatin1(address.trimmed())).port(0));
    }

    // Stops the service; its standard error.
    QString Stop()
    {
        FProcess.closeWriteChannel();
        EXPECT_TRUE(FProcess.waitForFinished(10000));
        return QString::fromLocal8Bit(FProcess.readAllStandardError());
    }

    quint16 Port = 0;

private:
    // Writes the command and reads the lines of the standard output up to the one that starts
    // with Answer (the service's addresses come there as well).
    void Tell(const QByteArray &Command, const QByteArray &Answer, QByteArray *Line = nullptr)
    {
        FProcess.write(Command);
        ASSERT_TRUE(WaitUntil([&] {
            while (FProcess.canReadLine()) {
                const QByteArray line = FProcess.readLine();
                if (line.startsWith(Answer)) {
                    if (Line)
                        *Line = line;
                    return true;
                }
            }
            return FProcess.state() == QProcess::NotRunning;
        }));
    }

    QTemporaryDir FDir;
    QProcess FProcess;
};

class ServiceDisk : public ServiceFixture
{
protected:
    TCommandTVLO Call(quint16 Port, const TCommandTVLO &Request, const QByteArray &Operation = "CommandTVLO")
    {
        QNetworkRequest post{QUrl(QStringLiteral("http://127.0.0.1:%1").arg(Port) + QString::fromLatin1(kSoapPath))};
        post.setHeader(QNetworkRequest::ContentTypeHeader, "text/xml; charset=utf-8");
        const QByteArray attachment = Operation == "CommandTVLO" ? QByteArray() : "<Attachment xsi:nil=\"true\"/>";
        const THttpResult http = HttpRun(
            FNet, post, "POST", RequestEnvelope(QString::fromLatin1(Operation), CommandToXMLText(Request), attachment));
        LastHttp = http;
        const TSoapReply soap = http.ContentType.startsWith("multipart/") ? ReadMultipartReply(http.ContentType, http.Body)
                                                                           : ReadReplyEnvelope(http.Body);
        LastAttachment = soap.Attachment;
        TCommandTVLO reply;
        ReadCommand(reply, soap.Params);
        return reply;
    }

    TAuthInfoTVLO LogOn(quint16 Port, const QString &Email)
    {
        TAuthInfoTVLO auth;
        auth.NomeUtente = Email;
        const TCommandTVLO reply = Call(Port, Command(ecUserLogOn, auth, QStringLiteral("segreta")));
        EXPECT_TRUE(reply.TiqResult) << reply.TiqInfo.toStdString();
        return reply.AuthInfo;
    }

    // The head and the envelope of an upload of Size bytes to Path, as the client sends them:
    // the envelope first. Its file bytes and the closing delimiter follow.
    static QByteArray UploadStart(const TAuthInfoTVLO &Auth, const QString &Path, qint64 Size)
    {
        TFileProperties props;
        InitFileProperties(props, Path);
        const QByteArray envelope =
            RequestEnvelope(QStringLiteral("CommandAttachmentTVLO"),
                            CommandToXMLText(Command(ecFilesSaveFile, Auth, Path, FilePropertiesToXML(props))),
                            "<Attachment href=\"cid:f\"/>");
        const QByteArray parts = "--b\r\nContent-Type: text/xml\r\nContent-ID: <r>\r\n\r\n" + envelope
                                 + "\r\n--b\r\nContent-ID: <f>\r\n\r\n";
        return head("POST", kSoapPath,
                    "Content-Type: multipart/related; start=\"<r>\"; boundary=b\r\nContent-Length: "
                        + QByteArray::number(parts.size() + Size + 8) + "\r\n")
               + parts;
    }
    static QByteArray UploadEnd() { return "\r\n--b--\r\n"; }

    // One whole upload; the reply read.
    TCommandTVLO Upload(quint16 Port, const TAuthInfoTVLO &Auth, const QString &Path, qint64 Size, QString *Fault = nullptr)
    {
        TRawClient client(Port);
        client.Send(UploadStart(Auth, Path, Size));
        const QByteArray mb(1024 * 1024, 'u');
        for (qint64 sent = 0; sent < Size; sent += mb.size())
            client.Send(mb.left(qMin<qint64>(mb.size(), Size - sent)));
        client.Send(UploadEnd());
        const QList<QByteArray> replies = client.ReadReplies(1, 30000);
        TCommandTVLO reply;
        if (replies.size() != 1) {
            ADD_FAILURE() << "no reply to the upload";
            return reply;
        }
        const TSoapReply soap = ReadReplyEnvelope(replies[0].mid(replies[0].indexOf("\r\n\r\n") + 4));
        if (Fault)
            *Fault = soap.FaultString;
        if (!soap.IsFault)
            ReadCommand(reply, soap.Params);
        return reply;
    }

    THttpResult LastHttp;
    QByteArray LastAttachment;
    QNetworkAccessManager FNet;
};

#define START_OR_SKIP(Service)                                                                                 \
    if ((Service).Port == 0) {                                                                                 \
        bool mounting = false;                                                                                 \
        const std::string why = (Service).Failure(mounting).toStdString();                                     \
        if (mounting)                                                                                          \
            GTEST_SKIP() << "no tmpfs in a mount namespace here: " << why;                                     \
        FAIL() << "the service did not start: " << why;                                                        \
    }

const QString kAnnaFolder = QStringLiteral("Tavelo:\\anna@tavelo.test\\");
const QString kDiskFull = QStringLiteral("Impossibile salvare il file ricevuto sul server: spazio su disco esaurito");

TEST_F(ServiceDisk, AFullDiskIsReportedAsSuchAndItsSpaceGivenBack)
{
    TSmallDiskService service(3, {QStringLiteral("--min-free-mb"), QStringLiteral("0")}); // no reserve: the real end
    START_OR_SKIP(service);
    const TAuthInfoTVLO anna = LogOn(service.Port, QStringLiteral("anna@tavelo.test"));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        QString fault;
        Upload(service.Port, anna, kAnnaFolder + QStringLiteral("grande.bin"), 8 * 1024 * 1024, &fault);
        EXPECT_EQ(fault, kDiskFull);
    }
    EXPECT_TRUE(service.Stop().contains(QStringLiteral("disk full")));
}

TEST_F(ServiceDisk, UploadsThatAreNotTakenCostNoDiskAndAReserveStaysFree)
{
    TSmallDiskService service(24, {QStringLiteral("--min-free-mb"), QStringLiteral("4")});
    START_OR_SKIP(service);
    const TAuthInfoTVLO anna = LogOn(service.Port, QStringLiteral("anna@tavelo.test"));
    const TAuthInfoTVLO bruno = LogOn(service.Port, QStringLiteral("bruno@tavelo.test"));
    TAuthInfoTVLO nobody = anna;
    nobody.AuthKey = QStringLiteral("0123456789ABCDEF0123456789ABCDEF");

    // Three uploads of 18 MB that the service has no use for, each left open after 16 MB:
    // without a session, into a folder the user may not write, and the file before its envelope.
    const qint64 big = 18 * 1024 * 1024;
    std::vector<std::unique_ptr<TRawClient>> open;
    const auto start = [&](const QByteArray &Head) {
        open.push_back(std::make_unique<TRawClient>(service.Port));
        open.back()->Send(Head);
        const QByteArray mb(1024 * 1024, 'x');
        for (int i = 0; i < 16; ++i)
            open.back()->Send(mb);
    };
    start(UploadStart(nobody, kAnnaFolder + QStringLiteral("a.bin"), big));
    start(UploadStart(bruno, kAnnaFolder + QStringLiteral("b.bin"), big));
    start(head("POST", kSoapPath,
               "Content-Type: multipart/related; start=\"<r>\"; boundary=b\r\nContent-Length: 99999999\r\n")
          + "--b\r\nContent-ID: <f>\r\n\r\n");
    // Every byte taken by the service's side, far more than its system buffer holds: what it
    // kept of them is on the disk by now.
    for (auto &c : open)
        ASSERT_TRUE(WaitUntil([&] {
            int unacked = 0;
            return ::ioctl(int(c->Socket().socketDescriptor()), SIOCOUTQ, &unacked) == 0 && unacked == 0;
        }));
    for (auto &c : open)
        EXPECT_FALSE(c->ReadUntilClosed(0));

    // A real user's upload finds the room; one that would eat into the reserve is refused.
    EXPECT_TRUE(Upload(service.Port, anna, kAnnaFolder + QStringLiteral("vero.bin"), 8 * 1024 * 1024).TiqResult);
    QString fault;
    Upload(service.Port, anna, kAnnaFolder + QStringLiteral("troppo.bin"), 13 * 1024 * 1024, &fault);
    EXPECT_EQ(fault, kDiskFull);

    // The uploads not taken end as they would have: refused for their session or right.
    for (qsizetype i = 0; i < 2; ++i) {
        open[i]->Send(QByteArray(big - 16 * 1024 * 1024, 'x') + UploadEnd());
        const QList<QByteArray> replies = open[i]->ReadReplies(1, 30000);
        ASSERT_EQ(replies.size(), 1);
        TCommandTVLO reply;
        ReadCommand(reply, ReadReplyEnvelope(replies[0].mid(replies[0].indexOf("\r\n\r\n") + 4)).Params);
        EXPECT_FALSE(reply.TiqResult);
        EXPECT_EQ(reply.TiqState, i == 0 ? acsError : acsNone) << reply.TiqInfo.toStdString();
    }
}

// On a full disk people log on and read what they have, the service starts again and says
// that the disk is full, and once there is room everything works as before.
TEST_F(ServiceDisk, OnAFullDiskPeopleLogOnAndReadAndTheServiceStarts)
{
    TSmallDiskService service(16, {QStringLiteral("--min-free-mb"), QStringLiteral("0")});
    START_OR_SKIP(service);
    const TAuthInfoTVLO anna = LogOn(service.Port, QStringLiteral("anna@tavelo.test"));
    const QString path = kAnnaFolder + QStringLiteral("letto.bin");
    QElapsedTimer used;
    used.start();
    ASSERT_TRUE(Upload(service.Port, anna, path, 1000).TiqResult);
    service.Fill();
    const auto reads = [&](const TAuthInfoTVLO &Auth) {
        const TCommandTVLO listing = Call(service.Port, Command(ecFilesDir, Auth, kAnnaFolder));
        EXPECT_TRUE(listing.TiqResult) << listing.TiqInfo.toStdString();
        const TCommandTVLO download = Call(service.Port, Command(ecFilesOpenFile, Auth, path), "CommandAttachmentTVLO");
        EXPECT_TRUE(download.TiqResult) << download.TiqInfo.toStdString();
        EXPECT_EQ(LastAttachment, QByteArray(1000, 'u'));
    };

    // The open session's time is written again once it is a step behind: then it cannot be.
    ASSERT_TRUE(WaitUntil([&] { return used.elapsed() > TServiceDb::RenewalStepMs; }));
    EXPECT_TRUE(Call(service.Port, Command(ecUserInLine, anna)).TiqResult);
    reads(anna);
    // New log-ons, whose sessions cannot be recorded on the disk.
    reads(LogOn(service.Port, QStringLiteral("anna@tavelo.test")));
    EXPECT_TRUE(Call(service.Port, Command(ecUserInLine, LogOn(service.Port, QStringLiteral("bruno@tavelo.test")))).TiqResult);

    // Started again on the full disk: the session recorded before lives on.
    service.Restart();
    ASSERT_NE(service.Port, 0) << service.Stop().toStdString();
    EXPECT_TRUE(Call(service.Port, Command(ecUserInLine, anna)).TiqResult);
    const TAuthInfoTVLO later = LogOn(service.Port, QStringLiteral("anna@tavelo.test"));
    reads(later);

    // Room again: a file is taken.
    service.Free();
    EXPECT_TRUE(Upload(service.Port, later, kAnnaFolder + QStringLiteral("dopo.bin"), 1000).TiqResult);
    const QString log = service.Stop();
    EXPECT_TRUE(log.contains(QStringLiteral("could not be recorded"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("è pieno"))) << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("scrivibile"))) << log.toStdString();
}

} // namespace
