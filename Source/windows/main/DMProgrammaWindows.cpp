// The window services of the program data module: saved window positions, the list of open
// modal windows, and the window side that the module reaches the wait window and the focus
// through.
#include "DMProgramma.h"
#include "WindowStyle.h"

#include <QApplication>
#include <QWidget>

#include "Cursor.h"
#include "DlgWait.h"
#include "Funzioni.h"
#include "MessageBox.h"
#include "UrlOpener.h"
#include "WSuper.h"
#include "WorkArea.h"

namespace {

class TQtWindowSide final : public IPrgWindowSide
{
public:
    void ShowWait(const QString &Caption, const QString &Message, int X, int Y) override
    {
        ::ShowWait(Caption, Message, X, Y);
    }
    void UpdateWaitMessage(const QString &Message) override { ::UpdateWaitMessage(Message); }
    void HideWait() override { ::HideWait(); }
    QObject *FocusedWindow() override { return QApplication::focusWidget(); }
    void RestoreFocus(QObject *Window) override
    {
        // As the system's SetFocus does, the focus brings its window back to the front.
        if (auto *w = qobject_cast<QWidget *>(Window)) {
            if (w->window()->isVisible())
                w->window()->activateWindow();
            w->setFocus(Qt::OtherFocusReason);
        }
    }
};

// The layers are in place as soon as the application object exists, before any module or
// window is made.
void installAtStart()
{
    if (qobject_cast<QApplication *>(QCoreApplication::instance()))
        InstallWindowSide();
}
Q_COREAPP_STARTUP_FUNCTION(installAtStart)

} // namespace

void InstallWindowSide()
{
    static TQtWindowSide side;
    if (!HasMessageBoxPresenter())
        SetMessageBoxPresenter(QtMessageBoxPresenter());
    if (!HasCursorHelper())
        SetCursorHelper(QtCursorHelper());
    if (!HasWorkArea())
        SetWorkArea(QtWorkArea());
    if (!HasUrlOpener())
        SetUrlOpener(DesktopUrlOpener());
    if (!HasPrgWindowSide())
        SetPrgWindowSide(&side);
    static bool waitCursor = false;
    if (!waitCursor) {
        // The wait window's hourglass goes through the cursor helper in use.
        SetWaitCursorRoutines([] { ShowHourglass(); }, [] { NudgeCursor(); });
        waitCursor = true;
    }
}

// A window's place is that of its client area, saved and restored alike: the frame around it is
// the window manager's, not known before the window shows, and not the same under every one.
bool TDMPrg::RestoreFormPosition(QWidget *Form)
{
    if (!Form)
        return false;
    const TFormPosition *p = FSettings.PositionOf(QLatin1String(Form->metaObject()->className()));
    if (!p)
        return false;
    if (!Form->isWindow()) {
        PlaceFormInWorkArea(Form, QPoint(p->Left, p->Top));
        return true;
    }
    // The frame as the window manager last drew it (none yet: the client area alone) stays
    // inside the work area.
    const QPoint margins = Form->geometry().topLeft() - Form->frameGeometry().topLeft();
    QRect area;
    GetWorkArea(area);
    const QPoint frame = PlaceInWorkArea(QPoint(p->Left, p->Top) - margins, Form->frameGeometry().size(), area.size());
    Form->setGeometry(QRect(frame + margins, Form->size()));
    return true;
}

void TDMPrg::StoreFormPosition(QWidget *Form)
{
    if (!Form)
        return;
    TFormPosition *p = FSettings.PositionOf(QLatin1String(Form->metaObject()->className()));
    if (!p)
        return;
    // The client area where the window system has it: the window manager may have moved it.
    QPoint at = Form->pos();
    if (Form->isWindow()) {
        const QPoint margins = Form->geometry().topLeft() - Form->frameGeometry().topLeft();
        const QRect placed = Form->isVisible() ? PlacedFrameGeometry(Form) : QRect();
        at = placed.isEmpty() ? Form->geometry().topLeft() : placed.topLeft() + margins;
    }
    p->Left = at.x();
    p->Top = at.y();
    SaveParameters(FSettings);
}

void TDMPrg::RegisterModalForm(QWidget *Form)
{
    if (Form)
        FModalForms.append(QPointer<QObject>(Form));
}

void TDMPrg::UnregisterModalForm(QWidget *Form)
{
    for (qsizetype i = FModalForms.size() - 1; i >= 0; --i) {
        if (FModalForms[i].isNull() || FModalForms[i].data() == Form)
            FModalForms.removeAt(i);
    }
}

QList<QWidget *> TDMPrg::ModalForms() const
{
    QList<QWidget *> forms;
    for (const QPointer<QObject> &f : FModalForms) {
        if (auto *w = qobject_cast<QWidget *>(f.data()))
            forms << w;
    }
    return forms;
}

void TDMPrg::CloseModalForms()
{
    const QList<QPointer<QObject>> forms = FModalForms;
    for (qsizetype i = forms.size() - 1; i >= 0; --i) {
        if (auto *w = qobject_cast<QWidget *>(forms[i].data()))
            CancelModal(w);
    }
}
