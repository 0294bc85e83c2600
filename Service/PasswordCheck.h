// Password checks of the log-ons, off the service's thread, and the throttling of failed ones.
//
// PBKDF2 costs a sizeable fraction of a second on purpose; on the thread that serves every
// request it would stall the whole service for each log-on. The database stays on the service's
// thread: the salt and hash are read there, the key is derived on a worker, and the outcome is
// handed back to the service's thread.
//
// Failed log-ons are counted per user name (letter case does not count) and per client address.
// After a few failures each further one locks the name or the address for a time that doubles up
// to a cap; a log-on made during a lock is refused with a wrong password's answer, at once and
// without a hash (the lock holds for a name whether or not it has an account, so the answer's
// time tells nothing of the account, and a flood of log-ons during a lock keeps no core busy).
// The lock is looked at again when the check ends, so that many guesses sent at once gain
// nothing once the first of them have locked the name; log-ons that succeed count for nothing,
// however many run at once. A name that has no account is checked against a dummy hash and counted like any other,
// so that neither the time of an answer nor the throttling tells whether an account exists.
//
// The checks wait in a queue per client address, taken in turn, so that many log-ons from one
// address (SOAP or the media hub alike) do not hold up one from another; an address with too
// many checks waiting has its next log-ons refused at once, as during a lock.
#pragma once

#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <deque>
#include <functional>
#include <optional>

#include "Accounts.h"
#include "ServiceOptions.h"

class TServiceDb;

class TLogOnThrottle
{
public:
    explicit TLogOnThrottle(const TLogOnThrottleOptions &Options) : FOptions(Options) {}

    bool Locked(const QString &Name, const QString &Address, qint64 NowMs) const;
    void Failed(const QString &Name, const QString &Address, qint64 NowMs);
    // The name's failures are forgotten; the address keeps its own, so that one good account
    // does not clear the guesses made from there at others.
    void Succeeded(const QString &Name);
    qsizetype Size() const { return FNames.size() + FAddresses.size(); }

private:
    struct TEntry
    {
        int Failures = 0;
        qint64 LockedUntil = 0;
        qint64 Last = 0;
    };
    using TTable = QHash<QString, TEntry>;

    bool IsLocked(const TTable &Table, const QString &Key, qint64 NowMs) const;
    void Count(TTable &Table, const QString &Key, int FreeFailures, qint64 NowMs);
    void Trim(TTable &Table, qint64 NowMs);

    TLogOnThrottleOptions FOptions;
    TTable FNames;
    TTable FAddresses;
};

// The reason of a failed log-on for the service's log.
QString LogOnFailureReason(bool Throttled);

class TPasswordChecker : public QObject
{
public:
    // Called on the checker's thread: the account when the password is right and nothing locks
    // the attempt; Throttled tells a refusal by the lock, for the service's log only.
    using TDone = std::function<void(const std::optional<TServiceAccount> &Account, bool Throttled)>;

    // DummyIterations: the rounds of the dummy hash, those of new passwords.
    TPasswordChecker(TServiceDb &Db, int DummyIterations, const TLogOnThrottleOptions &Throttle,
                     QObject *Parent = nullptr);
    ~TPasswordChecker() override;

    // Reads the account's record now (a database failure raises Exception here, before anything
    // is counted) and calls Done later, on this object's thread. Done is never called once the
    // checker is gone.
    void Check(const QString &Email, const QString &Password, const QHostAddress &Client, TDone Done);

    int Workers() const { return FPool.maxThreadCount(); }
    // Checks waiting or running for one address, at most; those past it are refused.
    static constexpr int kMaxChecksPerAddress = 256;

private:
    void Enqueue(const QString &Address, std::function<void()> Work);
    void StartChecks();
    void CheckEnded(const QString &Address);

    TServiceDb &FDb;
    int FDummyIterations;
    QByteArray FDummySalt;
    TLogOnThrottle FThrottle;
    QThreadPool FPool;
    QHash<QString, std::deque<std::function<void()>>> FWaiting; // per address, oldest first
    QHash<QString, int> FChecks;                                // waiting or running, per address
    QStringList FTurns;                                         // addresses with checks waiting, in turn
    int FRunning = 0;
};
