/*
 * Runs a fixed pool of threads, each with its own database connection and command dispatcher, fed
 * from one shared queue guarded by FMutex. Start creates the threads and blocks on FReady until
 * every worker has opened its database or one has reported an error. Post appends a job and wakes
 * one worker. Stop raises FStopping, drops the queued jobs and joins the threads. A job can queue
 * follow-up work through the callback handed to each dispatcher, which calls Post.
 */
#include "SoapWorkers.h"

#include <QAtomicInt>
#include <QThread>
#include <algorithm>

#include "CommandDispatcher.h"
#include "ServiceDb.h"
#include "ServiceLog.h"

namespace {

// Shared by every pool in the process, so each worker's connection name is unique; QSqlDatabase
// names its connections process-wide.
QAtomicInt workerConnections;

} // namespace

// FCount is at least one, so Start's wait for FOpened == FCount can be met.
TSoapWorkers::TSoapWorkers(const TServiceOptions &Options, TPasswordChecker &Passwords, int Count)
    : FOptions(Options), FPasswords(Passwords), FCount(std::max(1, Count))
{
}

TSoapWorkers::~TSoapWorkers()
{
    Stop();
}

int TSoapWorkers::DefaultCount()
{
    // For example, 4 cores give 4 workers, 1 core gives 2 and 16 cores give 8.
    return std::clamp(QThread::idealThreadCount(), 2, 8);
}

bool TSoapWorkers::Start(QString &Error)
{
    for (int i = 0; i < FCount; ++i) {
        FThreads.emplace_back(QThread::create([this, i] { Run(i); }));
        FThreads.back()->start();
    }
    std::unique_lock lock(FMutex);
    // A worker that failed has already returned and never counts toward FOpened, so only the
    // recorded error can end the wait in that case.
    FReady.wait(lock, [this] { return FOpened == FCount || !FError.isEmpty(); });
    if (FError.isEmpty())
        return true;
    Error = FError;
    // Released before Stop because Stop takes FMutex itself and then joins threads that need it.
    lock.unlock();
    Stop();
    return false;
}

void TSoapWorkers::Post(TJob Job)
{
    std::lock_guard lock(FMutex);
    // Once stopping has begun, the job is discarded and whatever delivery it would have made never
    // happens.
    if (FStopping)
        return;
    FJobs.push_back(std::move(Job));
    FWake.notify_one();
}

void TSoapWorkers::Stop()
{
    std::deque<TJob> dropped;
    {
        std::lock_guard lock(FMutex);
        FStopping = true;
        // The jobs are taken out under the lock but destroyed only when Stop returns, after the
        // joins, so their captured objects are not released while FMutex is held.
        dropped.swap(FJobs);
        FWake.notify_all();
    }
    for (auto &t : FThreads)
        t->wait();
    // Cleared so that a second Stop (after a failed Start, then again from the destructor) finds
    // nothing to join.
    FThreads.clear();
}

void TSoapWorkers::Run(int Index)
{
    // The database and the dispatcher belong to this thread: opened, used and closed here.
    TServiceDb db;
    std::unique_ptr<TCommandDispatcher> dispatcher;
    try {
        db.SetSessionSeconds(FOptions.SessionSeconds);
        db.Open(FOptions.DataDir,
                QStringLiteral("tavelo-worker-%1-%2").arg(workerConnections.fetchAndAddRelaxed(1)).arg(Index));
        // FCommandLock is shared by every worker's dispatcher. The callback lets a command queue
        // further work onto any free worker.
        dispatcher = std::make_unique<TCommandDispatcher>(db, FOptions, FPasswords, &FCommandLock,
                                                          [this](TJob Job) { Post(std::move(Job)); });
    } catch (const std::exception &e) {
        std::lock_guard lock(FMutex);
        // Only the first failure is kept and reported by Start.
        if (FError.isEmpty())
            FError = QString::fromUtf8(e.what());
        FReady.notify_all();
        return;
    }
    {
        std::lock_guard lock(FMutex);
        ++FOpened;
        FReady.notify_all();
    }
    for (;;) {
        TJob job;
        {
            std::unique_lock lock(FMutex);
            FWake.wait(lock, [this] { return !FJobs.empty() || FStopping; });
            // Stopping takes priority over waiting jobs: anything still queued is left for Stop to
            // drop.
            if (FStopping)
                break;
            job = std::move(FJobs.front());
            FJobs.pop_front();
        }
        try {
            job(*dispatcher);
        } catch (const std::exception &e) {
            // A failing job is logged and the worker keeps serving; no exception leaves the
            // thread.
            qWarning("tavelo-service: a request failed on its worker: %s", LogSafeText(e.what()).constData());
        } catch (...) {
            qWarning("tavelo-service: a request failed on its worker");
        }
    }
}
