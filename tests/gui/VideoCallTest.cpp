// The call window inside the main window, offscreen, with the real session against the stand-in
// service and a scripted media library: outgoing and incoming calls through the ring windows,
// the outcome balloons and sounds, the presence status during a call, the movie's handshake
// and requests, microphone and camera, the microphone-settings dialog and the rebuild of the
// window that keeps microphone, camera and docking.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QTabBar>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>
#include <QWindow>
#include <optional>

#include "CallMovies.h"
#include "CallWait.h"
#include "DlgBallon.h"
#include "DlgFlashPrivacy.h"
#include "HintManagment.h"
#include "HtmlLabel.h"
#include "GuiTestSupport.h"
#include "TVLClient.h"
#include "TVLWrapper.h"
#include "TestSupport.h"
#include "WMain.h"
#include "WMessages.h"
#include "WRing.h"
#include "WVideoCall.h"
#include "core/FakeTVLClient.h"

using namespace guitest;

namespace {

// The call movie with every request it gets recorded; HoldInit keeps its "INITOK" back until
// Release.
class TRecordingCallMovie : public TAVCallMovie
{
public:
    static inline bool HoldInit = false;
    static inline QList<TRecordingCallMovie *> Made;

    TRecordingCallMovie() { Made << this; }
    ~TRecordingCallMovie() override { Made.removeAll(this); }

    void Start() override
    {
        if (!HoldInit)
            TAVCallMovie::Start();
    }
    void Release() { TAVCallMovie::Start(); }
    QString Invoke(const QString &Name, const QStringList &Args) override
    {
        Requests << Name + QLatin1Char('(') + Args.value(0) + QLatin1Char(')');
        return TAVCallMovie::Invoke(Name, Args);
    }
    void Send(const QString &Command, const QString &Args) { FSCommand(Command, Args); }
    QStringList Requests;
};

struct TRecordingSink : ITVLEventSink
{
    QList<std::pair<int, QVariantList>> Events;
    void Deliver(int EventId, const QVariantList &Args) override { Events.append({EventId, Args}); }
    // The first event of that number, taken; none when there is none yet.
    std::optional<QVariantList> TakeNow(int EventId)
    {
        for (qsizetype i = 0; i < Events.size(); ++i)
            if (Events[i].first == EventId)
                return Events.takeAt(i).second;
        return std::nullopt;
    }
};

QList<TWndRing *> RingWindows()
{
    return VisibleWindows<TWndRing>();
}

// Runs Action on the ring window once it shows.
void WhenRinging(std::function<void(TWndRing *)> Action)
{
    WhenShown<TWndRing>(std::move(Action));
}

// The call panel's state line as a person reads it: a label that takes its text as rich text
// shows the text of the markup, not the markup.
QString ShownCallState(const TAVCallMovie *Movie)
{
    if (!Movie)
        return QString();
    for (const QLabel *l : Movie->findChildren<QLabel *>()) {
        QString shown = l->text();
        if (l->textFormat() == Qt::RichText || (l->textFormat() == Qt::AutoText && Qt::mightBeRichText(shown))) {
            QTextDocument doc;
            doc.setHtml(shown);
            shown = doc.toPlainText();
        }
        if (shown.startsWith(QStringLiteral("In chiamata")) || shown.startsWith(QStringLiteral("Nessuna chiamata")))
            return shown;
    }
    return QString();
}

QString CallRecord(int CallId, int Peer)
{
    return QStringLiteral("<TVLCALL call_id=\"%1\" call_uid=\"u%1\" call_type=\"0\" peer_user_id=\"%2\"></TVLCALL>")
        .arg(CallId)
        .arg(Peer);
}

class VideoCallTest : public MainWindowFixture<>
{
protected:
    VideoCallTest()
    {
        WithHints = true;
        InstantBalloons = true;
        ConnectAtSetUp = true;
    }

    void AddAccounts() override
    {
        SessionFixture::AddAccounts();
        Bruno = AddUser(QStringLiteral("bruno@example.it"), QStringLiteral("pw-bruno"), atUtenteGenerico,
                        QStringLiteral("Bruno"));
        AddUser(QStringLiteral("dario@example.it"), QStringLiteral("pw-dario"), atUtenteGenerico,
                QStringLiteral("<i>Dario</i>"));
    }

    void RegisterWindows(TMainWindowParts &Parts) override
    {
        RegisterCallWindow(Parts);
        ScriptContactPicker(Parts);
        VideoCallStartup();
        RegisterMovie(QString::fromUtf16(AVCallMovieName), [] { return new TRecordingCallMovie; });
        TRecordingCallMovie::HoldInit = false;
    }
    void RestoreWindows() override
    {
        RegisterMovie(QString::fromUtf16(AVCallMovieName), nullptr);
        TRecordingCallMovie::HoldInit = false;
    }

    void Connected() override
    {
        ASSERT_NE(Call(), nullptr);
        ASSERT_TRUE(WaitUntil([this] { return Call()->FlashReady() && Movie(); }));
        if (Lib) {
            LibraryKnows(12, QStringLiteral("bruno@example.it"));
            Lib->Calls.clear();
        }
        Boxes.Boxes.clear();
        Sounds.clear();
        Side.Texts.clear();
        Boxes.Answer = IDNO;
    }

    TWinVideoCall *Call() const { return qobject_cast<TWinVideoCall *>(W->WinVideoCall()); }
    TRecordingCallMovie *Movie() const
    {
        TWinVideoCall *c = Call();
        return c && c->SfVideoRemoteUser ? dynamic_cast<TRecordingCallMovie *>(c->SfVideoRemoteUser->MovieObject())
                                         : nullptr;
    }

    // The library knows this user, by id and by name.
    void LibraryKnows(int UserId, const QString &Email, int Status = 1, const QString &Nick = QStringLiteral("Bruno"),
                      int UserType = 0)
    {
        TCrewLiveUser u;
        InitCrewLiveUser(u);
        u.user_id = UserId;
        u.user_type = UserType;
        u.public_description = QStringLiteral("Assistenza");
        u.status = Status;
        u.nickname = Nick;
        u.quisma_id = 2;
        u.quisma_username = Email;
        Lib->Script("GetUserInfoById", true, CrewLiveUserToXML(u, true));
        Lib->Script("GetUserInfoByName", true, CrewLiveUserToXML(u, true));
    }

    // The library's hang-ups (an answer of -1) and answers.
    QStringList HangUps() const
    {
        QStringList found;
        for (const TFakeTVLCall &c : Lib->Calls)
            if (c.Method == QLatin1String("AnswerCall") && c.Args.value(1).toInt() == -1)
                found << QString::number(c.Args.value(0).toInt());
        return found;
    }
    int AnswersGiven() const
    {
        int n = 0;
        for (const TFakeTVLCall &c : Lib->Calls)
            n += c.Method == QLatin1String("AnswerCall") && c.Args.value(1).toInt() != -1;
        return n;
    }
    QStringList LibCalls(const QString &Method) const
    {
        QStringList found;
        for (const QString &line : Lib->Trace())
            if (line.startsWith(Method + QLatin1Char('(')))
                found << line;
        return found;
    }
    // An outgoing call to Bruno, answered by him through the library's event.
    void CallBrunoAnswered()
    {
        PickAnswer = QStringLiteral("bruno@example.it");
        Lib->Script("NewCall", true, CallRecord(77, 12));
        WhenRinging([this](TWndRing *) { W->OnAnsweredCall(77, CallRecord(77, 12)); });
        W->actStartCall->trigger();
        ASSERT_EQ(Call()->CallId(), 77);
    }

    TTempRegistry Registry;
    TServiceAccount Bruno;
};

TEST_F(VideoCallTest, TheMovieHandshakeSetsTheDevicesAndLoadsTheSavedConfiguration)
{
    // At creation: the devices as the handshake sets them, no call, the saved configuration.
    EXPECT_EQ(Movie()->Requests.mid(0, 4),
              (QStringList{"cmdEnableAudio()", "cmdDisableVideo()", "cmdStartCall()", "cmdLoadConfig()"}));
    EXPECT_TRUE(Call()->MicEnabled());
    EXPECT_FALSE(Call()->CamEnabled());

    // The movie's configuration is saved with the settings and loaded into the next movie.
    W->Parts.ConfigureAudioVideo(Call());
    EXPECT_TRUE(Movie()->ConfigShown());
    EXPECT_GE(W->width(), 410);
    EXPECT_GE(W->height(), 510);
    EXPECT_TRUE(W->WinVideoCallDocked());
    Movie()->SaveConfig();
    ASSERT_TRUE(WaitUntil([this] { return !W->Prg()->Settings().AVCallConfig.isEmpty(); }));
    const QString saved = W->Prg()->Settings().AVCallConfig;
    EXPECT_EQ(saved, TAVCallMovie::DefaultConfig());
    TProgramSetting stored;
    W->Prg()->LoadParameters(stored);
    EXPECT_EQ(stored.AVCallConfig, saved);

    W->RecreateWinVideoCall();
    const QString load = "cmdLoadConfig(" + TAVCallMovie::DefaultConfig() + ")";
    ASSERT_TRUE(WaitUntil([&] { return Movie() && Movie()->Requests.contains(load); }));
}

TEST_F(VideoCallTest, AnOutgoingCallRingsIsAnsweredAndHungUp)
{
    CallBrunoAnswered();
    EXPECT_EQ(Picks, QList<int>{0});
    EXPECT_EQ(LibCalls("NewCall"), QStringList{"NewCall(12,0,)"});
    EXPECT_EQ(Side.Texts.value(0), QStringLiteral("Chiamata in corso...: Attendere prego..."));
    EXPECT_GT(Side.Hidden, 0);
    EXPECT_EQ(Call()->PeerId(), 12);
    EXPECT_EQ(Call()->CallXml(), CallRecord(77, 12));
    EXPECT_EQ(LibCalls("UpdateStatus"), QStringList{"UpdateStatus(3)"});
    EXPECT_TRUE(Movie()->Requests.contains("cmdStartCall(" + CallRecord(77, 12) + ")"));
    EXPECT_FALSE(Movie()->CallRecord().isEmpty());
    EXPECT_EQ(ShownCallState(Movie()), QStringLiteral("In chiamata con Bruno"));
    EXPECT_TRUE(W->WinVideoCallDocked());
    EXPECT_TRUE(Sounds.contains("online.wav"));
    EXPECT_EQ(Call()->RingWnd(), nullptr);
    EXPECT_TRUE(BalloonTexts().isEmpty());

    // The hang-up action ends it with the library and in the movie; the status is back.
    W->ActionLs->UpdateActions();
    ASSERT_TRUE(W->actStopCall->isEnabled());
    W->actStopCall->trigger();
    EXPECT_EQ(HangUps(), QStringList{"77"});
    EXPECT_EQ(LibCalls("UpdateStatus"), (QStringList{"UpdateStatus(3)", "UpdateStatus(1)"}));
    EXPECT_EQ(Call()->CallId(), 0);
    EXPECT_TRUE(Call()->CallXml().isEmpty());
    EXPECT_EQ(Call()->PeerId(), 0);
    EXPECT_TRUE(Movie()->Requests.contains("cmdStopCall(" + CallRecord(77, 12) + ")"));
    EXPECT_TRUE(Movie()->CallRecord().isEmpty());
    EXPECT_EQ(ShownCallState(Movie()), QStringLiteral("Nessuna chiamata"));
    EXPECT_TRUE(Sounds.contains("ShoutDown.wav"));
}

// The call's status that names the path of its media reaches the movie; other statuses, and
// those of another call, do not.
TEST_F(VideoCallTest, TheMediasPathOfTheRunningCallGoesToTheMovie)
{
    CallBrunoAnswered();
    const QString path = QStringLiteral("<TVLMEDIAPATH call_id=\"77\" path=\"relay\"/>");
    const struct
    {
        int CallId;
        QString Text;
        bool Passed;
    } cases[] = {
        {78, "3 - " + path, false},
        {77, QStringLiteral("7 - <OTHER/>"), false},
        {77, "3 - " + path, true},
    };
    for (const auto &c : cases) {
        Movie()->Requests.clear();
        W->OnCallStatusChange(c.CallId, c.Text);
        EXPECT_EQ(Movie()->Requests.filter(QStringLiteral("cmdMediaPath")),
                  c.Passed ? QStringList{"cmdMediaPath(" + path + ")"} : QStringList{})
            << c.Text.toStdString();
    }
}

TEST_F(VideoCallTest, TheMainWindowTakesBackItsSizeWhenTheCallEndsAndAtLogOff)
{
    const QSize before = W->size();
    ASSERT_FALSE(W->WinVideoCallDocked());
    const struct
    {
        const char *Name;
        std::function<void(TWinMain *)> End;
    } ends[] = {
        {"hung up", [](TWinMain *M) {
             M->ActionLs->UpdateActions();
             M->actStopCall->trigger();
         }},
        {"ended by the peer", [](TWinMain *M) { M->OnTerminatedCall(77, CallRecord(77, 12)); }},
    };
    for (const auto &e : ends) {
        SCOPED_TRACE(e.Name);
        W->ActionLs->UpdateActions();
        ASSERT_NO_FATAL_FAILURE(CallBrunoAnswered());
        ASSERT_TRUE(W->WinVideoCallDocked());
        EXPECT_GE(W->height(), TWinMain::DockedMinHeight);
        const QPoint pos = W->pos();
        e.End(W);
        EXPECT_EQ(Call()->CallId(), 0);
        EXPECT_FALSE(W->WinVideoCallDocked());
        EXPECT_EQ(W->size(), before);
        EXPECT_EQ(W->pos(), pos);
        Boxes.Boxes.clear();
    }

    // A refused second caller ends no running call: the window stays docked.
    W->ActionLs->UpdateActions();
    ASSERT_NO_FATAL_FAILURE(CallBrunoAnswered());
    W->OnIncomingCall(78, CallRecord(78, 12));
    W->OnTerminatedCall(78, CallRecord(78, 12));
    EXPECT_TRUE(W->WinVideoCallDocked());
    CloseBalloons();

    // Logging off during the call frees the call window and gives its room back.
    emit W->HLblInfoUtente->linkActivated(QStringLiteral("LNK_DISCONNETTI"));
    ASSERT_FALSE(W->IsConnected());
    EXPECT_EQ(W->WinVideoCall(), nullptr);
    EXPECT_EQ(W->size(), before);
}

TEST_F(VideoCallTest, ThePeerEndingTheCallStopsItAndOffersTheContact)
{
    CallBrunoAnswered();
    W->OnTerminatedCall(77, CallRecord(77, 12));
    EXPECT_EQ(Call()->CallId(), 0);
    EXPECT_EQ(LibCalls("UpdateStatus").constLast(), QStringLiteral("UpdateStatus(1)"));
    EXPECT_TRUE(Movie()->Requests.contains("cmdStopCall(" + CallRecord(77, 12) + ")"));
    EXPECT_EQ(Sounds.constLast(), QStringLiteral("ShoutDown.wav"));
    EXPECT_TRUE(BalloonTexts().isEmpty());
    ASSERT_FALSE(Boxes.Boxes.empty());
    EXPECT_TRUE(Boxes.Boxes.back().Text.contains(QStringLiteral("non è presente nella tua rubrica")))
        << Boxes.Texts().join('|').toStdString();
}

TEST_F(VideoCallTest, TheEndOfAnotherCallLeavesTheRunningCallAlone)
{
    CallBrunoAnswered();
    // A second caller, refused because of the running call; its end is reported afterwards.
    W->OnIncomingCall(78, CallRecord(78, 12));
    EXPECT_TRUE(RingWindows().isEmpty());
    EXPECT_EQ(HangUps(), QStringList{"78"});
    EXPECT_EQ(BalloonTexts(), QStringList{"Bruno<BR><B>TI HA CERCATO</B>  (eri occupato)"});
    W->OnTerminatedCall(78, CallRecord(78, 12));
    EXPECT_EQ(Call()->CallId(), 77);
    EXPECT_EQ(Call()->CallXml(), CallRecord(77, 12));
    EXPECT_EQ(LibCalls("UpdateStatus"), QStringList{"UpdateStatus(3)"});
}

TEST_F(VideoCallTest, OutgoingRingOutcomes)
{
    struct TCase
    {
        const char *Name;
        std::function<void(TWinMain *, TWndRing *)> End;
        QString Balloon;
        bool HungUp;
        QString Sound;
    };
    const std::vector<TCase> cases = {
        {"cancelled", [](TWinMain *, TWndRing *R) { R->BtnRifiuta->click(); }, "Bruno<BR><B>NON RISPONDE</B>", true,
         "ShoutDown.wav"},
        {"closed", [](TWinMain *, TWndRing *R) { R->close(); }, "Bruno<BR><B>NON RISPONDE</B>", true,
         "ShoutDown.wav"},
        // The callee's client refuses (it is in a call): the library ends the call.
        {"refused", [](TWinMain *M, TWndRing *) { M->OnTerminatedCall(77, CallRecord(77, 12)); },
         "Bruno<BR><B>OCCUPATO</B>", false, "Busy.wav"},
    };
    PickAnswer = QStringLiteral("bruno@example.it");
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Name);
        Lib->Calls.clear();
        Sounds.clear();
        Lib->Script("NewCall", true, CallRecord(77, 12));
        WhenRinging([this, &c](TWndRing *R) {
            EXPECT_TRUE(R->HTMCaller->HTMLText().contains(QStringLiteral("Chiamata in uscita per")));
            EXPECT_EQ(Call()->RingWnd(), R);
            c.End(W, R);
        });
        W->actStartCall->trigger();
        EXPECT_EQ(BalloonTexts(), QStringList{c.Balloon});
        EXPECT_EQ(HangUps(), c.HungUp ? QStringList{"77"} : QStringList{});
        EXPECT_EQ(Sounds.value(Sounds.size() - 1), c.Sound);
        EXPECT_EQ(Call()->CallId(), 0);
        EXPECT_TRUE(LibCalls("UpdateStatus").isEmpty());
        EXPECT_EQ(Call()->RingWnd(), nullptr);
        CloseBalloons();
    }

    // Refused by the library: no ring window.
    Lib->Script("NewCall", false);
    W->actStartCall->trigger();
    EXPECT_TRUE(RingWindows().isEmpty());
    EXPECT_EQ(BalloonTexts(), QStringList{"Chiamata NON RIUSCITA!"});
    EXPECT_EQ(Call()->PeerId(), 0);
}

TEST_F(VideoCallTest, CalleesThatCannotBeCalledNowGetABalloonOrAnInvitation)
{
    struct TCase
    {
        const char *Name;
        int UserId;
        int Status;
        bool Known;
        QString Balloon;
        QString Box;
        int UserType = 0;
    };
    const QString mailed = QStringLiteral("E' stata inviata una e-mail di notifica!");
    const std::vector<TCase> cases = {
        {"invisible", 12, 4, true, "&lt;i&gt;Dario&lt;/i&gt; <BR><B>OCCUPATO</B><BR>" + mailed, QString()},
        {"offline", 12, 0, true, "&lt;i&gt;Dario&lt;/i&gt; <BR><B>NON CONNESSO</B><BR>" + mailed, QString()},
        {"unknown to the library", 12, 1, false, QString(), "L'Utente è stato invitato ad iscriversi a Tavelo!"},
        {"not registered", 0, 1, true, QString(), "L'Utente è stato invitato ad iscriversi a Tavelo!"},
        {"a service that is not registered", 0, 1, true, QString(),
         "L'Utente NON può essere invitato ad iscriversi a Tavelo!", 1},
        // A service user is not mailed.
        {"an invisible service", 12, 4, true, "Assistenza <BR><B>OCCUPATO</B><BR>", QString(), 1},
    };
    PickAnswer = QStringLiteral("dario@example.it");
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Name);
        Lib->Calls.clear();
        Boxes.Boxes.clear();
        LibraryKnows(c.UserId, PickAnswer, c.Status, QStringLiteral("<i>Dario</i>"), c.UserType);
        if (!c.Known)
            Lib->Script("GetUserInfoByName", false);
        W->actStartCall->trigger();
        EXPECT_TRUE(LibCalls("NewCall").isEmpty());
        EXPECT_EQ(BalloonTexts(), c.Balloon.isEmpty() ? QStringList{} : QStringList{c.Balloon});
        if (!c.Box.isEmpty()) {
            EXPECT_TRUE(Boxes.Texts().contains(c.Box)) << Boxes.Texts().join('|').toStdString();
        }
        CloseBalloons();
    }
}

TEST_F(VideoCallTest, IncomingCallsThroughTheRingWindow)
{
    struct TCase
    {
        const char *Name;
        std::function<void(TWinMain *, TWndRing *)> End;
        bool Answered;
        QStringList Balloons;
        QStringList HangUps;
    };
    const QString missed = QStringLiteral("Bruno<BR><B>TI HA CERCATO</B>  (non hai risposto)");
    const std::vector<TCase> cases = {
        {"accepted", [](TWinMain *, TWndRing *R) { R->BtnAccetta->click(); }, true, {}, {}},
        {"ignored", [](TWinMain *, TWndRing *R) { R->BtnIgnora->click(); }, false, {missed}, {"90"}},
        {"closed", [](TWinMain *, TWndRing *R) { R->close(); }, false, {missed}, {"90"}},
        {"the caller gave up", [](TWinMain *M, TWndRing *) { M->OnTerminatedCall(90, CallRecord(90, 12)); }, false,
         {missed}, {"90"}},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Name);
        Lib->Calls.clear();
        WhenRinging([this, &c](TWndRing *R) {
            EXPECT_TRUE(R->HTMCaller->HTMLText().contains(QStringLiteral("Chiamata in arrivo da")));
            EXPECT_TRUE(R->BtnAccetta->isVisible());
            c.End(W, R);
        });
        W->OnIncomingCall(90, CallRecord(90, 12));
        EXPECT_EQ(Call()->RingWnd(), nullptr);
        EXPECT_EQ(AnswersGiven(), c.Answered ? 1 : 0);
        EXPECT_EQ(Call()->CallId(), c.Answered ? 90 : 0);
        EXPECT_EQ(Call()->PeerId(), c.Answered ? 12 : 0);
        EXPECT_EQ(LibCalls("UpdateStatus"), c.Answered ? QStringList{"UpdateStatus(3)"} : QStringList{});
        EXPECT_EQ(BalloonTexts(), c.Balloons);
        EXPECT_EQ(HangUps(), c.HangUps);
        if (c.Answered) {
            EXPECT_TRUE(Movie()->Requests.contains("cmdStartCall(" + CallRecord(90, 12) + ")"));
            EXPECT_EQ(ShownCallState(Movie()), QStringLiteral("In chiamata con Bruno"));
            W->ActionLs->UpdateActions();
            W->actStopCall->trigger();
            EXPECT_EQ(Call()->CallId(), 0);
        }
        CloseBalloons();
    }

    // Accepted, but the caller hung up meanwhile: no call.
    Lib->Calls.clear();
    Lib->Script("AnswerCall", false);
    WhenRinging([](TWndRing *R) { R->BtnAccetta->click(); });
    W->OnIncomingCall(91, CallRecord(91, 12));
    EXPECT_EQ(Call()->CallId(), 0);
    EXPECT_EQ(Call()->PeerId(), 0);
    EXPECT_TRUE(LibCalls("UpdateStatus").isEmpty());
}

TEST_F(VideoCallTest, ACallAnsweredBeforeTheMovieLoadedStartsOnItsInitOk)
{
    TRecordingCallMovie::HoldInit = true;
    auto *call = TWinSuperForm::New<TWinVideoCall>(W->Prg());
    call->AfterCreate();
    auto *movie = dynamic_cast<TRecordingCallMovie *>(call->SfVideoRemoteUser->MovieObject());
    ASSERT_NE(movie, nullptr);
    QCoreApplication::processEvents();
    ASSERT_FALSE(call->FlashReady());
    call->StartCall(55, CallRecord(55, 12));
    EXPECT_EQ(LibCalls("UpdateStatus"), QStringList{"UpdateStatus(3)"});
    EXPECT_FALSE(movie->Requests.join('|').contains("cmdStartCall"));
    movie->Release();
    ASSERT_TRUE(WaitUntil([call] { return call->FlashReady(); }));
    EXPECT_TRUE(movie->Requests.contains("cmdStartCall(" + CallRecord(55, 12) + ")"));
    EXPECT_EQ(movie->CallRecord(), CallRecord(55, 12));
    call->BeforeFree();
    TWinSuperForm::Free(call);
}

TEST_F(VideoCallTest, MicrophoneAndCameraFollowTheActions)
{
    W->ActionLs->UpdateActions();
    ASSERT_TRUE(W->actMicEnabled->isEnabled());
    Movie()->Requests.clear();
    W->actMicEnabled->trigger();
    EXPECT_FALSE(Call()->MicEnabled());
    W->Parts.SetCamEnabled(Call(), true);
    EXPECT_TRUE(Call()->CamEnabled());
    EXPECT_EQ(Movie()->Requests, (QStringList{"cmdDisableAudio()", "cmdEnableVideo()"}));
    EXPECT_FALSE(Movie()->AudioOn());
    EXPECT_TRUE(Movie()->VideoOn());
    W->ActionLs->UpdateActions();
    EXPECT_FALSE(W->actMicEnabled->isChecked());
}

TEST_F(VideoCallTest, RebuildingTheWindowKeepsMicrophoneCameraAndDocking)
{
    Call()->SetMicEnabled(false);
    Call()->SetCamEnabled(true);
    W->DockWinVideoCall();
    const QPointer<TWinVideoCall> old = Call();
    // The microphone-settings dialog, asked for by the movie, posts the rebuild.
    bool dialogShown = false;
    auto *timer = new QTimer(qApp);
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, qApp, [timer, &dialogShown] {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *d = qobject_cast<TDialogFlashPrivacy *>(w); d && d->InModalLoop()) {
                auto *mic = static_cast<TMicSettingsMovie *>(d->SfVideoRemoteUser->MovieObject());
                if (!mic || !mic->SettingsShown())
                    return;
                dialogShown = true;
                timer->stop();
                timer->deleteLater();
                d->BtnChiudi->click();
            }
    });
    timer->start();
    Movie()->Send(QStringLiteral("MICROPHONE"), QStringLiteral("OFF"));
    ASSERT_TRUE(WaitUntil([&] { return !old && Call() && Call()->FlashReady(); }));
    EXPECT_TRUE(dialogShown);
    EXPECT_FALSE(Call()->MicEnabled());
    EXPECT_TRUE(Call()->CamEnabled());
    EXPECT_TRUE(Call()->PrivacyShown());
    EXPECT_TRUE(W->WinVideoCallDocked());
    ASSERT_TRUE(WaitUntil([this] { return Movie() && Movie()->Requests.contains("cmdEnableVideo()"); }));
    EXPECT_FALSE(Movie()->AudioOn());
    EXPECT_TRUE(Movie()->VideoOn());

    // Shown once per window: the next "OFF" opens nothing.
    const QPointer<TWinVideoCall> rebuilt = Call();
    Movie()->Send(QStringLiteral("MICROPHONE"), QStringLiteral("OFF"));
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_TRUE(rebuilt);
    for (QWidget *w : QApplication::topLevelWidgets())
        EXPECT_EQ(qobject_cast<TDialogFlashPrivacy *>(w), nullptr);
}

// Each microphone-settings dialog is counted and closed by its "Chiudi" once its movie shows
// the settings.
class TPrivacyDialogCloser
{
public:
    TPrivacyDialogCloser()
    {
        QObject::connect(&FTimer, &QTimer::timeout, [this] {
            for (QWidget *w : QApplication::topLevelWidgets()) {
                auto *d = qobject_cast<TDialogFlashPrivacy *>(w);
                if (!d || !d->InModalLoop() || d->ModalResult() != mrNone || FSeen.contains(d))
                    continue;
                auto *mic = static_cast<TMicSettingsMovie *>(d->SfVideoRemoteUser->MovieObject());
                if (!mic || !mic->SettingsShown())
                    continue;
                FSeen << d;
                ++Shown;
                d->BtnChiudi->click();
            }
        });
        FTimer.start(20);
    }
    int Shown = 0;

private:
    QTimer FTimer;
    QList<QPointer<TDialogFlashPrivacy>> FSeen;
};

// A left click in the middle of the widget, as the window system hands it over.
void LeftClick(QWidget *Widget)
{
    const QPointF p(Widget->rect().center());
    for (QEvent::Type t : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        QMouseEvent e(t, p, Widget->mapToGlobal(p), Qt::LeftButton,
                      t == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(Widget, &e);
    }
}

// Opens the main window's settings menu through its button and clicks the item of Action in it.
void ClickSettingsMenuItem(TWinMain *W, QAction *Action)
{
    LeftClick(W->BtnSettingMenu);
    QMenu *menu = W->PopupMainMenu;
    ASSERT_TRUE(WaitUntil([menu] { return menu->isVisible() && menu->windowHandle(); }));
    ASSERT_TRUE(menu->actions().contains(Action));
    const QPoint at = menu->actionGeometry(Action).center();
    for (QEvent::Type t : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        QMouseEvent e(t, QPointF(at), QPointF(at), menu->windowHandle()->mapToGlobal(QPointF(at)), Qt::LeftButton,
                      t == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(menu->windowHandle(), &e);
        QCoreApplication::processEvents();
    }
    menu->hide();
    ASSERT_TRUE(WaitUntil([] { return !QApplication::activePopupWidget(); }));
}

// The microphone-settings dialog during a call: the main window rebuilds the call window
// after it, and the call goes on in the new window and its movie as it was.
TEST_F(VideoCallTest, TheMicrophoneSettingsDuringACallCarryTheCallIntoTheRebuiltWindow)
{
    TPrivacyDialogCloser dialogs;
    QAction *item = W->actFlashPrivacy;
    ASSERT_EQ(item->text(), QStringLiteral("Autorizza componente audio / video ..."));
    W->show();
    CallBrunoAnswered();
    const QString path = QStringLiteral("<TVLMEDIAPATH call_id=\"77\" path=\"relay\"/>");
    W->OnCallStatusChange(77, "3 - " + path);
    const QPointer<TWinVideoCall> first = Call();
    const QPointer<TRecordingCallMovie> firstMovie = Movie();

    EXPECT_TRUE(WaitUntil([item] { return item->isEnabled(); }));
    ClickSettingsMenuItem(W, item);
    ASSERT_TRUE(WaitUntil([&] { return dialogs.Shown == 1 && !first && Call() && Call()->FlashReady(); }));
    EXPECT_FALSE(firstMovie);
    EXPECT_EQ(Call()->CallId(), 77);
    EXPECT_EQ(Call()->CallXml(), CallRecord(77, 12));
    EXPECT_EQ(Call()->PeerId(), 12);
    EXPECT_EQ(Call()->Peer().ALIAS, QStringLiteral("Bruno"));
    EXPECT_TRUE(Call()->PrivacyShown());
    EXPECT_TRUE(W->WinVideoCallDocked());
    // The new movie runs the same call, on the path its status named; nothing was hung up.
    const QStringList requests = Movie()->Requests;
    const qsizetype started = requests.indexOf("cmdStartCall(" + CallRecord(77, 12) + ")");
    ASSERT_GE(started, 0) << requests.join('|').toStdString();
    EXPECT_EQ(requests.indexOf("cmdMediaPath(" + path + ")"), started + 1) << requests.join('|').toStdString();
    EXPECT_EQ(ShownCallState(Movie()), QStringLiteral("In chiamata con Bruno"));
    EXPECT_TRUE(HangUps().isEmpty());
    EXPECT_EQ(LibCalls("UpdateStatus"), QStringList{"UpdateStatus(3)"});

    // The hang-up ends it from the new window.
    W->ActionLs->UpdateActions();
    ASSERT_TRUE(W->actStopCall->isEnabled());
    W->actStopCall->trigger();
    EXPECT_EQ(HangUps(), QStringList{"77"});
    EXPECT_EQ(LibCalls("UpdateStatus"), (QStringList{"UpdateStatus(3)", "UpdateStatus(1)"}));
    EXPECT_TRUE(Movie()->Requests.contains("cmdStopCall(" + CallRecord(77, 12) + ")"));
    EXPECT_FALSE(W->WinVideoCallDocked());
}

// The movie that loses its call (nothing from the other party for long) ends it as the
// hang-up does: with the library, the status back to on-line, a word to the user. The end of
// an earlier call, and the movie's own end after a hang-up, leave things be.
TEST_F(VideoCallTest, TheMovieLosingTheCallHangsItUp)
{
    CallBrunoAnswered();
    Movie()->Send(QStringLiteral("OnDisconnected"), QStringLiteral("76"));
    WaitUntil([] { return false; }, 100);
    EXPECT_EQ(Call()->CallId(), 77);
    EXPECT_TRUE(HangUps().isEmpty());

    Movie()->Send(QStringLiteral("OnDisconnected"), QStringLiteral("77"));
    ASSERT_TRUE(WaitUntil([this] { return Call()->CallId() == 0; }));
    EXPECT_EQ(HangUps(), QStringList{"77"});
    EXPECT_EQ(LibCalls("UpdateStatus"), (QStringList{"UpdateStatus(3)", "UpdateStatus(1)"}));
    EXPECT_TRUE(Call()->CallXml().isEmpty());
    EXPECT_EQ(Call()->PeerId(), 0);
    EXPECT_TRUE(Movie()->Requests.contains("cmdStopCall(" + CallRecord(77, 12) + ")"));
    EXPECT_EQ(BalloonTexts(), QStringList{"Bruno<BR><B>CHIAMATA INTERROTTA</B>"});
    EXPECT_EQ(Sounds.constLast(), QStringLiteral("ShoutDown.wav"));
    EXPECT_FALSE(W->WinVideoCallDocked());
    W->ActionLs->UpdateActions();
    EXPECT_FALSE(W->actStopCall->isEnabled());
    EXPECT_TRUE(W->actStartCall->isEnabled());
    CloseBalloons();

    // A hang-up by the user: the movie's end of that call that follows is no second end.
    CallBrunoAnswered();
    W->ActionLs->UpdateActions();
    W->actStopCall->trigger();
    Movie()->Send(QStringLiteral("OnDisconnected"), QStringLiteral("77"));
    WaitUntil([] { return false; }, 100);
    EXPECT_EQ(HangUps(), (QStringList{"77", "77"}));
    EXPECT_TRUE(BalloonTexts().isEmpty()) << BalloonTexts().join('|').toStdString();
}

// The other party's program went in the call: the hub's end says so, and the user is told.
TEST_F(VideoCallTest, ThePeerLeavingTheCallIsTold)
{
    CallBrunoAnswered();
    QString left = CallRecord(77, 12);
    left.replace(QStringLiteral("peer_user_id=\"12\""), QStringLiteral("peer_user_id=\"12\" peer_left=\"1\""));
    W->OnTerminatedCall(77, left);
    EXPECT_EQ(Call()->CallId(), 0);
    EXPECT_EQ(LibCalls("UpdateStatus").constLast(), QStringLiteral("UpdateStatus(1)"));
    EXPECT_TRUE(HangUps().isEmpty());
    EXPECT_EQ(BalloonTexts(), QStringList{"Bruno<BR><B>HA LASCIATO LA CHIAMATA</B>"});
}

// The chat window beside the call window; the library answers each look-up by id with that
// user's record.
class VideoCallChatTest : public VideoCallTest
{
protected:
    void RegisterWindows(TMainWindowParts &Parts) override
    {
        VideoCallTest::RegisterWindows(Parts);
        RegisterChatWindow(Parts);
    }
    void Connected() override
    {
        VideoCallTest::Connected();
        Lib->Observer = [this](const TFakeTVLCall &C) {
            if (C.Method != QLatin1String("GetUserInfoById"))
                return;
            const int id = C.Args.value(0).toInt();
            TCrewLiveUser u;
            InitCrewLiveUser(u);
            u.user_id = id;
            u.status = 1;
            u.nickname = id == 12 ? QStringLiteral("Bruno") : QStringLiteral("Dario");
            u.quisma_id = id;
            u.quisma_username = id == 12 ? QStringLiteral("bruno@example.it") : QStringLiteral("dario@example.it");
            Lib->Script("GetUserInfoById", true, CrewLiveUserToXML(u, true));
        };
    }
    TWinMessages *Chat() const { return qobject_cast<TWinMessages *>(W->WinMessages()); }
    QList<int> TabUsers() const
    {
        QList<int> ids;
        for (int i = 0; i < Chat()->TabUsers->count(); ++i)
            ids << Chat()->TabUsers->tabData(i).toInt();
        return ids;
    }
};

TEST_F(VideoCallChatTest, ThePeerGoesWithTheCallThatTheOtherPartyEnds)
{
    ASSERT_NE(Chat(), nullptr);
    W->OnIncomingMessage(13, QStringLiteral("ciao"));
    CallBrunoAnswered();
    // The answer opened the peer's tab.
    ASSERT_EQ(TabUsers(), (QList<int>{13, 12}));
    ASSERT_EQ(Call()->PeerId(), 12);

    W->OnTerminatedCall(77, CallRecord(77, 12));
    EXPECT_EQ(Call()->CallId(), 0);
    EXPECT_EQ(Call()->PeerId(), 0);
    EXPECT_EQ(Call()->Peer().user_id, -1);

    // The last caller's tab closes.
    Chat()->show();
    ASSERT_TRUE(Chat()->SelectUserTab(12));
    ASSERT_TRUE(Chat()->BtnCloseTab->isVisibleTo(Chat()));
    Boxes.Boxes.clear();
    LeftClick(Chat()->BtnCloseTab);
    EXPECT_EQ(TabUsers(), QList<int>{13});
    EXPECT_TRUE(Boxes.Texts().isEmpty()) << Boxes.Texts().join('|').toStdString();

    // A later call, refused, opens no tab for the old peer.
    WhenRinging([](TWndRing *R) { R->BtnRifiuta->click(); });
    W->OnIncomingCall(80, CallRecord(80, 13));
    EXPECT_EQ(TabUsers(), QList<int>{13});
    EXPECT_EQ(Call()->PeerId(), 0);
    CloseBalloons();

    // The movie losing its connection ends the call and its peer too.
    CallBrunoAnswered();
    ASSERT_EQ(Call()->PeerId(), 12);
    Movie()->Send(QStringLiteral("OnDisconnected"), QString());
    ASSERT_TRUE(WaitUntil([this] { return Call()->CallId() == 0; }));
    EXPECT_EQ(Call()->PeerId(), 0);
}

TEST_F(VideoCallTest, ACalleeFoundUnreachableAfterTheCallWasPlacedIsHungUp)
{
    // Known as online by name, offline by the time the call is placed.
    LibraryKnows(12, QStringLiteral("bruno@example.it"), 0);
    TCrewLiveUser online;
    InitCrewLiveUser(online);
    online.user_id = 12;
    online.status = 1;
    online.quisma_id = 2;
    online.quisma_username = QStringLiteral("bruno@example.it");
    Lib->Script("GetUserInfoByName", true, CrewLiveUserToXML(online, true));
    Lib->Script("NewCall", true, CallRecord(77, 12));
    TCrewLiveUser target = online;
    EXPECT_FALSE(W->Parts.CallUser(Call(), target));
    EXPECT_EQ(LibCalls("NewCall"), QStringList{"NewCall(12,0,)"});
    EXPECT_EQ(HangUps(), QStringList{"77"});
    EXPECT_TRUE(RingWindows().isEmpty());
    EXPECT_EQ(Call()->PeerId(), 0);
    EXPECT_EQ(BalloonTexts(), QStringList{"Bruno <BR><B>NON CONNESSO</B><BR>E' stata inviata una e-mail di notifica!"});
    EXPECT_GT(Side.Hidden, 0);
}

TEST_F(VideoCallTest, ACallerNameIsEscapedInTheRingWindowAndTheBalloon)
{
    LibraryKnows(13, QStringLiteral("dario@example.it"), 1, QStringLiteral("<i>Dario</i>"));
    WhenRinging([](TWndRing *R) {
        EXPECT_TRUE(R->HTMCaller->HTMLText().contains(QStringLiteral("&lt;i&gt;Dario&lt;/i&gt;")))
            << R->HTMCaller->HTMLText().toStdString();
        R->BtnIgnora->click();
    });
    W->OnIncomingCall(95, CallRecord(95, 13));
    EXPECT_EQ(BalloonTexts(), QStringList{"&lt;i&gt;Dario&lt;/i&gt;<BR><B>TI HA CERCATO</B>  (non hai risposto)"});
}

// Both parties on the media hub: the program's own library and a second client of the test.
class VideoCallHubTest : public VideoCallTest
{
protected:
    VideoCallHubTest() { RealLibrary = true; }
    void SetUpService() override
    {
        VideoCallTest::SetUpService();
        if (HasFailure())
            return;
        Peer.Advise(&PeerSink);
        QString record;
        ASSERT_TRUE(Peer.Login(QStringLiteral("bruno@example.it"), QStringLiteral("pw-bruno"), 1, 0, record));
        // No sound server here: a call's movie finds no microphone and no speaker, which are
        // missing, not denied: the program asks for no permission. A dialog that would open is
        // counted and closed.
        QObject::connect(&PrivacyCloser, &QTimer::timeout, [this] {
            for (TDialogFlashPrivacy *d : VisibleWindows<TDialogFlashPrivacy>()) {
                ++PrivacyDialogs;
                d->BtnChiudi->click();
            }
        });
        // the program may show them inside a service call's wait, which holds other timers back
        AllowTimersDuringServiceCalls(&PrivacyCloser);
        PrivacyCloser.start(20);
    }
    void TearDown() override
    {
        PrivacyCloser.stop();
        Peer.Logout();
        VideoCallTest::TearDown();
    }
    int StatusOf(const TServiceAccount &Account)
    {
        QString xml;
        if (!Peer.GetUserInfoById(int(Account.Id), xml))
            return -1;
        TCrewLiveUser u;
        InitCrewLiveUser(u);
        CrewLiveUserFromXML(u, xml);
        return u.status;
    }

    // Runs Action with the call's id once the program rings and the peer has heard of the call
    // (looked for every 20 ms).
    void WhenPeerRung(std::function<void(int)> Action)
    {
        auto *timer = new QTimer(qApp);
        timer->setInterval(20);
        QObject::connect(timer, &QTimer::timeout, qApp, [this, timer, Action] {
            if (RingWindows().isEmpty())
                return;
            const std::optional<QVariantList> ev = PeerSink.TakeNow(9);
            if (!ev)
                return;
            timer->stop();
            timer->deleteLater();
            Action((*ev)[1].toInt());
        });
        timer->start();
    }

    // Anna calls Bruno, and Bruno answers once the program rings; the call's id.
    int CallAnsweredByThePeer()
    {
        PickAnswer = QStringLiteral("bruno@example.it");
        int callId = 0;
        WhenPeerRung([this, &callId](int CallId) {
            callId = CallId;
            QString reply;
            EXPECT_TRUE(Peer.AnswerCall(callId, 1, QString(), reply));
        });
        W->actStartCall->trigger();
        return callId;
    }

    TTVLHubClient Peer;
    TRecordingSink PeerSink;
    QTimer PrivacyCloser;
    int PrivacyDialogs = 0;
    static inline const QByteArray NoSoundServerAddress{"unix:/nonexistent/tavelo-test/native"};
    TEnvScope NoSoundServer{"PULSE_SERVER", &NoSoundServerAddress};
};

// A label that shows all of its text: no line wider than the label, no more lines than it has
// room for.
bool ShowsWholeText(const QLabel *Label)
{
    const QRect room = Label->contentsRect();
    const int flags = int(Label->alignment()) | (Label->wordWrap() ? int(Qt::TextWordWrap) : 0);
    const QRect needed = Label->fontMetrics().boundingRect(room, flags, Label->text());
    return needed.width() <= room.width() && needed.height() <= room.height();
}

TEST_F(VideoCallHubTest, ACallRungAnsweredAndEndedByThePeer)
{
    ASSERT_EQ(StatusOf(Anna), 1);
    const int callId = CallAnsweredByThePeer();
    ASSERT_GT(callId, 0);
    EXPECT_EQ(Call()->CallId(), callId);
    EXPECT_EQ(Call()->PeerId(), int(Bruno.Id));
    EXPECT_TRUE(Movie()->CallRecord().contains(QStringLiteral("call_id=\"%1\"").arg(callId)));
    // not a contact: named as the service names him
    EXPECT_EQ(ShownCallState(Movie()), QStringLiteral("In chiamata con Bruno"));
    ASSERT_TRUE(WaitUntil([&] { return StatusOf(Anna) == 3; }));

    QString reply;
    ASSERT_TRUE(Peer.AnswerCall(callId, -1, QString(), reply));
    ASSERT_TRUE(WaitUntil([&] { return Call()->CallId() == 0; }));
    EXPECT_TRUE(Movie()->CallRecord().isEmpty());
    EXPECT_TRUE(Sounds.contains("ShoutDown.wav"));
    ASSERT_TRUE(WaitUntil([&] { return StatusOf(Anna) == 1; }));
}

TEST_F(VideoCallHubTest, TheCallPanelNamesThePeerByItsNameInTheContactList)
{
    // Bruno in Anna's contact list under a name of her own, which reads like markup.
    const QString alias = QStringLiteral("<b>Bruno</b> & Rossi");
    // Bruno's library, in this process, may ask him about Anna's invitation before he invites
    // her back: he says yes to it, as he would to hers.
    Boxes.Answer = IDYES;
    ASSERT_TRUE(W->Session()->AddContact(QStringLiteral("bruno@example.it"), alias));
    QString reply;
    ASSERT_TRUE(Peer.InviteUser(int(Anna.Id), 0, QString(), reply));
    ASSERT_TRUE(WaitUntil([&] {
        W->Session()->RefreshContacts();
        return W->Session()->FindContact(QStringLiteral("bruno@example.it"));
    })) << Boxes.Texts().join('|').toStdString();
    ASSERT_EQ(W->Session()->ContactAlias(QStringLiteral("bruno@example.it")), alias);
    Boxes.Boxes.clear();
    Boxes.Answer = IDNO;

    // Placed by Anna, answered by Bruno.
    PickAnswer = QStringLiteral("bruno@example.it");
    int callId = 0;
    WhenPeerRung([this, &callId](int CallId) {
        callId = CallId;
        QString answer;
        EXPECT_TRUE(Peer.AnswerCall(callId, 1, QString(), answer));
    });
    W->actStartCall->trigger();
    ASSERT_GT(callId, 0);
    ASSERT_EQ(Call()->CallId(), callId);
    EXPECT_EQ(ShownCallState(Movie()), QStringLiteral("In chiamata con ") + alias);
    ASSERT_TRUE(Peer.AnswerCall(callId, -1, QString(), reply));
    ASSERT_TRUE(WaitUntil([&] { return Call()->CallId() == 0; }));
    EXPECT_EQ(ShownCallState(Movie()), QStringLiteral("Nessuna chiamata"));
    Boxes.Boxes.clear();

    // Placed by Bruno, answered in the ring window.
    WhenRinging([](TWndRing *R) { R->BtnAccetta->click(); });
    QString record;
    ASSERT_TRUE(Peer.NewCall(int(Anna.Id), 0, QString(), record));
    ASSERT_TRUE(WaitUntil([&] { return Call()->CallId() != 0; }));
    EXPECT_EQ(Call()->PeerId(), int(Bruno.Id));
    EXPECT_EQ(ShownCallState(Movie()), QStringLiteral("In chiamata con ") + alias);
}

TEST_F(VideoCallHubTest, ThePeerRefusingTheRingShowsBusy)
{
    PickAnswer = QStringLiteral("bruno@example.it");
    WhenPeerRung([this](int CallId) {
        QString reply;
        EXPECT_TRUE(Peer.AnswerCall(CallId, -1, QString(), reply));
    });
    W->actStartCall->trigger();
    EXPECT_EQ(Call()->CallId(), 0);
    EXPECT_EQ(BalloonTexts(), QStringList{"Bruno<BR><B>OCCUPATO</B>"});
    EXPECT_EQ(Sounds.value(Sounds.size() - 1), QStringLiteral("Busy.wav"));
}

// Without a sound server the call runs with the pictures: the call panel names the other party
// and what is missing, whole at the docked window's size, and no permission is asked.
TEST_F(VideoCallHubTest, WithoutASoundServerThePanelSaysWhatIsMissingAndAsksNothing)
{
    W->show();
    const int callId = CallAnsweredByThePeer();
    ASSERT_GT(callId, 0);
    ASSERT_EQ(Call()->CallId(), callId);
    const QString missing = QStringLiteral("Microfono non disponibile.");
    ASSERT_TRUE(WaitUntil([&] { return Movie()->StateText().contains(missing); })) << qPrintable(Movie()->StateText());
    EXPECT_TRUE(Movie()->StateText().contains(QStringLiteral("Audio non disponibile: nessun server audio o altoparlante.")));
    EXPECT_EQ(ShownCallState(Movie()), QStringLiteral("In chiamata con Bruno"));
    ASSERT_TRUE(W->WinVideoCallDocked());
    ASSERT_TRUE(WaitUntil([&] { return Movie()->isVisible() && Movie()->width() > 1; }));
    QCoreApplication::processEvents();
    for (const QLabel *l : Movie()->findChildren<QLabel *>())
        if (l->isVisible() && !l->text().isEmpty())
            EXPECT_TRUE(ShowsWholeText(l)) << qPrintable(l->text()) << " in " << l->width() << "x" << l->height();
    EXPECT_EQ(PrivacyDialogs, 0);

    QString reply;
    ASSERT_TRUE(Peer.AnswerCall(callId, -1, QString(), reply));
    ASSERT_TRUE(WaitUntil([&] { return Call()->CallId() == 0; }));
    ASSERT_TRUE(WaitUntil([&] { return StatusOf(Anna) == 1; }));
    EXPECT_EQ(PrivacyDialogs, 0);
}

} // namespace
