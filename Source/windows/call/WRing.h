// The ring window of audio/video calls and the program's short sounds.
//
// Results of a ring window: 1 accepted (incoming) or answered by the peer (outgoing);
// 2 ignored, or the call ended elsewhere; 3 refused, cancelled, timed out or closed; 5 the
// call ended.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>

class QPushButton;
class QTimer;
class ISoundPlayer;
class THtmlLabel;

class TWndRing : public QDialog
{
    Q_OBJECT
public:
    explicit TWndRing(QWidget *Parent = nullptr);
    ~TWndRing() override;

    QWidget *PnlRing;
    QWidget *PnlCntrls;
    THtmlLabel *HTMCaller;
    THtmlLabel *HTMStatus;
    QPushButton *BtnAccetta;
    QPushButton *BtnRifiuta;
    QPushButton *BtnIgnora;
    ISoundPlayer *MplayerWav;
    QTimer *TimerCallDown;
    QTimer *TimerSound;
    QTimer *TimerCoutDown;
    QTimer *TimerVibrazione;
    QTimer *TimerAnimation;

    int TimeLeft() const { return FTimeLeft; }
    int AlphaBlendValue() const { return FAlphaBlendValue; }
    // The window shaken while an incoming call rings (not owned).
    QWidget *ShakeForm() const { return FShakeForm; }
    void SetShakeForm(QWidget *Form) { FShakeForm = Form; }
    QString SoundFile() const { return FWavFile; }

    // A result of 0 is no result: the window goes on ringing.
    void done(int Result) override;
    // Escape and every other way of dismissing the window: 3.
    void reject() override;

    static constexpr QRgb TransparentColor = 0xFF00FF;

public slots:
    void TimerCallDownTimer();
    void TimerSoundTimer();
    void TimerCoutDownTimer();
    void TimerVibrazioneTimer();
    void TimerAnimationTimer();

protected:
    void showEvent(QShowEvent *Event) override;
    void closeEvent(QCloseEvent *Event) override;

private:
    friend int ShowIncomingRing(TWndRing *&, QWidget *, const QString &, const QString &, bool, int);
    friend int ShowOutgoingRing(TWndRing *&, const QString &, const QString &, int);
    friend void PlayRingSound(const QString &);

    void SetSound(const QString &WavFile);
    // Plays the sound from its start and sets the repeat interval; the sound's length in
    // milliseconds, or -1 when the player could not be opened.
    int RestartSound();
    bool ReopenPlayer();
    void AttachPlayer(ISoundPlayer *Player);
    void SoundEnded();

    int FTimeLeft = 0;
    QPointer<QWidget> FShakeForm;
    QString FWavFile;
    int FAlphaBlendValue = 150;
    int FPulseTag = 0;       // direction of the transparency pulse
    int FVibrazioneTag = 5;  // the jump of the shaken window
    int FAnimationTag = 1;   // shaking (positive) or pause (negative)
    bool FOneShot = false;   // a hidden window that plays one sound and goes
};

// Shows the incoming-call window modally and returns its result. Wnd refers to the window
// while it runs (for SetRingResult) and is nullptr again on return. ShakeForm (the main
// window) is shaken while Vibrate is on, and its Left is restored on return.
int ShowIncomingRing(TWndRing *&Wnd, QWidget *ShakeForm, const QString &Caller, const QString &WavFile,
                     bool Vibrate, int TimeoutMs);
// The same for an outgoing call, with the single button "Annulla" and no shaking.
int ShowOutgoingRing(TWndRing *&Wnd, const QString &Callee, const QString &WavFile, int TimeoutMs);
// Ends a running ring window with the result; nothing when Wnd is nullptr.
void SetRingResult(TWndRing *Wnd, int Value);
// Plays the wave file once and returns at once; nothing when the file does not exist.
void PlayRingSound(const QString &WavFile);
