// Room for one more connection under a cap in all and a share per client address, shared by
// the HTTP server and the media hub.
#pragma once

#include <QHostAddress>
#include <QList>

// The listen queue of the service's TCP servers (HTTP, media hub, repeater). Many clients
// connecting at once (a morning's log-ons) would overflow the system's default of 50, and each
// connection dropped there waits a second or more before it tries again.
constexpr int ServiceListenBacklog = 1024;

// One address per client, whether it came as IPv4 or as IPv4 mapped into IPv6.
inline QHostAddress PlainAddress(const QHostAddress &Address)
{
    bool v4 = false;
    const quint32 ip4 = Address.toIPv4Address(&v4);
    return v4 ? QHostAddress(ip4) : Address;
}

// What to close so that one more connection from Peer fits: nothing (Room set) when it fits
// already, else the closable connection that has waited longest, of Peer's own when Peer has
// its share; null when none may be closed (the newcomer is refused).
template <class TConnection, class TPeerOf, class TClosable, class TAgeMs>
TConnection *ConnectionToClose(const QList<TConnection *> &Open, const QHostAddress &Peer, int Max, int MaxPerPeer,
                               TPeerOf PeerOf, TClosable Closable, TAgeMs AgeMs, bool &Room)
{
    int fromPeer = 0;
    TConnection *oldest = nullptr, *oldestOfPeer = nullptr;
    for (TConnection *c : Open) {
        const bool samePeer = PeerOf(c) == Peer;
        fromPeer += samePeer ? 1 : 0;
        if (!Closable(c))
            continue;
        if (!oldest || AgeMs(c) > AgeMs(oldest))
            oldest = c;
        if (samePeer && (!oldestOfPeer || AgeMs(c) > AgeMs(oldestOfPeer)))
            oldestOfPeer = c;
    }
    Room = fromPeer < MaxPerPeer && Open.size() < Max;
    if (Room)
        return nullptr;
    return fromPeer >= MaxPerPeer ? oldestOfPeer : oldest;
}
