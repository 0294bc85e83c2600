// The download component: fetches one http or https address synchronously, into a named file
// or into the program's download cache, and reports the transfer through events.
//
// A download runs a local event loop that lets no user input through; it ends when the
// transfer ends, fails, is cancelled by a handler or stays silent longer than the inactivity
// timeout. An exception raised by an event handler is caught inside the loop, the transfer is
// cancelled, and the operation raises it again once the loop has ended.
#pragma once

#include <QObject>
#include <QString>
#include <exception>
#include <functional>
#include <stdexcept>

class QNetworkReply;
class QIODevice;

// The binding states; statusStr is the text of DownloadStatusText.
enum TDownloadStatus {
    dsNULL, dsFindingresource, dsConnecting, dsRedirecting, dsBegindownloaddata, dsDownloadingdata,
    dsEnddownloaddata, dsBegindownloadcomponents, dsInstallingcomponents, dsEnddownloadcomponents,
    dsUsingcachedcopy, dsSendingrequest, dsClassidavailable, dsMimetypeavailable,
    dsCachefilenameavailable, dsBeginsyncoperation, dsEndsyncoperation, dsBeginuploaddata,
    dsUploadingdata, dsEnduploadingdata, dsProtocolclassid, dsEncoding, dsVerfiedmimetypeavailable,
    dsClassinstalllocation, dsDecoding, dsLoadingmimehandler, dsContentdispositionattach,
    dsFilterreportmimetype, dsClsidcaninstantiate, dsIunknownavailable, dsDirectbind, dsRawmimetype,
    dsProxydetecting, dsAcceptranges
};
QString DownloadStatusText(int Status);

// Result codes reported by OnEnd.
inline constexpr qint32 DL_S_OK = 0;
inline constexpr qint32 DL_E_ABORT = qint32(0x80004004u);
inline constexpr qint32 DL_E_FAIL = qint32(0x80004005u);
inline constexpr qint32 DL_E_INVALIDARG = qint32(0x80070057u);
inline constexpr qint32 DL_E_TIMEOUT = qint32(0x800705B4u);
inline constexpr qint32 DL_E_ACCESSDENIED = qint32(0x80070005u);

// A bad address or target (a cut %-escape, no name for the target file).
class EDownLoadError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

using TQsOnProgress = std::function<void(QObject *Sender, qint32 Position, qint32 Max, TDownloadStatus Status,
                                         const QString &StatusStr, const QString &ExtraInfoStr, bool &Cancel)>;
using TNotifyEvent = std::function<void(QObject *Sender)>;
using TQsOnDownloadEnded = std::function<void(QObject *Sender, bool Aborted, bool Error, qint32 ErrorCode,
                                              const QString &ErrorStr)>;
using TQsOnDownloading = std::function<void(QObject *Sender, qint32 Size, bool &Cancel)>;

// "+" is a blank, "%%" a percent sign, "%xx" a byte (the bytes read as UTF-8); a cut or
// malformed escape raises EDownLoadError.
QString DecodeUrlText(const QString &Text);
// The last non-empty piece of the decoded, trimmed address, split at "/"; empty when none.
QString UrlLastPiece(const QString &Url);
// A plain file name made of a piece: no separators, no control characters, never "." or "..";
// empty when nothing usable is left.
QString SafeFileName(const QString &Piece);
// The folder of the download cache, $XDG_CACHE_HOME/QUISMA/Tavelo/Download (created).
QString DownloadCacheFolder();

class TQsDownLoader : public QObject
{
    Q_OBJECT
public:
    explicit TQsDownLoader(QObject *Owner = nullptr);
    ~TQsDownLoader() override;

    QString Url() const { return FUrl; }
    void SetUrl(const QString &Value) { FUrl = Value; }
    QString DestinationFolder;
    QString FilePath() const { return FFilePath; }
    void SetFilePath(const QString &Value) { FFilePath = Value; }
    // Milliseconds without any network activity after which a download fails.
    int InactivityTimeout = 30000;

    TQsOnProgress OnProgress;
    TNotifyEvent OnBegin;
    TNotifyEvent OnLowResource;
    TQsOnDownloadEnded OnEnd;
    TQsOnDownloading OnDownloading;

    virtual void DoLowResource();
    virtual void DoBegin();
    virtual void DoEnd(bool Aborted, bool Error, qint32 ErrorCode, const QString &ErrorStr);
    virtual void DoProgress(qint32 Position, qint32 Max, TDownloadStatus Status, const QString &StatusStr,
                            const QString &ExtraInfoStr, bool &Cancel);
    void DoDownloading(qint32 Size, bool &Cancel);

    // Downloads Url into FilePath, or DestinationFolder + the address's last piece; the file is
    // replaced only when the whole download succeeded. True on success.
    virtual bool Execute();
    // Downloads Url into a new file of the download cache; FileName is its full name.
    bool DownloadToCache(const QString &AUrl, QString &FileName);

private:
    // Runs the transfer into Out; returns the result code (DL_S_OK on success).
    qint32 Transfer(const QString &AUrl, QIODevice &Out);

    QString FUrl;
    QString FFilePath;
};

// One download into the cache with a component of its own and the given events (any may be
// empty); FileName is the file written, empty on failure.
bool DownloadToCacheFile(QObject *Owner, const QString &Url, QString &FileName, const TNotifyEvent &OnBegin = {},
                         const TQsOnDownloading &OnDownloading = {}, const TQsOnProgress &OnProgress = {},
                         const TQsOnDownloadEnded &OnEnd = {});
