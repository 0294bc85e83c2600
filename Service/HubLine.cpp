/*
 * Turns one received line into a THubRequest and reads typed arguments from its args array;
 * missing or mistyped values become zero or empty, so only a line that is no JSON object fails.
 */
#include "HubLine.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

bool ReadHubRequest(const QByteArray &Line, THubRequest &Request)
{
    // Reset first: a rejected line leaves no fields of an earlier request.
    Request = THubRequest();
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(Line, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return false;
    const QJsonObject o = doc.object();
    Request.Id = o.value(QStringLiteral("id")).toInteger();
    Request.Op = o.value(QStringLiteral("op")).toString();
    Request.Args = o.value(QStringLiteral("args")).toArray();
    return true;
}

int HubIntArg(const QJsonArray &Args, int Index)
{
    const QJsonValue v = Args.at(Index);
    return v.isDouble() ? v.toInt() : 0;
}

QString HubTextArg(const QJsonArray &Args, int Index)
{
    const QJsonValue v = Args.at(Index);
    return v.isString() ? v.toString() : QString();
}
