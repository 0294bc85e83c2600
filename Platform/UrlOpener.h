// Opening a web page in the user's browser.
#pragma once

#include <QString>

class IUrlOpener
{
public:
    virtual ~IUrlOpener() = default;
    // False when the page could not be handed to a browser.
    virtual bool OpenUrl(const QString &Url) = 0;
};

// The opener in use; without one (no desktop) every page fails to open.
IUrlOpener *UrlOpener();
bool HasUrlOpener();
IUrlOpener *SetUrlOpener(IUrlOpener *Opener);

// Whether the text is an absolute http or https address; only these are ever opened.
bool IsWebUrl(const QString &Url);

// The opener on QDesktopServices (window library).
IUrlOpener *DesktopUrlOpener();
