// The service command envelope: "TiqCommand" with the nested "TAuthInfo" and "TAppInfo".
//
// Each element is written as UTF-8 attributes, then scrambled twice; "TAuthInfo" and
// "TiqCommand" carry their integrity code in "MAC". The command's nested elements are values
// of its attributes "AppInfo" and "AuthKey", already scrambled twice.
#include "TipiTVLO.h"

namespace {

const QString kReadError = QStringLiteral("Errore di lettura dati");

void writeStart(QByteArray &s, const char *name)
{
    s.append('<').append(name).append(' ');
}

void writeEnd(QByteArray &s)
{
    s.append("/>");
}

} // namespace

int EnumValueDef(const TEnumType &Type, int Ordinal, int Default)
{
    return Type.Contains(Ordinal) ? Ordinal : Default;
}

void ClearAuthInfo(TAuthInfoTVLO &A)
{
    A = TAuthInfoTVLO();
}

void ClearAppInfoOld(TAppInfoTVLO_OLD &A)
{
    A = TAppInfoTVLO_OLD();
}

void ClearCommand(TCommandTVLO &C)
{
    C = TCommandTVLO();
}

void CopyAuthInfo(TAuthInfoTVLO &Dest, const TAuthInfoTVLO &Source)
{
    Dest = Source;
}

void CopyAppInfoOld(TAppInfoTVLO_OLD &Dest, const TAppInfoTVLO_OLD &Source)
{
    Dest = Source;
}

bool AuthInfoIsAdmin(const TAuthInfoTVLO &A)
{
    return A.AuthType == atAmministratore;
}

// ---- enumeration attributes ----

TApplicationInfo ReadAppTypeAttr(const AnsiString &Text, qsizetype StartPos, qsizetype EndPos, TApplicationInfo Default)
{
    return TApplicationInfo(GetXMLAttrEnum("AppType", Text, TypeInfoApplicationInfo, Default, StartPos, EndPos));
}

void WriteAppTypeAttr(QByteArray &Stream, TApplicationInfo Value)
{
    WriteXMLAttrInt(Stream, "AppType", int(Value));
}

TAuthType ReadAuthTypeAttr(const AnsiString &Text, qsizetype StartPos, qsizetype EndPos, TAuthType Default)
{
    return TAuthType(GetXMLAttrEnum("AuthType", Text, TypeInfoAuthType, Default, StartPos, EndPos));
}

void WriteAuthTypeAttr(QByteArray &Stream, TAuthType Value)
{
    WriteXMLAttrInt(Stream, "AuthType", int(Value));
}

TCommandState ReadCommandStateAttr(const AnsiString &Text, qsizetype StartPos, qsizetype EndPos, TCommandState Default)
{
    return TCommandState(GetXMLAttrEnum("TiqState", Text, TypeInfoCommandState, Default, StartPos, EndPos));
}

void WriteCommandStateAttr(QByteArray &Stream, TCommandState Value)
{
    WriteXMLAttrInt(Stream, "TiqState", int(Value));
}

TTypeCommandTVLO ReadCommandAttr(const AnsiString &Text, qsizetype StartPos, qsizetype EndPos, TTypeCommandTVLO Default)
{
    return TTypeCommandTVLO(GetXMLAttrEnum("Command", Text, TypeInfoTypeCommandTVLO, Default, StartPos, EndPos));
}

void WriteCommandAttr(QByteArray &Stream, TTypeCommandTVLO Value)
{
    WriteXMLAttrInt(Stream, "Command", int(Value));
}

// ---- writers ----

namespace {

QByteArray appInfoElement(const TAppInfoTVLO_OLD &A)
{
    QByteArray s;
    writeStart(s, "TAppInfo");
    WriteAppTypeAttr(s, A.AppType);
    WriteXMLAttr(s, "VersionStr", ToAnsi(A.VersionStr));
    WriteXMLAttrFloat(s, "Version", A.Version);
    writeEnd(s);
    return s;
}

QByteArray authInfoElement(const TAuthInfoTVLO &A, const QString &mac)
{
    QByteArray s;
    writeStart(s, "TAuthInfo");
    WriteXMLAttr(s, "NomeUtente", ToAnsi(A.NomeUtente));
    WriteXMLAttr(s, "AuthKey", ToAnsi(A.AuthKey));
    WriteAuthTypeAttr(s, A.AuthType);
    WriteXMLAttr(s, "AuthKeyMachine", ToAnsi(A.AuthKeyMachine));
    WriteXMLAttrBool(s, "IsOprtrQUISMA", A.IsOprtrQUISMA);
    WriteXMLAttr(s, "Description", ToAnsi(A.Description));
    WriteXMLAttr(s, "MAC", mac.toLatin1());
    writeEnd(s);
    return s;
}

} // namespace

AnsiString AppInfoOldToXML(const TAppInfoTVLO_OLD &A)
{
    return ScrambleTwice(appInfoElement(A));
}

AnsiString AuthInfoToXML(const TAuthInfoTVLO &A)
{
    return ScrambleTwice(authInfoElement(A, AuthInfoMAC(A)));
}

namespace {

// The sealed "TiqCommand" element, unscrambled.
QByteArray commandElement(const TCommandTVLO &C)
{
    // the covered texts are converted once, for the code and for the element
    const TCommandMACTexts texts{ToAnsi(C.AppInfo.VersionStr),
                                 {ToAnsi(C.TiqParam1), ToAnsi(C.TiqParam2), ToAnsi(C.TiqParam3), ToAnsi(C.TiqParam4)},
                                 ToAnsi(C.TiqInfo)};
    const QString authMac = AuthInfoMAC(C.AuthInfo);
    const QString mac = CommandMAC(C, authMac, texts);
    QByteArray s;
    // room for the texts in UTF-8 (a character of the code page takes up to three bytes), so
    // that a large parameter is not moved while the element grows; untouched room costs nothing
    qsizetype size = texts.TiqInfo.size() + 8192;
    for (const AnsiString &p : texts.TiqParam)
        size += p.size();
    s.reserve(3 * size);
    writeStart(s, "TiqCommand");
    WriteXMLAttr(s, "AppInfo", ScrambleTwice(appInfoElement(C.AppInfo)));
    WriteXMLAttr(s, "AuthKey", ScrambleTwice(authInfoElement(C.AuthInfo, authMac)));
    WriteCommandAttr(s, C.Command);
    WriteXMLAttr(s, "TiqParam1", texts.TiqParam[0]);
    WriteXMLAttr(s, "TiqParam2", texts.TiqParam[1]);
    WriteXMLAttr(s, "TiqParam3", texts.TiqParam[2]);
    WriteXMLAttr(s, "TiqParam4", texts.TiqParam[3]);
    WriteXMLAttr(s, "TiqInfo", texts.TiqInfo);
    WriteCommandStateAttr(s, C.TiqState);
    WriteXMLAttrBool(s, "TiqResult", C.TiqResult);
    WriteXMLAttr(s, "MAC", mac.toLatin1());
    writeEnd(s);
    return s;
}

} // namespace

AnsiString CommandToXML(const TCommandTVLO &C)
{
    return ScrambleTwice(commandElement(C));
}

// ---- readers ----

namespace {

// The readers proper, on the unscrambled element text.
bool appInfoFromElement(TAppInfoTVLO_OLD &A, const AnsiString &s)
{
    ClearAppInfoOld(A);
    try {
        TXMLElementSpan e;
        if (!FindXMLElement("TAppInfo", s, 1, s.size(), e))
            return false;
        A.AppType = ReadAppTypeAttr(s, e.AttrStart, e.AttrEnd, apNessuno);
        A.VersionStr = GetXMLAttrStr("VersionStr", s, QString(), e.AttrStart, e.AttrEnd);
        A.Version = GetXMLAttrFloat("Version", s, e.AttrStart, e.AttrEnd, 0);
        return true;
    } catch (...) {
        ClearAppInfoOld(A);
        throw;
    }
}

// Mac receives the record's integrity code when it is accepted.
bool authInfoFromElement(TAuthInfoTVLO &A, const AnsiString &s, QString &mac)
{
    ClearAuthInfo(A);
    try {
        TXMLElementSpan e;
        if (!FindXMLElement("TAuthInfo", s, 1, s.size(), e))
            return false;
        A.NomeUtente = GetXMLAttrStr("NomeUtente", s, QString(), e.AttrStart, e.AttrEnd);
        A.AuthKey = GetXMLAttrStr("AuthKey", s, QString(), e.AttrStart, e.AttrEnd);
        A.AuthType = ReadAuthTypeAttr(s, e.AttrStart, e.AttrEnd, atNessuno);
        A.AuthKeyMachine = GetXMLAttrStr("AuthKeyMachine", s, QString(), e.AttrStart, e.AttrEnd);
        A.IsOprtrQUISMA = GetXMLAttrBool("IsOprtrQUISMA", s, false, e.AttrStart, e.AttrEnd);
        A.Description = GetXMLAttrStr("Description", s, QString(), e.AttrStart, e.AttrEnd);
        mac = GetXMLAttrStr("MAC", s, QString(), e.AttrStart, e.AttrEnd);
        if (mac.isEmpty() || !SameMAC(mac, AuthInfoMAC(A))) {
            ClearAuthInfo(A);
            return false;
        }
        return true;
    } catch (...) {
        ClearAuthInfo(A);
        throw;
    }
}

// An attribute's value in the code page; empty when it is missing.
AnsiString attrAnsi(const char *name, const AnsiString &s, qsizetype a, qsizetype b)
{
    AnsiString v;
    GetXMLAttribute(name, s, a, b, v);
    return v;
}

} // namespace

bool AppInfoOldFromXML(TAppInfoTVLO_OLD &A, const AnsiString &Text)
{
    return appInfoFromElement(A, UnscrambleTwice(Text));
}

bool AuthInfoFromXML(TAuthInfoTVLO &A, const AnsiString &Text)
{
    QString mac;
    return authInfoFromElement(A, UnscrambleTwice(Text), mac);
}

namespace {

bool commandFromElement(TCommandTVLO &C, const AnsiString &s, qsizetype From)
{
    ClearCommand(C);
    try {
        TXMLElementSpan e;
        if (!FindXMLElement("TiqCommand", s, From, s.size(), e))
            return false;
        const qsizetype a = e.AttrStart, b = e.AttrEnd;
        if (!appInfoFromElement(C.AppInfo, UnscrambleTwice(attrAnsi("AppInfo", s, a, b))))
            throw Exception(kReadError);
        QString authMac;
        if (!authInfoFromElement(C.AuthInfo, UnscrambleTwice(attrAnsi("AuthKey", s, a, b)), authMac))
            throw Exception(kReadError);
        C.Command = ReadCommandAttr(s, a, b, ecNone);
        // the covered texts are read in the code page, for the code and for the record
        TCommandMACTexts texts;
        texts.VersionStr = ToAnsi(C.AppInfo.VersionStr);
        texts.TiqParam[0] = attrAnsi("TiqParam1", s, a, b);
        texts.TiqParam[1] = attrAnsi("TiqParam2", s, a, b);
        texts.TiqParam[2] = attrAnsi("TiqParam3", s, a, b);
        texts.TiqParam[3] = attrAnsi("TiqParam4", s, a, b);
        texts.TiqInfo = attrAnsi("TiqInfo", s, a, b);
        C.TiqParam1 = FromAnsi(texts.TiqParam[0]);
        C.TiqParam2 = FromAnsi(texts.TiqParam[1]);
        C.TiqParam3 = FromAnsi(texts.TiqParam[2]);
        C.TiqParam4 = FromAnsi(texts.TiqParam[3]);
        C.TiqInfo = FromAnsi(texts.TiqInfo);
        C.TiqState = ReadCommandStateAttr(s, a, b, acsNone);
        C.TiqResult = GetXMLAttrBool("TiqResult", s, false, a, b);
        const QString mac = GetXMLAttrStr("MAC", s, QString(), a, b);
        // the nested code was checked against its record above, so it stands for it here
        if (mac.isEmpty() || !SameMAC(mac, CommandMAC(C, authMac, texts))) {
            ClearCommand(C);
            return false;
        }
        return true;
    } catch (...) {
        ClearCommand(C);
        throw;
    }
}

} // namespace

bool CommandFromXML(TCommandTVLO &C, const AnsiString &Text)
{
    return commandFromElement(C, UnscrambleTwice(Text), 1);
}

bool ReadAppInfoOld(TAppInfoTVLO_OLD &A, const AnsiString &Text)
{
    if (!AppInfoOldFromXML(A, Text))
        throw Exception(kReadError);
    return true;
}

bool ReadAuthInfo(TAuthInfoTVLO &A, const AnsiString &Text)
{
    if (!AuthInfoFromXML(A, Text))
        throw Exception(kReadError);
    return true;
}

bool ReadCommand(TCommandTVLO &C, const AnsiString &Text)
{
    if (!CommandFromXML(C, Text)) {
        C.TiqState = acsError;
        throw Exception(kReadError);
    }
    return true;
}

bool ReadCommandElement(TCommandTVLO &C, const AnsiString &Element, qsizetype From)
{
    if (!commandFromElement(C, Element, From)) {
        C.TiqState = acsError;
        throw Exception(kReadError);
    }
    return true;
}
