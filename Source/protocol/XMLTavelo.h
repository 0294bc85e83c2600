// A small settings-file-like store kept in an XML document: a section is an element, a key is
// an attribute of that element and a value is the attribute's text.
//
// The root element itself is the section named as its tag; any other section is the first
// direct child element of the root with that name. Names compare exactly. All names and values
// are texts of the program's 8-bit code page (characters outside it read back as "?").
//
// As the document object it was first written for, the store creates on access: reading a
// missing key of an existing section leaves that key, empty, in the document, and deleting a
// key empties it instead of removing it. Callers rely on this.
#pragma once

#include <QString>
#include <QStringList>
#include <memory>
#include <pugixml.hpp>

class QIODevice;

// Parses one XML document from Data. Encoding pugi::encoding_auto honours a byte-order mark or
// a declaration and takes UTF-8 otherwise. The text must give exactly one root element and no
// character data outside it; on failure Doc is left empty and Error (when given) tells why.
bool ParseXMLDocument(pugi::xml_document &Doc, const void *Data, size_t Size, pugi::xml_encoding Encoding,
                      QString *Error = nullptr);
// A wide text, parsed as UTF-16 whatever its declaration says.
bool ParseXMLText(pugi::xml_document &Doc, const QString &Text, QString *Error = nullptr);

class TXMLTavelo
{
public:
    // DOM node kinds that WriteString can append.
    static constexpr int ntElement = 1;
    static constexpr int ntAttribute = 2;
    static constexpr int ntText = 3;
    static constexpr int ntCData = 4;
    static constexpr int ntComment = 8;

    // Loads FileName when such a file exists, else starts from an empty root element named
    // RootName. An empty FileName means that there is no file. Raises when the file cannot be
    // read or does not parse, or when RootName does not make an element.
    TXMLTavelo(const QString &FileName, const QString &RootName);
    // Flushes to the file (when there is one); a failed save is dropped.
    virtual ~TXMLTavelo();

    TXMLTavelo(const TXMLTavelo &) = delete;
    TXMLTavelo &operator=(const TXMLTavelo &) = delete;

    const QString &FileName() const { return m_fileName; }
    pugi::xml_document &Document() { return *m_document; }
    pugi::xml_node Root() const { return m_root; }

    // The section element, or a null node; never creates anything.
    pugi::xml_node FindSection(const QString &Section) const;
    // The section element, appended as the root's last child when missing.
    pugi::xml_node GetSection(const QString &Section);
    bool SectionExists(const QString &Section) const;
    // Replaces the whole document by the parse of Text; raises, keeping the old document, when
    // Text does not parse.
    void LoadFromXML(const QString &Text);

    virtual QString ReadString(const QString &Section, const QString &Ident, const QString &Default);
    // NodeKind ntAttribute sets the key; ntElement, ntText, ntCData and ntComment append a
    // child node to the section (named Ident for an element) holding Value.
    virtual void WriteString(const QString &Section, const QString &Ident, const QString &Value,
                             int NodeKind = ntAttribute);
    virtual int ReadInteger(const QString &Section, const QString &Ident, int Default);
    virtual void WriteInteger(const QString &Section, const QString &Ident, int Value);
    virtual bool ReadBool(const QString &Section, const QString &Ident, bool Default);
    virtual void WriteBool(const QString &Section, const QString &Ident, bool Value);
    // Decodes the key's hexadecimal text into Stream at its position; returns how many bytes
    // the stream then holds from that position (a QBuffer is worked on in place and its
    // position is left where it was).
    virtual int ReadBinaryStream(const QString &Section, const QString &Ident, QIODevice *Stream);
    virtual double ReadDate(const QString &Section, const QString &Ident, double Default);
    virtual double ReadDateTime(const QString &Section, const QString &Ident, double Default);
    virtual double ReadFloat(const QString &Section, const QString &Ident, double Default);
    virtual double ReadTime(const QString &Section, const QString &Ident, double Default);
    // The bytes from the stream's position to its end, as upper-case hexadecimal.
    virtual void WriteBinaryStream(const QString &Section, const QString &Ident, QIODevice *Stream);
    virtual void WriteDate(const QString &Section, const QString &Ident, double Value);
    virtual void WriteDateTime(const QString &Section, const QString &Ident, double Value);
    virtual void WriteFloat(const QString &Section, const QString &Ident, double Value);
    virtual void WriteTime(const QString &Section, const QString &Ident, double Value);
    // Adds "name=value" entries for the section's keys (an empty value removes the entry of
    // that name) and then one line per child node's text, without clearing Strings.
    virtual void ReadSectionValues(const QString &Section, QStringList &Strings);
    virtual void EraseSection(const QString &Section);
    virtual void DeleteKey(const QString &Section, const QString &Ident);
    // Saves the document to the file, atomically; nothing when there is no file name.
    virtual void UpdateFile();
    // Value empty: the section has the key. Otherwise: the section has a child element named
    // Ident and one of its child nodes holds Value (ASCII letter case ignored).
    virtual bool ValueExists(const QString &Section, const QString &Ident, const QString &Value);

private:
    void setKey(const QString &Section, const QString &Ident, const QString &Value);

    QString m_fileName;
    std::unique_ptr<pugi::xml_document> m_document;
    pugi::xml_node m_root;
};
