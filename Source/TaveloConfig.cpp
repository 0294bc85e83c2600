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

// The usage text goes to stderr with exit code 2 in these cases: an unknown option, an option
// whose value is missing, no arguments at all, or --password-stdin without --user.
const char Usage[] =
    "usage: tavelo-config [--url URL] [--hub HOST:PORT] [--key-file FILE] [--user NAME [--password-stdin]]\n"
    "  --url URL          the service address (http or https), written to URLServerTVLO\n"
    "  --hub HOST:PORT    the media hub's address, written to IndirizzoMediaHub\n"
    "  --key-file FILE    the integrity key (32 hexadecimal digits), written to ChiaveIntegrita\n"
    "  --user NAME        the user name remembered for the log-on (LogOnInfo)\n"
    "  --password-stdin   the user's password, one line on standard input, kept in the\n"
    "                     desktop's protected credential store\n";

// Returning Code lets main write "return Fail(...)". Write failures use 1 and credential-store
// failures use 3.
int Fail(const QString &Text, int Code = 1)
{
    std::fprintf(stderr, "tavelo-config: %s\n", qPrintable(Text));
    return Code;
}

bool Write(const QString &Name, const QString &Value)
{
    // Every setting goes under KeyTaveloVersion of the current user. False means the write failed.
    return RegWriteString(HKEY_CURRENT_USER, KeyTaveloVersion, Name, Value);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QString url, hub, keyFile, user;
    bool password = false;
    // mid(1) drops the program name.
    const QStringList args = app.arguments().mid(1);
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        // A value option given last has no value, so it falls to the usage branch: "--url" alone
        // exits with 2.
        const bool hasValue = i + 1 < args.size();
        if (a == QLatin1String("--url") && hasValue)
            url = args[++i];
        else if (a == QLatin1String("--hub") && hasValue)
            hub = args[++i];
        else if (a == QLatin1String("--key-file") && hasValue)
            keyFile = args[++i];
        else if (a == QLatin1String("--user") && hasValue)
            user = args[++i];
        else if (a == QLatin1String("--password-stdin"))
            password = true;
        else {
            std::fputs(Usage, stderr);
            return 2;
        }
    }
    if (args.isEmpty() || (password && user.isEmpty())) {
        std::fputs(Usage, stderr);
        return 2;
    }

    if (!url.isEmpty()) {
        const QUrl u(url, QUrl::StrictMode);
        if (!u.isValid() || (u.scheme() != QLatin1String("http") && u.scheme() != QLatin1String("https")) ||
            u.host().isEmpty())
            return Fail(QStringLiteral("not an http or https address: %1").arg(url));
        if (!Write(QStringLiteral("URLServerTVLO"), url))
            return Fail(QStringLiteral("the settings cannot be written"));
    }
    if (!hub.isEmpty()) {
        QString host;
        quint16 port = 0;
        // The address is only checked here; the text as given is what gets stored.
        if (!ParseMediaHubAddress(hub, host, port))
            return Fail(QStringLiteral("not a HOST:PORT address: %1").arg(hub));
        if (!Write(MediaHubAddressValue, hub))
            return Fail(QStringLiteral("the settings cannot be written"));
    }
    if (!keyFile.isEmpty()) {
        QFile f(keyFile);
        if (!f.open(QIODevice::ReadOnly))
            return Fail(QStringLiteral("cannot read %1").arg(keyFile));
        // At most 256 bytes are read, and trimming lets a trailing newline pass. What remains must
        // be exactly 32 upper-case hexadecimal digits, so lower-case digits are refused.
        const QString key = QString::fromLatin1(f.read(256)).trimmed();
        if (!IsValidIntegrityKey(key))
            return Fail(QStringLiteral("%1 holds no integrity key (32 upper-case hexadecimal digits)").arg(keyFile));
        if (!Write(QStringLiteral("ChiaveIntegrita"), key))
            return Fail(QStringLiteral("the settings cannot be written"));
    }
    if (!user.isEmpty()) {
        // The user name is stored before the password is read, so a later password failure leaves
        // it written.
        if (!Write(QStringLiteral("LogOnInfo"), user))
            return Fail(QStringLiteral("the settings cannot be written"));
    }
    if (password) {
        QTextStream in(stdin);
        // Only the first line counts; an empty line is refused rather than stored.
        const QString secret = in.readLine();
        if (secret.isEmpty())
            return Fail(QStringLiteral("no password on standard input"));
        // Any result other than crNone exits with code 3, with a separate message when no store
        // exists at all.
        switch (CredentialStore().WritePassword(user, secret)) {
        case TCredentialResult::crNone:
            break;
        case TCredentialResult::crNoStore:
            return Fail(QStringLiteral("no protected credential store (Secret Service) is available"), 3);
        default:
            return Fail(QStringLiteral("the credential store refused the password"), 3);
        }
    }
    return 0;
}
