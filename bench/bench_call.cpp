// A call's sound and picture from A to B through the media relay of the stand-in service, at 0 %
// and at 5 % loss (the relay's test option), against the same sound pipelines run bare through
// the same relay in the same run; and on the direct path, straight between the two parties,
// against the bare pipelines sending straight to each other.
//
// A PulseAudio server of the benchmark's own holds four null sinks: A's microphone is the
// monitor of "MicA", B's speaker "SpeakerB" (and the other two for the other way). Ticks are
// played into MicA and found on SpeakerB's monitor, in one pipeline on the system clock:
// mouth to ear is the time from a tick's playing to its arrival, less what that pipeline itself
// adds (its latency, measured the same way over a bare loop-back of the sink's monitor).
// Counters: median and p90 of mouth to ear (ms), for the engine and for the bare pipelines,
// and their ratio; pictures per second that B decodes at 640x480; CPU per party (% of one core,
// the process's time over the measuring time, halved: both parties run here); the strongest
// tone on B's speaker while a 440 Hz sine plays into MicA.
// GLib's headers first: Qt's keyword macros would clash with their field names.
#include <gio/gio.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QThread>
#include <cmath>
#include <memory>
#include <vector>

#include <sys/resource.h>

#include "AVCallEngine.h"
#include "AVCallRecord.h"
#include "BenchMain.h"
#include "BenchSharingCall.h"
#include "TVLHubClient.h"
#include "MediaRelay.h"
#include "ServiceDb.h"
#include "TaveloService.h"

namespace {

constexpr int Rate = 48000;

void Pump(int Ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < Ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

double CpuSeconds()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double Percentile(std::vector<double> v, double P)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(P * double(v.size())))];
}

// The benchmark's sound server.
struct TPulse
{
    QTemporaryDir Dir;
    QProcess Server;
    bool Start()
    {
        QFile script(Dir.filePath(QStringLiteral("server.pa")));
        if (!script.open(QIODevice::WriteOnly))
            return false;
        const QString socket = Dir.filePath(QStringLiteral("native"));
        script.write(("load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket + "\n").toUtf8());
        for (const char *name : {"MicA", "SpeakerA", "MicB", "SpeakerB"})
            script.write(QByteArray("load-module module-null-sink sink_name=") + name
                         + " sink_properties=device.description=" + name + "\n");
        script.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), Dir.path());
        env.insert(QStringLiteral("PULSE_RUNTIME_PATH"), Dir.filePath(QStringLiteral("run")));
        env.insert(QStringLiteral("PULSE_STATE_PATH"), Dir.filePath(QStringLiteral("state")));
        Server.setProcessEnvironment(env);
        Server.start(QStringLiteral("pulseaudio"), {QStringLiteral("-n"), QStringLiteral("-F"), script.fileName(),
                                                   QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
                                                   QStringLiteral("--use-pid-file=no")});
        if (!Server.waitForStarted())
            return false;
        QDeadlineTimer deadline(10000);
        while (!QFile::exists(socket) && !deadline.hasExpired())
            QThread::msleep(20);
        qputenv("PULSE_SERVER", ("unix:" + socket).toUtf8());
        return QFile::exists(socket);
    }
    ~TPulse()
    {
        Server.terminate();
        Server.waitForFinished(3000);
    }
};

// Ticks into one sink and the onsets found on another's monitor, in one pipeline; returns the
// delays (ms) of the ticks found after the first one.
std::vector<double> TickDelays(const char *Into, const char *From, int Ticks)
{
    const QByteArray description =
        QByteArray("audiotestsrc is-live=true wave=ticks tick-interval=500000000 volume=0.8 ! "
                   "audio/x-raw,rate=48000,channels=1 ! pulsesink device=") + Into
        + " provide-clock=false buffer-time=40000 latency-time=10000 "
          "pulsesrc device=" + From + ".monitor provide-clock=false buffer-time=40000 latency-time=10000 ! "
          "audioconvert ! audio/x-raw,format=F32LE,rate=48000,channels=1 ! appsink name=out sync=false";
    GError *error = nullptr;
    GstElement *p = gst_parse_launch(description.constData(), &error);
    if (error) {
        g_error_free(error);
        return {};
    }
    GstClock *clock = gst_system_clock_obtain();
    gst_pipeline_use_clock(GST_PIPELINE(p), clock);
    gst_object_unref(clock);
    GstElement *out = gst_bin_get_by_name(GST_BIN(p), "out");
    gst_element_set_state(p, GST_STATE_PLAYING);
    std::vector<double> onsets;
    bool loud = false;
    QElapsedTimer t;
    t.start();
    while (int(onsets.size()) < Ticks + 1 && t.elapsed() < (Ticks + 4) * 500 + 3000) {
        GstSample *s = gst_app_sink_try_pull_sample(GST_APP_SINK(out), GST_SECOND / 10);
        QCoreApplication::processEvents();
        if (!s)
            continue;
        GstBuffer *b = gst_sample_get_buffer(s);
        GstMapInfo map;
        if (GST_BUFFER_PTS_IS_VALID(b) && gst_buffer_map(b, &map, GST_MAP_READ)) {
            const auto *f = reinterpret_cast<const float *>(map.data);
            const size_t n = map.size / sizeof(float);
            for (size_t i = 0; i < n; ++i) {
                const bool now = std::fabs(f[i]) > 0.05f;
                if (now && !loud) {
                    const double at = double(GST_BUFFER_PTS(b)) / 1e6 + double(i) * 1000.0 / Rate;
                    // the tick's own phase: ticks start at each 500 ms of running time
                    onsets.push_back(std::fmod(at, 500.0));
                }
                if (now)
                    loud = true;
                else if (i % 480 == 0)
                    loud = false;
            }
            gst_buffer_unmap(b, &map);
        }
        gst_sample_unref(s);
    }
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(out);
    gst_object_unref(p);
    if (!onsets.empty())
        onsets.erase(onsets.begin());
    return onsets;
}

std::vector<float> RecordMonitor(const char *From, int Ms)
{
    const QByteArray description = QByteArray("pulsesrc device=") + From
                                   + ".monitor ! audioconvert ! audio/x-raw,format=F32LE,rate=48000,channels=1 ! "
                                     "appsink name=out sync=false";
    GstElement *p = gst_parse_launch(description.constData(), nullptr);
    GstElement *out = gst_bin_get_by_name(GST_BIN(p), "out");
    gst_element_set_state(p, GST_STATE_PLAYING);
    std::vector<float> samples;
    while (samples.size() < size_t(Rate) * size_t(Ms) / 1000) {
        GstSample *s = gst_app_sink_try_pull_sample(GST_APP_SINK(out), GST_SECOND);
        QCoreApplication::processEvents();
        if (!s)
            break;
        GstMapInfo map;
        if (gst_buffer_map(gst_sample_get_buffer(s), &map, GST_MAP_READ)) {
            const auto *f = reinterpret_cast<const float *>(map.data);
            samples.insert(samples.end(), f, f + map.size / sizeof(float));
            gst_buffer_unmap(gst_sample_get_buffer(s), &map);
        }
        gst_sample_unref(s);
    }
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(out);
    gst_object_unref(p);
    return samples;
}

// The power of one frequency in the samples (Goertzel), per sample.
double Power(const std::vector<float> &Samples, double Hz)
{
    const double w = 2 * M_PI * Hz / Rate, c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (float x : Samples) {
        const double s0 = x + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return (s1 * s1 + s2 * s2 - c * s1 * s2) / double(std::max<size_t>(1, Samples.size()));
}

double StrongestTone(const char *From, int Ms)
{
    const std::vector<float> samples = RecordMonitor(From, Ms);
    double best = 0, bestPower = -1;
    for (double hz = 100; hz <= 2000; hz += 0.5)
        if (const double power = Power(samples, hz); power > bestPower)
            bestPower = power, best = hz;
    return best;
}

// The bare pipelines of one way: a microphone's monitor to a speaker, Opus over RTP through the
// relay, on two sockets that joined it with the parties' records.
struct TBareWay
{
    GstElement *Send = nullptr, *Receive = nullptr;
    GSocket *SendSocket = nullptr, *ReceiveSocket = nullptr;

    static quint16 LocalPort(GSocket *S)
    {
        GSocketAddress *a = g_socket_get_local_address(S, nullptr);
        const quint16 port = a ? g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(a)) : 0;
        if (a)
            g_object_unref(a);
        return port;
    }

    static GSocket *Joined(const TAVCallTarget &T)
    {
        GSocket *s = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, nullptr);
        GInetAddress *any = g_inet_address_new_from_string("127.0.0.1");
        GSocketAddress *local = g_inet_socket_address_new(any, 0);
        g_socket_bind(s, local, TRUE, nullptr);
        GInetAddress *host = g_inet_address_new_from_string(T.Host.toLatin1().constData());
        GSocketAddress *relay = g_inet_socket_address_new(host, T.Port);
        const QByteArray join = "TVLJOIN " + QByteArray::number(T.CallId) + ' ' + T.CallUid.toLatin1();
        g_socket_send_to(s, relay, join.constData(), gsize(join.size()), nullptr, nullptr);
        g_object_unref(relay);
        g_object_unref(host);
        g_object_unref(local);
        g_object_unref(any);
        return s;
    }

    bool Start(const TAVCallTarget &From, const TAVCallTarget &To, const char *Mic, const char *Speaker,
               bool Direct = false)
    {
        SendSocket = Joined(From);
        ReceiveSocket = Joined(To);
        QThread::msleep(100);
        // the relay's answers to the joins go before the media
        char buffer[64];
        while (g_socket_condition_check(SendSocket, G_IO_IN))
            g_socket_receive(SendSocket, buffer, sizeof buffer, nullptr, nullptr);
        while (g_socket_condition_check(ReceiveSocket, G_IO_IN))
            g_socket_receive(ReceiveSocket, buffer, sizeof buffer, nullptr, nullptr);
        const QByteArray send = QByteArray("pulsesrc device=") + Mic
                                + ".monitor provide-clock=false buffer-time=40000 latency-time=10000 ! audioconvert ! "
                                  "audioresample ! audio/x-raw,rate=48000,channels=1 ! opusenc bitrate=32000 frame-size=20 "
                                  "audio-type=voice ! rtpopuspay pt=96 ! udpsink name=net host="
                                + From.Host.toLatin1() + " port="
                                + QByteArray::number(Direct ? LocalPort(ReceiveSocket) : From.Port) + " sync=false async=false";
        const QByteArray receive =
            QByteArray("udpsrc name=net caps=\"application/x-rtp,media=audio,clock-rate=48000,encoding-name=OPUS,payload=96\" ! "
                       "rtpjitterbuffer latency=50 drop-on-latency=true ! rtpopusdepay ! opusdec plc=true ! audioconvert ! "
                       "audioresample ! pulsesink device=") + Speaker
            + " provide-clock=false buffer-time=60000 latency-time=10000";
        Send = gst_parse_launch(send.constData(), nullptr);
        Receive = gst_parse_launch(receive.constData(), nullptr);
        if (!Send || !Receive)
            return false;
        GstElement *sink = gst_bin_get_by_name(GST_BIN(Send), "net");
        g_object_set(sink, "socket", SendSocket, nullptr);
        gst_object_unref(sink);
        GstElement *src = gst_bin_get_by_name(GST_BIN(Receive), "net");
        g_object_set(src, "socket", ReceiveSocket, nullptr);
        gst_object_unref(src);
        GstClock *clock = gst_system_clock_obtain();
        for (GstElement *p : {Send, Receive}) {
            gst_pipeline_use_clock(GST_PIPELINE(p), clock);
            gst_element_set_state(p, GST_STATE_PLAYING);
        }
        gst_object_unref(clock);
        return true;
    }
    ~TBareWay()
    {
        for (GstElement *p : {Send, Receive})
            if (p) {
                gst_element_set_state(p, GST_STATE_NULL);
                gst_object_unref(p);
            }
        for (GSocket *s : {SendSocket, ReceiveSocket})
            if (s)
                g_object_unref(s);
    }
};

// Two users of a service, whose relay drops LossPercent of the media, in an answered call.
struct TCallOnRelay
{
    QTemporaryDir Data;
    std::unique_ptr<TServiceThread> Service;
    TTVLHubClient A, B;
    TBenchSink SinkB;
    TAVCallTarget Caller, Callee;
    QString Error;

    bool Start(double LossPercent)
    {
        const QString key = QStringLiteral("00112233445566778899AABBCCDDEEFF");
        SetIntegrityKey(key);
        TServiceOptions options;
        options.DataDir = Data.path();
        options.IntegrityKey = key;
        options.Port = options.HubPort = options.RepeaterPort = options.MediaPort = 0;
        options.PasswordIterations = 1000;
        options.MediaRelay.LossPercent = LossPercent;
        qint64 bruno = 0;
        {
            TServiceDb db;
            db.Open(Data.path(), QStringLiteral("bench-setup"));
            db.AddAccount(QStringLiteral("anna@example.it"), QStringLiteral("pw-anna"), atUtenteGenerico, false, QString(), 1000);
            bruno = db.AddAccount(QStringLiteral("bruno@example.it"), QStringLiteral("pw-bruno"), atUtenteGenerico, false,
                                  QString(), 1000)
                        .Id;
        }
        Service = std::make_unique<TServiceThread>(options);
        if (!Service->StartService(&Error))
            return false;
        SetTVLHubAddress(QStringLiteral("127.0.0.1"), Service->HubPort());
        B.Advise(&SinkB);
        QString rec, callerRecord;
        A.Login(QStringLiteral("anna@example.it"), QStringLiteral("pw-anna"), 1, 0, rec);
        B.Login(QStringLiteral("bruno@example.it"), QStringLiteral("pw-bruno"), 1, 0, rec);
        if (!A.NewCall(int(bruno), 0, QString(), callerRecord)) {
            Error = QStringLiteral("no call");
            return false;
        }
        const auto ring = SinkB.Take(9);
        if (!ring || !B.AnswerCall((*ring)[1].toInt(), 1, QString(), rec)) {
            Error = QStringLiteral("no answer");
            return false;
        }
        return ReadAVCallRecord(callerRecord, Caller) && ReadAVCallRecord((*ring)[4].toString(), Callee);
    }
};

// The path of both engines' media, as the hub would name it: straight between two ports that
// were free a moment ago, or through the relay.
void SetPaths(TAVCallEngine &A, TAVCallEngine &B, int CallId, bool Direct)
{
    TAVMediaPath pa, pb;
    pa.CallId = pb.CallId = CallId;
    if (Direct) {
        quint16 ports[2];
        for (quint16 &p : ports) {
            QUdpSocket s;
            s.bind(QHostAddress::AnyIPv4, 0);
            p = s.localPort();
        }
        pa.Direct = pb.Direct = true;
        pa.PeerHost = pb.PeerHost = QStringLiteral("127.0.0.1");
        pa.LocalPort = pb.PeerPort = ports[0];
        pb.LocalPort = pa.PeerPort = ports[1];
    }
    A.SetPath(pa);
    B.SetPath(pb);
}

void BM_CallThroughTheRelay(benchmark::State &State)
{
    const double loss = double(State.range(0));
    const bool direct = State.range(1) != 0;
    if (!AVMediaInit()) {
        State.SkipWithError("no GStreamer");
        return;
    }
    TPulse pulse;
    if (!pulse.Start()) {
        State.SkipWithError("no sound server (pulseaudio)");
        return;
    }
    TCallOnRelay call;
    if (!call.Start(loss)) {
        State.SkipWithError(call.Error.toStdString().c_str());
        return;
    }
    const TAVCallTarget &ta = call.Caller, &tb = call.Callee;

    for (auto _ : State) {
        // what the measuring pipeline itself adds: a tick played and read back on one sink
        const std::vector<double> loop = TickDelays("SpeakerB", "SpeakerB", 6);
        const double own = Percentile(loop, 0.5);

        // the bare pipelines, A's microphone to B's speaker
        std::vector<double> bare;
        {
            TBareWay way;
            if (way.Start(ta, tb, "MicA", "SpeakerB", direct)) {
                Pump(1000);
                bare = TickDelays("MicA", "SpeakerB", 10);
            }
        }
        Pump(300);

        // the engine, both ways, with the cameras on
        TAVCallEngine ea, eb;
        TAVConfig ca, cb;
        ca.Microphone = QStringLiteral("Monitor of MicA");
        ca.Speaker = QStringLiteral("SpeakerA");
        ca.Camera = QStringLiteral("test:#FF0000");
        cb.Microphone = QStringLiteral("Monitor of MicB");
        cb.Speaker = QStringLiteral("SpeakerB");
        cb.Camera = QStringLiteral("test:#0000FF");
        ca.EchoCancel = cb.EchoCancel = false; // the bare pipelines have none
        ea.SetConfig(ca);
        eb.SetConfig(cb);
        ea.SetCamEnabled(true);
        eb.SetCamEnabled(true);
        ea.Start(ta);
        eb.Start(tb);
        SetPaths(ea, eb, ta.CallId, direct);
        const qint64 relayed = call.Service->MediaRelay()->Forwarded();
        QDeadlineTimer connected(10000);
        while (!(ea.IsConnected() && eb.IsConnected()) && !connected.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        Pump(1500);
        const qint64 pictures = eb.PicturesReceived();
        const double cpu = CpuSeconds();
        QElapsedTimer t;
        t.start();
        const std::vector<double> engine = TickDelays("MicA", "SpeakerB", 10);
        const double seconds = double(t.elapsed()) / 1000;
        const double fps = double(eb.PicturesReceived() - pictures) / seconds;
        const double cpuPerParty = (CpuSeconds() - cpu) / seconds / 2 * 100;
        // a sine instead of the ticks: its pitch on B's speaker
        GstElement *sine = gst_parse_launch("audiotestsrc is-live=true wave=sine freq=440 volume=0.5 ! "
                                            "audio/x-raw,rate=48000,channels=1 ! pulsesink device=MicA",
                                            nullptr);
        gst_element_set_state(sine, GST_STATE_PLAYING);
        Pump(800);
        const double tone = StrongestTone("SpeakerB", 2000);
        gst_element_set_state(sine, GST_STATE_NULL);
        gst_object_unref(sine);
        const QSize size = eb.RemotePicture().size();
        ea.Stop();
        eb.Stop();

        const double median = Percentile(engine, 0.5) - own, bareMedian = Percentile(bare, 0.5) - own;
        State.SetIterationTime(seconds);
        State.counters["mouth_to_ear_median_ms"] = median;
        State.counters["mouth_to_ear_p90_ms"] = Percentile(engine, 0.9) - own;
        State.counters["bare_median_ms"] = bareMedian;
        State.counters["bare_p90_ms"] = Percentile(bare, 0.9) - own;
        State.counters["ratio"] = bareMedian > 0 ? median / bareMedian : 0;
        State.counters["ticks_found"] = double(engine.size());
        State.counters["fps_received"] = fps;
        State.counters["picture_width"] = size.width();
        State.counters["cpu_pct_per_party"] = cpuPerParty;
        State.counters["tone_hz"] = tone;
        State.counters["relay_forwarded"] = double(call.Service->MediaRelay()->Forwarded() - relayed);
    }
}

} // namespace

BENCHMARK(BM_CallThroughTheRelay)->ArgNames({"loss_pct", "direct"})->Args({0, 0})->Args({5, 0})->Args({0, 1})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char **argv)
{
    return RunBenchmarks<QCoreApplication>(argc, argv);
}
