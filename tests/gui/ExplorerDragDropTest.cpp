// The explorer's drag and drop with the desktop, with a real session against the stand-in
// service: a file of the list dragged out is fetched when the drop target first asks for it,
// files dropped on the file panel are uploaded into the current folder. The drag loop itself
// cannot run offscreen: the tests drive the drag source's data and send the drop target the
// drag events that the desktop would send.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QMimeData>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTreeView>
#include <QUrl>
#include <QWindow>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "KwDragDrop.h"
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

    // The start of a drag from the file list: whether it began.
    bool StartDrag()
    {
        bool begin = false;
        TQSDropFileDropSource *source = W->FileDragSource();
        EXPECT_NE(source, nullptr);
        if (source && source->OnStartDrag)
            source->OnStartDrag(TShiftState{Qt::NoModifier, Qt::LeftButton}, begin);
        return begin;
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

TEST_F(ExplorerDragDropTest, ADraggedFileIsFetchedOnceAtTheFirstRequestAndLeftUnlocked)
{
    const QString remote = Progetti + DocName;
    const QString temp = TempFile(DocName);
    QFile::remove(temp);
    // The check below can see a lock: a document Anna opened is in use for Bruno.
    TFileProperties props;
    ASSERT_TRUE(A->DownloadFile(remote, Local.filePath(QStringLiteral("probe")), props));
    EXPECT_FALSE(B->LockFile(ProgettiForBruno + DocName, false));
    A->UnlockFile(remote, true);
    Boxes.Boxes.clear();

    Show(Progetti);
    ASSERT_TRUE(SelectFile(DocName));
    ASSERT_TRUE(StartDrag());
    TQSDropFileDropSource *source = W->FileDragSource();
    EXPECT_EQ(source->Files, QStringList{temp});
    // The path is offered at once; the file is made only when the target asks for the data.
    TKwDragData data(source);
    EXPECT_EQ(data.formats(), QStringList{QStringLiteral("text/uri-list")});
    EXPECT_FALSE(QFileInfo::exists(temp));
    EXPECT_EQ(Side.Shown, 0);

    // While the button is still down a request fetches nothing.
    const QPoint at =
        W->DBTvFile->viewport()->mapTo(W, W->DBTvFile->visualRect(W->DBTvFile->currentIndex()).center());
    const QPoint global = W->mapToGlobal(at);
    qt_handleMouseEvent(W->windowHandle(), at, global, Qt::LeftButton, Qt::LeftButton, QEvent::MouseButtonPress,
                        Qt::NoModifier, 1000);
    ASSERT_TRUE(QApplication::mouseButtons() & Qt::LeftButton);
    EXPECT_EQ(data.urls(), QList<QUrl>{QUrl::fromLocalFile(temp)});
    EXPECT_FALSE(QFileInfo::exists(temp));
    EXPECT_FALSE(W->Fetched);
    EXPECT_EQ(Side.Shown, 0);
    qt_handleMouseEvent(W->windowHandle(), at, global, Qt::NoButton, Qt::LeftButton, QEvent::MouseButtonRelease,
                        Qt::NoModifier, 1010);
    ASSERT_FALSE(QApplication::mouseButtons() & Qt::LeftButton);
    ASSERT_NE(W->TblFile.Current(), nullptr);
    EXPECT_EQ(W->TblFile.Current()->FileName, DocName);

    // The first request after the release does.
    ASSERT_EQ(data.urls(), QList<QUrl>{QUrl::fromLocalFile(temp)});
    EXPECT_TRUE(W->Fetched);
    EXPECT_EQ(Side.Shown, 1);
    EXPECT_EQ(Side.Hidden, 1);
    ASSERT_FALSE(Side.Texts.isEmpty());
    EXPECT_EQ(Side.Texts.first(), QStringLiteral("Copia da @crewDrive: Inizializzazione ..."));
    QFile f(temp);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), DocContent);
    f.close();
    EXPECT_TRUE(Boxes.Boxes.empty()) << Boxes.Texts().join('|').toStdString();
    // The copy lies in a folder of the user's own, under the runtime folder: no other user of
    // the machine may read it, and nothing goes to the shared temporary folder.
    const QFileInfo folder(QFileInfo(temp).absolutePath());
    EXPECT_EQ(folder.absolutePath(), QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(folder.absoluteFilePath()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_FALSE(QFileInfo::exists(QDir(QDir::tempPath()).filePath(DocName)));

    // Later requests of the same drag download nothing.
    EXPECT_EQ(data.urls(), QList<QUrl>{QUrl::fromLocalFile(temp)});
    EXPECT_EQ(Side.Shown, 1);

    // The copy left the document free.
    EXPECT_TRUE(B->LockFile(ProgettiForBruno + DocName, false)) << Boxes.Texts().join('|').toStdString();
    B->UnlockFile(ProgettiForBruno + DocName, false);

    // The temporary copy outlives the end of the drag (a file manager may copy it only
    // then) and goes after its life time; a request after the end downloads nothing more.
    TWinExplorerTVLO::DragCopyLifeMs = 50;
    source->OnAfterData(source);
    EXPECT_TRUE(QFileInfo::exists(temp));
    EXPECT_EQ(data.urls(), QList<QUrl>{QUrl::fromLocalFile(temp)});
    EXPECT_EQ(Side.Shown, 1);
    EXPECT_TRUE(WaitUntil([&] { return !QFileInfo::exists(temp); }));
    TWinExplorerTVLO::DragCopyLifeMs = 0;
    EXPECT_TRUE(W->Fetched);
    // The next drag starts afresh.
    ASSERT_TRUE(StartDrag());
    EXPECT_FALSE(W->Fetched);
}

// Between two programs under X11 the drop target asks for the data only after the drop, when
// the drag's loop has ended: the file dragged is fetched then, with its bytes.
TEST_F(ExplorerDragDropTest, ARequestAfterTheEndOfTheDragFetchesTheFile)
{
    const QString temp = TempFile(DocName);
    QFile::remove(temp);
    Show(Progetti);
    ASSERT_TRUE(SelectFile(DocName));
    TQSDropFileDropSource *source = W->FileDragSource();
    ASSERT_EQ(source->DragControl(), W->DBTvFile);
    std::vector<TDropResult> ended;
    source->OnDragDrop = [&](const TDropEffects &, const TDropResult &Result) { ended.push_back(Result); };

    // A press on the row and a move beyond the drag distance: the drag runs its loop (the
    // offscreen window system ends it at once) and is over.
    QWidget *view = W->DBTvFile->viewport();
    const QPoint at = view->mapTo(W, W->DBTvFile->visualRect(W->DBTvFile->currentIndex()).center());
    const QPoint away = at + QPoint(QApplication::startDragDistance() + 5, 0);
    qt_handleMouseEvent(W->windowHandle(), at, W->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                        QEvent::MouseButtonPress, Qt::NoModifier, 2000);
    qt_handleMouseEvent(W->windowHandle(), away, W->mapToGlobal(away), Qt::LeftButton, Qt::NoButton,
                        QEvent::MouseMove, Qt::NoModifier, 2010);
    qt_handleMouseEvent(W->windowHandle(), away, W->mapToGlobal(away), Qt::NoButton, Qt::LeftButton,
                        QEvent::MouseButtonRelease, Qt::NoModifier, 2020);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(source->Files, QStringList{temp});
    EXPECT_FALSE(QFileInfo::exists(temp));
    EXPECT_EQ(Side.Shown, 0);

    // The target's request comes now.
    TWinExplorerTVLO::DragCopyLifeMs = 300;
    TKwDragData data(source);
    ASSERT_EQ(data.urls(), QList<QUrl>{QUrl::fromLocalFile(temp)});
    EXPECT_EQ(Side.Shown, 1);
    EXPECT_TRUE(Boxes.Boxes.empty()) << Boxes.Texts().join('|').toStdString();
    QFile f(temp);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), DocContent);
    f.close();
    // Once only.
    EXPECT_EQ(data.urls(), QList<QUrl>{QUrl::fromLocalFile(temp)});
    EXPECT_EQ(Side.Shown, 1);
    // The copy lives its time from the download, then goes.
    EXPECT_TRUE(QFileInfo::exists(temp));
    EXPECT_TRUE(WaitUntil([&] { return !QFileInfo::exists(temp); }));
}

// A second drag of the same document while the copy of the first waits for its removal: the
// first drag's removal spares the second drag's copy.
TEST_F(ExplorerDragDropTest, AnEarlierDragsRemovalSparesTheNextDragsCopy)
{
    const QString temp = TempFile(DocName);
    QFile::remove(temp);
    Show(Progetti);
    ASSERT_TRUE(SelectFile(DocName));
    TQSDropFileDropSource *source = W->FileDragSource();
    TWinExplorerTVLO::DragCopyLifeMs = 200;
    ASSERT_TRUE(StartDrag());
    TKwDragData data(source);
    ASSERT_EQ(data.urls(), QList<QUrl>{QUrl::fromLocalFile(temp)});
    source->OnAfterData(source);
    ASSERT_TRUE(QFileInfo::exists(temp));

    ASSERT_TRUE(StartDrag());
    ASSERT_EQ(data.urls(), QList<QUrl>{QUrl::fromLocalFile(temp)});
    EXPECT_EQ(Side.Shown, 2);
    // Past the first drag's time.
    EXPECT_FALSE(WaitUntil([&] { return !QFileInfo::exists(temp); }, 400));
    source->OnAfterData(source);
    EXPECT_TRUE(WaitUntil([&] { return !QFileInfo::exists(temp); }));
}

// The wait window lets events in while the file downloads: a second request of the target
// arriving then gets nothing (the file is not there yet) and downloads nothing.
TEST_F(ExplorerDragDropTest, ARequestDuringTheDownloadGetsNothing)
{
    struct TRequestingSide : TRecordingWaitSide
    {
        void UpdateWaitMessage(const QString &Message) override
        {
            TRecordingWaitSide::UpdateWaitMessage(Message);
            if (!Data || Asked)
                return;
            Asked = true;
            Nested << Data->urls() << QUrl(QStringLiteral("done:"));
        }
        TKwDragData *Data = nullptr;
        bool Asked = false;
        QList<QUrl> Nested;
    } side;
    const QString temp = TempFile(DocName);
    QFile::remove(temp);
    Show(Progetti);
    ASSERT_TRUE(SelectFile(DocName));
    ASSERT_TRUE(StartDrag());
    TKwDragData data(W->FileDragSource());
    side.Data = &data;
    IPrgWindowSide *old = SetPrgWindowSide(&side);
    const QList<QUrl> urls = data.urls();
    SetPrgWindowSide(old);

    EXPECT_EQ(urls, QList<QUrl>{QUrl::fromLocalFile(temp)});
    EXPECT_EQ(side.Nested, QList<QUrl>{QUrl(QStringLiteral("done:"))});
    EXPECT_EQ(side.Shown, 1);
    EXPECT_TRUE(W->Fetched);
    QFile f(temp);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), DocContent);
}

// A document the user holds in use already (an automation client's lock, kept in the
// session's list of held locks and renewed from it) stays in use after a drag copied it.
TEST_F(ExplorerDragDropTest, ALockTheUserHeldSurvivesTheDrag)
{
    const QString remote = Progetti + DocName;
    const QString temp = TempFile(DocName);
    QFile::remove(temp);
    // What the automation object's lock does.
    ASSERT_TRUE(A->LockFile(remote, true));
    ASSERT_TRUE(A->LockedFiles().contains(remote));
    Show(Progetti);
    ASSERT_TRUE(SelectFile(DocName));
    ASSERT_TRUE(StartDrag());
    TQSDropFileDropSource *source = W->FileDragSource();
    TKwDragData data(source);
    ASSERT_EQ(data.urls(), QList<QUrl>{QUrl::fromLocalFile(temp)});
    ASSERT_TRUE(W->Fetched) << Boxes.Texts().join('|').toStdString();
    EXPECT_TRUE(QFileInfo::exists(temp));
    source->OnAfterData(source);

    EXPECT_TRUE(A->LockedFiles().contains(remote));
    Boxes.Boxes.clear();
    EXPECT_FALSE(B->LockFile(ProgettiForBruno + DocName, false));
    EXPECT_FALSE(Boxes.Boxes.empty()); // in use by Anna
    A->UnlockFile(remote, true);
    EXPECT_TRUE(B->LockFile(ProgettiForBruno + DocName, false)) << Boxes.Texts().join('|').toStdString();
    B->UnlockFile(ProgettiForBruno + DocName, false);
}

TEST_F(ExplorerDragDropTest, AFailedFetchIsNotRetriedUntilTheNextDrag)
{
    const QString remote = Progetti + DocName;
    const QString temp = TempFile(DocName);
    QFile::remove(temp);
    Show(Progetti);
    ASSERT_TRUE(SelectFile(DocName));
    ASSERT_TRUE(StartDrag());
    TQSDropFileDropSource *source = W->FileDragSource();
    // The document went from the space after the listing was loaded.
    ASSERT_TRUE(A->DeleteFile(remote));
    Boxes.Boxes.clear();

    TKwDragData data(source);
    EXPECT_TRUE(data.urls().isEmpty());
    EXPECT_EQ(Side.Shown, 1);
    EXPECT_GE(Side.Hidden, 1); // closed again
    EXPECT_FALSE(Boxes.Boxes.empty()); // the session told why
    EXPECT_FALSE(W->Fetched);
    EXPECT_FALSE(QFileInfo::exists(temp));

    // Later requests of the same drag get nothing, and try nothing.
    const size_t boxes = Boxes.Boxes.size();
    EXPECT_TRUE(data.urls().isEmpty());
    EXPECT_EQ(Side.Shown, 1);
    EXPECT_EQ(Boxes.Boxes.size(), boxes);
    source->OnAfterData(source);

    // A new drag tries again, and finds the document back.
    Upload(*A, remote, "di nuovo");
    ASSERT_TRUE(StartDrag());
    EXPECT_EQ(data.urls(), QList<QUrl>{QUrl::fromLocalFile(temp)});
    EXPECT_EQ(Side.Shown, 2);
    QFile f(temp);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("di nuovo"));
    f.close();
    source->OnAfterData(source);
    EXPECT_TRUE(WaitUntil([&] { return !QFileInfo::exists(temp); }));
}

TEST_F(ExplorerDragDropTest, TheDragKeepsToTheFileItStartedWith)
{
    const QString temp = TempFile(DocName);
    QFile::remove(temp);
    const QString OtherName = QStringLiteral("altro-%1.txt").arg(QCoreApplication::applicationPid());
    Upload(*A, Progetti + OtherName, "altro");
    Show(Progetti);
    ASSERT_TRUE(SelectFile(DocName));
    ASSERT_TRUE(StartDrag());
    // Another row becomes current while the drag runs.
    ASSERT_TRUE(SelectFile(OtherName));
    TQSDropFileDropSource *source = W->FileDragSource();
    TKwDragData data(source);
    ASSERT_EQ(data.urls(), QList<QUrl>{QUrl::fromLocalFile(temp)});
    QFile f(temp);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), DocContent);
    f.close();
    EXPECT_FALSE(QFileInfo::exists(TempFile(OtherName)));
    source->OnAfterData(source);
    EXPECT_TRUE(WaitUntil([&] { return !QFileInfo::exists(temp); }));
}

TEST_F(ExplorerDragDropTest, NoDragWithoutAFileRow)
{
    const struct
    {
        const char *Name;
        QString Path;
        bool SelectDoc;
    } cases[] = {
        {"an empty folder", AnnaHome + QStringLiteral("Vuota\\"), false},
        {"the user's folder (folders only)", AnnaHome, false},
        {"a document", Progetti, true},
    };
    for (const auto &c : cases) {
        Show(c.Path);
        if (c.SelectDoc) {
            ASSERT_TRUE(SelectFile(DocName)) << c.Name;
        } else {
            EXPECT_FALSE(W->DBTvFile->currentIndex().isValid()) << c.Name;
        }
        EXPECT_EQ(StartDrag(), c.SelectDoc) << c.Name;
        if (!c.SelectDoc) {
            EXPECT_TRUE(W->FileDragSource()->Files.isEmpty()) << c.Name;
        }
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
