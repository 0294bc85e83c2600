// The session against the stand-in service over HTTP: log-on with every step, its failure
// paths, log-off and the automatic log-on, with the dialogs scripted.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "../core/FakeHttpServer.h"
#include "../core/FakeTVLClient.h"
#include "SessionTestSupport.h"
#include "TVLWrapper.h"
#include "TestSupport.h"

using namespace servicetest;

namespace {

// The box text expected whenever the media step of the log-on fails.
const QString CrewLiveFailed = QStringLiteral(
    "Si è verificato un problema durante la connessione ai servizi @crewLive. Verrà visualizzata una pagina per la "
    "risoluzione del problema!");

class SessionTest : public SessionFixture
{
protected:
    void SetUpService() override
    {
        SessionFixture::SetUpService();
        if (HasFailure())
            return;
        CreateSession();
    }

    // The sessions the service holds open.
    int OpenSessions() { return Sql(QStringLiteral("SELECT COUNT(*) FROM sessions")).value(0).value(0).toInt(); }

    // The automatic log-on with Anna's stored credentials against a media library that fails,
    // run by its own timer until Attempts (the media log-ons so far) reaches 1, then for two
    // more of its ticks. Were the log-on dialog shown, it would be confirmed with the same
    // credentials, as a person would.
    void AutomaticLogOnAgainstAFailingLibrary(const std::function<int()> &Attempts)
    {
        // Ten confirming answers are queued so that a dialog, if shown, would log on. The later
        // check that no dialog appeared is what matters.
        StoredUser = QStringLiteral("anna@example.it");
        StoredPassword = QStringLiteral("pw-anna");
        for (int i = 0; i < 10; ++i)
            Answers.push_back({true, StoredUser, StoredPassword});
        int called = 0;
        Session->StartLogOn(tPAutoLogOn, [&] { ++called; });
        // Waits up to 10 s for the first attempt. The always-false wait is then a plain 2.5 s
        // pause, letting the timer tick again while the count must stay at 1.
        ASSERT_TRUE(WaitUntil([&] { return Attempts() >= 1; }, 10000));
        WaitUntil([] { return false; }, 2500);
        EXPECT_EQ(Attempts(), 1);
        EXPECT_EQ(Boxes.Texts().count(CrewLiveFailed), 1) << Boxes.Texts().join('|').toStdString();
        EXPECT_EQ(DialogsShown, 0);
        EXPECT_TRUE(Session->MediaLogOnFailed());
        EXPECT_FALSE(Session->TimerAutomaticLogOn.isActive());
        EXPECT_FALSE(Session->IsConnected());
        // The callback never runs, because the log-on never succeeded.
        EXPECT_EQ(called, 0);
        // The service's session was logged off again.
        EXPECT_EQ(OpenSessions(), 0);
        // The single failure put exactly one line in the service's error log.
        EXPECT_EQ(Sql(QStringLiteral("SELECT COUNT(*) FROM error_log")).value(0).value(0).toInt(), 1);
    }
};

// Sessions made with the scripted media library (Fake, the last one made).
class SessionFakeLibraryTest : public SessionTest
{
protected:
    void SetUpService() override
    {
        // The factory remembers the last client it made in `Fake`. `SessionTest::SetUpService`
        // creates the session, which makes a client, so `Fake` is set by the time of the check.
        SetTVLClientFactory([this] {
            auto c = std::make_unique<FakeTVLClient>();
            Fake = c.get();
            return c;
        });
        SessionTest::SetUpService();
        if (!HasFailure())
            ASSERT_NE(Fake, nullptr);
    }

    void TearDown() override
    {
        // The session goes before the factory is cleared and before the fixture's own teardown.
        Session.reset();
        SetTVLClientFactory({});
        SessionTest::TearDown();
    }

    // The number of Login calls the scripted library has recorded so far.
    int LogIns() const { return int(Fake->Methods().count(QStringLiteral("Login"))); }

    FakeTVLClient *Fake = nullptr;
};

TEST_F(SessionTest, CreationBuildsTheEndpointAndRefusesABadUrl)
{
    // The endpoint is the base URL plus a fixed path.
    EXPECT_EQ(Session->EndPointURL(), BaseUrl() + QStringLiteral("/Tavelo_SERVER.dll/soap/ITavelo"));
    // In milliseconds: the keep-alive every 10 minutes and the read-only timer every 2 minutes.
    // The keep-alive is not running before a log-on.
    EXPECT_EQ(Session->TimerUserInLine.interval(), 600000);
    EXPECT_EQ(Session->TimerReadOnly.interval(), 120000);
    EXPECT_FALSE(Session->TimerUserInLine.isActive());
    try {
        TDMClientTVLO bad(Prg.get(), QStringLiteral("ftp:nowhere"), TDMPrg::ProgramAppInfo(), nullptr);
        FAIL() << "no exception";
    } catch (const Exception &e) {
        // The message ends with two "\r" and then the rejected URL.
        EXPECT_EQ(e.Message(), QStringLiteral("L'Url configurato NON è corretto!\r\rftp:nowhere"));
    }
}

TEST_F(SessionTest, MessageKindsPickCaptionAndIcon)
{
    const struct
    {
        TCommandMessageKind Kind;
        QString Caption;
        unsigned Icon;
    } cases[] = {{cmkWarning, "ATTENZIONE", MB_ICONWARNING},
                 {cmkError, "ERRORE", MB_ICONERROR},
                 {cmkInformation, "ATTENZIONE", MB_ICONINFORMATION},
                 {cmkConfirmation, "ATTENZIONE", MB_ICONINFORMATION},
                 {cmkCustom, "ATTENZIONE", MB_ICONINFORMATION}};
    for (const auto &c : cases) {
        Boxes.Boxes.clear();
        Session->ShowCommandMessage(QStringLiteral("testo"), c.Kind);
        ASSERT_EQ(Boxes.Boxes.size(), 1u);
        EXPECT_EQ(Boxes.Boxes[0].Caption, c.Caption);
        EXPECT_EQ(Boxes.Boxes[0].Flags & MB_ICONMASK, c.Icon);
        EXPECT_EQ(Boxes.Boxes[0].Flags & (MB_TASKMODAL | MB_TOPMOST), MB_TASKMODAL | MB_TOPMOST);
    }
    Boxes.Boxes.clear();
    // An empty text shows no box at all.
    Session->ShowCommandMessage(QString(), cmkError);
    EXPECT_TRUE(Boxes.Boxes.empty());
}

TEST_F(SessionTest, LogOnRunsEveryStepThenLogOffDisconnects)
{
    // With no user or password given and the dialog allowed, the queued answer supplies the
    // credentials.
    Answers.push_back({true, QStringLiteral("anna@example.it"), QStringLiteral("pw-anna")});
    ASSERT_TRUE(Session->LogOn(QString(), QString(), true, QString())) << Boxes.Texts().join('|').toStdString();
    EXPECT_TRUE(Session->IsConnected());
    EXPECT_FALSE(Session->IsAdmin());
    EXPECT_TRUE(Session->TimerUserInLine.isActive());
    EXPECT_EQ(Sounds, QStringList{QStringLiteral("Connected.wav")});
    EXPECT_EQ(TermsShown.size(), 1);
    EXPECT_FALSE(Session->TermsRefused());
    EXPECT_EQ(Session->Password(), QStringLiteral("pw-anna"));
    // All state flags are back to 0 once the log-on finishes.
    EXPECT_EQ(Session->StateFlags(), 0u);
    // One wait text per step, in the order the log-on runs them.
    EXPECT_EQ(Side.Texts, (QStringList{"Connessione a Tavelo: Verifica connessione ad internet in corso ...",
                                       "Controllo versione in corso ...", "Autenticazione in corso ...",
                                       "Connessione @crewLive in corso ...", "Controllo licenza d'uso in corso ...",
                                       "Caricamento rubrica in corso ...", "Caricamento servizi QUISMA in corso ..."}));
    EXPECT_GE(Side.Hidden, 1);
    EXPECT_FALSE(Session->AuthInfo().IsOprtrQUISMA);

    // The keep-alive keeps the session.
    Session->UserInLine();
    EXPECT_TRUE(Session->IsConnected());

    Sounds.clear();
    EXPECT_TRUE(Session->LogOff());
    EXPECT_FALSE(Session->IsConnected());
    // Log-off also logs the media wrapper out.
    EXPECT_FALSE(Session->Wrapper()->LoggedIn());
    EXPECT_FALSE(Session->TimerUserInLine.isActive());
    EXPECT_EQ(Sounds, QStringList{QStringLiteral("Disconnect.wav")});

    // A second log-on finds the terms accepted.
    TermsShown.clear();
    // The terms were accepted on the first log-on, so they are not shown again.
    EXPECT_TRUE(Session->LogOn(QStringLiteral("anna@example.it"), QStringLiteral("pw-anna"), false, QString()));
    EXPECT_TRUE(TermsShown.isEmpty());
}

TEST_F(SessionTest, ViewTermsShowsTheServicesDocumentReadOnly)
{
    QStringList read;
    // Records the address instead of opening a window.
    SessionWindows().ShowTermsReadOnly = [&](const QString &Url) {
        read << Url;
        return true;
    };
    ASSERT_TRUE(Session->LogOn(QStringLiteral("anna@example.it"), QStringLiteral("pw-anna"), false, QString()));
    Boxes.Boxes.clear();
    Session->ViewTerms();
    ASSERT_EQ(read.size(), 1);
    EXPECT_TRUE(read[0].endsWith(QStringLiteral("/LicenzaUso/CondizioniUso.rtf"))) << read[0].toStdString();
    EXPECT_TRUE(Boxes.Boxes.empty());

    // Without a session the service gives no address: the reading failure is said.
    ASSERT_TRUE(Session->LogOff());
    read.clear();
    Boxes.Boxes.clear();
    // With no session the view fails, opens nothing and shows a box.
    EXPECT_FALSE(Session->ViewTerms());
    EXPECT_TRUE(read.isEmpty());
    EXPECT_FALSE(Boxes.Boxes.empty());
}

TEST_F(SessionTest, FailedLogOffKeepsTheKeepAliveOfAConnectedSession)
{
    ASSERT_TRUE(Session->LogOn(QStringLiteral("anna@example.it"), QStringLiteral("pw-anna"), false, QString()));
    // With the service stopped, log-off fails. The key, the connection, the keep-alive and the
    // silence all stay as they were.
    StopService();
    Sounds.clear();
    EXPECT_FALSE(Session->LogOff());
    EXPECT_TRUE(Sounds.isEmpty());
    EXPECT_FALSE(Session->AuthInfo().AuthKey.isEmpty());
    ASSERT_TRUE(Session->IsConnected());
    EXPECT_TRUE(Session->TimerUserInLine.isActive());
}

TEST_F(SessionTest, LogOffWithoutKeySendsNothingAndPlaysNothing)
{
    // With no auth key, log-off succeeds without a call. The wait window is never shown.
    EXPECT_TRUE(Session->LogOff());
    EXPECT_TRUE(Sounds.isEmpty());
    EXPECT_TRUE(Boxes.Boxes.empty());
    EXPECT_EQ(Side.Shown, 0);
}

TEST_F(SessionTest, WrongPasswordAsksAgainWithWhatWasTyped)
{
    Answers.push_back({true, QStringLiteral("anna@example.it"), QStringLiteral("sbagliata")});
    Answers.push_back({true, QStringLiteral("anna@example.it"), QStringLiteral("pw-anna")});
    EXPECT_TRUE(Session->LogOn(QString(), QString(), true, QString()));
    // Each entry is "user/password" as the dialog was filled in: empty the first time, then the
    // wrong password as typed.
    EXPECT_EQ(DialogShownWith, (QStringList{"/", "anna@example.it/sbagliata"}));
    EXPECT_TRUE(Session->IsConnected());
    EXPECT_FALSE(Session->LogOnCancelled());
}

TEST_F(SessionTest, RefusedAuthenticationWithoutDialogReturnsFalse)
{
    EXPECT_FALSE(Session->LogOn(QStringLiteral("anna@example.it"), QStringLiteral("sbagliata"), false, QString()));
    EXPECT_FALSE(Session->IsConnected());
    EXPECT_TRUE(DialogShownWith.isEmpty());
    EXPECT_FALSE(Session->TimerUserInLine.isActive());
    EXPECT_TRUE(Sounds.isEmpty());
}

TEST_F(SessionTest, CancelSendsNothingAndSetsTheFlag)
{
    // A cancelled dialog: no call is made and the wait window never appears.
    Answers.push_back({false, {}, {}});
    EXPECT_FALSE(Session->LogOn(QString(), QString(), true, QString()));
    EXPECT_TRUE(Session->LogOnCancelled());
    EXPECT_EQ(Side.Shown, 0);
    EXPECT_EQ(Session->StateFlags(), 0u);
    EXPECT_EQ(DialogShownWith.size(), 1);
}

TEST_F(SessionTest, TermsRefusedLogsOffAgain)
{
    // The terms are refused. Two answers are queued, but only the first is used.
    AcceptTerms = false;
    Answers.push_back({true, QStringLiteral("anna@example.it"), QStringLiteral("pw-anna")});
    Answers.push_back({true, QStringLiteral("anna@example.it"), QStringLiteral("pw-anna")});
    EXPECT_FALSE(Session->LogOn(QString(), QString(), true, QString()));
    EXPECT_EQ(TermsShown.size(), 1);
    EXPECT_TRUE(Session->TermsRefused());
    EXPECT_FALSE(Session->IsConnected());
    EXPECT_FALSE(Session->Wrapper()->LoggedIn());
    // Refused terms never bring the dialog back.
    EXPECT_EQ(DialogShownWith.size(), 1);
    EXPECT_FALSE(Session->TimerUserInLine.isActive());
    EXPECT_EQ(Session->StateFlags(), 0u);
}

TEST_F(SessionTest, NoIntegrityKeyIsSaidBeforeAnyCall)
{
    // Each value written to the setting must be refused before any call, with one box and no wait
    // window.
    const QStringList bad = {QString(), QStringLiteral("00112233445566778899aabbccddeeff"), QStringLiteral("XYZ")};
    for (const QString &key : bad) {
        RegWriteString(HKEY_CURRENT_USER, KeyTaveloVersion, QStringLiteral("ChiaveIntegrita"), key);
        Boxes.Boxes.clear();
        // A fresh session each time, made after the setting is written.
        auto s = std::make_unique<TDMClientTVLO>(Prg.get(), BaseUrl(), TDMPrg::ProgramAppInfo(), nullptr);
        EXPECT_FALSE(s->LogOn(QStringLiteral("anna@example.it"), QStringLiteral("pw-anna"), false, QString()));
        EXPECT_EQ(Boxes.Boxes.size(), 1u);
        EXPECT_EQ(Side.Shown, 0);
    }
}

TEST_F(SessionTest, AutomaticLogOnWithStoredCredentialsCallsBackOnce)
{
    StoredUser = QStringLiteral("anna@example.it");
    StoredPassword = QStringLiteral("pw-anna");
    int called = 0;
    // `StartLogOn` starts the timer. The test runs one tick itself instead of waiting for it.
    Session->StartLogOn(tPAutoLogOn, [&] { ++called; });
    EXPECT_TRUE(Session->TimerAutomaticLogOn.isActive());
    Session->AutomaticLogOnTick();
    EXPECT_TRUE(Session->IsConnected());
    EXPECT_TRUE(DialogShownWith.isEmpty());
    EXPECT_EQ(called, 1);
    EXPECT_FALSE(Session->TimerAutomaticLogOn.isActive());
}

TEST_F(SessionTest, AutomaticLogOnWithoutCredentialsShowsTheDialogOnce)
{
    // With no stored credentials and no answer queued, the dialog shows once and ends as
    // cancelled, which also stops the timer.
    Session->StartLogOn(tPAutoLogOn, {});
    Session->AutomaticLogOnTick();
    EXPECT_EQ(DialogShownWith.size(), 1);
    EXPECT_TRUE(Session->LogOnCancelled());
    EXPECT_FALSE(Session->TimerAutomaticLogOn.isActive());
}

TEST_F(SessionTest, MediaLibraryFailureLogsTheServiceOffAgain)
{
    // Nothing listens on the hub's address any more.
    const quint16 hub = Service->HubPort();
    // The hub address points at a closed port. It is put back right after the log-on.
    SetTVLHubAddress(QStringLiteral("127.0.0.1"), TFakeHttpServer::ClosedPort());
    EXPECT_FALSE(Session->LogOn(QStringLiteral("anna@example.it"), QStringLiteral("pw-anna"), false, QString()));
    SetTVLHubAddress(QStringLiteral("127.0.0.1"), hub);
    EXPECT_FALSE(Session->IsConnected());
    EXPECT_TRUE(Session->MediaLogOnFailed());
    EXPECT_TRUE(Boxes.Texts().contains(CrewLiveFailed));
    // The single page opened is the media failure page.
    ASSERT_EQ(Opener.Urls.size(), 1);
    EXPECT_TRUE(Opener.Urls[0].contains(QStringLiteral("/CLNT_LNK_NET/LNK_ERRORE_CREWLIVE")));
    EXPECT_EQ(Sounds, QStringList{QStringLiteral("Disconnect.wav")});
    EXPECT_FALSE(Session->TimerUserInLine.isActive());
    // The service has the error in its log and the session is gone on its side.
    const auto logged = Sql(QStringLiteral("SELECT text FROM error_log"));
    ASSERT_EQ(logged.size(), 1);
    // The service logged the media failure's text, and the session is gone.
    EXPECT_EQ(logged[0][0].toString(), QStringLiteral("Non è stato possibile connettersi ai servizi @crewLive"));
    EXPECT_EQ(OpenSessions(), 0);
}

TEST_F(SessionTest, AutomaticLogOnStopsWhenTheHubRefusesAndTheWindowLogsOnLater)
{
    const quint16 hub = Service->HubPort();
    SetTVLHubAddress(QStringLiteral("127.0.0.1"), TFakeHttpServer::ClosedPort());
    // Attempts are counted as failure boxes. ASSERT_NO_FATAL_FAILURE stops the test if the helper
    // asserted.
    ASSERT_NO_FATAL_FAILURE(AutomaticLogOnAgainstAFailingLibrary([this] { return int(Boxes.Texts().count(CrewLiveFailed)); }));
    // The hub back: the window's log-on (the dialog, confirmed) connects.
    SetTVLHubAddress(QStringLiteral("127.0.0.1"), hub);
    // The dialog is confirmed with a queued answer. `DialogsShown` is 1 because the automatic
    // log-on never showed it.
    EXPECT_TRUE(Session->LogOn(QString(), QString(), true, QString())) << Boxes.Texts().join('|').toStdString();
    EXPECT_TRUE(Session->IsConnected());
    EXPECT_FALSE(Session->MediaLogOnFailed());
    EXPECT_EQ(DialogsShown, 1);
    EXPECT_EQ(OpenSessions(), 1);
}

TEST_F(SessionFakeLibraryTest, MediaLibraryThatRaisesOrRefusesFailsTheLogOnAndLogsTheServiceOff)
{
    // One run where Login throws and one where it returns false.
    for (const bool raises : {true, false}) {
        SCOPED_TRACE(raises ? "raises" : "refuses");
        if (raises)
            Fake->ScriptRaise(QStringLiteral("Login"), QStringLiteral("Media hub: nessuna risposta a Login entro 10 secondi"));
        else
            Fake->Script(QStringLiteral("Login"), false);
        Boxes.Boxes.clear();
        Opener.Urls.clear();
        Sounds.clear();
        EXPECT_FALSE(Session->LogOn(QStringLiteral("anna@example.it"), QStringLiteral("pw-anna"), false, QString()));
        EXPECT_FALSE(Session->IsConnected());
        EXPECT_TRUE(Session->MediaLogOnFailed());
        EXPECT_FALSE(Session->TimerUserInLine.isActive());
        // The failure's own message and page; no terms, no contacts.
        EXPECT_EQ(Boxes.Texts(), QStringList{CrewLiveFailed});
        ASSERT_EQ(Opener.Urls.size(), 1);
        EXPECT_TRUE(Opener.Urls[0].contains(QStringLiteral("/CLNT_LNK_NET/LNK_ERRORE_CREWLIVE")));
        EXPECT_TRUE(TermsShown.isEmpty());
        EXPECT_FALSE(Fake->Methods().contains(QStringLiteral("GetContactsPart1")));
        EXPECT_EQ(Sounds, QStringList{QStringLiteral("Disconnect.wav")});
        EXPECT_EQ(OpenSessions(), 0);
        EXPECT_EQ(Session->StateFlags(), 0u);
    }
    // One error line per failed run.
    EXPECT_EQ(Sql(QStringLiteral("SELECT COUNT(*) FROM error_log")).value(0).value(0).toInt(), 2);

    // The library answering again: the next log-on goes through.
    Fake->Script(QStringLiteral("Login"), true);
    EXPECT_TRUE(Session->LogOn(QStringLiteral("anna@example.it"), QStringLiteral("pw-anna"), false, QString()));
    EXPECT_TRUE(Session->IsConnected());
    EXPECT_FALSE(Session->MediaLogOnFailed());
}

TEST_F(SessionFakeLibraryTest, AutomaticLogOnStopsWhenTheLibraryRaises)
{
    Fake->ScriptRaise(QStringLiteral("Login"), QStringLiteral("Media hub: connessione persa durante Login"));
    // Here the attempts are the Login calls the fake has seen.
    AutomaticLogOnAgainstAFailingLibrary([this] { return LogIns(); });
}

TEST_F(SessionTest, FlagsAreClearedWhenTheDialogRaises)
{
    bool nested = true;
    // The dialog hook first tries a nested log-on, which must fail, then throws. The outer log-on
    // must clear its flags, show the exception's text and leave a later log-on possible.
    SessionWindows().LogOnDialog = [&](TDMPrg *, int, QString &, QString &) -> bool {
        // A second log-on while the dialog is open is refused at once.
        nested = Session->LogOn(QStringLiteral("anna@example.it"), QStringLiteral("pw-anna"), false, QString());
        throw Exception(QStringLiteral("dialogo rotto"));
    };
    EXPECT_FALSE(Session->LogOn(QString(), QString(), true, QString()));
    EXPECT_FALSE(nested);
    EXPECT_EQ(Session->StateFlags(), 0u);
    EXPECT_TRUE(Boxes.Texts().contains(QStringLiteral("dialogo rotto")));
    EXPECT_TRUE(Session->LogOn(QStringLiteral("anna@example.it"), QStringLiteral("pw-anna"), false, QString()));
}

TEST_F(SessionTest, AutomaticLogOnRetriesSilentlyWhileTheServiceIsDown)
{
    StoredUser = QStringLiteral("anna@example.it");
    StoredPassword = QStringLiteral("pw-anna");
    // With the service stopped, a tick fails silently and leaves the timer running for the next
    // try.
    StopService();
    Session->StartLogOn(tPAutoLogOn, {});
    Session->AutomaticLogOnTick();
    EXPECT_TRUE(Session->TimerAutomaticLogOn.isActive());
    EXPECT_TRUE(Boxes.Boxes.empty()) << Boxes.Texts().join('|').toStdString();
    EXPECT_TRUE(DialogShownWith.isEmpty());
}

TEST_F(SessionTest, AutomaticLogOnWithoutKeySaysSoOnceAndStops)
{
    // An empty key makes the automatic log-on show one box and stop its timer.
    RegWriteString(HKEY_CURRENT_USER, KeyTaveloVersion, QStringLiteral("ChiaveIntegrita"), QString());
    StoredUser = QStringLiteral("anna@example.it");
    StoredPassword = QStringLiteral("pw-anna");
    Session->StartLogOn(tPAutoLogOn, {});
    Session->AutomaticLogOnTick();
    EXPECT_EQ(Boxes.Boxes.size(), 1u);
    EXPECT_FALSE(Session->TimerAutomaticLogOn.isActive());
}

// The service stopped: the reachability message once, no dialog again.
TEST_F(SessionTest, ServiceDownShowsTheReachabilityMessageOnce)
{
    StopService();
    Answers.push_back({true, QStringLiteral("anna@example.it"), QStringLiteral("pw-anna")});
    Answers.push_back({true, QStringLiteral("anna@example.it"), QStringLiteral("pw-anna")});
    // The first dialog answer is used and the second is left queued, so the dialog is not shown
    // again after the reachability box.
    EXPECT_FALSE(Session->LogOn(QString(), QString(), true, QString()));
    EXPECT_EQ(DialogShownWith.size(), 1);
    EXPECT_EQ(Boxes.Texts().count(QStringLiteral(
                  "Impossibile stabilire una connesione con il server!\r\nVerificare la connessione ad internet e riprovare!")),
              1);
    // Shown once, and not left showing.
    EXPECT_EQ(Side.Shown, 1);
    EXPECT_FALSE(Side.Visible);
}

class SessionVersionTest : public SessionTest
{
protected:
    void SetUpService() override
    {
        // Set before the fixture's setup, so the service refuses the client's version.
        Options.MinVersion = 99;
        SessionTest::SetUpService();
    }
};

TEST_F(SessionVersionTest, RefusedVersionStopsBeforeAuthentication)
{
    EXPECT_FALSE(Session->LogOn(QStringLiteral("anna@example.it"), QStringLiteral("pw-anna"), false, QString()));
    EXPECT_FALSE(Side.Texts.contains(QStringLiteral("Autenticazione in corso ...")));
    EXPECT_TRUE(Session->AuthInfo().AuthKey.isEmpty());
    ASSERT_EQ(Opener.Urls.size(), 1);
    // The version refusal opens one page on the local service and shows one box.
    EXPECT_TRUE(Opener.Urls[0].startsWith(QStringLiteral("http://127.0.0.1:"))) << Opener.Urls[0].toStdString();
    EXPECT_EQ(Boxes.Boxes.size(), 1u);
}

} // namespace
