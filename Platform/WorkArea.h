// The desktop work area: the primary screen without the task bars and docks, in screen
// coordinates.
#pragma once

#include <QRect>
#include <QSize>

class IWorkArea
{
public:
    virtual ~IWorkArea() = default;
    // False when the platform cannot tell the work area.
    virtual bool QueryWorkArea(QRect &Rect) = 0;
    // The whole screen; an empty size when there is no screen.
    virtual QSize ScreenSize() = 0;
};

// The one in use; without one (no windows) there is no work area and no screen.
IWorkArea *WorkArea();
bool HasWorkArea();
IWorkArea *SetWorkArea(IWorkArea *Area);

// The work area from QScreen (window library).
IWorkArea *QtWorkArea();
