/*
 * Checks an address in stages. It needs exactly one "@" and only characters from the allowed set.
 * It needs at least two characters before the "@", and a "." in the domain with at least two
 * characters before it. The last label must be two characters long, or three to six characters
 * long and found in the generated table of known top-level domains. Every check works on UTF-8
 * bytes, so a character that is not ASCII fails FirstInvalidEmailChar before any character
 * position is used.
 */
#include "QsEmail.h"

#include <QByteArray>

namespace {

// The table, generated from EmailDomains.txt.
const char *const KnownDomains[] = {
#include "EmailDomains.inc"
};

// The text's bytes: a character above 127 gives bytes that are never allowed.
QByteArray Bytes(const QString &Text) { return Text.toUtf8(); }

bool IsAllowed(char c)
{
    return c == '\'' || c == '-' || c == '.' || c == '@' || c == '_' || (c >= '0' && c <= '9') ||
           (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool IsKnownDomain(const QString &Text, int Length)
{
    // QByteArray::toUpper changes only ASCII letters, so a table entry can match only if it is
    // stored in upper case.
    const QByteArray upper = Bytes(Text).toUpper(); // ASCII letters only
    // A text of another length is refused here, so IsKnownDomain4 is false even for a known
    // three-letter domain.
    if (upper.size() != Length)
        return false;
    for (const char *entry : KnownDomains)
        if (upper == entry)
            return true;
    return false;
}

} // namespace

int CountAtSigns(const QString &Text) { return int(Bytes(Text).count('@')); }

int FirstInvalidEmailChar(const QString &Text)
{
    const QByteArray b = Bytes(Text);
    for (qsizetype i = 0; i < b.size(); ++i)
        if (!IsAllowed(b[i]))
            return int(i + 1);
    return -1;
}

int LastDotPos(const QString &Text)
{
    const qsizetype p = Bytes(Text).lastIndexOf('.');
    // The position is 1-based, so 0 never comes back: a "." at index 0 gives 1.
    return p < 0 ? -1 : int(p + 1);
}

bool IsKnownDomain3(const QString &Text) { return IsKnownDomain(Text, 3); }
bool IsKnownDomain4(const QString &Text) { return IsKnownDomain(Text, 4); }
bool IsKnownDomain5(const QString &Text) { return IsKnownDomain(Text, 5); }
bool IsKnownDomain6(const QString &Text) { return IsKnownDomain(Text, 6); }

bool IsValidEmail(const QString &Text)
{
    // The counting and character checks come first, so the indexOf below always finds the single
    // "@".
    if (CountAtSigns(Text) != 1 || FirstInvalidEmailChar(Text) != -1)
        return false;
    // Every character is ASCII from here on, so characters and bytes agree.
    const qsizetype at = Text.indexOf(QLatin1Char('@')) + 1;
    if (at < 3)
        return false;
    const QString domain = Text.mid(at);
    const int dot = LastDotPos(domain);
    if (dot < 3)
        return false;
    const QString top = domain.mid(dot);
    // A last label of 1 character, or of 7 or more, is refused by the default case.
    switch (top.size()) {
    case 2: return true;
    case 3: return IsKnownDomain3(top);
    case 4: return IsKnownDomain4(top);
    case 5: return IsKnownDomain5(top);
    case 6: return IsKnownDomain6(top);
    default: return false;
    }
}
