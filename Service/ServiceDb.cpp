#include "ServiceDb.h"
#include "DiskReserve.h"
#include "ServiceLog.h"
#include "SqlExec.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPasswordDigestor>
#include <QHash>
#include <QRandomGenerator>
#include <QSet>
#include <QSqlError>
#include <mutex>

namespace {

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

QString emailKey(const QString &Email)
{
    return Email.trimmed().toLower();
}

QByteArray randomBytes(int Count)
{
    QByteArray b(Count, Qt::Uninitialized);
    // Fills the buffer from the system's random source one 32-bit word at a time; the callers here
    // ask for 16 bytes, which is four words.
    QRandomGenerator::system()->generate(reinterpret_cast<quint32 *>(b.data()),
                                         reinterpret_cast<quint32 *>(b.data() + Count));
    return b;
}

// Session keys are kept only as digests, so that the database does not hold live credentials.
QString keyDigest(const QString &Key)
{
    // Keys made by CreateSession are hexadecimal, so toLatin1 loses nothing for them; the digest
    // is stored as 64 lower-case hex characters.
    return QString::fromLatin1(QCryptographicHash::hash(Key.toLatin1(), QCryptographicHash::Sha256).toHex());
}

// Run in order by Open at each opening, and IF NOT EXISTS makes repeats harmless. Sessions,
// aliases and contacts rows go with their account once foreign_keys is on. Contacts holds each
// pair once, with the smaller id first, which AddContact and Contacts rely on.
const char *const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS accounts ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " email TEXT NOT NULL,"
    " email_key TEXT NOT NULL UNIQUE,"
    " password_salt BLOB NOT NULL,"
    " password_hash BLOB NOT NULL,"
    " password_iterations INTEGER NOT NULL,"
    " kind INTEGER NOT NULL,"
    " operator INTEGER NOT NULL DEFAULT 0,"
    " nickname TEXT NOT NULL DEFAULT '',"
    " terms_accepted INTEGER NOT NULL DEFAULT 0,"
    " created INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS sessions ("
    " key_digest TEXT PRIMARY KEY,"
    " account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
    " created INTEGER NOT NULL,"
    " last_seen INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS sessions_account ON sessions(account_id)",
    "CREATE TABLE IF NOT EXISTS aliases ("
    " account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
    " position INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " name_key TEXT NOT NULL,"
    " alias TEXT NOT NULL,"
    " PRIMARY KEY (account_id, name_key))",
    "CREATE TABLE IF NOT EXISTS outbox ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " kind TEXT NOT NULL,"
    " sender_id INTEGER NOT NULL,"
    " sender_email TEXT NOT NULL,"
    " sender_name TEXT NOT NULL,"
    " recipient TEXT NOT NULL,"
    " subject TEXT NOT NULL,"
    " body TEXT NOT NULL,"
    " created INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS error_log ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " account_id INTEGER NOT NULL,"
    " user_name TEXT NOT NULL,"
    " text TEXT NOT NULL,"
    " created INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS contacts ("
    " account_a INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
    " account_b INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
    " PRIMARY KEY (account_a, account_b),"
    " CHECK (account_a < account_b))",
};

// A text to bind to a NOT NULL column: a null QString would bind as NULL.
QVariant text(const QString &S)
{
    return S.isNull() ? QVariant(QStringLiteral("")) : QVariant(S);
}

// The five columns that AccountFromQuery reads by position 0 to 4; a query that adds columns after
// them, as PasswordRecord does, reads those from index 5 on.
const char *const kAccountColumns = "id, email, kind, operator, nickname";

} // namespace

// The live sessions of one database in this process, by key digest.
class TSessionTable
{
public:
    // Times are milliseconds since the epoch, as nowMs gives them.
    struct TSession
    {
        qint64 Account = 0;
        qint64 Created = 0;
        qint64 LastSeen = 0;
    };

    // The table of the database at Path, shared while a connection to it holds it.
    static std::shared_ptr<TSessionTable> Of(const QString &Path)
    {
        // The registry holds weak pointers, so a table lives while some open TServiceDb holds it,
        // and after the last one closes the next Open builds a fresh one and reloads it from the
        // copy.
        static std::mutex registryMutex;
        static QHash<QString, std::weak_ptr<TSessionTable>> registry;
        std::lock_guard lock(registryMutex);
        // Keyed by the absolute path, so two relative spellings of one file share a table; an
        // expired slot is refilled with a new table.
        std::weak_ptr<TSessionTable> &slot = registry[QFileInfo(Path).absoluteFilePath()];
        std::shared_ptr<TSessionTable> table = slot.lock();
        if (!table) {
            table = std::make_shared<TSessionTable>();
            slot = table;
        }
        return table;
    }

    // Guards every field below.
    std::mutex Mutex;
    QHash<QString, TSession> Live;
    QSet<QString> Ended; // gone here, perhaps still in the copy
    // Set by the first LoadSessions, so a later connection to the same database does not read the
    // copy again over the live state.
    bool Loaded = false;
    bool CopyFailing = false; // told once in the log until a write works again
};

QByteArray TServiceDb::PasswordHash(const QString &Password, const QByteArray &Salt, int Iterations)
{
    // Derives 32 bytes with PBKDF2 over HMAC-SHA-256 from the UTF-8 password; checking a password
    // needs the same salt and iteration count that were used to store it.
    return QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, Password.toUtf8(), Salt, Iterations, 32);
}

bool TServiceDb::SameBytes(const QByteArray &A, const QByteArray &B)
{
    if (A.size() != B.size())
        return false;
    // Every byte is compared and the differences are ORed together, so the loop's length depends
    // only on the size and not on the first mismatch; sizes that differ return at once.
    unsigned char diff = 0;
    for (qsizetype i = 0; i < A.size(); ++i)
        diff |= static_cast<unsigned char>(A[i] ^ B[i]);
    return diff == 0;
}

TServiceDb::~TServiceDb()
{
    // Close does nothing when the instance was never opened.
    Close();
}

QString TServiceDb::DatabasePath(const QString &DataDir)
{
    return QDir(DataDir).filePath(QStringLiteral("tavelo-service.sqlite"));
}

void TServiceDb::Open(const QString &DataDir, const QString &ConnectionName)
{
    // Reopening drops any previous connection first, so one instance holds at most one connection.
    Close();
    // The folder is not writable: one message for every way it shows, never SQLite's own text;
    // a full disk is told as such.
    const auto notWritable = [&DataDir] {
        return DiskIsFull(DataDir)
                   ? QStringLiteral("Impossibile aprire il database del servizio: %1").arg(DiskFullText(DataDir))
                   : QStringLiteral("Impossibile scrivere nella cartella dei dati \"%1\": controllare che sia una "
                                    "cartella scrivibile e che \"%2\" sia il database del servizio")
                         .arg(DataDir, QFileInfo(DatabasePath(DataDir)).fileName());
    };
    // mkpath also succeeds when the folder already exists.
    if (!QDir().mkpath(DataDir))
        throw Exception(QStringLiteral("Impossibile creare la cartella dei dati \"%1\"").arg(DataDir));
    // Accounts, sessions and documents: for the service's user only.
    QFile::setPermissions(DataDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    {
        // Scoped so that no QSqlDatabase handle from here outlives the block; on failure the
        // handle is reset before removeDatabase for the same reason.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), ConnectionName);
        db.setDatabaseName(DatabasePath(DataDir));
        // Waits up to five seconds for a lock held by another connection before a statement fails
        // as busy.
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
        if (!db.open()) {
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase(ConnectionName);
            throw Exception(notWritable());
        }
    }
    FConnection = ConnectionName;
    FSessions = TSessionTable::Of(DatabasePath(DataDir));
    try {
        // WAL lets readers on other connections go on while one connection writes.
        Exec(QStringLiteral("PRAGMA journal_mode=WAL"));
        // With the log, a process that dies loses no commit; after a power cut the last commits may
        // be gone, so a save flushes the log itself before it is told saved (TFileSpace).
        Exec(QStringLiteral("PRAGMA synchronous=NORMAL"));
        // SQLite keeps foreign keys per connection, so they are switched on at each opening for
        // the schema's ON DELETE CASCADE to act.
        Exec(QStringLiteral("PRAGMA foreign_keys=ON"));
        for (const char *sql : kSchema)
            Exec(QString::fromLatin1(sql));
        // A write, so that a database that only reads is refused here rather than at each
        // log-on; setting the version to what it is changes nothing.
        TSqlQuery version = Exec(QStringLiteral("PRAGMA user_version"));
        // An empty result counts as version 0.
        const int value = version.next() ? version.value(0).toInt() : 0;
        version.finish();
        Exec(QStringLiteral("PRAGMA user_version = %1").arg(value));
        // Loaded last, once the sessions table surely exists.
        LoadSessions();
    } catch (const std::exception &) {
        // Any failure here closes the connection and reports the single not-writable message; the
        // SQL error's own text is dropped.
        Close();
        throw Exception(notWritable());
    }
    const QString path = DatabasePath(DataDir);
    // The database and the files SQLite keeps beside it are made owner-only; names that are not
    // files are skipped.
    for (const QString &file : {path, path + QStringLiteral("-wal"), path + QStringLiteral("-shm"),
                                path + QStringLiteral("-journal")})
        if (QFileInfo(file).isFile())
            QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner);
}

void TServiceDb::Close()
{
    // An empty name means not open, or closed already.
    if (FConnection.isEmpty())
        return;
    TSqlQuery::Forget(FConnection);
    {
        // false: looked up without opening, so a connection that is not open is not opened again
        // here.
        QSqlDatabase db = QSqlDatabase::database(FConnection, false);
        if (db.isValid() && db.isOpen()) {
            // The write-ahead log folded into the database and emptied: a closed service leaves
            // one whole file.
            QSqlQuery q(db);
            q.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
            q.finish();
        }
        if (db.isValid())
            db.close();
    }
    // Called only after the scope above has let go of its handle.
    QSqlDatabase::removeDatabase(FConnection);
    FConnection.clear();
    // Drops this instance's share of the session table; the table lives on while another
    // connection holds it.
    FSessions.reset();
}

QSqlDatabase TServiceDb::Database() const
{
    return QSqlDatabase::database(FConnection, false);
}

TSqlQuery TServiceDb::Exec(const QString &Sql, const QList<QVariant> &Binds) const
{
    return SqlExecBound(Database(), Sql, Binds);
}

TServiceAccount TServiceDb::AccountFromQuery(const TSqlQuery &Q)
{
    TServiceAccount a;
    // Reads the kAccountColumns positions in order.
    a.Id = Q.value(0).toLongLong();
    a.Email = Q.value(1).toString();
    a.Kind = TAuthType(EnumValueDef(TypeInfoAuthType, Q.value(2).toInt(), atUtenteGenerico));
    a.Operator = Q.value(3).toBool();
    a.Nickname = Q.value(4).toString();
    return a;
}

// ---- accounts ----

TServiceAccount TServiceDb::AddAccount(const QString &Email, const QString &Password, TAuthType Kind, bool Operator,
                                       const QString &Nickname, int Iterations)
{
    // Checked first for a clear message; the UNIQUE email_key column still refuses a duplicate
    // that slips in between.
    if (FindAccount(Email))
        throw Exception(QStringLiteral("L'account \"%1\" esiste già").arg(Email.trimmed()));
    // A fresh 16-byte salt per account, stored with its iteration count, so a later change of the
    // default count leaves old passwords checkable.
    const QByteArray salt = randomBytes(16);
    Exec(QStringLiteral("INSERT INTO accounts (email, email_key, password_salt, password_hash, password_iterations,"
                        " kind, operator, nickname, terms_accepted, created) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, ?)"),
         {Email.trimmed(), emailKey(Email), salt, PasswordHash(Password, salt, Iterations), Iterations, int(Kind),
          Operator ? 1 : 0, text(Nickname), nowMs()});
    // Read back for the new id and the values as stored.
    return *FindAccount(Email);
}

std::optional<TPasswordRecord> TServiceDb::PasswordRecord(const QString &Email) const
{
    TSqlQuery q = Exec(QStringLiteral("SELECT %1, password_salt, password_hash, password_iterations FROM accounts"
                                      " WHERE email_key = ?")
                           .arg(QLatin1String(kAccountColumns)),
                       {emailKey(Email)});
    if (!q.next())
        return std::nullopt;
    TPasswordRecord r;
    r.Account = AccountFromQuery(q);
    // Columns 5 to 7 follow the five account columns.
    r.Salt = q.value(5).toByteArray();
    r.Hash = q.value(6).toByteArray();
    r.Iterations = q.value(7).toInt();
    return r;
}

bool TServiceDb::TermsAccepted(qint64 AccountId) const
{
    TSqlQuery q = Exec(QStringLiteral("SELECT terms_accepted FROM accounts WHERE id = ?"), {AccountId});
    // terms_accepted holds the acceptance time in milliseconds, 0 when never accepted; an unknown
    // id reads as not accepted.
    return q.next() && q.value(0).toLongLong() != 0;
}

void TServiceDb::AcceptTerms(qint64 AccountId)
{
    // Stores the time, so a later acceptance overwrites an earlier one.
    Exec(QStringLiteral("UPDATE accounts SET terms_accepted = ? WHERE id = ?"), {nowMs(), AccountId});
}

std::optional<TServiceAccount> TServiceDb::FindAccount(const QString &Email) const
{
    // Same key as AddAccount, so letter case and surrounding spaces do not matter.
    TSqlQuery q = Exec(QStringLiteral("SELECT %1 FROM accounts WHERE email_key = ?").arg(QLatin1String(kAccountColumns)),
                       {emailKey(Email)});
    if (!q.next())
        return std::nullopt;
    return AccountFromQuery(q);
}

std::optional<TServiceAccount> TServiceDb::AccountById(qint64 Id) const
{
    TSqlQuery q = Exec(QStringLiteral("SELECT %1 FROM accounts WHERE id = ?").arg(QLatin1String(kAccountColumns)), {Id});
    if (!q.next())
        return std::nullopt;
    return AccountFromQuery(q);
}

QList<TServiceAccount> TServiceDb::Accounts() const
{
    QList<TServiceAccount> list;
    TSqlQuery q = Exec(QStringLiteral("SELECT %1 FROM accounts ORDER BY id").arg(QLatin1String(kAccountColumns)));
    while (q.next())
        list.append(AccountFromQuery(q));
    return list;
}

QList<TServiceAccount> TServiceDb::Contacts(qint64 Id) const
{
    QList<TServiceAccount> list;
    // Each pair is stored once with the smaller id in account_a, so both columns are searched;
    // UNION also drops duplicates.
    TSqlQuery q = Exec(QStringLiteral("SELECT %1 FROM accounts WHERE id IN"
                                      " (SELECT account_b FROM contacts WHERE account_a = ?"
                                      "  UNION SELECT account_a FROM contacts WHERE account_b = ?)"
                                      " ORDER BY id")
                           .arg(QLatin1String(kAccountColumns)),
                       {Id, Id});
    while (q.next())
        list.append(AccountFromQuery(q));
    return list;
}

bool TServiceDb::IsConnected(qint64 Id) const
{
    // Computed before locking; the account counts as connected if any one of its live sessions is
    // not stale.
    const qint64 staleBefore = StaleBefore();
    std::lock_guard lock(FSessions->Mutex);
    // A linear scan of every live session, of all accounts.
    for (const TSessionTable::TSession &s : std::as_const(FSessions->Live))
        if (s.Account == Id && s.LastSeen >= staleBefore)
            return true;
    return false;
}

void TServiceDb::AddContact(qint64 A, qint64 B)
{
    if (A == B)
        return;
    // Ordered to meet CHECK (account_a < account_b), so (A, B) and (B, A) land on one row and a
    // repeat is ignored; A == B returned above because the CHECK would refuse it.
    Exec(QStringLiteral("INSERT OR IGNORE INTO contacts (account_a, account_b) VALUES (?, ?)"), {qMin(A, B), qMax(A, B)});
}

// ---- sessions ----

qint64 TServiceDb::StaleBefore() const
{
    // A session's time is written once a step at most: it may be that much behind its last use.
    return nowMs() - qint64(FSessionSeconds) * 1000 - RenewalStepMs;
}

void TServiceDb::LoadSessions()
{
    // The lock is held across the read, so a second connection to the same database waits and then
    // finds Loaded set.
    std::lock_guard lock(FSessions->Mutex);
    if (FSessions->Loaded)
        return;
    // Stale rows stay on disk; CreateSession clears them at its next write.
    TSqlQuery q = Exec(QStringLiteral("SELECT key_digest, account_id, created, last_seen FROM sessions WHERE last_seen >= ?"),
                       {StaleBefore()});
    while (q.next())
        FSessions->Live.insert(q.value(0).toString(),
                               {q.value(1).toLongLong(), q.value(2).toLongLong(), q.value(3).toLongLong()});
    FSessions->Loaded = true;
}

void TServiceDb::CopySessions(const std::function<void()> &Write)
{
    // Write runs first; the ended sessions are deleted only if it succeeded.
    try {
        Write();
        // A snapshot taken under the lock, so the deletes run without holding it; sessions ended
        // meanwhile wait for the next copy.
        QSet<QString> ended;
        {
            std::lock_guard lock(FSessions->Mutex);
            ended = FSessions->Ended;
        }
        for (const QString &digest : std::as_const(ended))
            Exec(QStringLiteral("DELETE FROM sessions WHERE key_digest = ?"), {digest});
        std::lock_guard lock(FSessions->Mutex);
        // Removes only the snapshot's digests, keeping any ended during the deletes.
        FSessions->Ended.subtract(ended);
        FSessions->CopyFailing = false;
    } catch (const std::exception &e) {
        std::lock_guard lock(FSessions->Mutex);
        // Only the first failure of a run is logged; a later success clears the flag.
        if (!FSessions->CopyFailing)
            qWarning("tavelo-service: a session could not be recorded on the disk (it is kept in memory): %s",
                     LogSafeText(e.what()).constData());
        FSessions->CopyFailing = true;
    }
}

QString TServiceDb::CreateSession(qint64 AccountId)
{
    // 16 random bytes as 32 upper-case hex digits; only the digest is kept, so neither the table
    // nor the database can give the key back.
    const QString key = QString::fromLatin1(randomBytes(16).toHex().toUpper());
    const QString digest = keyDigest(key);
    const qint64 now = nowMs(), staleBefore = StaleBefore();
    {
        std::lock_guard lock(FSessions->Mutex);
        // Stale sessions are pruned from memory at each creation.
        for (auto it = FSessions->Live.begin(); it != FSessions->Live.end();)
            it = it->LastSeen < staleBefore ? FSessions->Live.erase(it) : std::next(it);
        // Inserted before the disk write, so the session works even when the copy fails.
        FSessions->Live.insert(digest, {AccountId, now, now});
    }
    CopySessions([&] {
        // The same cutoff clears stale rows from the copy.
        Exec(QStringLiteral("DELETE FROM sessions WHERE last_seen < ?"), {staleBefore});
        Exec(QStringLiteral("INSERT INTO sessions (key_digest, account_id, created, last_seen) VALUES (?, ?, ?, ?)"),
             {digest, AccountId, now, now});
    });
    return key;
}

std::optional<TServiceAccount> TServiceDb::UseSession(const QString &Key, const std::function<void()> &BeforeWrite)
{
    // An empty key never matches.
    if (Key.isEmpty())
        return std::nullopt;
    const QString digest = keyDigest(Key);
    const qint64 now = nowMs();
    TSessionTable::TSession session;
    {
        std::lock_guard lock(FSessions->Mutex);
        const auto it = FSessions->Live.constFind(digest);
        if (it == FSessions->Live.constEnd())
            return std::nullopt;
        // Copied out, so the lock is not held during the account lookup or the writes.
        session = *it;
    }
    // With RenewalStepMs 1000, a session last seen at 10 000 and used at 10 600 is returned as it
    // is, and one used at 11 200 is renewed; a LastSeen later than now also forces a renewal.
    if (session.LastSeen >= now - RenewalStepMs && session.LastSeen <= now)
        return AccountById(session.Account);
    // With a callback, this call only waits for it and hands over to a call without one, which
    // makes the checks and the writes below afresh.
    if (BeforeWrite) {
        // Looked at again once the writer may write: the session may have gone meanwhile.
        BeforeWrite();
        return UseSession(Key);
    }
    // StaleBefore allows SessionSeconds plus one step, matching the lag of a time written at most
    // once a step.
    if (session.LastSeen < StaleBefore()) {
        DeleteSession(Key);
        return std::nullopt;
    }
    {
        std::lock_guard lock(FSessions->Mutex);
        const auto it = FSessions->Live.find(digest);
        // Deleted by another caller since the copy above was taken.
        if (it == FSessions->Live.end())
            return std::nullopt;
        it->LastSeen = now;
    }
    // The whole row, should its copy not have been written when the session began.
    CopySessions([&] {
        // Uses the Created time from memory, so the row matches memory whichever write succeeds
        // first.
        Exec(QStringLiteral("INSERT INTO sessions (key_digest, account_id, created, last_seen) VALUES (?, ?, ?, ?)"
                            " ON CONFLICT (key_digest) DO UPDATE SET last_seen = excluded.last_seen"),
             {digest, session.Account, session.Created, now});
    });
    // Nothing if the account row is gone while the session is still live.
    return AccountById(session.Account);
}

std::optional<TServiceAccount> TServiceDb::SessionAccount(const QString &Key) const
{
    if (Key.isEmpty())
        return std::nullopt;
    qint64 account = 0;
    {
        std::lock_guard lock(FSessions->Mutex);
        const auto it = FSessions->Live.constFind(keyDigest(Key));
        // Unlike UseSession, a stale session is neither renewed nor removed here, only refused.
        if (it == FSessions->Live.constEnd() || it->LastSeen < StaleBefore())
            return std::nullopt;
        account = it->Account;
    }
    return AccountById(account);
}

void TServiceDb::DeleteSession(const QString &Key)
{
    // An unknown key removes nothing from memory, but its digest is still queued for deletion from
    // the copy.
    const QString digest = keyDigest(Key);
    {
        std::lock_guard lock(FSessions->Mutex);
        FSessions->Live.remove(digest);
        // Queued so that the row goes even if this write fails: any later copy that works deletes
        // it.
        FSessions->Ended.insert(digest);
    }
    CopySessions([] {}); // the ended ones leave the copy
}

// ---- aliases ----

QList<QPair<QString, QString>> TServiceDb::Aliases(qint64 AccountId) const
{
    QList<QPair<QString, QString>> list;
    // ORDER BY position gives back the order SetAliases was given.
    TSqlQuery q = Exec(QStringLiteral("SELECT name, alias FROM aliases WHERE account_id = ? ORDER BY position"),
                       {AccountId});
    while (q.next())
        list.append({q.value(0).toString(), q.value(1).toString()});
    return list;
}

void TServiceDb::SetAliases(qint64 AccountId, const QList<QPair<QString, QString>> &Aliases)
{
    QSqlDatabase db = Database();
    // One transaction, so the old list is never half replaced: any failure rolls back to it.
    if (!db.transaction())
        throw Exception(QStringLiteral("SQL: %1").arg(db.lastError().text()));
    try {
        Exec(QStringLiteral("DELETE FROM aliases WHERE account_id = ?"), {AccountId});
        int position = 0;
        // Names are keyed without letter case: a later entry whose name differs only in case
        // overwrites the earlier entry's alias, and that entry keeps its position and spelling.
        for (const auto &[name, alias] : Aliases)
            Exec(QStringLiteral("INSERT INTO aliases (account_id, position, name, name_key, alias) VALUES (?, ?, ?, ?, ?)"
                                " ON CONFLICT (account_id, name_key) DO UPDATE SET alias = excluded.alias"),
                 {AccountId, position++, text(name), text(name.toLower()), text(alias)});
        if (!db.commit())
            throw Exception(QStringLiteral("SQL: %1").arg(db.lastError().text()));
    } catch (...) {
        // Rethrows the original exception once the transaction is undone.
        db.rollback();
        throw;
    }
}

// ---- outbox and error log ----

void TServiceDb::AddToOutbox(const TOutboxMessage &M)
{
    // created is set here; the message's own fields carry no time.
    Exec(QStringLiteral("INSERT INTO outbox (kind, sender_id, sender_email, sender_name, recipient, subject, body, created)"
                        " VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
         {text(M.Kind), M.SenderId, text(M.SenderEmail), text(M.SenderName), text(M.Recipient), text(M.Subject),
          text(M.Body), nowMs()});
}

QList<TOutboxMessage> TServiceDb::Outbox() const
{
    QList<TOutboxMessage> list;
    // In insertion order; the id and the creation time are not returned.
    TSqlQuery q = Exec(QStringLiteral("SELECT kind, sender_id, sender_email, sender_name, recipient, subject, body"
                                      " FROM outbox ORDER BY id"));
    while (q.next()) {
        TOutboxMessage m;
        m.Kind = q.value(0).toString();
        m.SenderId = q.value(1).toLongLong();
        m.SenderEmail = q.value(2).toString();
        m.SenderName = q.value(3).toString();
        m.Recipient = q.value(4).toString();
        m.Subject = q.value(5).toString();
        m.Body = q.value(6).toString();
        list.append(m);
    }
    return list;
}

void TServiceDb::AddErrorLog(qint64 AccountId, const QString &UserName, const QString &Text)
{
    // account_id has no foreign key, so log rows outlive their account.
    Exec(QStringLiteral("INSERT INTO error_log (account_id, user_name, text, created) VALUES (?, ?, ?, ?)"),
         {AccountId, text(UserName), text(Text), nowMs()});
}
