// HTML labels: FONT sizes in points, and what Qt makes of the program's fragments.
#include "TestSupport.h"
#include "HtmlLabel.h"

#include <QTextBlock>
#include <QTextDocument>
#include <gtest/gtest.h>


namespace {

// Each case goes through HtmlFragmentToRichText and is compared exactly, so the output's spelling
// matters. The size attribute is dropped and its number is appended last as a style in points,
// placed ahead of any existing style. Other attributes keep their text, and the opening tag is
// written as FONT even when it was lowercase. The closing tag is left as it was.
TEST(HtmlLabelTest, FontSizesBecomePointSizes)
{
    struct Case
    {
        QString in, out;
    };
    // The cases left alone are a relative size ("+1"), a zero size, a tag whose name only begins
    // with FONT, and a size text outside any tag; each of these must come back unchanged.
    const Case cases[] = {
        {"<FONT size=\"10\">a</FONT>", "<FONT style=\"font-size:10pt\">a</FONT>"},
        {"<FONT color=\"#FF0000\" size=\"12\">\"x\"</FONT>", "<FONT color=\"#FF0000\" style=\"font-size:12pt\">\"x\"</FONT>"},
        {"<font SIZE=9 color=red>b</font>", "<FONT color=red style=\"font-size:9pt\">b</font>"},
        {"<FONT size='14'>c</FONT>", "<FONT style=\"font-size:14pt\">c</FONT>"},
        {"<FONT size=\"8\" style=\"font-weight:bold\">d</FONT>", "<FONT style=\"font-size:8pt;font-weight:bold\">d</FONT>"},
        // Left alone: no size, sizes that are no plain number of points, other tags.
        {"<FONT color=\"#A7A7A7\" >Filename: </FONT>", "<FONT color=\"#A7A7A7\" >Filename: </FONT>"},
        {"<FONT size=\"+1\">e</FONT>", "<FONT size=\"+1\">e</FONT>"},
        {"<FONT size=\"0\">f</FONT>", "<FONT size=\"0\">f</FONT>"},
        {"<FONTX size=\"3\">g</FONTX>", "<FONTX size=\"3\">g</FONTX>"},
        {"<P align=\"center\"><B>%1</B> sec.</P>", "<P align=\"center\"><B>%1</B> sec.</P>"},
        {"size=\"10\" outside a tag", "size=\"10\" outside a tag"},
        // Several tags in one fragment.
        {"<FONT size=\"10\">a</FONT><BR><FONT size=\"12\">b</FONT>",
         "<FONT style=\"font-size:10pt\">a</FONT><BR><FONT style=\"font-size:12pt\">b</FONT>"},
    };
    // Streaming the input into the failure message shows which case failed.
    for (const Case &c : cases)
        EXPECT_EQ(HtmlFragmentToRichText(c.in), c.out) << c.in.toStdString();
}

// The format of the first text fragment that holds the text.
QTextCharFormat FormatOf(const QTextDocument &doc, const QString &text)
{
    // Blocks and the fragments inside them are walked in document order, so the first fragment
    // containing the text wins, even when the text appears again later.
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it)
            if (it.fragment().text().contains(text))
                return it.fragment().charFormat();
    // On no match the failure is recorded without stopping the test, and a default format comes
    // back whose point size is 0, so the later checks fail rather than crash.
    ADD_FAILURE() << "no fragment with " << text.toStdString();
    return {};
}

TEST(HtmlLabelTest, TheRingTextShowsInPoints)
{
    THtmlLabel label;
    const QString html = "<P align=\"center\"><B><FONT size=\"10\">Chiamata in arrivo da </FONT><BR>"
                         "<FONT color=\"#FF0000\" size=\"12\">\"Mario\"</FONT></B></P>";
    label.SetHTMLText(html);
    // The label hands back the fragment exactly as it was given, while text() holds the converted
    // form that Qt displays.
    EXPECT_EQ(label.HTMLText(), html);
    EXPECT_EQ(label.textFormat(), Qt::RichText);

    QTextDocument doc;
    // Parsing the label's text with Qt checks what Qt itself reads from the converted fragment:
    // sizes in points, bold from B, the colour and the paragraph alignment.
    doc.setHtml(label.text());
    const QTextCharFormat call = FormatOf(doc, "Chiamata in arrivo da");
    EXPECT_EQ(call.fontPointSize(), 10);
    EXPECT_EQ(call.fontWeight(), QFont::Bold);
    const QTextCharFormat name = FormatOf(doc, "Mario");
    EXPECT_EQ(name.fontPointSize(), 12);
    EXPECT_EQ(name.foreground().color(), QColor(0xFF, 0, 0));
    // Only the horizontal bits are compared, since the block format may carry vertical alignment
    // flags too.
    EXPECT_EQ(doc.begin().blockFormat().alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
}

TEST(HtmlLabelTest, SizesItselfToTheText)
{
    THtmlLabel label;
    label.SetHTMLText("<B>breve</B>");
    label.AutoSizeToText();
    const QSize small = label.size();

    label.SetHTMLText("<B>un testo decisamente più lungo</B>");
    label.AutoSizeToText();
    EXPECT_GT(label.width(), small.width());
    const int oneLine = label.height();

    label.SetHTMLText("<B>un testo decisamente più lungo</B><BR>e una seconda riga");
    label.AutoSizeToText();
    // The line break adds a second line of text, so the height must grow beyond the single-line
    // height.
    EXPECT_GT(label.height(), oneLine);

    // Border and shadow take room of their own beside the text.
    const QSize plain = label.size();
    label.SetBorderColor(Qt::black);
    label.SetShadow(Qt::gray, 3);
    label.AutoSizeToText();
    // Adding a border and a shadow of 3 must grow the size by exactly 5 pixels in each direction.
    EXPECT_EQ(label.size(), plain + QSize(5, 5));
}

} // namespace
