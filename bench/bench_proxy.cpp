// One ecIsAlive round trip through the service proxy to the stand-in service on loopback,
// beside a bare HTTP POST of the same request bytes: both medians and their ratio.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <vector>

#include "TaveloService.h"
#include "SysText.h"
#include "TipiTVLO.h"
#include "WSDLTavelo.h"
#include "BenchMain.h"

namespace {

const QString kKey = QStringLiteral("00112233445566778899AABBCCDDEEFF");

QByteArray RequestBytes(const QString &params)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
           " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
           " xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\">\n"
           "<SOAP-ENV:Body SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n"
           "<NS1:CommandTVLO xmlns:NS1=\"urn:TaveloImpl-ITavelo\"><aParams xsi:type=\"xsd:string\">"
           + params.toLatin1() + "</aParams></NS1:CommandTVLO>\n</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

void BM_IsAliveProxyVersusBarePost(benchmark::State &state)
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
    const QByteArray body = RequestBytes(FromAnsi(params));

    QNetworkAccessManager net;
    QNetworkRequest request{QUrl(service.EndpointUrl())};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("text/xml; charset=utf-8"));
    request.setRawHeader("SOAPAction", "\"urn:TaveloImpl-ITavelo#CommandTVLO\"");

    std::vector<double> proxyTimes, bareTimes;
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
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
        QNetworkReply *reply = net.post(request, body);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        benchmark::DoNotOptimize(reply->readAll());
        auto t2 = Clock::now();
        if (failure.isEmpty()) {
            TCommandTVLO answer;
            if (!ReadCommand(answer, inout) || !answer.TiqResult)
                failure = QStringLiteral("ecIsAlive was refused");
        }
        if (failure.isEmpty() && (reply->error() != QNetworkReply::NoError
                                  || reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200))
            failure = QStringLiteral("bare POST failed: ") + reply->errorString();
        reply->deleteLater();
        if (!failure.isEmpty()) {
            state.SkipWithError(failure.toStdString().c_str());
            break;
        }
        proxyTimes.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        bareTimes.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
    const double proxy = Median(proxyTimes), bare = Median(bareTimes);
    state.counters["proxy_median_us"] = proxy;
    state.counters["bare_median_us"] = bare;
    state.counters["proxy_over_bare"] = bare > 0 ? proxy / bare : 0;
    service.StopService();
}
BENCHMARK(BM_IsAliveProxyVersusBarePost)->Iterations(500)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
