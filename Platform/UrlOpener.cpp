#include "UrlOpener.h"

#include <QUrl>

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
