/*
 * Binds the enhancer to one text editor at a time. SetRichEdit swaps the single textChanged
 * connection kept in FChange and raises the change handler once, and each later change in the
 * editor raises it again. LoadRtfText clears the editor and rebuilds its document through the RTF
 * reader.
 */
#include "RichEditEnhancer.h"

#include "RtfReader.h"

#include <QTextEdit>

TCustomRichEditEnhancer::TCustomRichEditEnhancer(QObject *Owner) : QObject(Owner) {}

TCustomRichEditEnhancer::~TCustomRichEditEnhancer()
{
    QObject::disconnect(FChange);
}

void TCustomRichEditEnhancer::SetRichEdit(QTextEdit *Value)
{
    // Attaching the editor already served returns at once, so the connection is not duplicated and
    // the handler is not raised again.
    if (Value == FRichEdit)
        return;
    QObject::disconnect(FChange);
    FRichEdit = Value;
    if (Value)
        FChange = connect(Value, &QTextEdit::textChanged, this, &TCustomRichEditEnhancer::RichEditChange);
    RichEditChange();
}

void TCustomRichEditEnhancer::RichEditChange()
{
    try {
        if (OnChangeSelTextFormat)
            OnChangeSelTextFormat(FRichEdit.data());
    } catch (...) {
        // A handler's failure must not cross the editor's signal.
    }
}

void TCustomRichEditEnhancer::LoadRtfText(const QByteArray &Text)
{
    if (!FRichEdit)
        return;
    FRichEdit->clear();
    LoadRtfIntoDocument(Text, FRichEdit->document());
}
