/*
 * Builds a small dialog for a contact's e-mail address and alias. Two static operations drive it,
 * and each one creates, shows and frees its own dialog instance. AddWorkGroupUser loops: each pass
 * shows a fresh dialog prefilled with the text carried over from the pass before, checks the typed
 * address, and looks for it in the session's contacts. It either adds the contact, or shows why
 * not and goes round again. EditWorkGroupUserAlias shows one dialog with the address locked,
 * writes a changed alias into the session's contact table, and saves. Every dialog is freed
 * through FreeDialog on each path; exceptions are rethrown after the free.
 */
#include "DlgWorkGroupAddUser.h"

#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "DM_ClientTVLO.h"
#include "Funzioni.h"
#include "HtmlLabel.h"
#include "MessageBox.h"
#include "QsEmail.h"
#include "StringRes.h"

namespace {

TDMClientTVLO *SessionOf(TDMPrg *Prg)
{
    // Null when there is no program module, or when its session is not a TDMClientTVLO. Both
    // operations then return false without showing anything.
    return Prg ? dynamic_cast<TDMClientTVLO *>(Prg->Session()) : nullptr;
}

int ShowBox(TDMPrg *Prg, const QString &Text, const QString &Caption, unsigned Flags)
{
    // Prg is not checked here; the callers reach it only after SessionOf has found a session,
    // which implies a non-null Prg.
    return Prg->ShowMessageBox(Text, Caption, Flags);
}

// Builds the dialog and runs its after-create hook.
TDialogWorkGroupAddUser *NewDialog(TDMPrg *Prg)
{
    auto *dlg = TWinSuperForm::New<TDialogWorkGroupAddUser>(Prg);
    // AfterCreate has to run before the dialog is used, just as BeforeFree has to run before Free
    // in FreeDialog.
    dlg->AfterCreate();
    return dlg;
}

void FreeDialog(TDialogWorkGroupAddUser *Dlg)
{
    Dlg->BeforeFree();
    TWinSuperForm::Free(Dlg);
}

} // namespace

TDialogWorkGroupAddUser::TDialogWorkGroupAddUser(TDMPrg *Prg)
    : TWinSuper(Prg, nullptr, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
{
    setObjectName(QStringLiteral("DialogWorkGroupAddUser"));
    auto *area = ClientArea();
    auto *v = new QVBoxLayout(area);
    v->setContentsMargins(10, 4, 10, 10);

    HTMLHeader = new THtmlLabel(area);
    HTMLHeader->setObjectName(QStringLiteral("HTMLHeader"));
    HTMLHeader->SetHTMLText(QStringLiteral(
        "<B><P align=\"right\"><FONT size=\"9\">Gestione contatti @crewNet</FONT>  </P></B>"));
    v->addWidget(HTMLHeader);

    auto *grid = new QGridLayout();
    LblUserName = new QLabel(QStringLiteral("Indirizzo e-mail del contatto:"), area);
    EdUserName = new QLineEdit(area);
    EdUserName->setObjectName(QStringLiteral("EdUserName"));
    EdUserName->setToolTip(QStringLiteral("Indirizzo e-mail del tuo contatto"));
    LblAlias = new QLabel(QStringLiteral("Nome da visualizzare  (ALIAS):"), area);
    EdAlias = new QLineEdit(area);
    EdAlias->setObjectName(QStringLiteral("EdAlias"));
    EdAlias->setToolTip(QStringLiteral("per ALIAS si intende come si vuole identificare l'indirizzo email"));
    grid->addWidget(LblUserName, 0, 0);
    grid->addWidget(EdUserName, 1, 0);
    grid->addWidget(LblAlias, 2, 0);
    grid->addWidget(EdAlias, 3, 0);
    v->addLayout(grid);

    auto *buttons = new QHBoxLayout();
    buttons->addStretch(1);
    BtnOk = new QPushButton(QStringLiteral("Aggiungi"), area);
    BtnOk->setObjectName(QStringLiteral("BtnOk"));
    BtnAnnulla = new QPushButton(QStringLiteral("Annulla"), area);
    BtnAnnulla->setObjectName(QStringLiteral("BtnAnnulla"));
    buttons->addWidget(BtnOk);
    buttons->addWidget(BtnAnnulla);
    v->addLayout(buttons);
    connect(BtnOk, &QPushButton::clicked, this, [this] { SetModalResult(mrOk); });
    connect(BtnAnnulla, &QPushButton::clicked, this, [this] { SetModalResult(mrCancel); });
    SetDefaultButton(BtnOk);
    resize(360, 200);
}

void TDialogWorkGroupAddUser::DoCreate()
{
    TWinSuper::DoCreate();
}

void TDialogWorkGroupAddUser::DoShow()
{
    TWinSuper::DoShow();
    // Centred on the desktop.
    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        // Runs after the base show, so frameGeometry includes the window frame. The window is
        // centred on the full screen geometry.
        QRect r = frameGeometry();
        r.moveCenter(screen->geometry().center());
        move(r.topLeft());
    }
    // In alias editing the address field is disabled, so the focus goes to the alias instead.
    SafeSetFocus(EdUserName->isEnabled() ? EdUserName : EdAlias);
}

QString TDialogWorkGroupAddUser::ContactAliasFor(const QString &Email, const QString &TypedAlias)
{
    const QString alias = TypedAlias.trimmed();
    if (alias.isEmpty())
        return QStringLiteral("[") + Email + QStringLiteral("]");
    if (alias == Email)
        return QStringLiteral("[") + alias + QStringLiteral("]");
    return alias;
}

bool TDialogWorkGroupAddUser::AddWorkGroupUser(TDMPrg *Prg, const QString &Email, const QString &Alias)
{
    TDMClientTVLO *session = SessionOf(Prg);
    if (!session)
        return false;
    // These copies carry the text from one pass to the next, so the user does not retype what was
    // kept.
    QString email = Email, alias = Alias;
    // Each bad answer shows its message and asks again with a fresh dialog.
    for (;;) {
        TDialogWorkGroupAddUser *dlg = NewDialog(Prg);
        bool result = false;
        bool again = false;
        try {
            dlg->setWindowTitle(StringRes::sAggiungiUtente);
            dlg->EdUserName->setText(email);
            dlg->EdAlias->setText(alias);
            if (dlg->ShowModal() == mrOk) {
                const QString typed = dlg->EdUserName->text();
                const QString typedAlias = dlg->EdAlias->text();
                const QString trimmed = typed.trimmed();
                // An empty address keeps the typed alias for the next pass.
                if (trimmed.isEmpty()) {
                    NudgeCursor();
                    ShowBox(Prg, QStringLiteral("Nessuna e-mail definita!"), QStringLiteral("ERRORE"), MB_ICONERROR);
                    dlg->hide();
                    email.clear();
                    alias = typedAlias;
                    again = true;
                } else {
                    ShowHourglass();
                    // The check runs on the trimmed text, while the message quotes the address as
                    // it was typed.
                    if (!IsValidEmail(trimmed)) {
                        NudgeCursor();
                        ShowBox(Prg, StringRes::Format(QStringLiteral("e-mail \"%s\" NON corretta!"), {typed}),
                                QStringLiteral("ERRORE"), MB_ICONERROR);
                        dlg->hide();
                        email.clear();
                        alias = typedAlias;
                        again = true;
                    } else if (session->FindContact(trimmed)) {
                        // The alias in the message is read from the table's current row after
                        // FindContact; with no current row it is shown empty.
                        const TContactRow *row = session->TblWorkGroupUsers.Current();
                        ShowBox(Prg,
                                StringRes::Format(QStringLiteral("L'e-mail \"%s\" è già presente in rubrica con ALIAS \"%s\"!"),
                                                  {typed, row ? row->Alias : QString()}),
                                QStringLiteral("ATTENZIONE"), MB_ICONINFORMATION);
                        dlg->hide();
                        // A duplicate clears both fields for the next pass.
                        email.clear();
                        alias.clear();
                        again = true;
                    } else {
                        // Only this branch can set result. Cancel leaves both result and again
                        // false, so the loop ends with false.
                        result = session->AddContact(trimmed, ContactAliasFor(trimmed, typedAlias));
                    }
                }
            }
        } catch (...) {
            FreeDialog(dlg);
            NudgeCursor();
            throw;
        }
        FreeDialog(dlg);
        NudgeCursor();
        // again is set only by the three bad-answer branches above; any other outcome ends the
        // loop here.
        if (!again)
            return result;
    }
}

bool TDialogWorkGroupAddUser::EditWorkGroupUserAlias(TDMPrg *Prg)
{
    TDMClientTVLO *session = SessionOf(Prg);
    if (!session)
        return false;
    const TContactRow *current = session->TblWorkGroupUsers.Current();
    // With no current contact there is nothing to edit, and no dialog is shown.
    if (!current)
        return false;
    // The address and the old alias are copied before the dialog runs. After the dialog, the row
    // is found again by this address.
    const QString email = current->quisma_username;
    const QString oldAlias = current->Alias;

    TDialogWorkGroupAddUser *dlg = NewDialog(Prg);
    bool result = false;
    try {
        dlg->setWindowTitle(StringRes::sModificaAlias);
        dlg->BtnOk->setText(StringRes::sModifica);
        dlg->EdUserName->setText(email);
        dlg->EdUserName->setEnabled(false);
        dlg->EdAlias->setText(oldAlias);
        if (dlg->ShowModal() == mrOk) {
            const QString typed = dlg->EdAlias->text().trimmed();
            // An emptied alias is ignored, and the operation returns false.
            if (!typed.isEmpty()) {
                ShowHourglass();
                TContactTable &table = session->TblWorkGroupUsers;
                const int index = table.IndexOfUserName(email);
                // If the address is no longer in the table, nothing is written and the result
                // stays false.
                if (index >= 0) {
                    table.SetCurrentIndex(index);
                    TContactRow row = table.Row(index);
                    if (row.Alias != typed) {
                        row.Alias = typed == email ? QStringLiteral("[") + typed + QStringLiteral("]") : typed;
                        table.WriteRow(index, row);
                        // The result is whatever SaveAlias returns, called with two empty strings.
                        result = session->SaveAlias(QString(), QString());
                    }
                }
            }
        }
    } catch (...) {
        NudgeCursor();
        FreeDialog(dlg);
        throw;
    }
    NudgeCursor();
    FreeDialog(dlg);
    return result;
}
