// The session's save and open dialogs of the shared space: the explorer run modally.
#include <QCoreApplication>

#include "DM_ClientTVLO.h"
#include "WExplorerTVLO.h"

namespace {

// Hides the window and lets pending events be processed before the delete, so that events already
// queued for the window are handled while it still exists.
void FreeDialog(TWinExplorerTVLO *Window)
{
    Window->hide();
    QCoreApplication::processEvents();
    delete Window;
}

} // namespace

bool TDMClientTVLO::SaveAsDialog(QString &RemoteFileName, const QString &Caption, const QString &Filter,
                                 const QString &DefaultExt)
{
    // Each pass builds a fresh explorer. The loop ends only on a cancel (false) or on a path that
    // CanWrite accepts (true, with RemoteFileName set to that path).
    for (;;) {
        TWinExplorerTVLO *w = TWinExplorerTVLO::CreateExplorer(this, emSaveDialog, RemoteFileName);
        w->setWindowTitle(Caption);
        w->SetMode(emSaveDialog);
        w->SetFileName(RemoteFilePart(RemoteFileName));
        w->SetFilter(Filter);
        w->DefaultExt = DefaultExt;
        w->setWindowFlag(Qt::WindowStaysOnTopHint, true);
        const bool ok = w->ShowModal() == mrOk;
        // Read before FreeDialog deletes the window.
        const QString chosen = w->CurrentPath + w->FileName;
        FreeDialog(w);
        if (!ok)
            return false;
        // For example, if the user picks a folder without write rights, CanWrite returns false and
        // the dialog opens again with an empty name.
        if (CanWrite(chosen, false)) {
            RemoteFileName = chosen;
            return true;
        }
        // Asked again at the personal folder, with no name.
        RemoteFileName.clear();
    }
}

bool TDMClientTVLO::OpenFileDialog(QString &RemoteFileName, const QString &Caption, const QString &Filter)
{
    // Created in emSaveDialog mode and switched to emOpenDialog by SetMode. It starts from an
    // empty name, so the incoming RemoteFileName is only overwritten with the result.
    TWinExplorerTVLO *w = TWinExplorerTVLO::CreateExplorer(this, emSaveDialog, QString());
    w->setWindowTitle(Caption);
    w->SetMode(emOpenDialog);
    w->SetFilter(Filter);
    w->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    const bool ok = w->ShowModal() == mrOk;
    if (ok)
        RemoteFileName = w->CurrentPath + w->FileName;
    FreeDialog(w);
    return ok;
}
