// The wait window: texts, placing around the animation, and the ways it goes away.
#include "TestSupport.h"
#include "DlgWait.h"
#include "HtmlLabel.h"

#include <QApplication>
#include <QEventLoop>
#include <QMouseEvent>
#include <QScreen>
#include <QTimer>
#include <gtest/gtest.h>


namespace {

void Flush()
{
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

QString Expected(const QString &caption, const QString &message)
{
    return QStringLiteral("<P align=\"center\">&nbsp;<B>%1</B>&nbsp;<BR>&nbsp;%2&nbsp;</P>").arg(caption, message);
}

// The animation's left edge on the screen.
int AnimationScreenX(TDialogWait *w) { return w->x() + w->Animate->x(); }

class WaitWindowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SetWaitCursorRoutines([this] { ++Hourglasses; }, [this] { ++Nudges; });
    }
    void TearDown() override
    {
        HideWait();
        Flush();
        SetWaitCursorRoutines({}, {});
    }
    int Hourglasses = 0;
    int Nudges = 0;
};

TEST_F(WaitWindowTest, TextsAndTheirDefaults)
{
    struct Case
    {
        QString caption, message, shownCaption, shownMessage;
    };
    const Case cases[] = {
        {"Log-on", "Connessione in corso...", "Log-on", "Connessione in corso..."},
        {"", "", "Attendere", "Operazione in corso ..."},
        {"", "solo messaggio", "", "solo messaggio"},
        {"solo titolo", "", "solo titolo", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE((c.caption + "|" + c.message).toStdString());
        ShowWait(c.caption, c.message, -1, -1);
        TDialogWait *w = WaitInstance();
        ASSERT_NE(w, nullptr);
        EXPECT_TRUE(w->isVisible());
        EXPECT_EQ(w->HLblMessaggio->HTMLText(), Expected(c.shownCaption, c.shownMessage));
        EXPECT_EQ(w->Caption(), c.shownCaption);
    }
    EXPECT_EQ(Hourglasses, 4);

    // The stored last texts stay empty, so an update with no message shows the defaults again.
    ShowWait("", "", -1, -1);
    UpdateWaitMessage("");
    EXPECT_EQ(WaitInstance()->HLblMessaggio->HTMLText(), Expected("Attendere", "Operazione in corso ..."));

    ShowWait("Download", "file 1 di 3", -1, -1);
    UpdateWaitMessage("file 2 di 3");
    EXPECT_EQ(WaitInstance()->HLblMessaggio->HTMLText(), Expected("Download", "file 2 di 3"));
    UpdateWaitMessage("");
    EXPECT_EQ(WaitInstance()->HLblMessaggio->HTMLText(), Expected("Download", "file 2 di 3"));
}

TEST_F(WaitWindowTest, OneInstanceSizedToItsText)
{
    ShowWait("A", "b", -1, -1);
    TDialogWait *first = WaitInstance();
    const int narrowWidth = first->width();
    EXPECT_GE(narrowWidth, first->Animate->width()); // never narrower than the animation
    EXPECT_EQ(first->height(), first->HLblMessaggio->y() + first->HLblMessaggio->height());
    EXPECT_EQ(first->HLblMessaggio->y(), first->Animate->height() + 5);

    ShowWait("A", "un messaggio ben più lungo del primo, su una riga sola", -1, -1);
    EXPECT_EQ(WaitInstance(), first);
    EXPECT_GT(first->width(), narrowWidth);
    EXPECT_EQ(first->HLblMessaggio->width(), first->width());
}

TEST_F(WaitWindowTest, PlacingAtAPointAndAroundTheAnimation)
{
    const QRect screen = QGuiApplication::primaryScreen()->geometry();

    // The first window stands where its own start position put it: centred on the screen.
    ShowWait("Attendere", "x", -1, -1);
    TDialogWait *w = WaitInstance();
    const int animCentre = AnimationScreenX(w) + w->Animate->width() / 2;
    EXPECT_NEAR(animCentre, screen.width() / 2, 2);

    // A point: centred horizontally on x, the animation vertically on y.
    ShowWait("Attendere", "x", 300, 200);
    EXPECT_EQ(w->PlacedX(), 300);
    EXPECT_EQ(w->PlacedY(), 200);
    EXPECT_EQ(w->x(), 300 - w->width() / 2);
    EXPECT_EQ(w->y(), 200 - w->Animate->height() / 2);

    // The same point with a longer message: not placed again, the window grows to both
    // sides and the animation keeps its place on the screen.
    const int animX = AnimationScreenX(w);
    const int top = w->y();
    const int left = w->x();
    const int width = w->width();
    ShowWait("Attendere", "un messaggio molto più lungo di quello di prima", 300, 200);
    EXPECT_GT(w->width(), width);
    EXPECT_LT(w->x(), left);
    EXPECT_EQ(AnimationScreenX(w), animX);
    EXPECT_EQ(w->y(), top);

    // A point that differs in y alone places the window anew.
    ShowWait("Attendere", "x", 300, 260);
    EXPECT_EQ(w->x(), 300 - w->width() / 2);
    EXPECT_EQ(w->y(), 260 - w->Animate->height() / 2);

    // Back to -1, -1: centred on the whole screen.
    ShowWait("Attendere", "x", -1, -1);
    EXPECT_EQ(w->x(), (screen.width() - w->width()) / 2);
    EXPECT_EQ(w->y(), (screen.height() - w->height()) / 2);
}

TEST_F(WaitWindowTest, AClickRemovesItAndAnUpdateBringsItBack)
{
    for (Qt::MouseButton button : {Qt::LeftButton, Qt::RightButton}) {
        ShowWait("Carico", "cartella", 250, 150);
        QPointer<TDialogWait> w = WaitInstance();
        const QPointF at(5, 5);
        QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), button, button, Qt::NoModifier);
        QApplication::sendEvent(w, &press);
        EXPECT_EQ(WaitInstance(), nullptr);
        Flush();
        EXPECT_TRUE(w.isNull());

        // The operation goes on: its next progress text shows a new window with the last
        // caption at the last point.
        UpdateWaitMessage("cartella 2");
        ASSERT_NE(WaitInstance(), nullptr);
        EXPECT_EQ(WaitInstance()->Caption(), "Carico");
        EXPECT_EQ(WaitInstance()->Message(), "cartella 2");
        EXPECT_EQ(WaitInstance()->PlacedX(), 250);
        EXPECT_EQ(WaitInstance()->PlacedY(), 150);
        HideWait();
        Flush();
    }
}

TEST_F(WaitWindowTest, LosingTheActivationRemovesIt)
{
    ShowWait("Attendere", "x", -1, -1);
    QPointer<TDialogWait> w = WaitInstance();
    w->activateWindow();
    Flush();
    ASSERT_TRUE(w->isActiveWindow());

    QWidget other;
    other.show();
    other.activateWindow();
    Flush();
    EXPECT_EQ(WaitInstance(), nullptr);
    EXPECT_TRUE(w.isNull());
}

TEST_F(WaitWindowTest, HideWaitResetsTheCursorEvenWithoutAWindow)
{
    HideWait();
    EXPECT_EQ(Nudges, 1);
    ShowWait("a", "b", -1, -1);
    HideWait();
    EXPECT_EQ(Nudges, 2);
    EXPECT_EQ(WaitInstance(), nullptr);
}

TEST_F(WaitWindowTest, OnlyAnimationAndLabelAreSeen)
{
    ShowWait("Attendere", "breve", -1, -1);
    TDialogWait *w = WaitInstance();
    EXPECT_TRUE(w->Animate->Active());
    // A wider text: the mask follows at once, before the event loop runs again (a long
    // operation may keep it from running for a while).
    ShowWait("Attendere", "un messaggio molto più largo dell'animazione", -1, -1);
    const QRegion mask = w->mask();
    ASSERT_FALSE(mask.isEmpty());
    // The form's own colour beside the animation is see-through; the label is not, up to
    // its right end.
    EXPECT_FALSE(mask.contains(QPoint(1, 1)));
    const QRect label = w->HLblMessaggio->geometry();
    EXPECT_TRUE(mask.contains(label.center()));
    EXPECT_TRUE(mask.contains(QPoint(label.right() - 6, label.center().y())));
    EXPECT_TRUE(mask.contains(w->Animate->geometry().center() + QPoint(0, -w->Animate->height() / 2 + 6)));
}

} // namespace
