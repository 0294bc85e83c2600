// The file, sharing, user and desktop records with their XML forms, and the small path and
// flag routines that go with them.
//
// "FileInfo", "AppInfo" and "ServerSummary" go through the text scanner and writer; "SHARED",
// "TVLUSER" and "SHAREDDESKTOPCUSTOMDATA" through a document, whose attribute order is that of
// creation.
#include <sstream>

#include "TipiTVLO.h"
#include "XMLTavelo.h"

namespace {

// Gives the UTF-8 bytes the document stores. Characters outside the code page survive at this
// point and are only replaced when the document is read back through fromDoc.
std::string toDoc(const QString &text)
{
    return text.toStdString();
}

QString fromDoc(const char *text)
{
    // Decodes the document's UTF-8 and sends it through the 8-bit code page and back, so the
    // result holds only characters that page can represent.
    return FromAnsi(ToAnsi(QString::fromUtf8(text)));
}

// A document whose root is an empty element of that name.
void newDocument(pugi::xml_document &doc, const char *root)
{
    // Resetting first discards anything a reused document held, leaving the new root as its only
    // element.
    doc.reset();
    doc.append_child(root);
}

void setAttr(pugi::xml_node node, const char *name, const QString &value)
{
    // Each call appends a new attribute after the existing ones, so the output order is the order
    // of the calls.
    node.append_attribute(name).set_value(toDoc(value).c_str());
}

void setAttr(pugi::xml_node node, const char *name, int value)
{
    setAttr(node, name, QString::number(value));
}

// The document as an 8-bit text: characters outside the code page become "?".
QString documentText(const pugi::xml_document &doc)
{
    std::ostringstream out;
    // Raw format with no declaration gives one line with no indentation and no header, so the text
    // is just the root element.
    doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    return fromDoc(out.str().c_str());
}

QString attrText(pugi::xml_node node, const char *name)
{
    return fromDoc(node.attribute(name).value());
}

bool boolText(const QString &text)
{
    bool value = false;
    // Both text that does not parse as a boolean and "false" give false.
    return TryStrToBool(text, value) && value;
}

struct Span
{
    AnsiString text;
    TXMLElementSpan span;
    // Searches from position 1 to the end of the 8-bit copy. The span's attribute bounds index
    // into that copy, which is why it is kept in the struct next to them.
    bool find(const char *name, const QString &from)
    {
        text = ToAnsi(from);
        return FindXMLElement(name, text, 1, text.size(), span);
    }
};

} // namespace

// ---- file properties ----

void InitFileProperties(TFileProperties &F, const QString &FileName)
{
    // The copy must come before the reset: when FileName is a reference to F.FileName, assigning a
    // fresh record would otherwise empty the name it is about to store.
    const QString name = FileName; // FileName may be F.FileName itself
    F = TFileProperties();
    F.FileName = name;
}

int FileState(const TFileProperties &F)
{
    // Gives 0 while a read-only deadline is set and still ahead, otherwise 2. A zero deadline
    // counts as none, so it gives 2.
    return F.DataOraReadOnly != 0 && F.DataOraReadOnly > Now() ? 0 : 2;
}

QString FilePropertiesToXML(const TFileProperties &F)
{
    QByteArray s;
    WriteXMLText(s, QStringLiteral("<FileInfo "));
    WriteXMLAttrInt(s, "IdParent", F.IdParent);
    WriteXMLAttrInt(s, "IdFile", F.IdFile);
    WriteXMLAttr(s, "FileName", ToAnsi(F.FileName));
    WriteXMLAttrInt(s, "TipoFile", F.TipoFile);
    WriteXMLAttrInt64(s, "Dimensione", F.Dimensione);
    WriteXMLAttrInt64(s, "SpazioUsato", F.SpazioUsato);
    WriteXMLAttrDateTime(s, "DataOraCreazione", false, F.DataOraCreazione);
    WriteXMLAttrDateTime(s, "DataOra", false, F.DataOra);
    WriteXMLAttrDateTime(s, "DataOraReadOnly", false, F.DataOraReadOnly);
    // Stato is derived from the deadline at write time; FilePropertiesFromXML does not read it
    // back.
    WriteXMLAttrInt(s, "Stato", FileState(F));
    WriteXMLAttrBool(s, "ReadOnly", F.ReadOnly);
    WriteXMLAttr(s, "UserLock", ToAnsi(F.UserLock));
    WriteXMLAttr(s, "Info", ToAnsi(F.Info));
    WriteXMLText(s, QStringLiteral("/>"));
    return FromAnsi(s);
}

void FilePropertiesFromXML(TFileProperties &F, const QString &Text)
{
    // Starts from a default record with an empty name, so text without a FileInfo element leaves F
    // fully default.
    InitFileProperties(F, QString());
    Span e;
    if (!e.find("FileInfo", Text))
        return;
    const AnsiString &t = e.text;
    // Limiting every lookup to these bounds keeps an attribute of a later element from being taken
    // as this element's.
    const qsizetype a = e.span.AttrStart, b = e.span.AttrEnd;
    // Field by field: on a failure the record keeps what was read before it.
    F.IdParent = GetXMLAttrInt("IdParent", t, F.IdParent, a, b);
    F.IdFile = GetXMLAttrInt("IdFile", t, F.IdFile, a, b);
    F.FileName = GetXMLAttrStr("FileName", t, F.FileName, a, b);
    F.TipoFile = GetXMLAttrInt("TipoFile", t, F.TipoFile, a, b);
    F.Dimensione = GetXMLAttrInt64("Dimensione", t, F.Dimensione, a, b);
    F.SpazioUsato = GetXMLAttrInt64("SpazioUsato", t, F.SpazioUsato, a, b);
    F.DataOraCreazione = GetXMLAttrDateTime("DataOraCreazione", t, a, b, F.DataOraCreazione);
    F.DataOra = GetXMLAttrDateTime("DataOra", t, a, b, F.DataOra);
    F.DataOraReadOnly = GetXMLAttrDateTime("DataOraReadOnly", t, a, b, F.DataOraReadOnly);
    F.ReadOnly = GetXMLAttrBool("ReadOnly", t, F.ReadOnly, a, b);
    F.UserLock = GetXMLAttrStr("UserLock", t, F.UserLock, a, b);
    F.Info = GetXMLAttrStr("Info", t, F.Info, a, b);
}

// ---- sharing ----

void InitSharedInfo(TSharedInfo &S, const QString &Folder)
{
    // Copied before the reset for the same reason as in InitFileProperties: Folder may be
    // S.Cartella.
    const QString folder = Folder; // Folder may be S.Cartella itself
    S = TSharedInfo();
    S.Cartella = folder;
}

QString SharedInfoToXML(const TSharedInfo &S)
{
    pugi::xml_document doc;
    newDocument(doc, "SHARED");
    pugi::xml_node root = doc.document_element();
    setAttr(root, "CARTELLA", S.Cartella);
    setAttr(root, "ISSHARED", BoolToText(S.IsShared));
    setAttr(root, "USERS", S.Users);
    setAttr(root, "READ", S.Read);
    setAttr(root, "WRITE", S.Write);
    setAttr(root, "ADMIN", S.Admin);
    setAttr(root, "AllUserRead", BoolToText(S.AllUserRead));
    setAttr(root, "AllUserWrite", BoolToText(S.AllUserWrite));
    setAttr(root, "INFO", int(S.Info));
    return TrimText(documentText(doc));
}

void SharedInfoFromXML(TSharedInfo &S, const QString &Text)
{
    // Empty text keeps the current folder, which is safe only because InitSharedInfo copies it
    // before resetting. A parse failure clears the folder as well. On success CARTELLA replaces
    // it, even with an empty value when the attribute is missing.
    InitSharedInfo(S, S.Cartella);
    if (Text.isEmpty())
        return;
    pugi::xml_document doc;
    if (!LoadXMLDocument(Text, doc)) {
        InitSharedInfo(S, QString());
        return;
    }
    const pugi::xml_node root = doc.document_element();
    S.Cartella = attrText(root, "CARTELLA");
    S.IsShared = boolText(attrText(root, "ISSHARED"));
    S.Users = attrText(root, "USERS");
    S.Read = attrText(root, "READ");
    S.Write = attrText(root, "WRITE");
    S.Admin = attrText(root, "ADMIN");
    S.AllUserRead = boolText(attrText(root, "AllUserRead"));
    S.AllUserWrite = boolText(attrText(root, "AllUserWrite"));
    int info = 0;
    // An INFO that is missing or not a number is taken as 0 before EnumValueDef checks it against
    // the enumeration, with aiNone as the default.
    if (!TryStrToInt(attrText(root, "INFO"), info))
        info = 0;
    S.Info = TActionInfo(EnumValueDef(TypeInfoActionInfo, info, aiNone));
}

void SplitUserList(const QString &ListText, QStringList &List)
{
    // Clearing first keeps entries from an earlier call from building up in List.
    List.clear();
    SplitText(ListText, QStringLiteral(";"), List);
}

void GetSharedUsers(const TSharedInfo &S, QStringList &List)
{
    SplitUserList(S.Users, List);
}

void AppendUserToList(QString &ListText, const QString &UserName)
{
    // Blank names are skipped. Any other name is appended untrimmed and followed by ";" without a
    // duplicate check, so "" plus "u1" gives "u1;".
    if (!TrimText(UserName).isEmpty())
        ListText += UserName + u';';
}

void AddReadUser(TSharedInfo &S, const QString &UserName)
{
    AppendUserToList(S.Read, UserName);
}

void AddWriteUser(TSharedInfo &S, const QString &UserName)
{
    AppendUserToList(S.Write, UserName);
}

// ---- media service user ----

void InitCrewLiveUser(TCrewLiveUser &U)
{
    U = TCrewLiveUser();
}

QString CrewLiveUserToXML(const TCrewLiveUser &U, bool NoAlias)
{
    pugi::xml_document doc;
    newDocument(doc, "TVLUSER");
    pugi::xml_node root = doc.document_element();
    setAttr(root, "user_id", U.user_id);
    setAttr(root, "user_type", U.user_type);
    setAttr(root, "status", U.status);
    setAttr(root, "nickname", U.nickname);
    setAttr(root, "public_description", U.public_description);
    // With NoAlias the ALIAS attribute is left out, and reading such text back leaves ALIAS empty.
    if (!NoAlias)
        setAttr(root, "ALIAS", U.ALIAS);
    // The account id and name sit on a child element rather than on the root.
    pugi::xml_node quisma = root.append_child("QUISMADATA");
    setAttr(quisma, "quisma_id", U.quisma_id);
    setAttr(quisma, "quisma_username", U.quisma_username);
    // Unlike the sharing and desktop forms, this text is not trimmed.
    return documentText(doc);
}

void CrewLiveUserFromXML(TCrewLiveUser &U, const QString &Text)
{
    InitCrewLiveUser(U);
    if (Text.isEmpty())
        return;
    try {
        TXMLTavelo store(QString(), QStringLiteral("TVLUSER"));
        store.LoadFromXML(Text);
        const QString user = QStringLiteral("TVLUSER");
        const QString quisma = QStringLiteral("QUISMADATA");
        // The -1 defaults mark a missing id or status; HasNoQuismaAccount relies on the quisma_id
        // default.
        U.user_id = store.ReadInteger(user, QStringLiteral("user_id"), -1);
        U.user_type = store.ReadInteger(user, QStringLiteral("user_type"), 0);
        U.status = store.ReadInteger(user, QStringLiteral("status"), -1);
        U.nickname = store.ReadString(user, QStringLiteral("nickname"), QString());
        U.public_description = store.ReadString(user, QStringLiteral("public_description"), QString());
        U.ALIAS = store.ReadString(user, QStringLiteral("ALIAS"), QString());
        U.quisma_id = store.ReadInteger(quisma, QStringLiteral("quisma_id"), -1);
        U.quisma_username = store.ReadString(quisma, QStringLiteral("quisma_username"), QString());
    } catch (const Exception &) {
        // Any exception resets the whole record, so fields read before the failure are not kept.
        InitCrewLiveUser(U);
    }
}

void CopyCrewLiveUser(TCrewLiveUser &Dest, const TCrewLiveUser &Source)
{
    // The copy goes through the XML form, so it carries only the fields that form writes, and text
    // passes through the code page.
    const QString text = CrewLiveUserToXML(Source, false);
    CrewLiveUserFromXML(Dest, text);
}

bool IsServiceUser(const TCrewLiveUser &U)
{
    // Only user_type 1 counts as a service user.
    return U.user_type == 1;
}

bool HasNoQuismaAccount(const TCrewLiveUser &U)
{
    // -1 is the value CrewLiveUserFromXML gives when quisma_id is absent or the text is empty.
    return U.quisma_id == -1;
}

// ---- shared desktop ----

void ClearSharedDesktopData(TSharedDesktopData &D)
{
    D = TSharedDesktopData();
}

QString DesktopDataToXML(const TSharedDesktopData &D)
{
    pugi::xml_document doc;
    newDocument(doc, "SHAREDDESKTOPCUSTOMDATA");
    pugi::xml_node root = doc.document_element();
    setAttr(root, "DesktopWidth", D.DesktopWidth);
    setAttr(root, "DesktopHeight", D.DesktopHeight);
    return TrimText(documentText(doc));
}

void DesktopDataFromXML(TSharedDesktopData &D, const QString &Text)
{
    ClearSharedDesktopData(D);
    if (Text.isEmpty())
        return;
    pugi::xml_document doc;
    pugi::xml_node node;
    // The element may be the root or any descendant; without one, D stays cleared.
    if (!LoadXMLDocument(Text, doc) || !FindXMLNode(doc.document_element(), QStringLiteral("SHAREDDESKTOPCUSTOMDATA"), node))
        return;
    // Both or neither: a size that is not a number clears the other as well.
    int width = 0, height = 0;
    const QString w = attrText(node, "DesktopWidth");
    const QString h = attrText(node, "DesktopHeight");
    // An empty attribute keeps its 0. With DesktopWidth "800" and DesktopHeight "x", both stay 0.
    if ((!w.isEmpty() && !TryStrToInt(w, width)) || (!h.isEmpty() && !TryStrToInt(h, height)))
        return;
    D.DesktopWidth = width;
    D.DesktopHeight = height;
}

// ---- calling application and server summary ----

void ClearAppInfo(TAppInfoTVLO &A)
{
    A = TAppInfoTVLO();
}

void AppInfoFromXML(TAppInfoTVLO &A, const QString &Text)
{
    ClearAppInfo(A);
    Span e;
    if (!e.find("AppInfo", Text))
        return;
    const AnsiString &t = e.text;
    const qsizetype a = e.span.AttrStart, b = e.span.AttrEnd;
    A.ProgramName = GetXMLAttrStr("ProgramName", t, A.ProgramName, a, b);
    A.Versione = GetXMLAttrFloat("Versione", t, a, b, A.Versione);
    A.VersioneStr = GetXMLAttrStr("VersioneStr", t, A.VersioneStr, a, b);
    A.CurLang = GetXMLAttrStr("CurLang", t, A.CurLang, a, b);
    A.MainHwnd = GetXMLAttrInt("MainHwnd", t, A.MainHwnd, a, b);
    A.OffSetX = GetXMLAttrInt("OffSetX", t, A.OffSetX, a, b);
    A.OffSetY = GetXMLAttrInt("OffSetY", t, A.OffSetY, a, b);
}

void ClearServerSummary(TServerSummary &S)
{
    S = TServerSummary();
}

void ServerSummaryFromXML(TServerSummary &S, const QString &Text)
{
    ClearServerSummary(S);
    Span e;
    if (!e.find("ServerSummary", Text))
        return;
    // Missing counts read as 0.
    S.CountUtenti = GetXMLAttrInt("CountUtenti", e.text, 0, e.span.AttrStart, e.span.AttrEnd);
    S.CountUtentiConnessi = GetXMLAttrInt("CountUtentiConnessi", e.text, 0, e.span.AttrStart, e.span.AttrEnd);
}

// ---- texts and small routines ----

QString AuthTypeText(TAuthType T)
{
    // atNessuno, atUtenteGenerico and any other value all give the internal-user text.
    switch (T) {
    case atAmministratore:
        return QStringLiteral("Amministratore");
    case atUtenteEsterno:
        return QStringLiteral("Utente esterno");
    case atNessuno:
    case atUtenteGenerico:
    default:
        return QStringLiteral("Utente interno");
    }
}

bool LoadXMLDocument(const QString &Text, pugi::xml_document &Doc)
{
    const QString trimmed = TrimText(Text);
    // Parses the trimmed text first; only if that fails are its 8-bit bytes parsed again, with the
    // encoding detected from the bytes.
    if (ParseXMLText(Doc, trimmed))
        return true;
    const AnsiString bytes = ToAnsi(trimmed);
    return ParseXMLDocument(Doc, bytes.constData(), size_t(bytes.size()), pugi::encoding_auto);
}

bool FindXMLNode(const pugi::xml_node &Node, const QString &Name, pugi::xml_node &Found)
{
    Found = pugi::xml_node();
    if (!Node)
        return false;
    // Depth first in document order, without recursion: a deep document cannot exhaust the stack.
    const std::string name = Name.toStdString();
    pugi::xml_node n = Node;
    while (n) {
        // The name is compared with the node's name as UTF-8. Only elements match, so text and
        // comment nodes are passed over.
        if (n.type() == pugi::node_element && name == n.name()) {
            Found = n;
            return true;
        }
        if (n.first_child()) {
            n = n.first_child();
            continue;
        }
        // Climbs until an ancestor has a next sibling, but never past Node, so the siblings of
        // Node are never searched.
        while (n && n != Node && !n.next_sibling())
            n = n.parent();
        if (!n || n == Node)
            return false;
        n = n.next_sibling();
    }
    return false;
}

qsizetype LastPos(QChar C, const QString &Text)
{
    // Gives the 1-based position of the last C, or 0 when C is absent. For "a\b" and '\' the
    // result is 2.
    return Text.lastIndexOf(C) + 1;
}

QString ParentFolder(const QString &Path)
{
    // Cuts after the last backslash or drive colon, then drops a trailing backslash.
    // "C:\dir\f.txt" gives "C:\dir", "C:f" gives "C:", and a path with neither character gives "".
    const qsizetype cut = qMax(Path.lastIndexOf(u'\\'), Path.lastIndexOf(u':'));
    QString folder = Path.left(cut + 1);
    if (folder.endsWith(u'\\'))
        folder.chop(1);
    return folder;
}

QString LastFolderName(const QString &Path)
{
    const QString parent = ParentFolder(Path);
    const qsizetype slash = parent.lastIndexOf(u'\\');
    // Gives the last part of the parent folder: "C:\dir\f.txt" gives "dir". A parent with no
    // backslash is returned whole, so "C:\f.txt" gives "C:".
    return slash < 0 ? parent : parent.mid(slash + 1);
}

bool IsBitOn(int Bit, qint64 Flags)
{
    // Only bits 0 to 62 are tested; bit 63, the sign bit, and any value outside that range give
    // false instead of an out-of-range shift.
    if (Bit < 0 || Bit > 62)
        return false;
    return (Flags & (qint64(1) << Bit)) != 0;
}
