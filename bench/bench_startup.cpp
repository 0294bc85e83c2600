// Start-up of the program as a separate process: from its start to its main window on screen
// (offscreen platform, no log-on), beside a bare Qt window linked with the same libraries and
// started the same way in the same run (one after the other, each round); and to logged on
// against the stand-in service (also a separate process): the medians and the program's peak
// resident memory.
//
// The log-on needs the remembered password in a Secret Service: without one on the session
// bus, the benchmark runs itself again inside scripts/keyring-session.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <unistd.h>
#include <vector>

#include "CredentialStore.h"
#include "DMProgramma.h"
#include "RegistryDefault.h"
#include "ServiceDb.h"
#include "TVLHubClient.h"
#include "BenchMain.h"

namespace {

const QString kKey = QStringLiteral("00112233445566778899AABBCCDDEEFF");
const QString kUser = QStringLiteral("bench@example.it");
const QString kPassword = QStringLiteral("bench-password");

struct TProgram
{
    QTemporaryDir Dir;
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

    // One start: milliseconds until the trace shows Event, and the peak resident memory in kB.
    bool Start(const char *Event, double &Ms, qint64 &PeakKB, const QString &Binary = QStringLiteral(TAVELO_PROGRAM_BIN))
    {
        const QString trace = Dir.path() + QStringLiteral("/trace");
        QFile::remove(trace);
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("TAVELO_STARTUP_TRACE"), trace);
        program.setProcessEnvironment(env);
        program.setProcessChannelMode(QProcess::ForwardedChannels);
        QElapsedTimer t;
        t.start();
        program.start(Binary, {});
        if (!program.waitForStarted(5000)) {
            Error = QStringLiteral("the program did not start");
            return false;
        }
        bool seen = false;
        while (!seen && t.elapsed() < 20000 && program.state() == QProcess::Running) {
            QFile f(trace);
            if (f.open(QIODevice::ReadOnly) && f.readAll().contains(QByteArray(Event) + ' ')) {
                Ms = t.nsecsElapsed() / 1e6;
                seen = true;
                break;
            }
            QThread::usleep(500);
        }
        PeakKB = PeakRssKB(QString::number(program.processId()));
        program.kill();
        program.waitForFinished(5000);
        if (!seen)
            Error = QStringLiteral("no \"%1\" in the program's trace").arg(QLatin1String(Event));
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
        double ms = 0;
        qint64 kb = 0;
        if (!Program->Start(Event, ms, kb)) {
            State.SkipWithError(Program->Error.toStdString().c_str());
            return;
        }
        State.SetIterationTime(ms / 1000.0);
        peak = std::max(peak, kb);
    }
    State.counters["peak_rss_MB"] = double(peak) / 1024.0;
}

void BM_StartupToMainWindow(benchmark::State &State)
{
    Program->SetStartMode(tpNoAutLogon);
    std::vector<double> program, bare;
    qint64 peak = 0;
    for (auto _ : State) {
        double ms = 0, bareMs = 0;
        qint64 kb = 0, bareKb = 0;
        if (!Program->Start("window", ms, kb)
            || !Program->Start("window", bareMs, bareKb, QStringLiteral(TAVELO_BARE_WINDOW_BIN))) {
            State.SkipWithError(Program->Error.toStdString().c_str());
            return;
        }
        program.push_back(ms);
        bare.push_back(bareMs);
        peak = std::max(peak, kb);
    }
    const double p = Median(program), b = Median(bare);
    State.counters["program_median_ms"] = p;
    State.counters["bare_window_median_ms"] = b;
    State.counters["program_over_bare"] = b > 0 ? p / b : 0;
    State.counters["peak_rss_MB"] = double(peak) / 1024.0;
}

void BM_StartupToLoggedOn(benchmark::State &State)
{
    if (!Program->LogOnReady && Program->Error.isEmpty())
        Program->PrepareLogOn();
    Program->SetStartMode(tPAutoLogOn);
    Run(State, "logon");
}

// The log-on: one start per repetition, the median over the repetitions.
BENCHMARK(BM_StartupToMainWindow)->Unit(benchmark::kMillisecond)->Iterations(15);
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

} // namespace

int main(int argc, char **argv)
{
    if (!qEnvironmentVariableIsSet("TAVELO_BENCH_KEYRING")) {
        QCoreApplication probe(argc, argv);
        if (!HasSecretService()) {
            qputenv("TAVELO_BENCH_KEYRING", "1");
            QTemporaryDir keyring;
            keyring.setAutoRemove(false);
            const QByteArray script = TAVELO_SOURCE_DIR "/scripts/keyring-session";
            const QByteArray dir = keyring.path().toLocal8Bit() + "/keyring";
            std::vector<char *> args{const_cast<char *>(script.constData()), const_cast<char *>(dir.constData())};
            for (int i = 0; i < argc; ++i)
                args.push_back(argv[i]);
            args.push_back(nullptr);
            execv(script.constData(), args.data());
        }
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
