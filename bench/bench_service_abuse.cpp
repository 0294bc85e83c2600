// The stand-in service under abuse, as a separate process on loopback with the real PBKDF2 rounds:
//
// - BM_PeakMemory/pipelining: one client pipelines 30 MB of small requests and reads no reply;
//   the service's peak resident memory (VmHWM) against its idle one, in MB.
// - BM_PeakMemory/hub: 5,000 idle hub connections and 50 more that each send 15 MB of one
//   unfinished line; the same figures.
// - BM_PeakMemory/hub_logged_on: 100 hub connections logged on to one account, each sending
//   just under 4 MB (the longest line after a log-on) of one unfinished line; the same figures.
// - BM_LogOnUnderAttack/0: the time of a real SOAP log-on (median and worst of 3) alone, then while 530
//   connections trickle a body a byte at a time, 3,000 hub connections sit idle and 400 hub
//   connections each send a log-on line with a wrong password; refusals are counted (their
//   time is -1 when all three are refused). /1: the 400 hub log-ons alone.
//
// The attackers come from other loopback addresses (127.0.0.2 and on), the real client from
// 127.0.0.1. TAVELO_BENCH_SERVICE names another tavelo-service program to measure.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>
#include <algorithm>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ProcessMemory.h"
#include "TipiTVLO.h"

namespace {

const QString kKey = QStringLiteral("00112233445566778899AABBCCDDEEFF");
const QString kUser = QStringLiteral("bench@example.it");
const QString kPassword = QStringLiteral("bench-pass");
constexpr qint64 kMB = 1024 * 1024;

QString serviceBin()
{
    const QString other = qEnvironmentVariable("TAVELO_BENCH_SERVICE");
    return other.isEmpty() ? QStringLiteral(TAVELO_SERVICE_BIN) : other;
}

// The service program over a data folder of its own, with the bench account.
struct TService
{
    QTemporaryDir Dir;
    QProcess Process;
    quint16 Port = 0, HubPort = 0;

    bool Start()
    {
        const QString data = Dir.filePath(QStringLiteral("data")), key = Dir.filePath(QStringLiteral("key"));
        QFile k(key);
        k.open(QIODevice::WriteOnly);
        k.write(kKey.toLatin1());
        k.close();
        k.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        QProcess add;
        add.setStandardOutputFile(QProcess::nullDevice());
        add.start(serviceBin(), {QStringLiteral("--data"), data, QStringLiteral("add-user"), kUser, kPassword});
        if (!add.waitForFinished(60000) || add.exitCode() != 0)
            return false;
        Process.start(serviceBin(), {QStringLiteral("--data"), data, QStringLiteral("--key-file"), key,
                                     QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--hub-listen"),
                                     QStringLiteral("127.0.0.1:0"), QStringLiteral("--repeater-listen"),
                                     QStringLiteral("127.0.0.1:0"), QStringLiteral("--media-listen"),
                                     QStringLiteral("127.0.0.1:0")});
        if (!Process.waitForStarted())
            return false;
        for (int line = 0; line < 2; ++line) {
            while (!Process.canReadLine())
                if (!Process.waitForReadyRead(10000))
                    return false;
            const QString text = QString::fromLatin1(Process.readLine()).trimmed();
            (line == 0 ? Port : HubPort) = quint16(QUrl(line == 0 ? text : QStringLiteral("tcp://") + text).port());
        }
        return Port && HubPort;
    }
    qint64 PeakKB() { return PeakRssKB(QString::number(Process.processId())); }
    ~TService()
    {
        Process.terminate();
        if (!Process.waitForFinished(10000))
            Process.kill();
        Process.waitForFinished();
    }
};

// A non-blocking connection from a loopback address of its own; -1 when none could be made.
int connectFrom(const char *From, quint16 Port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in local{}, remote{};
    local.sin_family = remote.sin_family = AF_INET;
    ::inet_pton(AF_INET, From, &local.sin_addr);
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    remote.sin_port = htons(Port);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0
        || (::connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof remote) != 0 && errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct TSockets
{
    std::vector<int> Fds;
    ~TSockets()
    {
        for (int fd : Fds)
            ::close(fd);
    }
    // Sends what the socket takes now; false when the connection is gone.
    static bool Send(int Fd, const QByteArray &Bytes) { return ::send(Fd, Bytes.constData(), size_t(Bytes.size()), MSG_NOSIGNAL) >= 0 || errno == EAGAIN; }
};

QByteArray logOnRequest()
{
    TCommandTVLO c;
    c.AuthInfo.NomeUtente = kUser;
    c.AppInfo.AppType = apTavelo;
    c.AppInfo.VersionStr = QStringLiteral("5.00e");
    c.AppInfo.Version = 5.05;
    c.Command = ecUserLogOn;
    c.TiqParam1 = kPassword;
    const QByteArray envelope = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
                                "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                                "<SOAP-ENV:Body><NS1:CommandTVLO xmlns:NS1=\"urn:TaveloImpl-ITavelo\"><aParams>"
                                + CommandToXMLText(c)
                                + "</aParams></NS1:CommandTVLO></SOAP-ENV:Body></SOAP-ENV:Envelope>";
    return "POST /Tavelo/SOAP/Tavelo_SERVER.dll/soap/ITavelo HTTP/1.1\r\nHost: 127.0.0.1\r\n"
           "Content-Type: text/xml; charset=utf-8\r\nConnection: close\r\nContent-Length: "
           + QByteArray::number(envelope.size()) + "\r\n\r\n" + envelope;
}

// One real log-on: its time in seconds, or -1 when it was refused or failed.
double logOnSeconds(quint16 Port)
{
    QElapsedTimer t;
    t.start();
    QTcpSocket s;
    s.connectToHost(QStringLiteral("127.0.0.1"), Port);
    if (!s.waitForConnected(30000))
        return -1;
    s.write(logOnRequest());
    QByteArray reply;
    while (s.state() == QAbstractSocket::ConnectedState && s.waitForReadyRead(60000))
        reply += s.readAll();
    reply += s.readAll();
    const double seconds = double(t.nsecsElapsed()) / 1e9;
    return reply.startsWith("HTTP/1.1 200") && reply.contains("CommandTVLOResponse") ? seconds : -1;
}

// Three log-ons one after the other: the median of their times, and the worst (-1 when all
// three were refused).
double medianLogOn(quint16 Port, int &Refused, double *Worst = nullptr)
{
    std::vector<double> times;
    for (int i = 0; i < 3; ++i) {
        const double s = logOnSeconds(Port);
        if (s < 0)
            ++Refused;
        else
            times.push_back(s);
    }
    std::sort(times.begin(), times.end());
    if (Worst)
        *Worst = times.empty() ? -1 : times.back();
    return times.empty() ? -1 : times[times.size() / 2];
}

// Waits while the service works through what it was sent.
void settle(int Ms)
{
    QThread::msleep(unsigned(Ms));
}

// Waits until the service's peak memory has not grown for a second (at most 60 s).
void untilMemorySettles(TService &Service)
{
    qint64 last = -1;
    QElapsedTimer still, all;
    still.start();
    all.start();
    while (still.elapsed() < 1000 && all.elapsed() < 60000) {
        const qint64 now = Service.PeakKB();
        if (now != last) {
            last = now;
            still.restart();
        }
        QThread::msleep(100);
    }
}

// Sends all of Bytes on each socket, as fast as they take it; stops at a socket that takes
// nothing for 3 s or is closed.
void sendAll(const std::vector<int> &Fds, const QByteArray &Bytes, int Times)
{
    std::vector<qint64> left(Fds.size(), Bytes.size() * qint64(Times));
    QElapsedTimer stalled;
    stalled.start();
    while (stalled.elapsed() < 3000) {
        bool any = false, progress = false;
        for (size_t i = 0; i < Fds.size(); ++i) {
            if (left[i] <= 0)
                continue;
            any = true;
            const qint64 at = (Bytes.size() * qint64(Times) - left[i]) % Bytes.size();
            const ssize_t n = ::send(Fds[i], Bytes.constData() + at, size_t(Bytes.size() - at), MSG_NOSIGNAL);
            if (n > 0) {
                left[i] -= n;
                progress = true;
            } else if (n < 0 && errno != EAGAIN) {
                left[i] = 0;
            }
        }
        if (!any)
            return;
        if (progress)
            stalled.restart();
        else
            QThread::msleep(5);
    }
}

// How many of the connections were answered that their log-on succeeded (each waited for at
// most 60 s in all).
int loggedOn(const std::vector<int> &Fds)
{
    std::vector<QByteArray> in(Fds.size());
    std::vector<bool> done(Fds.size(), false);
    int answered = 0, ok = 0;
    QElapsedTimer t;
    t.start();
    while (answered < int(Fds.size()) && t.elapsed() < 60000) {
        for (size_t i = 0; i < Fds.size(); ++i) {
            if (done[i])
                continue;
            char buffer[4096];
            const ssize_t n = ::recv(Fds[i], buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0)
                in[i].append(buffer, n);
            if (n == 0 || (n < 0 && errno != EAGAIN) || in[i].contains('\n')) {
                done[i] = true;
                ++answered;
                ok += in[i].contains("\"ok\":true") ? 1 : 0;
            }
        }
        QThread::msleep(10);
    }
    return ok;
}

void BM_PeakMemory(benchmark::State &State)
{
    const int mode = int(State.range(0));
    const bool hub = mode == 1;
    State.SetLabel(mode == 2 ? "hub_logged_on" : hub ? "hub" : "pipelining");
    for (auto _ : State) {
        TService service;
        if (!service.Start()) {
            State.SkipWithError("tavelo-service did not start");
            return;
        }
        const qint64 idleKB = service.PeakKB();
        TSockets sockets;
        if (mode == 2) {
            for (int i = 0; i < 100; ++i) {
                const int fd = connectFrom("127.0.0.30", service.HubPort);
                if (fd >= 0)
                    sockets.Fds.push_back(fd);
            }
            settle(200);
            const QByteArray login = "{\"id\":1,\"op\":\"Login\",\"args\":[\"" + kUser.toLatin1() + "\",\""
                                     + kPassword.toLatin1() + "\",1,0]}\n";
            for (int fd : sockets.Fds)
                TSockets::Send(fd, login);
            State.counters["logged_on"] = loggedOn(sockets.Fds);
            sendAll(sockets.Fds, QByteArray(64 * 1024, 'x'), 63);
        } else if (!hub) {
            // 30 MB of requests, sent as fast as the service takes them, no reply read.
            const int fd = connectFrom("127.0.0.2", service.Port);
            sockets.Fds.push_back(fd);
            const int small = 4096;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            QByteArray batch;
            for (int i = 0; i < 1000; ++i)
                batch += "GET /Tavelo/SOAP/Tavelo_SERVER.dll/wsdl/ITavelo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            qint64 sent = 0;
            QElapsedTimer stalled;
            stalled.start();
            while (sent < 30 * kMB && stalled.elapsed() < 3000) {
                const ssize_t n = ::send(fd, batch.constData(), size_t(batch.size()), MSG_NOSIGNAL);
                if (n > 0) {
                    sent += n;
                    stalled.restart();
                } else if (n < 0 && errno != EAGAIN) {
                    break;
                } else {
                    QThread::msleep(5);
                }
            }
            State.counters["sent_MB"] = double(sent) / kMB;
        } else {
            // Idle connections from ten addresses, then 50 that never end their line.
            char from[32];
            for (int i = 0; i < 5000; ++i) {
                std::snprintf(from, sizeof from, "127.0.0.%d", 2 + i % 10);
                const int fd = connectFrom(from, service.HubPort);
                if (fd >= 0)
                    sockets.Fds.push_back(fd);
                if (i % 200 == 0)
                    settle(10); // the service's accept queue drains
            }
            const QByteArray piece(64 * 1024, 'x');
            std::vector<int> long_;
            for (int i = 0; i < 50; ++i) {
                const int fd = connectFrom("127.0.0.20", service.HubPort);
                if (fd >= 0)
                    long_.push_back(fd);
            }
            settle(200);
            sendAll(long_, piece, 15 * 16);
            sockets.Fds.insert(sockets.Fds.end(), long_.begin(), long_.end());
        }
        untilMemorySettles(service);
        const qint64 peakKB = service.PeakKB();
        State.counters["idle_MB"] = double(idleKB) / 1024;
        State.counters["peak_MB"] = double(peakKB) / 1024;
        State.counters["above_idle_MB"] = double(peakKB - idleKB) / 1024;
        State.counters["target_above_idle_MB"] = 64;
    }
}
BENCHMARK(BM_PeakMemory)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_LogOnUnderAttack(benchmark::State &State)
{
    const bool all = State.range(0) == 0;
    State.SetLabel(all ? "trickled bodies, idle hub connections, hub log-ons" : "hub log-ons");
    for (auto _ : State) {
        TService service;
        if (!service.Start()) {
            State.SkipWithError("tavelo-service did not start");
            return;
        }
        int refusedAlone = 0, refused = 0;
        State.counters["logon_alone_s"] = medianLogOn(service.Port, refusedAlone);

        TSockets sockets;
        std::vector<int> trickling;
        const QByteArray bodyHead = "POST /Tavelo/SOAP/Tavelo_SERVER.dll/soap/ITavelo HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    "Content-Type: text/xml\r\nContent-Length: 1000000\r\n\r\n<";
        for (int i = 0; i < (all ? 530 : 0); ++i) {
            const int fd = connectFrom("127.0.0.2", service.Port);
            if (fd >= 0)
                trickling.push_back(fd);
        }
        settle(200);
        for (int fd : trickling)
            TSockets::Send(fd, bodyHead);
        char from[32];
        for (int i = 0; i < (all ? 3000 : 0); ++i) {
            std::snprintf(from, sizeof from, "127.0.0.%d", 3 + i % 5);
            const int fd = connectFrom(from, service.HubPort);
            if (fd >= 0)
                sockets.Fds.push_back(fd);
            if (i % 200 == 0)
                settle(10);
        }
        std::vector<int> logOns;
        for (int i = 0; i < 400; ++i) {
            const int fd = connectFrom("127.0.0.10", service.HubPort);
            if (fd >= 0)
                logOns.push_back(fd);
        }
        settle(200);
        for (size_t i = 0; i < logOns.size(); ++i)
            TSockets::Send(logOns[i], "{\"id\":1,\"op\":\"Login\",\"args\":[\"nessuno" + QByteArray::number(qulonglong(i))
                                          + "@example.it\",\"sbagliata\",1,0]}\n");
        settle(500);
        // A byte of each trickling body now and then, all the while.
        for (int fd : trickling)
            TSockets::Send(fd, "a");
        double worst = 0;
        State.counters["logon_under_attack_s"] = medianLogOn(service.Port, refused, &worst);
        State.counters["logon_under_attack_worst_s"] = worst;
        State.counters["logon_refused"] = refused;
        State.counters["target_s"] = 1;
        sockets.Fds.insert(sockets.Fds.end(), trickling.begin(), trickling.end());
        sockets.Fds.insert(sockets.Fds.end(), logOns.begin(), logOns.end());
    }
}
BENCHMARK(BM_LogOnUnderAttack)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    SetIntegrityKey(kKey);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
