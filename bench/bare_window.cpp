// The baseline of the start-up benchmark: a bare Qt window, linked with the program's own
// libraries, that shows one line of text in the application's font, as the program's main
// window shows text in it (a window with no text at all would skip setting up the fonts that
// any window with text pays for). It reports itself on screen the way the program does
// ("window MS" appended to the file that TAVELO_STARTUP_TRACE names, at the first turn of the
// event loop after show).
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char *argv[])
{
    QElapsedTimer clock;
    clock.start();
    QApplication app(argc, argv);
    QWidget window;
    window.resize(800, 600);
    auto *layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel(QStringLiteral("Tavelo 5.00e"), &window));
    window.show();
    QTimer::singleShot(0, [&] {
        QFile f(qEnvironmentVariable("TAVELO_STARTUP_TRACE"));
        if (f.open(QIODevice::Append))
            f.write("window " + QByteArray::number(clock.elapsed()) + '\n');
    });
    return app.exec();
}
