// Window styles of the skinned windows: colour-key transparency, tool windows, "always on
// top" and window alpha, in terms of Qt widgets.
#pragma once

#include <QColor>
#include <QRect>
#include <QSize>

class QWidget;

// Makes every pixel of the widget's rendering that has the key colour transparent, as a
// widget mask computed from what the widget paints (no compositor needed). An invalid
// colour removes the mask.
void SetColorKeyMask(QWidget *w, const QColor &key);
// Computes the colour-key mask again at once, for a window that has just changed what it
// shows and may not see its event loop for a while; nothing without a key.
void UpdateColorKeyMask(QWidget *w);

// Turns the window into a tool window (Qt::Tool: no task-bar button) or back.
void SetToolWindow(QWidget *w, bool on);

// Keeps the window above the others (Qt::WindowStaysOnTopHint) or lets it go.
void SetTopmost(QWidget *w, bool on);

// Window opacity from 0 (clear) to 255 (opaque); ignored where the platform cannot.
void SetAlpha(QWidget *w, int alpha0to255);

// The window's frame on the screen, where the window system has put it. A window that is
// shown but whose first placement by the window manager has not reached the program yet is
// waited for (at most 2 s, other events running meanwhile); a window not shown gives an
// empty rectangle.
QRect PlacedFrameGeometry(QWidget *w);

// Makes the program's idea of where the shown window stands the window system's, so that a
// change of its size keeps it where the window manager put it.
void KeepPlacedPosition(QWidget *w);

// The window that a dialog or box opened now belongs to: the modal window on top, else the
// active window, else the program's main window (the shown top-level window of the class
// "TWinMainTavelo"); nullptr when none is shown.
QWidget *OwnerForDialog();

// Moves the window (not yet shown: Size is the size it will show with) so that it stands
// centred over Owner where Owner really is, inside the work area of Owner's screen; centred
// on the screen's work area when Owner is nullptr or not shown.
void CentreOverWindow(QWidget *w, QWidget *Owner, QSize Size = QSize());

// Moves the window beside Owner: right of it when it fits in the work area, else left of it,
// else centred over it; on the screen's work area when Owner is not shown.
void PlaceBesideWindow(QWidget *w, QWidget *Owner);
