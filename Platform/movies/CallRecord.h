// What the call movie reads from outside: the call record that starts a call (where the media
// relay is and the party's own join) and the saved audio/video configuration. QtCore only.
#pragma once

#include <QString>

// The first element of a call record; other data may follow it.
struct TAVCallTarget
{
    int CallId = 0;
    QString CallUid;  // the call's uid with the party's token
    QString Host;     // the media relay
    quint16 Port = 0;
    // The record's direct_probe="1": a direct path is looked for first; the media wait for
    // the path's status.
    bool AwaitPath = false;
};

// Where a call's media go, as the call's status tells it: through the relay, or straight to
// the peer's address and port from the party's own local port.
struct TAVMediaPath
{
    int CallId = 0;
    bool Direct = false;
    quint16 LocalPort = 0;
    QString PeerHost; // a numeric address
    quint16 PeerPort = 0;
};

// The element "TVLMEDIAPATH" first in the text; false when it is missing or, for a direct
// path, lacks a usable port or a numeric peer address.
bool ReadAVMediaPath(const QString &Text, TAVMediaPath &Path);

// False when the record's first element lacks a usable call id, call uid, server address or
// port (or is no element at all).
bool ReadAVCallRecord(const QString &Record, TAVCallTarget &Target);

// The devices and choices of the configuration page. A device is named as the device list
// shows it; empty means the system's default. A camera named "test:" followed by a colour
// ("test:#FF0000") is a test picture of that one colour.
struct TAVConfig
{
    QString Camera;
    QString Microphone;
    QString Speaker;
    bool EchoCancel = true;
    int Quality = 80; // 1 to 100
};

// The saved text; what is missing or not valid takes its default.
TAVConfig ReadAVConfig(const QString &Text);
QString WriteAVConfig(const TAVConfig &Config);

// The colour of a test picture's camera name; false when the name is no test picture.
bool TestPictureColour(const QString &Camera, quint32 &Rgb);
