/*
 * Builds a call's request envelope, hands it to SOAPStartCall and blocks until the transport
 * reports through a shared TSOAPWait. Once a reply body has been fed to a TSOAPReplyReader,
 * SOAPCompleteCall checks it in a fixed order and copies its results into the call, or produces
 * the user's message.
 */
#include "SOAPTransport.h"


#include "CallWait.h"
#include "SOAPMessage.h"
#include "SOAPTransportParts.h"
#include "SoapPlainParams.h"
#include "SysText.h"

QString SOAPTimeoutText(int inactivityTimeoutMs)
{
    // Rounds up to whole seconds: 60000 ms gives 60, 60001 ms gives 61.
    return QStringLiteral("Il server non risponde: nessun dato ricevuto da %1 secondi.").arg((inactivityTimeoutMs + 999) / 1000);
}

QString SOAPBadReplyText(const QString &why)
{
    return QStringLiteral("Risposta del server non valida: %1.").arg(why);
}

bool SOAPCompleteCall(TSOAPCall &call, TSOAPReplyReader &reader, int status, const QString &reason, QString &error)
{
    const bool complete = reader.Finish();
    TSOAPResponse response;
    QString why;
    // the envelope is needed no more, unless its aParams was streamed
    const bool soap = complete
                      && (reader.ParamsStreamed() ? SOAPReadResponse(reader.Envelope(), call.Operation, response, why)
                                                  : SOAPReadResponse(reader.TakeEnvelope(), call.Operation, response, why));
    // A SOAP Fault is checked before the HTTP status, so its faultstring is shown even when the
    // status is not 2xx.
    if (soap && response.IsFault) {
        error = response.FaultString;
        return false;
    }
    if (status < 200 || status >= 300) {
        error = QStringLiteral("Errore HTTP %1 %2").arg(status).arg(reason).trimmed();
        return false;
    }
    if (!complete || !soap) {
        // A failure of the local disk is shown as the reader's own message, not as a bad reply
        // from the server.
        error = !complete && reader.LocalFailure() ? reader.Error() + QLatin1Char('.')
                                                   : SOAPBadReplyText(complete ? why : reader.Error());
        return false;
    }
    // A nil or missing Attachment part takes no file; parts left untaken are removed by the
    // reader's destructor.
    if (call.HasAttachmentPart && !response.AttachmentHref.isEmpty()) {
        const QString id = SOAPContentIdOfHref(response.AttachmentHref);
        const TSOAPReceivedPart part = reader.TakePart(id);
        if (part.FileName.isEmpty()) {
            error = SOAPBadReplyText(QStringLiteral("manca l'allegato \"%1\"").arg(id));
            return false;
        }
        call.ReceivedFile = part.FileName;
        call.ReceivedContentType = part.ContentType;
        call.ReceivedContentID = part.ContentID;
    }
    if (reader.ParamsStreamed()) {
        AnsiString element;
        QString why = QStringLiteral("il testo di aParams non è leggibile");
        // The envelope must hold exactly the marker in place of aParams; otherwise why keeps its
        // default unless TakeStreamedParams sets another.
        if (response.aParams != QByteArrayView(PlainParamsMarker) || !reader.TakeStreamedParams(element, why)) {
            error = SOAPBadReplyText(why);
            return false;
        }
        // The leading mark tells the caller that the element is already unscrambled.
        response.aParams = SOAP::UnscrambledParamsMark + element;
    }
    call.Return = response.Return;
    call.aParams = response.aParams;
    return true;
}

void SOAPExecute(TSOAPCall &call)
{
    // With an Attachment part but no UploadFile, the part is sent as nil.
    const QByteArray envelope =
        SOAPRequestEnvelope(call.Namespace, call.Operation, call.aParams, call.HasAttachmentPart,
                            call.UploadFile.isEmpty() ? QString() : QStringLiteral("cid:") + QLatin1String(SOAP::AttachmentPartID));
    // Cleared first, so a failed call leaves nothing received.
    call.ReceivedFile.clear();
    call.ReceivedContentType.clear();
    call.ReceivedContentID.clear();

    // Held jointly by this thread and the transport that reports into it.
    auto wait = std::make_shared<TSOAPWait>();
    // A call answered at once costs no change of thread: its first milliseconds run here, as
    // part of the wait in which the caller handles nothing anyway.
    SOAPStartCall(call, envelope, wait, 5);

    // The predicate also covers a Report made before this wait began.
    WaitForServiceCall(wait->Mutex, wait->Done, [&] { return wait->Finished; });
    if (wait->Failed)
        throw Exception(wait->Error);
}
