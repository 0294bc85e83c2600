#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QSet>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryFile>
#include <QThread>
#include <atomic>
#include <set>
#include <string>
#include <csignal>
#include <thread>
#include <unistd.h>

#include <QtEndian>
#include <sys/socket.h>
#include <sys/stat.h>

#include "DSServer.h"
#include "WorkArea.h"
#include "XDisplay.h"
#include "TestSupport.h"

namespace {

class TFixedWorkArea final : public IWorkArea
{
public:
    explicit TFixedWorkArea(QRect Rect) : FRect(Rect) {}
    bool QueryWorkArea(QRect &Rect) override { Rect = FRect; return true; }
    QSize ScreenSize() override { return FRect.size(); }
    QRect FRect;
};

struct TWorkAreaScope
{
    IWorkArea *Previous;
    explicit TWorkAreaScope(IWorkArea *Area) : Previous(SetWorkArea(Area)) {}
    ~TWorkAreaScope() { SetWorkArea(Previous); }
};

bool Alive(qint64 Pid)
{
    return ::kill(pid_t(Pid), 0) == 0;
}

// Runs, as opposed to gone or ended and not yet reaped.
bool Running(qint64 Pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(Pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    return close > 0 && line.size() > close + 2 && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

// The TCP sockets, IPv4 and IPv6, that the process holds in the listening state.
int ListeningSockets(qint64 Pid)
{
    QSet<QByteArray> inodes;
    const QString fds = QStringLiteral("/proc/%1/fd").arg(Pid);
    for (const QString &fd : QDir(fds).entryList(QDir::Files | QDir::System)) {
        const QString target = QFile::symLinkTarget(fds + u'/' + fd);
        if (target.contains(QStringLiteral("socket:[")))
            inodes.insert(target.section(u'[', 1).chopped(1).toLatin1());
    }
    int listening = 0;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile f(QString::fromLatin1(table));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        f.readLine(); // the heading
        while (!f.atEnd()) {
            const QList<QByteArray> fields = f.readLine().simplified().split(' ');
            if (fields.size() > 9 && fields[3] == "0A" && inodes.contains(fields[9]))
                ++listening;
        }
    }
    return listening;
}

// While it lives, reads every process's command line, again and again, as any local program
// may: what it saw that contained Secret.
class TCommandLineWatch
{
public:
    explicit TCommandLineWatch(QByteArray Secret) : FSecret(std::move(Secret)), FThread([this] { Run(); }) {}
    ~TCommandLineWatch()
    {
        FStop = true;
        if (FThread.joinable())
            FThread.join();
    }
    std::set<std::string> Seen()
    {
        FStop = true;
        if (FThread.joinable())
            FThread.join();
        return FSeen;
    }

private:
    void Run()
    {
        while (!FStop)
            for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
                QFile cmd(QStringLiteral("/proc/") + pid + QStringLiteral("/cmdline"));
                if (pid.front().isDigit() && cmd.open(QIODevice::ReadOnly)) {
                    const QByteArray line = cmd.readAll();
                    if (line.contains(FSecret))
                        FSeen.insert(QByteArray(line).replace('\0', ' ').toStdString());
                }
            }
    }
    QByteArray FSecret;
    std::set<std::string> FSeen;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

// A viewer as the repeater hands it the sharing server: it takes the server's reverse
// connection, reads the call's block and speaks plain RFB on it, enough to press keys and
// buttons on the sharer's display.
class TRawViewer
{
public:
    // Waits for the server's connection on Listener and greets it; false when it did not come.
    bool Accept(QTcpServer &Listener)
    {
        if (!Listener.waitForNewConnection(10000))
            return false;
        FSock = Listener.nextPendingConnection();
        if (Read(250).size() != 250)
            return false;
        const QByteArray version = Read(12);
        if (!version.startsWith("RFB "))
            return false;
        Write("RFB 003.008\n");
        const QByteArray count = Read(1);
        if (count.isEmpty() || Read(uchar(count[0])).indexOf('\x01') < 0)
            return false;
        Write(QByteArray(1, '\x01')); // no authentication
        if (Read(4) != QByteArray(4, '\0'))
            return false;
        Write(QByteArray(1, '\x01')); // shared
        const QByteArray init = Read(24);
        if (init.size() != 24)
            return false;
        Read(qFromBigEndian<quint32>(init.constData() + 20));
        return true;
    }
    void Key(quint32 Sym, bool Down)
    {
        char m[8] = {4, char(Down ? 1 : 0), 0, 0};
        qToBigEndian<quint32>(Sym, m + 4);
        Write(QByteArray(m, 8));
    }
    void Pointer(int Mask, int X, int Y)
    {
        char m[6] = {5, char(Mask)};
        qToBigEndian<quint16>(quint16(X), m + 2);
        qToBigEndian<quint16>(quint16(Y), m + 4);
        Write(QByteArray(m, 6));
    }
    void Close()
    {
        if (FSock)
            FSock->abort();
    }

private:
    QByteArray Read(qint64 Size)
    {
        QByteArray data;
        QElapsedTimer t;
        t.start();
        while (data.size() < Size && t.elapsed() < 10000) {
            if (FSock->bytesAvailable() == 0 && !FSock->waitForReadyRead(500))
                continue;
            data += FSock->read(Size - data.size());
        }
        return data;
    }
    void Write(const QByteArray &Data)
    {
        FSock->write(Data);
        FSock->waitForBytesWritten(5000);
    }
    QTcpSocket *FSock = nullptr;
};

bool NothingHeld()
{
    QList<int> keys;
    int buttons = -1;
    return QueryDisplayInput(keys, buttons) && keys.isEmpty() && buttons == 0;
}

bool ShiftAndButtonHeld()
{
    QList<int> keys;
    int buttons = 0;
    return QueryDisplayInput(keys, buttons) && !keys.isEmpty() && (buttons & 1);
}

// The inodes of the sockets, pipes and files that the process holds open, as /proc names them.
QSet<QString> OpenDescriptors(qint64 Pid)
{
    QSet<QString> targets;
    const QString fds = QStringLiteral("/proc/%1/fd").arg(Pid);
    for (const QString &fd : QDir(fds).entryList(QDir::Files | QDir::System))
        if (fd.toInt() > 2)
            targets.insert(QFile::symLinkTarget(fds + u'/' + fd));
    return targets;
}

} // namespace

TEST(SharingRegion, ClampedToTheWorkArea)
{
    const struct { QRect Area; int L, T, W, H; int EL, ET, EW, EH; } cases[] = {
        // no work area: 0, 0, 1600, 1200
        {QRect(), -50, 0, 300, 20, 0, 0, 250, 32},
        {QRect(), 10, 20, 640, 480, 10, 20, 640, 480},
        {QRect(), -10, -10, 0, 0, 0, 0, 32, 32},
        {QRect(), 0, 0, 5000, 5000, 0, 0, 1600, 1200},
        {QRect(0, 0, 1024, 768), 100, 100, 2000, 2000, 100, 100, 924, 668},
        // a screen larger than any of old is shared whole
        {QRect(0, 0, 2560, 1440), 0, 0, 2560, 1440, 0, 0, 2560, 1440},
        {QRect(0, 0, 4000, 3000), -5, 0, 5000, 3000, 0, 0, 4000, 3000},
        {QRect(100, 50, 800, 600), 0, 0, 300, 300, 100, 50, 200, 250},
    };
    for (const auto &c : cases) {
        TFixedWorkArea area(c.Area);
        TWorkAreaScope scope(c.Area.isNull() ? nullptr : &area);
        int l = c.L, t = c.T, w = c.W, h = c.H;
        ClampSharingRegion(l, t, w, h);
        EXPECT_EQ(QRect(l, t, w, h), QRect(c.EL, c.ET, c.EW, c.EH)) << c.L << " " << c.T << " " << c.W << " " << c.H;
    }
}

TEST(SharingConnectForm, Checks)
{
    const struct { const char *Text; bool Ok; } cases[] = {
        {"-id:12-0A1B-ff00 -connect 127.0.0.1::5500", true},
        {"-id:12-0a1b -connect media.example.com::65535", true},
        {"-id:12-ab -connect ::1::5500", true},
        {"-id:x12-ab -connect 127.0.0.1::5500", false},       // call id not digits
        {"-id:12-xyz -connect 127.0.0.1::5500", false},       // uid not hex
        {"-id:12-ab -connect 127.0.0.1::0", false},
        {"-id:12-ab -connect 127.0.0.1::65536", false},
        {"-id:12-ab -connect 127.0.0.1:5500", false},
        {"-id:12-ab -connect host;rm::5500", false},
        {"-id:12-ab -connect -host::5500", false},
        {"-id:12-ab -connect 127.0.0.1::5500 -rc /tmp/x", false},
        {"-id:12-ab -connect /tmp/file::5500", false},
        {"-id:12- -connect 127.0.0.1::5500", false},          // no uid
        {"-id:-ab -connect 127.0.0.1::5500", false},          // no call id
        {"-id:12-ab -connect 127.0.0.1::", false},            // no port
        {"-id:12-ab -connect a,b::5500", false},              // x11vnc's list separator
        {"-id:12-ab -connect a+b::5500", false},              // x11vnc's repeater separator
        {"-id:12-ab -connect a\\cb::5500", false},            // x11vnc's escapes
        {"-id:12-ab+evil -connect 127.0.0.1::5500", false},
    };
    for (const auto &c : cases) {
        QString id, uid, host;
        int port = 0;
        EXPECT_EQ(ParseSharingConnectForm(QString::fromLatin1(c.Text), id, uid, host, port), c.Ok) << c.Text;
    }
    QString id, uid, host;
    int port = 0;
    ASSERT_TRUE(ParseSharingConnectForm("-id:12-0A1B-ff00 -connect 127.0.0.1::5500", id, uid, host, port));
    EXPECT_EQ(id, "12");
    EXPECT_EQ(uid, "0A1B-ff00");
    EXPECT_EQ(host, "127.0.0.1");
    EXPECT_EQ(port, 5500);
}

TEST(SharingServer, NoDisplayOrWaylandFailsAndSays)
{
    {
        TEnvScope display("DISPLAY", nullptr);
        TEnvScope wayland("WAYLAND_DISPLAY", nullptr);
        EXPECT_FALSE(EnsureSharingServer(QString()));
        EXPECT_TRUE(SharingServerLastError().contains("display")) << SharingServerLastError().toStdString();
    }
    {
        const QByteArray d = ":99", w = "wayland";
        TEnvScope display("DISPLAY", &d);
        TEnvScope session("XDG_SESSION_TYPE", &w);
        EXPECT_FALSE(StartSharingServer(QString()));
        EXPECT_TRUE(SharingServerLastError().contains("Wayland"));
    }
    EXPECT_FALSE(IsSharingServerRunning());
    // Nothing runs: stopping is done at once.
    EXPECT_TRUE(StopSharingServer());
}

class SharingServerX : public ::testing::Test
{
protected:
    std::unique_ptr<TVirtualDisplay> X;
    QByteArray Display;

    void SetUp() override
    {
        if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty() || SharingServerPath().isEmpty())
            GTEST_SKIP() << "Xvfb or x11vnc is missing";
        X = std::make_unique<TVirtualDisplay>();
        QString error;
        ASSERT_TRUE(X->Start(error)) << error.toStdString();
        Display = X->Name;
    }

    void TearDown() override
    {
        SharingServerShutdown();
        X.reset();
    }

    // The server's settings, asked on our channel.
    QString Query(const QString &Names)
    {
        QProcess q;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("X11VNC_REMOTE", SharingServerChannel());
        q.setProcessEnvironment(env);
        q.start(SharingServerPath(), {"-norc", "-display", QString::fromLatin1(Display), "-query", Names});
        q.waitForFinished(10000);
        return QString::fromLocal8Bit(q.readAllStandardOutput()).trimmed();
    }

    qint64 RecordedPid()
    {
        QFile f(SharingServerPidFile());
        return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed().toLongLong() : 0;
    }
};

TEST_F(SharingServerX, StartSteerAndStop)
{
    EXPECT_FALSE(SendSharingServerCommand());   // not running yet
    EXPECT_FALSE(StartSharingServer("-win 1 2"));
    EXPECT_FALSE(StartSharingServer("-rc /tmp/evil"));
    EXPECT_FALSE(IsSharingServerRunning());

    // The frame's first region is clamped like any other, never the whole screen.
    ASSERT_TRUE(EnsureSharingServer("-win -10 -10 0 0")) << SharingServerLastError().toStdString();
    EXPECT_TRUE(IsSharingServerRunning());
    const qint64 pid = RecordedPid();
    EXPECT_GT(pid, 1);
    // The picture leaves only by the reverse connection: nothing listens, on IPv4 or IPv6.
    EXPECT_EQ(ListeningSockets(pid), 0);
    EXPECT_EQ(CountProcessesByPath(SharingServerPath()), 1);
    EXPECT_EQ(CountProcessesByPath("/usr/bin/other"), 0);
    EXPECT_EQ(Query("clip,viewonly"), "ans=clip:32x32+0+0,ans=viewonly:1");

    EXPECT_TRUE(SetSharingRegion(10, 20, 640, 480));
    EXPECT_EQ(Query("clip"), "ans=clip:640x480+10+20");
    {
        // Cut at the work area's edge.
        TFixedWorkArea screen(QRect(0, 0, 1024, 768));
        TWorkAreaScope scope(&screen);
        EXPECT_TRUE(SetSharingRegion(900, 700, 640, 480));
        EXPECT_EQ(Query("clip"), "ans=clip:124x68+900+700");
    }

    EXPECT_TRUE(SetSharingInteraction(true, true));
    EXPECT_EQ(Query("viewonly"), "ans=viewonly:0");
    EXPECT_TRUE(SetSharingInteraction(false, true));
    EXPECT_EQ(Query("viewonly"), "ans=viewonly:1");
    EXPECT_TRUE(SendSharingServerCommand());

    // No direct connection, whatever the port.
    EXPECT_FALSE(SetSharingDirectConnection(443, -1));

    // The connect form reaches the repeater with the call's id.
    QTcpServer repeater;
    ASSERT_TRUE(repeater.listen(QHostAddress::LocalHost, 0));
    EXPECT_FALSE(StartSharingServer(QString("-id:7-AB12 -connect 127.0.0.1::%1;x").arg(repeater.serverPort())));
    {
        // The block lets whoever has it into the call: no command line ever shows it.
        TCommandLineWatch watch("7-AB12");
        ASSERT_TRUE(StartSharingServer(QString("-id:7-AB12 -connect 127.0.0.1::%1").arg(repeater.serverPort())));
        EXPECT_EQ(watch.Seen(), std::set<std::string>());
    }
    ASSERT_TRUE(repeater.waitForNewConnection(10000));
    QTcpSocket *peer = repeater.nextPendingConnection();
    QByteArray hello;
    QElapsedTimer t;
    t.start();
    while (hello.size() < 250 && t.elapsed() < 5000 && peer->waitForReadyRead(500))
        hello += peer->readAll();
    EXPECT_TRUE(hello.startsWith("ID:7-AB12")) << hello.left(20).toStdString();

    EXPECT_TRUE(StopSharingServer());
    EXPECT_FALSE(IsSharingServerRunning());
    EXPECT_EQ(CountProcessesByPath(SharingServerPath()), 0);
    EXPECT_FALSE(Alive(pid));
    EXPECT_FALSE(QFile::exists(SharingServerPidFile()));

    // Interaction starts the server when it does not run.
    EXPECT_TRUE(SetSharingInteraction(true, true));
    EXPECT_TRUE(IsSharingServerRunning());
    EXPECT_TRUE(StopSharingServer());
}

// Not run on its own: the program that the test below starts on its display, and kills
// (a display of its own would outlive it).
TEST(SharingServerChild, DISABLED_StartsTheServerAndWaits)
{
    ASSERT_TRUE(EnsureSharingServer(QString())) << SharingServerLastError().toStdString();
    QFile pid(SharingServerPidFile());
    ASSERT_TRUE(pid.open(QIODevice::ReadOnly));
    std::printf("server %lld\n", pid.readAll().trimmed().toLongLong());
    std::fflush(stdout);
    QThread::sleep(600);
}

TEST_F(SharingServerX, EndsWithTheProgramThatStartedItHoweverItEnds)
{
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromLatin1(Display));
    program.setProcessEnvironment(env);
    program.start(QCoreApplication::applicationFilePath(),
                  {"--gtest_also_run_disabled_tests", "--gtest_filter=SharingServerChild.DISABLED_StartsTheServerAndWaits"});
    ASSERT_TRUE(program.waitForStarted(10000));
    QByteArray out;
    ASSERT_TRUE(WaitUntil([&] {
        out += program.readAllStandardOutput();
        return out.contains("server ") && out.mid(out.indexOf("server ")).contains('\n');
    })) << out.toStdString();
    const qint64 server = out.mid(out.indexOf("server ") + 7).split('\n').first().toLongLong();
    ASSERT_GT(server, 1);
    ASSERT_TRUE(Running(server));
    // No chance to stop it: the server goes all the same.
    ::kill(pid_t(program.processId()), SIGKILL);
    program.waitForFinished(10000);
    EXPECT_TRUE(WaitUntil([&] { return !Running(server); })) << "the server outlived the program";
    if (Running(server))
        ::kill(pid_t(server), SIGKILL);
}

TEST_F(SharingServerX, ForeignProcessesLeftAlone)
{
    // Another x11vnc on the same display, on a channel of its own.
    QProcess foreign;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("X11VNC_REMOTE", "X11VNC_REMOTE_SOMEONE_ELSE");
    foreign.setProcessEnvironment(env);
    foreign.start(SharingServerPath(), {"-norc", "-display", QString::fromLatin1(Display), "-rfbport", "0",
                                        "-env", "X11VNC_REMOTE=X11VNC_REMOTE_SOMEONE_ELSE", "-forever", "-quiet"});
    ASSERT_TRUE(foreign.waitForStarted(5000));
    // Until /proc shows it as x11vnc, nothing here could take it for ours anyway.
    const QString program = QFileInfo(SharingServerPath()).canonicalFilePath();
    ASSERT_TRUE(WaitUntil([&] {
        return QFileInfo(QStringLiteral("/proc/%1/exe").arg(foreign.processId())).canonicalFilePath() == program;
    }, 10000));

    // Its commands do not reach it, and it is not taken for ours.
    EXPECT_FALSE(IsSharingServerRunning());
    EXPECT_FALSE(SendSharingServerCommand());
    EXPECT_EQ(CountProcessesByPath(SharingServerPath()), 0);

    // Nor when our pid file names it, or names a process that is not x11vnc at all.
    for (qint64 pid : {foreign.processId(), qint64(::getpid())}) {
        QFile f(SharingServerPidFile());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray::number(pid));
        f.close();
        EXPECT_EQ(CountProcessesByPath(SharingServerPath()), 0);
        EXPECT_FALSE(KillProcessesByPath(SharingServerPath()));
        SharingServerStartup();
        EXPECT_TRUE(StopSharingServer());
        EXPECT_TRUE(Alive(pid));
    }
    EXPECT_EQ(foreign.state(), QProcess::Running);

    // Ours runs beside it and stops alone.
    ASSERT_TRUE(EnsureSharingServer(QString())) << SharingServerLastError().toStdString();
    EXPECT_EQ(CountProcessesByPath(SharingServerPath()), 1);
    EXPECT_TRUE(StopSharingServer());
    EXPECT_EQ(foreign.state(), QProcess::Running);

    foreign.terminate();
    if (!foreign.waitForFinished(3000))
        foreign.kill();
    foreign.waitForFinished(3000);
}

TEST_F(SharingServerX, LeftoverOfAnEarlierRunStoppedAtStartup)
{
    // A server on our channel that an earlier run started and recorded.
    QProcess leftover;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("X11VNC_REMOTE", SharingServerChannel());
    leftover.setProcessEnvironment(env);
    leftover.start(SharingServerPath(), {"-norc", "-display", QString::fromLatin1(Display), "-rfbport", "0",
                                         "-viewonly", "-env", "X11VNC_REMOTE=" + SharingServerChannel(),
                                         "-forever", "-quiet"});
    ASSERT_TRUE(leftover.waitForStarted(5000));
    {
        QFile f(SharingServerPidFile());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray::number(leftover.processId()) + "\n");
    }
    // Under load the new process may take a moment before /proc shows its program and arguments.
    WaitUntil([] { return CountProcessesByPath(SharingServerPath()) == 1; });
    EXPECT_EQ(CountProcessesByPath(SharingServerPath()), 1);
    // Not our child: it takes no commands from this run.
    EXPECT_FALSE(IsSharingServerRunning());

    SharingServerStartup();
    EXPECT_TRUE(leftover.waitForFinished(3000));
    EXPECT_EQ(CountProcessesByPath(SharingServerPath()), 0);
    EXPECT_FALSE(QFile::exists(SharingServerPidFile()));
}

// Whatever ends the viewer's control, the keys and buttons it held go up on the sharer's display
// (its releases no longer come through): control withdrawn, the viewer gone, the server stopped.
TEST_F(SharingServerX, WhatTheViewerHeldGoesUpWhenItsControlEnds)
{
    ASSERT_TRUE(EnsureSharingServer("-win 0 0 320 240")) << SharingServerLastError().toStdString();
    enum TEnd { Withdrawn, ViewerGone, ServerStopped };
    for (TEnd end : {Withdrawn, ViewerGone, ServerStopped}) {
        SCOPED_TRACE(int(end));
        ASSERT_TRUE(EnsureSharingServer(QString())) << SharingServerLastError().toStdString();
        QTcpServer repeater;
        ASSERT_TRUE(repeater.listen(QHostAddress::LocalHost, 0));
        ASSERT_TRUE(StartSharingServer(QString("-id:7-AB12 -connect 127.0.0.1::%1").arg(repeater.serverPort())));
        TRawViewer viewer;
        ASSERT_TRUE(viewer.Accept(repeater));
        ASSERT_TRUE(SetSharingInteraction(true, true));
        viewer.Key(0xffe1, true); // Shift
        viewer.Pointer(1, 100, 100);
        EXPECT_TRUE(WaitUntil(ShiftAndButtonHeld)) << "the viewer's Shift and button did not go down";
        switch (end) {
        case Withdrawn:
            EXPECT_TRUE(SetSharingInteraction(false, true));
            // what the viewer sends now is not taken, its releases included
            viewer.Key(0xffe1, false);
            EXPECT_TRUE(NothingHeld());
            break;
        case ViewerGone:
            viewer.Close();
            EXPECT_TRUE(WaitUntil(NothingHeld));
            break;
        case ServerStopped:
            EXPECT_TRUE(StopSharingServer());
            EXPECT_TRUE(NothingHeld());
            break;
        }
    }
}

// None of the program's descriptors reaches the server, whoever opened them without
// close-on-exec.
TEST_F(SharingServerX, TheServerHoldsNoneOfOurDescriptors)
{
    const int leaked = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(leaked, 0);
    struct stat st;
    ASSERT_EQ(::fstat(leaked, &st), 0);
    const QString ours = QStringLiteral("socket:[%1]").arg(st.st_ino);
    ASSERT_TRUE(EnsureSharingServer("-win 0 0 320 240")) << SharingServerLastError().toStdString();
    const QSet<QString> held = OpenDescriptors(RecordedPid());
    EXPECT_FALSE(held.contains(ours));
    for (const QString &target : OpenDescriptors(::getpid())) {
        if (target.startsWith(u"socket:") || target.startsWith(u"pipe:"))
            EXPECT_FALSE(held.contains(target)) << target.toStdString();
    }
    ::close(leaked);
}
