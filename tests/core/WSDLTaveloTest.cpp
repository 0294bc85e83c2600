// The service proxy against a fake HTTP server on 127.0.0.1: the round trip, the client
// faults, uploads and downloads of attachments, and the blocking of the caller.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>
#include <utility>
#include <sys/stat.h>

#include "FakeHttpServer.h"
#include "SysText.h"
#include "TipiTVLO.h"
#include "WSDLTavelo.h"

namespace {

// Opens the file under the fixture folder's "soap" subfolder. A file that cannot be opened is a
// non-fatal failure naming it, and the empty read that follows makes the later comparison fail
// too.
QByteArray Fixture(const QString &name)
{
    QFile f(QStringLiteral(TAVELO_FIXTURES "/soap/") + name);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << name.toStdString();
    return f.readAll();
}

// Returns "<missing>" for a file that cannot be opened, so a missing target shows up in a
// comparison instead of looking like an empty file.
QByteArray ReadFile(const QString &name)
{
    QFile f(name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// WriteOnly truncates an existing file. The ASSERT returns only from this helper, so the calling
// test keeps running after a failed open.
void WriteFile(const QString &name, const QByteArray &bytes)
{
    QFile f(name);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// Hidden entries are counted and "." and ".." are not, so a leftover cache file whose name starts
// with a dot still makes a folder non-empty.
QStringList Entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden);
}

// The aParams value every call starts from. The tests compare against it afterwards to show that a
// failed call left aParams untouched.
const AnsiString Digits = "30471182905566";

// The aParams and return texts are pasted in raw, so they must already be valid XML text. The
// Attachment element is nil, so no file comes back with this reply.
QByteArray AttachmentReply(const char *ret, const char *params)
{
    return QByteArray("<?xml version=\"1.0\" encoding=\"utf-8\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
                      " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><SOAP-ENV:Body><NS1:CommandAttachmentTVLOResponse"
                      " xmlns:NS1=\"urn:TaveloImpl-ITavelo\"><return>") + ret + "</return><aParams>" + params
           + "</aParams><Attachment xsi:nil=\"true\"/></NS1:CommandAttachmentTVLOResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// Runs the call and returns the exception's message, or "<no exception>".
template <typename F>
QString MessageOf(F &&call)
{
    // Only Exception is caught. Any other exception leaves the helper and fails the test on its
    // own.
    try {
        call();
    } catch (const Exception &e) {
        return e.Message();
    }
    return QStringLiteral("<no exception>");
}

// Sets the process-wide SOAP inactivity limit for one scope. It puts back 60000 ms, not the
// earlier value, even when an assertion ends the scope early.
class TimeoutGuard
{
public:
    explicit TimeoutGuard(int ms) { SetSOAPInactivityTimeout(ms); }
    ~TimeoutGuard() { SetSOAPInactivityTimeout(60000); }
};

// Must match the proxy's text for a 1000 ms limit exactly, because InactivityLimitFor picks the
// short limit only for this string.
const QString TimedOut = QStringLiteral("Il server non risponde: nessun dato ricevuto da 1 secondi.");

// The inactivity limit for a case that ends with expected: one second where the case waits for
// the time-out, a minute elsewhere, so that the pauses of a busy machine are never taken for a
// silent server.
int InactivityLimitFor(const QString &expected)
{
    return expected == TimedOut ? 1000 : 60000;
}

// A fake server answering with handler, and its address in url; with no handler nothing
// listens at url.
std::unique_ptr<TFakeHttpServer> ServerFor(const TFakeHttpServer::Handler &handler, QString &url)
{
    // The address starts on the closed port, so with no handler the call reaches a port where
    // nothing listens and fails with a refused connection.
    url = QStringLiteral("http://127.0.0.1:%1/Tavelo_SERVER.dll/soap/ITavelo").arg(TFakeHttpServer::ClosedPort());
    if (!handler)
        return nullptr;
    auto server = std::make_unique<TFakeHttpServer>(handler);
    // With a handler, the closed-port address is replaced by the live server's address.
    url = server->Url();
    return server;
}

// expected is the exact message, or its beginning when it ends with "*".
void ExpectMessage(const QString &message, const QString &expected)
{
    // The trailing '*' is dropped and the rest must be a prefix. For example, "Risposta del server
    // non valida: *" accepts any message that starts with that text.
    if (expected.endsWith(u'*'))
        EXPECT_TRUE(message.startsWith(expected.chopped(1))) << message.toStdString();
    else
        EXPECT_EQ(message, expected);
}

} // namespace

// Checks the address each form of GetITavelo gives, and which addresses SOAPAddress refuses.
TEST(WSDLTavelo, GetITaveloAddresses)
{
    // The plain form builds its own THTTPRIO with the default SOAP address and no WSDL location.
    auto plain = GetITavelo(false, QString());
    auto *rio = dynamic_cast<THTTPRIO *>(plain.get());
    ASSERT_NE(rio, nullptr);
    EXPECT_EQ(rio->URL, QStringLiteral("http://127.0.0.1:17080/Tavelo/SOAP/Tavelo_SERVER.dll/soap/ITavelo"));
    EXPECT_TRUE(rio->WSDLLocation.isEmpty());

    // Declared outside the block so that it outlives the returned handle.
    THTTPRIO given;
    {
        auto wsdl = GetITavelo(true, QString(), &given);
        EXPECT_EQ(wsdl.get(), &given);
    }
    // Not owned: still usable after the reference is gone.
    EXPECT_EQ(given.WSDLLocation, QStringLiteral("http://127.0.0.1:17080/Tavelo/SOAP/Tavelo_SERVER.dll/wsdl/ITavelo"));
    EXPECT_EQ(given.Service, QStringLiteral("ITaveloservice"));
    EXPECT_EQ(given.Port, QStringLiteral("ITaveloPort"));
    // The SOAP address comes from WSDLLocation, with its "/wsdl/" segment read as "/soap/".
    EXPECT_EQ(given.SOAPAddress(), QStringLiteral("http://127.0.0.1:17080/Tavelo/SOAP/Tavelo_SERVER.dll/soap/ITavelo"));

    // Each of these throws: the wrong scheme, no scheme at all, and a scheme with no host.
    for (const char *bad : {"ftp://127.0.0.1/x", "no address", "http://"}) {
        THTTPRIO r;
        r.URL = QString::fromLatin1(bad);
        EXPECT_THROW(r.SOAPAddress(), Exception) << bad;
    }
    THTTPRIO r;
    // This WSDL address has no "/wsdl/" segment, and asking for its SOAP address throws.
    r.WSDLLocation = QStringLiteral("http://127.0.0.1/Tavelo_SERVER.dll/ITavelo");
    EXPECT_THROW(r.SOAPAddress(), Exception);
}

TEST(WSDLTavelo, CommandRoundTrip)
{
    TFakeHttpServer server([](const THttpRequest &, TFakeConnection &c) {
        // Every request gets the same fixture, whatever it asks.
        c.Send(HttpResponse(200, "text/xml; charset=utf-8", Fixture(QStringLiteral("reply-CommandTVLO-soap-notype.xml"))));
    });
    AnsiString params = Digits;
    EXPECT_TRUE(GetITavelo(false, server.Url())->CommandTVLO(params));
    // aParams takes the reply's element text as it stands, leading line break and spaces included.
    EXPECT_EQ(params, "\n        00110022");

    // The WSDL form under another leading path reaches the matching SOAP address.
    params = Digits;
    // server.Url with a path gives that path on the same server. The proxy built from this WSDL
    // form posts to the "/soap/" path under "/x/y".
    EXPECT_TRUE(GetITavelo(true, server.Url(QStringLiteral("/x/y/Tavelo_SERVER.dll/wsdl/ITavelo")))->CommandTVLO(params));

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    const THttpRequest &q = requests[0];
    EXPECT_EQ(q.Method, QByteArray("POST"));
    // The default server.Url path: the first request went to the SOAP path of the default address.
    EXPECT_EQ(q.Path, QByteArray("/Tavelo/SOAP/Tavelo_SERVER.dll/soap/ITavelo"));
    // SOAPAction is quoted and names the namespace and the operation after '#'.
    EXPECT_EQ(q.Headers.value("soapaction"), QByteArray("\"urn:TaveloImpl-ITavelo#CommandTVLO\""));
    EXPECT_EQ(q.Headers.value("content-type"), QByteArray("text/xml; charset=utf-8"));
    // The envelope must match the fixture byte for byte.
    EXPECT_EQ(q.Body, Fixture(QStringLiteral("request-CommandTVLO.xml")));
    EXPECT_EQ(requests[1].Path, QByteArray("/x/y/Tavelo_SERVER.dll/soap/ITavelo"));
}

// A reply too large to be held twice: with UnscrambleLargeReplies its digits are unscrambled as
// they arrive (over both transports), and the element comes back behind the mark; a reply that
// ScrambleTwice did not make, or whose digits are not the aParams text alone, is refused.
TEST(WSDLTavelo, LargeReplyIsUnscrambledOnArrival)
{
    // The integrity key is process-wide. ClearIntegrityKey at the end puts it back for the other
    // tests.
    SetIntegrityKey(QStringLiteral("00112233445566778899AABBCCDDEEFF"));
    TCommandTVLO listing;
    listing.Command = ecFilesDir;
    listing.TiqResult = true;
    // Eight thousand rows push the XML of the command past 4 MiB. The size check below stops the
    // test if it ever falls short.
    for (int i = 0; i < 8000; ++i)
        listing.TiqParam1 += QStringLiteral("<ROW Name=\"file %1.txt\" Size=\"%2\"/>").arg(i).arg(i * 31);
    const AnsiString digits = CommandToXML(listing);
    ASSERT_GT(digits.size(), 4 * 1024 * 1024);
    // Builds a reply for the named operation with params pasted raw as the aParams text.
    const auto reply = [](const char *operation, const QByteArray &params) {
        return QByteArray("<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                          "<SOAP-ENV:Body><NS1:") + operation + "Response xmlns:NS1=\"urn:TaveloImpl-ITavelo\"><return>true</return>"
               "<aParams>" + params + "</aParams></NS1:" + operation + "Response></SOAP-ENV:Body></SOAP-ENV:Envelope>";
    };
    QByteArray body;
    // body is captured by reference, so each reassignment below changes what the next request
    // gets. For the attachment operation the response element is renamed to match it.
    TFakeHttpServer server([&](const THttpRequest &q, TFakeConnection &c) {
        const bool attachment = q.Body.contains("CommandAttachmentTVLO");
        c.Send(HttpResponse(200, "text/xml; charset=utf-8",
                            attachment ? QByteArray(body).replace("CommandTVLOResponse", "CommandAttachmentTVLOResponse") : body));
    });
    THTTPRIO rio;
    rio.URL = server.Url();
    rio.UnscrambleLargeReplies = true;

    body = reply("CommandTVLO", digits);
    AnsiString params = "1";
    ASSERT_TRUE(rio.CommandTVLO(params));
    // With unscrambling on, params comes back starting with a NUL character. ReadCommandElement
    // reads the command back from it.
    ASSERT_TRUE(params.startsWith('\0'));
    TCommandTVLO read;
    ASSERT_TRUE(ReadCommandElement(read, params, 2));
    EXPECT_EQ(read.TiqParam1, listing.TiqParam1);
    TSOAPAttachment *none = nullptr;
    params = "1";
    ASSERT_TRUE(rio.CommandAttachmentTVLO(params, none));
    // Over the attachment transport, params after its first character must equal UnscrambleTwice
    // of the same digits.
    EXPECT_EQ(params.mid(1), UnscrambleTwice(digits));

    // Without it, the digits as they came.
    rio.UnscrambleLargeReplies = false;
    params = "1";
    ASSERT_TRUE(rio.CommandTVLO(params));
    // With the flag off, params holds the digits exactly as sent, and no mark is added.
    EXPECT_EQ(params, digits);
    rio.UnscrambleLargeReplies = true;

    AnsiString changedMode = digits;
    // changedMode differs from the good digits only in its last character.
    changedMode[changedMode.size() - 1] = '8';
    // Three refused replies: the altered last character, a line end after the digits, and a second
    // aParams element carrying the plain marker.
    for (const QByteArray &bad : {reply("CommandTVLO", changedMode), reply("CommandTVLO", digits + "\r\n"),
                                  reply("CommandTVLO", digits).replace("</aParams>", "</aParams><aParams>TaveloPlainParamsMarker</aParams>")}) {
        body = bad;
        params = "1";
        EXPECT_TRUE(MessageOf([&] { rio.CommandTVLO(params); }).startsWith(QStringLiteral("Risposta del server non valida: ")));
        // A refused reply leaves params as it was before the call.
        EXPECT_EQ(params, "1");
    }
    ClearIntegrityKey();
}

TEST(WSDLTavelo, ClientFaults)
{
    struct Case
    {
        const char *what;
        // Each case's handler, and whether one exists decides whether anything listens at all.
        TFakeHttpServer::Handler handler;  // none: nothing listens
        QString message;                   // exact, or a prefix when it ends with "*"
    };
    const Case cases[] = {
        {"service not running", nullptr, QStringLiteral("Errore di comunicazione con il server: connessione rifiutata")},
        {"HTTP 500 with a SOAP Fault",
         [](const THttpRequest &, TFakeConnection &c) {
             // The fault's text becomes the exception message.
             c.Send(HttpResponse(500, "text/xml; charset=utf-8", Fixture(QStringLiteral("fault.xml")), "Internal Server Error"));
         },
         QStringLiteral("Richiesta non valida: codice d'integrit\u00e0 <errato> & rifiutato")},
        {"HTTP 404 without SOAP",
         [](const THttpRequest &, TFakeConnection &c) {
             // A non-SOAP error reply gives the status code and the reason phrase.
             c.Send(HttpResponse(404, "text/html", "<html><body>Not here</body></html>", "Not Found"));
         },
         QStringLiteral("Errore HTTP 404 Not Found")},
        {"a body that is not SOAP",
         [](const THttpRequest &, TFakeConnection &c) {
             c.Send(HttpResponse(200, "text/html", "<html><body>Welcome</body></html>"));
         },
         QStringLiteral("Risposta del server non valida: *")},
        {"the reply of another operation",
         [](const THttpRequest &, TFakeConnection &c) {
             // A CommandAttachmentTVLO response to a CommandTVLO call is refused even though its
             // status is 200.
             c.Send(HttpResponse(200, "text/xml", AttachmentReply("true", "1")));
         },
         QStringLiteral("Risposta del server non valida: *")},
        // Followed, the envelope would go to whatever address the reply names; here a closed port.
        {"a redirect",
         [](const THttpRequest &, TFakeConnection &c) {
             c.Send("HTTP/1.1 307 Temporary Redirect\r\nLocation: http://127.0.0.1:"
                    + QByteArray::number(TFakeHttpServer::ClosedPort()) + "/x\r\nContent-Length: 0\r\n\r\n");
         },
         QStringLiteral("Errore HTTP 307 Temporary Redirect")},
        {"connection closed without a reply", [](const THttpRequest &, TFakeConnection &) {},
         QStringLiteral("Errore di comunicazione con il server: il server ha chiuso la connessione")},
        {"a reply that stalls",
         [](const THttpRequest &, TFakeConnection &c) {
             // Promises 5000 bytes but sends only the XML declaration, so the client sees a silent
             // connection and not a closed one.
             c.Send("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 5000\r\n\r\n<?xml version=\"1.0\"?>");
             c.Wait(20000);  // until the client gives up
         },
         TimedOut},
    };
    // Each case gets its own limit and server. Both go away at the end of the iteration, which
    // puts the limit back to 60 s before the next case.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Only the stalling case runs with the one-second limit.
        TimeoutGuard timeout(InactivityLimitFor(c.message));
        QString url;
        const auto server = ServerFor(c.handler, url);
        AnsiString params = Digits;
        ExpectMessage(MessageOf([&] { GetITavelo(false, url)->CommandTVLO(params); }), c.message);
        EXPECT_EQ(params, Digits) << "a failed call leaves aParams as it was";
    }
}

// The reply is read to the end of its envelope: one left open, a DTD anywhere in it (inside an
// element the reader passes over, too), or anything after it gives the reader's error; the
// same reply well formed is read.
TEST(WSDLTavelo, ReplyEnvelopeIsReadToItsEnd)
{
    const QByteArray good = Fixture(QStringLiteral("reply-CommandTVLO-NS1.xml"));
    // A DTD with an internal entity. Placed in the body or the header, it must make the reply
    // unreadable.
    const QByteArray dtd = "<!DOCTYPE e [<!ENTITY a \"aaaa\">]>";
    struct Case
    {
        const char *what;
        QByteArray body;
        bool readable;
    };
    const Case cases[] = {
        {"well formed", good, true},
        {"no end of the envelope", QByteArray(good).replace("</SOAP-ENV:Envelope>", ""), false},
        {"a DTD inside the body",
         QByteArray(good).replace("<return", "<Trace>" + dtd + "</Trace><return"), false},
        {"a DTD inside a header",
         QByteArray(good).replace("<SOAP-ENV:Body", "<SOAP-ENV:Header>" + dtd + "</SOAP-ENV:Header><SOAP-ENV:Body"), false},
        {"garbage after the envelope", good + "garbage", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The handler captures c by reference, which stays valid because the server lives only for
        // this iteration.
        TFakeHttpServer server([&](const THttpRequest &, TFakeConnection &conn) {
            conn.Send(HttpResponse(200, "text/xml; charset=utf-8", c.body));
        });
        AnsiString params = Digits;
        if (c.readable) {
            EXPECT_TRUE(GetITavelo(false, server.Url())->CommandTVLO(params));
            // The aParams text the NS1 fixture carries. The well-formed case must yield it.
            EXPECT_EQ(params, "98127364500012");
            continue;
        }
        const QString message = MessageOf([&] { GetITavelo(false, server.Url())->CommandTVLO(params); });
        EXPECT_TRUE(message.startsWith(QStringLiteral("Risposta del server non valida: "))) << message.toStdString();
        EXPECT_EQ(params, Digits);
    }
}

// The reply takes longer than the limit as a whole, a piece every eighth of the limit: the
// pauses leave a busy machine ample room.
TEST(WSDLTavelo, SlowReplyThatKeepsMovingDoesNotTimeOut)
{
    // The limit is on inactivity, so a reply that keeps arriving may last longer than this.
    constexpr int limit = 2000;
    TimeoutGuard timeout(limit);
    TFakeHttpServer server([](const THttpRequest &, TFakeConnection &c) {
        const QByteArray body = Fixture(QStringLiteral("reply-CommandTVLO-NS1.xml"));
        // The headers go out at once with the full Content-Length, so only the body is paced.
        c.Send("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n");
        // Splits the body into at most twelve pieces, and the +1 keeps a piece from being zero.
        // For a 1200-byte body, piece is 101, giving twelve pieces after 250 ms waits each: about
        // 3 s in all, with no gap over 250 ms.
        const qsizetype piece = body.size() / 12 + 1;
        for (qsizetype at = 0; at < body.size(); at += piece) {
            c.Wait(limit / 8);
            c.Send(body.mid(at, piece));
        }
    });
    QElapsedTimer clock;
    clock.start();
    AnsiString params = Digits;
    EXPECT_TRUE(GetITavelo(false, server.Url())->CommandTVLO(params));
    EXPECT_EQ(params, "98127364500012");
    // The total time must exceed the limit, or the case would not show that only inactivity
    // counts.
    EXPECT_GT(clock.elapsed(), limit) << "the reply as a whole took longer than the limit";
}

TEST(WSDLTavelo, UploadStreamsTheFileIntoTheMultipartRequest)
{
    QTemporaryDir dir;
    QByteArray bytes;
    // 4096 rounds of all 256 byte values make 1 MiB that includes NUL, CR and LF. Any text
    // handling of the file would change the body.
    for (int i = 0; i < 4096; ++i)
        for (int b = 0; b < 256; ++b)
            bytes += char(b);
    const QString source = dir.filePath(QStringLiteral("every byte.bin"));
    WriteFile(source, bytes);

    TFakeHttpServer server([](const THttpRequest &, TFakeConnection &c) {
        c.Send(HttpResponse(200, "text/xml", AttachmentReply("true", "42")));
    });
    TSOAPAttachment upload;
    upload.SetSourceFile(source);
    TSOAPAttachment *attachment = &upload;
    AnsiString params = Digits;
    EXPECT_TRUE(GetITavelo(false, server.Url())->CommandAttachmentTVLO(params, attachment));
    EXPECT_EQ(params, "42");
    // The proxy replaces the caller's pointer only when a file comes back.
    EXPECT_EQ(attachment, &upload) << "no file came back: the caller's object stays";

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const THttpRequest &q = requests[0];
    EXPECT_EQ(q.Headers.value("soapaction"), QByteArray("\"urn:TaveloImpl-ITavelo#CommandAttachmentTVLO\""));
    const QByteArray type = q.Headers.value("content-type");
    // The multipart Content-Type must start exactly like this, with the boundary quoted at its
    // end.
    const QByteArray prefix = "multipart/related; type=\"text/xml\"; start=\"<rootpart>\"; boundary=\"";
    ASSERT_TRUE(type.startsWith(prefix) && type.endsWith('"')) << type.toStdString();
    // The boundary is whatever lies between the prefix and the closing quote.
    const QByteArray boundary = type.mid(prefix.size()).chopped(1);
    ASSERT_FALSE(boundary.isEmpty());
    // The agreed layout: the envelope part first, then the file as raw bytes. Each part ends with
    // CRLF before the next delimiter, and the closing delimiter carries a trailing "--".
    const QByteArray expected = "--" + boundary + "\r\n"
                                "Content-Type: text/xml; charset=utf-8\r\n"
                                "Content-ID: <rootpart>\r\n"
                                "\r\n" + Fixture(QStringLiteral("request-CommandAttachmentTVLO-upload.xml")) + "\r\n"
                                "--" + boundary + "\r\n"
                                "Content-Type: application/octet-stream\r\n"
                                "Content-Transfer-Encoding: binary\r\n"
                                "Content-ID: <attachment1>\r\n"
                                "\r\n" + bytes + "\r\n"
                                "--" + boundary + "--\r\n";
    // The declared length must match the expected body exactly, so the file is counted in full
    // before it is sent.
    EXPECT_EQ(q.Headers.value("content-length"), QByteArray::number(expected.size()));
    // == inside EXPECT_TRUE reports only the message on a mismatch, instead of printing two
    // megabyte-sized bodies.
    EXPECT_TRUE(q.Body == expected) << "the request body differs from the agreed layout";

    // A source file that cannot be read fails before anything is sent.
    upload.SetSourceFile(dir.filePath(QStringLiteral("missing.bin")));
    EXPECT_TRUE(MessageOf([&] { GetITavelo(false, server.Url())->CommandAttachmentTVLO(params, attachment); })
                    .startsWith(QStringLiteral("Impossibile leggere il file")));
    // Still one request: the unreadable file stopped the call before any connection was made.
    EXPECT_EQ(server.Requests().size(), 1u);
}

// Plain calls and uploads one after another: each sends its own headers and body, whatever
// the call before it left in the transport's kept handles.
TEST(WSDLTavelo, PlainCallsAndUploadsTakeTurns)
{
    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("up.bin"));
    // 70000 bytes, so that each upload's body is easy to find in the recorded requests.
    WriteFile(source, QByteArray(70000, 'u'));
    TFakeHttpServer server([](const THttpRequest &q, TFakeConnection &c) {
        // The handler answers by SOAPAction, so each kind of call gets the reply that matches its
        // operation.
        c.Send(HttpResponse(200, "text/xml; charset=utf-8",
                            q.Headers.value("soapaction").contains("Attachment")
                                ? AttachmentReply("true", "42")
                                : Fixture(QStringLiteral("reply-CommandTVLO-soap-notype.xml"))));
    });
    const auto plain = [&] {
        AnsiString params = Digits;
        EXPECT_TRUE(GetITavelo(false, server.Url())->CommandTVLO(params));
    };
    const auto upload = [&] {
        TSOAPAttachment file;
        file.SetSourceFile(source);
        TSOAPAttachment *attachment = &file;
        AnsiString params = Digits;
        EXPECT_TRUE(GetITavelo(false, server.Url())->CommandAttachmentTVLO(params, attachment));
        EXPECT_EQ(params, "42");
    };
    // Alternating kinds, so each call follows one of the other kind.
    plain();
    upload();
    plain();
    upload();
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 4u);
    for (size_t i = 0; i < requests.size(); ++i) {
        const THttpRequest &q = requests[i];
        SCOPED_TRACE(i);
        // Even positions hold the plain calls and odd positions the uploads.
        if (i % 2 == 0) {
            EXPECT_EQ(q.Headers.value("soapaction"), QByteArray("\"urn:TaveloImpl-ITavelo#CommandTVLO\""));
            EXPECT_EQ(q.Headers.value("content-type"), QByteArray("text/xml; charset=utf-8"));
            EXPECT_EQ(q.Body, Fixture(QStringLiteral("request-CommandTVLO.xml")));
        } else {
            EXPECT_EQ(q.Headers.value("soapaction"), QByteArray("\"urn:TaveloImpl-ITavelo#CommandAttachmentTVLO\""));
            EXPECT_TRUE(q.Headers.value("content-type").startsWith("multipart/related;"));
            EXPECT_TRUE(q.Body.contains(QByteArray(70000, 'u')));
            // Each upload's Content-Length must equal its own body, not a length left over from an
            // earlier request.
            EXPECT_EQ(q.Headers.value("content-length"), QByteArray::number(q.Body.size()));
        }
    }
}
// Calls that send a file fail with the same messages as the others, and also when the file
// shrinks while it goes out or the server stops taking the body.
TEST(WSDLTavelo, UploadFaults)
{
    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("big.bin"));
    // Larger than what the sockets buffer, so that the server's pace holds the sender back.
    WriteFile(source, QByteArray(32 * 1024 * 1024, 'x'));
    // Kept so that each case can restore the full size after the shrinking case has cut the file.
    const qint64 sourceSize = QFileInfo(source).size();
    struct Case
    {
        const char *what;
        TFakeHttpServer::Handler handler;  // none: nothing listens
        // Called as the server reads the request body. The cases below use it to stall the reading
        // or to change the file while it is sent.
        TFakeHttpServer::BodyHook onBodyRead;
        QString message;  // exact, or a prefix when it ends with "*"
    };
    // Turns fixed bytes into a handler that sends them to each request.
    const auto answer = [](QByteArray reply) {
        return [reply](const THttpRequest &, TFakeConnection &c) { c.Send(reply); };
    };
    const Case cases[] = {
        {"service not running", nullptr, nullptr,
         QStringLiteral("Errore di comunicazione con il server: connessione rifiutata")},
        {"HTTP 500 with a SOAP Fault",
         answer(HttpResponse(500, "text/xml; charset=utf-8", Fixture(QStringLiteral("fault.xml")), "Internal Server Error")),
         nullptr, QStringLiteral("Richiesta non valida: codice d'integrit\u00e0 <errato> & rifiutato")},
        {"HTTP 404 without SOAP", answer(HttpResponse(404, "text/html", "<html></html>", "Not Found")), nullptr,
         QStringLiteral("Errore HTTP 404 Not Found")},
        {"the reply of another operation", answer(HttpResponse(200, "text/xml", Fixture(QStringLiteral("reply-CommandTVLO-NS1.xml")))),
         nullptr, QStringLiteral("Risposta del server non valida: *")},
        {"connection closed without a reply", [](const THttpRequest &, TFakeConnection &) {}, nullptr,
         QStringLiteral("Errore di comunicazione con il server: il server ha chiuso la connessione")},
        {"the request is read and never answered", [](const THttpRequest &, TFakeConnection &c) { c.Wait(20000); },
         nullptr, TimedOut},
        // After its first read the server takes nothing more until the client has given up.
        {"the server stops reading the body", answer(HttpResponse(200, "text/xml", AttachmentReply("true", "1"))),
         [fired = false](qint64, TFakeConnection &c) mutable {
             // std::exchange returns the old value and sets fired, so only the first body read
             // holds the connection and later reads pass through.
             if (!std::exchange(fired, true))
                 c.Hold(60000);
         },
         TimedOut},
        {"the file shrinks while it goes out", answer(HttpResponse(200, "text/xml", AttachmentReply("true", "1"))),
         [source](qint64, TFakeConnection &) { QFile::resize(source, 1000); },
         QStringLiteral("Impossibile leggere il file \"") + source + QStringLiteral("\": il file è cambiato durante l'invio.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TimeoutGuard timeout(InactivityLimitFor(c.message));
        // Restores the full size in case an earlier case shrank the file.
        QFile::resize(source, sourceSize);
        QString url;
        const auto server = ServerFor(c.handler, url);
        // A hook is set only when a server exists; the refused case has none.
        if (server)
            server->OnBodyRead(c.onBodyRead);
        TSOAPAttachment upload;
        upload.SetSourceFile(source);
        TSOAPAttachment *attachment = &upload;
        AnsiString params = Digits;
        ExpectMessage(MessageOf([&] { GetITavelo(false, url)->CommandAttachmentTVLO(params, attachment); }), c.message);
        EXPECT_EQ(params, Digits) << "a failed call leaves aParams as it was";
        // A failed upload leaves the caller's pointer on its own object.
        EXPECT_EQ(attachment, &upload);
    }
}

TEST(WSDLTavelo, DownloadIsSavedOnlyWhenAsked)
{
    TFakeHttpServer server([](const THttpRequest &, TFakeConnection &c) {
        c.Send(Fixture(QStringLiteral("reply-multipart.http")));  // delimited by the close
    });
    // The downloaded content. Each line is built like a multipart delimiter but is not one: not
    // after a line end, cut short, or with a space after the dashes. The last line has no line
    // end. It must all come back intact, size included.
    const QByteArray content =
        "first line --=_odd boundary'(+_,-./:=?) not after a line end\r\n"
        "\r\n--=_odd boundary'(+_ cut short\r\n"
        "\r\n-- =_odd boundary'(+_,-./:=?)\r\nlast line, no line end";
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("target.txt"));
    // Filled beforehand, so that any write to the target before SaveToFile would show.
    WriteFile(target, "the old contents");

    // No object given: the proxy makes one, which the caller frees.
    TSOAPAttachment *attachment = nullptr;
    AnsiString params = Digits;
    EXPECT_TRUE(GetITavelo(false, server.Url())->CommandAttachmentTVLO(params, attachment));
    ASSERT_NE(attachment, nullptr);
    // The caller frees the object the proxy made, here through unique_ptr.
    std::unique_ptr<TSOAPAttachment> received(attachment);
    EXPECT_EQ(params, "7788");
    EXPECT_EQ(ReadFile(target), QByteArray("the old contents")) << "nothing is written before the save";
    EXPECT_EQ(received->ContentID(), QStringLiteral("file-7@tavelo"));
    EXPECT_EQ(received->Size(), content.size());

    // A target that cannot be written leaves the content for another try.
    QDir().mkpath(dir.filePath(QStringLiteral("a folder")));
    // A folder cannot be a target, so the save fails.
    EXPECT_FALSE(received->SaveToFile(dir.filePath(QStringLiteral("a folder"))));
    // A missing parent folder also fails the save.
    EXPECT_FALSE(received->SaveToFile(dir.filePath(QStringLiteral("no such folder/x.txt"))));
    // After two failed saves the content is still there, and the same object saves to a writable
    // target.
    EXPECT_TRUE(received->SaveToFile(target));
    EXPECT_EQ(ReadFile(target), content);
    // Destroying the attachment after a save must not remove the target file.
    received.reset();
    EXPECT_EQ(ReadFile(target), content) << "releasing after the save keeps the saved file";

    // The request is the plain envelope with a nil Attachment, as for any other call.
    const auto requests = server.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].Headers.value("soapaction"), QByteArray("\"urn:TaveloImpl-ITavelo#CommandAttachmentTVLO\""));
    EXPECT_EQ(requests[0].Headers.value("content-type"), QByteArray("text/xml; charset=utf-8"));
    // The download request is the plain envelope with a nil Attachment element, not a multipart
    // request.
    EXPECT_EQ(requests[0].Body, Fixture(QStringLiteral("request-CommandAttachmentTVLO-nil.xml")));

    // The caller's object with a cache folder: released without a save, nothing is left.
    QTemporaryDir cache;
    {
        TSOAPAttachment mine;
        mine.SetCacheFolder(cache.path());
        TSOAPAttachment *p = &mine;
        EXPECT_TRUE(GetITavelo(false, server.Url())->CommandAttachmentTVLO(params, p));
        EXPECT_EQ(p, &mine);
        // While the caller's object holds the download, the cache folder contains just one entry:
        // its cache file.
        EXPECT_EQ(Entries(cache.path()).size(), 1);
        // The cache file lies directly in the folder given to SetCacheFolder.
        EXPECT_EQ(QFileInfo(mine.CacheFile()).absolutePath(), QFileInfo(cache.path()).absoluteFilePath());
    }
    // Destroying the object without a save removed its cache file.
    EXPECT_TRUE(Entries(cache.path()).isEmpty());
}

TEST(WSDLTavelo, CutDownloadLeavesTheLocalFileAsItWas)
{
    const QByteArray reply = Fixture(QStringLiteral("reply-multipart.http"));
    // The offset just past the blank line that ends the HTTP headers.
    const qsizetype headEnd = reply.indexOf("\r\n\r\n") + 4;
    // Cutting before "last line" stops the reply inside the file's content.
    const qsizetype cut = reply.indexOf("last line");
    struct Case { const char *what; QByteArray bytes; };
    const Case cases[] = {
        {"closed inside the attachment", reply.left(cut)},
        {"shorter than its Content-Length",
         QByteArray(reply.left(headEnd - 2)).replace("Connection: close", "Content-Length: 5000") + "\r\n"
             + reply.mid(headEnd)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QByteArray bytes = c.bytes;
        // The handler keeps its own copy of the case's bytes.
        TFakeHttpServer server([bytes](const THttpRequest &, TFakeConnection &conn) { conn.Send(bytes); });
        QTemporaryDir dir, cache;
        const QString target = dir.filePath(QStringLiteral("target.txt"));
        WriteFile(target, "the old contents");

        TSOAPAttachment mine;
        mine.SetCacheFolder(cache.path());
        TSOAPAttachment *p = &mine;
        AnsiString params = Digits;
        const QString message = MessageOf([&] { GetITavelo(false, server.Url())->CommandAttachmentTVLO(params, p); });
        EXPECT_NE(message, QStringLiteral("<no exception>"));
        // A cut download leaves nothing to save, so SaveToFile fails and the old target stays.
        EXPECT_FALSE(mine.SaveToFile(target)) << "nothing was received";
        EXPECT_EQ(ReadFile(target), QByteArray("the old contents"));
        EXPECT_TRUE(Entries(cache.path()).isEmpty());
    }
}

// A call that receives a file fails with the same messages as the others; whatever part of a
// file had arrived is removed, and the caller's object is left as it was.
TEST(WSDLTavelo, DownloadFaults)
{
    const QByteArray reply = Fixture(QStringLiteral("reply-multipart.http"));
    const QByteArray fault = Fixture(QStringLiteral("fault.xml"));
    // A 500 reply in multipart form whose first part is a file and whose root part is the fault.
    // The call must report the fault and keep no part of the file.
    const QByteArray faultWithFile =
        "HTTP/1.1 500 Internal Server Error\r\nContent-Type: multipart/related; boundary=\"b\"; start=\"<r>\"\r\n"
        "Connection: close\r\n\r\n"
        "--b\r\nContent-ID: <attachment1>\r\n\r\nbytes of a file\r\n"
        "--b\r\nContent-Type: text/xml\r\nContent-ID: <r>\r\n\r\n" + fault + "\r\n--b--\r\n";
    const QString refused = QStringLiteral("Errore di comunicazione con il server: connessione rifiutata");
    const auto answer = [](QByteArray bytes) {
        return [bytes](const THttpRequest &, TFakeConnection &c) { c.Send(bytes); };
    };
    struct Case
    {
        const char *what;
        TFakeHttpServer::Handler handler;  // none: nothing listens
        QString message;                   // exact, or a prefix when it ends with "*"
    };
    const Case cases[] = {
        {"service not running", nullptr, refused},
        {"HTTP 500 with a SOAP Fault", answer(HttpResponse(500, "text/xml", fault, "Internal Server Error")),
         QStringLiteral("Richiesta non valida: codice d'integrit\u00e0 <errato> & rifiutato")},
        {"a fault that carries a file", answer(faultWithFile),
         QStringLiteral("Richiesta non valida: codice d'integrit\u00e0 <errato> & rifiutato")},
        {"HTTP 404 without SOAP", answer(HttpResponse(404, "text/html", "<html></html>", "Not Found")),
         QStringLiteral("Errore HTTP 404 Not Found")},
        // Followed, the redirect would end on a closed port.
        {"a redirect",
         answer("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + QByteArray::number(TFakeHttpServer::ClosedPort())
                + "/x\r\nContent-Length: 0\r\n\r\n"),
         QStringLiteral("Errore HTTP 302 Found")},
        {"connection closed without a reply", [](const THttpRequest &, TFakeConnection &) {},
         QStringLiteral("Errore di comunicazione con il server: il server ha chiuso la connessione")},
        {"the reply stalls inside the file",
         [cut = reply.left(reply.indexOf("last line"))](const THttpRequest &, TFakeConnection &c) {
             c.Send(cut);
             c.Wait(20000);
         },
         TimedOut},
        {"a reply that names no file it holds", answer(QByteArray(reply).replace("<file-7@tavelo>", "<other>")),
         QStringLiteral("Risposta del server non valida: manca l'allegato*")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Only the stalling case runs with the one-second limit.
        TimeoutGuard timeout(InactivityLimitFor(c.message));
        QString url;
        const auto server = ServerFor(c.handler, url);
        QTemporaryDir cache;
        TSOAPAttachment mine;
        mine.SetCacheFolder(cache.path());
        TSOAPAttachment *p = &mine;
        AnsiString params = Digits;
        ExpectMessage(MessageOf([&] { GetITavelo(false, url)->CommandAttachmentTVLO(params, p); }), c.message);
        EXPECT_EQ(params, Digits) << "a failed call leaves aParams as it was";
        EXPECT_EQ(p, &mine);
        // On every failure the caller's object holds no content, and its cache folder is empty.
        EXPECT_FALSE(mine.HasContent());
        // On failure the message lists whatever the cache folder still holds.
        EXPECT_TRUE(Entries(cache.path()).isEmpty()) << Entries(cache.path()).join(u' ').toStdString();
    }

    // A proxy named in the environment is not used: the call goes straight to the service.
    TFakeHttpServer server(answer(reply));
    // The proxy address is the closed port, so any call routed through it would fail with a
    // refused connection.
    const QByteArray proxy = "http://127.0.0.1:" + QByteArray::number(TFakeHttpServer::ClosedPort());
    const char *names[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
    for (const char *name : names)
        qputenv(name, proxy);
    TSOAPAttachment *received = nullptr;
    AnsiString params = Digits;
    const QString message = MessageOf([&] { GetITavelo(false, server.Url())->CommandAttachmentTVLO(params, received); });
    // The variables are removed right after the call, so later tests run without them whatever the
    // outcome.
    for (const char *name : names)
        qunsetenv(name);
    // The proxy made the attachment; owning it here frees it at the end.
    std::unique_ptr<TSOAPAttachment> owned(received);
    EXPECT_EQ(message, QStringLiteral("<no exception>"));
    EXPECT_EQ(params, QStringLiteral("7788"));
}

TEST(WSDLTavelo, NoHandlerOfTheCallerRunsDuringACall)
{
    TFakeHttpServer server([](const THttpRequest &, TFakeConnection &c) {
        // The reply comes after 400 ms, long enough for about forty ticks of a 10 ms timer that
        // ran during the call.
        c.Wait(400);
        c.Send(HttpResponse(200, "text/xml", Fixture(QStringLiteral("reply-CommandTVLO-NS1.xml"))));
    });
    int ticks = 0;
    QTimer timer;
    timer.setInterval(10);
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start();
    AnsiString params = Digits;
    EXPECT_TRUE(GetITavelo(false, server.Url())->CommandTVLO(params));
    // No tick during the call shows that the call did not run the caller's event loop.
    EXPECT_EQ(ticks, 0);

    QElapsedTimer clock;
    clock.start();
    // Runs the event loop for up to 5 s, until the timer fires at least once.
    while (ticks == 0 && clock.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_GT(ticks, 0) << "the timer runs again once the call is over";
}

TEST(WSDLTavelo, SaveToFileOnThisAndAnotherFileSystem)
{
    TFakeHttpServer server([](const THttpRequest &, TFakeConnection &c) {
        c.Send(Fixture(QStringLiteral("reply-multipart.http")));
    });
    QTemporaryDir dir, sameCache;
    QStringList caches{sameCache.path()};
    // A cache on another file system makes the save copy instead of rename.
    std::unique_ptr<QTemporaryDir> shm;
    // A cache in /dev/shm is tried only where that folder exists and is writable. Elsewhere only
    // the same-file-system case runs.
    if (QFileInfo(QStringLiteral("/dev/shm")).isWritable()) {
        shm = std::make_unique<QTemporaryDir>(QStringLiteral("/dev/shm/tavelo-test-XXXXXX"));
        if (shm->isValid())
            caches << shm->path();
    }
    // umask can only be read by setting it, so it is set to 0 and restored at once to its old
    // value.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    for (const QString &cache : caches) {
        for (const bool existing : {true, false}) {
            SCOPED_TRACE((cache + (existing ? " existing" : " new")).toStdString());
            const QString target = dir.filePath(QStringLiteral("t%1.txt").arg(existing));
            // Removing the target first makes the "new" case start without a file.
            QFile::remove(target);
            if (existing) {
                WriteFile(target, "old");
                // The existing target gets 0640, so its mode can be told apart from both the umask
                // default and 0600.
                QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
            }
            TSOAPAttachment a;
            a.SetCacheFolder(cache);
            TSOAPAttachment *p = &a;
            AnsiString params = Digits;
            ASSERT_TRUE(GetITavelo(false, server.Url())->CommandAttachmentTVLO(params, p));
            ASSERT_TRUE(a.SaveToFile(target));
            EXPECT_TRUE(ReadFile(target).startsWith("first line"));
            struct stat st;
            ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &st), 0);
            // An existing target keeps its 0640. A new one gets 0666 less the umask: with umask
            // 022 that is 0644.
            EXPECT_EQ(st.st_mode & 0777, existing ? 0640u : (0666u & ~mask)) << "not the temporary file's 0600";
            // After the save, Release leaves the cache folder empty and the target in place,
            // whether the save renamed or copied the file.
            a.Release();
            EXPECT_TRUE(Entries(cache).isEmpty());
            EXPECT_TRUE(QFile::exists(target));
        }
    }
}
