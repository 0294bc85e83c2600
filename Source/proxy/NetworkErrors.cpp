/*
 * Turns a Qt network error code into a short Italian text for the user. Codes without a text of
 * their own fall back to QtText, the reply's own description.
 */
#include "NetworkErrors.h"

QString NetworkErrorText(QNetworkReply::NetworkError Error, const QString &QtText)
{
    switch (Error) {
    case QNetworkReply::ConnectionRefusedError:
        return QStringLiteral("connessione rifiutata");
    case QNetworkReply::RemoteHostClosedError:
        return QStringLiteral("il server ha chiuso la connessione");
    case QNetworkReply::HostNotFoundError:
        return QStringLiteral("server non trovato");
    case QNetworkReply::TimeoutError:
        return QStringLiteral("tempo di connessione scaduto");
    case QNetworkReply::OperationCanceledError:
        return QStringLiteral("operazione annullata");
    case QNetworkReply::SslHandshakeFailedError:
        return QStringLiteral("connessione sicura (TLS/SSL) non riuscita");
    // Both codes mean the network itself could not be used, as opposed to a server or proxy that
    // answered badly, so they share one text.
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
        return QStringLiteral("rete non raggiungibile");
    case QNetworkReply::ProxyConnectionRefusedError:
        return QStringLiteral("connessione al proxy rifiutata");
    case QNetworkReply::ProxyConnectionClosedError:
        return QStringLiteral("il proxy ha chiuso la connessione");
    case QNetworkReply::ProxyNotFoundError:
        return QStringLiteral("proxy non trovato");
    case QNetworkReply::ProxyTimeoutError:
        return QStringLiteral("tempo di connessione al proxy scaduto");
    // Every other code, HTTP status errors included, returns QtText unchanged, so an empty QtText
    // gives an empty text.
    default:
        return QtText;
    }
}
