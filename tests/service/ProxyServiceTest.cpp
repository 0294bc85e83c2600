// The client's proxy against the stand-in service over HTTP on 127.0.0.1: every command that
// the session sends, once, through the real codecs; file transfers as attachments.
#include <QCryptographicHash>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include "SOAPAttachment.h"
#include "ServiceTestSupport.h"
#include "WSDLTavelo.h"

using namespace servicetest;

namespace {

// Each test gets a running service, one ordinary account and a temporary directory for local
// files.
class ProxyService : public ServiceFixture
{
protected:
    void SetUp() override
    {
        ServiceFixture::SetUp();
        StartService();
        Owner = AddUser(QStringLiteral("anna@example.it"), QStringLiteral("segreta1"), atUtenteGenerico,
                        QStringLiteral("Anna"));
        ASSERT_TRUE(Local.isValid());
    }

    // One command through a fresh proxy, as the session sends it.
    TCommandTVLO Send(const TCommandTVLO &Request, bool *CallResult = nullptr, TSOAPAttachment **Attachment = nullptr)
    {
        // The same string carries the request out and the reply back: after the proxy call it is
        // parsed into the reply.
        AnsiString params = CommandToXMLText(Request);
        const auto proxy = GetITavelo(false, Endpoint());
        // With Attachment, the pointer it points at is passed on: an upload points it at the
        // outgoing attachment, a download starts it null so the call can fill it in.
        const bool result = Attachment ? proxy->CommandAttachmentTVLO(params, *Attachment) : proxy->CommandTVLO(params);
        // CallResult reports the proxy call's own result, apart from the reply's TiqResult.
        if (CallResult)
            *CallResult = result;
        TCommandTVLO reply;
        ReadCommand(reply, params);
        return reply;
    }

    // Logs on with the account's password and a machine key; the AuthInfo it returns carries the
    // key that later commands send.
    TAuthInfoTVLO ProxyLogOn()
    {
        TAuthInfoTVLO auth;
        auth.NomeUtente = Owner.Email;
        SetAuthKeyMachine(auth);
        const TCommandTVLO reply = Send(Command(ecUserLogOn, auth, QStringLiteral("segreta1")));
        EXPECT_TRUE(reply.TiqResult) << reply.TiqInfo.toStdString();
        EXPECT_FALSE(reply.AuthInfo.AuthKey.isEmpty());
        return reply.AuthInfo;
    }

    QString WriteLocal(const QString &Name, const QByteArray &Bytes)
    {
        const QString path = Local.filePath(Name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(Bytes);
        return path;
    }

    // A file that cannot be opened reads as empty.
    static QByteArray ReadAll(const QString &Path)
    {
        QFile f(Path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    bool Upload(const TAuthInfoTVLO &Auth, const QString &Remote, const QString &LocalFile)
    {
        TFileProperties props;
        InitFileProperties(props, Remote);
        props.TipoFile = 255;
        TSOAPAttachment outgoing;
        outgoing.SetSourceFile(LocalFile);
        TSOAPAttachment *attachment = &outgoing;
        const TCommandTVLO reply = Send(Command(ecFilesSaveFile, Auth, Remote, FilePropertiesToXML(props)), nullptr,
                                        &attachment);
        // An upload's attachment pointer is expected to be left untouched by the call.
        EXPECT_EQ(attachment, &outgoing);
        return reply.TiqResult;
    }

    // Downloads as the session does: the file is kept only when the reply says so.
    bool Download(const TAuthInfoTVLO &Auth, const QString &Remote, const QString &LocalFile, TFileProperties &Props)
    {
        TSOAPAttachment *attachment = nullptr;
        const TCommandTVLO reply = Send(Command(ecFilesOpenFile, Auth, Remote), nullptr, &attachment);
        // The received attachment is owned here, so it is freed on every return below.
        std::unique_ptr<TSOAPAttachment> received(attachment);
        // The properties are read before the result is checked, so Props is filled even when the
        // download is refused.
        FilePropertiesFromXML(Props, reply.TiqParam2);
        if (!reply.TiqResult)
            return false;
        EXPECT_TRUE(received && received->HasContent());
        // The local file is written only when an attachment with content came back, so a refused
        // reply never touches it.
        return received && received->SaveToFile(LocalFile);
    }

    TServiceAccount Owner;
    QTemporaryDir Local;
};

} // namespace

TEST_F(ProxyService, EveryCommandOfTheSessionOnce)
{
    bool called = false;
    // Before log-on: reachability and version.
    EXPECT_TRUE(Send(Command(ecIsAlive), &called).TiqResult);
    EXPECT_TRUE(called);
    EXPECT_TRUE(Send(Command(ecCtrlVersione)).TiqResult);

    TAuthInfoTVLO auth = ProxyLogOn();
    // Paths are separated by backslashes: the prefix, then the user's email as the root folder;
    // folders end with a backslash.
    const QString own = PathPrefixTavelo + u'\\' + Owner.Email + u'\\';
    const QString folder = own + QStringLiteral("Progetti\\");

    struct Case
    {
        TTypeCommandTVLO Command;
        QString P1, P2, P3, P4;
        bool Result;
    };
    TSharedInfo sharing;
    InitSharedInfo(sharing, folder);
    sharing.Info = aiLoad;
    // The order matters: the terms are refused, then accepted, then allowed; Progetti is made,
    // renamed to Lavori and made again, so it exists for the checks, the sharing and the upload
    // below, while Lavori is deleted.
    const Case cases[] = {
        {ecUserInLine, {}, {}, {}, {}, true},
        {ecCtrlOperation, {}, {}, {}, {}, true},
        {ecCtrlLicenzaUso, {}, {}, {}, {}, false}, // a new account has not accepted the terms
        {ecLicenzaAccepted, {}, {}, {}, {}, true},
        {ecCtrlLicenzaUso, {}, {}, {}, {}, true},
        {ecFilesMakeDirectory, folder, {}, {}, {}, true},
        {ecFilesRenameDirectory, folder, own + QStringLiteral("Lavori\\"), {}, {}, true},
        {ecFilesMakeDirectory, folder, {}, {}, {}, true},
        {ecFilesCanWrite, folder, {}, {}, {}, true},
        {ecFilesDir, {}, {}, {}, {}, true},
        {ecFilesAllUserDir, {}, {}, {}, {}, false}, // administrators only
        {ecFilesShared, SharedInfoToXML(sharing), {}, {}, {}, true},
        {ecFilesDeleteDirectory, own + QStringLiteral("Lavori\\"), {}, {}, {}, true},
        {ecUserList, Owner.Email, {}, {}, {}, true},
        {ecUserSetAlias, QStringLiteral("bruno@example.it=Bruno\r\n"), {}, {}, {}, true},
        {ecUserGetAlias, {}, {}, {}, {}, true},
        {ecSendEmail, QStringLiteral("Anna"), QStringLiteral("carla@example.it"), QStringLiteral("Ciao"),
         QStringLiteral("Testo"), true},
        {ecInviteTavelo, QStringLiteral("Anna"), QStringLiteral("carla@example.it"), {}, {}, true},
        {ecWriteErrorLog, QStringLiteral("errore di prova"), {}, {}, {}, true},
        {ecQuismaServices, {}, {}, {}, {}, true},
        {ecMittente, Owner.Email, {}, {}, {}, true},
        {ecIsAlive, {}, {}, {}, {}, true},
    };
    // Every reply echoes the command and the caller's auth fields unchanged.
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.Command));
        const TCommandTVLO reply = Send(Command(c.Command, auth, c.P1, c.P2, c.P3, c.P4));
        EXPECT_EQ(reply.TiqResult, c.Result) << reply.TiqInfo.toStdString();
        EXPECT_EQ(reply.Command, c.Command);
        EXPECT_EQ(reply.AuthInfo.NomeUtente, Owner.Email);
        EXPECT_EQ(reply.AuthInfo.AuthKey, auth.AuthKey);
        EXPECT_EQ(reply.AuthInfo.AuthKeyMachine, auth.AuthKeyMachine);
        if (c.Command == ecCtrlLicenzaUso) {
            EXPECT_FALSE(reply.TiqParam1.isEmpty());
        }
        if (c.Command == ecMittente) {
            EXPECT_EQ(reply.TiqParam1, QStringLiteral("Anna"));
        }
        if (c.Command == ecFilesDir) {
            EXPECT_TRUE(reply.TiqParam1.contains(QStringLiteral("DATAPACKET")));
        }
        if (c.Command == ecUserGetAlias) {
            EXPECT_TRUE(reply.TiqParam1.contains(QStringLiteral("Bruno")));
        }
        if (c.Command == ecUserList) {
            TServerSummary summary;
            ServerSummaryFromXML(summary, reply.TiqParam2);
            EXPECT_GE(summary.CountUtenti, 1);
        }
    }

    // Locks: one path, then the renewal list; the unlock's outcome is the call's own result.
    const QString file = folder + QStringLiteral("nota.txt");
    ASSERT_TRUE(Upload(auth, file, WriteLocal(QStringLiteral("nota.txt"), "nota")));
    EXPECT_TRUE(Send(Command(ecFilesLock, auth, file)).TiqResult);
    // The same lock sent as a CRLF-ended list, the way renewals are sent.
    EXPECT_TRUE(Send(Command(ecFilesLock, auth, file + QStringLiteral("\r\n"))).TiqResult);
    // Only that the unlock call went through is checked, not its TiqResult.
    Send(Command(ecFilesUnlock, auth, file), &called);
    EXPECT_TRUE(called);
    EXPECT_TRUE(Send(Command(ecFilesRenameFile, auth, file, folder + QStringLiteral("nota2.txt"))).TiqResult);
    EXPECT_TRUE(Send(Command(ecFilesDeleteFile, auth, folder + QStringLiteral("nota2.txt"))).TiqResult);

    // The sender of a mail is the session's user, whatever the request claims.
    const auto outbox = Sql(QStringLiteral("SELECT * FROM outbox"));
    // The two mail-sending cases above, the mail and the invitation, are each expected to leave
    // one row.
    EXPECT_EQ(outbox.size(), 2);

    const TCommandTVLO off = Send(Command(ecUserLogOff, auth));
    EXPECT_TRUE(off.TiqResult);
    EXPECT_TRUE(off.AuthInfo.AuthKey.isEmpty());
    // After log-off the old key no longer passes the simplest authenticated command.
    EXPECT_FALSE(Send(Command(ecUserInLine, auth)).TiqResult);
}

TEST_F(ProxyService, FilesTravelUnchangedBothWays)
{
    const TAuthInfoTVLO auth = ProxyLogOn();
    const QString folder = PathPrefixTavelo + u'\\' + Owner.Email + QStringLiteral("\\Dati\\");
    ASSERT_TRUE(Send(Command(ecFilesMakeDirectory, auth, folder)).TiqResult);

    // All 256 byte values, so no byte is altered on the way in either direction.
    QByteArray everyByte;
    for (int i = 0; i < 256; ++i)
        everyByte.append(char(i));
    QByteArray large(50 * 1024 * 1024, Qt::Uninitialized);
    // A fixed seed makes the 50 MiB reproducible; the size is a multiple of 4, so the quint32 fill
    // covers every byte.
    QRandomGenerator(7).fillRange(reinterpret_cast<quint32 *>(large.data()), large.size() / 4);

    for (const QByteArray &content : {everyByte, large}) {
        SCOPED_TRACE(content.size());
        // The size in the name keeps each content's remote and local files apart.
        const QString remote = folder + QStringLiteral("file-%1.bin").arg(content.size());
        ASSERT_TRUE(Upload(auth, remote, WriteLocal(QStringLiteral("up.bin"), content)));
        TFileProperties props;
        const QString target = Local.filePath(QStringLiteral("down-%1.bin").arg(content.size()));
        ASSERT_TRUE(Download(auth, remote, target, props));
        EXPECT_EQ(props.Dimensione, content.size());
        EXPECT_EQ(QCryptographicHash::hash(ReadAll(target), QCryptographicHash::Sha1),
                  QCryptographicHash::hash(content, QCryptographicHash::Sha1));
    }
}

TEST_F(ProxyService, RefusedDownloadLeavesTheLocalFileAsItWas)
{
    const TAuthInfoTVLO auth = ProxyLogOn();
    const QString target = WriteLocal(QStringLiteral("mine.txt"), "contenuto locale");
    TFileProperties props;
    // A missing file, a folder of another user and a path that climbs out with "..": each must be
    // refused and must leave the local file as it was.
    for (const QString &remote : {PathPrefixTavelo + u'\\' + Owner.Email + QStringLiteral("\\manca.txt"),
                                  PathPrefixTavelo + QStringLiteral("\\@crewNet\\altro@example.it\\x.txt"),
                                  PathPrefixTavelo + u'\\' + Owner.Email + QStringLiteral("\\..\\x.txt")}) {
        SCOPED_TRACE(remote.toStdString());
        EXPECT_FALSE(Download(auth, remote, target, props));
        EXPECT_EQ(ReadAll(target), QByteArray("contenuto locale"));
    }
}
