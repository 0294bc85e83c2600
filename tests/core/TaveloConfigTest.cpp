// tavelo-config run as a program: its usage and messages in Italian, --help on standard output
// with status 0, every other usage error on standard error with status 2, a bad value with
// status 1 and nothing written, and the settings written for the user running it.
#include "TestSupport.h"
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "DMProgramma.h"
#include "RegistryDefault.h"

namespace {

struct TRun
{
    // Stays -1 when the program did not end normally, such as a crash or a timeout, so a check for
    // 0, 1 or 2 cannot pass by accident.
    int Code = -1;
    QString Out, Err;
};

// Runs the program with its standard input closed, in this test's registry folders.
TRun RunConfig(const QStringList &Arguments)
{
    QProcess p;
    // With standard input on the null device, --password-stdin reads end-of-input at once, which
    // gives the "nessuna password" case its expected message.
    p.setStandardInputFile(QProcess::nullDevice());
    p.start(QStringLiteral(TAVELO_CONFIG_BIN), Arguments);
    // A 30-second timeout records a failure, but the captured output is still returned and
    // checked.
    EXPECT_TRUE(p.waitForFinished(30000));
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAllStandardOutput()),
            QString::fromUtf8(p.readAllStandardError())};
}

// Reads one setting from the current user's key; the result of the read is ignored, and an empty
// string is taken to mean nothing was written.
QString Stored(const QString &Name)
{
    QString value;
    RegReadString(HKEY_CURRENT_USER, KeyTaveloVersion, Name, value);
    return value;
}

} // namespace

TEST(TaveloConfig, HelpOnStandardOutputAndUsageErrorsOnStandardError)
{
    TTempRegistry reg;
    // The help text becomes the reference: every usage error below must print exactly this text on
    // standard error.
    const TRun help = RunConfig({QStringLiteral("--help")});
    EXPECT_EQ(help.Code, 0);
    EXPECT_TRUE(help.Err.isEmpty()) << help.Err.toStdString();
    EXPECT_TRUE(help.Out.startsWith(QStringLiteral("uso: tavelo-config "))) << help.Out.toStdString();
    EXPECT_TRUE(help.Out.contains(QStringLiteral("la chiave d'integrit\u00e0 (32 cifre esadecimali)"))) << help.Out.toStdString();
    for (const char *option : {"--url", "--hub", "--key-file", "--user", "--password-stdin", "--help"})
        EXPECT_TRUE(help.Out.contains(QLatin1String(option))) << option;

    // Each list is a usage error: no arguments, an unknown option, an option without its value,
    // --password-stdin without --user, and --help given a value after an otherwise valid option.
    const QList<QStringList> wrong = {
        {},
        {QStringLiteral("--colour")},
        {QStringLiteral("--url")},                                  // no value
        {QStringLiteral("--password-stdin")},                       // no user
        {QStringLiteral("--url"), QStringLiteral("http://a"), QStringLiteral("--help=x")},
    };
    for (const QStringList &args : wrong) {
        SCOPED_TRACE(args.join(' ').toStdString());
        const TRun r = RunConfig(args);
        EXPECT_EQ(r.Code, 2);
        EXPECT_TRUE(r.Out.isEmpty()) << r.Out.toStdString();
        // The whole usage text, byte for byte, not just a line of it.
        EXPECT_EQ(r.Err, help.Out);
    }
    // None of the failed runs, including the one with a valid --url, stored the URL.
    EXPECT_TRUE(Stored(QStringLiteral("URLServerTVLO")).isEmpty());
}

TEST(TaveloConfig, BadValuesAreNamedInItalianAndWriteNothing)
{
    TTempRegistry reg;
    QTemporaryDir dir;
    const QString lowerKey = dir.filePath(QStringLiteral("key"));
    {
        QFile f(lowerKey);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // Has 32 lowercase hex digits, so the program rejects it because it accepts only
        // uppercase, as the expected message says.
        f.write("0123456789abcdef0123456789abcdef\n");
    }
    // This file is never created, so reading it fails.
    const QString missing = dir.filePath(QStringLiteral("missing"));
    const struct
    {
        QStringList Args;
        QString Err;
    } cases[] = {
        {{"--url", "ftp://127.0.0.1/x"}, "tavelo-config: non \u00e8 un indirizzo http o https: ftp://127.0.0.1/x\n"},
        {{"--hub", "127.0.0.1"}, "tavelo-config: non \u00e8 un indirizzo HOST:PORTA: 127.0.0.1\n"},
        {{"--key-file", missing}, "tavelo-config: impossibile leggere " + missing + "\n"},
        {{"--key-file", lowerKey},
         "tavelo-config: " + lowerKey + " non contiene una chiave d'integrit\u00e0 (32 cifre esadecimali maiuscole)\n"},
        {{"--user", "anna", "--password-stdin"}, "tavelo-config: nessuna password sullo standard input\n"},
    };
    // Each case gets its own run against the same temporary registry, so whatever one run wrote is
    // still visible to the checks after the loop.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Args.join(' ').toStdString());
        const TRun r = RunConfig(c.Args);
        EXPECT_EQ(r.Code, 1);
        EXPECT_EQ(r.Err, c.Err);
    }
    EXPECT_TRUE(Stored(QStringLiteral("URLServerTVLO")).isEmpty());
    EXPECT_TRUE(Stored(QStringLiteral("ChiaveIntegrita")).isEmpty());
}

TEST(TaveloConfig, WritesTheSettingsOfTheUserRunningIt)
{
    TTempRegistry reg;
    QTemporaryDir dir;
    const QString key = dir.filePath(QStringLiteral("key"));
    {
        QFile f(key);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // Has a leading space and a trailing newline around uppercase digits; the expected stored
        // key shows both are trimmed.
        f.write(" 0123456789ABCDEF0123456789ABCDEF\n");
    }
    const TRun r = RunConfig({"--url", "http://127.0.0.1:17080", "--hub", "127.0.0.1:17081", "--key-file", key,
                              "--user", "anna"});
    // On failure the message shows standard error, which explains the exit code.
    EXPECT_EQ(r.Code, 0) << r.Err.toStdString();
    EXPECT_TRUE(r.Out.isEmpty() && r.Err.isEmpty()) << r.Out.toStdString() << r.Err.toStdString();
    EXPECT_EQ(Stored(QStringLiteral("URLServerTVLO")), QStringLiteral("http://127.0.0.1:17080"));
    EXPECT_EQ(Stored(QStringLiteral("IndirizzoMediaHub")), QStringLiteral("127.0.0.1:17081"));
    EXPECT_EQ(Stored(QStringLiteral("ChiaveIntegrita")), QStringLiteral("0123456789ABCDEF0123456789ABCDEF"));
    // The value given to --user is stored under LogOnInfo.
    EXPECT_EQ(Stored(QStringLiteral("LogOnInfo")), QStringLiteral("anna"));
}
