// SIGTERM and SIGINT as a request to close the program the normal way (the end of a desktop
// session, Ctrl+C in a terminal), in place of the end-session message a Windows program gets.
//
// The signal handler only writes the signal's number to a socket pair and puts both signals
// back to their default action; the read end is watched by a QSocketNotifier on the GUI
// thread, which emits QuitRequested once. So the first signal asks for the normal close, and a
// second one, while that close runs, ends the process at once.
//
// One instance at a time; its destruction gives the earlier handlers back.
#pragma once

#include <QObject>
#include <QString>

class QSocketNotifier;

class TQuitSignals : public QObject
{
    Q_OBJECT

public:
    explicit TQuitSignals(QObject *Parent = nullptr);
    ~TQuitSignals() override;

    // Installs the handlers; false (with Error() telling why) when the socket pair or a
    // handler cannot be made, or another instance is installed.
    bool Install();
    bool IsInstalled() const { return FInstalled; }
    QString Error() const { return FError; }
    // Stops emitting QuitRequested (the close has begun by another way). The handlers stay:
    // a signal still puts them back to their default, so a second one ends the process.
    void Ignore();
    // Whether QuitRequested was emitted (also to nobody, before anyone listened).
    bool Requested() const { return FRequested; }

signals:
    // The first SIGTERM or SIGINT, with its number.
    void QuitRequested(int Signal);

private:
    void OnReadable();
    void Uninstall();

    int FFds[2] = {-1, -1};
    QSocketNotifier *FNotifier = nullptr;
    bool FInstalled = false;
    bool FRequested = false;
    bool FIgnored = false;
    QString FError;
};
