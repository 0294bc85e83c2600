#include "CallMediaEngine.h"
#include "SoundServerSinks.h"
#include "EchoCanceller.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMutex>
#include <QMetaObject>
#include <QPointer>
#include <QRandomGenerator>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/base/gstbasesink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

namespace {

Q_LOGGING_CATEGORY(lcAV, "tavelo.avcall", QtWarningMsg)

constexpr int AudioPt = 96, VideoPt = 97, VideoRtxPt = 98;
constexpr int VideoLatencyMs = 400;
constexpr int RtxDelayMs = 5; // after the gap shows, before a lost packet of the picture is asked for
const char *const VideoPtName = "97";
constexpr int JoinRetryMs = 1000, KeepAliveMs = 5000;
constexpr int TickMs = 250;
constexpr int KeyframeSpacingMs = 1000;
// The share of the picture's rate that keyframes asked for by the peer may take at most.
constexpr double KeyframeShare = 0.25;
// The picture's packets leave at this many times the encoder's rate at most.
constexpr double PaceShare = 1.5;
// The picture's size: full from FullPictureRate up, a quarter of it below SmallPictureRate. A
// full picture at a lower rate left the encoder far over its rate on a camera's detail (it made
// a third of the pictures, each the larger), and each of its keyframes took a quarter of a
// second of a 1 Mbit/s path.
constexpr int FullPictureRate = 900000, SmallPictureRate = 700000;

const char *const AudioCaps = "application/x-rtp,media=audio,clock-rate=48000,encoding-name=OPUS,payload=96";
const char *const VideoCaps = "application/x-rtp,media=video,clock-rate=90000,encoding-name=VP8,payload=97,"
                              "rtcp-fb-nack-pli=(boolean)true,rtcp-fb-ccm-fir=(boolean)true,rtcp-fb-nack=(boolean)true";
const char *const VideoRtxCaps = "application/x-rtp,media=video,clock-rate=90000,encoding-name=RTX,payload=98,apt=97";

// What is missing, one bit each.
enum : int { MissingSound = 1, MissingMic = 2, MissingCam = 4 };

// The camera's pictures as the encoder takes them, full or a quarter of that.
QByteArray PictureCaps(bool Small)
{
    return Small ? "video/x-raw,format=I420,width=320,height=240,framerate=30/1"
                 : "video/x-raw,format=I420,width=640,height=480,framerate=30/1";
}

// A random SSRC whose lowest bit tells the medium (0 sound, 1 picture).
quint32 NewSsrc(int Medium)
{
    return (QRandomGenerator::system()->generate() & ~1u) | quint32(Medium);
}

GstElement *ByName(GstElement *Bin, const char *Name)
{
    return gst_bin_get_by_name(GST_BIN(Bin), Name); // a reference of the caller's
}

void PutWord(uchar *At, quint32 Value)
{
    At[0] = uchar(Value >> 24);
    At[1] = uchar(Value >> 16);
    At[2] = uchar(Value >> 8);
    At[3] = uchar(Value);
}

quint32 Word(const QByteArray &D, qsizetype At)
{
    return (quint32(quint8(D[At])) << 24) | (quint32(quint8(D[At + 1])) << 16) | (quint32(quint8(D[At + 2])) << 8)
           | quint32(quint8(D[At + 3]));
}

// Each whole packet of an RTCP compound, as its type, its count field, where it starts and its
// length, while Fn says to go on; a packet that runs past the datagram ends the walk.
template <typename F>
void EachRtcpPacket(const QByteArray &D, F &&Fn)
{
    for (qsizetype at = 0; at + 8 <= D.size();) {
        const qsizetype length = (qsizetype((quint8(D[at + 2]) << 8) | quint8(D[at + 3])) + 1) * 4;
        if (at + length > D.size() || !Fn(int(quint8(D[at + 1])), quint8(D[at]) & 0x1f, at, length))
            return;
        at += length;
    }
}

QString ErrorText(GstMessage *Msg)
{
    GError *error = nullptr;
    gchar *debug = nullptr;
    gst_message_parse_error(Msg, &error, &debug);
    const QString text = QString::fromUtf8(error ? error->message : "?");
    qCInfo(lcAV, "%s: %s (%s)", GST_OBJECT_NAME(GST_MESSAGE_SRC(Msg)), qPrintable(text), debug ? debug : "");
    if (error)
        g_error_free(error);
    g_free(debug);
    return text;
}

// The device that the element was opened on, as the configuration chose it, is kept beside it:
// the element itself follows its stream wherever the sound server moves it.
constexpr char ChosenDevice[] = "tavelo-chosen-device";

void KeepChosenDevice(GstElement *Element)
{
    gchar *device = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(Element), "device"))
        g_object_get(Element, "device", &device, nullptr);
    g_object_set_data_full(G_OBJECT(Element), ChosenDevice, device, g_free);
}

// Whether the sound server has moved the element's stream away from the chosen device (the
// sound server does so when that device goes).
bool MovedAway(GstElement *Pipeline, const char *Name)
{
    GstElement *e = Pipeline ? ByName(Pipeline, Name) : nullptr;
    if (!e)
        return false;
    bool moved = false;
    const auto *chosen = static_cast<const gchar *>(g_object_get_data(G_OBJECT(e), ChosenDevice));
    if (chosen && *chosen && g_object_class_find_property(G_OBJECT_GET_CLASS(e), "current-device")) {
        gchar *current = nullptr;
        g_object_get(e, "current-device", &current, nullptr);
        moved = current && *current && std::strcmp(chosen, current) != 0;
        g_free(current);
    }
    gst_object_unref(e);
    return moved;
}

} // namespace

bool AVMediaInit(QString *Error)
{
    static std::once_flag once;
    static bool ok = false;
    static QString failure;
    std::call_once(once, [] {
        GError *error = nullptr;
        ok = gst_init_check(nullptr, nullptr, &error);
        if (!ok)
            failure = QString::fromUtf8(error ? error->message : "GStreamer");
        if (error)
            g_error_free(error);
    });
    if (!ok && Error)
        *Error = failure;
    return ok;
}

// ---- the worker ----

namespace {

// A call on the GUI thread, later; none once the program's end has begun.
void OnGuiThread(std::function<void()> Fn)
{
    if (QCoreApplication *app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::move(Fn), Qt::QueuedConnection);
}

} // namespace

// ---- devices ----

namespace {

const char *ClassOf(TAVDevices::TKind Kind)
{
    switch (Kind) {
    case TAVDevices::Cameras:
        return "Video/Source";
    case TAVDevices::Microphones:
        return "Audio/Source";
    default:
        return "Audio/Sink";
    }
}

} // namespace

// The monitor is the worker's; a device that comes or goes has the worker look again.
struct TAVDevices::TState : std::enable_shared_from_this<TState>
{
    QPointer<TAVDevices> Owner; // on the GUI thread only
    GstDeviceMonitor *Monitor = nullptr;
    std::atomic<bool> LookPending{false};

    void Look()
    {
        LookPending = false;
        if (!Monitor)
            return;
        QStringList names[3];
        GList *devices = gst_device_monitor_get_devices(Monitor);
        for (GList *l = devices; l; l = l->next) {
            GstDevice *d = GST_DEVICE(l->data);
            gchar *name = gst_device_get_display_name(d);
            const QString n = QString::fromUtf8(name);
            g_free(name);
            for (int k = Cameras; k <= Speakers; ++k)
                if (gst_device_has_classes(d, ClassOf(TKind(k))) && !names[k].contains(n))
                    names[k].append(n);
        }
        g_list_free_full(devices, gst_object_unref);
        OnGuiThread([self = shared_from_this(), cameras = names[0], mics = names[1], speakers = names[2]] {
            TAVDevices *d = self->Owner;
            if (!d)
                return;
            const bool changed = !d->FListed || d->FNames[0] != cameras || d->FNames[1] != mics || d->FNames[2] != speakers;
            d->FNames[0] = cameras;
            d->FNames[1] = mics;
            d->FNames[2] = speakers;
            d->FListed = true;
            if (changed)
                emit d->Changed();
        });
    }

    // From the device providers' threads.
    static GstBusSyncReply OnMessage(GstBus *, GstMessage *Msg, gpointer Data)
    {
        auto *state = static_cast<TState *>(Data);
        const auto type = GST_MESSAGE_TYPE(Msg);
        if ((type == GST_MESSAGE_DEVICE_ADDED || type == GST_MESSAGE_DEVICE_REMOVED) && !state->LookPending.exchange(true))
            OnGuiThread([self = state->shared_from_this()] {
                if (TAVDevices *d = self->Owner)
                    d->FWorker->Post([self] { self->Look(); });
            });
        gst_message_unref(Msg); // a message dropped here is ours to free
        return GST_BUS_DROP;
    }
};

TAVDevices::TAVDevices(bool WithAudio, QObject *Parent)
    : QObject(Parent), FState(std::make_shared<TState>()), FWorker(std::make_unique<TSerialWorker>())
{
    if (!AVMediaInit()) {
        FListed = true; // nothing to look at
        QMetaObject::invokeMethod(this, &TAVDevices::Changed, Qt::QueuedConnection);
        return;
    }
    FState->Owner = this;
    FWorker->Post([S = FState, WithAudio] {
        S->Monitor = gst_device_monitor_new();
        gst_device_monitor_add_filter(S->Monitor, "Video/Source", nullptr);
        if (WithAudio) {
            gst_device_monitor_add_filter(S->Monitor, "Audio/Source", nullptr);
            gst_device_monitor_add_filter(S->Monitor, "Audio/Sink", nullptr);
        }
        GstBus *bus = gst_device_monitor_get_bus(S->Monitor);
        gst_bus_set_sync_handler(bus, TState::OnMessage, S.get(), nullptr); // the monitor ends before the state
        gst_object_unref(bus);
        if (!gst_device_monitor_start(S->Monitor))
            qCInfo(lcAV, "the device monitor did not start");
        S->Look();
    });
}

TAVDevices::~TAVDevices()
{
    FWorker->Post([S = FState] {
        if (S->Monitor) {
            gst_device_monitor_stop(S->Monitor);
            gst_object_unref(S->Monitor);
            S->Monitor = nullptr;
        }
    });
}

GstElement *TAVDevices::CreateElement(TKind Kind, const QString &Name)
{
    if (Name.isEmpty() || !AVMediaInit())
        return nullptr;
    GstDeviceMonitor *monitor = gst_device_monitor_new();
    gst_device_monitor_add_filter(monitor, ClassOf(Kind), nullptr);
    GstElement *element = nullptr;
    // Not started: the devices are then probed before the list comes back.
    GList *devices = gst_device_monitor_get_devices(monitor);
    for (GList *l = devices; l && !element; l = l->next) {
        GstDevice *d = GST_DEVICE(l->data);
        gchar *name = gst_device_get_display_name(d);
        if (QString::fromUtf8(name) == Name) {
            // a speaker's element is a closed sink given its device
            std::unique_lock<std::mutex> lock(SoundSinksLock(), std::defer_lock);
            if (Kind == Speakers)
                lock.lock();
            element = gst_device_create_element(d, nullptr);
        }
        g_free(name);
    }
    g_list_free_full(devices, gst_object_unref);
    gst_object_unref(monitor);
    if (!element)
        qCInfo(lcAV, "no device \"%s\": the default one instead", qPrintable(Name));
    return element;
}

// ---- the picture's rate ----

namespace {

// The peer's report on one of our streams, as its RTCP told it: the highest sequence number
// that it had seen and the packets lost so far, and the round trip of our last sender report
// (ms, -1 when none).
struct TStreamReport
{
    bool Have = false;
    quint32 HighestSeq = 0;
    qint32 Lost = 0;
    double RoundTripMs = -1;
};

} // namespace

// The share of a stream's packets lost over its last WindowPackets at least, from the
// reports' counts: a report on the picture, every 100 ms, tells of a dozen packets, where one
// lost at random reads as 8 % and two as 17 %.
struct TLossWindow
{
    static constexpr double WindowPackets = 100;
    double Expected = 0, Lost = 0, WasExpected = 0, WasLost = 0;

    void Add(double NewlyExpected, double NewlyLost)
    {
        Expected += NewlyExpected;
        Lost += NewlyLost;
        if (Expected >= WindowPackets) {
            WasExpected = Expected;
            WasLost = Lost;
            Expected = Lost = 0;
        }
    }
    // -1: too few packets yet.
    double Share() const
    {
        const double expected = Expected + WasExpected;
        return expected >= WindowPackets ? qBound(0.0, (Lost + WasLost) / expected, 1.0) : -1;
    }
};

// The picture's encoder rate follows what the path lets through, as the peer's receiver
// reports tell it; the sound, which keeps its own rate, comes first. A path that is slower than
// what we send holds our media in a queue that fills before it drops them: the round trip grows
// by the time they wait there, and the sound, which waits with the picture, comes too late for
// its jitter buffer; what the queue drops, it drops of both. The picture's losses that the peer
// reports are those that its retransmission did not make good. Losses are read over each
// stream's last hundred packets or more (TLossWindow); on each new report on the picture:
// - the sound lost more than LossHigh: the picture takes half its rate;
// - the picture lost more than LossHigh: its rate comes down by half the share lost;
// - the round trip grew by more than QueueHighMs over the least seen in the call, in each of
//   the last QueueReports: down by the share that the queue's wait is of QueueFullMs (a
//   quarter at least, a half at most);
// - under LossLow lost and under QueueLowMs of queue: up by 5 %, to the configured quality's
//   rate at most.
// A cut for a loss reads that stream's losses afresh from then on. A share lost between the
// two, with no queue (as a path that loses at random does, whatever the rate), keeps the rate.
// A call's picture starts at half the configured rate, so that a slow path is not flooded
// before its first reports come.
struct TPathReports
{
    static constexpr double LossHigh = 0.10, LossLow = 0.02;
    static constexpr double QueueHighMs = 30, QueueLowMs = 10, QueueFullMs = 200;
    static constexpr int MinRate = 100000;

    TStreamReport Last[2]; // sound, picture
    TLossWindow Losses[2];
    double LeastRoundTripMs = -1;
    // The last QueueReports round trips: the queue is what stays in all of them, where a busy
    // machine's threads, late for one report, read as a queue of tens of ms and cut the rate to
    // its floor.
    static constexpr int QueueReports = 4;
    double RoundTrips[QueueReports] = {};
    int NextRoundTrip = 0;
    int Rate = 0, MaxRate = 0;

    // The new rate after the reports read now (Now[m].Have false: none of that stream); 0 when
    // nothing new came on the picture.
    int Step(const TStreamReport Now[2]);
};

int TPathReports::Step(const TStreamReport Now[2])
{
    bool fresh[2] = {false, false};
    for (int m = 0; m < 2; ++m) {
        const TStreamReport &was = Last[m], &now = Now[m];
        fresh[m] = now.Have && !(was.Have && now.HighestSeq == was.HighestSeq && now.Lost == was.Lost);
        if (fresh[m] && was.Have)
            Losses[m].Add(qMax(0.0, double(qint32(now.HighestSeq - was.HighestSeq))), double(now.Lost - was.Lost));
        if (now.Have)
            Last[m] = now;
    }
    if (!fresh[1])
        return 0;
    const double sound = Losses[0].Share(), picture = Losses[1].Share();
    double queue = 0;
    if (const double rtt = Now[1].RoundTripMs; rtt >= 0) {
        if (LeastRoundTripMs < 0 || rtt < LeastRoundTripMs)
            LeastRoundTripMs = rtt;
        RoundTrips[NextRoundTrip++ % QueueReports] = rtt;
        queue = *std::min_element(RoundTrips, RoundTrips + qMin(NextRoundTrip, QueueReports)) - LeastRoundTripMs;
    }
    double rate = Rate;
    if (sound > LossHigh) {
        rate *= 0.5;
        Losses[0] = {};
    } else if (picture > LossHigh) {
        rate *= 1 - picture / 2;
        Losses[1] = {};
    } else if (queue > QueueHighMs) {
        rate *= 1 - qBound(0.25, queue / QueueFullMs, 0.5);
    } else if (picture >= 0 && picture < LossLow && queue < QueueLowMs) {
        rate *= 1.05;
    }
    Rate = qBound(qMin(MinRate, MaxRate), int(rate), MaxRate);
    const auto share = [](double S) {
        return S < 0 ? QByteArray("-") : QByteArray::number(S * 100, 'f', 1) + " %";
    };
    qCInfo(lcAV, "the picture's rate: %d kbit/s (lost: picture %s, sound %s; queue %.0f ms)", Rate / 1000,
           share(picture).constData(), share(sound).constData(), queue);
    return Rate;
}

// ---- the engine ----

// One call. What is fixed at its start is set on the GUI thread before any other thread sees
// it. The pipelines are the worker's; the socket is read on the call's reader thread and
// written by the streaming threads; the GUI thread hears of it through Tell.
struct TAVCallEngine::TCall : std::enable_shared_from_this<TCall>
{
    ~TCall() { StopReader(); }

    // On the GUI thread, later, when this is still the engine's call and runs.
    void Tell(std::function<void(TAVCallEngine *)> Fn)
    {
        OnGuiThread([self = shared_from_this(), Fn = std::move(Fn)] {
            TAVCallEngine *e = self->Owner;
            if (e && e->FCall == self && !self->Stopped.load())
                Fn(e);
        });
    }
    qint64 Now() const { return Clock.elapsed(); }

    // the worker's
    bool BuildNet(bool WithSpeaker);
    void StopNet();
    void OpenMic();
    void CloseMic(int Serial);
    void OpenCam(int Serial);
    void CloseCam();
    void RebuildNet(bool WithSpeaker);
    void CheckChosenDevices();
    void FollowPath();
    // WithSink: the pipeline holds the speaker, which opens and closes under the sound sinks'
    // lock.
    void StartPipeline(GstElement *Pipeline, bool WithSink = false);
    void WatchErrors(GstElement *Pipeline, int What, int Serial);
    static void EndPipeline(GstElement *&Pipeline, bool WithSink = false);
    // the reader's
    void Read();
    void Route(const QByteArray &Datagram);
    void ReadReports(const QByteArray &Datagram);
    void StopReader();
    // the streaming threads' (and the reader's, for the peer's requests)
    void SendDatagram(const char *Data, qsizetype Size);
    void RequestKeyframe();
    void AskForKeyframe();
    void AskForPacket(quint32 Of, quint16 Seq);

    QPointer<TAVCallEngine> Owner; // on the GUI thread only
    TAVConfig Config;
    TAVCallTarget Target;
    // What the speaker plays, taken out of what the microphone hears (made with the first
    // pipeline that plays, kept for the whole call: the room stays the same).
    std::unique_ptr<TEchoCanceller> Canceller;
    QByteArray RelayAddress; // a sockaddr of the relay
    quint32 Ssrc[2] = {0, 0}; // ours: audio, video
    quint64 BaseTime = 0;
    QElapsedTimer Clock;
    // The socket: its number stays for the whole call (a direct path's socket takes the place
    // of the first one). Closed on the GUI thread once the reader has ended.
    int Fd = -1;
    int Wake = -1; // wakes the reader

    std::atomic<bool> Stopped{false}, Hold{false}, Direct{false}, Joined{false}, Connected{false};
    std::atomic<qint64> LastHeardMs{0}, LastDirectMs{0};
    std::atomic<qint64> Received{0}, Sent{0}, Pictures{0};

    QMutex SendLock; // the socket's closing and the destination, against their change
    bool Open = true;
    QByteArray PeerAddress; // a sockaddr of the peer, once a direct path was named

    std::thread Reader;
    std::atomic<quint32> PeerSsrc[2]{}; // the peer's, learnt from its RTP by the reader
    std::atomic<qint64> LastAskMs{-1000000}; // our last request for a keyframe of the peer's

    GstElement *Net = nullptr, *Mic = nullptr, *Cam = nullptr;
    bool Speaker = true;
    int Serials = 0, MicOpenSerial = 0;
    // What counts, for the GUI thread: the call's pipeline, microphone and camera (0: none).
    std::atomic<int> NetSerial{0}, MicSerial{0}, CamSerial{0};
    std::atomic<bool> CheckPending{false};

    QMutex FeedLock; // the RTP bin's appsrcs, against their release
    GstElement *InRtp[2] = {nullptr, nullptr}, *InRtcp[2] = {nullptr, nullptr}, *SendRtp[2] = {nullptr, nullptr};
    QMutex VolumeLock; // the microphone's volume, switched from the GUI thread
    GstElement *Volume = nullptr;
    bool MicOn = true;
    QMutex KeyLock; // where a keyframe request enters the camera's pipeline
    GstPad *KeyPad = nullptr;

    // The picture's rate as the path allows it (the worker's): the encoder in the camera's
    // pipeline, and what the peer's last reports on our two streams said.
    GstElement *Encoder = nullptr;
    TPathReports Path;
    GstElement *Size = nullptr; // the camera's picture size, and whether it is the small one
    bool Small = false;
    std::atomic<bool> PathPending{false};
    QMutex ReportLock; // the peer's last reports on our streams, from the reader
    TStreamReport Reports[2];
    // The pace of the picture's packets (bit/s; 0: none), and when the last one will have left
    // at it (the camera's streaming thread's); the last keyframe asked of the encoder.
    std::atomic<int> PaceRate{0};
    qint64 PaceFreeUs = 0;
    std::atomic<qint64> LastKeyframeMs{-1000000};
    std::atomic<qint64> KeyframeBits{0}; // the size of the encoder's last keyframe

    mutable QMutex PictureLock;
    QImage Remote, Local;
    qint64 RemoteMs = -1;
    std::atomic<bool> PicturePosted{false};
};

namespace {

struct TSinkUse
{
    TAVCallEngine::TCall *Call; // the call outlives its pipelines
    int What;   // 0 network, 1 remote picture, 2 own picture
    int Serial; // the camera's, for its own picture
};

// The pipeline (What: 0 the call's, 1 the microphone's, 2 the camera's) whose errors go to the
// GUI thread.
struct TErrorWatch
{
    TAVCallEngine::TCall *Call;
    int What, Serial;
};

} // namespace

TAVCallEngine::TAVCallEngine(QObject *Parent) : QObject(Parent), FWorker(std::make_unique<TSerialWorker>())
{
    FClock.start();
    FTick = new QTimer(this);
    FTick->setInterval(TickMs);
    connect(FTick, &QTimer::timeout, this, &TAVCallEngine::OnTick);
}

TAVCallEngine::~TAVCallEngine()
{
    const QSignalBlocker quiet(this);
    Stop();
}

bool TAVCallEngine::Start(const TAVCallTarget &Target)
{
    Stop();
    QString why;
    if (!AVMediaInit(&why)) {
        qCWarning(lcAV, "no media engine: %s", qPrintable(why));
        SetMissing(MissingSound | MissingMic | MissingCam, true);
        return false;
    }
    // The relay's address, resolved once.
    addrinfo hints{}, *found = nullptr;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    const QByteArray host = Target.Host.toUtf8(), port = QByteArray::number(Target.Port);
    if (::getaddrinfo(host.constData(), port.constData(), &hints, &found) != 0 || !found)
        return false;
    const int fd = ::socket(found->ai_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int wake = fd < 0 ? -1 : ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
        if (fd >= 0)
            ::close(fd);
        ::freeaddrinfo(found);
        return false;
    }
    auto call = std::make_shared<TCall>();
    call->RelayAddress = QByteArray(reinterpret_cast<const char *>(found->ai_addr), int(found->ai_addrlen));
    ::freeaddrinfo(found);
    const int buffer = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    call->Owner = this;
    call->Config = FConfig;
    call->Target = Target;
    call->Fd = fd;
    call->Wake = wake;
    call->Hold = Target.AwaitPath;
    call->MicOn = FMicOn;
    call->Ssrc[0] = NewSsrc(0);
    call->Ssrc[1] = NewSsrc(1);
    call->Clock.start();
    GstClock *clock = gst_system_clock_obtain();
    call->BaseTime = gst_clock_get_time(clock);
    gst_object_unref(clock);
    const int camera = FCamOn ? ++FSerial : 0;
    call->CamSerial = camera;
    try {
        call->Reader = std::thread([c = call.get()] { c->Read(); });
    } catch (const std::system_error &) {
        ::close(fd);
        ::close(wake);
        return false;
    }
    FCall = call;
    FConnected = false;
    FSpeaker = true;
    FMicOpen = false;
    FCamOpen = camera != 0;
    FLastJoinMs = -1000000;
    SendJoin();
    FTick->start();
    FWorker->Post([call, camera] {
        if (call->Stopped.load())
            return;
        if (!call->BuildNet(true) && !call->BuildNet(false)) {
            call->Tell([](TAVCallEngine *E) { E->OnBuilt(false, false); });
            return;
        }
        call->OpenMic(); // muted when the microphone is off: silence still flows
        if (camera)
            call->OpenCam(camera);
    });
    return true;
}

bool TAVCallEngine::IsRunning() const
{
    return FCall && !FCall->Stopped.load();
}

bool TAVCallEngine::IsDirect() const
{
    return IsRunning() && FCall->Direct.load();
}

qint64 TAVCallEngine::Received() const
{
    return FCall ? FCall->Received.load() : 0;
}

qint64 TAVCallEngine::Sent() const
{
    return FCall ? FCall->Sent.load() : 0;
}

qint64 TAVCallEngine::PicturesReceived() const
{
    return FCall ? FCall->Pictures.load() : 0;
}

void TAVCallEngine::TCall::WatchErrors(GstElement *Pipeline, int What, int Serial)
{
    GstBus *bus = gst_pipeline_get_bus(GST_PIPELINE(Pipeline));
    gst_bus_set_sync_handler(
        bus,
        +[](GstBus *, GstMessage *Msg, gpointer Data) -> GstBusSyncReply {
            if (GST_MESSAGE_TYPE(Msg) == GST_MESSAGE_ERROR) {
                const auto *watch = static_cast<TErrorWatch *>(Data);
                ErrorText(Msg);
                const QByteArray source(GST_OBJECT_NAME(GST_MESSAGE_SRC(Msg)));
                watch->Call->Tell([what = watch->What, serial = watch->Serial, source](TAVCallEngine *E) {
                    E->OnPipelineError(what, serial, source);
                });
            }
            // Dropped, the message is ours to free: each one kept held its source, and the
            // pipeline with it (its bus, its threads, its sound server's connection).
            gst_message_unref(Msg);
            return GST_BUS_DROP;
        },
        new TErrorWatch{this, What, Serial}, [](gpointer Data) { delete static_cast<TErrorWatch *>(Data); });
    gst_object_unref(bus);
}

void TAVCallEngine::TCall::StartPipeline(GstElement *Pipeline, bool WithSink)
{
    GstClock *clock = gst_system_clock_obtain();
    gst_pipeline_use_clock(GST_PIPELINE(Pipeline), clock);
    gst_object_unref(clock);
    // One base time for all, so that the echo canceller and the RTP bin see one timeline.
    gst_element_set_start_time(Pipeline, GST_CLOCK_TIME_NONE);
    gst_element_set_base_time(Pipeline, BaseTime);
    if (WithSink)
        SetSoundPipelineState(Pipeline, GST_STATE_PLAYING);
    else
        gst_element_set_state(Pipeline, GST_STATE_PLAYING);
}

void TAVCallEngine::TCall::EndPipeline(GstElement *&Pipeline, bool WithSink)
{
    if (!Pipeline)
        return;
    // joins its threads
    if (WithSink)
        SetSoundPipelineState(Pipeline, GST_STATE_NULL);
    else
        gst_element_set_state(Pipeline, GST_STATE_NULL);
    gst_object_unref(Pipeline);
    Pipeline = nullptr;
}

struct TAVCallEngineAccess
{
    static constexpr qint64 MaxPaceWaitUs = 300000;
    using TCall = TAVCallEngine::TCall;
    static void Send(TCall *C, const char *Data, qsizetype Size) { C->SendDatagram(Data, Size); }
    static void Picture(TCall *C, int What, int Serial, const QImage &Image);
    // The picture's packets, on the camera's streaming thread, leave no faster than the pace
    // that the path's rate sets: a keyframe, many times a picture's usual size, would otherwise
    // leave at once and overflow the queue of a slow path, taking the sound that waits behind
    // it along. The packets wait meanwhile in a queue after the payloader, up to a second of
    // them: the encoder, held back with them, had the camera drop pictures before it, and made
    // each of the fewer pictures the larger, which held it back the longer.
    static void Pace(TCall *C, gsize Bytes)
    {
        const int rate = C->PaceRate.load();
        if (rate <= 0)
            return;
        const qint64 now = g_get_monotonic_time();
        C->PaceFreeUs = qMax(now, C->PaceFreeUs);
        if (const qint64 wait = C->PaceFreeUs - now; wait > 0)
            g_usleep(gulong(qMin<qint64>(wait, MaxPaceWaitUs)));
        C->PaceFreeUs += qint64(Bytes) * 8 * 1000000 / rate;
    }
    // Encoded media of our own into the call's RTP bin (0 sound, 1 picture).
    static void Feed(TCall *C, int Medium, GstBuffer *Buffer)
    {
        QMutexLocker lock(&C->FeedLock);
        if (GstElement *src = C->SendRtp[Medium])
            gst_app_src_push_buffer(GST_APP_SRC(src), gst_buffer_ref(Buffer));
    }
};

namespace {

GstFlowReturn OnNetSample(GstAppSink *Sink, gpointer Data);
GstFlowReturn OnPictureSample(GstAppSink *Sink, gpointer Data);
GstFlowReturn OnEncodedSample(GstAppSink *Sink, gpointer Data);

void AttachSink(GstElement *Bin, const char *Name, GstFlowReturn (*Callback)(GstAppSink *, gpointer), gpointer Data,
                GDestroyNotify Free)
{
    GstElement *sink = ByName(Bin, Name);
    if (!sink)
        return;
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = Callback;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, Data, Free);
    gst_object_unref(sink);
}

void FreeUse(gpointer Data)
{
    delete static_cast<TSinkUse *>(Data);
}

// The echo canceller's taps: what the speaker plays, by when it plays (its running time, the
// base time, and the latency that the speaker adds to it), and what the microphone hears, by
// when it was heard, changed in place. 48 kHz mono, 16-bit, on the streaming threads.
struct TEchoTap
{
    TEchoCanceller *Canceller;
    GstElement *Speaker; // null on the microphone's side
    quint64 BaseTime;
    GstSegment Segment;
};

void TapEcho(GstElement *At, TEchoTap *Tap)
{
    gst_segment_init(&Tap->Segment, GST_FORMAT_TIME);
    GstPad *pad = gst_element_get_static_pad(At, "src");
    gst_pad_add_probe(
        pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
        +[](GstPad *, GstPadProbeInfo *Info, gpointer Data) -> GstPadProbeReturn {
            auto *tap = static_cast<TEchoTap *>(Data);
            if (GST_PAD_PROBE_INFO_TYPE(Info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
                GstEvent *event = GST_PAD_PROBE_INFO_EVENT(Info);
                if (GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT) {
                    const GstSegment *segment = nullptr;
                    gst_event_parse_segment(event, &segment);
                    gst_segment_copy_into(segment, &tap->Segment);
                }
                return GST_PAD_PROBE_OK;
            }
            GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(Info);
            const GstClockTime pts = GST_BUFFER_PTS(buffer);
            if (!GST_CLOCK_TIME_IS_VALID(pts))
                return GST_PAD_PROBE_OK;
            const guint64 running = gst_segment_to_running_time(&tap->Segment, GST_FORMAT_TIME, pts);
            if (!GST_CLOCK_TIME_IS_VALID(running))
                return GST_PAD_PROBE_OK;
            qint64 at = qint64(tap->BaseTime + running);
            if (tap->Speaker) {
                at += qint64(gst_base_sink_get_latency(GST_BASE_SINK(tap->Speaker)));
                GstMapInfo map;
                if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
                    tap->Canceller->Played(at, reinterpret_cast<const int16_t *>(map.data), int(map.size / 2));
                    gst_buffer_unmap(buffer, &map);
                }
                return GST_PAD_PROBE_OK;
            }
            buffer = gst_buffer_make_writable(buffer);
            GST_PAD_PROBE_INFO_DATA(Info) = buffer;
            GstMapInfo map;
            if (gst_buffer_map(buffer, &map, GST_MAP_READWRITE)) {
                tap->Canceller->Heard(at, reinterpret_cast<int16_t *>(map.data), int(map.size / 2));
                gst_buffer_unmap(buffer, &map);
            }
            return GST_PAD_PROBE_OK;
        },
        Tap,
        +[](gpointer Data) {
            auto *tap = static_cast<TEchoTap *>(Data);
            if (tap->Speaker)
                gst_object_unref(tap->Speaker);
            delete tap;
        });
    gst_object_unref(pad);
}

// A bin of one retransmission element for the RTP bin's session, its pads named as the bin
// asks; both ends map the picture's payload type to the one it is resent on.
GstElement *RtxBin(const char *Factory, guint Session, GstElement **Element = nullptr)
{
    GstElement *rtx = gst_element_factory_make(Factory, nullptr);
    if (!rtx)
        return nullptr;
    GstStructure *map = gst_structure_new("application/x-rtp-pt-map", VideoPtName, G_TYPE_UINT, guint(VideoRtxPt), nullptr);
    g_object_set(rtx, "payload-type-map", map, nullptr);
    gst_structure_free(map);
    GstElement *bin = gst_bin_new(nullptr);
    gst_bin_add(GST_BIN(bin), rtx);
    for (const char *direction : {"sink", "src"}) {
        GstPad *pad = gst_element_get_static_pad(rtx, direction);
        const QByteArray name = QByteArray(direction) + '_' + QByteArray::number(Session);
        gst_element_add_pad(bin, gst_ghost_pad_new(name.constData(), pad));
        gst_object_unref(pad);
    }
    if (Element)
        *Element = rtx;
    return bin;
}

// A lost packet of the picture is asked for again (NACK) and sent again on a payload type of
// its own (RFC 4588, on the picture's SSRC-multiplexed session), where it would otherwise cost
// the pictures up to the next keyframe; what comes too late still asks for a keyframe. The
// sound is not asked again: a resent packet would come after its time to play, and the
// decoder covers a lost one.
// The jitter buffer's requests leave at once, each in an RTCP packet of its own, once the
// retransmission's receiver has noted them (it tells the resent packets' stream by them). The
// RTP bin would send them with its next RTCP, which its scheduling held back past the packet's
// time to play: 2 of 13 resent packets came in time on a path losing 5 %.
void SetUpRetransmission(GstElement *Rb, TAVCallEngine::TCall *Call)
{
    g_signal_connect(Rb, "request-aux-sender", G_CALLBACK(+[](GstElement *, guint Session, gpointer) -> GstElement * {
                         return Session == 1 ? RtxBin("rtprtxsend", Session) : nullptr;
                     }),
                     nullptr);
    g_signal_connect(Rb, "request-aux-receiver",
                     G_CALLBACK(+[](GstElement *, guint Session, gpointer Data) -> GstElement * {
                         if (Session != 1)
                             return nullptr;
                         GstElement *rtx = nullptr;
                         GstElement *bin = RtxBin("rtprtxreceive", Session, &rtx);
                         if (!bin)
                             return nullptr;
                         GstPad *sink = gst_element_get_static_pad(rtx, "sink");
                         gst_pad_add_probe(
                             sink, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
                             +[](GstPad *, GstPadProbeInfo *Info, gpointer Data) -> GstPadProbeReturn {
                                 GstEvent *event = GST_PAD_PROBE_INFO_EVENT(Info);
                                 const GstStructure *s = gst_event_get_structure(event);
                                 guint ssrc = 0, seq = 0;
                                 if (GST_EVENT_TYPE(event) != GST_EVENT_CUSTOM_UPSTREAM || !s
                                     || !gst_structure_has_name(s, "GstRTPRetransmissionRequest")
                                     || !gst_structure_get_uint(s, "ssrc", &ssrc)
                                     || !gst_structure_get_uint(s, "seqnum", &seq))
                                     return GST_PAD_PROBE_OK;
                                 static_cast<TAVCallEngine::TCall *>(Data)->AskForPacket(ssrc, quint16(seq));
                                 return GST_PAD_PROBE_DROP;
                             },
                             Data, nullptr);
                         gst_object_unref(sink);
                         return bin;
                     }),
                     Call);
    // The picture's jitter buffer waits longer for a missing packet than the sound's: it passes
    // on the packets that come in order at once, so that only a picture that waits for its lost
    // packet comes later, where one given up on breaks the pictures up to the next keyframe (the
    // sound's speaker plays on its own latency, which the picture's does not touch). Its wait,
    // VideoLatencyMs, counts from a picture's first packet: a keyframe's last packets come a
    // few hundred ms after it on a slow path, and at 100 ms most of their resent packets came
    // after the wait. It asks
    // again when a later packet shows the gap, not on a timer for each packet expected next, and
    // RtxDelayMs after it (its own guess, from the jitter that the relay's queue adds, came
    // near the packet's time to play).
    // What waits longer than that in it, because the decoder is late on a busy machine, is not
    // dropped: each drop broke the pictures up to the next keyframe (seconds, at no loss).
    g_signal_connect(Rb, "new-jitterbuffer",
                     G_CALLBACK(+[](GstElement *, GstElement *Buffer, guint Session, guint, gpointer) {
                         if (Session == 1)
                             g_object_set(Buffer, "do-retransmission", TRUE, "rtx-next-seqnum", FALSE, "rtx-delay",
                                          gint(RtxDelayMs), "latency", guint(VideoLatencyMs), "drop-on-latency", FALSE,
                                          nullptr);
                     }),
                     nullptr);
    // The resent packets' payload type, which the session's statistics ask after.
    g_signal_connect(Rb, "request-pt-map", G_CALLBACK(+[](GstElement *, guint Session, guint Pt, gpointer) -> GstCaps * {
                         if (Session == 1 && Pt == VideoRtxPt)
                             return gst_caps_from_string(VideoRtxCaps);
                         return nullptr;
                     }),
                     nullptr);
}

// The sound's jitter buffer keeps every packet until the speaker takes it. The speaker plays
// each piece at its time and takes it only its buffer's length before that, so the packets that
// came in order wait in the jitter buffer for about its latency and more (60-85 ms for its 50 ms),
// the speaker's pull holding them back. Dropped as soon as they spanned its latency, most of them
// went whenever the speaker took them a little later than before: while the sound server's
// latency settled in a call's first seconds (most of the sound for 4-8 s), and for half a minute
// once another program's stream at a lower latency joined the speaker's sink; the speaker played
// silence in their place. Sound is not played late for being kept: the speaker passes over what
// comes after its time. They wait in a queue after the jitter buffer, which a sound server that
// hangs fills with no more than the last 2 s (the jitter buffer would keep every packet that came
// meanwhile). The picture's jitter buffer still drops (its sink takes each picture at once).
void KeepSoundTillPlayed(GstElement *Rb)
{
    g_signal_connect(Rb, "new-jitterbuffer",
                     G_CALLBACK(+[](GstElement *, GstElement *Buffer, guint Session, guint, gpointer) {
                         if (Session == 0)
                             g_object_set(Buffer, "drop-on-latency", FALSE, nullptr);
                     }),
                     nullptr);
}

// The peer's picture follows the path by our reports on it, which both sessions may send as
// often as every ReportIntervalMs (the RTP bin keeps them 5 s apart at least, too few to follow
// a path whose queue fills).
// The picture's session has a larger share of its width for RTCP than the RTP bin's 5 %: its
// requests for lost packets go out as RTCP, which at 5 % came after the packets' time to play,
// on a path that loses some (2 resent in time of 29 asked, at 5 % lost; 11 of 15 at 40 %).
void SetReportInterval(GstElement *Rb)
{
    constexpr double PictureRtcpShare = 0.4;
    constexpr guint64 ReportIntervalMs[2] = {1000, 100}; // sound, picture
    for (guint session = 0; session < 2; ++session) {
        GstElement *e = nullptr;
        g_signal_emit_by_name(Rb, "get-session", session, &e);
        if (!e)
            continue;
        g_object_set(e, "rtcp-min-interval", ReportIntervalMs[session] * GST_MSECOND, nullptr);
        if (session == 1)
            g_object_set(e, "rtcp-fraction", PictureRtcpShare, nullptr);
        gst_object_unref(e);
    }
}

// The RTP bin's pads: what comes from the socket and from our encoders in, what leaves out.
bool LinkRtpBin(GstElement *Net)
{
    static const char *const Links[][4] = {
        {"in_rtp0", "src", "rb", "recv_rtp_sink_0"},  {"in_rtcp0", "src", "rb", "recv_rtcp_sink_0"},
        {"in_rtp1", "src", "rb", "recv_rtp_sink_1"},  {"in_rtcp1", "src", "rb", "recv_rtcp_sink_1"},
        {"send0", "src", "rb", "send_rtp_sink_0"},    {"send1", "src", "rb", "send_rtp_sink_1"},
        {"rb", "send_rtp_src_0", "out_rtp0", "sink"}, {"rb", "send_rtcp_src_0", "out_rtcp0", "sink"},
        {"rb", "send_rtp_src_1", "out_rtp1", "sink"}, {"rb", "send_rtcp_src_1", "out_rtcp1", "sink"},
    };
    bool ok = true;
    for (const auto &link : Links) {
        GstElement *from = ByName(Net, link[0]), *to = ByName(Net, link[2]);
        ok = ok && from && to && gst_element_link_pads(from, link[1], to, link[3]);
        for (GstElement *e : {from, to})
            if (e)
                gst_object_unref(e);
    }
    return ok;
}

} // namespace

bool TAVCallEngine::TCall::BuildNet(bool WithSpeaker)
{
    const bool echo = Config.EchoCancel && WithSpeaker;
    QByteArray speaker;
    if (WithSpeaker) {
        speaker = "audioconvert ! audioresample ! audio/x-raw,format=S16LE,rate=48000,channels=1 ! ";
        if (echo)
            speaker += "identity name=played ! ";
        speaker += "audioconvert ! spk. ";
    } else {
        speaker = "fakesink sync=true ";
    }
    // The RTP bin's pads are linked below, once its retransmission is set up: the bin asks for
    // it as it makes each session.
    // The sound is never held back to line it up with the picture: the bin's lip-sync held it
    // 10-250 ms behind the peer's sender reports, moving it (and breaking the speaker's stream)
    // each time the picture's encoding took longer or shorter. In a call the sound's delay
    // matters most, and a picture a frame behind the sound is not noticed. The bin leaves out
    // every offset above max-ts-offset, so 1 ns leaves them all out.
    const QByteArray description =
        QByteArray("rtpbin name=rb latency=50 rtp-profile=avpf do-lost=true drop-on-latency=true max-ts-offset=1 "
                   "appsrc name=in_rtp0 is-live=true format=time do-timestamp=true caps=\"") + AudioCaps
        + "\" appsrc name=in_rtcp0 is-live=true format=time do-timestamp=true caps=application/x-rtcp "
          "appsrc name=in_rtp1 is-live=true format=time do-timestamp=true caps=\"" + VideoCaps
        + "\" appsrc name=in_rtcp1 is-live=true format=time do-timestamp=true caps=application/x-rtcp "
          "appsrc name=send0 is-live=true format=time do-timestamp=true caps=\"" + AudioCaps
        + "\" appsrc name=send1 is-live=true format=time do-timestamp=true caps=\"" + VideoCaps
        + "\" appsink name=out_rtp0 sync=false async=false "
          "appsink name=out_rtcp0 sync=false async=false "
          "appsink name=out_rtp1 sync=false async=false "
          "appsink name=out_rtcp1 sync=false async=false "
          "funnel name=afun ! queue max-size-buffers=100 max-size-bytes=0 max-size-time=0 leaky=downstream ! "
          "rtpopusdepay ! opusdec plc=true ! " + speaker
        + "funnel name=vfun ! rtpvp8depay name=vdepay request-keyframe=true wait-for-keyframe=true ! vp8dec threads=1 max-errors=-1 ! "
          "videoconvert ! video/x-raw,format=BGRx ! appsink name=remote sync=false async=false max-buffers=2 drop=true ";
    QByteArray full = description;
    if (WithSpeaker)
        full += "pulsesink name=spk provide-clock=false buffer-time=60000 latency-time=10000 sync=true";
    GError *error = nullptr;
    GstElement *net = gst_parse_launch(full.constData(), &error);
    if (error) {
        qCWarning(lcAV, "the call's pipeline cannot be made: %s", error->message);
        g_error_free(error);
        if (net)
            gst_object_unref(net);
        return false;
    }
    GstElement *rb = ByName(net, "rb");
    SetUpRetransmission(rb, this);
    KeepSoundTillPlayed(rb);
    if (!LinkRtpBin(net)) {
        qCWarning(lcAV, "the call's RTP bin cannot be linked");
        gst_object_unref(rb);
        gst_object_unref(net);
        return false;
    }
    if (WithSpeaker) {
        // The speaker given in the configuration, else the system's default.
        GstElement *spk = ByName(net, "spk");
        GstElement *chosen = TAVDevices::CreateElement(TAVDevices::Speakers, Config.Speaker);
        gchar *device = nullptr;
        if (chosen && g_object_class_find_property(G_OBJECT_GET_CLASS(chosen), "device"))
            g_object_get(chosen, "device", &device, nullptr);
        if (chosen)
            gst_object_unref(chosen);
        bool reachable = false;
        {
            const std::lock_guard lock(SoundSinksLock());
            if (device)
                g_object_set(spk, "device", device, nullptr);
            KeepChosenDevice(spk);
            // A sound server must answer before the call relies on it.
            reachable = gst_element_set_state(spk, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE;
            gst_element_set_state(spk, GST_STATE_NULL);
        }
        g_free(device);
        gst_object_unref(spk);
        if (!reachable) {
            gst_object_unref(rb);
            gst_object_unref(net);
            Speaker = false;
            return false;
        }
    }
    if (echo) {
        // The speaker plays its samples one after the other, and moves to a piece's timestamp
        // as soon as that stands AlignMs away (not a second later, as by default): the canceller
        // follows the same rule for what played.
        if (!Canceller)
            Canceller = std::make_unique<TEchoCanceller>();
        GstElement *spk = ByName(net, "spk");
        g_object_set(spk, "alignment-threshold", guint64(TEchoCanceller::AlignMs) * GST_MSECOND, "discont-wait",
                     guint64(0), nullptr);
        GstElement *played = ByName(net, "played");
        TapEcho(played, new TEchoTap{Canceller.get(), spk, BaseTime, {}});
        gst_object_unref(played);
    }
    Speaker = WithSpeaker;
    NetSerial = ++Serials;
    Tell([WithSpeaker](TAVCallEngine *E) { E->OnBuilt(true, WithSpeaker); });
    const char *in[2] = {"in_rtp0", "in_rtp1"}, *inRtcp[2] = {"in_rtcp0", "in_rtcp1"}, *send[2] = {"send0", "send1"};
    {
        QMutexLocker lock(&FeedLock);
        for (int i = 0; i < 2; ++i) {
            InRtp[i] = ByName(net, in[i]);
            InRtcp[i] = ByName(net, inRtcp[i]);
            SendRtp[i] = ByName(net, send[i]);
        }
    }
    for (const char *name : {"out_rtp0", "out_rtcp0", "out_rtp1", "out_rtcp1"})
        AttachSink(net, name, OnNetSample, new TSinkUse{this, 0, 0}, FreeUse);
    AttachSink(net, "remote", OnPictureSample, new TSinkUse{this, 1, 0}, FreeUse);

    // The peer's streams, whatever their SSRC, into the decoders.
    g_signal_connect(rb, "pad-added", G_CALLBACK(+[](GstElement *Bin, GstPad *Pad, gpointer) {
                         gchar *name = gst_pad_get_name(Pad);
                         const QByteArray n(name);
                         g_free(name);
                         if (!n.startsWith("recv_rtp_src_"))
                             return;
                         GstElement *pipeline = GST_ELEMENT(gst_element_get_parent(Bin));
                         GstElement *funnel = ByName(pipeline, n.startsWith("recv_rtp_src_0") ? "afun" : "vfun");
                         GstPad *sink = gst_element_request_pad_simple(funnel, "sink_%u");
                         gst_pad_link(Pad, sink);
                         gst_object_unref(sink);
                         gst_object_unref(funnel);
                         gst_object_unref(pipeline);
                     }),
                     nullptr);
    // The picture's session is as wide as its encoder's rate, whatever the picture costs: the
    // feedback's share of it (a keyframe request after a loss) then goes out at once, where a
    // picture of few bits left it waiting most of a second.
    GstElement *videoSession = nullptr;
    g_signal_emit_by_name(rb, "get-session", 1u, &videoSession);
    if (videoSession) {
        g_object_set(videoSession, "bandwidth", double(Config.Quality) * 15000 / 8, nullptr);
        gst_object_unref(videoSession);
    }
    SetReportInterval(rb);
    gst_object_unref(rb);

    // The peer's keyframe requests reach the picture's encoder in the camera's pipeline.
    GstPad *sendVideo = gst_element_get_static_pad(SendRtp[1], "src");
    gst_pad_add_probe(sendVideo, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
                      +[](GstPad *, GstPadProbeInfo *Info, gpointer Data) -> GstPadProbeReturn {
                          GstEvent *event = GST_PAD_PROBE_INFO_EVENT(Info);
                          if (gst_video_event_is_force_key_unit(event))
                              static_cast<TCall *>(Data)->RequestKeyframe();
                          return GST_PAD_PROBE_OK;
                      },
                      this, nullptr);
    gst_object_unref(sendVideo);
    // Our requests for the peer's keyframes leave at once, in an RTCP packet of their own.
    if (GstElement *depay = ByName(net, "vdepay")) {
        GstPad *sink = gst_element_get_static_pad(depay, "sink");
        gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
                          +[](GstPad *, GstPadProbeInfo *Info, gpointer Data) -> GstPadProbeReturn {
                              if (gst_video_event_is_force_key_unit(GST_PAD_PROBE_INFO_EVENT(Info)))
                                  static_cast<TCall *>(Data)->AskForKeyframe();
                              return GST_PAD_PROBE_OK;
                          },
                          this, nullptr);
        gst_object_unref(sink);
        gst_object_unref(depay);
    }

    Net = net;
    WatchErrors(net, 0, NetSerial);
    StartPipeline(net, WithSpeaker);
    return true;
}

namespace {

GstFlowReturn OnNetSample(GstAppSink *Sink, gpointer Data)
{
    auto *use = static_cast<TSinkUse *>(Data);
    GstSample *sample = gst_app_sink_pull_sample(Sink);
    if (!sample)
        return GST_FLOW_EOS;
    GstBuffer *buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        // The call outlives its pipelines: they are stopped before it goes.
        TAVCallEngineAccess::Send(use->Call, reinterpret_cast<const char *>(map.data), qsizetype(map.size));
        gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

QImage SampleImage(GstSample *Sample)
{
    GstCaps *caps = gst_sample_get_caps(Sample);
    GstBuffer *buffer = gst_sample_get_buffer(Sample);
    GstVideoInfo info;
    if (!caps || !buffer || !gst_video_info_from_caps(&info, caps))
        return QImage();
    // The image reads the picture where the pipeline left it, mapped and held for as long as the
    // image lives, rather than copied at each picture.
    auto *frame = new GstVideoFrame;
    if (!gst_video_frame_map(frame, &info, buffer, GST_MAP_READ)) {
        delete frame;
        return QImage();
    }
    return QImage(static_cast<const uchar *>(GST_VIDEO_FRAME_PLANE_DATA(frame, 0)), GST_VIDEO_FRAME_WIDTH(frame),
                  GST_VIDEO_FRAME_HEIGHT(frame), GST_VIDEO_FRAME_PLANE_STRIDE(frame, 0), QImage::Format_RGB32,
                  [](void *Frame) {
                      gst_video_frame_unmap(static_cast<GstVideoFrame *>(Frame)); // and lets the buffer go
                      delete static_cast<GstVideoFrame *>(Frame);
                  },
                  frame);
}

} // namespace

namespace {

GstFlowReturn OnPictureSample(GstAppSink *Sink, gpointer Data)
{
    auto *use = static_cast<TSinkUse *>(Data);
    GstSample *sample = gst_app_sink_pull_sample(Sink);
    if (!sample)
        return GST_FLOW_EOS;
    const QImage image = SampleImage(sample);
    gst_sample_unref(sample);
    if (!image.isNull())
        TAVCallEngineAccess::Picture(use->Call, use->What, use->Serial, image);
    return GST_FLOW_OK;
}

// Our own encoded media (What: 0 sound, 1 picture) into the RTP bin of the call.
GstFlowReturn OnEncodedSample(GstAppSink *Sink, gpointer Data)
{
    auto *use = static_cast<TSinkUse *>(Data);
    GstSample *sample = gst_app_sink_pull_sample(Sink);
    if (!sample)
        return GST_FLOW_EOS;
    if (GstBuffer *b = gst_sample_get_buffer(sample)) {
        if (use->What == 1)
            TAVCallEngineAccess::Pace(use->Call, gst_buffer_get_size(b));
        TAVCallEngineAccess::Feed(use->Call, use->What, b);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

} // namespace

void TAVCallEngineAccess::Picture(TCall *C, int What, int Serial, const QImage &Image)
{
    {
        QMutexLocker lock(&C->PictureLock);
        if (C->Stopped.load())
            return;
        if (What == 1) {
            C->Pictures.fetch_add(1, std::memory_order_relaxed);
            C->Remote = Image;
            C->RemoteMs = C->Now();
        } else if (Serial == C->CamSerial.load()) {
            C->Local = Image; // a camera closed since is not shown
        } else {
            return;
        }
    }
    // One repaint waits at a time, however many frames come meanwhile.
    if (!C->PicturePosted.exchange(true))
        C->Tell([](TAVCallEngine *E) {
            E->FCall->PicturePosted = false;
            emit E->PicturesChanged();
        });
}

// Our media, from the streaming threads: to the peer on a direct path, else to the relay; none
// while the path is not known yet.
void TAVCallEngine::TCall::SendDatagram(const char *Data, qsizetype Size)
{
    if (Hold.load())
        return;
    QMutexLocker lock(&SendLock);
    if (!Open)
        return;
    const QByteArray &to = Direct.load() ? PeerAddress : RelayAddress;
    if (::sendto(Fd, Data, size_t(Size), MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(to.constData()),
                 socklen_t(to.size()))
        >= 0)
        Sent.fetch_add(1, std::memory_order_relaxed);
}

void TAVCallEngine::SendJoin()
{
    TCall &c = *FCall;
    const QByteArray join = "TVLJOIN " + QByteArray::number(c.Target.CallId) + ' ' + c.Target.CallUid.toLatin1();
    {
        QMutexLocker lock(&c.SendLock);
        if (c.Open)
            ::sendto(c.Fd, join.constData(), size_t(join.size()), MSG_DONTWAIT,
                     reinterpret_cast<const sockaddr *>(c.RelayAddress.constData()), socklen_t(c.RelayAddress.size()));
    }
    FLastJoinMs = FClock.elapsed();
}

void TAVCallEngine::SetPath(const TAVMediaPath &Path)
{
    if (!IsRunning() || Path.CallId != FCall->Target.CallId)
        return;
    TCall &c = *FCall;
    if (!Path.Direct || c.Direct.load()) {
        c.Hold = false;
        return;
    }
    // The peer's address, numeric and of the relay's family, on the socket of the local port.
    const int family = reinterpret_cast<const sockaddr *>(c.RelayAddress.constData())->sa_family;
    addrinfo hints{}, *found = nullptr;
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    const QByteArray host = Path.PeerHost.toLatin1(), port = QByteArray::number(Path.PeerPort);
    if (::getaddrinfo(host.constData(), port.constData(), &hints, &found) != 0 || !found) {
        qCInfo(lcAV, "no direct path to %s: not an address", host.constData());
        c.Hold = false;
        return;
    }
    const QByteArray peer(reinterpret_cast<const char *>(found->ai_addr), int(found->ai_addrlen));
    ::freeaddrinfo(found);
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_storage local{};
    socklen_t localSize = 0;
    if (family == AF_INET) {
        auto *a = reinterpret_cast<sockaddr_in *>(&local);
        a->sin_family = AF_INET;
        a->sin_port = htons(Path.LocalPort);
        a->sin_addr.s_addr = htonl(INADDR_ANY);
        localSize = sizeof(sockaddr_in);
    } else {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&local);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(Path.LocalPort);
        a->sin6_addr = in6addr_any;
        localSize = sizeof(sockaddr_in6);
    }
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr *>(&local), localSize) != 0) {
        qCInfo(lcAV, "no direct path: port %d cannot be bound (%s)", int(Path.LocalPort), std::strerror(errno));
        if (fd >= 0)
            ::close(fd);
        c.Hold = false;
        return;
    }
    const int buffer = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    {
        // The new socket takes the old one's number, which the reader and the senders keep.
        QMutexLocker lock(&c.SendLock);
        ::dup2(fd, c.Fd);
        c.PeerAddress = peer;
        c.Direct = true;
    }
    ::close(fd);
    const quint64 one = 1;
    [[maybe_unused]] const ssize_t woken = ::write(c.Wake, &one, sizeof one); // it waits on the old one
    c.LastDirectMs = c.Now();
    c.Hold = false;
    // The relay learns the new socket now, so that a fall-back finds it there.
    c.Joined = false;
    SendJoin();
}

// The call's socket read as datagrams come, on the call's own thread, until the call stops.
void TAVCallEngine::TCall::Read()
{
    pollfd fds[2] = {{Fd, POLLIN, 0}, {Wake, POLLIN, 0}};
    char buffer[2048];
    while (!Stopped.load()) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            qCWarning(lcAV, "the call's socket cannot be read: %s", std::strerror(errno));
            return;
        }
        if (fds[1].revents & POLLIN) {
            quint64 count = 0;
            [[maybe_unused]] const ssize_t n = ::read(Wake, &count, sizeof count);
        }
        for (;;) {
            sockaddr_storage from{};
            socklen_t fromSize = sizeof from;
            const ssize_t n = ::recvfrom(Fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &fromSize);
            if (n < 0)
                break;
            // Only what comes from the relay or, once named, from the peer counts.
            const auto is = [&](const QByteArray &A) {
                return qsizetype(fromSize) == A.size() && std::memcmp(&from, A.constData(), fromSize) == 0;
            };
            if (!is(RelayAddress)) {
                QMutexLocker lock(&SendLock);
                if (PeerAddress.isEmpty() || !is(PeerAddress))
                    continue;
                LastDirectMs = Now();
            }
            const QByteArray datagram = QByteArray::fromRawData(buffer, int(n));
            if (datagram.startsWith("TVLJOINED ")) {
                Joined = true;
                continue;
            }
            Route(datagram);
        }
    }
}

void TAVCallEngine::TCall::StopReader()
{
    if (!Reader.joinable())
        return;
    Stopped = true;
    const quint64 one = 1;
    [[maybe_unused]] const ssize_t n = ::write(Wake, &one, sizeof one);
    Reader.join();
}

// RTP by its payload type; RTCP by the SSRCs it names: the peer's sender, or ours in its
// reports and feedback.
void TAVCallEngine::TCall::Route(const QByteArray &D)
{
    if (D.size() < 8 || (quint8(D[0]) >> 6) != 2)
        return;
    const int type = quint8(D[1]);
    int medium = -1;
    bool rtcp = false;
    if (type >= 192 && type <= 223) {
        rtcp = true;
        ReadReports(D);
        const quint32 sender = Word(D, 4);
        for (int m = 0; m < 2 && medium < 0; ++m)
            if (PeerSsrc[m] != 0 && sender == PeerSsrc[m])
                medium = m;
        // each packet of the compound: the SSRCs it reports on
        if (medium < 0)
            EachRtcpPacket(D, [&](int Pt, int Count, qsizetype At, qsizetype Length) {
                QList<quint32> named;
                if (Pt == 200 || Pt == 201) {
                    const qsizetype blocks = At + 8 + (Pt == 200 ? 20 : 0);
                    for (int i = 0; i < Count && blocks + i * 24 + 4 <= At + Length; ++i)
                        named.append(Word(D, blocks + i * 24));
                } else if ((Pt == 205 || Pt == 206) && Length >= 12) {
                    named.append(Word(D, At + 8));
                }
                for (quint32 ssrc : named)
                    for (int m = 0; m < 2; ++m)
                        if (ssrc == Ssrc[m])
                            medium = m;
                return medium < 0;
            });
        if (medium < 0) {
            const quint32 low = sender & 1u;
            if (PeerSsrc[low] == 0)
                medium = int(low); // the peer's convention: the lowest bit tells the medium
        }
    } else if (D.size() >= 12) {
        const int pt = type & 0x7f;
        medium = pt == AudioPt ? 0 : pt == VideoPt || pt == VideoRtxPt ? 1 : -1;
        if (medium >= 0 && pt != VideoRtxPt) // a resent packet comes on an SSRC of its own
            PeerSsrc[medium] = Word(D, 8);
    }
    if (medium < 0)
        return;
    {
        QMutexLocker lock(&FeedLock);
        GstElement *src = rtcp ? InRtcp[medium] : InRtp[medium];
        if (!src)
            return;
        gst_app_src_push_buffer(GST_APP_SRC(src), gst_buffer_new_memdup(D.constData(), gsize(D.size())));
    }
    Received.fetch_add(1, std::memory_order_relaxed);
    LastHeardMs = Now();
    if (!Connected.exchange(true))
        Tell([](TAVCallEngine *E) {
            qCInfo(lcAV, "connected: the peer's media come in");
            E->FConnected = true;
            emit E->Connected();
        });
}

void TAVCallEngine::OnTick()
{
    if (!IsRunning())
        return;
    TCall &c = *FCall;
    const qint64 now = c.Now();
    if (FClock.elapsed() - FLastJoinMs >= (c.Joined.load() ? KeepAliveMs : JoinRetryMs))
        SendJoin();
    if (c.Hold.load() && now >= PathWaitMs)
        c.Hold = false; // no path came: the relay
    if (c.Direct.load() && now - c.LastDirectMs.load() >= DirectSilenceMs) {
        qCInfo(lcAV, "nothing straight from the peer for %d s: the media go through the relay", DirectSilenceMs / 1000);
        c.Direct = false;
        c.Joined = false;
        SendJoin();
    }
    if (now - c.LastHeardMs.load() >= SilenceMs) {
        qCInfo(lcAV, "nothing from the peer for %d s", SilenceMs / 1000);
        Stop();
        return;
    }
    // The picture's rate follows the peer's reports, while the camera sends.
    if (FCamOpen && !c.PathPending.exchange(true))
        FWorker->Post([call = FCall] {
            call->PathPending = false;
            if (!call->Stopped.load())
                call->FollowPath();
        });
    // One look at the chosen devices waits at a time, however long the worker takes.
    if ((!c.Config.Microphone.isEmpty() || !c.Config.Speaker.isEmpty()) && !c.CheckPending.exchange(true))
        FWorker->Post([call = FCall] {
            call->CheckPending = false;
            if (!call->Stopped.load())
                call->CheckChosenDevices();
        });
}

// A microphone or speaker chosen in the configuration that goes during the call is missing,
// whatever other device the sound server gave the call in its place: the user chose that one.
void TAVCallEngine::TCall::CheckChosenDevices()
{
    if (!Config.Microphone.isEmpty() && MovedAway(Mic, "src")) {
        qCInfo(lcAV, "the microphone went");
        CloseMic(0);
        Tell([](TAVCallEngine *E) { E->MicGone(); });
    }
    if (!Config.Speaker.isEmpty() && Speaker && MovedAway(Net, "spk")) {
        qCInfo(lcAV, "the speaker went");
        RebuildNet(false);
    }
}

// The call ends at once for the GUI thread: its reader stands, its socket closes; its
// pipelines end on the worker, however long the sound server or the camera takes.
void TAVCallEngine::Stop()
{
    FTick->stop();
    const std::shared_ptr<TCall> call = FCall;
    if (!call || call->Stopped.load())
        return;
    call->StopReader(); // the call counts as stopped from here on
    call->CamSerial = 0;
    call->MicSerial = 0;
    {
        QMutexLocker lock(&call->SendLock);
        call->Open = false;
    }
    ::close(call->Fd);
    ::close(call->Wake);
    FWorker->Post([call] {
        call->CloseCam();
        call->CloseMic(0);
        call->StopNet();
    });
    FCamOpen = FMicOpen = FConnected = false;
    emit Disconnected();
}

void TAVCallEngine::TCall::StopNet()
{
    GstElement *ends[6] = {};
    {
        QMutexLocker lock(&FeedLock);
        for (int i = 0; i < 2; ++i) {
            std::swap(ends[i * 3], InRtp[i]);
            std::swap(ends[i * 3 + 1], InRtcp[i]);
            std::swap(ends[i * 3 + 2], SendRtp[i]);
        }
    }
    EndPipeline(Net, Speaker);
    for (GstElement *e : ends)
        if (e)
            gst_object_unref(e);
}

void TAVCallEngine::SetMicEnabled(bool On)
{
    FMicOn = On;
    if (!IsRunning())
        return;
    QMutexLocker lock(&FCall->VolumeLock);
    FCall->MicOn = On;
    if (FCall->Volume)
        g_object_set(FCall->Volume, "mute", On ? FALSE : TRUE, nullptr);
}

void TAVCallEngine::SetCamEnabled(bool On)
{
    FCamOn = On;
    if (!IsRunning() || On == FCamOpen)
        return;
    FCamOpen = On;
    const std::shared_ptr<TCall> call = FCall;
    if (On) {
        const int serial = ++FSerial;
        call->CamSerial = serial;
        FWorker->Post([call, serial] { call->OpenCam(serial); });
    } else {
        call->CamSerial = 0;
        {
            QMutexLocker lock(&call->PictureLock);
            call->Local = QImage();
        }
        FWorker->Post([call] { call->CloseCam(); });
    }
}

void TAVCallEngine::TCall::OpenMic()
{
    if (Mic || !Net || Stopped.load())
        return;
    const bool echo = Config.EchoCancel && Speaker && Canceller;
    QByteArray tail = "audioconvert ! audioresample ! audio/x-raw,format=S16LE,rate=48000,channels=1 ! ";
    if (echo)
        tail += "identity name=heard ! ";
    tail += "volume name=vol ! opusenc bitrate=32000 frame-size=20 audio-type=voice inband-fec=false dtx=false ! "
            "rtpopuspay pt=96 ssrc=" + QByteArray::number(Ssrc[0]) + " ! appsink name=out sync=false async=false";
    GError *error = nullptr;
    GstElement *pipeline = gst_pipeline_new("mic");
    GstElement *bin = gst_parse_bin_from_description(tail.constData(), TRUE, &error);
    if (error) {
        qCWarning(lcAV, "the microphone's pipeline cannot be made: %s", error->message);
        g_error_free(error);
        if (bin)
            gst_object_unref(bin);
        gst_object_unref(pipeline);
        Tell([](TAVCallEngine *E) { E->OnMicOpened(false); });
        return;
    }
    GstElement *src = TAVDevices::CreateElement(TAVDevices::Microphones, Config.Microphone);
    if (src) {
        gst_object_set_name(GST_OBJECT(src), "src");
        KeepChosenDevice(src);
    } else {
        src = gst_element_factory_make("pulsesrc", "src");
    }
    if (src && g_object_class_find_property(G_OBJECT_GET_CLASS(src), "provide-clock"))
        g_object_set(src, "provide-clock", FALSE, nullptr);
    if (src && g_object_class_find_property(G_OBJECT_GET_CLASS(src), "buffer-time"))
        g_object_set(src, "buffer-time", gint64(40000), "latency-time", gint64(10000), nullptr);
    gst_bin_add_many(GST_BIN(pipeline), src, bin, nullptr);
    gst_element_link(src, bin);
    if (echo) {
        GstElement *heard = ByName(pipeline, "heard");
        TapEcho(heard, new TEchoTap{Canceller.get(), nullptr, BaseTime, {}});
        gst_object_unref(heard);
    }
    GstElement *vol = ByName(pipeline, "vol");
    {
        QMutexLocker lock(&VolumeLock);
        g_object_set(vol, "mute", MicOn ? FALSE : TRUE, nullptr);
    }
    AttachSink(pipeline, "out", OnEncodedSample, new TSinkUse{this, 0, 0}, FreeUse);
    // The device opens when the pipeline starts: a failure is an error on its bus.
    if (gst_element_set_state(pipeline, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
        gst_object_unref(vol);
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
        Tell([](TAVCallEngine *E) { E->OnMicOpened(false); });
        return;
    }
    Mic = pipeline;
    {
        QMutexLocker lock(&VolumeLock);
        Volume = vol;
    }
    MicOpenSerial = ++Serials;
    MicSerial = MicOpenSerial;
    WatchErrors(pipeline, 1, MicOpenSerial);
    StartPipeline(pipeline);
    Tell([](TAVCallEngine *E) { E->OnMicOpened(true); });
}

// The microphone of that serial (0: whichever is open).
void TAVCallEngine::TCall::CloseMic(int Serial)
{
    if (!Mic || (Serial != 0 && Serial != MicOpenSerial))
        return;
    GstElement *vol = nullptr;
    {
        QMutexLocker lock(&VolumeLock);
        std::swap(vol, Volume);
    }
    if (vol)
        gst_object_unref(vol);
    EndPipeline(Mic);
    MicOpenSerial = 0;
}

// The camera that the GUI thread asked for with that serial, unless it has been closed since.
void TAVCallEngine::TCall::OpenCam(int Serial)
{
    if (Cam || !Net || Stopped.load() || CamSerial.load() != Serial)
        return;
    quint32 rgb = 0;
    const bool testPicture = TestPictureColour(Config.Camera, rgb);
    // A camera opened again starts at the rate that the path allowed the last one. The encoder
    // holds its rate over a second (its buffer), so that a rate lowered for the path holds on it
    // at once, where the default 6 s let it overshoot for seconds.
    Path.MaxRate = Config.Quality * 15000;
    if (Path.Rate <= 0 || Path.Rate > Path.MaxRate)
        Path.Rate = Path.MaxRate / 2;
    const QByteArray bitrate = QByteArray::number(Path.Rate);
    PaceRate = int(Path.Rate * PaceShare);
    Small = Path.Rate < SmallPictureRate;
    // The pictures' packets wait for their pace in the queue before the sink (Pace).
    const QByteArray tail =
        "videoconvert ! videoscale ! videorate ! capsfilter name=size caps=" + PictureCaps(Small) + " ! tee name=t "
        "t. ! queue max-size-buffers=2 leaky=downstream ! vp8enc name=enc threads=1 deadline=1 cpu-used=8 end-usage=cbr "
        "target-bitrate=" + bitrate + " buffer-size=1000 buffer-initial-size=500 buffer-optimal-size=600 "
        "lag-in-frames=0 error-resilient=partitions keyframe-max-dist=300 ! "
        "rtpvp8pay pt=97 mtu=1200 picture-id-mode=15-bit ssrc=" + QByteArray::number(Ssrc[1])
        + " ! queue max-size-buffers=0 max-size-bytes=0 max-size-time=1000000000 ! appsink name=out sync=false async=false "
          "t. ! queue max-size-buffers=1 leaky=downstream ! videoscale ! video/x-raw,width=160,height=120 ! "
          "videoconvert ! video/x-raw,format=BGRx ! appsink name=preview sync=false async=false max-buffers=1 drop=true";
    GError *error = nullptr;
    GstElement *pipeline = gst_pipeline_new("camera");
    GstElement *bin = gst_parse_bin_from_description(tail.constData(), TRUE, &error);
    GstElement *src = nullptr;
    if (!error) {
        if (testPicture) {
            src = gst_element_factory_make("videotestsrc", "src");
            g_object_set(src, "is-live", TRUE, "pattern", 17 /* solid colour */, "foreground-color",
                         guint(0xff000000u | rgb), nullptr);
        } else {
            src = TAVDevices::CreateElement(TAVDevices::Cameras, Config.Camera);
            if (!src)
                src = gst_element_factory_make("v4l2src", "src");
        }
    }
    if (error || !src) {
        if (error) {
            qCWarning(lcAV, "the camera's pipeline cannot be made: %s", error->message);
            g_error_free(error);
        }
        if (bin)
            gst_object_unref(bin);
        gst_object_unref(pipeline);
        Tell([Serial](TAVCallEngine *E) { E->OnCamOpened(Serial, false); });
        return;
    }
    gst_bin_add_many(GST_BIN(pipeline), src, bin, nullptr);
    gst_element_link(src, bin);
    AttachSink(pipeline, "out", OnEncodedSample, new TSinkUse{this, 1, Serial}, FreeUse);
    AttachSink(pipeline, "preview", OnPictureSample, new TSinkUse{this, 2, Serial}, FreeUse);
    if (GstElement *out = ByName(pipeline, "out")) {
        QMutexLocker lock(&KeyLock);
        KeyPad = gst_element_get_static_pad(out, "sink");
        gst_object_unref(out);
    }
    Encoder = ByName(pipeline, "enc");
    Size = ByName(pipeline, "size");
    // The size of each keyframe that the encoder makes, for the spacing of the next ones.
    if (GstPad *encoded = Encoder ? gst_element_get_static_pad(Encoder, "src") : nullptr) {
        gst_pad_add_probe(encoded, GST_PAD_PROBE_TYPE_BUFFER,
                          +[](GstPad *, GstPadProbeInfo *Info, gpointer Data) -> GstPadProbeReturn {
                              GstBuffer *b = GST_PAD_PROBE_INFO_BUFFER(Info);
                              if (!GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DELTA_UNIT))
                                  static_cast<TCall *>(Data)->KeyframeBits = qint64(gst_buffer_get_size(b)) * 8;
                              return GST_PAD_PROBE_OK;
                          },
                          this, nullptr);
        gst_object_unref(encoded);
    }
    Cam = pipeline;
    WatchErrors(pipeline, 2, Serial);
    StartPipeline(pipeline);
    Tell([Serial](TAVCallEngine *E) { E->OnCamOpened(Serial, true); });
}

void TAVCallEngine::TCall::CloseCam()
{
    GstPad *pad = nullptr;
    {
        QMutexLocker lock(&KeyLock);
        std::swap(pad, KeyPad);
    }
    if (pad)
        gst_object_unref(pad);
    EndPipeline(Cam);
    for (GstElement **e : {&Encoder, &Size})
        if (*e) {
            gst_object_unref(*e);
            *e = nullptr;
        }
}

// A keyframe request of the peer, from the RTP bin's thread or the reader, to the camera's
// encoder.
void TAVCallEngine::TCall::RequestKeyframe()
{
    // One a second at most, and no more than keyframes of the last one's size can take of
    // KeyframeShare of the picture's rate: on a slow path each keyframe takes long to arrive,
    // and the peer asks again for every picture that cannot wait for it; a keyframe for each
    // would leave room for nothing else, and the sound behind them overflowed the path's queue.
    const qint64 now = Now();
    qint64 last = LastKeyframeMs.load();
    const int rate = PaceRate.load();
    const qint64 spacing =
        rate > 0 ? qMax<qint64>(KeyframeSpacingMs, qint64(double(KeyframeBits.load()) * 1000 * PaceShare / (rate * KeyframeShare)))
                 : KeyframeSpacingMs;
    if (now - last < spacing || !LastKeyframeMs.compare_exchange_strong(last, now))
        return;
    GstPad *pad = nullptr;
    {
        QMutexLocker lock(&KeyLock);
        if (KeyPad)
            pad = GST_PAD(gst_object_ref(KeyPad));
    }
    if (!pad)
        return;
    gst_pad_push_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
    gst_object_unref(pad);
}

// The depayloader lost the peer's picture and waits for a keyframe, from the call's streaming
// thread: the request leaves at once, as a picture loss indication (RFC 4585) after an empty
// receiver report, at most every AskSpacingMs (the depayloader asks again for each picture
// that it drops meanwhile). The RTP bin's own request waits for its next RTCP, which its
// scheduling put up to 5 s off: the picture stood still that long after a loss.
void TAVCallEngine::TCall::AskForKeyframe()
{
    constexpr qint64 AskSpacingMs = 250;
    const qint64 now = Now();
    qint64 last = LastAskMs.load();
    const quint32 peer = PeerSsrc[1].load();
    if (peer == 0 || now - last < AskSpacingMs || !LastAskMs.compare_exchange_strong(last, now))
        return;
    uchar packet[20];
    const auto put = [&](int At, quint32 Value) { PutWord(packet + At, Value); };
    put(0, 0x80c90001u); // RR, no report block, 2 words
    put(4, Ssrc[1]);
    put(8, 0x81ce0002u); // PSFB, PLI, 3 words
    put(12, Ssrc[1]);
    put(16, peer);
    SendDatagram(reinterpret_cast<const char *>(packet), sizeof packet);
}

// A packet of the peer's picture that the jitter buffer misses, asked for again at once as a
// generic NACK (RFC 4585) after an empty receiver report, from the call's streaming thread.
void TAVCallEngine::TCall::AskForPacket(quint32 Of, quint16 Seq)
{
    uchar packet[24];
    const auto put = [&](int At, quint32 Value) { PutWord(packet + At, Value); };
    put(0, 0x80c90001u); // RR, no report block, 2 words
    put(4, Ssrc[1]);
    put(8, 0x81cd0003u); // RTPFB, generic NACK, 4 words
    put(12, Ssrc[1]);
    put(16, Of);
    put(20, quint32(Seq) << 16); // that packet alone
    SendDatagram(reinterpret_cast<const char *>(packet), sizeof packet);
}

// The peer's reports on our streams, as its RTCP brings them (the reader's): each report block
// on our sound's or picture's SSRC in a sender or receiver report, with the round trip from
// the time of our sender report that it names (RFC 3550, 6.4.1): the RTP bin stamps its sender
// reports with the real-time clock.
void TAVCallEngine::TCall::ReadReports(const QByteArray &D)
{
    EachRtcpPacket(D, [&](int Pt, int Count, qsizetype At, qsizetype Length) {
        if (Pt == 200 || Pt == 201) {
            const qsizetype blocks = At + 8 + (Pt == 200 ? 20 : 0);
            for (int i = 0; i < Count && blocks + (i + 1) * 24 <= At + Length; ++i) {
                const qsizetype b = blocks + i * 24;
                const quint32 about = Word(D, b);
                for (int m = 0; m < 2; ++m) {
                    if (about != Ssrc[m])
                        continue;
                    TStreamReport r;
                    r.Have = true;
                    const quint32 lost = Word(D, b + 4) & 0xffffff;
                    r.Lost = qint32(lost & 0x800000 ? lost | 0xff000000u : lost);
                    r.HighestSeq = Word(D, b + 8);
                    const quint32 lsr = Word(D, b + 16), dlsr = Word(D, b + 20);
                    if (lsr != 0) {
                        const qint64 us = g_get_real_time();
                        const quint32 now = quint32((((quint64(us / 1000000) + 2208988800ull) << 16)
                                                     | quint64((us % 1000000) * 65536 / 1000000))
                                                    & 0xffffffffu);
                        const quint32 rtt = now - lsr - dlsr;
                        if (rtt < 65536u * 10) // a clock that jumped says nothing
                            r.RoundTripMs = double(rtt) * 1000 / 65536;
                    }
                    QMutexLocker lock(&ReportLock);
                    Reports[m] = r;
                }
            }
        } else if (Pt == 206 && ((Count == 1 && Length >= 12 && Word(D, At + 8) == Ssrc[1])
                                 || (Count == 4 && Length >= 20 && Word(D, At + 12) == Ssrc[1]))) {
            RequestKeyframe(); // the peer lost our picture (PLI) or asks for a full one (FIR)
        }
        return true;
    });
}

// The peer's reports read and, on a new one on the picture, the encoder's rate set anew as it
// runs.
void TAVCallEngine::TCall::FollowPath()
{
    if (!Net || !Encoder)
        return;
    TStreamReport now[2];
    {
        QMutexLocker lock(&ReportLock);
        now[0] = Reports[0];
        now[1] = Reports[1];
    }
    // The peer's first report on the picture: it takes in our picture from now on, and gets a
    // keyframe to start from (the first ones may have gone before the peer took the call in,
    // and the depayloader asks for one only once it lost a packet).
    const bool first = now[1].Have && !Path.Last[1].Have;
    const int before = Path.Rate;
    if (first)
        RequestKeyframe();
    if (const int rate = Path.Step(now); rate > 0 && rate != before) {
        g_object_set(Encoder, "target-bitrate", rate, nullptr);
        PaceRate = int(rate * PaceShare);
        // The encoder starts again at the new size, with a keyframe.
        if (const bool small = Small ? rate < FullPictureRate : rate < SmallPictureRate; small != Small && Size) {
            Small = small;
            qCInfo(lcAV, "the picture's size: %s", PictureCaps(small).constData());
            GstCaps *caps = gst_caps_from_string(PictureCaps(small).constData());
            g_object_set(Size, "caps", caps, nullptr);
            gst_caps_unref(caps);
        }
    }
}

// The call's pipeline made (with the speaker or without), or neither could be.
void TAVCallEngine::OnBuilt(bool Built, bool WithSpeaker)
{
    if (!Built) {
        Stop();
        return;
    }
    FSpeaker = WithSpeaker;
    SetMissing(MissingSound, !WithSpeaker);
}

void TAVCallEngine::OnMicOpened(bool Opened)
{
    if (Opened) {
        FMicOpen = true;
        SetMissing(MissingMic, false);
    } else {
        MicGone();
    }
}

void TAVCallEngine::OnCamOpened(int Serial, bool Opened)
{
    if (Serial != FCall->CamSerial.load())
        return;
    if (Opened)
        SetMissing(MissingCam, false);
    else
        CamGone();
}

void TAVCallEngine::MicGone()
{
    FMicOpen = false;
    SetMissing(MissingMic, true);
}

void TAVCallEngine::CamGone()
{
    FCamOpen = false;
    FCall->CamSerial = 0;
    {
        QMutexLocker lock(&FCall->PictureLock);
        FCall->Local = QImage();
    }
    SetMissing(MissingCam, true);
    emit PicturesChanged();
}

// An error on a pipeline's bus (What: 0 the call's, 1 the microphone's, 2 the camera's) that
// is still the call's.
void TAVCallEngine::OnPipelineError(int What, int Serial, const QByteArray &Source)
{
    const std::shared_ptr<TCall> call = FCall;
    if (What == 1) {
        // the microphone failed: the call goes on without it
        if (Serial != call->MicSerial.load())
            return;
        call->MicSerial = 0;
        MicGone();
        FWorker->Post([call, Serial] { call->CloseMic(Serial); });
        return;
    }
    if (What == 2) {
        if (Serial != call->CamSerial.load())
            return;
        CamGone();
        FWorker->Post([call] { call->CloseCam(); });
        return;
    }
    // The speaker went: the call goes on without it. Anything else: the call's pipeline is made
    // again, at most once in a while. One pipeline's errors count once.
    if (Serial != call->NetSerial.load() || Serial == FErrorNetSerial)
        return;
    FErrorNetSerial = Serial;
    const bool speaker = FSpeaker && Source != "spk";
    const qint64 now = FClock.elapsed();
    if (!speaker || now - FLastRebuildMs > 10000) {
        FLastRebuildMs = now;
        FWorker->Post([call, speaker] { call->RebuildNet(speaker); });
        return;
    }
    Stop();
}

// The call's pipeline made again, with the speaker or without, and the devices opened again.
void TAVCallEngine::TCall::RebuildNet(bool WithSpeaker)
{
    if (!Net || Stopped.load())
        return;
    CloseCam();
    CloseMic(0);
    StopNet();
    if (BuildNet(WithSpeaker) || BuildNet(false)) {
        OpenMic();
        if (const int camera = CamSerial.load())
            OpenCam(camera);
    } else {
        Tell([](TAVCallEngine *E) { E->OnBuilt(false, false); });
    }
}

void TAVCallEngine::SetMissing(int Bit, bool On)
{
    const int before = FMissing;
    FMissing = On ? (FMissing | Bit) : (FMissing & ~Bit);
    if (FMissing != before)
        emit MissingChanged();
}

QString TAVCallEngine::Missing() const
{
    QStringList what;
    if (FMissing & MissingSound)
        what << QStringLiteral("Audio non disponibile: nessun server audio o altoparlante.");
    if (FMissing & MissingMic)
        what << QStringLiteral("Microfono non disponibile.");
    if (FMissing & MissingCam)
        what << QStringLiteral("Webcam non disponibile.");
    return what.join(u' ');
}

QImage TAVCallEngine::RemotePicture() const
{
    if (!FCall)
        return QImage();
    QMutexLocker lock(&FCall->PictureLock);
    return FCall->Remote;
}

qint64 TAVCallEngine::RemotePictureAgeMs() const
{
    if (!FCall)
        return -1;
    QMutexLocker lock(&FCall->PictureLock);
    return FCall->RemoteMs < 0 ? -1 : FCall->Now() - FCall->RemoteMs;
}

QImage TAVCallEngine::LocalPicture() const
{
    if (!FCall)
        return QImage();
    QMutexLocker lock(&FCall->PictureLock);
    return FCall->Local;
}

// ---- the devices' probe ----

// The probe's pipelines are its worker's; the serials say which microphone's levels and which
// camera's pictures the GUI thread still wants.
struct TAVDeviceProbe::TState : std::enable_shared_from_this<TState>
{
    QPointer<TAVDeviceProbe> Owner; // on the GUI thread only
    GstElement *Mic = nullptr, *Cam = nullptr;
    std::atomic<int> MicSerial{0}, CamSerial{0};
    int Serials = 0; // the GUI thread's
    mutable QMutex Lock;
    QImage Picture;
    std::atomic<bool> Posted{false};

    static void End(GstElement *&Pipeline)
    {
        if (!Pipeline)
            return;
        gst_element_set_state(Pipeline, GST_STATE_NULL);
        gst_object_unref(Pipeline);
        Pipeline = nullptr;
    }
    void StartMicrophone(const QString &Name, int Serial);
    void StartCamera(const QString &Name, int Serial);
};

namespace {

struct TLevelWatch
{
    TAVDeviceProbe::TState *State; // the state outlives the pipeline
    int Serial;
};

// The first channel's value of a level message's list ("rms", "peak", "decay"): the level
// element of GStreamer 1.22 posts a GValueArray, later ones a GstValueArray.
bool FirstChannelLevel(const GValue *List, double &Db)
{
    if (!List)
        return false;
    const GValue *first = nullptr;
    if (GST_VALUE_HOLDS_ARRAY(List)) {
        if (gst_value_array_get_size(List) > 0)
            first = gst_value_array_get_value(List, 0);
    } else if (G_VALUE_HOLDS(List, G_TYPE_VALUE_ARRAY)) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        const auto *array = static_cast<const GValueArray *>(g_value_get_boxed(List));
        if (array && array->n_values > 0)
            first = g_value_array_get_nth(const_cast<GValueArray *>(array), 0);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }
    if (!first || !G_VALUE_HOLDS_DOUBLE(first))
        return false;
    Db = g_value_get_double(first);
    return true;
}

} // namespace

int TAVDeviceProbe::LevelPercent(double Db)
{
    // -60 dB and below is nothing, 0 dB is full (a silent channel reads as minus infinity)
    if (!(Db > -60.0))
        return 0;
    return int(std::lround(qMin(Db + 60.0, 60.0) * 100.0 / 60.0));
}

TAVDeviceProbe::TAVDeviceProbe(QObject *Parent)
    : QObject(Parent), FState(std::make_shared<TState>()), FWorker(std::make_unique<TSerialWorker>())
{
    FState->Owner = this;
}

TAVDeviceProbe::~TAVDeviceProbe()
{
    Stop();
}

void TAVDeviceProbe::Stop()
{
    FState->MicSerial = 0;
    FState->CamSerial = 0;
    {
        QMutexLocker lock(&FState->Lock);
        FState->Picture = QImage();
    }
    FWorker->Post([S = FState] {
        TState::End(S->Mic);
        TState::End(S->Cam);
    });
}

void TAVDeviceProbe::StartMicrophone(const QString &Name)
{
    const int serial = ++FState->Serials;
    FState->MicSerial = serial;
    FWorker->Post([S = FState, Name, serial] { S->StartMicrophone(Name, serial); });
}

void TAVDeviceProbe::TState::StartMicrophone(const QString &Name, int Serial)
{
    End(Mic);
    if (MicSerial.load() != Serial || !AVMediaInit())
        return;
    GError *error = nullptr;
    GstElement *bin = gst_parse_bin_from_description(
        "audioconvert ! level interval=100000000 post-messages=true ! fakesink sync=false", TRUE, &error);
    if (error) {
        g_error_free(error);
        if (bin)
            gst_object_unref(bin);
        return;
    }
    GstElement *src = TAVDevices::CreateElement(TAVDevices::Microphones, Name);
    if (!src)
        src = gst_element_factory_make("pulsesrc", nullptr);
    GstElement *pipeline = gst_pipeline_new("level");
    gst_bin_add_many(GST_BIN(pipeline), src, bin, nullptr);
    gst_element_link(src, bin);
    GstBus *bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
    gst_bus_set_sync_handler(
        bus,
        +[](GstBus *, GstMessage *Msg, gpointer Data) -> GstBusSyncReply {
            const auto *watch = static_cast<TLevelWatch *>(Data);
            int percent = -1;
            if (GST_MESSAGE_TYPE(Msg) == GST_MESSAGE_ERROR) {
                ErrorText(Msg);
                percent = 0;
            } else if (const GstStructure *st = gst_message_get_structure(Msg);
                       GST_MESSAGE_TYPE(Msg) == GST_MESSAGE_ELEMENT && st && gst_structure_has_name(st, "level")) {
                double db = 0;
                if (FirstChannelLevel(gst_structure_get_value(st, "rms"), db))
                    percent = LevelPercent(db);
            }
            if (percent >= 0)
                OnGuiThread([self = watch->State->shared_from_this(), serial = watch->Serial, percent] {
                    if (TAVDeviceProbe *p = self->Owner; p && self->MicSerial.load() == serial)
                        emit p->Level(percent);
                });
            gst_message_unref(Msg); // dropped: ours to free
            return GST_BUS_DROP;
        },
        new TLevelWatch{this, Serial}, [](gpointer Data) { delete static_cast<TLevelWatch *>(Data); });
    gst_object_unref(bus);
    Mic = pipeline;
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
}

void TAVDeviceProbe::StartCamera(const QString &Name)
{
    const int serial = ++FState->Serials;
    FState->CamSerial = serial;
    FWorker->Post([S = FState, Name, serial] { S->StartCamera(Name, serial); });
}

void TAVDeviceProbe::TState::StartCamera(const QString &Name, int Serial)
{
    End(Cam);
    if (CamSerial.load() != Serial || !AVMediaInit())
        return;
    quint32 rgb = 0;
    GstElement *src = nullptr;
    if (TestPictureColour(Name, rgb)) {
        src = gst_element_factory_make("videotestsrc", nullptr);
        g_object_set(src, "is-live", TRUE, "pattern", 17, "foreground-color", guint(0xff000000u | rgb), nullptr);
    } else {
        src = TAVDevices::CreateElement(TAVDevices::Cameras, Name);
        if (!src)
            src = gst_element_factory_make("v4l2src", nullptr);
    }
    GError *error = nullptr;
    GstElement *bin = gst_parse_bin_from_description(
        "videoconvert ! videoscale ! videorate ! video/x-raw,format=BGRx,width=160,height=120,framerate=10/1 ! "
        "appsink name=preview sync=false max-buffers=1 drop=true",
        TRUE, &error);
    if (error || !src) {
        if (error)
            g_error_free(error);
        if (bin)
            gst_object_unref(bin);
        if (src)
            gst_object_unref(src);
        return;
    }
    GstElement *pipeline = gst_pipeline_new("preview");
    gst_bin_add_many(GST_BIN(pipeline), src, bin, nullptr);
    gst_element_link(src, bin);
    GstElement *sink = ByName(pipeline, "preview");
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = +[](GstAppSink *Sink, gpointer Data) -> GstFlowReturn {
        const auto *watch = static_cast<TLevelWatch *>(Data);
        TState *state = watch->State;
        GstSample *sample = gst_app_sink_pull_sample(Sink);
        if (!sample)
            return GST_FLOW_EOS;
        const QImage image = SampleImage(sample);
        gst_sample_unref(sample);
        {
            QMutexLocker lock(&state->Lock);
            if (state->CamSerial.load() != watch->Serial)
                return GST_FLOW_OK;
            state->Picture = image;
        }
        if (!state->Posted.exchange(true))
            OnGuiThread([self = state->shared_from_this()] {
                self->Posted = false;
                if (TAVDeviceProbe *p = self->Owner)
                    emit p->PictureChanged();
            });
        return GST_FLOW_OK;
    };
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, new TLevelWatch{this, Serial},
                               [](gpointer Data) { delete static_cast<TLevelWatch *>(Data); });
    gst_object_unref(sink);
    Cam = pipeline;
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
}

QImage TAVDeviceProbe::Picture() const
{
    QMutexLocker lock(&FState->Lock);
    return FState->Picture;
}
