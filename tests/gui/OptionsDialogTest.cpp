// The options dialog offscreen: the panel masks, what the dialog hands back on "Modifica" and
// on "Annulla", read-only panels and a status that no item has.
#include "TestSupport.h"
#include <QAbstractButton>
#include <QApplication>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>

#include <QTest>

#include "DMProgramma.h"
#include "DlgOptions.h"
#include "HtmlLabel.h"

namespace {

TDialogOptions *OpenDialog()
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *d = qobject_cast<TDialogOptions *>(w); d && d->InModalLoop())
            return d;
    return nullptr;
}

// Runs ExecuteOptions while Script drives the open dialog; the script ends the run.
bool RunOptions(TSetting &Setting, quint8 Visible, quint8 ReadOnly, const std::function<void(TDialogOptions &)> &Script)
{
    bool scripted = false;
    // The zero-delay timer fires once ExecuteOptions is processing events for its modal dialog, so
    // the script runs inside that loop and must end it; if no dialog is found, scripted stays
    // false and the expectation below reports it.
    QTimer::singleShot(0, [&] {
        TDialogOptions *d = OpenDialog();
        if (!d)
            return;
        scripted = true;
        Script(*d);
    });
    // ExecuteOptions returns only after the script has closed the dialog; its result is what
    // RunOptions hands back.
    const bool ok = ExecuteOptions(nullptr, Setting, Visible, ReadOnly);
    EXPECT_TRUE(scripted);
    return ok;
}

TEST(OptionsDialog, InitSettingClearsTheRecord)
{
    // The fields are, in order, NickName, LogOn and Status.
    TSetting s{QStringLiteral("x"), 2, 3};
    InitSetting(s);
    EXPECT_EQ(s.NickName, QString());
    EXPECT_EQ(s.LogOn, 0);
    EXPECT_EQ(s.Status, 0);
}

TEST(OptionsDialog, MasksShowAndEnableExactlyTheirPanels)
{
    struct Case
    {
        quint8 Visible, ReadOnly;
    } cases[] = {{1, 0}, {2, 0}, {4, 0}, {7, 0}, {7, 2}, {5, 5}};
    TSetting s;
    for (const Case &c : cases) {
        TDialogOptions d(nullptr, s, c.Visible, c.ReadOnly);
        // The dialog is shown so that isVisible reflects the mask; a widget that was never shown
        // reports not visible whatever the mask.
        d.show();
        const std::pair<QWidget *, quint8> panels[] = {{d.PnlNickName, 1}, {d.PnlLogOn, 2}, {d.PnlStatus, 4}};
        for (auto [panel, bit] : panels) {
            EXPECT_EQ(panel->isVisible(), (c.Visible & bit) != 0) << panel->objectName().toStdString() << int(c.Visible);
            EXPECT_EQ(panel->isEnabled(), (c.ReadOnly & bit) == 0) << panel->objectName().toStdString() << int(c.ReadOnly);
        }
        EXPECT_TRUE(d.PnlTop->isVisible());
        EXPECT_TRUE(d.PnlOperation->isVisible());
        EXPECT_EQ(d.windowTitle(), QStringLiteral("Configura Tavelo"));
    }
}

TEST(OptionsDialog, LogOnPanelAloneIsNoTallerThanItsPanels)
{
    TSetting s;
    TDialogOptions only(nullptr, s, 2, 0);
    TDialogOptions all(nullptr, s, 7, 0);
    only.show();
    all.show();
    QCoreApplication::processEvents();
    // The sum covers only the blocks shown when the mask is 2. The 40 pixels of slack leave room
    // for margins but not for another panel.
    const int needed = only.RibbonClient->height() + only.PnlTop->height() + only.PnlLogOn->height() +
                       only.PnlOperation->height();
    // Margins and spacings of the two layouts, no room for a hidden panel.
    EXPECT_LE(only.height(), needed + 40);
    // With all three panels, the dialog must be taller by at least half the status panel's height,
    // so a hidden panel takes no room.
    EXPECT_LT(only.height() + all.PnlStatus->height() / 2, all.height());
}

TEST(OptionsDialog, LoadsTheSettingIntoItsEditors)
{
    TSetting s{QStringLiteral("Mario"), 2, 3};
    TDialogOptions d(nullptr, s, 7, 0);
    EXPECT_EQ(d.EdNickName->text(), QStringLiteral("Mario"));
    EXPECT_EQ(d.RGrpLogOn->Value(-1), 2);
    EXPECT_EQ(d.RGrpStatus->Value(-1), 3);
    EXPECT_EQ(d.RGrpLogOn->Box()->title(), QStringLiteral(" Parametri di autenticazione "));
    EXPECT_EQ(d.RGrpStatus->Box()->title(), QStringLiteral("  Stato Utente "));
    // The assertion stops the test before Item reads past the end of the list.
    ASSERT_EQ(d.RGrpLogOn->ItemCount(), 3);
    EXPECT_EQ(d.RGrpLogOn->Item(1)->text(), QStringLiteral("Chiedi sempre \"Nome utente\" e \"Password\" all'avvio"));
    ASSERT_EQ(d.RGrpStatus->ItemCount(), 4);
    EXPECT_EQ(d.RGrpStatus->Item(3)->text(), QStringLiteral("Invisibile"));
}

TEST(OptionsDialog, ModificaReturnsTheEditsOfVisiblePanelsOnly)
{
    TSetting s{QStringLiteral("Mario"), 0, 1};
    // Visible 1 | 4 = 5 hides the log-on panel, so its click must not reach the record.
    const bool ok = RunOptions(s, 1 | 4, 0, [](TDialogOptions &d) {
        d.EdNickName->setText(QStringLiteral("Luigi"));
        d.RGrpStatus->Item(2)->click(); // "Occupato"
        d.RGrpLogOn->Item(2)->click();  // hidden panel: not copied
        d.BtnModifica->click();
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(s.NickName, QStringLiteral("Luigi"));
    // Status items count from 1, so Item(2) gives 3; log-on items count from 0, as the next tests
    // show.
    EXPECT_EQ(s.Status, 3);
    EXPECT_EQ(s.LogOn, 0);
}

TEST(OptionsDialog, AnnullaAndClosingLeaveTheRecordUntouched)
{
    // Both ways of ending without confirming must return false and leave all three fields as they
    // were.
    const std::function<void(TDialogOptions &)> ends[] = {
        [](TDialogOptions &d) { d.BtnAnnulla->click(); },
        [](TDialogOptions &d) { d.close(); },
    };
    for (const auto &end : ends) {
        TSetting s{QStringLiteral("Mario"), 1, 2};
        const bool ok = RunOptions(s, 7, 0, [&](TDialogOptions &d) {
            d.EdNickName->setText(QStringLiteral("Luigi"));
            d.RGrpLogOn->Item(2)->click();
            d.RGrpStatus->Item(3)->click();
            end(d);
        });
        EXPECT_FALSE(ok);
        EXPECT_EQ(s.NickName, QStringLiteral("Mario"));
        EXPECT_EQ(s.LogOn, 1);
        EXPECT_EQ(s.Status, 2);
    }
}

TEST(OptionsDialog, ReadOnlyPanelIsGreyAndCopiedBackUnchanged)
{
    TSetting s{QStringLiteral("Mario"), 1, 2};
    // ReadOnly 1 greys only the nickname panel. Modifica still copies the log-on choice, Item(0)
    // giving 0, but keeps the old nickname.
    const bool ok = RunOptions(s, 7, 1, [](TDialogOptions &d) {
        EXPECT_FALSE(d.EdNickName->isEnabled());
        d.EdNickName->setText(QStringLiteral("Luigi")); // the program may still change it; not copied
        d.RGrpLogOn->Item(0)->click();
        d.BtnModifica->click();
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(s.NickName, QStringLiteral("Mario"));
    EXPECT_EQ(s.LogOn, 0);
    EXPECT_EQ(s.Status, 2);
}

TEST(OptionsDialog, TheNickNameIsConfirmedWithReturnAndLeftWithEscape)
{
    const struct
    {
        Qt::Key Key;
        bool Confirmed;
        const char *NickName;
    } cases[] = {{Qt::Key_Return, true, "AnnaNuova"}, {Qt::Key_Enter, true, "AnnaNuova"}, {Qt::Key_Escape, false, "Anna"}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.Key);
        TSetting s{QStringLiteral("Anna"), 0, 0};
        const bool ok = RunOptions(s, 1, 0, [&](TDialogOptions &D) {
            // What a person types goes where the focus is.
            QWidget *focus = D.focusWidget();
            EXPECT_EQ(focus, D.EdNickName);
            // This fallback sends the keys to the dialog instead of to a null widget when the
            // focus expectation has already failed.
            if (!focus)
                focus = &D;
            // Moving the cursor to the end without selecting makes the typed text append, so
            // "Anna" becomes "AnnaNuova".
            D.EdNickName->end(false);
            QTest::keyClicks(focus, QStringLiteral("Nuova"));
            // Key_Enter is the keypad key, so it is sent with the keypad modifier.
            QTest::keyClick(focus, k.Key, k.Key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
            // If the key left the dialog open, cancelling ends the modal loop so RunOptions
            // returns and the expectations below can report the case.
            if (D.InModalLoop() && D.ModalResult() == mrNone)
                D.SetModalResult(mrCancel); // the key did nothing: the test goes on
        });
        EXPECT_EQ(ok, k.Confirmed);
        EXPECT_EQ(s.NickName, QString::fromUtf8(k.NickName));
    }
}

TEST(OptionsDialog, StatusZeroOpensWithNoItemAndReturnsZero)
{
    TSetting s;
    InitSetting(s);
    // After InitSetting, Status is 0; with only the status panel shown, no item is checked and
    // Modifica hands back 0.
    const bool ok = RunOptions(s, 4, 0, [](TDialogOptions &d) {
        for (int i = 0; i < d.RGrpStatus->ItemCount(); ++i)
            EXPECT_FALSE(d.RGrpStatus->Item(i)->isChecked());
        d.BtnModifica->click();
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(s.Status, 0);
}

TEST(OptionsDialog, ProgramModuleSlotEditsTheLogOnMode)
{
    TPrgParts parts;
    RegisterOptionsDialog(parts);
    // RegisterOptionsDialog must have bound the slot, or the call below could not be made.
    ASSERT_TRUE(bool(parts.ExecuteOptions));
    QString nick = QStringLiteral("n");
    int logOn = 0, status = 4;
    // The slot call below opens the dialog inside its own loop; this timer drives it, as
    // RunOptions does for ExecuteOptions.
    QTimer::singleShot(0, [] {
        if (TDialogOptions *d = OpenDialog()) {
            EXPECT_FALSE(d->PnlNickName->isVisible());
            d->RGrpLogOn->Item(1)->click();
            d->BtnModifica->click();
        }
    });
    // The slot edits the three values in place, with Visible 2 and ReadOnly 0; only logOn may
    // change, and Item(1) gives 1.
    EXPECT_TRUE(parts.ExecuteOptions(nullptr, nick, logOn, status, 2, 0));
    EXPECT_EQ(logOn, 1);
    EXPECT_EQ(nick, QStringLiteral("n"));
    EXPECT_EQ(status, 4);
}

} // namespace
