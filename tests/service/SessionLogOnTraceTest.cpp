// What the media library step of the log-on leaves behind: the "LOGINOK:" trace line to the
// event handler, and the support-operator flag of the session's auth record for the service's
// own users.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <utility>
#include <vector>

#include "SessionTestSupport.h"
#include "TVLWrapper.h"

using namespace servicetest;

namespace {

// Keeps the trace lines; every other event is dropped.
class TTraceEvents : public ITvlEventHandler
{
public:
    // Records each code and text pair in arrival order. Every other override does nothing.
    void OnClientLogInfo(int Code, const QString &Text) override { Lines.push_back({Code, Text}); }
    void OnLoggedOff() override {}
    void OnConnectionStatusChange(bool) override {}
    void OnIncomingInvite(int, const QString &) override {}
    void OnInviteAccepted(int, const QString &) override {}
    void OnInviteRefused(int, const QString &) override {}
    void OnRelationRemoved(int, const QString &) override {}
    void OnCustomMessage(int, const QString &) override {}
    void OnIncomingMessage(int, const QString &) override {}
    void OnUserStatusChange(int, const QString &) override {}
    void OnIncomingCall(int, const QString &) override {}
    void OnAnsweredCall(int, const QString &) override {}
    void OnTerminatedCall(int, const QString &) override {}
    void OnCallStatusChange(int, const QString &) override {}
    void OnStartDesktopSharing(int, const QString &) override {}
    void OnStopDesktopSharing(int, const QString &) override {}

    // Keeps only texts starting with "LOGINOK", formatted as "code|text" so one comparison checks
    // both.
    QStringList LogOnLines() const
    {
        QStringList l;
        for (const auto &[code, text] : Lines)
            if (text.startsWith(QStringLiteral("LOGINOK")))
                l << QString::number(code) + QLatin1Char('|') + text;
        return l;
    }
    std::vector<std::pair<int, QString>> Lines;
};

class SessionLogOnTraceTest : public SessionFixture
{
protected:
    // After the fixture's own accounts, a second account is added straight into the service
    // database. The `true` argument marks it as an operator.
    void AddAccounts() override
    {
        SessionFixture::AddAccounts();
        // A support operator of the service (what "add-user --operator" makes).
        TServiceDb db;
        // Opens the same data directory the service uses, under a connection name of its own.
        db.Open(Options.DataDir, QStringLiteral("test-operator"));
        db.AddAccount(QStringLiteral("help@example.it"), QStringLiteral("pw-help"), atUtenteGenerico, true,
                      QStringLiteral("Assistenza"), 1000);
    }

    void SetUpService() override
    {
        SessionFixture::SetUpService();
        if (HasFailure())
            return;
        // The session is made with `Events` so its trace lines reach the recorder.
        CreateSession(&Events);
    }

    TTraceEvents Events;
};

TEST_F(SessionLogOnTraceTest, LogOnTracesTheOwnUserRecordOnce)
{
    ASSERT_TRUE(Session->LogOn(QStringLiteral("anna@example.it"), QStringLiteral("pw-anna"), false, QString()))
        << Boxes.Texts().join('|').toStdString();
    const QStringList lines = Events.LogOnLines();
    ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
    // The code must be 0, followed by the prefix.
    const QString prefix = QStringLiteral("0|LOGINOK: ");
    ASSERT_TRUE(lines[0].startsWith(prefix)) << lines[0].toStdString();

    // The line carries the user record that the session took as its own.
    TCrewLiveUser traced;
    // Whatever follows the prefix is read back as an XML user record.
    CrewLiveUserFromXML(traced, lines[0].mid(prefix.size()));
    EXPECT_EQ(traced.user_id, Session->OwnUser().user_id);
    EXPECT_GE(traced.user_id, 0);
    EXPECT_EQ(traced.nickname, QStringLiteral("Anna"));
    EXPECT_EQ(traced.quisma_username, QStringLiteral("anna@example.it"));
    EXPECT_EQ(Session->OwnUser().nickname, QStringLiteral("Anna"));
    // The auth record's description comes from the traced record's public description.
    EXPECT_EQ(Session->AuthInfo().Description, traced.public_description);

    // Log-off and the next log-on: one more line, for the new log-on only.
    ASSERT_TRUE(Session->LogOff());
    // Log-off itself adds no "LOGINOK" line. Only the new log-on adds one, giving two.
    EXPECT_EQ(Events.LogOnLines().size(), 1);
    ASSERT_TRUE(Session->LogOn(QStringLiteral("anna@example.it"), QStringLiteral("pw-anna"), false, QString()));
    EXPECT_EQ(Events.LogOnLines().size(), 2);
}

TEST_F(SessionLogOnTraceTest, NoTraceWhenTheLogOnStopsEarlier)
{
    const quint16 hub = Service->HubPort();
    const struct
    {
        const char *Name;
        QString Password;
        // Each case stops before a successful log-on: a wrong password against the real hub, or
        // the right password with the hub address pointed elsewhere.
        quint16 HubPort;
    } cases[] = {{"refused password", QStringLiteral("sbagliata"), hub}, {"media library down", QStringLiteral("pw-anna"), 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        SetTVLHubAddress(QStringLiteral("127.0.0.1"), c.HubPort);
        EXPECT_FALSE(Session->LogOn(QStringLiteral("anna@example.it"), c.Password, false, QString()));
        EXPECT_TRUE(Events.LogOnLines().isEmpty()) << Events.LogOnLines().join('\n').toStdString();
        // A failed log-on never leaves the operator flag set.
        EXPECT_FALSE(Session->AuthInfo().IsOprtrQUISMA);
    }
    // Puts the hub address back after the loop, for the rest of the fixture.
    SetTVLHubAddress(QStringLiteral("127.0.0.1"), hub);
}

TEST_F(SessionLogOnTraceTest, TheServicesOwnUserBecomesASupportOperatorUntilLogOff)
{
    const struct
    {
        QString User, Password;
        bool Operator;
    } cases[] = {{QStringLiteral("help@example.it"), QStringLiteral("pw-help"), true},
                 {QStringLiteral("anna@example.it"), QStringLiteral("pw-anna"), false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.User.toStdString());
        ASSERT_TRUE(Session->LogOn(c.User, c.Password, false, QString())) << Boxes.Texts().join('|').toStdString();
        // `user_type` is 1 for the operator account and 0 for the ordinary one.
        EXPECT_EQ(Session->OwnUser().user_type, c.Operator ? 1 : 0);
        EXPECT_EQ(Session->AuthInfo().IsOprtrQUISMA, c.Operator);
        // Later commands renew the auth record without losing the flag.
        Session->UserInLine();
        EXPECT_TRUE(Session->IsConnected());
        EXPECT_EQ(Session->AuthInfo().IsOprtrQUISMA, c.Operator);

        ASSERT_TRUE(Session->LogOff());
        // Log-off clears the flag before the next case logs on.
        EXPECT_FALSE(Session->AuthInfo().IsOprtrQUISMA);
    }
}

} // namespace
