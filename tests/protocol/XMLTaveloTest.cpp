// The XML key/value store.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <sstream>

#include "SysText.h"
#include "XMLTavelo.h"

namespace {

// Saves the pugixml document raw and without an XML declaration, so the expected strings match the
// stored tree exactly, with no indentation, line breaks or header.
std::string docText(TXMLTavelo &store)
{
    std::ostringstream out;
    store.Document().save(out, "", pugi::format_raw | pugi::format_no_declaration);
    return out.str();
}

// A store over the given document, with no file.
std::unique_ptr<TXMLTavelo> storeOf(const char *xml)
{
    // An empty file name gives a store that lives only in memory (NoFileNameNeverWritesAFile
    // checks that nothing reaches the disk); "R" is the root name given to the new document.
    auto store = std::make_unique<TXMLTavelo>(QString(), QStringLiteral("R"));
    // LoadFromXML replaces the whole document, so the root comes from the given text; a text that
    // does not parse throws, which here would end the test.
    store->LoadFromXML(QString::fromUtf8(xml));
    return store;
}

// Returns a marker instead of an empty array when the file cannot be opened, so a missing file
// fails the comparisons visibly instead of matching an empty expectation.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

} // namespace

// A missing section yields the default and changes nothing; an existing section gets the missing
// key added as an empty attribute, so the read returns an empty string and the key exists
// afterwards.
TEST(XMLTavelo, ReadStringCreatesMissingKeyOnlyInExistingSection)
{
    auto store = storeOf("<R><S a=\"1\"/></R>");
    EXPECT_EQ(store->ReadString("T", "a", "def"), QStringLiteral("def"));
    EXPECT_EQ(docText(*store), "<R><S a=\"1\"/></R>"); // nothing created

    EXPECT_EQ(store->ReadString("S", "a", "def"), QStringLiteral("1"));
    EXPECT_EQ(store->ReadString("S", "b", "def"), QString()); // empty, not the default
    EXPECT_EQ(docText(*store), "<R><S a=\"1\" b=\"\"/></R>");
    EXPECT_TRUE(store->ValueExists("S", "b", QString()));
}

TEST(XMLTavelo, TypedReadersFallBackToDefault)
{
    // Each attribute feeds one case below: "12a" is only partly numeric, "d" holds a date with a
    // time and "t" a time alone.
    auto store = storeOf("<R><S n=\"42\" bad=\"12a\" one=\"1\" up=\"TRUE\" no=\"False\" yes=\"yes\" f=\"5.05\" "
                         "d=\"15/03/2024 10:30:00\" t=\"10:30:00\"/></R>");
    EXPECT_EQ(store->ReadInteger("S", "n", 7), 42);
    // A value with trailing non-digits is not taken in part: "12a" gives the default 7, as a
    // missing key or section does.
    EXPECT_EQ(store->ReadInteger("S", "bad", 7), 7);
    EXPECT_EQ(store->ReadInteger("S", "missing", 7), 7);
    EXPECT_EQ(store->ReadInteger("X", "n", 7), 7);

    // "1", "TRUE" and "False" are read in any letter case, "yes" is no boolean text so the default
    // comes back unchanged, and a number such as 42 counts as true.
    const struct
    {
        const char *key;
        bool def, expected;
    } booleans[] = {{"one", false, true}, {"up", false, true}, {"no", true, false}, {"yes", true, true},
                    {"yes", false, false}, {"n", false, true}};
    for (const auto &c : booleans)
        EXPECT_EQ(store->ReadBool("S", c.key, c.def), c.expected) << c.key;

    EXPECT_DOUBLE_EQ(store->ReadFloat("S", "f", 0), 5.05);
    EXPECT_DOUBLE_EQ(store->ReadFloat("S", "bad", 1.5), 1.5);
    // EncodeDate gives a whole day number, so adding EncodeTime's day fraction builds the full
    // value expected from "d".
    const TDateTime day = EncodeDate(2024, 3, 15);
    EXPECT_DOUBLE_EQ(store->ReadDateTime("S", "d", 0), day + EncodeTime(10, 30, 0, 0));
    EXPECT_DOUBLE_EQ(store->ReadDate("S", "d", 0), day);
    // ReadDate keeps only the whole day and applies that to the default as well: 2.75 comes back
    // as 2.
    EXPECT_DOUBLE_EQ(store->ReadDate("S", "bad", 2.75), 2); // the default is truncated too
    EXPECT_DOUBLE_EQ(store->ReadTime("S", "t", 0), EncodeTime(10, 30, 0, 0));
    // ReadTime rejects a text that carries a date, so "d" returns the default 0.5.
    EXPECT_DOUBLE_EQ(store->ReadTime("S", "d", 0.5), 0.5); // a date is no time
}

// Writers store fixed texts: booleans as True and False, dates as day/month/year, a date time
// whose time part is zero as the date alone, and a time without its date.
TEST(XMLTavelo, TypedWritersTexts)
{
    TXMLTavelo store(QString(), QStringLiteral("R"));
    const TDateTime day = EncodeDate(2024, 3, 15);
    store.WriteInteger("S", "i", -3);
    store.WriteBool("S", "t", true);
    store.WriteBool("S", "f", false);
    store.WriteFloat("S", "x", 5.05);
    // The half day added here is dropped by WriteDate, leaving only the date.
    store.WriteDate("S", "d", day + 0.5);
    store.WriteDateTime("S", "m", day);
    store.WriteDateTime("S", "n", day + EncodeTime(10, 30, 0, 0));
    store.WriteTime("S", "h", day + EncodeTime(10, 30, 5, 0));
    store.WriteString("S", "s", QStringLiteral("a&b"));
    EXPECT_EQ(docText(store), "<R><S i=\"-3\" t=\"True\" f=\"False\" x=\"5.05\" d=\"15/03/2024\" m=\"15/03/2024\" "
                              "n=\"15/03/2024 10:30:00\" h=\"10:30:05\" s=\"a&amp;b\"/></R>");
    // Overwriting replaces the attribute's value in place, so "i" stays first instead of moving to
    // the end.
    store.WriteInteger("S", "i", 8); // an existing key keeps its place
    EXPECT_EQ(store.ReadString("S", "i", QString()), QStringLiteral("8"));
    EXPECT_EQ(docText(store).find("<R><S i=\"8\" t="), 0u);
}

// The root name addresses the root element itself, not a child with the same name; the root cannot
// be erased, and erasing an unknown section does nothing.
TEST(XMLTavelo, RootNameIsTheRootSection)
{
    auto store = storeOf("<R a=\"1\"><R a=\"child\"/><S/></R>");
    EXPECT_EQ(store->ReadString("R", "a", QString()), QStringLiteral("1"));
    store->WriteInteger("R", "b", 2);
    EXPECT_EQ(docText(*store), "<R a=\"1\" b=\"2\"><R a=\"child\"/><S/></R>");

    store->EraseSection("R");
    EXPECT_EQ(docText(*store), "<R a=\"1\" b=\"2\"><R a=\"child\"/><S/></R>");
    store->EraseSection("S");
    store->EraseSection("Missing");
    EXPECT_EQ(docText(*store), "<R a=\"1\" b=\"2\"><R a=\"child\"/></R>");
    EXPECT_FALSE(store->SectionExists("S"));
}

// Lookup takes the first element whose name matches exactly, letter case included, and a new
// section is appended after all others.
TEST(XMLTavelo, SectionsAreFoundByExactNameAndCreatedLast)
{
    auto store = storeOf("<R><S k=\"first\"/><S k=\"second\"/></R>");
    EXPECT_EQ(store->ReadString("S", "k", QString()), QStringLiteral("first"));
    EXPECT_FALSE(store->SectionExists("s"));
    store->WriteString("s", "k", "lower");
    EXPECT_EQ(docText(*store), "<R><S k=\"first\"/><S k=\"second\"/><s k=\"lower\"/></R>");
}

// With ntElement the key becomes a child element holding the escaped value; the text, CDATA and
// comment kinds ignore the key and append a node of that kind, and pugixml splits a CDATA value
// containing "]]>" into two sections.
TEST(XMLTavelo, WriteStringNodeKinds)
{
    TXMLTavelo store(QString(), QStringLiteral("R"));
    store.WriteString("S", "e", "v<1>", TXMLTavelo::ntElement);
    store.WriteString("S", "ignored", "text", TXMLTavelo::ntText);
    store.WriteString("S", "ignored", "c]]>d", TXMLTavelo::ntCData);
    store.WriteString("S", "ignored", "note", TXMLTavelo::ntComment);
    EXPECT_EQ(docText(store), "<R><S><e>v&lt;1&gt;</e>text<![CDATA[c]]]]><![CDATA[>d]]><!--note--></S></R>");

    // Nothing that would leave a file that does not load again.
    const std::string before = docText(store);
    // A comment containing "--", an unknown kind, and names that are not valid XML names all throw
    // before the tree is touched, so the document text stays exactly as before.
    EXPECT_THROW(store.WriteString("S", "x", "a--b", TXMLTavelo::ntComment), Exception);
    EXPECT_THROW(store.WriteString("S", "x", "v", 5), Exception);
    EXPECT_THROW(store.WriteString("S", "bad name", "v"), Exception);
    EXPECT_THROW(store.WriteString("S", "1x", "v", TXMLTavelo::ntElement), Exception);
    EXPECT_THROW(store.WriteString("bad<", "x", "v"), Exception);
    EXPECT_EQ(docText(store), before);
}

// The accented key name is accepted; in the value, characters the store's code page can hold
// survive, and those it cannot hold read back as question marks.
TEST(XMLTavelo, CodePageTexts)
{
    TXMLTavelo store(QString(), QStringLiteral("R"));
    store.WriteString("S", "città", QStringLiteral("€ è 日本"));
    EXPECT_EQ(store.ReadString("S", "città", QString()), QStringLiteral("€ è ??"));
}

// Each non-empty attribute gives a name=value line and each text child a bare line; the empty
// attribute "b" gives none.
TEST(XMLTavelo, ReadSectionValues)
{
    auto store = storeOf("<R><S a=\"1\" b=\"\">x</S><T><c>3</c><d/>y</T></R>");
    QStringList lines;
    store->ReadSectionValues("S", lines);
    EXPECT_EQ(lines, (QStringList{"a=1", "x"}));

    // Not cleared first; an empty value removes the entry of that name, in any letter case.
    lines = QStringList{"B=old", "A=0", "keep=1"};
    // Lines merge like name=value assignments: "A=0" is replaced in its place by "a=1", "B=old" is
    // dropped because "b" is empty, "keep=1" stays and "x" is appended.
    store->ReadSectionValues("S", lines);
    EXPECT_EQ(lines, (QStringList{"a=1", "keep=1", "x"}));

    lines.clear();
    // An element child gives its own text, so the empty element gives an empty line; a missing
    // section leaves the list untouched.
    store->ReadSectionValues("T", lines);
    EXPECT_EQ(lines, (QStringList{"3", "", "y"}));
    store->ReadSectionValues("Missing", lines);
    EXPECT_EQ(lines.size(), 3);
}

TEST(XMLTavelo, DeleteKeyLeavesEmptyKey)
{
    auto store = storeOf("<R><S a=\"1\"/></R>");
    // DeleteKey empties the value but keeps the attribute, so the read returns an empty string,
    // not the default; on a missing section it creates nothing.
    store->DeleteKey("S", "a");
    EXPECT_EQ(store->ReadString("S", "a", "def"), QString());
    EXPECT_TRUE(store->ValueExists("S", "a", QString()));
    store->DeleteKey("Missing", "a");
    EXPECT_FALSE(store->SectionExists("Missing"));
}

TEST(XMLTavelo, ValueExists)
{
    // An empty value asks only whether the attribute exists; any other value needs a child element
    // named by the key, then is compared with every child's text, loose text included.
    auto store = storeOf("<R k=\"1\"><S a=\"\"><k>Alpha</k><j>beta</j>loose</S><E/></R>");
    const struct
    {
        const char *section, *ident, *value;
        bool expected;
    } cases[] = {
        {"S", "a", "", true},
        {"S", "k", "", false},      // a child element is no key
        {"R", "k", "", true},
        {"S", "k", "ALPHA", true},  // ASCII case ignored
        {"S", "k", "beta", true},   // every child counts, not only those named k
        {"S", "k", "LOOSE", true},
        {"S", "z", "alpha", false}, // no child named z
        {"S", "k", "gamma", false},
        {"E", "k", "x", false},     // no children
        {"Missing", "a", "", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(store->ValueExists(c.section, c.ident, c.value), c.expected)
            << c.section << "/" << c.ident << "/" << c.value;

    // A child holding an element of its own cannot be compared as text, so ValueExists throws
    // instead of answering.
    auto nested = storeOf("<R><S><k><deep/></k></S></R>");
    EXPECT_THROW(nested->ValueExists("S", "k", "x"), Exception);
}

TEST(XMLTavelo, BinaryStreams)
{
    TXMLTavelo store(QString(), QStringLiteral("R"));
    // Stored hex text is decoded two digits per byte into the stream at its current position:
    // "0a1" gives one byte, the odd last digit being ignored.
    store.WriteString("S", "odd", "0a1");
    store.WriteString("S", "hex", "FFee");
    store.WriteString("S", "bad", "01zz02");

    QByteArray data("xy");
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadWrite);
    buffer.seek(2);
    EXPECT_EQ(store.ReadBinaryStream("S", "odd", &buffer), 1);
    EXPECT_EQ(data, QByteArray("xy\x0a"));
    // The stream's position is restored after the bytes are written, so a read never advances it.
    EXPECT_EQ(buffer.pos(), 2);

    // Inside the data: overwritten in place, nothing undefined appended.
    buffer.seek(1);
    EXPECT_EQ(store.ReadBinaryStream("S", "hex", &buffer), 2);
    EXPECT_EQ(data, QByteArray("x\xff\xee"));
    EXPECT_EQ(buffer.pos(), 1);

    buffer.seek(3);
    // Decoding stops at the first pair that is not hex, so only the byte before "zz" is written; a
    // missing key writes nothing and returns 0.
    EXPECT_EQ(store.ReadBinaryStream("S", "bad", &buffer), 1); // stops at the first non-hex pair
    EXPECT_EQ(data, QByteArray("x\xff\xee\x01"));
    EXPECT_EQ(store.ReadBinaryStream("S", "missing", &buffer), 0);
    EXPECT_EQ(data.size(), 4);

    // The bytes from the position on; the position stays.
    buffer.seek(1);
    // WriteBinaryStream stores the bytes from the current position to the end as upper-case hex,
    // here FF, EE and 01 taken from position 1.
    store.WriteBinaryStream("S", "out", &buffer);
    EXPECT_EQ(store.ReadString("S", "out", QString()), QStringLiteral("FFEE01"));
    EXPECT_EQ(buffer.pos(), 1);
    buffer.seek(buffer.size());
    // At the end of the stream there are no bytes, and the key is stored with an empty value.
    store.WriteBinaryStream("S", "end", &buffer);
    EXPECT_EQ(store.ReadString("S", "end", "def"), QString());
    EXPECT_TRUE(store.ValueExists("S", "end", QString()));

    // Any other stream goes through a copy.
    QTemporaryDir dir;
    QFile file(dir.filePath("bytes"));
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    file.write("ab");
    // The file holds "ab" and sits at position 2 after the write, so the two decoded bytes follow;
    // from position 1 it then holds 'b', FF and EE, hence "62FFEE".
    EXPECT_EQ(store.ReadBinaryStream("S", "hex", &file), 2);
    ASSERT_TRUE(file.seek(1));
    store.WriteBinaryStream("S", "file", &file);
    EXPECT_EQ(store.ReadString("S", "file", QString()), QStringLiteral("62FFEE"));
    // A null stream throws instead of being skipped.
    EXPECT_THROW(store.ReadBinaryStream("S", "hex", nullptr), Exception);
}

// Overriding the virtual ReadString changes every typed reader, showing they read their text
// through it; "17" is decimal 17 for the number readers and the single hex byte 0x17 for the
// binary reader.
TEST(XMLTavelo, ReadersGoThroughReadString)
{
    struct Fixed : TXMLTavelo
    {
        Fixed() : TXMLTavelo(QString(), QStringLiteral("R")) {}
        QString ReadString(const QString &, const QString &, const QString &) override { return "17"; }
    } store;
    EXPECT_EQ(store.ReadInteger("Nowhere", "x", 0), 17);
    EXPECT_DOUBLE_EQ(store.ReadFloat("Nowhere", "x", 0), 17);
    QBuffer buffer;
    buffer.open(QIODevice::ReadWrite);
    EXPECT_EQ(store.ReadBinaryStream("Nowhere", "x", &buffer), 1);
    EXPECT_EQ(buffer.data(), QByteArray("\x17"));
}

TEST(XMLTavelo, LoadFromXMLReplacesDocumentOrKeepsItOnError)
{
    auto store = storeOf("<R><S a=\"1\"/></R>");
    // Empty text, text without markup, two roots, an unclosed element and text after the root all
    // throw, and the previous document stays in place.
    for (const char *bad : {"", "x", "<A/><B/>", "<A>", "<A/>tail"}) {
        EXPECT_THROW(store->LoadFromXML(QString::fromLatin1(bad)), Exception) << bad;
        EXPECT_EQ(docText(*store), "<R><S a=\"1\"/></R>") << bad;
    }
    // A valid text replaces the document entirely; its own root becomes the root section, so the
    // old root name "R" no longer names a section.
    store->LoadFromXML("<TVLUSER user_id=\"4\"><QUISMADATA quisma_id=\"9\"/></TVLUSER>");
    EXPECT_EQ(store->ReadInteger("TVLUSER", "user_id", -1), 4);
    EXPECT_EQ(store->ReadInteger("QUISMADATA", "quisma_id", -1), 9);
    EXPECT_FALSE(store->SectionExists("R"));
}

TEST(XMLTavelo, FileRoundTrip)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("store.xml");
    {
        // Nothing is written while the store is open; the file appears when the store is destroyed
        // at the end of this block, as raw UTF-8.
        TXMLTavelo store(path, QStringLiteral("Settings"));
        store.WriteInteger("Window", "Left", 10);
        store.WriteString("Window", "Title", QStringLiteral("città"));
        EXPECT_FALSE(QFile::exists(path)); // written when flushed
    }
    EXPECT_EQ(readFile(path), QStringLiteral("<Settings><Window Left=\"10\" Title=\"città\"/></Settings>").toUtf8());

    // The file already exists, so its own root "Settings" is used and the root name given here
    // plays no part.
    TXMLTavelo again(path, QStringLiteral("Ignored"));
    EXPECT_EQ(again.ReadInteger("Window", "Left", 0), 10);
    EXPECT_EQ(again.ReadString("Window", "Title", QString()), QStringLiteral("città"));
    EXPECT_TRUE(again.SectionExists("Settings"));
    again.EraseSection("Window");
    // UpdateFile writes the current document at once; erasing the only section leaves an empty
    // root element.
    again.UpdateFile();
    EXPECT_EQ(readFile(path), QByteArray("<Settings/>"));
}

TEST(XMLTavelo, FileThatDoesNotParseRaisesAndStaysAsItWas)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("broken.xml");
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("<Settings><a>");
    }
    // A file that does not parse makes the constructor throw, and the file keeps its bytes; a root
    // name that is not a valid XML name throws as well.
    EXPECT_THROW(TXMLTavelo(path, QStringLiteral("Settings")), Exception);
    EXPECT_EQ(readFile(path), QByteArray("<Settings><a>"));
    EXPECT_THROW(TXMLTavelo(QString(), QStringLiteral("not a name")), Exception);
}

TEST(XMLTavelo, FailedSaveRaisesButNotFromTheDestructor)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("taken");
    // A directory at the file's path makes every save fail.
    ASSERT_TRUE(QDir().mkpath(path)); // a directory stands where the file should be
    auto store = std::make_unique<TXMLTavelo>(path, QStringLiteral("R"));
    store->WriteInteger("S", "a", 1);
    // An explicit UpdateFile reports the failed save by throwing, while the destructor swallows
    // the same failure and leaves the directory in place.
    EXPECT_THROW(store->UpdateFile(), Exception);
    EXPECT_NO_THROW(store.reset());
    EXPECT_TRUE(QFileInfo(path).isDir());
}

TEST(XMLTavelo, NoFileNameNeverWritesAFile)
{
    QTemporaryDir dir;
    // The working directory is moved to an empty temporary one, so a file written under an empty
    // or relative name would show up in it.
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    {
        TXMLTavelo store(QString(), QStringLiteral("R"));
        store.WriteInteger("S", "a", 1);
        store.UpdateFile();
    }
    // Restored before the check so later tests do not run inside a directory that QTemporaryDir
    // removes.
    QDir::setCurrent(previous);
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
}
