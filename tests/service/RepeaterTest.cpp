// The repeater of the media hub, reached over loopback sockets, with sharing calls placed
// through the hub's own protocol.
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QThread>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "RepeaterSupport.h"

using namespace repeatertest;

namespace {

char PatternByte(qint64 I, int Seed)
{
    return char((I * 131 + I / 4093 + Seed) & 0xff);
}

QByteArray Pattern(qint64 Size, int Seed)
{
    QByteArray b(Size, Qt::Uninitialized);
    for (qint64 i = 0; i < Size; ++i)
        b[i] = PatternByte(i, Seed);
    return b;
}

// Whether the system would take more of what S sends: room in its buffer, or an open window
// at the other end.
bool TakesMore(const QTcpSocket &S)
{
    const int fd = int(S.socketDescriptor());
    pollfd p{fd, POLLOUT, 0};
    tcp_info info{};
    socklen_t size = sizeof info;
    return ::poll(&p, 1, 0) > 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || info.tcpi_snd_wnd > 0;
}

// Long enough that whatever closes in a test was closed for a reason of its own.
const TRepeaterTimeouts kPatient{30000, 30000, 30000};

} // namespace

TEST_F(RepeaterFixture, PairsTheSharerWithTheViewerPipesBothWaysAndRefusesAThird)
{
    Start(kPatient);
    const TSharing share = Share();

    // The sharing server comes first and speaks at once; the repeater keeps it for the viewer.
    auto server = Open(share.Block() + "RFB 003.008\n");
    ASSERT_TRUE(WaitUntil([&] { return Repeater().Waiting() == 1; }));
    // One who learnt the sharer's block is not the viewer: refused, and the sharer waits on.
    auto impostor = Open(share.Block());
    EXPECT_TRUE(WaitUntil([&] { return Closed(*impostor); }));
    EXPECT_TRUE(impostor->readAll().isEmpty());
    EXPECT_EQ(Repeater().Waiting(), 1);
    auto viewer = Open(share.ViewerBlock());
    EXPECT_EQ(Receive(*viewer, 12), QByteArray("RFB 003.008\n"));
    EXPECT_EQ(Repeater().Pairs(), 1);
    EXPECT_EQ(Repeater().Waiting(), 0);

    // A third, with either party's block, is closed without a byte; the pair goes on.
    for (const QByteArray &block : {share.Block(), share.ViewerBlock()}) {
        auto third = Open(block);
        EXPECT_TRUE(WaitUntil([&] { return Closed(*third); }));
        EXPECT_TRUE(third->readAll().isEmpty());
    }

    // Several MiB both ways at once, every byte in its place.
    const QByteArray down = Pattern(3 * 1024 * 1024 + 17, 1), up = Pattern(2 * 1024 * 1024 + 5, 2);
    server->write(down);
    viewer->write(up);
    QByteArray gotDown, gotUp;
    EXPECT_TRUE(WaitUntil([&] {
        gotDown += viewer->readAll();
        gotUp += server->readAll();
        return gotDown.size() >= down.size() && gotUp.size() >= up.size();
    }, 30000));
    EXPECT_TRUE(gotDown == down) << gotDown.size();
    EXPECT_TRUE(gotUp == up) << gotUp.size();
    EXPECT_FALSE(Closed(*server));
    EXPECT_FALSE(Closed(*viewer));

    // One side closes: what it sent last still arrives, then the other side is closed.
    server->write("ultimi byte");
    server->disconnectFromHost();
    EXPECT_EQ(Receive(*viewer, 11), QByteArray("ultimi byte"));
    EXPECT_TRUE(WaitUntil([&] { return Closed(*viewer); }, 10000));
    EXPECT_TRUE(WaitUntil([&] { return Repeater().Pairs() == 0 && Repeater().Connections() == 0; }));

    // The call goes on, so the two may meet again (a viewer that reconnects).
    auto server2 = Open(share.Block());
    auto viewer2 = Open(share.ViewerBlock());
    server2->write("di nuovo");
    EXPECT_EQ(Receive(*viewer2, 8), QByteArray("di nuovo"));
    // The viewer goes while the server keeps sending: the server's side is closed, and the
    // broken pipe ends nothing else.
    viewer2->abort();
    EXPECT_TRUE(WaitUntil([&] {
        if (server2->bytesToWrite() < 1024 * 1024)
            server2->write(Pattern(256 * 1024, 3));
        return Closed(*server2);
    }, 5000));
    EXPECT_TRUE(WaitUntil([&] { return Repeater().Connections() == 0; }));
    auto server3 = Open(share.Block());
    auto viewer3 = Open(share.ViewerBlock());
    viewer3->write("e ancora");
    EXPECT_EQ(Receive(*server3, 8), QByteArray("e ancora"));
}

TEST_F(RepeaterFixture, ABlockThatNamesNoOpenSharingCallIsClosed)
{
    Start(kPatient);
    const TSharing share = Share(), ended = Share();
    QString rec;
    ASSERT_TRUE(A.AnswerCall(ended.Id, -1, QString(), rec));
    QByteArray wrongUid = share.Uid.toLatin1();
    wrongUid[0] = wrongUid[0] == 'A' ? 'B' : 'A';
    QByteArray junk = share.Block();
    junk[200] = 'x';
    QByteArray spaces = share.Text();
    spaces.append(QByteArray(TRepeater::BlockSize - spaces.size(), ' '));

    const struct
    {
        const char *Name;
        QByteArray Data;
        bool Kept;
    } cases[] = {
        {"the sharing call", share.Block(), true},
        {"another call id", Block("ID:" + QByteArray::number(share.Id + 100) + "-" + share.Uid.toLatin1()), false},
        {"another uid", Block("ID:" + QByteArray::number(share.Id) + "-" + wrongUid), false},
        {"the call's uid without a party's token",
         Block("ID:" + QByteArray::number(share.Id) + "-" + share.Uid.section(u'-', 0, -2).toLatin1()), false},
        {"a party's token on its own", Block("ID:" + QByteArray::number(share.Id) + "-" + share.Uid.section(u'-', -1).toLatin1()), false},
        {"the audio call", Call.Block(), false},
        {"an ended sharing call", ended.Block(), false},
        {"no ID: in front", Block(share.Text().mid(3)), false},
        {"id: in lower case", Block("id:" + share.Text().mid(3)), false},
        {"bytes after the padding", junk, false},
        {"padded with spaces", spaces, false},
        {"only NUL bytes", QByteArray(TRepeater::BlockSize, '\0'), false},
        {"a call id that is no number", Block("ID:x" + QByteArray::number(share.Id) + "-" + share.Uid.toLatin1()), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(c.Data.size(), TRepeater::BlockSize);
        auto s = Open(c.Data);
        if (c.Kept) {
            EXPECT_FALSE(WaitUntil([&] { return Closed(*s); }, 1000));
            EXPECT_EQ(Repeater().Waiting(), 1);
        } else {
            EXPECT_TRUE(WaitUntil([&] { return Closed(*s); }, 10000));
        }
        EXPECT_TRUE(s->readAll().isEmpty()); // the repeater says nothing of its own
    }
}

TEST_F(RepeaterFixture, SilenceAndAMissingPartnerAreClosedAfterTheirTimeOuts)
{
    Start({500, 2000, 30000});
    const TSharing share = Share();
    QElapsedTimer clock;
    clock.start();
    auto silent = Open({});
    auto partial = Open(share.Block().left(TRepeater::BlockSize - 1));
    auto alone = Open(share.Block());
    qint64 silentAt = -1, partialAt = -1, aloneAt = -1;
    ASSERT_TRUE(WaitUntil([&] {
        for (auto [s, at] : {std::pair{silent.get(), &silentAt}, {partial.get(), &partialAt}, {alone.get(), &aloneAt}})
            if (*at < 0 && Closed(*s))
                *at = clock.elapsed();
        return silentAt >= 0 && partialAt >= 0 && aloneAt >= 0;
    }, 15000)) << silentAt << " " << partialAt << " " << aloneAt;
    // Qt's timers may fire up to 5 % early.
    EXPECT_GE(silentAt, 450);
    EXPECT_GE(partialAt, 450);
    // The block came in time: the partner's time-out runs from there, well past the block's.
    EXPECT_GE(aloneAt, 1850);
    EXPECT_EQ(Repeater().Connections(), 0);
    EXPECT_EQ(Repeater().Waiting(), 0);
}

TEST_F(RepeaterFixture, EndingASharingCallClosesItsPairAndOnlyIts)
{
    Start(kPatient);
    const TSharing x = Share(), y = Share(), z = Share();
    auto x1 = Open(x.Block()), x2 = Open(x.ViewerBlock());
    auto y1 = Open(y.Block()), y2 = Open(y.ViewerBlock());
    auto z1 = Open(z.Block());
    ASSERT_TRUE(WaitUntil([&] { return Repeater().Pairs() == 2 && Repeater().Waiting() == 1; }));

    // Anna ends x: its pair closes; y still pipes and z still waits.
    QString rec;
    ASSERT_TRUE(A.AnswerCall(x.Id, -1, QString(), rec));
    EXPECT_TRUE(WaitUntil([&] { return Closed(*x1) && Closed(*x2); }, 10000));
    y1->write("ancora qui");
    EXPECT_EQ(Receive(*y2, 10), QByteArray("ancora qui"));
    EXPECT_FALSE(Closed(*z1));
    EXPECT_EQ(Repeater().Pairs(), 1);

    // Bruno logs off: every call of his ends, and with them y and z.
    ASSERT_TRUE(B.Logout());
    EXPECT_TRUE(WaitUntil([&] { return Closed(*y1) && Closed(*y2) && Closed(*z1); }, 10000));
    EXPECT_TRUE(WaitUntil([&] { return Repeater().Connections() == 0; }));
    // Its block is refused from now on.
    auto late = Open(y.Block());
    EXPECT_TRUE(WaitUntil([&] { return Closed(*late); }, 10000));
}

// A viewer that stops reading: the sharing server's socket stops draining, and what the
// repeater holds stays within its bound. Afterwards every byte arrives in order.
TEST_F(RepeaterFixture, AReaderThatStopsReadingStallsTheWriterWithBoundedBuffers)
{
    Start(kPatient);
    const TSharing share = Share();
    auto writer = Open(share.Block());
    auto reader = Open(share.ViewerBlock());
    reader->setReadBufferSize(4096); // the test's own socket reads no further ahead either
    ASSERT_TRUE(WaitUntil([&] { return Repeater().Pairs() == 1; }));

    constexpr qint64 kChunk = 1024 * 1024, kTotal = 512 * kChunk;
    const qint64 bound = TRepeater::MaxPendingBytes;
    qint64 written = 0;
    const auto sent = [&] { return written - writer->bytesToWrite(); };
    // One step of the writer, with no event loop for the reader: its own buffer topped up,
    // and whatever the system takes of it handed over.
    const auto writeSome = [&] {
        if (writer->bytesToWrite() < 4 * kChunk && written < kTotal) {
            writer->write(Pattern(kChunk, int(written / kChunk)));
            written += kChunk;
        }
        writer->waitForBytesWritten(20);
    };
    // Stalled: the repeater holds the writer back, and the system takes nothing more of it.
    const auto stalled = [&] {
        return Repeater().HeldBack() == 1 && writer->bytesToWrite() > 0 && !TakesMore(*writer);
    };
    QDeadlineTimer deadline(60000);
    while (!stalled() && sent() < kTotal / 4 && !deadline.hasExpired())
        writeSome();
    const qint64 sentAtStall = sent();
    ASSERT_TRUE(stalled()) << "the writer never stalled: " << sentAtStall << " sent";
    EXPECT_LT(sentAtStall, kTotal / 4) << "the writer stalled only late";
    // Held back, it stays so: more tries to write move (next to) nothing.
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 1000)
        writeSome();
    EXPECT_LT(sent() - sentAtStall, kChunk) << "still draining: " << sentAtStall << " then " << sent();
    EXPECT_EQ(Repeater().HeldBack(), 1);
    EXPECT_LE(Repeater().BufferedBytes(), bound);
    EXPECT_LE(Repeater().PeakBufferedBytes(), bound);

    // The reader reads again, as fast as it can: all of it comes, in order, and the writer drains.
    reader->setReadBufferSize(0);
    qint64 got = 0;
    bool same = true;
    EXPECT_TRUE(WaitUntil([&] {
        const QByteArray data = reader->readAll();
        for (qint64 i = 0; same && i < data.size(); i += 4099) {
            const qint64 at = got + i;
            same = data[i] == PatternByte(at % kChunk, int(at / kChunk));
        }
        got += data.size();
        return got >= written;
    }, 60000)) << got << " of " << written;
    EXPECT_TRUE(same);
    EXPECT_EQ(writer->bytesToWrite(), 0);
    EXPECT_TRUE(WaitUntil([&] { return Repeater().HeldBack() == 0; }));
    EXPECT_LE(Repeater().PeakBufferedBytes(), bound);
}
