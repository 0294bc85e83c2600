// A large listing of the shared file space, from the command to the explorer's datasets: one
// folder of 10,000, 100,000 and 120,000 files in the stand-in service (on a thread of its own),
// listed through the session and loaded into the explorer, beside a pugixml parse of the same
// packet in the same run; then what a person does with the "@crewDrive" window at that size.
//
// Counters (medians, but the gaps): command_ms (the listing command, reply read and
// unscrambled), model_ms (the listing text read into the explorer's three datasets and its
// views, ApplyListing), pugixml_ms (the baseline: pugixml parsing the packet's bytes),
// model_over_pugixml; the gaps, each the longest time the GUI thread went without serving a
// 10 ms timer (the wait window's animation, which also runs while a command waits), that is
// the longest time the window went without repainting: gui_gap_ms over the listing command
// and ApplyListing, then open_gap_ms (the window shown, its listing loaded), folder_gap_ms (the
// big folder made current), refresh_gap_ms ("Aggiorna" in the big folder), sort_gap_ms (the
// file list sorted by name, then by size), drop_gap_ms (a small file dropped into the big
// folder: its upload and the reload after it); reply_MB, the listing as it travels (the packet
// inside the doubly scrambled envelope, sixteen digits a byte); wire_MB, the reply as it
// really travels (the packet escaped inside the element first, so more than that); the
// yardstick of the command, raw_socket_ms, the same number of bytes written over a loopback TCP
// socket and read at its other end, and command_over_raw; peak_rss_MB, the process's peak resident memory once
// the size has run (the sizes run from small to large, so that it is the peak of the largest
// listing so far, the service's share included), and peak_over_reply.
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
#include <QFile>
#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include <pugixml.hpp>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "BenchMain.h"
#include "BenchSession.h"
#include "CallWait.h"
#include "WExplorerTVLO.h"
#include "WSDLTavelo.h"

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

// The longest time between two ticks of a 10 ms timer of the GUI thread, from Start to Stop
// (the edges count as ticks).
struct TGapProbe
{
    QTimer Timer;
    Clock::time_point Last;
    double Gap = 0;

    TGapProbe()
    {
        Timer.setInterval(10);
        // The timer stands for the wait window's animation: it keeps running while a command waits.
        AllowTimersDuringServiceCalls(&Timer);
        QObject::connect(&Timer, &QTimer::timeout, [this] { Tick(); });
    }
    void Tick()
    {
        const Clock::time_point now = Clock::now();
        Gap = std::max(Gap, Millis(Last, now));
        Last = now;
    }
    void Start()
    {
        Gap = 0;
        Last = Clock::now();
        Timer.start();
    }
    double Stop()
    {
        Tick();
        Timer.stop();
        return Gap;
    }
    // The gap of one piece of work.
    template <class TWork>
    double Of(TWork Work)
    {
        Start();
        Work();
        return Stop();
    }
};

// The yardstick of the command: the same number of bytes as its reply, written by one thread
// to a loopback TCP socket and read whole by another, each through a buffer of its own used
// again and again. Milliseconds, or a negative number when the socket could not be set up.
double RawSocketMs(qint64 Bytes)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 || ::listen(listener, 1) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr *>(&at), &length) != 0) {
        if (listener >= 0)
            ::close(listener);
        return -1;
    }
    const int reader = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(reader, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0) {
        ::close(reader);
        ::close(listener);
        return -1;
    }
    const int writer = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    const auto t0 = Clock::now();
    std::thread send([writer, Bytes] {
        std::vector<char> piece(1 << 20, '7');
        for (qint64 left = Bytes; left > 0;) {
            const ssize_t n = ::write(writer, piece.data(), size_t(std::min<qint64>(left, qint64(piece.size()))));
            if (n <= 0)
                break;
            left -= n;
        }
        ::close(writer);
    });
    std::vector<char> piece(1 << 20);
    qint64 got = 0;
    for (ssize_t n; (n = ::read(reader, piece.data(), piece.size())) > 0;)
        got += n;
    send.join();
    const auto t1 = Clock::now();
    ::close(reader);
    return got == Bytes ? Millis(t0, t1) : -1;
}

double Max(const std::vector<double> &V)
{
    return V.empty() ? 0 : *std::max_element(V.begin(), V.end());
}

void BM_ListingIntoTheExplorer(benchmark::State &state)
{
    TListingBench b;
    const int files = int(state.range(0));
    // On a busy machine the service takes longer than a minute to answer the largest listing.
    SetSOAPInactivityTimeout(600000);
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
    QTemporaryDir drops;
    const QString bigFolder = QStringLiteral("Tavelo:\\%1\\Bench\\").arg(kUser);
    TGapProbe probe;

    std::vector<double> command, model, baseline, raw, gaps, open, folder, refresh, sort, drop;
    qsizetype packetBytes = 0;
    qint64 wireBytes = 0;
    int failures = 0, round = 0;
    for (auto _ : state) {
        // The command and the model, on a window that is already open.
        TWinExplorerTVLO *w = TWinExplorerTVLO::CreateExplorer(b.Session.get(), emExplorer, QString());
        w->show();
        QCoreApplication::processEvents();
        QString listing;
        bool ok = false;
        Clock::time_point t0, t1, t2;
        gaps.push_back(probe.Of([&] {
            t0 = Clock::now();
            ok = b.Session->ListFolder(listing, QString());
            t1 = Clock::now();
            w->ApplyListing(listing);
            t2 = Clock::now();
        }));
        const QByteArray packet = ToAnsi(listing);
        listing.clear();
        const auto t3 = Clock::now();
        {
            pugi::xml_document doc;
            benchmark::DoNotOptimize(doc.load_buffer(packet.constData(), size_t(packet.size())));
        }
        const auto t4 = Clock::now();
        failures += ok && w->TblFileXML.RecordCount() >= files ? 0 : 1;
        command.push_back(Millis(t0, t1));
        model.push_back(Millis(t1, t2));
        baseline.push_back(Millis(t3, t4));
        packetBytes = packet.size();
        // The reply's digits: sixteen for each byte of the element, which holds the packet
        // escaped; its other attributes and the SOAP envelope around it come to some 10 KB.
        wireBytes = 16 * qint64(XMLEscapedUtf8Length(packet.constData(), packet.size())) + 10000;
        raw.push_back(RawSocketMs(wireBytes));
        delete w;
        QCoreApplication::processEvents();

        // What a person does with the window.
        w = TWinExplorerTVLO::CreateExplorer(b.Session.get(), emExplorer, QString());
        open.push_back(probe.Of([&] { w->show(); }));
        folder.push_back(probe.Of([&] { w->LocatePath(bigFolder); }));
        // The big folder holds the files and the drops of the rounds before.
        failures += w->CurrentPath == bigFolder && w->TblFile.RecordCount() == files + round ? 0 : 1;
        refresh.push_back(probe.Of([&] { w->actRefreshExecute(); }));
        sort.push_back(probe.Of([&] {
            w->FileModel()->sort(TExplorerFileModel::colNome, Qt::DescendingOrder);
            QCoreApplication::processEvents();
            w->FileModel()->sort(TExplorerFileModel::colDimensione, Qt::AscendingOrder);
            QCoreApplication::processEvents();
        }));
        const QString local = drops.filePath(QStringLiteral("Caduto %1.txt").arg(++round));
        {
            QFile f(local);
            f.open(QIODevice::WriteOnly);
            f.write("una riga\n");
        }
        const int before = w->TblFileXML.RecordCount();
        QString dropped = local;
        drop.push_back(probe.Of([&] {
            w->QSDropTargetDropXML(nullptr, nullptr, nullptr, TQSFormatEtc(), dropped, 0, TQSDropEffects());
        }));
        failures += w->TblFileXML.RecordCount() == before + 1 && w->CurrentPath == bigFolder ? 0 : 1;
        delete w;
        state.PauseTiming();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
    SetFileTypeIconLookup(nullptr);
    const double m = Median(model), p = Median(baseline);
    // The reply carries the packet inside the doubly scrambled envelope: 16 digits a byte.
    const double replyMB = 16.0 * double(packetBytes) / (1024.0 * 1024.0);
    const double peakMB = double(PeakRssKB()) / 1024.0;
    const double rawMs = Median(raw);
    state.counters["command_ms"] = Median(command);
    state.counters["raw_socket_ms"] = rawMs;
    state.counters["command_over_raw"] = rawMs > 0 ? Median(command) / rawMs : 0;
    state.counters["wire_MB"] = double(wireBytes) / (1024.0 * 1024.0);
    state.counters["model_ms"] = m;
    state.counters["pugixml_ms"] = p;
    state.counters["model_over_pugixml"] = p > 0 ? m / p : 0;
    state.counters["gui_gap_ms"] = Max(gaps);
    state.counters["open_gap_ms"] = Max(open);
    state.counters["folder_gap_ms"] = Max(folder);
    state.counters["refresh_gap_ms"] = Max(refresh);
    state.counters["sort_gap_ms"] = Max(sort);
    state.counters["drop_gap_ms"] = Max(drop);
    state.counters["packet_bytes"] = double(packetBytes);
    state.counters["reply_MB"] = replyMB;
    state.counters["failed_rounds"] = failures;
    state.counters["peak_rss_MB"] = peakMB;
    state.counters["peak_over_reply"] = replyMB > 0 ? peakMB / replyMB : 0;
}
BENCHMARK(BM_ListingIntoTheExplorer)->Arg(10000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListingIntoTheExplorer)->Arg(100000)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListingIntoTheExplorer)->Arg(120000)->Iterations(2)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    return RunBenchmarks<QApplication>(argc, argv, true);
}
