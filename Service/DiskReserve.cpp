/*
 * Reports how much of a disk is free through statvfs and keeps the reserve file. ReleaseIfFull
 * deletes the reserve only while the disk counts as full. Restore builds it under a ".part" name
 * and renames it into place, and only while the disk has twice its size free.
 */
#include "DiskReserve.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

qint64 DiskFreeBytes(const QString &Path)
{
    struct statvfs st {};
    if (::statvfs(QFile::encodeName(Path).constData(), &st) != 0)
        return -1;
    // f_bavail counts the blocks free to an unprivileged process, times the fragment size: 1000
    // blocks of 4096 bytes give 4096000 bytes.
    return qint64(st.f_bavail) * qint64(st.f_frsize);
}

bool DiskIsFull(const QString &Path)
{
    const qint64 free = DiskFreeBytes(Path);
    return free >= 0 && free < TDiskReserve::FullBelow;
}

QString DiskFullText(const QString &DataDir)
{
    return QStringLiteral("il disco della cartella dei dati \"%1\" è pieno: liberare spazio").arg(DataDir);
}

QString TDiskReserve::FilePath(const QString &DataDir)
{
    return QDir(DataDir).filePath(QStringLiteral("tavelo-service.reserve"));
}

bool TDiskReserve::ReleaseIfFull(const QString &DataDir)
{
    return DiskIsFull(DataDir) && QFileInfo(FilePath(DataDir)).isFile() && QFile::remove(FilePath(DataDir));
}

void TDiskReserve::Restore(const QString &DataDir)
{
    const QString path = FilePath(DataDir);
    // A reserve of full size is left alone, and below 8 MiB free (twice the 4 MiB) nothing is
    // made, so that the reserve never fills the disk itself; a missing file reads as size 0.
    if (QFileInfo(path).size() >= Bytes || DiskFreeBytes(DataDir) < 2 * Bytes)
        return;
    // Made whole under another name, so that a reserve is either there with all its room or not.
    const QString part = path + QStringLiteral(".part");
    const int fd = ::open(QFile::encodeName(part).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const bool made = ::posix_fallocate(fd, 0, Bytes) == 0;
    ::close(fd);
    if (!made || ::rename(QFile::encodeName(part).constData(), QFile::encodeName(path).constData()) != 0)
        QFile::remove(part);
}
