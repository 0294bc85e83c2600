// The reader of terms documents in rich text: text, formatting, escapes, skipped parts, and
// hostile input.
#include "TestSupport.h"
#include "RtfParser.h"

#include <gtest/gtest.h>

namespace {

QString Text(const char *rtf)
{
    TRtfDocument doc;
    EXPECT_TRUE(ParseRtf(QByteArray(rtf), doc)) << rtf;
    return doc.PlainText();
}

} // namespace

TEST(RtfParser, TextOfTheDocument)
{
    const struct
    {
        const char *rtf;
        const char16_t *text;
    } cases[] = {
        {"{\\rtf1 Hello}", u"Hello"},
        {"{\\rtf1\\ansi Uno\\par Due\\par}", u"Uno\nDue"},
        {"{\\rtf1 a\\line b\\tab c}", u"a\u2028b\tc"},
        // \'hh is a byte of Windows-1252: 0x80 is the euro sign, 0xE8 "è".
        {"{\\rtf1 \\'80 perch\\'e8}", u"\u20AC perch\u00E8"},
        // \u with its fallback characters skipped, one by default, \ucN more or none.
        {"{\\rtf1 a\\u8364?b}", u"a\u20ACb"},
        {"{\\rtf1 a\\u8364\\'80b}", u"a\u20ACb"},
        {"{\\rtf1\\uc2 a\\u8364 xyb}", u"a\u20ACb"},
        {"{\\rtf1\\uc0 a\\u8364 b}", u"a\u20ACb"},
        {"{\\rtf1 \\u-3913?}", u"\uF0B7"},
        // The skip count belongs to its group.
        {"{\\rtf1 {\\uc3 x}\\u8364?y}", u"x\u20ACy"},
        // Control symbols.
        {"{\\rtf1 \\{a\\}\\\\b\\~c}", u"{a}\\b\u00A0c"},
        // Destinations that carry no text.
        {"{\\rtf1{\\fonttbl{\\f0 Arial;}}{\\colortbl;\\red0\\green0\\blue0;}Testo}", u"Testo"},
        {"{\\rtf1{\\*\\generator Riched20;}{\\*\\unknown secret}Visibile}", u"Visibile"},
        {"{\\rtf1{\\info{\\title Titolo}}{\\pict\\wmetafile8 0123abcd}Corpo}", u"Corpo"},
        // \binN: N raw bytes that are never text, braces included.
        {"{\\rtf1 a{\\pict\\bin4 }{x}}b}", u"ab"},
        {"{\\rtf1 a\\bin3 {}}b}", u"ab"},
        // Raw line breaks are no text; an escaped one is a paragraph.
        {"{\\rtf1 a\r\nb\\\nc}", u"ab\nc"},
        // Broken input is read as far as it goes.
        {"{\\rtf1 aperto", u"aperto"},
        {"{\\rtf1 x}} y}", u"x y"},
        {"{\\rtf1 cut\\'", u"cut"},
        {"{\\rtf1 cut\\'4", u"cut"},
        {"{\\rtf1 \\bin999999 ab}", u""},
        {"{\\rtf1 \\", u""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Text(c.rtf), QString::fromUtf16(c.text)) << c.rtf;
}

TEST(RtfParser, RunsAndParagraphFormatting)
{
    TRtfDocument doc;
    ASSERT_TRUE(ParseRtf("{\\rtf1\\pard\\qc\\b\\fs32 Titolo\\b0\\par"
                         "\\pard\\qj Testo {\\i corsivo} e \\ul sottolineato\\ulnone .\\par"
                         "\\qr destra\\par\\pard sinistra}",
                         doc));
    ASSERT_EQ(doc.Paragraphs.size(), 4);
    EXPECT_EQ(doc.Paragraphs[0].Align, TRtfAlign::Center);
    ASSERT_EQ(doc.Paragraphs[0].Runs.size(), 1);
    const TRtfRun title = doc.Paragraphs[0].Runs[0];
    EXPECT_EQ(title.Text, "Titolo");
    EXPECT_TRUE(title.Bold);
    EXPECT_EQ(title.FontSizeHalfPoints, 32);

    const TRtfParagraph &body = doc.Paragraphs[1];
    EXPECT_EQ(body.Align, TRtfAlign::Justify);
    ASSERT_EQ(body.Runs.size(), 5);
    EXPECT_EQ(body.Runs[0].Text, "Testo ");
    EXPECT_FALSE(body.Runs[0].Bold); // \b0 ended the bold
    EXPECT_EQ(body.Runs[0].FontSizeHalfPoints, 32);
    EXPECT_EQ(body.Runs[1].Text, "corsivo");
    EXPECT_TRUE(body.Runs[1].Italic);
    EXPECT_FALSE(body.Runs[2].Italic); // the group ended the italic
    EXPECT_TRUE(body.Runs[3].Underline);
    EXPECT_EQ(body.Runs[3].Text, "sottolineato");
    EXPECT_FALSE(body.Runs[4].Underline);

    EXPECT_EQ(doc.Paragraphs[2].Align, TRtfAlign::Right);
    EXPECT_EQ(doc.Paragraphs[3].Align, TRtfAlign::Left);

    ASSERT_TRUE(ParseRtf("{\\rtf1\\b\\i\\ul x\\plain y}", doc));
    ASSERT_EQ(doc.Paragraphs[0].Runs.size(), 2);
    EXPECT_EQ(doc.Paragraphs[0].Runs[1], (TRtfRun{QStringLiteral("y"), false, false, false, 24}));
}

TEST(RtfParser, TextThatIsNotRtf)
{
    for (const char *text : {"", "plain text", "{rtf1 no backslash}", "\\rtf1 no brace", "{\\rt"}) {
        TRtfDocument doc;
        EXPECT_FALSE(ParseRtf(QByteArray(text), doc)) << text;
        EXPECT_TRUE(doc.Paragraphs.isEmpty());
    }
    EXPECT_TRUE(IsRtfText(" \r\n{\\rtf1}"));
}

TEST(RtfParser, DeepNestingIsBoundedAndSkipped)
{
    // Far more groups than the limit, then text after them all: nothing crashes, the text
    // inside the too-deep groups is dropped and the formatting outside them comes back.
    const int depth = 100000;
    QByteArray rtf = "{\\rtf1\\b ";
    rtf += QByteArray(depth, '{');
    rtf += "\\b0 deep";
    rtf += QByteArray(depth, '}');
    rtf += "after}";
    TRtfDocument doc;
    ASSERT_TRUE(ParseRtf(rtf, doc));
    EXPECT_EQ(doc.PlainText(), "after");
    ASSERT_EQ(doc.Paragraphs[0].Runs.size(), 1);
    EXPECT_TRUE(doc.Paragraphs[0].Runs[0].Bold);

    // Just inside the limit the text is kept.
    rtf = "{\\rtf1" + QByteArray(RtfMaxDepth - 1, '{') + "in" + QByteArray(RtfMaxDepth - 1, '}') + "}";
    ASSERT_TRUE(ParseRtf(rtf, doc));
    EXPECT_EQ(doc.PlainText(), "in");
}
