// The terms-of-use dialog: downloads the terms document of the service and shows it, either
// for the user to accept or refuse it, or only to read and print it.
#pragma once

#include "DlgRibbon.h"

class QLabel;
class QPrinter;
class QPushButton;
class QRadioButton;
class QTextEdit;
class TRichEditEnhancer;

class TDialogLicenzaUso : public TDialogRibbon
{
    Q_OBJECT
public:
    explicit TDialogLicenzaUso(QWidget *Parent = nullptr);

    QTextEdit *RchLicenzaUso;
    TRichEditEnhancer *RichEditEnhancer;
    QLabel *ImgLicenza;
    QWidget *PnlAccettaTermini;
    QWidget *RgOptions;
    QRadioButton *RgAccetto; // value True
    QRadioButton *RgRifiuto; // value False
    QPushButton *BtnStampa;
    QWidget *PnlBottom;
    QPushButton *BtnOK;
    QPushButton *BtnCancel;
    QLabel *PnlHeader;
    QPushButton *BtnStampaBottom;

    // The value of RgOptions: True when the accepting item is chosen.
    bool RgOptionsValue() const;

    // Downloads Url once into the download cache; FileName is the file written.
    static bool DownloadTerms(const QString &Url, QString &FileName);
    // Shows the file's text; a missing file leaves the document empty.
    void LoadTerms(const QString &FileName);
    // Prints the terms on Printer, with the document name "Contratto di Licenza".
    void PrintTerms(QPrinter &Printer);
    // The reading mode: no choice, one closing button "&OK".
    void SetReadOnlyMode();

private:
    void RgOptionsChange();
    void BtnStampaClick();
};

// Shows the terms at Url for acceptance; true only when the user accepted them.
bool ShowTermsAndAccept(const QString &Url);
// Shows the terms at Url for reading and printing.
bool ShowTermsReadOnly(const QString &Url);
