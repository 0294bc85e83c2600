// What the desktop sharing needs of the X display beyond the toolkit: the keys and buttons that
// synthetic input left down go up, a key combination that reaches us whatever window has the
// keyboard, and a window kept above every other, full-screen ones included. Each works on a
// connection of its own to $DISPLAY, so it holds whatever toolkit runs (or none).
#pragma once

#include <QObject>
#include <QString>
#include <memory>

// Every key and mouse button that synthetic input (the XTEST device, through which the sharing
// server plays the viewer's keyboard and mouse) holds down on the display goes up. Keys and
// buttons that a person holds on a real keyboard or mouse are not touched: the X server lets
// the XTEST device release only what it pressed itself. False, with the reason, when there is
// no display or no XTEST.
bool ReleaseSyntheticInput(QString *Error = nullptr);

// The keys (keycodes 8 to 255) and the buttons (1 to 5, as a mask with bit 0 for button 1)
// that are down on the display now; false without a display.
bool QueryDisplayInput(QList<int> &Keys, int &Buttons);

class TXConnection;

// A key combination grabbed on the root window: it reaches us, not the window with the
// keyboard focus. The grab holds with Shift, Caps Lock and Num Lock down as well, and follows
// the keyboard's layout when that changes.
class TRootHotKey : public QObject
{
    Q_OBJECT
public:
    // Modifiers as the X core protocol numbers them.
    enum : unsigned { ShiftMask = 1, ControlMask = 4, Mod1Mask = 8 };

    explicit TRootHotKey(QObject *Parent = nullptr);
    ~TRootHotKey() override;

    // Grabs the key symbol with the modifiers; false (with LastError) without a display or
    // when another client holds the combination.
    bool Grab(unsigned KeySym, unsigned Modifiers);
    void Ungrab();
    bool IsGrabbed() const { return FGrabbed; }
    QString LastError() const { return FError; }

signals:
    void Activated();

private:
    void ReadEvents();
    bool GrabKeycodes();
    void UngrabKeycodes();

    std::unique_ptr<TXConnection> FX;
    unsigned FKeySym = 0, FModifiers = 0;
    QList<unsigned> FKeycodes;
    bool FGrabbed = false;
    QString FError;
};

// Keeps a window that the window manager does not manage (override-redirect) above every
// other window of the display: whenever another window is mapped or restacked, it is raised.
class TKeepAbove : public QObject
{
    Q_OBJECT
public:
    explicit TKeepAbove(QObject *Parent = nullptr);
    ~TKeepAbove() override;

    // Starts keeping the window above (and raises it now); 0 stops.
    bool Keep(quintptr Window);
    quintptr Window() const { return FWindow; }
    // The number of times the window was raised because another came above it.
    int Raises() const { return FRaises; }

private:
    void ReadEvents();
    void Raise();

    std::unique_ptr<TXConnection> FX;
    quintptr FWindow = 0;
    int FRaises = 0;
};
