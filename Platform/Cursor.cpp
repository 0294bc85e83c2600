/*
 * Holds the process-wide cursor helper; without one set, a do-nothing helper is returned, so
 * callers never get null.
 */
#include "Cursor.h"

namespace {

class TNoCursor final : public ICursorHelper
{
public:
    void ShowHourglass() override {}
    void NudgeCursor() override {}
    bool HourglassShown() const override { return false; }
};

ICursorHelper *g_helper = nullptr;

} // namespace

ICursorHelper *CursorHelper()
{
    static TNoCursor none;
    return g_helper ? g_helper : &none;
}

bool HasCursorHelper()
{
    return g_helper != nullptr;
}

ICursorHelper *SetCursorHelper(ICursorHelper *Helper)
{
    // The previous helper is returned so that a caller can put it back later.
    ICursorHelper *previous = g_helper;
    g_helper = Helper;
    return previous;
}
