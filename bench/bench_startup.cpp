// Start-up of the program as a separate process on a real X server (an Xvfb of its own): from
// the exec to its main window mapped, as an X client watching the root window sees it, beside
// a bare Qt window linked with the same libraries and started the same way in the same run
// (one after the other, each round): the minimum and median of each, their ratios and the
// processor time of each start; and to logged on against the stand-in service (also a separate
// process): the medians and the program's peak resident memory.
//
// The log-on needs the remembered password in a Secret Service: without one on the session
// bus, the benchmark runs itself again inside scripts/keyring-session, in a keyring folder that
// it removes when that run ends. TAVELO_BENCH_PROGRAM names another build of the program.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <csignal>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <xcb/xcb.h>

#include "CredentialStore.h"
#include "DMProgramma.h"
#include "RegistryDefault.h"
#include "ServiceDb.h"
#include "TVLHubClient.h"
#include "BenchMain.h"
#include "TestSupport.h"

namespace {

const QString kKey = QStringLiteral("00112233445566778899AABBCCDDEEFF");
const QString kUser = QStringLiteral("bench@example.it");
const QString kPassword = QStringLiteral("bench-password");

QString ProgramBinary()
{
    const QString other = qEnvironmentVariable("TAVELO_BENCH_PROGRAM");
    return other.isEmpty() ? QStringLiteral(TAVELO_PROGRAM_BIN) : other;
}

// The X server that the programs start on, and a client of it that hears each window that is
// mapped on its root (no window manager: the programs' top-level windows are the root's own).
struct TScreen
{
    TVirtualDisplay Display;
    xcb_connection_t *Conn = nullptr;
    QString Error;

    bool Start()
    {
        if (!Display.Start(Error))
            return false;
        Conn = xcb_connect(Display.Name.constData(), nullptr);
        if (xcb_connection_has_error(Conn)) {
            Error = QStringLiteral("no connection to Xvfb");
            return false;
        }
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(Conn)).data->root;
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        free(xcb_request_check(Conn, xcb_change_window_attributes_checked(Conn, root, XCB_CW_EVENT_MASK, &mask)));
        return true;
    }

    ~TScreen()
    {
        if (Conn)
            xcb_disconnect(Conn);
    }

    void Drain()
    {
        if (Conn)
            while (xcb_generic_event_t *e = xcb_poll_for_event(Conn))
                free(e);
    }

    // Until a window that is not override-redirect (no menu, tip or balloon) is mapped.
    bool WaitForMap(int Ms)
    {
        QDeadlineTimer deadline(Ms);
        while (Conn && !xcb_connection_has_error(Conn)) {
            while (xcb_generic_event_t *e = xcb_poll_for_event(Conn)) {
                const bool mapped = (e->response_type & 0x7f) == XCB_MAP_NOTIFY
                                    && !reinterpret_cast<xcb_map_notify_event_t *>(e)->override_redirect;
                free(e);
                if (mapped)
                    return true;
            }
            if (deadline.hasExpired())
                return false;
            pollfd p{xcb_get_file_descriptor(Conn), POLLIN, 0};
            ::poll(&p, 1, int(std::max<qint64>(1, deadline.remainingTime())));
        }
        return false;
    }
};

struct TProgram
{
    QTemporaryDir Dir;
    TScreen Screen;
    QProcess Service;
    QString Error;
    bool LogOnReady = false;

    TProgram()
    {
        // The program and this process share the settings folders of the temporary folder.
        for (const char *name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
            const QString path = Dir.path() + QLatin1Char('/') + QLatin1String(name);
            QDir().mkpath(path);
            QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            qputenv(name, path.toLocal8Bit());
        }
        qputenv("XDG_CONFIG_DIRS", (Dir.path() + QStringLiteral("/xdg")).toLocal8Bit());
        qputenv("QT_QPA_PLATFORM", "xcb");
        if (!Screen.Start())
            Error = Screen.Error;
    }

    ~TProgram()
    {
        if (Service.state() != QProcess::NotRunning) {
            Service.kill();
            Service.waitForFinished(5000);
        }
    }

    void SetStartMode(TStartParamet Mode)
    {
        TProgramSetting s;
        InitProgramSetting(s, QSize(1280, 800));
        s.PARLOGON = Mode;
        RegistryWriteString(HKEY_CURRENT_USER, KeyTaveloVersion, QStringLiteral("Parameters"), ProgramSettingToXML(s));
    }

    // The service with an account that has accepted the terms, the client's settings and
    // the remembered log-on.
    bool PrepareLogOn()
    {
        const QString data = Dir.path() + QStringLiteral("/service");
        QFile key(Dir.path() + QStringLiteral("/key"));
        key.open(QIODevice::WriteOnly);
        key.write(kKey.toLatin1());
        key.close();
        {
            TServiceDb db;
            db.Open(data, QStringLiteral("bench"));
            const TServiceAccount account =
                db.AddAccount(kUser, kPassword, atUtenteGenerico, false, QStringLiteral("Bench"), 1000);
            db.AcceptTerms(account.Id);
            db.Close();
        }
        Service.start(QStringLiteral(TAVELO_SERVICE_BIN),
                      {QStringLiteral("--data"), data, QStringLiteral("--key-file"), key.fileName(),
                       QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--hub-listen"),
                       QStringLiteral("127.0.0.1:0"), QStringLiteral("--repeater-listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--media-listen"), QStringLiteral("127.0.0.1:0")});
        QByteArray out;
        QElapsedTimer t;
        t.start();
        while (out.count('\n') < 2 && t.elapsed() < 10000) {
            Service.waitForReadyRead(100);
            out += Service.readAllStandardOutput();
        }
        const QList<QByteArray> lines = out.split('\n');
        if (lines.size() < 3) {
            Error = QStringLiteral("the service did not start");
            return false;
        }
        RegWriteString(HKEY_CURRENT_USER, KeyTaveloVersion, QStringLiteral("URLServerTVLO"),
                       QString::fromLatin1(lines[0].trimmed()));
        RegWriteString(HKEY_CURRENT_USER, KeyTaveloVersion, MediaHubAddressValue,
                       QString::fromLatin1(lines[1].trimmed()));
        RegWriteString(HKEY_CURRENT_USER, KeyTaveloVersion, QStringLiteral("ChiaveIntegrita"), kKey);
        RegWriteString(HKEY_CURRENT_USER, KeyTaveloVersion, QStringLiteral("LogOnInfo"), kUser);
        if (CredentialStore().WritePassword(kUser, kPassword) != TCredentialResult::crNone) {
            Error = QStringLiteral("no Secret Service to keep the password in");
            return false;
        }
        LogOnReady = true;
        return true;
    }

    // One start: milliseconds from the exec until Event, the peak resident memory in kB and the
    // processor time of the start in ms (up to its end, right after Event). Event "mapped" is
    // the first ordinary window mapped on the screen; any other is a line of the trace.
    bool Start(const char *Event, double &Ms, qint64 &PeakKB, double &CpuMs, const QString &Binary = ProgramBinary())
    {
        const QString trace = Dir.path() + QStringLiteral("/trace");
        QFile::remove(trace);
        qputenv("TAVELO_STARTUP_TRACE", QFile::encodeName(trace));
        const bool mapped = QByteArray(Event) == "mapped";
        Screen.Drain();
        const QByteArray path = QFile::encodeName(Binary);
        char *argv[] = {const_cast<char *>(path.constData()), nullptr};
        pid_t pid = -1;
        QElapsedTimer t;
        t.start();
        if (posix_spawn(&pid, path.constData(), nullptr, nullptr, argv, environ) != 0) {
            Error = QStringLiteral("the program did not start");
            return false;
        }
        bool seen = false;
        if (mapped) {
            seen = Screen.WaitForMap(20000);
        } else {
            while (!seen && t.elapsed() < 20000 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
                QFile f(trace);
                seen = f.open(QIODevice::ReadOnly) && f.readAll().contains(QByteArray(Event) + ' ');
                if (!seen)
                    QThread::usleep(500);
            }
        }
        Ms = t.nsecsElapsed() / 1e6;
        PeakKB = PeakRssKB(QString::number(pid));
        ::kill(pid, SIGKILL);
        rusage use{};
        ::wait4(pid, nullptr, 0, &use);
        CpuMs = double(use.ru_utime.tv_sec + use.ru_stime.tv_sec) * 1e3
                + double(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e3;
        if (!seen)
            Error = QStringLiteral("no \"%1\" from the program").arg(QLatin1String(Event));
        return seen;
    }
};

TProgram *Program = nullptr;

void Run(benchmark::State &State, const char *Event)
{
    if (!Program->Error.isEmpty() && !Program->LogOnReady && QByteArray(Event) == "logon") {
        State.SkipWithError(Program->Error.toStdString().c_str());
        return;
    }
    qint64 peak = 0;
    for (auto _ : State) {
        double ms = 0, cpu = 0;
        qint64 kb = 0;
        if (!Program->Start(Event, ms, kb, cpu)) {
            State.SkipWithError(Program->Error.toStdString().c_str());
            return;
        }
        State.SetIterationTime(ms / 1000.0);
        peak = std::max(peak, kb);
    }
    State.counters["peak_rss_MB"] = double(peak) / 1024.0;
}

double Min(const std::vector<double> &V)
{
    return V.empty() ? 0 : *std::min_element(V.begin(), V.end());
}

// The program and the bare window in turn, each to its window mapped.
void BM_StartupToMainWindow(benchmark::State &State)
{
    if (!Program->Screen.Conn) {
        State.SkipWithError(Program->Error.toStdString().c_str());
        return;
    }
    Program->SetStartMode(tpNoAutLogon);
    std::vector<double> program, bare, programCpu, bareCpu;
    qint64 peak = 0;
    for (auto _ : State) {
        double ms = 0, bareMs = 0, cpu = 0, bareCpuMs = 0;
        qint64 kb = 0, bareKb = 0;
        if (!Program->Start("mapped", ms, kb, cpu)
            || !Program->Start("mapped", bareMs, bareKb, bareCpuMs, QStringLiteral(TAVELO_BARE_WINDOW_BIN))) {
            State.SkipWithError(Program->Error.toStdString().c_str());
            return;
        }
        program.push_back(ms);
        bare.push_back(bareMs);
        programCpu.push_back(cpu);
        bareCpu.push_back(bareCpuMs);
        peak = std::max(peak, kb);
    }
    const double p = Median(program), b = Median(bare);
    State.counters["program_min_ms"] = Min(program);
    State.counters["program_median_ms"] = p;
    State.counters["bare_min_ms"] = Min(bare);
    State.counters["bare_median_ms"] = b;
    State.counters["min_over_min"] = Min(bare) > 0 ? Min(program) / Min(bare) : 0;
    State.counters["median_over_median"] = b > 0 ? p / b : 0;
    State.counters["program_cpu_ms"] = Median(programCpu);
    State.counters["bare_cpu_ms"] = Median(bareCpu);
    State.counters["peak_rss_MB"] = double(peak) / 1024.0;
}

void BM_StartupToLoggedOn(benchmark::State &State)
{
    if (!Program->LogOnReady && Program->Error.isEmpty())
        Program->PrepareLogOn();
    Program->SetStartMode(tPAutoLogOn);
    Run(State, "logon");
}

BENCHMARK(BM_StartupToMainWindow)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_StartupToLoggedOn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(9)
    ->ReportAggregatesOnly(true);

bool HasSecretService()
{
    QProcess p;
    p.start(QStringLiteral("dbus-send"),
            {QStringLiteral("--session"), QStringLiteral("--print-reply"), QStringLiteral("--dest=org.freedesktop.DBus"),
             QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("org.freedesktop.DBus.ListActivatableNames")});
    if (!p.waitForFinished(5000) || p.exitCode() != 0)
        return false;
    return p.readAllStandardOutput().contains("\"org.freedesktop.secrets\"");
}

pid_t KeyringRun = -1;

void PassOn(int Signal)
{
    if (KeyringRun > 0)
        ::kill(KeyringRun, Signal);
}

// This benchmark again, inside a keyring session of a temporary folder of its own, which goes
// however that run ends: it holds the keyring's password.
int RunInKeyringSession(int argc, char **argv)
{
    qputenv("TAVELO_BENCH_KEYRING", "1");
    QTemporaryDir keyring;
    if (!keyring.isValid())
        return 1;
    const QByteArray script = TAVELO_SOURCE_DIR "/scripts/keyring-session";
    const QByteArray dir = QFile::encodeName(keyring.path()) + "/keyring";
    std::vector<char *> args{const_cast<char *>(script.constData()), const_cast<char *>(dir.constData())};
    for (int i = 0; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    if (posix_spawn(&KeyringRun, script.constData(), nullptr, nullptr, args.data(), environ) != 0)
        return 1;
    std::signal(SIGINT, PassOn);
    std::signal(SIGTERM, PassOn);
    std::signal(SIGHUP, PassOn);
    int status = 0;
    while (::waitpid(KeyringRun, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

int main(int argc, char **argv)
{
    if (!qEnvironmentVariableIsSet("TAVELO_BENCH_KEYRING")) {
        bool secrets = false;
        {
            QCoreApplication probe(argc, argv);
            secrets = HasSecretService();
        }
        if (!secrets)
            return RunInKeyringSession(argc, argv);
    }
    QCoreApplication app(argc, argv);
    TProgram program;
    Program = &program;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Program = nullptr;
    return 0;
}
