// HTML labels: the program's small HTML fragments ("<P align=...>", "<B>", "<BR>",
// "<FONT color=... size=...>") shown in QLabel rich text. In these fragments a FONT size is
// a size in points, where Qt reads 1 to 7 as steps of its own scale; the label turns each
// into a point size before Qt sees it.
#pragma once

#include <QColor>
#include <QLabel>
#include <QString>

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
