// The log-on dialog: asks for the user name (the user's e-mail address) and the password,
// offers to remember them and links to the service's account pages. The user name is
// remembered in the registry value "LogOnInfo", the password in the protected credential
// store; LoadLogOnInfo reads both without a dialog.
#pragma once

#include <QColor>
#include <QString>

#include "WSuper.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class THtmlLabel;

class TDialogLogOnTVLO : public TWinSuper
{
    Q_OBJECT
public:
    // OwnerWindow: the native handle of the window that owns the dialog; 0 or less for the
    // application's active window.
    TDialogLogOnTVLO(TDMPrg *Prg, qintptr OwnerWindow);

    QWidget *PnlMain;
    THtmlLabel *HTMCaption;
    QLabel *LblNomeUtente;
    QLineEdit *EdNomeUtente;
    QLabel *LblPassword;
    QLineEdit *EdPassword;
    QCheckBox *CkMemorizzaPassword;
    QPushButton *BtnLogon;
    QPushButton *BtnCancel;
    THtmlLabel *HLblRegistrati;
    THtmlLabel *HLblRecuperaPassword;
    THtmlLabel *HLblCambiaPassword;

    // The remembered log-on: the user name from "LogOnInfo" and, when remembered, its
    // password. Never shows anything. An old value "user|scrambled password" is read too;
    // its password then moves to the credential store, and only once the store has it is
    // "LogOnInfo" rewritten to the user name alone.
    static void LoadLogOnInfo(QString &UserName, QString &Password, bool &Remembered);

    // PnlMain's colour: keyed out, so only the frame and the controls show.
    static QColor TransparentColor() { return QColor(0x75, 0x75, 0x75); }

    qintptr OwnerWindow() const { return FOwnerWindow; }

protected:
    void DoShow() override;
    void DoClose(TCloseAction &Action) override;

private:
    void OpenPage(const QString &Page);
    void SetOwner();

    qintptr FOwnerWindow;
};
