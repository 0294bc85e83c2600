// The chat transcript's text: one message turned into its HTML line (escaping, smileys,
// e-mail and web links, the message template, the copy anchor), the line as the display
// shows it, and the way back from a line to the message's plain text for the copy icon.
// QtCore only: the fuzz tree builds this unit without widgets.
#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

// One smiley: its picture name ("$" stands for ":"), the code typed in the text, its meaning.
struct TSmiley
{
    QString Picture;
    QString Code;
    QString Hint;
};
// The smileys in the order they are replaced; the copy icon is not among them.
const QList<TSmiley> &SmileyTable();
// The picture name of the copy icon.
inline const QString CopyPictureName = QStringLiteral("COPY");
// The smiley link: <A HREF="target"><IMG src="picture"/></A>.
QString SmileyLink(const QString &Target, const QString &Picture);

namespace chattext {
// Step one of the rendering: the text with "&", "<", ">" and double quotes in place-holders
// that hold no character a smiley code or a link scan looks at.
QString EscapeText(const QString &Text);
// The place-holders as HTML entities, in one pass.
QString ResolvePlaceholders(const QString &Text);
// Every smiley code as its smiley link.
QString ReplaceSmileys(const QString &Text);
// E-mail addresses and web addresses as links.
QString LinkEmails(const QString &Text);
QString LinkUrls(const QString &Text);
// The message text as it stands in the transcript: steps above, place-holders resolved.
QString RenderText(const QString &Text);
// HTML escaping for names and other texts of peers.
QString EscapeHtml(const QString &Text);
// The plain text of an HTML fragment: tags dropped, <BR> and <HR> as CR LF, the entities
// &lt; &gt; &amp; &quot; decoded in one pass.
QString PlainText(const QString &Html);
// The message text of the copy id's line in a transcript text, smileys as their codes;
// empty when the id is not there.
QString CopyText(const QString &Transcript, const QString &CopyId);

// The template with each place-holder filled, in one pass: a value never gets filled in turn.
QString FillTemplate(const QString &Template, const QList<QPair<QString, QString>> &Values);
// The message template: the transcript's design-time text without its CR and LF.
QString MessageTemplate();
// A new copy id: "COPY" and five hexadecimal digits of a new GUID.
QString NewCopyId();
// One transcript line: the copy anchor of CopyId, a blank, the template filled with the nick
// (escaped), its colour, the time of day and the rendered text.
QString MessageLine(const QString &Template, const QString &Nick, const QString &Text, const QString &Color,
                    const QString &Time, const QString &CopyId);
// A transcript line (or several, CR LF between them) as the display shows it: the pictures
// by the names the picture provider knows ("chatsmiley<index>", "chatcopy"), CR LF inside a
// message as <BR>, none between two messages.
QString DisplayHtml(const QString &Html);
// A transcript text (lines joined by CR LF) back into its lines. A message's text cannot hold
// a copy anchor (its "<" is escaped), so each one starts a line.
QStringList SplitTranscript(const QString &Transcript);
} // namespace chattext
