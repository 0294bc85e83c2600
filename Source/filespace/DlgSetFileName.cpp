/*
 * Checks names for the shared space and runs the name-entry dialog. FileNameFault returns the
 * first reason a name is refused, and IsValidFileName turns that reason into a yes or no,
 * optionally telling it through the message box. RemotePathFault applies only the "."/".." and
 * length rules to the inner folders of a backslash path. The dialog enables OK while the box holds
 * non-blank text, and on OK it accepts only a trimmed name that passes IsValidFileName.
 */
#include "DlgSetFileName.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include "MessageBox.h"

namespace {

const QString sNomeNonValido = QStringLiteral(
    "Il nome del file/directory non è valido.\rSono ammessi solo: LETTERE (maiuscole e minuscole), SPAZIO, "
    "NUMERI, PARENTESI TONDE, TRATTINO [-], UNDERSCORE [_].");
const QString sMessaggio = QStringLiteral("Messaggio");
const QString sNomeCartellaSpeciale =
    QStringLiteral("Il nome del file/directory non è valido.\r\".\" e \"..\" indicano una cartella, non un nome.");
// %1 is the actual length and %2 the limit: a 300-character name reads "È lungo 300 caratteri: ne
// sono ammessi al massimo 255".
const QString sNomeTroppoLungo = QStringLiteral(
    "Il nome del file/directory non è valido.\rÈ lungo %1 caratteri: ne sono ammessi al massimo %2.");

// Only ASCII passes, so any accented letter is refused. '.' is accepted here, so "." and ".." get
// past this test and are caught later by their own check.
bool IsNameChar(QChar C)
{
    const ushort u = C.unicode();
    return u == ' ' || u == '(' || u == ')' || u == '-' || u == '.' || u == '_' || (u >= '0' && u <= '9') ||
           (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z');
}

} // namespace

// The checks run in order: characters, then "."/"..", then length, and the first failure gives the
// text. Because the empty name also yields empty text, callers must test for empty themselves.
QString FileNameFault(const QString &Name)
{
    if (Name.isEmpty())
        return QString();
    for (const QChar c : Name)
        if (!IsNameChar(c))
            return sNomeNonValido;
    if (Name == QLatin1String(".") || Name == QLatin1String(".."))
        return sNomeCartellaSpeciale;
    if (Name.size() > MaxFileNameLength)
        return sNomeTroppoLungo.arg(Name.size()).arg(MaxFileNameLength);
    return QString();
}

bool IsValidFileName(const QString &Name, bool ShowMessage, const QString &Caption)
{
    // An empty name is refused silently, since FileNameFault gives it no text to show.
    if (Name.isEmpty())
        return false;
    const QString fault = FileNameFault(Name);
    if (fault.isEmpty())
        return true;
    if (ShowMessage)
        MessageBoxPresenter()->ShowMessage(fault, Caption.isEmpty() ? sMessaggio : Caption,
                                           MB_TASKMODAL | MB_ICONINFORMATION);
    return false;
}

QString RemotePathFault(const QString &Path)
{
    // The folders of the path are the space's (a contact's folder is named after an e-mail
    // address): only what no folder can be named is refused there.
    const QStringList parts = Path.split(QLatin1Char('\\'));
    // Index 0 (the root) and the last part are skipped. For "X:\a\..\b" the parts are X:, a, ..,
    // b: "a" passes and ".." is refused. A path of fewer than three parts checks nothing.
    for (qsizetype i = 1; i + 1 < parts.size(); ++i) {
        const QString &part = parts.at(i);
        if (part == QLatin1String(".") || part == QLatin1String(".."))
            return sNomeCartellaSpeciale;
        if (part.size() > MaxFileNameLength)
            return sNomeTroppoLungo.arg(part.size()).arg(MaxFileNameLength);
    }
    return QString();
}

QString InvalidFileNameText()
{
    return sNomeNonValido;
}

TDialogSetFileName::TDialogSetFileName(QWidget *Owner)
    : TDialogRibbon(Owner, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint)
{
    setWindowTitle(QStringLiteral("Crea Nuova Directory"));
    RibbonClient->hide();
    auto *main = new QVBoxLayout(ClientArea());
    ShpSfondo = new QWidget(ClientArea());
    ShpSfondo->setAutoFillBackground(true);
    auto *head = new QVBoxLayout(ShpSfondo);
    LblTitolo = new QLabel(ShpSfondo);
    // Plain text, so a path in the labels is never read as markup.
    LblTitolo->setTextFormat(Qt::PlainText);
    QFont bold = LblTitolo->font();
    bold.setBold(true);
    LblTitolo->setFont(bold);
    LblSottotitolo = new QLabel(ShpSfondo);
    LblSottotitolo->setTextFormat(Qt::PlainText);
    LblSottotitolo->setWordWrap(true);
    head->addWidget(LblTitolo);
    head->addWidget(LblSottotitolo);
    main->addWidget(ShpSfondo);
    BvlSep = new QFrame(ClientArea());
    BvlSep->setFrameShape(QFrame::HLine);
    BvlSep->setFrameShadow(QFrame::Sunken);
    main->addWidget(BvlSep);
    EdFileName = new QLineEdit(ClientArea());
    main->addWidget(EdFileName);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    BtnOk = new QPushButton(QStringLiteral("&OK"), ClientArea());
    BtnCancel = new QPushButton(QStringLiteral("&Cancel"), ClientArea());
    buttons->addWidget(BtnOk);
    buttons->addWidget(BtnCancel);
    main->addLayout(buttons);
    resize(360, 170);

    // Every edit re-evaluates whether OK is enabled.
    connect(EdFileName, &QLineEdit::textChanged, this, [this] { SetItemEdFileName(); });
    connect(BtnOk, &QPushButton::clicked, this, [this] { BtnOKClick(); });
    connect(BtnCancel, &QPushButton::clicked, this, [this] { SetModalResult(mrCancel); });
    // Enter goes through BtnOKClick, so the keyboard gets the same validation as the button.
    SetDefaultButton(BtnOk);
    // With the box still empty, OK starts out disabled.
    SetItemEdFileName();
}

QString TDialogSetFileName::GetFileName() const
{
    // Surrounding blanks are dropped, so "  a " is both checked and returned as "a".
    return EdFileName->text().trimmed();
}

void TDialogSetFileName::SetFileName(const QString &Text)
{
    EdFileName->setText(Text);
}

void TDialogSetFileName::SetTitle(const QString &Text)
{
    LblTitolo->setText(Text);
}

QString TDialogSetFileName::GetSubtitle() const
{
    return LblSottotitolo->text();
}

void TDialogSetFileName::SetSubtitle(const QString &Text)
{
    LblSottotitolo->setText(Text);
}

void TDialogSetFileName::SetItemEdFileName()
{
    // Whitespace-only text counts as empty, which matches what GetFileName would return.
    BtnOk->setEnabled(!EdFileName->text().trimmed().isEmpty());
}

void TDialogSetFileName::BtnOKClick()
{
    // For a refused name the reason is shown and the dialog stays open.
    if (IsValidFileName(GetFileName(), true))
        SetModalResult(mrOk);
}

void TDialogSetFileName::showEvent(QShowEvent *Event)
{
    TDialogRibbon::showEvent(Event);
    // Only a show requested by the application reruns FormShow, so OK matches any text set with
    // SetFileName before showing.
    if (!Event->spontaneous())
        FormShow();
}
