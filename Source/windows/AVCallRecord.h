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
};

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
