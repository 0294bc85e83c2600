// The reading of the lines that the media hub sends its client: one JSON object a line, UTF-8,
// either an event of the library or the reply to a request.
//   event  {"event": E, "args": [...]}     reply  {"id": N, "ok": B, "out": "..."}
// QtCore only, so that the reading can be checked apart from the socket.
#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantList>

// Events the library knows are numbered 1 to 10.
inline constexpr int FirstHubEvent = 1;
inline constexpr int LastHubEvent = 10;

struct THubMessage
{
    enum TKind { Event, Reply };
    TKind Kind = Reply;
    // an event: its number and arguments, a number as int and anything else as its text
    int EventId = 0;
    QVariantList Args;
    // a reply: the id of the request it answers (0 when missing or no whole number)
    qint64 Id = 0;
    bool Ok = false;
    QString Out;
};

// False when the line is no JSON object, or an event the library does not know: the client
// passes over it.
bool ReadHubMessage(const QByteArray &Line, THubMessage &Message);
