// The skinned panel and picture button, their arithmetic, and the window-style helpers.
#include "TestSupport.h"
#include "VsButton.h"
#include "VsPanel.h"
#include "WindowStyle.h"

#include <QAction>
#include <QApplication>
#include <QEnterEvent>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <gtest/gtest.h>


#include <limits>

namespace {

constexpr int IntMax = std::numeric_limits<int>::max();

// MulDiv multiplies then divides, rounding to the nearest integer with halves away from zero. It
// returns -1 when the divisor is zero or the result does not fit an int.
TEST(ControlsArithmetic, MulDiv)
{
    struct Case
    {
        int a, b, c, expected;
    };
    // Worked roundings: 10*10/3 is 33.3, so 33; 2*3/4 is 1.5, so 2; 7*1/-2 is -3.5, so -4. The
    // last two rows need a 64-bit intermediate: IntMax*IntMax overflows int, yet the quotient
    // IntMax fits.
    const Case cases[] = {
        {10, 10, 3, 33},   {2, 3, 4, 2},    {5, 1, 2, 3},      {-5, 1, 2, -3},        {5, -1, 2, -3},
        {7, 1, -2, -4},    {0, 5, 3, 0},    {1, 255, 255, 1},  {128, 255, 255, 128},  {1, 2, 3, 1},
        {1, 1, 0, -1}, // no divisor
        {IntMax, 2, 1, -1}, // does not fit
        {IntMax, IntMax, IntMax, IntMax}, // the product needs 64 bits
        {-IntMax, IntMax, IntMax, -IntMax},
    };
    for (const Case &c : cases)
        EXPECT_EQ(MulDiv(c.a, c.b, c.c), c.expected) << c.a << " * " << c.b << " / " << c.c;
}

// GradientBands splits rows [start, start+extent) into half-open bands, each with one colour. The
// first band has the start colour and the last has the end colour.
TEST(ControlsArithmetic, GradientBands)
{
    const QColor black(0, 0, 0), white(255, 255, 255), red(200, 0, 0);
    using Bands = QList<TGradientBand>;
    struct Case
    {
        const char *what;
        int start, extent;
        QColor from, to;
        Bands expected;
    };
    // Equal colours give one band over the whole extent, and an extent of 0 or less gives none. In
    // "three rows" the middle grey is 255/2 = 127.5, rounded to 128. In "falling channel" green
    // goes 200, 100, 0 while blue stays at 10.
    const Case cases[] = {
        {"equal colours: one plain fill", 5, 40, red, red, {{5, 45, red}}},
        {"extent 1 keeps the start colour", 0, 1, black, white, {{0, 1, black}}},
        {"extent 0", 0, 0, black, white, {}},
        {"negative extent", 0, -4, black, white, {}},
        {"three rows", 10, 3, black, white, {{10, 11, black}, {11, 12, QColor(128, 128, 128)}, {12, 13, white}}},
        {"two rows", 0, 2, white, black, {{0, 1, white}, {1, 2, black}}},
        {"falling channel", 0, 3, QColor(0, 200, 10), QColor(100, 0, 10),
         {{0, 1, QColor(0, 200, 10)}, {1, 2, QColor(50, 100, 10)}, {2, 3, QColor(100, 0, 10)}}},
    };
    for (const Case &c : cases) {
        // SCOPED_TRACE puts the case's label on every failure inside this iteration.
        SCOPED_TRACE(c.what);
        const Bands bands = GradientBands(c.start, c.extent, c.from, c.to);
        // ASSERT rather than EXPECT, so the index loop below never reads past the shorter list.
        ASSERT_EQ(bands.size(), c.expected.size());
        for (int i = 0; i < bands.size(); ++i) {
            EXPECT_EQ(bands[i].Start, c.expected[i].Start) << i;
            EXPECT_EQ(bands[i].End, c.expected[i].End) << i;
            // Comparing rgb() compares the packed colour values, whatever spec each QColor was
            // built with.
            EXPECT_EQ(bands[i].Color.rgb(), c.expected[i].Color.rgb()) << i;
        }
    }

    // More rows than 256: 256 bands that cover every row once, from the first colour to
    // the last.
    const Bands many = GradientBands(0, 300, black, white);
    // Bands are capped at 256, one per step of an 8-bit channel. Past that, each band spans more
    // than one row.
    ASSERT_EQ(many.size(), 256);
    // next is the end of the previous band, so each band must start exactly there: no gaps and no
    // overlaps up to row 300.
    int next = 0;
    for (const TGradientBand &band : many) {
        EXPECT_EQ(band.Start, next);
        EXPECT_GT(band.End, band.Start);
        next = band.End;
    }
    EXPECT_EQ(next, 300);
    EXPECT_EQ(many.first().Color.rgb(), black.rgb());
    EXPECT_EQ(many.last().Color.rgb(), white.rgb());
    // Black to white over 256 bands raises red by one per band, so the second band has red 1.
    EXPECT_EQ(many[1].Color.red(), 1);
}

TEST(ControlsArithmetic, ColoursAndSchemes)
{
    // TColor keeps red in the low byte and blue in the high byte, so 0xD9AB94 becomes R=0x94,
    // G=0xAB, B=0xD9.
    EXPECT_EQ(TColorToQColor(0xD9AB94), QColor(0x94, 0xAB, 0xD9));
    EXPECT_EQ(QColorToTColor(QColor(0x35, 0x48, 0x77)), 0x774835u);
    // The last argument is the first colour's weight in percent. Red: 100*0.8 + 255*0.2 = 131.
    // Green: 0*0.8 + 255*0.2 = 51.
    EXPECT_EQ(MixColors(QColor(100, 0, 255), QColor(255, 255, 255), 80), QColor(131, 51, 255));

    // The blue scheme is the panel's default; the others as the table gives them.
    const TVsPanel panel;
    // The empty colours are the face and dark arguments; the fixed schemes here do not need them.
    const TVsPanelColors blue = TCustomVsPanel::SchemeColors(vcsBlue, {}, {});
    EXPECT_EQ(panel.BackColor(), blue.BackColor);
    EXPECT_EQ(panel.HeaderColorTo(), TColorToQColor(0xA2674D));
    EXPECT_EQ(TCustomVsPanel::SchemeColors(vcsOlive, {}, {}).BorderColor, TColorToQColor(0x35776D));
    EXPECT_EQ(TCustomVsPanel::SchemeColors(vcsSilver, {}, {}).ShadowColor, TColorToQColor(0xD0B4A8));

    // Any other scheme: from the face and dark colours.
    const TVsPanelColors other =
        TCustomVsPanel::SchemeColors(vcsOther, QColor(240, 240, 240), QColor(160, 160, 160));
    // Derived from face 240 and dark 160. The theme test below shows a border of 144 from dark 160
    // and a HeaderColorTo equal to the dark colour.
    const TVsPanelColors expected{QColor(240, 240, 240), QColor(252, 252, 252), QColor(254, 254, 254),
                                  QColor(144, 144, 144), QColor(165, 165, 165), QColor(160, 160, 160)};
    EXPECT_EQ(other, expected);
}

// With AutoThemeAdapt on, the panel takes its scheme from the palette's Button (face) and Dark
// colours. Each later setPalette derives the colours again.
TEST(VsPanelTest, ThemeAdaptationFollowsThePalette)
{
    TVsPanel panel;
    QPalette pal = panel.palette();
    pal.setColor(QPalette::Button, QColor(240, 240, 240));
    pal.setColor(QPalette::Dark, QColor(160, 160, 160));
    panel.setPalette(pal);
    // Until adaptation is switched on, the palette is ignored and the default blue scheme's back
    // colour stays.
    EXPECT_EQ(panel.BackColor(), TColorToQColor(0xD9AB94)); // not without AutoThemeAdapt

    panel.SetAutoThemeAdapt(true);
    EXPECT_EQ(panel.BackColor(), QColor(240, 240, 240));
    EXPECT_EQ(panel.BorderColor(), QColor(144, 144, 144));

    pal.setColor(QPalette::Button, QColor(200, 200, 200));
    pal.setColor(QPalette::Dark, QColor(100, 100, 100));
    panel.setPalette(pal);
    EXPECT_EQ(panel.BackColor(), QColor(200, 200, 200));
    EXPECT_EQ(panel.HeaderColorTo(), QColor(100, 100, 100));
}

// The magenta fill shows any pixel the widget leaves unpainted. RGB32 drops alpha, so pixels
// compare as plain colours.
QImage Render(QWidget &w)
{
    QImage image(w.size(), QImage::Format_RGB32);
    image.fill(Qt::magenta);
    w.render(&image);
    return image;
}

// Sampled at x=100: the back gradient first, then the box with its border at row 10, the header
// gradient around rows 15 to 26, and the body below.
TEST(VsPanelTest, Painting)
{
    TVsPanel panel;
    panel.resize(200, 150);
    const QColor back = panel.BackColor(), backTo = panel.BackColorTo();

    // Without the box only the background shows: the gradient band, then BackColorTo.
    panel.SetDrowPanel(false);
    QImage image = Render(panel);
    // The 60 rows match the panel's gradient depth, which the test sets back to 60 later. With
    // fewer than 256 rows each band is one row, so bands[30] is row 30's colour.
    const QList<TGradientBand> bands = GradientBands(0, 60, back, backTo);
    EXPECT_EQ(QColor(image.pixel(100, 0)).rgb(), back.rgb());
    EXPECT_EQ(QColor(image.pixel(100, 30)).rgb(), bands[30].Color.rgb());
    EXPECT_EQ(QColor(image.pixel(100, 100)).rgb(), backTo.rgb());
    EXPECT_EQ(QColor(image.pixel(100, 149)).rgb(), backTo.rgb());

    // A band deeper than the panel is cut at the bottom, not squeezed.
    panel.SetBackGradientSize(400);
    image = Render(panel);
    // With 400 rows the bands span several rows each, so the colour of row 149 is the band that
    // contains it.
    QColor row149;
    for (const TGradientBand &band : GradientBands(0, 400, back, backTo))
        if (band.Start <= 149 && 149 < band.End)
            row149 = band.Color;
    EXPECT_EQ(QColor(image.pixel(100, 149)).rgb(), row149.rgb());
    // Cut, not squeezed: if the 400-row gradient were fitted into 150 rows, row 149 would already
    // be BackColorTo.
    EXPECT_NE(QColor(image.pixel(100, 149)).rgb(), backTo.rgb());

    // With the box: border, header, and the body in the panel's colour.
    panel.SetBackGradientSize(60);
    panel.SetDrowPanel(true);
    panel.SetCaption("Condivisione");
    image = Render(panel);
    EXPECT_EQ(QColor(image.pixel(100, 100)).rgb(), panel.Color().rgb());
    EXPECT_EQ(QColor(image.pixel(100, 10)).rgb(), panel.BorderColor().rgb()); // top edge of the box
    EXPECT_EQ(QColor(image.pixel(100, 15)).rgb(), panel.HeaderColor().rgb());
    EXPECT_EQ(QColor(image.pixel(100, 26)).rgb(), panel.HeaderColorTo().rgb());
    // Pixel (3,3) lies outside the box, so it still shows the back gradient's fourth row.
    EXPECT_EQ(QColor(image.pixel(3, 3)).rgb(), bands[3].Color.rgb()); // outside the box
    EXPECT_EQ(panel.Color(), TColorToQColor(0xF7F7F7));

    // The shadow box: below the box's right edge, within the shadow padding.
    panel.SetDrawShadow(true);
    image = Render(panel);
    // The shadow is checked at x=192, past the box's right edge but within the shadow padding.
    EXPECT_EQ(QColor(image.pixel(192, 100)).rgb(), panel.ShadowColor().rgb());
}

// Each call gives a new pixmap with its own cacheKey. The button tests compare cacheKeys, so they
// tell which pixmap is shown, not just which colour.
QPixmap Solid(QSize size, QColor color)
{
    QPixmap p(size);
    p.fill(color);
    return p;
}

// Every event is sent at local (10,10). A press reports its button as both cause and held; a
// release reports it as cause only; a move reports no button at all.
void Send(QWidget &w, QEvent::Type type, Qt::MouseButton button = Qt::LeftButton)
{
    const QPointF at(10, 10);
    if (type == QEvent::Enter) {
        QEnterEvent e(at, at, w.mapToGlobal(at));
        QApplication::sendEvent(&w, &e);
    } else if (type == QEvent::Leave) {
        QEvent e(QEvent::Leave);
        QApplication::sendEvent(&w, &e);
    } else {
        const Qt::MouseButtons held = type == QEvent::MouseButtonPress ? Qt::MouseButtons(button) : Qt::NoButton;
        QMouseEvent e(type, at, w.mapToGlobal(at), type == QEvent::MouseMove ? Qt::NoButton : button, held,
                      Qt::NoModifier);
        QApplication::sendEvent(&w, &e);
    }
}

TEST(VsButtonTest, MouseStatesPicturesAndFonts)
{
    TVsButton button;
    // 105x105 is the default size, which is also the client size the placing test uses.
    EXPECT_EQ(button.size(), QSize(105, 105));
    const QPixmap normal = Solid({10, 10}, Qt::red), hot = Solid({10, 10}, Qt::green),
                  down = Solid({10, 10}, Qt::blue), dis = Solid({10, 10}, Qt::gray);
    TVsFont fontHot{QFont("Sans", 11), Qt::darkGreen}, fontDown{QFont("Sans", 12), Qt::darkBlue},
        fontDis{QFont("Sans", 13), Qt::darkGray};
    button.SetFontHot(fontHot);
    button.SetFontDown(fontDown);
    button.SetFontDis(fontDis);
    button.SetPicture(normal);

    // Mouse states: enter 1, press 2, release 0, move 1, leave 0.
    struct Step
    {
        QEvent::Type event;
        int state;
    };
    // The states are 0 normal, 1 hot and 2 down. A release goes to 0 even with the mouse still
    // over the button, and the next move brings back 1.
    for (const Step &s : {Step{QEvent::Enter, 1}, Step{QEvent::MouseButtonPress, 2}, Step{QEvent::MouseButtonRelease, 0},
                          Step{QEvent::MouseMove, 1}, Step{QEvent::Leave, 0}}) {
        Send(button, s.event);
        EXPECT_EQ(button.MouseState(), s.state) << s.event;
    }
    // After the Leave the state is 0, and a right-button press does not move it to down.
    Send(button, QEvent::MouseButtonPress, Qt::RightButton);
    EXPECT_EQ(button.MouseState(), 0);

    // Without the other pictures every state shows Picture.
    for (QEvent::Type e : {QEvent::Enter, QEvent::MouseButtonPress}) {
        Send(button, e);
        // With no hot or down picture, the hot and down states fall back to Picture.
        EXPECT_EQ(button.CurrentPicture().cacheKey(), normal.cacheKey());
    }
    Send(button, QEvent::MouseButtonRelease);
    button.setEnabled(false);
    EXPECT_EQ(button.CurrentPicture().cacheKey(), normal.cacheKey());
    // The disabled font applies even though no disabled picture exists: fonts and pictures fall
    // back separately.
    EXPECT_EQ(button.CurrentFont(), fontDis);
    button.setEnabled(true);

    button.SetPictureHot(hot);
    button.SetPictureDown(down);
    button.SetPictureDis(dis);
    struct Case
    {
        bool enabled, isDown;
        QEvent::Type event;
        QPixmap picture;
        TVsFont font;
    };
    const Case cases[] = {
        {true, false, QEvent::Leave, normal, button.Font()},
        {true, false, QEvent::Enter, hot, fontHot},
        {true, false, QEvent::MouseButtonPress, down, fontDown},
        {true, true, QEvent::Leave, down, button.Font()}, // Down changes the picture, not the font
        {true, true, QEvent::Enter, down, fontHot},
        {false, true, QEvent::Leave, dis, fontDis},
    };
    // Each case starts the same way. The button is re-enabled and a release resets the mouse
    // state. Then the event sets the mouse state, SetDown sets the latched state, and disabling
    // comes last.
    for (const Case &c : cases) {
        button.setEnabled(true);
        Send(button, QEvent::MouseButtonRelease);
        Send(button, c.event);
        button.SetDown(c.isDown);
        button.setEnabled(c.enabled);
        // The cases show the order of choice. Disabled beats everything. A latched Down shows the
        // down picture even when hot, while the font still follows the mouse state.
        EXPECT_EQ(button.CurrentPicture().cacheKey(), c.picture.cacheKey()) << c.event << c.enabled << c.isDown;
        EXPECT_EQ(button.CurrentFont(), c.font) << c.event << c.enabled << c.isDown;
    }
}

// Proportional stretch scales 100x40 to a width of 105 and a height of 40*105/100 = 42. Centred, y
// = (105-42)/2 = 31.5, truncated to 31. At the bottom with margin 5, y = 105-5-42 = 58.
TEST(VsButtonTest, PictureAndCaptionPlacing)
{
    const QSize client(105, 105);
    struct Case
    {
        QSize picture;
        bool stretch, proportional;
        TVsPictureAlign align;
        int margin;
        QRect expected;
    };
    // Without stretch the picture keeps its size. The margin applies only on the aligned side, and
    // the other axis is centred with truncation: (105-10)/2 = 47. Right-aligned, x = 105-3-20 =
    // 82. Stretch without Proportional fills the client whatever the alignment.
    const Case cases[] = {
        {{100, 40}, true, true, vspaCenter, 0, {0, 31, 105, 42}},
        {{100, 40}, true, true, vspaTop, 0, {0, 0, 105, 42}},
        {{100, 40}, true, true, vspaBottom, 5, {0, 58, 105, 42}},
        {{100, 40}, true, false, vspaTop, 0, {0, 0, 105, 105}},
        {{20, 10}, false, false, vspaLeft, 3, {3, 47, 20, 10}},
        {{20, 10}, false, false, vspaRight, 3, {82, 47, 20, 10}},
        {{20, 10}, false, true, vspaTop, 4, {42, 4, 20, 10}}, // Proportional alone does nothing
        {{0, 0}, true, true, vspaCenter, 0, {0, 0, 105, 105}}, // an empty picture stretches plainly
    };
    for (const Case &c : cases)
        EXPECT_EQ(TVsButton::PictureRect(c.picture, client, c.stretch, c.proportional, c.align, c.margin), c.expected)
            << c.picture.width() << "x" << c.picture.height() << " align " << c.align;

    // Captions are centred across the other axis: x = (105-30)/2 = 37. At the bottom, y = 105-4-12
    // = 89. At the right, x = 105-2-30 = 73 and y = (105-12)/2 = 46.
    EXPECT_EQ(TVsButton::CaptionRect({30, 12}, client, vscaBottom, 4), QRect(37, 89, 30, 12));
    EXPECT_EQ(TVsButton::CaptionRect({30, 12}, client, vscaTop, 0), QRect(37, 0, 30, 12));
    EXPECT_EQ(TVsButton::CaptionRect({30, 12}, client, vscaRight, 2), QRect(73, 46, 30, 12));
}

TEST(VsButtonTest, PaintsThePictureWhereItBelongs)
{
    TVsButton button;
    button.SetPicture(Solid({100, 40}, Qt::blue));
    button.SetStretch(true);
    button.SetProportional(true);
    button.SetPictureAlign(vspaCenter);
    QPalette pal = button.palette();
    pal.setColor(QPalette::Window, Qt::white);
    button.setPalette(pal);
    QImage image = Render(button);
    // The blue picture covers rows 31 to 72, the 42 rows PictureRect gives. Rows 30 and 73 show
    // the white window colour.
    EXPECT_EQ(QColor(image.pixel(52, 31)).rgb(), QColor(Qt::blue).rgb());
    EXPECT_EQ(QColor(image.pixel(52, 72)).rgb(), QColor(Qt::blue).rgb());
    EXPECT_EQ(QColor(image.pixel(52, 30)).rgb(), QColor(Qt::white).rgb());
    EXPECT_EQ(QColor(image.pixel(52, 73)).rgb(), QColor(Qt::white).rgb());

    // Transparent, on a parent: the picture's bottom-left colour is left out, and the
    // parent shows through where the button paints nothing.
    QWidget parent;
    parent.resize(105, 105);
    QPalette parentPal = parent.palette();
    parentPal.setColor(QPalette::Window, Qt::yellow);
    parent.setPalette(parentPal);
    parent.setAutoFillBackground(true);
    // The parent owns the child and deletes it; the test only keeps a pointer.
    auto *child = new TVsButton(&parent);
    // The 5-pixel green frame includes the bottom-left pixel, so transparency removes the green.
    // The red 10x10 square stays.
    QPixmap framed = Solid({20, 20}, Qt::green);
    {
        QPainter p(&framed);
        p.fillRect(5, 5, 10, 10, Qt::red);
    }
    child->SetPicture(framed);
    child->SetPictureAlign(vspaCenter);
    child->SetTransparent(true);
    image = Render(parent);
    // The 20x20 picture is centred at 42..61, so red covers 47..56. Pixel 52 is red, and pixel 44
    // lies in the frame, where the parent's yellow shows.
    EXPECT_EQ(QColor(image.pixel(52, 52)).rgb(), QColor(Qt::red).rgb());
    EXPECT_EQ(QColor(image.pixel(44, 44)).rgb(), QColor(Qt::yellow).rgb());
    EXPECT_EQ(QColor(image.pixel(2, 2)).rgb(), QColor(Qt::yellow).rgb());
    child->SetTransparent(false);
    image = Render(parent);
    EXPECT_EQ(QColor(image.pixel(44, 44)).rgb(), QColor(Qt::green).rgb());
}

TEST(VsButtonTest, FollowsItsAction)
{
    QWidget form;
    auto *button = new TVsButton(&form);
    QAction action("Video");
    action.setToolTip("Avvia la chiamata");
    action.setCheckable(true);
    action.setChecked(true);
    int changes = 0;
    // changes counts Changed signals; SetAction emits one.
    QObject::connect(button, &TVsButton::Changed, [&] { ++changes; });

    // Linking copies the action's text, tooltip and checked state into Caption, Hint and Down.
    button->SetAction(&action);
    EXPECT_EQ(button->Caption(), "Video");
    EXPECT_EQ(button->Hint(), "Avvia la chiamata");
    EXPECT_TRUE(button->Down());
    EXPECT_EQ(changes, 1);

    action.setChecked(false);
    EXPECT_FALSE(button->Down());
    action.setEnabled(false);
    EXPECT_FALSE(button->isEnabled());
    action.setEnabled(true);
    EXPECT_TRUE(button->isEnabled());

    // What the program set on the button itself does not follow while it disagrees.
    button->SetDown(true);
    action.setChecked(true); // action was unchecked, button down: not linked
    EXPECT_TRUE(button->Down());
    action.setChecked(false); // both were checked: linked again
    EXPECT_FALSE(button->Down());
    // A caption set on the button likewise stops following the action's text.
    button->SetCaption("Mia");
    action.setText("Audio");
    EXPECT_EQ(button->Caption(), "Mia");

    // A click runs the action, whose checked state latches the button.
    int triggered = 0;
    QObject::connect(&action, &QAction::triggered, [&] { ++triggered; });
    // The press and release make a click. It triggers the checkable action, which becomes checked,
    // and the button latches down with it.
    Send(*button, QEvent::MouseButtonPress);
    Send(*button, QEvent::MouseButtonRelease);
    EXPECT_EQ(triggered, 1);
    EXPECT_TRUE(action.isChecked());
    EXPECT_TRUE(button->Down());

    // Once unlinked, the button keeps Down when the action changes.
    button->SetAction(nullptr);
    action.setChecked(false);
    EXPECT_TRUE(button->Down());
}

TEST(WindowStyleTest, ToolTopmostAndAlpha)
{
    QWidget w;
    // Qt hides a widget whose window flags change. The isVisible checks show that the helpers show
    // it again.
    w.show();
    SetToolWindow(&w, true);
    EXPECT_EQ(w.windowFlags() & Qt::WindowType_Mask, Qt::Tool);
    EXPECT_TRUE(w.isVisible());
    SetTopmost(&w, true);
    EXPECT_TRUE(w.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(w.windowFlags() & Qt::WindowType_Mask, Qt::Tool);
    SetToolWindow(&w, false);
    // SetToolWindow and SetTopmost change separate bits: clearing Tool keeps the stays-on-top
    // hint, and the type goes back to a plain Window.
    EXPECT_EQ(w.windowFlags() & Qt::WindowType_Mask, Qt::Window);
    EXPECT_TRUE(w.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    SetTopmost(&w, false);
    EXPECT_FALSE(w.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(w.isVisible());

    // Alpha runs from 0 to 255 and maps to opacity alpha/255, clamped: 300 gives 1.0 and -5 gives
    // 0.0.
    for (auto [alpha, opacity] : {std::pair{150, 150 / 255.0}, {255, 1.0}, {300, 1.0}, {-5, 0.0}}) {
        SetAlpha(&w, alpha);
        EXPECT_NEAR(w.windowOpacity(), opacity, 0.01) << alpha;
    }
}

// A window in the key colour with a square of another colour in its middle.
class KeyedWindow : public QWidget
{
public:
    // Changing Inner between mask computations shows which paint a mask was taken from.
    QColor Inner = Qt::blue;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(rect(), QColor(0xE4E4E4));
        p.fillRect(20, 20, 40, 30, Inner);
    }
};

TEST(WindowStyleTest, ColourKeyBecomesAMask)
{
    KeyedWindow w;
    w.resize(100, 80);
    // Inner is the key colour here, so a mask taken before show would keep only the fallback
    // pixel. The later check proves the mask comes from the paint at show time.
    w.Inner = QColor(0xE4E4E4);
    SetColorKeyMask(&w, QColor(0xE4E4E4));
    // A hidden window gets its mask as it is shown, before it reaches the screen, from what it
    // paints then.
    w.Inner = Qt::blue;
    w.show();
    // The mask is every pixel that differs from the key: only the 40x30 inner square.
    EXPECT_EQ(w.mask(), QRegion(20, 20, 40, 30));
    QCoreApplication::processEvents();
    EXPECT_EQ(w.mask(), QRegion(20, 20, 40, 30));

    // A resize computes the mask again from what the window paints then.
    w.resize(120, 90);
    QCoreApplication::processEvents();
    EXPECT_EQ(w.mask(), QRegion(20, 20, 40, 30));

    // All in the key colour: one pixel stays, as an empty mask would show everything.
    w.Inner = QColor(0xE4E4E4);
    // On a visible window the mask is computed at once. With every pixel in the key colour, it
    // falls back to the single pixel at (0,0).
    SetColorKeyMask(&w, QColor(0xE4E4E4));
    EXPECT_EQ(w.mask(), QRegion(0, 0, 1, 1));

    // An invalid colour removes the mask, and the mask region is then empty.
    SetColorKeyMask(&w, QColor());
    EXPECT_TRUE(w.mask().isEmpty());
}

} // namespace
