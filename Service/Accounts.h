// The accounts of the stand-in service as the other parts of the service see them.
#pragma once

#include <QList>
#include <QString>
#include <optional>

#include "TipiTVLO.h"

// The longest texts the service takes for an account, so that no record it passes on grows past
// what a client reads in one line: a nickname, a public description, an alias and the name it
// stands for. E-mail names are held to 254 characters by the address check.
constexpr qsizetype kMaxNicknameLength = 256;
constexpr qsizetype kMaxDescriptionLength = 1024;
constexpr qsizetype kMaxAliasLength = 256;

struct TServiceAccount
{
    qint64 Id = 0;
    QString Email;      // the user name the account logs on with (NomeUtente)
    TAuthType Kind = atUtenteGenerico;
    bool Operator = false;
    QString Nickname;
};

class IAccountDirectory
{
public:
    virtual ~IAccountDirectory() = default;
    // Letter case does not count in e-mail names.
    virtual std::optional<TServiceAccount> FindAccount(const QString &Email) const = 0;
    virtual std::optional<TServiceAccount> AccountById(qint64 Id) const = 0;
    virtual QList<TServiceAccount> Accounts() const = 0;
    // The users an account can share its folders with: its contacts, from the service's records.
    virtual QList<TServiceAccount> Contacts(qint64 Id) const = 0;
    // The account has a live session.
    virtual bool IsConnected(qint64 Id) const = 0;
};
