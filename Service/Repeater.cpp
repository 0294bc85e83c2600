#include "Repeater.h"
#include "ConnectionRoom.h"

#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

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

void CloseFd(int &Fd)
{
    if (Fd >= 0)
        ::close(Fd);
    Fd = -1;
}

constexpr unsigned kSplice = SPLICE_F_NONBLOCK | SPLICE_F_MOVE;

} // namespace

TRepeater::TRepeater(TSharingCheck IsOpenSharingCall, const TRepeaterTimeouts &Timeouts, QObject *Parent)
    : QObject(Parent), FIsOpen(std::move(IsOpenSharingCall)), FTimeouts(Timeouts)
{
}

TRepeater::~TRepeater()
{
    while (!FLinks.isEmpty())
        Remove(FLinks.first());
}

bool TRepeater::Listen(const QHostAddress &Address, quint16 Port, QString &Error)
{
    // splice() cannot be told MSG_NOSIGNAL: a partner gone while bytes go to it must give
    // EPIPE, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    FServer = new TListener(this);
    FServer->setListenBacklogSize(ServiceListenBacklog);
    if (!FServer->listen(Address, Port)) {
        Error = QStringLiteral("Impossibile mettersi in ascolto per il ripetitore su %1:%2: %3")
                    .arg(Address.toString())
                    .arg(Port)
                    .arg(FServer->errorString());
        delete FServer;
        FServer = nullptr;
        return false;
    }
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
        if (TLink *p = l->Partner)
            Remove(p);
        Remove(l);
    }
}

void TRepeater::OnNewConnection(int Fd)
{
    const int flags = ::fcntl(Fd, F_GETFL);
    if (flags < 0 || ::fcntl(Fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        ::close(Fd);
        return;
    }
    const int one = 1;
    ::setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one); // a viewer's clicks go at once
    auto *l = new TLink;
    l->Fd = Fd;
    l->Read = new QSocketNotifier(Fd, QSocketNotifier::Read, this);
    l->Write = new QSocketNotifier(Fd, QSocketNotifier::Write, this);
    l->Write->setEnabled(false);
    l->Timer = new QTimer(this);
    l->Timer->setSingleShot(true);
    FLinks.append(l);
    ++FConnectionCount;
    connect(l->Read, &QSocketNotifier::activated, this, [this, l] { OnReadable(l); });
    connect(l->Write, &QSocketNotifier::activated, this, [this, l] { OnWritable(l); });
    connect(l->Timer, &QTimer::timeout, this, [this, l] { OnTimeout(l); });
    l->Timer->start(FTimeouts.BlockMs);
}

void TRepeater::OnReadable(TLink *L)
{
    switch (L->State) {
    case TLink::Reading:
        ReadBlock(L);
        break;
    case TLink::Waiting:
        L->Read->setEnabled(false); // what it sends next waits in the system for the partner
        break;
    case TLink::Piping:
        PumpIn(L);
        break;
    case TLink::Closing: {
        // Shut down for writing; what it still sends has nobody to go to.
        char scratch[16384];
        ssize_t n;
        while ((n = ::recv(L->Fd, scratch, sizeof scratch, 0)) > 0) {
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            Remove(L);
        break;
    }
    }
}

void TRepeater::OnWritable(TLink *L)
{
    if (L->State == TLink::Piping && L->Partner)
        PumpOut(L->Partner);
    else
        L->Write->setEnabled(false);
}

void TRepeater::OnTimeout(TLink *L)
{
    // No block, no partner, or a closing side that would not finish.
    Remove(L);
}

void TRepeater::ReadBlock(TLink *L)
{
    char buffer[BlockSize];
    const ssize_t n = ::recv(L->Fd, buffer, size_t(BlockSize - L->Block.size()), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (n <= 0) {
        Remove(L); // closed or failed before its block was complete
        return;
    }
    L->Block.append(buffer, n);
    if (L->Block.size() < BlockSize) {
        Account(L);
        return;
    }
    QByteArray text;
    int callId = 0;
    QString uid;
    const TParty party = ParseBlock(L->Block, text, callId, uid) && FIsOpen ? FIsOpen(callId, uid) : TParty::None;
    // One pair a call, of its sharer and its viewer: a party that is already there, or a
    // call whose pair runs, takes no one more.
    const QByteArray key = QByteArray::number(callId);
    const TLink *waiting = FWaiting.value(key);
    if (party == TParty::None || FPaired.contains(key) || (waiting && waiting->Party == party)) {
        Remove(L);
        return;
    }
    L->Key = key;
    L->Party = party;
    L->CallId = callId;
    L->Block.clear();
    L->Timer->stop();
    L->Read->setEnabled(false);
    if (TLink *first = FWaiting.take(key)) {
        --FWaitingCount;
        Pair(first, L);
        return;
    }
    L->State = TLink::Waiting;
    FWaiting.insert(key, L);
    ++FWaitingCount;
    L->Timer->start(FTimeouts.PartnerMs);
    Account(L);
}

void TRepeater::Pair(TLink *First, TLink *Second)
{
    First->Timer->stop();
    for (TLink *l : {First, Second}) {
        if (::pipe2(l->Pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
            Remove(First);
            Remove(Second);
            return;
        }
        // At most MaxPendingBytes each way; the system's default size when it refuses.
        ::fcntl(l->Pipe[1], F_SETPIPE_SZ, int(MaxPendingBytes));
    }
    First->State = Second->State = TLink::Piping;
    First->Partner = Second;
    Second->Partner = First;
    FPaired.insert(First->Key);
    ++FPairCount;
    // What the first one sent while it waited is still in the system: it shows as readable.
    First->Read->setEnabled(true);
    Second->Read->setEnabled(true);
    Account(First);
    Account(Second);
}

// From L's socket into its pipe, and on to the partner.
void TRepeater::PumpIn(TLink *L)
{
    for (int round = 0; round < 32; ++round) { // then the event loop has its turn
        // A pipe's size counts its slots, and one slot may hold more than a page: the byte
        // bound is kept here.
        const qint64 room = MaxPendingBytes - L->InPipe;
        if (room <= 0) {
            Hold(L, true);
            return;
        }
        const ssize_t n = ::splice(L->Fd, nullptr, L->Pipe[1], nullptr, size_t(room), kSplice);
        if (n > 0) {
            L->InPipe += n;
            if (!PumpOut(L))
                return; // the pair is gone
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Nothing to read, or the pipe is full: its draining turns reading on again.
            if (L->InPipe > 0)
                Hold(L, true);
            return;
        }
        // The end of what it sends (or a failed connection): the rest goes on, then both close.
        L->Ended = true;
        L->Read->setEnabled(false);
        PumpOut(L);
        return;
    }
}

// From L's pipe to the partner's socket. False when the pair closed meanwhile.
bool TRepeater::PumpOut(TLink *L)
{
    TLink *to = L->Partner;
    bool moved = false;
    while (L->InPipe > 0) {
        const ssize_t n = ::splice(L->Pipe[0], nullptr, to->Fd, nullptr, size_t(L->InPipe), kSplice);
        if (n > 0) {
            L->InPipe -= n;
            moved = true;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break; // the partner's socket is full: its writability resumes this
        } else {
            Remove(to); // the partner's connection failed
            Remove(L);
            return false;
        }
    }
    to->Write->setEnabled(L->InPipe > 0);
    Account(L);
    if (L->Ended && L->InPipe == 0) {
        Finish(L);
        return false;
    }
    if (moved && !L->Ended)
        Hold(L, false);
    return true;
}

// L sent its last byte and the partner's socket has it all: L closes, and the partner is
// shut down for writing, so that it reads the end after the last byte, and closed once it
// closes too (or after the flush time-out).
void TRepeater::Finish(TLink *L)
{
    TLink *other = L->Partner;
    Remove(L);
    if (!other)
        return;
    other->State = TLink::Closing;
    other->Write->setEnabled(false);
    CloseFd(other->Pipe[0]);
    CloseFd(other->Pipe[1]);
    other->InPipe = 0;
    Account(other);
    ::shutdown(other->Fd, SHUT_WR);
    Hold(other, false);
    other->Timer->start(FTimeouts.FlushMs);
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
    if (L->Held)
        --FHeldCount;
    L->Timer->stop();
    L->Read->setEnabled(false);
    L->Write->setEnabled(false);
    for (QObject *o : {static_cast<QObject *>(L->Read), static_cast<QObject *>(L->Write), static_cast<QObject *>(L->Timer)}) {
        o->disconnect(this);
        o->deleteLater(); // one of them may be the sender of what runs now
    }
    CloseFd(L->Pipe[0]);
    CloseFd(L->Pipe[1]);
    CloseFd(L->Fd);
    FBuffered -= L->Counted;
    delete L;
}

// Reading L waits for its partner (On), or goes on.
void TRepeater::Hold(TLink *L, bool On)
{
    L->Read->setEnabled(!On);
    if (L->Held != On) {
        L->Held = On;
        FHeldCount += On ? 1 : -1;
    }
}

void TRepeater::Account(TLink *L)
{
    const qint64 now = L->Block.size() + L->InPipe;
    const qint64 total = FBuffered += now - L->Counted;
    L->Counted = now;
    qint64 peak = FPeakBuffered.load();
    while (total > peak && !FPeakBuffered.compare_exchange_weak(peak, total)) {
    }
}
