// The automation object and its class factory on the session bus.
#include "Tavelo_OLEObject.h"
#include "OLETaveloAdaptor.h"

#include <QApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTimer>
#include <unistd.h>

#include "DM_ClientTVLO.h"
#include "DMProgramma.h"
#include "DlgSetFileName.h"
#include "Funzioni.h"
#include "MessageBox.h"
#include "SysText.h"
#include "TipiTVLO.h"
#include "WMain.h"

// The bus name claimed by RegisterOLEFactory and written into the service file. ReportNameTaken
// looks up its current owner.
const QString OleServiceName = QStringLiteral("it.quisma.Tavelo");
const QString OleObjectPath = QStringLiteral("/OLETavelo");
const QString OleInterfaceName = QStringLiteral("it.quisma.Tavelo.IOLETavelo");
const QString OleErrorName = QStringLiteral("it.quisma.Tavelo.Error.Unexpected");

// Holds the first object that was initialized. ReleaseOLEObjectRef clears it, and
// RegisterOLEFactory hands that release to the main window's parts.
std::shared_ptr<TOLETavelo> OLEObjectRef;

namespace {

// Thrown by OleSaveFile when an upload fails and the right to write is refused. Run turns it into
// an error reply.
const QString sOperazioneInterrotta = QStringLiteral("Operazione interrotta!");
const QString sInizializzazione = QStringLiteral("Inizializzazione ...");
// Captions of the wait window shown during a download and an upload.
const QString sAperturaDa = QStringLiteral("Apertura da @crewDrive");
const QString sSalvataggioSu = QStringLiteral("Salvataggio su @crewDrive");
// A local file of another program must be named in full: the client's own working folder
// means nothing to the caller.
const QString sArgomentoTroppoLungo =
    QStringLiteral("Argomento %1 troppo lungo: %2 caratteri, al massimo %3.");
const QString sFileLocaleNonValido = QStringLiteral("Il nome del file locale non è un percorso completo: %1");

// The wait window from construction to destruction, also when a step raises.
class TWaitShown
{
public:
    // The constructor shows the window and the destructor hides it, so an exception thrown by
    // CheckOperation or by the transfer still hides it.
    TWaitShown(const QString &Caption) { PrgWindowSide()->ShowWait(Caption, sInizializzazione, -1, -1); }
    ~TWaitShown() { PrgWindowSide()->HideWait(); }
    TWaitShown(const TWaitShown &) = delete;
    TWaitShown &operator=(const TWaitShown &) = delete;
};

// Only absolute paths pass. For example, "docs/a.txt" throws an Exception carrying that name, and
// Run sends it back as an error reply.
void CheckLocalFileName(const QString &LocalFileName)
{
    if (!QDir::isAbsolutePath(LocalFileName))
        throw Exception(sFileLocaleNonValido.arg(LocalFileName));
}

// Set by RegisterOLEFactory only after registration succeeds. While it is set, a second call does
// not build another server.
TOLETaveloServer *ProgramServer = nullptr;

// Installed as a Qt post routine, so it runs at application teardown. It drops the shared object
// and deletes the server, whose destructor unregisters the service name and the object path.
void UnregisterOLEFactory()
{
    ReleaseOLEObjectRef();
    delete ProgramServer;
    ProgramServer = nullptr;
}

// This is the per-user folder in which the session bus looks for activatable services.
QString UserServiceFile()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/dbus-1/services/") + OleServiceName + QStringLiteral(".service");
}

// Skips argument 0, the program itself. A switch may start with "-" or "/" and is compared
// case-insensitively: "/regserver" and "-REGSERVER" both match "REGSERVER", but "--REGSERVER" does
// not, because mid(1) leaves "-REGSERVER".
bool HasSwitch(const QStringList &Arguments, const QString &Name)
{
    for (int i = 1; i < Arguments.size(); ++i) {
        const QString &a = Arguments.at(i);
        if ((a.startsWith(QLatin1Char('-')) || a.startsWith(QLatin1Char('/'))) &&
            a.mid(1).compare(Name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// The name on the bus is another process's (a second instance of another profile on the same
// session bus): said in the program's log, which goes to standard error.
void ReportNameTaken(const QDBusConnection &Bus)
{
    // Without a connection or a bus interface nothing can be asked, so nothing is logged.
    if (!Bus.isConnected() || !Bus.interface())
        return;
    const QDBusReply<bool> taken = Bus.interface()->isServiceRegistered(OleServiceName);
    if (!taken.isValid() || !taken.value())
        return;
    // The process id may not be available; the warning then simply leaves out the owner.
    const QDBusReply<uint> pid = Bus.interface()->servicePid(OleServiceName);
    const QString owner = pid.isValid() ? QStringLiteral(" (by process %1)").arg(pid.value()) : QString();
    qWarning("tavelo: the session bus name %s is already taken%s: this instance runs without its automation "
             "object %s",
             qPrintable(OleServiceName), qPrintable(owner), qPrintable(OleObjectPath));
}

} // namespace

// ---- the object ----

void TOLETavelo::Initialize()
{
    // Captured once here; every later method tests these for null before using them.
    FMainWindow = GetMainWindow();
    FProgramModule = FMainWindow ? FMainWindow->Prg() : nullptr;
    // Only the first object initialized becomes OLEObjectRef; objects made later for other clients
    // leave it unchanged. shared_from_this needs the object to be owned by a shared_ptr already,
    // which ObjectFor ensures through make_shared.
    if (!OLEObjectRef)
        OLEObjectRef = shared_from_this();
}

TWinMain *TOLETavelo::MainWindow() const
{
    return FMainWindow.data();
}

TDMPrg *TOLETavelo::ProgramModule() const
{
    return FProgramModule.data();
}

TDMClientTVLO *TOLETavelo::Session() const
{
    // Null when there is no program module or the session is not a TDMClientTVLO. Each Ole method
    // then returns false.
    return FProgramModule ? dynamic_cast<TDMClientTVLO *>(FProgramModule->Session()) : nullptr;
}

void TOLETavelo::HideWorkSpace() const
{
    if (FMainWindow && FMainWindow->WinWorkSpace())
        FMainWindow->WinWorkSpace()->hide();
}

bool TOLETavelo::OleSelSaveFileName(QString &aRemoteFileName, const QString &aCaption, const QString &aFilter,
                                    const QString &aDefaultExt, const QString &, const QString &)
{
    TDMClientTVLO *s = Session();
    if (!s)
        return false;
    HideWorkSpace();
    // Lets the hide of the workspace be processed before the modal dialog opens.
    QCoreApplication::processEvents();
    // Works on a copy, and aRemoteFileName receives the copy whatever the result. After a refused
    // choice followed by a cancel, it comes back empty, because SaveAsDialog clears the name.
    QString name = aRemoteFileName;
    const bool result = s->SaveAsDialog(name, aCaption, aFilter, aDefaultExt);
    aRemoteFileName = name;
    return result;
}

bool TOLETavelo::OleSelOpenFileName(QString &aRemoteFileName, const QString &aCaption, const QString &aFilter,
                                    const QString &, const QString &)
{
    TDMClientTVLO *s = Session();
    if (!s)
        return false;
    HideWorkSpace();
    QCoreApplication::processEvents();
    QString name = aRemoteFileName;
    const bool result = s->OpenFileDialog(name, aCaption, aFilter);
    aRemoteFileName = name;
    return result;
}

bool TOLETavelo::OleOpenFile(const QString &aRemoteFileName, const QString &aLocalFileName, QString &aFileProperties,
                             const QString &, const QString &)
{
    TDMClientTVLO *s = Session();
    if (!s)
        return false;
    // Checked before the wait window is shown, so a relative path throws without showing it.
    CheckLocalFileName(aLocalFileName);
    TWaitShown wait(sAperturaDa);
    // On this early return the wait window is still hidden, by the destructor of wait.
    if (!s->CheckOperation())
        return false;
    HideWorkSpace();
    TFileProperties props;
    // The properties start from defaults and then take what the caller sent as XML. The download
    // may change them, and they go back to the caller as XML in aFileProperties.
    InitFileProperties(props, QString());
    FilePropertiesFromXML(props, aFileProperties);
    const bool result = s->DownloadFile(aRemoteFileName, aLocalFileName, props);
    aFileProperties = FilePropertiesToXML(props);
    return result;
}

bool TOLETavelo::OleSaveFile(const QString &aRemoteFileName, const QString &aLocalFileName, int aTipoFile,
                             const QString &aInfoFile, const QString &, const QString &)
{
    TDMClientTVLO *s = Session();
    if (!s)
        return false;
    CheckLocalFileName(aLocalFileName);
    // The explorer's rule for names: the program makes no document that it would refuse, in no
    // folder that cannot be one. The service names the document with all that follows the
    // path's last "\".
    if (const QString fault = RemotePathFault(aRemoteFileName); !fault.isEmpty()) {
        MessageBoxPresenter()->ShowMessage(fault, QStringLiteral("Messaggio"), MB_TASKMODAL | MB_ICONINFORMATION);
        return false;
    }
    // For example, "Progetti\\Relazione.docx" checks only "Relazione.docx". A name without "\\"
    // gives lastIndexOf -1, so the whole name is checked.
    if (!IsValidFileName(aRemoteFileName.mid(aRemoteFileName.lastIndexOf(QLatin1Char('\\')) + 1), true))
        return false;
    TWaitShown wait(sSalvataggioSu);
    if (!s->CheckOperation())
        return false;
    HideWorkSpace();
    const bool result = s->UploadFile(aRemoteFileName, aLocalFileName, aTipoFile, aInfoFile);
    // The upload's failure has been told: the check of the right to write only decides whether
    // the call broke off, without telling the same refusal again.
    if (!result && !aRemoteFileName.isEmpty() && !s->CanWrite(aRemoteFileName, true))
        throw Exception(sOperazioneInterrotta);
    return result;
}

bool TOLETavelo::OleLockFile(const QString &aRemoteFileName, const QString &, const QString &)
{
    TDMClientTVLO *s = Session();
    // With no session the call returns false without attempting a lock.
    return s && s->LockFile(aRemoteFileName, true);
}

bool TOLETavelo::OleUnLockFile(const QString &aRemoteFileName, const QString &, const QString &)
{
    TDMClientTVLO *s = Session();
    if (!s)
        return false;
    // The result of UnlockFile is not used: the call returns true whenever a session exists.
    s->UnlockFile(aRemoteFileName, true);
    return true;
}

bool TOLETavelo::OleCtrlInterfaceVersion(int aVersion, bool, const QString &, const QString &)
{
    // Accepts the current version and also any version not above OleInterfaceMaxVersion.
    // aShowMessage is ignored.
    return aVersion == OleInterfaceVersion || aVersion <= OleInterfaceMaxVersion;
}

bool TOLETavelo::OleIsLogged(bool aWaitForLogOn, const QString &, const QString &aAppInfo)
{
    TDMClientTVLO *s = Session();
    if (!s)
        return false;
    // Logs on only when not connected and the caller asked to wait. The result is the connection
    // state after that attempt.
    if (!s->IsConnected() && aWaitForLogOn) {
        ShowHourglass();
        BringAppToFront();
        s->LogOn(QString(), QString(), true, aAppInfo);
        if (FProgramModule)
            FProgramModule->RefreshMain();
        NudgeCursor();
    }
    return s->IsConnected();
}

bool TOLETavelo::OleBringToFront(const QString &, const QString &)
{
    BringAppToFront();
    return true;
}

bool TOLETavelo::OleEsploraWorkSpace(const QString &, const QString &)
{
    BringAppToFront();
    bool result = false;
    ShowHourglass();
    // True only when there is a workspace window to show.
    if (FMainWindow && FMainWindow->WinWorkSpace()) {
        FMainWindow->ShowWinWorkSpace();
        result = true;
    }
    NudgeCursor();
    return result;
}

bool TOLETavelo::OleServiziTavelo(const QString &, const QString &)
{
    // Only brings the program to the front, and always returns true.
    BringAppToFront();
    return true;
}

// ---- unit routines ----

void ReleaseOLEObjectRef()
{
    OLEObjectRef.reset();
}

TWinMain *GetMainWindow()
{
    // Returns the first top-level widget that is a TWinMain, or null if there is none.
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *main = qobject_cast<TWinMain *>(w))
            return main;
    return nullptr;
}

TDMPrg *GetProgramModule()
{
    TWinMain *main = GetMainWindow();
    return main ? main->Prg() : nullptr;
}

void BringAppToFront()
{
    TWinMain *main = GetMainWindow();
    if (!main)
        return;
    // A minimized window is restored first, so that raise and activate act on a visible window.
    if (main->isMinimized())
        main->showNormal();
    main->raise();
    main->activateWindow();
}

// ---- the class factory ----

TOLETaveloServer::TOLETaveloServer(const QDBusConnection &Connection, QObject *Parent)
    : QObject(Parent), AllowedUid(uint(::getuid())), FConnection(Connection)
{
    // The adaptor is parented to the server and deleted with it. Register exports it through
    // ExportAdaptors.
    new TOLETaveloAdaptor(this);
    FWatcher = new QDBusServiceWatcher(this);
    FWatcher->setConnection(FConnection);
    // Only unregistration is watched: when a watched client leaves the bus, ClientGone drops that
    // client's object.
    FWatcher->setWatchMode(QDBusServiceWatcher::WatchForUnregistration);
    connect(FWatcher, &QDBusServiceWatcher::serviceUnregistered, this, [this](const QString &Client) {
        ClientGone(Client);
    });
}

TOLETaveloServer::~TOLETaveloServer()
{
    // Releases the name and the path, so a deleted server leaves nothing registered on the bus.
    Unregister();
}

// The object path is registered only once, guarded by FRegistered. If the service name is refused,
// the path is unregistered too, so nothing stays half-registered. An empty Service registers only
// the path.
bool TOLETaveloServer::Register(const QString &Service)
{
    if (!FConnection.isConnected())
        return false;
    if (!FRegistered) {
        if (!FConnection.registerObject(OleObjectPath, this, QDBusConnection::ExportAdaptors))
            return false;
        FRegistered = true;
    }
    if (!Service.isEmpty()) {
        if (!FConnection.registerService(Service)) {
            Unregister();
            return false;
        }
        FService = Service;
    }
    return true;
}

void TOLETaveloServer::Unregister()
{
    if (!FService.isEmpty())
        FConnection.unregisterService(FService);
    FService.clear();
    if (FRegistered)
        FConnection.unregisterObject(OleObjectPath);
    FRegistered = false;
}

std::shared_ptr<TOLETavelo> TOLETaveloServer::ObjectFor(const QString &Client)
{
    // There is one object per sender name, taken from message().service(). Calls that do not come
    // from the bus use the empty name, which is never watched, so that object stays until the
    // server is deleted.
    auto found = FObjects.find(Client);
    if (found != FObjects.end())
        return found->second;
    auto object = std::make_shared<TOLETavelo>();
    object->Initialize();
    FObjects.emplace(Client, object);
    if (!Client.isEmpty())
        FWatcher->addWatchedService(Client);
    return object;
}

void TOLETaveloServer::ClientGone(const QString &Client)
{
    // Dropping the map's reference frees the object, unless a running call still holds it through
    // Run.
    FWatcher->removeWatchedService(Client);
    FObjects.erase(Client);
}

bool TOLETaveloServer::Run(const std::function<bool(TOLETavelo &Object)> &Method)
{
    // Stays empty for direct calls, which skip both checks below.
    QString client;
    if (calledFromDBus()) {
        // An argument beyond any path, caption or record of the interface is refused before
        // anything else is done with it (the bus is not even asked who sent it), so that it
        // costs neither time nor memory beyond its reading.
        const QList<QVariant> arguments = message().arguments();
        for (int i = 0; i < arguments.size(); ++i) {
            const QVariant &a = arguments.at(i);
            // Only string arguments are checked. For example, a third argument one character
            // longer than OleMaxArgumentLength gets InvalidArgs with "Argomento 3 troppo lungo".
            if (a.metaType() == QMetaType::fromType<QString>() && a.toString().size() > OleMaxArgumentLength) {
                sendErrorReply(QDBusError::InvalidArgs, sArgomentoTroppoLungo.arg(i + 1)
                                                            .arg(a.toString().size())
                                                            .arg(OleMaxArgumentLength));
                return false;
            }
        }
        client = message().service();
        // The sender must run as the same user id as this process, taken with getuid when the
        // server was built. A failed lookup is refused as well.
        const QDBusReply<uint> uid = connection().interface()->serviceUid(client);
        if (!uid.isValid() || uid.value() != AllowedUid) {
            sendErrorReply(QDBusError::AccessDenied, QStringLiteral("Accesso negato."));
            return false;
        }
    }
    try {
        // The object is held for the call: the client may leave while a dialog is open.
        std::shared_ptr<TOLETavelo> object = ObjectFor(client);
        return Method(*object);
    } catch (const std::exception &e) {
        if (calledFromDBus())
            sendErrorReply(OleErrorName, MessageOf(e));
    } catch (...) {
        if (calledFromDBus())
            sendErrorReply(OleErrorName, QStringLiteral("Errore inatteso."));
    }
    return false;
}

// ---- the interface on the bus ----

bool TOLETaveloServer::OleSelSaveFileName(const QString &aRemoteFileName, const QString &aCaption,
                                          const QString &aFilter, const QString &aDefaultExt, const QString &aParams,
                                          const QString &aAppInfo, QString &aRemoteFileNameOut)
{
    // Preset to the incoming name, so a call that fails before the dialog, for example with no
    // session, returns the caller's own name.
    aRemoteFileNameOut = aRemoteFileName;
    return Run([&](TOLETavelo &O) {
        return O.OleSelSaveFileName(aRemoteFileNameOut, aCaption, aFilter, aDefaultExt, aParams, aAppInfo);
    });
}

bool TOLETaveloServer::OleSaveFile(const QString &aRemoteFileName, const QString &aLocalFileName, int aTipoFile,
                                   const QString &aInfoFile, const QString &aParams, const QString &aAppInfo)
{
    return Run([&](TOLETavelo &O) {
        return O.OleSaveFile(aRemoteFileName, aLocalFileName, aTipoFile, aInfoFile, aParams, aAppInfo);
    });
}

bool TOLETaveloServer::OleSelOpenFileName(const QString &aRemoteFileName, const QString &aCaption,
                                          const QString &aFilter, const QString &aParams, const QString &aAppInfo,
                                          QString &aRemoteFileNameOut)
{
    aRemoteFileNameOut = aRemoteFileName;
    return Run([&](TOLETavelo &O) {
        return O.OleSelOpenFileName(aRemoteFileNameOut, aCaption, aFilter, aParams, aAppInfo);
    });
}

bool TOLETaveloServer::OleOpenFile(const QString &aRemoteFileName, const QString &aLocalFileName,
                                   const QString &aFileProperties, const QString &aParams, const QString &aAppInfo,
                                   QString &aFilePropertiesOut)
{
    // Preset to the incoming XML, so a call that fails before the download returns the caller's
    // properties unchanged.
    aFilePropertiesOut = aFileProperties;
    return Run([&](TOLETavelo &O) {
        return O.OleOpenFile(aRemoteFileName, aLocalFileName, aFilePropertiesOut, aParams, aAppInfo);
    });
}

bool TOLETaveloServer::OleLockFile(const QString &aRemoteFileName, const QString &aParams, const QString &aAppInfo)
{
    return Run([&](TOLETavelo &O) { return O.OleLockFile(aRemoteFileName, aParams, aAppInfo); });
}

bool TOLETaveloServer::OleUnLockFile(const QString &aRemoteFileName, const QString &aParams, const QString &aAppInfo)
{
    return Run([&](TOLETavelo &O) { return O.OleUnLockFile(aRemoteFileName, aParams, aAppInfo); });
}

bool TOLETaveloServer::OleCtrlInterfaceVersion(int aVersion, bool aShowMessage, const QString &aParams,
                                               const QString &aAppInfo)
{
    return Run(
        [&](TOLETavelo &O) { return O.OleCtrlInterfaceVersion(aVersion, aShowMessage, aParams, aAppInfo); });
}

bool TOLETaveloServer::OleIsLogged(bool aWaitForLogOn, const QString &aParams, const QString &aAppInfo)
{
    return Run([&](TOLETavelo &O) { return O.OleIsLogged(aWaitForLogOn, aParams, aAppInfo); });
}

bool TOLETaveloServer::OleBringToFront(const QString &aParams, const QString &aAppInfo)
{
    return Run([&](TOLETavelo &O) { return O.OleBringToFront(aParams, aAppInfo); });
}

bool TOLETaveloServer::OleEsploraWorkSpace(const QString &aParams, const QString &aAppInfo)
{
    return Run([&](TOLETavelo &O) { return O.OleEsploraWorkSpace(aParams, aAppInfo); });
}

bool TOLETaveloServer::OleServiziTavelo(const QString &aParams, const QString &aAppInfo)
{
    return Run([&](TOLETavelo &O) { return O.OleServiziTavelo(aParams, aAppInfo); });
}

// ---- registration ----

QString OleServiceFileText(const QString &Program)
{
    // The Exec line starts the program with -AUTOMATION when the bus activates the service name.
    return QStringLiteral("[D-BUS Service]\nName=%1\nExec=%2 -AUTOMATION\n").arg(OleServiceName, Program);
}

void RegisterOLEFactory()
{
    // Set first, so it applies even when a later step returns early or throws.
    TWinMain::DefaultParts().ReleaseAutomation = ReleaseOLEObjectRef;
    try {
        const QStringList args = QCoreApplication::arguments();
        const QString file = UserServiceFile();
        // The quit is queued with a zero timer because quit has no effect before the event loop
        // runs; the program then exits as soon as the loop starts.
        if (HasSwitch(args, QStringLiteral("UNREGSERVER"))) {
            QFile::remove(file);
            QTimer::singleShot(0, qApp, &QCoreApplication::quit);
            return;
        }
        // Written when it is missing or names another program: rewriting the same text at every
        // start would only wait for the disk.
        const QByteArray text = OleServiceFileText(QCoreApplication::applicationFilePath()).toUtf8();
        QFile current(file);
        // The file is rewritten when it cannot be read or its content differs. QSaveFile writes to
        // a temporary file and commit replaces the old one in one step, so a reader never sees a
        // half-written file. A failure to write is ignored.
        if (!current.open(QIODevice::ReadOnly) || current.readAll() != text) {
            current.close();
            QDir().mkpath(QFileInfo(file).absolutePath());
            QSaveFile out(file);
            if (out.open(QIODevice::WriteOnly)) {
                out.write(text);
                out.commit();
            }
        }
        // The service file has just been written; the program only quits.
        if (HasSwitch(args, QStringLiteral("REGSERVER"))) {
            QTimer::singleShot(0, qApp, &QCoreApplication::quit);
            return;
        }
        // A second call does not register another server.
        if (ProgramServer)
            return;
        const QDBusConnection bus = QDBusConnection::sessionBus();
        auto *server = new TOLETaveloServer(bus);
        // Register fails when the bus is not connected, the object path is taken or the name is
        // refused. ReportNameTaken logs something only when another process owns the name.
        if (!server->Register(OleServiceName)) {
            delete server;
            ReportNameTaken(bus);
            return;
        }
        ProgramServer = server;
        // Queues the teardown of the server for when the application ends.
        qAddPostRoutine(UnregisterOLEFactory);
    } catch (...) {
        // The client runs without automation.
    }
}
