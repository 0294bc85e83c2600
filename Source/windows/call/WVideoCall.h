// The audio/video call window: it places outgoing calls (checks of the callee, the ring-out
// window, outcome balloons and sounds), answers or rejects incoming ones (the ring-in window),
// starts and stops the call in its movie, keeps the user's presence busy during a call and
// switches the movie's microphone and camera. The main window creates it while the session is
// connected, docks it, routes the media library's call events to it and drives it from its
// actions.
#pragma once

#include <QPointer>
#include <QString>
#include <memory>

#include "TipiTVLO.h"
#include "WFlexForm.h"

class QAction;
class TDMClientTVLO;
class TTVLWrapper;
class TWinMain;
class TWndRing;
struct TMainWindowParts;

class TWinVideoCall : public TWinFlexForm
{
    Q_OBJECT
    // What the call movie it hosts reads of it: the other party, and that party's name in the
    // contact list once the window has read it (empty until then).
    Q_PROPERTY(int PeerId READ PeerId NOTIFY PeerReloaded)
    Q_PROPERTY(QString PeerAlias READ PeerAlias NOTIFY PeerReloaded)
public:
    explicit TWinVideoCall(TDMPrg *Prg, QWidget *Parent = nullptr);
    ~TWinVideoCall() override;

    QWidget *PnlRemoteUser;
    TShockwaveFlash *SfVideoRemoteUser;
    QAction *actStopShare;

    // The fields.
    bool MicEnabled() const { return FMicEnabled; }
    bool CamEnabled() const { return FCamEnabled; }
    TWndRing *RingWnd() const { return *FRingWnd; }
    int PeerId() const { return FPeerId; }
    const TCrewLiveUser &Peer() const { return FPeer; }
    QString PeerAlias() const { return FPeerId > 0 && FPeer.user_id == FPeerId ? FPeer.ALIAS.trimmed() : QString(); }
    bool PrivacyShown() const { return FPrivacyShown; }
    void SetPrivacyShown(bool Value) { FPrivacyShown = Value; }
    bool FlashReady() const { return FFlashReady; }
    int CallId() const { return FCallId; }
    QString CallXml() const { return FCallXml; }

    // Outgoing calls.
    bool StartOutgoingCall();
    bool CallByEmail(const QString &Email);
    bool PlaceCall(int UserId);
    bool CheckCallee(TCrewLiveUser &User);
    // A call to that user (the operator console's call back): the wait window, then the
    // checks and the call of CallByEmail with the user's account name.
    bool StartCallTo(const TCrewLiveUser &User);

    // The call of the window that this one replaces (the main window's rebuild) goes on here:
    // its id, record, other party and media path; the movie gets the call when it is ready.
    // The old window is left without a call.
    void TakeOverCall(TWinVideoCall &From);

    bool StartCall(int CallId, const QString &CallXml);
    bool StopCall(const QString &CallXml);
    bool HangUp(int CallId);

    // The library's call events.
    void OnIncomingCall(int CallId, const QString &CallXml);
    void OnAnsweredCall(int CallId, const QString &CallXml);
    void OnTerminatedCall(int CallId, const QString &CallXml);
    void OnCallStatusChange(int CallId, const QString &Text);

    void SetMicEnabled(bool On);
    void SetCamEnabled(bool On);
    bool ShareCursorEnabled();
    void SetShareCursorEnabled(bool On);
    void ShowFlashPrivacy();
    void ShowAVConfig();
    // Waits for the movie's "INITOK" (at most 5000 ms), then sends the request. False when
    // the window was freed during the wait.
    bool SendWhenReady(const QString &Name, const QString &Arg);

    void DoCreate() override;
    void FSCommand(QObject *Sender, const QString &Command, const QString &Args) override;

    static QString BalloonCaption();
    static constexpr int RingTimeoutMs = 30000;

signals:
    // Peer has been read again (the movie names the other party by it).
    void PeerReloaded();

private:
    TWinMain *Main() const;
    TDMClientTVLO *Session() const;
    TTVLWrapper *Wrapper() const;
    void ReloadPeer();
    // "cmdStartCall" with the call's record, and the path of its media when one was named.
    void SendCallToMovie();
    void Balloon(const QString &Message);
    void Sound(const QString &WavFile);
    void Trace(const QString &EventName, const QString &Detail);
    void LogOperator(const TCrewLiveUser *User, int CallId, int Outcome);
    void StopSharingAndViewing();
    bool SharingOrViewing();
    static void ShowWaitWindow();
    static void HideWaitWindow();

    bool FMicEnabled = false;
    bool FCamEnabled = false;
    // The ring window's reference lives apart from the window, so that a ring routine that
    // returns after the window was freed writes into a cell that still exists.
    std::shared_ptr<TWndRing *> FRingWnd;
    int FPeerId = 0;
    TCrewLiveUser FPeer;
    bool FPrivacyShown = false;
    bool FFlashReady = false;
    int FCallId = 0;
    QString FCallXml;
    // The path of the running call's media, as its status last named it ("TVLMEDIAPATH").
    QString FMediaPath;
};

// Fills the call window's slots of the main window.
void RegisterCallWindow(TMainWindowParts &Parts);
// Registers the movies of the call window and of the microphone-settings dialog.
void VideoCallStartup();
