// The download component against a small HTTP server on 127.0.0.1: downloads into the cache
// and into files, the events, failures, cancelling, handler errors and the address checks.
#include "TestSupport.h"
#include "FakeHttpServer.h"
#include "QsDownLoader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>
#include <gtest/gtest.h>

namespace {

// The body served for any /terms/ address; the tests compare downloaded files with it byte for
// byte.
const QByteArray Terms = "{\\rtf1 Condizioni}";

// Answers by path: /terms/... gives the terms as RTF, and /big gives 300000 bytes so that the
// transfer runs long enough to be cancelled or interrupted midway. /stall hangs the transfer, and
// every other path gives a 404.
void Serve(const THttpRequest &request, TFakeConnection &conn)
{
    if (request.Path.startsWith("/terms/"))
        conn.Send(HttpResponse(200, "application/rtf", Terms));
    else if (request.Path == "/big")
        conn.Send(HttpResponse(200, "application/octet-stream", QByteArray(300000, 'x')));
    else if (request.Path == "/stall") {
        // This promises 100 bytes but sends 10, then keeps the connection open for 10 s. The
        // downloader's inactivity timeout, 400 ms in the failure test, must end the transfer long
        // before that.
        conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
        conn.Wait(10000);
    } else
        conn.Send(HttpResponse(404, "text/plain", "missing", "Not Found"));
}

// The failure tests expect this list to be empty, so the successful test removes both files it
// downloads.
QStringList CacheFiles()
{
    return QDir(DownloadCacheFolder()).entryList(QDir::Files);
}

QByteArray ReadAll(const QString &name)
{
    QFile f(name);
    // A marker instead of empty data, so that a file that was never written shows up plainly in a
    // failed comparison.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Records the events of one downloader: Log holds the order of begin, downloading and end, and
// Statuses holds each progress status in turn. The other fields hold the last end event's
// arguments.
struct TEvents
{
    QStringList Log;
    QList<int> Statuses;
    bool Aborted = false, Error = false;
    qint32 Code = -1;
    QString Text;

    void Attach(TQsDownLoader &d)
    {
        d.OnBegin = [this](QObject *) { Log << "begin"; };
        d.OnDownloading = [this](QObject *, qint32, bool &) { Log << "downloading"; };
        d.OnProgress = [this](QObject *, qint32, qint32, TDownloadStatus s, const QString &text, const QString &,
                              bool &) {
            // Each progress event must carry exactly the text that DownloadStatusText gives for
            // its status.
            EXPECT_EQ(text, DownloadStatusText(s));
            Statuses << s;
        };
        // The fields are overwritten on each call, so the tests see the last end event.
        d.OnEnd = [this](QObject *, bool aborted, bool error, qint32 code, const QString &text) {
            Log << "end";
            Text = text;
            Aborted = aborted;
            Error = error;
            Code = code;
        };
    }
};

} // namespace

TEST(DownLoader, DownloadsIntoTheCacheWithItsEvents)
{
    TFakeHttpServer server(Serve);
    TEvents ev;
    QString name;
    TQsDownLoader d;
    ev.Attach(d);
    // The name comes back through the output argument and points into the cache under
    // QStandardPaths::GenericCacheLocation.
    ASSERT_TRUE(d.DownloadToCache(server.Url("/terms/Licenza%20Uso.rtf"), name));
    EXPECT_EQ(ReadAll(name), Terms);
    const QString cacheHome = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    EXPECT_TRUE(QFileInfo(name).absolutePath().startsWith(cacheHome)) << name.toStdString();
    // The %20 in the address becomes a blank in the file name. Only the ending is checked, since
    // the test then expects two downloads of the same address to get distinct names.
    EXPECT_TRUE(QFileInfo(name).fileName().endsWith("Licenza Uso.rtf")) << name.toStdString();
    // The small body gives a single downloading event between begin and end.
    EXPECT_EQ(ev.Log, QStringList({"begin", "downloading", "end"}));
    EXPECT_TRUE(ev.Statuses.contains(dsBegindownloaddata));
    EXPECT_TRUE(ev.Statuses.contains(dsDownloadingdata));
    EXPECT_EQ(ev.Statuses.last(), dsEnddownloaddata);
    EXPECT_FALSE(ev.Aborted);
    EXPECT_FALSE(ev.Error);
    EXPECT_EQ(ev.Code, DL_S_OK);

    // Two downloads of one address get files of their own.
    QString second;
    // The free function with a null owner must behave like the component and pick a fresh name.
    ASSERT_TRUE(DownloadToCacheFile(nullptr, server.Url("/terms/Licenza%20Uso.rtf"), second));
    EXPECT_NE(second, name);
    EXPECT_EQ(ReadAll(second), Terms);
    QFile::remove(name);
    QFile::remove(second);
}

TEST(DownLoader, FailuresLeaveNoFileBehind)
{
    TFakeHttpServer server(Serve);
    const struct
    {
        const char *what;
        QString url;
        bool cancelOnDownloading;
        bool aborted;
        bool error;
        QString text;  // the end event's text, where it is ours
    } cases[] = {
        {"http error", server.Url("/nothing.rtf"), false, false, true, {}},
        {"cancel", server.Url("/big"), true, true, false, QStringLiteral("Operazione annullata")},
        {"nobody listens", QStringLiteral("http://127.0.0.1:%1/x.rtf").arg(TFakeHttpServer::ClosedPort()), false,
         false, true, QStringLiteral("connessione rifiutata")},
        {"inactivity", server.Url("/stall"), false, false, true, QStringLiteral("Timeout dell'operazione")},
    };
    for (const auto &c : cases) {
        TEvents ev;
        TQsDownLoader d;
        ev.Attach(d);
        // Short enough that the /stall case fails quickly, well within the server's 10 s wait.
        d.InactivityTimeout = 400;
        if (c.cancelOnDownloading)
            d.OnDownloading = [](QObject *, qint32, bool &cancel) { cancel = true; };
        // Starts with a non-empty value to show that a failure clears the output name.
        QString name = "stale";
        EXPECT_FALSE(d.DownloadToCache(c.url, name)) << c.what;
        EXPECT_TRUE(name.isEmpty()) << c.what;
        EXPECT_EQ(ev.Aborted, c.aborted) << c.what;
        EXPECT_EQ(ev.Error, c.error) << c.what;
        EXPECT_NE(ev.Code, DL_S_OK) << c.what;
        // The HTTP error case has no expected text, so only the other cases compare the end text.
        if (!c.text.isEmpty()) {
            EXPECT_EQ(ev.Text.toStdString(), c.text.toStdString()) << c.what;
        }
        // Checked after every case: the partial data of /big and /stall must not stay in the
        // cache.
        EXPECT_TRUE(CacheFiles().isEmpty()) << c.what << " " << CacheFiles().join(",").toStdString();
    }
}

TEST(DownLoader, AHandlersErrorIsRaisedAfterTheTransfer)
{
    TFakeHttpServer server(Serve);
    TQsDownLoader d;
    int ends = 0;
    // An exception from a progress handler in the middle of the transfer.
    d.OnProgress = [](QObject *, qint32, qint32, TDownloadStatus s, const QString &, const QString &, bool &) {
        if (s == dsDownloadingdata)
            throw std::logic_error("handler failed");
    };
    // The transfer still ends through OnEnd, marked as aborted, before the handler's exception
    // reaches the caller.
    d.OnEnd = [&](QObject *, bool aborted, bool, qint32, const QString &) {
        ++ends;
        EXPECT_TRUE(aborted);
    };
    QString name;
    try {
        d.DownloadToCache(server.Url("/big"), name);
        ADD_FAILURE() << "no error raised";
    } catch (const std::logic_error &e) {
        EXPECT_STREQ(e.what(), "handler failed");
    }
    EXPECT_EQ(ends, 1);
    EXPECT_TRUE(CacheFiles().isEmpty());

    // The same from the first event.
    TQsDownLoader d2;
    // Throws before the request is sent.
    d2.OnBegin = [](QObject *) { throw std::runtime_error("begin failed"); };
    EXPECT_THROW(d2.DownloadToCache(server.Url("/terms/a.rtf"), name), std::runtime_error);
    // The only request is the first downloader's; d2 raises its error before anything reaches the
    // server.
    EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(DownLoader, OnlyWebAddressesAreFetched)
{
    TFakeHttpServer server(Serve);
    QTemporaryDir dir;
    QFile secret(dir.filePath("secret.rtf"));
    ASSERT_TRUE(secret.open(QIODevice::WriteOnly));
    secret.write("private");
    secret.close();
    // A local file address, another scheme, a bare name and an http address without a host are all
    // refused without a request. None of them copies the private file into the cache.
    for (const QString &url : {QUrl::fromLocalFile(secret.fileName()).toString(),
                               QStringLiteral("ftp://127.0.0.1/terms.rtf"), QStringLiteral("terms.rtf"),
                               QStringLiteral("http:///terms.rtf")}) {
        QString name;
        EXPECT_FALSE(DownloadToCacheFile(nullptr, url, name)) << url.toStdString();
        EXPECT_TRUE(name.isEmpty());
    }
    EXPECT_TRUE(CacheFiles().isEmpty());
    EXPECT_TRUE(server.Requests().empty());
}

TEST(DownLoader, ExecuteWritesTheNamedFileOnlyOnSuccess)
{
    TFakeHttpServer server(Serve);
    QTemporaryDir dir;
    TQsDownLoader d;

    // Into the folder, under the address's last piece made safe.
    d.DestinationFolder = "  " + dir.path() + "  ";
    // %5C decodes to a backslash, which SafeFileName turns into an underscore, giving a_b.rtf.
    d.SetUrl(server.Url("/terms/a%5Cb.rtf"));
    ASSERT_TRUE(d.Execute());
    EXPECT_EQ(ReadAll(dir.filePath("a_b.rtf")), Terms);

    // A failed download leaves an existing target as it was.
    const QString target = dir.filePath("kept.rtf");
    QFile f(target);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("old");
    f.close();
    // An explicit file path takes the place of the folder plus the name taken from the address.
    d.SetFilePath(target);
    d.SetUrl(server.Url("/nothing.rtf"));
    EXPECT_FALSE(d.Execute());
    // The failed request left the existing content untouched.
    EXPECT_EQ(ReadAll(target), "old");
    d.SetUrl(server.Url("/terms/x"));
    ASSERT_TRUE(d.Execute());
    EXPECT_EQ(ReadAll(target), Terms);
    // Only a_b.rtf and kept.rtf are in the folder, so no extra file is left there.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 2);

    // No usable name for the target, or a cut escape: an error before any request.
    const auto requests = server.Requests().size();
    TQsDownLoader e;
    e.DestinationFolder = dir.path();
    // ".." and "%2E%2E" both reduce to an empty safe name, and "%4" is a cut escape that
    // DecodeUrlText refuses. Each case must throw EDownLoadError.
    for (const char *url : {"http://127.0.0.1/..", "http://127.0.0.1/%2E%2E", "http://127.0.0.1/a%4"}) {
        // Puts in the live port, so a request sent by mistake would show in the server's count.
        e.SetUrl(QString::fromLatin1(url).replace("127.0.0.1", QStringLiteral("127.0.0.1:%1").arg(server.Port())));
        EXPECT_THROW(e.Execute(), EDownLoadError) << url;
    }
    EXPECT_EQ(server.Requests().size(), requests);
}

TEST(DownLoader, AddressDecodingAndSafeNames)
{
    const struct
    {
        const char *url;
        const char16_t *lastPiece;
        const char16_t *safe;
    } cases[] = {
        {"http://host/a/b/Licenza+Uso.rtf", u"Licenza Uso.rtf", u"Licenza Uso.rtf"},
        {"  http://host/a/%41%62c.rtf/  \t", u"Abc.rtf", u"Abc.rtf"},
        {"http://host/100%%.rtf", u"100%.rtf", u"100%.rtf"},
        {"http://host/perch%C3%A8.rtf", u"perch\u00E8.rtf", u"perch\u00E8.rtf"},
        {"http://host/x%2F..", u"..", u""},
        {"http://host/%2E", u".", u""},
        {"http://host/a%5C..%5Cb", u"a\\..\\b", u"a_.._b"},
        {"http://host/a%0Ab", u"a\nb", u"a_b"},
        {"http://host/get?f=1", u"get?f=1", u"get?f=1"},
        {"///", u"", u""},
    };
    // UrlLastPiece trims blanks and a trailing slash, turns "+" into a blank, and decodes escapes;
    // "%%" yields a single "%". SafeFileName then replaces backslashes and control characters with
    // "_", and reduces "." and ".." to empty.
    for (const auto &c : cases) {
        const QString piece = UrlLastPiece(QString::fromLatin1(c.url));
        EXPECT_EQ(piece, QString::fromUtf16(c.lastPiece)) << c.url;
        EXPECT_EQ(SafeFileName(piece), QString::fromUtf16(c.safe)) << c.url;
    }
    // A "%" without two hex digits after it is an error, not literal text.
    for (const char *bad : {"a%", "a%4", "a%G1", "%x%"})
        EXPECT_THROW(DecodeUrlText(QString::fromLatin1(bad)), EDownLoadError) << bad;
    // A status with no text of its own maps to "NULL".
    EXPECT_EQ(DownloadStatusText(99), "NULL");
    EXPECT_EQ(DownloadStatusText(dsProxydetecting), "Ricerca Proxy");
}
