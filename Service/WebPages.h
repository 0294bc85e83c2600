// The documents the service serves besides SOAP: the WSDL of ITavelo, the small web pages
// under CLNT_LNK_NET and the terms-of-use document.
#pragma once

#include <QByteArray>
#include <QString>

// Path of the terms document below the server module.
inline const QString TermsDocumentPath = QStringLiteral("/LicenzaUso/CondizioniUso.rtf");
// Page the client opens when its version is refused.
inline const QString UpdatePage = QStringLiteral("LNK_AGGIORNAMENTO");

// The five query parameters that the client puts on every page address.
inline constexpr const char *PageQueryNames[5] = {"QS_PROGRAM_NAME", "QS_VERSIONE", "QS_VERSIONESTR", "QS_NOMEUTENTE",
                                                  "QS_DIRPROGRAMMA"};

// ModuleUrl: the address up to and including "/Tavelo_SERVER.dll".
QByteArray WsdlDocument(const QString &ModuleUrl);

struct TWebPage
{
    bool Found = false;
    QByteArray Html;
};
// Page: the name after "CLNT_LNK_NET/"; RawQuery: the query as it came (form encoding).
TWebPage ServerPage(const QString &Page, const QByteArray &RawQuery);

// A page address with the client's placeholders, which the client fills in before opening it.
QString PageAddressWithPlaceholders(const QString &ModuleUrl, const QString &Page);

QByteArray TermsDocument();

// A value of a form-encoded query ("+" for a blank), UTF-8 or, failing that, Windows-1252.
QString FormQueryValue(const QByteArray &RawQuery, const QByteArray &Name);
QString HtmlEscaped(const QString &Text);
