// A large listing of the shared file space, from the command to the explorer's datasets: one
// folder of 1,000, 10,000 and 50,000 files in the stand-in service (on a thread of its own),
// listed through the session and loaded into the explorer, beside one QXmlStreamReader pass
// over the same packet in the same run.
//
// Counters (medians): command_ms (the listing command, reply read and unscrambled), model_ms
// (the packet into the explorer's three datasets and its views), xml_pass_ms (the bare reader
// pass), model_over_pass, and gui_gap_ms: the longest interval of a 10 ms timer of the GUI
// thread during the command, that is the longest time the window went without repainting.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QPixmap>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTimer>
#include <QXmlStreamReader>
#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#define SESSIONTEST_RECORDERS_ONLY
#include "CallWait.h"
#include "SessionTestSupport.h"
#include "ServiceDb.h"
#include "TaveloService.h"
#include "WExplorerTVLO.h"

namespace {

const QString kKey = QStringLiteral("00112233445566778899AABBCCDDEEFF");
const QString kUser = QStringLiteral("bench@example.it");
const QString kPassword = QStringLiteral("pw-bench");
using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double Millis(Clock::time_point From, Clock::time_point To)
{
    return std::chrono::duration<double, std::milli>(To - From).count();
}

// The service with one account whose folder "Bench" holds Files files, and a logged-on
// session to it.
struct TListingBench : servicetest::TSessionScaffold
{
    QTemporaryDir Data;
    std::unique_ptr<TServiceThread> Service;
    QString Error;
    qint64 AccountId = 0;

    bool Start(int Files)
    {
        TServiceOptions options;
        options.DataDir = Data.path();
        options.IntegrityKey = kKey;
        options.Port = 0;
        options.HubPort = 0;
        options.RepeaterPort = 0;
        options.PasswordIterations = 1000;
        try {
            TServiceDb db;
            db.Open(Data.path(), QStringLiteral("bench-setup"));
            const TServiceAccount account =
                db.AddAccount(kUser, kPassword, atUtenteGenerico, false, QStringLiteral("Bench"), 1000);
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
        if (!Session->LogOn(kUser, kPassword, false, QString())) {
            Error = QStringLiteral("the account does not log on");
            return false;
        }
        QString listing;
        if (!Session->ListFolder(listing, QString())) { // makes the personal folder
            Error = QStringLiteral("no listing: ") + Boxes.Texts().join(u'|');
            return false;
        }
        return AddFiles(Files);
    }

    // The files go straight into the service's tables: uploading 50,000 of them would take
    // the whole run.
    bool AddFiles(int Files)
    {
        const QString name = QStringLiteral("bench-fill");
        bool ok = false;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(TServiceDb::DatabasePath(Data.path()));
            db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
            ok = db.open() && Fill(db, Files);
            if (!ok && Error.isEmpty())
                Error = QStringLiteral("the files were not added: ") + db.lastError().text();
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
        return ok;
    }

    bool Fail(const QSqlQuery &Q)
    {
        Error = QStringLiteral("the files were not added: ") + Q.lastError().text();
        return false;
    }

    bool Fill(QSqlDatabase &Db, int Files)
    {
        QSqlQuery q(Db);
        q.prepare(QStringLiteral("SELECT id FROM fs_nodes WHERE owner_id = ? AND parent_id = 0"));
        q.addBindValue(AccountId);
        if (!q.exec() || !q.next())
            return Fail(q);
        const qint64 home = q.value(0).toLongLong();
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        const QString insert = QStringLiteral(
            "INSERT INTO fs_nodes (owner_id, parent_id, name, name_key, is_folder, tipo_file, size, created, modified, info)"
            " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        Db.transaction();
        QSqlQuery f(Db);
        f.prepare(insert);
        for (const QVariant &v : {QVariant(AccountId), QVariant(home), QVariant(QStringLiteral("Bench")),
                                  QVariant(QStringLiteral("bench")), QVariant(1), QVariant(TipoFileFolder), QVariant(0),
                                  QVariant(now), QVariant(now), QVariant(QStringLiteral("cartella"))})
            f.addBindValue(v);
        if (!f.exec())
            return Fail(f);
        const qint64 folder = f.lastInsertId().toLongLong();
        static const char *const kinds[] = {"pdf", "txt", "doc", "xls"};
        QSqlQuery r(Db);
        r.prepare(insert);
        for (int i = 0; i < Files; ++i) {
            const QString file = QStringLiteral("Relazione %1 è pronta.%2").arg(i, 6, 10, QLatin1Char('0')).arg(QLatin1String(kinds[i % 4]));
            for (const QVariant &v : {QVariant(AccountId), QVariant(folder), QVariant(file), QVariant(file.toCaseFolded()),
                                      QVariant(0), QVariant(TipoFileOther), QVariant(1000 + i), QVariant(now - i * 1000),
                                      QVariant(now - i * 1000), QVariant(QStringLiteral("nota %1").arg(i))})
                r.addBindValue(v);
            if (!r.exec())
                return Fail(r);
        }
        return Db.commit();
    }

    ~TListingBench()
    {
        Uninstall();
        if (Service)
            Service->StopService();
    }
};

// One pass of the XML reader over the packet's bytes, every token read.
qsizetype XmlPass(const QByteArray &Packet)
{
    QXmlStreamReader r(Packet);
    qsizetype attributes = 0;
    while (!r.atEnd())
        if (r.readNext() == QXmlStreamReader::StartElement)
            attributes += r.attributes().size();
    return attributes;
}

void BM_ListingIntoTheExplorer(benchmark::State &state)
{
    TListingBench b;
    const int files = int(state.range(0));
    if (!b.Start(files)) {
        state.SkipWithError(b.Error.toStdString().c_str());
        return;
    }
    // Icons as a desktop with an icon theme gives them: the offscreen platform has none, and
    // every file would ask the MIME database again.
    SetFileTypeIconLookup([](QIcon &Icon, const QString &) {
        QPixmap pixmap(16, 16);
        pixmap.fill(Qt::darkBlue);
        Icon = QIcon(pixmap);
        return true;
    });
    TWinExplorerTVLO *w = TWinExplorerTVLO::CreateExplorer(b.Session.get(), emExplorer, QString());
    w->show();
    QCoreApplication::processEvents();

    // The timer stands for the wait window's animation: it keeps running while a command waits.
    QTimer probe;
    probe.setInterval(10);
    AllowTimersDuringServiceCalls(&probe);
    Clock::time_point lastTick;
    double gap = 0;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const Clock::time_point now = Clock::now();
        gap = std::max(gap, Millis(lastTick, now));
        lastTick = now;
    });

    std::vector<double> command, model, pass, gaps;
    qsizetype packetBytes = 0, digits = 0;
    int failures = 0;
    for (auto _ : state) {
        QString listing;
        probe.start();
        gap = 0;
        const auto t0 = Clock::now();
        lastTick = t0;
        const bool ok = b.Session->ListFolder(listing, QString());
        const auto t1 = Clock::now();
        gap = std::max(gap, Millis(lastTick, t1));
        probe.stop();
        w->ApplyListing(listing);
        const auto t2 = Clock::now();
        const QByteArray packet = ToAnsi(listing);
        const auto t3 = Clock::now();
        benchmark::DoNotOptimize(XmlPass(packet));
        const auto t4 = Clock::now();
        failures += ok && w->TblFileXML.RecordCount() >= files ? 0 : 1;
        command.push_back(Millis(t0, t1));
        model.push_back(Millis(t1, t2));
        pass.push_back(Millis(t3, t4));
        gaps.push_back(gap);
        packetBytes = packet.size();
        digits = 16 * packetBytes; // the packet inside the doubly scrambled envelope
        state.PauseTiming();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
    delete w;
    SetFileTypeIconLookup(nullptr);
    const double m = Median(model), p = Median(pass);
    state.counters["command_ms"] = Median(command);
    state.counters["model_ms"] = m;
    state.counters["xml_pass_ms"] = p;
    state.counters["model_over_pass"] = p > 0 ? m / p : 0;
    state.counters["gui_gap_ms"] = *std::max_element(gaps.begin(), gaps.end());
    state.counters["packet_bytes"] = double(packetBytes);
    state.counters["envelope_digits_approx"] = double(digits);
    state.counters["failed_rounds"] = failures;
}
BENCHMARK(BM_ListingIntoTheExplorer)->Arg(1000)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListingIntoTheExplorer)->Arg(10000)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListingIntoTheExplorer)->Arg(50000)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir home;
    for (const char *var : {"XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
        const QString dir = home.path() + QLatin1Char('/') + QString::fromLatin1(var).toLower();
        QDir().mkpath(dir);
        QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv(var, dir.toLocal8Bit());
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
