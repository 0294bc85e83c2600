/*
 * Keeps a UDP listener on one IPv4 port and sends through the same socket. The constructor tries
 * ports until one binds, and DoUDPRead hands each datagram to OnData as Latin-1 text with the
 * sender's address. The socket is a Qt child of the listener and is deleted with it. The free
 * functions check that the object is a TQNUdpServer, and CreateUdpListener returns only listeners
 * that did bind.
 */
#include "QNUdpServer.h"

#include <QHostAddress>
#include <QPointer>
#include <QHostInfo>
#include <QNetworkDatagram>
#include <QUdpSocket>

TQNUdpServer::TQNUdpServer(int Port, TUdpDataEvent OnData, QObject *Parent)
    : QObject(Parent), OnData(std::move(OnData))
{
    // Port 0 scans 50000 to 64999 in order. Any other port is the only one tried.
    int first = Port, last = Port;
    if (Port == 0) {
        first = FirstRangePort;
        last = LastRangePort;
    }
    // A port below 1 or above 65535 leaves FSocket null, so IsActive stays false.
    if (first < 1 || last > 65535)
        return;
    for (int p = first; p <= last; ++p) {
        auto *socket = new QUdpSocket(this);
        // A port that another socket holds counts as taken, whatever that socket allows.
        if (socket->bind(QHostAddress::AnyIPv4, quint16(p), QAbstractSocket::DontShareAddress)) {
            FSocket = socket;
            connect(FSocket, &QUdpSocket::readyRead, this, &TQNUdpServer::DoUDPRead);
            break;
        }
        // A socket that failed to bind is deleted at once, so no unbound children gather on the
        // listener.
        delete socket;
    }
}

TQNUdpServer::~TQNUdpServer()
{
    if (FSocket) {
        FSocket->close();
        // Deleting it here also removes it from the children list, so QObject's destructor does
        // not delete it a second time.
        delete FSocket;
        FSocket = nullptr;
    }
}

bool TQNUdpServer::IsActive() const
{
    return FSocket && FSocket->state() == QAbstractSocket::BoundState;
}

int TQNUdpServer::GetPort() const
{
    return IsActive() ? int(FSocket->localPort()) : -1;
}

bool TQNUdpServer::Send(const QString &Host, int Port, const QString &Data)
{
    if (!IsActive() || Port < 1 || Port > 65535)
        return false;
    QHostAddress address;
    // setAddress fails for host names, which are then looked up with a blocking
    // QHostInfo::fromName. The first IPv4 address found is used.
    if (!address.setAddress(Host)) {
        const QHostInfo info = QHostInfo::fromName(Host);
        if (info.error() != QHostInfo::NoError)
            return false;
        for (const QHostAddress &a : info.addresses())
            if (a.protocol() == QAbstractSocket::IPv4Protocol) {
                address = a;
                break;
            }
        if (address.isNull())
            return false;
    }
    // The socket is bound on IPv4 only, so an IPv6 literal or a name with only IPv6 addresses
    // fails here.
    if (address.protocol() != QAbstractSocket::IPv4Protocol)
        return false;
    const QByteArray bytes = Data.toLatin1();
    // Success requires that the whole datagram was written. A partial or failed write gives false.
    return FSocket->writeDatagram(bytes, address, quint16(Port)) == bytes.size();
}

void TQNUdpServer::DoUDPRead()
{
    while (FSocket && FSocket->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = FSocket->receiveDatagram();
        if (!datagram.isValid())
            continue;
        if (!OnData)
            continue;
        QHostAddress sender = datagram.senderAddress();
        bool ok = false;
        // An IPv4-mapped IPv6 sender is reported in dotted IPv4 form, and other senders keep their
        // own text form.
        const quint32 v4 = sender.toIPv4Address(&ok);
        const QString host = ok ? QHostAddress(v4).toString() : sender.toString();
        // The callback may delete this listener, for example through FreeUdpListener. The QPointer
        // detects that, and the loop must stop because FSocket is gone.
        QPointer<TQNUdpServer> self(this);
        try {
            OnData(host, datagram.senderPort(), QString::fromLatin1(datagram.data()));
        } catch (...) {
            // A receiver's failure must not leave the socket's slot.
        }
        if (!self)
            return;
    }
}

TQNUdpServer *CreateUdpListener(int Port, TQNUdpServer::TUdpDataEvent OnData)
{
    // The listener has no parent, so the caller owns it and frees it with FreeUdpListener.
    auto *listener = new TQNUdpServer(Port, std::move(OnData));
    if (!listener->IsActive()) {
        delete listener;
        return nullptr;
    }
    return listener;
}

bool UdpSend(QObject *Listener, const QString &Host, int Port, const QString &Data)
{
    auto *server = qobject_cast<TQNUdpServer *>(Listener);
    // qobject_cast yields nullptr both for nullptr and for objects of other classes, and both
    // cases give false.
    return server && server->Send(Host, Port, Data);
}

bool FreeUdpListener(QObject *&Listener)
{
    auto *server = qobject_cast<TQNUdpServer *>(Listener);
    if (!server)
        return false;
    delete server;
    // The caller's variable is cleared only when something was actually deleted.
    Listener = nullptr;
    return true;
}

bool FreeUdpListener(TQNUdpServer *&Listener)
{
    if (!Listener)
        return false;
    delete Listener;
    Listener = nullptr;
    return true;
}

int GetUdpListenerPort(QObject *Listener)
{
    auto *server = qobject_cast<TQNUdpServer *>(Listener);
    return server ? server->GetPort() : -1;
}
