// The shared file space ("@crewDrive") of the stand-in service: folders and files of every
// account, their sharing with the owner's contacts, locks, listings as data packets, and the
// users list.
//
// Records live in the service's SQLite database (tables fs_nodes and fs_shares); file
// contents are plain files below DataDir/filespace, named after their record, never after
// what a client called them. Access to every path is decided from these records and from the
// account directory's contacts alone.
#pragma once

#include <QList>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "Accounts.h"
#include "ServiceOptions.h"
#include "SqlExec.h"
#include "DataPacket.h"
#include "TipiTVLO.h"

class TFileSpace
{
public:
    // DataDir: the service's data folder (files live below it); DbConnection: the connection name
    // of the service's SQLite database, opened by the caller on the thread that serves requests.
    TFileSpace(const QString &DataDir, const QString &DbConnection, const IAccountDirectory &Accounts,
               int LockSeconds);
    void CreateTables();                           // creates its own tables if missing
    static bool Handles(TTypeCommandTVLO Command); // 8, 11 to 22, 25, 40
    // The commands that change nothing (but a personal folder made on first use): listings, the
    // users list, the write check, the operation check.
    static bool ReadsOnly(TTypeCommandTVLO Command);

    // Raised by Handle, asked to only read, when the command has to write after all (a personal
    // folder is missing); Command is as it came, and the command is to be run again, allowed to
    // write.
    class TNeedsWrite : public std::exception
    {
    public:
        const char *what() const noexcept override { return "the command has to write"; }
    };

    // One command of a logged-on account. Command holds the request as read; fill TiqResult,
    // TiqInfo and the reply parameters in it (the caller seals it as the reply).
    // UploadPath: the received attachment as a file (empty when none; it may be moved into place).
    // DownloadPath: set to the file to send back as attachment (empty for none).
    // CallResult: the SOAP call's own Boolean (true when handled; for ecFilesUnlock the outcome).
    // ReadOnly (for a command that ReadsOnly): the command reads in one read transaction, a
    // view of the records that writes made meanwhile on other connections do not change, and
    // writes nothing.
    // Listing: where a listing (ecFilesDir, ecFilesAllUserDir) leaves its packet in the code page,
    // TiqParam1 then staying empty, so that a listing of many files is not made wide text only
    // to be turned back; none: in TiqParam1.
    void Handle(const TServiceAccount &User, TCommandTVLO &Command, const QString &UploadPath,
                QString &DownloadPath, bool &CallResult, bool ReadOnly = false, AnsiString *Listing = nullptr);

    // Whether the user may save a document at Path (ecFilesSaveFile's first parameter): asked
    // before its bytes are taken.
    bool MaySave(const TServiceAccount &User, const QString &Path);

    // A received attachment moved into the contents folder under a name of its own, its bytes
    // and its name on the disk, so that SaveFile records it without waiting on the disk; the new
    // path, or empty when that fails (SaveFile then moves the upload itself, and tells a
    // failure). Saved or not, the file is then the caller's to remove when no record names it.
    QString StageUpload(const QString &UploadPath);

    // A saved document's record is committed without waiting for the disk (the database's
    // log is written, not flushed); before the reply tells it saved, the log is flushed, and only
    // then may the content it replaced go. Deferred: Handle leaves that to MakeDurable and
    // RemoveReplaced, which the caller calls once it lets the other commands go on, the removal
    // after the reply is on its way (by default Handle does both).
    void SetDeferDurability(bool Defer) { FDeferDurability = Defer; }
    // False when the saves since the last call cannot be told on the disk.
    bool MakeDurable();
    // Removes the contents that flushed saves replaced (none of them named by a record now).
    void RemoveReplaced();

    // The clock of the locks, in milliseconds since the epoch; by default the system's.
    void SetClock(std::function<qint64()> NowMSecs);

    // What a command changed, for the other users who see it: one account and the folder of its
    // own view whose contents changed ("Tavelo:\@crewNet\" when what it sees of other users'
    // folders changed, as when a folder's sharing does). Told through Announce, on the thread of
    // the command, once the change is committed; the account that made it is not told.
    using TNews = TFileSpaceNews;
    using TAnnounce = TFileSpaceAnnounce;
    void SetAnnounce(TAnnounce Announce) { FAnnounce = std::move(Announce); }

    // Ids of the listing: rows seen through "@crewNet" carry their record's id plus this offset,
    // so that a folder that an administrator sees twice keeps one id in each place; the
    // "@crewNet" row itself has the offset as its id.
    static constexpr int CrewNetIdOffset = 1 << 30;

private:
    struct TNode
    {
        qint64 Id = 0;
        qint64 OwnerId = 0;
        qint64 ParentId = 0; // 0 for the owner's personal folder
        QString Name;
        bool IsFolder = false;
        int TipoFile = TipoFileFolder;
        qint64 Size = 0;
        qint64 Created = 0;  // ms since the epoch
        qint64 Modified = 0; // ms since the epoch
        QString Info;
        QString Content;     // name of the content file below the contents folder
        bool Shared = false, AllRead = false, AllWrite = false;
        qint64 LockUser = 0;
        qint64 LockUntil = 0; // ms since the epoch
    };

    struct TRights
    {
        bool Read = false;
        bool Write = false;
    };

    // A path of the space taken apart and looked up.
    struct TResolved
    {
        enum TKind { kRoot, kCrewNetRoot, kArea } Kind = kRoot;
        bool ViaCrewNet = false;
        bool FolderPath = false;  // the path ends with "\"
        TServiceAccount Owner;
        QList<TNode> Folders;     // the personal folder and the folders down to the target's parent
        bool ParentFound = false; // every folder above the target exists
        std::optional<TNode> Target;
        QString Name;             // last component; empty for the personal folder itself
        bool IsHome() const { return Kind == kArea && Name.isEmpty(); }
    };

    struct TListRow
    {
        int IdFile = 0;
        int IdParent = 0;
        QString FileName;
        int TipoFile = 0;
        qint64 Size = 0;
        qint64 Modified = 0;
        qint64 LockUntil = 0; // 0: no lock
        bool ReadOnly = false;
        bool IsShared = false;
        QString Info;
        bool HasDate = true;
    };

    // Runs one statement with bound values; raises Exception when it fails.
    static TSqlQuery SqlExec(const QSqlDatabase &Db, const QString &Sql, const QList<QVariant> &Binds = {});
    // Rolls back unless committed.
    class TSqlTransaction
    {
    public:
        explicit TSqlTransaction(QSqlDatabase Db);
        ~TSqlTransaction();
        void Commit();

    private:
        QSqlDatabase FDb;
        bool FOpen = false;
    };

    QSqlDatabase Db() const;
    qint64 NowMs() const;
    TDateTime ToDateTime(qint64 Ms) const;
    QString ContentsDir() const;
    QString ContentPath(const TNode &N) const;

    // Records
    static TNode NodeFromQuery(const TSqlQuery &Q);
    TNode EnsureHome(const TServiceAccount &Owner);
    std::optional<TNode> FindChild(qint64 OwnerId, qint64 ParentId, const QString &Name);
    QList<TNode> NodesOf(qint64 OwnerId);
    bool HasChildren(qint64 FolderId);
    bool LockedByOther(const TNode &N, qint64 UserId) const;
    bool SubtreeLockedByOther(const TNode &Folder, qint64 UserId, QString &Holder);
    QString AccountName(qint64 Id) const;

    // The accounts that see the folder at the end of Chain (the owner's folders from the personal
    // one down): the owner, and the contacts with a right on a shared folder above it, on it or
    // below it (the folders that lead to a shared one are seen too). Administrators are left out:
    // their window lists the whole space anew.
    QSet<qint64> Watchers(const TServiceAccount &Owner, const QList<TNode> &Chain);
    // A change of the contents of the folder at the end of Chain, for those who see it.
    void NoteChange(const TServiceAccount &Owner, const QList<TNode> &Chain);
    void Announce(const TServiceAccount &User);

    // Paths and rights
    bool Resolve(const TServiceAccount &User, const QString &Path, TResolved &R, QString &Error);
    bool ResolveRequest(const TServiceAccount &User, TCommandTVLO &C, QString &Path, TResolved &R);
    bool IsContactOf(qint64 OwnerId, qint64 UserId) const;
    TRights Rights(const TServiceAccount &User, const TServiceAccount &Owner, const QList<TNode> &Folders);
    TRights FolderRights(const TServiceAccount &User, const TResolved &R); // of the target folder
    TRights ParentRights(const TServiceAccount &User, const TResolved &R); // of the target's folder
    int ViewId(const TResolved &R, qint64 Id) const;
    TFileProperties Properties(const TServiceAccount &User, const TResolved &R, const TNode &N, bool CanWrite);

    // Commands
    void MakeDirectory(const TServiceAccount &User, TCommandTVLO &C);
    void Rename(const TServiceAccount &User, TCommandTVLO &C, bool Folder);
    void DeleteDirectory(const TServiceAccount &User, TCommandTVLO &C);
    void DeleteFile(const TServiceAccount &User, TCommandTVLO &C);
    void OpenFile(const TServiceAccount &User, TCommandTVLO &C, QString &DownloadPath);
    void SaveFile(const TServiceAccount &User, TCommandTVLO &C, const QString &UploadPath);
    bool SaveAllowed(const TServiceAccount &User, const QString &Path, TResolved &R, QString &Error);
    bool IsStaged(const QString &UploadPath) const;
    // The upload moved to Target and both on the disk; false when not (MoveBack: the upload then
    // goes back where it was).
    bool PlaceUpload(const QString &UploadPath, const QString &Target, bool MoveBack);
    void ListFolder(const TServiceAccount &User, TCommandTVLO &C);
    void ListAllUsers(const TServiceAccount &User, TCommandTVLO &C);
    void Sharing(const TServiceAccount &User, TCommandTVLO &C);
    void Lock(const TServiceAccount &User, TCommandTVLO &C);
    bool Unlock(const TServiceAccount &User, TCommandTVLO &C);
    void CanWrite(const TServiceAccount &User, TCommandTVLO &C);
    void UserList(const TServiceAccount &User, TCommandTVLO &C);

    bool LockOne(const TServiceAccount &User, const QString &Path, QString &Error);
    QString SharingReply(const TNode &Folder, const TServiceAccount &Owner, const TSharedInfo &Request);

    // Listings: the root, the user's own area and the @crewNet folder, then the rest.
    QList<TListRow> OwnListingRows(const TServiceAccount &User);
    void AddAreaRows(QList<TListRow> &Rows, const TServiceAccount &Viewer, const TServiceAccount &Owner,
                     int HomeParent);
    void AddCrewNetRows(QList<TListRow> &Rows, const TServiceAccount &Viewer);
    TListRow RowOf(const TNode &N, const TServiceAccount &Viewer, int IdOffset, int ParentId) const;
    AnsiString ListingText(const QList<TListRow> &Rows) const;
    // The packet as the reply's first parameter, or where Handle was told to leave it.
    void SetListing(TCommandTVLO &C, AnsiString Packet);

    QString FDataDir;
    QString FDbConnection;
    const IAccountDirectory &FAccounts;
    int FLockSeconds;
    std::function<qint64()> FClock;
    bool FReadOnly = false; // a command runs that may only read
    AnsiString *FListing = nullptr; // Handle's Listing
    bool FDeferDurability = false;
    bool FLogToFlush = false;  // a save was committed since MakeDurable
    QStringList FReplaced;     // contents that saves replaced, to remove once flushed
    QStringList FFlushedReplaced; // those whose saves are flushed, to remove
    TAnnounce FAnnounce;
    // The change of the command that runs: the owner, the folder's path in the owner's view and
    // in a contact's, and who sees it.
    struct TChange
    {
        qint64 Owner = 0;
        QString OwnFolder, CrewNetFolder;
        QSet<qint64> Watchers;
    };
    std::optional<TChange> FChange;
};
