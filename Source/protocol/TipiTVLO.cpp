// The service command envelope: "TiqCommand" with the nested "TAuthInfo" and "TAppInfo".
//
// Each element is written as UTF-8 attributes, then scrambled twice; "TAuthInfo" and
// "TiqCommand" carry their integrity code in "MAC". The command's nested elements are values
// of its attributes "AppInfo" and "AuthKey", already scrambled twice.
#include "TipiTVLO.h"
#include "TipiTVLOMac.h"
#include "AsciiRuns.h"

#include <charconv>
#include <initializer_list>
#include <cstring>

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
    s.reserve(64 + 3 * A.VersionStr.size());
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
    // room for the texts as mostly ASCII, so that the element is not moved as it grows
    s.reserve(160 + A.NomeUtente.size() + A.AuthKey.size() + A.AuthKeyMachine.size() + A.Description.size());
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

// A client sends the same two nested records with each of its commands, and a service's worker
// mostly reads one client's commands after another's: the last record of each kind that a
// thread wrote, and the last it read, are kept, with the integrity code, so that the same record
// again is neither written, nor read and checked, anew. Scrambling and unscrambling are done
// every time, with fresh offsets.

bool sameAuthInfo(const TAuthInfoTVLO &A, const TAuthInfoTVLO &B)
{
    return A.AuthType == B.AuthType && A.IsOprtrQUISMA == B.IsOprtrQUISMA && A.NomeUtente == B.NomeUtente
           && A.AuthKey == B.AuthKey && A.AuthKeyMachine == B.AuthKeyMachine && A.Description == B.Description;
}

struct TWrittenAuthInfo
{
    quint64 KeyGeneration = 0; // of the key the code was made with; 0: nothing kept
    TAuthInfoTVLO Record;
    QString Mac;
    QByteArray Element;
};

// The record's element and its code (AuthInfoMAC).
const TWrittenAuthInfo &writtenAuthInfo(const TAuthInfoTVLO &A)
{
    thread_local TWrittenAuthInfo last;
    const quint64 generation = IntegrityKeyGeneration(); // before the code is made with the key
    if (last.KeyGeneration != generation || !sameAuthInfo(last.Record, A)) {
        last.KeyGeneration = 0; // until the new one is whole
        last.Mac = AuthInfoMAC(A);
        last.Element = authInfoElement(A, last.Mac);
        last.Record = A;
        last.KeyGeneration = generation;
    }
    return last;
}

const QByteArray &writtenAppInfo(const TAppInfoTVLO_OLD &A)
{
    thread_local struct
    {
        bool Kept = false;
        TAppInfoTVLO_OLD Record;
        QByteArray Element;
    } last;
    // the version compared bit for bit, as it is written
    if (!last.Kept || last.Record.AppType != A.AppType || last.Record.VersionStr != A.VersionStr
        || std::memcmp(&last.Record.Version, &A.Version, sizeof A.Version) != 0) {
        last.Kept = false;
        last.Element = appInfoElement(A);
        last.Record = A;
        last.Kept = true;
    }
    return last.Element;
}

} // namespace

AnsiString AppInfoOldToXML(const TAppInfoTVLO_OLD &A)
{
    return ScrambleTwice(writtenAppInfo(A));
}

AnsiString AuthInfoToXML(const TAuthInfoTVLO &A)
{
    return ScrambleTwice(writtenAuthInfo(A).Element);
}

// The "TiqCommand" element written straight into its digits: its bytes gather in a small
// buffer, which is scrambled while it is still in the cache, and each covered text is taken a
// piece at a time into the code page, hashed for the integrity code and escaped from there.
class TCommandElementWriter
{
public:
    explicit TCommandElementWriter(qsizetype Expected) : FDigits(Expected) {}

    void Put(QByteArrayView Bytes)
    {
        if (Bytes.size() > kRoom - FUsed) {
            flush();
            if (Bytes.size() > kRoom) {
                FDigits.Append(Bytes);
                return;
            }
        }
        std::memcpy(FBuffer + FUsed, Bytes.data(), size_t(Bytes.size()));
        FUsed += Bytes.size();
    }

    // Name="Value" and the blank after it, as WriteXMLAttr writes them; Value needs no escaping.
    void PlainAttr(QByteArrayView Name, QByteArrayView Value)
    {
        Open(Name);
        Put(Value);
        Close();
    }

    void IntAttr(QByteArrayView Name, int Value)
    {
        char digits[16];
        PlainAttr(Name, QByteArrayView(digits, std::to_chars(digits, digits + sizeof digits, Value).ptr));
    }

    // A text attribute: the text in the code page goes to the integrity code, when there is
    // one, and escaped, as UTF-8, to the element.
    void TextAttr(QByteArrayView Name, const QString &Text, TCommandMACStream *Mac)
    {
        Open(Name);
        TextValue(Text, Mac);
        Close();
    }

    void TextValue(const QString &Text, TCommandMACStream *Mac)
    {
        const auto *wide = reinterpret_cast<const char16_t *>(Text.constData());
        const qsizetype size = Text.size();
        bool cut = false;
        char ansi[kPiece + 1];
        for (qsizetype i = 0; i < size;) {
            qsizetype n = std::min(kPiece, size - i);
            if (i + n < size && QChar::isHighSurrogate(wide[i + n - 1]))
                ++n; // a pair of surrogates stays in one piece: it is one character
            const qsizetype a = ToAnsiInto(wide + i, n, ansi);
            i += n;
            if (Mac)
                Mac->Add(QByteArrayView(ansi, a));
            if (cut)
                continue; // the value ended at a NUL, the code goes on
            if (a >= kStraight) {
                // a long text goes from the code page straight to its digits
                flush();
                FDigits.AppendEscaped(ansi, a, cut);
                continue;
            }
            if (6 * a > kRoom - FUsed)
                flush();
            FUsed += XMLEscapedUtf8Into(ansi, a, FBuffer + FUsed, cut);
        }
    }

    void Open(QByteArrayView Name)
    {
        Put(Name);
        Put("=\"");
    }

    void Close() { Put("\" "); }

    // The digits of what was written so far, which leave the writer.
    AnsiString TakeDigits()
    {
        flush();
        return FDigits.TakeDigits();
    }

    TScrambleTwiceWriter &Digits() { return FDigits; }

    AnsiString Finish()
    {
        flush();
        return FDigits.Finish();
    }

private:
    static constexpr qsizetype kPiece = 1024, kRoom = 8192; // room for a piece escaped: 6 bytes a byte
    // pieces from this length skip the buffer: enough bytes to pay for the writer's table of
    // the code page's letters
    static constexpr qsizetype kStraight = 512;

    void flush()
    {
        FDigits.Append(FBuffer, FUsed);
        FUsed = 0;
    }

    TScrambleTwiceWriter FDigits;
    char FBuffer[kRoom];
    qsizetype FUsed = 0;
};

namespace {

// What a command's element starts with: the nested records, scrambled, and its integrity code
// under way. The offsets are drawn in the order of the element: the application record's, the
// authentication record's, then the command's own.
struct TCommandSeal
{
    explicit TCommandSeal(const TCommandTVLO &C)
        : Mac(C, writtenAuthInfo(C.AuthInfo).Mac, ToAnsi(C.AppInfo.VersionStr)),
          AppInfo(ScrambleTwice(writtenAppInfo(C.AppInfo))), AuthInfo(ScrambleTwice(writtenAuthInfo(C.AuthInfo).Element))
    {
    }
    // Room for the element's digits, with the texts as mostly ASCII; more is made if they need it.
    qsizetype Expected(std::initializer_list<const QString *> Texts) const
    {
        qsizetype expected = 512 + AppInfo.size() + AuthInfo.size();
        for (const QString *t : Texts)
            expected += t->size() + t->size() / 8;
        return expected;
    }

    TCommandMACStream Mac;
    AnsiString AppInfo, AuthInfo;
};

// The element up to the value of TiqParam1, its name included.
void writeCommandHead(TCommandElementWriter &W, const TCommandTVLO &C, TCommandSeal &Seal)
{
    W.Put("<TiqCommand ");
    W.PlainAttr("AppInfo", Seal.AppInfo);
    W.PlainAttr("AuthKey", Seal.AuthInfo);
    W.IntAttr("Command", int(C.Command));
    Seal.Mac.Param(1);
    W.Open("TiqParam1");
}

// The element from the end of TiqParam1's value to its own end.
void writeCommandTail(TCommandElementWriter &W, const TCommandTVLO &C, TCommandSeal &Seal)
{
    W.Close();
    static constexpr const char *kParams[] = {"TiqParam2", "TiqParam3", "TiqParam4"};
    const QString *const texts[] = {&C.TiqParam2, &C.TiqParam3, &C.TiqParam4};
    for (int k = 0; k < 3; ++k) {
        Seal.Mac.Param(k + 2);
        W.TextAttr(kParams[k], *texts[k], &Seal.Mac);
    }
    W.TextAttr("TiqInfo", C.TiqInfo, &Seal.Mac);
    W.IntAttr("TiqState", int(C.TiqState));
    W.PlainAttr("TiqResult", C.TiqResult ? "true" : "false");
    W.PlainAttr("MAC", Seal.Mac.Result(C.TiqResult).toLatin1());
    W.Put("/>");
}

} // namespace

AnsiString CommandToXML(const TCommandTVLO &C)
{
    TCommandSeal seal(C);
    TCommandElementWriter w(seal.Expected({&C.TiqParam1, &C.TiqParam2, &C.TiqParam3, &C.TiqParam4, &C.TiqInfo}));
    writeCommandHead(w, C, seal);
    w.TextValue(C.TiqParam1, &seal.Mac);
    writeCommandTail(w, C, seal);
    return w.Finish();
}

TCommandDigitsStream::TCommandDigitsStream(const TCommandTVLO &C, AnsiString Param1) : FParam1(std::move(Param1))
{
    TCommandSeal seal(C);
    const qsizetype nul = FParam1.indexOf('\0');
    FParamEnd = nul < 0 ? FParam1.size() : nul;
    FWriter = std::make_unique<TCommandElementWriter>(seal.Expected({&C.TiqParam2, &C.TiqParam3, &C.TiqParam4, &C.TiqInfo}));
    writeCommandHead(*FWriter, C, seal);
    seal.Mac.Add(FParam1); // the code covers the whole text, past a NUL too
    FHead = FWriter->TakeDigits();
    writeCommandTail(*FWriter, C, seal);
    FTail = FWriter->Finish();
    FSize = FHead.size() + 16 * qint64(XMLEscapedUtf8Length(FParam1.constData(), FParamEnd)) + FTail.size();
}

TCommandDigitsStream::~TCommandDigitsStream() = default;

qsizetype TCommandDigitsStream::Read(char *To, qsizetype Room)
{
    qsizetype done = 0;
    const auto copy = [&](const AnsiString &From, qsizetype &At) {
        const qsizetype n = std::min(Room - done, From.size() - At);
        std::memcpy(To + done, From.constData() + At, size_t(n));
        At += n;
        done += n;
    };
    copy(FHead, FHeadAt);
    if (FHeadAt < FHead.size())
        return done;
    while (done < Room && (FSpillAt < FSpill.size() || FParamAt < FParamEnd)) {
        if (FSpillAt < FSpill.size()) {
            copy(FSpill, FSpillAt);
            continue;
        }
        qsizetype written = 0;
        bool cut = false;
        TScrambleTwiceWriter &digits = FWriter->Digits();
        FParamAt += digits.EscapedInto(FParam1.constData() + FParamAt, FParamEnd - FParamAt, To + done, Room - done,
                                       written, cut);
        done += written;
        if (written == 0) {
            // the next byte's digits do not fit in the room left: they wait for the next read
            FSpill.resize(kByteDigits);
            FParamAt += digits.EscapedInto(FParam1.constData() + FParamAt, 1, FSpill.data(), kByteDigits, written, cut);
            FSpill.truncate(written);
            FSpillAt = 0;
        }
    }
    if (FSpillAt == FSpill.size() && FParamAt == FParamEnd)
        copy(FTail, FTailAt);
    return done;
}

// ---- readers ----

namespace {

// The readers proper, on the unscrambled element text.
bool readAppInfoElement(TAppInfoTVLO_OLD &A, const AnsiString &s)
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
bool readAuthInfoElement(TAuthInfoTVLO &A, const AnsiString &s, QString &mac)
{
    ClearAuthInfo(A);
    try {
        TXMLElementSpan e;
        if (!FindXMLElement("TAuthInfo", s, 1, s.size(), e))
            return false;
        static constexpr QByteArrayView kNames[] = {"NomeUtente",    "AuthKey",     "AuthType", "AuthKeyMachine",
                                                    "IsOprtrQUISMA", "Description", "MAC"};
        qsizetype at[7];
        const qsizetype b = e.AttrEnd;
        FindXMLAttributes(kNames, 7, s, e.AttrStart, b, at);
        A.NomeUtente = GetXMLAttrStr("NomeUtente", s, QString(), at[0], b);
        A.AuthKey = GetXMLAttrStr("AuthKey", s, QString(), at[1], b);
        A.AuthType = ReadAuthTypeAttr(s, at[2], b, atNessuno);
        A.AuthKeyMachine = GetXMLAttrStr("AuthKeyMachine", s, QString(), at[3], b);
        A.IsOprtrQUISMA = GetXMLAttrBool("IsOprtrQUISMA", s, false, at[4], b);
        A.Description = GetXMLAttrStr("Description", s, QString(), at[5], b);
        mac = GetXMLAttrStr("MAC", s, QString(), at[6], b);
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

// The same element as the last one read on this thread is taken from what was read from it; a
// record that was refused, or raised, is not kept.
bool appInfoFromElement(TAppInfoTVLO_OLD &A, const AnsiString &s)
{
    thread_local struct
    {
        bool Kept = false;
        QByteArray Element;
        TAppInfoTVLO_OLD Record;
    } last;
    if (last.Kept && last.Element == s) {
        A = last.Record;
        return true;
    }
    if (!readAppInfoElement(A, s))
        return false;
    last.Kept = false;
    last.Element = QByteArray(s.constData(), s.size()); // its own bytes: s may be a view of others
    last.Record = A;
    last.Kept = true;
    return true;
}

bool authInfoFromElement(TAuthInfoTVLO &A, const AnsiString &s, QString &mac)
{
    thread_local struct
    {
        quint64 KeyGeneration = 0; // of the key the code was checked with; 0: nothing kept
        QByteArray Element;
        TAuthInfoTVLO Record;
        QString Mac;
    } last;
    const quint64 generation = IntegrityKeyGeneration(); // before the code is checked with the key
    if (last.KeyGeneration == generation && last.Element == s) {
        A = last.Record;
        mac = last.Mac;
        return true;
    }
    if (!readAuthInfoElement(A, s, mac))
        return false;
    last.KeyGeneration = 0;
    last.Element = QByteArray(s.constData(), s.size());
    last.Record = A;
    last.Mac = mac;
    last.KeyGeneration = generation;
    return true;
}

// A nested element's digits: the value as it stands in the text when it is digits only, which
// neither escaping nor UTF-8 changes (no copy is made), else the value in the code page; empty
// when it is missing.
AnsiString nestedDigits(QByteArrayView name, const AnsiString &s, qsizetype a, qsizetype b)
{
    QByteArrayView raw;
    if (GetXMLAttrRaw(name, s, a, b, raw) && DigitRun(raw.data(), raw.size()) == raw.size())
        return AnsiString::fromRawData(raw.data(), raw.size());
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
        // where each attribute stands, found in one walk over the element
        enum { AppInfo, AuthKey, Command, Param1, Info = Param1 + 4, State, Result, Mac, Count };
        static constexpr QByteArrayView kNames[Count] = {"AppInfo",   "AuthKey",   "Command", "TiqParam1",
                                                         "TiqParam2", "TiqParam3", "TiqParam4", "TiqInfo",
                                                         "TiqState",  "TiqResult", "MAC"};
        qsizetype at[Count];
        const qsizetype b = e.AttrEnd;
        FindXMLAttributes(kNames, Count, s, e.AttrStart, b, at);
        if (!appInfoFromElement(C.AppInfo, UnscrambleTwice(nestedDigits("AppInfo", s, at[AppInfo], b))))
            throw Exception(kReadError);
        QString authMac;
        if (!authInfoFromElement(C.AuthInfo, UnscrambleTwice(nestedDigits("AuthKey", s, at[AuthKey], b)), authMac))
            throw Exception(kReadError);
        C.Command = ReadCommandAttr(s, at[Command], b, ecNone);
        // the covered texts are read in the code page, for the code and for the record at once;
        // the nested code was checked against its record above, so it stands for it here
        TCommandMACStream mac(C, authMac, ToAnsi(C.AppInfo.VersionStr));
        QString *const texts[] = {&C.TiqParam1, &C.TiqParam2, &C.TiqParam3, &C.TiqParam4, &C.TiqInfo};
        AnsiString ansi;
        for (int k = 0; k < 5; ++k) {
            if (k < 4)
                mac.Param(k + 1);
            GetXMLAttrAnsiText(kNames[Param1 + k], s, at[Param1 + k], b, ansi, *texts[k]);
            mac.Add(ansi);
        }
        C.TiqState = ReadCommandStateAttr(s, at[State], b, acsNone);
        C.TiqResult = GetXMLAttrBool("TiqResult", s, false, at[Result], b);
        const QString code = GetXMLAttrStr("MAC", s, QString(), at[Mac], b);
        if (code.isEmpty() || !SameMAC(code, mac.Result(C.TiqResult))) {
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
