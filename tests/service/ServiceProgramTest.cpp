// The tavelo-service program as scripts start it: its command line, add-user, and serving.
#include <QDir>
#include <QFile>
#include <QProcess>

#include "ServiceTestSupport.h"

using namespace servicetest;

namespace {

// Outcome of runProgram. ExitCode is -1 when the program did not exit normally.
struct TRun
{
    int ExitCode = -1;
    QString Out, Err;
};

// Runs the program to completion and returns its exit code, standard output and standard error.
// Standard input is closed at once, so --password-stdin meets end of input instead of waiting.
TRun runProgram(const QStringList &Arguments)
{
    QProcess p;
    p.start(QStringLiteral(TAVELO_SERVICE_BIN), Arguments);
    p.closeWriteChannel(); // standard input is empty
    EXPECT_TRUE(p.waitForFinished(30000));
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromLocal8Bit(p.readAllStandardOutput()),
            QString::fromLocal8Bit(p.readAllStandardError())};
}

// ASSERT_TRUE returns from this void function on failure. The QFile destructor closes the file and
// flushes what was written.
void writeFile(const QString &Path, const QByteArray &Content)
{
    QFile f(Path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(Content);
}

class ServiceProgram : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Data = Dir.filePath(QStringLiteral("data"));
        Key = Dir.filePath(QStringLiteral("key"));
        // The key is written with a leading space and a trailing newline, and AddUserThenServe
        // serves with this file, so surrounding whitespace must be accepted.
        writeFile(Key, " " + TestKey.toLatin1() + "\n");
    }

    QTemporaryDir Dir;
    QString Data, Key;
};

TEST_F(ServiceProgram, BadArgumentsGiveUsageAndStatusTwo)
{
    const QString badKey = Dir.filePath(QStringLiteral("bad-key"));
    // The test key in lower case is written as a second key file that one of the cases below uses
    // and that must be refused with status 2.
    writeFile(badKey, TestKey.toLower().toLatin1());
    // Each list is a command line that must fail with status 2, text on standard error and nothing
    // on standard output. Examples are a missing or bad key, --lock-seconds 120 (200 is accepted
    // in AddUserThenServe), --kind 4 (1 is accepted), add-user without a password or with two
    // sources for it, and a nickname of 257 characters.
    const QStringList cases[] = {
        {},
        {QStringLiteral("--data"), Data},
        {QStringLiteral("--key-file"), Key},
        {QStringLiteral("--data"), Data, QStringLiteral("--key-file")},
        {QStringLiteral("--data"), Data, QStringLiteral("--key-file"), Dir.filePath(QStringLiteral("missing"))},
        {QStringLiteral("--data"), Data, QStringLiteral("--key-file"), badKey},
        {QStringLiteral("--data"), Data, QStringLiteral("--key-file"), Key, QStringLiteral("--listen"), QStringLiteral("localhost")},
        {QStringLiteral("--data"), Data, QStringLiteral("--key-file"), Key, QStringLiteral("--lock-seconds"), QStringLiteral("120")},
        {QStringLiteral("--data"), Data, QStringLiteral("--key-file"), Key, QStringLiteral("--max-upload-mb"), QStringLiteral("0")},
        {QStringLiteral("--data"), Data, QStringLiteral("--key-file"), Key, QStringLiteral("--min-version"), QStringLiteral("cinque")},
        {QStringLiteral("--data"), Data, QStringLiteral("--key-file"), Key, QStringLiteral("--frobnicate")},
        {QStringLiteral("--data"), Data, QStringLiteral("--key-file"), Key, QStringLiteral("--operator")},
        {QStringLiteral("--data"), Data, QStringLiteral("add-user"), QStringLiteral("a@tavelo.test")},
        {QStringLiteral("--data"), Data, QStringLiteral("add-user"), QStringLiteral("non-un-indirizzo"), QStringLiteral("pw")},
        {QStringLiteral("--data"), Data, QStringLiteral("add-user"), QStringLiteral("a@tavelo.test"), QStringLiteral("pw"),
         QStringLiteral("--kind"), QStringLiteral("4")},
        {QStringLiteral("--data"), Data, QStringLiteral("add-user"), QStringLiteral("a@tavelo.test"), QStringLiteral("pw"),
         QStringLiteral("--min-version"), QStringLiteral("5")},
        {QStringLiteral("--data"), Data, QStringLiteral("del-user"), QStringLiteral("a@tavelo.test"), QStringLiteral("pw")},
        // one password, from one place
        {QStringLiteral("--data"), Data, QStringLiteral("add-user"), QStringLiteral("a@tavelo.test"), QStringLiteral("pw"),
         QStringLiteral("--password-stdin")},
        {QStringLiteral("--data"), Data, QStringLiteral("add-user"), QStringLiteral("a@tavelo.test"),
         QStringLiteral("--password-file"), Dir.filePath(QStringLiteral("missing"))},
        {QStringLiteral("--data"), Data, QStringLiteral("add-user"), QStringLiteral("a@tavelo.test"),
         QStringLiteral("--password-stdin")}, // nothing on standard input
        {QStringLiteral("--data"), Data, QStringLiteral("add-user"), QStringLiteral("a@tavelo.test"), QStringLiteral("pw"),
         QStringLiteral("--nickname"), QString(257, u'n')},
    };
    for (const QStringList &args : cases) {
        SCOPED_TRACE(args.join(u' ').toStdString());
        const TRun r = runProgram(args);
        EXPECT_EQ(r.ExitCode, 2);
        EXPECT_FALSE(r.Err.isEmpty());
        EXPECT_TRUE(r.Out.isEmpty());
    }
    // A command line with only --data must also print the Italian usage text.
    EXPECT_TRUE(runProgram({QStringLiteral("--data"), Data}).Err.contains(QStringLiteral("Uso:")));
    // No rejected command line may leave a database behind in the data folder.
    EXPECT_FALSE(QFile::exists(TServiceDb::DatabasePath(Data))); // nothing was created
}

TEST_F(ServiceProgram, AddUserReadsThePasswordFromStandardInputOrAFile)
{
    const QString file = Dir.filePath(QStringLiteral("password"));
    // The file holds two lines, the first ending in CR LF. Only "dal file", without the CR, may
    // become the password, just as only the first line of standard input is taken.
    writeFile(file, "dal file\r\nseconda riga\n");
    struct TCase
    {
        const char *Email;
        QStringList Source;
        QByteArray Input;
        const char *Password;
    } cases[] = {
        {"in@tavelo.test", {QStringLiteral("--password-stdin")}, "dallo standard input\nresto", "dallo standard input"},
        {"file@tavelo.test", {QStringLiteral("--password-file"), file}, {}, "dal file"},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Email);
        QProcess p;
        p.start(QStringLiteral(TAVELO_SERVICE_BIN),
                QStringList{QStringLiteral("--data"), Data, QStringLiteral("add-user"), QString::fromLatin1(c.Email)} + c.Source);
        ASSERT_TRUE(p.waitForStarted());
        // In the file case Input is empty, so nothing is written and standard input just closes.
        p.write(c.Input);
        p.closeWriteChannel();
        ASSERT_TRUE(p.waitForFinished(30000));
        ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        TServiceDb db;
        db.Open(Data, QStringLiteral("password-test"));
        const std::optional<TPasswordRecord> r = db.PasswordRecord(QString::fromLatin1(c.Email));
        ASSERT_TRUE(r);
        // The stored hash is compared by hashing the expected password again with the record's own
        // salt and iteration count, then comparing the bytes with SameBytes.
        EXPECT_TRUE(TServiceDb::SameBytes(
            r->Hash, TServiceDb::PasswordHash(QString::fromUtf8(c.Password), r->Salt, r->Iterations)));
    }
}

TEST_F(ServiceProgram, AddUserThenServe)
{
    TRun r = runProgram({QStringLiteral("--data"), Data, QStringLiteral("add-user"), QStringLiteral("Anna@Tavelo.test"),
                         QStringLiteral("la mia password"), QStringLiteral("--kind"), QStringLiteral("1"),
                         QStringLiteral("--nickname"), QStringLiteral("Anna R.")});
    ASSERT_EQ(r.ExitCode, 0) << r.Err.toStdString();
    r = runProgram({QStringLiteral("--data"), Data, QStringLiteral("add-user"), QStringLiteral("anna@tavelo.TEST"),
                    QStringLiteral("altra")});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_TRUE(r.Err.contains(QStringLiteral("esiste già"))) << r.Err.toStdString();
    {
        TServiceDb db;
        db.Open(Data, QStringLiteral("program-test"));
        const std::optional<TServiceAccount> a = db.FindAccount(QStringLiteral("anna@tavelo.test"));
        ASSERT_TRUE(a);
        // --kind 1 must give an administrator account, with the nickname as given.
        EXPECT_EQ(a->Kind, atAmministratore);
        EXPECT_EQ(a->Nickname, QStringLiteral("Anna R."));
        QSqlQuery q(db.Database());
        ASSERT_TRUE(q.exec(QStringLiteral("SELECT password_hash FROM accounts")) && q.next());
        // The stored hash must not contain the plain password.
        EXPECT_FALSE(q.value(0).toByteArray().contains("la mia password"));
        EXPECT_FALSE(db.TermsAccepted(a->Id)); // new accounts start with the terms not accepted
    }

    QProcess service;
    service.start(QStringLiteral(TAVELO_SERVICE_BIN),
                  {QStringLiteral("--data"), Data, QStringLiteral("--key-file"), Key, QStringLiteral("--listen"),
                   QStringLiteral("127.0.0.1:0"), QStringLiteral("--hub-listen"), QStringLiteral("127.0.0.1:0"),
                   QStringLiteral("--repeater-listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--media-listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--lock-seconds"), QStringLiteral("200"),
                   QStringLiteral("--min-version"), QStringLiteral("6")});
    ASSERT_TRUE(service.waitForStarted());
    // The guard kills the service when the test ends, whatever its outcome.
    const auto stop = qScopeGuard([&service] {
        service.kill();
        service.waitForFinished();
    });
    // Waits up to about ten seconds for the address line on standard output.
    for (int i = 0; i < 100 && !service.canReadLine(); ++i)
        service.waitForReadyRead(100);
    const QString first = QString::fromLatin1(service.readLine()).trimmed();
    // The first line must be exactly the loopback address with the port the system chose.
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("^http://127\\.0\\.0\\.1:(\\d+)$")).match(first);
    ASSERT_TRUE(m.hasMatch()) << first.toStdString() << service.readAllStandardError().toStdString();
    const QString endpoint = first + QStringLiteral("/Tavelo/SOAP/Tavelo_SERVER.dll/soap/ITavelo");

    SetIntegrityKey(TestKey);
    QNetworkAccessManager net;
    const auto call = [&](const TCommandTVLO &Request) {
        QNetworkRequest post{QUrl(endpoint)};
        post.setHeader(QNetworkRequest::ContentTypeHeader, "text/xml; charset=utf-8");
        const THttpResult http =
            HttpRun(net, post, "POST", RequestEnvelope(QStringLiteral("CommandTVLO"), CommandToXMLText(Request)));
        EXPECT_EQ(http.Status, 200) << http.Body.toStdString();
        TCommandTVLO reply;
        ReadCommand(reply, ReadReplyEnvelope(http.Body).Params);
        return reply;
    };
    TCommandTVLO request;
    request.AuthInfo.NomeUtente = QStringLiteral("anna@tavelo.test");
    request.AppInfo.Version = 5.05;
    request.Command = ecCtrlVersione;
    // Version 5.05 is below --min-version 6, so the version check must fail even for a known user.
    EXPECT_FALSE(call(request).TiqResult); // below --min-version

    request.Command = ecUserLogOn;
    request.TiqParam1 = QStringLiteral("la mia password");
    const TCommandTVLO reply = call(request);
    EXPECT_TRUE(reply.TiqResult) << reply.TiqInfo.toStdString();
    EXPECT_EQ(reply.AuthInfo.AuthType, atAmministratore);
    // A successful log-on returns the account's administrator kind and an auth key of 32
    // characters.
    EXPECT_EQ(reply.AuthInfo.AuthKey.size(), 32);
}

} // namespace
