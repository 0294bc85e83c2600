/*
 * Writes texts with the four XML entities and reads an invoke request into a function name and
 * argument texts using QXmlStreamReader. ParseMovieInvoke writes its outputs only when the whole
 * request is valid.
 */
#include "MovieInvoke.h"

#include <QXmlStreamReader>

QString MovieXmlEscape(const QString &Text)
{
    QString out;
    out.reserve(Text.size());
    for (const QChar c : Text) {
        switch (c.unicode()) {
        // Example: a"b<c becomes a&quot;b&lt;c.
        case '&': out += QLatin1String("&amp;"); break;
        case '<': out += QLatin1String("&lt;"); break;
        case '>': out += QLatin1String("&gt;"); break;
        case '"': out += QLatin1String("&quot;"); break;
        default: out += c;
        }
    }
    return out;
}

bool ParseMovieInvoke(const QString &Request, QString &Name, QStringList &Args)
{
    QXmlStreamReader xml(Request);
    QStringList args;
    // The first element must be invoke; any other root element fails at once.
    if (!xml.readNextStartElement() || xml.name() != QLatin1String("invoke"))
        return false;
    const QXmlStreamAttributes attributes = xml.attributes();
    if (!attributes.hasAttribute(QLatin1String("name")))
        return false;
    const QString name = attributes.value(QLatin1String("name")).toString();

    while (xml.readNextStartElement()) {
        if (xml.name() != QLatin1String("arguments")) {
            // Elements inside invoke other than arguments are skipped, not rejected.
            xml.skipCurrentElement();
            continue;
        }
        while (xml.readNextStartElement()) {
            const QStringView kind = xml.name();
            if (kind == QLatin1String("string") || kind == QLatin1String("number"))
                args << xml.readElementText();
            else if (kind == QLatin1String("true") || kind == QLatin1String("false")) {
                args << kind.toString();
                xml.skipCurrentElement();
            } else if (kind == QLatin1String("null") || kind == QLatin1String("undefined")) {
                // null and undefined both become an empty string, so the movie cannot tell them
                // from an empty string element.
                args << QString();
                xml.skipCurrentElement();
            } else
                return false; // arrays and objects are not part of the protocol
        }
    }
    // Only the one element, and nothing after it.
    while (!xml.atEnd() && !xml.hasError()) {
        // Any later start element or non-space text makes the request invalid; only whitespace,
        // comments and the end of the document may follow.
        xml.readNext();
        if (xml.isStartElement() || (xml.isCharacters() && !xml.isWhitespace()))
            return false;
    }
    // Malformed XML, such as an unclosed invoke, shows up here because the reader reports errors
    // only as it reaches them.
    if (xml.hasError())
        return false;
    // Outputs are written only here, so on failure Name and Args keep what the caller had.
    Name = name;
    Args = args;
    return true;
}
