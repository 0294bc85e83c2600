// Wave sounds: one small player interface on GStreamer, so that tests can stand in a player of
// their own. A sound that cannot play (no sound server, a file that is not a wave file) is a
// quiet failure: Open or Play gives false, or the player reports Failed later. Nothing of it
// waits for the sound server on the calling thread.
#pragma once

#include <QObject>
#include <QString>

#include <functional>

class ISoundPlayer : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // Makes ready to play the file; false when it is no wave file or no player can be made.
    virtual bool Open(const QString &FileName) = 0;
    // Stops and forgets the loaded sound; harmless when nothing is open.
    virtual void Close() = 0;
    // Plays the open sound once from its start; false when nothing is open.
    virtual bool Play() = 0;
    // Length of the open sound in milliseconds, from its wave header; 0 when nothing is open.
    virtual int LengthMs() const = 0;

signals:
    // The sound has played to its end.
    void Finished();
    // The player gave up on the sound (decoding or output error).
    void Failed();
};

using SoundPlayerFactory = std::function<ISoundPlayer *(QObject *Parent)>;

// A new player: the installed factory's, else one on GStreamer.
ISoundPlayer *CreateSoundPlayer(QObject *Parent = nullptr);
// Installs the factory used by CreateSoundPlayer (an empty one restores the default) and
// gives back the one it replaces.
SoundPlayerFactory SetSoundPlayerFactory(SoundPlayerFactory Factory);

// Length in milliseconds of the sound in a RIFF/WAVE file, from its "fmt " and "data"
// chunks; -1 when the file cannot be read or is no wave file.
int WavFileLengthMs(const QString &FileName);
