// The wait window: one small borderless window with an animation and a two-line HTML text
// (a bold caption over a message), shown around every long operation and gone when the
// operation ends, when the user clicks it or when it loses the activation.
#pragma once

#include <QString>
#include <QWidget>

#include <functional>

class QTimer;
class THtmlLabel;

// Shows the wait window, or updates the one on screen. X = Y = -1 centres it on the screen;
// otherwise it is centred horizontally on X and its animation vertically on Y.
void ShowWait(const QString &Caption, const QString &Message, int X, int Y);
// ShowWait with the last caption and point; an empty message repeats the last message.
void UpdateWaitMessage(const QString &Message);
// Removes the wait window.
void HideWait();

class TDialogWait;
// The wait window on screen, or nullptr.
TDialogWait *WaitInstance();

// The hourglass that ShowWait sets and the cursor reset that HideWait makes are the
// program's cursor routines; the start-up code hands them in here (both do nothing until
// then).
void SetWaitCursorRoutines(std::function<void()> ShowHourglassRoutine, std::function<void()> NudgeCursorRoutine);

// The wait animation: frames drawn on a timer in place of a video file.
class TWaitAnimation : public QWidget
{
    Q_OBJECT
public:
    explicit TWaitAnimation(QWidget *Parent = nullptr);
    void Play();
    void Stop();
    bool Active() const;
    int Frame() const { return FFrame; }
    static constexpr int FrameCount = 12;

protected:
    void paintEvent(QPaintEvent *Event) override;

private:
    QTimer *FTimer;
    int FFrame = 0;
};

class TDialogWait : public QWidget
{
    Q_OBJECT
public:
    explicit TDialogWait(QWidget *Parent = nullptr);

    TWaitAnimation *Animate;
    THtmlLabel *HLblMessaggio;

    // Puts caption and message into the label and lays the window out around it, so that
    // the animation keeps its place on the screen while the width changes.
    void SetTexts(const QString &Caption, const QString &Message);
    // Places the window at the point, unless it already stands there.
    void PlaceAt(int X, int Y);

    QString Caption() const { return FCaption; }
    QString Message() const { return FMessage; }
    int PlacedX() const { return FPlacedX; }
    int PlacedY() const { return FPlacedY; }

    static constexpr QRgb FormColor = 0xE4E4E4; // also the transparent colour

protected:
    void changeEvent(QEvent *Event) override;
    void mousePressEvent(QMouseEvent *Event) override;

private:
    QString FCaption, FMessage;
    int FPlacedX = -1, FPlacedY = -1;
};
