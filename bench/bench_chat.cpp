// Appending to one chat tab: the time of the 1st, 100th, 1,000th and 5,000th message appended
// to the transcript of one conversation of the chat window, offscreen, each timed from the
// call to the window having laid out, scrolled and painted the new line. Each append is a
// message like a typed one (a smiley, an address, a web link). The counters are in
// milliseconds; ratio is the 5,000th over the 1st (the goal: no more than 2).
//
// TAVELO_BENCH_CHAT_APPENDS=N stops after N appends (the counters past N are then missing).
#include <QApplication>
#include <QElapsedTimer>
#include <cstdio>
#include <map>

#include "BenchMain.h"
#include "TipiTVLO.h"
#include "WMessages.h"

namespace {

void BM_ChatAppend(benchmark::State &state)
{
    const int last = qEnvironmentVariableIsSet("TAVELO_BENCH_CHAT_APPENDS")
                         ? qEnvironmentVariableIntValue("TAVELO_BENCH_CHAT_APPENDS")
                         : 5000;
    const std::map<int, const char *> marks = {{1, "1st_ms"}, {100, "100th_ms"}, {1000, "1000th_ms"}, {5000, "5000th_ms"}};
    std::map<int, double> times;
    for (auto _ : state) {
        TWinMessages *w = TWinSuperForm::New<TWinMessages>(nullptr);
        w->resize(TWinMessages::FormWidth, TWinMessages::FormHeight);
        w->show();
        TCrewLiveUser user;
        InitCrewLiveUser(user);
        user.user_id = 12;
        user.ALIAS = QStringLiteral("Bruno");
        w->OpenUserTab(user);
        QCoreApplication::processEvents();
        QElapsedTimer all;
        all.start();
        for (int n = 1; n <= last; ++n) {
            const QString text = QStringLiteral("messaggio %1 :-) scrivi a bob@example.it o vedi http://example.it/%1 ")
                                     .arg(n);
            QElapsedTimer t;
            t.start();
            w->AppendMessage(QStringLiteral("Bruno"), text, QStringLiteral("#B90247"));
            // What the user waits for: the new line painted at the end of the transcript.
            QCoreApplication::processEvents();
            const double ms = double(t.nsecsElapsed()) / 1e6;
            if (marks.count(n)) {
                times[n] = ms;
                // At once: with a slow transcript the later marks may take long to come.
                std::printf("append %d: %.2f ms\n", n, ms);
                std::fflush(stdout);
            }
        }
        state.SetIterationTime(double(all.nsecsElapsed()) / 1e9);
        TWinSuperForm::Free(w);
    }
    for (const auto &[n, ms] : times)
        state.counters[marks.at(n)] = ms;
    if (times.count(1) && times.count(5000)) {
        state.counters["ratio"] = times[5000] / times[1];
        std::printf("ratio 5000th/1st: %.2f\n", times[5000] / times[1]);
    }
}
BENCHMARK(BM_ChatAppend)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    return RunBenchmarks<QApplication>(argc, argv, true);
}
