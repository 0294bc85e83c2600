// The stand-in service under load, as a separate process on loopback, with the real PBKDF2
// rounds of a new account (the service's default).
//
// - BM_IsAliveDuringLogOns: ecIsAlive latency (p50, p99) from one client while 50 others log
//   on at once, beside the phase's length and cores x one hash.
// - BM_LogOnPhase/200: 200 clients log on at once; the time until the last is in, against
//   (clients / cores) x the time of one log-on alone, the bound of a service that hashes on
//   every core; beside it the service's CPU time in the phase and the cores that it kept busy.
// - BM_Load/N: N clients at once, each logs on, then repeats ecIsAlive, a listing, a small
//   upload and its download (bytes compared) for the time bound once all are logged on;
//   requests per second, p50 and p99 latency of that steady phase, errors and differing bytes
//   (must be 0), the p99 of each kind of request, the cores the service and the clients kept
//   busy and the service's threads that waited for one. BM_Load/1 is the same requests from one
//   client on the idle service in the same run: its p99 is the others' baseline, and the
//   scaling is the ratio of the rates.
// - BM_LoadProcesses/200: the same with each client a separate program (this one, started
//   again as a client), against the same BM_Load/1.
//
// The clients are threads (or programs) with blocking sockets and hand-made requests, so that
// the client side is not what limits. TAVELO_BENCH_SERVICE names another tavelo-service program to measure;
// TAVELO_BENCH_SECONDS the time bound of each load run (default 10).
#include <benchmark/benchmark.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QTcpSocket>
#include <QUrl>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include <malloc.h>
#include <unistd.h>

#include "SOAPMessage.h"
#include "SoapWire.h"
#include "TipiTVLO.h"

namespace {

const QString kKey = QStringLiteral("00112233445566778899AABBCCDDEEFF");
const QString kUser = QStringLiteral("bench@example.it");
const QString kPassword = QStringLiteral("bench-pass");
using Clock = std::chrono::steady_clock;

// A multipart reply read whole: the content of each part, and the reader that knows the parts.
struct TPartBytes : TMimePartSink
{
    QByteArray Bytes;
    void Write(const char *Data, qsizetype Size) override { Bytes.append(Data, Size); }
};

struct TReadReply
{
    std::unique_ptr<TMultipartStreamReader> Reader;
    std::vector<QByteArray> Contents;
};

TReadReply readMultipart(const QByteArray &Type, const QByteArray &Body)
{
    auto sinks = std::make_shared<std::vector<std::unique_ptr<TPartBytes>>>();
    TReadReply r;
    r.Reader = std::make_unique<TMultipartStreamReader>(Type, [sinks](const TMimePart &) {
        sinks->push_back(std::make_unique<TPartBytes>());
        return sinks->back().get();
    });
    r.Reader->Feed(Body.constData(), Body.size());
    r.Reader->Finish();
    for (const auto &s : *sinks)
        r.Contents.push_back(s->Bytes);
    return r;
}

double Ms(Clock::time_point From, Clock::time_point To)
{
    return std::chrono::duration<double, std::milli>(To - From).count();
}

double Percentile(std::vector<double> v, double P)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(P * double(v.size())))];
}

QString ServiceProgram()
{
    const QString other = qEnvironmentVariable("TAVELO_BENCH_SERVICE");
    return other.isEmpty() ? QStringLiteral(TAVELO_SERVICE_BIN) : other;
}

int LoadSeconds()
{
    const int s = qEnvironmentVariableIntValue("TAVELO_BENCH_SECONDS");
    return s > 0 ? s : 10;
}

struct TService
{
    QTemporaryDir Dir;
    QProcess Process;
    QString Host;
    quint16 Port = 0;
    QString Error;

    bool Start()
    {
        const QString data = Dir.filePath(QStringLiteral("data"));
        const QString keyFile = Dir.filePath(QStringLiteral("key"));
        QFile k(keyFile);
        if (!k.open(QIODevice::WriteOnly) || k.write(kKey.toLatin1()) != kKey.size())
            return Error = QStringLiteral("key file not written"), false;
        k.close();
        if (QProcess::execute(ServiceProgram(), {QStringLiteral("--data"), data, QStringLiteral("add-user"), kUser, kPassword}) != 0)
            return Error = QStringLiteral("add-user failed"), false;
        Process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        Process.start(ServiceProgram(), {QStringLiteral("--data"), data, QStringLiteral("--key-file"), keyFile,
                                         QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"),
                                         QStringLiteral("--hub-listen"), QStringLiteral("127.0.0.1:0"),
                                         QStringLiteral("--repeater-listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--media-listen"), QStringLiteral("127.0.0.1:0")});
        if (!Process.waitForStarted() || !Process.waitForReadyRead(10000))
            return Error = QStringLiteral("tavelo-service did not start"), false;
        const QUrl base(QString::fromLatin1(Process.readLine().trimmed()));
        Host = base.host();
        Port = quint16(base.port());
        return Port != 0 || (Error = QStringLiteral("no address from tavelo-service"), false);
    }

    ~TService()
    {
        Process.terminate();
        Process.waitForFinished(5000);
    }
};

TService *g_service = nullptr;

// CPU seconds a process has used so far (user and system, all its threads).
double CpuSeconds(const QString &Pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(Pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray stat = f.readAll();
    // The fields after the command's closing parenthesis: utime and stime are the 12th and 13th.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    const double ticks = double(fields.value(11).toLongLong() + fields.value(12).toLongLong());
    return ticks / double(sysconf(_SC_CLK_TCK));
}

double ServiceCpuSeconds()
{
    return CpuSeconds(QString::number(g_service->Process.processId()));
}

// The clients' own: they share the machine with the service.
double ClientCpuSeconds()
{
    return CpuSeconds(QStringLiteral("self"));
}

// Seconds that the service's threads have waited, ready, for a core (all its threads).
double ServiceWaitSeconds()
{
    const QString task = QStringLiteral("/proc/%1/task").arg(g_service->Process.processId());
    double sum = 0;
    for (const QString &t : QDir(task).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f(task + u'/' + t + QStringLiteral("/schedstat"));
        if (f.open(QIODevice::ReadOnly))
            sum += f.readAll().split(' ').value(1).toDouble() / 1e9;
    }
    return sum;
}

// One client: one keep-alive connection, requests written by hand, replies read whole.
class TClient
{
public:
    explicit TClient(int Index) : FIndex(Index)
    {
        FAuth.NomeUtente = kUser;
        SetAuthKeyMachine(FAuth);
        FRemote = PathPrefixTavelo + u'\\' + kUser + QStringLiteral("\\load-%1.bin").arg(Index);
        FContent = QByteArray(2048 + Index % 97, char('a' + Index % 26));
        for (qsizetype i = 0; i < FContent.size(); i += 7)
            FContent[i] = char(Index + i);
    }

    int Errors = 0;
    qint64 BytesDiffering = 0;
    std::vector<double> Latencies; // ms
    std::vector<TTypeCommandTVLO> Commands; // of each latency

    bool LogOn() { return Timed(ecUserLogOn, kPassword, {}); }
    bool IsAlive() { return Timed(ecIsAlive, {}, {}); }

    // ecIsAlive, a listing, an upload and its download with the bytes compared, the unlock.
    void Round()
    {
        Timed(ecIsAlive, {}, {});
        Timed(ecFilesDir, PathPrefixTavelo + u'\\' + kUser, {});
        TFileProperties props;
        InitFileProperties(props, FRemote);
        props.TipoFile = 255;
        Timed(ecFilesSaveFile, FRemote, FilePropertiesToXML(props), FContent);
        QByteArray down;
        if (Timed(ecFilesOpenFile, FRemote, {}, {}, &down)) {
            const qsizetype common = std::min(down.size(), FContent.size());
            for (qsizetype i = 0; i < common; ++i)
                BytesDiffering += down[i] != FContent[i];
            BytesDiffering += std::abs(down.size() - FContent.size());
        }
        Timed(ecFilesUnlock, FRemote, {}, {});
    }

private:
    bool Timed(TTypeCommandTVLO Command, const QString &P1, const QString &P2, const QByteArray &Upload = {},
               QByteArray *Download = nullptr)
    {
        const auto t0 = Clock::now();
        const bool ok = Call(Command, P1, P2, Upload, Download);
        Latencies.push_back(Ms(t0, Clock::now()));
        Commands.push_back(Command);
        if (!ok)
            ++Errors;
        return ok;
    }

    bool Call(TTypeCommandTVLO Command, const QString &P1, const QString &P2, const QByteArray &Upload,
              QByteArray *Download)
    {
        TCommandTVLO c;
        c.AuthInfo = FAuth;
        c.AppInfo.AppType = apTavelo;
        c.AppInfo.VersionStr = QStringLiteral("5.00e");
        c.Command = Command;
        c.TiqParam1 = P1;
        c.TiqParam2 = P2;
        const bool attachment = !Upload.isEmpty() || Download;
        const QString op = attachment ? OpCommandAttachment : OpCommand;
        const QByteArray envelope = SOAPRequestEnvelope(SoapNamespace, op, CommandToXMLText(c), attachment,
                                                        Upload.isEmpty() ? QString()
                                                                         : QStringLiteral("cid:") + QLatin1String(SOAP::AttachmentPartID));
        QByteArray contentType = "text/xml; charset=utf-8";
        QByteArray body = envelope;
        if (!Upload.isEmpty()) {
            const QString file = FUploadDir.filePath(QStringLiteral("up"));
            QFile f(file);
            if (!f.open(QIODevice::WriteOnly) || f.write(Upload) != Upload.size())
                return false;
            f.close();
            TSOAPMultipartBody multipart;
            QString error;
            if (!multipart.Open(envelope, file, error))
                return false;
            contentType = multipart.ContentType();
            body = multipart.readAll();
        }
        QByteArray replyType, reply;
        if (!Exchange(op, contentType, body, replyType, reply))
            return false;

        QByteArray replyEnvelope = reply;
        TReadReply parts;
        if (MediaType(replyType) == "multipart/related") {
            try {
                parts = readMultipart(replyType, reply);
            } catch (const std::exception &) {
                return false;
            }
            replyEnvelope = parts.Contents[size_t(parts.Reader->Root())];
        }
        TSOAPResponse response;
        QString error;
        if (!SOAPReadResponse(replyEnvelope, op, response, error) || response.IsFault)
            return false;
        TCommandTVLO r;
        if (!ReadCommand(r, response.aParams))
            return false;
        FAuth = r.AuthInfo;
        if (Download) {
            const int part = parts.Reader ? parts.Reader->Find(ContentIdOfHref(response.AttachmentHref)) : -1;
            if (part < 0)
                return false;
            *Download = parts.Contents[size_t(part)];
        }
        return Command == ecFilesUnlock ? response.Return : r.TiqResult;
    }

    bool Exchange(const QString &Op, const QByteArray &ContentType, const QByteArray &Body, QByteArray &ReplyType,
                  QByteArray &Reply)
    {
        if (FSocket.state() != QAbstractSocket::ConnectedState) {
            FSocket.abort();
            FSocket.connectToHost(g_service->Host, g_service->Port);
            if (!FSocket.waitForConnected(10000))
                return false;
            // A listing's reply (about 200 KB) comes in one piece rather than in several, each of
            // which would wait for this thread to get a core again on a machine that the 200
            // clients share with the service: that wait is the clients', not the service's.
            FSocket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 1024 * 1024);
        }
        QByteArray head = "POST /Tavelo/SOAP/Tavelo_SERVER.dll/soap/ITavelo HTTP/1.1\r\nHost: " + g_service->Host.toLatin1()
                          + ':' + QByteArray::number(g_service->Port) + "\r\nContent-Type: " + ContentType
                          + "\r\nSOAPAction: \"urn:TaveloImpl-ITavelo#" + Op.toLatin1() + "\"\r\nContent-Length: "
                          + QByteArray::number(Body.size()) + "\r\nConnection: keep-alive\r\n\r\n";
        FSocket.write(head + Body);
        QByteArray in;
        qsizetype end;
        while ((end = in.indexOf("\r\n\r\n")) < 0) {
            if (!FSocket.waitForReadyRead(120000))
                return FSocket.abort(), false;
            in += FSocket.readAll();
        }
        qint64 length = -1;
        bool ok200 = in.startsWith("HTTP/1.1 200");
        for (const QByteArray &line : in.left(end).split('\n')) {
            const qsizetype colon = line.indexOf(':');
            const QByteArray name = line.left(colon).trimmed().toLower();
            if (name == "content-length")
                length = line.mid(colon + 1).trimmed().toLongLong();
            else if (name == "content-type")
                ReplyType = line.mid(colon + 1).trimmed();
        }
        if (length < 0)
            return FSocket.abort(), false;
        Reply = in.mid(end + 4);
        while (Reply.size() < length) {
            if (!FSocket.waitForReadyRead(120000))
                return FSocket.abort(), false;
            Reply += FSocket.readAll();
        }
        return ok200 && Reply.size() == length;
    }

    int FIndex;
    TAuthInfoTVLO FAuth;
    QString FRemote;
    QByteArray FContent;
    QTcpSocket FSocket;
    QTemporaryDir FUploadDir;
};

// Runs Body on Count threads at once, each with a client of its own made and freed on its
// thread (its socket belongs there), all let go together.
void RunClients(int Count, const std::function<void(TClient &, int)> &Body)
{
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::unique_ptr<QThread>> threads;
    for (int i = 0; i < Count; ++i) {
        threads.emplace_back(QThread::create([&, i] {
            TClient client(i);
            ++ready;
            while (!go)
                QThread::yieldCurrentThread();
            Body(client, i);
        }));
        threads.back()->start();
    }
    while (ready < Count)
        QThread::msleep(1);
    go = true;
    for (auto &t : threads)
        t->wait();
}

// The time of one log-on alone, the best of three.
double OneLogOnMs()
{
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
        TClient c(0);
        const auto t0 = Clock::now();
        c.LogOn();
        best = std::min(best, Ms(t0, Clock::now()));
    }
    return best;
}

void BM_IsAliveDuringLogOns(benchmark::State &state)
{
    const int logOns = int(state.range(0));
    for (auto _ : state) {
        std::atomic<int> done{0};
        double phase = 0;
        const auto t0 = Clock::now();
        RunClients(logOns + 1, [&](TClient &c, int Index) {
            if (Index == 0) {
                while (done < logOns)
                    c.IsAlive();
                phase = Ms(t0, Clock::now());
                state.counters["isalive_p50_ms"] = Percentile(c.Latencies, 0.5);
                state.counters["isalive_p99_ms"] = Percentile(c.Latencies, 0.99);
                state.counters["isalive_count"] = double(c.Latencies.size());
                state.counters["isalive_errors"] = c.Errors;
            } else {
                c.LogOn();
                ++done;
            }
        });
        state.counters["logon_phase_ms"] = phase;
    }
}

void BM_LogOnPhase(benchmark::State &state)
{
    const int n = int(state.range(0));
    const double one = OneLogOnMs();
    for (auto _ : state) {
        std::atomic<int> errors{0};
        const double cpu0 = ServiceCpuSeconds();
        const auto t0 = Clock::now();
        RunClients(n, [&](TClient &c, int) { errors += !c.LogOn(); });
        const double phase = Ms(t0, Clock::now());
        const double cpu = ServiceCpuSeconds() - cpu0;
        // On a machine shared with other work the service gets fewer cores than it has threads:
        // the cores it did get tell how close to the bound it came.
        state.counters["service_cpu_s"] = cpu;
        state.counters["cores_used"] = cpu / (phase / 1000);
        state.SetIterationTime(phase / 1000);
        state.counters["logon_phase_ms"] = phase;
        state.counters["one_logon_ms"] = one;
        state.counters["bound_ms"] = one * double(n) / double(std::max(2, QThread::idealThreadCount()));
        state.counters["errors"] = errors.load();
    }
}

// The log-on phase is not measured: every client waits until all are in, and the requests
// are timed from then on. BM_Load/1, one client alone on an idle service, is the baseline of
// the others' p99 (idle_p99_ms, p99_vs_idle) and of their throughput (scaling).
double g_idleP99 = 0, g_idleRate = 0;

// The counters of a steady phase of n clients, from every request's latency and kind.
void ReportSteady(benchmark::State &state, int n, const std::vector<double> &latencies,
                  const std::vector<TTypeCommandTVLO> &commands, double seconds, double cpu, double clientCpu,
                  double waited, int errors, qint64 differing)
{
    const double rate = double(latencies.size()) / seconds;
    const double p99 = Percentile(latencies, 0.99);
    if (n == 1) {
        g_idleP99 = p99;
        g_idleRate = rate;
    }
    state.SetIterationTime(seconds);
    state.counters["requests"] = double(latencies.size());
    state.counters["requests_per_s"] = rate;
    // The cores the service kept busy in the steady phase: short of its threads' count on a
    // machine shared with other work.
    state.counters["service_cores"] = cpu / seconds;
    state.counters["client_cores"] = clientCpu / seconds;
    // How many of the service's threads were, on average, ready and without a core.
    state.counters["service_waiting"] = waited / seconds;
    state.counters["p50_ms"] = Percentile(latencies, 0.5);
    state.counters["p99_ms"] = p99;
    if (g_idleP99 > 0) {
        state.counters["idle_p99_ms"] = g_idleP99;
        state.counters["p99_vs_idle"] = p99 / g_idleP99;
        state.counters["scaling"] = rate / g_idleRate;
    }
    // The p99 of each kind of request, to tell where the tail comes from.
    for (const auto &[command, name] : {std::pair{ecIsAlive, "isalive"}, {ecFilesDir, "dir"}, {ecFilesSaveFile, "save"},
                                        {ecFilesOpenFile, "open"}, {ecFilesUnlock, "unlock"}}) {
        std::vector<double> kind;
        for (size_t i = 0; i < latencies.size(); ++i)
            if (commands[i] == command)
                kind.push_back(latencies[i]);
        state.counters[std::string(name) + "_p99_ms"] = Percentile(kind, 0.99);
    }
    state.counters["errors"] = errors;
    state.counters["bytes_differing"] = double(differing);
}

void BM_Load(benchmark::State &state)
{
    const int n = int(state.range(0));
    const auto bound = std::chrono::seconds(LoadSeconds());
    for (auto _ : state) {
        QMutex mutex;
        std::vector<double> latencies;
        std::vector<TTypeCommandTVLO> commands;
        int errors = 0;
        qint64 differing = 0;
        std::atomic<int> loggedOn{0};
        std::atomic<bool> allIn{false};
        double phase = 0;
        double cpu0 = 0, clientCpu0 = 0, wait0 = 0;
        Clock::time_point steady;
        const auto t0 = Clock::now();
        std::atomic<int> logOnErrors{0};
        RunClients(n, [&](TClient &c, int) {
            logOnErrors += !c.LogOn();
            if (++loggedOn == n) {
                cpu0 = ServiceCpuSeconds();
                clientCpu0 = ClientCpuSeconds();
                wait0 = ServiceWaitSeconds();
                steady = Clock::now();
                phase = Ms(t0, steady);
                allIn = true;
            }
            while (!allIn)
                QThread::msleep(1);
            c.Latencies.clear();
            c.Commands.clear();
            c.Errors = 0;
            const auto deadline = steady + bound;
            do
                c.Round();
            while (Clock::now() < deadline);
            QMutexLocker lock(&mutex);
            latencies.insert(latencies.end(), c.Latencies.begin(), c.Latencies.end());
            commands.insert(commands.end(), c.Commands.begin(), c.Commands.end());
            errors += c.Errors;
            differing += c.BytesDiffering;
        });
        const double seconds = Ms(steady, Clock::now()) / 1000;
        ReportSteady(state, n, latencies, commands, seconds, ServiceCpuSeconds() - cpu0, ClientCpuSeconds() - clientCpu0,
                     ServiceWaitSeconds() - wait0, errors, differing);
        state.counters["logon_phase_ms"] = phase;
    }
}

// One client as a program of its own (this one, run with --client HOST PORT INDEX SECONDS): it
// logs on and says "in", waits for "go" on its input, then runs rounds for SECONDS and writes
// one line "COMMAND MS OK" a request, then "end ERRORS DIFFERING CPU_SECONDS".
int RunClientProgram(const QStringList &Args)
{
    g_service->Host = Args.value(0);
    g_service->Port = quint16(Args.value(1).toUInt());
    TClient c(Args.value(2).toInt());
    const auto bound = std::chrono::seconds(Args.value(3).toInt());
    const bool in = c.LogOn();
    std::printf("in %d\n", in ? 1 : 0);
    std::fflush(stdout);
    char line[16];
    if (!std::fgets(line, sizeof line, stdin))
        return 1;
    c.Latencies.clear();
    c.Commands.clear();
    c.Errors = 0;
    const double cpu0 = ClientCpuSeconds();
    const auto deadline = Clock::now() + bound;
    do
        c.Round();
    while (Clock::now() < deadline);
    QByteArray out;
    for (size_t i = 0; i < c.Latencies.size(); ++i)
        out += QByteArray::number(int(c.Commands[i])) + ' ' + QByteArray::number(c.Latencies[i], 'f', 3) + '\n';
    out += "end " + QByteArray::number(c.Errors) + ' ' + QByteArray::number(c.BytesDiffering) + ' '
           + QByteArray::number(ClientCpuSeconds() - cpu0, 'f', 3) + '\n';
    std::fwrite(out.constData(), 1, size_t(out.size()), stdout);
    return 0;
}

// BM_Load with each client a separate program: they share no memory map, allocator or
// scheduler queue of a process of this one's.
void BM_LoadProcesses(benchmark::State &state)
{
    const int n = int(state.range(0));
    for (auto _ : state) {
        std::vector<std::unique_ptr<QProcess>> clients;
        const auto t0 = Clock::now();
        for (int i = 0; i < n; ++i) {
            auto p = std::make_unique<QProcess>();
            p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
            p->start(QCoreApplication::applicationFilePath(),
                     {QStringLiteral("--client"), g_service->Host, QString::number(g_service->Port), QString::number(i),
                      QString::number(LoadSeconds())});
            clients.push_back(std::move(p));
        }
        int logOnErrors = 0;
        for (auto &p : clients) {
            while (!p->canReadLine() && p->state() != QProcess::NotRunning)
                p->waitForReadyRead(1000);
            logOnErrors += p->readLine() != "in 1\n";
        }
        const double phase = Ms(t0, Clock::now());
        const double cpu0 = ServiceCpuSeconds(), wait0 = ServiceWaitSeconds();
        const auto steady = Clock::now();
        for (auto &p : clients)
            p->write("go\n");
        for (auto &p : clients)
            p->waitForBytesWritten(1000);
        std::vector<QByteArray> outputs;
        for (auto &p : clients) {
            p->waitForFinished(LoadSeconds() * 1000 + 120000);
            outputs.push_back(p->readAllStandardOutput());
        }
        const double seconds = Ms(steady, Clock::now()) / 1000;
        const double cpu = ServiceCpuSeconds() - cpu0, waited = ServiceWaitSeconds() - wait0;
        std::vector<double> latencies;
        std::vector<TTypeCommandTVLO> commands;
        int errors = 0;
        qint64 differing = 0;
        double clientCpu = 0;
        for (const QByteArray &out : outputs) {
            bool ended = false;
            for (const QByteArray &line : out.split('\n')) {
                const QList<QByteArray> f = line.split(' ');
                if (f.value(0) == "end" && f.size() == 4) {
                    errors += f[1].toInt();
                    differing += f[2].toLongLong();
                    clientCpu += f[3].toDouble();
                    ended = true;
                } else if (f.size() == 2) {
                    commands.push_back(TTypeCommandTVLO(f[0].toInt()));
                    latencies.push_back(f[1].toDouble());
                }
            }
            errors += !ended;
        }
        ReportSteady(state, n, latencies, commands, seconds, cpu, clientCpu, waited, errors, differing);
        state.counters["logon_phase_ms"] = phase;
        state.counters["logon_errors"] = logOnErrors;
    }
}

BENCHMARK(BM_IsAliveDuringLogOns)->Arg(50)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogOnPhase)->Arg(200)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load)->Arg(1)->Arg(10)->Arg(50)->Arg(200)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadProcesses)->Arg(50)->Arg(200)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && QByteArray(argv[1]) == "--client") {
        // a client of BM_LoadProcesses, with the allocator as any program has it
        QCoreApplication app(argc, argv);
        SetIntegrityKey(kKey);
        TService server; // where to call; it starts no service
        g_service = &server;
        return RunClientProgram(app.arguments().mid(2));
    }
    // The clients stand for separate programs but are threads of this one, sharing its memory
    // map: with the allocator's defaults their heaps grow and shrink a few pages at a time under
    // the map's lock, while other clients wait for that lock inside a receive that owns their
    // socket, so their acknowledgements stall and the service's sends time out (204 ms and
    // doubling). Heaps that grow in large steps and are not given back take that lock rarely,
    // as separate programs never share it. The service is another process and keeps its own.
    mallopt(M_TOP_PAD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    QCoreApplication app(argc, argv);
    SetIntegrityKey(kKey);
    TService service;
    if (!service.Start()) {
        fprintf(stderr, "%s\n", qPrintable(service.Error));
        return 1;
    }
    g_service = &service;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
