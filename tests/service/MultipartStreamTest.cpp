// The service's streaming multipart reader, fed the way a socket hands bytes over: in pieces
// that cut anywhere, a delimiter included.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <map>

#include "SoapRequestBody.h"
#include "SoapWire.h"
#include "SysText.h"

namespace {

// Holds each part's content in memory; the reader writes the part's bytes through Write, and this
// sink appends them in order.
struct TMemorySink : TMimePartSink
{
    QByteArray Bytes;
    void Write(const char *Data, qsizetype Size) override { Bytes.append(Data, Size); }
};

// What one read produced, copied out of the reader; Contents[i] comes from the i-th sink the
// factory made, which the tests compare with Parts[i], and Root stays -1 unless filled from the
// reader.
struct TRead
{
    QList<TMimePart> Parts;
    std::vector<QByteArray> Contents;
    int Root = -1;
};

// Feeds Body in pieces of Piece bytes (0: whole), after a first piece of First bytes.
TRead readInPieces(const QByteArray &ContentType, const QByteArray &Body, qsizetype First, qsizetype Piece)
{
    // Sinks are owned here by unique_ptr so the raw pointers given to the reader stay valid
    // through Finish and until their bytes are copied into the result.
    std::vector<std::unique_ptr<TMemorySink>> sinks;
    // The factory gets a fresh sink for each part the reader asks for, so the order of sinks is
    // the order of parts.
    TMultipartStreamReader reader(ContentType, [&](const TMimePart &) {
        sinks.push_back(std::make_unique<TMemorySink>());
        return sinks.back().get();
    });
    // The first piece is clipped to the body, so First equal to Body.size() feeds everything at
    // once and the loop below never runs, while First 0 feeds an empty piece first.
    reader.Feed(Body.constData(), qMin(First, Body.size()));
    // Piece 0 steps by the whole body, so the rest goes in one call; with a body of 10 bytes,
    // First 3 and Piece 4, the pieces are 0..3, 3..7 and 7..10, the last clipped to 3 bytes.
    for (qsizetype at = First; at < Body.size(); at += Piece > 0 ? Piece : Body.size())
        reader.Feed(Body.constData() + at, qMin(Piece > 0 ? Piece : Body.size(), Body.size() - at));
    reader.Finish();
    TRead r;
    r.Parts = reader.Parts();
    for (const auto &s : sinks)
        r.Contents.push_back(s->Bytes);
    r.Root = reader.Root();
    return r;
}

// The boundary is quoted and the start parameter names the part whose Content-ID is <env>.
const QByteArray kType = "multipart/related; type=\"text/xml\"; start=\"<env>\"; boundary=\"=_b\"";
// Built to trip a reader: a preamble, a first part holding lines that look like a delimiter but
// are not one, a delimiter with trailing spaces, a Content-ID folded onto the next line, a part
// with no headers, and an epilogue that repeats the delimiter after the closing one.
const QByteArray kMessage = "preamble\r\n--=_b\r\nContent-ID: <file>\r\nContent-Type: application/octet-stream\r\n\r\n"
                            "\r\n--=_ almost\r\nx--=_b? no\r\r\n-"
                            "\r\n--=_b  \r\nContent-Type: text/xml\r\nContent-ID:\r\n <env>\r\n\r\n<Envelope/>"
                            "\r\n--=_b\r\n\r\nno headers"
                            "\r\n--=_b--\r\nepilogue --=_b";

TEST(MultipartStream, AnyCuttingGivesTheSameParts)
{
    // The whole body in one call is the reference that every other cutting must match.
    const TRead whole = readInPieces(kType, kMessage, kMessage.size(), 0);
    ASSERT_EQ(whole.Parts.size(), 3);
    EXPECT_EQ(whole.Parts[0].ContentId, "file");
    // The CRLF before each delimiter belongs to the delimiter, not to the content, while the
    // near-delimiter lines stay in the content.
    EXPECT_EQ(whole.Contents[0], "\r\n--=_ almost\r\nx--=_b? no\r\r\n-");
    EXPECT_EQ(whole.Parts[0].Length, whole.Contents[0].size());
    EXPECT_EQ(whole.Parts[1].ContentId, "env"); // folded header
    EXPECT_EQ(whole.Contents[1], "<Envelope/>");
    EXPECT_EQ(whole.Contents[2], "no headers");
    // Root 1 because start="<env>" matches the folded Content-ID of the second part.
    EXPECT_EQ(whole.Root, 1);

    // Every first-piece size from 0 to the whole body, each followed by pieces of 1, 3, 7 or the
    // rest, puts a cut at every position inside every delimiter and header.
    for (qsizetype first = 0; first <= kMessage.size(); ++first)
        for (const qsizetype piece : {qsizetype(1), qsizetype(3), qsizetype(7), kMessage.size()}) {
            SCOPED_TRACE(testing::Message() << "first " << first << ", then " << piece);
            const TRead cut = readInPieces(kType, kMessage, first, piece);
            ASSERT_EQ(cut.Parts.size(), 3);
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(cut.Parts[i].ContentId, whole.Parts[i].ContentId);
                EXPECT_EQ(cut.Contents[size_t(i)], whole.Contents[size_t(i)]);
            }
        }
}

TEST(MultipartStream, RootIsTheStartPartElseTheFirstXmlElseTheFirst)
{
    // Three parts: a has no type, x is text/xml, c has no type.
    const QByteArray body = "--b\r\nContent-ID: <a>\r\n\r\nA\r\n--b\r\nContent-ID: <x>\r\nContent-Type: text/xml\r\n\r\n"
                            "X\r\n--b\r\nContent-ID: <c>\r\n\r\nC\r\n--b--";
    // start naming c gives 2; without start the first text/xml part, x at 1, is the root; a start
    // that names no part falls back to that same xml part.
    const std::map<QByteArray, int> cases = {
        {"multipart/related; boundary=b; start=\"<c>\"", 2},
        {"multipart/related; boundary=b", 1},
        {"multipart/related; boundary=b; start=<missing>", 1},
    };
    for (const auto &[type, root] : cases)
        EXPECT_EQ(readInPieces(type, body, 5, 2).Root, root) << type.toStdString();
    // With no start, no Content-ID and no xml part, the first part is the root; the body goes in
    // byte by byte.
    EXPECT_EQ(readInPieces("multipart/related; boundary=b", "--b\r\n\r\nA\r\n--b\r\n\r\nB\r\n--b--", 1, 1).Root, 0);
}

TEST(MultipartStream, UnreadableMessagesRaise)
{
    const struct
    {
        const char *What;
        QByteArray Type;
        QByteArray Body;
    } cases[] = {
        {"no boundary", "multipart/related", "--b\r\n\r\nA\r\n--b--"},
        {"no closing delimiter", "multipart/related; boundary=b", "--b\r\n\r\nA\r\n--b\r\n\r\nB"},
        {"no delimiter at all", "multipart/related; boundary=b", "just text"},
        {"no parts", "multipart/related; boundary=b", "--b--"},
        {"text after a delimiter", "multipart/related; boundary=b", "--b\r\n\r\nA\r\n--bX\r\n\r\nB\r\n--b--"},
        {"headers without end", "multipart/related; boundary=b", "--b\r\nContent-ID: " + QByteArray(20000, 'a')},
        {"too many parts", "multipart/related; boundary=b", QByteArray("--b\r\n\r\nA\r\n").repeated(40) + "--b--"},
    };
    // Each body is fed as 3 bytes and then 5-byte pieces, so each fault has to be found across
    // piece edges; the test expects an overlong header block and 40 parts both to be refused.
    for (const auto &c : cases)
        EXPECT_THROW(readInPieces(c.Type, c.Body, 3, 5), Exception) << c.What;
}

TEST(SoapRequestBody, AttachmentGoesToAFileAndTheRestIsRemoved)
{
    QTemporaryDir dir;
    const QByteArray file(300 * 1024, 'f');
    const QByteArray body = "--b\r\nContent-ID: <one>\r\n\r\n" + file + "\r\n--b\r\nContent-ID: <two>\r\n\r\ntwo"
                            + "\r\n--b\r\nContent-Type: text/xml\r\n\r\n<Envelope/>\r\n--b--\r\n";
    QString taken;
    {
        // The third argument is the envelope cap that the refusals at the end of this test rely
        // on.
        TSoapRequestBody soap("multipart/related; boundary=b", dir.path(), 1024);
        for (qsizetype at = 0; at < body.size(); at += 4096)
            soap.Feed(body.constData() + at, qMin<qsizetype>(4096, body.size() - at));
        soap.Finish();
        EXPECT_EQ(soap.Envelope(), "<Envelope/>");
        taken = soap.TakeAttachment("one");
        EXPECT_TRUE(soap.TakeAttachment("missing").isEmpty());
        ASSERT_FALSE(taken.isEmpty());
        EXPECT_EQ(QFileInfo(taken).absolutePath(), QDir(dir.path()).absolutePath());
    }
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QFileInfo(taken).fileName()});
    QFile f(taken);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_TRUE(f.readAll() == file);

    // An envelope over the cap, plain or as the root part, is refused.
    TSoapRequestBody plain("text/xml", dir.path(), 1024);
    // A plain text/xml body is refused while it is fed, once 2000 bytes pass the 1024 cap; a
    // multipart root over the cap is read through and refused only when the envelope is asked for.
    EXPECT_THROW(plain.Feed(file.constData(), 2000), Exception);
    TSoapRequestBody big("multipart/related; boundary=b", dir.path(), 1024);
    const QByteArray bigRoot = "--b\r\nContent-Type: text/xml\r\n\r\n" + file + "\r\n--b--";
    big.Feed(bigRoot.constData(), bigRoot.size());
    big.Finish();
    EXPECT_THROW(big.Envelope(), Exception);
}

TEST(SoapRequestBody, NoAttachmentByteReachesTheDiskBeforeTheGateSaysSo)
{
    // A small attachment waits in memory for whoever settles the gate; a large one has the gate
    // asked once its bytes would pass the bound. Nothing settled: nothing is kept.
    struct TCase
    {
        const char *What;
        qsizetype Size;
        bool Answer;
        bool Settle;
        int GateCalls;
    };
    // Size, what the gate answers, whether SettleGate is called afterwards, and how many gate
    // calls are expected; small attachments never reach the gate while feeding, and
    // kHeldBeforeGate plus 5000 bytes asks it once.
    const TCase cases[] = {
        {"small, taken", 2000, true, true, 0},
        {"small, refused", 2000, false, true, 0},
        {"small, never settled", 2000, true, false, 0},
        {"large, taken", TSoapRequestBody::kHeldBeforeGate + 5000, true, true, 1},
        {"large, refused", TSoapRequestBody::kHeldBeforeGate + 5000, false, true, 1},
    };
    for (const TCase &c : cases) {
        QTemporaryDir dir;
        const QByteArray file(c.Size, 'g');
        // The envelope comes first, so it is complete when the gate is asked about the attachment
        // after it.
        const QByteArray body = "--b\r\nContent-Type: text/xml\r\n\r\n<Envelope/>\r\n--b\r\nContent-ID: <one>\r\n\r\n"
                                + file + "\r\n--b--\r\n";
        int calls = 0;
        TSoapRequestBody soap("multipart/related; boundary=b", dir.path(), 1024, [&](const QByteArray &Envelope) {
            ++calls;
            EXPECT_EQ(Envelope, "<Envelope/>") << c.What;
            return c.Answer;
        });
        for (qsizetype at = 0; at < body.size(); at += 4096)
            soap.Feed(body.constData() + at, qMin<qsizetype>(4096, body.size() - at));
        soap.Finish();
        EXPECT_EQ(calls, c.GateCalls) << c.What;
        // A refused attachment, or one whose gate was never asked, has left no file on disk.
        if (!c.Answer || c.GateCalls == 0)
            EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files).isEmpty()) << c.What;
        // The gate stays pending exactly when it was not asked during feeding, which is the
        // small-attachment case.
        EXPECT_EQ(soap.GatePending(), c.GateCalls == 0) << c.What;
        if (c.Settle)
            soap.SettleGate(c.Answer);
        // An attachment is kept only when it was settled and the answer was yes; an unsettled
        // small one yields no path.
        const bool kept = c.Answer && c.Settle;
        EXPECT_EQ(soap.AttachmentsDropped(), c.Settle && !c.Answer) << c.What;
        const QString taken = soap.TakeAttachment("one");
        ASSERT_EQ(taken.isEmpty(), !kept) << c.What;
        if (kept) {
            QFile f(taken);
            ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << c.What;
            EXPECT_TRUE(f.readAll() == file) << c.What;
        } else {
            EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files).isEmpty()) << c.What;
        }
    }
}

} // namespace
