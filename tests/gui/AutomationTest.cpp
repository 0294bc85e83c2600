// The automation object on a private session bus: another program's calls reach the main
// window's session, which talks to the stand-in service; the explorer dialogs are answered by
// a script that acts on the modal window on screen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QRegularExpression>
#include <QXmlStreamReader>
#include <deque>
#include <functional>
#include <unistd.h>

#include "DlgSetFileName.h"
#include "HtmlLabel.h"
#include "GuiTestSupport.h"
#include "SessionTestSupport.h"
#include "TVLClient.h"
#include "TVLWrapper.h"
#include "Tavelo_OLEObject.h"
#include "TestSupport.h"
#include "WExplorerTVLO.h"
#include "WMain.h"
#include "WSuperForm.h"
#include "core/FakeTVLClient.h"

using namespace servicetest;
using namespace guitest;

namespace {

// Remote path prefix of Anna's personal folder, with backslash separators, as the automation calls
// take it.
const QString AnnaHome = QStringLiteral("Tavelo:\\anna@example.it\\");

// The wait window's texts, and whether it shows now.
class TVisibleWait : public TRecordingWaitSide
{
public:
    // Visible follows the last show or hide, so a test can tell the wait window was closed again,
    // not just that it opened.
    void ShowWait(const QString &Caption, const QString &Message, int X, int Y) override
    {
        TRecordingWaitSide::ShowWait(Caption, Message, X, Y);
        Visible = true;
    }
    void HideWait() override
    {
        TRecordingWaitSide::HideWait();
        Visible = false;
    }
    bool Visible = false;
};

// A dbus-daemon of the test's own, ended with the test.
class TPrivateBus
{
public:
    // Returns false when no dbus-daemon binary exists, and SetUpService then skips the test.
    // "--print-address=1" writes the address on standard output, which is read for up to 5 s; an
    // empty first line counts as failure.
    bool Start()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
            return false;
        FDaemon.start(QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        if (!FDaemon.waitForStarted(5000))
            return false;
        QElapsedTimer t;
        t.start();
        while (!FDaemon.canReadLine() && t.elapsed() < 5000)
            FDaemon.waitForReadyRead(100);
        Address = QString::fromUtf8(FDaemon.readLine()).trimmed();
        return !Address.isEmpty();
    }
    // Named connections are dropped before the daemon is stopped. If terminate does not end the
    // daemon within 3 s, it is killed.
    ~TPrivateBus()
    {
        for (const QString &name : FNames)
            QDBusConnection::disconnectFromBus(name);
        if (FDaemon.state() != QProcess::NotRunning) {
            FDaemon.terminate();
            if (!FDaemon.waitForFinished(3000))
                FDaemon.kill();
            FDaemon.waitForFinished(3000);
        }
    }
    // The name is recorded so the destructor can disconnect it; Disconnect removes it so it is not
    // disconnected twice.
    QDBusConnection Connect(const QString &Name)
    {
        FNames << Name;
        return QDBusConnection::connectToBus(Address, Name);
    }
    void Disconnect(const QString &Name)
    {
        FNames.removeAll(Name);
        QDBusConnection::disconnectFromBus(Name);
    }
    QString Address;

private:
    QProcess FDaemon;
    QStringList FNames;
};

// Anna's client: the main window (its session logs on through the status line's link), the
// automation object's factory on a private bus, and another program's connection to that bus.
class AutomationTest : public SessionFixture
{
protected:
    AutomationTest() { StoreServerUrl = true; }

    void AddAccounts() override
    {
        AddUser(QStringLiteral("anna@example.it"), QStringLiteral("pw-anna"), atUtenteGenerico, QStringLiteral("Anna"));
        AddUser(QStringLiteral("bruno@example.it"), QStringLiteral("pw-bruno"), atUtenteGenerico,
                QStringLiteral("Bruno"));
    }

    // Order of set-up: the bus, or the test is skipped; the service; a logon parameter so the
    // window does not log on by itself; the replaced parts, with their originals saved for
    // TearDown; then the server and the client on separate connections, so calls cross the bus as
    // another program's would.
    void SetUpService() override
    {
        if (!Bus.Start())
            GTEST_SKIP() << "dbus-daemon is missing: the automation object needs a bus";
        SessionFixture::SetUpService();
        if (HasFailure())
            return;
        ASSERT_TRUE(Local.isValid());
        SetPrgWindowSide(&Wait);
        // PARLOGON is written as tpNoAutLogon, so logging on happens only through NewMain's link
        // or a test's own dialog answers.
        RegistryWriteString(HKEY_CURRENT_USER, KeyTaveloVersion, QStringLiteral("Parameters"),
                            QStringLiteral("<Tavelo PARLOGON=\"%1\"/>").arg(int(tpNoAutLogon)));
        // PartsReplaced is set only after both sets of originals are saved. An early return above
        // leaves it false, and TearDown then restores nothing.
        OldPrgParts = TDMPrg::DefaultParts();
        TDMPrg::DefaultParts().CreateTrayIcon = nullptr;
        TDMPrg::DefaultParts().CreateHintManager = nullptr;
        TDMPrg::DefaultParts().CreateSession = [](TDMPrg &Prg, const QString &BaseURL, const TAppInfoTVLO_OLD &App,
                                                  ITvlEventHandler *Events) -> std::unique_ptr<IPrgSession> {
            return std::make_unique<TDMClientTVLO>(&Prg, BaseURL, App, Events);
        };
        OldMainParts = TWinMain::DefaultParts();
        TWinMain::DefaultParts() = TMainWindowParts{};
        PartsReplaced = true;
        // Every client library the session creates is a fake, scripted so that Login succeeds with
        // Anna's user record.
        SetTVLClientFactory([] {
            auto lib = std::make_unique<FakeTVLClient>();
            TCrewLiveUser own;
            InitCrewLiveUser(own);
            own.user_id = 7;
            own.status = 1;
            own.nickname = QStringLiteral("Anna");
            own.quisma_id = 1;
            own.quisma_username = QStringLiteral("anna@example.it");
            lib->Script("Login", true, CrewLiveUserToXML(own, true));
            return lib;
        });

        Server = std::make_unique<TOLETaveloServer>(Bus.Connect(QStringLiteral("automation-server")));
        ASSERT_TRUE(Server->Register(OleServiceName));
        Client = Bus.Connect(QStringLiteral("automation-client"));
        ASSERT_TRUE(Client.isConnected());
    }

    // The object reference and the server go before the main window, which the object's MainWindow
    // can point to. The defaults are restored last, before the base tear-down.
    void TearDown() override
    {
        ReleaseOLEObjectRef();
        Server.reset();
        if (W)
            TWinSuperForm::Free(W);
        W = nullptr;
        SetTVLClientFactory(nullptr);
        if (PartsReplaced) {
            TWinMain::DefaultParts() = OldMainParts;
            TDMPrg::DefaultParts() = OldPrgParts;
        }
        SessionFixture::TearDown();
    }

    // The main window, logged on or not.
    void NewMain(bool LogOn)
    {
        // With LogOn, the queued answer fills the log-on dialog that the link opens. Boxes and
        // wait records are then cleared, so the tests count from zero.
        W = TWinSuperForm::New<TWinMain>();
        if (!LogOn)
            return;
        Answers.push_back({true, QStringLiteral("anna@example.it"), QStringLiteral("pw-anna")});
        emit W->HLblInfoUtente->linkActivated(QStringLiteral("LNK_CONNETTI"));
        ASSERT_TRUE(W->IsConnected()) << Boxes.Texts().join('|').toStdString();
        Boxes.Boxes.clear();
        ResetSide();
    }
    void ResetSide()
    {
        Wait.Texts.clear();
        Wait.Shown = Wait.Hidden = 0;
    }

    // One call of another program, answered while this thread's loop runs.
    static QDBusMessage Call(QDBusConnection &C, const QString &Method, const QVariantList &Args)
    {
        // Builds a call to the automation interface at its fixed service name and object path.
        QDBusMessage m = QDBusMessage::createMethodCall(OleServiceName, OleObjectPath, OleInterfaceName, Method);
        m.setArguments(Args);
        return Call(C, m);
    }
    QDBusMessage Call(const QString &Method, const QVariantList &Args) { return Call(Client, Method, Args); }
    static QDBusMessage Call(QDBusConnection &C, const QDBusMessage &M)
    {
        // The server object lives in this process, so the call is sent asynchronously and the
        // event loop is kept running until the reply arrives. The 30 s wait is shorter than the 60
        // s call timeout, so a hang fails here.
        QDBusPendingCall p = C.asyncCall(M, 60000);
        EXPECT_TRUE(WaitUntil([&] { return p.isFinished(); }, 30000)) << M.member().toStdString();
        return p.reply();
    }

    // The Boolean answer of a call that did not fail.
    static bool Answer(const QDBusMessage &Reply)
    {
        // Error replies carry no Boolean, so they give false as well as failing the expectation.
        EXPECT_EQ(Reply.type(), QDBusMessage::ReplyMessage) << Reply.errorMessage().toStdString();
        return !Reply.arguments().isEmpty() && Reply.arguments().at(0).toBool();
    }
    static QString SecondResult(const QDBusMessage &Reply)
    {
        // The second output argument, such as a chosen name or file properties; empty when the
        // reply has only one.
        return Reply.arguments().size() > 1 ? Reply.arguments().at(1).toString() : QString();
    }

    QString LocalFile(const QString &Name, const QByteArray &Content)
    {
        // Writes the content into the temporary directory and returns the full path, which is the
        // form OleOpenFile and OleSaveFile need.
        const QString path = Local.filePath(Name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(Content);
        return path;
    }
    static QByteArray Contents(const QString &Path)
    {
        QFile f(Path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    TPrivateBus Bus;
    TVisibleWait Wait;
    TTempRegistry Registry;
    QTemporaryDir Local;
    TPrgParts OldPrgParts;
    TMainWindowParts OldMainParts;
    bool PartsReplaced = false;
    std::unique_ptr<TOLETaveloServer> Server;
    QDBusConnection Client{QString()};
    TWinMain *W = nullptr;
    TModalScript Script;
};

// The blank string passed for arguments a call does not use.
const QString Empty;

TEST_F(AutomationTest, InterfaceVersionAndAnObjectWithoutMainWindow)
{
    // No main window: the version check works, everything that needs the session says no.
    const struct
    {
        int Version;
        bool Accepted;
    } versions[] = {{100, true}, {1, true}, {0, true}, {-3, true}, {101, false}, {1000, false}};
    for (const auto &v : versions)
        EXPECT_EQ(Answer(Call(QStringLiteral("OleCtrlInterfaceVersion"), {v.Version, false, Empty, Empty})),
                  v.Accepted)
            << v.Version;
    EXPECT_FALSE(Answer(Call(QStringLiteral("OleIsLogged"), {true, Empty, Empty})));
    EXPECT_FALSE(Answer(Call(QStringLiteral("OleLockFile"), {AnnaHome + QStringLiteral("a.doc"), Empty, Empty})));
    EXPECT_FALSE(Answer(Call(QStringLiteral("OleUnLockFile"), {AnnaHome + QStringLiteral("a.doc"), Empty, Empty})));
    EXPECT_FALSE(Answer(Call(QStringLiteral("OleEsploraWorkSpace"), {Empty, Empty})));
    EXPECT_EQ(DialogsShown, 0);
    EXPECT_EQ(Wait.Shown, 0);

    // The object keeps what it found at its creation: a main window made later is not its own.
    NewMain(true);
    EXPECT_FALSE(Answer(Call(QStringLiteral("OleIsLogged"), {false, Empty, Empty})));
    ASSERT_TRUE(OLEObjectRef);
    EXPECT_EQ(OLEObjectRef->MainWindow(), nullptr);
}

TEST_F(AutomationTest, IsLoggedAsksForTheLogOnOnlyWhenTold)
{
    NewMain(false);
    const int before = DialogsShown;
    // First argument false: answer at once and show no dialog.
    EXPECT_FALSE(Answer(Call(QStringLiteral("OleIsLogged"), {false, Empty, Empty})));
    EXPECT_EQ(DialogsShown, before);

    // Asked to wait: the log-on dialog, given up.
    Answers.push_back({false, {}, {}});
    EXPECT_FALSE(Answer(Call(QStringLiteral("OleIsLogged"), {true, Empty, Empty})));
    EXPECT_EQ(DialogsShown, before + 1);

    // Again, and this time she logs on.
    Answers.push_back({true, QStringLiteral("anna@example.it"), QStringLiteral("pw-anna")});
    EXPECT_TRUE(Answer(Call(QStringLiteral("OleIsLogged"), {true, Empty, Empty})));
    EXPECT_EQ(DialogsShown, before + 2);
    EXPECT_TRUE(W->IsConnected());

    // Logged on: true at once, no dialog.
    EXPECT_TRUE(Answer(Call(QStringLiteral("OleIsLogged"), {true, Empty, Empty})));
    EXPECT_EQ(DialogsShown, before + 2);
}

TEST_F(AutomationTest, OpenLockSaveUnlockThroughTheDialogs)
{
    NewMain(true);
    TDMClientTVLO *s = W->Session();
    const QString remote = AnnaHome + QStringLiteral("offerta.doc");
    ASSERT_TRUE(s->UploadFile(remote, LocalFile(QStringLiteral("first"), "prima versione"), TipoFileOther,
                              QStringLiteral("bozza")));
    ResetSide();

    // The open dialog: the document picked in the personal folder.
    Script.Then([&](TDialogRibbon *D) {
        TWinExplorerTVLO *e = AsExplorer(D);
        e->LocatePath(AnnaHome);
        e->TblFile.Locate([](const TExplorerRow &R) { return R.FileName == QStringLiteral("offerta.doc"); });
        e->DBTvFileDblClick();
    });
    QDBusMessage r = Call(QStringLiteral("OleSelOpenFileName"),
                          {Empty, QStringLiteral("Apri"), Empty, Empty, Empty});
    ASSERT_TRUE(Answer(r));
    ASSERT_EQ(SecondResult(r), remote);

    // Open: the file downloaded where the caller said, its properties given back.
    const QString local = Local.filePath(QStringLiteral("offerta.doc"));
    r = Call(QStringLiteral("OleOpenFile"), {remote, local, Empty, Empty, Empty});
    ASSERT_TRUE(Answer(r)) << Boxes.Texts().join('|').toStdString();
    EXPECT_EQ(Contents(local), QByteArray("prima versione"));
    TFileProperties props;
    // The properties are reset before being read from the XML returned as the second result.
    InitFileProperties(props, QString());
    FilePropertiesFromXML(props, SecondResult(r));
    EXPECT_EQ(props.Info, QStringLiteral("bozza"));
    EXPECT_EQ(Wait.Texts.value(0), QStringLiteral("Apertura da @crewDrive: Inizializzazione ..."));

    EXPECT_TRUE(Answer(Call(QStringLiteral("OleLockFile"), {remote, Empty, Empty})));
    EXPECT_TRUE(s->LockedFiles().contains(remote));

    // The save dialog: a new name typed in the same folder.
    Script.Then([&](TDialogRibbon *D) {
        TWinExplorerTVLO *e = AsExplorer(D);
        e->EdNomeFile->setText(QStringLiteral("offerta2.doc"));
        e->BtnOk->click();
    });
    // The arguments are the current document, a caption, and ".doc" as the extension; the typed
    // name stays in the same folder.
    r = Call(QStringLiteral("OleSelSaveFileName"),
             {remote, QStringLiteral("Salva"), Empty, QStringLiteral(".doc"), Empty, Empty});
    ASSERT_TRUE(Answer(r));
    EXPECT_EQ(SecondResult(r), AnnaHome + QStringLiteral("offerta2.doc"));

    // Save: the changed local file goes back over the locked document, and the lock is let go.
    QFile f(local);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("seconda versione");
    f.close();
    EXPECT_TRUE(Answer(Call(QStringLiteral("OleSaveFile"),
                            {remote, local, TipoFileOther, QStringLiteral("finale"), Empty, Empty})))
        << Boxes.Texts().join('|').toStdString();
    EXPECT_TRUE(Answer(Call(QStringLiteral("OleUnLockFile"), {remote, Empty, Empty})));
    EXPECT_FALSE(s->LockedFiles().contains(remote));
    // The wait window came up twice, once for the open and once for the save; the dialogs, lock
    // and unlock show none.
    EXPECT_EQ(Wait.Shown, 2);
    EXPECT_FALSE(Wait.Visible);
    EXPECT_EQ(Script.Cancelled, 0);

    // A fresh download proves the save replaced both the content and the description.
    const QString back = Local.filePath(QStringLiteral("back.doc"));
    TFileProperties p2;
    InitFileProperties(p2, QString());
    ASSERT_TRUE(s->DownloadFile(remote, back, p2));
    EXPECT_EQ(Contents(back), QByteArray("seconda versione"));
    EXPECT_EQ(p2.Info, QStringLiteral("finale"));
}

TEST_F(AutomationTest, CancelledDialogsAndRefusedTransfers)
{
    NewMain(true);
    const QString proposal = AnnaHome + QStringLiteral("nulla.doc");

    Script.Then([&](TDialogRibbon *D) { AsExplorer(D)->BtnAnnulla->click(); });
    QDBusMessage r =
        Call(QStringLiteral("OleSelOpenFileName"), {proposal, QStringLiteral("Apri"), Empty, Empty, Empty});
    // A cancelled dialog returns false and gives the proposed name back unchanged as the second
    // result.
    EXPECT_FALSE(Answer(r));
    EXPECT_EQ(SecondResult(r), proposal);
    EXPECT_EQ(Script.Cancelled, 0);

    // An upload where she may not write: the call fails with the message, the wait window goes.
    const QString foreign = QStringLiteral("Tavelo:\\bruno@example.it\\x.doc");
    r = Call(QStringLiteral("OleSaveFile"),
             {foreign, LocalFile(QStringLiteral("x.doc"), "x"), TipoFileOther, Empty, Empty, Empty});
    EXPECT_EQ(r.type(), QDBusMessage::ErrorMessage);
    EXPECT_EQ(r.errorName(), OleErrorName);
    EXPECT_EQ(r.errorMessage(), QStringLiteral("Operazione interrotta!"));
    EXPECT_EQ(Wait.Shown, 1);
    EXPECT_FALSE(Wait.Visible);
    // The user is told the refusal once.
    EXPECT_EQ(Boxes.Boxes.size(), 1u) << Boxes.Texts().join('|').toStdString();

    // A local name that is not a full path means nothing to the client: refused, nothing moves.
    r = Call(QStringLiteral("OleOpenFile"), {proposal, QStringLiteral("relativo.doc"), Empty, Empty, Empty});
    EXPECT_EQ(r.type(), QDBusMessage::ErrorMessage);
    EXPECT_EQ(r.errorName(), OleErrorName);
    EXPECT_EQ(Wait.Shown, 1);
    EXPECT_FALSE(QFile::exists(QStringLiteral("relativo.doc")));
}

TEST_F(AutomationTest, SavesKeepToTheExplorersNameRule)
{
    // The program never makes a document that its explorer would refuse (nor could drag out).
    NewMain(true);
    TDMClientTVLO *s = W->Session();
    const QString local = LocalFile(QStringLiteral("nome.txt"), "contenuto");
    // An accented name, one with every reserved character, and one with just a colon: each gets
    // one box with InvalidFileNameText and no wait window.
    for (const QString &name : {QStringLiteral("perch\u00e9 citt\u00e0.txt"), QStringLiteral("a:b*c?\"<>|.txt"),
                                QStringLiteral("a:b.txt")}) {
        Boxes.Boxes.clear();
        ResetSide();
        const QString remote = AnnaHome + name;
        EXPECT_FALSE(Answer(Call(QStringLiteral("OleSaveFile"), {remote, local, TipoFileOther, Empty, Empty, Empty})))
            << name.toStdString();
        ASSERT_EQ(Boxes.Boxes.size(), 1u) << name.toStdString() << Boxes.Texts().join('|').toStdString();
        EXPECT_EQ(Boxes.Boxes[0].Text, InvalidFileNameText());
        EXPECT_EQ(Wait.Shown, 0);
        QString listing;
        ASSERT_TRUE(s->ListFolder(listing, QString()));
        // Anna's root listing contains no "txt", so none of the refused names was created.
        EXPECT_FALSE(listing.contains(QStringLiteral("txt"))) << name.toStdString();
    }
    // Names and folders that no name of the space can be are refused by the client with the
    // reason, not by the service.
    const QString dots = QStringLiteral("Il nome del file/directory non è valido.\r\".\" e \"..\" indicano una cartella, non un nome.");
    const QString tooLong = QStringLiteral("Il nome del file/directory non è valido.\rÈ lungo 256 caratteri: ne sono ammessi al massimo 255.");
    // "." and "..", as a name or as a folder, and 256 characters, as a name or as a folder, are
    // each refused with their own reason before any upload.
    const struct
    {
        QString Remote, Box;
    } refused[] = {
        {AnnaHome + QStringLiteral(".."), dots},
        {AnnaHome + QStringLiteral("."), dots},
        {AnnaHome + QString(256, QLatin1Char('n')), tooLong},
        {AnnaHome + QStringLiteral("..\\x.txt"), dots},
        {AnnaHome + QString(256, QLatin1Char('c')) + QStringLiteral("\\x.txt"), tooLong},
    };
    for (const auto &c : refused) {
        Boxes.Boxes.clear();
        ResetSide();
        EXPECT_FALSE(Answer(Call(QStringLiteral("OleSaveFile"), {c.Remote, local, TipoFileOther, Empty, Empty, Empty})));
        ASSERT_EQ(Boxes.Boxes.size(), 1u) << c.Remote.toStdString() << Boxes.Texts().join('|').toStdString();
        EXPECT_EQ(Boxes.Boxes[0].Text, c.Box) << c.Remote.toStdString();
        EXPECT_EQ(Wait.Shown, 0);
    }
    // A name of the rule's characters is saved, up to the longest.
    Boxes.Boxes.clear();
    // 251 letters plus ".txt" make 255 characters, exactly the limit, and the save succeeds.
    EXPECT_TRUE(Answer(Call(QStringLiteral("OleSaveFile"),
                            {AnnaHome + QString(251, QLatin1Char('n')) + QStringLiteral(".txt"), local, TipoFileOther,
                             Empty, Empty, Empty})))
        << Boxes.Texts().join('|').toStdString();
    Boxes.Boxes.clear();
    // Spaces, parentheses, hyphen and underscore are within the rule.
    EXPECT_TRUE(Answer(Call(QStringLiteral("OleSaveFile"),
                            {AnnaHome + QStringLiteral("a b (1)-x_y.txt"), local, TipoFileOther, Empty, Empty, Empty})))
        << Boxes.Texts().join('|').toStdString();
}

// An argument beyond any the interface takes is refused at once, before the object does
// anything with it, and the object goes on answering.
TEST_F(AutomationTest, AHugeArgumentIsRefusedAtOnce)
{
    NewMain(true);
    TDMClientTVLO *s = W->Session();
    // 4 Mi characters, placed as the path of OleLockFile or the second argument of
    // OleBringToFront. Each is refused with InvalidArgs and "troppo lungo", without a box or a
    // lock.
    const QString huge(4 * 1024 * 1024, QLatin1Char('x'));
    for (const QString &method : {QStringLiteral("OleLockFile"), QStringLiteral("OleBringToFront")}) {
        const QVariantList args = method == QLatin1String("OleLockFile") ? QVariantList{huge, Empty, Empty}
                                                                         : QVariantList{Empty, huge};
        const QDBusMessage r = Call(method, args);
        ASSERT_EQ(r.type(), QDBusMessage::ErrorMessage) << method.toStdString();
        EXPECT_EQ(r.errorName(), QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"));
        EXPECT_TRUE(r.errorMessage().contains(QStringLiteral("troppo lungo"))) << r.errorMessage().toStdString();
        EXPECT_TRUE(Boxes.Boxes.empty()) << Boxes.Texts().join('|').toStdString();
        EXPECT_TRUE(s->LockedFiles().isEmpty());
    }
    // The longest argument taken is served.
    EXPECT_FALSE(Answer(Call(QStringLiteral("OleLockFile"), {AnnaHome + QString(OleMaxArgumentLength - AnnaHome.size(),
                                                                                 QLatin1Char('y')),
                                                            Empty, Empty})));
    Boxes.Boxes.clear();
    EXPECT_TRUE(Answer(Call(QStringLiteral("OleCtrlInterfaceVersion"), {100, false, Empty, Empty})));
    // A Ping on the standard Peer interface shows the connection still answers after the refusals.
    const QDBusMessage ping = Call(Client, QDBusMessage::createMethodCall(OleServiceName, OleObjectPath,
                                                                         QStringLiteral("org.freedesktop.DBus.Peer"),
                                                                         QStringLiteral("Ping")));
    EXPECT_EQ(ping.type(), QDBusMessage::ReplyMessage) << ping.errorMessage().toStdString();
}

TEST_F(AutomationTest, IntrospectionNamesEveryArgument)
{
    // What a developer's tools show: each method's arguments and results by name, the answer
    // first.
    const auto interfaceOf = [](const QString &Xml) {
        QStringList methods;
        QXmlStreamReader r(Xml);
        bool inside = false;
        while (!r.atEnd()) {
            r.readNext();
            if (!r.isStartElement()) {
                if (r.isEndElement() && r.name() == QLatin1String("interface"))
                    inside = false;
                continue;
            }
            const auto a = r.attributes();
            if (r.name() == QLatin1String("interface"))
                inside = a.value(QLatin1String("name")) == OleInterfaceName;
            else if (inside && r.name() == QLatin1String("method"))
                methods << a.value(QLatin1String("name")).toString();
            else if (inside && r.name() == QLatin1String("arg"))
                methods.last() += QStringLiteral(" %1:%2:%3").arg(a.value(QLatin1String("direction")).toString(),
                                                                  a.value(QLatin1String("type")).toString(),
                                                                  a.value(QLatin1String("name")).toString());
        }
        return methods;
    };
    QDBusMessage m = QDBusMessage::createMethodCall(OleServiceName, OleObjectPath,
                                                    QStringLiteral("org.freedesktop.DBus.Introspectable"),
                                                    QStringLiteral("Introspect"));
    const QDBusMessage r = Call(Client, m);
    ASSERT_EQ(r.type(), QDBusMessage::ReplyMessage) << r.errorMessage().toStdString();
    const QStringList live = interfaceOf(r.arguments().value(0).toString());
    // The interface exposes 11 methods.
    ASSERT_EQ(live.size(), 11);
    for (const QString &method : live) {
        // ":" followed by a space or the end marks an argument with no name.
        EXPECT_FALSE(method.contains(QRegularExpression(QStringLiteral(":( |$)")))) << method.toStdString();
        EXPECT_TRUE(method.contains(QStringLiteral(" out:b:aResult"))) << method.toStdString();
    }
    EXPECT_TRUE(live.contains(QStringLiteral(
        "OleOpenFile in:s:aRemoteFileName in:s:aLocalFileName in:s:aFileProperties in:s:aParams in:s:aAppInfo "
        "out:b:aResult out:s:aFilePropertiesOut")))
        << live.join('\n').toStdString();
}

TEST_F(AutomationTest, OpenWhenTheServiceRefusesTheOperation)
{
    NewMain(true);
    TDMClientTVLO *s = W->Session();
    const QString remote = AnnaHome + QStringLiteral("a.doc");
    ASSERT_TRUE(s->UploadFile(remote, LocalFile(QStringLiteral("a"), "a"), TipoFileOther, QString()));
    // The service no longer knows her session: the operation check says no.
    ASSERT_TRUE(s->LogOff());
    Boxes.Boxes.clear();
    ResetSide();

    const QString local = Local.filePath(QStringLiteral("a.doc"));
    TFileProperties props;
    InitFileProperties(props, QStringLiteral("a.doc"));
    props.Info = QStringLiteral("del chiamante");
    // On failure, the caller's properties come back unchanged as the second result, and no local
    // file is written.
    const QString given = FilePropertiesToXML(props);
    QDBusMessage r = Call(QStringLiteral("OleOpenFile"), {remote, local, given, Empty, Empty});
    EXPECT_FALSE(Answer(r));
    EXPECT_EQ(SecondResult(r), given);
    EXPECT_FALSE(QFile::exists(local));
    EXPECT_EQ(Wait.Shown, 1);
    EXPECT_FALSE(Wait.Visible);

    // Nor does the workspace open while logged off; the client is brought back to the front.
    W->showMinimized();
    // Even a failing workspace call restores the minimized window.
    EXPECT_FALSE(Answer(Call(QStringLiteral("OleEsploraWorkSpace"), {Empty, Empty})));
    EXPECT_FALSE(W->isMinimized());
}

TEST_F(AutomationTest, EachClientHasItsObjectAndTheFirstStays)
{
    NewMain(false);
    // Each connection gets an object of its own. OLEObjectRef stays on the first one created, so
    // the second client's call adds a second object without moving it.
    QDBusConnection second = Bus.Connect(QStringLiteral("automation-client-2"));
    ASSERT_TRUE(Answer(Call(QStringLiteral("OleBringToFront"), {Empty, Empty})));
    ASSERT_TRUE(OLEObjectRef);
    const TOLETavelo *first = OLEObjectRef.get();
    EXPECT_EQ(OLEObjectRef->MainWindow(), W);
    EXPECT_TRUE(Answer(Call(second, QStringLiteral("OleServiziTavelo"), {Empty, Empty})));
    EXPECT_EQ(Server->ObjectCount(), 2);
    EXPECT_EQ(OLEObjectRef.get(), first);

    // The first client leaves: its object goes from the factory, the reference keeps it.
    Client = QDBusConnection(QString());
    Bus.Disconnect(QStringLiteral("automation-client"));
    EXPECT_TRUE(WaitUntil([&] { return Server->ObjectCount() == 1; }));
    EXPECT_EQ(OLEObjectRef.get(), first);
    // After the factory drops it, the reference is the object's only owner, and releasing it
    // destroys the object.
    EXPECT_EQ(OLEObjectRef.use_count(), 1);
    ReleaseOLEObjectRef();
    EXPECT_FALSE(OLEObjectRef);
}

TEST_F(AutomationTest, CallersOfAnotherUserAreRefused)
{
    NewMain(true);
    // A uid other than this process's, so every caller is refused with AccessDenied; no object is
    // created and nothing is locked.
    Server->AllowedUid = uint(::getuid()) + 1;
    for (const QString &method : {QStringLiteral("OleIsLogged"), QStringLiteral("OleLockFile")}) {
        const QVariantList args = method == QStringLiteral("OleIsLogged")
                                      ? QVariantList{true, Empty, Empty}
                                      : QVariantList{AnnaHome + QStringLiteral("a.doc"), Empty, Empty};
        const QDBusMessage r = Call(method, args);
        EXPECT_EQ(r.type(), QDBusMessage::ErrorMessage) << method.toStdString();
        EXPECT_EQ(r.errorName(), QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"));
    }
    EXPECT_EQ(Server->ObjectCount(), 0);
    EXPECT_FALSE(OLEObjectRef);
    EXPECT_TRUE(W->Session()->LockedFiles().isEmpty());
}

TEST_F(AutomationTest, TheProgramsFactoryOnTheSessionBus)
{
    // The program's own registration: the activation file, the name on the bus, and the main
    // window's release of the reference.
    qputenv("DBUS_SESSION_BUS_ADDRESS", Bus.Address.toUtf8());
    TWinMain::DefaultParts() = TMainWindowParts{};
    Server.reset();
    // a file left by a program elsewhere is brought up to date
    const QString file = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                         QStringLiteral("/dbus-1/services/it.quisma.Tavelo.service");
    QDir().mkpath(QFileInfo(file).absolutePath());
    {
        QFile stale(file);
        ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
        // A service file left with another Exec path must be rewritten to this executable's text.
        stale.write("[D-BUS Service]\nName=it.quisma.Tavelo\nExec=/altrove/tavelo\n");
    }
    RegisterOLEFactory();
    ASSERT_TRUE(TWinMain::DefaultParts().ReleaseAutomation);
    EXPECT_EQ(QString::fromUtf8(Contents(file)), OleServiceFileText(QCoreApplication::applicationFilePath()));
    EXPECT_TRUE(Client.interface()->isServiceRegistered(OleServiceName).value());

    NewMain(false);
    EXPECT_TRUE(Answer(Call(QStringLiteral("OleBringToFront"), {Empty, Empty})));
    ASSERT_TRUE(OLEObjectRef);
    // The main window's release hook drops the automation object's reference.
    W->Parts.ReleaseAutomation();
    EXPECT_FALSE(OLEObjectRef);
}

} // namespace
