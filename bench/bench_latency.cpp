// Frames through the repeater: the time from a change painted on the sharer's display to the
// viewer's window showing it, over the whole path a shared desktop takes: Xvfb, the sharing
// server (x11vnc, started and steered as the program does) reverse-connected to the repeater of
// the stand-in service, and the remote-desktop movie in its host, connected to the repeater for
// the same sharing call, its window on the display beside the shared region at 100 %, under a
// frame with a hole like the sharing frame's. The baseline, in the same run and for the same
// changes: a plain x11vnc started with its default options (the same -clip) and a plain VNC
// viewer (TigerVNC's) connected straight to it, its window beside the other one.
//
// Each change paints a square (60 and 400 pixels a side, and the whole region) at the centre
// of the shared region in a new solid colour; the time runs from the display having taken the
// change (a round trip to the X server after it) to the colour being on each viewer window's
// pixels as the X server holds them. Each change waits for both. The median, the 90th
// percentile and the slowest of 30 changes are reported, in milliseconds, for both pairs, with
// the ratios of the medians and of the 90th percentiles.
//
// Without Xvfb, x11vnc or the plain viewer the program says so and ends with success.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QRegion>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <unistd.h>

#include <xcb/xcb.h>

#include "BenchSharingCall.h"
#include "DSServer.h"
#include "MovieHost.h"
#include "TestSupport.h"
#include "TipiTVLO.h"
#include "VncViewerMovie.h"
#include "WFlexForm.h"
#include "BenchMain.h"

namespace {

constexpr int kChanges = 30;
// The shared region, at the top left of the display; the program's viewer window lies to its
// right, the plain viewer's to the right of that, each showing the region at 100 %.
constexpr int kWidth = 640, kHeight = 480;
constexpr int kViewerLeft = kWidth + 40, kPlainLeft = kViewerLeft + kWidth + 40;
constexpr int kDisplayWidth = kPlainLeft + kWidth + 40;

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

    // Paints a square of Side pixels (0: the whole region) at the centre of the shared region
    // in that colour; returns once the X server has done it.
    void Paint(quint32 Rgb, int Side)
    {
        xcb_change_gc(Conn, Gc, XCB_GC_FOREGROUND, &Rgb);
        const int w = Side ? Side : kWidth, h = Side ? Side : kHeight;
        const xcb_rectangle_t square{int16_t((kWidth - w) / 2), int16_t((kHeight - h) / 2), uint16_t(w), uint16_t(h)};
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

// A free port of the loopback, for the plain server to listen on.
int FreePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

// The plain pair: x11vnc with its default options on the same region, and TigerVNC's viewer
// connected to it, its window at Left.
struct TPlainPair
{
    QProcess Server, Viewer;
    QString Error;

    bool Start(int Left)
    {
        const int port = FreePort();
        const QString display = qEnvironmentVariable("DISPLAY");
        Server.setStandardOutputFile(QProcess::nullDevice());
        Server.setStandardErrorFile(QProcess::nullDevice());
        Server.start(QStringLiteral("x11vnc"),
                     {QStringLiteral("-display"), display, QStringLiteral("-clip"),
                      QStringLiteral("%1x%2+0+0").arg(kWidth).arg(kHeight), QStringLiteral("-rfbport"),
                      QString::number(port), QStringLiteral("-localhost"), QStringLiteral("-nopw"),
                      QStringLiteral("-forever"), QStringLiteral("-quiet")});
        const bool listening = WaitFor(
            [&] {
                QTcpSocket probe;
                probe.connectToHost(QHostAddress::LocalHost, quint16(port));
                return probe.waitForConnected(200);
            },
            15000);
        if (!port || !listening) {
            Error = QStringLiteral("the plain x11vnc does not listen");
            return false;
        }
        Viewer.setStandardOutputFile(QProcess::nullDevice());
        Viewer.setStandardErrorFile(QProcess::nullDevice());
        Viewer.start(QStringLiteral("xtigervncviewer"),
                     {QStringLiteral("-geometry"), QStringLiteral("%1x%2+%3+0").arg(kWidth).arg(kHeight).arg(Left),
                      QStringLiteral("-SecurityTypes"), QStringLiteral("None"), QStringLiteral("-Shared"),
                      QStringLiteral("127.0.0.1::%1").arg(port)});
        if (!Viewer.waitForStarted(5000)) {
            Error = QStringLiteral("the plain viewer does not start");
            return false;
        }
        return true;
    }

    ~TPlainPair()
    {
        for (QProcess *p : {&Viewer, &Server}) {
            p->terminate();
            if (!p->waitForFinished(3000))
                p->kill();
            p->waitForFinished(1000);
        }
    }
};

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
    // 0: the whole region.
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
    display.Paint(first, 0);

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
    if (!EnsureSharingServer(QStringLiteral("-win 0 0 %1 %2").arg(kWidth).arg(kHeight)) || !StartSharingServer(form)) {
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
    flash->setGeometry(kViewerLeft, 0, kWidth, kHeight);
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

    // The baseline beside it.
    TPlainPair plain;
    if (!plain.Start(kPlainLeft)) {
        state.SkipWithError(qPrintable(plain.Error));
        return;
    }
    const QPoint plainCentre(kPlainLeft + kWidth / 2, kHeight / 2);
    const auto plainShown = [&] { return display.PixelAt(plainCentre.x(), plainCentre.y()); };
    if (!WaitFor([&] { return plainShown() == first; }, 15000)) {
        state.SkipWithError("the plain viewer did not show the shared region");
        return;
    }

    std::vector<double> viewerMs, plainMs;
    const quint32 colours[] = {0xd03010, 0x20c060, 0x3050e0, 0xe0d020, 0x8020a0, 0x10a0b0, 0xf0f0f0, 0x606060};
    for (auto _ : state) {
        viewerMs.clear();
        plainMs.clear();
        // The changes are painted and looked for on a thread of their own, on a connection of
        // its own, so that the viewer's GUI thread (whose events run meanwhile) does nothing
        // else, as in the viewer's own program.
        std::atomic<bool> done{false}, failed{false};
        std::thread changes([&] {
            TDisplay probe;
            if (!probe.Open(qgetenv("DISPLAY"))) {
                failed = true;
                done = true;
                return;
            }
            for (int i = 0; i < kChanges && !failed; ++i) {
                const quint32 colour = colours[i % std::size(colours)];
                probe.Paint(colour, side);
                const TClock::time_point painted = TClock::now();
                TClock::time_point viewerAt{}, plainAt{};
                bool viewerSeen = false, plainSeen = false;
                while (!(viewerSeen && plainSeen)) {
                    if (TClock::now() - painted > std::chrono::seconds(10)) {
                        std::printf("change %d: %06x painted, the viewer shows %06x, the plain viewer %06x\n", i,
                                    colour, probe.PixelAt(centre.x(), centre.y()),
                                    probe.PixelAt(plainCentre.x(), plainCentre.y()));
                        failed = true;
                        break;
                    }
                    const TClock::time_point now = TClock::now();
                    if (!viewerSeen && probe.PixelAt(centre.x(), centre.y()) == colour) {
                        viewerSeen = true;
                        viewerAt = now;
                    }
                    if (!plainSeen && probe.PixelAt(plainCentre.x(), plainCentre.y()) == colour) {
                        plainSeen = true;
                        plainAt = now;
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
                if (failed)
                    break;
                viewerMs.push_back(std::chrono::duration<double, std::milli>(viewerAt - painted).count());
                plainMs.push_back(std::chrono::duration<double, std::milli>(plainAt - painted).count());
            }
            done = true;
        });
        WaitFor([&] { return done.load(); }, kChanges * 11000);
        changes.join();
        if (failed) {
            state.SkipWithError("a change did not reach both viewers within 10 s");
            flash->CallFunction(TWinFlexForm::InvokeRequest(QStringLiteral("cmdStopConnection"), QString()));
            return;
        }
        double total = 0;
        for (double m : viewerMs)
            total += m;
        state.SetIterationTime(total / 1000);
    }
    flash->CallFunction(TWinFlexForm::InvokeRequest(QStringLiteral("cmdStopConnection"), QString()));
    flash.reset();

    const TFigures viewer = Figures(viewerMs), base = Figures(plainMs);
    const QString what = side ? QStringLiteral("%1x%1").arg(side) : QStringLiteral("%1x%2 (all)").arg(kWidth).arg(kHeight);
    std::printf("%d changes of %s: the program's pair median %.1f ms, p90 %.1f ms, max %.1f ms; the plain pair "
                "median %.1f ms, p90 %.1f ms, max %.1f ms; ratios median %.2f, p90 %.2f\n",
                kChanges, qPrintable(what), viewer.Median, viewer.P90, viewer.Max, base.Median, base.P90, base.Max,
                viewer.Median / base.Median, viewer.P90 / base.P90);
    state.counters["median_ms"] = viewer.Median;
    state.counters["p90_ms"] = viewer.P90;
    state.counters["plain_median_ms"] = base.Median;
    state.counters["plain_p90_ms"] = base.P90;
    state.counters["ratio"] = viewer.Median / base.Median;
    state.counters["ratio_p90"] = viewer.P90 / base.P90;
}
BENCHMARK(BM_FramesThroughRepeater)->Arg(60)->Arg(400)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("x11vnc")).isEmpty() ||
        QStandardPaths::findExecutable(QStringLiteral("xtigervncviewer")).isEmpty()) {
        std::printf("bench_latency: skipped, Xvfb, x11vnc or xtigervncviewer is missing\n");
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
