// The service's own records in SQLite: accounts, sessions, aliases, outbox, error log and
// contacts. One instance per database connection; used on the thread that opened it.
#pragma once

#include <QList>
#include <QPair>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariant>
#include <functional>
#include <memory>
#include <optional>

#include "Accounts.h"
#include "SqlExec.h"

struct TOutboxMessage
{
    QString Kind;        // "email" or "invito"
    qint64 SenderId = 0;
    QString SenderEmail;
    QString SenderName;
    QString Recipient;
    QString Subject;
    QString Body;
};

// What a password is checked against.
struct TPasswordRecord
{
    TServiceAccount Account;
    QByteArray Salt;
    QByteArray Hash;
    int Iterations = 0;
};

class TSessionTable;

class TServiceDb : public IAccountDirectory
{
public:
    TServiceDb() = default;
    ~TServiceDb() override;
    TServiceDb(const TServiceDb &) = delete;
    TServiceDb &operator=(const TServiceDb &) = delete;

    // The database file of a data folder.
    static QString DatabasePath(const QString &DataDir);

    // Opens (creating when missing) the database of DataDir under the connection name and
    // creates the tables. Raises Exception when the database cannot be used.
    void Open(const QString &DataDir, const QString &ConnectionName);
    void Close();
    QString ConnectionName() const { return FConnection; }
    QSqlDatabase Database() const;

    // ---- accounts ----
    // Raises Exception when the e-mail is taken (letter case does not count).
    TServiceAccount AddAccount(const QString &Email, const QString &Password, TAuthType Kind, bool Operator,
                               const QString &Nickname, int Iterations);
    // The stored password of an account, for a check made elsewhere; nothing for an unknown name.
    std::optional<TPasswordRecord> PasswordRecord(const QString &Email) const;
    // PBKDF2 (SHA-256, 32 bytes); safe on any thread.
    static QByteArray PasswordHash(const QString &Password, const QByteArray &Salt, int Iterations);
    // A comparison whose time does not depend on where the two differ.
    static bool SameBytes(const QByteArray &A, const QByteArray &B);
    bool TermsAccepted(qint64 AccountId) const;
    void AcceptTerms(qint64 AccountId);

    std::optional<TServiceAccount> FindAccount(const QString &Email) const override;
    std::optional<TServiceAccount> AccountById(qint64 Id) const override;
    QList<TServiceAccount> Accounts() const override;
    QList<TServiceAccount> Contacts(qint64 Id) const override;
    bool IsConnected(qint64 Id) const override;

    // A contact relation between two accounts (both directions).
    void AddContact(qint64 A, qint64 B);

    // ---- sessions ----
    // The live sessions are kept in memory, shared by every connection to the database in this
    // process, so that a full disk stops no log-on and no command; the database holds a copy,
    // read when the first connection opens, so that they outlive a restart. A copy that cannot
    // be written (the disk is full) is told once in the log and written at the session's next
    // renewal that works; a session ended meanwhile leaves the copy at the next write that works.
    // How long a session lives without a command.
    void SetSessionSeconds(int Seconds) { FSessionSeconds = Seconds; }
    // A new session of the account; returns its key (32 hexadecimal digits).
    QString CreateSession(qint64 AccountId);
    // The account of a live session, renewing it; nothing for an unknown or stale key. A session
    // used again within RenewalStepMs keeps the time it has (nothing is written): a session
    // lives SessionSeconds after its last use, and at most that step longer. BeforeWrite, when
    // given, is called before anything is written (a renewal, a stale session removed).
    std::optional<TServiceAccount> UseSession(const QString &Key, const std::function<void()> &BeforeWrite = {});
    static constexpr qint64 RenewalStepMs = 1000;
    // The account of a live session, looked up only: nothing is written.
    std::optional<TServiceAccount> SessionAccount(const QString &Key) const;
    void DeleteSession(const QString &Key);

    // ---- aliases: (user name, alias) in the order they were given ----
    QList<QPair<QString, QString>> Aliases(qint64 AccountId) const;
    void SetAliases(qint64 AccountId, const QList<QPair<QString, QString>> &Aliases);

    // ---- outbox and error log ----
    void AddToOutbox(const TOutboxMessage &M);
    QList<TOutboxMessage> Outbox() const;
    void AddErrorLog(qint64 AccountId, const QString &UserName, const QString &Text);

private:
    TSqlQuery Exec(const QString &Sql, const QList<QVariant> &Binds = {}) const;
    static TServiceAccount AccountFromQuery(const TSqlQuery &Q);
    qint64 StaleBefore() const;
    void LoadSessions();
    // Writes to the sessions' copy; a failure is logged once and changes nothing else.
    void CopySessions(const std::function<void()> &Write);

    QString FConnection;
    int FSessionSeconds = 1800;
    std::shared_ptr<TSessionTable> FSessions;
};
