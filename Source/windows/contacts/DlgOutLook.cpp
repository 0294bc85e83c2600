/*
 * Lets the user pick a vCard file, reads its contacts into a checkable list, and adds the ticked
 * ones to the session. The list is a TOutLookTable model shown in a QTableView inside
 * TDialogOutLook. LoadOutlookContacts empties the list and holds the model disabled while the
 * source is read, so the view sees one reset instead of one insert per contact. Only contacts with
 * an e-mail address are appended. ImportOutlookContacts creates the dialog, loads it and shows it
 * modally. It then walks the rows, checks each ticked address and asks the session to add those
 * that still need an invitation. Open must come before any Append, and DisableControls and
 * EnableControls must be called in pairs.
 */
#include "DlgOutLook.h"

#include <QApplication>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTableView>
#include <QVBoxLayout>

#include "ContactSource.h"
#include "DM_ClientTVLO.h"
#include "Funzioni.h"
#include "HtmlLabel.h"
#include "MessageBox.h"
#include "QsEmail.h"
#include "StringRes.h"

namespace {

const char *const HeaderHtml = "<B><P align=\"right\"><FONT size=\"9\">Scegli quali contatti del <BR>file vCard vuoi "
                               "Importare nel tuo</FONT><BR>@crewNet  </P></B>";

// The source that the user picks: a vCard file.
std::unique_ptr<IContactSource> PickVCardFile(QWidget *Owner)
{
    // A cancelled file dialog gives an empty name and so a null source, which LoadOutlookContacts
    // treats as "nothing chosen": false, with no message.
    const QString file = QFileDialog::getOpenFileName(Owner, QStringLiteral("Importa contatti"), QString(),
                                                      QStringLiteral("vCard (*.vcf *.vcard);;Tutti i file (*)"));
    if (file.isEmpty())
        return nullptr;
    return std::make_unique<TVCardContactSource>(file);
}

// The first non-empty trimmed value of the properties, asked in order while none was found.
QString FirstOf(const IContactSource &Source, int Index, std::initializer_list<const char *> Names)
{
    // The value is reassigned on each try, so when every property is empty the result is the empty
    // string. For example, an empty FullName and a FirstName of " Anna " give "Anna", and the
    // later names are not asked.
    QString value;
    for (const char *name : Names) {
        value = Source.Property(Index, QString::fromLatin1(name)).trimmed();
        if (!value.isEmpty())
            break;
    }
    return value;
}

} // namespace

// ---- the list ----

TOutLookTable::TOutLookTable(QObject *Parent) : QAbstractTableModel(Parent) {}

void TOutLookTable::Close()
{
    // While controls are disabled, the outer DisableControls/EnableControls pair already brackets
    // the change in one reset, so no reset of its own is started.
    if (!ControlsDisabled())
        beginResetModel();
    FRows.clear();
    FOpen = false;
    if (!ControlsDisabled())
        endResetModel();
}

void TOutLookTable::Open()
{
    if (!ControlsDisabled())
        beginResetModel();
    FRows.clear();
    FOpen = true;
    // Row keys restart here, so the first Append after Open gets Id 1.
    FNextId = 1;
    if (!ControlsDisabled())
        endResetModel();
}

void TOutLookTable::Append(bool Importa, const QString &NickName, const QString &Email)
{
    // Appends to a closed list are dropped without notice.
    if (!FOpen)
        return;
    const int index = int(FRows.size());
    if (!ControlsDisabled())
        beginInsertRows(QModelIndex(), index, index);
    // The texts are cut to the column sizes: a 300-character address keeps its first 255
    // characters, and a nickname its first 100.
    FRows.append({FNextId++, Importa, NickName.left(NickNameSize), Email.left(EmailSize)});
    if (!ControlsDisabled())
        endInsertRows();
}

void TOutLookTable::DisableControls()
{
    // FDisabled counts nested calls, and only the first call opens the model reset. For example,
    // Disable, Disable, Enable leaves the count at 1 and the reset still open; the second Enable
    // ends it.
    if (FDisabled++ == 0)
        beginResetModel();
}

void TOutLookTable::EnableControls()
{
    // A surplus Enable at count 0 does nothing, so the count never goes negative and endResetModel
    // is never unbalanced by it.
    if (FDisabled > 0 && --FDisabled == 0)
        endResetModel();
}

int TOutLookTable::rowCount(const QModelIndex &Parent) const
{
    // While disabled, the view is told there are no rows, matching the open reset. The rows stay
    // stored and are still reachable through RecordCount and Row.
    return Parent.isValid() || FDisabled ? 0 : int(FRows.size());
}

int TOutLookTable::columnCount(const QModelIndex &Parent) const
{
    return Parent.isValid() ? 0 : ColumnCount;
}

QVariant TOutLookTable::data(const QModelIndex &Index, int Role) const
{
    if (!Index.isValid() || FDisabled || Index.row() >= FRows.size())
        return {};
    const TOutLookRow &r = FRows.at(Index.row());
    switch (Index.column()) {
    case colImporta:
        // The check column answers only the check-state role, so no text is drawn beside the box.
        return Role == Qt::CheckStateRole ? QVariant(r.Importa ? Qt::Checked : Qt::Unchecked) : QVariant();
    case colNickName:
        return Role == Qt::DisplayRole || Role == Qt::EditRole ? QVariant(r.NickName) : QVariant();
    case colEmail:
        return Role == Qt::DisplayRole || Role == Qt::EditRole ? QVariant(r.Email) : QVariant();
    default:
        return {};
    }
}

bool TOutLookTable::setData(const QModelIndex &Index, const QVariant &Value, int Role)
{
    if (!Index.isValid() || FDisabled || Index.row() >= FRows.size())
        return false;
    TOutLookRow &r = FRows[Index.row()];
    // Only Qt::Checked counts as ticked; a partially checked value is stored as unticked.
    if (Index.column() == colImporta && Role == Qt::CheckStateRole)
        r.Importa = Value.toInt() == Qt::Checked;
    else if (Index.column() == colNickName && Role == Qt::EditRole)
        r.NickName = Value.toString().left(NickNameSize);
    else if (Index.column() == colEmail && Role == Qt::EditRole)
        r.Email = Value.toString().left(EmailSize);
    else
        return false;
    // Reached only when the column and role matched one of the three cases, so views are notified
    // of real changes only.
    emit dataChanged(Index, Index);
    return true;
}

Qt::ItemFlags TOutLookTable::flags(const QModelIndex &Index) const
{
    if (!Index.isValid())
        return Qt::NoItemFlags;
    const Qt::ItemFlags base = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    // The check column is toggled through its check state, not through an editor; the two text
    // columns are edited in place.
    return Index.column() == colImporta ? base | Qt::ItemIsUserCheckable : base | Qt::ItemIsEditable;
}

QVariant TOutLookTable::headerData(int Section, Qt::Orientation Orientation, int Role) const
{
    if (Orientation == Qt::Horizontal && Role == Qt::DisplayRole) {
        if (Section == colNickName)
            return QStringLiteral("Alias");
        if (Section == colEmail)
            return QStringLiteral("e-mail");
        // The check column has no header text.
        return QString();
    }
    return QAbstractTableModel::headerData(Section, Orientation, Role);
}

// ---- the dialog ----

TDialogOutLook::TDialogOutLook(TDMPrg *Prg) : TWinSuper(Prg, nullptr, Qt::Dialog)
{
    setObjectName(QStringLiteral("DialogOutLook"));
    setWindowTitle(QStringLiteral("Importa i contatti di un file vCard nel @crewNet"));
    resize(480, 420);

    auto *layout = new QVBoxLayout(ClientArea());
    PnlHeader = new THtmlLabel(ClientArea());
    PnlHeader->SetHTMLText(QString::fromUtf8(HeaderHtml));
    layout->addWidget(PnlHeader);

    TblOutLook = new TOutLookTable(this);
    GrdOutLook = new QTableView(ClientArea());
    GrdOutLook->setModel(TblOutLook);
    GrdOutLook->horizontalHeader()->hide();
    GrdOutLook->verticalHeader()->hide();
    GrdOutLook->horizontalHeader()->setSectionResizeMode(TOutLookTable::colImporta, QHeaderView::ResizeToContents);
    GrdOutLook->horizontalHeader()->setSectionResizeMode(TOutLookTable::colNickName, QHeaderView::Stretch);
    GrdOutLook->horizontalHeader()->setSectionResizeMode(TOutLookTable::colEmail, QHeaderView::Stretch);
    GrdOutLook->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                                QAbstractItemView::SelectedClicked);
    layout->addWidget(GrdOutLook, 1);

    // The label is a child of the grid's viewport, so it lies over the empty grid. UpdateEmptyText
    // sizes it to the viewport.
    LblEmpty = new QLabel(QStringLiteral("Nessun contatto trovato nel file vCard"),
                          GrdOutLook->viewport());
    LblEmpty->setAlignment(Qt::AlignCenter);
    LblEmpty->setWordWrap(true);
    // Both a reset and each inserted row can change whether the list is empty, so both refresh the
    // label.
    connect(TblOutLook, &QAbstractItemModel::modelReset, this, [this] { UpdateEmptyText(); });
    connect(TblOutLook, &QAbstractItemModel::rowsInserted, this, [this] { UpdateEmptyText(); });

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    BtnAggiungi = new QPushButton(QStringLiteral("Aggiungi"), ClientArea());
    BtnAnnulla = new QPushButton(QStringLiteral("Annulla"), ClientArea());
    buttons->addWidget(BtnAggiungi);
    buttons->addWidget(BtnAnnulla);
    layout->addLayout(buttons);
    connect(BtnAggiungi, &QPushButton::clicked, this, [this] { SetModalResult(mrOk); });
    connect(BtnAnnulla, &QPushButton::clicked, this, [this] { SetModalResult(mrCancel); });
    SetDefaultButton(BtnAggiungi);
    UpdateEmptyText();
}

void TDialogOutLook::UpdateEmptyText()
{
    // The label is hidden while the model is disabled: rowCount reports 0 then, and the label
    // would otherwise appear in the middle of a load.
    LblEmpty->setVisible(TblOutLook->rowCount() == 0 && !TblOutLook->ControlsDisabled());
    LblEmpty->resize(GrdOutLook->viewport()->size());
}

void TDialogOutLook::DoShow()
{
    TWinSuper::DoShow();
    // Refreshed after the base show, when the viewport has its shown size.
    UpdateEmptyText();
}

bool TDialogOutLook::LoadOutlookContacts()
{
    bool result = false;
    // Close then Open empties the list and reopens it, so Append accepts rows again and the keys
    // restart at 1.
    TblOutLook->Close();
    TblOutLook->Open();
    // Everything appended from here on falls inside a single model reset, which EnableControls
    // ends on both the normal and the error path.
    TblOutLook->DisableControls();
    ShowHourglass();
    // Lets the hourglass and the emptied grid paint before the file dialog and the reading start.
    QCoreApplication::processEvents();
    try {
        // ContactSourceFactory() returns an assignable slot. When nothing is installed, it is
        // filled with the vCard file picker, and that choice stays for later calls.
        if (!ContactSourceFactory())
            ContactSourceFactory() = PickVCardFile;
        std::unique_ptr<IContactSource> source = ContactSourceFactory()(this);
        if (source) {
            source->Open();
            const int count = source->Count();
            // Source records are numbered from 1 to Count inclusive.
            for (int i = 1; i <= count; ++i) {
                const QString name =
                    FirstOf(*source, i, {"FullName", "FirstName", "FullNameAndCompany", "LastNameAndFirstName", "Initials"});
                const QString email = FirstOf(*source, i, {"Email1Address", "Email2Address", "Email3Address"});
                // Contacts without any of the three addresses are skipped. Every appended row
                // starts unticked.
                if (!email.isEmpty())
                    TblOutLook->Append(false, name, email);
            }
            // A chosen source counts as success even when it held no contact with an address.
            result = true;
        }
    } catch (const std::exception &) {
        // The model is re-enabled before the message, so the grid shows whatever was appended
        // before the failure.
        TblOutLook->EnableControls();
        NudgeCursor();
        if (Prg())
            Prg()->ShowMessageBox(QStringLiteral("Impossibile caricare i contatti del file vCard!"),
                                  StringRes::sErrore, MB_ICONERROR);
        return false;
    }
    TblOutLook->EnableControls();
    NudgeCursor();
    return result;
}

bool ImportOutlookContacts(TDMPrg *Prg, TDMClientTVLO *Session)
{
    // Without a program module there is no dialog and nothing is added.
    if (!Prg)
        return false;
    // The fallback session can still be null. The dialog still runs, but no contact is added and
    // the report says 0.
    if (!Session)
        Session = dynamic_cast<TDMClientTVLO *>(Prg->Session());
    auto *dialog = TWinSuperForm::New<TDialogOutLook>(Prg);
    bool disabled = false;
    bool hourglass = false;
    try {
        dialog->AfterCreate();
        if (dialog->LoadOutlookContacts()) {
            // The dialog is centred on the available area of the primary screen.
            if (QScreen *screen = QGuiApplication::primaryScreen()) {
                const QRect area = screen->availableGeometry();
                dialog->move(area.center() - QPoint(dialog->width() / 2, dialog->height() / 2));
            }
            // Cancel, or a file with no usable contacts, ends the import without a report.
            if (dialog->ShowModal() == mrOk && !dialog->TblOutLook->IsEmpty()) {
                ShowHourglass();
                hourglass = true;
                TOutLookTable *list = dialog->TblOutLook;
                // Disabling makes the grid show no rows during the message boxes. Row and
                // RecordCount still read the stored rows.
                list->DisableControls();
                disabled = true;
                int added = 0;
                for (int i = 0; i < list->RecordCount(); ++i) {
                    const TOutLookRow row = list->Row(i);
                    // Rows that are unticked, or whose address was cleared in the grid, are passed
                    // over.
                    if (!row.Importa || row.Email.isEmpty())
                        continue;
                    const QString email = row.Email.trimmed();
                    // A bad address gets its own warning, and the loop goes on with the next row.
                    if (!IsValidEmail(email)) {
                        Prg->ShowMessageBox(StringRes::Format(QStringLiteral("e-mail \"%s\" NON corretta!"), {email}),
                                            StringRes::sErrore, MB_ICONWARNING);
                        continue;
                    }
                    QString alias = row.NickName.trimmed();
                    // An emptied alias falls back to the address itself.
                    if (alias.isEmpty())
                        alias = email;
                    // A row counts only when there is a session, the address still needs an
                    // invitation, and AddContact succeeds. For example, three ticked rows, one
                    // already known, give 2 when both adds succeed.
                    if (Session && Session->NeedsInvitation(email) && Session->AddContact(email, alias))
                        ++added;
                }
                // The count is reported even when it is 0.
                Prg->ShowMessageBox(QStringLiteral("%1 contatti e-mail importati con successo").arg(added),
                                    StringRes::sAttenzione, MB_ICONINFORMATION);
            }
        }
    } catch (const std::exception &) {
    }
    // The flags make the cleanup undo only what was actually done, also when an exception was
    // swallowed above.
    if (disabled)
        dialog->TblOutLook->EnableControls();
    if (hourglass)
        NudgeCursor();
    dialog->BeforeFree();
    TWinSuperForm::Free(dialog);
    return false;
}
