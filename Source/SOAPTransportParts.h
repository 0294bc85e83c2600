// What the two transports under SOAPExecute share: Qt's network layer for ordinary calls and
// libcurl for calls of the attachment operation. Qt's layer hands a request body to its socket
// thread in 16 KB pieces, which caps a large upload at a fraction of what the disk and loopback
// allow; libcurl reads the body straight from our callback into the socket in large pieces. A
// received file, too, passes from Qt's socket thread to ours and is copied once more on the way,
// where libcurl gives the bytes it read from the socket to the reply reader on the same thread.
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

// Runs a call of the attachment operation (sending UploadFile when it is set, receiving the
// reply's attachment into a part file) on a thread of its own, which reports to wait when done.
// Throws Exception when the thread cannot start.
void SOAPStartAttachmentCall(TSOAPCall &call, const QByteArray &envelope, std::shared_ptr<TSOAPWait> wait);
