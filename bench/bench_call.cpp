// A call's sound and picture from A to B through the media relay of the stand-in service, at 0 %
// and at 5 % loss (the relay's test option), against the same sound pipelines run bare through
// the same relay in the same run; on the direct path, straight between the two parties, against
// the bare pipelines sending straight to each other; and echo cancellation's attenuation: with
// B's microphone on B's speaker's monitor, and on a room's path (a loop-back of the sound server,
// there from the start or opened mid-call, its delay moving or held) over ten calls, against
// GStreamer's echo elements used the plain way, and what double talk costs the other party's
// voice.
//
// A PulseAudio server of the benchmark's own holds four null sinks: A's microphone is the
// monitor of "MicA", B's speaker "SpeakerB" (and the other two for the other way). Ticks are
// played into MicA; mouth to ear is the time from a tick's onset on MicA's monitor (what A's
// microphone hears) to its onset on SpeakerB's monitor (what B's speaker plays), both read in
// one pipeline. Counters: median and p90 of mouth to ear (ms), for the engine and for the bare
// pipelines, and their ratio; the ticks found; the measurement's own error (one monitor read
// twice); pictures per second that B decodes at 640x480; CPU per party (% of one core: the
// process's time over the measuring time less the service's threads, which run the relay, and
// less the measuring pipeline's own rate, measured while it runs alone; halved, for both
// parties run here); the strongest tone on B's speaker while a 440 Hz sine plays into MicA,
// and the share of 20 ms pieces in which it dropped out, for the engine and the bare pipelines.
// And a call's first seconds with a second program's stream joining B's speaker: the share of
// B's speaker's 10 ms pieces that are digital silence (BM_CallStartsWhole).
// And a slow path (the relay holding a party to a rate, with loss): the tone's dropouts and the
// pictures per second that B decodes of A's moving camera, for the engine and for bare VP8 RTP
// pipelines on the same path.
// GLib's headers first: Qt's keyword macros would clash with their field names.
#include <gio/gio.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QUdpSocket>
#include <QTimer>
#include <algorithm>
#include <climits>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "CallMediaEngine.h"
#include "CallRecord.h"
#include "BenchMain.h"
#include "BenchSharingCall.h"
#include "TVLHubClient.h"
#include "MediaRelay.h"
#include "MovingCamera.h"
#include "ServiceDb.h"
#include "SoundServerSinks.h"
#include "TaveloService.h"

namespace {

constexpr int Rate = 48000;

// Qt's event loop for Ms, asleep while nothing comes (so that its own time stays out of the
// parties' CPU).
void Pump(int Ms)
{
    QEventLoop loop;
    QTimer::singleShot(Ms, &loop, &QEventLoop::quit);
    loop.exec();
}

double CpuSeconds()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The threads of this process (ids).
std::vector<int> Threads()
{
    std::vector<int> ids;
    for (const QString &name : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        ids.push_back(name.toInt());
    return ids;
}

// The CPU time of one thread of this process (s), or -1 when it has ended.
double ThreadCpuSeconds(int Id)
{
    static const double tick = double(::sysconf(_SC_CLK_TCK));
    QFile f(QStringLiteral("/proc/self/task/%1/stat").arg(Id));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = f.readAll();
    // after the name in parentheses: the state is field 3, utime and stime fields 14 and 15
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 12 ? (fields[11].toDouble() + fields[12].toDouble()) / tick : -1;
}

// What the process spends over a measuring time, and what the service's threads (the relay's)
// spend of it: the threads that the service's start made.
struct TCpuMeter
{
    std::vector<int> Service;
    std::vector<double> Service0;
    double Process0 = 0;
    QElapsedTimer Clock;
    void Begin()
    {
        Process0 = CpuSeconds();
        Service0.clear();
        for (int id : Service)
            Service0.push_back(ThreadCpuSeconds(id));
        Clock.start();
    }
    double Seconds() const { return std::max(1e-3, double(Clock.elapsed()) / 1000); }
    double ProcessPct() const { return (CpuSeconds() - Process0) / Seconds() * 100; }
    double ServicePct() const
    {
        double seconds = 0;
        for (size_t i = 0; i < Service.size(); ++i)
            if (const double now = ThreadCpuSeconds(Service[i]); now >= 0 && Service0[i] >= 0)
                seconds += now - Service0[i];
        return seconds / Seconds() * 100;
    }
};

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
    bool Start(const QByteArray &Extra = QByteArray())
    {
        QFile script(Dir.filePath(QStringLiteral("server.pa")));
        if (!script.open(QIODevice::WriteOnly))
            return false;
        const QString socket = Dir.filePath(QStringLiteral("native"));
        script.write(("load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket + "\n").toUtf8());
        for (const char *name : {"MicA", "SpeakerA", "MicB", "SpeakerB"})
            script.write(QByteArray("load-module module-null-sink sink_name=") + name
                         + " sink_properties=device.description=" + name + "\n");
        script.write(Extra);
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
        if (!QFile::exists(socket))
            return false;
        for (const char *name : {"MicA", "SpeakerA", "MicB", "SpeakerB"})
            KeepAwake(name);
        return true;
    }
    // A null sink with no reader idles in blocks of 2 s, and a stream that joins it waits out
    // the block before it plays (a sound card's sink does not): a reader of each monitor at a
    // low latency keeps every sink running as a card's would.
    std::vector<std::unique_ptr<QProcess>> Awake;
    void KeepAwake(const char *Sink)
    {
        auto reader = std::make_unique<QProcess>();
        reader->setStandardOutputFile(QProcess::nullDevice());
        reader->start(QStringLiteral("parec"), {QStringLiteral("--raw"), QStringLiteral("--latency-msec=10"),
                                                QStringLiteral("--device=") + QLatin1String(Sink) + QStringLiteral(".monitor")});
        reader->waitForStarted();
        Awake.push_back(std::move(reader));
    }
    ~TPulse()
    {
        for (auto &reader : Awake) {
            reader->terminate();
            reader->waitForFinished(3000);
        }
        Server.terminate();
        Server.waitForFinished(3000);
    }
};

// A pipeline played on the system clock, as the engine's are.
void PlayOnSystemClock(GstElement *Pipeline)
{
    GstClock *clock = gst_system_clock_obtain();
    gst_pipeline_use_clock(GST_PIPELINE(Pipeline), clock);
    gst_object_unref(clock);
    SetSoundPipelineState(Pipeline, GST_STATE_PLAYING);
}

// A pipeline of the benchmark's own that may hold a sink of the sound server, made (its sink
// closed and given its device) and ended under the sound sinks' lock, as the engines' are: an
// engine that was stopped may still be ending its pipelines on its worker.
GstElement *LaunchSound(const char *Description, GError **Error = nullptr)
{
    const std::lock_guard lock(SoundSinksLock());
    return gst_parse_launch(Description, Error);
}

void EndSound(GstElement *Pipeline)
{
    SetSoundPipelineState(Pipeline, GST_STATE_NULL);
    gst_object_unref(Pipeline);
}

// The onsets of ticks in one stream of samples, as the appsink's streaming thread hands them
// over: a sample above the threshold after at least 100 ms below it, at its running time (ms).
struct TOnsets
{
    std::mutex Lock;
    std::vector<double> At;
    int Quiet = Rate;

    static GstFlowReturn OnSample(GstAppSink *Sink, gpointer Data)
    {
        auto *self = static_cast<TOnsets *>(Data);
        GstSample *s = gst_app_sink_pull_sample(Sink);
        if (!s)
            return GST_FLOW_EOS;
        GstBuffer *b = gst_sample_get_buffer(s);
        GstMapInfo map;
        if (GST_BUFFER_PTS_IS_VALID(b) && gst_buffer_map(b, &map, GST_MAP_READ)) {
            const auto *f = reinterpret_cast<const float *>(map.data);
            const size_t n = map.size / sizeof(float);
            const std::lock_guard lock(self->Lock);
            for (size_t i = 0; i < n; ++i) {
                if (std::fabs(f[i]) < 0.1f) {
                    ++self->Quiet;
                    continue;
                }
                if (self->Quiet >= Rate / 10)
                    self->At.push_back(double(GST_BUFFER_PTS(b)) / 1e6 + double(i) * 1000.0 / Rate);
                self->Quiet = 0;
            }
            gst_buffer_unmap(b, &map);
        }
        gst_sample_unref(s);
        return GST_FLOW_OK;
    }
    std::vector<double> Take()
    {
        const std::lock_guard lock(Lock);
        return At;
    }
};

// Mouth to ear (ms) of ticks played into the sink Mouth: each tick's onset on Mouth's monitor,
// which is what a microphone on that monitor hears, to its onset on Ear's monitor, which is what
// that speaker plays. Both monitors are read in one pipeline on the system clock, so that what
// reading them adds falls out of the difference; Qt's event loop runs meanwhile, as it does in
// the program. Ticks lost on the way are left out.
std::vector<double> MouthToEar(const char *Mouth, const char *Ear, int Ticks)
{
    const QByteArray source = " provide-clock=false buffer-time=40000 latency-time=5000 ! audioconvert ! "
                              "audio/x-raw,format=F32LE,rate=48000,channels=1 ! appsink sync=false name=";
    const QByteArray description =
        QByteArray("audiotestsrc is-live=true wave=ticks freq=250 tick-interval=500000000 volume=0.8 ! "
                   "audio/x-raw,rate=48000,channels=1 ! pulsesink provide-clock=false buffer-time=40000 "
                   "latency-time=10000 device=") + Mouth
        + " pulsesrc device=" + Mouth + ".monitor" + source + "mouth pulsesrc device=" + Ear + ".monitor" + source + "ear";
    GError *error = nullptr;
    GstElement *p = LaunchSound(description.constData(), &error);
    if (error) {
        g_error_free(error);
        return {};
    }
    TOnsets mouth, ear;
    for (auto [name, onsets] : {std::pair{"mouth", &mouth}, std::pair{"ear", &ear}}) {
        GstElement *sink = gst_bin_get_by_name(GST_BIN(p), name);
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = &TOnsets::OnSample;
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, onsets, nullptr);
        gst_object_unref(sink);
    }
    PlayOnSystemClock(p);
    QElapsedTimer t;
    t.start();
    while (int(mouth.Take().size()) < Ticks + 3 && t.elapsed() < Ticks * 500 + 5000)
        Pump(50);
    Pump(500); // the last tick's way to the ear
    EndSound(p);
    const std::vector<double> said = mouth.Take(), heard = ear.Take();
    std::vector<double> delays;
    // the first ticks may fall in the readers' start, while their timing settles
    for (size_t i = 2; i < said.size() && int(delays.size()) < Ticks; ++i) {
        const auto e = std::lower_bound(heard.begin(), heard.end(), said[i]);
        if (e != heard.end() && *e - said[i] < 450)
            delays.push_back(*e - said[i]);
    }
    return delays;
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

// The level of one frequency in the samples, in dB of full scale: its mean power over pieces of
// 100 ms, so that a jump of its phase (a lost packet, a speaker's resync) does not count as less.
double ToneDb(const std::vector<float> &Samples, double Hz)
{
    constexpr size_t Piece = Rate / 10;
    double sum = 0;
    size_t pieces = 0;
    for (size_t at = 0; at + Piece <= Samples.size(); at += Piece, ++pieces)
        sum += 4 * Power(std::vector<float>(Samples.begin() + qsizetype(at), Samples.begin() + qsizetype(at + Piece)), Hz)
               / double(Piece); // the amplitude's square
    return 10 * std::log10(std::max(pieces ? sum / double(pieces) : 0, 1e-12));
}

struct TTone
{
    double Hz = 0;
    double DropoutsPct = 0; // the share of 20 ms pieces at less than half the tone's usual level
};

TTone StrongestTone(const char *From, int Ms)
{
    const std::vector<float> samples = RecordMonitor(From, Ms);
    TTone tone;
    double bestPower = -1;
    for (double hz = 100; hz <= 2000; hz += 0.5)
        if (const double power = Power(samples, hz); power > bestPower)
            bestPower = power, tone.Hz = hz;
    constexpr size_t Piece = Rate / 50;
    std::vector<double> levels;
    for (size_t at = 0; at + Piece <= samples.size(); at += Piece) {
        double sum = 0;
        for (size_t i = at; i < at + Piece; ++i)
            sum += double(samples[i]) * samples[i];
        levels.push_back(std::sqrt(sum / Piece));
    }
    const double usual = Percentile(levels, 0.5);
    if (!levels.empty())
        tone.DropoutsPct = 100.0 * double(std::count_if(levels.begin(), levels.end(), [&](double l) { return l < usual / 2; }))
                           / double(levels.size());
    return tone;
}

// The strongest tone on B's speaker while a 440 Hz sine plays into A's microphone.
TTone ToneFromAToB()
{
    GstElement *sine = LaunchSound("audiotestsrc is-live=true wave=sine freq=440 volume=0.5 ! "
                                   "audio/x-raw,rate=48000,channels=1 ! pulsesink device=MicA");
    SetSoundPipelineState(sine, GST_STATE_PLAYING);
    Pump(800);
    const TTone tone = StrongestTone("SpeakerB", 2000);
    EndSound(sine);
    return tone;
}

// The bare pipelines of one party: its microphone's monitor to the peer and the peer's sound to
// its speaker (either may be left out), Opus over RTP through the relay, on one socket that
// joined it with the party's record; or sent straight to a local port (SendTo). The receiver's
// jitter buffer as JitterBuffer says, when set before Start.
struct TBareParty
{
    GstElement *Send = nullptr, *Receive = nullptr;
    GSocket *Socket = nullptr;
    QByteArray JitterBuffer = "rtpjitterbuffer latency=50 drop-on-latency=true";

    bool Start(const TAVCallTarget &T, const char *Mic, const char *Speaker, quint16 SendTo = 0)
    {
        Socket = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, nullptr);
        GInetAddress *any = g_inet_address_new_from_string("127.0.0.1");
        GSocketAddress *local = g_inet_socket_address_new(any, 0);
        g_socket_bind(Socket, local, TRUE, nullptr);
        GInetAddress *host = g_inet_address_new_from_string(T.Host.toLatin1().constData());
        GSocketAddress *relay = g_inet_socket_address_new(host, T.Port);
        const QByteArray join = "TVLJOIN " + QByteArray::number(T.CallId) + ' ' + T.CallUid.toLatin1();
        g_socket_send_to(Socket, relay, join.constData(), gsize(join.size()), nullptr, nullptr);
        g_object_unref(relay);
        g_object_unref(host);
        g_object_unref(local);
        g_object_unref(any);
        // the relay's answer to the join goes before the media
        g_socket_condition_timed_wait(Socket, G_IO_IN, 1000000, nullptr, nullptr);
        char buffer[64];
        while (g_socket_condition_check(Socket, G_IO_IN))
            g_socket_receive(Socket, buffer, sizeof buffer, nullptr, nullptr);
        if (Mic)
            Send = Launch(QByteArray("pulsesrc device=") + Mic
                          + ".monitor provide-clock=false buffer-time=40000 latency-time=10000 ! audioconvert ! "
                            "audioresample ! audio/x-raw,rate=48000,channels=1 ! opusenc bitrate=32000 frame-size=20 "
                            "audio-type=voice ! rtpopuspay pt=96 ! udpsink name=net host="
                          + (SendTo ? QByteArray("127.0.0.1") : T.Host.toLatin1()) + " port="
                          + QByteArray::number(SendTo ? SendTo : T.Port) + " sync=false async=false");
        if (Speaker)
            Receive = Launch(
                QByteArray("udpsrc name=net close-socket=false caps=\"application/x-rtp,media=audio,clock-rate=48000,"
                           "encoding-name=OPUS,payload=96\" ! ") + JitterBuffer
                + " ! rtpopusdepay ! opusdec plc=true ! audioconvert ! audioresample ! pulsesink device=" + Speaker
                + " provide-clock=false buffer-time=60000 latency-time=10000");
        return (!Mic || Send) && (!Speaker || Receive);
    }
    quint16 LocalPort() const
    {
        GSocketAddress *a = g_socket_get_local_address(Socket, nullptr);
        const quint16 port = a ? g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(a)) : 0;
        if (a)
            g_object_unref(a);
        return port;
    }
    GstElement *Launch(const QByteArray &Description)
    {
        GstElement *p = LaunchSound(Description.constData());
        if (!p)
            return nullptr;
        GstElement *net = gst_bin_get_by_name(GST_BIN(p), "net");
        g_object_set(net, "socket", Socket, nullptr);
        gst_object_unref(net);
        PlayOnSystemClock(p);
        return p;
    }
    ~TBareParty()
    {
        for (GstElement *p : {Send, Receive})
            if (p)
                EndSound(p);
        if (Socket)
            g_object_unref(Socket);
    }
};

// Two users of a service, whose relay drops LossPercent of the media, in an answered call.
struct TCallOnRelay : TBenchAnsweredCall
{
    TAVCallTarget Caller, Callee;

    bool Start(double LossPercent)
    {
        if (!TBenchAnsweredCall::Start([&](TServiceOptions &O) { O.MediaRelay.LossPercent = LossPercent; }))
            return false;
        if (ReadAVCallRecord(CallerRecord, Caller) && ReadAVCallRecord(CalleeRecord, Callee))
            return true;
        Error = QStringLiteral("a call record that does not read");
        return false;
    }
};

// GStreamer, the benchmark's sound server and an answered call on a relay that drops
// LossPercent of the media; false, with the benchmark skipped and told why, when one is missing.
bool StartCall(benchmark::State &State, TPulse &Pulse, TCallOnRelay &Call, double LossPercent)
{
    if (!AVMediaInit()) {
        State.SkipWithError("no GStreamer");
        return false;
    }
    if (!Pulse.Start()) {
        State.SkipWithError("no sound server (pulseaudio)");
        return false;
    }
    if (!Call.Start(LossPercent)) {
        State.SkipWithError(Call.Error.toStdString().c_str());
        return false;
    }
    return true;
}

// The two engines on the bench's devices (A's microphone the monitor of MicA and its speaker
// SpeakerA, B's the other two unless the echo cases name B another microphone), without echo
// cancellation unless B is given it, as the bare pipelines have none; the cameras named open
// with the call (none named: no camera).
void SetUpParties(TAVCallEngine &A, TAVCallEngine &B, const QString &CameraA = QString(),
                  const QString &CameraB = QString(), const QString &MicrophoneB = QStringLiteral("Monitor of MicB"),
                  bool EchoCancelB = false)
{
    TAVConfig ca, cb;
    ca.Microphone = QStringLiteral("Monitor of MicA");
    ca.Speaker = QStringLiteral("SpeakerA");
    ca.Camera = CameraA;
    cb.Microphone = MicrophoneB;
    cb.Speaker = QStringLiteral("SpeakerB");
    cb.Camera = CameraB;
    ca.EchoCancel = false;
    cb.EchoCancel = EchoCancelB;
    A.SetConfig(ca);
    B.SetConfig(cb);
    A.SetCamEnabled(!CameraA.isEmpty());
    B.SetCamEnabled(!CameraB.isEmpty());
}

// Until each party takes in the other's media, 10 s at most.
void AwaitConnected(TAVCallEngine &A, TAVCallEngine &B)
{
    QDeadlineTimer connected(10000);
    while (!(A.IsConnected() && B.IsConnected()) && !connected.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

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
    TPulse pulse;
    TCallOnRelay call;
    const std::vector<int> before = Threads();
    if (!StartCall(State, pulse, call, loss))
        return;
    const TAVCallTarget &ta = call.Caller, &tb = call.Callee;
    TCpuMeter meter;
    for (int id : Threads())
        if (std::find(before.begin(), before.end(), id) == before.end())
            meter.Service.push_back(id);

    for (auto _ : State) {
        // the measurement's own error, one monitor read twice, and its own CPU while it runs alone
        meter.Begin();
        const double own = Percentile(MouthToEar("SpeakerB", "SpeakerB", 6), 0.5);
        const double measuringPct = meter.ProcessPct() - meter.ServicePct();

        // the bare pipelines, A's microphone to B's speaker
        std::vector<double> bare;
        TTone bareTone;
        {
            TBareParty a, b;
            if (b.Start(tb, nullptr, "SpeakerB") && a.Start(ta, "MicA", nullptr, direct ? b.LocalPort() : 0)) {
                Pump(1000);
                bare = MouthToEar("MicA", "SpeakerB", 10);
                bareTone = ToneFromAToB();
            }
        }
        Pump(300);

        // the engine, both ways, with the cameras on
        TAVCallEngine ea, eb;
        SetUpParties(ea, eb, QStringLiteral("test:#FF0000"), QStringLiteral("test:#0000FF"));
        ea.Start(ta);
        eb.Start(tb);
        SetPaths(ea, eb, ta.CallId, direct);
        const qint64 relayed = call.Service->MediaRelay()->Forwarded();
        AwaitConnected(ea, eb);
        Pump(1500);
        const qint64 pictures = eb.PicturesReceived();
        meter.Begin();
        const std::vector<double> engine = MouthToEar("MicA", "SpeakerB", 10);
        const double seconds = meter.Seconds();
        const double fps = double(eb.PicturesReceived() - pictures) / seconds;
        const double processPct = meter.ProcessPct(), relayPct = meter.ServicePct();
        const double cpuPerParty = (processPct - relayPct - measuringPct) / 2;
        // a sine instead of the ticks: its pitch on B's speaker
        const TTone tone = ToneFromAToB();
        const QSize size = eb.RemotePicture().size();
        ea.Stop();
        eb.Stop();

        const double median = Percentile(engine, 0.5), bareMedian = Percentile(bare, 0.5);
        State.SetIterationTime(seconds);
        State.counters["mouth_to_ear_median_ms"] = median;
        State.counters["mouth_to_ear_p90_ms"] = Percentile(engine, 0.9);
        State.counters["bare_median_ms"] = bareMedian;
        State.counters["bare_p90_ms"] = Percentile(bare, 0.9);
        State.counters["bare_ticks_found"] = double(bare.size());
        State.counters["probe_error_ms"] = own;
        State.counters["ratio"] = bareMedian > 0 ? median / bareMedian : 0;
        State.counters["ticks_found"] = double(engine.size());
        State.counters["fps_received"] = fps;
        State.counters["picture_width"] = size.width();
        State.counters["cpu_pct_per_party"] = cpuPerParty;
        State.counters["cpu_pct_process"] = processPct;
        State.counters["cpu_pct_relay"] = relayPct;
        State.counters["cpu_pct_measuring"] = measuringPct;
        State.counters["tone_hz"] = tone.Hz;
        State.counters["tone_dropouts_pct"] = tone.DropoutsPct;
        State.counters["bare_tone_dropouts_pct"] = bareTone.DropoutsPct;
        State.counters["relay_forwarded"] = double(call.Service->MediaRelay()->Forwarded() - relayed);
    }
}

// Echo: B's microphone is the monitor of B's speaker, so that what A says comes back to A as it
// would from a room, on a path that stays the same (a loop-back module between two sinks moved
// its delay between 45 and 120 ms, which no canceller follows): a 440 Hz tone (signal 0) or
// pink noise (signal 1), nearer to speech. Its level on A's speaker through the bare pipelines (no
// cancellation: the echo path itself), then through the engine with B's echo cancellation off
// and on (A's is off in both: a sine is its own echo, and A's canceller would take A's tone out
// of A's microphone). Counters in dB of full scale (the tone's, or all the noise's): what B
// hears, the echo on A's speaker, and the attenuation, off less on.
void BM_EchoCancellation(benchmark::State &State)
{
    const bool noise = State.range(0) == 1;
    TPulse pulse;
    TCallOnRelay call;
    if (!StartCall(State, pulse, call, 0))
        return;
    GstElement *sine = gst_parse_launch(noise ? "audiotestsrc is-live=true wave=pink-noise volume=0.5 ! "
                                                "audio/x-raw,rate=48000,channels=1 ! pulsesink device=MicA"
                                              : "audiotestsrc is-live=true wave=sine freq=440 volume=0.5 ! "
                                                "audio/x-raw,rate=48000,channels=1 ! pulsesink device=MicA",
                                        nullptr);
    gst_element_set_state(sine, GST_STATE_PLAYING);
    const auto level = [noise](const std::vector<float> &Samples) {
        if (!noise)
            return ToneDb(Samples, 440);
        double sum = 0;
        for (float x : Samples)
            sum += double(x) * x;
        return 10 * std::log10(std::max(sum / double(std::max<size_t>(1, Samples.size())), 1e-12));
    };
    struct TLevels
    {
        double Near = 0, Echo = 0;
    };
    const auto levels = [&](int SettleMs) {
        Pump(SettleMs);
        TLevels l;
        l.Near = level(RecordMonitor("SpeakerB", 2000));
        l.Echo = level(RecordMonitor("SpeakerA", 3000));
        return l;
    };
    const auto engine = [&](bool EchoCancel) {
        TAVCallEngine ea, eb;
        SetUpParties(ea, eb, QString(), QString(), QStringLiteral("Monitor of SpeakerB"), EchoCancel);
        ea.Start(call.Caller);
        eb.Start(call.Callee);
        // the canceller learns the echo's path in a few seconds
        const TLevels l = levels(5000);
        ea.Stop();
        eb.Stop();
        Pump(300);
        return l;
    };
    for (auto _ : State) {
        QElapsedTimer t;
        t.start();
        TLevels bare;
        {
            TBareParty a, b;
            if (a.Start(call.Caller, "MicA", "SpeakerA") && b.Start(call.Callee, "SpeakerB", "SpeakerB"))
                bare = levels(1500);
        }
        Pump(300);
        const TLevels off = engine(false), on = engine(true);
        State.SetIterationTime(double(t.elapsed()) / 1000);
        State.counters["bare_on_b_db"] = bare.Near;
        State.counters["bare_echo_on_a_db"] = bare.Echo;
        State.counters["on_b_db"] = on.Near;
        State.counters["echo_off_on_a_db"] = off.Echo;
        State.counters["echo_on_on_a_db"] = on.Echo;
        State.counters["attenuation_db"] = off.Echo - on.Echo;
    }
    gst_element_set_state(sine, GST_STATE_NULL);
    gst_object_unref(sine);
}


// The first seconds of a call: the share of B's speaker's 10 ms pieces that are digital silence
// (every sample 0: what the sound server plays where the call gave it nothing in time), from
// 1 s after the call connects over the next 10 s, while a 440 Hz sine plays into A's microphone;
// 3 s after the connect a second program's stream at 10 ms latency joins B's speaker (a player of
// digital silence, which leaves the count alone), as a notification would. B's speaker is
// recorded from before the call. For the engine (connected: its first media from the peer) and
// for the bare pipelines through the same relay (connected: both started), with the plain jitter
// buffer of 50 ms (the baseline) and with it dropping what exceeds its latency.
struct TSilentPieces
{
    std::mutex Lock;
    std::vector<std::pair<qint64, bool>> Pieces; // the monotonic time (µs) each was heard, silent
    std::vector<float> Piece;

    static GstFlowReturn OnSample(GstAppSink *Sink, gpointer Data)
    {
        auto *self = static_cast<TSilentPieces *>(Data);
        GstSample *s = gst_app_sink_pull_sample(Sink);
        if (!s)
            return GST_FLOW_EOS;
        const qint64 now = g_get_monotonic_time();
        GstBuffer *b = gst_sample_get_buffer(s);
        GstMapInfo map;
        if (gst_buffer_map(b, &map, GST_MAP_READ)) {
            const auto *f = reinterpret_cast<const float *>(map.data);
            const size_t n = map.size / sizeof(float);
            const std::lock_guard lock(self->Lock);
            for (size_t i = 0; i < n; ++i) {
                self->Piece.push_back(f[i]);
                if (self->Piece.size() < size_t(Rate / 100))
                    continue;
                const bool silent = std::all_of(self->Piece.begin(), self->Piece.end(), [](float x) { return x == 0.0f; });
                self->Pieces.push_back({now - qint64(n - 1 - i) * 1000000 / Rate, silent});
                self->Piece.clear();
            }
            gst_buffer_unmap(b, &map);
        }
        gst_sample_unref(s);
        return GST_FLOW_OK;
    }
    // The share of silent pieces heard from From for Ms (%); -1 when none was heard then.
    double SilentPct(qint64 From, int Ms)
    {
        const std::lock_guard lock(Lock);
        int n = 0, silent = 0;
        for (const auto &[at, quiet] : Pieces)
            if (at >= From && at < From + qint64(Ms) * 1000) {
                ++n;
                silent += quiet;
            }
        return n ? 100.0 * silent / n : -1;
    }
};

// The pieces of a sink's monitor as it plays, from now until the recorder goes.
struct TSilenceRecorder
{
    GstElement *Pipeline = nullptr;
    TSilentPieces Pieces;
    explicit TSilenceRecorder(const char *Sink)
    {
        const QByteArray description = QByteArray("pulsesrc device=") + Sink
                                       + ".monitor ! audioconvert ! audio/x-raw,format=F32LE,rate=48000,channels=1 ! "
                                         "appsink name=out sync=false";
        Pipeline = gst_parse_launch(description.constData(), nullptr);
        GstElement *out = gst_bin_get_by_name(GST_BIN(Pipeline), "out");
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = &TSilentPieces::OnSample;
        gst_app_sink_set_callbacks(GST_APP_SINK(out), &callbacks, &Pieces, nullptr);
        gst_object_unref(out);
        gst_element_set_state(Pipeline, GST_STATE_PLAYING);
        // until it hears the sink (whose pieces then come 10 ms apart)
        QDeadlineTimer deadline(5000);
        while (!deadline.hasExpired() && Pieces.SilentPct(0, INT_MAX) < 0)
            Pump(20);
    }
    ~TSilenceRecorder()
    {
        gst_element_set_state(Pipeline, GST_STATE_NULL);
        gst_object_unref(Pipeline);
    }
};

// Another program's stream of digital silence into the sink at 10 ms latency, for as long as it lives.
struct TJoiningStream
{
    QProcess Player;
    explicit TJoiningStream(const char *Sink)
    {
        Player.setStandardInputFile(QStringLiteral("/dev/zero"));
        Player.start(QStringLiteral("pacat"), {QStringLiteral("--raw"), QStringLiteral("--latency-msec=10"),
                                               QStringLiteral("--device=") + QLatin1String(Sink)});
        Player.waitForStarted();
    }
    ~TJoiningStream()
    {
        Player.terminate();
        Player.waitForFinished(3000);
    }
};

void BM_CallStartsWhole(benchmark::State &State)
{
    TPulse pulse;
    TCallOnRelay call;
    if (!StartCall(State, pulse, call, 0))
        return;
    GstElement *sine = gst_parse_launch("audiotestsrc is-live=true wave=sine freq=440 volume=0.5 ! "
                                        "audio/x-raw,rate=48000,channels=1 ! pulsesink device=MicA",
                                        nullptr);
    gst_element_set_state(sine, GST_STATE_PLAYING);
    constexpr int JoinMs = 3000, FromMs = 1000, ForMs = 10000;
    // the call's measuring time after Connected (µs, monotonic), with the join at JoinMs
    const auto measure = [&](qint64 Connected) {
        std::unique_ptr<TJoiningStream> joined;
        while ((g_get_monotonic_time() - Connected) / 1000 < FromMs + ForMs + 300) {
            if (!joined && (g_get_monotonic_time() - Connected) / 1000 >= JoinMs)
                joined = std::make_unique<TJoiningStream>("SpeakerB");
            Pump(20);
        }
    };
    const auto bare = [&](const QByteArray &JitterBuffer) {
        TSilenceRecorder recorder("SpeakerB");
        TBareParty a, b;
        b.JitterBuffer = JitterBuffer;
        if (!b.Start(call.Callee, nullptr, "SpeakerB") || !a.Start(call.Caller, "MicA", nullptr))
            return -1.0;
        const qint64 connected = g_get_monotonic_time();
        measure(connected);
        return recorder.Pieces.SilentPct(connected + FromMs * 1000, ForMs);
    };
    for (auto _ : State) {
        QElapsedTimer t;
        t.start();
        const double plain = bare("rtpjitterbuffer latency=50");
        Pump(300);
        const double dropping = bare("rtpjitterbuffer latency=50 drop-on-latency=true");
        Pump(300);
        double engine = -1;
        {
            TSilenceRecorder recorder("SpeakerB");
            TAVCallEngine ea, eb;
            SetUpParties(ea, eb);
            ea.Start(call.Caller);
            eb.Start(call.Callee);
            QDeadlineTimer connected(10000);
            while (!eb.IsConnected() && !connected.hasExpired())
                QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            const qint64 at = g_get_monotonic_time();
            if (eb.IsConnected()) {
                measure(at);
                engine = recorder.Pieces.SilentPct(at + FromMs * 1000, ForMs);
            }
            ea.Stop();
            eb.Stop();
        }
        State.SetIterationTime(double(t.elapsed()) / 1000);
        State.counters["silent_pct"] = engine;
        State.counters["bare_silent_pct"] = plain;
        State.counters["bare_dropping_silent_pct"] = dropping;
    }
    gst_element_set_state(sine, GST_STATE_NULL);
    gst_object_unref(sine);
}

// The bare picture pipelines of the slow path, a plain VP8 stream over RTP: A's moving camera at
// 640x480, encoded as the engine's encoder encodes at the rate it starts at (600 kbit/s), through
// the relay on A's joined socket to B's jitter buffer (its wait as long as the engine's) and
// decoder, with no feedback: no resent packets, no keyframe requests (a keyframe every second).
// Counts the pictures that B decodes.
struct TBarePicture
{
    TBareParty A, B; // their sockets, joined to the relay
    GstElement *Send = nullptr, *Receive = nullptr;
    std::atomic<qint64> Pictures{0};

    bool Start(const TAVCallTarget &TA, const TAVCallTarget &TB)
    {
        if (!B.Start(TB, nullptr, nullptr) || !A.Start(TA, nullptr, nullptr))
            return false;
        Receive = B.Launch("udpsrc name=net close-socket=false caps=\"application/x-rtp,media=video,clock-rate=90000,"
                           "encoding-name=VP8,payload=97\" ! rtpjitterbuffer latency=400 ! rtpvp8depay "
                           "wait-for-keyframe=true ! vp8dec threads=1 ! fakesink name=out sync=false async=false");
        GstElement *camera = TAVDevices::CreateElement(TAVDevices::Cameras, QString::fromLatin1(MovingCameraName));
        Send = gst_parse_launch(
            ("videoconvert name=in ! videoscale ! videorate ! video/x-raw,format=I420,width=640,height=480,framerate=30/1 ! "
             "queue max-size-buffers=2 leaky=downstream ! vp8enc threads=1 deadline=1 cpu-used=8 end-usage=cbr "
             "target-bitrate=600000 buffer-size=1000 buffer-initial-size=500 buffer-optimal-size=600 lag-in-frames=0 "
             "error-resilient=partitions keyframe-max-dist=30 ! rtpvp8pay pt=97 mtu=1200 picture-id-mode=15-bit ! "
             "udpsink name=net sync=false async=false host=" + TA.Host.toLatin1() + " port=" + QByteArray::number(TA.Port))
                .constData(),
            nullptr);
        if (!Receive || !Send || !camera) {
            if (camera)
                gst_object_unref(camera);
            return false;
        }
        GstElement *in = gst_bin_get_by_name(GST_BIN(Send), "in"), *net = gst_bin_get_by_name(GST_BIN(Send), "net");
        gst_bin_add(GST_BIN(Send), camera);
        const bool linked = gst_element_link(camera, in);
        g_object_set(net, "socket", A.Socket, nullptr);
        gst_object_unref(in);
        gst_object_unref(net);
        GstElement *out = gst_bin_get_by_name(GST_BIN(Receive), "out");
        GstPad *pad = gst_element_get_static_pad(out, "sink");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER,
                          +[](GstPad *, GstPadProbeInfo *, gpointer Data) -> GstPadProbeReturn {
                              static_cast<std::atomic<qint64> *>(Data)->fetch_add(1);
                              return GST_PAD_PROBE_OK;
                          },
                          &Pictures, nullptr);
        gst_object_unref(pad);
        gst_object_unref(out);
        PlayOnSystemClock(Send);
        return linked;
    }
    ~TBarePicture()
    {
        for (GstElement *p : {Send, Receive})
            if (p)
                EndSound(p);
    }
};

// A slow path: the relay holds each party to RateKbit (its test option: a short queue before a
// link of that rate, which drops what overflows it) and drops LossPercent of the media at
// random. A's camera is a moving picture (the test camera among the system's cameras), which
// costs the picture's encoder what a camera does (a test picture of one colour costs it next to
// nothing); B's a test picture. The sound from A to B, the bare pipelines' on the same path
// first: a 440 Hz sine into MicA, B's speaker recorded for 6 s, and the share of 20 ms pieces
// in which the tone dropped out; and the pictures that B decodes per second meanwhile, once the
// call has run for a few seconds, against the bare picture pipelines on the same path
// (TBarePicture) over as long.
void BM_CallOnASlowPath(benchmark::State &State)
{
    const qint64 rateKbit = State.range(0);
    const double loss = double(State.range(1));
    constexpr int SettleMs = 6000, MeasureMs = 6000;
    if (!AVMediaInit()) {
        State.SkipWithError("no GStreamer");
        return;
    }
    static const bool camera = TaveloMovingCameraRegister();
    if (!camera) {
        State.SkipWithError("the moving test camera cannot be registered");
        return;
    }
    TPulse pulse;
    if (!pulse.Start()) {
        State.SkipWithError("no sound server (pulseaudio)");
        return;
    }
    TCallOnRelay call;
    if (!call.TBenchAnsweredCall::Start([&](TServiceOptions &O) {
            O.MediaRelay.LossPercent = loss;
            O.MediaRelay.RateBitsPerSecond = rateKbit * 1000;
        })
        || !ReadAVCallRecord(call.CallerRecord, call.Caller) || !ReadAVCallRecord(call.CalleeRecord, call.Callee)) {
        State.SkipWithError(call.Error.isEmpty() ? "a call record that does not read" : call.Error.toStdString().c_str());
        return;
    }
    // The tone on B's speaker over the measuring time, while a sine plays into MicA.
    const auto tone = [] {
        GstElement *sine = LaunchSound("audiotestsrc is-live=true wave=sine freq=440 volume=0.5 ! "
                                       "audio/x-raw,rate=48000,channels=1 ! pulsesink device=MicA");
        SetSoundPipelineState(sine, GST_STATE_PLAYING);
        Pump(800);
        const TTone t = StrongestTone("SpeakerB", MeasureMs);
        EndSound(sine);
        return t;
    };
    for (auto _ : State) {
        TTone bareTone;
        {
            TBareParty a, b;
            if (b.Start(call.Callee, nullptr, "SpeakerB") && a.Start(call.Caller, "MicA", nullptr)) {
                Pump(1000);
                bareTone = tone();
            }
        }
        // the bare picture pipelines, after as long a start as the engine's, on sockets of their
        // own, which the relay takes for the parties once their last ones were quiet for 6 s
        Pump(6500);
        double bareFps = 0;
        {
            TBarePicture bare;
            if (bare.Start(call.Caller, call.Callee)) {
                Pump(SettleMs);
                const qint64 before = bare.Pictures.load();
                Pump(MeasureMs);
                bareFps = double(bare.Pictures.load() - before) * 1000 / MeasureMs;
            }
        }
        Pump(300);

        TAVCallEngine ea, eb;
        SetUpParties(ea, eb, QString::fromLatin1(MovingCameraName), QStringLiteral("test:#0000FF"));
        ea.Start(call.Caller);
        eb.Start(call.Callee);
        SetPaths(ea, eb, call.Caller.CallId, false);
        AwaitConnected(ea, eb);
        Pump(SettleMs);
        const qint64 forwarded = call.Service->MediaRelay()->Forwarded(), dropped = call.Service->MediaRelay()->Dropped();
        const qint64 pictures = eb.PicturesReceived();
        QElapsedTimer t;
        t.start();
        const TTone engineTone = tone();
        const double seconds = double(t.elapsed()) / 1000;
        const double fps = double(eb.PicturesReceived() - pictures) / seconds;
        const QSize size = eb.RemotePicture().size();
        const qint64 sent = call.Service->MediaRelay()->Forwarded() - forwarded,
                     lost = call.Service->MediaRelay()->Dropped() - dropped;
        ea.Stop();
        eb.Stop();

        State.SetIterationTime(seconds);
        State.counters["fps_received"] = fps;
        State.counters["bare_fps_received"] = bareFps;
        State.counters["picture_width"] = size.width();
        State.counters["tone_hz"] = engineTone.Hz;
        State.counters["tone_dropouts_pct"] = engineTone.DropoutsPct;
        State.counters["bare_tone_dropouts_pct"] = bareTone.DropoutsPct;
        State.counters["relay_dropped_pct"] = sent + lost > 0 ? 100.0 * double(lost) / double(sent + lost) : 0;
    }
}

// ---- echo on a room's path ----

// A voice played into a sink: random chirps (sweeps of 150-350 ms between random frequencies of
// 250-3500 Hz, 40-200 ms apart, none the same in a minute: a voice that never repeats, so that no
// canceller finds it again at a lag of its own), pink noise, or a vowel (the harmonics of 200 Hz
// up to 3 kHz, falling as 1/k).
enum class TVoiceKind { Chirps, Pink, Vowel };

struct TVoice
{
    GstElement *Pipeline = nullptr;
    std::vector<float> Samples;
    size_t At = 0;
    guint64 Pushed = 0;

    static std::vector<float> Make(TVoiceKind Kind)
    {
        std::vector<float> s(size_t(Rate) * 60);
        std::mt19937 rng(7);
        const auto uniform = [&](double Lo, double Hi) { return std::uniform_real_distribution<double>(Lo, Hi)(rng); };
        if (Kind == TVoiceKind::Vowel) {
            double peak = 0;
            std::vector<double> phase(15);
            for (double &p : phase)
                p = uniform(0, 2 * M_PI);
            for (size_t i = 0; i < s.size(); ++i) {
                double x = 0;
                for (int k = 1; k <= 15; ++k)
                    x += std::sin(2 * M_PI * 200 * k * double(i) / Rate + phase[k - 1]) / k;
                s[i] = float(x);
                peak = std::max(peak, std::fabs(x));
            }
            for (float &x : s)
                x = float(x * 0.3 / peak);
            return s;
        }
        size_t at = 0;
        while (at < s.size()) {
            const size_t length = size_t(uniform(0.15, 0.35) * Rate);
            const double f0 = std::exp(uniform(std::log(250.0), std::log(3500.0)));
            const double f1 = std::exp(uniform(std::log(250.0), std::log(3500.0)));
            double phase = 0;
            for (size_t i = 0; i < length && at + i < s.size(); ++i) {
                const double t = double(i) / double(length);
                phase += 2 * M_PI * f0 * std::pow(f1 / f0, t) / Rate;
                const double fade = std::min({1.0, double(i) / (Rate / 100), double(length - i) / (Rate / 100)});
                s[at + i] = float(0.3 * fade * std::sin(phase));
            }
            at += length + size_t(uniform(0.04, 0.2) * Rate);
        }
        return s;
    }

    bool Start(TVoiceKind Kind, const char *Sink)
    {
        Stop();
        if (Kind == TVoiceKind::Pink) {
            Pipeline = gst_parse_launch((QByteArray("audiotestsrc is-live=true wave=pink-noise volume=0.25 ! "
                                                    "audio/x-raw,rate=48000,channels=1 ! pulsesink device=") + Sink)
                                            .constData(),
                                        nullptr);
        } else {
            if (Samples.empty())
                Samples = Make(Kind);
            Pipeline = gst_parse_launch((QByteArray("appsrc name=src format=time caps=audio/x-raw,format=F32LE,rate=48000,"
                                                    "channels=1,layout=interleaved ! audioconvert ! pulsesink device=")
                                         + Sink)
                                            .constData(),
                                        nullptr);
            if (Pipeline) {
                GstElement *src = gst_bin_get_by_name(GST_BIN(Pipeline), "src");
                GstAppSrcCallbacks callbacks{};
                callbacks.need_data = [](GstAppSrc *Src, guint, gpointer Data) {
                    auto *self = static_cast<TVoice *>(Data);
                    constexpr size_t Piece = Rate / 50;
                    GstBuffer *b = gst_buffer_new_allocate(nullptr, Piece * sizeof(float), nullptr);
                    GstMapInfo map;
                    gst_buffer_map(b, &map, GST_MAP_WRITE);
                    auto *f = reinterpret_cast<float *>(map.data);
                    for (size_t i = 0; i < Piece; ++i, self->At = (self->At + 1) % self->Samples.size())
                        f[i] = self->Samples[self->At];
                    gst_buffer_unmap(b, &map);
                    GST_BUFFER_PTS(b) = gst_util_uint64_scale(self->Pushed, GST_SECOND, Rate);
                    GST_BUFFER_DURATION(b) = gst_util_uint64_scale(Piece, GST_SECOND, Rate);
                    self->Pushed += Piece;
                    gst_app_src_push_buffer(Src, b);
                };
                gst_app_src_set_callbacks(GST_APP_SRC(src), &callbacks, this, nullptr);
                gst_object_unref(src);
            }
        }
        if (!Pipeline)
            return false;
        gst_element_set_state(Pipeline, GST_STATE_PLAYING);
        return true;
    }
    void Stop()
    {
        if (!Pipeline)
            return;
        gst_element_set_state(Pipeline, GST_STATE_NULL);
        gst_object_unref(Pipeline);
        Pipeline = nullptr;
        Pushed = 0;
    }
    ~TVoice() { Stop(); }
};

// A room's echo path on the benchmark's sound server: what B's speaker plays reaches B's
// microphone's sink 30 ms later (the loop-back module of the sound server). The module keeps its
// latency by changing its resampling rate all the time (every 10 s by default): the echo's delay
// then moves by about 0.1 ms a second and steps by some 6 ms every 10 s or so, as between a
// speaker and a microphone on two clocks that drift apart fast (measured on pink noise). With
// OneClock it resamples at one rate, as in a room whose speaker and microphone share a clock:
// the delay holds to the sample, but for one step of its own (2-70 ms) 8-9 s after it opens.
struct TRoom
{
    QByteArray Module;
    bool OneClock = false;
    bool Open()
    {
        QStringList args = {QStringLiteral("load-module"), QStringLiteral("module-loopback"),
                            QStringLiteral("source=SpeakerB.monitor"), QStringLiteral("sink=MicB"),
                            QStringLiteral("latency_msec=30")};
        if (OneClock)
            args << QStringLiteral("adjust_time=0");
        QProcess pactl;
        pactl.start(QStringLiteral("pactl"), args);
        pactl.waitForFinished(5000);
        Module = pactl.readAllStandardOutput().trimmed();
        return !Module.isEmpty();
    }
    void Close()
    {
        if (Module.isEmpty())
            return;
        QProcess::execute(QStringLiteral("pactl"), {QStringLiteral("unload-module"), QString::fromLatin1(Module)});
        Module.clear();
    }
    ~TRoom() { Close(); }
};

// The mean power of the samples, in dB of full scale.
double LevelDb(const float *Samples, size_t Count)
{
    double sum = 0;
    for (size_t i = 0; i < Count; ++i)
        sum += double(Samples[i]) * Samples[i];
    return 10 * std::log10(std::max(sum / double(std::max<size_t>(1, Count)), 1e-12));
}

// The power of the vowel's harmonics in the samples, in dB of full scale.
double VowelDb(const std::vector<float> &Samples)
{
    double sum = 0;
    for (int k = 1; k <= 15; ++k)
        sum += std::pow(10, ToneDb(Samples, 200 * k) / 10);
    return 10 * std::log10(std::max(sum, 1e-12));
}

// B's side of the bare pipelines with the canceller as GStreamer's own elements are meant to be
// used: one pipeline, its echo probe just before the speaker and the canceller just after the
// microphone, on one socket that joined the relay.
struct TBareCancellingParty : TBareParty
{
    bool Start(const TAVCallTarget &T, const char *Mic, const char *Speaker)
    {
        if (!TBareParty::Start(T, nullptr, nullptr))
            return false;
        static std::atomic<int> serial{0};
        const QByteArray probe = "bare-echo-probe-" + QByteArray::number(serial.fetch_add(1));
        const QByteArray raw = " ! audioconvert ! audioresample ! audio/x-raw,format=S16LE,rate=48000,channels=1 ! ";
        Receive = gst_parse_launch(
            (QByteArray("udpsrc name=net close-socket=false caps=\"application/x-rtp,media=audio,clock-rate=48000,"
                        "encoding-name=OPUS,payload=96\" ! rtpjitterbuffer latency=50 drop-on-latency=true ! "
                        "rtpopusdepay ! opusdec plc=true") + raw + "webrtcechoprobe name=" + probe
             + " ! audioconvert ! pulsesink device=" + Speaker
             + " provide-clock=false buffer-time=60000 latency-time=10000 pulsesrc device=" + Mic
             + ".monitor provide-clock=false buffer-time=40000 latency-time=10000" + raw + "webrtcdsp probe=" + probe
             + " echo-cancel=true noise-suppression=false gain-control=false voice-detection=false ! audioconvert ! "
               "opusenc bitrate=32000 frame-size=20 audio-type=voice ! rtpopuspay pt=96 ! udpsink name=out host="
             + T.Host.toLatin1() + " port=" + QByteArray::number(T.Port) + " sync=false async=false")
                .constData(),
            nullptr);
        if (!Receive)
            return false;
        for (const char *name : {"net", "out"}) {
            GstElement *e = gst_bin_get_by_name(GST_BIN(Receive), name);
            g_object_set(e, "socket", Socket, nullptr);
            gst_object_unref(e);
        }
        PlayOnSystemClock(Receive);
        return true;
    }
};

// Who takes B's echo out of what B sends: nobody (the engine with B's canceller off), the
// engine, or the bare pipelines' canceller.
enum class TCanceller { Off, Engine, Bare };

// Measure, inside a call between A (no canceller: a canceller of A's own would take A's voice out
// of what A sends, and less would come back) and B, whose microphone is the monitor of MicB and
// whose speaker is SpeakerB, once the call carries sound. False when it never did.
bool InEchoCall(TCallOnRelay &Call, TCanceller Canceller, const std::function<void()> &Measure)
{
    bool connected = false;
    if (Canceller == TCanceller::Bare) {
        TBareParty a;
        TBareCancellingParty b;
        if (a.Start(Call.Caller, "MicA", "SpeakerA") && b.Start(Call.Callee, "MicB", "SpeakerB")) {
            connected = true;
            Pump(500); // the bare pipelines have no "connected": their first packets, as the engine's
            Measure();
        }
    } else {
        TAVCallEngine ea, eb;
        SetUpParties(ea, eb, QString(), QString(), QStringLiteral("Monitor of MicB"),
                     Canceller == TCanceller::Engine);
        ea.Start(Call.Caller);
        eb.Start(Call.Callee);
        AwaitConnected(ea, eb);
        connected = ea.IsConnected() && eb.IsConnected();
        if (connected)
            Measure();
        ea.Stop();
        eb.Stop();
    }
    Pump(300);
    return connected;
}

constexpr int EchoWindowMs = 500, EchoHeardMs = 7000, EchoSettledMs = 5000;

// Echo on a room's path: B's speaker is heard by B's microphone through the sound server's loop-
// back module (30 ms from SpeakerB's monitor to MicB), there from the call's start (path 0) or
// opened 3 s into the call (path 1), its delay moving as the loop-back module keeps its latency
// (clock 0) or held (clock 1, the module at one rate); A speaks, in random chirps (signal 0) or
// pink noise (signal 1). A's speaker is recorded for 7 s from the moment the path is there (the
// call's sound flowing, or the path opened), in pieces of 0.5 s. The echo without cancellation is the level of
// A's speaker from 5 s to 7 s in two calls with B's canceller off; then over Calls calls, with
// the engine's canceller and with the bare pipelines' (GStreamer's elements as they are meant to
// be used, one pipeline), the attenuation over that same time (the echo without cancellation
// less what is left), and the time from which every piece is 30 dB or more below the echo
// without cancellation ("never": 99). Counters in dB of full scale, dB and s: min and median
// over the calls, and the calls in which the attenuation reached 30 dB.
void BM_EchoOnARoomsPath(benchmark::State &State)
{
    const auto signal = State.range(0) == 0 ? TVoiceKind::Chirps : TVoiceKind::Pink;
    const bool midCall = State.range(1) != 0;
    const int calls = int(State.range(2));
    TPulse pulse;
    TCallOnRelay call;
    if (!StartCall(State, pulse, call, 0))
        return;
    TVoice mouth;
    if (!mouth.Start(signal, "MicA")) {
        State.SkipWithError("no voice for A");
        return;
    }
    TRoom room;
    room.OneClock = State.range(3) != 0;
    // A's speaker in pieces, from the path's opening; and what B heard of A, once.
    const auto heard = [&](TCanceller Canceller, double *OnB) {
        std::vector<float> samples;
        if (!midCall && !room.Open())
            return samples;
        InEchoCall(call, Canceller, [&] {
            if (midCall) {
                Pump(3000);
                if (!room.Open())
                    return;
            }
            samples = RecordMonitor("SpeakerA", EchoHeardMs);
            if (OnB) {
                const std::vector<float> b = RecordMonitor("SpeakerB", 1000);
                *OnB = LevelDb(b.data(), b.size());
            }
        });
        room.Close();
        return samples;
    };
    const auto settled = [](const std::vector<float> &Samples) {
        const size_t from = size_t(Rate) * EchoSettledMs / 1000;
        return Samples.size() > from ? LevelDb(Samples.data() + from, Samples.size() - from) : 0.0;
    };
    struct TFigures
    {
        std::vector<double> Attenuation, Settle;
    };
    const auto cancelled = [&](TCanceller Canceller, double Off, double *OnB) {
        TFigures f;
        for (int i = 0; i < calls; ++i) {
            const std::vector<float> s = heard(Canceller, i == 0 ? OnB : nullptr);
            if (s.empty())
                continue;
            f.Attenuation.push_back(Off - settled(s));
            // the first piece from which all are 30 dB below the echo without cancellation
            constexpr size_t Piece = size_t(Rate) * EchoWindowMs / 1000;
            double from = 99;
            for (size_t at = s.size() / Piece * Piece; at >= Piece; at -= Piece) {
                if (Off - LevelDb(s.data() + at - Piece, Piece) < 30)
                    break;
                from = double(at - Piece) / Rate;
            }
            f.Settle.push_back(from);
            std::fprintf(stderr, "bench_call: %s call %d: %.1f dB, 30 dB from %.1f s\n",
                         Canceller == TCanceller::Engine ? "engine" : "bare", i + 1, f.Attenuation.back(), from);
        }
        return f;
    };
    for (auto _ : State) {
        QElapsedTimer t;
        t.start();
        std::vector<double> offs;
        for (int i = 0; i < 2; ++i)
            if (const std::vector<float> s = heard(TCanceller::Off, nullptr); !s.empty())
                offs.push_back(std::pow(10, settled(s) / 10));
        if (offs.empty()) {
            State.SkipWithError("no call carried sound");
            break;
        }
        const double off = 10 * std::log10((offs.front() + offs.back()) / 2);
        double onB = 0;
        const TFigures engine = cancelled(TCanceller::Engine, off, &onB);
        const TFigures bare = cancelled(TCanceller::Bare, off, nullptr);
        State.SetIterationTime(double(t.elapsed()) / 1000);
        const auto reached = [](const std::vector<double> &A) {
            return double(std::count_if(A.begin(), A.end(), [](double a) { return a >= 30; }));
        };
        State.counters["echo_off_db"] = off;
        State.counters["on_b_db"] = onB;
        State.counters["calls"] = double(engine.Attenuation.size());
        State.counters["atten_min_db"] = Percentile(engine.Attenuation, 0);
        State.counters["atten_median_db"] = Percentile(engine.Attenuation, 0.5);
        State.counters["calls_30db"] = reached(engine.Attenuation);
        State.counters["settle_median_s"] = Percentile(engine.Settle, 0.5);
        State.counters["settle_max_s"] = Percentile(engine.Settle, 1);
        State.counters["bare_atten_min_db"] = Percentile(bare.Attenuation, 0);
        State.counters["bare_atten_median_db"] = Percentile(bare.Attenuation, 0.5);
        State.counters["bare_calls_30db"] = reached(bare.Attenuation);
    }
}

// Double talk on a room's path (there from the start): A speaks (chirps, signal 0, or pink
// noise, 1) and 5 s into the call B speaks too, a vowel; B's voice on A's speaker over 2 s while
// both speak, then over 2 s once A has stopped. The loss of B's voice is the difference (dB),
// for the engine's canceller over Calls calls (median and max), for the bare pipelines' and with
// the canceller off (once each).
void BM_EchoDoubleTalk(benchmark::State &State)
{
    const auto signal = State.range(0) == 0 ? TVoiceKind::Chirps : TVoiceKind::Pink;
    const int calls = int(State.range(1));
    TPulse pulse;
    TCallOnRelay call;
    if (!StartCall(State, pulse, call, 0))
        return;
    TVoice mouthA, mouthB;
    TRoom room;
    const auto loss = [&](TCanceller Canceller) {
        double both = 0, alone = 0;
        if (!mouthA.Start(signal, "MicA") || !room.Open())
            return std::nan("");
        const bool carried = InEchoCall(call, Canceller, [&] {
            Pump(5000);
            mouthB.Start(TVoiceKind::Vowel, "MicB");
            Pump(1000);
            both = VowelDb(RecordMonitor("SpeakerA", 2000));
            mouthA.Stop();
            Pump(1000);
            alone = VowelDb(RecordMonitor("SpeakerA", 2000));
            mouthB.Stop();
        });
        room.Close();
        return carried ? alone - both : std::nan("");
    };
    for (auto _ : State) {
        QElapsedTimer t;
        t.start();
        std::vector<double> engine;
        for (int i = 0; i < calls; ++i)
            if (const double l = loss(TCanceller::Engine); !std::isnan(l))
                engine.push_back(l);
        const double bare = loss(TCanceller::Bare), off = loss(TCanceller::Off);
        State.SetIterationTime(double(t.elapsed()) / 1000);
        State.counters["calls"] = double(engine.size());
        State.counters["b_loss_median_db"] = Percentile(engine, 0.5);
        State.counters["b_loss_max_db"] = Percentile(engine, 1);
        State.counters["bare_b_loss_db"] = bare;
        State.counters["off_b_loss_db"] = off;
    }
}

} // namespace

BENCHMARK(BM_CallThroughTheRelay)->ArgNames({"loss_pct", "direct"})->Args({0, 0})->Args({5, 0})->Args({0, 1})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_CallOnASlowPath)->ArgNames({"rate_kbit", "loss_pct"})->Args({1000, 5})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_EchoCancellation)->ArgName("signal")->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_CallStartsWhole)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_EchoOnARoomsPath)->ArgNames({"signal", "path", "calls", "clock"})->ArgsProduct({{0, 1}, {0, 1}, {10}, {0, 1}})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_EchoDoubleTalk)->ArgNames({"signal", "calls"})->Args({0, 5})->Args({1, 5})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

namespace {

pid_t Benchmarks = 0;

void PassOn(int Signal)
{
    if (Benchmarks > 0)
        ::kill(-Benchmarks, Signal);
}

// The benchmarks run in a child process, in a process group of their own, with a temporary folder
// of this run's own; once the child has ended, however it ended (an abort in a library leaves no
// destructor run), what it started (its sound server, the recorders) is ended and the folder
// removed. A signal to this process goes on to the child's group.
int RunLeavingNothingBehind(int argc, char **argv)
{
    const char *base = std::getenv("TMPDIR");
    std::string root = std::string(base && *base ? base : "/tmp") + "/bench_call-XXXXXX";
    if (!::mkdtemp(root.data()))
        return RunBenchmarks<QCoreApplication>(argc, argv);
    std::fflush(nullptr);
    Benchmarks = ::fork();
    if (Benchmarks == 0) {
        ::setpgid(0, 0);
        ::setenv("TMPDIR", root.c_str(), 1);
        return RunBenchmarks<QCoreApplication>(argc, argv);
    }
    int status = 0;
    if (Benchmarks > 0) {
        ::setpgid(Benchmarks, Benchmarks);
        for (int s : {SIGINT, SIGTERM, SIGHUP})
            std::signal(s, PassOn);
        while (::waitpid(Benchmarks, &status, 0) < 0 && errno == EINTR) {
        }
        ::kill(-Benchmarks, SIGTERM);
        for (int i = 0; i < 30 && ::kill(-Benchmarks, 0) == 0; ++i)
            ::usleep(100000);
        ::kill(-Benchmarks, SIGKILL);
    }
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    if (Benchmarks < 0)
        return RunBenchmarks<QCoreApplication>(argc, argv);
    if (WIFSIGNALED(status)) {
        std::fprintf(stderr, "bench_call: the benchmarks ended on signal %d; what they left was removed\n",
                     WTERMSIG(status));
        return 128 + WTERMSIG(status);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

} // namespace

int main(int argc, char **argv)
{
    return RunLeavingNothingBehind(argc, argv);
}
