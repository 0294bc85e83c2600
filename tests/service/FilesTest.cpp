// The session's shared-space commands against the stand-in service: folders and files, the
// transfers with attachments, locks and their renewal, sharing with a contact and the owner
// check of another user's area, the users table; and the helpers behind them.
#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <QScopeGuard>
#include <QFile>
#include <QTemporaryDir>

#include "../TestSupport.h"
#include "DataPacket.h"
#include "SessionTestSupport.h"
#include "TVLWrapper.h"

using namespace servicetest;

namespace {

// ---- helpers ----

TEST(FilesHelpers, PathOwner)
{
    const struct
    {
        const char *Path, *Owner;
    } cases[] = {
        {"Tavelo:\\@crewNet\\bruno@example.it\\Docs\\a.txt", "bruno@example.it"},
        {"Tavelo:\\@crewNet\\", ""},
        {"Tavelo:\\@crewNet", ""},
        {"Tavelo:\\anna@example.it\\Docs", "anna@example.it"},
        {"Tavelo:\\Altro\\x", "Altro"},
        {"Tavelo:", ""},
        {"C:\\Documenti\\a.txt", "C:"},
        // Exact comparisons: another spelling of a root is the owner.
        {"tavelo:\\@crewNet\\x", "tavelo:"},
        {"Tavelo:\\@CREWNET\\x", "@CREWNET"},
        // Empty components are kept.
        {"Tavelo:\\\\x", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ExtractPathOwner(QString::fromUtf8(c.Path)), QString::fromUtf8(c.Owner)) << c.Path;
}

TEST(FilesHelpers, CalculatedFields)
{
    const struct
    {
        int Tipo;
        bool Shared;
        QVariant Image;
    } images[] = {{-4, false, 6}, {-3, false, 7}, {-2, false, 0}, {-2, true, 7}, {0, true, 2},
                  {1, false, 3},  {2, false, 1},  {7, false, 5},  {255, false, {}}, {-1, true, {}}};
    for (const auto &c : images)
        EXPECT_EQ(ArchivioImageIndex(c.Tipo, c.Shared), c.Image) << c.Tipo << "/" << c.Shared;

    const struct
    {
        int Flags;
        const char *Stato;
        bool Attivo;
    } users[] = {{0, "NON CONNESSO", true},
                 {4, "CONNESSO (Amministrazione)", true},
                 {2, "CONNESSO (Lumeno)", true},
                 {6 | 8, "CONNESSO (Amministrazione\\Lumeno)", false},
                 {8 | 1, "NON CONNESSO", false}};
    for (const auto &c : users) {
        EXPECT_EQ(UtenteStatoText(c.Flags), QString::fromUtf8(c.Stato)) << c.Flags;
        EXPECT_EQ(UtenteAttivo(c.Flags), c.Attivo) << c.Flags;
    }

    // In the table: null Flags count as 0, a null AuthType gives no kind, a null TipoFile no image.
    TUtentiTable u;
    u.CreateDataSet();
    u.AppendRow({{QStringLiteral("NomeUtente"), QStringLiteral("x")}});
    u.AppendRow({{QStringLiteral("Flags"), 12}, {QStringLiteral("AuthType"), int(atAmministratore)}});
    EXPECT_EQ(u.Value(0, QStringLiteral("Stato")).toString(), QStringLiteral("NON CONNESSO"));
    EXPECT_TRUE(u.Value(0, QStringLiteral("clcUtenteAttivo")).toBool());
    EXPECT_EQ(u.Value(0, QStringLiteral("clcTipoUtente")).toString(), QString());
    EXPECT_EQ(u.Value(1, QStringLiteral("Stato")).toString(), QStringLiteral("CONNESSO (Amministrazione)"));
    EXPECT_FALSE(u.Value(1, QStringLiteral("clcUtenteAttivo")).toBool());
    EXPECT_EQ(u.Value(1, QStringLiteral("clcTipoUtente")).toString(), QStringLiteral("Amministratore"));

    TArchivioTable a;
    a.CreateDataSet();
    a.AppendRow({{QStringLiteral("IdFile"), 5}, {QStringLiteral("IdParent"), 1}});
    a.AppendRow({{QStringLiteral("IdFile"), 5}, {QStringLiteral("IdParent"), 2}, {QStringLiteral("TipoFile"), -2},
                 {QStringLiteral("IsShared"), true}});
    EXPECT_TRUE(a.IsNull(0, QStringLiteral("clcImageIndex")));
    EXPECT_EQ(a.Value(1, QStringLiteral("clcImageIndex")), QVariant(7));
    EXPECT_EQ(a.FindKey(5, 2), 1);
    EXPECT_EQ(a.FindKey(5, 3), -1);
    EXPECT_EQ(a.FindFile(5), 0);
}

// Each service file name must map to a local name directly inside the given folder. A name Linux
// accepts is kept unchanged with no notice. Other names get a replacement and a notice naming it.
// The one refusal shown is an empty folder.
TEST(FilesHelpers, LocalFileNamesStayInTheirFolderAndAreMappedWhereLinuxRefuses)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Each é is two bytes in UTF-8, so 255 of them make 510 bytes, twice the 255-byte limit on a
    // Linux file name.
    const QString e255(255, QChar(0x00E9)); // 510 bytes
    const struct
    {
        // Local holds the expected replacement. When it is empty, the name itself is expected and
        // no notice may appear.
        QString Name, Local; // Local empty: the name itself, with no notice
    } cases[] = {
        {QStringLiteral("a.txt"), QString()},
        {QStringLiteral("Relazione 2024 (finale).docx"), QString()},
        {QStringLiteral("a:b*?<>|\\.txt"), QString()},
        {QStringLiteral("..a"), QString()},
        {QStringLiteral("a\nb"), QString()},
        {QString(255, QLatin1Char('x')), QString()},
        {QString(), QStringLiteral("_")},
        {QStringLiteral("."), QStringLiteral("_.")},
        {QStringLiteral(".."), QStringLiteral("_..")},
        {QStringLiteral("../evil"), QStringLiteral(".._evil")},
        {QStringLiteral("/etc/passwd"), QStringLiteral("_etc_passwd")},
        {QStringLiteral("a") + QChar(0) + QStringLiteral("b"), QStringLiteral("a_b")},
        // Over 255 bytes: cut at a character's end, the extension kept.
        {e255, QString(127, QChar(0x00E9))},
        {e255 + QStringLiteral(".pdf"), QString(125, QChar(0x00E9)) + QStringLiteral(".pdf")},
    };
    for (const auto &c : cases) {
        QString file, notice;
        // ASSERT stops at the first name that cannot be placed, since the later checks would then
        // compare against an empty path.
        ASSERT_TRUE(LocalFileInFolder(dir.path(), c.Name, file, notice)) << c.Name.toStdString();
        const QString local = c.Local.isEmpty() ? c.Name : c.Local;
        EXPECT_EQ(file, QDir(dir.path()).filePath(local)) << c.Name.toStdString();
        // Comparing absolute parents proves the result never escapes the folder, whatever the name
        // held.
        EXPECT_EQ(QFileInfo(file).absolutePath(), QDir(dir.path()).absolutePath()) << c.Name.toStdString();
        // The byte limit is measured on the locally encoded name, not on its character count.
        EXPECT_LE(QFile::encodeName(local).size(), 255) << c.Name.toStdString();
        // A notice appears exactly when the name was changed, and it must quote the new name.
        EXPECT_EQ(notice.isEmpty(), c.Local.isEmpty()) << c.Name.toStdString();
        if (!notice.isEmpty()) {
            EXPECT_TRUE(notice.contains(local)) << notice.toStdString();
        }
        // The file can be made there.
        QFile f(file);
        // Opening for write shows the file system really accepts the chosen name. Removing it
        // keeps the folder empty for the next case.
        EXPECT_TRUE(f.open(QIODevice::WriteOnly)) << c.Name.toStdString() << f.errorString().toStdString();
        f.close();
        f.remove();
    }
    QString file, notice;
    EXPECT_FALSE(LocalFileInFolder(QString(), QStringLiteral("a.txt"), file, notice));
    // Every name is followed by CRLF, including the last one.
    EXPECT_EQ(LockedFilesText({QStringLiteral("a"), QStringLiteral("b")}), QStringLiteral("a\r\nb\r\n"));
}

// ---- against the service ----

const QString AnnaHome = QStringLiteral("Tavelo:\\anna@example.it\\");

// Each test here runs on sessions logged on by the base fixture. It counts the message boxes and
// side texts they raise, reads the database rows directly through Sql, and stops the service when
// a failure path is needed.
class FilesTest : public UserSessionsFixture
{
protected:
    // Boxes are cleared after the base setup, so boxes raised while logging on are never counted
    // by a test.
    void SetUpService() override
    {
        UserSessionsFixture::SetUpService();
        Boxes.Boxes.clear();
    }

    // An unreadable file yields a marker rather than an empty array, so a missing file can never
    // pass for empty content.
    static QByteArray Read(const QString &Path)
    {
        QFile f(Path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }

    // The listing of the session's whole space loaded into its TblArchivio: "name/type/image" of each row.
    QStringList Archive(TDMClientTVLO &S)
    {
        // An empty folder argument asks for the listing of the whole space.
        QString listing;
        EXPECT_TRUE(S.ListFolder(listing, QString()));
        TDataPacket packet;
        DataPacketFromParam(listing, packet);
        // Loading the packet into the table is what fills the calculated clcImageIndex. A null
        // image prints as an empty third part, as in "a.txt/255/".
        S.TblArchivio.LoadFromPacket(packet);
        QStringList rows;
        for (int r = 0; r < S.TblArchivio.RecordCount(); ++r)
            rows << QStringLiteral("%1/%2/%3")
                        .arg(S.TblArchivio.Value(r, QStringLiteral("FileName")).toString())
                        .arg(S.TblArchivio.Value(r, QStringLiteral("TipoFile")).toInt())
                        .arg(S.TblArchivio.Value(r, QStringLiteral("clcImageIndex")).toString());
        return rows;
    }

    qint64 LockUntil(const QString &Name)
    {
        // This reads lock_until straight from the database, bypassing the client. It matches the
        // name exactly and uses the first row found.
        const auto rows = Sql(QStringLiteral("SELECT lock_until FROM fs_nodes WHERE name = '%1'").arg(Name));
        // No row and a null value both give 0, which the tests read as "not locked".
        return rows.isEmpty() || rows[0][0].isNull() ? 0 : rows[0][0].toLongLong();
    }

    // Anna and Bruno become confirmed contacts.
    void MakeContacts()
    {
        B = LoggedOn(QStringLiteral("bruno@example.it"), QStringLiteral("pw-bruno"));
        // Each side adds the other and then reloads its contacts after the other's add. This is
        // the order in which both end up as confirmed contacts.
        ASSERT_TRUE(A->AddContact(QStringLiteral("bruno@example.it"), QString()));
        ASSERT_TRUE(B->RefreshContacts());
        ASSERT_TRUE(B->AddContact(QStringLiteral("anna@example.it"), QString()));
        ASSERT_TRUE(A->RefreshContacts());
    }

};

// A download onto a full local disk says that the disk is full (not that the service's reply
// is bad), leaves no part file behind and lets the document go at once.
TEST_F(FilesTest, ADownloadOntoAFullDiskSaysSoAndKeepsNoLock)
{
    // The download target is a 64 KiB tmpfs mounted here, too small for the 400000-byte file
    // uploaded below.
    const QString disk = Local.filePath(QStringLiteral("piccolo"));
    ASSERT_TRUE(QDir().mkpath(disk));
    QProcess mount;
    mount.start(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                          QStringLiteral("size=64k"), QStringLiteral("tmpfs"), disk});
    // Mounting needs privileges, so a failed mount skips the test rather than failing it.
    if (!mount.waitForFinished(10000) || mount.exitStatus() != QProcess::NormalExit || mount.exitCode() != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here (the test needs root)";
    // The guard unmounts lazily on every exit path, including a failed ASSERT, so no mount
    // outlives the test.
    const auto unmount = qScopeGuard([&] {
        QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), disk});
    });
    const QString remote = AnnaHome + QStringLiteral("grande.bin");
    ASSERT_TRUE(A->UploadFile(remote, LocalFile(QStringLiteral("grande.bin"), QByteArray(400000, 'g')), TipoFileOther,
                              QString()));
    // Clearing here means only the download's own boxes are counted.
    Boxes.Boxes.clear();
    TFileProperties props;
    InitFileProperties(props, QString());
    EXPECT_FALSE(A->DownloadFile(remote, disk + QStringLiteral("/grande.bin"), props));
    ASSERT_EQ(Boxes.Boxes.size(), 1u) << Boxes.Texts().join('|').toStdString();
    // The single box names the full disk and the target folder, not a bad reply.
    EXPECT_EQ(Boxes.Boxes[0].Text,
              QStringLiteral("Impossibile scrivere il file temporaneo in \"%1\": il disco è pieno.").arg(disk));
    // Hidden entries are listed too, so a dot-named part file left behind would also be caught.
    EXPECT_EQ(QDir(disk).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    // A lock_until of 0 shows the document was released after the failure.
    EXPECT_EQ(LockUntil(QStringLiteral("grande.bin")), 0);
}

TEST_F(FilesTest, FoldersAndFilesRoundTrip)
{
    ASSERT_TRUE(A->MakeDirectory(AnnaHome + QStringLiteral("Docs")));
    // The explicit size of 24 takes the 23 characters plus the string's terminating zero byte. The
    // round trip therefore also covers control and zero bytes.
    const QByteArray content("contenuto \x01\x02 del file\r\n", 24);
    Side.Texts.clear();
    ASSERT_TRUE(A->UploadFile(AnnaHome + QStringLiteral("Docs\\a.txt"), LocalFile(QStringLiteral("src.txt"), content),
                              TipoFileOther, QString()));
    // An upload shows exactly two side texts, the permission check and then the transfer.
    EXPECT_EQ(Side.Texts, (QStringList{QStringLiteral("Controllo permessi in corso ..."), QStringLiteral("Upload in corso ...")}));

    const QStringList archive = Archive(*A);
    // A folder that is not shared has type -2 and image 0, as in the image table above.
    EXPECT_TRUE(archive.contains(QStringLiteral("Docs/-2/0"))) << archive.join(' ').toStdString();
    // A file of type 255 has no image, so its third part is empty.
    EXPECT_TRUE(archive.contains(QStringLiteral("a.txt/255/"))) << archive.join(' ').toStdString();
    // The first row is the root, with type -4 and image 6. The next lines show its key is IdFile 0
    // with IdParent -1.
    EXPECT_EQ(archive.first().section('/', 1), QStringLiteral("-4/6"));
    const int row = A->TblArchivio.FindFile(0);
    EXPECT_EQ(row, 0);
    EXPECT_EQ(A->TblArchivio.FindKey(0, -1), 0);

    ASSERT_TRUE(A->RenameFile(AnnaHome + QStringLiteral("Docs\\a.txt"), AnnaHome + QStringLiteral("Docs\\b.txt")));
    ASSERT_TRUE(A->RenameDirectory(AnnaHome + QStringLiteral("Docs"), AnnaHome + QStringLiteral("Carte")));

    // The download replaces an existing file with the received content.
    const QString target = LocalFile(QStringLiteral("copia.txt"), "vecchio");
    TFileProperties props;
    Side.Texts.clear();
    ASSERT_TRUE(A->DownloadFile(AnnaHome + QStringLiteral("Carte\\b.txt"), target, props));
    EXPECT_EQ(Read(target), content);
    EXPECT_EQ(props.FileName, QStringLiteral("b.txt"));
    EXPECT_EQ(props.Dimensione, content.size());
    // A download shows three texts in this order, with the access step coming after the transfer.
    EXPECT_EQ(Side.Texts, (QStringList{QStringLiteral("Controllo permessi in corso ..."), QStringLiteral("Download in corso ..."),
                                       QStringLiteral("Accesso in corso ...")}));
    // No temporary file is left beside it.
    EXPECT_EQ(QDir(Local.path()).entryList(QDir::Files).size(), 2);

    EXPECT_TRUE(A->CheckOperation());
    EXPECT_TRUE(A->CanWrite(AnnaHome + QStringLiteral("Carte\\b.txt"), false));
    ASSERT_TRUE(A->DeleteFile(AnnaHome + QStringLiteral("Carte\\b.txt")));
    ASSERT_TRUE(A->DeleteDirectory(AnnaHome + QStringLiteral("Carte")));
    EXPECT_FALSE(Archive(*A).join(' ').contains(QStringLiteral("Carte")));
    // The whole round trip raised no message box.
    EXPECT_TRUE(Boxes.Boxes.empty()) << Boxes.Texts().join('|').toStdString();
}

TEST_F(FilesTest, RefusedCommandsShowTheReasonAndLoseNothing)
{
    // This local file must survive every refused command unchanged.
    const QString target = LocalFile(QStringLiteral("mio.txt"), "dati locali");
    TFileProperties props;
    // The preset name shows that the properties are overwritten from the reply.
    props.FileName = QStringLiteral("prima");
    EXPECT_FALSE(A->DownloadFile(AnnaHome + QStringLiteral("manca.txt"), target, props));
    EXPECT_EQ(Read(target), QByteArray("dati locali"));
    ASSERT_EQ(Boxes.Boxes.size(), 1u);
    EXPECT_EQ(Boxes.Boxes[0].Caption, QStringLiteral("ATTENZIONE"));
    // The mask keeps both the button bits and the icon bits. The box must therefore be a plain OK
    // box with the information icon.
    EXPECT_EQ(Boxes.Boxes[0].Flags & 0xFF, unsigned(MB_ICONINFORMATION));
    // The properties come from the reply even when it refuses.
    EXPECT_EQ(props.FileName, QStringLiteral("manca.txt"));
    EXPECT_EQ(QDir(Local.path()).entryList(QDir::Files), QStringList{QStringLiteral("mio.txt")});

    // The lambdas capture by reference and run only inside the loop, while A and the local objects
    // are still alive.
    const struct
    {
        const char *What;
        std::function<bool()> Run;
    } refused[] = {
        {"make in a missing folder", [&] { return A->MakeDirectory(AnnaHome + QStringLiteral("No\\Sub")); }},
        {"rename a missing folder", [&] { return A->RenameDirectory(AnnaHome + QStringLiteral("No"), AnnaHome + QStringLiteral("Si")); }},
        {"delete a missing file", [&] { return A->DeleteFile(AnnaHome + QStringLiteral("manca.txt")); }},
        {"bad path", [&] { return A->DeleteDirectory(QStringLiteral("C:\\Windows")); }},
        {"upload of a missing local file",
         [&] { return A->UploadFile(AnnaHome + QStringLiteral("x.txt"), Local.filePath(QStringLiteral("nessuno")), 255, QString()); }},
        {"lock of a missing file", [&] { return A->LockFile(AnnaHome + QStringLiteral("manca.txt"), true); }},
    };
    for (const auto &c : refused) {
        Boxes.Boxes.clear();
        EXPECT_FALSE(c.Run()) << c.What;
        // Every refusal raises exactly one box, neither silent nor repeated.
        EXPECT_EQ(Boxes.Boxes.size(), 1u) << c.What;
    }
    // A refused lock is not remembered and does not start the renewal timer.
    EXPECT_TRUE(A->LockedFiles().isEmpty());
    EXPECT_FALSE(A->TimerReadOnly.isActive());
    EXPECT_FALSE(Archive(*A).join(' ').contains(QStringLiteral("x.txt")));

    // A silent write check shows nothing.
    Boxes.Boxes.clear();
    // With the silent flag, the refusal comes back as false with no box at all.
    EXPECT_FALSE(A->CanWrite(QStringLiteral("Tavelo:\\@crewNet\\"), true));
    EXPECT_TRUE(Boxes.Boxes.empty());
    EXPECT_FALSE(A->CanWrite(QStringLiteral("Tavelo:\\@crewNet\\"), false));
    EXPECT_EQ(Boxes.Boxes.size(), 1u);

    // An unreachable service: the failure shown, the session's key kept.
    const QString key = A->AuthInfo().AuthKey;
    // Once the service is stopped, every command fails at the connection, not with a refusal.
    StopService();
    Boxes.Boxes.clear();
    EXPECT_FALSE(A->MakeDirectory(AnnaHome + QStringLiteral("Docs")));
    EXPECT_FALSE(A->DownloadFile(AnnaHome + QStringLiteral("a.txt"), target, props));
    // Three failures: the folder, the contacts reload that the download asks for, the download.
    EXPECT_EQ(Boxes.Boxes.size(), 3u) << Boxes.Texts().join('|').toStdString();
    EXPECT_EQ(Read(target), QByteArray("dati locali"));
    // A connection failure keeps the session's key, so the session stays logged on.
    EXPECT_EQ(A->AuthInfo().AuthKey, key);
    A.reset(); // its log-off fails quietly against the stopped service
}

TEST_F(FilesTest, LocksAreRememberedOnceAndRenewedTogether)
{
    for (const char *name : {"uno.txt", "due.txt"})
        ASSERT_TRUE(A->UploadFile(AnnaHome + QString::fromUtf8(name), LocalFile(QStringLiteral("s"), "x"), 255, QString()));
    const QString uno = AnnaHome + QStringLiteral("uno.txt"), due = AnnaHome + QStringLiteral("due.txt");

    ASSERT_TRUE(A->LockFile(uno, true));
    // Only the part after the root is uppercased, because the root is compared exactly. The
    // remembered list still holds one entry, so its names match without regard to case.
    ASSERT_TRUE(A->LockFile(uno.toUpper().replace(QStringLiteral("TAVELO:"), QStringLiteral("Tavelo:")), true));
    // A false second argument locks the file on the service without remembering it.
    ASSERT_TRUE(A->LockFile(due, false));
    EXPECT_EQ(A->LockedFiles(), QStringList{uno});
    EXPECT_TRUE(A->TimerReadOnly.isActive());
    // Renewal runs every 120000 ms, which is two minutes.
    EXPECT_EQ(A->TimerReadOnly.interval(), 120000);
    ASSERT_TRUE(A->LockFile(due, true));
    EXPECT_EQ(A->LockedFiles(), (QStringList{uno, due}));

    // One command renews both locks; the list stays as it is.
    const qint64 before1 = LockUntil(QStringLiteral("uno.txt")), before2 = LockUntil(QStringLiteral("due.txt"));
    ASSERT_GT(before1, 0);
    // Shortening the interval to 20 ms makes a renewal happen within the wait. The interval is
    // restored afterwards.
    A->TimerReadOnly.setInterval(20);
    A->TimerReadOnly.start();
    EXPECT_TRUE(WaitUntil([&] {
        return LockUntil(QStringLiteral("uno.txt")) > before1 && LockUntil(QStringLiteral("due.txt")) > before2;
    }));
    A->TimerReadOnly.setInterval(120000);
    EXPECT_EQ(A->LockedFiles(), (QStringList{uno, due}));
    EXPECT_TRUE(Boxes.Boxes.empty()) << Boxes.Texts().join('|').toStdString();

    // Unlock with forget: the entry goes only when the service's call succeeded.
    A->UnlockFile(uno, false);
    EXPECT_EQ(A->LockedFiles().size(), 2);
    EXPECT_EQ(LockUntil(QStringLiteral("uno.txt")), 0);
    // Unlocking a path that is not a file fails on the service, so nothing is forgotten.
    A->UnlockFile(QStringLiteral("Tavelo:\\@crewNet\\"), true);
    // The lowercase spelling finds the entry, because matching ignores case.
    A->UnlockFile(uno.toLower(), true);
    EXPECT_EQ(A->LockedFiles(), QStringList{due});
    // The timer keeps running while any entry remains and stops with the last one.
    EXPECT_TRUE(A->TimerReadOnly.isActive());
    A->UnlockFile(due, true);
    EXPECT_TRUE(A->LockedFiles().isEmpty());
    EXPECT_FALSE(A->TimerReadOnly.isActive());

    // The list survives a log-off.
    ASSERT_TRUE(A->LockFile(uno, true));
    // Log-off does not clear the list and does not stop the timer.
    EXPECT_TRUE(A->LogOff());
    EXPECT_EQ(A->LockedFiles(), QStringList{uno});
    EXPECT_TRUE(A->TimerReadOnly.isActive());
}

TEST_F(FilesTest, SharingWithAContactAndTheOwnerCheck)
{
    MakeContacts();
    const QString folder = AnnaHome + QStringLiteral("Comune");
    ASSERT_TRUE(A->MakeDirectory(folder));
    ASSERT_TRUE(A->UploadFile(folder + QStringLiteral("\\nota.txt"), LocalFile(QStringLiteral("n"), "nota di Anna"), 255,
                              QStringLiteral("info")));

    TSharedInfo shared;
    InitSharedInfo(shared, folder);
    // Loading fills Users with the owner's contacts, each followed by ";".
    ASSERT_TRUE(A->ExchangeSharing(shared, aiLoad));
    EXPECT_FALSE(shared.IsShared);
    EXPECT_EQ(shared.Users, QStringLiteral("bruno@example.it;"));
    shared.IsShared = true;
    // Only the Read list is given. Info comes back as the action sent, aiSave.
    AddReadUser(shared, QStringLiteral("bruno@example.it"));
    ASSERT_TRUE(A->ExchangeSharing(shared, aiSave));
    EXPECT_TRUE(shared.IsShared);
    EXPECT_EQ(shared.Read, QStringLiteral("bruno@example.it;"));
    EXPECT_EQ(shared.Info, aiSave);
    TSharedInfo again;
    // A fresh record loaded again proves the sharing was stored, not just echoed.
    InitSharedInfo(again, folder);
    ASSERT_TRUE(A->ExchangeSharing(again, aiLoad));
    EXPECT_TRUE(again.IsShared);
    EXPECT_EQ(again.Read, QStringLiteral("bruno@example.it;"));

    // Bruno is not the owner: refused, and his record stays as he sent it.
    TSharedInfo his;
    // Another user's area is reached through the shared-area root followed by the owner's address.
    InitSharedInfo(his, QStringLiteral("Tavelo:\\@crewNet\\anna@example.it\\Comune"));
    his.Write = QStringLiteral("bruno@example.it;");
    Boxes.Boxes.clear();
    // The record keeps the Write list and the Info exactly as sent, even though the save was
    // refused.
    EXPECT_FALSE(B->ExchangeSharing(his, aiSave));
    EXPECT_EQ(Boxes.Boxes.size(), 1u);
    EXPECT_EQ(his.Write, QStringLiteral("bruno@example.it;"));
    EXPECT_EQ(his.Info, aiSave);

    // Bruno, a confirmed contact, reads the shared file through Anna's area.
    const QString remote = QStringLiteral("Tavelo:\\@crewNet\\anna@example.it\\Comune\\nota.txt");
    QString owner;
    // The owner is taken from the path, as ExtractPathOwner does in the first test.
    EXPECT_TRUE(B->IsForeignPath(remote, owner));
    EXPECT_EQ(owner, QStringLiteral("anna@example.it"));
    // The session's own area counts as its own even with the address in another case.
    EXPECT_FALSE(A->IsForeignPath(QStringLiteral("Tavelo:\\@crewNet\\ANNA@example.it\\x"), owner));
    EXPECT_FALSE(A->IsForeignPath(QStringLiteral("Tavelo:\\@crewNet\\"), owner));
    // The confirmed-contact check ignores case.
    EXPECT_TRUE(B->IsConfirmedContact(QStringLiteral("ANNA@EXAMPLE.IT")));
    TFileProperties props;
    const QString got = LocalFile(QStringLiteral("da-anna.txt"));
    ASSERT_TRUE(B->DownloadFile(remote, got, props)) << Boxes.Texts().join('|').toStdString();
    EXPECT_EQ(Read(got), QByteArray("nota di Anna"));

    // Carla has only a pending invitation to Anna, which Anna's question box leaves unanswered:
    // the owner check stops her before anything is sent.
    C = LoggedOn(QStringLiteral("carla@example.it"), QStringLiteral("pw-carla"));
    Boxes.Boxes.clear();
    ASSERT_TRUE(C->AddContact(QStringLiteral("anna@example.it"), QString()));
    // The OK answer to Anna's question box does not accept the invitation, so it stays pending.
    ASSERT_TRUE(WaitUntil([&] { return !Boxes.Boxes.empty(); })); // answered with OK: no answer
    ASSERT_TRUE(C->RefreshContacts());
    ASSERT_EQ(C->TblWorkGroupUsers.RecordCount(), 1);
    // Status 100 marks the invitation that is still pending.
    EXPECT_EQ(C->TblWorkGroupUsers.Row(0).status, 100);
    EXPECT_FALSE(C->IsConfirmedContact(QStringLiteral("anna@example.it")));
    const QString key = C->AuthInfo().AuthKey;
    // Both directions meet the same owner check.
    for (bool upload : {false, true}) {
        Boxes.Boxes.clear();
        Side.Texts.clear();
        const QString local = LocalFile(QStringLiteral("carla.txt"), "di Carla");
        const bool ok = upload ? C->UploadFile(remote, local, 255, QString()) : C->DownloadFile(remote, local, props);
        EXPECT_FALSE(ok);
        ASSERT_EQ(Boxes.Boxes.size(), 1u);
        EXPECT_EQ(Boxes.Boxes[0].Text, QStringLiteral("L'utente non appartiene al @crewNet!"));
        EXPECT_EQ(Boxes.Boxes[0].Caption, QStringLiteral("ATTENZIONE"));
        EXPECT_EQ(Boxes.Boxes[0].Flags & 0xFF, unsigned(MB_ICONINFORMATION));
        // Only the permission-check text appears, so no transfer step was reached.
        EXPECT_EQ(Side.Texts, QStringList{QStringLiteral("Controllo permessi in corso ...")});
        // The local file keeps its content in both directions, including the download, which would
        // otherwise overwrite it.
        EXPECT_EQ(Read(local), QByteArray("di Carla"));
    }
    EXPECT_EQ(C->AuthInfo().AuthKey, key);
}

TEST_F(FilesTest, UsersTableAndServerSummary)
{
    MakeContacts();
    // RefreshUsers disables and re-enables in pairs, so the outside disable is still in force
    // afterwards.
    A->TblUtenti.DisableControls();
    ASSERT_TRUE(A->RefreshUsers());
    EXPECT_TRUE(A->TblUtenti.ControlsDisabled()); // its own disable and enable are balanced
    A->TblUtenti.EnableControls();
    EXPECT_FALSE(A->TblUtenti.ControlsDisabled());
    ASSERT_EQ(A->TblUtenti.RecordCount(), 2);
    QStringList rows;
    for (int r = 0; r < A->TblUtenti.RecordCount(); ++r)
        rows << QStringLiteral("%1|%2|%3|%4")
                    .arg(A->TblUtenti.Value(r, QStringLiteral("NomeUtente")).toString(),
                         A->TblUtenti.Value(r, QStringLiteral("Stato")).toString(),
                         A->TblUtenti.Value(r, QStringLiteral("clcTipoUtente")).toString())
                    .arg(A->TblUtenti.Value(r, QStringLiteral("clcUtenteAttivo")).toBool());
    // Both users have Flags 4, which reads as connected to Amministrazione and active. Their kind
    // is "Utente interno".
    EXPECT_EQ(rows, (QStringList{QStringLiteral("anna@example.it|CONNESSO (Amministrazione)|Utente interno|1"),
                                 QStringLiteral("bruno@example.it|CONNESSO (Amministrazione)|Utente interno|1")}));
    // The summary counts 3 users with 2 connected, while the table lists 2 rows. The summary is
    // therefore read separately from the table.
    EXPECT_EQ(A->ServerSummary().CountUtenti, 3);
    EXPECT_EQ(A->ServerSummary().CountUtentiConnessi, 2);
    // The model's row count matches RecordCount.
    EXPECT_EQ(A->TblUtenti.rowCount(), 2);
    // The column header is the field name itself.
    EXPECT_EQ(A->TblUtenti.headerData(A->TblUtenti.FieldIndex(QStringLiteral("clcTipoUtente")), Qt::Horizontal).toString(),
              QStringLiteral("clcTipoUtente"));

    // A failed list leaves the table rebuilt empty.
    StopService();
    // RefreshUsers still returns true against the stopped service, but the table is rebuilt with
    // no rows.
    EXPECT_TRUE(A->RefreshUsers());
    EXPECT_EQ(A->TblUtenti.RecordCount(), 0);
    // Both sessions are destroyed here, while the service is still stopped.
    A.reset();
    B.reset();
}

TEST_F(FilesTest, AServiceFileNameThatLeavesTheFolderIsRefused)
{
    ASSERT_TRUE(A->UploadFile(AnnaHome + QStringLiteral("buono.txt"), LocalFile(QStringLiteral("s"), "x"), 255, QString()));
    // The name is changed in the database directly, since the client would not create such a name.
    // name_key is updated as well.
    Sql(QStringLiteral("UPDATE fs_nodes SET name = '../fuori.txt', name_key = '../fuori.txt' WHERE name = 'buono.txt'"));
    // Archive is called only to load TblArchivio.
    Archive(*A);
    const int row = [&] {
        for (int r = 0; r < A->TblArchivio.RecordCount(); ++r)
            if (A->TblArchivio.Value(r, QStringLiteral("FileName")).toString().contains(QStringLiteral("fuori")))
                return r;
        return -1;
    }();
    ASSERT_GE(row, 0);
    const QString name = A->TblArchivio.Value(row, QStringLiteral("FileName")).toString();
    // The listing passes the service's name through unchanged. Any mapping happens only when a
    // local file is chosen.
    EXPECT_EQ(name, QStringLiteral("../fuori.txt"));

    // A copy of it stays inside the folder it is made in, under a name that says so.
    QDir(Local.path()).mkdir(QStringLiteral("dentro"));
    QString file, notice;
    EXPECT_TRUE(LocalFileInFolder(Local.filePath(QStringLiteral("dentro")), name, file, notice));
    // "/" becomes "_", so the copy lands inside "dentro" as ".._fuori.txt".
    EXPECT_EQ(file, Local.filePath(QStringLiteral("dentro/.._fuori.txt")));
    EXPECT_EQ(notice, QStringLiteral("Il nome \"../fuori.txt\" non è ammesso dal disco locale: il file è copiato come "
                                     "\".._fuori.txt\"."));
}

} // namespace

// A folder whose listing's envelope is far larger than a few megabytes: the reply is read as
// it arrives, and every file comes in the listing with its name as it stands.
TEST_F(FilesTest, ALargeFolderListsWhole)
{
    ASSERT_TRUE(A->MakeDirectory(AnnaHome + QStringLiteral("Molti")));
    // The recursive query counts from 1 to 3000 and inserts one file per number under the folder
    // named Molti. Each name has a non-ASCII character, and name_key holds the lowercase form of
    // the name.
    Sql(QStringLiteral(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
        "INSERT INTO fs_nodes (owner_id, parent_id, name, name_key, is_folder, tipo_file, size, created, modified, info) "
        "SELECT f.owner_id, f.id, 'Relazione ' || i || ' è pronta.txt', 'relazione ' || i || ' è pronta.txt', 0, 255, "
        "1000 + i, 1700000000000, 1700000000000, 'nota ' || i FROM n, fs_nodes f WHERE f.name = 'Molti'"));
    const QStringList archive = Archive(*A);
    // The filter keeps the rows whose name contains "Relazione ", which are exactly the inserted
    // files.
    const QStringList files = archive.filter(QStringLiteral("Relazione "));
    EXPECT_EQ(files.size(), 3000);
    // Finding number 2999 with its è intact shows that the end of the reply arrived and that names
    // were decoded as UTF-8.
    EXPECT_TRUE(files.contains(QString::fromUtf8("Relazione 2999 è pronta.txt/255/"))) << files.value(0).toStdString();
    EXPECT_TRUE(Boxes.Boxes.empty()) << Boxes.Texts().join('|').toStdString();
}
