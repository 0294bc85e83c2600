// A helper of the desktop-sharing end-to-end test, on one X display.
//   ScreenProbe paint RRGGBB [X Y W H]
//                              a window of one solid colour over the whole screen (or at
//                              X,Y of W x H pixels), named "E2EColour", that prints "shown",
//                              then "click X Y BUTTON" for each press
//   ScreenProbe full RRGGBB    a full-screen window (as the window manager makes one) of one
//                              solid colour, named "E2EFull", that prints "shown"
//   ScreenProbe field X Y      a text field at X,Y, named "E2EField", that prints "shown",
//                              then "entered TEXT" for each Return
//   ScreenProbe find RRGGBB X Y W H
//                              prints "X Y" of the first pixel of that colour in the screen's
//                              rectangle, nothing when there is none
//   ScreenProbe keys           prints the key codes that the X server holds down, one a line
//   ScreenProbe buttons        prints the mouse buttons that the X server holds down, one a line
//   ScreenProbe watch RRGGBB   looks at the whole screen again and again until killed, and
//                              prints "seen X Y" the first time a pixel has that colour
//   ScreenProbe pixel X Y      prints the colour of the screen's pixel as RRGGBB
//   ScreenProbe changes X Y W H MS
//                              looks at the screen's rectangle again and again for MS ms, and
//                              prints how many times a second it showed something new
//   ScreenProbe shot FILE      saves a picture of the whole screen
//   ScreenProbe clipboard      prints the text of the display's clipboard (nothing when it
//                              holds none), as UTF-8
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QImage>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QWidget>
#include <cstdio>
#include <memory>
#include <xcb/xcb.h>

namespace {

class TColourWindow : public QWidget
{
public:
    explicit TColourWindow(const QColor &Colour) : FColour(Colour)
    {
        setWindowTitle(QStringLiteral("E2EColour"));
        setWindowFlag(Qt::FramelessWindowHint);
    }

protected:
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), FColour); }
    void mousePressEvent(QMouseEvent *E) override
    {
        const QPoint p = E->globalPosition().toPoint();
        std::printf("click %d %d %d\n", p.x(), p.y(), int(E->button()));
        std::fflush(stdout);
    }

private:
    QColor FColour;
};

// The keys down, as XQueryKeymap tells them (a bit per key code).
int PrintKeysDown()
{
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return 1;
    }
    const std::unique_ptr<xcb_query_keymap_reply_t, decltype(&std::free)> keymap(
        xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr), &std::free);
    if (keymap)
        for (int code = 0; code < 256; ++code)
            if (keymap->keys[code / 8] & (1 << (code % 8)))
                std::printf("%d\n", code);
    xcb_disconnect(c);
    return keymap ? 0 : 1;
}

// The buttons down, as XQueryPointer tells them.
int PrintButtonsDown()
{
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return 1;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const std::unique_ptr<xcb_query_pointer_reply_t, decltype(&std::free)> pointer(
        xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr), &std::free);
    if (pointer)
        for (int b = 1; b <= 5; ++b)
            if (pointer->mask & (XCB_BUTTON_MASK_1 << (b - 1)))
                std::printf("%d\n", b);
    xcb_disconnect(c);
    return pointer ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    QScreen *screen = QGuiApplication::primaryScreen();
    if ((args.size() == 3 || args.size() == 7) && args[1] == QLatin1String("paint")) {
        TColourWindow w(QColor(QLatin1Char('#') + args[2]));
        w.setGeometry(args.size() == 7 ? QRect(args[3].toInt(), args[4].toInt(), args[5].toInt(), args[6].toInt())
                                       : screen->geometry());
        w.show();
        std::printf("shown\n");
        std::fflush(stdout);
        return app.exec();
    }
    if (args.size() == 3 && args[1] == QLatin1String("full")) {
        TColourWindow w(QColor(QLatin1Char('#') + args[2]));
        w.setWindowTitle(QStringLiteral("E2EFull"));
        w.showFullScreen();
        w.activateWindow();
        std::printf("shown\n");
        std::fflush(stdout);
        return app.exec();
    }
    if (args.size() == 4 && args[1] == QLatin1String("field")) {
        QLineEdit field;
        field.setWindowTitle(QStringLiteral("E2EField"));
        field.setWindowFlag(Qt::FramelessWindowHint);
        field.setGeometry(args[2].toInt(), args[3].toInt(), 400, 40);
        QObject::connect(&field, &QLineEdit::returnPressed, [&field] {
            std::printf("entered %s\n", field.text().toUtf8().constData());
            std::fflush(stdout);
        });
        field.show();
        std::printf("shown\n");
        std::fflush(stdout);
        return app.exec();
    }
    if (args.size() == 7 && args[1] == QLatin1String("find")) {
        const QRgb wanted = QColor(QLatin1Char('#') + args[2]).rgb() & 0xFFFFFF;
        const QRect area(args[3].toInt(), args[4].toInt(), args[5].toInt(), args[6].toInt());
        const QImage i = screen->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
        for (int y = 0; y < i.height(); ++y)
            for (int x = 0; x < i.width(); ++x)
                if ((i.pixel(x, y) & 0xFFFFFF) == wanted) {
                    std::printf("%d %d\n", area.x() + x, area.y() + y);
                    return 0;
                }
        return 0;
    }
    if (args.size() == 2 && args[1] == QLatin1String("keys"))
        return PrintKeysDown();
    if (args.size() == 2 && args[1] == QLatin1String("buttons"))
        return PrintButtonsDown();
    if (args.size() == 3 && args[1] == QLatin1String("watch")) {
        const QRgb wanted = QColor(QLatin1Char('#') + args[2]).rgb() & 0xFFFFFF;
        std::printf("watching\n");
        std::fflush(stdout);
        for (;;) {
            const QImage i = screen->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
            for (int y = 0; y < i.height(); ++y) {
                const auto *line = reinterpret_cast<const QRgb *>(i.constScanLine(y));
                for (int x = 0; x < i.width(); ++x)
                    if ((line[x] & 0xFFFFFF) == wanted) {
                        std::printf("seen %d %d\n", x, y);
                        std::fflush(stdout);
                        return 0;
                    }
            }
        }
    }
    if (args.size() == 4 && args[1] == QLatin1String("pixel")) {
        const QImage i = screen->grabWindow(0, args[2].toInt(), args[3].toInt(), 1, 1).toImage();
        if (i.isNull())
            return 1;
        std::printf("%06X\n", unsigned(i.pixel(0, 0) & 0xFFFFFF));
        return 0;
    }
    if (args.size() == 7 && args[1] == QLatin1String("changes")) {
        const QRect area(args[2].toInt(), args[3].toInt(), args[4].toInt(), args[5].toInt());
        const int ms = args[6].toInt();
        QElapsedTimer t;
        t.start();
        QImage last;
        int changes = 0;
        while (t.elapsed() < ms) {
            const QImage i = screen->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
            if (!last.isNull() && i != last)
                ++changes;
            last = i;
        }
        std::printf("%.1f\n", ms > 0 ? changes * 1000.0 / ms : 0.0);
        return 0;
    }
    if (args.size() == 3 && args[1] == QLatin1String("shot"))
        return screen->grabWindow(0).save(args[2]) ? 0 : 1;
    if (args.size() == 2 && args[1] == QLatin1String("clipboard")) {
        const QByteArray text = QGuiApplication::clipboard()->text().toUtf8();
        std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
        return 0;
    }
    std::fprintf(stderr, "usage: ScreenProbe paint RRGGBB [X Y W H] | full RRGGBB | field X Y | find RRGGBB X Y W H | keys | buttons |"
                         " watch RRGGBB | pixel X Y | changes X Y W H MS |"
                         " shot FILE | clipboard\n");
    return 2;
}
