// The service's shared file space, driven command by command on an SQLite database of its own,
// with a small account directory in place of the service's accounts.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QHash>
#include <QMap>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

#include "DataPacket.h"
#include "FileSpace.h"

namespace {

// An in-memory account directory that stands in for the service's accounts. Each lookup scans List
// in order, so the first matching account wins. Contacts and IsConnected answer only from
// ContactIds and Connected, which each test may set as it needs.
class TTestAccounts : public IAccountDirectory
{
public:
    QList<TServiceAccount> List;
    // Contacts are one-way: an owner without an entry gets an empty list from value(), and being
    // listed under someone else gives no contacts of one's own.
    QHash<qint64, QList<qint64>> ContactIds; // owner -> the users it may share with
    // Ids that IsConnected reports as online. The user-list test fills this to check the connected
    // count and the per-user flags.
    QSet<qint64> Connected;

    // Emails match without regard to case. An unknown email gives nullopt, not an empty account.
    std::optional<TServiceAccount> FindAccount(const QString &Email) const override
    {
        for (const TServiceAccount &a : List)
            if (a.Email.compare(Email, Qt::CaseInsensitive) == 0)
                return a;
        return std::nullopt;
    }
    std::optional<TServiceAccount> AccountById(qint64 Id) const override
    {
        for (const TServiceAccount &a : List)
            if (a.Id == Id)
                return a;
        return std::nullopt;
    }
    QList<TServiceAccount> Accounts() const override { return List; }
    QList<TServiceAccount> Contacts(qint64 Id) const override
    {
        QList<TServiceAccount> out;
        for (qint64 c : ContactIds.value(Id))
            out.append(*AccountById(c));
        return out;
    }
    bool IsConnected(qint64 Id) const override { return Connected.contains(Id); }
};

// Sets only the id, email and kind; every other field keeps its default. The kind is a generic
// user unless an administrator is asked for.
TServiceAccount account(qint64 id, const char *email, TAuthType kind = atUtenteGenerico)
{
    TServiceAccount a;
    a.Id = id;
    a.Email = QString::fromLatin1(email);
    a.Kind = kind;
    return a;
}

// Everything one Handle call gives back: the command it rewrote, plus its two out-parameters.
struct TReply
{
    // Goes in with the command code and parameters set. Handle writes TiqResult, TiqInfo and the
    // result parameters back into it.
    TCommandTVLO C;
    // The path of the file handed back to the caller. The refusal cases expect it to stay empty
    // whenever the command fails.
    QString Download;
    // Set by Handle. Ok requires it to be true. An unlock by someone who does not hold the lock
    // leaves it false.
    bool Call = false;
};

// A listing as the explorer sees it: the path of every row, built from the ids.
struct TListing
{
    // The decoded reply packet; rows are reached by the indexes kept in Rows.
    TDataPacket Packet;
    QMap<QString, int> Rows; // path -> row index
    // Returns -1 for a path that is not in the listing.
    int Row(const QString &Path) const { return Rows.value(Path, -1); }
    int Id(const QString &Path) const { return Packet.IntValue(Rows.value(Path), QStringLiteral("IdFile")); }
    bool Has(const QString &Path) const { return Rows.contains(Path); }
};

// The personal folders as their owners address them, directly below the root.
const QString A = QStringLiteral("Tavelo:\\alice@example.com\\");
const QString B = QStringLiteral("Tavelo:\\bob@example.com\\");
// The same folders as other users reach them, through "@crewNet" and then the owner's email.
const QString BobViaCrewNet = QStringLiteral("Tavelo:\\@crewNet\\bob@example.com\\");
const QString AliceViaCrewNet = QStringLiteral("Tavelo:\\@crewNet\\alice@example.com\\");
const QString CarolViaCrewNet = QStringLiteral("Tavelo:\\@crewNet\\carol@example.com\\");

// Each test gets a fresh temporary folder, its own SQLite file, four accounts and a TFileSpace
// whose clock the test controls.
class FileSpaceTest : public ::testing::Test
{
protected:
    QTemporaryDir dir;
    TTestAccounts accounts;
    std::unique_ptr<TFileSpace> fs;
    // Milliseconds returned by the injected clock. The lock test moves it forward to make locks
    // run out.
    qint64 now = 1700000000000;
    const QString conn = QStringLiteral("filespace-test");
    TServiceAccount alice = account(1, "alice@example.com");
    TServiceAccount bob = account(2, "bob@example.com");
    TServiceAccount carol = account(3, "carol@example.com");
    TServiceAccount admin = account(4, "admin@example.com", atAmministratore);
    // Counts the uploads so that each one gets a new file name in the temporary folder.
    int uploads = 0;

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        accounts.List = {alice, bob, carol, admin};
        // Alice and bob are each other's contacts, and so are alice and admin. Carol has no
        // contacts and is nobody's contact, so sharing with her depends on the all-users flags
        // alone.
        accounts.ContactIds = {{alice.Id, {bob.Id, admin.Id}}, {bob.Id, {alice.Id}}, {admin.Id, {alice.Id}}};
        // The connection has its own name. TFileSpace is given that name, and TearDown removes it
        // again so the next test can add it anew.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), conn);
        db.setDatabaseName(dir.filePath(QStringLiteral("service.db")));
        ASSERT_TRUE(db.open());
        fs = std::make_unique<TFileSpace>(dir.path(), conn, accounts, 300);
        // The tables must exist before any command is handled.
        fs->CreateTables();
        // The lambda reads the member through this, so later changes to now reach the file space
        // without setting the clock again.
        fs->SetClock([this] { return now; });
    }

    // The file space is released first, then the connection is closed and removed by name, so
    // nothing still refers to it when it goes.
    void TearDown() override
    {
        fs.reset();
        QSqlDatabase::database(conn, false).close();
        QSqlDatabase::removeDatabase(conn);
    }

    // The upload path is passed as given. An empty string means the command carries no content.
    TReply Run(const TServiceAccount &user, TTypeCommandTVLO command, const QString &p1 = {}, const QString &p2 = {},
               const QString &upload = {})
    {
        TReply r;
        r.C.Command = command;
        r.C.TiqParam1 = p1;
        r.C.TiqParam2 = p2;
        fs->Handle(user, r.C, upload, r.Download, r.Call);
        return r;
    }

    QString Upload(const QByteArray &bytes)
    {
        // Names run upload-1, upload-2 and so on, so a test can stage several uploads without
        // overwriting one.
        const QString path = dir.filePath(QStringLiteral("upload-%1").arg(++uploads));
        // The QFile closes when it leaves scope, so the bytes are on disk before the path is
        // returned.
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path;
    }

    // As the session sends it: a "FileInfo" made for the remote path, with the kind and info.
    TReply Save(const TServiceAccount &user, const QString &path, const QByteArray &bytes, int tipo = 255,
                const QString &info = {})
    {
        // InitFileProperties derives the defaults from the remote path; only the kind and the info
        // text are then replaced. The default kind 255 is what the listing test later reads back
        // as TipoFile for a plain save.
        TFileProperties p;
        InitFileProperties(p, path);
        p.TipoFile = tipo;
        p.Info = info;
        return Run(user, ecFilesSaveFile, path, FilePropertiesToXML(p), Upload(bytes));
    }

    // If the download cannot be read, this returns empty bytes, so a caller comparing contents
    // still fails after the expectation above has reported why.
    QByteArray Open(const TServiceAccount &user, const QString &path)
    {
        const TReply r = Run(user, ecFilesOpenFile, path);
        EXPECT_TRUE(r.C.TiqResult) << path.toStdString() << ": " << r.C.TiqInfo.toStdString();
        QFile f(r.Download);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // A full success needs all three at once: a true result, no message and the Call flag set.
    void Ok(const TReply &r)
    {
        EXPECT_TRUE(r.C.TiqResult) << r.C.TiqInfo.toStdString();
        EXPECT_TRUE(r.C.TiqInfo.isEmpty()) << r.C.TiqInfo.toStdString();
        EXPECT_TRUE(r.Call);
    }

    // The second parameter is a contact list naming a user who does not exist. The listings must
    // not depend on it, just as the refusal case with a claiming contact list shows for access.
    TListing List(const TServiceAccount &user, TTypeCommandTVLO command = ecFilesDir, const QString &folder = {})
    {
        TListing l;
        const TReply r = Run(user, command, folder, QStringLiteral("someone@example.com\r"));
        EXPECT_TRUE(r.C.TiqResult) << r.C.TiqInfo.toStdString();
        DataPacketFromParam(r.C.TiqParam1, l.Packet);
        const TDataPacket &p = l.Packet;
        QHash<int, int> byId;
        // First pass: map each IdFile to its row and flag any id that appears twice, since the
        // path walk below relies on ids being unique.
        for (int i = 0; i < p.Rows.size(); ++i) {
            const int id = p.IntValue(i, QStringLiteral("IdFile"));
            EXPECT_FALSE(byId.contains(id)) << "IdFile " << id << " twice";
            byId.insert(id, i);
        }
        // Second pass: climb from each row through IdParent until a row whose parent is -1,
        // prefixing each name. Folders and the start row's ancestors get a trailing backslash; a
        // start row with TipoFile at or above zero counts as a file and gets none. For example,
        // o1.doc climbs through Offerte, Lavori, bob's email and "@crewNet", which gives
        // BobViaCrewNet plus "Lavori\Offerte\o1.doc".
        for (int i = 0; i < p.Rows.size(); ++i) {
            QString path;
            const bool file = p.IntValue(i, QStringLiteral("TipoFile")) >= 0;
            for (int j = i; p.IntValue(j, QStringLiteral("IdParent")) != -1;
                 j = byId.value(p.IntValue(j, QStringLiteral("IdParent")), 0)) {
                EXPECT_TRUE(byId.contains(p.IntValue(j, QStringLiteral("IdParent"))));
                path = p.StrValue(j, QStringLiteral("FileName")) + (j == i && file ? QString() : QStringLiteral("\\"))
                       + path;
            }
            // The root row itself has parent -1, so its loop never runs and its key is just
            // "Tavelo:\".
            l.Rows.insert(QStringLiteral("Tavelo:\\") + path, i);
        }
        return l;
    }

    // The second parameter always names carol, who is nobody's contact. The sharing test expects
    // her to be dropped even when the read list names her.
    void Share(const TServiceAccount &owner, const QString &folder, const QString &read, const QString &write,
               bool allRead = false, bool allWrite = false, TActionInfo action = aiSave)
    {
        TSharedInfo s;
        InitSharedInfo(s, folder);
        s.Read = read;
        s.Write = write;
        s.AllUserRead = allRead;
        s.AllUserWrite = allWrite;
        s.Info = action;
        Ok(Run(owner, ecFilesShared, SharedInfoToXML(s), QStringLiteral("carol@example.com;")));
    }

    // Lists only files directly inside the content folder (no subfolders). The tests count them to
    // see content files removed when a save replaces them or a delete takes them away.
    QStringList ContentFiles()
    {
        QStringList out;
        QDirIterator it(dir.filePath(QStringLiteral("filespace")), QDir::Files);
        while (it.hasNext())
            out.append(QFileInfo(it.next()).fileName());
        return out;
    }
};

// All 256 byte values, so any text decoding or line-end handling of the content would change the
// bytes read back.
QByteArray everyByte()
{
    QByteArray b;
    for (int i = 0; i < 256; ++i)
        b.append(char(i));
    return b;
}

} // namespace

TEST_F(FileSpaceTest, ListingTreeAndStableIds)
{
    Ok(Run(alice, ecFilesMakeDirectory, A + "Progetti\\"));
    Ok(Save(alice, A + "Progetti\\a.txt", "a"));
    for (const char *f : {"Lavori\\", "Lavori\\Offerte\\", "Privato\\"})
        Ok(Run(bob, ecFilesMakeDirectory, B + f));
    Ok(Save(bob, B + "Lavori\\interno.txt", "x"));
    Ok(Save(bob, B + "Lavori\\Offerte\\o1.doc", "o1", 3));
    Share(bob, B + "Lavori\\Offerte\\", QStringLiteral("alice@example.com;"), QString());

    // Alice's listing holds her own tree and what bob shares with her.
    const TListing l = List(alice);
    const TDataPacket &p = l.Packet;
    // The root, the personal folder named after the user, "@crewNet" with the owners who share.
    ASSERT_TRUE(l.Has(QStringLiteral("Tavelo:\\")));
    const int root = l.Row(QStringLiteral("Tavelo:\\"));
    EXPECT_EQ(p.IntValue(root, QStringLiteral("TipoFile")), TipoFileRoot);
    EXPECT_EQ(p.IntValue(root, QStringLiteral("IdFile")), 0);
    EXPECT_EQ(p.IntValue(root, QStringLiteral("IdParent")), -1);
    EXPECT_EQ(p.IntValue(l.Row(A), QStringLiteral("IdParent")), 0);
    EXPECT_EQ(p.IntValue(l.Row(A), QStringLiteral("TipoFile")), TipoFileFolder);
    EXPECT_EQ(p.IntValue(l.Row(QStringLiteral("Tavelo:\\@crewNet\\")), QStringLiteral("TipoFile")), TipoFileCrewNet);
    EXPECT_EQ(p.IntValue(l.Row(A + "Progetti\\a.txt"), QStringLiteral("TipoFile")), 255);
    EXPECT_EQ(p.IntValue(l.Row(BobViaCrewNet + "Lavori\\Offerte\\o1.doc"), QStringLiteral("TipoFile")), 3);
    EXPECT_TRUE(p.BoolValue(l.Row(BobViaCrewNet + "Lavori\\Offerte\\"), QStringLiteral("IsShared")));
    EXPECT_FALSE(p.IsNull(l.Row(A + "Progetti\\a.txt"), QStringLiteral("DataOraModifica")));
    // What leads to the shared folder shows, nothing else of the owner's.
    EXPECT_TRUE(l.Has(BobViaCrewNet + "Lavori\\"));
    EXPECT_FALSE(l.Has(BobViaCrewNet + "Lavori\\interno.txt"));
    EXPECT_FALSE(l.Has(BobViaCrewNet + "Privato\\"));
    // Nine rows: the root, alice's folder, Progetti, a.txt, "@crewNet", bob's folder, Lavori,
    // Offerte and o1.doc.
    EXPECT_EQ(l.Rows.size(), 9);

    // Every path of the listing is a path the service answers.
    EXPECT_EQ(Open(alice, BobViaCrewNet + "Lavori\\Offerte\\o1.doc"), QByteArray("o1"));

    // Ids stay across reloads and changes elsewhere.
    Ok(Save(alice, A + "Progetti\\b.txt", "b"));
    const TListing again = List(alice);
    // Each path seen in the first listing must keep its IdFile after alice saved another file.
    for (auto it = l.Rows.constBegin(); it != l.Rows.constEnd(); ++it)
        EXPECT_EQ(again.Id(it.key()), l.Id(it.key())) << it.key().toStdString();

    // The listing of one folder: the way to it and what is below it.
    const TListing one = List(alice, ecFilesDir, BobViaCrewNet + "Lavori\\");
    EXPECT_TRUE(one.Has(BobViaCrewNet + "Lavori\\Offerte\\o1.doc"));
    EXPECT_TRUE(one.Has(QStringLiteral("Tavelo:\\@crewNet\\")));
    EXPECT_FALSE(one.Has(A));

    // An administrator's listing: every user's folder below the root, and still "@crewNet".
    Share(alice, A + "Progetti\\", QStringLiteral("admin@example.com;"), QString());
    // The administrator sees every personal folder directly, and also sees alice's Progetti
    // through "@crewNet" because she shared it with admin.
    const TListing all = List(admin, ecFilesAllUserDir);
    for (const QString &path : {B + "Privato\\", B + "Lavori\\interno.txt", A + "Progetti\\b.txt",
                                QStringLiteral("Tavelo:\\carol@example.com\\"), AliceViaCrewNet + "Progetti\\a.txt",
                                QStringLiteral("Tavelo:\\admin@example.com\\")})
        EXPECT_TRUE(all.Has(path)) << path.toStdString();
    EXPECT_EQ(Open(admin, B + "Lavori\\interno.txt"), QByteArray("x"));
}

// The listing is written straight from the service's rows: its text is the one the packet
// writer gives for the same values, with the characters that XML cannot carry and the ones it
// must escape in names and info texts of every kind, a lock's date among them.
TEST_F(FileSpaceTest, ListingTextIsThePacketWritersText)
{
    Ok(Run(alice, ecFilesMakeDirectory, A + "Progetti\\"));
    Ok(Save(alice, A + "Progetti\\x.txt", "x", 255, QStringLiteral("nota\t& \"x\"\r\n<y> 'z' \u00e9\U0001F600")));
    Ok(Save(alice, A + "Progetti\\plain.doc", "p", 3));
    // The lock puts a lock date into the listing, so that value goes through the writer too.
    ASSERT_TRUE(Run(alice, ecFilesLock, A + "Progetti\\plain.doc").C.TiqResult);
    // A name that only another program makes, straight into the table.
    const QString odd = QStringLiteral("a & b <c> \"d\" \t\n\r \u0001 \u20AC\U0001F600.txt");
    {
        // Writes the name directly into the table, skipping the path checks a save would apply.
        QSqlQuery q(QSqlDatabase::database(conn));
        q.prepare(QStringLiteral("UPDATE fs_nodes SET name = ? WHERE name = 'x.txt'"));
        q.addBindValue(odd);
        ASSERT_TRUE(q.exec());
    }
    const QString text = Run(alice, ecFilesDir).C.TiqParam1;
    TDataPacket p;
    DataPacketFromParam(text, p);
    // Decoding the text and writing it again must give the very same text.
    EXPECT_EQ(DataPacketToParam(p), text);
    QStringList names;
    for (int i = 0; i < p.Rows.size(); ++i)
        names << p.StrValue(i, QStringLiteral("FileName"));
    // The U+0001 character comes back as "?". Tab, CR, LF, "&", "<", quotes, the euro sign and the
    // emoji all survive unchanged.
    EXPECT_TRUE(names.contains(QStringLiteral("a & b <c> \"d\" \t\n\r ? \u20AC\U0001F600.txt"))) << names.join(u'|').toStdString();
    EXPECT_TRUE(names.contains(QStringLiteral("plain.doc")));
}

TEST_F(FileSpaceTest, FileRoundTrip)
{
    Ok(Run(alice, ecFilesMakeDirectory, A + "Documenti\\"));
    const QByteArray bytes = everyByte();
    const TReply saved = Save(alice, A + "Documenti\\tutti i byte.bin", bytes, 7, QStringLiteral("nota & info"));
    Ok(saved);

    const TReply opened = Run(alice, ecFilesOpenFile, A + "Documenti\\tutti i byte.bin");
    Ok(opened);
    QFile content(opened.Download);
    ASSERT_TRUE(content.open(QIODevice::ReadOnly));
    EXPECT_EQ(content.readAll(), bytes);
    content.close();
    // Contents are stored under names of the service's own, below its data folder.
    EXPECT_TRUE(opened.Download.startsWith(dir.filePath(QStringLiteral("filespace/"))));
    EXPECT_FALSE(opened.Download.contains(QStringLiteral("byte")));
    TFileProperties props;
    FilePropertiesFromXML(props, opened.C.TiqParam2);
    EXPECT_EQ(props.FileName, QStringLiteral("tutti i byte.bin"));
    EXPECT_EQ(props.TipoFile, 7);
    EXPECT_EQ(props.Info, QStringLiteral("nota & info"));
    EXPECT_EQ(props.Dimensione, 256);
    EXPECT_FALSE(props.ReadOnly);
    // The IdFile in the open reply matches the id the listing gives for the same path.
    EXPECT_EQ(props.IdFile, List(alice).Id(A + "Documenti\\tutti i byte.bin"));

    // Saving again replaces the content; the previous content file goes.
    Ok(Save(alice, A + "Documenti\\tutti i byte.bin", "nuovo"));
    EXPECT_EQ(Open(alice, A + "Documenti\\tutti i byte.bin"), QByteArray("nuovo"));
    // Replacing the content leaves exactly one content file, not the old one beside the new one.
    EXPECT_EQ(ContentFiles().size(), 1);

    Ok(Run(alice, ecFilesRenameFile, A + "Documenti\\tutti i byte.bin", A + "Documenti\\rinominato.bin"));
    Ok(Run(alice, ecFilesRenameDirectory, A + "Documenti\\", A + "Archivio\\"));
    EXPECT_EQ(Open(alice, A + "Archivio\\rinominato.bin"), QByteArray("nuovo"));
    // After both renames, the old path no longer resolves.
    EXPECT_FALSE(Run(alice, ecFilesOpenFile, A + "Documenti\\tutti i byte.bin").C.TiqResult);

    // A folder that holds something is not deleted.
    EXPECT_FALSE(Run(alice, ecFilesDeleteDirectory, A + "Archivio\\").C.TiqResult);
    Ok(Run(alice, ecFilesDeleteFile, A + "Archivio\\rinominato.bin"));
    Ok(Run(alice, ecFilesDeleteDirectory, A + "Archivio\\"));
    const TListing l = List(alice);
    EXPECT_FALSE(l.Has(A + "Archivio\\"));
    EXPECT_EQ(l.Rows.size(), 3); // root, personal folder, "@crewNet"
    // Deleting the last document also removes its stored content.
    EXPECT_TRUE(ContentFiles().isEmpty());
}

TEST_F(FileSpaceTest, Refusals)
{
    Ok(Run(alice, ecFilesMakeDirectory, A + "Comune\\"));
    Ok(Save(alice, A + "Comune\\doc.txt", "originale"));
    Ok(Save(alice, A + "privato.txt", "segreto"));
    Share(alice, A + "Comune\\", QStringLiteral("bob@example.com;"), QStringLiteral("bob@example.com;"));
    Ok(Run(bob, ecFilesLock, AliceViaCrewNet + "Comune\\doc.txt"));
    // Carol shares with every contact of hers; alice is none.
    Ok(Run(carol, ecFilesMakeDirectory, QStringLiteral("Tavelo:\\carol@example.com\\Aperta\\")));
    Ok(Save(carol, QStringLiteral("Tavelo:\\carol@example.com\\Aperta\\c.txt"), "c"));
    Share(carol, QStringLiteral("Tavelo:\\carol@example.com\\Aperta\\"), QString(), QString(), true, true);
    // A path with a NUL character inside one of its components.
    const QString nul = A + "a" + QChar(0) + "b.txt";

    // Fragments of the service's Italian messages. Each case checks only that the message contains
    // its fragment.
    const QString denied = QStringLiteral("Accesso negato"), invalid = QStringLiteral("non è valido"),
                  missing = QStringLiteral("non esiste"), inUse = QStringLiteral("in uso");
    struct Case
    {
        const char *What;
        TServiceAccount User;
        TTypeCommandTVLO Command;
        QString P1, P2;
        bool WithUpload;
        QString Says; // part of the message
    };
    const Case cases[] = {
        {"another user's file, not shared", bob, ecFilesOpenFile, AliceViaCrewNet + "privato.txt", {}, false, denied},
        {"another user's area, not shared", bob, ecFilesSaveFile, AliceViaCrewNet + "nuovo.txt", {}, true, denied},
        {"another user's folder at the top", bob, ecFilesOpenFile, A + "privato.txt", {}, false, missing},
        {"..", alice, ecFilesOpenFile, A + "Comune\\..\\privato.txt", {}, false, invalid},
        {"..", bob, ecFilesOpenFile, AliceViaCrewNet + "Comune\\..\\privato.txt", {}, false, invalid},
        {".", alice, ecFilesMakeDirectory, A + ".\\", {}, false, invalid},
        {"empty component", alice, ecFilesSaveFile, A + "\\x.txt", {}, true, invalid},
        {"slash", alice, ecFilesSaveFile, A + "a/b.txt", {}, true, invalid},
        {"NUL", alice, ecFilesSaveFile, nul, {}, true, invalid},
        {"not the space", alice, ecFilesOpenFile, QStringLiteral("C:\\temp\\a.txt"), {}, false, invalid},
        {"another user's lock: save", alice, ecFilesSaveFile, A + "Comune\\doc.txt", {}, true, inUse},
        {"another user's lock: rename", alice, ecFilesRenameFile, A + "Comune\\doc.txt", A + "Comune\\x.txt", false,
         inUse},
        {"another user's lock: folder rename", alice, ecFilesRenameDirectory, A + "Comune\\", A + "Altro\\", false,
         inUse},
        {"another user's lock: delete", alice, ecFilesDeleteFile, A + "Comune\\doc.txt", {}, false, inUse},
        {"another user's lock: write check", alice, ecFilesCanWrite, A + "Comune\\doc.txt", {}, false, inUse},
        {"all users' folders, not an administrator", alice, ecFilesAllUserDir, {}, {}, false,
         QStringLiteral("amministratori")},
        {"contact list claiming access", alice, ecFilesOpenFile, CarolViaCrewNet + "Aperta\\c.txt",
         QStringLiteral("carol@example.com\r"), false, denied},
        {"sharing of another user's folder", bob, ecFilesShared,
         QStringLiteral("<SHARED CARTELLA=\"%1\" INFO=\"1\"/>").arg(AliceViaCrewNet + "Comune\\"), {}, false,
         QStringLiteral("Solo il proprietario")},
        {"personal folder", alice, ecFilesDeleteDirectory, A, {}, false, QStringLiteral("non può essere rinominata")},
        {"the root", alice, ecFilesSaveFile, QStringLiteral("Tavelo:\\x.txt"), {}, true, missing},
    };
    for (const Case &c : cases) {
        // Cases that carry content get a real upload file, so a refusal cannot come from a missing
        // upload.
        TReply r = Run(c.User, c.Command, c.P1, c.P2, c.WithUpload ? Upload("attacco") : QString());
        EXPECT_FALSE(r.C.TiqResult) << c.What;
        EXPECT_TRUE(r.C.TiqInfo.contains(c.Says)) << c.What << ": " << r.C.TiqInfo.toStdString();
        // A refusal never hands back a file.
        EXPECT_TRUE(r.Download.isEmpty()) << c.What;
        EXPECT_TRUE(r.Call) << c.What;
    }
    // Nothing the refused commands tried has changed: the locked document is still there, carol's
    // folder does not show up for alice, and the contents are intact.
    EXPECT_TRUE(List(alice).Has(A + "Comune\\doc.txt"));
    EXPECT_FALSE(List(alice).Has(CarolViaCrewNet));
    EXPECT_EQ(Open(bob, AliceViaCrewNet + "Comune\\doc.txt"), QByteArray("originale"));
    EXPECT_EQ(Open(alice, A + "privato.txt"), QByteArray("segreto"));
    // Three contents: doc.txt, privato.txt and carol's c.txt.
    EXPECT_EQ(ContentFiles().size(), 3);

    // A refused open still tells what it knows: the name, and nothing of a file not shown.
    const TReply refused = Run(bob, ecFilesOpenFile, AliceViaCrewNet + "privato.txt");
    TFileProperties props;
    FilePropertiesFromXML(props, refused.C.TiqParam2);
    EXPECT_EQ(props.FileName, QStringLiteral("privato.txt"));
    // A refused open still fills in the name, but keeps the fixed id and a zero size instead of
    // the file's real values.
    EXPECT_EQ(props.IdFile, -100);
    EXPECT_EQ(props.Dimensione, 0);
}

TEST_F(FileSpaceTest, SharingSavedThenLoadedAsTheOtherUserSeesIt)
{
    Ok(Run(alice, ecFilesMakeDirectory, A + "Comune\\"));
    Ok(Save(alice, A + "Comune\\doc.txt", "d"));
    // Before any sharing, bob cannot write even a new name inside alice's folder.
    EXPECT_FALSE(Run(bob, ecFilesCanWrite, AliceViaCrewNet + "Comune\\nuovo.txt").C.TiqResult);

    // As the dialog sends it: ISSHARED false, USERS and ADMIN empty, the choice in INFO and the
    // lists; carol is no contact of alice's and is dropped.
    Share(alice, A + "Comune\\", QStringLiteral("bob@example.com;carol@example.com;"), QStringLiteral("bob@example.com;"));

    // A load request carries only the folder and aiLoad; the reply in TiqParam1 is the folder's
    // sharing as stored.
    TSharedInfo load;
    InitSharedInfo(load, A + "Comune\\");
    load.Info = aiLoad;
    const TReply loaded = Run(alice, ecFilesShared, SharedInfoToXML(load));
    Ok(loaded);
    TSharedInfo s;
    SharedInfoFromXML(s, loaded.C.TiqParam1);
    EXPECT_EQ(s.Cartella, A + "Comune\\");
    EXPECT_TRUE(s.IsShared);
    // Users lists alice's contacts in directory order. Admin lists the administrator among them.
    // Carol, who was requested, does not appear in either.
    EXPECT_EQ(s.Users, QStringLiteral("bob@example.com;admin@example.com;"));
    EXPECT_EQ(s.Read, QStringLiteral("bob@example.com;"));
    EXPECT_EQ(s.Write, QStringLiteral("bob@example.com;"));
    EXPECT_EQ(s.Admin, QStringLiteral("admin@example.com;"));
    EXPECT_FALSE(s.AllUserRead);
    EXPECT_FALSE(s.AllUserWrite);

    // Bob sees the folder, reads and writes in it, but may not change its sharing.
    const TListing l = List(bob);
    EXPECT_TRUE(l.Has(AliceViaCrewNet + "Comune\\doc.txt"));
    EXPECT_TRUE(l.Packet.BoolValue(l.Row(AliceViaCrewNet + "Comune\\"), QStringLiteral("IsShared")));
    EXPECT_EQ(Open(bob, AliceViaCrewNet + "Comune\\doc.txt"), QByteArray("d"));
    Ok(Run(bob, ecFilesCanWrite, AliceViaCrewNet + "Comune\\nuovo.txt"));
    Ok(Save(bob, AliceViaCrewNet + "Comune\\di bob.txt", "b"));
    EXPECT_EQ(Open(alice, A + "Comune\\di bob.txt"), QByteArray("b"));
    // Bob may read and write here, but any sharing request on alice's folder is refused, even a
    // load.
    EXPECT_FALSE(Run(bob, ecFilesShared, SharedInfoToXML(load)).C.TiqResult);
    // Subfolders are shared with their folder; the personal folder itself is not.
    Ok(Run(bob, ecFilesMakeDirectory, AliceViaCrewNet + "Comune\\Sotto\\"));
    // Sharing covers the folder and the folders below it, not alice's personal folder above it.
    EXPECT_FALSE(Run(bob, ecFilesMakeDirectory, AliceViaCrewNet + "Fuori\\").C.TiqResult);

    // Read only for everybody: bob reads but no longer writes.
    Share(alice, A + "Comune\\", QString(), QString(), true, false);
    EXPECT_EQ(Open(bob, AliceViaCrewNet + "Comune\\doc.txt"), QByteArray("d"));
    EXPECT_FALSE(Save(bob, AliceViaCrewNet + "Comune\\doc.txt", "x").C.TiqResult);

    // Sharing off: nothing of alice's for bob any more.
    Share(alice, A + "Comune\\", QString(), QString(), false, false, aiRemove);
    EXPECT_FALSE(List(bob).Has(AliceViaCrewNet));
    EXPECT_FALSE(Run(bob, ecFilesOpenFile, AliceViaCrewNet + "Comune\\doc.txt").C.TiqResult);
}

TEST_F(FileSpaceTest, LocksExpireUnlessRenewed)
{
    Ok(Run(alice, ecFilesMakeDirectory, A + "Comune\\"));
    Ok(Save(alice, A + "Comune\\d1.txt", "1"));
    Ok(Save(alice, A + "Comune\\d2.txt", "2"));
    Share(alice, A + "Comune\\", QStringLiteral("bob@example.com;"), QStringLiteral("bob@example.com;"));
    const QString d1 = AliceViaCrewNet + "Comune\\d1.txt", d2 = AliceViaCrewNet + "Comune\\d2.txt";

    // Several paths in one lock request, each ended by CRLF.
    Ok(Run(bob, ecFilesLock, d1 + "\r\n" + d2 + "\r\n"));
    EXPECT_FALSE(Save(alice, A + "Comune\\d1.txt", "x").C.TiqResult);
    // The lock shows to the others, not to its holder.
    TFileProperties props;
    FilePropertiesFromXML(props, Run(alice, ecFilesOpenFile, A + "Comune\\d1.txt").C.TiqParam2);
    // Alice, who does not hold the lock, sees the document as read-only, with bob as the holder
    // and a lock time.
    EXPECT_TRUE(props.ReadOnly);
    EXPECT_EQ(props.UserLock, QStringLiteral("bob@example.com"));
    EXPECT_GT(props.DataOraReadOnly, 0);
    const TListing mine = List(alice), his = List(bob);
    EXPECT_TRUE(mine.Packet.BoolValue(mine.Row(A + "Comune\\d1.txt"), QStringLiteral("ReadOnly")));
    EXPECT_FALSE(mine.Packet.IsNull(mine.Row(A + "Comune\\d1.txt"), QStringLiteral("DataOraReadOnly")));
    // Bob, who holds the lock, sees no read-only flag.
    EXPECT_FALSE(his.Packet.BoolValue(his.Row(d1), QStringLiteral("ReadOnly")));

    // Renewed within its time, the lock outlives its first term; then it runs out.
    now += 200 * 1000;
    Ok(Run(bob, ecFilesLock, d1 + "\r\n" + d2 + "\r\n"));
    now += 200 * 1000;
    EXPECT_FALSE(Save(alice, A + "Comune\\d1.txt", "x").C.TiqResult);
    now += 101 * 1000;
    Ok(Save(alice, A + "Comune\\d1.txt", "x"));
    Ok(Save(alice, A + "Comune\\d2.txt", "y"));

    // Opening a document one may change takes it in use; the holder releases it.
    Open(bob, d2);
    EXPECT_FALSE(Save(alice, A + "Comune\\d2.txt", "z").C.TiqResult);
    // Alice does not hold the lock, so her unlock leaves the Call flag false.
    EXPECT_FALSE(Run(alice, ecFilesUnlock, A + "Comune\\d2.txt").Call);
    TReply released = Run(bob, ecFilesUnlock, d2);
    EXPECT_TRUE(released.Call);
    Ok(Save(alice, A + "Comune\\d2.txt", "z"));
    // A document that is gone holds no lock to release.
    EXPECT_TRUE(Run(bob, ecFilesUnlock, AliceViaCrewNet + "Comune\\gone.txt").Call);

    // A renewal that cannot take every lock says which one failed, and takes the others.
    Ok(Run(alice, ecFilesLock, A + "Comune\\d1.txt"));
    const TReply partial = Run(bob, ecFilesLock, d1 + "\r\n" + d2 + "\r\n");
    EXPECT_FALSE(partial.C.TiqResult);
    EXPECT_TRUE(partial.C.TiqInfo.contains(QStringLiteral("d1.txt")));
    EXPECT_FALSE(partial.C.TiqInfo.contains(QStringLiteral("d2.txt")));
    EXPECT_FALSE(Save(alice, A + "Comune\\d2.txt", "w").C.TiqResult);
    // Folders are not locked.
    EXPECT_FALSE(Run(alice, ecFilesLock, A + "Comune\\").C.TiqResult);
}

TEST_F(FileSpaceTest, UsersPacketAndServerSummary)
{
    // Only bob counts as connected.
    accounts.Connected = {bob.Id};
    const TReply r = Run(admin, ecUserList, admin.Email);
    Ok(r);
    // The summary text is compared exactly: four accounts, one of them connected.
    EXPECT_EQ(r.C.TiqParam2, QStringLiteral("<ServerSummary CountUtenti=\"4\" CountUtentiConnessi=\"1\" />"));
    TServerSummary summary;
    ServerSummaryFromXML(summary, r.C.TiqParam2);
    EXPECT_EQ(summary.CountUtenti, 4);
    EXPECT_EQ(summary.CountUtentiConnessi, 1);

    TDataPacket p;
    DataPacketFromParam(r.C.TiqParam1, p);
    TDataPacket defined;
    DefineUserListFields(defined);
    // The reply's fields match DefineUserListFields by name and position.
    ASSERT_EQ(p.Fields.size(), defined.Fields.size());
    for (int i = 0; i < p.Fields.size(); ++i)
        EXPECT_EQ(p.Fields[i].Name, defined.Fields[i].Name);
    ASSERT_EQ(p.Rows.size(), 4);
    for (int i = 0; i < p.Rows.size(); ++i) {
        const QString name = p.StrValue(i, QStringLiteral("NomeUtente"));
        // The password field is present but always empty.
        EXPECT_FALSE(p.IsNull(i, QStringLiteral("Password")));
        EXPECT_TRUE(p.StrValue(i, QStringLiteral("Password")).isEmpty());
        EXPECT_EQ(p.StrValue(i, QStringLiteral("Email")), name);
        EXPECT_TRUE(p.BoolValue(i, QStringLiteral("Enable")));
        const int flags = p.IntValue(i, QStringLiteral("Flags"));
        // Only the connected user has any flags set.
        EXPECT_EQ(flags != 0, name == bob.Email) << name.toStdString();
        EXPECT_FALSE(IsBitOn(3, flags)); // active
        EXPECT_EQ(p.IntValue(i, QStringLiteral("AuthType")), name == admin.Email ? atAmministratore : atUtenteGenerico);
    }

    // Anybody else sees himself and his contacts only; the counts are the service's.
    const TReply own = Run(alice, ecUserList, alice.Email);
    Ok(own);
    DataPacketFromParam(own.C.TiqParam1, p);
    QStringList names;
    for (int i = 0; i < p.Rows.size(); ++i)
        names.append(p.StrValue(i, QStringLiteral("NomeUtente")));
    // A non-administrator gets himself first, then his contacts in directory order.
    EXPECT_EQ(names, QStringList({alice.Email, bob.Email, admin.Email}));
    // The summary still counts every account, not just the rows shown.
    EXPECT_EQ(own.C.TiqParam2, r.C.TiqParam2);

    Ok(Run(alice, ecCtrlOperation));
}

TEST_F(FileSpaceTest, AReadingRunWritesNothingAndAsksAgainWhereAPersonalFolderIsMissing)
{
    // Counts all rows in fs_nodes, to show whether a run wrote anything.
    const auto rows = [this] {
        QSqlQuery q(QSqlDatabase::database(conn));
        EXPECT_TRUE(q.exec(QStringLiteral("SELECT COUNT(*) FROM fs_nodes")) && q.next());
        return q.value(0).toInt();
    };
    // Alice's folder is made on first use: a run that may only read says so, and leaves the
    // command as it came.
    TReply r;
    r.C.Command = ecFilesDir;
    r.C.TiqParam1 = A;
    // The final true asks for a read-only run. Alice's personal folder does not exist yet and
    // would have to be created, so Handle throws TNeedsWrite, leaves the command parameters as
    // they came and writes no rows.
    EXPECT_THROW(fs->Handle(alice, r.C, {}, r.Download, r.Call, true), TFileSpace::TNeedsWrite);
    EXPECT_EQ(r.C.TiqParam1, A);
    EXPECT_EQ(rows(), 0);

    Ok(Run(alice, ecFilesMakeDirectory, A + "Progetti\\"));
    const int made = rows();
    TReply again;
    again.C.Command = ecFilesDir;
    // Once the folder exists, the read-only run succeeds and gives the same listing a normal run
    // gives, without adding rows.
    fs->Handle(alice, again.C, {}, again.Download, again.Call, true);
    Ok(again);
    EXPECT_EQ(again.C.TiqParam1, Run(alice, ecFilesDir).C.TiqParam1);
    EXPECT_EQ(rows(), made);
}

TEST_F(FileSpaceTest, AStagedUploadIsTheDocumentsContentAsItStands)
{
    const QString upload = Upload("staged bytes");
    // Staging moves the upload into the file space's folder: the original path is gone, and the
    // returned path is under "filespace/".
    const QString staged = fs->StageUpload(upload);
    ASSERT_FALSE(staged.isEmpty());
    EXPECT_FALSE(QFile::exists(upload));
    EXPECT_TRUE(staged.startsWith(dir.filePath(QStringLiteral("filespace/"))));

    TFileProperties p;
    InitFileProperties(p, A + "a.txt");
    Ok(Run(alice, ecFilesSaveFile, A + "a.txt", FilePropertiesToXML(p), staged));
    EXPECT_EQ(Open(alice, A + "a.txt"), QByteArray("staged bytes"));
    // The staged file itself becomes the document's content; no second copy is made.
    EXPECT_EQ(ContentFiles(), QStringList{QFileInfo(staged).fileName()});

    // A save refused leaves the staged file to whoever staged it.
    const QString refused = fs->StageUpload(Upload("no"));
    // Bob's save into alice's area is refused, and the staged file stays where it was.
    EXPECT_FALSE(Run(bob, ecFilesSaveFile, A + "b.txt", FilePropertiesToXML(p), refused).C.TiqResult);
    EXPECT_TRUE(QFile::exists(refused));
    // Staging a file that does not exist gives an empty path.
    EXPECT_TRUE(fs->StageUpload(dir.filePath(QStringLiteral("missing"))).isEmpty());
}
