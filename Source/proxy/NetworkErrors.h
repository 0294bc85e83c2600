// The user's text of a transport failure: the common network errors in Italian, the others as
// Qt words them. Both the service calls and the download component use it, inside their own
// sentences.
#pragma once

#include <QNetworkReply>
#include <QString>

// The text of Error; QtText (the reply's errorString) where the error has no text of ours.
QString NetworkErrorText(QNetworkReply::NetworkError Error, const QString &QtText);
