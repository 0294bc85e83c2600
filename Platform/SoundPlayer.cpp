#include "SoundPlayer.h"

#include <QAudioDevice>
#include <QFile>
#include <QMediaDevices>
#include <QSoundEffect>
#include <QUrl>
#include <QtEndian>

#include <cstring>
#include <limits>

namespace {

quint32 ReadLE32(const char *p) { return qFromLittleEndian<quint32>(p); }
quint16 ReadLE16(const char *p) { return qFromLittleEndian<quint16>(p); }

// The player on QSoundEffect. QSoundEffect tells neither the length of a sound nor, when
// no audio output exists, that nothing is heard; both come from here instead.
class TQtSoundPlayer : public ISoundPlayer
{
public:
    explicit TQtSoundPlayer(QObject *Parent) : ISoundPlayer(Parent) {}
    ~TQtSoundPlayer() override { Close(); }

    bool Open(const QString &FileName) override
    {
        Close();
        const int length = WavFileLengthMs(FileName);
        if (length < 0 || QMediaDevices::audioOutputs().isEmpty())
            return false;
        FEffect = new QSoundEffect(this);
        FLength = length;
        connect(FEffect, &QSoundEffect::statusChanged, this, [this] {
            if (FEffect && FEffect->status() == QSoundEffect::Error)
                emit Failed();
        });
        connect(FEffect, &QSoundEffect::playingChanged, this, [this] {
            if (FEffect && FStarted && !FEffect->isPlaying()) {
                FStarted = false;
                emit Finished();
            }
        });
        FEffect->setSource(QUrl::fromLocalFile(FileName));
        return FEffect->status() != QSoundEffect::Error;
    }

    void Close() override
    {
        if (!FEffect)
            return;
        QSoundEffect *effect = FEffect;
        FEffect = nullptr;
        FStarted = false;
        FLength = 0;
        effect->disconnect(this);
        effect->stop();
        delete effect;
    }

    bool Play() override
    {
        if (!FEffect || FEffect->status() == QSoundEffect::Error)
            return false;
        FStarted = false; // the stop below is no end of the new play
        FEffect->stop();
        FStarted = true;
        FEffect->play();
        return true;
    }

    int LengthMs() const override { return FEffect ? FLength : 0; }

private:
    QSoundEffect *FEffect = nullptr;
    int FLength = 0;
    bool FStarted = false;
};

SoundPlayerFactory &InstalledFactory()
{
    static SoundPlayerFactory factory;
    return factory;
}

} // namespace

ISoundPlayer *CreateSoundPlayer(QObject *Parent)
{
    if (const SoundPlayerFactory &factory = InstalledFactory())
        return factory(Parent);
    return new TQtSoundPlayer(Parent);
}

SoundPlayerFactory SetSoundPlayerFactory(SoundPlayerFactory Factory)
{
    SoundPlayerFactory previous = std::move(InstalledFactory());
    InstalledFactory() = std::move(Factory);
    return previous;
}

int WavFileLengthMs(const QString &FileName)
{
    QFile file(FileName);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const qint64 fileSize = file.size();
    char header[12];
    if (file.read(header, 12) != 12 || memcmp(header, "RIFF", 4) != 0 || memcmp(header + 8, "WAVE", 4) != 0)
        return -1;

    quint32 byteRate = 0;
    bool haveFormat = false;
    while (true) {
        char chunk[8];
        if (file.read(chunk, 8) != 8)
            return -1;
        const qint64 bodyPos = file.pos();
        const qint64 declared = ReadLE32(chunk + 4);
        if (memcmp(chunk, "fmt ", 4) == 0) {
            char fmt[16];
            if (declared < 16 || file.read(fmt, 16) != 16)
                return -1;
            const quint16 channels = ReadLE16(fmt + 2);
            const quint32 sampleRate = ReadLE32(fmt + 4);
            const quint16 blockAlign = ReadLE16(fmt + 12);
            byteRate = ReadLE32(fmt + 8);
            if (byteRate == 0)
                byteRate = sampleRate * blockAlign;
            if (channels == 0 || byteRate == 0)
                return -1;
            haveFormat = true;
        } else if (memcmp(chunk, "data", 4) == 0) {
            if (!haveFormat)
                return -1;
            // A streamed file may leave the size open (0xFFFFFFFF) or overstate it: what the
            // file holds counts.
            const qint64 size = qMin(declared, fileSize - bodyPos);
            const qint64 ms = size * 1000 / byteRate;
            return int(qMin<qint64>(ms, std::numeric_limits<int>::max()));
        }
        // Chunks are padded to an even size.
        const qint64 next = bodyPos + declared + (declared & 1);
        if (next > fileSize || !file.seek(next))
            return -1;
    }
}
