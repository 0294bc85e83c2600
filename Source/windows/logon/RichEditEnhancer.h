// Loads RTF text held in memory into a text editor and reports the editor's changes.
#pragma once

#include <QByteArray>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <functional>

#include <QTextEdit>

class TCustomRichEditEnhancer : public QObject
{
    Q_OBJECT
public:
    explicit TCustomRichEditEnhancer(QObject *Owner = nullptr);
    ~TCustomRichEditEnhancer() override;

    QTextEdit *RichEdit() const { return FRichEdit; }
    // Attaches the enhancer to Value (nullptr: detaches it); raises OnChangeSelTextFormat once.
    void SetRichEdit(QTextEdit *Value);

    // Replaces the editor's content by Text read as RTF (plain text when it is not RTF).
    void LoadRtfText(const QByteArray &Text);

    // Raised whenever the served editor reports a change.
    std::function<void(QObject *Sender)> OnChangeSelTextFormat;

private:
    void RichEditChange();

    QPointer<QTextEdit> FRichEdit;
    QMetaObject::Connection FChange;
};

class TRichEditEnhancer : public TCustomRichEditEnhancer
{
    Q_OBJECT
public:
    using TCustomRichEditEnhancer::TCustomRichEditEnhancer;
};
