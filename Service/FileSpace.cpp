// The shared file space: paths, rights, files, folders, locks and sharing.
#include "FileSpace.h"
#include "ServiceDb.h"
#include "SqlExec.h"
#include "ServiceLog.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSqlError>
#include <QSqlQuery>
#include <QtDebug>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

namespace {

// fsync of a file or a folder; false when it cannot be done.
bool SyncToDisk(const QString &Path, bool Folder)
{
    // O_DIRECTORY makes the open fail when a folder is asked for and Path is not one; an fsync of
    // a folder's descriptor puts its entries, such as a rename, on the disk.
    const int fd = ::open(QFile::encodeName(Path).constData(), O_RDONLY | O_CLOEXEC | (Folder ? O_DIRECTORY : 0));
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// IsStaged knows a staged upload by this prefix together with its place in the contents folder.
const QString kStagedPrefix = QStringLiteral("s-"); // a staged upload's content name

QString newContentName(const QString &Prefix)
{
    // Prefix followed by a random 64-bit number as 16 hex digits padded with zeros, so a save of
    // node 12 gets "12-" and sixteen digits.
    return Prefix + QStringLiteral("%1").arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'));
}

// Replies for the user; %1 is the path or name concerned, and in kLocked and kFolderLocked %2 is
// the address of the lock's holder.
const QString kBadPath = QStringLiteral("Il percorso \"%1\" non è valido.");
const QString kNotFound = QStringLiteral("Il percorso \"%1\" non esiste.");
const QString kNoRead = QStringLiteral("Accesso negato: non hai il permesso di lettura su \"%1\".");
const QString kNoWrite = QStringLiteral("Accesso negato: non hai il permesso di scrittura su \"%1\".");
const QString kExists = QStringLiteral("Esiste già un file o una cartella di nome \"%1\".");
const QString kLocked = QStringLiteral("Il documento \"%1\" è in uso da parte di %2.");
const QString kFolderLocked = QStringLiteral("La cartella \"%1\" contiene un documento in uso da parte di %2.");
const QString kNotEmpty = QStringLiteral("La cartella \"%1\" non è vuota.");
const QString kFixedFolder = QStringLiteral("La cartella \"%1\" non può essere rinominata né eliminata.");
const QString kNotAFile = QStringLiteral("\"%1\" non è un file.");
const QString kNotAFolder = QStringLiteral("\"%1\" non è una cartella.");
const QString kSameFolder = QStringLiteral("Il nuovo nome deve restare nella stessa cartella di \"%1\".");
const QString kNoUpload = QStringLiteral("Nessun file ricevuto.");
const QString kBadFileInfo = QStringLiteral("Le proprietà del file non sono valide.");
const QString kNoContent = QStringLiteral("Il contenuto del file \"%1\" non è disponibile.");
const QString kNotOwner = QStringLiteral("Solo il proprietario può gestire la condivisione di \"%1\".");
const QString kNotShareable = QStringLiteral("La cartella \"%1\" non può essere condivisa.");
const QString kBadAction = QStringLiteral("Azione di condivisione non valida.");
const QString kCannotWrite = QStringLiteral("In \"%1\" non si possono salvare file.");
const QString kInternal = QStringLiteral("Errore interno del servizio.");
const QString kUnknownCommand = QStringLiteral("Comando non gestito.");
const QString kIdsExhausted = QStringLiteral("Lo spazio @crewDrive non può contenere altri elementi.");

// Components of a path: no empty one, no "." or "..", no "/" and no control character (NUL
// included; CR and LF would also break the lock renewal list, one path a line).
bool validComponent(const QString &C)
{
    // Names are at most 255 UTF-16 units; "." and ".." are refused as names outright.
    if (C.isEmpty() || C == u"." || C == u".." || C.size() > 255)
        return false;
    for (const QChar ch : C)
        if (ch == u'/' || ch.unicode() < 0x20)
            return false;
    return true;
}

QString nameKey(const QString &Name)
{
    // Names compare case-folded: name_key holds this form, and the table's UNIQUE (owner_id,
    // parent_id, name_key) makes "Doc" and "DOC" one name in one folder.
    return Name.toCaseFolded();
}

} // namespace

// ---- SQL ----

TSqlQuery TFileSpace::SqlExec(const QSqlDatabase &Db, const QString &Sql, const QList<QVariant> &Binds)
{
    return SqlExecBound(Db, Sql, Binds);
}

// Begins a transaction or throws; unless Commit succeeds, the destructor rolls it back, so an
// early return or an exception between the two undoes every write made in it.
TFileSpace::TSqlTransaction::TSqlTransaction(QSqlDatabase Db) : FDb(Db)
{
    if (!FDb.transaction())
        throw Exception(QStringLiteral("SQL: %1").arg(FDb.lastError().text()));
    FOpen = true;
}

TFileSpace::TSqlTransaction::~TSqlTransaction()
{
    if (FOpen)
        FDb.rollback();
}

void TFileSpace::TSqlTransaction::Commit()
{
    // A failed commit throws with FOpen still true, so the destructor still rolls back.
    if (!FDb.commit())
        throw Exception(QStringLiteral("SQL: %1").arg(FDb.lastError().text()));
    FOpen = false;
}

// ---- set-up ----

TFileSpace::TFileSpace(const QString &DataDir, const QString &DbConnection, const IAccountDirectory &Accounts,
                       int LockSeconds)
    : FDataDir(DataDir), FDbConnection(DbConnection), FAccounts(Accounts), FLockSeconds(LockSeconds)
{
}

void TFileSpace::SetClock(std::function<qint64()> NowMSecs)
{
    // Replaces the time source; NowMs, and with it every lock time and timestamp, uses it while it
    // is set.
    FClock = std::move(NowMSecs);
}

QSqlDatabase TFileSpace::Db() const
{
    // The named connection of the calling thread, taken without opening it.
    return QSqlDatabase::database(FDbConnection, false);
}

qint64 TFileSpace::NowMs() const
{
    return FClock ? FClock() : QDateTime::currentMSecsSinceEpoch();
}

TDateTime TFileSpace::ToDateTime(qint64 Ms) const
{
    // Day count of the local date plus the fraction of the day: 12:00 local time adds 0.5 to the
    // date's value.
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(Ms).toLocalTime();
    return EncodeDate(local.date().year(), local.date().month(), local.date().day())
           + double(local.time().msecsSinceStartOfDay()) / 86400000.0;
}

QString TFileSpace::ContentsDir() const
{
    return FDataDir + QStringLiteral("/filespace");
}

QString TFileSpace::ContentPath(const TNode &N) const
{
    return ContentsDir() + u'/' + N.Content;
}

// Safe to call on every start (IF NOT EXISTS). parent_id 0 marks an owner's home folder; content
// stays NULL for folders; lock_user and lock_until are NULL when a document is not locked.
void TFileSpace::CreateTables()
{
    QSqlDatabase db = Db();
    SqlExec(db, QStringLiteral("CREATE TABLE IF NOT EXISTS fs_nodes ("
                               " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                               " owner_id INTEGER NOT NULL,"
                               " parent_id INTEGER NOT NULL,"
                               " name TEXT NOT NULL,"
                               " name_key TEXT NOT NULL,"
                               " is_folder INTEGER NOT NULL,"
                               " tipo_file INTEGER NOT NULL,"
                               " size INTEGER NOT NULL DEFAULT 0,"
                               " created INTEGER NOT NULL,"
                               " modified INTEGER NOT NULL,"
                               " info TEXT NOT NULL DEFAULT '',"
                               " content TEXT,"
                               " shared INTEGER NOT NULL DEFAULT 0,"
                               " all_read INTEGER NOT NULL DEFAULT 0,"
                               " all_write INTEGER NOT NULL DEFAULT 0,"
                               " lock_user INTEGER,"
                               " lock_until INTEGER,"
                               " UNIQUE (owner_id, parent_id, name_key))"));
    SqlExec(db, QStringLiteral("CREATE INDEX IF NOT EXISTS fs_nodes_parent ON fs_nodes (parent_id)"));
    SqlExec(db, QStringLiteral("CREATE TABLE IF NOT EXISTS fs_shares ("
                               " folder_id INTEGER NOT NULL,"
                               " user_id INTEGER NOT NULL,"
                               " can_read INTEGER NOT NULL,"
                               " can_write INTEGER NOT NULL,"
                               " PRIMARY KEY (folder_id, user_id))"));
    SqlExec(db, QStringLiteral("CREATE INDEX IF NOT EXISTS fs_shares_user ON fs_shares (user_id)"));
    QDir().mkpath(ContentsDir());
}

// Relies on the enum order: every command from ecFilesMakeDirectory to ecFilesUnlock belongs to
// the file space.
bool TFileSpace::Handles(TTypeCommandTVLO Command)
{
    return Command == ecUserList || (Command >= ecFilesMakeDirectory && Command <= ecFilesUnlock)
           || Command == ecCtrlOperation || Command == ecFilesCanWrite;
}

// ---- dispatch ----

bool TFileSpace::ReadsOnly(TTypeCommandTVLO Command)
{
    // These commands run inside one read transaction when Handle is asked for ReadOnly.
    return Command == ecFilesDir || Command == ecFilesAllUserDir || Command == ecUserList || Command == ecFilesCanWrite
           || Command == ecCtrlOperation;
}

// Runs one file space command and fills its reply in Command; the request as it came is kept, so
// that a failure can put it back before the reply says why.
void TFileSpace::Handle(const TServiceAccount &User, TCommandTVLO &Command, const QString &UploadPath,
                        QString &DownloadPath, bool &CallResult, bool ReadOnly, AnsiString *Listing)
{
    const TCommandTVLO request = Command;
    // Read-only, the whole command runs in one read transaction; a step that must write (a missing
    // home folder) throws TNeedsWrite, and that unwinds and rolls this transaction back.
    std::optional<TSqlTransaction> reading;
    if (ReadOnly)
        reading.emplace(Db());
    FReadOnly = ReadOnly;
    FListing = Listing;
    if (Listing)
        Listing->clear();
    // Resets the read-only state and the listing on every way out, throws included, so a later
    // command never inherits them.
    const auto readOnlyEnds = qScopeGuard([this] {
        FReadOnly = false;
        FListing = nullptr;
    });
    DownloadPath.clear();
    CallResult = true;
    Command.TiqResult = false;
    Command.TiqInfo.clear();
    Command.TiqState = acsNone;
    // News left from an earlier command is dropped, so only this command's change can be
    // announced.
    FChange.reset();
    try {
        switch (Command.Command) {
        case ecUserList: UserList(User, Command); break;
        case ecFilesMakeDirectory: MakeDirectory(User, Command); break;
        case ecFilesRenameDirectory: Rename(User, Command, true); break;
        case ecFilesDeleteDirectory: DeleteDirectory(User, Command); break;
        case ecFilesOpenFile: OpenFile(User, Command, DownloadPath); break;
        case ecFilesRenameFile: Rename(User, Command, false); break;
        case ecFilesSaveFile: SaveFile(User, Command, UploadPath); break;
        case ecFilesDeleteFile: DeleteFile(User, Command); break;
        case ecFilesDir: ListFolder(User, Command); break;
        case ecFilesAllUserDir: ListAllUsers(User, Command); break;
        case ecFilesShared: Sharing(User, Command); break;
        case ecFilesLock: Lock(User, Command); break;
        case ecFilesUnlock: CallResult = Unlock(User, Command); break;
        // Answers success with empty parameters, touching no record.
        case ecCtrlOperation:
            Command.TiqParam1.clear();
            Command.TiqParam2.clear();
            Command.TiqResult = true;
            break;
        case ecFilesCanWrite: CanWrite(User, Command); break;
        default:
            Command.TiqInfo = kUnknownCommand;
            CallResult = false;
            break;
        }
    } catch (const TNeedsWrite &) {
        Command = request;
        if (Listing)
            Listing->clear();
        throw;
    } catch (const std::exception &e) {
        qWarning("tavelo-service: file space command %d failed: %s", int(request.Command), LogSafeText(e.what()).constData());
        Command = request;
        if (Listing)
            Listing->clear();
        Command.TiqResult = false;
        Command.TiqInfo = kInternal;
        Command.TiqParam1.clear();
        Command.TiqParam2.clear();
        Command.TiqParam3.clear();
        Command.TiqParam4.clear();
        DownloadPath.clear();
        if (request.Command == ecFilesUnlock)
            CallResult = false;
    }
    if (reading)
        reading->Commit();
    // Unless durability is deferred, the database log is flushed now; when that fails a save's
    // success is withdrawn, and old content files are deleted only after a good flush.
    if (!FDeferDurability) {
        if (!MakeDurable() && request.Command == ecFilesSaveFile) {
            Command.TiqResult = false;
            Command.TiqInfo = kInternal;
        }
        RemoveReplaced();
    }
    // News goes out only for a command that succeeded.
    if (Command.TiqResult)
        Announce(User);
    FChange.reset();
}

// ---- records ----

TFileSpace::TNode TFileSpace::NodeFromQuery(const TSqlQuery &Q)
{
    // Columns are read by position in the order of NODE_COLUMNS; a NULL lock_user, lock_until or
    // content reads as 0 or as an empty string.
    TNode n;
    n.Id = Q.value(0).toLongLong();
    n.OwnerId = Q.value(1).toLongLong();
    n.ParentId = Q.value(2).toLongLong();
    n.Name = Q.value(3).toString();
    n.IsFolder = Q.value(4).toInt() != 0;
    n.TipoFile = Q.value(5).toInt();
    n.Size = Q.value(6).toLongLong();
    n.Created = Q.value(7).toLongLong();
    n.Modified = Q.value(8).toLongLong();
    n.Info = Q.value(9).toString();
    n.Content = Q.value(10).toString();
    n.Shared = Q.value(11).toInt() != 0;
    n.AllRead = Q.value(12).toInt() != 0;
    n.AllWrite = Q.value(13).toInt() != 0;
    n.LockUser = Q.value(14).toLongLong();
    n.LockUntil = Q.value(15).toLongLong();
    return n;
}

// Pasted into the query strings by literal concatenation; NodeFromQuery depends on this exact
// column order.
#define NODE_COLUMNS                                                                                          \
    "id, owner_id, parent_id, name, is_folder, tipo_file, size, created, modified, info, content, shared, "  \
    "all_read, all_write, lock_user, lock_until"

// The home folder is the owner's node with parent_id 0, named after the owner's address; it is
// made here on first use, and in read-only mode its absence throws TNeedsWrite.
TFileSpace::TNode TFileSpace::EnsureHome(const TServiceAccount &Owner)
{
    QSqlDatabase db = Db();
    TSqlQuery q = SqlExec(db, QStringLiteral("SELECT " NODE_COLUMNS " FROM fs_nodes WHERE owner_id = ? AND parent_id = 0"),
                          {Owner.Id});
    if (q.next())
        return NodeFromQuery(q);
    if (FReadOnly)
        throw TNeedsWrite();
    // Made on first use; by whichever connection comes first, should two look at once.
    const qint64 now = NowMs();
    // INSERT OR IGNORE with the UNIQUE key: when another connection has just inserted the same
    // home, this insert does nothing and the SELECT below finds that row.
    SqlExec(db,
            QStringLiteral("INSERT OR IGNORE INTO fs_nodes (owner_id, parent_id, name, name_key, is_folder, tipo_file, "
                           "created, modified) VALUES (?, 0, ?, ?, 1, ?, ?, ?)"),
            {Owner.Id, Owner.Email, nameKey(Owner.Email), TipoFileFolder, now, now});
    q = SqlExec(db, QStringLiteral("SELECT " NODE_COLUMNS " FROM fs_nodes WHERE owner_id = ? AND parent_id = 0"),
                {Owner.Id});
    if (!q.next())
        throw Exception(QStringLiteral("personal folder not created"));
    return NodeFromQuery(q);
}

// Looks up a name case-insensitively through name_key; empty when the folder has no such child.
std::optional<TFileSpace::TNode> TFileSpace::FindChild(qint64 OwnerId, qint64 ParentId, const QString &Name)
{
    TSqlQuery q = SqlExec(Db(),
                          QStringLiteral("SELECT " NODE_COLUMNS
                                         " FROM fs_nodes WHERE owner_id = ? AND parent_id = ? AND name_key = ?"),
                          {OwnerId, ParentId, nameKey(Name)});
    if (q.next())
        return NodeFromQuery(q);
    return std::nullopt;
}

// All nodes of one owner, folders and files, in id order.
QList<TFileSpace::TNode> TFileSpace::NodesOf(qint64 OwnerId)
{
    QList<TNode> out;
    TSqlQuery q = SqlExec(Db(), QStringLiteral("SELECT " NODE_COLUMNS " FROM fs_nodes WHERE owner_id = ? ORDER BY id"),
                          {OwnerId});
    while (q.next())
        out.append(NodeFromQuery(q));
    return out;
}

// Any child at all, file or folder; DeleteDirectory refuses a folder for which this is true.
bool TFileSpace::HasChildren(qint64 FolderId)
{
    TSqlQuery q = SqlExec(Db(), QStringLiteral("SELECT 1 FROM fs_nodes WHERE parent_id = ? LIMIT 1"), {FolderId});
    return q.next();
}

// A lock counts only while lock_until is still ahead and only against other users: an expired
// lock, or one held by UserId, blocks nothing.
bool TFileSpace::LockedByOther(const TNode &N, qint64 UserId) const
{
    return N.LockUser != 0 && N.LockUser != UserId && N.LockUntil > NowMs();
}

bool TFileSpace::SubtreeLockedByOther(const TNode &Folder, qint64 UserId, QString &Holder)
{
    // The recursive query gathers the folder and every node below it, then stops at the first lock
    // held by someone else that has not expired.
    TSqlQuery q = SqlExec(Db(),
                          QStringLiteral("WITH RECURSIVE sub(id) AS (SELECT ? UNION ALL"
                                         " SELECT n.id FROM fs_nodes n JOIN sub ON n.parent_id = sub.id)"
                                         " SELECT lock_user FROM fs_nodes WHERE id IN (SELECT id FROM sub)"
                                         " AND lock_user IS NOT NULL AND lock_user <> ? AND lock_until > ? LIMIT 1"),
                          {Folder.Id, UserId, NowMs()});
    if (!q.next())
        return false;
    // Holder is the holder's address, empty when that account no longer exists.
    Holder = AccountName(q.value(0).toLongLong());
    return true;
}

QString TFileSpace::AccountName(qint64 Id) const
{
    const auto a = FAccounts.AccountById(Id);
    return a ? a->Email : QString();
}

// ---- news of changes ----

QSet<qint64> TFileSpace::Watchers(const TServiceAccount &Owner, const QList<TNode> &Chain)
{
    QSet<qint64> watchers{Owner.Id};
    if (Chain.isEmpty())
        return watchers;
    QSet<qint64> above;
    for (const TNode &n : Chain)
        above.insert(n.Id);
    const qint64 folder = Chain.last().Id;
    // The shared folders that bear on the folder: those above it or on it, and those below it.
    TSqlQuery q = SqlExec(Db(), QStringLiteral("SELECT id, parent_id, all_read, all_write FROM fs_nodes"
                                               " WHERE owner_id = ? AND shared = 1 AND is_folder = 1"),
                          {Owner.Id});
    struct TShared
    {
        qint64 Id, Parent;
        bool All;
    };
    QList<TShared> shared;
    while (q.next())
        shared.append({q.value(0).toLongLong(), q.value(1).toLongLong(), q.value(2).toInt() != 0 || q.value(3).toInt() != 0});
    QList<qint64> bearing;
    bool everybody = false;
    for (const TShared &s : std::as_const(shared)) {
        bool bears = above.contains(s.Id);
        // Walks up from a shared folder's parent, one query a step, until it meets the changed
        // folder or reaches 0 above the home: with home 1, A 5 and shared 9 inside 7 inside 5, the
        // walk 7 then 5 finds it bears.
        for (qint64 id = s.Parent; !bears && id != 0;) {
            if (id == folder) {
                bears = true;
                break;
            }
            TSqlQuery p = SqlExec(Db(), QStringLiteral("SELECT parent_id FROM fs_nodes WHERE id = ?"), {id});
            id = p.next() ? p.value(0).toLongLong() : 0;
        }
        if (!bears)
            continue;
        // One bearing folder open to all readers or writers is enough to make every contact a
        // watcher.
        everybody = everybody || s.All;
        bearing.append(s.Id);
    }
    if (bearing.isEmpty())
        return watchers;
    QSet<qint64> granted;
    if (!everybody) {
        QString marks;
        QList<QVariant> binds;
        for (qint64 id : std::as_const(bearing)) {
            // One placeholder per folder: three bearing folders give "?, ?, ?".
            marks += marks.isEmpty() ? QStringLiteral("?") : QStringLiteral(", ?");
            binds.append(id);
        }
        TSqlQuery g = SqlExec(Db(),
                              QStringLiteral("SELECT user_id FROM fs_shares WHERE (can_read = 1 OR can_write = 1)"
                                             " AND folder_id IN (") + marks + u')',
                              binds);
        while (g.next())
            granted.insert(g.value(0).toLongLong());
    }
    // Only the owner's contacts can be told; administrators are never added this way.
    for (const TServiceAccount &c : FAccounts.Contacts(Owner.Id))
        if (c.Id != Owner.Id && c.Kind != atAmministratore && (everybody || granted.contains(c.Id)))
            watchers.insert(c.Id);
    return watchers;
}

// Does nothing unless a news callback is set. Chain[0], the home, is skipped: its name is the
// owner's address, already in both paths, so with home and "Lavori" each path ends in the owner's
// address, "Lavori" and a backslash.
void TFileSpace::NoteChange(const TServiceAccount &Owner, const QList<TNode> &Chain)
{
    if (!FAnnounce)
        return;
    TChange change;
    change.Owner = Owner.Id;
    QString below;
    for (qsizetype i = 1; i < Chain.size(); ++i)
        below += Chain[i].Name + u'\\';
    change.OwnFolder = PathPrefixTavelo + u'\\' + Owner.Email + u'\\' + below;
    change.CrewNetFolder = PathPrefixTavelo + u'\\' + FolderCrewNet + u'\\' + Owner.Email + u'\\' + below;
    // The watchers are found now, before the change is written in DeleteDirectory and Sharing.
    change.Watchers = Watchers(Owner, Chain);
    FChange = std::move(change);
}

void TFileSpace::Announce(const TServiceAccount &User)
{
    if (!FChange || !FAnnounce)
        return;
    // FChange is emptied before the callback runs, so the same change is never announced twice.
    const TChange change = std::move(*FChange);
    FChange.reset();
    QList<TNews> news;
    // The acting user is never told; the owner gets the path of the own folder, everybody else the
    // path through the crew-net folder.
    for (const qint64 account : change.Watchers)
        if (account != User.Id)
            news.append({account, account == change.Owner ? change.OwnFolder : change.CrewNetFolder});
    if (!news.isEmpty())
        FAnnounce(news);
}

// ---- paths and rights ----

// The path of a request's first parameter, resolved; the reply's parameters start empty. On
// failure the reply says why.
bool TFileSpace::ResolveRequest(const TServiceAccount &User, TCommandTVLO &C, QString &Path, TResolved &R)
{
    Path = C.TiqParam1;
    C.TiqParam1.clear();
    C.TiqParam2.clear();
    QString error;
    if (Resolve(User, Path, R, error))
        return true;
    C.TiqInfo = error;
    return false;
}

// Splits at backslashes. Only the prefix gives the root, prefix and crew-net folder its root;
// otherwise the owner is named next and the rest is walked as folders. True also when the target
// does not exist: callers choose the reply from ParentFound and Target.
bool TFileSpace::Resolve(const TServiceAccount &User, const QString &Path, TResolved &R, QString &Error)
{
    R = TResolved();
    QStringList parts = Path.split(u'\\');
    // A trailing backslash marks a folder path: "X\" splits into "X" and "", and the empty last
    // part is dropped.
    if (parts.size() > 1 && parts.last().isEmpty()) {
        parts.removeLast();
        R.FolderPath = true;
    }
    if (parts.first().compare(PathPrefixTavelo, Qt::CaseInsensitive) != 0) {
        Error = kBadPath.arg(Path);
        return false;
    }
    // Every part after the prefix must be a valid name, so a doubled backslash (an empty part)
    // makes the path invalid.
    for (qsizetype i = 1; i < parts.size(); ++i)
        if (!validComponent(parts[i])) {
            Error = kBadPath.arg(Path);
            return false;
        }
    if (parts.size() == 1) {
        R.Kind = TResolved::kRoot;
        R.FolderPath = true;
        return true;
    }

    qsizetype first; // index of the first component below the owner's folder
    // Through the crew-net folder the owner is whoever the next part names, and node ids are shown
    // shifted by CrewNetIdOffset.
    if (parts[1].compare(FolderCrewNet, Qt::CaseInsensitive) == 0) {
        if (parts.size() == 2) {
            R.Kind = TResolved::kCrewNetRoot;
            R.FolderPath = true;
            return true;
        }
        const auto owner = FAccounts.FindAccount(parts[2]);
        if (!owner) {
            Error = kNotFound.arg(Path);
            return false;
        }
        R.Owner = *owner;
        R.ViaCrewNet = true;
        first = 3;
    } else if (parts[1].compare(User.Email, Qt::CaseInsensitive) == 0) {
        R.Owner = User;
        first = 2;
    } else {
        // Other users' folders stand at the top only in an administrator's space.
        const auto owner = User.Kind == atAmministratore ? FAccounts.FindAccount(parts[1]) : std::nullopt;
        if (!owner) {
            Error = kNotFound.arg(Path);
            return false;
        }
        R.Owner = *owner;
        first = 2;
    }
    R.Kind = TResolved::kArea;

    // Resolving a path may itself create the owner's home, or throw TNeedsWrite in read-only mode.
    const TNode home = EnsureHome(R.Owner);
    if (first >= parts.size()) {
        R.Target = home;
        R.ParentFound = true;
        return true;
    }
    R.Folders.append(home);
    R.ParentFound = true;
    // Every part but the last must be an existing folder; the first that is missing, or is a file,
    // ends the walk with ParentFound false and no Target.
    for (qsizetype i = first; i + 1 < parts.size(); ++i) {
        const auto child = FindChild(R.Owner.Id, R.Folders.last().Id, parts[i]);
        if (!child || !child->IsFolder) {
            R.ParentFound = false;
            break;
        }
        R.Folders.append(*child);
    }
    R.Name = parts.last();
    if (R.ParentFound)
        R.Target = FindChild(R.Owner.Id, R.Folders.last().Id, R.Name);
    return true;
}

bool TFileSpace::IsContactOf(qint64 OwnerId, qint64 UserId) const
{
    for (const TServiceAccount &c : FAccounts.Contacts(OwnerId))
        if (c.Id == UserId)
            return true;
    return false;
}

// Owner and administrator get everything. Anyone else gets the union over every shared folder on
// the chain, from its all-user flags and the user's own grants: shared A open to all readers and
// shared B granting write give both rights.
TFileSpace::TRights TFileSpace::Rights(const TServiceAccount &User, const TServiceAccount &Owner,
                                       const QList<TNode> &Folders)
{
    if (User.Id == Owner.Id || User.Kind == atAmministratore)
        return {true, true};
    TRights r;
    QList<qint64> shared;
    for (const TNode &f : Folders)
        if (f.Shared) {
            r.Read = r.Read || f.AllRead;
            r.Write = r.Write || f.AllWrite;
            shared.append(f.Id);
        }
    // Without a shared folder, or for someone who is not the owner's contact, no right is given,
    // whatever the all-user flags say.
    if (shared.isEmpty() || !IsContactOf(Owner.Id, User.Id))
        return {};
    QString marks;
    QList<QVariant> binds{User.Id};
    for (qint64 id : shared) {
        marks += marks.isEmpty() ? QStringLiteral("?") : QStringLiteral(", ?");
        binds.append(id);
    }
    TSqlQuery q = SqlExec(Db(),
                          QStringLiteral("SELECT can_read, can_write FROM fs_shares WHERE user_id = ? AND folder_id IN (")
                              + marks + u')',
                          binds);
    while (q.next()) {
        r.Read = r.Read || q.value(0).toInt() != 0;
        r.Write = r.Write || q.value(1).toInt() != 0;
    }
    return r;
}

// Rights in the folder that holds the target: the chain without the target itself; none outside an
// owner's area.
TFileSpace::TRights TFileSpace::ParentRights(const TServiceAccount &User, const TResolved &R)
{
    if (R.Kind != TResolved::kArea)
        return {};
    return Rights(User, R.Owner, R.Folders);
}

// Also counts the target when it is a folder, so the sharing of that folder itself grants rights.
TFileSpace::TRights TFileSpace::FolderRights(const TServiceAccount &User, const TResolved &R)
{
    if (R.Kind != TResolved::kArea)
        return {};
    QList<TNode> chain = R.Folders;
    if (R.Target && R.Target->IsFolder)
        chain.append(*R.Target);
    return Rights(User, R.Owner, chain);
}

int TFileSpace::ViewId(const TResolved &R, qint64 Id) const
{
    // The two views give different ids to the same node; MakeDirectory and SaveFile refuse ids
    // from CrewNetIdOffset up, which keeps shifted ids apart from plain ones.
    return int(R.ViaCrewNet ? Id + CrewNetIdOffset : Id);
}

TFileProperties TFileSpace::Properties(const TServiceAccount &User, const TResolved &R, const TNode &N,
                                       bool CanWrite)
{
    TFileProperties f;
    InitFileProperties(f, N.Name);
    // A home's parent shows as 0, or as CrewNetIdOffset in the crew-net view.
    f.IdParent = N.ParentId == 0 ? (R.ViaCrewNet ? CrewNetIdOffset : 0) : ViewId(R, N.ParentId);
    f.IdFile = ViewId(R, N.Id);
    f.TipoFile = N.IsFolder ? TipoFileFolder : N.TipoFile;
    f.Dimensione = N.Size;
    f.SpazioUsato = N.Size;
    f.DataOraCreazione = ToDateTime(N.Created);
    f.DataOra = ToDateTime(N.Modified);
    // An unexpired lock is shown with its end and holder even to the holder, but makes the
    // document read-only only for others.
    const bool locked = N.LockUser != 0 && N.LockUntil > NowMs();
    if (locked) {
        f.DataOraReadOnly = ToDateTime(N.LockUntil);
        f.UserLock = AccountName(N.LockUser);
    }
    f.ReadOnly = !CanWrite || LockedByOther(N, User.Id);
    f.Info = N.Info;
    return f;
}

// ---- folders ----

void TFileSpace::MakeDirectory(const TServiceAccount &User, TCommandTVLO &C)
{
    QString path;
    TResolved r;
    if (!ResolveRequest(User, C, path, r))
        return;
    // The home itself already exists under the owner's address; the root and the crew-net root
    // take no folders.
    if (r.Kind != TResolved::kArea || r.IsHome()) {
        C.TiqInfo = r.Kind == TResolved::kArea ? kExists.arg(r.Owner.Email) : kBadPath.arg(path);
        return;
    }
    // The write right is checked first, so a user without it gets the same reply whether or not
    // the parent exists.
    if (!ParentRights(User, r).Write) {
        C.TiqInfo = kNoWrite.arg(path);
        return;
    }
    if (!r.ParentFound) {
        C.TiqInfo = kNotFound.arg(ParentFolder(path));
        return;
    }
    if (r.Target) {
        C.TiqInfo = kExists.arg(r.Name);
        return;
    }
    const qint64 now = NowMs();
    QSqlDatabase db = Db();
    TSqlTransaction t(db);
    TSqlQuery q = SqlExec(db,
                          QStringLiteral("INSERT INTO fs_nodes (owner_id, parent_id, name, name_key, is_folder, "
                                         "tipo_file, created, modified) VALUES (?, ?, ?, ?, 1, ?, ?, ?)"),
                          {r.Owner.Id, r.Folders.last().Id, r.Name, nameKey(r.Name), TipoFileFolder, now, now});
    // An id at or past the offset would clash with crew-net ids; returning without Commit rolls
    // the insert back.
    if (q.lastInsertId().toLongLong() >= CrewNetIdOffset) {
        C.TiqInfo = kIdsExhausted;
        return;
    }
    t.Commit();
    // Watchers are those of the parent chain, where the new folder now shows.
    NoteChange(r.Owner, r.Folders);
    C.TiqResult = true;
}

void TFileSpace::Rename(const TServiceAccount &User, TCommandTVLO &C, bool Folder)
{
    // Both paths are resolved; the new one must name the same owner and the same parent folder, so
    // this renames and never moves.
    const QString oldPath = C.TiqParam1, newPath = C.TiqParam2;
    C.TiqParam1.clear();
    C.TiqParam2.clear();
    TResolved from, to;
    QString error;
    if (!Resolve(User, oldPath, from, error) || !Resolve(User, newPath, to, error)) {
        C.TiqInfo = error;
        return;
    }
    if (from.Kind != TResolved::kArea || to.Kind != TResolved::kArea) {
        C.TiqInfo = kFixedFolder.arg(from.Kind == TResolved::kArea ? newPath : oldPath);
        return;
    }
    if (from.IsHome() || to.IsHome()) {
        C.TiqInfo = kFixedFolder.arg(from.Owner.Email);
        return;
    }
    if (!ParentRights(User, from).Write) {
        C.TiqInfo = kNoWrite.arg(oldPath);
        return;
    }
    // A file path ending in a backslash counts as not found.
    if (!from.Target || (!Folder && from.FolderPath)) {
        C.TiqInfo = kNotFound.arg(oldPath);
        return;
    }
    const TNode node = *from.Target;
    if (node.IsFolder != Folder) {
        C.TiqInfo = (Folder ? kNotAFolder : kNotAFile).arg(oldPath);
        return;
    }
    if (to.Owner.Id != from.Owner.Id || !to.ParentFound || to.Folders.last().Id != node.ParentId
        || (!Folder && to.FolderPath)) {
        C.TiqInfo = kSameFolder.arg(oldPath);
        return;
    }
    // A match on the same node is allowed: "doc" to "Doc" finds the node itself through the
    // case-folded key and changes only the case.
    if (to.Target && to.Target->Id != node.Id) {
        C.TiqInfo = kExists.arg(to.Name);
        return;
    }
    QString holder;
    // A file is blocked by its own lock, a folder by any lock held by someone else anywhere below
    // it.
    if (!Folder && LockedByOther(node, User.Id)) {
        C.TiqInfo = kLocked.arg(node.Name, AccountName(node.LockUser));
        return;
    }
    if (Folder && SubtreeLockedByOther(node, User.Id, holder)) {
        C.TiqInfo = kFolderLocked.arg(node.Name, holder);
        return;
    }
    SqlExec(Db(), QStringLiteral("UPDATE fs_nodes SET name = ?, name_key = ? WHERE id = ?"),
            {to.Name, nameKey(to.Name), node.Id});
    NoteChange(from.Owner, from.Folders);
    C.TiqResult = true;
}

void TFileSpace::DeleteDirectory(const TServiceAccount &User, TCommandTVLO &C)
{
    QString path;
    TResolved r;
    if (!ResolveRequest(User, C, path, r))
        return;
    if (r.Kind != TResolved::kArea || r.IsHome()) {
        C.TiqInfo = kFixedFolder.arg(r.Kind == TResolved::kArea ? r.Owner.Email : path);
        return;
    }
    if (!ParentRights(User, r).Write) {
        C.TiqInfo = kNoWrite.arg(path);
        return;
    }
    if (!r.Target) {
        C.TiqInfo = kNotFound.arg(path);
        return;
    }
    if (!r.Target->IsFolder) {
        C.TiqInfo = kNotAFolder.arg(path);
        return;
    }
    // Only an empty folder goes; its sharing rows are deleted in the same transaction as its
    // record.
    if (HasChildren(r.Target->Id)) {
        C.TiqInfo = kNotEmpty.arg(r.Target->Name);
        return;
    }
    // Those who saw it through its own sharing are found before it goes.
    NoteChange(r.Owner, r.Folders);
    QSqlDatabase db = Db();
    TSqlTransaction t(db);
    SqlExec(db, QStringLiteral("DELETE FROM fs_shares WHERE folder_id = ?"), {r.Target->Id});
    SqlExec(db, QStringLiteral("DELETE FROM fs_nodes WHERE id = ?"), {r.Target->Id});
    t.Commit();
    C.TiqResult = true;
}

// ---- files ----

void TFileSpace::DeleteFile(const TServiceAccount &User, TCommandTVLO &C)
{
    QString path;
    TResolved r;
    if (!ResolveRequest(User, C, path, r))
        return;
    if (r.Kind != TResolved::kArea || r.IsHome()) {
        C.TiqInfo = kNotAFile.arg(path);
        return;
    }
    if (!ParentRights(User, r).Write) {
        C.TiqInfo = kNoWrite.arg(path);
        return;
    }
    if (!r.Target || r.FolderPath) {
        C.TiqInfo = kNotFound.arg(path);
        return;
    }
    const TNode node = *r.Target;
    if (node.IsFolder) {
        C.TiqInfo = kNotAFile.arg(path);
        return;
    }
    if (LockedByOther(node, User.Id)) {
        C.TiqInfo = kLocked.arg(node.Name, AccountName(node.LockUser));
        return;
    }
    // The content file is removed right away, not kept for after the log flush as a replaced one
    // is.
    SqlExec(Db(), QStringLiteral("DELETE FROM fs_nodes WHERE id = ?"), {node.Id});
    if (!node.Content.isEmpty())
        QFile::remove(ContentPath(node));
    NoteChange(r.Owner, r.Folders);
    C.TiqResult = true;
}

void TFileSpace::OpenFile(const TServiceAccount &User, TCommandTVLO &C, QString &DownloadPath)
{
    const QString path = C.TiqParam1;
    C.TiqParam1.clear();
    TFileProperties props;
    InitFileProperties(props, QString());
    // Every refusal still sends a properties record: the name alone, or the full properties when
    // only the content is missing.
    auto refuse = [&](const QString &Info) {
        C.TiqInfo = Info;
        C.TiqParam2 = FilePropertiesToXML(props);
    };
    TResolved r;
    QString error;
    if (!Resolve(User, path, r, error))
        return refuse(error);
    if (r.Kind != TResolved::kArea || r.IsHome() || r.FolderPath)
        return refuse(kNotAFile.arg(path));
    props.FileName = r.Name;
    const TRights rights = ParentRights(User, r);
    if (!rights.Read)
        return refuse(kNoRead.arg(path));
    if (!r.Target)
        return refuse(kNotFound.arg(path));
    TNode node = *r.Target;
    if (node.IsFolder)
        return refuse(kNotAFile.arg(path));
    // The lock is taken only by someone who may write and whom no other lock blocks; the
    // properties then show read-only unless the lock was actually recorded.
    const bool canWrite = rights.Write && !LockedByOther(node, User.Id);
    const QString content = ContentPath(node);
    if (node.Content.isEmpty() || !QFileInfo(content).isFile()) {
        props = Properties(User, r, node, canWrite);
        return refuse(kNoContent.arg(node.Name));
    }
    // Whoever may change the document takes it in use while working on it; the lock lasts as
    // long as any other, unless it is renewed or released. When the lock cannot be recorded
    // (a full disk), the document is still read, as one that cannot be changed now.
    bool locked = false;
    if (canWrite) {
        const qint64 until = NowMs() + qint64(FLockSeconds) * 1000;
        try {
            SqlExec(Db(), QStringLiteral("UPDATE fs_nodes SET lock_user = ?, lock_until = ? WHERE id = ?"),
                    {User.Id, until, node.Id});
            node.LockUser = User.Id;
            node.LockUntil = until;
            locked = true;
        } catch (const std::exception &e) {
            qWarning("tavelo-service: a document is read without its lock: %s", LogSafeText(e.what()).constData());
        }
    }
    props = Properties(User, r, node, locked);
    C.TiqParam2 = FilePropertiesToXML(props);
    // The path of the content file; the caller opens it to send.
    DownloadPath = content;
    C.TiqResult = true;
}

// The same checks SaveFile makes first, with no upload needed.
bool TFileSpace::MaySave(const TServiceAccount &User, const QString &Path)
{
    TResolved r;
    QString error;
    return SaveAllowed(User, Path, r, error);
}

// Whether the user may save a document at Path, before any of its bytes are looked at.
bool TFileSpace::SaveAllowed(const TServiceAccount &User, const QString &Path, TResolved &R, QString &Error)
{
    if (!Resolve(User, Path, R, Error))
        return false;
    // Inside an area a folder path is refused as not a file; the root, the crew-net root and a
    // home take no saved documents.
    if (R.Kind != TResolved::kArea || R.IsHome() || R.FolderPath)
        Error = R.Kind == TResolved::kArea && !R.IsHome() ? kNotAFile.arg(Path) : kCannotWrite.arg(Path);
    else if (!ParentRights(User, R).Write)
        Error = kNoWrite.arg(Path);
    else if (!R.ParentFound)
        Error = kNotFound.arg(ParentFolder(Path));
    else if (R.Target && R.Target->IsFolder)
        Error = kExists.arg(R.Name);
    else if (R.Target && LockedByOther(*R.Target, User.Id))
        Error = kLocked.arg(R.Target->Name, AccountName(R.Target->LockUser));
    else
        return true;
    return false;
}

void TFileSpace::SaveFile(const TServiceAccount &User, TCommandTVLO &C, const QString &UploadPath)
{
    const QString path = C.TiqParam1, infoText = C.TiqParam2;
    C.TiqParam1.clear();
    C.TiqParam2.clear();
    TResolved r;
    QString error;
    if (!SaveAllowed(User, path, r, error)) {
        C.TiqInfo = error;
        return;
    }
    if (UploadPath.isEmpty() || !QFileInfo(UploadPath).isFile()) {
        C.TiqInfo = kNoUpload;
        return;
    }
    TFileProperties given;
    try {
        FilePropertiesFromXML(given, infoText);
    } catch (const Exception &) {
        C.TiqInfo = kBadFileInfo;
        return;
    }
    // The client gives the kind of document and its info text; the rest is the service's.
    const int tipo = given.TipoFile >= 0 && given.TipoFile <= TipoFileOther ? given.TipoFile : TipoFileOther;
    const qint64 size = QFileInfo(UploadPath).size();
    const qint64 now = NowMs();

    QSqlDatabase db = Db();
    TSqlTransaction t(db);
    qint64 id;
    QString oldContent;
    // An existing document keeps its id, creation time and lock; a new one is inserted first, its
    // content still NULL until the update below.
    if (r.Target) {
        id = r.Target->Id;
        oldContent = r.Target->Content;
    } else {
        TSqlQuery q = SqlExec(db,
                              QStringLiteral("INSERT INTO fs_nodes (owner_id, parent_id, name, name_key, is_folder, "
                                             "tipo_file, created, modified) VALUES (?, ?, ?, ?, 0, ?, ?, ?)"),
                              {r.Owner.Id, r.Folders.last().Id, r.Name, nameKey(r.Name), tipo, now, now});
        id = q.lastInsertId().toLongLong();
        // The same id limit as for folders; the return rolls the insert back.
        if (id >= CrewNetIdOffset) {
            C.TiqInfo = kIdsExhausted;
            return;
        }
    }
    // A new content file each time: the record switches to it in one transaction, so a failed
    // save leaves the stored document as it was. A staged upload is one already, on the disk.
    const bool staged = IsStaged(UploadPath);
    const QString content = staged ? QFileInfo(UploadPath).fileName() : newContentName(QString::number(id) + u'-');
    const QString target = ContentsDir() + u'/' + content;
    // Not staged: the upload is flushed and moved in before any record names it, and removed if
    // the folder cannot be flushed.
    if (!staged && !PlaceUpload(UploadPath, target, false)) {
        C.TiqInfo = kInternal;
        return;
    }
    try {
        SqlExec(db,
                QStringLiteral("UPDATE fs_nodes SET tipo_file = ?, size = ?, modified = ?, info = ?, content = ? "
                               "WHERE id = ?"),
                {tipo, size, now, given.Info, content, id});
        t.Commit();
    } catch (...) {
        QFile::remove(target);
        throw;
    }
    // A commit now waits for the log flush that MakeDurable does.
    FLogToFlush = true;
    // The old content is deleted only after the log holding the switch has been flushed, through
    // FReplaced, MakeDurable and RemoveReplaced.
    if (!oldContent.isEmpty() && oldContent != content)
        FReplaced.append(ContentsDir() + u'/' + oldContent);
    NoteChange(r.Owner, r.Folders);
    C.TiqResult = true;
}

bool TFileSpace::MakeDurable()
{
    if (!FLogToFlush)
        return true;
    FLogToFlush = false;
    // Flushing the log from a descriptor of our own puts every commit written to it on the
    // disk; with no log the commits are in the database already, flushed when they moved there.
    const QString log = TServiceDb::DatabasePath(FDataDir) + QStringLiteral("-wal");
    if (QFileInfo::exists(log) && !SyncToDisk(log, false)) {
        qWarning("tavelo-service: the database's log cannot be flushed to disk");
        FReplaced.clear(); // kept: the record may still name them after a power cut
        return false;
    }
    // Flushed: the replaced files may go. Handle calls neither this nor RemoveReplaced while
    // FDeferDurability is set.
    FFlushedReplaced.append(FReplaced);
    FReplaced.clear();
    return true;
}

void TFileSpace::RemoveReplaced()
{
    for (const QString &old : std::as_const(FFlushedReplaced))
        QFile::remove(old);
    FFlushedReplaced.clear();
}

// Staged means an "s-" name directly in the contents folder, compared as absolute paths.
bool TFileSpace::IsStaged(const QString &UploadPath) const
{
    const QFileInfo file(UploadPath);
    return file.fileName().startsWith(kStagedPrefix) && file.absolutePath() == QFileInfo(ContentsDir()).absoluteFilePath();
}

// On the disk before a record names it: the file's bytes, then its name in the folder, so that
// a power cut never leaves a record of a whole file that is empty or missing.
bool TFileSpace::PlaceUpload(const QString &UploadPath, const QString &Target, bool MoveBack)
{
    QDir().mkpath(ContentsDir());
    if (!SyncToDisk(UploadPath, false)) {
        qWarning("tavelo-service: cannot flush an upload to disk");
        return false;
    }
    if (!QFile::rename(UploadPath, Target)) {
        qWarning("tavelo-service: cannot move an upload into the file space");
        return false;
    }
    if (!SyncToDisk(ContentsDir(), true)) {
        qWarning("tavelo-service: the file space's folder cannot be flushed to disk");
        // With MoveBack the upload goes back where it was; when it may not or cannot, the moved
        // file is removed.
        if (!MoveBack || !QFile::rename(Target, UploadPath))
            QFile::remove(Target);
        return false;
    }
    return true;
}

// Moves an upload into the contents folder under a new staged name and returns that path, or empty
// on failure; an existing file with the random name refuses it.
QString TFileSpace::StageUpload(const QString &UploadPath)
{
    const QString target = ContentsDir() + u'/' + newContentName(kStagedPrefix);
    // Should it fail, the upload stays where it was, for SaveFile to try again and tell.
    if (!QFileInfo(UploadPath).isFile() || QFileInfo::exists(target) || !PlaceUpload(UploadPath, target, true))
        return {};
    return target;
}

void TFileSpace::CanWrite(const TServiceAccount &User, TCommandTVLO &C)
{
    QString path;
    TResolved r;
    if (!ResolveRequest(User, C, path, r))
        return;
    if (r.Kind != TResolved::kArea) {
        C.TiqInfo = kCannotWrite.arg(path);
        return;
    }
    // A folder (the home, or an existing one) is judged by its own rights, a file by those of the
    // folder holding it.
    const bool folder = r.IsHome() || (r.Target && r.Target->IsFolder);
    const TRights rights = folder ? FolderRights(User, r) : ParentRights(User, r);
    if (!rights.Write) {
        C.TiqInfo = kNoWrite.arg(path);
        return;
    }
    // A missing file in an existing folder passes, since saving would create it; a path ending in
    // a backslash that is no folder does not.
    if (!r.ParentFound || (r.FolderPath && !folder)) {
        C.TiqInfo = kNotFound.arg(path);
        return;
    }
    if (r.Target && !folder && LockedByOther(*r.Target, User.Id)) {
        C.TiqInfo = kLocked.arg(r.Target->Name, AccountName(r.Target->LockUser));
        return;
    }
    C.TiqResult = true;
}

// ---- locks ----

bool TFileSpace::LockOne(const TServiceAccount &User, const QString &Path, QString &Error)
{
    TResolved r;
    if (!Resolve(User, Path, r, Error))
        return false;
    if (r.Kind != TResolved::kArea || r.IsHome() || r.FolderPath) {
        Error = kNotAFile.arg(Path);
        return false;
    }
    if (!ParentRights(User, r).Write) {
        Error = kNoWrite.arg(Path);
        return false;
    }
    if (!r.Target) {
        Error = kNotFound.arg(Path);
        return false;
    }
    if (r.Target->IsFolder) {
        Error = kNotAFile.arg(Path);
        return false;
    }
    if (LockedByOther(*r.Target, User.Id)) {
        Error = kLocked.arg(r.Target->Name, AccountName(r.Target->LockUser));
        return false;
    }
    SqlExec(Db(), QStringLiteral("UPDATE fs_nodes SET lock_user = ?, lock_until = ? WHERE id = ?"),
            {User.Id, NowMs() + qint64(FLockSeconds) * 1000, r.Target->Id});
    return true;
}

void TFileSpace::Lock(const TServiceAccount &User, TCommandTVLO &C)
{
    // One path, or the renewal list: one path a line, each line ended by CR LF.
    QStringList paths = C.TiqParam1.split(QStringLiteral("\r\n"));
    // "a\r\nb\r\n" splits into "a", "b" and "", and the empty last line is dropped.
    if (paths.size() > 1 && paths.last().isEmpty())
        paths.removeLast();
    C.TiqParam1.clear();
    C.TiqParam2.clear();
    QStringList errors;
    // Each path is handled alone: some can be locked while others fail, and any failure makes the
    // whole reply false with every reason, one per line.
    for (const QString &p : paths) {
        QString error;
        if (!LockOne(User, p, error))
            errors.append(error);
    }
    C.TiqResult = errors.isEmpty();
    C.TiqInfo = errors.join(QStringLiteral("\r\n"));
}

bool TFileSpace::Unlock(const TServiceAccount &User, TCommandTVLO &C)
{
    QString path;
    TResolved r;
    if (!ResolveRequest(User, C, path, r))
        return false;
    if (r.Kind != TResolved::kArea || r.IsHome() || r.FolderPath) {
        C.TiqInfo = kNotAFile.arg(path);
        return false;
    }
    // Releasing needs read or write right only, so anyone who may read can drop a lock of their
    // own.
    const TRights rights = ParentRights(User, r);
    if (!rights.Read && !rights.Write) {
        C.TiqInfo = kNoRead.arg(path);
        return false;
    }
    // A document that is gone holds no lock of the user's: the release has nothing to do.
    if (r.Target && !r.Target->IsFolder) {
        if (LockedByOther(*r.Target, User.Id)) {
            C.TiqInfo = kLocked.arg(r.Target->Name, AccountName(r.Target->LockUser));
            return false;
        }
        // Clears the lock whatever it held, an expired or missing one included.
        SqlExec(Db(), QStringLiteral("UPDATE fs_nodes SET lock_user = NULL, lock_until = NULL WHERE id = ?"),
                {r.Target->Id});
    } else if (r.Target) {
        C.TiqInfo = kNotAFile.arg(path);
        return false;
    }
    C.TiqResult = true;
    return true;
}

// ---- sharing ----

QString TFileSpace::SharingReply(const TNode &Folder, const TServiceAccount &Owner, const TSharedInfo &Request)
{
    TSharedInfo s;
    InitSharedInfo(s, Request.Cartella);
    s.Info = Request.Info;
    s.IsShared = Folder.Shared;
    s.AllUserRead = Folder.Shared && Folder.AllRead;
    s.AllUserWrite = Folder.Shared && Folder.AllWrite;
    QHash<qint64, QPair<bool, bool>> grants;
    TSqlQuery q = SqlExec(Db(), QStringLiteral("SELECT user_id, can_read, can_write FROM fs_shares WHERE folder_id = ?"),
                          {Folder.Id});
    while (q.next())
        grants.insert(q.value(0).toLongLong(), {q.value(1).toInt() != 0, q.value(2).toInt() != 0});
    for (const TServiceAccount &c : FAccounts.Contacts(Owner.Id)) {
        AppendUserToList(s.Users, c.Email);
        const auto g = grants.value(c.Id, {false, false});
        if (g.first)
            AppendUserToList(s.Read, c.Email);
        if (g.second)
            AppendUserToList(s.Write, c.Email);
        if (c.Kind == atAmministratore)
            AppendUserToList(s.Admin, c.Email);
    }
    return SharedInfoToXML(s);
}

// Only the owner or an administrator may do this. aiLoad reports the present state; aiSave
// replaces the flags and all grants; aiRemove unshares the folder and deletes its grants.
void TFileSpace::Sharing(const TServiceAccount &User, TCommandTVLO &C)
{
    TSharedInfo request;
    InitSharedInfo(request, QString());
    SharedInfoFromXML(request, C.TiqParam1);
    C.TiqParam1.clear();
    C.TiqParam2.clear(); // the contacts the client lists count for nothing here
    TResolved r;
    QString error;
    if (!Resolve(User, request.Cartella, r, error)) {
        C.TiqInfo = error;
        return;
    }
    if (r.Kind != TResolved::kArea) {
        C.TiqInfo = kNotShareable.arg(request.Cartella);
        return;
    }
    if (User.Id != r.Owner.Id && User.Kind != atAmministratore) {
        C.TiqInfo = kNotOwner.arg(request.Cartella);
        return;
    }
    if (!r.Target) {
        C.TiqInfo = kNotFound.arg(request.Cartella);
        return;
    }
    TNode folder = *r.Target;
    if (!folder.IsFolder) {
        C.TiqInfo = kNotAFolder.arg(request.Cartella);
        return;
    }

    if (request.Info == aiSave || request.Info == aiRemove) {
        const bool on = request.Info == aiSave;
        // Rights go only to the owner's contacts, found by name in the service's own records.
        QHash<QString, qint64> contacts;
        for (const TServiceAccount &c : FAccounts.Contacts(r.Owner.Id))
            if (c.Id != r.Owner.Id)
                contacts.insert(nameKey(c.Email), c.Id);
        QHash<qint64, QPair<bool, bool>> grants;
        // Names are trimmed and compared case-folded; a name that is no contact of the owner is
        // skipped, and one in both lists gets both rights.
        auto take = [&](const QString &List, bool Write) {
            QStringList names;
            SplitUserList(List, names);
            for (const QString &n : names) {
                const auto it = contacts.constFind(nameKey(TrimText(n)));
                if (it == contacts.constEnd())
                    continue;
                auto &g = grants[*it];
                (Write ? g.second : g.first) = true;
            }
        };
        if (on) {
            take(request.Read, false);
            take(request.Write, true);
        }
        // Those who saw the folder before the change and those who see it after are told: what
        // they see of the owner's folders changed, from the top of "@crewNet".
        QList<TNode> chain = r.Folders;
        chain.append(folder);
        // Taken before the change, so that contacts losing access are also told.
        const QSet<qint64> before = FAnnounce ? Watchers(r.Owner, chain) : QSet<qint64>();
        QSqlDatabase db = Db();
        TSqlTransaction t(db);
        SqlExec(db, QStringLiteral("UPDATE fs_nodes SET shared = ?, all_read = ?, all_write = ? WHERE id = ?"),
                {int(on), int(on && request.AllUserRead), int(on && request.AllUserWrite), folder.Id});
        SqlExec(db, QStringLiteral("DELETE FROM fs_shares WHERE folder_id = ?"), {folder.Id});
        for (auto it = grants.constBegin(); it != grants.constEnd(); ++it)
            SqlExec(db,
                    QStringLiteral("INSERT INTO fs_shares (folder_id, user_id, can_read, can_write) VALUES (?, ?, ?, ?)"),
                    {folder.Id, it.key(), int(it->first), int(it->second)});
        t.Commit();
        folder.Shared = on;
        folder.AllRead = on && request.AllUserRead;
        folder.AllWrite = on && request.AllUserWrite;
        NoteChange(r.Owner, chain);
        // FChange is empty without a news callback, since NoteChange then records nothing.
        if (FChange) {
            FChange->Watchers += before;
            FChange->CrewNetFolder = PathPrefixTavelo + u'\\' + FolderCrewNet + u'\\';
        }
    } else if (request.Info != aiLoad) {
        C.TiqInfo = kBadAction;
        return;
    }
    C.TiqParam1 = SharingReply(folder, r.Owner, request);
    C.TiqResult = true;
}
