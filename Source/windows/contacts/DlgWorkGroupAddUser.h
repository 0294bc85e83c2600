// The add-contact dialog: the contact's e-mail address and the name it is shown by (its
// alias). Two class operations use it: adding a contact to the "@crewNet" and changing the
// alias of the contact table's current row. Each asks again with a fresh dialog after a bad
// answer, until the answer is good or the user cancels.
#pragma once

#include <QString>

#include "WSuper.h"

class QLabel;
class QLineEdit;
class QPushButton;
class THtmlLabel;

class TDialogWorkGroupAddUser : public TWinSuper
{
    Q_OBJECT
public:
    explicit TDialogWorkGroupAddUser(TDMPrg *Prg);

    THtmlLabel *HTMLHeader;
    QLabel *LblUserName;
    QLineEdit *EdUserName;
    QLabel *LblAlias;
    QLineEdit *EdAlias;
    QPushButton *BtnOk;
    QPushButton *BtnAnnulla;

    // Asks for a contact, starting from Email and Alias, and adds it through the program
    // module's session; true when it was added.
    static bool AddWorkGroupUser(TDMPrg *Prg, const QString &Email, const QString &Alias);
    // Asks for a new alias of the session's current contact and sends the aliases; true when
    // a changed alias was stored and sent.
    static bool EditWorkGroupUserAlias(TDMPrg *Prg);

    // The alias a contact gets for the typed alias: the trimmed text; empty, it becomes
    // "[" + e-mail + "]", equal to the e-mail (letter case counts) "[" + alias + "]".
    static QString ContactAliasFor(const QString &Email, const QString &TypedAlias);

protected:
    void DoCreate() override;
    void DoShow() override;
};
