// The threads that carry out the service's SOAP commands, so that the thread of the sockets, the
// media hub and the relays is not held up by a command: the envelope read and checked, the
// database, listings, file commands, the attachment written and flushed, the reply sealed.
//
// Each worker has a database connection and a dispatcher of its own, opened on its thread. The
// jobs wait in one queue, oldest first, and go to whichever worker is free. One command at a
// time works on the database (the command lock): a command's reads and writes see no other
// command's in between, as when one thread served them all; what runs before and after it (the
// reading and sealing of envelopes, the building of replies) runs on every worker at once.
#pragma once

#include <QString>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "ServiceOptions.h"

class QThread;
class TCommandDispatcher;
class TPasswordChecker;

class TSoapWorkers
{
public:
    using TJob = std::function<void(TCommandDispatcher &Dispatcher)>;

    // Passwords: the service's one checker, on the service's thread (log-ons are checked there
    // and finished on a worker).
    TSoapWorkers(const TServiceOptions &Options, TPasswordChecker &Passwords, int Count = DefaultCount());
    ~TSoapWorkers(); // the jobs not begun are dropped; the running ones end first

    // Starts the workers and waits until each has opened its database; false with the reason
    // when one cannot (the workers are stopped again).
    bool Start(QString &Error);
    // From any thread. A job never begun (the workers stopped first) is dropped.
    void Post(TJob Job);
    int Count() const { return FCount; }

    // One a core, two to eight: a worker waits much of its time on the disk (a save flushes its
    // file, its folder and the database's log) and on the command lock, so that the workers
    // keep fewer cores busy than they are; under load at 200 clients, eight answered the slowest
    // requests sooner than four.
    static int DefaultCount();

private:
    void Run(int Index);
    void Stop();

    TServiceOptions FOptions;
    TPasswordChecker &FPasswords;
    int FCount;
    std::mutex FCommandLock;
    std::mutex FMutex;
    std::condition_variable FWake;  // a job came, or the workers stop
    std::condition_variable FReady; // a worker opened its database, or could not
    std::deque<TJob> FJobs;
    bool FStopping = false;
    int FOpened = 0;
    QString FError;
    std::vector<std::unique_ptr<QThread>> FThreads;
};
