// Clients that try to take the service down: one that sends requests and reads no reply, bodies
// trickled a byte at a time, a flood of connections from one address to the HTTP server and to
// the media hub, hub lines without end, a hub client that reads nothing, and a flood of hub
// log-ons. Other clients are served all the while. A second client address is another address
// of the loopback (127.0.0.2).
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include "../../bench/ProcessMemory.h"
#include "ServiceTestSupport.h"
#include "TestSupport.h"

using namespace servicetest;

namespace {

const QHostAddress kOtherAddress(QStringLiteral("127.0.0.2"));
const QByteArray kWsdlRequest = head("GET", "/Tavelo/SOAP/Tavelo_SERVER.dll/wsdl/ITavelo", {});

QByteArray hubLine(qint64 Id, const char *Op, const QJsonArray &Args)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("id"), Id}, {QStringLiteral("op"), QLatin1String(Op)},
                                     {QStringLiteral("args"), Args}})
               .toJson(QJsonDocument::Compact)
           + '\n';
}

// A hub connection read with the event loop; From: the client address to connect from.
class THubClient
{
public:
    explicit THubClient(quint16 Port, const QHostAddress &From = {})
    {
        if (!From.isNull())
            Socket.bind(From);
        Socket.connectToHost(QStringLiteral("127.0.0.1"), Port);
        EXPECT_TRUE(Socket.waitForConnected(5000));
        QObject::connect(&Socket, &QTcpSocket::readyRead, [this] {
            while (Socket.canReadLine())
                Replies.append(QJsonDocument::fromJson(Socket.readLine()).object());
        });
    }
    bool Closed() const { return Socket.state() == QAbstractSocket::UnconnectedState; }
    // Sends one request and waits for its reply (or the connection's end).
    std::optional<QJsonObject> Request(const char *Op, const QJsonArray &Args)
    {
        const qint64 id = ++FLastId;
        Socket.write(hubLine(id, Op, Args));
        std::optional<QJsonObject> found;
        WaitUntil([&] {
            for (const QJsonObject &o : std::as_const(Replies))
                if (o.value(QStringLiteral("id")).toInteger() == id)
                    found = o;
            return found || Closed();
        });
        return found;
    }

    QTcpSocket Socket;
    QList<QJsonObject> Replies;

private:
    qint64 FLastId = 0;
};

class ServiceAbuse : public ServiceFixture
{
};

TEST(ServiceAbuseProgram, RepliesNobodyReadsStopTheReadingOfRequests)
{
    QTemporaryDir dir;
    const QString key = dir.filePath(QStringLiteral("key"));
    QFile k(key);
    ASSERT_TRUE(k.open(QIODevice::WriteOnly));
    k.write(TestKey.toLatin1());
    k.close();
    k.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    QProcess service;
    service.start(QStringLiteral(TAVELO_SERVICE_BIN),
                  {QStringLiteral("--data"), dir.filePath(QStringLiteral("data")), QStringLiteral("--key-file"), key,
                   QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--hub-listen"),
                   QStringLiteral("127.0.0.1:0"), QStringLiteral("--repeater-listen"), QStringLiteral("127.0.0.1:0"),
                   QStringLiteral("--media-listen"), QStringLiteral("127.0.0.1:0"),
                   QStringLiteral("--idle-seconds"), QStringLiteral("2")});
    ASSERT_TRUE(service.waitForStarted());
    ASSERT_TRUE(WaitUntil([&] { return service.canReadLine(); }));
    const quint16 port = quint16(QUrl(QString::fromLatin1(service.readLine().trimmed())).port());
    const qint64 idle = PeakRssKB(QString::number(service.processId()));

    // Requests pipelined as fast as the service takes them, no reply read: the service stops
    // reading them, and once the connection has sat that way for its idle time, closes it.
    TRawClient greedy(port);
    greedy.Socket().setReadBufferSize(4096);
    QByteArray batch;
    for (int i = 0; i < 2000; ++i)
        batch += kWsdlRequest;
    ASSERT_TRUE(WaitUntil([&] {
        if (greedy.Socket().state() != QAbstractSocket::ConnectedState)
            return true;
        if (greedy.Socket().bytesToWrite() < 1024 * 1024)
            greedy.Socket().write(batch);
        return PeakRssKB(QString::number(service.processId())) - idle > 64 * 1024;
    }, 60000));
    EXPECT_NE(greedy.Socket().state(), QAbstractSocket::ConnectedState);
    EXPECT_LT(PeakRssKB(QString::number(service.processId())) - idle, 64 * 1024);

    TRawClient next(port);
    next.Send(kWsdlRequest);
    const QList<QByteArray> replies = next.ReadReplies(1, 10000);
    ASSERT_EQ(replies.size(), 1);
    EXPECT_EQ(TRawClient::StatusOf(replies[0]), 200);
    service.terminate();
    EXPECT_TRUE(service.waitForFinished(10000));
}

TEST_F(ServiceAbuse, TrickledBodiesAreCutAndOneAddressCannotTakeEveryConnection)
{
    Options.MaxConnections = 6;
    Options.MaxConnectionsPerAddress = 3;
    Options.BodyGraceSeconds = 1;
    StartService();
    // Bodies begun: the service asks for the rest of each.
    const QByteArray begun =
        head("POST", kSoapPath, "Content-Type: text/xml\r\nContent-Length: 100000\r\nExpect: 100-continue\r\n") + "<";
    std::vector<std::unique_ptr<TRawClient>> trickling;
    for (int i = 0; i < 3; ++i) {
        trickling.push_back(std::make_unique<TRawClient>(Service->Port(), kOtherAddress));
        trickling.back()->Send(begun);
        ASSERT_EQ(trickling.back()->ReadReplies(1, 10000).size(), 1);
    }
    // The address has its share, every connection of it busy: one more from it is refused...
    TRawClient fourth(Service->Port(), kOtherAddress);
    EXPECT_TRUE(fourth.ReadUntilClosed(10000));
    EXPECT_EQ(fourth.Status(), 503);
    // ...and another address is served.
    TRawClient other(Service->Port());
    other.Send(kWsdlRequest);
    const QList<QByteArray> served = other.ReadReplies(1, 10000);
    ASSERT_EQ(served.size(), 1);
    EXPECT_EQ(TRawClient::StatusOf(served[0]), 200);

    // A byte now and then keeps a connection from being idle, but is far below the least rate
    // of a body: past its first second, each trickling connection is closed.
    EXPECT_TRUE(WaitUntil([&] {
        bool allClosed = true;
        for (auto &c : trickling)
            if (c->Socket().state() == QAbstractSocket::ConnectedState) {
                c->Socket().write("a");
                allClosed = false;
            }
        return allClosed;
    }, 20000));
}

TEST_F(ServiceAbuse, HubConnectionsAreCappedTimedAndBoundedInWhatTheyHold)
{
    Options.HubLimits.MaxConnections = 6;
    Options.HubLimits.MaxConnectionsPerAddress = 3;
    Options.HubLimits.LogOnSeconds = 5;
    Options.HubLimits.DropAt = 1024 * 1024;
    const TServiceAccount annaAccount = AddUser(QStringLiteral("anna@tavelo.test"), QStringLiteral("segreta"));
    AddUser(QStringLiteral("bruno@tavelo.test"), QStringLiteral("segreta"));
    StartService();
    const quint16 port = Service->HubPort();

    // From one address: the fourth connection takes the place of the oldest of the three.
    std::vector<std::unique_ptr<THubClient>> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(std::make_unique<THubClient>(port, kOtherAddress));
        if (i == 0)
            ASSERT_TRUE(idle[0]->Request("GetUserInfoById", {0})); // in the hub's table before the others
    }
    EXPECT_TRUE(WaitUntil([&] { return idle[0]->Closed(); }, 10000));
    EXPECT_FALSE(idle[1]->Closed());
    // A line without end before the log-on closes its connection long before it gets large.
    THubClient endless(port);
    endless.Socket.write(QByteArray(200 * 1024, 'x'));
    EXPECT_TRUE(WaitUntil([&] { return endless.Closed(); }, 10000));
    // Connections that do not log on go once their time is up; one that logs on stays.
    THubClient anna(port);
    ASSERT_TRUE(anna.Request("Login", {QStringLiteral("anna@tavelo.test"), QStringLiteral("segreta"), 1, 0})
                    ->value(QStringLiteral("ok"))
                    .toBool());
    EXPECT_TRUE(WaitUntil([&] { return idle[1]->Closed() && idle[2]->Closed() && idle[3]->Closed(); }, 20000));
    EXPECT_FALSE(anna.Closed());

    // A logged-on client that reads nothing is closed once what waits for it passes the bound,
    // and its sender is told that it is gone.
    anna.Socket.setReadBufferSize(4096);
    QObject::disconnect(&anna.Socket, &QTcpSocket::readyRead, nullptr, nullptr);
    THubClient bruno(port);
    ASSERT_TRUE(bruno.Request("Login", {QStringLiteral("bruno@tavelo.test"), QStringLiteral("segreta"), 1, 0})
                    ->value(QStringLiteral("ok"))
                    .toBool());
    const int annaId = int(annaAccount.Id);
    const QString text(64 * 1024, u'm');
    bool refused = false;
    for (int i = 0; i < 2000 && !refused; ++i)
        refused = !bruno.Request("SendMessage", {annaId, 0, text})->value(QStringLiteral("ok")).toBool();
    EXPECT_TRUE(refused);
    EXPECT_TRUE(WaitUntil([&] {
        anna.Socket.readAll(); // what it reads now tells it that the hub has closed
        return anna.Closed();
    }, 10000));
}

TEST_F(ServiceAbuse, HubLogOnsFromOneAddressDoNotHoldUpALogOnFromAnother)
{
    Options.PasswordIterations = 20000;
    AddUser(QStringLiteral("anna@tavelo.test"), QStringLiteral("segreta"));
    StartService();
    const int flood = 300;
    std::vector<std::unique_ptr<THubClient>> hub;
    for (int i = 0; i < flood; ++i)
        hub.push_back(std::make_unique<THubClient>(Service->HubPort(), kOtherAddress));
    for (int i = 0; i < flood; ++i) {
        hub[size_t(i)]->Socket.write(hubLine(1, "Login", {QStringLiteral("x%1@tavelo.test").arg(i), QStringLiteral("p"), 1, 0}));
        hub[size_t(i)]->Socket.flush();
    }
    const auto answered = [&] {
        int n = 0;
        for (auto &c : hub)
            n += c->Replies.isEmpty() ? 0 : 1;
        return n;
    };
    LogOn(QStringLiteral("anna@tavelo.test"), QStringLiteral("segreta"));
    // Checks are taken an address at a time: the SOAP log-on waited for a few of the hub's, not
    // for all of them (those past the address's bound are refused at once).
    EXPECT_LT(answered(), flood / 2);
}

} // namespace
