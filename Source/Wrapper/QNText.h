// Small text routines of the media library client, and the reading of the UDP relay's
// commands. QtCore only: no sockets here, so that the commands can be read on their own.
#pragma once

#include <QString>
#include <climits>

// ---- text routines ----

// The integer value of Text (leading blanks, a sign, decimal digits, or hexadecimal after "$"
// or "0x"); Default when Text is not a 32-bit integer.
int StrToIntDefault(const QString &Text, int Default);
// The text before the first Separator, at most MaxLen characters; the first MaxLen
// characters when Separator does not occur.
QString TextBefore(const QString &Text, const QString &Separator, int MaxLen = INT_MAX);
// At most MaxLen characters after the first Separator; empty when Separator does not occur.
QString TextAfter(const QString &Text, const QString &Separator, int MaxLen = INT_MAX);
// Head := the text before the first Separator (all of it when there is none), Tail := the text
// after it. Returns the length of Head.
int SplitFirst(const QString &Text, const QString &Separator, QString &Head, QString &Tail);

// ---- the UDP relay's commands ----

// The data of a relay command "a|b|c": A before the first "|", B between the first and the
// second, C everything after the second (a payload keeps any "|" it holds).
void SplitUdpCommandData(const QString &Data, QString &A, QString &B, QString &C);

// A relay command as the library sends it: its code and its data.
//   100 start listening: "port" (0: the first free port of the relay's range)
//   101 send a datagram: "host|port|payload"
//   102 a datagram as if received: "host|port|payload"
//   103 stop listening
// Any other code is no relay command. A port that is no number reads as 0.
struct TUdpCommand
{
    enum TKind { None, StartListener, SendData, IncomingData, StopListener };
    TKind Kind = None;
    QString Host;
    int Port = 0;
    QString Payload;
};
TUdpCommand ReadUdpCommand(int Code, const QString &Data);
