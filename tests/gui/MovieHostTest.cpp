// The movie host with the test movie: reading invoke requests, the movie's answers and
// notifications, the choice of the stand-in by file name, a movie with no stand-in, and the
// right and middle buttons that never reach the movie.
#include "RecordedBoxes.h"
#include "TestMovie.h"
#include "TestSupport.h"

#include "MovieHost.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QMouseEvent>
#include <gtest/gtest.h>
#include <memory>

namespace {

// Each message Qt logs while a TLogCapture lives is appended here, and each new capture clears it
// first, so a test sees only the lines logged during its own capture.
QStringList g_log;
// Message handler installed by TLogCapture; it ignores the message type and context and keeps only
// the text.
void RecordLog(QtMsgType, const QMessageLogContext &, const QString &Text)
{
    g_log << Text;
}

// Collects the log lines written while it lives.
struct TLogCapture
{
    // The handler that was active before the capture; the destructor puts it back so logging
    // behaves as before once the capture ends.
    QtMessageHandler Previous;
    TLogCapture()
    {
        g_log.clear();
        Previous = qInstallMessageHandler(RecordLog);
    }
    ~TLogCapture() { qInstallMessageHandler(Previous); }
};

// The host's notifications as "command|args" and external calls, in their order.
struct TNotifications
{
    QStringList Commands;
    QStringList Calls;
    // Each OnFSCommand is kept as command and args joined by "|", so a command with empty args,
    // such as INITOK, is recorded as "INITOK|".
    explicit TNotifications(TShockwaveFlash *Flash)
    {
        QObject::connect(Flash, &TShockwaveFlash::OnFSCommand,
                         [this](const QString &Command, const QString &Args) { Commands << Command + "|" + Args; });
        QObject::connect(Flash, &TShockwaveFlash::OnFlashCall, [this](const QString &Request) { Calls << Request; });
    }
};

// Sends a press or release synchronously at (5,5) in the target's coordinates. On release the
// held-buttons set is empty; on press it holds only the given button.
void SendButton(QWidget *Target, QEvent::Type Type, Qt::MouseButton Button)
{
    const QPointF pos(5, 5);
    QMouseEvent event(Type, pos, Target->mapToGlobal(pos), Button,
                      Type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(Button), Qt::NoModifier);
    QApplication::sendEvent(Target, &event);
}

struct THostFixture : ::testing::Test
{
    // Registration exposes Last, the most recently created test movie, which Load reads right
    // after setMovie.
    TTestMovieRegistration Registration{-1};
    std::unique_ptr<TShockwaveFlash> Flash{new TShockwaveFlash};

    // Sizes the host and loads a path whose file name is TestMovieName, then returns the movie the
    // registration saw last, or null if none was created.
    TTestMovie *Load()
    {
        Flash->resize(200, 120);
        Flash->setMovie(QStringLiteral("/opt/tavelo/") + TestMovieName);
        return Registration.Last.data();
    }
};

} // namespace

TEST(MovieHost, ParsesInvokeRequests)
{
    struct TCase
    {
        const char *Text;
        bool Ok;
        QString Name;
        QStringList Args;
    };
    // The accepted cases show what the parser expects. Entities are decoded. Numbers stay as text,
    // and true and false become words. Null, undefined and an empty string all become "".
    // Whitespace between elements is ignored, and a self-closing invoke gives no arguments. The
    // rejected cases are empty text, plain text, a wrong root, a missing name, unterminated text,
    // an array argument, two roots and markup inside a string.
    const TCase cases[] = {
        {"<invoke name=\"cmdCall\"><arguments><string>a &amp; b &lt;c&gt; &quot;d&quot;</string></arguments></invoke>",
         true, "cmdCall", {"a & b <c> \"d\""}},
        {"<invoke name=\"f\" returntype=\"xml\"><arguments><string>x</string><number>4.5</number><true/><false/>"
         "<null/><undefined/></arguments></invoke>",
         true, "f", {"x", "4.5", "true", "false", "", ""}},
        {"<invoke name=\"cmdStop\"/>", true, "cmdStop", {}},
        {" <invoke name=\"g\">\n <arguments> <string/> </arguments>\n</invoke> ", true, "g", {""}},
        {"", false, {}, {}},
        {"not xml at all", false, {}, {}},
        {"<call name=\"f\"/>", false, {}, {}},
        {"<invoke><arguments/></invoke>", false, {}, {}},
        {"<invoke name=\"f\"><arguments><string>open", false, {}, {}},
        {"<invoke name=\"f\"><arguments><array/></arguments></invoke>", false, {}, {}},
        {"<invoke name=\"f\"/><invoke name=\"g\"/>", false, {}, {}},
        {"<invoke name=\"f\"><arguments><string>a<b/></string></arguments></invoke>", false, {}, {}},
    };
    for (const TCase &c : cases) {
        // Preset to a sentinel so a rejected request can be shown to leave the name untouched.
        QString name = "unchanged";
        QStringList args{"unchanged"};
        EXPECT_EQ(TShockwaveFlash::ParseInvoke(QString::fromUtf8(c.Text), name, args), c.Ok) << c.Text;
        if (c.Ok) {
            EXPECT_EQ(name, c.Name) << c.Text;
            EXPECT_EQ(args, c.Args) << c.Text;
        } else {
            // On failure only the name must keep its sentinel; the arguments are not checked.
            EXPECT_EQ(name, "unchanged") << c.Text;
        }
    }
}

TEST_F(THostFixture, CallFunctionHandsTheRequestToTheMovieAndWrapsItsAnswer)
{
    TTestMovie *movie = Load();
    ASSERT_NE(movie, nullptr);
    // Loading must start the movie and link it to the host in both directions.
    EXPECT_EQ(Flash->MovieObject(), movie);
    EXPECT_EQ(movie->Host(), Flash.get());

    // The parsed argument is 1 < 2 & "x", and the echoed answer escapes it again, so it comes back
    // as the same entity text inside a string element.
    EXPECT_EQ(Flash->CallFunction("<invoke name=\"cmdEcho\"><arguments><string>1 &lt; 2 &amp; &quot;x&quot;"
                                  "</string></arguments></invoke>"),
              "<string>1 &lt; 2 &amp; &quot;x&quot;</string>");
    // A command the movie does not answer yields "<undefined/>".
    EXPECT_EQ(Flash->CallFunction("<invoke name=\"cmdOther\"><arguments><string>q</string></arguments></invoke>"),
              "<undefined/>");
    {
        TLogCapture log;
        // A truncated request makes the host return an empty string and log at least one line.
        EXPECT_EQ(Flash->CallFunction("<invoke name=\"cmdEcho\"><arguments><string>x</string>"), QString());
        EXPECT_FALSE(g_log.isEmpty());
    }
    ASSERT_EQ(movie->Requests.size(), 2); // the broken text never reached the movie
    EXPECT_EQ(movie->Requests[0].Args, QStringList{"1 < 2 & \"x\""});
    EXPECT_EQ(movie->Requests[1].Name, "cmdOther");
}

TEST_F(THostFixture, NotificationsOfTheMovieArriveThroughTheEventLoop)
{
    TTestMovie *movie = Load();
    ASSERT_NE(movie, nullptr);
    TNotifications n(Flash.get());

    // cmdNotify makes the movie emit both a command and an external call carrying its decoded
    // argument.
    Flash->CallFunction(
        "<invoke name=\"cmdNotify\"><arguments><string>stato &amp; co</string></arguments></invoke>");
    EXPECT_TRUE(n.Commands.isEmpty()); // not inside the request
    EXPECT_TRUE(n.Calls.isEmpty());
    // Neither notification arrives inside CallFunction; both appear only once WaitUntil lets the
    // event loop run.
    ASSERT_TRUE(WaitUntil([&] { return n.Commands.size() == 1 && n.Calls.size() == 1; }));
    EXPECT_EQ(n.Commands, QStringList{"OnNotify|stato & co"});
    EXPECT_EQ(n.Calls, QStringList{"stato & co"});

    // A movie that was replaced no longer speaks for the host, and its requests stop.
    movie->SendCommand("OnConnected", "late");
    // A QPointer becomes null when the object is deleted, which lets the test see that loading
    // again destroyed the first movie.
    QPointer<TTestMovie> old(movie);
    TTestMovie *second = Load();
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(old.isNull()); // the first movie ended
    // A bounded wait that is expected to time out, because the replaced movie's command is
    // dropped.
    EXPECT_FALSE(WaitUntil([&] { return n.Commands.size() > 1; }, 200));
    EXPECT_EQ(n.Commands.size(), 1);
    Flash->CallFunction("<invoke name=\"cmdEcho\"/>");
    // The request reaches only the new movie.
    EXPECT_EQ(second->Requests.size(), 1);
}

TEST_F(THostFixture, AMovieThatMakesItsHostLoadAgainEndsAfterItsRequest)
{
    QPointer<TTestMovie> first = Load();
    ASSERT_FALSE(first.isNull());
    // The movie asks its host to load again while its own request is running; the host must still
    // answer and end up holding a new movie.
    EXPECT_EQ(Flash->CallFunction("<invoke name=\"cmdReload\"/>"), "<undefined/>");
    ASSERT_FALSE(Registration.Last.isNull());
    EXPECT_NE(Registration.Last.data(), first.data());
    EXPECT_EQ(Flash->MovieObject(), Registration.Last.data());
    // Right after the request the first movie may already be deleted or only hidden, awaiting
    // deferred deletion.
    EXPECT_TRUE(first.isNull() || !first->isVisible());
    // Flushing deferred deletions must destroy the first movie.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());
}

TEST(MovieHost, TheFileNamePicksTheStandInWhateverTheFolderAndCase)
{
    TTestMovieRegistration registration;
    struct TCase
    {
        QString Path;
        bool Runs;
    };
    // Only the file name counts, in any case and under any folder. A longer extension, another
    // name or an empty path start nothing.
    const TCase cases[] = {
        {"/usr/lib/tavelo/TestMovie.swf", true},
        {"TESTMOVIE.SWF", true},
        {"/tmp/x/testmovie.swf", true},
        {"/usr/lib/tavelo/TestMovie.swf.bak", false},
        {"/usr/lib/tavelo/Other.swf", false},
        {"", false},
    };
    for (const TCase &c : cases) {
        TLogCapture log;
        TShockwaveFlash flash;
        TNotifications n(&flash);
        flash.setMovie(c.Path);
        // The host reports the path as given, even when no movie runs.
        EXPECT_EQ(flash.Movie(), c.Path);
        EXPECT_EQ(flash.MovieObject() != nullptr, c.Runs) << c.Path.toStdString();
        if (c.Runs) {
            // A started movie announces itself with INITOK and empty args.
            EXPECT_TRUE(WaitUntil([&] { return n.Commands == QStringList{"INITOK|"}; })) << c.Path.toStdString();
        }
    }
    // The registry lookup ignores case as well.
    EXPECT_TRUE(IsMovieRegistered("testmovie.SWF"));
}

TEST(MovieHost, AMovieWithNoStandInIsLoggedNeverStartsAndDropsRequests)
{
    TRecordedBoxes boxes;
    TLogCapture log;
    TShockwaveFlash flash;
    TNotifications n(&flash);
    flash.setMovie("/usr/lib/tavelo/TVLMissing.swf");

    // Exactly one log line names the missing file.
    EXPECT_EQ(g_log.filter("TVLMissing.swf").size(), 1);
    EXPECT_EQ(flash.MovieObject(), nullptr);
    // With no movie, a well-formed request returns an empty string and nothing is notified.
    EXPECT_EQ(flash.CallFunction("<invoke name=\"cmdStart\"><arguments><string></string></arguments></invoke>"),
              QString());
    EXPECT_FALSE(WaitUntil([&] { return !n.Commands.isEmpty(); }, 200));
    // The missing movie produces no box text, only the log line.
    EXPECT_TRUE(boxes.Texts.isEmpty());
    EXPECT_FALSE(IsMovieRegistered("TVLMissing.swf"));
}

TEST_F(THostFixture, RightAndMiddleButtonsAreReportedAndNeverReachTheMovie)
{
    TTestMovie *movie = Load();
    ASSERT_NE(movie, nullptr);
    QStringList events;
    // Each button signal passes the host; the first handler checks that it is the same object.
    QObject::connect(Flash.get(), &TShockwaveFlash::OnRButtonDown, [&](TShockwaveFlash *s) {
        events << "RDown";
        EXPECT_EQ(s, Flash.get());
    });
    QObject::connect(Flash.get(), &TShockwaveFlash::OnRButtonUp, [&](TShockwaveFlash *) { events << "RUp"; });
    QObject::connect(Flash.get(), &TShockwaveFlash::OnMButtonDown, [&](TShockwaveFlash *) { events << "MDown"; });
    QObject::connect(Flash.get(), &TShockwaveFlash::OnMButtonUp, [&](TShockwaveFlash *) { events << "MUp"; });

    // On the movie's own widget, on a widget it adds later, and on the host itself.
    auto *later = new TRecordingLabel("later", movie->Picture);
    for (QWidget *target : {static_cast<QWidget *>(movie->Picture), static_cast<QWidget *>(later),
                            static_cast<QWidget *>(Flash.get())}) {
        events.clear();
        SendButton(target, QEvent::MouseButtonPress, Qt::RightButton);
        SendButton(target, QEvent::MouseButtonRelease, Qt::RightButton);
        SendButton(target, QEvent::MouseButtonPress, Qt::MiddleButton);
        SendButton(target, QEvent::MouseButtonRelease, Qt::MiddleButton);
        SendButton(target, QEvent::MouseButtonPress, Qt::LeftButton);
        SendButton(target, QEvent::MouseButtonRelease, Qt::LeftButton);
        QContextMenuEvent menu(QContextMenuEvent::Mouse, QPoint(5, 5), QPoint(5, 5));
        QApplication::sendEvent(target, &menu);
        // Only right and middle buttons are reported, in order; left buttons and the context menu
        // are not.
        EXPECT_EQ(events, QStringList({"RDown", "RUp", "MDown", "MUp"})) << target->metaObject()->className();
    }
    for (TRecordingLabel *label : {movie->Picture, later}) {
        // The labels receive only the left press and release; right, middle and the context menu
        // are kept from them.
        EXPECT_EQ(label->ButtonsSeen, QList<Qt::MouseButton>({Qt::LeftButton, Qt::LeftButton}));
        EXPECT_EQ(label->ContextMenus, 0);
    }
}

TEST(MovieHost, TheHostFactoryCanBeReplaced)
{
    // A factory that returns null, installed to show that MovieHostFactory hands out whatever
    // factory was set.
    struct TFailing : IMovieHostFactory
    {
        TShockwaveFlash *CreateFlash(QWidget *) override { return nullptr; }
    } failing;
    // SetMovieHostFactory returns the previous factory, which is restored right after so the
    // checks below use the default one.
    IMovieHostFactory *previous = SetMovieHostFactory(&failing);
    EXPECT_EQ(MovieHostFactory()->CreateFlash(nullptr), nullptr);
    SetMovieHostFactory(previous);

    QWidget parent;
    TShockwaveFlash *flash = MovieHostFactory()->CreateFlash(&parent);
    ASSERT_NE(flash, nullptr);
    // The default factory parents the host to the given widget, whose destructor then frees it.
    EXPECT_EQ(flash->parent(), &parent);
    // The reported version equals MovieHostVersion and must be at least 0x000A0000.
    EXPECT_EQ(flash->FlashVersion(), MovieHostVersion);
    EXPECT_GE(flash->FlashVersion(), 0x000A0000);
}
