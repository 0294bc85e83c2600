// The small UDP relay that the media library asks of the client: a listener on one UDP port
// that reports every datagram it receives, and sends datagrams through the same socket.
// Datagram bytes travel as 8-bit text: each byte is one character U+0000 to U+00FF.
#pragma once

#include <QObject>
#include <QString>
#include <functional>

#include "QNText.h"

class QUdpSocket;

class TQNUdpServer : public QObject
{
    Q_OBJECT
public:
    // Receives every datagram: the peer's address (dotted), its port and the data.
    using TUdpDataEvent = std::function<void(const QString &PeerAddress, int PeerPort, const QString &Data)>;

    // The port alone, or for port 0 the first free one of 50000 to 64999, bound on all local
    // IPv4 addresses. When none can be bound the object exists but is not active.
    explicit TQNUdpServer(int Port, TUdpDataEvent OnData = {}, QObject *Parent = nullptr);
    ~TQNUdpServer() override;

    bool IsActive() const;
    // The bound port when active, else -1.
    int GetPort() const;
    // One datagram with Data's bytes to Host (address or name, looked up first) and Port;
    // false when the host is unknown or sending fails.
    bool Send(const QString &Host, int Port, const QString &Data);

    TUdpDataEvent OnData;

    static constexpr int FirstRangePort = 50000;
    static constexpr int LastRangePort = 64999;

private slots:
    void DoUDPRead();

private:
    QUdpSocket *FSocket = nullptr;
};

// Each accepts any object and checks that it is a TQNUdpServer.
// A new active listener, or nullptr when no port could be bound.
TQNUdpServer *CreateUdpListener(int Port, TQNUdpServer::TUdpDataEvent OnData);
// False for nullptr or another class, else Send.
bool UdpSend(QObject *Listener, const QString &Host, int Port, const QString &Data);
// Frees the listener and clears the variable; false when it was nullptr or another class.
bool FreeUdpListener(QObject *&Listener);
bool FreeUdpListener(TQNUdpServer *&Listener);
// -1 for nullptr or another class, else GetPort.
int GetUdpListenerPort(QObject *Listener);
