// The baseline of the start-up benchmark: a bare Qt window, linked with the program's own
// libraries, that reports itself on screen the way the program does ("window MS" appended to
// the file that TAVELO_STARTUP_TRACE names, at the first turn of the event loop after show).
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>
#include <QWidget>

int main(int argc, char *argv[])
{
    QElapsedTimer clock;
    clock.start();
    QApplication app(argc, argv);
    QWidget window;
    window.resize(800, 600);
    window.show();
    QTimer::singleShot(0, [&] {
        QFile f(qEnvironmentVariable("TAVELO_STARTUP_TRACE"));
        if (f.open(QIODevice::Append))
            f.write("window " + QByteArray::number(clock.elapsed()) + '\n');
    });
    return app.exec();
}
