// The media hub's search for a direct path between the two parties of an answered call,
// through the UDP relay of each party's library (see MediaHub.h).
#include "MediaHub.h"
#include "MediaRelay.h"
#include "ServiceLog.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpSocket>

#include "TipiTVLO.h"

namespace {

constexpr int kEventMessage = 6, kEventCall = 9;
constexpr int kMessageRelay = 10;
constexpr int kStartListener = 100, kSendData = 101, kIncomingData = 102, kStopListener = 103;
// Where a wrong port sends the probes when the test option asks for one: the discard port,
// on which no party listens.
constexpr int kWrongPort = 9;

QString ProbeText()
{
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    return QStringLiteral("TVLPROBE ")
           + QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(words), sizeof words).toHex().toUpper());
}

} // namespace

void TMediaHub::SendRelayCommand(TConnection *C, int Code, const QString &Data)
{
    if (C && FConnections.contains(C) && C->Socket->state() == QAbstractSocket::ConnectedState)
        SendEvent(C, kEventMessage, {Code, 0, kMessageRelay, 0, Data});
}

void TMediaHub::StartProbe(TCall &Call)
{
    Call.Probe = {};
    Call.Probe.Phase = TCall::TProbe::Ports;
    Call.Probe.DeadlineMs = FProbeClock.elapsed() + ProbeMs;
    for (int i = 0; i < 2; ++i)
        SendRelayCommand(Party(Call, i), kStartListener, QStringLiteral("0"));
    FProbeTimer.start();
}

// A party's answer to a relay command: only the parties of a call whose path is looked for are
// heard, and only about that call.
void TMediaHub::OnRelayReply(TConnection *C, int Code, const QString &Text)
{
    for (TCall &call : FCalls) {
        if (call.Kind != 0 || (call.Probe.Phase != TCall::TProbe::Ports && call.Probe.Phase != TCall::TProbe::Probing))
            continue;
        const int self = call.CallerConn == C ? 0 : call.CalleeConn == C ? 1 : -1;
        if (self < 0)
            continue;
        TCall::TProbe &p = call.Probe;
        if (Code == kStartListener && p.Phase == TCall::TProbe::Ports) {
            static const QRegularExpression portText(QStringLiteral("^\\[(-?\\d{1,6})\\]$"));
            const QRegularExpressionMatch m = portText.match(Text);
            const int port = m.hasMatch() ? m.captured(1).toInt() : -1;
            if (port < 1 || port > 65535) {
                EndProbe(call, false); // this party has no listener
                return;
            }
            p.Port[self] = port;
            if (p.Port[0] > 0 && p.Port[1] > 0) {
                p.Phase = TCall::TProbe::Probing;
                p.Text[0] = ProbeText();
                p.Text[1] = ProbeText();
                p.DeadlineMs = FProbeClock.elapsed() + ProbeMs;
                SendProbes(call, FProbeClock.elapsed());
            }
        } else if (Code == kIncomingData && p.Phase == TCall::TProbe::Probing) {
            // The other party's probe, reported by this party: another text is no probe of theirs.
            const int other = 1 - self;
            if (!SameMAC(Text, p.Text[other]))
                return;
            p.Arrived[other] = true;
            if (p.Arrived[0] && p.Arrived[1])
                EndProbe(call, true);
        }
        return;
    }
}

// Each party whose probe has not arrived sends it (again) to the other's address and port.
void TMediaHub::SendProbes(TCall &Call, qint64 NowMs)
{
    TCall::TProbe &p = Call.Probe;
    for (int i = 0; i < 2; ++i) {
        const TConnection *other = Party(Call, 1 - i);
        if (p.Arrived[i] || !other)
            continue;
        const int port = FLimits.WrongDirectPort ? kWrongPort : p.Port[1 - i];
        SendRelayCommand(Party(Call, i), kSendData,
                         QStringLiteral("%1|%2|%3").arg(other->Peer.toString(), QString::number(port), p.Text[i]));
    }
    p.NextSendMs = NowMs + ProbeResendMs;
}

void TMediaHub::EndProbe(TCall &Call, bool Direct)
{
    TCall::TProbe &p = Call.Probe;
    const bool listening = p.Phase == TCall::TProbe::Ports || p.Phase == TCall::TProbe::Probing;
    p.Phase = TCall::TProbe::Done;
    for (int i = 0; i < 2; ++i) {
        TConnection *self = Party(Call, i), *other = Party(Call, 1 - i);
        if (listening)
            SendRelayCommand(self, kStopListener, QString());
        if (!self || !FConnections.contains(self))
            continue;
        QString text = QStringLiteral("<TVLMEDIAPATH call_id=\"%1\" path=\"relay\"/>").arg(Call.Id);
        if (Direct && other)
            text = QStringLiteral("<TVLMEDIAPATH call_id=\"%1\" path=\"direct\" local_port=\"%2\" peer_address=\"%3\" "
                                  "peer_port=\"%4\"/>")
                       .arg(QString::number(Call.Id), QString::number(p.Port[i]), other->Peer.toString(),
                            QString::number(p.Port[1 - i]));
        SendEvent(self, kEventCall,
                  {i == 0 ? Call.Callee : Call.Caller, Call.Id, Call.Kind, Direct ? StatusDirect : StatusRelayed, text});
    }
    if (FLogSessions)
        ServiceLogLine(QStringLiteral("hub call %1: %2").arg(QString::number(Call.Id),
                                                             Direct ? QStringLiteral("direct path")
                                                                    : QStringLiteral("through the media relay")));
}

// A call that ends while its path is looked for closes the listeners it opened.
void TMediaHub::StopProbe(const TCall &Call)
{
    if (Call.Probe.Phase != TCall::TProbe::Ports && Call.Probe.Phase != TCall::TProbe::Probing)
        return;
    for (int i = 0; i < 2; ++i)
        SendRelayCommand(Party(Call, i), kStopListener, QString());
}

void TMediaHub::OnProbeTick()
{
    const qint64 now = FProbeClock.elapsed();
    bool any = false;
    for (TCall &call : FCalls) {
        TCall::TProbe &p = call.Probe;
        if (p.Phase != TCall::TProbe::Ports && p.Phase != TCall::TProbe::Probing)
            continue;
        if (now >= p.DeadlineMs) {
            EndProbe(call, false);
            continue;
        }
        any = true;
        if (p.Phase == TCall::TProbe::Probing && now >= p.NextSendMs)
            SendProbes(call, now);
    }
    if (!any)
        FProbeTimer.stop();
}
