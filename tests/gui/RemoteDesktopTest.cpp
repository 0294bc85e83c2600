// The remote-desktop viewer inside the main window, offscreen, on the real session with a
// scripted media library and a test movie in place of the viewer movie: the sizing modes, the
// header's states, the sharing events and custom messages that only the peer of the call may
// send, the camera kept through the viewing, and every way a viewing ends.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QResizeEvent>
#include <QMouseEvent>
#include <functional>

#include "GuiTestSupport.h"
#include "HintManagment.h"
#include "TestMovie.h"
#include "TestSupport.h"
#include "VsPanel.h"
#include "WMain.h"
#include "Funzioni.h"
#include "WRemoteDesktop.h"
#include "WRing.h"
#include "WVideoCall.h"

using namespace guitest;

namespace {

const QString ViewerMovie = QStringLiteral("TVLVncClient.swf");
constexpr int Peer = 12;
constexpr int Stranger = 99;
constexpr int SharingCall = 90;

QString CallRecord(int CallId, int PeerId)
{
    return QStringLiteral("<TVLCALL call_id=\"%1\" call_uid=\"u%1\" call_type=\"0\" peer_user_id=\"%2\"></TVLCALL>")
        .arg(CallId)
        .arg(PeerId);
}

// The sharing call record as the library hands it on: the repeater's address and the
// shared desktop's size inside the sharer's custom data.
QString SharingRecord(int PeerId, int Width = 640, int Height = 480)
{
    return QStringLiteral("<TVLCALL call_id=\"%1\" call_uid=\"S-%1\" call_type=\"1\" peer_user_id=\"%2\" "
                          "server_address=\"127.0.0.1\" server_port=\"17082\"><TVLDSSERVER></TVLDSSERVER><CUSTOMDATA>"
                          "<SHAREDDESKTOPCUSTOMDATA DesktopWidth=\"%3\" DesktopHeight=\"%4\"/></CUSTOMDATA></TVLCALL>")
        .arg(SharingCall)
        .arg(PeerId)
        .arg(Width)
        .arg(Height);
}

void SendMouse(QWidget *Target, QEvent::Type Type, const QPoint &Pos, const QPoint &Global)
{
    const Qt::MouseButtons buttons = Type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent e(Type, QPointF(Pos), QPointF(Global), Qt::LeftButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(Target, &e);
}

// A left click in the middle of the control, as the window system delivers it.
void Click(QWidget *Target)
{
    const QPoint p = Target->rect().center();
    SendMouse(Target, QEvent::MouseButtonPress, p, Target->mapToGlobal(p));
    SendMouse(Target, QEvent::MouseButtonRelease, p, Target->mapToGlobal(p));
}

// The header's colour where no caption text lies, as it is painted.
quint32 PaintedHeaderColor(TWinRemoteDesktop *V)
{
    return QColorToTColor(V->PnlHeader->grab().toImage().pixelColor(1, 1));
}

class RemoteDesktopTest : public MainWindowFixture<>
{
protected:
    RemoteDesktopTest()
    {
        WithHints = true;
        InstantBalloons = true;
        ConnectAtSetUp = true;
    }

    void RegisterWindows(TMainWindowParts &Parts) override
    {
        RegisterCallWindow(Parts);
        RegisterRemoteViewer(Parts);
        ScriptContactPicker(Parts);
        VideoCallStartup();
        RegisterMovie(ViewerMovie, [this] {
            auto *m = new TTestMovie;
            m->InitDelayMs = ViewerInitDelay;
            return m;
        });
    }
    void RestoreWindows() override { RegisterMovie(ViewerMovie, nullptr); }

    void Connected() override
    {
        ASSERT_NE(Viewer(), nullptr);
        ASSERT_TRUE(WaitUntil([this] { return Call() && Call()->FlashReady() && Movie(); }));
        if (ViewerInitDelay >= 0) {
            ASSERT_TRUE(WaitUntil([this] { return Viewer()->FlashReady(); }));
        }
        Viewer()->SetHintHold(HintHold);
        TCrewLiveUser u;
        InitCrewLiveUser(u);
        u.user_id = Peer;
        u.status = 1;
        u.nickname = QStringLiteral("Bruno");
        u.quisma_id = 2;
        u.quisma_username = QStringLiteral("bruno@example.it");
        Lib->Script("GetUserInfoById", true, CrewLiveUserToXML(u, true));
        Lib->Script("GetUserInfoByName", true, CrewLiveUserToXML(u, true));
        Lib->Calls.clear();
        Boxes.Answer = IDNO;
    }

    TWinVideoCall *Call() const { return qobject_cast<TWinVideoCall *>(W->WinVideoCall()); }
    TWinRemoteDesktop *Viewer() const { return qobject_cast<TWinRemoteDesktop *>(W->WinRemoteDesktop()); }
    TTestMovie *Movie() const
    {
        TWinRemoteDesktop *v = Viewer();
        return v && v->AVControl ? dynamic_cast<TTestMovie *>(v->AVControl->MovieObject()) : nullptr;
    }
    THintManager *Hints() const { return qobject_cast<THintManager *>(W->Prg()->HintManager()); }

    // An outgoing call to Bruno (user 12), answered by him through the library's event.
    void CallBrunoAnswered()
    {
        PickAnswer = QStringLiteral("bruno@example.it");
        Lib->Script("NewCall", true, CallRecord(77, Peer));
        WhenShown<TWndRing>([this](TWndRing *) { W->OnAnsweredCall(77, CallRecord(77, Peer)); });
        W->ActionLs->UpdateActions();
        W->actStartCall->trigger();
        ASSERT_EQ(Call()->CallId(), 77);
        ASSERT_EQ(Call()->PeerId(), Peer);
    }

    // The movie's notification, delivered through the host.
    void Notify(const QString &Command, const QString &Args = QString())
    {
        TTestMovie *m = Movie();
        ASSERT_NE(m, nullptr);
        m->SendCommand(Command, Args);
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }

    // Bruno shares; the movie connects.
    void ViewBruno()
    {
        W->OnStartDesktopSharing(SharingCall, SharingRecord(Peer));
        ASSERT_TRUE(Viewer()->Viewing());
        ASSERT_NO_FATAL_FAILURE(Notify(QStringLiteral("OnConnected")));
        ASSERT_TRUE(Viewer()->Connected());
    }

    int Requests(const QString &Name) const { return Movie() ? int(Movie()->RequestNames().count(Name)) : 0; }
    bool StopDSCalled() const
    {
        return Lib->Trace().contains(QStringLiteral("AnswerCall(%1,-1,)").arg(SharingCall));
    }

    int ViewerInitDelay = 0;
    int HintHold = 100;
};

// ---- sizes ----

TEST_F(RemoteDesktopTest, SizesFromTheMovieAndBothSizingModes)
{
    using F = TWinRemoteDesktop;
    const int frameW = F::FrameLeft + F::FrameRight;
    const int frameH = F::FrameTop + F::FrameBottom + F::HeaderHeight;
    ASSERT_NO_FATAL_FAILURE(CallBrunoAnswered());
    QRect area;
    GetWorkArea(area);
    ASSERT_TRUE(area.width() >= frameW + 640 && area.height() >= frameH + 480) << "too small a screen for this test";
    W->OnStartDesktopSharing(SharingCall, SharingRecord(Peer, 640, 480));
    TWinRemoteDesktop *v = Viewer();
    ASSERT_TRUE(v->isVisible());
    // The sharer's size, at 100 %.
    EXPECT_EQ(v->size(), QSize(frameW + 640, frameH + 480));
    EXPECT_EQ(v->PnlAVControl->geometry(), QRect(0, F::HeaderHeight, 640, 480));

    // After the drag: the controls are 590 x 588, the picture's room 590 x 548.
    const auto dragSmaller = [this] {
        TWinRemoteDesktop *v = Viewer();
        QWidget *grip = v->PnlBottom;
        const QPoint at(grip->width() - 2, grip->height() - 2);
        const QPoint g = grip->mapToGlobal(at);
        const QPoint to = g + QPoint(600, 600) - QPoint(v->width(), v->height());
        SendMouse(grip, QEvent::MouseButtonPress, at, g);
        SendMouse(grip, QEvent::MouseMove, at, to);
        SendMouse(grip, QEvent::MouseButtonRelease, at, to);
    };
    const auto resized = [this](const char *Args) {
        return [this, Args] { Notify(QStringLiteral("OnRemoteDesktopResized"), QString::fromLatin1(Args)); };
    };
    const struct
    {
        const char *Name;
        std::function<void()> Step;
        int RemoteW, RemoteH;
        bool Scale100;
        QSize Window;
        QRect Picture;
    } steps[] = {
        {"640|400 at 100 %", resized("640|400"), 640, 400, true, {frameW + 640, frameH + 400},
         {0, F::HeaderHeight, 640, 400}},
        // Larger than the screen: see below.
        {"1280|1024 at 100 %", resized("1280|1024"), 1280, 1024, true, {}, {}},
        // scale 590 / 1280: 590 x 472, centred in the height left.
        {"dragged smaller", dragSmaller, 1280, 1024, false, {600, 600}, {0, F::HeaderHeight + 38, 590, 472}},
        {"abc| while fitting", resized("abc|"), 0, 0, false, {600, 600}, {0, 0, 0, 0}},
        {"no | while fitting", resized("800"), 800, 0, false, {600, 600}, {0, 0, 0, 0}},
        // 20000 is taken as 8192: scale 590 / 8192 gives 590 x 43 (20000 would give 590 x 18).
        {"over the clamp", resized("20000|600"), 8192, 600, false, {600, 600}, {0, F::HeaderHeight + 252, 590, 43}},
        {"negative", resized("-5|-7"), 0, 0, false, {600, 600}, {0, 0, 0, 0}},
        {"the same desktop again", resized("1280|1024"), 1280, 1024, false, {600, 600},
         {0, F::HeaderHeight + 38, 590, 472}},
        {"the 100 % button", [v] { Click(v->BtnScale100); }, 1280, 1024, true, {}, {}},
        {"abc| at 100 %", resized("abc|"), 0, 0, true, {frameW, frameH}, {0, F::HeaderHeight, 0, 0}},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.Name);
        s.Step();
        EXPECT_EQ(v->RemoteWidth(), s.RemoteW);
        EXPECT_EQ(v->RemoteHeight(), s.RemoteH);
        EXPECT_EQ(v->Scale100(), s.Scale100);
        if (s.Window.isValid()) {
            EXPECT_EQ(v->size(), s.Window);
            EXPECT_EQ(v->PnlAVControl->geometry(), s.Picture);
            continue;
        }
        // At 100 % a desktop larger than the screen's available area leaves the window inside
        // the area, as large as the area allows, with the picture fitted into it whole and in
        // its proportions.
        EXPECT_TRUE(area.contains(v->frameGeometry())) << v->frameGeometry().x() << "," << v->frameGeometry().y();
        EXPECT_TRUE(v->width() == area.width() || v->height() == area.height());
        const QRect picture = v->PnlAVControl->geometry();
        EXPECT_TRUE(QRect(QPoint(0, F::HeaderHeight), v->PnlCntrls->size()).contains(picture));
        EXPECT_NEAR(double(picture.width()) / picture.height(), 1280.0 / 1024.0, 0.01);
    }

    // A sharing record with a hostile size is clamped as well.
    Viewer()->StopConnection();
    W->OnStartDesktopSharing(SharingCall, SharingRecord(Peer, 50000, -3));
    EXPECT_EQ(v->RemoteWidth(), 8192);
    EXPECT_EQ(v->RemoteHeight(), 0);
    EXPECT_LE(v->width(), area.width());
}

// ---- the header ----

class RemoteDesktopHandshakeTest : public RemoteDesktopTest
{
protected:
    RemoteDesktopHandshakeTest() { ViewerInitDelay = -1; }
};

TEST_F(RemoteDesktopHandshakeTest, TheHeaderFollowsTheMovieAndTheControlGrant)
{
    ASSERT_NO_FATAL_FAILURE(CallBrunoAnswered());
    TWinRemoteDesktop *v = Viewer();
    struct TSeen
    {
        QString Caption;
        quint32 Color;
        QColor Font;
    };
    const auto seen = [v] {
        return TSeen{v->CaptionText(), PaintedHeaderColor(v), v->HTMCaption->palette().color(QPalette::WindowText)};
    };
    // Bruno shares while the movie is still loading: the start waits for "INITOK", which
    // comes while the window already shows.
    TSeen beforeInit;
    qsizetype requestsBeforeInit = -1;
    QTimer::singleShot(150, v, [&] {
        beforeInit = seen();
        requestsBeforeInit = Movie()->Requests.size();
        Movie()->SendCommand(QStringLiteral("INITOK"), QString());
    });
    W->OnStartDesktopSharing(SharingCall, SharingRecord(Peer));
    ASSERT_EQ(Movie()->RequestNames(), QStringList{"cmdStartConnection"});
    EXPECT_EQ(requestsBeforeInit, 0);
    // The other party's name as the call window knows it.
    const QString name = Call()->Peer().ALIAS;
    ASSERT_FALSE(name.isEmpty());
    EXPECT_EQ(beforeInit.Caption, QStringLiteral("<B>Desktop remoto</B> di %1 [disconnesso] ").arg(name));
    EXPECT_EQ(beforeInit.Color, 0xC0C0C0u);
    EXPECT_EQ(beforeInit.Font, QColor(Qt::black));

    const QString custom = QStringLiteral("START_REMOTE_USER_INTERACT");
    const struct
    {
        const char *Name;
        std::function<void()> Step;
        QString State;
        quint32 Color;
        QColor Font;
        QString Last;
    } steps[] = {
        {"ready, not connected", [] {}, "in connessione", 0x3CEDFB, Qt::black, ""},
        {"connected", [this] { Notify(QStringLiteral("OnConnected")); }, "connesso", 0x0080FF, Qt::black, ""},
        {"control granted", [this] { W->OnCustomMessage(Peer, QStringLiteral("START_REMOTE_USER_INTERACT")); },
         "connesso", 0x0000D7, Qt::white, "<BR>Controllo del mouse e tastiera attivo!"},
        {"the movie's acknowledgement", [this] { Notify(QStringLiteral("OnInteractionEnabled")); }, "connesso",
         0x0000D7, Qt::white, "<BR>Controllo del mouse e tastiera attivo!"},
        {"control withdrawn", [this] { W->OnCustomMessage(Peer, QStringLiteral("STOP_REMOTE_USER_INTERACT")); },
         "connesso", 0x0080FF, Qt::black, ""},
        {"disconnected by the movie", [this] { Notify(QStringLiteral("OnDisconnected")); }, "in connessione",
         0x3CEDFB, Qt::black, ""},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.Name);
        s.Step();
        const TSeen now = seen();
        EXPECT_EQ(now.Caption, QStringLiteral("<B>Desktop remoto</B> di %1 [%2] %3").arg(name, s.State, s.Last));
        EXPECT_EQ(now.Color, s.Color);
        EXPECT_EQ(now.Font, s.Font);
    }
    EXPECT_EQ(Movie()->RequestNames(), (QStringList{"cmdStartConnection", "cmdEnableDesktopInteraction",
                                                    "cmdDisableDesktopInteraction", "cmdStopConnection"}));
    EXPECT_FALSE(v->Viewing());
}

// ---- who may start, steer and end a viewing ----

TEST_F(RemoteDesktopTest, OnlyThePeerOfTheCallInProgressStartsSteersOrEndsAViewing)
{
    TWinRemoteDesktop *v = Viewer();
    // No call: nobody's sharing is shown.
    W->OnStartDesktopSharing(SharingCall, SharingRecord(Peer));
    EXPECT_FALSE(v->Viewing());
    EXPECT_FALSE(v->isVisible());

    ASSERT_NO_FATAL_FAILURE(CallBrunoAnswered());
    const struct
    {
        const char *Name;
        std::function<void()> Event;
    } strangers[] = {
        {"start", [this] { W->OnStartDesktopSharing(SharingCall, SharingRecord(Stranger)); }},
        {"start without a sharer", [this] { W->OnStartDesktopSharing(SharingCall, QStringLiteral("<TVLCALL/>")); }},
        {"control", [this] { W->OnCustomMessage(Stranger, QStringLiteral("START_REMOTE_USER_INTERACT")); }},
        {"end", [this] { W->OnStopDesktopSharing(SharingCall, SharingRecord(Stranger)); }},
    };
    for (const auto &s : strangers) {
        SCOPED_TRACE(s.Name);
        s.Event();
        EXPECT_FALSE(v->Viewing());
        EXPECT_FALSE(v->isVisible());
        EXPECT_TRUE(Movie()->Requests.isEmpty());
    }

    ASSERT_NO_FATAL_FAILURE(ViewBruno());
    for (const auto &s : strangers) {
        SCOPED_TRACE(s.Name);
        s.Event();
        EXPECT_EQ(v->SharingXml(), SharingRecord(Peer));
        EXPECT_TRUE(v->Connected());
        EXPECT_FALSE(v->Interaction());
        EXPECT_EQ(Movie()->RequestNames(), QStringList{"cmdStartConnection"});
    }
    EXPECT_FALSE(StopDSCalled());

    // The peer may.
    W->OnCustomMessage(Peer, QStringLiteral("START_REMOTE_USER_INTERACT"));
    EXPECT_TRUE(v->Interaction());
    W->OnStopDesktopSharing(SharingCall, SharingRecord(Peer));
    EXPECT_FALSE(v->Viewing());
    EXPECT_TRUE(StopDSCalled());
}

// ---- the camera ----

TEST_F(RemoteDesktopTest, TheCameraIsSavedOnceAndComesBackWhenTheViewingEnds)
{
    ASSERT_NO_FATAL_FAILURE(CallBrunoAnswered());
    Call()->SetCamEnabled(true);
    ASSERT_NO_FATAL_FAILURE(ViewBruno());
    EXPECT_FALSE(Call()->CamEnabled());
    // Bruno shares again while the viewing runs: the camera state of before stays saved.
    W->OnStartDesktopSharing(SharingCall, SharingRecord(Peer));
    EXPECT_FALSE(Call()->CamEnabled());
    EXPECT_TRUE(Viewer()->SavedCamera());

    Click(Viewer()->BtnClose);
    EXPECT_FALSE(Viewer()->Viewing());
    EXPECT_TRUE(Call()->CamEnabled());

    // A stop while nothing is viewed leaves the camera alone.
    Call()->SetCamEnabled(false);
    W->Parts.StopViewing(Viewer());
    EXPECT_FALSE(Call()->CamEnabled());
}

// ---- the ends of a viewing ----

TEST_F(RemoteDesktopTest, EveryEndOfAViewingStopsTheMovieAndTheSharingAndHidesTheWindow)
{
    const struct
    {
        const char *Name;
        std::function<void()> End;
        bool Connect = true;
    } ends[] = {
        {"the close button", [this] { Click(Viewer()->BtnClose); }},
        // A connection still being made is stopped as well.
        {"the close button while connecting", [this] { Click(Viewer()->BtnClose); }, false},
        {"closed by the window system", [this] { Viewer()->close(); }},
        {"the sharer stops", [this] { W->OnStopDesktopSharing(SharingCall, SharingRecord(Peer)); }},
        {"the movie disconnects", [this] { Notify(QStringLiteral("OnDisconnected")); }},
        {"the call window's stop-share",
         [this] {
             Call()->ActionLs->UpdateActions();
             ASSERT_TRUE(Call()->actStopShare->isEnabled());
             Call()->actStopShare->trigger();
         }},
        {"the hang-up", [this] {
             W->ActionLs->UpdateActions();
             W->actStopCall->trigger();
         }},
        {"the peer ends the call", [this] { W->OnTerminatedCall(77, CallRecord(77, Peer)); }},
    };
    for (const auto &e : ends) {
        SCOPED_TRACE(e.Name);
        if (Call()->CallId() == 0) {
            ASSERT_NO_FATAL_FAILURE(CallBrunoAnswered());
        }
        Call()->SetCamEnabled(true);
        if (e.Connect) {
            ASSERT_NO_FATAL_FAILURE(ViewBruno());
            W->OnCustomMessage(Peer, QStringLiteral("START_REMOTE_USER_INTERACT"));
            ASSERT_TRUE(Viewer()->Interaction());
        } else {
            W->OnStartDesktopSharing(SharingCall, SharingRecord(Peer));
            ASSERT_TRUE(Viewer()->Viewing());
        }
        Movie()->Requests.clear();
        Lib->Calls.clear();
        e.End();
        EXPECT_FALSE(Viewer()->Viewing());
        EXPECT_FALSE(Viewer()->Connected());
        // What was granted ends with the viewing.
        EXPECT_FALSE(Viewer()->Interaction());
        EXPECT_TRUE(StopDSCalled());
        EXPECT_EQ(Requests(QStringLiteral("cmdStopConnection")), 1);
        EXPECT_TRUE(WaitUntil([this] { return Viewer()->isHidden(); }));
        EXPECT_TRUE(Call()->CamEnabled());
        CloseBalloons();
        Boxes.Boxes.clear();
    }
}

// ---- the status hint ----

class RemoteDesktopHintTest : public RemoteDesktopTest
{
protected:
    RemoteDesktopHintTest() { HintHold = TWinRemoteDesktop::HintHoldMs; }
};

TEST_F(RemoteDesktopHintTest, EachNoticeShowsForItsTimeWhileTheWindowKeepsRunning)
{
    ASSERT_NO_FATAL_FAILURE(CallBrunoAnswered());
    QElapsedTimer clock;
    clock.start();
    W->OnStartDesktopSharing(SharingCall, SharingRecord(Peer));
    // The start returns at once: nothing sleeps on the window's thread.
    EXPECT_LT(clock.elapsed(), 1000);
    const QString connecting = TWinRemoteDesktop::HintConnecting();
    EXPECT_TRUE(Hints()->IsHintVisible(&connecting));

    // The connection comes at once; its hiding of the notice waits for the notice's time,
    // while the movie's events go on being handled.
    Notify(QStringLiteral("OnConnected"));
    Notify(QStringLiteral("OnRemoteDesktopResized"), QStringLiteral("700|500"));
    EXPECT_TRUE(Viewer()->Connected());
    EXPECT_EQ(Viewer()->PnlAVControl->size(), QSize(700, 500));
    EXPECT_TRUE(Hints()->IsHintVisible(&connecting));
    ASSERT_TRUE(WaitUntil([&] { return !Hints()->IsHintVisible(&connecting); }));
    EXPECT_GE(clock.elapsed(), TWinRemoteDesktop::HintHoldMs - 50);

    // The stop's notice shows on the window for its time, then the window goes.
    clock.restart();
    Click(Viewer()->BtnClose);
    EXPECT_LT(clock.elapsed(), 1000);
    const QString disconnecting = TWinRemoteDesktop::HintDisconnecting();
    EXPECT_TRUE(Hints()->IsHintVisible(&disconnecting));
    EXPECT_TRUE(Viewer()->isVisible());
    ASSERT_TRUE(WaitUntil([&] { return Viewer()->isHidden(); }));
    EXPECT_GE(clock.elapsed(), TWinRemoteDesktop::HintHoldMs - 50);
    EXPECT_FALSE(Hints()->IsHintVisible(&disconnecting));
}

// A notice goes after its time, also while the mouse rests where it was when the notice came.
TEST_F(RemoteDesktopHintTest, ANoticeGoesAfterItsTimeWhereverTheMouseRests)
{
    ASSERT_NO_FATAL_FAILURE(CallBrunoAnswered());
    W->OnStartDesktopSharing(SharingCall, SharingRecord(Peer));
    Notify(QStringLiteral("OnConnected"));
    const QString connecting = TWinRemoteDesktop::HintConnecting();
    ASSERT_TRUE(WaitUntil([&] { return !Hints()->IsHintVisible(&connecting); }));
    QElapsedTimer clock;
    clock.start();
    W->OnCustomMessage(Peer, QStringLiteral("STOP_REMOTE_USER_INTERACT"));
    const QString off = TWinRemoteDesktop::HintControlOff();
    EXPECT_TRUE(Hints()->IsHintVisible(&off));
    ASSERT_TRUE(WaitUntil([&] { return !Hints()->IsHintVisible(&off); }, 15000)) << "the notice stayed";
    EXPECT_GE(clock.elapsed(), TWinRemoteDesktop::HintTimeoutMs - 50);
}

// The window system confirming the 100 % size later (once the window manager has placed the
// window) keeps the viewer at 100 %; a size of the user's fits the picture.
TEST_F(RemoteDesktopTest, TheWindowSystemsConfirmationOfTheSizeKeeps100Percent)
{
    ASSERT_NO_FATAL_FAILURE(CallBrunoAnswered());
    W->OnStartDesktopSharing(SharingCall, SharingRecord(Peer, 640, 480));
    TWinRemoteDesktop *v = Viewer();
    ASSERT_TRUE(v->isVisible());
    const QSize at100 = v->size();
    QResizeEvent confirmed(at100, QSize(300, 300));
    QApplication::sendEvent(v, &confirmed);
    EXPECT_TRUE(v->Scale100());
    EXPECT_EQ(v->PnlAVControl->geometry(), QRect(0, TWinRemoteDesktop::HeaderHeight, 640, 480));
    v->resize(at100 + QSize(40, 0));
    EXPECT_TRUE(WaitUntil([v] { return !v->Scale100(); }));
}

} // namespace
