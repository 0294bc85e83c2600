#include "PasswordCheck.h"

#include <QDateTime>
#include <QRandomGenerator>
#include <algorithm>

#include "ServiceDb.h"

namespace {

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// Bounded, so that the table's memory does not grow with the length of what a client sends.
QString nameKey(const QString &Email)
{
    return Email.trimmed().toLower().left(256);
}

// One text per address, whether it came as IPv4 or as IPv4 mapped into IPv6.
QString addressKey(const QHostAddress &Address)
{
    bool v4 = false;
    const quint32 ip4 = Address.toIPv4Address(&v4);
    return v4 ? QHostAddress(ip4).toString() : Address.toString();
}

} // namespace

QString LogOnFailureReason(bool Throttled)
{
    return Throttled ? QStringLiteral("too many failed log-ons, refused during the lock")
                     : QStringLiteral("unknown user or wrong password");
}

// ---- throttle ----

bool TLogOnThrottle::IsLocked(const TTable &Table, const QString &Key, qint64 NowMs) const
{
    const auto it = Table.constFind(Key);
    return it != Table.constEnd() && NowMs < it->LockedUntil;
}

bool TLogOnThrottle::Locked(const QString &Name, const QString &Address, qint64 NowMs) const
{
    return IsLocked(FNames, Name, NowMs) || IsLocked(FAddresses, Address, NowMs);
}

void TLogOnThrottle::Count(TTable &Table, const QString &Key, int FreeFailures, qint64 NowMs)
{
    if (!Table.contains(Key) && Table.size() >= FOptions.MaxEntries)
        Trim(Table, NowMs);
    TEntry &e = Table[Key];
    if (NowMs - e.Last > FOptions.ForgetMs && NowMs >= e.LockedUntil)
        e.Failures = 0; // an old run of failures
    e.Failures = std::min(e.Failures + 1, 1 << 20);
    e.Last = NowMs;
    const int over = e.Failures - FreeFailures;
    if (over > 0) {
        const qint64 lock = FOptions.FirstLockMs << std::min(over - 1, 30);
        e.LockedUntil = std::max(e.LockedUntil, NowMs + std::min(lock, FOptions.MaxLockMs));
    }
}

void TLogOnThrottle::Failed(const QString &Name, const QString &Address, qint64 NowMs)
{
    Count(FNames, Name, FOptions.NameFreeFailures, NowMs);
    Count(FAddresses, Address, FOptions.AddressFreeFailures, NowMs);
}

void TLogOnThrottle::Succeeded(const QString &Name)
{
    FNames.remove(Name);
}

// Drops what no longer counts; when everything still counts, the entries that failed longest
// ago, so that the table stays within its size whatever a client sends.
void TLogOnThrottle::Trim(TTable &Table, qint64 NowMs)
{
    for (auto it = Table.begin(); it != Table.end();)
        if (NowMs - it->Last > FOptions.ForgetMs && NowMs >= it->LockedUntil)
            it = Table.erase(it);
        else
            ++it;
    if (Table.size() < FOptions.MaxEntries)
        return;
    std::vector<qint64> last;
    last.reserve(Table.size());
    for (const TEntry &e : Table)
        last.push_back(e.Last);
    const size_t keep = size_t(FOptions.MaxEntries) * 3 / 4;
    std::nth_element(last.begin(), last.end() - keep, last.end());
    const qint64 cut = *(last.end() - keep);
    for (auto it = Table.begin(); it != Table.end();)
        if (it->Last < cut)
            it = Table.erase(it);
        else
            ++it;
}

// ---- checker ----

TPasswordChecker::TPasswordChecker(TServiceDb &Db, int DummyIterations, const TLogOnThrottleOptions &Throttle,
                                   QObject *Parent)
    : QObject(Parent), FDb(Db), FDummyIterations(std::max(1, DummyIterations)), FThrottle(Throttle)
{
    FDummySalt.resize(16);
    QRandomGenerator::system()->generate(reinterpret_cast<quint32 *>(FDummySalt.data()),
                                         reinterpret_cast<quint32 *>(FDummySalt.data() + FDummySalt.size()));
    FPool.setMaxThreadCount(std::max(2, QThread::idealThreadCount()));
}

TPasswordChecker::~TPasswordChecker()
{
    // Checks not started are dropped; the running ones end, and their outcomes, queued to this
    // object, go with it.
    FPool.clear();
    FPool.waitForDone();
}

void TPasswordChecker::Check(const QString &Email, const QString &Password, const QHostAddress &Client, TDone Done)
{
    std::optional<TPasswordRecord> record = FDb.PasswordRecord(Email);
    const QString name = nameKey(Email);
    const QString address = addressKey(Client);
    const bool locked = FThrottle.Locked(name, address, nowMs());
    if (record && record->Iterations < 1)
        record.reset(); // a damaged record lets nobody in
    const bool real = record.has_value();
    const QByteArray salt = real ? record->Salt : FDummySalt;
    const int iterations = real ? record->Iterations : FDummyIterations;

    if (locked || FChecks.value(address) >= kMaxChecksPerAddress) {
        // Locked, or as many waiting as the address may have: refused without a hash, so that a
        // flood of log-ons during a lock costs nothing, and later, as an outcome comes.
        QMetaObject::invokeMethod(this, [Done = std::move(Done)] { Done(std::nullopt, true); }, Qt::QueuedConnection);
        return;
    }
    // The destructor waits for the running checks, so the worker may use this object; the
    // outcome is queued to it, and dropped with it.
    Enqueue(address, [this, record = std::move(record), real, salt, iterations, Password, name, address,
                      Done = std::move(Done)]() mutable {
        const QByteArray derived = TServiceDb::PasswordHash(Password, salt, iterations);
        const bool match = real && TServiceDb::SameBytes(record->Hash, derived);
        QMetaObject::invokeMethod(
            this,
            [this, record = std::move(record), match, name, address, Done = std::move(Done)] {
                // Locked meanwhile by other attempts' failures: refused, whatever the outcome.
                if (FThrottle.Locked(name, address, nowMs())) {
                    Done(std::nullopt, true);
                } else if (match) {
                    FThrottle.Succeeded(name);
                    Done(record->Account, false);
                } else {
                    FThrottle.Failed(name, address, nowMs());
                    Done(std::nullopt, false);
                }
                CheckEnded(address);
            },
            Qt::QueuedConnection);
    });
}

void TPasswordChecker::Enqueue(const QString &Address, std::function<void()> Work)
{
    ++FChecks[Address];
    std::deque<std::function<void()>> &waiting = FWaiting[Address];
    if (waiting.empty())
        FTurns.append(Address);
    waiting.push_back(std::move(Work));
    StartChecks();
}

// As many checks as there are workers, one address after the other.
void TPasswordChecker::StartChecks()
{
    while (FRunning < FPool.maxThreadCount() && !FTurns.isEmpty()) {
        const QString address = FTurns.takeFirst();
        auto it = FWaiting.find(address);
        std::function<void()> work = std::move(it->front());
        it->pop_front();
        if (it->empty())
            FWaiting.erase(it);
        else
            FTurns.append(address); // its next check after the other addresses' own
        ++FRunning;
        FPool.start(std::move(work));
    }
}

void TPasswordChecker::CheckEnded(const QString &Address)
{
    --FRunning;
    if (--FChecks[Address] <= 0)
        FChecks.remove(Address);
    StartChecks();
}
