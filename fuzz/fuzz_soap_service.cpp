// The service's reader of request envelopes on any bytes: it raises the program's Exception or
// answers a call. A call it answers, written again as the client writes its requests, must
// read back the same.
#include "FuzzSupport.h"

#include "Service/SoapWire.h"
#include "Source/proxy/SOAPMessage.h"
#include "SysText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    TSoapCall call;
    try {
        call = ReadSoapEnvelope(fuzzBytes(data, size));
    } catch (const Exception &) {
        return 0;
    }
    require(!call.Operation.isEmpty());
    if (!call.HasParams)
        return 0; // the client always sends aParams

    const bool withAttachment = !call.AttachmentId.isEmpty();
    const QByteArray request =
        SOAPRequestEnvelope(SoapNamespace, call.Operation, call.Params, withAttachment,
                            withAttachment ? QStringLiteral("cid:attachment1") : QString());
    TSoapCall again;
    try {
        again = ReadSoapEnvelope(request);
    } catch (const Exception &) {
        require(false);
    }
    require(again.Operation == call.Operation && again.HasParams && again.Params == call.Params);
    require(again.AttachmentId == (withAttachment ? QStringLiteral("attachment1") : QString()));
    return 0;
}
