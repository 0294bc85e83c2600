// The media relay of calls, reached as the call movies reach it: a UDP socket per party that
// joins with the call record the hub gave its party, and the hub's calls placed, answered and
// ended by stand-in library clients.
#include <QRegularExpression>
#include <QNetworkDatagram>
#include <QUdpSocket>
#include <unistd.h>

#include "../TestSupport.h"
#include "MediaRelay.h"
#include "ServiceTestSupport.h"
#include "TVLHubClient.h"

using namespace servicetest;

namespace {

QString Attribute(const QString &Record, const QString &Name)
{
    return QRegularExpression(Name + QStringLiteral("=\"([^\"]*)\"")).match(Record).captured(1);
}

// An RTP packet (version 2, payload type 96) whose payload names it.
QByteArray Rtp(const QByteArray &Payload)
{
    QByteArray p("\x80\x60\x00\x01\x00\x00\x00\x00\x12\x34\x56\x78", 12);
    return p + Payload;
}

// One party's socket.
struct TParty
{
    QUdpSocket Socket;
    quint16 RelayPort = 0;

    explicit TParty(quint16 Port) : RelayPort(Port) { Socket.bind(QHostAddress::LocalHost, 0); }
    void Send(const QByteArray &Datagram) { Socket.writeDatagram(Datagram, QHostAddress::LocalHost, RelayPort); }
    void SendJoin(const QString &CallId, const QString &Uid)
    {
        Send("TVLJOIN " + CallId.toLatin1() + ' ' + Uid.toLatin1());
    }
    // Joins with a call record; true once the relay said so.
    bool Join(const QString &Record)
    {
        SendJoin(Attribute(Record, QStringLiteral("call_id")), Attribute(Record, QStringLiteral("call_uid")));
        return WaitUntil([&] { return Socket.hasPendingDatagrams(); }, 5000)
               && Socket.receiveDatagram().data() == "TVLJOINED " + Attribute(Record, QStringLiteral("call_id")).toLatin1();
    }
    // The next datagram, waited for; empty when none came.
    QByteArray Next()
    {
        if (!WaitUntil([&] { return Socket.hasPendingDatagrams(); }, 5000))
            return {};
        return Socket.receiveDatagram().data();
    }
};

class MediaRelayTest : public ServiceFixture
{
protected:
    void SetUp() override
    {
        ServiceFixture::SetUp();
        Options.MediaRelay.SilenceMs = SilenceMs;
        Options.MediaRelay.MaxPacketsPerSecond = PacketCap;
        Options.MediaRelay.MoveAfterQuietMs = QuietMs;
        Anna = AddUser(QStringLiteral("anna@example.it"), QStringLiteral("pw-anna"));
        Bruno = AddUser(QStringLiteral("bruno@example.it"), QStringLiteral("pw-bruno"));
        Carla = AddUser(QStringLiteral("carla@example.it"), QStringLiteral("pw-carla"));
        StartService();
        SetTVLHubAddress(QStringLiteral("127.0.0.1"), Service->HubPort());
        QString rec;
        ASSERT_TRUE(A.Login(QStringLiteral("anna@example.it"), QStringLiteral("pw-anna"), 1, 0, rec));
        ASSERT_TRUE(B.Login(QStringLiteral("bruno@example.it"), QStringLiteral("pw-bruno"), 1, 0, rec));
        ASSERT_TRUE(C.Login(QStringLiteral("carla@example.it"), QStringLiteral("pw-carla"), 1, 0, rec));
        B.Advise(&SinkB);
    }

    // A call from Anna to Bruno: the two parties' records; answered when told.
    std::pair<QString, QString> Call(bool Answer)
    {
        QString caller, callee;
        EXPECT_TRUE(A.NewCall(int(Bruno.Id), 0, QString(), caller));
        const int id = Attribute(caller, QStringLiteral("call_id")).toInt();
        EXPECT_TRUE(WaitUntil([&] {
            for (const auto &[event, args] : SinkB.Events)
                if (event == 9 && args[1].toInt() == id) {
                    callee = args[4].toString();
                    return true;
                }
            return false;
        }, 5000));
        QString reply;
        if (Answer) {
            EXPECT_TRUE(B.AnswerCall(id, 1, QString(), reply));
        }
        return {caller, callee};
    }

    const TMediaRelay &Relay() const { return *Service->MediaRelay(); }

    struct TSink : ITVLEventSink
    {
        QList<std::pair<int, QVariantList>> Events;
        void Deliver(int EventId, const QVariantList &Args) override { Events.append({EventId, Args}); }
    };

    int SilenceMs = 30000;
    static constexpr int QuietMs = 1000;
    int PacketCap = TMediaRelayOptions().MaxPacketsPerSecond;
    TServiceAccount Anna, Bruno, Carla;
    TTVLHubClient A, B, C;
    TSink SinkB;
};

} // namespace

TEST_F(MediaRelayTest, EachRecordCarriesItsOwnTokenAndTheRelaysAddress)
{
    const auto [caller, callee] = Call(false);
    EXPECT_EQ(Attribute(caller, QStringLiteral("server_address")), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(Attribute(caller, QStringLiteral("server_port")), QString::number(Service->MediaPort()));
    EXPECT_EQ(Attribute(callee, QStringLiteral("server_port")), QString::number(Service->MediaPort()));
    const QString a = Attribute(caller, QStringLiteral("call_uid")), b = Attribute(callee, QStringLiteral("call_uid"));
    // the uid is shared, the 128-bit tokens after it are not
    const QRegularExpression shape(QStringLiteral("^([0-9A-F-]{36})-([0-9A-F]{32})$"));
    ASSERT_TRUE(shape.match(a).hasMatch()) << a.toStdString();
    ASSERT_TRUE(shape.match(b).hasMatch()) << b.toStdString();
    EXPECT_EQ(shape.match(a).captured(1), shape.match(b).captured(1));
    EXPECT_NE(shape.match(a).captured(2), shape.match(b).captured(2));
}

TEST_F(MediaRelayTest, ForwardsBothWaysBetweenTheJoinedPartiesOfAnAnsweredCall)
{
    const auto [caller, callee] = Call(true);
    TParty a(Service->MediaPort()), b(Service->MediaPort());
    ASSERT_TRUE(a.Join(caller));
    ASSERT_TRUE(b.Join(callee));
    const QByteArray fromA = Rtp("da Anna"), fromB = Rtp("da Bruno");
    // RTCP (a receiver report) passes as well as RTP
    const QByteArray rtcp("\x81\xc9\x00\x07\x11\x22\x33\x44" + QByteArray(24, '\x01'), 32);
    a.Send(fromA);
    EXPECT_EQ(b.Next(), fromA);
    b.Send(fromB);
    EXPECT_EQ(a.Next(), fromB);
    b.Send(rtcp);
    EXPECT_EQ(a.Next(), rtcp);
}

// The join carries the party's token in the clear: a copy of it sent from elsewhere while the
// party speaks is not answered and takes nothing. A party that moved to another socket (its
// old one now quiet) joins again from there once the old address has been quiet for the time.
TEST_F(MediaRelayTest, APartysPlaceMovesOnlyOnceItsOldAddressIsQuiet)
{
    const auto [caller, callee] = Call(true);
    TParty a(Service->MediaPort()), b(Service->MediaPort()), copier(Service->MediaPort());
    ASSERT_TRUE(a.Join(caller));
    ASSERT_TRUE(b.Join(callee));
    const QString id = Attribute(caller, QStringLiteral("call_id")), uid = Attribute(caller, QStringLiteral("call_uid"));
    QElapsedTimer speaking;
    speaking.start();
    for (int i = 0; speaking.elapsed() < 3 * QuietMs; ++i) {
        const QByteArray fromA = Rtp("da Anna " + QByteArray::number(i));
        a.Send(fromA);
        copier.SendJoin(id, uid);
        ASSERT_EQ(b.Next(), fromA);
        const QByteArray fromB = Rtp("da Bruno " + QByteArray::number(i));
        b.Send(fromB);
        ASSERT_EQ(a.Next(), fromB);
        QThread::msleep(50);
    }
    EXPECT_FALSE(copier.Socket.hasPendingDatagrams());
    EXPECT_EQ(Relay().JoinedParties(), 2);

    // Anna's old socket falls quiet; her new one joins as the client does, once a second
    // until answered: the place is hers there after the quiet time, and Bruno's media follow.
    TParty moved(Service->MediaPort());
    QElapsedTimer quiet;
    quiet.start();
    ASSERT_TRUE(WaitUntil([&] {
        moved.SendJoin(id, uid);
        return WaitUntil([&] { return moved.Socket.hasPendingDatagrams(); }, 200);
    }, 10000));
    EXPECT_GE(quiet.elapsed(), QuietMs - 100);
    EXPECT_EQ(moved.Socket.receiveDatagram().data(), "TVLJOINED " + id.toLatin1());
    const QByteArray fromB = Rtp("da Bruno, dopo");
    b.Send(fromB);
    EXPECT_EQ(moved.Next(), fromB);
    EXPECT_FALSE(a.Socket.hasPendingDatagrams());
    EXPECT_FALSE(copier.Socket.hasPendingDatagrams());
}

// A burst of datagrams while the service's thread is busy waits in the socket's buffer: the
// size asked for, which only a privileged process gets past the system's cap.
TEST_F(MediaRelayTest, TheSocketHasTheReceiveBufferAskedFor)
{
    QFile cap(QStringLiteral("/proc/sys/net/core/rmem_max"));
    const int asked = TMediaRelayOptions().ReceiveBufferBytes;
    if (::geteuid() != 0 && (!cap.open(QIODevice::ReadOnly) || cap.readAll().trimmed().toInt() < asked))
        GTEST_SKIP() << "the system caps a receive buffer below " << asked << " bytes here";
    EXPECT_GE(Relay().ReceiveBufferBytes(), asked);
}

// Each case ends with what the relay takes in: every datagram of it is dropped, none reaches
// Bruno's socket, and a datagram of the call sent after them still arrives where the call lives.
TEST_F(MediaRelayTest, NothingIsForwardedFromWhatIsNotAJoinedPartyOfAnAnsweredCall)
{
    enum TWhat { WrongToken, NeverJoined, OtherCallsToken, NotRtp, TooLong, Ringing, AfterHangUp, AfterLogOff };
    const struct
    {
        const char *Name;
        TWhat What;
    } cases[] = {
        {"a wrong token", WrongToken},
        {"a socket that never joined", NeverJoined},
        {"another call's token", OtherCallsToken},
        {"not RTP", NotRtp},
        {"over 1500 bytes", TooLong},
        {"while the call rings", Ringing},
        {"after the hang-up", AfterHangUp},
        {"after the caller's log-off", AfterLogOff},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        const auto [caller, callee] = Call(c.What != Ringing);
        TParty a(Service->MediaPort()), b(Service->MediaPort()), stranger(Service->MediaPort());
        ASSERT_TRUE(a.Join(caller));
        ASSERT_TRUE(b.Join(callee));
        const qint64 forwarded = Relay().Forwarded(), dropped = Relay().Dropped();
        qint64 sent = 0;
        const auto send = [&](TParty &From, const QByteArray &Datagram) {
            From.Send(Datagram);
            ++sent;
        };
        const QString id = Attribute(caller, QStringLiteral("call_id"));
        QString reply, other;
        switch (c.What) {
        case WrongToken:
        {
            const QString uid = Attribute(caller, QStringLiteral("call_uid"));
            send(stranger, ("TVLJOIN " + id + ' ' + uid.chopped(1) + (uid.endsWith(u'0') ? u'1' : u'0')).toLatin1());
        }
            send(stranger, Rtp("estraneo"));
            break;
        case NeverJoined:
            send(stranger, Rtp("estraneo"));
            break;
        case OtherCallsToken: {
            // Carla's own call to Anna: her token, joined for this call, and then for hers
            ASSERT_TRUE(C.NewCall(int(Anna.Id), 0, QString(), other));
            send(stranger, ("TVLJOIN " + id + ' ' + Attribute(other, QStringLiteral("call_uid"))).toLatin1());
            ASSERT_TRUE(stranger.Join(other));
            send(stranger, Rtp("estraneo"));
            break;
        }
        case NotRtp:
            send(a, QByteArray("ciao a tutti"));
            send(a, QByteArray("\x40\x60\x00\x01\x00\x00\x00\x00\x12\x34\x56\x78", 12)); // version 1
            break;
        case TooLong:
            send(a, Rtp(QByteArray(1500, 'x')));
            break;
        case Ringing:
            send(a, Rtp("squilla"));
            break;
        case AfterHangUp:
            ASSERT_TRUE(B.AnswerCall(id.toInt(), -1, QString(), reply));
            send(a, Rtp("dopo"));
            break;
        case AfterLogOff:
            ASSERT_TRUE(A.Logout());
            send(b, Rtp("dopo"));
            send(a, Rtp("dopo"));
            break;
        }
        ASSERT_TRUE(WaitUntil([&] { return Relay().Dropped() >= dropped + sent; }, 5000));
        EXPECT_EQ(Relay().Forwarded(), forwarded);
        EXPECT_FALSE(b.Socket.hasPendingDatagrams());
        if (c.What == WrongToken || c.What == NeverJoined || c.What == OtherCallsToken || c.What == NotRtp
            || c.What == TooLong) {
            const QByteArray marker = Rtp("di nuovo");
            a.Send(marker);
            EXPECT_EQ(b.Next(), marker);
        }
        if (c.What == AfterLogOff) {
            QString rec;
            ASSERT_TRUE(A.Login(QStringLiteral("anna@example.it"), QStringLiteral("pw-anna"), 1, 0, rec));
        }
        B.AnswerCall(id.toInt(), -1, QString(), reply);
        if (!other.isEmpty())
            C.AnswerCall(Attribute(other, QStringLiteral("call_id")).toInt(), -1, QString(), reply);
        SinkB.Events.clear();
    }
}

class MediaRelayCapTest : public MediaRelayTest
{
protected:
    void SetUp() override
    {
        PacketCap = 50;
        MediaRelayTest::SetUp();
    }
};

TEST_F(MediaRelayCapTest, APartyIsHeldToItsPacketRate)
{
    const auto [caller, callee] = Call(true);
    TParty a(Service->MediaPort()), b(Service->MediaPort());
    ASSERT_TRUE(a.Join(caller));
    ASSERT_TRUE(b.Join(callee));
    // Twice the second's packets in one burst: the bucket lets one second's worth through.
    const int burst = 2 * PacketCap;
    const qint64 forwarded = Relay().Forwarded(), dropped = Relay().Dropped();
    for (int i = 0; i < burst; ++i)
        a.Send(Rtp(QByteArray::number(i)));
    ASSERT_TRUE(WaitUntil([&] { return Relay().Forwarded() + Relay().Dropped() >= forwarded + dropped + burst; }, 10000));
    EXPECT_GE(Relay().Dropped() - dropped, burst / 3);
    EXPECT_LT(Relay().Forwarded() - forwarded, qint64(burst * 2 / 3));
}

class MediaRelaySilenceTest : public MediaRelayTest
{
protected:
    void SetUp() override
    {
        SilenceMs = 1500;
        MediaRelayTest::SetUp();
    }
};

TEST_F(MediaRelaySilenceTest, ASilentPartyIsDroppedAndMayJoinAgain)
{
    const auto [caller, callee] = Call(true);
    TParty a(Service->MediaPort()), b(Service->MediaPort());
    ASSERT_TRUE(a.Join(caller));
    ASSERT_TRUE(b.Join(callee));
    ASSERT_TRUE(WaitUntil([&] { return Relay().JoinedParties() == 0; }, 10000));
    const qint64 forwarded = Relay().Forwarded();
    a.Send(Rtp("dopo il silenzio"));
    ASSERT_TRUE(WaitUntil([&] { return Relay().Dropped() > 0; }, 5000));
    EXPECT_EQ(Relay().Forwarded(), forwarded);
    ASSERT_TRUE(a.Join(caller));
    ASSERT_TRUE(b.Join(callee));
    const QByteArray again = Rtp("di nuovo");
    a.Send(again);
    EXPECT_EQ(b.Next(), again);
}

class MediaRelayRateTest : public MediaRelayTest
{
protected:
    void SetUp() override
    {
        Options.MediaRelay.RateBitsPerSecond = RateBits;
        MediaRelayTest::SetUp();
    }
    static constexpr qint64 RateBits = 400000;
};

// A party held to 400 kbit/s: datagrams of 1000 bytes leave one each 20 ms, the queue holds
// 100 ms of them, and a burst beyond it is dropped; the sound of a party that sends within the
// rate passes whole.
TEST_F(MediaRelayRateTest, APartysMediaLeaveAtItsRateAndWhatOverflowsTheQueueIsDropped)
{
    const auto [caller, callee] = Call(true);
    TParty a(Service->MediaPort()), b(Service->MediaPort());
    ASSERT_TRUE(a.Join(caller));
    ASSERT_TRUE(b.Join(callee));
    const qint64 perPacketMs = 1000 * 8 * 1000 / RateBits; // 20 ms
    const int burst = 40;
    const qint64 forwarded = Relay().Forwarded(), dropped = Relay().Dropped();
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < burst; ++i)
        a.Send(Rtp(QByteArray(988, char('a' + i % 26))));
    // each as it comes, until none came for half a second
    std::vector<qint64> arrivals;
    while (WaitUntil([&] { return b.Socket.hasPendingDatagrams(); }, 500)) {
        b.Socket.receiveDatagram();
        arrivals.push_back(clock.elapsed());
    }
    ASSERT_TRUE(WaitUntil([&] { return Relay().Forwarded() + Relay().Dropped() >= forwarded + dropped + burst; }, 10000));
    const qint64 passed = Relay().Forwarded() - forwarded;
    EXPECT_EQ(qint64(arrivals.size()), passed);
    // the queue's 100 ms, and the one leaving meanwhile (more when the relay's thread was held up
    // while the burst came in)
    EXPECT_GE(passed, 4);
    EXPECT_LE(passed, 12);
    EXPECT_EQ(Relay().Dropped() - dropped, burst - passed);
    ASSERT_GE(arrivals.size(), 2u);
    EXPECT_GE(arrivals.back() - arrivals.front(), (qint64(arrivals.size()) - 1) * perPacketMs * 8 / 10);

    // 100 small datagrams at 50 a second (about 40 kbit/s): all of them, in order
    const qint64 before = Relay().Forwarded();
    for (int i = 0; i < 100; ++i) {
        const QByteArray sent = Rtp("suono " + QByteArray::number(i));
        a.Send(sent);
        ASSERT_EQ(b.Next(), sent) << "datagram " << i;
        QThread::msleep(20);
    }
    EXPECT_EQ(Relay().Forwarded() - before, 100);
}
