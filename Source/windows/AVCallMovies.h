// The stand-in movies of the call window ("TVLAVCall.swf") and of the microphone-settings
// dialog ("MicSettings.swf"). They keep the movies' command protocol: "INITOK" once loaded,
// the host's "cmd..." requests, and the notifications the call window understands. They carry
// no audio or video: the call movie shows the call's state, the other party (by the display
// name that the hosting call window holds for it) and the state of microphone and camera, and
// reports a started call as connected.
#pragma once

#include <QString>
#include <QStringList>

#include "MovieHost.h"

class QLabel;
class QPushButton;
class QStackedWidget;

inline constexpr char16_t AVCallMovieName[] = u"TVLAVCall.swf";
inline constexpr char16_t MicSettingsMovieName[] = u"MicSettings.swf";

class TAVCallMovie : public TMovie
{
    Q_OBJECT
public:
    TAVCallMovie();

    void Start() override;
    QString Invoke(const QString &Name, const QStringList &Args) override;

    bool AudioOn() const { return FAudio; }
    bool VideoOn() const { return FVideo; }
    // The call record of the call that runs; empty when none.
    QString CallRecord() const { return FCall; }
    QString Config() const { return FConfig; }
    bool ConfigShown() const;
    QString StateText() const;

    // The configuration page's "OK": the configuration goes to the host for saving.
    void SaveConfig();

    // The configuration written when the host has none.
    static QString DefaultConfig();

private:
    void ShowState();

    QStackedWidget *FPages;
    QLabel *FState;
    QLabel *FDevices;
    QLabel *FConfigText;
    QPushButton *FConfigOk;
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
    bool FShown = false;
};

// Registers both movies with the movie host.
void AVCallMoviesStartup();
