// The hourglass as the application's override cursor, removed by NudgeCursor or by the next
// mouse move anywhere in the application.
#include "Cursor.h"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QObject>

namespace {

class TQtCursor final : public QObject, public ICursorHelper
{
public:
    void ShowHourglass() override
    {
        if (FShown || !qApp)
            return;
        QApplication::setOverrideCursor(Qt::WaitCursor);
        FShown = true;
        if (!FFiltering) {
            qApp->installEventFilter(this);
            FFiltering = true;
        }
    }

    void NudgeCursor() override
    {
        if (!qApp)
            return;
        QCursor::setPos(QCursor::pos());
        Reset();
    }

    bool HourglassShown() const override { return FShown; }

protected:
    bool eventFilter(QObject *Watched, QEvent *Event) override
    {
        if (FShown && (Event->type() == QEvent::MouseMove || Event->type() == QEvent::HoverMove))
            Reset();
        return false;
    }

private:
    void Reset()
    {
        if (!FShown)
            return;
        FShown = false;
        QApplication::restoreOverrideCursor();
    }

    bool FShown = false;
    bool FFiltering = false;
};

} // namespace

ICursorHelper *QtCursorHelper()
{
    static TQtCursor *helper = new TQtCursor; // lives as long as the process
    return helper;
}
