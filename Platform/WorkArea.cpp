/*
 * Keeps one global IWorkArea, which SetWorkArea replaces and returns the previous one. WorkArea
 * never returns null: it falls back to a static stub that reports no work area and a zero screen
 * size.
 */
#include "WorkArea.h"

namespace {

class TNoWorkArea final : public IWorkArea
{
public:
    bool QueryWorkArea(QRect &Rect) override { return false; }
    QSize ScreenSize() override { return QSize(0, 0); }
};

IWorkArea *g_area = nullptr;

} // namespace

IWorkArea *WorkArea()
{
    static TNoWorkArea none;
    return g_area ? g_area : &none;
}

bool HasWorkArea()
{
    return g_area != nullptr;
}

IWorkArea *SetWorkArea(IWorkArea *Area)
{
    IWorkArea *previous = g_area;
    g_area = Area;
    return previous;
}
