// Frames through the repeater: the time from a change painted on the sharer's display to the
// viewer's window showing it, over the whole path a shared desktop takes: Xvfb, the sharing
// server (x11vnc) reverse-connected to the repeater of the stand-in service, and the
// remote-desktop movie in its host, connected to the repeater for the same sharing call, its
// window on the display beside the shared region, under a frame with a hole like the sharing
// frame's. The baseline, in the same run and for the same changes: a bare VNC viewer
// (libvncclient alone, no repeater, no window) to which the same x11vnc connects straight.
//
// Each change paints a square (60 and 200 pixels a side) at the centre of the shared region in
// a new solid colour; the time runs from the display having taken the change (a round trip to
// the X server after it) to the colour being on the viewer window's pixels as the X server
// holds them, and to the bare viewer's picture holding it at its centre. Each change waits for
// both. The median, the 90th percentile and the slowest of 100 changes are reported, in
// milliseconds, for both viewers, with the ratio of the medians.
//
// Without Xvfb or x11vnc the program says so and ends with success.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QRegion>
#include <QStandardPaths>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <rfb/rfbclient.h>
#include <xcb/xcb.h>

#include "BenchSharingCall.h"
#include "DSServer.h"
#include "MovieHost.h"
#include "TestSupport.h"
#include "TipiTVLO.h"
#include "VncClientMovie.h"
#include "WFlexForm.h"
#include "BenchMain.h"

namespace {

constexpr int kChanges = 100;
// The shared region, at the top left of the display; the viewer's window lies to its right.
constexpr int kWidth = 640, kHeight = 480;
constexpr int kViewerLeft = kWidth + 40, kViewerWidth = 320, kViewerHeight = 240;
constexpr int kDisplayWidth = kViewerLeft + kViewerWidth + 40;

using TClock = std::chrono::steady_clock;

template <typename F> bool WaitFor(F Done, int Ms)
{
    QDeadlineTimer deadline(Ms);
    while (!Done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::usleep(200);
    }
    return true;
}

// Our own connection to the display, which paints the changes and reads the viewer's pixels.
struct TDisplay
{
    xcb_connection_t *Conn = nullptr;
    xcb_window_t Root = 0;
    xcb_gcontext_t Gc = 0;

    bool Open(const QByteArray &Name)
    {
        Conn = xcb_connect(Name.constData(), nullptr);
        if (xcb_connection_has_error(Conn))
            return false;
        Root = xcb_setup_roots_iterator(xcb_get_setup(Conn)).data->root;
        Gc = xcb_generate_id(Conn);
        xcb_create_gc(Conn, Gc, Root, 0, nullptr);
        // The pointer starts at the centre, where the change is painted: it goes to a corner.
        xcb_warp_pointer(Conn, XCB_NONE, Root, 0, 0, 0, 0, 0, 0);
        xcb_flush(Conn);
        return true;
    }

    // Paints a square of Side pixels at the centre of the shared region in that colour;
    // returns once the X server has done it.
    void Paint(quint32 Rgb, int Side)
    {
        xcb_change_gc(Conn, Gc, XCB_GC_FOREGROUND, &Rgb);
        const xcb_rectangle_t square{int16_t((kWidth - Side) / 2), int16_t((kHeight - Side) / 2), uint16_t(Side),
                                     uint16_t(Side)};
        xcb_poly_fill_rectangle(Conn, Root, Gc, 1, &square);
        free(xcb_get_input_focus_reply(Conn, xcb_get_input_focus(Conn), nullptr));
    }

    // The colour the X server holds at that point of the screen.
    quint32 PixelAt(int X, int Y)
    {
        xcb_get_image_reply_t *reply = xcb_get_image_reply(
            Conn, xcb_get_image(Conn, XCB_IMAGE_FORMAT_Z_PIXMAP, Root, int16_t(X), int16_t(Y), 1, 1, ~0u), nullptr);
        quint32 rgb = 0;
        if (reply && xcb_get_image_data_length(reply) >= 4)
            std::memcpy(&rgb, xcb_get_image_data(reply), 4);
        free(reply);
        return rgb & 0xffffff;
    }

    ~TDisplay()
    {
        if (Conn)
            xcb_disconnect(Conn);
    }
};

// A viewer with nothing between it and the sharing server: libvncclient on a socket that the
// server connects to, in a thread of its own, noting when the centre of its picture turns to
// the colour awaited.
class TBareViewer
{
public:
    ~TBareViewer()
    {
        FStop = true;
        if (FThread.joinable())
            FThread.join();
        if (FListener >= 0)
            ::close(FListener);
    }

    // Listens on a port of the loopback; 0 when it cannot.
    int Listen()
    {
        FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (FListener < 0 || ::bind(FListener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            ::listen(FListener, 1) != 0 || ::getsockname(FListener, reinterpret_cast<sockaddr *>(&a), &length) != 0)
            return 0;
        FThread = std::thread([this] { Run(); });
        return ntohs(a.sin_port);
    }

    bool Connected() const { return FConnected; }
    quint32 Centre() const { return FCentre; }

    void Await(quint32 Rgb)
    {
        FSeen = false;
        FAwaited = Rgb;
    }
    // When the colour awaited was seen, if it was.
    bool Seen(TClock::time_point &At) const
    {
        if (!FSeen)
            return false;
        At = FSeenAt;
        return true;
    }

private:
    void Run()
    {
        pollfd p{FListener, POLLIN, 0};
        while (!FStop && ::poll(&p, 1, 100) == 0) {
        }
        if (FStop)
            return;
        const int fd = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        rfbClient *client = rfbGetClient(8, 3, 4);
        rfbClientSetClientData(client, &Tag, this);
        client->GotFrameBufferUpdate = Update;
        client->canHandleNewFBSize = TRUE;
        client->appData.enableJPEG = FALSE;
        client->appData.useRemoteCursor = FALSE;
        client->appData.shareDesktop = TRUE;
        client->sock = fd;
        client->listenSpecified = TRUE;
        if (!rfbInitClient(client, nullptr, nullptr))
            return;
        FConnected = true;
        while (!FStop) {
            const int n = WaitForMessage(client, 50000);
            if (n < 0 || (n > 0 && !HandleRFBServerMessage(client)))
                break;
        }
        rfbClientCleanup(client);
    }

    static void Update(rfbClient *Client, int, int, int, int)
    {
        auto *self = static_cast<TBareViewer *>(rfbClientGetClientData(Client, &Tag));
        const rfbPixelFormat &f = Client->format;
        quint32 raw;
        std::memcpy(&raw, Client->frameBuffer + (size_t(Client->height / 2) * Client->width + Client->width / 2) * 4, 4);
        const quint32 rgb = (((raw >> f.redShift) & f.redMax) << 16) | (((raw >> f.greenShift) & f.greenMax) << 8) |
                            ((raw >> f.blueShift) & f.blueMax);
        self->FCentre = rgb;
        if (!self->FSeen && rgb == self->FAwaited) {
            self->FSeenAt = TClock::now();
            self->FSeen = true;
        }
    }

    static inline int Tag = 0;
    int FListener = -1;
    std::thread FThread;
    std::atomic<bool> FStop{false}, FConnected{false}, FSeen{false};
    std::atomic<quint32> FAwaited{0}, FCentre{0};
    TClock::time_point FSeenAt;
};

// A request on the sharing server's remote-control channel, as our own program would make it.
bool ServerRequest(const QString &Command)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("X11VNC_REMOTE"), SharingServerChannel());
    p.setProcessEnvironment(env);
    p.start(SharingServerPath(), {QStringLiteral("-norc"), QStringLiteral("-display"), qEnvironmentVariable("DISPLAY"),
                                  QStringLiteral("-sync"), QStringLiteral("-remote"), Command});
    return p.waitForFinished(10000) && p.exitCode() == 0 && p.readAllStandardOutput().contains("ack=1");
}

struct TFigures
{
    double Median, P90, Max;
};

TFigures Figures(std::vector<double> Ms)
{
    std::sort(Ms.begin(), Ms.end());
    const auto at = [&](double P) { return Ms[std::min(Ms.size() - 1, size_t(P * double(Ms.size() - 1) + 0.5))]; };
    return {at(0.5), at(0.9), Ms.back()};
}

void BM_FramesThroughRepeater(benchmark::State &state)
{
    const int side = int(state.range(0));
    TDisplay display;
    if (!display.Open(qgetenv("DISPLAY"))) {
        state.SkipWithError("no connection to the display");
        return;
    }
    TBenchSharingCall service;
    if (!service.Start(TRepeaterTimeouts{60000, 60000, 60000})) {
        state.SkipWithError(qPrintable(service.Error));
        return;
    }
    constexpr quint32 first = 0x404040;
    display.Paint(first, kWidth);

    // The frame around the shared region, as the sharing frame lies on the sharer's screen:
    // a frameless window on top of the others, shaped to leave a hole.
    QWidget frame(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    frame.setGeometry(0, 0, kWidth, kHeight);
    frame.setStyleSheet(QStringLiteral("background: #2050a0"));
    frame.setMask(QRegion(0, 0, kWidth, kHeight).subtracted(QRegion(8, 40, kWidth - 16, kHeight - 48)));
    frame.show();

    // The sharing server, started as the sharing frame starts it, connects out to the repeater.
    struct TServerScope
    {
        ~TServerScope()
        {
            StopSharingServer();
            SharingServerShutdown();
        }
    } serverScope;
    const QString form = QStringLiteral("-id:%1-%2 -connect 127.0.0.1::%3")
                             .arg(service.Field("call_id"), service.Field("call_uid"),
                                  QString::number(service.Service->RepeaterPort()));
    if (!EnsureSharingServer(QStringLiteral("-win -10 -10 0 0")) || !SetSharingRegion(0, 0, kWidth, kHeight) ||
        !StartSharingServer(form)) {
        state.SkipWithError(qPrintable(QStringLiteral("the sharing server: ") + SharingServerLastError()));
        return;
    }
    if (!WaitFor([&] { return service.Service->Repeater()->Waiting() == 1; }, 15000)) {
        state.SkipWithError("the sharing server did not reach the repeater");
        return;
    }

    // The viewer: the movie in its host, given the sharing call's record, in a window beside
    // the shared region.
    VncClientMovieStartup();
    auto flash = std::make_unique<TShockwaveFlash>();
    flash->setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    flash->setGeometry(kViewerLeft, 0, kViewerWidth, kViewerHeight);
    QStringList commands;
    QObject::connect(flash.get(), &TShockwaveFlash::OnFSCommand,
                     [&](const QString &Command, const QString &) { commands << Command; });
    flash->setMovie(QStringLiteral("/opt/tavelo/") + QString::fromUtf16(VncClientMovieName));
    flash->show();
    auto *movie = qobject_cast<TVncClientMovie *>(flash->MovieObject());
    if (!movie || !WaitFor([&] { return commands.contains(QStringLiteral("INITOK")); }, 5000)) {
        state.SkipWithError("the viewer movie did not load");
        return;
    }
    flash->CallFunction(TWinFlexForm::InvokeRequest(QStringLiteral("cmdStartConnection"), service.ViewerRecord));
    const QPoint centre = movie->mapToGlobal(movie->rect().center());
    const auto shown = [&] { return display.PixelAt(centre.x(), centre.y()); };
    if (!WaitFor([&] { return movie->IsConnected() && shown() == first; }, 15000)) {
        state.SkipWithError("the viewer did not show the shared desktop");
        return;
    }

    // The baseline: the same server connects straight to a bare viewer as well.
    TBareViewer bare;
    const int barePort = bare.Listen();
    if (!barePort || !ServerRequest(QStringLiteral("connect:127.0.0.1:%1").arg(barePort)) ||
        !WaitFor([&] { return bare.Connected() && bare.Centre() == first; }, 15000)) {
        state.SkipWithError("the bare viewer did not connect to the sharing server");
        return;
    }

    std::vector<double> viewerMs, bareMs;
    const quint32 colours[] = {0xd03010, 0x20c060, 0x3050e0, 0xe0d020, 0x8020a0, 0x10a0b0, 0xf0f0f0, 0x606060};
    for (auto _ : state) {
        viewerMs.clear();
        bareMs.clear();
        for (int i = 0; i < kChanges; ++i) {
            const quint32 colour = colours[i % std::size(colours)];
            bare.Await(colour);
            display.Paint(colour, side);
            const TClock::time_point painted = TClock::now();
            TClock::time_point viewerAt{}, bareAt{};
            bool viewerSeen = false;
            const bool both = WaitFor(
                [&] {
                    if (!viewerSeen && shown() == colour) {
                        viewerSeen = true;
                        viewerAt = TClock::now();
                    }
                    return viewerSeen && bare.Seen(bareAt);
                },
                10000);
            if (!both) {
                std::printf("change %d: %06x painted, the viewer shows %06x, the bare viewer %06x\n", i, colour,
                            shown(), bare.Centre());
                state.SkipWithError("a change did not reach both viewers within 10 s");
                flash->CallFunction(TWinFlexForm::InvokeRequest(QStringLiteral("cmdStopConnection"), QString()));
                return;
            }
            viewerMs.push_back(std::chrono::duration<double, std::milli>(viewerAt - painted).count());
            bareMs.push_back(std::chrono::duration<double, std::milli>(bareAt - painted).count());
        }
        double total = 0;
        for (double m : viewerMs)
            total += m;
        state.SetIterationTime(total / 1000);
    }
    flash->CallFunction(TWinFlexForm::InvokeRequest(QStringLiteral("cmdStopConnection"), QString()));
    flash.reset();

    const TFigures viewer = Figures(viewerMs), direct = Figures(bareMs);
    std::printf("%d changes of %dx%d: through the repeater to the viewer's window median %.1f ms, p90 %.1f ms, "
                "max %.1f ms; straight to a bare viewer median %.1f ms, p90 %.1f ms, max %.1f ms; ratio of the "
                "medians %.2f\n",
                kChanges, side, side, viewer.Median, viewer.P90, viewer.Max, direct.Median, direct.P90, direct.Max,
                viewer.Median / direct.Median);
    state.counters["median_ms"] = viewer.Median;
    state.counters["p90_ms"] = viewer.P90;
    state.counters["direct_median_ms"] = direct.Median;
    state.counters["ratio"] = viewer.Median / direct.Median;
}
BENCHMARK(BM_FramesThroughRepeater)->Arg(60)->Arg(200)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("x11vnc")).isEmpty()) {
        std::printf("bench_latency: skipped, Xvfb or x11vnc is missing\n");
        return 0;
    }
    // A display of our own, on which the sharer's region, its frame and the viewer's window lie.
    QProcess server;
    QByteArray name;
    QString error;
    if (!StartXvfb(server, xvfb, QStringLiteral("%1x%2x24").arg(kDisplayWidth).arg(kHeight), name, error)) {
        std::printf("bench_latency: no display: %s\n", qPrintable(error));
        return 1;
    }
    qputenv("DISPLAY", name);
    qputenv("QT_QPA_PLATFORM", "xcb");
    qunsetenv("WAYLAND_DISPLAY");
    qunsetenv("XDG_SESSION_TYPE");
    const int result = RunBenchmarks<QApplication>(argc, argv, true);
    server.terminate();
    server.waitForFinished(3000);
    return result;
}
