// One chat message turned into its transcript line, on any nick and text: it never crashes,
// the only tags in the line are the ones the rendering makes (links, pictures and the
// template's own), every link goes to a smiley code, a mail address or a web address, and the
// copy icon gives back the typed text whenever the text holds no link.
//
// Input: the nick, a NUL byte, the text (both UTF-8); without a NUL, all of it is the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QRegularExpression>

#include "ChatTranscript.h"
#include "QsEmail.h"
#include "UrlOpener.h"

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

bool IsSmileyCode(const QString &Target)
{
    for (const TSmiley &s : SmileyTable())
        if (s.Code == Target)
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    const qsizetype nul = input.indexOf('\0');
    const QString nick = nul < 0 ? QStringLiteral("Anna") : QString::fromUtf8(input.left(nul));
    const QString text = QString::fromUtf8(nul < 0 ? input : input.mid(nul + 1));
    const QString copyId = QStringLiteral("COPY1A2B3");

    const QString rendered = chattext::RenderText(text);
    const QString line = chattext::MessageLine(chattext::MessageTemplate(), nick, text, QStringLiteral("#0080FF"),
                                               QStringLiteral("12:34:56"), copyId);
    require(line.startsWith(SmileyLink(copyId, CopyPictureName) + QLatin1Char(' ')));
    require(line.contains(rendered));

    // Every "<" of the rendered text opens a tag the rendering made, and every link goes
    // where a click may go.
    static const QRegularExpression tag(QStringLiteral("<(?:A HREF=\"([^\"]*)\">|/A>|IMG src=\"[^\"]*\"/>)"));
    qsizetype at = 0;
    while ((at = rendered.indexOf(QLatin1Char('<'), at)) >= 0) {
        const QRegularExpressionMatch m = tag.match(rendered, at, QRegularExpression::NormalMatch,
                                                    QRegularExpression::AnchorAtOffsetMatchOption);
        require(m.hasMatch());
        const QString target = m.captured(1);
        if (m.capturedLength(1) > 0)
            require(IsSmileyCode(target) || IsMailUrl(target) ||
                    IsWebUrl(chattext::PlainText(target)));
        at = m.capturedEnd(0);
    }

    // Without links the copy gives the typed text back.
    if (!text.contains(QLatin1Char('@')) && !text.contains(QLatin1String("://")))
        require(chattext::PlainText(chattext::CopyText(line, copyId)) == text);

    // The line as the display shows it, and the transcript split back into its lines.
    chattext::DisplayHtml(line);
    const QStringList lines{line, line};
    require(chattext::SplitTranscript(lines.join(QStringLiteral("\r\n"))) == lines);
    return 0;
}
