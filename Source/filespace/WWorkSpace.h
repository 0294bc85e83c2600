// The "@crewDrive" window: the explorer of the shared space embedded in a window of its own,
// which the main window creates while the session is connected. Each show loads the listing
// again at the personal folder.
#pragma once

#include <QPointer>

#include "WSuper.h"

class TWinExplorerTVLO;
struct TMainWindowParts;

class TWinWorkSpace : public TWinSuper
{
    Q_OBJECT
public:
    explicit TWinWorkSpace(TDMPrg *Prg, QWidget *Parent = nullptr);
    ~TWinWorkSpace() override;

    TWinExplorerTVLO *Explorer() const { return FExplorer; }
    // True while the explorer loads the listing.
    bool IsBusy() const;

    void DoCreate() override;
    void DoDestroy() override;
    void DoShow() override;

protected:
    void hideEvent(QHideEvent *Event) override;

private:
    TWinExplorerTVLO *FExplorer = nullptr;
};

// Fills the main window's slots of the shared-space window.
void RegisterWorkSpaceWindow(TMainWindowParts &Parts);
