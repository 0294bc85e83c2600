// The connect window: a small borderless window with a connect button. The main window keeps
// it hidden among its child windows while the session is not connected; its action logs on
// with the log-on dialog and, on success, hides the window and refreshes the main window.
#pragma once

#include "WSuper.h"

class QAction;
class QPushButton;
class TDMClientTVLO;
class THtmlLabel;
class TVsPanel;

class TWinConnetti : public TWinSuper
{
    Q_OBJECT
public:
    explicit TWinConnetti(TDMPrg *Prg, QWidget *Parent = nullptr);

    TVsPanel *PnlConnetti;
    THtmlLabel *LblInfoConnetti;
    QPushButton *BtnConnetti;
    QAction *actConnetti;

    void DoCreate() override;

    // Enabled while the program module is not busy and the session is not connected.
    void actConnettiUpdate(QAction *Sender);
    // Logs on with the dialog; on success hides the window and refreshes the main window.
    void actConnettiExecute();

    // The session of the program module; null when there is none.
    TDMClientTVLO *Session() const;

    static constexpr int FormWidth = 250;
    static constexpr int FormHeight = 160;
};

// Constructs the window and runs its create event; the owner runs AfterCreate.
TWinSuper *CreateWinConnetti(TDMPrg *Prg);
