#include "AVCallEngine.h"

#include <QLoggingCategory>
#include <QMetaObject>
#include <QPointer>
#include <QRandomGenerator>
#include <QSocketNotifier>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>

namespace {

Q_LOGGING_CATEGORY(lcAV, "tavelo.avcall", QtWarningMsg)

constexpr int AudioPt = 96, VideoPt = 97, VideoRtxPt = 98;
constexpr int VideoLatencyMs = 100;
const char *const VideoPtName = "97";
constexpr int JoinRetryMs = 1000, KeepAliveMs = 5000;
constexpr int TickMs = 250;

const char *const AudioCaps = "application/x-rtp,media=audio,clock-rate=48000,encoding-name=OPUS,payload=96";
const char *const VideoCaps = "application/x-rtp,media=video,clock-rate=90000,encoding-name=VP8,payload=97,"
                              "rtcp-fb-nack-pli=(boolean)true,rtcp-fb-ccm-fir=(boolean)true,rtcp-fb-nack=(boolean)true";
const char *const VideoRtxCaps = "application/x-rtp,media=video,clock-rate=90000,encoding-name=RTX,payload=98,apt=97";

// What is missing, one bit each.
enum : int { MissingSound = 1, MissingMic = 2, MissingCam = 4 };

// A random SSRC whose lowest bit tells the medium (0 sound, 1 picture).
quint32 NewSsrc(int Medium)
{
    return (QRandomGenerator::system()->generate() & ~1u) | quint32(Medium);
}

GstElement *ByName(GstElement *Bin, const char *Name)
{
    return gst_bin_get_by_name(GST_BIN(Bin), Name); // a reference of the caller's
}

quint32 Word(const QByteArray &D, qsizetype At)
{
    return (quint32(quint8(D[At])) << 24) | (quint32(quint8(D[At + 1])) << 16) | (quint32(quint8(D[At + 2])) << 8)
           | quint32(quint8(D[At + 3]));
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

// ---- bus watch ----

TBusWatch::TBusWatch(GstBus *Bus, QObject *Parent) : QObject(Parent), FBus(GST_BUS(gst_object_ref(Bus)))
{
    GPollFD fd{};
    gst_bus_get_pollfd(FBus, &fd);
    FNotifier = new QSocketNotifier(fd.fd, QSocketNotifier::Read, this);
    connect(FNotifier, &QSocketNotifier::activated, this, &TBusWatch::Drain);
    QTimer::singleShot(0, this, &TBusWatch::Drain); // what came before the notifier
}

TBusWatch::~TBusWatch()
{
    gst_object_unref(FBus);
}

void TBusWatch::Drain()
{
    QPointer<TBusWatch> self(this);
    while (self) {
        GstMessage *msg = gst_bus_pop(FBus);
        if (!msg)
            break;
        emit Message(msg);
        gst_message_unref(msg);
    }
}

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

TAVDevices::TAVDevices(bool WithAudio, QObject *Parent) : QObject(Parent)
{
    if (!AVMediaInit())
        return;
    FMonitor = gst_device_monitor_new();
    gst_device_monitor_add_filter(FMonitor, "Video/Source", nullptr);
    if (WithAudio) {
        gst_device_monitor_add_filter(FMonitor, "Audio/Source", nullptr);
        gst_device_monitor_add_filter(FMonitor, "Audio/Sink", nullptr);
    }
    GstBus *bus = gst_device_monitor_get_bus(FMonitor);
    FWatch = new TBusWatch(bus, this);
    gst_object_unref(bus);
    connect(FWatch, &TBusWatch::Message, this, [this](void *M) {
        const auto type = GST_MESSAGE_TYPE(static_cast<GstMessage *>(M));
        if (type == GST_MESSAGE_DEVICE_ADDED || type == GST_MESSAGE_DEVICE_REMOVED)
            emit Changed();
    });
    if (!gst_device_monitor_start(FMonitor))
        qCInfo(lcAV, "the device monitor did not start");
}

TAVDevices::~TAVDevices()
{
    if (FMonitor) {
        gst_device_monitor_stop(FMonitor);
        gst_object_unref(FMonitor);
    }
}

QStringList TAVDevices::Names(TKind Kind) const
{
    QStringList names;
    if (!FMonitor)
        return names;
    GList *devices = gst_device_monitor_get_devices(FMonitor);
    for (GList *l = devices; l; l = l->next) {
        GstDevice *d = GST_DEVICE(l->data);
        if (gst_device_has_classes(d, ClassOf(Kind))) {
            gchar *name = gst_device_get_display_name(d);
            const QString n = QString::fromUtf8(name);
            g_free(name);
            if (!names.contains(n))
                names.append(n);
        }
    }
    g_list_free_full(devices, gst_object_unref);
    return names;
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
        if (QString::fromUtf8(name) == Name)
            element = gst_device_create_element(d, nullptr);
        g_free(name);
    }
    g_list_free_full(devices, gst_object_unref);
    gst_object_unref(monitor);
    if (!element)
        qCInfo(lcAV, "no device \"%s\": the default one instead", qPrintable(Name));
    return element;
}

// ---- the engine ----

// The appsinks' callbacks: what leaves for the relay and the pictures.
struct TAVCallEngine::TSinkContext
{
    TAVCallEngine *Engine;
    std::atomic<bool> PicturePosted{false};
};

namespace {

struct TSinkUse
{
    TAVCallEngine *Engine;
    int What; // 0 network, 1 remote picture, 2 own picture
};

} // namespace

TAVCallEngine::TAVCallEngine(QObject *Parent) : QObject(Parent)
{
    FClock.start();
    static std::atomic<int> serial{0};
    FProbeName = QStringLiteral("tavelo-echo-probe-%1").arg(serial.fetch_add(1));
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
    if (fd < 0) {
        ::freeaddrinfo(found);
        return false;
    }
    FRelayAddress = QByteArray(reinterpret_cast<const char *>(found->ai_addr), int(found->ai_addrlen));
    ::freeaddrinfo(found);
    const int buffer = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    FTarget = Target;
    FFd = fd;
    FPeerAddress.clear();
    FDirect = false;
    FHold = Target.AwaitPath;
    FStartMs = FClock.elapsed();
    FJoined = FConnected = false;
    FLastHeardMs = FClock.elapsed();
    FLastJoinMs = -1000000;
    FSsrc[0] = NewSsrc(0);
    FSsrc[1] = NewSsrc(1);
    FPeerSsrc[0] = FPeerSsrc[1] = 0;
    {
        QMutexLocker lock(&FPictureLock);
        FRemote = FLocal = QImage();
        FRemoteMs = -1;
    }
    FReceived = FSent = FPictures = 0;
    FSinks = std::make_unique<TSinkContext>();
    FSinks->Engine = this;
    GstClock *clock = gst_system_clock_obtain();
    FBaseTime = gst_clock_get_time(clock);
    gst_object_unref(clock);

    FSpeaker = true;
    if (!BuildNet(true) && !BuildNet(false)) {
        Stop();
        return false;
    }
    FReader = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(FReader, &QSocketNotifier::activated, this, &TAVCallEngine::OnReadable);
    SendJoin();
    FTick->start();
    OpenMic(); // muted when the microphone is off: silence still flows
    if (FCamOn)
        OpenCam();
    return true;
}

TBusWatch *TAVCallEngine::Watch(GstElement *Pipeline, void (TAVCallEngine::*Handler)(void *))
{
    GstBus *bus = gst_pipeline_get_bus(GST_PIPELINE(Pipeline));
    auto *watch = new TBusWatch(bus, this);
    gst_object_unref(bus);
    connect(watch, &TBusWatch::Message, this, Handler);
    return watch;
}

void TAVCallEngine::StartPipeline(GstElement *Pipeline)
{
    GstClock *clock = gst_system_clock_obtain();
    gst_pipeline_use_clock(GST_PIPELINE(Pipeline), clock);
    gst_object_unref(clock);
    // One base time for all, so that the echo canceller and the RTP bin see one timeline.
    gst_element_set_start_time(Pipeline, GST_CLOCK_TIME_NONE);
    gst_element_set_base_time(Pipeline, FBaseTime);
    gst_element_set_state(Pipeline, GST_STATE_PLAYING);
}

void TAVCallEngine::EndPipeline(GstElement *&Pipeline)
{
    if (!Pipeline)
        return;
    gst_element_set_state(Pipeline, GST_STATE_NULL); // joins its threads
    gst_object_unref(Pipeline);
    Pipeline = nullptr;
}

struct TAVCallEngineAccess
{
    static void Send(TAVCallEngine *E, const char *Data, qsizetype Size) { E->SendDatagram(Data, Size); }
    static void Picture(TAVCallEngine *E, int What, const QImage &Image);
    // Encoded media of our own into the call's RTP bin (0 sound, 1 picture).
    static void Feed(TAVCallEngine *E, int Medium, GstBuffer *Buffer)
    {
        QMutexLocker lock(&E->FFeedLock);
        if (GstElement *src = E->FSendRtp[Medium])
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

// The echo probe takes the latency upstream of it (the jitter buffer's) for the echo's delay, and
// with each 10 ms of the microphone it hands the canceller the speaker's sound that plays that
// much later than what the microphone hears; sound that has not reached it by then is dropped.
// That sound reaches it only the speaker's buffer ahead of playing, about as long as the jitter
// buffer's latency, so most of it came too late and the canceller took a few dB off the echo.
// Its own question is answered with no latency: it then hands over the sound played as the
// microphone hears it, which has reached it a speaker's buffer before. The pipeline's latency,
// which the speaker and the probe's timestamps go by, is not touched.
void AskProbeForNoDelay(GstElement *Probe)
{
    auto *asking = new std::atomic<bool>(false);
    g_object_set_data_full(G_OBJECT(Probe), "tavelo-asking", asking,
                           [](gpointer Data) { delete static_cast<std::atomic<bool> *>(Data); });
    // It asks while it handles the pipeline's latency event, before passing the event on.
    const auto mark = [](GstPad *Pad, GstPadProbeInfo *Info, gpointer Data) -> GstPadProbeReturn {
        if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(Info)) == GST_EVENT_LATENCY)
            static_cast<std::atomic<bool> *>(Data)->store(GST_PAD_IS_SRC(Pad));
        return GST_PAD_PROBE_OK;
    };
    GstPad *src = gst_element_get_static_pad(Probe, "src");
    GstPad *sink = gst_element_get_static_pad(Probe, "sink");
    gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, mark, asking, nullptr);
    gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, mark, asking, nullptr);
    gst_pad_add_probe(sink, GstPadProbeType(GST_PAD_PROBE_TYPE_QUERY_UPSTREAM | GST_PAD_PROBE_TYPE_PULL),
                      +[](GstPad *, GstPadProbeInfo *Info, gpointer Data) -> GstPadProbeReturn {
                          GstQuery *query = GST_PAD_PROBE_INFO_QUERY(Info);
                          if (GST_QUERY_TYPE(query) == GST_QUERY_LATENCY
                              && static_cast<std::atomic<bool> *>(Data)->load()) {
                              gboolean live = FALSE;
                              GstClockTime max = GST_CLOCK_TIME_NONE;
                              gst_query_parse_latency(query, &live, nullptr, &max);
                              gst_query_set_latency(query, live, 0, max);
                          }
                          return GST_PAD_PROBE_OK;
                      },
                      asking, nullptr);
    gst_object_unref(src);
    gst_object_unref(sink);
}

// A bin of one retransmission element for the RTP bin's session, its pads named as the bin
// asks; both ends map the picture's payload type to the one it is resent on.
GstElement *RtxBin(const char *Factory, guint Session)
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
    return bin;
}

// A lost packet of the picture is asked for again (NACK) and sent again on a payload type of
// its own (RFC 4588, on the picture's SSRC-multiplexed session), where it would otherwise cost
// the pictures up to the next keyframe; what comes too late still asks for a keyframe. The
// sound is not asked again: a resent packet would come after its time to play, and the
// decoder covers a lost one.
void SetUpRetransmission(GstElement *Rb)
{
    g_signal_connect(Rb, "request-aux-sender", G_CALLBACK(+[](GstElement *, guint Session, gpointer) -> GstElement * {
                         return Session == 1 ? RtxBin("rtprtxsend", Session) : nullptr;
                     }),
                     nullptr);
    g_signal_connect(Rb, "request-aux-receiver",
                     G_CALLBACK(+[](GstElement *, guint Session, gpointer) -> GstElement * {
                         return Session == 1 ? RtxBin("rtprtxreceive", Session) : nullptr;
                     }),
                     nullptr);
    // The picture's jitter buffer waits longer for a missing packet than the sound's: it passes
    // on the packets that come in order at once, so that only a picture that waits for its lost
    // packet comes later, where one given up on breaks the pictures up to the next keyframe (the
    // sound's speaker plays on its own latency, which the picture's does not touch). It asks
    // again when a later packet shows the gap, not on a timer for each packet expected next.
    g_signal_connect(Rb, "new-jitterbuffer",
                     G_CALLBACK(+[](GstElement *, GstElement *Buffer, guint Session, guint, gpointer) {
                         if (Session == 1)
                             g_object_set(Buffer, "do-retransmission", TRUE, "rtx-next-seqnum", FALSE, "latency",
                                          guint(VideoLatencyMs), nullptr);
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

bool TAVCallEngine::BuildNet(bool WithSpeaker)
{
    const bool echo = FConfig.EchoCancel && WithSpeaker;
    const QByteArray probe = FProbeName.toUtf8();
    QByteArray speaker;
    if (WithSpeaker) {
        speaker = "audioconvert ! audioresample ! audio/x-raw,format=S16LE,rate=48000,channels=1 ! ";
        if (echo)
            speaker += "webrtcechoprobe name=" + probe + " ! ";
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
          "funnel name=afun ! rtpopusdepay ! opusdec plc=true ! " + speaker
        + "funnel name=vfun ! rtpvp8depay request-keyframe=true wait-for-keyframe=true ! vp8dec threads=1 max-errors=-1 ! "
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
    SetUpRetransmission(rb);
    if (!LinkRtpBin(net)) {
        qCWarning(lcAV, "the call's RTP bin cannot be linked");
        gst_object_unref(rb);
        gst_object_unref(net);
        return false;
    }
    if (WithSpeaker) {
        // The speaker given in the configuration, else the system's default.
        GstElement *spk = ByName(net, "spk");
        GstElement *chosen = TAVDevices::CreateElement(TAVDevices::Speakers, FConfig.Speaker);
        gchar *device = nullptr;
        if (chosen && g_object_class_find_property(G_OBJECT_GET_CLASS(chosen), "device"))
            g_object_get(chosen, "device", &device, nullptr);
        if (device)
            g_object_set(spk, "device", device, nullptr);
        g_free(device);
        KeepChosenDevice(spk);
        if (chosen)
            gst_object_unref(chosen);
        // A sound server must answer before the call relies on it.
        const bool reachable = gst_element_set_state(spk, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE;
        gst_element_set_state(spk, GST_STATE_NULL);
        gst_object_unref(spk);
        if (!reachable) {
            gst_object_unref(rb);
            gst_object_unref(net);
            SetMissing(MissingSound, true);
            FSpeaker = false;
            return false;
        }
    }
    if (echo) {
        if (GstElement *probeElement = ByName(net, probe.constData())) {
            AskProbeForNoDelay(probeElement);
            gst_object_unref(probeElement);
        }
    }
    FSpeaker = WithSpeaker;
    SetMissing(MissingSound, !WithSpeaker);
    const char *in[2] = {"in_rtp0", "in_rtp1"}, *inRtcp[2] = {"in_rtcp0", "in_rtcp1"}, *send[2] = {"send0", "send1"};
    for (int i = 0; i < 2; ++i) {
        FInRtp[i] = ByName(net, in[i]);
        FInRtcp[i] = ByName(net, inRtcp[i]);
        FSendRtp[i] = ByName(net, send[i]);
    }
    for (const char *name : {"out_rtp0", "out_rtcp0", "out_rtp1", "out_rtcp1"})
        AttachSink(net, name, OnNetSample, new TSinkUse{this, 0}, FreeUse);
    AttachSink(net, "remote", OnPictureSample, new TSinkUse{this, 1}, FreeUse);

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
        g_object_set(videoSession, "bandwidth", double(FConfig.Quality) * 15000 / 8, nullptr);
        gst_object_unref(videoSession);
    }
    gst_object_unref(rb);

    // The peer's keyframe requests reach the picture's encoder in the camera's pipeline.
    GstPad *sendVideo = gst_element_get_static_pad(FSendRtp[1], "src");
    gst_pad_add_probe(sendVideo, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
                      +[](GstPad *, GstPadProbeInfo *Info, gpointer Data) -> GstPadProbeReturn {
                          GstEvent *event = GST_PAD_PROBE_INFO_EVENT(Info);
                          if (gst_video_event_is_force_key_unit(event)) {
                              auto *engine = static_cast<TAVCallEngine *>(Data);
                              QMetaObject::invokeMethod(engine, [engine] {
                                  if (!engine->FCam)
                                      return;
                                  if (GstElement *out = ByName(engine->FCam, "out")) {
                                      GstPad *pad = gst_element_get_static_pad(out, "sink");
                                      gst_pad_push_event(pad, gst_video_event_new_upstream_force_key_unit(
                                                                  GST_CLOCK_TIME_NONE, TRUE, 0));
                                      gst_object_unref(pad);
                                      gst_object_unref(out);
                                  }
                              }, Qt::QueuedConnection);
                          }
                          return GST_PAD_PROBE_OK;
                      },
                      this, nullptr);
    gst_object_unref(sendVideo);

    FNet = net;
    FNetWatch = Watch(net, &TAVCallEngine::OnNetMessage);
    StartPipeline(net);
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
        // The engine outlives its pipelines: they are stopped before it goes.
        TAVCallEngineAccess::Send(use->Engine, reinterpret_cast<const char *>(map.data), qsizetype(map.size));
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
        TAVCallEngineAccess::Picture(use->Engine, use->What, image);
    return GST_FLOW_OK;
}

// Our own encoded media (What: 0 sound, 1 picture) into the RTP bin of the call.
GstFlowReturn OnEncodedSample(GstAppSink *Sink, gpointer Data)
{
    auto *use = static_cast<TSinkUse *>(Data);
    GstSample *sample = gst_app_sink_pull_sample(Sink);
    if (!sample)
        return GST_FLOW_EOS;
    if (GstBuffer *b = gst_sample_get_buffer(sample))
        TAVCallEngineAccess::Feed(use->Engine, use->What, b);
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

} // namespace

void TAVCallEngineAccess::Picture(TAVCallEngine *E, int What, const QImage &Image)
{
    {
        QMutexLocker lock(&E->FPictureLock);
        if (What == 1) {
            E->FPictures.fetch_add(1, std::memory_order_relaxed);
            E->FRemote = Image;
            E->FRemoteMs = E->FClock.elapsed();
        } else {
            E->FLocal = Image;
        }
    }
    // One repaint waits at a time, however many frames come meanwhile.
    if (!E->FSinks->PicturePosted.exchange(true))
        QMetaObject::invokeMethod(E, [E] {
            if (E->FSinks)
                E->FSinks->PicturePosted = false;
            emit E->PicturesChanged();
        }, Qt::QueuedConnection);
}

// Our media, from the streaming threads: to the peer on a direct path, else to the relay; none
// while the path is not known yet.
void TAVCallEngine::SendDatagram(const char *Data, qsizetype Size)
{
    if (FHold.load())
        return;
    QMutexLocker lock(&FSendLock);
    const int fd = FFd.load();
    if (fd < 0)
        return;
    const QByteArray &to = FDirect.load() ? FPeerAddress : FRelayAddress;
    if (::sendto(fd, Data, size_t(Size), MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(to.constData()),
                 socklen_t(to.size()))
        >= 0)
        FSent.fetch_add(1, std::memory_order_relaxed);
}

void TAVCallEngine::SendJoin()
{
    const QByteArray join = "TVLJOIN " + QByteArray::number(FTarget.CallId) + ' ' + FTarget.CallUid.toLatin1();
    {
        QMutexLocker lock(&FSendLock);
        const int fd = FFd.load();
        if (fd >= 0)
            ::sendto(fd, join.constData(), size_t(join.size()), MSG_DONTWAIT,
                     reinterpret_cast<const sockaddr *>(FRelayAddress.constData()), socklen_t(FRelayAddress.size()));
    }
    FLastJoinMs = FClock.elapsed();
}

void TAVCallEngine::SetPath(const TAVMediaPath &Path)
{
    if (!IsRunning() || Path.CallId != FTarget.CallId)
        return;
    if (!Path.Direct || FDirect.load()) {
        FHold = false;
        return;
    }
    // The peer's address, numeric and of the relay's family, on the socket of the local port.
    const int family = reinterpret_cast<const sockaddr *>(FRelayAddress.constData())->sa_family;
    addrinfo hints{}, *found = nullptr;
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    const QByteArray host = Path.PeerHost.toLatin1(), port = QByteArray::number(Path.PeerPort);
    if (::getaddrinfo(host.constData(), port.constData(), &hints, &found) != 0 || !found) {
        qCInfo(lcAV, "no direct path to %s: not an address", host.constData());
        FHold = false;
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
        FHold = false;
        return;
    }
    const int buffer = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    int old = -1;
    {
        QMutexLocker lock(&FSendLock);
        old = FFd.exchange(fd);
        FPeerAddress = peer;
        FDirect = true;
    }
    delete FReader;
    FReader = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(FReader, &QSocketNotifier::activated, this, &TAVCallEngine::OnReadable);
    if (old >= 0)
        ::close(old);
    FLastDirectMs = FClock.elapsed();
    FHold = false;
    // The relay learns the new socket now, so that a fall-back finds it there.
    FJoined = false;
    SendJoin();
}

void TAVCallEngine::FallBackToRelay()
{
    qCInfo(lcAV, "nothing straight from the peer for %d s: the media go through the relay", DirectSilenceMs / 1000);
    FDirect = false;
    FJoined = false;
    SendJoin();
}

void TAVCallEngine::OnReadable()
{
    const int fd = FFd.load();
    if (fd < 0)
        return;
    char buffer[2048];
    for (;;) {
        sockaddr_storage from{};
        socklen_t fromSize = sizeof from;
        const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &fromSize);
        if (n < 0)
            break;
        // Only what comes from the relay or, once named, from the peer counts.
        const auto is = [&](const QByteArray &A) {
            return qsizetype(fromSize) == A.size() && std::memcmp(&from, A.constData(), fromSize) == 0;
        };
        if (!is(FRelayAddress)) {
            if (FPeerAddress.isEmpty() || !is(FPeerAddress))
                continue;
            FLastDirectMs = FClock.elapsed();
        }
        const QByteArray datagram(buffer, int(n));
        if (datagram.startsWith("TVLJOINED ")) {
            FJoined = true;
            continue;
        }
        Route(datagram);
        if (FFd.load() < 0)
            return;
    }
}

// RTP by its payload type; RTCP by the SSRCs it names: the peer's sender, or ours in its
// reports and feedback.
void TAVCallEngine::Route(const QByteArray &D)
{
    if (D.size() < 8 || (quint8(D[0]) >> 6) != 2)
        return;
    const int type = quint8(D[1]);
    int medium = -1;
    bool rtcp = false;
    if (type >= 192 && type <= 223) {
        rtcp = true;
        const quint32 sender = Word(D, 4);
        for (int m = 0; m < 2 && medium < 0; ++m)
            if (FPeerSsrc[m] != 0 && sender == FPeerSsrc[m])
                medium = m;
        // each packet of the compound: the SSRCs it reports on
        for (qsizetype at = 0; medium < 0 && at + 8 <= D.size();) {
            const int pt = quint8(D[at + 1]);
            const int count = quint8(D[at]) & 0x1f;
            const qsizetype length = (qsizetype((quint8(D[at + 2]) << 8) | quint8(D[at + 3])) + 1) * 4;
            if (at + length > D.size())
                break;
            QList<quint32> named;
            if (pt == 200 || pt == 201) {
                const qsizetype blocks = at + 8 + (pt == 200 ? 20 : 0);
                for (int i = 0; i < count && blocks + i * 24 + 4 <= at + length; ++i)
                    named.append(Word(D, blocks + i * 24));
            } else if ((pt == 205 || pt == 206) && length >= 12) {
                named.append(Word(D, at + 8));
            }
            for (quint32 ssrc : named)
                for (int m = 0; m < 2; ++m)
                    if (ssrc == FSsrc[m])
                        medium = m;
            at += length;
        }
        if (medium < 0) {
            const quint32 low = sender & 1u;
            if (FPeerSsrc[low] == 0)
                medium = int(low); // the peer's convention: the lowest bit tells the medium
        }
    } else if (D.size() >= 12) {
        const int pt = type & 0x7f;
        medium = pt == AudioPt ? 0 : pt == VideoPt || pt == VideoRtxPt ? 1 : -1;
        if (medium >= 0 && pt != VideoRtxPt) // a resent packet comes on an SSRC of its own
            FPeerSsrc[medium] = Word(D, 8);
    }
    if (medium < 0)
        return;
    GstElement *src = rtcp ? FInRtcp[medium] : FInRtp[medium];
    if (!src)
        return;
    FReceived.fetch_add(1, std::memory_order_relaxed);
    FLastHeardMs = FClock.elapsed();
    gst_app_src_push_buffer(GST_APP_SRC(src), gst_buffer_new_memdup(D.constData(), gsize(D.size())));
    if (!FConnected) {
        FConnected = true;
        emit Connected();
    }
}

void TAVCallEngine::OnTick()
{
    if (FFd.load() < 0)
        return;
    const qint64 now = FClock.elapsed();
    if (now - FLastJoinMs >= (FJoined ? KeepAliveMs : JoinRetryMs))
        SendJoin();
    if (FHold.load() && now - FStartMs >= PathWaitMs)
        FHold = false; // no path came: the relay
    if (FDirect.load() && now - FLastDirectMs >= DirectSilenceMs)
        FallBackToRelay();
    if (now - FLastHeardMs >= SilenceMs) {
        qCInfo(lcAV, "nothing from the peer for %d s", SilenceMs / 1000);
        Stop();
        return;
    }
    CheckChosenDevices();
}

// A microphone or speaker chosen in the configuration that goes during the call is missing,
// whatever other device the sound server gave the call in its place: the user chose that one.
void TAVCallEngine::CheckChosenDevices()
{
    if (!FConfig.Microphone.isEmpty() && MovedAway(FMic, "src")) {
        qCInfo(lcAV, "the microphone went");
        CloseMic();
        SetMissing(MissingMic, true);
        emit MicrophoneOff();
    }
    if (!FConfig.Speaker.isEmpty() && FSpeaker && MovedAway(FNet, "spk")) {
        qCInfo(lcAV, "the speaker went");
        RebuildNet(false);
    }
}

void TAVCallEngine::Stop()
{
    const bool ran = FFd.load() >= 0;
    FTick->stop();
    CloseCam();
    CloseMic();
    StopNet();
    delete FReader;
    FReader = nullptr;
    int fd = -1;
    {
        QMutexLocker lock(&FSendLock);
        fd = FFd.exchange(-1);
        FDirect = false;
        FHold = false;
    }
    if (fd >= 0)
        ::close(fd);
    FSinks.reset();
    FJoined = false;
    const bool wasConnected = FConnected;
    FConnected = false;
    Q_UNUSED(wasConnected);
    if (ran)
        emit Disconnected();
}

void TAVCallEngine::StopNet()
{
    EndPipeline(FNet);
    QMutexLocker lock(&FFeedLock);
    delete FNetWatch;
    FNetWatch = nullptr;
    for (int i = 0; i < 2; ++i)
        for (GstElement **e : {&FInRtp[i], &FInRtcp[i], &FSendRtp[i]})
            if (*e) {
                gst_object_unref(*e);
                *e = nullptr;
            }
}

void TAVCallEngine::SetMicEnabled(bool On)
{
    FMicOn = On;
    if (FVolume)
        g_object_set(FVolume, "mute", On ? FALSE : TRUE, nullptr);
}

void TAVCallEngine::SetCamEnabled(bool On)
{
    FCamOn = On;
    if (!IsRunning())
        return;
    if (On && !FCam)
        OpenCam();
    else if (!On)
        CloseCam();
}

void TAVCallEngine::OpenMic()
{
    if (FMic || !FNet)
        return;
    const bool echo = FConfig.EchoCancel && FSpeaker;
    QByteArray tail = "audioconvert ! audioresample ! audio/x-raw,format=S16LE,rate=48000,channels=1 ! ";
    // The canceller is told the echo's delay from the probe's and the microphone's timestamps,
    // which share the system clock and base time with the speaker. Its delay-agnostic mode would
    // discard that and guess the delay itself: on a plain digital echo it never settled, and
    // took 2-7 dB off the echo where the told delay takes 20 dB or more.
    if (echo)
        tail += "webrtcdsp probe=" + FProbeName.toUtf8()
                + " echo-cancel=true noise-suppression=false gain-control=false voice-detection=false"
                  " experimental-agc=false extended-filter=true delay-agnostic=false ! ";
    tail += "volume name=vol ! opusenc bitrate=32000 frame-size=20 audio-type=voice inband-fec=false dtx=false ! "
            "rtpopuspay pt=96 ssrc=" + QByteArray::number(FSsrc[0]) + " ! appsink name=out sync=false async=false";
    GError *error = nullptr;
    GstElement *pipeline = gst_pipeline_new("mic");
    GstElement *bin = gst_parse_bin_from_description(tail.constData(), TRUE, &error);
    if (error) {
        qCWarning(lcAV, "the microphone's pipeline cannot be made: %s", error->message);
        g_error_free(error);
        if (bin)
            gst_object_unref(bin);
        gst_object_unref(pipeline);
        SetMissing(MissingMic, true);
        emit MicrophoneOff();
        return;
    }
    GstElement *src = TAVDevices::CreateElement(TAVDevices::Microphones, FConfig.Microphone);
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
    GstElement *vol = ByName(pipeline, "vol");
    g_object_set(vol, "mute", FMicOn ? FALSE : TRUE, nullptr);
    AttachSink(pipeline, "out", OnEncodedSample, new TSinkUse{this, 0}, FreeUse);
    // The device opens when the pipeline starts: a failure is an error on its bus.
    if (gst_element_set_state(pipeline, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
        gst_object_unref(vol);
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
        SetMissing(MissingMic, true);
        emit MicrophoneOff();
        return;
    }
    FMic = pipeline;
    FVolume = vol;
    FMicWatch = Watch(pipeline, &TAVCallEngine::OnMicMessage);
    StartPipeline(pipeline);
    SetMissing(MissingMic, false);
}

void TAVCallEngine::CloseMic()
{
    if (FVolume) {
        gst_object_unref(FVolume);
        FVolume = nullptr;
    }
    EndPipeline(FMic);
    delete FMicWatch;
    FMicWatch = nullptr;
}

void TAVCallEngine::OpenCam()
{
    if (FCam || !FNet)
        return;
    quint32 rgb = 0;
    const bool testPicture = TestPictureColour(FConfig.Camera, rgb);
    const QByteArray bitrate = QByteArray::number(FConfig.Quality * 15000);
    const QByteArray tail =
        "videoconvert ! videoscale ! videorate ! video/x-raw,format=I420,width=640,height=480,framerate=30/1 ! tee name=t "
        "t. ! queue max-size-buffers=2 leaky=downstream ! vp8enc threads=1 deadline=1 cpu-used=8 end-usage=cbr "
        "target-bitrate=" + bitrate + " lag-in-frames=0 error-resilient=partitions keyframe-max-dist=300 ! "
        "rtpvp8pay pt=97 mtu=1200 picture-id-mode=15-bit ssrc=" + QByteArray::number(FSsrc[1])
        + " ! appsink name=out sync=false async=false "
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
            src = TAVDevices::CreateElement(TAVDevices::Cameras, FConfig.Camera);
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
        SetMissing(MissingCam, true);
        return;
    }
    gst_bin_add_many(GST_BIN(pipeline), src, bin, nullptr);
    gst_element_link(src, bin);
    AttachSink(pipeline, "out", OnEncodedSample, new TSinkUse{this, 1}, FreeUse);
    AttachSink(pipeline, "preview", OnPictureSample, new TSinkUse{this, 2}, FreeUse);
    FCam = pipeline;
    FCamWatch = Watch(pipeline, &TAVCallEngine::OnCamMessage);
    StartPipeline(pipeline);
    SetMissing(MissingCam, false);
}

void TAVCallEngine::CloseCam()
{
    EndPipeline(FCam);
    delete FCamWatch;
    FCamWatch = nullptr;
    QMutexLocker lock(&FPictureLock);
    FLocal = QImage();
}

void TAVCallEngine::OnNetMessage(void *M)
{
    auto *msg = static_cast<GstMessage *>(M);
    if (GST_MESSAGE_TYPE(msg) != GST_MESSAGE_ERROR)
        return;
    ErrorText(msg);
    // The speaker went: the call goes on without it. Anything else: the call's pipeline is made
    // again, at most once in a while.
    const bool speaker = FSpeaker && QByteArray(GST_OBJECT_NAME(GST_MESSAGE_SRC(msg))) != "spk";
    const qint64 now = FClock.elapsed();
    if (!speaker || now - FLastRebuildMs > 10000) {
        FLastRebuildMs = now;
        QMetaObject::invokeMethod(this, [this, speaker] { RebuildNet(speaker); }, Qt::QueuedConnection);
        return;
    }
    Stop();
}

// The call's pipeline made again, with the speaker or without, and the devices opened again.
void TAVCallEngine::RebuildNet(bool WithSpeaker)
{
    if (!FNet)
        return;
    const bool camera = FCam != nullptr;
    CloseCam();
    CloseMic();
    StopNet();
    if (BuildNet(WithSpeaker) || BuildNet(false)) {
        OpenMic();
        if (camera)
            OpenCam();
    } else {
        Stop();
    }
}

void TAVCallEngine::OnMicMessage(void *M)
{
    auto *msg = static_cast<GstMessage *>(M);
    if (GST_MESSAGE_TYPE(msg) != GST_MESSAGE_ERROR)
        return;
    ErrorText(msg);
    QMetaObject::invokeMethod(this, [this] {
        CloseMic();
        SetMissing(MissingMic, true);
        emit MicrophoneOff();
    }, Qt::QueuedConnection);
}

void TAVCallEngine::OnCamMessage(void *M)
{
    auto *msg = static_cast<GstMessage *>(M);
    if (GST_MESSAGE_TYPE(msg) != GST_MESSAGE_ERROR)
        return;
    ErrorText(msg);
    QMetaObject::invokeMethod(this, [this] {
        CloseCam();
        SetMissing(MissingCam, true);
        emit PicturesChanged();
    }, Qt::QueuedConnection);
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
    QMutexLocker lock(&FPictureLock);
    return FRemote;
}

qint64 TAVCallEngine::RemotePictureAgeMs() const
{
    QMutexLocker lock(&FPictureLock);
    return FRemoteMs < 0 ? -1 : FClock.elapsed() - FRemoteMs;
}

QImage TAVCallEngine::LocalPicture() const
{
    QMutexLocker lock(&FPictureLock);
    return FLocal;
}

// ---- the devices' probe ----

TAVDeviceProbe::TAVDeviceProbe(QObject *Parent) : QObject(Parent)
{
}

TAVDeviceProbe::~TAVDeviceProbe()
{
    Stop();
}

void TAVDeviceProbe::Stop()
{
    for (GstElement **p : {&FMic, &FCam})
        if (*p) {
            gst_element_set_state(*p, GST_STATE_NULL);
            gst_object_unref(*p);
            *p = nullptr;
        }
    delete FMicWatch;
    FMicWatch = nullptr;
    QMutexLocker lock(&FLock);
    FPicture = QImage();
}

void TAVDeviceProbe::StartMicrophone(const QString &Name)
{
    if (FMic) {
        gst_element_set_state(FMic, GST_STATE_NULL);
        gst_object_unref(FMic);
        FMic = nullptr;
        delete FMicWatch;
        FMicWatch = nullptr;
    }
    if (!AVMediaInit())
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
    FMicWatch = new TBusWatch(bus, this);
    gst_object_unref(bus);
    connect(FMicWatch, &TBusWatch::Message, this, [this](void *M) {
        auto *msg = static_cast<GstMessage *>(M);
        if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
            ErrorText(msg);
            emit Level(0);
            return;
        }
        const GstStructure *st = gst_message_get_structure(msg);
        if (GST_MESSAGE_TYPE(msg) != GST_MESSAGE_ELEMENT || !st || !gst_structure_has_name(st, "level"))
            return;
        const GValue *list = gst_structure_get_value(st, "rms");
        if (!list || !GST_VALUE_HOLDS_ARRAY(list) || gst_value_array_get_size(list) == 0)
            return;
        const double db = g_value_get_double(gst_value_array_get_value(list, 0));
        // -60 dB and below is nothing, 0 dB is full
        emit Level(int(qBound(0.0, (db + 60.0) * 100.0 / 60.0, 100.0)));
    });
    FMic = pipeline;
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
}

void TAVDeviceProbe::StartCamera(const QString &Name)
{
    if (FCam) {
        gst_element_set_state(FCam, GST_STATE_NULL);
        gst_object_unref(FCam);
        FCam = nullptr;
    }
    if (!AVMediaInit())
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
        auto *probe = static_cast<TAVDeviceProbe *>(Data);
        GstSample *sample = gst_app_sink_pull_sample(Sink);
        if (!sample)
            return GST_FLOW_EOS;
        const QImage image = SampleImage(sample);
        gst_sample_unref(sample);
        {
            QMutexLocker lock(&probe->FLock);
            probe->FPicture = image;
        }
        if (!probe->FPosted.exchange(true))
            QMetaObject::invokeMethod(probe, [probe] {
                probe->FPosted = false;
                emit probe->PictureChanged();
            }, Qt::QueuedConnection);
        return GST_FLOW_OK;
    };
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);
    gst_object_unref(sink);
    FCam = pipeline;
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
}

QImage TAVDeviceProbe::Picture() const
{
    QMutexLocker lock(&FLock);
    return FPicture;
}
