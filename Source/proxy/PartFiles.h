// The part files of downloads: a received file is written beside its target under a hidden
// name of the program's own (".tavelo-PID-XXXXXX.part") and renamed into place once whole. A
// program killed meanwhile leaves it behind: the folders that ever held one are noted, and the
// next start removes the part files there whose program is gone.
#pragma once

#include <QString>

// The template of a part file in Folder (for QTemporaryFile), the folder noted.
QString PartFileTemplate(const QString &Folder);
// Removes the part files left by programs that are gone, in the noted folders and in the
// system's temporary folder; folders left without any part file are no longer noted.
void RemoveLeftoverParts();
// Whether the process of that id has ended.
bool ProcessGone(qint64 Pid);
// Why a local file could not be written, from the system's error number: a full disk, or a
// file too large for it, said as such (the file's own error text says no more than "unknown
// error"); empty for any other error.
QString LocalWriteFault(int Errno);
