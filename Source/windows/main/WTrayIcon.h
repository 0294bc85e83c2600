// The notification-area icon: the program's icon for its whole run, with a menu copied from
// the main window's tray menu and bound to the same actions, and a left click that brings the
// application back. The program data module creates it at start-up and frees it at the end.
//
// The menu is popped up by the program itself when the icon asks for its context menu (it is
// not handed to the tray host), so that the close timer can shut it once the mouse has left
// it for the desktop.
//
// Without a notification area the program runs without an icon, and the main window keeps the
// tray menu as its own right-click menu, so that its items ("Chiudi" among them) stay within
// reach. The notification area is looked for again every few seconds: once one appears the
// icon is added and the main window's own menu is cleared; should it go away, the icon goes
// and the main window gets its menu back.
#pragma once

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <functional>

class QTimer;
class IPrgMainWindow;
class TDMPrg;
struct TPrgParts;

// The program's own icon, painted; the main block sets it as the application's window icon.
QIcon TaveloIcon();

class TWinTrayIcon : public QObject
{
    Q_OBJECT
public:
    // Copies SourceMenu (may be null: an empty menu) and adds the icon when there is a
    // notification area. Prg (may be null) gives the main window that a left click restores
    // and whose own popup menu is cleared while the icon shows.
    TWinTrayIcon(QObject *Owner, QMenu *SourceMenu, TDMPrg *Prg = nullptr);
    // Clears the menu and removes the icon.
    ~TWinTrayIcon() override;

    // The menu shown at the icon; TimerClosePopup (2000 ms) runs only while it is open.
    QMenu *PopupMenu;
    QTimer *TimerClosePopup;
    static constexpr int ClosePopupInterval = 2000;
    // Looks for the notification area for the whole run (TrayCheckInterval ms).
    QTimer *TimerTrayCheck;
    static constexpr int TrayCheckInterval = 3000;

    QMenu *SourceMenu() const { return FSourceMenu.data(); }
    // The icon in the notification area; null when there is none.
    QSystemTrayIcon *TrayIcon() const { return FTrayIcon; }
    QString TipText() const { return FTipText; }
    QIcon Icon() const { return FIcon; }

    // The tip of a title: the shell's tip field holds 127 characters and its end.
    static QString TipOfTitle(const QString &Title);
    static constexpr int TipLength = 127;

    // What the icon reports: the context request pops the menu up at the mouse position and
    // starts the close timer; a click restores the application; anything else does nothing.
    void IconActivated(QSystemTrayIcon::ActivationReason Reason);
    // The close timer's tick: closes the menu and stops when the mouse lies inside the work
    // area with no item highlighted; keeps going while an item is highlighted or the mouse is
    // outside the work area (on a panel or the task bar).
    void ClosePopupTick();
    // Brings the main window back when it is minimized or hidden.
    void RestoreApplication();
    // The check timer's tick: adds the icon when a notification area has appeared, removes
    // it when the area has gone, and moves the main window's own menu accordingly.
    void CheckTray();

    // Where the mouse is, in screen coordinates (the cursor's position unless replaced).
    std::function<QPoint()> MousePosition;

    // Whether the platform has a notification area: replaceable for tests; returns the
    // previous probe. Null restores the platform's own.
    using TTrayProbe = bool (*)();
    static TTrayProbe SetTrayProbe(TTrayProbe Probe);

private:
    void CopyMenu(QMenu *Source);
    void AddIcon();
    void RemoveIcon();
    IPrgMainWindow *MainWindow() const;

    QPointer<QMenu> FSourceMenu;
    QPointer<TDMPrg> FPrg;
    QSystemTrayIcon *FTrayIcon = nullptr;
    QString FTipText;
    QIcon FIcon;
};

// Fills the program data module's tray icon slot.
void RegisterTrayIcon(TPrgParts &Parts);
