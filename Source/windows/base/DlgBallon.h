// Notification balloons: small borderless, always-on-top windows that slide up from below the
// bottom edge of the screen at its right-hand side and stack above the ones already open.
// A click on the texts brings the balloon's target window forward; the balloon then closes.
#pragma once

#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include "DlgRibbon.h"

class QLabel;
class THtmlLabel;

// A window that a balloon can lead to and that shows something of the balloon's user when
// it is brought forward (the chat window selects that user's conversation).
class IBalloonTargetWindow
{
public:
    virtual ~IBalloonTargetWindow() = default;
    virtual void SelectBalloonUser(int UserId) = 0;
};

class TDialogBallon : public QWidget
{
    Q_OBJECT
public:
    // Owner frees the balloon with itself; it may be null.
    explicit TDialogBallon(QWidget *Owner);
    ~TDialogBallon() override;

    QTimer TimerCloseMessage;
    QWidget *PnlMain;
    QLabel *ImageBack;
    THtmlLabel *HTMLCaption;
    THtmlLabel *HTMLStatus;
    THtmlLabel *HTMLMsg;
    QLabel *ImgClose;

    TBalloonTarget Target;

    // Places the balloon on the stack and slides it in; returns when it has arrived.
    void PlaceAndSlide();

    // A click on one of the texts: brings the target forward when it is still the window it
    // was, then closes the balloon.
    void TextClicked();
    // The close timer's tick: the balloon stays while the mouse is on it.
    void CloseTimerTick();

    static constexpr int BalloonWidth = 240;
    static constexpr int BalloonHeight = 113;

protected:
    void closeEvent(QCloseEvent *Event) override;
    bool eventFilter(QObject *Watched, QEvent *Event) override;

private:
    void Closed();
    bool FCounted = false; // counted among the open balloons
};

// Creates, fills, places and slides in one balloon. Caption and Message are HTML; StatusLabel
// is shown in bold before the date and time of the status line; Target (may be null) is copied
// into the balloon; TimeoutMs 0 keeps the balloon until it is clicked or closed. Returns the
// balloon, or null when it went away while it slid in.
TDialogBallon *ShowBalloon(QWidget *Owner, const QString &Caption, const QString &Message, const QString &StatusLabel,
                           const TBalloonTarget *Target, int TimeoutMs);
// Stops the balloon's timer and closes it (it is then freed); nothing for a null balloon.
void CloseBalloon(TDialogBallon *Balloon);

// The unit's state: the number of open balloons, and the stacking line (the screen y of the
// bottom edge of the balloon placed last; 0: the next one starts at the bottom again).
int OpenBalloonCount();
int BalloonStackLine();
// The pause between two pixels of the slide, 5 ms; returns the one before.
int SetBalloonSlideStepMs(int Ms);
