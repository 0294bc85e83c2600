/*
 * Builds a frameless log-on form drawn by coloured panels on a keyed-out background, and saves
 * what the user typed when it closes with OK. On showing, DoShow attaches the form to its owner
 * window, fills empty fields from LoadLogOnInfo and puts the focus where typing goes next. DoClose
 * writes the user name to the registry value, then stores or deletes the password in the
 * credential store as the check box says. LoadLogOnInfo also reads the older single-value form
 * with a bar and moves its password into the store.
 */
#include "DlgLogOnTVLO.h"

#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QPointer>
#include <QWindow>

#include "CredentialStore.h"
#include "HtmlLabel.h"
#include "RegistryDefault.h"
#include "TipiTVLO.h"
#include "WindowStyle.h"

namespace {

const QString LogOnInfoValue = QStringLiteral("LogOnInfo");

constexpr int FormWidth = 380;
constexpr int FormHeight = 300;
constexpr int FrameInset = 4;   // the keyed-out margin around the drawn frame
// Height of the caption strip, which ends at y 38; the side strips start below it and the fields
// from y 50.
constexpr int CaptionHeight = 34;

// Each frame part is an opaque, styled QFrame at an absolute position inside its parent.
QFrame *FramePart(QWidget *Parent, const QRect &Geometry, const QString &Style)
{
    auto *f = new QFrame(Parent);
    f->setGeometry(Geometry);
    f->setAutoFillBackground(true);
    f->setStyleSheet(Style);
    return f;
}

THtmlLabel *Link(QWidget *Parent, const QString &Text, int Y)
{
    auto *l = new THtmlLabel(Parent);
    l->setTextFormat(Qt::RichText);
    l->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
    l->SetHTMLText(QStringLiteral("<a href=\"page\">%1</a>").arg(Text));
    // Links share the fields' width, 380 - 48 = 332 pixels, 24 from the left; the constructor
    // stacks them 20 pixels apart by Y.
    l->setGeometry(24, Y, FormWidth - 48, 18);
    return l;
}

} // namespace

TDialogLogOnTVLO::TDialogLogOnTVLO(TDMPrg *Prg, qintptr OwnerWindow)
    : TWinSuper(Prg, nullptr, Qt::Tool | Qt::FramelessWindowHint), FOwnerWindow(OwnerWindow)
{
    setWindowTitle(QStringLiteral("Connetti ..."));
    setObjectName(QStringLiteral("TDialogLogOnTVLOTavelo"));

    // No ribbon strip and no caption drawing of its own: the frame is drawn by the panels.
    RibbonClient->SupportNonClientDrawing = false;
    RibbonClient->hide();

    PnlMain = new QWidget(ClientArea());
    PnlMain->setAutoFillBackground(true);
    QPalette pal = PnlMain->palette();
    // PnlMain is painted in the key colour that SetColorKeyMask later makes see-through, so the
    // margin outside the drawn frame disappears.
    pal.setColor(QPalette::Window, TransparentColor());
    PnlMain->setPalette(pal);
    PnlMain->setGeometry(0, 0, FormWidth, FormHeight);

    // The frame: the caption strip, the sides and the bottom move the window.
    const int inner = FormWidth - 2 * FrameInset;
    const QString frameStyle = QStringLiteral("background-color:#2f5f9f;");
    // With inner = 380 - 2*4 = 372, the caption is 372x34 at (4,4), the bottom strip is 8 high at
    // y 300 - 4 - 8 = 288, and the side strips are 8 wide and 300 - 8 - 34 - 8 = 250 high; the
    // fifth part is the light content area between them.
    QFrame *top = FramePart(PnlMain, QRect(FrameInset, FrameInset, inner, CaptionHeight), frameStyle);
    QFrame *bottom = FramePart(PnlMain, QRect(FrameInset, FormHeight - FrameInset - 8, inner, 8), frameStyle);
    QFrame *left = FramePart(PnlMain, QRect(FrameInset, FrameInset + CaptionHeight, 8, FormHeight - 2 * FrameInset - CaptionHeight - 8), frameStyle);
    QFrame *right = FramePart(PnlMain, QRect(FormWidth - FrameInset - 8, FrameInset + CaptionHeight, 8, FormHeight - 2 * FrameInset - CaptionHeight - 8), frameStyle);
    FramePart(PnlMain, QRect(FrameInset + 8, FrameInset + CaptionHeight, inner - 16, FormHeight - 2 * FrameInset - CaptionHeight - 8),
              QStringLiteral("background-color:#f4f6fa;"));
    for (QWidget *w : {static_cast<QWidget *>(top), static_cast<QWidget *>(bottom), static_cast<QWidget *>(left), static_cast<QWidget *>(right)})
        BindMoveForm(w);

    HTMCaption = new THtmlLabel(top);
    HTMCaption->SetHTMLText(QStringLiteral("<FONT color=\"#FFFFFF\"><B>Benvenuto in </B><B><I>Tavelo</I></B></FONT>"));
    HTMCaption->setGeometry(12, 6, inner - 24, CaptionHeight - 12);
    // Mouse events pass through the caption text to the strip under it, so dragging on the text
    // still moves the window.
    HTMCaption->setAttribute(Qt::WA_TransparentForMouseEvents);

    LblNomeUtente = new QLabel(QStringLiteral("e-mail   (Nome Utente)"), PnlMain);
    LblNomeUtente->setGeometry(24, 50, 300, 18);
    EdNomeUtente = new QLineEdit(PnlMain);
    EdNomeUtente->setGeometry(24, 68, FormWidth - 48, 24);
    LblPassword = new QLabel(QStringLiteral("Password"), PnlMain);
    LblPassword->setGeometry(24, 98, 300, 18);
    EdPassword = new QLineEdit(PnlMain);
    EdPassword->setEchoMode(QLineEdit::Password);
    EdPassword->setGeometry(24, 116, FormWidth - 48, 24);
    CkMemorizzaPassword = new QCheckBox(QStringLiteral("Memorizza la password"), PnlMain);
    CkMemorizzaPassword->setChecked(true);
    // With click focus only, Tab does not stop on the check box.
    CkMemorizzaPassword->setFocusPolicy(Qt::ClickFocus);
    CkMemorizzaPassword->setGeometry(24, 146, 200, 20);

    BtnLogon = new QPushButton(QStringLiteral("Entra"), PnlMain);
    BtnLogon->setGeometry(FormWidth - 200, 176, 84, 26);
    BtnCancel = new QPushButton(QStringLiteral("Annulla"), PnlMain);
    BtnCancel->setGeometry(FormWidth - 108, 176, 84, 26);
    connect(BtnLogon, &QPushButton::clicked, this, [this] { SetModalResult(mrOk); });
    connect(BtnCancel, &QPushButton::clicked, this, [this] { SetModalResult(mrCancel); });
    SetDefaultButton(BtnLogon);

    HLblRegistrati = Link(PnlMain, QStringLiteral("Non sei ancora registrato a Tavelo?"), 212);
    HLblRecuperaPassword = Link(PnlMain, QStringLiteral("Hai dimenticato la password?"), 232);
    HLblCambiaPassword = Link(PnlMain, QStringLiteral("Vuoi cambiare la password?"), 252);
    connect(HLblRegistrati, &QLabel::linkActivated, this, [this] { OpenPage(QStringLiteral("/CLNT_LNK_NET/LNK_REGISTRAZIONE")); });
    connect(HLblRecuperaPassword, &QLabel::linkActivated, this, [this] { OpenPage(QStringLiteral("/CLNT_LNK_NET/LNK_RECUPERA_ACCOUNT")); });
    connect(HLblCambiaPassword, &QLabel::linkActivated, this, [this] { OpenPage(QStringLiteral("/CLNT_LNK_NET/LNK_CAMBIA_PASSWORD")); });

    // The form takes the panel's size, and the panel fills the client area.
    auto *layout = new QVBoxLayout(ClientArea());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(PnlMain);
    setFixedSize(FormWidth, FormHeight);
    // The key colour given here must be the one in PnlMain's palette for the margin to be keyed
    // out.
    SetColorKeyMask(this, TransparentColor());
    EdNomeUtente->setFocus();
}

void TDialogLogOnTVLO::SetOwner()
{
    // The owner is sought in order: the window of the handle passed in, when positive, then
    // OwnerForDialog; it is taken up to its top-level window, and the dialog itself is never its
    // own owner.
    QWidget *owner = nullptr;
    if (FOwnerWindow > 0)
        owner = QWidget::find(WId(FOwnerWindow));
    if (!owner)
        owner = OwnerForDialog();
    if (owner)
        owner = owner->window();
    if (owner == this)
        owner = nullptr;
    // Centred over the window it belongs to, or on the screen before that one shows.
    QPointer<QWidget> kept = owner;
    CentreOverWindow(this, owner, size());
    if (!kept)
        return;
    // winId creates the native window, so windowHandle returns a window whose transient parent can
    // be set.
    winId();
    if (QWindow *own = kept->windowHandle())
        windowHandle()->setTransientParent(own);
}

void TDialogLogOnTVLO::DoShow()
{
    TWinSuper::DoShow();
    SetOwner();
    // Fields are filled only when both are empty, so text already there, as when the dialog shows
    // again after a refused log-on, is kept; the check box is ticked whatever Remembered says.
    if (EdNomeUtente->text().isEmpty() && EdPassword->text().isEmpty()) {
        QString user, password;
        bool remembered = false;
        LoadLogOnInfo(user, password, remembered);
        EdNomeUtente->setText(user);
        EdPassword->setText(password);
        CkMemorizzaPassword->setChecked(true);
    }
    // With the user name there, what the user types next is the password: one shown again
    // (after a refusal, or remembered) is selected, so that typing replaces it.
    if (EdNomeUtente->text().isEmpty()) {
        EdNomeUtente->setFocus();
    } else {
        EdPassword->setFocus();
        EdPassword->selectAll();
    }
}

void TDialogLogOnTVLO::DoClose(TCloseAction &Action)
{
    TWinSuper::DoClose(Action);
    // Any close other than with mrOk saves nothing.
    if (ModalResult() != mrOk)
        return;
    // As typed, not trimmed. Failures are not reported: the log-on goes on with these.
    const QString user = EdNomeUtente->text();
    const QString password = EdPassword->text();
    // The value is written with the user name alone, the new form that LoadLogOnInfo reads.
    RegWriteString(HKEY_CURRENT_USER, KeyTaveloVersion, LogOnInfoValue, user);
    if (CkMemorizzaPassword->isChecked())
        CredentialStore().WritePassword(user, password);
    else
        CredentialStore().DeletePassword(user);
}

void TDialogLogOnTVLO::OpenPage(const QString &Page)
{
    // Without a program module no page opens.
    if (TDMPrg *prg = Prg())
        prg->OpenServerPage(Page, QString());
}

void TDialogLogOnTVLO::LoadLogOnInfo(QString &UserName, QString &Password, bool &Remembered)
{
    // The outputs are cleared first, so every early return leaves an empty user name, an empty
    // password and Remembered false.
    UserName.clear();
    Password.clear();
    Remembered = false;
    QString info;
    // A missing, unreadable or empty value counts as no remembered log-on.
    if (!RegReadString(HKEY_CURRENT_USER, KeyTaveloVersion, LogOnInfoValue, info) || info.isEmpty())
        return;
    // A bar marks the old form: the user name before it, the scrambled password after it.
    const qsizetype bar = info.indexOf(QLatin1Char('|'));
    if (bar >= 0) {
        UserName = info.left(bar);
        try {
            Password = FromAnsi(UnscrambleText(ToAnsi(info.mid(bar + 1))));
        } catch (...) {
            Password.clear();
        }
        Remembered = true;
        // The old form: the password moves to the store, and the value loses it only once the
        // store holds it.
        if (!Password.isEmpty() && CredentialStore().WritePassword(UserName, Password) == TCredentialResult::crNone)
            RegWriteString(HKEY_CURRENT_USER, KeyTaveloVersion, LogOnInfoValue, UserName);
        return;
    }
    // New form: the whole value is the user name, and Remembered is true only when the store
    // returns a password for it.
    UserName = info;
    QString stored;
    if (CredentialStore().ReadPassword(UserName, stored) == TCredentialResult::crNone) {
        Password = stored;
        Remembered = true;
    }
}
