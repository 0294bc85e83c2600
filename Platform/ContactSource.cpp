// The contact source of the import and its vCard reader.
#include "ContactSource.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include "CodePage1252.h"
#include "SysText.h"

namespace {

// Splits at Separator outside double quotes.
QList<QByteArray> SplitOutsideQuotes(const QByteArray &Text, char Separator)
{
    // The quote state flips at each double quote, so a separator inside quotes stays in the
    // current part; the quotes themselves are kept. Empty Text still gives one empty part.
    QList<QByteArray> parts;
    QByteArray current;
    bool quoted = false;
    for (const char ch : Text) {
        if (ch == '"')
            quoted = !quoted;
        if (ch == Separator && !quoted) {
            parts.append(current);
            current.clear();
        } else {
            current.append(ch);
        }
    }
    parts.append(current);
    return parts;
}

// The position of the colon that ends the name and parameters; -1 when none.
qsizetype ValueColon(const QByteArray &Line)
{
    // Uses the same quote rule as SplitOutsideQuotes, so a colon inside a quoted parameter value
    // does not end the head.
    bool quoted = false;
    for (qsizetype i = 0; i < Line.size(); ++i) {
        if (Line.at(i) == '"')
            quoted = !quoted;
        else if (Line.at(i) == ':' && !quoted)
            return i;
    }
    return -1;
}

bool IsQuotedPrintable(const QByteArray &Head)
{
    // A plain substring test over the whole head, so both the bare parameter and
    // ENCODING=QUOTED-PRINTABLE match.
    return Head.toUpper().contains("QUOTED-PRINTABLE");
}

QByteArray DecodeQuotedPrintable(const QByteArray &Text)
{
    QByteArray out;
    out.reserve(Text.size());
    for (qsizetype i = 0; i < Text.size(); ++i) {
        const char ch = Text.at(i);
        // An escape needs two characters after '=': "=41" gives 4*16+1 = 65. A '=' without two hex
        // digits after it is copied as it stands, except a final one, which is dropped.
        if (ch == '=' && i + 2 < Text.size()) {
            const int hi = HexDigitValue(Text.at(i + 1)), lo = HexDigitValue(Text.at(i + 2));
            if (hi >= 0 && lo >= 0) {
                out.append(char(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        if (ch == '=' && i == Text.size() - 1)
            break; // a soft break left at the end
        out.append(ch);
    }
    return out;
}

QString DecodeText(const QByteArray &Bytes, const QByteArray &Charset)
{
    // Only names containing 8859-1 or 1252, or exactly latin1, go to FromAnsi; any other or an
    // empty charset is tried as UTF-8, and bytes that are not valid UTF-8 fall back to FromAnsi as
    // well.
    const QByteArray cs = Charset.toLower();
    if (cs.contains("8859-1") || cs.contains("1252") || cs == "latin1")
        return FromAnsi(Bytes.constData(), Bytes.size());
    QStringDecoder utf8(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    const QString text = utf8(Bytes);
    if (utf8.hasError())
        return FromAnsi(Bytes.constData(), Bytes.size());
    return text;
}

// The components of a value split at unescaped Separator, each unescaped.
QStringList Components(const QString &Value, QChar Separator)
{
    // A backslash takes the next character literally, n or N meaning a newline, so "a\;b;c" gives
    // "a;b" and "c". A trailing lone backslash is kept, and the result always has at least one
    // component.
    QStringList parts;
    QString current;
    for (qsizetype i = 0; i < Value.size(); ++i) {
        const QChar ch = Value.at(i);
        if (ch == u'\\' && i + 1 < Value.size()) {
            const QChar next = Value.at(++i);
            current += next == u'n' || next == u'N' ? QChar(u'\n') : next;
        } else if (ch == Separator) {
            parts.append(current);
            current.clear();
        } else {
            current += ch;
        }
    }
    parts.append(current);
    return parts;
}

// The escape rule of Components without any splitting: "\," gives "," and "\n" a newline.
QString Unescaped(const QString &Value)
{
    QString out;
    for (qsizetype i = 0; i < Value.size(); ++i) {
        const QChar ch = Value.at(i);
        if (ch == u'\\' && i + 1 < Value.size()) {
            const QChar next = Value.at(++i);
            out += next == u'n' || next == u'N' ? QChar(u'\n') : next;
        } else {
            out += ch;
        }
    }
    return out;
}

// The logical lines: folded lines joined, quoted-printable soft breaks joined. Whether a line
// is quoted-printable is decided by its first physical line, so that joining stays linear.
QList<QByteArray> LogicalLines(const QByteArray &Data)
{
    // quotedPrintable belongs to the logical line last started; continuation lines never change
    // it.
    QList<QByteArray> lines;
    bool quotedPrintable = false;
    for (QByteArray line : Data.split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        if (!lines.isEmpty()) {
            QByteArray &last = lines.last();
            // A soft break: the trailing '=' is removed and the next physical line appended,
            // dropping one leading space or tab from it as folding would.
            if (quotedPrintable && last.endsWith('=')) {
                last.chop(1);
                last.append(line.startsWith(' ') || line.startsWith('\t') ? line.mid(1) : line);
                continue;
            }
            // Folding: a line starting with a space or tab continues the previous one, minus that
            // one whitespace character.
            if (line.startsWith(' ') || line.startsWith('\t')) {
                last.append(line.mid(1));
                continue;
            }
        }
        // Only a line that starts a logical line sets the flag, judged from its head before the
        // value colon.
        const qsizetype colon = ValueColon(line);
        quotedPrintable = colon >= 0 && IsQuotedPrintable(line.left(colon));
        lines.append(line);
    }
    return lines;
}

} // namespace

bool ParseVCards(const QByteArray &Data, QList<TVCard> &Cards, QString *Error)
{
    // Cards is emptied even when parsing fails; Error is written only on failure.
    Cards.clear();
    auto fail = [Error](const QString &Why) {
        if (Error)
            *Error = Why;
        return false;
    };
    if (Data.size() > MaxVCardFileBytes)
        return fail(QStringLiteral("file too large"));
    QByteArray data = Data;
    // A UTF-8 byte-order mark would otherwise become part of the first property name.
    if (data.startsWith("\xEF\xBB\xBF"))
        data.remove(0, 3);

    // depth counts open BEGIN:VCARD lines; properties are taken only at depth 1, so a card nested
    // in another is read past and its END does not close the outer card.
    int depth = 0;
    TVCard card;
    bool found = false;
    for (const QByteArray &line : LogicalLines(data)) {
        const qsizetype colon = ValueColon(line);
        // No colon, or a colon at position 0 with no name before it: the line is passed over.
        if (colon <= 0)
            continue;
        const QList<QByteArray> head = SplitOutsideQuotes(line.left(colon), ';');
        QByteArray name = head.first().trimmed().toUpper();
        // A group prefix such as ITEM1.EMAIL leaves just EMAIL.
        if (const qsizetype dot = name.lastIndexOf('.'); dot >= 0)
            name = name.mid(dot + 1);
        const QByteArray rawValue = line.mid(colon + 1);

        if (name == "BEGIN" && rawValue.trimmed().toUpper() == "VCARD") {
            if (depth++ == 0)
                card = TVCard{};
            continue;
        }
        if (name == "END" && rawValue.trimmed().toUpper() == "VCARD") {
            // An END without an open BEGIN is ignored. Reading stops once MaxVCards cards are
            // complete; the rest of the text is not looked at.
            if (depth > 0 && --depth == 0) {
                Cards.append(card);
                found = true;
                if (Cards.size() >= MaxVCards)
                    break;
            }
            continue;
        }
        if (depth != 1)
            continue;

        QByteArray charset;
        bool qp = false;
        // Parameter 0 is the name. A CHARSET value keeps its case and loses any quotes; the QP
        // flag here needs the exact bare or ENCODING= form.
        for (qsizetype i = 1; i < head.size(); ++i) {
            const QByteArray p = head.at(i).trimmed();
            const QByteArray upper = p.toUpper();
            if (upper.startsWith("CHARSET="))
                charset = p.mid(8).replace('"', "");
            else if (upper == "QUOTED-PRINTABLE" || upper == "ENCODING=QUOTED-PRINTABLE")
                qp = true;
        }
        // Quoted-printable is undone on the bytes first, because its escapes stand for bytes in
        // the named charset.
        const QString value = DecodeText(qp ? DecodeQuotedPrintable(rawValue) : rawValue, charset);

        if (name == "FN") {
            card.FN = Unescaped(value).trimmed();
        } else if (name == "N") {
            // N holds family;given;additional;...; a missing component reads as an empty string
            // through value().
            const QStringList parts = Components(value, u';');
            card.FamilyName = parts.value(0).trimmed();
            card.GivenName = parts.value(1).trimmed();
            card.AdditionalNames = parts.value(2).trimmed();
        } else if (name == "NICKNAME") {
            // Only the first non-empty entry of the comma list is kept.
            for (const QString &n : Components(value, u','))
                if (!n.trimmed().isEmpty()) {
                    card.NickName = n.trimmed();
                    break;
                }
        } else if (name == "EMAIL") {
            // Every non-empty EMAIL is appended, so their order follows the file; a later FN, N or
            // NICKNAME replaces an earlier one.
            const QString email = Unescaped(value).trimmed();
            if (!email.isEmpty())
                card.Emails.append(email);
        }
    }
    // found is set only when a card is completed, so text whose BEGIN has no matching END counts
    // as holding no card.
    if (!found)
        return fail(QStringLiteral("no vCard found"));
    return true;
}

QString VCardProperty(const TVCard &Card, const QString &Name)
{
    // Each space-separated word of the given, additional and family names gives its first letter
    // upper-cased and a dot: given "anna maria", family "berg" gives "A.M.B.".
    auto initials = [&Card] {
        QString t;
        for (const QString &part : {Card.GivenName, Card.AdditionalNames, Card.FamilyName})
            for (const QString &word : part.split(u' ', Qt::SkipEmptyParts))
                t += word.left(1).toUpper() + QLatin1Char('.');
        return t;
    };
    if (Name == u"FullName")
        return Card.FN;
    if (Name == u"FullNameAndCompany")
        return Card.FN.isEmpty() ? Card.NickName : Card.FN;
    if (Name == u"FirstName")
        return Card.GivenName;
    if (Name == u"LastNameAndFirstName") {
        // With either part empty the other is returned alone, without the comma.
        if (Card.FamilyName.isEmpty() || Card.GivenName.isEmpty())
            return Card.FamilyName + Card.GivenName;
        return Card.FamilyName + QStringLiteral(", ") + Card.GivenName;
    }
    if (Name == u"Initials")
        return initials();
    if (Name == u"NickName")
        return Card.NickName;
    // value() gives an empty string when the card has fewer addresses.
    if (Name == u"Email1Address")
        return Card.Emails.value(0);
    if (Name == u"Email2Address")
        return Card.Emails.value(1);
    if (Name == u"Email3Address")
        return Card.Emails.value(2);
    throw EContactSource(QStringLiteral("unknown property ") + Name);
}

void TVCardContactSource::Open()
{
    // State is reset first, so after any throw the source counts as not open and holds no cards.
    FCards.clear();
    FOpen = false;
    const QFileInfo info(FFileName);
    if (!info.isFile())
        throw EContactSource(QStringLiteral("no file ") + FFileName);
    if (info.size() > MaxVCardFileBytes)
        throw EContactSource(QStringLiteral("file too large"));
    QFile f(FFileName);
    if (!f.open(QIODevice::ReadOnly))
        throw EContactSource(f.errorString());
    // Reading one byte past the limit lets ParseVCards still reject a file that grew after the
    // size check above.
    const QByteArray data = f.read(MaxVCardFileBytes + 1);
    QString error;
    if (!ParseVCards(data, FCards, &error))
        throw EContactSource(error);
    FOpen = true;
}

QString TVCardContactSource::Property(int Index, const QString &Name) const
{
    // Index is 1-based: Index 1 is FCards[0].
    if (!FOpen || Index < 1 || Index > FCards.size())
        throw EContactSource(QStringLiteral("no item %1").arg(Index));
    return VCardProperty(FCards.at(Index - 1), Name);
}

TContactSourceFactory &ContactSourceFactory()
{
    // Starts as an empty function until something assigns it.
    static TContactSourceFactory factory;
    return factory;
}
