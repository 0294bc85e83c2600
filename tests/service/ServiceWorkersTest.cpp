// Commands carried out side by side: many clients at once over connections of their own, and a
// download whose document is saved again before the download goes out.
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <gtest/gtest.h>
#include <vector>

#include "CommandDispatcher.h"
#include "PasswordCheck.h"
#include "ServiceTestSupport.h"

using namespace servicetest;

namespace {

const QString kAnna = QStringLiteral("anna@tavelo.test");

// One command over the client's own keep-alive connection, on the calling thread.
TCommandTVLO callOn(TRawClient &Client, const TCommandTVLO &Request)
{
    // The request's XML text goes inside a SOAP envelope. Content-Length counts the body's bytes,
    // so the service can find where this message ends on a connection that stays open for the next
    // one.
    const QByteArray body = RequestEnvelope(QStringLiteral("CommandTVLO"), CommandToXMLText(Request));
    Client.Send(head("POST", kSoapPath,
                     "Content-Type: text/xml; charset=utf-8\r\nSOAPAction: \"urn:TaveloImpl-ITavelo#CommandTVLO\"\r\n"
                     "Content-Length: " + QByteArray::number(body.size()) + "\r\n")
                + body);
    // Waits up to 30000 ms for exactly one reply. A missing or non-200 reply records a non-fatal
    // failure and returns a default command, so the thread still finishes and the checks after the
    // join fail instead.
    const QList<QByteArray> replies = Client.ReadReplies(1, 30000);
    TCommandTVLO reply;
    if (replies.size() != 1 || TRawClient::StatusOf(replies[0]) != 200) {
        ADD_FAILURE() << "no reply to command " << int(Request.Command);
        return reply;
    }
    // The reply body starts after the blank line that ends the head, hence the +4 for "\r\n\r\n".
    ReadCommand(reply, ReadReplyEnvelope(replies[0].mid(replies[0].indexOf("\r\n\r\n") + 4)).Params);
    return reply;
}

class ServiceWorkers : public ServiceFixture
{
};

} // namespace

TEST_F(ServiceWorkers, ClientsAtOnceMakeOneFolderOnceWhileOthersListIt)
{
    AddUser(kAnna, QStringLiteral("segreta"));
    StartService();
    const TAuthInfoTVLO auth = LogOn(kAnna, QStringLiteral("segreta"));
    const QString folder = QStringLiteral("Tavelo:\\anna@tavelo.test\\Comune\\");

    // Half of the clients make the same folder, the other half list the space meanwhile: the
    // check that the folder is not there and its making are one step, whatever runs beside it.
    constexpr int kClients = 16;
    // One slot per client, indexed by i. Each thread writes only its own slot.
    std::vector<TCommandTVLO> replies(kClients);
    // A start barrier. Each thread first opens its connection and counts itself in `ready`, then
    // spins until `go`, so the sixteen commands reach the service close together instead of being
    // spread out by connection setup.
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::unique_ptr<QThread>> threads;
    const quint16 port = Service->Port();
    for (int i = 0; i < kClients; ++i) {
        // i is captured by value so each thread keeps its own index. Everything else is captured
        // by reference and read only after `wait`.
        threads.emplace_back(QThread::create([&, i] {
            TRawClient client(port);
            ++ready;
            while (!go)
                QThread::yieldCurrentThread();
            // Odd indexes list the space and even ones make the folder, so eight clients of each
            // kind.
            replies[size_t(i)] = callOn(client, i % 2 ? Command(ecFilesDir, auth) : Command(ecFilesMakeDirectory, auth, folder));
        }));
        threads.back()->start();
    }
    // The main thread releases the barrier only once all sixteen clients are connected.
    while (ready < kClients)
        QThread::yieldCurrentThread();
    go = true;
    for (auto &t : threads)
        ASSERT_TRUE(t->wait(60000));

    // Only the even clients may succeed in making the folder. Every other maker must fail with the
    // already-exists message.
    int made = 0;
    for (int i = 0; i < kClients; ++i) {
        const TCommandTVLO &r = replies[size_t(i)];
        if (i % 2) {
            EXPECT_TRUE(r.TiqResult) << r.TiqInfo.toStdString();
            EXPECT_FALSE(r.TiqParam1.isEmpty());
        } else if (r.TiqResult) {
            ++made;
        } else {
            EXPECT_EQ(r.TiqInfo, QStringLiteral("Esiste già un file o una cartella di nome \"Comune\"."));
        }
        // Success or failure, each reply carries back the session's own auth key.
        EXPECT_EQ(r.AuthInfo.AuthKey, auth.AuthKey);
    }
    // Exactly one maker won, and the database holds exactly one node of that name.
    EXPECT_EQ(made, 1);
    EXPECT_EQ(Sql(QStringLiteral("SELECT COUNT(*) FROM fs_nodes WHERE name = 'Comune'")).value(0).value(0).toInt(), 1);
}

// Drives the dispatcher directly, with no HTTP in between. `Execute` hands its result to the
// callback.
TEST(ServiceDispatcher, ADownloadKeepsTheDocumentItOpenedWhenItIsSavedAgainBeforeItGoesOut)
{
    QTemporaryDir data;
    ASSERT_TRUE(data.isValid());
    SetIntegrityKey(TestKey);
    TServiceOptions options;
    // The same key is set process-wide and in the options the dispatcher reads.
    options.DataDir = data.path();
    options.IntegrityKey = TestKey;
    TServiceDb db;
    db.Open(data.path(), QStringLiteral("dispatcher-test"));
    const TServiceAccount anna = db.AddAccount(kAnna, QStringLiteral("segreta"), atUtenteGenerico, false, {}, 1000);
    TPasswordChecker checker(db, 1000, options.LogOnThrottle);
    TCommandDispatcher dispatcher(db, options, checker);
    TAuthInfoTVLO auth;
    auth.NomeUtente = kAnna;
    // A session is made in the database directly, so no log-on command is needed.
    auth.AuthKey = db.CreateSession(anna.Id);

    const QString document = QStringLiteral("Tavelo:\\anna@tavelo.test\\nota.txt");
    int uploads = 0;
    // Counts the files under "filespace" in the data directory, one per stored content.
    const auto contentFiles = [&] { return QDir(data.filePath(QStringLiteral("filespace"))).entryList(QDir::Files).size(); };
    // Set inside the answer callback, so it shows how many contents existed at the moment the
    // answer went out.
    qsizetype contentsAtAnswer = 0;
    // Passing an upload writes it to a fresh file "up-N" and hands that path to the command. The
    // default is a null QByteArray, so an open passes an empty upload path. A literal such as
    // "uno" converts to a non-null array.
    const auto run = [&](TTypeCommandTVLO Command, const QByteArray &Upload = {}) {
        QString upload;
        TFileProperties props;
        InitFileProperties(props, document);
        if (!Upload.isNull()) {
            upload = data.filePath(QStringLiteral("up-%1").arg(++uploads));
            QFile f(upload);
            EXPECT_TRUE(f.open(QIODevice::WriteOnly) && f.write(Upload) == Upload.size());
        }
        TDispatchResult result;
        bool done = false;
        dispatcher.Execute(CommandToXMLText(ServiceFixture::Command(Command, auth, document, FilePropertiesToXML(props))),
                           upload, QStringLiteral("http://127.0.0.1/Tavelo_SERVER.dll"), QHostAddress::LocalHost,
                           [&](const TDispatchResult &R) {
                               result = R;
                               done = true;
                               contentsAtAnswer = contentFiles();
                           });
        // Checks that `Execute` ran the callback before it returned.
        EXPECT_TRUE(done);
        return result;
    };
    const auto bytesOf = [](const TDispatchResult &R) {
        QFile f;
        // `Take` hands over the download's handle. With AutoCloseHandle the QFile closes it, and
        // "(no file)" stands for no download or a handle that would not open.
        if (!R.Download || !f.open(R.Download->Take(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
            return QByteArray("(no file)");
        return f.readAll();
    };

    // Saving "uno" leaves one content file.
    run(ecFilesSaveFile, "uno");
    // The open's download keeps its handle until `bytesOf` takes it.
    const TDispatchResult opened = run(ecFilesOpenFile);
    run(ecFilesSaveFile, "due"); // replaces the content file that the download names
    // The answer went before the replaced content did.
    EXPECT_EQ(contentsAtAnswer, 2);
    EXPECT_EQ(contentFiles(), 1);
    // The earlier download still reads the content it opened, even though that file is no longer
    // counted.
    EXPECT_EQ(bytesOf(opened), QByteArray("uno"));
    // A fresh open sees the new content, and opening adds no content file.
    EXPECT_EQ(bytesOf(run(ecFilesOpenFile)), QByteArray("due"));
    EXPECT_EQ(contentFiles(), 1);
}
