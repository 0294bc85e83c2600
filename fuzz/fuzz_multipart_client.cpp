// The client's multipart handling, both ways.
//
// Reading: the input is a Content-Type header line and a reply body. The streaming reader must
// come to the same result whether the body arrives whole or in small pieces (the network
// splits it anywhere): the same verdict, envelope and attachment bytes.
//
// Writing: the input also gives an envelope and a file; the request body made of them must
// read back as that envelope and that file.
#include "FuzzSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "Source/proxy/SOAPAttachment.h"
#include "Source/proxy/SOAPMessage.h"

namespace {

const QString &folder()
{
    static QTemporaryDir dir;
    require(dir.isValid());
    static const QString path = dir.path();
    return path;
}

QByteArray takeFile(const QString &fileName)
{
    QFile f(fileName);
    require(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    f.close();
    f.remove();
    return bytes;
}

struct TReading
{
    bool Complete = false;
    QByteArray Envelope;
    bool Soap = false;
    TSOAPResponse Response;
    bool HasAttachment = false;
    TSOAPReceivedPart Part;
    QByteArray Attachment;
};

// Reads the body as the proxy does: feeds it, finishes, reads the envelope and takes the
// attachment its href names, which the caller's attachment object then saves. Chunk 0 feeds
// the body whole.
TReading read(const QByteArray &contentType, const QByteArray &body, qsizetype chunk)
{
    TReading r;
    TSOAPReplyReader reader(contentType, folder());
    bool fed = true;
    if (chunk == 0) {
        fed = reader.Feed(body);
    } else {
        for (qsizetype at = 0; fed && at < body.size(); at += chunk)
            fed = reader.Feed(body.constData() + at, qMin(chunk, body.size() - at));
    }
    r.Complete = reader.Finish();
    require(!fed ? !r.Complete : true);
    require(r.Complete == reader.Error().isEmpty());
    if (!r.Complete)
        return r;
    r.Envelope = reader.Envelope();
    QString why;
    r.Soap = SOAPReadResponse(r.Envelope, QStringLiteral("CommandAttachmentTVLO"), r.Response, why);
    if (r.Soap && !r.Response.AttachmentHref.isEmpty()) {
        r.Part = reader.TakePart(SOAPContentIdOfHref(r.Response.AttachmentHref));
        r.HasAttachment = !r.Part.FileName.isEmpty();
        if (r.HasAttachment) {
            const qint64 size = QFileInfo(r.Part.FileName).size();
            TSOAPAttachment attachment;
            attachment.SetReceivedFile(r.Part.FileName, r.Part.ContentType, r.Part.ContentID);
            require(attachment.HasContent() && attachment.Size() == size);
            const QString saved = folder() + QStringLiteral("/saved");
            require(attachment.SaveToFile(saved));
            r.Attachment = takeFile(saved);
            require(r.Attachment.size() == size);
        }
    }
    return r;
}

void readReply(const QByteArray &input)
{
    const qsizetype eol = input.indexOf('\n');
    if (eol < 0)
        return;
    const QByteArray contentType = input.left(eol);
    const QByteArray body = input.mid(eol + 1);
    const TReading whole = read(contentType, body, 0);
    // Pieces as short as one byte and as long as a delimiter's worth.
    for (const qsizetype chunk : {qsizetype(1), qsizetype(7)}) {
        const TReading pieces = read(contentType, body, chunk);
        require(pieces.Complete == whole.Complete && pieces.Envelope == whole.Envelope
                && pieces.Soap == whole.Soap && pieces.HasAttachment == whole.HasAttachment
                && pieces.Attachment == whole.Attachment && pieces.Part.ContentID == whole.Part.ContentID
                && pieces.Part.ContentType == whole.Part.ContentType);
    }
}

void writeRequest(const QByteArray &input)
{
    // The envelope up to the first NUL, the file after it.
    const qsizetype nul = input.indexOf('\0');
    const QByteArray envelope = nul < 0 ? input : input.left(nul);
    const QByteArray file = nul < 0 ? QByteArray() : input.mid(nul + 1);
    const QString source = folder() + QStringLiteral("/upload");
    {
        QFile f(source);
        require(f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(file) == file.size());
    }
    TSOAPMultipartBody body;
    QString error;
    require(body.Open(envelope, source, error));
    const QByteArray bytes = body.readAll();
    require(bytes.size() == body.size());
    body.close();
    QFile::remove(source);

    TSOAPReplyReader reader(body.ContentType(), folder());
    require(reader.Feed(bytes) && reader.Finish());
    require(reader.Envelope() == envelope);
    const TSOAPReceivedPart part = reader.TakePart(QString::fromLatin1(SOAP::AttachmentPartID));
    require(!part.FileName.isEmpty() && part.ContentType == "application/octet-stream");
    require(takeFile(part.FileName) == file);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = fuzzBytes(data, size);
    readReply(input);
    writeRequest(input);
    return 0;
}
