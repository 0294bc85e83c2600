// The folder sharing dialog: with a real session against the stand-in service (rights given
// and withdrawn reach the other account's listing, a non-owner is refused with the service's
// text, every way of closing without a change sends nothing), and on records of its own (the
// user rows, administrators, the all-users boxes, the enabled states and the cell styles, the
// record it writes back).
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QPushButton>
#include <QTableView>
#include <QKeyEvent>
#include <QTimer>
#include <deque>
#include <functional>
#include <memory>

#include "DlgPermessiTVLO.h"
#include "GuiTestSupport.h"
#include "TestSupport.h"
#include "VsPanel.h"

using namespace guitest;

namespace {

const QString AnnaHome = QStringLiteral("Tavelo:\\anna@example.it\\");
const QString Comune = AnnaHome + QStringLiteral("Comune");

// "name/L/S" of every user row: the shown name and the two rights as 0 or 1.
QStringList Rows(const TDialogPermessiTVLO &Dlg)
{
    QStringList rows;
    for (int i = 0; i < Dlg.TblUtenti->RecordCount(); ++i) {
        const TUtentePermessi &r = Dlg.TblUtenti->Row(i);
        rows << QStringLiteral("%1/%2/%3").arg(TPermessiUtentiTable::NomeUtenteShown(r)).arg(int(r.Lettura)).arg(int(r.Scrittura));
    }
    return rows;
}

// A click on a check cell of the grid, as the view sends it.
bool ClickCheck(TDialogPermessiTVLO &Dlg, const QString &Name, int Column)
{
    const int row = Dlg.TblUtenti->Locate(Name);
    if (row < 0)
        return false;
    const QModelIndex index = Dlg.TblUtenti->index(row, Column);
    const bool checked = Dlg.TblUtenti->data(index, Qt::CheckStateRole).toInt() == Qt::Checked;
    return Dlg.TblUtenti->setData(index, checked ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
}

void PressSpace(QWidget &W)
{
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
    QApplication::sendEvent(&W, &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
    QApplication::sendEvent(&W, &release);
}

constexpr int L = TPermessiUtentiTable::colLettura;
constexpr int S = TPermessiUtentiTable::colScrittura;

class SharingDialogTest : public UserSessionsFixture
{
protected:
    void SetUpService() override
    {
        UserSessionsFixture::SetUpService();
        if (HasFailure())
            return;
        SessionWindows().EditPermissions = TDialogPermessiTVLO::EditPermissions;
        Boxes.Boxes.clear();
    }

    // Anna with Bruno and Carla as confirmed contacts, and her folder "Comune" with a file.
    void MakeContactsAndFolder()
    {
        B = LoggedOn(QStringLiteral("bruno@example.it"), QStringLiteral("pw-bruno"));
        C = LoggedOn(QStringLiteral("carla@example.it"), QStringLiteral("pw-carla"));
        for (TDMClientTVLO *other : {B.get(), C.get()}) {
            ASSERT_TRUE(A->AddContact(other->AuthInfo().NomeUtente, QString()));
            ASSERT_TRUE(other->RefreshContacts());
            ASSERT_TRUE(other->AddContact(QStringLiteral("anna@example.it"), QString()));
        }
        ASSERT_TRUE(A->RefreshContacts());
        ASSERT_TRUE(A->MakeDirectory(Comune));
        Boxes.Boxes.clear();
    }

    // Whether the account's whole listing has a row of that name.
    bool Sees(TDMClientTVLO &Session, const QString &Name)
    {
        QString listing;
        EXPECT_TRUE(Session.ListFolder(listing, QString()));
        TDataPacket packet;
        DataPacketFromParam(listing, packet);
        Session.TblArchivio.LoadFromPacket(packet);
        for (int r = 0; r < Session.TblArchivio.RecordCount(); ++r)
            if (Session.TblArchivio.Value(r, QStringLiteral("FileName")).toString() == Name)
                return true;
        return false;
    }

    TSharedInfo Load(TDMClientTVLO &Session, const QString &Folder)
    {
        TSharedInfo s;
        InitSharedInfo(s, Folder);
        EXPECT_TRUE(Session.ExchangeSharing(s, aiLoad));
        return s;
    }

    // Each modal dialog is handed to the next step of the script; without one it is closed.
    void AnswerDialog(TDialogPermessiTVLO *Dlg)
    {
        ++DialogsShown;
        if (Script.empty()) {
            Dlg->BtnChiudi->click();
            return;
        }
        auto step = Script.front();
        Script.pop_front();
        step(*Dlg);
    }

    std::deque<std::function<void(TDialogPermessiTVLO &)>> Script;
    int DialogsShown = 0;

private:
    TModalWatcher<TDialogPermessiTVLO> FAnswerer{[this](TDialogPermessiTVLO *Dlg) { AnswerDialog(Dlg); }};
};

TEST_F(SharingDialogTest, RightsGivenAndWithdrawnReachTheOtherAccount)
{
    MakeContactsAndFolder();
    ASSERT_FALSE(Sees(*B, QStringLiteral("Comune")));

    // Sharing on, read right for Bruno only.
    QStringList shownFirst;
    Script.push_back([&](TDialogPermessiTVLO &d) {
        shownFirst = Rows(d);
        EXPECT_EQ(d.windowTitle(), QStringLiteral("Condivisione e Protezione Cartelle SERVER"));
        EXPECT_EQ(d.LblPath->FullText(), Comune);
        EXPECT_FALSE(d.CkAbilitaCondivisione->isChecked());
        EXPECT_FALSE(d.GrdUtenti->isEnabled());
        EXPECT_FALSE(d.BtnHelp->isVisible());
        EXPECT_TRUE(d.PnlSfondo->autoFillBackground());
        EXPECT_TRUE(d.windowFlags() & Qt::WindowStaysOnTopHint);
        d.CkAbilitaCondivisione->click();
        EXPECT_TRUE(d.GrdUtenti->isEnabled());
        EXPECT_TRUE(ClickCheck(d, QStringLiteral("bruno@example.it"), L));
        d.BtnOK->click();
    });
    EXPECT_TRUE(A->EditPermissions(Comune)) << Boxes.Texts().join('|').toStdString();
    EXPECT_EQ(shownFirst, (QStringList{QStringLiteral("bruno@example.it/0/0"), QStringLiteral("carla@example.it/0/0")}));
    EXPECT_TRUE(Sees(*B, QStringLiteral("Comune")));
    EXPECT_FALSE(Sees(*C, QStringLiteral("Comune")));

    // The dialog comes back with what the service keeps; the read right is withdrawn and Carla
    // gets the write right.
    QStringList shownSecond;
    Script.push_back([&](TDialogPermessiTVLO &d) {
        shownSecond = Rows(d);
        EXPECT_TRUE(d.CkAbilitaCondivisione->isChecked());
        EXPECT_TRUE(ClickCheck(d, QStringLiteral("bruno@example.it"), L));
        EXPECT_TRUE(ClickCheck(d, QStringLiteral("carla@example.it"), S));
        d.BtnOK->click();
    });
    EXPECT_TRUE(A->EditPermissions(Comune));
    EXPECT_EQ(shownSecond, (QStringList{QStringLiteral("bruno@example.it/1/0"), QStringLiteral("carla@example.it/0/0")}));
    EXPECT_FALSE(Sees(*B, QStringLiteral("Comune")));
    EXPECT_TRUE(Sees(*C, QStringLiteral("Comune")));
    TSharedInfo kept = Load(*A, Comune);
    EXPECT_TRUE(kept.IsShared);
    EXPECT_EQ(kept.Read, QString());
    EXPECT_EQ(kept.Write, QStringLiteral("carla@example.it;"));

    // Sharing off: nobody sees the folder any more, and the service forgets the rights.
    Script.push_back([](TDialogPermessiTVLO &d) {
        d.CkAbilitaCondivisione->click();
        EXPECT_FALSE(d.GrdUtenti->isEnabled());
        EXPECT_FALSE(d.CkAllUserRead->isEnabled());
        d.BtnOK->click();
    });
    EXPECT_TRUE(A->EditPermissions(Comune));
    EXPECT_FALSE(Sees(*C, QStringLiteral("Comune")));
    kept = Load(*A, Comune);
    EXPECT_FALSE(kept.IsShared);
    EXPECT_EQ(kept.Write, QString());
    EXPECT_EQ(DialogsShown, 3);
    EXPECT_TRUE(Boxes.Boxes.empty()) << Boxes.Texts().join('|').toStdString();
}

TEST_F(SharingDialogTest, ANonOwnerIsRefusedWithTheServiceText)
{
    MakeContactsAndFolder();
    const QString his = QStringLiteral("Tavelo:\\@crewNet\\anna@example.it\\Comune");
    EXPECT_FALSE(B->EditPermissions(his));
    EXPECT_EQ(DialogsShown, 0);
    ASSERT_EQ(Boxes.Boxes.size(), 1u);
    EXPECT_EQ(Boxes.Boxes[0].Text, QStringLiteral("Solo il proprietario può gestire la condivisione di \"%1\".").arg(his));
    EXPECT_EQ(Boxes.Boxes[0].Flags & 0xFF, unsigned(MB_ICONINFORMATION));
    // A folder that does not exist is not shown either.
    Boxes.Boxes.clear();
    EXPECT_FALSE(A->EditPermissions(AnnaHome + QStringLiteral("Manca")));
    EXPECT_EQ(DialogsShown, 0);
    EXPECT_EQ(Boxes.Boxes.size(), 1u);
}

// Every ending without a change that counts sends nothing: the service keeps its record.
TEST_F(SharingDialogTest, ClosingWithoutChangesSendsNothing)
{
    MakeContactsAndFolder();
    auto edit = [](TDialogPermessiTVLO &d) {
        d.CkAbilitaCondivisione->click();
        ClickCheck(d, QStringLiteral("bruno@example.it"), L);
    };
    const struct
    {
        const char *Name;
        std::function<void(TDialogPermessiTVLO &)> Step;
    } endings[] = {
        {"Chiudi after edits", [&](TDialogPermessiTVLO &d) { edit(d); d.BtnChiudi->click(); }},
        {"window closed after edits", [&](TDialogPermessiTVLO &d) { edit(d); d.close(); }},
        {"OK without edits", [](TDialogPermessiTVLO &d) { d.BtnOK->click(); }},
    };
    for (const auto &e : endings) {
        Script.push_back(e.Step);
        const int shown = DialogsShown;
        EXPECT_FALSE(A->EditPermissions(Comune)) << e.Name;
        EXPECT_EQ(DialogsShown, shown + 1) << e.Name;
        const TSharedInfo kept = Load(*A, Comune);
        EXPECT_FALSE(kept.IsShared) << e.Name;
        EXPECT_EQ(kept.Read, QString()) << e.Name;
        EXPECT_FALSE(Sees(*B, QStringLiteral("Comune"))) << e.Name;
    }
    EXPECT_TRUE(Boxes.Boxes.empty()) << Boxes.Texts().join('|').toStdString();
    // No dialog was left behind.
    EXPECT_TRUE(WaitUntil([] {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (qobject_cast<TDialogPermessiTVLO *>(w))
                return false;
        return true;
    }));
}

// ---- the dialog on records of its own ----

TSharedInfo Record(bool Shared, const QString &Users, const QString &Read = {}, const QString &Write = {},
                   const QString &Admin = {}, bool AllRead = false, bool AllWrite = false)
{
    TSharedInfo s;
    InitSharedInfo(s, Comune);
    s.IsShared = Shared;
    s.Users = Users;
    s.Read = Read;
    s.Write = Write;
    s.Admin = Admin;
    s.AllUserRead = AllRead;
    s.AllUserWrite = AllWrite;
    return s;
}

TEST_F(SharingDialogTest, UserRowsFromTheRecord)
{
    AddUser(QStringLiteral("root@example.it"), QStringLiteral("pw-root"), atAmministratore);
    auto admin = LoggedOn(QStringLiteral("root@example.it"), QStringLiteral("pw-root"));
    ASSERT_TRUE(AuthInfoIsAdmin(admin->AuthInfo()));
    const QString users = QStringLiteral("anna@example.it; ;bruno@example.it;; carla@example.it ;ANNA@example.it;");
    const struct
    {
        const char *Name;
        TDMClientTVLO *Session;
        TSharedInfo Shared;
        QStringList Rows;
    } cases[] = {
        // Not an administrator: no row for himself (letter case counts), the others as listed.
        {"own user hidden", A.get(), Record(true, users, QStringLiteral("bruno@example.it; carla@example.it ;x@y;"),
                                             QStringLiteral("carla@example.it;")),
         {QStringLiteral("bruno@example.it/1/0"), QStringLiteral(" carla@example.it /1/0"), QStringLiteral("ANNA@example.it/0/0")}},
        // An administrator sees every listed user.
        {"administrator sees all", admin.get(), Record(true, users),
         {QStringLiteral("anna@example.it/0/0"), QStringLiteral("bruno@example.it/0/0"),
          QStringLiteral(" carla@example.it /0/0"), QStringLiteral("ANNA@example.it/0/0")}},
        // A user of the Admin list has both rights and the marked name; the all-users flags
        // give every row their right.
        {"admin and all-users flags", A.get(),
         Record(true, users, {}, {}, QStringLiteral("bruno@example.it;nobody@x;"), true, false),
         {QStringLiteral("bruno@example.it (Amministatore)/1/1"), QStringLiteral(" carla@example.it /1/0"),
          QStringLiteral("ANNA@example.it/1/0")}},
    };
    for (const auto &c : cases) {
        TSharedInfo shared = c.Shared;
        TDialogPermessiTVLO d(c.Session, shared);
        EXPECT_EQ(Rows(d), c.Rows) << c.Name;
        EXPECT_EQ(d.TblUtenti->ChangeCount(), 0) << c.Name;
        EXPECT_EQ(d.PermessiChangeCount(), 0) << c.Name;
        EXPECT_FALSE(d.Loading()) << c.Name;
        // Names of the rights lists that are not users are dropped when written back.
        TSharedInfo back = shared;
        d.GetSharedInfo(back);
        EXPECT_EQ(back.Info, aiSave) << c.Name;
        EXPECT_EQ(back.Cartella, Comune) << c.Name;
        EXPECT_FALSE(back.IsShared) << c.Name;
        EXPECT_TRUE(back.Users.isEmpty() && back.Admin.isEmpty()) << c.Name;
        EXPECT_FALSE(back.Read.contains(QStringLiteral("x@y")) || back.Write.contains(QStringLiteral("nobody"))) << c.Name;
    }
}

TEST_F(SharingDialogTest, AllUsersBoxesAndAdministrators)
{
    TSharedInfo shared = Record(true, QStringLiteral("bruno@example.it;carla@example.it;dario@example.it;"),
                                QStringLiteral("carla@example.it;"), QStringLiteral("carla@example.it;"),
                                QStringLiteral("dario@example.it;"));
    TDialogPermessiTVLO d(A.get(), shared);
    d.GrdUtenti->setCurrentIndex(d.TblUtenti->index(1, 0));
    const QStringList loaded{QStringLiteral("bruno@example.it/0/0"), QStringLiteral("carla@example.it/1/1"),
                             QStringLiteral("dario@example.it (Amministatore)/1/1")};
    ASSERT_EQ(Rows(d), loaded);

    // Read for everybody on and off again: only the administrator keeps the read right; the
    // write rights given one by one stay.
    d.CkAllUserRead->click();
    EXPECT_EQ(Rows(d), (QStringList{QStringLiteral("bruno@example.it/1/0"), QStringLiteral("carla@example.it/1/1"),
                                    QStringLiteral("dario@example.it (Amministatore)/1/1")}));
    EXPECT_FALSE(d.TblUtenti->flags(d.TblUtenti->index(0, L)) & Qt::ItemIsUserCheckable);
    EXPECT_TRUE(d.TblUtenti->flags(d.TblUtenti->index(0, S)) & Qt::ItemIsUserCheckable);
    d.CkAllUserRead->click();
    EXPECT_EQ(Rows(d), (QStringList{QStringLiteral("bruno@example.it/0/0"), QStringLiteral("carla@example.it/0/1"),
                                    QStringLiteral("dario@example.it (Amministatore)/1/1")}));
    // Write for everybody on and off again.
    d.CkAllUserWrite->click();
    EXPECT_EQ(Rows(d), (QStringList{QStringLiteral("bruno@example.it/0/1"), QStringLiteral("carla@example.it/0/1"),
                                    QStringLiteral("dario@example.it (Amministatore)/1/1")}));
    d.CkAllUserWrite->click();
    EXPECT_EQ(Rows(d), (QStringList{QStringLiteral("bruno@example.it/0/0"), QStringLiteral("carla@example.it/0/0"),
                                    QStringLiteral("dario@example.it (Amministatore)/1/1")}));
    EXPECT_EQ(d.GrdUtenti->currentIndex().row(), 1);

    // The space bar on a check cell of the grid posts the row at once; the administrator's
    // rights cannot be taken away.
    d.GrdUtenti->setCurrentIndex(d.TblUtenti->index(0, L));
    PressSpace(*d.GrdUtenti);
    EXPECT_EQ(Rows(d).first(), QStringLiteral("bruno@example.it/1/0"));
    PressSpace(*d.GrdUtenti);
    EXPECT_EQ(Rows(d).first(), QStringLiteral("bruno@example.it/0/0"));
    EXPECT_TRUE(ClickCheck(d, QStringLiteral("dario@example.it"), L));
    EXPECT_TRUE(ClickCheck(d, QStringLiteral("dario@example.it"), S));
    EXPECT_EQ(Rows(d).last(), QStringLiteral("dario@example.it (Amministatore)/1/1"));

    TSharedInfo back = shared;
    d.GetSharedInfo(back);
    EXPECT_EQ(back.Read, QStringLiteral("dario@example.it;"));
    EXPECT_EQ(back.Write, QStringLiteral("dario@example.it;"));
    EXPECT_GT(d.PermessiChangeCount() + d.TblUtenti->ChangeCount(), 0);
}

// What the three boxes allow and how the cells are drawn, for each state of the boxes.
TEST_F(SharingDialogTest, EnabledStatesAndCellStyles)
{
    const QColor white(0xFF, 0xFF, 0xFF), black(0, 0, 0), grey(0xF7, 0xF7, 0xF7), greyText(0x91, 0x91, 0x91),
        inactive(0xD3, 0xD3, 0xD3);
    struct TStyle
    {
        QColor Back, Text;
        bool Check;
    };
    const struct
    {
        bool Shared, AllRead, AllWrite;
        bool GridEnabled, BoxesEnabled;
        TStyle Name, Read, Write;
    } cases[] = {
        {false, false, false, false, false, {grey, greyText, true}, {grey, greyText, true}, {grey, greyText, true}},
        {true, false, false, true, true, {white, black, true}, {white, black, true}, {white, black, true}},
        {true, true, false, true, true, {white, black, true}, {inactive, inactive, false}, {white, black, true}},
        {true, false, true, true, true, {white, black, true}, {white, black, true}, {inactive, inactive, false}},
        {true, true, true, false, true, {grey, greyText, true}, {inactive, inactive, false}, {inactive, inactive, false}},
    };
    for (const auto &c : cases) {
        const std::string name = std::to_string(c.Shared) + std::to_string(c.AllRead) + std::to_string(c.AllWrite);
        // Once as loaded, once as switched on by the user from a record with all off.
        for (bool byHand : {false, true}) {
            TSharedInfo shared = byHand ? Record(false, QStringLiteral("bruno@example.it;"))
                                        : Record(c.Shared, QStringLiteral("bruno@example.it;"), {}, {}, {}, c.AllRead,
                                                 c.AllWrite);
            TDialogPermessiTVLO d(A.get(), shared);
            if (byHand) {
                if (c.Shared)
                    d.CkAbilitaCondivisione->click();
                if (c.AllRead)
                    d.CkAllUserRead->click();
                if (c.AllWrite)
                    d.CkAllUserWrite->click();
            }
            const std::string what = name + (byHand ? " by hand" : " loaded");
            EXPECT_EQ(d.GrdUtenti->isEnabled(), c.GridEnabled) << what;
            EXPECT_EQ(d.CkAllUserRead->isEnabled(), c.BoxesEnabled) << what;
            EXPECT_EQ(d.CkAllUserWrite->isEnabled(), c.BoxesEnabled) << what;
            EXPECT_TRUE(d.CkAbilitaCondivisione->isEnabled()) << what;
            const TStyle expected[] = {c.Name, c.Read, c.Write};
            for (int col = 0; col < 3; ++col) {
                const auto s = d.CellStyle(0, col);
                EXPECT_EQ(s.Background, expected[col].Back) << what << " column " << col;
                EXPECT_EQ(s.Text, expected[col].Text) << what << " column " << col;
                EXPECT_EQ(s.CheckShown, expected[col].Check) << what << " column " << col;
            }
            EXPECT_EQ(Rows(d), QStringList{QStringLiteral("bruno@example.it/%1/%2").arg(int(c.AllRead)).arg(int(c.AllWrite))})
                << what;
        }
    }
}

// What OK writes back: sharing on sends the rights with the flags, sharing off the removal
// with empty lists.
TEST_F(SharingDialogTest, TheRecordWrittenBack)
{
    TSharedInfo shared = Record(true, QStringLiteral("bruno@example.it;carla@example.it;"),
                                QStringLiteral("bruno@example.it;carla@example.it;"), QStringLiteral("carla@example.it;"),
                                {}, false, true);
    {
        TDialogPermessiTVLO d(A.get(), shared);
        d.CkAllUserRead->click();
        TSharedInfo back = shared;
        d.GetSharedInfo(back);
        EXPECT_EQ(back.Info, aiSave);
        EXPECT_TRUE(back.AllUserRead && back.AllUserWrite);
        EXPECT_EQ(back.Read, QStringLiteral("bruno@example.it;carla@example.it;"));
        EXPECT_EQ(back.Write, QStringLiteral("bruno@example.it;carla@example.it;"));
    }
    {
        TDialogPermessiTVLO d(A.get(), shared);
        d.CkAbilitaCondivisione->click();
        TSharedInfo back = shared;
        d.GetSharedInfo(back);
        EXPECT_EQ(back.Info, aiRemove);
        EXPECT_EQ(back.Cartella, Comune);
        EXPECT_FALSE(back.IsShared || back.AllUserRead || back.AllUserWrite);
        EXPECT_TRUE(back.Users.isEmpty() && back.Read.isEmpty() && back.Write.isEmpty() && back.Admin.isEmpty());
    }
}

} // namespace
