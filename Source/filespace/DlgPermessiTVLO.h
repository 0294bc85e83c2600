// The sharing and permissions dialog of a folder of the shared space: sharing on or off, read
// and write rights for every user or per user, administrators always with both rights.
// EditPermissions loads the folder's sharing from the service, shows the dialog and sends the
// result back; an unchanged sharing is not sent.
#pragma once

#include <QAbstractTableModel>
#include <QColor>
#include <QLabel>
#include <QList>
#include <QString>
#include <functional>

#include "DlgRibbon.h"

class QCheckBox;
class QPushButton;
class QTableView;
class TDMClientTVLO;
class TVsPanel;
struct TSharedInfo;

// One user row of TblUtenti.
struct TUtentePermessi
{
    int IdUtente = 0;
    QString NomeUtente;
    bool Lettura = false;
    bool Scrittura = false;
    bool Amministratore = false;
};

// The users of the folder with their rights, one row per user; columns "Nome Utente" (the shown
// name), Lettura and Scrittura. Rows are only added by loading; each write is a post.
class TPermessiUtentiTable : public QAbstractTableModel
{
    Q_OBJECT
public:
    enum { colNomeUtente, colLettura, colScrittura, colCount };

    explicit TPermessiUtentiTable(QObject *Parent = nullptr);

    // Empties the table (the change log too) and restarts the row keys.
    void CreateDataSet();
    int RecordCount() const { return int(FRows.size()); }
    const TUtentePermessi &Row(int Index) const { return FRows.at(Index); }
    // The first row with that user name (letter case counts); -1 when none.
    int Locate(const QString &NomeUtente) const;
    // Appends a row for the name and posts it; its index.
    int Append(const QString &NomeUtente);
    // Posts the row's new values.
    void Post(int Index, TUtentePermessi Values);
    // The shown name: NomeUtente, then " (Amministatore)" for an administrator.
    static QString NomeUtenteShown(const TUtentePermessi &Row);

    int ChangeCount() const { return FChanges; }
    void MergeChangeLog() { FChanges = 0; }

    // Views hear of no change until the matching EnableControls.
    void DisableControls();
    void EnableControls();

    // Runs on every post, before the row is stored.
    std::function<void(TUtentePermessi &Row)> BeforePost;
    // A check cell changed by the user, to be posted at once.
    std::function<void(int Index, int Column, bool Checked)> CheckChanged;
    // Check columns that take no input.
    bool LetturaReadOnly = false;
    bool ScritturaReadOnly = false;

    // QAbstractTableModel
    int rowCount(const QModelIndex &Parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &Parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &Index, int Role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex &Index, const QVariant &Value, int Role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex &Index) const override;
    QVariant headerData(int Section, Qt::Orientation Orientation, int Role = Qt::DisplayRole) const override;

private:
    QList<TUtentePermessi> FRows;
    int FNextId = 1;
    int FChanges = 0;
    int FDisabled = 0;
};

// A label that shows its text cut with an ellipsis at its end when it does not fit.
class TEllipsisLabel : public QLabel
{
    Q_OBJECT
public:
    explicit TEllipsisLabel(QWidget *Parent = nullptr);
    QString FullText() const { return FFullText; }
    void SetFullText(const QString &Text);

protected:
    void resizeEvent(QResizeEvent *Event) override;

private:
    void UpdateShown();
    QString FFullText;
};

class TDialogPermessiTVLO : public TDialogRibbon
{
    Q_OBJECT
public:
    // Fields of TblPermessi's one row.
    struct TPermessiRow
    {
        bool AbilitaCondivisione = false;
        bool AllUserRead = false;
        bool AllUserWrite = false;
    };

    // How a cell of the grid is drawn: background and text colour, and whether its check shows.
    struct TCellStyle
    {
        QColor Background;
        QColor Text;
        bool CheckShown = true;
    };

    TDialogPermessiTVLO(TDMClientTVLO *aDM, TSharedInfo &aSharedInfo);

    // Loads the folder's sharing, shows the dialog modally and, after OK with changes, sends the
    // new sharing; true when the service accepted it. The session's part of the road.
    static bool EditPermissions(TDMClientTVLO *aDM, TSharedInfo &aSharedInfo);

    void LoadSharedInfo(const TSharedInfo &aSharedInfo);
    void GetSharedInfo(TSharedInfo &aSharedInfo) const;

    TVsPanel *PnlSfondo;
    TEllipsisLabel *LblPath;
    QLabel *LblCondivisione;
    QCheckBox *CkAbilitaCondivisione;
    QLabel *LblAutorizzazioni;
    QTableView *GrdUtenti;
    QCheckBox *CkAllUserRead;
    QCheckBox *CkAllUserWrite;
    QPushButton *BtnOK;
    QPushButton *BtnChiudi;
    QPushButton *BtnHelp;

    TPermessiUtentiTable *TblUtenti;
    const TPermessiRow &TblPermessi() const { return FPermessi; }
    bool PermessiExists() const { return FPermessiExists; }
    int PermessiChangeCount() const { return FPermessiChanges; }
    bool Loading() const { return FLoading; }

    TCellStyle CellStyle(int Row, int Column) const;

    int ShowModal() override;

protected:
    void showEvent(QShowEvent *Event) override;

private:
    void CreateParams();
    void FormShow();
    void AddUserRows(const TSharedInfo &aSharedInfo);
    void MarkUserRows(const TSharedInfo &aSharedInfo);
    void PostPermessi(const TPermessiRow &Values);
    void TblPermessiAfterPost();
    void TblUtentiBeforePost(TUtentePermessi &Row);
    void PostOnChange(int Index, int Column, bool Checked);
    void PostOnChangePermessi();
    void CkAllUserReadWritePropertiesChange(QCheckBox *Sender);
    void SyncCheckBoxes();
    void BtnOKClick();

    TDMClientTVLO *FDM;
    bool FLoading = false;
    TPermessiRow FPermessi;
    bool FPermessiExists = false;
    int FPermessiChanges = 0;
};
