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

// The longest name of the space, in characters.
inline constexpr int MaxFileNameLength = 255;
// The rule for a new name of the space: only letters A-Z and a-z, digits, blank, round brackets,
// "-", "_" and "."; not "." or ".."; at most MaxFileNameLength characters. An empty name is
// invalid without message. With ShowMessage the refusal is told, with its reason, through the
// application's message box, under Caption ("Messaggio" when empty).
bool IsValidFileName(const QString &Name, bool ShowMessage, const QString &Caption = QString());
// Why a name breaks the rule (empty for a good name and for the empty name).
QString FileNameFault(const QString &Name);
// Why the folders of a path of the space ("Tavelo:\...\name") can name no folder: "." or ".."
// or a name too long; empty when they can. The last part (the name) is not looked at.
QString RemotePathFault(const QString &Path);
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
