/*
 * Builds the documents the service returns besides SOAP: HTML pages from a fixed table of page
 * names, an RTF terms document and the WSDL for ITavelo's two operations. ServerPage looks the
 * requested name up in kPages and renders it through pageHtml. pageHtml echoes the five
 * PageQueryNames values, decoded by FormQueryValue and escaped by HtmlEscaped.
 * PageAddressWithPlaceholders builds the address a client fills in, carrying $NAME$ markers for
 * those same five names. TermsDocument passes each paragraph through rtfText, and nothing is
 * shared between calls.
 */
#include "WebPages.h"

#include <QList>
#include <QStringDecoder>

#include "CodePage1252.h"
#include "SoapWire.h"

namespace {

// One row of the page table: the name a request is matched against, then the heading and paragraph
// shown, held as UTF-8 literals that ServerPage converts with fromUtf8.
struct TPageText
{
    const char *Name;
    const char *Title;
    const char *Text;
};

// Names are compared without regard to case, so if two entries differed only in case the later one
// could never be reached.
const TPageText kPages[] = {
    {"LNK_REGISTRAZIONE", "Registrazione a Tavelo",
     "Gli account di questo servizio sono creati dall'amministratore: rivolgiti a lui per averne uno."},
    {"LNK_RECUPERA_ACCOUNT", "Recupero dell'account",
     "Per recuperare l'accesso al tuo account rivolgiti all'amministratore del servizio."},
    {"LNK_CAMBIA_PASSWORD", "Cambio della password",
     "Per cambiare la password rivolgiti all'amministratore del servizio."},
    {"LNK_HOW", "Come funziona Tavelo",
     "Tavelo ti tiene in contatto con il tuo @crewNet: chat, chiamate, condivisione del desktop e lo spazio "
     "condiviso @crewDrive."},
    {"LNK_ERRORE_CREWLIVE", "Problema di connessione ai servizi @crewLive",
     "Non è stato possibile connettersi ai servizi @crewLive. Riprova tra qualche minuto; se il problema "
     "persiste rivolgiti all'amministratore del servizio."},
    {"LNK_AGGIORNAMENTO", "Aggiornamento di Tavelo",
     "La versione di Tavelo in uso non è più supportata da questo servizio: installa la versione più recente."},
};

// The multi-argument arg fills %1 and %2 in a single pass, so a "%2" inside an escaped title is
// never expanded again. Every page gets one table row per PageQueryNames entry, in that order, and
// a parameter missing from the query gives an empty cell. The result is UTF-8, as the meta tag
// declares.
QByteArray pageHtml(const QString &Title, const QString &Text, const QByteArray &RawQuery)
{
    QString h = QStringLiteral("<!DOCTYPE html>\n<html lang=\"it\">\n<head><meta charset=\"utf-8\"><title>%1</title></head>\n"
                               "<body>\n<h1>%1</h1>\n<p>%2</p>\n<table>\n")
                    .arg(HtmlEscaped(Title), HtmlEscaped(Text));
    for (const char *name : PageQueryNames)
        h += QStringLiteral("<tr><th>%1</th><td>%2</td></tr>\n")
                 .arg(QLatin1String(name), HtmlEscaped(FormQueryValue(RawQuery, name)));
    h += QStringLiteral("</table>\n</body>\n</html>\n");
    return h.toUtf8();
}

// RTF carries characters above 127 as \'hh escapes of the document's code page.
QByteArray rtfText(const QString &Text)
{
    QByteArray out;
    // ToAnsi must produce bytes in the code page that TermsDocument's header names. Backslash and
    // braces are RTF control characters and get a leading backslash. A byte such as 0xE9 becomes
    // \'e9: number(b, 16) gives lowercase hex, and any byte of 128 or more already has two digits.
    for (const char c : ToAnsi(Text)) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (b == '\\' || b == '{' || b == '}') {
            out += '\\';
            out += char(b);
        } else if (b >= 128) {
            out += "\\'" + QByteArray::number(b, 16).rightJustified(2, '0');
        } else {
            out += char(b);
        }
    }
    return out;
}

} // namespace

// Escapes the five characters that matter in HTML text and in quoted attributes, so "a<b" becomes
// "a&lt;b". Control characters below 0x20 other than tab and newline, such as CR or NUL, become
// '?'. The reserve is only a lower bound, since escapes lengthen the text.
QString HtmlEscaped(const QString &Text)
{
    QString out;
    out.reserve(Text.size());
    for (const QChar c : Text) {
        switch (c.unicode()) {
        case '&': out += u"&amp;"; break;
        case '<': out += u"&lt;"; break;
        case '>': out += u"&gt;"; break;
        case '"': out += u"&quot;"; break;
        case '\'': out += u"&#39;"; break;
        default:
            if (c.unicode() < 0x20 && c != u'\t' && c != u'\n')
                out += u'?';
            else
                out += c;
        }
    }
    return out;
}

// Each '&'-separated pair has '+' turned into a blank before percent-decoding, so an encoded %2B
// still comes out as '+'. The decoded name must equal Name byte for byte, and the first match
// wins. A pair with no '=' matches with an empty value, and an absent name returns a null string.
// For example, "QS_VERSIONE=1%2E5+beta" yields "1.5 beta". If the bytes are not valid UTF-8, they
// are read again with FromAnsi.
QString FormQueryValue(const QByteArray &RawQuery, const QByteArray &Name)
{
    for (const QByteArray &pair : RawQuery.split('&')) {
        const qsizetype eq = pair.indexOf('=');
        QByteArray name = eq < 0 ? pair : pair.left(eq);
        name.replace('+', ' ');
        if (QByteArray::fromPercentEncoding(name) != Name)
            continue;
        QByteArray value = eq < 0 ? QByteArray() : pair.mid(eq + 1);
        value.replace('+', ' ');
        value = QByteArray::fromPercentEncoding(value);
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = utf8.decode(value);
        return utf8.hasError() ? FromAnsi(value) : text;
    }
    return {};
}

// The HTML is produced even for an unknown name; Found only tells the caller whether the name was
// in the table. In the not-found text, Page is escaped later by pageHtml.
TWebPage ServerPage(const QString &Page, const QByteArray &RawQuery)
{
    for (const TPageText &p : kPages)
        if (Page.compare(QLatin1String(p.Name), Qt::CaseInsensitive) == 0)
            return {true, pageHtml(QString::fromUtf8(p.Title), QString::fromUtf8(p.Text), RawQuery)};
    return {false, pageHtml(QStringLiteral("Pagina non trovata"),
                            QStringLiteral("La pagina \"%1\" non esiste.").arg(Page), RawQuery)};
}

QString PageAddressWithPlaceholders(const QString &ModuleUrl, const QString &Page)
{
    QString url = ModuleUrl + QStringLiteral("/CLNT_LNK_NET/") + Page;
    char separator = '?';
    for (const char *name : PageQueryNames) {
        url += QStringLiteral("%1%2=$%2$").arg(QString(QLatin1Char(separator)), QLatin1String(name));
        separator = '&';
    }
    return url;
}

// The header declares ANSI code page 1252 so that rtfText's \'hh escapes are read in that page.
// Each paragraph ends with two \par and a CRLF, and the final brace closes the group that the
// header opens.
QByteArray TermsDocument()
{
    const QStringList paragraphs = {
        QStringLiteral("1. Il servizio Tavelo mette in contatto gli utenti del proprio @crewNet per chat, chiamate "
                       "audio e video, condivisione del desktop e scambio di documenti nello spazio @crewDrive."),
        QStringLiteral("2. L'utente è responsabile dei contenuti che condivide e si impegna a non caricare "
                       "materiale illecito o di cui non detiene i diritti."),
        QStringLiteral("3. Le credenziali di accesso sono personali: l'utente le custodisce e non le cede a terzi."),
        QStringLiteral("4. Il servizio può essere sospeso per manutenzione; i documenti salvati restano disponibili "
                       "al termine dell'intervento."),
        QStringLiteral("5. I dati personali sono trattati solo per fornire il servizio e non sono ceduti a terzi."),
    };
    QByteArray rtf = "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss Arial;}}\\viewkind4\\uc1\\pard\\qj\\f0\\fs20\r\n";
    rtf += "{\\b\\fs28 " + rtfText(QStringLiteral("Condizioni d'uso del servizio")) + "}\\par\\par\r\n";
    for (const QString &p : paragraphs)
        rtf += rtfText(p) + "\\par\\par\r\n";
    rtf += "}\r\n";
    return rtf;
}

// location is XML-escaped because ModuleUrl comes from outside and may hold '&' or quotes. body is
// a self-closing soap:body element. body.left(body.size() - 2) drops its closing "/>" so that a
// parts attribute can be added before closing it again, as in `namespace="X"` followed by `
// parts="aParams"/>`. The attachment operation wraps this in multipartRelated with an octet-stream
// part.
QByteArray WsdlDocument(const QString &ModuleUrl)
{
    const QByteArray ns = SoapNamespace.toLatin1();
    const QByteArray location = XmlEscaped(ModuleUrl + QStringLiteral("/soap/ITavelo")).toUtf8();
    const QByteArray body = "<soap:body use=\"encoded\" encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\""
                            " namespace=\"" + ns + "\"/>";
    QByteArray w =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
        "<definitions xmlns=\"http://schemas.xmlsoap.org/wsdl/\" xmlns:xs=\"http://www.w3.org/2001/XMLSchema\""
        " xmlns:soap=\"http://schemas.xmlsoap.org/wsdl/soap/\" xmlns:mime=\"http://schemas.xmlsoap.org/wsdl/mime/\""
        " xmlns:tns=\"" + ns + "\" name=\"ITaveloservice\" targetNamespace=\"" + ns + "\">\r\n"
        "  <message name=\"CommandTVLO0Request\"><part name=\"aParams\" type=\"xs:string\"/></message>\r\n"
        "  <message name=\"CommandTVLO0Response\"><part name=\"return\" type=\"xs:boolean\"/>"
        "<part name=\"aParams\" type=\"xs:string\"/></message>\r\n"
        "  <message name=\"CommandAttachmentTVLO1Request\"><part name=\"aParams\" type=\"xs:string\"/>"
        "<part name=\"Attachment\" type=\"xs:base64Binary\"/></message>\r\n"
        "  <message name=\"CommandAttachmentTVLO1Response\"><part name=\"return\" type=\"xs:boolean\"/>"
        "<part name=\"aParams\" type=\"xs:string\"/><part name=\"Attachment\" type=\"xs:base64Binary\"/></message>\r\n"
        "  <portType name=\"ITavelo\">\r\n"
        "    <operation name=\"CommandTVLO\"><input message=\"tns:CommandTVLO0Request\"/>"
        "<output message=\"tns:CommandTVLO0Response\"/></operation>\r\n"
        "    <operation name=\"CommandAttachmentTVLO\"><input message=\"tns:CommandAttachmentTVLO1Request\"/>"
        "<output message=\"tns:CommandAttachmentTVLO1Response\"/></operation>\r\n"
        "  </portType>\r\n"
        "  <binding name=\"ITavelobinding\" type=\"tns:ITavelo\">\r\n"
        "    <soap:binding style=\"rpc\" transport=\"http://schemas.xmlsoap.org/soap/http\"/>\r\n"
        "    <operation name=\"CommandTVLO\"><soap:operation soapAction=\"" + ns + "#CommandTVLO\" style=\"rpc\"/>"
        "<input>" + body + "</input><output>" + body + "</output></operation>\r\n"
        "    <operation name=\"CommandAttachmentTVLO\"><soap:operation soapAction=\"" + ns + "#CommandAttachmentTVLO\""
        " style=\"rpc\"/>"
        "<input><mime:multipartRelated><mime:part>" + body.left(body.size() - 2) + " parts=\"aParams\"/></mime:part>"
        "<mime:part><mime:content part=\"Attachment\" type=\"application/octet-stream\"/></mime:part>"
        "</mime:multipartRelated></input>"
        "<output><mime:multipartRelated><mime:part>" + body.left(body.size() - 2) + " parts=\"return aParams\"/></mime:part>"
        "<mime:part><mime:content part=\"Attachment\" type=\"application/octet-stream\"/></mime:part>"
        "</mime:multipartRelated></output></operation>\r\n"
        "  </binding>\r\n"
        "  <service name=\"ITaveloservice\">\r\n"
        "    <port name=\"ITaveloPort\" binding=\"tns:ITavelobinding\"><soap:address location=\"" + location + "\"/></port>\r\n"
        "  </service>\r\n"
        "</definitions>\r\n";
    return w;
}
