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
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
        WaitUntil([&] { return HasReply(id) || Closed(); });
        return Reply(id);
    }
    std::optional<QJsonObject> Reply(qint64 Id) const
    {
        for (const QJsonObject &o : Replies)
            if (o.value(QStringLiteral("id")).toInteger() == Id)
                return o;
        return std::nullopt;
    }
    bool HasReply(qint64 Id) const { return Reply(Id).has_value(); }

    QTcpSocket Socket;
    QList<QJsonObject> Replies;

private:
    qint64 FLastId = 0;
};

class ServiceAbuse : public ServiceFixture
{
};

// The service program over a data folder of its own; the ports it listens on, in the order it
// tells them (HTTP, hub, repeater, relay).
struct TServiceProgram
{
    QTemporaryDir Dir;
    QProcess Process;
    QList<quint16> Ports;

    explicit TServiceProgram(const QStringList &Options)
    {
        const QString key = Dir.filePath(QStringLiteral("key"));
        QFile k(key);
        if (k.open(QIODevice::WriteOnly))
            k.write(TestKey.toLatin1());
        k.close();
        k.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        Process.start(QStringLiteral(TAVELO_SERVICE_BIN),
                      QStringList{QStringLiteral("--data"), Dir.filePath(QStringLiteral("data")), QStringLiteral("--key-file"),
                                  key, QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--hub-listen"),
                                  QStringLiteral("127.0.0.1:0"), QStringLiteral("--repeater-listen"),
                                  QStringLiteral("127.0.0.1:0"), QStringLiteral("--media-listen"), QStringLiteral("127.0.0.1:0")}
                          + Options);
        if (!Process.waitForStarted())
            return;
        while (Ports.size() < 4 && WaitUntil([&] { return Process.canReadLine(); })) {
            const QString line = QString::fromLatin1(Process.readLine().trimmed());
            Ports.append(quint16(QUrl(Ports.isEmpty() ? line : QStringLiteral("tcp://") + line).port()));
        }
    }
    ~TServiceProgram()
    {
        ::kill(pid_t(Process.processId()), SIGCONT);
        Process.terminate();
        if (!Process.waitForFinished(10000))
            Process.kill();
        Process.waitForFinished();
    }
    qint64 PeakKB() const { return PeakRssKB(QString::number(Process.processId())); }
};

TEST(ServiceAbuseProgram, RepliesNobodyReadsStopTheReadingOfRequests)
{
    TServiceProgram program({QStringLiteral("--idle-seconds"), QStringLiteral("2")});
    ASSERT_EQ(program.Ports.size(), 4);
    QProcess &service = program.Process;
    const quint16 port = program.Ports[0];
    const qint64 idle = program.PeakKB();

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
}

// A burst of connections while the service is busy (here: stopped) waits in the listen queue
// of each of its TCP servers, rather than being dropped there to try again a second or more
// later: each connection of the burst is made at once.
TEST(ServiceAbuseProgram, ABurstOfConnectionsWaitsInTheListenQueues)
{
    QFile cap(QStringLiteral("/proc/sys/net/core/somaxconn"));
    const int burst = 300;
    if (cap.open(QIODevice::ReadOnly) && cap.readAll().trimmed().toInt() < burst)
        GTEST_SKIP() << "the system's listen queues hold fewer than " << burst << " connections";
    TServiceProgram program({});
    ASSERT_EQ(program.Ports.size(), 4);
    ASSERT_EQ(::kill(pid_t(program.Process.processId()), SIGSTOP), 0);
    for (int server = 0; server < 3; ++server) {
        SCOPED_TRACE(server);
        std::vector<int> fds;
        std::vector<pollfd> polls;
        for (int i = 0; i < burst; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(program.Ports[server]);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to);
            fds.push_back(fd);
            polls.push_back({fd, POLLOUT, 0});
        }
        // Within the half second before the first retry of a dropped one.
        int made = 0;
        QElapsedTimer t;
        t.start();
        while (made < burst && t.elapsed() < 500) {
            ::poll(polls.data(), nfds_t(polls.size()), 50);
            made = 0;
            for (pollfd &p : polls)
                made += (p.revents & POLLOUT) ? 1 : 0;
        }
        EXPECT_EQ(made, burst);
        for (int fd : fds)
            ::close(fd);
    }
}

// A client that drains its pipelined replies steadily but slowly (several MB queued for it, more
// than it reads in the idle time) is not taken for idle while it reads: it gets every reply.
TEST_F(ServiceAbuse, ASlowReaderIsServedWhileItReads)
{
    Options.IdleSeconds = 1;
    StartService();
    TRawClient reader(Service->Port());
    reader.Send(kWsdlRequest);
    const QList<QByteArray> first = reader.ReadReplies(1, 10000);
    ASSERT_EQ(first.size(), 1);
    const int count = int(8 * 1024 * 1024 / first[0].size()) + 1;
    QByteArray all;
    for (int i = 0; i < count; ++i)
        all += kWsdlRequest;
    QTcpSocket &socket = reader.Socket();
    socket.setReadBufferSize(64 * 1024); // what the system holds for it stays in its buffers
    socket.write(all);
    // About 2 MB a second, 64 KB at a time.
    qint64 received = 0;
    const qint64 expected = qint64(count) * first[0].size();
    QElapsedTimer t;
    t.start();
    while (received < expected && socket.state() == QAbstractSocket::ConnectedState && t.elapsed() < 60000) {
        socket.waitForReadyRead(30);
        received += socket.read(64 * 1024).size();
        QThread::msleep(30);
    }
    EXPECT_EQ(received, expected) << "after " << t.elapsed() << " ms";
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

// After the log-on a line may be as long as the longest chat message, but it must end in its
// time, and what one account's connections hold together is bounded: the connection that grew
// past it is closed, the others of the account and other accounts are served.
TEST_F(ServiceAbuse, LoggedOnHubLinesEndInTimeAndAnAccountHoldsABoundedAmount)
{
    Options.HubLimits.LineSeconds = 1;
    Options.HubLimits.MaxAccountBytes = 4 * 1024 * 1024;
    AddUser(QStringLiteral("anna@tavelo.test"), QStringLiteral("segreta"));
    AddUser(QStringLiteral("bruno@tavelo.test"), QStringLiteral("segreta"));
    StartService();
    const auto logOn = [&](const char *Name) {
        auto c = std::make_unique<THubClient>(Service->HubPort());
        const auto reply = c->Request("Login", {QString::fromLatin1(Name), QStringLiteral("segreta"), 1, 0});
        EXPECT_TRUE(reply && reply->value(QStringLiteral("ok")).toBool());
        return c;
    };
    const auto served = [](THubClient &C) {
        const auto reply = C.Request("GetUserInfoByName", {QStringLiteral("bruno@tavelo.test")});
        return reply && reply->value(QStringLiteral("ok")).toBool();
    };

    // A line begun and never ended: closed once its time is up; one that ends in its time is
    // served, and so is the account's other connection.
    auto stuck = logOn("anna@tavelo.test"), parts = logOn("anna@tavelo.test");
    stuck->Socket.write("{\"id\":9,\"op\":");
    stuck->Socket.flush();
    parts->Socket.write("{\"id\":99,\"op\":\"GetUserInfoByName\",");
    parts->Socket.flush();
    parts->Socket.write("\"args\":[\"bruno@tavelo.test\"]}\n");
    EXPECT_TRUE(WaitUntil([&] { return parts->HasReply(99) || parts->Closed(); }));
    EXPECT_TRUE(parts->HasReply(99));
    EXPECT_TRUE(WaitUntil([&] { return stuck->Closed(); }, 10000));
    EXPECT_TRUE(served(*parts));
    parts.reset();

    // Eight connections of Anna's each send 1 MB of a line: no more than about 4 MB of them are
    // kept. Bruno is served all the while.
    auto bruno = logOn("bruno@tavelo.test");
    std::vector<std::unique_ptr<THubClient>> anna;
    for (int i = 0; i < 8; ++i) {
        anna.push_back(logOn("anna@tavelo.test"));
        anna.back()->Socket.write(QByteArray(1024 * 1024, ' '));
    }
    const auto closed = [&] {
        int n = 0;
        for (auto &c : anna)
            n += c->Closed() ? 1 : 0;
        return n;
    };
    EXPECT_TRUE(WaitUntil([&] { return closed() >= 4; }, 20000)) << closed() << " closed";
    EXPECT_LT(closed(), 8);
    EXPECT_TRUE(served(*bruno));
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
