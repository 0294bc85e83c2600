// What the widget tests share: the windows that are up, scripted answers to modal windows, the
// balloons, and a fixture with the main window on the real session against the stand-in
// service (the media library scripted unless told otherwise).
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMouseEvent>
#include <QList>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "DlgBallon.h"
#include "DlgWorkGroupAddUser.h"
#include "HintManagment.h"
#include "HtmlLabel.h"
#include "SessionTestSupport.h"
#include "TVLClient.h"
#include "TVLWrapper.h"
#include "VsButton.h"
#include "WExplorerTVLO.h"
#include "WMain.h"
#include "core/FakeTVLClient.h"

namespace guitest {

using namespace servicetest;

// The visible top-level windows of that kind, in the order Qt lists them.
template <class TWindow>
QList<TWindow *> VisibleWindows()
{
    QList<TWindow *> found;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *t = qobject_cast<TWindow *>(w); t && t->isVisible())
            found << t;
    return found;
}

// Runs Action on the last visible window of that kind once one shows (looked for every 20 ms).
template <class TWindow>
void WhenShown(std::function<void(TWindow *)> Action)
{
    auto *timer = new QTimer(qApp);
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, qApp, [timer, Action] {
        const QList<TWindow *> shown = VisibleWindows<TWindow>();
        if (shown.isEmpty())
            return;
        timer->stop();
        timer->deleteLater();
        Action(shown.constLast());
    });
    timer->start();
}

// Acts on the modal windows as they come: each step runs once on the modal window on screen
// (a window still loading its listing is left alone). A modal window left without steps for
// long is cancelled, so that a wrong flow fails instead of hanging.
class TModalScript : public QObject
{
public:
    using TStep = std::function<void(TDialogRibbon *Window)>;

    TModalScript()
    {
        connect(&FTimer, &QTimer::timeout, this, [this] { Tick(); });
        FTimer.start(5);
    }
    void Then(TStep Step) { Steps.push_back(std::move(Step)); }

    std::deque<TStep> Steps;
    int Cancelled = 0;

private:
    void Tick()
    {
        TDialogRibbon *modal = nullptr;
        for (QWidget *w : QApplication::topLevelWidgets()) {
            auto *d = qobject_cast<TDialogRibbon *>(w);
            if (!d || !d->isVisible() || !d->InModalLoop() || d->ModalResult() != mrNone)
                continue;
            if (auto *e = qobject_cast<TWinExplorerTVLO *>(d); e && e->Loading())
                continue;
            modal = d;
        }
        if (!modal) {
            FIdle.invalidate();
            return;
        }
        if (!Steps.empty()) {
            FIdle.invalidate();
            TStep step = std::move(Steps.front());
            Steps.pop_front();
            step(modal);
            return;
        }
        if (!FIdle.isValid())
            FIdle.start();
        else if (FIdle.elapsed() > 5000) {
            ++Cancelled;
            modal->SetModalResult(mrCancel);
        }
    }
    QTimer FTimer;
    QElapsedTimer FIdle;
};

inline TWinExplorerTVLO *AsExplorer(TDialogRibbon *W)
{
    auto *e = qobject_cast<TWinExplorerTVLO *>(W);
    EXPECT_NE(e, nullptr);
    return e;
}

// Every window of that kind that runs modally is handed once to OnShown, looked for every
// 10 ms from the watcher's making to its end.
template <class TForm>
class TModalWatcher
{
public:
    explicit TModalWatcher(std::function<void(TForm *)> OnShown) : FOnShown(std::move(OnShown))
    {
        QObject::connect(&FTimer, &QTimer::timeout, [this] { Look(); });
        FTimer.start(10);
    }

private:
    void Look()
    {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            auto *form = qobject_cast<TForm *>(w);
            if (!form || !form->InModalLoop() || !form->isVisible() || FAnswered.contains(form))
                continue;
            FAnswered << form;
            FOnShown(form);
        }
    }

    std::function<void(TForm *)> FOnShown;
    QTimer FTimer;
    QList<QPointer<TForm>> FAnswered;
};

// One answer to the add-contact dialog: what is typed (nothing: left as shown), then OK or cancel.
struct TAddUserAnswer
{
    bool Ok;
    std::optional<QString> Email;
    std::optional<QString> Alias;
};

// The add-contact dialog answered with the next answer of Script (cancelled once it is used up).
inline void AnswerAddUser(TDialogWorkGroupAddUser *Dlg, std::deque<TAddUserAnswer> &Script)
{
    TAddUserAnswer a{false, {}, {}};
    if (!Script.empty()) {
        a = Script.front();
        Script.pop_front();
    }
    if (a.Email)
        Dlg->EdUserName->setText(*a.Email);
    if (a.Alias)
        Dlg->EdAlias->setText(*a.Alias);
    (a.Ok ? Dlg->BtnOk : Dlg->BtnAnnulla)->click();
}

// Every balloon closed, and the events of their closing handled.
inline void CloseBalloons()
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *b = qobject_cast<TDialogBallon *>(w))
            CloseBalloon(b);
    QCoreApplication::processEvents();
}

// A point of the transcript's view over the link to Target, found as the mouse would: moving
// over the view until the transcript reports that link under the pointer.
inline std::optional<QPoint> PointOverLink(THtmlTranscript *Transcript, const QString &Target)
{
    QWidget *view = Transcript->viewport();
    QString hovered;
    const auto link = QObject::connect(Transcript, &THtmlTranscript::linkHovered, [&](const QString &T) { hovered = T; });
    std::optional<QPoint> found;
    for (int y = 2; y < view->height() && !found; y += 3)
        for (int x = 2; x < view->width() && !found; x += 3) {
            const QPointF p(x, y);
            QMouseEvent move(QEvent::MouseMove, p, view->mapToGlobal(p), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
            QApplication::sendEvent(view, &move);
            if (hovered == Target)
                found = QPoint(x, y);
        }
    QObject::disconnect(link);
    return found;
}

// A left click at a point of the widget, as the window system hands it over.
inline void ClickAt(QWidget *Widget, QPoint At)
{
    for (QEvent::Type t : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        QMouseEvent e(t, QPointF(At), Widget->mapToGlobal(QPointF(At)), Qt::LeftButton,
                      t == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(Widget, &e);
    }
}

// The two ways a person closes the main window: "Chiudi" (also what SIGTERM does) and the
// window manager's close.
struct TMainClose
{
    const char *Name;
    std::function<void(TWinMain *)> Close;
};
inline const std::vector<TMainClose> &MainCloses()
{
    static const std::vector<TMainClose> closes{{"Chiudi", [](TWinMain *M) { M->actCloseApplication->trigger(); }},
                                                {"window manager", [](TWinMain *M) { M->close(); }}};
    return closes;
}

// Runs the program's loop with Close done to Main once it runs, as the program does; false
// when the loop did not end by itself (it is ended after a last-resort wait).
inline bool LoopEndsWith(TWinMain *Main, const TMainClose &Close)
{
    QTimer::singleShot(0, Main, [Main, &Close] { Close.Close(Main); });
    bool timedOut = false;
    QTimer fallback;
    fallback.setSingleShot(true);
    QObject::connect(&fallback, &QTimer::timeout, [&timedOut] {
        timedOut = true;
        QCoreApplication::exit(1);
    });
    fallback.start(30000);
    return QCoreApplication::exec() == 0 && !timedOut;
}

// The main window (of kind TWindow, made by NewMain or by a test) on the real session, with
// the program's parts replaced for the test and given back by TearDown: no tray icon, hints
// only WithHints, the main window's parts empty but for what RegisterWindows adds. Unless
// RealLibrary, the media library is scripted (Lib, the latest one made) and logs on as OwnNick.
// The program starts without logging on by itself; the service's address is stored.
template <class TWindow = TWinMain>
class MainWindowFixture : public SessionFixture
{
protected:
    MainWindowFixture() { StoreServerUrl = true; }

    void SetUpService() override
    {
        SessionFixture::SetUpService();
        if (HasFailure())
            return;
        ReplaceParts();
        if (!ConnectAtSetUp)
            return;
        NewMainConnected();
        if (HasFatalFailure())
            return;
        Connected();
    }

    void ReplaceParts()
    {
        SetStartMode(tpNoAutLogon);
        if (InstantBalloons)
            FOldStep = SetBalloonSlideStepMs(0);
        FOldPrgParts = TDMPrg::DefaultParts();
        TDMPrg::DefaultParts().CreateTrayIcon = nullptr;
        if (WithHints)
            RegisterHintManager(TDMPrg::DefaultParts());
        else
            TDMPrg::DefaultParts().CreateHintManager = nullptr;
        TDMPrg::DefaultParts().CreateSession = [](TDMPrg &Prg, const QString &BaseURL, const TAppInfoTVLO_OLD &App,
                                                  ITvlEventHandler *Events) -> std::unique_ptr<IPrgSession> {
            return std::make_unique<TDMClientTVLO>(&Prg, BaseURL, App, Events);
        };
        FOldMainParts = TWinMain::DefaultParts();
        TWinMain::DefaultParts() = TMainWindowParts{};
        RegisterWindows(TWinMain::DefaultParts());
        FPartsReplaced = true;
        if (!RealLibrary) {
            FLibraryScripted = true;
            SetTVLClientFactory([this] {
                auto lib = std::make_unique<FakeTVLClient>();
                TCrewLiveUser own;
                InitCrewLiveUser(own);
                own.user_id = 7;
                own.status = 1;
                own.nickname = OwnNick;
                own.quisma_id = 1;
                own.quisma_username = QStringLiteral("anna@example.it");
                lib->Script("Login", true, CrewLiveUserToXML(own, true));
                Lib = lib.get();
                return lib;
            });
        }
    }

    void TearDown() override
    {
        if (InstantBalloons)
            CloseBalloons();
        if (W)
            TWinSuperForm::Free(W);
        W = nullptr;
        if (FLibraryScripted)
            SetTVLClientFactory(nullptr);
        FLibraryScripted = false;
        if (FPartsReplaced) {
            RestoreWindows();
            TWinMain::DefaultParts() = FOldMainParts;
            TDMPrg::DefaultParts() = FOldPrgParts;
            if (InstantBalloons)
                SetBalloonSlideStepMs(FOldStep);
        }
        FPartsReplaced = false;
        SessionFixture::TearDown();
    }

    // The windows of the test put in the main window's parts; RestoreWindows gives back what
    // RegisterWindows put in place elsewhere.
    virtual void RegisterWindows(TMainWindowParts &) {}
    virtual void RestoreWindows() {}
    // With ConnectAtSetUp, what follows the log-on of the set-up.
    virtual void Connected() {}

    // The main window's contact picker answers PickAnswer (cancelled while it is empty) and
    // records the modes it is opened with in Picks.
    void ScriptContactPicker(TMainWindowParts &Parts)
    {
        Parts.PickContact = [this](TWinMain &, int Mode, QString &Email) {
            Picks << Mode;
            Email = PickAnswer;
            return !PickAnswer.isEmpty();
        };
    }

    static void SetStartMode(TStartParamet Mode)
    {
        RegistryWriteString(HKEY_CURRENT_USER, KeyTaveloVersion, QStringLiteral("Parameters"),
                            QStringLiteral("<Tavelo PARLOGON=\"%1\"/>").arg(int(Mode)));
    }

    TWindow *NewMain()
    {
        W = TWinSuperForm::New<TWindow>();
        return W;
    }

    // Logs on through the status line's connect link, the log-on dialog answered with these.
    void ConnectAs(const QString &Email, const QString &Password)
    {
        Answers.push_back(TDialogAnswer{true, Email, Password});
        emit W->HLblInfoUtente->linkActivated(QStringLiteral("LNK_CONNETTI"));
        ASSERT_TRUE(W->IsConnected()) << Boxes.Texts().join('|').toStdString();
    }
    // A new main window, logged on as Anna.
    void NewMainConnected()
    {
        NewMain();
        ConnectAs(QStringLiteral("anna@example.it"), QStringLiteral("pw-anna"));
    }

    // The texts of the balloons that are up.
    static QStringList BalloonTexts()
    {
        QStringList list;
        for (TDialogBallon *b : VisibleWindows<TDialogBallon>())
            list << b->HTMLMsg->HTMLText();
        return list;
    }

    QString OwnNick = QStringLiteral("Anna");
    bool RealLibrary = false;
    bool WithHints = false;
    // Balloons without their slide, and closed at the end.
    bool InstantBalloons = false;
    // The set-up ends with a new main window logged on as Anna.
    bool ConnectAtSetUp = false;
    FakeTVLClient *Lib = nullptr;
    TWindow *W = nullptr;
    QList<int> Picks;
    QString PickAnswer;

private:
    TPrgParts FOldPrgParts;
    TMainWindowParts FOldMainParts;
    bool FPartsReplaced = false;
    bool FLibraryScripted = false;
    int FOldStep = 5;
};

} // namespace guitest
