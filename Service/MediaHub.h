// The media hub of the stand-in service: what the media and presence library's servers do for
// the clients of users of this service on one machine. Presence, contacts and subscriptions,
// messages between two users, and the signalling of calls and desktop-sharing calls.
//
// One JSON object a line over TCP, UTF-8 (the client side is TTVLHubClient):
//   request  {"id": N, "op": "Login", "args": [...]}     reply  {"id": N, "ok": B, "out": "..."}
//   event    {"event": E, "args": [...]}
// Every sender is the account logged on through the connection; a request has no field that
// could name another.
//
// Invitations: "InviteUser" leaves a pending invitation (event 8, action 0, to the invited user
// when online, and again at each of its log-ons until answered); the invited user answers with
// "AnswerInvite" [inviter id, 1 accept or -1 refuse], which only the invited user can do
// ("PendingInvitation" [inviter id] tells whether it still waits, with the inviter's record). The
// inviter's second contacts fragment lists the invitations it sent and that wait for an answer.
//
// A party whose connection closes or logs off (its program ended, killed or cut off) leaves its
// calls: the other party gets each call's end as for a hang-up (event 9, -100), its record
// marked peer_left="1".
//
// The file space's changes: once a command changed a folder (a file or folder added, renamed or
// deleted in it, its sharing changed), the service has the hub tell the other users who see that
// folder (the owner and the contacts with rights on it, above it or below it), each with the
// folder's path in its own view ("Tavelo:\@crewNet\" for a change of sharing): event 6, kind
// 60, sender 0.
//
// Calls' media: when a call is answered the hub looks for a direct path between the two parties
// through the UDP relay that each party's library runs for it (message kind 10; the command code
// in the sender's place): 100 opens each party's listener, whose port comes back as "[port]";
// 101 has each send a probe of the call's own to the other's address (as the hub sees the
// other's connection) and port, again until it arrives or ProbeMs pass; 102 reports the probe
// that arrived. When both probes arrived in time, 103 closes both listeners and each party is
// told in a call status (2) to send its media from that port straight to the other's;
// otherwise the call status (3) says that the media go through the media relay. A call record
// marked direct_probe="1" tells the party to wait for that status before it sends media.
//
// Limits: the connections are capped, in all and from one client address (room is made by
// closing the oldest that has not logged on); a connection that has not logged on within a few
// seconds is closed; a line may be long enough for a log-on before the log-on, and for the
// longest chat message after, and must end within a time once logged on; a connection's lines
// are not read while its unsent replies pass a bound, and a connection that reads nothing is
// closed once what waits for it passes another. What the connections hold (their unfinished
// lines, what the system gave and the hub has not read, what waits to be sent) is bounded for
// each account, closing the connection that grew past it, and for the hub in all, closing the
// connection that holds most.
#pragma once

#include <QHash>
#include <QHostAddress>
#include <QJsonArray>
#include <QList>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <optional>

#include "Accounts.h"
#include "ServiceOptions.h"

class QTcpServer;
class QTcpSocket;
class TMediaRelay;
class TPasswordChecker;
class TServiceDb;

class TMediaHub : public QObject
{
    Q_OBJECT

public:
    // Creates the subscriptions table when missing. Raises Exception when it cannot. Passwords
    // are checked through Passwords, which outlives the hub.
    TMediaHub(TServiceDb &Db, TPasswordChecker &Passwords, const TMediaHubLimits &Limits = {},
              QObject *Parent = nullptr);
    // One line on standard error per log-on to the hub and per event passed to a user.
    void SetLogSessions(bool Value) { FLogSessions = Value; }
    ~TMediaHub() override;

    bool Listen(const QHostAddress &Address, quint16 Port, QString &Error);
    quint16 Port() const;
    QHostAddress Address() const;

    // Where the sharing calls meet (the VNC repeater); named in every sharing call record.
    void SetRepeater(const QString &Host, quint16 Port)
    {
        FRepeaterHost = Host;
        FRepeaterPort = Port;
    }
    // Where the sound and picture of calls pass (the media relay, which outlives the hub);
    // named in every call record with the party's own token.
    void SetMediaRelay(TMediaRelay *Relay, const QString &Host, quint16 Port)
    {
        FRelay = Relay;
        FRelayHost = Host;
        FRelayPort = Port;
    }
    // Which party of a sharing call that was placed and has not ended the id and the uid
    // (with its party's token) name: 1 the sharer, 2 the viewer, 0 none.
    int SharingParty(int CallId, const QString &CallUid) const;

    // Tells each account named of the change of a folder that it sees in the file space, on each
    // of its connections: a message (event 6) of the file-space kind from nobody (sender 0),
    // its text the folder's path in that account's view. Users cannot send that kind.
    void AnnounceFileSpace(const QList<TFileSpaceNews> &News);
    static constexpr int MessageFileSpace = 60;

    // How long the parties' listeners have to answer, and then the probes to arrive.
    static constexpr int ProbeMs = 2000;
    static constexpr int ProbeResendMs = 200;
    // Call statuses of the media's path.
    static constexpr int StatusDirect = 2, StatusRelayed = 3;

signals:
    void SharingCallEnded(int CallId);

private:
    bool FLogSessions = false;
    struct TConnection
    {
        QTcpSocket *Socket = nullptr;
        QHostAddress Peer;
        QElapsedTimer Connected;
        QByteArray Buffer;
        qsizetype Scanned = 0; // of Buffer, found without a line break
        qint64 Account = 0; // 0: nobody logged on
        int Status = 0;
        quint64 Serial = 0; // tells this connection from a later one at the same address
        bool LoggingOn = false; // its lines wait until the log-on's password check is done
        qint64 LineSinceMs = -1; // when the unfinished line in Buffer began; -1 none
        qint64 Held = 0;        // bytes it holds, as last counted (Recount)
        bool Doomed = false;    // to be closed: nothing more is read from it or written to it
    };
    struct TProfile
    {
        QString Nickname;
        QString Description;
    };
    struct TCall
    {
        int Id = 0;
        QString Uid;
        int Kind = 0; // 0 call, 1 desktop sharing
        // A call's own random token for each party. Each party's record carries its own in
        // the call uid: a sharing call's (the caller shares, the callee views) pairs the one
        // with the other at the repeater, a call's joins the party to the media relay.
        QString SharerToken, ViewerToken;
        QString CallerToken, CalleeToken;
        qint64 Caller = 0, Callee = 0;
        TConnection *CallerConn = nullptr, *CalleeConn = nullptr;
        bool Answered = false;
        QString Data;
        // The search for a direct path: index 0 the caller, 1 the callee.
        struct TProbe
        {
            enum TPhase { None, Ports, Probing, Done } Phase = None;
            int Port[2] = {0, 0};            // each party's listener; 0 while not told
            QString Text[2];                 // what each party sends to the other
            bool Arrived[2] = {false, false}; // each party's probe reached the other
            qint64 DeadlineMs = 0, NextSendMs = 0;
        } Probe;
    };

    void OnNewConnection();
    bool MakeRoom(const QHostAddress &Peer);
    void CheckLogOnTimes();
    void Close(TConnection *C);
    void CloseLater(TConnection *C, const char *Why);
    void SetAccount(TConnection *C, qint64 Account);
    // Counts again what C holds; false (C is to be closed) when that took its account or the
    // hub past the bound.
    bool Recount(TConnection *C);
    void Write(TConnection *C, const QByteArray &Line);
    void OnReadyRead(TConnection *C);
    void OnDisconnected(TConnection *C);
    void HandleLines(TConnection *C);
    void HandleLine(TConnection *C, const QByteArray &Line);
    void StartLogOn(TConnection *C, qint64 Id, const QJsonArray &A);
    void EndLogOn(quint64 Serial, qint64 Id, int Status, const QString &Name,
                  const std::optional<TServiceAccount> &Account, bool Throttled);
    bool FinishLogOn(TConnection *C, const std::optional<TServiceAccount> &Account, int Status, QString &Out);
    void SendPendingInvitations(TConnection *C);
    bool Dispatch(TConnection *C, const QString &Op, const QJsonArray &A, QString &Out);
    void Reply(TConnection *C, qint64 Id, bool Ok, const QString &Out);
    void SendEvent(TConnection *C, int EventId, const QJsonArray &Args);
    void LogEvent(TConnection *C, int EventId, const QJsonArray &Args) const;
    void SendToAccount(qint64 Account, int EventId, const QJsonArray &Args); // each of its connections

    void LogOff(TConnection *C);
    void AnnouncePresence(qint64 Account, int Status);
    void EndCallsOf(TConnection *C);
    void CallEnded(const TCall &Call);

    QString UserRecord(const TServiceAccount &A) const;
    // The record of the call for one party; PeerLeft marks a call that ended because the
    // other party's connection went (peer_left="1").
    QString CallRecord(const TCall &Call, qint64 Peer, bool PeerLeft = false) const;
    std::optional<TServiceAccount> Target(const QJsonArray &A, int IdIndex, int EmailIndex) const;
    TConnection *Online(qint64 Account) const;
    int StatusOf(qint64 Account) const;
    bool AreContacts(qint64 A, qint64 B) const;
    bool HasSubscription(qint64 From, qint64 To) const;
    void SetSubscription(qint64 From, qint64 To, bool On);
    void RemoveContact(qint64 A, qint64 B);

    bool DoInvite(TConnection *C, const TServiceAccount &Other);
    bool DoAnswerInvite(TConnection *C, int InviterId, int Answer);
    bool AcceptInvitation(TConnection *C, const TServiceAccount &Self, const TServiceAccount &Inviter);
    void RefuseInvitation(const TServiceAccount &Self, const TServiceAccount &Inviter);
    bool DoRemove(TConnection *C, const TServiceAccount &Other);
    bool DoNewCall(TConnection *C, int UserId, int Kind, const QString &Data, QString &Out);
    bool DoAnswer(TConnection *C, int CallId, int Answer, const QString &Data, QString &Out);

    TConnection *Party(const TCall &Call, int Index) const { return Index == 0 ? Call.CallerConn : Call.CalleeConn; }
    void SendRelayCommand(TConnection *C, int Code, const QString &Data);
    void StartProbe(TCall &Call);
    void OnRelayReply(TConnection *C, int Code, const QString &Text);
    void SendProbes(TCall &Call, qint64 NowMs);
    void EndProbe(TCall &Call, bool Direct);
    void StopProbe(const TCall &Call);
    void OnProbeTick();

    TServiceDb &FDb;
    TPasswordChecker &FPasswords;
    TMediaHubLimits FLimits;
    QTimer FLogOnTimer;
    quint64 FLastSerial = 0;
    QTcpServer *FServer = nullptr;
    QList<TConnection *> FConnections;
    qint64 FHeldBytes = 0;              // what the connections hold, in all
    QHash<qint64, qint64> FAccountHeld; // and for each account logged on
    QElapsedTimer FClock;
    QHash<qint64, TProfile> FProfiles; // names given with UpdateData, while the hub runs
    QHash<int, TCall> FCalls;
    int FNextCallId = 1;
    QString FRepeaterHost = QStringLiteral("127.0.0.1");
    quint16 FRepeaterPort = 0; // set by the service once the repeater listens
    TMediaRelay *FRelay = nullptr;
    QString FRelayHost = QStringLiteral("127.0.0.1");
    quint16 FRelayPort = 0;
    QTimer FProbeTimer;
    QElapsedTimer FProbeClock;
};
