// HTML labels: the program's small HTML fragments ("<P align=...>", "<B>", "<BR>",
// "<FONT color=... size=...>") shown in QLabel rich text. In these fragments a FONT size is
// a size in points, where Qt reads 1 to 7 as steps of its own scale; the label turns each
// into a point size before Qt sees it.
#pragma once

#include <QColor>
#include <QLabel>
#include <QString>
#include <QStringList>
#include <QTextEdit>

// The fragment with every <FONT ... size=N ...> (N a whole number from 1) turned into
// <FONT ... style="font-size:Npt">; everything else is left as it is.
QString HtmlFragmentToRichText(const QString &Html);

class THtmlLabel : public QLabel
{
    Q_OBJECT
public:
    explicit THtmlLabel(QWidget *Parent = nullptr);

    // The fragment as the program gave it, and the label shows it.
    void SetHTMLText(const QString &Html);
    QString HTMLText() const { return FHtml; }

    // Gives the label the size its text needs (on one line per <BR>).
    void AutoSizeToText();

    // Background: a vertical gradient from From to To (both invalid: none), a one-pixel
    // border (invalid: none) and a shadow box Offset pixels down and right (invalid: none).
    void SetGradient(const QColor &From, const QColor &To);
    void SetBorderColor(const QColor &Color);
    void SetShadow(const QColor &Color, int Offset);

protected:
    void paintEvent(QPaintEvent *Event) override;

private:
    void ApplyFrameMargins();

    QString FHtml;
    QColor FGradientFrom, FGradientTo, FBorderColor, FShadowColor;
    int FShadowOffset = 0;
};

// A read-only transcript of HTML lines that grows at its end and scrolls itself. Each line is
// a block of its own in the document, so appending a line lays out that line only and the
// earlier ones are never parsed or laid out again. Its links work as the HTML labels' do:
// the target under the mouse is reported as hovered, a click on it as activated (nothing
// is opened by the control itself). The text can be selected and copied with the mouse.
// Pictures come from the document's default resource provider.
class THtmlTranscript : public QTextEdit
{
    Q_OBJECT
public:
    explicit THtmlTranscript(QWidget *Parent = nullptr);

    // One line more at the end.
    void AppendLine(const QString &Html);
    // The lines in place of all that the transcript held.
    void SetLines(const QStringList &Lines);
    int LineCount() const { return FLineCount; }
    // Lays out what is still pending and shows the end of the transcript.
    void ScrollToEnd();

signals:
    void linkActivated(const QString &Target);
    void linkHovered(const QString &Target);

protected:
    QVariant loadResource(int Type, const QUrl &Name) override;
    void mousePressEvent(QMouseEvent *Event) override;
    void mouseMoveEvent(QMouseEvent *Event) override;
    void mouseReleaseEvent(QMouseEvent *Event) override;

private:
    void InsertLine(QTextCursor &Cursor, const QString &Html);
    void Hover(const QString &Target);

    int FLineCount = 0;
    QString FPressed, FHovered;
};
