// Data packets: the XML form in which in-memory datasets are saved and loaded
// (DATAPACKET Version="2.0": METADATA with FIELDS and PARAMS, then ROWDATA with one ROW per
// record and one attribute per non-null field). The service sends listings of the shared
// file space and the users list in this form; the operator console keeps its call log in it.
//
// The writer and the reader stream through QXmlStreamWriter and QXmlStreamReader, so a large
// listing is never held twice as a document tree; packets in memory in the writer's own shape
// are read by a quicker reader of their bytes, which reads them the same. Packets are written
// as UTF-8; the reader takes the encoding from the XML declaration. A change log is never
// written; rows are read as they stand.
#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QList>
#include <QPair>
#include <QString>
#include <QVariant>
#include <functional>
#include <vector>

#include "SysText.h"

// The field types of a packet, each with its "fieldtype" text (and "SUBTYPE" where it has one).
enum class TPacketFieldType {
    Integer,    // "i4"
    AutoInc,    // "i4", SUBTYPE "Autoinc"
    SmallInt,   // "i2"
    LargeInt,   // "i8"
    String,     // "string", WIDTH in characters
    WideString, // "string.uni", WIDTH in bytes (two a character)
    Boolean,    // "boolean": "TRUE" / "FALSE"
    Float,      // "r8"
    DateTime,   // "dateTime": "YYYYMMDDThh:mm:ssmmm"
    Date,       // "date": "YYYYMMDD"
    Time,       // "time": "hh:mm:ssmmm"
    Memo,       // "bin.hex", SUBTYPE "Text"
    WideMemo,   // "bin.hex", SUBTYPE "WideText"
    Unknown,    // any other type: its values are kept as the texts that stand in the packet
};

struct TPacketField
{
    QString Name;
    TPacketFieldType Type = TPacketFieldType::String;
    int Size = 0;          // characters, for the string types
    QString TypeName;      // the "fieldtype" and "SUBTYPE" texts of an Unknown field
    QString SubTypeName;
};

// Values by field type: int (Integer, AutoInc, SmallInt), qint64 (LargeInt), QString (the
// strings, the memos and Unknown), bool (Boolean), double (Float), TDateTime as double
// (DateTime, Date, Time). A null QVariant is a null field.
class TDataPacket
{
public:
    QList<TPacketField> Fields;
    QList<QPair<QString, QString>> Params; // attributes of PARAMS, in order
    QList<QList<QVariant>> Rows;           // one value for each field

    // Letter case does not count in field names; -1 when there is no such field.
    int FieldIndex(const QString &Name) const;
    int AddField(const QString &Name, TPacketFieldType Type, int Size = 0);
    // Appends a row with every field null and answers its index.
    int AppendRow();
    // Raise when the field does not exist.
    void SetValue(int Row, const QString &Field, const QVariant &Value);
    QVariant Value(int Row, const QString &Field) const;
    bool IsNull(int Row, const QString &Field) const;
    int IntValue(int Row, const QString &Field, int Default = 0) const;
    qint64 Int64Value(int Row, const QString &Field, qint64 Default = 0) const;
    QString StrValue(int Row, const QString &Field, const QString &Default = QString()) const;
    bool BoolValue(int Row, const QString &Field, bool Default = false) const;
    double FloatValue(int Row, const QString &Field, double Default = 0) const;
    TDateTime DateTimeValue(int Row, const QString &Field, TDateTime Default = 0) const;

private:
    int RequireField(const QString &Field) const;
};

// Writing never fails on the packet's content: characters that XML cannot carry become "?".
void WriteDataPacket(const TDataPacket &Packet, QIODevice &Out);
QByteArray DataPacketToXML(const TDataPacket &Packet);

// Raise Exception with a message that names the fault when the text is not a readable packet
// (not XML, no DATAPACKET, a field without name, a value that does not fit its field type).
void ReadDataPacket(QIODevice &In, TDataPacket &Packet);
// The bytes are read in one pass when they have the writer's shape (or its usual variations);
// anything else goes to the XML stream reader, which gives the result or the message.
void DataPacketFromXML(const QByteArray &Xml, TDataPacket &Packet);

// One row as the quick reader meets it: for each of its attributes, in order, the field it
// names (-1 when the packet declares none of that name) and its text, references decoded. The
// texts live until the next row.
class TPacketRowView
{
public:
    int Count() const { return int(FFields.size()); }
    // The fields the packet has declared so far.
    const QList<TPacketField> &Fields() const { return *FFieldList; }
    int Field(int Index) const { return FFields[size_t(Index)]; }
    QStringView Text(int Index) const { return FTexts[size_t(Index)]; }

    void Clear(const QList<TPacketField> *FieldList)
    {
        FFieldList = FieldList;
        FFields.clear();
        FTexts.clear();
    }
    void Add(int Field, QStringView Text)
    {
        FFields.push_back(Field);
        FTexts.push_back(Text);
    }

private:
    const QList<TPacketField> *FFieldList = nullptr;
    std::vector<int> FFields;
    std::vector<QStringView> FTexts;
};

// The value that the readers give a row's attribute text for the field; raises Exception
// when the text does not fit the field's type or holds characters that a packet may not carry.
QVariant PacketRowValue(const TPacketField &Field, QStringView Text);
// Whether a text holds only characters that a packet may carry.
bool PacketTextIsWritable(QStringView Text);

// The two readers behind DataPacketFromXML, apart, so that tests and the fuzz target can hold
// one against the other.
namespace PacketReaders {
// The quick reader: false, with Packet untouched, when the text is not one it is sure of
// (then the full reader decides, and raises where the packet is not readable).
bool ReadQuick(const QByteArray &Xml, TDataPacket &Packet);
// The same, handing each row to Row as it is read instead of keeping it in Packet.Rows (Packet
// gets the fields and params); what Row raises (Exception) makes it decline as well.
bool ReadQuickRows(const QByteArray &Xml, TDataPacket &Packet, const std::function<void(const TPacketRowView &)> &Row);
// The full reader, on QXmlStreamReader.
void ReadFull(const QByteArray &Xml, TDataPacket &Packet);
// The same fields (names, types, sizes, type texts), params and values (a value's type; for a
// double, its bits; for a text, whether it is null).
bool SamePackets(const TDataPacket &A, const TDataPacket &B);
} // namespace PacketReaders

// A packet inside a command parameter: its UTF-8 bytes, one 8-bit character each, so that it
// passes the envelope unchanged.
QString DataPacketToParam(const TDataPacket &Packet);
void DataPacketFromParam(const QString &Param, TDataPacket &Packet);

// Date-time texts of the packet format.
QString PacketDateTimeText(TDateTime Value);
bool TryPacketTextToDateTime(QStringView Text, TDateTime &Value);

// ---- the packets that the service sends ----

// The listing of the shared file space (ecFilesDir, ecFilesAllUserDir): IdParent, IdFile,
// FileName, TipoFile, Dimensione, SpazioUsato, DataOraModifica, DataOraReadOnly, ReadOnly,
// IsShared, Info. The root row has TipoFile -4, IdFile 0 and IdParent -1.
void DefineFileListingFields(TDataPacket &Packet);

inline constexpr int TipoFileRoot = -4;
inline constexpr int TipoFileCrewNet = -3;
inline constexpr int TipoFileFolder = -2;
inline constexpr int TipoFileOther = 255;

// The users of the service (ecUserList): IdUtente, NomeUtente, Enable, AuthType, Password,
// DataOra, Flags, Gruppo, RagioneSociale, Indirizzo, CAP, Citta, Provincia, Paese, Telefono,
// Fax, Email.
void DefineUserListFields(TDataPacket &Packet);

// Bits of the users list's Flags.
inline constexpr int UserFlagLumeno = 2;
inline constexpr int UserFlagAmministrazione = 4;
inline constexpr int UserFlagDisabled = 8;
