/*
 * Holds an attachment's content as either a received temporary file this object owns (m_content
 * with m_ownsContent) or a caller-named source file, with the received file taking precedence.
 * SaveToFile renames an owned file into place, or otherwise copies it through QSaveFile so the
 * target changes only on commit. Release deletes only an owned file, and the destructor and
 * SetReceivedFile both call it first.
 */
#include "SOAPAttachment.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <cerrno>
#include <cstdio>
#include <sys/stat.h>

namespace {

// Permissions a newly created file gets: 0666 less the process's umask, read without changing it.
QFile::Permissions DefaultFilePermissions()
{
    // Falls back to 022 when /proc/self/status cannot be opened or has no Umask line that parses.
    mode_t mask = 022;
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        while (!status.atEnd()) {
            const QByteArray line = status.readLine();
            if (line.startsWith("Umask:")) {
                bool ok = false;
                // A line "Umask:\t0022" leaves "\t0022" after the label; trimmed and read in base
                // 8, it gives 022.
                const uint m = line.mid(6).trimmed().toUInt(&ok, 8);
                if (ok)
                    mask = m;
                break;
            }
        }
    }
    // With mask 022 the mode is 0644, so the owner gets read and write and the group and others
    // get read only.
    const mode_t mode = 0666 & ~mask;
    QFile::Permissions p;
    if (mode & S_IRUSR) p |= QFile::ReadOwner | QFile::ReadUser;
    if (mode & S_IWUSR) p |= QFile::WriteOwner | QFile::WriteUser;
    if (mode & S_IRGRP) p |= QFile::ReadGroup;
    if (mode & S_IWGRP) p |= QFile::WriteGroup;
    if (mode & S_IROTH) p |= QFile::ReadOther;
    if (mode & S_IWOTH) p |= QFile::WriteOther;
    return p;
}

} // namespace

TSOAPAttachment::~TSOAPAttachment()
{
    Release();
}

void TSOAPAttachment::SetSourceFile(const QString &FileName)
{
    m_sourceFile = FileName;
}

bool TSOAPAttachment::HasContent() const
{
    return !m_content.isEmpty() || !m_sourceFile.isEmpty();
}

qint64 TSOAPAttachment::Size() const
{
    // With neither file set the size is 0, and a missing file also reads as size 0.
    const QString file = m_content.isEmpty() ? m_sourceFile : m_content;
    return file.isEmpty() ? 0 : QFileInfo(file).size();
}

void TSOAPAttachment::SetReceivedFile(const QString &FileName, const QByteArray &ContentType,
                                      const QString &ContentID)
{
    // A previously received file is deleted here, not left behind when a new one replaces it.
    Release();
    m_content = FileName;
    m_ownsContent = true;
    m_contentType = ContentType;
    m_contentId = ContentID;
}

void TSOAPAttachment::Release()
{
    if (m_ownsContent && !m_content.isEmpty())
        QFile::remove(m_content);
    m_content.clear();
    m_ownsContent = false;
}

bool TSOAPAttachment::CopyTo(const QString &FileName) const
{
    const QString source = m_content.isEmpty() ? m_sourceFile : m_content;
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        return false;
    QSaveFile out(FileName);
    if (!out.open(QIODevice::WriteOnly))
        return false;
    // Any early return leaves QSaveFile uncommitted, so FileName keeps its old content.
    QByteArray chunk(256 * 1024, Qt::Uninitialized);
    for (;;) {
        const qint64 n = in.read(chunk.data(), chunk.size());
        if (n < 0)
            return false;  // the save file is discarded
        if (n == 0)
            break;
        if (out.write(chunk.constData(), n) != n)
            return false;
    }
    return out.commit();
}

bool TSOAPAttachment::SaveToFile(const QString &FileName)
{
    if (!HasContent() || FileName.isEmpty())
        return false;
    const QFileInfo target(FileName);
    if (target.isDir())
        return false;

    if (m_ownsContent) {
        // Our own temporary file: move it into place when both lie on one file system.
        const QFile::Permissions perms = target.exists() ? QFile(FileName).permissions()
                                                         : DefaultFilePermissions();
        // rename keeps the temporary file's own mode, so it first gets the target's permissions or
        // a new file's default ones.
        QFile::setPermissions(m_content, perms);
        if (::rename(QFile::encodeName(m_content).constData(), QFile::encodeName(FileName).constData()) == 0) {
            m_content = target.absoluteFilePath();
            // Release and the destructor no longer delete it.
            m_ownsContent = false;  // the user's file now; a later save copies from it
            return true;
        }
        const int error = errno;
        // The file goes back to owner-only access while it remains this object's temporary file.
        QFile::setPermissions(m_content, QFile::ReadOwner | QFile::WriteOwner);
        // Only a cross-device rename falls back to copying; any other failure leaves the temporary
        // file owned and returns false.
        if (error != EXDEV)
            return false;
    }
    return CopyTo(FileName);
}
