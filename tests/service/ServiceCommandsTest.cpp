// The commands of the stand-in service over HTTP: sessions, refusals, terms, version, mail,
// aliases and the small commands, and the web pages.
#include <pugixml.hpp>

#include "ServiceTestSupport.h"

using namespace servicetest;

namespace {

const QString kAnna = QStringLiteral("anna@tavelo.test");
const QString kBruno = QStringLiteral("bruno@tavelo.test");
const QString kSessionInvalid = QStringLiteral("Sessione non valida: effettuare di nuovo l'accesso");

TAuthInfoTVLO UserAuth(const QString &Name)
{
    TAuthInfoTVLO auth;
    auth.NomeUtente = Name;
    return auth;
}

class ServiceCommands : public ServiceFixture
{
protected:
    void SetUp() override
    {
        ServiceFixture::SetUp();
        AddUser(kAnna, QStringLiteral("pw-anna"), atAmministratore, QStringLiteral("Anna"));
        AddUser(kBruno, QStringLiteral("pw-bruno"));
        StartService();
    }
};

TEST_F(ServiceCommands, SessionLifeCycle)
{
    // Before log-on: reachability without a key.
    TCommandTVLO reply = Call(Command(ecIsAlive));
    EXPECT_TRUE(reply.TiqResult);
    EXPECT_TRUE(reply.AuthInfo.AuthKey.isEmpty());

    TAuthInfoTVLO auth;
    auth.NomeUtente = QStringLiteral("ANNA@tavelo.test"); // letter case does not count
    auth.AuthKeyMachine = QStringLiteral("$PC1$user1$");
    auth.IsOprtrQUISMA = true;
    auth.Description = QStringLiteral("descrizione");
    bool call = false;
    reply = Call(Command(ecUserLogOn, auth, QStringLiteral("pw-anna")), &call);
    EXPECT_TRUE(call);
    ASSERT_TRUE(reply.TiqResult) << reply.TiqInfo.toStdString();
    EXPECT_TRUE(reply.TiqInfo.isEmpty());
    EXPECT_TRUE(reply.TiqParam1.isEmpty()); // the password does not come back
    const QString key = reply.AuthInfo.AuthKey;
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9A-F]{32}$")).match(key).hasMatch()) << key.toStdString();
    EXPECT_EQ(reply.AuthInfo.AuthType, atAmministratore);
    EXPECT_EQ(reply.AuthInfo.NomeUtente, auth.NomeUtente);
    EXPECT_EQ(reply.AuthInfo.AuthKeyMachine, auth.AuthKeyMachine);
    EXPECT_TRUE(reply.AuthInfo.IsOprtrQUISMA);
    EXPECT_EQ(reply.AuthInfo.Description, auth.Description);

    // The session: keep-alive keeps the key; a second log-on gets another key.
    const TAuthInfoTVLO session = reply.AuthInfo;
    reply = Call(Command(ecUserInLine, session));
    EXPECT_TRUE(reply.TiqResult);
    EXPECT_EQ(reply.AuthInfo.AuthKey, key);
    EXPECT_EQ(Call(Command(ecIsAlive, session)).AuthInfo.AuthKey, key);
    EXPECT_NE(LogOn(kAnna, QStringLiteral("pw-anna")).AuthKey, key);

    // Log-off empties the key, and the old key is dead.
    reply = Call(Command(ecUserLogOff, session));
    EXPECT_TRUE(reply.TiqResult);
    EXPECT_TRUE(reply.AuthInfo.AuthKey.isEmpty());
    EXPECT_EQ(reply.AuthInfo.AuthType, atAmministratore);
    reply = Call(Command(ecUserInLine, session));
    EXPECT_FALSE(reply.TiqResult);
    EXPECT_EQ(reply.TiqState, acsError);
    EXPECT_TRUE(reply.AuthInfo.AuthKey.isEmpty());
}

TEST_F(ServiceCommands, Refusals)
{
    const TAuthInfoTVLO anna = LogOn(kAnna, QStringLiteral("pw-anna"));
    const TAuthInfoTVLO stale = LogOn(kBruno, QStringLiteral("pw-bruno"));
    // Bruno's session long unused, in the copy that a restart of the service reads; Anna's
    // lives on through the restart.
    StopService();
    Sql(QStringLiteral("UPDATE sessions SET last_seen = 0 WHERE account_id = (SELECT id FROM accounts"
                       " WHERE email_key = 'bruno@tavelo.test')"));
    StartService();
    TAuthInfoTVLO noKey = anna;
    noKey.AuthKey.clear();
    TAuthInfoTVLO madeUp = anna;
    madeUp.AuthKey = QStringLiteral("0123456789ABCDEF0123456789ABCDEF");
    TAuthInfoTVLO borrowed = anna; // Anna's key under Bruno's name
    borrowed.NomeUtente = kBruno;
    TAuthInfoTVLO bruno;
    bruno.NomeUtente = kBruno;

    struct TCase
    {
        const char *Name;
        TCommandTVLO Request;
        bool CallResult;
        TCommandState State;
        QString Info; // empty: any non-empty text
    };
    const TCase cases[] = {
        {"no key", Command(ecUserInLine, noKey), true, acsError, kSessionInvalid},
        {"made-up key", Command(ecCtrlLicenzaUso, madeUp), true, acsError, kSessionInvalid},
        {"stale key", Command(ecUserInLine, stale), true, acsError, kSessionInvalid},
        {"another user's key", Command(ecUserGetAlias, borrowed), true, acsError, kSessionInvalid},
        {"mail without session", Command(ecSendEmail, noKey, QStringLiteral("Anna"), kBruno), false, acsError,
         kSessionInvalid},
        {"wrong password", Command(ecUserLogOn, bruno, QStringLiteral("pw-anna")), true, acsNone, QString()},
        {"unknown user", Command(ecUserLogOn, UserAuth(QStringLiteral("x@y.it")), QStringLiteral("x")), true,
         acsNone, QString()},
        {"never-sent command", Command(ecUserAddNew, anna, kBruno), true, acsError, QStringLiteral("Comando non supportato")},
        {"reserved ordinal", Command(ecReserved39, anna), true, acsError, QStringLiteral("Comando non supportato")},
        {"bad recipient", Command(ecSendEmail, anna, QStringLiteral("Anna"), QStringLiteral("non-un-indirizzo")), false,
         acsNone, QString()},
        {"bad invitation", Command(ecInviteTavelo, anna, QStringLiteral("Anna"), QStringLiteral("a@b")), false, acsNone,
         QString()},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Name);
        bool call = !c.CallResult;
        const TCommandTVLO reply = Call(c.Request, &call);
        EXPECT_FALSE(reply.TiqResult);
        EXPECT_EQ(call, c.CallResult);
        EXPECT_EQ(reply.TiqState, c.State);
        if (c.Info.isEmpty()) {
            EXPECT_FALSE(reply.TiqInfo.isEmpty());
        } else {
            EXPECT_EQ(reply.TiqInfo, c.Info);
        }
        if (c.State == acsError && c.Info == kSessionInvalid) {
            EXPECT_TRUE(reply.AuthInfo.AuthKey.isEmpty());
        }
    }
    EXPECT_TRUE(Sql(QStringLiteral("SELECT * FROM outbox")).isEmpty());
    // Anna's own session is untouched by all of it.
    EXPECT_TRUE(Call(Command(ecUserInLine, anna)).TiqResult);
}

TEST_F(ServiceCommands, MailGoesOutUnderTheSessionsUser)
{
    const TAuthInfoTVLO anna = LogOn(kAnna, QStringLiteral("pw-anna"));
    bool call = false;
    TCommandTVLO reply = Call(Command(ecSendEmail, anna, QStringLiteral("Il Direttore"), QStringLiteral("dest@esempio.it"),
                                      QStringLiteral("Oggetto"), QStringLiteral("Testo")),
                              &call);
    EXPECT_TRUE(call);
    EXPECT_TRUE(reply.TiqResult);
    reply = Call(Command(ecInviteTavelo, anna, QStringLiteral("boss@altrove.it"), QStringLiteral("amico@esempio.it")), &call);
    EXPECT_TRUE(call);

    const QList<QVariantList> rows =
        Sql(QStringLiteral("SELECT kind, sender_email, sender_name, recipient, subject, body FROM outbox ORDER BY id"));
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0], (QVariantList{QStringLiteral("email"), kAnna, QStringLiteral("Anna"),
                                     QStringLiteral("dest@esempio.it"), QStringLiteral("Oggetto"), QStringLiteral("Testo")}));
    EXPECT_EQ(rows[1][0], QStringLiteral("invito"));
    EXPECT_EQ(rows[1][1], kAnna);
    EXPECT_EQ(rows[1][3], QStringLiteral("amico@esempio.it"));
    EXPECT_FALSE(rows[1][5].toString().contains(QStringLiteral("boss")));
}

TEST_F(ServiceCommands, TermsAreAcceptedOnce)
{
    const TAuthInfoTVLO bruno = LogOn(kBruno, QStringLiteral("pw-bruno"));
    TCommandTVLO reply = Call(Command(ecCtrlLicenzaUso, bruno));
    EXPECT_FALSE(reply.TiqResult);
    EXPECT_EQ(reply.TiqState, acsNone); // the client shows the terms for acceptance
    const QString address = reply.TiqParam1;
    EXPECT_EQ(address, ModuleUrl() + QStringLiteral("/LicenzaUso/CondizioniUso.rtf"));

    const THttpResult terms = Get(address);
    EXPECT_EQ(terms.Status, 200);
    EXPECT_EQ(terms.ContentType, QByteArray("application/rtf"));
    EXPECT_TRUE(terms.Body.startsWith("{\\rtf1"));

    EXPECT_TRUE(Call(Command(ecLicenzaAccepted, bruno)).TiqResult);
    reply = Call(Command(ecCtrlLicenzaUso, bruno));
    EXPECT_TRUE(reply.TiqResult);
    EXPECT_EQ(reply.TiqParam1, address); // still there for reading
    // Another account has its own state.
    EXPECT_FALSE(Call(Command(ecCtrlLicenzaUso, LogOn(kAnna, QStringLiteral("pw-anna")))).TiqResult);
}

TEST_F(ServiceCommands, AliasesSenderNameServicesAndErrorLog)
{
    const TAuthInfoTVLO anna = LogOn(kAnna, QStringLiteral("pw-anna"));
    ASSERT_TRUE(Call(Command(ecUserSetAlias, anna,
                             QStringLiteral("c@x.it=Carla\r\nB@x.it=Bruno\r\nriga senza uguale\r\nb@x.it=Bea\r\n")))
                    .TiqResult);
    TCommandTVLO reply = Call(Command(ecUserGetAlias, anna));
    EXPECT_TRUE(reply.TiqResult);
    EXPECT_EQ(reply.TiqParam1, QStringLiteral("c@x.it=Carla\r\nB@x.it=Bea\r\n"));
    // Aliases belong to their account.
    EXPECT_TRUE(Call(Command(ecUserGetAlias, LogOn(kBruno, QStringLiteral("pw-bruno")))).TiqParam1.isEmpty());
    // An alias or a name past its length is refused with a message, and the aliases stay.
    for (const QString &line : {QStringLiteral("d@x.it=") + QString(257, u'&'), QString(257, u'e') + QStringLiteral("=E")}) {
        reply = Call(Command(ecUserSetAlias, anna, QStringLiteral("c@x.it=Carla\r\n") + line));
        EXPECT_FALSE(reply.TiqResult);
        EXPECT_TRUE(reply.TiqInfo.contains(QStringLiteral("troppo lungo: al massimo 256 caratteri"))) << reply.TiqInfo.toStdString();
    }
    EXPECT_EQ(Call(Command(ecUserGetAlias, anna)).TiqParam1, QStringLiteral("c@x.it=Carla\r\nB@x.it=Bea\r\n"));

    const QPair<QString, QString> names[] = {{kAnna.toUpper(), QStringLiteral("Anna")},
                                             {kBruno, kBruno},
                                             {QStringLiteral("nessuno@x.it"), QStringLiteral("nessuno@x.it")}};
    for (const auto &[name, shown] : names) {
        reply = Call(Command(ecMittente, anna, name));
        EXPECT_TRUE(reply.TiqResult);
        EXPECT_EQ(reply.TiqParam1, shown);
    }

    reply = Call(Command(ecQuismaServices, anna));
    ASSERT_TRUE(reply.TiqResult);
    pugi::xml_document doc;
    ASSERT_TRUE(LoadXMLDocument(reply.TiqParam1, doc));
    const pugi::xml_node root = doc.document_element();
    EXPECT_STREQ(root.attribute("IsHungUp").value(), "false");
    EXPECT_STRNE(root.attribute("MessageDontWork").value(), "");
    const pugi::xml_node services = root.child("SERVICES");
    ASSERT_TRUE(services.first_child());
    for (const pugi::xml_node s : services.children()) {
        EXPECT_STRNE(s.attribute("Email").value(), "");
        EXPECT_TRUE(s.attribute("Stato"));
    }

    EXPECT_TRUE(Call(Command(ecWriteErrorLog, anna, QStringLiteral("Non è stato possibile connettersi"))).TiqResult);
    const QList<QVariantList> log = Sql(QStringLiteral("SELECT user_name, text FROM error_log"));
    ASSERT_EQ(log.size(), 1);
    EXPECT_EQ(log[0], (QVariantList{kAnna, QStringLiteral("Non è stato possibile connettersi")}));
}

TEST_F(ServiceCommands, PagesAndWsdlUnderAnyLeadingPath)
{
    const QString module = ModuleUrl(QStringLiteral("/altro/percorso"));
    THttpResult http = Get(module + QStringLiteral("/CLNT_LNK_NET/LNK_REGISTRAZIONE?QS_PROGRAM_NAME=Tavelo"
                                                   "&QS_VERSIONE=5.05&QS_NOMEUTENTE=%3Cb%3E%22x%22+%26+y"
                                                   "&QS_DIRPROGRAMMA=C%3A%5CProgrammi%5CTavelo%5C"));
    EXPECT_EQ(http.Status, 200);
    EXPECT_TRUE(http.ContentType.startsWith("text/html"));
    QString page = QString::fromUtf8(http.Body);
    EXPECT_TRUE(page.contains(QStringLiteral("&lt;b&gt;&quot;x&quot; &amp; y"))) << page.toStdString();
    EXPECT_FALSE(page.contains(QStringLiteral("<b>")));
    EXPECT_TRUE(page.contains(QStringLiteral("C:\\Programmi\\Tavelo\\")));
    EXPECT_TRUE(page.contains(QStringLiteral("5.05")));

    http = Get(module + QStringLiteral("/CLNT_LNK_NET/%3Cscript%3E"));
    EXPECT_EQ(http.Status, 404);
    EXPECT_FALSE(QString::fromUtf8(http.Body).contains(QStringLiteral("<script>")));

    http = Get(module + QStringLiteral("/wsdl/ITavelo"));
    EXPECT_EQ(http.Status, 200);
    pugi::xml_document wsdl;
    ASSERT_TRUE(wsdl.load_buffer(http.Body.constData(), size_t(http.Body.size())));
    const pugi::xml_node service = wsdl.document_element().child("service");
    EXPECT_STREQ(service.attribute("name").value(), "ITaveloservice");
    EXPECT_STREQ(service.child("port").attribute("name").value(), "ITaveloPort");
    EXPECT_EQ(QString::fromUtf8(service.child("port").child("soap:address").attribute("location").value()),
              module + QStringLiteral("/soap/ITavelo"));
    int operations = 0;
    for (const pugi::xml_node op : wsdl.document_element().child("portType").children("operation"))
        operations += QByteArray(op.attribute("name").value()) == "CommandTVLO"
                      || QByteArray(op.attribute("name").value()) == "CommandAttachmentTVLO";
    EXPECT_EQ(operations, 2);

    EXPECT_EQ(Get(module + QStringLiteral("/altro")).Status, 404);
    EXPECT_EQ(Get(QStringLiteral("http://127.0.0.1:%1/bench/file").arg(Service->Port())).Status, 404);
}

class VersionCheck : public ServiceFixture
{
};

TEST_F(VersionCheck, OlderClientsAreSentToTheUpdatePage)
{
    Options.MinVersion = 5.1;
    StartService();
    TCommandTVLO request = Command(ecCtrlVersione);
    TCommandTVLO reply = Call(request);
    EXPECT_FALSE(reply.TiqResult);
    EXPECT_FALSE(reply.TiqInfo.isEmpty());
    const QString page = reply.TiqParam1;
    EXPECT_TRUE(page.startsWith(ModuleUrl() + QStringLiteral("/CLNT_LNK_NET/LNK_AGGIORNAMENTO?QS_PROGRAM_NAME="
                                                             "$QS_PROGRAM_NAME$&QS_VERSIONE=$QS_VERSIONE$")))
        << page.toStdString();
    // The page answers once the client has filled in its placeholders.
    QString filled = page;
    filled.replace(QRegularExpression(QStringLiteral("\\$QS_[A-Z_]+\\$")), QStringLiteral("x"));
    EXPECT_EQ(Get(filled).Status, 200);

    request.AppInfo.Version = 5.1;
    EXPECT_TRUE(Call(request).TiqResult);
}

} // namespace
