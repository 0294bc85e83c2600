// The cost of the command envelope: writing a command (integrity codes, XML, double
// scrambling) and reading it back (double unscrambling, scanning, verifying), beside a bare
// double ScrambleText and double UnscrambleText of the same element bytes.
//
// Counters: envelope_us and bare_us per command, ratio = envelope / bare, commands_per_s for
// the envelope on one core. Argument: the length of TiqParam1 (200, a typical command; 64 KB,
// 1 MB and 4 MB, where the ratio shows whether the cost stays linear).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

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

double seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

void BM_Envelope(benchmark::State &state)
{
    SetIntegrityKey(QStringLiteral("00112233445566778899AABBCCDDEEFF"));
    const TCommandTVLO command = typicalCommand(int(state.range(0)));
    const AnsiString sample = CommandToXML(command);
    const AnsiString element = UnscrambleText(UnscrambleText(sample));

    using Clock = std::chrono::steady_clock;
    Clock::duration envelope{}, bare{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        TCommandTVLO read;
        ReadCommand(read, CommandToXML(command));
        benchmark::DoNotOptimize(read.TiqParam1.size());
        const auto t1 = Clock::now();
        const AnsiString digits = ScrambleText(ScrambleText(element));
        const AnsiString back = UnscrambleText(UnscrambleText(digits));
        benchmark::DoNotOptimize(back.size());
        const auto t2 = Clock::now();
        envelope += t1 - t0;
        bare += t2 - t1;
        if (back.size() != element.size() || read.TiqParam1 != command.TiqParam1)
            std::abort();
    }
    const double n = double(state.iterations());
    state.counters["envelope_digits"] = double(sample.size());
    state.counters["envelope_us"] = seconds(envelope) / n * 1e6;
    state.counters["bare_us"] = seconds(bare) / n * 1e6;
    state.counters["ratio"] = seconds(envelope) / seconds(bare);
    state.counters["commands_per_s"] = n / seconds(envelope);
}

} // namespace

BENCHMARK(BM_Envelope)->Arg(200)->Arg(64 << 10)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
