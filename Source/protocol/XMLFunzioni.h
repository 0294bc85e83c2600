// The client's small XML toolkit for the flat, single-element texts that client and service
// exchange: one element with attributes and at most one level of content.
//
// The scanner works on 8-bit texts of the program's code page by 1-based character positions
// (0 stands for no position); a span is a pair of inclusive positions, (0, 0) when empty.
// Attribute values on the wire are escaped XML text in UTF-8. The writers append to a byte
// stream (a QByteArray that the caller owns) as UTF-8.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <initializer_list>

#include "CodePage1252.h"
#include "SysText.h"

// An enumeration as the attribute readers see it: its name and the ordinals it has.
struct TEnumType
{
    const char *Name;
    int Low;
    int High;
    bool Contains(int ordinal) const { return ordinal >= Low && ordinal <= High; }
};

// ---- scanner and readers ----

bool FindXMLElement(QByteArrayView Name, const AnsiString &Text, qsizetype StartPos, qsizetype MaxPos,
                    qsizetype &ElemStart, qsizetype &ElemEnd, qsizetype &AttrStart, qsizetype &AttrEnd,
                    qsizetype &ContStart, qsizetype &ContEnd);

// The element's positions, for callers that want them together.
struct TXMLElementSpan
{
    qsizetype ElemStart = 0, ElemEnd = 0, AttrStart = 0, AttrEnd = 0, ContStart = 0, ContEnd = 0;
};
bool FindXMLElement(QByteArrayView Name, const AnsiString &Text, qsizetype StartPos, qsizetype MaxPos,
                    TXMLElementSpan &Span);

bool GetXMLAttribute(QByteArrayView Name, const AnsiString &Text, qsizetype StartPos, qsizetype EndPos,
                     AnsiString &Value);

QString GetXMLAttrStr(QByteArrayView Name, const AnsiString &Text, const QString &Default, qsizetype StartPos,
                      qsizetype EndPos);
// The value as it stands in Text (escaped, UTF-8), for a reader that needs no conversion of it.
bool GetXMLAttrRaw(QByteArrayView Name, const AnsiString &Text, qsizetype StartPos, qsizetype EndPos,
                   QByteArrayView &Raw);
// GetXMLAttribute, with FromAnsi of the value in Wide, both made in one pass over the value.
bool GetXMLAttrAnsiText(QByteArrayView Name, const AnsiString &Text, qsizetype StartPos, qsizetype EndPos,
                        AnsiString &Value, QString &Wide);

// Where Count attributes of one span stand, found in one walk over the span: for each name, a
// start position from which the readers above find that attribute, with the same EndPos, as
// they find it from StartPos, without walking the span again.
void FindXMLAttributes(const QByteArrayView *Names, int Count, const AnsiString &Text, qsizetype StartPos,
                       qsizetype EndPos, qsizetype *Starts);
int GetXMLAttrInt(QByteArrayView Name, const AnsiString &Text, int Default, qsizetype StartPos, qsizetype EndPos);
qint64 GetXMLAttrInt64(QByteArrayView Name, const AnsiString &Text, qint64 Default, qsizetype StartPos,
                       qsizetype EndPos);
int GetXMLAttrIntSafe(QByteArrayView Name, const AnsiString &Text, int Default, qsizetype StartPos,
                      qsizetype EndPos);
double GetXMLAttrFloat(QByteArrayView Name, const AnsiString &Text, qsizetype StartPos, qsizetype EndPos,
                       double Default);
bool GetXMLAttrBool(QByteArrayView Name, const AnsiString &Text, bool Default, qsizetype StartPos,
                    qsizetype EndPos);
TDateTime GetXMLAttrDateTime(QByteArrayView Name, const AnsiString &Text, qsizetype StartPos, qsizetype EndPos,
                             TDateTime Default);
int GetXMLAttrEnum(QByteArrayView Name, const AnsiString &Text, const TEnumType &Type, int Default,
                   qsizetype StartPos, qsizetype EndPos);

// ---- writers ----

void WriteXMLText(QByteArray &Stream, const QString &Text);
void WriteXMLAttr(QByteArray &Stream, QByteArrayView Name, const AnsiString &Value);
void WriteXMLAttrInt(QByteArray &Stream, QByteArrayView Name, int Value);
void WriteXMLAttrInt64(QByteArray &Stream, QByteArrayView Name, qint64 Value);
void WriteXMLAttrFloat(QByteArray &Stream, QByteArrayView Name, double Value);
void WriteXMLAttrBool(QByteArray &Stream, QByteArrayView Name, bool Value);
void WriteXMLAttrDateTime(QByteArray &Stream, QByteArrayView Name, bool WithTime, TDateTime Value);

// The UTF-8 bytes of an 8-bit text of the program's code page.
QByteArray AnsiToUtf8(const AnsiString &Text);
// The value that WriteXMLAttr writes for Size bytes of the code page (escaped, as UTF-8, cut at
// the first NUL), into Dst, which has room for 6 * Size bytes: the bytes written. Cut tells
// that a NUL ended the value.
qsizetype XMLEscapedUtf8Into(const char *Text, qsizetype Size, char *Dst, bool &Cut);
// What XMLEscapedUtf8Into writes for one byte of the code page (six bytes at most); empty for
// the NUL, which ends a value.
QByteArrayView XMLEscapedUtf8Of(unsigned char Byte);

// ---- text utilities ----

AnsiString XMLEscape(const AnsiString &Text);
AnsiString XMLUnescape(const AnsiString &Text);
QString BoolToText(bool Value);
bool QuotesBalanced(const char *First, const char *AfterLast);
void SplitText(const QString &Text, const QString &Delimiter, QStringList &List);
void ReplaceAllText(const QString &OldText, const QString &NewText, QString &Text);
int SafeStrToInt(const QString &Text);
TDateTime StrToDateTimeDefault(const QString &Text, TDateTime Default);
