/*
 * Implements the audio/video call window: it hosts the movie that carries the call's media and
 * drives calls through the session's library wrapper. Outgoing calls run StartOutgoingCall or
 * StartCallTo, then CallByEmail, CheckCallee and PlaceCall, which shows the outgoing ring;
 * incoming calls arrive at OnIncomingCall, which shows the incoming ring. StartCall, StopCall and
 * HangUp keep FCallId, FCallXml, FMediaPath and the peer in step, and hand the call to the movie
 * once its INITOK has set FFlashReady. Many steps can run other events and delete the window, so
 * each is followed by a QPointer check. RegisterCallWindow exposes these methods to the main
 * window through TMainWindowParts.
 */
#include "WVideoCall.h"

#include <QAction>
#include <QCoreApplication>
#include <QVBoxLayout>
#include <QXmlStreamReader>
#include <utility>

#include "CallMovies.h"
#include "DM_ClientTVLO.h"
#include "DlgBallon.h"
#include "DlgFlashPrivacy.h"
#include "Funzioni.h"
#include "MessageBox.h"
#include "QNUtils.h"
#include "TVLWrapper.h"
#include "WMain.h"
#include "WRing.h"

namespace {

// Reads the call_id attribute of the first element. Example: <call call_id="42"/> gives 42, while
// text with no element or no such attribute gives 0.
int CallIdOf(const QString &CallXml)
{
    QXmlStreamReader x(CallXml);
    while (!x.atEnd() && !x.isStartElement())
        x.readNext();
    return x.isStartElement() ? x.attributes().value(QStringLiteral("call_id")).toInt() : 0;
}

// The hub marks the record of a call that ended because the other party's program left it.
bool PeerLeft(const QString &CallXml)
{
    QXmlStreamReader x(CallXml);
    while (!x.atEnd() && !x.isStartElement())
        x.readNext();
    // Only the exact value 1 counts; a missing attribute gives false.
    return x.isStartElement() && x.attributes().value(QStringLiteral("peer_left")) == u"1";
}

TWinVideoCall *AsCall(TWinSuper *W)
{
    return qobject_cast<TWinVideoCall *>(W);
}

// Runs a routine when the scope is left, by a return or by an exception.
template <class TRoutine>
class TOnScopeExit
{
public:
    explicit TOnScopeExit(TRoutine Routine) : FRoutine(std::move(Routine)) {}
    TOnScopeExit(const TOnScopeExit &) = delete;
    TOnScopeExit &operator=(const TOnScopeExit &) = delete;
    ~TOnScopeExit() { FRoutine(); }

private:
    TRoutine FRoutine;
};

} // namespace

// FRingWnd is a shared cell holding the ring window's pointer. Ring routines keep their own copy
// of the shared_ptr, so the cell stays valid even if this window is deleted while a ring runs.
TWinVideoCall::TWinVideoCall(TDMPrg *Prg, QWidget *Parent)
    : TWinFlexForm(Prg, Parent, Qt::Window | Qt::FramelessWindowHint), FRingWnd(std::make_shared<TWndRing *>(nullptr))
{
    PnlRemoteUser = new QWidget(ClientArea());
    PnlRemoteUser->setObjectName(QStringLiteral("PnlRemoteUser"));
    // This may be null. DoCreate adds and loads it only when it is present.
    SfVideoRemoteUser = MovieHostFactory()->CreateFlash(PnlRemoteUser);
    actStopShare = new QAction(QStringLiteral("Termina condivisione"), this);
    connect(actStopShare, &QAction::triggered, this, [this] { StopSharingAndViewing(); });
    // ActionLs evaluates this rule to set the action's state. The action is enabled only with a
    // connected session, a call description and sharing or viewing under way.
    ActionLs->Add(actStopShare, [this](QAction *A) {
        TDMClientTVLO *s = Session();
        A->setEnabled(this->Prg() && s && s->IsConnected() && !FCallXml.isEmpty() && SharingOrViewing());
    });
    InitCrewLiveUser(FPeer);
}

TWinVideoCall::~TWinVideoCall() = default;

void TWinVideoCall::DoCreate()
{
    // Every piece of call state is reset before the base DoCreate, so the window starts with no
    // call, no peer, no ring and no ready movie.
    FMicEnabled = false;
    FCamEnabled = false;
    *FRingWnd = nullptr;
    FPeerId = 0;
    InitCrewLiveUser(FPeer);
    FPrivacyShown = false;
    FFlashReady = false;
    FCallId = 0;
    FCallXml.clear();
    TWinFlexForm::DoCreate();
    RibbonClient->hide();
    RibbonClient->SupportNonClientDrawing = false;

    auto *client = new QVBoxLayout(ClientArea());
    client->setContentsMargins(0, 0, 0, 0);
    client->addWidget(PnlRemoteUser);
    auto *panel = new QVBoxLayout(PnlRemoteUser);
    panel->setContentsMargins(0, 0, 0, 0);
    if (SfVideoRemoteUser) {
        panel->addWidget(SfVideoRemoteUser);
        SfVideoRemoteUser->setMovie(DirProgramma() + QString::fromUtf16(AVCallMovieName));
        AttachFlash(SfVideoRemoteUser);
    }
}

QString TWinVideoCall::BalloonCaption()
{
    return QStringLiteral("<FONT color=\"#0080FF\"><B>INFO  da  <I>Tavelo</I></B></FONT>");
}

// ---- helpers ----

TWinMain *TWinVideoCall::Main() const
{
    TDMPrg *p = Prg();
    if (!p || !p->MainWindow())
        return nullptr;
    return qobject_cast<TWinMain *>(p->MainWindow()->MainForm());
}

TDMClientTVLO *TWinVideoCall::Session() const
{
    TDMPrg *p = Prg();
    return p ? dynamic_cast<TDMClientTVLO *>(p->Session()) : nullptr;
}

TTVLWrapper *TWinVideoCall::Wrapper() const
{
    TDMClientTVLO *s = Session();
    return s ? s->Wrapper() : nullptr;
}

void TWinVideoCall::ReloadPeer()
{
    TWinMain *m = Main();
    const QPointer<TWinVideoCall> alive(this);
    if (FPeerId > 0 && m) {
        // Read apart and taken whole: the look-up may let other events run meanwhile.
        const int id = FPeerId;
        TCrewLiveUser peer;
        m->GetUserInfoById(peer, id);
        if (!alive || FPeerId != id)
            return; // another party meanwhile, read by its own reload
        CopyCrewLiveUser(FPeer, peer);
    } else {
        InitCrewLiveUser(FPeer);
    }
    // Emitted in both branches, also when the peer is cleared. Only the early return, taken when
    // the window went or FPeerId changed, skips it.
    emit PeerReloaded();
}

void TWinVideoCall::Balloon(const QString &Message)
{
    Trace(QStringLiteral("BALLOON"), Message);
    TWinMain *m = Main();
    // Anchored to the main window when there is one, otherwise to this window.
    ShowBalloon(m ? static_cast<QWidget *>(m) : this, BalloonCaption(), Message, QString(), nullptr, 0);
}

void TWinVideoCall::Sound(const QString &WavFile)
{
    // The sound plays through the PlayRingSound hook in SessionWindows. Without the hook nothing
    // plays. File names are relative to the data directory.
    const auto &play = SessionWindows().PlayRingSound;
    if (play)
        play(DirDatiProgramma() + WavFile);
}

void TWinVideoCall::Trace(const QString &EventName, const QString &Detail)
{
    if (TWinMain *m = Main())
        m->Log(EventName, Detail);
}

void TWinVideoCall::LogOperator(const TCrewLiveUser *User, int CallId, int Outcome)
{
    if (TWinMain *m = Main())
        m->LogOperatorCall(User, CallId, Outcome);
}

bool TWinVideoCall::SharingOrViewing()
{
    TWinMain *m = Main();
    if (!m)
        return false;
    const TMainWindowParts &p = m->Parts;
    // Each part hook is optional. A missing hook or window counts as neither sharing nor viewing.
    const bool sharing = m->WinSharedDesktop() && p.FrameSharing && p.FrameSharing(m->WinSharedDesktop());
    const bool viewing = m->WinRemoteDesktop() && p.ViewerShowing && p.ViewerShowing(m->WinRemoteDesktop());
    return sharing || viewing;
}

void TWinVideoCall::StopSharingAndViewing()
{
    TWinMain *m = Main();
    if (!m)
        return;
    const TMainWindowParts &p = m->Parts;
    if (m->WinSharedDesktop() && p.FrameStopDesktopSharing)
        p.FrameStopDesktopSharing(*m, m->WinSharedDesktop(), 0, QString());
    if (m->WinRemoteDesktop() && p.StopViewing)
        p.StopViewing(m->WinRemoteDesktop());
}

void TWinVideoCall::ShowWaitWindow()
{
    if (HasPrgWindowSide())
        PrgWindowSide()->ShowWait(QStringLiteral("Chiamata in corso..."), QStringLiteral("Attendere prego..."), -1,
                                  -1);
}

void TWinVideoCall::HideWaitWindow()
{
    if (HasPrgWindowSide())
        PrgWindowSide()->HideWait();
}

// ---- outgoing calls ----

bool TWinVideoCall::StartOutgoingCall()
{
    ShowHourglass();
    const QPointer<TWinVideoCall> alive(this);
    // processEvents lets the hourglass show, but it can also delete this window; alive is checked
    // right after.
    QCoreApplication::processEvents();
    TWinMain *m = alive ? Main() : nullptr;
    QString email;
    // A cancelled pick clears email, and the routine then ends with false below.
    if (m && !m->PickContact(0, email))
        email.clear();
    // Declared after the pick, so the wait window is hidden on every return from here, also on
    // those before ShowWaitWindow. The routine captures nothing and calls only the static
    // HideWaitWindow.
    const TOnScopeExit endWait([] { HideWaitWindow(); NudgeCursor(); });
    if (!alive || email.isEmpty())
        return false;
    ShowWaitWindow();
    return CallByEmail(email);
}

bool TWinVideoCall::StartCallTo(const TCrewLiveUser &User)
{
    // The address is the user's quisma_username. A blank value means no call, and no wait window
    // is shown.
    const QString email = User.quisma_username.trimmed();
    if (email.isEmpty())
        return false;
    ShowHourglass();
    ShowWaitWindow();
    const TOnScopeExit endWait([] { HideWaitWindow(); NudgeCursor(); });
    return CallByEmail(email);
}

bool TWinVideoCall::CallByEmail(const QString &Email)
{
    TTVLWrapper *w = Wrapper();
    TDMClientTVLO *s = Session();
    if (!w || !s)
        return false;
    QString xml;
    // An address the library does not know gets an invitation instead, and the call fails.
    if (!w->GetUserInfoByName(Email, xml)) {
        NudgeCursor();
        s->Invite(Email, true);
        return false;
    }
    TCrewLiveUser user;
    InitCrewLiveUser(user);
    CrewLiveUserFromXML(user, xml);
    // A user without an id keeps the typed address, so CheckCallee can invite it.
    if (user.user_id < 1)
        user.quisma_username = Email;
    user.ALIAS = s->SenderName(user);
    if (!CheckCallee(user))
        return false;
    return PlaceCall(user.user_id);
}

bool TWinVideoCall::CheckCallee(TCrewLiveUser &User)
{
    TDMClientTVLO *s = Session();
    const QString email = User.quisma_username.trimmed();
    if (email.isEmpty() || !s)
        return false;
    const bool invitable = s->CanInvite(User);
    // A non-positive id means no account. The user is invited if CanInvite allows it; otherwise a
    // message is shown. Either way there is no call.
    if (User.user_id < 1) {
        NudgeCursor();
        if (invitable)
            s->Invite(email, true);
        else
            s->MessageBox(QStringLiteral("L'Utente NON può essere invitato ad iscriversi a Tavelo!"),
                          QStringLiteral("ATTENZIONE"), MB_ICONINFORMATION);
        return false;
    }
    // Only status 4 (shown as busy) and status 0 (shown as not connected) stop the call; any other
    // status lets it go ahead.
    if (User.status != 4 && User.status != 0)
        return true;
    const QPointer<TWinVideoCall> alive(this);
    QString line;
    // The notice e-mail can run other events. Its outcome only adds a line to the balloon.
    if (invitable && s->SendEmail(email, QStringLiteral("Ti ha cercato su Tavelo"), QString()))
        line = QStringLiteral("E' stata inviata una e-mail di notifica!");
    if (!alive)
        return false;
    const QString name = s->SenderName(User).toHtmlEscaped();
    if (User.status == 4)
        Balloon(QStringLiteral("%1 <BR><B>OCCUPATO</B><BR>%2").arg(name, line));
    else
        Balloon(QStringLiteral("%1 <BR><B>NON CONNESSO</B><BR>%2").arg(name, line));
    NudgeCursor();
    return false;
}

bool TWinVideoCall::PlaceCall(int UserId)
{
    ShowHourglass();
    ShowWaitWindow();
    const QPointer<TWinVideoCall> alive(this);
    // Whatever happens (also when the window goes meanwhile): no wait window, normal cursor.
    struct TEnd
    {
        // Works like TOnScopeExit: the destructor runs on every return and calls only static
        // helpers, so it needs no live window.
        ~TEnd()
        {
            TWinVideoCall::HideWaitWindow();
            NudgeCursor();
        }
    } end;

    TTVLWrapper *w = Wrapper();
    QString record;
    // NewCall fills record with the call's XML, whose call_id is read below.
    if (!w || !w->NewCall(UserId, record, QString())) {
        FPeerId = 0;
        ReloadPeer();
        Balloon(QStringLiteral("Chiamata NON RIUSCITA!"));
        return false;
    }
    FPeerId = UserId;
    ReloadPeer();
    const int callId = CallIdOf(record);
    Trace(QStringLiteral("NEWCALL"), record);

    QString info;
    TCrewLiveUser callee;
    InitCrewLiveUser(callee);
    bool callable = false;
    // The callee is checked again after the call was placed. If the look-up fails, callable stays
    // false and the call is hung up.
    if (w->GetUserInfoById(UserId, info)) {
        CrewLiveUserFromXML(callee, info);
        if (TDMClientTVLO *s = Session())
            callee.ALIAS = s->SenderName(callee);
        callable = CheckCallee(callee);
    }
    if (!alive)
        return false;
    if (!callable) {
        // The call was placed: it must not go on ringing at the callee.
        if (TTVLWrapper *again = Wrapper(); again && callId > 0)
            again->HangUpCall(callId);
        // The peer is cleared as well, so the main window shows no party for a call that did not
        // go ahead.
        FPeerId = 0;
        ReloadPeer();
        return false;
    }

    const QString name = callee.ALIAS;
    HideWaitWindow();
    // The copy keeps the cell alive through ShowOutgoingRing even if this window is deleted. The
    // ring writes the window into the cell and clears it on return.
    const std::shared_ptr<TWndRing *> cell = FRingWnd;
    const int ring = ShowOutgoingRing(*cell, name, DirDatiProgramma() + QStringLiteral("ringout.wav"), RingTimeoutMs);
    // A window deleted during the ring still reports the call as placed.
    if (!alive)
        return true;
    // 1 comes from OnAnsweredCall, which has already run StartCall. 3 (cancel, timeout or close)
    // and 5 are hung up. 2 comes from OnTerminatedCall while FCallId is still 0, and is shown as
    // busy.
    switch (ring) {
    case 1:
        break;
    case 3:
    case 5:
        NudgeCursor();
        HangUp(callId);
        if (alive)
            Balloon(QStringLiteral("%1<BR><B>NON RISPONDE</B>").arg(name.toHtmlEscaped()));
        break;
    case 2:
        NudgeCursor();
        Sound(QStringLiteral("Busy.wav"));
        Balloon(QStringLiteral("%1<BR><B>OCCUPATO</B>").arg(name.toHtmlEscaped()));
        break;
    default:
        break;
    }
    return true;
}

// ---- starting and ending ----

bool TWinVideoCall::StartCall(int CallId, const QString &CallXml)
{
    const QPointer<TWinVideoCall> alive(this);
    // A call still running is hung up first, so the new call replaces it.
    if (FCallId != 0) {
        HangUp(FCallId);
        if (!alive)
            return true;
    }
    FCallId = CallId;
    // The stored description is the given XML after ApplyProxyMapping, and this form is what the
    // movie receives.
    ApplyProxyMapping(CallXml, FCallXml);
    FMediaPath.clear();
    // A movie that is not ready gets the call later, from SendCallToMovie on its INITOK.
    if (FFlashReady)
        FlashInvoke(SfVideoRemoteUser, QStringLiteral("cmdStartCall"), FCallXml);
    if (TWinMain *m = Main())
        m->DockWinVideoCall();
    if (!alive)
        return true;
    Sound(QStringLiteral("online.wav"));
    // The operator log is written only when the busy status was set.
    if (TTVLWrapper *w = Wrapper(); w && w->UpdateStatus(TTVLWrapper::StatusBusy))
        LogOperator(nullptr, -1, 3);
    return true;
}

bool TWinVideoCall::StopCall(const QString &CallXml)
{
    // Taken before the state is cleared, so the main window undocks only if a call was there.
    const bool running = FCallId > 0 || !FCallXml.isEmpty();
    const QPointer<TWinVideoCall> alive(this);
    // The status goes back to online only for a call with an id; a description alone does not
    // change it.
    if (FCallId > 0) {
        if (TTVLWrapper *w = Wrapper())
            w->UpdateStatus(TTVLWrapper::StatusOnline);
        LogOperator(nullptr, -1, 1);
    }
    FCallId = 0;
    if (FFlashReady)
        FlashInvoke(SfVideoRemoteUser, QStringLiteral("cmdStopCall"), CallXml);
    FCallXml.clear();
    FMediaPath.clear();
    Sound(QStringLiteral("ShoutDown.wav"));
    // The main window gives back the room that the call took.
    if (running && alive)
        if (TWinMain *m = Main(); m && m->WinVideoCall() == this && m->WinVideoCallDocked())
            m->UndockWinVideoCall();
    return true;
}

bool TWinVideoCall::HangUp(int CallId)
{
    const QPointer<TWinVideoCall> alive(this);
    // Sharing and viewing end first. StopCall then clears the state whatever HangUpCall returned,
    // and ok reports only the library's answer.
    StopSharingAndViewing();
    if (!alive)
        return false;
    TTVLWrapper *w = Wrapper();
    const bool ok = w && w->HangUpCall(CallId);
    Trace(QStringLiteral("HANGUP"), QString::number(CallId));
    StopCall(FCallXml);
    FPeerId = 0;
    ReloadPeer();
    return ok;
}

// ---- the library's call events ----

void TWinVideoCall::OnIncomingCall(int CallId, const QString &CallXml)
{
    Trace(QStringLiteral("EVENT_INCOMINGCALL"), CallXml);
    TWinMain *m = Main();
    TTVLWrapper *w = Wrapper();
    if (!m || !w)
        return;
    TCrewLiveUser caller;
    if (!m->GetPeerUserInfo(caller, CallXml))
        return;
    const QString name = caller.ALIAS;
    const QPointer<TWinVideoCall> alive(this);

    // While a call is held, a second incoming call is refused at once and logged, and the running
    // call stays.
    if (!FCallXml.isEmpty()) {
        w->HangUpCall(CallId);
        if (!alive)
            return;
        Balloon(QStringLiteral("%1<BR><B>TI HA CERCATO</B>  (eri occupato)").arg(name.toHtmlEscaped()));
        LogOperator(&caller, CallId, 3);
        return;
    }

    // Other modal forms are closed before the incoming ring runs its own modal loop.
    if (TDMPrg *p = Prg())
        p->CloseModalForms();
    if (!alive)
        return;
    const bool vibrate = Prg() && Prg()->Settings().Vibrazione;
    const std::shared_ptr<TWndRing *> cell = FRingWnd;
    // The result is 1 for Accetta, 2 for Ignora or a call that ended elsewhere, 3 for refusal,
    // timeout or close, and 5 for a running call that ended.
    const int ring = ShowIncomingRing(*cell, m, name, DirDatiProgramma() + QStringLiteral("ringin.wav"), vibrate,
                                      RingTimeoutMs);
    if (!alive)
        return;
    TTVLWrapper *lib = Wrapper();
    if (!lib)
        return;
    const QString missed = QStringLiteral("%1<BR><B>TI HA CERCATO</B>  (non hai risposto)").arg(name.toHtmlEscaped());
    switch (ring) {
    case 1: {
        QString info;
        // When answering fails, the peer is cleared and outcome 4 is logged; the call is not
        // started.
        if (lib->AnswerCall(CallId, info)) {
            FPeerId = caller.user_id;
            ReloadPeer();
            StartCall(CallId, CallXml);
            if (alive)
                LogOperator(&caller, CallId, 1);
        } else {
            FPeerId = 0;
            ReloadPeer();
            LogOperator(&caller, CallId, 4);
        }
        break;
    }
    case 2:
        // Ignora, or an end elsewhere, goes through HangUp, which also ends sharing and viewing
        // and clears the held call state.
        HangUp(CallId);
        if (!alive)
            return;
        Balloon(missed);
        LogOperator(&caller, CallId, 0);
        break;
    // Any other result, 3 among them, only tells the library to hang up, since no call state was
    // set for this call.
    default:
        lib->HangUpCall(CallId);
        if (!alive)
            return;
        Balloon(missed);
        LogOperator(&caller, CallId, 0);
        break;
    }
}

void TWinVideoCall::OnAnsweredCall(int CallId, const QString &CallXml)
{
    Trace(QStringLiteral("EVENT_ANSWEREDCALL"), CallXml);
    const QPointer<TWinVideoCall> alive(this);
    StartCall(CallId, CallXml);
    if (alive)
        SetRingResult(*FRingWnd, 1);
}

void TWinVideoCall::OnTerminatedCall(int CallId, const QString &CallXml)
{
    Trace(QStringLiteral("EVENT_TERMINATEDCALL"), CallXml);
    // The end of another call (one refused while this one runs) leaves the running call alone.
    if (FCallId != 0 && CallId != FCallId)
        return;
    // ended is true only for the call this window holds. An end that comes while FCallId is 0, as
    // for an outgoing call not yet answered, gives the ring 2.
    const bool ended = CallId >= 1 && CallId == FCallId;
    // Copied before ReloadPeer clears FPeer, for the balloon and the contact offer below.
    const TCrewLiveUser peer = FPeer;
    const QPointer<TWinVideoCall> alive(this);
    // Sharing and viewing belong to the call: they end with it.
    if (ended)
        StopSharingAndViewing();
    if (!alive)
        return;
    StopCall(CallXml);
    if (!alive)
        return;
    // The other party goes with the call (its chat tab may close again).
    FPeerId = 0;
    ReloadPeer();
    // The ring gets 5 for the held call and 2 otherwise. SetRingResult does nothing when no ring
    // runs.
    SetRingResult(*FRingWnd, ended ? 5 : 2);
    // The other party's program went away in the call (killed, or its connection lost).
    if (ended && PeerLeft(CallXml)) {
        Balloon(QStringLiteral("%1<BR><B>HA LASCIATO LA CHIAMATA</B>").arg(peer.ALIAS.toHtmlEscaped()));
        if (!alive)
            return;
    }
    if (ended && peer.user_id > 0)
        if (TDMClientTVLO *s = Session())
            s->OfferAddContact(peer);
}

void TWinVideoCall::OnCallStatusChange(int CallId, const QString &Text)
{
    Trace(QStringLiteral("EVENT_CALLSTATUSCHANGE"), QString::number(CallId) + QLatin1Char(' ') + Text);
    // "%d - %s": the path of the running call's media goes to the movie that carries them.
    const qsizetype at = Text.indexOf(u"<TVLMEDIAPATH");
    if (at >= 0 && FCallId > 0 && CallId == FCallId) {
        FMediaPath = Text.mid(at);
        // FMediaPath is kept, so SendCallToMovie can send it again after a rebuild.
        SendWhenReady(QStringLiteral("cmdMediaPath"), FMediaPath);
    }
}

// ---- the rebuild ----

void TWinVideoCall::TakeOverCall(TWinVideoCall &From)
{
    // Moves nothing unless the other window holds a call.
    if (&From == this || (From.FCallId == 0 && From.FCallXml.isEmpty()))
        return;
    FCallId = From.FCallId;
    FCallXml = From.FCallXml;
    FMediaPath = From.FMediaPath;
    FPeerId = From.FPeerId;
    CopyCrewLiveUser(FPeer, From.FPeer);
    // The old window holds nothing of the call any more: what its movie still tells is of no call.
    From.FCallId = 0;
    From.FCallXml.clear();
    From.FMediaPath.clear();
    From.FPeerId = 0;
    InitCrewLiveUser(From.FPeer);
    // A movie that is not ready gets the call with its "INITOK".
    if (FFlashReady)
        SendCallToMovie();
}

void TWinVideoCall::SendCallToMovie()
{
    const QPointer<TWinVideoCall> alive(this);
    FlashInvoke(SfVideoRemoteUser, QStringLiteral("cmdStartCall"), FCallXml);
    // The alive check covers FlashInvoke running other events. The path is sent only for a call
    // with an id.
    if (alive && FCallId > 0 && !FMediaPath.isEmpty())
        FlashInvoke(SfVideoRemoteUser, QStringLiteral("cmdMediaPath"), FMediaPath);
}

// ---- the movie ----

bool TWinVideoCall::SendWhenReady(const QString &Name, const QString &Arg)
{
    // When WaitFlashReady returns false, nothing is sent and the caller gets false.
    if (!WaitFlashReady(FFlashReady))
        return false;
    FlashInvoke(SfVideoRemoteUser, Name, Arg);
    return true;
}

// The movie's "INITOK" may arrive inside the wait and switch the devices to their start
// state; the field is set again afterwards, so that it tells what the movie got last.
void TWinVideoCall::SetMicEnabled(bool On)
{
    FMicEnabled = On;
    if (SendWhenReady(On ? QStringLiteral("cmdEnableAudio") : QStringLiteral("cmdDisableAudio"), QString()))
        FMicEnabled = On;
}

void TWinVideoCall::SetCamEnabled(bool On)
{
    FCamEnabled = On;
    if (SendWhenReady(On ? QStringLiteral("cmdEnableVideo") : QStringLiteral("cmdDisableVideo"), QString()))
        FCamEnabled = On;
}

bool TWinVideoCall::ShareCursorEnabled()
{
    TWinMain *m = Main();
    return m && m->WinSharedDesktop() && m->Parts.RemoteControlGranted &&
           m->Parts.RemoteControlGranted(m->WinSharedDesktop());
}

void TWinVideoCall::SetShareCursorEnabled(bool On)
{
    TWinMain *m = Main();
    if (!m || !m->WinSharedDesktop() || !m->Parts.ToggleRemoteControl)
        return;
    // ToggleRemoteControl flips the state, so it is called only when the current state differs
    // from On.
    if (ShareCursorEnabled() != On)
        m->Parts.ToggleRemoteControl(m->WinSharedDesktop());
}

void TWinVideoCall::ShowFlashPrivacy()
{
    // The dialog is shown at most once while FPrivacyShown stays set; SetPrivacyShown can clear
    // it.
    if (FPrivacyShown)
        return;
    const QPointer<TWinVideoCall> alive(this);
    TDMPrg *prg = Prg();
    auto *dlg = TWinSuperForm::New<TDialogFlashPrivacy>(prg);
    const QPointer<TDialogFlashPrivacy> dlgAlive(dlg);
    dlg->AfterCreate();
    dlg->ShowModal();
    if (prg)
        PostPrivateMessage(prg, 0, 2);
    // BeforeFree may delete the dialog, so the dialog is checked again before Free.
    if (dlgAlive) {
        dlg->BeforeFree();
        if (dlgAlive)
            TWinSuperForm::Free(dlg);
    }
    if (alive)
        FPrivacyShown = true;
}

void TWinVideoCall::ShowAVConfig()
{
    const QPointer<TWinVideoCall> alive(this);
    if (TWinMain *m = Main()) {
        m->DockWinVideoCall();
        // Grows the main window to at least 410 by 510; a larger window keeps its size.
        m->resize(std::max(m->width(), 410), std::max(m->height(), 510));
    }
    if (alive)
        SendWhenReady(QStringLiteral("cmdShowConfig"), QString());
}

void TWinVideoCall::FSCommand(QObject *, const QString &Command, const QString &Args)
{
    const QPointer<TWinVideoCall> alive(this);
    if (Command == u"INITOK") {
        // Set before the commands so SendWhenReady sends at once. The movie then starts with the
        // microphone on, the camera and remote control off, and any call already held.
        FFlashReady = true;
        SetMicEnabled(true);
        if (alive)
            SetCamEnabled(false);
        if (alive)
            SetShareCursorEnabled(false);
        if (alive)
            SendCallToMovie();
    } else if (Command == u"OnDisconnected") {
        // The movie names the call that ended; the end of an earlier call leaves a later one be.
        if (!Args.isEmpty() && Args != QString::number(FCallId))
            return;
        // Reached when Args is empty or names the held call: "7" with FCallId 7 goes on, while "6"
        // returned above. With no call held at all, there is nothing to end.
        if (FCallId == 0 && FCallXml.isEmpty())
            return;
        // The movie lost the call (nothing came from the other party for long, or its media
        // could not be made): it ends as a hang-up does, at the library too, so that the other
        // party's call ends with it.
        const TCrewLiveUser peer = FPeer;
        HangUp(FCallId);
        if (!alive)
            return;
        Balloon(QStringLiteral("%1<BR><B>CHIAMATA INTERROTTA</B>").arg(peer.ALIAS.toHtmlEscaped()));
        if (alive && peer.user_id > 0)
            if (TDMClientTVLO *s = Session())
                s->OfferAddContact(peer);
    } else if (Command == u"LOADCONFIG") {
        // The movie receives the saved AVCallConfig text unchanged.
        if (Prg())
            SendWhenReady(QStringLiteral("cmdLoadConfig"), Prg()->Settings().AVCallConfig);
    } else if (Command == u"SAVECONFIG") {
        if (TDMPrg *p = Prg()) {
            // The movie's text is stored and the settings are saved at once.
            p->Settings().SetAVCallConfig(Args);
            p->SaveParameters(p->Settings());
        }
    } else if (Command == u"MICROPHONE") {
        // Only OFF opens the privacy dialog; any other value is ignored.
        if (Args == u"OFF")
            ShowFlashPrivacy();
    }
    // "OnConnected", "CAMLIST" and anything else: nothing.
}

// ---- registration ----

void RegisterCallWindow(TMainWindowParts &Parts)
{
    // Each hook casts the TWinSuper to this window type. For any other window, or null, a hook
    // does nothing or returns 0 or false.
    Parts.CreateCallWindow = [](TDMPrg *Prg) -> TWinSuper * { return TWinSuperForm::New<TWinVideoCall>(Prg); };
    Parts.CallIncoming = [](TWinMain &, TWinSuper *W, int Id, const QString &Text) {
        if (auto *c = AsCall(W))
            c->OnIncomingCall(Id, Text);
    };
    Parts.CallAnswered = [](TWinMain &, TWinSuper *W, int Id, const QString &Text) {
        if (auto *c = AsCall(W))
            c->OnAnsweredCall(Id, Text);
    };
    Parts.CallTerminated = [](TWinMain &, TWinSuper *W, int Id, const QString &Text) {
        if (auto *c = AsCall(W))
            c->OnTerminatedCall(Id, Text);
    };
    Parts.CallStatusChange = [](TWinMain &, TWinSuper *W, int Id, const QString &Text) {
        if (auto *c = AsCall(W))
            c->OnCallStatusChange(Id, Text);
    };
    Parts.CallId = [](TWinSuper *W) {
        auto *c = AsCall(W);
        return c ? c->CallId() : 0;
    };
    Parts.CallRinging = [](TWinSuper *W) {
        auto *c = AsCall(W);
        return c && c->RingWnd();
    };
    Parts.MoveCall = [](TWinSuper *From, TWinSuper *To) {
        auto *from = AsCall(From);
        auto *to = AsCall(To);
        if (from && to)
            to->TakeOverCall(*from);
    };
    Parts.CallPeerUserId = [](TWinSuper *W) {
        auto *c = AsCall(W);
        return c ? c->PeerId() : 0;
    };
    Parts.CallPeerUser = [](TWinSuper *W, TCrewLiveUser &Peer) {
        auto *c = AsCall(W);
        // A peer counts only with a positive id.
        if (!c || c->PeerId() <= 0)
            return false;
        CopyCrewLiveUser(Peer, c->Peer());
        return true;
    };
    Parts.HasCallDescription = [](TWinSuper *W) {
        auto *c = AsCall(W);
        return c && !c->CallXml().isEmpty();
    };
    Parts.MicEnabled = [](TWinSuper *W) {
        auto *c = AsCall(W);
        return c && c->MicEnabled();
    };
    Parts.CamEnabled = [](TWinSuper *W) {
        auto *c = AsCall(W);
        return c && c->CamEnabled();
    };
    Parts.SetMicEnabled = [](TWinSuper *W, bool On) {
        if (auto *c = AsCall(W))
            c->SetMicEnabled(On);
    };
    Parts.SetCamEnabled = [](TWinSuper *W, bool On) {
        if (auto *c = AsCall(W))
            c->SetCamEnabled(On);
    };
    Parts.SetPrivacyShown = [](TWinSuper *W, bool Shown) {
        if (auto *c = AsCall(W))
            c->SetPrivacyShown(Shown);
    };
    Parts.StartCall = [](TWinSuper *W) {
        if (auto *c = AsCall(W))
            c->StartOutgoingCall();
    };
    // Hangs up the current id, which is 0 when no call is held.
    Parts.StopCall = [](TWinSuper *W) {
        if (auto *c = AsCall(W))
            c->HangUp(c->CallId());
    };
    Parts.FlashPrivacy = [](TWinSuper *W) {
        if (auto *c = AsCall(W))
            c->ShowFlashPrivacy();
    };
    Parts.ConfigureAudioVideo = [](TWinSuper *W) {
        if (auto *c = AsCall(W))
            c->ShowAVConfig();
    };
    Parts.CallUser = [](TWinSuper *W, const TCrewLiveUser &User) {
        auto *c = AsCall(W);
        return c && c->StartCallTo(User);
    };
}

void VideoCallStartup()
{
    AVCallMoviesStartup();
}
