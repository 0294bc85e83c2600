/*
 * Builds a frameless window that holds a bold caption with the program name, a movie for the
 * microphone and camera privacy settings, and a close button. The constructor makes the widgets
 * and the movie host. DoCreate, which runs after it, lays them out, centres the window on the
 * primary screen and loads the settings movie. When the movie reports INITOK through FSCommand, it
 * is told to show its privacy settings. The close button ends the modal run with result 1.
 */
#include "DlgFlashPrivacy.h"

#include <QFrame>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "CallMovies.h"
#include "HtmlLabel.h"

TDialogFlashPrivacy::TDialogFlashPrivacy(TDMPrg *Prg, QWidget *Parent)
    : TWinFlexForm(Prg, Parent, Qt::Window | Qt::FramelessWindowHint)
{
    PnlMain = new QFrame(ClientArea());
    PnlMain->setObjectName(QStringLiteral("PnlMain"));
    static_cast<QFrame *>(PnlMain)->setFrameShape(QFrame::Box);
    HTMCaption = new THtmlLabel(PnlMain);
    PnlFlash = new QWidget(PnlMain);
    // CreateFlash may give null. DoCreate checks SfVideoRemoteUser before laying it out or loading
    // a movie, so the dialog still shows without it.
    SfVideoRemoteUser = MovieHostFactory()->CreateFlash(PnlFlash);
    BtnChiudi = new QPushButton(QStringLiteral("Chiudi"), PnlMain);
    connect(BtnChiudi, &QPushButton::clicked, this, [this] { SetModalResult(1); });
    // This size becomes the window size: DoCreate resizes the form to PnlMain's size before the
    // client layout takes the panel.
    PnlMain->resize(320, 260);
}

void TDialogFlashPrivacy::DoCreate()
{
    TWinFlexForm::DoCreate();
    setWindowFlag(Qt::FramelessWindowHint, true);
    // The program name is escaped, so markup characters in it show as text inside the bold tags.
    HTMCaption->SetHTMLText(QStringLiteral("<B>%1</B>").arg(ProgramName.toHtmlEscaped()));

    auto *flash = new QVBoxLayout(PnlFlash);
    flash->setContentsMargins(0, 0, 0, 0);
    if (SfVideoRemoteUser)
        flash->addWidget(SfVideoRemoteUser);
    auto *main = new QVBoxLayout(PnlMain);
    main->setContentsMargins(8, 6, 8, 8);
    main->addWidget(HTMCaption);
    main->addWidget(PnlFlash, 1);
    main->addWidget(BtnChiudi, 0, Qt::AlignRight);

    PnlMain->move(0, 0);
    resize(PnlMain->size());
    auto *client = new QVBoxLayout(ClientArea());
    client->setContentsMargins(0, 0, 0, 0);
    client->addWidget(PnlMain);
    RibbonClient->hide();
    RibbonClient->SupportNonClientDrawing = false;

    if (QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - QPoint(width() / 2, height() / 2));

    if (SfVideoRemoteUser) {
        // The movie is loaded only after the layout is built. Its INITOK is what makes FSCommand
        // send the show command.
        SfVideoRemoteUser->setMovie(DirProgramma() + QString::fromUtf16(MicSettingsMovieName));
        AttachFlash(SfVideoRemoteUser);
    }
}

void TDialogFlashPrivacy::FSCommand(QObject *, const QString &Command, const QString &)
{
    // Only INITOK is acted on. Every other command, and every argument, is ignored.
    if (Command == u"INITOK")
        FlashInvoke(SfVideoRemoteUser, QStringLiteral("cmdShowPrivacySettings"), QString());
}
