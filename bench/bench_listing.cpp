// A large listing of the shared file space, from the command to the explorer's datasets: one
// folder of 1,000, 10,000, 50,000 and 100,000 files in the stand-in service (on a thread of its own),
// listed through the session and loaded into the explorer, beside one QXmlStreamReader pass
// over the same packet in the same run.
//
// Counters (medians): command_ms (the listing command, reply read and unscrambled), model_ms
// (the packet into the explorer's three datasets and its views), xml_pass_ms (the bare reader
// pass), model_over_pass, and gui_gap_ms: the longest interval of a 10 ms timer of the GUI
// thread during the command, that is the longest time the window went without repainting;
// peak_rss_MB, the process's peak resident memory once the size has run (the sizes run from
// small to large, so that it is the peak of the largest listing so far, the service's share
// included).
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

#include "BenchMain.h"
#include "BenchSession.h"
#include "CallWait.h"
#include "WExplorerTVLO.h"

namespace {

using namespace bench;

double Millis(Clock::time_point From, Clock::time_point To)
{
    return Elapsed<std::milli>(From, To);
}

// The service with one account whose folder "Bench" holds Files files, and a logged-on
// session to it.
struct TListingBench : TBenchSession
{
    bool Start(int Files)
    {
        if (!StartService(1000))
            return false;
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
    state.counters["peak_rss_MB"] = double(PeakRssKB()) / 1024.0;
}
BENCHMARK(BM_ListingIntoTheExplorer)->Arg(1000)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListingIntoTheExplorer)->Arg(10000)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListingIntoTheExplorer)->Arg(50000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListingIntoTheExplorer)->Arg(100000)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    return RunBenchmarks<QApplication>(argc, argv, true);
}
