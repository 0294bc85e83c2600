// The reading of the media hub's lines: one JSON object a line, UTF-8. A client's request is
//   {"id": N, "op": "Login", "args": [...]}
// QtCore only, so that the reading can be checked apart from the sockets and the database.
#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QString>

struct THubRequest
{
    qint64 Id = 0;     // echoed in the reply; 0 when missing or no whole number
    QString Op;        // empty when missing or no text
    QJsonArray Args;   // empty when missing or no array
};

// False when the line is no JSON object: nothing to answer to.
bool ReadHubRequest(const QByteArray &Line, THubRequest &Request);

// An argument of a request: a number's whole value (0 for anything else), a text (empty for
// anything else), so that a request of the wrong shape fails its checks instead of the hub.
int HubIntArg(const QJsonArray &Args, int Index);
QString HubTextArg(const QJsonArray &Args, int Index);
