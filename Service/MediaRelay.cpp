/*
 * Passes RTP and RTCP datagrams between the two parties of each call over one UDP socket. A call
 * is registered with AddCall, with one token for each party; it is marked answered with AnswerCall
 * and removed with EndCall. A party joins by sending "TVLJOIN" with the call id and its uid-token
 * from the address it will send media from, and FJoined maps that address to the call and the
 * party. Datagrams from a joined address reach the other party only once the call is answered and
 * the sender stays within its packet and bit caps, either at once or through a rate-paced queue. A
 * periodic sweep removes parties that have gone silent.
 */
#include "MediaRelay.h"

#include <QNetworkDatagram>
#include <QRandomGenerator>
#include <QTimer>
#include <QUdpSocket>

#include "TipiTVLO.h"

#include <sys/socket.h>

namespace {

const QByteArray JoinWord = QByteArrayLiteral("TVLJOIN ");
const QByteArray JoinedWord = QByteArrayLiteral("TVLJOINED ");
constexpr int SweepMs = 1000;

} // namespace

bool IsRtpOrRtcp(const QByteArray &Datagram)
{
    // The top two bits of the first byte must be version 2. Eight bytes is the shortest RTCP
    // packet.
    if (Datagram.size() < 8 || (quint8(Datagram[0]) >> 6) != 2)
        return false;
    // The whole second byte is checked, marker bit included, so RTCP packet types 200–204 land
    // inside 192..223. Any other value must have room for RTP's fixed 12-byte header.
    const int type = quint8(Datagram[1]);
    if (type >= 192 && type <= 223) // RTCP beside RTP on one port tells itself by these types
        return true;
    return Datagram.size() >= 12;
}

TMediaRelay::TMediaRelay(const TMediaRelayOptions &Options, QObject *Parent) : QObject(Parent), FOptions(Options)
{
    FClock.start();
}

TMediaRelay::~TMediaRelay() = default;

bool TMediaRelay::Listen(const QHostAddress &Address, quint16 Port, QString &Error)
{
    FSocket = new QUdpSocket(this);
    if (!FSocket->bind(Address, Port)) {
        Error = QStringLiteral("Impossibile mettersi in ascolto per il relay dei media su %1:%2: %3")
                    .arg(Address.toString())
                    .arg(Port)
                    .arg(FSocket->errorString());
        delete FSocket;
        FSocket = nullptr;
        return false;
    }
    // Room for a burst of video frames from several calls while the thread is busy. Past the
    // system's cap (net.core.rmem_max) only a privileged process gets the size asked for.
    const int fd = int(FSocket->socketDescriptor());
    const int size = FOptions.ReceiveBufferBytes;
    // SO_RCVBUFFORCE can exceed net.core.rmem_max but needs privilege. When it fails, SO_RCVBUF is
    // tried instead, and the system silently caps that one.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // The size read back is doubled when the request was granted. A reading below the size asked
    // for therefore means the cap applied, and halving it in the warning gives the size actually
    // granted.
    if (ReceiveBufferBytes() < size) // the system reports twice what it was asked for
        qWarning("tavelo-service: the media relay's receive buffer is %d KB, not %d KB: raise net.core.rmem_max",
                 ReceiveBufferBytes() / 2048, size / 1024);
    connect(FSocket, &QUdpSocket::readyRead, this, &TMediaRelay::OnReadable);
    FSweep = new QTimer(this);
    // The sweep runs four times per silence period but at least once a second. For example,
    // SilenceMs 2000 gives 500 ms, and SilenceMs 10000 gives 2500 ms, capped to 1000.
    FSweep->setInterval(qMin(SweepMs, qMax(1, FOptions.SilenceMs / 4)));
    connect(FSweep, &QTimer::timeout, this, &TMediaRelay::OnSweep);
    FSweep->start();
    FRateTimer = new QTimer(this);
    FRateTimer->setSingleShot(true);
    FRateTimer->setTimerType(Qt::PreciseTimer);
    connect(FRateTimer, &QTimer::timeout, this, &TMediaRelay::OnRateTimer);
    return true;
}

int TMediaRelay::ReceiveBufferBytes() const
{
    int size = 0;
    socklen_t length = sizeof size;
    if (!FSocket || ::getsockopt(int(FSocket->socketDescriptor()), SOL_SOCKET, SO_RCVBUF, &size, &length) != 0)
        return 0;
    return size;
}

quint16 TMediaRelay::Port() const
{
    return FSocket ? FSocket->localPort() : 0;
}

QHostAddress TMediaRelay::Address() const
{
    return FSocket ? FSocket->localAddress() : QHostAddress();
}

void TMediaRelay::AddCall(int CallId, const QString &Uid, const QString &CallerToken, const QString &CalleeToken)
{
    // Ending any earlier call with the same id first frees that call's joined addresses. Without
    // this, stale FJoined entries would point at the new call.
    EndCall(CallId);
    TCall call;
    call.Id = CallId;
    call.Uid = Uid;
    call.Parties[0].Token = CallerToken;
    call.Parties[1].Token = CalleeToken;
    FCalls.insert(CallId, call);
}

void TMediaRelay::AnswerCall(int CallId)
{
    const auto it = FCalls.find(CallId);
    if (it != FCalls.end())
        it->Answered = true;
}

// Returns how many datagrams the call forwarded, or 0 for an unknown id.
qint64 TMediaRelay::EndCall(int CallId)
{
    const auto it = FCalls.find(CallId);
    if (it == FCalls.end())
        return 0;
    for (TParty &p : it->Parties)
        Leave(p);
    const qint64 forwarded = it->Forwarded;
    FCalls.erase(it);
    return forwarded;
}

void TMediaRelay::Leave(TParty &P)
{
    if (!P.Joined)
        return;
    FJoined.remove(P.From);
    // Datagrams still queued for pacing are counted as dropped, since they will never leave.
    FDropped.fetch_add(P.Queue.size(), std::memory_order_relaxed);
    P.Queue.clear();
    P.LinkFreeUs = 0;
    P.Joined = false;
    P.From = {};
    FJoinedCount.fetch_sub(1);
}

void TMediaRelay::OnReadable()
{
    while (FSocket->hasPendingDatagrams()) {
        // One byte over the limit is enough to know a datagram is too long.
        const QNetworkDatagram d = FSocket->receiveDatagram(MaxDatagram + 1);
        if (!d.isValid())
            continue;
        const QByteArray data = d.data();
        TEndpoint from{d.senderAddress(), quint16(d.senderPort())};
        // An IPv4-mapped IPv6 sender is turned into a plain IPv4 address. This keeps one client's
        // address equal to itself in FJoined whichever form the socket reports.
        if (from.Address.protocol() == QAbstractSocket::IPv6Protocol) {
            bool v4 = false;
            const quint32 a = from.Address.toIPv4Address(&v4);
            if (v4)
                from.Address = QHostAddress(a);
        }
        if (data.size() > MaxDatagram)
            Drop();
        else if (data.startsWith(JoinWord))
            HandleJoin(data, from);
        else
            HandleMedia(data, from);
    }
}

void TMediaRelay::HandleJoin(const QByteArray &Datagram, const TEndpoint &From)
{
    // "TVLJOIN <call id> <uid>-<token>"
    const QList<QByteArray> words = Datagram.mid(JoinWord.size()).trimmed().split(' ');
    bool ok = false;
    // Exactly two words are required after the join word. Anything else leaves ok false and the
    // datagram is dropped.
    const int callId = words.size() == 2 ? words[0].toInt(&ok) : 0;
    const auto it = ok ? FCalls.find(callId) : FCalls.end();
    if (it == FCalls.end()) {
        Drop();
        return;
    }
    const QString uid = QString::fromLatin1(words[1]);
    int index = -1;
    // The uid is compared against each party's "<uid>-<token>". The index found decides whether
    // the sender is the caller (0) or the callee (1).
    for (int i = 0; i < 2; ++i)
        if (SameMAC(uid, it->Uid + u'-' + it->Parties[i].Token))
            index = i;
    if (index < 0) {
        Drop();
        return;
    }
    TParty &party = it->Parties[index];
    const auto held = FJoined.constFind(From);
    if (held != FJoined.constEnd() && *held != std::pair{callId, index}) {
        Drop(); // this address carries another party already
        return;
    }
    const qint64 now = FClock.elapsed();
    // A joined party that speaks from a new address is refused until its old address has been
    // quiet for MoveAfterQuietMs. This keeps a second sender with the same token from taking the
    // party's place while the first is still active.
    if (party.Joined && !(party.From == From) && now - party.LastHeardMs < FOptions.MoveAfterQuietMs) {
        // The party still speaks from where it joined: not answered, so that a client whose
        // address did change joins again until the old one has gone quiet.
        Drop();
        return;
    }
    // A first join or a move releases the old address and its queue, then refills both buckets to
    // one second's allowance. A repeated join from the same address only refreshes LastHeardMs and
    // is answered again.
    if (!party.Joined || !(party.From == From)) {
        Leave(party);
        party.Joined = true;
        party.From = From;
        party.Packets = FOptions.MaxPacketsPerSecond;
        party.Bits = double(FOptions.MaxBitsPerSecond);
        party.BucketMs = now;
        FJoined.insert(From, {callId, index});
        FJoinedCount.fetch_add(1);
    }
    party.LastHeardMs = now;
    FSocket->writeDatagram(JoinedWord + QByteArray::number(callId), From.Address, From.Port);
}

bool TMediaRelay::WithinCaps(TParty &P, qsizetype Bytes, qint64 NowMs)
{
    // Each bucket refills in proportion to the elapsed time, up to one second's worth. For
    // example, at 100 packets per second, 50 ms adds 5 packets. A 1200-byte datagram then costs 1
    // packet and 9600 bits.
    const double seconds = double(NowMs - P.BucketMs) / 1000.0;
    P.BucketMs = NowMs;
    P.Packets = qMin(double(FOptions.MaxPacketsPerSecond), P.Packets + seconds * FOptions.MaxPacketsPerSecond);
    P.Bits = qMin(double(FOptions.MaxBitsPerSecond), P.Bits + seconds * double(FOptions.MaxBitsPerSecond));
    const double bits = double(Bytes) * 8;
    if (P.Packets < 1 || P.Bits < bits)
        return false;
    P.Packets -= 1;
    P.Bits -= bits;
    return true;
}

void TMediaRelay::HandleMedia(const QByteArray &Datagram, const TEndpoint &From)
{
    const auto held = FJoined.constFind(From);
    if (held == FJoined.constEnd() || !IsRtpOrRtcp(Datagram)) {
        Drop();
        return;
    }
    const auto it = FCalls.find(held->first);
    if (it == FCalls.end()) {
        Drop();
        return;
    }
    TParty &self = it->Parties[held->second];
    const TParty &other = it->Parties[1 - held->second];
    const qint64 now = FClock.elapsed();
    // LastHeardMs is refreshed before any check, so a party that sends before the call is answered
    // is not swept away as silent.
    self.LastHeardMs = now;
    // Media is dropped until the call is answered, the other party has joined, and the sender is
    // within its caps.
    if (!it->Answered || !other.Joined || !WithinCaps(self, Datagram.size(), now)) {
        Drop();
        return;
    }
    if (FOptions.LossPercent > 0 && QRandomGenerator::global()->generateDouble() * 100 < FOptions.LossPercent) {
        Drop();
        return;
    }
    if (FOptions.RateBitsPerSecond > 0)
        Enqueue(*it, held->second, Datagram);
    else
        Forward(*it, held->second, Datagram);
}

void TMediaRelay::Forward(TCall &Call, int From, const QByteArray &Datagram)
{
    const TParty &other = Call.Parties[1 - From];
    if (!other.Joined) {
        Drop();
        return;
    }
    FSocket->writeDatagram(Datagram, other.From.Address, other.From.Port);
    ++Call.Forwarded;
    FForwarded.fetch_add(1, std::memory_order_relaxed);
}

// The datagram leaves once the party's datagrams before it have, and it has itself, at the
// party's rate; one that would wait longer than the queue holds is dropped.
void TMediaRelay::Enqueue(TCall &Call, int From, const QByteArray &Datagram)
{
    TParty &self = Call.Parties[From];
    // Pacing uses microseconds from the monotonic clock. LinkFreeUs is when the party's simulated
    // link finishes its last datagram.
    const qint64 now = FClock.nsecsElapsed() / 1000;
    const qint64 start = qMax(now, self.LinkFreeUs);
    if (start - now > qint64(FOptions.RateQueueMs) * 1000) {
        Drop();
        return;
    }
    // The transmission time is added to the link. For example, 1000 bytes at 1,000,000 bit/s takes
    // 8000 µs. The datagram is due when its own transmission ends.
    self.LinkFreeUs = start + qint64(Datagram.size()) * 8 * 1000000 / FOptions.RateBitsPerSecond;
    self.Queue.append({self.LinkFreeUs, Datagram});
    // The timer is rescheduled when it is idle or when this queue was empty. In the second case
    // the new datagram may be due sooner than the timer's target.
    if (!FRateTimer->isActive() || self.Queue.size() == 1)
        OnRateTimer();
}

// What is due leaves; the timer then waits for the next datagram that is not.
void TMediaRelay::OnRateTimer()
{
    const qint64 now = FClock.nsecsElapsed() / 1000;
    qint64 next = -1;
    for (TCall &call : FCalls)
        for (int i = 0; i < 2; ++i) {
            auto &queue = call.Parties[i].Queue;
            qsizetype due = 0;
            while (due < queue.size() && queue[due].first <= now)
                Forward(call, i, queue[due++].second);
            // Due entries are taken from the front only, because each queue is in due order: every
            // entry's time is at or after the one before.
            queue.remove(0, due);
            if (!queue.isEmpty() && (next < 0 || queue.first().first < next))
                next = queue.first().first;
        }
    if (next >= 0)
        FRateTimer->start(int((next - now + 999) / 1000));
    else
        FRateTimer->stop();
}

void TMediaRelay::OnSweep()
{
    const qint64 now = FClock.elapsed();
    for (TCall &call : FCalls)
        for (TParty &p : call.Parties)
            if (p.Joined && now - p.LastHeardMs >= FOptions.SilenceMs)
                Leave(p);
}
