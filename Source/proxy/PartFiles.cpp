/*
 * Keeps a journal of the folders where part files were made, one UTF-8 path per line in the user's
 * data location, and uses it to remove part files whose process has ended. PartFileTemplate notes
 * a folder before returning a name pattern that carries the current process id.
 * RemoveLeftoverParts scans the noted folders plus the temporary folder, deletes each part whose
 * id names an ended process, and rewrites the journal so it keeps only folders that still hold a
 * live part. One mutex guards every read-modify-write of the journal within this process.
 */
#include "PartFiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>
#include <QStandardPaths>
#include <QStringList>
#include <cerrno>
#include <mutex>
#include <signal.h>

namespace {

std::mutex &JournalMutex()
{
    static std::mutex m;
    return m;
}

QString JournalFile()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
           + QStringLiteral("/tavelo/part-folders");
}

// A missing or unreadable journal reads as no folders. Empty lines are dropped, so the trailing
// newline adds no entry.
QStringList ReadJournal()
{
    QFile f(JournalFile());
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QStringList folders;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (!line.isEmpty())
            folders << QString::fromUtf8(line);
    return folders;
}

void WriteJournal(const QStringList &Folders)
{
    const QString file = JournalFile();
    QDir().mkpath(QFileInfo(file).absolutePath());
    // QSaveFile replaces the journal only on commit, so a failed write leaves the previous list in
    // place.
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly))
        return;
    for (const QString &folder : Folders)
        out.write(folder.toUtf8() + '\n');
    out.commit();
}

const QRegularExpression &PartName()
{
    // Group 1 is the process id: ".tavelo-4213-aB3xYz.part" gives 4213. Names of any other shape
    // are skipped by the caller.
    static const QRegularExpression re(QStringLiteral("^\\.tavelo-(\\d+)-.+\\.part$"));
    return re;
}

} // namespace

bool ProcessGone(qint64 Pid)
{
    // Signal 0 only tests whether the process exists. ESRCH means there is no such process; any
    // other failure, such as EPERM for another user's process, counts as still running. Ids of
    // zero or below always count as gone.
    return Pid <= 0 || (::kill(pid_t(Pid), 0) != 0 && errno == ESRCH);
}

QString PartFileTemplate(const QString &Folder)
{
    const QString folder = QDir::cleanPath(QDir(Folder).absolutePath());
    {
        std::lock_guard lock(JournalMutex());
        // The system's temporary folder is always looked at.
        if (folder != QDir::cleanPath(QDir::tempPath())) {
            QStringList folders = ReadJournal();
            if (!folders.contains(folder)) {
                folders << folder;
                WriteJournal(folders);
            }
        }
    }
    // QTemporaryFile fills the XXXXXX. The pid is what lets RemoveLeftoverParts tell whether the
    // owner still runs.
    return folder + QStringLiteral("/.tavelo-%1-XXXXXX.part").arg(QCoreApplication::applicationPid());
}

void RemoveLeftoverParts()
{
    std::lock_guard lock(JournalMutex());
    const QStringList noted = ReadJournal();
    QStringList kept;
    QStringList folders = noted;
    // The temporary folder is scanned but never kept, since noted does not contain it.
    folders << QDir::cleanPath(QDir::tempPath());
    for (const QString &folder : folders) {
        bool held = false;
        const QDir dir(folder);
        const QStringList parts = dir.entryList({QStringLiteral(".tavelo-*.part")}, QDir::Files | QDir::Hidden);
        for (const QString &name : parts) {
            const QRegularExpressionMatch m = PartName().match(name);
            if (!m.hasMatch())
                continue;
            if (ProcessGone(m.captured(1).toLongLong()))
                QFile::remove(dir.filePath(name));
            else
                held = true;
        }
        // A noted folder stays in the journal only while a live process still holds a part there.
        if (held && noted.contains(folder))
            kept << folder;
    }
    if (kept != noted)
        WriteJournal(kept);
}

QString LocalWriteFault(int Errno)
{
    switch (Errno) {
    case ENOSPC:
    case EDQUOT:
        return QStringLiteral("il disco è pieno");
    case EFBIG:
        return QStringLiteral("il file è troppo grande per il disco");
    default:
        return QString();
    }
}
