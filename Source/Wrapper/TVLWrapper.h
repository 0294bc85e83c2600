// The client's only door to the media and presence library: one Boolean operation per library
// operation, the small UDP relay the library asks of the client, and the library's events
// turned into calls of ITvlEventHandler.
//
// Every operation empties its out text first, returns false without calling the library when
// the wrapper is not ready, passes the library's exceptions on unchanged, and sets its out text
// only when the library's result is true.
#pragma once

#include <QHash>
#include <QString>
#include <functional>
#include <memory>

#include "TVLCallback.h"
#include "TVLClient.h"

class TQNUdpServer;

// What the main window receives of the library.
class ITvlEventHandler
{
public:
    virtual ~ITvlEventHandler() = default;
    virtual void OnClientLogInfo(int Code, const QString &Text) = 0;
    virtual void OnLoggedOff() = 0;
    virtual void OnConnectionStatusChange(bool Active) = 0;
    virtual void OnIncomingInvite(int UserId, const QString &Text) = 0;
    virtual void OnInviteAccepted(int UserId, const QString &Text) = 0;
    virtual void OnInviteRefused(int UserId, const QString &Text) = 0;
    virtual void OnRelationRemoved(int UserId, const QString &Text) = 0;
    virtual void OnCustomMessage(int SenderId, const QString &Text) = 0;
    virtual void OnIncomingMessage(int SenderId, const QString &Text) = 0;
    virtual void OnUserStatusChange(int UserId, const QString &Text) = 0;
    virtual void OnIncomingCall(int CallId, const QString &Text) = 0;
    virtual void OnAnsweredCall(int CallId, const QString &Text) = 0;
    virtual void OnTerminatedCall(int CallId, const QString &Text) = 0;
    virtual void OnCallStatusChange(int CallId, const QString &Text) = 0;
    virtual void OnStartDesktopSharing(int CallId, const QString &Text) = 0;
    virtual void OnStopDesktopSharing(int CallId, const QString &Text) = 0;
};

class TTVLWrapper : public TTVLCallbackHandler
{
public:
    // The library object made by CreateTVLClient; its failure is passed on and no wrapper
    // results.
    explicit TTVLWrapper(ITvlEventHandler *EventHandler) : TTVLWrapper(EventHandler, CreateTVLClient()) {}
    // With a library object of the caller's. A sink that cannot be connected leaves the
    // wrapper not ready.
    TTVLWrapper(ITvlEventHandler *EventHandler, std::unique_ptr<ITVLClient> Client);
    // Logs out when ready; nothing raised inside leaves it.
    ~TTVLWrapper() override;

    // The sink is connected and there is a library object.
    bool IsReady() const;
    // Whether the library reports the user as logged on.
    bool LoggedIn() const { return FLoggedIn; }

    // Presence status codes of Login and UpdateStatus.
    enum { StatusOnline = 1, StatusIdle = 2, StatusBusy = 3, StatusInvisible = 4 };
    // Message kinds.
    // MsgFileSpace comes from the service alone (sender 0): a folder of the shared file space
    // that this user sees changed, its path in the text.
    enum { MsgInstant = 0, MsgUdpRelay = 10, MsgCustom = 50, MsgFileSpace = 60 };
    // Call kinds.
    enum { CallAudioVideo = 0, CallDesktopSharing = 1 };

    bool Login(const QString &UserName, const QString &Password, int Status, QString &Info);
    bool Logout();
    bool UpdateStatus(int Status);
    bool UpdateData(const QString &NickName, const QString &PublicDescription);
    bool GetUserInfoByName(const QString &Name, QString &Info);
    bool GetUserInfoById(int UserId, QString &Info);
    bool NewCall(int UserId, QString &Info, const QString &Data);
    bool AnswerCall(int CallId, QString &Info);
    bool HangUpCall(int CallId);
    // Only the through-server form is offered: the direct form would open the local sharing
    // server to anyone without a password, so it returns false without calling anything.
    bool StartDS(int UserId, QString &Info, const QString &CustomData, bool ThroughServer);
    bool StopDS(int CallId);
    // "<TVLCONTACTS>" + the first fragment + the second + "</TVLCONTACTS>".
    bool RetrieveContacts(QString &XML);
    bool InviteUserByEmail(const QString &Email);
    bool RemoveUserByEmail(const QString &Email);
    bool InviteUser(int UserId);
    bool RemoveUser(int UserId);
    bool SendInstantMessage(int UserId, const QString &Text);
    bool SendCustomMessage(int UserId, const QString &Text);

    // The relay commands of the library (codes 100 to 103) and their steps. They belong to the
    // call this client placed or answered: without one only the stop (103) is carried out. A
    // datagram that reaches the listener is reported only when it comes from the address and
    // port that the last send (101) named: the library's probe comes from the other party.
    void ExecuteUdpCommand(int Code, const QString &Data);
    bool udpStartListener(int Port);
    bool udpSendData(const QString &Host, int Port, const QString &Payload);
    void udpOnIncomingData(const QString &Host, int Port, const QString &Data);
    void udpStopListener();

    // Who hears of the file space's changes (the session), with the folder's path; without an
    // event handler too.
    void SetFileSpaceListener(std::function<void(const QString &Folder)> Listener)
    {
        FFileSpaceListener = std::move(Listener);
    }

    // The trace sink: the handler's OnClientLogInfo when ready and a handler is set.
    void Log(int Code, const QString &Text) override;

    // The call this client placed or answered, with the other party's user id; -1 when none.
    int CurrentCallId() const { return FCallId; }
    int CurrentCallPeer() const { return FCallPeer; }

protected:
    void OnTvlConnectionStatusChange(const QString &Text) override;
    void OnMsgNotification(int Sender, int Second, int Kind, int Flag, const QString &Text) override;
    void OnUserStatusNotification(int UserId, int B, int C, const QString &Text) override;
    void OnRelationNotification(int UserId, int B, int Kind, int Action, const QString &Text) override;
    void OnCallNotification(int Peer, int CallId, int Kind, int Status, const QString &Text) override;

private:
    bool Passes() const { return IsReady() && FEventHandler; }
    void KeepCall(int CallId, int Peer);
    void ForgetCall(int CallId);

    bool FromNamedPeer(const QString &Host, int Port) const;

    std::function<void(const QString &)> FFileSpaceListener;
    TQNUdpServer *FUdpListener = nullptr;
    QString FUdpPeerHost; // where the last send went: the only sender whose datagrams are reported
    int FUdpPeerPort = -1;
    std::unique_ptr<ITVLClient> FClient;
    ITvlEventHandler *FEventHandler = nullptr;
    bool FSinkConnected = false;
    bool FLoggedIn = false;
    // The placed or answered call and its peer; the peers of calls that ring, until answered
    // or ended.
    int FCallId = -1;
    int FCallPeer = -1;
    QHash<int, int> FRingingPeers;
};
