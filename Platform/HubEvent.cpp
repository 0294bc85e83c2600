/*
 * Parses one line from the hub into a THubMessage. Any JSON object with an "event" key is an
 * event, checked against the known range; every other object is a reply.
 */
#include "HubEvent.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

bool ReadHubMessage(const QByteArray &Line, THubMessage &Message)
{
    // Reset first, so that a false return or a reply never carries fields left over from the
    // previous message.
    Message = THubMessage();
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(Line, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return false;
    const QJsonObject o = doc.object();
    if (o.contains(QStringLiteral("event"))) {
        Message.Kind = THubMessage::Event;
        Message.EventId = o.value(QStringLiteral("event")).toInt();
        // A missing or non-numeric event reads as 0 and is rejected here, just like 11 or -1.
        if (Message.EventId < FirstHubEvent || Message.EventId > LastHubEvent)
            return false;
        for (const QJsonValue &v : o.value(QStringLiteral("args")).toArray())
            Message.Args.append(v.isDouble() ? QVariant(v.toInt()) : QVariant(v.toString()));
        return true;
    }
    Message.Kind = THubMessage::Reply;
    Message.Id = o.value(QStringLiteral("id")).toInteger();
    Message.Ok = o.value(QStringLiteral("ok")).toBool();
    Message.Out = o.value(QStringLiteral("out")).toString();
    return true;
}
