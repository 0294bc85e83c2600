/*
 * Builds each call of the proxy's two operations as a TSOAPCall, hands it to SOAPExecute, and
 * copies the reply's aParams and Return back to the caller. The SOAP address comes from
 * THTTPRIO::SOAPAddress, and each thread caches its parsed form. The default addresses and the
 * inactivity time-out are process-wide settings: the addresses are read and written under one
 * mutex, and the time-out is an atomic. NewCall reads the time-out again for every call, so a
 * change applies to the next call made.
 */
#include "WSDLTavelo.h"

#include <QMutex>
#include <QUrl>
#include <atomic>

#include "SOAPTransport.h"
#include "SysText.h"

namespace {

// Guards only the two default address strings; the time-out is atomic, so reading it takes no
// lock.
QMutex g_settingsMutex;
QString g_defaultURL = QStringLiteral("http://127.0.0.1:17080/Tavelo/SOAP/Tavelo_SERVER.dll/soap/ITavelo");
QString g_defaultWSDL = QStringLiteral("http://127.0.0.1:17080/Tavelo/SOAP/Tavelo_SERVER.dll/wsdl/ITavelo");
// Also the value SetSOAPInactivityTimeout falls back to.
std::atomic<int> g_inactivityTimeout{60000};

const QString OperationCommand = QStringLiteral("CommandTVLO");
const QString OperationAttachment = QStringLiteral("CommandAttachmentTVLO");

// The SOAP address of a proxy as a URL: a thread's calls mostly go to one service, whose address
// is checked and parsed once.
QUrl SOAPUrlOf(const THTTPRIO &rio)
{
    // Per thread, so the cache needs no lock. It is keyed by both URL and WSDLLocation because
    // SOAPAddress reads both.
    thread_local struct
    {
        QString URL, WSDLLocation;
        QUrl Url;
    } last;
    // An empty Url means nothing is cached yet, or the last check raised.
    if (last.Url.isEmpty() || rio.URL != last.URL || rio.WSDLLocation != last.WSDLLocation) {
        // Cleared before SOAPAddress runs, so that when it raises, the next call checks again
        // instead of returning the previous service's URL.
        last.Url = QUrl();
        const QUrl url(rio.SOAPAddress()); // raises for an address that is no service's
        last = {rio.URL, rio.WSDLLocation, url};
    }
    return last.Url;
}

// Fills what both operations share. The time-out is read here, per call.
TSOAPCall NewCall(const THTTPRIO &rio, const QString &operation, const AnsiString &aParams)
{
    TSOAPCall call;
    call.Url = SOAPUrlOf(rio);
    call.Namespace = QString::fromLatin1(ITaveloNamespace);
    call.Operation = operation;
    call.SOAPAction = ITaveloSOAPActionOf(operation).toUtf8();
    call.aParams = aParams;
    call.InactivityTimeoutMs = SOAPInactivityTimeout();
    call.StreamLargeParams = rio.UnscrambleLargeReplies;
    return call;
}

} // namespace

QString ITaveloSOAPActionOf(const QString &operationName)
{
    QString action = QString::fromLatin1(ITaveloSOAPAction);
    // Every %operationName% in the pattern becomes the operation's name, so "CommandTVLO" gives
    // the pattern ending in "#CommandTVLO".
    return action.replace(QLatin1String("%operationName%"), operationName);
}

QString THTTPRIO::SOAPAddress() const
{
    QString address = URL;
    if (!WSDLLocation.isEmpty()) {
        address = WSDLLocation;
        // Only the last "/wsdl/" (of any case) is replaced, and 6 is its length:
        // ".../wsdl/ITavelo" becomes ".../soap/ITavelo".
        const qsizetype at = address.lastIndexOf(QLatin1String("/wsdl/"), -1, Qt::CaseInsensitive);
        if (at < 0)
            throw Exception(QStringLiteral("Indirizzo WSDL del servizio non valido: %1").arg(WSDLLocation));
        address.replace(at, 6, QStringLiteral("/soap/"));
    }
    // The plain and WSDL forms pass the same check: a strict parse, a host, and an http or https
    // scheme.
    const QUrl url(address, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() || (scheme != u"http" && scheme != u"https"))
        throw Exception(QStringLiteral("Indirizzo del servizio non valido: %1").arg(address));
    return address;
}

bool THTTPRIO::CommandTVLO(AnsiString &aParams)
{
    TSOAPCall call = NewCall(*this, OperationCommand, aParams);
    SOAPExecute(call);
    aParams = call.aParams;
    return call.Return;
}

bool THTTPRIO::CommandAttachmentTVLO(AnsiString &aParams, TSOAPAttachment *&Attachment)
{
    TSOAPCall call = NewCall(*this, OperationAttachment, aParams);
    // Marked as the attachment operation whether or not the caller passed an attachment. Only a
    // passed one supplies an upload file and a receive folder.
    call.HasAttachmentPart = true;
    if (Attachment) {
        call.UploadFile = Attachment->SourceFile();
        call.ReceiveFolder = Attachment->CacheFolder();
    }
    SOAPExecute(call);
    // A new object is made only when the reply carried a file, and the caller then owns it.
    if (!call.ReceivedFile.isEmpty()) {
        if (!Attachment)
            Attachment = new TSOAPAttachment;
        Attachment->SetReceivedFile(call.ReceivedFile, call.ReceivedContentType, call.ReceivedContentID);
    }
    aParams = call.aParams;
    return call.Return;
}

std::shared_ptr<ITavelo> GetITavelo(bool UseWSDL, const QString &Addr, THTTPRIO *HTTPRIO)
{
    const QString address = Addr.isEmpty() ? (UseWSDL ? DefaultITaveloWSDL() : DefaultITaveloURL()) : Addr;
    // A caller's proxy gets a deleter that does nothing, so the shared_ptr never frees it. The
    // caller must keep it alive while the result is in use.
    std::shared_ptr<THTTPRIO> rio = HTTPRIO ? std::shared_ptr<THTTPRIO>(HTTPRIO, [](THTTPRIO *) {})
                                            : std::make_shared<THTTPRIO>();
    if (UseWSDL) {
        rio->WSDLLocation = address;
        rio->Service = QString::fromLatin1(ITaveloServiceName);
        rio->Port = QString::fromLatin1(ITaveloPortName);
    } else {
        rio->URL = address;
    }
    return rio;
}

QString DefaultITaveloURL()
{
    QMutexLocker lock(&g_settingsMutex);
    return g_defaultURL;
}

void SetDefaultITaveloURL(const QString &url)
{
    QMutexLocker lock(&g_settingsMutex);
    g_defaultURL = url;
}

QString DefaultITaveloWSDL()
{
    QMutexLocker lock(&g_settingsMutex);
    return g_defaultWSDL;
}

void SetDefaultITaveloWSDL(const QString &url)
{
    QMutexLocker lock(&g_settingsMutex);
    g_defaultWSDL = url;
}

int SOAPInactivityTimeout()
{
    return g_inactivityTimeout.load();
}

void SetSOAPInactivityTimeout(int milliseconds)
{
    // Zero or a negative value restores the 60000 ms default.
    g_inactivityTimeout.store(milliseconds > 0 ? milliseconds : 60000);
}
