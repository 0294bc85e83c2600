// The transport under SOAPExecute: libcurl, for every call. Qt's network layer hands a request
// body to its socket thread in 16 KB pieces, which caps a large upload at a fraction of what
// the disk and loopback allow, and passes a reply from its socket thread to ours with a copy on
// the way; for a plain call its two thread changes each way cost more than the service takes
// to answer. libcurl reads the body straight from our callback into the socket in large pieces
// and gives the bytes it read to the reply reader on the thread that runs the call.
#pragma once

#include <QByteArray>
#include <QString>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "SOAPTransport.h"

class TSOAPReplyReader;

// Where the calling thread waits for the transport to end the call.
struct TSOAPWait
{
    std::mutex Mutex;
    std::condition_variable Done;
    bool Finished = false;
    bool Failed = false;
    QString Error;

    void Report(bool failed, const QString &error)
    {
        std::lock_guard lock(Mutex);
        Failed = failed;
        Error = error;
        Finished = true;
        Done.notify_all();
    }
};

QString SOAPTimeoutText(int inactivityTimeoutMs);
QString SOAPBadReplyText(const QString &why);

// A complete HTTP reply has been read into reader: checks it and fills the call's results.
// False with the user's message in error when the reply is a fault, an HTTP error or not a
// reply of the operation.
bool SOAPCompleteCall(TSOAPCall &call, TSOAPReplyReader &reader, int status, const QString &reason,
                      QString &error);

// Runs a call (for the attachment operation sending UploadFile when it is set, receiving the
// reply's attachment into a part file), which reports to wait when done: on the calling thread
// for InlineMs at most, which a call answered at once ends within, then on a worker thread.
// Throws Exception when no thread can take it on.
void SOAPStartCall(TSOAPCall &call, const QByteArray &envelope, std::shared_ptr<TSOAPWait> wait, int InlineMs);
