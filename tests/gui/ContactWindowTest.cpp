// The contact picker and the contact dialog with real sessions against the stand-in service:
// the list with presence texts, the pick of an e-mail name, adding, renaming and removing
// contacts through the window, the reachability and registration lines, the services page
// and the help page.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QHeaderView>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cmath>
#include <deque>
#include <functional>
#include <optional>

#include "DlgWorkGroupAddUser.h"
#include "HtmlLabel.h"
#include "GuiTestSupport.h"
#include "TestSupport.h"
#include "UrlOpener.h"
#include "VsButton.h"
#include "WMain.h"
#include "WWorkGroup.h"

using namespace guitest;

namespace {

using TAnswer = TAddUserAnswer;

// Deleter for unique_ptr. It runs BeforeFree and then Free, so a form is released properly when a
// test leaves scope, including on an early ASSERT return.
struct TFormDeleter
{
    void operator()(TWinSuper *W) const
    {
        W->BeforeFree();
        TWinSuperForm::Free(W);
    }
};
template <class T> using TFormPtr = std::unique_ptr<T, TFormDeleter>;

// The texts of a grid as shown: visible columns in their visual order joined by "|", rows by " / ".
QString GridText(const QTableView *Grid)
{
    const QAbstractItemModel *m = Grid->model();
    const QHeaderView *h = Grid->horizontalHeader();
    QStringList rows;
    // An empty model yields an empty list, and the join then returns an empty string; the removal
    // test relies on that.
    for (int r = 0; r < m->rowCount(); ++r) {
        QStringList cells;
        for (int v = 0; v < h->count(); ++v) {
            // The walk follows visual positions and maps each to its logical column, so a moved
            // column is read where it is shown. For example, if logical column 2 sits at visual 0,
            // its cell comes first in the row.
            const int c = h->logicalIndex(v);
            if (!h->isSectionHidden(c))
                cells << m->index(r, c).data().toString();
        }
        rows << cells.join(QLatin1Char('|'));
    }
    return rows.join(QStringLiteral(" / "));
}

// Gives the visible header captions in visual order, joined by "|", for example
// "Stato|Alias|Email".
QString Headers(const QTableView *Grid)
{
    const QHeaderView *h = Grid->horizontalHeader();
    QStringList t;
    for (int v = 0; v < h->count(); ++v) {
        const int c = h->logicalIndex(v);
        if (!h->isSectionHidden(c))
            t << Grid->model()->headerData(c, Qt::Horizontal).toString();
    }
    return t.join(QLatin1Char('|'));
}

// The captions of the pages that can be shown.
QString PgTabs(const TWinWorkGroup &W)
{
    // Tabs hidden with setTabVisible are skipped, so only the pages that can be shown are listed.
    QStringList t;
    for (int i = 0; i < W.PgWorkGroup->count(); ++i)
        if (W.PgWorkGroup->isTabVisible(i))
            t << W.PgWorkGroup->tabText(i);
    return t.join(QLatin1Char('|'));
}

void FocusGridRow(QTableView *Grid, int Row)
{
    // The index uses the column shown first. ClearAndSelect together with Rows replaces any
    // earlier selection with the whole row, which is what a click on the row does.
    Grid->selectionModel()->setCurrentIndex(Grid->model()->index(Row, Grid->horizontalHeader()->logicalIndex(0)),
                                            QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void DoubleClickRow(QTableView *Grid, int Row)
{
    const QModelIndex i = Grid->model()->index(Row, Grid->horizontalHeader()->logicalIndex(0));
    const QPoint p = Grid->visualRect(i).center();
    QWidget *vp = Grid->viewport();
    const QPointF g = vp->mapToGlobal(QPointF(p));
    // The sequence press, release, double-click, release is what a real double click delivers. The
    // button state is NoButton on the releases and LeftButton on the others.
    for (QEvent::Type t : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease, QEvent::MouseButtonDblClick,
                           QEvent::MouseButtonRelease}) {
        QMouseEvent e(t, QPointF(p), g, Qt::LeftButton, t == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton,
                      Qt::NoModifier);
        QApplication::sendEvent(vp, &e);
    }
}

// Written to the services file before the service starts. "Livello" is listed in HiddensFields;
// the services test expects that column hidden.
const QString ServicesText = QStringLiteral(
    "<LIST MessageDontWork=\"Fuori servizio\" IsHungUp=\"False\">"
    "<SERVICES HiddensFields=\"Livello\">"
    "<S Nome=\"Help desk\" Email=\"bruno@example.it\" Stato=\"x\" Livello=\"1\"/>"
    "<S Nome=\"Vendite\" Email=\"nessuno@example.it\" Stato=\"x\" Livello=\"2\"/>"
    "</SERVICES></LIST>");

class ContactWindowTest : public AnnaProgramFixture
{
protected:
    // Set in the constructor, before the base set-up runs.
    ContactWindowTest() { People = 3; }

    void SetUpService() override
    {
        // The file lives in FDir, a member that lasts as long as the fixture. It must exist before
        // the base set-up starts the service, which reads Options.ServicesFile.
        ASSERT_TRUE(FDir.isValid());
        Options.ServicesFile = FDir.filePath(QStringLiteral("services.xml"));
        QFile f(Options.ServicesFile);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(ServicesText.toUtf8());
        f.close();
        AnnaProgramFixture::SetUpService();
    }

    // The add-contact dialogs are answered from Script; a picker shown modally runs OnPicker.
    void AnswerDialog(TDialogRibbon *Form)
    {
        // qobject_cast yields null for any other type, so modal forms that are neither of these
        // two are left alone.
        if (auto *dlg = qobject_cast<TDialogWorkGroupAddUser *>(Form)) {
            AnswerAddUser(dlg, Script);
        } else if (auto *picker = qobject_cast<TWinWorkGroup *>(Form)) {
            if (OnPicker)
                OnPicker(picker);
        }
    }

    // Anna and Bruno are contacts (Bruno named with markup); Anna has invited Carla, who has
    // not answered (a pending subscription without an alias in Anna's table).
    void MakeContacts()
    {
        ASSERT_TRUE(A->AddContact(QStringLiteral("bruno@example.it"), QStringLiteral("Zorro <B>&")));
        ASSERT_TRUE(Session->RefreshContacts());
        ASSERT_TRUE(Session->AddContact(QStringLiteral("anna@example.it"), QStringLiteral("Annina")));
        ASSERT_TRUE(A->AddContact(QStringLiteral("carla@example.it"), QString()));
        ASSERT_TRUE(A->RefreshContacts());
        // Clears the boxes raised while building the contacts, so later checks see only the boxes
        // from the step under test.
        Boxes.Boxes.clear();
    }

    // AfterCreate runs before show. UpdateActions runs last so the action states match the table
    // at once. Show is false where only the actions are read.
    TFormPtr<TWinWorkGroup> NewPicker(quint8 Mode, bool Show = true)
    {
        TFormPtr<TWinWorkGroup> w(TWinSuperForm::New<TWinWorkGroup>(PrgA.get(), Mode));
        w->AfterCreate();
        if (Show)
            w->show();
        w->ActionLs->UpdateActions();
        return w;
    }

    TFormPtr<TDialogWorkGroup> NewDialog()
    {
        TFormPtr<TDialogWorkGroup> d(TWinSuperForm::New<TDialogWorkGroup>(PrgA.get()));
        d->AfterCreate();
        d->show();
        d->ActionLs->UpdateActions();
        return d;
    }

    // The grid row that shows a contact of Anna's table.
    static int GridRowOf(const QTableView *Grid, const QString &UserName)
    {
        for (int r = 0; r < Grid->model()->rowCount(); ++r)
            for (int c = 0; c < Grid->model()->columnCount(); ++c)
                if (Grid->model()->index(r, c).data().toString() == UserName)
                    return r;
        return -1;
    }

    // Rows written into Anna's table as the reload would, for the lines that depend on codes
    // the service cannot produce at will.
    void WriteRows(const QList<TContactRow> &Rows)
    {
        // The table is opened first so that the rows are written into an open table.
        A->TblWorkGroupUsers.Open();
        for (const TContactRow &r : Rows)
            A->TblWorkGroupUsers.WriteRow(-1, r);
    }

    // Answers consumed by the add-user dialogs as they are shown modally.
    std::deque<TAnswer> Script;
    std::function<void(TWinWorkGroup *)> OnPicker;

private:
    QTemporaryDir FDir;
    // Built with the fixture, the watcher passes each modal TDialogRibbon to AnswerDialog, so
    // modal dialogs opened by the code under test are answered instead of blocking the test.
    TModalWatcher<TDialogRibbon> FAnswerer{[this](TDialogRibbon *Form) { AnswerDialog(Form); }};
};

TEST_F(ContactWindowTest, PickerListsTheContactsSortedByAliasWithTheirPresence)
{
    MakeContacts();
    auto w = NewPicker(0);
    EXPECT_EQ(w->StkFriends->currentWidget(), w->GrdWorkGroupUsers);
    EXPECT_TRUE(w->GrdWorkGroupUsers->horizontalHeader()->isHidden());
    // Status with its description, alias, e-mail name; the other fields hidden.
    EXPECT_EQ(GridText(w->GrdWorkGroupUsers),
              QStringLiteral("Invito Inviato|Carla|carla@example.it / OnLine|Zorro <B>&|bruno@example.it"));
    // Row 1 is Bruno's after sorting by alias ("Carla" before "Zorro"). His status cell carries an
    // icon and a tooltip and cannot be edited.
    const QModelIndex status = w->GrdWorkGroupUsers->model()->index(1, TContactTable::colStatus);
    EXPECT_FALSE(status.data(Qt::DecorationRole).value<QIcon>().isNull());
    EXPECT_EQ(status.data(Qt::ToolTipRole).toString(), QStringLiteral("OnLine"));
    EXPECT_FALSE(w->GrdWorkGroupUsers->model()->flags(status) & Qt::ItemIsEditable);
    EXPECT_EQ(PgTabs(*w), QStringLiteral("@crewNet|Servizi QUISMA"));

    // The grid's focus and the table's current row follow each other, also across a reload.
    FocusGridRow(w->GrdWorkGroupUsers, 1);
    ASSERT_TRUE(A->TblWorkGroupUsers.Current());
    EXPECT_EQ(A->TblWorkGroupUsers.Current()->quisma_username, QStringLiteral("bruno@example.it"));
    EXPECT_EQ(w->GetSelectedEmail(), QStringLiteral("bruno@example.it"));
    // Finding a contact moves the table's current row, and the grid follows it to Carla's row 0.
    ASSERT_TRUE(A->FindContact(QStringLiteral("carla@example.it")));
    EXPECT_EQ(w->GrdWorkGroupUsers->currentIndex().row(), 0);
    ASSERT_TRUE(A->RefreshContacts());
    // After the reload the grid still holds two rows of three cells: two "|" per row, so 4 in all.
    EXPECT_EQ(GridText(w->GrdWorkGroupUsers).count(QLatin1Char('|')), 4) << GridText(w->GrdWorkGroupUsers).toStdString();
    const int current = A->TblWorkGroupUsers.CurrentIndex();
    ASSERT_GE(current, 0);
    // After the reload, the grid's current row is whichever row shows the table's current contact,
    // wherever sorting has put it.
    EXPECT_EQ(w->GrdWorkGroupUsers->currentIndex().row(),
              GridRowOf(w->GrdWorkGroupUsers, A->TblWorkGroupUsers.Row(current).quisma_username));
}

TEST_F(ContactWindowTest, EmptyTableShowsTheWelcomeTextAndDisablesOk)
{
    auto w = NewPicker(0);
    // With no contacts the stack shows the welcome text instead of the grid, and only the add
    // action stays enabled.
    EXPECT_EQ(w->StkFriends->currentWidget(), w->HTMLInfoWorkGroup);
    EXPECT_TRUE(w->HTMLInfoWorkGroup->HTMLText().startsWith(QStringLiteral("Per iniziare a lavorare con")));
    EXPECT_FALSE(w->actChiama->isEnabled());
    EXPECT_FALSE(w->BtnOk->isEnabled());
    EXPECT_FALSE(w->actModificaAliasUtente->isEnabled());
    EXPECT_FALSE(w->actEliminaUtente->isEnabled());
    EXPECT_TRUE(w->actAggiungiUtente->isEnabled());
    EXPECT_EQ(w->BtnOk->text(), QStringLiteral("CHIAMA"));
    EXPECT_EQ(w->windowTitle(), QStringLiteral("Seleziona l'utente da chiamare ..."));
    EXPECT_EQ(w->BtnAggiungi->Hint(), QStringLiteral("AGGIUNGI (aggiunge un contatto al tuo @crewNet)"));
    // A focused service with an e-mail name enables it.
    w->PgWorkGroup->setCurrentWidget(w->TsQUISMAServices);
    w->ActionLs->UpdateActions();
    EXPECT_EQ(w->GetSelectedEmail(), QStringLiteral("bruno@example.it"));
    EXPECT_TRUE(w->actChiama->isEnabled());
}

TEST_F(ContactWindowTest, PickReturnsTheChosenEmailOnlyOnOk)
{
    MakeContacts();
    // How the picker is closed: its buttons, a double click, or Return or Escape in the grid.
    enum THow { hOk, hDoubleClick, hReturn, hAnnulla, hEscape };
    const struct
    {
        int Mode;
        THow How;
        bool Ok;
        QString Expected, OkCaption;
    } cases[] = {
        {1, hOk, true, QStringLiteral("bruno@example.it"), QStringLiteral("INVIA")},
        {0, hDoubleClick, true, QStringLiteral("bruno@example.it"), QStringLiteral("CHIAMA")},
        {0, hReturn, true, QStringLiteral("bruno@example.it"), QStringLiteral("CHIAMA")},
        {0, hAnnulla, false, QString(), QStringLiteral("CHIAMA")},
        {1, hEscape, false, QString(), QStringLiteral("INVIA")},
    };
    for (const auto &c : cases) {
        QString caption;
        bool leftOpen = false;
        // Runs while the picker is shown modally, called from AnswerDialog through the watcher. It
        // captures the case by reference.
        OnPicker = [&](TWinWorkGroup *w) {
            caption = w->BtnOk->text();
            const int row = GridRowOf(w->GrdWorkGroupUsers, QStringLiteral("bruno@example.it"));
            FocusGridRow(w->GrdWorkGroupUsers, row);
            w->ActionLs->UpdateActions();
            switch (c.How) {
            case hOk:
                w->BtnOk->click();
                break;
            case hDoubleClick:
                DoubleClickRow(w->GrdWorkGroupUsers, row);
                break;
            case hReturn:
            case hEscape:
                w->GrdWorkGroupUsers->setFocus();
                QTest::keyClick(w->GrdWorkGroupUsers, c.How == hReturn ? Qt::Key_Return : Qt::Key_Escape);
                // A key that does nothing fails the case instead of hanging the test.
                QTimer::singleShot(3000, w, [w, &leftOpen] {
                    leftOpen = true;
                    w->SetModalResult(mrCancel);
                });
                break;
            case hAnnulla:
                w->BtnAnnulla->click();
                break;
            }
        };
        // Starts non-empty: the cancel cases expect an empty string, so a cancelled pick must
        // clear the value, not leave it as it was.
        QString email = QStringLiteral("stale");
        // c.How is streamed as its enum number, identifying the case in a failure message.
        EXPECT_EQ(PickWorkGroupContact(PrgA.get(), c.Mode, email), c.Ok) << c.How;
        EXPECT_EQ(email, c.Expected) << c.How;
        EXPECT_EQ(caption, c.OkCaption) << c.How;
        EXPECT_FALSE(leftOpen) << c.How;
    }
    // The main window's slots lead here.
    TMainWindowParts parts;
    // Registering the contact window fills both main-window slots, so the main window can reach
    // the pick and the work-group window.
    RegisterWorkGroupWindow(parts);
    EXPECT_TRUE(parts.PickContact && parts.ExecuteWorkGroup);
}

TEST_F(ContactWindowTest, ReachabilityLineByStatusAndPickMode)
{
    auto row = [](int Status, const QString &Alias, const QString &User = QStringLiteral("x@example.it")) {
        TContactRow r;
        r.quisma_id = 7;
        r.quisma_username = User;
        r.status = Status;
        r.Alias = Alias;
        return r;
    };
    const QString alias = QStringLiteral("Zorro <B>&");
    // The alias as it appears in the line: quoted, in bold, with <, > and & escaped.
    const QString shown = QStringLiteral("<B>\"Zorro &lt;B&gt;&amp;\"</B>");
    const struct
    {
        int Status, Mode;
        QString Alias;
        QStringList Parts; // empty: no line
    } cases[] = {
        {-1, 0, alias, {shown, QStringLiteral("non è registrato a"), QStringLiteral("<B>CHIAMA </B>per invitarlo")}},
        {0, 1, alias, {shown, QStringLiteral("non è al momento connesso"), QStringLiteral("<B>INVIA </B>per comunicargli che lo hai cercato")}},
        {1, 0, alias, {QStringLiteral("<P align=\"center\"><FONT color=\"#008040\">") + shown +
                           QStringLiteral(" è raggiungibile.</FONT></P>Premi il bottone <B>CHIAMA </B>per comunicare con lui.</P>")}},
        {3, 1, alias, {QStringLiteral("è occupato."), QStringLiteral("<B>INVIA </B>per inviargli il messaggio.")}},
        {3, 0, alias, {QStringLiteral("è occupato."), QStringLiteral("<B>CHIAMA </B>per comunicargli che lo hai cercato.")}},
        {2, 0, alias, {}},
        {4, 1, alias, {}},
        {100, 0, alias, {}},
        {101, 1, alias, {}},
        {1, 0, QString(), {}}, // no alias
    };
    for (const auto &c : cases) {
        // The line follows the focused row: a row with no line first, then the case's row.
        WriteRows({row(2, alias, QStringLiteral("z@example.it"))});
        // A new picker is built for each case and freed at the end of the iteration.
        auto w = NewPicker(quint8(c.Mode));
        A->TblWorkGroupUsers.WriteRow(-1, row(c.Status, c.Alias));
        const QString line = w->HTMLblIscrizione->HTMLText();
        if (c.Parts.isEmpty())
            EXPECT_EQ(line, QString()) << c.Status << " " << c.Mode;
        for (const QString &p : c.Parts)
            EXPECT_TRUE(line.contains(p)) << c.Status << " " << c.Mode << " " << line.toStdString();
        // Focusing the status-2 row again must clear the line, so a line can never be left over
        // from the previous row.
        FocusGridRow(w->GrdWorkGroupUsers, GridRowOf(w->GrdWorkGroupUsers, QStringLiteral("z@example.it")));
        EXPECT_EQ(w->HTMLblIscrizione->HTMLText(), QString());
    }
}

TEST_F(ContactWindowTest, AddRenameAndDeleteThroughThePickerReloadTheTable)
{
    auto w = NewPicker(0);
    ASSERT_EQ(w->StkFriends->currentWidget(), w->HTMLInfoWorkGroup);
    // Bruno has asked Anna; she adds him through the window.
    ASSERT_TRUE(Session->AddContact(QStringLiteral("anna@example.it"), QStringLiteral("Annina")));
    Boxes.Boxes.clear();
    Script = {{true, QStringLiteral("bruno@example.it"), QStringLiteral("Brunetto")}};
    // The add dialog is answered with Bruno's name and the alias "Brunetto"; the table reloads and
    // the grid replaces the welcome text.
    w->actAggiungiUtente->trigger();
    // Her library, in this process, may ask her of his invitation if it hears of it before she
    // invites him back (which accepts it): that question is the library's, not the window's.
    QStringList boxes = Boxes.Texts();
    boxes.removeIf([](const QString &T) { return T.contains(QStringLiteral("vuole aggiungerti al suo @crewNet")); });
    EXPECT_TRUE(boxes.isEmpty()) << boxes.join('|').toStdString();
    EXPECT_EQ(w->StkFriends->currentWidget(), w->GrdWorkGroupUsers);
    EXPECT_TRUE(GridText(w->GrdWorkGroupUsers).contains(QStringLiteral("|Brunetto|bruno@example.it")))
        << GridText(w->GrdWorkGroupUsers).toStdString();
    w->ActionLs->UpdateActions();
    EXPECT_TRUE(w->actModificaAliasUtente->isEnabled());

    ASSERT_TRUE(A->FindContact(QStringLiteral("bruno@example.it")));
    // For the rename only the alias is answered; the user name stays empty.
    Script = {{true, {}, QStringLiteral("Bruno Bianchi")}};
    w->actModificaAliasUtente->trigger();
    EXPECT_TRUE(GridText(w->GrdWorkGroupUsers).contains(QStringLiteral("|Bruno Bianchi|bruno@example.it")))
        << GridText(w->GrdWorkGroupUsers).toStdString();

    // Removal asks first: "no" keeps the contact, "yes" removes it and the welcome text returns.
    FocusGridRow(w->GrdWorkGroupUsers, 0);
    Boxes.Boxes.clear();
    // The first confirmation is answered "no", so the count stays 1; the second is answered "yes".
    Boxes.Answers = {IDNO};
    w->actEliminaUtente->trigger();
    EXPECT_EQ(A->TblWorkGroupUsers.RecordCount(), 1);
    Boxes.Answers = {IDYES};
    w->actEliminaUtente->trigger();
    EXPECT_EQ(A->TblWorkGroupUsers.RecordCount(), 0) << Boxes.Texts().join('|').toStdString();
    // Once the last contact is removed, the grid is empty, the welcome page returns and the
    // registration line is cleared.
    EXPECT_EQ(GridText(w->GrdWorkGroupUsers), QString());
    EXPECT_EQ(w->StkFriends->currentWidget(), w->HTMLInfoWorkGroup);
    EXPECT_EQ(w->HTMLblIscrizione->HTMLText(), QString());
}

TEST_F(ContactWindowTest, ServicesPageShowsStatoFirstAndRefreshesOnlyWhileShown)
{
    auto w = NewPicker(1);
    // The timer runs only while the services page is current: it stays stopped until then and
    // stops again when the page is left.
    EXPECT_FALSE(w->TimerUpdateStatusQUISMAServices.isActive());
    w->PgWorkGroup->setCurrentWidget(w->TsQUISMAServices);
    EXPECT_TRUE(w->TimerUpdateStatusQUISMAServices.isActive());
    EXPECT_EQ(w->TimerUpdateStatusQUISMAServices.interval(), 30000);
    // "Livello" is hidden; "Stato" stands first with the contacts' descriptions.
    const QString expected =
        QStringLiteral("OnLine|Help desk|bruno@example.it / Sconosciuto|Vendite|nessuno@example.it");
    EXPECT_EQ(GridText(w->GrdQUISMAServices), expected);
    EXPECT_EQ(w->GetSelectedEmail(), QStringLiteral("bruno@example.it"));
    EXPECT_TRUE(w->HTMLblIscrizione->HTMLText().contains(QStringLiteral("Il servizio è disponibile.")));
    EXPECT_TRUE(w->HTMLblIscrizione->HTMLText().contains(QStringLiteral("<B>INVIA </B>per comunicare con l'operatore.")));

    // Row 1 is "Vendite", whose status is shown as "Sconosciuto"; for it no reachability line is
    // shown.
    FocusGridRow(w->GrdQUISMAServices, 1);
    EXPECT_EQ(w->GetSelectedEmail(), QStringLiteral("nessuno@example.it"));
    EXPECT_EQ(w->HTMLblIscrizione->HTMLText(), QString());
    // A presence refresh keeps the columns and the focused service.
    A->UpdateServiceStatuses();
    EXPECT_EQ(GridText(w->GrdQUISMAServices), expected);
    EXPECT_EQ(w->GetSelectedEmail(), QStringLiteral("nessuno@example.it"));

    w->PgWorkGroup->setCurrentWidget(w->TsFriends);
    EXPECT_FALSE(w->TimerUpdateStatusQUISMAServices.isActive());
    // This test has no contacts, so the contacts page yields no e-mail name.
    EXPECT_EQ(w->GetSelectedEmail(), QString());
    // Back on the page the grid is built again, "Stato" first.
    w->PgWorkGroup->setCurrentWidget(w->TsQUISMAServices);
    EXPECT_EQ(GridText(w->GrdQUISMAServices), expected);

    // A double click on a service closes with OK.
    QString email;
    // Runs inside the modal pick: it switches to the services page and double-clicks the first
    // service, which closes the pick with OK.
    OnPicker = [](TWinWorkGroup *p) {
        p->PgWorkGroup->setCurrentWidget(p->TsQUISMAServices);
        DoubleClickRow(p->GrdQUISMAServices, 0);
    };
    EXPECT_TRUE(PickWorkGroupContact(PrgA.get(), 0, email));
    EXPECT_EQ(email, QStringLiteral("bruno@example.it"));
}

TEST_F(ContactWindowTest, ServiceReachabilityTexts)
{
    const struct
    {
        int Status, Mode;
        QString Part;
    } cases[] = {
        {0, 0, QStringLiteral("Il servizio non è disponibile in questo momento.</FONT></P>Premi il bottone <B>CHIAMA </B>")},
        {1, 1, QStringLiteral("Il servizio è disponibile.</FONT></P>Premi il bottone <B>INVIA </B>per comunicare con l'operatore.")},
        {3, 1, QStringLiteral("Il servizio è occupato.</FONT></P>Premi il bottone <B>INVIA </B>per inviargli il messaggio.")},
        {3, 0, QStringLiteral("Il servizio è occupato.</FONT></P>Premi il bottone <B>CHIAMA </B>per comunicargli che lo hai cercato.")},
        {-1, 0, QString()},
        {2, 0, QString()},
        {100, 1, QString()},
    };
    for (const auto &c : cases) {
        const QString line =
            ServiceReachabilityText(c.Status, c.Mode == 1 ? QStringLiteral("INVIA") : QStringLiteral("CHIAMA"), quint8(c.Mode));
        if (c.Part.isEmpty())
            EXPECT_EQ(line, QString()) << c.Status;
        else
            EXPECT_TRUE(line.contains(c.Part)) << c.Status << " " << line.toStdString();
    }
}

TEST_F(ContactWindowTest, HelpButtonOpensTheServicePage)
{
    auto w = NewPicker(0);
    // The signal is emitted directly. Opener records the URL instead of opening it, so the test
    // can inspect it.
    emit w->BtnHelp->Clicked();
    ASSERT_EQ(Opener.Urls.size(), 1) << Boxes.Texts().join('|').toStdString();
    const QString url = Opener.Urls.at(0);
    EXPECT_TRUE(IsWebUrl(url)) << url.toStdString();
    // The page is on the local service, on the port it actually listens on.
    EXPECT_TRUE(url.startsWith(QStringLiteral("http://127.0.0.1:%1/").arg(Service->Port()))) << url.toStdString();
    EXPECT_TRUE(url.contains(QStringLiteral("/Tavelo_SERVER.dll/CLNT_LNK_NET/LNK_HOW"))) << url.toStdString();
}

TEST_F(ContactWindowTest, PictureButtonsWidenWhileTheMouseIsOver)
{
    auto w = NewPicker(0);
    TVsButton *b = w->BtnAggiungi;
    const int width = b->width();
    auto move = [&] {
        QMouseEvent e(QEvent::MouseMove, QPointF(3, 3), b->mapToGlobal(QPointF(3, 3)), Qt::NoButton, Qt::NoButton,
                      Qt::NoModifier);
        QApplication::sendEvent(b, &e);
    };
    move();
    // Hovering widens the button to ceil(width × 1.7); a width of 40 becomes 68. A second move
    // leaves it at that width rather than widening it again.
    EXPECT_EQ(b->width(), int(std::ceil(width * 1.7)));
    move();
    EXPECT_EQ(b->width(), int(std::ceil(width * 1.7)));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(b, &leave);
    EXPECT_EQ(b->width(), width);
    // Leaving restores the original width and resets the tag to 0.
    EXPECT_EQ(TPictureButtonHover::Tag(b), 0);
}

TEST_F(ContactWindowTest, DialogShowsHeadersAndOffersTheInvitationOnlyToUnregistered)
{
    {
        A->TblWorkGroupUsers.Open();
        auto d = NewDialog();
        EXPECT_EQ(d->GrdWorkGroupUsers->EmptyText(), QStringLiteral("<Nessu utente presente nel tuo @crewNet>"));
        EXPECT_FALSE(d->actEliminaUtente->isEnabled());
        EXPECT_FALSE(d->actModificaAliasUtente->isEnabled());
        EXPECT_TRUE(d->actAggiungiUtente->isEnabled());
        EXPECT_EQ(d->windowTitle(), QStringLiteral("@crewNet"));
        EXPECT_TRUE(d->windowFlags() & Qt::WindowStaysOnTopHint);
    }
    MakeContacts();
    auto d = NewDialog();
    EXPECT_EQ(Headers(d->GrdWorkGroupUsers), QStringLiteral("Stato|Alias|Email"));
    // Anna's invitation to Carla waits: Carla has an account, so no invitation to register
    // is offered to her, nor to Bruno.
    ASSERT_TRUE(A->FindContact(QStringLiteral("carla@example.it")));
    // Carla's pending invitation has status 100; the registration line is offered only for status
    // -1.
    EXPECT_EQ(A->TblWorkGroupUsers.Current()->status, 100);
    EXPECT_EQ(d->HTMLblIscrizione->HTMLText(), QString());
    ASSERT_TRUE(A->FindContact(QStringLiteral("bruno@example.it")));
    EXPECT_EQ(d->HTMLblIscrizione->HTMLText(), QString());
    // A row of an address that nobody has registered offers the link.
    TContactRow unregistered;
    unregistered.quisma_username = QStringLiteral("nuovo@example.it");
    unregistered.Alias = QStringLiteral("nuovo@example.it");
    unregistered.status = -1;
    A->TblWorkGroupUsers.WriteRow(-1, unregistered);
    ASSERT_TRUE(A->FindContact(QStringLiteral("nuovo@example.it")));
    EXPECT_EQ(d->HTMLblIscrizione->HTMLText(),
              QStringLiteral("<P align=\"center\">\"nuovo@example.it\" non è iscritto a Tavelo! <BLINK><B><A "
                             "href=\"ISCRIVERE\">Invitalo ad iscriversi</A></BLINK></B></P>"));
    Boxes.Boxes.clear();
    // Activating the "ISCRIVERE" link sends the invitation and confirms it in a box.
    emit d->HTMLblIscrizione->linkActivated(QStringLiteral("ISCRIVERE"));
    EXPECT_TRUE(Boxes.Texts().contains(QStringLiteral("L'Utente è stato invitato ad iscriversi a Tavelo!")))
        << Boxes.Texts().join('|').toStdString();

    // The registration line for every code, the alias shown as text.
    for (int status : {-1, 0, 1, 2, 3, 4, 100, 101}) {
        const QString t = ContactRegistrationText(status, QStringLiteral("<i>x"));
        EXPECT_EQ(t.isEmpty(), status != -1) << status;
        if (status == -1)
            EXPECT_TRUE(t.contains(QStringLiteral("\"&lt;i&gt;x\" non è iscritto"))) << t.toStdString();
    }
}

TEST_F(ContactWindowTest, DialogRenamesOnlyContactsWithAnAccount)
{
    auto row = [](int QuismaId) {
        TContactRow r;
        r.quisma_id = QuismaId;
        r.quisma_username = QStringLiteral("x%1@example.it").arg(QuismaId);
        r.status = 1;
        r.Alias = QStringLiteral("X");
        return r;
    };
    // The three rows have ids -1, 0 and 5, written in that order, so table indices 0 to 2 match
    // them.
    WriteRows({row(-1), row(0), row(5)});
    auto d = NewDialog();
    auto p = NewPicker(0, false);
    for (int i = 0; i < 3; ++i) {
        A->TblWorkGroupUsers.SetCurrentIndex(i);
        d->ActionLs->UpdateActions();
        p->ActionLs->UpdateActions();
        // The dialog offers renaming only for index 2, whose id is 5; the picker offers it for all
        // three rows, and deleting is offered for every row.
        EXPECT_EQ(d->actModificaAliasUtente->isEnabled(), i == 2) << i;
        EXPECT_TRUE(p->actModificaAliasUtente->isEnabled()) << i;
        EXPECT_TRUE(d->actEliminaUtente->isEnabled());
    }
}

} // namespace
