// The lookup of the computer's own address, the server-address mapping that an administrator
// may set for the media servers, and (from QNText.h) the media library client's text routines.
#pragma once

#include <QString>

#include "QNText.h"

// A fresh GUID, upper-case, in the groups 8-4-4-4-12 without braces.
void NewGuidString(QString &Text);
QString NewGuidString();

// The computer's first IPv4 address that is not a loopback one, in dotted form; empty when
// there is none.
void GetLocalIPAddress(QString &Text);
QString GetLocalIPAddress();

// ---- attributes of the library's texts and the server-address mapping ----

// The machine key that maps server addresses: one value per address, named as the library
// gives it, holding the address to use instead.
inline constexpr const char *ProxyMappingKey = "Software\\QUISMA\\Tavelo\\Proxies";

// The attribute Name of the first element in Text that carries it; empty when absent or on
// any reading error.
void GetAttributeText(const QString &Text, const QString &Name, QString &Value);
// The integer attribute "code" of a status text; -500 when it is missing or not an integer.
int GetResultCode(const QString &Text);
// Text with every server_address="X" (X the first server address in Text) replaced by the
// address that the machine's mapping names for X. No mapping, an identity mapping or any
// error: Text unchanged. The mapping is only read, never written.
void ApplyProxyMapping(const QString &Text, QString &Result);
void ApplyProxyMappingInPlace(QString &Text);
