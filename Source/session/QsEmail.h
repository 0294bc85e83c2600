// The syntax check of an e-mail address, used wherever the program accepts one. Pure
// functions of their argument; positions count bytes from 1.
#pragma once

#include <QString>

bool IsValidEmail(const QString &Text);

// Number of "@" in the text.
int CountAtSigns(const QString &Text);
// Position of the first character outside the allowed set (apostrophe, "-", ".", digits, "@",
// ASCII letters, "_"); -1 when there is none or the text is empty.
int FirstInvalidEmailChar(const QString &Text);
// Position of the last "."; -1 when there is none or the text is empty.
int LastDotPos(const QString &Text);
// The upper-cased text is one of the known top-level domains of that length.
bool IsKnownDomain3(const QString &Text);
bool IsKnownDomain4(const QString &Text);
bool IsKnownDomain5(const QString &Text);
bool IsKnownDomain6(const QString &Text);
