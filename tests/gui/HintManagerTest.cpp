// The hint manager offscreen: durations and their minimum, the same text shown twice, the
// 50 ms check with the mouse resting or moved, styles and widths, relayout, the widening of
// the ordinary control hints, a destroyed manager, and the manager of the program's own start.
#include "TestSupport.h"
#include <QApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPushButton>
#include <QThread>
#include <QToolTip>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>

#include "DMProgramma.h"
#include "GuiTestSupport.h"
#include "HintManagment.h"

namespace {

bool WaitUntil(const std::function<bool()> &Done, int Ms)
{
    QElapsedTimer t;
    t.start();
    while (!Done()) {
        if (t.elapsed() > Ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    return true;
}

void Pump(int Ms)
{
    WaitUntil([] { return false; }, Ms);
}

const QString Text = QStringLiteral("Mario è in linea");

TEST(HintManager, DurationIsAtLeastOneAndAHalfSeconds)
{
    struct Case
    {
        int TimeoutMs;
        qint64 Expected;
    } cases[] = {{200, 1500}, {-1, 1500}, {1499, 1500}, {3000, 3000}};
    THintManager m;
    for (const Case &c : cases) {
        // The hide time lies the duration after a moment between these two, however long the call takes.
        const QDateTime before = QDateTime::currentDateTimeUtc();
        m.ShowHint(Text + QString::number(c.TimeoutMs), QStringLiteral("Tavelo"), QPoint(10, 10), c.TimeoutMs, true,
                   nullptr);
        const QDateTime after = QDateTime::currentDateTimeUtc();
        EXPECT_TRUE(m.IsHintVisible());
        ASSERT_TRUE(m.HideTime().has_value());
        EXPECT_GE(before.msecsTo(*m.HideTime()), c.Expected) << c.TimeoutMs;
        EXPECT_LE(after.msecsTo(*m.HideTime()), c.Expected) << c.TimeoutMs;
        EXPECT_EQ(m.TimerHint->interval(), 50);
        EXPECT_TRUE(m.TimerHint->isActive());
    }
}

TEST(HintManager, SameTextWhileShowingKeepsItsTime)
{
    THintManager m;
    m.ShowHint(Text, QString(), QPoint(10, 10), 2000, true, nullptr);
    const QDateTime first = *m.HideTime();
    QThread::msleep(30);
    m.ShowHint(Text, QString(), QPoint(40, 40), 5000, true, nullptr);
    EXPECT_EQ(*m.HideTime(), first);
    // Another text replaces the hint and starts a new time.
    const QString replaced = Text + QStringLiteral("!");
    m.ShowHint(replaced, QString(), QPoint(40, 40), 5000, true, nullptr);
    EXPECT_GT(*m.HideTime(), first);
    EXPECT_TRUE(m.IsHintVisible(&replaced));
}

TEST(HintManager, VisibilityByTextAndHiding)
{
    THintManager m;
    EXPECT_FALSE(m.IsHintVisible());
    EXPECT_EQ(m.GetHintWidth(QString(400, QLatin1Char('x'))), 250); // no hint window yet
    m.RelayoutHint(300, nullptr);                                     // nothing to relayout
    EXPECT_FALSE(m.IsHintVisible());

    m.ShowHint(Text, QStringLiteral("Tavelo"), QPoint(10, 10), -1, false, nullptr);
    const QString other = QStringLiteral("altro");
    EXPECT_TRUE(m.IsHintVisible(&Text));
    EXPECT_FALSE(m.IsHintVisible(&other));

    m.HideHint();
    EXPECT_FALSE(m.IsHintVisible());
    EXPECT_FALSE(m.TimerHint->isActive());
    EXPECT_TRUE(m.HideTime().has_value()); // hiding keeps the recorded state

    m.ShowHint(Text, QString(), QPoint(10, 10), -1, false, nullptr);
    m.ShowHint(QString(), QString(), QPoint(), -1, false, nullptr); // an empty text hides
    EXPECT_FALSE(m.IsHintVisible());
    EXPECT_FALSE(m.HideTime().has_value());
}

TEST(HintManager, RestingMouseKeepsTheHintAndAMoveOfFourPixelsHidesIt)
{
    THintManager m;
    QCursor::setPos(200, 200);
    ASSERT_EQ(QCursor::pos(), QPoint(200, 200));
    m.ShowHint(Text, QString(), QPoint(150, 150), 200, false, nullptr);
    Pump(1650); // past the hide time
    EXPECT_TRUE(m.IsHintVisible());
    QCursor::setPos(203, 197);
    Pump(150);
    EXPECT_TRUE(m.IsHintVisible());
    QCursor::setPos(204, 200);
    EXPECT_TRUE(WaitUntil([&] { return !m.IsHintVisible(); }, 10000));
    EXPECT_FALSE(m.TimerHint->isActive());
}

TEST(HintManager, HideOnTimeoutHidesWhateverTheMouseDoes)
{
    THintManager m;
    QCursor::setPos(100, 100);
    // Every look taken less than 1500 ms after the clock started, which is before the hint
    // showed, must find it shown: the minimum holds however slowly the looks come.
    QElapsedTimer clock;
    clock.start();
    m.ShowHint(Text, QString(), QPoint(50, 50), 200, true, nullptr);
    qint64 hiddenAt = -1;
    const bool hid = WaitUntil([&] {
        const bool shown = m.IsHintVisible();
        if (!shown)
            hiddenAt = clock.elapsed();
        return !shown;
    }, 10000);
    EXPECT_TRUE(hid);
    EXPECT_GE(hiddenAt, 1500) << "hidden before the minimum of 1500 ms";
}

TEST(HintManager, StyleWidthAppliesToOneCallOnly)
{
    THintManager m;
    TRecHintStyle style;
    m.GetDefaultStyle(style);
    EXPECT_EQ(style.MaxWidth, 250);
    EXPECT_EQ(style.FontName, QStringLiteral("Tahoma"));
    EXPECT_EQ(style.Animate, cxhaSlideUpward);
    EXPECT_TRUE(style.Rounded);
    style.MaxWidth = 500;
    style.Color = 0x0000FF;
    style.IconType = cxhiInformation;

    const QString longText = QString(80, QLatin1Char('w')).replace(QLatin1Char('w'), QStringLiteral("parola "));
    m.ShowHint(longText, QStringLiteral("Nota"), QPoint(10, 10), -1, true, &style);
    QWidget *w = m.HintStyleController->HintWindow();
    ASSERT_NE(w, nullptr);
    EXPECT_LE(w->width(), 500);
    EXPECT_GT(w->width(), 250);
    EXPECT_EQ(m.MaxWidth(), 250);
    TRecHintStyle now;
    m.GetDefaultStyle(now);
    EXPECT_EQ(m.HintStyleController->HintStyle.Color, now.Color); // defaults back on the controller

    m.ShowHint(longText + QStringLiteral("."), QString(), QPoint(10, 10), -1, true, nullptr);
    EXPECT_LE(w->width(), 250);
    EXPECT_FALSE(w->mask().isEmpty()); // rounded corners
}

TEST(HintManager, HintWidthAndRelayout)
{
    THintManager m;
    m.ShowHint(QStringLiteral("breve"), QString(), QPoint(30, 40), -1, true, nullptr);
    EXPECT_EQ(m.GetHintWidth(QStringLiteral("x")), 250);
    EXPECT_GT(m.GetHintWidth(QString(200, QLatin1Char('M'))), 250);

    QWidget *w = m.HintStyleController->HintWindow();
    ASSERT_NE(w, nullptr);
    const QPoint topLeft = w->pos();
    TRecHintStyle style;
    m.GetDefaultStyle(style);
    style.Rounded = false;
    m.RelayoutHint(420, &style);
    EXPECT_EQ(w->width(), 420);
    EXPECT_EQ(w->pos(), topLeft);
    EXPECT_TRUE(w->mask().isEmpty());
    EXPECT_TRUE(m.HintStyleController->HintStyle.Rounded); // default style restored
    const int oneLine = w->height();
    m.RelayoutHint(60, nullptr);
    EXPECT_EQ(w->width(), 60);
    EXPECT_GE(w->height(), oneLine); // the text needs more lines in a narrow hint
}

TEST(HintManager, CallOutPositionPlacesTheHintAroundThePoint)
{
    struct Case
    {
        TCallOutPosition Position;
        bool Right, Below; // where the window lies from the point
    } cases[] = {{cxbpNone, true, true},          {cxbpTopLeft, true, true},     {cxbpTopRight, false, true},
                 {cxbpBottomLeft, true, false},   {cxbpBottomRight, false, false}, {cxbpRightBottom, false, false}};
    THintManager m;
    const QPoint point(400, 300);
    int n = 0;
    for (const Case &c : cases) {
        TRecHintStyle style;
        m.GetDefaultStyle(style);
        style.CallOutPosition = c.Position;
        m.ShowHint(Text + QString::number(n++), QStringLiteral("Tavelo"), point, -1, true, &style);
        QWidget *w = m.HintStyleController->HintWindow();
        ASSERT_NE(w, nullptr);
        const QRect r = w->geometry();
        EXPECT_EQ(c.Right ? r.left() : r.left() + r.width(), point.x()) << int(c.Position);
        EXPECT_EQ(c.Below ? r.top() : r.top() + r.height(), point.y()) << int(c.Position);
    }
}

TEST(HintManager, ControlHintsWidenFromOneHundredAndOneCharacters)
{
    struct Case
    {
        int Length;
        int Width;
        int Reshow;
    } cases[] = {{10, 250, 0}, {100, 250, 0}, {101, 400, 10000}};
    THintManager m;
    m.Install();
    m.Install(); // once only
    QPushButton button(QStringLiteral("b"));
    button.show();
    for (const Case &c : cases) {
        button.setToolTip(QString(c.Length, QLatin1Char('a')));
        QHelpEvent e(QEvent::ToolTip, QPoint(2, 2), button.mapToGlobal(QPoint(2, 2)));
        QApplication::sendEvent(&button, &e);
        EXPECT_EQ(m.LastHintInfo().HintMaxWidth, c.Width) << c.Length;
        EXPECT_EQ(m.LastHintInfo().ReshowTimeout, c.Reshow) << c.Length;
        ASSERT_NE(m.ControlHintWindow(), nullptr);
        EXPECT_TRUE(m.ControlHintWindow()->isVisible());
        EXPECT_LE(m.ControlHintWindow()->width(), c.Width);
    }
    // Leaving the control, a click, its window or the application going inactive, and
    // HideHint take its hint away.
    const QEvent::Type ends[] = {QEvent::Leave, QEvent::MouseButtonPress, QEvent::WindowDeactivate,
                                 QEvent::ApplicationDeactivate, QEvent::None};
    for (QEvent::Type end : ends) {
        QHelpEvent e(QEvent::ToolTip, QPoint(2, 2), button.mapToGlobal(QPoint(2, 2)));
        QApplication::sendEvent(&button, &e);
        ASSERT_TRUE(m.ControlHintWindow()->isVisible());
        if (end == QEvent::MouseButtonPress) {
            QMouseEvent press(end, QPointF(2, 2), button.mapToGlobal(QPointF(2, 2)), Qt::LeftButton, Qt::LeftButton,
                              Qt::NoModifier);
            QApplication::sendEvent(&button, &press);
        } else if (end == QEvent::ApplicationDeactivate) {
            QEvent ev(end);
            QApplication::sendEvent(qApp, &ev);
        } else if (end != QEvent::None) {
            QEvent ev(end);
            QApplication::sendEvent(&button, &ev);
        } else {
            m.HideHint();
        }
        EXPECT_FALSE(m.ControlHintWindow()->isVisible()) << int(end);
    }
}

// A control's hint, asked for as the application asks for it when the mouse rests on it.
void AskForHint(QWidget &Control)
{
    QHelpEvent e(QEvent::ToolTip, QPoint(2, 2), Control.mapToGlobal(QPoint(2, 2)));
    QApplication::sendEvent(&Control, &e);
}

QList<THintWindow *> HintWindows()
{
    QList<THintWindow *> found;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *h = qobject_cast<THintWindow *>(w))
            found << h;
    return found;
}

TEST(HintManager, ADestroyedManagerLeavesTheControlsToTheirOwnHints)
{
    QPushButton button(QStringLiteral("b"));
    button.setToolTip(QStringLiteral("suggerimento"));
    button.show();
    QToolTip::hideText();
    QPointer<QWidget> shown;
    {
        THintManager m;
        m.Install();
        AskForHint(button);
        shown = m.ControlHintWindow();
        ASSERT_TRUE(shown && shown->isVisible());
        EXPECT_FALSE(QToolTip::isVisible()); // the manager's hint in place of the application's
    }
    // Its hint window went with it, and the next hint is the application's own.
    EXPECT_FALSE(shown);
    EXPECT_TRUE(HintWindows().isEmpty());
    AskForHint(button);
    EXPECT_TRUE(QToolTip::isVisible());
    EXPECT_EQ(QToolTip::text(), QStringLiteral("suggerimento"));
    EXPECT_TRUE(HintWindows().isEmpty());
    QToolTip::hideText();
}

// The program as it starts: the program module makes the manager from its slot and the main
// window hooks it when it shows; a control's hint is then the manager's.
class HintManagerProgramTest : public guitest::MainWindowFixture<>
{
protected:
    HintManagerProgramTest() { WithHints = true; }
    TTempRegistry Registry;
};

TEST_F(HintManagerProgramTest, TheProgramsManagerShowsTheHintsOfItsWindows)
{
    NewMain();
    W->show();
    QCoreApplication::processEvents();
    QToolTip::hideText();
    auto *m = qobject_cast<THintManager *>(W->Prg()->HintManager());
    ASSERT_NE(m, nullptr);
    ASSERT_FALSE(W->BtnMinimize->toolTip().isEmpty());
    AskForHint(*W->BtnMinimize);
    auto *hint = qobject_cast<THintWindow *>(m->ControlHintWindow());
    ASSERT_NE(hint, nullptr);
    EXPECT_TRUE(hint->isVisible());
    EXPECT_EQ(hint->Text(), W->BtnMinimize->toolTip());
    EXPECT_FALSE(QToolTip::isVisible());

    // A long hint of any control of the application is widened.
    QPushButton other(QStringLiteral("b"));
    other.setToolTip(QString(120, QLatin1Char('a')));
    other.show();
    AskForHint(other);
    EXPECT_EQ(hint->Text(), other.toolTip());
    EXPECT_GT(hint->width(), 250);
    EXPECT_LE(hint->width(), 400);
    EXPECT_FALSE(QToolTip::isVisible());
}

} // namespace
