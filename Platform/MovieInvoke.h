// The texts of a movie's requests and answers: the invoke XML that the host hands to a movie,
//   <invoke name="..." returntype="xml"><arguments><string>...</string>...</arguments></invoke>
// QtCore only, so that the reading can be checked apart from the widgets.
#pragma once

#include <QString>
#include <QStringList>

// The text with &, <, > and the double quote written as entities, as the requests and
// answers of a movie carry their texts.
QString MovieXmlEscape(const QString &Text);

// The parts of an invoke request: the function's name and its arguments as texts (string and
// number as they stand, true and false as "true" and "false", null and undefined empty).
// False when the text is not one invoke element, or an argument is an array or an object.
bool ParseMovieInvoke(const QString &Request, QString &Name, QStringList &Args);
