/*
 * Implements a flat picture button and the link that binds it to a QAction. Mouse, key and hover
 * events set a mouse state (0 normal, 1 hot, 2 pressed). That state, with the enabled flag and
 * Down, picks the picture and font that paintEvent draws, and PictureRect and CaptionRect place
 * them. A left release inside the button, or Space, Return or Enter, calls Click, which emits
 * Clicked and then triggers the bound action. TVsButtonActionLink is a QObject child of the
 * button. It snapshots the action's values and, on each change, pushes only those the button has
 * not overridden.
 */
#include "VsButton.h"

#include <QAction>
#include <QApplication>
#include <QBitmap>
#include <QEnterEvent>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include <cmath>

// ---------------------------------------------------------------------------------------
// TVsButtonActionLink

TVsButtonActionLink::TVsButtonActionLink(TCutomVsButton *Client, QAction *Action)
    : QObject(Client), FClient(Client), FAction(Action)
{
    // Every change of the action runs ActionChanged, which compares against the snapshot taken
    // just below.
    connect(Action, &QAction::changed, this, &TVsButtonActionLink::ActionChanged);
    // The snapshot must exist before the first changed signal. Otherwise ActionChanged would
    // compare against empty text and default flags.
    Remember();
}

void TVsButtonActionLink::Remember()
{
    // FAction is a QPointer, so it reads null once the action is destroyed, and the last snapshot
    // is kept.
    if (!FAction)
        return;
    FText = FAction->text();
    FHint = FAction->toolTip();
    FEnabled = FAction->isEnabled();
    FVisible = FAction->isVisible();
    FChecked = FAction->isChecked();
}

void TVsButtonActionLink::ActionChanged()
{
    if (!FAction)
        return;
    // A value follows the action only while the button still shows the action's earlier
    // value: what the program set on the button itself stays.
    if (FAction->text() != FText && FClient->Caption() == FText)
        FClient->SetCaption(FAction->text());
    if (FAction->toolTip() != FHint && FClient->Hint() == FHint)
        FClient->SetHint(FAction->toolTip());
    if (FAction->isEnabled() != FEnabled && FClient->isEnabled() == FEnabled)
        FClient->setEnabled(FAction->isEnabled());
    // Visibility follows only for a button with a parent, as in ActionChange. isHidden reports an
    // explicit hide, so a button on a window not yet shown still counts as visible.
    if (FAction->isVisible() != FVisible && FClient->parentWidget() && !FClient->isHidden() == FVisible)
        FClient->setVisible(FAction->isVisible());
    if (FAction->isChecked() != FChecked && FClient->Down() == FChecked)
        FClient->SetDown(FAction->isChecked());
    // The new values become the snapshot for the next change. For example, text A to B updates a
    // caption still reading A, and then B is remembered.
    Remember();
}

// ---------------------------------------------------------------------------------------
// TCutomVsButton

TCutomVsButton::TCutomVsButton(QWidget *Parent) : QWidget(Parent)
{
    // The hot, pressed and disabled fonts start as the application's font and text colour, so a
    // state without its own font looks like the normal one.
    const TVsFont platform{QApplication::font(), QApplication::palette().color(QPalette::WindowText)};
    FFontHot = FFontDown = FFontDis = platform;
    // Tracking delivers moves while no button is pressed, which mouseMoveEvent needs to keep the
    // hot state.
    setMouseTracking(true);
    setAutoFillBackground(true);
    resize(105, 105);
}

// Stores Value and repaints only when it differs, so setting the same value again costs no paint;
// T needs operator==.
template <typename T> void TCutomVsButton::Assign(T &Field, const T &Value)
{
    if (Field == Value)
        return;
    Field = Value;
    update();
}

void TCutomVsButton::SetCaption(const QString &Value) { Assign(FCaption, Value); }

// The hint lives in the widget's tooltip, so it causes no repaint.
void TCutomVsButton::SetHint(const QString &Value) { setToolTip(Value); }

// Pixmaps are stored without comparison, so every call repaints.
void TCutomVsButton::SetPicture(const QPixmap &Value)
{
    FPicture = Value;
    update();
}

void TCutomVsButton::SetPictureHot(const QPixmap &Value)
{
    FPictureHot = Value;
    update();
}

void TCutomVsButton::SetPictureDown(const QPixmap &Value)
{
    FPictureDown = Value;
    update();
}

void TCutomVsButton::SetPictureDis(const QPixmap &Value)
{
    FPictureDis = Value;
    update();
}

TVsFont TCutomVsButton::Font() const { return {font(), palette().color(QPalette::WindowText)}; }

void TCutomVsButton::SetFontHot(const TVsFont &Value) { Assign(FFontHot, Value); }
void TCutomVsButton::SetFontDown(const TVsFont &Value) { Assign(FFontDown, Value); }
void TCutomVsButton::SetFontDis(const TVsFont &Value) { Assign(FFontDis, Value); }

void TCutomVsButton::SetTransparent(bool Value)
{
    if (FTransparent == Value)
        return;
    FTransparent = Value;
    // A transparent button leaves its background unfilled, and Paintable then masks pictures that
    // have no alpha.
    setAutoFillBackground(!Value);
    update();
}

void TCutomVsButton::SetPictureAlign(TVsPictureAlign Value) { Assign(FPictureAlign, Value); }
void TCutomVsButton::SetPictureMargin(int Value) { Assign(FPictureMargin, Value); }
void TCutomVsButton::SetCaptionAlign(TVsCaptionAlign Value) { Assign(FCaptionAlign, Value); }
void TCutomVsButton::SetCaptionMargin(int Value) { Assign(FCaptionMargin, Value); }
void TCutomVsButton::SetStretch(bool Value) { Assign(FStretch, Value); }
void TCutomVsButton::SetProportional(bool Value) { Assign(FProportional, Value); }

// Changed is emitted only on a real change, never for a repeat of the same state.
void TCutomVsButton::SetDown(bool Value)
{
    if (FDown == Value)
        return;
    FDown = Value;
    update();
    emit Changed();
}

QAction *TCutomVsButton::Action() const { return FActionLink ? FActionLink->Action() : nullptr; }

// The old link is deleted first, so the old action's changes stop reaching the button, and null
// only unbinds. A new action then overwrites every value, because CheckDefaults is false.
void TCutomVsButton::SetAction(QAction *Value)
{
    if (Action() == Value)
        return;
    delete FActionLink;
    FActionLink = nullptr;
    if (!Value)
        return;
    FActionLink = new TVsButtonActionLink(this, Value);
    ActionChange(Value, false);
}

void TCutomVsButton::ActionChange(QAction *Sender, bool CheckDefaults)
{
    if (!Sender)
        return;
    // With CheckDefaults, the caption and hint are filled only while empty, enabled is taken only
    // while the button is enabled, and Down only while set.
    if (!CheckDefaults || FCaption.isEmpty())
        SetCaption(Sender->text());
    if (!CheckDefaults || toolTip().isEmpty())
        SetHint(Sender->toolTip());
    if (!CheckDefaults || isEnabled())
        setEnabled(Sender->isEnabled());
    // Visibility is a child control's: a button without a parent never becomes a window.
    if (parentWidget() && (!CheckDefaults || !isHidden()))
        setVisible(Sender->isVisible());
    if (!CheckDefaults || FDown)
        SetDown(Sender->isChecked());
}

QPixmap TCutomVsButton::CurrentPicture() const
{
    // The first matching state wins: disabled over Down over hot over pressed. For example, a Down
    // button without a down picture falls back to FPicture.
    QPixmap chosen;
    if (!isEnabled())
        chosen = FPictureDis;
    else if (FDown)
        chosen = FPictureDown;
    else if (FMouseState == 1)
        chosen = FPictureHot;
    else if (FMouseState == 2)
        chosen = FPictureDown;
    else
        chosen = FPicture;
    return chosen.isNull() ? FPicture : chosen;
}

TVsFont TCutomVsButton::CurrentFont() const
{
    if (!isEnabled())
        return FFontDis;
    // Down does not change the font. Only the mouse state picks hot or pressed, and anything else
    // uses the widget's current font.
    switch (FMouseState) {
    case 1: return FFontHot;
    case 2: return FFontDown;
    default: return Font();
    }
}

namespace {

// Centres the rectangle of Size in Client, then puts the edge named by Edge (0 top, 1
// bottom, 2 left, 3 right, other: none) at Margin from the client's same edge.
QRect Align(QSize Size, QSize Client, int Edge, int Margin)
{
    // Example: a 20x10 rectangle in 100x50 starts at (40,20). With Edge 1 and Margin 5, its top
    // moves to 50-5-10=35.
    QRect r(QPoint((Client.width() - Size.width()) / 2, (Client.height() - Size.height()) / 2), Size);
    switch (Edge) {
    case 0: r.moveTop(Margin); break;
    case 1: r.moveTop(Client.height() - Margin - Size.height()); break;
    case 2: r.moveLeft(Margin); break;
    case 3: r.moveLeft(Client.width() - Margin - Size.width()); break;
    default: break;
    }
    return r;
}

} // namespace

QRect TCutomVsButton::PictureRect(QSize Picture, QSize Client, bool Stretch, bool Proportional, TVsPictureAlign Align,
                                  int Margin)
{
    QSize size = Picture;
    if (Stretch) {
        // The smaller ratio keeps the whole picture inside: 40x20 in 100x100 gives min(2.5,5)=2.5,
        // so 100x50. A picture with a zero side has no ratio and fills the client.
        if (Proportional && Picture.width() > 0 && Picture.height() > 0) {
            const double ratio = qMin(double(Client.width()) / Picture.width(), double(Client.height()) / Picture.height());
            size = QSize(int(std::lround(Picture.width() * ratio)), int(std::lround(Picture.height() * ratio)));
        } else {
            size = Client;
        }
    }
    // vspaCenter keeps edge -1, which Align leaves centred on both axes.
    int edge = -1;
    switch (Align) {
    case vspaTop: edge = 0; break;
    case vspaBottom: edge = 1; break;
    case vspaLeft: edge = 2; break;
    case vspaRight: edge = 3; break;
    case vspaCenter: break;
    }
    return ::Align(size, Client, edge, Margin);
}

QRect TCutomVsButton::CaptionRect(QSize Caption, QSize Client, TVsCaptionAlign Align, int Margin)
{
    // A caption has no centred choice: edge starts at the bottom, as for vscaBottom.
    int edge = 1;
    switch (Align) {
    case vscaTop: edge = 0; break;
    case vscaBottom: edge = 1; break;
    case vscaLeft: edge = 2; break;
    case vscaRight: edge = 3; break;
    }
    return ::Align(Caption, Client, edge, Margin);
}

QPixmap TCutomVsButton::Paintable(const QPixmap &Picture) const
{
    // A transparent picture without an alpha channel of its own leaves out the colour of its
    // bottom-left pixel.
    if (!FTransparent || Picture.isNull() || Picture.hasAlphaChannel())
        return Picture;
    // Only the image copy is read, for the key and the mask; the pixmap keeps its pixels and only
    // gains a mask.
    const QImage image = Picture.toImage();
    const QRgb key = image.pixel(0, image.height() - 1);
    QPixmap result = Picture;
    // As a bitmap, the pixels that match the key are the clear ones.
    result.setMask(QBitmap::fromImage(image.createMaskFromColor(key, Qt::MaskInColor)));
    return result;
}

void TCutomVsButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QPixmap picture = CurrentPicture();
    if (!picture.isNull()) {
        const QRect r = PictureRect(picture.size(), size(), FStretch, FProportional, FPictureAlign, FPictureMargin);
        const QPixmap paintable = Paintable(picture);
        // Only a stretched picture is scaled into r. Otherwise it keeps its own size, drawn from
        // r's top-left.
        if (FStretch)
            painter.drawPixmap(r, paintable);
        else
            painter.drawPixmap(r.topLeft(), paintable);
    }
    if (!FCaption.isEmpty()) {
        const TVsFont font = CurrentFont();
        painter.setFont(font.Font);
        painter.setPen(font.Color);
        // The text is measured with the same flags it is drawn with, so the rectangle from
        // CaptionRect fits it. TextShowMnemonic underlines the letter after '&' instead of drawing
        // the '&'.
        const int flags = Qt::AlignCenter | Qt::TextSingleLine | Qt::TextShowMnemonic;
        const QSize textSize = QFontMetrics(font.Font).size(flags, FCaption);
        painter.drawText(CaptionRect(textSize, size(), FCaptionAlign, FCaptionMargin), flags, FCaption);
    }
    if (hasFocus()) {
        QPen pen(CurrentFont().Color, 1, Qt::DotLine);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        // The inset keeps the dotted frame inside the widget; QRect's right and bottom are
        // inclusive, hence -2 there.
        painter.drawRect(rect().adjusted(1, 1, -2, -2));
    }
}

// With Repaint false the new state shows only at the next paint.
void TCutomVsButton::SetMouseState(int State, bool Repaint)
{
    FMouseState = State;
    if (Repaint)
        update();
}

// The left button's press and release are the button's own: they do not go on to the parent,
// which may move its window by the mouse (a frame's header), and would move it too.
void TCutomVsButton::mousePressEvent(QMouseEvent *Event)
{
    if (Event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(Event);
        return;
    }
    SetMouseState(2, true);
    Event->accept();
}

void TCutomVsButton::mouseReleaseEvent(QMouseEvent *Event)
{
    if (Event->button() != Qt::LeftButton) {
        QWidget::mouseReleaseEvent(Event);
        return;
    }
    // A release counts as a click only inside the button, so dragging off before letting go
    // cancels it. The state is reset either way.
    const bool click = rect().contains(Event->position().toPoint());
    SetMouseState(0, true);
    Event->accept();
    if (click)
        Click();
}

void TCutomVsButton::Click()
{
    // A Clicked handler may delete the button. The QPointer then reads null and the action is not
    // triggered.
    const QPointer<TCutomVsButton> guard(this);
    emit Clicked();
    if (guard && Action())
        Action()->trigger();
}

void TCutomVsButton::keyPressEvent(QKeyEvent *Event)
{
    switch (Event->key()) {
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // Any modifier besides the keypad flag passes the key on, so Ctrl+Return reaches the
        // window while keypad Enter still clicks.
        if (Event->modifiers() & ~Qt::KeypadModifier) {
            QWidget::keyPressEvent(Event);
            return;
        }
        // The key is consumed whether or not a click follows.
        Event->accept();
        if (isEnabled())
            Click();
        return;
    default:
        QWidget::keyPressEvent(Event);
    }
}

void TCutomVsButton::focusInEvent(QFocusEvent *Event)
{
    // Focus changes repaint so paintEvent adds or removes the dotted frame.
    QWidget::focusInEvent(Event);
    update();
}

void TCutomVsButton::focusOutEvent(QFocusEvent *Event)
{
    QWidget::focusOutEvent(Event);
    update();
}

void TCutomVsButton::mouseMoveEvent(QMouseEvent *Event)
{
    SetMouseState(1, false);
    QWidget::mouseMoveEvent(Event);
}

void TCutomVsButton::enterEvent(QEnterEvent *Event)
{
    // Entering shows the hot state at once; leaving resets to normal.
    SetMouseState(1, true);
    QWidget::enterEvent(Event);
}

void TCutomVsButton::leaveEvent(QEvent *Event)
{
    SetMouseState(0, true);
    QWidget::leaveEvent(Event);
}
