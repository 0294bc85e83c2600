// What the repeater tests share: a service whose hub has two users in an answered call, the
// sharing calls they place through the hub's protocol, and plain loopback sockets that talk
// to the repeater.
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QTcpSocket>
#include <functional>
#include <memory>
#include <optional>

#include "Repeater.h"
#include "ServiceTestSupport.h"
#include "TVLHubClient.h"
#include "TestSupport.h"

namespace repeatertest {

struct TEventSink : ITVLEventSink
{
    QList<std::pair<int, QVariantList>> Events;
    void Deliver(int EventId, const QVariantList &Args) override { Events.append({EventId, Args}); }

    std::optional<QVariantList> Take(int EventId, int Ms = 5000)
    {
        QDeadlineTimer deadline(Ms);
        for (;;) {
            for (qsizetype i = 0; i < Events.size(); ++i)
                if (Events[i].first == EventId)
                    return Events.takeAt(i).second;
            if (deadline.hasExpired())
                return std::nullopt;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
    }
};

// The 250-byte block: the text, then NUL bytes.
inline QByteArray Block(const QByteArray &Text)
{
    QByteArray b = Text.left(TRepeater::BlockSize);
    b.append(QByteArray(TRepeater::BlockSize - b.size(), '\0'));
    return b;
}

// A call as its placer's record names it; for a sharing call also the uid of the other
// party's record, which carries the viewer's token where the placer's carries the sharer's.
struct TSharing
{
    int Id = 0;
    QString Uid, ViewerUid;
    QString Record;
    QByteArray Text() const { return "ID:" + QByteArray::number(Id) + "-" + Uid.toLatin1(); }
    QByteArray Block() const { return repeatertest::Block(Text()); }
    QByteArray ViewerBlock() const { return repeatertest::Block("ID:" + QByteArray::number(Id) + "-" + ViewerUid.toLatin1()); }
};

inline TSharing ReadCallRecord(const QString &Record)
{
    TSharing s;
    s.Record = Record;
    s.Id = QRegularExpression(QStringLiteral("call_id=\"(\\d+)\"")).match(Record).captured(1).toInt();
    s.Uid = QRegularExpression(QStringLiteral("call_uid=\"([^\"]+)\"")).match(Record).captured(1);
    return s;
}

inline bool Closed(const QTcpSocket &S)
{
    return S.state() == QAbstractSocket::UnconnectedState;
}

class RepeaterFixture : public servicetest::ServiceFixture
{
protected:
    void SetUp() override
    {
        ServiceFixture::SetUp();
        Anna = AddUser(QStringLiteral("anna@example.it"), QStringLiteral("pw-anna"));
        Bruno = AddUser(QStringLiteral("bruno@example.it"), QStringLiteral("pw-bruno"));
    }

    // The service with these time-outs, both users logged on to its hub and in a call.
    void Start(const TRepeaterTimeouts &Timeouts = {})
    {
        Options.RepeaterTimeouts = Timeouts;
        StartService();
        ASSERT_TRUE(Service);
        SetTVLHubAddress(QStringLiteral("127.0.0.1"), Service->HubPort());
        A.Advise(&SinkA);
        B.Advise(&SinkB);
        QString rec;
        ASSERT_TRUE(A.Login(QStringLiteral("anna@example.it"), QStringLiteral("pw-anna"), 1, 0, rec));
        ASSERT_TRUE(B.Login(QStringLiteral("bruno@example.it"), QStringLiteral("pw-bruno"), 1, 0, rec));
        ASSERT_TRUE(A.NewCall(int(Bruno.Id), 0, QString(), rec));
        Call = ReadCallRecord(rec);
        ASSERT_TRUE(SinkB.Take(9));
        ASSERT_TRUE(B.AnswerCall(Call.Id, 1, QString(), rec));
        ASSERT_TRUE(SinkA.Take(9));
    }

    // A sharing call placed by Anna in the call; its record names the repeater.
    TSharing Share()
    {
        QString rec;
        EXPECT_TRUE(A.NewCall(int(Bruno.Id), 1, QString(), rec));
        const std::optional<QVariantList> ringing = SinkB.Take(9);
        EXPECT_TRUE(ringing && ringing->size() == 5);
        TSharing s = ReadCallRecord(rec);
        if (ringing && ringing->size() == 5)
            s.ViewerUid = ReadCallRecord(ringing->at(4).toString()).Uid;
        EXPECT_GT(s.Id, 0);
        EXPECT_FALSE(s.Uid.isEmpty());
        EXPECT_FALSE(s.ViewerUid.isEmpty());
        EXPECT_NE(s.Uid, s.ViewerUid);
        EXPECT_TRUE(rec.contains(QStringLiteral("server_address=\"127.0.0.1\" server_port=\"%1\"")
                                     .arg(Service->RepeaterPort())))
            << rec.toStdString();
        return s;
    }

    const TRepeater &Repeater() const { return *Service->Repeater(); }

    // A loopback connection to the repeater that sent Data first.
    std::unique_ptr<QTcpSocket> Open(const QByteArray &Data)
    {
        auto s = std::make_unique<QTcpSocket>();
        s->connectToHost(QHostAddress::LocalHost, Service->RepeaterPort());
        EXPECT_TRUE(s->waitForConnected(5000)) << s->errorString().toStdString();
        if (!Data.isEmpty())
            s->write(Data);
        s->flush();
        return s;
    }

    // Reads N bytes, running the event loop; what came.
    static QByteArray Receive(QTcpSocket &S, qint64 N, int Ms = 10000)
    {
        QByteArray got;
        WaitUntil([&] {
            got += S.read(N - got.size());
            return got.size() >= N || Closed(S);
        }, Ms);
        got += S.read(N - got.size());
        return got;
    }

    TServiceAccount Anna, Bruno;
    TTVLHubClient A, B;
    TEventSink SinkA, SinkB;
    TSharing Call; // the answered call
};

} // namespace repeatertest
