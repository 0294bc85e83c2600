/*
 * Downloads one HTTP or HTTPS resource into a file and reports its stages through optional
 * callbacks. Execute and DownloadToCache derive a file name from the URL's last piece, open a
 * QSaveFile or a QTemporaryFile, and hand it to Transfer. Transfer runs a private event loop
 * around a QNetworkReply: it writes each chunk into the device, restarts an inactivity timer on
 * every signal, and turns the outcome into a DL_ code and a message that go to OnEnd. A callback
 * that throws stops the transfer; its exception is kept and rethrown after OnEnd, and the callers
 * then discard the partial file.
 */
#include "QsDownLoader.h"

#include <QDir>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QTimer>
#include <QUrl>
#include <limits>

#include "NetworkErrors.h"
#include "SysText.h"

namespace {

// Indexed by TDownloadStatus. DownloadStatusText maps any status outside 0..dsAcceptranges to the
// first entry.
const char *const StatusTexts[] = {
    "NULL", "Ricerca risorsa", "Connessione", "Reindirizzamento", "Inizio download dati", "Download dati",
    "Fine download dati", "Inzio download componenti", "Installazione componenti", "Fine download componenti",
    "Utilizzo copia in cache", "Invio richiesta", "Classid disponibile", "Mime type disponibile",
    "File disponibile in cache", "Inzio sincronizzazione", "Fine sincronizzazione", "Inizio upload dati",
    "Upload dati", "Fine upload dati", "Protocol classid", "Encoding", "Disponibilità mime type verificata",
    "Class install location", "Decoding", "Loading mime handler", "Content disposition attach",
    "Filter report mime type", "Clsid can instantiate", "Iunknown disponibile", "Direct bind", "Raw mime type",
    "Ricerca Proxy", "Accept ranges"};

QString TrimControls(const QString &s)
{
    qsizetype b = 0, e = s.size();
    while (b < e && s[b].unicode() <= ' ')
        ++b;
    while (e > b && s[e - 1].unicode() <= ' ')
        --e;
    return s.mid(b, e - b);
}

// Only http and https URLs with a host name pass. A relative or file URL makes the callers return
// false before any file is opened.
bool IsWebUrl(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
           && !url.host().isEmpty();
}

// Negative values become 0, and sizes of 2 GiB or more are capped at the qint32 maximum, because
// the callbacks take 32-bit numbers.
qint32 Clamp32(qint64 v) { return qint32(qBound<qint64>(0, v, qint64(std::numeric_limits<qint32>::max()))); }

// Runs a handler; an exception is kept (the first one) and asks for the transfer to stop.
template <typename F>
bool Guarded(std::exception_ptr &error, F &&f)
{
    try {
        f();
        return true;
    } catch (...) {
        if (!error)
            error = std::current_exception();
        return false;
    }
}

} // namespace

QString DownloadStatusText(int Status)
{
    if (Status < 0 || Status > dsAcceptranges)
        Status = dsNULL;
    return QString::fromUtf8(StatusTexts[Status]);
}

// Decodes '+' as a space, "%%" as a single '%', and "%hh" as one byte. The bytes are collected
// before the UTF-8 decode, so an escape pair such as "%C3%A8" joins into one character. Any other
// character passes through as its UTF-8 bytes.
QString DecodeUrlText(const QString &Text)
{
    QByteArray out;
    const QString s = Text;
    for (qsizetype i = 0; i < s.size(); ++i) {
        const QChar c = s[i];
        if (c == QLatin1Char('+')) {
            out += ' ';
        } else if (c == QLatin1Char('%')) {
            if (i + 1 < s.size() && s[i + 1] == QLatin1Char('%')) {
                out += '%';
                ++i;
                continue;
            }
            const int hi = i + 1 < s.size() ? HexDigitValue(s[i + 1].unicode()) : -1;
            const int lo = i + 2 < s.size() ? HexDigitValue(s[i + 2].unicode()) : -1;
            // A '%' without two hex digits after it raises. For "a%4" the message names "%4" at
            // position 2, because the position is counted from 1.
            if (hi < 0 || lo < 0)
                throw EDownLoadError(QStringLiteral("Carattere codificato non valido (%1) alla posizione %2")
                                         .arg(s.mid(i, 3)).arg(i + 1).toStdString());
            out += char(hi * 16 + lo);
            i += 2;
        } else {
            out += QString(c).toUtf8();
        }
    }
    return QString::fromUtf8(out);
}

QString UrlLastPiece(const QString &Url)
{
    const QStringList pieces = DecodeUrlText(TrimControls(Url)).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return pieces.isEmpty() ? QString() : pieces.last();
}

// Control characters, DEL and both slashes become '_'. The name is then trimmed and cut one
// character at a time until its UTF-8 form fits in 200 bytes. "." and ".." give an empty name, so
// the target is never the folder itself or its parent.
QString SafeFileName(const QString &Piece)
{
    QString name;
    for (const QChar c : Piece)
        name += (c.unicode() < 0x20 || c == QChar(0x7F) || c == QLatin1Char('/') || c == QLatin1Char('\\'))
                    ? QLatin1Char('_') : c;
    name = name.trimmed();
    while (name.toUtf8().size() > 200)
        name.chop(1);
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        return QString();
    return name;
}

QString DownloadCacheFolder()
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    const QString folder = base + QStringLiteral("/QUISMA/Tavelo/Download");
    QDir().mkpath(folder);
    return folder;
}

TQsDownLoader::TQsDownLoader(QObject *Owner) : QObject(Owner) {}
TQsDownLoader::~TQsDownLoader() = default;

void TQsDownLoader::DoLowResource()
{
    if (OnLowResource)
        OnLowResource(this);
}

void TQsDownLoader::DoBegin()
{
    if (OnBegin)
        OnBegin(this);
}

void TQsDownLoader::DoEnd(bool Aborted, bool Error, qint32 ErrorCode, const QString &ErrorStr)
{
    if (OnEnd)
        OnEnd(this, Aborted, Error, ErrorCode, ErrorStr);
}

void TQsDownLoader::DoProgress(qint32 Position, qint32 Max, TDownloadStatus Status, const QString &StatusStr,
                               const QString &ExtraInfoStr, bool &Cancel)
{
    if (OnProgress)
        OnProgress(this, Position, Max, Status, StatusStr, ExtraInfoStr, Cancel);
}

void TQsDownLoader::DoDownloading(qint32 Size, bool &Cancel)
{
    if (OnDownloading)
        OnDownloading(this, Size, Cancel);
}

qint32 TQsDownLoader::Transfer(const QString &AUrl, QIODevice &Out)
{
    std::exception_ptr error;
    const QUrl url(TrimControls(AUrl));

    // If OnBegin throws, OnEnd is still called with an error before the exception goes on, and no
    // request is made.
    if (!Guarded(error, [&] { DoBegin(); })) {
        Guarded(error, [&] { DoEnd(false, true, DL_E_INVALIDARG, QStringLiteral("Operazione annullata")); });
        std::rethrow_exception(error);
    }

    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    // Redirects are followed unless they go from HTTPS to HTTP, and the HTTP cache is bypassed, so
    // the bytes always come from the network.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    QNetworkReply *reply = manager.get(request);

    QEventLoop loop;
    QTimer idle;
    idle.setSingleShot(true);
    // The timer is single-shot and every reply signal restarts it, so it measures silence rather
    // than total time. When it fires, it aborts the reply and sets timedOut.
    idle.setInterval(InactivityTimeout);
    bool aborted = false, timedOut = false, writeFailed = false, reportedDownloading = false, begun = false;
    qint64 received = 0, total = 0;

    auto cancel = [&] {
        aborted = true; // also when the last bytes are in already: the download counts as cancelled
        if (!reply->isFinished())
            reply->abort();
    };
    auto progress = [&](TDownloadStatus status, qint64 pos, qint64 max, const QString &extra) {
        bool stop = false;
        // A callback that throws and one that sets stop both cancel the transfer the same way.
        if (!Guarded(error, [&] { DoProgress(Clamp32(pos), Clamp32(max), status, DownloadStatusText(status), extra, stop); })
            || stop)
            cancel();
    };

    connect(&idle, &QTimer::timeout, &loop, [&] {
        timedOut = true;
        reply->abort();
    });
    connect(reply, &QNetworkReply::redirected, &loop, [&](const QUrl &to) {
        idle.start();
        progress(dsRedirecting, 0, 0, to.toString());
    });
    connect(reply, &QNetworkReply::metaDataChanged, &loop, [&] {
        idle.start();
        const QString type = reply->header(QNetworkRequest::ContentTypeHeader).toString();
        // A redirect answer carries headers of its own; this check keeps its content type from
        // being reported as the resource's.
        if (!type.isEmpty() && !reply->attribute(QNetworkRequest::RedirectionTargetAttribute).isValid())
            progress(dsMimetypeavailable, 0, 0, type);
    });
    connect(reply, &QNetworkReply::readyRead, &loop, [&] {
        idle.start();
        // The begin stage is reported at the first chunk. total is still 0 here unless
        // downloadProgress has already arrived.
        if (!begun) {
            begun = true;
            progress(dsBegindownloaddata, 0, total, url.toString());
        }
        const QByteArray chunk = reply->readAll();
        // A short write, such as on a full disk, aborts the reply. It later yields
        // DL_E_ACCESSDENIED with the device's error text.
        if (Out.write(chunk) != chunk.size()) {
            writeFailed = true;
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::downloadProgress, &loop, [&](qint64 rec, qint64 max) {
        idle.start();
        received = rec;
        // Qt reports an unknown size as -1; it is passed on as 0.
        total = max < 0 ? 0 : max;
        if (aborted)
            return;
        // OnDownloading fires once, at the first progress report, with the total known at that
        // moment.
        if (!reportedDownloading) {
            reportedDownloading = true;
            bool stop = false;
            if (!Guarded(error, [&] { DoDownloading(Clamp32(total), stop); }) || stop) {
                cancel();
                return;
            }
        }
        progress(dsDownloadingdata, received, total, url.toString());
    });
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);

    idle.start();
    // The loop quits only on the finished signal, so exec is skipped when the reply has already
    // finished.
    if (!reply->isFinished())
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    idle.stop();

    // Bytes that arrived after the last readyRead are written here, and only when nothing has
    // failed.
    if (reply->error() == QNetworkReply::NoError && !aborted && !timedOut && !writeFailed) {
        const QByteArray rest = reply->readAll();
        if (Out.write(rest) != rest.size())
            writeFailed = true;
    }

    qint32 result = DL_S_OK;
    QString message;
    // The checks run in this order for a reason. The time-out and a failed write must come before
    // the reply's own error, because the abort each of them causes shows up as a network error.
    // error is set when a callback threw.
    if (aborted || error) {
        result = DL_E_ABORT;
        message = QStringLiteral("Operazione annullata");
    } else if (timedOut) {
        result = DL_E_TIMEOUT;
        message = QStringLiteral("Timeout dell'operazione");
    } else if (writeFailed) {
        result = DL_E_ACCESSDENIED;
        message = Out.errorString();
    } else if (reply->error() != QNetworkReply::NoError) {
        result = DL_E_FAIL;
        message = NetworkErrorText(reply->error(), reply->errorString());
    } else {
        // The end stage is reported only on success. If that callback throws, the result turns
        // into DL_E_ABORT.
        progress(dsEnddownloaddata, received, total, url.toString());
        if (error)
            result = DL_E_ABORT;
    }
    delete reply;

    // Aborted and Error never hold together: a cancel sets only Aborted, every other failure only
    // Error, and success neither.
    Guarded(error, [&] { DoEnd(result == DL_E_ABORT, result != DL_S_OK && result != DL_E_ABORT, result, message); });
    if (error)
        std::rethrow_exception(error);
    return result;
}

bool TQsDownLoader::Execute()
{
    const QString piece = SafeFileName(UrlLastPiece(FUrl)); // raises on a cut escape
    QString target = FFilePath;
    if (target.isEmpty()) {
        if (piece.isEmpty())
            throw EDownLoadError("L'indirizzo non contiene un nome di file");
        QString folder = DestinationFolder.trimmed();
        if (!folder.endsWith(QLatin1Char('/')))
            folder += QLatin1Char('/');
        target = folder + piece;
    }
    if (!IsWebUrl(QUrl(TrimControls(FUrl))))
        return false;
    // QSaveFile leaves the target untouched until commit. Every failure path calls cancelWriting,
    // so a partial download never replaces an existing file.
    QSaveFile file(target);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    qint32 result = DL_E_FAIL;
    try {
        result = Transfer(FUrl, file);
    } catch (...) {
        file.cancelWriting();
        throw;
    }
    if (result != DL_S_OK) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

bool TQsDownLoader::DownloadToCache(const QString &AUrl, QString &FileName)
{
    FileName.clear();
    QString name = SafeFileName(UrlLastPiece(AUrl)); // raises on a cut escape
    if (!IsWebUrl(QUrl(TrimControls(AUrl))))
        return false;
    if (name.isEmpty())
        name = QStringLiteral("download");
    // QTemporaryFile fills the XXXXXX, which keeps two downloads of the same URL apart inside the
    // cache folder.
    QTemporaryFile file(DownloadCacheFolder() + QStringLiteral("/XXXXXX-") + name);
    if (!file.open())
        return false;
    // Removed on every way out unless the download succeeded.
    const qint32 result = Transfer(AUrl, file);
    // flush pushes any buffered bytes into the file before its name is handed to the caller.
    if (result != DL_S_OK || !file.flush())
        return false;
    // From here on, the file outlives this object and belongs to the caller.
    file.setAutoRemove(false);
    FileName = file.fileName();
    return true;
}

bool DownloadToCacheFile(QObject *Owner, const QString &Url, QString &FileName, const TNotifyEvent &OnBegin,
                         const TQsOnDownloading &OnDownloading, const TQsOnProgress &OnProgress,
                         const TQsOnDownloadEnded &OnEnd)
{
    // The loader lives only for this call; Owner is just its parent meanwhile.
    TQsDownLoader loader(Owner);
    loader.OnBegin = OnBegin;
    loader.OnDownloading = OnDownloading;
    loader.OnProgress = OnProgress;
    loader.OnEnd = OnEnd;
    return loader.DownloadToCache(Url, FileName);
}
