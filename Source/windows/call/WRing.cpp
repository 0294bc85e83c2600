/*
 * Implements the ring window for incoming and outgoing calls, and a hidden one-shot window that
 * only plays a sound. Each Show function builds a window, sets its buttons, caption, sound and
 * timers, and runs it through RunModal. Meanwhile a TRingRun on its stack restores the shaken
 * window, deletes the ring window and clears the caller's pointer on every exit. Five timers drive
 * the window: the timeout, the sound repeat, a countdown that also pulses the transparency, the
 * shake, and the shake's on/off rhythm. Results come from the buttons, from SetRingResult or from
 * closing, which gives 3; a result of 0 is refused.
 */
#include "WRing.h"

#include "HtmlLabel.h"
#include "SoundPlayer.h"
#include "WindowStyle.h"

#include <QCloseEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// The argument is inserted as markup, so both Show functions escape the name before calling arg.
const QString IncomingFormat = QStringLiteral(
    "<P align=\"center\"><B><FONT size=\"10\">Chiamata in arrivo da </FONT><BR>"
    "<FONT color=\"#FF0000\" size=\"12\">\"%1\"</FONT></B></P>");
const QString OutgoingFormat = QStringLiteral(
    "<P align=\"center\"><B><FONT size=\"10\">Chiamata in uscita per </FONT><BR>"
    "<FONT color=\"#FF0000\" size=\"12\">\"%1\"</FONT></B></P>");
const QString CountDownFormat = QStringLiteral("<P align=\"center\"><B>%1</B> sec.</P>");
const QString CancelCaption = QStringLiteral("Annulla");

// Opening the player again after a failure gives up after this many fresh players.
constexpr int PlayerRetries = 2;
// A one-shot sound is released at the latest this long after its length has passed.
constexpr int OneShotGraceMs = 500;

// The skin: a rounded frame with a light gradient on the transparent colour.
class TRingPanel : public QWidget
{
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        // The whole rectangle is first filled with the colour passed to SetColorKeyMask in the
        // constructor. Only the rounded frame and what lies inside it keep their own colours.
        painter.fillRect(rect(), QColor(TWndRing::TransparentColor));
        painter.setRenderHint(QPainter::Antialiasing);
        // Insetting by half a pixel puts the 1-pixel pen on pixel centres, so the antialiased
        // border is not cut off at the widget's edges.
        const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        QLinearGradient gradient(frame.topLeft(), frame.bottomLeft());
        gradient.setColorAt(0, QColor(0x5A, 0x7F, 0xB0));
        gradient.setColorAt(0.12, QColor(0xD6, 0xE4, 0xF7));
        gradient.setColorAt(0.85, QColor(0xF4, 0xF8, 0xFF));
        gradient.setColorAt(1, QColor(0x9D, 0xB8, 0xDC));
        painter.setPen(QPen(QColor(0x2C, 0x4F, 0x80), 1));
        painter.setBrush(gradient);
        painter.drawRoundedRect(frame, 12, 12);
    }
};

QPushButton *MakeButton(const QString &Name, const QString &Caption, QWidget *Parent)
{
    auto *button = new QPushButton(Caption, Parent);
    button->setObjectName(Name);
    // With auto-default off, a focused button does not become the dialog's default, so Enter does
    // not press it by focus alone.
    button->setAutoDefault(false);
    button->setMinimumWidth(80);
    button->setStyleSheet(QStringLiteral(
        "QPushButton { color: #0E2E5C; border: 1px solid #5A7FB0; border-radius: 4px; padding: 4px 10px;"
        " background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #FFFFFF, stop:1 #C8DAF2); }"
        "QPushButton:hover { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #FFF8E0, stop:1 #FFD98A); }"
        "QPushButton:pressed { background: #F5B94A; }"));
    return button;
}

// Restores the shaken window and frees the ring window when a ring routine ends, also when
// an exception passes.
struct TRingRun
{
    // A reference to the caller's pointer. The destructor sets it to nullptr, so a later
    // SetRingResult through it does nothing.
    TWndRing *&Wnd;
    // A QPointer, so a window already deleted reads as null here, and deleting null does nothing.
    QPointer<TWndRing> Own;
    QPointer<QWidget> Shaken;
    // The shaken window's x at the start. The shake moves it around this point, and the destructor
    // puts it back, keeping its current y.
    int ShakenLeft = 0;

    ~TRingRun()
    {
        if (Shaken)
            Shaken->move(ShakenLeft, Shaken->y());
        delete Own.data();
        Wnd = nullptr;
    }
};

int RunModal(TWndRing *Wnd)
{
    const QPointer<TWndRing> guard(Wnd);
    // guard goes null if the window was deleted while exec ran. Example: exec returning 0 becomes
    // 3, while a done(1) from Accetta stays 1.
    const int result = Wnd->exec();
    // However the loop ended, a ring window that gave no result of its own was closed.
    return (guard && result != 0) ? result : 3;
}

} // namespace

// ---------------------------------------------------------------------------------------

TWndRing::TWndRing(QWidget *Parent)
    : QDialog(Parent, Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
{
    setObjectName(QStringLiteral("WndRing"));
    setWindowTitle(QStringLiteral("WinRing"));

    PnlRing = new TRingPanel(this);
    PnlRing->setObjectName(QStringLiteral("PnlRing"));
    PnlRing->setMinimumSize(280, 150);

    PnlCntrls = new QWidget(PnlRing);
    PnlCntrls->setObjectName(QStringLiteral("PnlCntrls"));

    HTMCaller = new THtmlLabel(PnlCntrls);
    HTMCaller->setObjectName(QStringLiteral("HTMCaller"));
    HTMCaller->setAlignment(Qt::AlignCenter);

    BtnAccetta = MakeButton(QStringLiteral("BtnAccetta"), QStringLiteral("Accetta"), PnlCntrls);
    BtnRifiuta = MakeButton(QStringLiteral("BtnRifiuta"), QStringLiteral("Rifiuta"), PnlCntrls);
    BtnIgnora = MakeButton(QStringLiteral("BtnIgnora"), QStringLiteral("Ignora"), PnlCntrls);
    // Accetta ends with 1, Rifiuta with 3 and Ignora with 2: the results that the switches in
    // WVideoCall act on.
    connect(BtnAccetta, &QPushButton::clicked, this, [this] { done(1); });
    connect(BtnRifiuta, &QPushButton::clicked, this, [this] { done(3); });
    connect(BtnIgnora, &QPushButton::clicked, this, [this] { done(2); });

    HTMStatus = new THtmlLabel(PnlRing);
    HTMStatus->setObjectName(QStringLiteral("HTMStatus"));
    HTMStatus->setAlignment(Qt::AlignCenter);

    auto *buttons = new QHBoxLayout();
    buttons->addStretch();
    buttons->addWidget(BtnAccetta);
    buttons->addWidget(BtnRifiuta);
    buttons->addWidget(BtnIgnora);
    buttons->addStretch();
    auto *controls = new QVBoxLayout(PnlCntrls);
    controls->setContentsMargins(0, 0, 0, 0);
    controls->addWidget(HTMCaller, 1, Qt::AlignVCenter);
    controls->addLayout(buttons);
    auto *ring = new QVBoxLayout(PnlRing);
    ring->setContentsMargins(12, 14, 12, 4);
    ring->addWidget(PnlCntrls, 1);
    ring->addWidget(HTMStatus);
    auto *form = new QVBoxLayout(this);
    form->setContentsMargins(0, 0, 0, 0);
    form->addWidget(PnlRing);

    // Set before AttachPlayer, which stores and connects the player that CreateSoundPlayer gives.
    MplayerWav = nullptr;
    AttachPlayer(CreateSoundPlayer(this));

    auto makeTimer = [this](int interval, void (TWndRing::*handler)()) {
        auto *timer = new QTimer(this);
        timer->setInterval(interval);
        connect(timer, &QTimer::timeout, this, handler);
        return timer;
    };
    // Each caller sets this timer's interval before starting it: the Show functions use the
    // timeout, and PlayRingSound uses the sound's length plus OneShotGraceMs.
    TimerCallDown = makeTimer(0, &TWndRing::TimerCallDownTimer);
    TimerSound = makeTimer(1000, &TWndRing::TimerSoundTimer);
    // Each 400 ms tick takes 400 from FTimeLeft and steps the alpha pulse.
    TimerCoutDown = makeTimer(400, &TWndRing::TimerCoutDownTimer);
    TimerVibrazione = makeTimer(30, &TWndRing::TimerVibrazioneTimer);
    TimerAnimation = makeTimer(2000, &TWndRing::TimerAnimationTimer);

    // The window gets at least the panel's minimum of 280 by 150, or more if the layout's size
    // hint asks for it.
    resize(PnlRing->minimumSize().expandedTo(sizeHint()));
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect desktop = screen->virtualGeometry();
        // Centred on the virtual desktop, which spans all screens, not on the primary screen
        // alone.
        move(desktop.center() - rect().center());
    }
    SetColorKeyMask(this, QColor(TransparentColor));
}

TWndRing::~TWndRing()
{
    // The player is closed so that no sound goes on after the window; the timers are stopped as
    // well.
    if (MplayerWav)
        MplayerWav->Close();
    TimerVibrazione->stop();
    TimerAnimation->stop();
}

void TWndRing::done(int Result)
{
    // Zero is swallowed, so SetRingResult(Wnd, 0) leaves the window ringing. RunModal therefore
    // treats a 0 from exec as no result of the window's own.
    if (Result == 0)
        return;
    QDialog::done(Result);
}

void TWndRing::reject() { done(3); }

void TWndRing::showEvent(QShowEvent *Event)
{
    QDialog::showEvent(Event);
    // The window appears at its current alpha, 150 at first. The countdown, which also drives the
    // pulse, starts only for a positive time left.
    SetAlpha(this, FAlphaBlendValue);
    if (FTimeLeft > 0)
        TimerCoutDown->start();
}

void TWndRing::closeEvent(QCloseEvent *Event)
{
    // Whoever closes the window: result 3 and the window goes.
    Event->ignore();
    // After the close is refused, the result is set to 3 by hand. A one-shot window is never run
    // with exec, so it is deleted later instead of ending a loop.
    setResult(3);
    if (FOneShot)
        deleteLater();
    else
        done(3);
}

void TWndRing::TimerCallDownTimer()
{
    // Stopped first, so the timeout fires once. close then goes through closeEvent: result 3, or
    // deletion for a one-shot window.
    TimerCallDown->stop();
    close();
}

void TWndRing::TimerSoundTimer()
{
    // RestartSound sets this timer's interval from the sound's length. The timer is stopped and
    // started again so the new interval counts from now.
    TimerSound->stop();
    RestartSound();
    TimerSound->start();
}

void TWndRing::TimerCoutDownTimer()
{
    // Example: a 30000 ms timeout shows 29 after the first tick (29600 / 1000). The countdown
    // stops once FTimeLeft reaches 0 or below.
    FTimeLeft -= TimerCoutDown->interval();
    HTMStatus->SetHTMLText(CountDownFormat.arg(FTimeLeft / 1000));
    if (FTimeLeft <= 0)
        TimerCoutDown->stop();

    // FPulseTag starts at 0, so the first tick keeps 150. Since 150 <= 150, the tag turns to 1 and
    // the alpha climbs by 20 a tick: 170, 190, … 250, then 255 (capped). There the tag turns to -1
    // and the alpha falls to 135, where it climbs again.
    FAlphaBlendValue = qMin(FAlphaBlendValue + 20 * FPulseTag, 255);
    if (FAlphaBlendValue == 255)
        FPulseTag = -1;
    if (FAlphaBlendValue <= 150)
        FPulseTag = 1;
    SetAlpha(this, FAlphaBlendValue);
    // Raised on every tick, so the window stays above others while the countdown runs.
    raise();
}

void TWndRing::TimerVibrazioneTimer()
{
    // Shakes only while the shaken window is visible and FAnimationTag is positive. FVibrazioneTag
    // starts at 5, so the window moves 5 px left, then back, every 30 ms. TimerAnimation flips
    // FAnimationTag every 2 s, switching between shaking and pause.
    if (FShakeForm && FShakeForm->isVisible() && FAnimationTag >= 0) {
        FVibrazioneTag = -FVibrazioneTag;
        FShakeForm->move(FShakeForm->x() + FVibrazioneTag, FShakeForm->y());
    }
}

void TWndRing::TimerAnimationTimer() { FAnimationTag = -FAnimationTag; }

void TWndRing::SetSound(const QString &WavFile)
{
    // Closed here, so the next RestartSound opens the new file from scratch.
    MplayerWav->Close();
    FWavFile = WavFile;
}

void TWndRing::AttachPlayer(ISoundPlayer *Player)
{
    MplayerWav = Player;
    // A failure is handled like a normal end: a one-shot window goes either way.
    connect(Player, &ISoundPlayer::Finished, this, &TWndRing::SoundEnded);
    connect(Player, &ISoundPlayer::Failed, this, &TWndRing::SoundEnded);
}

void TWndRing::SoundEnded()
{
    // A ring sound simply plays again when its timer comes; a one-shot window goes.
    if (FOneShot)
        close();
}

bool TWndRing::ReopenPlayer()
{
    // If this first Open fails, up to PlayerRetries fresh players are tried, so three opens in
    // all.
    MplayerWav->Close();
    if (MplayerWav->Open(FWavFile))
        return true;
    // The player may be stuck: give up on it and try with fresh ones.
    for (int attempt = 0; attempt < PlayerRetries; ++attempt) {
        ISoundPlayer *old = MplayerWav;
        // The old player is disconnected before it goes. Its late Finished or Failed signals then
        // cannot reach SoundEnded and close a one-shot window.
        old->disconnect(this);
        old->Close();
        old->deleteLater();
        AttachPlayer(CreateSoundPlayer(this));
        if (MplayerWav->Open(FWavFile))
            return true;
    }
    return false;
}

int TWndRing::RestartSound()
{
    MplayerWav->Close();
    if (!ReopenPlayer())
        return -1;
    const int length = MplayerWav->LengthMs();
    // Ten thousand, as ever: a ring sound shorter than ten seconds starts again about
    // 2.5 s after it started.
    TimerSound->setInterval(length / 10000 + 2500);
    // A failed Play also gives -1, so PlayRingSound deletes its window at once.
    if (!MplayerWav->Play())
        return -1;
    return length;
}

// ---------------------------------------------------------------------------------------

int ShowIncomingRing(TWndRing *&Wnd, QWidget *ShakeForm, const QString &Caller, const QString &WavFile,
                     bool Vibrate, int TimeoutMs)
{
    Wnd = new TWndRing();
    // Built right after the window, so on any exit below, including an exception, the window is
    // freed and Wnd is cleared. The shaken window's x is also recorded here.
    TRingRun run{Wnd, Wnd, ShakeForm, ShakeForm ? ShakeForm->x() : 0};
    TWndRing *wnd = Wnd;
    wnd->SetShakeForm(ShakeForm);

    // An incoming call offers Accetta and Ignora only. Refusing is by timeout, closing or Escape,
    // all of which give 3.
    wnd->BtnRifiuta->hide();
    // The caller's name is plain text; in the markup it is escaped.
    wnd->HTMCaller->SetHTMLText(IncomingFormat.arg(Caller.toHtmlEscaped()));
    wnd->FTimeLeft = TimeoutMs;
    wnd->TimerCallDown->setInterval(TimeoutMs);
    wnd->SetSound(WavFile);
    // The repeat timer starts only for an existing file. TimerSound starts with its 1000 ms
    // interval, so the first sound plays one second after the start.
    if (QFileInfo(WavFile).isFile())
        wnd->TimerSound->start();
    // A zero or negative timeout leaves the window ringing until a button, SetRingResult or a
    // close ends it; showEvent then starts no countdown either.
    if (TimeoutMs > 0)
        wnd->TimerCallDown->start();
    if (Vibrate) {
        // The shake needs ShakeForm. With it null, TimerVibrazioneTimer moves nothing.
        wnd->TimerVibrazione->start();
        wnd->TimerAnimation->start();
    }
    return RunModal(wnd);
}

int ShowOutgoingRing(TWndRing *&Wnd, const QString &Callee, const QString &WavFile, int TimeoutMs)
{
    Wnd = new TWndRing();
    TRingRun run{Wnd, Wnd, nullptr, 0};
    TWndRing *wnd = Wnd;

    // One button is left, relabelled. It still ends with 3, as Rifiuta does.
    wnd->BtnAccetta->hide();
    wnd->BtnIgnora->hide();
    wnd->BtnRifiuta->setText(CancelCaption);
    wnd->FTimeLeft = TimeoutMs;
    wnd->HTMCaller->SetHTMLText(OutgoingFormat.arg(Callee.toHtmlEscaped()));
    wnd->TimerCallDown->setInterval(TimeoutMs);
    wnd->SetSound(WavFile);
    if (QFileInfo(WavFile).isFile())
        wnd->TimerSound->start();
    if (TimeoutMs > 0)
        wnd->TimerCallDown->start();
    return RunModal(wnd);
}

void SetRingResult(TWndRing *Wnd, int Value)
{
    // The null check covers calls made after the ring has ended, since TRingRun resets the
    // caller's pointer.
    if (Wnd)
        Wnd->done(Value);
}

void PlayRingSound(const QString &WavFile)
{
    if (!QFileInfo(WavFile).isFile())
        return;
    TWndRing *wnd = nullptr;
    try {
        wnd = new TWndRing();
        // With FOneShot set, SoundEnded and closeEvent delete the window instead of ending a modal
        // loop. This window is never shown.
        wnd->FOneShot = true;
        wnd->TimerCallDown->stop();
        wnd->TimerSound->stop();
        wnd->TimerCoutDown->stop();
        wnd->SetSound(WavFile);
        const int length = wnd->RestartSound();
        if (length < 0) {
            // No player would take the sound: nothing to wait for.
            delete wnd;
            return;
        }
        // Released when the sound has finished or failed, at the latest a little after
        // its length.
        wnd->TimerCallDown->setInterval(length + OneShotGraceMs);
        // Example: a 3200 ms sound gives a 3700 ms timeout. When it fires, the close deletes the
        // window if the end of the sound has not already done so.
        wnd->TimerCallDown->start();
    } catch (...) {
        // On an exception, the half-made window is deleted and nothing is rethrown.
        delete wnd;
    }
}
