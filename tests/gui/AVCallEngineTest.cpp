// The call movie's media engine and its configuration page. The engine runs between two parties of a call of the stand-in service, through
// its media relay: the call records come from the hub as the library gives them. No sound
// server runs here, so each side goes on with the picture alone, a test picture of one colour.
#include <QCheckBox>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QComboBox>
#include <QDir>
#include <QSet>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QNetworkDatagram>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QUdpSocket>

#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "../TestSupport.h"
#include "CallMediaEngine.h"
#include "CallMovies.h"
#include "CallRecord.h"
#include "MediaRelay.h"
#include "ServiceTestSupport.h"
#include "TVLHubClient.h"
#include "WSuper.h"

using namespace servicetest;

namespace {

struct TSink : ITVLEventSink
{
    QList<std::pair<int, QVariantList>> Events;
    void Deliver(int EventId, const QVariantList &Args) override { Events.append({EventId, Args}); }
};

// The colour that most of a picture shows, as far as the test tells colours apart.
QRgb Dominant(const QImage &Image)
{
    if (Image.isNull())
        return 0;
    const QImage small = Image.scaled(16, 12);
    QHash<QRgb, int> counts;
    for (int y = 0; y < small.height(); ++y)
        for (int x = 0; x < small.width(); ++x) {
            const QColor c = small.pixelColor(x, y);
            // coarse: the codec moves each channel a little
            counts[qRgb(c.red() / 64 * 64, c.green() / 64 * 64, c.blue() / 64 * 64)]++;
        }
    QRgb best = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > counts.value(best))
            best = it.key();
    return best;
}

// The engine's camera: a test picture of one colour, switched on.
void WithCamera(TAVCallEngine &Engine, const QString &Camera)
{
    TAVConfig c;
    c.Camera = Camera;
    Engine.SetConfig(c);
    Engine.SetCamEnabled(true);
}

class AVCallEngineTest : public ServiceFixture
{
protected:
    void SetUp() override
    {
        ServiceFixture::SetUp();
        ASSERT_TRUE(AVMediaInit());
        Anna = AddUser(QStringLiteral("anna@example.it"), QStringLiteral("pw-anna"));
        Bruno = AddUser(QStringLiteral("bruno@example.it"), QStringLiteral("pw-bruno"));
        StartService();
        SetTVLHubAddress(QStringLiteral("127.0.0.1"), Service->HubPort());
        QString rec;
        ASSERT_TRUE(A.Login(QStringLiteral("anna@example.it"), QStringLiteral("pw-anna"), 1, 0, rec));
        ASSERT_TRUE(B.Login(QStringLiteral("bruno@example.it"), QStringLiteral("pw-bruno"), 1, 0, rec));
        B.Advise(&SinkB);
        ASSERT_TRUE(Ring());
    }

    // Anna calls Bruno and Bruno answers: the call's id and both records.
    bool Ring()
    {
        SinkB.Events.clear();
        const int earlier = CallId;
        QString rec;
        if (!A.NewCall(int(Bruno.Id), 0, QString(), CallerRecord))
            return false;
        const auto rung = [&] {
            for (const auto &e : std::as_const(SinkB.Events))
                if (e.second.value(1).toInt() != earlier && !e.second.value(4).toString().isEmpty()) {
                    CalleeRecord = e.second.value(4).toString();
                    CallId = e.second.value(1).toInt();
                    return true;
                }
            return false;
        };
        return WaitUntil(rung, 5000) && B.AnswerCall(CallId, 1, QString(), rec);
    }

    // The path that the call's status names for a direct path: from our port Local straight to
    // the peer's port Peer on this machine.
    TAVMediaPath DirectPath(quint16 Local, quint16 Peer) const
    {
        TAVMediaPath p;
        p.CallId = CallId;
        p.Direct = true;
        p.LocalPort = Local;
        p.PeerHost = QStringLiteral("127.0.0.1");
        p.PeerPort = Peer;
        return p;
    }
    // A's camera a test picture of red, B's of blue, and the call's two ends as the records say.
    void RedAndBlue(TAVCallEngine &EA, TAVCallEngine &EB, TAVCallTarget &TA, TAVCallTarget &TB)
    {
        WithCamera(EA, QStringLiteral("test:#FF0000"));
        WithCamera(EB, QStringLiteral("test:#0000FF"));
        ASSERT_TRUE(ReadAVCallRecord(CallerRecord, TA));
        ASSERT_TRUE(ReadAVCallRecord(CalleeRecord, TB));
    }
    // A port that was free a moment ago, as a party's listener left it.
    static quint16 FreePort()
    {
        QUdpSocket s;
        return s.bind(QHostAddress::AnyIPv4, 0) ? s.localPort() : 0;
    }

    TServiceAccount Anna, Bruno;
    TTVLHubClient A, B;
    TSink SinkB;
    QString CallerRecord, CalleeRecord;
    int CallId = 0;
};

} // namespace

TEST_F(AVCallEngineTest, EachSideSeesTheOthersPictureAndTheHangUpStopsTheMedia)
{
    TAVCallEngine a, b;
    WithCamera(a, QStringLiteral("test:#FF0000"));
    WithCamera(b, QStringLiteral("test:#0000FF"));
    QSignalSpy connectedA(&a, &TAVCallEngine::Connected), connectedB(&b, &TAVCallEngine::Connected);
    QSignalSpy disconnectedA(&a, &TAVCallEngine::Disconnected);
    TAVCallTarget ta, tb;
    ASSERT_TRUE(ReadAVCallRecord(CallerRecord, ta));
    ASSERT_TRUE(ReadAVCallRecord(CalleeRecord, tb));
    ASSERT_TRUE(a.Start(ta));
    // nothing from the peer yet: not connected
    QCoreApplication::processEvents();
    EXPECT_EQ(connectedA.count(), 0);
    ASSERT_TRUE(b.Start(tb));
    ASSERT_TRUE(WaitUntil([&] { return connectedA.count() == 1 && connectedB.count() == 1; }, 20000));
    EXPECT_TRUE(a.CameraOpen());
    ASSERT_TRUE(WaitUntil([&] { return Dominant(b.RemotePicture()) == qRgb(192, 0, 0); }, 20000))
        << std::hex << Dominant(b.RemotePicture());
    ASSERT_TRUE(WaitUntil([&] { return Dominant(a.RemotePicture()) == qRgb(0, 0, 192); }, 20000))
        << std::hex << Dominant(a.RemotePicture());
    // a call's picture starts small, and is full once the reports show that the path takes it
    ASSERT_TRUE(WaitUntil([&] { return b.RemotePicture().size() == QSize(640, 480); }, 20000))
        << b.RemotePicture().width();
    EXPECT_EQ(Dominant(b.RemotePicture()), qRgb(192, 0, 0));
    EXPECT_EQ(Dominant(a.LocalPicture()), qRgb(192, 0, 0));
    // no sound server here: the engine says so, and the picture goes on
    EXPECT_FALSE(a.Missing().isEmpty());

    // the camera released: no own picture, the engine still runs
    a.SetCamEnabled(false);
    EXPECT_FALSE(a.CameraOpen());
    EXPECT_TRUE(a.LocalPicture().isNull());
    EXPECT_TRUE(a.IsRunning());

    // the hang-up: the relay forwards nothing more of the call
    QString reply;
    ASSERT_TRUE(A.AnswerCall(CallId, -1, QString(), reply));
    const TMediaRelay *relay = Service->MediaRelay();
    ASSERT_TRUE(WaitUntil([&] { return relay->JoinedParties() == 0; }, 5000));
    // what was on its way before the hang-up is taken in meanwhile
    qint64 dropped = relay->Dropped();
    ASSERT_TRUE(WaitUntil([&] { return relay->Dropped() > dropped + 10; }, 10000));
    const qint64 received = b.Received();
    dropped = relay->Dropped();
    ASSERT_TRUE(WaitUntil([&] { return relay->Dropped() > dropped + 10; }, 10000));
    EXPECT_EQ(b.Received(), received);
    a.Stop();
    EXPECT_EQ(disconnectedA.count(), 1);
    EXPECT_FALSE(a.IsRunning());
}

// The peer's media are taken in while the GUI thread is busy (painting, a modal loop, another
// window): none of them waits for it.
TEST_F(AVCallEngineTest, ThePeersMediaGoOnWhileTheGuiThreadIsBusy)
{
    TAVCallEngine a, b;
    WithCamera(a, QStringLiteral("test:#FF0000"));
    TAVCallTarget ta, tb;
    ASSERT_TRUE(ReadAVCallRecord(CallerRecord, ta));
    ASSERT_TRUE(ReadAVCallRecord(CalleeRecord, tb));
    ASSERT_TRUE(a.Start(ta));
    ASSERT_TRUE(b.Start(tb));
    ASSERT_TRUE(WaitUntil([&] { return b.PicturesReceived() > 0; }, 20000));
    // no event of this thread runs until the media have gone on, or for 20 s at most
    const qint64 received = b.Received(), pictures = b.PicturesReceived();
    QElapsedTimer busy;
    busy.start();
    while ((b.Received() < received + 100 || b.PicturesReceived() < pictures + 10) && busy.elapsed() < 20000)
        QThread::yieldCurrentThread();
    EXPECT_GE(b.Received(), received + 100);
    EXPECT_GE(b.PicturesReceived(), pictures + 10);
}

// A direct path: each engine moves to a socket on the local port its path names and sends
// straight to the other's; the relay forwards nothing. Once the peer's direct media stop, the
// engine goes back to the relay, from that same socket.
TEST_F(AVCallEngineTest, ADirectPathBypassesTheRelayAndFallsBackToItWhenTheDirectMediaStop)
{
    TAVCallEngine a, b;
    TAVCallTarget ta, tb;
    ASSERT_NO_FATAL_FAILURE(RedAndBlue(a, b, ta, tb));
    EXPECT_TRUE(ta.AwaitPath);
    const quint16 ports[2] = {FreePort(), FreePort()};
    ASSERT_TRUE(ports[0] && ports[1]);
    const auto direct = [&](quint16 Local, quint16 Peer) { return DirectPath(Local, Peer); };
    const TMediaRelay *relay = Service->MediaRelay();
    ASSERT_TRUE(a.Start(ta));
    ASSERT_TRUE(b.Start(tb));
    // the media wait for the path: nothing reaches the relay but the joins
    ASSERT_TRUE(WaitUntil([&] { return relay->JoinedParties() == 2; }, 10000));
    QTest::qWait(300);
    EXPECT_EQ(a.Sent(), 0);
    // a path for another call changes nothing
    TAVMediaPath other = direct(ports[0], ports[1]);
    other.CallId = CallId + 1;
    a.SetPath(other);
    EXPECT_FALSE(a.IsDirect());

    a.SetPath(direct(ports[0], ports[1]));
    b.SetPath(direct(ports[1], ports[0]));
    ASSERT_TRUE(a.IsDirect());
    ASSERT_TRUE(b.IsDirect());
    ASSERT_TRUE(WaitUntil([&] { return Dominant(b.RemotePicture()) == qRgb(192, 0, 0); }, 20000))
        << std::hex << Dominant(b.RemotePicture());
    ASSERT_TRUE(WaitUntil([&] { return Dominant(a.RemotePicture()) == qRgb(0, 0, 192); }, 20000))
        << std::hex << Dominant(a.RemotePicture());
    EXPECT_EQ(relay->Forwarded(), 0);
    EXPECT_TRUE(a.IsConnected());

    // b's direct media stop (it sends to a port where a does not listen): a goes back to the
    // relay after a few seconds, b follows, and the pictures go on through the relay.
    b.Stop();
    TAVCallTarget again = tb;
    again.AwaitPath = false;
    ASSERT_TRUE(b.Start(again));
    ASSERT_TRUE(WaitUntil([&] { return !a.IsDirect(); }, 20000));
    const qint64 pictures = b.PicturesReceived();
    ASSERT_TRUE(WaitUntil([&] { return b.PicturesReceived() > pictures + 10; }, 20000));
    EXPECT_GT(relay->Forwarded(), 0);
}

// A path of the test's own between two parties on a direct path: one socket faces each party,
// and what one party sends leaves the other socket for the other party. While Drop is set, A's
// picture (RTP of payload type 97, and its resent packets, 98) is lost on the way.
struct TLossyPath
{
    QUdpSocket FacingA, FacingB;
    quint16 PortA = 0, PortB = 0; // the parties' own ports
    bool Drop = false;
    qint64 Dropped = 0;

    bool Open()
    {
        if (!FacingA.bind(QHostAddress::LocalHost, 0) || !FacingB.bind(QHostAddress::LocalHost, 0))
            return false;
        QObject::connect(&FacingA, &QUdpSocket::readyRead, [this] { Pass(FacingA, FacingB, PortB, true); });
        QObject::connect(&FacingB, &QUdpSocket::readyRead, [this] { Pass(FacingB, FacingA, PortA, false); });
        return true;
    }
    void Pass(QUdpSocket &From, QUdpSocket &To, quint16 Port, bool FromA)
    {
        while (From.hasPendingDatagrams()) {
            const QByteArray d = From.receiveDatagram().data();
            const int type = d.size() > 1 ? quint8(d[1]) : 0;
            const bool picture = (type & 0x7f) == 97 || (type & 0x7f) == 98;
            if (FromA && Drop && picture && !(type >= 192 && type <= 223)) {
                ++Dropped;
                continue;
            }
            To.writeDatagram(d, QHostAddress::LocalHost, Port);
        }
    }
};

// A's picture lost for a moment on a path that loses nothing else: B's picture stands still
// until a keyframe comes, which B asks for at once; the picture moves again within a second
// (the request once waited for the RTP bin's next report, up to 5 s).
TEST_F(AVCallEngineTest, APictureLostOnTheWayComesBackWithinASecond)
{
    TAVCallEngine a, b;
    TAVCallTarget ta, tb;
    ASSERT_NO_FATAL_FAILURE(RedAndBlue(a, b, ta, tb));
    TLossyPath path;
    ASSERT_TRUE(path.Open());
    path.PortA = FreePort();
    path.PortB = FreePort();
    ASSERT_TRUE(path.PortA && path.PortB);
    ASSERT_TRUE(a.Start(ta));
    ASSERT_TRUE(b.Start(tb));
    a.SetPath(DirectPath(path.PortA, path.FacingA.localPort()));
    b.SetPath(DirectPath(path.PortB, path.FacingB.localPort()));
    ASSERT_TRUE(a.IsDirect() && b.IsDirect());
    ASSERT_TRUE(WaitUntil([&] { return b.PicturesReceived() > 60; }, 20000));

    // three losses, each of a third of a second, a few seconds apart
    for (int loss = 0; loss < 3; ++loss) {
        path.Drop = true;
        QTest::qWait(330);
        path.Drop = false;
        ASSERT_GT(path.Dropped, 0);
        // the pictures that were on their way when the loss began still come
        QTest::qWait(150);
        const qint64 pictures = b.PicturesReceived();
        QElapsedTimer t;
        t.start();
        ASSERT_TRUE(WaitUntil([&] { return b.PicturesReceived() >= pictures + 10; }, 10000));
        EXPECT_LT(t.elapsed(), 1000 + 10 * 40) << "loss " << loss;
        QTest::qWait(1500);
    }
    EXPECT_TRUE(a.IsDirect() && b.IsDirect());
    EXPECT_EQ(Dominant(b.RemotePicture()), qRgb(192, 0, 0));
}

// A direct path whose local port another socket holds leaves the call on the relay.
TEST_F(AVCallEngineTest, ADirectPathOnAHeldPortLeavesTheRelay)
{
    QUdpSocket holder;
    ASSERT_TRUE(holder.bind(QHostAddress::AnyIPv4, 0));
    TAVCallEngine a;
    WithCamera(a, QStringLiteral("test:#FF0000"));
    TAVCallTarget ta;
    ASSERT_TRUE(ReadAVCallRecord(CallerRecord, ta));
    ASSERT_TRUE(a.Start(ta));
    TAVMediaPath p;
    p.CallId = CallId;
    p.Direct = true;
    p.LocalPort = holder.localPort();
    p.PeerHost = QStringLiteral("127.0.0.1");
    p.PeerPort = 9;
    a.SetPath(p);
    EXPECT_FALSE(a.IsDirect());
    // and the media no longer wait
    ASSERT_TRUE(WaitUntil([&] { return a.Sent() > 0; }, 10000));
}

// The movie's configuration page, as a person uses it: the saved devices chosen, the camera's
// picture shown, echo cancellation switched off and "OK" pressed.
TEST(AVCallConfigPage, ShowsTheSavedChoicesAndSavesWhatIsChosen)
{
    TAVCallMovie movie;
    movie.resize(410, 480);
    movie.show();
    TAVConfig saved;
    saved.Camera = QStringLiteral("test:#00FF00"); // not among the devices present: kept
    saved.Quality = 55;
    movie.Invoke(QStringLiteral("cmdLoadConfig"), {WriteAVConfig(saved)});
    movie.Invoke(QStringLiteral("cmdShowConfig"), {});
    ASSERT_TRUE(movie.ConfigShown());
    const QList<QComboBox *> boxes = movie.findChildren<QComboBox *>();
    ASSERT_EQ(boxes.size(), 3);
    for (QComboBox *b : boxes)
        EXPECT_EQ(b->itemText(0), QStringLiteral("(predefinito)"));
    EXPECT_EQ(boxes[0]->currentIndex(), 0); // the microphone: the default
    EXPECT_EQ(boxes[2]->currentData().toString(), saved.Camera);
    // the camera's picture, in its colour
    const auto preview = [&] {
        for (QLabel *l : movie.findChildren<QLabel *>())
            if (!l->pixmap().isNull())
                return l->pixmap().toImage();
        return QImage();
    };
    ASSERT_TRUE(WaitUntil([&] { return Dominant(preview()) == qRgb(0, 192, 0); }, 20000));

    QCheckBox *echo = movie.findChild<QCheckBox *>();
    ASSERT_TRUE(echo && echo->isChecked());
    QTest::mouseClick(echo, Qt::LeftButton);
    QPushButton *ok = nullptr;
    for (QPushButton *b : movie.findChildren<QPushButton *>())
        if (b->text() == u"OK")
            ok = b;
    ASSERT_TRUE(ok);
    QTest::mouseClick(ok, Qt::LeftButton);
    EXPECT_FALSE(movie.ConfigShown());
    const TAVConfig chosen = ReadAVConfig(movie.Config());
    EXPECT_EQ(chosen.Camera, saved.Camera);
    EXPECT_TRUE(chosen.Microphone.isEmpty());
    EXPECT_FALSE(chosen.EchoCancel);
    EXPECT_EQ(chosen.Quality, 55);
    EXPECT_FALSE(movie.Engine()->Config().EchoCancel); // the next call's
}

// The path of the call's status, as the movie reads it.
TEST(AVMediaPath, ReadsTheRelayOrADirectPathWithPortsAndANumericAddress)
{
    const struct
    {
        const char *Text;
        bool Ok, Direct;
        int Local, Peer;
    } cases[] = {
        {R"(<TVLMEDIAPATH call_id="4" path="relay"/>)", true, false, 0, 0},
        {R"(<TVLMEDIAPATH call_id="4" path="direct" local_port="50000" peer_address="127.0.0.1" peer_port="50001"/>)", true, true, 50000, 50001},
        {R"(<TVLMEDIAPATH call_id="4" path="direct" local_port="50000" peer_address="::1" peer_port="50001"/>)", true, true, 50000, 50001},
        {R"(<TVLMEDIAPATH call_id="4" path="direct" local_port="50000" peer_address="evil.example.it" peer_port="50001"/>)", false, false, 0, 0},
        {R"(<TVLMEDIAPATH call_id="4" path="direct" local_port="0" peer_address="127.0.0.1" peer_port="50001"/>)", false, false, 0, 0},
        {R"(<TVLMEDIAPATH call_id="4" path="direct" local_port="50000" peer_address="127.0.0.1" peer_port="70000"/>)", false, false, 0, 0},
        {R"(<TVLMEDIAPATH call_id="0" path="relay"/>)", false, false, 0, 0},
        {R"(<TVLMEDIAPATH call_id="4" path="elsewhere"/>)", false, false, 0, 0},
        {R"(<TVLCALL call_id="4" path="relay"/>)", false, false, 0, 0},
        {"", false, false, 0, 0},
    };
    for (const auto &c : cases) {
        TAVMediaPath p;
        EXPECT_EQ(ReadAVMediaPath(QString::fromUtf8(c.Text), p), c.Ok) << c.Text;
        if (!c.Ok)
            continue;
        EXPECT_EQ(p.CallId, 4) << c.Text;
        EXPECT_EQ(p.Direct, c.Direct) << c.Text;
        EXPECT_EQ(p.LocalPort, c.Local) << c.Text;
        EXPECT_EQ(p.PeerPort, c.Peer) << c.Text;
    }
}
// ---- devices that go away during a call ----
//
// A PulseAudio server of the test's own, with a null sink as each party's speaker and the
// monitor of another as each one's microphone (a sine into it: 440 Hz for Anna, 880 Hz for
// Bruno), each named in the party's configuration as a person chooses them, and a spare null
// sink as the server's default. The call window's
// movie runs the call; what a device's going does is read on the movie, as the person sees it,
// and on the other party's speaker.

namespace {

// A program run to its end while the event loop goes on (the calls' media are read on this
// thread); true, with its standard output in Out, when it succeeds.
bool RunTool(const QString &Program, const QStringList &Args, QByteArray *Out = nullptr)
{
    QProcess p;
    p.start(Program, Args);
    if (!WaitUntil([&] { return p.state() == QProcess::NotRunning; }, 20000)) {
        p.kill();
        p.waitForFinished();
        return false;
    }
    if (Out)
        *Out = p.readAllStandardOutput();
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

class AVCallDevicesTest : public AVCallEngineTest
{
protected:
    void SetUp() override
    {
        if (QStandardPaths::findExecutable(QStringLiteral("pulseaudio")).isEmpty()
            || QStandardPaths::findExecutable(QStringLiteral("pactl")).isEmpty())
            GTEST_SKIP() << "no pulseaudio";
        ASSERT_TRUE(Dir.isValid());
        const QString native = Dir.filePath(QStringLiteral("native"));
        Server = QStringLiteral("unix:") + native;
        QFile script(Dir.filePath(QStringLiteral("server.pa")));
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("load-module module-native-protocol-unix auth-anonymous=1 socket=" + native.toUtf8() + "\n");
        script.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), Dir.path());
        env.insert(QStringLiteral("PULSE_RUNTIME_PATH"), Dir.filePath(QStringLiteral("run")));
        env.insert(QStringLiteral("PULSE_STATE_PATH"), Dir.filePath(QStringLiteral("state")));
        Pulse.setProcessEnvironment(env);
        Pulse.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        Pulse.start(QStringLiteral("pulseaudio"),
                    {QStringLiteral("-n"), QStringLiteral("-F"), script.fileName(), QStringLiteral("--daemonize=no"),
                     QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--use-pid-file=no"),
                     QStringLiteral("--log-target=stderr"), QStringLiteral("--log-level=error")});
        ASSERT_TRUE(WaitUntil([&] { return QFileInfo::exists(native); }, 20000));
        PulseServer.emplace("PULSE_SERVER", new QByteArray(Server.toUtf8()));
        // "spare" takes the streams of a device that goes (the server moves them to its default)
        for (const char *sink : {"spare", "spk_a", "spk_b", "feed_a", "feed_b"}) {
            QByteArray index;
            ASSERT_TRUE(Pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                               QStringLiteral("sink_name=%1").arg(QLatin1String(sink)),
                               QStringLiteral("sink_properties=device.description=%1").arg(QLatin1String(sink))},
                              &index))
                << sink;
            Modules[QLatin1String(sink)] = QString::fromLatin1(index.trimmed());
        }
        ASSERT_TRUE(Pactl({QStringLiteral("set-default-sink"), QStringLiteral("spare")}));
        ASSERT_TRUE(Pactl({QStringLiteral("set-default-source"), QStringLiteral("spare.monitor")}));
        for (auto [hz, feed] : {std::pair{"440", "feed_a"}, std::pair{"880", "feed_b"}}) {
            auto *tone = new QProcess;
            tone->start(QStringLiteral(TAVELO_CALL_PROBE), {QStringLiteral("tone"), QLatin1String(hz), QLatin1String(feed)});
            Tones.emplace_back(tone);
        }
        AVCallEngineTest::SetUp();
    }

    void TearDown() override
    {
        MovieA.reset();
        MovieB.reset();
        for (auto &t : Tones) {
            t->kill();
            t->waitForFinished();
        }
        Pulse.kill();
        Pulse.waitForFinished();
        PulseServer.reset();
        AVCallEngineTest::TearDown();
    }

    bool Pactl(const QStringList &Args, QByteArray *Out = nullptr)
    {
        return RunTool(QStringLiteral("pactl"), QStringList{QStringLiteral("-s"), Server} + Args, Out);
    }
    bool Unload(const char *Sink) { return Pactl({QStringLiteral("unload-module"), Modules.value(QLatin1String(Sink))}); }

    // The strongest tone of half a second of a speaker, and its level in dBFS.
    std::pair<double, double> Heard(const char *Speaker)
    {
        QByteArray out;
        RunTool(QStringLiteral(TAVELO_CALL_PROBE),
                {QStringLiteral("listen"), QString::fromLatin1(Speaker) + QStringLiteral(".monitor"), QStringLiteral("500")}, &out);
        const QList<QByteArray> v = out.trimmed().split(' ');
        return v.size() == 2 ? std::pair{v[0].toDouble(), v[1].toDouble()} : std::pair{0.0, -300.0};
    }
    bool Hears(const char *Speaker, double Hz)
    {
        return WaitUntil([&] { return qAbs(Heard(Speaker).first - Hz) <= 2; }, 30000);
    }

    // Both parties' movies in the call, each with its own devices and a test picture as camera
    // (Anna's CameraA unless told); true once each hears the other.
    bool StartCall(const QString &CameraA = QStringLiteral("test:#FF0000"))
    {
        const auto config = [](const char *Party, const QString &Camera) {
            TAVConfig c;
            c.Camera = Camera;
            c.Speaker = QStringLiteral("spk_") + QLatin1String(Party);
            c.Microphone = QStringLiteral("Monitor of feed_") + QLatin1String(Party);
            return WriteAVConfig(c);
        };
        MovieA = std::make_unique<TAVCallMovie>();
        MovieB = std::make_unique<TAVCallMovie>();
        MovieA->Invoke(QStringLiteral("cmdLoadConfig"), {config("a", CameraA)});
        MovieB->Invoke(QStringLiteral("cmdLoadConfig"), {config("b", QStringLiteral("test:#0000FF"))});
        for (TAVCallMovie *m : {MovieA.get(), MovieB.get()}) {
            m->Invoke(QStringLiteral("cmdEnableAudio"), {});
            m->Invoke(QStringLiteral("cmdEnableVideo"), {});
        }
        MovieA->Invoke(QStringLiteral("cmdStartCall"), {CallerRecord});
        MovieB->Invoke(QStringLiteral("cmdStartCall"), {CalleeRecord});
        return Hears("spk_b", 440) && Hears("spk_a", 880);
    }

    static bool Says(const TAVCallMovie &Movie, const QString &Text)
    {
        return WaitUntil([&] { return Movie.StateText().contains(Text); }, 30000);
    }
    // The peer's pictures still come: more of them, the last one fresh.
    static bool PicturesGoOn(const TAVCallMovie &Movie)
    {
        const qint64 before = Movie.Engine()->PicturesReceived();
        return WaitUntil([&] {
            return Movie.Engine()->PicturesReceived() > before + 30 && Movie.Engine()->RemotePictureAgeMs() < 500;
        }, 30000);
    }

    QTemporaryDir Dir;
    QString Server;
    QProcess Pulse;
    std::optional<TEnvScope> PulseServer;
    QHash<QString, QString> Modules;
    std::vector<std::unique_ptr<QProcess>> Tones;
    std::unique_ptr<TAVCallMovie> MovieA, MovieB;
};

} // namespace

const QString MicGone = QStringLiteral("Microfono non disponibile.");
const QString SoundGone = QStringLiteral("Audio non disponibile: nessun server audio o altoparlante.");
const QString CameraGone = QStringLiteral("Webcam non disponibile.");

TEST_F(AVCallDevicesTest, TheMicrophoneGoesAndTheCallGoesOnWithTheSpeaker)
{
    ASSERT_TRUE(StartCall());
    EXPECT_FALSE(MovieA->StateText().contains(MicGone)) << qPrintable(MovieA->StateText());
    ASSERT_TRUE(Unload("feed_a"));
    EXPECT_TRUE(Says(*MovieA, MicGone)) << qPrintable(MovieA->StateText());
    // Bruno no longer hears Anna; Anna still hears Bruno and sees him
    EXPECT_TRUE(WaitUntil([&] { return Heard("spk_b").second < -50; }, 30000)) << Heard("spk_b").second;
    EXPECT_TRUE(Hears("spk_a", 880));
    EXPECT_TRUE(PicturesGoOn(*MovieA));
    EXPECT_TRUE(MovieA->Engine()->IsRunning());
}

TEST_F(AVCallDevicesTest, TheSpeakerGoesAndTheOtherPartyStillHears)
{
    ASSERT_TRUE(StartCall());
    ASSERT_TRUE(Unload("spk_a"));
    EXPECT_TRUE(Says(*MovieA, SoundGone)) << qPrintable(MovieA->StateText());
    // Anna's microphone still carries to Bruno, and the pictures go both ways
    EXPECT_TRUE(Hears("spk_b", 440));
    EXPECT_TRUE(PicturesGoOn(*MovieA));
    EXPECT_TRUE(PicturesGoOn(*MovieB));
    EXPECT_FALSE(MovieB->StateText().contains(SoundGone)) << qPrintable(MovieB->StateText());
}

TEST_F(AVCallDevicesTest, TheSoundServerGoesAndThePicturesGoOn)
{
    ASSERT_TRUE(StartCall());
    Pulse.kill();
    Pulse.waitForFinished();
    for (TAVCallMovie *m : {MovieA.get(), MovieB.get()}) {
        EXPECT_TRUE(Says(*m, SoundGone)) << qPrintable(m->StateText());
        EXPECT_TRUE(Says(*m, MicGone)) << qPrintable(m->StateText());
        EXPECT_TRUE(PicturesGoOn(*m));
        EXPECT_TRUE(m->Engine()->IsRunning());
    }
}

// The unix sockets that this process holds: the sound server's connections, the pipelines'
// buses.
int UnixSockets()
{
    QSet<QByteArray> unix;
    QFile table(QStringLiteral("/proc/net/unix"));
    if (table.open(QIODevice::ReadOnly))
        for (const QByteArray &line : table.readAll().split('\n'))
            if (const QList<QByteArray> f = line.simplified().split(' '); f.size() > 6)
                unix.insert(f[6]);
    int n = 0;
    for (const QFileInfo &fd : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::System)) {
        const QString link = fd.symLinkTarget().section(u'/', -1);
        if (link.startsWith(u"socket:[") && unix.contains(link.mid(8).chopped(1).toLatin1()))
            ++n;
    }
    return n;
}

// A call that is over leaves nothing of it open: its pipelines, their buses and their
// connections to the sound server go once the parties' movies go. The first call opens what
// lasts (the clock's timers).
TEST_F(AVCallDevicesTest, CallsThatAreOverLeaveNoSocketsBehind)
{
    int lasting = -1;
    for (int call = 1; call <= 3; ++call) {
        if (call > 1) {
            QString reply;
            ASSERT_TRUE(A.AnswerCall(CallId, -1, QString(), reply));
            ASSERT_TRUE(Ring());
        }
        ASSERT_TRUE(StartCall()) << "call " << call;
        const int during = UnixSockets();
        for (TAVCallMovie *m : {MovieA.get(), MovieB.get()})
            m->Invoke(QStringLiteral("cmdStopCall"), {});
        MovieA.reset();
        MovieB.reset();
        // the pipelines end on their workers, after the call: the first call's leave what
        // lasts once the count holds still
        if (lasting < 0) {
            int last = during, still = 0;
            ASSERT_TRUE(WaitUntil([&] {
                const int now = UnixSockets();
                still = now == last ? still + 1 : 0;
                last = now;
                QTest::qWait(100);
                return now < during && still >= 10;
            }, 30000)) << during << " unix sockets during the first call, " << last << " after it";
            lasting = last;
        }
        EXPECT_TRUE(WaitUntil([&] { return UnixSockets() <= lasting; }, 20000))
            << "after call " << call << ": " << UnixSockets() << " unix sockets, " << lasting << " after the first";
    }
}

// No camera can come and go here (no video device of any kind): a camera named in the
// configuration that is not there fails as one that is pulled out does, on its pipeline's bus.
TEST_F(AVCallDevicesTest, WithoutItsCameraTheCallCarriesTheSound)
{
    ASSERT_TRUE(StartCall(QStringLiteral("Webcam staccata")));
    EXPECT_TRUE(Says(*MovieA, CameraGone)) << qPrintable(MovieA->StateText());
    EXPECT_FALSE(MovieA->Engine()->CameraOpen());
    // the sound both ways (StartCall), and Bruno's picture to Anna
    EXPECT_TRUE(PicturesGoOn(*MovieA));
    EXPECT_TRUE(Hears("spk_b", 440));
}

// The microphone's level meter, on the configuration page and in the microphone settings, with
// a tone of known level on the microphone: -15 dBFS reads as the meter's mapping gives it,
// within 3 dB.
TEST_F(AVCallDevicesTest, TheLevelMetersShowAToneOfKnownLevel)
{
    ASSERT_TRUE(Pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                       QStringLiteral("sink_name=feed_level"),
                       QStringLiteral("sink_properties=device.description=feed_level")}));
    auto *tone = new QProcess;
    tone->start(QStringLiteral(TAVELO_CALL_PROBE),
                {QStringLiteral("tone"), QStringLiteral("1000"), QStringLiteral("feed_level"), QStringLiteral("-15")});
    Tones.emplace_back(tone);
    ASSERT_TRUE(Pactl({QStringLiteral("set-default-source"), QStringLiteral("feed_level.monitor")}));
    const int expected = TAVDeviceProbe::LevelPercent(-15.0);
    const int tolerance = TAVDeviceProbe::LevelPercent(-12.0) - expected;
    ASSERT_GT(tolerance, 0);
    const auto reads = [&](const QProgressBar *Bar) {
        return WaitUntil([&] { return qAbs(Bar->value() - expected) <= tolerance; }, 30000);
    };

    // The configuration page, with that microphone chosen.
    TAVCallMovie config;
    TAVConfig c;
    c.Microphone = QStringLiteral("Monitor of feed_level");
    config.Invoke(QStringLiteral("cmdLoadConfig"), {WriteAVConfig(c)});
    config.Invoke(QStringLiteral("cmdShowConfig"), {});
    ASSERT_TRUE(config.ConfigShown());
    const QProgressBar *page = config.findChild<QProgressBar *>();
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(reads(page)) << page->value() << " for " << expected;

    // The microphone settings, on the system's default microphone.
    TMicSettingsMovie settings;
    settings.Invoke(QStringLiteral("cmdShowPrivacySettings"), {});
    const QProgressBar *meter = settings.findChild<QProgressBar *>();
    ASSERT_NE(meter, nullptr);
    EXPECT_TRUE(reads(meter)) << meter->value() << " for " << expected;
}

// The microphone-settings movie names the microphone saved in the settings of the program that
// hosts it, as the window it plays in finds them.
TEST(AVMicSettings, NamesTheSavedMicrophoneOfItsHostsProgram)
{
    AVCallMoviesStartup();
    TDMPrg prg(nullptr);
    TAVConfig config;
    config.Microphone = QStringLiteral("alsa_input.usb-Cuffia");
    prg.Settings().SetAVCallConfig(WriteAVConfig(config));
    const struct
    {
        TDMPrg *Prg;
        QString Shown;
    } cases[] = {{&prg, QStringLiteral("Microfono: alsa_input.usb-Cuffia")},
                 {nullptr, QStringLiteral("Microfono: predefinito")}};
    for (const auto &c : cases) {
        TWinSuper window(c.Prg);
        auto *host = new TShockwaveFlash(&window);
        host->setMovie(QString::fromUtf16(MicSettingsMovieName));
        ASSERT_NE(host->MovieObject(), nullptr);
        host->CallFunction(QStringLiteral("<invoke name=\"cmdShowPrivacySettings\" returntype=\"xml\"><arguments/></invoke>"));
        QStringList texts;
        for (const QLabel *l : host->MovieObject()->findChildren<QLabel *>())
            texts << l->text();
        EXPECT_TRUE(texts.contains(c.Shown)) << texts.join('|').toStdString();
    }
}

TEST(AVLevelMeter, MapsDecibelsToPercent)
{
    const struct
    {
        double Db;
        int Percent;
    } cases[] = {{0.0, 100}, {3.0, 100}, {-15.0, 75}, {-30.0, 50}, {-60.0, 0}, {-700.0, 0},
                 {-std::numeric_limits<double>::infinity(), 0}, {std::numeric_limits<double>::quiet_NaN(), 0}};
    for (const auto &c : cases)
        EXPECT_EQ(TAVDeviceProbe::LevelPercent(c.Db), c.Percent) << c.Db;
}
