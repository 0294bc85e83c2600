// The explorer of the shared space as the save and the open dialog, and its file operations
// (new folder, rename, delete, permissions), with a real session against the stand-in service.
// The modal windows are answered by a script that acts on the modal window on screen.
#include <QTest>
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QTreeView>
#include <deque>
#include <functional>
#include <memory>

#include "DlgSetFileName.h"
#include "GuiTestSupport.h"
#include "SessionTestSupport.h"
#include "TestSupport.h"
#include "WExplorerTVLO.h"
#include "TVLWrapper.h"
#include "WSuperForm.h"

using namespace servicetest;
using namespace guitest;

namespace {

const QString AnnaHome = QStringLiteral("Tavelo:\\anna@example.it\\");
const QString Progetti = AnnaHome + QStringLiteral("Progetti\\");
const QString Offerte = QStringLiteral("Tavelo:\\@crewNet\\bruno@example.it\\Offerte\\");

TDialogSetFileName *AsNameDialog(TDialogRibbon *W)
{
    auto *d = qobject_cast<TDialogSetFileName *>(W);
    EXPECT_NE(d, nullptr);
    return d;
}

const QString InvalidName = QStringLiteral(
    "Il nome del file/directory non è valido.\rSono ammessi solo: LETTERE (maiuscole e minuscole), SPAZIO, NUMERI, "
    "PARENTESI TONDE, TRATTINO [-], UNDERSCORE [_].");

TEST(ExplorerFileName, CharacterCheck)
{
    TScriptedBoxes boxes;
    IMessageBoxPresenter *old = SetMessageBoxPresenter(&boxes);
    const QString dots = QStringLiteral(
        "Il nome del file/directory non è valido.\r\".\" e \"..\" indicano una cartella, non un nome.");
    const struct
    {
        QString Name;
        bool Valid, Message;
        QString Box; // empty: the message of the characters
    } cases[] = {
        {QStringLiteral("a b (1)-x_y.doc"), true, false, {}},
        {QStringLiteral("OFFERTA.DOC"), true, false, {}},
        {QString(), false, false, {}},
        {QStringLiteral("perch\u00e9.doc"), false, true, {}},
        {QStringLiteral("a/b"), false, true, {}},
        {QStringLiteral("a\\b"), false, true, {}},
        {QStringLiteral("..\\x"), false, true, {}},
        {QStringLiteral("tab\tname"), false, true, {}},
        {QStringLiteral("a:b"), false, true, {}},
        {QStringLiteral(".."), false, true, dots},
        {QStringLiteral("."), false, true, dots},
        {QStringLiteral("..."), true, false, {}},
        {QString(255, QLatin1Char('n')), true, false, {}},
        {QString(256, QLatin1Char('n')), false, true,
         QStringLiteral("Il nome del file/directory non è valido.\rÈ lungo 256 caratteri: ne sono ammessi al massimo 255.")},
    };
    for (const auto &c : cases) {
        boxes.Boxes.clear();
        const std::string label = c.Name.left(40).toStdString();
        EXPECT_EQ(TWinExplorerTVLO::IsValidFileName(c.Name, true), c.Valid) << label;
        ASSERT_EQ(boxes.Boxes.size(), c.Message ? 1u : 0u) << label;
        if (c.Message) {
            EXPECT_EQ(boxes.Boxes[0].Text, c.Box.isEmpty() ? InvalidName : c.Box) << label;
            EXPECT_EQ(boxes.Boxes[0].Caption, QStringLiteral("Messaggio"));
            EXPECT_EQ(boxes.Boxes[0].Flags, 0x2040u);
        }
        // Without the message the answer is the same and nothing is shown.
        boxes.Boxes.clear();
        EXPECT_EQ(IsValidFileName(c.Name, false), c.Valid);
        EXPECT_TRUE(boxes.Boxes.empty());
    }
    SetMessageBoxPresenter(old);
}

TEST(ExplorerFileName, NameDialogAcceptsOnlyValidNames)
{
    TScriptedBoxes boxes;
    IMessageBoxPresenter *old = SetMessageBoxPresenter(&boxes);
    TDialogSetFileName d;
    d.SetTitle(QStringLiteral("Nuova cartella"));
    d.SetSubtitle(QStringLiteral("Tavelo:\\x\\"));
    EXPECT_EQ(d.GetSubtitle(), QStringLiteral("Tavelo:\\x\\"));
    d.SetFileName(QStringLiteral("   "));
    EXPECT_FALSE(d.BtnOk->isEnabled());
    d.SetFileName(QStringLiteral("  perch\u00e9 "));
    EXPECT_TRUE(d.BtnOk->isEnabled());
    d.BtnOk->click();
    EXPECT_EQ(d.ModalResult(), mrNone);
    EXPECT_EQ(boxes.Texts(), QStringList{InvalidName});
    d.SetFileName(QStringLiteral("  Lavori 2 "));
    EXPECT_EQ(d.GetFileName(), QStringLiteral("Lavori 2"));
    d.BtnOk->click();
    EXPECT_EQ(d.ModalResult(), mrOk);
    SetMessageBoxPresenter(old);
}

// Anna with a few folders and files; Bruno shares "Offerte" with her for reading, and its
// document is in use by him.
class ExplorerOperationsTest : public UserSessionsFixture
{
protected:
    ExplorerOperationsTest()
    {
        People = 3;
        WithBruno = true;
    }

    void SetUpService() override
    {
        UserSessionsFixture::SetUpService();
        if (HasFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(MakeFolders(*A, {AnnaHome + QStringLiteral("Progetti"), Progetti + QStringLiteral("Sub"),
                                                  Progetti + QStringLiteral("Sub\\Interna"),
                                                  AnnaHome + QStringLiteral("Vuota")}));
        Upload(*A, Progetti + QStringLiteral("offerta.doc"));
        Upload(*A, Progetti + QStringLiteral("relazione.pdf"));
        Upload(*A, Progetti + QStringLiteral("LEGGIMI"));

        const QString folder = QStringLiteral("Tavelo:\\bruno@example.it\\Offerte");
        ASSERT_TRUE(B->MakeDirectory(folder));
        Upload(*B, folder + QStringLiteral("\\x.doc"));
        // The service tells her of the sharing: her session hears it before her window opens,
        // which would otherwise list Bruno's folders again whenever the news came.
        QSignalSpy annaHears(A.get(), &TDMClientTVLO::FileSpaceChanged);
        ASSERT_NO_FATAL_FAILURE(ShareForReading(*B, folder, QStringLiteral("anna@example.it")));
        ASSERT_TRUE(WaitUntil([&] { return !annaHears.isEmpty(); }));
        // Bruno works on his document: it is in use for her.
        ASSERT_TRUE(B->LockFile(folder + QStringLiteral("\\x.doc"), false));
        Boxes.Boxes.clear();
    }

    void TearDown() override
    {
        if (W)
            delete W;
        UserSessionsFixture::TearDown();
    }

    // Anna's explorer shown at the path, with the listing loaded.
    TWinExplorerTVLO *Show(TExplorerMode Mode, const QString &Path)
    {
        W = TWinExplorerTVLO::CreateExplorer(A.get(), Mode, Path);
        W->show();
        EXPECT_TRUE(W->TblFile.Active());
        return W;
    }

    // The names of the whole listing below the folder of that path.
    QStringList Children(const QString &Path)
    {
        QString listing;
        EXPECT_TRUE(A->ListFolder(listing, QString()));
        TWinExplorerTVLO *e = TWinExplorerTVLO::CreateExplorer(A.get(), emOpenDialog, QString());
        e->LoadListing();
        e->LocatePath(Path);
        QStringList names;
        const int folder = e->TblCartelle.Current() ? e->TblCartelle.Current()->IdFile : -1;
        if (e->CurrentPath == Path)
            for (int i = 0; i < e->TblFileXML.RecordCount(); ++i)
                if (e->TblFileXML.Row(i).IdParent == folder)
                    names << e->TblFileXML.Row(i).FileName;
        delete e;
        names.sort(Qt::CaseInsensitive);
        return names;
    }

    bool SelectFile(const QString &Name)
    {
        return W->TblFile.Locate([Name](const TExplorerRow &R) { return R.FileName == Name; });
    }

    QPointer<TWinExplorerTVLO> W;
    TModalScript Script;

private:
};

TEST_F(ExplorerOperationsTest, SaveDialogTypedAndExistingNames)
{
    QString seenPath, seenName;
    bool okEnabledEmpty = true;
    Script.Then([&](TDialogRibbon *D) {
        TWinExplorerTVLO *e = AsExplorer(D);
        seenPath = e->CurrentPath;
        seenName = e->EdNomeFile->text();
        e->EdNomeFile->clear();
        okEnabledEmpty = e->BtnOk->isEnabled();
        // The existing document, typed in other case: the overwrite question, answered No.
        e->EdNomeFile->setText(QStringLiteral("Offerta.DOC"));
        Boxes.Answers = {IDNO};
        e->BtnOk->click();
    });
    Script.Then([&](TDialogRibbon *D) {
        TWinExplorerTVLO *e = AsExplorer(D);
        // A subfolder's name asks as well; No again.
        e->DefaultExt.clear();
        e->EdNomeFile->setText(QStringLiteral("sub"));
        Boxes.Answers = {IDNO};
        e->BtnOk->click();
        e->DefaultExt = QStringLiteral(".doc");
        // A name the space does not take.
        e->EdNomeFile->setText(QStringLiteral("perch\u00e9"));
        e->BtnOk->click();
        // The default extension takes the place of the last one.
        e->EdNomeFile->setText(QStringLiteral("a.b.c"));
        e->BtnOk->click();
    });

    QString remote = Progetti + QStringLiteral("offerta.doc");
    ASSERT_TRUE(A->SaveAsDialog(remote, QStringLiteral("Salva"), QString(), QStringLiteral(".doc")));
    EXPECT_EQ(remote, Progetti + QStringLiteral("a.b.doc"));
    EXPECT_EQ(seenPath, Progetti);
    EXPECT_EQ(seenName, QStringLiteral("offerta.doc"));
    EXPECT_FALSE(okEnabledEmpty);
    EXPECT_EQ(Script.Cancelled, 0);
    ASSERT_EQ(Boxes.Boxes.size(), 3u) << Boxes.Texts().join('|').toStdString();
    EXPECT_EQ(Boxes.Boxes[0].Text, QStringLiteral("ATTENZIONE!!! Documento gia esistente.\r\nCancello e riscrivo?"));
    EXPECT_EQ(Boxes.Boxes[0].Caption, QStringLiteral("Offerta.doc"));
    EXPECT_EQ(Boxes.Boxes[0].Flags & 0xFF, 0x24u);
    EXPECT_EQ(Boxes.Boxes[1].Caption, QStringLiteral("sub"));
    EXPECT_EQ(Boxes.Boxes[2].Text, InvalidName);
}

TEST_F(ExplorerOperationsTest, SaveDialogAsksAgainWhereItCannotWrite)
{
    QStringList seen;
    Script.Then([&](TDialogRibbon *D) {
        TWinExplorerTVLO *e = AsExplorer(D);
        seen << e->CurrentPath + QStringLiteral("|") + e->EdNomeFile->text();
        e->EdNomeFile->setText(QStringLiteral("nuovo.doc"));
        e->BtnOk->click();
    });
    Script.Then([&](TDialogRibbon *D) {
        TWinExplorerTVLO *e = AsExplorer(D);
        seen << e->CurrentPath + QStringLiteral("|") + e->EdNomeFile->text();
        // Escape in the name field cancels.
        e->EdNomeFile->setFocus();
        QTest::keyClick(e->EdNomeFile, Qt::Key_Escape);
    });
    QString remote = Offerte + QStringLiteral("nuovo.doc");
    EXPECT_FALSE(A->SaveAsDialog(remote, QStringLiteral("Salva"), QString(), QString()));
    EXPECT_EQ(seen, (QStringList{Offerte + QStringLiteral("|nuovo.doc"), AnnaHome + QStringLiteral("|")}));
    EXPECT_TRUE(remote.isEmpty());
    // The session told why (one message), and the cancelled second dialog asked nothing more.
    EXPECT_EQ(Boxes.Boxes.size(), 1u) << Boxes.Texts().join('|').toStdString();

    // Saving where she may write gives the path at once; Return in the name field is OK.
    Script.Then([&](TDialogRibbon *D) {
        TWinExplorerTVLO *e = AsExplorer(D);
        e->EdNomeFile->setText(QStringLiteral("nuovo.doc"));
        e->EdNomeFile->setFocus();
        QTest::keyClick(e->EdNomeFile, Qt::Key_Return);
    });
    remote = Progetti;
    EXPECT_TRUE(A->SaveAsDialog(remote, QStringLiteral("Salva"), QString(), QString()));
    EXPECT_EQ(remote, Progetti + QStringLiteral("nuovo.doc"));
    EXPECT_EQ(Script.Cancelled, 0);
}

TEST_F(ExplorerOperationsTest, OpenDialog)
{
    bool okAtHome = true, readOnly = false;
    Script.Then([&](TDialogRibbon *D) {
        TWinExplorerTVLO *e = AsExplorer(D);
        readOnly = e->EdNomeFile->isReadOnly();
        // The personal folder holds no files: nothing to open.
        okAtHome = e->BtnOk->isEnabled();
        e->LocatePath(Offerte);
        // A document in use: No keeps the dialog open.
        e->TblFile.Locate([](const TExplorerRow &R) { return R.FileName == QStringLiteral("x.doc"); });
        e->ShowFocusedFileName();
        Boxes.Answers = {IDNO};
        e->BtnOk->click();
    });
    Script.Then([&](TDialogRibbon *D) {
        TWinExplorerTVLO *e = AsExplorer(D);
        e->LocatePath(Progetti);
        // A double click accepts the file as OK does.
        e->TblFile.Locate([](const TExplorerRow &R) { return R.FileName == QStringLiteral("offerta.doc"); });
        e->DBTvFileDblClick();
    });
    QString remote;
    ASSERT_TRUE(A->OpenFileDialog(remote, QStringLiteral("Apri"), QString()));
    EXPECT_EQ(remote, Progetti + QStringLiteral("offerta.doc"));
    EXPECT_TRUE(readOnly);
    EXPECT_FALSE(okAtHome);
    ASSERT_EQ(Boxes.Boxes.size(), 1u) << Boxes.Texts().join('|').toStdString();
    EXPECT_EQ(Boxes.Boxes[0].Text,
              QStringLiteral("ATTENZIONE!!!\r\nIl Documento è in uso e non potrà essere modificato.\r\nVuoi continuare?"));
    EXPECT_EQ(Boxes.Boxes[0].Caption, QStringLiteral("ATTENZIONE"));
    EXPECT_EQ(Boxes.Boxes[0].Flags & 0xFF, 0x34u);

    // Yes to the question opens the document in use; cancel leaves the name as it was.
    Script.Then([&](TDialogRibbon *D) {
        TWinExplorerTVLO *e = AsExplorer(D);
        e->LocatePath(Offerte);
        e->TblFile.Locate([](const TExplorerRow &R) { return R.FileName == QStringLiteral("x.doc"); });
        e->ShowFocusedFileName();
        Boxes.Answers = {IDYES};
        e->BtnOk->click();
    });
    ASSERT_TRUE(A->OpenFileDialog(remote, QStringLiteral("Apri"), QString()));
    EXPECT_EQ(remote, Offerte + QStringLiteral("x.doc"));
    Script.Then([&](TDialogRibbon *D) { AsExplorer(D)->BtnAnnulla->click(); });
    EXPECT_FALSE(A->OpenFileDialog(remote, QStringLiteral("Apri"), QString()));
    EXPECT_EQ(remote, Offerte + QStringLiteral("x.doc"));
    EXPECT_EQ(Script.Cancelled, 0);
}

TEST_F(ExplorerOperationsTest, NewFolder)
{
    Show(emEmbedded, Progetti);
    ASSERT_EQ(W->CurrentPath, Progetti);
    W->ActionList->UpdateActions();
    ASSERT_TRUE(W->actNuovaCartella->isEnabled());
    QString caption, title, subtitle, proposal;
    Script.Then([&](TDialogRibbon *D) {
        TDialogSetFileName *d = AsNameDialog(D);
        caption = d->windowTitle();
        title = d->LblTitolo->text();
        subtitle = d->GetSubtitle();
        proposal = d->GetFileName();
        // A refused name keeps the dialog open.
        d->SetFileName(QStringLiteral("perch\u00e9"));
        d->BtnOk->click();
        d->SetFileName(QStringLiteral(" Lavori 2 "));
        d->BtnOk->click();
    });
    W->actNuovaCartella->trigger();
    EXPECT_EQ(caption, QStringLiteral("Crea Nuova Cartella"));
    EXPECT_EQ(title, QStringLiteral("Nuova cartella"));
    EXPECT_EQ(subtitle, Progetti);
    EXPECT_EQ(proposal, QStringLiteral("Nuova cartella"));
    EXPECT_EQ(Boxes.Texts(), QStringList{InvalidName});
    // The new folder exists and is the current one.
    EXPECT_EQ(W->CurrentPath, Progetti + QStringLiteral("Lavori 2\\"));
    EXPECT_TRUE(Children(Progetti).contains(QStringLiteral("Lavori 2")));

    // Cancelled: nothing made. A name the service refuses (it exists): its message, no change.
    const QStringList before = Children(Progetti);
    W->LocatePath(Progetti);
    Script.Then([&](TDialogRibbon *D) { AsNameDialog(D)->BtnCancel->click(); });
    W->actNuovaCartella->trigger();
    EXPECT_EQ(Children(Progetti), before);
    Boxes.Boxes.clear();
    Script.Then([&](TDialogRibbon *D) {
        AsNameDialog(D)->SetFileName(QStringLiteral("Sub"));
        AsNameDialog(D)->BtnOk->click();
    });
    W->actNuovaCartella->trigger();
    EXPECT_EQ(Children(Progetti), before);
    EXPECT_EQ(Boxes.Boxes.size(), 1u);
    EXPECT_EQ(W->CurrentPath, Progetti);
    EXPECT_EQ(Script.Cancelled, 0);
}

// After an operation only its folder is listed again: what changed there shows at once, with
// everything below it, and what the window held of the rest stays as it was (a contact's new
// document shows at the next "Aggiorna"). The master copy and the file list share one copy.
TEST_F(ExplorerOperationsTest, AnOperationListsItsFolderAgain)
{
    Show(emEmbedded, Progetti);
    // Bruno lets his document go: no news of it reaches her window (a lock changes no folder).
    B->UnlockFile(QStringLiteral("Tavelo:\\bruno@example.it\\Offerte\\x.doc"), false);
    const int held = W->TblFileXML.RecordCount();
    const auto inUse = [&] {
        for (int i = 0; i < W->TblFileXML.RecordCount(); ++i)
            if (W->TblFileXML.Row(i).FileName == QStringLiteral("x.doc"))
                return !W->TblFileXML.Row(i).DataOraReadOnly.isNull();
        ADD_FAILURE() << "no x.doc";
        return false;
    };

    // A new folder in Progetti.
    Script.Then([&](TDialogRibbon *D) {
        AsNameDialog(D)->SetFileName(QStringLiteral("Lavori"));
        AsNameDialog(D)->BtnOk->click();
    });
    // the button as a person finds it: the window enables it once it is idle
    ASSERT_TRUE(WaitUntil([&] { return W->actNuovaCartella->isEnabled(); }));
    W->actNuovaCartella->trigger();
    EXPECT_EQ(W->CurrentPath, Progetti + QStringLiteral("Lavori\\"));
    EXPECT_EQ(W->TblFileXML.RecordCount(), held + 1);

    // Progetti renamed: its subfolders and files follow, no row of the old name stays.
    W->LocatePath(Progetti);
    W->MenuTree = W->DBTvCartelle;
    Script.Then([&](TDialogRibbon *D) {
        AsNameDialog(D)->SetFileName(QStringLiteral("Progetti 2"));
        AsNameDialog(D)->BtnOk->click();
    });
    ASSERT_TRUE(WaitUntil([&] { return W->actRinomina->isEnabled(); }));
    W->actRinomina->trigger();
    const QString renamed = AnnaHome + QStringLiteral("Progetti 2\\");
    EXPECT_EQ(W->CurrentPath, renamed);
    EXPECT_EQ(W->TblFileXML.RecordCount(), held + 1);
    W->LocatePath(renamed + QStringLiteral("Sub\\Interna\\"));
    EXPECT_EQ(W->CurrentPath, renamed + QStringLiteral("Sub\\Interna\\"));
    W->LocatePath(renamed + QStringLiteral("offerta.doc"));
    EXPECT_EQ(W->TblFile.RecordCount(), 3);
    ASSERT_TRUE(W->TblFile.Current());
    EXPECT_EQ(W->TblFile.Current()->FileName, QStringLiteral("offerta.doc"));
    for (int i = 0; i < W->TblFileXML.RecordCount(); ++i)
        EXPECT_NE(W->TblFileXML.Row(i).FileName, QStringLiteral("Progetti"));
    EXPECT_EQ(W->TblFileXML.Rows().constData(), W->TblFile.Rows().constData());

    // Bruno's document was not listed again by either: "Aggiorna" lists the whole space.
    W->LocatePath(QStringLiteral("Tavelo:\\@crewNet\\bruno@example.it\\Offerte\\"));
    EXPECT_TRUE(inUse());
    W->actRefresh->trigger();
    EXPECT_FALSE(inUse());
    EXPECT_EQ(W->TblFileXML.RecordCount(), held + 1);
    EXPECT_TRUE(Boxes.Boxes.empty()) << Boxes.Texts().join('|').toStdString();
}

// Anna's window follows what Bruno does in the folders he shares with her, as the service
// announces it, without "Aggiorna": files added, renamed and deleted, a folder shared, and a
// folder no longer shared, which goes with her current folder in it. Carla, a contact of his
// without rights, hears of none of it; Anna's own folder and file stay current throughout.
TEST_F(ExplorerOperationsTest, AContactsViewFollowsWhatTheServiceAnnounces)
{
    C = LoggedOn(QStringLiteral("carla@example.it"), QStringLiteral("pw-carla"));
    ASSERT_NO_FATAL_FAILURE(MakeContacts(*B, *C));
    // What the hub sent a session before now has come through once it answers a request.
    const auto settle = [&](TDMClientTVLO &S) {
        QString record;
        ASSERT_TRUE(S.Wrapper()->GetUserInfoById(int(Anna.Id), record));
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    };
    QSignalSpy carlaHears(C.get(), &TDMClientTVLO::FileSpaceChanged);
    const QString bruno = QStringLiteral("Tavelo:\\bruno@example.it\\");
    const QString crewBruno = QStringLiteral("Tavelo:\\@crewNet\\bruno@example.it\\");
    Show(emExplorer, Offerte + QStringLiteral("x.doc"));
    ASSERT_EQ(W->CurrentPath, Offerte);
    const auto names = [&](const QString &Folder) {
        QStringList found;
        const int id = W->FolderIdOfPath(Folder);
        for (int i = 0; id >= 0 && i < W->TblFileXML.RecordCount(); ++i)
            if (W->TblFileXML.Row(i).IdParent == id)
                found << W->TblFileXML.Row(i).FileName;
        found.sort();
        return found;
    };
    const auto waitFor = [&](const QString &Folder, const QStringList &Expected) {
        QTRY_COMPARE_WITH_TIMEOUT(names(Folder), Expected, 20000);
    };

    Upload(*B, bruno + QStringLiteral("Offerte\\nuova.pdf"));
    waitFor(Offerte, (QStringList{QStringLiteral("nuova.pdf"), QStringLiteral("x.doc")}));
    EXPECT_EQ(W->TblFile.RecordCount(), 2);
    ASSERT_TRUE(W->TblFile.Current());
    EXPECT_EQ(W->TblFile.Current()->FileName, QStringLiteral("x.doc"));

    ASSERT_TRUE(B->RenameFile(bruno + QStringLiteral("Offerte\\nuova.pdf"), bruno + QStringLiteral("Offerte\\bozza.pdf")));
    waitFor(Offerte, (QStringList{QStringLiteral("bozza.pdf"), QStringLiteral("x.doc")}));
    ASSERT_TRUE(B->DeleteFile(bruno + QStringLiteral("Offerte\\bozza.pdf")));
    waitFor(Offerte, QStringList{QStringLiteral("x.doc")});

    // A folder of his shared with her shows under his name, once the box over her window
    // has closed.
    ASSERT_TRUE(B->MakeDirectory(bruno + QStringLiteral("Listini")));
    Upload(*B, bruno + QStringLiteral("Listini\\2027.xls"));
    settle(*A);
    EXPECT_EQ(names(crewBruno), QStringList{QStringLiteral("Offerte")});
    QDialog box(W);
    box.setModal(true);
    box.show();
    ASSERT_NO_FATAL_FAILURE(ShareForReading(*B, bruno + QStringLiteral("Listini"), QStringLiteral("anna@example.it")));
    settle(*A);
    EXPECT_EQ(names(crewBruno), QStringList{QStringLiteral("Offerte")});
    box.close();
    waitFor(crewBruno, (QStringList{QStringLiteral("Listini"), QStringLiteral("Offerte")}));
    EXPECT_EQ(names(crewBruno + QStringLiteral("Listini\\")), QStringList{QStringLiteral("2027.xls")});
    EXPECT_EQ(W->CurrentPath, Offerte);

    // Offerte is no longer shared: it goes, and the folder above it is current.
    TSharedInfo shared;
    InitSharedInfo(shared, bruno + QStringLiteral("Offerte"));
    ASSERT_TRUE(B->ExchangeSharing(shared, aiLoad));
    ASSERT_TRUE(B->ExchangeSharing(shared, aiRemove));
    waitFor(crewBruno, QStringList{QStringLiteral("Listini")});
    EXPECT_EQ(W->CurrentPath, crewBruno);
    EXPECT_TRUE(Boxes.Boxes.empty()) << Boxes.Texts().join('|').toStdString();

    settle(*C);
    EXPECT_EQ(carlaHears.size(), 0);
}

TEST_F(ExplorerOperationsTest, RenameKeepsTheFileExtension)
{
    const struct
    {
        const char *Old, *Typed, *New;
    } cases[] = {
        {"relazione.pdf", "sintesi.txt", "sintesi.pdf"},
        {"sintesi.pdf", "finale", "finale.pdf"},
        {"LEGGIMI", "note.txt", "note"},
    };
    Show(emEmbedded, Progetti);
    for (const auto &c : cases) {
        W->LocatePath(Progetti);
        ASSERT_TRUE(SelectFile(QString::fromLatin1(c.Old))) << c.Old;
        W->MenuTree = W->DBTvFile;
        W->ActionList->UpdateActions();
        ASSERT_TRUE(W->actRinomina->isEnabled()) << c.Old;
        QString subtitle, proposal;
        Script.Then([&](TDialogRibbon *D) {
            TDialogSetFileName *d = AsNameDialog(D);
            subtitle = d->GetSubtitle();
            proposal = d->GetFileName();
            d->SetFileName(QString::fromLatin1(c.Typed));
            d->BtnOk->click();
        });
        W->actRinomina->trigger();
        EXPECT_EQ(subtitle, Progetti + QString::fromLatin1(c.Old));
        EXPECT_EQ(proposal, QString::fromLatin1(c.Old));
        const QStringList names = Children(Progetti);
        EXPECT_TRUE(names.contains(QString::fromLatin1(c.New))) << names.join('|').toStdString();
        EXPECT_FALSE(names.contains(QString::fromLatin1(c.Old))) << c.Old;
        ASSERT_NE(W->TblFile.Current(), nullptr);
        EXPECT_EQ(W->TblFile.Current()->FileName, QString::fromLatin1(c.New));
    }
    EXPECT_TRUE(Boxes.Boxes.empty()) << Boxes.Texts().join('|').toStdString();

    // A folder: the new path next to the old one.
    W->LocatePath(Progetti);
    W->MenuTree = W->DBTvCartelle;
    Script.Then([&](TDialogRibbon *D) {
        AsNameDialog(D)->SetFileName(QStringLiteral("Lavori"));
        AsNameDialog(D)->BtnOk->click();
    });
    W->actRinomina->trigger();
    EXPECT_EQ(W->CurrentPath, AnnaHome + QStringLiteral("Lavori\\"));
    EXPECT_TRUE(Children(AnnaHome).contains(QStringLiteral("Lavori")));
    EXPECT_FALSE(Children(AnnaHome).contains(QStringLiteral("Progetti")));

    // A document in use is not renamed.
    W->LocatePath(Offerte);
    ASSERT_TRUE(SelectFile(QStringLiteral("x.doc")));
    W->MenuTree = W->DBTvFile;
    Script.Then([&](TDialogRibbon *D) {
        AsNameDialog(D)->SetFileName(QStringLiteral("altro"));
        AsNameDialog(D)->BtnOk->click();
    });
    W->actRinominaExecute();
    ASSERT_EQ(Boxes.Boxes.size(), 1u);
    EXPECT_EQ(Boxes.Boxes[0].Text, QStringLiteral("Impossibile rinominare x.doc!\r\nIl file o la cartella è in uso."));
    EXPECT_EQ(Boxes.Boxes[0].Caption, QStringLiteral("ATTENZIONE"));
    EXPECT_EQ(Boxes.Boxes[0].Flags & 0xFF, 0x10u);
    EXPECT_EQ(W->TblFile.Current()->FileName, QStringLiteral("x.doc"));
    EXPECT_EQ(Script.Cancelled, 0);
}

TEST_F(ExplorerOperationsTest, DeleteNeedsYesThenNo)
{
    const struct
    {
        std::deque<int> Answers;
        int Result;
        int Questions;
    } cases[] = {
        {{IDNO}, mrNo, 1},
        {{IDYES, IDYES}, mrNo, 2},
        {{IDYES, IDNO}, mrYes, 2},
    };
    Show(emEmbedded, Progetti);
    for (const auto &c : cases) {
        Boxes.Boxes.clear();
        W->LocatePath(Progetti);
        ASSERT_TRUE(SelectFile(QStringLiteral("offerta.doc")));
        W->MenuTree = W->DBTvFile;
        Boxes.Answers = c.Answers;
        EXPECT_EQ(W->DeleteSelected(), c.Result);
        ASSERT_EQ(int(Boxes.Boxes.size()), c.Questions) << Boxes.Texts().join('|').toStdString();
        EXPECT_EQ(Boxes.Boxes[0].Text, QStringLiteral("ATTENZIONE\r\nVuoi cancellare 'offerta.doc'?"));
        EXPECT_EQ(Boxes.Boxes[0].Caption, QStringLiteral("CANCELLAZIONE"));
        EXPECT_EQ(Boxes.Boxes[0].Flags & 0xFF, 0x34u);
        if (c.Questions > 1) {
            EXPECT_EQ(Boxes.Boxes[1].Text, QStringLiteral("ATTENZIONE\r\nVuoi annullare la cancellazione di 'offerta.doc'?"));
            EXPECT_EQ(Boxes.Boxes[1].Flags & 0xFF, 0x14u);
        }
        EXPECT_EQ(Children(Progetti).contains(QStringLiteral("offerta.doc")), c.Result != mrYes);
    }

    // A folder that holds only a subfolder is not empty; an empty one goes, its parent current.
    W->LocatePath(Progetti + QStringLiteral("Sub\\"));
    W->MenuTree = W->DBTvCartelle;
    Boxes.Boxes.clear();
    Boxes.Answers = {IDYES, IDNO};
    EXPECT_EQ(W->DeleteSelected(), mrNo);
    ASSERT_EQ(Boxes.Boxes.size(), 3u);
    EXPECT_EQ(Boxes.Boxes[2].Text, QStringLiteral("Impossibile eliminare Sub!\r\nLa cartella non è vuota."));
    EXPECT_EQ(Boxes.Boxes[2].Flags & 0xFF, 0x10u);
    W->LocatePath(AnnaHome + QStringLiteral("Vuota\\"));
    Boxes.Answers = {IDYES, IDNO};
    EXPECT_EQ(W->DeleteSelected(), mrYes);
    EXPECT_FALSE(Children(AnnaHome).contains(QStringLiteral("Vuota")));
    EXPECT_EQ(W->CurrentPath, AnnaHome);

    // A document in use stays.
    W->LocatePath(Offerte);
    ASSERT_TRUE(SelectFile(QStringLiteral("x.doc")));
    W->MenuTree = W->DBTvFile;
    Boxes.Boxes.clear();
    Boxes.Answers = {IDYES, IDNO};
    EXPECT_EQ(W->DeleteSelected(), mrNo);
    ASSERT_EQ(Boxes.Boxes.size(), 3u);
    EXPECT_EQ(Boxes.Boxes[2].Text, QStringLiteral("Impossibile eliminare x.doc!\r\nIl file è in uso."));
    EXPECT_EQ(Boxes.Boxes[2].Flags & 0xFF, 0x40u);
    EXPECT_TRUE(Children(Offerte).contains(QStringLiteral("x.doc")));
}

// In a contact's folder that she may write, Anna makes a folder, renames a document and
// deletes the folder through the window; the contact's folder itself, and the folder she may
// only read, offer none of it.
TEST_F(ExplorerOperationsTest, AContactsFolderSharedForWritingCanBeChanged)
{
    const QString folder = QStringLiteral("Tavelo:\\bruno@example.it\\Comune");
    ASSERT_TRUE(B->MakeDirectory(folder));
    Upload(*B, folder + QStringLiteral("\\nota.txt"));
    TSharedInfo shared;
    InitSharedInfo(shared, folder);
    ASSERT_TRUE(B->ExchangeSharing(shared, aiLoad));
    shared.IsShared = true;
    AddReadUser(shared, QStringLiteral("anna@example.it"));
    AddWriteUser(shared, QStringLiteral("anna@example.it"));
    ASSERT_TRUE(B->ExchangeSharing(shared, aiSave));
    const QString comune = QStringLiteral("Tavelo:\\@crewNet\\bruno@example.it\\Comune\\");
    Show(emEmbedded, comune);
    ASSERT_EQ(W->CurrentPath, comune);
    W->MenuTree = W->DBTvCartelle;
    W->ActionList->UpdateActions();
    ASSERT_TRUE(W->actNuovaCartella->isEnabled());
    Script.Then([&](TDialogRibbon *D) {
        AsNameDialog(D)->SetFileName(QStringLiteral("Bozze"));
        AsNameDialog(D)->BtnOk->click();
    });
    W->actNuovaCartella->trigger();
    EXPECT_EQ(W->CurrentPath, comune + QStringLiteral("Bozze\\"));

    W->LocatePath(comune + QStringLiteral("nota.txt"));
    W->MenuTree = W->DBTvFile;
    W->ActionList->UpdateActions();
    ASSERT_TRUE(W->actRinomina->isEnabled());
    Script.Then([&](TDialogRibbon *D) {
        AsNameDialog(D)->SetFileName(QStringLiteral("appunti"));
        AsNameDialog(D)->BtnOk->click();
    });
    W->actRinomina->trigger();
    ASSERT_TRUE(W->TblFile.Current());
    EXPECT_EQ(W->TblFile.Current()->FileName, QStringLiteral("appunti.txt"));

    W->LocatePath(comune + QStringLiteral("Bozze\\"));
    W->MenuTree = W->DBTvCartelle;
    W->ActionList->UpdateActions();
    ASSERT_TRUE(W->actElimina->isEnabled());
    Boxes.Answers = {IDYES, IDNO};
    W->actElimina->trigger();
    EXPECT_EQ(W->CurrentPath, comune);
    EXPECT_EQ(Boxes.Boxes.size(), 2u) << Boxes.Texts().join('|').toStdString();

    // What Bruno sees.
    QString listing;
    ASSERT_TRUE(B->ListFolder(listing, QString()));
    EXPECT_TRUE(listing.contains(QStringLiteral("appunti.txt")));
    EXPECT_FALSE(listing.contains(QStringLiteral("nota.txt")));
    EXPECT_FALSE(listing.contains(QStringLiteral("Bozze")));

    // Comune itself lies in Bruno's own folder; Offerte she may only read.
    W->LocatePath(comune);
    W->ActionList->UpdateActions();
    EXPECT_FALSE(W->actRinomina->isEnabled());
    EXPECT_FALSE(W->actElimina->isEnabled());
    W->LocatePath(Offerte);
    W->ActionList->UpdateActions();
    EXPECT_FALSE(W->actNuovaCartella->isEnabled());
    W->MenuTree = W->DBTvFile;
    ASSERT_TRUE(SelectFile(QStringLiteral("x.doc")));
    W->ActionList->UpdateActions();
    EXPECT_FALSE(W->actElimina->isEnabled());
    EXPECT_FALSE(W->actRinomina->isEnabled());
}

TEST_F(ExplorerOperationsTest, ActionsAndContextMenuFollowTheRow)
{
    Show(emEmbedded, QString());
    const struct
    {
        QString Path;
        bool FileTree;
        bool NewFolder, EditRow, Share;
    } cases[] = {
        // The personal folder is top-level: neither renamed nor deleted.
        {AnnaHome, false, true, false, true},
        {Progetti, false, true, true, true},
        // Its file list is empty.
        {AnnaHome, true, true, false, true},
        {Progetti, true, true, true, true},
        // The contacts' area: no new folder, the contact's folder is read-only for her.
        {Offerte, false, false, false, true},
    };
    for (const auto &c : cases) {
        W->LocatePath(c.Path);
        ASSERT_EQ(W->CurrentPath, c.Path);
        W->MenuTree = c.FileTree ? static_cast<QWidget *>(W->DBTvFile) : W->DBTvCartelle;
        W->ActionList->UpdateActions();
        EXPECT_EQ(W->actNuovaCartella->isEnabled(), c.NewFolder) << c.Path.toStdString();
        EXPECT_EQ(W->actRinomina->isEnabled(), c.EditRow) << c.Path.toStdString() << c.FileTree;
        EXPECT_EQ(W->actElimina->isEnabled(), c.EditRow) << c.Path.toStdString() << c.FileTree;
        EXPECT_EQ(W->actSharedFolder->isEnabled(), c.Share) << c.Path.toStdString();
        EXPECT_TRUE(W->actRefresh->isEnabled());
    }

    // The menu of the file list offers only delete and rename; that of the folder tree all.
    W->LocatePath(Progetti);
    W->MenuTree = W->DBTvFile;
    W->MenuCartellaFilePopup();
    EXPECT_FALSE(W->advBtnNuovaCartella->isVisible());
    EXPECT_FALSE(W->mnPermessi->isVisible());
    EXPECT_TRUE(W->advBtnElimina->isVisible());
    W->MenuTree = W->DBTvCartelle;
    W->MenuCartellaFilePopup();
    EXPECT_TRUE(W->advBtnNuovaCartella->isVisible());
    EXPECT_TRUE(W->mnPermessi->isVisible());
    EXPECT_EQ(W->advBtnNuovaCartella->text(), QStringLiteral("Nuova Cartella..."));

    // A right click on an empty area of the file list: the menu for its current row.
    W->resize(800, 500);
    ASSERT_TRUE(SelectFile(QStringLiteral("LEGGIMI")));
    W->TreeMouseDown(W->DBTvFile, QPoint(5, W->DBTvFile->viewport()->height() - 2));
    EXPECT_EQ(W->MenuTree, W->DBTvFile);
    EXPECT_EQ(W->TblFile.Current()->FileName, QStringLiteral("LEGGIMI"));
    EXPECT_TRUE(W->advBtnRinomina->isEnabled());
    EXPECT_FALSE(W->advBtnNuovaCartella->isVisible());
    W->MenuCartellaFile->hide();

    // A right-button press on a folder node makes it current and opens the folder tree's menu.
    const QModelIndex home = W->DBTvCartelle->currentIndex().parent();
    ASSERT_TRUE(home.isValid());
    W->DBTvCartelle->expandAll();
    const QRect at = W->DBTvCartelle->visualRect(home);
    ASSERT_TRUE(at.isValid());
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(at.center()), W->DBTvCartelle->viewport()->mapToGlobal(QPointF(at.center())),
                      Qt::RightButton, Qt::RightButton, Qt::NoModifier);
    QApplication::sendEvent(W->DBTvCartelle->viewport(), &press);
    EXPECT_EQ(W->MenuTree, W->DBTvCartelle);
    EXPECT_EQ(W->CurrentPath, AnnaHome);
    EXPECT_TRUE(W->MenuCartellaFile->isVisible());
    EXPECT_TRUE(W->mnPermessi->isVisible());
    EXPECT_FALSE(W->advBtnRinomina->isEnabled());
    W->MenuCartellaFile->hide();
}

TEST_F(ExplorerOperationsTest, PermissionsThroughTheSharingDialog)
{
    QStringList edited;
    SessionWindows().EditPermissions = [&](TDMClientTVLO *S, TSharedInfo &Shared) {
        edited << Shared.Cartella;
        Shared.IsShared = true;
        AddReadUser(Shared, QStringLiteral("bruno@example.it"));
        return S->ExchangeSharing(Shared, aiSave);
    };
    Show(emEmbedded, Progetti);
    auto sharedFlag = [this] {
        const TExplorerRow *f = W->TblCartelle.Current();
        return f && f->IsShared;
    };
    EXPECT_FALSE(sharedFlag());
    W->ActionList->UpdateActions();
    ASSERT_TRUE(W->actSharedFolder->isEnabled());
    W->actSharedFolder->trigger();
    EXPECT_EQ(edited, QStringList{Progetti});
    // The listing was loaded again: the folder now shows as shared.
    EXPECT_EQ(W->CurrentPath, Progetti);
    EXPECT_TRUE(sharedFlag());

    // A dialog closed without saving loads nothing.
    SessionWindows().EditPermissions = [&](TDMClientTVLO *, TSharedInfo &) { return false; };
    W->actSharedFolder->trigger();
    EXPECT_TRUE(sharedFlag());
    EXPECT_TRUE(Boxes.Boxes.empty()) << Boxes.Texts().join('|').toStdString();
}

} // namespace

namespace {

TEST_F(ExplorerOperationsTest, DialogsCancelWhenTheListingCannotBeLoaded)
{
    ASSERT_TRUE(B->LogOff());
    Boxes.Boxes.clear();
    QString remote = QStringLiteral("Tavelo:\\bruno@example.it\\x.doc");
    EXPECT_FALSE(B->SaveAsDialog(remote, QStringLiteral("Salva"), QString(), QString()));
    EXPECT_EQ(remote, QStringLiteral("Tavelo:\\bruno@example.it\\x.doc"));
    EXPECT_FALSE(B->OpenFileDialog(remote, QStringLiteral("Apri"), QString()));
    EXPECT_EQ(remote, QStringLiteral("Tavelo:\\bruno@example.it\\x.doc"));
    // No dialog was left waiting for the script to cancel it.
    EXPECT_EQ(Script.Cancelled, 0);
    EXPECT_FALSE(Boxes.Boxes.empty());
}

} // namespace
