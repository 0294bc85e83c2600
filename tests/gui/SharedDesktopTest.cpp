// The desktop-sharing frame inside the main window, offscreen, on the real session with a
// scripted media library; the sharing server's operations are recorded in place of x11vnc
// (which needs an X display): the window's shape, full screen, the caption, the consent
// questions, the region that follows the frame, the main window kept out of the picture, the
// camera kept through the sharing, and every way a sharing ends.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QScreen>
#include <QTest>
#include <functional>

#include "Funzioni.h"
#include "GuiTestSupport.h"
#include "TVLWrapper.h"
#include "TestSupport.h"
#include "WMain.h"
#include "WRing.h"
#include "WSharedDesktop.h"
#include "WVideoCall.h"

using namespace guitest;

namespace {

// Peer is Bruno's user id, Stranger is a user outside the call, and SharingCall is the call id the
// library gives the sharing.
constexpr int Peer = 12;
constexpr int Stranger = 99;
constexpr int SharingCall = 90;

// A plain call record of type 0, whose uid is u followed by the call id.
QString CallRecord(int CallId, int PeerId)
{
    return QStringLiteral("<TVLCALL call_id=\"%1\" call_uid=\"u%1\" call_type=\"0\" peer_user_id=\"%2\"></TVLCALL>")
        .arg(CallId)
        .arg(PeerId);
}

// The sharing call record as the library answers the start, naming the repeater.
QString SharingRecord(int PeerId = Peer)
{
    return QStringLiteral("<TVLCALL call_id=\"%1\" call_uid=\"A1B2-C3\" call_type=\"1\" peer_user_id=\"%2\" "
                          "server_address=\"127.0.0.1\" server_port=\"17082\"></TVLCALL>")
        .arg(SharingCall)
        .arg(PeerId);
}

void SendMouse(QWidget *Target, QEvent::Type Type, const QPoint &Pos, const QPoint &Global)
{
    // The left button counts as held during press and move, and as released on the release event.
    const Qt::MouseButtons buttons = Type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent e(Type, QPointF(Pos), QPointF(Global), Qt::LeftButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(Target, &e);
}

// Press and release at the widget's centre with matching global points, delivered synchronously
// without a real pointer.
void Click(QWidget *Target)
{
    const QPoint p = Target->rect().center();
    SendMouse(Target, QEvent::MouseButtonPress, p, Target->mapToGlobal(p));
    SendMouse(Target, QEvent::MouseButtonRelease, p, Target->mapToGlobal(p));
}

// The sharing server's operations as the frame calls them.
struct TServerRecorder
{
    // Each operation is stored as one line of text, in call order.
    QStringList Calls;
    bool Running = false;
    bool StartResult = true;

    // Replaces the shared server operations with lambdas that capture this. Ensure and
    // SetInteraction set Running, Stop clears it, and IsRunning and Command report it.
    TServerRecorder()
    {
        TSharingServerOps &ops = SharingServerOps();
        ops.IsRunning = [this] { return Running; };
        ops.Ensure = [this](const QString &P) {
            Calls << "Ensure " + P;
            Running = true;
            return true;
        };
        // Start returns StartResult, so a test can make the server refuse.
        ops.Start = [this](const QString &P) {
            Calls << "Start " + P;
            return StartResult;
        };
        ops.Command = [this] {
            Calls << "Command";
            return Running;
        };
        ops.Stop = [this] {
            Calls << "Stop";
            Running = false;
            return true;
        };
        ops.SetInteraction = [this](bool Allow, bool Second) {
            Calls << QStringLiteral("Interaction %1 %2").arg(int(Allow)).arg(int(Second));
            Running = true;
            return true;
        };
        ops.SetRegion = [this](int L, int T, int W, int H) {
            Calls << QStringLiteral("Region %1 %2 %3 %4").arg(L).arg(T).arg(W).arg(H);
            return true;
        };
    }
    // Puts the default operations back, so no later test calls into a destroyed recorder through
    // the captured pointer.
    ~TServerRecorder() { SharingServerOps() = DefaultSharingServerOps(); }
    // Prefix is used as a regular expression anchored at the start of each line.
    QStringList Matching(const QString &Prefix) const { return Calls.filter(QRegularExpression("^" + Prefix)); }
};

class SharedDesktopTest : public MainWindowFixture<>
{
protected:
    // Set in the constructor, so they are in place before SetUp runs.
    SharedDesktopTest()
    {
        WithHints = true;
        InstantBalloons = true;
        ConnectAtSetUp = true;
    }

    void RegisterWindows(TMainWindowParts &Parts) override
    {
        RegisterCallWindow(Parts);
        RegisterSharingFrame(Parts);
        ScriptContactPicker(Parts);
        VideoCallStartup();
    }

    // Waits for the call window to be ready and scripts Bruno's user info for both lookups. It
    // then clears the recorded library calls so each test sees only its own. The default answer No
    // declines any question a test leaves unanswered.
    void Connected() override
    {
        ASSERT_NE(Frame(), nullptr);
        ASSERT_TRUE(WaitUntil([this] { return Call() && Call()->FlashReady(); }));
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
        W->show();
        QCoreApplication::processEvents();
    }

    TWinVideoCall *Call() const { return qobject_cast<TWinVideoCall *>(W->WinVideoCall()); }
    TWinSharedDesktop *Frame() const { return qobject_cast<TWinSharedDesktop *>(W->WinSharedDesktop()); }

    // Scripts NewCall to return call 77 and answers it as soon as the ring window shows, so the
    // start action returns with the call established.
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

    // The main window's share action, the sharing question answered Yes.
    void ShareWithBruno()
    {
        // The queued Yes is for the sharing question only; later boxes fall back to Boxes.Answer.
        Lib->Script("NewCall", true, SharingRecord());
        Boxes.Answers.push_back(IDYES);
        W->ActionLs->UpdateActions();
        ASSERT_TRUE(W->actShareDesktop->isEnabled());
        W->actShareDesktop->trigger();
        // On failure the message lists every box text shown.
        ASSERT_TRUE(Frame()->Sharing()) << Boxes.Texts().join('|').toStdString();
        ASSERT_TRUE(Frame()->isVisible());
        Frame()->ActionLs->UpdateActions();
    }

    // A call answered, then a sharing, its frame moved to the bounds of the full-screen tests.
    const QRect bounds{40, 50, 420, 330};
    // The geometry is set after the sharing starts, so the full-screen steps have known bounds to
    // return to.
    void ShareInAFrameAt(const QRect &Bounds)
    {
        ASSERT_NO_FATAL_FAILURE(CallBrunoAnswered());
        ASSERT_NO_FATAL_FAILURE(ShareWithBruno());
        Frame()->setGeometry(Bounds);
        QCoreApplication::processEvents();
    }

    // A key pressed on the frame, as the window system delivers it to the focused widget.
    void Press(int Key, Qt::KeyboardModifiers Modifiers = Qt::NoModifier)
    {
        TWinSharedDesktop *f = Frame();
        // The key goes to the focused widget of the active window, so the frame must be active
        // first. UpdateActions refreshes the actions' enabled state before the key reaches them.
        f->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(f));
        f->ActionLs->UpdateActions();
        QWidget *focused = f->focusWidget() ? f->focusWidget() : f;
        QTest::keyClick(focused, Qt::Key(Key), Modifiers);
        QCoreApplication::processEvents();
    }
    // Ctrl+Alt+Q is the key that switches the peer's control on and off.
    void PressControlKey() { Press(Qt::Key_Q, Qt::ControlModifier | Qt::AltModifier); }

    // Lists each custom message sent, formatted as the peer id followed by the text.
    QStringList CustomMessages() const
    {
        QStringList out;
        for (const auto &c : Lib->Calls)
            if (c.Method == u"SendMessage" && c.Args.value(1).toInt() == TTVLWrapper::MsgCustom)
                out << QStringLiteral("%1 %2").arg(c.Args.value(0).toInt()).arg(c.Args.value(2).toString());
        return out;
    }
    bool StopDSCalled() const
    {
        // The sharing's stop shows in the library trace as AnswerCall on the sharing call with -1.
        return Lib->Trace().contains(QStringLiteral("AnswerCall(%1,-1,)").arg(SharingCall));
    }
    // The screen rectangle of the hole as the server should get it.
    QString HoleRegion() const
    {
        // Built from panelShared's global top-left and size, in the same form the SetRegion
        // recorder writes.
        QWidget *s = Frame()->panelShared;
        const QPoint at = s->mapToGlobal(QPoint(0, 0));
        return QStringLiteral("Region %1 %2 %3 %4").arg(at.x()).arg(at.y()).arg(s->width()).arg(s->height());
    }

    TServerRecorder Server;
};

// ---- the window's shape ----

TEST_F(SharedDesktopTest, TheWindowIsTheFrameAroundAHole)
{
    using F = TWinSharedDesktop;
    TWinSharedDesktop *f = Frame();
    const struct
    {
        QSize Size;
    } sizes[] = {{{500, 500}}, {{300, 120}}, {{801, 333}}};
    // The same checks run for three sizes, the last with an odd width and height.
    for (const auto &c : sizes) {
        SCOPED_TRACE(QStringLiteral("%1x%2").arg(c.Size.width()).arg(c.Size.height()).toStdString());
        f->resize(c.Size);
        f->show();
        QCoreApplication::processEvents();
        const int w = c.Size.width(), h = c.Size.height();
        // The hole: below the header, inside the side pictures, two pixels off the sides
        // and the bottom.
        const QRect hole(F::FrameLeft + F::HoleBorder, F::FrameTop + F::HeaderHeight,
                         w - F::FrameLeft - F::FrameRight - 2 * F::HoleBorder,
                         h - F::FrameTop - F::FrameBottom - F::HeaderHeight - F::HoleBorder);
        // The panel must fill the hole exactly.
        EXPECT_EQ(QRect(f->panelShared->mapTo(f, QPoint(0, 0)), f->panelShared->size()), hole);
        // The shape is the whole rectangle less the hole. It is checked three times: as the
        // frame's region, as the widget mask, and as the native window's mask.
        QRegion expected(0, 0, w, h);
        expected -= hole;
        EXPECT_EQ(f->WindowRegion(), expected);
        EXPECT_EQ(f->mask(), expected);
        // What the window system gets.
        ASSERT_NE(f->windowHandle(), nullptr);
        EXPECT_EQ(f->windowHandle()->mask(), expected);
        const struct
        {
            const char *Name;
            QPoint At;
            bool In;
        } points[] = {
            {"top picture", {w / 2, 0}, true},
            {"header", {w / 2, F::FrameTop + 1}, true},
            {"left border", {F::FrameLeft, hole.top() + 5}, true},
            {"right border", {w - F::FrameRight - 1, hole.top() + 5}, true},
            {"bottom border", {w / 2, hole.bottom() + 1}, true},
            {"bottom picture", {w / 2, h - 1}, true},
            {"hole's top-left", hole.topLeft(), false},
            {"hole's middle", hole.center(), false},
            {"hole's bottom-right", hole.bottomRight(), false},
        };
        // Every part of the frame lies inside the shape, and every point of the hole lies outside
        // it.
        for (const auto &p : points)
            EXPECT_EQ(f->WindowRegion().contains(p.At), p.In) << p.Name;
        f->hide();
    }
    // A hidden frame that does not share starts no server.
    EXPECT_TRUE(Server.Calls.isEmpty()) << Server.Calls.join('|').toStdString();
}

// ---- full screen, control and the caption ----

TEST_F(SharedDesktopTest, FullScreenAndControlByTheirKeysAndTheCaption)
{
    ASSERT_NO_FATAL_FAILURE(ShareInAFrameAt(bounds));
    TWinSharedDesktop *f = Frame();
    const QString name = Call()->Peer().ALIAS;
    ASSERT_FALSE(name.isEmpty());
    const QRect screen = f->screen()->availableGeometry();
    const QString normal = QStringLiteral("Condivisione del desktop in corso con \"%1\"").arg(name);
    const QString control = QStringLiteral("Ctrl+Alt+Q   per DISABILITARE l'utilizzo della tastiera e del mouse!");
    const QString full = QStringLiteral("F11   per uscire da SCHERMO INTERO");
    // Steps run in order, each from the state the previous one left. Ctrl+Alt+Q answered Yes turns
    // control on during full screen, yet the caption keeps the F11 line; leaving full screen then
    // shows the control line. The last Ctrl+Alt+Q withdraws control even though its answer is No,
    // and the plain caption returns.
    const struct
    {
        const char *Name;
        int Key;
        Qt::KeyboardModifiers Modifiers;
        int Answer;
        QRect Bounds;
        QString Line;
        quint32 Color;
        bool Interaction, FullScreen;
    } steps[] = {
        {"full screen", Qt::Key_F11, Qt::NoModifier, IDNO, screen, full, 0x000000, false, true},
        {"control too: F11 wins", Qt::Key_Q, Qt::ControlModifier | Qt::AltModifier, IDYES, screen, full, 0x0000D7,
         true, true},
        {"back to the bounds", Qt::Key_F11, Qt::NoModifier, IDNO, bounds, control, 0x0000D7, true, false},
        {"control withdrawn", Qt::Key_Q, Qt::ControlModifier | Qt::AltModifier, IDNO, bounds, normal, 0x000000,
         false, false},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.Name);
        Boxes.Answer = s.Answer;
        ASSERT_NO_FATAL_FAILURE(Press(s.Key, s.Modifiers));
        EXPECT_EQ(f->geometry(), s.Bounds);
        // The caption is a bold title followed by one line that depends on the state.
        EXPECT_EQ(f->CaptionText(), QStringLiteral("<B>Desktop condiviso</B><BR>%1").arg(s.Line));
        // 0x0000D7 while the peer has control, black otherwise.
        EXPECT_EQ(f->HeaderColor(), s.Color);
        EXPECT_EQ(f->InteractionOn(), s.Interaction);
        EXPECT_EQ(f->FullScreen(), s.FullScreen);
        f->ActionLs->UpdateActions();
        EXPECT_EQ(f->actRemoteUserInteract->isChecked(), s.Interaction);
        EXPECT_EQ(f->actFullScreen->isChecked(), s.FullScreen);
        EXPECT_EQ(f->actRemoteUserInteract->toolTip(),
                  QStringLiteral("%1 \"%2\" ad utilizzare la tastiera ed il mouse")
                      .arg(s.Interaction ? "DISABILITA" : "ABILITA", name));
        // The switch tells the server the new hole at once.
        if (s.Key == Qt::Key_F11) {
            ASSERT_FALSE(Server.Matching("Region").isEmpty());
            EXPECT_EQ(Server.Matching("Region").last(), HoleRegion());
        }
    }
    // Over the four steps exactly one start and one stop of the peer's control go out, both to
    // Peer.
    EXPECT_EQ(CustomMessages(), (QStringList{QStringLiteral("%1 START_REMOTE_USER_INTERACT").arg(Peer),
                                             QStringLiteral("%1 STOP_REMOTE_USER_INTERACT").arg(Peer)}));
}

// A header button is clicked, not dragged: the header moves the frame, but a press on one of
// its buttons is the button's alone, so the frame stays where the button put it.
TEST_F(SharedDesktopTest, AClickOnTheFullScreenButtonIsNoMoveOfTheFrame)
{
    ASSERT_NO_FATAL_FAILURE(ShareInAFrameAt(bounds));
    TWinSharedDesktop *f = Frame();
    // Click sends press and release at the same point, with no move in between.
    Click(f->BtnFullScreen);
    QCoreApplication::processEvents();
    EXPECT_TRUE(f->FullScreen());
    EXPECT_EQ(f->geometry(), f->screen()->availableGeometry());
    Click(f->BtnFullScreen);
    QCoreApplication::processEvents();
    EXPECT_FALSE(f->FullScreen());
    // Back to the bounds it had before the first click.
    EXPECT_EQ(f->geometry(), bounds);
}

// ---- the consent questions ----

TEST_F(SharedDesktopTest, DecliningAQuestionChangesAndSendsNothing)
{
    ASSERT_NO_FATAL_FAILURE(CallBrunoAnswered());
    Lib->Calls.clear();
    // The sharing declined: no server, no library call, no frame.
    W->ActionLs->UpdateActions();
    W->actShareDesktop->trigger();
    // Exactly one question is asked: the sharing one.
    ASSERT_EQ(Boxes.Boxes.size(), 1u);
    EXPECT_EQ(Boxes.Boxes[0].Caption, QStringLiteral("Condivisione desktop ..."));
    // Only the low byte of the flags is compared, the part that holds the buttons and the icon.
    EXPECT_EQ(Boxes.Boxes[0].Flags & 0xFFu, unsigned(MB_YESNO | MB_ICONQUESTION));
    EXPECT_TRUE(Boxes.Boxes[0].Text.endsWith(
        QStringLiteral("\r\nN.B. durante la condivisione del desktop la webcam verrà disattivata.")));
    EXPECT_FALSE(Frame()->Sharing());
    EXPECT_FALSE(Frame()->isVisible());
    EXPECT_TRUE(Server.Calls.isEmpty());
    // Declined before any call is made, so the library never got NewCall.
    EXPECT_FALSE(Lib->Methods().contains("NewCall"));

    ASSERT_NO_FATAL_FAILURE(ShareWithBruno());
    // The server starts on the hole where the frame shows, never on a place holder.
    const QRect hole = Frame()->HoleOnScreen();
    EXPECT_EQ(hole.topLeft(), Frame()->panelShared->mapToGlobal(QPoint(0, 0)));
    // The first four server steps: check, stop any running server, ensure a server on the hole's
    // rectangle, then start it with the id and repeater from SharingRecord.
    EXPECT_EQ(Server.Calls.mid(0, 4),
              (QStringList{"Command", "Stop",
                           QString("Ensure -win %1 %2 %3 %4").arg(hole.x()).arg(hole.y()).arg(hole.width()).arg(hole.height()),
                           "Start -id:90-A1B2-C3 -connect 127.0.0.1::17082"}));
    Server.Calls.clear();
    Lib->Calls.clear();
    Boxes.Boxes.clear();
    // The control declined.
    Boxes.Answer = IDNO;
    // Answered No: control stays off, and neither the server nor the peer hears of it.
    ASSERT_NO_FATAL_FAILURE(PressControlKey());
    ASSERT_EQ(Boxes.Boxes.size(), 1u);
    EXPECT_EQ(Boxes.Boxes[0].Text,
              QStringLiteral("Vuoi consentire a \"%1\" di controllare il tuo mouse e la tua tastiera?")
                  .arg(Call()->Peer().ALIAS));
    EXPECT_EQ(Boxes.Boxes[0].Caption, QStringLiteral("Controllo desktop ..."));
    EXPECT_FALSE(Frame()->InteractionOn());
    EXPECT_TRUE(Server.Matching("Interaction").isEmpty());
    EXPECT_TRUE(CustomMessages().isEmpty());
}

TEST_F(SharedDesktopTest, WithdrawingWhileNotSharingTellsOnlyTheServer)
{
    ASSERT_NO_FATAL_FAILURE(CallBrunoAnswered());
    // Withdrawing control with no sharing under way asks nothing and sends no message; only the
    // server is told, once.
    Frame()->SetRemoteInteraction(false);
    EXPECT_EQ(Server.Calls, QStringList{"Interaction 0 1"});
    EXPECT_TRUE(CustomMessages().isEmpty());
    EXPECT_TRUE(Boxes.Boxes.empty());
}

// ---- the region follows the frame ----

TEST_F(SharedDesktopTest, TheRegionGoesOutWhenAMoveEndsNotDuringIt)
{
    ASSERT_NO_FATAL_FAILURE(CallBrunoAnswered());
    ASSERT_NO_FATAL_FAILURE(ShareWithBruno());
    // Once after the frame shows.
    ASSERT_TRUE(WaitUntil([this] { return !Server.Matching("Region").isEmpty(); }));
    EXPECT_EQ(Server.Matching("Region"), QStringList{HoleRegion()});
    Server.Calls.clear();

    // Moved by the header and resized by the bottom frame's corner, step by step.
    TWinSharedDesktop *f = Frame();
    const struct
    {
        const char *Name;
        QWidget *Grip;
        QPoint At;
        QPoint Moved, Grown;
    } drags[] = {
        {"moved", f->PnlHeader, {3, 3}, {50, 30}, {0, 0}},
        {"resized", f->PnlBottom, {f->PnlBottom->width() - 2, f->PnlBottom->height() - 2}, {0, 0}, {50, 30}},
    };
    for (const auto &d : drags) {
        SCOPED_TRACE(d.Name);
        Server.Calls.clear();
        const QRect before = f->geometry();
        const QPoint start = d.Grip->mapToGlobal(d.At);
        SendMouse(d.Grip, QEvent::MouseButtonPress, d.At, start);
        for (int i = 1; i <= 5; ++i) {
            // The local position stays fixed and only the global point moves, as it does when the
            // frame follows the pointer.
            SendMouse(d.Grip, QEvent::MouseMove, d.At, start + i * QPoint(10, 6));
            QCoreApplication::processEvents();
        }
        EXPECT_EQ(f->pos(), before.topLeft() + d.Moved);
        EXPECT_EQ(f->size(), before.size() + QSize(d.Grown.x(), d.Grown.y()));
        // The shape follows at once, the server only once the frame stands still.
        EXPECT_FALSE(f->mask().contains(f->panelShared->mapTo(f, f->panelShared->rect().bottomRight())));
        EXPECT_TRUE(Server.Matching("Region").isEmpty()) << Server.Calls.join('|').toStdString();
        SendMouse(d.Grip, QEvent::MouseButtonRelease, d.At, start + 5 * QPoint(10, 6));
        ASSERT_TRUE(WaitUntil([this] { return !Server.Matching("Region").isEmpty(); }));
        // After the release exactly one region is sent, matching the new hole, even once the
        // settle time has passed.
        QTest::qWait(TWinSharedDesktop::RegionSettleMs + 50);
        EXPECT_EQ(Server.Matching("Region"), QStringList{HoleRegion()});
    }
}

// ---- the main window and the camera ----

TEST_F(SharedDesktopTest, TheMainWindowIsOutOfSightWhileSharingAndBackInItsPlaceAfter)
{
    ASSERT_NO_FATAL_FAILURE(CallBrunoAnswered());
    QRect area;
    GetWorkArea(area);
    const struct
    {
        const char *Name;
        QPoint Place, Back;
    } cases[] = {
        {"inside the work area", {130, 90}, {130, 90}},
        {"beyond its right edge: pulled inside", {area.width() - 10, 90},
         {area.width() - W->frameGeometry().width(), 90}},
    };
    // The second case starts past the right edge and expects the window back with its right side
    // on the work area's edge.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        // Not where its stored position would put it: a second run of its show hooks would
        // move it there.
        W->move(c.Place);
        QCoreApplication::processEvents();
        // The camera is on before sharing, so its return afterwards can be checked.
        Call()->SetCamEnabled(true);
        ASSERT_NO_FATAL_FAILURE(ShareWithBruno());
        EXPECT_FALSE(W->isVisible());
        EXPECT_TRUE(W->KeptHidden()) << "the tray icon would bring it back into the shared part";
        EXPECT_TRUE(Frame()->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        EXPECT_FALSE(Call()->CamEnabled());
        // A second start keeps the camera state of before the first one.
        Boxes.Answers.push_back(IDYES);
        // Called a second time during the sharing, the saved camera state stays true instead of
        // taking the camera's present off state.
        W->Parts.StartSharing(Frame(), Call());
        EXPECT_TRUE(Frame()->SavedCamera());
        EXPECT_FALSE(W->isVisible());

        // Closing brings the main window back to its place, drops the stay-on-top hint and turns
        // the camera back on.
        Click(Frame()->BtnClose);
        EXPECT_FALSE(Frame()->Sharing());
        EXPECT_FALSE(Frame()->isVisible());
        EXPECT_TRUE(W->isVisible());
        EXPECT_FALSE(W->KeptHidden());
        EXPECT_EQ(W->pos(), c.Back);
        EXPECT_FALSE(W->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        EXPECT_TRUE(Call()->CamEnabled());
    }
}

// ---- the ends of a sharing ----

// The service lost while sharing: the sharing ends before the log-off's box shows.
TEST_F(SharedDesktopTest, ALostServiceEndsTheSharingBeforeItsBoxShows)
{
    ASSERT_NO_FATAL_FAILURE(CallBrunoAnswered());
    ASSERT_NO_FATAL_FAILURE(ShareWithBruno());
    Server.Calls.clear();
    bool sharingAtBox = true;
    // Records, when the box shows, whether the sharing was still on or the server not yet stopped.
    Boxes.OnShow = [&] { sharingAtBox = (Frame() && Frame()->Sharing()) || Server.Matching("Stop").isEmpty(); };
    StopService();
    // The log-off comes after the service has been stopped.
    W->OnLoggedOff();
    Boxes.OnShow = nullptr;
    ASSERT_FALSE(Boxes.Boxes.empty()) << "no box told of the lost service";
    EXPECT_FALSE(sharingAtBox) << Boxes.Texts().join('|').toStdString();
    EXPECT_FALSE(Frame() && Frame()->Sharing());
}

TEST_F(SharedDesktopTest, EveryEndOfASharingStopsIt)
{
    // Stops defaults to true; only a stranger's end and another call's end leave the sharing
    // running.
    const struct
    {
        const char *Name;
        std::function<void()> End;
        bool Stops = true;
    } ends[] = {
        {"a stranger's end of sharing", [this] { W->OnStopDesktopSharing(SharingCall, SharingRecord(Stranger)); },
         false},
        {"the end of another sharing call", [this] { W->OnStopDesktopSharing(SharingCall + 1, CallRecord(91, Peer)); },
         false},
        {"the close button", [this] { Click(Frame()->BtnClose); }},
        {"closed by the window system", [this] { Frame()->close(); }},
        {"the other party ends it", [this] { W->OnStopDesktopSharing(SharingCall, SharingRecord(Peer)); }},
        {"the call window's stop-share",
         [this] {
             Call()->ActionLs->UpdateActions();
             ASSERT_TRUE(Call()->actStopShare->isEnabled());
             Call()->actStopShare->trigger();
         }},
        {"the hang-up",
         [this] {
             W->ActionLs->UpdateActions();
             W->actStopCall->trigger();
         }},
        {"the peer ends the call", [this] { W->OnTerminatedCall(77, CallRecord(77, Peer)); }},
    };
    for (const auto &e : ends) {
        SCOPED_TRACE(e.Name);
        // The hang-up and the peer's end also end the call, so each case first rebuilds whatever
        // the previous one ended.
        if (Call()->CallId() == 0) {
            ASSERT_NO_FATAL_FAILURE(CallBrunoAnswered());
        }
        if (!Frame()->Sharing()) {
            ASSERT_NO_FATAL_FAILURE(ShareWithBruno());
        }
        Server.Calls.clear();
        Lib->Calls.clear();
        e.End();
        // A stop ends the sharing, hides the frame, calls both the library's and the server's
        // stop, and brings the main window back. The two cases that do not stop leave it hidden.
        EXPECT_EQ(Frame()->Sharing(), !e.Stops);
        EXPECT_EQ(Frame()->isVisible(), !e.Stops);
        EXPECT_EQ(StopDSCalled(), e.Stops);
        EXPECT_EQ(Server.Calls.contains("Stop"), e.Stops);
        EXPECT_EQ(W->isVisible(), e.Stops);
        // Boxes from this case are dropped so the next case starts clean.
        Boxes.Boxes.clear();
    }
}

TEST_F(SharedDesktopTest, AStopThatFailsHalfWayStillWithdrawsTheControl)
{
    ASSERT_NO_FATAL_FAILURE(CallBrunoAnswered());
    ASSERT_NO_FATAL_FAILURE(ShareWithBruno());
    Boxes.Answer = IDYES;
    ASSERT_NO_FATAL_FAILURE(PressControlKey());
    ASSERT_TRUE(Frame()->InteractionOn());
    Server.Calls.clear();
    Boxes.Boxes.clear();
    // The library's stop raises.
    Lib->ScriptRaise("AnswerCall", QStringLiteral("link down"));
    Click(Frame()->BtnClose);
    // Control is withdrawn exactly once even though the stop fails, and the peer is told.
    EXPECT_EQ(Server.Matching("Interaction"), QStringList{"Interaction 0 1"});
    EXPECT_FALSE(Frame()->InteractionOn());
    EXPECT_TRUE(CustomMessages().contains(QStringLiteral("%1 STOP_REMOTE_USER_INTERACT").arg(Peer)));
    ASSERT_EQ(Boxes.Boxes.size(), 1u);
    // The error box ends with the exception's text.
    EXPECT_EQ(Boxes.Boxes[0].Text,
              QStringLiteral("Si è verificato un errore interno durante la chiusura avvio della condivisione del "
                             "desktop! link down"));
    EXPECT_EQ(Boxes.Boxes[0].Caption, QStringLiteral("ERRORE"));
    // The rest of the stop ran all the same.
    EXPECT_TRUE(Server.Calls.contains("Stop"));
    EXPECT_FALSE(Frame()->Sharing());
    EXPECT_TRUE(W->isVisible());
}

// The hub refuses the sharing call: the server that the start set going does not stay.
TEST_F(SharedDesktopTest, ASharingTheHubRefusesStopsTheServerItStarted)
{
    ASSERT_NO_FATAL_FAILURE(CallBrunoAnswered());
    Server.Calls.clear();
    // NewCall is scripted to fail.
    Lib->Script("NewCall", false, QString());
    Boxes.Answers.push_back(IDYES);
    W->ActionLs->UpdateActions();
    W->actShareDesktop->trigger();
    EXPECT_FALSE(Frame()->Sharing());
    // After the Ensure, exactly one Stop must follow.
    const qsizetype ensured = Server.Calls.indexOf(QRegularExpression("Ensure .*"));
    ASSERT_GE(ensured, 0) << Server.Calls.join('|').toStdString();
    EXPECT_EQ(Server.Calls.mid(ensured + 1).filter(QRegularExpression("^Stop$")).size(), 1)
        << Server.Calls.join('|').toStdString();
}

TEST_F(SharedDesktopTest, ACallRecordTheServerRefusesEndsTheStart)
{
    ASSERT_NO_FATAL_FAILURE(CallBrunoAnswered());
    Call()->SetCamEnabled(true);
    // The server's Start refuses the record.
    Server.StartResult = false;
    Lib->Script("NewCall", true, SharingRecord());
    Boxes.Answers.push_back(IDYES);
    W->ActionLs->UpdateActions();
    W->actShareDesktop->trigger();
    EXPECT_FALSE(Frame()->Sharing());
    EXPECT_FALSE(Frame()->isVisible());
    // The refused start leaves no sharing record. It also stops the sharing on the library side
    // and brings the camera and the main window back.
    EXPECT_TRUE(Frame()->SharingXml().isEmpty());
    EXPECT_TRUE(StopDSCalled());
    EXPECT_TRUE(Call()->CamEnabled());
    EXPECT_TRUE(W->isVisible());
    EXPECT_EQ(Boxes.Texts().last(), QStringLiteral("Non è stato possibile avviare il server VNC!"));
}

} // namespace

namespace {

TEST_F(SharedDesktopTest, ALogOffWhileSharingStopsItAndBringsTheMainWindowBack)
{
    ASSERT_NO_FATAL_FAILURE(CallBrunoAnswered());
    ASSERT_NO_FATAL_FAILURE(ShareWithBruno());
    Boxes.Answer = IDYES;
    ASSERT_NO_FATAL_FAILURE(PressControlKey());
    Server.Calls.clear();
    // The main window is out of sight: the log-off comes from elsewhere (the tray's menu).
    emit W->HLblInfoUtente->linkActivated(QStringLiteral("LNK_DISCONNETTI"));
    EXPECT_FALSE(W->IsConnected());
    // The frame is gone after the log-off.
    EXPECT_EQ(W->WinSharedDesktop(), nullptr);
    EXPECT_TRUE(W->isVisible());
    // The first server call withdraws control, before the stop.
    EXPECT_EQ(Server.Calls.mid(0, 1), QStringList{"Interaction 0 1"});
    EXPECT_TRUE(Server.Calls.contains("Stop"));
}

} // namespace
