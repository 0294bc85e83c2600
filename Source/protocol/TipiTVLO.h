// The service protocol's types: the command enumeration and envelope with its scrambling and
// integrity code, and the file, sharing, user and desktop records with their XML forms.
//
// Texts of the records are QStrings whose characters all belong to the program's 8-bit code
// page (Windows-1252); the codecs convert at the 8-bit boundary.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <pugixml.hpp>

#include "SysText.h"
#include "XMLFunzioni.h"

// ---- enumerations (their ordinals travel on the wire) ----

enum TAuthType { atNessuno = 0, atAmministratore = 1, atUtenteGenerico = 2, atUtenteEsterno = 3 };
enum TApplicationInfo { apNessuno = 0, apTavelo = 1, apLumeno = 2 };
enum TActionInfo { aiNone = 0, aiLoad = 1, aiSave = 2, aiRemove = 3 };
enum TCommandState { acsNone = 0, acsError = 1 };

enum TTypeCommandTVLO {
    ecNone = 0,
    ecUserLogOn = 1,
    ecUserLogOff = 2,
    ecUserAddNew = 3,
    ecUserModify = 4,
    ecUserRename = 5,
    ecUserDelete = 6,
    ecUserSetPassword = 7,
    ecUserList = 8,
    ecUserInLine = 9,
    ecUserDisable = 10,
    ecFilesMakeDirectory = 11,
    ecFilesRenameDirectory = 12,
    ecFilesDeleteDirectory = 13,
    ecFilesOpenFile = 14,
    ecFilesRenameFile = 15,
    ecFilesSaveFile = 16,
    ecFilesDeleteFile = 17,
    ecFilesDir = 18,
    ecFilesAllUserDir = 19,
    ecFilesShared = 20,
    ecFilesLock = 21,
    ecFilesUnlock = 22,
    ecCtrlVersione = 23,
    ecServerSummary = 24,
    ecCtrlOperation = 25,
    ecWorkGroupAddUser = 26,
    ecWorkGroupDeleteUser = 27,
    ecWorkGroupListUser = 28,
    ecCtrlLicenzaUso = 29,
    ecLicenzaAccepted = 30,
    ecSendEmail = 31,
    ecUserGetAlias = 32,
    ecUserSetAlias = 33,
    ecInviteTavelo = 34,
    ecWriteErrorLog = 35,
    ecQuismaServices = 36,
    ecMittente = 37,
    ecIsAlive = 38,
    ecReserved39 = 39, // exists on the wire, never sent
    ecFilesCanWrite = 40,
};

inline constexpr TEnumType TypeInfoAuthType{"TAuthType", atNessuno, atUtenteEsterno};
inline constexpr TEnumType TypeInfoApplicationInfo{"TApplicationInfo", apNessuno, apLumeno};
inline constexpr TEnumType TypeInfoActionInfo{"TActionInfo", aiNone, aiRemove};
inline constexpr TEnumType TypeInfoCommandState{"TCommandState", acsNone, acsError};
inline constexpr TEnumType TypeInfoTypeCommandTVLO{"TTypeCommandTVLO", ecNone, ecFilesCanWrite};

// The ordinal when the enumeration has it, else Default.
int EnumValueDef(const TEnumType &Type, int Ordinal, int Default);

// ---- the envelope records ----

struct TAuthInfoTVLO
{
    QString NomeUtente;
    QString AuthKey;      // handed out at log-on; empty means not logged on
    TAuthType AuthType = atNessuno;
    QString AuthKeyMachine;
    bool IsOprtrQUISMA = false;
    QString Description;
};

struct TAppInfoTVLO_OLD
{
    TApplicationInfo AppType = apNessuno;
    QString VersionStr;
    double Version = 0;
};

struct TCommandTVLO
{
    TAuthInfoTVLO AuthInfo;
    TAppInfoTVLO_OLD AppInfo;
    TTypeCommandTVLO Command = ecNone;
    QString TiqParam1, TiqParam2, TiqParam3, TiqParam4;
    QString TiqInfo;
    TCommandState TiqState = acsNone;
    bool TiqResult = false;
};

void ClearAuthInfo(TAuthInfoTVLO &A);
void ClearAppInfoOld(TAppInfoTVLO_OLD &A);
void ClearCommand(TCommandTVLO &C);
void CopyAuthInfo(TAuthInfoTVLO &Dest, const TAuthInfoTVLO &Source);
void CopyAppInfoOld(TAppInfoTVLO_OLD &Dest, const TAppInfoTVLO_OLD &Source);
bool AuthInfoIsAdmin(const TAuthInfoTVLO &A);

// Writers: the element, scrambled twice, as digits. The envelope holds only ASCII digits, so
// it travels as 8-bit text from the writer to the wire and from the wire to the reader.
AnsiString AppInfoOldToXML(const TAppInfoTVLO_OLD &A);
AnsiString AuthInfoToXML(const TAuthInfoTVLO &A);
AnsiString CommandToXML(const TCommandTVLO &C);
inline AnsiString AppInfoOldToXMLText(const TAppInfoTVLO_OLD &A) { return AppInfoOldToXML(A); }
inline AnsiString AuthInfoToXMLText(const TAuthInfoTVLO &A) { return AuthInfoToXML(A); }
inline AnsiString CommandToXMLText(const TCommandTVLO &C) { return CommandToXML(C); }

// Readers: false when the element is missing or its integrity code does not match; the
// errors of the scanner and of the conversions pass to the caller. The record is cleared
// whenever the read does not succeed. Text is the envelope's 8-bit text: a reply that came as
// wide text is converted with ToAnsi, so a character outside the digits stays one that the
// unscrambling refuses.
bool AppInfoOldFromXML(TAppInfoTVLO_OLD &A, const AnsiString &Text);
bool AuthInfoFromXML(TAuthInfoTVLO &A, const AnsiString &Text);
bool CommandFromXML(TCommandTVLO &C, const AnsiString &Text);
// As above, raising "Errore di lettura dati" where those return false.
bool ReadAppInfoOld(TAppInfoTVLO_OLD &A, const AnsiString &Text);
bool ReadAuthInfo(TAuthInfoTVLO &A, const AnsiString &Text);
bool ReadCommand(TCommandTVLO &C, const AnsiString &Text);
// ReadCommand of an element already unscrambled: the one that starts at position From (1-based)
// of Element.
bool ReadCommandElement(TCommandTVLO &C, const AnsiString &Element, qsizetype From = 1);

// Attribute codecs of the enumerations ("AppType", "AuthType", "TiqState", "Command").
TApplicationInfo ReadAppTypeAttr(const AnsiString &Text, qsizetype StartPos, qsizetype EndPos, TApplicationInfo Default);
void WriteAppTypeAttr(QByteArray &Stream, TApplicationInfo Value);
TAuthType ReadAuthTypeAttr(const AnsiString &Text, qsizetype StartPos, qsizetype EndPos, TAuthType Default);
void WriteAuthTypeAttr(QByteArray &Stream, TAuthType Value);
TCommandState ReadCommandStateAttr(const AnsiString &Text, qsizetype StartPos, qsizetype EndPos, TCommandState Default);
void WriteCommandStateAttr(QByteArray &Stream, TCommandState Value);
TTypeCommandTVLO ReadCommandAttr(const AnsiString &Text, qsizetype StartPos, qsizetype EndPos, TTypeCommandTVLO Default);
void WriteCommandAttr(QByteArray &Stream, TTypeCommandTVLO Value);

// ---- scrambling and integrity code ----

// Any 8-bit text to 4n + 5 digits and back (see TipiTVLOScramble.cpp).
AnsiString ScrambleText(const AnsiString &Text);
AnsiString UnscrambleText(const AnsiString &S);
// The envelope's pair: a text scrambled twice, and back, each in one pass over the bytes.
// The same as ScrambleText(ScrambleText(Text)) and UnscrambleText(UnscrambleText(Text)),
// errors included.
AnsiString ScrambleTwice(const AnsiString &Text);
AnsiString UnscrambleTwice(const AnsiString &Text);

// ScrambleTwice of a text that is written in pieces, each turned into its digits as it comes,
// so that the text itself is never held. The offsets are drawn when the writer is made (the
// text must not be blank: ScrambleTwice gives an empty text for a blank one, drawing none).
// Expected: the text's length, if known, for the room of the digits.
class TScrambleTwiceWriter
{
public:
    explicit TScrambleTwiceWriter(qsizetype Expected);
    void Append(const char *Data, qsizetype Size);
    void Append(QByteArrayView Bytes) { Append(Bytes.data(), Bytes.size()); }
    // Append of what XMLEscapedUtf8Into writes for Size bytes of the code page, without that
    // text being made: each byte goes straight to the digits of its escaped UTF-8 form. Cut
    // tells that a NUL ended the value, as there.
    void AppendEscaped(const char *Ansi, qsizetype Size, bool &Cut);
    // AppendEscaped into To, outside the writer's own room, for a text whose digits go out in
    // pieces: as many bytes as their digits fit in Room (a byte's digits are never split), the
    // bytes taken; Written receives the digits written. It stops before a NUL, telling Cut.
    qsizetype EscapedInto(const char *Ansi, qsizetype Size, char *To, qsizetype Room, qsizetype &Written, bool &Cut);
    // The digits written so far, which leave the writer: the next pieces follow them.
    AnsiString TakeDigits();
    // The digits of every piece, then the offsets and modes: ScrambleTwice of the whole text.
    AnsiString Finish();

private:
    static constexpr qsizetype kTableFrom = 256;
    void buildTable();
    void buildEscapedTable();
    void makeRoom(qsizetype Digits);
    Q_ALWAYS_INLINE void outerGroups(const char *Four, char *To) const;
    int FInner, FOuter;
    char FOfDigit[10][4];    // the outer group of each digit
    char FTable[256][16];    // the sixteen digits of each byte, once the text is long enough
    bool FTableBuilt = false;
    // The digits of the UTF-8 form of each byte of the code page above ASCII (two or three
    // bytes), made when a text of such bytes is first appended escaped.
    char FEscaped[128][48];
    unsigned char FEscapedDigits[128];
    bool FEscapedBuilt = false;
    AnsiString FOut;
    qsizetype FUsed = 0;     // digits written
    qsizetype FBytes = 0;    // bytes taken
};

// The length of what XMLEscapedUtf8Into writes for Size bytes of the code page up to a NUL.
qsizetype XMLEscapedUtf8Length(const char *Ansi, qsizetype Size);

class TCommandElementWriter;

// CommandToXML of a reply whose first parameter is given in the code page, as Param1 in place
// of TiqParam1 (which is not read): the same digits, for a parameter too large to be held as
// digits (a listing of many files runs to hundreds of megabytes of them), written a piece at a
// time into the reader's room as they are read. The offsets are drawn and the integrity code
// made when the stream is made; reading needs neither the key nor the thread that made it.
class TCommandDigitsStream
{
public:
    TCommandDigitsStream(const TCommandTVLO &C, AnsiString Param1);
    ~TCommandDigitsStream();
    TCommandDigitsStream(const TCommandDigitsStream &) = delete;
    TCommandDigitsStream &operator=(const TCommandDigitsStream &) = delete;
    // The digits in all, known before they are written.
    qint64 Size() const { return FSize; }
    // The next digits into To, at most Room of them: how many were written; 0 once every digit
    // has been read.
    qsizetype Read(char *To, qsizetype Room);

private:
    std::unique_ptr<TCommandElementWriter> FWriter;
    AnsiString FParam1;
    qsizetype FParamEnd = 0; // the bytes of Param1 that the element carries: up to a NUL
    qsizetype FParamAt = 0;
    static constexpr qsizetype kByteDigits = 96; // the most digits one byte of Param1 gives
    AnsiString FSpill;       // a byte's digits that the last read had no room for
    qsizetype FSpillAt = 0;
    AnsiString FHead, FTail;  // the digits before and after Param1's
    qsizetype FHeadAt = 0, FTailAt = 0;
    qint64 FSize = 0;
};

// UnscrambleTwice of a text that arrives in pieces, for a reply too large to be held whole: it
// holds one byte for every sixteen digits, and the last digits, where the two offsets stand
// that every byte needs. Each piece is folded as it comes (every byte's sixteen digits weighed
// into one byte); the offsets, once known, turn each folded byte into the element's.
class TUnscrambleTwiceStream
{
public:
    void Feed(const char *Data, qsizetype Size);
    // The text has ended: Element receives what UnscrambleTwice gives for the whole text. False,
    // with Element empty, for any text that ScrambleTwice does not make (a character that is no
    // digit, a mode other than 7, a length that is not 16n + 25): the text itself is gone, so
    // such a reply can only be refused.
    bool Finish(AnsiString &Element);
    // Bytes held so far.
    qsizetype Held() const { return FElement.size() + FPending.size(); }

private:
    void Fold(const char *Digits, qsizetype Blocks);
    AnsiString FElement;  // folded bytes, not yet offset
    QByteArray FPending;  // digits not folded yet: at least the last 25 of the text
    bool FBad = false;
    unsigned char FSeen[256] = {}; // the outer groups' values, less their offset, that came
};

// Where ScrambleText takes its offset (1 to 9744); by default a fresh random draw each call.
// Tests set a fixed source; an empty function restores the default.
void SetScrambleOffsetSource(std::function<int()> Source);

// The integrity key shared with the service: 32 upper-case hexadecimal digits. It is a
// setting, handed over by whoever reads the configuration; a malformed key raises.
bool IsValidIntegrityKey(const QString &Key);
void SetIntegrityKey(const QString &Key);
void ClearIntegrityKey();
bool HasIntegrityKey();

// SHA-1 of the covered fields and the key, 40 upper-case hexadecimal digits. Raises when no
// integrity key is set.
QString AuthInfoMAC(const TAuthInfoTVLO &A);
QString CommandMAC(const TCommandTVLO &C);
// The same, with AuthInfoMAC of the nested record already at hand.
QString CommandMAC(const TCommandTVLO &C, const QString &AuthMAC);
// The command's covered texts in the code page, as the envelope's writer and reader hold them.
struct TCommandMACTexts
{
    AnsiString VersionStr;
    AnsiString TiqParam[4];
    AnsiString TiqInfo;
};
QString CommandMAC(const TCommandTVLO &C, const QString &AuthMAC, const TCommandMACTexts &Texts);
// Compares two codes in constant time, exactly (letter case counts).
bool SameMAC(const QString &A, const QString &B);

QString GetComputerNameText();
QString GetWindowsUserName();
void SetAuthKeyMachine(TAuthInfoTVLO &A);

// ---- file, sharing, user and desktop records ----

inline const QString PathPrefixTavelo = QStringLiteral("Tavelo:");
inline const QString FolderCrewNet = QStringLiteral("@crewNet");
inline constexpr const char *CallOutcomeNames[5] = {"Ignorata", "Accettata", "Rifiutata", "Occupata", "Riagganciata"};

struct TFileProperties
{
    int IdParent = -100;
    int IdFile = -100;
    QString FileName;
    int TipoFile = -100;
    qint64 Dimensione = 0;
    qint64 SpazioUsato = 0;
    TDateTime DataOraCreazione = 0;
    TDateTime DataOra = 0;
    TDateTime DataOraReadOnly = 0;
    bool ReadOnly = true;
    QString UserLock;
    QString Info;
};

void InitFileProperties(TFileProperties &F, const QString &FileName);
// Text: the "FileInfo" text, UTF-8 bytes held as 8-bit characters.
void FilePropertiesFromXML(TFileProperties &F, const QString &Text);
QString FilePropertiesToXML(const TFileProperties &F);
int FileState(const TFileProperties &F);

struct TSharedInfo
{
    QString Cartella;
    bool IsShared = false;
    QString Users, Read, Write, Admin; // each name followed by ";"
    bool AllUserRead = false;
    bool AllUserWrite = false;
    TActionInfo Info = aiNone;
};

void InitSharedInfo(TSharedInfo &S, const QString &Folder);
void SharedInfoFromXML(TSharedInfo &S, const QString &Text);
QString SharedInfoToXML(const TSharedInfo &S);
void GetSharedUsers(const TSharedInfo &S, QStringList &List);
void SplitUserList(const QString &ListText, QStringList &List);
void AddReadUser(TSharedInfo &S, const QString &UserName);
void AddWriteUser(TSharedInfo &S, const QString &UserName);
void AppendUserToList(QString &ListText, const QString &UserName);

struct TCrewLiveUser
{
    int user_id = -1;
    int user_type = 0;
    int status = -1;
    QString nickname;
    QString public_description;
    int quisma_id = -1;
    QString quisma_username;
    QString ALIAS;
};

void InitCrewLiveUser(TCrewLiveUser &U);
void CrewLiveUserFromXML(TCrewLiveUser &U, const QString &Text);
QString CrewLiveUserToXML(const TCrewLiveUser &U, bool NoAlias);
void CopyCrewLiveUser(TCrewLiveUser &Dest, const TCrewLiveUser &Source);
bool IsServiceUser(const TCrewLiveUser &U);
bool HasNoQuismaAccount(const TCrewLiveUser &U);

struct TSharedDesktopData
{
    int DesktopWidth = 0;
    int DesktopHeight = 0;
};

void ClearSharedDesktopData(TSharedDesktopData &D);
QString DesktopDataToXML(const TSharedDesktopData &D);
void DesktopDataFromXML(TSharedDesktopData &D, const QString &Text);

struct TAppInfoTVLO
{
    QString ProgramName;
    double Versione = -1;
    QString VersioneStr;
    QString CurLang;
    int MainHwnd = -1;
    int OffSetX = -1;
    int OffSetY = -1;
};

void ClearAppInfo(TAppInfoTVLO &A);
void AppInfoFromXML(TAppInfoTVLO &A, const QString &Text);

struct TServerSummary
{
    int CountUtenti = 0;
    int CountUtentiConnessi = 0;
};

void ClearServerSummary(TServerSummary &S);
void ServerSummaryFromXML(TServerSummary &S, const QString &Text);

QString AuthTypeText(TAuthType T);

// Parses the text trimmed of blanks and control characters, first as a wide text, then as an
// 8-bit one; false when neither gives a document with one root element. Never raises.
bool LoadXMLDocument(const QString &Text, pugi::xml_document &Doc);
// Depth-first search from Node for an element named Name; false when there is none.
bool FindXMLNode(const pugi::xml_node &Node, const QString &Name, pugi::xml_node &Found);

QString ParentFolder(const QString &Path);
qsizetype LastPos(QChar C, const QString &Text);
QString LastFolderName(const QString &Path);
bool IsBitOn(int Bit, qint64 Flags);
