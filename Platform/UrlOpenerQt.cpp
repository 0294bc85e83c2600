/*
 * Desktop opener: only addresses accepted by IsWebUrl or IsMailUrl reach QDesktopServices.
 */
#include "UrlOpener.h"

#include <QDesktopServices>
#include <QUrl>

namespace {

class TDesktopOpener final : public IUrlOpener
{
public:
    bool OpenUrl(const QString &Url) override
    {
        if (IsWebUrl(Url))
            return QDesktopServices::openUrl(QUrl(Url, QUrl::TolerantMode));
        // The desktop's mail program, for the address alone.
        if (IsMailUrl(Url))
            return QDesktopServices::openUrl(QUrl(QStringLiteral("mailto:") + Url.mid(7), QUrl::StrictMode));
        // Any other address is refused without reaching the desktop.
        return false;
    }
};

} // namespace

IUrlOpener *DesktopUrlOpener()
{
    static TDesktopOpener opener;
    return &opener;
}
