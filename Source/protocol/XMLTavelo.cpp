/*
 * Keeps settings in an XML document in the manner of an INI file: a section is either the root
 * element itself or a direct child element of the root, found by name, and a key is an attribute
 * of that section. The constructor loads the named file through ParseXMLDocument, which accepts
 * exactly one root element, or builds a document holding only RootName; LoadFromXML replaces the
 * document from text. Writers create sections and keys through GetSection and keyOf, and every
 * name and value passes through ToAnsi and FromAnsi on its way in and out. UpdateFile, also run by
 * the destructor, writes the document back when a file name was given.
 */
#include "XMLTavelo.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <cmath>
#include <cstring>
#include <sstream>

#include "CodePage1252.h"
#include "SysText.h"

namespace {

// A text of the code page as the document holds it (UTF-8), and back.
std::string toDoc(const QString &text)
{
    // Through ToAnsi and FromAnsi, so a name or value holds only what that round trip keeps, then
    // as UTF-8 bytes for pugixml.
    return FromAnsi(ToAnsi(text)).toStdString();
}

QString fromDoc(const char *text)
{
    return FromAnsi(ToAnsi(QString::fromUtf8(text)));
}

bool isNameStart(QChar c)
{
    const char16_t u = c.unicode();
    // ASCII letters, underscore and colon, plus any letter above 0x7F; digits, '-' and '.' may not
    // start a name and are added only by isNameChar.
    return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == '_' || u == ':' || (u >= 0x80 && c.isLetter());
}

bool isNameChar(QChar c)
{
    const char16_t u = c.unicode();
    // Adds digits, '-', '.', U+00B7 and, above 0x7F, letters, digits and combining marks.
    return isNameStart(c) || (u >= '0' && u <= '9') || u == '-' || u == '.' || u == 0xB7
           || (u >= 0x80 && (c.isLetterOrNumber() || c.isMark()));
}

// Names of elements and attributes that the store creates must make well-formed XML, or the
// saved file would not load again.
void checkName(const QString &name)
{
    // An empty name fails at once; "1abc" fails on its first character and "ab c" on the space at
    // index 2.
    bool ok = !name.isEmpty() && isNameStart(name.front());
    for (qsizetype i = 1; ok && i < name.size(); ++i)
        ok = isNameChar(name[i]);
    if (!ok)
        throw Exception(QStringLiteral("Nome XML non valido: \"%1\"").arg(name));
}

// The attribute Ident of the section; when it is missing and create is set it is appended empty,
// otherwise the null attribute comes back, whose value reads as empty.
pugi::xml_attribute keyOf(pugi::xml_node section, const QString &ident, bool create)
{
    const std::string name = toDoc(ident);
    pugi::xml_attribute a = section.attribute(name.c_str());
    if (!a && create) {
        // Only a new name is checked, since an existing attribute was already accepted by the
        // parser.
        checkName(ident);
        a = section.append_attribute(name.c_str());
    }
    return a;
}

// The text of a child node: the data of character data and comments; for an element, the
// text it holds (empty when it holds nothing). An element holding anything but one run of text
// has no text value.
QString nodeText(pugi::xml_node node)
{
    switch (node.type()) {
    case pugi::node_element: {
        pugi::xml_node first = node.first_child();
        if (!first)
            return QString();
        // Exactly one child, and that child plain text or CDATA; <a>x<b/></a> has two children and
        // so throws.
        if (first == node.last_child() && (first.type() == pugi::node_pcdata || first.type() == pugi::node_cdata))
            return fromDoc(first.value());
        throw Exception(QStringLiteral("L'elemento \"%1\" non contiene un solo nodo di testo").arg(fromDoc(node.name())));
    }
    default:
        return fromDoc(node.value());
    }
}

QString asciiUpper(QString text)
{
    // Only a to z change, by subtracting 32 ('e', 0x65, becomes 'E', 0x45); every other character
    // keeps its case, unlike QString::toUpper.
    for (QChar &c : text)
        if (c.unicode() >= 'a' && c.unicode() <= 'z')
            c = QChar(c.unicode() - 32);
    return text;
}

// "name=value" entries, names matching in any letter case; an empty value removes the entry.
void setListValue(QStringList &list, const QString &name, const QString &value)
{
    // The first entry whose text before '=' equals name in any case; an entry with no '=' is never
    // matched.
    qsizetype index = -1;
    for (qsizetype i = 0; i < list.size(); ++i) {
        const qsizetype eq = list[i].indexOf(u'=');
        if (eq >= 0 && QStringView(list[i]).left(eq).compare(name, Qt::CaseInsensitive) == 0) {
            index = i;
            break;
        }
    }
    if (value.isEmpty()) {
        if (index >= 0)
            list.removeAt(index);
    } else if (index >= 0) {
        // The entry takes the caller's spelling of the name, so "KEY=1" updated as "Key" becomes
        // "Key=2".
        list[index] = name + u'=' + value;
    } else {
        list.append(name + u'=' + value);
    }
}

// Two digits per byte; an odd last digit is dropped, and decoding stops at the first pair that
// is not hexadecimal, so that only bytes really given are stored.
QByteArray decodeHex(const QString &text)
{
    QByteArray out;
    out.reserve(text.size() / 2);
    // i + 1 < size stops before an odd last digit: "ABC" gives the single byte 0xAB.
    for (qsizetype i = 0; i + 1 < text.size(); i += 2) {
        const int hi = HexDigitValue(text[i].unicode());
        const int lo = HexDigitValue(text[i + 1].unicode());
        if (hi < 0 || lo < 0)
            break;
        // "7F" gives hi 7 and lo 15, so the byte 0x7F.
        out.append(char(hi << 4 | lo));
    }
    return out;
}

QBuffer *writableBuffer(QIODevice *stream)
{
    auto *buffer = qobject_cast<QBuffer *>(stream);
    // Only an open QBuffer with write access is written in place; any other stream goes through
    // write().
    return buffer && buffer->isOpen() && (buffer->openMode() & QIODevice::WriteOnly) ? buffer : nullptr;
}

void checkStream(QIODevice *stream)
{
    if (!stream)
        throw Exception(QStringLiteral("Stream non assegnato"));
}

} // namespace

// ---- parsing ----

bool ParseXMLDocument(pugi::xml_document &Doc, const void *Data, size_t Size, pugi::xml_encoding Encoding,
                      QString *Error)
{
    // The fragment mode keeps text outside the root, so that it can be refused: the parser
    // itself would drop it silently and take several roots as well.
    const unsigned options = pugi::parse_default | pugi::parse_fragment | pugi::parse_declaration;
    // Every failure resets Doc, so the caller never keeps a half-checked document, and the reason
    // is reported only when Error is given.
    auto fail = [&](const QString &why) {
        Doc.reset();
        if (Error)
            *Error = QStringLiteral("Documento XML non valido: %1").arg(why);
        return false;
    };
    Doc.reset();
    const pugi::xml_parse_result result = Doc.load_buffer(Data, Size, options, Encoding);
    if (!result)
        return fail(QStringLiteral("%1 (posizione %2)").arg(QString::fromLatin1(result.description())).arg(result.offset));

    int elements = 0;
    bool first = true;
    // next is taken before the switch because removing a declaration detaches child from its
    // siblings.
    for (pugi::xml_node child = Doc.first_child(); child;) {
        pugi::xml_node next = child.next_sibling();
        switch (child.type()) {
        case pugi::node_element:
            ++elements;
            break;
        case pugi::node_pcdata:
        case pugi::node_cdata:
            return fail(QStringLiteral("testo fuori dall'elemento radice"));
        case pugi::node_declaration:
            // A declaration is accepted only as the very first node; any node before it, even a
            // comment, clears first.
            if (!first)
                return fail(QStringLiteral("dichiarazione XML fuori posto"));
            // The document is written back in UTF-8 without one.
            Doc.remove_child(child);
            break;
        default:
            break;
        }
        first = false;
        child = next;
    }
    if (elements == 0)
        return fail(QStringLiteral("nessun elemento radice"));
    if (elements > 1)
        return fail(QStringLiteral("più di un elemento radice"));
    return true;
}

bool ParseXMLText(pugi::xml_document &Doc, const QString &Text, QString *Error)
{
    // The QString's UTF-16 units are passed directly with their size in bytes: 5 characters give
    // 10 bytes.
    return ParseXMLDocument(Doc, Text.utf16(), size_t(Text.size()) * sizeof(char16_t), pugi::encoding_utf16, Error);
}

// ---- the store ----

TXMLTavelo::TXMLTavelo(const QString &FileName, const QString &RootName)
    : m_fileName(FileName), m_document(std::make_unique<pugi::xml_document>())
{
    QString error;
    // An empty name or one that names no existing file starts a fresh document holding only the
    // root; the file itself appears only when UpdateFile runs.
    if (!FileName.isEmpty() && QFileInfo(FileName).isFile()) {
        QFile file(FileName);
        if (!file.open(QIODevice::ReadOnly))
            throw Exception(QStringLiteral("%1: %2").arg(FileName, file.errorString()));
        const QByteArray bytes = file.readAll();
        // encoding_auto lets pugixml pick the encoding from the file's byte order mark or
        // declaration.
        if (!ParseXMLDocument(*m_document, bytes.constData(), size_t(bytes.size()), pugi::encoding_auto, &error))
            throw Exception(QStringLiteral("%1: %2").arg(FileName, error));
    } else {
        checkName(RootName);
        if (!ParseXMLText(*m_document, QStringLiteral("<%1 />").arg(FromAnsi(ToAnsi(RootName))), &error))
            throw Exception(error);
    }
    // m_root points into m_document and must be refreshed whenever the document is replaced, as
    // LoadFromXML does.
    m_root = m_document->document_element();
}

TXMLTavelo::~TXMLTavelo()
{
    try {
        // Errors are dropped here, so a store whose save fails goes without any report.
        TXMLTavelo::UpdateFile();
    } catch (...) {
        // Nothing may leave a destructor; the store goes all the same.
    }
}

pugi::xml_node TXMLTavelo::FindSection(const QString &Section) const
{
    const std::string name = toDoc(Section);
    // The root's own name selects the root, so its attributes serve as keys like any section's;
    // otherwise the first direct child element of that name, with other node kinds skipped.
    if (name == m_root.name())
        return m_root;
    for (pugi::xml_node child = m_root.first_child(); child; child = child.next_sibling())
        if (child.type() == pugi::node_element && name == child.name())
            return child;
    return pugi::xml_node();
}

pugi::xml_node TXMLTavelo::GetSection(const QString &Section)
{
    if (pugi::xml_node found = FindSection(Section))
        return found;
    checkName(Section);
    // A new section is appended as the root's last child.
    return m_root.append_child(toDoc(Section).c_str());
}

bool TXMLTavelo::SectionExists(const QString &Section) const
{
    return bool(FindSection(Section));
}

void TXMLTavelo::LoadFromXML(const QString &Text)
{
    // Parsed into a fresh document first, so a failed parse throws while the store keeps its
    // current document and root.
    auto document = std::make_unique<pugi::xml_document>();
    QString error;
    if (!ParseXMLText(*document, Text, &error))
        throw Exception(error);
    m_document = std::move(document);
    m_root = m_document->document_element();
}

// Default comes back only when the section is missing; an existing section without the key yields
// an empty text, not Default.
QString TXMLTavelo::ReadString(const QString &Section, const QString &Ident, const QString &Default)
{
    pugi::xml_node section = FindSection(Section);
    if (!section)
        return Default;
    // A missing key is created, empty, as the document object did.
    return fromDoc(keyOf(section, Ident, true).value());
}

void TXMLTavelo::setKey(const QString &Section, const QString &Ident, const QString &Value)
{
    // Section and key are created as needed, then the value is overwritten.
    keyOf(GetSection(Section), Ident, true).set_value(toDoc(Value).c_str());
}

// Apart from ntAttribute, each call appends a new child node to the section and never replaces an
// earlier one, so two calls leave two nodes.
void TXMLTavelo::WriteString(const QString &Section, const QString &Ident, const QString &Value, int NodeKind)
{
    if (NodeKind == ntAttribute) {
        setKey(Section, Ident, Value);
        return;
    }
    const std::string value = toDoc(Value);
    pugi::xml_node_type type;
    switch (NodeKind) {
    case ntElement:
        checkName(Ident);
        type = pugi::node_element;
        break;
    case ntText:
        type = pugi::node_pcdata;
        break;
    case ntCData:
        type = pugi::node_cdata;
        break;
    case ntComment:
        // XML forbids "--" inside a comment and a trailing '-', which would form "--->"; "a-"
        // therefore throws.
        if (value.find("--") != std::string::npos || (!value.empty() && value.back() == '-'))
            throw Exception(QStringLiteral("Commento XML non valido: \"%1\"").arg(Value));
        type = pugi::node_comment;
        break;
    default:
        throw Exception(QStringLiteral("Tipo di nodo non valido: %1").arg(NodeKind));
    }
    // The section is created only after the kind and name are checked, so an invalid call leaves
    // the document as it was.
    pugi::xml_node section = GetSection(Section);
    pugi::xml_node node = section.append_child(type);
    if (type == pugi::node_element) {
        node.set_name(toDoc(Ident).c_str());
        // An element holds the value as its only text, which nodeText reads back.
        node.text().set(value.c_str());
    } else {
        node.set_value(value.c_str());
    }
}

int TXMLTavelo::ReadInteger(const QString &Section, const QString &Ident, int Default)
{
    int value;
    // An empty fallback is passed so that whenever TryStrToInt fails on the text read, Default is
    // what comes back.
    return TryStrToInt(ReadString(Section, Ident, QString()), value) ? value : Default;
}

void TXMLTavelo::WriteInteger(const QString &Section, const QString &Ident, int Value)
{
    setKey(Section, Ident, QString::number(Value));
}

bool TXMLTavelo::ReadBool(const QString &Section, const QString &Ident, bool Default)
{
    bool value;
    return TryStrToBool(ReadString(Section, Ident, QString()), value) ? value : Default;
}

void TXMLTavelo::WriteBool(const QString &Section, const QString &Ident, bool Value)
{
    setKey(Section, Ident, Value ? QStringLiteral("True") : QStringLiteral("False"));
}

int TXMLTavelo::ReadBinaryStream(const QString &Section, const QString &Ident, QIODevice *Stream)
{
    checkStream(Stream);
    const QString text = ReadString(Section, Ident, QString());
    if (text.isEmpty())
        return 0;
    const QByteArray bytes = decodeHex(text);

    if (QBuffer *buffer = writableBuffer(Stream)) {
        // In place: the bytes land at the position, the buffer grows as far as they need, and
        // the position stays where it was.
        const qint64 pos = buffer->pos();
        QByteArray &data = buffer->buffer();
        // With pos 4, 3 bytes and a buffer of 5, the buffer grows to 7; a buffer of 10 keeps its
        // size and bytes 4 to 6 are overwritten.
        if (pos + bytes.size() > data.size())
            data.resize(pos + bytes.size());
        std::memcpy(data.data() + pos, bytes.constData(), size_t(bytes.size()));
        buffer->seek(pos);
        // The count returned runs from pos to the buffer's end, not the bytes decoded: 6 for the
        // buffer of 10 above.
        return int(data.size() - pos);
    }

    // Any other stream gets the bytes written at its own position, and the count decoded is
    // returned; a short write throws.
    if (!bytes.isEmpty() && Stream->write(bytes) != bytes.size())
        throw Exception(QStringLiteral("Errore di scrittura nello stream"));
    return int(bytes.size());
}

double TXMLTavelo::ReadDate(const QString &Section, const QString &Ident, double Default)
{
    double value;
    // trunc drops the fractional part, Default's as well: 45000.75 gives 45000.
    return std::trunc(TryStrToDateTime(ReadString(Section, Ident, QString()), value) ? value : Default);
}

double TXMLTavelo::ReadDateTime(const QString &Section, const QString &Ident, double Default)
{
    double value;
    return TryStrToDateTime(ReadString(Section, Ident, QString()), value) ? value : Default;
}

double TXMLTavelo::ReadFloat(const QString &Section, const QString &Ident, double Default)
{
    double value;
    return TryStrToFloat(ReadString(Section, Ident, QString()), value) ? value : Default;
}

double TXMLTavelo::ReadTime(const QString &Section, const QString &Ident, double Default)
{
    double value;
    return TryStrToTime(ReadString(Section, Ident, QString()), value) ? value : Default;
}

void TXMLTavelo::WriteBinaryStream(const QString &Section, const QString &Ident, QIODevice *Stream)
{
    checkStream(Stream);
    QByteArray bytes;
    if (auto *buffer = qobject_cast<QBuffer *>(Stream); buffer && buffer->isOpen()) {
        // An in-memory stream is read where it stands, its position untouched.
        bytes = buffer->buffer().mid(buffer->pos());
    } else {
        if (!Stream->isReadable())
            throw Exception(QStringLiteral("Errore di lettura dallo stream"));
        // Reads the rest of the stream, so its position moves to the end.
        bytes = Stream->readAll();
    }
    // Uppercase hexadecimal, two digits per byte: bytes 0x0A 0xFF become "0AFF", which decodeHex
    // turns back.
    WriteString(Section, Ident, QString::fromLatin1(bytes.toHex().toUpper()), ntAttribute);
}

void TXMLTavelo::WriteDate(const QString &Section, const QString &Ident, double Value)
{
    setKey(Section, Ident, DateToStr(Value));
}

void TXMLTavelo::WriteDateTime(const QString &Section, const QString &Ident, double Value)
{
    setKey(Section, Ident, DateTimeToStr(Value));
}

void TXMLTavelo::WriteFloat(const QString &Section, const QString &Ident, double Value)
{
    setKey(Section, Ident, FloatToStr(Value));
}

void TXMLTavelo::WriteTime(const QString &Section, const QString &Ident, double Value)
{
    setKey(Section, Ident, TimeToStr(Value));
}

void TXMLTavelo::ReadSectionValues(const QString &Section, QStringList &Strings)
{
    pugi::xml_node section = FindSection(Section);
    if (!section)
        return;
    // Attributes merge into Strings as name=value entries, and an empty attribute removes an entry
    // of that name already present; child nodes then follow as bare texts.
    for (pugi::xml_attribute a : section.attributes())
        setListValue(Strings, fromDoc(a.name()), fromDoc(a.value()));
    for (pugi::xml_node child : section.children())
        Strings.append(nodeText(child));
}

void TXMLTavelo::EraseSection(const QString &Section)
{
    pugi::xml_node section = FindSection(Section);
    // The root's own section is no child of the root: naming it removes nothing.
    if (section && section != m_root)
        m_root.remove_child(section);
}

void TXMLTavelo::DeleteKey(const QString &Section, const QString &Ident)
{
    if (pugi::xml_node section = FindSection(Section))
        keyOf(section, Ident, true).set_value("");
}

void TXMLTavelo::UpdateFile()
{
    if (m_fileName.isEmpty())
        return;
    std::ostringstream out;
    // Raw output without a declaration, matching what ParseXMLDocument removes when it loads.
    m_document->save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    const std::string text = out.str();
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
    // write leaves the old file in place.
    QSaveFile file(m_fileName);
    if (!file.open(QIODevice::WriteOnly) || file.write(text.data(), qint64(text.size())) != qint64(text.size())
        || !file.commit())
        throw Exception(QStringLiteral("%1: %2").arg(m_fileName, file.errorString()));
}

bool TXMLTavelo::ValueExists(const QString &Section, const QString &Ident, const QString &Value)
{
    pugi::xml_node section = FindSection(Section);
    // With an empty Value only the key's presence counts, so an emptied key still exists.
    if (Value.isEmpty())
        return section && bool(section.attribute(toDoc(Ident).c_str()));
    if (!section || !section.first_child())
        return false;
    const std::string name = toDoc(Ident);
    bool named = false;
    // At least one child element named Ident must exist before any text is compared.
    for (pugi::xml_node child = section.first_child(); child && !named; child = child.next_sibling())
        named = child.type() == pugi::node_element && name == child.name();
    if (!named)
        return false;
    // Every child counts, not only those named Ident.
    const QString wanted = asciiUpper(FromAnsi(ToAnsi(Value)));
    for (pugi::xml_node child : section.children())
        if (asciiUpper(nodeText(child)) == wanted)
            return true;
    return false;
}
