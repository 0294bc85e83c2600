// The small name-entry dialog of the shared space: a title, a subtitle (the path the name goes
// in) and the name box. OK closes it only for a name made of the characters a name of the space
// may hold.
#pragma once

#include <QString>

#include "DlgRibbon.h"

class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;

// The characters a name of the space may hold: letters A-Z and a-z, digits, blank, round
// brackets, "-", "_" and "."; an empty name is invalid without message. With ShowMessage the
// refusal is told through the application's message box, under Caption ("Messaggio" when empty).
bool IsValidFileName(const QString &Name, bool ShowMessage, const QString &Caption = QString());
// The text that tells a refused name.
QString InvalidFileNameText();

class TDialogSetFileName : public TDialogRibbon
{
    Q_OBJECT
public:
    explicit TDialogSetFileName(QWidget *Owner = nullptr);

    QLabel *LblTitolo;
    QFrame *BvlSep;
    QWidget *ShpSfondo;
    QLabel *LblSottotitolo;
    QLineEdit *EdFileName;
    QPushButton *BtnOk;
    QPushButton *BtnCancel;

    QString GetFileName() const;
    void SetFileName(const QString &Text);
    void SetTitle(const QString &Text);
    QString GetSubtitle() const;
    void SetSubtitle(const QString &Text);

    void FormShow() { SetItemEdFileName(); }
    // BtnOk enabled exactly when a name is typed.
    void SetItemEdFileName();
    void BtnOKClick();

protected:
    void showEvent(QShowEvent *Event) override;
};
