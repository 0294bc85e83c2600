#include "BarHitTest.h"

#include <QApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>

#include "RegistryDefault.h"

bool AsemPCDetected = false;

namespace {

const QString OEMInfoKey = QStringLiteral("SOFTWARE\\Microsoft\\PCHealth\\HelpSvc\\OEMInfo");

// Whether the point (screen coordinates) lies on one of the open menus.
bool OnOpenMenu(const QPoint &GlobalPos)
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        auto *menu = qobject_cast<QMenu *>(w);
        if (menu && menu->isVisible() && menu->geometry().contains(GlobalPos))
            return true;
    }
    return false;
}

// Watches every mouse press of the application before the open menu sees it. A menu closes
// itself, its parents with it, on a press outside all of them; on an ASEM machine a left
// press there is kept from the menus, so they stay open. Presses on a menu, presses of the
// other buttons and every press while no menu is open go their normal way.
class TBarHitTest : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *, QEvent *Event) override
    {
        if (!AsemPCDetected)
            return false;
        // A quick second press comes as a double click, and a menu takes that as a press too.
        const QEvent::Type type = Event->type();
        if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonDblClick)
            return false;
        if (!qobject_cast<QMenu *>(QApplication::activePopupWidget()))
            return false;
        auto *mouse = dynamic_cast<QMouseEvent *>(Event);
        if (!mouse || mouse->button() != Qt::LeftButton)
            return false;
        return !OnOpenMenu(mouse->globalPosition().toPoint());
    }
};

} // namespace

bool IsAsemPC()
{
    QString manufacturer;
    RegReadString(HKEY_LOCAL_MACHINE, OEMInfoKey, QStringLiteral("Manufacturer"), manufacturer);
    return manufacturer.toLower().contains(QLatin1String("asem"));
}

void InstallBarHitTest()
{
    static QPointer<TBarHitTest> installed;
    if (installed || !qApp)
        return;
    installed = new TBarHitTest(qApp);
    qApp->installEventFilter(installed);
}

void BarHitTestStartup()
{
    AsemPCDetected = IsAsemPC();
    InstallBarHitTest();
}
