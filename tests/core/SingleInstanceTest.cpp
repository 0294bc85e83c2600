// The instance guard in a temporary runtime folder: the first start wins and listens, a second
// one notifies it and is refused, a lock left by a dead owner is taken over, and whatever else
// arrives on the socket is ignored.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QLockFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cstring>
#include <utility>
#include <vector>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "SingleInstance.h"
#include "TestSupport.h"

namespace {

constexpr QFile::Permissions kOthers = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
                                       QFile::WriteOther | QFile::ExeOther;

// A Unix socket bound at Path by hand; Listen false leaves it as a dead owner would.
int RawSocket(const QString &Path, bool Listen)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, QFile::encodeName(Path).constData(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    if (Listen) {
        EXPECT_EQ(::listen(fd, 4), 0);
    }
    return fd;
}

// The notices a guard received.
struct TNotices
{
    explicit TNotices(TSingleInstance &Guard)
    {
        QObject::connect(&Guard, &TSingleInstance::Activated, [this](int W, int L) { List.push_back({W, L}); });
    }
    int count() const { return int(List.size()); }
    std::vector<std::pair<int, int>> List;
};

// The pid of a process that has ended.
qint64 DeadPid()
{
    QProcess p;
    p.start(QStringLiteral("true"), {});
    EXPECT_TRUE(p.waitForStarted());
    const qint64 pid = p.processId();
    EXPECT_TRUE(p.waitForFinished());
    return pid;
}

class SingleInstanceTest : public ::testing::Test
{
protected:
    QString Runtime() const { return FRuntime.path() + QStringLiteral("/run"); }
    QString Store(const char *Name) const { return FRuntime.path() + QStringLiteral("/store-") + QLatin1String(Name); }

    QTemporaryDir FRuntime;
};

TEST_F(SingleInstanceTest, FirstWinsTheSecondNotifiesItAndIsRefused)
{
    // A runtime folder that others may read is made private first.
    ASSERT_TRUE(QDir().mkpath(Runtime()));
    QFile::setPermissions(Runtime(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                         QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);

    TSingleInstance first(Store("a"), Runtime());
    TNotices activated(first);
    ASSERT_TRUE(first.Acquire()) << first.Error().toStdString();
    EXPECT_TRUE(first.Error().isEmpty()) << first.Error().toStdString();
    ASSERT_TRUE(first.IsListening());
    EXPECT_FALSE(QFileInfo(Runtime()).permissions() & kOthers);
    EXPECT_FALSE(QFileInfo(first.SocketPath()).permissions() & kOthers);

    TSingleInstance second(Store("a"), Runtime());
    TNotices secondActivated(second);
    EXPECT_FALSE(second.Acquire());
    EXPECT_FALSE(second.IsListening());
    EXPECT_TRUE(second.NotifyRunning(0, 0));
    ASSERT_TRUE(WaitUntil([&] { return activated.count() == 1; }));
    EXPECT_EQ(activated.List[0], std::make_pair(0, 0));
    EXPECT_EQ(secondActivated.count(), 0);
    // The first keeps its marker.
    EXPECT_TRUE(first.IsAcquired());
    EXPECT_TRUE(first.IsListening());

    // Another user profile is another instance.
    TSingleInstance otherProfile(Store("b"), Runtime());
    EXPECT_NE(otherProfile.LockPath(), first.LockPath());
    EXPECT_TRUE(otherProfile.Acquire());

    // Once the first has ended, the next start wins.
    {
        TSingleInstance gone(Store("c"), Runtime());
        ASSERT_TRUE(gone.Acquire());
    }
    TSingleInstance afterC(Store("c"), Runtime());
    EXPECT_TRUE(afterC.Acquire());
}

TEST_F(SingleInstanceTest, NamesFollowTheRegistryStoresFolder)
{
    QString one, two;
    {
        TTempRegistry registry;
        one = TSingleInstance(QString(), Runtime()).LockPath();
        EXPECT_EQ(TSingleInstance(QString(), Runtime()).LockPath(), one);
    }
    {
        TTempRegistry registry;
        two = TSingleInstance(QString(), Runtime()).LockPath();
    }
    EXPECT_TRUE(one.startsWith(Runtime() + QStringLiteral("/"))) << one.toStdString();
    EXPECT_NE(one, two);
}

TEST_F(SingleInstanceTest, OnlyADeadOwnerMakesTheLockStale)
{
    ASSERT_TRUE(QDir().mkpath(Runtime()));
    TSingleInstance probe(Store("a"), Runtime());

    // What Qt writes into a lock, with the pid of a process that has ended.
    QByteArray contents;
    {
        QLockFile sample(FRuntime.path() + QStringLiteral("/sample.lock"));
        ASSERT_TRUE(sample.tryLock(0));
        QFile f(FRuntime.path() + QStringLiteral("/sample.lock"));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        contents = f.readAll();
    }
    const QByteArray ownPid = QByteArray::number(QCoreApplication::applicationPid());
    ASSERT_TRUE(contents.startsWith(ownPid + '\n'));

    struct
    {
        const char *Name;
        QByteArray Pid;
        bool Acquired;
    } cases[] = {{"dead owner", QByteArray::number(DeadPid()), true}, {"live owner, a day old", ownPid, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        QFile::remove(probe.LockPath());
        QFile::remove(probe.SocketPath());
        {
            QFile f(probe.LockPath());
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(c.Pid + contents.mid(ownPid.size()));
            f.setFileTime(QDateTime::currentDateTime().addDays(-1), QFileDevice::FileModificationTime);
        }
        // The socket the dead owner left behind.
        ::close(RawSocket(probe.SocketPath(), false));

        TSingleInstance guard(Store("a"), Runtime());
        TNotices activated(guard);
        ASSERT_EQ(guard.Acquire(), c.Acquired);
        EXPECT_EQ(guard.IsListening(), c.Acquired) << guard.Error().toStdString();
        if (c.Acquired) {
            TSingleInstance second(Store("a"), Runtime());
            EXPECT_FALSE(second.Acquire());
            EXPECT_TRUE(second.NotifyRunning(0, 0));
            EXPECT_TRUE(WaitUntil([&] { return activated.count() == 1; }));
        }
    }
}

TEST_F(SingleInstanceTest, ForeignMessagesAreIgnored)
{
    TSingleInstance first(Store("a"), Runtime());
    TNotices activated(first);
    ASSERT_TRUE(first.Acquire());
    ASSERT_TRUE(first.IsListening());

    const QByteArray notice = TSingleInstance::EncodeNotice(0, 0);
    QByteArray otherVersion = notice, otherLength = notice;
    otherVersion[4] = 2;
    otherLength[5] = 7;
    const struct
    {
        const char *Name;
        QByteArray Bytes;
    } cases[] = {
        {"nothing", QByteArray()},
        {"text", QByteArrayLiteral("ACTIVATE please, now")},
        {"other magic", QByteArrayLiteral("XXXX") + notice.mid(4)},
        {"other version", otherVersion},
        {"other length", otherLength},
        {"too long", notice + QByteArrayLiteral("!")},
        {"cut short", notice.left(9)},
        {"a large blob", QByteArray(100000, 'T')},
    };
    QList<QLocalSocket *> sockets;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        auto *s = new QLocalSocket(&first);
        s->connectToServer(first.SocketPath());
        ASSERT_TRUE(s->waitForConnected(1000));
        s->write(c.Bytes);
        s->flush();
        sockets << s;
    }
    WaitUntil([] { return false; }, 300);
    for (QLocalSocket *s : sockets)
        s->abort();
    WaitUntil([] { return false; }, 100);
    EXPECT_EQ(activated.count(), 0);

    // The real notice still gets through, with its values.
    TSingleInstance second(Store("a"), Runtime());
    ASSERT_TRUE(second.NotifyRunning(7, -3));
    ASSERT_TRUE(WaitUntil([&] { return activated.count() >= 1; }));
    WaitUntil([] { return false; }, 100);
    ASSERT_EQ(activated.count(), 1);
    EXPECT_EQ(activated.List[0], std::make_pair(7, -3));
}

TEST_F(SingleInstanceTest, ASecondStartEndsWhenTheFirstDoesNotAnswer)
{
    ASSERT_TRUE(QDir().mkpath(Runtime()));
    TSingleInstance second(Store("a"), Runtime());

    // Nobody listens: the notice fails after the time-out.
    QElapsedTimer t;
    t.start();
    EXPECT_FALSE(second.NotifyRunning(0, 0, 300));
    EXPECT_GE(t.elapsed(), 250);

    // A listener that never accepts nor reads: the call still returns.
    const int fd = RawSocket(second.SocketPath(), true);
    t.restart();
    second.NotifyRunning(0, 0, 300);
    EXPECT_LT(t.elapsed(), 5000);
    ::close(fd);
}

} // namespace
