// What the test programs share.
#pragma once

#include <QByteArray>
#include <QFile>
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

// Whether the X server of DISPLAY has a window manager that says so (_NET_SUPPORTING_WM_CHECK
// on the root window), asked through xprop.
inline bool WindowManagerRunning()
{
    QProcess xprop;
    xprop.start(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")});
    if (!xprop.waitForFinished(5000))
        return false;
    return xprop.readAllStandardOutput().contains("window id");
}

// A virtual X display of the test's own with a real window manager on it (openbox, with its
// own settings: new windows take the focus, Alt+F4 closes), for the tests of stacking, focus
// and placement. Qt is to run on it with the xcb platform.
struct TWindowManagerDisplay
{
    TVirtualDisplay Display;
    QProcess Manager;
    QTemporaryDir ConfigDir;

    // False, with Error, when Xvfb, openbox or xprop is missing or the manager does not start.
    bool Start(QString &Error)
    {
        if (!Display.Start(Error))
            return false;
        for (const char *tool : {"openbox", "xprop"})
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
                Error = QStringLiteral("%1 is missing").arg(QString::fromLatin1(tool));
                return false;
            }
        // Only what the tests rely on: new windows take the focus, a click focuses and raises,
        // Alt+F4 closes.
        const QString config = ConfigDir.filePath(QStringLiteral("rc.xml"));
        QFile rc(config);
        if (!rc.open(QIODevice::WriteOnly) ||
            rc.write("<?xml version=\"1.0\"?>\n"
                     "<openbox_config xmlns=\"http://openbox.org/3.4/rc\">\n"
                     "<focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>\n"
                     "<placement><policy>Smart</policy><center>yes</center></placement>\n"
                     "<desktops><number>1</number></desktops>\n"
                     "<keyboard><keybind key=\"A-F4\"><action name=\"Close\"/></keybind></keyboard>\n"
                     "<mouse><context name=\"Client\"><mousebind button=\"Left\" action=\"Press\">"
                     "<action name=\"Focus\"/><action name=\"Raise\"/></mousebind>"
                     "<mousebind button=\"Right\" action=\"Press\"><action name=\"Focus\"/></mousebind>"
                     "</context></mouse>\n"
                     "</openbox_config>\n") < 0) {
            Error = QStringLiteral("the window manager's settings could not be written");
            return false;
        }
        rc.close();
        Manager.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        Manager.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable"), QStringLiteral("--config-file"), config});
        if (!Manager.waitForStarted(5000)) {
            Error = QStringLiteral("openbox did not start");
            return false;
        }
        // No event loop runs yet: the manager's check property is asked until it is there.
        QElapsedTimer t;
        t.start();
        while (!WindowManagerRunning()) {
            if (Manager.state() == QProcess::NotRunning || t.elapsed() > 30000) {
                Error = QStringLiteral("openbox did not take the display");
                return false;
            }
            QThread::msleep(20);
        }
        return true;
    }

    ~TWindowManagerDisplay()
    {
        if (Manager.state() != QProcess::NotRunning) {
            Manager.terminate();
            if (!Manager.waitForFinished(3000)) {
                Manager.kill();
                Manager.waitForFinished(3000);
            }
        }
    }
};
