// The client's reader of the media hub's lines on any bytes. An event or reply it reads,
// written again as the hub writes them, must read back the same.
#include "FuzzSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "Platform/HubEvent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    THubMessage m;
    if (!ReadHubMessage(fuzzBytes(data, size), m))
        return 0;
    QJsonObject o;
    if (m.Kind == THubMessage::Event) {
        require(m.EventId >= FirstHubEvent && m.EventId <= LastHubEvent);
        QJsonArray args;
        for (const QVariant &a : m.Args) {
            require(a.typeId() == QMetaType::Int || a.typeId() == QMetaType::QString);
            args.append(QJsonValue::fromVariant(a));
        }
        o = {{QStringLiteral("event"), m.EventId}, {QStringLiteral("args"), args}};
    } else {
        o = {{QStringLiteral("id"), m.Id}, {QStringLiteral("ok"), m.Ok}, {QStringLiteral("out"), m.Out}};
    }
    THubMessage again;
    require(ReadHubMessage(QJsonDocument(o).toJson(QJsonDocument::Compact), again));
    require(again.Kind == m.Kind && again.EventId == m.EventId && again.Args == m.Args && again.Id == m.Id
            && again.Ok == m.Ok && again.Out == m.Out);
    return 0;
}
