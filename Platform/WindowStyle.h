// Window styles of the skinned windows: colour-key transparency, tool windows, "always on
// top" and window alpha, in terms of Qt widgets.
#pragma once

#include <QColor>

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
