// The automation object: other programs of the same user reach the shared space of the
// logged-on user through it, on the session bus, as the service "it.quisma.Tavelo" with the
// object "/OLETavelo" and the interface "it.quisma.Tavelo.IOLETavelo" (described by
// it.quisma.Tavelo.IOLETavelo.xml, from which its adaptor is made and which is installed for the
// developers of other programs).
//
// The class factory (TOLETaveloServer) makes one TOLETavelo for every client connection the
// first time that connection calls, and drops it when the client leaves the bus; OLEObjectRef
// keeps the first one alive until the main window is asked to close. Every call runs on the
// GUI thread; a call that opens a dialog keeps its caller waiting until the user is done, so
// callers give such calls a long timeout.
#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <map>
#include <memory>

class TDMClientTVLO;
class TDMPrg;
class TWinMain;

inline constexpr int OleInterfaceVersion = 100;
inline constexpr int OleInterfaceMaxVersion = 100;
// The longest text argument a method takes, in characters: a caller's longer one is refused at
// once with "org.freedesktop.DBus.Error.InvalidArgs".
inline constexpr int OleMaxArgumentLength = 65536;

// The names on the bus.
extern const QString OleServiceName;   // "it.quisma.Tavelo"
extern const QString OleObjectPath;    // "/OLETavelo"
extern const QString OleInterfaceName; // "it.quisma.Tavelo.IOLETavelo"
// The error a failed method answers with; its message is the exception's.
extern const QString OleErrorName; // "it.quisma.Tavelo.Error.Unexpected"

// The automation object. Each method gives its result as the Boolean it returns; one that
// raises leaves the result to the wrapper (the caller gets an error with the message).
class TOLETavelo : public std::enable_shared_from_this<TOLETavelo>
{
public:
    TOLETavelo() = default;
    // Takes the main window and its program module once, and becomes OLEObjectRef when that
    // is still empty.
    void Initialize();

    bool OleSelSaveFileName(QString &aRemoteFileName, const QString &aCaption, const QString &aFilter,
                            const QString &aDefaultExt, const QString &aParams, const QString &aAppInfo);
    bool OleSaveFile(const QString &aRemoteFileName, const QString &aLocalFileName, int aTipoFile,
                     const QString &aInfoFile, const QString &aParams, const QString &aAppInfo);
    bool OleSelOpenFileName(QString &aRemoteFileName, const QString &aCaption, const QString &aFilter,
                            const QString &aParams, const QString &aAppInfo);
    bool OleOpenFile(const QString &aRemoteFileName, const QString &aLocalFileName, QString &aFileProperties,
                     const QString &aParams, const QString &aAppInfo);
    bool OleLockFile(const QString &aRemoteFileName, const QString &aParams, const QString &aAppInfo);
    bool OleUnLockFile(const QString &aRemoteFileName, const QString &aParams, const QString &aAppInfo);
    bool OleCtrlInterfaceVersion(int aVersion, bool aShowMessage, const QString &aParams, const QString &aAppInfo);
    bool OleIsLogged(bool aWaitForLogOn, const QString &aParams, const QString &aAppInfo);
    bool OleBringToFront(const QString &aParams, const QString &aAppInfo);
    bool OleEsploraWorkSpace(const QString &aParams, const QString &aAppInfo);
    bool OleServiziTavelo(const QString &aParams, const QString &aAppInfo);

    TWinMain *MainWindow() const;
    TDMPrg *ProgramModule() const;

private:
    TDMClientTVLO *Session() const;
    void HideWorkSpace() const;

    QPointer<TWinMain> FMainWindow;
    QPointer<TDMPrg> FProgramModule;
};

// The first object created; empty until then and after ReleaseOLEObjectRef.
extern std::shared_ptr<TOLETavelo> OLEObjectRef;
void ReleaseOLEObjectRef();

// Restores the main window when it is minimized and brings it to the front.
void BringAppToFront();
// The application's main window when there is one, else null; its program module, or null.
TWinMain *GetMainWindow();
TDMPrg *GetProgramModule();

// The class factory on one bus connection: the registered object of the interface.
class TOLETaveloServer : public QObject, protected QDBusContext
{
    Q_OBJECT
public:
    explicit TOLETaveloServer(const QDBusConnection &Connection, QObject *Parent = nullptr);
    ~TOLETaveloServer() override;

    // Registers the object (and, when Service is not empty, the service name); false when
    // the bus refused.
    bool Register(const QString &Service);
    void Unregister();

    // Only callers running as this user are served (our own uid unless changed).
    uint AllowedUid;

    // The object of a client connection, made on its first call.
    std::shared_ptr<TOLETavelo> ObjectFor(const QString &Client);
    int ObjectCount() const { return int(FObjects.size()); }

    // Runs one method for the calling client: a caller of another user is refused with
    // "org.freedesktop.DBus.Error.AccessDenied", an exception becomes the error reply.
    bool Run(const std::function<bool(TOLETavelo &Object)> &Method);

    // The methods of the interface (it.quisma.Tavelo.IOLETavelo.xml, whose adaptor calls them):
    // those of the object, the in-out parameters given back as second results.
    bool OleSelSaveFileName(const QString &aRemoteFileName, const QString &aCaption, const QString &aFilter,
                            const QString &aDefaultExt, const QString &aParams, const QString &aAppInfo,
                            QString &aRemoteFileNameOut);
    bool OleSaveFile(const QString &aRemoteFileName, const QString &aLocalFileName, int aTipoFile,
                     const QString &aInfoFile, const QString &aParams, const QString &aAppInfo);
    bool OleSelOpenFileName(const QString &aRemoteFileName, const QString &aCaption, const QString &aFilter,
                            const QString &aParams, const QString &aAppInfo, QString &aRemoteFileNameOut);
    bool OleOpenFile(const QString &aRemoteFileName, const QString &aLocalFileName, const QString &aFileProperties,
                     const QString &aParams, const QString &aAppInfo, QString &aFilePropertiesOut);
    bool OleLockFile(const QString &aRemoteFileName, const QString &aParams, const QString &aAppInfo);
    bool OleUnLockFile(const QString &aRemoteFileName, const QString &aParams, const QString &aAppInfo);
    bool OleCtrlInterfaceVersion(int aVersion, bool aShowMessage, const QString &aParams, const QString &aAppInfo);
    bool OleIsLogged(bool aWaitForLogOn, const QString &aParams, const QString &aAppInfo);
    bool OleBringToFront(const QString &aParams, const QString &aAppInfo);
    bool OleEsploraWorkSpace(const QString &aParams, const QString &aAppInfo);
    bool OleServiziTavelo(const QString &aParams, const QString &aAppInfo);

private:
    void ClientGone(const QString &Client);

    QDBusConnection FConnection;
    QString FService;
    bool FRegistered = false;
    std::map<QString, std::shared_ptr<TOLETavelo>> FObjects;
    class QDBusServiceWatcher *FWatcher;
};

// The activation file of the service for the program at Program (started with "-AUTOMATION").
QString OleServiceFileText(const QString &Program);

// The program's factory on the session bus, and the main window's release of OLEObjectRef.
// The command line's "REGSERVER" and "UNREGSERVER" ("-" or "/", any case) write or remove the
// user's activation file and end the program; every other start writes it. Without a session
// bus the program runs without automation.
void RegisterOLEFactory();
