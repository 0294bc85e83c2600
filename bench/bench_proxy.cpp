// One ecIsAlive round trip through the service proxy to the stand-in service on loopback,
// beside the same request bytes POSTed by a raw keep-alive socket in the same run (the least
// any client can do for the call): both medians and their ratio, and the calling thread's
// processor time per call on each side (proxy_cpu_us, raw_cpu_us), which tells the client's own
// work from the time both wait for the service.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <vector>

#include "TaveloService.h"
#include "SysText.h"
#include "TipiTVLO.h"
#include "SOAPMessage.h"
#include "WSDLTavelo.h"
#include "BenchMain.h"
#include "RawHttp.h"

namespace {

// The calling thread's processor time: what the client itself spends on a call, apart from
// the time it waits for the service.
double threadCpuMicros()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

const QString kKey = QStringLiteral("00112233445566778899AABBCCDDEEFF");

void BM_IsAliveProxyVersusRawSocket(benchmark::State &state)
{
    QTemporaryDir data;
    TServiceOptions options;
    options.DataDir = data.path();
    options.IntegrityKey = kKey;
    options.Port = 0;
    options.HubPort = 0;
    options.RepeaterPort = 0;
    options.MediaPort = 0;
    TServiceThread service(options);
    QString error;
    if (!service.StartService(&error)) {
        state.SkipWithError(error.toStdString().c_str());
        return;
    }
    SetIntegrityKey(kKey);
    TCommandTVLO command;
    command.Command = ecIsAlive;
    command.AppInfo.AppType = apTavelo;
    command.AppInfo.VersionStr = QStringLiteral("5.00e");
    command.AppInfo.Version = 5.05;
    const AnsiString params = CommandToXMLText(command);
    // the envelope that the proxy sends
    const QByteArray body = SOAPRequestEnvelope(QStringLiteral("urn:TaveloImpl-ITavelo"), QStringLiteral("CommandTVLO"),
                                                params, false, QString());
    TRawHttpClient client{QUrl(service.EndpointUrl())};

    std::vector<double> proxyTimes, rawTimes, proxyCpu, rawCpu;
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        const double c0 = threadCpuMicros();
        auto t0 = Clock::now();
        AnsiString inout = params;
        QString failure;
        try {
            if (!GetITavelo(false, service.EndpointUrl())->CommandTVLO(inout))
                failure = QStringLiteral("the service returned false");
        } catch (const Exception &e) {
            failure = e.Message();
        }
        auto t1 = Clock::now();
        const double c1 = threadCpuMicros();
        const QByteArray reply = client.Post(body);
        auto t2 = Clock::now();
        const double c2 = threadCpuMicros();
        if (failure.isEmpty()) {
            TCommandTVLO answer;
            if (!ReadCommand(answer, inout) || !answer.TiqResult)
                failure = QStringLiteral("ecIsAlive was refused");
        }
        if (failure.isEmpty() && (client.Status != 200 || !reply.contains("aParams")))
            failure = QStringLiteral("the raw POST failed");
        if (!failure.isEmpty()) {
            state.SkipWithError(failure.toStdString().c_str());
            break;
        }
        proxyTimes.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        rawTimes.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
        proxyCpu.push_back(c1 - c0);
        rawCpu.push_back(c2 - c1);
    }
    const double proxy = Median(proxyTimes), raw = Median(rawTimes);
    state.counters["proxy_median_us"] = proxy;
    state.counters["raw_median_us"] = raw;
    state.counters["proxy_over_raw"] = raw > 0 ? proxy / raw : 0;
    // the calling thread's own processor time per call (a proxy call that runs past its first
    // milliseconds goes on on a worker thread, which this does not see)
    state.counters["proxy_cpu_us"] = Median(proxyCpu);
    state.counters["raw_cpu_us"] = Median(rawCpu);
    service.StopService();
}
BENCHMARK(BM_IsAliveProxyVersusRawSocket)->Iterations(500)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
