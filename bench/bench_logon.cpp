// The service steps of the log-on (reachability, version, authentication, terms) through the
// session against the stand-in service on loopback, beside the same requests POSTed by a raw
// keep-alive socket to the same service in the same run: both medians and their ratio. The media library
// log-on is timed on its own, and the whole log-on with log-off for reference. The argument
// is the PBKDF2 rounds of the account's password: the service's default, where the password
// check dominates, and a small count that leaves the client's own share in view.
//
// The service runs on a thread of its own over a temporary data folder; every XDG folder of
// this process is a temporary one too, so the user's settings stay untouched.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "BenchMain.h"
#include "BenchSession.h"
#include "RawHttp.h"
#include "SOAPMessage.h"
#include "TVLWrapper.h"

namespace {

using namespace bench;

double Micros(Clock::time_point From, Clock::time_point To)
{
    return Elapsed<std::micro>(From, To);
}

// The envelope that the session sends.
QByteArray RequestBytes(const AnsiString &Params)
{
    return SOAPRequestEnvelope(QStringLiteral("urn:TaveloImpl-ITavelo"), QStringLiteral("CommandTVLO"), Params, false,
                               QString());
}

// The stand-in service with one account whose terms are accepted, and a session to it with
// every window scripted.
struct TLogOnBench : TBenchSession
{
    // Iterations: the PBKDF2 rounds of the account's password (the service's default makes the
    // password check dominate every authentication).
    bool Start(int Iterations) { return StartService(Iterations); }

    // The authentication record as the log-on fills it.
    TCommandTVLO LogOnCommand() const
    {
        TAuthInfoTVLO auth;
        ClearAuthInfo(auth);
        SetAuthKeyMachine(auth);
        auth.NomeUtente = kUser;
        TCommandTVLO c;
        ClearCommand(c);
        CopyAuthInfo(c.AuthInfo, auth);
        CopyAppInfoOld(c.AppInfo, Session->AppInfo());
        c.TiqParam1 = kPassword;
        c.Command = ecUserLogOn;
        return c;
    }

    TCommandTVLO Command(TTypeCommandTVLO Type, const TAuthInfoTVLO &Auth) const
    {
        TCommandTVLO c;
        ClearCommand(c);
        CopyAuthInfo(c.AuthInfo, Auth);
        CopyAppInfoOld(c.AppInfo, Session->AppInfo());
        c.Command = Type;
        return c;
    }
};

// The params text of a reply envelope.
QString ReplyParams(const QByteArray &Bytes)
{
    const qsizetype from = Bytes.indexOf("<aParams");
    const qsizetype start = Bytes.indexOf('>', from) + 1;
    const qsizetype end = Bytes.indexOf("</aParams>", start);
    if (from < 0 || end < 0)
        return QString();
    QString text = QString::fromUtf8(Bytes.mid(start, end - start));
    text.replace(QStringLiteral("&lt;"), QStringLiteral("<"))
        .replace(QStringLiteral("&gt;"), QStringLiteral(">"))
        .replace(QStringLiteral("&quot;"), QStringLiteral("\""))
        .replace(QStringLiteral("&apos;"), QStringLiteral("'"))
        .replace(QStringLiteral("&amp;"), QStringLiteral("&"));
    return text;
}

bool ReplyOk(const QString &Params)
{
    TCommandTVLO reply;
    try {
        ReadCommand(reply, ToAnsi(Params));
    } catch (...) {
        return false;
    }
    return reply.TiqResult;
}

void BM_LogOnStepsSessionVersusRawSocket(benchmark::State &state)
{
    TLogOnBench b;
    if (!b.Start(int(state.range(0)))) {
        state.SkipWithError(b.Error.toStdString().c_str());
        return;
    }
    TDMClientTVLO &s = *b.Session;

    // The raw requests: the envelopes of the same command routines, the key-checked one
    // inside a session kept open.
    TCommandTVLO logOn = b.LogOnCommand();
    TCommandTVLO opened = logOn;
    if (!s.ExecCommand(opened) || !opened.TiqResult) {
        state.SkipWithError("the account does not log on");
        return;
    }
    const TAuthInfoTVLO keptOpen = opened.AuthInfo;
    const QByteArray bareAlive = RequestBytes(CommandToXMLText(b.Command(ecIsAlive, TAuthInfoTVLO{})));
    const QByteArray bareLogOn = RequestBytes(CommandToXMLText(logOn));
    const QByteArray bareTerms = RequestBytes(CommandToXMLText(b.Command(ecCtrlLicenzaUso, keptOpen)));
    TRawHttpClient raw{QUrl(s.EndPointURL())};
    const QByteArray bareVersion = RequestBytes(CommandToXMLText(b.Command(ecCtrlVersione, TAuthInfoTVLO{})));
    for (const QByteArray *body : {&bareAlive, &bareVersion, &bareLogOn, &bareTerms})
        if (!ReplyOk(ReplyParams(raw.Post(*body)))) {
            state.SkipWithError("a raw request is refused");
            return;
        }

    // Per step (reachability, version, authentication, terms) and for the four together.
    const char *steps[] = {"alive", "version", "auth", "terms"};
    std::vector<double> sessionStep[4], bareStep[4], sessionTimes, bareTimes;
    int failures = 0;
    for (auto _ : state) {
        Clock::time_point t[5];
        t[0] = Clock::now();
        bool ok = s.IsAlive(false);
        t[1] = Clock::now();
        ok = s.CheckVersion() && ok;
        t[2] = Clock::now();
        TCommandTVLO c = b.LogOnCommand();
        ok = s.ExecCommand(c) && c.TiqResult && ok;
        t[3] = Clock::now();
        ok = s.CheckTermsAtLogOn() && ok;
        t[4] = Clock::now();
        for (int i = 0; i < 4; ++i)
            sessionStep[i].push_back(Micros(t[i], t[i + 1]));
        sessionTimes.push_back(Micros(t[0], t[4]));

        // Raw: the bytes only; the replies were checked once above.
        const QByteArray *bodies[] = {&bareAlive, &bareVersion, &bareLogOn, &bareTerms};
        t[0] = Clock::now();
        for (int i = 0; i < 4; ++i) {
            benchmark::DoNotOptimize(raw.Post(*bodies[i]));
            t[i + 1] = Clock::now();
            bareStep[i].push_back(Micros(t[i], t[i + 1]));
        }
        bareTimes.push_back(Micros(t[0], t[4]));
        failures += ok ? 0 : 1;
        // The session's key of this round is given back, untimed.
        state.PauseTiming();
        s.LogOff();
        state.ResumeTiming();
    }
    const double session = Median(sessionTimes), bare = Median(bareTimes);
    state.counters["session_median_us"] = session;
    state.counters["raw_median_us"] = bare;
    state.counters["session_over_raw"] = bare > 0 ? session / bare : 0;
    for (int i = 0; i < 4; ++i) {
        const double sm = Median(sessionStep[i]), bm = Median(bareStep[i]);
        state.counters[std::string(steps[i]) + "_session_us"] = sm;
        state.counters[std::string(steps[i]) + "_raw_us"] = bm;
        state.counters[std::string(steps[i]) + "_ratio"] = bm > 0 ? sm / bm : 0;
    }
    state.counters["failed_rounds"] = failures;
    state.counters["boxes"] = double(b.Boxes.Boxes.size());
}
BENCHMARK(BM_LogOnStepsSessionVersusRawSocket)->Arg(100000)->Arg(1000)->Iterations(100)->Unit(benchmark::kMicrosecond);

void BM_MediaLibraryLogOn(benchmark::State &state)
{
    TLogOnBench b;
    if (!b.Start(int(state.range(0)))) {
        state.SkipWithError(b.Error.toStdString().c_str());
        return;
    }
    b.Session->CreateWrapper();
    TTVLWrapper *wrapper = b.Session->Wrapper();
    std::vector<double> times;
    int failures = 0;
    for (auto _ : state) {
        QString info;
        const auto t0 = Clock::now();
        const bool ok = wrapper->Login(kUser, kPassword, TTVLWrapper::StatusOnline, info);
        const auto t1 = Clock::now();
        failures += ok ? 0 : 1;
        times.push_back(Micros(t0, t1));
        state.PauseTiming();
        if (wrapper->LoggedIn())
            wrapper->Logout();
        state.ResumeTiming();
    }
    state.counters["login_median_us"] = Median(times);
    state.counters["failed_rounds"] = failures;
}
BENCHMARK(BM_MediaLibraryLogOn)->Arg(100000)->Arg(1000)->Iterations(100)->Unit(benchmark::kMicrosecond);

void BM_WholeLogOnAndLogOff(benchmark::State &state)
{
    TLogOnBench b;
    if (!b.Start(int(state.range(0)))) {
        state.SkipWithError(b.Error.toStdString().c_str());
        return;
    }
    std::vector<double> logOn, logOff;
    int failures = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        bool ok = b.Session->LogOn(kUser, kPassword, false, QString());
        const auto t1 = Clock::now();
        ok = b.Session->LogOff() && ok;
        const auto t2 = Clock::now();
        failures += ok ? 0 : 1;
        logOn.push_back(Micros(t0, t1));
        logOff.push_back(Micros(t1, t2));
    }
    state.counters["logon_median_us"] = Median(logOn);
    state.counters["logoff_median_us"] = Median(logOff);
    state.counters["failed_rounds"] = failures;
}
BENCHMARK(BM_WholeLogOnAndLogOff)->Arg(100000)->Arg(1000)->Iterations(50)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    return RunBenchmarks<QCoreApplication>(argc, argv);
}
