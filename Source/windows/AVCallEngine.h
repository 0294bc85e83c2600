// The media engine of the call movie, on GStreamer: the sound and picture of one call through
// one UDP socket to the hub's media relay.
//
// Sound: the microphone (echo cancelled against what the speaker plays, unless switched off)
// as Opus over RTP, 48 kHz mono in 20 ms frames, payload type 96. Picture: the camera as VP8
// at 640x480 and 30 frames a second, payload type 97, with keyframes sent when the peer asks
// (RTCP feedback). Both ways through one RTP bin with a jitter buffer of 50 ms; every pipeline
// runs on the system clock with one base time, and every bus is watched from Qt's event loop.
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
// Devices: no sound server, no microphone, no camera, or a device that fails during the call
// leave the call running with what is left; Missing says what is missing, in Italian.
#pragma once

#include <QElapsedTimer>
#include <QImage>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>
#include <atomic>
#include <memory>

#include "AVCallRecord.h"

class QSocketNotifier;
class QTimer;
typedef struct _GstElement GstElement;
typedef struct _GstBus GstBus;
typedef struct _GstDeviceMonitor GstDeviceMonitor;

// The process's GStreamer, started once; false (with the reason) when it cannot be.
bool AVMediaInit(QString *Error = nullptr);

// A pipeline's bus, read on the GUI thread whenever it holds messages.
class TBusWatch : public QObject
{
    Q_OBJECT
public:
    // Takes a reference of its own on Bus.
    TBusWatch(GstBus *Bus, QObject *Parent);
    ~TBusWatch() override;
signals:
    // The message is valid during the signal only (a GstMessage *).
    void Message(void *Msg);

private:
    void Drain();
    GstBus *FBus;
    QSocketNotifier *FNotifier = nullptr;
};

// The cameras, microphones and speakers present, as the device monitor of the system shows
// them. Changed when one comes or goes.
class TAVDevices : public QObject
{
    Q_OBJECT
public:
    enum TKind { Cameras, Microphones, Speakers };
    // Audio is watched only when asked: a sound server is reached only for it.
    TAVDevices(bool WithAudio, QObject *Parent = nullptr);
    ~TAVDevices() override;
    QStringList Names(TKind Kind) const;
    // A new element for the device of that name; null when there is none.
    static GstElement *CreateElement(TKind Kind, const QString &Name);
signals:
    void Changed();

private:
    GstDeviceMonitor *FMonitor = nullptr;
    TBusWatch *FWatch = nullptr;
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
signals:
    void Level(int Percent);
    void PictureChanged();

private:
    GstElement *FMic = nullptr, *FCam = nullptr;
    TBusWatch *FMicWatch = nullptr;
    mutable QMutex FLock;
    QImage FPicture;
    std::atomic<bool> FPosted{false};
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

    // Opens the socket, joins the relay and starts sending and receiving; false (and nothing
    // runs) when the socket or the engine cannot be made.
    bool Start(const TAVCallTarget &Target);
    // Everything stopped and the socket closed; "Disconnected" follows when a call ran.
    void Stop();
    bool IsRunning() const { return FFd >= 0; }
    // The path that the call's status names, for the call that runs; a direct path that
    // cannot be taken (its port is held, its address is of another family) leaves the relay.
    void SetPath(const TAVMediaPath &Path);
    // The media go straight to the peer.
    bool IsDirect() const { return FDirect.load(); }
    bool IsConnected() const { return FConnected; }

    void SetMicEnabled(bool On);
    void SetCamEnabled(bool On);
    bool MicEnabled() const { return FMicOn; }
    bool CamEnabled() const { return FCamOn; }
    bool CameraOpen() const { return FCam != nullptr; }
    bool MicrophoneOpen() const { return FMic != nullptr; }

    // The peer's last picture and its age (-1: none came); the user's own camera, small.
    QImage RemotePicture() const;
    qint64 RemotePictureAgeMs() const;
    QImage LocalPicture() const;
    // What is missing, in Italian; empty when nothing is.
    QString Missing() const;

    // Datagrams taken in from the peer and sent, for tests and benchmarks.
    qint64 Received() const { return FReceived.load(); }
    qint64 Sent() const { return FSent.load(); }
    // The peer's pictures decoded so far.
    qint64 PicturesReceived() const { return FPictures.load(); }

signals:
    void Connected();
    void Disconnected();
    void MicrophoneOff();
    void PicturesChanged();
    void MissingChanged();

private:
    struct TSinkContext;
    friend struct TAVCallEngineAccess;

    bool BuildNet(bool WithSpeaker);
    void StopNet();
    void OpenMic();
    void CloseMic();
    void OpenCam();
    void CloseCam();
    void OnNetMessage(void *Msg);
    void OnMicMessage(void *Msg);
    void OnCamMessage(void *Msg);
    void OnReadable();
    void OnTick();
    void CheckChosenDevices();
    void RebuildNet(bool WithSpeaker);
    void SendJoin();
    void SendDatagram(const char *Data, qsizetype Size);
    void FallBackToRelay();
    void Route(const QByteArray &Datagram);
    void SetMissing(int Bit, bool On);
    void StartPipeline(GstElement *Pipeline);
    TBusWatch *Watch(GstElement *Pipeline, void (TAVCallEngine::*Handler)(void *));
    static void EndPipeline(GstElement *&Pipeline);

    TAVConfig FConfig;
    TAVCallTarget FTarget;
    QString FProbeName;
    std::atomic<int> FFd{-1};
    QByteArray FRelayAddress; // a sockaddr of the relay
    QByteArray FPeerAddress;  // a sockaddr of the peer, once a direct path was named
    QMutex FSendLock;         // the socket and the destination, against their change
    std::atomic<bool> FHold{false}, FDirect{false};
    qint64 FStartMs = 0, FLastDirectMs = 0;
    QSocketNotifier *FReader = nullptr;
    QTimer *FTick = nullptr;
    QElapsedTimer FClock;
    qint64 FLastHeardMs = 0, FLastJoinMs = -1000000, FLastRebuildMs = -1000000;
    bool FJoined = false;
    bool FConnected = false;
    bool FMicOn = true;
    bool FCamOn = false;
    bool FSpeaker = true;
    int FMissing = 0;
    quint32 FSsrc[2] = {0, 0};     // ours: audio, video
    quint32 FPeerSsrc[2] = {0, 0}; // the peer's, learnt from its RTP

    GstElement *FNet = nullptr, *FMic = nullptr, *FCam = nullptr;
    TBusWatch *FNetWatch = nullptr, *FMicWatch = nullptr, *FCamWatch = nullptr;
    GstElement *FInRtp[2] = {nullptr, nullptr}, *FInRtcp[2] = {nullptr, nullptr}, *FSendRtp[2] = {nullptr, nullptr};
    GstElement *FVolume = nullptr;
    std::unique_ptr<TSinkContext> FSinks;
    quint64 FBaseTime = 0;

    QMutex FFeedLock; // the sending appsrcs, against their release
    mutable QMutex FPictureLock;
    QImage FRemote, FLocal;
    qint64 FRemoteMs = -1;
    std::atomic<qint64> FReceived{0}, FSent{0}, FPictures{0};
};
