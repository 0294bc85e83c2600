// The session against the stand-in service through a relay that changes chosen replies, for
// replies the service itself never gives: a terms address that is no web address, a sharing
// record that cannot be read.
#include <gtest/gtest.h>

#include <QXmlStreamReader>
#include <mutex>

#include "../core/FakeHttpServer.h"
#include "SessionTestSupport.h"
#include "TestSupport.h"

using namespace servicetest;

namespace {

// The text of the first aParams element of a SOAP envelope, and where its content lies.
bool FindParams(const QByteArray &Envelope, AnsiString &Params, qsizetype &Start, qsizetype &End)
{
    // Finds the opening tag, then the '>' that closes it. After ++Start, Start is the first
    // content byte and End the index of "</aParams>". For example, "<aParams>x</aParams>" gives
    // '>' at 8, Start 9, End 10.
    Start = Envelope.indexOf("<aParams");
    Start = Start < 0 ? -1 : Envelope.indexOf('>', Start);
    End = Start < 0 ? -1 : Envelope.indexOf("</aParams>", Start);
    if (Start < 0 || End < 0)
        return false;
    ++Start;
    // The text itself is read with an XML reader so entities come out decoded. The raw offsets are
    // kept for replacing the undecoded content in place.
    QXmlStreamReader x(Envelope);
    while (!x.atEnd()) {
        if (x.readNext() == QXmlStreamReader::StartElement && x.name() == u"aParams") {
            Params = ToAnsi(x.readElementText());
            // An XML error inside the element makes the match fail.
            return !x.hasError();
        }
    }
    return false;
}

// Passes every request to the service at ServicePort; a reply to a command that Rewrite
// changes (it returns true) is sealed again and sent in place of the service's.
class TRewritingRelay
{
public:
    using TRewrite = std::function<bool(TTypeCommandTVLO Request, TCommandTVLO &Reply)>;

    // The fake server passes each request it receives to `Relay`.
    explicit TRewritingRelay(quint16 ServicePort)
        : FServicePort(ServicePort),
          FServer([this](const THttpRequest &Request, TFakeConnection &Conn) { Relay(Request, Conn); })
    {
    }

    void SetRewrite(TRewrite Rewrite)
    {
        // `Relay` copies the rewrite under the same mutex, so a rewrite can be swapped between
        // requests without a torn read.
        std::lock_guard lock(FMutex);
        FRewrite = std::move(Rewrite);
    }

    QString BaseUrl() const { return QStringLiteral("http://127.0.0.1:%1/Tavelo/SOAP").arg(FServer.Port()); }

private:
    void Relay(const THttpRequest &Request, TFakeConnection &Conn)
    {
        // Rebuilds the request head. Content-Length and Connection are dropped and set again, with
        // "close" so the service ends the connection and `Exchange` can read until it closes.
        QByteArray head = Request.Method + ' ' + Request.Path + " HTTP/1.1\r\n";
        for (auto it = Request.Headers.cbegin(); it != Request.Headers.cend(); ++it)
            if (it.key() != "content-length" && it.key() != "connection")
                head += it.key() + ": " + it.value() + "\r\n";
        head += "Content-Length: " + QByteArray::number(Request.Body.size()) + "\r\nConnection: close\r\n\r\n";
        QByteArray response;
        // No response, or one without a blank line, means no reply is sent at all.
        if (!Exchange(head + Request.Body, response))
            return;
        const qsizetype split = response.indexOf("\r\n\r\n");
        if (split < 0)
            return;
        QByteArray body = response.mid(split + 4);
        const QList<QByteArray> lines = response.left(split).split('\n');
        // The status is the second word of the status line, so "HTTP/1.1 200 OK" gives 200.
        const int status = lines.value(0).split(' ').value(1).toInt();
        QByteArray contentType;
        for (const QByteArray &line : lines)
            if (line.toLower().startsWith("content-type:"))
                contentType = line.mid(13).trimmed();

        // The rewrite is copied under the lock and run outside it.
        TRewrite rewrite;
        {
            std::lock_guard lock(FMutex);
            rewrite = FRewrite;
        }
        AnsiString requestParams, replyParams;
        qsizetype start = 0, end = 0;
        // The second `FindParams` overwrites start and end, so they point into the reply body that
        // is edited below.
        if (rewrite && FindParams(Request.Body, requestParams, start, end) &&
            FindParams(body, replyParams, start, end)) {
            try {
                TCommandTVLO request, reply;
                ReadCommand(request, requestParams);
                ReadCommand(reply, replyParams);
                // Only the content between the reply's aParams tags is replaced. The rest of the
                // envelope stays as the service sent it.
                if (rewrite(request.Command, reply))
                    body.replace(start, end - start, CommandToXMLText(reply));
            } catch (const std::exception &) {
                // Not a command: passed on as it came.
            }
        }
        // Sent with the service's own status and content type.
        Conn.Send(HttpResponse(status, contentType, body));
    }

    // One request to the service, its whole response read until the service closes.
    bool Exchange(const QByteArray &Request, QByteArray &Response)
    {
        // A plain blocking socket to the loopback address at the service's port.
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(FServicePort);
        bool ok = ::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        for (qsizetype done = 0; ok && done < Request.size();) {
            // `send` may take only part of the buffer, so the loop continues from `done`.
            // MSG_NOSIGNAL turns writing to a closed peer into an error instead of SIGPIPE.
            const ssize_t n = ::send(s, Request.constData() + done, size_t(Request.size() - done), MSG_NOSIGNAL);
            ok = n > 0;
            done += qMax<ssize_t>(n, 0);
        }
        char buf[65536];
        // Reads until `recv` returns 0 when the service closes, or fails. `ok` is carried over
        // from the connect and send steps.
        for (ssize_t n = 0; ok && (n = ::recv(s, buf, sizeof buf, 0)) > 0;)
            Response.append(buf, n);
        ::close(s);
        // Fails if connecting or sending failed, or if nothing came back.
        return ok && !Response.isEmpty();
    }

    quint16 FServicePort;
    std::mutex FMutex;
    TRewrite FRewrite;
    TFakeHttpServer FServer;
};

// Message boxes recorded with how far the wait window's texts had come when each showed.
class TOrderedBoxes : public IMessageBoxPresenter
{
public:
    // Forwards each box to the scripted boxes, first noting how many wait texts had been shown.
    TOrderedBoxes(TScriptedBoxes &Boxes, TRecordingWaitSide &Side) : FBoxes(Boxes), FSide(Side) {}
    int ShowMessage(const QString &Text, const QString &Caption, unsigned Flags) override
    {
        // For example, a value of 3 means the box appeared after the third wait text.
        WaitTextsAtBox << FSide.Texts.size();
        return FBoxes.ShowMessage(Text, Caption, Flags);
    }
    QList<qsizetype> WaitTextsAtBox;

private:
    TScriptedBoxes &FBoxes;
    TRecordingWaitSide &FSide;
};

class SessionRepliesTest : public SessionFixture
{
protected:
    void SetUpService() override
    {
        SessionFixture::SetUpService();
        if (HasFailure())
            return;
        // The relay sits in front of the service, and the session is made against the relay's URL
        // rather than the service's.
        Relay = std::make_unique<TRewritingRelay>(Service->Port());
        // The previous presenter is kept so `TearDown` can put it back.
        FOldBoxes = SetMessageBoxPresenter(&Ordered);
        TSessionScaffold::CreateSession(Relay->BaseUrl());
    }

    void TearDown() override
    {
        // The session goes first so it makes no more calls through the relay or the box presenter.
        // The presenter is restored only if setup got as far as swapping it, which a non-null
        // `Relay` shows.
        Session.reset();
        if (Relay)
            SetMessageBoxPresenter(FOldBoxes);
        Relay.reset();
        SessionFixture::TearDown();
    }

    int OpenSessions() { return Sql(QStringLiteral("SELECT COUNT(*) FROM sessions")).value(0).value(0).toInt(); }

    std::unique_ptr<TRewritingRelay> Relay;
    TOrderedBoxes Ordered{Boxes, Side};

private:
    IMessageBoxPresenter *FOldBoxes = nullptr;
};

TEST_F(SessionRepliesTest, TermsAddressThatIsNoWebAddressIsSaidBeforeTheLogOff)
{
    const QString addresses[] = {QStringLiteral("file:///etc/passwd"), QStringLiteral("ftp://127.0.0.1/CondizioniUso.rtf"),
                                 QStringLiteral("javascript:alert(1)"), QStringLiteral("CondizioniUso.rtf")};
    for (const QString &address : addresses) {
        SCOPED_TRACE(address.toStdString());
        // Turns only the terms check's reply into a failure whose address is no web address.
        Relay->SetRewrite([address](TTypeCommandTVLO Command, TCommandTVLO &Reply) {
            if (Command != ecCtrlLicenzaUso)
                return false;
            Reply.TiqResult = false;
            Reply.TiqParam1 = address;
            return true;
        });
        Boxes.Boxes.clear();
        Ordered.WaitTextsAtBox.clear();
        Side.Texts.clear();
        EXPECT_FALSE(Session->LogOn(QStringLiteral("anna@example.it"), QStringLiteral("pw-anna"), false, QString()));
        EXPECT_TRUE(TermsShown.isEmpty());
        EXPECT_FALSE(Session->IsConnected());
        ASSERT_EQ(Boxes.Boxes.size(), 1u) << Boxes.Texts().join('|').toStdString();
        EXPECT_EQ(Boxes.Boxes[0].Text, QStringLiteral("Impossibile controllare la licenza d'uso!"));
        EXPECT_EQ(Boxes.Boxes[0].Caption, QStringLiteral("ERRORE"));
        // Said while the terms were being checked, before the log-off began.
        const qsizetype logOff = Side.Texts.indexOf(QStringLiteral("Disconnessione da Tavelo: Operazione in corso ..."));
        ASSERT_GE(logOff, 0) << Side.Texts.join('|').toStdString();
        // The box came at or before the log-off's wait text, so it was shown during the terms
        // step.
        EXPECT_LE(Ordered.WaitTextsAtBox.value(0), logOff);
        // The log-off left no session open at the service.
        EXPECT_EQ(OpenSessions(), 0);
        // As after refused terms, the automatic log-on does not try again.
        EXPECT_TRUE(Session->TermsRefused());
    }
}

TEST_F(SessionRepliesTest, SharingReplyThatCannotBeReadKeepsTheRecordAsSent)
{
    ASSERT_TRUE(Session->LogOn(QStringLiteral("anna@example.it"), QStringLiteral("pw-anna"), false, QString()))
        << Boxes.Texts().join('|').toStdString();
    const QString folder = QStringLiteral("Tavelo:\\anna@example.it\\Comune");
    ASSERT_TRUE(Session->MakeDirectory(folder));

    const QString replies[] = {QString(), QStringLiteral("x"), QStringLiteral("<SHARED CARTELLA=\"a\""),
                               QStringLiteral("<ALTRO CARTELLA=\"b\" ISSHARED=\"false\"/>")};
    for (const QString &text : replies) {
        SCOPED_TRACE(text.toStdString());
        // Only a successful sharing reply gets its parameter replaced. The texts are empty, not
        // XML, an unterminated tag and a wrong element.
        Relay->SetRewrite([text](TTypeCommandTVLO Command, TCommandTVLO &Reply) {
            if (Command != ecFilesShared || !Reply.TiqResult)
                return false;
            Reply.TiqParam1 = text;
            return true;
        });
        TSharedInfo shared;
        InitSharedInfo(shared, folder);
        shared.IsShared = true;
        shared.AllUserRead = true;
        AddReadUser(shared, QStringLiteral("bruno@example.it"));
        Boxes.Boxes.clear();
        // The exchange fails and every field of the record stays as sent, including `Info`.
        EXPECT_FALSE(Session->ExchangeSharing(shared, aiSave));
        EXPECT_EQ(shared.Cartella, folder);
        EXPECT_TRUE(shared.IsShared);
        EXPECT_TRUE(shared.AllUserRead);
        EXPECT_EQ(shared.Read, QStringLiteral("bruno@example.it;"));
        EXPECT_EQ(shared.Info, aiSave);
        EXPECT_EQ(Boxes.Texts(), QStringList{QStringLiteral("Errore di lettura dati")});
    }

    // The service's own reply is read into the record.
    Relay->SetRewrite({});
    TSharedInfo shared;
    InitSharedInfo(shared, folder);
    // Preset so the test can see the service's empty read list overwrite it.
    shared.Read = QStringLiteral("nessuno;");
    Boxes.Boxes.clear();
    EXPECT_TRUE(Session->ExchangeSharing(shared, aiLoad));
    EXPECT_EQ(shared.Cartella, folder);
    EXPECT_TRUE(shared.Read.isEmpty());
    EXPECT_TRUE(Boxes.Boxes.empty()) << Boxes.Texts().join('|').toStdString();
}

} // namespace
