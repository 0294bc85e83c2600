/*
 * Turns RTF bytes into a QTextDocument. ParseRtf yields paragraphs of formatted runs, which are
 * written through one cursor inside a single edit block, so the insertion counts as one undo step.
 * When parsing fails, the bytes are shown as plain text: decoded as UTF-8, or through FromAnsi
 * when the UTF-8 decoder reports an error.
 */
#include "RtfReader.h"

#include "CodePage1252.h"
#include "RtfParser.h"

#include <QStringDecoder>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>

namespace {

Qt::Alignment ToQt(TRtfAlign a)
{
    switch (a) {
    case TRtfAlign::Center: return Qt::AlignHCenter;
    case TRtfAlign::Right: return Qt::AlignRight;
    case TRtfAlign::Justify: return Qt::AlignJustify;
    case TRtfAlign::Left: break;
    }
    return Qt::AlignLeft;
}

QString PlainTextOf(const QByteArray &Data)
{
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString text = utf8.decode(Data);
    // A decoding error means the bytes are not valid UTF-8, so the whole text goes through
    // FromAnsi instead of showing replacement characters.
    return utf8.hasError() ? FromAnsi(Data) : text;
}

} // namespace

void LoadRtfIntoDocument(const QByteArray &Data, QTextDocument *Document)
{
    Document->clear();
    TRtfDocument rtf;
    if (!ParseRtf(Data, rtf)) {
        Document->setPlainText(PlainTextOf(Data));
        return;
    }
    QTextCursor cursor(Document);
    cursor.beginEditBlock();
    bool first = true;
    for (const TRtfParagraph &p : rtf.Paragraphs) {
        QTextBlockFormat block;
        block.setAlignment(ToQt(p.Align));
        // A cleared document already holds one empty block, so the first paragraph formats that
        // block instead of inserting another; otherwise the text would start with a blank line.
        if (first)
            cursor.setBlockFormat(block);
        else
            cursor.insertBlock(block);
        first = false;
        for (const TRtfRun &r : p.Runs) {
            QTextCharFormat f;
            f.setFontWeight(r.Bold ? QFont::Bold : QFont::Normal);
            f.setFontItalic(r.Italic);
            f.setFontUnderline(r.Underline);
            // RTF sizes are counted in half points: a run of 24 becomes 12.0 points.
            f.setFontPointSize(r.FontSizeHalfPoints / 2.0);
            cursor.insertText(r.Text, f);
        }
    }
    cursor.endEditBlock();
}
