// The stand-in media library: a client of the media hub that tavelo-service runs beside its
// SOAP endpoint. One JSON object a line over TCP, UTF-8:
//   request  {"id": N, "op": "Login", "args": [...]}
//   reply    {"id": N, "ok": true, "out": "..."}
//   event    {"event": E, "args": [...]}
// Texts travel as JSON strings; datagram bytes of the relay ride in them as the characters
// U+0000 to U+00FF, one per byte.
//
// The library answers invitations itself: for each invitation that reaches the logged-on user
// (the hub tells those received while away right after the log-on) it asks once, through the
// program's message box and from the event loop, never inside a call of the program:
// InviteQuestion. Yes accepts, No refuses; a box closed without an answer leaves the invitation
// to the next log-on.
#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <functional>
#include <utility>

#include "TVLClient.h"

class QTcpSocket;

// Where the client finds the hub; by default the service's host, port 17081.
void SetTVLHubAddress(const QString &Host, quint16 Port);
QString TVLHubHost();
quint16 TVLHubPort();
// The registry value (beside "URLServerTVLO") that holds the hub's address as HOST:PORT.
extern const QString MediaHubAddressValue;
// HOST:PORT with a port from 1 to 65535.
bool ParseMediaHubAddress(const QString &Text, QString &Host, quint16 &Port);
// The address that the registry value holds (its text), when it is one; otherwise the address
// stays. The program reads the value and hands it in at start-up.
void LoadTVLHubAddress(const QString &Text);
// How the library asks its questions: the program's own message box (which closes the wait
// window first and gives the focus back after). Until the program hands it in, the message
// box presenter is asked directly.
using TTVLHubAsk = std::function<int(const QString &Text, const QString &Caption, unsigned Flags)>;
void SetTVLHubAsk(TTVLHubAsk Ask);

class TTVLHubClient : public QObject, public ITVLClient
{
    Q_OBJECT

public:
    // How long a call waits for its answer before it raises.
    static constexpr int CallTimeoutMs = 10000;
    // The question for an invitation, with the inviter's nickname and e-mail.
    static QString InviteQuestion(const QString &Nickname, const QString &Email);

    TTVLHubClient();
    ~TTVLHubClient() override;

    bool Login(const QString &UserName, const QString &Password, int Status, int Reserved,
               QString &UserRecord) override;
    bool Logout() override;
    bool UpdateStatus(int Status) override;
    bool UpdateData(const QString &Nickname, const QString &PublicDescription) override;
    bool SendMessage(int Target, int Kind, const QString &Text, QString &Reply) override;
    bool NewCall(int UserId, int Kind, const QString &Data, QString &CallRecord) override;
    bool InviteUser(int UserId, int Reserved, const QString &Email, QString &Reply) override;
    bool AnswerCall(int CallId, int Answer, const QString &Data, QString &Reply) override;
    bool RemoveUser(int UserId, int Reserved, int Action, const QString &Email, QString &Reply) override;
    bool GetUserInfoByName(const QString &Name, QString &UserRecord) override;
    bool GetUserInfoById(int UserId, QString &UserRecord) override;
    bool GetContactsPart2(int Reserved, QString &Fragment) override;
    bool GetContactsPart1(int Reserved, QString &Fragment) override;

    bool Advise(ITVLEventSink *Sink) override;
    void Unadvise() override;

private:
    // Sends one request and blocks until its reply; raises on a lost connection or after
    // CallTimeoutMs without an answer.
    bool Call(const char *Op, const QJsonArray &Args, QString *Out = nullptr);
    void ReadLines();
    void HandleLine(const QByteArray &Line);
    void OnDisconnected();
    void Queue(int EventId, const QVariantList &Args);
    void ScheduleDelivery();
    void DeliverQueued();
    void CloseConnection();
    void NoteInvitation(const QVariantList &Args);
    void AskInvitations();

    QTcpSocket *FSocket = nullptr;
    ITVLEventSink *FSink = nullptr;
    QByteArray FBuffer;
    qint64 FNextId = 1;
    qint64 FWaitingId = 0;     // the call that waits for its reply, 0 when none
    bool FHaveReply = false;
    bool FReplyOk = false;
    QString FReplyOut;
    bool FInCall = false;
    bool FDeliveryScheduled = false;
    bool FLoggedOn = false;    // a lost connection is reported only after a log-on
    quint64 FLogOns = 0;       // log-ons so far: an answer goes only to the log-on that was asked
    QList<int> FInvitations;   // inviters whose question waits
    int FAskingInviter = 0;    // the inviter whose question shows, 0 when none
    quint64 FAskingLogOn = 0;  // and the log-on it was asked in
    bool FQuestionScheduled = false;
    QList<std::pair<int, QVariantList>> FQueue;
};
