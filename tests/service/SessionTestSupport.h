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
    }
    void UpdateWaitMessage(const QString &Message) override { Texts << Message; }
    void HideWait() override { ++Hidden; }
    QObject *FocusedWindow() override { return nullptr; }
    void RestoreFocus(QObject *) override {}
    QStringList Texts;
    int Shown = 0, Hidden = 0;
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
        Uninstall();
        ServiceFixture::TearDown();
    }

    QString BaseUrl() const { return SessionBaseUrl(Service->Port()); }

    void CreateSession(ITvlEventHandler *Events = nullptr) { TSessionScaffold::CreateSession(BaseUrl(), Events); }

    TServiceAccount Anna;
    bool StoreServerUrl = false;
};

} // namespace servicetest

#endif
