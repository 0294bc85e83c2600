// The skinned panel: a gradient background with a rounded, bordered box that has a
// two-tone header, an optional shadow box, an icon and a title.
#pragma once

#include <QColor>
#include <QFont>
#include <QList>
#include <QPixmap>
#include <QWidget>

class QPainter;

// Colours as the form definitions give them: $BBGGRR.
QColor TColorToQColor(quint32 Color);
quint32 QColorToTColor(const QColor &Color);

// Number * Numerator / Denominator with a 64-bit intermediate, rounded to the nearest
// whole number (halves away from zero); -1 when Denominator is 0 or the result does not fit.
int MulDiv(int Number, int Numerator, int Denominator);

// Each RGB channel MulDiv(C2, 100 - P, 100) + MulDiv(C1, P, 100), at most 255: P per cent of
// C1 and the rest of C2.
QColor MixColors(const QColor &C1, const QColor &C2, int P);

// One band of a vertical gradient: the rows Start to End - 1 in Color.
struct TGradientBand
{
    int Start;
    int End;
    QColor Color;
    bool operator==(const TGradientBand &) const = default;
};

// The bands that fill Extent rows from Start with a gradient from From to To: at most 256
// bands, band i ending at Start + MulDiv(i + 1, Extent, n) in From + MulDiv(i, To - From,
// n - 1) per channel; empty bands left out. One band has the start colour.
QList<TGradientBand> GradientBands(int Start, int Extent, const QColor &From, const QColor &To);
// Fills the rectangle with the vertical gradient of GradientBands.
void GradientFill(QPainter &Painter, const QRect &Rect, const QColor &From, const QColor &To);

struct TVsPanelPadding
{
    int Left = 10, Top = 10, Right = 10, Bottom = 10;
    bool operator==(const TVsPanelPadding &) const = default;
};

struct TVsShadowPadding
{
    int Left = 20, Top = 40, Right = 6, Bottom = 6;
    bool operator==(const TVsShadowPadding &) const = default;
};

// The colour schemes the panel knows; every scheme other than the first three takes its
// colours from the platform's palette.
enum TVsColorScheme { vcsBlue, vcsOlive, vcsSilver, vcsOther };

struct TVsPanelColors
{
    QColor BackColor, BackColorTo, ShadowColor, BorderColor, HeaderColor, HeaderColorTo;
    bool operator==(const TVsPanelColors &) const = default;
};

class TCustomVsPanel : public QWidget
{
    Q_OBJECT
public:
    explicit TCustomVsPanel(QWidget *Parent = nullptr);

    QString Caption() const { return FCaption; }
    void SetCaption(const QString &Value);
    QColor Color() const { return FColor; }
    void SetColor(const QColor &Value);

    QColor BackColor() const { return FColors.BackColor; }
    void SetBackColor(const QColor &Value);
    QColor BackColorTo() const { return FColors.BackColorTo; }
    void SetBackColorTo(const QColor &Value);
    int BackGradientSize() const { return FBackGradientSize; }
    void SetBackGradientSize(int Value);
    QColor ShadowColor() const { return FColors.ShadowColor; }
    void SetShadowColor(const QColor &Value);
    QColor BorderColor() const { return FColors.BorderColor; }
    void SetBorderColor(const QColor &Value);
    int BorderSize() const { return FBorderSize; }
    void SetBorderSize(int Value);
    QColor HeaderColor() const { return FColors.HeaderColor; }
    void SetHeaderColor(const QColor &Value);
    QColor HeaderColorTo() const { return FColors.HeaderColorTo; }
    void SetHeaderColorTo(const QColor &Value);
    int HeaderSize() const { return FHeaderSize; }
    void SetHeaderSize(int Value);
    int FooterSize() const { return FFooterSize; }
    void SetFooterSize(int Value);
    QFont FontTitle() const { return FFontTitle; }
    void SetFontTitle(const QFont &Value);
    QColor FontTitleColor() const { return FFontTitleColor; }
    void SetFontTitleColor(const QColor &Value);
    TVsPanelPadding PanelPadding() const { return FPanelPadding; }
    void SetPanelPadding(const TVsPanelPadding &Value);
    TVsShadowPadding ShadowPadding() const { return FShadowPadding; }
    void SetShadowPadding(const TVsShadowPadding &Value);
    int TitleLeft() const { return FTitleLeft; }
    void SetTitleLeft(int Value);
    int TitleTop() const { return FTitleTop; }
    void SetTitleTop(int Value);
    int IconLeft() const { return FIconLeft; }
    void SetIconLeft(int Value);
    int IconTop() const { return FIconTop; }
    void SetIconTop(int Value);
    int RoundSize() const { return FRoundSize; }
    void SetRoundSize(int Value);
    bool AutoThemeAdapt() const { return FAutoThemeAdapt; }
    void SetAutoThemeAdapt(bool Value);
    QList<QPixmap> Images() const { return FImages; }
    void SetImages(const QList<QPixmap> &Value);
    int ImageIndex() const { return FImageIndex; }
    void SetImageIndex(int Value);
    bool DrowPanel() const { return FDrowPanel; }
    void SetDrowPanel(bool Value);
    bool DrawShadow() const { return FDrawShadow; }
    void SetDrawShadow(bool Value);

    // The six colours of a scheme; for vcsOther from the face and dark colours given.
    static TVsPanelColors SchemeColors(TVsColorScheme Scheme, const QColor &BtnFace, const QColor &Dark);
    // The scheme in use: this platform has no visual-style files, so always vcsOther.
    static TVsColorScheme CurrentColorScheme();
    // Takes the six colours from the current scheme and repaints.
    void AdaptToTheme();

protected:
    void paintEvent(QPaintEvent *Event) override;
    bool event(QEvent *Event) override;

private:
    template <typename T> void Assign(T &Field, const T &Value);

    QString FCaption;
    QColor FColor;
    TVsPanelColors FColors;
    int FBackGradientSize = 60;
    int FBorderSize = 1;
    int FHeaderSize = 20;
    int FFooterSize = 3;
    QFont FFontTitle;
    QColor FFontTitleColor = Qt::white;
    TVsPanelPadding FPanelPadding;
    TVsShadowPadding FShadowPadding;
    int FTitleLeft = 23, FTitleTop = 4;
    int FIconLeft = 4, FIconTop = 4;
    int FRoundSize = 10;
    bool FAutoThemeAdapt = false;
    QList<QPixmap> FImages;
    int FImageIndex = -1;
    bool FDrowPanel = true;
    bool FDrawShadow = false;
};

class TVsPanel : public TCustomVsPanel
{
    Q_OBJECT
public:
    using TCustomVsPanel::TCustomVsPanel;
};
