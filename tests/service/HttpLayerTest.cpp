// The service's HTTP layer as a client on a raw socket meets it: requests framed to attack it,
// uploads streamed in chunks, silent and slow connections, and the cap on connections.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QThread>

#include "ServiceTestSupport.h"

using namespace servicetest;

namespace {

// The SOAP endpoint and the WSDL path of the module; requests to any other path, such as "/altro"
// below, get plain HTTP errors (413, 404) where the SOAP path answers a refused body with a 500
// fault.
const QByteArray kSoapPath = "/Tavelo/SOAP/Tavelo_SERVER.dll/soap/ITavelo";
const QByteArray kWsdlPath = "/Tavelo/SOAP/Tavelo_SERVER.dll/wsdl/ITavelo";

// A connection of the test's own, read and written with blocking waits.
class TRawClient
{
public:
    // A failed connect is only recorded as a test failure; the object is still built, and later
    // reads see an unconnected socket.
    explicit TRawClient(quint16 Port)
    {
        FSocket.connectToHost(QStringLiteral("127.0.0.1"), Port);
        EXPECT_TRUE(FSocket.waitForConnected(5000));
    }

    // The loop ends once the socket's buffer is empty or a 5 s wait fails, so the bytes are on the
    // wire before the caller starts timing or reading a reply.
    void Send(const QByteArray &Bytes)
    {
        FSocket.write(Bytes);
        while (FSocket.bytesToWrite() > 0 && FSocket.waitForBytesWritten(5000)) {
        }
    }

    // Reads until the service closes the connection or WaitMs pass; true when it closed.
    bool ReadUntilClosed(int WaitMs)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < WaitMs) {
            // The state is checked before each wait, so a close that came during the previous wait
            // is seen at once, and whatever was still buffered is kept.
            if (FSocket.state() != QAbstractSocket::ConnectedState) {
                FReceived += FSocket.readAll();
                return true;
            }
            // Each wait lasts at most 100 ms, never past the time left, and at least 1 ms; with
            // WaitMs 200 and 150 ms gone it waits 50 ms.
            FSocket.waitForReadyRead(int(qMax<qint64>(1, qMin<qint64>(100, WaitMs - t.elapsed()))));
            FReceived += FSocket.readAll();
        }
        // Reached only when time ran out; false means the service kept the connection open for all
        // of WaitMs.
        return FSocket.state() != QAbstractSocket::ConnectedState;
    }

    // Reads until Count whole replies (heads with Content-Length) are in, or WaitMs pass.
    QList<QByteArray> ReadReplies(int Count, int WaitMs)
    {
        QElapsedTimer t;
        t.start();
        for (;;) {
            // Every pass parses FReceived again from its start, so Count includes replies already
            // returned by earlier calls (the 100 Continue below counts as the first of two).
            QList<QByteArray> replies;
            qsizetype pos = 0;
            while (replies.size() < Count) {
                const qsizetype end = FReceived.indexOf("\r\n\r\n", pos);
                if (end < 0)
                    break;
                // The head is lowercased so the header name is found whatever its case.
                const QByteArray head = FReceived.mid(pos, end - pos).toLower();
                const qsizetype at = head.indexOf("content-length:");
                // 15 is the length of "content-length:", and the value runs to the next CR; for "
                // 42\r" this gives 42. A head without the header, like a 100 Continue, counts as
                // having an empty body. When the header is the head's last line no CR follows, and
                // the negative length makes mid take the rest of the head.
                const qint64 length = at < 0 ? 0 : head.mid(at + 15, head.indexOf('\r', at) - at - 15).trimmed().toLongLong();
                // A reply whose body is not all in yet stops the count; the outer loop reads more
                // and tries again.
                if (FReceived.size() < end + 4 + length)
                    break;
                replies.append(FReceived.mid(pos, end + 4 + length - pos));
                pos = end + 4 + length;
            }
            // On timeout it returns the whole replies it has, possibly fewer than Count, and
            // callers assert on the size.
            if (replies.size() == Count || t.elapsed() > WaitMs)
                return replies;
            FSocket.waitForReadyRead(100);
            FReceived += FSocket.readAll();
        }
    }

    const QByteArray &Received() const { return FReceived; }
    int Status() const { return StatusOf(FReceived); }
    // The status is the three digits after "HTTP/1.1 "; "HTTP/1.1 431 ..." gives 431, and anything
    // else, including nothing received, gives 0.
    static int StatusOf(const QByteArray &Reply) { return Reply.startsWith("HTTP/1.1 ") ? Reply.mid(9, 3).toInt() : 0; }
    QTcpSocket &Socket() { return FSocket; }

private:
    QTcpSocket FSocket;
    QByteArray FReceived;
};

// Each header in Headers must end with CRLF; the final CRLF closes the head, and an empty Headers
// gives a head with Host alone.
QByteArray head(const QByteArray &Method, const QByteArray &Path, const QByteArray &Headers)
{
    return Method + ' ' + Path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + Headers + "\r\n";
}

// The body in chunks of random sizes, the last one empty.
QByteArray chunked(const QByteArray &Body, QRandomGenerator &Random)
{
    QByteArray out;
    for (qsizetype at = 0; at < Body.size();) {
        // Pieces are 1 to 300000 bytes, the last cut to what remains, so the pieces together cover
        // the body exactly.
        const qsizetype n = qMin<qsizetype>(Body.size() - at, 1 + Random.bounded(300000));
        // The size is written in hexadecimal as chunked coding requires: a piece of 255 bytes is
        // sent as "ff".
        out += QByteArray::number(n, 16) + "\r\n" + Body.mid(at, n) + "\r\n";
        at += n;
    }
    // The zero-size chunk and the empty trailer end the body.
    return out + "0\r\n\r\n";
}

class HttpLayer : public ServiceFixture
{
};

TEST_F(HttpLayer, FramingAttacksAreRefusedAndTheConnectionClosed)
{
    // The limit is 0x100000 bytes: the chunk of size 0x200000 is over it alone, and two chunks of
    // 0x90000 are each under it but over it together.
    Options.MaxUploadBytes = 1024 * 1024;
    StartService();
    // With a text/xml type the SOAP path answers a refused body as a SOAP fault with status 500.
    const QByteArray xml = "Content-Type: text/xml\r\n";
    struct TCase
    {
        const char *What;
        QByteArray Request;
        int Status;
        const char *Text; // in the reply's body
    };
    // Each case gives the request, the status expected and a text the reply must contain; an empty
    // text matches every reply.
    const TCase cases[] = {
        {"head over 64 KB", head("GET", kWsdlPath, "X-Padding: " + QByteArray(70 * 1024, 'a') + "\r\n"), 431, ""},
        {"head that never ends", "GET / HTTP/1.1\r\n" + QByteArray(70 * 1024, 'a'), 431, ""},
        {"length over the limit, SOAP", head("POST", kSoapPath, xml + "Content-Length: 2147483648\r\n"), 500,
         "troppo grande"},
        {"length over the limit, elsewhere", head("POST", "/altro", "Content-Length: 2147483648\r\n"), 413,
         "troppo grande"},
        {"length of 40 digits", head("POST", kSoapPath, "Content-Length: " + QByteArray(40, '9') + "\r\n"), 500,
         "troppo grande"},
        {"one chunk over the limit", head("POST", kSoapPath, xml + "Transfer-Encoding: chunked\r\n") + "200000\r\n",
         500, "troppo grande"},
        {"chunks adding up past the limit",
         head("POST", "/altro", "Transfer-Encoding: chunked\r\n") + "90000\r\n" + QByteArray(0x90000, 'x')
             + "\r\n90000\r\n",
         413, "troppo grande"},
        {"chunk size not hexadecimal", head("POST", kSoapPath, xml + "Transfer-Encoding: chunked\r\n") + "zz\r\n",
         400, ""},
        {"chunk data longer than its size",
         head("POST", kSoapPath, xml + "Transfer-Encoding: chunked\r\n") + "2\r\nabc\r\n0\r\n\r\n", 400, ""},
        {"garbage request line", "HELLO THERE\r\n\r\n", 400, ""},
        {"no version", "GET /\r\n\r\n", 400, ""},
        {"length with letters", head("POST", kSoapPath, xml + "Content-Length: 12abc\r\n"), 400, ""},
        {"negative length", head("POST", kSoapPath, xml + "Content-Length: -1\r\n"), 400, ""},
        {"two lengths", head("POST", kSoapPath, xml + "Content-Length: 5\r\nContent-Length: 6\r\n"), 400, ""},
        {"length and chunked", head("POST", kSoapPath, xml + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"),
         400, ""},
        {"other transfer coding", head("POST", kSoapPath, xml + "Transfer-Encoding: gzip, chunked\r\n"), 501, ""},
        {"blank before the colon", head("GET", kWsdlPath, "Accept : */*\r\n"), 400, ""},
        {"folded header line", head("GET", kWsdlPath, "Accept: a\r\n b\r\n"), 400, ""},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.What);
        // A new connection for each case, since every refusal closes its connection.
        TRawClient client(Service->Port());
        client.Send(c.Request);
        // Refused at once: the service waits for no further byte before it answers and closes.
        EXPECT_TRUE(client.ReadUntilClosed(10000)) << client.Received().left(300).toStdString();
        EXPECT_EQ(client.Status(), c.Status) << client.Received().left(300).toStdString();
        EXPECT_TRUE(client.Received().contains("Connection: close"));
        EXPECT_TRUE(client.Received().contains(c.Text)) << client.Received().toStdString();
    }
    // No refused upload may leave a file behind in the incoming directory.
    EXPECT_TRUE(QDir(QDir(Options.DataDir).filePath(QStringLiteral("incoming"))).isEmpty(QDir::Files));
    // The service still answers.
    EXPECT_EQ(Get(ModuleUrl() + QStringLiteral("/wsdl/ITavelo")).Status, 200);
}

TEST_F(HttpLayer, PipelinedRequestsAreAnsweredInOrderOnOneConnection)
{
    StartService();
    TRawClient client(Service->Port());
    const QByteArray soap = RequestEnvelope(QStringLiteral("CommandTVLO"), CommandToXMLText(Command(ecIsAlive)));
    // Three requests in one write; the last asks to close.
    client.Send(head("GET", kWsdlPath, {})
                + head("POST", kSoapPath, "Content-Type: text/xml\r\nContent-Length: " + QByteArray::number(soap.size()) + "\r\n")
                + soap + head("GET", "/nulla", "Connection: close\r\n"));
    // All three replies must arrive in the order the requests were sent on the one connection.
    const QList<QByteArray> replies = client.ReadReplies(3, 10000);
    ASSERT_EQ(replies.size(), 3) << client.Received().toStdString();
    EXPECT_EQ(TRawClient::StatusOf(replies[0]), 200);
    EXPECT_TRUE(replies[0].contains("definitions"));
    // The first two replies keep the connection open; only the request that asked to close gets
    // Connection: close.
    EXPECT_TRUE(replies[0].contains("Connection: keep-alive"));
    EXPECT_EQ(TRawClient::StatusOf(replies[1]), 200);
    EXPECT_TRUE(replies[1].contains("CommandTVLOResponse"));
    EXPECT_EQ(TRawClient::StatusOf(replies[2]), 404);
    EXPECT_TRUE(replies[2].contains("Connection: close"));
    EXPECT_TRUE(client.ReadUntilClosed(5000));
}

TEST_F(HttpLayer, AClientThatAsksFirstIsToldToSendTheBody)
{
    StartService();
    const QByteArray soap = RequestEnvelope(QStringLiteral("CommandTVLO"), CommandToXMLText(Command(ecIsAlive)));
    TRawClient client(Service->Port());
    client.Send(head("POST", kSoapPath, "Content-Type: text/xml\r\nExpect: 100-continue\r\nContent-Length: "
                                            + QByteArray::number(soap.size()) + "\r\n"));
    // The interim reply has no Content-Length, so it counts as whole once its blank line arrives.
    QList<QByteArray> replies = client.ReadReplies(1, 5000);
    ASSERT_EQ(replies.size(), 1);
    EXPECT_EQ(replies[0], "HTTP/1.1 100 Continue\r\n\r\n");
    client.Send(soap);
    // Two, because the parse starts again at the 100 Continue already received.
    replies = client.ReadReplies(2, 5000);
    ASSERT_EQ(replies.size(), 2);
    EXPECT_EQ(TRawClient::StatusOf(replies[1]), 200);
    EXPECT_TRUE(replies[1].contains("CommandTVLOResponse"));
}

TEST_F(HttpLayer, ChunkedUploadArrivesExact)
{
    StartService();
    AddUser(QStringLiteral("anna@tavelo.test"), QStringLiteral("segreta"));
    const TAuthInfoTVLO auth = LogOn(QStringLiteral("anna@tavelo.test"), QStringLiteral("segreta"));
    const QString path = QStringLiteral("Tavelo:\\anna@tavelo.test\\grande.bin");
    // A fixed seed makes both the content and the chunk sizes the same on every run.
    QRandomGenerator random(7);
    // Random bytes, with pieces of the boundary and line breaks inside, so that near misses
    // fall across the edges of the pieces read.
    QByteArray content(9 * 1024 * 1024 + 5, Qt::Uninitialized);
    random.fillRange(reinterpret_cast<quint32 *>(content.data()), content.size() / 4);
    // Every 77777 bytes, 14 bytes are replaced by a line break and the boundary one letter short,
    // without changing the size.
    for (qsizetype at = 1000; at + 40 < content.size(); at += 77777)
        content.replace(at, 14, "\r\n--B0undar\r\n-");

    TFileProperties props;
    InitFileProperties(props, path);
    props.TipoFile = 255;
    const QByteArray envelope = RequestEnvelope(
        QStringLiteral("CommandAttachmentTVLO"),
        CommandToXMLText(Command(ecFilesSaveFile, auth, path, FilePropertiesToXML(props))),
        "<Attachment href=\"cid:attachment1\"/>");
    // The file comes first, the envelope after it.
    const QByteArray body = "--B0undary\r\nContent-Type: application/octet-stream\r\nContent-ID: <attachment1>\r\n\r\n"
                            + content + "\r\n--B0undary\r\nContent-Type: text/xml\r\nContent-ID: <rootpart>\r\n\r\n"
                            + envelope + "\r\n--B0undary--\r\n";
    TRawClient client(Service->Port());
    client.Send(head("POST", kSoapPath,
                     "Content-Type: multipart/related; type=\"text/xml\"; start=\"<rootpart>\"; boundary=B0undary\r\n"
                     "Transfer-Encoding: chunked\r\n")
                + chunked(body, random));
    // The wait is long because the whole 9 MB body is sent and stored before the reply.
    const QList<QByteArray> replies = client.ReadReplies(1, 30000);
    ASSERT_EQ(replies.size(), 1) << client.Received().toStdString();
    ASSERT_EQ(TRawClient::StatusOf(replies[0]), 200) << replies[0].toStdString();
    TCommandTVLO reply;
    // The envelope is the body after the reply's blank line.
    ReadCommand(reply, ReadReplyEnvelope(replies[0].mid(replies[0].indexOf("\r\n\r\n") + 4)).Params);
    ASSERT_TRUE(reply.TiqResult) << reply.TiqInfo.toStdString();

    // The file is read back through the normal client, and its bytes are compared with what was
    // sent.
    const THttpResult http = PostSoap(RequestEnvelope(QStringLiteral("CommandAttachmentTVLO"),
                                                      CommandToXMLText(Command(ecFilesOpenFile, auth, path)),
                                                      "<Attachment xsi:nil=\"true\"/>"),
                                      "text/xml; charset=utf-8", "CommandAttachmentTVLO");
    ASSERT_EQ(http.Status, 200);
    const TSoapReply soap = ReadMultipartReply(http.ContentType, http.Body);
    EXPECT_EQ(soap.Attachment.size(), content.size());
    EXPECT_TRUE(soap.Attachment == content);
    EXPECT_TRUE(QDir(QDir(Options.DataDir).filePath(QStringLiteral("incoming"))).isEmpty(QDir::Files));
}

TEST_F(HttpLayer, SilentConnectionsTimeOutButASlowTransferIsNotCut)
{
    // One second of idleness is enough for the service to close a connection.
    Options.IdleSeconds = 1;
    StartService();
    // This client connects and sends nothing.
    TRawClient silent(Service->Port());
    TRawClient afterReply(Service->Port());
    afterReply.Send(head("GET", kWsdlPath, {}));
    // After one reply this connection is idle again, and should be closed too.
    ASSERT_EQ(afterReply.ReadReplies(1, 5000).size(), 1);
    // A head trickling in never completes a request: the byte-by-byte sender is cut as well.
    TRawClient trickle(Service->Port());
    TRawClient slowBody(Service->Port());
    const QByteArray soap = RequestEnvelope(QStringLiteral("CommandTVLO"), CommandToXMLText(Command(ecIsAlive)));
    slowBody.Send(head("POST", kSoapPath,
                       "Content-Type: text/xml\r\nContent-Length: " + QByteArray::number(soap.size()) + "\r\n"));
    // 2.5 s of a body at a piece every 100 ms: more than two idle times long, and never idle
    // for one even where a busy machine lets a pause run long.
    const QByteArray trickled = head("GET", kWsdlPath, "X-Slow: " + QByteArray(40, 'a') + "\r\n");
    const qsizetype pieces = 25;
    for (qsizetype i = 0; i < pieces; ++i) {
        // Piece i runs from i*size/25 to (i+1)*size/25; for a size of 1000 every piece is 40
        // bytes, and the integer bounds spread any remainder so nothing is lost or sent twice.
        slowBody.Send(soap.mid(i * soap.size() / pieces, (i + 1) * soap.size() / pieces - i * soap.size() / pieces));
        // Once the service has closed the trickling connection, no more bytes are written to it.
        if (trickle.Socket().state() == QAbstractSocket::ConnectedState)
            trickle.Send(trickled.mid(i, 1));
        QThread::msleep(100);
    }
    const QList<QByteArray> replies = slowBody.ReadReplies(1, 10000);
    ASSERT_EQ(replies.size(), 1);
    EXPECT_EQ(TRawClient::StatusOf(replies[0]), 200);
    EXPECT_TRUE(silent.ReadUntilClosed(10000));
    // The silent connection is closed without any reply being written to it.
    EXPECT_TRUE(silent.Received().isEmpty());
    EXPECT_TRUE(afterReply.ReadUntilClosed(10000));
    EXPECT_TRUE(trickle.ReadUntilClosed(10000));
}

TEST_F(HttpLayer, ConnectionCapClosesTheOldestIdleThenRefusesWith503)
{
    Options.MaxConnections = 3;
    StartService();
    std::vector<std::unique_ptr<TRawClient>> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(std::make_unique<TRawClient>(Service->Port()));
        // The pauses set a clear order of age among the three idle connections.
        QThread::msleep(50); // the first is the oldest
    }
    // Full: the fourth one takes the place of the oldest idle one, and is served.
    TRawClient fourth(Service->Port());
    fourth.Send(head("GET", kWsdlPath, {}));
    const QList<QByteArray> served = fourth.ReadReplies(1, 5000);
    ASSERT_EQ(served.size(), 1);
    EXPECT_EQ(TRawClient::StatusOf(served[0]), 200);
    // Only the oldest idle connection is closed; the next one stays open for the 200 ms checked.
    EXPECT_TRUE(idle[0]->ReadUntilClosed(10000));
    EXPECT_FALSE(idle[1]->ReadUntilClosed(200));

    // Every open connection busy with a request, which the service has begun (it asks for the
    // rest of the body): a new one gets 503 and is closed.
    const QByteArray busy =
        head("POST", kSoapPath, "Content-Type: text/xml\r\nContent-Length: 1000\r\nExpect: 100-continue\r\n") + "<a";
    for (TRawClient *c : {idle[1].get(), idle[2].get(), &fourth}) {
        c->Send(busy);
        // The fourth client's received bytes already hold its earlier 200 reply, so it waits for
        // two replies.
        const QList<QByteArray> asked = c->ReadReplies(c == &fourth ? 2 : 1, 10000);
        ASSERT_FALSE(asked.isEmpty());
        ASSERT_EQ(TRawClient::StatusOf(asked.last()), 100);
    }
    TRawClient refused(Service->Port());
    EXPECT_TRUE(refused.ReadUntilClosed(10000));
    EXPECT_EQ(refused.Status(), 503) << refused.Received().toStdString();
    // The refusal leaves the busy connections open.
    EXPECT_FALSE(idle[1]->ReadUntilClosed(200));
    EXPECT_FALSE(fourth.ReadUntilClosed(10));
}

TEST_F(HttpLayer, AFullDiskIsReportedAsSuch)
{
    // The service runs on a small file system of its own, mounted in a mount namespace of its
    // own: a real full disk, which needs the right to mount.
    QTemporaryDir dir;
    const QString data = dir.filePath(QStringLiteral("data"));
    const QString key = dir.filePath(QStringLiteral("key"));
    ASSERT_TRUE(QDir().mkpath(data));
    {
        QFile k(key);
        ASSERT_TRUE(k.open(QIODevice::WriteOnly));
        // The key file is made readable by its owner alone.
        k.write(TestKey.toLatin1());
        k.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    }
    QProcess service;
    // In the new mount namespace, sh mounts a 3 MB tmpfs over the data directory ($0), then execs
    // the service ($1) with the key file ($2); port 0 lets each listener take a free port.
    service.start(QStringLiteral("unshare"),
                  {QStringLiteral("-m"), QStringLiteral("sh"), QStringLiteral("-c"),
                   QStringLiteral("mount -t tmpfs -o size=3m tmpfs \"$0\" && exec \"$1\" --data \"$0\" --key-file \"$2\" "
                                  "--listen 127.0.0.1:0 --hub-listen 127.0.0.1:0 --repeater-listen 127.0.0.1:0 --media-listen 127.0.0.1:0"),
                   data, QStringLiteral(TAVELO_SERVICE_BIN), key});
    // No start, or no output within 10 s, is taken as a host that cannot mount, and the test is
    // skipped.
    if (!service.waitForStarted(5000) || !service.waitForReadyRead(10000)) {
        service.kill();
        service.waitForFinished();
        GTEST_SKIP() << "no mount namespace here: " << service.readAllStandardError().toStdString();
    }
    // The first line the service writes to standard output is the address it listens on.
    const QUrl address(QString::fromLatin1(service.readLine().trimmed()));
    ASSERT_GT(address.port(), 0);

    SetIntegrityKey(TestKey);
    const QByteArray envelope = RequestEnvelope(QStringLiteral("CommandAttachmentTVLO"),
                                                CommandToXMLText(Command(ecIsAlive)),
                                                "<Attachment href=\"cid:a\"/>");
    // The 8 MB attachment cannot fit in the 3 MB file system, so storing it fails.
    const QByteArray body = "--b\r\nContent-Type: text/xml\r\n\r\n" + envelope + "\r\n--b\r\nContent-ID: <a>\r\n\r\n"
                            + QByteArray(8 * 1024 * 1024, 'x') + "\r\n--b--\r\n";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round); // the space of a failed upload is given back
        TRawClient client(quint16(address.port()));
        client.Send(head("POST", kSoapPath,
                         "Content-Type: multipart/related; boundary=b\r\nContent-Length: " + QByteArray::number(body.size())
                             + "\r\n")
                    + body);
        const QList<QByteArray> replies = client.ReadReplies(1, 20000);
        ASSERT_EQ(replies.size(), 1);
        // The full disk is answered as a SOAP fault with status 500, whose text names the cause.
        EXPECT_EQ(TRawClient::StatusOf(replies[0]), 500);
        const TSoapReply soap = ReadReplyEnvelope(replies[0].mid(replies[0].indexOf("\r\n\r\n") + 4));
        EXPECT_EQ(soap.FaultString, QStringLiteral("Impossibile salvare il file ricevuto sul server: spazio su disco esaurito"));
    }
    service.terminate();
    ASSERT_TRUE(service.waitForFinished(10000));
    // The full disk must also appear in the service's log on standard error.
    EXPECT_TRUE(service.readAllStandardError().contains("disk full"));
}

} // namespace
