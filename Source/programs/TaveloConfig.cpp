// tavelo-config: writes the client's connection settings for the user running it, as the
// installer of the program would: the service address, the integrity key shared with the
// service, and the remembered log-on (the user name in the registry, the password in the
// protected credential store). The password is read from standard input, never from the
// command line, and is never printed.
#include <QCoreApplication>
#include <QFile>
#include <QTextStream>
#include <QUrl>
#include <cstdio>

#include "CredentialStore.h"
#include "DMProgramma.h"
#include "RegistryDefault.h"
#include "TVLHubClient.h"
#include "TipiTVLO.h"

namespace {

// Printed to standard output for --help, which exits with 0. It goes to standard error, with exit
// code 2, for an unknown option, an option missing its value, no arguments at all, or
// --password-stdin without --user.
const char Usage[] =
    "uso: tavelo-config [--url URL] [--hub HOST:PORTA] [--key-file FILE] [--user NOME [--password-stdin]]\n"
    "  --url URL          l'indirizzo del servizio (http o https), scritto in URLServerTVLO\n"
    "  --hub HOST:PORTA   l'indirizzo del media hub, scritto in IndirizzoMediaHub\n"
    "  --key-file FILE    la chiave d'integrit\u00e0 (32 cifre esadecimali), scritta in ChiaveIntegrita\n"
    "  --user NOME        il nome utente ricordato per l'accesso (LogOnInfo)\n"
    "  --av-config TESTO  la configurazione di audio e video delle chiamate (AVCallConfig), per esempio\n"
    "                     '<AVCONFIG camera=\"NOME\" microphone=\"NOME\" speaker=\"NOME\" echo=\"1\"/>'\n"
    "                     con i nomi dei dispositivi come li elenca gst-device-monitor-1.0\n"
    "  --password-stdin   la password dell'utente, una riga sullo standard input, conservata\n"
    "                     nell'archivio protetto delle credenziali del desktop\n"
    "  --help             mostra questo aiuto\n";

// Prints the message after the program's name on standard error and returns Code, so that main can
// end with "return Fail(...)": the status is 1 by default and 3 for the credential store.
int Fail(const QString &Text, int Code = 1)
{
    std::fprintf(stderr, "tavelo-config: %s\n", qUtf8Printable(Text));
    return Code;
}

// Stores one string value under KeyTaveloVersion in the current user's hive. False means the value
// was not written.
bool Write(const QString &Name, const QString &Value)
{
    return RegWriteString(HKEY_CURRENT_USER, KeyTaveloVersion, Name, Value);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QString url, hub, keyFile, user, avConfig;
    bool hasAvConfig = false;
    bool password = false;
    const QStringList args = app.arguments().mid(1);
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        // An option that takes a value but comes last has no value. It falls through to the final
        // else and exits with the usage and code 2: "tavelo-config --url" ends there.
        const bool hasValue = i + 1 < args.size();
        if (a == QLatin1String("--url") && hasValue)
            url = args[++i];
        else if (a == QLatin1String("--hub") && hasValue)
            hub = args[++i];
        else if (a == QLatin1String("--key-file") && hasValue)
            keyFile = args[++i];
        else if (a == QLatin1String("--user") && hasValue)
            user = args[++i];
        else if (a == QLatin1String("--av-config") && hasValue) {
            avConfig = args[++i];
            hasAvConfig = true;
        } else if (a == QLatin1String("--password-stdin"))
            password = true;
        else if (a == QLatin1String("--help")) {
            std::fputs(Usage, stdout);
            return 0;
        } else {
            std::fputs(Usage, stderr);
            return 2;
        }
    }
    // With no arguments nothing would be written. The password is kept under the user name, so
    // --password-stdin needs --user.
    if (args.isEmpty() || (password && user.isEmpty())) {
        std::fputs(Usage, stderr);
        return 2;
    }

    // The settings are written in a fixed order: URL, hub, key, user, audio and video, password.
    // The first failure returns at once, and values already written stay written.
    if (!url.isEmpty()) {
        const QUrl u(url, QUrl::StrictMode);
        if (!u.isValid() || (u.scheme() != QLatin1String("http") && u.scheme() != QLatin1String("https")) ||
            u.host().isEmpty())
            return Fail(QStringLiteral("non \u00e8 un indirizzo http o https: %1").arg(url));
        if (!Write(QStringLiteral("URLServerTVLO"), url))
            return Fail(QStringLiteral("impossibile scrivere le impostazioni"));
    }
    if (!hub.isEmpty()) {
        QString host;
        quint16 port = 0;
        // The parsed host and port serve only as a check; the text as given is what gets stored.
        if (!ParseMediaHubAddress(hub, host, port))
            return Fail(QStringLiteral("non \u00e8 un indirizzo HOST:PORTA: %1").arg(hub));
        if (!Write(MediaHubAddressValue, hub))
            return Fail(QStringLiteral("impossibile scrivere le impostazioni"));
    }
    if (!keyFile.isEmpty()) {
        QFile f(keyFile);
        if (!f.open(QIODevice::ReadOnly))
            return Fail(QStringLiteral("impossibile leggere %1").arg(keyFile));
        // At most 256 bytes are read and surrounding whitespace is trimmed, so a trailing line
        // break in the file does no harm.
        const QString key = QString::fromLatin1(f.read(256)).trimmed();
        if (!IsValidIntegrityKey(key))
            return Fail(QStringLiteral("%1 non contiene una chiave d'integrit\u00e0 (32 cifre esadecimali maiuscole)").arg(keyFile));
        if (!Write(QStringLiteral("ChiaveIntegrita"), key))
            return Fail(QStringLiteral("impossibile scrivere le impostazioni"));
    }
    if (!user.isEmpty()) {
        if (!Write(QStringLiteral("LogOnInfo"), user))
            return Fail(QStringLiteral("impossibile scrivere le impostazioni"));
    }
    // hasAvConfig decides, not the text, so even an empty --av-config value is written.
    if (hasAvConfig) {
        // Into the settings element, the rest of it kept as it is.
        TProgramSetting settings;
        const QSize anyArea(1280, 800);
        // The settings start from their defaults and take the stored Parameters XML when there is
        // one. Only the AV call configuration is then changed, and the whole element is written
        // back.
        InitProgramSetting(settings, anyArea);
        const QString stored = RegistryReadString(HKEY_CURRENT_USER, KeyTaveloVersion, QStringLiteral("Parameters"));
        if (!stored.isEmpty())
            ProgramSettingFromXML(stored, settings, anyArea);
        settings.SetAVCallConfig(avConfig);
        if (!RegistryWriteString(HKEY_CURRENT_USER, KeyTaveloVersion, QStringLiteral("Parameters"), ProgramSettingToXML(settings)))
            return Fail(QStringLiteral("impossibile scrivere le impostazioni"));
    }
    if (password) {
        // Only the first line counts, without its line ending. An empty line fails without
        // touching the credential store.
        QTextStream in(stdin);
        const QString secret = in.readLine();
        if (secret.isEmpty())
            return Fail(QStringLiteral("nessuna password sullo standard input"));
        // The password is stored under the --user name. crNoStore and any other result apart from
        // crNone end with code 3.
        switch (CredentialStore().WritePassword(user, secret)) {
        case TCredentialResult::crNone:
            break;
        case TCredentialResult::crNoStore:
            return Fail(QStringLiteral("nessun archivio protetto delle credenziali (Secret Service) disponibile"), 3);
        default:
            return Fail(QStringLiteral("l'archivio delle credenziali ha rifiutato la password"), 3);
        }
    }
    return 0;
}
