// The data folder's disk: how much of it is free, and a reserve of room that the service keeps
// in a file of its own, so that it still starts on a disk that something else has filled (its
// lock, the database's shared memory and log need a little room). At a start on a full disk the
// reserve is given back; it is made again once the disk has room for it.
#pragma once

#include <QString>

// The bytes free for this process on the disk of Path; -1 when it cannot be told.
qint64 DiskFreeBytes(const QString &Path);
// Whether the disk of Path has (next to) nothing free.
bool DiskIsFull(const QString &Path);
// Why the service cannot start or write on that disk: "... il disco ... è pieno ...".
QString DiskFullText(const QString &DataDir);

class TDiskReserve
{
public:
    static constexpr qint64 Bytes = 4LL * 1024 * 1024;
    static constexpr qint64 FullBelow = 256LL * 1024; // free: the disk counts as full

    static QString FilePath(const QString &DataDir);
    // Gives the reserve's room back when the disk is full; true when it did.
    static bool ReleaseIfFull(const QString &DataDir);
    // Makes the reserve when it is missing and the disk has room for it and as much again.
    static void Restore(const QString &DataDir);
};
