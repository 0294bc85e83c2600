// The media relay of the hub: where the sound and picture of an answered call pass between its
// two parties, over UDP. Nothing is sent to an address that has not joined.
//
// When a call is placed the hub gives the relay the call's two party tokens; each party's call
// record carries its own, at the end of the call uid ("<uid>-<token>"), with the relay's
// server_address and server_port. A party joins from the socket that carries its media with
// the datagram
//     TVLJOIN <call id> <call uid>
// and the relay answers it with "TVLJOINED <call id>"; anything else that is not media gets no
// answer. A join repeated from another address moves the party there only once its old
// address has gone quiet (nothing from it for MoveAfterQuietMs, longer than the 5 s between a
// party's joins): a client whose address changed stops sending from the old one, while a copy
// of a party's join sent from elsewhere as the party goes on speaking changes nothing.
//
// Media are RTP and RTCP datagrams (version 2). One from a party's joined address goes to the
// other party's joined address, as it came, once the call is answered and both have joined.
// Dropped, never answered: datagrams from an address that has not joined, that are not RTP or
// RTCP, over MaxDatagram bytes, past the party's packet or bit-rate cap (a bucket that holds
// one second of the cap), or sent while the call rings. A party from which nothing came for
// SilenceMs is dropped (it may join again while the call lasts); the end of the call drops
// both parties at once. Tokens are compared in constant time and never logged.
//
// A test option holds each party's media to a rate, as a slow link would: what the party sends
// leaves for the other at that rate, one datagram after the other, through a queue that holds
// at most RateQueueMs of them; what would wait longer is dropped.
#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <atomic>

class QTimer;
class QUdpSocket;

struct TMediaRelayOptions
{
    int SilenceMs = 30000;
    int MoveAfterQuietMs = 6000;       // a joined party moves to another address only after this
    int ReceiveBufferBytes = 4 << 20;  // the socket's receive buffer: bursts while the thread is busy
    int MaxPacketsPerSecond = 600;     // per party
    qint64 MaxBitsPerSecond = 6000000; // per party, datagram bytes counted
    double LossPercent = 0;            // a test option: this share of the media is dropped at random
    qint64 RateBitsPerSecond = 0;      // a test option: each party's media leave at this rate (0: at once)
    int RateQueueMs = 100;             // and wait at most this long for it
};

class TMediaRelay : public QObject
{
    Q_OBJECT

public:
    static constexpr int MaxDatagram = 1500;

    explicit TMediaRelay(const TMediaRelayOptions &Options = {}, QObject *Parent = nullptr);
    ~TMediaRelay() override;

    bool Listen(const QHostAddress &Address, quint16 Port, QString &Error);
    quint16 Port() const;
    QHostAddress Address() const;

    // The hub's calls. A call that is placed has two parties with their tokens; it forwards
    // once answered; its end stops everything at once and tells how many media datagrams the
    // relay forwarded for it.
    void AddCall(int CallId, const QString &Uid, const QString &CallerToken, const QString &CalleeToken);
    void AnswerCall(int CallId);
    qint64 EndCall(int CallId);

    // Counters, safe to read from any thread.
    qint64 Forwarded() const { return FForwarded.load(); }
    qint64 Dropped() const { return FDropped.load(); }
    int JoinedParties() const { return FJoinedCount.load(); }
    // The receive buffer that the system gave the socket, in bytes (as the system counts it).
    int ReceiveBufferBytes() const;

private:
    struct TEndpoint
    {
        QHostAddress Address;
        quint16 Port = 0;
        bool operator==(const TEndpoint &O) const { return Port == O.Port && Address == O.Address; }
    };
    friend size_t qHash(const TEndpoint &E, size_t Seed) { return qHash(E.Address, Seed) ^ E.Port; }

    struct TParty
    {
        QString Token;
        bool Joined = false;
        TEndpoint From;
        qint64 LastHeardMs = 0;
        double Packets = 0, Bits = 0; // what the buckets still allow
        qint64 BucketMs = 0;
        // The party's media that wait for the rate, with the time at which each leaves (us), and
        // the time at which the last of them will have left.
        QList<std::pair<qint64, QByteArray>> Queue;
        qint64 LinkFreeUs = 0;
    };
    struct TCall
    {
        int Id = 0;
        QString Uid;
        bool Answered = false;
        qint64 Forwarded = 0;
        TParty Parties[2];
    };

    void OnReadable();
    void OnSweep();
    void HandleJoin(const QByteArray &Datagram, const TEndpoint &From);
    void HandleMedia(const QByteArray &Datagram, const TEndpoint &From);
    bool WithinCaps(TParty &P, qsizetype Bytes, qint64 NowMs);
    void Forward(TCall &Call, int From, const QByteArray &Datagram);
    void Enqueue(TCall &Call, int From, const QByteArray &Datagram);
    void OnRateTimer();
    void Leave(TParty &P);
    void Drop() { FDropped.fetch_add(1, std::memory_order_relaxed); }

    TMediaRelayOptions FOptions;
    QUdpSocket *FSocket = nullptr;
    QTimer *FSweep = nullptr;
    QTimer *FRateTimer = nullptr; // the next datagram that waits for the rate
    QElapsedTimer FClock;
    QHash<int, TCall> FCalls;
    QHash<TEndpoint, std::pair<int, int>> FJoined; // address -> call id, party index

    std::atomic<qint64> FForwarded{0}, FDropped{0};
    std::atomic<int> FJoinedCount{0};
};

// Whether a datagram has the shape of RTP or RTCP (version 2 and the header's length).
bool IsRtpOrRtcp(const QByteArray &Datagram);
