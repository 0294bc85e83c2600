// The cost of the command envelope: writing a command (integrity codes, XML, double
// scrambling) and reading it back (double unscrambling, scanning, verifying), beside its
// baseline: the fused one-pass scrambling and unscrambling (ScrambleTwice, UnscrambleTwice) of
// the same element bytes, plus the two integrity codes that the envelope carries, computed
// over the same bytes once for the writing and once for the reading. That is the least any
// envelope of that element costs.
//
// Each iteration times one envelope and one bare round trip, one after the other, so both see
// the same machine; every size runs for at least a second or 30 iterations, and the counters
// are medians of the iterations. Counters: envelope_us and bare_us per command,
// ratio = envelope / bare of the medians, commands_per_s for the envelope on one core.
// Argument: the length of TiqParam1 (200, a typical command; 64 KB, 1 MB and 4 MB, where the
// ratio shows whether the cost stays linear).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include <vector>

#include "BenchMain.h"
#include "CodePage1252.h"
#include "TipiTVLO.h"

namespace {

TCommandTVLO typicalCommand(int paramLength)
{
    TCommandTVLO c;
    c.AuthInfo.NomeUtente = QStringLiteral("mario.rossi@example.org");
    c.AuthInfo.AuthKey = QStringLiteral("7F3A9C21-5B6D-4E8F-A012-3456789ABCDE");
    c.AuthInfo.AuthType = atUtenteGenerico;
    c.AuthInfo.AuthKeyMachine = QStringLiteral("$WORKSTATION-07$mario$");
    c.AuthInfo.Description = QStringLiteral("Mario Rossi");
    c.AppInfo.AppType = apTavelo;
    c.AppInfo.VersionStr = QStringLiteral("5.00e");
    c.AppInfo.Version = 5.05;
    c.Command = ecFilesSaveFile;
    QString param;
    param.reserve(paramLength);
    const QString piece = QString::fromUtf8("Tavelo:\\Documenti\\Relazione è € ");
    while (param.size() < paramLength)
        param += piece;
    param.truncate(paramLength);
    c.TiqParam1 = param;
    c.TiqParam2 = QStringLiteral("1");
    c.TiqInfo = QString();
    c.TiqResult = true;
    return c;
}

double micros(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

void BM_Envelope(benchmark::State &state)
{
    SetIntegrityKey(QStringLiteral("00112233445566778899AABBCCDDEEFF"));
    const TCommandTVLO command = typicalCommand(int(state.range(0)));
    const AnsiString sample = CommandToXML(command);
    const AnsiString element = UnscrambleTwice(sample);
    // the covered texts in the code page, as the envelope's writer and reader hash them
    const TCommandMACTexts texts{ToAnsi(command.AppInfo.VersionStr),
                                 {ToAnsi(command.TiqParam1), ToAnsi(command.TiqParam2), ToAnsi(command.TiqParam3),
                                  ToAnsi(command.TiqParam4)},
                                 ToAnsi(command.TiqInfo)};
    const auto codes = [&] { return CommandMAC(command, AuthInfoMAC(command.AuthInfo), texts); };

    using Clock = std::chrono::steady_clock;
    std::vector<double> envelope, bare;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        TCommandTVLO read;
        ReadCommand(read, CommandToXML(command));
        benchmark::DoNotOptimize(read.TiqParam1.size());
        const auto t1 = Clock::now();
        const QString written = codes();
        const AnsiString digits = ScrambleTwice(element);
        const AnsiString back = UnscrambleTwice(digits);
        const QString verified = codes();
        benchmark::DoNotOptimize(back.size());
        benchmark::DoNotOptimize(written.size() + verified.size());
        const auto t2 = Clock::now();
        envelope.push_back(micros(t1 - t0));
        bare.push_back(micros(t2 - t1));
        if (back.size() != element.size() || read.TiqParam1 != command.TiqParam1)
            std::abort();
    }
    const double e = Median(envelope), b = Median(bare);
    state.counters["envelope_digits"] = double(sample.size());
    state.counters["envelope_us"] = e;
    state.counters["bare_us"] = b;
    state.counters["ratio"] = b > 0 ? e / b : 0;
    state.counters["commands_per_s"] = e > 0 ? 1e6 / e : 0;
}

} // namespace

// The small sizes run for a second; the large ones, whose commands take tens of milliseconds,
// a fixed 30 iterations, so that their medians too rest on many samples.
BENCHMARK(BM_Envelope)->Arg(200)->Arg(64 << 10)->MinTime(1.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Envelope)->Arg(1 << 20)->Arg(4 << 20)->Iterations(30)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
