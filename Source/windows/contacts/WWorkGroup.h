// The contact windows of the @crewNet: the contact picker TWinWorkGroup, which the main window
// shows modally to choose whom to call or to write to (and which also manages the contacts
// and shows the maker's services), and the plain contact dialog TDialogWorkGroup. Both show
// the session's contact table with each contact's presence, alias and e-mail name.
#pragma once

#include <QHash>
#include <QIdentityProxyModel>
#include <QPointer>
#include <QString>
#include <QTableView>
#include <QTimer>

#include "WSuper.h"

class QAction;
class QLabel;
class QPushButton;
class QSortFilterProxyModel;
class QStackedWidget;
class QTabWidget;
class TContactTable;
class TDMClientTVLO;
class THtmlLabel;
class TVsButton;
struct TMainWindowParts;

// The presence column of a grid: the code shown as its picture and description, everything
// else passed through read-only. Headers may be given per column; cell hints repeat the text.
class TStatusColumnProxy : public QIdentityProxyModel
{
    Q_OBJECT
public:
    explicit TStatusColumnProxy(QObject *Parent = nullptr);

    // The column that holds the presence code (-1: none).
    int StatusColumn() const { return FStatusColumn; }
    void SetStatusColumn(int Column);
    void SetHeader(int Column, const QString &Text) { FHeaders.insert(Column, Text); }
    void SetCellHints(bool On) { FCellHints = On; }

    // The description of a presence code; empty for a code without one.
    static QString StatusDescription(int Status);
    // The picture's index of a code (its row in the table of codes), -1 for an unknown code.
    static int StatusImageIndex(int Status);
    static QIcon StatusImage(int Status);

    QVariant data(const QModelIndex &Index, int Role = Qt::DisplayRole) const override;
    QVariant headerData(int Section, Qt::Orientation Orientation, int Role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &Index) const override;

private:
    int FStatusColumn = -1;
    bool FCellHints = false;
    QHash<int, QString> FHeaders;
};

// A read-only grid of whole rows with the text it shows while it has no rows.
class TWorkGroupGrid : public QTableView
{
    Q_OBJECT
public:
    explicit TWorkGroupGrid(QWidget *Parent = nullptr);
    QString EmptyText() const { return FEmptyText; }
    void SetEmptyText(const QString &Text);

protected:
    void paintEvent(QPaintEvent *Event) override;

private:
    QString FEmptyText;
};

// Keeps the current row of the contact table and the grid's current row together, through
// the grid's proxies, also across reloads of the table.
class TContactGridLink : public QObject
{
    Q_OBJECT
public:
    TContactGridLink(QTableView *Grid, TContactTable *Table, QObject *Parent);
    // The row of the table shown by a row of the grid, and back (-1: none).
    int TableRow(int GridRow) const;
    int GridRow(int TableRow) const;
    // Makes the grid show the table's current row.
    void SelectCurrent();

private:
    QModelIndex ToSource(const QModelIndex &Index) const;
    QModelIndex FromSource(const QModelIndex &Index) const;
    QTableView *FGrid;
    QPointer<TContactTable> FTable;
    bool FSyncing = false;
};

// The picture buttons that widen while the mouse moves over them: the width is remembered in
// the button's tag and given back when the mouse leaves.
class TPictureButtonHover : public QObject
{
    Q_OBJECT
public:
    explicit TPictureButtonHover(QObject *Parent) : QObject(Parent) {}
    void Add(QWidget *Button);
    static constexpr double Widen = 1.7;
    static int Tag(QWidget *Button);

protected:
    bool eventFilter(QObject *Watched, QEvent *Event) override;
};

// The skinned frame of both windows: its corners outside the rounded panel are painted in the
// main panel's colour, which is the window's transparent colour.
class TWorkGroupFrame : public QWidget
{
    Q_OBJECT
public:
    explicit TWorkGroupFrame(QWidget *Parent = nullptr);
    QColor Color() const { return FColor; }
    static constexpr quint32 MainColor = 0x757575;

protected:
    void paintEvent(QPaintEvent *Event) override;

private:
    QColor FColor;
};

class TWinWorkGroup : public TWinSuper
{
    Q_OBJECT
public:
    // Pick mode 0 chooses whom to call, 1 the recipient of a message.
    TWinWorkGroup(TDMPrg *Prg, quint8 PickMode);

    quint8 PickMode() const { return FPickMode; }
    TDMClientTVLO *Session() const;

    TWorkGroupFrame *PnlFrame;
    QWidget *PnlMain;
    THtmlLabel *HTMLTitle;
    QTabWidget *PgWorkGroup;
    QWidget *TsFriends, *TsFindUsers, *TsQUISMAServices;
    QStackedWidget *StkFriends;
    TWorkGroupGrid *GrdWorkGroupUsers;
    THtmlLabel *HTMLInfoWorkGroup;
    TVsButton *BtnAggiungi, *BtnModifica, *BtnElimina, *BtnImporta, *BtnHelp;
    TWorkGroupGrid *GrdQUISMAServices;
    THtmlLabel *HTMLblIscrizione;
    QPushButton *BtnOk, *BtnAnnulla;
    QAction *actChiama, *actAggiungiUtente, *actModificaAliasUtente, *actEliminaUtente, *actImportaDaOutlook;
    QTimer TimerUpdateStatusQUISMAServices;

    TStatusColumnProxy *ContactsProxy;
    QSortFilterProxyModel *ContactsSort;
    TStatusColumnProxy *ServicesProxy;

    void DoCreate() override;
    void DoShow() override;

    // The e-mail name of the focused contact, or of the focused service on the services
    // page; empty when there is none.
    QString GetSelectedEmail() const;
    // The focused row of the services grid (-1: none).
    int FocusedServiceRow() const;
    void UpdateReachabilityInfo();
    void ConfigureServicesGrid();
    // The welcome text instead of the grid exactly while the contact table has no rows.
    void UpdateWelcomeVisibility();

    void actChiamaExecute();
    void actAggiungiUtenteExecute();
    void actModificaAliasUtenteExecute();
    void actEliminaUtenteExecute();
    void actImportaDaOutlookExecute();
    void BtnHelpClick();

    static const char *const HelpPage;

private:
    void ApplyContactColumns();
    void ApplyServicesColumns();
    void PageChanged(int Index);
    void ContactDoubleClicked();
    void ServiceDoubleClicked();

    quint8 FPickMode;
    int FServiceRow = 0; // the focused service while the table is reset
    TContactGridLink *FContactLink = nullptr;
};

class TDialogWorkGroup : public TWinSuper
{
    Q_OBJECT
public:
    explicit TDialogWorkGroup(TDMPrg *Prg);

    TDMClientTVLO *Session() const;

    TWorkGroupFrame *PnlFrame;
    THtmlLabel *HTMLHeader;
    TWorkGroupGrid *GrdWorkGroupUsers;
    THtmlLabel *HTMLblIscrizione;
    TVsButton *BtnAggiungi, *BtnModifica, *BtnElimina, *BtnChiudi;
    QAction *actAggiungiUtente, *actModificaAliasUtente, *actEliminaUtente;
    TStatusColumnProxy *ContactsProxy;

    void DoCreate() override;

    void UpdateRegistrationInfo();
    // A click on a link of the registration line.
    void HTMLblIscrizioneLinkClick(const QString &Href);

    void actAggiungiUtenteExecute();
    void actModificaAliasUtenteExecute();
    void actEliminaUtenteExecute();

private:
    void ApplyContactColumns();
    TContactGridLink *FContactLink = nullptr;
};

// The reachability line of a contact and of a service (empty for the other codes); Alias is
// plain text, Caption the OK button's caption.
QString ContactReachabilityText(int Status, const QString &Alias, const QString &Caption, quint8 PickMode);
QString ServiceReachabilityText(int Status, const QString &Caption, quint8 PickMode);
// The registration line of a contact (empty unless the code is -1).
QString ContactRegistrationText(int Status, const QString &Alias);

// The picker: shown modally; true with the chosen e-mail name on OK, false and empty otherwise.
bool PickWorkGroupContact(TDMPrg *Prg, int PickMode, QString &Email);
// The contact dialog, shown modally.
void ShowWorkGroupDialog(TDMPrg *Prg);

// Fills the main window's slots of the contact windows.
void RegisterWorkGroupWindow(TMainWindowParts &Parts);
