// The transfer under the service proxy, over libcurl: a call's first milliseconds run on the
// calling thread, the rest on a worker thread, while the calling thread waits without running
// any handler of its own; open connections are kept for the next call (SOAPUpload.cpp).
#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include "CodePage1252.h"

struct TSOAPCall
{
    // what goes out
    QUrl Url;
    QString Namespace;
    QString Operation;
    QByteArray SOAPAction;
    AnsiString aParams;              // replaced by the reply's aParams on success
    bool HasAttachmentPart = false;  // the operation takes an Attachment part
    QString UploadFile;              // the file that goes as attachment; empty: none
    QString ReceiveFolder;           // where a received attachment is written; empty: temp folder
    int InactivityTimeoutMs = 60000; // longest time without a byte moving either way
    // A large reply's aParams is unscrambled as it arrives, and comes back as
    // SOAP::UnscrambledParamsMark and the element (see TSOAPReplyReader::StreamLargeParams).
    bool StreamLargeParams = false;

    // what comes back
    bool Return = false;
    QString ReceivedFile;            // a received attachment, owned by the caller from now on
    QByteArray ReceivedContentType;
    QString ReceivedContentID;
};

// Runs the call and waits for it. Raises Exception (SysText.h) for a transport error, an
// inactivity time-out, an HTTP error, a SOAP Fault (with its faultstring as message) and a
// reply that is not a SOAP message of the operation; then nothing is received.
void SOAPExecute(TSOAPCall &call);
