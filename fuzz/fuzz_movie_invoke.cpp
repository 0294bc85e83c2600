// The movie host's reader of invoke requests on any text. A request it reads, written again as
// the program writes its requests (every argument a string, texts escaped), must read back as
// the same name and arguments, but for what XML itself does to line ends and white space: the
// escaping leaves them as they stand, as the movies expect.
#include "FuzzSupport.h"

#include "Platform/MovieInvoke.h"

namespace {

// A text as XML reads it back when it stands raw in an element: every line end one LF.
QString asElementText(QString Text)
{
    return Text.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(u'\r', u'\n');
}

// ... and in an attribute value, where each line end and tab becomes one space.
QString asAttributeValue(QString Text)
{
    return asElementText(Text).replace(u'\n', u' ').replace(u'\t', u' ');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString request = QString::fromUtf8(fuzzBytes(data, size));
    QString name = QStringLiteral("before");
    QStringList args{QStringLiteral("before")};
    if (!ParseMovieInvoke(request, name, args)) {
        require(name == u"before" && args == QStringList{QStringLiteral("before")});
        return 0;
    }
    QString again = QLatin1String("<invoke name=\"") + MovieXmlEscape(name)
                    + QLatin1String("\" returntype=\"xml\"><arguments>");
    for (const QString &a : args)
        again += QLatin1String("<string>") + MovieXmlEscape(a) + QLatin1String("</string>");
    again += QLatin1String("</arguments></invoke>");
    QString name2;
    QStringList args2;
    require(ParseMovieInvoke(again, name2, args2));
    require(name2 == asAttributeValue(name) && args2.size() == args.size());
    for (qsizetype i = 0; i < args.size(); ++i)
        require(args2[i] == asElementText(args[i]));
    return 0;
}
