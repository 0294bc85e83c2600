/*
 * Draws the application's balloon hints and watches every widget's tooltip events. THintWindow is
 * a frameless, non-activating window that sizes itself to its caption and rich text. It places
 * itself by the style's call-out corner, clamps to the screen's available area and is masked to a
 * rounded shape. THintStyleController owns one such window for ShowHint. THintManager applies a
 * per-call style and restores the default at once, then polls with TimerHint until the hide time
 * has passed and, unless told to hide on timeout, the mouse has left its show point. Once
 * installed as an application event filter, the manager also replaces ordinary tooltips with a
 * second hint window closed by a single-shot timer.
 */
#include "HintManagment.h"

#include <QApplication>
#include <QScreen>
#include <QCursor>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include "DMProgramma.h"
#include "HtmlLabel.h"
#include "VsPanel.h"

namespace {

// The default wrap width; FMaxWidth and the default style both start from it.
constexpr int DefaultMaxWidth = 250;
constexpr int LongHintWidth = 400;
// Control hints of 101 characters or more get the 400-pixel width and a 10 s lifetime instead of
// 2.5 s.
constexpr int LongHintLength = 101;
constexpr int LongHintTimeout = 10000;
constexpr int ShortHintTimeout = 2500;
// The floor on any balloon's lifetime: the controller's 500 ms pause becomes 1500 ms.
constexpr int MinimumDuration = 1500;
// A cursor within 3 pixels of its show point on both axes still counts as resting there.
constexpr int NearDistance = 3;
constexpr int Padding = 6;

QFont FontOf(const QString &Name, quint8 Style)
{
    QFont f = QApplication::font();
    // An empty name keeps the application font's family.
    if (!Name.isEmpty())
        f.setFamily(Name);
    f.setBold(Style & fsBold);
    f.setItalic(Style & fsItalic);
    f.setUnderline(Style & fsUnderline);
    f.setStrikeOut(Style & fsStrikeOut);
    return f;
}

QStyle::StandardPixmap IconPixmap(THintIconType Type)
{
    switch (Type) {
    case cxhiWarning:
        return QStyle::SP_MessageBoxWarning;
    case cxhiError:
        return QStyle::SP_MessageBoxCritical;
    case cxhiQuestion:
        return QStyle::SP_MessageBoxQuestion;
    case cxhiApplication:
    case cxhiWinLogo:
    case cxhiCurrentApplication:
        return QStyle::SP_ComputerIcon;
    // Information, Custom and None all fall here.
    default:
        return QStyle::SP_MessageBoxInformation;
    }
}

} // namespace

// ---- hint window ----

THintWindow::THintWindow(QWidget *Parent)
    : QWidget(Parent, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
{
    setObjectName(QStringLiteral("HintWindow"));
    // Showing the hint does not take activation from the window under it.
    setAttribute(Qt::WA_ShowWithoutActivating);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(Padding, Padding, Padding, Padding);
    layout->setSpacing(2);
    auto *top = new QHBoxLayout;
    top->setSpacing(4);
    FIcon = new QLabel(this);
    FCaptionLabel = new QLabel(this);
    FCaptionLabel->setTextFormat(Qt::PlainText);
    top->addWidget(FIcon);
    top->addWidget(FCaptionLabel, 1);
    layout->addLayout(top);
    FTextLabel = new THtmlLabel(this);
    FTextLabel->setWordWrap(true);
    FTextLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    layout->addWidget(FTextLabel, 1);
    SetStyle(FStyle);
}

QFont THintWindow::TextFont() const
{
    return FontOf(FStyle.FontName, FStyle.FontStyle);
}

QFont THintWindow::CaptionFont() const
{
    return FontOf(FStyle.CaptionFontName, FStyle.CaptionFontStyle);
}

void THintWindow::SetStyle(const TRecHintStyle &Style)
{
    FStyle = Style;
    FCaptionLabel->setFont(CaptionFont());
    FTextLabel->setFont(TextFont());
    if (FStyle.IconType == cxhiNone || FStyle.Standard) {
        FIcon->clear();
        FIcon->hide();
    } else {
        // cxisDefault and cxisSmall both give 16 pixels.
        const int size = FStyle.IconSize == cxisLarge ? 32 : 16;
        FIcon->setPixmap(style()->standardIcon(IconPixmap(FStyle.IconType)).pixmap(size, size));
        FIcon->setFixedSize(size, size);
        FIcon->show();
    }
    UpdateMask();
    update();
}

void THintWindow::ClearText()
{
    FText.clear();
    FTextLabel->SetHTMLText(QString());
}

void THintWindow::ShowHint(const QString &Caption, const QString &Text, const QPoint &Pos, int MaxWidth,
                           bool ExactWidth)
{
    FCaption = Caption;
    FText = Text;
    FCaptionLabel->setText(Caption);
    FCaptionLabel->setVisible(!Caption.isEmpty());
    FTextLabel->SetHTMLText(Text);
    const QMargins m = layout()->contentsMargins();
    const int frame = m.left() + m.right();
    int width;
    if (ExactWidth) {
        // An exact width is never below the margins plus one pixel, which is 13 with the padding
        // of 6.
        width = qMax(MaxWidth, frame + 1);
    } else {
        // Wrapping is off while measuring, so the size hint gives the one-line width of the text.
        FTextLabel->setWordWrap(false);
        const int natural = qMax(FTextLabel->sizeHint().width(), FCaptionLabel->isVisible()
                                                                     ? FCaptionLabel->sizeHint().width() +
                                                                           (FIcon->isVisible() ? FIcon->width() + 4 : 0)
                                                                     : 0) +
                            frame;
        FTextLabel->setWordWrap(true);
        // Example: text needing 380 pixels plus 12 of margin gives 392; with MaxWidth 250 the
        // window is 250 wide and the text wraps; MaxWidth 0 keeps 392.
        width = MaxWidth > 0 ? qMin(natural, MaxWidth) : natural;
    }
    setFixedWidth(width);
    layout()->activate();
    // The height is taken for the fixed width, so wrapped lines are counted; a non-positive answer
    // falls back to the size hint.
    const int height = layout()->totalHeightForWidth(width);
    setFixedHeight(height > 0 ? height : layout()->totalSizeHint().height());
    // With ExactWidth, Pos is taken as the top-left corner as it stands; otherwise the call-out
    // corner is applied first, using the size just fixed.
    move(InAvailableArea(ExactWidth ? Pos : CallOutOrigin(Pos, size()), Pos));
    show();
    raise();
}

QPoint THintWindow::InAvailableArea(const QPoint &TopLeft, const QPoint &Point) const
{
    // A hint asked for at the edge of the screen (or beyond it) is moved in, so that all of it
    // can be seen: it keeps to the screen's available area, clear of panels.
    QScreen *screen = QGuiApplication::screenAt(Point);
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return TopLeft;
    const QRect area = screen->availableGeometry();
    const QSize s = frameGeometry().size();
    // The upper bound is never below the lower, so a hint larger than the area sticks to its left
    // or top edge. Example: area x 0..1919, width 300, asked at 1800: upper bound 1620, so x
    // becomes 1620.
    return QPoint(qBound(area.left(), TopLeft.x(), qMax(area.left(), area.right() + 1 - s.width())),
                  qBound(area.top(), TopLeft.y(), qMax(area.top(), area.bottom() + 1 - s.height())));
}

QPoint THintWindow::CallOutOrigin(const QPoint &Point, const QSize &Size) const
{
    // The point is where the call-out's tip would touch: the window lies on the far side.
    switch (FStyle.CallOutPosition) {
    // Tip at the top right: the window lies to the left of the point.
    case cxbpTopRight:
    case cxbpRightTop:
        return Point - QPoint(Size.width(), 0);
    case cxbpBottomLeft:
    case cxbpLeftBottom:
        return Point - QPoint(0, Size.height());
    case cxbpBottomRight:
    case cxbpRightBottom:
        return Point - QPoint(Size.width(), Size.height());
    // None, Auto, LeftTop and TopLeft keep the top-left corner at the point.
    default:
        return Point;
    }
}

void THintWindow::UpdateMask()
{
    if (!FStyle.Rounded || FStyle.Standard || FStyle.RoundRadius <= 0) {
        clearMask();
        return;
    }
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), FStyle.RoundRadius, FStyle.RoundRadius);
    // The mask is the rounded rectangle flattened to a polygon.
    setMask(QRegion(path.toFillPolygon().toPolygon()));
}

void THintWindow::resizeEvent(QResizeEvent *Event)
{
    QWidget::resizeEvent(Event);
    // The mask depends on the size, so it is redone on every resize.
    UpdateMask();
}

void THintWindow::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const QColor back = FStyle.Standard ? palette().color(QPalette::ToolTipBase) : TColorToQColor(FStyle.Color);
    const QColor border = FStyle.Standard ? palette().color(QPalette::Dark) : TColorToQColor(FStyle.BorderColor);
    p.setRenderHint(QPainter::Antialiasing, FStyle.Rounded && !FStyle.Standard);
    p.setBrush(back);
    p.setPen(border);
    // Inset by half a pixel so the 1-pixel border falls inside the widget.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    if (FStyle.Rounded && !FStyle.Standard && FStyle.RoundRadius > 0)
        p.drawRoundedRect(r, FStyle.RoundRadius, FStyle.RoundRadius);
    else
        p.drawRect(r);
}

// ---- controller ----

THintStyleController::THintStyleController(QObject *Parent) : QObject(Parent)
{
    setObjectName(QStringLiteral("HintStyleController"));
}

THintStyleController::~THintStyleController()
{
    // The window has no parent, so it is deleted here; through the QPointer this does nothing if
    // the window is already gone.
    delete FWindow.data();
}

void THintStyleController::ShowHint(const QPoint &Pos, const QString &Caption, const QString &Text, int MaxWidth)
{
    // Made on first use, with no parent.
    if (!FWindow)
        FWindow = new THintWindow;
    FWindow->SetStyle(HintStyle);
    FWindow->ShowHint(Caption, Text, Pos, MaxWidth, false);
}

void THintStyleController::HideHint()
{
    if (FWindow)
        FWindow->hide();
}

// ---- manager ----

THintManager::THintManager(QObject *Parent) : QObject(Parent)
{
    setObjectName(QStringLiteral("HintManager"));
    HintStyleController = new THintStyleController(this);
    TimerHint = new QTimer(this);
    TimerHint->setObjectName(QStringLiteral("TimerHint"));
    connect(TimerHint, &QTimer::timeout, this, [this] {
        try {
            TimerHintTimer();
        } catch (...) {
        }
    });
    FControlHintTimer = new QTimer(this);
    FControlHintTimer->setSingleShot(true);
    connect(FControlHintTimer, &QTimer::timeout, this, [this] { HideControlHint(); });

    FMaxWidth = DefaultMaxWidth;
    ResetState();
    // A snapshot of the controller's initial style with the 250 width, restored after each styled
    // call.
    FDefaultStyle = HintStyleController->HintStyle;
    FDefaultStyle.MaxWidth = DefaultMaxWidth;
}

THintManager::~THintManager()
{
    if (FInstalled && qApp)
        qApp->removeEventFilter(this);
    delete FControlHint.data();
}

void THintManager::Install()
{
    if (FInstalled || !qApp)
        return;
    FInstalled = true;
    qApp->installEventFilter(this);
}

void THintManager::ResetState()
{
    FTextOnShow.clear();
    FHideTime.reset();
    FShowing = false;
    FShowPoint = QPoint(-1, -1);
    FHideOnTimeout = false;
}

void THintManager::ApplyStyle(const TRecHintStyle &Style)
{
    HintStyleController->HintStyle = Style;
    FMaxWidth = Style.MaxWidth;
}

void THintManager::ShowHint(const QString &Text, const QString &Caption, const QPoint &Point, int TimeoutMs,
                            bool HideOnTimeout, const TRecHintStyle *Style)
{
    if (Text.isEmpty()) {
        ResetState();
        HideHint();
        return;
    }
    // While the same text is still on screen, nothing is reshown and the hide time is not moved.
    if (IsHintVisible() && FShowing && Text == FTextOnShow)
        return;
    if (Style)
        ApplyStyle(*Style);
    HintStyleController->ShowHint(Point, Caption, Text, FMaxWidth);
    // The per-call style lasts only for this show; ApplyStyle also resets FMaxWidth to the
    // default's width.
    ApplyStyle(FDefaultStyle);

    FTextOnShow = Text;
    FShowing = true;
    FHideOnTimeout = HideOnTimeout;
    // The cursor position, not Point, is what MouseNearShowPoint later compares against.
    FShowPoint = QCursor::pos();
    TimerHint->setInterval(HintStyleController->HintShortPause);
    // Example: TimeoutMs -1 gives the 500 ms pause, raised to 1500; 3000 stays 3000.
    int duration = TimeoutMs == -1 ? HintStyleController->HintPause : TimeoutMs;
    if (duration < MinimumDuration)
        duration = MinimumDuration;
    FHideTime = QDateTime::currentDateTimeUtc().addMSecs(duration);
    // TimerHint polls every HintShortPause (50 ms) until TimerHintTimer hides the hint.
    TimerHint->start();
}

void THintManager::HideHint()
{
    TimerHint->stop();
    if (THintWindow *w = HintStyleController->HintWindow())
        w->ClearText();
    HintStyleController->HideHint();
    HideControlHint();
}

bool THintManager::IsHintVisible(const QString *Text) const
{
    THintWindow *w = HintStyleController->HintWindow();
    if (!w || !w->isVisible())
        return false;
    return !Text || w->Text() == *Text;
}

int THintManager::GetHintWidth(const QString &Text) const
{
    THintWindow *w = HintStyleController->HintWindow();
    if (!w)
        return FMaxWidth;
    // The text's advance in the hint font plus 10, never less than FMaxWidth; with no window yet
    // there is no font, and FMaxWidth is returned.
    const int measured = QFontMetrics(w->TextFont()).horizontalAdvance(Text) + 10;
    return qMax(measured, FMaxWidth);
}

void THintManager::RelayoutHint(int Width, const TRecHintStyle *Style)
{
    THintWindow *w = HintStyleController->HintWindow();
    if (!w || !w->isVisible())
        return;
    if (Style)
        ApplyStyle(*Style);
    w->SetStyle(HintStyleController->HintStyle);
    // The current position is the top-left corner, so ExactWidth reuses it without a second
    // call-out shift.
    w->ShowHint(w->Caption(), w->Text(), w->pos(), Width, true);
    ApplyStyle(FDefaultStyle);
}

bool THintManager::MouseNearShowPoint() const
{
    // (-1,-1) means no show point was recorded, which counts as near.
    if (FShowPoint == QPoint(-1, -1))
        return true;
    const QPoint d = QCursor::pos() - FShowPoint;
    // Example: a move of 3 pixels keeps the hint; a move of 4 on either axis does not.
    return qAbs(d.x()) <= NearDistance && qAbs(d.y()) <= NearDistance;
}

void THintManager::TimerHintTimer()
{
    // Nothing happens before the hide time.
    if (FHideTime && QDateTime::currentDateTimeUtc() < *FHideTime)
        return;
    // Past the hide time, without HideOnTimeout the hint stays for as long as the mouse rests near
    // its show point.
    if (!FHideOnTimeout && MouseNearShowPoint())
        return;
    ResetState();
    HideHint();
}

// ---- the ordinary control hints ----

bool THintManager::eventFilter(QObject *Watched, QEvent *Event)
{
    try {
        // Installed on the application, this filter sees every object's events; exceptions are
        // swallowed.
        switch (Event->type()) {
        case QEvent::ToolTip: {
            auto *widget = qobject_cast<QWidget *>(Watched);
            if (!widget)
                break;
            const QString text = widget->toolTip();
            // An empty tooltip hides ours and lets the event through.
            if (text.isEmpty()) {
                HideControlHint();
                break;
            }
            ShowControlHint(widget, static_cast<QHelpEvent *>(Event)->globalPos(), text);
            // Returning true consumes the event, so Qt's own tooltip is not shown.
            return true;
        }
        case QEvent::Leave:
        case QEvent::MouseButtonPress:
        case QEvent::KeyPress:
            // Only events on the widget that owns the hint close it.
            if (FControlHint && FControlHint->isVisible() && Watched == FControlHintWidget.data())
                HideControlHint();
            break;
        case QEvent::WindowDeactivate:
            if (FControlHint && FControlHint->isVisible() && FControlHintWidget &&
                Watched == FControlHintWidget->window())
                HideControlHint();
            break;
        case QEvent::ApplicationDeactivate:
            HideControlHint();
            break;
        default:
            break;
        }
    } catch (...) {
    }
    // All other events go on unfiltered.
    return QObject::eventFilter(Watched, Event);
}

void THintManager::ShowControlHint(QWidget *Widget, const QPoint &GlobalPos, const QString &Text)
{
    FLastHintInfo.HintStr = Text;
    if (Text.size() >= LongHintLength) {
        FLastHintInfo.HintMaxWidth = LongHintWidth;
        FLastHintInfo.ReshowTimeout = LongHintTimeout;
    } else {
        FLastHintInfo.HintMaxWidth = FMaxWidth;
        FLastHintInfo.ReshowTimeout = 0;
    }
    if (!FControlHint)
        FControlHint = new THintWindow;
    FControlHint->SetStyle(FDefaultStyle);
    FControlHintWidget = Widget;
    // Shown 20 pixels below the cursor, with no caption.
    FControlHint->ShowHint(QString(), Text, GlobalPos + QPoint(0, 20), FLastHintInfo.HintMaxWidth, false);
    FControlHintTimer->start(FLastHintInfo.ReshowTimeout > 0 ? FLastHintInfo.ReshowTimeout : ShortHintTimeout);
}

void THintManager::HideControlHint()
{
    FControlHintTimer->stop();
    if (FControlHint)
        FControlHint->hide();
}

void RegisterHintManager(TPrgParts &Parts)
{
    // Each call of the factory makes a new manager; it is not installed here.
    Parts.CreateHintManager = [](TDMPrg &) -> std::unique_ptr<QObject> { return std::make_unique<THintManager>(); };
}
