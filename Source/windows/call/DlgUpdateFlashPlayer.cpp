/*
 * Implements two things: the prompt shown when the movie host is missing or older than
 * MinFlashVersion, and CheckFlashPlayer, the start-up check that decides whether to show it. The
 * constructor builds a frameless panel with wrapped labels, a link and a close button, sizes the
 * window to the panel and masks the panel's colour. Clicking the link reads the download page from
 * the registry, falling back to the default, and opens it only when it passes IsWebUrl.
 * CheckFlashPlayer creates a throwaway host to read its version; on any failure it runs the prompt
 * modally and returns false.
 */
#include "DlgUpdateFlashPlayer.h"

#include "DMProgramma.h"
#include "MovieHost.h"
#include "RegistryDefault.h"
#include "UrlOpener.h"
#include "VsPanel.h"
#include "WindowStyle.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <exception>
#include <memory>

const QString FlashPlayerPageValue = QStringLiteral("URLFlashPlayer");
const QString DefaultFlashPlayerPage = QStringLiteral("https://get.adobe.com/flashplayer/");

namespace {

// Centres on the full geometry of the primary screen, not the available area. With no primary
// screen, the widget stays where it is.
void CentreOnDesktop(QWidget *w)
{
    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->geometry();
        w->move(area.center() - QPoint(w->width() / 2, w->height() / 2));
    }
}

// Plain-text format keeps any markup-like characters in Text literal.
QLabel *NewTextLabel(QWidget *Parent, const QString &Text)
{
    auto *label = new QLabel(Text, Parent);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    return label;
}

} // namespace

TDialogUpdateFlashPlayer::TDialogUpdateFlashPlayer(QWidget *Parent)
    : TDialogRibbon(Parent, Qt::Dialog | Qt::FramelessWindowHint)
{
    setWindowTitle(QStringLiteral("Aggiornamento di Adobe Flash Player"));
    RibbonClient->hide();

    // Both ends of the panel's background use the key colour. No part of the fill then differs
    // from the colour passed to SetColorKeyMask at the end of the constructor.
    const QColor key = TColorToQColor(TransparentColor);
    PnlMain = new TVsPanel(ClientArea());
    PnlMain->setObjectName(QStringLiteral("PnlMain"));
    PnlMain->SetBackColor(key);
    PnlMain->SetBackColorTo(key);
    PnlMain->SetCaption(windowTitle());
    PnlMain->resize(420, 230);

    LblMessage = NewTextLabel(PnlMain, QStringLiteral("Per il funzionamento di Tavelo deve essere installato Adobe "
                                                      "Flash Player v. 10 o superiore."));
    LblMessage->setObjectName(QStringLiteral("LblMessage"));
    LblInfo = NewTextLabel(PnlMain, QStringLiteral("Cliccando il link sottostante verrà aperta la pagina web del sito "
                                                   "ufficiale Adobe da cui effettuare l'installazione."));
    LblInfo->setObjectName(QStringLiteral("LblInfo"));

    LblDownload = new QLabel(PnlMain);
    LblDownload->setObjectName(QStringLiteral("LblDownload"));
    LblDownload->setTextFormat(Qt::RichText);
    LblDownload->setAlignment(Qt::AlignCenter);
    LblDownload->setText(QStringLiteral("<a href=\"#download\">Scarica Adobe Flash Player</a>"));
    LblDownload->setCursor(Qt::PointingHandCursor);
    // The click is ours: the label never opens the link's address itself.
    LblDownload->setOpenExternalLinks(false);
    // The link's target is never looked at: any activation calls LblDownloadClick, which takes the
    // address from DownloadPage.
    connect(LblDownload, &QLabel::linkActivated, this, [this] { LblDownloadClick(); });

    BtnChiudi = new QPushButton(QStringLiteral("Chiudi"), PnlMain);
    BtnChiudi->setObjectName(QStringLiteral("BtnChiudi"));
    BtnChiudi->setDefault(true);
    // mrOk only ends the modal run. CheckFlashPlayer returns false whatever result the prompt
    // gives.
    connect(BtnChiudi, &QPushButton::clicked, this, [this] { SetModalResult(mrOk); });

    auto *inner = new QVBoxLayout(PnlMain);
    inner->setContentsMargins(24, 40, 24, 24);
    inner->addWidget(LblMessage);
    inner->addWidget(LblInfo);
    inner->addStretch(1);
    inner->addWidget(LblDownload);
    inner->addWidget(BtnChiudi, 0, Qt::AlignHCenter);

    // No border of its own: the panel at the origin, the window of the panel's size, and the
    // panel's colour transparent, so only the drawn frame and the controls show.
    const QSize size = PnlMain->size();
    // The size is read before the layout takes the panel, so the 420 by 230 set above is the size
    // given to the window.
    PnlMain->move(0, 0);
    auto *outer = new QVBoxLayout(ClientArea());
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(PnlMain);
    resize(size);
    SetColorKeyMask(this, key);
    CentreOnDesktop(this);
}

QString TDialogUpdateFlashPlayer::DownloadPage()
{
    QString page = DefaultFlashPlayerPage;
    // When the value cannot be read, the default is used. A value that was read is kept even if
    // blank, and is then trimmed of surrounding spaces.
    if (!RegReadString(HKEY_CURRENT_USER, KeyTavelo, FlashPlayerPageValue, page))
        page = DefaultFlashPlayerPage;
    return page.trimmed();
}

void TDialogUpdateFlashPlayer::LblDownloadClick()
{
    const QString page = DownloadPage();
    // A page that IsWebUrl rejects is dropped without a message, and nothing is opened.
    if (!IsWebUrl(page))
        return;
    UrlOpener()->OpenUrl(page);
}

bool CheckFlashPlayer()
{
    bool passed = false;
    try {
        // The host is created without a parent only to read its version. The unique_ptr destroys
        // it at the end of the try block.
        std::unique_ptr<TShockwaveFlash> flash(MovieHostFactory()->CreateFlash(nullptr));
        // A null host or a version below MinFlashVersion both fail. A version equal to
        // MinFlashVersion passes, since the comparison is >=.
        passed = flash && flash->FlashVersion() >= MinFlashVersion;
    } catch (const std::exception &e) {
        // Exceptions from creating the host or reading its version are logged and count as a
        // failed check, so start-up goes on to the prompt.
        qWarning("Movie host: %s", e.what());
    } catch (...) {
        qWarning("Movie host: it cannot be created");
    }
    if (!passed) {
        // The prompt has no parent. The unique_ptr deletes it once ShowModal returns.
        std::unique_ptr<TDialogUpdateFlashPlayer> prompt(new TDialogUpdateFlashPlayer(nullptr));
        prompt->ShowModal();
    }
    return passed;
}
