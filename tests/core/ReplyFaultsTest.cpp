// Replies that reach the client intact over HTTP but do not read as an envelope: the session
// shows the exception that the reader raises.
#include <gtest/gtest.h>

#include "FakeHttpServer.h"
#include "TipiTVLO.h"
#include "WSDLTavelo.h"

namespace {

QByteArray Reply(const QString &params)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
           "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
           "<SOAP-ENV:Body><NS1:CommandTVLOResponse xmlns:NS1=\"urn:TaveloImpl-ITavelo\">"
           "<return>true</return><aParams>" + params.toUtf8() + "</aParams>"
           "</NS1:CommandTVLOResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

} // namespace

TEST(ReplyFaults, RepliesThatDoNotReadGiveTheReadersMessage)
{
    const QString clientKey = QStringLiteral("0123456789ABCDEF0123456789ABCDEF");
    const QString otherKey = QStringLiteral("FEDCBA9876543210FEDCBA9876543210");
    TCommandTVLO sealed;
    sealed.Command = ecIsAlive;
    sealed.TiqResult = true;
    SetIntegrityKey(otherKey);
    const QString wrongSeal = FromAnsi(CommandToXMLText(sealed));
    SetIntegrityKey(clientKey);
    // A sound reply with one character in place of a digit: the transport hands the text over
    // in the code page, so a character it cannot hold arrives as "?", never as the digit its
    // low byte would make.
    const QString good = FromAnsi(CommandToXMLText(sealed));
    const auto withChar = [&](char16_t c) { return good.left(8) + QChar(c) + good.mid(9); };
    const auto groupError = [&](const QString &first) {
        return QStringLiteral("'%1' is not a valid integer value").arg(first + good.mid(9, 3));
    };

    struct Case
    {
        const char *Name;
        QString Params;
        QString Message;
        bool KeepsRecord; // a text that is no scrambled text leaves the record as it was
    };
    const Case cases[] = {
        {"plain text", QStringLiteral("hello"), QStringLiteral("'hell' is not a valid integer value"), true},
        {"another key's seal", wrongSeal, QStringLiteral("Errore di lettura dati"), false},
        {"empty", QString(), QStringLiteral("Errore di lettura dati"), false},
        {"a letter of the code page", withChar(u'\u00e8'), groupError(QStringLiteral("\u00e8")), true},
        {"a character outside the code page", withChar(u'\u4e2d'), groupError(QStringLiteral("?")), true},
        {"a character whose low byte is a digit", withChar(u'\u0131'), groupError(QStringLiteral("?")), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        const QByteArray body = Reply(c.Params);
        TFakeHttpServer server([&](const THttpRequest &, TFakeConnection &conn) {
            conn.Send(HttpResponse(200, "text/xml; charset=utf-8", body));
        });
        AnsiString params = "0001";
        EXPECT_TRUE(GetITavelo(false, server.Url())->CommandTVLO(params));
        TCommandTVLO reply;
        reply.TiqInfo = QStringLiteral("prima");
        try {
            ReadCommand(reply, params);
            ADD_FAILURE() << "the reply was read";
        } catch (const Exception &e) {
            EXPECT_EQ(e.Message(), c.Message);
        }
        EXPECT_EQ(reply.TiqInfo, c.KeepsRecord ? QStringLiteral("prima") : QString());
    }
}
