/*
 * Turns the program's HTML fragments into Qt rich text and shows them in two widgets.
 * HtmlFragmentToRichText rewrites FONT size attributes into point-size styles; THtmlLabel passes
 * each fragment through it and paints an optional shadow, gradient and border under the label's
 * own text, keeping its margins clear of them. THtmlTranscript appends each line as a block of its
 * own, turns linked pictures into picture characters after insertion, and follows mouse press,
 * move and release to report hovered and clicked link targets.
 */
#include "HtmlLabel.h"

#include <QLinearGradient>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextFragment>
#include <QTextDocument>
#include <QAbstractTextDocumentLayout>
#include <QPainter>
#include <QRegularExpression>

QString HtmlFragmentToRichText(const QString &Html)
{
    static const QRegularExpression fontTag(QStringLiteral("<font\\b([^>]*)>"),
                                            QRegularExpression::CaseInsensitiveOption);
    // Three size forms: double-quoted, single-quoted, or bare digits that must end at whitespace,
    // '/', '>' or the end. The leading whitespace is part of the match, so removing the match
    // leaves no double space.
    static const QRegularExpression sizeAttr(
        QStringLiteral("(\\s)size\\s*=\\s*(?:\"\\s*(\\d+)\\s*\"|'\\s*(\\d+)\\s*'|(\\d+)(?=[\\s/>]|$))"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression styleAttr(QStringLiteral("(\\sstyle\\s*=\\s*)([\"'])"),
                                              QRegularExpression::CaseInsensitiveOption);

    QString out;
    out.reserve(Html.size() + 32);
    qsizetype last = 0;
    QRegularExpressionMatchIterator tags = fontTag.globalMatch(Html);
    while (tags.hasNext()) {
        const QRegularExpressionMatch tag = tags.next();
        QString attributes = tag.captured(1);
        const QRegularExpressionMatch size = sizeAttr.match(attributes);
        // A tag without a usable size is left untouched: last is not moved, so it is copied along
        // with the text that follows.
        if (!size.hasMatch())
            continue;
        QString digits = size.captured(2);
        if (digits.isEmpty())
            digits = size.captured(3);
        if (digits.isEmpty())
            digits = size.captured(4);
        bool ok = false;
        const int points = digits.toInt(&ok);
        if (!ok || points < 1)
            continue;
        // Example: <font color=red size=3> has attributes " color=red size=3"; removing " size=3"
        // and adding a style gives <FONT color=red style="font-size:3pt">. An existing
        // style="color:red" becomes style="font-size:3pt;color:red".
        attributes.remove(size.capturedStart(0), size.capturedLength(0));
        const QString fontSize = QStringLiteral("font-size:%1pt").arg(points);
        const QRegularExpressionMatch style = styleAttr.match(attributes);
        if (style.hasMatch())
            attributes.insert(style.capturedEnd(0), fontSize + QLatin1Char(';'));
        else
            attributes += QStringLiteral(" style=\"%1\"").arg(fontSize);

        // The text between rewritten tags is copied as it stands; the rewritten tag name comes out
        // upper-case.
        out += QStringView(Html).mid(last, tag.capturedStart(0) - last);
        out += QStringLiteral("<FONT") + attributes + QLatin1Char('>');
        last = tag.capturedEnd(0);
    }
    out += QStringView(Html).mid(last);
    return out;
}

THtmlLabel::THtmlLabel(QWidget *Parent) : QLabel(Parent)
{
    setTextFormat(Qt::RichText);
    setWordWrap(false);
}

void THtmlLabel::SetHTMLText(const QString &Html)
{
    FHtml = Html;
    setText(HtmlFragmentToRichText(Html));
    update();
}

void THtmlLabel::AutoSizeToText()
{
    adjustSize();
    // The resize keeps the label at least at its minimum size, whatever adjustSize chose.
    resize(sizeHint().expandedTo(minimumSize()));
}

void THtmlLabel::SetGradient(const QColor &From, const QColor &To)
{
    FGradientFrom = From;
    FGradientTo = To;
    update();
}

void THtmlLabel::SetBorderColor(const QColor &Color)
{
    FBorderColor = Color;
    ApplyFrameMargins();
    update();
}

void THtmlLabel::SetShadow(const QColor &Color, int Offset)
{
    FShadowColor = Color;
    // A negative offset counts as 0.
    FShadowOffset = qMax(0, Offset);
    ApplyFrameMargins();
    update();
}

void THtmlLabel::ApplyFrameMargins()
{
    // The text stays within the border and clear of the shadow; the size hint follows.
    const int border = FBorderColor.isValid() ? 1 : 0;
    const int off = FShadowColor.isValid() ? FShadowOffset : 0;
    // Right and bottom also take the shadow offset, so the text never covers the shadow strip.
    setContentsMargins(border, border, border + off, border + off);
}

void THtmlLabel::paintEvent(QPaintEvent *Event)
{
    const bool shadow = FShadowColor.isValid() && FShadowOffset > 0;
    QRect box = rect();
    // The background box is shrunk by the offset and the shadow is the same box moved down and
    // right, so only an L-shaped strip of the shadow shows.
    if (shadow)
        box.adjust(0, 0, -FShadowOffset, -FShadowOffset);
    if (shadow || FGradientFrom.isValid() || FGradientTo.isValid() || FBorderColor.isValid()) {
        QPainter painter(this); // ends before the label paints its text
        if (shadow)
            painter.fillRect(box.translated(FShadowOffset, FShadowOffset), FShadowColor);
        if (FGradientFrom.isValid() || FGradientTo.isValid()) {
            QLinearGradient gradient(box.topLeft(), box.bottomLeft());
            // With only one color valid, both stops take it, which gives a flat fill.
            gradient.setColorAt(0, FGradientFrom.isValid() ? FGradientFrom : FGradientTo);
            gradient.setColorAt(1, FGradientTo.isValid() ? FGradientTo : FGradientFrom);
            painter.fillRect(box, gradient);
        }
        if (FBorderColor.isValid()) {
            painter.setPen(FBorderColor);
            painter.setBrush(Qt::NoBrush);
            // A rectangle drawn with a one-pixel pen covers width+1 pixels, hence the -1 that
            // keeps the right and bottom edges inside the box.
            painter.drawRect(box.adjusted(0, 0, -1, -1));
        }
    }
    QLabel::paintEvent(Event);
}

THtmlTranscript::THtmlTranscript(QWidget *Parent) : QTextEdit(Parent)
{
    setReadOnly(true);
    setUndoRedoEnabled(false); // a transcript is never undone; the stack would only grow
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setLineWrapMode(QTextEdit::WidgetWidth);
    document()->setDocumentMargin(4);
    // Mouse tracking makes move events arrive with no button down, which the hover reporting
    // needs.
    viewport()->setMouseTracking(true);
}

namespace {

// The anchor name that marks a linked picture's place while its line is read; the lines'
// texts cannot make tags, so no text of theirs can carry it.
const QString PictureMark = QStringLiteral("tavelo-picture:");

} // namespace

void THtmlTranscript::InsertLine(QTextCursor &Cursor, const QString &Html)
{
    // A fresh block with plain formats: nothing of the previous line's formatting carries over.
    if (FLineCount > 0)
        Cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
    ++FLineCount;
    // A picture read from HTML leaves an object in the document, and every later insertion
    // looks through all of them; so a linked picture goes in as a marked character first,
    // which then takes the picture's format (a picture of its own, no object).
    static const QRegularExpression linkedPicture(QStringLiteral("<A HREF=\"([^\"]*)\"><IMG src=\"([^\"]*)\"/></A>"));
    QString html = Html;
    // Each replacement is 18 characters longer than what it replaces, so an unchanged length means
    // nothing matched. The anchor name carries the picture's source after the mark, and the HREF
    // stays for the link.
    html.replace(linkedPicture, QStringLiteral("<A HREF=\"\\1\" NAME=\"%1\\2\">&#xFFFC;</A>").arg(PictureMark));
    const int from = Cursor.position();
    Cursor.insertHtml(html);
    if (html.size() == Html.size())
        return; // no picture
    QList<QPair<QTextCursor, QString>> pictures;
    // Only blocks from the insertion start to the cursor's new position are scanned. Cursors are
    // collected first and formats changed afterwards, so the fragments being walked do not change
    // under the loop.
    for (QTextBlock b = document()->findBlock(from); b.isValid() && b.position() <= Cursor.position(); b = b.next())
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextFragment f = it.fragment();
            for (const QString &name : f.charFormat().anchorNames())
                if (name.startsWith(PictureMark)) {
                    QTextCursor c(document());
                    c.setPosition(f.position());
                    c.setPosition(f.position() + f.length(), QTextCursor::KeepAnchor);
                    pictures << qMakePair(c, name.mid(PictureMark.size()));
                }
        }
    for (auto &[c, name] : pictures) {
        QTextImageFormat picture;
        // Merging the character's format keeps the link's HREF; with the mark removed and the name
        // set to the source, the object-replacement character is drawn as that picture.
        picture.merge(c.charFormat());
        picture.clearProperty(QTextFormat::AnchorName);
        picture.setName(name);
        c.setCharFormat(picture);
    }
}

void THtmlTranscript::AppendLine(const QString &Html)
{
    QTextCursor cursor(document());
    // A new cursor at the end each time, so appending does not depend on the user's selection.
    cursor.movePosition(QTextCursor::End);
    InsertLine(cursor, Html);
}

void THtmlTranscript::SetLines(const QStringList &Lines)
{
    // Line and link state is reset along with the document, so the first new line gets no leading
    // block break.
    document()->clear();
    document()->setDocumentMargin(4);
    FLineCount = 0;
    FHovered.clear();
    FPressed.clear();
    QTextCursor cursor(document());
    cursor.beginEditBlock(); // one layout for all the lines
    for (const QString &line : Lines)
        InsertLine(cursor, line);
    cursor.endEditBlock();
}

void THtmlTranscript::ScrollToEnd()
{
    // The document's full size finishes a layout still in progress, and the scroll bar follows it.
    document()->documentLayout()->documentSize();
    QScrollBar *bar = verticalScrollBar();
    bar->setValue(bar->maximum());
}

QVariant THtmlTranscript::loadResource(int Type, const QUrl &Name)
{
    // The default provider is asked first; QTextEdit's own lookup serves when the provider is
    // unset or gives an invalid value.
    if (const QTextDocument::ResourceProvider provider = QTextDocument::defaultResourceProvider()) {
        const QVariant v = provider(Name);
        if (v.isValid())
            return v;
    }
    return QTextEdit::loadResource(Type, Name);
}

void THtmlTranscript::Hover(const QString &Target)
{
    // The cursor and signal change only when the target does; leaving a link reports an empty
    // target and brings back the I-beam.
    if (Target == FHovered)
        return;
    FHovered = Target;
    viewport()->setCursor(Target.isEmpty() ? Qt::IBeamCursor : Qt::PointingHandCursor);
    emit linkHovered(Target);
}

void THtmlTranscript::mousePressEvent(QMouseEvent *Event)
{
    // Only a left press records a target; any other button clears it, so a later left release
    // cannot match it.
    FPressed = Event->button() == Qt::LeftButton ? anchorAt(Event->position().toPoint()) : QString();
    QTextEdit::mousePressEvent(Event);
}

void THtmlTranscript::mouseMoveEvent(QMouseEvent *Event)
{
    // The base class goes first, so selecting by dragging works as usual.
    QTextEdit::mouseMoveEvent(Event);
    Hover(anchorAt(Event->position().toPoint()));
}

void THtmlTranscript::mouseReleaseEvent(QMouseEvent *Event)
{
    QTextEdit::mouseReleaseEvent(Event);
    if (Event->button() != Qt::LeftButton)
        return;
    const QString target = anchorAt(Event->position().toPoint());
    // FPressed is cleared on every left release, so each click needs a press of its own on the
    // same link.
    const QString pressed = FPressed;
    FPressed.clear();
    // A click on a link, not the end of a selection that was dragged from it.
    if (!target.isEmpty() && target == pressed && !textCursor().hasSelection())
        emit linkActivated(target);
}
