// The repeater's throughput for one pair: the same bytes sent from one loopback socket to
// another through the repeater of the stand-in service, and over a bare loopback socket pipe
// in the same run. Both rates and their ratio (repeater time over bare time) are reported.
// The argument is the MiB sent per round.
//
// The service runs on a thread of its own over a temporary data folder; two users of its hub
// in an answered call place the sharing call whose block the pair sends. Both ends of either
// pipe are plain blocking sockets on threads of their own, so the two runs differ only in the
// path between them.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QRegularExpression>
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

// A bare loopback connection: From is the connecting end, To the accepted one.
std::unique_ptr<TPipe> BarePipe()
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        if (listener >= 0)
            ::close(listener);
        return nullptr;
    }
    auto p = std::make_unique<TPipe>();
    p->From = ConnectTo(ntohs(a.sin_port));
    p->To = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    return p->From >= 0 && p->To >= 0 ? std::move(p) : nullptr;
}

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

void BM_RepeaterAgainstBarePipe(benchmark::State &state)
{
    const size_t total = size_t(state.range(0)) * 1024 * 1024;
    TRepeaterSetup setup;
    if (!setup.Start()) {
        state.SkipWithError(qPrintable(setup.Error));
        return;
    }
    const auto bare = BarePipe();
    if (!bare) {
        state.SkipWithError("no loopback pipe");
        return;
    }
    double repeaterSeconds = 0, bareSeconds = 0;
    for (auto _ : state) {
        // Alternated, so that a change of load on the machine touches both alike.
        const double b = Transfer(bare->From, bare->To, total);
        const double r = Transfer(setup.Pair->From, setup.Pair->To, total);
        if (b < 0 || r < 0) {
            state.SkipWithError("a transfer failed");
            return;
        }
        bareSeconds += b;
        repeaterSeconds += r;
        state.SetIterationTime(r);
    }
    const double mib = double(total) / (1024 * 1024) * double(state.iterations());
    state.SetBytesProcessed(int64_t(total) * state.iterations());
    state.counters["repeater_MiB_s"] = mib / repeaterSeconds;
    state.counters["bare_MiB_s"] = mib / bareSeconds;
    state.counters["ratio"] = repeaterSeconds / bareSeconds;
    state.counters["peak_buffered_KiB"] = double(setup.Service->Repeater()->PeakBufferedBytes()) / 1024;
}
BENCHMARK(BM_RepeaterAgainstBarePipe)->Arg(256)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    return RunBenchmarks<QCoreApplication>(argc, argv);
}
