#include "SerialWorker.h"

#include <QCoreApplication>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace {

// The jobs given to workers and not yet run, in the whole process: at the program's end they are
// given a little time to finish (a pipeline that ends while the program tears down its libraries
// may crash it), and no more, as a job may wait on a sound server that hangs.
std::mutex BusyLock;
std::condition_variable BusyDone;
int Busy = 0;
constexpr int EndWaitMs = 2000;

void AwaitWorkers()
{
    std::unique_lock lock(BusyLock);
    BusyDone.wait_for(lock, std::chrono::milliseconds(EndWaitMs), [] { return Busy == 0; });
}

} // namespace

struct TSerialWorker::TQueue
{
    std::mutex Lock;
    std::condition_variable Ready;
    std::deque<std::function<void()>> Jobs;
    bool Closed = false;
};

TSerialWorker::TSerialWorker() : FQueue(std::make_shared<TQueue>())
{
    static std::once_flag atEnd;
    if (QCoreApplication::instance())
        std::call_once(atEnd, [] { qAddPostRoutine(AwaitWorkers); });
    std::thread([Q = FQueue] {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(Q->Lock);
                Q->Ready.wait(lock, [&] { return Q->Closed || !Q->Jobs.empty(); });
                if (Q->Jobs.empty())
                    return;
                job = std::move(Q->Jobs.front());
                Q->Jobs.pop_front();
            }
            try {
                job();
            } catch (...) {
                qWarning("a job of a worker thread failed");
            }
            job = nullptr; // what it held goes now, not with the next job
            std::lock_guard busy(BusyLock);
            if (--Busy == 0)
                BusyDone.notify_all();
        }
    }).detach();
}

TSerialWorker::~TSerialWorker()
{
    std::lock_guard lock(FQueue->Lock);
    FQueue->Closed = true;
    FQueue->Ready.notify_one();
}

void TSerialWorker::Post(std::function<void()> Job)
{
    {
        std::lock_guard busy(BusyLock);
        ++Busy;
    }
    std::lock_guard lock(FQueue->Lock);
    FQueue->Jobs.push_back(std::move(Job));
    FQueue->Ready.notify_one();
}
