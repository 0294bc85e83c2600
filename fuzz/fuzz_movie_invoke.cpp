// The movie host's reader of invoke requests on any text. A request it reads, written again as
// the program writes its requests (every argument a string, texts escaped), must read back as
// the same name and arguments.
#include "FuzzSupport.h"

#include "Platform/MovieInvoke.h"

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
    require(name2 == name && args2 == args);
    return 0;
}
