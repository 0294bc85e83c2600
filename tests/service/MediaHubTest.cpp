// Two stand-in media library clients on this thread talking through the hub of a service that
// runs on a thread of its own.
#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QTcpSocket>
#include <QDeadlineTimer>
#include <QTcpServer>
#include <functional>
#include <future>
#include <thread>

#include "ServiceTestSupport.h"
#include "SysText.h"
#include "TVLHubClient.h"

using namespace servicetest;

namespace {

struct TRecordingSink : ITVLEventSink
{
    QList<std::pair<int, QVariantList>> Events;
    void Deliver(int EventId, const QVariantList &Args) override { Events.append({EventId, Args}); }

    // Waits (running the event loop) for an event of that number matching Match; takes it.
    std::optional<QVariantList> Take(int EventId, const std::function<bool(const QVariantList &)> &Match = {},
                                     int Ms = 5000)
    {
        QDeadlineTimer deadline(Ms);
        for (;;) {
            for (qsizetype i = 0; i < Events.size(); ++i)
                if (Events[i].first == EventId && (!Match || Match(Events[i].second)))
                    return Events.takeAt(i).second;
            if (deadline.hasExpired())
                return std::nullopt;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
    }
    bool Has(int EventId, const std::function<bool(const QVariantList &)> &Match)
    {
        QCoreApplication::processEvents();
        for (const auto &[id, args] : Events)
            if (id == EventId && Match(args))
                return true;
        return false;
    }
};

class MediaHubTest : public ServiceFixture
{
protected:
    void SetUp() override
    {
        ServiceFixture::SetUp();
        Anna = AddUser(QStringLiteral("anna@example.it"), QStringLiteral("pw-anna"), atUtenteGenerico, QStringLiteral("Anna"));
        Bruno = AddUser(QStringLiteral("bruno@example.it"), QStringLiteral("pw-bruno"));
        StartService();
        SetTVLHubAddress(QStringLiteral("127.0.0.1"), Service->HubPort());
        A.Advise(&SinkA);
        B.Advise(&SinkB);
    }

    TServiceAccount Anna, Bruno;
    TTVLHubClient A, B;
    TRecordingSink SinkA, SinkB;
};

int Id(const TServiceAccount &U)
{
    return int(U.Id);
}

} // namespace

TEST_F(MediaHubTest, TwoClientsExchangePresenceMessagesAndCalls)
{
    QString rec;
    // log-on: a wrong password or status fails, the right one gives the user record
    EXPECT_FALSE(A.Login(QStringLiteral("anna@example.it"), QStringLiteral("sbagliata"), 1, 0, rec));
    EXPECT_FALSE(A.Login(QStringLiteral("anna@example.it"), QStringLiteral("pw-anna"), 5, 0, rec));
    ASSERT_TRUE(A.Login(QStringLiteral("anna@example.it"), QStringLiteral("pw-anna"), 1, 0, rec));
    EXPECT_TRUE(rec.startsWith(QStringLiteral("<TVLUSER user_id=\"%1\" user_type=\"0\" status=\"1\" nickname=\"Anna\"").arg(Id(Anna))))
        << rec.toStdString();
    EXPECT_TRUE(rec.contains(QStringLiteral("<QUISMADATA quisma_id=\"%1\" quisma_username=\"anna@example.it\"/>").arg(Id(Anna))));
    ASSERT_TRUE(B.Login(QStringLiteral("bruno@example.it"), QStringLiteral("pw-bruno"), 1, 0, rec));
    ASSERT_TRUE(A.GetUserInfoByName(QStringLiteral("BRUNO@example.it"), rec));
    EXPECT_TRUE(rec.contains(QStringLiteral("user_id=\"%1\"").arg(Id(Bruno))));

    // not yet contacts: no presence, and sharing needs an answered call
    ASSERT_TRUE(B.UpdateStatus(3));
    EXPECT_FALSE(SinkA.Take(7, {}, 300));

    // invitation by e-mail, accepted by inviting back by id
    ASSERT_TRUE(A.InviteUser(0, 0, QStringLiteral("bruno@example.it"), rec));
    auto ev = SinkB.Take(8);
    ASSERT_TRUE(ev);
    EXPECT_EQ((*ev)[0].toInt(), Id(Anna));
    EXPECT_EQ((*ev)[3].toInt(), 0);
    ASSERT_TRUE(B.GetContactsPart2(0, rec));
    EXPECT_TRUE(rec.contains(QStringLiteral("quisma_username=\"anna@example.it\""))) << rec.toStdString();
    ASSERT_TRUE(B.InviteUser(Id(Anna), 0, QString(), rec));
    ev = SinkA.Take(8);
    ASSERT_TRUE(ev);
    EXPECT_EQ((*ev)[0].toInt(), Id(Bruno));
    EXPECT_EQ((*ev)[3].toInt(), 1);
    ASSERT_TRUE(A.GetContactsPart1(0, rec));
    EXPECT_TRUE(rec.startsWith(QStringLiteral("<TVLRELATION ")));
    EXPECT_TRUE(rec.contains(QStringLiteral("user_id=\"%1\"").arg(Id(Bruno)))) << rec.toStdString();
    ASSERT_TRUE(B.GetContactsPart2(0, rec));
    EXPECT_FALSE(rec.contains(QStringLiteral("anna@example.it")));

    // presence: invisible reaches the contact as 4
    SinkA.Events.clear();
    ASSERT_TRUE(B.UpdateStatus(4));
    ev = SinkA.Take(7);
    ASSERT_TRUE(ev);
    EXPECT_EQ((*ev)[0].toInt(), Id(Bruno));
    EXPECT_TRUE((*ev)[3].toString().contains(QStringLiteral("status=\"4\""))) << (*ev)[3].toString().toStdString();

    // messages carry their true sender; every byte value survives; kind 10 never passes
    QString bytes;
    for (int i = 0; i < 256; ++i)
        bytes += QChar(i);
    ASSERT_TRUE(A.SendMessage(Id(Bruno), 0, QStringLiteral("ciao è"), rec));
    ASSERT_TRUE(A.SendMessage(Id(Bruno), 10, QStringLiteral("relay"), rec));
    ASSERT_TRUE(A.SendMessage(Id(Bruno), 50, bytes, rec));
    ev = SinkB.Take(6, [](const QVariantList &a) { return a[2].toInt() == 0; });
    ASSERT_TRUE(ev);
    EXPECT_EQ(*ev, (QVariantList{Id(Anna), 0, 0, 0, QStringLiteral("ciao è")}));
    ev = SinkB.Take(6, [](const QVariantList &a) { return a[2].toInt() == 50; });
    ASSERT_TRUE(ev);
    EXPECT_EQ((*ev)[0].toInt(), Id(Anna));
    EXPECT_EQ((*ev)[4].toString(), bytes);
    EXPECT_FALSE(SinkB.Has(6, [](const QVariantList &a) { return a[2].toInt() == 10; }));
    EXPECT_FALSE(A.SendMessage(Id(Anna), 0, QStringLiteral("a me stessa"), rec));

    // sharing is refused outside an answered call
    EXPECT_FALSE(A.NewCall(Id(Bruno), 1, QString(), rec));

    // a call rung, answered and ended, each status reaching only the other party
    QString callRec;
    ASSERT_TRUE(A.NewCall(Id(Bruno), 0, QStringLiteral("<DATI/>"), callRec));
    EXPECT_TRUE(callRec.contains(QStringLiteral("peer_user_id=\"%1\"").arg(Id(Bruno)))) << callRec.toStdString();
    ev = SinkB.Take(9);
    ASSERT_TRUE(ev);
    const int callId = (*ev)[1].toInt();
    EXPECT_EQ((*ev)[0].toInt(), Id(Anna));
    EXPECT_EQ((*ev)[2].toInt(), 0);
    EXPECT_EQ((*ev)[3].toInt(), 101);
    EXPECT_TRUE((*ev)[4].toString().contains(QStringLiteral("peer_user_id=\"%1\"").arg(Id(Anna))));
    EXPECT_TRUE((*ev)[4].toString().contains(QStringLiteral("<DATI/>")));
    EXPECT_TRUE(callRec.contains(QStringLiteral("call_id=\"%1\"").arg(callId)));
    EXPECT_FALSE(A.AnswerCall(callId, 1, QString(), rec)); // the caller cannot answer its own call
    ASSERT_TRUE(B.AnswerCall(callId, 1, QString(), rec));
    ev = SinkA.Take(9);
    ASSERT_TRUE(ev);
    EXPECT_EQ((*ev)[0].toInt(), Id(Bruno));
    EXPECT_EQ((*ev)[1].toInt(), callId);
    EXPECT_EQ((*ev)[3].toInt(), 1);

    // inside the answered call, a sharing call rings with the meeting point
    QString dsRec;
    ASSERT_TRUE(B.NewCall(Id(Anna), 1, QStringLiteral("<TVLDSSERVER></TVLDSSERVER><CUSTOMDATA>x</CUSTOMDATA>"), dsRec));
    for (const char *attr : {"call_id=", "call_uid=", "server_address=", "server_port="})
        EXPECT_TRUE(dsRec.contains(QLatin1String(attr))) << attr;
    ev = SinkA.Take(9);
    ASSERT_TRUE(ev);
    EXPECT_EQ((*ev)[0].toInt(), Id(Bruno));
    EXPECT_EQ((*ev)[2].toInt(), 1);
    EXPECT_EQ((*ev)[3].toInt(), 101);

    ASSERT_TRUE(A.AnswerCall(callId, -1, QString(), rec));
    ev = SinkB.Take(9, [&](const QVariantList &a) { return a[1].toInt() == callId; });
    ASSERT_TRUE(ev);
    EXPECT_EQ((*ev)[0].toInt(), Id(Anna));
    EXPECT_EQ((*ev)[3].toInt(), -100);
    EXPECT_FALSE(SinkA.Has(9, [&](const QVariantList &a) { return a[1].toInt() == callId && a[3].toInt() == -100; }));

    // log-off is presence 0; a lost connection is event 5 with code -1
    SinkA.Events.clear();
    ASSERT_TRUE(B.Logout());
    ev = SinkA.Take(7);
    ASSERT_TRUE(ev);
    EXPECT_TRUE((*ev)[3].toString().contains(QStringLiteral("status=\"0\"")));
    StopService();
    ev = SinkA.Take(5);
    ASSERT_TRUE(ev);
    EXPECT_TRUE((*ev)[0].toString().contains(QStringLiteral("code=\"-1\""))) << (*ev)[0].toString().toStdString();
    EXPECT_FALSE(A.UpdateStatus(1)); // no connection any more
}

TEST_F(MediaHubTest, RelationRemovedAndInvitationRefused)
{
    QString rec;
    ASSERT_TRUE(A.Login(QStringLiteral("anna@example.it"), QStringLiteral("pw-anna"), 2, 0, rec));
    ASSERT_TRUE(B.Login(QStringLiteral("bruno@example.it"), QStringLiteral("pw-bruno"), 1, 0, rec));
    // refused: removing someone who invited you
    ASSERT_TRUE(A.InviteUser(Id(Bruno), 0, QString(), rec));
    ASSERT_TRUE(SinkB.Take(8));
    ASSERT_TRUE(B.RemoveUser(0, 0, -100, QStringLiteral("anna@example.it"), rec));
    auto ev = SinkA.Take(8);
    ASSERT_TRUE(ev);
    EXPECT_EQ((*ev)[3].toInt(), -1);
    // removed: after an accepted invitation
    ASSERT_TRUE(A.InviteUser(Id(Bruno), 0, QString(), rec));
    ASSERT_TRUE(SinkB.Take(8));
    ASSERT_TRUE(B.InviteUser(Id(Anna), 0, QString(), rec));
    ASSERT_TRUE(SinkA.Take(8, [](const QVariantList &a) { return a[3].toInt() == 1; }));
    ASSERT_TRUE(A.RemoveUser(Id(Bruno), 0, -100, QString(), rec));
    ev = SinkB.Take(8, [](const QVariantList &a) { return a[3].toInt() == -100; });
    ASSERT_TRUE(ev);
    EXPECT_EQ((*ev)[0].toInt(), Id(Anna));
    ASSERT_TRUE(A.GetContactsPart1(0, rec));
    EXPECT_FALSE(rec.contains(QStringLiteral("bruno@example.it")));
    EXPECT_FALSE(A.RemoveUser(Id(Bruno), 0, -100, QString(), rec)); // nothing left to remove
}

TEST(MediaHubClientTest, HubUnreachableMakesLoginFalseWithATrace)
{
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    probe.close();
    SetTVLHubAddress(QStringLiteral("127.0.0.1"), port);
    TTVLHubClient client;
    TRecordingSink sink;
    ASSERT_TRUE(client.Advise(&sink));
    QString rec = QStringLiteral("prima");
    EXPECT_FALSE(client.Login(QStringLiteral("anna@example.it"), QStringLiteral("pw"), 1, 0, rec));
    EXPECT_TRUE(sink.Events.isEmpty()); // never inside the call
    const auto ev = sink.Take(10);
    ASSERT_TRUE(ev);
    EXPECT_TRUE((*ev)[1].toString().contains(QString::number(port)));
    EXPECT_FALSE(client.Logout());
}

// A client that writes its own request lines cannot name another sender: the hub takes the
// sender from the log-on of the connection and ignores any field it does not know.
TEST_F(MediaHubTest, ForgedSenderFieldIsIgnored)
{
    QString rec;
    ASSERT_TRUE(B.Login(QStringLiteral("bruno@example.it"), QStringLiteral("pw-bruno"), 1, 0, rec));
    QTcpSocket raw;
    raw.connectToHost(QStringLiteral("127.0.0.1"), Service->HubPort());
    ASSERT_TRUE(raw.waitForConnected(5000));
    const auto send = [&](const QByteArray &Line) {
        raw.write(Line + '\n');
        QDeadlineTimer deadline(5000);
        while (!raw.canReadLine() && !deadline.hasExpired())
            raw.waitForReadyRead(100);
        return QJsonDocument::fromJson(raw.readLine()).object();
    };
    // nothing before a log-on
    EXPECT_FALSE(send(QStringLiteral("{\"id\":1,\"op\":\"SendMessage\",\"args\":[%1,0,\"x\"]}").arg(Id(Bruno)).toUtf8())
                     .value(QStringLiteral("ok")).toBool());
    EXPECT_TRUE(send("{\"id\":2,\"op\":\"Login\",\"args\":[\"anna@example.it\",\"pw-anna\",1,0]}").value(QStringLiteral("ok")).toBool());
    EXPECT_TRUE(send(QStringLiteral("{\"id\":3,\"op\":\"SendMessage\",\"sender\":%1,\"from\":%1,"
                                    "\"args\":[%2,0,\"falso\",%1]}")
                         .arg(Id(Bruno) + 100)
                         .arg(Id(Bruno))
                         .toUtf8())
                    .value(QStringLiteral("ok")).toBool());
    const auto ev = SinkB.Take(6);
    ASSERT_TRUE(ev);
    EXPECT_EQ(*ev, (QVariantList{Id(Anna), 0, 0, 0, QStringLiteral("falso")}));
}

TEST(MediaHubProgram, SecondLineNamesTheHubAndTheThirdTheRepeaterOfTheSharingCalls)
{
    QTemporaryDir dir;
    const QString data = dir.filePath(QStringLiteral("data")), key = dir.filePath(QStringLiteral("key"));
    {
        QFile f(key);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(TestKey.toLatin1());
        TServiceDb db;
        db.Open(data, QStringLiteral("hub-program-setup"));
        db.AddAccount(QStringLiteral("anna@example.it"), QStringLiteral("pw-anna"), atUtenteGenerico, false, QString(), 1000);
        db.AddAccount(QStringLiteral("bruno@example.it"), QStringLiteral("pw-bruno"), atUtenteGenerico, false, QString(), 1000);
    }
    QProcess service;
    service.start(QStringLiteral(TAVELO_SERVICE_BIN), {QStringLiteral("--data"), data, QStringLiteral("--key-file"), key,
                                                       QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"),
                                                       QStringLiteral("--hub-listen"), QStringLiteral("127.0.0.1:0"),
                                                       QStringLiteral("--repeater-listen"), QStringLiteral("127.0.0.1:0")});
    ASSERT_TRUE(service.waitForStarted());
    const auto stop = qScopeGuard([&service] {
        service.kill();
        service.waitForFinished();
    });
    QStringList lines;
    for (int i = 0; i < 100 && lines.size() < 3; ++i) {
        while (service.canReadLine())
            lines.append(QString::fromLatin1(service.readLine()).trimmed());
        if (lines.size() < 3)
            service.waitForReadyRead(100);
    }
    ASSERT_EQ(lines.size(), 3) << service.readAllStandardError().toStdString();
    const QRegularExpression address(QStringLiteral("^127\\.0\\.0\\.1:(\\d+)$"));
    const QRegularExpressionMatch m = address.match(lines[1]), r = address.match(lines[2]);
    ASSERT_TRUE(m.hasMatch()) << lines[1].toStdString();
    ASSERT_TRUE(r.hasMatch()) << lines[2].toStdString();
    EXPECT_FALSE(lines[0].endsWith(u':' + m.captured(1)));
    EXPECT_NE(m.captured(1), r.captured(1));
    SetTVLHubAddress(QStringLiteral("127.0.0.1"), quint16(m.captured(1).toUInt()));
    TTVLHubClient client, other;
    TRecordingSink sink;
    other.Advise(&sink);
    QString rec, anna, bruno;
    ASSERT_TRUE(client.Login(QStringLiteral("anna@example.it"), QStringLiteral("pw-anna"), 1, 0, anna));
    ASSERT_TRUE(other.Login(QStringLiteral("bruno@example.it"), QStringLiteral("pw-bruno"), 1, 0, bruno));
    const QRegularExpression userId(QStringLiteral("user_id=\"(\\d+)\""));
    const int brunoId = userId.match(bruno).captured(1).toInt();
    // The sharing call of an answered call names the printed repeater.
    ASSERT_TRUE(client.NewCall(brunoId, 0, QString(), rec));
    const auto ring = sink.Take(9);
    ASSERT_TRUE(ring);
    ASSERT_TRUE(other.AnswerCall((*ring)[1].toInt(), 1, QString(), rec));
    ASSERT_TRUE(client.NewCall(brunoId, 1, QString(), rec));
    EXPECT_TRUE(rec.contains(QStringLiteral("server_address=\"127.0.0.1\" server_port=\"%1\"").arg(r.captured(1))))
        << rec.toStdString();
    EXPECT_TRUE(client.Logout());
}

// A hub of the test's own on a thread: it reads one request, sends an event line and then,
// when told to, the reply.
TEST(MediaHubClientTest, EventsDuringACallWaitForItAndASilentHubRaises)
{
    for (const bool answer : {true, false}) {
        SCOPED_TRACE(answer ? "answered" : "silent");
        std::promise<quint16> port;
        std::thread hub([&] {
            QTcpServer server;
            server.listen(QHostAddress::LocalHost, 0);
            port.set_value(server.serverPort());
            if (!server.waitForNewConnection(15000))
                return;
            QTcpSocket *s = server.nextPendingConnection();
            while (!s->canReadLine() && s->waitForReadyRead(15000)) {
            }
            const QJsonObject request = QJsonDocument::fromJson(s->readLine()).object();
            s->write("{\"event\":7,\"args\":[9,0,0,\"<TVLUSER status=\\\"2\\\"/>\"]}\n");
            if (answer)
                s->write(QJsonDocument(QJsonObject{{QStringLiteral("id"), request.value(QStringLiteral("id"))},
                                                   {QStringLiteral("ok"), true},
                                                   {QStringLiteral("out"), QStringLiteral("<TVLUSER/>")}})
                             .toJson(QJsonDocument::Compact)
                         + '\n');
            s->waitForBytesWritten(5000);
            s->waitForDisconnected(15000);
        });
        SetTVLHubAddress(QStringLiteral("127.0.0.1"), port.get_future().get());
        {
            TTVLHubClient client;
            TRecordingSink sink;
            client.Advise(&sink);
            QString rec;
            if (answer) {
                EXPECT_TRUE(client.Login(QStringLiteral("a@b.it"), QStringLiteral("pw"), 1, 0, rec));
                EXPECT_EQ(rec, QStringLiteral("<TVLUSER/>"));
                EXPECT_TRUE(sink.Events.isEmpty()); // not inside the call
                const auto ev = sink.Take(7);
                ASSERT_TRUE(ev);
                EXPECT_EQ(*ev, (QVariantList{9, 0, 0, QStringLiteral("<TVLUSER status=\"2\"/>")}));
            } else {
                const qint64 t0 = QDateTime::currentMSecsSinceEpoch();
                EXPECT_THROW(client.Login(QStringLiteral("a@b.it"), QStringLiteral("pw"), 1, 0, rec), Exception);
                EXPECT_GE(QDateTime::currentMSecsSinceEpoch() - t0, TTVLHubClient::CallTimeoutMs - 100);
                EXPECT_TRUE(sink.Take(7)); // what came meanwhile still arrives
            }
        }
        hub.join();
    }
}
