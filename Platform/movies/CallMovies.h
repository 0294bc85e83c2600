// The stand-in movies of the call window ("TVLAVCall.swf") and of the microphone-settings
// dialog ("MicSettings.swf"). They keep the movies' command protocol: "INITOK" once loaded,
// the host's "cmd..." requests, and the notifications the call window understands.
//
// The call movie carries the call's sound and picture with its media engine (CallMediaEngine.h):
// "cmdStartCall" joins the media relay that the call record names, "cmdMediaPath" (the call
// status's "TVLMEDIAPATH" element) says whether the media go straight to the peer or through
// the relay, "OnConnected" follows the
// first media from the peer, "OnDisconnected" a stop or 30 s without media (with the call's id);
// "CAMLIST" the cameras present ("|" between names), at start and when one comes or goes.
// "MICROPHONE" "OFF" would tell a microphone that the user denied the movie; nothing is denied
// here, and a microphone or sound server that is not there is named on the call panel. It paints the peer's picture scaled with its proportions kept, the
// user's own camera small in a corner, and the peer's name (by the display name that the
// hosting call window holds for it) when no picture came for 2 s.
#pragma once

#include <QString>
#include <QStringList>

#include "MovieHost.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class TAVCallEngine;
class TAVCallView;
class TAVDeviceProbe;
class TAVDevices;

inline constexpr char16_t AVCallMovieName[] = u"TVLAVCall.swf";
inline constexpr char16_t MicSettingsMovieName[] = u"MicSettings.swf";

class TAVCallMovie : public TMovie
{
    Q_OBJECT
public:
    TAVCallMovie();
    ~TAVCallMovie() override;

    void Start() override;
    QString Invoke(const QString &Name, const QStringList &Args) override;

    bool AudioOn() const { return FAudio; }
    bool VideoOn() const { return FVideo; }
    // The call record of the call that runs; empty when none.
    QString CallRecord() const { return FCall; }
    QString Config() const { return FConfig; }
    bool ConfigShown() const;
    QString StateText() const;

    // The configuration page's "OK": the configuration chosen goes to the host for saving.
    void SaveConfig();

    // The configuration written when the host has none.
    static QString DefaultConfig();

    TAVCallEngine *Engine() const { return FEngine; }

private Q_SLOTS:
    // The hosting call window knows the other party anew: its name for the call that runs.
    void PeerReloaded();

private:
    void ShowState();
    void SendCameraList();
    void ShowConfigPage();
    void FillDeviceBoxes(const QString &Microphone, const QString &Speaker, const QString &Camera);

    QStackedWidget *FPages;
    QLabel *FState;
    QLabel *FDevices;
    QComboBox *FMicBox, *FSpeakerBox, *FCameraBox;
    QCheckBox *FEchoBox;
    QProgressBar *FLevel;
    QLabel *FPreview;
    QPushButton *FConfigOk;
    TAVDeviceProbe *FProbe;
    TAVDevices *FAllDevices = nullptr;
    TAVCallView *FView;
    TAVCallEngine *FEngine;
    TAVDevices *FDevicesPresent = nullptr;
    QString FCameraList;
    QString FCall;
    // The other party's display name, taken from the hosting call window when the call starts.
    QString FPeerName;
    QString FConfig;
    bool FAudio = false;
    bool FVideo = false;
};

class TMicSettingsMovie : public TMovie
{
    Q_OBJECT
public:
    TMicSettingsMovie();
    void Start() override;
    QString Invoke(const QString &Name, const QStringList &Args) override;
    bool SettingsShown() const { return FShown; }

private:
    QLabel *FText;
    QLabel *FMicrophone;
    QProgressBar *FLevel;
    TAVDeviceProbe *FProbe;
    bool FShown = false;
};

// Registers both movies with the movie host.
void AVCallMoviesStartup();
