#include "DataPacket.h"

#include <QBuffer>
#include <QHash>
#include <QLocale>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>
#include <cmath>

#include "CodePage1252.h"

namespace {

struct TTypeText
{
    TPacketFieldType Type;
    const char *FieldType;
    const char *SubType; // nullptr when the type has none
};

// The texts the writer uses for each type.
constexpr TTypeText kTypeTexts[] = {
    {TPacketFieldType::Integer, "i4", nullptr},
    {TPacketFieldType::AutoInc, "i4", "Autoinc"},
    {TPacketFieldType::SmallInt, "i2", nullptr},
    {TPacketFieldType::LargeInt, "i8", nullptr},
    {TPacketFieldType::String, "string", nullptr},
    {TPacketFieldType::WideString, "string.uni", nullptr},
    {TPacketFieldType::Boolean, "boolean", nullptr},
    {TPacketFieldType::Float, "r8", nullptr},
    {TPacketFieldType::DateTime, "dateTime", nullptr},
    {TPacketFieldType::Date, "date", nullptr},
    {TPacketFieldType::Time, "time", nullptr},
    {TPacketFieldType::Memo, "bin.hex", "Text"},
    {TPacketFieldType::WideMemo, "bin.hex", "WideText"},
};

const TTypeText *typeText(TPacketFieldType Type)
{
    for (const TTypeText &t : kTypeTexts)
        if (t.Type == Type)
            return &t;
    return nullptr;
}

TPacketFieldType typeFromText(const QString &FieldType, const QString &SubType)
{
    const QString sub = SubType.toLower();
    if (FieldType == u"i4")
        return sub == u"autoinc" ? TPacketFieldType::AutoInc : TPacketFieldType::Integer;
    if (FieldType == u"i2" || FieldType == u"i1" || FieldType == u"ui1" || FieldType == u"ui2")
        return TPacketFieldType::SmallInt;
    if (FieldType == u"i8" || FieldType == u"ui4")
        return TPacketFieldType::LargeInt;
    if (FieldType == u"string")
        return TPacketFieldType::String;
    if (FieldType == u"string.uni")
        return TPacketFieldType::WideString;
    if (FieldType == u"boolean")
        return TPacketFieldType::Boolean;
    if (FieldType == u"r8" || FieldType == u"r4" || FieldType == u"fixed" || FieldType == u"fixedFMT")
        return TPacketFieldType::Float;
    if (FieldType == u"dateTime")
        return TPacketFieldType::DateTime;
    if (FieldType == u"date")
        return TPacketFieldType::Date;
    if (FieldType == u"time")
        return TPacketFieldType::Time;
    if (FieldType == u"bin.hex" && sub == u"text")
        return TPacketFieldType::Memo;
    if (FieldType == u"bin.hex" && sub == u"widetext")
        return TPacketFieldType::WideMemo;
    return TPacketFieldType::Unknown;
}

bool isXmlChar(char32_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD)
           || (c >= 0x10000 && c <= 0x10FFFF);
}

// The text with every character that XML 1.0 cannot carry replaced by "?".
QString xmlSafe(const QString &Text)
{
    const qsizetype n = Text.size();
    const QChar *s = Text.constData();
    qsizetype i = 0;
    for (; i < n; ++i) {
        const char16_t c = s[i].unicode();
        if (QChar::isSurrogate(c) || !isXmlChar(c))
            break;
    }
    if (i == n)
        return Text;
    QString out;
    out.reserve(n);
    for (i = 0; i < n; ++i) {
        const char16_t c = s[i].unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(s[i + 1].unicode())) {
            out.append(s[i]).append(s[i + 1]);
            ++i;
        } else if (QChar::isSurrogate(c) || !isXmlChar(c)) {
            out.append(u'?');
        } else {
            out.append(s[i]);
        }
    }
    return out;
}

QString two(int v)
{
    return QString::number(v).rightJustified(2, u'0');
}

QString packetDateText(TDateTime Value)
{
    int y, m, d;
    DecodeDate(Value, y, m, d);
    return QString::number(y).rightJustified(4, u'0') + two(m) + two(d);
}

QString packetTimeText(TDateTime Value)
{
    int h, n, s, z;
    DecodeTime(Value, h, n, s, z);
    return two(h) + u':' + two(n) + u':' + two(s) + QString::number(z).rightJustified(3, u'0');
}

bool readDigits(QStringView Text, qsizetype &Pos, int Count, int &Value)
{
    if (Pos + Count > Text.size())
        return false;
    Value = 0;
    for (int k = 0; k < Count; ++k) {
        const QChar c = Text[Pos + k];
        if (c < u'0' || c > u'9')
            return false;
        Value = Value * 10 + (c.unicode() - u'0');
    }
    Pos += Count;
    return true;
}

bool parseDate(QStringView Text, qsizetype &Pos, TDateTime &Value)
{
    int y, m, d;
    return readDigits(Text, Pos, 4, y) && readDigits(Text, Pos, 2, m) && readDigits(Text, Pos, 2, d)
           && TryEncodeDate(y, m, d, Value);
}

// "hh:mm:ss" with the milliseconds "mmm" after it, which may be missing.
bool parseTime(QStringView Text, qsizetype &Pos, TDateTime &Value)
{
    int h, n, s, z = 0;
    if (!readDigits(Text, Pos, 2, h) || Pos >= Text.size() || Text[Pos] != u':')
        return false;
    ++Pos;
    if (!readDigits(Text, Pos, 2, n) || Pos >= Text.size() || Text[Pos] != u':')
        return false;
    ++Pos;
    if (!readDigits(Text, Pos, 2, s))
        return false;
    if (Pos < Text.size() && !readDigits(Text, Pos, 3, z))
        return false;
    return TryEncodeTime(h, n, s, z, Value);
}

QString valueText(const TPacketField &F, const QVariant &V)
{
    switch (F.Type) {
    case TPacketFieldType::Integer:
    case TPacketFieldType::AutoInc:
    case TPacketFieldType::SmallInt:
        return QString::number(V.toInt());
    case TPacketFieldType::LargeInt:
        return QString::number(V.toLongLong());
    case TPacketFieldType::Boolean:
        return V.toBool() ? QStringLiteral("TRUE") : QStringLiteral("FALSE");
    case TPacketFieldType::Float: {
        const double d = V.toDouble();
        // The number text drops the sign of a negative zero, which the packet keeps.
        if (d == 0 && std::signbit(d))
            return QStringLiteral("-0");
        return QString::number(d, 'g', QLocale::FloatingPointShortest);
    }
    case TPacketFieldType::DateTime:
        return PacketDateTimeText(V.toDouble());
    case TPacketFieldType::Date:
        return packetDateText(V.toDouble());
    case TPacketFieldType::Time:
        return packetTimeText(V.toDouble());
    default:
        return xmlSafe(V.toString());
    }
}

[[noreturn]] void raisePacket(const QString &Detail)
{
    throw Exception(QStringLiteral("Pacchetto dati non valido: %1").arg(Detail));
}

bool textToDateTime(QStringView Text, TDateTime &Value);

QVariant valueFromText(const TPacketField &F, QStringView Text)
{
    bool ok = true;
    QVariant v;
    switch (F.Type) {
    case TPacketFieldType::Integer:
    case TPacketFieldType::AutoInc:
    case TPacketFieldType::SmallInt:
        v = Text.trimmed().toInt(&ok);
        break;
    case TPacketFieldType::LargeInt:
        v = Text.trimmed().toLongLong(&ok);
        break;
    case TPacketFieldType::Boolean:
        if (Text.compare(u"true", Qt::CaseInsensitive) == 0 || Text == u"1")
            v = true;
        else if (Text.compare(u"false", Qt::CaseInsensitive) == 0 || Text == u"0")
            v = false;
        else
            ok = false;
        break;
    case TPacketFieldType::Float:
        v = Text.trimmed().toDouble(&ok);
        break;
    case TPacketFieldType::DateTime:
    case TPacketFieldType::Date:
    case TPacketFieldType::Time: {
        TDateTime d = 0;
        qsizetype pos = 0;
        if (F.Type == TPacketFieldType::DateTime)
            ok = textToDateTime(Text, d);
        else if (F.Type == TPacketFieldType::Date)
            ok = parseDate(Text, pos, d) && pos == Text.size();
        else
            ok = parseTime(Text, pos, d) && pos == Text.size();
        v = d;
        break;
    }
    default:
        v = Text.toString();
        break;
    }
    if (!ok)
        raisePacket(QStringLiteral("il valore \"%1\" non è adatto al campo %2").arg(Text, F.Name));
    return v;
}

// Days before 30/12/1899 are negative, their time of day counting away from zero.
bool textToDateTime(QStringView Text, TDateTime &Value)
{
    qsizetype pos = 0;
    TDateTime d = 0, t = 0;
    if (!parseDate(Text, pos, d))
        return false;
    if (pos < Text.size()) {
        if (Text[pos] != u'T')
            return false;
        ++pos;
        if (!parseTime(Text, pos, t) || pos != Text.size())
            return false;
    }
    Value = d < 0 ? d - t : d + t;
    return true;
}

} // namespace

// ---- TDataPacket ----

int TDataPacket::FieldIndex(const QString &Name) const
{
    for (int i = 0; i < Fields.size(); ++i)
        if (Fields[i].Name.compare(Name, Qt::CaseInsensitive) == 0)
            return i;
    return -1;
}

int TDataPacket::AddField(const QString &Name, TPacketFieldType Type, int Size)
{
    TPacketField f;
    f.Name = Name;
    f.Type = Type;
    f.Size = Size;
    Fields.append(f);
    for (QList<QVariant> &row : Rows)
        row.append(QVariant());
    return int(Fields.size() - 1);
}

int TDataPacket::AppendRow()
{
    Rows.append(QList<QVariant>(Fields.size()));
    return int(Rows.size() - 1);
}

int TDataPacket::RequireField(const QString &Field) const
{
    const int i = FieldIndex(Field);
    if (i < 0)
        throw Exception(QStringLiteral("Campo %1 non trovato").arg(Field));
    return i;
}

void TDataPacket::SetValue(int Row, const QString &Field, const QVariant &Value)
{
    Rows[Row][RequireField(Field)] = Value;
}

QVariant TDataPacket::Value(int Row, const QString &Field) const
{
    return Rows[Row][RequireField(Field)];
}

bool TDataPacket::IsNull(int Row, const QString &Field) const
{
    return !Value(Row, Field).isValid();
}

int TDataPacket::IntValue(int Row, const QString &Field, int Default) const
{
    const QVariant v = Value(Row, Field);
    return v.isValid() ? v.toInt() : Default;
}

qint64 TDataPacket::Int64Value(int Row, const QString &Field, qint64 Default) const
{
    const QVariant v = Value(Row, Field);
    return v.isValid() ? v.toLongLong() : Default;
}

QString TDataPacket::StrValue(int Row, const QString &Field, const QString &Default) const
{
    const QVariant v = Value(Row, Field);
    return v.isValid() ? v.toString() : Default;
}

bool TDataPacket::BoolValue(int Row, const QString &Field, bool Default) const
{
    const QVariant v = Value(Row, Field);
    return v.isValid() ? v.toBool() : Default;
}

double TDataPacket::FloatValue(int Row, const QString &Field, double Default) const
{
    const QVariant v = Value(Row, Field);
    return v.isValid() ? v.toDouble() : Default;
}

TDateTime TDataPacket::DateTimeValue(int Row, const QString &Field, TDateTime Default) const
{
    const QVariant v = Value(Row, Field);
    return v.isValid() ? v.toDouble() : Default;
}

// ---- date-time texts ----

QString PacketDateTimeText(TDateTime Value)
{
    return packetDateText(Value) + u'T' + packetTimeText(Value);
}

bool TryPacketTextToDateTime(const QString &Text, TDateTime &Value)
{
    return textToDateTime(Text, Value);
}

// ---- writer ----

void WriteDataPacket(const TDataPacket &Packet, QIODevice &Out)
{
    QXmlStreamWriter w(&Out);
    w.writeStartDocument(QStringLiteral("1.0"), true);
    w.writeStartElement(QStringLiteral("DATAPACKET"));
    w.writeAttribute(QStringLiteral("Version"), QStringLiteral("2.0"));

    w.writeStartElement(QStringLiteral("METADATA"));
    w.writeStartElement(QStringLiteral("FIELDS"));
    for (const TPacketField &f : Packet.Fields) {
        w.writeEmptyElement(QStringLiteral("FIELD"));
        w.writeAttribute(QStringLiteral("attrname"), xmlSafe(f.Name));
        const TTypeText *t = typeText(f.Type);
        w.writeAttribute(QStringLiteral("fieldtype"),
                         t ? QString::fromLatin1(t->FieldType) : xmlSafe(f.TypeName));
        if (t && t->SubType)
            w.writeAttribute(QStringLiteral("SUBTYPE"), QString::fromLatin1(t->SubType));
        else if (!t && !f.SubTypeName.isEmpty())
            w.writeAttribute(QStringLiteral("SUBTYPE"), xmlSafe(f.SubTypeName));
        if (f.Type == TPacketFieldType::String)
            w.writeAttribute(QStringLiteral("WIDTH"), QString::number(f.Size));
        else if (f.Type == TPacketFieldType::WideString)
            w.writeAttribute(QStringLiteral("WIDTH"), QString::number(f.Size * 2));
    }
    w.writeEndElement(); // FIELDS
    w.writeEmptyElement(QStringLiteral("PARAMS"));
    for (const auto &p : Packet.Params)
        w.writeAttribute(xmlSafe(p.first), xmlSafe(p.second));
    w.writeEndElement(); // METADATA

    w.writeStartElement(QStringLiteral("ROWDATA"));
    const int fieldCount = int(Packet.Fields.size());
    for (const QList<QVariant> &row : Packet.Rows) {
        w.writeEmptyElement(QStringLiteral("ROW"));
        for (int i = 0; i < fieldCount && i < row.size(); ++i)
            if (row[i].isValid())
                w.writeAttribute(Packet.Fields[i].Name, valueText(Packet.Fields[i], row[i]));
    }
    w.writeEndElement(); // ROWDATA
    w.writeEndElement(); // DATAPACKET
    w.writeEndDocument();
}

QByteArray DataPacketToXML(const TDataPacket &Packet)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    WriteDataPacket(Packet, buffer);
    return out;
}

QString DataPacketToParam(const TDataPacket &Packet)
{
    return FromAnsi(DataPacketToXML(Packet));
}

// ---- reader ----

namespace {

bool isNameStart(char32_t c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= 0xC0 && c <= 0xD6)
           || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D)
           || (c >= 0x37F && c <= 0x1FFF) || c == 0x200C || c == 0x200D || (c >= 0x2070 && c <= 0x218F)
           || (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF)
           || (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool isNameChar(char32_t c)
{
    return isNameStart(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7
           || (c >= 0x300 && c <= 0x36F) || c == 0x203F || c == 0x2040;
}

// An XML name without a prefix: the writer writes field names as the attribute names of the
// rows, so a field name must be one to be read again (the XML reader lets NUL bytes and other
// characters through in names). A lone surrogate counts as U+FFFD, as in the name's UCS-4 form.
bool isPlainName(QStringView Name)
{
    if (Name.isEmpty())
        return false;
    const qsizetype n = Name.size();
    for (qsizetype i = 0; i < n; ++i) {
        char32_t c = Name[i].unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < n && Name[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(Name[i], Name[i + 1]);
            ++i;
        } else if (QChar::isSurrogate(c)) {
            c = 0xFFFD;
        }
        if (i == 0 ? !isNameStart(c) : !isNameChar(c))
            return false;
    }
    return Name != u"xmlns"; // a namespace declaration, not an attribute
}

// A text the writer writes back as it stands: no character that xmlSafe replaces.
bool isWritable(QStringView Text)
{
    const qsizetype n = Text.size();
    const char16_t *s = Text.utf16();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = s[i];
        if (c >= 0x20 && c < 0xD800)
            continue;
        if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(s[i + 1])) {
            ++i;
            continue;
        }
        if (QChar::isSurrogate(c) || !isXmlChar(c))
            return false;
    }
    return true;
}

void requireWritable(QStringView Text, const QString &What)
{
    if (!isWritable(Text))
        raisePacket(QStringLiteral("%1 contiene caratteri non ammessi").arg(What));
}

void requireName(const QString &Name, const QString &What)
{
    if (!isPlainName(Name))
        raisePacket(QStringLiteral("%1 \"%2\" non è un nome valido").arg(What, xmlSafe(Name)));
}

void readFields(QXmlStreamReader &r, TDataPacket &Packet, QHash<QString, int> &Index)
{
    while (r.readNextStartElement()) {
        if (r.name() != u"FIELD") {
            r.skipCurrentElement();
            continue;
        }
        const QXmlStreamAttributes a = r.attributes();
        TPacketField f;
        f.Name = a.value(QLatin1String("attrname")).toString();
        if (f.Name.isEmpty())
            raisePacket(QStringLiteral("un campo non ha nome"));
        requireName(f.Name, QStringLiteral("il campo"));
        const QString fieldType = a.value(QLatin1String("fieldtype")).toString();
        const QString subType = a.value(QLatin1String("SUBTYPE")).toString();
        requireWritable(fieldType, QStringLiteral("il tipo del campo %1").arg(f.Name));
        requireWritable(subType, QStringLiteral("il tipo del campo %1").arg(f.Name));
        f.Type = typeFromText(fieldType, subType);
        if (f.Type == TPacketFieldType::Unknown) {
            f.TypeName = fieldType;
            f.SubTypeName = subType;
        }
        const int width = a.value(QLatin1String("WIDTH")).toInt();
        if (f.Type == TPacketFieldType::String)
            f.Size = width;
        else if (f.Type == TPacketFieldType::WideString)
            f.Size = width / 2;
        const QString key = f.Name.toLower();
        if (Index.contains(key))
            raisePacket(QStringLiteral("il campo %1 è ripetuto").arg(f.Name));
        Index.insert(key, int(Packet.Fields.size()));
        Packet.Fields.append(f);
        r.skipCurrentElement(); // a nested dataset's own fields are not read
    }
}

void readMetadata(QXmlStreamReader &r, TDataPacket &Packet, QHash<QString, int> &Index)
{
    while (r.readNextStartElement()) {
        if (r.name() == u"FIELDS") {
            readFields(r, Packet, Index);
        } else if (r.name() == u"PARAMS") {
            for (const QXmlStreamAttribute &a : r.attributes()) {
                const QString name = a.qualifiedName().toString();
                // The writer declares no namespace: only the always-bound "xml" prefix reads again.
                requireName(name.startsWith(u"xml:") ? name.mid(4) : name, QStringLiteral("il parametro"));
                requireWritable(a.value().toString(), QStringLiteral("il parametro %1").arg(name));
                Packet.Params.append({name, a.value().toString()});
            }
            r.skipCurrentElement();
        } else {
            r.skipCurrentElement();
        }
    }
}

// The field of each attribute name of the rows, worked out once per name: rows repeat the
// same names, mostly in the same order.
class TRowNames
{
public:
    explicit TRowNames(const QHash<QString, int> &Index) : FIndex(Index) {}

    // The field's index; -1 for an attribute that is no field (RowState and the like).
    int FieldOf(QStringView Name, int Ordinal)
    {
        if (Ordinal < FNames.size() && FNames[Ordinal].Name == Name)
            return FNames[Ordinal].Field;
        for (const TName &n : FNames)
            if (n.Name == Name)
                return n.Field;
        if (!isPlainName(Name))
            raisePacket(QStringLiteral("un attributo di ROW non ha un nome valido"));
        const auto it = FIndex.constFind(Name.toString().toLower());
        FNames.append({Name.toString(), it == FIndex.constEnd() ? -1 : *it});
        return FNames.last().Field;
    }

private:
    struct TName
    {
        QString Name;
        int Field;
    };
    const QHash<QString, int> &FIndex;
    QList<TName> FNames;
};

void readRows(QXmlStreamReader &r, TDataPacket &Packet, const QHash<QString, int> &Index)
{
    TRowNames names(Index);
    while (r.readNextStartElement()) {
        if (r.name() != u"ROW") {
            r.skipCurrentElement();
            continue;
        }
        QList<QVariant> row(Packet.Fields.size());
        const QXmlStreamAttributes attributes = r.attributes();
        for (int i = 0; i < attributes.size(); ++i) {
            const QXmlStreamAttribute &a = attributes[i];
            const int field = names.FieldOf(a.name(), i);
            if (field < 0)
                continue;
            const TPacketField &f = Packet.Fields[field];
            if (!isWritable(a.value()))
                raisePacket(QStringLiteral("il valore del campo %1 contiene caratteri non ammessi").arg(f.Name));
            row[field] = valueFromText(f, a.value());
        }
        Packet.Rows.append(row);
        r.skipCurrentElement(); // rows of a nested dataset are not read
    }
}

} // namespace

namespace {

void readPacket(QXmlStreamReader &r, TDataPacket &Packet)
{
    Packet = TDataPacket();
    if (!r.readNextStartElement()) {
        raisePacket(r.hasError() ? r.errorString() : QStringLiteral("testo vuoto"));
    }
    if (r.name() != u"DATAPACKET")
        raisePacket(QStringLiteral("manca l'elemento DATAPACKET"));
    QHash<QString, int> index;
    bool metadata = false;
    while (r.readNextStartElement()) {
        if (r.name() == u"METADATA") {
            readMetadata(r, Packet, index);
            metadata = true;
        } else if (r.name() == u"ROWDATA") {
            if (!metadata)
                raisePacket(QStringLiteral("ROWDATA prima di METADATA"));
            readRows(r, Packet, index);
        } else {
            r.skipCurrentElement();
        }
    }
    // The rest of the document must be well-formed too.
    while (!r.atEnd() && !r.hasError())
        r.readNext();
    if (r.hasError())
        raisePacket(QStringLiteral("%1 (riga %2, colonna %3)")
                        .arg(r.errorString())
                        .arg(r.lineNumber())
                        .arg(r.columnNumber()));
    if (!metadata)
        raisePacket(QStringLiteral("manca l'elemento METADATA"));
}

} // namespace

void ReadDataPacket(QIODevice &In, TDataPacket &Packet)
{
    QXmlStreamReader r(&In);
    readPacket(r, Packet);
}

void DataPacketFromXML(const QByteArray &Xml, TDataPacket &Packet)
{
    // Straight from the bytes, without a device between them and the reader.
    QXmlStreamReader r(Xml);
    readPacket(r, Packet);
}

void DataPacketFromParam(const QString &Param, TDataPacket &Packet)
{
    DataPacketFromXML(ToAnsi(Param), Packet);
}

// ---- the service's packets ----

void DefineFileListingFields(TDataPacket &Packet)
{
    using T = TPacketFieldType;
    Packet.AddField(QStringLiteral("IdParent"), T::Integer);
    Packet.AddField(QStringLiteral("IdFile"), T::Integer);
    Packet.AddField(QStringLiteral("FileName"), T::WideString, 255);
    Packet.AddField(QStringLiteral("TipoFile"), T::Integer);
    Packet.AddField(QStringLiteral("Dimensione"), T::Integer);
    Packet.AddField(QStringLiteral("SpazioUsato"), T::Integer);
    Packet.AddField(QStringLiteral("DataOraModifica"), T::DateTime);
    Packet.AddField(QStringLiteral("DataOraReadOnly"), T::DateTime);
    Packet.AddField(QStringLiteral("ReadOnly"), T::Boolean);
    Packet.AddField(QStringLiteral("IsShared"), T::Boolean);
    Packet.AddField(QStringLiteral("Info"), T::Memo);
}

void DefineUserListFields(TDataPacket &Packet)
{
    using T = TPacketFieldType;
    Packet.AddField(QStringLiteral("IdUtente"), T::AutoInc);
    Packet.AddField(QStringLiteral("NomeUtente"), T::String, 50);
    Packet.AddField(QStringLiteral("Enable"), T::Boolean);
    Packet.AddField(QStringLiteral("AuthType"), T::Integer);
    Packet.AddField(QStringLiteral("Password"), T::String, 50);
    Packet.AddField(QStringLiteral("DataOra"), T::DateTime);
    Packet.AddField(QStringLiteral("Flags"), T::Integer);
    Packet.AddField(QStringLiteral("Gruppo"), T::String, 30);
    Packet.AddField(QStringLiteral("RagioneSociale"), T::String, 100);
    Packet.AddField(QStringLiteral("Indirizzo"), T::String, 100);
    Packet.AddField(QStringLiteral("CAP"), T::String, 10);
    Packet.AddField(QStringLiteral("Citta"), T::String, 50);
    Packet.AddField(QStringLiteral("Provincia"), T::String, 4);
    Packet.AddField(QStringLiteral("Paese"), T::String, 50);
    Packet.AddField(QStringLiteral("Telefono"), T::String, 25);
    Packet.AddField(QStringLiteral("Fax"), T::String, 25);
    Packet.AddField(QStringLiteral("Email"), T::String, 255);
}
