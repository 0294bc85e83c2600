// What the test programs share.
#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <functional>
#include <memory>
#include <QString>
#include <QTemporaryDir>
#include <ostream>

// Readable texts in failure messages.
inline void PrintTo(const QString &Text, std::ostream *Out)
{
    *Out << '"' << Text.toStdString() << '"';
}

// Both registry roots in a fresh temporary folder for one test: the user's under
// XDG_CONFIG_HOME, the machine's under the first folder of XDG_CONFIG_DIRS (a second folder
// can be listed after it).
struct TTempRegistry
{
    QTemporaryDir Dir;
    QByteArray OldHome = qgetenv("XDG_CONFIG_HOME");
    QByteArray OldDirs = qgetenv("XDG_CONFIG_DIRS");
    bool HadDirs = qEnvironmentVariableIsSet("XDG_CONFIG_DIRS");

    explicit TTempRegistry(bool SecondMachineFolder = false)
    {
        qputenv("XDG_CONFIG_HOME", (Dir.path() + "/home").toLocal8Bit());
        QString dirs = Dir.path() + "/machine";
        if (SecondMachineFolder)
            dirs += ":" + Dir.path() + "/other";
        qputenv("XDG_CONFIG_DIRS", dirs.toLocal8Bit());
    }
    ~TTempRegistry()
    {
        qputenv("XDG_CONFIG_HOME", OldHome);
        if (HadDirs)
            qputenv("XDG_CONFIG_DIRS", OldDirs);
        else
            qunsetenv("XDG_CONFIG_DIRS");
    }
    QString Path(const QString &Rel) const { return Dir.path() + "/" + Rel; }
};

// Runs the event loop until Done holds; false when Ms milliseconds pass first. The default
// is a last resort for a busy machine, far beyond what any wait takes on a quiet one.
inline bool WaitUntil(const std::function<bool()> &Done, int Ms = 30000)
{
    QElapsedTimer t;
    t.start();
    while (!Done()) {
        if (t.elapsed() > Ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

// Sets (or, with nullptr, removes) an environment variable for a scope, then puts it back.
struct TEnvScope
{
    QByteArray Name, Old;
    bool Had;
    TEnvScope(const char *N, const QByteArray *Value) : Name(N), Old(qgetenv(N)), Had(qEnvironmentVariableIsSet(N))
    {
        if (Value)
            qputenv(N, *Value);
        else
            qunsetenv(N);
    }
    ~TEnvScope()
    {
        if (Had)
            qputenv(Name.constData(), Old);
        else
            qunsetenv(Name.constData());
    }
};

// Starts Xvfb (its program file) with one screen of Size ("1024x768x24") on the first free
// display number and waits for that number: Name becomes ":N". False, with Error, otherwise.
inline bool StartXvfb(QProcess &Xvfb, const QString &Program, const QString &Size, QByteArray &Name, QString &Error)
{
    // Xvfb writes its display number to the given descriptor: stdout here.
    Xvfb.start(Program, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
                         Size, QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    QByteArray out;
    if (Xvfb.waitForStarted(5000)) {
        QElapsedTimer t;
        t.start();
        while (!out.contains('\n') && t.elapsed() < 10000) {
            Xvfb.waitForReadyRead(200);
            out += Xvfb.readAllStandardOutput();
        }
    }
    if (!out.contains('\n')) {
        Error = QStringLiteral("Xvfb gave no display");
        return false;
    }
    Name = ":" + out.trimmed();
    return true;
}

// A virtual X display of the test's own (Xvfb takes the first free number), set as DISPLAY,
// with no Wayland session, while it lives.
struct TVirtualDisplay
{
    QProcess Xvfb;
    QByteArray Name;
    std::unique_ptr<TEnvScope> DisplayScope, WaylandScope, SessionScope;

    // False, with Error, when Xvfb is missing or gives no display.
    bool Start(QString &Error)
    {
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        if (xvfb.isEmpty()) {
            Error = QStringLiteral("Xvfb is missing");
            return false;
        }
        if (!StartXvfb(Xvfb, xvfb, QStringLiteral("1024x768x24"), Name, Error))
            return false;
        DisplayScope = std::make_unique<TEnvScope>("DISPLAY", &Name);
        WaylandScope = std::make_unique<TEnvScope>("WAYLAND_DISPLAY", nullptr);
        SessionScope = std::make_unique<TEnvScope>("XDG_SESSION_TYPE", nullptr);
        return true;
    }

    ~TVirtualDisplay()
    {
        DisplayScope.reset();
        if (Xvfb.state() != QProcess::NotRunning) {
            Xvfb.terminate();
            if (!Xvfb.waitForFinished(3000)) {
                Xvfb.kill();
                Xvfb.waitForFinished(3000);
            }
        }
    }
};
