// The session's contact group against the stand-in service and its media hub: two accounts
// invite each other, presence changes are announced, aliases go to the service and back,
// contacts are removed after a scripted answer; e-mails and invitations check the address.
#include <gtest/gtest.h>

#include <deque>

#include "../TestSupport.h"
#include "../core/FakeTVLClient.h"
#include "SessionTestSupport.h"
#include "TVLWrapper.h"

using namespace servicetest;

namespace {

// One queued answer for the options dialog: Ok false cancels it, and NickName and Status are
// copied out only when the dialog shows that field.
struct TOptionsAnswer
{
    bool Ok = true;
    QString NickName;
    int Status = 0;
};

// Two programs each hold one session; presence hints and options dialogs reach the test through
// the hooks installed in SetUpService.
class ContactsTest : public SessionFixture
{
protected:
    void AddAccounts() override
    {
        // AddPeople(3) provides the accounts the tests log on with or look up on the service.
        AddPeople(3);
    }

    void SetUpService() override
    {
        SessionFixture::SetUpService();
        // A failed base set-up leaves nothing to hook into, so the hooks are skipped.
        if (HasFailure())
            return;
        // Hints are sorted by the program that raised them, so each session's announcements are
        // checked apart; Longest_ keeps the plain text of the latest hint only.
        SessionWindows().ShowPresenceHint = [this](TDMPrg *Prg, const QString &Rich, const QString &Longest) {
            (Prg == PrgA.get() ? HintsA : HintsB) << Rich;
            Longest_ = Longest;
        };
        PrgA = std::make_unique<TDMPrg>(nullptr);
        PrgB = std::make_unique<TDMPrg>(nullptr);
        // Both programs share one dialog hook and one answer queue, so answers are used in the
        // order the sessions open the dialog.
        for (TDMPrg *prg : {PrgA.get(), PrgB.get()})
            prg->Parts.ExecuteOptions = [this](QWidget *, QString &Nick, int &, int &Status, int Visible, int ReadOnly) {
                // Records the masks as "Visible/ReadOnly"; bit 1 shows the nick name field and bit
                // 4 the status field.
                OptionsShown << QStringLiteral("%1/%2").arg(Visible).arg(ReadOnly);
                // An empty queue acts as a cancelled dialog.
                if (Options_.empty())
                    return false;
                const TOptionsAnswer a = Options_.front();
                Options_.pop_front();
                if (a.Ok) {
                    if (Visible & 1)
                        Nick = a.NickName;
                    if (Visible & 4)
                        Status = a.Status;
                }
                return a.Ok;
            };
    }

    void TearDown() override
    {
        // Sessions are released before the programs they were built with, since each was given its
        // program's raw pointer; the factory is reset so later tests get the normal client.
        A.reset();
        B.reset();
        PrgA.reset();
        PrgB.reset();
        SetTVLClientFactory({});
        SessionFixture::TearDown();
    }

    std::unique_ptr<TDMClientTVLO> LoggedOn(TDMPrg *Prg, const QString &User, const QString &Password)
    {
        auto s = std::make_unique<TDMClientTVLO>(Prg, BaseUrl(), TDMPrg::ProgramAppInfo(), nullptr);
        // On failure the texts of every message box shown are printed, since a failed log-on
        // reports through them.
        EXPECT_TRUE(s->LogOn(User, Password, false, QString())) << Boxes.Texts().join('|').toStdString();
        return s;
    }

    void LogOnBoth()
    {
        A = LoggedOn(PrgA.get(), QStringLiteral("anna@example.it"), QStringLiteral("pw-anna"));
        B = LoggedOn(PrgB.get(), QStringLiteral("bruno@example.it"), QStringLiteral("pw-bruno"));
    }

    // Anna invites Bruno with an alias, Bruno accepts by inviting back.
    void MakeContacts()
    {
        ASSERT_TRUE(A->AddContact(QStringLiteral("bruno@example.it"), QStringLiteral("Brunetto")));
        ASSERT_TRUE(B->RefreshContacts());
        ASSERT_TRUE(B->AddContact(QStringLiteral("anna@example.it"), QStringLiteral("Annina")));
        ASSERT_TRUE(A->RefreshContacts());
    }

    // One entry per table row as user name/alias/status, in table order and joined by spaces; an
    // empty table gives an empty string.
    static QString Rows(const TDMClientTVLO &S)
    {
        QStringList t;
        for (const TContactRow &r : S.TblWorkGroupUsers.Rows())
            t << QStringLiteral("%1/%2/%3").arg(r.quisma_username, r.Alias).arg(r.status);
        return t.join(QLatin1Char(' '));
    }

    // Counts the rows of the service's outbox table, one per invitation or mail sent.
    int OutboxCount() { return Sql(QStringLiteral("SELECT COUNT(*) FROM outbox")).value(0).value(0).toInt(); }

    std::unique_ptr<TDMPrg> PrgA, PrgB;
    std::unique_ptr<TDMClientTVLO> A, B;
    QStringList HintsA, HintsB, OptionsShown;
    QString Longest_;
    std::deque<TOptionsAnswer> Options_;
};

TEST_F(ContactsTest, InviteAcceptPresenceChangeAndRemoval)
{
    LogOnBoth();
    ASSERT_TRUE(A->TblWorkGroupUsers.IsOpen());
    EXPECT_EQ(Rows(*A), QString());
    EXPECT_TRUE(HintsA.isEmpty());

    ASSERT_TRUE(A->AddContact(QStringLiteral("bruno@example.it"), QStringLiteral("Brunetto")));
    // Anna sees the invitation she sent, with the alias she gave: Bruno has an account, so he
    // is listed with the status of an invitation sent, and needs no invitation to register.
    ASSERT_EQ(Rows(*A), QStringLiteral("bruno@example.it/Brunetto/100"));
    // The new row carries the user id the service gave the contact, not a placeholder.
    EXPECT_GT(A->TblWorkGroupUsers.Row(0).user_id, 0);
    // The address is matched without regard to letter case.
    EXPECT_FALSE(A->NeedsInvitation(QStringLiteral("BRUNO@example.it")));
    EXPECT_FALSE(A->IsUnsubscribedContact());
    // Bruno's media library asks him; he accepts.
    Boxes.Boxes.clear();
    Boxes.Answers = {IDYES};
    ASSERT_TRUE(WaitUntil([&] { return !Boxes.Boxes.empty(); }));
    EXPECT_EQ(Boxes.Boxes[0].Text, QStringLiteral("Anna (anna@example.it) vuole aggiungerti al suo @crewNet. Accetti?"));
    // Only the button and icon bits of the flags are compared.
    EXPECT_EQ(Boxes.Boxes[0].Flags & (MB_TYPEMASK | MB_ICONMASK), MB_YESNO | MB_ICONQUESTION);
    ASSERT_TRUE(B->RefreshContacts());
    EXPECT_EQ(Rows(*B), QStringLiteral("anna@example.it/Anna/1"));
    EXPECT_FALSE(B->NeedsInvitation(QStringLiteral("anna@example.it")));

    HintsA.clear();
    // The reload after acceptance shows the contact on line; the hint quotes the alias with HTML
    // entities, while Longest_ holds the plain text.
    ASSERT_TRUE(A->RefreshContacts());
    EXPECT_EQ(Rows(*A), QStringLiteral("bruno@example.it/Brunetto/1"));
    EXPECT_EQ(HintsA, QStringList{QStringLiteral("Utente &quot;Brunetto&quot; In Linea")});
    EXPECT_EQ(Longest_, QStringLiteral("Utente \"Brunetto\" In Linea"));

    // Bruno goes invisible through the options dialog: Anna's next reload announces it.
    Options_.push_back({true, QString(), TTVLWrapper::StatusInvisible});
    // The dialog opens with only the status field visible (mask 4) and editable.
    EXPECT_TRUE(B->ChangeStatus());
    EXPECT_EQ(OptionsShown.last(), QStringLiteral("4/0"));
    EXPECT_EQ(Boxes.Texts().last(), QStringLiteral("Il parametro \"Stato\" è stato modificato con successo"));
    HintsA.clear();
    ASSERT_TRUE(A->RefreshContacts());
    EXPECT_EQ(HintsA, QStringList{QStringLiteral("Utente &quot;Brunetto&quot; DISCONNESSO")});
    // The same status chosen again sends nothing.
    Options_.push_back({true, QString(), TTVLWrapper::StatusInvisible});
    // Choosing the status the session already has returns false and sends nothing.
    EXPECT_FALSE(B->ChangeStatus());
    // Busy is never announced.
    Options_.push_back({true, QString(), TTVLWrapper::StatusBusy});
    EXPECT_TRUE(B->ChangeStatus());
    HintsA.clear();
    ASSERT_TRUE(A->RefreshContacts());
    EXPECT_TRUE(HintsA.isEmpty());

    // Removal: asked first; No keeps the contact, Yes removes it on both sides.
    Boxes.Boxes.clear();
    Boxes.Answers = {IDNO};
    // Answering No returns false and leaves the row as the last reload left it; the question
    // quotes the address as typed, letter case included.
    EXPECT_FALSE(A->DeleteContact(QStringLiteral("BRUNO@example.it")));
    ASSERT_EQ(Boxes.Boxes.size(), 1u);
    EXPECT_EQ(Boxes.Boxes[0].Text, QStringLiteral("Vuoi eliminare l'utente \"Brunetto (BRUNO@example.it)\" dal @crewNet?"));
    EXPECT_EQ(Boxes.Boxes[0].Caption, QStringLiteral("ATTENZIONE"));
    EXPECT_EQ(Boxes.Boxes[0].Flags & 0xFF, MB_YESNO | MB_ICONQUESTION);
    EXPECT_EQ(Rows(*A), QStringLiteral("bruno@example.it/Brunetto/3"));

    Boxes.Boxes.clear();
    Boxes.Answers = {IDYES};
    // Yes removes the contact from both tables, the other side seeing it after its own reload.
    EXPECT_TRUE(A->DeleteContact(QStringLiteral("bruno@example.it")));
    EXPECT_EQ(Boxes.Texts().last(), QStringLiteral("L'Utente \"Brunetto\" è stato eliminato dal @crewNet!"));
    EXPECT_EQ(Rows(*A), QString());
    ASSERT_TRUE(B->RefreshContacts());
    EXPECT_EQ(Rows(*B), QString());

    // Not in the table: nothing asked.
    Boxes.Boxes.clear();
    // An address not in the table returns false without asking and leaves neither reload flag set.
    EXPECT_FALSE(A->DeleteContact(QStringLiteral("carla@example.it")));
    EXPECT_TRUE(Boxes.Boxes.empty());
    EXPECT_EQ(A->StateFlags() & (sfContactsRefresh | sfContactTableRebuild), 0u);
}

TEST_F(ContactsTest, AliasesGoToTheServiceAndBack)
{
    LogOnBoth();
    // An open but empty table: only the given pair; breaks inside an alias are dropped.
    ASSERT_TRUE(A->SaveAlias(QStringLiteral("x@example.it"), QStringLiteral("Ics\r\ny@example.it=Falso")));
    QStringList list;
    ASSERT_TRUE(A->GetAliases(list));
    EXPECT_EQ(list, QStringList{QStringLiteral("x@example.it=Icsy@example.it=Falso")});

    MakeContacts();
    EXPECT_EQ(Rows(*A), QStringLiteral("bruno@example.it/Brunetto/1"));
    // With a contact in the table, the list read back holds only that contact with its new alias;
    // the pair saved before no longer appears.
    ASSERT_TRUE(A->SaveAlias(QStringLiteral("bruno@example.it"), QStringLiteral("Bruno B.")));
    ASSERT_TRUE(A->GetAliases(list));
    EXPECT_EQ(list, QStringList{QStringLiteral("bruno@example.it=Bruno B.")});

    // An alias change alone is not announced; the reload shows the new alias.
    HintsA.clear();
    ASSERT_TRUE(A->RefreshContacts());
    EXPECT_TRUE(HintsA.isEmpty());
    // ContactAlias matches in any letter case and returns the address itself for someone not in
    // the table.
    EXPECT_EQ(A->ContactAlias(QStringLiteral("BRUNO@EXAMPLE.IT")), QStringLiteral("Bruno B."));
    EXPECT_EQ(A->ContactAlias(QStringLiteral("zeta@example.it")), QStringLiteral("zeta@example.it"));
    // ContactUserNames puts the separator after every name, the last one included.
    EXPECT_EQ(A->ContactUserNames(QStringLiteral(";")), QStringLiteral("bruno@example.it;"));

    // Two empty strings re-send the current contacts' aliases.
    ASSERT_TRUE(A->SaveAlias(QString(), QString()));
    ASSERT_TRUE(A->GetAliases(list));
    EXPECT_EQ(list, QStringList{QStringLiteral("bruno@example.it=Bruno B.")});

    // The current row survives a reload and an alias list, found again by user id.
    ASSERT_TRUE(A->FindContact(QStringLiteral("bruno@example.it")));
    const int id = A->TblWorkGroupUsers.Current()->user_id;
    ASSERT_TRUE(A->RefreshContacts());
    A->BuildAliasList(QStringLiteral("q@example.it"), QStringLiteral("Q"));
    ASSERT_NE(A->TblWorkGroupUsers.Current(), nullptr);
    EXPECT_EQ(A->TblWorkGroupUsers.Current()->user_id, id);

    // After log-off the table is closed: no aliases to build.
    ASSERT_TRUE(A->LogOff());
    EXPECT_FALSE(A->TblWorkGroupUsers.IsOpen());
    EXPECT_EQ(A->BuildAliasList(QStringLiteral("q@example.it"), QStringLiteral("Q")), QString());
    EXPECT_EQ(A->ContactUserNames(QStringLiteral(";")), QString());
}

TEST_F(ContactsTest, InvitationsAndMailsCheckTheAddressFirst)
{
    A = LoggedOn(PrgA.get(), QStringLiteral("anna@example.it"), QStringLiteral("pw-anna"));
    const struct
    {
        const char *Address;
        bool Sent;
    } cases[] = {{"abc", false}, {"", false}, {"a b@example.it", false}, {"nuovo@example.it", true}};
    int expected = OutboxCount();
    // Each address goes through Invite and then SendEmail; a rejected one shows a single error box
    // and adds no outbox row, an accepted one adds exactly one.
    for (const auto &c : cases) {
        const QString address = QString::fromUtf8(c.Address);
        for (bool mail : {false, true}) {
            Boxes.Boxes.clear();
            const bool result = mail ? A->SendEmail(address, QStringLiteral("Oggetto"), QStringLiteral("Testo"))
                                     : A->Invite(address, true);
            EXPECT_EQ(result, c.Sent) << c.Address << mail;
            if (c.Sent)
                ++expected;
            EXPECT_EQ(OutboxCount(), expected) << c.Address << mail;
            if (!c.Sent) {
                ASSERT_EQ(Boxes.Boxes.size(), 1u);
                EXPECT_EQ(Boxes.Boxes[0].Text, QStringLiteral("E-mail \"%1\" NON è formalmente corretta!").arg(address));
                EXPECT_EQ(Boxes.Boxes[0].Caption, QStringLiteral("ERRORE"));
            } else if (!mail) {
                ASSERT_FALSE(Boxes.Boxes.empty());
                EXPECT_EQ(Boxes.Boxes.back().Text, QStringLiteral("L'Utente è stato invitato ad iscriversi a Tavelo!"));
                // The low flag byte is the question icon alone, so the button type is MB_OK, whose
                // value is zero.
                EXPECT_EQ(Boxes.Boxes.back().Flags & 0xFF, MB_ICONQUESTION);
            }
        }
    }
    // Only the well-formed address got through: one invitation, then one mail.
    const QList<QVariantList> mails = Sql(QStringLiteral("SELECT kind, recipient, subject FROM outbox ORDER BY id"));
    ASSERT_EQ(mails.size(), 2);
    EXPECT_EQ(mails[0].value(0).toString(), QStringLiteral("invito"));
    EXPECT_EQ(mails[1].value(2).toString(), QStringLiteral("Oggetto"));

    // Asking to invite a contact asks nothing; someone unknown is asked about.
    Boxes.Boxes.clear();
    // Someone not in the table is asked about before being invited; No sends nothing.
    Boxes.Answers = {IDNO};
    A->AskInvite(QStringLiteral("sconosciuto@example.it"));
    ASSERT_EQ(Boxes.Boxes.size(), 1u);
    EXPECT_EQ(Boxes.Boxes[0].Text,
              QStringLiteral("\"sconosciuto@example.it\" non è iscritto a Tavelo!\rVuoi invitarlo ad iscriversi ora?"));
    EXPECT_EQ(OutboxCount(), expected);
}

TEST_F(ContactsTest, SenderNamesAndOfferingAContact)
{
    LogOnBoth();
    MakeContacts();
    // The records below differ in one field each, so every case picks one rule of SenderName.
    TCrewLiveUser bruno;
    bruno.user_id = 2;
    bruno.quisma_id = 2;
    bruno.quisma_username = QStringLiteral("bruno@example.it");
    bruno.public_description = QStringLiteral("Supporto");
    TCrewLiveUser service = bruno;
    service.user_type = 1;
    TCrewLiveUser noAccount = bruno;
    noAccount.quisma_id = -1;
    TCrewLiveUser carla;
    carla.user_id = 3;
    carla.quisma_id = 3;
    carla.quisma_username = QStringLiteral("carla@example.it");
    carla.ALIAS = QStringLiteral("Carletta");
    TCrewLiveUser unknown = carla;
    unknown.quisma_username = QStringLiteral("nessuno@example.it");

    // SenderName gives the public description for a service user (user_type 1) or a record without
    // an account id, the table alias for a contact, the service's name for a known non-contact,
    // and the user name when the service does not know it.
    const struct
    {
        const char *Name;
        TCrewLiveUser User;
        QString Expected;
    } cases[] = {{"a service user, even when a contact", service, QStringLiteral("Supporto")},
                 {"no maker account", noAccount, QStringLiteral("Supporto")},
                 {"a contact", bruno, QStringLiteral("Brunetto")},
                 {"not a contact: the service's name", carla, QStringLiteral("Carla")},
                 {"unknown to the service", unknown, QStringLiteral("nessuno@example.it")}};
    for (const auto &c : cases)
        EXPECT_EQ(A->SenderName(c.User), c.Expected) << c.Name;
    // A service user cannot be invited; a known non-contact can.
    EXPECT_FALSE(A->CanInvite(service));
    EXPECT_TRUE(A->CanInvite(carla));

    // Offering: nothing for contacts and service users; the add-contact dialog when wanted.
    Boxes.Boxes.clear();
    // Contacts and service users are not offered, and no box is shown.
    EXPECT_FALSE(A->OfferAddContact(bruno));
    EXPECT_FALSE(A->OfferAddContact(service));
    EXPECT_TRUE(Boxes.Boxes.empty());
    Boxes.Answers = {IDYES};
    // The question names the user by the record's ALIAS; Yes with no add-contact hook installed
    // adds nothing, and the call returns false.
    EXPECT_FALSE(A->OfferAddContact(carla)); // no dialog installed: nothing added
    ASSERT_EQ(Boxes.Boxes.size(), 1u);
    EXPECT_EQ(Boxes.Boxes[0].Text,
              QStringLiteral("\"Carletta\" non è presente nella tua rubrica dei contatti di Tavelo!\r\rVuoi aggiungerlo ora?"));
    QStringList dialog;
    // The hook receives the user name and alias, and its result becomes OfferAddContact's result.
    SessionWindows().AddWorkGroupUser = [&](TDMPrg *, const QString &User, const QString &Alias) {
        dialog << User + QLatin1Char('/') + Alias;
        return A->AddContact(User, Alias);
    };
    Boxes.Answers = {IDYES};
    EXPECT_TRUE(A->OfferAddContact(carla));
    EXPECT_EQ(dialog, QStringList{QStringLiteral("carla@example.it/Carletta")});
}

TEST_F(ContactsTest, OwnNickName)
{
    A = LoggedOn(PrgA.get(), QStringLiteral("anna@example.it"), QStringLiteral("pw-anna"));
    // Cancelled, or unchanged: nothing sent.
    Options_ = {{false, QStringLiteral("X"), 0}, {true, A->OwnUser().nickname, 0}};
    EXPECT_FALSE(A->RenameNickName());
    EXPECT_FALSE(A->RenameNickName());
    EXPECT_EQ(OptionsShown, (QStringList{"1/0", "1/0"}));
    Boxes.Boxes.clear();
    Options_ = {{true, QStringLiteral("Annetta"), 0}};
    // A new nick name is sent, stored in the session's own user record and confirmed with one
    // message, while AuthInfo's description stays empty.
    EXPECT_TRUE(A->RenameNickName());
    EXPECT_EQ(A->OwnUser().nickname, QStringLiteral("Annetta"));
    EXPECT_EQ(A->AuthInfo().Description, QString());
    EXPECT_EQ(Boxes.Texts(), QStringList{QStringLiteral("NickName modificato con successo")});
    // The media library now gives the new nick name to others.
    QString info;
    // Reading the user back through the wrapper shows that the service now holds the new nick
    // name.
    ASSERT_TRUE(A->Wrapper()->GetUserInfoByName(QStringLiteral("anna@example.it"), info));
    TCrewLiveUser me;
    CrewLiveUserFromXML(me, info);
    EXPECT_EQ(me.nickname, QStringLiteral("Annetta"));
}

// A library whose contacts come from a script, for what the hub cannot be made to do.
class ContactsFakeLibraryTest : public ContactsTest
{
protected:
    // The factory is installed before the session is built, so the session gets the scripted
    // client; Fake only points at it, the session owning it, and the session is never logged on.
    void SetUp() override
    {
        ContactsTest::SetUp();
        if (HasFailure())
            return;
        SetTVLClientFactory([this] {
            auto c = std::make_unique<FakeTVLClient>();
            Fake = c.get();
            return c;
        });
        A = std::make_unique<TDMClientTVLO>(PrgA.get(), BaseUrl(), TDMPrg::ProgramAppInfo(), nullptr);
        ASSERT_NE(Fake, nullptr);
    }

    void Contacts(const QString &Relation)
    {
        // A reload calls GetContactsPart1 and GetContactsPart2; both are scripted to succeed, the
        // first returning the relation text.
        Fake->Script(QStringLiteral("GetContactsPart1"), true, Relation);
        Fake->Script(QStringLiteral("GetContactsPart2"), true, QStringLiteral("<TVLSUBSCRIPTION/>"));
    }

    // Each reload calls GetContactsPart1 once, so its count is the number of reloads run.
    int Loads() const { return int(Fake->Methods().count(QStringLiteral("GetContactsPart1"))); }

    FakeTVLClient *Fake = nullptr;
};

QString Relation(int StatusA, int StatusB)
{
    // Two contacts, ids 11 and 12, with the given statuses; the first nick name is escaped in the
    // XML and reads back with angle brackets.
    return QStringLiteral("<TVLRELATION relation_type=\"0\" relation_status=\"1\">"
                          "<C user_id=\"11\" nickname=\"&lt;Uno&gt;\" status=\"%1\"><A quisma_id=\"11\" quisma_username=\"uno@x.it\"/></C>"
                          "<C user_id=\"12\" nickname=\"Due\" status=\"%2\"><A quisma_id=\"12\" quisma_username=\"due@x.it\"/></C>"
                          "</TVLRELATION>")
        .arg(StatusA)
        .arg(StatusB);
}

TEST_F(ContactsFakeLibraryTest, FirstLoadAnnouncesWhoIsOnLineAndLaterChangesInReverseOrder)
{
    // The first load announces only the contacts that are on line, the nick name escaped again for
    // the hint.
    Contacts(Relation(1, 0));
    ASSERT_TRUE(A->RefreshContacts());
    EXPECT_EQ(HintsA, QStringList{QStringLiteral("Utente &quot;&lt;Uno&gt;&quot; In Linea")});
    HintsA.clear();
    Contacts(Relation(0, 1));
    ASSERT_TRUE(A->RefreshContacts());
    // Later loads announce every change, joined with <BR> in reverse table order, so contact 12
    // comes first.
    EXPECT_EQ(HintsA, QStringList{QStringLiteral("Utente &quot;Due&quot; In Linea<BR>Utente &quot;&lt;Uno&gt;&quot; DISCONNESSO")});
    // The library failing: the table stays open and empty, nothing is announced.
    HintsA.clear();
    // A failed call leaves the table open and empty, and nothing is announced.
    Fake->Script(QStringLiteral("GetContactsPart1"), false);
    EXPECT_FALSE(A->RefreshContacts());
    EXPECT_TRUE(A->TblWorkGroupUsers.IsOpen());
    EXPECT_EQ(A->TblWorkGroupUsers.RecordCount(), 0);
    EXPECT_TRUE(HintsA.isEmpty());
    // Unreadable text: no rows.
    Contacts(QStringLiteral("<TVLRELATION>"));
    EXPECT_FALSE(A->RefreshContacts());
    EXPECT_EQ(A->TblWorkGroupUsers.RecordCount(), 0);
}

TEST_F(ContactsFakeLibraryTest, AReloadAskedForDuringAReloadRunsOnceMoreAtItsEnd)
{
    Contacts(Relation(1, 1));
    int nested = 0;
    // The observer runs inside each GetContactsPart1 call, while the refresh flag is set, so the
    // calls it makes only ask for another run.
    Fake->Observer = [&](const TFakeTVLCall &Call) {
        if (Call.Method == u"GetContactsPart1" && nested < 2) {
            ++nested;
            EXPECT_NE(A->StateFlags() & sfContactsRefresh, 0u);
            // Two requests while one runs make one more run, not a nested one.
            A->RefreshContacts();
            A->RefreshContacts();
        }
    };
    ASSERT_TRUE(A->RefreshContacts());
    EXPECT_EQ(Loads(), 3);
    EXPECT_EQ(nested, 2);
    // When the runs end both flags are cleared and the table's controls are enabled again.
    EXPECT_EQ(A->StateFlags() & (sfContactsRefresh | sfContactTableRebuild), 0u);
    EXPECT_EQ(A->TblWorkGroupUsers.RecordCount(), 2);
    EXPECT_FALSE(A->TblWorkGroupUsers.ControlsDisabled());
}

TEST_F(ContactsFakeLibraryTest, ALibraryExceptionLeavesNoFlagSetAndTheCurrentRowIsKept)
{
    Contacts(Relation(1, 1));
    ASSERT_TRUE(A->RefreshContacts());
    // The current row is found again by user id after a reload that changes every row.
    ASSERT_TRUE(A->FindContact(QStringLiteral("UNO@x.it")));
    Contacts(Relation(0, 0));
    // Every row's status changes, yet the current row is found again by user id 11.
    ASSERT_TRUE(A->RefreshContacts());
    ASSERT_NE(A->TblWorkGroupUsers.Current(), nullptr);
    EXPECT_EQ(A->TblWorkGroupUsers.Current()->user_id, 11);

    // The second library call now throws; the reload returns false and shows the exception's text
    // in a message box.
    Fake->ScriptRaise(QStringLiteral("GetContactsPart2"), QStringLiteral("libreria guasta"));
    Boxes.Boxes.clear();
    EXPECT_FALSE(A->RefreshContacts());
    EXPECT_TRUE(Boxes.Texts().contains(QStringLiteral("libreria guasta")));
    // Neither flag stays set and the controls are enabled, so the reload after this one runs
    // normally.
    EXPECT_EQ(A->StateFlags() & (sfContactsRefresh | sfContactTableRebuild), 0u);
    EXPECT_FALSE(A->TblWorkGroupUsers.ControlsDisabled());
    // The next reload runs normally.
    Contacts(Relation(1, 1));
    ASSERT_TRUE(A->RefreshContacts());
    EXPECT_EQ(A->TblWorkGroupUsers.RecordCount(), 2);
}

} // namespace
