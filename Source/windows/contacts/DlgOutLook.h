// The import of address-book contacts into the @crewNet: the list of the contacts that have an
// e-mail address, for the user to tick, and the import of the ticked ones.
#pragma once

#include <QAbstractTableModel>
#include <QList>
#include <QString>

#include "WSuper.h"

class QLabel;
class QPushButton;
class QTableView;
class TDMClientTVLO;
class THtmlLabel;

// One row of the list. An empty Email stands for a null one.
struct TOutLookRow
{
    int Id = 0;
    bool Importa = false;
    QString NickName;
    QString Email;
};

// The list of the import: the columns Importa (check box), "Alias" and "e-mail", all
// editable; Id is the hidden row key.
class TOutLookTable : public QAbstractTableModel
{
    Q_OBJECT
public:
    enum TColumn { colImporta, colNickName, colEmail, ColumnCount };
    static constexpr int NickNameSize = 100;
    static constexpr int EmailSize = 255;

    explicit TOutLookTable(QObject *Parent = nullptr);

    bool IsOpen() const { return FOpen; }
    void Close();
    // Opens the list empty; the row keys start again at 1.
    void Open();
    // Appends a row with the next key; nothing on a closed list.
    void Append(bool Importa, const QString &NickName, const QString &Email);
    bool IsEmpty() const { return FRows.isEmpty(); }
    int RecordCount() const { return int(FRows.size()); }
    const TOutLookRow &Row(int Index) const { return FRows.at(Index); }

    void DisableControls();
    void EnableControls();
    bool ControlsDisabled() const { return FDisabled > 0; }

    int rowCount(const QModelIndex &Parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &Parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &Index, int Role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex &Index, const QVariant &Value, int Role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex &Index) const override;
    QVariant headerData(int Section, Qt::Orientation Orientation, int Role = Qt::DisplayRole) const override;

private:
    QList<TOutLookRow> FRows;
    bool FOpen = false;
    int FNextId = 1;
    int FDisabled = 0;
};

class TDialogOutLook : public TWinSuper
{
    Q_OBJECT
public:
    explicit TDialogOutLook(TDMPrg *Prg);

    THtmlLabel *PnlHeader;
    TOutLookTable *TblOutLook;
    QTableView *GrdOutLook;
    QLabel *LblEmpty; // the grid's text while the list is empty
    QPushButton *BtnAggiungi;
    QPushButton *BtnAnnulla;

    // Fills the list from the contact source (ContactSourceFactory); true when every contact
    // was read. A failure is shown; no source chosen gives false without a message.
    bool LoadOutlookContacts();

    void DoShow() override;

private:
    void UpdateEmptyText();
};

// The whole import: the list, then the ticked contacts with a valid address that still need
// an invitation are added through Session (the program module's session when null), and the
// number added is reported. Always false.
bool ImportOutlookContacts(TDMPrg *Prg, TDMClientTVLO *Session = nullptr);
