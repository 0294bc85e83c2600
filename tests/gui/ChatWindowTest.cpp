// The chat window offscreen: the rendering of messages (escaping, smileys, links) and the
// copy of a message's text, then the window inside the main window with the real session
// against the stand-in service and a scripted media library: receiving, balloons, sending,
// the recipient checks and the tabs.
#include <gtest/gtest.h>

#include <QScreen>

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTabBar>
#include <QHeaderView>
#include <QTableView>
#include <QMouseEvent>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <QMenu>
#include <QWindow>
#include <QScrollBar>
#include <QContextMenuEvent>
#include <QToolButton>
#include <optional>

#include "DlgBallon.h"
#include "HintManagment.h"
#include "HtmlLabel.h"
#include "GuiTestSupport.h"
#include "TVLClient.h"
#include "TVLWrapper.h"
#include "TestSupport.h"
#include "WMain.h"
#include "WMessages.h"
#include "WWorkGroup.h"
#include "core/FakeTVLClient.h"

using namespace guitest;

namespace {

// A left click as the window system hands it to the widget (at its centre unless told).
void LeftClick(QWidget *Widget, std::optional<QPoint> At = std::nullopt)
{
    // The point is in the widget's own coordinates and the global one is mapped from it. The press
    // reports the left button as held and the release reports no button held, the way a real click
    // sets them. sendEvent delivers each event at once, so the click has taken effect by the time
    // LeftClick returns.
    const QPointF p(At ? *At : Widget->rect().center());
    const QPointF g = Widget->mapToGlobal(p);
    for (QEvent::Type t : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        QMouseEvent e(t, p, g, Qt::LeftButton, t == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                      Qt::NoModifier);
        QApplication::sendEvent(Widget, &e);
    }
}

// Finds the copy anchor of the newest transcript line, for example COPY1A2B3, and returns an empty
// string when that line has none. Callers must have appended at least one message, because the
// last line is taken without a check.
QString LastCopyId(const TWinMessages &W)
{
    // Static, so the pattern is built once. The id is COPY followed by exactly five upper-case hex
    // digits, and group 1 is the id without the HREF quotes.
    static const QRegularExpression re(QStringLiteral("HREF=\"(COPY[0-9A-F]{5})\""));
    const QRegularExpressionMatch m = re.match(W.TranscriptLines().constLast());
    return m.hasMatch() ? m.captured(1) : QString();
}

// How many pixels of the widget have the yellow of the smileys' faces.
int SmileyYellowPixels(QWidget *Widget)
{
    // The widget is painted into an image and each pixel is compared exactly with the face colour.
    // Blended edge pixels do not count, which is why callers only ask for more than 100.
    const QImage shot = Widget->grab().toImage();
    int yellow = 0;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            yellow += shot.pixelColor(x, y) == QColor(0xFF, 0xD8, 0x30);
    return yellow;
}

// ---- rendering and copying, without a session ----

class ChatTextTest : public ::testing::Test
{
protected:
    // Each test gets a new window and frees it in TearDown, so no transcript, tab or clipboard
    // anchor carries over from one test to the next.
    void SetUp() override { W = TWinSuperForm::New<TWinMessages>(nullptr); }
    void TearDown() override { TWinSuperForm::Free(W); }
    TWinMessages *W = nullptr;
};

TEST_F(ChatTextTest, TheTemplateAndTheEmptyStart)
{
    // The $NAME$ place-holders in this template are filled for each message with the nick, its
    // colour, the time and the rendered text.
    EXPECT_EQ(W->MessageTemplate(),
              QStringLiteral("<B><FONT color=\"$NICK_NAME_COLOR$\"><U>$NICK_NAME$</U></FONT></B> <FONT "
                             "color=\"#C0C0C0\">($DATA_ORA$)</FONT><BR><FONT color=\"#525252\">$MESSAGGIO$</FONT><BR><BR>"));
    EXPECT_TRUE(W->HtmlMessages->document()->isEmpty());
    EXPECT_TRUE(W->TranscriptLines().isEmpty());
    EXPECT_EQ(W->TabUsers->count(), 0);
    EXPECT_FALSE(W->RibbonClient->isVisible());
    // The palette: every smiley link, one after the other.
    EXPECT_EQ(W->HTMLblSmiles->HTMLText().count(QStringLiteral("<A HREF=")), 13);
    EXPECT_TRUE(W->HTMLblSmiles->HTMLText().startsWith(QStringLiteral("<A HREF=\"$-D\"><IMG src=\"$-D\"/></A>")));
}

TEST_F(ChatTextTest, RenderingEscapesLinksAndReplacesSmileys)
{
    // Each case renders Text. Every string in Contains must occur in the result, and no string in
    // Lacks may occur.
    const struct
    {
        const char *Text;
        QStringList Contains;
        QStringList Lacks;
    } cases[] = {
        {"<script>alert(\"x\")</script> & co",
         {"&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; co"},
         {"<script", "\"x\""}},
        {"ciao :-) a te", {"ciao <A HREF=\":-)\"><IMG src=\"$-)\"/></A> a te"}, {}},
        {"grr :-\u00AB", {"<A HREF=\":-\u00AB\"><IMG src=\"$-\u00AB\"/></A>"}, {}},
        // An entity's semicolon is no wink.
        {"\"-) e <-)", {"&quot;-) e &lt;-)"}, {"IMG"}},
        // A typed place-holder stays what it was.
        {"$amp e $lt", {"$amp e $lt"}, {"&amp;", "&lt;"}},
        {"scrivi a bob@example.it ora", {"<A HREF=\"mailto:bob@example.it\">bob@example.it</A> ora"}, {}},
        {"fine: bob@example.it.", {"bob@example.it."}, {"mailto:"}},
        {"ultimo bob@example.it\r\n", {"bob@example.it\r\n"}, {"mailto:"}},
        {"vedi http://example.it/x?a=1&b=2 ora",
         {"<A HREF=\"http://example.it/x?a=1&amp;b=2\">http://example.it/x?a=1&amp;b=2</A> ora"},
         {}},
        {"vedi HTTPS://Example.it", {"<A HREF=\"HTTPS://Example.it\">HTTPS://Example.it</A>"}, {}},
        {"file ftp://example.it/a", {"ftp<A HREF=\"http://example.it/a\">://example.it/a</A>"}, {}},
        {"solo :// qui", {"solo :// qui"}, {"HREF"}},
        {"http:///nessuno", {"http:///nessuno"}, {"HREF"}},
    };
    // A failure message shows both the input and what it rendered to, so a broken case can be read
    // straight from the test output.
    for (const auto &c : cases) {
        const QString rendered = chattext::RenderText(QString::fromUtf8(c.Text));
        for (const QString &s : c.Contains)
            EXPECT_TRUE(rendered.contains(s)) << c.Text << " -> " << rendered.toStdString();
        for (const QString &s : c.Lacks)
            EXPECT_FALSE(rendered.contains(s)) << c.Text << " -> " << rendered.toStdString();
    }

    // The same address twice is linked at both places, from one entry.
    const QString twice = chattext::RenderText(QStringLiteral("anna@example.it, poi anna@example.it"));
    // Both occurrences must carry the full mailto link, which is exactly two complete anchors.
    EXPECT_EQ(twice.count(QStringLiteral("<A HREF=\"mailto:anna@example.it\">anna@example.it</A>")), 2)
        << twice.toStdString();
}

TEST_F(ChatTextTest, TheCopyIconPutsTheTypedTextOnTheClipboard)
{
    // These texts mix markup, smileys, links, entities, place-holders and CRLF line ends. The copy
    // must give back the typed text character for character, never the rendered HTML.
    const char *texts[] = {
        "<b>bold</b> & \"quoted\"\r\n",
        "sorrido :-) e mi arrabbio :-\u00AB e rido :-D|-))",
        "scrivi a bob@example.it o vai su http://example.it/?a=1&b=2 ",
        "&quot; e &amp; e $amp restano\r\nsu due righe\r\n",
    };
    QStringList ids;
    for (const char *t : texts) {
        W->AppendMessage(QStringLiteral("Anna"), QString::fromUtf8(t), QStringLiteral("#0080FF"));
        // The id is read straight after each append, because LastCopyId only looks at the newest
        // line.
        ids << LastCopyId(*W);
    }
    ASSERT_EQ(W->TranscriptLines().size(), 4);
    // The clipboard is cleared before each click, so an earlier copy cannot make the comparison
    // pass.
    for (int i = 0; i < ids.size(); ++i) {
        ASSERT_FALSE(ids.at(i).isEmpty());
        QGuiApplication::clipboard()->clear();
        W->HtmlMessagesAnchorClick(ids.at(i));
        EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromUtf8(texts[i])) << texts[i];
    }
    // A smiley's anchor copies nothing.
    QGuiApplication::clipboard()->setText(QStringLiteral("prima"));
    // A smiley's target is passed where a copy id would go. The clipboard must still hold "prima"
    // afterwards.
    W->HtmlMessagesAnchorClick(QStringLiteral(":-)"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("prima"));

    // The line: the copy anchor, a blank, the nick in its colour, the time.
    static const QRegularExpression line(QStringLiteral(
        "^<A HREF=\"COPY[0-9A-F]{5}\"><IMG src=\"COPY\"/></A> <B><FONT color=\"#0080FF\"><U>Anna</U></FONT></B> "
        "<FONT color=\"#C0C0C0\">\\(\\d\\d:\\d\\d:\\d\\d\\)</FONT><BR><FONT color=\"#525252\">"));
    // The first line must match from its start: the copy icon, a blank, the underlined nick in the
    // colour that was passed, and the time as hh:mm:ss in brackets.
    EXPECT_TRUE(line.match(W->TranscriptLines().first()).hasMatch()) << W->TranscriptLines().first().toStdString();
}

// The runs of a document as the eye and the mouse meet them: text (or picture), link target,
// colour, bold and underline; runs of one look merged, paragraph ends left out.
QStringList Runs(const QTextDocument &Doc)
{
    // A run's key is its link target, colour name, bold flag and underline flag. Text is added to
    // the previous run only when the key matches the fragment just before it, because last is
    // updated on every fragment.
    QStringList runs;
    QString last;
    // Only the fragments inside each block are visited, so paragraph breaks add no text. Runs at
    // the end of one block and the start of the next merge when they look the same.
    for (QTextBlock b = Doc.begin(); b.isValid(); b = b.next())
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextFragment f = it.fragment();
            const QTextCharFormat c = f.charFormat();
            const QString look = QStringLiteral("%1|%2|%3|%4")
                                     .arg(c.anchorHref(), c.foreground().color().name())
                                     .arg(c.fontWeight() >= QFont::Bold)
                                     .arg(c.fontUnderline());
            // A picture shows up as its image name in brackets. A smiley therefore appears as
            // [$-)], not as the characters it replaced.
            const QString text =
                c.isImageFormat() ? QStringLiteral("[%1]").arg(c.toImageFormat().name()) : f.text();
            if (!runs.isEmpty() && look == last)
                runs.last() += text;
            else
                runs << look + QLatin1Char('|') + text;
            last = look;
        }
    return runs;
}

TEST_F(ChatTextTest, EachMessageShowsAsTheWholeTranscriptShowedIt)
{
    // Together these messages cover escaping, look-alikes of winks, place-holders typed in a nick,
    // link schemes that must not be linked, overlapping links, line breaks and an empty text.
    const struct
    {
        const char *Nick;
        const char *Text;
    } messages[] = {
        {"Anna", "<b>bold</b> & \"quoted\"\r\n"},
        {"Bruno", "\"-) <-) >-) &-) are no winks, this is ;-)"},
        {"Anna", "a typed $amp and $lt stay; :-) :,( 8-) ]-) |-)) :-\u00AB"},
        {"$MESSAGGIO$ & $NICK_NAME$", "the nick holds place-holders"},
        {"Carla", "javascript:alert(1) file:///etc/passwd ftp://example.it/a mailto:bob@example.it"},
        {"Carla", "http://example.it/a http://example.it/a/b xbob@example.it, bob@example.it vedi http://example.it/c:-)"},
        {"Anna", "two\r\nlines\r\n"},
        {"Anna", ""},
    };
    for (const auto &m : messages)
        W->AppendMessage(QString::fromUtf8(m.Nick), QString::fromUtf8(m.Text), QStringLiteral("#0080FF"));
    // The empty message still adds a line, so both counts equal the number of messages.
    ASSERT_EQ(W->TranscriptLines().size(), int(std::size(messages)));
    EXPECT_EQ(W->HtmlMessages->LineCount(), int(std::size(messages)));

    // The whole transcript as the label once took it, line by line as it is now shown.
    const QString whole = HtmlFragmentToRichText(chattext::DisplayHtml(W->TranscriptText()));
    QString joined;
    for (const QString &line : W->TranscriptLines())
        joined += HtmlFragmentToRichText(chattext::DisplayHtml(line));
    EXPECT_EQ(joined, whole);
    QTextDocument before;
    before.setHtml(whole);
    // The document on screen is compared run by run with one built from the whole transcript, so
    // text, links, colours and styles must all agree.
    EXPECT_EQ(Runs(*W->HtmlMessages->document()), Runs(before));

    // The tricky ones, as they stand in the transcript.
    const QStringList lines = W->TranscriptLines();
    EXPECT_EQ(lines.at(1).count(QStringLiteral("<IMG")), 2) << lines.at(1).toStdString(); // copy icon, one wink
    EXPECT_TRUE(lines.at(2).contains(QStringLiteral("a typed $amp and $lt stay")));
    // The nick's place-holders are escaped and left as typed; they are not filled in as template
    // fields.
    EXPECT_TRUE(lines.at(3).contains(QStringLiteral("<U>$MESSAGGIO$ &amp; $NICK_NAME$</U>")));
    // The message text appears once. A $MESSAGGIO$ typed in the nick must not be replaced by the
    // message a second time.
    EXPECT_EQ(lines.at(3).count(QStringLiteral("the nick holds place-holders")), 1);
    EXPECT_EQ(lines.at(4).count(QStringLiteral("HREF=\"")), 2) << lines.at(4).toStdString(); // copy icon, ftp
    EXPECT_TRUE(lines.at(4).contains(QStringLiteral("ftp<A HREF=\"http://example.it/a\">://example.it/a</A>")));
    // A shorter link inside a longer one, and a smiley after an address: each link whole.
    for (const char *link : {"<A HREF=\"http://example.it/a\">http://example.it/a</A> ",
                             "<A HREF=\"http://example.it/a/b\">http://example.it/a/b</A> ",
                             "<A HREF=\"mailto:xbob@example.it\">xbob@example.it</A>, ",
                             "<A HREF=\"mailto:bob@example.it\">bob@example.it</A> ",
                             "<A HREF=\"http://example.it/c\">http://example.it/c</A><A HREF=\":-)\">"})
        EXPECT_TRUE(lines.at(5).contains(QString::fromUtf8(link))) << link << "\n" << lines.at(5).toStdString();

    // Entering the tab again shows the same: the stored transcript splits back into its lines.
    EXPECT_EQ(chattext::SplitTranscript(W->TranscriptText()), lines);
}

// The transcript on screen: a long one scrolled to its end, a click on the last copy icon,
// the smileys' pictures, and the popup menu's clearing.
TEST_F(ChatTextTest, TheShownTranscriptScrollsCopiesByAClickAndClears)
{
    // The window is given its design size and shown, so that layout, scrolling, link positions and
    // the grab all happen as they would in the program.
    W->resize(TWinMessages::FormWidth, TWinMessages::FormHeight);
    W->show();
    ASSERT_TRUE(WaitUntil([this] { return W->windowHandle() && W->windowHandle()->isExposed(); }));
    // Forty messages are more than the viewer can show at once, so the scroll bar gets a range
    // above zero.
    for (int i = 1; i <= 40; ++i)
        W->AppendMessage(QStringLiteral("Anna"), QStringLiteral("messaggio %1 :-)").arg(i), QStringLiteral("#0080FF"));
    // Pending layout and scrolling are processed here, before the bar is read.
    QCoreApplication::processEvents();
    QScrollBar *bar = W->HtmlMessages->verticalScrollBar();
    EXPECT_GT(bar->maximum(), 0);
    // The view must sit at its end, with the newest message in view.
    EXPECT_EQ(bar->value(), bar->maximum());

    // The last message's copy icon is in view; a click on it copies that message.
    const std::optional<QPoint> at = PointOverLink(W->HtmlMessages, LastCopyId(*W));
    // PointOverLink must find a place in the viewport over the last copy icon, which is only
    // possible if the icon is in view.
    ASSERT_TRUE(at);
    // At that point the viewer's tooltip must be the copy icon's hint.
    EXPECT_EQ(W->HtmlMessages->toolTip(), QStringLiteral("Copia il contenuto del messaggio in memoria"));
    // The clipboard is emptied so that only the click can fill it.
    QGuiApplication::clipboard()->clear();
    ClickAt(W->HtmlMessages->viewport(), *at);
    // The copied text is the message as typed, with the smiley still as its characters.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("messaggio 40 :-)"));

    // The smile's picture (the yellow of its face) is drawn.
    EXPECT_GT(SmileyYellowPixels(W->HtmlMessages->viewport()), 100);

    // The popup menu's only item clears the transcript.
    ASSERT_EQ(W->HtmlMessages->contextMenuPolicy(), Qt::ActionsContextMenu);
    // The menu has exactly one action, so the Down then Return sent below can only land on the
    // clearing action.
    ASSERT_EQ(W->HtmlMessages->actions(), QList<QAction *>{W->actClearMessages});
    // With this context-menu policy the menu runs its own event loop while the event is being
    // sent. A zero-delay timer queued beforehand fires inside that loop, highlights the first item
    // and triggers it. The guard does nothing if no popup is active when the timer fires.
    QTimer::singleShot(0, W, [] {
        if (QMenu *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())) {
            QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
            QApplication::sendEvent(menu, &down);
            QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
            QApplication::sendEvent(menu, &enter);
        }
    });
    // The menu event uses the same viewport point that was found over the link, and its global
    // position is mapped from the viewport.
    QContextMenuEvent menu(QContextMenuEvent::Mouse, *at, W->HtmlMessages->viewport()->mapToGlobal(*at));
    QApplication::sendEvent(W->HtmlMessages->viewport(), &menu);
    // Clearing empties both the stored lines and the shown document, and the scroll bar goes back
    // to the top.
    EXPECT_TRUE(W->TranscriptLines().isEmpty());
    EXPECT_TRUE(W->HtmlMessages->document()->isEmpty());
    EXPECT_EQ(bar->value(), 0);
}

TEST_F(ChatTextTest, AnchorHintsAndSmileyInsertion)
{
    // Copy anchors get their hint whatever their hex id. Smiley hints answer both the $ form and
    // the : form, and a web link has no hint.
    const struct
    {
        const char *Target;
        const char *Hint;
    } cases[] = {
        {"COPY1A2B3", "Copia il contenuto del messaggio in memoria"},
        {"$-D", "ridere"},
        {":-)", "sorriso"},
        {"|-))", "arrossisco"},
        {"$-\u00AB", "sono arrabbiato"},
        {"http://example.it", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(W->AnchorHint(QString::fromUtf8(c.Target)), QString::fromUtf8(c.Hint)) << c.Target;

    // Positions 5 to 7 select "XX" in "ciao XX!".
    W->MmSendMessage->setPlainText(QStringLiteral("ciao XX!"));
    QTextCursor cur = W->MmSendMessage->textCursor();
    cur.setPosition(5);
    cur.setPosition(7, QTextCursor::KeepAnchor);
    W->MmSendMessage->setTextCursor(cur);
    // The palette target $-) is inserted as ":-) " in place of the selection, turning "ciao XX!"
    // into "ciao :-) !".
    W->SmileyClick(QStringLiteral("$-)"));
    EXPECT_EQ(W->MmSendMessage->toPlainText(), QStringLiteral("ciao :-) !"));

    // The palette shows the pictures themselves (the yellow of the faces).
    W->HTMLblSmiles->resize(300, 60);
    // The palette is given a size before it is grabbed, so its pictures are laid out and painted.
    EXPECT_GT(SmileyYellowPixels(W->HTMLblSmiles), 100);
}

// ---- the window in the program ----

const QString OwnNick = QStringLiteral("Anna");
// This nick holds markup, an ampersand and quotes, so every place that shows Bruno's name is also
// a test of its escaping.
const QString BrunoNick = QStringLiteral("Bruno <i>&</i> \"B\"");

class ChatWindowTest : public MainWindowFixture<>
{
protected:
    // These are set in the constructor because gtest builds the fixture before it calls SetUp,
    // which reads them.
    ChatWindowTest()
    {
        // The global :: prefix picks the constant in the namespace, not the member that has the
        // same name.
        OwnNick = ::OwnNick;
        WithHints = true;
        InstantBalloons = true;
        ConnectAtSetUp = true;
    }

    void AddAccounts() override
    {
        SessionFixture::AddAccounts();
        // Bruno and Carla are added on top of the base accounts. Bruno is given the nick full of
        // markup.
        AddUser(QStringLiteral("bruno@example.it"), QStringLiteral("pw-bruno"), atUtenteGenerico, BrunoNick);
        AddUser(QStringLiteral("carla@example.it"), QStringLiteral("pw-carla"), atUtenteGenerico,
                QStringLiteral("Carla"));
    }

    void RegisterWindows(TMainWindowParts &Parts) override
    {
        // The scripted contact picker is used here. ChatSendToTest swaps it for the real one.
        RegisterChatWindow(Parts);
        ScriptContactPicker(Parts);
    }

    // Runs once the connection is made. Message boxes and sounds from connecting are thrown away,
    // so the tests count only their own.
    void Connected() override
    {
        // qobject_cast returns null when the window is not a TWinMessages, and the assertion then
        // ends the test.
        Chat = qobject_cast<TWinMessages *>(W->WinMessages());
        ASSERT_NE(Chat, nullptr);
        Boxes.Boxes.clear();
        Sounds.clear();
    }

    // The media library knows the user by id (whatever id is asked).
    void LibraryKnows(int UserId, const QString &Email, int Status = 1, int QuismaId = 2, int UserType = 0)
    {
        TCrewLiveUser u;
        InitCrewLiveUser(u);
        u.user_id = UserId;
        u.user_type = UserType;
        u.status = Status;
        u.nickname = QStringLiteral("nick");
        u.quisma_id = QuismaId;
        u.quisma_username = Email;
        Lib->Script("GetUserInfoById", true, CrewLiveUserToXML(u, true));
        Lib->Script("GetUserInfoByName", true, CrewLiveUserToXML(u, true));
    }
    // The sender is scripted first, so the lookup that the incoming message triggers finds it.
    void Receive(int UserId, const QString &Email, const QString &Text)
    {
        LibraryKnows(UserId, Email);
        W->OnIncomingMessage(UserId, Text);
    }
    // This is null when the program's hint manager is not a THintManager.
    THintManager *HintManager() const { return qobject_cast<THintManager *>(W->Prg()->HintManager()); }
    static QList<TDialogBallon *> Balloons() { return VisibleWindows<TDialogBallon>(); }
    QStringList TabCaptions() const
    {
        QStringList t;
        for (int i = 0; i < Chat->TabUsers->count(); ++i)
            t << Chat->TabUsers->tabText(i);
        return t;
    }
    // The key goes straight to the memo, with the given modifiers, as a Return press.
    void PressEnter(Qt::KeyboardModifiers Mods = Qt::NoModifier)
    {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Mods);
        QCoreApplication::sendEvent(Chat->MmSendMessage, &press);
    }
    // Each SendMessage call the library recorded becomes its first and third arguments joined by a
    // colon, for example "12:ciao <b>\r\nseconda\r\n". The second argument is not compared.
    QStringList SentMessages() const
    {
        QStringList sent;
        for (const TFakeTVLCall &c : Lib->Calls)
            if (c.Method == QLatin1String("SendMessage"))
                sent << c.Args.at(0).toString() + QLatin1Char(':') + c.Args.at(2).toString();
        return sent;
    }

    TTempRegistry Registry;
    TWinMessages *Chat = nullptr;
};

TEST_F(ChatWindowTest, AMessageWhileHiddenOpensTheTabAndRaisesABalloonThatSelectsIt)
{
    // The window starts hidden, which is the case where a balloon is expected.
    ASSERT_FALSE(Chat->isVisible());
    Receive(12, QStringLiteral("bruno@example.it"), QStringLiteral("<script>x</script>"));
    EXPECT_EQ(TabCaptions(), QStringList{BrunoNick});
    ASSERT_EQ(Chat->TranscriptLines().size(), 1);
    const QString line = Chat->TranscriptLines().first();
    // The tab caption keeps the nick as given, but in the transcript it is escaped and shown in
    // the sender's colour.
    EXPECT_TRUE(line.contains(QStringLiteral("<FONT color=\"#B90247\"><U>Bruno &lt;i&gt;&amp;&lt;/i&gt; &quot;B&quot;</U>")))
        << line.toStdString();
    EXPECT_TRUE(line.contains(QStringLiteral("&lt;script&gt;x&lt;/script&gt;")));
    EXPECT_FALSE(line.contains(QStringLiteral("<script")));
    // A single sound plays for the first message.
    EXPECT_EQ(Sounds, QStringList{QStringLiteral("Chat.wav")});
    // With a single tab, the close button stays hidden.
    EXPECT_FALSE(Chat->BtnCloseTab->isVisibleTo(Chat));

    // A two-character text from a second sender: its own tab, dots after it too.
    Receive(13, QStringLiteral("carla@example.it"), QStringLiteral("ok"));
    EXPECT_EQ(TabCaptions(), (QStringList{BrunoNick, QStringLiteral("Carla")}));
    // The new sender's tab becomes the current one, and with two tabs the close button shows.
    EXPECT_EQ(Chat->TabUsers->currentIndex(), 1);
    EXPECT_TRUE(Chat->BtnCloseTab->isVisibleTo(Chat));
    EXPECT_EQ(Sounds.size(), 2);

    // Each message raises its own balloon. The balloon's target user id tells Bruno's from
    // Carla's, and even the two-character text is followed by dots.
    const QList<TDialogBallon *> balloons = Balloons();
    ASSERT_EQ(balloons.size(), 2);
    TDialogBallon *first = nullptr;
    for (TDialogBallon *b : balloons) {
        EXPECT_EQ(b->HTMLCaption->HTMLText(), QStringLiteral("<FONT color=\"#0080FF\"><B>INFO  da  <I>Tavelo</I></B></FONT>"));
        EXPECT_TRUE(b->HTMLStatus->HTMLText().contains(QStringLiteral("<B><U>Visualizza</U></B>!")))
            << b->HTMLStatus->HTMLText().toStdString();
        if (b->Target.UserId == 12)
            first = b;
        else
            EXPECT_EQ(b->HTMLMsg->HTMLText(), QStringLiteral("Carla<BR><B>TI HA INVIATO UN MESSAGGIO:</B><BR>ok..."));
    }
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->HTMLMsg->HTMLText(),
              QStringLiteral("Bruno &lt;i&gt;&amp;&lt;/i&gt; &quot;B&quot;<BR><B>TI HA INVIATO UN MESSAGGIO:</B><BR>"
                             "&lt;script&gt;x&lt;/script&gt;..."));

    // Its click shows the window with the sender's tab, transcripts kept per tab.
    first->TextClicked();
    // Pending events are handled so that the click's effects, the window shown and the tab
    // selected, are in place before they are checked.
    QCoreApplication::processEvents();
    EXPECT_TRUE(Chat->isVisible());
    EXPECT_EQ(Chat->TabUsers->currentIndex(), 0);
    // Only Bruno's one line shows. Carla's message stays with her own tab.
    ASSERT_EQ(Chat->TranscriptLines().size(), 1);
    EXPECT_TRUE(Chat->TranscriptText().contains(QStringLiteral("&lt;script&gt;")));
    // The window title is the user's own nick.
    EXPECT_EQ(Chat->windowTitle(), OwnNick);
}

TEST_F(ChatWindowTest, WithTheWindowVisibleTheSoundPlaysOnlyWhenTheTabChanges)
{
    // The window is made visible first. A second message from the same sender then plays no sound,
    // while a new sender does.
    Chat->show();
    QCoreApplication::processEvents();
    Receive(12, QStringLiteral("bruno@example.it"), QStringLiteral("uno"));
    Receive(12, QStringLiteral("bruno@example.it"), QStringLiteral("due"));
    EXPECT_EQ(Sounds, QStringList{QStringLiteral("Chat.wav")});
    EXPECT_EQ(Chat->TranscriptLines().size(), 2);
    Receive(13, QStringLiteral("carla@example.it"), QStringLiteral("tre"));
    EXPECT_EQ(Sounds.size(), 2);
    // No balloons appear while the window is visible. Only the hint is shown.
    EXPECT_TRUE(Balloons().isEmpty());

    // The hint names the sender.
    ASSERT_NE(HintManager(), nullptr);
    const QString hint = QStringLiteral("Messaggio da:Carla");
    // The hint is looked up by a pointer to its text.
    EXPECT_TRUE(HintManager()->IsHintVisible(&hint));
    // ... where it can be seen: at the bottom right, inside the screen's available area.
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // The hint window's frame must fit inside the available area and touch its right edge.
    const QRect shown = HintManager()->HintStyleController->HintWindow()->frameGeometry();
    EXPECT_TRUE(area.contains(shown)) << shown.x() << "," << shown.y() << " " << shown.width() << "x" << shown.height();
    EXPECT_EQ(shown.right(), area.right());

    // A sender the library does not know: nothing shown, no sound.
    Lib->Script("GetUserInfoById", false);
    W->OnIncomingMessage(99, QStringLiteral("chi?"));
    EXPECT_EQ(Chat->TabUsers->count(), 2);
    EXPECT_EQ(Sounds.size(), 2);
    EXPECT_EQ(Boxes.Texts(), QStringList{QStringLiteral("Utente NON TROVATO!!!")});

    // A sender without a media-service account gets no tab.
    Boxes.Boxes.clear();
    // A user id of 0 means no account on the media service. A warning box is shown and no tab is
    // added.
    LibraryKnows(0, QStringLiteral("dario@example.it"));
    W->OnIncomingMessage(5, QStringLiteral("io"));
    EXPECT_EQ(Chat->TabUsers->count(), 2);
    ASSERT_EQ(Boxes.Boxes.size(), 1u);
    EXPECT_EQ(Boxes.Boxes[0].Text, QStringLiteral("Impossibile ricevere il messaggio!"));
    // Only the icon bits of the flags are compared.
    EXPECT_EQ(Boxes.Boxes[0].Flags & MB_ICONMASK, MB_ICONWARNING);
    EXPECT_EQ(Sounds.size(), 2);

    // Links open through the opener; the copy icon tells that it copied.
    Boxes.Boxes.clear();
    // Web and mail links both go to the opener unchanged, in the order they were clicked.
    Chat->HtmlMessagesAnchorClick(QStringLiteral("http://example.it/a"));
    Chat->HtmlMessagesAnchorClick(QStringLiteral("mailto:bob@example.it"));
    EXPECT_EQ(Opener.Urls, (QStringList{QStringLiteral("http://example.it/a"), QStringLiteral("mailto:bob@example.it")}));
    // The newest line is Carla's "tre", so that is the text copied, and a box confirms the copy.
    Chat->HtmlMessagesAnchorClick(LastCopyId(*Chat));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("tre"));
    EXPECT_EQ(Boxes.Texts(), QStringList{QStringLiteral("Il testo del messaggio è stato copiato negli appunti!")});
}

TEST_F(ChatWindowTest, SendingGoesThroughTheLibraryAndOffersTheContactOnce)
{
    // A chat with Bruno is opened first, so there is a tab to send to.
    LibraryKnows(12, QStringLiteral("bruno@example.it"));
    TCrewLiveUser bruno;
    ASSERT_TRUE(W->GetUserInfoById(bruno, 12));
    ASSERT_TRUE(W->OpenChatWith(bruno));
    // The box offering to add Bruno to the contacts is answered no.
    Boxes.Answers = {IDNO};

    // The memo's line break becomes CRLF and a CRLF is added at the end. The markup is sent as
    // typed, and the memo empties after sending.
    Chat->MmSendMessage->setPlainText(QStringLiteral("ciao <b>\nseconda"));
    PressEnter();
    EXPECT_EQ(SentMessages(), QStringList{QStringLiteral("12:ciao <b>\r\nseconda\r\n")});
    EXPECT_TRUE(Chat->MmSendMessage->toPlainText().isEmpty());
    ASSERT_EQ(Chat->TranscriptLines().size(), 1);
    // The user's own line shows the own nick in the colour given to the user's messages.
    EXPECT_TRUE(Chat->TranscriptLines().first().contains(QStringLiteral("<FONT color=\"#0080FF\"><U>Anna</U>")));
    ASSERT_EQ(Boxes.Boxes.size(), 1u);
    // Bruno is not a contact, so the offer box comes up on the first send.
    EXPECT_TRUE(Boxes.Boxes[0].Text.contains(QStringLiteral("non è presente nella tua rubrica")));

    // The offer was declined; the next message does not repeat it.
    Chat->MmSendMessage->setPlainText(QStringLiteral("ancora"));
    // The action takes the same path as Enter. The offer, once declined, is not shown again.
    Chat->actSendInstantMessage->trigger();
    EXPECT_EQ(SentMessages().size(), 2);
    EXPECT_EQ(Boxes.Boxes.size(), 1u);

    // Ctrl+Enter is a line break in the memo, not a send.
    Chat->MmSendMessage->setPlainText(QStringLiteral("a"));
    // The cursor is moved to the end, so the line break goes after the "a".
    Chat->MmSendMessage->moveCursor(QTextCursor::End);
    PressEnter(Qt::ControlModifier);
    EXPECT_EQ(Chat->MmSendMessage->toPlainText(), QStringLiteral("a\n"));
    EXPECT_EQ(SentMessages().size(), 2);

    // Tab leaves the memo for the next control and adds nothing to the text.
    Chat->show();
    // The window must be active before the memo can really take focus, and the test waits for
    // that.
    QApplication::setActiveWindow(Chat);
    Chat->MmSendMessage->setFocus();
    ASSERT_TRUE(WaitUntil([&] { return Chat->MmSendMessage->hasFocus(); }, 5000));
    QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier, QStringLiteral("\t"));
    // The Tab press carries its character as text, to check that the memo does not insert it.
    QCoreApplication::sendEvent(Chat->MmSendMessage, &tab);
    EXPECT_EQ(Chat->MmSendMessage->toPlainText(), QStringLiteral("a\n"));
    EXPECT_FALSE(Chat->MmSendMessage->hasFocus());

    // An empty memo disables both actions.
    Chat->MmSendMessage->clear();
    // Enabled states are recomputed by hand, since clearing the memo alone is not waited on.
    Chat->ActionLs->UpdateActions();
    EXPECT_FALSE(Chat->actSendInstantMessage->isEnabled());
    EXPECT_FALSE(Chat->actSendInstantMessageTo->isEnabled());
}

TEST_F(ChatWindowTest, RecipientChecksKeepTheMemoText)
{
    // Every case sends to Bruno's open tab while the library answers differently about the
    // recipient.
    LibraryKnows(12, QStringLiteral("bruno@example.it"));
    TCrewLiveUser bruno;
    ASSERT_TRUE(W->GetUserInfoById(bruno, 12));
    ASSERT_TRUE(W->OpenChatWith(bruno));

    // Name labels the case, Boxes are the expected box texts, and Balloon is the expected end of
    // the balloon text, or null when no balloon is expected.
    const struct
    {
        const char *Name;
        int Status, UserType, UserId;
        const char *Email;
        QStringList Boxes;
        const char *Balloon;
    } cases[] = {
        {"disconnected", 0, 0, 12, "bruno@example.it", {}, "<BR><B>NON CONNESSO</B><BR>E' stata inviata una e-mail di notifica!"},
        {"service user without account", 1, 1, 0, "servizio@example.it", {QStringLiteral("L'Utente NON può essere invitato ad iscriversi a Tavelo!")},
         nullptr},
        {"user without account", 1, 0, 0, "dario@example.it", {QStringLiteral("L'Utente è stato invitato ad iscriversi a Tavelo!")}, nullptr},
    };
    for (const auto &c : cases) {
        // Boxes and balloons left over from the previous case are removed. processEvents lets the
        // closed balloons go before counting.
        Boxes.Boxes.clear();
        for (TDialogBallon *b : Balloons())
            CloseBalloon(b);
        QCoreApplication::processEvents();
        // The same id and email are looked up, but with the case's status, user type and account
        // id.
        LibraryKnows(c.UserId, QString::fromLatin1(c.Email), c.Status, 2, c.UserType);
        Chat->MmSendMessage->setPlainText(QStringLiteral("ci sei?"));
        PressEnter();
        // A send the checks refuse leaves the memo text, sends nothing and adds no transcript
        // line.
        EXPECT_EQ(Chat->MmSendMessage->toPlainText(), QStringLiteral("ci sei?")) << c.Name;
        EXPECT_TRUE(SentMessages().isEmpty()) << c.Name;
        EXPECT_EQ(Boxes.Texts(), c.Boxes) << c.Name << ": " << Boxes.Texts().join('|').toStdString();
        const QList<TDialogBallon *> balloons = Balloons();
        if (c.Balloon) {
            ASSERT_EQ(balloons.size(), 1) << c.Name;
            EXPECT_TRUE(balloons[0]->HTMLMsg->HTMLText().endsWith(QString::fromUtf8(c.Balloon)))
                << balloons[0]->HTMLMsg->HTMLText().toStdString();
            // The balloon's target names no form class.
            EXPECT_EQ(balloons[0]->Target.FormClass, nullptr);
        } else {
            EXPECT_TRUE(balloons.isEmpty()) << c.Name;
        }
    }
    EXPECT_TRUE(Chat->TranscriptLines().isEmpty());
}

TEST_F(ChatWindowTest, WithoutATabSendingAsksForARecipient)
{
    // With no tab open, pressing Enter asks the picker, recorded as one call with 1. The memo text
    // is kept when no pick is made.
    Chat->MmSendMessage->setPlainText(QStringLiteral("a chi?"));
    PressEnter();
    EXPECT_EQ(Picks, QList<int>{1});
    EXPECT_EQ(Chat->MmSendMessage->toPlainText(), QStringLiteral("a chi?"));

    // A picked contact gets its tab and the message.
    PickAnswer = QStringLiteral("bruno@example.it");
    LibraryKnows(12, QStringLiteral("bruno@example.it"));
    Boxes.Answer = IDNO;
    Chat->actSendInstantMessage->trigger();
    // The picker was asked again, the new tab holds Bruno's nick and the message went to his id.
    EXPECT_EQ(Picks, (QList<int>{1, 1}));
    EXPECT_EQ(TabCaptions(), QStringList{BrunoNick});
    EXPECT_EQ(SentMessages(), QStringList{QStringLiteral("12:a chi?\r\n")});
    EXPECT_TRUE(Chat->MmSendMessage->toPlainText().isEmpty());
}

// "Invia A" with the real contact picker, answered by the modal-window script.
class ChatSendToTest : public ChatWindowTest
{
protected:
    // The real work-group window is registered as the picker, in place of the scripted one.
    void RegisterWindows(TMainWindowParts &Parts) override
    {
        RegisterChatWindow(Parts);
        RegisterWorkGroupWindow(Parts);
    }

    // The contacts as the library lists them: Bruno and Carla online, Dario (whom the
    // library will not find) and Ester, invited and not yet registered.
    void LoadContacts()
    {
        Lib->Script("GetContactsPart1", true,
                    QStringLiteral("<TVLRELATION relation_type=\"0\" relation_status=\"1\">"
                                   "<CONTACT user_id=\"12\" nickname=\"Bruno\" status=\"1\"><ACCOUNT quisma_id=\"2\" "
                                   "quisma_username=\"bruno@example.it\"/></CONTACT>"
                                   "<CONTACT user_id=\"13\" nickname=\"Carla\" status=\"1\"><ACCOUNT quisma_id=\"3\" "
                                   "quisma_username=\"carla@example.it\"/></CONTACT>"
                                   "<CONTACT user_id=\"14\" nickname=\"Dario\" status=\"1\"><ACCOUNT quisma_id=\"4\" "
                                   "quisma_username=\"dario@example.it\"/></CONTACT></TVLRELATION>"));
        Lib->Script("GetContactsPart2", true,
                    QStringLiteral("<TVLSUBSCRIPTION subscription_type=\"0\"><SUBSCRIPTION quisma_id=\"5\" "
                                   "quisma_username=\"ester@example.it\"/></TVLSUBSCRIPTION>"));
        ASSERT_TRUE(W->Session()->RefreshContacts());
        ASSERT_EQ(W->Session()->TblWorkGroupUsers.RecordCount(), 4);
    }

    // The picker's answer: a click on the row of that address and on its OK button, or
    // its cancel button when Email is empty.
    void PickInPicker(const QString &Email)
    {
        Script.Then([this, Email](TDialogRibbon *D) {
            auto *w = qobject_cast<TWinWorkGroup *>(D);
            ASSERT_NE(w, nullptr);
            ++PickerShown;
            if (Email.isEmpty()) {
                LeftClick(w->BtnAnnulla);
                return;
            }
            QTableView *grid = w->GrdWorkGroupUsers;
            QAbstractItemModel *m = grid->model();
            // The first row with a cell equal to the address is taken, whatever the column.
            int row = -1;
            for (int r = 0; r < m->rowCount() && row < 0; ++r)
                for (int c = 0; c < m->columnCount(); ++c)
                    if (m->index(r, c).data().toString() == Email)
                        row = r;
            ASSERT_GE(row, 0) << Email.toStdString();
            // The click lands on the leftmost visible column, whichever logical column is shown
            // there.
            const QModelIndex cell = m->index(row, grid->horizontalHeader()->logicalIndex(0));
            LeftClick(grid->viewport(), grid->visualRect(cell).center());
            // The click must have selected the address. Actions are then refreshed so the OK
            // button responds.
            ASSERT_EQ(w->GetSelectedEmail(), Email);
            w->ActionLs->UpdateActions();
            LeftClick(w->BtnOk);
        });
    }

    TModalScript Script;
    int PickerShown = 0;
};

TEST_F(ChatSendToTest, SendToReachesOnlyThePickedContactOrNobody)
{
    LoadContacts();
    Chat->show();
    // Bruno's tab shows his contact alias "Bruno", not the nick the library gives.
    Receive(12, QStringLiteral("bruno@example.it"), QStringLiteral("ciao"));
    // A contact's tab is captioned with its alias.
    ASSERT_EQ(TabCaptions(), QStringList{QStringLiteral("Bruno")});
    Boxes.Answer = IDNO;

    const struct
    {
        const char *Name;
        QString Pick;                    // empty: the picker is cancelled
        std::function<void()> Library;   // what the library knows of the picked address
        QStringList Sent, Boxes;
        // Tab holds the user id expected on the current tab once the case has run.
        int Tab;                         // the user of the current tab afterwards
    } cases[] = {
        {"cancelled", QString(), [] {}, {}, {}, 12},
        {"unknown to the library", QStringLiteral("dario@example.it"),
         [this] { Lib->Script("GetUserInfoByName", false); }, {},
         {QStringLiteral("Utente non trovato in Tavelo!!!!!!!!!!!!!")}, 12},
        {"still waiting to register", QStringLiteral("ester@example.it"),
         [this] { LibraryKnows(0, QStringLiteral("ester@example.it"), 1, 5); }, {},
         {QStringLiteral("L'Utente è stato invitato ad iscriversi a Tavelo!")}, 12},
        {"a contact", QStringLiteral("carla@example.it"),
         [this] { LibraryKnows(13, QStringLiteral("carla@example.it"), 1, 3); },
         {QStringLiteral("13:per te\r\n")}, {}, 13},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        // Every case starts from Bruno's tab, with the library calls and the boxes cleared.
        ASSERT_TRUE(Chat->SelectUserTab(12));
        Lib->Calls.clear();
        Boxes.Boxes.clear();
        c.Library();
        // Bruno's transcript is saved so the test can check that a failed pick leaves it
        // untouched.
        const QString bruno = Chat->TranscriptText();
        Chat->MmSendMessage->setPlainText(QStringLiteral("per te"));
        ASSERT_TRUE(Chat->BtnSendTo->isEnabled());
        PickInPicker(c.Pick);
        const int shown = PickerShown;
        LeftClick(Chat->BtnSendTo);
        // The picker appears exactly once per click. The script must report no cancelled steps.
        EXPECT_EQ(PickerShown, shown + 1);
        EXPECT_EQ(Script.Cancelled, 0);
        EXPECT_EQ(SentMessages(), c.Sent);
        EXPECT_EQ(Boxes.Texts(), c.Boxes) << Boxes.Texts().join('|').toStdString();
        // The memo is emptied only when the message was sent.
        EXPECT_EQ(Chat->MmSendMessage->toPlainText(), c.Sent.isEmpty() ? QStringLiteral("per te") : QString());
        // The tab's data holds the user id, so only the successful pick moves to Carla's tab.
        EXPECT_EQ(Chat->TabUsers->tabData(Chat->TabUsers->currentIndex()).toInt(), c.Tab);
        if (c.Tab == 12)
            EXPECT_EQ(Chat->TranscriptText(), bruno);
    }
    // Only the contact who was reached gets a new tab.
    EXPECT_EQ(TabCaptions(), (QStringList{QStringLiteral("Bruno"), QStringLiteral("Carla")}));
}

TEST_F(ChatWindowTest, TabsCloseRefreshTheirCaptionsAndRefuseALostRow)
{
    Receive(12, QStringLiteral("bruno@example.it"), QStringLiteral("uno"));
    Receive(13, QStringLiteral("carla@example.it"), QStringLiteral("due"));
    Receive(14, QStringLiteral("anna@example.it"), QStringLiteral("tre"));
    ASSERT_EQ(Chat->TabUsers->count(), 3);

    // A message that arrives while a tab is being entered joins the stored transcript.
    QTimer::singleShot(0, W, [this] { Receive(12, QStringLiteral("bruno@example.it"), QStringLiteral("durante")); });
    ASSERT_TRUE(Chat->SelectUserTab(12));
    QCoreApplication::processEvents();
    EXPECT_TRUE(Chat->TranscriptText().contains(QStringLiteral("uno")));
    EXPECT_TRUE(Chat->TranscriptText().contains(QStringLiteral("durante")));
    // Leaving the tab and coming back reloads the stored transcript. Its two copy anchors are
    // "uno" and "durante".
    ASSERT_TRUE(Chat->SelectUserTab(13));
    ASSERT_TRUE(Chat->SelectUserTab(12));
    EXPECT_EQ(Chat->TranscriptText().count(QStringLiteral("<A HREF=\"COPY")), 2);

    // Aliases changed in the contacts: the captions follow for the tabs with a contact row.
    TDMClientTVLO *s = W->Session();
    // The contacts table is opened if needed, and a row with the alias "Carlotta" is written for
    // user 13 only.
    if (!s->TblWorkGroupUsers.IsOpen())
        s->TblWorkGroupUsers.Open();
    TContactRow row;
    row.user_id = 13;
    row.quisma_username = QStringLiteral("carla@example.it");
    row.Alias = QStringLiteral("Carlotta");
    s->TblWorkGroupUsers.WriteRow(-1, row);
    W->RefreshChatTabs();
    // Only Carla's tab has a contact row, so only its caption changes. The others keep the nick
    // from the message.
    EXPECT_EQ(TabCaptions(), (QStringList{BrunoNick, QStringLiteral("Carlotta"), QStringLiteral("Anna")}));
    EXPECT_EQ(Chat->TblUserMessages.Rows[Chat->TblUserMessages.IndexOfUserId(13)].Alias, QStringLiteral("Carlotta"));

    // The other party of the current call keeps its tab.
    W->Parts.CreateCallWindow = [](TDMPrg *Prg) { return TWinSuperForm::New<TWinSuper>(Prg); };
    W->Parts.CallPeerUserId = [](TWinSuper *) { return 14; };
    W->RefreshMain();
    ASSERT_NE(W->WinVideoCall(), nullptr);
    ASSERT_TRUE(Chat->SelectUserTab(14));
    EXPECT_FALSE(Chat->TabUsersCanClose());
    EXPECT_EQ(Boxes.Texts().constLast(),
              QStringLiteral("Non è possibile chiudere il tab dei messaggi con l'utente in videoconferenza"));
    EXPECT_EQ(Chat->TabUsers->count(), 3);

    // Closing: the row goes, the neighbour's transcript shows; the last but one hides the button.
    ASSERT_TRUE(Chat->SelectUserTab(13));
    EXPECT_TRUE(Chat->TabUsersCanClose());
    EXPECT_EQ(Chat->TabUsers->count(), 2);
    EXPECT_EQ(Chat->TblUserMessages.IndexOfUserId(13), -1);
    EXPECT_TRUE(Chat->BtnCloseTab->isVisibleTo(Chat));
    const int current = Chat->TabUsers->tabData(Chat->TabUsers->currentIndex()).toInt();
    // The tab that becomes current may be 12 or 14, and its own transcript must be the one shown.
    EXPECT_TRUE(Chat->TranscriptText().contains(current == 12 ? QStringLiteral("uno") : QStringLiteral("tre")));

    // A tab whose row is lost cannot be left.
    ASSERT_TRUE(Chat->SelectUserTab(12));
    // Bruno's row is dropped while his tab is current. Moving to another tab must then fail and
    // leave tab 12 selected.
    Chat->TblUserMessages.Rows.removeAt(Chat->TblUserMessages.IndexOfUserId(12));
    EXPECT_FALSE(Chat->SelectUserTab(14));
    EXPECT_EQ(Chat->TabUsers->tabData(Chat->TabUsers->currentIndex()).toInt(), 12);

    // Its tab closes at once; the last tab hides the close button, the table is empty.
    EXPECT_TRUE(Chat->TabUsersCanClose());
    EXPECT_EQ(TabCaptions(), QStringList{QStringLiteral("Anna")});
    EXPECT_FALSE(Chat->BtnCloseTab->isVisibleTo(Chat));
    EXPECT_TRUE(Chat->TranscriptText().contains(QStringLiteral("tre")));

    // Clearing empties the transcript and its row.
    Chat->actClearMessages->trigger();
    EXPECT_TRUE(Chat->TranscriptLines().isEmpty());
    ASSERT_TRUE(Chat->TblUserMessages.CurrentRow());
    EXPECT_TRUE(Chat->TblUserMessages.CurrentRow()->Messages.isEmpty());
}

} // namespace
