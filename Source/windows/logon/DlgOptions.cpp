/*
 * Shows an options dialog with up to three panels, for the nick name, the log-on mode and the user
 * status. The Visible bit mask picks the panels shown, and the ReadOnly mask disables shown panels
 * that are not to be edited. ExecuteOptions runs the dialog modally and, only on confirmation,
 * copies back into the caller's setting what the visible, editable panels hold; other panels keep
 * their values. RegisterOptionsDialog offers this through the program's parts as a function of
 * plain values. TOptionsRadioGroup wraps a captioned QButtonGroup whose button ids are the values.
 */
#include "DlgOptions.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QVBoxLayout>

#include "DMProgramma.h"
#include "HtmlLabel.h"
#include "WindowStyle.h"

// Clears a setting to an empty nick name and 0 for both modes; 0 is the id of the first log-on
// item but of no status item.
void InitSetting(TSetting &Setting)
{
    Setting.NickName.clear();
    Setting.LogOn = 0;
    Setting.Status = 0;
}

// ---- radio group ----

TOptionsRadioGroup::TOptionsRadioGroup(const QString &Caption, QWidget *Parent) : QWidget(Parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    FBox = new QGroupBox(Caption, this);
    new QVBoxLayout(FBox);
    layout->addWidget(FBox);
    FGroup = new QButtonGroup(this);
}

void TOptionsRadioGroup::AddItem(const QString &Text, int Value)
{
    auto *button = new QRadioButton(Text, FBox);
    FBox->layout()->addWidget(button);
    // The value becomes the button's id in the group, so SetValue and Value work on values, not on
    // positions.
    FGroup->addButton(button, Value);
}

// Example: the status group holds ids 1 to 4, so SetValue(0) finds no button, leaves all four
// unchecked, and Value then returns its Default.
void TOptionsRadioGroup::SetValue(int Value)
{
    QAbstractButton *button = FGroup->button(Value);
    if (button) {
        button->setChecked(true);
        return;
    }
    // An exclusive group keeps one button checked: let go of it to choose none.
    FGroup->setExclusive(false);
    for (QAbstractButton *b : FGroup->buttons())
        b->setChecked(false);
    FGroup->setExclusive(true);
}

int TOptionsRadioGroup::Value(int Default) const
{
    // With no button checked Default comes back; StoreEdits passes the stored value, so a group
    // left empty keeps it.
    return FGroup->checkedButton() ? FGroup->checkedId() : Default;
}

int TOptionsRadioGroup::ItemCount() const
{
    return int(FGroup->buttons().size());
}

QAbstractButton *TOptionsRadioGroup::Item(int Index) const
{
    const QList<QAbstractButton *> buttons = FGroup->buttons();
    // Index counts positions in the group's button list; anything outside 0 to count - 1 gives
    // null.
    return Index >= 0 && Index < buttons.size() ? buttons.at(Index) : nullptr;
}

// ---- dialog ----

TDialogOptions::TDialogOptions(QWidget *Owner, const TSetting &Setting, quint8 Visible, quint8 ReadOnly)
    : TDialogRibbon(Owner, Qt::Window), FVisible(Visible), FReadOnly(ReadOnly), FSetting(Setting)
{
    setObjectName(QStringLiteral("DialogOptions"));
    setWindowTitle(QStringLiteral("Configura Tavelo"));
    SetToolWindow(this, true);

    auto *layout = new QVBoxLayout(ClientArea());
    layout->setContentsMargins(6, 6, 6, 6);

    PnlTop = new THtmlLabel(ClientArea());
    PnlTop->setObjectName(QStringLiteral("PnlTop"));
    PnlTop->SetHTMLText(QStringLiteral("<P align=\"right\"><FONT size=14>Opzioni di </FONT></P>"));
    layout->addWidget(PnlTop);

    PnlNickName = new QWidget(ClientArea());
    PnlNickName->setObjectName(QStringLiteral("PnlNickName"));
    auto *nickLayout = new QHBoxLayout(PnlNickName);
    nickLayout->setContentsMargins(0, 0, 0, 0);
    nickLayout->addWidget(new QLabel(QStringLiteral("NickName:"), PnlNickName));
    EdNickName = new QLineEdit(PnlNickName);
    EdNickName->setObjectName(QStringLiteral("EdNickName"));
    nickLayout->addWidget(EdNickName, 1);
    layout->addWidget(PnlNickName);

    PnlLogOn = new QWidget(ClientArea());
    PnlLogOn->setObjectName(QStringLiteral("PnlLogOn"));
    auto *logOnLayout = new QVBoxLayout(PnlLogOn);
    logOnLayout->setContentsMargins(0, 0, 0, 0);
    RGrpLogOn = new TOptionsRadioGroup(QStringLiteral(" Parametri di autenticazione "), PnlLogOn);
    RGrpLogOn->setObjectName(QStringLiteral("RGrpLogOn"));
    RGrpLogOn->AddItem(QStringLiteral("Connessione automatica all'avvio"), 0);
    RGrpLogOn->AddItem(QStringLiteral("Chiedi sempre \"Nome utente\" e \"Password\" all'avvio"), 1);
    RGrpLogOn->AddItem(QStringLiteral("Nessuna connessione automatica all'avvio"), 2);
    // Selects the first item until LoadSetting, run after the masks, puts in the setting's value.
    RGrpLogOn->SetValue(0);
    logOnLayout->addWidget(RGrpLogOn);
    layout->addWidget(PnlLogOn);

    PnlStatus = new QWidget(ClientArea());
    PnlStatus->setObjectName(QStringLiteral("PnlStatus"));
    auto *statusLayout = new QVBoxLayout(PnlStatus);
    statusLayout->setContentsMargins(0, 0, 0, 0);
    RGrpStatus = new TOptionsRadioGroup(QStringLiteral("  Stato Utente "), PnlStatus);
    RGrpStatus->setObjectName(QStringLiteral("RGrpStatus"));
    RGrpStatus->AddItem(QStringLiteral("In Linea"), 1);
    RGrpStatus->AddItem(QStringLiteral("Inattivo"), 2);
    RGrpStatus->AddItem(QStringLiteral("Occupato"), 3);
    RGrpStatus->AddItem(QStringLiteral("Invisibile"), 4);
    RGrpStatus->SetValue(0);
    statusLayout->addWidget(RGrpStatus);
    layout->addWidget(PnlStatus);

    PnlOperation = new QWidget(ClientArea());
    PnlOperation->setObjectName(QStringLiteral("PnlOperation"));
    auto *opLayout = new QHBoxLayout(PnlOperation);
    opLayout->setContentsMargins(0, 0, 0, 0);
    opLayout->addStretch(1);
    BtnModifica = new QPushButton(QStringLiteral("Modifica"), PnlOperation);
    BtnAnnulla = new QPushButton(QStringLiteral("Annulla"), PnlOperation);
    opLayout->addWidget(BtnModifica);
    opLayout->addWidget(BtnAnnulla);
    layout->addWidget(PnlOperation);
    layout->addStretch(1);
    connect(BtnModifica, &QPushButton::clicked, this, [this] { SetModalResult(mrOk); });
    connect(BtnAnnulla, &QPushButton::clicked, this, [this] { SetModalResult(mrCancel); });
    // Return confirms what was typed, Escape leaves it.
    SetDefaultButton(BtnModifica);
    SetCancelButton(BtnAnnulla);

    // The masks come before loading and centring, so the size that is centred is that of the
    // visible panels only.
    ApplyMasks();
    LoadSetting();
    // The nick name, when it is asked, is typed at once.
    if ((FVisible & OptNickNamePanel) && !(FReadOnly & OptNickNamePanel))
        EdNickName->setFocus();

    // Centred on the desktop.
    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        // The frame is centred on the primary screen's available area, at the size ApplyMasks gave
        // the window.
        QRect frame(QPoint(0, 0), size());
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
}

void TDialogOptions::ApplyMasks()
{
    const struct
    {
        QWidget *Panel;
        quint8 Bit;
    } panels[] = {{PnlNickName, OptNickNamePanel}, {PnlLogOn, OptLogOnPanel}, {PnlStatus, OptStatusPanel}};
    for (const auto &p : panels) {
        // A bit clear in Visible hides the panel; a bit set in ReadOnly disables the panel and
        // every control inside it.
        p.Panel->setVisible((FVisible & p.Bit) != 0);
        p.Panel->setEnabled((FReadOnly & p.Bit) == 0);
    }
    // The window takes the size of its visible panels.
    ClientArea()->layout()->activate();
    // The client layout is activated before the window's own, so the size hint counts only the
    // visible panels when the window is resized.
    layout()->activate();
    resize(sizeHint().expandedTo(minimumSizeHint()));
}

void TDialogOptions::LoadSetting()
{
    EdNickName->setText(FSetting.NickName);
    RGrpLogOn->SetValue(FSetting.LogOn);
    RGrpStatus->SetValue(FSetting.Status);
}

void TDialogOptions::StoreEdits()
{
    // isEnabled is false for a control inside a disabled panel, so fields of read-only panels are
    // never copied.
    if ((FVisible & OptNickNamePanel) && EdNickName->isEnabled())
        FSetting.NickName = EdNickName->text();
    if ((FVisible & OptLogOnPanel) && RGrpLogOn->isEnabled())
        FSetting.LogOn = RGrpLogOn->Value(FSetting.LogOn);
    if ((FVisible & OptStatusPanel) && RGrpStatus->isEnabled())
        FSetting.Status = RGrpStatus->Value(FSetting.Status);
}

bool ExecuteOptions(QWidget *Owner, TSetting &Setting, quint8 Visible, quint8 ReadOnly)
{
    auto *dialog = new TDialogOptions(Owner, Setting, Visible, ReadOnly);
    // The dialog may be deleted while its modal loop runs; the guard then becomes null, which
    // makes the result false and the later delete do nothing.
    const QPointer<TDialogOptions> guard(dialog);
    bool ok = false;
    try {
        ok = dialog->ShowModal() == mrOk && guard;
        if (ok) {
            dialog->StoreEdits();
            Setting = dialog->Setting();
        }
    } catch (...) {
        // On an exception the dialog is deleted and the exception goes on to the caller unchanged.
        delete guard.data();
        throw;
    }
    delete guard.data();
    return ok;
}

void RegisterOptionsDialog(TPrgParts &Parts)
{
    Parts.ExecuteOptions = [](QWidget *Owner, QString &NickName, int &LogOn, int &Status, int Visible,
                              int ReadOnly) {
        // Visible and ReadOnly are cut to their low eight bits when passed on.
        TSetting setting{NickName, LogOn, Status};
        if (!ExecuteOptions(Owner, setting, quint8(Visible), quint8(ReadOnly)))
            return false;
        // The caller's values change only when the dialog was confirmed.
        NickName = setting.NickName;
        LogOn = setting.LogOn;
        Status = setting.Status;
        return true;
    };
}
