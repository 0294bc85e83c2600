/*
 * Downloads a terms document to a cache file, shows it as rich text in a modal dialog and reports
 * whether the user accepted it. ShowTermsAndAccept and ShowTermsReadOnly both go through
 * ShowTerms. ShowTerms downloads first, and when that fails it shows an error box without opening
 * the dialog. The reading mode hides the choice and offers printing from the bottom row. The OK
 * button follows the pair of radio buttons, so it is enabled only while the accepting one is
 * checked, and the downloaded file is removed when ShowTerms returns.
 */
#include "DlgLicenzaUso.h"

#include "Cursor.h"
#include "MessageBox.h"
#include "QsDownLoader.h"
#include "RichEditEnhancer.h"

#include <QFile>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTextEdit>
#include <QVBoxLayout>
#include <memory>

namespace {

// Name given to the printed document, both when the print dialog opens and when the terms are
// printed.
const char *const DocumentTitle = "Contratto di Licenza";

// The hourglass for the length of a download, restored on every way out.
struct THourglass
{
    THourglass() { CursorHelper()->ShowHourglass(); }
    // The destructor runs on a normal return and also when the download throws, so the cursor does
    // not stay an hourglass.
    ~THourglass() { CursorHelper()->NudgeCursor(); }
};

void ShowError(const QString &Text)
{
    MessageBoxPresenter()->ShowMessage(Text, QStringLiteral("Errore"), MB_OK | MB_ICONERROR);
}

// Example: a 640x520 dialog on an available area of 1920x1040 at (0,0) has centre (959,519) and is
// moved to (639,259). Without a primary screen nothing moves.
void CentreOnDesktop(QWidget *w)
{
    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        w->move(area.center() - QPoint(w->width() / 2, w->height() / 2));
    }
}

// Runs the dialog in one of its modes; the downloaded file is deleted on every way out.
bool ShowTerms(const QString &Url, bool ReadOnly, const QString &FailureText)
{
    std::unique_ptr<TDialogLicenzaUso> dialog(new TDialogLicenzaUso(nullptr));
    QString fileName;
    // TRemove is declared after fileName, so it is destroyed first and its reference stays valid;
    // being declared after the dialog as well, it deletes the file before the dialog is destroyed.
    struct TRemove
    {
        QString &Name;
        ~TRemove()
        {
            if (!Name.isEmpty())
                QFile::remove(Name); // a failed delete is ignored
        }
    } remove{fileName};

    // A failed download shows FailureText and returns false without showing the dialog; any name
    // the download left in fileName is still removed on the way out.
    if (!TDialogLicenzaUso::DownloadTerms(Url, fileName)) {
        ShowError(FailureText);
        return false;
    }
    if (ReadOnly)
        dialog->SetReadOnlyMode();
    dialog->LoadTerms(fileName);
    CentreOnDesktop(dialog.get());
    const int result = dialog->ShowModal();
    // True needs both a close with mrOk and the accepting radio button checked; any other close
    // gives false.
    return result == mrOk && dialog->RgOptionsValue();
}

} // namespace

// Builds, from top to bottom, the header, the picture column beside the terms viewer, the choice
// panel and the bottom button row.
TDialogLicenzaUso::TDialogLicenzaUso(QWidget *Parent)
    : TDialogRibbon(Parent, Qt::Tool | Qt::WindowStaysOnTopHint)
{
    setWindowTitle(QStringLiteral("Condizioni d'uso del servizio"));
    resize(640, 520);

    PnlHeader = new QLabel(ClientArea());
    PnlHeader->setObjectName(QStringLiteral("PnlHeader"));
    PnlHeader->setTextFormat(Qt::RichText);
    PnlHeader->setText(QStringLiteral("<b><font color=\"#FFFFFF\">Condizioni d'uso del servizio</font></b><br>"
                                      "Leggere attentamente il seguente contratto di licenza."));
    PnlHeader->setAutoFillBackground(true);
    PnlHeader->setStyleSheet(QStringLiteral("QLabel#PnlHeader { background: #3b5998; padding: 6px; }"));

    ImgLicenza = new QLabel(ClientArea());
    ImgLicenza->setObjectName(QStringLiteral("ImgLicenza"));
    ImgLicenza->setFixedWidth(96);

    RchLicenzaUso = new QTextEdit(ClientArea());
    RchLicenzaUso->setObjectName(QStringLiteral("RchLicenzaUso"));
    RchLicenzaUso->setReadOnly(true);
    RchLicenzaUso->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

    RichEditEnhancer = new TRichEditEnhancer(this);

    PnlAccettaTermini = new QWidget(ClientArea());
    RgOptions = new QWidget(PnlAccettaTermini);
    RgAccetto = new QRadioButton(QStringLiteral("Accetto i termini del contenuto di licenza"), RgOptions);
    RgRifiuto = new QRadioButton(QStringLiteral("Rifiuto i termini del contratto di licenza"), RgOptions);
    // Refusal is the starting choice, so the user must pick acceptance before OK can be pressed.
    RgRifiuto->setChecked(true);
    auto *rg = new QVBoxLayout(RgOptions);
    rg->addWidget(RgAccetto);
    rg->addWidget(RgRifiuto);
    BtnStampa = new QPushButton(QStringLiteral("Stam&pa"), PnlAccettaTermini);
    auto *accept = new QHBoxLayout(PnlAccettaTermini);
    accept->addWidget(RgOptions, 1);
    accept->addWidget(BtnStampa, 0, Qt::AlignBottom);

    PnlBottom = new QWidget(ClientArea());
    BtnStampaBottom = new QPushButton(QStringLiteral("Stam&pa"), PnlBottom);
    BtnStampaBottom->setVisible(false);
    BtnOK = new QPushButton(QStringLiteral("&OK"), PnlBottom);
    // Stays disabled until RgOptionsChange sees the accepting button checked.
    BtnOK->setEnabled(false);
    BtnCancel = new QPushButton(QStringLiteral("&Annulla"), PnlBottom);
    auto *bottom = new QHBoxLayout(PnlBottom);
    bottom->addWidget(BtnStampaBottom);
    bottom->addStretch(1);
    bottom->addWidget(BtnOK);
    bottom->addWidget(BtnCancel);

    auto *middle = new QHBoxLayout;
    middle->addWidget(ImgLicenza);
    middle->addWidget(RchLicenzaUso, 1);
    auto *layout = new QVBoxLayout(ClientArea());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(PnlHeader);
    layout->addLayout(middle, 1);
    layout->addWidget(PnlAccettaTermini);
    layout->addWidget(PnlBottom);

    // Both buttons' toggled signals run the same handler, so one change of choice runs it twice;
    // each run reads the current state, so both give the same result.
    connect(RgAccetto, &QRadioButton::toggled, this, [this] { RgOptionsChange(); });
    connect(RgRifiuto, &QRadioButton::toggled, this, [this] { RgOptionsChange(); });
    connect(BtnStampa, &QPushButton::clicked, this, [this] { BtnStampaClick(); });
    connect(BtnStampaBottom, &QPushButton::clicked, this, [this] { BtnStampaClick(); });
    connect(BtnOK, &QPushButton::clicked, this, [this] { SetModalResult(mrOk); });
    connect(BtnCancel, &QPushButton::clicked, this, [this] { SetModalResult(mrCancel); });

    RichEditEnhancer->SetRichEdit(RchLicenzaUso);
}

bool TDialogLicenzaUso::RgOptionsValue() const
{
    return RgAccetto->isChecked();
}

void TDialogLicenzaUso::RgOptionsChange()
{
    BtnOK->setEnabled(RgOptionsValue());
}

bool TDialogLicenzaUso::DownloadTerms(const QString &Url, QString &FileName)
{
    THourglass hourglass;
    return DownloadToCacheFile(nullptr, Url, FileName);
}

void TDialogLicenzaUso::LoadTerms(const QString &FileName)
{
    QFile file(FileName);
    // A missing or unopenable file loads an empty text, so the dialog still opens, with an empty
    // viewer.
    if (!file.exists() || !file.open(QIODevice::ReadOnly)) {
        RichEditEnhancer->LoadRtfText(QByteArray());
        return;
    }
    RichEditEnhancer->LoadRtfText(file.readAll());
}

void TDialogLicenzaUso::PrintTerms(QPrinter &Printer)
{
    Printer.setDocName(QString::fromUtf8(DocumentTitle));
    RchLicenzaUso->document()->print(&Printer);
}

void TDialogLicenzaUso::SetReadOnlyMode()
{
    PnlAccettaTermini->setVisible(false);
    ImgLicenza->setVisible(false);
    BtnOK->setVisible(false);
    BtnStampaBottom->setVisible(true);
    // In reading mode the cancel button, renamed like OK, is the only closing button, and it
    // closes with mrCancel.
    BtnCancel->setText(BtnOK->text());
}

void TDialogLicenzaUso::BtnStampaClick()
{
    QPrinter printer;
    printer.setDocName(QString::fromUtf8(DocumentTitle));
    QPrintDialog dialog(&printer, this);
    // Prints only when the user confirms the print dialog; cancelling it prints nothing.
    if (dialog.exec() == QDialog::Accepted)
        PrintTerms(printer);
}

bool ShowTermsAndAccept(const QString &Url)
{
    return ShowTerms(Url, false, QStringLiteral("Impossibile scaricare la licenza d'uso di Tavelo!"));
}

bool ShowTermsReadOnly(const QString &Url)
{
    return ShowTerms(Url, true, QStringLiteral("Impossibile scaricare le \"Condizioni d'uso del servizio\" !"));
}
