// The program's main block: the two gates (the movie host's version, one running instance per
// user profile), then the units' start-up, the main window and the message loop, and after it
// the units' finalizations in reverse order.
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>
#include <csignal>

#include "BarHitTest.h"
#include "DMProgramma.h"
#include "DM_ClientTVLO.h"
#include "DSServer.h"
#include "DlgOperatoreQuisma.h"
#include "DlgOptions.h"
#include "DlgUpdateFlashPlayer.h"
#include "HintManagment.h"
#include "KwDragDrop.h"
#include "PartFiles.h"
#include "QtTranslations.h"
#include "QuitSignals.h"
#include "RegistryDefault.h"
#include "SingleInstance.h"
#include "Tavelo_OLEObject.h"
#include "TVLHubClient.h"
#include "VncViewerMovie.h"
#include "WConnetti.h"
#include "WMain.h"
#include "WMessages.h"
#include "WRemoteDesktop.h"
#include "WSharedDesktop.h"
#include "WTrayIcon.h"
#include "WVideoCall.h"
#include "WWorkGroup.h"
#include "WExplorerTVLO.h"
#include "WWorkSpace.h"
#include "XMLDragDrop.h"

namespace {

// With TAVELO_STARTUP_TRACE set to a file name, the program appends "window MS" once its main
// window is on screen and "logon MS" once the session is connected, counted from the start of
// the process's main block (the start-up benchmark reads them).
class TStartupTrace : public QObject
{
public:
    TStartupTrace()
    {
        FFile = qEnvironmentVariable("TAVELO_STARTUP_TRACE");
        FClock.start();
    }
    bool Enabled() const { return !FFile.isEmpty(); }
    void Watch(TWinMain *Window)
    {
        if (!Enabled())
            return;
        QTimer::singleShot(0, this, [this] { Write("window"); });
        auto *poll = new QTimer(this);
        poll->setInterval(5);
        connect(poll, &QTimer::timeout, this, [this, Window, poll] {
            TDMPrg *prg = Window->Prg();
            auto *session = prg ? dynamic_cast<TDMClientTVLO *>(prg->Session()) : nullptr;
            if (session && session->IsConnected()) {
                Write("logon");
                poll->stop();
            }
        });
        poll->start();
    }

private:
    void Write(const char *Event)
    {
        QFile f(FFile);
        if (f.open(QIODevice::Append))
            f.write(QByteArray(Event) + ' ' + QByteArray::number(FClock.elapsed()) + '\n');
    }
    QString FFile;
    QElapsedTimer FClock;
};

// The movie host first, then the running instance: the first instance is told (as the
// activation notice with no effect on its windows) and this process ends.
bool CheckSingleInstance(TSingleInstance &Instance)
{
    if (!CheckFlashPlayer())
        return false;
    if (!Instance.Acquire()) {
        Instance.NotifyRunning(0, 0);
        return false;
    }
    return true;
}

// The units' start-up, in the program's order. It runs only in the instance that passed the
// gates: it stops a sharing server left by an earlier run and writes the registry.
void UnitsStartup()
{
    SharingServerStartup();
    DMProgrammaStartup();
    XMLDragDropStartup();
    StartupRegistrySetup();
    BarHitTestStartup();
    KwDragDropStartup();
    // What an earlier run that was killed left behind.
    RemoveLeftoverParts();
    RemoveDragCopyLeftovers();
    {
        // The stand-in media library learns where its hub is and how the program asks.
        QString hub;
        RegReadString(HKEY_CURRENT_USER, KeyTaveloVersion, MediaHubAddressValue, hub);
        LoadTVLHubAddress(hub);
        SetTVLHubAsk(ShowProgramMessageBox);
    }
    InstallWindowSide();
    InstallSessionWindows();
    RegisterOptionsDialog(TDMPrg::DefaultParts());
    RegisterHintManager(TDMPrg::DefaultParts());
    RegisterTrayIcon(TDMPrg::DefaultParts());
    TWinMain::DefaultParts().CreateConnectWindow = CreateWinConnetti;
    RegisterWorkGroupWindow(TWinMain::DefaultParts());
    RegisterChatWindow(TWinMain::DefaultParts());
    RegisterWorkSpaceWindow(TWinMain::DefaultParts());
    RegisterOperatorConsole(TWinMain::DefaultParts());
    VideoCallStartup();
    VncClientMovieStartup();
    RegisterCallWindow(TWinMain::DefaultParts());
    RegisterRemoteViewer(TWinMain::DefaultParts());
    RegisterSharingFrame(TWinMain::DefaultParts());
    RegisterOLEFactory();
}

// What waits until the main window is on its way to the screen: it shows nothing in it. The
// icon's sizes are painted and sent to the X server.
void AfterMainWindowShown()
{
    QApplication::setWindowIcon(TaveloIcon());
}

void UnitsFinalization()
{
    SharingServerShutdown();
}

} // namespace

int main(int argc, char *argv[])
{
    // X11 or XWayland: Wayland lets no client place its windows, warp the cursor or capture
    // the screen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    TStartupTrace trace;
    // A file that outgrows the process's size limit fails to be written, and says so, rather
    // than ending the program.
    std::signal(SIGXFSZ, SIG_IGN);
    QApplication app(argc, argv);
    // The main window's close ends the loop, not the last window: the tray and the hidden
    // child windows stay.
    app.setQuitOnLastWindowClosed(false);
    // Qt's own buttons and dialogs speak Italian, as the rest of the program.
    LoadQtTranslations();

    TSingleInstance instance;
    if (!CheckSingleInstance(instance))
        return 0;

    UnitsStartup();
    int result = 0;
    {
        // SIGTERM and SIGINT close the program as its "Chiudi" does; a second one ends it at
        // once. One that comes while the main window is being made (a log-on dialog at start)
        // closes it as soon as it stands.
        TQuitSignals quitSignals;
        if (!quitSignals.Install())
            qWarning("tavelo: %s", qPrintable(quitSignals.Error()));
        TWinMain *main = TWinSuperForm::New<TWinMain>();
        const auto closeMain = [main](int) { main->actCloseApplication->trigger(); };
        QObject::connect(&quitSignals, &TQuitSignals::QuitRequested, main, closeMain);
        if (quitSignals.Requested())
            closeMain(0);
        // The notice of a second start (the activation message with no effect).
        QObject::connect(&instance, &TSingleInstance::Activated, main, [](int, int) {});
        trace.Watch(main);
        main->show();
        QTimer::singleShot(0, &app, AfterMainWindowShown);
        result = app.exec();
        // The close has begun: a signal from here on only makes the next one end the process.
        quitSignals.Ignore();
        TWinSuperForm::Free(main);
    }
    UnitsFinalization();
    return result;
}
