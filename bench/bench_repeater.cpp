// The repeater's throughput for one pair: the same bytes sent from one loopback socket to
// another through the repeater of the stand-in service, and through socat relaying between two
// connections it accepted, as the repeater does, in the same run. Both rates and their ratio
// (repeater time over socat's) are reported. The argument is the MiB sent per round.
//
// The service runs on a thread of its own over a temporary data folder; two users of its hub
// in an answered call place the sharing call whose block the pair sends. Both ends of either
// path are plain blocking sockets on threads of their own, so the two runs differ only in the
// relay between them. Without socat the benchmark says so and is skipped.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "BenchSharingCall.h"
#include "Repeater.h"
#include "ServiceDb.h"
#include "TipiTVLO.h"
#include "TVLHubClient.h"
#include "TaveloService.h"
#include "BenchMain.h"

namespace {

using Clock = std::chrono::steady_clock;


int ConnectTo(quint16 Port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(Port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

bool SendAll(int Fd, const char *Data, size_t Size)
{
    while (Size > 0) {
        const ssize_t n = ::send(Fd, Data, Size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        Data += n;
        Size -= size_t(n);
    }
    return true;
}

// Sends Total bytes from From and reads them at To, each on a thread of its own; the seconds
// from the first byte sent to the last one read, or a negative value on failure.
double Transfer(int From, int To, size_t Total)
{
    static const std::vector<char> chunk(256 * 1024, 'x');
    bool sentOk = true;
    const auto t0 = Clock::now();
    std::thread writer([&] {
        size_t left = Total;
        while (sentOk && left > 0) {
            const size_t n = std::min(left, chunk.size());
            sentOk = SendAll(From, chunk.data(), n);
            left -= n;
        }
    });
    std::vector<char> in(256 * 1024);
    size_t got = 0;
    while (got < Total) {
        const ssize_t n = ::recv(To, in.data(), in.size(), 0);
        if (n <= 0)
            break;
        got += size_t(n);
    }
    const auto t1 = Clock::now();
    writer.join();
    return sentOk && got == Total ? std::chrono::duration<double>(t1 - t0).count() : -1;
}

struct TPipe
{
    int From = -1, To = -1;
    ~TPipe()
    {
        for (int fd : {From, To})
            if (fd >= 0)
                ::close(fd);
    }
};

// A loopback port that nothing listens on now.
quint16 FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0
                    && ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok ? ntohs(a.sin_port) : 0;
}

// socat between two connections that it accepts, one on each of its ports: From is the first
// one's connecting end, To the second's.
struct TSocatPipe : TPipe
{
    QProcess Socat;

    bool Start(QString &Error)
    {
        const QString socat = QStandardPaths::findExecutable(QStringLiteral("socat"));
        if (socat.isEmpty()) {
            Error = QStringLiteral("socat is missing");
            return false;
        }
        for (int attempt = 0; attempt < 5 && To < 0; ++attempt) {
            const quint16 first = FreePort(), second = FreePort();
            if (first == 0 || second == 0 || first == second)
                continue;
            Socat.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            Socat.start(socat, {QStringLiteral("-b262144"),
                                QStringLiteral("TCP4-LISTEN:%1,bind=127.0.0.1,reuseaddr").arg(first),
                                QStringLiteral("TCP4-LISTEN:%1,bind=127.0.0.1,reuseaddr").arg(second)});
            if (!Socat.waitForStarted(5000))
                break;
            // socat listens on its second port once the first has its connection.
            QDeadlineTimer deadline(5000);
            while (From < 0 && !deadline.hasExpired() && Socat.state() == QProcess::Running)
                if ((From = ConnectTo(first)) < 0)
                    QThread::msleep(2);
            while (From >= 0 && To < 0 && !deadline.hasExpired() && Socat.state() == QProcess::Running)
                if ((To = ConnectTo(second)) < 0)
                    QThread::msleep(2);
            if (To < 0) {
                Stop();
                if (From >= 0)
                    ::close(From);
                From = -1;
            }
        }
        if (To < 0)
            Error = QStringLiteral("socat did not relay");
        return To >= 0;
    }

    void Stop()
    {
        if (Socat.state() != QProcess::NotRunning) {
            Socat.kill();
            Socat.waitForFinished(5000);
        }
    }

    ~TSocatPipe() { Stop(); }
};

// The service, both users in a call, and a pair through the repeater for one sharing call.
struct TRepeaterSetup : TBenchSharingCall
{
    std::unique_ptr<TPipe> Pair;

    bool Start()
    {
        if (!TBenchSharingCall::Start())
            return false;
        // The sharer's block on one side, the viewer's on the other.
        const auto blockOf = [this](bool Viewer) {
            QByteArray block = ("ID:" + Field("call_id") + u'-' + Field("call_uid", Viewer)).toLatin1();
            block.append(QByteArray(TRepeater::BlockSize - block.size(), '\0'));
            return block;
        };
        const QByteArray from = blockOf(false), to = blockOf(true);
        Pair = std::make_unique<TPipe>();
        Pair->From = ConnectTo(Service->RepeaterPort());
        Pair->To = ConnectTo(Service->RepeaterPort());
        if (Pair->From < 0 || Pair->To < 0 || !SendAll(Pair->From, from.constData(), size_t(from.size()))
            || !SendAll(Pair->To, to.constData(), size_t(to.size()))) {
            Error = QStringLiteral("the repeater cannot be reached");
            return false;
        }
        QDeadlineTimer deadline(5000);
        while (Service->Repeater()->Pairs() != 1 && !deadline.hasExpired())
            QThread::msleep(5);
        if (Service->Repeater()->Pairs() != 1) {
            Error = QStringLiteral("the repeater did not pair the two");
            return false;
        }
        return true;
    }
};

void BM_RepeaterAgainstSocat(benchmark::State &state)
{
    const size_t total = size_t(state.range(0)) * 1024 * 1024;
    TRepeaterSetup setup;
    if (!setup.Start()) {
        state.SkipWithError(qPrintable(setup.Error));
        return;
    }
    TSocatPipe socat;
    QString error;
    if (!socat.Start(error)) {
        state.SkipWithError(qPrintable(error));
        return;
    }
    std::vector<double> repeaterSeconds, socatSeconds;
    for (auto _ : state) {
        // Alternated, so that a change of load on the machine touches both alike.
        const double b = Transfer(socat.From, socat.To, total);
        const double r = Transfer(setup.Pair->From, setup.Pair->To, total);
        if (b < 0 || r < 0) {
            state.SkipWithError("a transfer failed");
            return;
        }
        socatSeconds.push_back(b);
        repeaterSeconds.push_back(r);
        state.SetIterationTime(r);
    }
    const double mib = double(total) / (1024 * 1024);
    const double r = Median(repeaterSeconds), b = Median(socatSeconds);
    const double rBest = *std::min_element(repeaterSeconds.begin(), repeaterSeconds.end());
    const double bBest = *std::min_element(socatSeconds.begin(), socatSeconds.end());
    state.SetBytesProcessed(int64_t(total) * state.iterations());
    state.counters["repeater_MiB_s"] = mib / r;
    state.counters["socat_MiB_s"] = mib / b;
    state.counters["ratio_median"] = r / b;
    state.counters["ratio_best"] = rBest / bBest;
    state.counters["peak_buffered_KiB"] = double(setup.Service->Repeater()->PeakBufferedBytes()) / 1024;
}
BENCHMARK(BM_RepeaterAgainstSocat)->Arg(256)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    return RunBenchmarks<QCoreApplication>(argc, argv);
}
