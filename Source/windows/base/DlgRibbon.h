// The skinned base of every dialog and window: a slim ribbon strip above the client area,
// the modal run with its modal result, the keys of a dialog (Return and keypad Enter press
// its default button, Escape its cancel button), and the target that a click on a
// notification balloon brings forward.
#pragma once

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

class QEventLoop;
class QVBoxLayout;

// Modal results.
inline constexpr int mrNone = 0;
inline constexpr int mrOk = 1;
inline constexpr int mrCancel = 2;
inline constexpr int mrAbort = 3;
inline constexpr int mrRetry = 4;
inline constexpr int mrIgnore = 5;
inline constexpr int mrYes = 6;
inline constexpr int mrNo = 7;

// What a closing window does: nothing, hide, free itself, or minimize.
enum TCloseAction { caNone, caHide, caFree, caMinimize };

// The window that a click on a balloon brings forward.
struct TBalloonTarget
{
    const QMetaObject *FormClass = nullptr; // nullptr: no target
    QPointer<QWidget> Handle;               // null: none
    int UserId = -1;                        // -1: none
};
void InitBalloonTarget(TBalloonTarget &Target);

// The ribbon strip, used only as a skinned caption area: no tab groups, no tab headers.
class TRibbonStrip : public QWidget
{
    Q_OBJECT
public:
    explicit TRibbonStrip(QWidget *Parent = nullptr);

    QString ColorSchemeName = QStringLiteral("Blue");
    bool ShowTabGroups = false;
    bool ShowTabHeaders = false;
    // Whether the strip paints the window caption itself; off where the system draws it.
    bool SupportNonClientDrawing = true;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *Event) override;
};

class TDialogRibbon : public QWidget
{
    Q_OBJECT
public:
    explicit TDialogRibbon(QWidget *Parent = nullptr, Qt::WindowFlags Flags = Qt::Window);
    ~TDialogRibbon() override;

    TRibbonStrip *RibbonClient;
    // Where the window's own controls go, below the ribbon strip.
    QWidget *ClientArea() const { return FClient; }

    // Target := {this window's class, this window, UserId}.
    virtual void GetNotifyTarget(int UserId, TBalloonTarget &Target);

    // Shows the window modally until its modal result is set (closing it sets mrCancel),
    // then hides it and gives the focus back to the window that had it, when that still
    // exists; returns the result, mrCancel when the window was destroyed meanwhile.
    virtual int ShowModal();
    int ModalResult() const { return FModalResult; }
    void SetModalResult(int Value);
    bool InModalLoop() const { return FModalLoop != nullptr; }

    // The button that Return and keypad Enter press, wherever the focus is in the window,
    // except in a multi-line field (which takes the key itself) or on another button (which
    // is then pressed instead); a disabled or hidden default button is not pressed. Without
    // one, Return does nothing. A push button is also drawn as the default.
    void SetDefaultButton(QAbstractButton *Button);
    QAbstractButton *DefaultButton() const { return FDefaultButton; }
    // The button that Escape presses. Without one, Escape ends a modal run with mrCancel
    // and does nothing in a window that is not running modally.
    void SetCancelButton(QAbstractButton *Button);
    QAbstractButton *CancelButton() const { return FCancelButton; }

    // The close events: whether the window may close, and what closing does.
    virtual void FormCloseQuery(bool &CanClose);
    virtual void FormClose(TCloseAction &Action);
    // Frees the window once control returns to the event loop.
    virtual void Release();

protected:
    void closeEvent(QCloseEvent *Event) override;
    // Return, keypad Enter and Escape that no control of the window took.
    void keyPressEvent(QKeyEvent *Event) override;

private:
    // The end of a modal run: false when the window refuses to close.
    bool CloseModal();
    // Before a modal run: a window without a parent stands above the window it is opened from.
    void StandAboveOwner();
    // The button that a Return left to the window presses; null: none.
    QAbstractButton *ReturnButton() const;

    QVBoxLayout *FLayout;
    QWidget *FClient;
    QEventLoop *FModalLoop = nullptr;
    int FModalResult = mrNone;
    QPointer<QAbstractButton> FDefaultButton;
    QPointer<QAbstractButton> FCancelButton;
};
