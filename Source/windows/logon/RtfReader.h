// Rich text into a QTextDocument: paragraphs with their alignment, runs with bold, italic,
// underline and size. Text that is not RTF is shown as plain text.
#pragma once

#include <QByteArray>

class QTextDocument;

void LoadRtfIntoDocument(const QByteArray &Data, QTextDocument *Document);
