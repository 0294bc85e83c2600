// The log-on dialog and the remembered log-on, against a fake credential store: the plain
// and the old scrambled form of "LogOnInfo", the migration of an old password into the
// store, "Entra" with and without remembering, and "Annulla".
#include "TestSupport.h"
#include <QCoreApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QMap>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>
#include <functional>

#include "CredentialStore.h"
#include "DMProgramma.h"
#include "DlgLogOnTVLO.h"
#include "HtmlLabel.h"
#include "RegistryStore.h"
#include "TipiTVLO.h"
#include "UrlOpener.h"

namespace {

class TFakeCredentialStore : public ICredentialStore
{
public:
    bool Available = true;
    QMap<QString, QString> Entries;
    int Writes = 0;

    TCredentialResult ReadPassword(const QString &UserName, QString &Password) override
    {
        Password.clear();
        if (!Available)
            return TCredentialResult::crNoStore;
        if (!Entries.contains(UserName))
            return TCredentialResult::crNotFound;
        Password = Entries.value(UserName);
        return TCredentialResult::crNone;
    }
    TCredentialResult WritePassword(const QString &UserName, const QString &Password) override
    {
        ++Writes;
        if (!Available)
            return TCredentialResult::crNoStore;
        Entries[UserName] = Password;
        return TCredentialResult::crNone;
    }
    TCredentialResult DeletePassword(const QString &UserName) override
    {
        if (!Available)
            return TCredentialResult::crNoStore;
        return Entries.remove(UserName) ? TCredentialResult::crNone : TCredentialResult::crNotFound;
    }
};

const QString User = QStringLiteral("mario.rossi@example.com");
const QString Secret = QStringLiteral("Segreta|1 è");

QString OldForm(const QString &UserName, const QString &Password)
{
    return UserName + "|" + FromAnsi(ScrambleText(ToAnsi(Password)));
}

class LogOnDialogTest : public ::testing::Test
{
protected:
    void SetUp() override { SetCredentialStore(&Store); }
    void TearDown() override { SetCredentialStore(nullptr); }

    bool HasInfo() const { return RegistryStore::ValueExists(HKEY_CURRENT_USER, KeyTaveloVersion, "LogOnInfo"); }
    QString Info() const
    {
        QString v;
        RegistryStore::ReadString(HKEY_CURRENT_USER, KeyTaveloVersion, "LogOnInfo", v);
        return v;
    }
    void SetInfo(const QString &Value) { ASSERT_TRUE(RegistryStore::WriteString(HKEY_CURRENT_USER, KeyTaveloVersion, "LogOnInfo", Value)); }

    // Runs the dialog modally; Act runs once it shows. Before may fill the fields first.
    int Run(const std::function<void(TDialogLogOnTVLO *)> &Act,
            const std::function<void(TDialogLogOnTVLO *)> &Before = {})
    {
        auto *dlg = TWinSuperForm::New<TDialogLogOnTVLO>(nullptr, qintptr(0));
        if (Before)
            Before(dlg);
        Shown = {};
        QTimer::singleShot(0, dlg, [&, dlg] {
            Shown = {dlg->EdNomeUtente->text(), dlg->EdPassword->text(), dlg->CkMemorizzaPassword->isChecked()};
            Act(dlg);
        });
        // A dialog that Act left open fails the test instead of hanging it.
        bool leftOpen = false;
        QTimer::singleShot(5000, dlg, [&leftOpen, dlg] {
            leftOpen = true;
            dlg->SetModalResult(mrCancel);
        });
        const int result = dlg->ShowModal();
        EXPECT_FALSE(leftOpen) << "the dialog stayed open";
        TWinSuperForm::Free(dlg);
        QCoreApplication::processEvents();
        return result;
    }

    struct
    {
        QString Name, Password;
        bool Checked = false;
    } Shown;
    TTempRegistry Reg;
    TFakeCredentialStore Store;
};

} // namespace

TEST_F(LogOnDialogTest, LoadLogOnInfoReadsBothFormsAndMovesAnOldPasswordIntoTheStore)
{
    const struct
    {
        const char *Name;
        bool Value;          // "LogOnInfo" written before
        bool Old;            // in the old form
        bool BadScramble;    // its scrambled part cannot be read
        bool InStore;        // the store holds the password beforehand
        bool Available;      // the store works
        bool Password;       // the password comes back
        bool Remembered;
        bool Migrated;       // the store got the password and the value became the plain form
    } cases[] = {
        {"missing", false, false, false, false, true, false, false, false},
        {"plain, stored", true, false, false, true, true, true, true, false},
        {"plain, not stored", true, false, false, false, true, false, false, false},
        {"plain, no store", true, false, false, true, false, false, false, false},
        {"old, store", true, true, false, false, true, true, true, true},
        {"old, no store", true, true, false, false, false, true, true, false},
        {"old, unreadable", true, true, true, false, true, false, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        TTempRegistry reg;
        Store = TFakeCredentialStore();
        Store.Available = c.Available;
        if (c.InStore)
            Store.Entries[User] = Secret;
        QString stored;
        if (c.Value) {
            stored = !c.Old ? User : c.BadScramble ? User + "|12x" : OldForm(User, Secret);
            SetInfo(stored);
        }
        QString name = "x", password = "x";
        bool remembered = !c.Remembered;
        TDialogLogOnTVLO::LoadLogOnInfo(name, password, remembered);
        EXPECT_EQ(name, c.Value ? User : QString());
        EXPECT_EQ(password, c.Password ? Secret : QString());
        EXPECT_EQ(remembered, c.Remembered);
        EXPECT_EQ(HasInfo(), c.Value); // a missing value is not created
        if (c.Value)
            EXPECT_EQ(Info(), c.Migrated ? User : stored);
        if (c.Migrated)
            EXPECT_EQ(Store.Entries.value(User), Secret);
        if (c.Old && !c.Migrated && c.Available)
            EXPECT_TRUE(Store.Entries.isEmpty());
    }
}

TEST_F(LogOnDialogTest, OpensWithTheRememberedLogOnAndTheBoxChecked)
{
    // Nothing remembered: empty fields, and the box checked even when it was cleared.
    Run([](TDialogLogOnTVLO *d) { d->BtnCancel->click(); }, [](TDialogLogOnTVLO *d) { d->CkMemorizzaPassword->setChecked(false); });
    EXPECT_EQ(Shown.Name, QString());
    EXPECT_EQ(Shown.Password, QString());
    EXPECT_TRUE(Shown.Checked);

    SetInfo(User);
    Store.Entries[User] = Secret;
    Run([](TDialogLogOnTVLO *d) { d->BtnCancel->click(); });
    EXPECT_EQ(Shown.Name, User);
    EXPECT_EQ(Shown.Password, Secret);
    EXPECT_EQ(Info(), User);

    // Values handed in by the session stay; "LogOnInfo" is not read.
    Run([](TDialogLogOnTVLO *d) { d->BtnCancel->click(); },
        [](TDialogLogOnTVLO *d) {
            d->EdNomeUtente->setText("luigi@example.it");
            d->EdPassword->setText("typed");
        });
    EXPECT_EQ(Shown.Name, "luigi@example.it");
    EXPECT_EQ(Shown.Password, "typed");
}

TEST_F(LogOnDialogTest, EntraWritesThePlainFormAndStoresOrRemovesThePassword)
{
    // An old form with no store to move it to stays until "Entra".
    Store.Available = false;
    SetInfo(OldForm(User, Secret));
    const QString old = Info();
    QString n, p;
    bool r;
    TDialogLogOnTVLO::LoadLogOnInfo(n, p, r);
    EXPECT_EQ(Info(), old);

    Store.Available = true;
    EXPECT_EQ(Run([](TDialogLogOnTVLO *d) { d->BtnLogon->click(); }), mrOk);
    // The dialog's own read moved it already; "Entra" keeps it so.
    EXPECT_EQ(Shown.Name, User);
    EXPECT_EQ(Shown.Password, Secret);
    EXPECT_EQ(Info(), User);
    EXPECT_EQ(Store.Entries.value(User), Secret);

    // Typed values are taken as they stand, blanks included.
    EXPECT_EQ(Run([](TDialogLogOnTVLO *d) {
                  d->EdNomeUtente->setText(" " + User);
                  d->EdPassword->setText("nuova ");
                  d->BtnLogon->click();
              }),
              mrOk);
    EXPECT_EQ(Info(), " " + User);
    EXPECT_EQ(Store.Entries.value(" " + User), "nuova ");

    // With the box cleared the entry goes, so the automatic log-on finds no password.
    EXPECT_EQ(Run([](TDialogLogOnTVLO *d) {
                  d->EdNomeUtente->setText(User);
                  d->CkMemorizzaPassword->setChecked(false);
                  d->BtnLogon->click();
              }),
              mrOk);
    EXPECT_EQ(Info(), User);
    EXPECT_FALSE(Store.Entries.contains(User));
    TDialogLogOnTVLO::LoadLogOnInfo(n, p, r);
    EXPECT_EQ(n, User);
    EXPECT_EQ(p, QString());
    EXPECT_FALSE(r);

    // A store that fails is not reported: the dialog still closes with OK.
    Store.Available = false;
    EXPECT_EQ(Run([](TDialogLogOnTVLO *d) { d->EdPassword->setText("x"); d->BtnLogon->click(); }), mrOk);
    EXPECT_EQ(Info(), User);
}

// Enter in the password field is "Entra": the dialog closes with OK and keeps what was typed.
TEST_F(LogOnDialogTest, EnterInThePasswordFieldLogsOn)
{
    EXPECT_EQ(Run([](TDialogLogOnTVLO *d) {
                  d->EdNomeUtente->setText(User);
                  d->EdPassword->setFocus();
                  QTest::keyClicks(d->EdPassword, QStringLiteral("Segreta|1"));
                  QTest::keyClick(d->EdPassword, Qt::Key_Return);
              }),
              mrOk);
    EXPECT_EQ(Info(), User);
    EXPECT_EQ(Store.Entries.value(User), QStringLiteral("Segreta|1"));
}

TEST_F(LogOnDialogTest, TypingGoesToThePasswordOnceTheUserNameIsThere)
{
    const struct
    {
        const char *Remembered;
        const char *Typed;
        const char *Name, *Password;
    } cases[] = {// nothing remembered: the user name first
                 {nullptr, "new@example.it", "new@example.it", ""},
                 // remembered, or set with tavelo-config --user: the password is typed
                 {"first@example.it", "Password", "first@example.it", "Password"}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.Typed);
        if (k.Remembered)
            SetInfo(QString::fromUtf8(k.Remembered));
        Store.Entries.clear();
        QString name, password;
        EXPECT_EQ(Run([&](TDialogLogOnTVLO *d) {
                      QWidget *focus = d->focusWidget();
                      ASSERT_NE(focus, nullptr);
                      QTest::keyClicks(focus, QString::fromUtf8(k.Typed));
                      name = d->EdNomeUtente->text();
                      password = d->EdPassword->text();
                      QTest::keyClick(focus, Qt::Key_Escape);
                  }),
                  mrCancel);
        EXPECT_EQ(name, QString::fromUtf8(k.Name));
        EXPECT_EQ(password, QString::fromUtf8(k.Password));
    }
}

TEST_F(LogOnDialogTest, CancelOrClosingWritesNothing)
{
    SetInfo(User);
    Store.Entries[User] = Secret;
    const std::function<void(TDialogLogOnTVLO *)> ways[] = {
        [](TDialogLogOnTVLO *d) { d->BtnCancel->click(); },
        [](TDialogLogOnTVLO *d) { d->close(); },
        [](TDialogLogOnTVLO *d) { QTest::keyClick(d->EdNomeUtente, Qt::Key_Escape); },
    };
    for (const auto &way : ways) {
        EXPECT_EQ(Run([&](TDialogLogOnTVLO *d) {
                      d->EdNomeUtente->setText("altro@example.com");
                      d->CkMemorizzaPassword->setChecked(false);
                      way(d);
                  }),
                  mrCancel);
        EXPECT_EQ(Info(), User);
        EXPECT_EQ(Store.Entries.value(User), Secret);
        EXPECT_EQ(Store.Writes, 0);
    }
}

TEST_F(LogOnDialogTest, IsABorderlessToolWindowKeyedOutByItsPanelColour)
{
    auto *dlg = TWinSuperForm::New<TDialogLogOnTVLO>(nullptr, qintptr(0));
    EXPECT_TRUE(dlg->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_EQ(dlg->windowFlags() & Qt::WindowType_Mask, Qt::Tool);
    EXPECT_EQ(dlg->size(), dlg->PnlMain->size());
    EXPECT_EQ(dlg->PnlMain->palette().color(QPalette::Window), TDialogLogOnTVLO::TransparentColor());
    EXPECT_EQ(dlg->EdPassword->echoMode(), QLineEdit::Password);
    dlg->show();
    QCoreApplication::processEvents();
    // The panel's own pixels are cut away by the mask; the controls stay.
    const QRegion mask = dlg->mask();
    EXPECT_FALSE(mask.isEmpty());
    EXPECT_FALSE(mask.contains(QPoint(1, 1)));
    EXPECT_TRUE(mask.contains(dlg->EdNomeUtente->mapTo(dlg, dlg->EdNomeUtente->rect().center())));
    dlg->hide();
    TWinSuperForm::Free(dlg);
}

TEST_F(LogOnDialogTest, LinksOpenTheServicePagesWhileTheDialogStaysOpen)
{
    struct TOpener : IUrlOpener
    {
        QStringList Urls;
        bool OpenUrl(const QString &Url) override
        {
            Urls << Url;
            return true;
        }
    } opener;
    IUrlOpener *old = SetUrlOpener(&opener);
    TDMPrg prg(nullptr);
    auto *dlg = TWinSuperForm::New<TDialogLogOnTVLO>(&prg, qintptr(0));
    const struct
    {
        THtmlLabel *Label;
        const char *Page;
    } links[] = {
        {dlg->HLblRegistrati, "/CLNT_LNK_NET/LNK_REGISTRAZIONE"},
        {dlg->HLblRecuperaPassword, "/CLNT_LNK_NET/LNK_RECUPERA_ACCOUNT"},
        {dlg->HLblCambiaPassword, "/CLNT_LNK_NET/LNK_CAMBIA_PASSWORD"},
    };
    for (const auto &l : links) {
        opener.Urls.clear();
        emit l.Label->linkActivated(QStringLiteral("page"));
        ASSERT_EQ(opener.Urls.size(), 1) << l.Page;
        EXPECT_TRUE(opener.Urls[0].contains(QString("/Tavelo_SERVER.dll") + l.Page + "?")) << opener.Urls[0].toStdString();
        EXPECT_EQ(dlg->ModalResult(), mrNone);
    }
    TWinSuperForm::Free(dlg);
    SetUrlOpener(old);
}
