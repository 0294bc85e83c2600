// The media hub's reader of its clients' lines on any bytes. A request it reads, written again
// as a client writes one, must read back the same; its arguments can be taken at any index.
#include "FuzzSupport.h"

#include <QJsonDocument>
#include <QJsonObject>

#include "Service/HubLine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    THubRequest request;
    if (!ReadHubRequest(fuzzBytes(data, size), request))
        return 0;
    for (int i = 0; i <= request.Args.size(); ++i) {
        (void)HubIntArg(request.Args, i);
        require(HubTextArg(request.Args, i) == request.Args.at(i).toString());
    }
    const QJsonObject o{{QStringLiteral("id"), request.Id},
                        {QStringLiteral("op"), request.Op},
                        {QStringLiteral("args"), request.Args}};
    THubRequest again;
    require(ReadHubRequest(QJsonDocument(o).toJson(QJsonDocument::Compact), again));
    require(again.Id == request.Id && again.Op == request.Op && again.Args == request.Args);
    return 0;
}
