#include "Repeater.h"

#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace {

// "ID:<call id>-<call uid>" and NUL bytes up to the block's end, nothing else.
bool ParseBlock(const QByteArray &Block, QByteArray &Text, int &CallId, QString &CallUid)
{
    const qsizetype nul = Block.indexOf('\0');
    Text = nul < 0 ? Block : Block.left(nul);
    for (qsizetype i = Text.size(); i < Block.size(); ++i)
        if (Block[i] != '\0')
            return false;
    static const QRegularExpression form(QStringLiteral("^ID:([0-9]{1,9})-([0-9A-Fa-f]+(?:-[0-9A-Fa-f]+)*)$"));
    const QRegularExpressionMatch m = form.match(QString::fromLatin1(Text));
    if (!m.hasMatch())
        return false;
    bool ok = false;
    CallId = m.captured(1).toInt(&ok);
    CallUid = m.captured(2);
    return ok && CallId > 0;
}

} // namespace

TRepeater::TRepeater(TSharingCheck IsOpenSharingCall, const TRepeaterTimeouts &Timeouts, QObject *Parent)
    : QObject(Parent), FIsOpen(std::move(IsOpenSharingCall)), FTimeouts(Timeouts)
{
}

TRepeater::~TRepeater()
{
    for (TLink *l : std::as_const(FLinks)) {
        l->Socket->disconnect(this);
        l->Socket->abort();
        delete l->Socket;
        delete l;
    }
    FLinks.clear();
}

bool TRepeater::Listen(const QHostAddress &Address, quint16 Port, QString &Error)
{
    FServer = new QTcpServer(this);
    if (!FServer->listen(Address, Port)) {
        Error = QStringLiteral("Impossibile mettersi in ascolto per il ripetitore su %1:%2: %3")
                    .arg(Address.toString())
                    .arg(Port)
                    .arg(FServer->errorString());
        delete FServer;
        FServer = nullptr;
        return false;
    }
    connect(FServer, &QTcpServer::newConnection, this, &TRepeater::OnNewConnection);
    return true;
}

quint16 TRepeater::Port() const
{
    return FServer ? FServer->serverPort() : 0;
}

QHostAddress TRepeater::Address() const
{
    return FServer ? FServer->serverAddress() : QHostAddress();
}

void TRepeater::EndSharingCall(int CallId)
{
    const QList<TLink *> links = FLinks;
    for (TLink *l : links) {
        if (!FLinks.contains(l) || l->CallId != CallId || l->State == TLink::Reading)
            continue;
        if (TLink *p = l->Partner) {
            Unpair(l);
            Remove(p);
        }
        Remove(l);
    }
}

void TRepeater::OnNewConnection()
{
    while (QTcpSocket *s = FServer->nextPendingConnection()) {
        s->setParent(this);
        s->setReadBufferSize(ReadBufferBytes);
        auto *l = new TLink;
        l->Socket = s;
        l->Timer = new QTimer(s);
        l->Timer->setSingleShot(true);
        FLinks.append(l);
        ++FConnectionCount;
        connect(s, &QTcpSocket::readyRead, this, [this, l] { OnReadyRead(l); });
        connect(s, &QTcpSocket::bytesWritten, this, [this, l] { OnBytesWritten(l); });
        connect(s, &QTcpSocket::disconnected, this, [this, l] { OnClosed(l); });
        connect(s, &QTcpSocket::errorOccurred, this, [this, l] { OnClosed(l); });
        connect(l->Timer, &QTimer::timeout, this, [this, l] { OnTimeout(l); });
        l->Timer->start(FTimeouts.BlockMs);
        if (s->bytesAvailable() > 0)
            OnReadyRead(l);
    }
}

void TRepeater::OnReadyRead(TLink *L)
{
    switch (L->State) {
    case TLink::Reading:
        ReadBlock(L);
        break;
    case TLink::Waiting:
        Account(L); // kept for the partner, up to the read buffer
        break;
    case TLink::Piping:
        Pump(L, L->Partner);
        break;
    case TLink::Closing:
        L->Socket->readAll(); // its partner is gone: nobody to take it
        Account(L);
        break;
    }
}

void TRepeater::OnBytesWritten(TLink *L)
{
    if (L->State == TLink::Piping)
        Pump(L->Partner, L);
    else
        Account(L);
}

void TRepeater::OnClosed(TLink *L)
{
    if (!FLinks.contains(L))
        return;
    if (L->State == TLink::Piping)
        ClosePair(L);
    else
        Remove(L);
}

void TRepeater::OnTimeout(TLink *L)
{
    // No block, no partner, or a closing side that would not take the rest.
    Remove(L);
}

void TRepeater::ReadBlock(TLink *L)
{
    L->Block += L->Socket->read(BlockSize - L->Block.size());
    if (L->Block.size() < BlockSize) {
        Account(L);
        return;
    }
    QByteArray text;
    int callId = 0;
    QString uid;
    if (!ParseBlock(L->Block, text, callId, uid) || !FIsOpen || !FIsOpen(callId, uid) || FPaired.contains(text)) {
        Remove(L);
        return;
    }
    L->Key = text;
    L->CallId = callId;
    L->Timer->stop();
    TLink *partner = FWaiting.take(text);
    if (!partner) {
        L->State = TLink::Waiting;
        FWaiting.insert(text, L);
        ++FWaitingCount;
        L->Timer->start(FTimeouts.PartnerMs);
        Account(L);
        return;
    }
    --FWaitingCount;
    partner->Timer->stop();
    partner->State = L->State = TLink::Piping;
    partner->Partner = L;
    L->Partner = partner;
    FPaired.insert(text);
    ++FPairCount;
    Pump(partner, L); // what the first one sent while it waited
    Pump(L, partner);
}

void TRepeater::Pump(TLink *From, TLink *To)
{
    // Written to the other socket's buffer only; Qt sends it when the socket can take it, so
    // nothing here runs a handler that could close either side under us.
    QTcpSocket *in = From->Socket, *out = To->Socket;
    while (in->bytesAvailable() > 0) {
        const qint64 room = MaxPendingBytes - out->bytesToWrite();
        if (room <= 0)
            break; // resumed by the other side's bytesWritten
        const QByteArray data = in->read(qMin(room, in->bytesAvailable()));
        if (data.isEmpty())
            break;
        out->write(data);
    }
    Account(From);
    Account(To);
}

// Gone closed (or failed): what it sent goes to its partner, which is then closed after it.
void TRepeater::ClosePair(TLink *Gone)
{
    TLink *other = Gone->Partner;
    Unpair(Gone);
    const QByteArray rest = Gone->Socket->readAll();
    Remove(Gone);
    if (!other)
        return;
    other->State = TLink::Closing;
    other->Timer->start(FTimeouts.FlushMs);
    if (!rest.isEmpty())
        other->Socket->write(rest);
    Account(other);
    // Last: with nothing left to write this closes at once and reaches OnClosed.
    other->Socket->disconnectFromHost();
}

void TRepeater::Unpair(TLink *L)
{
    TLink *p = L->Partner;
    if (!p)
        return;
    L->Partner = nullptr;
    p->Partner = nullptr;
    FPaired.remove(L->Key);
    --FPairCount;
}

void TRepeater::Remove(TLink *L)
{
    if (!FLinks.removeOne(L))
        return;
    --FConnectionCount;
    if (L->State == TLink::Waiting && FWaiting.value(L->Key) == L) {
        FWaiting.remove(L->Key);
        --FWaitingCount;
    }
    Unpair(L);
    L->Timer->stop();
    L->Timer->disconnect(this);
    L->Socket->disconnect(this);
    L->Socket->abort();
    L->Socket->deleteLater();
    FBuffered -= L->Counted;
    delete L;
}

void TRepeater::Account(TLink *L)
{
    const qint64 now = L->Block.size() * (L->State == TLink::Reading) + L->Socket->bytesAvailable()
                       + L->Socket->bytesToWrite();
    const qint64 total = FBuffered += now - L->Counted;
    L->Counted = now;
    qint64 peak = FPeakBuffered.load();
    while (total > peak && !FPeakBuffered.compare_exchange_weak(peak, total)) {
    }
}
