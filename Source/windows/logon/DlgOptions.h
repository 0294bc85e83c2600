// The options dialog: edits one record of user options (nickname, start-up log-on mode,
// presence status) in up to three panels; each caller shows only the panel it needs.
#pragma once

#include <QString>
#include <QWidget>

#include "DlgRibbon.h"

class QAbstractButton;
class QButtonGroup;
class QGroupBox;
class QLineEdit;
class QPushButton;
class THtmlLabel;
struct TPrgParts;

struct TSetting
{
    QString NickName;
    int LogOn = 0;  // ordinal of TStartParamet
    int Status = 0; // 1 online, 2 idle, 3 busy, 4 invisible
};

void InitSetting(TSetting &Setting);

// Panel masks, for the visible and the read-only mask.
inline constexpr quint8 OptNickNamePanel = 1;
inline constexpr quint8 OptLogOnPanel = 2;
inline constexpr quint8 OptStatusPanel = 4;

// A titled group of radio buttons, each with its value; no item chosen is value -1 for
// the caller to read as "unchanged".
class TOptionsRadioGroup : public QWidget
{
    Q_OBJECT
public:
    TOptionsRadioGroup(const QString &Caption, QWidget *Parent);

    void AddItem(const QString &Text, int Value);
    // Chooses the item of that value; a value that no item has leaves none chosen.
    void SetValue(int Value);
    // The chosen item's value; Default when none is chosen.
    int Value(int Default) const;
    int ItemCount() const;
    QAbstractButton *Item(int Index) const;
    QGroupBox *Box() const { return FBox; }

private:
    QGroupBox *FBox;
    QButtonGroup *FGroup;
};

class TDialogOptions : public TDialogRibbon
{
    Q_OBJECT
public:
    TDialogOptions(QWidget *Owner, const TSetting &Setting, quint8 Visible, quint8 ReadOnly);

    THtmlLabel *PnlTop;
    QWidget *PnlNickName;
    QLineEdit *EdNickName;
    QWidget *PnlLogOn;
    TOptionsRadioGroup *RGrpLogOn;
    QWidget *PnlStatus;
    TOptionsRadioGroup *RGrpStatus;
    QWidget *PnlOperation;
    QPushButton *BtnModifica;
    QPushButton *BtnAnnulla;

    // The edits of the visible, enabled panels into the dialog's setting.
    void StoreEdits();
    const TSetting &Setting() const { return FSetting; }

private:
    void ApplyMasks();
    void LoadSetting();

    quint8 FVisible;
    quint8 FReadOnly;
    TSetting FSetting;
};

// Shows the dialog modally; true when closed with "Modifica", and only then Setting
// receives the edited values.
bool ExecuteOptions(QWidget *Owner, TSetting &Setting, quint8 Visible, quint8 ReadOnly);

// Fills the program data module's slot for the options dialog.
void RegisterOptionsDialog(TPrgParts &Parts);
