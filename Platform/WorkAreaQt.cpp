/*
 * Implements IWorkArea on Qt's primary screen as one static instance. The work area is the
 * screen's available geometry, and both calls report failure or a zero size when there is no
 * screen.
 */
#include "WorkArea.h"

#include <QGuiApplication>
#include <QScreen>

namespace {

class TQtWorkArea final : public IWorkArea
{
public:
    bool QueryWorkArea(QRect &Rect) override
    {
        const QScreen *screen = QGuiApplication::primaryScreen();
        if (!screen)
            return false;
        Rect = screen->availableGeometry();
        return Rect.isValid();
    }

    QSize ScreenSize() override
    {
        const QScreen *screen = QGuiApplication::primaryScreen();
        return screen ? screen->geometry().size() : QSize(0, 0);
    }
};

} // namespace

IWorkArea *QtWorkArea()
{
    static TQtWorkArea area;
    return &area;
}
