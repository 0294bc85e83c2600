/*
 * Keeps one running instance per registry store folder. The constructor only works out the lock
 * and socket paths; Acquire checks the runtime folder, takes the lock without waiting, then
 * listens on the socket beside it. A later start calls NotifyRunning, which connects, writes one
 * 14-byte notice and hangs up; the instance checks it in OnReadyRead and emits Activated. When the
 * folder or the lock file cannot be made, the process runs unguarded instead of refusing to start.
 */
#include "SingleInstance.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <QtEndian>
#include <unistd.h>

#include "RegistryStore.h"

namespace {

const QByteArray NoticeMagic = QByteArrayLiteral("TVLI");
constexpr quint8 NoticeVersion = 1;
constexpr quint8 NoticePayload = 8;
// 14 bytes: four of magic, the version, the payload length, then two 32-bit values.
constexpr int NoticeSize = 4 + 1 + 1 + NoticePayload;
// A peer that does not finish its notice in this time is dropped.
constexpr int ReadTimeoutMs = 2000;

QString StoreFolderHash(const QString &Folder)
{
    const QString clean = QDir::cleanPath(QFileInfo(Folder).absoluteFilePath());
    // The cleaned absolute path is hashed, so "a/../b" and "b" give the same names; 16 hex digits
    // are the first 8 bytes of the SHA-1.
    return QString::fromLatin1(QCryptographicHash::hash(clean.toUtf8(), QCryptographicHash::Sha1).toHex().left(16));
}

} // namespace

TSingleInstance::TSingleInstance(const QString &StoreFolder, const QString &RuntimeFolder, QObject *Parent)
    : QObject(Parent)
{
    const QString store =
        StoreFolder.isEmpty() ? QFileInfo(RegistryStore::FileName(HKEY_CURRENT_USER)).absolutePath() : StoreFolder;
    FFolder = RuntimeFolder.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation)
                                      : RuntimeFolder;
    // Without a runtime folder both paths stay empty: PrepareFolder reports it, and NotifyRunning
    // returns false.
    if (!FFolder.isEmpty()) {
        const QString base = FFolder + QStringLiteral("/Tavelo-") + StoreFolderHash(store);
        FLockPath = base + QStringLiteral(".lock");
        FSocketPath = base + QStringLiteral(".sock");
    }
}

TSingleInstance::~TSingleInstance()
{
    if (FServer)
        FServer->close(); // removes the socket file
    if (FLock)
        FLock->unlock();
}

bool TSingleInstance::IsListening() const { return FServer && FServer->isListening(); }

bool TSingleInstance::PrepareFolder()
{
    if (FFolder.isEmpty()) {
        FError = QStringLiteral("no runtime folder");
        return false;
    }
    // Read, write and search for the owner only (0700).
    const QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    QFileInfo info(FFolder);
    if (!info.exists()) {
        if (!QDir().mkpath(FFolder)) {
            FError = QStringLiteral("cannot create %1").arg(FFolder);
            return false;
        }
        // The folder that mkpath made gets the owner-only mode.
        QFile::setPermissions(FFolder, ownerOnly);
        info.refresh();
    }
    if (!info.isDir() || !info.isWritable()) {
        FError = QStringLiteral("%1 is not a writable folder").arg(FFolder);
        return false;
    }
    // Lock and socket only mean something in a folder this user owns; one owned by anybody else is
    // refused.
    if (info.ownerId() != uint(::getuid())) {
        FError = QStringLiteral("%1 belongs to another user").arg(FFolder);
        return false;
    }
    const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
                                      QFile::WriteOther | QFile::ExeOther;
    // Any group or other bit makes the folder owner-only again; if that fails, it is refused.
    if ((info.permissions() & others) && !QFile::setPermissions(FFolder, ownerOnly)) {
        FError = QStringLiteral("%1 cannot be made private").arg(FFolder);
        return false;
    }
    return true;
}

bool TSingleInstance::Acquire()
{
    if (FAcquired)
        return true;
    FError.clear();
    // FAcquired stays false, so a later Acquire tries again.
    if (!PrepareFolder())
        return true; // unguarded

    FLock = std::make_unique<QLockFile>(FLockPath);
    // Only a dead owner makes the lock stale, however old it is.
    FLock->setStaleLockTime(0);
    // LockFailedError is a live holder; any other error (no right, unknown) leaves the process
    // unguarded.
    if (!FLock->tryLock(0)) {
        if (FLock->error() == QLockFile::LockFailedError) {
            FLock.reset();
            return false; // another instance runs
        }
        FError = QStringLiteral("cannot create %1").arg(FLockPath);
        FLock.reset();
        return true; // unguarded
    }
    FAcquired = true;

    // Whatever stands at the socket's path was left by a dead owner: the lock is ours.
    QLocalServer::removeServer(FSocketPath);
    FServer = new QLocalServer(this);
    // Only the same user may connect.
    FServer->setSocketOptions(QLocalServer::UserAccessOption);
    FServer->setMaxPendingConnections(8);
    if (!FServer->listen(FSocketPath)) {
        FError = FServer->errorString();
        delete FServer;
        FServer = nullptr;
        return true; // the instance, but deaf to notices
    }
    connect(FServer, &QLocalServer::newConnection, this, &TSingleInstance::OnNewConnection);
    return true;
}

void TSingleInstance::OnNewConnection()
{
    // One newConnection may stand for several connections, so all pending ones are taken here.
    while (QLocalSocket *socket = FServer->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { OnReadyRead(socket); });
        // The timer belongs to the socket and goes with it; the abort raises disconnected, which
        // deletes the socket.
        QTimer::singleShot(ReadTimeoutMs, socket, [socket] { socket->abort(); });
        // Bytes may have come before readyRead was connected.
        if (socket->bytesAvailable() > 0)
            OnReadyRead(socket);
    }
}

void TSingleInstance::OnReadyRead(QLocalSocket *Socket)
{
    // After its one notice a connection's further bytes are read and thrown away.
    if (Socket->property("done").toBool()) {
        Socket->readAll();
        return;
    }
    if (Socket->bytesAvailable() < NoticeSize)
        return; // more to come (or the time-out drops it)
    // Everything buffered is taken, so a sender of more than 14 bytes fails the size check below.
    const QByteArray data = Socket->readAll();
    Socket->setProperty("done", true);
    Socket->disconnectFromServer();
    // One notice, exactly: anything longer, shorter or of another kind is not ours.
    if (data.size() != NoticeSize || !data.startsWith(NoticeMagic) || quint8(data[4]) != NoticeVersion ||
        quint8(data[5]) != NoticePayload)
        return;
    const auto *p = reinterpret_cast<const uchar *>(data.constData()) + 6;
    // Big-endian: bytes 00 00 01 02 give 258.
    const int wParam = qFromBigEndian<qint32>(p);
    const int lParam = qFromBigEndian<qint32>(p + 4);
    emit Activated(wParam, lParam);
}

QByteArray TSingleInstance::EncodeNotice(int WParam, int LParam)
{
    QByteArray data = NoticeMagic;
    data.append(char(NoticeVersion));
    data.append(char(NoticePayload));
    uchar values[8];
    qToBigEndian<qint32>(WParam, values);
    qToBigEndian<qint32>(LParam, values + 4);
    data.append(reinterpret_cast<const char *>(values), 8);
    return data;
}

bool TSingleInstance::NotifyRunning(int WParam, int LParam, int TimeoutMs)
{
    if (FSocketPath.isEmpty())
        return false;
    QDeadlineTimer deadline(TimeoutMs);
    QLocalSocket socket;
    // The running instance may still be about to listen: try again until the deadline.
    for (;;) {
        socket.connectToServer(FSocketPath, QIODevice::WriteOnly);
        // At least 1 ms, since an expired deadline's 0 or a -1, which waitForConnected takes as
        // forever, must not be passed.
        if (socket.waitForConnected(int(qMax<qint64>(1, deadline.remainingTime()))))
            break;
        socket.abort();
        if (deadline.hasExpired())
            return false;
        // When each try fails at once, the default 2000 ms allows about 40 tries.
        QThread::msleep(50);
        if (deadline.hasExpired())
            return false;
    }
    const QByteArray notice = EncodeNotice(WParam, LParam);
    // A short write counts as not sent.
    bool sent = socket.write(notice) == notice.size();
    while (sent && socket.bytesToWrite() > 0)
        if (!socket.waitForBytesWritten(int(qMax<qint64>(1, deadline.remainingTime())))) {
            sent = false;
            break;
        }
    // The written bytes have left the buffer by now, so aborting loses nothing.
    socket.abort();
    return sent;
}
