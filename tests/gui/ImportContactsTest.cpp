// The contact import offscreen: a vCard file's contacts listed for ticking and added to the
// @crewNet through the real session against the stand-in service; the order in which the
// address-book properties are asked; a source that cannot be read; nothing ticked; cancel.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <functional>
#include <map>

#include "ContactSource.h"
#include "DlgOutLook.h"
#include "HtmlLabel.h"
#include "SessionTestSupport.h"
#include "TestSupport.h"

using namespace servicetest;

namespace {

// A source of items given as property maps; every property asked is recorded.
class TMapSource : public IContactSource
{
public:
    // Asked, when given, collects one "index:name" entry for each Property call, in call order;
    // when it is null, nothing is recorded.
    explicit TMapSource(QList<std::map<QString, QString>> Items, QStringList *Asked = nullptr)
        : FItems(std::move(Items)), FAsked(Asked)
    {
    }
    // Opening does nothing, so a map source never fails to load.
    void Open() override {}
    int Count() const override { return int(FItems.size()); }
    QString Property(int Index, const QString &Name) const override
    {
        if (FAsked)
            *FAsked << QStringLiteral("%1:%2").arg(Index).arg(Name);
        // Index counts from 1, so item 1 is FItems[0].
        const auto &item = FItems.at(Index - 1);
        const auto it = item.find(Name);
        // A property the item lacks comes back as an empty QString.
        return it == item.end() ? QString() : it->second;
    }
private:
    QList<std::map<QString, QString>> FItems;
    QStringList *FAsked;
};

class ImportContactsTest : public SessionFixture
{
protected:
    void AddAccounts() override
    {
        // All six accounts share the password "pw", which is why LoggedOn and the tests can log on
        // with it.
        for (const char *name : {"anna", "bruno", "carla", "dario", "elena", "zeta"})
            AddUser(QStringLiteral("%1@example.it").arg(QLatin1String(name)), QStringLiteral("pw"), atUtenteGenerico,
                    QString::fromLatin1(name));
    }

    void TearDown() override
    {
        // The extra sessions are destroyed before the TDMPrg objects they were built on. The
        // factory is reset so that no later test reuses a source, since some sources capture
        // locals of the test that set them.
        Others.clear();
        OtherPrgs.clear();
        ContactSourceFactory() = {};
        SessionFixture::TearDown();
    }

    std::unique_ptr<TDMClientTVLO> LoggedOn(const QString &User)
    {
        // Each extra session gets its own program object. It is kept in OtherPrgs for the
        // session's whole life, because the session is given only its raw pointer.
        OtherPrgs.push_back(std::make_unique<TDMPrg>(nullptr));
        auto s = std::make_unique<TDMClientTVLO>(OtherPrgs.back().get(), BaseUrl(), TDMPrg::ProgramAppInfo(), nullptr);
        // A failed log-on reports the recorded message-box texts to explain why.
        EXPECT_TRUE(s->LogOn(User, QStringLiteral("pw"), false, QString())) << Boxes.Texts().join('|').toStdString();
        return s;
    }

    void UseFile(const QString &File)
    {
        // File is captured by value, so the path outlives the caller's string; the parent widget
        // is not used.
        ContactSourceFactory() = [File](QWidget *) { return std::make_unique<TVCardContactSource>(File); };
    }

    // Runs the import; While is called with the dialog once it shows and must close it.
    // False when no dialog showed.
    bool Import(const std::function<void(TDialogOutLook *)> &While)
    {
        bool shown = false;
        // The poll ends with this call, so it never outlives what it refers to.
        QTimer poll;
        // Every 10 ms the top-level widgets are searched for a visible import dialog. The timer
        // stops before While runs, so While is called at most once, even while its clicks spin
        // events.
        QObject::connect(&poll, &QTimer::timeout, [&] {
            for (QWidget *w : QApplication::topLevelWidgets())
                if (auto *d = qobject_cast<TDialogOutLook *>(w); d && d->isVisible()) {
                    shown = true;
                    poll.stop();
                    While(d);
                    return;
                }
        });
        poll.start(10);
        // The import runs the dialog modally, and the timer fires inside that loop. Every path in
        // these tests expects it to return false.
        EXPECT_FALSE(ImportOutlookContacts(Prg.get(), Session.get()));
        poll.stop();
        // This lets events left over from the closed dialog run before the test goes on.
        QApplication::processEvents();
        return shown;
    }

    static QString ListRows(const TOutLookTable &T)
    {
        QStringList rows;
        for (int i = 0; i < T.RecordCount(); ++i)
            rows << QStringLiteral("%1:%2/%3/%4").arg(T.Row(i).Id).arg(T.Row(i).Importa).arg(T.Row(i).NickName, T.Row(i).Email);
        return rows.join(QLatin1Char(' '));
    }

    static void Tick(TDialogOutLook *D, int Row)
    {
        // Ticking goes through the model with CheckStateRole on the import column, as a click on
        // the check box would.
        D->TblOutLook->setData(D->TblOutLook->index(Row, TOutLookTable::colImporta), Qt::Checked, Qt::CheckStateRole);
    }

    std::vector<std::unique_ptr<TDMPrg>> OtherPrgs;
    std::vector<std::unique_ptr<TDMClientTVLO>> Others;
};

TEST_F(ImportContactsTest, TickedContactsOfAVCardFileAreAddedToTheCrewNet)
{
    // Anna and Carla are contacts already; Dario has invited Anna, who left the question unanswered.
    CreateSession();
    ASSERT_TRUE(Session->LogOn(QStringLiteral("anna@example.it"), QStringLiteral("pw"), false, QString()));
    Others.push_back(LoggedOn(QStringLiteral("carla@example.it")));
    Others.push_back(LoggedOn(QStringLiteral("dario@example.it")));
    ASSERT_TRUE(Session->AddContact(QStringLiteral("carla@example.it"), QStringLiteral("Carla")));
    ASSERT_TRUE(Others[0]->RefreshContacts());
    ASSERT_TRUE(Others[0]->AddContact(QStringLiteral("anna@example.it"), QStringLiteral("Anna")));
    ASSERT_TRUE(Others[1]->AddContact(QStringLiteral("anna@example.it"), QStringLiteral("Anna")));
    // This waits for the box raised by the incoming invitation. The recorded default answer leaves
    // that invitation unanswered.
    ASSERT_TRUE(WaitUntil([&] { return !Boxes.Boxes.empty(); })); // answered OK: no answer
    ASSERT_TRUE(Session->RefreshContacts());
    ASSERT_FALSE(Session->NeedsInvitation(QStringLiteral("carla@example.it")));
    ASSERT_TRUE(Session->NeedsInvitation(QStringLiteral("dario@example.it")));

    UseFile(QStringLiteral(TAVELO_FIXTURES "/contacts.vcf"));
    Boxes.Boxes.clear();
    QString listed;
    const bool shown = Import([&](TDialogOutLook *d) {
        // The listing is taken inside the callback, because the dialog and its table are gone once
        // the import returns.
        listed = ListRows(*d->TblOutLook);
        EXPECT_EQ(d->windowTitle(), QStringLiteral("Importa i contatti di un file vCard nel @crewNet"));
        EXPECT_TRUE(d->PnlHeader->text().contains(QStringLiteral("file vCard vuoi"))) << d->PnlHeader->text().toStdString();
        EXPECT_FALSE(d->PnlHeader->text().contains(QStringLiteral("Outlook"), Qt::CaseInsensitive));
        EXPECT_FALSE(d->LblEmpty->isVisible());
        // The first five rows are ticked and the sixth is left unticked.
        for (int row : {0, 1, 2, 3, 4})
            Tick(d, row);
        d->BtnAggiungi->click();
    });
    ASSERT_TRUE(shown);
    // The card without an address is not listed; the one without a name has an empty alias.
    EXPECT_EQ(listed, QStringLiteral("1:0/Bruno Rossì/bruno@example.it 2:0//elena@example.it 3:0/Carla/carla@example.it "
                                     "4:0/Dario Neri/dario@example.it 5:0/Sara/non-un-indirizzo 6:0/Zeta/zeta@example.it"));
    // There are exactly two boxes: a warning for the malformed address, then the summary. The
    // summary's 3 counts the new and the pending contacts, but not the one already a contact or
    // the malformed one.
    ASSERT_EQ(Boxes.Boxes.size(), 2u) << Boxes.Texts().join('|').toStdString();
    EXPECT_EQ(Boxes.Boxes[0].Text, QStringLiteral("e-mail \"non-un-indirizzo\" NON corretta!"));
    EXPECT_EQ(Boxes.Boxes[0].Caption, QStringLiteral("ERRORE"));
    EXPECT_EQ(Boxes.Boxes[0].Flags & MB_ICONMASK, MB_ICONWARNING);
    // Carla, already a contact, is passed over; Dario, whose invitation waits, is added.
    EXPECT_EQ(Boxes.Boxes[1].Text, QStringLiteral("3 contatti e-mail importati con successo"));
    EXPECT_EQ(Boxes.Boxes[1].Caption, QStringLiteral("ATTENZIONE"));
    EXPECT_EQ(Boxes.Boxes[1].Flags & MB_ICONMASK, MB_ICONINFORMATION);

    // Bruno and Elena have Anna's invitation waiting (pending rows of hers); Dario and Anna are
    // contacts now; the unticked Zeta was left alone.
    ASSERT_TRUE(Session->RefreshContacts());
    // For each invited user, FindContact leaves the table's current row on that user, whose status
    // of 100 is then checked.
    for (const char *user : {"bruno@example.it", "elena@example.it", "zeta@example.it"}) {
        SCOPED_TRACE(user);
        const bool invited = Session->FindContact(QString::fromUtf8(user));
        EXPECT_EQ(invited, QByteArray(user) != "zeta@example.it");
        if (invited)
            EXPECT_EQ(Session->TblWorkGroupUsers.Current()->status, 100);
    }
    // The waiting invitation is answered by the import, and the alias from the file becomes the
    // contact's alias.
    EXPECT_FALSE(Session->NeedsInvitation(QStringLiteral("dario@example.it")));
    EXPECT_EQ(Session->ContactAlias(QStringLiteral("dario@example.it")), QStringLiteral("Dario Neri"));
}

TEST_F(ImportContactsTest, AddressesWithoutAnAccountAreEachOfferedAnInvitationToRegister)
{
    CreateSession();
    ASSERT_TRUE(Session->LogOn(QStringLiteral("anna@example.it"), QStringLiteral("pw"), false, QString()));
    UseFile(QStringLiteral(TAVELO_FIXTURES "/unregistered.vcf"));
    Boxes.Boxes.clear();
    // The first is invited to register, the second not.
    Boxes.Answers = {IDYES, IDOK, IDNO};
    ASSERT_TRUE(Import([&](TDialogOutLook *d) {
        Tick(d, 0);
        Tick(d, 1);
        d->BtnAggiungi->click();
    }));
    // Neither unregistered address counts as imported, so the summary says 0 even though one
    // invitation was sent.
    EXPECT_EQ(Boxes.Texts(),
              (QStringList{QStringLiteral("\"nuovo.amico@example.it\" non è iscritto a Tavelo!\rVuoi invitarlo ad iscriversi ora?"),
                           QStringLiteral("L'Utente è stato invitato ad iscriversi a Tavelo!"),
                           QStringLiteral("\"altra.amica@example.it\" non è iscritto a Tavelo!\rVuoi invitarlo ad iscriversi ora?"),
                           QStringLiteral("0 contatti e-mail importati con successo")}));
}

TEST_F(ImportContactsTest, NothingTickedCancelAndASourceThatFails)
{
    CreateSession();
    ASSERT_TRUE(Session->LogOn(QStringLiteral("anna@example.it"), QStringLiteral("pw"), false, QString()));
    UseFile(QStringLiteral(TAVELO_FIXTURES "/contacts.vcf"));

    Boxes.Boxes.clear();
    // Aggiungi with nothing ticked still shows the summary, with 0.
    ASSERT_TRUE(Import([](TDialogOutLook *d) { d->BtnAggiungi->click(); }));
    EXPECT_EQ(Boxes.Texts(), QStringList{QStringLiteral("0 contatti e-mail importati con successo")});

    Boxes.Boxes.clear();
    ASSERT_TRUE(Import([](TDialogOutLook *d) {
        Tick(d, 0);
        // Cancelling after a tick adds nothing and shows no box; a negative index means the user
        // is not in the table.
        d->BtnAnnulla->click();
    }));
    EXPECT_TRUE(Boxes.Boxes.empty());
    EXPECT_LT(Session->TblWorkGroupUsers.IndexOfUserName(QStringLiteral("bruno@example.it")), 0);

    // An empty address book: the dialog shows its empty text, Aggiungi reports nothing.
    ContactSourceFactory() = [](QWidget *) { return std::make_unique<TMapSource>(QList<std::map<QString, QString>>{}); };
    Boxes.Boxes.clear();
    ASSERT_TRUE(Import([](TDialogOutLook *d) {
        EXPECT_TRUE(d->LblEmpty->isVisible());
        EXPECT_EQ(d->LblEmpty->text(), QStringLiteral("Nessun contatto trovato nel file vCard"));
        // Unlike the vCard with nothing ticked, an empty source gives no summary at all.
        d->BtnAggiungi->click();
    }));
    EXPECT_TRUE(Boxes.Boxes.empty());

    for (const QString &file : {QStringLiteral(TAVELO_FIXTURES "/none.vcf"), QStringLiteral(TAVELO_FIXTURES "/listing.xml")}) {
        SCOPED_TRACE(file.toStdString());
        UseFile(file);
        Boxes.Boxes.clear();
        // A file the source cannot load never shows the dialog and gives exactly one error box;
        // the callback is there only in case the dialog did show.
        EXPECT_FALSE(Import([](TDialogOutLook *d) { d->BtnAnnulla->click(); }));
        ASSERT_EQ(Boxes.Boxes.size(), 1u);
        EXPECT_EQ(Boxes.Boxes[0].Text, QStringLiteral("Impossibile caricare i contatti del file vCard!"));
        EXPECT_EQ(Boxes.Boxes[0].Caption, QStringLiteral("ERRORE"));
        EXPECT_EQ(Boxes.Boxes[0].Flags & MB_ICONMASK, MB_ICONERROR);
    }
    // No file chosen: nothing at all.
    ContactSourceFactory() = [](QWidget *) { return std::unique_ptr<IContactSource>(); };
    Boxes.Boxes.clear();
    // A null source from the factory means no dialog and no box.
    EXPECT_FALSE(Import([](TDialogOutLook *d) { d->BtnAnnulla->click(); }));
    EXPECT_TRUE(Boxes.Boxes.empty());
}

// Each name property is asked in order (FullName, FirstName, FullNameAndCompany,
// LastNameAndFirstName, Initials) only until one is not empty, and the same holds for Email1,
// Email2 and Email3. For example, item 2 has no FullName, so FirstName is asked next, and it stops
// there. Item 4 has no address, so all three are asked and the row is dropped. " Piena " comes out
// trimmed as "Piena".
TEST(ImportContactsList, PropertiesAreAskedInOrderOnlyWhileStillEmpty)
{
    TDMPrg prg(nullptr);
    const QList<std::map<QString, QString>> items = {
        {{"FullName", " Piena "}, {"Email1Address", "uno@x.it"}},
        {{"FirstName", "Nome"}, {"Email2Address", " due@x.it "}},
        {{"Initials", "I."}, {"Email3Address", "tre@x.it"}},
        {{"FullName", "Senza"}},
    };
    QStringList asked;
    ContactSourceFactory() = [&](QWidget *) { return std::make_unique<TMapSource>(items, &asked); };
    // The dialog is built directly and is never shown; AfterCreate has to run before
    // LoadOutlookContacts. BeforeFree and Free close it, and the factory is cleared because it
    // captures locals of this test by reference.
    auto *d = TWinSuperForm::New<TDialogOutLook>(&prg);
    d->AfterCreate();
    ASSERT_TRUE(d->LoadOutlookContacts());
    EXPECT_EQ(asked.join(' '),
              QStringLiteral("1:FullName 1:Email1Address "
                             "2:FullName 2:FirstName 2:Email1Address 2:Email2Address "
                             "3:FullName 3:FirstName 3:FullNameAndCompany 3:LastNameAndFirstName 3:Initials "
                             "3:Email1Address 3:Email2Address 3:Email3Address "
                             "4:FullName 4:Email1Address 4:Email2Address 4:Email3Address"));
    QStringList rows;
    for (int i = 0; i < d->TblOutLook->RecordCount(); ++i)
        rows << d->TblOutLook->Row(i).NickName + QLatin1Char('/') + d->TblOutLook->Row(i).Email;
    EXPECT_EQ(rows, (QStringList{"Piena/uno@x.it", "Nome/due@x.it", "I./tre@x.it"}));
    d->BeforeFree();
    TWinSuperForm::Free(d);
    ContactSourceFactory() = {};
}

} // namespace
