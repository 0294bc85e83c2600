// The client's reader of reply envelopes on any bytes, for each operation: a reply it reads as
// the operation's response or as a fault, written again as the service writes its replies,
// must read back the same.
#include "FuzzSupport.h"

#include "Service/SoapWire.h"
#include "CodePage1252.h"
#include "Source/proxy/SOAPMessage.h"

namespace {

void readAs(const QByteArray &xml, const QString &operation)
{
    TSOAPResponse response;
    QString error;
    if (!SOAPReadResponse(xml, operation, response, error)) {
        require(!error.isEmpty());
        return;
    }
    require(error.isEmpty());

    QByteArray reply;
    if (response.IsFault) {
        reply = SoapFaultEnvelope(response.FaultString);
    } else {
        // The service names its own attachment part; only whether there is one travels.
        const bool withAttachment = !response.AttachmentHref.isEmpty();
        // The reader gives the text in the protocol's code page, which the service writes.
        reply = SoapReplyEnvelope(operation, response.Return, response.aParams, withAttachment);
    }
    TSOAPResponse again;
    require(SOAPReadResponse(reply, operation, again, error));
    require(again.IsFault == response.IsFault);
    if (response.IsFault) {
        require(again.FaultString == response.FaultString);
        return;
    }
    require(again.Return == response.Return && again.aParams == response.aParams);
    if (operation == OpCommandAttachment)
        require(again.AttachmentHref.isEmpty() == response.AttachmentHref.isEmpty());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray xml = fuzzBytes(data, size);
    readAs(xml, OpCommand);
    readAs(xml, OpCommandAttachment);
    return 0;
}
