/*
 * Edits how one server folder is shared: whether sharing is on, the read and write flags for all
 * users, and each user's read and write rights. EditPermissions builds the dialog from a
 * TSharedInfo, and LoadSharedInfo fills the dialog's single settings row (FPermessi) and the users
 * table model from semicolon lists. Every edit is posted at once through PostPermessi or the
 * table's Post, and each of those counts real changes. OK returns mrOk only when something
 * changed; GetSharedInfo then writes the state back and the data module's ExchangeSharing is
 * called. The table runs its BeforePost hook on every row written, and the grid's delegate takes
 * its colours from CellStyle.
 */
#include "DlgPermessiTVLO.h"

#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QVBoxLayout>
#include <QWindow>

#include "DMProgramma.h"
#include "DM_ClientTVLO.h"
#include "Funzioni.h"
#include "TipiTVLO.h"
#include "VsPanel.h"

namespace {

// The grid's cell colours: content for an enabled grid, disabled for a disabled grid, and inactive
// for a column covered by an all-users box, where text and background share one colour.
const QColor clContent(0xFF, 0xFF, 0xFF);
const QColor clContentText(0x00, 0x00, 0x00);
const QColor clDisabled(0xF7, 0xF7, 0xF7);
const QColor clDisabledText(0x91, 0x91, 0x91);
const QColor clInactive(0xD3, 0xD3, 0xD3);

// Every panel in the control tree, at any depth, paints its own background.
void DisablePanelParentBackground(QWidget *Root)
{
    // findChildren searches recursively by default, so nested panels are reached as well.
    for (TCustomVsPanel *panel : Root->findChildren<TCustomVsPanel *>())
        panel->setAutoFillBackground(true);
}

// The window that owns the dialog: the main form, else the application's active window.
QWidget *OwnerWindow(QWidget *Self)
{
    // The first top-level widget that implements IPrgMainWindow and has a main form wins. The
    // fallback is the active window unless that is the dialog itself, so the dialog never owns
    // itself; nullptr when neither exists.
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *main = dynamic_cast<IPrgMainWindow *>(w))
            if (QWidget *form = main->MainForm())
                return form->window();
    QWidget *active = QApplication::activeWindow();
    return active && active != Self ? active : nullptr;
}

// Draws the grid's cells in the dialog's styles.
class TPermessiDelegate : public QStyledItemDelegate
{
public:
    explicit TPermessiDelegate(TDialogPermessiTVLO *Dialog) : QStyledItemDelegate(Dialog), FDialog(Dialog) {}

protected:
    // The background, the text colour and whether a check box is drawn all come from the dialog's
    // CellStyle. The text colour is set in all three colour groups so that a disabled grid or an
    // inactive window still uses the dialog's colours.
    void initStyleOption(QStyleOptionViewItem *Option, const QModelIndex &Index) const override
    {
        QStyledItemDelegate::initStyleOption(Option, Index);
        const TDialogPermessiTVLO::TCellStyle s = FDialog->CellStyle(Index.row(), Index.column());
        Option->backgroundBrush = s.Background;
        for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
            Option->palette.setColor(g, QPalette::Text, s.Text);
        if (!s.CheckShown)
            Option->features &= ~QStyleOptionViewItem::HasCheckIndicator;
    }

private:
    TDialogPermessiTVLO *FDialog;
};

} // namespace

// ---- the users table ----

TPermessiUtentiTable::TPermessiUtentiTable(QObject *Parent) : QAbstractTableModel(Parent) {}

// While controls are disabled no reset is announced here, because the reset begun by
// DisableControls already covers it. Ids restart at 1 and the change count goes back to zero.
void TPermessiUtentiTable::CreateDataSet()
{
    if (FDisabled == 0)
        beginResetModel();
    FRows.clear();
    FNextId = 1;
    FChanges = 0;
    if (FDisabled == 0)
        endResetModel();
}

// A linear, exact, case-sensitive search that returns the first match, or -1 when no row has the
// name.
int TPermessiUtentiTable::Locate(const QString &NomeUtente) const
{
    for (int i = 0; i < FRows.size(); ++i)
        if (FRows[i].NomeUtente == NomeUtente)
            return i;
    return -1;
}

// The id is given before BeforePost runs, so the hook sees it and may change the rights. Right
// after CreateDataSet, the first Append gets id 1 at index 0. Every append counts as a change.
int TPermessiUtentiTable::Append(const QString &NomeUtente)
{
    TUtentePermessi row;
    row.IdUtente = FNextId++;
    row.NomeUtente = NomeUtente;
    if (BeforePost)
        BeforePost(row);
    const int index = int(FRows.size());
    if (FDisabled == 0)
        beginInsertRows(QModelIndex(), index, index);
    FRows.append(row);
    ++FChanges;
    if (FDisabled == 0)
        endInsertRows();
    return index;
}

// An out-of-range index is ignored, and the stored id overrides any id passed in. BeforePost runs
// before the comparison, so a post that the hook turns back into the stored values is dropped with
// no count and no signal. For example, clearing Lettura on an administrator row is set back to
// true, so it matches and returns.
void TPermessiUtentiTable::Post(int Index, TUtentePermessi Values)
{
    if (Index < 0 || Index >= FRows.size())
        return;
    Values.IdUtente = FRows[Index].IdUtente;
    if (BeforePost)
        BeforePost(Values);
    TUtentePermessi &row = FRows[Index];
    if (row.NomeUtente == Values.NomeUtente && row.Lettura == Values.Lettura && row.Scrittura == Values.Scrittura
        && row.Amministratore == Values.Amministratore)
        return;
    row = Values;
    ++FChanges;
    if (FDisabled == 0)
        emit dataChanged(index(Index, 0), index(Index, colCount - 1));
}

// The suffix is only for display; NomeUtente keeps the plain name, which GetSharedInfo writes out.
QString TPermessiUtentiTable::NomeUtenteShown(const TUtentePermessi &Row)
{
    return Row.Amministratore ? Row.NomeUtente + QStringLiteral(" (Amministatore)") : Row.NomeUtente;
}

// Calls nest: the first call begins a model reset and only the matching last EnableControls ends
// it. An EnableControls with the counter at zero does nothing.
void TPermessiUtentiTable::DisableControls()
{
    if (FDisabled++ == 0)
        beginResetModel();
}

void TPermessiUtentiTable::EnableControls()
{
    if (FDisabled > 0 && --FDisabled == 0)
        endResetModel();
}

int TPermessiUtentiTable::rowCount(const QModelIndex &Parent) const
{
    // Reporting zero rows while disabled keeps views from reading rows in the middle of the open
    // reset.
    return Parent.isValid() || FDisabled > 0 ? 0 : int(FRows.size());
}

int TPermessiUtentiTable::columnCount(const QModelIndex &Parent) const
{
    return Parent.isValid() ? 0 : colCount;
}

// The name column answers only DisplayRole and the rights columns only CheckStateRole; every other
// role is empty.
QVariant TPermessiUtentiTable::data(const QModelIndex &Index, int Role) const
{
    if (!Index.isValid() || Index.row() >= FRows.size())
        return {};
    const TUtentePermessi &row = FRows[Index.row()];
    switch (Index.column()) {
    case colNomeUtente:
        if (Role == Qt::DisplayRole)
            return NomeUtenteShown(row);
        break;
    case colLettura:
    case colScrittura:
        if (Role == Qt::CheckStateRole)
            return (Index.column() == colLettura ? row.Lettura : row.Scrittura) ? Qt::Checked : Qt::Unchecked;
        break;
    }
    return {};
}

// The row itself is not changed here: the click goes to CheckChanged, which posts through Post so
// that BeforePost applies. Cells that are not checkable are refused, so a column made read-only by
// an all-users flag cannot be toggled.
bool TPermessiUtentiTable::setData(const QModelIndex &Index, const QVariant &Value, int Role)
{
    if (!Index.isValid() || Role != Qt::CheckStateRole || !(flags(Index) & Qt::ItemIsUserCheckable))
        return false;
    const bool checked = Value.toInt() == Qt::Checked;
    if (CheckChanged)
        CheckChanged(Index.row(), Index.column(), checked);
    return true;
}

// The name column is never checkable. A rights column is checkable unless its ReadOnly flag is set
// by the all-users boxes.
Qt::ItemFlags TPermessiUtentiTable::flags(const QModelIndex &Index) const
{
    if (!Index.isValid())
        return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if ((Index.column() == colLettura && !LetturaReadOnly) || (Index.column() == colScrittura && !ScritturaReadOnly))
        f |= Qt::ItemIsUserCheckable;
    return f;
}

QVariant TPermessiUtentiTable::headerData(int Section, Qt::Orientation Orientation, int Role) const
{
    if (Orientation != Qt::Horizontal || Role != Qt::DisplayRole)
        return {};
    switch (Section) {
    case colNomeUtente:
        return QStringLiteral("Nome Utente");
    case colLettura:
        return QStringLiteral("Lettura");
    case colScrittura:
        return QStringLiteral("Scrittura");
    }
    return {};
}

// ---- the path label ----

TEllipsisLabel::TEllipsisLabel(QWidget *Parent) : QLabel(Parent)
{
    // The Ignored width lets the layout shrink the label below its text; UpdateShown then elides
    // the text.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void TEllipsisLabel::SetFullText(const QString &Text)
{
    FFullText = Text;
    UpdateShown();
}

void TEllipsisLabel::resizeEvent(QResizeEvent *Event)
{
    QLabel::resizeEvent(Event);
    UpdateShown();
}

void TEllipsisLabel::UpdateShown()
{
    // The text is elided on the right to the current width on each new text and each resize. The
    // full text is kept, so widening the label shows more again; qMax keeps the width from going
    // negative.
    setText(fontMetrics().elidedText(FFullText, Qt::ElideRight, qMax(0, contentsRect().width())));
}

// ---- the dialog ----

TDialogPermessiTVLO::TDialogPermessiTVLO(TDMClientTVLO *aDM, TSharedInfo &aSharedInfo)
    : TDialogRibbon(nullptr, Qt::Window), FDM(aDM)
{
    setObjectName(QStringLiteral("DialogPermessiTVLO"));
    setWindowTitle(QStringLiteral("Condivisione e Protezione Cartelle SERVER"));
    // A sizeable tool window.
    setWindowFlags(Qt::Tool | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);

    auto *outer = new QVBoxLayout(ClientArea());
    outer->setContentsMargins(0, 0, 0, 0);
    PnlSfondo = new TVsPanel(ClientArea());
    PnlSfondo->setObjectName(QStringLiteral("PnlSfondo"));
    outer->addWidget(PnlSfondo);

    auto *v = new QVBoxLayout(PnlSfondo);
    v->setContentsMargins(14, 28, 14, 12);
    LblPath = new TEllipsisLabel(PnlSfondo);
    LblPath->setObjectName(QStringLiteral("LblPath"));
    v->addWidget(LblPath);
    LblCondivisione = new QLabel(
        QStringLiteral("Questa cartella può essere condivisa con altri utenti nella rete Tavelo. Per abilitare la "
                       "condivisione della cartella , selezionare  Abilita la condivisione."),
        PnlSfondo);
    LblCondivisione->setWordWrap(true);
    v->addWidget(LblCondivisione);
    CkAbilitaCondivisione = new QCheckBox(QStringLiteral("Abilita la condivisione"), PnlSfondo);
    CkAbilitaCondivisione->setObjectName(QStringLiteral("CkAbilitaCondivisione"));
    v->addWidget(CkAbilitaCondivisione);
    LblAutorizzazioni = new QLabel(
        QStringLiteral("Per impostare le autorizzazioni per gli utenti che accedereanno alla cartella in rete, "
                       "attribuire le autorizzazioni in lettura e/o scrittura per ciascuno di essi."),
        PnlSfondo);
    LblAutorizzazioni->setWordWrap(true);
    v->addWidget(LblAutorizzazioni);

    // BeforePost applies the dialog's row rules on every Append and Post, and CheckChanged sends
    // grid clicks through PostOnChange.
    TblUtenti = new TPermessiUtentiTable(this);
    TblUtenti->BeforePost = [this](TUtentePermessi &Row) { TblUtentiBeforePost(Row); };
    TblUtenti->CheckChanged = [this](int Index, int Column, bool Checked) { PostOnChange(Index, Column, Checked); };
    GrdUtenti = new QTableView(PnlSfondo);
    GrdUtenti->setObjectName(QStringLiteral("GrdUtenti"));
    GrdUtenti->setModel(TblUtenti);
    GrdUtenti->setItemDelegate(new TPermessiDelegate(this));
    GrdUtenti->setSelectionBehavior(QAbstractItemView::SelectRows);
    GrdUtenti->setSelectionMode(QAbstractItemView::SingleSelection);
    GrdUtenti->setEditTriggers(QAbstractItemView::NoEditTriggers);
    GrdUtenti->verticalHeader()->hide();
    GrdUtenti->horizontalHeader()->setSectionResizeMode(TPermessiUtentiTable::colNomeUtente, QHeaderView::Stretch);
    v->addWidget(GrdUtenti, 1);

    CkAllUserRead = new QCheckBox(QStringLiteral("Abilita i permessi in Lettura per tutti gli utenti"), PnlSfondo);
    CkAllUserRead->setObjectName(QStringLiteral("CkAllUserRead"));
    v->addWidget(CkAllUserRead);
    CkAllUserWrite = new QCheckBox(QStringLiteral("Abilita i permessi in Scrittura per tutti gli utenti"), PnlSfondo);
    CkAllUserWrite->setObjectName(QStringLiteral("CkAllUserWrite"));
    v->addWidget(CkAllUserWrite);

    auto *buttons = new QHBoxLayout();
    buttons->addStretch(1);
    BtnOK = new QPushButton(QStringLiteral("&OK"), PnlSfondo);
    BtnOK->setObjectName(QStringLiteral("BtnOK"));
    BtnChiudi = new QPushButton(QStringLiteral("Chiudi"), PnlSfondo);
    BtnChiudi->setObjectName(QStringLiteral("BtnChiudi"));
    BtnHelp = new QPushButton(QStringLiteral("Help"), PnlSfondo);
    BtnHelp->setObjectName(QStringLiteral("BtnHelp"));
    BtnHelp->setVisible(false);
    buttons->addWidget(BtnOK);
    buttons->addWidget(BtnChiudi);
    buttons->addWidget(BtnHelp);
    v->addLayout(buttons);

    // The lambda posts the settings row, and CkAllUserReadWritePropertiesChange then posts it
    // again. The second post finds equal values, so one toggle adds exactly one to
    // FPermessiChanges.
    connect(CkAbilitaCondivisione, &QCheckBox::toggled, this, [this] { PostOnChangePermessi(); });
    connect(CkAllUserRead, &QCheckBox::toggled, this, [this] {
        PostOnChangePermessi();
        CkAllUserReadWritePropertiesChange(CkAllUserRead);
    });
    connect(CkAllUserWrite, &QCheckBox::toggled, this, [this] {
        PostOnChangePermessi();
        CkAllUserReadWritePropertiesChange(CkAllUserWrite);
    });
    connect(BtnOK, &QPushButton::clicked, this, [this] { BtnOKClick(); });
    // Chiudi always ends with mrCancel, so nothing is exchanged.
    connect(BtnChiudi, &QPushButton::clicked, this, [this] { SetModalResult(mrCancel); });
    SetDefaultButton(BtnOK);
    SetCancelButton(BtnChiudi);
    resize(460, 440);

    LblPath->SetFullText(aSharedInfo.Cartella);
    LoadSharedInfo(aSharedInfo);
}

// Returns false without a dialog when aDM is null. The result is true only when OK ended with
// changes and ExchangeSharing succeeded, but aSharedInfo is overwritten by GetSharedInfo before
// the exchange, even if it fails. Cleanup runs on both the normal and the exception path, and the
// exception is then raised again. processEvents runs between hiding and deleting so queued events
// are handled while the dialog still exists.
bool TDialogPermessiTVLO::EditPermissions(TDMClientTVLO *aDM, TSharedInfo &aSharedInfo)
{
    if (!aDM)
        return false;
    auto *dlg = new TDialogPermessiTVLO(aDM, aSharedInfo);
    bool result = false;
    auto cleanup = [dlg] {
        NudgeCursor();
        dlg->hide();
        QCoreApplication::processEvents();
        delete dlg;
    };
    try {
        dlg->setWindowFlag(Qt::WindowStaysOnTopHint, true);
        if (dlg->ShowModal() == mrOk) {
            ShowHourglass();
            dlg->GetSharedInfo(aSharedInfo);
            result = aDM->ExchangeSharing(aSharedInfo, aSharedInfo.Info);
        }
    } catch (...) {
        cleanup();
        throw;
    }
    cleanup();
    return result;
}

// Setting the owner before the base ShowModal means the transient parent is in place before the
// window appears.
int TDialogPermessiTVLO::ShowModal()
{
    CreateParams();
    return TDialogRibbon::ShowModal();
}

// winId forces a native window so that windowHandle exists. With no owner, or an owner without a
// native handle, no transient parent is set.
void TDialogPermessiTVLO::CreateParams()
{
    // A tool window (set at construction) owned by the main form.
    QWidget *owner = OwnerWindow(this);
    if (!owner)
        return;
    winId();
    if (windowHandle() && owner->windowHandle())
        windowHandle()->setTransientParent(owner->windowHandle());
}

void TDialogPermessiTVLO::showEvent(QShowEvent *Event)
{
    TDialogRibbon::showEvent(Event);
    FormShow();
}

// Runs on every show, after the base handling: panels paint their backgrounds, and the frame, not
// just the client area, is centred on the primary screen.
void TDialogPermessiTVLO::FormShow()
{
    DisablePanelParentBackground(this);
    // Centred on the desktop.
    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        QRect r = frameGeometry();
        r.moveCenter(screen->geometry().center());
        move(r.topLeft());
    }
}

// Table notifications are suspended and FLoading is set for the whole load, and the earlier
// FLoading is restored afterwards so a nested load does not clear it. PostPermessi runs before the
// rows are added so that BeforePost already sees the all-users flags. On an exception the state is
// restored and the exception passes on.
void TDialogPermessiTVLO::LoadSharedInfo(const TSharedInfo &aSharedInfo)
{
    TblUtenti->DisableControls();
    const bool wasLoading = FLoading;
    FLoading = true;
    try {
        FPermessiExists = false;
        FPermessi = TPermessiRow();
        TPermessiRow row;
        row.AbilitaCondivisione = aSharedInfo.IsShared;
        row.AllUserRead = aSharedInfo.AllUserRead;
        row.AllUserWrite = aSharedInfo.AllUserWrite;
        PostPermessi(row);
        // With AllUserRead loaded as true, every row appended after this gets Lettura true from
        // TblUtentiBeforePost.
        TblUtenti->CreateDataSet();
        AddUserRows(aSharedInfo);
        MarkUserRows(aSharedInfo);
        // What was loaded counts as unchanged.
        FPermessiChanges = 0;
        TblUtenti->MergeChangeLog();
    } catch (...) {
        FLoading = wasLoading;
        TblUtenti->EnableControls();
        throw;
    }
    FLoading = wasLoading;
    TblUtenti->EnableControls();
}

// Empty entries are skipped, and a user who is not an administrator does not see their own name,
// so they cannot change their own rights.
void TDialogPermessiTVLO::AddUserRows(const TSharedInfo &aSharedInfo)
{
    const bool admin = AuthInfoIsAdmin(FDM->AuthInfo());
    const QString own = FDM->AuthInfo().NomeUtente;
    for (const QString &entry : aSharedInfo.Users.split(QLatin1Char(';'))) {
        const QString trimmed = entry.trimmed();
        if (trimmed.isEmpty())
            continue;
        if (!admin && trimmed == own)
            continue;
        TblUtenti->Append(entry);
    }
}

// Names that are not in the table are skipped, including the user's own name when it was left out.
// An administrator entry also sets both rights. For example, "bob;" gives "bob", which is marked,
// and "", which Locate returns as -1.
void TDialogPermessiTVLO::MarkUserRows(const TSharedInfo &aSharedInfo)
{
    auto mark = [this](const QString &List, const std::function<void(TUtentePermessi &)> &Set) {
        for (const QString &entry : List.split(QLatin1Char(';'))) {
            const int index = TblUtenti->Locate(entry);
            if (index < 0)
                continue;
            TUtentePermessi row = TblUtenti->Row(index);
            Set(row);
            TblUtenti->Post(index, row);
        }
    };
    mark(aSharedInfo.Read, [](TUtentePermessi &R) { R.Lettura = true; });
    mark(aSharedInfo.Write, [](TUtentePermessi &R) { R.Scrittura = true; });
    mark(aSharedInfo.Admin, [](TUtentePermessi &R) {
        R.Amministratore = true;
        R.Lettura = true;
        R.Scrittura = true;
    });
}

// A change is counted on the first post or when any flag differs. The check boxes and the enabled
// state are always brought back in line, even when nothing changed.
void TDialogPermessiTVLO::PostPermessi(const TPermessiRow &Values)
{
    const bool changed = !FPermessiExists || Values.AbilitaCondivisione != FPermessi.AbilitaCondivisione
                         || Values.AllUserRead != FPermessi.AllUserRead || Values.AllUserWrite != FPermessi.AllUserWrite;
    FPermessiExists = true;
    FPermessi = Values;
    if (changed)
        ++FPermessiChanges;
    SyncCheckBoxes();
    TblPermessiAfterPost();
}

void TDialogPermessiTVLO::SyncCheckBoxes()
{
    // The blockers keep setChecked from firing toggled and posting the row again in a loop.
    const QSignalBlocker b1(CkAbilitaCondivisione), b2(CkAllUserRead), b3(CkAllUserWrite);
    CkAbilitaCondivisione->setChecked(FPermessi.AbilitaCondivisione);
    CkAllUserRead->setChecked(FPermessi.AllUserRead);
    CkAllUserWrite->setChecked(FPermessi.AllUserWrite);
}

void TDialogPermessiTVLO::TblPermessiAfterPost()
{
    const bool on = FPermessi.AbilitaCondivisione;
    // The grid is disabled when sharing is off, or when both all-users flags leave nothing to edit
    // per user. The ReadOnly flags make setData refuse the covered column. The repaint is needed
    // because CellStyle reads the box states.
    GrdUtenti->setEnabled(on && !(FPermessi.AllUserRead && FPermessi.AllUserWrite));
    CkAllUserRead->setEnabled(on);
    CkAllUserWrite->setEnabled(on);
    TblUtenti->LetturaReadOnly = FPermessi.AllUserRead;
    TblUtenti->ScritturaReadOnly = FPermessi.AllUserWrite;
    GrdUtenti->viewport()->update();
}

// Only during loading do the all-users flags force rights onto each row; later the all-users
// handler rewrites the column itself. Administrator rows keep both rights on every post.
void TDialogPermessiTVLO::TblUtentiBeforePost(TUtentePermessi &Row)
{
    if (FLoading) {
        if (FPermessi.AllUserRead)
            Row.Lettura = true;
        if (FPermessi.AllUserWrite)
            Row.Scrittura = true;
    }
    if (Row.Amministratore) {
        Row.Lettura = true;
        Row.Scrittura = true;
    }
}

// A bad index or the name column leaves the table untouched.
void TDialogPermessiTVLO::PostOnChange(int Index, int Column, bool Checked)
{
    if (Index < 0 || Index >= TblUtenti->RecordCount())
        return;
    TUtentePermessi row = TblUtenti->Row(Index);
    if (Column == TPermessiUtentiTable::colLettura)
        row.Lettura = Checked;
    else if (Column == TPermessiUtentiTable::colScrittura)
        row.Scrittura = Checked;
    else
        return;
    TblUtenti->Post(Index, row);
}

// Reads all three boxes, so the posted row always matches what is on screen.
void TDialogPermessiTVLO::PostOnChangePermessi()
{
    if (FLoading)
        return;
    TPermessiRow row;
    row.AbilitaCondivisione = CkAbilitaCondivisione->isChecked();
    row.AllUserRead = CkAllUserRead->isChecked();
    row.AllUserWrite = CkAllUserWrite->isChecked();
    PostPermessi(row);
}

// For example, unchecking CkAllUserRead sets Lettura to false on every row except administrator
// rows, which keep true.
void TDialogPermessiTVLO::CkAllUserReadWritePropertiesChange(QCheckBox *Sender)
{
    if (FLoading)
        return;
    PostOnChangePermessi();
    // Only the right of the box that changed is rewritten; the other right of each row stays
    // as the user set it.
    const bool read = Sender == CkAllUserRead;
    const bool state = Sender->isChecked();
    for (int i = 0; i < TblUtenti->RecordCount(); ++i) {
        TUtentePermessi row = TblUtenti->Row(i);
        (read ? row.Lettura : row.Scrittura) = row.Amministratore || state;
        TblUtenti->Post(i, row);
    }
}

// A covered column wins over a disabled grid. The style depends only on the column: an inactive
// cell hides its text and its check box.
TDialogPermessiTVLO::TCellStyle TDialogPermessiTVLO::CellStyle(int Row, int Column) const
{
    Q_UNUSED(Row);
    TCellStyle s{clContent, clContentText, true};
    if (!GrdUtenti->isEnabled())
        s = {clDisabled, clDisabledText, true};
    if ((Column == TPermessiUtentiTable::colLettura && CkAllUserRead->isChecked())
        || (Column == TPermessiUtentiTable::colScrittura && CkAllUserWrite->isChecked()))
        s = {clInactive, clInactive, false};
    return s;
}

// Even OK gives mrCancel when nothing was loaded or nothing changed since loading, so
// EditPermissions then skips the exchange.
void TDialogPermessiTVLO::BtnOKClick()
{
    // Every edit was posted when it was made.
    const bool changed = FPermessiChanges > 0 || TblUtenti->ChangeCount() > 0;
    SetModalResult(FPermessiExists && changed ? mrOk : mrCancel);
}

// When sharing is off, the result is aiRemove with no lists. Otherwise each name is followed by
// ';': rows anna (read, write) and bob (read) give Read "anna;bob;" and Write "anna;".
void TDialogPermessiTVLO::GetSharedInfo(TSharedInfo &aSharedInfo) const
{
    InitSharedInfo(aSharedInfo, aSharedInfo.Cartella);
    aSharedInfo.Info = aiSave;
    if (!FPermessi.AbilitaCondivisione) {
        aSharedInfo.Info = aiRemove;
        return;
    }
    aSharedInfo.AllUserRead = FPermessi.AllUserRead;
    aSharedInfo.AllUserWrite = FPermessi.AllUserWrite;
    for (int i = 0; i < TblUtenti->RecordCount(); ++i) {
        const TUtentePermessi &row = TblUtenti->Row(i);
        if (row.Lettura)
            aSharedInfo.Read += row.NomeUtente + QLatin1Char(';');
        if (row.Scrittura)
            aSharedInfo.Write += row.NomeUtente + QLatin1Char(';');
    }
}
