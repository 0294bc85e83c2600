// The body of one SOAP request, taken as it arrives: a plain envelope, or a multipart/related
// message whose root part is the envelope. The envelope stays in memory, up to a cap; every
// other part goes straight to a temporary file in the incoming folder, so an attachment of any
// size costs the service no memory. Failures raise Exception with the text for the fault.
//
// With a gate, the parts after the envelope are taken only when the gate, given the envelope,
// says so (else their bytes are dropped as they come), and a part that comes before its
// envelope is dropped as well; the files keep MinFreeBytes free on their disk. Parts that stay
// small are held in memory meanwhile and the gate is not asked for them: whoever takes the body
// settles the question (SettleGate) before any of their bytes go to the disk, so that the
// thread that reads the sockets does not look at the envelope and the records for them. Past
// kHeldBeforeGate bytes in all, the gate is asked then and there.
//
// QtCore only.
#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

#include "SoapWire.h"

class QTemporaryFile;

class TSoapRequestBody
{
public:
    // The largest envelope taken: the commands' parameters run from a few KB to about a megabyte.
    static constexpr qint64 kMaxEnvelope = 4 * 1024 * 1024;
    // What the parts after the envelope may hold in memory before the gate is asked.
    static constexpr qint64 kHeldBeforeGate = 256 * 1024;

    using TGate = std::function<bool(const QByteArray &Envelope)>;

    TSoapRequestBody(const QByteArray &ContentType, const QString &IncomingFolder, qint64 MaxEnvelope = kMaxEnvelope,
                     TGate Gate = {}, qint64 MinFreeBytes = 0);
    ~TSoapRequestBody(); // removes the files that nobody took

    void Feed(const char *Data, qsizetype Size);
    void Finish();

    bool IsMultipart() const { return FReader != nullptr; }
    // After Finish.
    QByteArray Envelope() const;
    // The part with that Content-ID in a file of its own, which the caller then owns; empty when
    // the message has no such part.
    QString TakeAttachment(const QByteArray &ContentId);
    // The gate said no, or a part came before its envelope: the attachments were dropped.
    // Settle a gate not yet asked first.
    bool AttachmentsDropped() const { return FDropped; }
    // Parts are held whose fate the gate has not told: Takes is the answer it would give.
    bool GatePending() const { return FGate && !FGateAsked && FHeldParts; }
    void SettleGate(bool Takes);

private:
    class TPart;
    TPart &MakePart(const TMimePart &Part);
    // Size more bytes held before the gate is asked: false once it is asked (now, when they
    // would pass the bound).
    bool Hold(qsizetype Size);
    void AskGate();

    QString FFolder;
    qint64 FMaxEnvelope;
    TGate FGate;
    qint64 FMinFree;
    int FEnvelopePart = -1; // the part taken for the envelope, once it began
    bool FGateAsked = false;
    bool FDropped = false;
    qint64 FHeld = 0; // bytes held by parts waiting for the gate
    bool FHeldParts = false;
    QByteArray FPlain; // the envelope of a request that is not multipart
    std::unique_ptr<TMultipartStreamReader> FReader;
    std::vector<std::unique_ptr<TPart>> FParts;
    bool FXmlSeen = false;
};

// The fault text for a file that cannot be written; a full disk gets one of its own.
QString UploadWriteFailureText(int Errno);
