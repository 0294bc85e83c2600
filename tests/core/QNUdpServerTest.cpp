#include <QHostInfo>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QUdpSocket>
#include <memory>

#include "QNUdpServer.h"

namespace {

struct TReceived
{
    QString Host;
    int Port = 0;
    QString Data;
    int Count = 0;
};

bool WaitFor(const std::function<bool()> &Done, int Ms = 3000)
{
    QElapsedTimer t;
    t.start();
    while (!Done() && t.elapsed() < Ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return Done();
}

// A socket holding a port on 127.0.0.1, as a foreign program would.
std::unique_ptr<QUdpSocket> Hold(quint16 Port)
{
    auto s = std::make_unique<QUdpSocket>();
    if (!s->bind(QHostAddress::LocalHost, Port))
        return nullptr;
    return s;
}

} // namespace

TEST(QNUdpServer, TakenPorts)
{
    // The first free port of the range, skipping a taken one.
    std::unique_ptr<TQNUdpServer> first(CreateUdpListener(0, {}));
    ASSERT_NE(first, nullptr);
    const int p = first->GetPort();
    EXPECT_GE(p, TQNUdpServer::FirstRangePort);
    EXPECT_LE(p, TQNUdpServer::LastRangePort);
    // Other test programs take ports of the range at the same time, so only this holds: the
    // second listener skips the port the first one holds.
    std::unique_ptr<TQNUdpServer> second(CreateUdpListener(0, {}));
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second->GetPort(), p);
    EXPECT_GE(second->GetPort(), TQNUdpServer::FirstRangePort);
    EXPECT_LE(second->GetPort(), TQNUdpServer::LastRangePort);

    // A requested port that another socket holds, even on loopback only: no listener.
    auto held = Hold(0);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(CreateUdpListener(held->localPort(), {}), nullptr);
    TQNUdpServer inactive(held->localPort());
    EXPECT_FALSE(inactive.IsActive());
    EXPECT_EQ(inactive.GetPort(), -1);
    EXPECT_FALSE(inactive.Send("127.0.0.1", 9, "x"));

    // The free functions check the class.
    QObject other;
    QObject *none = nullptr, *notOne = &other;
    EXPECT_EQ(GetUdpListenerPort(nullptr), -1);
    EXPECT_EQ(GetUdpListenerPort(&other), -1);
    EXPECT_FALSE(UdpSend(&other, "127.0.0.1", 9, "x"));
    EXPECT_FALSE(FreeUdpListener(none));
    EXPECT_FALSE(FreeUdpListener(notOne));
    EXPECT_EQ(notOne, &other);
    QObject *listener = first.release();
    EXPECT_EQ(GetUdpListenerPort(listener), p);
    EXPECT_TRUE(FreeUdpListener(listener));
    EXPECT_EQ(listener, nullptr);
    // Its port is free again.
    EXPECT_NE(Hold(quint16(p)), nullptr);
}

TEST(QNUdpServer, EveryByteBothWays)
{
    QByteArray all;
    for (int b = 0; b < 256; ++b)
        all.append(char(b));
    const QString text = QString::fromLatin1(all);
    ASSERT_EQ(text.size(), 256);

    TReceived got;
    std::unique_ptr<TQNUdpServer> listener(
        CreateUdpListener(0, [&](const QString &Host, int Port, const QString &Data) {
            got.Host = Host;
            got.Port = Port;
            got.Data = Data;
            ++got.Count;
        }));
    ASSERT_NE(listener, nullptr);

    // In: a peer's datagram arrives as one character per byte, with the peer's address.
    QUdpSocket peer;
    ASSERT_TRUE(peer.bind(QHostAddress::LocalHost, 0));
    peer.writeDatagram(all, QHostAddress::LocalHost, quint16(listener->GetPort()));
    ASSERT_TRUE(WaitFor([&] { return got.Count == 1; }));
    EXPECT_EQ(got.Data, text);
    EXPECT_EQ(got.Host, "127.0.0.1");
    EXPECT_EQ(got.Port, peer.localPort());

    // Out: the same bytes, and a payload holding "|" whole; the host may be a name.
    const QString piped = "a|b||c";
    // A machine without a hosts file (a bare root) cannot resolve even "localhost".
    QStringList hosts{QStringLiteral("127.0.0.1")};
    if (!QHostInfo::fromName(QStringLiteral("localhost")).addresses().isEmpty())
        hosts << QStringLiteral("localhost");
    for (const QString &host : hosts) {
        for (const QString &payload : {text, piped}) {
            ASSERT_TRUE(listener->Send(host, peer.localPort(), payload)) << host.toStdString();
            ASSERT_TRUE(WaitFor([&] { return peer.hasPendingDatagrams(); }));
            const QNetworkDatagram d = peer.receiveDatagram();
            EXPECT_EQ(d.data(), payload.toLatin1());
            EXPECT_EQ(d.senderPort(), listener->GetPort());
        }
    }
    EXPECT_TRUE(UdpSend(listener.get(), "127.0.0.1", peer.localPort(), "x"));
    EXPECT_FALSE(listener->Send("no-such-host.invalid", peer.localPort(), "x"));
    EXPECT_FALSE(listener->Send("127.0.0.1", 0, "x"));
}

TEST(QNUdpServer, CommandDataKeepsThePayloadWhole)
{
    const struct { const char *Data, *A, *B, *C; } cases[] = {
        {"127.0.0.1|7000|hello", "127.0.0.1", "7000", "hello"},
        {"h|7000|a|b", "h", "7000", "a|b"},
        {"h|7000|", "h", "7000", ""},
        {"h|7000", "h", "7000", ""},
        {"7000", "7000", "", ""},
        {"", "", "", ""},
    };
    for (const auto &c : cases) {
        QString a, b, cc;
        SplitUdpCommandData(QString::fromLatin1(c.Data), a, b, cc);
        EXPECT_EQ(a, QString::fromLatin1(c.A)) << c.Data;
        EXPECT_EQ(b, QString::fromLatin1(c.B)) << c.Data;
        EXPECT_EQ(cc, QString::fromLatin1(c.C)) << c.Data;
    }
}
