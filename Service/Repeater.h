// The VNC repeater of the media hub: where the sharing server of a desktop-sharing call and
// the viewer of its other party meet. Both connect here; neither listens.
//
// Every connection first sends a block of exactly 250 bytes: "ID:<call id>-<call uid>" padded
// with NUL bytes, naming a sharing call that the hub knows and has not ended, and in the uid
// the token of one of its parties (each party's call record carries its own). Anything else,
// or no full block within the block time-out, closes the connection. The repeater itself
// never sends a byte.
//
// The sharer's connection and the viewer's of one call form a pair; a further connection for
// that call is refused while the pair lasts, and so is a second one of a party that waits. A
// connection whose partner does not come within the partner time-out is closed. A pair pipes
// bytes both ways with back-pressure: each way has a kernel pipe of MaxPendingBytes between
// the two sockets (splice, so the bytes are not copied through the repeater), and nothing
// more is read from one side while its pipe is full, so a reader that stops reading stalls
// its writer and the repeater's buffers stay bounded. When either side closes, what it sent
// is passed on and the other side is shut down after it (given at most the flush time-out to
// finish); when the hub ends the call, both are closed at once.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSet>
#include <QTcpServer>
#include <QString>
#include <atomic>
#include <functional>

class QSocketNotifier;
class QTimer;

struct TRepeaterTimeouts
{
    int BlockMs = 10000;   // for the 250-byte block after connecting
    int PartnerMs = 60000; // for the partner after the block
    int FlushMs = 10000;   // for the other side to take what is left once one side closed
};

class TRepeater : public QObject
{
    Q_OBJECT

public:
    static constexpr int BlockSize = 250;
    // Bytes read from one side and not yet taken by the other's socket, at most, each way.
    static constexpr qint64 MaxPendingBytes = 1024 * 1024;

    // Which party of a sharing call of the hub that has not ended the call's id and the uid
    // with a party's token name; None for anything else.
    enum class TParty { None, Sharer, Viewer };
    using TSharingCheck = std::function<TParty(int CallId, const QString &CallUid)>;

    explicit TRepeater(TSharingCheck IsOpenSharingCall, const TRepeaterTimeouts &Timeouts = {},
                       QObject *Parent = nullptr);
    ~TRepeater() override;

    bool Listen(const QHostAddress &Address, quint16 Port, QString &Error);
    quint16 Port() const;
    QHostAddress Address() const;

    // The hub ended this sharing call: its connections close now.
    void EndSharingCall(int CallId);

    // Counters of the repeater, safe to read from any thread.
    int Connections() const { return FConnectionCount.load(); }
    int Pairs() const { return FPairCount.load(); }
    int Waiting() const { return FWaitingCount.load(); }
    // Bytes read from one side and not yet handed to the system for the other (and the
    // partial blocks of connections still reading theirs); now and at most ever.
    qint64 BufferedBytes() const { return FBuffered.load(); }
    qint64 PeakBufferedBytes() const { return FPeakBuffered.load(); }
    // Sides of a pair whose reading waits until the partner's socket takes what their pipe
    // holds: a reader that stops reading holds its writer back here.
    int HeldBack() const { return FHeldCount.load(); }

private:
    class TListener : public QTcpServer
    {
    public:
        explicit TListener(TRepeater *Owner) : QTcpServer(Owner), FOwner(Owner) {}

    protected:
        void incomingConnection(qintptr Descriptor) override { FOwner->OnNewConnection(int(Descriptor)); }

    private:
        TRepeater *FOwner;
    };

    struct TLink
    {
        enum TState { Reading, Waiting, Piping, Closing };
        int Fd = -1;
        QSocketNotifier *Read = nullptr, *Write = nullptr;
        QTimer *Timer = nullptr;
        TState State = Reading;
        QByteArray Block;
        QByteArray Key; // the call's id, once the block is read and accepted
        TParty Party = TParty::None;
        int CallId = 0;
        TLink *Partner = nullptr;
        int Pipe[2] = {-1, -1}; // what this side sent, on its way to the partner
        qint64 InPipe = 0;
        bool Ended = false;     // this side sent all it will send
        qint64 Counted = 0;     // this link's share of FBuffered
        bool Held = false;      // reading waits for the partner to take from the pipe
    };

    void OnNewConnection(int Fd);
    void OnReadable(TLink *L);
    void OnWritable(TLink *L);
    void OnTimeout(TLink *L);
    void ReadBlock(TLink *L);
    void Pair(TLink *First, TLink *Second);
    void PumpIn(TLink *L);
    bool PumpOut(TLink *L);
    void Finish(TLink *L);
    void Unpair(TLink *L);
    void Remove(TLink *L);
    void Account(TLink *L);
    void Hold(TLink *L, bool On);

    TSharingCheck FIsOpen;
    TRepeaterTimeouts FTimeouts;
    TListener *FServer = nullptr;
    QList<TLink *> FLinks;
    QHash<QByteArray, TLink *> FWaiting; // call id -> the connection waiting for its partner
    QSet<QByteArray> FPaired;            // call ids of the pairs that run

    std::atomic<int> FConnectionCount{0}, FPairCount{0}, FWaitingCount{0}, FHeldCount{0};
    std::atomic<qint64> FBuffered{0}, FPeakBuffered{0};
};
