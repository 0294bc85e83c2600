/*
 * Keeps the one installed message box presenter, falling back to one that only writes to the log.
 * Also works out what a box closed without a button answers.
 */
#include "MessageBox.h"

#include <QtGlobal>

namespace {

class TLogPresenter final : public IMessageBoxPresenter
{
public:
    int ShowMessage(const QString &Text, const QString &Caption, unsigned Flags) override
    {
        qWarning("%s: %s", qUtf8Printable(Caption), qUtf8Printable(Text));
        // The log presenter shows nothing, so it answers as a box closed with no answer.
        return IDCANCEL;
    }
};

IMessageBoxPresenter *g_presenter = nullptr;

} // namespace

IMessageBoxPresenter *MessageBoxPresenter()
{
    static TLogPresenter logPresenter;
    return g_presenter ? g_presenter : &logPresenter;
}

bool HasMessageBoxPresenter()
{
    return g_presenter != nullptr;
}

IMessageBoxPresenter *SetMessageBoxPresenter(IMessageBoxPresenter *Presenter)
{
    IMessageBoxPresenter *previous = g_presenter;
    g_presenter = Presenter;
    return previous;
}

int MessageBoxCloseResult(unsigned Flags)
{
    // Example: MB_YESNO | MB_CLOSEISNOANSWER gives IDCANCEL here, while plain MB_YESNO reaches the
    // switch and gives IDNO.
    if (Flags & MB_CLOSEISNOANSWER)
        return IDCANCEL;
    switch (Flags & MB_TYPEMASK) {
    case MB_OK:
        return IDOK;
    case MB_ABORTRETRYIGNORE:
        return IDIGNORE;
    case MB_YESNO:
        return IDNO;
    default:
        return IDCANCEL;
    }
}
