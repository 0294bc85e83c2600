#include "CallWait.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEvent>
#include <QList>
#include <QPointer>
#include <QThread>
#include <chrono>
#include <exception>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A call answered within this time never lets an event through: most calls are quicker, and
// their callers stay exactly as they were. It is short beside the longest time the windows may
// go without a repaint (50 ms), since a command can wait more than once (the call, then the
// reading of a large reply) and each wait starts quiet.
constexpr auto kQuietWait = 10ms;
// How often the waiting GUI thread looks at its events.
constexpr auto kSlice = 5ms;

QList<QPointer<QObject>> &allowed()
{
    static QList<QPointer<QObject>> list;
    return list;
}

bool g_waiting = false;

bool isAllowed(const QObject *Object)
{
    // A window's own timer only brings its update request: the repaint of what it shows.
    if (Object->inherits("QWindow"))
        return true;
    for (const QObject *o = Object; o; o = o->parent())
        for (const QPointer<QObject> &a : allowed())
            if (a == o)
                return true;
    return false;
}

// Holds back the timer events of everything not allowed: a timer whose event is swallowed
// stays armed and fires again once the call has returned.
class TTimerGate : public QObject
{
protected:
    bool eventFilter(QObject *Watched, QEvent *Event) override
    {
        return Event->type() == QEvent::Timer && !isAllowed(Watched);
    }
};

bool onGuiThread()
{
    const QCoreApplication *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

} // namespace

void WaitForServiceCall(std::mutex &Mutex, std::condition_variable &Cond, const std::function<bool()> &Done)
{
    std::unique_lock lock(Mutex);
    if (Cond.wait_for(lock, kQuietWait, Done))
        return;
    if (g_waiting || !onGuiThread()) {
        Cond.wait(lock, Done);
        return;
    }

    // Installed for this wait only, and taken away whatever way the wait ends.
    struct TGateScope
    {
        TTimerGate Gate;
        TGateScope()
        {
            g_waiting = true;
            QCoreApplication::instance()->installEventFilter(&Gate);
        }
        ~TGateScope()
        {
            if (QCoreApplication *app = QCoreApplication::instance())
                app->removeEventFilter(&Gate);
            g_waiting = false;
            // The input held back during the wait is only looked at again when the event loop
            // wakes up, which without a new event may be long after the call has returned.
            if (QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance())
                dispatcher->wakeUp();
        }
    } scope;
    const auto flags = QEventLoop::ExcludeUserInputEvents | QEventLoop::ExcludeSocketNotifiers;
    while (!Done()) {
        lock.unlock();
        QCoreApplication::processEvents(flags);
        lock.lock();
        Cond.wait_for(lock, kSlice, Done);
    }
}

void AllowTimersDuringServiceCalls(QObject *Object)
{
    allowed().removeAll(nullptr);
    if (Object && !allowed().contains(Object))
        allowed().append(Object);
}

bool WaitingForServiceCall()
{
    return g_waiting;
}

void RunDuringServiceWait(const std::function<void()> &Work)
{
    if (g_waiting || !onGuiThread()) {
        Work();
        return;
    }
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::exception_ptr error;
    std::thread worker([&] {
        try {
            Work();
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard lock(mutex);
            finished = true;
        }
        done.notify_all();
    });
    WaitForServiceCall(mutex, done, [&] { return finished; });
    worker.join();
    if (error)
        std::rethrow_exception(error);
}
