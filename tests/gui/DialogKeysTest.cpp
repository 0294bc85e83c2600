// The keys of the dialogs, pressed on the focused field while each dialog runs through its
// own opener: Return and keypad Enter press the dialog's default button (or the focused
// button), Escape its cancel button or ends the modal run with the cancel result; a dialog
// without a default button leaves Return alone, and so does a disabled default button.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <functional>
#include <memory>
#include <vector>

#include "CredentialStore.h"
#include "DlgLogOnTVLO.h"
#include "DlgOptions.h"
#include "DlgOutLook.h"
#include "DlgPermessiTVLO.h"
#include "DlgSetFileName.h"
#include "DlgWorkGroupAddUser.h"
#include "GuiTestSupport.h"
#include "TestSupport.h"
#include "WConnetti.h"

using namespace guitest;

namespace {

// No protected store: the log-on dialog remembers nothing.
class TNoCredentialStore : public ICredentialStore
{
public:
    TCredentialResult ReadPassword(const QString &, QString &Password) override
    {
        Password.clear();
        return TCredentialResult::crNoStore;
    }
    TCredentialResult WritePassword(const QString &, const QString &) override { return TCredentialResult::crNoStore; }
    TCredentialResult DeletePassword(const QString &) override { return TCredentialResult::crNoStore; }
};

struct TKey
{
    Qt::Key Key;
    Qt::KeyboardModifiers Modifiers = Qt::NoModifier;
};
const TKey Return{Qt::Key_Return};
const TKey Enter{Qt::Key_Enter, Qt::KeypadModifier};
const TKey Escape{Qt::Key_Escape};
const TKey CtrlReturn{Qt::Key_Return, Qt::ControlModifier};

// Gives the focus to Field and presses the keys on whatever has the focus, one after the
// other, until the window's modal run has its result.
void PressKeys(TDialogRibbon *Window, QWidget *Field, const std::vector<TKey> &Keys)
{
    const QPointer<TDialogRibbon> window(Window);
    Window->activateWindow();
    Field->setFocus(Qt::OtherFocusReason);
    EXPECT_EQ(Window->focusWidget(), Field);
    for (const TKey &k : Keys) {
        if (!window || (window->InModalLoop() && window->ModalResult() != mrNone))
            break;
        const QPointer<QWidget> focused = window->focusWidget() ? window->focusWidget() : window.data();
        QTest::keyClick(focused.data(), k.Key, k.Modifiers);
        QCoreApplication::processEvents();
    }
}

class DialogKeysTest : public AnnaProgramFixture
{
protected:
    void SetUp() override
    {
        SetCredentialStore(&FNoStore);
        AnnaProgramFixture::SetUp();
    }
    void TearDown() override
    {
        AnnaProgramFixture::TearDown();
        SetCredentialStore(nullptr);
    }

    // Runs the window modally and, unless told otherwise, frees it; its modal result.
    static int RunModal(TDialogRibbon *Window, bool Free = true)
    {
        const QPointer<TDialogRibbon> guard(Window);
        const int result = Window->ShowModal();
        if (!Free)
            return result;
        if (auto *form = qobject_cast<TWinSuperForm *>(guard.data()))
            TWinSuperForm::Free(form);
        else
            delete guard.data();
        QCoreApplication::processEvents();
        return result;
    }

    // The folder record that the permissions dialog edits: Bruno listed, nothing shared.
    static TSharedInfo Folder()
    {
        TSharedInfo s;
        InitSharedInfo(s, QStringLiteral("Tavelo:\\anna@example.it\\Comune\\"));
        s.Users = QStringLiteral("bruno@example.it;");
        return s;
    }

    TModalScript Script;

private:
    TNoCredentialStore FNoStore;
};

} // namespace

TEST_F(DialogKeysTest, ReturnPressesTheDefaultButtonAndEscapeCancels)
{
    using TField = std::function<QWidget *(TDialogRibbon *)>;
    auto logOn = [] { return RunModal(TWinSuperForm::New<TDialogLogOnTVLO>(nullptr, qintptr(0))); };
    auto password = [](TDialogRibbon *w) -> QWidget * {
        auto *d = qobject_cast<TDialogLogOnTVLO *>(w);
        d->EdNomeUtente->setText(QStringLiteral("anna@example.it"));
        d->EdPassword->setText(QStringLiteral("pw-anna"));
        return d->EdPassword;
    };
    auto options = [] {
        TSetting setting;
        InitSetting(setting);
        setting.NickName = QStringLiteral("Anna");
        const bool ok = ExecuteOptions(nullptr, setting, 1, 0);
        // A cancelled run leaves the record as it was.
        EXPECT_EQ(setting.NickName, ok ? QStringLiteral("Annetta") : QStringLiteral("Anna"));
        return int(ok);
    };
    auto nickName = [](TDialogRibbon *w) -> QWidget * {
        auto *d = qobject_cast<TDialogOptions *>(w);
        d->EdNickName->setText(QStringLiteral("Annetta"));
        return d->EdNickName;
    };
    auto fileName = [] {
        auto *d = new TDialogSetFileName();
        d->setWindowTitle(QStringLiteral("Crea Nuova Cartella"));
        return RunModal(d);
    };
    auto name = [](const QString &Text) {
        return [Text](TDialogRibbon *w) -> QWidget * {
            auto *d = qobject_cast<TDialogSetFileName *>(w);
            d->SetFileName(Text);
            return d->EdFileName;
        };
    };
    auto permissions = [this] {
        TSharedInfo shared = Folder();
        return RunModal(new TDialogPermessiTVLO(A, shared));
    };
    // Sharing switched on with the space bar, then the focus on the check box or the grid.
    auto shared = [](bool Grid) {
        return [Grid](TDialogRibbon *w) -> QWidget * {
            auto *d = qobject_cast<TDialogPermessiTVLO *>(w);
            d->CkAbilitaCondivisione->setFocus();
            QTest::keyClick(d->CkAbilitaCondivisione, Qt::Key_Space);
            EXPECT_TRUE(d->CkAbilitaCondivisione->isChecked());
            if (!Grid)
                return d->CkAbilitaCondivisione;
            d->GrdUtenti->setCurrentIndex(d->GrdUtenti->model()->index(0, 0));
            return d->GrdUtenti;
        };
    };
    auto addContact = [this] {
        return int(TDialogWorkGroupAddUser::AddWorkGroupUser(PrgA.get(), QString(), QString()));
    };
    auto alias = [](TDialogRibbon *w) -> QWidget * {
        auto *d = qobject_cast<TDialogWorkGroupAddUser *>(w);
        d->EdUserName->setText(QStringLiteral("bruno@example.it"));
        d->EdAlias->setText(QStringLiteral("Brunetto"));
        return d->EdAlias;
    };
    auto import = [this] { return RunModal(TWinSuperForm::New<TDialogOutLook>(PrgA.get())); };
    auto grid = [](TDialogRibbon *w) -> QWidget * { return qobject_cast<TDialogOutLook *>(w)->GrdOutLook; };

    const struct
    {
        const char *Name;
        std::function<int()> Open; // runs the dialog by its opener: its result
        TField Field;              // fills the shown dialog: the field that gets the focus
        std::vector<TKey> Keys;
        int Expected;
    } cases[] = {
        {"log-on, Return in the password", logOn, password, {Return}, mrOk},
        {"log-on, keypad Enter in the user name",
         logOn, [](TDialogRibbon *w) -> QWidget * { return qobject_cast<TDialogLogOnTVLO *>(w)->EdNomeUtente; }, {Enter}, mrOk},
        {"log-on, Escape in the password", logOn, password, {Escape}, mrCancel},
        {"log-on, Return on the focused Annulla",
         logOn, [](TDialogRibbon *w) -> QWidget * { return qobject_cast<TDialogLogOnTVLO *>(w)->BtnCancel; }, {Return}, mrCancel},
        {"log-on, Ctrl+Return is no Return", logOn, password, {CtrlReturn, Escape}, mrCancel},
        {"options name, Return presses Modifica", options, nickName, {Return}, 1},
        {"options name, Escape presses Annulla", options, nickName, {Escape}, 0},
        {"new folder, Return in the name", fileName, name(QStringLiteral("Nuova cartella")), {Return}, mrOk},
        {"new folder, disabled OK: Return does nothing", fileName, name(QStringLiteral("  ")), {Return, Escape}, mrCancel},
        {"permissions, Return on a check box", permissions, shared(false), {Return}, mrOk},
        {"permissions, Return in the grid", permissions, shared(true), {Return}, mrOk},
        {"permissions, Escape presses Chiudi", permissions, shared(false), {Escape}, mrCancel},
        {"add contact, Return in the alias", addContact, alias, {Return}, 1},
        {"add contact, Escape", addContact, alias, {Escape}, 0},
        {"contact import, Return in the grid", import, grid, {Return}, mrOk},
        {"contact import, Escape", import, grid, {Escape}, mrCancel},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        Script.Then([&c](TDialogRibbon *W) { PressKeys(W, c.Field(W), c.Keys); });
        EXPECT_EQ(c.Open(), c.Expected);
        EXPECT_TRUE(Script.Steps.empty());
        EXPECT_EQ(Script.Cancelled, 0);
        Script.Steps.clear();
        Script.Cancelled = 0;
    }
    // The contact added by Return was invited: Bruno is asked about Anna's invitation.
    WaitUntil([this] { return !Boxes.Boxes.empty(); });
    ASSERT_EQ(Boxes.Boxes.size(), 1u) << Boxes.Texts().join('|').toStdString();
    EXPECT_EQ(Boxes.Boxes[0].Text, QStringLiteral("Anna (anna@example.it) vuole aggiungerti al suo @crewNet. Accetti?"));
}

// The connect window is not modal: Return presses its connect button, which asks for the
// log-on; Escape leaves it as it is.
TEST_F(DialogKeysTest, ReturnInTheConnectWindowLogsOn)
{
    std::unique_ptr<TDMPrg> prg = NewProgram();
    auto *w = static_cast<TWinConnetti *>(CreateWinConnetti(prg.get()));
    w->AfterCreate();
    w->show();
    w->ActionLs->UpdateActions();
    ASSERT_TRUE(w->BtnConnetti->isEnabled());
    PressKeys(w, w->BtnConnetti, {Escape});
    EXPECT_EQ(DialogsShown, 0);
    EXPECT_TRUE(w->isVisible());
    PressKeys(w, w->BtnConnetti, {Return});
    EXPECT_EQ(DialogsShown, 1); // the log-on dialog, cancelled
    w->BeforeFree();
    TWinSuperForm::Free(w);
    prg->DataModuleDestroy();
}

// A multi-line field keeps Return for itself, editable or not: the default button stays
// unpressed and the text gets its new line.
TEST_F(DialogKeysTest, ReturnInAMultiLineFieldIsNotTheDefaultButton)
{
    auto *d = new TDialogRibbon();
    auto *layout = new QVBoxLayout(d->ClientArea());
    auto *note = new QPlainTextEdit(d->ClientArea());
    auto *shown = new QTextEdit(d->ClientArea());
    shown->setReadOnly(true);
    shown->setPlainText(QStringLiteral("Condizioni"));
    auto *ok = new QPushButton(QStringLiteral("OK"), d->ClientArea());
    layout->addWidget(note);
    layout->addWidget(shown);
    layout->addWidget(ok);
    QObject::connect(ok, &QPushButton::clicked, d, [d] { d->SetModalResult(mrOk); });
    d->SetDefaultButton(ok);
    EXPECT_TRUE(ok->isDefault());
    for (QWidget *field : {static_cast<QWidget *>(note), static_cast<QWidget *>(shown)}) {
        Script.Then([field](TDialogRibbon *W) { PressKeys(W, field, {Return, Enter, Escape}); });
        EXPECT_EQ(RunModal(d, false), mrCancel);
    }
    EXPECT_EQ(note->toPlainText(), QStringLiteral("\n\n"));
    delete d;
}
