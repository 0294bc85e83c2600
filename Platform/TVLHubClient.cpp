/*
 * Client of the media hub: each operation is one JSON request line over TCP, and Call blocks until
 * the reply with its id returns or the deadline passes. Other lines read meanwhile are events,
 * queued and handed to the sink later from the event loop. Login opens the connection and Logout
 * closes it. Invitations among relation events are asked one at a time and answered to the hub by
 * AskInvitations.
 */
#include "TVLHubClient.h"
#include "HubEvent.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QTcpSocket>
#include <mutex>

#include "MessageBox.h"
#include "SysText.h"
#include "TipiTVLO.h"

namespace {

// Guards the hub address; Login reads it each time it opens a connection, so a change applies from
// the next one.
std::mutex hubMutex;
QString hubHost = QStringLiteral("127.0.0.1");
quint16 hubPort = 17081;

std::mutex factoryMutex;
TTVLClientFactory clientFactory;

// Replies and events may be long (contact lists, relay data); a line beyond this is a fault.
constexpr qsizetype kMaxLine = 16 * 1024 * 1024;

// The relation event (user id, I, kind, action, text) and its invitation.
constexpr int kEventRelation = 8;
constexpr int kRelationInvite = 0;
constexpr int kAnswerAccept = 1, kAnswerRefuse = -1;

} // namespace

void SetTVLHubAddress(const QString &Host, quint16 Port)
{
    std::lock_guard<std::mutex> lock(hubMutex);
    hubHost = Host;
    hubPort = Port;
}

QString TVLHubHost()
{
    std::lock_guard<std::mutex> lock(hubMutex);
    return hubHost;
}

quint16 TVLHubPort()
{
    std::lock_guard<std::mutex> lock(hubMutex);
    return hubPort;
}

const QString MediaHubAddressValue = QStringLiteral("IndirizzoMediaHub");

// Splits at the last colon: "myhost:17081" gives host "myhost" and port 17081. No colon, an empty
// host (":80"), or a port that is 0, above 65535 or not a number fails, and Host and Port keep
// their values.
bool ParseMediaHubAddress(const QString &Text, QString &Host, quint16 &Port)
{
    const qsizetype colon = Text.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0)
        return false;
    bool ok = false;
    const uint port = Text.mid(colon + 1).toUInt(&ok);
    if (!ok || port == 0 || port > 65535)
        return false;
    Host = Text.left(colon);
    Port = quint16(port);
    return true;
}

void LoadTVLHubAddress(const QString &Text)
{
    QString host;
    quint16 port = 0;
    if (ParseMediaHubAddress(Text.trimmed(), host, port))
        SetTVLHubAddress(host, port);
}

namespace {

std::mutex askMutex;
TTVLHubAsk hubAsk;

// The function is copied under the lock and called without it, so a question that stays open holds
// no lock and may itself call SetTVLHubAsk.
int AskTheUser(const QString &Text, const QString &Caption, unsigned Flags)
{
    TTVLHubAsk ask;
    {
        std::lock_guard<std::mutex> lock(askMutex);
        ask = hubAsk;
    }
    if (ask)
        return ask(Text, Caption, Flags);
    return MessageBoxPresenter()->ShowMessage(Text, Caption, Flags);
}

} // namespace

void SetTVLHubAsk(TTVLHubAsk Ask)
{
    std::lock_guard<std::mutex> lock(askMutex);
    hubAsk = std::move(Ask);
}

void SetTVLClientFactory(TTVLClientFactory Factory)
{
    std::lock_guard<std::mutex> lock(factoryMutex);
    clientFactory = std::move(Factory);
}

std::unique_ptr<ITVLClient> CreateTVLClient()
{
    TTVLClientFactory factory;
    {
        std::lock_guard<std::mutex> lock(factoryMutex);
        factory = clientFactory;
    }
    if (factory)
        return factory();
    return std::make_unique<TTVLHubClient>();
}

TTVLHubClient::TTVLHubClient() = default;

TTVLHubClient::~TTVLHubClient()
{
    FSink = nullptr;
    CloseConnection();
}

void TTVLHubClient::CloseConnection()
{
    if (!FSocket)
        return;
    QTcpSocket *socket = FSocket;
    FSocket = nullptr;
    // Signals are cut before the abort, so a deliberate close never reaches OnDisconnected and is
    // not reported as a lost connection.
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
    FBuffer.clear();
    FLoggedOn = false;
    FInvitations.clear(); // the hub tells them again at the next log-on
}

bool TTVLHubClient::Advise(ITVLEventSink *Sink)
{
    FSink = Sink;
    return Sink != nullptr;
}

void TTVLHubClient::Unadvise()
{
    FSink = nullptr;
}

void TTVLHubClient::Queue(int EventId, const QVariantList &Args)
{
    FQueue.append({EventId, Args});
}

void TTVLHubClient::ScheduleDelivery()
{
    if (FDeliveryScheduled || FQueue.isEmpty())
        return;
    FDeliveryScheduled = true;
    QMetaObject::invokeMethod(this, [this] { DeliverQueued(); }, Qt::QueuedConnection);
}

void TTVLHubClient::DeliverQueued()
{
    // Cleared first, so events queued by a sink handler's own calls can post a new run.
    FDeliveryScheduled = false;
    // Events that are left while a call waits stay queued; Call posts a new delivery when it ends.
    while (!FQueue.isEmpty() && !FInCall) {
        const auto [id, args] = FQueue.takeFirst();
        if (id == kEventRelation)
            NoteInvitation(args); // asked after the event reached the program
        if (!FSink)
            continue;
        try {
            FSink->Deliver(id, args);
        } catch (...) {
            // the sink reports its own failures; nothing may leave the event loop's slot
        }
    }
}

// For bytes A, newline, B: line A is handled and B waits for its newline; blank lines are skipped.
void TTVLHubClient::ReadLines()
{
    if (!FSocket)
        return;
    FBuffer.append(FSocket->readAll());
    qsizetype nl;
    while ((nl = FBuffer.indexOf('\n')) >= 0) {
        const QByteArray line = FBuffer.left(nl);
        FBuffer.remove(0, nl + 1);
        if (!line.trimmed().isEmpty())
            HandleLine(line);
    }
    // Only the unfinished remainder is measured; beyond 16 MiB it is discarded and reported as
    // event 10.
    if (FBuffer.size() > kMaxLine) {
        FBuffer.clear();
        Queue(10, {-1, QStringLiteral("Riga troppo lunga dal media hub")});
    }
    if (!FInCall)
        ScheduleDelivery();
}

void TTVLHubClient::HandleLine(const QByteArray &Line)
{
    THubMessage m;
    if (!ReadHubMessage(Line, m))
        return;
    if (m.Kind == THubMessage::Event) {
        Queue(m.EventId, m.Args);
        return;
    }
    // A reply counts only for the waiting call: if call 3 timed out and call 4 now waits, a late
    // reply to 3 is dropped.
    if (m.Id != 0 && m.Id == FWaitingId) {
        FHaveReply = true;
        FReplyOk = m.Ok;
        FReplyOut = m.Out;
    }
}

// The socket stays in place; a waiting Call ends as lost, later calls return false, and the next
// Login replaces the socket.
void TTVLHubClient::OnDisconnected()
{
    if (FLoggedOn)
        Queue(5, {QStringLiteral("<TVLCONNECTION code=\"-1\"/>")});
    FLoggedOn = false;
    if (!FInCall)
        ScheduleDelivery();
}

bool TTVLHubClient::Call(const char *Op, const QJsonArray &Args, QString *Out)
{
    // Without a connection nothing is sent and the result is false, not an exception.
    if (!FSocket || FSocket->state() != QAbstractSocket::ConnectedState)
        return false;
    if (FInCall)
        throw Exception(QStringLiteral("Media hub: chiamata annidata"));
    const qint64 id = FNextId++;
    QJsonObject request{{QStringLiteral("id"), id}, {QStringLiteral("op"), QString::fromLatin1(Op)},
                        {QStringLiteral("args"), Args}};
    FInCall = true;
    FWaitingId = id;
    FHaveReply = false;
    FSocket->write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    QDeadlineTimer deadline(CallTimeoutMs);
    bool lost = false;
    while (!FHaveReply) {
        if (!FSocket || FSocket->state() != QAbstractSocket::ConnectedState) {
            lost = true;
            break;
        }
        if (deadline.hasExpired())
            break;
        // Pending output is flushed before reading; each wait is bounded by what remains of the
        // deadline, never below 1 ms.
        if (FSocket->bytesToWrite() > 0)
            FSocket->waitForBytesWritten(int(qMax<qint64>(1, deadline.remainingTime())));
        else
            FSocket->waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
        ReadLines();
    }
    // These are reset and delivery is posted before the outcome is decided, so events read during
    // the call are delivered even when it raises.
    FInCall = false;
    FWaitingId = 0;
    ScheduleDelivery();
    if (!FHaveReply) {
        if (lost)
            throw Exception(QStringLiteral("Media hub: connessione persa durante %1").arg(QString::fromLatin1(Op)));
        throw Exception(QStringLiteral("Media hub: nessuna risposta a %1 entro %2 secondi")
                            .arg(QString::fromLatin1(Op))
                            .arg(CallTimeoutMs / 1000));
    }
    if (Out)
        *Out = FReplyOut;
    return FReplyOk;
}

bool TTVLHubClient::Login(const QString &UserName, const QString &Password, int Status, int Reserved,
                          QString &UserRecord)
{
    // A live connection is reused; otherwise any dead socket is dropped and a new one is opened to
    // the address current at this moment.
    if (!FSocket || FSocket->state() != QAbstractSocket::ConnectedState) {
        CloseConnection();
        const QString host = TVLHubHost();
        const quint16 port = TVLHubPort();
        FSocket = new QTcpSocket(this);
        FSocket->connectToHost(host, port);
        // An unreachable hub raises no exception: the reason goes out as event 10 and the result
        // is false.
        if (!FSocket->waitForConnected(CallTimeoutMs)) {
            const QString reason = FSocket->errorString();
            CloseConnection();
            Queue(10, {-1, QStringLiteral("Media hub %1:%2 non raggiungibile: %3").arg(host).arg(port).arg(reason)});
            ScheduleDelivery();
            return false;
        }
        connect(FSocket, &QTcpSocket::readyRead, this, &TTVLHubClient::ReadLines);
        connect(FSocket, &QTcpSocket::disconnected, this, &TTVLHubClient::OnDisconnected);
    }
    bool ok = false;
    try {
        ok = Call("Login", {UserName, Password, Status, Reserved}, &UserRecord);
    } catch (...) {
        CloseConnection();
        throw;
    }
    if (ok) {
        FLoggedOn = true;
        // A new log-on number, so answers to questions asked in earlier log-ons are not sent.
        ++FLogOns;
        FInvitations.clear(); // those of this log-on follow its reply
    } else if (!FLoggedOn) {
        // A refused first log-on closes the connection; a refused Login on a session already
        // logged on keeps it.
        CloseConnection();
    }
    return ok;
}

// arg with two strings fills both in one pass, so a "%2" inside the nickname is not replaced in
// turn.
QString TTVLHubClient::InviteQuestion(const QString &Nickname, const QString &Email)
{
    // The box shows plain text: the names need no escaping.
    return QStringLiteral("%1 (%2) vuole aggiungerti al suo @crewNet. Accetti?").arg(Nickname, Email);
}

void TTVLHubClient::NoteInvitation(const QVariantList &Args)
{
    // Only relation events of kind 0 with the invite action, received while logged on; the
    // arguments are user id, I, kind, action, text.
    if (Args.size() < 5 || Args[2].toInt() != 0 || Args[3].toInt() != kRelationInvite || !FLoggedOn)
        return;
    const int inviterId = Args[0].toInt();
    // Skipped: no valid inviter, the inviter whose question shows in this log-on, or one already
    // waiting.
    if (inviterId <= 0 || (inviterId == FAskingInviter && FAskingLogOn == FLogOns) || FInvitations.contains(inviterId))
        return; // asked once
    FInvitations.append(inviterId);
    if (!FQuestionScheduled) {
        FQuestionScheduled = true;
        QMetaObject::invokeMethod(this, [this] { AskInvitations(); }, Qt::QueuedConnection);
    }
}

void TTVLHubClient::AskInvitations()
{
    FQuestionScheduled = false;
    // The message box runs the event loop, so this can be reached while a question shows; the
    // running loop handles the rest.
    if (FAskingInviter != 0)
        return; // a question shows: the others follow it
    // The box's event loop may delete this object; the guard detects it.
    const QPointer<TTVLHubClient> self(this);
    while (!FInvitations.isEmpty() && FLoggedOn) {
        const int inviterId = FInvitations.takeFirst();
        const quint64 logOn = FLogOns;
        // Only what still waits: the invitation may have been withdrawn, or answered by inviting
        // back, since it was told.
        QString record;
        try {
            // False means the invitation no longer waits; a failed call is reported as event 10
            // and the next inviter follows.
            if (!Call("PendingInvitation", {inviterId}, &record))
                continue;
        } catch (const Exception &e) {
            Queue(10, {-1, e.Message()});
            ScheduleDelivery();
            continue;
        }
        TCrewLiveUser inviter;
        CrewLiveUserFromXML(inviter, record);
        const QString nickname = inviter.nickname.trimmed().isEmpty() ? inviter.quisma_username : inviter.nickname;
        FAskingInviter = inviterId;
        FAskingLogOn = logOn;
        const int answer = AskTheUser(InviteQuestion(nickname, inviter.quisma_username), QStringLiteral("ATTENZIONE"),
                                      MB_YESNO | MB_ICONQUESTION | MB_TASKMODAL | MB_TOPMOST | MB_CLOSEISNOANSWER);
        if (!self)
            return; // the library went away while the box showed
        FAskingInviter = 0;
        // When there is no answer or a new log-on has happened, nothing is sent and the inviter is
        // not queued again; the hub tells it anew at the next log-on.
        if ((answer != IDYES && answer != IDNO) || !FLoggedOn || logOn != FLogOns)
            continue; // no answer, or not to this log-on: asked again at the next one
        try {
            Call("AnswerInvite", {inviterId, answer == IDYES ? kAnswerAccept : kAnswerRefuse});
        } catch (const Exception &e) {
            Queue(10, {-1, e.Message()});
            ScheduleDelivery();
        }
    }
}

bool TTVLHubClient::Logout()
{
    if (!FSocket)
        return false;
    bool ok = false;
    try {
        ok = Call("Logout", {});
    } catch (...) {
        CloseConnection();
        throw;
    }
    // The connection is closed whether the hub accepted the log-out or not, and also when the call
    // raises.
    CloseConnection();
    return ok;
}

// Each method below sends one request named as itself, with its arguments in order; an out
// parameter receives the reply's text.
bool TTVLHubClient::UpdateStatus(int Status)
{
    return Call("UpdateStatus", {Status});
}

bool TTVLHubClient::UpdateData(const QString &Nickname, const QString &PublicDescription)
{
    return Call("UpdateData", {Nickname, PublicDescription});
}

bool TTVLHubClient::SendMessage(int Target, int Kind, const QString &Text, QString &Reply)
{
    return Call("SendMessage", {Target, Kind, Text}, &Reply);
}

bool TTVLHubClient::NewCall(int UserId, int Kind, const QString &Data, QString &CallRecord)
{
    return Call("NewCall", {UserId, Kind, Data}, &CallRecord);
}

bool TTVLHubClient::InviteUser(int UserId, int Reserved, const QString &Email, QString &Reply)
{
    return Call("InviteUser", {UserId, Reserved, Email}, &Reply);
}

bool TTVLHubClient::AnswerCall(int CallId, int Answer, const QString &Data, QString &Reply)
{
    return Call("AnswerCall", {CallId, Answer, Data}, &Reply);
}

bool TTVLHubClient::RemoveUser(int UserId, int Reserved, int Action, const QString &Email, QString &Reply)
{
    return Call("RemoveUser", {UserId, Reserved, Action, Email}, &Reply);
}

bool TTVLHubClient::GetUserInfoByName(const QString &Name, QString &UserRecord)
{
    return Call("GetUserInfoByName", {Name}, &UserRecord);
}

bool TTVLHubClient::GetUserInfoById(int UserId, QString &UserRecord)
{
    return Call("GetUserInfoById", {UserId}, &UserRecord);
}

bool TTVLHubClient::GetContactsPart2(int Reserved, QString &Fragment)
{
    return Call("GetContactsPart2", {Reserved}, &Fragment);
}

bool TTVLHubClient::GetContactsPart1(int Reserved, QString &Fragment)
{
    return Call("GetContactsPart1", {Reserved}, &Fragment);
}
