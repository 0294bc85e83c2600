// The single-instance marker: a lock file and a local socket in the user's runtime folder.
//
// The names carry a hash of the registry store's folder (the user root's folder), so that a
// second user profile is a second instance. The lock goes stale only when its owner is dead;
// a socket left behind by a dead owner is removed before listening. The running instance
// listens on the socket; a second start sends it a notice (a window message's wParam and
// lParam) and ends. Anything else that arrives on the socket is ignored.
//
// Notice on the wire: "TVLI", version 1, payload length 8, then wParam and lParam as 32-bit
// big-endian integers (14 bytes, one notice a connection).
#pragma once

#include <QObject>
#include <QString>
#include <memory>

class QLocalServer;
class QLocalSocket;
class QLockFile;

class TSingleInstance : public QObject
{
    Q_OBJECT

public:
    // StoreFolder: the registry store's folder (empty: the user root's folder);
    // RuntimeFolder: where lock and socket live (empty: the platform's runtime folder).
    explicit TSingleInstance(const QString &StoreFolder = QString(), const QString &RuntimeFolder = QString(),
                             QObject *Parent = nullptr);
    ~TSingleInstance() override;

    // True: this process is the instance and now listens for notices. False: another live
    // process holds the marker. When the marker cannot be made at all (no usable runtime
    // folder) the process runs unguarded: true, with Error() telling why.
    bool Acquire();
    // Sends the notice to the running instance; false when it could not be delivered within
    // TimeoutMs (no listener, or one that does not take it).
    bool NotifyRunning(int WParam, int LParam, int TimeoutMs = 2000);

    bool IsAcquired() const { return FAcquired; }
    bool IsListening() const;
    QString LockPath() const { return FLockPath; }
    QString SocketPath() const { return FSocketPath; }
    QString Error() const { return FError; }

    // The notice's bytes (for tests of the reader).
    static QByteArray EncodeNotice(int WParam, int LParam);

signals:
    void Activated(int WParam, int LParam);

private:
    bool PrepareFolder();
    void OnNewConnection();
    void OnReadyRead(QLocalSocket *Socket);

    QString FFolder;
    QString FLockPath;
    QString FSocketPath;
    QString FError;
    bool FAcquired = false;
    std::unique_ptr<QLockFile> FLock;
    QLocalServer *FServer = nullptr;
};
