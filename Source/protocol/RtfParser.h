// A reader for the rich text (RTF) that terms-of-use documents use: groups, paragraphs, bold,
// italic, underline, alignment, font sizes, \'hh in Windows-1252, \u with \ucN skipping, \bin,
// and destinations that carry no text (font and colour tables, \* groups, pictures, ...).
// It builds a neutral list of paragraphs and runs; the window side turns it into a document.
// The reader is iterative and bounds the nesting of groups, so hostile input cannot exhaust
// the stack.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

enum class TRtfAlign { Left, Center, Right, Justify };

struct TRtfRun
{
    QString Text;
    bool Bold = false;
    bool Italic = false;
    bool Underline = false;
    int FontSizeHalfPoints = 24; // \fsN, in half points
    bool operator==(const TRtfRun &) const = default;
};

struct TRtfParagraph
{
    TRtfAlign Align = TRtfAlign::Left;
    QList<TRtfRun> Runs;
    QString PlainText() const;
};

struct TRtfDocument
{
    QList<TRtfParagraph> Paragraphs;
    QString PlainText() const; // paragraphs joined with "\n"
};

// Groups nested deeper than this are read as a skipped destination.
inline constexpr int RtfMaxDepth = 200;

// Whether the text starts (after blanks) with the RTF header "{\rtf".
bool IsRtfText(const QByteArray &Data);

// Reads RTF into Doc. Returns false when the text is not RTF (Doc is then empty); broken RTF
// (unbalanced groups, cut escapes) is read as far as it goes.
bool ParseRtf(const QByteArray &Data, TRtfDocument &Doc);
