/*
 * Turns SIGTERM and SIGINT into a queued QuitRequested signal. Install makes a non-blocking socket
 * pair and publishes its write end in g_writeFd. It then sets OnQuitSignal on each signal that is
 * not ignored, saving the old actions. OnReadable drains the read end and emits once. Uninstall
 * restores the saved actions before closing the sockets. While g_writeFd is set, a second
 * instance's Install fails.
 */
#include "QuitSignals.h"

#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int QuitSignalList[] = {SIGTERM, SIGINT};
constexpr int QuitSignalCount = sizeof(QuitSignalList) / sizeof(QuitSignalList[0]);

// What the handler reads: set before the handlers go in, cleared after they are out.
volatile sig_atomic_t g_writeFd = -1;
// g_caught[i] marks which signals carry this handler, both for restoring them and for the
// handler's own reset to the default action.
volatile sig_atomic_t g_caught[QuitSignalCount] = {};
struct sigaction g_previous[QuitSignalCount];

// Async-signal-safe only: sigaction, write, errno.
extern "C" void OnQuitSignal(int Signal)
{
    const int savedErrno = errno;
    struct sigaction byDefault;
    std::memset(&byDefault, 0, sizeof byDefault);
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    // Resetting to the default inside the handler means a second signal ends the process without
    // waiting for the event loop.
    for (int i = 0; i < QuitSignalCount; ++i)
        if (g_caught[i])
            sigaction(QuitSignalList[i], &byDefault, nullptr);
    const int fd = g_writeFd;
    if (fd >= 0) {
        const unsigned char number = static_cast<unsigned char>(Signal);
        // The result is ignored: on the non-blocking socket a full buffer loses this byte instead
        // of blocking the handler.
        [[maybe_unused]] const ssize_t written = ::write(fd, &number, 1);
    }
    errno = savedErrno;
}

} // namespace

TQuitSignals::TQuitSignals(QObject *Parent) : QObject(Parent) {}

TQuitSignals::~TQuitSignals()
{
    Uninstall();
}

bool TQuitSignals::Install()
{
    if (FInstalled)
        return true;
    if (g_writeFd >= 0) {
        FError = QStringLiteral("the quit signals are already handled");
        return false;
    }
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, FFds) != 0) {
        FError = QStringLiteral("no socket pair for the quit signals: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        FFds[0] = FFds[1] = -1;
        return false;
    }
    FNotifier = new QSocketNotifier(FFds[1], QSocketNotifier::Read, this);
    connect(FNotifier, &QSocketNotifier::activated, this, [this] { OnReadable(); });
    // The write end is published before any handler goes in, so a signal that arrives at once
    // already has somewhere to write.
    g_writeFd = FFds[0];
    FInstalled = true;

    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = OnQuitSignal;
    sigemptyset(&action.sa_mask);
    // Neither interrupts the other's handler.
    for (int s : QuitSignalList)
        sigaddset(&action.sa_mask, s);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < QuitSignalCount; ++i) {
        struct sigaction previous;
        if (sigaction(QuitSignalList[i], nullptr, &previous) != 0)
            continue;
        // A signal ignored from the start (a job started in the background) stays ignored.
        if (previous.sa_handler == SIG_IGN)
            continue;
        g_previous[i] = previous;
        // Set before sigaction, so the handler sees it if the signal comes at once; on failure it
        // is cleared again, and Uninstall restores only the signals set earlier.
        g_caught[i] = 1;
        if (sigaction(QuitSignalList[i], &action, nullptr) != 0) {
            g_caught[i] = 0;
            FError = QStringLiteral("the signal %1 cannot be handled: %2")
                         .arg(QuitSignalList[i])
                         .arg(QString::fromLocal8Bit(std::strerror(errno)));
            Uninstall();
            return false;
        }
    }
    return true;
}

void TQuitSignals::Ignore()
{
    FIgnored = true;
}

void TQuitSignals::OnReadable()
{
    unsigned char buffer[16];
    int first = 0;
    // Reads until the non-blocking socket is empty or fails, keeping only the first signal number,
    // so a burst of signals gives one request.
    for (;;) {
        const ssize_t got = ::read(FFds[1], buffer, sizeof buffer);
        if (got > 0) {
            if (!first)
                first = buffer[0];
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        break;
    }
    // After a request, or after Ignore, the bytes are still drained, so the notifier does not fire
    // again for them.
    if (!first || FRequested || FIgnored)
        return;
    FRequested = true;
    FNotifier->setEnabled(false);
    emit QuitRequested(first);
}

void TQuitSignals::Uninstall()
{
    if (!FInstalled)
        return;
    for (int i = 0; i < QuitSignalCount; ++i) {
        if (!g_caught[i])
            continue;
        // Handlers are restored before g_writeFd is cleared and the sockets are closed, so no
        // handler writes to a closed descriptor.
        sigaction(QuitSignalList[i], &g_previous[i], nullptr);
        g_caught[i] = 0;
    }
    g_writeFd = -1;
    delete FNotifier;
    FNotifier = nullptr;
    ::close(FFds[0]);
    ::close(FFds[1]);
    FFds[0] = FFds[1] = -1;
    FInstalled = false;
}
