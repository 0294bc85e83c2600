// Data packets: the reader against a listing written by hand as the dataset would save it, the
// writer against the reader, the value texts, and packets that cannot be read.
#include <QFile>
#include <cmath>
#include <gtest/gtest.h>

#include "DataPacket.h"

namespace {

QByteArray fixture(const char *name)
{
    // EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
    // void; if the open fails, the failure names the file and readAll on the closed file gives
    // nothing for the reader to work on.
    QFile f(QStringLiteral(TAVELO_FIXTURES "/") + QLatin1String(name));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << name;
    return f.readAll();
}

// Stamps are built as the date's value plus the time's value, one double, which is why the tests
// compare them with EXPECT_NEAR rather than exact equality.
TDateTime dt(int y, int mo, int d, int h, int mi, int s, int ms)
{
    return EncodeDate(y, mo, d) + EncodeTime(h, mi, s, ms);
}

// Compares the fields by position (name, type and size), then every cell. Params are not compared
// here, so callers that care check them on their own.
void expectSamePackets(const TDataPacket &a, const TDataPacket &b)
{
    // An ASSERT in a helper returns only from the helper; it keeps the loops below from indexing
    // past the shorter list.
    ASSERT_EQ(a.Fields.size(), b.Fields.size());
    for (int i = 0; i < a.Fields.size(); ++i) {
        EXPECT_EQ(a.Fields[i].Name, b.Fields[i].Name);
        EXPECT_EQ(a.Fields[i].Type, b.Fields[i].Type) << a.Fields[i].Name.toStdString();
        EXPECT_EQ(a.Fields[i].Size, b.Fields[i].Size) << a.Fields[i].Name.toStdString();
    }
    ASSERT_EQ(a.Rows.size(), b.Rows.size());
    for (int r = 0; r < a.Rows.size(); ++r)
        for (int i = 0; i < a.Fields.size(); ++i) {
            // Cells are taken by field position, so both packets must keep their fields in the
            // same order.
            const QVariant &x = a.Rows[r][i], &y = b.Rows[r][i];
            // Validity stands for null: a value on one side and null on the other is a failure
            // even though nothing is compared.
            EXPECT_EQ(x.isValid(), y.isValid()) << "row " << r << " " << a.Fields[i].Name.toStdString();
            if (x.isValid() && y.isValid()) {
                // Stamps are compared as numbers within 1e-9, so a difference in the last bits of
                // the time fraction does not count; every other type is compared through its text.
                if (a.Fields[i].Type == TPacketFieldType::DateTime)
                    EXPECT_NEAR(x.toDouble(), y.toDouble(), 1e-9) << "row " << r;
                else
                    EXPECT_EQ(x.toString(), y.toString()) << "row " << r << " " << a.Fields[i].Name.toStdString();
            }
        }
}

} // namespace

TEST(DataPacket, ReadsTheHandWrittenListing)
{
    TDataPacket p;
    DataPacketFromXML(fixture("listing.xml"), p);

    // The fields the service declares are the ones of the fixture, in type and size.
    TDataPacket defined;
    // DefineFileListingFields fills an empty packet with the listing's fields; comparing by
    // position checks their order as well.
    DefineFileListingFields(defined);
    ASSERT_EQ(p.Fields.size(), defined.Fields.size());
    for (int i = 0; i < p.Fields.size(); ++i) {
        EXPECT_EQ(p.Fields[i].Name, defined.Fields[i].Name);
        EXPECT_EQ(p.Fields[i].Type, defined.Fields[i].Type) << p.Fields[i].Name.toStdString();
        EXPECT_EQ(p.Fields[i].Size, defined.Fields[i].Size) << p.Fields[i].Name.toStdString();
    }
    // The same field is written below as WIDTH="510" for string.uni, so Size and WIDTH are not the
    // same number.
    EXPECT_EQ(p.Fields[p.FieldIndex(QStringLiteral("FileName"))].Size, 255);

    ASSERT_EQ(p.Rows.size(), 6);
    // Row 0 is the root entry, with -1 as its parent.
    EXPECT_EQ(p.IntValue(0, QStringLiteral("IdParent")), -1);
    EXPECT_EQ(p.IntValue(0, QStringLiteral("TipoFile")), TipoFileRoot);
    // A value the row does not carry reads as null, not as zero.
    EXPECT_TRUE(p.IsNull(0, QStringLiteral("DataOraModifica")));
    EXPECT_TRUE(p.BoolValue(1, QStringLiteral("IsShared")));
    EXPECT_EQ(p.IntValue(2, QStringLiteral("IdFile")), 1073741824);

    // Escapes, a letter outside ASCII, a line break kept inside an attribute, milliseconds.
    EXPECT_EQ(p.StrValue(3, QStringLiteral("filename")), QStringLiteral("Offerta & preventivo \"finale\" è.doc"));
    // A line break survives in an attribute only as character references, since XML turns raw line
    // breaks in attribute values into spaces.
    EXPECT_EQ(p.StrValue(3, QStringLiteral("Info")), QStringLiteral("riga 1\r\nriga 2"));
    EXPECT_TRUE(p.BoolValue(3, QStringLiteral("ReadOnly")));
    // The 999 milliseconds must survive reading, not be rounded off to the second.
    EXPECT_NEAR(p.DateTimeValue(3, QStringLiteral("DataOraModifica")), dt(2023, 12, 31, 23, 59, 59, 999), 1e-9);
    EXPECT_NEAR(p.DateTimeValue(3, QStringLiteral("DataOraReadOnly")), dt(2024, 1, 1, 0, 5, 0, 0), 1e-9);
    // Row 5 has no Info; the next test puts a value there.
    EXPECT_TRUE(p.IsNull(5, QStringLiteral("Info")));
    EXPECT_EQ(p.IntValue(5, QStringLiteral("Dimensione")), 1048576);
}

TEST(DataPacket, WriterOutputReadsBackTheSame)
{
    TDataPacket p;
    DataPacketFromXML(fixture("listing.xml"), p);
    const QByteArray written = DataPacketToXML(p);
    // The writer's declaration is fixed text: version, UTF-8 and standalone, in that order and in
    // double quotes.
    EXPECT_TRUE(written.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>")) << written.left(80).constData();
    EXPECT_TRUE(written.contains("<DATAPACKET Version=\"2.0\">"));
    // FileName, of Size 255, comes out with WIDTH 510.
    EXPECT_TRUE(written.contains("<FIELD attrname=\"FileName\" fieldtype=\"string.uni\" WIDTH=\"510\"/>"));
    // A memo is written as bin.hex with SUBTYPE Text, and its value still stands as plain text in
    // the row.
    EXPECT_TRUE(written.contains("<FIELD attrname=\"Info\" fieldtype=\"bin.hex\" SUBTYPE=\"Text\"/>"));
    // Stamps are written as date, T, time, with the three millisecond digits right after the
    // seconds: 23:59:59 and 999 give 23:59:59999.
    EXPECT_TRUE(written.contains("DataOraModifica=\"20231231T23:59:59999\""));
    // Booleans are written in capitals.
    EXPECT_TRUE(written.contains("ReadOnly=\"TRUE\""));

    TDataPacket again;
    DataPacketFromXML(written, again);
    expectSamePackets(p, again);

    // Through a command parameter: every character stays within the 8-bit code page and the
    // packet comes back whole, a character outside that page included.
    p.SetValue(5, QStringLiteral("Info"), QStringLiteral("Ω ✓ 😀"));
    const QString param = DataPacketToParam(p);
    // Going to the code page and back unchanged shows the parameter text uses only characters the
    // page holds.
    EXPECT_EQ(FromAnsi(ToAnsi(param)), param);
    TDataPacket fromParam;
    DataPacketFromParam(param, fromParam);
    // The parameter form must give back the packet with the new Info value too.
    expectSamePackets(p, fromParam);
}

TEST(DataPacket, ValueTextsOfEveryType)
{
    using T = TPacketFieldType;
    // One value of one type, and the exact text it must have inside <ROW F="..."/>.
    struct Case
    {
        T Type;
        QVariant Value;
        const char *Text; // as it stands in the ROW attribute
    };
    // The integer minimum is spelt -2147483647 - 1 because 2147483648 does not fit an int, so the
    // literal -2147483648 would be a wider type and the QVariant would hold it. The raw control
    // case is split as "a\x01" "b" nowhere here, but the WideMemo text ends its \x01 escape before
    // 'h', which is not a hex digit. A single quote stays raw since the attribute is in double
    // quotes; a tab becomes &#9; so reading does not turn it into a space; -0.0 is written as -0.
    const Case cases[] = {
        {T::Integer, -2147483647 - 1, "-2147483648"},
        {T::AutoInc, 7, "7"},
        {T::SmallInt, -3, "-3"},
        {T::LargeInt, qint64(1) << 40, "1099511627776"},
        {T::Boolean, false, "FALSE"},
        {T::Float, 0.1, "0.1"},
        {T::Float, -0.0, "-0"},
        {T::DateTime, dt(2024, 2, 29, 7, 8, 9, 10), "20240229T07:08:09010"},
        {T::Date, EncodeDate(1999, 12, 31), "19991231"},
        {T::Time, EncodeTime(13, 1, 2, 345), "13:01:02345"},
        {T::String, QStringLiteral("a<b>&'"), "a&lt;b&gt;&amp;'"},
        {T::Memo, QStringLiteral("x\ty"), "x&#9;y"},
        {T::WideMemo, QStringLiteral("nul\x01here"), "nul?here"}, // XML cannot carry control characters
    };
    for (const Case &c : cases) {
        TDataPacket p;
        // Size 20 is given to every type, whether or not the type uses it.
        p.AddField(QStringLiteral("F"), c.Type, 20);
        // AppendRow gives the index of the new, empty row.
        p.SetValue(p.AppendRow(), QStringLiteral("F"), c.Value);
        const QByteArray xml = DataPacketToXML(p);
        // The packet has one field and one row, so the whole row must be exactly F with the
        // expected text.
        EXPECT_TRUE(xml.contains(QByteArray("<ROW F=\"") + c.Text + "\"/>")) << c.Text << "\n" << xml.constData();
        TDataPacket back;
        DataPacketFromXML(xml, back);
        ASSERT_EQ(back.Rows.size(), 1) << c.Text;
        EXPECT_EQ(back.Fields[0].Type, c.Type) << c.Text;
        // The control character was written as ?, so it reads back as ? and not as the first
        // value.
        if (c.Type == T::WideMemo)
            EXPECT_EQ(back.StrValue(0, QStringLiteral("F")), QStringLiteral("nul?here"));
        else if (c.Value.typeId() == QMetaType::Double) {
            const double d = back.FloatValue(0, QStringLiteral("F"));
            EXPECT_NEAR(d, c.Value.toDouble(), 1e-9) << c.Text;
            EXPECT_EQ(std::signbit(d), std::signbit(c.Value.toDouble())) << c.Text;
        }
        else
            EXPECT_EQ(back.Value(0, QStringLiteral("F")).toString(), c.Value.toString()) << c.Text;
    }
}

TEST(DataPacket, UnreadablePacketsRaise)
{
    // A packet opened up to ROWDATA with an integer N, a stamp D and a boolean B; each case below
    // adds one row and its closing tags, or leaves them off.
    const char *head = "<DATAPACKET Version=\"2.0\"><METADATA><FIELDS><FIELD attrname=\"N\" fieldtype=\"i4\"/>"
                       "<FIELD attrname=\"D\" fieldtype=\"dateTime\"/><FIELD attrname=\"B\" fieldtype=\"boolean\"/>"
                       "</FIELDS><PARAMS/></METADATA><ROWDATA>";
    // Each is refused: no XML, another root, no METADATA, a number with letters, 30 February, a
    // date in another form, a boolean not written as TRUE or FALSE, a packet cut short, a field
    // with no name, and two names that differ only in letter case, which rows could not tell apart
    // since they may name fields in any case.
    const QByteArray cases[] = {
        "",
        "not xml at all",
        "<OTHER/>",
        "<DATAPACKET Version=\"2.0\"><ROWDATA/></DATAPACKET>",
        QByteArray(head) + "<ROW N=\"12x\"/></ROWDATA></DATAPACKET>",
        QByteArray(head) + "<ROW D=\"20240230T10:00:00000\"/></ROWDATA></DATAPACKET>",
        QByteArray(head) + "<ROW D=\"2024-01-01\"/></ROWDATA></DATAPACKET>",
        QByteArray(head) + "<ROW B=\"yes\"/></ROWDATA></DATAPACKET>",
        QByteArray(head) + "<ROW N=\"1\"/></ROWDATA>", // cut short
        "<DATAPACKET><METADATA><FIELDS><FIELD fieldtype=\"i4\"/></FIELDS></METADATA></DATAPACKET>",
        "<DATAPACKET><METADATA><FIELDS><FIELD attrname=\"A\" fieldtype=\"i4\"/><FIELD attrname=\"a\" "
        "fieldtype=\"i4\"/></FIELDS></METADATA></DATAPACKET>",
    };
    for (const QByteArray &c : cases) {
        TDataPacket p;
        // Reading must raise the code's Exception, not fail quietly with an empty packet.
        EXPECT_THROW(DataPacketFromXML(c, p), Exception) << c.constData();
    }

    // What is not a field is passed over: attributes such as RowState, unknown field types.
    TDataPacket p;
    // RowState is not a field and is passed over; bin.hex with SUBTYPE Binary is a type the reader
    // does not know, yet its value is kept as text; LCID goes into Params.
    DataPacketFromXML("<DATAPACKET Version=\"2.0\"><METADATA><FIELDS><FIELD attrname=\"N\" fieldtype=\"i4\"/>"
                      "<FIELD attrname=\"X\" fieldtype=\"bin.hex\" SUBTYPE=\"Binary\"/></FIELDS><PARAMS LCID=\"1033\"/>"
                      "</METADATA><ROWDATA><ROW RowState=\"4\" N=\"5\" X=\"AB01\"/></ROWDATA></DATAPACKET>",
                      p);
    ASSERT_EQ(p.Rows.size(), 1);
    EXPECT_EQ(p.IntValue(0, QStringLiteral("N")), 5);
    EXPECT_EQ(p.Fields[1].Type, TPacketFieldType::Unknown);
    EXPECT_EQ(p.StrValue(0, QStringLiteral("X")), QStringLiteral("AB01"));
    // For a type it does not know, the writer puts back the type and subtype texts it read.
    EXPECT_TRUE(DataPacketToXML(p).contains("<FIELD attrname=\"X\" fieldtype=\"bin.hex\" SUBTYPE=\"Binary\"/>"));
    ASSERT_EQ(p.Params.size(), 1);
    // Params are pairs of name and value, in the order read.
    EXPECT_EQ(p.Params[0].second, QStringLiteral("1033"));
}

namespace {

// Params is pasted straight after "<PARAMS", so it must be empty or start with a space: "
// LCID=\"1033\"" gives <PARAMS LCID="1033"/>.
QByteArray packetWith(const QByteArray &Fields, const QByteArray &Params, const QByteArray &Rows)
{
    return "<DATAPACKET Version=\"2.0\"><METADATA><FIELDS>" + Fields + "</FIELDS><PARAMS" + Params
           + "/></METADATA><ROWDATA>" + Rows + "</ROWDATA></DATAPACKET>";
}

} // namespace

// A packet the reader accepts writes back to a packet that reads again, and reads the same:
// what the writer could not carry is refused on reading.
TEST(DataPacket, WhatIsReadWritesBackAndReadsTheSame)
{
    // The NUL is built as a one-byte array, because a string literal added to it would end at that
    // byte.
    const QByteArray nul(1, '\0');
    struct TCase
    {
        const char *Name;
        QByteArray Xml;
        bool Readable;
    };
    // The refused cases are the ones the writer could not write back: field names become attribute
    // names in each ROW, so they must be XML names without a prefix and not xmlns, and no NUL or
    // control character may stand in a name or value. The raw case splits "a\x01" "b" because a
    // hex escape would take the b as one more digit.
    const TCase cases[] = {
        {"plain", packetWith("<FIELD attrname=\"A\" fieldtype=\"string\" WIDTH=\"5\"/>", " LCID=\"1033\"", "<ROW A=\"x\"/>"), true},
        {"escapes and line breaks", packetWith("<FIELD attrname=\"A\" fieldtype=\"bin.hex\" SUBTYPE=\"Text\"/>", "",
                                                "<ROW A=\"&lt;&amp;&quot;&#13;&#10;&#9;\"/>"), true},
        {"names with dots, dashes, letters outside ASCII",
         packetWith("<FIELD attrname=\"a.b-c_è\" fieldtype=\"i4\"/>", "", "<ROW a.b-c_è=\"1\"/>"), true},
        {"NUL in a field name, raw", packetWith("<FIELD attrname=\"A" + nul + "B\" fieldtype=\"i4\"/>", "", ""), false},
        {"NUL in a field name, escaped", packetWith("<FIELD attrname=\"A&#0;B\" fieldtype=\"i4\"/>", "", ""), false},
        {"NUL in a row attribute name", packetWith("<FIELD attrname=\"A\" fieldtype=\"i4\"/>", "", "<ROW A" + nul + "=\"1\"/>"), false},
        {"NUL in a parameter name", packetWith("", " P" + nul + "Q=\"1\"", ""), false},
        {"control character in a value", packetWith("<FIELD attrname=\"A\" fieldtype=\"string\" WIDTH=\"5\"/>", "",
                                                     "<ROW A=\"a&#1;b\"/>"), false},
        {"raw control character in a value", packetWith("<FIELD attrname=\"A\" fieldtype=\"string\" WIDTH=\"5\"/>", "",
                                                         "<ROW A=\"a\x01" "b\"/>"), false},
        {"control character in a parameter", packetWith("", " P=\"a&#27;\"", ""), false},
        {"control character in an unknown type", packetWith("<FIELD attrname=\"A\" fieldtype=\"x&#2;\"/>", "", ""), false},
        {"field name that is no XML name", packetWith("<FIELD attrname=\"A B\" fieldtype=\"i4\"/>", "", ""), false},
        {"field name that opens with a digit", packetWith("<FIELD attrname=\"1A\" fieldtype=\"i4\"/>", "", ""), false},
        {"field name with a prefix", packetWith("<FIELD attrname=\"p:A\" fieldtype=\"i4\"/>", "", ""), false},
        {"field named xmlns", packetWith("<FIELD attrname=\"xmlns\" fieldtype=\"i4\"/>", "", ""), false},
        {"parameter with a declared prefix",
         "<DATAPACKET Version=\"2.0\"><METADATA><FIELDS/><PARAMS xmlns:p=\"urn:x\" p:Q=\"1\"/></METADATA>"
         "<ROWDATA/></DATAPACKET>", false},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Name);
        TDataPacket p;
        // Refused packets must raise; there is nothing to write back.
        if (!c.Readable) {
            EXPECT_THROW(DataPacketFromXML(c.Xml, p), Exception);
            continue;
        }
        // ASSERT ends the test here, since writing a packet that failed to read would say nothing.
        ASSERT_NO_THROW(DataPacketFromXML(c.Xml, p));
        const QByteArray written = DataPacketToXML(p);
        TDataPacket again;
        ASSERT_NO_THROW(DataPacketFromXML(written, again)) << written.constData();
        expectSamePackets(p, again);
        // Params are checked here because expectSamePackets leaves them out.
        EXPECT_EQ(p.Params, again.Params);
        for (int i = 0; i < p.Fields.size(); ++i) {
            // The raw type and subtype texts must also come through, which matters for types the
            // reader does not know.
            EXPECT_EQ(p.Fields[i].TypeName, again.Fields[i].TypeName);
            EXPECT_EQ(p.Fields[i].SubTypeName, again.Fields[i].SubTypeName);
        }
    }

    // Whatever of these the reader takes also comes back whole: each tricky packet, accepted or
    // not, is checked for the round trip.
    for (const TCase &c : cases) {
        // The second pass does not trust the Readable flags: if a case marked unreadable is taken
        // after all, it still has to come back whole.
        SCOPED_TRACE(c.Name);
        TDataPacket p;
        try {
            DataPacketFromXML(c.Xml, p);
        } catch (const Exception &) {
            // A refused packet has nothing to write back.
            continue;
        }
        TDataPacket again;
        EXPECT_NO_THROW(DataPacketFromXML(DataPacketToXML(p), again));
        expectSamePackets(p, again);
        EXPECT_EQ(p.Params, again.Params);
    }
}

// Rows name their fields in any order and letter case, and a row may bring a name that no
// row before it had: each value lands in its own field.
TEST(DataPacket, RowsNameTheirFieldsInAnyOrderAndCase)
{
    TDataPacket p;
    // Row 3 names its field in small letters and has no FileName; row 4 has RowState before its
    // fields and FILENAME in capitals.
    DataPacketFromXML(packetWith("<FIELD attrname=\"IdFile\" fieldtype=\"i4\"/>"
                                 "<FIELD attrname=\"FileName\" fieldtype=\"string.uni\" WIDTH=\"510\"/>",
                                 "",
                                 "<ROW IdFile=\"1\" FileName=\"a\"/><ROW FileName=\"b\" IdFile=\"2\"/><ROW idfile=\"3\"/>"
                                 "<ROW RowState=\"4\" FILENAME=\"d\" IdFile=\"4\"/><ROW IdFile=\"5\" FileName=\"e\"/>"),
                      p);
    ASSERT_EQ(p.Rows.size(), 5);
    // A null pointer marks the row whose FileName must read as null.
    const char *names[] = {"a", "b", nullptr, "d", "e"};
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(p.IntValue(i, QStringLiteral("IdFile")), i + 1);
        EXPECT_EQ(p.IsNull(i, QStringLiteral("FileName")), names[i] == nullptr);
        if (names[i])
            EXPECT_EQ(p.StrValue(i, QStringLiteral("FileName")), QString::fromLatin1(names[i]));
    }
}

namespace {

// What a reader makes of the bytes: the packet, or the message it raised.
struct TReading
{
    TDataPacket Packet;
    QString Error;
};

// Turns a reader into a value, so that one that raises and one that returns can be compared with
// each other.
template <typename TRead>
TReading reading(const QByteArray &Xml, TRead Read)
{
    TReading r;
    try {
        // A reader that raises part way leaves in Packet what it had filled in, and that is
        // compared too; Error stays empty when the reader returns.
        Read(Xml, r.Packet);
    } catch (const Exception &e) {
        r.Error = e.Message();
    }
    return r;
}

void expectSameReading(const TReading &a, const TReading &b)
{
    EXPECT_EQ(a.Error, b.Error);
    // SamePackets decides what counts as the same packet for the two readers.
    EXPECT_TRUE(PacketReaders::SamePackets(a.Packet, b.Packet));
}

} // namespace

// The quick reader takes the writer's packets and their usual variations, and reads them
// exactly as the full reader does.
TEST(DataPacket, QuickReaderReadsWhatTheFullReaderReads)
{
    TDataPacket listing;
    DataPacketFromXML(fixture("listing.xml"), listing);
    // Row 5's Info gets letters outside 16 bits and every character that has to be escaped in an
    // attribute.
    listing.SetValue(5, QStringLiteral("Info"), QStringLiteral("Ω ✓ 😀 <&> \"'\t"));
    listing.Params.append({QStringLiteral("LCID"), QStringLiteral("1033")});
    const QByteArray field = "<FIELD attrname=\"A\" fieldtype=\"string\" WIDTH=\"20\"/>"
                             "<FIELD attrname=\"N\" fieldtype=\"i4\"/><FIELD attrname=\"X\" fieldtype=\"bin.hex\" SUBTYPE=\"Binary\"/>";
    struct TCase
    {
        const char *Name;
        QByteArray Xml;
    };
    // Each case is one the quick reader must take. Among them: a reference beyond 16 bits, decimal
    // references with leading zeros, the edges of the ranges XML allows around the surrogates, a
    // number with spaces around it, a second ROWDATA, and end tags written out.
    const TCase cases[] = {
        {"the writer's text", DataPacketToXML(listing)},
        {"the hand-written listing: no encoding, spaces after the declaration, a row a line", fixture("listing.xml")},
        {"no declaration, no rows", "<DATAPACKET><METADATA><FIELDS/><PARAMS/></METADATA></DATAPACKET>"},
        {"declaration in small letters and single quotes",
         "<?xml version='1.0' encoding='utf-8' standalone='no' ?>\r\n" + packetWith(field, "", "<ROW A=\"x\"/>")},
        {"whitespace everywhere a tag allows it",
         "<DATAPACKET\tVersion = '2.0' >\n <METADATA >\n  <FIELDS>" + field + "\n  </FIELDS >\n  <PARAMS P = \"1\" ></PARAMS>"
         "</METADATA>\r\n <ROWDATA>\n  <ROW\n A='x'\tN=\"5\" ></ROW>\n  <ROW N='6' />\n </ROWDATA>\n</DATAPACKET>\n\n"},
        {"entities, character references, raw letters outside ASCII, the other quote and > raw",
         packetWith(field, " P='&apos;&#x1F600;'",
                    "<ROW A=\"&lt;&gt;&amp;&quot;&apos;&#233;&#x00e8;&#0065;\"/>"
                    "<ROW A=\"è😀€'>\"/><ROW A='\"&#9;&#10;&#13;&#xD7FF;&#xE000;&#xFFFD;&#x10FFFF;'/>")},
        {"empty values", packetWith(field, " P=''", "<ROW A=\"\" X=''/>")},
        {"names in any case, attributes that are no field, unknown types, repeated ROWDATA",
         packetWith(field, "", "<ROW RowState=\"4\" a=\"x\" n=\" 7 \" X=\"AB01\"/><ROW N=\"8\"/></ROWDATA><ROWDATA><ROW N=\"9\"/>")},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Name);
        TReading quick;
        // true means the quick reader took the packet itself rather than leaving it to the full
        // reader.
        ASSERT_TRUE(PacketReaders::ReadQuick(c.Xml, quick.Packet)) << c.Xml.constData();
        const TReading full = reading(c.Xml, PacketReaders::ReadFull);
        ASSERT_TRUE(full.Error.isEmpty()) << full.Error.toStdString();
        // The full reader must read it without error and give the same packet.
        expectSameReading(quick, full);
    }

    // The writer's own text comes back as the packet it was written from.
    TDataPacket back;
    ASSERT_TRUE(PacketReaders::ReadQuick(cases[0].Xml, back));
    EXPECT_EQ(back.StrValue(5, QStringLiteral("Info")), QStringLiteral("Ω ✓ 😀 <&> \"'\t"));
    // Reading the writer's text and writing it again gives the same bytes.
    EXPECT_EQ(DataPacketToXML(back), cases[0].Xml);
}

// What the quick reader is not sure of it leaves to the full reader, which then gives the
// packet or the message exactly as ever.
TEST(DataPacket, QuickReaderLeavesTheRestToTheFullReader)
{
    const QByteArray field = "<FIELD attrname=\"A\" fieldtype=\"string\" WIDTH=\"20\"/><FIELD attrname=\"N\" fieldtype=\"i4\"/>";
    const QByteArray row = packetWith(field, "", "<ROW A=\"x\"/>");
    const QByteArray withValue = packetWith(field, "", "<ROW A=\"@\"/>");
    // replace changes the array it is called on, so it works on a copy of withValue, which is
    // shared by every case.
    const auto value = [&withValue](const QByteArray &Text) { return QByteArray(withValue).replace("@", Text); };
    struct TCase
    {
        const char *Name;
        QByteArray Xml;
    };
    // Each case is one the quick reader must decline. Some are XML the full reader may still take
    // (a comment, CDATA, another encoding); the others it must refuse. Either way the result is
    // left to the full reader.
    const TCase cases[] = {
        {"a DOCTYPE", "<!DOCTYPE DATAPACKET>" + row},
        {"a comment", "<!-- listing -->" + row},
        {"a comment after the root", row + "<!-- end -->"},
        {"a processing instruction", "<?xml version=\"1.0\"?><?style x?>" + row},
        {"the declaration after whitespace", " <?xml version=\"1.0\"?>" + row},
        {"XML 1.1", "<?xml version=\"1.1\"?>" + row},
        {"another encoding", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + value("\xE8")},
        {"a byte order mark", "\xEF\xBB\xBF" + row},
        {"CDATA", packetWith(field, "", "<![CDATA[x]]>")},
        {"text content", packetWith(field, "", "x<ROW A=\"x\"/>")},
        {"an element the format does not have", packetWith(field, "", "<ROW A=\"x\"/><EXTRA/>")},
        {"a row with a child", packetWith(field, "", "<ROW A=\"x\"><ROW A=\"y\"/></ROW>")},
        {"a namespace", "<DATAPACKET xmlns=\"urn:x\"><METADATA><FIELDS/></METADATA></DATAPACKET>"},
        {"a prefix", packetWith(field, " xmlns:p=\"urn:x\" p:Q=\"1\"", "")},
        {"a name outside ASCII", packetWith("<FIELD attrname=\"è\" fieldtype=\"i4\"/>", "", "<ROW è=\"1\"/>")},
        {"a raw tab", value("a\tb")},
        {"a raw line break", value("a\r\nb")},
        {"< in a value", value("a<b")},
        {"an undeclared entity", value("&nbsp;")},
        {"a reference to a character XML does not have", value("&#1;")},
        {"a reference to a surrogate", value("&#xD800;")},
        {"a control character a value may not hold", value("&#27;")},
        {"invalid UTF-8", value("\xC3(")},
        {"an overlong form", value("\xC0\xA9")},
        {"an encoded surrogate", value("\xED\xA0\x80")},
        {"U+FFFE", value("\xEF\xBF\xBE")},
        {"a repeated attribute", packetWith(field, "", "<ROW A=\"x\" A=\"y\"/>")},
        {"attributes without space between", packetWith(field, "", "<ROW A=\"x\"N=\"1\"/>")},
        {"a mismatched tag", packetWith(field, "", "<ROW A=\"x\"></RIGA>")},
        {"cut short", row.left(row.size() - 5)},
        {"something after the root", row + "<DATAPACKET/>"},
        {"a value that does not fit its field", packetWith(field, "", "<ROW N=\"12x\"/>")},
        {"a repeated field", packetWith(field + "<FIELD attrname=\"a\" fieldtype=\"i4\"/>", "", "")},
        {"rows before the fields", "<DATAPACKET><ROWDATA/><METADATA><FIELDS/></METADATA></DATAPACKET>"},
        {"no fields", "<DATAPACKET><ROWDATA/></DATAPACKET>"},
        {"another root", "<OTHER/>"},
        {"empty", ""},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Name);
        TDataPacket untouched;
        // The packet has one field before reading, so anything the quick reader filled in would
        // show.
        untouched.AddField(QStringLiteral("Kept"), TPacketFieldType::Integer);
        EXPECT_FALSE(PacketReaders::ReadQuick(c.Xml, untouched)) << c.Xml.constData();
        // Declining must leave the packet as it was, with no fields read half way.
        EXPECT_EQ(untouched.Fields.size(), 1);
        // DataPacketFromXML must give the same packet, or the same message, as ReadFull when the
        // quick reader declines.
        expectSameReading(reading(c.Xml, DataPacketFromXML), reading(c.Xml, PacketReaders::ReadFull));
    }
}
