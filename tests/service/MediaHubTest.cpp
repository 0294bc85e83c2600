// Two stand-in media library clients on this thread talking through the hub of a service that
// runs on a thread of its own.
#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QTcpSocket>
#include <QDeadlineTimer>
#include <QTcpServer>
#include <deque>
#include <functional>
#include <future>
#include <thread>

#include "../TestSupport.h"
#include "MessageBox.h"
#include "ServiceTestSupport.h"
#include "SysText.h"
#include "TVLHubClient.h"

using namespace servicetest;

namespace {

// Whether the contacts text lists the user as invited, with the status of an invitation sent.
bool InvitationSent(const QString &Part1, const QString &Email)
{
    return Part1.contains(QRegularExpression(
        QStringLiteral("status=\"100\"><ACCOUNT quisma_id=\"\\d+\" quisma_username=\"%1\"").arg(QRegularExpression::escape(Email))));
}

// Whether it lists the user as a contact.
bool ListedAsContact(const QString &Part1, const QString &Email)
{
    return Part1.contains(Email) && !InvitationSent(Part1, Email);
}

struct TRecordingSink : ITVLEventSink
{
    QList<std::pair<int, QVariantList>> Events;
    void Deliver(int EventId, const QVariantList &Args) override { Events.append({EventId, Args}); }

    // Waits (running the event loop) for an event of that number matching Match; takes it.
    std::optional<QVariantList> Take(int EventId, const std::function<bool(const QVariantList &)> &Match = {},
                                     int Ms = 5000)
    {
        QDeadlineTimer deadline(Ms);
        for (;;) {
            for (qsizetype i = 0; i < Events.size(); ++i)
                if (Events[i].first == EventId && (!Match || Match(Events[i].second)))
                    return Events.takeAt(i).second;
            if (deadline.hasExpired())
                return std::nullopt;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
    }
    bool Has(int EventId, const std::function<bool(const QVariantList &)> &Match)
    {
        QCoreApplication::processEvents();
        for (const auto &[id, args] : Events)
            if (id == EventId && Match(args))
                return true;
        return false;
    }
};

// The program's message box as the stand-in library meets it: each box recorded, answered from
// a script (IDCANCEL, closed without an answer, once the script is used up).
struct TQuestionBoxes : IMessageBoxPresenter
{
    struct TBox
    {
        QString Text, Caption;
        unsigned Flags;
    };
    TQuestionBoxes() { FPrevious = SetMessageBoxPresenter(this); }
    ~TQuestionBoxes() override { SetMessageBoxPresenter(FPrevious); }
    int ShowMessage(const QString &Text, const QString &Caption, unsigned Flags) override
    {
        Boxes.push_back({Text, Caption, Flags});
        if (During)
            During();
        if (Answers.empty())
            return IDCANCEL;
        const int a = Answers.front();
        Answers.pop_front();
        return a;
    }
    std::vector<TBox> Boxes;
    std::deque<int> Answers;
    std::function<void()> During;

private:
    IMessageBoxPresenter *FPrevious = nullptr;
};

// A connection to the hub that writes its own request lines: each request waits for its reply
// and keeps the events that come meanwhile.
class THubLine
{
public:
    explicit THubLine(quint16 Port)
    {
        FSocket.connectToHost(QStringLiteral("127.0.0.1"), Port);
        EXPECT_TRUE(FSocket.waitForConnected(5000));
    }

    bool Request(const char *Op, const QJsonArray &Args, QString *Out = nullptr)
    {
        const qint64 id = FNextId++;
        FSocket.write(QJsonDocument(QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("op"), QLatin1String(Op)},
                                                {QStringLiteral("args"), Args}})
                          .toJson(QJsonDocument::Compact)
                      + '\n');
        QDeadlineTimer deadline(5000);
        while (!deadline.hasExpired()) {
            while (FSocket.canReadLine()) {
                const QJsonObject o = QJsonDocument::fromJson(FSocket.readLine()).object();
                if (o.contains(QStringLiteral("event"))) {
                    FEvents.append({o.value(QStringLiteral("event")).toInt(), o.value(QStringLiteral("args")).toArray()});
                } else if (o.value(QStringLiteral("id")).toInteger() == id) {
                    if (Out)
                        *Out = o.value(QStringLiteral("out")).toString();
                    return o.value(QStringLiteral("ok")).toBool();
                }
            }
            FSocket.waitForReadyRead(50);
        }
        ADD_FAILURE() << "no reply to " << Op;
        return false;
    }

    bool LogOn(const QString &User, const QString &Password) { return Request("Login", {User, Password, 1, 0}); }
    // Every event that the hub sent before now has arrived: it answers in order.
    void Sync() { Request("GetUserInfoById", {0}); }
    QString Fragment(const char *Op)
    {
        QString out;
        EXPECT_TRUE(Request(Op, {0}, &out)) << Op;
        return out;
    }
    // The arguments of the events of that number so far, taken.
    QList<QJsonArray> Take(int EventId)
    {
        QList<QJsonArray> taken;
        for (qsizetype i = 0; i < FEvents.size();) {
            if (FEvents[i].first == EventId)
                taken.append(FEvents.takeAt(i).second);
            else
                ++i;
        }
        return taken;
    }
    void Close()
    {
        FSocket.disconnectFromHost();
        if (FSocket.state() != QAbstractSocket::UnconnectedState)
            FSocket.waitForDisconnected(2000);
    }

private:
    QTcpSocket FSocket;
    qint64 FNextId = 1;
    QList<std::pair<int, QJsonArray>> FEvents;
};

class MediaHubTest : public ServiceFixture
{
protected:
    void SetUp() override
    {
        ServiceFixture::SetUp();
        Anna = AddUser(QStringLiteral("anna@example.it"), QStringLiteral("pw-anna"), atUtenteGenerico, QStringLiteral("Anna"));
        Bruno = AddUser(QStringLiteral("bruno@example.it"), QStringLiteral("pw-bruno"));
        StartService();
        SetTVLHubAddress(QStringLiteral("127.0.0.1"), Service->HubPort());
        A.Advise(&SinkA);
        B.Advise(&SinkB);
    }

    TQuestionBoxes Questions;
    TServiceAccount Anna, Bruno;
    TTVLHubClient A, B;
    TRecordingSink SinkA, SinkB;
};

int Id(const TServiceAccount &U)
{
    return int(U.Id);
}

} // namespace

TEST_F(MediaHubTest, TwoClientsExchangePresenceMessagesAndCalls)
{
    QString rec;
    // log-on: a wrong password or status fails, the right one gives the user record
    EXPECT_FALSE(A.Login(QStringLiteral("anna@example.it"), QStringLiteral("sbagliata"), 1, 0, rec));
    EXPECT_FALSE(A.Login(QStringLiteral("anna@example.it"), QStringLiteral("pw-anna"), 5, 0, rec));
    ASSERT_TRUE(A.Login(QStringLiteral("anna@example.it"), QStringLiteral("pw-anna"), 1, 0, rec));
    EXPECT_TRUE(rec.startsWith(QStringLiteral("<TVLUSER user_id=\"%1\" user_type=\"0\" status=\"1\" nickname=\"Anna\"").arg(Id(Anna))))
        << rec.toStdString();
    EXPECT_TRUE(rec.contains(QStringLiteral("<QUISMADATA quisma_id=\"%1\" quisma_username=\"anna@example.it\"/>").arg(Id(Anna))));
    ASSERT_TRUE(B.Login(QStringLiteral("bruno@example.it"), QStringLiteral("pw-bruno"), 1, 0, rec));
    ASSERT_TRUE(A.GetUserInfoByName(QStringLiteral("BRUNO@example.it"), rec));
    EXPECT_TRUE(rec.contains(QStringLiteral("user_id=\"%1\"").arg(Id(Bruno))));

    // not yet contacts: no presence, and sharing needs an answered call
    ASSERT_TRUE(B.UpdateStatus(3));
    EXPECT_FALSE(SinkA.Take(7, {}, 300));

    // invitation by e-mail, accepted by inviting back by id
    ASSERT_TRUE(A.InviteUser(0, 0, QStringLiteral("bruno@example.it"), rec));
    auto ev = SinkB.Take(8);
    ASSERT_TRUE(ev);
    EXPECT_EQ((*ev)[0].toInt(), Id(Anna));
    EXPECT_EQ((*ev)[3].toInt(), 0);
    ASSERT_TRUE(A.GetContactsPart1(0, rec));
    EXPECT_TRUE(InvitationSent(rec, QStringLiteral("bruno@example.it"))) << rec.toStdString();
    ASSERT_TRUE(B.InviteUser(Id(Anna), 0, QString(), rec));
    ev = SinkA.Take(8);
    ASSERT_TRUE(ev);
    EXPECT_EQ((*ev)[0].toInt(), Id(Bruno));
    EXPECT_EQ((*ev)[3].toInt(), 1);
    ASSERT_TRUE(A.GetContactsPart1(0, rec));
    EXPECT_TRUE(rec.startsWith(QStringLiteral("<TVLRELATION ")));
    EXPECT_TRUE(rec.contains(QStringLiteral("user_id=\"%1\"").arg(Id(Bruno)))) << rec.toStdString();
    ASSERT_TRUE(A.GetContactsPart2(0, rec));
    EXPECT_FALSE(rec.contains(QStringLiteral("bruno@example.it")));

    // presence: invisible reaches the contact as 4
    SinkA.Events.clear();
    ASSERT_TRUE(B.UpdateStatus(4));
    ev = SinkA.Take(7);
    ASSERT_TRUE(ev);
    EXPECT_EQ((*ev)[0].toInt(), Id(Bruno));
    EXPECT_TRUE((*ev)[3].toString().contains(QStringLiteral("status=\"4\""))) << (*ev)[3].toString().toStdString();

    // messages carry their true sender; every byte value survives; kind 10 never passes
    QString bytes;
    for (int i = 0; i < 256; ++i)
        bytes += QChar(i);
    ASSERT_TRUE(A.SendMessage(Id(Bruno), 0, QStringLiteral("ciao è"), rec));
    ASSERT_TRUE(A.SendMessage(Id(Bruno), 10, QStringLiteral("relay"), rec));
    ASSERT_TRUE(A.SendMessage(Id(Bruno), 50, bytes, rec));
    ev = SinkB.Take(6, [](const QVariantList &a) { return a[2].toInt() == 0; });
    ASSERT_TRUE(ev);
    EXPECT_EQ(*ev, (QVariantList{Id(Anna), 0, 0, 0, QStringLiteral("ciao è")}));
    ev = SinkB.Take(6, [](const QVariantList &a) { return a[2].toInt() == 50; });
    ASSERT_TRUE(ev);
    EXPECT_EQ((*ev)[0].toInt(), Id(Anna));
    EXPECT_EQ((*ev)[4].toString(), bytes);
    EXPECT_FALSE(SinkB.Has(6, [](const QVariantList &a) { return a[2].toInt() == 10; }));
    EXPECT_FALSE(A.SendMessage(Id(Anna), 0, QStringLiteral("a me stessa"), rec));

    // sharing is refused outside an answered call
    EXPECT_FALSE(A.NewCall(Id(Bruno), 1, QString(), rec));

    // a call rung, answered and ended, each status reaching only the other party
    QString callRec;
    ASSERT_TRUE(A.NewCall(Id(Bruno), 0, QStringLiteral("<DATI/>"), callRec));
    EXPECT_TRUE(callRec.contains(QStringLiteral("peer_user_id=\"%1\"").arg(Id(Bruno)))) << callRec.toStdString();
    ev = SinkB.Take(9);
    ASSERT_TRUE(ev);
    const int callId = (*ev)[1].toInt();
    EXPECT_EQ((*ev)[0].toInt(), Id(Anna));
    EXPECT_EQ((*ev)[2].toInt(), 0);
    EXPECT_EQ((*ev)[3].toInt(), 101);
    EXPECT_TRUE((*ev)[4].toString().contains(QStringLiteral("peer_user_id=\"%1\"").arg(Id(Anna))));
    EXPECT_TRUE((*ev)[4].toString().contains(QStringLiteral("<DATI/>")));
    EXPECT_TRUE(callRec.contains(QStringLiteral("call_id=\"%1\"").arg(callId)));
    EXPECT_FALSE(A.AnswerCall(callId, 1, QString(), rec)); // the caller cannot answer its own call
    ASSERT_TRUE(B.AnswerCall(callId, 1, QString(), rec));
    ev = SinkA.Take(9);
    ASSERT_TRUE(ev);
    EXPECT_EQ((*ev)[0].toInt(), Id(Bruno));
    EXPECT_EQ((*ev)[1].toInt(), callId);
    EXPECT_EQ((*ev)[3].toInt(), 1);

    // inside the answered call, a sharing call rings with the meeting point
    QString dsRec;
    ASSERT_TRUE(B.NewCall(Id(Anna), 1, QStringLiteral("<TVLDSSERVER></TVLDSSERVER><CUSTOMDATA>x</CUSTOMDATA>"), dsRec));
    for (const char *attr : {"call_id=", "call_uid=", "server_address=", "server_port="})
        EXPECT_TRUE(dsRec.contains(QLatin1String(attr))) << attr;
    ev = SinkA.Take(9);
    ASSERT_TRUE(ev);
    EXPECT_EQ((*ev)[0].toInt(), Id(Bruno));
    EXPECT_EQ((*ev)[2].toInt(), 1);
    EXPECT_EQ((*ev)[3].toInt(), 101);

    ASSERT_TRUE(A.AnswerCall(callId, -1, QString(), rec));
    ev = SinkB.Take(9, [&](const QVariantList &a) { return a[1].toInt() == callId; });
    ASSERT_TRUE(ev);
    EXPECT_EQ((*ev)[0].toInt(), Id(Anna));
    EXPECT_EQ((*ev)[3].toInt(), -100);
    EXPECT_FALSE((*ev)[4].toString().contains(QStringLiteral("peer_left"))) << (*ev)[4].toString().toStdString();
    EXPECT_FALSE(SinkA.Has(9, [&](const QVariantList &a) { return a[1].toInt() == callId && a[3].toInt() == -100; }));

    // log-off is presence 0; a lost connection is event 5 with code -1
    SinkA.Events.clear();
    ASSERT_TRUE(B.Logout());
    ev = SinkA.Take(7);
    ASSERT_TRUE(ev);
    EXPECT_TRUE((*ev)[3].toString().contains(QStringLiteral("status=\"0\"")));
    StopService();
    ev = SinkA.Take(5);
    ASSERT_TRUE(ev);
    EXPECT_TRUE((*ev)[0].toString().contains(QStringLiteral("code=\"-1\""))) << (*ev)[0].toString().toStdString();
    EXPECT_FALSE(A.UpdateStatus(1)); // no connection any more
}

// The hub's invitations, spoken to over its socket by clients that write their own lines, so
// that any request can be sent, also one that the stand-in library never makes.
TEST_F(MediaHubTest, InvitationsTable)
{
    enum THow { Accept, Refuse, InviteBack, RemoveInviter, NoAnswer };
    const struct
    {
        const char *Name;
        bool BrunoOnline;  // when Anna invites him; else he logs on afterwards
        bool InviteTwice;
        char Answerer;     // 'B' Bruno, 'C' Carla
        THow How;
        bool RemoveAfter;  // Anna removes Bruno at the end
        bool Answered;     // the answer's own result
        bool Contacts, Pending;
        QList<int> AnnaRelations; // the relation actions of the events Anna gets
    } cases[] = {
        {"invite online, accept", true, false, 'B', Accept, false, true, true, false, {1}},
        {"invite offline, accept after the log-on", false, false, 'B', Accept, false, true, true, false, {1}},
        {"refuse", true, false, 'B', Refuse, false, true, false, false, {-1}},
        {"refuse by removing the inviter", true, false, 'B', RemoveInviter, false, true, false, false, {-1}},
        {"invite twice: told once", true, true, 'B', Accept, false, true, true, false, {1}},
        {"invite back", true, false, 'B', InviteBack, false, true, true, false, {1}},
        {"remove after accepting", true, false, 'B', Accept, true, true, false, false, {1}},
        {"unanswered", false, false, 'B', NoAnswer, false, true, false, true, {}},
        {"a third user cannot accept", true, false, 'C', Accept, false, false, false, true, {}},
        {"a third user cannot refuse", true, false, 'C', Refuse, false, false, false, true, {}},
    };
    const TServiceAccount carla = AddUser(QStringLiteral("carla@example.it"), QStringLiteral("pw-carla"));
    const auto relations = [](THubLine &L) {
        QList<int> actions;
        for (const QJsonArray &a : L.Take(8))
            actions << a[3].toInt();
        return actions;
    };
    const auto statusFrom = [](THubLine &L, const TServiceAccount &U) {
        bool found = false;
        for (const QJsonArray &a : L.Take(7))
            found = found || a[0].toInt() == Id(U);
        return found;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        Sql(QStringLiteral("DELETE FROM subscriptions"));
        Sql(QStringLiteral("DELETE FROM contacts"));
        THubLine a(Service->HubPort()), b(Service->HubPort()), third(Service->HubPort());
        ASSERT_TRUE(a.LogOn(QStringLiteral("anna@example.it"), QStringLiteral("pw-anna")));
        ASSERT_TRUE(third.LogOn(QStringLiteral("carla@example.it"), QStringLiteral("pw-carla")));
        if (c.BrunoOnline)
            ASSERT_TRUE(b.LogOn(QStringLiteral("bruno@example.it"), QStringLiteral("pw-bruno")));
        ASSERT_TRUE(a.Request("InviteUser", {Id(Bruno), 0, QString()}));
        if (c.InviteTwice)
            ASSERT_TRUE(a.Request("InviteUser", {0, 0, QStringLiteral("BRUNO@example.it")}));
        if (!c.BrunoOnline)
            ASSERT_TRUE(b.LogOn(QStringLiteral("bruno@example.it"), QStringLiteral("pw-bruno")));
        b.Sync();
        const QList<QJsonArray> told = b.Take(8);
        ASSERT_EQ(told.size(), 1);
        EXPECT_EQ(told[0][0].toInt(), Id(Anna));
        EXPECT_EQ(told[0][3].toInt(), 0);
        EXPECT_TRUE(told[0][4].toString().contains(QStringLiteral("quisma_username=\"anna@example.it\"")));
        // pending: on the inviter's side only
        EXPECT_TRUE(InvitationSent(a.Fragment("GetContactsPart1"), QStringLiteral("bruno@example.it")));
        EXPECT_FALSE(b.Fragment("GetContactsPart1").contains(QStringLiteral("anna@example.it")));

        THubLine &answerer = c.Answerer == 'C' ? third : b;
        bool answered = true;
        switch (c.How) {
        case Accept:
        case Refuse:
            answered = answerer.Request("AnswerInvite", {Id(Anna), c.How == Accept ? 1 : -1});
            break;
        case InviteBack:
            answered = answerer.Request("InviteUser", {Id(Anna), 0, QString()});
            break;
        case RemoveInviter:
            answered = answerer.Request("RemoveUser", {0, 0, -100, QStringLiteral("anna@example.it")});
            break;
        case NoAnswer:
            break;
        }
        EXPECT_EQ(answered, c.Answered);
        a.Sync();
        b.Sync();
        EXPECT_EQ(relations(a), c.AnnaRelations);
        if (!c.AnnaRelations.isEmpty()) {
            // each answer reaches the inviter with the answerer's presence, which reloads its contacts
            EXPECT_TRUE(statusFrom(a, Bruno));
        }
        if (c.Contacts || c.RemoveAfter)
            EXPECT_TRUE(statusFrom(b, Anna)); // and the new contact's presence reaches the invited user
        if (c.RemoveAfter) {
            ASSERT_TRUE(a.Request("RemoveUser", {Id(Bruno), 0, -100, QString()}));
            b.Sync();
            EXPECT_EQ(relations(b), QList<int>{-100});
            EXPECT_TRUE(statusFrom(b, Anna));
        }
        EXPECT_EQ(ListedAsContact(a.Fragment("GetContactsPart1"), QStringLiteral("bruno@example.it")), c.Contacts);
        EXPECT_EQ(b.Fragment("GetContactsPart1").contains(QStringLiteral("anna@example.it")), c.Contacts);
        EXPECT_EQ(InvitationSent(a.Fragment("GetContactsPart1"), QStringLiteral("bruno@example.it")), c.Pending);
        EXPECT_FALSE(third.Fragment("GetContactsPart1").contains(QStringLiteral("anna@example.it")));
        EXPECT_TRUE(third.Take(8).isEmpty());
        // An invitation that still waits is asked about (only) whether it waits, and told again
        // at the next log-on.
        QString record;
        EXPECT_EQ(b.Request("PendingInvitation", {Id(Anna)}, &record), c.Pending);
        EXPECT_EQ(record.contains(QStringLiteral("nickname=\"Anna\"")), c.Pending);
        EXPECT_FALSE(third.Request("PendingInvitation", {Id(Anna)}));
        b.Close();
        THubLine again(Service->HubPort());
        ASSERT_TRUE(again.LogOn(QStringLiteral("bruno@example.it"), QStringLiteral("pw-bruno")));
        again.Sync();
        EXPECT_EQ(again.Take(8).size(), c.Pending ? 1 : 0);
    }
    // Answers that name nothing to answer.
    THubLine b(Service->HubPort());
    ASSERT_TRUE(b.LogOn(QStringLiteral("bruno@example.it"), QStringLiteral("pw-bruno")));
    Sql(QStringLiteral("INSERT OR IGNORE INTO subscriptions (from_account, to_account) VALUES (%1, %2)").arg(Anna.Id).arg(Bruno.Id));
    EXPECT_FALSE(b.Request("AnswerInvite", {Id(Anna), 0}));
    EXPECT_FALSE(b.Request("AnswerInvite", {Id(Bruno), 1}));
    EXPECT_FALSE(b.Request("AnswerInvite", {Id(carla), 1}));
    EXPECT_FALSE(b.Request("AnswerInvite", {0, 1}));
    THubLine nobody(Service->HubPort());
    EXPECT_FALSE(nobody.Request("AnswerInvite", {Id(Anna), 1})); // nothing before a log-on
    EXPECT_TRUE(b.Request("AnswerInvite", {Id(Anna), 1}));
}

// The stand-in library asks the invited user through the program's message box, from the
// event loop: Yes accepts, No refuses, a closed box asks again at the next log-on.
TEST_F(MediaHubTest, TheLibraryAsksTheInvitedUser)
{
    const struct
    {
        const char *Name;
        bool BrunoOnline;
        int Answer;
    } cases[] = {
        {"online, Yes", true, IDYES},
        {"invited while away, No", false, IDNO},
        {"online, box closed", true, IDCANCEL},
    };
    QString rec;
    ASSERT_TRUE(A.Login(QStringLiteral("anna@example.it"), QStringLiteral("pw-anna"), 1, 0, rec));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        Sql(QStringLiteral("DELETE FROM subscriptions"));
        Sql(QStringLiteral("DELETE FROM contacts"));
        SinkA.Events.clear();
        Questions.Boxes.clear();
        Questions.Answers = {c.Answer};
        // While the box shows, the program may call the library: the box is not inside a call.
        bool calledDuring = false;
        Questions.During = [&] {
            QString fragment;
            calledDuring = B.GetContactsPart1(0, fragment);
        };
        if (c.BrunoOnline)
            ASSERT_TRUE(B.Login(QStringLiteral("bruno@example.it"), QStringLiteral("pw-bruno"), 1, 0, rec));
        ASSERT_TRUE(A.InviteUser(Id(Bruno), 0, QString(), rec));
        if (!c.BrunoOnline)
            ASSERT_TRUE(B.Login(QStringLiteral("bruno@example.it"), QStringLiteral("pw-bruno"), 1, 0, rec));
        EXPECT_TRUE(Questions.Boxes.empty()); // never inside the log-on or any other call
        ASSERT_TRUE(WaitUntil([&] { return !Questions.Boxes.empty(); }));
        EXPECT_EQ(Questions.Boxes[0].Text, QStringLiteral("Anna (anna@example.it) vuole aggiungerti al suo @crewNet. Accetti?"));
        EXPECT_EQ(Questions.Boxes[0].Caption, QStringLiteral("ATTENZIONE"));
        EXPECT_EQ(Questions.Boxes[0].Flags & (MB_TYPEMASK | MB_ICONMASK), MB_YESNO | MB_ICONQUESTION);
        EXPECT_NE(Questions.Boxes[0].Flags & MB_CLOSEISNOANSWER, 0u);
        EXPECT_TRUE(calledDuring);
        Questions.During = nullptr;

        const auto relation = SinkA.Take(8, {}, c.Answer == IDCANCEL ? 300 : 5000);
        QString part1A, part2A, part1B;
        ASSERT_TRUE(A.GetContactsPart1(0, part1A));
        ASSERT_TRUE(A.GetContactsPart2(0, part2A));
        ASSERT_TRUE(B.GetContactsPart1(0, part1B));
        if (c.Answer == IDCANCEL) {
            EXPECT_FALSE(relation);
            EXPECT_TRUE(InvitationSent(part1A, QStringLiteral("bruno@example.it"))) << part1A.toStdString();
            EXPECT_FALSE(ListedAsContact(part1A, QStringLiteral("bruno@example.it")));
            // Asked again at the next log-on, and only then.
            QCoreApplication::processEvents();
            EXPECT_EQ(Questions.Boxes.size(), 1u);
            ASSERT_TRUE(B.Logout());
            Questions.Answers = {IDYES};
            ASSERT_TRUE(B.Login(QStringLiteral("bruno@example.it"), QStringLiteral("pw-bruno"), 1, 0, rec));
            ASSERT_TRUE(WaitUntil([&] { return Questions.Boxes.size() == 2; }));
            EXPECT_TRUE(SinkA.Take(8, [](const QVariantList &a) { return a[3].toInt() == 1; }));
        } else {
            ASSERT_TRUE(relation);
            EXPECT_EQ((*relation)[0].toInt(), Id(Bruno));
            EXPECT_EQ((*relation)[3].toInt(), c.Answer == IDYES ? 1 : -1);
            // the answerer's presence follows, which makes the inviter's program reload
            const auto status = SinkA.Take(7);
            ASSERT_TRUE(status);
            EXPECT_EQ((*status)[0].toInt(), Id(Bruno));
            EXPECT_FALSE(part2A.contains(QStringLiteral("bruno@example.it"))) << part2A.toStdString();
            EXPECT_EQ(part1A.contains(QStringLiteral("bruno@example.it")), c.Answer == IDYES);
            EXPECT_FALSE(InvitationSent(part1A, QStringLiteral("bruno@example.it")));
            EXPECT_EQ(part1B.contains(QStringLiteral("anna@example.it")), c.Answer == IDYES);
            if (c.Answer == IDYES) {
                // Bruno's program reloads its contacts on Anna's presence
                EXPECT_TRUE(SinkB.Take(7, [&](const QVariantList &a) { return a[0].toInt() == Id(Anna); }));
            }
        }
        ASSERT_TRUE(B.Logout());
        SinkB.Events.clear();
    }
}

// An invitation withdrawn, or answered by inviting back, before its question comes up is not
// asked about; an inviter who invites twice is asked about once.
TEST_F(MediaHubTest, OnlyInvitationsThatStillWaitAreAsked)
{
    QString rec;
    ASSERT_TRUE(A.Login(QStringLiteral("anna@example.it"), QStringLiteral("pw-anna"), 1, 0, rec));
    ASSERT_TRUE(B.Login(QStringLiteral("bruno@example.it"), QStringLiteral("pw-bruno"), 1, 0, rec));
    ASSERT_TRUE(A.InviteUser(Id(Bruno), 0, QString(), rec));
    ASSERT_TRUE(A.RemoveUser(Id(Bruno), 0, -100, QString(), rec)); // withdrawn
    ASSERT_TRUE(A.InviteUser(Id(Bruno), 0, QString(), rec));
    ASSERT_TRUE(B.InviteUser(Id(Anna), 0, QString(), rec)); // Bruno invites back first
    ASSERT_TRUE(SinkB.Take(8));
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_TRUE(Questions.Boxes.empty());

    ASSERT_TRUE(A.RemoveUser(Id(Bruno), 0, -100, QString(), rec));
    ASSERT_TRUE(A.InviteUser(Id(Bruno), 0, QString(), rec));
    ASSERT_TRUE(A.InviteUser(Id(Bruno), 0, QString(), rec));
    ASSERT_TRUE(WaitUntil([&] { return !Questions.Boxes.empty(); }));
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(Questions.Boxes.size(), 1u);
}

TEST(MediaHubClientTest, HubUnreachableMakesLoginFalseWithATrace)
{
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    probe.close();
    SetTVLHubAddress(QStringLiteral("127.0.0.1"), port);
    TTVLHubClient client;
    TRecordingSink sink;
    ASSERT_TRUE(client.Advise(&sink));
    QString rec = QStringLiteral("prima");
    EXPECT_FALSE(client.Login(QStringLiteral("anna@example.it"), QStringLiteral("pw"), 1, 0, rec));
    EXPECT_TRUE(sink.Events.isEmpty()); // never inside the call
    const auto ev = sink.Take(10);
    ASSERT_TRUE(ev);
    EXPECT_TRUE((*ev)[1].toString().contains(QString::number(port)));
    EXPECT_FALSE(client.Logout());
}

// A client that writes its own request lines cannot name another sender: the hub takes the
// sender from the log-on of the connection and ignores any field it does not know.
TEST_F(MediaHubTest, ForgedSenderFieldIsIgnored)
{
    QString rec;
    ASSERT_TRUE(B.Login(QStringLiteral("bruno@example.it"), QStringLiteral("pw-bruno"), 1, 0, rec));
    QTcpSocket raw;
    raw.connectToHost(QStringLiteral("127.0.0.1"), Service->HubPort());
    ASSERT_TRUE(raw.waitForConnected(5000));
    const auto send = [&](const QByteArray &Line) {
        raw.write(Line + '\n');
        QDeadlineTimer deadline(5000);
        while (!raw.canReadLine() && !deadline.hasExpired())
            raw.waitForReadyRead(100);
        return QJsonDocument::fromJson(raw.readLine()).object();
    };
    // nothing before a log-on
    EXPECT_FALSE(send(QStringLiteral("{\"id\":1,\"op\":\"SendMessage\",\"args\":[%1,0,\"x\"]}").arg(Id(Bruno)).toUtf8())
                     .value(QStringLiteral("ok")).toBool());
    EXPECT_TRUE(send("{\"id\":2,\"op\":\"Login\",\"args\":[\"anna@example.it\",\"pw-anna\",1,0]}").value(QStringLiteral("ok")).toBool());
    EXPECT_TRUE(send(QStringLiteral("{\"id\":3,\"op\":\"SendMessage\",\"sender\":%1,\"from\":%1,"
                                    "\"args\":[%2,0,\"falso\",%1]}")
                         .arg(Id(Bruno) + 100)
                         .arg(Id(Bruno))
                         .toUtf8())
                    .value(QStringLiteral("ok")).toBool());
    const auto ev = SinkB.Take(6);
    ASSERT_TRUE(ev);
    EXPECT_EQ(*ev, (QVariantList{Id(Anna), 0, 0, 0, QStringLiteral("falso")}));
}

// A party whose program goes (its connection closes without a word) leaves its calls at once:
// the other party hears of each end as of a hang-up, marked as the other party having left,
// whether the call was answered or still rang.
TEST_F(MediaHubTest, APartyWhoseConnectionClosesLeavesItsCalls)
{
    QString rec;
    ASSERT_TRUE(A.Login(QStringLiteral("anna@example.it"), QStringLiteral("pw-anna"), 1, 0, rec));
    for (const bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "answered" : "ringing");
        THubLine bruno(Service->HubPort());
        ASSERT_TRUE(bruno.LogOn(QStringLiteral("bruno@example.it"), QStringLiteral("pw-bruno")));
        QString callRec;
        ASSERT_TRUE(A.NewCall(Id(Bruno), 0, QString(), callRec));
        const int callId = callRec.section(QStringLiteral("call_id=\""), 1).section(u'"', 0, 0).toInt();
        ASSERT_GT(callId, 0) << callRec.toStdString();
        if (answered) {
            ASSERT_TRUE(bruno.Request("AnswerCall", {callId, 1, QString()}));
            ASSERT_TRUE(SinkA.Take(9, [&](const QVariantList &a) { return a[1].toInt() == callId && a[3].toInt() == 1; }));
        }
        bruno.Close();
        const auto ev = SinkA.Take(9, [&](const QVariantList &a) { return a[1].toInt() == callId && a[3].toInt() == -100; });
        ASSERT_TRUE(ev);
        EXPECT_EQ((*ev)[0].toInt(), Id(Bruno));
        EXPECT_TRUE((*ev)[4].toString().contains(QStringLiteral(" peer_left=\"1\""))) << (*ev)[4].toString().toStdString();
        // the call is over at the hub: hanging it up now is refused
        EXPECT_FALSE(A.AnswerCall(callId, -1, QString(), rec));
    }
}

// What a user gives of itself reaches others as given: formatted in one pass, escaped, and
// within the lengths that a contact's line can carry.
TEST_F(MediaHubTest, ProfilesReachContactsWholeAndWithinTheirLengths)
{
    Sql(QStringLiteral("INSERT INTO contacts (account_a, account_b) VALUES (%1, %2)").arg(qMin(Anna.Id, Bruno.Id)).arg(qMax(Anna.Id, Bruno.Id)));
    THubLine anna(Service->HubPort()), bruno(Service->HubPort());
    ASSERT_TRUE(anna.LogOn(QStringLiteral("anna@example.it"), QStringLiteral("pw-anna")));
    ASSERT_TRUE(bruno.LogOn(QStringLiteral("bruno@example.it"), QStringLiteral("pw-bruno")));
    ASSERT_TRUE(anna.Request("UpdateData", {QStringLiteral("x%1y%2z\"<&"), QStringLiteral("%3%4%5")}));
    const QString contacts = bruno.Fragment("GetContactsPart1");
    EXPECT_TRUE(contacts.contains(QStringLiteral("nickname=\"x%1y%2z&quot;&lt;&amp;\" public_description=\"%3%4%5\" status=\"1\">"
                                                 "<ACCOUNT quisma_id=\"%6\" quisma_username=\"anna@example.it\"/>")
                                      .replace(QStringLiteral("%6"), QString::number(Anna.Id))))
        << contacts.toStdString();

    struct TCase
    {
        const char *What;
        QString Nickname, Description;
        bool Ok;
    } cases[] = {
        {"longest nickname", QString(256, u'n'), {}, true},
        {"nickname one too long", QString(257, u'n'), {}, false},
        {"nickname of 4 MB", QString(4 * 1024 * 1024, u'&'), {}, false},
        {"description one too long", QStringLiteral("Anna"), QString(1025, u'd'), false},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.What);
        QString out;
        EXPECT_EQ(anna.Request("UpdateData", {c.Nickname, c.Description}, &out), c.Ok);
        EXPECT_EQ(out.contains(QStringLiteral("troppo lung")), !c.Ok) << out.toStdString();
    }
    EXPECT_TRUE(bruno.Fragment("GetContactsPart1").contains(QString(256, u'n')));
}

// The password check of a log-on ends later, off the hub's thread: what the client sent right
// behind the log-on waits for it, and is carried out for the account it gave, in order (before
// the log-on, the contacts request would be refused). A failed second log-on keeps the first.
TEST_F(MediaHubTest, LinesSentBehindALogOnWaitForItsCheck)
{
    QTcpSocket raw;
    raw.connectToHost(QStringLiteral("127.0.0.1"), Service->HubPort());
    ASSERT_TRUE(raw.waitForConnected(5000));
    raw.write("{\"id\":1,\"op\":\"Login\",\"args\":[\"anna@example.it\",\"pw-anna\",1,0]}\n"
              "{\"id\":2,\"op\":\"GetContactsPart1\",\"args\":[]}\n"
              "{\"id\":3,\"op\":\"Login\",\"args\":[\"anna@example.it\",\"sbagliata\",1,0]}\n"
              "{\"id\":4,\"op\":\"Logout\",\"args\":[]}\n");
    QList<QJsonObject> replies;
    QDeadlineTimer deadline(10000);
    while (replies.size() < 4 && !deadline.hasExpired()) {
        if (raw.canReadLine()) {
            const QJsonObject o = QJsonDocument::fromJson(raw.readLine()).object();
            if (o.contains(QStringLiteral("id")))
                replies.append(o);
        } else {
            raw.waitForReadyRead(100);
        }
    }
    ASSERT_EQ(replies.size(), 4);
    const bool expected[] = {true, true, false, true};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(replies[i].value(QStringLiteral("id")).toInt(), i + 1);
        EXPECT_EQ(replies[i].value(QStringLiteral("ok")).toBool(), expected[i]) << i + 1;
    }
}

TEST(MediaHubProgram, SecondLineNamesTheHubTheThirdTheRepeaterAndTheFourthTheMediaRelay)
{
    QTemporaryDir dir;
    const QString data = dir.filePath(QStringLiteral("data")), key = dir.filePath(QStringLiteral("key"));
    {
        QFile f(key);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(TestKey.toLatin1());
        TServiceDb db;
        db.Open(data, QStringLiteral("hub-program-setup"));
        db.AddAccount(QStringLiteral("anna@example.it"), QStringLiteral("pw-anna"), atUtenteGenerico, false, QString(), 1000);
        db.AddAccount(QStringLiteral("bruno@example.it"), QStringLiteral("pw-bruno"), atUtenteGenerico, false, QString(), 1000);
    }
    QProcess service;
    service.start(QStringLiteral(TAVELO_SERVICE_BIN), {QStringLiteral("--data"), data, QStringLiteral("--key-file"), key,
                                                       QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"),
                                                       QStringLiteral("--hub-listen"), QStringLiteral("127.0.0.1:0"),
                                                       QStringLiteral("--repeater-listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--media-listen"), QStringLiteral("127.0.0.1:0")});
    ASSERT_TRUE(service.waitForStarted());
    const auto stop = qScopeGuard([&service] {
        service.kill();
        service.waitForFinished();
    });
    QStringList lines;
    for (int i = 0; i < 100 && lines.size() < 4; ++i) {
        while (service.canReadLine())
            lines.append(QString::fromLatin1(service.readLine()).trimmed());
        if (lines.size() < 4)
            service.waitForReadyRead(100);
    }
    ASSERT_EQ(lines.size(), 4) << service.readAllStandardError().toStdString();
    const QRegularExpression address(QStringLiteral("^127\\.0\\.0\\.1:(\\d+)$"));
    const QRegularExpressionMatch m = address.match(lines[1]), r = address.match(lines[2]), media = address.match(lines[3]);
    ASSERT_TRUE(m.hasMatch()) << lines[1].toStdString();
    ASSERT_TRUE(r.hasMatch()) << lines[2].toStdString();
    ASSERT_TRUE(media.hasMatch()) << lines[3].toStdString();
    EXPECT_FALSE(lines[0].endsWith(u':' + m.captured(1)));
    EXPECT_NE(m.captured(1), r.captured(1));
    SetTVLHubAddress(QStringLiteral("127.0.0.1"), quint16(m.captured(1).toUInt()));
    TTVLHubClient client, other;
    TRecordingSink sink;
    other.Advise(&sink);
    QString rec, anna, bruno;
    ASSERT_TRUE(client.Login(QStringLiteral("anna@example.it"), QStringLiteral("pw-anna"), 1, 0, anna));
    ASSERT_TRUE(other.Login(QStringLiteral("bruno@example.it"), QStringLiteral("pw-bruno"), 1, 0, bruno));
    const QRegularExpression userId(QStringLiteral("user_id=\"(\\d+)\""));
    const int brunoId = userId.match(bruno).captured(1).toInt();
    // A call names the printed media relay, the sharing call of an answered call the repeater.
    ASSERT_TRUE(client.NewCall(brunoId, 0, QString(), rec));
    EXPECT_TRUE(rec.contains(QStringLiteral("server_address=\"127.0.0.1\" server_port=\"%1\"").arg(media.captured(1))))
        << rec.toStdString();
    const auto ring = sink.Take(9);
    ASSERT_TRUE(ring);
    ASSERT_TRUE(other.AnswerCall((*ring)[1].toInt(), 1, QString(), rec));
    ASSERT_TRUE(client.NewCall(brunoId, 1, QString(), rec));
    EXPECT_TRUE(rec.contains(QStringLiteral("server_address=\"127.0.0.1\" server_port=\"%1\"").arg(r.captured(1))))
        << rec.toStdString();
    EXPECT_TRUE(client.Logout());
}

// A hub of the test's own on a thread: it reads one request, sends an event line and then,
// when told to, the reply.
TEST(MediaHubClientTest, EventsDuringACallWaitForItAndASilentHubRaises)
{
    for (const bool answer : {true, false}) {
        SCOPED_TRACE(answer ? "answered" : "silent");
        std::promise<quint16> port;
        std::thread hub([&] {
            QTcpServer server;
            server.listen(QHostAddress::LocalHost, 0);
            port.set_value(server.serverPort());
            if (!server.waitForNewConnection(15000))
                return;
            QTcpSocket *s = server.nextPendingConnection();
            while (!s->canReadLine() && s->waitForReadyRead(15000)) {
            }
            const QJsonObject request = QJsonDocument::fromJson(s->readLine()).object();
            s->write("{\"event\":7,\"args\":[9,0,0,\"<TVLUSER status=\\\"2\\\"/>\"]}\n");
            if (answer)
                s->write(QJsonDocument(QJsonObject{{QStringLiteral("id"), request.value(QStringLiteral("id"))},
                                                   {QStringLiteral("ok"), true},
                                                   {QStringLiteral("out"), QStringLiteral("<TVLUSER/>")}})
                             .toJson(QJsonDocument::Compact)
                         + '\n');
            s->waitForBytesWritten(5000);
            s->waitForDisconnected(15000);
        });
        SetTVLHubAddress(QStringLiteral("127.0.0.1"), port.get_future().get());
        {
            TTVLHubClient client;
            TRecordingSink sink;
            client.Advise(&sink);
            QString rec;
            if (answer) {
                EXPECT_TRUE(client.Login(QStringLiteral("a@b.it"), QStringLiteral("pw"), 1, 0, rec));
                EXPECT_EQ(rec, QStringLiteral("<TVLUSER/>"));
                EXPECT_TRUE(sink.Events.isEmpty()); // not inside the call
                const auto ev = sink.Take(7);
                ASSERT_TRUE(ev);
                EXPECT_EQ(*ev, (QVariantList{9, 0, 0, QStringLiteral("<TVLUSER status=\"2\"/>")}));
            } else {
                const qint64 t0 = QDateTime::currentMSecsSinceEpoch();
                EXPECT_THROW(client.Login(QStringLiteral("a@b.it"), QStringLiteral("pw"), 1, 0, rec), Exception);
                EXPECT_GE(QDateTime::currentMSecsSinceEpoch() - t0, TTVLHubClient::CallTimeoutMs - 100);
                EXPECT_TRUE(sink.Take(7)); // what came meanwhile still arrives
            }
        }
        hub.join();
    }
}
