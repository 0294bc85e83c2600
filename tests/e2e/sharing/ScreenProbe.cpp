// A helper of the desktop-sharing end-to-end test, on one X display.
//   ScreenProbe paint RRGGBB   a window of one solid colour over the whole screen, named
//                              "E2EColour", that prints "click X Y BUTTON" for each press
//   ScreenProbe pixel X Y      prints the colour of the screen's pixel as RRGGBB
//   ScreenProbe shot FILE      saves a picture of the whole screen
//   ScreenProbe clipboard      prints the text of the display's clipboard (nothing when it
//                              holds none), as UTF-8
#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QWidget>
#include <cstdio>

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

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    QScreen *screen = QGuiApplication::primaryScreen();
    if (args.size() == 3 && args[1] == QLatin1String("paint")) {
        TColourWindow w(QColor(QLatin1Char('#') + args[2]));
        w.setGeometry(screen->geometry());
        w.show();
        std::printf("shown\n");
        std::fflush(stdout);
        return app.exec();
    }
    if (args.size() == 4 && args[1] == QLatin1String("pixel")) {
        const QImage i = screen->grabWindow(0, args[2].toInt(), args[3].toInt(), 1, 1).toImage();
        if (i.isNull())
            return 1;
        std::printf("%06X\n", unsigned(i.pixel(0, 0) & 0xFFFFFF));
        return 0;
    }
    if (args.size() == 3 && args[1] == QLatin1String("shot"))
        return screen->grabWindow(0).save(args[2]) ? 0 : 1;
    if (args.size() == 2 && args[1] == QLatin1String("clipboard")) {
        const QByteArray text = QGuiApplication::clipboard()->text().toUtf8();
        std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
        return 0;
    }
    std::fprintf(stderr, "usage: ScreenProbe paint RRGGBB | pixel X Y | shot FILE | clipboard\n");
    return 2;
}
