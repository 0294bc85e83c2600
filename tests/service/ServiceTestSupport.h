// What the service tests share: a service on a thread of its own over a temporary data folder,
// accounts made straight in its database, and an HTTP client that speaks the SOAP layout with
// code of its own (not the service's), so that the two cannot share one mistake.
#pragma once

#include <QByteArray>
#include <QEventLoop>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QXmlStreamReader>
#include <gtest/gtest.h>
#include <memory>

#include "ServiceDb.h"
#include "TaveloService.h"
#include "TipiTVLO.h"

namespace servicetest {

// SetUp gives this key both to SetIntegrityKey on the test's side and to Options.IntegrityKey for
// the service, so texts sealed on either side read on the other.
inline const QString TestKey = QStringLiteral("00112233445566778899AABBCCDDEEFF");

// Status stays 0 when no HTTP reply arrived, for example on a refused connection or a timeout.
struct THttpResult
{
    int Status = 0;
    QByteArray ContentType;
    QByteArray Body;
    QNetworkReply::NetworkError Error = QNetworkReply::NoError;
};

// One HTTP exchange, waited for with a local loop (at most 30 s).
inline THttpResult HttpRun(QNetworkAccessManager &Net, const QNetworkRequest &Request, const QByteArray &Verb,
                           const QByteArray &Body = {})
{
    // Only GET is told apart, and any other Verb is sent as a POST with Body.
    QNetworkReply *reply = Verb == "GET" ? Net.get(Request) : Net.post(Request, Body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // The timer is parented to the loop, and the loop quits on whichever comes first: the reply's
    // finished signal or 30000 ms.
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    loop.exec();
    THttpResult r;
    // When the timer fired first, the reply is still running. It is aborted and reported as
    // TimeoutError, while status, type and body keep whatever had arrived.
    if (!reply->isFinished()) {
        reply->abort();
        r.Error = QNetworkReply::TimeoutError;
    } else {
        r.Error = reply->error();
    }
    r.Status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    r.ContentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
    r.Body = reply->readAll();
    reply->deleteLater();
    return r;
}

// The request envelope of the agreed layout.
inline QByteArray RequestEnvelope(const QString &Operation, const AnsiString &Params, const QByteArray &AttachmentElement = {})
{
    // Operation and Params are inserted without escaping, so an & or < in Params would become
    // markup. AttachmentElement is placed after aParams inside the operation element.
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
           " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
           " xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\">\n"
           "<SOAP-ENV:Body SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n"
           "<NS1:" + Operation.toLatin1() + " xmlns:NS1=\"urn:TaveloImpl-ITavelo\"><aParams xsi:type=\"xsd:string\">"
           + Params + "</aParams>" + AttachmentElement + "</NS1:" + Operation.toLatin1() + ">\n"
           "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// What a reply or a fault carries, read by local names.
struct TSoapReply
{
    bool IsFault = false;
    QString FaultString;
    QString Operation;
    bool Return = false;
    AnsiString Params;      // as the client's transport gives it: in the code page
    QString AttachmentHref; // empty when nil or missing
    QByteArray Attachment;  // the file of a multipart reply
};

// Reads every start element by local name only, so any prefix works, and a later element of the
// same name overwrites an earlier one. "return" counts as true for "true" or "1". A parse error
// fails the test through EXPECT, but the fields read so far are still returned.
inline TSoapReply ReadReplyEnvelope(const QByteArray &Xml)
{
    TSoapReply r;
    QXmlStreamReader x(Xml);
    QString current;
    while (!x.atEnd()) {
        x.readNext();
        if (x.isStartElement()) {
            const QString name = x.name().toString();
            if (name == u"Fault") {
                r.IsFault = true;
            } else if (name == u"faultstring") {
                r.FaultString = x.readElementText();
            } else if (name.endsWith(u"Response")) {
                r.Operation = name;
            } else if (name == u"return") {
                const QString t = x.readElementText().trimmed();
                r.Return = t == u"true" || t == u"1";
            } else if (name == u"aParams") {
                r.Params = ToAnsi(x.readElementText());
            } else if (name == u"Attachment") {
                r.AttachmentHref = x.attributes().value(QStringLiteral("href")).toString();
            }
        }
    }
    EXPECT_FALSE(x.hasError()) << x.errorString().toStdString();
    return r;
}

// A multipart/related reply: the envelope part and the part the href names.
inline TSoapReply ReadMultipartReply(const QByteArray &ContentType, const QByteArray &Body)
{
    // Takes the boundary with or without quotes: boundary="=_P" gives =_P, and boundary=B0undary
    // gives B0undary.
    const QRegularExpression re(QStringLiteral("boundary=\"?([^\";]+)\"?"));
    const QString boundary = re.match(QString::fromLatin1(ContentType)).captured(1);
    EXPECT_FALSE(boundary.isEmpty());
    QList<QPair<QByteArray, QByteArray>> parts; // Content-ID, content
    const QByteArray delimiter = "\r\n--" + boundary.toLatin1();
    // The delimiter starts with CRLF. Putting CRLF in front of the body lets a delimiter at the
    // very start match the same pattern as the later ones.
    QByteArray rest = "\r\n" + Body;
    qsizetype pos = rest.indexOf(delimiter);
    while (pos >= 0) {
        pos += delimiter.size();
        // "--" straight after a delimiter marks the closing delimiter.
        if (rest.mid(pos, 2) == "--")
            break;
        pos += 2; // CRLF after the delimiter
        const qsizetype next = rest.indexOf(delimiter, pos);
        const QByteArray part = rest.mid(pos, next - pos);
        // The part headers end at the first blank line, and the content starts four bytes after
        // it.
        const qsizetype split = part.indexOf("\r\n\r\n");
        QByteArray id;
        // The header name is matched case-insensitively. mid(11) drops the 11 characters of
        // "content-id:", trimmed drops the trailing CR, and the angle brackets are removed. For
        // example, "Content-ID: <attachment1>\r" becomes attachment1.
        for (const QByteArray &line : part.left(split).split('\n'))
            if (line.toLower().startsWith("content-id:"))
                id = line.mid(11).trimmed().replace("<", "").replace(">", "");
        parts.append({id, part.mid(split + 4)});
        pos = next;
    }
    TSoapReply r;
    // The root part is found by the fixed id rootpart, not by the start parameter of ContentType.
    for (const auto &[id, content] : parts)
        if (id == "rootpart")
            r = ReadReplyEnvelope(content);
    // mid(4) drops "cid:", so cid:attachment1 is looked up as attachment1.
    const QByteArray wanted = r.AttachmentHref.mid(4).toLatin1(); // after "cid:"
    for (const auto &[id, content] : parts)
        if (id == wanted)
            r.Attachment = content;
    return r;
}

inline const QByteArray kSoapPath = "/Tavelo/SOAP/Tavelo_SERVER.dll/soap/ITavelo";

// A connection of the test's own, read and written with blocking waits.
class TRawClient
{
public:
    // Binding to From before connecting makes the connection come from that loopback address.
    explicit TRawClient(quint16 Port, const QHostAddress &From = {})
    {
        if (!From.isNull())
            FSocket.bind(From); // another client address of the loopback
        FSocket.connectToHost(QStringLiteral("127.0.0.1"), Port);
        EXPECT_TRUE(FSocket.waitForConnected(5000));
    }

    void Send(const QByteArray &Bytes)
    {
        FSocket.write(Bytes);
        // Keeps waiting until every queued byte is written or one wait of 5000 ms passes without
        // progress.
        while (FSocket.bytesToWrite() > 0 && FSocket.waitForBytesWritten(5000)) {
        }
    }

    // Reads until the service closes the connection or WaitMs pass; true when it closed.
    bool ReadUntilClosed(int WaitMs)
    {
        QElapsedTimer t;
        t.start();
        // Waits in slices of 1 to 100 ms. For example, with WaitMs 250 and 200 ms gone, the last
        // slice is 50 ms. Bytes that arrive with the close are still appended.
        while (t.elapsed() < WaitMs) {
            if (FSocket.state() != QAbstractSocket::ConnectedState) {
                FReceived += FSocket.readAll();
                return true;
            }
            FSocket.waitForReadyRead(int(qMax<qint64>(1, qMin<qint64>(100, WaitMs - t.elapsed()))));
            FReceived += FSocket.readAll();
        }
        return FSocket.state() != QAbstractSocket::ConnectedState;
    }

    // Reads until Count whole replies (heads with Content-Length) are in, or WaitMs pass.
    QList<QByteArray> ReadReplies(int Count, int WaitMs)
    {
        QElapsedTimer t;
        t.start();
        // Each round parses FReceived again from the start. A head without content-length counts
        // as a body of 0 bytes. On timeout, fewer than Count replies come back.
        for (;;) {
            QList<QByteArray> replies;
            qsizetype pos = 0;
            while (replies.size() < Count) {
                const qsizetype end = FReceived.indexOf("\r\n\r\n", pos);
                if (end < 0)
                    break;
                const QByteArray head = FReceived.mid(pos, end - pos).toLower();
                const qsizetype at = head.indexOf("content-length:");
                // The head is lowercased, so any header case matches. 15 is the length of
                // "content-length:", and the value runs up to the next CR.
                const qint64 length = at < 0 ? 0 : head.mid(at + 15, head.indexOf('\r', at) - at - 15).trimmed().toLongLong();
                if (FReceived.size() < end + 4 + length)
                    break;
                replies.append(FReceived.mid(pos, end + 4 + length - pos));
                pos = end + 4 + length;
            }
            if (replies.size() == Count || t.elapsed() > WaitMs)
                return replies;
            FSocket.waitForReadyRead(100);
            FReceived += FSocket.readAll();
        }
    }

    const QByteArray &Received() const { return FReceived; }
    int Status() const { return StatusOf(FReceived); }
    // "HTTP/1.1 404 Not Found" gives 404, and anything that does not start with "HTTP/1.1 " gives
    // 0.
    static int StatusOf(const QByteArray &Reply) { return Reply.startsWith("HTTP/1.1 ") ? Reply.mid(9, 3).toInt() : 0; }
    QTcpSocket &Socket() { return FSocket; }

private:
    QTcpSocket FSocket;
    QByteArray FReceived;
};

// Headers must end each of its lines with CRLF. The CRLF added at the end closes the head, and the
// caller appends any body.
inline QByteArray head(const QByteArray &Method, const QByteArray &Path, const QByteArray &Headers)
{
    return Method + ' ' + Path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + Headers + "\r\n";
}

class ServiceFixture : public ::testing::Test
{
protected:
    // Port 0 on the four listeners lets the system pick free ports. The integrity key is set on
    // the test's side as well as in Options, so sealing matches the service.
    void SetUp() override
    {
        ASSERT_TRUE(FData.isValid());
        SetIntegrityKey(TestKey);
        Options.DataDir = FData.path();
        Options.IntegrityKey = TestKey;
        Options.Port = 0;
        Options.HubPort = 0;
        Options.RepeaterPort = 0;
        Options.MediaPort = 0;
        Options.PasswordIterations = 1000;
    }

    // Stops the service before the fixture's temporary folder, a member, is removed with it.
    void TearDown() override { StopService(); }

    // Options are read when the thread object is made, so changes after this call do not reach the
    // service.
    void StartService()
    {
        Service = std::make_unique<TServiceThread>(Options);
        QString error;
        ASSERT_TRUE(Service->StartService(&error)) << error.toStdString();
    }

    // Resetting an empty pointer does nothing, so TearDown may call this after a test already did.
    void StopService() { Service.reset(); }

    // Straight into the database, on this thread, with a connection of its own.
    TServiceAccount AddUser(const QString &Email, const QString &Password, TAuthType Kind = atUtenteGenerico,
                            const QString &Nickname = QString())
    {
        TServiceDb db;
        db.Open(FData.path(), QStringLiteral("test-setup"));
        return db.AddAccount(Email, Password, Kind, false, Nickname, 1000);
    }

    // A statement on the service's database, from this thread.
    QList<QVariantList> Sql(const QString &Statement)
    {
        QList<QVariantList> rows;
        {
            // The inner block ends db and q before removeDatabase, because Qt wants no copy of the
            // connection alive when the connection is removed.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("test-sql"));
            db.setDatabaseName(TServiceDb::DatabasePath(FData.path()));
            EXPECT_TRUE(db.open());
            QSqlQuery q(db);
            EXPECT_TRUE(q.exec(Statement)) << Statement.toStdString();
            while (q.next()) {
                QVariantList row;
                // Each row holds every column in the order of the statement's record.
                for (int i = 0; i < q.record().count(); ++i)
                    row.append(q.value(i));
                rows.append(row);
            }
        }
        QSqlDatabase::removeDatabase(QStringLiteral("test-sql"));
        return rows;
    }

    QString Endpoint(const QString &Leading = QStringLiteral("/Tavelo/SOAP")) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2/Tavelo_SERVER.dll/soap/ITavelo").arg(Service->Port()).arg(Leading);
    }

    QString ModuleUrl(const QString &Leading = QStringLiteral("/Tavelo/SOAP")) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2/Tavelo_SERVER.dll").arg(Service->Port()).arg(Leading);
    }

    THttpResult Get(const QString &Url)
    {
        return HttpRun(Net, QNetworkRequest(QUrl(Url)), "GET");
    }

    THttpResult PostSoap(const QByteArray &Body, const QByteArray &ContentType = "text/xml; charset=utf-8",
                         const QByteArray &Operation = "CommandTVLO")
    {
        QNetworkRequest request{QUrl(Endpoint())};
        request.setHeader(QNetworkRequest::ContentTypeHeader, ContentType);
        // SOAPAction is sent quoted, as the namespace, '#' and the operation name.
        request.setRawHeader("SOAPAction", "\"urn:TaveloImpl-ITavelo#" + Operation + "\"");
        return HttpRun(Net, request, "POST", Body);
    }

public:
    // A command record as the client fills it.
    static TCommandTVLO Command(TTypeCommandTVLO Cmd, const TAuthInfoTVLO &Auth = {}, const QString &P1 = {},
                                const QString &P2 = {}, const QString &P3 = {}, const QString &P4 = {})
    {
        // Every command carries the same application type and version fields. P1 to P4 go to
        // TiqParam1 to TiqParam4.
        TCommandTVLO c;
        c.AuthInfo = Auth;
        c.AppInfo.AppType = apTavelo;
        c.AppInfo.VersionStr = QStringLiteral("5.00e");
        c.AppInfo.Version = 5.05;
        c.Command = Cmd;
        c.TiqParam1 = P1;
        c.TiqParam2 = P2;
        c.TiqParam3 = P3;
        c.TiqParam4 = P4;
        return c;
    }

protected:
    // Sends the command through CommandTVLO and reads the sealed reply; CallResult gets the
    // call's own Boolean. A fault fails the test.
    TCommandTVLO Call(const TCommandTVLO &Request, bool *CallResult = nullptr)
    {
        // The checks use EXPECT, so a failed call does not stop the test. The test then gets
        // whatever ReadCommand makes of the reply's params.
        const THttpResult http = PostSoap(RequestEnvelope(QStringLiteral("CommandTVLO"), CommandToXMLText(Request)));
        EXPECT_EQ(http.Status, 200) << http.Body.toStdString();
        const TSoapReply soap = ReadReplyEnvelope(http.Body);
        EXPECT_FALSE(soap.IsFault) << soap.FaultString.toStdString();
        EXPECT_EQ(soap.Operation, QStringLiteral("CommandTVLOResponse"));
        if (CallResult)
            *CallResult = soap.Return;
        TCommandTVLO reply;
        ReadCommand(reply, soap.Params);
        return reply;
    }

    // A live session of the account: the auth record that its log-on reply carried.
    TAuthInfoTVLO LogOn(const QString &Email, const QString &Password)
    {
        TAuthInfoTVLO auth;
        auth.NomeUtente = Email;
        // The machine key is fixed, and the password goes as the first parameter of the log-on
        // command.
        auth.AuthKeyMachine = QStringLiteral("$PC1$user1$");
        const TCommandTVLO reply = Call(Command(ecUserLogOn, auth, Password));
        EXPECT_TRUE(reply.TiqResult) << reply.TiqInfo.toStdString();
        return reply.AuthInfo;
    }

    TServiceOptions Options;
    std::unique_ptr<TServiceThread> Service;
    // One manager serves every HTTP request the fixture sends.
    QNetworkAccessManager Net;

private:
    // Made with the fixture, so each test gets an empty data folder. The folder is removed when
    // the fixture is destroyed.
    QTemporaryDir FData;
};

} // namespace servicetest
