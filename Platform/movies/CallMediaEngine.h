// The media engine of the call movie, on GStreamer: the sound and picture of one call through
// one UDP socket to the hub's media relay.
//
// Sound: the microphone (echo cancelled against what the speaker plays, unless switched off)
// as Opus over RTP, 48 kHz mono in 20 ms frames, payload type 96. Picture: the camera as VP8
// at 640x480 and 30 frames a second, payload type 97, with keyframes sent when the peer asks
// (RTCP feedback). Both ways through one RTP bin with a jitter buffer of 50 ms; every pipeline
// runs on the system clock with one base time.
//
// The socket first joins the relay ("TVLJOIN <call id> <call uid>", repeated each second until
// the relay answers, then every 5 s). A call record that says a direct path is looked for holds
// the media back until the call's status names the path (at most PathWaitMs): a direct path
// moves the call to a socket on the local port it names, from which the media go straight to
// the peer's address and port (and only what comes from there or from the relay is taken in);
// once nothing came from the peer that way for DirectSilenceMs, the media go through the relay
// again, joined from that same socket. "Connected" comes with the first media from the peer;
// "Disconnected" after Stop, or once nothing came from the peer for SilenceMs. A muted
// microphone still sends (silence), and a closed camera's session still sends its RTCP, so
// that silence means the peer is gone.
//
// Threads: the GUI thread never waits on the sound server or a camera, which may stop answering
// (a server that hangs keeps its clients waiting until it dies). Every start and stop of a
// pipeline and every look at the devices runs on a worker thread of the engine's own, in the
// order asked; the worker is never joined, so a program whose sound server hangs still ends.
// What the worker finds reaches the GUI thread as queued calls, and the engine's state as the
// GUI thread sees it (CameraOpen, Missing, ...) follows from them. The socket is read on a
// thread of the call's own, which hands the peer's media straight to the RTP bin.
//
// Devices: no sound server, no microphone, no camera, or a device that fails during the call
// leave the call running with what is left; Missing says what is missing, in Italian. Nothing
// here is a denial of a device: a device that is not there is only missing.
#pragma once

#include <QElapsedTimer>
#include <QImage>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

#include "CallRecord.h"
#include "SerialWorker.h"

class QTimer;
typedef struct _GstElement GstElement;

// The process's GStreamer, started once; false (with the reason) when it cannot be.
bool AVMediaInit(QString *Error = nullptr);

// The cameras, microphones and speakers present, as the device monitor of the system shows
// them, looked at on a worker. Changed when the first look is done and whenever a device comes
// or goes.
class TAVDevices : public QObject
{
    Q_OBJECT
public:
    enum TKind { Cameras, Microphones, Speakers };
    // Audio is watched only when asked: a sound server is reached only for it.
    TAVDevices(bool WithAudio, QObject *Parent = nullptr);
    ~TAVDevices() override;
    // The devices of the last look; none before the first.
    QStringList Names(TKind Kind) const { return FNames[Kind]; }
    // A new element for the device of that name; null when there is none. It asks the devices,
    // which may wait on the sound server or a camera: on a worker only.
    static GstElement *CreateElement(TKind Kind, const QString &Name);
signals:
    void Changed();

private:
    struct TState;
    std::shared_ptr<TState> FState;
    std::unique_ptr<TSerialWorker> FWorker;
    QStringList FNames[3];
    bool FListed = false;
};

// The configuration page's and the microphone settings' looks at the devices: the level of a
// microphone (0 to 100, about every 100 ms) and a small picture of a camera, while it runs.
class TAVDeviceProbe : public QObject
{
    Q_OBJECT
public:
    explicit TAVDeviceProbe(QObject *Parent = nullptr);
    ~TAVDeviceProbe() override;
    // Empty names: the system's default; a test picture's name shows its colour.
    void StartMicrophone(const QString &Name);
    void StartCamera(const QString &Name);
    void Stop();
    QImage Picture() const;
    // The meter's percent for a level in dBFS (the first channel's RMS): -60 dB and below 0,
    // 0 dB 100.
    static int LevelPercent(double Db);
    // What the probe's worker and pipelines share.
    struct TState;
signals:
    void Level(int Percent);
    void PictureChanged();

private:
    std::shared_ptr<TState> FState;
    std::unique_ptr<TSerialWorker> FWorker;
};

class TAVCallEngine : public QObject
{
    Q_OBJECT
public:
    static constexpr int SilenceMs = 30000;
    static constexpr int PathWaitMs = 5000;
    static constexpr int DirectSilenceMs = 3000;

    explicit TAVCallEngine(QObject *Parent = nullptr);
    ~TAVCallEngine() override;

    void SetConfig(const TAVConfig &Config) { FConfig = Config; }
    const TAVConfig &Config() const { return FConfig; }

    // Opens the socket, joins the relay and has the pipelines started; false (and nothing
    // runs) when the socket or the engine cannot be made. A call whose pipelines then cannot
    // be made stops ("Disconnected").
    bool Start(const TAVCallTarget &Target);
    // Everything stopped and the socket closed; "Disconnected" follows at once when a call ran.
    // The pipelines end on the worker.
    void Stop();
    bool IsRunning() const;
    // The path that the call's status names, for the call that runs; a direct path that
    // cannot be taken (its port is held, its address is of another family) leaves the relay.
    void SetPath(const TAVMediaPath &Path);
    // The media go straight to the peer.
    bool IsDirect() const;
    bool IsConnected() const { return FConnected; }

    void SetMicEnabled(bool On);
    void SetCamEnabled(bool On);
    bool MicEnabled() const { return FMicOn; }
    bool CamEnabled() const { return FCamOn; }
    // The call's camera is open or opening: asked for, and not failed.
    bool CameraOpen() const { return FCamOpen; }
    // The call's microphone has opened, and has not failed since.
    bool MicrophoneOpen() const { return FMicOpen; }

    // The peer's last picture and its age (-1: none came); the user's own camera, small.
    QImage RemotePicture() const;
    qint64 RemotePictureAgeMs() const;
    QImage LocalPicture() const;
    // What is missing, in Italian; empty when nothing is.
    QString Missing() const;

    // Datagrams taken in from the peer and sent, for tests and benchmarks (of the last call).
    qint64 Received() const;
    qint64 Sent() const;
    // The peer's pictures decoded so far.
    qint64 PicturesReceived() const;

    // One call's state, shared with the worker and the call's threads.
    struct TCall;

signals:
    void Connected();
    void Disconnected();
    void PicturesChanged();
    void MissingChanged();

private:
    friend struct TAVCallEngineAccess;

    void OnTick();
    void SendJoin();
    void SetMissing(int Bit, bool On);
    // What the worker and the call's threads tell, on the GUI thread.
    void OnBuilt(bool Built, bool WithSpeaker);
    void OnMicOpened(bool Opened);
    void OnCamOpened(int Serial, bool Opened);
    void OnPipelineError(int What, int Serial, const QByteArray &Source);
    void MicGone();
    void CamGone();

    TAVConfig FConfig;
    // The call that runs, or that ran last (for its counters and pictures).
    std::shared_ptr<TCall> FCall;
    std::unique_ptr<TSerialWorker> FWorker;
    QTimer *FTick = nullptr;
    QElapsedTimer FClock;
    qint64 FLastJoinMs = -1000000, FLastRebuildMs = -1000000;
    bool FConnected = false;
    bool FMicOn = true;
    bool FCamOn = false;
    bool FCamOpen = false, FMicOpen = false;
    bool FSpeaker = true;
    int FMissing = 0;
    int FSerial = 0;         // of the cameras asked for
    int FErrorNetSerial = 0; // the call's pipeline whose error was taken
};
