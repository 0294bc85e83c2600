// The base form of the windows that remember their position and register their modal runs
// with the program data module.
#pragma once

#include <QPointer>

#include "DMProgramma.h"
#include "WSuperForm.h"

class TWinSuper : public TWinSuperForm
{
    Q_OBJECT
    // The program data module, for what the window hosts (a movie reads the settings there).
    Q_PROPERTY(QObject *ProgramData READ ProgramData CONSTANT)
public:
    // Prg may be null: the window then has no position memory and no modal registration.
    explicit TWinSuper(TDMPrg *Prg, QWidget *Parent = nullptr, Qt::WindowFlags Flags = Qt::Window);

    TDMPrg *Prg() const { return FPrg.data(); }
    QObject *ProgramData() const { return FPrg.data(); }

    virtual void RestorePosition();
    virtual void StorePosition();

    int ShowModal() override;
    void InitForm() override;
    void BeforeFree() override;

    // The hide event: stores the position.
    void FormHide();

protected:
    void hideEvent(QHideEvent *Event) override;

private:
    QPointer<TDMPrg> FPrg;
    bool FPlaced = false; // shown at least once, so its position is the user's
};

// Ends the modal run of the form: hides it, lets pending events run, sets its modal result
// to mrCancel and lets pending events run again.
void CancelModal(QWidget *Form);
