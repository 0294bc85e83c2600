/*
 * Reads and writes data packets as XML: a DATAPACKET element holds METADATA, with one FIELD per
 * column inside FIELDS and the parameters as the attributes of PARAMS, and then ROWDATA, where
 * each ROW carries one attribute per non-null value, named after its field. WriteDataPacket turns
 * each field type into its type texts and each value into text, replacing characters that XML 1.0
 * cannot carry with "?". DataPacketFromXML first tries TQuickReader, a single pass over the bytes
 * that accepts only plain, well-formed input and declines everything else, and then falls back to
 * readPacket on QXmlStreamReader. Both readers pass fields, parameters and values through the same
 * addField, addParam and rowValue rules, and both raise Exception on a bad packet. SamePackets
 * compares two packets exactly, telling null texts from empty ones and comparing doubles bit by
 * bit.
 */
#include "DataPacket.h"

#include <functional>

#include <QBuffer>
#include <QHash>
#include <QLocale>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "CodePage1252.h"
#include "Utf8Sequence.h"

namespace {

// The texts for one type on the writer's side: FieldType goes into the fieldtype attribute and
// SubType, when there is one, into SUBTYPE.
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

// Linear search of kTypeTexts. It returns null for Unknown and for any type not in the table, and
// the writer then falls back to the field's own TypeName and SubTypeName.
const TTypeText *typeText(TPacketFieldType Type)
{
    for (const TTypeText &t : kTypeTexts)
        if (t.Type == Type)
            return &t;
    return nullptr;
}

// The reader's inverse of kTypeTexts, but wider: several type texts fold into one type, e.g. "i1",
// "ui1" and "ui2" give SmallInt, "ui4" gives LargeInt, and "r4", "fixed" and "fixedFMT" give
// Float. Type texts compare exactly, subtypes in any case.
TPacketFieldType typeFromText(const QString &FieldType, const QString &SubType)
{
    const QString sub = SubType.toLower();
    // "i4" with the subtype "autoinc" in any case is AutoInc; "i4" with any other subtype, or
    // none, is Integer.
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
    // A "bin.hex" with any other subtype falls through to Unknown, and addField then keeps both
    // texts so that the field is written back as it was read.
    if (FieldType == u"bin.hex" && sub == u"text")
        return TPacketFieldType::Memo;
    if (FieldType == u"bin.hex" && sub == u"widetext")
        return TPacketFieldType::WideMemo;
    return TPacketFieldType::Unknown;
}

// The Char production of XML 1.0. It is called both on whole code points and on single UTF-16
// units once surrogates have been ruled out.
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
    // A first scan looks for anything to replace. Any surrogate, even one in a well-formed pair,
    // sends the text to the second loop, which then keeps the pairs.
    for (; i < n; ++i) {
        const char16_t c = s[i].unicode();
        if (QChar::isSurrogate(c) || !isXmlChar(c))
            break;
    }
    // Nothing needs replacing, so the text itself is returned and no new string is built.
    if (i == n)
        return Text;
    QString out;
    out.reserve(n);
    for (i = 0; i < n; ++i) {
        const char16_t c = s[i].unicode();
        // A well-formed high/low pair is one character above U+FFFF, which XML allows, so both
        // units are kept. A lone surrogate becomes "?".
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

// Two digits with a leading zero: 7 gives "07", while 123 stays "123".
QString two(int v)
{
    return QString::number(v).rightJustified(2, u'0');
}

// The date as yyyymmdd with no separators and the year padded to four digits: y = 987, m = 3, d =
// 5 gives "09870305".
QString packetDateText(TDateTime Value)
{
    int y, m, d;
    DecodeDate(Value, y, m, d);
    return QString::number(y).rightJustified(4, u'0') + two(m) + two(d);
}

// hh:mm:ss with the milliseconds straight after the seconds and no separator: 9 h 5 min 7 s 42 ms
// gives "09:05:07042".
QString packetTimeText(TDateTime Value)
{
    int h, n, s, z;
    DecodeTime(Value, h, n, s, z);
    return two(h) + u':' + two(n) + u':' + two(s) + QString::number(z).rightJustified(3, u'0');
}

// Reads exactly Count ASCII digits at Pos and advances Pos past them only on success. On failure
// Pos is unchanged, but Value may hold the digits read before the bad one.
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
    // Eight digits, yyyymmdd, are read first, and the date must then also pass TryEncodeDate.
    return readDigits(Text, Pos, 4, y) && readDigits(Text, Pos, 2, m) && readDigits(Text, Pos, 2, d)
           && TryEncodeDate(y, m, d, Value);
}

// "hh:mm:ss" with the milliseconds "mmm" after it, which may be missing.
bool parseTime(QStringView Text, qsizetype &Pos, TDateTime &Value)
{
    // The milliseconds are read only when text remains after the seconds, and then they must be
    // exactly three digits. "10:00:00" gives z = 0, while "10:00:001" fails because fewer than
    // three characters remain.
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

// Each field type has its own text form. Only String, Memo and unknown types pass through xmlSafe,
// because numbers, booleans and dates never produce characters that need replacing.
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
        // The shortest text that reads back as the same double: 0.1 gives "0.1", not its full
        // binary expansion.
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

// Every reader error goes through here as an Exception, with the detail added to one fixed
// message.
[[noreturn]] void raisePacket(const QString &Detail)
{
    throw Exception(QStringLiteral("Pacchetto dati non valido: %1").arg(Detail));
}

bool textToDateTime(QStringView Text, TDateTime &Value);

// Integers and floats accept surrounding whitespace, which is trimmed away. Booleans take "true"
// or "false" in any case, or "1" or "0", with no whitespace. Date and time texts must be used up
// entirely. String, Memo and unknown types keep the text as it is. Any failure raises with the
// text and the field's name.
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
    // The text is either "yyyymmdd" alone, giving midnight, or "yyyymmddThh:mm:ss" followed by
    // optional milliseconds. Anything after the time makes it fail.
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
    // For a negative day the time is subtracted rather than added: day -1 at 06:00 (0.25) gives
    // -1.25, not -0.75.
    Value = d < 0 ? d - t : d + t;
    return true;
}

} // namespace

// ---- TDataPacket ----

int TDataPacket::FieldIndex(const QString &Name) const
{
    // Case-insensitive linear search that returns -1 when nothing matches. With names that differ
    // only in case, the first one wins.
    for (int i = 0; i < Fields.size(); ++i)
        if (Fields[i].Name.compare(Name, Qt::CaseInsensitive) == 0)
            return i;
    return -1;
}

// Every existing row gains an invalid QVariant (a null) for the new field, so every row keeps one
// cell per field.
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
    // The new row holds one invalid QVariant per field, so every cell starts as a null.
    Rows.append(QList<QVariant>(Fields.size()));
    return int(Rows.size() - 1);
}

// Throws an Exception naming the field when none matches. SetValue and Value go through here, so
// an unknown name never indexes a row; the Row index itself is not checked.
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

// A null is an invalid QVariant, which the writer leaves out of the ROW element.
bool TDataPacket::IsNull(int Row, const QString &Field) const
{
    return !Value(Row, Field).isValid();
}

// The Default is returned only for a null. A value that is present but does not convert comes back
// as QVariant::toInt gives it, which is 0. The typed getters below follow the same rule.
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
    // The date and the time of one TDateTime joined by "T", the form that textToDateTime reads
    // back.
    return packetDateText(Value) + u'T' + packetTimeText(Value);
}

bool TryPacketTextToDateTime(QStringView Text, TDateTime &Value)
{
    return textToDateTime(Text, Value);
}

// ---- writer ----

void WriteDataPacket(const TDataPacket &Packet, QIODevice &Out)
{
    QXmlStreamWriter w(&Out);
    // The document is declared as version 1.0 and standalone.
    w.writeStartDocument(QStringLiteral("1.0"), true);
    w.writeStartElement(QStringLiteral("DATAPACKET"));
    w.writeAttribute(QStringLiteral("Version"), QStringLiteral("2.0"));

    w.writeStartElement(QStringLiteral("METADATA"));
    w.writeStartElement(QStringLiteral("FIELDS"));
    for (const TPacketField &f : Packet.Fields) {
        w.writeEmptyElement(QStringLiteral("FIELD"));
        w.writeAttribute(QStringLiteral("attrname"), xmlSafe(f.Name));
        const TTypeText *t = typeText(f.Type);
        // A known type writes its table texts. An unknown type writes back the texts it was read
        // with (passed through xmlSafe), so a round trip keeps them.
        w.writeAttribute(QStringLiteral("fieldtype"),
                         t ? QString::fromLatin1(t->FieldType) : xmlSafe(f.TypeName));
        if (t && t->SubType)
            w.writeAttribute(QStringLiteral("SUBTYPE"), QString::fromLatin1(t->SubType));
        else if (!t && !f.SubTypeName.isEmpty())
            w.writeAttribute(QStringLiteral("SUBTYPE"), xmlSafe(f.SubTypeName));
        // Only strings carry WIDTH. A WideString's WIDTH is twice its Size, and addField halves it
        // again: Size 255 is written as WIDTH="510".
        if (f.Type == TPacketFieldType::String)
            w.writeAttribute(QStringLiteral("WIDTH"), QString::number(f.Size));
        else if (f.Type == TPacketFieldType::WideString)
            w.writeAttribute(QStringLiteral("WIDTH"), QString::number(f.Size * 2));
    }
    w.writeEndElement(); // FIELDS
    // PARAMS is written even when there are no parameters, and its attributes appear in the order
    // of Packet.Params.
    w.writeEmptyElement(QStringLiteral("PARAMS"));
    for (const auto &p : Packet.Params)
        w.writeAttribute(xmlSafe(p.first), xmlSafe(p.second));
    w.writeEndElement(); // METADATA

    w.writeStartElement(QStringLiteral("ROWDATA"));
    const int fieldCount = int(Packet.Fields.size());
    // Each row is one empty ROW element whose attributes are its non-null values, each named after
    // its field. Nulls are left out, and cells beyond the field count are ignored.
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

// The XML is written into a byte array through a QBuffer.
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
    // Each byte of the XML becomes its code page character. Every byte has its own character, so
    // ToAnsi in DataPacketFromParam gives back the same bytes.
    return FromAnsi(DataPacketToXML(Packet));
}

// ---- reader ----

namespace {

bool isNameStart(char32_t c)
{
    // The NameStartChar production of XML 1.0 without ':', so a prefixed name never counts as
    // plain.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= 0xC0 && c <= 0xD6)
           || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D)
           || (c >= 0x37F && c <= 0x1FFF) || c == 0x200C || c == 0x200D || (c >= 0x2070 && c <= 0x218F)
           || (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF)
           || (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool isNameChar(char32_t c)
{
    // The NameChar production of XML 1.0, again without ':'.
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
        // The first character is checked with isNameStart and the rest with isNameChar: "_a1"
        // passes, while "1a" and "-a" fail.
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
        // The common characters, U+0020 to U+D7FF, skip the slower checks.
        if (c >= 0x20 && c < 0xD800)
            continue;
        // A well-formed pair is one character above U+FFFF, which the writer keeps.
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

// One FIELD's attributes (absent ones empty) into a field of the packet.
void addField(TDataPacket &Packet, QHash<QString, int> &Index, const QString &Name, const QString &FieldType,
              const QString &SubType, QStringView Width)
{
    TPacketField f;
    f.Name = Name;
    // An absent attrname reads as empty, so it is refused here before the name rules are applied.
    if (f.Name.isEmpty())
        raisePacket(QStringLiteral("un campo non ha nome"));
    requireName(f.Name, QStringLiteral("il campo"));
    // The type texts must be writable as they stand, because an unknown type's texts are written
    // back unchanged.
    requireWritable(FieldType, QStringLiteral("il tipo del campo %1").arg(f.Name));
    requireWritable(SubType, QStringLiteral("il tipo del campo %1").arg(f.Name));
    f.Type = typeFromText(FieldType, SubType);
    if (f.Type == TPacketFieldType::Unknown) {
        f.TypeName = FieldType;
        f.SubTypeName = SubType;
    }
    // A missing or non-numeric WIDTH gives 0. A wide string's width is halved and rounded down, so
    // 510 and 511 both give 255.
    const int width = Width.toInt();
    if (f.Type == TPacketFieldType::String)
        f.Size = width;
    else if (f.Type == TPacketFieldType::WideString)
        f.Size = width / 2;
    // Index maps each field's lower-case name to its position. A name that differs only in case
    // ("Id" and "ID") is refused, in line with the case-insensitive FieldIndex.
    const QString key = f.Name.toLower();
    if (Index.contains(key))
        raisePacket(QStringLiteral("il campo %1 è ripetuto").arg(f.Name));
    Index.insert(key, int(Packet.Fields.size()));
    Packet.Fields.append(f);
}

void addParam(TDataPacket &Packet, const QString &Name, const QString &Value)
{
    // The writer declares no namespace: only the always-bound "xml" prefix reads again.
    requireName(Name.startsWith(u"xml:") ? Name.mid(4) : Name, QStringLiteral("il parametro"));
    requireWritable(Value, QStringLiteral("il parametro %1").arg(Name));
    // Parameters keep the order in which they are read, and the writer emits them in that order.
    Packet.Params.append({Name, Value});
}

QVariant rowValue(const TPacketField &F, QStringView Text)
{
    // Only text that the writer would put back unchanged is accepted, and it is then converted by
    // the field's type.
    if (!isWritable(Text))
        raisePacket(QStringLiteral("il valore del campo %1 contiene caratteri non ammessi").arg(F.Name));
    return valueFromText(F, Text);
}

void readFields(QXmlStreamReader &r, TDataPacket &Packet, QHash<QString, int> &Index)
{
    // Elements inside FIELDS other than FIELD are skipped along with their content.
    while (r.readNextStartElement()) {
        if (r.name() != u"FIELD") {
            r.skipCurrentElement();
            continue;
        }
        const QXmlStreamAttributes a = r.attributes();
        addField(Packet, Index, a.value(QLatin1String("attrname")).toString(),
                 a.value(QLatin1String("fieldtype")).toString(), a.value(QLatin1String("SUBTYPE")).toString(),
                 a.value(QLatin1String("WIDTH")));
        r.skipCurrentElement(); // a nested dataset's own fields are not read
    }
}

void readMetadata(QXmlStreamReader &r, TDataPacket &Packet, QHash<QString, int> &Index)
{
    while (r.readNextStartElement()) {
        // Several FIELDS elements all add to the same packet and index, so a field repeated across
        // them is still refused.
        if (r.name() == u"FIELDS") {
            readFields(r, Packet, Index);
        } else if (r.name() == u"PARAMS") {
            for (const QXmlStreamAttribute &a : r.attributes())
                addParam(Packet, a.qualifiedName().toString(), a.value().toString());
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
        // The name at the same position in the previous rows is tried first, since rows mostly
        // repeat their order. Then every name met so far is scanned. Only a new name is checked
        // and looked up, lower-cased, in the field index. The cache compares case-sensitively, so
        // "Id" and "ID" become two entries for the same field.
        if (Ordinal < FNames.size() && FNames[Ordinal].Name == Name)
            return FNames[Ordinal].Field;
        for (const TName &n : FNames)
            if (n.Name == Name)
                return n.Field;
        if (!isPlainName(Name))
            raisePacket(QStringLiteral("un attributo di ROW non ha un nome valido"));
        const auto it = FIndex.constFind(Name.toString().toLower());
        // A name that is no field is cached too, with -1, so later rows skip it without another
        // lookup.
        FNames.append({Name.toString(), it == FIndex.constEnd() ? -1 : *it});
        return FNames.last().Field;
    }

private:
    struct TName
    {
        QString Name;
        int Field;
    };
    // A reference to the caller's index, which must outlive this object.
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
        // Cells with no attribute stay invalid, that is, null.
        QList<QVariant> row(Packet.Fields.size());
        const QXmlStreamAttributes attributes = r.attributes();
        for (int i = 0; i < attributes.size(); ++i) {
            const QXmlStreamAttribute &a = attributes[i];
            const int field = names.FieldOf(a.name(), i);
            if (field < 0)
                continue;
            // Two attributes that differ only in case map to the same field, and the later one
            // wins.
            row[field] = rowValue(Packet.Fields[field], a.value());
        }
        Packet.Rows.append(row);
        r.skipCurrentElement(); // rows of a nested dataset are not read
    }
}

} // namespace

namespace {

void readPacket(QXmlStreamReader &r, TDataPacket &Packet)
{
    // The packet is cleared first, so after an exception it holds whatever was read up to the
    // fault.
    Packet = TDataPacket();
    if (!r.readNextStartElement()) {
        raisePacket(r.hasError() ? r.errorString() : QStringLiteral("testo vuoto"));
    }
    if (r.name() != u"DATAPACKET")
        raisePacket(QStringLiteral("manca l'elemento DATAPACKET"));
    QHash<QString, int> index;
    bool metadata = false;
    // Children other than METADATA and ROWDATA are skipped. METADATA may appear more than once,
    // each time adding to the same index, but any ROWDATA before it raises.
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
    // A syntax error anywhere, even after the packet's content, is reported with its line and
    // column.
    if (r.hasError())
        raisePacket(QStringLiteral("%1 (riga %2, colonna %3)")
                        .arg(r.errorString())
                        .arg(r.lineNumber())
                        .arg(r.columnNumber()));
    if (!metadata)
        raisePacket(QStringLiteral("manca l'elemento METADATA"));
}

} // namespace

// ---- the quick reader ----

namespace {

// One pass over the bytes of a packet in the form the writer gives it, with the variations
// that other writers of the format bring: any whitespace between the tags, either quote, the
// predefined entities and character references, an XML declaration of UTF-8. It checks as it
// goes that the text is well-formed XML; whatever it is not sure of (a DOCTYPE, comments,
// CDATA, processing instructions, another encoding, prefixes, names outside ASCII, text
// content, an element the format does not have, raw line breaks or tabs in a value, which XML
// would turn into spaces) makes it decline, and the XML stream reader reads the packet.
// Values go through the same rules as the full reader's, from a UTF-16 buffer reused for
// every tag; a value that does not fit its field makes it decline too, so the message is
// always the full reader's.
class TQuickReader
{
public:
    // The buffer never lies at address null, so that an empty value reads as an empty text,
    // not a null one, as the full reader gives it.
    explicit TQuickReader(const QByteArray &Xml)
        : p(Xml.constData()), end(Xml.constData() + Xml.size()), FText(256)
    {
    }

    // True only when the whole text was taken; false means the reader declines. addField, addParam
    // and rowValue may throw, and ReadQuick and ReadQuickRows turn that into a decline.
    bool Read(TDataPacket &Packet);

    // Rows go to Sink, not into the packet.
    const std::function<void(const TPacketRowView &)> *Sink = nullptr;

private:
    // Name points into the XML bytes, which must outlive the reader. Value is an offset into FText
    // rather than a pointer, because FText may grow and move while later values are decoded.
    struct TAttribute
    {
        const char *Name;
        qsizetype NameSize;
        qsizetype Value; // where in FText
        qsizetype ValueSize;
    };

    // The row attribute names met so far and their fields, as the full reader's TRowNames.
    struct TRowName
    {
        // Points into the XML bytes, like an attribute's name.
        const char *Name;
        qsizetype Size;
        int Field;
    };

    // A tag with more attributes than this is left to the full reader: duplicates are looked
    // for pair by pair.
    static constexpr qsizetype kMaxAttributes = 64;

    static bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
    // Names are ASCII only and never contain ':', so a prefixed or non-ASCII name makes the reader
    // decline.
    static bool isNameStartByte(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
    static bool isNameByte(char c)
    {
        return isNameStartByte(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
    }

    bool skipSpace()
    {
        // Reports whether any whitespace was skipped; startTag relies on this to require
        // whitespace before each attribute.
        const char *from = p;
        while (p < end && isSpace(*p))
            ++p;
        return p != from;
    }

    bool at(const char *Text) const
    {
        const qsizetype n = qsizetype(std::strlen(Text));
        // Compares without the terminator and never reads past end.
        return end - p >= n && std::memcmp(p, Text, size_t(n)) == 0;
    }

    bool name(const char *&Name, qsizetype &Size)
    {
        // Fails without moving p when no name starts here.
        if (p >= end || !isNameStartByte(*p))
            return false;
        Name = p;
        while (p < end && isNameByte(*p))
            ++p;
        Size = p - Name;
        return true;
    }

    enum class TPseudo { Absent, Read, Bad };
    bool declaration();
    TPseudo declarationAttribute(const char *Name, QByteArray &Value);
    bool startTag();
    bool endTag(const char *Name, qsizetype Size);
    bool closeElement();
    bool value();
    bool reference(char16_t *&Out, const char *Close);

    bool tagIs(const char *Name) const
    {
        const qsizetype n = qsizetype(std::strlen(Name));
        return FTagSize == n && std::memcmp(FTag, Name, size_t(n)) == 0;
    }
    // Child for each child element of the element whose start tag was just read, its own
    // start tag read; false on a fault or when Child declines.
    template <typename TChild>
    bool children(TChild Child)
    {
        // A self-closed tag has no children. The parent's tag is saved because each startTag
        // called for a child overwrites FTag.
        if (FEmpty)
            return true;
        const char *parent = FTag;
        const qsizetype parentSize = FTagSize;
        for (;;) {
            skipSpace();
            if (at("</"))
                return endTag(parent, parentSize);
            if (!startTag() || !Child())
                return false;
        }
    }

    QStringView valueOf(const TAttribute &A) const { return QStringView(FText.data() + A.Value, A.ValueSize); }
    const TAttribute *attribute(const char *Name) const;
    QString text(const char *Name) const;

    bool readMetadata(TDataPacket &Packet);
    bool readFields(TDataPacket &Packet);
    bool readRows(TDataPacket &Packet);
    int fieldOf(const TAttribute &A, int Ordinal);

    // The read position, which moves forward only and never passes end.
    const char *p;
    const char *const end;
    const char *FTag = nullptr;
    qsizetype FTagSize = 0;
    bool FEmpty = false; // the tag closed itself ("/>")
    std::vector<TAttribute> FAttributes;
    // The decoded values of the current tag only, because startTag resets FTextUsed to 0.
    std::vector<char16_t> FText;
    qsizetype FTextUsed = 0;
    // Lower-case field name to field position, filled by addField and used by fieldOf.
    QHash<QString, int> FIndex;
    std::vector<TRowName> FRowNames;
    // One view reused for every row handed to Sink.
    TPacketRowView FRowView;
};

// One pseudo-attribute of the declaration, with the whitespace before it: Absent leaves p
// where it was.
TQuickReader::TPseudo TQuickReader::declarationAttribute(const char *Name, QByteArray &Value)
{
    const char *save = p;
    // Whitespace is required before the name, and without the name p goes back, so the next
    // pseudo-attribute can be tried from the same place.
    if (!skipSpace() || !at(Name)) {
        p = save;
        return TPseudo::Absent;
    }
    p += std::strlen(Name);
    skipSpace();
    if (p >= end || *p != '=')
        return TPseudo::Bad;
    ++p;
    skipSpace();
    if (p >= end || (*p != '"' && *p != '\''))
        return TPseudo::Bad;
    const char quote = *p++;
    const char *from = p;
    // A value holding '<', '&' or '?' is rejected as Bad, and the reader then declines.
    while (p < end && *p != quote && *p != '<' && *p != '&' && *p != '?')
        ++p;
    if (p >= end || *p != quote)
        return TPseudo::Bad;
    Value = QByteArray(from, p - from);
    ++p;
    return TPseudo::Read;
}

// "<?xml version="1.0" encoding="UTF-8" standalone="yes"?>", encoding and standalone optional.
bool TQuickReader::declaration()
{
    // Reached only after at("<?xml"). The whitespace check makes "<?xml-stylesheet" decline. The
    // pseudo-attributes must come in the order version, encoding, standalone.
    p += 5; // "<?xml"
    if (p >= end || !isSpace(*p))
        return false;
    QByteArray version, encoding, standalone;
    if (declarationAttribute("version", version) != TPseudo::Read || version != "1.0")
        return false;
    switch (declarationAttribute("encoding", encoding)) {
    case TPseudo::Bad: return false;
    case TPseudo::Read:
        // Any other encoding declines, since the values are decoded here as UTF-8.
        if (encoding.compare("UTF-8", Qt::CaseInsensitive) != 0)
            return false;
        break;
    case TPseudo::Absent: break;
    }
    switch (declarationAttribute("standalone", standalone)) {
    case TPseudo::Bad: return false;
    case TPseudo::Read:
        if (standalone != "yes" && standalone != "no")
            return false;
        break;
    case TPseudo::Absent: break;
    }
    skipSpace();
    if (!at("?>"))
        return false;
    p += 2;
    return true;
}

bool TQuickReader::startTag()
{
    if (p >= end || *p != '<')
        return false;
    ++p;
    if (!name(FTag, FTagSize))
        return false;
    // Each tag starts with no attributes and an empty text buffer, so views taken from the
    // previous tag's values are no longer valid.
    FAttributes.clear();
    FTextUsed = 0;
    for (;;) {
        const bool space = skipSpace();
        if (p >= end)
            return false;
        if (*p == '>') {
            ++p;
            FEmpty = false;
            return true;
        }
        if (*p == '/') {
            if (end - p < 2 || p[1] != '>')
                return false;
            p += 2;
            FEmpty = true;
            return true;
        }
        TAttribute a;
        // An attribute must follow whitespace, so `<ROW a="1"b="2"/>` declines. More than
        // kMaxAttributes attributes also declines.
        if (!space || !name(a.Name, a.NameSize) || FAttributes.size() >= size_t(kMaxAttributes))
            return false;
        // A namespace declaration changes how the names read.
        if (a.NameSize == 5 && std::memcmp(a.Name, "xmlns", 5) == 0)
            return false;
        // A repeated attribute name declines, and the full reader then reports the error.
        for (const TAttribute &b : FAttributes)
            if (b.NameSize == a.NameSize && std::memcmp(b.Name, a.Name, size_t(a.NameSize)) == 0)
                return false;
        skipSpace();
        if (p >= end || *p != '=')
            return false;
        ++p;
        skipSpace();
        a.Value = FTextUsed;
        if (!value())
            return false;
        a.ValueSize = FTextUsed - a.Value;
        FAttributes.push_back(a);
    }
}

// The quoted value at p, decoded onto the end of FText.
bool TQuickReader::value()
{
    if (p >= end || (*p != '"' && *p != '\''))
        return false;
    const char quote = *p++;
    // The closing quote is found with memchr, so a value may hold '>' and the other quote
    // character.
    const char *close = static_cast<const char *>(std::memchr(p, quote, size_t(end - p)));
    if (!close)
        return false;
    // No byte gives more than one UTF-16 unit, but a four-byte sequence, which gives two.
    const qsizetype need = FTextUsed + (close - p);
    // The buffer grows at least twofold; earlier values survive because they are held as offsets.
    if (qsizetype(FText.size()) < need)
        FText.resize(size_t(std::max(need, qsizetype(FText.size()) * 2)));
    char16_t *out = FText.data() + FTextUsed;
    while (p < close) {
        const unsigned char c = static_cast<unsigned char>(*p);
        // Below 0x80 a byte is one character. A '<' is not well-formed in a value, and control
        // bytes, including tab and line breaks, decline.
        if (c < 0x80) {
            // Raw tabs and line breaks would become spaces: the full reader does that.
            if (c < 0x20 || c == '<')
                return false;
            if (c == '&') {
                if (!reference(out, close))
                    return false;
                continue;
            }
            *out++ = c;
            ++p;
            continue;
        }
        char32_t u;
        // A return of 0 means a malformed sequence, and the reader declines.
        const int length = DecodeUtf8Sequence(reinterpret_cast<const unsigned char *>(p), close - p, u);
        if (length == 0)
            return false;
        p += length;
        // U+FFFE and U+FFFF are not XML characters.
        if (u == 0xFFFE || u == 0xFFFF)
            return false;
        // A character above U+FFFF takes two UTF-16 units, as the room reserved above allows.
        if (u >= 0x10000) {
            *out++ = QChar::highSurrogate(u);
            *out++ = QChar::lowSurrogate(u);
        } else {
            *out++ = char16_t(u);
        }
    }
    ++p; // the closing quote
    FTextUsed = out - FText.data();
    return true;
}

// The reference at p ("&...;"), which ends before Close.
bool TQuickReader::reference(char16_t *&Out, const char *Close)
{
    static const struct
    {
        const char *Text;
        char16_t Char;
    } kEntities[] = {{"&lt;", u'<'}, {"&gt;", u'>'}, {"&amp;", u'&'}, {"&quot;", u'"'}, {"&apos;", u'\''}};
    for (const auto &e : kEntities) {
        const qsizetype n = qsizetype(std::strlen(e.Text));
        if (Close - p >= n && std::memcmp(p, e.Text, size_t(n)) == 0) {
            *Out++ = e.Char;
            p += n;
            return true;
        }
    }
    // The shortest character reference, "&#1;", is four bytes. An unknown named entity declines.
    if (Close - p < 4 || p[1] != '#')
        return false;
    const char *q = p + 2;
    // Only a lower-case 'x' starts a hexadecimal reference, as XML requires.
    const bool hex = *q == 'x';
    if (hex)
        ++q;
    char32_t u = 0;
    const char *digits = q;
    for (; q < Close && *q != ';'; ++q) {
        const char c = *q;
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        u = u * (hex ? 16 : 10) + char32_t(d);
        // The loop stops as soon as the value passes U+10FFFF, so u cannot overflow: "&#99999999;"
        // declines.
        if (u > 0x10FFFF)
            return false;
    }
    // No digits ("&#;"), no ';' before the closing quote, or a character XML does not allow
    // ("&#0;") all make the reader decline.
    if (q == digits || q >= Close || !isXmlChar(u))
        return false;
    if (u >= 0x10000) {
        *Out++ = QChar::highSurrogate(u);
        *Out++ = QChar::lowSurrogate(u);
    } else {
        *Out++ = char16_t(u);
    }
    p = q + 1;
    return true;
}

bool TQuickReader::endTag(const char *Name, qsizetype Size)
{
    const char *n;
    qsizetype size;
    if (!at("</"))
        return false;
    p += 2;
    // The end tag must name the same element exactly. Whitespace is allowed before '>' but not
    // after "</".
    if (!name(n, size) || size != Size || std::memcmp(n, Name, size_t(Size)) != 0)
        return false;
    skipSpace();
    if (p >= end || *p != '>')
        return false;
    ++p;
    return true;
}

// An element whose content is not read: it must have none, whitespace apart.
bool TQuickReader::closeElement()
{
    // A self-closed tag is already complete. Otherwise only whitespace may come before the
    // matching end tag.
    if (FEmpty)
        return true;
    const char *tag = FTag;
    const qsizetype size = FTagSize;
    skipSpace();
    return endTag(tag, size);
}

const TQuickReader::TAttribute *TQuickReader::attribute(const char *Name) const
{
    const qsizetype n = qsizetype(std::strlen(Name));
    for (const TAttribute &a : FAttributes)
        if (a.NameSize == n && std::memcmp(a.Name, Name, size_t(n)) == 0)
            return &a;
    return nullptr;
}

QString TQuickReader::text(const char *Name) const
{
    const TAttribute *a = attribute(Name);
    // An absent attribute gives a null text.
    return a ? valueOf(*a).toString() : QString();
}

bool TQuickReader::readFields(TDataPacket &Packet)
{
    return children([&] {
        // Any element other than FIELD inside FIELDS declines, whereas the full reader skips such
        // elements. A FIELD must have no content.
        if (!tagIs("FIELD"))
            return false;
        const TAttribute *width = attribute("WIDTH");
        addField(Packet, FIndex, text("attrname"), text("fieldtype"), text("SUBTYPE"),
                 width ? valueOf(*width) : QStringView());
        return closeElement();
    });
}

bool TQuickReader::readMetadata(TDataPacket &Packet)
{
    return children([&] {
        if (tagIs("FIELDS"))
            return readFields(Packet);
        // Only FIELDS and PARAMS are taken here. A parameter named "xml:lang" declines at
        // startTag, because names stop at ':'.
        if (!tagIs("PARAMS"))
            return false;
        for (const TAttribute &a : FAttributes)
            addParam(Packet, QString::fromLatin1(a.Name, a.NameSize), valueOf(a).toString());
        return closeElement();
    });
}

int TQuickReader::fieldOf(const TAttribute &A, int Ordinal)
{
    // The same two-step cache as TRowNames::FieldOf, comparing the raw bytes of the names.
    const auto same = [&A](const TRowName &n) {
        return n.Size == A.NameSize && std::memcmp(n.Name, A.Name, size_t(A.NameSize)) == 0;
    };
    if (size_t(Ordinal) < FRowNames.size() && same(FRowNames[size_t(Ordinal)]))
        return FRowNames[size_t(Ordinal)].Field;
    for (const TRowName &n : FRowNames)
        if (same(n))
            return n.Field;
    // ASCII names: always plain ones (xmlns never gets here), and lower case as the full reader's.
    const auto it = FIndex.constFind(QString::fromLatin1(A.Name, A.NameSize).toLower());
    // Names that are no field are cached with -1 as well.
    FRowNames.push_back({A.Name, A.NameSize, it == FIndex.constEnd() ? -1 : *it});
    return FRowNames.back().Field;
}

bool TQuickReader::readRows(TDataPacket &Packet)
{
    // Each ROWDATA learns its names afresh, as in the full reader.
    FRowNames.clear();
    // The field count is fixed before any row is read, since METADATA must come before ROWDATA.
    const qsizetype fieldCount = Packet.Fields.size();
    return children([&] {
        if (!tagIs("ROW"))
            return false;
        // With a Sink, each row goes to the callback as texts with their field indexes (-1 for
        // attributes that are no field), and nothing is appended to Packet.Rows. The texts given
        // to Add are views into FText, which the next tag overwrites.
        if (Sink) {
            FRowView.Clear(&Packet.Fields);
            for (size_t i = 0; i < FAttributes.size(); ++i)
                FRowView.Add(fieldOf(FAttributes[i], int(i)), valueOf(FAttributes[i]));
            (*Sink)(FRowView);
            return closeElement();
        }
        QList<QVariant> row(fieldCount);
        for (size_t i = 0; i < FAttributes.size(); ++i) {
            const int field = fieldOf(FAttributes[i], int(i));
            if (field >= 0)
                row[field] = rowValue(Packet.Fields[field], valueOf(FAttributes[i]));
        }
        Packet.Rows.append(std::move(row));
        return closeElement();
    });
}

bool TQuickReader::Read(TDataPacket &Packet)
{
    // The declaration is optional, but when it is present it must be one this reader accepts.
    if (at("<?xml") && !declaration())
        return false;
    skipSpace();
    if (!startTag() || !tagIs("DATAPACKET"))
        return false;
    bool metadata = false;
    const bool read = children([&] {
        if (tagIs("METADATA")) {
            metadata = true;
            return readMetadata(Packet);
        }
        // Any other child of DATAPACKET, or a ROWDATA before METADATA, declines, and the full
        // reader then deals with it.
        return tagIs("ROWDATA") && metadata && readRows(Packet);
    });
    skipSpace();
    // After the root only whitespace may follow, so a trailing comment or processing instruction
    // declines.
    return read && metadata && p == end;
}

} // namespace

bool PacketReaders::ReadQuick(const QByteArray &Xml, TDataPacket &Packet)
{
    // The reader fills a local packet, so Packet is left untouched when it declines. An exception
    // counts as a decline, so that the full reader's message, raised when it runs next, is what
    // the caller sees.
    TDataPacket packet;
    try {
        if (!TQuickReader(Xml).Read(packet))
            return false;
    } catch (const Exception &) {
        return false; // the full reader gives the message
    }
    Packet = std::move(packet);
    return true;
}

bool PacketReaders::ReadQuickRows(const QByteArray &Xml, TDataPacket &Packet,
                                  const std::function<void(const TPacketRowView &)> &Row)
{
    // The same as ReadQuick, but each row goes to Row, and the packet it gives back has fields and
    // parameters but no rows. When it returns false, some rows may already have reached Row.
    TDataPacket packet;
    TQuickReader reader(Xml);
    reader.Sink = &Row;
    try {
        if (!reader.Read(packet))
            return false;
    } catch (const Exception &) {
        return false; // the full reader gives the message
    }
    Packet = std::move(packet);
    return true;
}

void PacketReaders::ReadFull(const QByteArray &Xml, TDataPacket &Packet)
{
    // Straight from the bytes, without a device between them and the reader.
    QXmlStreamReader r(Xml);
    readPacket(r, Packet);
}

namespace {

// A null text and an empty one are told apart.
bool sameText(const QString &A, const QString &B)
{
    // Equal characters are not enough: a null text and an empty one count as different.
    return A == B && A.isNull() == B.isNull();
}

bool sameValue(const QVariant &A, const QVariant &B)
{
    // Two nulls are equal. The types must match exactly, so an int 1 and a qlonglong 1 differ.
    // Doubles compare bit by bit, so 0.0 and -0.0 differ, and any NaN equals any NaN.
    if (A.isValid() != B.isValid())
        return false;
    if (!A.isValid())
        return true;
    if (A.typeId() != B.typeId())
        return false;
    if (A.typeId() == QMetaType::Double) {
        const double x = A.toDouble(), y = B.toDouble();
        return (std::isnan(x) && std::isnan(y)) || std::memcmp(&x, &y, sizeof x) == 0;
    }
    if (A.typeId() == QMetaType::QString)
        return sameText(A.toString(), B.toString());
    return A == B;
}

} // namespace

bool PacketReaders::SamePackets(const TDataPacket &A, const TDataPacket &B)
{
    // Parameters, fields and rows are compared in order, so the same parameters in another order
    // make the packets differ.
    if (A.Fields.size() != B.Fields.size() || A.Params.size() != B.Params.size() || A.Rows.size() != B.Rows.size())
        return false;
    for (qsizetype i = 0; i < A.Params.size(); ++i)
        if (!sameText(A.Params[i].first, B.Params[i].first) || !sameText(A.Params[i].second, B.Params[i].second))
            return false;
    for (qsizetype i = 0; i < A.Fields.size(); ++i) {
        const TPacketField &f = A.Fields[i], &g = B.Fields[i];
        // An unknown type without a "fieldtype" is written with an empty one: the type texts
        // count by their characters alone.
        if (!sameText(f.Name, g.Name) || f.Type != g.Type || f.Size != g.Size || f.TypeName != g.TypeName
            || f.SubTypeName != g.SubTypeName)
            return false;
    }
    for (qsizetype r = 0; r < A.Rows.size(); ++r) {
        if (A.Rows[r].size() != B.Rows[r].size())
            return false;
        for (qsizetype i = 0; i < A.Rows[r].size(); ++i)
            if (!sameValue(A.Rows[r][i], B.Rows[r][i]))
                return false;
    }
    return true;
}

void ReadDataPacket(QIODevice &In, TDataPacket &Packet)
{
    // Always the full reader, reading from the device.
    QXmlStreamReader r(&In);
    readPacket(r, Packet);
}

void DataPacketFromXML(const QByteArray &Xml, TDataPacket &Packet)
{
    // The quick reader first. On a decline the full reader either fills Packet or throws.
    if (!PacketReaders::ReadQuick(Xml, Packet))
        PacketReaders::ReadFull(Xml, Packet);
}

QVariant PacketRowValue(const TPacketField &Field, QStringView Text)
{
    // The full reader's value rule for a single value: the writability check, then conversion by
    // field type.
    return rowValue(Field, Text);
}

bool PacketTextIsWritable(QStringView Text)
{
    return isWritable(Text);
}

void DataPacketFromParam(const QString &Param, TDataPacket &Packet)
{
    // Turns the text back into the bytes that DataPacketToParam started from, one byte per
    // character, and reads them.
    DataPacketFromXML(ToAnsi(Param), Packet);
}

// ---- the service's packets ----

void DefineFileListingFields(TDataPacket &Packet)
{
    using T = TPacketFieldType;
    // The columns are appended in this order after any that are already there. FileName holds 255
    // wide characters and is written with WIDTH="510".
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
    // IdUtente is written as "i4" with SUBTYPE "Autoinc". Each String carries its width in WIDTH.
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
