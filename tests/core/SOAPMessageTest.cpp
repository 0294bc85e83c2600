// The SOAP messages of the proxy against hand-written texts: the requests it writes, the
// replies it reads (other prefixes, with and without xsi:type, a fault, a multipart reply with
// the attachment first and an odd boundary), and the bodies it must refuse.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <vector>

#include "SOAPMessage.h"
#include "WSDLTavelo.h"

namespace {

// Reads a file from the soap folder of TAVELO_FIXTURES; if it cannot be opened, the test records a
// failure and the empty result usually fails the comparison that follows.
QByteArray Fixture(const QString &name)
{
    QFile f(QStringLiteral(TAVELO_FIXTURES "/soap/") + name);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << name.toStdString();
    return f.readAll();
}

// The multipart fixture split into its Content-Type header and its body.
void MultipartFixture(QByteArray &contentType, QByteArray &body)
{
    const QByteArray all = Fixture(QStringLiteral("reply-multipart.http"));
    // The headers end at the first blank line, and the body starts four bytes after it, past the
    // "\r\n\r\n" itself.
    const qsizetype end = all.indexOf("\r\n\r\n");
    body = all.mid(end + 4);
    // Lines are split on '\n' alone, so each keeps its '\r', which trimmed() removes; mid(13)
    // skips the 13 characters of "content-type:". If the header appears twice, the later line
    // wins.
    for (const QByteArray &line : all.left(end).split('\n'))
        if (line.toLower().startsWith("content-type:"))
            contentType = line.mid(13).trimmed();
}

// The bytes the attachment part must hold: boundary look-alikes not at a line start, cut short, or
// with a space after the dashes must not end the part. The last line has no line end, because the
// CRLF before the real delimiter belongs to the delimiter.
const QByteArray MultipartAttachment =
    "first line --=_odd boundary'(+_,-./:=?) not after a line end\r\n"
    "\r\n--=_odd boundary'(+_ cut short\r\n"
    "\r\n-- =_odd boundary'(+_,-./:=?)\r\nlast line, no line end";

} // namespace

TEST(SOAPMessage, RequestsMatchTheAgreedLayout)
{
    const QString ns = QString::fromLatin1(ITaveloNamespace);
    const AnsiString digits = "30471182905566";
    // The comparison is byte for byte, so any change of whitespace, prefix or attribute order in
    // the writer breaks it.
    EXPECT_EQ(SOAPRequestEnvelope(ns, QStringLiteral("CommandTVLO"), digits, false, QString()),
              Fixture(QStringLiteral("request-CommandTVLO.xml")));
    // With the attachment flag and an href the request is the upload form; with the flag and an
    // empty href it is the nil form below.
    EXPECT_EQ(SOAPRequestEnvelope(ns, QStringLiteral("CommandAttachmentTVLO"), digits, true, QStringLiteral("cid:attachment1")),
              Fixture(QStringLiteral("request-CommandAttachmentTVLO-upload.xml")));
    EXPECT_EQ(SOAPRequestEnvelope(ns, QStringLiteral("CommandAttachmentTVLO"), digits, true, QString()),
              Fixture(QStringLiteral("request-CommandAttachmentTVLO-nil.xml")));
    // The SOAP action joins "urn:TaveloImpl-ITavelo", '#' and the operation name.
    EXPECT_EQ(ITaveloSOAPActionOf(QStringLiteral("CommandTVLO")), QStringLiteral("urn:TaveloImpl-ITavelo#CommandTVLO"));

    // Whatever the text of the code page, it comes back as it went.
    const AnsiString odd = ToAnsi(QStringLiteral("a<b>&c\"d' \u00e8\u20ac\r\nx\ry"));
    TSOAPResponse r;
    QString error;
    // A request is turned into a reply by renaming the element to XResponse and adding the return
    // element that the reader requires before aParams.
    QByteArray xml = SOAPRequestEnvelope(ns, QStringLiteral("X"), odd, false, QString());
    xml.replace("NS1:X", "NS1:XResponse").replace("<aParams", "<return>1</return><aParams");
    // For the text to come back whole, the writer must escape the markup characters and quotes,
    // and also the lone CR, since the reader turns a raw CRLF into LF (see the "55\r\n66" case
    // below).
    ASSERT_TRUE(SOAPReadResponse(xml, QStringLiteral("X"), r, error)) << error.toStdString();
    EXPECT_EQ(r.aParams, odd);
}

TEST(SOAPMessage, ReadsReplyFixtures)
{
    struct Case { const char *file; const char *operation; bool fault; bool ret; const char *params; const char *href; };
    // The notype fixture keeps the newline and spaces before its digits, so aParams is never
    // trimmed; the fault gives Return false and empty params.
    const Case cases[] = {
        {"reply-CommandTVLO-NS1.xml", "CommandTVLO", false, true, "98127364500012", ""},
        {"reply-CommandTVLO-soap-notype.xml", "CommandTVLO", false, true, "\n        00110022", ""},
        {"reply-CommandTVLO-noprefix.xml", "CommandTVLO", false, false, "445566", ""},
        {"reply-CommandAttachmentTVLO-nil.xml", "CommandAttachmentTVLO", false, false, "5550", ""},
        {"fault.xml", "CommandTVLO", true, false, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        TSOAPResponse r;
        QString error;
        // A fault still counts as a reply that was read: the call returns true and only IsFault
        // tells it apart.
        ASSERT_TRUE(SOAPReadResponse(Fixture(QString::fromLatin1(c.file)), QString::fromLatin1(c.operation), r, error))
            << error.toStdString();
        EXPECT_EQ(r.IsFault, c.fault);
        EXPECT_EQ(r.Return, c.ret);
        EXPECT_EQ(r.aParams, AnsiString(c.params));
        EXPECT_EQ(r.AttachmentHref, QString::fromLatin1(c.href));
    }
    TSOAPResponse r;
    QString error;
    ASSERT_TRUE(SOAPReadResponse(Fixture(QStringLiteral("fault.xml")), QStringLiteral("CommandTVLO"), r, error));
    // The expected text holds <, > and & as plain characters, so the reader gives the string
    // decoded.
    EXPECT_EQ(r.FaultString, QStringLiteral("Richiesta non valida: codice d'integrit\u00e0 <errato> & rifiutato"));
    EXPECT_EQ(r.FaultCode, QStringLiteral("SOAP-ENV:Server"));
}

// The params text is that of the aParams element that the reader takes (the last), whatever
// else in the reply looks like one, and reads as the XML says (entities, line ends, nil).
TEST(SOAPMessage, ParamsTextIsTheElementsOwn)
{
    const QByteArray good = Fixture(QStringLiteral("reply-CommandTVLO-NS1.xml"));
    // The exact aParams element of the fixture: a case with an empty before replaces it, and any
    // other case inserts its replacement in front of the before text.
    const QByteArray tag = "<aParams xsi:type=\"xsd:string\">98127364500012</aParams>";
    struct Case { QByteArray before; QByteArray replacement; const char *params; };
    // The rules traced: comments and CDATA hold no element; a second aParams placed before the
    // response's end tag wins ("333"); xsi:nil gives empty even with content; CRLF becomes LF;
    // &amp; gives & and &#57; gives 9; blanks and tabs stay.
    const Case cases[] = {
        {"", "<aParams>98127364500012</aParams>", "98127364500012"},                            // no attributes
        {"<SOAP-ENV:Body", "<!-- <aParams>111</aParams> -->", "98127364500012"},                // in a comment
        {"<return", "<x><![CDATA[<aParams>222</aParams>]]></x>", "98127364500012"},             // in CDATA
        {"</NS1:CommandTVLOResponse>", "<aParams>333</aParams>", "333"},                        // a second one
        {"", "<aParams xsi:nil=\"true\">444</aParams>", ""},
        {"", "<aParams>55\r\n66</aParams>", "55\n66"},
        {"", "<aParams>7&amp;8&#57;</aParams>", "7&89"},
        {"", "<aParams>TaveloPlainParamsMarker</aParams>", "TaveloPlainParamsMarker"},
        {"", "<aParams>12 34\t</aParams>", "12 34\t"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.replacement.toStdString());
        QByteArray xml = good;
        if (c.before.isEmpty())
            xml.replace(tag, c.replacement);
        else
            xml.replace(c.before, c.replacement + c.before);
        TSOAPResponse r;
        QString error;
        ASSERT_TRUE(SOAPReadResponse(xml, QStringLiteral("CommandTVLO"), r, error)) << error.toStdString();
        EXPECT_EQ(r.aParams, AnsiString(c.params));
        // Every case keeps the fixture's return element, so Return stays true.
        EXPECT_TRUE(r.Return);
    }
}

// Replies that differ only in their digits share a frame, which is read once: each still gets
// its own digits, and a frame that differs anywhere else, its own reading.
TEST(SOAPMessage, RepliesOfOneFrameKeepTheirOwnValues)
{
    const QByteArray good = Fixture(QStringLiteral("reply-CommandTVLO-NS1.xml"));
    QByteArray other = good;
    other.replace(">98127364500012<", ">5566<");
    QByteArray refused = other;
    refused.replace(">true<", ">false<");
    struct Case { const QByteArray *xml; bool ret; const char *params; };
    // The last case repeats the first after two others, so a cached frame that kept the digits of
    // an earlier reply would show here; the refused reply changes only the boolean and so needs a
    // frame of its own.
    const Case cases[] = {{&good, true, "98127364500012"}, {&other, true, "5566"}, {&refused, false, "5566"},
                          {&good, true, "98127364500012"}};
    for (const Case &c : cases) {
        TSOAPResponse r;
        QString error;
        ASSERT_TRUE(SOAPReadResponse(*c.xml, QStringLiteral("CommandTVLO"), r, error)) << error.toStdString();
        EXPECT_EQ(r.Return, c.ret);
        EXPECT_EQ(r.aParams, AnsiString(c.params));
    }
}

TEST(SOAPMessage, RefusesWhatIsNotAReplyOfTheOperation)
{
    const QByteArray good = Fixture(QStringLiteral("reply-CommandTVLO-NS1.xml"));
    QByteArray noReturn = good;
    noReturn.replace("<return xsi:type=\"xsd:boolean\">true</return>", "");
    QByteArray badBool = good;
    badBool.replace(">true<", ">yes<");
    QByteArray nested = good;
    nested.replace(">98127364500012<", "><b>1</b><");
    QByteArray dtd = good;
    dtd.replace("<SOAP-ENV:Envelope", "<!DOCTYPE x [<!ENTITY a \"1\">]><SOAP-ENV:Envelope");
    // The cases in order: an empty body, HTML, plain text, a reply cut by 20 bytes, a second
    // element after the root, no return element, a boolean written "yes", markup inside aParams,
    // and a DTD that declares an entity.
    const QByteArray cases[] = {
        "",
        "<html><body>Service unavailable</body></html>",
        "not xml at all",
        good.left(good.size() - 20),  // cut
        good + "<trailing/>",
        noReturn,
        badBool,
        nested,
        dtd,
    };
    for (const QByteArray &xml : cases) {
        SCOPED_TRACE(xml.left(80).toStdString());
        TSOAPResponse r;
        QString error;
        EXPECT_FALSE(SOAPReadResponse(xml, QStringLiteral("CommandTVLO"), r, error));
        // Each refusal must also explain itself in error.
        EXPECT_FALSE(error.isEmpty());
    }
    TSOAPResponse r;
    QString error;
    // A well-formed reply is still refused when its response element belongs to another operation
    // than the one asked.
    EXPECT_FALSE(SOAPReadResponse(good, QStringLiteral("CommandAttachmentTVLO"), r, error)) << "the response of another operation";
}

TEST(SOAPMessage, MultipartReplyInAnyChunking)
{
    QByteArray contentType, body;
    MultipartFixture(contentType, body);
    // Pieces of 1, 7 and 64 bytes and the whole body; the last piece of each run may be shorter.
    for (const qsizetype chunk : {qsizetype(1), qsizetype(7), qsizetype(64), body.size()}) {
        SCOPED_TRACE(chunk);
        QTemporaryDir folder;
        QString file;
        {
            // The reader takes the boundary and the start part from the Content-Type value, and
            // writes the parts to files in the given folder.
            TSOAPReplyReader reader(contentType, folder.path());
            for (qsizetype at = 0; at < body.size(); at += chunk)
                ASSERT_TRUE(reader.Feed(body.mid(at, chunk))) << reader.Error().toStdString();
            ASSERT_TRUE(reader.Finish()) << reader.Error().toStdString();
            ASSERT_TRUE(reader.IsMultipart());

            TSOAPResponse r;
            QString error;
            // Envelope() gives the XML of the start part, which is read like any single-part
            // reply.
            ASSERT_TRUE(SOAPReadResponse(reader.Envelope(), QStringLiteral("CommandAttachmentTVLO"), r, error))
                << error.toStdString();
            EXPECT_TRUE(r.Return);
            EXPECT_EQ(r.aParams, "7788");
            // The part is looked up by the content id that SOAPContentIdOfHref derives from the
            // href in the envelope.
            const TSOAPReceivedPart part = reader.TakePart(SOAPContentIdOfHref(r.AttachmentHref));
            ASSERT_FALSE(part.FileName.isEmpty());
            EXPECT_EQ(part.ContentType, QByteArray("application/octet-stream"));
            file = part.FileName;
            QFile f(file);
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            EXPECT_EQ(f.readAll(), MultipartAttachment);
        }
        // The reader is gone by this point, yet the taken file must remain; the test deletes it
        // itself.
        EXPECT_TRUE(QFile::exists(file)) << "a part that was taken belongs to the caller";
        QFile::remove(file);
    }
}

// A part of some megabytes fed in pieces of the sizes the transports hand over (libcurl's
// 16 KB, Qt's 256 KB) and mixed with small and odd ones: small pieces are gathered before they
// are written and large ones go at once, and the file must still hold the bytes in order.
TEST(SOAPMessage, LargePartComesOutWholeWhateverThePieces)
{
    // The start parameter names part "<r>", the XML root, and part "<f>" carries the large
    // content.
    const QByteArray type = "multipart/related; start=\"<r>\"; boundary=\"b\"";
    QByteArray content(3 * 1024 * 1024 + 11, Qt::Uninitialized);
    for (qsizetype i = 0; i < content.size(); ++i)
        content[i] = char((i * 7919) >> 8);
    const QByteArray body = "--b\r\nContent-Type: text/xml\r\nContent-ID: <r>\r\n\r\n<x/>\r\n"
                            "--b\r\nContent-ID: <f>\r\n\r\n" + content + "\r\n--b--\r\n";
    const std::vector<std::vector<qsizetype>> patterns = {
        {16 * 1024}, {256 * 1024}, {16 * 1024, 300 * 1024, 3, 64 * 1024 - 1, 64 * 1024, 200 * 1024}};
    for (const auto &sizes : patterns) {
        SCOPED_TRACE(sizes.size());
        QTemporaryDir folder;
        TSOAPReplyReader reader(type, folder.path());
        qsizetype at = 0;
        for (size_t k = 0; at < body.size(); ++k) {
            // The sizes cycle through the pattern. The last piece is clamped by qMin, and at may
            // run past the end, which ends the loop.
            const qsizetype n = sizes[k % sizes.size()];
            ASSERT_TRUE(reader.Feed(body.constData() + at, qMin(n, body.size() - at))) << reader.Error().toStdString();
            at += n;
        }
        ASSERT_TRUE(reader.Finish()) << reader.Error().toStdString();
        const TSOAPReceivedPart part = reader.TakePart(QStringLiteral("f"));
        QFile f(part.FileName);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_TRUE(f.readAll() == content);
        f.remove();
    }
}

// Every cut of the body into three reads, the middle one shorter than a delimiter: a
// delimiter split across reads, or a near miss of one, must come out the same as in one read.
TEST(SOAPMessage, MultipartReplyCutAtEveryPlace)
{
    QByteArray contentType, body;
    MultipartFixture(contentType, body);
    // One folder serves every cut, and each part file is removed at the end of its iteration, so
    // files from earlier cuts do not pile up.
    QTemporaryDir folder;
    for (qsizetype cut = 0; cut < body.size(); ++cut) {
        TSOAPReplyReader reader(contentType, folder.path());
        // Near the end, the middle read is shorter than 3 bytes and the last one is empty, so an
        // empty Feed must be accepted.
        const bool fed = reader.Feed(body.left(cut)) && reader.Feed(body.mid(cut, 3)) && reader.Feed(body.mid(cut + 3));
        ASSERT_TRUE(fed && reader.Finish()) << "cut at " << cut << ": " << reader.Error().toStdString();
        TSOAPResponse r;
        QString error;
        ASSERT_TRUE(SOAPReadResponse(reader.Envelope(), QStringLiteral("CommandAttachmentTVLO"), r, error)) << cut;
        const TSOAPReceivedPart part = reader.TakePart(SOAPContentIdOfHref(r.AttachmentHref));
        QFile f(part.FileName);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << cut;
        ASSERT_EQ(f.readAll(), MultipartAttachment) << "cut at " << cut;
        f.remove();
    }
}

TEST(SOAPMessage, MultipartBodiesThatAreRefused)
{
    QByteArray contentType, body;
    MultipartFixture(contentType, body);
    // Where the closing delimiter starts; body.left(close) keeps everything before it.
    const qsizetype close = body.lastIndexOf("--=_odd boundary'(+_,-./:=?)--");
    QByteArray base64 = body;
    base64.replace("Content-Transfer-Encoding: binary", "Content-Transfer-Encoding: base64");
    QByteArray garbage = body;
    // The two blanks after the first delimiter become "xx", bytes other than padding before the
    // line end.
    garbage.replace("?)  \r\n", "?)xx\r\n");
    QByteArray unclosed = body;
    // The closing delimiter loses its trailing "--", so the body never ends.
    unclosed.replace("?)--\r\n", "?)\r\n");
    QByteArray otherRoot = contentType;
    // The start parameter then names a part the body does not hold.
    otherRoot.replace("<soap-root>", "<elsewhere>");
    struct Case { const char *what; QByteArray type; QByteArray body; };
    const Case cases[] = {
        {"cut inside the attachment", contentType, body.left(body.indexOf("last line"))},
        {"cut before the closing delimiter", contentType, body.left(close)},
        {"no closing delimiter", contentType, unclosed},
        {"unsupported transfer encoding", contentType, base64},
        {"no boundary parameter", "multipart/related; type=\"text/xml\"", body},
        {"the start part is missing", otherRoot, body},
        {"garbage after a delimiter", contentType, garbage},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir folder;
        {
            TSOAPReplyReader reader(c.type, folder.path());
            const bool fed = reader.Feed(c.body);
            // The failure may come from Feed or from Finish; the only rule is that they do not
            // both succeed.
            EXPECT_FALSE(fed && reader.Finish());
            EXPECT_FALSE(reader.Error().isEmpty());
        }
        // The reader is destroyed by now, so any part file that a failed read wrote must already
        // be gone from the folder.
        EXPECT_TRUE(QDir(folder.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden).isEmpty())
            << "no part file is left behind";
    }
}

// The limits on the padding after a delimiter and on a part's headers hold at the same length
// whether the body comes whole or cut where the line end has half arrived.
TEST(SOAPMessage, MultipartLimitsHoldWhateverTheChunking)
{
    QByteArray contentType, body;
    MultipartFixture(contentType, body);
    const QByteArray firstDelimiter = "?)  \r\n";
    // paddingAt is just past "?)", where the blanks begin; headersAt is 4 bytes further on, past
    // the blanks and the CRLF. For example, a delimiter found at 100 gives 102 and 104.
    const qsizetype paddingAt = body.indexOf(firstDelimiter) + 2;
    const qsizetype headersAt = paddingAt + firstDelimiter.size() - 2;
    const qsizetype headersLength = body.indexOf("\r\n\r\n", headersAt) - headersAt;
    auto padded = [&](qsizetype spaces) {
        QByteArray b = body;
        return b.replace(firstDelimiter, "?)" + QByteArray(spaces, ' ') + "\r\n");
    };
    // A first header line that brings the headers to that length.
    auto longHeaders = [&](qsizetype length) {
        QByteArray b = body;
        // "X-Pad: " plus the x's plus CRLF is length - headersLength - 9 + 9 bytes, which brings
        // the header block to exactly length.
        return b.insert(headersAt, "X-Pad: " + QByteArray(length - headersLength - 9, 'x') + "\r\n");
    };
    struct Case { const char *what; QByteArray body; qsizetype cut; bool ok; };
    // Each cut lands between the CR and the LF: padding of n blanks ends at paddingAt + n, and
    // headers of length L end at headersAt + L, so the first read stops one byte later. 1024
    // blanks and 65536 header bytes pass; one more fails.
    const Case cases[] = {
        {"padding at the limit", padded(1024), paddingAt + 1024 + 1, true},
        {"padding beyond it", padded(1025), paddingAt + 1025 + 1, false},
        {"headers at the limit", longHeaders(64 * 1024), headersAt + 64 * 1024 + 1, true},
        {"headers beyond it", longHeaders(64 * 1024 + 1), headersAt + 64 * 1024 + 2, false},
    };
    for (const Case &c : cases) {
        for (const bool whole : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.what << (whole ? ", whole" : ", cut"));
            QTemporaryDir folder;
            TSOAPReplyReader reader(contentType, folder.path());
            const bool fed = whole ? reader.Feed(c.body) : reader.Feed(c.body.left(c.cut)) && reader.Feed(c.body.mid(c.cut));
            EXPECT_EQ(fed && reader.Finish(), c.ok) << reader.Error().toStdString();
        }
    }
}
