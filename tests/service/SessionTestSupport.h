// What the tests and benchmarks of the session share: the window side scripted and recorded
// (message boxes, browser, wait window, log-on dialog, terms, stored credentials, sounds), put
// in place and taken back by TSessionScaffold, and a program module with one session.
//
// The recorders need no test framework, so that a benchmark can use them; the test fixture
// SessionFixture follows below unless SESSIONTEST_RECORDERS_ONLY is defined before this header.
#pragma once

#include <QString>
#include <QStringList>
#include <deque>
#include <memory>
#include <vector>

#include "DMProgramma.h"
#include "DM_ClientTVLO.h"
#include "MessageBox.h"
#include "RegistryDefault.h"
#include "TVLHubClient.h"
#include "TipiTVLO.h"
#include "UrlOpener.h"

namespace servicetest {

struct TBox
{
    QString Text, Caption;
    unsigned Flags;
};

// Message boxes recorded and answered from a script; Answer once the script is used up.
class TScriptedBoxes : public IMessageBoxPresenter
{
public:
    int ShowMessage(const QString &Text, const QString &Caption, unsigned Flags) override
    {
        Boxes.push_back({Text, Caption, Flags});
        if (OnShow)
            OnShow();
        if (Answers.empty())
            return Answer;
        const int a = Answers.front();
        Answers.pop_front();
        return a;
    }
    QStringList Texts() const
    {
        QStringList t;
        for (const TBox &b : Boxes)
            t << b.Text;
        return t;
    }
    std::vector<TBox> Boxes;
    std::deque<int> Answers;
    int Answer = IDOK;
    std::function<void()> OnShow; // runs while a box shows
};

// The addresses the program would open in the browser; none is opened.
class TRecordingOpener : public IUrlOpener
{
public:
    bool OpenUrl(const QString &Url) override
    {
        Urls << Url;
        return true;
    }
    QStringList Urls;
};

// The wait window's texts ("caption: message" when shown, then each new message); nothing is shown.
class TRecordingWaitSide : public IPrgWindowSide
{
public:
    void ShowWait(const QString &Caption, const QString &Message, int, int) override
    {
        Texts << Caption + QStringLiteral(": ") + Message;
        ++Shown;
        Visible = true;
    }
    void UpdateWaitMessage(const QString &Message) override { Texts << Message; }
    void HideWait() override
    {
        ++Hidden;
        Visible = false;
    }
    QObject *FocusedWindow() override { return nullptr; }
    void RestoreFocus(QObject *) override {}
    QStringList Texts;
    int Shown = 0, Hidden = 0;
    // Whether the window would be showing now.
    bool Visible = false;
};

// One closing of the log-on dialog: OK with what was typed, or cancelled.
struct TDialogAnswer
{
    bool Ok;
    QString User, Password;
};

// The window side of a session under test. Install points the media hub at HubPort, stores Key
// as the integrity key and puts the recorders and the scripted session windows in place:
// - the log-on dialog records "user/password" it was opened with and takes the next of
//   Answers (cancelled once they are used up);
// - the terms record their address and are accepted while AcceptTerms;
// - the stored credentials are StoredUser and StoredPassword;
// - the sounds played are recorded by file name.
// Uninstall (also on destruction) drops the session and the program module, then gives back
// what was there before.
class TSessionScaffold
{
public:
    TSessionScaffold() = default;
    TSessionScaffold(const TSessionScaffold &) = delete;
    TSessionScaffold &operator=(const TSessionScaffold &) = delete;
    ~TSessionScaffold() { Uninstall(); }

    void Install(quint16 HubPort, const QString &Key)
    {
        SetTVLHubAddress(QStringLiteral("127.0.0.1"), HubPort);
        RegWriteString(HKEY_CURRENT_USER, KeyTaveloVersion, QStringLiteral("ChiaveIntegrita"), Key);
        FOldBoxes = SetMessageBoxPresenter(&Boxes);
        FOldOpener = SetUrlOpener(&Opener);
        FOldSide = SetPrgWindowSide(&Side);
        FOldWindows = SessionWindows();
        FInstalled = true;
        TSessionWindows &w = SessionWindows();
        w = TSessionWindows{};
        w.LogOnDialog = [this](TDMPrg *, int, QString &User, QString &Password) {
            ++DialogsShown;
            DialogShownWith << User + QStringLiteral("/") + Password;
            if (Answers.empty())
                return false;
            const TDialogAnswer a = Answers.front();
            Answers.pop_front();
            if (a.Ok) {
                User = a.User;
                Password = a.Password;
            }
            return a.Ok;
        };
        w.ShowTermsAndAccept = [this](const QString &Url) {
            TermsShown << Url;
            return AcceptTerms;
        };
        w.LoadLogOnInfo = [this](QString &User, QString &Password) {
            User = StoredUser;
            Password = StoredPassword;
        };
        w.PlayRingSound = [this](const QString &Wav) { Sounds << Wav.section(QLatin1Char('/'), -1); };
    }

    void Uninstall()
    {
        Session.reset();
        Prg.reset();
        if (!FInstalled)
            return;
        FInstalled = false;
        SessionWindows() = FOldWindows;
        SetMessageBoxPresenter(FOldBoxes);
        SetUrlOpener(FOldOpener);
        SetPrgWindowSide(FOldSide);
    }

    static QString SessionBaseUrl(quint16 Port) { return QStringLiteral("http://127.0.0.1:%1/Tavelo/SOAP").arg(Port); }

    // A program module without parent and a session of it to BaseUrl.
    void CreateSession(const QString &BaseUrl, ITvlEventHandler *Events = nullptr)
    {
        Prg = std::make_unique<TDMPrg>(nullptr);
        Session = std::make_unique<TDMClientTVLO>(Prg.get(), BaseUrl, TDMPrg::ProgramAppInfo(), Events);
    }

    TScriptedBoxes Boxes;
    TRecordingOpener Opener;
    TRecordingWaitSide Side;
    std::deque<TDialogAnswer> Answers;
    QStringList DialogShownWith, TermsShown, Sounds;
    int DialogsShown = 0;
    bool AcceptTerms = true;
    QString StoredUser, StoredPassword;
    std::unique_ptr<TDMPrg> Prg;
    std::unique_ptr<TDMClientTVLO> Session;

private:
    bool FInstalled = false;
    IMessageBoxPresenter *FOldBoxes = nullptr;
    IUrlOpener *FOldOpener = nullptr;
    IPrgWindowSide *FOldSide = nullptr;
    TSessionWindows FOldWindows;
};

} // namespace servicetest

#ifndef SESSIONTEST_RECORDERS_ONLY

#include <QFile>
#include <QThread>

#include "ServiceTestSupport.h"

namespace servicetest {

// The stand-in service with the accounts of AddAccounts, started by SetUpService, and the
// scaffold installed against it. Tests that need a session make it in an override of
// SetUpService (or call CreateSession); TearDown drops it before the service stops. With
// StoreServerUrl set before SetUp, the service's address is also stored where the program
// module looks for its server ("URLServerTVLO").
class SessionFixture : public ServiceFixture, protected TSessionScaffold
{
protected:
    void SetUp() override
    {
        ServiceFixture::SetUp();
        if (HasFailure())
            return;
        AddAccounts();
        if (HasFailure())
            return;
        SetUpService();
    }

    // Anna, a user of the general kind.
    virtual void AddAccounts()
    {
        Anna = AddUser(QStringLiteral("anna@example.it"), QStringLiteral("pw-anna"), atUtenteGenerico,
                       QStringLiteral("Anna"));
    }

    virtual void SetUpService()
    {
        StartService();
        if (HasFailure())
            return;
        Install(Service->HubPort(), TestKey);
        if (StoreServerUrl)
            RegWriteString(HKEY_CURRENT_USER, KeyTaveloVersion, QStringLiteral("URLServerTVLO"), BaseUrl());
    }

    void TearDown() override
    {
        Prgs.clear();
        Uninstall();
        ServiceFixture::TearDown();
    }

    QString BaseUrl() const { return SessionBaseUrl(Service->Port()); }

    void CreateSession(ITvlEventHandler *Events = nullptr) { TSessionScaffold::CreateSession(BaseUrl(), Events); }

    // Anna, Bruno and Carla (the first Count of them), users of the general kind with the
    // passwords "pw-anna", "pw-bruno" and "pw-carla".
    void AddPeople(int Count)
    {
        static const char *const people[][3] = {{"anna@example.it", "pw-anna", "Anna"},
                                                {"bruno@example.it", "pw-bruno", "Bruno"},
                                                {"carla@example.it", "pw-carla", "Carla"}};
        for (int i = 0; i < Count && i < 3; ++i) {
            const TServiceAccount a = AddUser(QString::fromUtf8(people[i][0]), QString::fromUtf8(people[i][1]),
                                              atUtenteGenerico, QString::fromUtf8(people[i][2]));
            if (i == 0)
                Anna = a;
        }
    }

    // A session of its own for User, in a program module of its own (kept in Prgs), logged on.
    std::unique_ptr<TDMClientTVLO> LoggedOn(const QString &User, const QString &Password)
    {
        Prgs.push_back(std::make_unique<TDMPrg>(nullptr));
        auto s = std::make_unique<TDMClientTVLO>(Prgs.back().get(), BaseUrl(), TDMPrg::ProgramAppInfo(), nullptr);
        EXPECT_TRUE(s->LogOn(User, Password, false, QString())) << Boxes.Texts().join('|').toStdString();
        return s;
    }

    // A program module as the program makes it, without tray icon and hints, and its session
    // to the service made (not logged on).
    std::unique_ptr<TDMPrg> NewProgram()
    {
        auto prg = std::make_unique<TDMPrg>(nullptr);
        prg->Parts.CreateTrayIcon = nullptr;
        prg->Parts.CreateHintManager = nullptr;
        prg->Parts.CreateSession = [](TDMPrg &Prg, const QString &Url, const TAppInfoTVLO_OLD &App,
                                      ITvlEventHandler *Events) -> std::unique_ptr<IPrgSession> {
            return std::make_unique<TDMClientTVLO>(&Prg, Url, App, Events);
        };
        prg->DataModuleCreate();
        return prg;
    }

    TServiceAccount Anna;
    bool StoreServerUrl = false;
    // The program modules of the sessions made by LoggedOn; a test drops its sessions first.
    std::vector<std::unique_ptr<TDMPrg>> Prgs;
};

// Users with sessions of their own (A, B, C, made by LoggedOn), a local folder for the files
// they send, and the steps that set up what they share. TearDown drops the sessions first.
class UserSessionsFixture : public SessionFixture
{
protected:
    // The first People of Anna, Bruno and Carla.
    void AddAccounts() override { AddPeople(People); }

    // Anna logged on in A; WithBruno also Bruno in B, and the two are contacts.
    void SetUpService() override
    {
        SessionFixture::SetUpService();
        if (HasFailure())
            return;
        ASSERT_TRUE(Local.isValid());
        A = LoggedOn(QStringLiteral("anna@example.it"), QStringLiteral("pw-anna"));
        if (!WithBruno)
            return;
        B = LoggedOn(QStringLiteral("bruno@example.it"), QStringLiteral("pw-bruno"));
        ASSERT_NO_FATAL_FAILURE(MakeContacts(*A, *B));
    }

    void TearDown() override
    {
        A.reset();
        B.reset();
        C.reset();
        SessionFixture::TearDown();
    }

    // The file Name in the local folder, written with Content unless that is null.
    QString LocalFile(const QString &Name, const QByteArray &Content = QByteArray())
    {
        const QString path = Local.filePath(Name);
        if (!Content.isNull()) {
            QFile f(path);
            EXPECT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(Content);
        }
        return path;
    }

    // A file of Size bytes sent by S to Remote, as a file of that kind; UploadPauseMs before
    // each, so that the files' dates differ.
    void Upload(TDMClientTVLO &S, const QString &Remote, int Size = 100, int Kind = TipoFileOther)
    {
        const QString local = Local.filePath(QStringLiteral("up%1").arg(++FUploads));
        QFile f(local);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(Size, 'x'));
        f.close();
        if (UploadPauseMs > 0)
            QThread::msleep(UploadPauseMs);
        ASSERT_TRUE(S.UploadFile(Remote, local, Kind, QString())) << Remote.toStdString();
    }

    // The folders made by S, one after the other.
    static void MakeFolders(TDMClientTVLO &S, const QStringList &Paths)
    {
        for (const QString &p : Paths)
            ASSERT_TRUE(S.MakeDirectory(p)) << p.toStdString();
    }

    // X and Y invite each other, so both are contacts.
    static void MakeContacts(TDMClientTVLO &X, TDMClientTVLO &Y)
    {
        ASSERT_TRUE(X.AddContact(Y.AuthInfo().NomeUtente, QString()));
        ASSERT_TRUE(Y.RefreshContacts());
        ASSERT_TRUE(Y.AddContact(X.AuthInfo().NomeUtente, QString()));
        ASSERT_TRUE(X.RefreshContacts());
    }

    // S's Folder shared with User for reading.
    static void ShareForReading(TDMClientTVLO &S, const QString &Folder, const QString &User)
    {
        TSharedInfo shared;
        InitSharedInfo(shared, Folder);
        ASSERT_TRUE(S.ExchangeSharing(shared, aiLoad));
        shared.IsShared = true;
        AddReadUser(shared, User);
        ASSERT_TRUE(S.ExchangeSharing(shared, aiSave));
    }

    QTemporaryDir Local;
    std::unique_ptr<TDMClientTVLO> A, B, C;
    int People = 3;
    bool WithBruno = false;
    int UploadPauseMs = 0;

private:
    int FUploads = 0;
};

// Anna in a program module of her own as the program makes it (PrgA, her session A) and Bruno
// on the scaffold's session, both logged on, among the first People of Anna, Bruno and Carla.
class AnnaProgramFixture : public SessionFixture
{
protected:
    AnnaProgramFixture() { StoreServerUrl = true; }

    void AddAccounts() override { AddPeople(People); }

    void SetUpService() override
    {
        SessionFixture::SetUpService();
        if (HasFailure())
            return;
        PrgA = NewProgram();
        A = dynamic_cast<TDMClientTVLO *>(PrgA->Session());
        ASSERT_TRUE(A);
        ASSERT_TRUE(A->LogOn(QStringLiteral("anna@example.it"), QStringLiteral("pw-anna"), false, QString()))
            << Boxes.Texts().join('|').toStdString();
        CreateSession();
        ASSERT_TRUE(Session->LogOn(QStringLiteral("bruno@example.it"), QStringLiteral("pw-bruno"), false, QString()));
        Boxes.Boxes.clear();
    }

    void TearDown() override
    {
        A = nullptr;
        PrgA.reset();
        SessionFixture::TearDown();
    }

    std::unique_ptr<TDMPrg> PrgA;
    TDMClientTVLO *A = nullptr;
    int People = 2;
};

} // namespace servicetest

#endif
