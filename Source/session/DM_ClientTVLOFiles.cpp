// The session's shared-space commands: listings, folders and files, transfers with SOAP
// attachments, locks and their renewal, sharing records, the owner check of another user's
// path, and the users list with its table.
#include "DM_ClientTVLO.h"

#include <QDir>
#include <QFileInfo>
#include <cerrno>
#include <unistd.h>

#include "PartFiles.h"
#include "StringRes.h"
#include "SysText.h"
#include "WSDLTavelo.h"

using namespace StringRes;

namespace {

using T = TPacketFieldType;

const QString sErroreLetturaDati = QStringLiteral("Errore di lettura dati");

// A "SHARED" text that reads as a document with that root.
bool IsSharedInfoText(const QString &Text)
{
    // The empty check comes first, so an empty reply is rejected without being parsed; the root
    // name must match exactly, letter case included.
    pugi::xml_document doc;
    return !Text.isEmpty() && LoadXMLDocument(Text, doc) && QLatin1String(doc.document_element().name()) == "SHARED";
}

// Fields of the folder listing table, in column order. The fourth value true marks clcImageIndex
// as calculated, so LoadFromPacket and AppendRow never fill it and CalcFields sets it from
// TipoFile and IsShared.
QList<TMemTable::TField> ArchivioFields()
{
    return {
        {QStringLiteral("IdFile"), T::Integer},
        {QStringLiteral("IdParent"), T::Integer},
        {QStringLiteral("FileName"), T::WideString, 255},
        {QStringLiteral("TipoFile"), T::Integer},
        {QStringLiteral("IsFolder"), T::Boolean},
        {QStringLiteral("Stato"), T::String, 50},
        {QStringLiteral("SpazioUsato"), T::Integer},
        {QStringLiteral("DataOraModifica"), T::DateTime},
        {QStringLiteral("DataOraReadOnly"), T::DateTime},
        {QStringLiteral("ReadOnly"), T::Boolean},
        {QStringLiteral("IsShared"), T::Boolean},
        {QStringLiteral("Dimensione"), T::Integer},
        {QStringLiteral("Info"), T::Memo},
        {QStringLiteral("clcImageIndex"), T::Integer, 0, true},
    };
}

// Fields of the users table. Stato, clcTipoUtente and clcUtenteAttivo are marked calculated, so a
// packet's Stato column is not taken; TUtentiTable::CalcFields derives them from Flags and
// AuthType.
QList<TMemTable::TField> UtentiFields()
{
    return {
        {QStringLiteral("IdUtente"), T::AutoInc},
        {QStringLiteral("NomeUtente"), T::String, 50},
        {QStringLiteral("Enable"), T::Boolean},
        {QStringLiteral("AuthType"), T::Integer},
        {QStringLiteral("Password"), T::String, 50},
        {QStringLiteral("DataOra"), T::DateTime},
        {QStringLiteral("Stato"), T::String, 50, true},
        {QStringLiteral("Flags"), T::Integer},
        {QStringLiteral("Gruppo"), T::String, 30},
        {QStringLiteral("RagioneSociale"), T::String, 100},
        {QStringLiteral("Indirizzo"), T::String, 100},
        {QStringLiteral("CAP"), T::String, 10},
        {QStringLiteral("Citta"), T::String, 50},
        {QStringLiteral("Provincia"), T::String, 4},
        {QStringLiteral("Paese"), T::String, 50},
        {QStringLiteral("Telefono"), T::String, 25},
        {QStringLiteral("Fax"), T::String, 25},
        {QStringLiteral("Email"), T::String, 255},
        {QStringLiteral("clcTipoUtente"), T::String, 100, true},
        {QStringLiteral("clcUtenteAttivo"), T::Boolean, 0, true},
    };
}

// %1 is the name as the server gives it, %2 the name LocalFileInFolder made for the local disk.
const QString sNomeFileMappato =
    QStringLiteral("Il nome \"%1\" non è ammesso dal disco locale: il file è copiato come \"%2\".");
const QString sFileNonSalvato = QStringLiteral("Impossibile salvare il file \"%1\"!");
// Used by DownloadFile when the service accepted the command but no attachment content arrived,
// including when no attachment was made because the target folder does not exist.
const QString sFileNonRicevuto = QStringLiteral("Il server non ha inviato il file \"%1\"!");

} // namespace

// ---- in-memory tables ----

TMemTable::TMemTable(QList<TField> Fields, QObject *Parent) : QAbstractTableModel(Parent), FFields(std::move(Fields)) {}

// Linear search ignoring letter case; the first field with that name wins, and -1 lets At, Set and
// AppendRow skip unknown names.
int TMemTable::FieldIndex(const QString &Name) const
{
    for (int i = 0; i < FFields.size(); ++i)
        if (FFields[i].Name.compare(Name, Qt::CaseInsensitive) == 0)
            return i;
    return -1;
}

// Every change of rows goes between BeginChange and EndChange. While controls are disabled no
// reset is begun; the pending flag makes the last EnableControls send one reset instead.
void TMemTable::BeginChange()
{
    if (FDisabled == 0)
        beginResetModel();
    else
        FResetPending = true;
}

void TMemTable::EndChange()
{
    // RowsChanged runs even while disabled, so derived lookups such as the archive index always
    // match the current rows.
    RowsChanged();
    if (FDisabled == 0)
        endResetModel();
}

void TMemTable::CreateDataSet()
{
    // Opens the table with no rows; rows already there are dropped.
    BeginChange();
    FRows.clear();
    FOpen = true;
    EndChange();
}

void TMemTable::Close()
{
    BeginChange();
    FRows.clear();
    FOpen = false;
    EndChange();
}

void TMemTable::LoadFromPacket(const TDataPacket &Packet)
{
    // Column map: for each own field, the packet column of the same name, or -1 when the field is
    // calculated or the packet has no such column; those fields stay null until CalcFields.
    QList<int> source(FFields.size(), -1);
    for (int f = 0; f < FFields.size(); ++f)
        if (!FFields[f].Calculated)
            source[f] = Packet.FieldIndex(FFields[f].Name);
    // Rows are built apart and swapped in at once, so the views are reset only once and a throw
    // while building leaves the old rows in place.
    QList<QList<QVariant>> rows;
    rows.reserve(Packet.Rows.size());
    for (const QList<QVariant> &in : Packet.Rows) {
        QList<QVariant> row(FFields.size());
        // A packet row shorter than the map leaves its last fields null.
        for (int f = 0; f < FFields.size(); ++f)
            if (source[f] >= 0 && source[f] < in.size())
                row[f] = in[source[f]];
        CalcFields(row);
        rows.append(std::move(row));
    }
    BeginChange();
    FRows = std::move(rows);
    FOpen = true;
    EndChange();
}

int TMemTable::AppendRow(const QHash<QString, QVariant> &Values)
{
    // On a closed table nothing is added and -1 is returned. Values are matched to fields by name
    // without regard to case; unknown names and calculated fields are ignored, and CalcFields
    // fills the latter. The result is the new last row's index.
    if (!FOpen)
        return -1;
    QList<QVariant> row(FFields.size());
    for (auto it = Values.constBegin(); it != Values.constEnd(); ++it) {
        const int f = FieldIndex(it.key());
        if (f >= 0 && !FFields[f].Calculated)
            row[f] = it.value();
    }
    CalcFields(row);
    BeginChange();
    FRows.append(std::move(row));
    EndChange();
    return int(FRows.size()) - 1;
}

QVariant TMemTable::At(const QList<QVariant> &Row, const QString &Field) const
{
    // An unknown field or a row shorter than the field list gives a null value rather than an
    // error; Set likewise does nothing in those cases.
    const int f = FieldIndex(Field);
    return f >= 0 && f < Row.size() ? Row[f] : QVariant();
}

void TMemTable::Set(QList<QVariant> &Row, const QString &Field, const QVariant &Value) const
{
    const int f = FieldIndex(Field);
    if (f >= 0 && f < Row.size())
        Row[f] = Value;
}

QVariant TMemTable::Value(int Row, const QString &Field) const
{
    // A row out of range gives a null value.
    if (Row < 0 || Row >= FRows.size())
        return {};
    return At(FRows[Row], Field);
}

void TMemTable::DisableControls()
{
    // Calls nest: each DisableControls needs one EnableControls.
    ++FDisabled;
}

void TMemTable::EnableControls()
{
    // An enable without a matching disable is ignored, so the count never goes below zero.
    if (FDisabled == 0)
        return;
    // The reset is sent only if some change happened while disabled; otherwise the views are not
    // disturbed.
    if (--FDisabled == 0 && FResetPending) {
        FResetPending = false;
        beginResetModel();
        endResetModel();
    }
}

int TMemTable::rowCount(const QModelIndex &Parent) const
{
    // Flat table: a valid parent has no children.
    return Parent.isValid() ? 0 : int(FRows.size());
}

int TMemTable::columnCount(const QModelIndex &Parent) const
{
    return Parent.isValid() ? 0 : int(FFields.size());
}

QVariant TMemTable::DisplayValue(int Row, int Field) const
{
    return FRows[Row][Field];
}

QVariant TMemTable::data(const QModelIndex &Index, int Role) const
{
    // isValid already rules out a negative row or column; the upper bounds guard against an index
    // that outlived a change of rows.
    if (!Index.isValid() || Index.row() >= FRows.size() || Index.column() >= FFields.size())
        return {};
    // Display goes through DisplayValue, while EditRole returns the stored value as is; other
    // roles give nothing.
    if (Role == Qt::DisplayRole)
        return DisplayValue(Index.row(), Index.column());
    if (Role == Qt::EditRole)
        return FRows[Index.row()][Index.column()];
    return {};
}

QVariant TMemTable::headerData(int Section, Qt::Orientation Orientation, int Role) const
{
    // Horizontal headers show the field names; every other case falls back to the base class.
    if (Orientation == Qt::Horizontal && Role == Qt::DisplayRole && Section >= 0 && Section < FFields.size())
        return FFields[Section].Name;
    return QAbstractTableModel::headerData(Section, Orientation, Role);
}

// ---- TblArchivio ----

const QString TArchivioTable::IndexName = QStringLiteral("Primario");

TArchivioTable::TArchivioTable(QObject *Parent) : TMemTable(ArchivioFields(), Parent) {}

QVariant ArchivioImageIndex(int TipoFile, bool IsShared)
{
    // Maps TipoFile to an image index of the listing. For -2 the index depends on IsShared (7 when
    // shared, else 0), and a type not listed gives a null value, so no image.
    switch (TipoFile) {
    case -4:
        return 6;
    case -3:
        return 7;
    case -2:
        return IsShared ? 7 : 0;
    case 0:
        return 2;
    case 1:
        return 3;
    case 2:
        return 1;
    case 7:
        return 5;
    default:
        return {};
    }
}

void TArchivioTable::CalcFields(QList<QVariant> &Row) const
{
    const QVariant tipo = At(Row, QStringLiteral("TipoFile"));
    // A null TipoFile leaves clcImageIndex null instead of mapping it as type 0.
    Set(Row, QStringLiteral("clcImageIndex"),
        tipo.isNull() ? QVariant() : ArchivioImageIndex(tipo.toInt(), At(Row, QStringLiteral("IsShared")).toBool()));
}

void TArchivioTable::RowsChanged()
{
    // Rebuilt after every change. Rows go from last to first, so when two rows share an (IdFile,
    // IdParent) pair the earlier row is inserted last and is the one FindKey finds. Null ids
    // convert to 0.
    FIndex.clear();
    for (int r = RecordCount() - 1; r >= 0; --r) {
        const QList<QVariant> &row = RowValues(r);
        FIndex.insert({At(row, QStringLiteral("IdFile")).toInt(), At(row, QStringLiteral("IdParent")).toInt()}, r);
    }
}

int TArchivioTable::FindKey(int IdFile, int IdParent) const
{
    // -1 when no row has that pair.
    return FIndex.value({IdFile, IdParent}, -1);
}

int TArchivioTable::FindFile(int IdFile) const
{
    // Linear scan ignoring IdParent; the first row wins. Rows with a null IdFile are skipped, so
    // an id of 0 never matches a row that has none.
    for (int r = 0; r < RecordCount(); ++r)
        if (!IsNull(r, QStringLiteral("IdFile")) && Value(r, QStringLiteral("IdFile")).toInt() == IdFile)
            return r;
    return -1;
}

// ---- TblUtenti ----

TUtentiTable::TUtentiTable(QObject *Parent) : TMemTable(UtentiFields(), Parent) {}

QString UtenteStatoText(int Flags)
{
    // Builds the Stato text from Flags. Both flags set give "CONNESSO (Amministrazione\Lumeno)",
    // one flag gives just that name in the brackets, and neither gives "NON CONNESSO".
    QStringList parts;
    if (Flags & UserFlagAmministrazione)
        parts << QStringLiteral("Amministrazione");
    if (Flags & UserFlagLumeno)
        parts << QStringLiteral("Lumeno");
    const QString result = parts.join(QLatin1Char('\\'));
    return result.isEmpty() ? QStringLiteral("NON CONNESSO") : QStringLiteral("CONNESSO (%1)").arg(result);
}

bool UtenteAttivo(int Flags)
{
    // A user is active unless the disabled flag is set, so a null Flags, read as 0, counts as
    // active.
    return (Flags & UserFlagDisabled) == 0;
}

void TUtentiTable::CalcFields(QList<QVariant> &Row) const
{
    const int flags = At(Row, QStringLiteral("Flags")).toInt(); // null counts as 0
    Set(Row, QStringLiteral("Stato"), UtenteStatoText(flags));
    Set(Row, QStringLiteral("clcUtenteAttivo"), UtenteAttivo(flags));
    // A null AuthType gives an empty type text instead of the text for type 0.
    const QVariant kind = At(Row, QStringLiteral("AuthType"));
    Set(Row, QStringLiteral("clcTipoUtente"), kind.isNull() ? QString() : AuthTypeText(TAuthType(kind.toInt())));
}

// ---- pure helpers ----

QString ExtractPathOwner(const QString &Path)
{
    // The path is split at backslashes. A leading PathPrefixTavelo part is skipped, then a
    // FolderCrewNet part right after it, and the next part is the owner:
    // PathPrefixTavelo\FolderCrewNet\ann@host\doc.txt gives "ann@host". When the first part is not
    // the prefix it is returned at once, so FolderCrewNet is only skipped in second place.
    const QStringList parts = Path.split(QLatin1Char('\\'));
    for (int i = 0; i < parts.size(); ++i) {
        if (i == 0 && parts[i] == PathPrefixTavelo)
            continue;
        if (i == 1 && parts[i] == FolderCrewNet)
            continue;
        return parts[i];
    }
    // Reached only when every part was skipped.
    return QString();
}

QString LockedFilesText(const QStringList &Paths)
{
    // Every path, the last included, is followed by CR LF; an empty list gives an empty text.
    QString text;
    for (const QString &p : Paths)
        text += p + QStringLiteral("\r\n");
    return text;
}

namespace {

// The longest name, in bytes, that the file system of Folder takes.
qsizetype NameMaxOf(const QString &Folder)
{
    // pathconf gives -1 when it cannot tell the limit; 255 is then used.
    const long max = ::pathconf(QFile::encodeName(Folder).constData(), _PC_NAME_MAX);
    return max > 0 ? qsizetype(max) : 255;
}

// Name cut to at most Max bytes of the local encoding at a character's end, its extension (a
// short one) kept.
QString ShortenedName(const QString &Name, qsizetype Max)
{
    const auto bytes = [](const QString &Text) { return QFile::encodeName(Text).size(); };
    QString ext;
    const qsizetype dot = Name.lastIndexOf(QLatin1Char('.'));
    // The extension is kept only when the dot is not the first character, it spans at most 16
    // characters and takes fewer than half the allowed bytes. Example: a 300-character ASCII name
    // ending in ".pdf" with Max 255 keeps ".pdf" and cuts the base to 251 characters.
    if (dot > 0 && Name.size() - dot <= 16 && bytes(Name.mid(dot)) < Max / 2)
        ext = Name.mid(dot);
    QString base = Name.left(Name.size() - ext.size());
    // One UTF-16 unit is chopped at a time. When that leaves a high surrogate at the end, its low
    // half was just cut, so it goes too and no character is split.
    while (!base.isEmpty() && bytes(base) + bytes(ext) > Max) {
        base.chop(1);
        if (!base.isEmpty() && base.back().isHighSurrogate())
            base.chop(1);
    }
    return base + ext;
}

} // namespace

bool LocalFileInFolder(const QString &Folder, const QString &Name, QString &LocalFile, QString &Notice)
{
    // Both outputs are cleared first, so Notice is empty on failure and whenever the name needed
    // no change.
    LocalFile.clear();
    Notice.clear();
    // With no folder the result is false and there is no local file.
    if (Folder.isEmpty())
        return false;
    // Linux takes any name but one with a "/" or a NUL, "." and "..", and one longer than its
    // file system allows: those are mapped to a name it takes, which stays inside the folder.
    QString local = Name;
    for (QChar &c : local)
        if (c == QLatin1Char('/') || c.unicode() == 0)
            c = QLatin1Char('_');
    // An empty name becomes "_", "." becomes "_." and ".." becomes "_..".
    if (local.isEmpty() || local == QLatin1String(".") || local == QLatin1String(".."))
        local.prepend(QLatin1Char('_'));
    // The folder is made absolute and cleaned, so the name limit is asked of the real folder and
    // the joined path has a single separator.
    const QString folder = QDir::cleanPath(QDir(Folder).absolutePath());
    const qsizetype max = NameMaxOf(folder);
    if (QFile::encodeName(local).size() > max)
        local = ShortenedName(local, max);
    LocalFile = folder + QLatin1Char('/') + local;
    // The notice tells the user of any change, whether from replaced characters, the added prefix
    // or shortening.
    if (local != Name)
        Notice = sNomeFileMappato.arg(Name, local);
    return true;
}

namespace {

// After a failed write of a local file: its reason where the system gave one worth telling.
QString LocalWriteReason()
{
    // Reads errno, so it must be called right after the failed write, before anything else can set
    // it.
    QString fault = LocalWriteFault(errno);
    // With no reason worth telling the result is empty, and the message it is appended to stays as
    // it is.
    if (fault.isEmpty())
        return fault;
    // Example: a reason "no space left" is returned as CR LF, then "No space left.", so it starts
    // a new line of the message.
    fault[0] = fault[0].toUpper();
    return QStringLiteral("\r\n") + fault + QLatin1Char('.');
}

} // namespace

// ---- the commands ----

bool TDMClientTVLO::RunFilesCommand(TTypeCommandTVLO Command, const QString &P1, const QString &P2, bool ShowInfo)
{
    // Shared body of the simple commands. The command's info message is shown only when ShowInfo
    // is set, but a thrown error is always shown, and the result is then false.
    try {
        TCommandTVLO c;
        RunContactCommand(c, Command, P1, P2);
        if (ShowInfo)
            ShowCommandMessage(c.TiqInfo, cmkInformation);
        // The service's own result, not merely whether the call went through.
        return c.TiqResult;
    } catch (const std::exception &e) {
        ShowCommandMessage(MessageOf(e), cmkInformation);
        return false;
    }
}

bool TDMClientTVLO::ListFolder(QString &Listing, const QString &Folder)
{
    try {
        TCommandTVLO c;
        // ContactUserNames reloads the contacts first when the table is empty.
        RunContactCommand(c, ecFilesDir, Folder, ContactUserNames(QStringLiteral("\r")));
        // The listing is taken even when the result is false.
        Listing = c.TiqParam1;
        ShowCommandMessage(c.TiqInfo, cmkInformation);
        return c.TiqResult;
    } catch (const std::exception &e) {
        ShowCommandMessage(MessageOf(e), cmkInformation);
        return false;
    }
}

bool TDMClientTVLO::ListAllUsersFolders(QString &Listing)
{
    try {
        TCommandTVLO c;
        // The same exchange as ListFolder, but with no folder and no contact names.
        RunContactCommand(c, ecFilesAllUserDir);
        Listing = c.TiqParam1;
        ShowCommandMessage(c.TiqInfo, cmkInformation);
        return c.TiqResult;
    } catch (const std::exception &e) {
        ShowCommandMessage(MessageOf(e), cmkInformation);
        return false;
    }
}

bool TDMClientTVLO::MakeDirectory(const QString &Path)
{
    return RunFilesCommand(ecFilesMakeDirectory, Path);
}

bool TDMClientTVLO::RenameDirectory(const QString &OldPath, const QString &NewPath)
{
    return RunFilesCommand(ecFilesRenameDirectory, OldPath, NewPath);
}

bool TDMClientTVLO::DeleteDirectory(const QString &Path)
{
    return RunFilesCommand(ecFilesDeleteDirectory, Path);
}

bool TDMClientTVLO::RenameFile(const QString &OldPath, const QString &NewPath)
{
    return RunFilesCommand(ecFilesRenameFile, OldPath, NewPath);
}

bool TDMClientTVLO::DeleteFile(const QString &Path)
{
    return RunFilesCommand(ecFilesDeleteFile, Path);
}

bool TDMClientTVLO::CheckOperation()
{
    // Sends the operation check with an empty first parameter, showing the service's info message.
    return RunFilesCommand(ecCtrlOperation, QString());
}

bool TDMClientTVLO::CanWrite(const QString &Path, bool Silent)
{
    // Silent only hides the service's info message; a thrown error is still shown.
    return RunFilesCommand(ecFilesCanWrite, Path, QString(), !Silent);
}

bool TDMClientTVLO::ExchangeSharing(TSharedInfo &Shared, TActionInfo Action)
{
    try {
        // Action is written into the caller's record before sending and stays there even when the
        // exchange fails.
        Shared.Info = Action;
        TCommandTVLO c;
        // The contact names are joined by ";" here, unlike the "\r" used for a listing and a
        // download.
        RunContactCommand(c, ecFilesShared, SharedInfoToXML(Shared), ContactUserNames(QStringLiteral(";")));
        ShowCommandMessage(c.TiqInfo, cmkInformation);
        if (!c.TiqResult)
            return false;
        // A reply that cannot be read leaves the record as sent, and the exchange failed.
        if (!IsSharedInfoText(c.TiqParam1)) {
            ShowCommandMessage(sErroreLetturaDati, cmkInformation);
            return false;
        }
        // The reply is read into a freshly initialized record, so any field it lacks takes its
        // initial value rather than the one sent. Only then is the caller's record replaced.
        TSharedInfo reply;
        InitSharedInfo(reply, QString());
        SharedInfoFromXML(reply, c.TiqParam1);
        Shared = reply;
        return true;
    } catch (const std::exception &e) {
        ShowCommandMessage(MessageOf(e), cmkInformation);
        return false;
    }
}

// ---- owner of a path ----

bool TDMClientTVLO::IsForeignPath(const QString &Path, QString &Owner) const
{
    // Both sides are compared in lower case. An owner without "@" is never taken for another user,
    // so a path whose first part names no account passes as the user's own.
    Owner = ExtractPathOwner(Path).toLower();
    return Owner != FAuthInfo.NomeUtente.toLower() && Owner.contains(QLatin1Char('@'));
}

bool TDMClientTVLO::IsConfirmedContact(const QString &Owner)
{
    // An empty table is reloaded first, so the check does not fail just because the contacts were
    // never read.
    if (TblWorkGroupUsers.IsEmpty())
        RefreshContacts();
    const int row = TblWorkGroupUsers.IndexOfUserName(Owner);
    if (row < 0)
        return false;
    const int status = TblWorkGroupUsers.Row(row).status;
    // Only a row whose status lies in 0 to 4 counts; a contact found with any other status is
    // refused.
    return status >= 0 && status <= 4;
}

bool TDMClientTVLO::CheckOwner(const QString &RemotePath)
{
    QString owner;
    // Own paths pass without the contacts being looked at; only another user's path must belong to
    // a contact in the accepted range.
    if (IsForeignPath(RemotePath, owner) && !IsConfirmedContact(owner)) {
        ShowCommandMessage(sUtenteNonCrewNet, cmkInformation);
        return false;
    }
    return true;
}

// ---- transfers ----

bool TDMClientTVLO::BeginTransfer(TCommandTVLO &C, TTypeCommandTVLO Command, const QString &RemotePath,
                                  const QString &CheckText, const QString &RunText)
{
    // The first wait message shows during the owner check, the second once the command is being
    // prepared.
    PrgWindowSide()->UpdateWaitMessage(CheckText);
    if (!CheckOwner(RemotePath))
        return false;
    PrgWindowSide()->UpdateWaitMessage(RunText);
    // The command is cleared before being filled, so nothing of an earlier use of C goes with it.
    ClearCommand(C);
    CopyAuthInfo(C.AuthInfo, FAuthInfo);
    CopyAppInfoOld(C.AppInfo, FAppInfo);
    C.Command = Command;
    C.TiqParam1 = RemotePath;
    return true;
}

bool TDMClientTVLO::SendTransfer(TCommandTVLO &C, TSOAPAttachment *&Attachment)
{
    // The text goes in as the command and comes back as the reply. The attachment pointer is
    // passed by reference, so the service call may fill or replace it.
    AnsiString text = CommandToXML(C);
    GetService()->CommandAttachmentTVLO(text, Attachment);
    TCommandTVLO reply;
    ReadReply(reply, text);
    // C is replaced by the whole reply, and the reply's auth info is copied back to the session
    // for the next commands.
    C = reply;
    CopyAuthInfo(FAuthInfo, C.AuthInfo);
    return C.TiqResult;
}

bool TDMClientTVLO::DownloadFile(const QString &RemotePath, const QString &LocalFile, TFileProperties &Props)
{
    bool result = false;
    // The service takes the document in use when it sends it; a transfer broken off may have
    // been sent.
    bool mayHoldLock = false;
    TSOAPAttachment *attachment = nullptr;
    try {
        TCommandTVLO c;
        // False here comes from the owner check; nothing was sent, so no unlock is due.
        if (!BeginTransfer(c, ecFilesOpenFile, RemotePath, sControlloPermessiDownload, sDownloadInCorso))
            return false;
        c.TiqParam2 = ContactUserNames(QStringLiteral("\r"));
        // The received file waits next to its target, so that putting it in place is a rename.
        const QString folder = QFileInfo(LocalFile).absolutePath();
        // Without an existing target folder no attachment is made, and an accepted reply then ends
        // as not received.
        if (QFileInfo(folder).isDir()) {
            attachment = new TSOAPAttachment;
            attachment->SetCacheFolder(folder);
        }
        // Set before sending, so a throw during the call still counts as possibly locked. After
        // the call, only an accepted command may hold the document.
        mayHoldLock = true;
        result = SendTransfer(c, attachment);
        mayHoldLock = result;
        TFileProperties props;
        InitFileProperties(props, QString());
        // The properties are read and returned even when the command failed.
        FilePropertiesFromXML(props, c.TiqParam2);
        Props = props;
        ShowCommandMessage(c.TiqInfo, cmkInformation);
        if (result) {
            PrgWindowSide()->UpdateWaitMessage(sAccessoInCorso);
            if (!attachment || !attachment->HasContent()) {
                result = false;
                ShowCommandMessage(sFileNonRicevuto.arg(RemotePath), cmkInformation);
            } else if (errno = 0; !attachment->SaveToFile(LocalFile)) {
                result = false;
                ShowCommandMessage(sFileNonSalvato.arg(QDir::toNativeSeparators(LocalFile)) + LocalWriteReason(),
                                   cmkInformation);
            }
        }
    } catch (const std::exception &e) {
        result = false;
        ShowCommandMessage(MessageOf(e), cmkInformation);
    }
    delete attachment; // discards a received file that was not saved
    // The service took the document in use for a file that never arrived: it is let go at
    // once, unless the user held it already.
    if (mayHoldLock && !result && !FLockedFiles.contains(RemotePath, Qt::CaseInsensitive)) {
        try {
            TCommandTVLO c;
            // Any error from this unlock is ignored, and its info message is not shown.
            RunContactCommand(c, ecFilesUnlock, RemotePath);
        } catch (const std::exception &) {
            // the lock runs out by itself
        }
    }
    return result;
}

bool TDMClientTVLO::UploadFile(const QString &RemotePath, const QString &LocalFile, int FileType, const QString &Info)
{
    bool result = false;
    TSOAPAttachment *attachment = nullptr;
    try {
        TCommandTVLO c;
        if (!BeginTransfer(c, ecFilesSaveFile, RemotePath, sControlloPermessiUpload, sUploadInCorso))
            return false;
        TFileProperties props;
        // The properties start from the remote path and carry the caller's file type and info text
        // to the service, as XML in the second parameter.
        InitFileProperties(props, RemotePath);
        props.TipoFile = FileType;
        props.Info = Info;
        c.TiqParam2 = FilePropertiesToXML(props);
        attachment = new TSOAPAttachment;
        attachment->SetSourceFile(LocalFile);
        // Kept so the attachment sent is still freed if the call puts another object in its place;
        // whatever is left in attachment is deleted at the end.
        TSOAPAttachment *sent = attachment;
        result = SendTransfer(c, attachment);
        if (attachment != sent) // never expected: the reply carried a file of its own
            delete sent;
        ShowCommandMessage(c.TiqInfo, cmkInformation);
    } catch (const std::exception &e) {
        result = false;
        ShowCommandMessage(MessageOf(e), cmkInformation);
    }
    // Reached after BeginTransfer on every path, a thrown error included.
    delete attachment;
    return result;
}

// ---- locks ----

bool TDMClientTVLO::LockFile(const QString &Path, bool Remember)
{
    // Remember false is for renewals, whose path is already listed; a failed lock never adds the
    // path.
    const bool result = RunFilesCommand(ecFilesLock, Path);
    if (result && Remember)
        AddLockedFile(Path);
    return result;
}

void TDMClientTVLO::UnlockFile(const QString &Path, bool Forget)
{
    try {
        TCommandTVLO c;
        // The path is forgotten when RunContactCommand returns true, whatever c.TiqResult says; a
        // thrown error keeps it listed.
        const bool called = RunContactCommand(c, ecFilesUnlock, Path);
        ShowCommandMessage(c.TiqInfo, cmkInformation);
        if (called && Forget)
            RemoveLockedFile(Path);
    } catch (const std::exception &e) {
        ShowCommandMessage(MessageOf(e), cmkInformation);
    }
}

void TDMClientTVLO::AddLockedFile(const QString &Path)
{
    // Each path is kept once, whatever its letter case; the timer runs while any path is listed.
    if (!FLockedFiles.contains(Path, Qt::CaseInsensitive))
        FLockedFiles.append(Path);
    if (FLockedFiles.isEmpty())
        TimerReadOnly.stop();
    else if (!TimerReadOnly.isActive())
        TimerReadOnly.start();
}

void TDMClientTVLO::RemoveLockedFile(const QString &Path)
{
    // Only the first match is removed, ignoring case; AddLockedFile keeps no duplicates.
    for (qsizetype i = 0; i < FLockedFiles.size(); ++i)
        if (FLockedFiles[i].compare(Path, Qt::CaseInsensitive) == 0) {
            FLockedFiles.removeAt(i);
            break;
        }
    if (FLockedFiles.isEmpty())
        TimerReadOnly.stop();
    else if (!TimerReadOnly.isActive())
        TimerReadOnly.start();
}

void TDMClientTVLO::RenewLocks()
{
    // All listed paths go in one lock command, one per line, without being added to the list
    // again.
    if (!FLockedFiles.isEmpty())
        LockFile(LockedFilesText(FLockedFiles), false);
}

// ---- users ----

bool TDMClientTVLO::GetUserList(QString &Text)
{
    try {
        TCommandTVLO c;
        // Text is sent as the first parameter and is replaced by the reply's, even when the result
        // is false.
        RunContactCommand(c, ecUserList, Text);
        // The server summary is updated only from an accepted reply.
        if (c.TiqResult)
            ServerSummaryFromXML(FServerSummary, c.TiqParam2);
        Text = c.TiqParam1;
        ShowCommandMessage(c.TiqInfo, cmkInformation);
        return c.TiqResult;
    } catch (const std::exception &e) {
        ShowCommandMessage(MessageOf(e), cmkInformation);
        return false;
    }
}

bool TDMClientTVLO::RefreshUsers()
{
    // Disabled before any change and enabled again by the guard's destructor on every exit, a
    // thrown error included, so the views get a single reset at the end.
    TblUtenti.DisableControls();
    struct TEnable
    {
        TUtentiTable &Table;
        ~TEnable() { Table.EnableControls(); }
    } enable{TblUtenti};
    // Close and then CreateDataSet leave the table open with no rows before the list is asked for.
    TblUtenti.Close();
    TblUtenti.CreateDataSet();
    // The session's own user name goes as the request text.
    QString text = FAuthInfo.NomeUtente;
    if (GetUserList(text)) {
        try {
            TDataPacket packet;
            // The packet is parsed before the table is touched, and LoadFromPacket swaps rows in
            // only once they are all built.
            DataPacketFromParam(text, packet);
            TblUtenti.LoadFromPacket(packet);
        } catch (const std::exception &e) {
            // An unreadable packet leaves the table closed, as a failed load does.
            TblUtenti.Close();
            ShowCommandMessage(MessageOf(e), cmkInformation);
        }
    }
    // The result is whether the table ended open.
    return TblUtenti.IsOpen();
}
