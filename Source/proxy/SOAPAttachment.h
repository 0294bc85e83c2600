// A file that travels with a service call as a SOAP attachment.
//
// For an upload the caller names the source file; the proxy streams it from disk. For a
// download the proxy streams the received bytes into a temporary file of the cache folder
// (the system's temporary folder unless the caller sets one before the call); SaveToFile then
// puts it in place atomically, and releasing the object without saving discards it. An existing
// file is replaced only by a complete download, never by a partial one.
#pragma once

#include <QByteArray>
#include <QString>

class TSOAPAttachment
{
public:
    TSOAPAttachment() = default;
    ~TSOAPAttachment();
    TSOAPAttachment(const TSOAPAttachment &) = delete;
    TSOAPAttachment &operator=(const TSOAPAttachment &) = delete;

    // Upload: the file whose bytes go out with the call.
    void SetSourceFile(const QString &FileName);
    const QString &SourceFile() const { return m_sourceFile; }

    // Download: the folder that receives the temporary file (empty: the system's temp folder).
    // A folder on the target's file system lets SaveToFile rename instead of copy.
    void SetCacheFolder(const QString &Folder) { m_cacheFolder = Folder; }
    const QString &CacheFolder() const { return m_cacheFolder; }

    // The content: a received file, or else the source file.
    bool HasContent() const;
    QString CacheFile() const { return m_content; }
    qint64 Size() const;
    const QByteArray &ContentType() const { return m_contentType; }
    const QString &ContentID() const { return m_contentId; }

    // Writes the content to FileName, created or replaced atomically. False, with FileName left
    // as it was, when there is no content or the file cannot be written.
    bool SaveToFile(const QString &FileName);
    // Discards a received temporary file; a saved or source file is never touched.
    void Release();

    // Used by the proxy: takes over a received temporary file, which this object now owns.
    void SetReceivedFile(const QString &FileName, const QByteArray &ContentType, const QString &ContentID);

private:
    bool CopyTo(const QString &FileName) const;

    QString m_sourceFile;
    QString m_cacheFolder;
    QString m_content;            // received content, when there is any
    bool m_ownsContent = false;   // m_content is our temporary file
    QByteArray m_contentType;
    QString m_contentId;
};
