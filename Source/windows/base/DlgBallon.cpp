/*
 * Builds and animates notification balloons and keeps the unit's state in file globals: the open
 * count, the stacking line, the slide step and the slides running. ShowBalloon fills a new
 * TDialogBallon, which counts itself at construction, and then calls PlaceAndSlide. PlaceAndSlide
 * claims the next slot on the stack, moves the window up pixel by pixel, then starts the close
 * timer. Clicks on the child labels reach eventFilter. Each close goes through closeEvent, which
 * frees the balloon, and Closed takes it off the count at most once, resetting the stack when none
 * remain.
 */
#include "DlgBallon.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QThread>

#include "HtmlLabel.h"
#include "SysText.h"

namespace {

int GOpenBalloons = 0;
// 0 means nothing is stacked; it is kept relative to the available area's top, like every y in
// PlaceAndSlide.
int GStackLine = 0;
int GSlideStepMs = 5;
int GSliding = 0; // slides running (a balloon raised during a slide is placed at once)

QPixmap BackPicture()
{
    QPixmap pm(TDialogBallon::BalloonWidth, TDialogBallon::BalloonHeight);
    QPainter p(&pm);
    QLinearGradient g(0, 0, 0, pm.height());
    g.setColorAt(0, QColor(0xF4, 0xF9, 0xFF));
    g.setColorAt(1, QColor(0xC9, 0xDF, 0xFB));
    p.fillRect(pm.rect(), g);
    p.setPen(QColor(0x6F, 0x9B, 0xD8));
    // The outline rect is one pixel smaller, so the 1-pixel border lands inside the pixmap on all
    // four sides.
    p.drawRect(pm.rect().adjusted(0, 0, -1, -1));
    return pm;
}

QPixmap ClosePicture()
{
    QPixmap pm(16, 16);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0x15, 0x42, 0x8B), 2));
    p.drawLine(4, 4, 12, 12);
    p.drawLine(12, 4, 4, 12);
    return pm;
}

} // namespace

int OpenBalloonCount()
{
    return GOpenBalloons;
}

int BalloonStackLine()
{
    return GStackLine;
}

int SetBalloonSlideStepMs(int Ms)
{
    const int old = GSlideStepMs;
    GSlideStepMs = qMax(0, Ms);
    return old;
}

TDialogBallon::TDialogBallon(QWidget *Owner)
    : QWidget(Owner, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool)
{
    setObjectName(QStringLiteral("DialogBallon"));
    setWindowTitle(QStringLiteral("DialogBallon"));
    // A balloon appearing does not take the focus from the window in use.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
    setFixedSize(BalloonWidth, BalloonHeight);

    // The timer repeats, so while the mouse is over the balloon, CloseTimerTick just waits for the
    // next tick.
    TimerCloseMessage.setSingleShot(false);
    connect(&TimerCloseMessage, &QTimer::timeout, this, &TDialogBallon::CloseTimerTick);

    const int w = BalloonWidth, h = BalloonHeight;
    PnlMain = new QWidget(this);
    PnlMain->setObjectName(QStringLiteral("PnlMain"));
    PnlMain->setGeometry(0, 0, w, h);
    ImageBack = new QLabel(PnlMain);
    ImageBack->setObjectName(QStringLiteral("ImageBack"));
    ImageBack->setScaledContents(true);
    ImageBack->setPixmap(BackPicture());
    ImageBack->setGeometry(0, 0, w, h);
    HTMLCaption = new THtmlLabel(PnlMain);
    HTMLCaption->setObjectName(QStringLiteral("HTMLCaption"));
    HTMLCaption->setGeometry(8, 4, w - 32, 20);
    HTMLStatus = new THtmlLabel(PnlMain);
    HTMLStatus->setObjectName(QStringLiteral("HTMLStatus"));
    HTMLStatus->setGeometry(8, h - 22, w - 16, 18);
    HTMLMsg = new THtmlLabel(PnlMain);
    HTMLMsg->setObjectName(QStringLiteral("HTMLMsg"));
    HTMLMsg->setGeometry(8, 26, w - 16, h - 50);
    HTMLMsg->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    HTMLMsg->setWordWrap(true);
    ImgClose = new QLabel(PnlMain);
    ImgClose->setObjectName(QStringLiteral("ImgClose"));
    ImgClose->setPixmap(ClosePicture());
    ImgClose->setGeometry(w - 20, 4, 16, 16);
    ImgClose->setCursor(Qt::PointingHandCursor);
    // Only the three texts and the close box get the filter; a click on the background picture
    // does nothing.
    for (QWidget *c : {static_cast<QWidget *>(HTMLCaption), static_cast<QWidget *>(HTMLStatus),
                       static_cast<QWidget *>(HTMLMsg), static_cast<QWidget *>(ImgClose)})
        c->installEventFilter(this);

    InitBalloonTarget(Target);
    ++GOpenBalloons;
    FCounted = true;
}

TDialogBallon::~TDialogBallon()
{
    // A balloon freed with its owner, without being closed, leaves the count too.
    Closed();
}

void TDialogBallon::Closed()
{
    // FCounted makes the decrement happen once, whether closeEvent or the destructor comes first.
    if (!FCounted)
        return;
    FCounted = false;
    GOpenBalloons = qMax(0, GOpenBalloons - 1);
    if (GOpenBalloons < 1)
        GStackLine = 0;
}

void TDialogBallon::closeEvent(QCloseEvent *Event)
{
    Event->accept();
    TimerCloseMessage.stop();
    Closed();
    hide();
    // Every close frees the balloon; the count is already down, so the destructor's Closed does
    // nothing.
    deleteLater();
}

bool TDialogBallon::eventFilter(QObject *Watched, QEvent *Event)
{
    if (Event->type() == QEvent::MouseButtonRelease) {
        auto *me = static_cast<QMouseEvent *>(Event);
        auto *w = qobject_cast<QWidget *>(Watched);
        // The release must fall inside the same widget, so dragging off it cancels the click; a
        // handled click is consumed.
        if (me->button() == Qt::LeftButton && w && w->rect().contains(me->position().toPoint())) {
            if (Watched == ImgClose)
                CloseBalloon(this);
            else
                TextClicked();
            return true;
        }
    }
    return QWidget::eventFilter(Watched, Event);
}

void TDialogBallon::PlaceAndSlide()
{
    const QPointer<TDialogBallon> self(this);
    QScreen *screen = QGuiApplication::primaryScreen();
    // The screen's available area, so that no panel covers a balloon.
    const QRect geo = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    const int sw = geo.width(), sh = geo.height();
    const int w = width(), h = height();

    // With sh = 1040 and h = 113, the first balloon sets the line to 1153, ends at endY = 927 and
    // leaves the line at 1040. The second ends at 814 and leaves 927, one height higher. Once endY
    // clamps to 0, the line resets and the next balloon starts at the bottom.
    if (GStackLine == 0)
        GStackLine = sh + h;
    const int x = geo.x() + sw - w;
    const int startY = sh + h;
    const int endY = qMax(GStackLine - 2 * h, 0);
    GStackLine = endY == 0 ? 0 : qMin(endY + h, sh);

    auto placeAt = [&](int y) {
        setGeometry(x, geo.y() + y, w, h);
        if (!isVisible()) {
            show();
            raise();
        }
    };

    // The slot was already claimed above, so a balloon raised during another's slide still gets
    // its own place.
    if (GSliding > 0) {
        // Raised while another balloon slides in: no second wait inside the first one.
        placeAt(endY);
    } else {
        ++GSliding;
        // The slide takes one pixel per step, so the first balloon takes 227 positions, over 1.1 s
        // at 5 ms. processEvents may close or destroy this balloon, which self catches.
        for (int y = startY; y >= endY; --y) {
            placeAt(y);
            QCoreApplication::processEvents();
            if (!self)
                break;
            if (GSlideStepMs > 0)
                QThread::msleep(GSlideStepMs);
        }
        --GSliding;
        if (!self)
            return;
    }
    // The timeout counts from arrival; an interval of 0 leaves the timer stopped.
    if (TimerCloseMessage.interval() > 0)
        TimerCloseMessage.start();
}

void TDialogBallon::CloseTimerTick()
{
    // The cursor over the balloon or any of its children postpones closing to the next tick.
    QWidget *under = QApplication::widgetAt(QCursor::pos());
    if (under && (under == this || isAncestorOf(under)))
        return;
    CloseBalloon(this);
}

void TDialogBallon::TextClicked()
{
    const QPointer<TDialogBallon> self(this);
    QWidget *target = Target.Handle.data();
    // The metaObject must equal the stored one exactly, so a window of another class, subclasses
    // included, is left alone.
    if (target && Target.FormClass && target->metaObject() == Target.FormClass) {
        const QPointer<QWidget> t(target);
        const int userId = Target.UserId;
        t->show();
        t->showNormal();
        // processEvents lets the window show, and may destroy it or the balloon, hence the
        // QPointer checks after it.
        QCoreApplication::processEvents();
        if (t) {
            t->raise();
            t->activateWindow();
            t->update();
            if (auto *chat = dynamic_cast<IBalloonTargetWindow *>(t.data()))
                chat->SelectBalloonUser(userId);
        }
    }
    if (self)
        CloseBalloon(self);
}

void CloseBalloon(TDialogBallon *Balloon)
{
    if (!Balloon)
        return;
    // Exceptions from the close handlers are swallowed and never reach the caller.
    try {
        Balloon->TimerCloseMessage.stop();
        Balloon->close();
    } catch (...) {
    }
}

TDialogBallon *ShowBalloon(QWidget *Owner, const QString &Caption, const QString &Message, const QString &StatusLabel,
                           const TBalloonTarget *Target, int TimeoutMs)
{
    QPointer<TDialogBallon> b = new TDialogBallon(Owner);
    b->HTMLMsg->SetHTMLText(Message);
    b->HTMLCaption->SetHTMLText(Caption);
    // StatusLabel is inserted as HTML as given; only the date and time are escaped.
    b->HTMLStatus->SetHTMLText(QStringLiteral("<P align=\"right\"><B>%1</B> %2  </P>")
                                   .arg(StatusLabel, DateTimeToStr(Now()).toHtmlEscaped()));
    // A negative timeout counts as 0, which means no automatic close.
    b->TimerCloseMessage.setInterval(qMax(0, TimeoutMs));
    if (Target)
        b->Target = *Target;
    b->PlaceAndSlide();
    // b is a QPointer, so this is null if the balloon was destroyed during the slide.
    return b.data();
}
