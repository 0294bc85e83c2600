// The desktop keyring through QtKeychain: once against a real Secret Service (a private
// D-Bus session with its own unlocked gnome-keyring), and without any store, where nothing
// may fall back to plain text.
#include "TestSupport.h"
#include <QCoreApplication>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include "CredentialStore.h"

namespace {

const char ChildVariable[] = "TAVELO_KEYRING_CHILD";
const QString User = QStringLiteral("mario.rossi@example.com");
const QString Secret = QStringLiteral("Segreta è 1|2");

// Any file under Dir that holds Text.
bool AnyFileHolds(const QString &Dir, const QString &Text)
{
    QDirIterator it(Dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        if (f.open(QIODevice::ReadOnly) && f.readAll().contains(Text.toUtf8()))
            return true;
    }
    return false;
}

} // namespace

// Runs in the child process only, inside the private session with the keyring unlocked.
TEST(CredentialStore, SecretServiceRoundTrip)
{
    if (!qEnvironmentVariableIsSet(ChildVariable))
        GTEST_SKIP() << "runs inside CredentialStore.RealSecretService";
    TKeychainCredentialStore store(QStringLiteral("TaveloTest"));
    QString password = "x";
    EXPECT_EQ(store.ReadPassword(User, password), TCredentialResult::crNotFound);
    EXPECT_EQ(password, QString());
    ASSERT_EQ(store.WritePassword(User, "first"), TCredentialResult::crNone);
    ASSERT_EQ(store.WritePassword(User, Secret), TCredentialResult::crNone); // replaces it
    EXPECT_EQ(store.ReadPassword(User, password), TCredentialResult::crNone);
    EXPECT_EQ(password, Secret);
    // Another user name is another entry.
    EXPECT_EQ(store.ReadPassword("luigi@example.it", password), TCredentialResult::crNotFound);

    // An operation started from inside another's wait is refused, and the first one ends.
    TCredentialResult nested = TCredentialResult::crNone;
    QTimer::singleShot(0, [&] {
        QString p;
        nested = store.ReadPassword(User, p);
    });
    EXPECT_EQ(store.ReadPassword(User, password), TCredentialResult::crNone);
    QCoreApplication::processEvents();
    EXPECT_EQ(nested, TCredentialResult::crError);
    EXPECT_EQ(password, Secret);

    EXPECT_EQ(store.DeletePassword(User), TCredentialResult::crNone);
    EXPECT_EQ(store.ReadPassword(User, password), TCredentialResult::crNotFound);
    // The guard was released on every way out.
    EXPECT_EQ(store.WritePassword(User, "again"), TCredentialResult::crNone);
    EXPECT_EQ(store.DeletePassword(User), TCredentialResult::crNone);
}

TEST(CredentialStore, RealSecretService)
{
    if (qEnvironmentVariableIsSet(ChildVariable))
        GTEST_SKIP() << "the parent's test";
    const QString session = QStandardPaths::findExecutable("dbus-run-session");
    const QString keyring = QStandardPaths::findExecutable("gnome-keyring-daemon");
    if (session.isEmpty() || keyring.isEmpty())
        GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is missing: no real Secret Service to test against";

    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("XDG_DATA_HOME", home.path() + "/data");
    env.insert(ChildVariable, "1");
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    const QString script = QStringLiteral(
        "printf x | \"$1\" --unlock --components=secrets >/dev/null 2>&1 || exit 3; "
        "exec \"$0\" --gtest_filter=CredentialStore.SecretServiceRoundTrip");
    child.start(session, {"--", "sh", "-c", script, QCoreApplication::applicationFilePath(), keyring});
    ASSERT_TRUE(child.waitForFinished(60000)) << "the keyring session did not end";
    const QString out = QString::fromUtf8(child.readAll());
    ASSERT_NE(child.exitCode(), 3) << "gnome-keyring-daemon did not start:\n" << out.toStdString();
    EXPECT_EQ(child.exitCode(), 0) << out.toStdString();
    EXPECT_TRUE(out.contains("[  PASSED  ] 1 test")) << out.toStdString();
    EXPECT_FALSE(out.contains("[  SKIPPED ]")) << out.toStdString();
    // The secret went to the keyring's own file, never in the clear.
    EXPECT_FALSE(AnyFileHolds(home.path(), Secret));
}

TEST(CredentialStore, WithoutAStoreNothingIsRememberedAnywhere)
{
    const QByteArray old = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    QTemporaryDir dir;
    qputenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir.path() + "/no-bus").toLocal8Bit());
    TKeychainCredentialStore store(QStringLiteral("TaveloTest"));
    EXPECT_EQ(store.WritePassword(User, Secret), TCredentialResult::crNoStore);
    QString password = "x";
    EXPECT_EQ(store.ReadPassword(User, password), TCredentialResult::crNoStore);
    EXPECT_EQ(password, QString());
    EXPECT_EQ(store.DeletePassword(User), TCredentialResult::crNoStore);
    for (const char *var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
        EXPECT_FALSE(AnyFileHolds(qEnvironmentVariable(var), Secret)) << var;
    qputenv("DBUS_SESSION_BUS_ADDRESS", old);
}
