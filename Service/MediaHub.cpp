/*
 * Runs the media hub: a TCP server whose clients send one JSON request per line and get back a
 * JSON reply line with the same id, plus event lines the hub sends on its own. A connection first
 * passes Login, whose password check runs asynchronously while its later lines wait in its buffer;
 * once an account is set, Dispatch handles presence, profiles, contacts and invitations, messages
 * and calls. Invitations persist in the subscriptions table and contacts through TServiceDb, while
 * profiles, statuses and calls live only in memory, calls in FCalls bound to the two connections.
 * The bytes each connection holds are summed per account and over the hub, and connections over
 * those limits, slow readers and stale ones are closed. Listen must succeed before connections
 * arrive; Close, CloseLater and the disconnected signal all end in OnDisconnected, which logs off,
 * ends calls and frees the connection.
 */
#include "MediaHub.h"
#include "ConnectionRoom.h"
#include "HubLine.h"
#include "MediaRelay.h"
#include "ServiceLog.h"

#include <cstdio>

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QPointer>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUuid>

#include "PasswordCheck.h"
#include "ServiceDb.h"
#include "SqlExec.h"
#include "SysText.h"
#include "TipiTVLO.h"

namespace {

// Message kinds and event numbers of the library.
constexpr int kMessageChat = 0;
// Chat and custom are the only kinds SendMessage passes on to another user; the relay kind marks a
// client's reply to a relay command of the hub.
constexpr int kMessageCustom = 50;
constexpr int kMessageRelay = 10;
constexpr int kEventMessage = 6;
constexpr int kEventUserStatus = 7;
constexpr int kEventRelation = 8;
constexpr int kEventCall = 9;
// Status given to users this one has invited who have not answered; it lies outside the 1 to 4
// range a client may set for itself.
constexpr int kStatusInvitationSent = 100;
// Values of the fourth argument of a relation event; LogEvent logs any other value as a removal.
constexpr int kRelationInvite = 0, kRelationAccepted = 1, kRelationRefused = -1, kRelationRemoved = -100;
// Call states sent as the fourth argument of a call event; LogEvent also reads StatusDirect and
// StatusRelayed in that place.
constexpr int kCallRinging = 101, kCallAnswered = 1, kCallEnded = -100;

QString NicknameTooLongText()
{
    return QStringLiteral("Il nome visualizzato è troppo lungo: al massimo %1 caratteri.").arg(kMaxNicknameLength);
}

QString DescriptionTooLongText()
{
    return QStringLiteral("La descrizione è troppo lunga: al massimo %1 caratteri.").arg(kMaxDescriptionLength);
}

// Escapes text placed inside the double-quoted attributes of the records, so a quote, ampersand or
// angle bracket in a nickname cannot break the record.
QString Attr(const QString &Text)
{
    return Text.toHtmlEscaped();
}

// 128 random bits from the system's source, as 32 hexadecimal digits.
QString RandomToken()
{
    // fillRange fills all four words; their raw bytes, in the machine's byte order, are
    // hex-encoded and upper-cased.
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(words), sizeof words).toHex().toUpper());
}

} // namespace

TMediaHub::TMediaHub(TServiceDb &Db, TPasswordChecker &Passwords, const TMediaHubLimits &Limits, QObject *Parent)
    : QObject(Parent), FDb(Db), FPasswords(Passwords), FLimits(Limits)
{
    // Checks run about four times per log-on period, bounded to 50 ms through 1 s: LogOnSeconds 2
    // gives 500 ms, 10 gives 2500 capped to 1000 ms.
    FLogOnTimer.setInterval(qBound(50, FLimits.LogOnSeconds * 250, 1000));
    connect(&FLogOnTimer, &QTimer::timeout, this, &TMediaHub::CheckLogOnTimes);
    // Ticks twice per probe resend period.
    FProbeTimer.setInterval(ProbeResendMs / 2);
    connect(&FProbeTimer, &QTimer::timeout, this, &TMediaHub::OnProbeTick);
    FProbeClock.start();
    // FClock is the time base for LineSinceMs in HandleLines and CheckLogOnTimes.
    FClock.start();
    // The subscriptions table holds pending invitations, one row per inviter and invited account;
    // the primary key lets a repeated invitation be ignored. A failure here throws, so no hub is
    // built without the table.
    QSqlQuery q(FDb.Database());
    if (!q.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS subscriptions ("
                               " from_account INTEGER NOT NULL, to_account INTEGER NOT NULL,"
                               " PRIMARY KEY (from_account, to_account))")))
        throw Exception(QStringLiteral("Impossibile creare la tabella delle sottoscrizioni: %1")
                            .arg(q.lastError().text()));
}

TMediaHub::~TMediaHub()
{
    for (TConnection *c : std::as_const(FConnections)) {
        // Signals are cut before abort, so the disconnected handler does not reach OnDisconnected
        // for a connection freed here; the sockets are children of the hub and go with it.
        c->Socket->disconnect(this);
        c->Socket->abort();
        delete c;
    }
    FConnections.clear();
}

bool TMediaHub::Listen(const QHostAddress &Address, quint16 Port, QString &Error)
{
    FServer = new QTcpServer(this);
    FServer->setListenBacklogSize(ServiceListenBacklog);
    if (!FServer->listen(Address, Port)) {
        Error = QStringLiteral("Impossibile mettersi in ascolto per il media hub su %1:%2: %3")
                    .arg(Address.toString())
                    .arg(Port)
                    .arg(FServer->errorString());
        // The server is dropped on failure, so Port answers 0 and Address a null address.
        delete FServer;
        FServer = nullptr;
        return false;
    }
    connect(FServer, &QTcpServer::newConnection, this, &TMediaHub::OnNewConnection);
    connect(FServer, &QTcpServer::acceptError, this, [this](QAbstractSocket::SocketError) {
        qWarning("tavelo-service: the hub cannot accept a connection: %s", qPrintable(FServer->errorString()));
    });
    // The log-on timer starts only once the hub listens.
    FLogOnTimer.start();
    return true;
}

quint16 TMediaHub::Port() const
{
    return FServer ? FServer->serverPort() : 0;
}

QHostAddress TMediaHub::Address() const
{
    return FServer ? FServer->serverAddress() : QHostAddress();
}

void TMediaHub::OnNewConnection()
{
    // Takes every pending connection, so none is left waiting for another signal.
    while (QTcpSocket *s = FServer->nextPendingConnection()) {
        const QHostAddress peer = PlainAddress(s->peerAddress());
        if (!MakeRoom(peer)) {
            s->abort(); // full: refused
            delete s;
            continue;
        }
        auto *c = new TConnection;
        c->Socket = s;
        c->Peer = peer;
        c->Connected.start();
        // Serials are never reused, so queued and asynchronous callbacks find the connection by
        // serial instead of holding a pointer that may outlive it.
        c->Serial = ++FLastSerial;
        s->setParent(this);
        // Before log-on the socket's own buffer is capped at the pre-log-on line limit, so Qt
        // buffers no more than that for this connection.
        s->setReadBufferSize(FLimits.MaxLineBeforeLogOn);
        FConnections.append(c);
        connect(s, &QTcpSocket::readyRead, this, [this, c] { OnReadyRead(c); });
        connect(s, &QTcpSocket::disconnected, this, [this, c] { OnDisconnected(c); });
        connect(s, &QTcpSocket::bytesWritten, this, [this, c] {
            // Skips a connection already removed and freed.
            if (!FConnections.contains(c))
                return;
            // Writing drained part of the send buffer, so what the connection holds is counted
            // anew before lines held back by HoldBackAt are resumed.
            Recount(c);
            if (c->Socket->bytesToWrite() <= FLimits.HoldBackAt)
                HandleLines(c); // its replies went out: its next lines are read
        });
    }
}

// Room is made by closing the oldest connection that has not logged on: the address's own
// when it has its share, else any.
bool TMediaHub::MakeRoom(const QHostAddress &Peer)
{
    // Each pass closes at most one connection and asks again, until ConnectionToClose reports room
    // or finds nothing it may close; Close removes the chosen one from FConnections, so the loop
    // moves on.
    for (;;) {
        bool room = false;
        TConnection *drop = ConnectionToClose(
            FConnections, Peer, FLimits.MaxConnections, FLimits.MaxConnectionsPerAddress,
            [](const TConnection *C) { return C->Peer; },
            [](const TConnection *C) { return C->Account == 0 && !C->LoggingOn; },
            [](const TConnection *C) { return C->Connected.elapsed(); }, room);
        if (room)
            return true;
        if (!drop)
            return false;
        Close(drop);
    }
}

// Connections that have not logged on in time go, and logged-on ones whose line has not ended
// in its time.
void TMediaHub::CheckLogOnTimes()
{
    const qint64 now = FClock.elapsed();
    // Iterates over a copy since Close removes from FConnections; the contains check skips any
    // already removed during the loop.
    const QList<TConnection *> open = FConnections;
    for (TConnection *c : open) {
        if (!FConnections.contains(c))
            continue;
        // A connection whose password check is pending is spared; with LogOnSeconds 5 a silent
        // connection goes after 5 s plus at most one timer interval.
        if (c->Account == 0 && !c->LoggingOn && c->Connected.elapsed() > qint64(FLimits.LogOnSeconds) * 1000) {
            Close(c);
        } else if (c->Account != 0 && c->LineSinceMs >= 0 && now - c->LineSinceMs > qint64(FLimits.LineSeconds) * 1000) {
            qWarning("tavelo-service: a hub connection whose line did not end in %d s was closed", FLimits.LineSeconds);
            Close(c);
        }
    }
}

void TMediaHub::Close(TConnection *C)
{
    C->Socket->abort(); // leads to OnDisconnected, at once or later
    // Called directly as well, so the connection is gone on return; the disconnected signal that
    // follows finds it absent and returns.
    OnDisconnected(C);
}

// Closed once back in the event loop, since the caller may still use it (a write in the middle
// of sending to many); until then nothing more is read from it or written to it, and what it
// holds no longer counts.
void TMediaHub::CloseLater(TConnection *C, const char *Why)
{
    if (C->Doomed)
        return;
    qWarning("tavelo-service: %s", Why);
    // Its held bytes leave the totals now, so Recount's loop sees the hub drop below its limit
    // without waiting for the close.
    if (C->Account != 0)
        FAccountHeld[C->Account] -= C->Held;
    FHeldBytes -= C->Held;
    // Zeroed so the subtractions in OnDisconnected and SetAccount take nothing a second time.
    C->Held = 0;
    C->Doomed = true;
    // The queued call finds the connection by serial, so it does nothing if the connection was
    // closed and freed in the meantime.
    QMetaObject::invokeMethod(this, [this, serial = C->Serial] {
        for (TConnection *c : std::as_const(FConnections))
            if (c->Serial == serial) {
                Close(c);
                return;
            }
    }, Qt::QueuedConnection);
}

void TMediaHub::SetAccount(TConnection *C, qint64 Account)
{
    // Moves this connection's held bytes from the old account's total to the new one's; an old
    // total that drops to zero or below is erased.
    if (C->Account != 0) {
        const auto it = FAccountHeld.find(C->Account);
        if (it != FAccountHeld.end() && (*it -= C->Held) <= 0)
            FAccountHeld.erase(it);
    }
    C->Account = Account;
    if (Account != 0)
        FAccountHeld[Account] += C->Held;
}

bool TMediaHub::Recount(TConnection *C)
{
    if (C->Doomed)
        return false;
    // Counts the line buffer's capacity, not its size, plus what waits in the socket both ways: a
    // 1 MiB reserved buffer holding 10 bytes counts as 1 MiB.
    const qint64 held = C->Buffer.capacity() + C->Socket->bytesAvailable() + C->Socket->bytesToWrite();
    // Adjusted by the difference so the hub and account totals stay the sums of Held over their
    // connections.
    FHeldBytes += held - C->Held;
    if (C->Account != 0)
        FAccountHeld[C->Account] += held - C->Held;
    C->Held = held;
    // The account limit closes only this connection, even when another connection of the account
    // holds more.
    if (C->Account != 0 && FAccountHeld.value(C->Account) > FLimits.MaxAccountBytes) {
        CloseLater(C, "a hub connection was closed: its account's connections held more than they may");
        return false;
    }
    // The hub-wide limit dooms the largest holders one at a time, each CloseLater taking its Held
    // out of FHeldBytes, until the total fits or no candidate is left; C may be among them.
    while (FHeldBytes > FLimits.MaxHeldBytes) {
        TConnection *most = nullptr;
        for (TConnection *c : std::as_const(FConnections))
            if (!c->Doomed && (!most || c->Held > most->Held))
                most = c;
        if (!most)
            break;
        CloseLater(most, "a hub connection was closed: the hub's connections held more than they may");
    }
    // False when C was doomed by either limit, so callers stop using it.
    return !C->Doomed;
}

void TMediaHub::OnReadyRead(TConnection *C)
{
    HandleLines(C);
}

void TMediaHub::HandleLines(TConnection *C)
{
    for (;;) {
        // HandleLine and Recount may close or doom C, so this is checked on every pass.
        if (!FConnections.contains(C) || C->Doomed)
            return;
        if (C->LoggingOn || C->Socket->bytesToWrite() > FLimits.HoldBackAt) {
            Recount(C); // what the system handed over meanwhile
            return; // the lines wait: for the log-on's check, or for the client to read its replies
        }
        // Scanned marks how far the buffer was already searched, so a line arriving in many chunks
        // is not searched from its start each time.
        const qsizetype nl = C->Buffer.indexOf('\n', C->Scanned);
        if (nl < 0) {
            C->Scanned = C->Buffer.size();
            if (!C->Buffer.isEmpty() && C->LineSinceMs < 0)
                C->LineSinceMs = FClock.elapsed();
            // The larger limit applies only after log-on; a connection over its limit is closed at
            // once.
            const qsizetype cap = C->Account != 0 ? FLimits.MaxLine : FLimits.MaxLineBeforeLogOn;
            if (C->Buffer.size() > cap) {
                Close(C);
                return;
            }
            // Nothing more waits in the socket: the next readyRead resumes here.
            if (C->Socket->bytesAvailable() == 0) {
                Recount(C);
                return;
            }
            // Grown a quarter at a time, so that what a long line holds stays close to its length.
            constexpr qsizetype chunk = 64 * 1024;
            // With 1 MiB buffered and less than 64 KiB free, size plus 256 KiB is reserved; below
            // 256 KiB buffered the 64 KiB chunk is the larger step.
            if (C->Buffer.capacity() - C->Buffer.size() < chunk)
                C->Buffer.reserve(C->Buffer.size() + qMax(chunk, C->Buffer.size() / 4));
            // At most one chunk per pass, so the limit check above runs between chunks.
            C->Buffer.append(C->Socket->read(chunk));
            if (!Recount(C))
                return;
            continue;
        }
        const QByteArray line = C->Buffer.left(nl);
        C->Buffer.remove(0, nl + 1);
        // Scanned restarts at 0 because the rest of the buffer was never searched, and LineSinceMs
        // clears because the waiting line ended.
        C->Scanned = 0;
        C->LineSinceMs = -1;
        // The room of a long line goes with it.
        if (C->Buffer.isEmpty())
            C->Buffer = QByteArray();
        else if (C->Buffer.capacity() > 2 * C->Buffer.size() + 64 * 1024)
            C->Buffer.squeeze();
        // Blank lines get no reply.
        if (!line.trimmed().isEmpty())
            HandleLine(C, line);
    }
}

void TMediaHub::OnDisconnected(TConnection *C)
{
    // Returns on the second call for the same connection, as Close and the disconnected signal
    // both lead here.
    if (!FConnections.contains(C))
        return;
    // LogOff runs while C is still listed, but it clears the account first, so StatusOf no longer
    // counts this connection.
    LogOff(C);
    FHeldBytes -= C->Held;
    FConnections.removeAll(C);
    // Signals are cut and the socket deleted later, since this may run inside one of the socket's
    // own signals.
    C->Socket->disconnect(this);
    C->Socket->deleteLater();
    delete C;
}

void TMediaHub::HandleLine(TConnection *C, const QByteArray &Line)
{
    THubRequest request;
    if (!ReadHubRequest(Line, request))
        return; // not ours; nothing to answer to
    const qint64 id = request.Id;
    const QString &op = request.Op;
    // Login is answered later, from EndLogOn, so it gets no reply here.
    if (op == u"Login") {
        StartLogOn(C, id, request.Args);
        return;
    }
    QString out;
    bool ok = false;
    // Database calls inside Dispatch throw on failure; the client still gets a reply, with ok
    // false and empty out.
    try {
        ok = Dispatch(C, op, request.Args, out);
    } catch (const std::exception &) {
        ok = false; // a database failure: the operation failed, the hub goes on
        out.clear();
    }
    Reply(C, id, ok, out);
}

// The password is checked on a worker; the connection's later lines wait for the answer, so
// that they are carried out for the account the log-on gives, in the order sent.
void TMediaHub::StartLogOn(TConnection *C, qint64 Id, const QJsonArray &A)
{
    // The requested status must be 1 to 4; anything else, including a missing argument read as 0,
    // fails without a password check.
    const int status = HubIntArg(A, 2);
    if (status < 1 || status > 4) {
        Reply(C, Id, false, {});
        return;
    }
    const QString name = HubTextArg(A, 0);
    // The callback holds the serial and a guarded hub pointer rather than the connection, since
    // either may be gone when the check ends.
    const quint64 serial = C->Serial;
    const QPointer<TMediaHub> self(this);
    try {
        FPasswords.Check(name, HubTextArg(A, 1), C->Socket->peerAddress(),
                         [self, serial, Id, status, name](const std::optional<TServiceAccount> &Account, bool Throttled) {
                             if (self)
                                 self->EndLogOn(serial, Id, status, name, Account, Throttled);
                         });
        // While set, HandleLines leaves further lines in the buffer and CheckLogOnTimes spares the
        // connection.
        C->LoggingOn = true;
    } catch (const std::exception &) {
        Reply(C, Id, false, {});
    }
}

void TMediaHub::EndLogOn(quint64 Serial, qint64 Id, int Status, const QString &Name,
                         const std::optional<TServiceAccount> &Account, bool Throttled)
{
    TConnection *c = nullptr;
    for (TConnection *each : FConnections)
        if (each->Serial == Serial)
            c = each;
    if (!c)
        return; // gone meanwhile
    // Cleared first so the HandleLines call at the end resumes reading.
    c->LoggingOn = false;
    if (!Account && FLogSessions) // the name as given, never the password
        ServiceLogLine(QStringLiteral("media log-on failed: %1 (%2)").arg(Name.left(254), LogOnFailureReason(Throttled)));
    QString out;
    bool ok = false;
    try {
        // Without an account FinishLogOn never runs and the reply says false; a throttled attempt
        // ends the same way.
        ok = Account && FinishLogOn(c, Account, Status, out);
    } catch (const std::exception &) {
        ok = false; // a database failure: the log-on failed, the hub goes on
        out.clear();
    }
    Reply(c, Id, ok, out);
    // Pending invitations follow the log-on reply, so the client has its own record before any
    // invitation event.
    if (ok) {
        try {
            SendPendingInvitations(c);
        } catch (const std::exception &) {
            // told again at the next log-on
        }
    }
    HandleLines(c); // what the client sent meanwhile
}

bool TMediaHub::FinishLogOn(TConnection *C, const std::optional<TServiceAccount> &Account, int Status, QString &Out)
{
    // A Login for another account on a logged-on connection first logs the old one off, ending its
    // calls and announcing its absence; a Login for the same account keeps its calls.
    if (C->Account != 0 && C->Account != Account->Id)
        LogOff(C);
    SetAccount(C, Account->Id);
    C->Status = Status;
    if (FLogSessions)
        ServiceLogLine(QStringLiteral("media log-on: ") + Account->Email);
    Out = UserRecord(*Account);
    // Contacts that are online receive the account's record with its current status.
    AnnouncePresence(Account->Id, Status);
    return true;
}

// After the reply to a log-on: each invitation received while away, oldest inviter first.
void TMediaHub::SendPendingInvitations(TConnection *C)
{
    TSqlQuery q = SqlExecBound(FDb.Database(),
                               QStringLiteral("SELECT from_account FROM subscriptions WHERE to_account = ? ORDER BY from_account"),
                               {C->Account});
    // All rows are read before any event goes out.
    QList<qint64> from;
    while (q.next())
        from.append(q.value(0).toLongLong());
    for (qint64 id : from)
        if (const auto a = FDb.AccountById(id))
            SendEvent(C, kEventRelation, {a->Id, 0, 0, kRelationInvite, UserRecord(*a)});
}

void TMediaHub::Reply(TConnection *C, qint64 Id, bool Ok, const QString &Out)
{
    // Every reply carries the request's id, ok and out on one compact line ending in a newline,
    // the same framing the hub reads.
    const QJsonObject o{{QStringLiteral("id"), Id}, {QStringLiteral("ok"), Ok}, {QStringLiteral("out"), Out}};
    Write(C, QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n');
}

// A client that reads nothing is not kept with all that waits for it.
void TMediaHub::Write(TConnection *C, const QByteArray &Line)
{
    // Writing to a closed or doomed connection is dropped silently, so senders looping over many
    // recipients need no checks.
    if (!FConnections.contains(C) || C->Doomed)
        return;
    C->Socket->write(Line);
    // Past DropAt queued bytes the connection is doomed rather than closed, since the caller may
    // still be iterating; below that Recount may still doom it for memory.
    if (C->Socket->bytesToWrite() > FLimits.DropAt)
        CloseLater(C, "a hub connection that reads nothing was closed");
    else
        Recount(C);
}

void TMediaHub::SendEvent(TConnection *C, int EventId, const QJsonArray &Args)
{
    // A null recipient is accepted, so callers may pass a party without checking it.
    if (!C)
        return;
    const QJsonObject o{{QStringLiteral("event"), EventId}, {QStringLiteral("args"), Args}};
    Write(C, QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n');
    if (FLogSessions)
        LogEvent(C, EventId, Args);
}

// One line per event passed to a user, with what the user's program is told; a message's
// text stays out of the log, only its length is told.
void TMediaHub::LogEvent(TConnection *C, int EventId, const QJsonArray &Args) const
{
    auto email = [this](qint64 Id) {
        const auto a = FDb.AccountById(Id);
        return a ? a->Email : QString::number(Id);
    };
    // The first argument names the other account in each event kind except relay commands, where
    // it holds the command's code.
    const QString to = email(C->Account), from = email(Args.at(0).toInteger());
    QString line;
    switch (EventId) {
    case kEventMessage:
        if (Args.at(2).toInt() == kMessageRelay) // the sender's place holds the command's code
            line = QStringLiteral("relay command %1 to %2").arg(QString::number(Args.at(0).toInt()), to);
        else if (Args.at(2).toInt() == MessageFileSpace)
            line = QStringLiteral("file space change to %1").arg(to);
        else
            line = QStringLiteral("message to %1 from %2: %3 characters").arg(to, from, QString::number(Args.at(4).toString().size()));
        break;
    case kEventUserStatus:
        // The status logged is the one the hub holds now, looked up again rather than read from
        // the event.
        line = QStringLiteral("presence to %1: %2 status %3").arg(to, from, QString::number(StatusOf(Args.at(0).toInteger())));
        break;
    case kEventRelation: {
        const int kind = Args.at(3).toInt();
        // Any kind outside the three named ones is logged as removed.
        const QString what = kind == kRelationInvite     ? QStringLiteral("invitation")
                             : kind == kRelationAccepted ? QStringLiteral("accepted")
                             : kind == kRelationRefused  ? QStringLiteral("refused")
                                                         : QStringLiteral("removed");
        line = QStringLiteral("relation to %1: %2 %3").arg(to, from, what);
        break;
    }
    case kEventCall: {
        const int state = Args.at(3).toInt();
        // Any state outside the named ones is logged as ended.
        const QString what = state == kCallRinging    ? QStringLiteral("ringing")
                             : state == kCallAnswered ? QStringLiteral("answered")
                             : state == StatusDirect  ? QStringLiteral("direct path")
                             : state == StatusRelayed ? QStringLiteral("relay path")
                                                      : QStringLiteral("ended");
        line = QStringLiteral("call to %1: %2 %3 (kind %4)").arg(to, from, what, QString::number(Args.at(2).toInt()));
        break;
    }
    default:
        line = QStringLiteral("event %1 to %2").arg(QString::number(EventId), to);
    }
    ServiceLogLine(QStringLiteral("hub ") + line);
}

bool TMediaHub::Dispatch(TConnection *C, const QString &Op, const QJsonArray &A, QString &Out)
{
    if (C->Account == 0)
        return false; // everything else needs a logged-on user
    const qint64 me = C->Account;

    // Logout replies true and leaves the connection open for another Login.
    if (Op == u"Logout") {
        LogOff(C);
        return true;
    }
    if (Op == u"UpdateStatus") {
        // The same 1 to 4 range as at log-on.
        const int status = HubIntArg(A, 0);
        if (status < 1 || status > 4)
            return false;
        C->Status = status;
        AnnouncePresence(me, status);
        return true;
    }
    if (Op == u"UpdateData") {
        const QString nickname = HubTextArg(A, 0), description = HubTextArg(A, 1);
        // Both lengths are checked before anything is stored; when both are too long the message
        // names the nickname.
        if (nickname.size() > kMaxNicknameLength || description.size() > kMaxDescriptionLength) {
            Out = nickname.size() > kMaxNicknameLength ? NicknameTooLongText() : DescriptionTooLongText();
            return false;
        }
        // Profiles are kept in memory by account, not in the database; UserRecord falls back to
        // the nickname or email when none is stored.
        FProfiles[me] = {nickname, description};
        AnnouncePresence(me, C->Status);
        return true;
    }
    if (Op == u"GetUserInfoByName" || Op == u"GetUserInfoById") {
        // By id the argument is read as a number, by name as text; an unknown account fails the
        // request.
        const auto account = Op == u"GetUserInfoById" ? FDb.AccountById(HubIntArg(A, 0)) : FDb.FindAccount(HubTextArg(A, 0));
        if (!account)
            return false;
        Out = UserRecord(*account);
        return true;
    }
    if (Op == u"GetContactsPart1") {
        // The contacts with their presence, then the users this one has invited and who have
        // not answered yet: they have accounts, so they are listed as contacts whose status is
        // that of an invitation sent.
        Out = QStringLiteral("<TVLRELATION relation_type=\"0\" relation_status=\"1\">");
        // Each entry repeats the account id as user and account id, with the same profile fallback
        // as UserRecord.
        const auto contact = [&](const TServiceAccount &c, int Status) {
            const TProfile p = FProfiles.value(c.Id, {c.Nickname.isEmpty() ? c.Email : c.Nickname, QString()});
            Out += QStringLiteral("<CONTACT user_id=\"%1\" nickname=\"%2\" public_description=\"%3\" status=\"%4\">"
                                  "<ACCOUNT quisma_id=\"%1\" quisma_username=\"%5\"/></CONTACT>")
                       .arg(QString::number(c.Id), Attr(p.Nickname), Attr(p.Description),
                            QString::number(Status), Attr(c.Email));
        };
        // Contacts carry their current status, 0 when none of their connections is listed.
        for (const TServiceAccount &c : FDb.Contacts(me))
            contact(c, StatusOf(c.Id));
        TSqlQuery q = SqlExecBound(FDb.Database(),
                                   QStringLiteral("SELECT to_account FROM subscriptions WHERE from_account = ? ORDER BY to_account"),
                                   {me});
        QList<qint64> to;
        while (q.next())
            to.append(q.value(0).toLongLong());
        // Invited accounts that no longer exist are skipped.
        for (qint64 id : to)
            if (const auto a = FDb.AccountById(id))
                contact(*a, kStatusInvitationSent);
        Out += QStringLiteral("</TVLRELATION>");
        return true;
    }
    if (Op == u"GetContactsPart2") {
        // Invitations to addresses without an account: the hub keeps none (those go out as
        // invitations to register, through the service).
        Out = QStringLiteral("<TVLSUBSCRIPTION subscription_type=\"0\"></TVLSUBSCRIPTION>");
        return true;
    }
    if (Op == u"InviteUser" || Op == u"RemoveUser") {
        // The target is given by id, or, when the id is 0, by email at index 2 for an invitation
        // and 3 for a removal; acting on oneself fails.
        const auto other = Target(A, 0, Op == u"InviteUser" ? 2 : 3);
        if (!other || other->Id == me)
            return false;
        return Op == u"InviteUser" ? DoInvite(C, *other) : DoRemove(C, *other);
    }
    if (Op == u"AnswerInvite")
        return DoAnswerInvite(C, HubIntArg(A, 0), HubIntArg(A, 1));
    if (Op == u"PendingInvitation") {
        // whether that user's invitation to this one still waits; the inviter's record
        const int inviterId = HubIntArg(A, 0);
        // Ids of 0 or below, or this user's own, fail before any lookup.
        const auto inviter = inviterId > 0 && inviterId != me ? FDb.AccountById(inviterId) : std::nullopt;
        if (!inviter || !HasSubscription(inviter->Id, me))
            return false;
        Out = UserRecord(*inviter);
        return true;
    }
    if (Op == u"SendMessage") {
        const int target = HubIntArg(A, 0), kind = HubIntArg(A, 1);
        if (kind == kMessageRelay) {
            // the client's reply to a relay command of the hub; never passed on
            OnRelayReply(C, target, HubTextArg(A, 2));
            return true;
        }
        // Only chat and custom messages reach other users.
        if (kind != kMessageChat && kind != kMessageCustom)
            return false;
        // Delivered to the first listed connection of the target; a target not logged on fails the
        // request.
        TConnection *to = target != me ? Online(target) : nullptr;
        if (!to)
            return false;
        // The event's arguments are sender, 0, kind, 0 and the text.
        SendEvent(to, kEventMessage, {qint64(me), 0, kind, 0, HubTextArg(A, 2)});
        return true;
    }
    if (Op == u"NewCall")
        return DoNewCall(C, HubIntArg(A, 0), HubIntArg(A, 1), HubTextArg(A, 2), Out);
    if (Op == u"AnswerCall")
        return DoAnswer(C, HubIntArg(A, 0), HubIntArg(A, 1), HubTextArg(A, 2), Out);
    return false;
}

void TMediaHub::SendToAccount(qint64 Account, int EventId, const QJsonArray &Args)
{
    // Reaches every connection of the account, unlike SendMessage, which reaches one.
    for (TConnection *c : std::as_const(FConnections))
        if (c->Account == Account)
            SendEvent(c, EventId, Args);
}

void TMediaHub::AnnounceFileSpace(const QList<TFileSpaceNews> &News)
{
    // Sent as a message event from account 0 whose kind is MessageFileSpace and whose text is the
    // folder.
    for (const TFileSpaceNews &n : News)
        SendToAccount(n.Account, kEventMessage, {0, 0, MessageFileSpace, 0, n.Folder});
}

void TMediaHub::LogOff(TConnection *C)
{
    if (C->Account == 0)
        return;
    // Calls end before the account is cleared, since EndCallsOf finds them by connection and tells
    // the other party with this party's ids.
    EndCallsOf(C);
    const qint64 account = C->Account;
    SetAccount(C, 0);
    C->Status = 0;
    AnnouncePresence(account, StatusOf(account)); // 0 unless another connection holds the account
}

void TMediaHub::AnnouncePresence(qint64 Account, int Status)
{
    // An account missing from the database announces nothing.
    const auto a = FDb.AccountById(Account);
    if (!a)
        return;
    QString record = UserRecord(*a);
    Q_UNUSED(Status); // the record carries the current status
    // Every listed connection of every contact gets the event.
    for (const TServiceAccount &c : FDb.Contacts(Account))
        for (TConnection *conn : std::as_const(FConnections))
            if (conn->Account == c.Id)
                SendEvent(conn, kEventUserStatus, {Account, 0, 0, record});
}

void TMediaHub::EndCallsOf(TConnection *C)
{
    // Keys are copied first because calls are removed inside the loop.
    const QList<int> ids = FCalls.keys();
    for (int id : ids) {
        const TCall call = FCalls.value(id);
        if (call.CallerConn != C && call.CalleeConn != C)
            continue;
        // Removed from FCalls before CallEnded and the event.
        FCalls.remove(id);
        CallEnded(call);
        // The other party hears of the end as of a hang-up, with the mark that this party left.
        const bool caller = call.CallerConn == C;
        SendEvent(caller ? call.CalleeConn : call.CallerConn, kEventCall,
                  {caller ? call.Caller : call.Callee, call.Id, call.Kind, kCallEnded,
                   CallRecord(call, caller ? call.Caller : call.Callee, true)});
    }
}

// Whatever carried the call's media or desktop stops now.
void TMediaHub::CallEnded(const TCall &Call)
{
    // Kind 1 is desktop sharing, whose end is emitted as a signal; neither probe nor relay takes
    // part in it.
    if (Call.Kind == 1) {
        emit SharingCallEnded(Call.Id);
        return;
    }
    StopProbe(Call);
    if (FRelay) {
        // EndCall returns how many media datagrams the relay forwarded for the call.
        const qint64 forwarded = FRelay->EndCall(Call.Id);
        if (FLogSessions)
            ServiceLogLine(QStringLiteral("hub call %1: the media relay forwarded %2 media datagrams")
                               .arg(QString::number(Call.Id), QString::number(forwarded)));
    }
}

int TMediaHub::SharingParty(int CallId, const QString &CallUid) const
{
    const auto it = FCalls.constFind(CallId);
    // 0 when the call is unknown or not a sharing call.
    if (it == FCalls.constEnd() || it->Kind != 1)
        return 0;
    // Compared in a time that says nothing of where they differ, as the integrity codes are.
    if (SameMAC(CallUid, it->Uid + u'-' + it->SharerToken))
        return 1;
    if (SameMAC(CallUid, it->Uid + u'-' + it->ViewerToken))
        return 2;
    return 0;
}

QString TMediaHub::UserRecord(const TServiceAccount &A) const
{
    const TProfile p = FProfiles.value(A.Id, {A.Nickname.isEmpty() ? A.Email : A.Nickname, QString()});
    // Type 1 marks the service's own users: the support operators.
    return QStringLiteral("<TVLUSER user_id=\"%1\" user_type=\"%6\" status=\"%2\" nickname=\"%3\" public_description=\"%4\">"
                          "<QUISMADATA quisma_id=\"%1\" quisma_username=\"%5\"/></TVLUSER>")
        .arg(QString::number(A.Id), QString::number(StatusOf(A.Id)), Attr(p.Nickname), Attr(p.Description),
             Attr(A.Email), QString::number(A.Operator ? 1 : 0));
}

// The record for the party that is not Peer.
QString TMediaHub::CallRecord(const TCall &Call, qint64 Peer, bool PeerLeft) const
{
    QString server, uid = Call.Uid;
    if (Call.Kind == 1) {
        server = QStringLiteral(" server_address=\"%1\" server_port=\"%2\"").arg(Attr(FRepeaterHost), QString::number(FRepeaterPort));
        // A record sent to the caller carries the sharer token, one sent to the callee the viewer
        // token.
        uid += u'-' + (Peer == Call.Callee ? Call.SharerToken : Call.ViewerToken);
    } else if (FRelay) {
        // the direct path is looked for in every call that has a relay to fall back on
        server = QStringLiteral(" server_address=\"%1\" server_port=\"%2\" direct_probe=\"1\"").arg(Attr(FRelayHost)).arg(FRelayPort);
        // Likewise a record sent to the caller carries the caller token and one sent to the callee
        // the callee token.
        uid += u'-' + (Peer == Call.Callee ? Call.CallerToken : Call.CalleeToken);
    }
    // Set on the record sent when the other party's connection left.
    if (PeerLeft)
        server += QStringLiteral(" peer_left=\"1\"");
    return QStringLiteral("<TVLCALL call_id=\"%1\" call_uid=\"%2\" call_type=\"%3\" peer_user_id=\"%4\"%5>%6</TVLCALL>")
        .arg(QString::number(Call.Id), Attr(uid), QString::number(Call.Kind), QString::number(Peer), server, Call.Data);
}

std::optional<TServiceAccount> TMediaHub::Target(const QJsonArray &A, int IdIndex, int EmailIndex) const
{
    const int id = HubIntArg(A, IdIndex);
    // A nonzero id wins even if it names no account; the email is tried only when the id is 0.
    if (id != 0)
        return FDb.AccountById(id);
    const QString email = HubTextArg(A, EmailIndex).trimmed();
    if (email.isEmpty())
        return std::nullopt;
    return FDb.FindAccount(email);
}

TMediaHub::TConnection *TMediaHub::Online(qint64 Account) const
{
    // The first listed connection of the account, or null; an account may hold several.
    for (TConnection *c : FConnections)
        if (c->Account == Account)
            return c;
    return nullptr;
}

int TMediaHub::StatusOf(qint64 Account) const
{
    const TConnection *c = Online(Account);
    return c ? c->Status : 0;
}

bool TMediaHub::AreContacts(qint64 A, qint64 B) const
{
    for (const TServiceAccount &c : FDb.Contacts(A))
        if (c.Id == B)
            return true;
    return false;
}

bool TMediaHub::HasSubscription(qint64 From, qint64 To) const
{
    TSqlQuery q = SqlExecBound(FDb.Database(),
                               QStringLiteral("SELECT 1 FROM subscriptions WHERE from_account = ? AND to_account = ?"), {From, To});
    return q.next();
}

void TMediaHub::SetSubscription(qint64 From, qint64 To, bool On)
{
    // INSERT OR IGNORE leaves one row after a repeated invitation; deleting a missing row does
    // nothing.
    SqlExecBound(FDb.Database(),
                 On ? QStringLiteral("INSERT OR IGNORE INTO subscriptions (from_account, to_account) VALUES (?, ?)")
                    : QStringLiteral("DELETE FROM subscriptions WHERE from_account = ? AND to_account = ?"),
                 {From, To});
}

void TMediaHub::RemoveContact(qint64 A, qint64 B)
{
    // The pair is looked up with the smaller id as account_a.
    SqlExecBound(FDb.Database(), QStringLiteral("DELETE FROM contacts WHERE account_a = ? AND account_b = ?"),
                 {qMin(A, B), qMax(A, B)});
}

bool TMediaHub::DoInvite(TConnection *C, const TServiceAccount &Other)
{
    const qint64 me = C->Account;
    // Already contacts: the request succeeds with nothing to do.
    if (AreContacts(me, Other.Id))
        return true;
    const auto self = FDb.AccountById(me);
    if (!self)
        return false;
    if (HasSubscription(Other.Id, me))
        return AcceptInvitation(C, *self, Other); // inviting back accepts the other's invitation
    if (HasSubscription(me, Other.Id))
        return true; // invited already: the invited user is asked once
    SetSubscription(me, Other.Id, true);
    // Every connection of the invited account hears at once; one not logged on gets the invitation
    // from SendPendingInvitations at its next log-on.
    SendToAccount(Other.Id, kEventRelation, {me, 0, 0, kRelationInvite, UserRecord(*self)});
    return true;
}

bool TMediaHub::DoAnswerInvite(TConnection *C, int InviterId, int Answer)
{
    const qint64 me = C->Account;
    // Only 1, accept, and -1, refuse, are answers.
    if (Answer != 1 && Answer != -1)
        return false;
    const auto inviter = InviterId > 0 && InviterId != me ? FDb.AccountById(InviterId) : std::nullopt;
    const auto self = FDb.AccountById(me);
    // Only the invited user answers: the invitation must be addressed to this connection's account.
    if (!inviter || !self || !HasSubscription(inviter->Id, me))
        return false;
    if (Answer == 1)
        return AcceptInvitation(C, *self, *inviter);
    RefuseInvitation(*self, *inviter);
    return true;
}

bool TMediaHub::AcceptInvitation(TConnection *C, const TServiceAccount &Self, const TServiceAccount &Inviter)
{
    QSqlDatabase db = FDb.Database();
    // All three writes share one transaction when one can be begun; otherwise each stands alone.
    const bool inTransaction = db.transaction();
    try {
        // Both directions are cleared, covering users who had invited each other.
        SetSubscription(Inviter.Id, Self.Id, false);
        SetSubscription(Self.Id, Inviter.Id, false);
        FDb.AddContact(Self.Id, Inviter.Id);
    } catch (...) {
        // Any failure rolls back and rethrows, so the caller's reply says false.
        if (inTransaction)
            db.rollback();
        throw;
    }
    // A failed commit is rolled back and thrown like other database failures.
    if (inTransaction && !db.commit()) {
        const QString error = db.lastError().text();
        db.rollback();
        throw Exception(error);
    }
    // Events go out only after the commit.
    SendToAccount(Inviter.Id, kEventRelation, {Self.Id, 0, 0, kRelationAccepted, UserRecord(Self)});
    // Each side gets the other's presence: that is what makes a program reload its contacts.
    SendToAccount(Inviter.Id, kEventUserStatus, {Self.Id, 0, 0, UserRecord(Self)});
    SendEvent(C, kEventUserStatus, {Inviter.Id, 0, 0, UserRecord(Inviter)});
    return true;
}

void TMediaHub::RefuseInvitation(const TServiceAccount &Self, const TServiceAccount &Inviter)
{
    // Only the inviter's row is removed; an invitation from Self to the inviter, if any, stays.
    SetSubscription(Inviter.Id, Self.Id, false);
    SendToAccount(Inviter.Id, kEventRelation, {Self.Id, 0, 0, kRelationRefused, UserRecord(Self)});
    // the inviter's program reloads its contacts on a presence notice: the pending row goes
    SendToAccount(Inviter.Id, kEventUserStatus, {Self.Id, 0, 0, UserRecord(Self)});
}

bool TMediaHub::DoRemove(TConnection *C, const TServiceAccount &Other)
{
    const qint64 me = C->Account;
    const auto self = FDb.AccountById(me);
    if (!self)
        return false;
    // Three cases in order: a contact is removed, a received invitation is refused, a sent
    // invitation is withdrawn; with none the request fails.
    if (AreContacts(me, Other.Id)) {
        RemoveContact(me, Other.Id);
        SendToAccount(Other.Id, kEventRelation, {me, 0, 0, kRelationRemoved, UserRecord(*self)});
        // as after an answered invitation: the other program's contact table drops this user
        SendToAccount(Other.Id, kEventUserStatus, {me, 0, 0, UserRecord(*self)});
        return true;
    }
    if (HasSubscription(Other.Id, me)) {
        RefuseInvitation(*self, Other); // removing someone who invited you refuses the invitation
        return true;
    }
    if (HasSubscription(me, Other.Id)) {
        // The invited user gets no event for a withdrawal.
        SetSubscription(me, Other.Id, false); // an invitation withdrawn
        return true;
    }
    return false;
}

bool TMediaHub::DoNewCall(TConnection *C, int UserId, int Kind, const QString &Data, QString &Out)
{
    // Kind 0 is a media call, kind 1 desktop sharing.
    if (Kind != 0 && Kind != 1)
        return false;
    const qint64 me = C->Account;
    // The call is bound to this connection and to the first listed connection of the callee.
    TConnection *to = UserId != me ? Online(UserId) : nullptr;
    if (!to)
        return false;
    if (Kind == 1) {
        // desktop sharing only between the parties of an answered call
        bool inCall = false;
        // Either party may start sharing within any answered media call between exactly these two
        // connections.
        for (const TCall &c : std::as_const(FCalls))
            if (c.Kind == 0 && c.Answered
                && ((c.CallerConn == C && c.CalleeConn == to) || (c.CallerConn == to && c.CalleeConn == C)))
                inCall = true;
        if (!inCall)
            return false;
    }
    TCall call;
    // Call ids come from FNextCallId, one higher each call.
    call.Id = FNextCallId++;
    call.Uid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    if (Kind == 1) {
        call.SharerToken = RandomToken();
        call.ViewerToken = RandomToken();
    } else {
        call.CallerToken = RandomToken();
        call.CalleeToken = RandomToken();
    }
    call.Kind = Kind;
    call.Caller = me;
    call.Callee = UserId;
    call.CallerConn = C;
    call.CalleeConn = to;
    call.Data = Data;
    FCalls.insert(call.Id, call);
    // Only media calls are registered with the relay, and only when one is set.
    if (Kind == 0 && FRelay)
        FRelay->AddCall(call.Id, call.Uid, call.CallerToken, call.CalleeToken);
    // The caller's record goes back in out; the callee gets its own in the ringing event, each
    // with its own token.
    Out = CallRecord(call, call.Callee);
    SendEvent(to, kEventCall, {me, call.Id, Kind, kCallRinging, CallRecord(call, me)});
    return true;
}

bool TMediaHub::DoAnswer(TConnection *C, int CallId, int Answer, const QString &Data, QString &Out)
{
    Q_UNUSED(Data);
    auto it = FCalls.find(CallId);
    // Only a party of the call may answer it.
    if (it == FCalls.end() || (it->CallerConn != C && it->CalleeConn != C))
        return false;
    if (Answer == 1) {
        // Only the callee accepts, and only once.
        if (it->CalleeConn != C || it->Answered)
            return false;
        it->Answered = true;
        if (it->Kind == 0 && FRelay)
            FRelay->AnswerCall(it->Id);
        Out = CallRecord(*it, it->Caller);
        SendEvent(it->CallerConn, kEventCall, {it->Callee, it->Id, it->Kind, kCallAnswered, CallRecord(*it, it->Callee)});
        // Probing of the direct path starts only after the relay has been told the call is
        // answered.
        if (it->Kind == 0 && FRelay)
            StartProbe(*it);
        return true;
    }
    if (Answer == -1) {
        // Copied before erasing, since the entry goes with the iterator.
        const TCall call = *it;
        FCalls.erase(it);
        CallEnded(call);
        const bool caller = call.CallerConn == C;
        const qint64 meId = caller ? call.Caller : call.Callee;
        Out = CallRecord(call, caller ? call.Callee : call.Caller);
        // Either party may end the call, answered or not; the other hears an ended state without
        // the peer_left mark.
        SendEvent(caller ? call.CalleeConn : call.CallerConn, kEventCall, {meId, call.Id, call.Kind, kCallEnded,
                                                                          CallRecord(call, meId)});
        return true;
    }
    // Any other answer fails and leaves the call as it was.
    return false;
}
