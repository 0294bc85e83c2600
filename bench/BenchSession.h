// The stand-in service on a thread of this process with one account whose terms are
// accepted, and a session to it with every window scripted: the set-up of the benchmarks
// that time what the program's session does against the service.
#pragma once

#define SESSIONTEST_RECORDERS_ONLY
#include "SessionTestSupport.h"
#include "ServiceDb.h"
#include "TaveloService.h"

#include <QTemporaryDir>
#include <chrono>
#include <memory>

namespace bench {

inline const QString kKey = QStringLiteral("00112233445566778899AABBCCDDEEFF");
inline const QString kUser = QStringLiteral("bench@example.it");
inline const QString kPassword = QStringLiteral("pw-bench");
using Clock = std::chrono::steady_clock;

template <class TUnit>
double Elapsed(Clock::time_point From, Clock::time_point To)
{
    return std::chrono::duration<double, TUnit>(To - From).count();
}

struct TBenchSession : servicetest::TSessionScaffold
{
    QTemporaryDir Data;
    std::unique_ptr<TServiceThread> Service;
    QString Error;
    qint64 AccountId = 0;

    // Iterations: the PBKDF2 rounds of the account's password and of the service's checks.
    bool StartService(int Iterations)
    {
        TServiceOptions options;
        options.DataDir = Data.path();
        options.IntegrityKey = kKey;
        options.Port = 0;
        options.HubPort = 0;
        options.RepeaterPort = 0;
        options.MediaPort = 0;
        options.PasswordIterations = Iterations;
        try {
            TServiceDb db;
            db.Open(Data.path(), QStringLiteral("bench-setup"));
            const TServiceAccount account =
                db.AddAccount(kUser, kPassword, atUtenteGenerico, false, QStringLiteral("Bench"), Iterations);
            db.AcceptTerms(account.Id);
            AccountId = account.Id;
        } catch (const std::exception &e) {
            Error = QString::fromUtf8(e.what());
            return false;
        }
        Service = std::make_unique<TServiceThread>(options);
        if (!Service->StartService(&Error))
            return false;
        Install(Service->HubPort(), kKey);
        SetIntegrityKey(kKey);
        CreateSession(SessionBaseUrl(Service->Port()));
        return true;
    }

    ~TBenchSession()
    {
        Uninstall();
        if (Service)
            Service->StopService();
    }
};

} // namespace bench
