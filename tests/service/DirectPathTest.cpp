// The hub's search for a direct path between the two parties of an answered call, as the
// parties' libraries meet it: the relay commands 100 to 103 as kind-10 message events, the
// parties' replies through SendMessage (kind 10), and the call status that names the path.
#include <QRegularExpression>

#include "../TestSupport.h"
#include "MediaHub.h"
#include "ServiceTestSupport.h"
#include "TVLHubClient.h"

using namespace servicetest;

namespace {

constexpr int kEventMessage = 6, kEventCall = 9, kRelay = 10;

// One user's library with every event it was told, in order.
struct TUser : ITVLEventSink
{
    TTVLHubClient Lib;
    QList<std::pair<int, QVariantList>> Events;
    void Deliver(int EventId, const QVariantList &Args) override { Events.append({EventId, Args}); }

    // The relay commands received so far, as "code data".
    QStringList Commands() const
    {
        QStringList out;
        for (const auto &[id, args] : Events)
            if (id == kEventMessage && args.value(2).toInt() == kRelay)
                out << QStringLiteral("%1 %2").arg(args.value(0).toInt()).arg(args.value(4).toString()).trimmed();
        return out;
    }
    // Waits for the relay command of that code; its data.
    QString Command(int Code, int Ms = 5000)
    {
        QString data;
        WaitUntil([&] {
            for (const auto &[id, args] : Events)
                if (id == kEventMessage && args.value(2).toInt() == kRelay && args.value(0).toInt() == Code) {
                    data = args.value(4).toString();
                    return true;
                }
            return false;
        }, Ms);
        return data;
    }
    // Waits for the call status that names the media's path: "status text".
    QString Path(int Ms = 5000)
    {
        QString path;
        WaitUntil([&] {
            for (const auto &[id, args] : Events)
                if (id == kEventCall && args.value(4).toString().startsWith(u"<TVLMEDIAPATH")) {
                    path = QStringLiteral("%1 %2").arg(args.value(3).toInt()).arg(args.value(4).toString());
                    return true;
                }
            return false;
        }, Ms);
        return path;
    }
    void Reply(int Code, const QString &Text)
    {
        QString out;
        Lib.SendMessage(Code, kRelay, Text, out);
    }
};

// The probe text of a 101's data, "host|port|probe".
QString ProbeOf(const QString &Data)
{
    return Data.section(u'|', 2);
}

class DirectPathTest : public ServiceFixture
{
protected:
    void SetUp() override
    {
        ServiceFixture::SetUp();
        Anna = AddUser(QStringLiteral("anna@example.it"), QStringLiteral("pw-anna"));
        Bruno = AddUser(QStringLiteral("bruno@example.it"), QStringLiteral("pw-bruno"));
        AddUser(QStringLiteral("carla@example.it"), QStringLiteral("pw-carla"));
    }

    void LogOn()
    {
        StartService();
        SetTVLHubAddress(QStringLiteral("127.0.0.1"), Service->HubPort());
        QString rec;
        const char *names[] = {"anna", "bruno", "carla"};
        TUser *users[] = {&A, &B, &C};
        for (int i = 0; i < 3; ++i) {
            users[i]->Lib.Advise(users[i]);
            ASSERT_TRUE(users[i]->Lib.Login(QStringLiteral("%1@example.it").arg(names[i]),
                                            QStringLiteral("pw-%1").arg(names[i]), 1, 0, rec));
        }
    }

    // Anna calls Bruno, Bruno answers; both are asked to open a listener on a free port.
    int Call()
    {
        for (TUser *u : {&A, &B, &C})
            u->Events.clear();
        QString record, reply;
        EXPECT_TRUE(A.Lib.NewCall(int(Bruno.Id), 0, QString(), record));
        EXPECT_TRUE(record.contains(u"direct_probe=\"1\"")) << record.toStdString();
        const int id = QRegularExpression(QStringLiteral("call_id=\"(\\d+)\"")).match(record).captured(1).toInt();
        EXPECT_TRUE(WaitUntil([&] { return !B.Events.isEmpty(); }, 5000));
        EXPECT_TRUE(B.Lib.AnswerCall(id, 1, QString(), reply));
        EXPECT_EQ(A.Command(100), u"0");
        EXPECT_EQ(B.Command(100), u"0");
        return id;
    }

    void HangUp(int Id)
    {
        QString reply;
        EXPECT_TRUE(A.Lib.AnswerCall(Id, -1, QString(), reply));
    }

    TServiceAccount Anna, Bruno;
    TUser A, B, C;
};

} // namespace

TEST_F(DirectPathTest, BothProbesArrivedNameTheDirectPathAndAnythingElseLeavesTheRelay)
{
    LogOn();
    QString earlierProbe; // Anna's probe of the first call
    const struct
    {
        const char *Name;
        const char *PortA; // Anna's reply to 100
        // who reports which probe: "B:a" Bruno reports Anna's, "C:a" Carla does, "B:b" Bruno
        // his own, "B:earlier" Bruno Anna's probe of the first call
        QStringList Reports;
        bool Direct;
    } cases[] = {
        {"both probes arrived", "[50100]", {"B:a", "A:b"}, true},
        {"a probe reported by a stranger", "[50100]", {"C:a", "A:b"}, false},
        {"a probe with another call's text", "[50100]", {"B:earlier", "A:b"}, false},
        {"a party's own probe sent back", "[50100]", {"B:b", "A:b"}, false},
        {"a listener that could not be opened", "[-1]", {}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        const int id = Call();
        A.Reply(100, QString::fromLatin1(c.PortA));
        B.Reply(100, QStringLiteral("[50200]"));
        QString probeA, probeB;
        if (c.Direct || !c.Reports.isEmpty()) {
            // each is told the other's address as the hub sees its connection, the other's
            // port and a probe of its own
            const QString toA = A.Command(101), toB = B.Command(101);
            EXPECT_TRUE(toA.startsWith(u"127.0.0.1|50200|TVLPROBE ")) << toA.toStdString();
            EXPECT_TRUE(toB.startsWith(u"127.0.0.1|50100|TVLPROBE ")) << toB.toStdString();
            probeA = ProbeOf(toA);
            probeB = ProbeOf(toB);
            EXPECT_NE(probeA, probeB);
            if (earlierProbe.isEmpty())
                earlierProbe = probeA;
            for (const QString &r : c.Reports) {
                TUser *who = r.startsWith(u'A') ? &A : r.startsWith(u'B') ? &B : &C;
                const QString what = r.section(u':', 1);
                who->Reply(102, what == u"a" ? probeA : what == u"b" ? probeB : earlierProbe);
            }
        }
        const QString pathA = A.Path(4000), pathB = B.Path(4000);
        if (c.Direct) {
            EXPECT_EQ(pathA, QStringLiteral("2 <TVLMEDIAPATH call_id=\"%1\" path=\"direct\" local_port=\"50100\" "
                                            "peer_address=\"127.0.0.1\" peer_port=\"50200\"/>").arg(id));
            EXPECT_EQ(pathB, QStringLiteral("2 <TVLMEDIAPATH call_id=\"%1\" path=\"direct\" local_port=\"50200\" "
                                            "peer_address=\"127.0.0.1\" peer_port=\"50100\"/>").arg(id));
        } else {
            EXPECT_EQ(pathA, QStringLiteral("3 <TVLMEDIAPATH call_id=\"%1\" path=\"relay\"/>").arg(id));
            EXPECT_EQ(pathB, QStringLiteral("3 <TVLMEDIAPATH call_id=\"%1\" path=\"relay\"/>").arg(id));
        }
        // the listeners are closed before the path is named, whatever it is
        for (TUser *u : {&A, &B}) {
            const QStringList commands = u->Commands();
            ASSERT_FALSE(commands.isEmpty());
            EXPECT_EQ(commands.constLast(), u"103");
            EXPECT_EQ(commands.first(), u"100 0");
            for (const QString &cmd : commands.mid(1, commands.size() - 2))
                EXPECT_TRUE(cmd.startsWith(u"101 ")) << cmd.toStdString();
        }
        EXPECT_TRUE(C.Commands().isEmpty());
        HangUp(id);
    }
}

TEST_F(DirectPathTest, OnlyTheHubGivesRelayCommands)
{
    LogOn();
    const int id = Call();
    // a user's kind-10 message to another is no relay command of the other's
    B.Events.clear();
    QString out;
    A.Lib.SendMessage(int(Bruno.Id), kRelay, QStringLiteral("127.0.0.1|9|x"), out);
    QString chat;
    ASSERT_TRUE(A.Lib.SendMessage(int(Bruno.Id), 0, QStringLiteral("after"), chat));
    ASSERT_TRUE(WaitUntil([&] { return !B.Events.isEmpty(); }, 5000));
    EXPECT_FALSE(B.Commands().contains(u"101 127.0.0.1|9|x")) << B.Commands().join(' ').toStdString();
    EXPECT_TRUE(B.Commands().filter(QStringLiteral("|9|")).isEmpty());
    HangUp(id);
}

class DirectPathWrongPortTest : public DirectPathTest
{
protected:
    void SetUp() override
    {
        DirectPathTest::SetUp();
        Options.HubLimits.WrongDirectPort = true;
    }
};

TEST_F(DirectPathWrongPortTest, EachPartyIsGivenAWrongPortForTheOther)
{
    LogOn();
    const int id = Call();
    A.Reply(100, QStringLiteral("[50100]"));
    B.Reply(100, QStringLiteral("[50200]"));
    EXPECT_TRUE(A.Command(101).startsWith(u"127.0.0.1|9|TVLPROBE "));
    EXPECT_TRUE(B.Command(101).startsWith(u"127.0.0.1|9|TVLPROBE "));
    EXPECT_EQ(A.Path(4000), QStringLiteral("3 <TVLMEDIAPATH call_id=\"%1\" path=\"relay\"/>").arg(id));
    HangUp(id);
}
