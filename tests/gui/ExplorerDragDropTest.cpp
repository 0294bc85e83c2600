// The explorer's drag and drop with the desktop, with a real session against the stand-in
// service: a file of the list dragged out is fetched when the drop target first asks for it,
// files dropped on the file panel are uploaded into the current folder. The drag loop itself
// cannot run offscreen: the tests drive the drag source's data and send the drop target the
// drag events that the desktop would send.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QTest>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QMimeData>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTreeView>
#include <QUrl>
#include <QWindow>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "KwDragDrop.h"
#include "PartFiles.h"
#include "SessionTestSupport.h"
#include "TestSupport.h"
#include "WExplorerTVLO.h"

// The window system's mouse input, as the Qt test library feeds it (it keeps the application's
// button state, which sending an event to a widget does not).
Q_GUI_EXPORT void qt_handleMouseEvent(QWindow *window, const QPointF &local, const QPointF &global,
                                      Qt::MouseButtons state, Qt::MouseButton button, QEvent::Type type,
                                      Qt::KeyboardModifiers mods, int timestamp);

using namespace servicetest;

namespace {

const QString AnnaHome = QStringLiteral("Tavelo:\\anna@example.it\\");
const QString Progetti = AnnaHome + QStringLiteral("Progetti\\");
// Anna's shared folder as Bruno reaches it.
const QString ProgettiForBruno = QStringLiteral("Tavelo:\\@crewNet\\anna@example.it\\Progetti\\");
// Bruno's folder that Anna may only read.
const QString Offerte = QStringLiteral("Tavelo:\\@crewNet\\bruno@example.it\\Offerte\\");

const QString InvalidName = QStringLiteral(
    "Il nome del file/directory non è valido.\rSono ammessi solo: LETTERE (maiuscole e minuscole), SPAZIO, NUMERI, "
    "PARENTESI TONDE, TRATTINO [-], UNDERSCORE [_].");

// Anna's "Progetti" holds a document and is shared with Bruno for writing; Bruno's "Offerte" is
// shared with Anna for reading.
class ExplorerDragDropTest : public SessionFixture
{
protected:
    void AddAccounts() override
    {
        AddUser(QStringLiteral("anna@example.it"), QStringLiteral("pw-anna"), atUtenteGenerico, QStringLiteral("Anna"));
        AddUser(QStringLiteral("bruno@example.it"), QStringLiteral("pw-bruno"), atUtenteGenerico, QStringLiteral("Bruno"));
    }

    void SetUpService() override
    {
        SessionFixture::SetUpService();
        if (HasFailure())
            return;
        // The temporary copy of a dragged file goes at the next turn of the event loop.
        TWinExplorerTVLO::DragCopyLifeMs = 0;
        ASSERT_TRUE(Local.isValid());
        // The dragged names are this process's: no other test process makes them in the shared
        // temporary folder, where no copy of a drag may lie.
        DocName = QStringLiteral("offerta-%1.doc").arg(QCoreApplication::applicationPid());
        A = LoggedOn(QStringLiteral("anna@example.it"), QStringLiteral("pw-anna"));
        B = LoggedOn(QStringLiteral("bruno@example.it"), QStringLiteral("pw-bruno"));
        ASSERT_TRUE(A->AddContact(QStringLiteral("bruno@example.it"), QString()));
        ASSERT_TRUE(B->RefreshContacts());
        ASSERT_TRUE(B->AddContact(QStringLiteral("anna@example.it"), QString()));
        ASSERT_TRUE(A->RefreshContacts());

        ASSERT_TRUE(A->MakeDirectory(AnnaHome + QStringLiteral("Progetti")));
        ASSERT_TRUE(A->MakeDirectory(AnnaHome + QStringLiteral("Vuota")));
        Upload(*A, Progetti + DocName, DocContent);
        Share(*A, AnnaHome + QStringLiteral("Progetti"), QStringLiteral("bruno@example.it"), true);

        const QString folder = QStringLiteral("Tavelo:\\bruno@example.it\\Offerte");
        ASSERT_TRUE(B->MakeDirectory(folder));
        Upload(*B, folder + QStringLiteral("\\x.doc"), "x");
        Share(*B, folder, QStringLiteral("anna@example.it"), false);
        Boxes.Boxes.clear();
    }

    void TearDown() override
    {
        TWinExplorerTVLO::DragCopyLifeMs = 60000;
        delete W;
        if (!DocName.isEmpty())
            QFile::remove(TempFile(DocName));
        A.reset();
        B.reset();
        Prgs.clear();
        SessionFixture::TearDown();
    }

    std::unique_ptr<TDMClientTVLO> LoggedOn(const QString &User, const QString &Password)
    {
        Prgs.push_back(std::make_unique<TDMPrg>(nullptr));
        auto s = std::make_unique<TDMClientTVLO>(Prgs.back().get(), BaseUrl(), TDMPrg::ProgramAppInfo(), nullptr);
        EXPECT_TRUE(s->LogOn(User, Password, false, QString())) << Boxes.Texts().join('|').toStdString();
        return s;
    }

    QString LocalFile(const QString &Name, const QByteArray &Content)
    {
        const QString path = Local.filePath(Name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(Content);
        return path;
    }

    void Upload(TDMClientTVLO &S, const QString &Remote, const QByteArray &Content)
    {
        const QString local = LocalFile(QStringLiteral("up%1").arg(++FUploads), Content);
        ASSERT_TRUE(S.UploadFile(Remote, local, TipoFileOther, QString())) << Remote.toStdString();
    }

    void Share(TDMClientTVLO &S, const QString &Folder, const QString &With, bool Write)
    {
        TSharedInfo shared;
        InitSharedInfo(shared, Folder);
        ASSERT_TRUE(S.ExchangeSharing(shared, aiLoad));
        shared.IsShared = true;
        if (Write)
            AddWriteUser(shared, With);
        else
            AddReadUser(shared, With);
        ASSERT_TRUE(S.ExchangeSharing(shared, aiSave));
    }

    // The content of a document of the space as Anna downloads it; empty when it cannot be.
    QByteArray Content(const QString &Remote)
    {
        const QString local = Local.filePath(QStringLiteral("down%1").arg(++FUploads));
        TFileProperties props;
        if (!A->DownloadFile(Remote, local, props))
            return QByteArray();
        A->UnlockFile(Remote, true);
        QFile f(local);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // Where the copy of a dragged file lies.
    static QString TempFile(const QString &Name) { return QDir(GetDragCopyDirectory()).filePath(Name); }

    // Anna's explorer shown at the path and made the active window.
    TWinExplorerTVLO *Show(const QString &Path)
    {
        delete W;
        W = TWinExplorerTVLO::CreateExplorer(A.get(), emExplorer, Path);
        W->show();
        W->activateWindow();
        EXPECT_TRUE(WaitUntil([&] { return QApplication::activeWindow() == W; }));
        EXPECT_TRUE(W->TblFile.Active());
        EXPECT_EQ(W->CurrentPath, Path);
        Side.Texts.clear();
        Side.Shown = Side.Hidden = 0;
        return W;
    }

    bool SelectFile(const QString &Name)
    {
        return W->TblFile.Locate([Name](const TExplorerRow &R) { return R.FileName == Name; });
    }

    QStringList ListedFiles() const
    {
        QStringList names;
        for (int i = 0; i < W->TblFile.RecordCount(); ++i)
            names << W->TblFile.Row(i).FileName;
        names.sort(Qt::CaseInsensitive);
        return names;
    }

    // Where the file list shows the row of that name, in its viewport; an empty point when it
    // shows none.
    QPoint RowPoint(const QString &Name) const
    {
        for (int i = 0; i < W->TblFile.RecordCount(); ++i)
            if (W->TblFile.Row(i).FileName == Name) {
                const QRect row = W->DBTvFile->visualRect(W->FileModel()->index(W->FileModel()->ListRow(i), 0));
                return QPoint(row.left() + 30, row.center().y());
            }
        return QPoint();
    }

    // What a drag out of the file list was, as its loop saw it.
    struct TDragSeen
    {
        bool Began = false;
        QStringList Files;
        // The offered file's bytes while the drag ran; null when it was not there.
        QByteArray Content;
    };

    // A person's drag out of the file list: a press at the point of its viewport, a move beyond
    // the drag distance, the release. The drag runs its loop (the offscreen window system ends
    // it at once) and is over. Between the press and the move Between runs (the list may make
    // another row current meanwhile).
    TDragSeen DragAt(const QPoint &ViewportPoint, const std::function<void()> &Between = {})
    {
        TDragSeen seen;
        TQSDropFileDropSource *source = W->FileDragSource();
        EXPECT_NE(source, nullptr);
        if (!source)
            return seen;
        source->OnDragDrop = [&](const TDropEffects &, const TDropResult &) {
            seen.Began = true;
            seen.Files = source->Files;
            QFile f(seen.Files.value(0));
            if (f.open(QIODevice::ReadOnly))
                seen.Content = f.readAll();
        };
        const QPoint at = W->DBTvFile->viewport()->mapTo(W, ViewportPoint);
        const QPoint away = at + QPoint(QApplication::startDragDistance() + 5, 0);
        // Presses far apart in time: never a double click.
        FClock += 5000;
        qt_handleMouseEvent(W->windowHandle(), at, W->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                            QEvent::MouseButtonPress, Qt::NoModifier, FClock);
        if (Between)
            Between();
        qt_handleMouseEvent(W->windowHandle(), away, W->mapToGlobal(away), Qt::LeftButton, Qt::NoButton,
                            QEvent::MouseMove, Qt::NoModifier, FClock + 10);
        qt_handleMouseEvent(W->windowHandle(), away, W->mapToGlobal(away), Qt::NoButton, Qt::LeftButton,
                            QEvent::MouseButtonRelease, Qt::NoModifier, FClock + 20);
        if (W && W->FileDragSource())
            W->FileDragSource()->OnDragDrop = nullptr;
        return seen;
    }

    TDragSeen DragRow(const QString &Name, const std::function<void()> &Between = {})
    {
        const QPoint point = RowPoint(Name);
        EXPECT_FALSE(point.isNull()) << Name.toStdString();
        return DragAt(point, Between);
    }

    // A click on the row, as a person makes it.
    void ClickRow(const QString &Name)
    {
        const QPoint at = W->DBTvFile->viewport()->mapTo(W, RowPoint(Name));
        FClock += 5000;
        qt_handleMouseEvent(W->windowHandle(), at, W->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                            QEvent::MouseButtonPress, Qt::NoModifier, FClock);
        qt_handleMouseEvent(W->windowHandle(), at, W->mapToGlobal(at), Qt::NoButton, Qt::LeftButton,
                            QEvent::MouseButtonRelease, Qt::NoModifier, FClock + 10);
    }

    // Whether Bruno may take the document in use (nobody holds it), left free again.
    bool FreeForBruno(const QString &Name)
    {
        const bool free = B->LockFile(ProgettiForBruno + Name, false);
        if (free)
            B->UnlockFile(ProgettiForBruno + Name, false);
        return free;
    }

    // The desktop's drag enter and drop on the file panel: whether the drop was accepted.
    bool DropOnFilePanel(const QMimeData &Data)
    {
        const Qt::DropActions offered = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;
        const QPoint at(20, 20);
        QDragEnterEvent enter(at, offered, &Data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(W->PnlFile, &enter);
        QDropEvent drop(at, offered, &Data, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(W->PnlFile, &drop);
        return drop.isAccepted();
    }

    QTemporaryDir Local;
    QString DocName;
    const QByteArray DocContent = QByteArray("contenuto del documento\r\n") + QByteArray(3000, 'd');
    std::vector<std::unique_ptr<TDMPrg>> Prgs;
    std::unique_ptr<TDMClientTVLO> A, B;
    QPointer<TWinExplorerTVLO> W;

private:
    int FUploads = 0;
    int FClock = 100000;
};

TEST_F(ExplorerDragDropTest, TheDragSourceFollowsTheFileListWhileTheWindowIsActive)
{
    Show(Progetti);
    ASSERT_NE(W->FileDragSource(), nullptr);
    EXPECT_EQ(W->FileDragSource()->DragControl(), W->DBTvFile);
    EXPECT_EQ(W->FileDragSource()->DragMode, dmAutomatic);
    EXPECT_EQ(W->FileDragSource()->DropEffects, (TDropEffects{deNone, deCopy, deMove}));
    EXPECT_TRUE(W->PnlFile->acceptDrops());

    QWidget other;
    other.show();
    other.activateWindow();
    ASSERT_TRUE(WaitUntil([&] { return QApplication::activeWindow() == &other; }));
    EXPECT_EQ(W->FileDragSource()->DragControl(), nullptr);

    // A second show makes a new source; the panel stays a drop window.
    W->hide();
    W->show();
    W->activateWindow();
    ASSERT_TRUE(WaitUntil([&] { return QApplication::activeWindow() == W; }));
    EXPECT_EQ(W->FileDragSource()->DragControl(), W->DBTvFile);
    EXPECT_EQ(W->QSDropTarget->DragControlLists.Count(), 1);
    EXPECT_TRUE(W->PnlFile->acceptDrops());
}

// The document is fetched before the drag begins, so that the drop target finds it whenever it
// reads it, at its own pace; the copy leaves the document free.
TEST_F(ExplorerDragDropTest, ADraggedFileIsThereBeforeTheDragBeginsAndLeftUnlocked)
{
    const QString temp = TempFile(DocName);
    QFile::remove(temp);
    Show(Progetti);
    TWinExplorerTVLO::DragCopyLifeMs = 300;
    const TDragSeen seen = DragRow(DocName);
    ASSERT_TRUE(seen.Began) << Boxes.Texts().join('|').toStdString();
    EXPECT_EQ(seen.Files, QStringList{temp});
    EXPECT_EQ(seen.Content, DocContent);
    EXPECT_EQ(Side.Shown, 1);
    EXPECT_GE(Side.Hidden, 1);
    ASSERT_FALSE(Side.Texts.isEmpty());
    EXPECT_EQ(Side.Texts.first(), QStringLiteral("Copia da @crewDrive: Inizializzazione ..."));
    EXPECT_TRUE(Boxes.Boxes.empty()) << Boxes.Texts().join('|').toStdString();
    // The copy lies in a folder of this process, in a folder of the user's own under the
    // runtime folder: no other user of the machine may read it, and nothing goes to the shared
    // temporary folder.
    const QFileInfo folder(QFileInfo(temp).absolutePath());
    EXPECT_EQ(folder.fileName(), QString::number(QCoreApplication::applicationPid()));
    const QFileInfo root(folder.absolutePath());
    EXPECT_EQ(root.absolutePath(), QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation));
    for (const QFileInfo &dir : {folder, root}) {
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(dir.absoluteFilePath()).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << dir.absoluteFilePath().toStdString();
        EXPECT_EQ(st.st_uid, ::getuid());
    }
    EXPECT_FALSE(QFileInfo::exists(QDir(QDir::tempPath()).filePath(DocName)));

    // The target's requests, during the drag or after it, get the file and download nothing.
    TKwDragData data(W->FileDragSource());
    EXPECT_EQ(data.formats(), QStringList{QStringLiteral("text/uri-list")});
    EXPECT_EQ(data.urls(), QList<QUrl>{QUrl::fromLocalFile(temp)});
    EXPECT_EQ(data.urls(), QList<QUrl>{QUrl::fromLocalFile(temp)});
    EXPECT_EQ(Side.Shown, 1);
    EXPECT_TRUE(FreeForBruno(DocName)) << Boxes.Texts().join('|').toStdString();

    // The copy outlives the drag (a file manager may copy it only then) and goes after its
    // life time.
    EXPECT_TRUE(QFileInfo::exists(temp));
    EXPECT_TRUE(WaitUntil([&] { return !QFileInfo::exists(temp); }));
}

// Click a row, drag another, then at once a third: each drag carries the row under the pointer
// where it began, also when the list had not made that row current yet.
TEST_F(ExplorerDragDropTest, EachDragCarriesTheRowUnderThePointer)
{
    const QString pid = QString::number(QCoreApplication::applicationPid());
    const QString second = QStringLiteral("seconda-%1.txt").arg(pid), third = QStringLiteral("terza-%1.txt").arg(pid);
    Upload(*A, Progetti + second, "seconda");
    Upload(*A, Progetti + third, "terza");
    Show(Progetti);
    ClickRow(DocName);
    ASSERT_EQ(W->TblFile.Current()->FileName, DocName);

    TDragSeen seen = DragRow(second);
    ASSERT_TRUE(seen.Began);
    EXPECT_EQ(seen.Files, QStringList{TempFile(second)});
    EXPECT_EQ(seen.Content, QByteArray("seconda"));
    EXPECT_EQ(W->TblFile.Current()->FileName, second);

    // The list still shows the earlier row as current when the drag begins.
    seen = DragRow(third, [&] { ASSERT_TRUE(SelectFile(second)); });
    ASSERT_TRUE(seen.Began);
    EXPECT_EQ(seen.Files, QStringList{TempFile(third)});
    EXPECT_EQ(seen.Content, QByteArray("terza"));
    EXPECT_EQ(W->TblFile.Current()->FileName, third);

    // The target's late request of the last drag gets the last drag's file.
    TKwDragData data(W->FileDragSource());
    EXPECT_EQ(data.urls(), QList<QUrl>{QUrl::fromLocalFile(TempFile(third))});
}

// A second drag of the same document while the copy of the first waits for its removal: the
// first drag's removal spares the second drag's copy.
TEST_F(ExplorerDragDropTest, AnEarlierDragsRemovalSparesTheNextDragsCopy)
{
    const QString temp = TempFile(DocName);
    QFile::remove(temp);
    Show(Progetti);
    TWinExplorerTVLO::DragCopyLifeMs = 300;
    ASSERT_TRUE(DragRow(DocName).Began);
    ASSERT_TRUE(QFileInfo::exists(temp));
    QTest::qWait(150);
    ASSERT_TRUE(DragRow(DocName).Began);
    EXPECT_EQ(Side.Shown, 2);
    // Past the first drag's time.
    EXPECT_FALSE(WaitUntil([&] { return !QFileInfo::exists(temp); }, 250));
    EXPECT_TRUE(WaitUntil([&] { return !QFileInfo::exists(temp); }));
}

// A document the user holds in use already (an automation client's lock, kept in the
// session's list of held locks and renewed from it) stays in use after a drag copied it.
TEST_F(ExplorerDragDropTest, ALockTheUserHeldSurvivesTheDrag)
{
    const QString remote = Progetti + DocName;
    // What the automation object's lock does.
    ASSERT_TRUE(A->LockFile(remote, true));
    Show(Progetti);
    const TDragSeen seen = DragRow(DocName);
    ASSERT_TRUE(seen.Began) << Boxes.Texts().join('|').toStdString();
    EXPECT_EQ(seen.Content, DocContent);

    EXPECT_TRUE(A->LockedFiles().contains(remote));
    Boxes.Boxes.clear();
    EXPECT_FALSE(FreeForBruno(DocName));
    EXPECT_FALSE(Boxes.Boxes.empty()); // in use by Anna
    A->UnlockFile(remote, true);
    EXPECT_TRUE(FreeForBruno(DocName)) << Boxes.Texts().join('|').toStdString();
}

// A drag that cannot deliver does not begin: the user is told why, and a lock the service took
// for the failed fetch is let go at once. The next drag tries again.
TEST_F(ExplorerDragDropTest, AFailedFetchTellsWhyKeepsNoLockAndBeginsNoDrag)
{
    const QString remote = Progetti + DocName;
    const QString temp = TempFile(DocName);
    QFile::remove(temp);
    const struct
    {
        const char *Name;
        std::function<void()> Break, Mend;
        QString Box;
    } cases[] = {
        // The document went from the space after the listing was loaded.
        {"a document gone", [&] { ASSERT_TRUE(A->DeleteFile(remote)); }, [&] { Upload(*A, remote, DocContent); },
         QString()},
        // The copy cannot be written (a folder stands where it would go): the service had
        // given the document, and took it in use.
        {"a copy that cannot be saved", [&] { ASSERT_TRUE(QDir().mkpath(temp)); },
         [&] { ASSERT_TRUE(QDir(temp).removeRecursively()); },
         QStringLiteral("Impossibile salvare il file \"%1\"!").arg(temp)},
    };
    for (const auto &c : cases) {
        Show(Progetti);
        c.Break();
        Boxes.Boxes.clear();
        const TDragSeen seen = DragRow(DocName);
        EXPECT_FALSE(seen.Began) << c.Name;
        ASSERT_EQ(Boxes.Boxes.size(), 1u) << c.Name << Boxes.Texts().join('|').toStdString();
        if (!c.Box.isEmpty()) {
            EXPECT_EQ(Boxes.Boxes[0].Text, c.Box) << c.Name;
        }
        EXPECT_EQ(Side.Shown, 1) << c.Name;
        EXPECT_GE(Side.Hidden, 1) << c.Name; // closed again
        EXPECT_FALSE(W->Fetched) << c.Name;
        EXPECT_FALSE(QFileInfo(temp).isFile()) << c.Name;
        c.Mend();
        EXPECT_TRUE(FreeForBruno(DocName)) << c.Name << Boxes.Texts().join('|').toStdString();

        // The next drag delivers.
        const TDragSeen again = DragRow(DocName);
        EXPECT_TRUE(again.Began) << c.Name << Boxes.Texts().join('|').toStdString();
        EXPECT_EQ(again.Content, DocContent) << c.Name;
    }
}

// Names that the service holds (other programs make them) are always copied out: a name that
// Linux takes stays as it is; one that it cannot take is mapped to one it can, and the user is
// told once the drag is over.
TEST_F(ExplorerDragDropTest, EveryNameTheServiceHoldsIsCopiedOut)
{
    const QString longName = QString(250, QChar(0x00E9)) + QStringLiteral(".txt"); // 504 bytes
    const QString mapped = QString(125, QChar(0x00E9)) + QStringLiteral(".txt");    // 254 bytes
    const struct
    {
        QString Name, Copy;
    } cases[] = {
        {QStringLiteral("a:b*?<>|.txt"), QStringLiteral("a:b*?<>|.txt")},
        {longName, mapped},
    };
    for (const auto &c : cases)
        Upload(*A, Progetti + c.Name, c.Name.toUtf8());
    Show(Progetti);
    for (const auto &c : cases) {
        Boxes.Boxes.clear();
        const TDragSeen seen = DragRow(c.Name);
        ASSERT_TRUE(seen.Began) << c.Copy.toStdString() << Boxes.Texts().join('|').toStdString();
        EXPECT_EQ(seen.Files, QStringList{TempFile(c.Copy)});
        EXPECT_EQ(seen.Content, c.Name.toUtf8());
        if (c.Copy == c.Name) {
            EXPECT_TRUE(Boxes.Boxes.empty()) << Boxes.Texts().join('|').toStdString();
        } else {
            ASSERT_EQ(Boxes.Boxes.size(), 1u);
            EXPECT_EQ(Boxes.Boxes[0].Text,
                      QStringLiteral("Il nome \"%1\" non è ammesso dal disco locale: il file è copiato come \"%2\".")
                          .arg(c.Name, c.Copy));
        }
        EXPECT_TRUE(FreeForBruno(c.Name)) << Boxes.Texts().join('|').toStdString();
    }
}

TEST_F(ExplorerDragDropTest, NoDragWithoutAFileRow)
{
    const struct
    {
        const char *Name;
        QString Path;
    } cases[] = {
        {"an empty folder", AnnaHome + QStringLiteral("Vuota\\")},
        {"the user's folder (folders only)", AnnaHome},
        {"below the last row", Progetti},
    };
    for (const auto &c : cases) {
        Show(c.Path);
        const TDragSeen seen = DragAt(QPoint(20, W->DBTvFile->viewport()->height() - 5));
        EXPECT_FALSE(seen.Began) << c.Name;
        EXPECT_TRUE(W->FileDragSource()->Files.isEmpty()) << c.Name;
        EXPECT_EQ(Side.Shown, 0) << c.Name;
        EXPECT_TRUE(Boxes.Boxes.empty()) << c.Name;
    }
}

TEST_F(ExplorerDragDropTest, DroppedFilesAreUploadedIntoTheCurrentFolder)
{
    const QByteArray first = "prima relazione", second(5000, 'n');
    const QString a = LocalFile(QStringLiteral("relazione finale.pdf"), first);
    const QString b = LocalFile(QStringLiteral("note (2).txt"), second);
    Show(Progetti);

    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(a), QUrl::fromLocalFile(b)});
    EXPECT_TRUE(DropOnFilePanel(data));

    EXPECT_TRUE(Boxes.Boxes.empty()) << Boxes.Texts().join('|').toStdString();
    EXPECT_EQ(ListedFiles(), (QStringList{QStringLiteral("note (2).txt"), DocName,
                                          QStringLiteral("relazione finale.pdf")}));
    ASSERT_NE(W->TblFile.Current(), nullptr);
    EXPECT_EQ(W->TblFile.Current()->FileName, QStringLiteral("note (2).txt"));
    EXPECT_EQ(W->CurrentPath, Progetti);
    EXPECT_EQ(Side.Shown, 1);
    EXPECT_EQ(Side.Hidden, 1);
    ASSERT_FALSE(Side.Texts.isEmpty());
    EXPECT_EQ(Side.Texts.first(), QStringLiteral("Copia nel @crewDrive: Inizializzazione ..."));
    EXPECT_EQ(Content(Progetti + QStringLiteral("relazione finale.pdf")), first);
    EXPECT_EQ(Content(Progetti + QStringLiteral("note (2).txt")), second);
    // The dropped files stay where they were.
    EXPECT_TRUE(QFileInfo::exists(a));
    EXPECT_TRUE(QFileInfo::exists(b));
}

TEST_F(ExplorerDragDropTest, ADropOfSeveralFilesNamesTheOneRefused)
{
    const QString refused = QStringLiteral("citt\u00e0.txt");
    const QString a = LocalFile(QStringLiteral("prima.txt"), "prima");
    const QString b = LocalFile(refused, "rifiutata");
    const QString c = LocalFile(QStringLiteral("terza.txt"), "terza");
    Show(Progetti);

    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(a), QUrl::fromLocalFile(b), QUrl::fromLocalFile(c)});
    DropOnFilePanel(data);

    ASSERT_EQ(Boxes.Boxes.size(), 1u) << Boxes.Texts().join('|').toStdString();
    EXPECT_EQ(Boxes.Boxes[0].Text, InvalidName);
    EXPECT_EQ(Boxes.Boxes[0].Caption, refused);
    EXPECT_EQ(ListedFiles(), (QStringList{DocName, QStringLiteral("prima.txt"), QStringLiteral("terza.txt")}));
    EXPECT_EQ(Content(Progetti + QStringLiteral("terza.txt")), QByteArray("terza"));
}

TEST_F(ExplorerDragDropTest, RefusedDropsUploadNothing)
{
    const QString noWrite = QStringLiteral("Accesso negato: non hai il permesso di scrittura su \"%1\".");
    const QString overwrite = QStringLiteral("ATTENZIONE!!! Documento gia esistente.\r\nCancello e riscrivo?");
    const struct
    {
        const char *Name;
        QString Folder;
        QString File;         // the dropped local file's name; empty: the URL names no file
        QList<int> Answers;   // to the message boxes
        QString Box, Caption; // the one message shown and its caption; empty: not checked
        QString Uploaded;     // the document's content in the folder afterwards; empty: none
    } cases[] = {
        {"a folder Anna may only read", Offerte, QStringLiteral("nuovo.txt"), {}, noWrite.arg(Offerte + QStringLiteral("nuovo.txt")),
         QString(), QString()},
        {"an existing document, No", Progetti, DocName, {IDNO}, overwrite, DocName, QString()},
        {"an accented name", Progetti, QStringLiteral("perch\u00e9.txt"), {}, InvalidName, QStringLiteral("Messaggio"),
         QString()},
        {"a file that is not there", Progetti, QString(), {}, QStringLiteral("Error ShortToLongFileName"),
         QStringLiteral("ERRORE"), QString()},
        {"a folder", Progetti, QStringLiteral("cartella/"), {}, QString(), QString(), QString()},
        // Last: it replaces the document.
        {"an existing document, Yes", Progetti, DocName, {IDYES}, overwrite, DocName, QStringLiteral("nuovo")},
    };
    for (const auto &c : cases) {
        Show(c.Folder);
        const QStringList before = ListedFiles();
        QString local;
        if (c.File.isEmpty()) {
            local = Local.filePath(QStringLiteral("missing.txt"));
        } else if (c.File.endsWith(QLatin1Char('/'))) {
            local = Local.filePath(c.File.chopped(1));
            ASSERT_TRUE(QDir().mkpath(local));
        } else {
            local = LocalFile(c.File, "nuovo");
        }
        Boxes.Boxes.clear();
        Boxes.Answers.assign(c.Answers.begin(), c.Answers.end());
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(local)});
        DropOnFilePanel(data);

        ASSERT_EQ(Boxes.Boxes.size(), 1u) << c.Name << Boxes.Texts().join('|').toStdString();
        if (!c.Box.isEmpty()) {
            EXPECT_EQ(Boxes.Boxes[0].Text, c.Box) << c.Name;
        }
        if (!c.Caption.isEmpty()) {
            EXPECT_EQ(Boxes.Boxes[0].Caption, c.Caption) << c.Name;
        }
        EXPECT_GE(Side.Hidden, Side.Shown) << c.Name; // the wait window is closed
        if (c.Uploaded.isEmpty()) {
            EXPECT_EQ(ListedFiles(), before) << c.Name;
            if (c.Folder == Progetti) {
                EXPECT_EQ(Content(Progetti + DocName), DocContent) << c.Name;
            }
        } else {
            EXPECT_EQ(Content(c.Folder + c.File), c.Uploaded.toUtf8()) << c.Name;
        }
    }
}

TEST_F(ExplorerDragDropTest, DropsOfOtherDataAreIgnored)
{
    const QString local = LocalFile(QStringLiteral("a.txt"), "a");
    const struct
    {
        const char *Name;
        QList<QUrl> Urls;
        QString Text;
    } cases[] = {
        {"plain text", {}, local},
        {"a web address", {QUrl(QStringLiteral("http://127.0.0.1/a.txt"))}, QString()},
        {"a local file with a web address", {QUrl::fromLocalFile(local), QUrl(QStringLiteral("https://127.0.0.1/b"))},
         QString()},
    };
    Show(Progetti);
    const QStringList before = ListedFiles();
    for (const auto &c : cases) {
        QMimeData data;
        if (!c.Urls.isEmpty())
            data.setUrls(c.Urls);
        if (!c.Text.isEmpty())
            data.setText(c.Text);
        EXPECT_FALSE(DropOnFilePanel(data)) << c.Name;
        EXPECT_TRUE(Boxes.Boxes.empty()) << c.Name << Boxes.Texts().join('|').toStdString();
        EXPECT_EQ(Side.Shown, 0) << c.Name;
    }
    EXPECT_EQ(ListedFiles(), before);
}

} // namespace

namespace {

// What a program killed in the middle of its work leaves (part files of downloads, copies of
// dragged files) goes at the next start; what a program still running holds stays.
TEST(ProgramLeftovers, GoAtTheNextStartUnlessTheirProgramRuns)
{
    QProcess gone;
    gone.start(QStringLiteral("sleep"), {QStringLiteral("30")});
    ASSERT_TRUE(gone.waitForStarted(10000));
    const QString dead = QString::number(gone.processId());
    gone.kill();
    ASSERT_TRUE(gone.waitForFinished(10000));
    ASSERT_NE(dead, QStringLiteral("0"));
    const QString alive = QString::number(QCoreApplication::applicationPid());

    // A download's part file beside a file of the user's home, and in the temporary folder.
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const QString tmpl = PartFileTemplate(home.path());
    EXPECT_TRUE(QFileInfo(tmpl).fileName().startsWith(QStringLiteral(".tavelo-%1-").arg(alive)));
    const auto make = [](const QString &Path) {
        QFile f(Path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly)) << Path.toStdString();
        f.write("x");
    };
    const QString deadPart = home.filePath(QStringLiteral(".tavelo-%1-abc123.part").arg(dead));
    const QString livePart = home.filePath(QStringLiteral(".tavelo-%1-def456.part").arg(alive));
    const QString tempPart = QDir(QDir::tempPath()).filePath(QStringLiteral(".tavelo-%1-ghi789.part").arg(dead));
    const QString userFile = home.filePath(QStringLiteral(".tavelo-note.part"));
    for (const QString &f : {deadPart, livePart, tempPart, userFile})
        make(f);
    // The copies of a dragged file of a program gone, and of this one.
    const QString mine = GetDragCopyDirectory();
    ASSERT_FALSE(mine.isEmpty());
    const QString root = QFileInfo(QDir::cleanPath(mine)).absolutePath();
    ASSERT_TRUE(QDir().mkpath(QDir(root).filePath(dead)));
    const QString deadCopy = QDir(root).filePath(dead + QStringLiteral("/relazione.pdf"));
    const QString liveCopy = mine + QStringLiteral("offerta.doc");
    make(deadCopy);
    make(liveCopy);

    RemoveLeftoverParts();
    RemoveDragCopyLeftovers();
    EXPECT_FALSE(QFileInfo::exists(deadPart));
    EXPECT_FALSE(QFileInfo::exists(tempPart));
    EXPECT_FALSE(QFileInfo::exists(QDir(root).filePath(dead)));
    EXPECT_TRUE(QFileInfo::exists(livePart));
    EXPECT_TRUE(QFileInfo::exists(liveCopy));
    EXPECT_TRUE(QFileInfo::exists(userFile)); // not a name of the program's own

    // Once this program is gone too, its part goes at the next start after it.
    QFile::rename(livePart, home.filePath(QStringLiteral(".tavelo-%1-def456.part").arg(dead)));
    RemoveLeftoverParts();
    EXPECT_EQ(QDir(home.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral(".tavelo-note.part")});
    QFile::remove(liveCopy);
}

} // namespace
