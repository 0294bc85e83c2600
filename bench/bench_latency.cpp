// Frames through the repeater: the time from a change painted on the sharer's display to the
// viewer showing it, over the whole path a shared desktop takes: Xvfb, the sharing server
// (x11vnc, polling the display) reverse-connected to the repeater of the stand-in service,
// and the remote-desktop movie in its host, connected to the repeater for the same sharing
// call. Each change paints a square (60 and 200 pixels a side) at the centre of the display in
// a new solid colour; the time runs from the display having taken the change (a round trip to
// the X server after it) to the movie's picture showing that colour at its centre. The median, the 90th percentile
// and the slowest of 100 changes are reported, in milliseconds.
//
// Without Xvfb or x11vnc the program says so and ends with success.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include <xcb/xcb.h>

#include "BenchSharingCall.h"
#include "DSServer.h"
#include "MovieHost.h"
#include "ServiceDb.h"
#include "TestSupport.h"
#include "TVLHubClient.h"
#include "TaveloService.h"
#include "TipiTVLO.h"
#include "VncClientMovie.h"
#include "WFlexForm.h"
#include "BenchMain.h"

namespace {

constexpr int kChanges = 100;
constexpr int kWidth = 640, kHeight = 480;


template <typename F> bool WaitFor(F Done, int Ms)
{
    QDeadlineTimer deadline(Ms);
    while (!Done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

// A virtual display of its own, and a connection to it that paints its root window.
struct TDisplay
{
    QProcess Xvfb;
    QByteArray Name;
    xcb_connection_t *Conn = nullptr;
    xcb_window_t Root = 0;
    QString Error;

    bool Start()
    {
        if (!StartXvfb(Xvfb, QStandardPaths::findExecutable(QStringLiteral("Xvfb")),
                       QStringLiteral("%1x%2x24").arg(kWidth).arg(kHeight), Name, Error))
            return false;
        Conn = xcb_connect(Name.constData(), nullptr);
        if (xcb_connection_has_error(Conn)) {
            Error = QStringLiteral("no connection to the display");
            return false;
        }
        Root = xcb_setup_roots_iterator(xcb_get_setup(Conn)).data->root;
        // The pointer starts at the centre, where the viewer is watched: it goes to a corner.
        xcb_warp_pointer(Conn, XCB_NONE, Root, 0, 0, 0, 0, 0, 0);
        xcb_flush(Conn);
        return true;
    }

    // Paints a square of Side pixels at the centre of the root window in that colour;
    // returns once the X server has done it.
    void Paint(quint32 Rgb, int Side)
    {
        if (!Gc) {
            Gc = xcb_generate_id(Conn);
            xcb_create_gc(Conn, Gc, Root, 0, nullptr);
        }
        xcb_change_gc(Conn, Gc, XCB_GC_FOREGROUND, &Rgb);
        const xcb_rectangle_t square{int16_t((kWidth - Side) / 2), int16_t((kHeight - Side) / 2), uint16_t(Side),
                                     uint16_t(Side)};
        xcb_poly_fill_rectangle(Conn, Root, Gc, 1, &square);
        free(xcb_get_input_focus_reply(Conn, xcb_get_input_focus(Conn), nullptr));
    }
    xcb_gcontext_t Gc = 0;

    ~TDisplay()
    {
        if (Conn)
            xcb_disconnect(Conn);
        if (Xvfb.state() != QProcess::NotRunning) {
            Xvfb.terminate();
            if (!Xvfb.waitForFinished(3000)) {
                Xvfb.kill();
                Xvfb.waitForFinished(3000);
            }
        }
    }
};

// The service with both users in a call, and the record of a sharing call Anna placed in it.

// The colour at the centre of the movie's picture.
QRgb Shown(TVncClientMovie *Movie)
{
    const QImage shot = Movie->grab().toImage();
    return shot.pixel(shot.width() / 2, shot.height() / 2) & 0xffffff;
}

double Percentile(const std::vector<double> &Sorted, double P)
{
    const size_t i = std::min(Sorted.size() - 1, size_t(P * double(Sorted.size() - 1) + 0.5));
    return Sorted[i];
}

void BM_FramesThroughRepeater(benchmark::State &state)
{
    const int side = int(state.range(0));
    TDisplay display;
    if (!display.Start()) {
        state.SkipWithError(qPrintable(display.Error));
        return;
    }
    qputenv("DISPLAY", display.Name);
    qunsetenv("WAYLAND_DISPLAY");
    qunsetenv("XDG_SESSION_TYPE");
    TBenchSharingCall service;
    if (!service.Start(TRepeaterTimeouts{60000, 60000, 60000})) {
        state.SkipWithError(qPrintable(service.Error));
        return;
    }
    constexpr quint32 first = 0x404040;
    display.Paint(first, kWidth);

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
    if (!EnsureSharingServer(QStringLiteral("-win -10 -10 0 0")) || !SetSharingRegion(0, 0, kWidth, kHeight)
        || !StartSharingServer(form)) {
        state.SkipWithError(qPrintable(QStringLiteral("the sharing server: ") + SharingServerLastError()));
        return;
    }
    if (!WaitFor([&] { return service.Service->Repeater()->Waiting() == 1; }, 15000)) {
        state.SkipWithError("the sharing server did not reach the repeater");
        return;
    }

    // The viewer: the movie in its host, given the sharing call's record.
    VncClientMovieStartup();
    auto flash = std::make_unique<TShockwaveFlash>();
    flash->resize(320, 240);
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
    if (!WaitFor([&] { return movie->IsConnected() && Shown(movie) == first; }, 15000)) {
        state.SkipWithError("the viewer did not show the shared desktop");
        return;
    }

    std::vector<double> ms;
    const quint32 colours[] = {0xd03010, 0x20c060, 0x3050e0, 0xe0d020, 0x8020a0, 0x10a0b0, 0xf0f0f0, 0x606060};
    for (auto _ : state) {
        ms.clear();
        for (int i = 0; i < kChanges; ++i) {
            const quint32 colour = colours[i % std::size(colours)];
            QElapsedTimer t;
            display.Paint(colour, side);
            t.start();
            if (!WaitFor([&] { return Shown(movie) == colour; }, 10000)) {
                std::printf("change %d: %06x painted, the viewer shows %06x\n", i, colour, Shown(movie));
                state.SkipWithError("a change did not reach the viewer within 10 s");
                flash->CallFunction(TWinFlexForm::InvokeRequest(QStringLiteral("cmdStopConnection"), QString()));
                return;
            }
            ms.push_back(double(t.nsecsElapsed()) / 1e6);
        }
        double total = 0;
        for (double m : ms)
            total += m;
        state.SetIterationTime(total / 1000);
    }
    flash->CallFunction(TWinFlexForm::InvokeRequest(QStringLiteral("cmdStopConnection"), QString()));
    flash.reset();

    std::sort(ms.begin(), ms.end());
    const double median = Percentile(ms, 0.5), p90 = Percentile(ms, 0.9), max = ms.back();
    std::printf("frames through the repeater, %d changes of %dx%d: median %.1f ms, p90 %.1f ms, max %.1f ms\n",
                kChanges, side, side, median, p90, max);
    state.counters["median_ms"] = median;
    state.counters["p90_ms"] = p90;
    state.counters["max_ms"] = max;
}
BENCHMARK(BM_FramesThroughRepeater)->Arg(60)->Arg(200)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()
        || QStandardPaths::findExecutable(QStringLiteral("x11vnc")).isEmpty()) {
        std::printf("bench_latency: skipped, Xvfb or x11vnc is missing\n");
        return 0;
    }
    return RunBenchmarks<QApplication>(argc, argv, true);
}
