/*
 * Runs each credential operation as a QtKeychain job and waits for it synchronously, turning the
 * job's error into a TCredentialResult. CredentialStore hands out the store set by
 * SetCredentialStore when there is one, otherwise a single keychain store created on first use.
 * Because waiting spins a local event loop, a shared busy flag lets only one operation run at a
 * time and refuses any that starts meanwhile.
 */
#include "CredentialStore.h"

#include <QEventLoop>
#include <qt6keychain/keychain.h>

namespace {

ICredentialStore *GStore = nullptr;

// One store operation at a time: the jobs' local loops let other events run.
bool GBusy = false;

class TBusyGuard
{
public:
    // Only the guard that found the flag clear owns it and clears it again; a refused nested guard
    // leaves the running operation's flag set.
    TBusyGuard() : FEntered(!GBusy) { GBusy = true; }
    ~TBusyGuard()
    {
        if (FEntered)
            GBusy = false;
    }
    bool Entered() const { return FEntered; }

private:
    bool FEntered;
};

// QtKeychain has no availability test: any failure other than a missing entry counts as no
// usable store.
TCredentialResult ResultOf(QKeychain::Error Error)
{
    switch (Error) {
    case QKeychain::NoError: return TCredentialResult::crNone;
    case QKeychain::EntryNotFound: return TCredentialResult::crNotFound;
    default: return TCredentialResult::crNoStore;
    }
}

// Runs the job to its end in a local loop without user input.
void RunJob(QKeychain::Job &Job)
{
    // The job lives on the caller's stack, so it must not delete itself; with the insecure
    // fallback off, a missing keyring never leads to a plain-text copy.
    Job.setAutoDelete(false);
    Job.setInsecureFallback(false);
    QEventLoop loop;
    bool finished = false;
    QObject::connect(&Job, &QKeychain::Job::finished, &loop, [&] {
        finished = true;
        loop.quit();
    });
    Job.start();
    // The connection is made before start and finished is checked after it, so a job that ended
    // inside start does not leave exec waiting for a signal that has already gone.
    if (!finished)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
}

} // namespace

ICredentialStore &CredentialStore()
{
    static TKeychainCredentialStore keychain;
    return GStore ? *GStore : keychain;
}

void SetCredentialStore(ICredentialStore *Store) { GStore = Store; }

TKeychainCredentialStore::TKeychainCredentialStore(const QString &Service) : FService(Service) {}

TCredentialResult TKeychainCredentialStore::ReadPassword(const QString &UserName, QString &Password)
{
    // Password is left empty for every result but crNone.
    Password.clear();
    TBusyGuard guard;
    if (!guard.Entered())
        return TCredentialResult::crError;
    QKeychain::ReadPasswordJob job(FService);
    job.setKey(UserName);
    RunJob(job);
    const TCredentialResult result = ResultOf(job.error());
    if (result == TCredentialResult::crNone)
        Password = job.textData();
    return result;
}

TCredentialResult TKeychainCredentialStore::WritePassword(const QString &UserName, const QString &Password)
{
    TBusyGuard guard;
    if (!guard.Entered())
        return TCredentialResult::crError;
    QKeychain::WritePasswordJob job(FService);
    job.setKey(UserName);
    job.setTextData(Password);
    RunJob(job);
    return ResultOf(job.error());
}

TCredentialResult TKeychainCredentialStore::DeletePassword(const QString &UserName)
{
    TBusyGuard guard;
    if (!guard.Entered())
        return TCredentialResult::crError;
    QKeychain::DeletePasswordJob job(FService);
    job.setKey(UserName);
    RunJob(job);
    return ResultOf(job.error());
}
