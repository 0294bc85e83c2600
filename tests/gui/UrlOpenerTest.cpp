// The desktop's URL opener: web pages go to the browser, mail links (an address that passes
// the e-mail check, nothing more) to the mail program, anything else nowhere. The desktop's
// handlers are caught through QDesktopServices, so nothing is really opened; the mail link is
// reached by a click on it in the chat transcript.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopServices>
#include <QMouseEvent>
#include <QScrollArea>
#include <QWindow>
#include <QUrl>
#include <optional>

#include "GuiTestSupport.h"
#include "HtmlLabel.h"
#include "TestSupport.h"
#include "UrlOpener.h"
#include "WMessages.h"

namespace {

// Takes over the desktop's handlers of these schemes and records what they are given.
class TUrlCatcher : public QObject
{
    Q_OBJECT
public:
    explicit TUrlCatcher(const QStringList &Schemes) : FSchemes(Schemes)
    {
        for (const QString &s : FSchemes)
            QDesktopServices::setUrlHandler(s, this, "Open");
    }
    ~TUrlCatcher() override
    {
        for (const QString &s : FSchemes)
            QDesktopServices::unsetUrlHandler(s);
    }
    QStringList Urls;

public slots:
    void Open(const QUrl &Url) { Urls << Url.toString(QUrl::FullyEncoded); }

private:
    QStringList FSchemes;
};

// Every scheme that a wrong acceptance could reach, so that no test opens anything for real.
const QStringList CaughtSchemes = {"mailto", "MAILTO", "http", "https", "file", "javascript"};

TEST(UrlOpener, MailLinksOpenOnlyForACheckedAddress)
{
    TUrlCatcher catcher(CaughtSchemes);
    const struct
    {
        const char *Url;
        const char *Opened; // nullptr: refused
    } cases[] = {
        {"mailto:bob@example.it", "mailto:bob@example.it"},
        {"MAILTO:bob@example.it", "mailto:bob@example.it"},
        {"mailto:o'brien.di-sotto_2@mail.example.com", "mailto:o'brien.di-sotto_2@mail.example.com"},
        {"http://example.it/a?b=1", "http://example.it/a?b=1"},
        {"mailto:bob@example.it?subject=ciao", nullptr},
        {"mailto:bob@example.it&cc=eve@example.it", nullptr},
        {"mailto:bob@example.it&body=x", nullptr},
        {"mailto:bob%40example.it", nullptr},
        {"mailto:bob@example.it%0ABcc:eve", nullptr},
        {"mailto:bob @example.it", nullptr},
        {"mailto: bob@example.it", nullptr},
        {"mailto:bob@example.it ", nullptr},
        {"mailto:bob@example.it\nBcc: eve@example.it", nullptr},
        {"mailto:bob@eve@example.it", nullptr},
        {"mailto:bob@example", nullptr},
        {"mailto:", nullptr},
        {"mailto", nullptr},
        {"", nullptr},
        {"mailtobob@example.it", nullptr},
        {"mailto://bob@example.it", nullptr},
        {"file:///etc/passwd", nullptr},
        {"javascript:alert(1)", nullptr},
    };
    for (const auto &c : cases) {
        catcher.Urls.clear();
        EXPECT_EQ(DesktopUrlOpener()->OpenUrl(QString::fromUtf8(c.Url)), c.Opened != nullptr) << c.Url;
        EXPECT_EQ(catcher.Urls, c.Opened ? QStringList{QString::fromUtf8(c.Opened)} : QStringList{}) << c.Url;
        EXPECT_EQ(IsMailUrl(QString::fromUtf8(c.Url)), c.Opened && QByteArray(c.Opened).startsWith("mailto:"))
            << c.Url;
    }
}

// The chat window with one message that names an address, and the desktop's opener in use.
class ChatMailLinkTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        FOldOpener = SetUrlOpener(DesktopUrlOpener());
        W = TWinSuperForm::New<TWinMessages>(nullptr);
        W->resize(500, 400);
        W->show();
        ASSERT_TRUE(WaitUntil([this] { return W->windowHandle() && W->windowHandle()->isExposed(); }));
    }
    void TearDown() override
    {
        TWinSuperForm::Free(W);
        SetUrlOpener(FOldOpener);
    }

    TWinMessages *W = nullptr;

private:
    IUrlOpener *FOldOpener = nullptr;
};

TEST_F(ChatMailLinkTest, AClickOnAnAddressInTheTranscriptOpensTheMailProgram)
{
    TUrlCatcher catcher(CaughtSchemes);
    W->AppendMessage(QStringLiteral("Anna"), QStringLiteral("scrivi a bob@example.it oggi"), QStringLiteral("#0080FF"));
    QCoreApplication::processEvents();
    const std::optional<QPoint> at = guitest::PointOverLink(W->HtmlMessages, QStringLiteral("mailto:bob@example.it"));
    ASSERT_TRUE(at) << W->TranscriptText().toStdString();
    guitest::ClickAt(W->HtmlMessages->viewport(), *at);
    EXPECT_EQ(catcher.Urls, QStringList{QStringLiteral("mailto:bob@example.it")});
}

} // namespace

#include "UrlOpenerTest.moc"
