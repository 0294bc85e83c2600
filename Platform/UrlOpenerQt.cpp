#include "UrlOpener.h"

#include <QDesktopServices>
#include <QUrl>

namespace {

class TDesktopOpener final : public IUrlOpener
{
public:
    bool OpenUrl(const QString &Url) override
    {
        if (!IsWebUrl(Url))
            return false;
        return QDesktopServices::openUrl(QUrl(Url, QUrl::TolerantMode));
    }
};

} // namespace

IUrlOpener *DesktopUrlOpener()
{
    static TDesktopOpener opener;
    return &opener;
}
