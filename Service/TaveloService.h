// The stand-in Tavelo service: an HTTP server answering the SOAP interface ITavelo, its WSDL,
// the small web pages and the terms document under any leading path before
// "/Tavelo_SERVER.dll/".
#pragma once

#include <QHash>
#include <QObject>
#include <QThread>
#include <QTimer>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "HttpServer.h"
#include "ServiceOptions.h"

class TCommandDispatcher;
struct TDispatchResult;
class TMediaHub;
class TMediaRelay;
class TPasswordChecker;
class TRepeater;
class TServiceDb;
class TSoapWorkers;
struct TSoapAnswer;

class TTaveloService : public QObject, private THttpHandler
{
    Q_OBJECT

public:
    explicit TTaveloService(const TServiceOptions &Options, QObject *Parent = nullptr);
    ~TTaveloService() override;

    // Sets the integrity key, opens the database on the calling thread (which then serves the
    // sockets, the hub and the relays) and on the workers that carry out the SOAP commands, and
    // listens. False, with the reason, when any of it fails.
    bool Start(QString &Error);
    quint16 Port() const { return FPort; }
    // "http://127.0.0.1:17080"
    QString Address() const;
    // The media hub beside the SOAP endpoint: "127.0.0.1:17081"
    quint16 HubPort() const;
    QString HubAddress() const;
    // The repeater that the sharing call records name: "127.0.0.1:17082"
    quint16 RepeaterPort() const;
    QString RepeaterAddress() const;
    const TRepeater *Repeater() const { return FRepeater.get(); }
    // The media relay of calls: "127.0.0.1:17083"
    quint16 MediaPort() const;
    QString MediaAddress() const;
    const TMediaRelay *MediaRelay() const { return FRelay.get(); }
    // Open HTTP connections, for tests of the connection limits.
    int ConnectionCount() const { return FHttp ? FHttp->ConnectionCount() : 0; }

private:
    void BeginBody(THttpServerRequest &Request) override;
    void Handle(THttpServerRequest &Request, TReplySinkPtr Reply) override;
    void Refuse(const THttpServerRequest &Request, int Status, TReplySink &Reply) override;

    // One SOAP request: carried out on a worker, its reply written through Reply once back on
    // this thread. The sink waits here meanwhile, under its number.
    void HandleSoap(THttpServerRequest &Request, const TReplySinkPtr &Reply, const QString &ModuleUrl);
    // On this thread: the reply goes out through the sink waiting under Number.
    void Deliver(quint64 Number, const TSoapAnswer &Reply);

    TServiceOptions FOptions;
    std::unique_ptr<TServiceDb> FDb;
    std::unique_ptr<TPasswordChecker> FPasswords; // log-ons of the SOAP endpoint and of the hub
    // This thread's: whether an attachment is worth taking, asked while the body comes.
    std::unique_ptr<TCommandDispatcher> FDispatcher;
    std::unique_ptr<TSoapWorkers> FWorkers;
    QHash<quint64, TReplySinkPtr> FOwed; // the replies being worked out
    quint64 FNextReply = 0;
    std::unique_ptr<TMediaRelay> FRelay; // outlives the hub, which tells it of the calls
    std::unique_ptr<TMediaHub> FHub;
    std::unique_ptr<TRepeater> FRepeater;
    std::unique_ptr<THttpServer> FHttp;
    quint16 FPort = 0;
    quint16 FHubPort = 0;
    QTimer *FReserveTimer = nullptr; // makes the disk's reserve again once there is room
};

// The service on a thread of its own, for tests and benchmarks that run it in their process.
class TServiceThread : public QThread
{
public:
    explicit TServiceThread(const TServiceOptions &Options);
    ~TServiceThread() override;

    // Starts the thread and waits until the service listens; false with the reason otherwise.
    bool StartService(QString *Error = nullptr);
    void StopService();
    quint16 Port() const;
    quint16 HubPort() const;
    quint16 RepeaterPort() const;
    quint16 MediaPort() const;
    // The running service's media relay, while the thread runs; its counters may be read
    // from any thread.
    const TMediaRelay *MediaRelay() const;
    // The running service's repeater, while the thread runs; its counters may be read from
    // any thread.
    const TRepeater *Repeater() const;
    // "http://127.0.0.1:PORT/Tavelo/SOAP", the base address a client is configured with.
    QString BaseUrl() const;
    // The SOAP endpoint under BaseUrl.
    QString EndpointUrl() const;

protected:
    void run() override;

private:
    TServiceOptions FOptions;
    mutable std::mutex FMutex;
    std::condition_variable FReady;
    bool FDone = false;
    bool FOk = false;
    QString FError;
    quint16 FPort = 0;
    quint16 FHubPort = 0;
    quint16 FRepeaterPort = 0;
    quint16 FMediaPort = 0;
    const TRepeater *FRepeater = nullptr;
    const TMediaRelay *FRelay = nullptr;
};
