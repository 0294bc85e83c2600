// Notification balloons: where they slide in and stack, the close timer with the mouse on the
// balloon, leading to the target window, the close picture, and balloons or owners that go
// away while a balloon slides in.
#include "TestSupport.h"
#include "DlgBallon.h"
#include "HtmlLabel.h"

#include <QApplication>
#include <QCursor>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QRegularExpression>
#include <QScreen>
#include <QTimer>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// A window a balloon leads to; it records the users it was asked to show.
class TTargetWindow : public QWidget, public IBalloonTargetWindow
{
    Q_OBJECT
public:
    void SelectBalloonUser(int UserId) override { Selected << UserId; }
    QList<int> Selected;
};

class TOtherTargetWindow : public TTargetWindow
{
    Q_OBJECT
};

// The y positions a balloon takes while it slides in.
class TMoveRecorder : public QObject
{
public:
    bool eventFilter(QObject *Watched, QEvent *Event) override
    {
        if (Event->type() == QEvent::Move && qobject_cast<TDialogBallon *>(Watched))
            Ys.push_back(static_cast<QWidget *>(Watched)->y());
        return false;
    }
    std::vector<int> Ys;
};

void Click(QWidget *W)
{
    const QPointF local(W->width() / 2.0, W->height() / 2.0);
    const QPointF global = W->mapToGlobal(local.toPoint());
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(W, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(W, &release);
}

class BalloonTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        FOldStep = SetBalloonSlideStepMs(0);
        QCursor::setPos(0, 0);
        const QRect geo = QGuiApplication::primaryScreen()->geometry();
        SW = geo.width();
        SH = geo.height();
        ASSERT_EQ(OpenBalloonCount(), 0);
    }
    void TearDown() override
    {
        for (const QPointer<TDialogBallon> &b : Balloons)
            CloseBalloon(b);
        Settle();
        SetBalloonSlideStepMs(FOldStep);
        EXPECT_EQ(OpenBalloonCount(), 0);
        EXPECT_EQ(BalloonStackLine(), 0);
    }

    TDialogBallon *Show(const TBalloonTarget *Target = nullptr, int TimeoutMs = 0, QWidget *Owner = nullptr)
    {
        TDialogBallon *b = ShowBalloon(Owner, QStringLiteral("<B>INFO</B>"), QStringLiteral("messaggio"),
                                       QString(), Target, TimeoutMs);
        Balloons << b;
        return b;
    }
    // Lets closed balloons be freed.
    static void Settle()
    {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }

    int SW = 0, SH = 0;
    static constexpr int H = TDialogBallon::BalloonHeight;
    static constexpr int W = TDialogBallon::BalloonWidth;
    QList<QPointer<TDialogBallon>> Balloons;
    int FOldStep = 5;
};

TEST_F(BalloonTest, SlidesUpFromBelowTheScreenOnePixelAStep)
{
    TMoveRecorder rec;
    qApp->installEventFilter(&rec);
    TDialogBallon *b = Show();
    qApp->removeEventFilter(&rec);
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->isVisible());
    EXPECT_EQ(b->geometry(), QRect(SW - W, SH - H, W, H));
    ASSERT_GE(rec.Ys.size(), 2u);
    // Starts below the screen (the very first move may come with the show).
    EXPECT_GE(rec.Ys.front(), SH + H - 1);
    EXPECT_LE(rec.Ys.front(), SH + H);
    EXPECT_EQ(rec.Ys.back(), SH - H);
    for (size_t i = 1; i < rec.Ys.size(); ++i)
        ASSERT_EQ(rec.Ys[i - 1] - rec.Ys[i], 1) << "step " << i;
    EXPECT_TRUE(b->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(b->windowFlags() & Qt::FramelessWindowHint);
}

// Each row opens a balloon (its end y is checked, as so many heights above the screen's
// bottom edge, or 0) or closes balloons, and checks the count afterwards.
TEST_F(BalloonTest, StacksUpwardAndStartsAtTheBottomAgain)
{
    enum TOp { opOpen, opCloseFirst, opCloseAll };
    struct TRow
    {
        TOp Op;
        int Heights; // opOpen: end y = SH - Heights * H; -1: y 0
        int Count;
    };
    const int fit = SH / H; // balloons stacked in full above the bottom before one reaches the top
    std::vector<TRow> rows = {
        {opOpen, 1, 1},
        {opOpen, 2, 2},
        {opOpen, 3, 3},
        // Closing one leaves the others where they are; the next still stacks above.
        {opCloseFirst, 0, 2},
        {opOpen, 4, 3},
        // All closed: the next one starts at the bottom again, however high the others were.
        {opCloseAll, 0, 0},
        {opOpen, 1, 1},
    };
    for (int k = 2; k <= fit; ++k)
        rows.push_back({opOpen, k, k});
    rows.push_back({opOpen, -1, fit + 1}); // would reach the top: placed at y 0
    rows.push_back({opOpen, 1, fit + 2});  // and the next starts at the bottom again
    rows.push_back({opOpen, 2, fit + 3});
    rows.push_back({opCloseAll, 0, 0});

    for (size_t i = 0; i < rows.size(); ++i) {
        const TRow &r = rows[i];
        SCOPED_TRACE(testing::Message() << "row " << i);
        switch (r.Op) {
        case opOpen: {
            TDialogBallon *b = Show();
            ASSERT_TRUE(b);
            EXPECT_EQ(b->x(), SW - W);
            EXPECT_EQ(b->y(), r.Heights < 0 ? 0 : SH - r.Heights * H);
            break;
        }
        case opCloseFirst:
            for (const QPointer<TDialogBallon> &b : Balloons)
                if (b) {
                    CloseBalloon(b);
                    break;
                }
            break;
        case opCloseAll:
            for (const QPointer<TDialogBallon> &b : Balloons)
                CloseBalloon(b);
            EXPECT_EQ(BalloonStackLine(), 0);
            break;
        }
        Settle();
        EXPECT_EQ(OpenBalloonCount(), r.Count);
    }
}

TEST_F(BalloonTest, CountNeverGoesBelowZeroWhicheverWayABalloonGoes)
{
    // Closed twice, closed and then freed, freed with its owner without a close: one each.
    auto owner = std::make_unique<QWidget>();
    QPointer<TDialogBallon> a = Show();
    QPointer<TDialogBallon> b = Show(nullptr, 0, owner.get());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(OpenBalloonCount(), 2);
    CloseBalloon(a);
    CloseBalloon(a);
    EXPECT_EQ(OpenBalloonCount(), 1);
    delete a.data();
    EXPECT_EQ(OpenBalloonCount(), 1);
    owner.reset();
    EXPECT_FALSE(b);
    EXPECT_EQ(OpenBalloonCount(), 0);
    EXPECT_EQ(BalloonStackLine(), 0);
    CloseBalloon(nullptr);
    EXPECT_EQ(OpenBalloonCount(), 0);
}

TEST_F(BalloonTest, TextsAndTheStatusLineWithDateAndTime)
{
    TDialogBallon *b = ShowBalloon(nullptr, QStringLiteral("<B>Cap</B>"), QStringLiteral("Msg<BR>due"),
                                   QStringLiteral("<B><U>Visualizza</U></B>!"), nullptr, 0);
    Balloons << b;
    ASSERT_TRUE(b);
    EXPECT_EQ(b->HTMLCaption->HTMLText(), QStringLiteral("<B>Cap</B>"));
    EXPECT_EQ(b->HTMLMsg->HTMLText(), QStringLiteral("Msg<BR>due"));
    const QRegularExpression status(QStringLiteral(
        "^<P align=\"right\"><B><B><U>Visualizza</U></B>!</B> \\d\\d/\\d\\d/\\d{4}( \\d\\d?:\\d\\d:\\d\\d)?  </P>$"));
    EXPECT_TRUE(status.match(b->HTMLStatus->HTMLText()).hasMatch()) << b->HTMLStatus->HTMLText().toStdString();
    EXPECT_EQ(b->Target.FormClass, nullptr);
    EXPECT_EQ(b->Target.UserId, -1);
}

TEST_F(BalloonTest, WithATimeOutItStaysWhileTheMouseRestsOnIt)
{
    QPointer<TDialogBallon> b = Show(nullptr, 60);
    ASSERT_TRUE(b);
    QCursor::setPos(b->HTMLMsg->mapToGlobal(b->HTMLMsg->rect().center()));
    ASSERT_EQ(QApplication::widgetAt(QCursor::pos()), b->HTMLMsg);
    WaitUntil([] { return false; }, 300);
    EXPECT_TRUE(b);
    EXPECT_TRUE(b->TimerCloseMessage.isActive());
    QCursor::setPos(0, 0);
    EXPECT_TRUE(WaitUntil([&] {
        Settle();
        return !b;
    }));
    EXPECT_EQ(OpenBalloonCount(), 0);

    // No time-out: it never closes by itself.
    QPointer<TDialogBallon> c = Show(nullptr, 0);
    WaitUntil([] { return false; }, 200);
    EXPECT_TRUE(c);
    EXPECT_FALSE(c->TimerCloseMessage.isActive());
}

TEST_F(BalloonTest, AClickOnATextLeadsToALiveTargetOfThatClassOnly)
{
    enum TKind { tkLive, tkMinimized, tkDead, tkOtherClass, tkNone };
    struct TRow
    {
        TKind Kind;
        int Text; // 0 caption, 1 message, 2 status
        bool Shown;
    };
    const TRow rows[] = {
        {tkLive, 0, true},  {tkLive, 1, true},       {tkLive, 2, true}, {tkMinimized, 1, true},
        {tkDead, 1, false}, {tkOtherClass, 1, false}, {tkNone, 1, false},
    };
    for (const TRow &r : rows) {
        SCOPED_TRACE(testing::Message() << "kind " << r.Kind << " text " << r.Text);
        auto window = std::make_unique<TOtherTargetWindow>();
        TBalloonTarget target;
        InitBalloonTarget(target);
        if (r.Kind != tkNone) {
            target.FormClass = r.Kind == tkOtherClass ? &TTargetWindow::staticMetaObject : window->metaObject();
            target.Handle = window.get();
            target.UserId = 42;
        }
        if (r.Kind == tkMinimized)
            window->showMinimized();
        QPointer<TDialogBallon> b = Show(&target);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->Target.UserId, r.Kind == tkNone ? -1 : 42);
        if (r.Kind == tkDead)
            window.reset();
        QWidget *texts[] = {b->HTMLCaption, b->HTMLMsg, b->HTMLStatus};
        Click(texts[r.Text]);
        Settle();
        EXPECT_FALSE(b) << "the balloon closes in every case";
        EXPECT_EQ(OpenBalloonCount(), 0);
        if (window) {
            EXPECT_EQ(window->isVisible(), r.Shown);
            if (r.Shown)
                EXPECT_FALSE(window->isMinimized());
            EXPECT_EQ(window->Selected, r.Shown ? QList<int>{42} : QList<int>{});
        }
    }
}

TEST_F(BalloonTest, TheClosePictureOnlyCloses)
{
    TTargetWindow window;
    TBalloonTarget target;
    target.FormClass = window.metaObject();
    target.Handle = &window;
    target.UserId = 7;
    QPointer<TDialogBallon> b = Show(&target);
    ASSERT_TRUE(b);
    Click(b->ImgClose);
    Settle();
    EXPECT_FALSE(b);
    EXPECT_FALSE(window.isVisible());
    EXPECT_TRUE(window.Selected.isEmpty());
    EXPECT_EQ(OpenBalloonCount(), 0);
}

TEST_F(BalloonTest, WhatHappensWhileABalloonSlidesIn)
{
    // Its owner freed meanwhile: the caller gets no balloon, the count is back.
    auto owner = std::make_unique<QWidget>();
    QTimer::singleShot(0, [&] { owner.reset(); });
    EXPECT_EQ(Show(nullptr, 0, owner.get()), nullptr);
    EXPECT_EQ(OpenBalloonCount(), 0);

    // A second balloon raised meanwhile is placed at once, above the sliding one.
    QPointer<TDialogBallon> inner;
    QTimer::singleShot(0, [&] { inner = Show(); });
    QPointer<TDialogBallon> outer = Show();
    ASSERT_TRUE(inner && outer);
    EXPECT_EQ(outer->y(), SH - H);
    EXPECT_EQ(inner->y(), SH - 2 * H);
    EXPECT_EQ(OpenBalloonCount(), 2);
}

} // namespace

#include "BalloonTest.moc"
