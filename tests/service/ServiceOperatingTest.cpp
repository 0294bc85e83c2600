// Running the tavelo-service program: stopping it by a signal, one service per data folder, a
// data folder that cannot be written, the modes of its files, and its log lines.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpSocket>
#include <csignal>
#include <functional>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include "ServiceTestSupport.h"
#include "TestSupport.h"

using namespace servicetest;

namespace {

// Matches the prefix every log line must start with: a four-digit year, month and day, a T, hours,
// minutes and seconds, three digits of milliseconds, a Z and one space. Its capturedLength is
// where the event text begins.
const QRegularExpression kTimestamp(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z "));

// Each test gets a fresh temporary directory. It holds a key file and a path for the data folder,
// which SetUp does not create: the service or add-user creates it, or a test spoils that path
// first.
class ServiceOperating : public ::testing::Test
{
protected:
    // Runs before each test. It writes the test key and a newline, then narrows the key file to
    // owner read and write.
    void SetUp() override
    {
        Data = Dir.filePath(QStringLiteral("data"));
        Key = Dir.filePath(QStringLiteral("key"));
        QFile f(Key);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(TestKey.toLatin1() + "\n");
        f.close();
        // The owner-only mode keeps the service's key-file warning quiet.
        // DataIsPrivateAndAReadableKeyFileIsWarnedOf widens it later to make that warning appear.
        QFile::setPermissions(Key, QFile::ReadOwner | QFile::WriteOwner);
    }

    QStringList ServeArguments() const
    {
        // Every listener binds port 0 on the loopback address, so the system picks a free port for
        // each and separate runs do not collide. --log is passed to every start, and the tests
        // read the log lines from standard error.
        return {QStringLiteral("--data"), Data, QStringLiteral("--key-file"), Key, QStringLiteral("--listen"),
                QStringLiteral("127.0.0.1:0"), QStringLiteral("--hub-listen"), QStringLiteral("127.0.0.1:0"),
                QStringLiteral("--repeater-listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--media-listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--log")};
    }

    // Starts the service; its address ("http://127.0.0.1:PORT"), empty when it did not listen.
    QString Start(QProcess &P)
    {
        P.start(QStringLiteral(TAVELO_SERVICE_BIN), ServeArguments());
        if (!P.waitForStarted())
            return {};
        // Waits up to about ten seconds (100 rounds of 100 ms) for the first line on standard
        // output, and stops early if the process exits. A service that refuses to start leaves
        // nothing to read, so readLine gives an empty string and Start returns it.
        for (int i = 0; i < 100 && !P.canReadLine() && P.state() == QProcess::Running; ++i)
            P.waitForReadyRead(100);
        return QString::fromLatin1(P.readLine()).trimmed();
    }

    // Runs add-user against the same data folder with the fixed password "segreta". It returns the
    // exit code, or -1 when the program did not exit normally. When Err is given, the program's
    // standard error is copied there so assertions can print it.
    int AddUser(const QString &Email, QString *Err = nullptr)
    {
        QProcess p;
        p.start(QStringLiteral(TAVELO_SERVICE_BIN),
                {QStringLiteral("--data"), Data, QStringLiteral("add-user"), Email, QStringLiteral("segreta")});
        EXPECT_TRUE(p.waitForFinished(30000));
        if (Err)
            *Err = QString::fromLocal8Bit(p.readAllStandardError());
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }

    QTemporaryDir Dir;
    QString Data, Key;
};

// Result of stop. If the process had to be killed, Normal stays false, Code stays -1 and Err stays
// empty, so the checks on them fail instead of hanging.
struct TStopped
{
    bool Normal = false;
    int Code = -1;
    QString Err;
};

// Sends Signal straight to the process id rather than calling QProcess::terminate. This lets
// SIGINT and SIGKILL be tested as well as SIGTERM.
TStopped stop(QProcess &P, int Signal)
{
    ::kill(pid_t(P.processId()), Signal);
    TStopped s;
    // If the signal has not ended the process within ten seconds, it is killed and waited for, so
    // no service outlives the test.
    if (!P.waitForFinished(10000)) {
        P.kill();
        P.waitForFinished();
        return s;
    }
    // Standard error is read only after the process has finished, so it holds everything the
    // service wrote, including its last log line.
    s.Normal = P.exitStatus() == QProcess::NormalExit;
    s.Code = P.exitCode();
    s.Err = QString::fromLocal8Bit(P.readAllStandardError());
    return s;
}

TEST_F(ServiceOperating, SignalStopsItCleanlyIdleOrDuringAnUpload)
{
    // The account is added once, before the loop. Every case reopens the database after its stop
    // and must still find it, so three starts and stops in a row must not lose it.
    ASSERT_EQ(AddUser(QStringLiteral("anna@tavelo.test")), 0);
    const struct
    {
        int Signal;
        bool Upload;
    } cases[] = {{SIGTERM, false}, {SIGINT, false}, {SIGTERM, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "signal " << c.Signal << (c.Upload ? ", upload in flight" : ", idle"));
        QProcess service;
        const QUrl address(Start(service));
        ASSERT_TRUE(address.isValid() && address.port() > 0) << service.readAllStandardError().toStdString();
        QTcpSocket upload;
        if (c.Upload) {
            // Half of a 4 MB request: the service has it in hand when the signal comes.
            upload.connectToHost(QStringLiteral("127.0.0.1"), quint16(address.port()));
            ASSERT_TRUE(upload.waitForConnected(5000));
            // The header promises 4194304 bytes, but only 2 MB of body follow. The request
            // therefore stays incomplete while the signal arrives.
            upload.write("POST /Tavelo/SOAP/Tavelo_SERVER.dll/soap/ITavelo HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         "Content-Type: text/xml\r\nContent-Length: 4194304\r\n\r\n");
            upload.write(QByteArray(2 * 1024 * 1024, 'x'));
            // Keeps waiting until Qt has handed every queued byte to the socket, and gives up if
            // one wait lasts five seconds without progress.
            while (upload.bytesToWrite() > 0 && upload.waitForBytesWritten(5000)) {
            }
            // Every byte taken by the service's side: more than its system buffer holds, so the
            // service has read the head and is reading the body.
            ASSERT_TRUE(WaitUntil([&] {
                // SIOCOUTQ reports how many bytes in this socket's send queue the other side has
                // not yet acknowledged. Zero means the service's side has taken all 2 MB.
                int unacked = 0;
                return ::ioctl(int(upload.socketDescriptor()), SIOCOUTQ, &unacked) == 0 && unacked == 0;
            }, 30000));
        }
        const TStopped s = stop(service, c.Signal);
        EXPECT_TRUE(s.Normal);
        EXPECT_EQ(s.Code, 0);
        // Only the last non-empty line of standard error is checked. It must carry the timestamp
        // and end in " stopped", so the stop is the final thing the service logged.
        const QStringList lines = s.Err.split(u'\n', Qt::SkipEmptyParts);
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_TRUE(kTimestamp.match(lines.last()).hasMatch()) << lines.last().toStdString();
        EXPECT_TRUE(lines.last().endsWith(QStringLiteral(" stopped"))) << s.Err.toStdString();
        // Nothing half written is left, the log is folded into the database, the lock is gone
        // (the disk's reserve stays).
        EXPECT_EQ(QDir(Data).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot),
                  QStringList({QStringLiteral("filespace"), QStringLiteral("incoming"),
                               QStringLiteral("tavelo-service.reserve"), QStringLiteral("tavelo-service.sqlite")}));
        // The incoming folder must still exist but be empty, so the half-received upload left no
        // partial file behind.
        EXPECT_TRUE(QDir(Data + QStringLiteral("/incoming")).isEmpty());
        // The database is opened again after the stop under its own connection name. This checks
        // that it can still be read and still holds the account added before the loop.
        TServiceDb db;
        ASSERT_NO_THROW(db.Open(Data, QStringLiteral("operating-test")));
        EXPECT_TRUE(db.FindAccount(QStringLiteral("anna@tavelo.test")));
    }
}

TEST_F(ServiceOperating, OneServicePerDataFolderWhileAddUserStillWorks)
{
    QProcess first;
    ASSERT_FALSE(Start(first).isEmpty());
    // The guard sends SIGTERM to the first service on every way out of the test, including a
    // failed assertion below.
    const auto end = qScopeGuard([&first] { stop(first, SIGTERM); });

    QProcess second;
    // A second service on the same data folder must not print an address.
    EXPECT_TRUE(Start(second).isEmpty());
    // The second process may already have exited by the time Start returned; otherwise it gets ten
    // seconds to do so.
    ASSERT_TRUE(second.state() == QProcess::NotRunning || second.waitForFinished(10000));
    EXPECT_EQ(second.exitCode(), 1);
    const QString err = QString::fromLocal8Bit(second.readAllStandardError());
    // The refusal, written in Italian as the program prints it, must name the process id of the
    // service that already holds the folder.
    EXPECT_TRUE(err.contains(QStringLiteral("è già in uso da un altro servizio (processo %1)").arg(first.processId())))
        << err.toStdString();

    // As ./run does: an account added beside the running service.
    QString addErr;
    // add-user must still succeed while the first service holds the folder, so the one-service
    // rule does not stop add-user.
    EXPECT_EQ(AddUser(QStringLiteral("bruno@tavelo.test"), &addErr), 0) << addErr.toStdString();
}

TEST_F(ServiceOperating, ALockLeftByAServiceThatIsGoneIsNotTakenForAServiceInUse)
{
    QProcess killed;
    ASSERT_FALSE(Start(killed).isEmpty());
    stop(killed, SIGKILL); // its lock file stays behind
    ASSERT_TRUE(QFile::exists(QDir(Data).filePath(QStringLiteral("tavelo-service.lock"))));

    // On the folder made read-only (in a mount namespace of its own) the lock cannot be taken
    // over: the folder is what is wrong, not a process that no longer runs.
    QProcess readOnly;
    // unshare -m gives the shell a mount namespace of its own. There the data folder is
    // bind-mounted onto itself and remounted read-only, and the shell then execs the service with
    // the usual arguments. "sh" fills $0 and Data is $1; after shift, "$@" is the binary with its
    // arguments. Exit 99 marks that the mounts could not be made.
    readOnly.start(QStringLiteral("unshare"),
                   QStringList{QStringLiteral("-m"), QStringLiteral("sh"), QStringLiteral("-c"),
                               QStringLiteral("mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" || exit 99; "
                                              "shift; exec \"$@\""),
                               QStringLiteral("sh"), Data, QStringLiteral(TAVELO_SERVICE_BIN)}
                       + ServeArguments());
    ASSERT_TRUE(readOnly.waitForFinished(20000));
    const QString err = QString::fromLocal8Bit(readOnly.readAllStandardError());
    // Where mount namespaces or remounts are not allowed, shown by exit 99 or by unshare's own
    // error, this case is reported on standard error and left out instead of failing.
    if (readOnly.exitCode() == 99 || err.startsWith(u"unshare:"))
        std::fprintf(stderr, "no read-only mount here, that case is left out: %s\n", qPrintable(err));
    else {
        EXPECT_EQ(readOnly.exitCode(), 1);
        EXPECT_TRUE(err.contains(QStringLiteral("Impossibile scrivere nella cartella dei dati"))) << err.toStdString();
        // The lock left by the killed process must not be reported as a service in use, because
        // the refusal is about the folder.
        EXPECT_FALSE(err.contains(QStringLiteral("già in uso"))) << err.toStdString();
    }

    // Writable again: the lock is taken over and the service starts.
    QProcess next;
    // On the writable folder, the leftover lock from the SIGKILLed process must not stop the new
    // service from starting.
    ASSERT_FALSE(Start(next).isEmpty()) << next.readAllStandardError().toStdString();
    EXPECT_EQ(stop(next, SIGTERM).Code, 0);
}

// The system calls of the service, followed: an upload's bytes are on the disk, then its name
// in the file space's folder, before the database records it.
TEST_F(ServiceOperating, AnUploadIsOnTheDiskBeforeItIsRecorded)
{
    ASSERT_EQ(AddUser(QStringLiteral("anna@tavelo.test")), 0);
    // Checks that strace can run at all by tracing true, and skips the test where it cannot.
    if (QProcess::execute(QStringLiteral("strace"), {QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("true")}) != 0)
        GTEST_SKIP() << "no strace here";
    const QString trace = Dir.filePath(QStringLiteral("trace"));
    QProcess service;
    // -f follows the service's threads and children. -y prints the path behind each descriptor in
    // angle brackets, such as "5</path>", which is what the searches below match. -e keeps only
    // the sync, rename and pwrite64 calls.
    service.start(QStringLiteral("strace"), QStringList{QStringLiteral("-f"), QStringLiteral("-y"), QStringLiteral("-o"), trace,
                                                        QStringLiteral("-e"),
                                                        QStringLiteral("trace=fsync,fdatasync,rename,renameat,renameat2,pwrite64"),
                                                        QStringLiteral(TAVELO_SERVICE_BIN)}
                                                + ServeArguments());
    ASSERT_TRUE(WaitUntil([&] { return service.canReadLine(); }));
    const QString address = QString::fromLatin1(service.readLine()).trimmed();
    SetIntegrityKey(TestKey);
    QNetworkAccessManager net;
    const auto call = [&](const TCommandTVLO &Request, const QByteArray &Body = {}) {
        QNetworkRequest post{QUrl(address + QStringLiteral("/Tavelo/SOAP/Tavelo_SERVER.dll/soap/ITavelo"))};
        // With a body, the envelope becomes the root part of a multipart/related message and
        // points at the body through Content-ID <f>. Without one, the attachment is nil and the
        // envelope goes as plain XML.
        const QByteArray envelope = RequestEnvelope(QStringLiteral("CommandAttachmentTVLO"), CommandToXMLText(Request),
                                                    Body.isNull() ? "<Attachment xsi:nil=\"true\"/>" : "<Attachment href=\"cid:f\"/>");
        post.setHeader(QNetworkRequest::ContentTypeHeader,
                       Body.isNull() ? QByteArray("text/xml") : QByteArray("multipart/related; start=\"<r>\"; boundary=b"));
        const THttpResult http = HttpRun(net, post, "POST",
                                         Body.isNull() ? envelope
                                                       : "--b\r\nContent-Type: text/xml\r\nContent-ID: <r>\r\n\r\n" + envelope
                                                             + "\r\n--b\r\nContent-ID: <f>\r\n\r\n" + Body + "\r\n--b--\r\n");
        TCommandTVLO reply;
        ReadCommand(reply, ReadReplyEnvelope(http.Body).Params);
        return reply;
    };
    // Logs on first, because the save below needs the AuthInfo from the log-on reply.
    TCommandTVLO request = ServiceFixture::Command(ecUserLogOn, {}, QStringLiteral("segreta"));
    request.AuthInfo.NomeUtente = QStringLiteral("anna@tavelo.test");
    const TAuthInfoTVLO auth = call(request).AuthInfo;
    TFileProperties props;
    InitFileProperties(props, QStringLiteral("x.bin"));
    // Saves 100000 bytes as x.bin. TiqResult must be true, so the upload must have moved from
    // incoming into the file space.
    ASSERT_TRUE(call(ServiceFixture::Command(ecFilesSaveFile, auth, QStringLiteral("Tavelo:\\anna@tavelo.test\\x.bin"),
                                             FilePropertiesToXML(props)),
                     QByteArray(100000, 'z'))
                    .TiqResult);
    // The service is strace's child; strace ends with it.
    QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(service.processId()));
    ASSERT_TRUE(children.open(QIODevice::ReadOnly));
    // The children file lists, separated by spaces, the pids of the children of strace's main
    // thread. The first one is the service. SIGTERM goes to the service, and strace exits with the
    // traced program's status, so the exit code 0 below is the service's own.
    const qint64 pid = children.readAll().trimmed().split(' ').value(0).toLongLong();
    ASSERT_GT(pid, 0);
    ::kill(pid_t(pid), SIGTERM);
    ASSERT_TRUE(service.waitForFinished(10000));
    EXPECT_EQ(service.exitCode(), 0);

    QFile f(trace);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QList<QByteArray> calls = f.readAll().split('\n');
    qsizetype renamed = -1;
    QByteArray upload;
    // Finds the first rename whose line names both an incoming upload- path and a filespace path,
    // which is the upload's move into the file space. It keeps the source path from
    // "/incoming/upload-" up to the closing quote, which is used to find that file's fsync.
    for (qsizetype i = 0; i < calls.size() && renamed < 0; ++i)
        if (calls[i].contains("rename") && calls[i].contains("/incoming/upload-") && calls[i].contains("/filespace/")) {
            renamed = i;
            const qsizetype at = calls[i].indexOf("/incoming/upload-");
            upload = calls[i].mid(at, calls[i].indexOf('"', at) - at);
        }
    ASSERT_GE(renamed, 0);
    // Returns the index of the first trace line at or after From that matches, or -1 when none
    // does.
    const auto first = [&](qsizetype From, const std::function<bool(const QByteArray &)> &Match) {
        for (qsizetype i = From; i < calls.size(); ++i)
            if (Match(calls[i]))
                return i;
        return qsizetype(-1);
    };
    const qsizetype fileFlushed = first(0, [&](const QByteArray &c) { return c.contains("fsync(") && c.contains(upload + ">"); });
    // An fsync on the filespace directory itself after the rename is what makes the upload's new
    // name durable.
    const qsizetype folderFlushed = first(renamed, [&](const QByteArray &c) { return c.contains("fsync(") && c.contains("/filespace>"); });
    // The first pwrite64 into the SQLite write-ahead log (the -wal file) after the rename is taken
    // as the moment the database records the upload.
    const qsizetype recorded = first(renamed, [&](const QByteArray &c) { return c.contains("pwrite64(") && c.contains("-wal>"); });
    // The order must be: file flushed, then renamed, then folder flushed, then recorded. The GE
    // check catches -1, which would otherwise pass the LT check.
    EXPECT_GE(fileFlushed, 0);
    EXPECT_LT(fileFlushed, renamed);
    EXPECT_GT(folderFlushed, renamed);
    EXPECT_GT(recorded, folderFlushed);
}

// Each case starts with nothing at the data path and spoils it one way. Serving and add-user must
// then both fail with the same Italian message and without SQLite's raw text ("SQL", "unable").
TEST_F(ServiceOperating, DataFolderThatCannotBeWrittenIsRefusedInItalian)
{
    const struct
    {
        const char *Name;
        std::function<void()> Spoil;
        QString Message;
    } cases[] = {
        {"a file stands where the folder should be",
         [this] {
             // An empty file standing at the data folder's path makes that folder impossible to
             // create.
             QFile f(Data);
             ASSERT_TRUE(f.open(QIODevice::WriteOnly));
         },
         QStringLiteral("Impossibile creare la cartella dei dati")},
        {"a folder stands where the database should be",
         [this] { ASSERT_TRUE(QDir().mkpath(TServiceDb::DatabasePath(Data))); },
         QStringLiteral("Impossibile scrivere nella cartella dei dati")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        // Removing both a folder and a file at the data path clears whatever the previous case
        // left there.
        QDir(Data).removeRecursively();
        QFile::remove(Data);
        c.Spoil();
        QProcess service;
        EXPECT_TRUE(Start(service).isEmpty());
        ASSERT_TRUE(service.state() == QProcess::NotRunning || service.waitForFinished(10000));
        EXPECT_EQ(service.exitCode(), 1);
        const QString err = QString::fromLocal8Bit(service.readAllStandardError());
        EXPECT_TRUE(err.contains(c.Message)) << err.toStdString();
        QString addErr;
        // add-user gives status 1 here, not the 2 used for bad arguments, because the command line
        // is valid and only the folder is at fault.
        EXPECT_EQ(AddUser(QStringLiteral("anna@tavelo.test"), &addErr), 1);
        EXPECT_TRUE(addErr.contains(c.Message)) << addErr.toStdString();
        EXPECT_FALSE(addErr.contains(QStringLiteral("SQL"))) << addErr.toStdString();
        EXPECT_FALSE(addErr.contains(QStringLiteral("unable"))) << addErr.toStdString();
    }
}

TEST_F(ServiceOperating, DataIsPrivateAndAReadableKeyFileIsWarnedOf)
{
    ASSERT_TRUE(QDir().mkpath(Data));
    QFile::setPermissions(Data, QFileDevice::Permissions(0x7777)); // as wide open as a folder gets
    // After add-user and a run of the service, the folder must be 0700 and each file directly in
    // it 0600, however open the folder was before.
    ASSERT_EQ(AddUser(QStringLiteral("anna@tavelo.test")), 0);
    QProcess service;
    ASSERT_FALSE(Start(service).isEmpty());
    const TStopped quiet = stop(service, SIGTERM);
    // Warnings start with "attenzione", and the owner-only key file must give none.
    EXPECT_FALSE(quiet.Err.contains(QStringLiteral("attenzione"))) << quiet.Err.toStdString();

    // Returns the permission bits including setuid, setgid and sticky (st_mode & 07777), or -1
    // when stat fails, so a missing path never equals an expected mode.
    const auto mode = [](const QString &Path) {
        struct stat st {};
        return ::stat(QFile::encodeName(Path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
    };
    EXPECT_EQ(mode(Data), 0700);
    for (const QString &name : QDir(Data).entryList(QDir::Files | QDir::NoDotAndDotDot)) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_EQ(mode(QDir(Data).filePath(name)), 0600);
    }
    // The journal while the service runs.
    ASSERT_FALSE(Start(service).isEmpty());
    // The -wal and -shm files exist only while the database is open, so they are checked with the
    // service running, and each one that is absent is skipped.
    for (const char *suffix : {"-wal", "-shm"})
        if (QFileInfo::exists(TServiceDb::DatabasePath(Data) + QLatin1String(suffix))) {
            SCOPED_TRACE(suffix);
            EXPECT_EQ(mode(TServiceDb::DatabasePath(Data) + QLatin1String(suffix)), 0600);
        }
    stop(service, SIGTERM);

    // Adding group and other read to the key file is enough to trigger the warning, which must
    // quote the key file's path.
    QFile::setPermissions(Key, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    ASSERT_FALSE(Start(service).isEmpty());
    const TStopped warned = stop(service, SIGTERM);
    EXPECT_TRUE(warned.Err.contains(QStringLiteral("attenzione: il file della chiave \"%1\" è leggibile da altri utenti")
                                        .arg(Key)))
        << warned.Err.toStdString();
}

TEST_F(ServiceOperating, LogLinesCarryTheTimeAndAFailedLogOnNeverThePassword)
{
    ASSERT_EQ(AddUser(QStringLiteral("anna@tavelo.test")), 0);
    QProcess service;
    const QString address = Start(service);
    ASSERT_FALSE(address.isEmpty());
    SetIntegrityKey(TestKey);
    QNetworkAccessManager net;
    const auto logOn = [&](const QString &User, const QString &Password) {
        QNetworkRequest post{QUrl(address + QStringLiteral("/Tavelo/SOAP/Tavelo_SERVER.dll/soap/ITavelo"))};
        post.setHeader(QNetworkRequest::ContentTypeHeader, "text/xml; charset=utf-8");
        TCommandTVLO request;
        request.AuthInfo.NomeUtente = User;
        request.AppInfo.Version = 5.05;
        request.Command = ecUserLogOn;
        request.TiqParam1 = Password;
        const THttpResult http =
            HttpRun(net, post, "POST", RequestEnvelope(QStringLiteral("CommandTVLO"), CommandToXMLText(request)));
        TCommandTVLO reply;
        ReadCommand(reply, ReadReplyEnvelope(http.Body).Params);
        return reply.TiqResult;
    };
    // Both a wrong password for a known user and an unknown user are expected to be logged with
    // the same reason, as the list of events below shows.
    EXPECT_FALSE(logOn(QStringLiteral("anna@tavelo.test"), QStringLiteral("parola-sbagliata-1")));
    EXPECT_FALSE(logOn(QStringLiteral("nessuno@tavelo.test"), QStringLiteral("parola-sbagliata-2")));
    // A name that would forge a line of its own stays within its line.
    EXPECT_FALSE(logOn(QStringLiteral("x\n2026-12-15T16:51:41.123Z log-on: anna@tavelo.test\\"), QStringLiteral("p")));
    EXPECT_TRUE(logOn(QStringLiteral("anna@tavelo.test"), QStringLiteral("segreta")));
    const TStopped s = stop(service, SIGTERM);
    // Neither the wrong passwords nor the right one may appear anywhere on standard error.
    EXPECT_FALSE(s.Err.contains(QStringLiteral("parola-sbagliata"))) << s.Err.toStdString();
    EXPECT_FALSE(s.Err.contains(QStringLiteral("segreta"))) << s.Err.toStdString();
    QStringList events;
    for (const QString &line : s.Err.split(u'\n', Qt::SkipEmptyParts)) {
        const QRegularExpressionMatch m = kTimestamp.match(line);
        EXPECT_TRUE(m.hasMatch()) << line.toStdString();
        // The timestamp prefix is cut off with capturedLength; when a line does not match, that
        // length is 0 and the whole line is kept.
        events.append(line.mid(m.capturedLength()));
    }
    // The forged name is logged with its newline written as \x0a and its backslash doubled, so it
    // stays on one line. The five events must come in exactly this order, ending with the stop.
    EXPECT_EQ(events, QStringList({QStringLiteral("log-on failed: anna@tavelo.test (unknown user or wrong password)"),
                                   QStringLiteral("log-on failed: nessuno@tavelo.test (unknown user or wrong password)"),
                                   QStringLiteral("log-on failed: x\\x0a2026-12-15T16:51:41.123Z log-on: "
                                                  "anna@tavelo.test\\\\ (unknown user or wrong password)"),
                                   QStringLiteral("log-on: anna@tavelo.test"), QStringLiteral("stopped")}));
}

} // namespace
