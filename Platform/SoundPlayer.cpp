#include "SoundPlayer.h"
#include "SerialWorker.h"
#include "SoundServerSinks.h"

#include <QCoreApplication>
#include <QFile>
#include <QMetaObject>
#include <QPointer>
#include <QtEndian>

#include <gst/gst.h>

#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

namespace {

quint32 ReadLE32(const char *p) { return qFromLittleEndian<quint32>(p); }
quint16 ReadLE16(const char *p) { return qFromLittleEndian<quint16>(p); }

// Every start and stop of a sound runs on one worker thread of its own, in the order asked:
// the sound server may stop answering (a server that hangs, or goes while a request waits),
// and whoever waits for it then waits for ever. The GUI thread never does. The worker is never
// joined, so a program whose sound server hangs still ends. Its sink opens and closes as the
// call's do (under their lock). Takes a reference of its own on Pipeline.
void ChangeState(GstElement *Pipeline, GstState State)
{
    static TSerialWorker *const worker = new TSerialWorker; // the process's, for as long as it runs
    worker->Post([P = GST_ELEMENT(gst_object_ref(Pipeline)), State] {
        SetSoundPipelineState(P, State);
        gst_object_unref(P);
    });
}

bool SoundInit()
{
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = gst_init_check(nullptr, nullptr, nullptr); });
    return ok;
}

class TGstSoundPlayer;

// What the pipeline's bus tells the player, from the streaming threads to the GUI thread; the
// player is forgotten when it closes the sound.
struct TSoundNews
{
    QPointer<TGstSoundPlayer> Player;
};

// The player on GStreamer: the wave file through the sound server (PulseAudio, or PipeWire's
// PulseAudio server), as the calls' sound goes. Whether the server takes the sound is known
// only once it plays: a sound that no server takes reports Failed.
class TGstSoundPlayer : public ISoundPlayer
{
public:
    explicit TGstSoundPlayer(QObject *Parent) : ISoundPlayer(Parent) {}
    ~TGstSoundPlayer() override { Close(); }

    bool Open(const QString &FileName) override
    {
        Close();
        const int length = WavFileLengthMs(FileName);
        if (length < 0 || !SoundInit() || !QCoreApplication::instance())
            return false;
        GstElement *pipeline = gst_pipeline_new("sound");
        GstElement *file = gst_element_factory_make("filesrc", nullptr);
        GstElement *wav = gst_element_factory_make("wavparse", nullptr);
        GstElement *convert = gst_element_factory_make("audioconvert", nullptr);
        GstElement *resample = gst_element_factory_make("audioresample", nullptr);
        GstElement *sink = gst_element_factory_make("pulsesink", nullptr);
        if (!file || !wav || !convert || !resample || !sink) {
            for (GstElement *e : {file, wav, convert, resample, sink})
                if (e)
                    gst_object_unref(e);
            gst_object_unref(pipeline);
            return false;
        }
        g_object_set(file, "location", QFile::encodeName(FileName).constData(), nullptr);
        gst_bin_add_many(GST_BIN(pipeline), file, wav, convert, resample, sink, nullptr);
        if (!gst_element_link_many(file, wav, convert, resample, sink, nullptr)) {
            gst_object_unref(pipeline);
            return false;
        }
        FPipeline = pipeline;
        FLength = length;
        Listen();
        return true;
    }

    void Close() override
    {
        if (!FPipeline)
            return;
        FNews->Player = nullptr;
        FNews.reset();
        ChangeState(FPipeline, GST_STATE_NULL);
        gst_object_unref(FPipeline);
        FPipeline = nullptr;
        FLength = 0;
        FStarted = false;
    }

    bool Play() override
    {
        if (!FPipeline)
            return false;
        if (FStarted) {
            // From its start again; what the earlier play still tells is not heard.
            FNews->Player = nullptr;
            Listen();
            ChangeState(FPipeline, GST_STATE_READY);
        }
        FStarted = true;
        ChangeState(FPipeline, GST_STATE_PLAYING);
        return true;
    }

    int LengthMs() const override { return FPipeline ? FLength : 0; }

private:
    // The bus's news from now on go to this player.
    void Listen()
    {
        FNews = std::make_shared<TSoundNews>();
        FNews->Player = this;
        GstBus *bus = gst_pipeline_get_bus(GST_PIPELINE(FPipeline));
        gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr); // a bus keeps one; the earlier goes
        gst_bus_set_sync_handler(bus, OnBusMessage, new std::shared_ptr<TSoundNews>(FNews),
                                 [](gpointer Data) { delete static_cast<std::shared_ptr<TSoundNews> *>(Data); });
        gst_object_unref(bus);
    }

    static GstBusSyncReply OnBusMessage(GstBus *, GstMessage *Msg, gpointer Data)
    {
        const GstMessageType type = GST_MESSAGE_TYPE(Msg);
        if (type == GST_MESSAGE_EOS || type == GST_MESSAGE_ERROR) {
            std::shared_ptr<TSoundNews> news = *static_cast<std::shared_ptr<TSoundNews> *>(Data);
            const bool ended = type == GST_MESSAGE_EOS;
            QMetaObject::invokeMethod(QCoreApplication::instance(), [news, ended] {
                if (TGstSoundPlayer *player = news->Player)
                    player->Report(ended);
            }, Qt::QueuedConnection);
        }
        gst_message_unref(Msg); // dropped: ours to free, or it keeps the pipeline alive
        return GST_BUS_DROP;
    }

    void Report(bool Ended)
    {
        if (!Ended) {
            emit Failed();
        } else if (FStarted) {
            FStarted = false;
            emit Finished();
        }
    }

    GstElement *FPipeline = nullptr;
    std::shared_ptr<TSoundNews> FNews;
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
    return new TGstSoundPlayer(Parent);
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
