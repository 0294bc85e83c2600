// The explorer of the shared space with a real session against the stand-in service: the
// folder tree and the file list of a listing, navigation by path, by the tree and by the
// back and up actions, the file-type filter and the sorting of the list, a refresh that
// keeps the current folder and file, the images by kind and extension, and failures.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QApplication>
#include <QComboBox>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QThread>
#include <QStyleOptionViewItem>
#include <QTreeView>
#include <QAbstractItemDelegate>
#include <memory>

#include "DataPacket.h"
#include "HtmlLabel.h"
#include "SessionTestSupport.h"
#include "TestSupport.h"
#include "WExplorerTVLO.h"

using namespace servicetest;

namespace {

TEST(ExplorerRoutines, FileSizeTexts)
{
    const struct
    {
        double Size;
        const char *Text;
    } cases[] = {{0, "0 Bytes"},          {1, "1 Bytes"},         {1023, "1023 Bytes"},     {1024, "1 KB"},
                 {1025, "1 KB"},          {1536, "1.5 KB"},       {10 * 1024, "10 KB"},     {1048575, "1024 KB"},
                 {1048576, "1 MB"},       {1572864, "1.5 MB"},    {1073741824, "1 GB"},     {5.5 * 1073741824, "5.5 GB"},
                 {-2048, "-2 KB"},        {-5, "-5 Bytes"},       {0.5, "0.5 Bytes"}};
    for (const auto &c : cases)
        EXPECT_EQ(FormatFileSize(c.Size), QString::fromLatin1(c.Text)) << c.Size;
}

TEST(ExplorerRoutines, RegularExpressionMatch)
{
    const struct
    {
        const char *Text, *Expression;
        bool AllowPrefix, Match;
    } cases[] = {
        {"A.PDF", "[\\S\\s]*.PDF", false, true},
        {"A.PDF.TXT", "[\\S\\s]*.PDF", false, false},
        {"A.PDF.TXT", "[\\S\\s]*.PDF", true, true},
        {"A.PD", "[\\S\\s]*.PDF", true, true},
        {"C.TXT?5", "[\\S\\s]*\\?5", false, true},
        {"C.TXT?55", "[\\S\\s]*\\?5", false, false},
        {"ABC", "AB", false, false},
        {"ABC", "AB", true, false},
        {"AB", "ABC", true, true},
        {"", "[\\S\\s]*", false, true},
        // A mask that does not compile matches nothing.
        {"(A", "(A", false, false},
        {"A", "[", true, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(RegExprMatch(QString::fromLatin1(c.Text), QString::fromLatin1(c.Expression), c.AllowPrefix), c.Match)
            << c.Text << " ~ " << c.Expression << " prefix " << c.AllowPrefix;
}

TEST(ExplorerRoutines, EnsureFileExists)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString made = dir.filePath(QStringLiteral("vuoto.pdf"));
    EXPECT_TRUE(EnsureFileExists(made));
    EXPECT_EQ(QFileInfo(made).size(), 0);
    QFile f(made);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("dati");
    f.close();
    // An existing file is left as it is; a file that cannot be made gives false.
    EXPECT_TRUE(EnsureFileExists(made));
    EXPECT_EQ(QFileInfo(made).size(), 4);
    EXPECT_FALSE(EnsureFileExists(dir.filePath(QStringLiteral("manca/x.pdf"))));
    EXPECT_TRUE(GetTempDirectory().endsWith(QDir::separator()));
}

const QString AnnaHome = QStringLiteral("Tavelo:\\anna@example.it\\");
const QString Progetti = AnnaHome + QStringLiteral("Progetti\\");
const QString Offerte = QStringLiteral("Tavelo:\\@crewNet\\bruno@example.it\\Offerte\\");

// Anna with a few folders and files, and Bruno, her contact, sharing "Offerte" with her.
class ExplorerTest : public UserSessionsFixture
{
protected:
    ExplorerTest()
    {
        People = 2;
        WithBruno = true;
        UploadPauseMs = 15;
    }

    void AddAccounts() override
    {
        UserSessionsFixture::AddAccounts();
        AddUser(QStringLiteral("capo@example.it"), QStringLiteral("pw-capo"), atAmministratore, QStringLiteral("Capo"));
    }

    void SetUpService() override
    {
        UserSessionsFixture::SetUpService();
        if (HasFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(MakeFolders(*A, {AnnaHome + QStringLiteral("Progetti"), Progetti + QStringLiteral("Sub"),
                                                  AnnaHome + QStringLiteral("Archivio")}));
        // Uploaded one after the other, so that their dates differ.
        Upload(*A, Progetti + QStringLiteral("a.pdf"), 512, TipoFileOther);
        Upload(*A, Progetti + QStringLiteral("B.PdF"), 2048, TipoFileOther);
        Upload(*A, Progetti + QStringLiteral("c.txt"), 1024, 5);
        Upload(*A, Progetti + QStringLiteral("d.doc"), 10 * 1024, 3);
        Upload(*A, Progetti + QStringLiteral("e.txt"), 9, TipoFileOther);

        const QString folder = QStringLiteral("Tavelo:\\bruno@example.it\\Offerte");
        ASSERT_TRUE(B->MakeDirectory(folder));
        Upload(*B, folder + QStringLiteral("\\x.doc"), 100, 1);
        ASSERT_NO_FATAL_FAILURE(ShareForReading(*B, folder, QStringLiteral("anna@example.it")));
        Boxes.Boxes.clear();
    }

    void TearDown() override
    {
        if (W)
            delete W;
        SetFileTypeIconLookup(nullptr);
        UserSessionsFixture::TearDown();
    }

    // Anna's explorer, shown (which loads the listing) at the path.
    TWinExplorerTVLO *Show(TExplorerMode Mode = emOpenDialog, const QString &Path = QString(), TDMClientTVLO *S = nullptr)
    {
        W = TWinExplorerTVLO::CreateExplorer(S ? S : A.get(), Mode, Path);
        W->show();
        return W;
    }

    // The names of the file list, top to bottom.
    QStringList ListNames() const
    {
        QStringList names;
        for (int r = 0; r < W->FileModel()->rowCount(); ++r)
            names << W->FileModel()->index(r, TExplorerFileModel::colNome).data().toString();
        return names;
    }

    // The name of the file list's current row; empty when none.
    QString CurrentFile() const
    {
        const QModelIndex i = W->DBTvFile->currentIndex();
        return i.isValid() ? W->FileModel()->index(i.row(), TExplorerFileModel::colNome).data().toString() : QString();
    }

    QString CurrentFolderText() const { return W->DBTvCartelle->currentIndex().data().toString(); }

    QPointer<TWinExplorerTVLO> W;

private:
};

TEST_F(ExplorerTest, TreeAndListOfTheListing)
{
    Show();
    ASSERT_TRUE(W->TblFile.Active());
    EXPECT_EQ(W->ModalResult(), mrNone);
    EXPECT_TRUE(Boxes.Boxes.empty()) << Boxes.Texts().join('|').toStdString();

    // One top-level node, the root with the user's caption, holding the personal folder and
    // the contacts' root.
    QStandardItemModel *tree = W->FolderModel();
    ASSERT_EQ(tree->rowCount(), 1);
    const QModelIndex root = tree->index(0, 0);
    EXPECT_EQ(root.data().toString(), QStringLiteral("Tavelo (anna@example.it)"));
    QStringList top;
    for (int r = 0; r < tree->rowCount(root); ++r)
        top << tree->index(r, 0, root).data().toString();
    EXPECT_EQ(top, (QStringList{QStringLiteral("@crewNet"), QStringLiteral("anna@example.it")}));
    EXPECT_EQ(W->SharedRootId != -1, true);
    EXPECT_TRUE(W->BtnSpazioCondiviso->isEnabled());

    // Opened at the personal folder: its subfolders in the tree, sorted; no files of its own.
    EXPECT_EQ(W->CurrentPath, AnnaHome);
    EXPECT_EQ(CurrentFolderText(), QStringLiteral("anna@example.it"));
    const QModelIndex home = W->DBTvCartelle->currentIndex();
    QStringList sub;
    for (int r = 0; r < tree->rowCount(home); ++r)
        sub << tree->index(r, 0, home).data().toString();
    EXPECT_EQ(sub, (QStringList{QStringLiteral("Archivio"), QStringLiteral("Progetti")}));
    EXPECT_EQ(W->StatusPanelText(0), QStringLiteral("Oggetti: 0"));
    EXPECT_EQ(W->StatusPanelText(2), AnnaHome);

    // The folder's files, in the order of kind and name, with their sizes and dates.
    W->LocatePath(Progetti);
    EXPECT_EQ(W->CurrentPath, Progetti);
    EXPECT_EQ(ListNames(), (QStringList{QStringLiteral("d.doc"), QStringLiteral("c.txt"), QStringLiteral("B.PdF"),
                                        QStringLiteral("a.pdf"), QStringLiteral("e.txt")}));
    EXPECT_EQ(W->StatusPanelText(0), QStringLiteral("Oggetti: 5"));
    EXPECT_EQ(W->FileModel()->index(0, TExplorerFileModel::colDimensione).data().toString(), QStringLiteral("10 KB"));
    EXPECT_EQ(W->FileModel()->index(4, TExplorerFileModel::colDimensione).data().toString(), QStringLiteral("9 Bytes"));
    EXPECT_EQ(W->FileModel()->index(0, TExplorerFileModel::colData).data().toString().size(), 19);
    EXPECT_TRUE(W->DBTvFile->isColumnHidden(TExplorerFileModel::colTipo));
    EXPECT_EQ(W->FileModel()->headerData(TExplorerFileModel::colData, Qt::Horizontal).toString(),
              QStringLiteral("Data Ultima Modifica"));

    // The images of the folders: root, contacts' root, folder, shared folder as the contact sees it.
    const struct
    {
        const char *Name;
        int Image;
    } images[] = {{"Tavelo", 8}, {"@crewNet", 13}, {"Progetti", 9}, {"Offerte", 14}};
    for (const auto &c : images) {
        bool seen = false;
        for (int r = 0; r < W->TblCartelle.RecordCount(); ++r)
            if (W->TblCartelle.Row(r).FileName == QString::fromLatin1(c.Name)) {
                EXPECT_EQ(W->ImageIndexOf(W->TblCartelle.Row(r)), c.Image) << c.Name;
                seen = true;
            }
        EXPECT_TRUE(seen) << c.Name;
    }
    // Another show opens at the personal folder.
    EXPECT_TRUE(W->InitialPath.isEmpty());
}

TEST_F(ExplorerTest, NavigationByPath)
{
    Show(emOpenDialog, Progetti + QStringLiteral("c.txt"));
    EXPECT_EQ(W->CurrentPath, Progetti);
    EXPECT_EQ(CurrentFile(), QStringLiteral("c.txt"));
    EXPECT_EQ(W->EdNomeFile->text(), QStringLiteral("c.txt"));
    EXPECT_TRUE(W->EdNomeFile->isReadOnly());
    EXPECT_TRUE(W->BtnOk->isEnabled());

    const struct
    {
        const char *Path, *Folder, *File;
    } cases[] = {
        {"Tavelo:\\@crewNet\\bruno@example.it\\Offerte\\x.doc", "Tavelo:\\@crewNet\\bruno@example.it\\Offerte\\", "x.doc"},
        {"Tavelo:\\@CREWNET\\BRUNO@example.it\\offerte\\X.DOC", "Tavelo:\\@crewNet\\bruno@example.it\\Offerte\\", "x.doc"},
        {"Tavelo:\\anna@example.it\\Progetti\\b.pdf", "Tavelo:\\anna@example.it\\Progetti\\", "B.PdF"},
        // A missing folder: the last one found stays current, no file is located.
        {"Tavelo:\\anna@example.it\\Missing\\a.pdf", "Tavelo:\\anna@example.it\\", ""},
        {"Tavelo:\\anna@example.it\\Progetti\\Missing\\a.pdf", "Tavelo:\\anna@example.it\\Progetti\\", "d.doc"},
        {"Tavelo:\\anna@example.it\\Progetti\\Sub\\", "Tavelo:\\anna@example.it\\Progetti\\Sub\\", ""},
        // The first part, whatever its text, stands for the personal folder.
        {"Tavelo:", "Tavelo:\\anna@example.it\\", ""},
        {"Altro:\\anna@example.it\\Progetti\\", "Tavelo:\\anna@example.it\\Progetti\\", "d.doc"},
        // An empty part keeps its place: the next one is an ordinary folder below the root.
        {"Tavelo:\\\\anna@example.it\\Progetti\\", "Tavelo:\\anna@example.it\\Progetti\\", "d.doc"},
        {"Tavelo:\\@crewNet\\", "Tavelo:\\@crewNet\\", ""},
        {"Tavelo:\\anna@example.it\\Progetti\\nessuno.txt", "Tavelo:\\anna@example.it\\Progetti\\", "d.doc"},
    };
    for (const auto &c : cases) {
        W->LocatePath(QString::fromLatin1(c.Path));
        EXPECT_EQ(W->CurrentPath, QString::fromLatin1(c.Folder)) << c.Path;
        // Without a located file, the list stays on its first row.
        EXPECT_EQ(CurrentFile(), QString::fromLatin1(c.File)) << c.Path;
        EXPECT_EQ(W->IsInContactGroupArea(), QString::fromLatin1(c.Folder).contains(QStringLiteral("@crewNet"))) << c.Path;
    }

    // The jump buttons.
    W->BtnSpazioCondiviso->click();
    EXPECT_EQ(W->CurrentPath, QStringLiteral("Tavelo:\\@crewNet\\"));
    W->BtnSpazioWeb->click();
    EXPECT_EQ(W->CurrentPath, AnnaHome);
}

TEST_F(ExplorerTest, NavigationUpDownAndBack)
{
    Show();
    EXPECT_EQ(W->FolderHistory.last(), W->TblCartelle.Current()->IdFile);
    EXPECT_TRUE(W->actAvanti->isEnabled());

    // Down by the tree.
    const QModelIndex home = W->DBTvCartelle->currentIndex();
    QModelIndex progetti;
    for (int r = 0; r < W->FolderModel()->rowCount(home); ++r)
        if (W->FolderModel()->index(r, 0, home).data().toString() == QStringLiteral("Progetti"))
            progetti = W->FolderModel()->index(r, 0, home);
    ASSERT_TRUE(progetti.isValid());
    W->DBTvCartelle->setCurrentIndex(progetti);
    EXPECT_EQ(W->CurrentPath, Progetti);
    EXPECT_EQ(ListNames().size(), 5);
    W->DBTvCartelle->setCurrentIndex(W->FolderModel()->index(0, 0, progetti));
    EXPECT_EQ(W->CurrentPath, Progetti + QStringLiteral("Sub\\"));
    EXPECT_TRUE(ListNames().isEmpty());
    EXPECT_TRUE(W->actIndietro->isEnabled());

    // Up, through the hidden buttons, to the root, where up ends.
    const QStringList ups{Progetti, AnnaHome, QStringLiteral("Tavelo:\\")};
    for (const QString &expected : ups) {
        W->BtnSuperiore->click();
        EXPECT_EQ(W->CurrentPath, expected);
    }
    EXPECT_FALSE(W->actAvanti->isEnabled());
    EXPECT_EQ(CurrentFolderText(), QStringLiteral("Tavelo (anna@example.it)"));

    // Back retraces the folders made current, most recent first.
    const QStringList backs{AnnaHome, Progetti, Progetti + QStringLiteral("Sub\\"), Progetti};
    for (const QString &expected : backs) {
        W->BtnIndietro->click();
        EXPECT_EQ(W->CurrentPath, expected);
    }
    EXPECT_EQ(W->FolderHistory.last(), W->TblCartelle.Current()->IdFile);
}

TEST_F(ExplorerTest, FileTypeFilter)
{
    Show(emOpenDialog, Progetti);
    const struct
    {
        const char *Filter;
        int Entry;
        QStringList Names;
    } cases[] = {
        {"", 0, {"d.doc", "c.txt", "B.PdF", "a.pdf", "e.txt"}},
        {"Tutti i files (*.*)|*.*", 0, {"d.doc", "c.txt", "B.PdF", "a.pdf", "e.txt"}},
        {"Pdf (*.pdf)|*.pdf", 0, {"B.PdF", "a.pdf"}},
        {"Tutti|*.*|Testo|*.TXT", 1, {"c.txt", "e.txt"}},
        // After a "?" a mask names the document kind.
        {"Offerte (*?5)|*?5", 0, {"c.txt"}},
        {"Documenti (*?3)|*?3|Altro (*?255)|*?255", 1, {"B.PdF", "a.pdf", "e.txt"}},
        {"Nessuno|*.xls", 0, {}},
    };
    for (const auto &c : cases) {
        W->SetFilter(QString::fromLatin1(c.Filter));
        W->FilterComboBox->setCurrentIndex(c.Entry);
        EXPECT_EQ(ListNames(), c.Names) << c.Filter;
        EXPECT_EQ(W->HasSelectableFiles(), !c.Names.isEmpty()) << c.Filter;
    }
    EXPECT_EQ(W->Filter, QStringLiteral("Nessuno|*.xls"));
    // Moving to another folder filters its files with the same mask.
    W->SetFilter(QStringLiteral("Doc|*.DOC"));
    W->LocatePath(Offerte);
    EXPECT_EQ(ListNames(), QStringList{QStringLiteral("x.doc")});
}

TEST_F(ExplorerTest, SortingOfTheFileList)
{
    Show(emOpenDialog, Progetti);
    const struct
    {
        quint8 State;
        QStringList Names;
    } cases[] = {
        {7, {"B.PdF", "a.pdf", "c.txt", "d.doc", "e.txt"}},
        {8, {"e.txt", "d.doc", "c.txt", "a.pdf", "B.PdF"}},
        // By the size's text: "1 KB" before "10 KB" before "2 KB" before "512 Bytes".
        {5, {"c.txt", "d.doc", "B.PdF", "a.pdf", "e.txt"}},
        {6, {"e.txt", "a.pdf", "B.PdF", "d.doc", "c.txt"}},
        // By date: the order of the uploads.
        {1, {"a.pdf", "B.PdF", "c.txt", "d.doc", "e.txt"}},
        {2, {"e.txt", "d.doc", "c.txt", "B.PdF", "a.pdf"}},
        // The hidden type column has no texts: the index order stays.
        {3, {"d.doc", "c.txt", "B.PdF", "a.pdf", "e.txt"}},
        {0, {"d.doc", "c.txt", "B.PdF", "a.pdf", "e.txt"}},
    };
    // A large list is sorted away from the window, in the same order.
    for (const int away : {5000, 1}) {
        TExplorerFileModel::kSortAwayFrom = away;
        for (const auto &c : cases) {
            W->SetSortState(c.State);
            EXPECT_EQ(W->GetSortState(), c.State);
            EXPECT_EQ(ListNames(), c.Names) << int(c.State) << " from " << away;
        }
        W->SetSortState(0);
    }
    TExplorerFileModel::kSortAwayFrom = 5000;

    // A click on a header sorts ascending, a second one descending.
    QHeaderView *header = W->DBTvFile->header();
    emit header->sectionClicked(TExplorerFileModel::colNome);
    EXPECT_EQ(W->GetSortState(), 7);
    emit header->sectionClicked(TExplorerFileModel::colNome);
    EXPECT_EQ(W->GetSortState(), 8);
    emit header->sectionClicked(TExplorerFileModel::colDimensione);
    EXPECT_EQ(W->GetSortState(), 5);
    EXPECT_EQ(header->sortIndicatorSection(), int(TExplorerFileModel::colDimensione));

    // The comparator: nothing without a window, for the same row or without a state.
    EXPECT_EQ(CompareFileNodes(nullptr, 7, 0, 1), 0);
    EXPECT_EQ(CompareFileNodes(W, 7, 1, 1), 0);
    EXPECT_EQ(CompareFileNodes(W, 0, 0, 1), 0);
    EXPECT_EQ(CompareFileNodes(W, 7, 0, 1), 1);  // "d.doc" after "c.txt"
    EXPECT_EQ(CompareFileNodes(W, 8, 0, 1), -1);

    // The sort survives a refresh, a refilter and a change of folder.
    W->actRefresh->trigger();
    EXPECT_EQ(W->GetSortState(), 5);
    EXPECT_EQ(ListNames(), (QStringList{"c.txt", "d.doc", "B.PdF", "a.pdf", "e.txt"}));
    W->SetFilter(QStringLiteral("Pdf|*.PDF"));
    EXPECT_EQ(ListNames(), (QStringList{"B.PdF", "a.pdf"}));
    EXPECT_EQ(W->GetSortState(), 5);
}

// A listing is read the same whichever reader takes it: the packet's quick one in the writer's
// shape, the XML stream reader for anything else, a field of another type by the packet's
// rules; a packet that is not a listing, or a value that does not fit, says so and cancels.
TEST_F(ExplorerTest, ListingPacketsReadAlikeAndBadOnesSaySo)
{
    Show();
    ASSERT_TRUE(W->TblFile.Active());
    TDataPacket p;
    DefineFileListingFields(p);
    const auto add = [&p](int Parent, int Id, const QString &Name, int Tipo) {
        const int r = p.AppendRow();
        p.SetValue(r, QStringLiteral("IdParent"), Parent);
        p.SetValue(r, QStringLiteral("IdFile"), Id);
        p.SetValue(r, QStringLiteral("FileName"), Name);
        p.SetValue(r, QStringLiteral("TipoFile"), Tipo);
        return r;
    };
    add(-1, 0, QStringLiteral("radice"), TipoFileRoot);
    add(0, 7, QStringLiteral("anna@example.it"), TipoFileFolder);
    const int file = add(7, 31, QStringLiteral("A & <b> \"c\" \u00e9\U0001F600.pdf"), TipoFileOther);
    p.SetValue(file, QStringLiteral("Dimensione"), 123456);
    p.SetValue(file, QStringLiteral("SpazioUsato"), 7);
    p.SetValue(file, QStringLiteral("DataOraModifica"), 46000.25);
    p.SetValue(file, QStringLiteral("DataOraReadOnly"), 46001.5);
    p.SetValue(file, QStringLiteral("ReadOnly"), true);
    p.SetValue(file, QStringLiteral("Info"), QStringLiteral("nota\r\n1"));
    const int other = add(7, -12, QStringLiteral("x.doc"), 3);
    p.SetValue(other, QStringLiteral("IsShared"), false);
    const QString text = DataPacketToParam(p);

    const auto rowsOf = [this] {
        QStringList out;
        for (int i = 0; i < W->TblFileXML.RecordCount(); ++i) {
            const TExplorerRow &r = W->TblFileXML.Row(i);
            out << QStringLiteral("%1|%2|%3|%4|%5|%6|%7|%8|%9|%10|%11")
                       .arg(r.IdParent)
                       .arg(r.IdFile)
                       .arg(r.FileName)
                       .arg(r.TipoFile.isNull() ? QStringLiteral("null") : QString::number(r.Tipo()))
                       .arg(r.Dimensione)
                       .arg(r.SpazioUsato)
                       .arg(r.DataOraModifica.isNull() ? QStringLiteral("null") : QString::number(r.DataOraModifica.toDouble(), 'g', 17))
                       .arg(r.DataOraReadOnly.isNull() ? QStringLiteral("null") : QString::number(r.DataOraReadOnly.toDouble(), 'g', 17))
                       .arg(r.ReadOnly)
                       .arg(r.IsShared)
                       .arg(r.Info);
        }
        return out;
    };
    W->ApplyListing(text);
    ASSERT_TRUE(Boxes.Boxes.empty()) << Boxes.Texts().join('|').toStdString();
    const QStringList quick = rowsOf();
    ASSERT_EQ(quick.size(), 4);
    EXPECT_EQ(quick[0], QStringLiteral("-1|0|Tavelo|-4|0|0|null|null|0|0|"));
    EXPECT_TRUE(quick.contains(QStringLiteral("7|31|A & <b> \"c\" \u00e9\U0001F600.pdf|255|123456|7|46000.25|46001.5|1|0|nota\r\n1")))
        << quick.join(u'\n').toStdString();

    const auto replaced = [&text](const QString &From, const QString &To) {
        QString t = text;
        EXPECT_TRUE(t.contains(From)) << From.toStdString();
        return t.replace(From, To);
    };
    // The same rows through the stream reader (a comment), and with IdFile declared as a text.
    for (const QString &variant :
         {replaced(QStringLiteral("<METADATA>"), QStringLiteral("<!-- x --><METADATA>")),
          replaced(QStringLiteral("attrname=\"IdFile\" fieldtype=\"i4\""),
                   QStringLiteral("attrname=\"IdFile\" fieldtype=\"string\" WIDTH=\"20\""))}) {
        W->ApplyListing(variant);
        EXPECT_TRUE(Boxes.Boxes.empty()) << Boxes.Texts().join('|').toStdString();
        EXPECT_EQ(rowsOf(), quick);
        EXPECT_EQ(W->ModalResult(), mrNone);
    }

    // Not a listing: the rows as they were, the message, the window cancelled.
    const QString error = QStringLiteral("Si è verificato un errore durante l'apertura dello spazio Tavelo!");
    for (const QString &bad : {replaced(QStringLiteral("IdFile=\"31\""), QStringLiteral("IdFile=\"31x\"")),
                               replaced(QStringLiteral("attrname=\"FileName\""), QStringLiteral("attrname=\"Nome\"")),
                               QStringLiteral("<DATAPACKET"), QString()}) {
        Boxes.Boxes.clear();
        W->SetModalResult(mrNone);
        W->ApplyListing(bad);
        EXPECT_EQ(Boxes.Texts(), QStringList{error}) << bad.left(80).toStdString();
        EXPECT_EQ(W->ModalResult(), mrCancel);
        EXPECT_EQ(rowsOf(), quick);
    }
}

TEST_F(ExplorerTest, RefreshKeepsTheCurrentFolderAndFile)
{
    Show(emOpenDialog, Progetti + QStringLiteral("a.pdf"));
    EXPECT_EQ(CurrentFile(), QStringLiteral("a.pdf"));
    W->SetSortState(7);

    // A file added elsewhere appears; folder, file and sort stay.
    Upload(*A, Progetti + QStringLiteral("aa.pdf"), 1, TipoFileOther);
    W->actRefresh->trigger();
    EXPECT_EQ(W->CurrentPath, Progetti);
    EXPECT_EQ(CurrentFile(), QStringLiteral("a.pdf"));
    EXPECT_EQ(ListNames(), (QStringList{"B.PdF", "a.pdf", "aa.pdf", "c.txt", "d.doc", "e.txt"}));
    EXPECT_EQ(W->StatusPanelText(0), QStringLiteral("Oggetti: 6"));
    EXPECT_EQ(W->ModalResult(), mrNone);

    // The current file deleted elsewhere: the list's cursor is on the first row of the folder.
    ASSERT_TRUE(A->DeleteFile(Progetti + QStringLiteral("a.pdf")));
    W->actRefresh->trigger();
    EXPECT_EQ(W->CurrentPath, Progetti);
    EXPECT_EQ(W->TblFile.RecNo(), 0);
    EXPECT_EQ(W->TblFile.Current()->FileName, QStringLiteral("d.doc"));
    EXPECT_EQ(CurrentFile(), QStringLiteral("d.doc"));

    // The current folder deleted elsewhere: the walk stops where the path leaves the listing.
    W->LocatePath(Progetti + QStringLiteral("Sub\\"));
    ASSERT_TRUE(A->DeleteDirectory(Progetti + QStringLiteral("Sub")));
    W->actRefresh->trigger();
    EXPECT_EQ(W->CurrentPath, Progetti);
    EXPECT_TRUE(Boxes.Boxes.empty()) << Boxes.Texts().join('|').toStdString();
}

TEST_F(ExplorerTest, FailedListingKeepsWhatWasShown)
{
    // Never loaded: the window cancels.
    auto lost = LoggedOn(QStringLiteral("bruno@example.it"), QStringLiteral("pw-bruno"));
    ASSERT_TRUE(lost->LogOff());
    Boxes.Boxes.clear();
    Show(emOpenDialog, QString(), lost.get());
    EXPECT_FALSE(W->TblFile.Active());
    EXPECT_EQ(W->ModalResult(), mrCancel);
    EXPECT_EQ(W->FolderModel()->rowCount(), 0);
    delete W;

    // Loaded once: a failed refresh keeps the listing and the folder.
    Show(emOpenDialog, Progetti);
    ASSERT_TRUE(A->LogOff());
    W->actRefresh->trigger();
    EXPECT_TRUE(W->TblFile.Active());
    EXPECT_EQ(W->CurrentPath, Progetti);
    EXPECT_EQ(ListNames().size(), 5);
    EXPECT_EQ(W->ModalResult(), mrNone);

    // The window's own message box: the low word of the flags, task-modal and topmost, the
    // answer of the box, the focus given back.
    W->EdNomeFile->setFocus();
    const QPointer<QWidget> focused = QApplication::focusWidget();
    Boxes.Boxes.clear();
    Boxes.Answers = {IDNO};
    EXPECT_EQ(W->ExplorerMessageBox(QStringLiteral("testo"), QStringLiteral("ERRORE"), 0x10000 | MB_YESNO | MB_ICONERROR), IDNO);
    ASSERT_EQ(Boxes.Boxes.size(), 1u);
    EXPECT_EQ(Boxes.Boxes[0].Flags, MB_YESNO | MB_ICONERROR | MB_TASKMODAL | MB_TOPMOST);
    EXPECT_EQ(Boxes.Boxes[0].Caption, QStringLiteral("ERRORE"));
    EXPECT_EQ(QApplication::focusWidget(), focused.data());

    // A split cursor left behind without a button down goes.
    QApplication::setOverrideCursor(Qt::SplitHCursor);
    W->ResetSplitCursor();
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    W->ResetSplitCursor();
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    QApplication::restoreOverrideCursor();
}

TEST_F(ExplorerTest, ImagesByKindAndExtension)
{
    Upload(*A, Progetti + QStringLiteral("g.txt"), 3, TipoFileOther);
    Upload(*A, Progetti + QStringLiteral("k.bin"), 3, 40);
    QStringList lookups;
    SetFileTypeIconLookup([&lookups](QIcon &Icon, const QString &Name) {
        lookups << Name;
        if (!Name.endsWith(QStringLiteral("pdf"), Qt::CaseInsensitive))
            return false;
        QPixmap pm(16, 16);
        pm.fill(Qt::red);
        Icon = QIcon(pm);
        return true;
    });
    Show(emOpenDialog, Progetti);

    // One look-up for the extension with an icon (both spellings share it); one per row for
    // an extension without.
    EXPECT_EQ(lookups.count(QStringLiteral("a.pdf")) + lookups.count(QStringLiteral("B.PdF")), 1) << lookups.join(' ').toStdString();
    EXPECT_EQ(lookups.count(QStringLiteral("e.txt")), 1);
    EXPECT_EQ(lookups.count(QStringLiteral("g.txt")), 1);
    EXPECT_EQ(W->ExtensionImages().value(QStringLiteral(".PDF"), -1), TWinExplorerTVLO::FixedImageCount);
    EXPECT_FALSE(W->ExtensionImages().contains(QStringLiteral(".TXT")));
    EXPECT_EQ(W->ImgLsFile.size(), TWinExplorerTVLO::FixedImageCount + 1);

    const struct
    {
        const char *Name;
        int Image;
    } cases[] = {{"a.pdf", 16}, {"B.PdF", 16}, {"e.txt", -1}, {"g.txt", -1}, {"c.txt", 5}, {"d.doc", 3}, {"k.bin", 3}};
    for (const auto &c : cases) {
        bool seen = false;
        for (int r = 0; r < W->TblFile.RecordCount(); ++r)
            if (W->TblFile.Row(r).FileName == QString::fromLatin1(c.Name)) {
                EXPECT_EQ(W->ImageIndexOf(W->TblFile.Row(r)), c.Image) << c.Name;
                EXPECT_EQ(W->StatoImage(W->TblFile.Row(r)), TWinExplorerTVLO::imgFree) << c.Name;
                seen = true;
            }
        EXPECT_TRUE(seen) << c.Name;
    }

    // The desktop's own look-up never fails on odd names.
    SetFileTypeIconLookup(nullptr);
    QIcon icon;
    EXPECT_FALSE(GetFileTypeIcon(icon, QStringLiteral("   ")));
    GetFileTypeIcon(icon, QStringLiteral("..\\..\\x.pdf"));
}

TEST_F(ExplorerTest, NamesAreShownAsPlainTextAndTheInfoLineEscapesThem)
{
    const QString name = QStringLiteral("<b>nota & co.txt");
    Upload(*A, Progetti + name, 1536, TipoFileOther);
    Show(emEmbedded, Progetti + name);
    EXPECT_EQ(CurrentFile(), name);
    EXPECT_EQ(W->PgCntrl->currentWidget(), W->TsExplorer);
    EXPECT_FALSE(W->HTMLInfoStatus->isHidden());
    const QString html = W->HTMLInfoStatus->HTMLText();
    EXPECT_TRUE(html.contains(QStringLiteral("<B>&lt;b&gt;nota &amp; co.txt</B>"))) << html.toStdString();
    EXPECT_TRUE(html.contains(QStringLiteral("Dimensione: </FONT><B>1.5 KB</B>"))) << html.toStdString();
    EXPECT_FALSE(html.contains(name));
    EXPECT_EQ(W->StatusPanelText(2), Progetti);

    // A folder without files hides the line.
    W->LocatePath(Progetti + QStringLiteral("Sub\\"));
    EXPECT_TRUE(W->HTMLInfoStatus->isHidden());
}

// The file list's columns fit what a listing shows: no name cut short, sizes and dates whole,
// and the name column takes whatever width the list has left.
TEST_F(ExplorerTest, TheColumnsFitEachListingAndTheNameTakesTheFreeWidth)
{
    const QString archivio = AnnaHome + QStringLiteral("Archivio\\");
    const QString longName = QStringLiteral("relazione trimestrale del progetto di ristrutturazione - definitiva.pdf");
    Upload(*A, archivio + QStringLiteral("prova.txt"), 10, TipoFileOther);
    Upload(*A, archivio + longName, 3 * 1048576, TipoFileOther);
    Show(emOpenDialog, Progetti);
    W->resize(800, 450);
    QCoreApplication::processEvents();
    QTreeView *list = W->DBTvFile;
    const QHeaderView *header = list->header();
    const int name = TExplorerFileModel::colNome;

    // The width that the cell's text and image ask of the list's delegate.
    auto needOf = [&](const QModelIndex &I) {
        QStyleOptionViewItem option;
        option.initFrom(list);
        option.font = list->font();
        option.decorationSize = list->iconSize();
        return list->itemDelegate()->sizeHint(option, I).width();
    };
    auto nameNeed = [&] {
        int need = 0;
        for (int r = 0; r < W->FileModel()->rowCount(); ++r)
            need = qMax(need, needOf(W->FileModel()->index(r, name)));
        return need;
    };
    // Every cell's text and image fit in its column.
    auto expectWhole = [&](const char *Where) {
        SCOPED_TRACE(Where);
        ASSERT_GT(W->FileModel()->rowCount(), 0);
        for (int r = 0; r < W->FileModel()->rowCount(); ++r)
            for (int c : {name, int(TExplorerFileModel::colDimensione), int(TExplorerFileModel::colData)}) {
                const QModelIndex i = W->FileModel()->index(r, c);
                EXPECT_GE(list->columnWidth(c), needOf(i)) << i.data().toString().toStdString();
            }
        for (const QString &n : ListNames())
            EXPECT_GE(list->columnWidth(name), list->fontMetrics().horizontalAdvance(n) + list->iconSize().width())
                << n.toStdString();
        EXPECT_GE(list->columnWidth(name), header->sectionSizeHint(name));
    };
    // The name column ends where the list ends.
    auto expectNameFillsTheList = [&] {
        EXPECT_EQ(header->length(), list->viewport()->width());
        EXPECT_GT(list->columnWidth(name), nameNeed());
    };

    W->LocatePath(archivio);
    ASSERT_EQ(ListNames(), (QStringList{QStringLiteral("prova.txt"), longName}));
    expectWhole("a long name");

    W->LocatePath(Progetti);
    ASSERT_EQ(ListNames().size(), 5);
    expectWhole("short names");
    expectNameFillsTheList();

    // A wider window: the name column takes the new room.
    const int before = list->columnWidth(name);
    W->resize(1000, 450);
    QCoreApplication::processEvents();
    EXPECT_GT(list->columnWidth(name), before);
    expectNameFillsTheList();

    // A narrow window and the long name again: the column keeps the name whole.
    W->resize(600, 350);
    QCoreApplication::processEvents();
    W->LocatePath(archivio);
    expectWhole("a long name in a narrow window");
    EXPECT_GT(header->length(), list->viewport()->width());
}

TEST_F(ExplorerTest, SaveDialogKeepsATypedName)
{
    Show(emSaveDialog, Progetti);
    EXPECT_FALSE(W->EdNomeFile->isReadOnly());
    EXPECT_FALSE(W->BtnOk->isEnabled());
    W->EdNomeFile->setText(QStringLiteral("nuovo.txt"));
    EXPECT_TRUE(W->BtnOk->isEnabled());
    // In the save mode the list's moves without its focus leave the typed name.
    W->LocatePath(Progetti + QStringLiteral("c.txt"));
    EXPECT_EQ(W->EdNomeFile->text(), QStringLiteral("nuovo.txt"));
    EXPECT_TRUE(W->HasSelectableFiles());
    W->LocatePath(Progetti + QStringLiteral("Sub\\"));
    W->ShowFocusedFileName();
    EXPECT_EQ(W->EdNomeFile->text(), QStringLiteral("nuovo.txt"));
    W->LocatePath(Progetti + QStringLiteral("c.txt"));
    W->ShowFocusedFileName();
    EXPECT_EQ(W->EdNomeFile->text(), QStringLiteral("c.txt"));
}

TEST_F(ExplorerTest, AdministratorSeesEveryUserAndKeepsHisOwnFolder)
{
    auto admin = LoggedOn(QStringLiteral("capo@example.it"), QStringLiteral("pw-capo"));
    ASSERT_TRUE(admin->IsAdmin());
    Show(emOpenDialog, QString(), admin.get());
    ASSERT_TRUE(W->TblFile.Active());
    EXPECT_EQ(W->CurrentPath, QStringLiteral("Tavelo:\\capo@example.it\\"));
    W->LocatePath(Progetti);
    EXPECT_EQ(W->CurrentPath, Progetti);
    EXPECT_EQ(ListNames().size(), 5);
    delete W;
    admin.reset();
}

} // namespace
