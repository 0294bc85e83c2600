// Opening a web page in the user's browser, or a mail to an address in the mail program.
#pragma once

#include <QString>

class IUrlOpener
{
public:
    virtual ~IUrlOpener() = default;
    // False when the address could not be handed to a browser or mail program.
    virtual bool OpenUrl(const QString &Url) = 0;
};

// The opener in use; without one (no desktop) every page fails to open.
IUrlOpener *UrlOpener();
bool HasUrlOpener();
IUrlOpener *SetUrlOpener(IUrlOpener *Opener);

// Whether the text is an absolute http or https address.
bool IsWebUrl(const QString &Url);
// Whether the text is "mailto:" (in any letter case) directly followed by an address that
// passes the e-mail check, and nothing else: no query, no second address, no blank.
bool IsMailUrl(const QString &Url);
// Only web and mail addresses are ever opened.

// The opener on QDesktopServices (window library).
IUrlOpener *DesktopUrlOpener();
