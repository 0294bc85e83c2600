// Log-ons whose password checks run beside the service's other work, and the throttling of
// failed log-ons per user name and per client address.
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QThread>
#include <sys/resource.h>

#include "PasswordCheck.h"
#include "ServiceTestSupport.h"

namespace {

using namespace servicetest;

const QString kGood = QStringLiteral("pw-right");

// Lets the service's thread and the workers run for a while.
void Pause(int Ms)
{
    QEventLoop loop;
    QTimer::singleShot(Ms, &loop, &QEventLoop::quit);
    loop.exec();
}

class LogOnThrottleTest : public ServiceFixture
{
protected:
    void SetUp() override
    {
        ServiceFixture::SetUp();
        Options.LogOnThrottle.NameFreeFailures = 3;
        Options.LogOnThrottle.AddressFreeFailures = 100;
        // What a test checks during a lock takes a few calls: three seconds leave a busy
        // machine ample room, and the tests that see the lock end wait for that long.
        Options.LogOnThrottle.FirstLockMs = 3000;
    }

    TCommandTVLO LogOnReply(const QString &Email, const QString &Password)
    {
        TAuthInfoTVLO auth;
        auth.NomeUtente = Email;
        auth.AuthKeyMachine = QStringLiteral("$PC1$user1$");
        return Call(Command(ecUserLogOn, auth, Password));
    }

    // A log-on sent from the given loopback address, over a connection of its own.
    TCommandTVLO LogOnFrom(const QHostAddress &From, const QString &Email, const QString &Password)
    {
        TAuthInfoTVLO auth;
        auth.NomeUtente = Email;
        auth.AuthKeyMachine = QStringLiteral("$PC1$user1$");
        const QByteArray body =
            RequestEnvelope(QStringLiteral("CommandTVLO"), CommandToXMLText(Command(ecUserLogOn, auth, Password)));
        QTcpSocket s;
        EXPECT_TRUE(s.bind(From));
        s.connectToHost(QHostAddress::LocalHost, Service->Port());
        EXPECT_TRUE(s.waitForConnected(5000));
        s.write("POST /Tavelo/SOAP/Tavelo_SERVER.dll/soap/ITavelo HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                "Content-Type: text/xml; charset=utf-8\r\nConnection: close\r\nContent-Length: "
                + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        QByteArray in;
        while (s.state() == QAbstractSocket::ConnectedState && s.waitForReadyRead(30000))
            in += s.readAll();
        in += s.readAll();
        const TSoapReply soap = ReadReplyEnvelope(in.mid(in.indexOf("\r\n\r\n") + 4));
        TCommandTVLO reply;
        EXPECT_TRUE(ReadCommand(reply, soap.Params)) << in.toStdString();
        return reply;
    }

    // What the client sees of a refused log-on, all of it.
    static void ExpectRefusedLikeWrongPassword(const TCommandTVLO &Reply, const TCommandTVLO &Wrong)
    {
        EXPECT_FALSE(Reply.TiqResult);
        EXPECT_EQ(Reply.TiqInfo, Wrong.TiqInfo);
        EXPECT_EQ(Reply.TiqState, Wrong.TiqState);
        EXPECT_TRUE(Reply.AuthInfo.AuthKey.isEmpty());
        EXPECT_EQ(Reply.AuthInfo.AuthType, Wrong.AuthInfo.AuthType);
        EXPECT_EQ(Reply.TiqParam1, Wrong.TiqParam1);
    }
};

TEST_F(LogOnThrottleTest, IsAliveIsAnsweredWhileLogOnsAreBeingChecked)
{
    // A slow hash: every log-on, known user or not, keeps a worker busy for a good while.
    Options.PasswordIterations = 800000;
    StartService();
    {
        TServiceDb db;
        db.Open(Options.DataDir, QStringLiteral("test-setup-slow"));
        db.AddAccount(QStringLiteral("slow@example.it"), kGood, atUtenteGenerico, false, {}, Options.PasswordIterations);
    }

    QList<QString> order;
    QList<QNetworkReply *> replies;
    auto post = [&](const TCommandTVLO &Request, const QString &Name) {
        QNetworkRequest request{QUrl(Endpoint())};
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("text/xml; charset=utf-8"));
        QNetworkReply *r =
            Net.post(request, RequestEnvelope(QStringLiteral("CommandTVLO"), CommandToXMLText(Request)));
        QObject::connect(r, &QNetworkReply::finished, [&order, Name] { order.append(Name); });
        replies.append(r);
    };
    TAuthInfoTVLO known, unknown;
    known.NomeUtente = QStringLiteral("slow@example.it");
    unknown.NomeUtente = QStringLiteral("nobody@example.it");
    post(Command(ecUserLogOn, known, kGood), QStringLiteral("log-on"));
    post(Command(ecUserLogOn, unknown, kGood), QStringLiteral("log-on"));
    post(Command(ecUserLogOn, known, QStringLiteral("wrong")), QStringLiteral("log-on"));
    Pause(300); // the log-ons reach the service first
    post(Command(ecIsAlive), QStringLiteral("is-alive"));

    QElapsedTimer t;
    t.start();
    while (order.size() < 4 && t.elapsed() < 60000)
        Pause(20);
    ASSERT_EQ(order.size(), 4);
    EXPECT_EQ(order.first(), QStringLiteral("is-alive")) << order.join(u' ').toStdString();
    QList<TCommandTVLO> answers;
    for (QNetworkReply *r : replies) {
        EXPECT_EQ(r->error(), QNetworkReply::NoError);
        answers.append(TCommandTVLO());
        EXPECT_TRUE(ReadCommand(answers.last(), ReadReplyEnvelope(r->readAll()).Params));
        r->deleteLater();
    }
    // The log-ons still come out right once checked.
    EXPECT_TRUE(answers[0].TiqResult);
    EXPECT_FALSE(answers[0].AuthInfo.AuthKey.isEmpty());
    EXPECT_FALSE(answers[1].TiqResult);
    EXPECT_FALSE(answers[2].TiqResult);
    EXPECT_TRUE(answers[3].TiqResult);
}

// Log-ons that succeed count for nothing, however many of one account run at once.
TEST_F(LogOnThrottleTest, ManyLogOnsOfOneAccountAtOnceAllSucceed)
{
    StartService();
    {
        TServiceDb db;
        db.Open(Options.DataDir, QStringLiteral("test-setup-slow"));
        db.AddAccount(QStringLiteral("anna@example.it"), kGood, atUtenteGenerico, false, {}, 200000);
    }
    TAuthInfoTVLO auth;
    auth.NomeUtente = QStringLiteral("anna@example.it");
    QList<QNetworkReply *> replies;
    for (int i = 0; i < 12; ++i) {
        QNetworkRequest request{QUrl(Endpoint())};
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("text/xml; charset=utf-8"));
        replies.append(Net.post(request, RequestEnvelope(QStringLiteral("CommandTVLO"),
                                                         CommandToXMLText(Command(ecUserLogOn, auth, kGood)))));
    }
    for (QNetworkReply *r : replies) {
        QElapsedTimer t;
        t.start();
        while (!r->isFinished() && t.elapsed() < 60000)
            Pause(20);
        TCommandTVLO answer;
        EXPECT_TRUE(ReadCommand(answer, ReadReplyEnvelope(r->readAll()).Params));
        EXPECT_TRUE(answer.TiqResult) << answer.TiqInfo.toStdString();
        r->deleteLater();
    }
}

TEST_F(LogOnThrottleTest, FailuresLockTheNameUntilTheLockEndsAndASuccessStartsAfresh)
{
    StartService();
    AddUser(QStringLiteral("anna@example.it"), kGood);
    const TCommandTVLO wrong = LogOnReply(QStringLiteral("anna@example.it"), QStringLiteral("bad"));
    EXPECT_FALSE(wrong.TiqResult);
    EXPECT_FALSE(wrong.TiqInfo.isEmpty());
    for (int i = 0; i < 3; ++i) // the last of these goes past the free ones and locks
        LogOnReply(QStringLiteral("anna@example.it"), QStringLiteral("bad"));

    // During the lock the right password is refused as a wrong one is, whatever the letter case.
    ExpectRefusedLikeWrongPassword(LogOnReply(QStringLiteral("Anna@Example.IT"), kGood), wrong);
    // Another name from the same address is not locked.
    AddUser(QStringLiteral("bruno@example.it"), kGood);
    LogOn(QStringLiteral("bruno@example.it"), kGood);

    Pause(int(Options.LogOnThrottle.FirstLockMs) + 300);
    LogOn(QStringLiteral("anna@example.it"), kGood);

    // The success cleared the count: as many failures as are free again do not lock.
    for (int i = 0; i < 3; ++i)
        LogOnReply(QStringLiteral("anna@example.it"), QStringLiteral("bad"));
    LogOn(QStringLiteral("anna@example.it"), kGood);
}

// A hash of the rounds of new passwords costs a sizeable fraction of a second; a flood of log-ons
// during a lock costs none: the ten refused take less of the process's time than one unknown
// name's check (the dummy hash, at those rounds), and are answered as before.
TEST_F(LogOnThrottleTest, ALogOnRefusedDuringALockCostsNoHash)
{
    Options.PasswordIterations = 1000000;
    StartService();
    AddUser(QStringLiteral("anna@example.it"), kGood); // its own rounds: few
    const auto cpuMs = [] {
        rusage u{};
        ::getrusage(RUSAGE_SELF, &u);
        return qint64(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
    };
    qint64 before = cpuMs();
    LogOnReply(QStringLiteral("nessuno@example.it"), QStringLiteral("bad"));
    const qint64 oneHash = cpuMs() - before;
    const TCommandTVLO wrong = LogOnReply(QStringLiteral("anna@example.it"), QStringLiteral("bad"));
    for (int i = 0; i < 3; ++i)
        LogOnReply(QStringLiteral("anna@example.it"), QStringLiteral("bad"));
    before = cpuMs();
    for (int i = 0; i < 10; ++i)
        ExpectRefusedLikeWrongPassword(LogOnReply(QStringLiteral("anna@example.it"), kGood), wrong);
    EXPECT_LT(cpuMs() - before, oneHash) << "one hash: " << oneHash << " ms";
}

TEST_F(LogOnThrottleTest, AnUnknownNameAnswersAsAWrongPasswordAndIsCountedTheSame)
{
    StartService();
    AddUser(QStringLiteral("anna@example.it"), kGood);
    const TCommandTVLO wrong = LogOnReply(QStringLiteral("anna@example.it"), QStringLiteral("bad"));
    const TCommandTVLO unknown = LogOnReply(QStringLiteral("carla@example.it"), kGood);
    ExpectRefusedLikeWrongPassword(unknown, wrong);

    // Failures for a name without an account lock it too: the account made meanwhile cannot
    // log on until the lock ends.
    for (int i = 0; i < 3; ++i)
        LogOnReply(QStringLiteral("carla@example.it"), kGood);
    AddUser(QStringLiteral("carla@example.it"), kGood);
    ExpectRefusedLikeWrongPassword(LogOnReply(QStringLiteral("carla@example.it"), kGood), wrong);
    Pause(int(Options.LogOnThrottle.FirstLockMs) + 300);
    LogOn(QStringLiteral("carla@example.it"), kGood);
}

TEST_F(LogOnThrottleTest, FailuresAcrossNamesLockTheAddressAlone)
{
    Options.LogOnThrottle.NameFreeFailures = 100;
    Options.LogOnThrottle.AddressFreeFailures = 4;
    StartService();
    AddUser(QStringLiteral("anna@example.it"), kGood);
    AddUser(QStringLiteral("dario@example.it"), kGood);
    const QHostAddress here(QStringLiteral("127.0.0.1")), other(QStringLiteral("127.0.0.2"));
    const TCommandTVLO wrong = LogOnFrom(here, QStringLiteral("anna@example.it"), QStringLiteral("bad"));
    // One success between the guesses does not clear the others.
    EXPECT_TRUE(LogOnFrom(here, QStringLiteral("dario@example.it"), kGood).TiqResult);
    for (const QString &name : {QStringLiteral("x1@example.it"), QStringLiteral("x2@example.it"),
                                QStringLiteral("x3@example.it"), QStringLiteral("anna@example.it")})
        EXPECT_FALSE(LogOnFrom(here, name, QStringLiteral("bad")).TiqResult);

    ExpectRefusedLikeWrongPassword(LogOnFrom(here, QStringLiteral("dario@example.it"), kGood), wrong);
    EXPECT_TRUE(LogOnFrom(other, QStringLiteral("dario@example.it"), kGood).TiqResult);
    Pause(int(Options.LogOnThrottle.FirstLockMs) + 300);
    EXPECT_TRUE(LogOnFrom(here, QStringLiteral("dario@example.it"), kGood).TiqResult);
}

TEST(LogOnThrottleTable, LocksGrowToTheCapAndOldEntriesGo)
{
    TLogOnThrottleOptions o;
    o.NameFreeFailures = 2;
    o.AddressFreeFailures = 1000;
    o.FirstLockMs = 1000;
    o.MaxLockMs = 5000;
    o.ForgetMs = 60000;
    o.MaxEntries = 50;
    TLogOnThrottle t(o);
    const QString a = QStringLiteral("10.0.0.1");

    struct TStep
    {
        qint64 At;
        bool LockedAfter; // at At + 1 ms
        qint64 FreeAt;    // the first moment without a lock
    };
    // Failures 1 and 2 are free; then 1 s, 2 s, 4 s, and the 5 s cap.
    const TStep steps[] = {{0, false, 0}, {10, false, 0}, {20, true, 1020}, {2000, true, 4000},
                           {5000, true, 9000}, {10000, true, 15000}, {20000, true, 25000}};
    for (const TStep &s : steps) {
        t.Failed(QStringLiteral("n"), a, s.At);
        EXPECT_EQ(t.Locked(QStringLiteral("n"), a, s.At + 1), s.LockedAfter) << s.At;
        if (s.LockedAfter) {
            EXPECT_TRUE(t.Locked(QStringLiteral("n"), a, s.FreeAt - 1)) << s.At;
            EXPECT_FALSE(t.Locked(QStringLiteral("n"), a, s.FreeAt)) << s.At;
        }
    }
    // Failures long past count no more: the next one is free again.
    t.Failed(QStringLiteral("n"), a, 100000);
    EXPECT_FALSE(t.Locked(QStringLiteral("n"), a, 100001));

    // A flood of names keeps the table within its size, and the newest entries stay.
    for (int i = 0; i < 1000; ++i)
        t.Failed(QStringLiteral("flood-%1").arg(i), QStringLiteral("10.1.%1.%2").arg(i / 250).arg(i % 250), 200000 + i);
    EXPECT_LE(t.Size(), 2 * o.MaxEntries);
    t.Failed(QStringLiteral("flood-999"), a, 201000);
    t.Failed(QStringLiteral("flood-999"), a, 201001);
    EXPECT_TRUE(t.Locked(QStringLiteral("flood-999"), a, 201002));
}

} // namespace
