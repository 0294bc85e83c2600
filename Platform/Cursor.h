// The hourglass of long operations. The hourglass is one override level at most; it goes
// with NudgeCursor, or with the next mouse move, as the system resets the cursor then.
#pragma once

class ICursorHelper
{
public:
    virtual ~ICursorHelper() = default;
    virtual void ShowHourglass() = 0;
    virtual void NudgeCursor() = 0;
    virtual bool HourglassShown() const = 0;
};

// The helper in use; without one (no windows), both do nothing.
ICursorHelper *CursorHelper();
bool HasCursorHelper();
ICursorHelper *SetCursorHelper(ICursorHelper *Helper);

// The helper on the application's override cursor (window library).
ICursorHelper *QtCursorHelper();
