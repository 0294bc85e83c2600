// The session's window side: the log-on dialog, the terms dialog, the remembered log-on and
// the ring sounds.
#include <QApplication>
#include <QLineEdit>

#include "DM_ClientTVLO.h"
#include "DlgLicenzaUso.h"
#include "DlgLogOnTVLO.h"
#include "DlgPermessiTVLO.h"
#include "DlgRibbon.h"
#include "DlgWorkGroupAddUser.h"
#include "HintManagment.h"
#include "WorkArea.h"
#include "WRing.h"

namespace {

// Runs the log-on dialog modally with User and Password filled in. Only a close with mrOk copies
// the edited fields back. The dialog is freed on both the normal and the exceptional path, and an
// exception still reaches the caller.
bool RunLogOnDialog(TDMPrg *Prg, int MainHwnd, QString &User, QString &Password)
{
    auto *dlg = TWinSuperForm::New<TDialogLogOnTVLO>(Prg, qintptr(MainHwnd));
    dlg->EdNomeUtente->setText(User);
    dlg->EdPassword->setText(Password);
    bool ok = false;
    try {
        ok = dlg->ShowModal() == mrOk;
        if (ok) {
            User = dlg->EdNomeUtente->text();
            Password = dlg->EdPassword->text();
        }
    } catch (...) {
        TWinSuperForm::Free(dlg);
        throw;
    }
    TWinSuperForm::Free(dlg);
    return ok;
}

// The presence balloon: the manager's default style, slower, pointing bottom-right, with a
// bold italic caption and the application's icon, as wide as its longest line needs.
void ShowPresenceHint(TDMPrg *Prg, const QString &RichText, const QString &LongestLine)
{
    // Without a program module, or with a hint manager of another type, no balloon is shown.
    auto *manager = Prg ? qobject_cast<THintManager *>(Prg->HintManager()) : nullptr;
    if (!manager)
        return;
    TRecHintStyle style;
    manager->GetDefaultStyle(style);
    style.AnimationDelay = 500;
    style.CallOutPosition = cxbpBottomRight;
    style.CaptionFontStyle = fsBold | fsItalic;
    style.IconType = cxhiCurrentApplication;
    style.MaxWidth = manager->GetHintWidth(LongestLine);
    // The balloon points at the work area's bottom-right corner: an area at (0,0) that is 1920 by
    // 1040 gives the point (1920,1040). When no work area is known, nothing is shown.
    QRect area;
    if (!HasWorkArea() || !WorkArea()->QueryWorkArea(area))
        return;
    manager->ShowHint(RichText, QStringLiteral("Tavelo"), QPoint(area.x() + area.width(), area.y() + area.height()),
                      5000, true, &style);
}

// Runs only in a widget application. A core application without widgets leaves every slot empty.
void installAtStart()
{
    if (qobject_cast<QApplication *>(QCoreApplication::instance()))
        InstallSessionWindows();
}
Q_COREAPP_STARTUP_FUNCTION(installAtStart)

} // namespace

void InstallSessionWindows()
{
    // Each slot is filled only while it is empty, so a handler set earlier keeps its place and a
    // second call changes nothing.
    TPrgParts &parts = TDMPrg::DefaultParts();
    if (!parts.CreateSession)
        parts.CreateSession = [](TDMPrg &Prg, const QString &BaseURL, const TAppInfoTVLO_OLD &AppInfo,
                                 ITvlEventHandler *Events) -> std::unique_ptr<IPrgSession> {
            // The factory makes a TDMClientTVLO bound to the module that asks for it. The returned
            // unique_ptr gives the caller ownership.
            return std::make_unique<TDMClientTVLO>(&Prg, BaseURL, AppInfo, Events);
        };
    TSessionWindows &w = SessionWindows();
    if (!w.LogOnDialog)
        w.LogOnDialog = RunLogOnDialog;
    if (!w.LoadLogOnInfo)
        w.LoadLogOnInfo = [](QString &User, QString &Password) {
            // The remembered flag is read and then dropped: this slot hands back only the stored
            // user and password.
            bool remembered = false;
            TDialogLogOnTVLO::LoadLogOnInfo(User, Password, remembered);
        };
    if (!w.ShowTermsAndAccept)
        w.ShowTermsAndAccept = ShowTermsAndAccept;
    if (!w.ShowTermsReadOnly)
        w.ShowTermsReadOnly = ShowTermsReadOnly;
    if (!w.PlayRingSound)
        w.PlayRingSound = PlayRingSound;
    if (!w.ShowPresenceHint)
        w.ShowPresenceHint = ShowPresenceHint;
    if (!w.AddWorkGroupUser)
        w.AddWorkGroupUser = TDialogWorkGroupAddUser::AddWorkGroupUser;
    if (!w.EditPermissions)
        w.EditPermissions = TDialogPermessiTVLO::EditPermissions;
}
