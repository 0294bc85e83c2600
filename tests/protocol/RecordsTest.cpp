// The file, sharing, user and desktop records and their XML forms.
#include <gtest/gtest.h>

#include "TipiTVLO.h"

namespace {

// The value of one attribute of a "FileInfo" text, as the scanner reads it.
QString fileInfoAttr(const QString &text, const char *name)
{
    // Converts to 8-bit text and looks for the first FileInfo element from position 1 to the
    // text's size, as the scanner does. The two marker strings let a failed assertion show whether
    // the element or only the attribute was missing, rather than showing a blank value.
    const AnsiString t = ToAnsi(text);
    TXMLElementSpan s;
    if (!FindXMLElement("FileInfo", t, 1, t.size(), s))
        return QStringLiteral("<no element>");
    return GetXMLAttrStr(name, t, QStringLiteral("<missing>"), s.AttrStart, s.AttrEnd);
}

} // namespace

// ---- FileInfo ----

TEST(FileProperties, WholeTextInFieldOrderWithDatesAlone)
{
    // The expected text puts every field in a fixed order. Dates are written as day/month/year
    // with no time, so 15:30 on the creation date is lost. DataOraReadOnly is left unset and shows
    // as 30/12/1899, the zero of the TDateTime scale. Stato is 2 because that moment is in the
    // past, and "<" in Info comes out as &lt;.
    TFileProperties f;
    InitFileProperties(f, QStringLiteral("a.txt"));
    f.IdParent = 1;
    f.IdFile = 2;
    f.TipoFile = 3;
    // 3 << 30 is 3221225472, which does not fit in 32 bits, so the size must be written as a
    // 64-bit number.
    f.Dimensione = 3LL << 30;
    f.SpazioUsato = 5;
    f.DataOraCreazione = EncodeDate(2024, 3, 15) + EncodeTime(15, 30, 0, 0);
    f.DataOra = EncodeDate(2024, 3, 16);
    f.ReadOnly = false;
    f.UserLock = QStringLiteral("bob");
    f.Info = QStringLiteral("x<y");
    EXPECT_EQ(FilePropertiesToXML(f),
              QStringLiteral("<FileInfo IdParent=\"1\" IdFile=\"2\" FileName=\"a.txt\" TipoFile=\"3\" "
                             "Dimensione=\"3221225472\" SpazioUsato=\"5\" DataOraCreazione=\"15/03/2024\" "
                             "DataOra=\"16/03/2024\" DataOraReadOnly=\"30/12/1899\" Stato=\"2\" ReadOnly=\"false\" "
                             "UserLock=\"bob\" Info=\"x&lt;y\" />"));
}

TEST(FileProperties, RoundTripKeepsFieldsAndDropsTimeOfDay)
{
    // Today is read once, so the date written and the date compared are the same one even if the
    // test runs across midnight.
    const TDateTime today = Today();
    TFileProperties f;
    // Non-ASCII letters and the euro sign check that the name is written as UTF-8 bytes and read
    // back unchanged.
    InitFileProperties(f, QStringLiteral("perché € 1.txt"));
    f.IdParent = 10;
    f.IdFile = 11;
    f.TipoFile = 1;
    f.Dimensione = 3LL << 30; // past 32 bits
    // SpazioUsato differs from Dimensione by 17, so reading one field into the other would be
    // caught.
    f.SpazioUsato = (3LL << 30) + 17;
    f.DataOraCreazione = today + EncodeTime(15, 30, 0, 0);
    f.DataOra = today - 3;
    // A zero read-only moment must come back as exactly zero, not as some other empty date.
    f.DataOraReadOnly = 0;
    f.ReadOnly = false;
    f.UserLock = QStringLiteral("anna@example.it");
    // Info holds all five XML special characters, so each escape must be undone on reading.
    f.Info = QStringLiteral("a & \"b\" <c> 'd'");

    const QString text = FilePropertiesToXML(f);
    // The text is UTF-8 held as 8-bit characters.
    EXPECT_TRUE(ToAnsi(text).contains(QStringLiteral("perché €").toUtf8()));

    TFileProperties r;
    FilePropertiesFromXML(r, text);
    EXPECT_EQ(r.IdParent, 10);
    EXPECT_EQ(r.IdFile, 11);
    EXPECT_EQ(r.FileName, f.FileName);
    EXPECT_EQ(r.TipoFile, 1);
    EXPECT_EQ(r.Dimensione, 3LL << 30);
    EXPECT_EQ(r.SpazioUsato, (3LL << 30) + 17);
    EXPECT_EQ(r.DataOraCreazione, today); // 15:30 dropped on the way
    EXPECT_EQ(r.DataOra, today - 3);
    EXPECT_EQ(r.DataOraReadOnly, 0);
    EXPECT_FALSE(r.ReadOnly);
    EXPECT_EQ(r.UserLock, f.UserLock);
    EXPECT_EQ(r.Info, f.Info);
}

TEST(FileProperties, StatoFollowsReadOnlyMoment)
{
    // Stato is 0 while the read-only moment is still ahead (one hour from now). It is 2 once the
    // moment has passed (one hour ago) or when there is none.
    const struct
    {
        double offset; // from now, in days; NAN for no moment at all
        const char *stato;
    } cases[] = {{1.0 / 24, "0"}, {-1.0 / 24, "2"}, {NAN, "2"}};
    for (const auto &c : cases) {
        TFileProperties f;
        InitFileProperties(f, QStringLiteral("f"));
        // Zero stands for "no moment", matching the NAN rows of the table.
        f.DataOraReadOnly = std::isnan(c.offset) ? 0 : Now() + c.offset;
        // Stato is kept as text so one table checks both FileState's number and the Stato
        // attribute in the written text.
        EXPECT_EQ(FileState(f), QString::fromLatin1(c.stato).toInt()) << c.offset;
        EXPECT_EQ(fileInfoAttr(FilePropertiesToXML(f), "Stato"), QLatin1String(c.stato)) << c.offset;
    }
}

TEST(FileProperties, SparseTextKeepsInitialValues)
{
    // The record is not initialised first. Reading resets every field before taking attributes, so
    // the earlier 99 and "old" are lost. Absent Ids and TipoFile become -100, ReadOnly becomes
    // true, FileName becomes empty and Dimensione becomes 0.
    TFileProperties f;
    f.IdParent = 99;
    f.FileName = QStringLiteral("old");
    FilePropertiesFromXML(f, QStringLiteral("<FileInfo IdFile=\"7\"/>"));
    EXPECT_EQ(f.IdFile, 7);
    EXPECT_EQ(f.IdParent, -100);
    EXPECT_EQ(f.TipoFile, -100);
    EXPECT_TRUE(f.ReadOnly);
    EXPECT_TRUE(f.FileName.isEmpty());
    EXPECT_EQ(f.Dimensione, 0);

    // A text whose element is not FileInfo still resets the record, so the IdFile of 7 from the
    // previous read becomes -100.
    FilePropertiesFromXML(f, QStringLiteral("<Other IdFile=\"7\"/>"));
    EXPECT_EQ(f.IdFile, -100);
}

TEST(FileProperties, BadNumberRaisesKeepingWhatWasRead)
{
    TFileProperties f;
    // Attributes are taken in order after the reset. IdParent 5 is stored before the non-numeric
    // IdFile raises, and IdFile keeps its reset value of -100.
    EXPECT_THROW(FilePropertiesFromXML(f, QStringLiteral("<FileInfo IdParent=\"5\" IdFile=\"x\"/>")), Exception);
    EXPECT_EQ(f.IdParent, 5);
    EXPECT_EQ(f.IdFile, -100);
    // An element with no closing "/>" raises as well, rather than giving back a reset record.
    EXPECT_THROW(FilePropertiesFromXML(f, QStringLiteral("<FileInfo IdFile=\"7\"")), Exception);
}

// ---- SHARED ----

TEST(SharedInfo, WholeTextInCreationOrder)
{
    // In the expected text the folder's backslashes stay as written, each user name in a list is
    // followed by ";", the empty Admin list still appears, and aiSave is written as 2.
    TSharedInfo s;
    InitSharedInfo(s, QStringLiteral("Tavelo:\\anna\\doc\\"));
    s.IsShared = true;
    AppendUserToList(s.Users, QStringLiteral("bob"));
    AppendUserToList(s.Users, QStringLiteral("eva"));
    AddReadUser(s, QStringLiteral("bob"));
    AddWriteUser(s, QStringLiteral("eva"));
    s.AllUserWrite = true;
    s.Info = aiSave;
    EXPECT_EQ(SharedInfoToXML(s),
              QStringLiteral("<SHARED CARTELLA=\"Tavelo:\\anna\\doc\\\" ISSHARED=\"true\" USERS=\"bob;eva;\" "
                             "READ=\"bob;\" WRITE=\"eva;\" ADMIN=\"\" AllUserRead=\"false\" AllUserWrite=\"true\" "
                             "INFO=\"2\"/>"));
}

TEST(SharedInfo, RoundTrip)
{
    TSharedInfo s;
    // The folder holds non-ASCII text, "&" and quotes, so CARTELLA must be escaped on writing and
    // unescaped on reading.
    InitSharedInfo(s, QStringLiteral("Tavelo:\\@crewNet\\bob\\città & \"co\"\\"));
    s.IsShared = true;
    s.Users = QStringLiteral("a;b;");
    s.Read = QStringLiteral("a;");
    s.Write = QStringLiteral("b;");
    s.Admin = QStringLiteral("c;");
    s.AllUserRead = true;
    s.Info = aiLoad;
    TSharedInfo r;
    SharedInfoFromXML(r, SharedInfoToXML(s));
    EXPECT_EQ(r.Cartella, s.Cartella);
    EXPECT_TRUE(r.IsShared);
    EXPECT_EQ(r.Users, s.Users);
    EXPECT_EQ(r.Read, s.Read);
    EXPECT_EQ(r.Write, s.Write);
    EXPECT_EQ(r.Admin, s.Admin);
    EXPECT_TRUE(r.AllUserRead);
    // AllUserWrite is never set, so it must stay false and not take the value of AllUserRead.
    EXPECT_FALSE(r.AllUserWrite);
    EXPECT_EQ(r.Info, aiLoad);
}

TEST(SharedInfo, EmptyTextKeepsFolderAndBadTextClearsIt)
{
    // Every case clears Users, IsShared and Info. Only the empty text keeps the folder. Garbage,
    // two roots and an unclosed element clear Cartella too.
    const struct
    {
        const char *text;
        const char *folder;
    } cases[] = {
        {"", "Tavelo:\\x\\"},
        {"x", ""},
        {"<SHARED/><SHARED/>", ""},
        {"<SHARED ISSHARED=\"true\"", ""},
        {"<SHARED ISSHARED=\"true\"/>", ""}, // a missing CARTELLA reads as empty
    };
    for (const auto &c : cases) {
        TSharedInfo s;
        InitSharedInfo(s, QStringLiteral("Tavelo:\\x\\"));
        s.IsShared = true;
        s.Users = QStringLiteral("a;");
        s.Info = aiSave;
        SharedInfoFromXML(s, QString::fromLatin1(c.text));
        EXPECT_EQ(s.Cartella, QLatin1String(c.folder)) << c.text;
        // IsShared is expected true only for the complete element that says so, which is the last
        // case.
        EXPECT_EQ(s.IsShared, QByteArray(c.text).contains("ISSHARED=\"true\"/>")) << c.text;
        EXPECT_TRUE(s.Users.isEmpty()) << c.text;
        EXPECT_EQ(s.Info, aiNone) << c.text;
    }
}

TEST(SharedInfo, BooleanAndActionTexts)
{
    const struct
    {
        const char *isShared;
        bool expected;
    } booleans[] = {{"yes", false}, {"1", true}, {"TRUE", true}, {"false", false}, {"", false}, {"2", true}};
    for (const auto &c : booleans) {
        TSharedInfo s;
        SharedInfoFromXML(s, QStringLiteral("<SHARED ISSHARED=\"%1\"/>").arg(QLatin1String(c.isShared)));
        EXPECT_EQ(s.IsShared, c.expected) << c.isShared;
    }
    const struct
    {
        const char *info;
        TActionInfo expected;
    } actions[] = {{"2", aiSave}, {"3", aiRemove}, {"7", aiNone}, {"-1", aiNone}, {"abc", aiNone}};
    for (const auto &c : actions) {
        TSharedInfo s;
        SharedInfoFromXML(s, QStringLiteral("<SHARED INFO=\"%1\"/>").arg(QLatin1String(c.info)));
        EXPECT_EQ(s.Info, c.expected) << c.info;
    }
}

TEST(SharedInfo, UserLists)
{
    const struct
    {
        const char *name;
        const char *list;
    } cases[] = {{"  ", "x;"}, {"", "x;"}, {"\t", "x;"}, {" bob", "x; bob;"}, {"eva", "x;eva;"}};
    for (const auto &c : cases) {
        QString list = QStringLiteral("x;");
        AppendUserToList(list, QString::fromLatin1(c.name));
        EXPECT_EQ(list, QLatin1String(c.list)) << c.name;
    }

    TSharedInfo s;
    s.Users = QStringLiteral("a;b;");
    QStringList users{QStringLiteral("old")};
    // GetSharedUsers replaces what the list held. Splitting "a;b;" gives a third, empty entry
    // after the final ";".
    GetSharedUsers(s, users);
    EXPECT_EQ(users, (QStringList{QStringLiteral("a"), QStringLiteral("b"), QString()}));
    // An empty text gives an empty list, not a list with one empty entry.
    SplitUserList(QString(), users);
    EXPECT_TRUE(users.isEmpty());
}

// ---- documents ----

TEST(XMLDocument, LoadNeedsExactlyOneRoot)
{
    const struct
    {
        const char *text;
        bool ok;
    } cases[] = {
        {"", false},
        {"x", false},
        {"<a/><b/>", false},
        {"<a/>x", false},
        {"x<a/>", false},
        {"<a>", false},
        {"<a></b>", false},
        {"<a/><?xml version=\"1.0\"?>", false},
        {" \r\n<a/>\r\n ", true},
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<a/>", true},
        {"<a/><!-- note -->", true},
        {"<a><b/>text</a>", true},
    };
    for (const auto &c : cases) {
        pugi::xml_document doc;
        EXPECT_EQ(LoadXMLDocument(QString::fromLatin1(c.text), doc), c.ok) << c.text;
        // After a failed load the document holds no element, so callers cannot use half-parsed
        // content.
        EXPECT_EQ(bool(doc.document_element()), c.ok) << c.text;
    }
}

TEST(XMLDocument, FindNodeDepthFirstInDocumentOrder)
{
    pugi::xml_document doc;
    ASSERT_TRUE(LoadXMLDocument(QStringLiteral("<r><a><b><x id=\"1\"/></b></a><x id=\"2\"/></r>"), doc));
    pugi::xml_node found;
    // The search goes depth-first in document order, so the x with id 1, nested under a and b, is
    // found before its later relative with id 2.
    ASSERT_TRUE(FindXMLNode(doc.document_element(), QStringLiteral("x"), found));
    EXPECT_STREQ(found.attribute("id").value(), "1");
    // The start node itself is checked, so searching for its own name returns it.
    ASSERT_TRUE(FindXMLNode(doc.document_element(), QStringLiteral("r"), found));
    EXPECT_EQ(found, doc.document_element());
    // The search stays below its start: the later sibling is not found from <b>.
    pugi::xml_node b = doc.document_element().first_child().first_child();
    // Starting at the x inside b, the search does not climb to the ancestor a.
    EXPECT_FALSE(FindXMLNode(b.first_child(), QStringLiteral("a"), found));
    EXPECT_FALSE(FindXMLNode(pugi::xml_node(), QStringLiteral("x"), found));
    // found held r from the previous call, so a failed search clears the result as well as
    // returning false.
    EXPECT_FALSE(found);
    // Element names are matched case-sensitively.
    EXPECT_FALSE(FindXMLNode(doc.document_element(), QStringLiteral("X"), found));
}

// ---- TVLUSER ----

TEST(CrewLiveUser, WholeTextWithAndWithoutAlias)
{
    TCrewLiveUser u;
    InitCrewLiveUser(u);
    u.user_id = 5;
    u.status = 1;
    u.nickname = QStringLiteral("Bob");
    u.public_description = QStringLiteral("in ufficio");
    u.quisma_id = 7;
    u.quisma_username = QStringLiteral("bob@example.it");
    u.ALIAS = QStringLiteral("Roberto");
    // With false the ALIAS attribute is written, and with true it is left out. QUISMADATA is
    // always a child element. user_type 0 comes from InitCrewLiveUser.
    EXPECT_EQ(CrewLiveUserToXML(u, false),
              QStringLiteral("<TVLUSER user_id=\"5\" user_type=\"0\" status=\"1\" nickname=\"Bob\" "
                             "public_description=\"in ufficio\" ALIAS=\"Roberto\"><QUISMADATA quisma_id=\"7\" "
                             "quisma_username=\"bob@example.it\"/></TVLUSER>"));
    EXPECT_EQ(CrewLiveUserToXML(u, true),
              QStringLiteral("<TVLUSER user_id=\"5\" user_type=\"0\" status=\"1\" nickname=\"Bob\" "
                             "public_description=\"in ufficio\"><QUISMADATA quisma_id=\"7\" "
                             "quisma_username=\"bob@example.it\"/></TVLUSER>"));
}

TEST(CrewLiveUser, ReadsWhatIsThereAndDefaultsTheRest)
{
    TCrewLiveUser u;
    // A non-numeric status reads as -1 here instead of raising, unlike FileInfo. A missing
    // QUISMADATA child leaves quisma_id at -1 and an empty username.
    CrewLiveUserFromXML(u, QStringLiteral("<TVLUSER user_id=\"12\" user_type=\"1\" status=\"x\" nickname=\"Eva\"/>"));
    EXPECT_EQ(u.user_id, 12);
    EXPECT_EQ(u.user_type, 1);
    EXPECT_EQ(u.status, -1); // not a number
    EXPECT_EQ(u.nickname, QStringLiteral("Eva"));
    EXPECT_TRUE(u.ALIAS.isEmpty());
    EXPECT_EQ(u.quisma_id, -1); // no QUISMADATA
    EXPECT_TRUE(u.quisma_username.isEmpty());
    EXPECT_TRUE(IsServiceUser(u));
    EXPECT_TRUE(HasNoQuismaAccount(u));
}

TEST(CrewLiveUser, EmptyOrBadTextGivesInitialRecord)
{
    // Each text here is empty, not XML, unclosed or has two roots. In every case the values set
    // beforehand are replaced by the initial record: ids and status -1, user_type 0, empty
    // nickname.
    for (const char *text : {"", "not xml", "<TVLUSER user_id=\"3\">", "<TVLUSER/><TVLUSER/>"}) {
        TCrewLiveUser u;
        u.user_id = 3;
        u.nickname = QStringLiteral("x");
        u.quisma_id = 4;
        CrewLiveUserFromXML(u, QString::fromLatin1(text));
        EXPECT_EQ(u.user_id, -1) << text;
        EXPECT_EQ(u.user_type, 0) << text;
        EXPECT_EQ(u.status, -1) << text;
        EXPECT_TRUE(u.nickname.isEmpty()) << text;
        EXPECT_EQ(u.quisma_id, -1) << text;
    }
}

TEST(CrewLiveUser, CopyKeepsEveryFieldAndTheAlias)
{
    TCrewLiveUser s;
    s.user_id = 42;
    s.user_type = 2;
    s.status = 3;
    // Special characters and CRLF line breaks in the source must arrive unchanged in the copy.
    s.nickname = QStringLiteral("Zoë <&>");
    s.public_description = QStringLiteral("riga 1\r\nriga 2");
    s.quisma_id = 9;
    s.quisma_username = QStringLiteral("z@example.it");
    s.ALIAS = QStringLiteral("la Zoë");
    TCrewLiveUser d;
    CopyCrewLiveUser(d, s);
    EXPECT_EQ(d.user_id, 42);
    EXPECT_EQ(d.user_type, 2);
    EXPECT_EQ(d.status, 3);
    EXPECT_EQ(d.nickname, s.nickname);
    EXPECT_EQ(d.public_description, s.public_description);
    EXPECT_EQ(d.quisma_id, 9);
    EXPECT_EQ(d.quisma_username, s.quisma_username);
    EXPECT_EQ(d.ALIAS, s.ALIAS);
    EXPECT_FALSE(IsServiceUser(d));
    EXPECT_FALSE(HasNoQuismaAccount(d));
}

// ---- SHAREDDESKTOPCUSTOMDATA ----

TEST(SharedDesktop, TextAndRoundTrip)
{
    TSharedDesktopData d{1920, 1080};
    const QString text = DesktopDataToXML(d);
    EXPECT_EQ(text, QStringLiteral("<SHAREDDESKTOPCUSTOMDATA DesktopWidth=\"1920\" DesktopHeight=\"1080\"/>"));
    // The target starts at 1 by 1, so both fields must be overwritten by the read.
    TSharedDesktopData r{1, 1};
    DesktopDataFromXML(r, text);
    EXPECT_EQ(r.DesktopWidth, 1920);
    EXPECT_EQ(r.DesktopHeight, 1080);
}

TEST(SharedDesktop, ReadsNestedAndGivesZeroOnAnythingElse)
{
    const struct
    {
        const char *text;
        int width, height;
    } cases[] = {
        {"<invoke name=\"x\"><arguments><SHAREDDESKTOPCUSTOMDATA DesktopWidth=\"800\" DesktopHeight=\"600\"/>"
         "</arguments></invoke>",
         800, 600},
        {"<SHAREDDESKTOPCUSTOMDATA DesktopWidth=\"800\"/>", 800, 0},
        {"<SHAREDDESKTOPCUSTOMDATA DesktopWidth=\"800\" DesktopHeight=\"big\"/>", 0, 0},
        {"<OTHER DesktopWidth=\"800\" DesktopHeight=\"600\"/>", 0, 0},
        {"not xml", 0, 0},
        {"", 0, 0},
    };
    for (const auto &c : cases) {
        TSharedDesktopData d{5, 5};
        DesktopDataFromXML(d, QString::fromLatin1(c.text));
        EXPECT_EQ(d.DesktopWidth, c.width) << c.text;
        EXPECT_EQ(d.DesktopHeight, c.height) << c.text;
    }
}

// ---- AppInfo and ServerSummary ----

TEST(AppInfo, ReadsAttributesAndRaisesOnBadNumbers)
{
    TAppInfoTVLO a;
    // Absent attributes read as -1 or empty, so OffSetY becomes -1 here.
    AppInfoFromXML(a, QStringLiteral("<AppInfo ProgramName=\"Lumeno\" Versione=\"5.05\" VersioneStr=\"5.05a\" "
                                     "CurLang=\"IT\" MainHwnd=\"1234\" OffSetX=\"10\"/>"));
    EXPECT_EQ(a.ProgramName, QStringLiteral("Lumeno"));
    EXPECT_DOUBLE_EQ(a.Versione, 5.05);
    EXPECT_EQ(a.VersioneStr, QStringLiteral("5.05a"));
    EXPECT_EQ(a.CurLang, QStringLiteral("IT"));
    EXPECT_EQ(a.MainHwnd, 1234);
    EXPECT_EQ(a.OffSetX, 10);
    EXPECT_EQ(a.OffSetY, -1);

    // A text without AppInfo resets the record rather than keeping the values just read.
    AppInfoFromXML(a, QStringLiteral("<Other/>"));
    EXPECT_TRUE(a.ProgramName.isEmpty());
    EXPECT_EQ(a.Versione, -1);
    // A decimal comma is not accepted, so Versione must use a dot.
    EXPECT_THROW(AppInfoFromXML(a, QStringLiteral("<AppInfo Versione=\"5,05\"/>")), Exception);
}

TEST(ServerSummary, ReadsCounts)
{
    TServerSummary s{3, 3};
    ServerSummaryFromXML(s, QStringLiteral("<ServerSummary CountUtenti=\"120\" CountUtentiConnessi=\"17\" />"));
    EXPECT_EQ(s.CountUtenti, 120);
    EXPECT_EQ(s.CountUtentiConnessi, 17);
    // An empty text resets the counts to 0 instead of keeping the starting 3.
    ServerSummaryFromXML(s, QString());
    EXPECT_EQ(s.CountUtenti, 0);
    // Unlike the desktop size, a non-numeric count raises.
    EXPECT_THROW(ServerSummaryFromXML(s, QStringLiteral("<ServerSummary CountUtenti=\"many\"/>")), Exception);
}

// ---- small routines ----

TEST(Paths, ParentAndLastFolder)
{
    const struct
    {
        const char *path, *parent, *last;
    } cases[] = {
        {"C:\\a\\b.txt", "C:\\a", "a"},
        {"C:\\a\\b\\c.txt", "C:\\a\\b", "b"},
        {"C:\\a\\b\\", "C:\\a\\b", "b"},
        {"C:\\", "C:", "C:"},
        {"C:x.txt", "C:", "C:"},
        {"b.txt", "", ""},
        {"", "", ""},
        {"Tavelo:\\@crewNet\\bob\\doc\\", "Tavelo:\\@crewNet\\bob\\doc", "doc"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ParentFolder(QString::fromLatin1(c.path)), QLatin1String(c.parent)) << c.path;
        EXPECT_EQ(LastFolderName(QString::fromLatin1(c.path)), QLatin1String(c.last)) << c.path;
    }
    // LastPos counts from 1 and returns 0 when the character is absent. In "a\b\c" the last
    // backslash is the fourth character, so the result is 4.
    EXPECT_EQ(LastPos(u'\\', QStringLiteral("a\\b\\c")), 4);
    EXPECT_EQ(LastPos(u'x', QStringLiteral("a\\b")), 0);
}

TEST(Flags, IsBitOn)
{
    const struct
    {
        int bit;
        qint64 flags;
        bool on;
    } cases[] = {
        {2, 4, true},   {1, 4, false}, {0, 1, true},   {62, qint64(1) << 62, true}, {61, qint64(1) << 62, false},
        {63, -1, false}, {64, -1, false}, {-1, -1, false}, {1000, -1, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(IsBitOn(c.bit, c.flags), c.on) << c.bit << " " << c.flags;
}

TEST(Texts, AuthTypeAndEnumDefaults)
{
    EXPECT_EQ(AuthTypeText(atAmministratore), QStringLiteral("Amministratore"));
    // atNessuno and atUtenteGenerico give the same text.
    EXPECT_EQ(AuthTypeText(atNessuno), QStringLiteral("Utente interno"));
    EXPECT_EQ(AuthTypeText(atUtenteGenerico), QStringLiteral("Utente interno"));
    EXPECT_EQ(AuthTypeText(atUtenteEsterno), QStringLiteral("Utente esterno"));

    // EnumValueDef returns the given default when the number is outside the enum's range, and the
    // matching value otherwise, so 3 gives aiRemove.
    EXPECT_EQ(EnumValueDef(TypeInfoActionInfo, 7, aiLoad), aiLoad);
    EXPECT_EQ(EnumValueDef(TypeInfoActionInfo, -1, aiNone), aiNone);
    EXPECT_EQ(EnumValueDef(TypeInfoActionInfo, 3, aiNone), aiRemove);
}
