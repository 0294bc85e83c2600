/*
 * Ties a form to the program data module: the position is restored on each init and stored when
 * the program hides the form or before it is freed. Modal runs are registered with the module
 * around ShowModal.
 */
#include "WSuper.h"

#include <QApplication>
#include <QHideEvent>

TWinSuper::TWinSuper(TDMPrg *Prg, QWidget *Parent, Qt::WindowFlags Flags) : TWinSuperForm(Parent, Flags), FPrg(Prg)
{
}

void TWinSuper::RestorePosition()
{
    if (FPrg)
        FPrg->RestoreFormPosition(this);
}

void TWinSuper::StorePosition()
{
    // A window that never showed holds no position of the user's: storing it would overwrite
    // the saved one.
    if (FPrg && FPlaced)
        FPrg->StoreFormPosition(this);
}

void TWinSuper::InitForm()
{
    RestorePosition();
    // Set after the restore, so every later store holds a position the window has really taken.
    FPlaced = true;
    TWinSuperForm::InitForm();
}

void TWinSuper::FormHide()
{
    StorePosition();
}

void TWinSuper::BeforeFree()
{
    StorePosition();
    TWinSuperForm::BeforeFree();
}

int TWinSuper::ShowModal()
{
    const QPointer<TDMPrg> prg = FPrg;
    if (prg)
        prg->RegisterModalForm(this);
    // If the modal loop deletes the form, self.data() is null by the time it is unregistered.
    const QPointer<TWinSuper> self(this);
    const int result = TWinSuperForm::ShowModal();
    if (prg)
        prg->UnregisterModalForm(self.data());
    return result;
}

void TWinSuper::hideEvent(QHideEvent *Event)
{
    TWinSuperForm::hideEvent(Event);
    // Hides sent by the window system, such as minimizing, do not store the position.
    if (Event->spontaneous())
        return;
    try {
        FormHide();
    } catch (...) {
    }
}

void CancelModal(QWidget *Form)
{
    const QPointer<QWidget> form(Form);
    if (!form)
        return;
    form->hide();
    QApplication::processEvents();
    if (auto *dialog = qobject_cast<TDialogRibbon *>(form.data()))
        dialog->SetModalResult(mrCancel);
    QApplication::processEvents();
}
