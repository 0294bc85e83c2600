// The add-contact dialog with a real session against the stand-in service: it invites the
// address it is given, checks the e-mail and asks again after every bad answer, refuses an
// address that is already a contact, and edits the alias of the current contact.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <deque>
#include <optional>

#include "DlgWorkGroupAddUser.h"
#include "GuiTestSupport.h"
#include "ServiceDb.h"
#include "TestSupport.h"

using namespace guitest;

namespace {

// One answer to a dialog: what is typed into the edits (nothing: left as shown), then OK or
// cancel.
using TAnswer = TAddUserAnswer;

// What a dialog showed when it came up.
struct TShown
{
    QString Caption, Email, Alias, OkText;
    bool EmailEnabled;
};

class AddContactDialogTest : public AnnaProgramFixture
{
protected:
    void AnswerDialog(TDialogWorkGroupAddUser *Dlg)
    {
        Shown.push_back({Dlg->windowTitle(), Dlg->EdUserName->text(), Dlg->EdAlias->text(), Dlg->BtnOk->text(),
                         Dlg->EdUserName->isEnabled()});
        FocusOnEmail << (Dlg->focusWidget() == Dlg->EdUserName);
        AnswerAddUser(Dlg, Script);
    }

    // Anna and Bruno invite each other with aliases, so both are contacts.
    void MakeContacts()
    {
        ASSERT_TRUE(A->AddContact(QStringLiteral("bruno@example.it"), QStringLiteral("Brunetto")));
        ASSERT_TRUE(Session->RefreshContacts());
        ASSERT_TRUE(Session->AddContact(QStringLiteral("anna@example.it"), QStringLiteral("Annina")));
        ASSERT_TRUE(A->RefreshContacts());
        ASSERT_TRUE(A->FindContact(QStringLiteral("bruno@example.it")));
        Boxes.Boxes.clear();
    }

    QStringList AliasesOfA()
    {
        QStringList list;
        EXPECT_TRUE(A->GetAliases(list));
        return list;
    }

    std::deque<TAnswer> Script;
    std::vector<TShown> Shown;
    QList<bool> FocusOnEmail;

private:
    // Every dialog that comes up modally is recorded and answered from the script.
    TModalWatcher<TDialogWorkGroupAddUser> FAnswerer{[this](TDialogWorkGroupAddUser *D) { AnswerDialog(D); }};
};

TEST_F(AddContactDialogTest, InvitesTheTrimmedAddressWithTheAliasRule)
{
    // Blanks around the address go; a blank alias becomes the address in brackets.
    Script = {{true, QStringLiteral("  bruno@example.it "), QStringLiteral(" ")}};
    // Empty address and alias arguments make the dialog come up with empty edits, as Shown[0]
    // checks below.
    EXPECT_TRUE(TDialogWorkGroupAddUser::AddWorkGroupUser(PrgA.get(), QString(), QString()));
    // No box of Anna's; Bruno's library, in this process, may already ask him (checked below).
    const QString question = QStringLiteral("Anna (anna@example.it) vuole aggiungerti al suo @crewNet. Accetti?");
    QStringList boxes = Boxes.Texts();
    // Only Bruno's question may be present, since his side may already have raised it; any other
    // text left in the list fails the test and is printed.
    boxes.removeAll(question);
    EXPECT_TRUE(boxes.isEmpty()) << boxes.join('|').toStdString();
    EXPECT_TRUE(AliasesOfA().contains(QStringLiteral("bruno@example.it=[bruno@example.it]")))
        << AliasesOfA().join('|').toStdString();
    // Anna's table shows the invitation sent, with its alias; Bruno's media library asks him.
    EXPECT_TRUE(A->FindContact(QStringLiteral("bruno@example.it")));
    // Current() is the row that FindContact just located, so the status and alias are Bruno's.
    EXPECT_EQ(A->TblWorkGroupUsers.Current()->status, 100);
    EXPECT_EQ(A->ContactAlias(QStringLiteral("bruno@example.it")), QStringLiteral("[bruno@example.it]"));
    // Bruno's question can arrive after the call returns, so the test polls for it rather than
    // checking once.
    EXPECT_TRUE(WaitUntil([&] { return Boxes.Texts().contains(question); }));
    ASSERT_EQ(Shown.size(), 1u);
    EXPECT_EQ(Shown[0].Caption, QStringLiteral("Aggiungi un nuovo utente ..."));
    EXPECT_EQ(Shown[0].OkText, QStringLiteral("Aggiungi"));
    EXPECT_TRUE(Shown[0].EmailEnabled);
    EXPECT_EQ(Shown[0].Email, QString());
    EXPECT_TRUE(FocusOnEmail.value(0));
}

// Both answers leave no contact and make AddWorkGroupUser return false; only IDYES adds the
// confirmation box and one invitation in the outbox.
TEST_F(AddContactDialogTest, AnAddressWithoutAnAccountIsOfferedAnInvitationToRegister)
{
    const QString address = QStringLiteral("nuovo.amico@example.it");
    const QString offer = QStringLiteral("\"nuovo.amico@example.it\" non è iscritto a Tavelo!\rVuoi invitarlo ad iscriversi ora?");
    const QString invited = QStringLiteral("L'Utente è stato invitato ad iscriversi a Tavelo!");
    const struct
    {
        int Answer;
        QStringList Told;
        int Invitations;
    } cases[] = {{IDNO, {offer}, 0}, {IDYES, {offer, invited}, 1}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.Answer);
        // Boxes and script are reset for each case, so the texts and the outbox count belong to
        // this answer alone.
        Boxes.Boxes.clear();
        Boxes.Answers = {k.Answer};
        Script = {{true, address, QStringLiteral("Amico")}};
        EXPECT_FALSE(TDialogWorkGroupAddUser::AddWorkGroupUser(PrgA.get(), QString(), QString()));
        EXPECT_EQ(Boxes.Texts(), k.Told);
        EXPECT_FALSE(A->FindContact(address));
        TServiceDb db;
        db.Open(Options.DataDir, QStringLiteral("test-outbox"));
        int invitations = 0;
        for (const TOutboxMessage &m : db.Outbox())
            invitations += m.Kind == QLatin1String("invito") && m.Recipient == address;
        EXPECT_EQ(invitations, k.Invitations);
    }
}

TEST_F(AddContactDialogTest, TheAliasRule)
{
    const QString e = QStringLiteral("bruno@example.it");
    const struct
    {
        QString Typed, Expected;
    } cases[] = {
        {QString(), QStringLiteral("[bruno@example.it]")},
        {QStringLiteral("   "), QStringLiteral("[bruno@example.it]")},
        {QStringLiteral(" bruno@example.it "), QStringLiteral("[bruno@example.it]")},
        {QStringLiteral("Bruno@example.it"), QStringLiteral("Bruno@example.it")}, // letter case counts
        {QStringLiteral(" Brunetto "), QStringLiteral("Brunetto")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TDialogWorkGroupAddUser::ContactAliasFor(e, c.Typed), c.Expected) << c.Typed.toStdString();
}

// One call asks again after each bad answer: every row is one dialog, what it came up with,
// what was typed, and the message it led to.
TEST_F(AddContactDialogTest, BadAnswersAreToldAndAskedAgainUntilCancel)
{
    // Bruno must already be a contact for the third row's duplicate check to fire.
    MakeContacts();
    const struct
    {
        // ShownEmail and ShownAlias are what the next dialog comes up with. After a missing or
        // malformed address, the e-mail is cleared and the typed alias is kept ("Bru", then
        // "Bru2"). After the duplicate, both are cleared.
        QString ShownEmail, ShownAlias;
        TAnswer Answer;
        QString Box, Caption;
        unsigned Flags;
    } rows[] = {
        {QStringLiteral("x@y"), QStringLiteral("Xy"), {true, QStringLiteral("   "), QStringLiteral("Bru")},
         QStringLiteral("Nessuna e-mail definita!"), QStringLiteral("ERRORE"), MB_ICONERROR},
        {QString(), QStringLiteral("Bru"), {true, QStringLiteral(" abc "), QStringLiteral("Bru2")},
         QStringLiteral("e-mail \" abc \" NON corretta!"), QStringLiteral("ERRORE"), MB_ICONERROR},
        {QString(), QStringLiteral("Bru2"), {true, QStringLiteral(" BRUNO@example.it"), QStringLiteral("Bru3")},
         QStringLiteral("L'e-mail \" BRUNO@example.it\" è già presente in rubrica con ALIAS \"Brunetto\"!"),
         QStringLiteral("ATTENZIONE"), MB_ICONINFORMATION},
        {QString(), QString(), {false, QStringLiteral("anna@example.it"), {}}, QString(), QString(), 0},
    };
    // The four answers are queued for one AddWorkGroupUser call, which reopens the dialog until
    // the last answer cancels it.
    for (const auto &r : rows)
        Script.push_back(r.Answer);
    const QStringList aliasesBefore = AliasesOfA();
    // The call starts with "x@y" and "Xy", which the first dialog shows. It returns false because
    // it ends in a cancel.
    EXPECT_FALSE(TDialogWorkGroupAddUser::AddWorkGroupUser(PrgA.get(), QStringLiteral("x@y"), QStringLiteral("Xy")));
    ASSERT_EQ(Shown.size(), std::size(rows));
    // The cancel raises no box, so there is one box fewer than dialogs.
    ASSERT_EQ(Boxes.Boxes.size(), std::size(rows) - 1);
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(testing::Message() << "dialog " << i);
        EXPECT_EQ(Shown[i].Email, rows[i].ShownEmail);
        EXPECT_EQ(Shown[i].Alias, rows[i].ShownAlias);
        if (i < Boxes.Boxes.size()) {
            EXPECT_EQ(Boxes.Boxes[i].Text, rows[i].Box);
            EXPECT_EQ(Boxes.Boxes[i].Caption, rows[i].Caption);
            // Only the low byte of the flags is compared, which holds the icon constant and the
            // zero OK-button type.
            EXPECT_EQ(Boxes.Boxes[i].Flags & 0xFF, rows[i].Flags);
        }
    }
    // None of the bad answers stored anything, so Anna's aliases are unchanged.
    EXPECT_EQ(AliasesOfA(), aliasesBefore);
}

TEST_F(AddContactDialogTest, CancelAddsNothingAndNoSessionShowsNothing)
{
    // The edits are filled, but the answer is cancel. Nothing must reach Anna's aliases or Bruno's
    // contact table.
    Script = {{false, QStringLiteral("bruno@example.it"), QStringLiteral("Bruno")}};
    EXPECT_FALSE(TDialogWorkGroupAddUser::AddWorkGroupUser(PrgA.get(), QString(), QString()));
    EXPECT_EQ(Shown.size(), 1u);
    EXPECT_TRUE(Boxes.Boxes.empty());
    EXPECT_TRUE(AliasesOfA().isEmpty());
    ASSERT_TRUE(Session->RefreshContacts());
    EXPECT_TRUE(Session->TblWorkGroupUsers.IsEmpty());

    // A program object without a session, and a null one, both make the calls return false without
    // showing any dialog, so Shown stays at the one dialog from above.
    TDMPrg bare(nullptr);
    EXPECT_FALSE(TDialogWorkGroupAddUser::AddWorkGroupUser(&bare, QString(), QString()));
    EXPECT_FALSE(TDialogWorkGroupAddUser::AddWorkGroupUser(nullptr, QString(), QString()));
    EXPECT_FALSE(TDialogWorkGroupAddUser::EditWorkGroupUserAlias(&bare));
    EXPECT_EQ(Shown.size(), 1u);
}

TEST_F(AddContactDialogTest, TheSessionOffersAContactThroughTheDialog)
{
    // InstallSessionWindows gives the session its way to open the dialog; without it,
    // OfferAddContact would have no window to show.
    InstallSessionWindows();
    ASSERT_TRUE(SessionWindows().AddWorkGroupUser);
    TCrewLiveUser bruno;
    bruno.user_id = 2;
    bruno.quisma_id = 2;
    bruno.quisma_username = QStringLiteral("bruno@example.it");
    bruno.ALIAS = QStringLiteral("Brunetto");
    // IDYES answers the box raised before the dialog. The script's empty strings leave the
    // pre-filled edits as they are, so the shown alias "Brunetto" is stored.
    Boxes.Answers = {IDYES};
    Script = {{true, {}, {}}};
    EXPECT_TRUE(A->OfferAddContact(bruno));
    ASSERT_EQ(Shown.size(), 1u);
    EXPECT_EQ(Shown[0].Email, QStringLiteral("bruno@example.it"));
    EXPECT_EQ(Shown[0].Alias, QStringLiteral("Brunetto"));
    EXPECT_TRUE(AliasesOfA().contains(QStringLiteral("bruno@example.it=Brunetto")));
}

TEST_F(AddContactDialogTest, EditsTheAliasOfTheCurrentContact)
{
    MakeContacts();
    const struct
    {
        TAnswer Answer;
        bool Result;
        QString Stored;
    } rows[] = {
        {{false, {}, QStringLiteral("Altro")}, false, QStringLiteral("Brunetto")},  // cancelled
        {{true, {}, QStringLiteral("  ")}, false, QStringLiteral("Brunetto")},     // empty: refused silently
        {{true, {}, QStringLiteral(" Brunetto ")}, false, QStringLiteral("Brunetto")}, // unchanged
        {{true, {}, QStringLiteral(" Bruno B ")}, true, QStringLiteral("Bruno B")},
        {{true, {}, QStringLiteral("bruno@example.it")}, true, QStringLiteral("[bruno@example.it]")},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.Stored.toStdString());
        // Bruno is located again on each pass, because EditWorkGroupUserAlias acts on the current
        // row.
        ASSERT_TRUE(A->FindContact(QStringLiteral("bruno@example.it")));
        const QString before = A->TblWorkGroupUsers.Current()->Alias;
        // Shown is cleared so that index 0 is this row's dialog.
        Shown.clear();
        Script = {r.Answer};
        EXPECT_EQ(TDialogWorkGroupAddUser::EditWorkGroupUserAlias(PrgA.get()), r.Result);
        ASSERT_EQ(Shown.size(), 1u);
        EXPECT_EQ(Shown[0].Caption, QStringLiteral("Modifica \"ALIAS\" di un tuo utente ..."));
        EXPECT_EQ(Shown[0].OkText, QStringLiteral("Modifica"));
        EXPECT_EQ(Shown[0].Email, QStringLiteral("bruno@example.it"));
        EXPECT_FALSE(Shown[0].EmailEnabled);
        EXPECT_EQ(Shown[0].Alias, before);
        EXPECT_EQ(A->TblWorkGroupUsers.Current()->Alias, r.Stored);
        EXPECT_TRUE(AliasesOfA().contains(QStringLiteral("bruno@example.it=") + r.Stored)) << AliasesOfA().join('|').toStdString();
    }
    // Neither a refusal nor a change raises a box.
    EXPECT_TRUE(Boxes.Boxes.empty());
    // The alias editor's focus goes to the alias, as the e-mail is disabled.
    EXPECT_FALSE(FocusOnEmail.last());
}

} // namespace
