/*
 * Builds the connect window: a panel with a centred notice and a button bound to actConnetti. The
 * action's update, registered in ActionLs, enables it only while the module is idle and a
 * TDMClientTVLO session exists but is not connected. Triggering the action logs on; a successful
 * log-on hides this window and refreshes the main window. CreateWinConnetti makes the window a
 * child of the main form when there is one.
 */
#include "WConnetti.h"

#include <QAction>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "DM_ClientTVLO.h"
#include "HtmlLabel.h"
#include "VsPanel.h"

namespace {

const QString InfoConnettiText = QStringLiteral(
    "<P align=\"center\"><FONT color=\"#FF0000\">Per poter accedere ai servizi di Tavelo è necessario eseguire "
    "l'autenticazione!</FONT><BR><BR><B>Clicca su connetti per accedere subito.</B></P>");

// The button shows the action's caption, hint and state, and a click runs the action.
void BindButton(QPushButton *Button, QAction *Action)
{
    // Copies the action's text, tooltip, enabled and visible state onto the button. It runs once
    // here and again on every changed signal, so the button keeps following the action.
    const auto follow = [Button, Action] {
        Button->setText(Action->text());
        Button->setToolTip(Action->toolTip());
        Button->setEnabled(Action->isEnabled());
        Button->setVisible(Action->isVisible());
    };
    follow();
    // The button is the connection's context object, so the connection ends when the button is
    // destroyed.
    QObject::connect(Action, &QAction::changed, Button, follow);
    QObject::connect(Button, &QPushButton::clicked, Action, [Action] { Action->trigger(); });
}

QWidget *MainFormOf(TDMPrg *Prg)
{
    // Null when there is no module, no main window or no main form; the connect window then has no
    // parent.
    return Prg && Prg->MainWindow() ? Prg->MainWindow()->MainForm() : nullptr;
}

} // namespace

TWinConnetti::TWinConnetti(TDMPrg *Prg, QWidget *Parent)
    : TWinSuper(Prg, Parent, Qt::Tool | Qt::FramelessWindowHint)
{
    setObjectName(QStringLiteral("WinConnetti"));
    setWindowTitle(QStringLiteral("@crewNet"));

    PnlConnetti = new TVsPanel(ClientArea());
    PnlConnetti->setObjectName(QStringLiteral("PnlConnetti"));
    PnlConnetti->SetCaption(QStringLiteral("@crewNet"));

    LblInfoConnetti = new THtmlLabel(PnlConnetti);
    LblInfoConnetti->setObjectName(QStringLiteral("LblInfoConnetti"));
    LblInfoConnetti->setWordWrap(true);
    LblInfoConnetti->SetHTMLText(InfoConnettiText);

    actConnetti = new QAction(QStringLiteral("Connetti ..."), this);
    actConnetti->setObjectName(QStringLiteral("actConnetti"));
    ActionLs->Add(actConnetti, [this](QAction *Sender) { actConnettiUpdate(Sender); });
    connect(actConnetti, &QAction::triggered, this, [this] { actConnettiExecute(); });

    BtnConnetti = new QPushButton(PnlConnetti);
    BtnConnetti->setObjectName(QStringLiteral("BtnConnetti"));
    BindButton(BtnConnetti, actConnetti);
    SetDefaultButton(BtnConnetti);

    // The panel's header holds its caption; the text and the button sit below it.
    auto *inner = new QVBoxLayout(PnlConnetti);
    // The top margin clears the panel's header: the header's height plus a gap of 14 pixels.
    inner->setContentsMargins(12, PnlConnetti->HeaderSize() + 14, 12, 10);
    inner->setSpacing(6);
    inner->addWidget(LblInfoConnetti, 1);
    inner->addWidget(BtnConnetti, 0, Qt::AlignRight);

    auto *layout = new QVBoxLayout(ClientArea());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(PnlConnetti);
    resize(FormWidth, FormHeight);
}

void TWinConnetti::DoCreate()
{
    TWinSuper::DoCreate();
    // The window shows no ribbon and draws no non-client area; it is built frameless.
    RibbonClient->hide();
    RibbonClient->SupportNonClientDrawing = false;
}

TDMClientTVLO *TWinConnetti::Session() const
{
    return Prg() ? dynamic_cast<TDMClientTVLO *>(Prg()->Session()) : nullptr;
}

void TWinConnetti::actConnettiUpdate(QAction *Sender)
{
    TDMClientTVLO *session = Session();
    // Needs a module that is not busy and a session of type TDMClientTVLO that is not connected. A
    // session of any other type leaves the action disabled.
    Sender->setEnabled(Prg() && !Prg()->IsBusy() && session && !session->IsConnected());
}

void TWinConnetti::actConnettiExecute()
{
    TDMClientTVLO *session = Session();
    if (!session)
        return;
    // The log-on runs local loops: this window or the module may go meanwhile.
    const QPointer<TWinConnetti> self(this);
    const QPointer<TDMPrg> prg(Prg());
    // A false result leaves the window visible and the main window is not refreshed.
    if (!session->LogOn(QString(), QString(), true, QString()))
        return;
    if (self)
        self->hide();
    if (prg)
        prg->RefreshMain();
}

TWinSuper *CreateWinConnetti(TDMPrg *Prg)
{
    return TWinSuperForm::New<TWinConnetti>(Prg, MainFormOf(Prg));
}
