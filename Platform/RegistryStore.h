// The program's registry: the two roots HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE with their
// keys and string values, kept in INI files.
//
// HKEY_CURRENT_USER lives in $XDG_CONFIG_HOME/QUISMA/HKEY_CURRENT_USER.ini (default
// ~/.config), HKEY_LOCAL_MACHINE in QUISMA/HKEY_LOCAL_MACHINE.ini of the first folder of
// $XDG_CONFIG_DIRS (default /etc/xdg). Key paths are the registry's own
// ("\SOFTWARE\QUISMA\Tavelo"), split on "\"; a leading backslash and empty parts are ignored.
// Key and value names match without regard to letter case; a new name keeps the spelling it
// was first written with. The empty value name is the key's default value.
//
// A write that the file does not take (no right to write it or its folder, a directory
// standing at its path, a full disk) reports false and leaves nothing behind that reads as
// written, not even inside this process.
#pragma once

#include <QString>
#include <QStringList>

enum TRegistryRoot { HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE };

class RegistryStore
{
public:
    // The INI file that holds the root (the environment is read on every call).
    static QString FileName(TRegistryRoot Root);

    // False when the key or the value does not exist or the file cannot be read.
    static bool ReadString(TRegistryRoot Root, const QString &Key, const QString &Name, QString &Value);
    // Creates the key when missing; false when the file could not be written.
    static bool WriteString(TRegistryRoot Root, const QString &Key, const QString &Name, const QString &Value);

    static bool ValueExists(TRegistryRoot Root, const QString &Key, const QString &Name);
    // A key exists while it holds a value or a sub-key.
    static bool KeyExists(TRegistryRoot Root, const QString &Key);
    // The names of the key's values and sub-keys, as stored; the default value is "".
    static QStringList ValueNames(TRegistryRoot Root, const QString &Key);
    static QStringList SubKeyNames(TRegistryRoot Root, const QString &Key);
};
