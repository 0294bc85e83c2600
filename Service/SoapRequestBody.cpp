#include "SoapRequestBody.h"

#include <QDir>
#include <QFile>
#include <QTemporaryFile>
#include <cerrno>

#include "DiskReserve.h"
#include "SysText.h"

namespace {

const QString kUploadNotSaved = QStringLiteral("Impossibile salvare il file ricevuto sul server");
const QString kDiskFull = QStringLiteral("Impossibile salvare il file ricevuto sul server: spazio su disco esaurito");

QString envelopeTooLarge(qint64 Max)
{
    return QStringLiteral("Richiesta non valida: envelope SOAP oltre %1 KB").arg(Max / 1024);
}

constexpr qint64 kFreeSpaceStep = 1024 * 1024; // written between two looks at the free space

} // namespace

QString UploadWriteFailureText(int Errno)
{
    if (Errno == ENOSPC || Errno == EDQUOT) {
        qWarning("tavelo-service: disk full while saving an upload");
        return kDiskFull;
    }
    return kUploadNotSaved;
}

// One part: in memory while it may be the envelope and stays under the cap, or while it waits
// for the gate; else in its file.
class TSoapRequestBody::TPart : public TMimePartSink
{
public:
    TPart(const QString &Folder, qint64 MemoryCap, qint64 MinFree, bool Drop, TSoapRequestBody *Gated = nullptr)
        : FFolder(Folder), FMemoryCap(MemoryCap), FMinFree(MinFree), FDrop(Drop), FGated(Gated)
    {
    }
    ~TPart() override
    {
        if (FFile)
            FFile->remove();
    }

    void Write(const char *Data, qsizetype Size) override
    {
        if (FGated && FGated->Hold(Size)) {
            FMemory.append(Data, Size);
            return;
        }
        Settle();
        if (FDrop)
            return;
        if (!FFile && FMemory.size() + Size <= FMemoryCap) {
            FMemory.append(Data, Size);
            return;
        }
        if (!FFile) {
            OpenFile();
            WriteFile(FMemory.constData(), FMemory.size());
            FMemory = QByteArray();
        }
        WriteFile(Data, Size);
    }

    // The content, when it is small enough to hold.
    QByteArray Content(qint64 Cap)
    {
        if (!FFile)
            return FMemory;
        if (FFile->size() > Cap)
            throw Exception(envelopeTooLarge(Cap));
        Flush();
        FFile->seek(0);
        return FFile->readAll();
    }

    QString Take()
    {
        Settle();
        if (FDrop)
            return {};
        if (!FFile) {
            OpenFile();
            WriteFile(FMemory.constData(), FMemory.size());
            FMemory = QByteArray();
        }
        Flush();
        const QString path = FFile->fileName();
        FFile->close();
        FFile.reset();
        return path;
    }

private:
    // The gate told: what was held goes to its file with the rest, or is dropped.
    void Settle()
    {
        if (!FGated)
            return;
        // Never settled: nothing of it is kept.
        FDrop = !FGated->FGateAsked || FGated->AttachmentsDropped();
        FGated = nullptr;
        if (FDrop)
            FMemory = QByteArray();
    }

    void OpenFile()
    {
        FFile = std::make_unique<QTemporaryFile>(QDir(FFolder).filePath(QStringLiteral("upload-XXXXXX")));
        FFile->setAutoRemove(false); // removed by hand, or handed over
        if (!FFile->open()) {
            FFile.reset();
            throw Exception(kUploadNotSaved);
        }
    }

    void WriteFile(const char *Data, qint64 Size)
    {
        if (FMinFree > 0 && (FUnchecked += Size) >= kFreeSpaceStep) {
            // A reserve stays free on the disk, for the database and the documents saved.
            FUnchecked = 0;
            const qint64 free = DiskFreeBytes(FFolder);
            if (free >= 0 && free < FMinFree + kFreeSpaceStep)
                throw Exception(UploadWriteFailureText(ENOSPC));
        }
        for (qint64 done = 0; done < Size;) {
            errno = 0;
            const qint64 n = FFile->write(Data + done, Size - done);
            if (n <= 0)
                throw Exception(UploadWriteFailureText(errno));
            done += n;
        }
    }

    void Flush()
    {
        errno = 0;
        if (!FFile->flush())
            throw Exception(UploadWriteFailureText(errno));
    }

    QString FFolder;
    qint64 FMemoryCap;
    qint64 FMinFree;
    bool FDrop;
    TSoapRequestBody *FGated; // held for the gate of this body, until it is asked
    qint64 FUnchecked = kFreeSpaceStep; // the first write looks
    QByteArray FMemory;
    std::unique_ptr<QTemporaryFile> FFile;
};

TSoapRequestBody::TSoapRequestBody(const QByteArray &ContentType, const QString &IncomingFolder, qint64 MaxEnvelope,
                                   TGate Gate, qint64 MinFreeBytes)
    : FFolder(IncomingFolder), FMaxEnvelope(MaxEnvelope), FGate(std::move(Gate)), FMinFree(MinFreeBytes)
{
    if (MediaType(ContentType) == "multipart/related")
        FReader = std::make_unique<TMultipartStreamReader>(
            ContentType, [this](const TMimePart &Part) -> TMimePartSink * { return &MakePart(Part); });
}

TSoapRequestBody::~TSoapRequestBody() = default;

TSoapRequestBody::TPart &TSoapRequestBody::MakePart(const TMimePart &Part)
{
    // Held in memory: the part that "start" names, and the first XML part (the root when
    // "start" names none). Any other part goes to its file from its first byte.
    const QByteArray &start = FReader->Start();
    bool candidate = !start.isEmpty() && Part.ContentId == start;
    if (!FXmlSeen && TMultipartStreamReader::IsXmlType(Part.ContentType)) {
        FXmlSeen = true;
        candidate = true;
    }
    bool drop = false;
    bool held = false;
    if (FGate && candidate && FEnvelopePart < 0) {
        FEnvelopePart = int(FParts.size());
    } else if (FGate && !candidate) {
        // The envelope is whole by now, or the part came before it (then dropped). The gate is
        // asked about the parts once, before any of their bytes go to the disk.
        if (!FGateAsked && FEnvelopePart < 0) {
            FGateAsked = true;
            FDropped = true;
        }
        drop = FDropped;
        held = !FGateAsked;
        FHeldParts = FHeldParts || held;
    }
    FParts.push_back(std::make_unique<TPart>(FFolder, candidate ? FMaxEnvelope : 0, FMinFree, drop, held ? this : nullptr));
    return *FParts.back();
}

bool TSoapRequestBody::Hold(qsizetype Size)
{
    if (FGateAsked)
        return false;
    if (FHeld + Size <= kHeldBeforeGate) {
        FHeld += Size;
        return true;
    }
    AskGate();
    return false;
}

void TSoapRequestBody::AskGate()
{
    FGateAsked = true;
    FDropped = !FGate(FParts[size_t(FEnvelopePart)]->Content(FMaxEnvelope));
}

void TSoapRequestBody::SettleGate(bool Takes)
{
    if (FGateAsked)
        return;
    FGateAsked = true;
    FDropped = !Takes;
}

void TSoapRequestBody::Feed(const char *Data, qsizetype Size)
{
    if (FReader) {
        FReader->Feed(Data, Size);
        return;
    }
    if (FPlain.size() + Size > FMaxEnvelope)
        throw Exception(envelopeTooLarge(FMaxEnvelope));
    FPlain.append(Data, Size);
}

void TSoapRequestBody::Finish()
{
    if (FReader)
        FReader->Finish();
}

QByteArray TSoapRequestBody::Envelope() const
{
    if (!FReader)
        return FPlain;
    const int root = FReader->Root();
    return FParts[size_t(root)]->Content(FMaxEnvelope);
}

QString TSoapRequestBody::TakeAttachment(const QByteArray &ContentId)
{
    if (!FReader)
        return {};
    const int i = FReader->Find(ContentId);
    if (i < 0)
        return {};
    return FParts[size_t(i)]->Take();
}
