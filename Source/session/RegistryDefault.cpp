/*
 * Keeps the per-start registry setup and the string read and write wrappers over RegistryStore.
 * StartupRegistrySetup runs in order: the App Paths entry (its Path value only when the default
 * value was written), the engine's settings, the renaming of the engine's files in the program
 * folder, and the exchange rate. The engine key and the rate are file-scope globals, returned by
 * DatabaseEngineKey and CambioLiraEuro. RegReadString writes a missing value from the caller's
 * default, so several reads in this file also write.
 */
#include "RegistryDefault.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>

#include "Funzioni.h"
#include "MessageBox.h"
#include "SysText.h"

namespace {

QString g_engineKey = QStringLiteral("\\SOFTWARE\\QUISMA\\DatabaseEngine");
double g_cambioLiraEuro = 1936.27;

const QString AppPathsKey = QStringLiteral("\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\");
const QString EuroKey = QStringLiteral("\\Software\\QUISMA\\euro");
const QString RegistryProblem = QStringLiteral("Problemi nella registrazione del %1 nel Registry.");

// The number read from the engine's key, at least Minimum; Minimum when it is no integer.
int engineNumber(const QString &Key, const QString &Name, int Minimum)
{
    // Minimum doubles as the default that RegReadString writes when the value is missing. A stored
    // "2048" with Minimum 4096 gives 4096, and so does "abc".
    QString text = QString::number(Minimum);
    RegReadString(HKEY_LOCAL_MACHINE, Key, Name, text);
    int value = 0;
    if (!TryStrToInt(text, value))
        return Minimum;
    return std::max(value, Minimum);
}

void writeEngineSettings()
{
    const QString base = DatabaseEngineKey();
    const QString system = base + QStringLiteral("\\Settings\\SYSTEM\\INIT");
    const QString paradox = base + QStringLiteral("\\Settings\\DRIVERS\\PARADOX\\INIT");
    const QString dbase = base + QStringLiteral("\\Settings\\DRIVERS\\DBASE\\TABLE CREATE");

    // Both numbers are read before any write, so an existing larger value is written back
    // unchanged instead of being lowered to the minimum.
    const int sharedMem = engineNumber(system, QStringLiteral("SHAREDMEMSIZE"), 4096);
    const int fileHandles = engineNumber(system, QStringLiteral("MAXFILEHANDLES"), 64);

    const struct
    {
        // The field is a reference to one of the local key strings above, which outlive the array.
        const QString &Key;
        QString Name;
        QString Value;
    } writes[] = {
        {system, QStringLiteral("LOCAL SHARE"), QStringLiteral("TRUE")},
        {system, QStringLiteral("LANGDRIVER"), QStringLiteral("ANSII850")},
        {system, QStringLiteral("SHAREDMEMSIZE"), QString::number(sharedMem)},
        {system, QStringLiteral("MAXFILEHANDLES"), QString::number(fileHandles)},
        {paradox, QStringLiteral("LANGDRIVER"), QStringLiteral("ANSII850")},
        {system, QStringLiteral("DEFAULT DRIVER"), QStringLiteral("PARADOX")},
        {dbase, QStringLiteral("LEVEL"), QStringLiteral("5")},
    };
    // The writes stop at the first failure, so the entries after it in this order are left as they
    // were.
    for (const auto &w : writes) {
        if (!RegWriteString(HKEY_LOCAL_MACHINE, w.Key, w.Name, w.Value))
            return;
    }
}

// Moves From to To inside the folder; a move onto an existing file never happens.
void moveFile(const QString &Folder, const QString &From, const QString &To)
{
    const QString source = Folder + From;
    const QString target = Folder + To;
    // exists follows links and is false for a dangling link, so isSymLink is needed to refuse a
    // target that is only a broken link.
    if (!QFileInfo(source).isFile() || QFileInfo::exists(target) || QFileInfo(target).isSymLink())
        return;
    QFile::rename(source, target);
}

void renameEngineFiles(const QString &ProgramFolder)
{
    QString dllPath;
    // dllPath starts empty, so a missing DLLPath is not created and counts as not installed.
    bool installed = RegReadString(HKEY_LOCAL_MACHINE, DatabaseEngineKey(), QStringLiteral("DLLPath"), dllPath)
                     && !dllPath.isEmpty();
    if (installed) {
        const QString folder = FolderWithoutBackslash(dllPath) + QLatin1Char('/');
        for (const QString &f : DatabaseEngineFiles()) {
            // One engine file missing from the DLLPath folder is enough to treat the engine as not
            // installed.
            if (!QFileInfo(folder + f).isFile()) {
                installed = false;
                break;
            }
        }
    }
    // When the engine is installed, each program-folder copy "x.dll" is renamed to "_x.dll".
    // Otherwise "_x.dll" is renamed back to "x.dll". moveFile skips names that are absent or
    // already taken.
    for (const QString &f : DatabaseEngineFiles()) {
        if (installed)
            moveFile(ProgramFolder, f, QLatin1Char('_') + f);
        else
            moveFile(ProgramFolder, QLatin1Char('_') + f, f);
    }
}

void writeExchangeRate()
{
    const QString name = QStringLiteral("CambioLiraEuro");
    QString text;
    double rate = 0;
    // text starts empty, so a missing rate is not created here. A stored rate that parses replaces
    // the default and nothing is written.
    if (RegReadString(HKEY_CURRENT_USER, EuroKey, name, text) && TryStrToFloat(text, rate)) {
        g_cambioLiraEuro = rate;
        return;
    }
    // Otherwise the current rate is written as text, and only the failure of this write is shown
    // to the user.
    if (!RegWriteString(HKEY_CURRENT_USER, EuroKey, name, FloatToStr(g_cambioLiraEuro)))
        MessageBoxPresenter()->ShowMessage(RegistryProblem.arg(QStringLiteral("EURO")), QStringLiteral("ERRORE"),
                                           MB_TASKMODAL | MB_ICONERROR);
}

} // namespace

bool RegWriteString(TRegistryRoot Root, const QString &Key, const QString &Name, const QString &Value)
{
    return RegistryStore::WriteString(Root, Key, Name, Value);
}

bool RegReadString(TRegistryRoot Root, const QString &Key, const QString &Name, QString &Value)
{
    QString stored;
    if (RegistryStore::ReadString(Root, Key, Name, stored)) {
        // A longer stored value returns false with both Value and the store untouched.
        if (stored.size() > RegReadStringMax)
            return false;
        Value = stored;
        return true;
    }
    // An empty default cannot create the value, so false comes back.
    if (Value.isEmpty())
        return false;
    return RegWriteString(Root, Key, Name, Value);
}

QString RegistryReadString(TRegistryRoot Root, const QString &Key, const QString &Name)
{
    QString value;
    // Unlike RegReadString, nothing is written here when the value is missing.
    if (!RegistryStore::ReadString(Root, Key, Name, value))
        return QString();
    return value;
}

bool RegistryWriteString(TRegistryRoot Root, const QString &Key, const QString &Name, const QString &Value)
{
    return RegistryStore::WriteString(Root, Key, Name, Value);
}

QString DatabaseEngineKey()
{
    return g_engineKey;
}

void SetDatabaseEngineKey(const QString &Key)
{
    g_engineKey = Key;
}

const QStringList &DatabaseEngineFiles()
{
    static const QStringList files = {
        QStringLiteral("bantam.dll"),   QStringLiteral("charset.cvb"),  QStringLiteral("europe.btl"),
        QStringLiteral("idapi32.dll"),  QStringLiteral("idasci32.dll"), QStringLiteral("idpdx32.dll"),
        QStringLiteral("idr20009.dll"), QStringLiteral("iddbas32.dll"),
    };
    return files;
}

double CambioLiraEuro()
{
    return g_cambioLiraEuro;
}

void StartupRegistrySetup(const QString &ProgramFile)
{
    // An empty ProgramFile falls back to the running program's own path.
    const QFileInfo exe(ProgramFile.isEmpty() ? QCoreApplication::applicationFilePath() : ProgramFile);
    const QString name = exe.fileName().toUpper();
    const QString folder = FolderWithoutBackslash(exe.absolutePath());

    const QString appPath = AppPathsKey + name;
    // The empty name addresses the key's default value, which holds the full program path.
    if (RegWriteString(HKEY_LOCAL_MACHINE, appPath, QString(), exe.absoluteFilePath()))
        RegWriteString(HKEY_LOCAL_MACHINE, appPath, QStringLiteral("Path"), folder);

    writeEngineSettings();
    // The trailing "/" is needed because moveFile joins the folder and the file name without a
    // separator.
    renameEngineFiles(folder + QLatin1Char('/'));
    writeExchangeRate();
}
