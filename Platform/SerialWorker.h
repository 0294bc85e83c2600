// One thread of its own that runs what it is given in the order given: work that may wait on a
// device or the sound server for as long as they take. It is never joined: going, it only lets
// its thread end once what was given has run. At the program's end the jobs not yet run are
// given a little time to finish, and no more.
#pragma once

#include <functional>
#include <memory>

class TSerialWorker
{
public:
    TSerialWorker();
    ~TSerialWorker();
    TSerialWorker(const TSerialWorker &) = delete;
    TSerialWorker &operator=(const TSerialWorker &) = delete;
    void Post(std::function<void()> Job);

private:
    struct TQueue;
    std::shared_ptr<TQueue> FQueue;
};
