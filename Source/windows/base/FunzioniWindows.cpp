// The utility routines that work on windows.
#include "Funzioni.h"

#include <QApplication>
#include <QWidget>
#include <exception>

#include "DlgRibbon.h"

bool CanFocusControl(QWidget *Control)
{
    if (!Control)
        return false;
    QWidget *form = Control->window();
    if (!form)
        return false;
    // Both the control and its top-level window must be enabled and visible; isVisible is false
    // while any ancestor is hidden.
    return Control->isEnabled() && Control->isVisible() && form->isEnabled() && form->isVisible();
}

void SafeSetFocus(QWidget *Control)
{
    // Any exception from setting focus is swallowed, so callers never see one.
    try {
        if (CanFocusControl(Control))
            Control->setFocus(Qt::OtherFocusReason);
    } catch (...) {
    }
}

void PlaceFormInWorkArea(QWidget *Form, const QPoint &Position)
{
    if (!Form)
        return;
    QRect area;
    GetWorkArea(area);
    // A top-level window is measured with its frame, so the frame also stays in the work area.
    const QSize size = Form->isWindow() ? Form->frameGeometry().size() : Form->size();
    Form->move(PlaceInWorkArea(Position, size, area.size()));
}

namespace {

bool isForm(QObject *Object)
{
    // A TDialogRibbon counts as a form even when it is not a top-level window.
    if (qobject_cast<TDialogRibbon *>(Object))
        return true;
    const QWidget *w = qobject_cast<QWidget *>(Object);
    return w && w->isWindow();
}

// The window's child widget at the top of its stacking order.
QWidget *topChild(QWidget *Window)
{
    const QObjectList &children = Window->children();
    // Non-widget children are skipped.
    for (auto it = children.crbegin(); it != children.crend(); ++it) {
        if (auto *w = qobject_cast<QWidget *>(*it))
            return w;
    }
    return nullptr;
}

} // namespace

QWidget *FindParentForm(QObject *Component)
{
    // The search starts at the parent, so the component itself is never returned.
    for (QObject *o = Component ? Component->parent() : nullptr; o; o = o->parent()) {
        if (isForm(o))
            return static_cast<QWidget *>(o);
    }
    return nullptr;
}

void BringRootWindowToTop(const TWindowHandle &Window)
{
    QWidget *w = Window.data();
    if (!w)
        return;
    QWidget *root = w->window();
    root->raise();
    root->activateWindow();
}

void ShowTopChildWindow(const TWindowHandle &Window)
{
    try {
        QWidget *w = Window.data();
        QWidget *child = w ? topChild(w) : nullptr;
        if (!child || !child->isVisible() || !child->isEnabled())
            return;
        // Restores the top-level window holding the child; processEvents lets the change take
        // effect before returning.
        child->window()->showNormal();
        QApplication::processEvents();
    } catch (...) {
    }
}

void BringTopChildWindow(const TWindowHandle &Window)
{
    try {
        QWidget *w = Window.data();
        QWidget *child = w ? topChild(w) : nullptr;
        if (!child || !child->isVisible() || !child->isEnabled())
            return;
        // Raises and activates the child's top-level window.
        BringRootWindowToTop(TWindowHandle(child));
        QApplication::processEvents();
    } catch (...) {
    }
}
