// The registry's string readers and writers, and the entries written once per start before
// the main window exists: the program's App Paths entry, the settings of the legacy desktop
// database engine with the renaming of its files in the program folder, and the lira-to-euro
// rate.
#pragma once

#include <QString>
#include <QStringList>

#include "RegistryStore.h"

// Writes a string value, creating the key; true on success.
bool RegWriteString(TRegistryRoot Root, const QString &Key, const QString &Name, const QString &Value);
// Reads a string value of at most 254 characters into Value. A missing value is created from
// Value when Value is not empty (the write's result is returned), else false. A stored value
// that is longer is neither read nor overwritten: false, Value unchanged.
bool RegReadString(TRegistryRoot Root, const QString &Key, const QString &Name, QString &Value);
// The string value of any length; empty when the key or the value is missing.
QString RegistryReadString(TRegistryRoot Root, const QString &Key, const QString &Name);
// Writes a string value of any length, creating the key; false when it could not be written.
bool RegistryWriteString(TRegistryRoot Root, const QString &Key, const QString &Name, const QString &Value);

// The most characters that RegReadString reads.
inline constexpr int RegReadStringMax = 254;

// The database engine's base key under HKEY_LOCAL_MACHINE: the key of "DLLPath", with the
// "Settings\..." sub-keys below it. A setting; "\SOFTWARE\QUISMA\DatabaseEngine" by default.
QString DatabaseEngineKey();
void SetDatabaseEngineKey(const QString &Key);
// The engine's eight files that the program folder carries a copy of.
const QStringList &DatabaseEngineFiles();

// The lira-to-euro rate (1936.27 until a stored rate is read).
double CambioLiraEuro();

// The start-up entries, for the program at ProgramFile (its full path; the running program
// when empty). Failures of the machine-wide writes are not shown; a failure to write the
// rate is.
void StartupRegistrySetup(const QString &ProgramFile = QString());
