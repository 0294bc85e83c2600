#include "UrlOpener.h"

#include <QUrl>

#include "QsEmail.h"

namespace {

class TNoOpener final : public IUrlOpener
{
public:
    bool OpenUrl(const QString &Url) override { return false; }
};

IUrlOpener *g_opener = nullptr;

} // namespace

IUrlOpener *UrlOpener()
{
    static TNoOpener none;
    return g_opener ? g_opener : &none;
}

bool HasUrlOpener()
{
    return g_opener != nullptr;
}

IUrlOpener *SetUrlOpener(IUrlOpener *Opener)
{
    IUrlOpener *previous = g_opener;
    g_opener = Opener;
    return previous;
}

bool IsWebUrl(const QString &Url)
{
    const QUrl url(Url, QUrl::TolerantMode);
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

bool IsMailUrl(const QString &Url)
{
    static const QLatin1String scheme("mailto:");
    // The check allows letters, digits and ' . _ @ - only: nothing that a mail program
    // reads as a header, a second recipient or an escape.
    return Url.startsWith(scheme, Qt::CaseInsensitive) && IsValidEmail(Url.mid(scheme.size()));
}
