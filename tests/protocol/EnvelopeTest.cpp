// The command envelope: its scrambling, its integrity codes and what its readers accept.
#include "TestSupport.h"
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QSet>
#include <functional>
#include <ostream>
#include <pwd.h>
#include <unistd.h>

#include "TipiTVLO.h"


static void PrintTo(const QByteArray &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// A key of the tests' own; the program has none built in.
const QString kTestKey = QStringLiteral("00112233445566778899AABBCCDDEEFF");
const QString kReadError = QStringLiteral("Errore di lettura dati");

QString raised(const std::function<void()> &f)
{
    try {
        f();
    } catch (const Exception &e) {
        return e.Message();
    }
    return QString();
}

TCommandTVLO sampleCommand()
{
    TCommandTVLO c;
    c.AuthInfo.NomeUtente = QStringLiteral("mario.rossi");
    c.AuthInfo.AuthKey = QStringLiteral("K-42");
    c.AuthInfo.AuthType = atUtenteGenerico;
    c.AuthInfo.AuthKeyMachine = QStringLiteral("$PC1$user1$");
    c.AuthInfo.IsOprtrQUISMA = false;
    c.AuthInfo.Description = QStringLiteral("Mario");
    c.AppInfo.AppType = apTavelo;
    c.AppInfo.VersionStr = QStringLiteral("5.00e");
    c.AppInfo.Version = 5.05;
    c.Command = ecFilesDir;
    c.TiqParam1 = QStringLiteral("Tavelo:\\");
    c.TiqParam2 = QString::fromUtf8("caffè");
    c.TiqParam4 = QStringLiteral("4");
    c.TiqInfo = QStringLiteral("ok");
    c.TiqResult = true;
    return c;
}

// The element text inside an envelope, and an envelope around an element text.
AnsiString openEnvelope(const AnsiString &digits)
{
    return UnscrambleText(UnscrambleText(digits));
}

AnsiString sealEnvelope(const AnsiString &xml)
{
    return ScrambleText(ScrambleText(xml));
}

// The raw value of attribute Name in an element text (the values here hold no quotes).
qsizetype valueStart(const AnsiString &xml, const char *name)
{
    const QByteArray key = QByteArray(" ") + name + "=\"";
    const qsizetype at = xml.indexOf(key);
    return at < 0 ? -1 : at + key.size();
}

AnsiString getAttr(const AnsiString &xml, const char *name)
{
    const qsizetype at = valueStart(xml, name);
    return at < 0 ? AnsiString() : xml.mid(at, xml.indexOf('"', at) - at);
}

void setAttr(AnsiString &xml, const char *name, const AnsiString &value)
{
    const qsizetype at = valueStart(xml, name);
    ASSERT_GE(at, 0) << name << " in " << xml.constData();
    xml.replace(at, xml.indexOf('"', at) - at, value);
}

// Sets an attribute of the element nested (scrambled twice) in attribute Outer.
void setNestedAttr(AnsiString &xml, const char *outer, const char *name, const AnsiString &value)
{
    AnsiString inner = openEnvelope(getAttr(xml, outer));
    setAttr(inner, name, value);
    setAttr(xml, outer, sealEnvelope(inner));
}

void expectSameCommand(const TCommandTVLO &a, const TCommandTVLO &b)
{
    EXPECT_EQ(a.AuthInfo.NomeUtente, b.AuthInfo.NomeUtente);
    EXPECT_EQ(a.AuthInfo.AuthKey, b.AuthInfo.AuthKey);
    EXPECT_EQ(a.AuthInfo.AuthType, b.AuthInfo.AuthType);
    EXPECT_EQ(a.AuthInfo.AuthKeyMachine, b.AuthInfo.AuthKeyMachine);
    EXPECT_EQ(a.AuthInfo.IsOprtrQUISMA, b.AuthInfo.IsOprtrQUISMA);
    EXPECT_EQ(a.AuthInfo.Description, b.AuthInfo.Description);
    EXPECT_EQ(a.AppInfo.AppType, b.AppInfo.AppType);
    EXPECT_EQ(a.AppInfo.VersionStr, b.AppInfo.VersionStr);
    EXPECT_DOUBLE_EQ(a.AppInfo.Version, b.AppInfo.Version);
    EXPECT_EQ(a.Command, b.Command);
    EXPECT_EQ(a.TiqParam1, b.TiqParam1);
    EXPECT_EQ(a.TiqParam2, b.TiqParam2);
    EXPECT_EQ(a.TiqParam3, b.TiqParam3);
    EXPECT_EQ(a.TiqParam4, b.TiqParam4);
    EXPECT_EQ(a.TiqInfo, b.TiqInfo);
    EXPECT_EQ(a.TiqState, b.TiqState);
    EXPECT_EQ(a.TiqResult, b.TiqResult);
}

class Envelope : public testing::Test
{
protected:
    void SetUp() override { SetIntegrityKey(kTestKey); }
    void TearDown() override
    {
        SetScrambleOffsetSource({});
        SetIntegrityKey(kTestKey);
    }
};

} // namespace

// ---- scrambling ----

TEST_F(Envelope, ScrambleVectors)
{
    const struct
    {
        AnsiString text;
        int offset;
        AnsiString digits;
    } cases[] = {
        {"A", 100, "016501007"},
        {" A ", 100, "01320165013201007"},  // blanks are kept in the digits
        {"AB", 1, "006600670001" "7"},
        {"\xFF", 9744, "999997447"},         // the largest group
        {QByteArray(1, '\0') + "x", 1, "000101210001" "7"},
        {"", 100, ""},
        {"   ", 100, ""},
        {"\t\r\n ", 100, ""},
    };
    for (const auto &c : cases) {
        SetScrambleOffsetSource([&] { return c.offset; });
        EXPECT_EQ(ScrambleText(c.text), c.digits) << c.text.toStdString();
    }
}

TEST_F(Envelope, UnscrambleVectors)
{
    const struct
    {
        AnsiString digits;
        AnsiString text;
    } cases[] = {
        {"016501007", "A"},
        {"016501008", "A"},            // mode 8: groups in reverse order
        {"0165016601008", "BA"},
        {"016501009", ""},             // any other mode gives nothing
        {"016501000", ""},
        {"01320165013201007", "A"},    // the blanks around do not survive
        {"005001007", "\xCE"},         // codes taken modulo 256: 50 - 100 + 256
        {"", ""},
        {"  \t ", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(UnscrambleText(c.digits), c.text) << c.digits.constData();
}

TEST_F(Envelope, UnscrambleRejectsTextsThatAreNotDigits)
{
    const struct
    {
        AnsiString digits;
        const char *bad;
    } cases[] = {
        {"abcd01007", "abcd"},
        {"01650100x", "x"},         // the mode
        {"0165x1007", "x100"},      // the offset
        {"<html>error</html>", "html"},
        // shorter than offset and mode: the whole text
        {"1", "1"},
        {"12", "12"},
        {"abcd", "abcd"},
        {" 7", " 7"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(raised([&] { UnscrambleText(c.digits); }),
                  QStringLiteral("'%1' is not a valid integer value").arg(QLatin1String(c.bad)))
            << c.digits.constData();
}

TEST_F(Envelope, ScrambleRoundTripsEveryByteWithFreshOffsets)
{
    AnsiString all(256, Qt::Uninitialized);
    for (int b = 0; b < 256; ++b)
        all[b] = char(b);
    const AnsiString inner = "!" + all + "!"; // ends that trimming keeps
    QSet<QByteArray> seen;
    for (int i = 0; i < 20; ++i) {
        const AnsiString once = ScrambleText(inner);
        ASSERT_EQ(once.size(), 4 * inner.size() + 5);
        const int offset = once.mid(once.size() - 5, 4).toInt();
        EXPECT_GE(offset, 1);
        EXPECT_LE(offset, 9744);
        const AnsiString twice = ScrambleText(once);
        EXPECT_EQ(twice.size(), 16 * inner.size() + 25);
        EXPECT_EQ(UnscrambleText(UnscrambleText(twice)), inner);
        seen.insert(once);
    }
    EXPECT_GT(seen.size(), 1); // a new offset each time
}

TEST_F(Envelope, TwicePairMatchesTwoSinglePasses)
{
    const AnsiString text = "<TAppInfo AppType=\"1\" VersionStr=\"caff\xE8\" Version=\"5.05\" />";
    SetScrambleOffsetSource([] { return 4321; });
    const AnsiString twice = ScrambleTwice(text);
    EXPECT_EQ(twice, ScrambleText(ScrambleText(text)));
    SetScrambleOffsetSource({});
    EXPECT_EQ(UnscrambleTwice(twice), text);

    // a wide character that reached the 8-bit text as "?" is named in the error
    AnsiString odd = twice;
    odd[40] = '?';
    EXPECT_EQ(raised([&] { UnscrambleTwice(odd); }),
              QStringLiteral("'%1' is not a valid integer value").arg(FromAnsi(odd.mid(40, 4))));
    EXPECT_EQ(UnscrambleTwice(AnsiString()), AnsiString());
}

// The stream gives what UnscrambleTwice gives, in pieces of any size, for every byte under
// offsets at both ends of their range; and refuses every text that ScrambleTwice does not make.
TEST_F(Envelope, StreamUnscramblesAsTheWholeText)
{
    AnsiString all;
    for (int i = 0; i < 200000; ++i)
        all += char((i * 7 + i / 256) % 256);
    all = "<x " + all + " />";
    const auto stream = [](const AnsiString &digits, qsizetype piece, AnsiString &element) {
        TUnscrambleTwiceStream s;
        for (qsizetype at = 0; at < digits.size(); at += piece)
            s.Feed(digits.constData() + at, std::min(piece, digits.size() - at));
        return s.Finish(element);
    };
    for (const auto &[inner, outer] : {std::pair{1, 9744}, std::pair{9744, 1}, std::pair{4321, 77}}) {
        for (const AnsiString &text : {all, AnsiString("  <a/> "), AnsiString("x")}) {
            int draw = 0;
            SetScrambleOffsetSource([&] { return draw++ == 0 ? inner : outer; });
            const AnsiString digits = ScrambleText(ScrambleText(text));
            SetScrambleOffsetSource({});
            for (const qsizetype piece : {qsizetype(1), qsizetype(4093), qsizetype(1) << 20}) {
                SCOPED_TRACE(testing::Message() << inner << "/" << outer << " " << text.size() << " " << piece);
                AnsiString element = "unchanged";
                ASSERT_TRUE(stream(digits, piece, element));
                EXPECT_EQ(element, UnscrambleTwice(digits));
                if (piece == 1)
                    break; // the large text a byte at a time would take long
            }
        }
    }

    SetScrambleOffsetSource([] { return 500; });
    const AnsiString good = ScrambleTwice(all);
    SetScrambleOffsetSource({});
    AnsiString notDigit = good, innerNotDigit = good, innerMode = good, outerMode = good;
    notDigit[12345] = 'x';
    // an outer group whose value is a character, not a digit, of the inner text
    std::memcpy(innerNotDigit.data() + 16 * 1000, "0565", 4); // 565 - 500 = "A"
    std::memcpy(innerMode.data() + good.size() - 9, "0556", 4); // the inner mode "8"
    outerMode[good.size() - 1] = '8';
    for (const AnsiString &bad : {notDigit, innerNotDigit, innerMode, outerMode, good.left(good.size() - 16),
                                  good.left(good.size() - 1), AnsiString()}) {
        AnsiString element = "unchanged";
        EXPECT_FALSE(stream(bad, 65536, element));
        EXPECT_TRUE(element.isEmpty());
    }
}

// ---- integrity codes ----

TEST_F(Envelope, IntegrityCodesMatchValuesComputedOutside)
{
    // printf '%s' 'mario.rossiK-422$PC1$user1$00112233445566778899AABBCCDDEEFF' | sha1sum
    const TCommandTVLO c = sampleCommand();
    EXPECT_EQ(AuthInfoMAC(c.AuthInfo), "890D54AE78B494D6B0A9E0840C5C8405214F9D9F");
    // The same over
    //   "1" "5.00e" "890D54AE78B494D6B0A9E0840C5C8405214F9D9F" "18" "P1" "Tavelo:\" "P2" "caff" 0xE8
    //   "P3" "P4" "4" "ok" "true" "00112233445566778899AABBCCDDEEFF"
    // with "è" as its one Windows-1252 byte.
    EXPECT_EQ(CommandMAC(c), "FE02310E4BD16292FA0F2C4BA6688B06AC8E4316");

    // Every length of the hashed text around the digest's 64-byte blocks, and a large one,
    // against the digest of the whole text taken in one piece.
    for (const int length : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                             21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39,
                             40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58,
                             59, 60, 61, 62, 63, 64, 65, 127, 128, 129, 1000, 1 << 20}) {
        TAuthInfoTVLO a;
        a.NomeUtente = QString(length, u'\u00e8');
        const QByteArray text = QByteArray(length, '\xE8') + "0" + kTestKey.toLatin1();
        EXPECT_EQ(AuthInfoMAC(a), QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Sha1).toHex().toUpper()))
            << length;
    }
}

TEST_F(Envelope, CommandMACCoversTheRightFields)
{
    const TCommandTVLO base = sampleCommand();
    const QString mac = CommandMAC(base);
    const std::function<void(TCommandTVLO &)> covered[] = {
        [](TCommandTVLO &c) { c.TiqResult = false; },
        [](TCommandTVLO &c) { c.Command = ecFilesShared; },
        [](TCommandTVLO &c) { c.TiqParam3 = "x"; },
        [](TCommandTVLO &c) { c.TiqInfo = "ko"; },
        [](TCommandTVLO &c) { c.AppInfo.AppType = apLumeno; },
        [](TCommandTVLO &c) { c.AppInfo.VersionStr = "5.01"; },
        [](TCommandTVLO &c) { c.AuthInfo.AuthKeyMachine = "$PC2$user1$"; },
        // the separators keep a text from passing from one parameter to the next
        [](TCommandTVLO &c) { c.TiqParam1 += "P2"; c.TiqParam2.clear(); },
    };
    for (const auto &change : covered) {
        TCommandTVLO c = base;
        change(c);
        EXPECT_NE(CommandMAC(c), mac);
    }
    const std::function<void(TCommandTVLO &)> uncovered[] = {
        [](TCommandTVLO &c) { c.TiqState = acsError; },
        [](TCommandTVLO &c) { c.AppInfo.Version = 9.9; },
        [](TCommandTVLO &c) { c.AuthInfo.IsOprtrQUISMA = true; },
        [](TCommandTVLO &c) { c.AuthInfo.Description = "Luigi"; },
    };
    for (const auto &change : uncovered) {
        TCommandTVLO c = base;
        change(c);
        EXPECT_EQ(CommandMAC(c), mac);
    }
}

TEST_F(Envelope, SameMACIsExact)
{
    EXPECT_TRUE(SameMAC("ABC123", "ABC123"));
    EXPECT_FALSE(SameMAC("ABC123", "abc123"));
    EXPECT_FALSE(SameMAC("ABC123", "ABC12"));
    EXPECT_FALSE(SameMAC("", "A"));
}

TEST_F(Envelope, IntegrityKeyIsASetting)
{
    const QString mac = AuthInfoMAC(sampleCommand().AuthInfo);
    for (const char *bad : {"00112233445566778899aabbccddeeff", "00112233445566778899AABBCCDDEEF",
                            "00112233445566778899AABBCCDDEEFF0", "00112233445566778899AABBCCDDEEFG", ""}) {
        EXPECT_FALSE(IsValidIntegrityKey(QString::fromLatin1(bad))) << bad;
        EXPECT_FALSE(raised([&] { SetIntegrityKey(QString::fromLatin1(bad)); }).isEmpty()) << bad;
    }
    // a rejected key leaves the one in use
    EXPECT_EQ(AuthInfoMAC(sampleCommand().AuthInfo), mac);

    SetIntegrityKey(QStringLiteral("FFEEDDCCBBAA99887766554433221100"));
    EXPECT_NE(AuthInfoMAC(sampleCommand().AuthInfo), mac);

    SetIntegrityKey(kTestKey);
    const AnsiString envelope = CommandToXML(sampleCommand());
    ClearIntegrityKey();
    EXPECT_FALSE(HasIntegrityKey());
    const QString noKey = raised([] { CommandMAC(sampleCommand()); });
    EXPECT_TRUE(noKey.contains(QStringLiteral("Chiave di integrità"))) << noKey.toStdString();
    EXPECT_EQ(raised([] { CommandToXML(sampleCommand()); }), noKey);
    TCommandTVLO read;
    EXPECT_EQ(raised([&] { ReadCommand(read, envelope); }), noKey);
}

// ---- writing and reading ----

TEST_F(Envelope, WritesTheElementsInTheirOrder)
{
    const TCommandTVLO c = sampleCommand();
    EXPECT_EQ(openEnvelope(AppInfoOldToXML(c.AppInfo)), R"(<TAppInfo AppType="1" VersionStr="5.00e" Version="5.05" />)");
    EXPECT_EQ(openEnvelope(AuthInfoToXMLText(c.AuthInfo)),
              R"(<TAuthInfo NomeUtente="mario.rossi" AuthKey="K-42" AuthType="2" AuthKeyMachine="$PC1$user1$" )"
              R"(IsOprtrQUISMA="false" Description="Mario" MAC="890D54AE78B494D6B0A9E0840C5C8405214F9D9F" />)");

    const AnsiString envelope = CommandToXMLText(c);
    for (char ch : envelope)
        ASSERT_TRUE(ch >= '0' && ch <= '9');
    const AnsiString xml = openEnvelope(envelope);
    EXPECT_EQ(envelope.size(), 16 * xml.size() + 25);
    EXPECT_TRUE(xml.startsWith("<TiqCommand AppInfo=\"")) << xml.constData();
    const qsizetype tail = xml.indexOf("\" Command=");
    ASSERT_GT(tail, 0);
    EXPECT_EQ(xml.mid(tail), "\" Command=\"18\" TiqParam1=\"Tavelo:\\\" TiqParam2=\"caff\xC3\xA8\" TiqParam3=\"\" "
                             "TiqParam4=\"4\" TiqInfo=\"ok\" TiqState=\"0\" TiqResult=\"true\" "
                             "MAC=\"FE02310E4BD16292FA0F2C4BA6688B06AC8E4316\" />");
    EXPECT_EQ(openEnvelope(getAttr(xml, "AppInfo")), openEnvelope(AppInfoOldToXML(c.AppInfo)));
    EXPECT_EQ(openEnvelope(getAttr(xml, "AuthKey")), openEnvelope(AuthInfoToXML(c.AuthInfo)));
}

// The command is written straight into its digits, its texts a piece at a time: it is still
// the element of its parts, escaped and in UTF-8, for texts whose pieces end anywhere.
TEST_F(Envelope, CommandIsTheElementOfItsParts)
{
    SetScrambleOffsetSource([] { return 4321; });
    const QString pair = QString::fromUtf8("😀");
    QString page; // every character of the code page but the NUL, over and over
    while (page.size() < 3000)
        for (int b = 1; b < 256; ++b)
            page += AnsiChar(uchar(b));
    const QString texts[] = {
        QString(),
        QString::fromUtf8("perché € «x» ÿ Ω"),
        QStringLiteral(R"(<a href="x">&amp;'</a>)"),
        QString(QChar(0xD800)) + u'z', // a lone surrogate
        QStringLiteral("prima") + QChar(0) + QStringLiteral("<dopo>"), // the value ends at the NUL
        QString(1023, u'a') + pair + QString(40, u'b'), // a pair across the first piece's end
        QString(5000, u'"') + QString::fromUtf8("è"),   // escapes six times the piece's size
        QString(20000, u'x') + QString::fromUtf8("àèìòù€") + QString(3000, u'&'),
        page,
        QString(4000, QChar(0x20AC)), // three bytes a character: more than the room first made
    };
    for (const QString &text : texts) {
        SCOPED_TRACE(text.left(40).toStdString());
        TCommandTVLO c = sampleCommand();
        c.TiqParam1 = text;
        c.TiqParam3 = text.right(1500);
        c.TiqInfo = text.left(700);
        QByteArray s = "<TiqCommand ";
        WriteXMLAttr(s, "AppInfo", AppInfoOldToXML(c.AppInfo));
        WriteXMLAttr(s, "AuthKey", AuthInfoToXML(c.AuthInfo));
        WriteCommandAttr(s, c.Command);
        WriteXMLAttr(s, "TiqParam1", ToAnsi(c.TiqParam1));
        WriteXMLAttr(s, "TiqParam2", ToAnsi(c.TiqParam2));
        WriteXMLAttr(s, "TiqParam3", ToAnsi(c.TiqParam3));
        WriteXMLAttr(s, "TiqParam4", ToAnsi(c.TiqParam4));
        WriteXMLAttr(s, "TiqInfo", ToAnsi(c.TiqInfo));
        WriteCommandStateAttr(s, c.TiqState);
        WriteXMLAttrBool(s, "TiqResult", c.TiqResult);
        WriteXMLAttr(s, "MAC", CommandMAC(c).toLatin1());
        s += "/>";
        const AnsiString envelope = CommandToXML(c);
        ASSERT_EQ(envelope.size(), 16 * s.size() + 25);
        EXPECT_TRUE(envelope == ScrambleTwice(s));
        if (text.contains(QChar(0)))
            continue; // the code covers the whole text, the element only what precedes the NUL
        TCommandTVLO read;
        ASSERT_TRUE(ReadCommand(read, envelope));
        EXPECT_EQ(read.TiqParam1, FromAnsi(ToAnsi(c.TiqParam1)));
        EXPECT_EQ(read.TiqParam3, FromAnsi(ToAnsi(c.TiqParam3)));
        EXPECT_EQ(read.TiqInfo, FromAnsi(ToAnsi(c.TiqInfo)));
    }
}

// A reply whose first parameter is read out a piece at a time, as the service sends a large
// listing: the digits are CommandToXML's for the same record, whatever room each read has,
// and their number is known before the first.
TEST_F(Envelope, StreamedCommandIsTheCommandsDigits)
{
    SetScrambleOffsetSource([] { return 4321; });
    AnsiString page; // every byte of the code page but the NUL, over and over
    while (page.size() < 70000)
        for (int b = 1; b < 256; ++b)
            page += char(b);
    const AnsiString params[] = {
        AnsiString(),
        page,
        AnsiString("prima") + '\0' + AnsiString("<dopo> & \"x\""), // the value ends at the NUL
        AnsiString(100000, '"') + page.left(3000),
    };
    for (const AnsiString &param : params) {
        SCOPED_TRACE(param.size());
        TCommandTVLO c = sampleCommand();
        c.TiqParam3 = QString::fromUtf8("perché <è> & «x»");
        c.TiqParam1 = FromAnsi(param);
        const AnsiString whole = CommandToXML(c);
        for (const qsizetype room : {qsizetype(1), qsizetype(95), qsizetype(1001), qsizetype(1) << 20}) {
            c.TiqParam1 = QStringLiteral("not read");
            TCommandDigitsStream stream(c, param);
            EXPECT_EQ(stream.Size(), whole.size());
            AnsiString digits;
            QByteArray piece(room, Qt::Uninitialized);
            while (const qsizetype n = stream.Read(piece.data(), room))
                digits.append(piece.constData(), n);
            EXPECT_TRUE(digits == whole) << "room " << room;
        }
    }
}

TEST_F(Envelope, RoundTripKeepsEveryField)
{
    TCommandTVLO c = sampleCommand();
    c.Command = ecWriteErrorLog;
    c.TiqParam1 = QString::fromUtf8("perché € «x» ÿ");
    c.TiqParam2 = QStringLiteral(R"(<a href="x">&amp;'</a>)");
    c.TiqParam3 = QStringLiteral("  spazi  ");
    c.TiqParam4 = QString(300, u'9');
    c.TiqInfo = QString::fromUtf8("Operazione è riuscita");
    c.TiqState = acsError;
    c.AuthInfo.IsOprtrQUISMA = true;
    c.AuthInfo.AuthType = atAmministratore;
    c.AuthInfo.Description = QString::fromUtf8("Operatore • supporto");
    c.AppInfo.AppType = apLumeno;
    c.AppInfo.Version = 1.0 / 3;

    TCommandTVLO read;
    ASSERT_TRUE(ReadCommand(read, CommandToXML(c)));
    TCommandTVLO want = c;
    want.AppInfo.Version = 0.333333333333333; // 15 significant digits
    expectSameCommand(read, want);
}

TEST_F(Envelope, CharactersOutsideTheCodePageArriveAsQuestionMarks)
{
    TCommandTVLO c = sampleCommand();
    c.TiqParam1 = QString::fromUtf8("Ωmega 😀 €");
    c.AuthInfo.NomeUtente = QString::fromUtf8("Łukasz");
    TCommandTVLO read;
    ASSERT_TRUE(ReadCommand(read, CommandToXML(c)));
    EXPECT_EQ(read.TiqParam1, QString::fromUtf8("?mega ? €"));
    EXPECT_EQ(read.AuthInfo.NomeUtente, QStringLiteral("?ukasz"));
}

struct TamperCase
{
    const char *nested; // "AppInfo" or "AuthKey" for the nested elements, else null
    const char *name;
    const char *value;  // null: the present value in lower case
    bool rejected;
    TCommandState stateAfter = acsNone; // of a rejected read
    std::function<bool(const TCommandTVLO &)> check = nullptr; // of an accepted one
};

TEST_F(Envelope, ReadersRejectEveryChangeOfACoveredField)
{
    const TamperCase cases[] = {
        {nullptr, "Command", "23", true, acsError},
        {nullptr, "TiqParam1", "Tavelo:\\x\\", true, acsError},
        {nullptr, "TiqParam2", "caffe", true, acsError},
        {nullptr, "TiqParam3", "x", true, acsError},
        {nullptr, "TiqParam4", "5", true, acsError},
        {nullptr, "TiqInfo", "ko", true, acsError},
        {nullptr, "TiqResult", "false", true, acsError},
        {nullptr, "TiqResult", "1", false, acsNone, [](const TCommandTVLO &c) { return c.TiqResult; }},
        {nullptr, "MAC", nullptr, true, acsError},
        {nullptr, "MAC", "", true, acsError},
        {"AppInfo", "AppType", "2", true, acsError},
        {"AppInfo", "VersionStr", "5.01", true, acsError},
        // a nested authentication that fails its own code: the command stays acsNone
        {"AuthKey", "NomeUtente", "luigi", true, acsNone},
        {"AuthKey", "AuthKey", "K-43", true, acsNone},
        {"AuthKey", "AuthType", "1", true, acsNone},
        {"AuthKey", "AuthKeyMachine", "$PC2$user1$", true, acsNone},
        {"AuthKey", "MAC", nullptr, true, acsNone},
        // fields that no code covers
        {nullptr, "TiqState", "1", false, acsNone, [](const TCommandTVLO &c) { return c.TiqState == acsError; }},
        {"AppInfo", "Version", "9.9", false, acsNone, [](const TCommandTVLO &c) { return c.AppInfo.Version == 9.9; }},
        {"AuthKey", "IsOprtrQUISMA", "true", false, acsNone,
         [](const TCommandTVLO &c) { return c.AuthInfo.IsOprtrQUISMA; }},
        {"AuthKey", "Description", "Luigi", false, acsNone,
         [](const TCommandTVLO &c) { return c.AuthInfo.Description == "Luigi"; }},
    };
    const AnsiString original = openEnvelope(CommandToXML(sampleCommand()));
    for (const TamperCase &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.nested ? c.nested : "TiqCommand") << "." << c.name);
        AnsiString xml = original;
        if (c.nested) {
            AnsiString inner = openEnvelope(getAttr(xml, c.nested));
            setAttr(inner, c.name, c.value ? AnsiString(c.value) : getAttr(inner, c.name).toLower());
            setAttr(xml, c.nested, sealEnvelope(inner));
        } else {
            setAttr(xml, c.name, c.value ? AnsiString(c.value) : getAttr(xml, c.name).toLower());
        }
        ASSERT_NE(xml, original);

        TCommandTVLO read = sampleCommand();
        const QString error = raised([&] { ReadCommand(read, sealEnvelope(xml)); });
        if (c.rejected) {
            EXPECT_EQ(error, kReadError);
            EXPECT_EQ(read.TiqState, c.stateAfter);
            TCommandTVLO cleared;
            cleared.TiqState = c.stateAfter;
            expectSameCommand(read, cleared);
        } else {
            EXPECT_EQ(error, QString());
            EXPECT_TRUE(c.check(read));
        }
    }
}

TEST_F(Envelope, CommandCodeCoversTheNestedCode)
{
    // A nested authentication that is changed and given its matching code still fails the
    // command's code, which covers the nested one.
    AnsiString xml = openEnvelope(CommandToXML(sampleCommand()));
    TAuthInfoTVLO other = sampleCommand().AuthInfo;
    other.NomeUtente = QStringLiteral("luigi");
    setAttr(xml, "AuthKey", AuthInfoToXML(other));
    TAuthInfoTVLO nested;
    EXPECT_TRUE(ReadAuthInfo(nested, getAttr(xml, "AuthKey")));
    TCommandTVLO read;
    EXPECT_EQ(raised([&] { ReadCommand(read, sealEnvelope(xml)); }), kReadError);
    EXPECT_EQ(read.TiqState, acsError);
}

TEST_F(Envelope, CommandOrdinalsOutsideTheEnumerationReadAsNone)
{
    TCommandTVLO c = sampleCommand();
    c.Command = ecReserved39;
    TCommandTVLO read;
    ASSERT_TRUE(ReadCommand(read, CommandToXML(c)));
    EXPECT_EQ(read.Command, ecReserved39);

    // The code is recomputed from the record as read, so a command written as ecNone and
    // carrying another ordinal passes only when that ordinal is read as ecNone.
    c.Command = ecNone;
    const AnsiString xml = openEnvelope(CommandToXML(c));
    for (const char *ordinal : {"41", "-1", "0"}) {
        AnsiString changed = xml;
        setAttr(changed, "Command", ordinal);
        TCommandTVLO r;
        EXPECT_EQ(raised([&] { ReadCommand(r, sealEnvelope(changed)); }), QString()) << ordinal;
        EXPECT_EQ(r.Command, ecNone) << ordinal;
        EXPECT_EQ(r.TiqParam1, c.TiqParam1) << ordinal;
    }
    AnsiString changed = xml;
    setAttr(changed, "Command", "x");
    TCommandTVLO r = sampleCommand();
    EXPECT_EQ(raised([&] { ReadCommand(r, sealEnvelope(changed)); }), "'x' is not a valid integer value");
    expectSameCommand(r, TCommandTVLO());
}

TEST_F(Envelope, RepliesWithoutACommandFailWithStateError)
{
    const AnsiString replies[] = {
        AnsiString(),
        sealEnvelope("<TiqCommandX />"),
        sealEnvelope("<TAuthInfo NomeUtente=\"x\" />"),
    };
    for (const AnsiString &reply : replies) {
        TCommandTVLO read = sampleCommand();
        EXPECT_EQ(raised([&] { ReadCommand(read, reply); }), kReadError);
        EXPECT_EQ(read.TiqState, acsError);
        EXPECT_TRUE(read.TiqParam1.isEmpty());
        EXPECT_TRUE(read.AuthInfo.NomeUtente.isEmpty());
    }
}

TEST_F(Envelope, ReplyThatIsNotDigitsLeavesTheRecordAsItWas)
{
    const AnsiString xml = openEnvelope(CommandToXML(sampleCommand()));
    const struct
    {
        AnsiString reply;
        QString error;
    } cases[] = {
        {"<html>Service Unavailable</html>", "'html' is not a valid integer value"},
        {"Errore", "'rror' is not a valid integer value"},
        // scrambled once only: the second pass meets the element's text
        {ScrambleText(xml), "'6\" /' is not a valid integer value"},
    };
    for (const auto &c : cases) {
        TCommandTVLO record = sampleCommand();
        record.TiqState = acsError;
        EXPECT_EQ(raised([&] { ReadCommand(record, c.reply); }), c.error);
        TCommandTVLO want = sampleCommand();
        want.TiqState = acsError;
        expectSameCommand(record, want);
    }
}

TEST_F(Envelope, MalformedElementsAndValuesClearTheRecord)
{
    const AnsiString xml = openEnvelope(CommandToXML(sampleCommand()));
    AnsiString badBool = xml;
    setAttr(badBool, "TiqResult", "forse");
    AnsiString badNested = xml;
    setNestedAttr(badNested, "AppInfo", "Version", "5,05");
    const struct
    {
        AnsiString xml;
        QString error;
    } cases[] = {
        {R"(<TiqCommand x="1")", R"(Errore: Carattere 13. L'elemento XML "TiqCommand" non è ben formato!)"},
        {R"(<TiqCommand AppInfo=1 />)", R"(Errore: Carattere 21. L'attributo XML "AppInfo" non è ben formato!)"},
        {badBool, "'forse' is not a valid boolean value"},
        {badNested, "'5,05' is not a valid floating point value"},
        {R"(<TiqCommand AppInfo="12x45" />)", "'12x4' is not a valid integer value"},
    };
    for (const auto &c : cases) {
        TCommandTVLO read = sampleCommand();
        EXPECT_EQ(raised([&] { ReadCommand(read, sealEnvelope(c.xml)); }), c.error) << c.xml.constData();
        expectSameCommand(read, TCommandTVLO());
    }
}

TEST_F(Envelope, NestedReaders)
{
    const TCommandTVLO c = sampleCommand();
    TAuthInfoTVLO auth;
    EXPECT_TRUE(AuthInfoFromXML(auth, AuthInfoToXML(c.AuthInfo)));
    EXPECT_EQ(auth.NomeUtente, c.AuthInfo.NomeUtente);

    AnsiString xml = openEnvelope(AuthInfoToXML(c.AuthInfo));
    setAttr(xml, "AuthKey", "K-43");
    EXPECT_FALSE(AuthInfoFromXML(auth, sealEnvelope(xml)));
    EXPECT_TRUE(auth.NomeUtente.isEmpty());
    EXPECT_EQ(raised([&] { ReadAuthInfo(auth, sealEnvelope(xml)); }), kReadError);

    TAppInfoTVLO_OLD app;
    EXPECT_TRUE(ReadAppInfoOld(app, AppInfoOldToXML(c.AppInfo)));
    EXPECT_EQ(app.VersionStr, "5.00e");
    EXPECT_FALSE(AppInfoOldFromXML(app, sealEnvelope("<TAuthInfo />")));
    EXPECT_EQ(raised([&] { ReadAppInfoOld(app, AnsiString()); }), kReadError);
}

// Commands one after another on one thread, as a client sends them: each is written and read
// with its own records and the key in use, whatever came just before.
TEST_F(Envelope, CommandsInARowFollowTheirRecordsAndTheKey)
{
    TCommandTVLO c = sampleCommand();
    TCommandTVLO read;
    ASSERT_TRUE(ReadCommand(read, CommandToXML(c)));

    // a record that changes, even where no code covers it, is written and read as it is now
    c.AuthInfo.AuthKey = QStringLiteral("K-43");
    c.AuthInfo.Description = QStringLiteral("Luigi");
    c.AppInfo.Version = 5.06;
    ASSERT_TRUE(ReadCommand(read, CommandToXML(c)));
    expectSameCommand(read, c);

    // another key: the same record sealed with the old one is refused, and the same command
    // written now carries the new
    const AnsiString sealedBefore = AuthInfoToXML(c.AuthInfo);
    TAuthInfoTVLO auth;
    ASSERT_TRUE(AuthInfoFromXML(auth, sealedBefore));
    SetIntegrityKey(QStringLiteral("FFEEDDCCBBAA99887766554433221100"));
    EXPECT_FALSE(AuthInfoFromXML(auth, sealedBefore));
    ASSERT_TRUE(ReadCommand(read, CommandToXML(c)));
    expectSameCommand(read, c);
}

// ---- the machine key and the record helpers ----

TEST_F(Envelope, MachineKeyNamesHostAndAccount)
{
    const QByteArray user = qgetenv("USER");
    qputenv("USER", "somebody-else");
    const passwd *pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    const QString name = GetWindowsUserName();
    qputenv("USER", user);
    EXPECT_EQ(name, QString::fromLocal8Bit(pw->pw_name));
    EXPECT_FALSE(GetComputerNameText().isEmpty());
    TAuthInfoTVLO a;
    SetAuthKeyMachine(a);
    EXPECT_EQ(a.AuthKeyMachine, u'$' + GetComputerNameText() + u'$' + GetWindowsUserName() + u'$');
}

TEST_F(Envelope, RecordHelpers)
{
    TAuthInfoTVLO a;
    for (TAuthType t : {atNessuno, atAmministratore, atUtenteGenerico, atUtenteEsterno}) {
        a.AuthType = t;
        EXPECT_EQ(AuthInfoIsAdmin(a), t == atAmministratore) << t;
    }
    TCommandTVLO c = sampleCommand();
    ClearCommand(c);
    expectSameCommand(c, TCommandTVLO());
    TAuthInfoTVLO copy;
    CopyAuthInfo(copy, sampleCommand().AuthInfo);
    EXPECT_EQ(copy.Description, "Mario");
}
