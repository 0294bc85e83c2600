// The media library client against the scriptable library: the event translation, the
// operations' fill-ins, the sharing calls it accepts and refuses, the wrapper that is not
// ready, errors raised while an event is delivered, and the relay commands it routes.
#include "TestSupport.h"
#include <QNetworkDatagram>
#include <QRegularExpression>
#include <QUdpSocket>
#include <gtest/gtest.h>

#include "FakeTVLClient.h"
#include "TVLComEvents.h"
#include "TVLWrapper.h"

namespace {

// Writes every handler call into a journal shared with the library's calls.
class TRecHandler : public ITvlEventHandler
{
public:
    // The journal is held by reference, so the list passed in must outlive the handler; in TRig it
    // does, because it is a sibling member declared first.
    explicit TRecHandler(QStringList &Journal) : J(Journal) {}
    // Rec compares each recorded method name with this. On a match it throws after the call is
    // journaled, so a failing call still shows in the journal. Left unset, no handler method
    // matches it.
    QString RaiseIn;  // the handler method that raises

    // Traces use the int overload, so they read like "OnClientLogInfo(10,...)" and can be told
    // apart by Calls() through that prefix.
    void OnClientLogInfo(int Code, const QString &Text) override { Rec("OnClientLogInfo", Code, Text); }
    void OnLoggedOff() override { Rec("OnLoggedOff"); }
    // The flag is spelled out as text so the expected journals can compare whole lines, e.g.
    // "OnConnectionStatusChange(true)".
    void OnConnectionStatusChange(bool Active) override { Rec("OnConnectionStatusChange", Active ? "true" : "false"); }
    void OnIncomingInvite(int Id, const QString &T) override { Rec("OnIncomingInvite", Id, T); }
    void OnInviteAccepted(int Id, const QString &T) override { Rec("OnInviteAccepted", Id, T); }
    void OnInviteRefused(int Id, const QString &T) override { Rec("OnInviteRefused", Id, T); }
    void OnRelationRemoved(int Id, const QString &T) override { Rec("OnRelationRemoved", Id, T); }
    void OnCustomMessage(int Id, const QString &T) override { Rec("OnCustomMessage", Id, T); }
    void OnIncomingMessage(int Id, const QString &T) override { Rec("OnIncomingMessage", Id, T); }
    void OnUserStatusChange(int Id, const QString &T) override { Rec("OnUserStatusChange", Id, T); }
    void OnIncomingCall(int Id, const QString &T) override { Rec("OnIncomingCall", Id, T); }
    void OnAnsweredCall(int Id, const QString &T) override { Rec("OnAnsweredCall", Id, T); }
    void OnTerminatedCall(int Id, const QString &T) override { Rec("OnTerminatedCall", Id, T); }
    void OnCallStatusChange(int Id, const QString &T) override { Rec("OnCallStatusChange", Id, T); }
    void OnStartDesktopSharing(int Id, const QString &T) override { Rec("OnStartDesktopSharing", Id, T); }
    void OnStopDesktopSharing(int Id, const QString &T) override { Rec("OnStopDesktopSharing", Id, T); }

private:
    // Appends "Method(Args)" first and only then checks RaiseIn, so the expected journals in the
    // error tests list the raising call before the code 98 report.
    void Rec(const QString &Method, const QString &Args = QString())
    {
        J << Method + "(" + Args + ")";
        if (Method == RaiseIn)
            throw Exception("boom in " + Method);
    }
    // Joins the id and the text with a comma, e.g. Rec("OnIncomingInvite", 5, "r") gives
    // "OnIncomingInvite(5,r)".
    void Rec(const QString &Method, int A, const QString &T) { Rec(Method, QString::number(A) + "," + T); }
    QStringList &J;
};

// A wrapper on the fake library, with the library's calls and the handler's calls in one
// journal.
struct TRig
{
    // Declared before Handler because members are built in declaration order and Handler binds to
    // this list while it is constructed.
    QStringList Journal;
    TRecHandler Handler{Journal};
    // A raw view of the fake library, taken before ownership moves into W. It stays valid only
    // while W lives.
    FakeTVLClient *Lib;
    std::unique_ptr<TTVLWrapper> W;

    // WithHandler false passes no handler to the wrapper. AdviseResult false makes the fake's
    // Advise fail, which leaves the wrapper not ready.
    explicit TRig(bool WithHandler = true, bool AdviseResult = true)
    {
        auto lib = std::make_unique<FakeTVLClient>();
        Lib = lib.get();
        Lib->AdviseResult = AdviseResult;
        // Copies the fake's newest trace line into the shared journal on each observed library
        // call, so library and handler calls appear in the order they happened. The call argument
        // itself is unused.
        Lib->Observer = [this](const TFakeTVLCall &C) { Journal << Lib->Trace().constLast(); };
        // Lib was read from the pointer before this move, since the unique_ptr is empty
        // afterwards.
        W = std::make_unique<TTVLWrapper>(WithHandler ? &Handler : nullptr, std::move(lib));
    }
    // The handler's and the library's calls, without the traces.
    QStringList Calls() const
    {
        // Drops every "OnClientLogInfo(" line. What remains is the handler's real calls and the
        // library calls, in journal order.
        QStringList out;
        for (const auto &l : Journal)
            if (!l.startsWith("OnClientLogInfo("))
                out << l;
        return out;
    }
};

// One event fed to the fake: the event number, its arguments by position, the full journal it must
// produce, and LoggedIn afterwards.
struct TEventCase
{
    const char *Name;
    int Event;
    QVariantList Args;
    QStringList Expected;  // the whole journal, traces included
    bool LoggedIn;
};

} // namespace

TEST(TVLWrapper, EventsBecomeHandlerCalls)
{
    // Status events carry one XML argument, and its code attribute decides what happens.
    const QString st = "<TVLSTATUS code=\"%1\"/>";
    // Each status event is traced with code 999 and the raw XML before any other handler call.
    const QString trace999 = "OnClientLogInfo(999,OnTvlConnectionStatusChange - %1)";
    // Builds an event 5 case. Its expected journal is the 999 trace followed by More.
    auto status = [&](const QString &Xml, QStringList More, bool LoggedIn, const char *Name) {
        return TEventCase{Name, 5, {Xml}, QStringList{trace999.arg(Xml)} + More, LoggedIn};
    };
    // Builds an event 6 case from (7, 3, Kind, Flag, text). It is first traced with code 10
    // listing all five arguments in brackets, e.g. Kind 50 and Flag 0 give
    // "[7][3][50][0][hi|there]". The handler then receives 7 and the text.
    auto msg = [](int Kind, int Flag, QStringList More, const char *Name) {
        return TEventCase{Name, 6, {7, 3, Kind, Flag, "hi|there"},
                          QStringList{QString("OnClientLogInfo(10,[MSGNOTIFICATION][7][3][%1][%2][hi|there])").arg(Kind).arg(Flag)}
                              + More,
                          false};
    };
    // In these cases, a status code above 0 sets LoggedIn (1, 2 and 255); 0, -5, a missing code or
    // letters clear it. Message kind 0 goes to the instant message handler and kind 50 to the
    // custom one. A nonzero flag or any other kind is only traced. Event 8 needs 0 in position 2
    // and maps action 0, 1, -1 and -100. Event 9 passes position 1 as the id and maps 101, 1,
    // -100, -101 or other statuses ("4 - c") for kind 0 and kind 1. Events 1, 4 and 11 produce
    // nothing.
    const std::vector<TEventCase> cases = {
        status(st.arg(1), {"OnConnectionStatusChange(true)"}, true, "code 1: connected"),
        status(st.arg(0), {"OnConnectionStatusChange(false)"}, false, "code 0: disconnected"),
        status(st.arg(-1), {"OnLoggedOff()"}, false, "code -1: logged off"),
        status(st.arg(2), {}, true, "code 2: logged on, nothing said"),
        status(st.arg(255), {}, true, "code 255 is a whole integer, not -1"),
        status(st.arg(-5), {}, false, "other code at or below 0"),
        status("<TVLSTATUS/>", {}, false, "no code"),
        status(st.arg("abc"), {}, false, "code of letters"),
        msg(0, 0, {"OnIncomingMessage(7,hi|there)"}, "instant message"),
        msg(50, 0, {"OnCustomMessage(7,hi|there)"}, "custom message"),
        msg(0, 1, {}, "flagged message: traced only"),
        msg(50, 2, {}, "flagged custom message: traced only"),
        msg(3, 0, {}, "unknown kind: traced only"),
        {"user status", 7, {5, 1, 2, "<S/>"}, {"OnUserStatusChange(5,<S/>)"}, false},
        {"user status, wrong-typed id and no text", 7, {"5"}, {"OnUserStatusChange(0,)"}, false},
        {"invitation", 8, {5, 9, 0, 0, "r"}, {"OnIncomingInvite(5,r)"}, false},
        {"invitation accepted", 8, {5, 9, 0, 1, "r"}, {"OnInviteAccepted(5,r)"}, false},
        {"invitation refused", 8, {5, 9, 0, -1, "r"}, {"OnInviteRefused(5,r)"}, false},
        {"relation removed", 8, {5, 9, 0, -100, "r"}, {"OnRelationRemoved(5,r)"}, false},
        {"unknown relation action", 8, {5, 9, 0, 2, "r"}, {}, false},
        {"relation of another kind", 8, {5, 9, 1, 0, "r"}, {}, false},
        {"call rings", 9, {5, 300, 0, 101, "c"}, {"OnIncomingCall(300,c)"}, false},
        {"call answered", 9, {5, 300, 0, 1, "c"}, {"OnAnsweredCall(300,c)"}, false},
        {"call ended", 9, {5, 300, 0, -100, "c"}, {"OnTerminatedCall(300,c)"}, false},
        {"call ended elsewhere", 9, {5, 300, 0, -101, "c"}, {"OnTerminatedCall(300,c)"}, false},
        {"call status", 9, {5, 300, 0, 4, "c"}, {"OnCallStatusChange(300,4 - c)"}, false},
        {"sharing ended", 9, {5, 400, 1, -100, "d"}, {"OnStopDesktopSharing(400,d)"}, false},
        {"sharing ended elsewhere", 9, {5, 400, 1, -101, "d"}, {"OnStopDesktopSharing(400,d)"}, false},
        {"sharing status", 9, {5, 400, 1, 1, "d"}, {"OnCallStatusChange(400,1 - d)"}, false},
        {"call of another kind", 9, {5, 400, 2, 101, "d"}, {}, false},
        {"log line", 10, {42, "line"}, {"OnClientLogInfo(42,line)"}, false},
        {"event 1 ignored", 1, {"x"}, {}, false},
        {"event 4 ignored", 4, {1, "x"}, {}, false},
        {"event 11 ignored", 11, {1, "x"}, {}, false},
    };
    // A fresh rig per case keeps login state from one case out of the next.
    for (const auto &c : cases) {
        TRig rig;
        ASSERT_TRUE(rig.W->IsReady());
        // Clears whatever construction journaled, so only the fired event's effects are compared.
        rig.Journal.clear();
        // Hands the event number and arguments to the wrapper's sink the way the library would.
        rig.Lib->Fire(c.Event, c.Args);
        EXPECT_EQ(rig.Journal, c.Expected) << c.Name;
        EXPECT_EQ(rig.W->LoggedIn(), c.LoggedIn) << c.Name;
    }
}

TEST(TVLWrapper, WithoutHandlerEventsChangeNothingAndTracesAreDropped)
{
    // Built without a handler. The checks below show that events then neither change LoggedIn nor
    // answer a sharing ring.
    TRig rig(false);
    ASSERT_TRUE(rig.W->IsReady());
    // A code of 1 would log in with a handler; here LoggedIn stays false.
    rig.Lib->Fire(5, {"<S code=\"1\"/>"});
    EXPECT_FALSE(rig.W->LoggedIn());
    // A kind 1 ring (101) makes no AnswerCall, so the fake has only seen Advise.
    rig.Lib->Fire(9, {5, 400, 1, 101, "d"});
    EXPECT_EQ(rig.Lib->Methods(), QStringList{"Advise"});

    QString info;
    // Login's own success is what sets LoggedIn without a handler.
    ASSERT_TRUE(rig.W->Login("u", "p", 1, info));
    EXPECT_TRUE(rig.W->LoggedIn());
    // A -1 status does not log off here; only Logout below clears the state.
    rig.Lib->Fire(5, {"<S code=\"-1\"/>"});
    EXPECT_TRUE(rig.W->LoggedIn());
    rig.W->Logout();
    EXPECT_FALSE(rig.W->LoggedIn());
}

// The service's word that a folder changed reaches the session's listener, with or without an
// event handler; the same kind from a user, or flagged, reaches nothing.
TEST(TVLWrapper, FileSpaceChangesComeFromTheServiceAlone)
{
    // Kind 60 messages carry a folder name. Only id 0 with flag 0 reaches the listener, whether or
    // not a handler is set.
    const struct
    {
        const char *Name;
        bool WithHandler;
        QVariantList Args;
        QStringList Heard;
    } cases[] = {
        {"from the service", true, {0, 0, 60, 0, "Tavelo:\\@crewNet\\"}, {"Tavelo:\\@crewNet\\"}},
        {"without a handler", false, {0, 0, 60, 0, "Tavelo:\\a@b.it\\x\\"}, {"Tavelo:\\a@b.it\\x\\"}},
        {"from a user", true, {7, 0, 60, 0, "Tavelo:\\@crewNet\\"}, {}},
        {"flagged", true, {0, 0, 60, 1, "Tavelo:\\@crewNet\\"}, {}},
    };
    for (const auto &c : cases) {
        TRig rig(c.WithHandler);
        QStringList heard;
        // The listener captures heard by reference. That is valid because the rig and the list
        // both end with this loop pass.
        rig.W->SetFileSpaceListener([&heard](const QString &Folder) { heard << Folder; });
        rig.Journal.clear();
        rig.Lib->Fire(6, c.Args);
        EXPECT_EQ(heard, c.Heard) << c.Name;
        // The kind 60 message reaches neither chat handler, so once traces are filtered out no
        // call remains.
        EXPECT_EQ(rig.Calls(), QStringList()) << c.Name; // no handler call: not a chat or custom message
    }
}

TEST(TVLWrapper, OperationsCallTheLibraryWithTheirFillIns)
{
    // Op runs one wrapper method with an out text. Call is the single library call it must make,
    // with the wrapper's fill-ins.
    struct TOpCase
    {
        const char *Name;
        std::function<bool(TTVLWrapper &, QString &Out)> Op;
        QString Call;
    };
    // Fill-ins as expected here. Login adds a trailing 0, and NewCall inserts kind 0. AnswerCall
    // sends 1 with empty text, while HangUpCall and StopDS send -1. StartDS with true uses kind 1
    // and wraps the data in TVLDSSERVER and CUSTOMDATA tags. The e-mail forms pass id 0 and the
    // address as text. RemoveUser adds action -100. Messages use kind 0 or 50.
    const std::vector<TOpCase> cases = {
        {"Login", [](TTVLWrapper &W, QString &O) { return W.Login("anna", "pw", 3, O); }, "Login(anna,pw,3,0)"},
        {"UpdateStatus", [](TTVLWrapper &W, QString &) { return W.UpdateStatus(4); }, "UpdateStatus(4)"},
        {"UpdateData", [](TTVLWrapper &W, QString &) { return W.UpdateData("Nick", "desc"); }, "UpdateData(Nick,desc)"},
        {"GetUserInfoByName", [](TTVLWrapper &W, QString &O) { return W.GetUserInfoByName("bob", O); },
         "GetUserInfoByName(bob)"},
        {"GetUserInfoById", [](TTVLWrapper &W, QString &O) { return W.GetUserInfoById(12, O); }, "GetUserInfoById(12)"},
        {"NewCall", [](TTVLWrapper &W, QString &O) { return W.NewCall(12, O, "<AV/>"); }, "NewCall(12,0,<AV/>)"},
        {"AnswerCall", [](TTVLWrapper &W, QString &O) { return W.AnswerCall(300, O); }, "AnswerCall(300,1,)"},
        {"HangUpCall", [](TTVLWrapper &W, QString &) { return W.HangUpCall(300); }, "AnswerCall(300,-1,)"},
        {"StartDS", [](TTVLWrapper &W, QString &O) { return W.StartDS(12, O, "<D a=\"1\"/>", true); },
         "NewCall(12,1,<TVLDSSERVER></TVLDSSERVER><CUSTOMDATA><D a=\"1\"/></CUSTOMDATA>)"},
        {"StopDS", [](TTVLWrapper &W, QString &) { return W.StopDS(400); }, "AnswerCall(400,-1,)"},
        {"InviteUserByEmail", [](TTVLWrapper &W, QString &) { return W.InviteUserByEmail("a@b.it"); },
         "InviteUser(0,0,a@b.it)"},
        {"RemoveUserByEmail", [](TTVLWrapper &W, QString &) { return W.RemoveUserByEmail("a@b.it"); },
         "RemoveUser(0,0,-100,a@b.it)"},
        {"InviteUser", [](TTVLWrapper &W, QString &) { return W.InviteUser(12); }, "InviteUser(12,0,)"},
        {"RemoveUser", [](TTVLWrapper &W, QString &) { return W.RemoveUser(12); }, "RemoveUser(12,0,-100,)"},
        {"SendInstantMessage", [](TTVLWrapper &W, QString &) { return W.SendInstantMessage(12, "ciao"); },
         "SendMessage(12,0,ciao)"},
        {"SendCustomMessage", [](TTVLWrapper &W, QString &) { return W.SendCustomMessage(12, "<C/>"); },
         "SendMessage(12,50,<C/>)"},
    };
    for (const auto &c : cases) {
        // The library method is the text before "(", e.g. "AnswerCall(300,-1,)" gives
        // "AnswerCall", so HangUpCall and StopDS are scripted through AnswerCall.
        const QString method = c.Call.section('(', 0, 0);
        // Each operation runs once with the library succeeding and once failing; the wrapper's
        // return must mirror that result.
        for (bool result : {true, false}) {
            TRig rig;
            rig.Lib->Script(method, result, "<OUT/>");
            rig.Journal.clear();
            // "stale" marks operations that never touch the out text. If it changed, it must have
            // been cleared, then filled with "<OUT/>" only on success.
            QString out = "stale";
            EXPECT_EQ(c.Op(*rig.W, out), result) << c.Name;
            EXPECT_EQ(rig.Journal, QStringList{c.Call}) << c.Name;
            // An out text is emptied first and taken from the library only on success.
            if (out != "stale") {
                EXPECT_EQ(out, result ? "<OUT/>" : "") << c.Name;
            }
        }
        // The library's errors reach the caller unchanged.
        TRig rig;
        // The fake throws an Exception for this method; the wrapper lets it pass with its message
        // unchanged.
        rig.Lib->ScriptRaise(method, "library down");
        QString out;
        try {
            c.Op(*rig.W, out);
            ADD_FAILURE() << c.Name << " did not raise";
        } catch (const Exception &e) {
            EXPECT_EQ(e.Message(), "library down") << c.Name;
        }
    }
}

TEST(TVLWrapper, LogInStateFollowsLoginLogoutAndStatusLimits)
{
    TRig rig;
    QString info = "stale";
    // Statuses 0, 5 and -1 are refused by Login and UpdateStatus without any library call, while
    // 1, 3 and 4 pass elsewhere in this file. The refused Login still clears info.
    for (int bad : {0, 5, -1}) {
        EXPECT_FALSE(rig.W->Login("u", "p", bad, info));
        EXPECT_FALSE(rig.W->UpdateStatus(bad));
    }
    EXPECT_EQ(info, "");
    // Only the Advise from construction was made, which proves the refusals never reached the
    // library.
    EXPECT_EQ(rig.Lib->Methods(), QStringList{"Advise"});

    rig.Lib->Script("Login", true, "<TVLUSER/>");
    EXPECT_TRUE(rig.W->Login("u", "p", 1, info));
    EXPECT_EQ(info, "<TVLUSER/>");
    EXPECT_TRUE(rig.W->LoggedIn());
    // A refused status does not touch an existing login.
    EXPECT_FALSE(rig.W->Login("u", "p", 0, info));
    EXPECT_TRUE(rig.W->LoggedIn());
    rig.Lib->Script("Login", false);
    // A login the library rejects clears LoggedIn even though the wrapper was logged in before.
    EXPECT_FALSE(rig.W->Login("u", "p", 1, info));
    EXPECT_FALSE(rig.W->LoggedIn());

    rig.Lib->Script("Login", true);
    rig.W->Login("u", "p", 1, info);
    // A failing library Logout still leaves the wrapper logged out.
    rig.Lib->Script("Logout", false);
    rig.W->Logout();
    EXPECT_FALSE(rig.W->LoggedIn());
}

TEST(TVLWrapper, ContactsAreGluedAndStopAtTheFirstFailure)
{
    TRig rig;
    rig.Lib->Script("GetContactsPart1", true, "<TVLRELATION id=\"1\"/>");
    rig.Lib->Script("GetContactsPart2", true, "<TVLSUBSCRIPTION id=\"2\"/>");
    QString xml;
    ASSERT_TRUE(rig.W->RetrieveContacts(xml));
    // The two parts are concatenated in order inside one TVLCONTACTS element.
    EXPECT_EQ(xml, "<TVLCONTACTS><TVLRELATION id=\"1\"/><TVLSUBSCRIPTION id=\"2\"/></TVLCONTACTS>");
    // mid(1) skips the Advise made at construction. Both parts are requested with argument 0.
    EXPECT_EQ(rig.Lib->Trace().mid(1), (QStringList{"GetContactsPart1(0)", "GetContactsPart2(0)"}));

    for (const char *failing : {"GetContactsPart1", "GetContactsPart2"}) {
        TRig r;
        // The failing part returns text, yet out must come back empty, and nothing is asked after
        // the failure.
        r.Lib->Script(failing, false, "<PART/>");
        QString out = "stale";
        EXPECT_FALSE(r.W->RetrieveContacts(out)) << failing;
        EXPECT_EQ(out, "") << failing;
        // When part 1 fails, it is the last method called, so part 2 was never requested.
        EXPECT_EQ(r.Lib->Methods().constLast(), failing);
    }
}

TEST(TVLWrapper, DirectSharingFormIsRefusedWithoutCallingAnything)
{
    TRig rig;
    QString info = "stale";
    // StartDS with false is refused before any library call, and the out text is still cleared.
    EXPECT_FALSE(rig.W->StartDS(12, info, "<D/>", false));
    EXPECT_EQ(info, "");
    EXPECT_EQ(rig.Lib->Methods(), QStringList{"Advise"});
}

TEST(TVLWrapper, RingingSharingCallFromThePeerIsAnsweredBeforeTheHandlerRuns)
{
    // The peer of a call this client placed.
    {
        TRig rig;
        // The NewCall answer carries a call_id, but the peer tracked below is the id the call was
        // placed to (5).
        rig.Lib->Script("NewCall", true, "<TVLCALL call_id=\"77\" call_uid=\"AB-1\"/>");
        QString info;
        ASSERT_TRUE(rig.W->NewCall(5, info, "<AV/>"));
        // A kind 1 ring (101) from peer 5 is answered with AnswerCall(900,1,text) before
        // OnStartDesktopSharing is called.
        rig.Lib->Fire(9, {5, 900, 1, 101, "<DS a=\"1\"/>"});
        EXPECT_EQ(rig.Calls(), (QStringList{"NewCall(5,0,<AV/>)", "AnswerCall(900,1,<DS a=\"1\"/>)",
                                             "OnStartDesktopSharing(900,<DS a=\"1\"/>)"}));
    }
    // The peer of a call this client answered; the answer's failure does not stop the handler.
    {
        TRig rig;
        // An incoming ring from 6 that is then answered makes 6 the current call's peer.
        rig.Lib->Fire(9, {6, 300, 0, 101, "c"});
        QString info;
        ASSERT_TRUE(rig.W->AnswerCall(300, info));
        // The peer comes from the first argument of the ringing event, once AnswerCall has
        // succeeded for that call id.
        EXPECT_EQ(rig.W->CurrentCallPeer(), 6);
        // The automatic answer below fails, yet the sharing handler is still called after it.
        rig.Lib->Script("AnswerCall", false);
        rig.Lib->Fire(9, {6, 901, 1, 101, "d"});
        EXPECT_EQ(rig.Calls(), (QStringList{"OnIncomingCall(300,c)", "AnswerCall(300,1,)", "AnswerCall(901,1,d)",
                                             "OnStartDesktopSharing(901,d)"}));
    }
}

TEST(TVLWrapper, SharingCallFromAnyoneButTheCallsPeerIsHungUp)
{
    // Before sets up some call history; afterwards a sharing ring from peer 5 must be refused.
    struct TCase
    {
        const char *Name;
        std::function<void(TRig &)> Before;
    };
    // In each case below, no call with peer 5 is current. It never began, rang without being
    // answered, ended, was hung up by its id, or was ended by events for peer 5 under an id the
    // wrapper was not given.
    const std::vector<TCase> cases = {
        {"no call at all", [](TRig &) {}},
        {"a call with someone else",
         [](TRig &R) {
             QString i;
             R.W->NewCall(6, i, "");
         }},
        {"a call that only rang",
         [](TRig &R) { R.Lib->Fire(9, {5, 300, 0, 101, "c"}); }},
        {"a call that ended",
         [](TRig &R) {
             QString i;
             R.Lib->Fire(9, {5, 300, 0, 101, "c"});
             R.W->AnswerCall(300, i);
             R.Lib->Fire(9, {5, 300, 0, -100, "c"});
         }},
        {"a call hung up",
         [](TRig &R) {
             QString i;
             R.Lib->Script("NewCall", true, "<TVLCALL call_id=\"77\"/>");
             R.W->NewCall(5, i, "");
             R.W->HangUpCall(77);
         }},
        {"a placed call refused before its id was known",
         [](TRig &R) {
             // NewCall is unscripted here, so no call_id is scripted; the end event names the peer
             // and an id of its own.
             QString i;
             R.W->NewCall(5, i, "");
             R.Lib->Fire(9, {5, 78, 0, -100, "c"});
         }},
        {"a call the peer ended after it was answered",
         [](TRig &R) {
             QString i;
             R.W->NewCall(5, i, "");
             R.Lib->Fire(9, {5, 78, 0, 1, "c"});
             R.Lib->Fire(9, {5, 78, 0, -101, "c"});
         }},
    };
    for (const auto &c : cases) {
        TRig rig;
        c.Before(rig);
        rig.Journal.clear();
        // A ring from 5 that is not the current call's peer is answered with -1, and the handler
        // hears nothing of it.
        rig.Lib->Fire(9, {5, 900, 1, 101, "d"});
        EXPECT_EQ(rig.Journal, QStringList{"AnswerCall(900,-1,)"}) << c.Name;
    }
}

TEST(TVLWrapper, NotReadyWrapperCallsNothing)
{
    // A failed Advise leaves this wrapper not ready even though it has a library.
    TRig noSink(true, false);
    // A wrapper with no library at all must act the same way.
    TTVLWrapper noLibrary(&noSink.Handler, nullptr);
    for (TTVLWrapper *w : {noSink.W.get(), &noLibrary}) {
        EXPECT_FALSE(w->IsReady());
        QString out = "stale";
        EXPECT_FALSE(w->Login("u", "p", 1, out));
        // Out texts are cleared even when the wrapper refuses to do anything.
        EXPECT_EQ(out, "");
        out = "stale";
        EXPECT_FALSE(w->GetUserInfoByName("u", out));
        EXPECT_EQ(out, "");
        out = "stale";
        EXPECT_FALSE(w->NewCall(1, out, ""));
        EXPECT_EQ(out, "");
        out = "stale";
        EXPECT_FALSE(w->RetrieveContacts(out));
        EXPECT_EQ(out, "");
        EXPECT_FALSE(w->GetUserInfoById(1, out));
        EXPECT_FALSE(w->AnswerCall(1, out));
        EXPECT_FALSE(w->StartDS(1, out, "", true));
        EXPECT_FALSE(w->Logout());
        EXPECT_FALSE(w->UpdateStatus(1));
        EXPECT_FALSE(w->UpdateData("a", "b"));
        EXPECT_FALSE(w->HangUpCall(1));
        EXPECT_FALSE(w->StopDS(1));
        EXPECT_FALSE(w->InviteUser(1));
        EXPECT_FALSE(w->RemoveUser(1));
        EXPECT_FALSE(w->InviteUserByEmail("a@b.it"));
        EXPECT_FALSE(w->RemoveUserByEmail("a@b.it"));
        EXPECT_FALSE(w->SendInstantMessage(1, "x"));
        EXPECT_FALSE(w->SendCustomMessage(1, "x"));
        EXPECT_FALSE(w->udpStartListener(0));
        EXPECT_FALSE(w->udpSendData("127.0.0.1", 9, "x"));
        // The relay command and the log call must return quietly without reaching the library or
        // the handler.
        w->ExecuteUdpCommand(103, "");
        w->Log(1, "dropped");
        EXPECT_FALSE(w->LoggedIn());
    }
    // The one Advise attempt at construction is the only library method either wrapper called.
    EXPECT_EQ(noSink.Lib->Methods(), QStringList{"Advise"});
    // The handler heard nothing, not even the Log(1, ...) line.
    EXPECT_TRUE(noSink.Journal.isEmpty());
}

TEST(TVLWrapper, ErrorInsideAnEventIsReportedWithCode98)
{
    {
        TRig rig;
        rig.Handler.RaiseIn = "OnIncomingMessage";
        rig.Journal.clear();
        // Handler errors are caught inside the delivery. The report is a code 98 trace naming the
        // event number, here 6.
        rig.Lib->Fire(6, {7, 0, 0, 0, "hi"});
        EXPECT_EQ(rig.Journal, (QStringList{"OnClientLogInfo(10,[MSGNOTIFICATION][7][0][0][0][hi])",
                                             "OnIncomingMessage(7,hi)",
                                             "OnClientLogInfo(98,TVLComEvent (6) EXCEPTION: boom in OnIncomingMessage)"}));
    }
    {
        // The library raising inside the answer of a sharing call.
        TRig rig;
        // Placing a call to 5 makes the sharing ring from 5 below trigger an automatic answer.
        rig.Lib->Script("NewCall", true, "<C call_id=\"1\"/>");
        QString i;
        rig.W->NewCall(5, i, "");
        // The raising AnswerCall is still journaled, then reported as code 98 for event 9.
        rig.Lib->ScriptRaise("AnswerCall", "no line");
        rig.Journal.clear();
        rig.Lib->Fire(9, {5, 900, 1, 101, "d"});
        EXPECT_EQ(rig.Journal, (QStringList{"AnswerCall(900,1,d)", "OnClientLogInfo(98,TVLComEvent (9) EXCEPTION: no line)"}));
    }
    {
        // The report itself fails: the delivery still ends quietly.
        TRig rig;
        // A user status event writes no trace, so with OnClientLogInfo set to raise, the event
        // still reaches its handler as usual.
        rig.Handler.RaiseIn = "OnClientLogInfo";
        rig.Journal.clear();
        rig.Lib->Fire(7, {5, 0, 0, "x"});
        EXPECT_EQ(rig.Journal, QStringList{"OnUserStatusChange(5,x)"});
        // When the handler itself raises, the code 98 report names event 7 and the handler's
        // message.
        rig.Handler.RaiseIn = "OnUserStatusChange";
        rig.Journal.clear();
        rig.Lib->Fire(7, {5, 0, 0, "x"});
        EXPECT_EQ(rig.Journal, (QStringList{"OnUserStatusChange(5,x)",
                                             "OnClientLogInfo(98,TVLComEvent (7) EXCEPTION: boom in OnUserStatusChange)"}));
    }
}

// Tests the event sink directly. DoInvoke rethrows a handler error; Deliver, the library's entry
// point, lets nothing out.
TEST(TVLComEvents, ErrorsRaisedByTheSinkNameBothFailures)
{
    struct TCase
    {
        const char *Name;
        bool WithLog;
        bool LogRaises;
        QString Raised;
        QStringList Logged;
    };
    // Without OnLog the error is rethrown with its prefix. With OnLog it is first logged as code
    // 98. If logging raises too, both messages are joined with " **** " under a FAILED prefix.
    const std::vector<TCase> cases = {
        {"no log callback", false, false, "TVLComEvent EXCEPTION: first", {}},
        {"reported", true, false, "TVLComEvent EXCEPTION: first", {"98:TVLComEvent (3) EXCEPTION: first"}},
        {"report fails", true, true, "TVLComEvent Exception Notification FAILED: first **** second",
         {"98:TVLComEvent (3) EXCEPTION: first"}},
    };
    for (const auto &c : cases) {
        TITVLEventSourceEvents sink;
        QStringList logged;
        // Event 3 is the one sent below, so its handler raises "first" every time.
        sink.OnEvent3 = [](int, const QString &) { throw Exception("first"); };
        if (c.WithLog)
            sink.OnLog = [&](int Code, const QString &T) {
                logged << QString::number(Code) + ":" + T;
                if (c.LogRaises)
                    throw Exception("second");
            };
        try {
            sink.DoInvoke(TComEventData(3, {1, "x"}));
            ADD_FAILURE() << c.Name;
        } catch (const Exception &e) {
            EXPECT_EQ(e.Message(), c.Raised) << c.Name;
        }
        EXPECT_EQ(logged, c.Logged) << c.Name;
        // Delivered by the library, nothing leaves.
        EXPECT_NO_THROW(sink.Deliver(3, {1, "x"})) << c.Name;
    }
}

TEST(TVLComEvents, ArgumentsReadByPositionAndType)
{
    // The six arguments are an int, a string, a 64-bit value, a double, a null and an unsigned
    // int.
    const TComEventData d(6, {7, QString("t"), qlonglong(0x100000005LL), 2.5, QVariant(), uint(0xFFFFFFFFu)});
    struct TCase
    {
        int Pos;
        int Int;
        QString Text;
    };
    // Ints read only from integer types. 0x100000005 gives its low 32 bits, 5, and 0xFFFFFFFF
    // gives -1. The string, the double and the null give 0, and so do positions 6 and -1, which
    // are out of range. Text reads only from the string at 1; every other position gives "".
    const std::vector<TCase> cases = {
        {0, 7, ""}, {1, 0, "t"}, {2, 5, ""}, {3, 0, ""}, {4, 0, ""}, {5, -1, ""}, {6, 0, ""}, {-1, 0, ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(d.GetArgInteger(c.Pos), c.Int) << c.Pos;
        EXPECT_EQ(d.GetArgString(c.Pos), c.Text) << c.Pos;
    }
    // An event without arguments reads as empty text rather than failing.
    const TComEventData empty(5, {});
    EXPECT_EQ(empty.GetArgString(0), "");
}

TEST(TVLComEvents, ConnectFailureSaysUnableToConnect)
{
    FakeTVLClient lib;
    lib.AdviseResult = false;
    TITVLEventSourceEvents sink;
    try {
        sink.Connect(&lib);
        ADD_FAILURE();
    } catch (const Exception &e) {
        // The failure message starts with "Unable to connect." and a carriage return, and the sink
        // is left unconnected.
        EXPECT_TRUE(e.Message().startsWith("Unable to connect.\r")) << e.Message().toStdString();
    }
    EXPECT_FALSE(sink.IsConnected());

    lib.AdviseResult = true;
    sink.Connect(&lib);
    EXPECT_TRUE(sink.IsConnected());
    // A successful Connect registers this sink with the library.
    EXPECT_EQ(lib.Sink, &sink);
    // A new connection disconnects first.
    sink.Connect(&lib);
    // The first Advise is the failed one. Reconnecting an already connected sink calls Unadvise
    // before the new Advise.
    EXPECT_EQ(lib.Methods(), (QStringList{"Advise", "Advise", "Unadvise", "Advise"}));
}

TEST(TVLWrapper, DestructionLogsOutAndDisconnectsEvenWhenLogoutFails)
{
    for (bool raise : {false, true}) {
        QStringList journal;
        auto lib = std::make_unique<FakeTVLClient>();
        FakeTVLClient *raw = lib.get();
        if (raise)
            raw->ScriptRaise("Logout", "gone");
        // This observer records only method names. Its journal shows Logout as the one call it saw
        // during destruction.
        raw->Observer = [&](const TFakeTVLCall &C) { journal << C.Method; };
        auto w = std::make_unique<TTVLWrapper>(nullptr, std::move(lib));
        ASSERT_TRUE(w->IsReady());
        // Destroying the wrapper must not throw, even when the fake raises in Logout.
        EXPECT_NO_THROW(w.reset()) << raise;
        EXPECT_EQ(journal, QStringList{"Logout"}) << raise;
    }
}

TEST(TVLWrapper, RelayCommandsComeAsKind10MessagesAndAnswerTheLibrary)
{
    TRig rig;
    // Outside a call the library's relay commands are not carried out, but for the stop.
    const auto first = rig.Lib->Trace().size();
    // Relay commands arrive as kind 10 messages whose first argument is the command number, here
    // 100.
    rig.Lib->Fire(6, {100, 0, 10, 0, "0"});
    rig.Lib->Fire(6, {101, 0, 10, 0, "127.0.0.1|9|x"});
    EXPECT_EQ(rig.Lib->Trace().size(), first) << rig.Lib->Trace().join(' ').toStdString();
    // Command 103 is answered even with no call and no listener: SendMessage(103,10,) with empty
    // text.
    rig.Lib->Fire(6, {103, 0, 10, 0, ""});
    EXPECT_EQ(rig.Lib->Trace().mid(first), QStringList{"SendMessage(103,10,)"});

    // In a call this client placed.
    rig.Lib->Script("NewCall", true, "<TVLCALL call_id=\"77\" call_uid=\"AB-1\"/>");
    QString info;
    ASSERT_TRUE(rig.W->NewCall(5, info, QString()));
    rig.Journal.clear();
    // Inside a call, 100 starts a UDP listener and replies with its port in brackets, e.g.
    // "[51234]".
    rig.Lib->Fire(6, {100, 0, 10, 0, "0"});
    const QStringList calls = rig.Lib->Trace();
    const QRegularExpression started(R"(^SendMessage\(100,10,\[(\d+)\]\)$)");
    const auto m = started.match(calls.constLast());
    ASSERT_TRUE(m.hasMatch()) << calls.constLast().toStdString();
    const int port = m.captured(1).toInt();
    // The listener's port is expected between 50000 and 64999, inclusive.
    EXPECT_GE(port, 50000);
    EXPECT_LE(port, 64999);
    EXPECT_TRUE(rig.Journal.contains(QString("OnClientLogInfo(100,UDP Listener started - Listening Port: %1)").arg(port)));

    // Data handed back as if it had arrived: a payload keeps its "|".
    rig.Lib->Fire(6, {102, 0, 10, 0, "127.0.0.1|7000|a|b"});
    EXPECT_EQ(rig.Lib->Trace().constLast(), "SendMessage(102,10,a|b)");

    // The probe goes to the peer that the library names, from the listener's port; what comes
    // back from that peer is reported, what comes from a stranger is not.
    QUdpSocket peer, stranger;
    ASSERT_TRUE(peer.bind(QHostAddress::LocalHost, 0));
    ASSERT_TRUE(stranger.bind(QHostAddress::LocalHost, 0));
    // 101 sends the text after the second "|" to that address and port, then replies
    // "[address][port][OK]text".
    rig.Lib->Fire(6, {101, 0, 10, 0, QString("127.0.0.1|%1|TVLPROBE 1").arg(peer.localPort())});
    EXPECT_EQ(rig.Lib->Trace().constLast(), QString("SendMessage(101,10,[127.0.0.1][%1][OK]TVLPROBE 1)").arg(peer.localPort()));
    ASSERT_TRUE(WaitUntil([&] { return peer.hasPendingDatagrams(); }, 5000));
    const QNetworkDatagram probe = peer.receiveDatagram();
    EXPECT_EQ(probe.data(), "TVLPROBE 1");
    // The probe leaves from the listener's own port, so the peer can answer to it.
    EXPECT_EQ(probe.senderPort(), port);
    const auto sent = rig.Lib->Calls.size();
    // The stranger writes first, so a report of its datagram would show up ahead of the peer's.
    stranger.writeDatagram("TVLPROBE 2", QHostAddress::LocalHost, quint16(port));
    peer.writeDatagram("TVLPROBE 3", QHostAddress::LocalHost, quint16(port));
    // Waits until the peer's datagram has produced a library call. processEvents then lets any
    // further pending datagram be handled before the check.
    ASSERT_TRUE(WaitUntil([&] { return rig.Lib->Calls.size() > sent; }, 5000));
    QCoreApplication::processEvents();
    // Only the peer's datagram is relayed, as SendMessage(102,10,data) plus a log line with its
    // sender.
    EXPECT_EQ(rig.Lib->Trace().mid(sent), QStringList{"SendMessage(102,10,TVLPROBE 3)"});
    EXPECT_TRUE(rig.Journal.contains(QString("OnClientLogInfo(102,UDP Incoming Data - 127.0.0.1 [%1] - TVLPROBE 3)").arg(peer.localPort())));

    // 103 stops the listener, answers, and logs "UDP Listener stopped".
    rig.Lib->Fire(6, {103, 0, 10, 0, ""});
    EXPECT_EQ(rig.Lib->Trace().constLast(), "SendMessage(103,10,)");
    EXPECT_EQ(rig.Journal.constLast(), "SendMessage(103,10,)");
    EXPECT_TRUE(rig.Journal.contains("OnClientLogInfo(103,UDP Listener stopped)"));
    // the port is free again
    QUdpSocket again;
    // Binding the same port on all IPv4 addresses works only once the listener has released it.
    EXPECT_TRUE(again.bind(QHostAddress::AnyIPv4, quint16(port)));

    // A flagged relay message is not carried out.
    const auto before = rig.Lib->Calls.size();
    // With flag 1 the relay message is neither carried out nor answered.
    rig.Lib->Fire(6, {103, 0, 10, 1, ""});
    EXPECT_EQ(rig.Lib->Calls.size(), before);
}
