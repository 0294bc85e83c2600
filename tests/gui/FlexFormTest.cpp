// The base form of the movie windows with the test movie: the request text, the movie's
// commands reaching the window, the ready wait ended by "INITOK" or by its time-out, and
// the right and middle buttons handed to the movie as requests.
#include "TestMovie.h"
#include "TestSupport.h"

#include "WFlexForm.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QMouseEvent>
#include <QXmlStreamReader>
#include <gtest/gtest.h>

namespace {

// A window of the kind the program has: it loads the test movie in DoCreate and waits for
// its "INITOK" before each request.
class TTestFlexForm : public TWinFlexForm
{
public:
    using TWinFlexForm::TWinFlexForm;

    // The control made in DoCreate; Movie() reads its movie object, so Movie() and Send work only
    // after DoCreate has run.
    TShockwaveFlash *Flash = nullptr;
    // Set only by an "INITOK" command in FSCommand; Send hands this flag to WaitFlashReady.
    bool Ready = false;
    // Each command the window receives, as "name|args" in order of arrival.
    QStringList Commands;
    QStringList Calls;
    QList<QObject *> Senders;
    // Runs after each command is recorded and after Ready is updated, so a hook sees the new
    // state.
    std::function<void()> OnCommand;

    void DoCreate() override
    {
        TWinFlexForm::DoCreate();
        // The base DoCreate runs first, then the control is made in ClientArea and attached to the
        // window.
        Flash = MovieHostFactory()->CreateFlash(ClientArea());
        Flash->resize(200, 120);
        Flash->setMovie(QStringLiteral("/opt/tavelo/") + TestMovieName);
        AttachFlash(Flash);
    }

    void FSCommand(QObject *Sender, const QString &Command, const QString &Args) override
    {
        // For example, command "OnNotify" with args "x" is stored as "OnNotify|x", and "INITOK"
        // with no args as "INITOK|"; the tests compare these exact strings.
        Commands << Command + "|" + Args;
        Senders << Sender;
        if (Command == QLatin1String("INITOK"))
            Ready = true;
        if (OnCommand)
            OnCommand();
    }
    void FlashCall(QObject *, const QString &Request) override { Calls << Request; }

    // A request as the windows send them; false when the window went away while waiting.
    bool Send(const QString &Name, const QString &Arg)
    {
        // When WaitFlashReady fails, nothing is invoked; the test that frees the window during the
        // wait relies on this false.
        if (!WaitFlashReady(Ready))
            return false;
        FlashInvoke(Flash, Name, Arg);
        return true;
    }

    // The cast assumes the loaded movie is the test movie named in DoCreate.
    TTestMovie *Movie() const { return static_cast<TTestMovie *>(Flash->MovieObject()); }
};

struct TFormFixture
{
    // Declared before Form, so the registration is made before the form loads the movie and is
    // destroyed only after the destructor body has freed the form.
    TTestMovieRegistration Registration;
    TTestFlexForm *Form;

    // The tests pass 0 for an immediate "INITOK", 300 for one that arrives during the wait, and -1
    // where no "INITOK" is expected.
    explicit TFormFixture(int InitDelayMs) : Registration(InitDelayMs)
    {
        Form = TWinSuperForm::New<TTestFlexForm>(nullptr);
        Form->AfterCreate();
    }
    // Form is null when a test has already freed the window itself, so it is not freed twice.
    ~TFormFixture()
    {
        if (Form) {
            Form->BeforeFree();
            TWinSuperForm::Free(Form);
        }
    }
};

void SendButton(QWidget *Target, QEvent::Type Type, Qt::MouseButton Button)
{
    const QPointF pos(5, 5);
    // A press reports the button as held, while a release reports no button held, as the window
    // system does.
    QMouseEvent event(Type, pos, Target->mapToGlobal(pos), Button,
                      Type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(Button), Qt::NoModifier);
    QApplication::sendEvent(Target, &event);
}

} // namespace

TEST(FlexForm, TheRequestIsOneInvokeElementWithTheArgumentEscaped)
{
    EXPECT_EQ(TWinFlexForm::InvokeRequest("cmdStart", "a&b"),
              "<invoke name=\"cmdStart\"><arguments><string>a&amp;b</string></arguments></invoke>");
    EXPECT_EQ(TWinFlexForm::InvokeRequest("OnRButtonDown", ""),
              "<invoke name=\"OnRButtonDown\"><arguments><string></string></arguments></invoke>");

    // Each markup character, an already escaped entity, nested markup, a CDATA end, accented text
    // with CR LF, and blanks only; each must come back unchanged from the parsed string element.
    const QString args[] = {"<", ">", "&", "\"", "&amp;", "<string>x</string>", "a \"b\" <c> & 'd'",
                            "]]>", "àè\r\nriga", "   "};
    for (const QString &arg : args) {
        const QString request = TWinFlexForm::InvokeRequest("cmdSet", arg);
        QXmlStreamReader xml(request);
        ASSERT_TRUE(xml.readNextStartElement()) << request.toStdString();
        EXPECT_EQ(xml.name(), QLatin1String("invoke"));
        EXPECT_EQ(xml.attributes().value("name"), QLatin1String("cmdSet"));
        ASSERT_TRUE(xml.readNextStartElement());
        EXPECT_EQ(xml.name(), QLatin1String("arguments"));
        ASSERT_TRUE(xml.readNextStartElement());
        EXPECT_EQ(xml.name(), QLatin1String("string"));
        QString text = xml.readElementText();
        // XML reads a carriage return followed by a line feed as one line feed.
        EXPECT_EQ(text, QString(arg).replace("\r\n", "\n")) << request.toStdString();
        // The reader is run to the end so that hasError also catches malformed markup after the
        // string element.
        while (!xml.atEnd())
            xml.readNext();
        EXPECT_FALSE(xml.hasError()) << request.toStdString();
        EXPECT_FALSE(request.contains("<?xml"));
    }
}

TEST(FlexForm, FlashInvokeWithNoControlDoesNothing)
{
    TFormFixture f(0);
    // The test waits for "INITOK" first, so an empty request list is due to the null control and
    // not to an unready movie.
    ASSERT_TRUE(WaitUntil([&] { return f.Form->Ready; }));
    f.Form->FlashInvoke(nullptr, "cmdStart", "x");
    EXPECT_TRUE(f.Form->Movie()->Requests.isEmpty());
}

TEST(FlexForm, RequestsReachTheMovieWithTheirTextIntactAndCommandsReachTheWindow)
{
    TFormFixture f(0);
    ASSERT_TRUE(f.Form->Send("cmdNotify", "a & b < c > \"d\""));
    TTestMovie *movie = f.Form->Movie();
    ASSERT_EQ(movie->Requests.size(), 1);
    EXPECT_EQ(movie->Requests[0].Name, "cmdNotify");
    EXPECT_EQ(movie->Requests[0].Args, QStringList{"a & b < c > \"d\""});
    EXPECT_TRUE(movie->Requests[0].AfterInit);

    // The two commands are "INITOK" and the movie's "OnNotify" reply; the one call echoes the
    // argument.
    ASSERT_TRUE(WaitUntil([&] { return f.Form->Commands.size() == 2 && f.Form->Calls.size() == 1; }));
    EXPECT_EQ(f.Form->Commands, QStringList({"INITOK|", "OnNotify|a & b < c > \"d\""}));
    EXPECT_EQ(f.Form->Calls, QStringList{"a & b < c > \"d\""});
    // value(0) gives null instead of failing when no command came.
    EXPECT_EQ(f.Form->Senders.value(0), f.Form->Flash);
}

TEST(FlexForm, TheWaitEndsWhenInitOkArrivesMidWait)
{
    // "INITOK" comes 300 ms after load, so Ready is still false here and Send must wait for it.
    TFormFixture f(300);
    EXPECT_FALSE(f.Form->Ready);
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(f.Form->Send("cmdStart", "1"));
    EXPECT_TRUE(f.Form->Ready);
    EXPECT_LT(clock.elapsed(), TWinFlexForm::FlashReadyTimeout);
    TTestMovie *movie = f.Form->Movie();
    ASSERT_EQ(movie->Requests.size(), 1);
    EXPECT_TRUE(movie->Requests[0].AfterInit);
    // The wait flag is cleared once the wait has ended.
    EXPECT_FALSE(f.Form->InFlashWait());
}

TEST(FlexForm, WithNoInitOkTheRequestIsSentAfterTheWholeWait)
{
    // With no "INITOK", the nested request sent at 100 ms goes straight through and reaches the
    // movie before cmdStart, which goes only after the full timeout.
    TFormFixture f(-1);
    // A request asked for inside the wait does not wait a second time.
    bool nestedSent = false;
    QTimer::singleShot(100, f.Form, [&] {
        EXPECT_TRUE(f.Form->InFlashWait());
        nestedSent = f.Form->Send("cmdNested", "");
    });
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(f.Form->Send("cmdStart", "1"));
    EXPECT_GE(clock.elapsed(), TWinFlexForm::FlashReadyTimeout);
    EXPECT_FALSE(f.Form->Ready);
    EXPECT_TRUE(nestedSent);
    EXPECT_EQ(f.Form->Movie()->RequestNames(), QStringList({"cmdNested", "cmdStart"}));
}

TEST(FlexForm, AWindowFreedDuringTheWaitEndsIt)
{
    TFormFixture f(-1);
    // This timer has no context object, so it still fires while Send is waiting; it frees the form
    // and nulls f.Form so the fixture's destructor skips the free.
    QTimer::singleShot(100, [&] {
        f.Form->BeforeFree();
        TWinSuperForm::Free(f.Form);
        f.Form = nullptr;
    });
    QElapsedTimer clock;
    clock.start();
    // A copy is kept because f.Form is set to null during the wait.
    TTestFlexForm *form = f.Form;
    EXPECT_FALSE(form->Send("cmdStart", "1"));
    // Returning before the timeout shows that freeing the window, not the time-out, ended the
    // wait.
    EXPECT_LT(clock.elapsed(), TWinFlexForm::FlashReadyTimeout);
}

TEST(FlexForm, RightAndMiddleClicksBecomeRequestsToTheMovieAndNoMenu)
{
    TFormFixture f(0);
    ASSERT_TRUE(WaitUntil([&] { return f.Form->Ready; }));
    f.Form->show();
    TTestMovie *movie = f.Form->Movie();
    struct TCase
    {
        Qt::MouseButton Button;
        QStringList Requests;
    };
    const TCase cases[] = {
        {Qt::RightButton, {"OnRButtonDown", "OnRButtonUp"}},
        {Qt::MiddleButton, {"OnMButtonDown", "OnMButtonUp"}},
        {Qt::LeftButton, {}},
    };
    for (const TCase &c : cases) {
        movie->Requests.clear();
        movie->Picture->ButtonsSeen.clear();
        SendButton(movie->Picture, QEvent::MouseButtonPress, c.Button);
        SendButton(movie->Picture, QEvent::MouseButtonRelease, c.Button);
        QCoreApplication::processEvents();
        EXPECT_EQ(movie->RequestNames(), c.Requests) << int(c.Button);
        for (const TTestMovie::TRequest &r : movie->Requests)
            EXPECT_EQ(r.Args, QStringList{""});
        // A left click yields no requests, and the picture sees its press and release; right and
        // middle clicks yield requests and reach the picture not at all.
        const QList<Qt::MouseButton> seen =
            c.Requests.isEmpty() ? QList<Qt::MouseButton>{c.Button, c.Button} : QList<Qt::MouseButton>{};
        EXPECT_EQ(movie->Picture->ButtonsSeen, seen) << int(c.Button);
    }
    // The context menu event is sent directly, and neither the picture nor any visible QMenu may
    // react to it.
    QContextMenuEvent menu(QContextMenuEvent::Mouse, QPoint(5, 5), QPoint(5, 5));
    QApplication::sendEvent(movie->Picture, &menu);
    QCoreApplication::processEvents();
    EXPECT_EQ(movie->Picture->ContextMenus, 0);
    for (QWidget *w : QApplication::topLevelWidgets())
        EXPECT_FALSE(qobject_cast<QMenu *>(w) && w->isVisible());
}
