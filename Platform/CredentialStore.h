// The platform's protected per-user credential store (the desktop keyring through the Secret
// Service): one password for each user name, under the program's name "Tavelo". Nothing is
// ever kept in plain text in place of a missing store.
#pragma once

#include <QString>

enum class TCredentialResult {
    crNone,     // done
    crNotFound, // no entry of that user name
    crNoStore,  // any other failure: no usable store, so nothing is remembered
    crError     // refused: another store operation is running
};

class ICredentialStore
{
public:
    virtual ~ICredentialStore() = default;
    virtual TCredentialResult ReadPassword(const QString &UserName, QString &Password) = 0;
    // Stores the password for the user name, replacing an earlier one.
    virtual TCredentialResult WritePassword(const QString &UserName, const QString &Password) = 0;
    virtual TCredentialResult DeletePassword(const QString &UserName) = 0;
};

// The store in use: the desktop keyring unless a test set another.
ICredentialStore &CredentialStore();
// Replaces the store in use (not taken over); null restores the desktop keyring.
void SetCredentialStore(ICredentialStore *Store);

// The desktop keyring through QtKeychain. Each operation waits for its job in a local loop
// that lets no user input through; an operation started while another runs is refused with
// crError.
class TKeychainCredentialStore : public ICredentialStore
{
public:
    // Service is the name that the entries go under.
    explicit TKeychainCredentialStore(const QString &Service = QStringLiteral("Tavelo"));
    TCredentialResult ReadPassword(const QString &UserName, QString &Password) override;
    TCredentialResult WritePassword(const QString &UserName, const QString &Password) override;
    TCredentialResult DeletePassword(const QString &UserName) override;

private:
    QString FService;
};
