#include <memory>
#include "RegistryStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

namespace {

// The key of the default value inside a group; a value really named "@" is escaped.
const QString DefaultValueKey = QStringLiteral("@");

// QSettings takes "/" and "\" as separators of its own; "%" escapes them.
QString escapeName(const QString &Name)
{
    QString s = Name;
    s.replace(QLatin1Char('%'), QLatin1String("%25"));
    s.replace(QLatin1Char('/'), QLatin1String("%2F"));
    s.replace(QLatin1Char('\\'), QLatin1String("%5C"));
    return s;
}

QString unescapeName(const QString &Stored)
{
    QString s;
    s.reserve(Stored.size());
    for (qsizetype i = 0; i < Stored.size(); ++i) {
        if (Stored[i] == QLatin1Char('%') && i + 2 < Stored.size()) {
            bool ok = false;
            const int code = Stored.mid(i + 1, 2).toInt(&ok, 16);
            if (ok && (code == 0x25 || code == 0x2F || code == 0x5C || code == 0x40)) {
                s += QChar(code);
                i += 2;
                continue;
            }
        }
        s += Stored[i];
    }
    return s;
}

QString valueKey(const QString &Name)
{
    if (Name.isEmpty())
        return DefaultValueKey;
    if (Name == DefaultValueKey)
        return QStringLiteral("%40");
    return escapeName(Name);
}

QString storedValueName(const QString &Stored)
{
    return Stored == DefaultValueKey ? QString() : unescapeName(Stored);
}

QStringList keyParts(const QString &Key)
{
    return Key.split(QLatin1Char('\\'), Qt::SkipEmptyParts);
}

QString firstConfigDir()
{
    const QString dirs = qEnvironmentVariable("XDG_CONFIG_DIRS");
    for (const QString &d : dirs.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        if (QDir::isAbsolutePath(d))
            return d;
    }
    return QStringLiteral("/etc/xdg");
}

QString userConfigDir()
{
    const QString home = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (QDir::isAbsolutePath(home))
        return home;
    return QDir::homePath() + QStringLiteral("/.config");
}

// Enters the groups of the key path, matching each part without regard to case. When a
// part is missing: false, unless Create, which enters it under the caller's spelling.
bool enterKey(QSettings &S, const QString &Key, bool Create)
{
    for (const QString &part : keyParts(Key)) {
        QString found;
        for (const QString &g : S.childGroups()) {
            if (unescapeName(g).compare(part, Qt::CaseInsensitive) == 0) {
                found = g;
                break;
            }
        }
        if (found.isEmpty()) {
            if (!Create)
                return false;
            found = escapeName(part);
        }
        S.beginGroup(found);
    }
    return true;
}

// The stored key of the value in the current group, matched without regard to case.
QString findValue(const QSettings &S, const QString &Name)
{
    const QString wanted = valueKey(Name);
    for (const QString &k : S.childKeys()) {
        if (Name.isEmpty() || Name == DefaultValueKey) {
            if (k == wanted)
                return k;
        } else if (k != DefaultValueKey && unescapeName(k).compare(Name, Qt::CaseInsensitive) == 0) {
            return k;
        }
    }
    return QString();
}

QString valueText(const QVariant &V)
{
    if (V.metaType().id() == QMetaType::QStringList)
        return V.toStringList().join(QLatin1Char(','));
    return V.toString();
}

// Whether the file and its folder take a write; QSettings replaces the file atomically, so
// both must be writable. The folder is created when missing.
bool canWrite(const QString &File)
{
    const QFileInfo fi(File);
    const QString dir = fi.absolutePath();
    if (!QFileInfo(dir).isDir() && !QDir().mkpath(dir))
        return false;
    const QFileInfo di(dir);
    if (!di.isDir() || !di.isWritable())
        return false;
    if (fi.exists() || fi.isSymLink()) {
        if (!fi.isFile())
            return false;
        QFile f(File);
        if (!f.open(QIODevice::ReadWrite))
            return false;
    }
    return true;
}

// The user's file holds the integrity key: readable by the user only. A new file is made
// empty with that mode first, since the atomic save keeps the mode of the file it replaces.
bool makePrivate(const QString &File)
{
    const QFileDevice::Permissions owner = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    if (QFileInfo::exists(File))
        return QFile::setPermissions(File, owner);
    QFile f(File);
    return f.open(QIODevice::WriteOnly | QIODevice::NewOnly, owner);
}

// The settings of a root's file, entered at an existing key, for reading; none when the file
// or the key is missing.
std::unique_ptr<QSettings> openKey(const QString &File, const QString &Key)
{
    if (!QFileInfo(File).isFile())
        return nullptr;
    auto s = std::make_unique<QSettings>(File, QSettings::IniFormat);
    if (!enterKey(*s, Key, false))
        return nullptr;
    return s;
}

} // namespace

QString RegistryStore::FileName(TRegistryRoot Root)
{
    if (Root == HKEY_LOCAL_MACHINE)
        return firstConfigDir() + QStringLiteral("/QUISMA/HKEY_LOCAL_MACHINE.ini");
    return userConfigDir() + QStringLiteral("/QUISMA/HKEY_CURRENT_USER.ini");
}

// Reads do not look at QSettings' status: it reports the failed flush of changes that a
// failed write put back (see WriteString), while the values read are the file's.
bool RegistryStore::ReadString(TRegistryRoot Root, const QString &Key, const QString &Name, QString &Value)
{
    const auto s = openKey(FileName(Root), Key);
    if (!s)
        return false;
    const QString k = findValue(*s, Name);
    if (k.isEmpty())
        return false;
    Value = valueText(s->value(k));
    return true;
}

bool RegistryStore::WriteString(TRegistryRoot Root, const QString &Key, const QString &Name, const QString &Value)
{
    const QString file = FileName(Root);
    if (!canWrite(file))
        return false;
    if (Root == HKEY_CURRENT_USER && !makePrivate(file))
        return false;
    QSettings s(file, QSettings::IniFormat);
    s.setAtomicSyncRequired(true);
    if (s.status() != QSettings::NoError)
        return false;
    enterKey(s, Key, true);
    QString k = findValue(s, Name);
    const bool existed = !k.isEmpty();
    const QVariant old = existed ? s.value(k) : QVariant();
    // A value that the file already holds is not written again: each write replaces the whole
    // file and waits for the disk, and the program's start writes dozens of values that are
    // mostly as they were.
    if (existed && valueText(old) == Value)
        return true;
    if (!existed)
        k = valueKey(Name);
    s.setValue(k, Value);
    s.sync();
    if (s.status() == QSettings::NoError)
        return true;
    // QSettings keeps unwritten changes in a process-wide cache: put back what the file holds,
    // so that no later read in this process sees the value that was not written.
    if (existed)
        s.setValue(k, old);
    else
        s.remove(k);
    return false;
}

bool RegistryStore::ValueExists(TRegistryRoot Root, const QString &Key, const QString &Name)
{
    QString v;
    return ReadString(Root, Key, Name, v);
}

bool RegistryStore::KeyExists(TRegistryRoot Root, const QString &Key)
{
    const auto s = openKey(FileName(Root), Key);
    if (!s)
        return false;
    return keyParts(Key).isEmpty() || !s->childKeys().isEmpty() || !s->childGroups().isEmpty();
}

QStringList RegistryStore::ValueNames(TRegistryRoot Root, const QString &Key)
{
    QStringList names;
    const auto s = openKey(FileName(Root), Key);
    if (!s)
        return names;
    for (const QString &k : s->childKeys())
        names << storedValueName(k);
    return names;
}

QStringList RegistryStore::SubKeyNames(TRegistryRoot Root, const QString &Key)
{
    QStringList names;
    const auto s = openKey(FileName(Root), Key);
    if (!s)
        return names;
    for (const QString &g : s->childGroups())
        names << unescapeName(g);
    return names;
}
