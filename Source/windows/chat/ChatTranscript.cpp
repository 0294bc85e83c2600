/*
 * Turns typed chat messages into transcript HTML and reads them back. RenderText first swaps
 * HTML-special characters and "$" for $-words. It then turns smiley codes into image links and
 * links e-mail and web addresses, each scan skipping anchors already made. Only at the end does it
 * turn the $-words into entities, so the scans never meet markup typed by the user. MessageLine
 * puts the result into the template behind a "COPY…" anchor, and the transcript is split, copied
 * from and shown by finding those anchors.
 */
#include "ChatTranscript.h"

#include <QRegularExpression>
#include <QStringView>
#include <QUuid>

#include "QsEmail.h"
#include "UrlOpener.h"

namespace {

// Must match the template's message FONT tag exactly, because CopyText takes a message's text as
// what follows the first occurrence of this tag.
const QString MessageFontTag = QStringLiteral("<FONT color=\"#525252\">");

// The transcript's design-time text: the message template (not shown itself).
const QString DesignTranscript = QStringLiteral(
    "<B><FONT color=\"$NICK_NAME_COLOR$\"><U>$NICK_NAME$</U></FONT></B> <FONT color=\"#C0C0C0\">($DATA_ORA$)</FONT>\r\n"
    "<BR><FONT color=\"#525252\">$MESSAGGIO$</FONT><BR><BR>");

// Where one transcript line ends and the next begins: before each copy anchor.
const QRegularExpression &BetweenLines()
{
    // The lookahead leaves the anchor with the following line, so each split piece still starts
    // with its own copy anchor.
    static const QRegularExpression between(QStringLiteral("\r\n(?=<A HREF=\"COPY)"));
    return between;
}

const QString LinkFormat = QStringLiteral("<A HREF=\"%1\">%2</A>");

// The characters that bound an e-mail or web address found by the scans below.
bool IsDelimiter(QChar C)
{
    return C == u' ' || C == u'!' || C == u'"' || C == u'\'' || C == u',' || C == u';';
}

QString TrimDelimiters(const QString &Text)
{
    int b = 0, e = int(Text.size());
    while (b < e && IsDelimiter(Text.at(b)))
        ++b;
    while (e > b && IsDelimiter(Text.at(e - 1)))
        --e;
    return Text.mid(b, e - b);
}

// Returns 0 when there is no delimiter, so the slice then starts at the text's beginning. A
// delimiter that is found stays in the slice and is trimmed off afterwards.
int LastDelimiterAtOrBefore(const QString &Text, int Pos)
{
    for (int i = Pos; i >= 0; --i)
        if (IsDelimiter(Text.at(i)))
            return i;
    return 0;
}

// With no delimiter it returns the last index, so the slice runs to the text's end.
int FirstDelimiterAtOrAfter(const QString &Text, int Pos)
{
    for (int i = Pos; i < Text.size(); ++i)
        if (IsDelimiter(Text.at(i)))
            return i;
    return int(Text.size()) - 1;
}

// The place-holders of the escaped text; none holds a delimiter, a smiley character or "@".
struct TPlaceholder
{
    // The $-word that EscapeText writes.
    QString Name;
    // What ResolvePlaceholders puts in its place.
    QString Entity;
};
const QList<TPlaceholder> &Placeholders()
{
    static const QList<TPlaceholder> list = {
        {QStringLiteral("$amp"), QStringLiteral("&amp;")},   {QStringLiteral("$lt"), QStringLiteral("&lt;")},
        {QStringLiteral("$gt"), QStringLiteral("&gt;")},     {QStringLiteral("$quot"), QStringLiteral("&quot;")},
        {QStringLiteral("$dol"), QStringLiteral("$")},
    };
    return list;
}

// Every occurrence of each piece as its link, in one pass: where several pieces start at one
// place the longest wins, and nothing inside a link made before is touched. So a shorter
// piece inside a longer one leaves the longer one whole, and a link never lands inside
// another link's target or text.
QString LinkPieces(const QString &Text, const QList<QPair<QString, QString>> &Links)
{
    if (Links.isEmpty())
        return Text;
    // An existing anchor, up to and including its "</A>" (or to the end of the text if it is
    // unclosed), is copied through untouched.
    static const QLatin1String open("<A HREF=\""), close("</A>");
    QString out;
    out.reserve(Text.size() * 2);
    int i = 0;
    const int n = int(Text.size());
    while (i < n) {
        const QStringView rest = QStringView(Text).mid(i);
        if (rest.startsWith(open)) {
            const int end = int(Text.indexOf(close, i));
            const int to = end < 0 ? n : end + int(close.size());
            out += rest.left(to - i);
            i = to;
            continue;
        }
        // With equal lengths the earlier entry in Links wins, because the comparison is strict.
        const QPair<QString, QString> *best = nullptr;
        for (const auto &l : Links)
            if (rest.startsWith(l.first) && (!best || l.first.size() > best->first.size()))
                best = &l;
        if (best) {
            out += best->second;
            i += int(best->first.size());
        } else {
            out += Text.at(i);
            ++i;
        }
    }
    return out;
}

} // namespace

// Scans left to right and inserts the first listed value whose key starts at each position, then
// resumes after the key, so inserted text is never scanned again. Each key must be non-empty
// because its first character is read. For example, with "&amp;" and "&lt;" as keys, "&amp;lt;"
// becomes "&lt;" and not "<".
QString chattext::FillTemplate(const QString &Template, const QList<QPair<QString, QString>> &Values)
{
    QString out;
    out.reserve(Template.size() * 2);
    int i = 0;
    while (i < Template.size()) {
        {
            bool matched = false;
            for (const auto &v : Values)
                if (v.first.at(0) == Template.at(i) && QStringView(Template).mid(i).startsWith(v.first)) {
                    out += v.second;
                    i += int(v.first.size());
                    matched = true;
                    break;
                }
            if (matched)
                continue;
        }
        out += Template.at(i);
        ++i;
    }
    return out;
}



// Entries are replaced in this order, and DisplayHtml names each picture by its index here, so
// reordering the table changes those display names.
const QList<TSmiley> &SmileyTable()
{
    static const QList<TSmiley> table = {
        {QStringLiteral("$-D"), QStringLiteral(":-D"), QStringLiteral("ridere")},
        {QStringLiteral(";-)"), QStringLiteral(";-)"), QStringLiteral("occhiolino")},
        {QStringLiteral("$-#"), QStringLiteral(":-#"), QStringLiteral("magnifico!!!")},
        {QStringLiteral("$-o"), QStringLiteral(":-o"), QStringLiteral("Ohhhh")},
        {QStringLiteral("$-("), QStringLiteral(":-("), QStringLiteral("sono triste")},
        {QStringLiteral("$,("), QStringLiteral(":,("), QStringLiteral("piango")},
        {QStringLiteral("$-)"), QStringLiteral(":-)"), QStringLiteral("sorriso")},
        {QStringLiteral("8-)"), QStringLiteral("8-)"), QStringLiteral("sorriso beffardo")},
        {QStringLiteral("]-)"), QStringLiteral("]-)"), QStringLiteral("super sorriso")},
        {QStringLiteral("$-9"), QStringLiteral(":-9"), QStringLiteral("da leccarsi i baffi")},
        {QStringLiteral("$-T"), QStringLiteral(":-T"), QStringLiteral("acqua in bocca")},
        {QStringLiteral("$-\u00AB"), QStringLiteral(":-\u00AB"), QStringLiteral("sono arrabbiato")},
        {QStringLiteral("|-))"), QStringLiteral("|-))"), QStringLiteral("arrossisco")},
    };
    return table;
}

// An anchor whose target is the code or copy id and whose text is an image. CopyText undoes it by
// an exact string match, so both must be built here.
QString SmileyLink(const QString &Target, const QString &Picture)
{
    return LinkFormat.arg(Target, QStringLiteral("<IMG src=\"%1\"/>").arg(Picture));
}

namespace chattext {

// "$" is escaped too, so typed text that looks like a placeholder stays literal. For example,
// "$lt" becomes "$dollt", which resolves back to "$lt".
QString EscapeText(const QString &Text)
{
    QString out;
    out.reserve(Text.size() + 16);
    for (QChar c : Text) {
        switch (c.unicode()) {
        case '&': out += QStringLiteral("$amp"); break;
        case '<': out += QStringLiteral("$lt"); break;
        case '>': out += QStringLiteral("$gt"); break;
        case '"': out += QStringLiteral("$quot"); break;
        case '$': out += QStringLiteral("$dol"); break;
        default: out += c;
        }
    }
    return out;
}

QString ResolvePlaceholders(const QString &Text)
{
    QList<QPair<QString, QString>> values;
    for (const TPlaceholder &p : Placeholders())
        values << qMakePair(p.Name, p.Entity);
    return FillTemplate(Text, values);
}

// Each code is replaced everywhere, one table entry after another.
QString ReplaceSmileys(const QString &Text)
{
    QString out = Text;
    for (const TSmiley &s : SmileyTable())
        out.replace(s.Code, SmileyLink(s.Code, s.Picture));
    return out;
}

QString LinkEmails(const QString &Text)
{
    QStringList found;
    const int n = int(Text.size());
    int pos = int(Text.indexOf(QLatin1Char('@')));
    while (pos >= 0) {
        const int end = FirstDelimiterAtOrAfter(Text, pos);
        const int start = LastDelimiterAtOrBefore(Text, pos);
        const QString word = TrimDelimiters(Text.mid(start, end - start + 1));
        if (IsValidEmail(word) && !found.contains(word))
            found << word;
        // Once a word reaches the last two characters, there is no room left for another address.
        if (end >= n - 2)
            break;
        pos = int(Text.indexOf(QLatin1Char('@'), end + 1));
    }
    QList<QPair<QString, QString>> links;
    for (const QString &address : found)
        links << qMakePair(address, LinkFormat.arg(QStringLiteral("mailto:") + address, address));
    return LinkPieces(Text, links);
}

QString LinkUrls(const QString &Text)
{
    QStringList found;
    const int n = int(Text.size());
    const QString mark = QStringLiteral("://");
    int pos = int(Text.indexOf(mark));
    while (pos >= 0) {
        int end = int(Text.indexOf(QLatin1Char(' '), pos));
        if (end < 0)
            end = n - 1;
        const int from = LastDelimiterAtOrBefore(Text, pos);
        int start = int(Text.indexOf(QLatin1String("http"), from, Qt::CaseInsensitive));
        if (start < 0 || start > pos)
            start = pos;
        QString piece = TrimDelimiters(Text.mid(start, end - start + 1));
        // A tag here is a smiley's or an address's link: the web address ends before it.
        const int tag = int(piece.indexOf(QLatin1Char('<')));
        if (tag >= 0)
            piece = TrimDelimiters(piece.left(tag));
        // A bare "://" is skipped.
        if (!piece.isEmpty() && piece != mark && !found.contains(piece))
            found << piece;
        if (end >= n - 2)
            break;
        pos = int(Text.indexOf(mark, end + 1));
    }
    QList<QPair<QString, QString>> links;
    for (const QString &piece : found) {
        const QString target = piece.contains(QLatin1String("http"), Qt::CaseInsensitive)
                                   ? piece
                                   : QStringLiteral("http") + piece;
        // Only addresses the browser may open become links.
        if (!IsWebUrl(PlainText(ResolvePlaceholders(target))))
            continue;
        // The target keeps its $-words; RenderText's final ResolvePlaceholders turns them into
        // entities inside the HREF as well.
        links << qMakePair(piece, LinkFormat.arg(target, piece));
    }
    return LinkPieces(Text, links);
}

// Smileys are linked before addresses, so the address scans skip them as existing anchors.
// Placeholders are resolved last, so no step before sees "<" or "\"" typed by the user.
QString RenderText(const QString &Text)
{
    return ResolvePlaceholders(LinkUrls(LinkEmails(ReplaceSmileys(EscapeText(Text)))));
}

// Used for the nick, which does not go through the $-word steps.
QString EscapeHtml(const QString &Text)
{
    return Text.toHtmlEscaped();
}

// BR and HR tags become line breaks and every other tag is dropped. The four entities are then
// decoded in one FillTemplate pass, so "&amp;lt;" stays "&lt;".
QString PlainText(const QString &Html)
{
    static const QRegularExpression breaks(QStringLiteral("<\\s*(BR|HR)\\b[^>]*>"),
                                           QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression tags(QStringLiteral("<[^>]*>"));
    QString text = Html;
    text.replace(breaks, QStringLiteral("\r\n"));
    text.remove(tags);
    return FillTemplate(text, {{QStringLiteral("&lt;"), QStringLiteral("<")},
                               {QStringLiteral("&gt;"), QStringLiteral(">")},
                               {QStringLiteral("&amp;"), QStringLiteral("&")},
                               {QStringLiteral("&quot;"), QStringLiteral("\"")}});
}

// Takes the HTML after the id's anchor, up to the next copy anchor, then the part inside the
// message FONT tag up to "</FONT", and turns smiley links back into their codes. Entities and
// address links stay as they are. The result is empty if the anchor, its "</A>" or the FONT tag is
// missing.
QString CopyText(const QString &Transcript, const QString &CopyId)
{
    // The id as a link target: a message's text can hold no double quote, so it cannot fake it.
    const int at = int(Transcript.indexOf(QStringLiteral("HREF=\"%1\"").arg(CopyId)));
    if (at < 0)
        return {};
    const int close = int(Transcript.indexOf(QLatin1String("</A>"), at));
    if (close < 0)
        return {};
    const int begin = close + 4;
    const int next = int(Transcript.indexOf(QLatin1String("<A HREF=\"COPY"), begin));
    const QString fragment = Transcript.mid(begin, next < 0 ? -1 : next - begin);
    const int font = int(fragment.indexOf(MessageFontTag));
    if (font < 0)
        return {};
    const int from = font + int(MessageFontTag.size());
    const int to = int(fragment.indexOf(QLatin1String("</FONT"), from));
    QString part = fragment.mid(from, to < 0 ? -1 : to - from);
    for (const TSmiley &s : SmileyTable())
        part.replace(SmileyLink(s.Code, s.Picture), s.Code);
    return part;
}

// With its CR and LF removed, the template adds no line break of its own.
QString MessageTemplate()
{
    QString t = DesignTranscript;
    t.remove(QLatin1Char('\r'));
    t.remove(QLatin1Char('\n'));
    return t;
}

// The letters "COPY" followed by the first five hex digits of a random UUID, with the brace
// skipped by mid(1, 5). The "COPY" prefix is what BetweenLines and CopyText search for.
QString NewCopyId()
{
    return QStringLiteral("COPY") + QUuid::createUuid().toString(QUuid::WithBraces).mid(1, 5).toUpper();
}

// The values go in with one FillTemplate pass, so a message that contains "$NICK_NAME$" keeps it
// as plain text.
QString MessageLine(const QString &Template, const QString &Nick, const QString &Text, const QString &Color,
                    const QString &Time, const QString &CopyId)
{
    const QString line = FillTemplate(Template, {{QStringLiteral("$NICK_NAME_COLOR$"), Color},
                                                 {QStringLiteral("$NICK_NAME$"), EscapeHtml(Nick)},
                                                 {QStringLiteral("$DATA_ORA$"), Time},
                                                 {QStringLiteral("$MESSAGGIO$"), RenderText(Text)}});
    return SmileyLink(CopyId, CopyPictureName) + QLatin1Char(' ') + line;
}

// Image sources become "chatsmileyN", with N the table index, and "chatcopy". The line separators
// before copy anchors are removed first, so they do not become <BR>. CRLF is replaced before a
// lone CR or LF, so each pair gives a single <BR>.
QString DisplayHtml(const QString &Html)
{
    QString out = Html;
    const QList<TSmiley> &table = SmileyTable();
    for (int i = 0; i < table.size(); ++i)
        out.replace(QStringLiteral("src=\"%1\"").arg(table.at(i).Picture),
                    QStringLiteral("src=\"chatsmiley%1\"").arg(i));
    out.replace(QStringLiteral("src=\"%1\"").arg(CopyPictureName), QStringLiteral("src=\"chatcopy\""));
    out.replace(BetweenLines(), QString());
    out.replace(QStringLiteral("\r\n"), QStringLiteral("<BR>"));
    out.replace(QLatin1Char('\r'), QStringLiteral("<BR>"));
    out.replace(QLatin1Char('\n'), QStringLiteral("<BR>"));
    return out;
}

QStringList SplitTranscript(const QString &Transcript)
{
    // Without this check, QString::split would return one empty element for an empty transcript.
    if (Transcript.isEmpty())
        return {};
    return Transcript.split(BetweenLines());
}

} // namespace chattext
