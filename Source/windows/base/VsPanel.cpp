/*
 * Draws a skinned panel and provides the colour, rounding and gradient helpers it uses. paintEvent
 * fills the background and then, while DrowPanel is set, layers an optional shadow, the border,
 * the two-tone header, corner arcs, the body, an icon from Images and the caption. Each layer is
 * placed from the paddings and offsets. The setters that go through Assign repaint only on a real
 * change. With AutoThemeAdapt, the six scheme colours are rebuilt from the palette on theme, style
 * and palette events; CurrentColorScheme gives vcsOther, so the colours come from the Button and
 * Dark palette colours.
 */
#include "VsPanel.h"

#include <QEvent>
#include <QIcon>
#include <QPainter>

#include <limits>

QColor TColorToQColor(quint32 Color)
{
    // Red is the low byte and blue the third, so 0x0000FF is pure red. The top byte is ignored.
    return QColor(int(Color & 0xFF), int((Color >> 8) & 0xFF), int((Color >> 16) & 0xFF));
}

quint32 QColorToTColor(const QColor &Color)
{
    // The inverse, with no alpha: QColor(255,0,0) gives 0x0000FF.
    return quint32(Color.red()) | (quint32(Color.green()) << 8) | (quint32(Color.blue()) << 16);
}

int MulDiv(int Number, int Numerator, int Denominator)
{
    if (Denominator == 0)
        return -1;
    // Two ints multiplied in 64 bits cannot overflow, so only the final quotient is range-checked.
    qint64 product = qint64(Number) * Numerator;
    qint64 divisor = Denominator;
    // A negative divisor flips both signs, so the rounding below handles only a positive divisor.
    if (divisor < 0) {
        divisor = -divisor;
        product = -product;
    }
    const qint64 half = divisor / 2;
    // Example: MulDiv(5,1,2) = (5+1)/2 = 3 and MulDiv(-5,1,2) = (-5-1)/2 = -3.
    const qint64 result = product >= 0 ? (product + half) / divisor : (product - half) / divisor;
    if (result > std::numeric_limits<int>::max() || result < std::numeric_limits<int>::min())
        return -1;
    return int(result);
}

QColor MixColors(const QColor &C1, const QColor &C2, int P)
{
    // Example with P=20: C1 100 and C2 200 give 200*80/100 + 100*20/100 = 180. Each part rounds on
    // its own, so 255 with 255 at P=50 sums to 128+128=256, hence the cap.
    auto channel = [P](int c1, int c2) { return qMin(255, MulDiv(c2, 100 - P, 100) + MulDiv(c1, P, 100)); };
    return QColor(channel(C1.red(), C2.red()), channel(C1.green(), C2.green()), channel(C1.blue(), C2.blue()));
}

QList<TGradientBand> GradientBands(int Start, int Extent, const QColor &From, const QColor &To)
{
    QList<TGradientBand> bands;
    // A zero or negative extent yields no bands.
    if (Extent <= 0)
        return bands;
    const QColor from = From.toRgb(), to = To.toRgb();
    // Equal colours need one band over all rows, not up to 256 identical ones.
    if (from.rgb() == to.rgb()) {
        bands.append({Start, Start + Extent, from});
        return bands;
    }
    // There is at most one band per row, and no more than 256, the steps of an 8-bit channel.
    const int n = qMin(256, Extent);
    // With a single band there is nothing to spread over: it keeps the start colour.
    auto channel = [n](int f, int t, int i) { return n > 1 ? f + MulDiv(i, t - f, n - 1) : f; };
    const int end = Start + Extent;
    int pos = Start;
    for (int i = 0; i < n && pos < end; ++i) {
        // Rounded band ends leave no gap, and the last ends exactly at end, since MulDiv(n,
        // Extent, n) = Extent. Example: Extent 600 with n 256 ends band 0 at Start +
        // MulDiv(1,600,256) = Start+2.
        const int bandEnd = qMin(end, Start + MulDiv(i + 1, Extent, n));
        if (bandEnd <= pos)
            continue;
        // Each channel steps from From at i=0 to To at i=n-1. With red 0 to 255 and n 256, band i
        // has red i.
        const QColor color(channel(from.red(), to.red(), i), channel(from.green(), to.green(), i),
                           channel(from.blue(), to.blue(), i));
        bands.append({pos, bandEnd, color});
        pos = bandEnd;
    }
    return bands;
}

void GradientFill(QPainter &Painter, const QRect &Rect, const QColor &From, const QColor &To)
{
    // Bands split only the rows; each fills Rect's full width.
    for (const TGradientBand &band : GradientBands(Rect.top(), Rect.height(), From, To))
        Painter.fillRect(QRect(Rect.left(), band.Start, Rect.width(), band.End - band.Start), band.Color);
}

// ---------------------------------------------------------------------------------------

namespace {

// A rounded rectangle as the platform draws one: outline and fill within the rectangle's
// pixels, corners of the given ellipse size.
void RoundRect(QPainter &Painter, const QRect &Rect, int Round, const QColor &Pen, const QColor &Brush)
{
    if (Rect.width() <= 0 || Rect.height() <= 0)
        return;
    Painter.setPen(Pen);
    Painter.setBrush(Brush);
    const qreal radius = Round / 2.0;
    // The half-pixel inset keeps the pen's strokes on pixel centres inside Rect. Round is an
    // ellipse size, so the radius is half of it.
    Painter.drawRoundedRect(QRectF(Rect).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
}

// A quarter arc of an ellipse of Size at a corner of Rect (0 top left, 1 top right, 2
// bottom right, 3 bottom left).
void CornerArc(QPainter &Painter, const QRect &Rect, int Corner, int Size, const QColor &Color)
{
    if (Size <= 0)
        return;
    Painter.setPen(Color);
    Painter.setBrush(Qt::NoBrush);
    const QRectF r = QRectF(Rect).adjusted(0.5, 0.5, -0.5, -0.5);
    QRectF box(0, 0, Size, Size);
    switch (Corner) {
    // Angles are sixteenths of a degree, counter-clockwise from three o'clock. Corner 0 draws 90
    // to 180 degrees, the top-left quarter.
    case 0: box.moveTopLeft(r.topLeft()); Painter.drawArc(box, 90 * 16, 90 * 16); break;
    case 1: box.moveTopRight(r.topRight()); Painter.drawArc(box, 0, 90 * 16); break;
    case 2: box.moveBottomRight(r.bottomRight()); Painter.drawArc(box, 270 * 16, 90 * 16); break;
    default: box.moveBottomLeft(r.bottomLeft()); Painter.drawArc(box, 180 * 16, 90 * 16); break;
    }
}

} // namespace

TCustomVsPanel::TCustomVsPanel(QWidget *Parent) : QWidget(Parent)
{
    // The body fill and the blue scheme are the defaults; the empty QColors are not read for
    // vcsBlue.
    FColor = TColorToQColor(0xF7F7F7);
    FColors = SchemeColors(vcsBlue, QColor(), QColor());
    FFontTitle = font();
    // The title font is the widget's font at construction, in bold.
    FFontTitle.setBold(true);
    // The panel paints all of its area itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

template <typename T> void TCustomVsPanel::Assign(T &Field, const T &Value)
{
    if (Field == Value)
        return;
    Field = Value;
    update();
}

void TCustomVsPanel::SetCaption(const QString &Value) { Assign(FCaption, Value); }
void TCustomVsPanel::SetColor(const QColor &Value) { Assign(FColor, Value); }
void TCustomVsPanel::SetBackColor(const QColor &Value) { Assign(FColors.BackColor, Value); }
void TCustomVsPanel::SetBackColorTo(const QColor &Value) { Assign(FColors.BackColorTo, Value); }
void TCustomVsPanel::SetBackGradientSize(int Value) { Assign(FBackGradientSize, Value); }
void TCustomVsPanel::SetShadowColor(const QColor &Value) { Assign(FColors.ShadowColor, Value); }
void TCustomVsPanel::SetBorderColor(const QColor &Value) { Assign(FColors.BorderColor, Value); }
void TCustomVsPanel::SetBorderSize(int Value) { Assign(FBorderSize, Value); }
void TCustomVsPanel::SetHeaderColor(const QColor &Value) { Assign(FColors.HeaderColor, Value); }
void TCustomVsPanel::SetHeaderColorTo(const QColor &Value) { Assign(FColors.HeaderColorTo, Value); }
void TCustomVsPanel::SetHeaderSize(int Value) { Assign(FHeaderSize, Value); }
void TCustomVsPanel::SetFooterSize(int Value) { Assign(FFooterSize, Value); }
void TCustomVsPanel::SetFontTitle(const QFont &Value) { Assign(FFontTitle, Value); }
void TCustomVsPanel::SetFontTitleColor(const QColor &Value) { Assign(FFontTitleColor, Value); }
void TCustomVsPanel::SetPanelPadding(const TVsPanelPadding &Value) { Assign(FPanelPadding, Value); }
void TCustomVsPanel::SetShadowPadding(const TVsShadowPadding &Value) { Assign(FShadowPadding, Value); }
void TCustomVsPanel::SetTitleLeft(int Value) { Assign(FTitleLeft, Value); }
void TCustomVsPanel::SetTitleTop(int Value) { Assign(FTitleTop, Value); }
void TCustomVsPanel::SetIconLeft(int Value) { Assign(FIconLeft, Value); }
void TCustomVsPanel::SetIconTop(int Value) { Assign(FIconTop, Value); }
void TCustomVsPanel::SetRoundSize(int Value) { Assign(FRoundSize, Value); }
void TCustomVsPanel::SetDrowPanel(bool Value) { Assign(FDrowPanel, Value); }
void TCustomVsPanel::SetDrawShadow(bool Value) { Assign(FDrawShadow, Value); }
void TCustomVsPanel::SetImageIndex(int Value) { Assign(FImageIndex, Value); }

// Images are stored without comparison, so every call repaints.
void TCustomVsPanel::SetImages(const QList<QPixmap> &Value)
{
    FImages = Value;
    update();
}

void TCustomVsPanel::SetAutoThemeAdapt(bool Value)
{
    // Switching on applies the palette's colours at once. Switching off keeps the current colours
    // and only stops later events from replacing them.
    FAutoThemeAdapt = Value;
    if (Value)
        AdaptToTheme();
}

TVsPanelColors TCustomVsPanel::SchemeColors(TVsColorScheme Scheme, const QColor &BtnFace, const QColor &Dark)
{
    auto c = TColorToQColor;
    switch (Scheme) {
    case vcsBlue:
        return {c(0xD9AB94), c(0xFEF1EB), c(0xE1B9A5), c(0x774835), c(0xAA745C), c(0xA2674D)};
    case vcsOlive:
        return {c(0x94DAD4), c(0xEBFFFC), c(0x85D8D3), c(0x35776D), c(0x5CAAA0), c(0x4EA297)};
    case vcsSilver:
        return {c(0xCDB6B3), c(0xFCF1F0), c(0xD0B4A8), c(0x927777), c(0xA59091), c(0x9E8A8B)};
    case vcsOther:
        break;
    }
    // For vcsOther: back is the face colour, back-to 20% face with white, shadow 10% face with
    // white, border 90% dark with black, header 95% dark with white, header-to the dark colour
    // itself.
    const QColor white(255, 255, 255), black(0, 0, 0);
    return {BtnFace.toRgb(),
            MixColors(BtnFace, white, 20),
            MixColors(BtnFace, white, 10),
            MixColors(Dark, black, 90),
            MixColors(Dark, white, 95),
            Dark.toRgb()};
}

TVsColorScheme TCustomVsPanel::CurrentColorScheme() { return vcsOther; }

void TCustomVsPanel::AdaptToTheme()
{
    // Face and dark come from the widget's own palette, so a palette set on the panel is followed
    // too.
    FColors = SchemeColors(CurrentColorScheme(), palette().color(QPalette::Button), palette().color(QPalette::Dark));
    update();
}

bool TCustomVsPanel::event(QEvent *Event)
{
    switch (Event->type()) {
    case QEvent::ThemeChange:
    case QEvent::StyleChange:
    case QEvent::PaletteChange:
    case QEvent::ApplicationPaletteChange:
        // The colours are rebuilt before the base class sees the event, which is always passed on.
        if (FAutoThemeAdapt)
            AdaptToTheme();
        break;
    default:
        break;
    }
    return QWidget::event(Event);
}

void TCustomVsPanel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QRect R = rect();
    const QRect B = R.adjusted(FPanelPadding.Left, FPanelPadding.Top, -FPanelPadding.Right, -FPanelPadding.Bottom);
    // B is the box inset by PanelPadding, and S is inset separately. With the defaults, S starts
    // 10 px right and 30 px below B's corner and reaches 4 px beyond B at the right and bottom.
    const QRect S = R.adjusted(FShadowPadding.Left, FShadowPadding.Top, -FShadowPadding.Right, -FShadowPadding.Bottom);
    const QColor white(255, 255, 255);

    // The whole area is filled first because the panel is opaque. Only the top BackGradientSize
    // rows then get the gradient, which ends in that same fill colour.
    painter.fillRect(R, FColors.BackColorTo);
    GradientFill(painter, QRect(R.left(), R.top(), R.width(), FBackGradientSize), FColors.BackColor,
                 FColors.BackColorTo);
    if (!FDrowPanel)
        return;

    painter.setRenderHint(QPainter::Antialiasing);
    // Each layer covers the last: the shadow, then the border box, then the header colour inside
    // the border, then the second tone from half the header height down.
    if (FDrawShadow)
        RoundRect(painter, S, FRoundSize, MixColors(FColors.ShadowColor, white, 80), FColors.ShadowColor);
    RoundRect(painter, B, FRoundSize, FColors.BorderColor, FColors.BorderColor);
    const QRect inner = B.adjusted(FBorderSize, FBorderSize, -FBorderSize, -FBorderSize);
    RoundRect(painter, inner, FRoundSize, FColors.HeaderColor, FColors.HeaderColor);
    RoundRect(painter, inner.adjusted(0, FHeaderSize / 2, 0, 0), FRoundSize, FColors.HeaderColorTo,
              FColors.HeaderColorTo);

    // A light line along the header's top, drawn without antialiasing to stay one crisp pixel,
    // runs between the rounded corners. It is skipped when the corners leave no room.
    const QColor highlight = MixColors(FColors.HeaderColor, white, 80);
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(highlight);
    const int half = FRoundSize / 2;
    if (inner.left() + half < inner.right() - half)
        painter.drawLine(inner.left() + half, inner.top(), inner.right() - half, inner.top());
    painter.setRenderHint(QPainter::Antialiasing);

    // Two arcs at each border corner, 80% and 55% border colour with white, the second one pixel
    // smaller, soften the outline. Only the inner box's top corners get the highlight arc.
    for (int corner = 0; corner < 4; ++corner) {
        CornerArc(painter, B, corner, FRoundSize, MixColors(FColors.BorderColor, white, 80));
        CornerArc(painter, B, corner, FRoundSize - 1, MixColors(FColors.BorderColor, white, 55));
    }
    CornerArc(painter, inner, 0, FRoundSize + 2, highlight);
    CornerArc(painter, inner, 1, FRoundSize + 2, highlight);

    // The body is the inner box less the header above and the footer below, so the header tones
    // and the footer strip show around it.
    const QRect body = inner.adjusted(0, FHeaderSize, 0, -FFooterSize);
    RoundRect(painter, body, FRoundSize, MixColors(FColors.BorderColor, FColor, 10), FColor);

    // An index outside Images draws no icon. The icon and title are placed from B's corner; a
    // disabled panel draws the icon through QIcon's disabled mode.
    if (FImageIndex != -1 && FImageIndex >= 0 && FImageIndex < FImages.size()) {
        const QPixmap &image = FImages.at(FImageIndex);
        const QPoint at = B.topLeft() + QPoint(FIconLeft, FIconTop);
        if (isEnabled())
            painter.drawPixmap(at, image);
        else
            painter.drawPixmap(at, QIcon(image).pixmap(image.size(), QIcon::Disabled));
    }

    if (!FCaption.isEmpty()) {
        painter.setFont(FFontTitle);
        painter.setPen(FFontTitleColor);
        const QPoint at = B.topLeft() + QPoint(FTitleLeft, FTitleTop);
        // The text rectangle runs from the title point to the panel's right and bottom edges,
        // clamped at zero when the point lies outside.
        painter.drawText(QRect(at, QSize(qMax(0, R.right() - at.x() + 1), qMax(0, R.bottom() - at.y() + 1))),
                         Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, FCaption);
    }
}
