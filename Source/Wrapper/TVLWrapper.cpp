/*
 * Wraps the media library client. Each operation checks IsReady, which needs a connected sink and
 * a client, then calls the client and hands back its out text only on success. Events arrive
 * through the inherited handler overrides and go to FEventHandler when Passes allows. One call is
 * kept in FCallId and FCallPeer: placing, answering and ending calls set and clear it. That kept
 * call decides whether an incoming desktop sharing is accepted and whether UDP relay commands run.
 * The relay listener in FUdpListener is started and stopped by relay messages, and each step is
 * reported back to the library as a relay message.
 */
#include "TVLWrapper.h"

#include "QNUdpServer.h"
#include "QNUtils.h"

#include <QHostAddress>

namespace {

bool ValidStatus(int Status)
{
    // Accepts the statuses from StatusOnline to StatusInvisible inclusive.
    return Status >= TTVLWrapper::StatusOnline && Status <= TTVLWrapper::StatusInvisible;
}

// The library's Boolean, and its out text only on success.
bool Take(bool Result, const QString &Out, QString &Info)
{
    if (Result)
        Info = Out;
    return Result;
}

} // namespace

TTVLWrapper::TTVLWrapper(ITvlEventHandler *EventHandler, std::unique_ptr<ITVLClient> Client)
    : FClient(std::move(Client)), FEventHandler(EventHandler)
{
    // Connect is the inherited one. A null client or a failed connect leaves IsReady false, so
    // every operation then returns false.
    FSinkConnected = FClient && Connect(FClient.get());
}

TTVLWrapper::~TTVLWrapper()
{
    try {
        if (IsReady())
            FClient->Logout();
    } catch (...) {
        // The library is going away with the wrapper: a failed log-out changes nothing.
    }
    // The sink is detached before the client it is attached to is destroyed.
    Disconnect();
    FSinkConnected = false;
    try {
        FClient.reset();
    } catch (...) {
    }
    // The listener's callback captures this, so it is freed here and cannot fire after the wrapper
    // is gone.
    FreeUdpListener(FUdpListener);
}

bool TTVLWrapper::IsReady() const
{
    return FSinkConnected && FClient;
}

void TTVLWrapper::Log(int Code, const QString &Text)
{
    // FEventHandler is reached only when Passes allows it.
    if (Passes())
        FEventHandler->OnClientLogInfo(Code, Text);
}

// ---- operations ----

bool TTVLWrapper::Login(const QString &UserName, const QString &Password, int Status, QString &Info)
{
    // Info is cleared first, so any failure leaves it empty.
    Info.clear();
    if (!IsReady() || !ValidStatus(Status))
        return false;
    QString out;
    const bool ok = FClient->Login(UserName, Password, Status, 0, out);
    // FLoggedIn follows the result here, and connection-status events update it later.
    FLoggedIn = ok;
    return Take(ok, out, Info);
}

bool TTVLWrapper::Logout()
{
    if (!IsReady())
        return false;
    // The kept call and the ringing peers are cleared before the client is asked, so they are gone
    // even if logging out fails or throws.
    FCallId = FCallPeer = -1;
    FRingingPeers.clear();
    bool ok = false;
    try {
        ok = FClient->Logout();
    } catch (...) {
        FLoggedIn = false;
        throw;
    }
    FLoggedIn = false;
    return ok;
}

bool TTVLWrapper::UpdateStatus(int Status)
{
    if (!IsReady() || !ValidStatus(Status))
        return false;
    return FClient->UpdateStatus(Status);
}

bool TTVLWrapper::UpdateData(const QString &NickName, const QString &PublicDescription)
{
    if (!IsReady())
        return false;
    return FClient->UpdateData(NickName, PublicDescription);
}

bool TTVLWrapper::GetUserInfoByName(const QString &Name, QString &Info)
{
    Info.clear();
    if (!IsReady())
        return false;
    QString out;
    return Take(FClient->GetUserInfoByName(Name, out), out, Info);
}

bool TTVLWrapper::GetUserInfoById(int UserId, QString &Info)
{
    Info.clear();
    if (!IsReady())
        return false;
    QString out;
    return Take(FClient->GetUserInfoById(UserId, out), out, Info);
}

bool TTVLWrapper::NewCall(int UserId, QString &Info, const QString &Data)
{
    Info.clear();
    if (!IsReady())
        return false;
    QString out;
    if (!Take(FClient->NewCall(UserId, CallAudioVideo, Data, out), out, Info))
        return false;
    QString id;
    // The call id comes from the reply's call_id attribute, or -1 when it is missing. In that case
    // only the peer is kept, and an answer event can fill in the id later.
    GetAttributeText(Info, QStringLiteral("call_id"), id);
    KeepCall(StrToIntDefault(id, -1), UserId);
    return true;
}

bool TTVLWrapper::AnswerCall(int CallId, QString &Info)
{
    Info.clear();
    if (!IsReady())
        return false;
    QString out;
    if (!Take(FClient->AnswerCall(CallId, 1, QString(), out), out, Info))
        return false;
    // The peer was recorded when the call rang. A call that never rang here is kept with peer -1,
    // so no sharing is accepted on it.
    KeepCall(CallId, FRingingPeers.value(CallId, -1));
    return true;
}

bool TTVLWrapper::HangUpCall(int CallId)
{
    if (!IsReady())
        return false;
    // The call is forgotten before the client is asked, so the local state clears even if the
    // hang-up fails.
    ForgetCall(CallId);
    QString out;
    return FClient->AnswerCall(CallId, -1, QString(), out);
}

bool TTVLWrapper::StartDS(int UserId, QString &Info, const QString &CustomData, bool ThroughServer)
{
    Info.clear();
    // Only sharing through the server is offered: ThroughServer false always fails and sends
    // nothing.
    if (!IsReady() || !ThroughServer)
        return false;
    // CustomData goes between the CUSTOMDATA tags exactly as given.
    const QString request = QStringLiteral("<TVLDSSERVER></TVLDSSERVER><CUSTOMDATA>") + CustomData
                            + QStringLiteral("</CUSTOMDATA>");
    QString out;
    return Take(FClient->NewCall(UserId, CallDesktopSharing, request, out), out, Info);
}

bool TTVLWrapper::StopDS(int CallId)
{
    if (!IsReady())
        return false;
    QString out;
    // Stopping a sharing leaves the kept call as it is.
    return FClient->AnswerCall(CallId, -1, QString(), out);
}

bool TTVLWrapper::RetrieveContacts(QString &XML)
{
    XML.clear();
    if (!IsReady())
        return false;
    QString part1, part2;
    // Part 2 is asked for only after part 1 succeeded. Either failure leaves XML empty.
    if (!FClient->GetContactsPart1(0, part1))
        return false;
    if (!FClient->GetContactsPart2(0, part2))
        return false;
    XML = QStringLiteral("<TVLCONTACTS>") + part1 + part2 + QStringLiteral("</TVLCONTACTS>");
    return true;
}

bool TTVLWrapper::InviteUserByEmail(const QString &Email)
{
    if (!IsReady())
        return false;
    QString reply;
    return FClient->InviteUser(0, 0, Email, reply);
}

bool TTVLWrapper::RemoveUserByEmail(const QString &Email)
{
    if (!IsReady())
        return false;
    QString reply;
    return FClient->RemoveUser(0, 0, -100, Email, reply);
}

bool TTVLWrapper::InviteUser(int UserId)
{
    if (!IsReady())
        return false;
    QString reply;
    return FClient->InviteUser(UserId, 0, QString(), reply);
}

bool TTVLWrapper::RemoveUser(int UserId)
{
    if (!IsReady())
        return false;
    QString reply;
    return FClient->RemoveUser(UserId, 0, -100, QString(), reply);
}

bool TTVLWrapper::SendInstantMessage(int UserId, const QString &Text)
{
    if (!IsReady())
        return false;
    QString reply;
    return FClient->SendMessage(UserId, MsgInstant, Text, reply);
}

bool TTVLWrapper::SendCustomMessage(int UserId, const QString &Text)
{
    if (!IsReady())
        return false;
    QString reply;
    return FClient->SendMessage(UserId, MsgCustom, Text, reply);
}

// ---- the call kept for the sharing check ----

void TTVLWrapper::KeepCall(int CallId, int Peer)
{
    // Only one call is kept, and a new one replaces the earlier.
    FCallId = CallId;
    FCallPeer = Peer;
    FRingingPeers.remove(CallId);
}

void TTVLWrapper::ForgetCall(int CallId)
{
    FRingingPeers.remove(CallId);
    // A call other than the kept one only loses its ringing entry.
    if (CallId == FCallId)
        FCallId = FCallPeer = -1;
}

// ---- events ----

void TTVLWrapper::OnTvlConnectionStatusChange(const QString &Text)
{
    // This logging runs before the Passes check. Log checks Passes again on its own.
    Log(999, QStringLiteral("OnTvlConnectionStatusChange - %1").arg(Text));
    if (!Passes())
        return;
    // The whole code decides: a code such as 255 is a log-on, not a log-off.
    const int code = GetResultCode(Text);
    // Any positive code counts as logged on. A text without a code reads as -500 and counts as
    // logged off.
    FLoggedIn = code > 0;
    // Only -1, 0 and 1 reach a handler. For example, 255 sets FLoggedIn and nothing more.
    switch (code) {
    case -1:
        FEventHandler->OnLoggedOff();
        break;
    case 0:
        FEventHandler->OnConnectionStatusChange(false);
        break;
    case 1:
        FEventHandler->OnConnectionStatusChange(true);
        break;
    default:
        break;
    }
}

void TTVLWrapper::OnMsgNotification(int Sender, int Second, int Kind, int Flag, const QString &Text)
{
    Log(10, QStringLiteral("[MSGNOTIFICATION][%1][%2][%3][%4][%5]").arg(Sender).arg(Second).arg(Kind).arg(Flag).arg(Text));
    // File-space messages go only to their own listener, checked before Passes and without
    // FEventHandler.
    if (Kind == MsgFileSpace) {
        // Only the service speaks of the file space; a user's message of that kind is nothing.
        if (IsReady() && Flag == 0 && Sender == 0 && FFileSpaceListener)
            FFileSpaceListener(Text);
        return;
    }
    // Messages with a nonzero Flag are dropped.
    if (!Passes() || Flag != 0)
        return;
    switch (Kind) {
    case MsgInstant:
        FEventHandler->OnIncomingMessage(Sender, Text);
        break;
    case MsgCustom:
        FEventHandler->OnCustomMessage(Sender, Text);
        break;
    case MsgUdpRelay:
        // For relay messages the sender field carries the command code, for example 101 with
        // "host|port|payload".
        ExecuteUdpCommand(Sender, Text);
        break;
    default:
        break;
    }
}

void TTVLWrapper::OnUserStatusNotification(int UserId, int B, int C, const QString &Text)
{
    if (Passes())
        FEventHandler->OnUserStatusChange(UserId, Text);
}

void TTVLWrapper::OnRelationNotification(int UserId, int B, int Kind, int Action, const QString &Text)
{
    // Only relations of kind 0 reach a handler.
    if (!Passes() || Kind != 0)
        return;
    switch (Action) {
    case 0:
        FEventHandler->OnIncomingInvite(UserId, Text);
        break;
    case 1:
        FEventHandler->OnInviteAccepted(UserId, Text);
        break;
    case -1:
        FEventHandler->OnInviteRefused(UserId, Text);
        break;
    case -100:
        FEventHandler->OnRelationRemoved(UserId, Text);
        break;
    default:
        break;
    }
}

void TTVLWrapper::OnCallNotification(int Peer, int CallId, int Kind, int Status, const QString &Text)
{
    if (!Passes())
        return;
    // Example: status 3 with text "x" becomes "3 - x".
    const QString statusText = QStringLiteral("%1 - %2").arg(Status).arg(Text);
    if (Kind == CallDesktopSharing) {
        switch (Status) {
        case 101: {
            QString reply;
            // A sharing is only taken from the other party of this client's own call.
            if (FCallId < 0 || FCallPeer < 0 || Peer != FCallPeer) {
                // A sharing from anyone else is refused by answering -1, and no handler is told.
                FClient->AnswerCall(CallId, -1, QString(), reply);
                return;
            }
            // Accepting echoes the offer's own text back to the library.
            FClient->AnswerCall(CallId, 1, Text, reply);
            FEventHandler->OnStartDesktopSharing(CallId, Text);
            break;
        }
        case -101:
        case -100:
            FEventHandler->OnStopDesktopSharing(CallId, Text);
            break;
        default:
            FEventHandler->OnCallStatusChange(CallId, statusText);
            break;
        }
    } else if (Kind == CallAudioVideo) {
        switch (Status) {
        case 101:
            // The ringing peer is remembered so that AnswerCall can keep the call with its peer.
            FRingingPeers.insert(CallId, Peer);
            FEventHandler->OnIncomingCall(CallId, Text);
            break;
        case 1:
            // The call this client placed, answered: its id may only be known now.
            if (FCallId < 0 && FCallPeer >= 0 && Peer == FCallPeer)
                FCallId = CallId;
            FEventHandler->OnAnsweredCall(CallId, Text);
            break;
        case -101:
        case -100:
            // A placed call whose record named no id ends by its peer.
            if (FCallId < 0 && FCallPeer >= 0 && Peer == FCallPeer)
                FCallPeer = -1;
            // This runs after the peer check, so a placed call without an id is also cleared.
            ForgetCall(CallId);
            FEventHandler->OnTerminatedCall(CallId, Text);
            break;
        default:
            FEventHandler->OnCallStatusChange(CallId, statusText);
            break;
        }
    }
}

// ---- the UDP relay ----

void TTVLWrapper::ExecuteUdpCommand(int Code, const QString &Data)
{
    const TUdpCommand command = ReadUdpCommand(Code, Data);
    // Every command but stop needs a kept call id or a placed call's peer. Stop always runs so
    // that a listener can be freed.
    if (command.Kind != TUdpCommand::StopListener && FCallId < 0 && FCallPeer < 0)
        return;
    switch (command.Kind) {
    case TUdpCommand::StartListener:
        udpStartListener(command.Port);
        break;
    case TUdpCommand::SendData:
        udpSendData(command.Host, command.Port, command.Payload);
        break;
    case TUdpCommand::IncomingData:
        udpOnIncomingData(command.Host, command.Port, command.Payload);
        break;
    case TUdpCommand::StopListener:
        udpStopListener();
        break;
    case TUdpCommand::None:
        break;
    }
}

bool TTVLWrapper::udpStartListener(int Port)
{
    if (!IsReady())
        return false;
    // A restart frees the old listener and reports 103 first. The peer is reset, so no datagram
    // passes until a send names one.
    udpStopListener();
    FUdpPeerHost.clear();
    FUdpPeerPort = -1;
    FUdpListener = CreateUdpListener(
        Port, [this](const QString &Host, int PeerPort, const QString &Data) {
            if (!FromNamedPeer(Host, PeerPort))
                return; // a stranger's datagram: not the library's business
            // A datagram arrives outside any library event: nothing may leave this slot.
            try {
                udpOnIncomingData(Host, PeerPort, Data);
            } catch (...) {
            }
        });
    // When no port could be bound the port is -1, and "[-1]" is still reported.
    const int port = FUdpListener ? FUdpListener->GetPort() : -1;
    Log(100, QStringLiteral("UDP Listener started - Listening Port: %1").arg(port));
    QString reply;
    // The relay code goes where a user id goes, just as incoming relay commands carry their code
    // in the sender field.
    FClient->SendMessage(100, MsgUdpRelay, QStringLiteral("[%1]").arg(port), reply);
    return port > 0;
}

bool TTVLWrapper::udpSendData(const QString &Host, int Port, const QString &Payload)
{
    if (!IsReady())
        return false;
    // Sending without an active listener first starts one on the range.
    if (!FUdpListener || FUdpListener->GetPort() <= 0)
        udpStartListener(0);
    // The peer is recorded before sending, so answers from that host and port pass FromNamedPeer.
    FUdpPeerHost = Host;
    FUdpPeerPort = Port;
    const bool ok = UdpSend(FUdpListener, Host, Port, Payload);
    const QString data = (ok ? QStringLiteral("[OK]") : QStringLiteral("[KO]")) + Payload;
    Log(101, QStringLiteral("UDP Send Data - %1 [%2] - %3").arg(Host, QString::number(Port), data));
    QString reply;
    FClient->SendMessage(101, MsgUdpRelay, QStringLiteral("[%1][%2]%3").arg(Host, QString::number(Port), data), reply);
    return ok;
}

void TTVLWrapper::udpOnIncomingData(const QString &Host, int Port, const QString &Data)
{
    if (!IsReady())
        return;
    Log(102, QStringLiteral("UDP Incoming Data - %1 [%2] - %3").arg(Host, QString::number(Port), Data));
    QString reply;
    // Only the payload is forwarded, without the sender's host or port.
    FClient->SendMessage(102, MsgUdpRelay, Data, reply);
}

void TTVLWrapper::udpStopListener()
{
    // The listener is freed even when the wrapper is not ready, but only a ready wrapper reports
    // it.
    FreeUdpListener(FUdpListener);
    if (!IsReady())
        return;
    Log(103, QStringLiteral("UDP Listener stopped"));
    QString reply;
    FClient->SendMessage(103, MsgUdpRelay, QString(), reply);
}

bool TTVLWrapper::FromNamedPeer(const QString &Host, int Port) const
{
    // The port must match exactly. With no named peer, every datagram is dropped.
    if (Port != FUdpPeerPort || FUdpPeerHost.isEmpty())
        return false;
    const QHostAddress named(FUdpPeerHost), from(Host);
    // A named address literal is compared as an address, with IPv4-mapped IPv6 equal to IPv4. A
    // named host name matches only a sender text identical to it.
    return named.isNull() ? Host == FUdpPeerHost : named.isEqual(from, QHostAddress::ConvertV4MappedToIPv4);
}
