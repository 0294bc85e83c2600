// The service interface ITavelo and its HTTP proxy.
//
// Every command goes through CommandTVLO, the file transfers through CommandAttachmentTVLO;
// both carry the scrambled command envelope in and out in aParams, as 8-bit digits, and return
// the service's own Boolean. A call blocks its caller until the reply has arrived, and no other
// handler of the calling thread runs meanwhile. Errors of the call (no connection, HTTP error,
// SOAP fault, inactivity time-out, unreadable reply) are raised as Exception.
#pragma once

#include <QString>
#include <memory>

#include "CodePage1252.h"

#include "SOAPAttachment.h"

// ---- registration of the interface ----
inline constexpr char ITaveloGUID[] = "{7A83ED8D-AB2A-3B9F-CD50-0804B5FAF50D}";
inline constexpr char ITaveloNamespace[] = "urn:TaveloImpl-ITavelo";
inline constexpr char ITaveloWSDLEncoding[] = "utf-8";
inline constexpr char ITaveloSOAPAction[] = "urn:TaveloImpl-ITavelo#%operationName%";
inline constexpr char ITaveloReturnPartNames[] = "return;return";
inline constexpr char ITaveloServiceName[] = "ITaveloservice";
inline constexpr char ITaveloPortName[] = "ITaveloPort";

// The SOAP action of an operation: the action pattern with the operation's name.
QString ITaveloSOAPActionOf(const QString &operationName);

class ITavelo
{
public:
    virtual ~ITavelo() = default;
    virtual bool CommandTVLO(AnsiString &aParams) = 0;
    // For an upload the caller passes an attachment with its source file set. A file that the
    // reply carries goes into the caller's attachment object when one was passed, else into a
    // new object that the caller then owns and frees. Attachment is left alone when the reply
    // carries no file.
    virtual bool CommandAttachmentTVLO(AnsiString &aParams, TSOAPAttachment *&Attachment) = 0;
};

// The HTTP remote-interface proxy. With a WSDL location set the SOAP address is the WSDL
// address with its "/wsdl/" module replaced by "/soap/" (the document itself is not read).
class THTTPRIO : public ITavelo
{
public:
    QString URL;
    QString WSDLLocation;
    QString Service;
    QString Port;
    // A large reply's aParams is unscrambled as it arrives instead of being held whole, and
    // comes back as SOAP::UnscrambledParamsMark and the element: for callers that read it
    // with ReadCommandElement (the session's ReadReply).
    bool UnscrambleLargeReplies = false;

    bool CommandTVLO(AnsiString &aParams) override;
    bool CommandAttachmentTVLO(AnsiString &aParams, TSOAPAttachment *&Attachment) override;

    // The address the calls go to; raises when it is not an http or https URL.
    QString SOAPAddress() const;
};

// The proxy for Addr (empty: the default address of the chosen form). A proxy given in
// HTTPRIO is set up and returned without being owned; otherwise a new one is made whose
// lifetime follows the returned reference.
std::shared_ptr<ITavelo> GetITavelo(bool UseWSDL, const QString &Addr = QString(), THTTPRIO *HTTPRIO = nullptr);

// ---- settings ----
// Default addresses of the plain and WSDL forms.
QString DefaultITaveloURL();
void SetDefaultITaveloURL(const QString &url);
QString DefaultITaveloWSDL();
void SetDefaultITaveloWSDL(const QString &url);
// Longest time a call waits without a byte moving either way, in milliseconds (default 60000).
int SOAPInactivityTimeout();
void SetSOAPInactivityTimeout(int milliseconds);
