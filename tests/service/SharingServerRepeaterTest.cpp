// The sharing server (x11vnc under Xvfb) reaching a viewer through the real repeater of the
// hub, started and steered the way the sharing frame does it.
#include <QElapsedTimer>
#include <QPoint>
#include <QProcess>
#include <QSize>
#include <QStandardPaths>
#include <QThread>
#include <QtEndian>

#include "DSServer.h"
#include "RepeaterSupport.h"
#include "TestSupport.h"

using namespace repeatertest;

namespace {

class SharingServerThroughRepeater : public RepeaterFixture
{
protected:
    QProcess Keys;
    std::unique_ptr<TVirtualDisplay> X;
    QByteArray Display;
    QByteArray KeysSeen;

    // The key presses that reach the root window (the focus, with no window manager).
    void WatchKeys()
    {
        Keys.start(QStringLiteral("stdbuf"), {QStringLiteral("-oL"), QStringLiteral("xev"), QStringLiteral("-root"),
                                              QStringLiteral("-event"), QStringLiteral("keyboard")});
        ASSERT_TRUE(Keys.waitForStarted(5000));
        // It watches once a key pressed on the display shows.
        QElapsedTimer t;
        t.start();
        bool watching = false;
        while (!watching && t.elapsed() < 10000) {
            Xdotool({QStringLiteral("key"), QStringLiteral("Shift_L")});
            watching = KeyArrives("Shift_L", 300);
        }
        ASSERT_TRUE(watching) << "xev shows no key presses";
    }

    // Whether a press of the key with this keysym name reaches the display within Ms.
    bool KeyArrives(const QByteArray &Name, int Ms)
    {
        QElapsedTimer t;
        t.start();
        do {
            Keys.waitForReadyRead(100);
            KeysSeen += Keys.readAllStandardOutput();
            const qsizetype at = KeysSeen.indexOf("KeyPress");
            if (at >= 0 && KeysSeen.indexOf(", " + Name + ")", at) >= 0) {
                KeysSeen.clear();
                return true;
            }
        } while (t.elapsed() < Ms);
        return false;
    }

    void SetUp() override
    {
        RepeaterFixture::SetUp();
        if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty() || SharingServerPath().isEmpty() || QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty()
            || QStandardPaths::findExecutable(QStringLiteral("xev")).isEmpty())
            GTEST_SKIP() << "Xvfb, x11vnc, xdotool or xev is missing";
        X = std::make_unique<TVirtualDisplay>();
        QString error;
        ASSERT_TRUE(X->Start(error)) << error.toStdString();
        Display = X->Name;
    }

    void TearDown() override
    {
        if (Keys.state() != QProcess::NotRunning) {
            Keys.kill();
            Keys.waitForFinished(3000);
        }
        SharingServerShutdown();
        X.reset();
        RepeaterFixture::TearDown();
    }

    QString Xdotool(const QStringList &Args)
    {
        QProcess p;
        p.start(QStringLiteral("xdotool"), Args);
        p.waitForFinished(5000);
        return QString::fromLatin1(p.readAllStandardOutput());
    }

    QPoint Pointer()
    {
        const QString out = Xdotool({QStringLiteral("getmouselocation"), QStringLiteral("--shell")});
        const auto value = [&](const char *Name) {
            return QRegularExpression(QStringLiteral("^%1=(-?\\d+)$").arg(QLatin1String(Name)),
                                      QRegularExpression::MultilineOption)
                .match(out)
                .captured(1)
                .toInt();
        };
        return {value("X"), value("Y")};
    }

    // The viewer's side of the RFB handshake, after the repeater's block: version, no
    // security, shared, the server's init. The framebuffer's size, or an empty size.
    static QSize Handshake(QTcpSocket &S)
    {
        const QByteArray version = Receive(S, 12);
        EXPECT_TRUE(version.startsWith("RFB 003.0")) << version.toStdString();
        if (!version.startsWith("RFB 003.0"))
            return {};
        S.write("RFB 003.008\n");
        const QByteArray count = Receive(S, 1);
        if (count.size() != 1 || count[0] == 0)
            return {};
        const QByteArray types = Receive(S, quint8(count[0]));
        EXPECT_TRUE(types.contains('\1')) << types.toHex().toStdString();
        S.write(QByteArray(1, '\1'));
        if (Receive(S, 4) != QByteArray(4, '\0'))
            return {};
        S.write(QByteArray(1, '\1')); // shared
        const QByteArray init = Receive(S, 24);
        if (init.size() != 24)
            return {};
        Receive(S, qFromBigEndian<quint32>(init.constData() + 20)); // the desktop's name
        return {qFromBigEndian<quint16>(init.constData()), qFromBigEndian<quint16>(init.constData() + 2)};
    }

    // A press and release of the key with this keysym.
    static void KeyEvents(QTcpSocket &S, quint32 Keysym)
    {
        for (const bool down : {true, false}) {
            QByteArray m(8, '\0');
            m[0] = 4; // KeyEvent
            m[1] = down ? 1 : 0;
            qToBigEndian<quint32>(Keysym, m.data() + 4);
            S.write(m);
        }
        S.flush();
    }

    static void PointerEvent(QTcpSocket &S, int X, int Y)
    {
        QByteArray m(6, '\0');
        m[0] = 5; // PointerEvent, no button
        qToBigEndian<quint16>(quint16(X), m.data() + 2);
        qToBigEndian<quint16>(quint16(Y), m.data() + 4);
        S.write(m);
        S.flush();
    }

    // Whether the pointer of the display comes to Where within Ms.
    bool PointerReaches(QPoint Where, int Ms)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < Ms) {
            if (Pointer() == Where)
                return true;
            QThread::msleep(100);
        }
        return Pointer() == Where;
    }
};

} // namespace

TEST_F(SharingServerThroughRepeater, ViewerMeetsTheServerInputFollowsInteractionAndTheServerOutlivesTheViewer)
{
    Start(TRepeaterTimeouts{30000, 30000, 30000});
    const TSharing share = Share();

    // The frame's order: a clamped first region, the region, then the connect form.
    ASSERT_TRUE(EnsureSharingServer(QStringLiteral("-win -10 -10 0 0"))) << SharingServerLastError().toStdString();
    ASSERT_TRUE(SetSharingRegion(10, 20, 640, 480));
    const QString form = QStringLiteral("-id:%1-%2 -connect %3::%4")
                             .arg(QString::number(share.Id), share.Uid, QStringLiteral("127.0.0.1"),
                                  QString::number(Service->RepeaterPort()));
    ASSERT_TRUE(StartSharingServer(form)) << SharingServerLastError().toStdString();
    // x11vnc's block names the call: the repeater keeps it waiting for the viewer.
    ASSERT_TRUE(WaitUntil([&] { return Repeater().Waiting() == 1; }, 10000));

    auto viewer = Open(share.ViewerBlock());
    EXPECT_EQ(Handshake(*viewer), QSize(640, 480)); // the region that SetSharingRegion set

    // View-only: neither the viewer's pointer nor its keys reach the display.
    ASSERT_NO_FATAL_FAILURE(WatchKeys());
    Xdotool({QStringLiteral("mousemove"), QStringLiteral("500"), QStringLiteral("400")});
    ASSERT_TRUE(PointerReaches({500, 400}, 10000));
    PointerEvent(*viewer, 100, 100);
    KeyEvents(*viewer, 'a');
    EXPECT_FALSE(PointerReaches({110, 120}, 1500));
    EXPECT_FALSE(KeyArrives("a", 500));
    // Granted: they do, the pointer shifted by the region's origin.
    ASSERT_TRUE(SetSharingInteraction(true, true));
    PointerEvent(*viewer, 100, 100);
    KeyEvents(*viewer, 'b');
    EXPECT_TRUE(PointerReaches({110, 120}, 5000)) << Pointer().x() << "," << Pointer().y();
    EXPECT_TRUE(KeyArrives("b", 5000));
    // Withdrawn: no longer.
    ASSERT_TRUE(SetSharingInteraction(false, true));
    PointerEvent(*viewer, 300, 300);
    KeyEvents(*viewer, 'c');
    EXPECT_FALSE(PointerReaches({310, 320}, 1500));
    EXPECT_FALSE(KeyArrives("c", 500));

    // The viewer goes: the repeater closes the server's side, and the server runs on.
    viewer->abort();
    ASSERT_TRUE(WaitUntil([&] { return Repeater().Connections() == 0; }, 5000));
    QThread::msleep(500);
    EXPECT_TRUE(IsSharingServerRunning());

    // Connected again with the same form, a second viewer gets the greeting again.
    ASSERT_TRUE(StartSharingServer(form)) << SharingServerLastError().toStdString();
    ASSERT_TRUE(WaitUntil([&] { return Repeater().Waiting() == 1; }, 10000));
    auto second = Open(share.ViewerBlock());
    EXPECT_TRUE(Receive(*second, 12).startsWith("RFB 003.0"));
    second->abort();

    EXPECT_TRUE(StopSharingServer());
    EXPECT_FALSE(IsSharingServerRunning());
}
