// The SOAP layer of the stand-in service over HTTP: hand-written requests, requests it cannot
// read, the upload limit, and files sent back as attachments.
#include <QDir>
#include <QFile>

#include "ServiceTestSupport.h"
#include "SoapWire.h"

using namespace servicetest;

namespace {

// Reads the named file from the service folder under the TAVELO_FIXTURES directory. A file that
// cannot be opened fails the current test with its name, but the function still returns what
// readAll gives on a closed file: an empty array.
QByteArray fixture(const QString &Name)
{
    QFile f(QStringLiteral(TAVELO_FIXTURES "/service/") + Name);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << Name.toStdString();
    return f.readAll();
}

// Every byte value, over and over, up to Size.
QByteArray allBytes(qsizetype Size)
{
    // Qt::Uninitialized skips filling because every byte is written below. For example, Size 258
    // gives the values 0 through 255 and then 0 and 1.
    QByteArray b(Size, Qt::Uninitialized);
    for (qsizetype i = 0; i < Size; ++i)
        b[i] = char(i % 256);
    return b;
}

// Each test here runs the base setup and then starts the service at once with the default Options.
// Tests that must change Options first use SoapLimits instead.
class SoapWire : public ServiceFixture
{
protected:
    void SetUp() override
    {
        // The base SetUp has to run first because it fills the data folder, key and ports that
        // StartService hands to the service thread.
        ServiceFixture::SetUp();
        StartService();
    }

    // Attachments the service receives land in this folder. The tests expect it to hold no files
    // once the requests are answered.
    QString IncomingFolder() const { return QDir(Options.DataDir).filePath(QStringLiteral("incoming")); }
};

// Posts requests written by hand instead of built by RequestEnvelope, so the service's reader also
// meets prefixes, a default namespace and a part order that the helper never produces.
TEST_F(SoapWire, AcceptsHandWrittenRequests)
{
    struct TCase
    {
        const char *File;
        QByteArray ContentType;
        QString ReplyElement;
    };
    // ReplyElement is the local name the reply must use. The multipart fixture is answered by the
    // attachment operation even though PostSoap sends its default CommandTVLO SOAPAction.
    const TCase cases[] = {
        {"request-soap-prefix.xml", "text/xml; charset=utf-8", QStringLiteral("CommandTVLOResponse")},
        {"request-default-namespace.xml", "text/xml", QStringLiteral("CommandTVLOResponse")},
        // The attachment part comes first; "start" names the root part.
        {"request-multipart.txt",
         "multipart/related; type=\"text/xml\"; start=\"<envelope@client>\"; boundary=\"=_Tavelo.Part_7f3a\"",
         QStringLiteral("CommandAttachmentTVLOResponse")},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.File);
        QByteArray body = fixture(QString::fromLatin1(c.File));
        // The fixtures keep the placeholder $APARAMS$ where the command text goes. That text is
        // sealed here with the key in force, so the fixtures hold no sealed digits of their own.
        body.replace("$APARAMS$", CommandToXMLText(Command(ecIsAlive)));
        const THttpResult http = PostSoap(body, c.ContentType);
        // ASSERT ends the test at the first case with a bad status, so the envelope of an error
        // page is never parsed.
        ASSERT_EQ(http.Status, 200) << http.Body.toStdString();
        EXPECT_TRUE(http.ContentType.startsWith("text/xml"));
        const TSoapReply soap = ReadReplyEnvelope(http.Body);
        EXPECT_EQ(soap.Operation, c.ReplyElement);
        EXPECT_TRUE(soap.Return);
        TCommandTVLO reply;
        // ReadCommand can throw on digits it cannot read, and ASSERT_NO_THROW turns that into a
        // failure that names the case through SCOPED_TRACE.
        ASSERT_NO_THROW(ReadCommand(reply, soap.Params));
        EXPECT_EQ(reply.Command, ecIsAlive);
        EXPECT_TRUE(reply.TiqResult);
    }
    // The received attachment does not stay behind.
    EXPECT_TRUE(QDir(IncomingFolder()).isEmpty(QDir::Files));
}

TEST_F(SoapWire, UnreadableRequestsGetFaults)
{
    // good is sealed under TestKey. The same command is then sealed under another key into
    // otherKey, and the key is set back to TestKey so that every later sealing matches the key the
    // service was started with.
    const AnsiString good = CommandToXMLText(Command(ecIsAlive));
    SetIntegrityKey(QStringLiteral("FFEEDDCCBBAA99887766554433221100"));
    const AnsiString otherKey = CommandToXMLText(Command(ecIsAlive));
    SetIntegrityKey(TestKey);
    AnsiString tampered = good;
    // Swaps the character at position 10 between '1' and '2', so tampered differs from good in
    // exactly one place and is still all digits.
    tampered[10] = tampered[10] == '1' ? '2' : '1';

    struct TCase
    {
        const char *Name;
        QByteArray Body;
        QByteArray ContentType;
        const char *FaultPart; // a part of the fault string
    };
    const QByteArray xml = "text/xml; charset=utf-8";
    // Every body must come back as HTTP 500 with a fault whose string contains FaultPart. The
    // empty FaultPart of "tampered digits" only asks for a non-empty fault string, because
    // contains("") is always true. "no aParams" renames the element in a built envelope, and
    // "attachment not in the message" names a cid that no part carries.
    const TCase cases[] = {
        {"empty body", "", xml, "envelope SOAP"},
        {"plain text", "ciao", xml, "envelope SOAP"},
        {"html page", "<html><body>ciao</body></html>", xml, "envelope SOAP"},
        {"broken xml", "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"x\"><SOAP-ENV:Body>", xml, "XML non leggibile"},
        {"dtd", "<?xml version=\"1.0\"?><!DOCTYPE e [<!ENTITY a \"aaaa\">]><e/>", xml, "DTD"},
        {"no aParams", RequestEnvelope(QStringLiteral("CommandTVLO"), AnsiString()).replace("aParams", "altro"), xml,
         "aParams"},
        {"unknown operation", RequestEnvelope(QStringLiteral("Altro"), good), xml, "operazione"},
        {"letters for digits", RequestEnvelope(QStringLiteral("CommandTVLO"), "abcd01007"), xml,
         "valid integer"},
        {"sealed with another key", RequestEnvelope(QStringLiteral("CommandTVLO"), otherKey), xml, "Errore di lettura dati"},
        {"tampered digits", RequestEnvelope(QStringLiteral("CommandTVLO"), tampered), xml, ""},
        {"attachment not in the message",
         RequestEnvelope(QStringLiteral("CommandAttachmentTVLO"), good, "<Attachment href=\"cid:attachment1\"/>"), xml,
         "allegato"},
        {"multipart without boundary", "--x\r\n\r\n<a/>\r\n--x--", "multipart/related; type=\"text/xml\"", "boundary"},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Name);
        const THttpResult http = PostSoap(c.Body, c.ContentType);
        // EXPECT instead of ASSERT, so every case is posted even after one fails.
        EXPECT_EQ(http.Status, 500);
        EXPECT_TRUE(http.ContentType.startsWith("text/xml"));
        const TSoapReply soap = ReadReplyEnvelope(http.Body);
        EXPECT_TRUE(soap.IsFault);
        EXPECT_FALSE(soap.FaultString.isEmpty());
        EXPECT_TRUE(soap.FaultString.contains(QString::fromUtf8(c.FaultPart))) << soap.FaultString.toStdString();
    }
    // The service still answers.
    EXPECT_TRUE(Call(Command(ecIsAlive)).TiqResult);
}

// The envelope is read to its end: one left open, a DTD inside it, or anything after it is a
// fault like any other unreadable request; the same request well formed is answered.
TEST_F(SoapWire, EnvelopeIsReadToItsEnd)
{
    struct TCase
    {
        const char *File;
        const char *FaultPart; // empty: answered
    };
    // The first row is the control: the same kind of placeholder fixture, well formed, must be
    // answered. The faults of the other rows therefore come from what their files add or leave
    // out.
    const TCase cases[] = {
        {"request-soap-prefix.xml", ""},
        {"request-no-envelope-end.xml", "XML non leggibile"},
        {"request-dtd-in-body.xml", "DTD"},
        {"request-garbage-after.xml", "XML non leggibile"},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.File);
        QByteArray body = fixture(QString::fromLatin1(c.File));
        body.replace("$APARAMS$", CommandToXMLText(Command(ecIsAlive)));
        const THttpResult http = PostSoap(body, "text/xml; charset=utf-8");
        const TSoapReply soap = ReadReplyEnvelope(http.Body);
        // An empty FaultPart marks the control row. It checks for a normal reply and skips the
        // fault checks.
        if (!*c.FaultPart) {
            EXPECT_EQ(http.Status, 200) << http.Body.toStdString();
            EXPECT_FALSE(soap.IsFault);
            EXPECT_TRUE(soap.Return);
            continue;
        }
        EXPECT_EQ(http.Status, 500) << http.Body.toStdString();
        EXPECT_TRUE(soap.IsFault);
        EXPECT_TRUE(soap.FaultString.contains(QString::fromUtf8(c.FaultPart))) << soap.FaultString.toStdString();
    }
}

TEST_F(SoapWire, FileGoesUpAndComesBackAsAttachment)
{
    // The account is written straight into the database and then logged on through SOAP. The
    // session auth in the log-on reply is what the file commands carry.
    AddUser(QStringLiteral("anna@tavelo.test"), QStringLiteral("segreta"));
    const TAuthInfoTVLO auth = LogOn(QStringLiteral("anna@tavelo.test"), QStringLiteral("segreta"));
    const QString path = QStringLiteral("Tavelo:\\anna@tavelo.test\\dati.bin");
    // 3 * 1024 * 1024 + 17 = 3145745 bytes, which is not a multiple of 256. Every byte value,
    // including CR, LF and '-', appears thousands of times inside the part, so the boundary search
    // has to cope with binary data.
    const QByteArray content = allBytes(3 * 1024 * 1024 + 17);

    TFileProperties props;
    InitFileProperties(props, path);
    props.TipoFile = 255;
    // The Attachment element's href cid:attachment1 points at the part below whose Content-ID is
    // <attachment1>. The file properties travel as the second command parameter.
    const QByteArray envelope = RequestEnvelope(QStringLiteral("CommandAttachmentTVLO"),
                                                CommandToXMLText(Command(ecFilesSaveFile, auth, path,
                                                                         FilePropertiesToXML(props))),
                                                "<Attachment href=\"cid:attachment1\"/>");
    // The root part goes first, with Content-ID <rootpart> to match the start parameter. The file
    // part says binary transfer, and the closing delimiter ends with "--".
    const QByteArray upload = "--B0undary\r\nContent-Type: text/xml; charset=utf-8\r\nContent-ID: <rootpart>\r\n\r\n"
                              + envelope
                              + "\r\n--B0undary\r\nContent-Type: application/octet-stream\r\n"
                                "Content-Transfer-Encoding: binary\r\nContent-ID: <attachment1>\r\n\r\n"
                              + content + "\r\n--B0undary--\r\n";
    // The boundary is given without quotes here, while the hand-written fixture quotes it, so both
    // header forms are read.
    THttpResult http = PostSoap(upload, "multipart/related; type=\"text/xml\"; start=\"<rootpart>\"; boundary=B0undary",
                                "CommandAttachmentTVLO");
    // left(2000) keeps the failure message short if the reply is a long page.
    ASSERT_EQ(http.Status, 200) << http.Body.left(2000).toStdString();
    TCommandTVLO reply;
    ReadCommand(reply, ReadReplyEnvelope(http.Body).Params);
    ASSERT_TRUE(reply.TiqResult) << reply.TiqInfo.toStdString();

    // Download: a multipart reply carrying the same bytes.
    http = PostSoap(RequestEnvelope(QStringLiteral("CommandAttachmentTVLO"),
                                    CommandToXMLText(Command(ecFilesOpenFile, auth, path)),
                                    "<Attachment xsi:nil=\"true\"/>"),
                    "text/xml; charset=utf-8", "CommandAttachmentTVLO");
    ASSERT_EQ(http.Status, 200);
    // A reply that carries a file comes as multipart/related. ReadMultipartReply picks the root
    // part by the fixed Content-ID rootpart and the file by the href's cid.
    ASSERT_TRUE(http.ContentType.startsWith("multipart/related")) << http.ContentType.toStdString();
    const TSoapReply soap = ReadMultipartReply(http.ContentType, http.Body);
    EXPECT_EQ(soap.Operation, QStringLiteral("CommandAttachmentTVLOResponse"));
    EXPECT_TRUE(soap.Return);
    ReadCommand(reply, soap.Params);
    EXPECT_TRUE(reply.TiqResult) << reply.TiqInfo.toStdString();
    // The sizes are compared first so that a mismatch reports two lengths. The whole-content check
    // alone would print megabytes.
    EXPECT_EQ(soap.Attachment.size(), content.size());
    EXPECT_TRUE(soap.Attachment == content);

    // A refused download: a plain reply, no attachment.
    http = PostSoap(RequestEnvelope(QStringLiteral("CommandAttachmentTVLO"),
                                    CommandToXMLText(Command(ecFilesOpenFile, auth,
                                                             QStringLiteral("Tavelo:\\anna@tavelo.test\\manca.bin")))),
                    "text/xml; charset=utf-8", "CommandAttachmentTVLO");
    // A download of a file that does not exist is refused inside the command (TiqResult false)
    // with HTTP 200, a plain text/xml reply and no href, rather than with a fault.
    ASSERT_EQ(http.Status, 200);
    EXPECT_TRUE(http.ContentType.startsWith("text/xml"));
    const TSoapReply refused = ReadReplyEnvelope(http.Body);
    EXPECT_TRUE(refused.AttachmentHref.isEmpty());
    ReadCommand(reply, refused.Params);
    EXPECT_FALSE(reply.TiqResult);
    // Neither the upload nor the two downloads may leave a file in the incoming folder.
    EXPECT_TRUE(QDir(IncomingFolder()).isEmpty(QDir::Files));
}

// Has no setup of its own, so each test sets Options before calling StartService itself.
class SoapLimits : public ServiceFixture
{
};

TEST_F(SoapLimits, BodyAboveTheLimitIsRefusedWithAFault)
{
    // The limit is 1024 * 1024 = 1048576 bytes.
    Options.MaxUploadBytes = 1024 * 1024;
    StartService();
    const QByteArray envelope = RequestEnvelope(QStringLiteral("CommandAttachmentTVLO"),
                                                CommandToXMLText(Command(ecIsAlive)), "<Attachment href=\"cid:a\"/>");
    // The message size is FileSize plus the envelope and the part headers. 4 * 1024 * 1024 =
    // 4194304 bytes is well over the limit, and 512 * 1024 = 524288 bytes plus the envelope stays
    // under it.
    const auto message = [&](qsizetype FileSize) {
        return "--b\r\nContent-ID: <r>\r\nContent-Type: text/xml\r\n\r\n" + envelope
               + "\r\n--b\r\nContent-ID: <a>\r\n\r\n" + allBytes(FileSize) + "\r\n--b--\r\n";
    };
    const QByteArray type = "multipart/related; type=\"text/xml\"; start=\"<r>\"; boundary=b";

    THttpResult http = PostSoap(message(4 * 1024 * 1024), type, "CommandAttachmentTVLO");
    EXPECT_EQ(http.Status, 500);
    const TSoapReply soap = ReadReplyEnvelope(http.Body);
    EXPECT_TRUE(soap.IsFault);
    // The fault string must name the size, so this refusal is told apart from the other faults in
    // UnreadableRequestsGetFaults.
    EXPECT_TRUE(soap.FaultString.contains(QStringLiteral("troppo grande"))) << soap.FaultString.toStdString();

    // Below the limit the same message goes through.
    http = PostSoap(message(512 * 1024), type, "CommandAttachmentTVLO");
    EXPECT_EQ(http.Status, 200) << http.Body.left(1000).toStdString();
}

TEST_F(SoapLimits, BenchFileIsStreamedWhole)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("bench.bin"));
    // 9 * 1024 * 1024 + 3 = 9437187 bytes, more than three times the upload test's file.
    const QByteArray content = allBytes(9 * 1024 * 1024 + 3);
    {
        // The inner block closes the QFile, so every byte is on disk before the service is started
        // with BenchFile.
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    Options.BenchFile = file;
    StartService();
    // The port is read from the running service because Options.Port 0 lets the system pick it.
    const THttpResult http = Get(QStringLiteral("http://127.0.0.1:%1/bench/file").arg(Service->Port()));
    ASSERT_EQ(http.Status, 200);
    EXPECT_EQ(http.Body.size(), content.size());
    EXPECT_TRUE(http.Body == content);
}

} // namespace

// The reply's text goes out escaped and in UTF-8, appended after what the envelope already
// holds; a text that grows on the way (every character escaped) keeps all of it.
TEST(SoapWireText, ReplyTextIsEscapedIntoUtf8)
{
    // A lone high surrogate followed by 'x'. The expected bytes are whatever QString::toUtf8 makes
    // of it, so both routines must match Qt's encoder and not a fixed byte string.
    const QString lone = QString(QChar(0xD83D)) + u'x';
    struct TCase
    {
        QString Text;
        QByteArray Bytes;
    };
    // & < > and " are escaped while the apostrophe is kept. CR, LF and TAB become character
    // references, and U+0001 and U+FFFE each become '?'. The last two rows grow on the way: 1000
    // '&' become 5000 bytes, and 300 euro signs plus '<' become 900 + 4 = 904 bytes.
    const TCase cases[] = {
        {QStringLiteral("0123456789"), "0123456789"},
        {QStringLiteral("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e'f"},
        {QStringLiteral("\r\n\t") + QChar(1) + QChar(0xFFFE), "&#13;&#10;&#9;??"},
        {QString::fromUtf8("è€"), "\xC3\xA8\xE2\x82\xAC"},
        {QString::fromUtf8("\xF0\x9F\x98\x80!"), "\xF0\x9F\x98\x80!"},
        {lone, lone.toUtf8()},
        {QString(1000, u'&'), QByteArray("&amp;").repeated(1000)},
        {QString(300, QChar(0x20AC)) + QStringLiteral("<"), QByteArray("\xE2\x82\xAC").repeated(300) + "&lt;"},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Text.left(20).toStdString());
        // out starts non-empty, so the append has to keep the bytes already there.
        QByteArray out = "<aParams>";
        AppendXmlEscapedUtf8(out, c.Text);
        EXPECT_EQ(out, "<aParams>" + c.Bytes);
        // XmlEscaped followed by toUtf8 must give the same bytes as the append, so the two
        // routines agree.
        EXPECT_EQ(XmlEscaped(c.Text).toUtf8(), c.Bytes);
    }
}

// The digits of aParams are taken from the bytes where they are plain text; whatever else the
// element holds gives the text that the XML reader gives.
TEST(SoapWireText, ParamsAsTheXmlReaderGivesThem)
{
    // The head uses the prefixes S and NS1 instead of RequestEnvelope's SOAP-ENV, so the reader
    // goes by namespace and local name.
    const QByteArray head = "<?xml version=\"1.0\"?><S:Envelope xmlns:S=\"http://schemas.xmlsoap.org/soap/envelope/\""
                            " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><S:Body><NS1:CommandTVLO"
                            " xmlns:NS1=\"urn:TaveloImpl-ITavelo\">";
    const QByteArray tail = "</NS1:CommandTVLO></S:Body></S:Envelope>";
    // An entity is decoded and CRLF becomes LF. CDATA is kept as text and a comment is dropped.
    // UTF-8 è comes back as the single byte \xE8 of the code page. With two aParams the last one
    // wins. xsi:nil gives empty text even when the element has content. aParamsX is not taken for
    // aParams.
    const struct
    {
        QByteArray Inside;
        QByteArray Params;
    } cases[] = {
        {"<aParams xsi:type=\"xsd:string\">0123456789</aParams>", "0123456789"},
        {"<aParams>12 ab\tc</aParams>", "12 ab\tc"},
        {"<aParams>12&amp;34</aParams>", "12&34"},
        {"<aParams>12\r\n34</aParams>", "12\n34"},
        {"<aParams><![CDATA[1<2]]></aParams>", "1<2"},
        {"<aParams>12<!-- x -->34</aParams>", "1234"},
        {"<aParams>caff\xC3\xA8</aParams>", "caff\xE8"},
        {"<aParams>11</aParams><aParams>22</aParams>", "22"},
        {"<aParams xsi:nil=\"true\">123</aParams>", ""},
        {"<aParams/>", ""},
        {"<aParams>TaveloPlainParamsMarker</aParams>", "TaveloPlainParamsMarker"},
        {"<aParamsX>1</aParamsX><aParams>2</aParams>", "2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Inside.toStdString());
        TSoapCall call;
        // Every row must parse, and HasParams stays true even for a nil or empty element.
        ASSERT_NO_THROW(call = ReadSoapEnvelope(head + c.Inside + tail));
        EXPECT_TRUE(call.HasParams);
        EXPECT_EQ(call.Params, c.Params);
    }
    // A child element in the text is refused as before.
    EXPECT_THROW(ReadSoapEnvelope(head + "<aParams>12<b/>34</aParams>" + tail), Exception);
}
