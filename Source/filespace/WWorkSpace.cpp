/*
 * Hosts the shared-space explorer inside this window. DoCreate builds it in embedded mode, lays it
 * frameless and hidden into the client area, and each DoShow then shows it under a wait message.
 * Each hide made by the program hides it again, so the next show runs its show anew. While the
 * explorer is loading, IsBusy holds both of these steps back. RegisterWorkSpaceWindow hands the
 * main window a factory for this window and that busy check.
 */
#include "WWorkSpace.h"

#include <QHideEvent>
#include <QVBoxLayout>

#include "DM_ClientTVLO.h"
#include "WExplorerTVLO.h"
#include "WMain.h"

TWinWorkSpace::TWinWorkSpace(TDMPrg *Prg, QWidget *Parent) : TWinSuper(Prg, Parent)
{
    setObjectName(QStringLiteral("WinWorkSpace"));
    setWindowTitle(QStringLiteral("@crewDrive"));
    resize(760, 480);
}

TWinWorkSpace::~TWinWorkSpace()
{
    delete FExplorer;
}

bool TWinWorkSpace::IsBusy() const
{
    return FExplorer && FExplorer->Loading();
}

void TWinWorkSpace::DoCreate()
{
    TWinSuper::DoCreate();
    // With no program, or a session that is not a TDMClientTVLO, the explorer is created with a
    // null session.
    TDMClientTVLO *session = Prg() ? dynamic_cast<TDMClientTVLO *>(Prg()->Session()) : nullptr;
    FExplorer = TWinExplorerTVLO::CreateExplorer(session, emEmbedded, QString());
    FExplorer->setWindowFlags(Qt::Widget | Qt::FramelessWindowHint);
    auto *layout = new QVBoxLayout(ClientArea());
    layout->setContentsMargins(0, 0, 0, 0);
    FExplorer->setParent(ClientArea(), Qt::Widget);
    layout->addWidget(FExplorer);
    // Shown by each show of this window only, so that each show loads the listing.
    FExplorer->hide();
}

void TWinWorkSpace::DoDestroy()
{
    delete FExplorer;
    // Cleared after the delete so that the destructor's own delete of FExplorer does nothing.
    FExplorer = nullptr;
    TWinSuper::DoDestroy();
}

void TWinWorkSpace::DoShow()
{
    // A show while the listing loads is skipped whole, the base class's show included.
    if (IsBusy())
        return;
    if (FExplorer) {
        IPrgWindowSide *side = PrgWindowSide();
        side->ShowWait(QStringLiteral("Caricamento dei file @crewDrive in corso..."), QStringLiteral("Attendere prego..."),
                       -1, -1);
        FExplorer->show();
        side->HideWait();
    }
    TWinSuper::DoShow();
}

void TWinWorkSpace::hideEvent(QHideEvent *Event)
{
    TWinSuper::hideEvent(Event);
    // Hides that come from the window system leave the explorer as it is; only hides made by the
    // program reset it.
    if (Event->spontaneous() || !FExplorer)
        return;
    FExplorer->ResetSplitCursor();
    // While it is loading, the explorer is left shown.
    if (!IsBusy())
        FExplorer->hide();
}

void RegisterWorkSpaceWindow(TMainWindowParts &Parts)
{
    Parts.CreateWorkSpaceWindow = [](TDMPrg *Prg) -> TWinSuper * { return TWinSuperForm::New<TWinWorkSpace>(Prg); };
    Parts.WorkSpaceBusy = [](TWinSuper *Window) {
        auto *w = qobject_cast<TWinWorkSpace *>(Window);
        return w && w->IsBusy();
    };
}
