#include "DSServer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QThread>

#include <csignal>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>

#include "WorkArea.h"
#include "XDisplay.h"

namespace {

struct TServerState
{
    QString Path;
    QString LastError;
    QProcess *Child = nullptr;
    // The region the running server shares, as its clip text.
    QString Clip;
};

TServerState &State()
{
    static TServerState state;
    return state;
}

void Fail(const QString &Why)
{
    State().LastError = Why;
    qWarning("Desktop sharing server: %s", qPrintable(Why));
}

QString Display()
{
    return qEnvironmentVariable("DISPLAY");
}

// The picture comes from the X server: without one, or in a Wayland session where X shows
// only the X clients, there is nothing that could be shared.
bool CheckDisplay()
{
    if (qEnvironmentVariable("XDG_SESSION_TYPE").compare(u"wayland", Qt::CaseInsensitive) == 0 ||
        !qEnvironmentVariable("WAYLAND_DISPLAY").isEmpty()) {
        Fail(QStringLiteral("a Wayland session cannot be shared"));
        return false;
    }
    if (Display().isEmpty()) {
        Fail(QStringLiteral("no X display to share"));
        return false;
    }
    return true;
}

QProcessEnvironment ChannelEnvironment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("X11VNC_REMOTE"), SharingServerChannel());
    return env;
}

bool ChildAlive()
{
    QProcess *child = State().Child;
    return child && child->state() != QProcess::NotRunning && !child->waitForFinished(0);
}

// A folder that is ours alone: made with mode 0700, or found owned by us and made 0700.
bool MakePrivateFolder(const QString &Folder)
{
    const QByteArray path = QFile::encodeName(Folder);
    ::mkdir(path.constData(), 0700);
    struct stat st;
    if (::lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return false;
    return (st.st_mode & 077) == 0 || ::chmod(path.constData(), 0700) == 0;
}

// The folder of our private files, in the user's runtime folder (else under the temporary
// folder); empty when none can be made ours.
QString PrivateFolder()
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (base.isEmpty()) {
        base = QDir::tempPath() + QStringLiteral("/tavelo-%1").arg(::getuid());
        if (!MakePrivateFolder(base))
            return QString();
    }
    const QString folder = base + QStringLiteral("/tavelo-sharing");
    return MakePrivateFolder(folder) ? folder : QString();
}

// The file through which the server takes a reverse connection: the repeater's block lets
// whoever holds it into the call, so it never travels on a command line, in the environment
// or in the display's properties (which every client of the display reads); the channel
// carries only the file's name, and the server reads the file itself.
QString ConnectScript()
{
    const QString folder = PrivateFolder();
    return folder.isEmpty() ? QString() : folder + QStringLiteral("/connect");
}

// In the child, before it runs the program: every descriptor above the standard three closes
// when the program starts, whoever opened it without close-on-exec (the sockets of the
// service, the call's media, the sound server, libraries of ours), so that none reaches the
// server. Only calls that are safe between fork and exec.
void CloseInheritedDescriptors()
{
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    // An older kernel: each possible descriptor in turn.
    rlimit limit{};
    int last = 65535;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        last = int(std::min<rlim_t>(limit.rlim_cur, 1 << 20)) - 1;
    for (int fd = 3; fd <= last; ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC))
            ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

// A server or request of ours ends with us, however we end (a kill included): the system
// signals it when the thread that started it goes. It gets none of our descriptors.
void EndsWithUs(QProcess &Process)
{
    const pid_t parent = ::getpid();
    Process.setChildProcessModifier([parent] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
        CloseInheritedDescriptors();
    });
}

// One remote-control request on our channel; the server's answer in Answer. A request still
// waiting for its answer when we are killed would otherwise stay up to its time-out.
bool RemoteRequest(const QStringList &Request, QString *Answer = nullptr, int TimeoutMs = 8000,
                   const QString &SyncTimeout = QString())
{
    const QString program = SharingServerPath();
    if (program.isEmpty() || Display().isEmpty())
        return false;
    QProcess p;
    EndsWithUs(p);
    QProcessEnvironment env = ChannelEnvironment();
    if (!SyncTimeout.isEmpty())
        env.insert(QStringLiteral("X11VNC_SYNC_TIMEOUT"), SyncTimeout);
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::SeparateChannels);
    QStringList args{QStringLiteral("-norc"), QStringLiteral("-display"), Display(), QStringLiteral("-sync")};
    args << Request;
    p.start(program, args);
    if (!p.waitForStarted(3000))
        return false;
    if (!p.waitForFinished(TimeoutMs)) {
        p.kill();
        p.waitForFinished(1000);
        return false;
    }
    const QString out = QString::fromLocal8Bit(p.readAllStandardOutput());
    if (Answer)
        *Answer = out;
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

bool RemoteCommand(const QString &Command)
{
    if (!ChildAlive()) {
        Fail(QStringLiteral("the server does not run"));
        return false;
    }
    QString answer;
    if (!RemoteRequest({QStringLiteral("-remote"), Command}, &answer) || !answer.contains(u"ack=1")) {
        Fail(QStringLiteral("the server did not take the command %1").arg(Command.section(u':', 0, 0)));
        return false;
    }
    return true;
}

// Hands the running server a reverse connection through the private file.
bool RemoteConnect(const QString &Connect)
{
    const QString file = ConnectScript();
    if (file.isEmpty()) {
        Fail(QStringLiteral("no private folder for the connection"));
        return false;
    }
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly) || !out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        Fail(QStringLiteral("the connection cannot be handed to the server"));
        return false;
    }
    out.write("connect:" + Connect.toUtf8() + '\n');
    if (!out.commit()) {
        Fail(QStringLiteral("the connection cannot be handed to the server"));
        return false;
    }
    // With -sync the answer comes once the server has run the file's command.
    const bool ok = RemoteCommand(QStringLiteral("script:file=") + file);
    QFile::remove(file);
    return ok;
}

// The server shares the region from now on; a region it shares already is not asked again
// (the server would start the picture over).
bool SetClip(const QString &Clip)
{
    if (Clip == State().Clip)
        return true;
    if (!RemoteCommand(QStringLiteral("clip:") + Clip))
        return false;
    State().Clip = Clip;
    return true;
}

bool Ping()
{
    QString answer;
    // A server that is still starting does not answer: ask again soon rather than wait long.
    return RemoteRequest({QStringLiteral("-remote"), QStringLiteral("ping")}, &answer, 5000, QStringLiteral("1")) &&
           answer.contains(u"ans=ping:");
}

QString ClipText(int Left, int Top, int Width, int Height)
{
    ClampSharingRegion(Left, Top, Width, Height);
    return QStringLiteral("%1x%2+%3+%4").arg(Width).arg(Height).arg(Left).arg(Top);
}

// What the parameters ask for: a region, a reverse connection through the repeater, or
// nothing. False for anything else.
struct TServerRequest
{
    QString Clip;
    QString Connect;
};

bool ParseParameters(const QString &Parameters, TServerRequest &Request)
{
    const QString text = Parameters.trimmed();
    if (text.isEmpty())
        return true;
    static const QRegularExpression win(QStringLiteral(R"(^-win\s+(-?\d{1,9})\s+(-?\d{1,9})\s+(-?\d{1,9})\s+(-?\d{1,9})$)"));
    const QRegularExpressionMatch m = win.match(text);
    if (m.hasMatch()) {
        Request.Clip = ClipText(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt(),
                                m.captured(4).toInt());
        return true;
    }
    QString id, uid, host;
    int port = 0;
    if (ParseSharingConnectForm(text, id, uid, host, port)) {
        const QString shownHost = host.contains(u':') ? u'[' + host + u']' : host;
        Request.Connect = QStringLiteral("repeater=ID:%1-%2+%3:%4").arg(id, uid, shownHost).arg(port);
        return true;
    }
    Fail(QStringLiteral("parameters refused: %1").arg(text.left(80)));
    return false;
}

bool WritePidFile(qint64 Pid)
{
    const QString file = SharingServerPidFile();
    QDir().mkpath(QFileInfo(file).absolutePath());
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly))
        return false;
    out.write(QByteArray::number(Pid) + '\n');
    return out.commit();
}

qint64 ReadPidFile()
{
    QFile in(SharingServerPidFile());
    if (!in.open(QIODevice::ReadOnly))
        return 0;
    bool ok = false;
    const qint64 pid = in.readLine(32).trimmed().toLongLong(&ok);
    return ok && pid > 1 ? pid : 0;
}

// The pid is a server of ours: its program is Path, it runs for our user and listens on our
// channel.
bool IsOurServerProcess(qint64 Pid, const QString &Path)
{
    if (Pid <= 1)
        return false;
    const QString proc = QStringLiteral("/proc/%1").arg(Pid);
    struct stat st;
    if (::stat(QFile::encodeName(proc).constData(), &st) != 0 || st.st_uid != ::getuid())
        return false;
    const QString exe = QFileInfo(proc + QStringLiteral("/exe")).symLinkTarget();
    const QString wanted = QFileInfo(Path).canonicalFilePath();
    if (exe.isEmpty() || wanted.isEmpty() || exe != wanted)
        return false;
    QFile cmd(proc + QStringLiteral("/cmdline"));
    if (!cmd.open(QIODevice::ReadOnly))
        return false;
    const QList<QByteArray> args = cmd.readAll().split('\0');
    const QByteArray channel = "X11VNC_REMOTE=" + SharingServerChannel().toLocal8Bit();
    for (qsizetype i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "-env" && args[i + 1] == channel)
            return true;
    return false;
}

// Our server processes: the child while alive, and the pid file's process when it is ours.
QList<qint64> OurServerPids(const QString &Path)
{
    QList<qint64> pids;
    if (Path.isEmpty() || Path != SharingServerPath())
        return pids;
    if (ChildAlive())
        pids << State().Child->processId();
    const qint64 recorded = ReadPidFile();
    if (recorded && !pids.contains(recorded) && IsOurServerProcess(recorded, Path))
        pids << recorded;
    return pids;
}

void Pause(int Ms)
{
    if (ChildAlive())
        State().Child->waitForFinished(Ms);
    else
        QThread::msleep(Ms);
}

void DropFinishedChild()
{
    TServerState &s = State();
    if (s.Child && !ChildAlive()) {
        delete s.Child;
        s.Child = nullptr;
    }
}

bool StartProcess(const TServerRequest &Request)
{
    const QString program = SharingServerPath();
    if (program.isEmpty()) {
        Fail(QStringLiteral("x11vnc is not installed"));
        return false;
    }
    DropFinishedChild();
    TServerState &s = State();
    if (s.Child) {
        Fail(QStringLiteral("the server is already starting"));
        return false;
    }
    // No port at all, on IPv4 or IPv6: the picture leaves only by the reverse connection.
    QStringList args{QStringLiteral("-norc"),
                     QStringLiteral("-display"), Display(),
                     QStringLiteral("-rfbport"), QStringLiteral("0"),
                     QStringLiteral("-rfbportv6"), QStringLiteral("0"),
                     QStringLiteral("-viewonly"),
                     QStringLiteral("-env"), QStringLiteral("X11VNC_REMOTE=") + SharingServerChannel(),
                     QStringLiteral("-forever"), QStringLiteral("-shared"), QStringLiteral("-nopw")};
    // The first picture is the region asked for: the server starts on it.
    if (!Request.Clip.isEmpty())
        args << QStringLiteral("-clip") << Request.Clip;
    // Keys that a viewer held go up when the server ends.
    args << QStringLiteral("-clear_keys");
    auto *child = new QProcess;
    // The GUI thread, which owns the process, is the one that starts it.
    EndsWithUs(*child);
    child->setProcessEnvironment(ChannelEnvironment());
    child->setStandardInputFile(QProcess::nullDevice());
    child->setStandardOutputFile(QProcess::nullDevice());
    // The server's log is read for one thing alone, its last viewer leaving, and kept nowhere:
    // a viewer that goes while it holds a key or a button lets them go then.
    child->setProcessChannelMode(QProcess::SeparateChannels);
    QObject::connect(child, &QProcess::readyReadStandardError, child, [child] {
        while (child->canReadLine()) {
            const QByteArray line = child->readLine(4096);
            if (line.contains(" client_count: 0"))
                ReleaseViewerInput();
        }
        // A line too long for the buffer is of no interest.
        if (child->bytesAvailable() > 4096)
            child->readAllStandardError();
    });
    child->setReadChannel(QProcess::StandardError);
    child->start(program, args);
    if (!child->waitForStarted(5000)) {
        Fail(QStringLiteral("x11vnc could not be started: %1").arg(child->errorString()));
        delete child;
        return false;
    }
    s.Child = child;
    s.Clip = Request.Clip;
    WritePidFile(child->processId());
    return true;
}

} // namespace

QString SharingServerPath()
{
    TServerState &s = State();
    if (s.Path.isEmpty())
        s.Path = QStandardPaths::findExecutable(QStringLiteral("x11vnc"));
    return s.Path;
}

void SetSharingServerPath(const QString &Path)
{
    State().Path = Path;
}

QString SharingServerChannel()
{
    return QStringLiteral("X11VNC_REMOTE_TAVELO_%1").arg(::getuid());
}

QString SharingServerPidFile()
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath();
    return folder + QStringLiteral("/tavelo-dsserver.pid");
}

QString SharingServerLastError()
{
    return State().LastError;
}

void ClampSharingRegion(int &Left, int &Top, int &Width, int &Height)
{
    QRect area;
    int areaLeft = 0, areaTop = 0, areaRight = 1600, areaBottom = 1200;
    if (WorkArea()->QueryWorkArea(area) && area.isValid()) {
        areaLeft = area.left();
        areaTop = area.top();
        areaRight = area.left() + area.width();
        areaBottom = area.top() + area.height();
    }
    if (Left < areaLeft) {
        Width -= areaLeft - Left;
        Left = areaLeft;
    }
    if (Left + Width > areaRight)
        Width = areaRight - Left;
    if (Top < areaTop) {
        Height -= areaTop - Top;
        Top = areaTop;
    }
    if (Top + Height > areaBottom)
        Height = areaBottom - Top;
    // The screen is the only limit: a larger one is shared whole.
    Width = qMax(Width, SharingRegionMinSize);
    Height = qMax(Height, SharingRegionMinSize);
}

bool ParseSharingConnectForm(const QString &Parameters, QString &CallId, QString &CallUid, QString &Host,
                             int &Port)
{
    static const QRegularExpression form(
        QStringLiteral(R"(^-id:([0-9]+)-([0-9A-Fa-f][0-9A-Fa-f-]*) -connect (\S+)::([0-9]{1,5})$)"));
    const QRegularExpressionMatch m = form.match(Parameters.trimmed());
    if (!m.hasMatch())
        return false;
    const QString host = m.captured(3);
    static const QRegularExpression hostName(
        QStringLiteral(R"(^(?=.{1,253}$)[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?(\.[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*$)"));
    QHostAddress address;
    if (!hostName.match(host).hasMatch() && !address.setAddress(host))
        return false;
    const int port = m.captured(4).toInt();
    if (port < 1 || port > 65535)
        return false;
    CallId = m.captured(1);
    CallUid = m.captured(2);
    Host = host;
    Port = port;
    return true;
}

bool StartSharingServer(const QString &Parameters)
{
    if (!CheckDisplay())
        return false;
    TServerRequest request;
    if (!ParseParameters(Parameters, request))
        return false;
    if (!ChildAlive()) {
        if (!StartProcess(request))
            return false;
        // A connection is handed over once the server answers.
        return request.Connect.isEmpty() || (EnsureSharingServer(QString()) && RemoteConnect(request.Connect));
    }
    // Ours runs: it takes the parameters as commands.
    bool ok = true;
    if (!request.Clip.isEmpty())
        ok = SetClip(request.Clip) && ok;
    if (!request.Connect.isEmpty())
        ok = RemoteConnect(request.Connect) && ok;
    return ok;
}

bool IsSharingServerRunning()
{
    return ChildAlive() && Ping();
}

bool EnsureSharingServer(const QString &Parameters)
{
    if (IsSharingServerRunning())
        return true;
    if (ChildAlive()) {
        // Still starting from an earlier request: wait for it below.
    } else if (!StartSharingServer(Parameters)) {
        return false;
    }
    QElapsedTimer started;
    started.start();
    bool found = false;
    while (!found && started.elapsed() < SharingServerStartWaitMs) {
        if (!ChildAlive())
            break;
        found = Ping();
        if (!found)
            Pause(SharingServerPollMs);
    }
    if (!found)
        Fail(ChildAlive() ? QStringLiteral("the server did not answer within 10 s")
                          : QStringLiteral("the server ended at once"));
    return found;
}

bool SendSharingServerCommand()
{
    return RemoteCommand(QStringLiteral("disconnect:all"));
}

bool SetSharingInteraction(bool Allow, bool Second)
{
    Q_UNUSED(Second);
    if (!EnsureSharingServer(QString()))
        return false;
    if (Allow)
        return RemoteCommand(QStringLiteral("noviewonly"));
    // Once the server takes no more of the viewer's input (it has said so), whatever the
    // viewer held down goes up: its releases will not come through any more.
    const bool ok = RemoteCommand(QStringLiteral("viewonly"));
    ReleaseViewerInput();
    return ok;
}

bool SetSharingRegion(int Left, int Top, int Width, int Height)
{
    ClampSharingRegion(Left, Top, Width, Height);
    const QString win = QStringLiteral("-win %1 %2 %3 %4").arg(Left).arg(Top).arg(Width).arg(Height);
    if (!EnsureSharingServer(win))
        return false;
    return SetClip(ClipText(Left, Top, Width, Height));
}

bool SetSharingDirectConnection(int Port, int Second)
{
    Q_UNUSED(Port);
    Q_UNUSED(Second);
    Fail(QStringLiteral("direct connections are not offered"));
    return false;
}

bool ReleaseViewerInput()
{
    QString why;
    if (ReleaseSyntheticInput(&why))
        return true;
    Fail(QStringLiteral("the viewer's keys could not be released: %1").arg(why));
    return false;
}

int CountProcessesByPath(const QString &Path)
{
    return int(OurServerPids(Path).size());
}

bool KillProcessesByPath(const QString &Path)
{
    bool killed = false;
    for (qint64 pid : OurServerPids(Path))
        if (::kill(pid_t(pid), SIGKILL) == 0)
            killed = true;
    return killed;
}

bool StopSharingServer()
{
    const QString path = SharingServerPath();
    int attempts = 0;
    while (attempts < SharingServerCloseAttempts && CountProcessesByPath(path) > 0) {
        // The first attempt asks through the channel, the later ones with SIGTERM.
        if (attempts == 0 && ChildAlive())
            RemoteRequest({QStringLiteral("-remote"), QStringLiteral("stop")}, nullptr, 3000);
        else
            for (qint64 pid : OurServerPids(path))
                ::kill(pid_t(pid), SIGTERM);
        Pause(SharingServerPollMs);
        ++attempts;
    }
    while (attempts < SharingServerStopAttempts && CountProcessesByPath(path) > 0) {
        KillProcessesByPath(path);
        Pause(SharingServerPollMs);
        ++attempts;
    }
    const bool stopped = CountProcessesByPath(path) == 0;
    // A server that ran may have held keys or buttons of its viewer.
    if (attempts > 0)
        ReleaseViewerInput();
    if (stopped) {
        State().Clip.clear();
        if (State().Child) {
            State().Child->waitForFinished(1000);
            DropFinishedChild();
        }
        QFile::remove(SharingServerPidFile());
    }
    return stopped;
}

void SharingServerStartup()
{
    StopSharingServer();
}

void SharingServerShutdown()
{
    StopSharingServer();
    TServerState &s = State();
    if (s.Child) {
        s.Child->kill();
        s.Child->waitForFinished(1000);
        delete s.Child;
        s.Child = nullptr;
    }
}
