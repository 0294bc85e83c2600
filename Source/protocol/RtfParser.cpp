#include "RtfParser.h"

#include "CodePage1252.h"
#include "SysText.h"

#include <QVector>

namespace {

// The state a group inherits from its parent; Run copies it whole onto m_stack at each '{' and
// puts it back at the matching '}'.
struct TGroupState
{
    bool Bold = false;
    bool Italic = false;
    bool Underline = false;
    // Same default as TRtfRun::FontSizeHalfPoints, so text without any \fs gets a run of the
    // default size.
    int FontSize = 24;
    TRtfAlign Align = TRtfAlign::Left;
    int UnicodeSkip = 1; // \ucN
    // While set, AddChar drops every character and EndParagraph ignores explicit ends; nested
    // groups inherit it, and only the closing brace of the group that set it clears it.
    bool Skip = false;   // inside a destination without text
};

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Destinations whose content is no text of the document.
bool IsSkippedDestination(const QByteArray &word)
{
    // Compared as exact, case-sensitive bytes; Word asks only for a control word that comes right
    // after '{'.
    static const char *const names[] = {
        "fonttbl", "colortbl", "stylesheet", "info", "pict", "object", "header", "headerl",
        "headerr", "headerf", "footer", "footerl", "footerr", "footerf", "footnote", "listtable",
        "listoverridetable", "revtbl", "rsidtbl", "generator", "xmlnstbl", "themedata",
        "colorschememapping", "latentstyles", "datastore", "filetbl", "fldinst", "bkmkstart",
        "bkmkend", "field_instruction", "nonshppict", "pntext", "pntxta", "pntxtb", "private",
        "userprops", "docvar", "mmathPr", "wgrffmtfilter", "pgdsctbl", "operator", "author",
        "title", "subject", "company", "comment", "keywords", "doccomm"};
    for (const char *n : names)
        if (word == n)
            return true;
    return false;
}

class TRtfReader
{
public:
    TRtfReader(const QByteArray &data, TRtfDocument &doc) : m_data(data), m_doc(doc) {}

    void Run()
    {
        m_stack.reserve(32);
        const qsizetype n = m_data.size();
        qsizetype i = 0;
        while (i < n) {
            const char c = m_data[i];
            if (c == '{') {
                ++i;
                m_pendingSkipChars = 0;
                // Marks that the next control opens the group; only then do \* and destination
                // words turn on Skip. Any text byte or control clears it.
                m_groupStart = true;
                // Past RtfMaxDepth the stack stops growing: m_overflow counts the extra depth, the
                // state is saved once, and Skip is turned on. For example, with the stack full,
                // "{{x}}" raises m_overflow to 2, drops x, and the second '}' restores the saved
                // state.
                if (m_overflow > 0 || m_stack.size() >= RtfMaxDepth) {
                    // Too deep: everything up to the matching brace is skipped, counted only.
                    if (m_overflow++ == 0) {
                        m_overflowState = m_state;
                        m_state.Skip = true;
                    }
                    continue;
                }
                m_stack.push_back(m_state);
                continue;
            }
            if (c == '}') {
                ++i;
                m_pendingSkipChars = 0;
                if (m_overflow > 0) {
                    if (--m_overflow == 0)
                        m_state = m_overflowState;
                } else if (!m_stack.isEmpty()) {
                    m_state = m_stack.takeLast();
                }
                m_groupStart = false;
                continue;
            }
            if (c == '\\') {
                i = ControlAt(i + 1);
                continue;
            }
            ++i;
            m_groupStart = false;
            // Raw line breaks and NUL bytes in RTF source are not text; paragraphs end only
            // through controls such as \par.
            if (c == '\r' || c == '\n' || c == '\0')
                continue;
            if (SkipOneChar())
                continue;
            // Any other byte is text, turned into a character by AnsiChar.
            AddChar(AnsiChar(static_cast<unsigned char>(c)));
        }
        // At the end of the input the last paragraph is kept only if AddChar put something in it.
        EndParagraph(false);
    }

private:
    // Reads the control after a backslash at i; returns the position after it.
    qsizetype ControlAt(qsizetype i)
    {
        const qsizetype n = m_data.size();
        // Read before clearing, so that \* or a destination word right after '{' can still act on
        // it.
        const bool groupStart = m_groupStart;
        m_groupStart = false;
        if (i >= n)
            return i;
        const char c = m_data[i];
        if (!IsLetter(c)) {
            ++i;
            switch (c) {
            case '\'': {
                // Both digits are looked up first. A non-hex first digit returns right after the
                // quote, so that byte is read again as text. A lone valid digit is dropped. "\'e9"
                // gives hi 14 and lo 9, so the byte is 233.
                const int hi = i < n ? HexDigitValue(m_data[i]) : -1;
                const int lo = i + 1 < n ? HexDigitValue(m_data[i + 1]) : -1;
                if (hi < 0)
                    return i; // a cut escape: dropped
                if (lo < 0)
                    return i + 1;
                i += 2;
                if (!SkipOneChar())
                    AddChar(AnsiChar(static_cast<unsigned char>(hi * 16 + lo)));
                return i;
            }
            // Only a \* that opens its group skips it, so "{\*\foo text}" is dropped whole.
            case '*':
                if (groupStart)
                    m_state.Skip = true;
                return i;
            case '\\': case '{': case '}':
                if (!SkipOneChar())
                    AddChar(QChar::fromLatin1(c));
                return i;
            case '~':
                if (!SkipOneChar())
                    AddChar(QChar(0x00A0));
                return i;
            case '_':
                if (!SkipOneChar())
                    AddChar(QChar(0x2011));
                return i;
            // A backslash before a raw line break ends the paragraph, as \par does.
            case '\r': case '\n':
                EndParagraph(true);
                return i;
            case '\t':
                AddChar(QChar('\t'));
                return i;
            // Other control symbols give no text but still use up one pending fallback character.
            default: // \- optional hyphen, \: and the like: no text
                SkipOneChar();
                return i;
            }
        }
        const qsizetype start = i;
        // A run of letters is cut at 32 letters, which form the word.
        while (i < n && IsLetter(m_data[i]) && i - start < 32)
            ++i;
        const QByteArray word = m_data.mid(start, i - start);
        bool hasParam = false;
        bool negative = false;
        long long param = 0;
        // A '-' counts as a sign only when a digit follows it; otherwise Run reads it later as
        // text.
        if (i < n && m_data[i] == '-' && i + 1 < n && IsDigit(m_data[i + 1])) {
            negative = true;
            ++i;
        }
        int digits = 0;
        // Only the first 10 digits enter param, so it stays within long long; the later digits are
        // consumed. "\fs12345678901" gives param 1234567890.
        while (i < n && IsDigit(m_data[i])) {
            if (digits < 10)
                param = param * 10 + (m_data[i] - '0');
            ++digits;
            ++i;
            hasParam = true;
        }
        if (negative)
            param = -param;
        // The single space after a control word is its delimiter, not text.
        if (i < n && m_data[i] == ' ')
            ++i;
        return Word(word, hasParam, param, groupStart, i);
    }

    qsizetype Word(const QByteArray &word, bool hasParam, long long param, bool groupStart, qsizetype i)
    {
        // A toggle without a parameter, or with a nonzero one, turns on; "\b0" turns it off.
        const bool on = !hasParam || param != 0;
        if (word == "bin") {
            // Binary data of param bytes follows: never text.
            const qsizetype count = hasParam && param > 0 ? qsizetype(qMin<long long>(param, m_data.size() - i)) : 0;
            return i + count;
        }
        if (word == "u") {
            int code = int(param);
            if (code < 0)
                code += 65536;
            if (code >= 0 && code <= 0xFFFF && !m_state.Skip)
                AddChar(QChar(char16_t(code)));
            m_pendingSkipChars = m_state.UnicodeSkip;
            return i;
        }
        // Any other control word met while fallback characters are pending counts as one of them
        // and has no effect.
        if (SkipOneChar())
            return i;
        // A destination word in the middle of a group does nothing, because groupStart is false
        // there.
        if (groupStart && IsSkippedDestination(word)) {
            m_state.Skip = true;
            return i;
        }
        if (word == "par" || word == "sect" || word == "page")
            EndParagraph(true);
        else if (word == "line")
            AddChar(QChar(QChar::LineSeparator));
        else if (word == "tab")
            AddChar(QChar('\t'));
        else if (word == "b")
            m_state.Bold = on;
        else if (word == "i")
            m_state.Italic = on;
        else if (word == "ul")
            m_state.Underline = on;
        else if (word == "ulnone")
            m_state.Underline = false;
        else if (word == "plain") {
            // Only character formatting is reset; Align, Skip and UnicodeSkip keep their values.
            m_state.Bold = m_state.Italic = m_state.Underline = false;
            m_state.FontSize = 24;
        } else if (word == "fs") {
            // Values outside 1..3276 are ignored, and the previous size stays.
            if (hasParam && param > 0 && param <= 3276)
                m_state.FontSize = int(param);
        } else if (word == "pard")
            m_state.Align = TRtfAlign::Left;
        else if (word == "ql")
            m_state.Align = TRtfAlign::Left;
        else if (word == "qc")
            m_state.Align = TRtfAlign::Center;
        else if (word == "qr")
            m_state.Align = TRtfAlign::Right;
        else if (word == "qj")
            m_state.Align = TRtfAlign::Justify;
        else if (word == "uc") {
            // Values outside 0..10 are ignored.
            if (hasParam && param >= 0 && param <= 10)
                m_state.UnicodeSkip = int(param);
        } else if (word == "emdash")
            AddChar(QChar(0x2014));
        else if (word == "endash")
            AddChar(QChar(0x2013));
        else if (word == "bullet")
            AddChar(QChar(0x2022));
        else if (word == "lquote")
            AddChar(QChar(0x2018));
        else if (word == "rquote")
            AddChar(QChar(0x2019));
        else if (word == "ldblquote")
            AddChar(QChar(0x201C));
        else if (word == "rdblquote")
            AddChar(QChar(0x201D));
        return i;
    }

    // After \uN, the next UnicodeSkip characters are the fallback of readers without Unicode.
    bool SkipOneChar()
    {
        if (m_pendingSkipChars <= 0)
            return false;
        --m_pendingSkipChars;
        return true;
    }

    void AddChar(QChar ch)
    {
        // Skipped text opens no runs and does not mark the paragraph as having content.
        if (m_state.Skip)
            return;
        // The paragraph takes the alignment in force at its last character.
        m_current.Align = m_state.Align;
        // Alignment is not part of a run's format, so changing it never splits a run.
        if (m_current.Runs.isEmpty() || !SameFormat(m_current.Runs.last())) {
            TRtfRun run;
            run.Bold = m_state.Bold;
            run.Italic = m_state.Italic;
            run.Underline = m_state.Underline;
            run.FontSizeHalfPoints = m_state.FontSize;
            m_current.Runs.push_back(run);
        }
        m_current.Runs.last().Text.append(ch);
        m_hasContent = true;
    }

    bool SameFormat(const TRtfRun &run) const
    {
        return run.Bold == m_state.Bold && run.Italic == m_state.Italic && run.Underline == m_state.Underline
               && run.FontSizeHalfPoints == m_state.FontSize;
    }

    // Ends the paragraph; at the end of the text, only one that holds something.
    void EndParagraph(bool explicitEnd)
    {
        if (m_state.Skip && explicitEnd)
            return;
        // An explicit end with no text still adds an empty paragraph, which gives a blank line.
        // The final flush adds one only when there is content.
        if (!explicitEnd && !m_hasContent)
            return;
        // AddChar never ran for an empty paragraph, so its alignment is set here.
        if (m_current.Runs.isEmpty())
            m_current.Align = m_state.Align;
        m_doc.Paragraphs.push_back(m_current);
        m_current = TRtfParagraph();
        m_hasContent = false;
    }

    // The reader holds references to the input and the output, which ParseRtf keeps alive for the
    // whole life of the temporary reader.
    const QByteArray &m_data;
    TRtfDocument &m_doc;
    QVector<TGroupState> m_stack;
    TGroupState m_state;
    TGroupState m_overflowState;
    // The number of open braces past RtfMaxDepth that were counted instead of pushed.
    int m_overflow = 0;
    TRtfParagraph m_current;
    bool m_hasContent = false;
    bool m_groupStart = false;
    int m_pendingSkipChars = 0;
};

} // namespace

QString TRtfParagraph::PlainText() const
{
    // Formatting is dropped; only the text of the runs is joined.
    QString s;
    for (const TRtfRun &r : Runs)
        s += r.Text;
    return s;
}

QString TRtfDocument::PlainText() const
{
    QStringList lines;
    for (const TRtfParagraph &p : Paragraphs)
        lines << p.PlainText();
    // Empty paragraphs give empty lines, and there is no trailing newline.
    return lines.join(QLatin1Char('\n'));
}

bool IsRtfText(const QByteArray &Data)
{
    qsizetype i = 0;
    while (i < Data.size() && (Data[i] == ' ' || Data[i] == '\t' || Data[i] == '\r' || Data[i] == '\n'))
        ++i;
    // Only space, tab, CR and LF are skipped, and the header must match these five bytes exactly,
    // as in "{\rtf1".
    return Data.mid(i, 5) == "{\\rtf";
}

bool ParseRtf(const QByteArray &Data, TRtfDocument &Doc)
{
    // Cleared first, so a false result leaves Doc empty.
    Doc = TRtfDocument();
    if (!IsRtfText(Data))
        return false;
    // Once the header matches the result is always true, however broken the rest of the input is.
    TRtfReader(Data, Doc).Run();
    return true;
}
