// Boxes and dialogs under a real window manager: each one shows above the window it is opened
// from, a window that stays on top included, and takes the focus, so that what a person types
// reaches it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QWindow>
#include <optional>

#include "DlgSetFileName.h"
#include "DlgWorkGroupAddUser.h"
#include "GuiTestSupport.h"
#include "MessageBox.h"
#include "WWorkGroup.h"
#include "WmTestSupport.h"

using namespace guitest;
using namespace wmtest;

namespace {

// What a person finds when a window opens over another: whether it stands above it, and
// whether it has the focus (typed text reaches its focused field).
struct TSeen
{
    bool Above = false;
    bool Focused = false;
};

TSeen Look(QWidget *Opened, QWidget *From)
{
    TSeen seen;
    seen.Focused = WaitUntil([&] { return HasTheFocus(Opened); }, 10000);
    seen.Above = StackedAbove(Opened, From);
    return seen;
}

// The box on the screen, once it is up.
QMessageBox *ShownBox()
{
    QList<QMessageBox *> boxes = VisibleWindows<QMessageBox>();
    return boxes.isEmpty() ? nullptr : boxes.constLast();
}

class StackingTest : public AnnaProgramFixture
{
protected:
    void SetUpService() override
    {
        AnnaProgramFixture::SetUpService();
        // The program's own boxes, on the screen.
        FOldBoxes = SetMessageBoxPresenter(QtMessageBoxPresenter());
    }
    void TearDown() override
    {
        SetMessageBoxPresenter(FOldBoxes);
        AnnaProgramFixture::TearDown();
    }

    // Anna and Bruno are contacts.
    void MakeContact()
    {
        ASSERT_TRUE(A->AddContact(QStringLiteral("bruno@example.it"), QStringLiteral("Bruno")));
        ASSERT_TRUE(Session->AddContact(QStringLiteral("anna@example.it"), QStringLiteral("Anna")));
        ASSERT_TRUE(A->RefreshContacts());
        ASSERT_TRUE(A->FindContact(QStringLiteral("bruno@example.it")));
    }

private:
    IMessageBoxPresenter *FOldBoxes = nullptr;
};

TEST_F(StackingTest, TheContactDialogsAndTheirBoxesStandAboveTheStayOnTopContactWindow)
{
    MakeContact();
    struct TCase
    {
        const char *Button;
        TSeen Dialog;
        bool Typed = false;
        bool Handled = false;
    } cases[] = {{"+"}, {"A"}};
    TSeen box;
    bool boxSeen = false;

    TDialogWorkGroup *group = nullptr;
    TCase *current = nullptr;
    bool emptyAnswer = false;
    // The add-contact dialog, as it comes: looked at, typed into, then left.
    TModalWatcher<TDialogWorkGroupAddUser> onDialog([&](TDialogWorkGroupAddUser *Dlg) {
        if (emptyAnswer) {
            // Return with no address: the refusal comes in a box.
            Dlg->EdUserName->clear();
            Dlg->EdAlias->clear();
            WaitUntil([&] { return HasTheFocus(Dlg); }, 10000);
            PressKeys({QStringLiteral("Return")});
            return;
        }
        if (!current) {
            Dlg->SetModalResult(mrCancel);
            return;
        }
        current->Dialog = Look(Dlg, group);
        QLineEdit *field = Dlg->EdUserName->isEnabled() ? Dlg->EdUserName : Dlg->EdAlias;
        const QString before = field->text();
        TypeText(QStringLiteral("zq"));
        current->Typed = WaitUntil([&] { return field->text() == before + QStringLiteral("zq"); }, 5000);
        if (current->Dialog.Focused)
            PressKeys({QStringLiteral("Escape")});
        else
            Dlg->SetModalResult(mrCancel);
        current->Handled = true;
    });
    TShownWatcher<QMessageBox> onBox([&](QMessageBox *B) {
        boxSeen = B->text() == QStringLiteral("Nessuna e-mail definita!");
        box = Look(B, group);
        // The dialog asked again goes with its cancel.
        emptyAnswer = false;
        if (box.Focused)
            PressKeys({QStringLiteral("Return")});
        else
            B->reject();
    });
    TModalWatcher<TDialogWorkGroup> onGroup([&](TDialogWorkGroup *G) {
        group = G;
        WaitUntil([&] { return HasTheFocus(G); }, 10000);
        for (TCase &k : cases) {
            current = &k;
            TVsButton *button = QString::fromLatin1(k.Button) == QLatin1String("+") ? G->BtnAggiungi : G->BtnModifica;
            ClickWidget(button);
            WaitUntil([&] { return k.Handled && VisibleWindows<TDialogWorkGroupAddUser>().isEmpty(); }, 30000);
        }
        current = nullptr;
        // An empty answer to "+" is refused in a box over the contact window.
        emptyAnswer = true;
        ClickWidget(G->BtnAggiungi);
        WaitUntil([&] { return boxSeen && VisibleWindows<TDialogWorkGroupAddUser>().isEmpty(); }, 30000);
        G->SetModalResult(mrOk);
    });

    bool done = false;
    QTimer::singleShot(0, qApp, [&] {
        ShowWorkGroupDialog(PrgA.get());
        done = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return done; }, 120000));
    for (const TCase &k : cases) {
        SCOPED_TRACE(k.Button);
        EXPECT_TRUE(k.Dialog.Above);
        EXPECT_TRUE(k.Dialog.Focused);
        EXPECT_TRUE(k.Typed);
    }
    EXPECT_TRUE(boxSeen);
    EXPECT_TRUE(box.Above);
    EXPECT_TRUE(box.Focused);
}

TEST_F(StackingTest, TheRefusalOfANameStandsAboveTheNameDialog)
{
    auto *dlg = new TDialogSetFileName(nullptr);
    dlg->setWindowTitle(QStringLiteral("Crea Nuova Cartella"));
    TSeen seen;
    bool refused = false, typed = false;
    TShownWatcher<QMessageBox> onBox([&](QMessageBox *B) {
        refused = true;
        seen = Look(B, dlg);
        if (seen.Focused)
            PressKeys({QStringLiteral("Return")});
        else
            B->reject();
    });
    TModalWatcher<TDialogSetFileName> onDialog([&](TDialogSetFileName *D) {
        WaitUntil([&] { return HasTheFocus(D); }, 10000);
        // A name with a character that names may not hold (one that the virtual keyboard has).
        TypeText(QStringLiteral("nuova/cartella"));
        typed = WaitUntil([&] { return D->EdFileName->text() == QStringLiteral("nuova/cartella"); }, 5000);
        PressKeys({QStringLiteral("Return")});
        WaitUntil([&] { return refused && ShownBox() == nullptr; }, 20000);
        D->SetModalResult(mrCancel);
    });
    EXPECT_EQ(dlg->ShowModal(), mrCancel);
    delete dlg;
    EXPECT_TRUE(typed);
    EXPECT_TRUE(refused);
    EXPECT_TRUE(seen.Above);
    EXPECT_TRUE(seen.Focused);
}

} // namespace
