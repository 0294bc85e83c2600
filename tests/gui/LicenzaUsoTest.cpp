// The terms-of-use dialog: both modes driven offscreen against a small HTTP server on
// 127.0.0.1, the rich-text loading, printing, and the downloaded file's removal.
#include "TestSupport.h"
#include "../core/FakeHttpServer.h"

#include "DlgLicenzaUso.h"
#include "MessageBox.h"
#include "QsDownLoader.h"
#include "RecordedBoxes.h"
#include "RichEditEnhancer.h"
#include "RtfReader.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QUrl>
#include <QPrinter>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>

namespace {

// This holds a centred bold title at \fs32, which is in half-points and so gives 16 pt, and a
// justified body with one italic word and two escaped accented letters.
const QByteArray TermsRtf = "{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}\\pard\\qc\\b\\fs32 Condizioni\\b0\\par"
                            "\\pard\\qj Il servizio \\'e8 {\\i offerto} cos\\'ec.\\par}";

// Only /Licenza.rtf is served; any other path gets a 404.
TFakeHttpServer::Handler Serve = [](const THttpRequest &request, TFakeConnection &conn) {
    if (request.Path == "/Licenza.rtf")
        conn.Send(HttpResponse(200, "application/rtf", TermsRtf));
    else
        conn.Send(HttpResponse(404, "text/plain", "missing", "Not Found"));
};

// Runs Script on the terms dialog as soon as it shows modally.
void WhenShown(std::function<void(TDialogLicenzaUso *)> Script)
{
    // The timer is created on the heap because WhenShown returns before the dialog's modal loop
    // starts. It deletes itself through deleteLater once it finds the dialog.
    auto *timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, Script] {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *d = qobject_cast<TDialogLicenzaUso *>(w); d && d->isVisible() && d->InModalLoop()) {
                timer->stop();
                timer->deleteLater();
                Script(d);
                return;
            }
    });
    timer->start();
}

QStringList CacheFiles()
{
    // These are the names of the files in the download cache; each test expects the list to be
    // empty once the dialog has closed.
    return QDir(DownloadCacheFolder()).entryList(QDir::Files);
}

} // namespace

TEST(LicenzaUso, AcceptanceModeResults)
{
    TFakeHttpServer server(Serve);
    TRecordedBoxes boxes;
    const struct
    {
        const char *what;
        std::function<void(TDialogLicenzaUso *)> script;
        bool result;
    } cases[] = {
        {"accept, refuse, accept, OK",
         [](TDialogLicenzaUso *d) {
             // Refusal is the default and keeps OK disabled; OK follows the radio choice both
             // ways, and only accepting then pressing OK returns true.
             EXPECT_FALSE(d->BtnOK->isEnabled());
             EXPECT_TRUE(d->RgRifiuto->isChecked());
             d->RgAccetto->click();
             EXPECT_TRUE(d->BtnOK->isEnabled());
             d->RgRifiuto->click();
             EXPECT_FALSE(d->BtnOK->isEnabled());
             d->RgAccetto->click();
             d->BtnOK->click();
         },
         true},
        {"accepted, then Annulla",
         [](TDialogLicenzaUso *d) {
             d->RgAccetto->click();
             d->BtnCancel->click();
         },
         false},
        {"accepted, then the close box",
         [](TDialogLicenzaUso *d) {
             d->RgAccetto->click();
             d->close();
         },
         false},
    };
    for (const auto &c : cases) {
        QString shownText;
        // This flag starts true and becomes false only if the dialog showed with the print button
        // hidden and the accept panel visible. So the later check also fails if the dialog never
        // appeared.
        bool readOnlyParts = true;
        WhenShown([&](TDialogLicenzaUso *d) {
            shownText = d->RchLicenzaUso->toPlainText();
            readOnlyParts = d->BtnStampaBottom->isVisible() || !d->PnlAccettaTermini->isVisible();
            EXPECT_TRUE(d->RchLicenzaUso->isReadOnly());
            EXPECT_EQ(d->windowTitle(), "Condizioni d'uso del servizio");
            EXPECT_TRUE(d->windowFlags() & Qt::WindowStaysOnTopHint);
            c.script(d);
        });
        // WhenShown has to be set up before the call, since the call blocks inside the modal loop.
        EXPECT_EQ(ShowTermsAndAccept(server.Url("/Licenza.rtf")), c.result) << c.what;
        EXPECT_EQ(shownText, QStringLiteral("Condizioni\nIl servizio \u00E8 offerto cos\u00EC.")) << c.what;
        EXPECT_FALSE(readOnlyParts) << c.what;
        EXPECT_TRUE(CacheFiles().isEmpty()) << c.what;
    }
    // The recorder spans all three cases, so none of them may show any box.
    EXPECT_TRUE(boxes.Texts.isEmpty());
}

TEST(LicenzaUso, ReadOnlyMode)
{
    TFakeHttpServer server(Serve);
    bool checked = false;
    WhenShown([&](TDialogLicenzaUso *d) {
        EXPECT_FALSE(d->PnlAccettaTermini->isVisible());
        EXPECT_FALSE(d->ImgLicenza->isVisible());
        EXPECT_FALSE(d->BtnOK->isVisible());
        EXPECT_TRUE(d->BtnStampaBottom->isVisible());
        EXPECT_TRUE(d->BtnCancel->isVisible());
        // In read-only mode the cancel button becomes the only way out, relabelled "&OK", and the
        // call still returns false.
        EXPECT_EQ(d->BtnCancel->text(), "&OK");
        EXPECT_FALSE(d->RchLicenzaUso->toPlainText().isEmpty());
        checked = true;
        d->BtnCancel->click();
    });
    EXPECT_FALSE(ShowTermsReadOnly(server.Url("/Licenza.rtf")));
    EXPECT_TRUE(checked);
    EXPECT_TRUE(CacheFiles().isEmpty());
}

TEST(LicenzaUso, DownloadFailureShowsTheModesMessage)
{
    TFakeHttpServer server(Serve);
    TRecordedBoxes boxes;
    // A file of the user's that an address might name is never touched.
    QTemporaryDir dir;
    const QString own = dir.filePath("Licenza.rtf");
    QFile f(own);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(TermsRtf);
    f.close();

    // A 404 gives the acceptance-mode message; a local file address gives the read-only-mode
    // message, and the user's file there stays in place. The order of the texts follows the order
    // of the calls.
    EXPECT_FALSE(ShowTermsAndAccept(server.Url("/missing.rtf")));
    EXPECT_FALSE(ShowTermsReadOnly(QUrl::fromLocalFile(own).toString()));
    EXPECT_EQ(boxes.Texts, QStringList({"Impossibile scaricare la licenza d'uso di Tavelo!",
                                        "Impossibile scaricare le \"Condizioni d'uso del servizio\" !"}));
    EXPECT_EQ(boxes.LastFlags & MB_ICONMASK, MB_ICONERROR);
    EXPECT_TRUE(QFile::exists(own));
    EXPECT_TRUE(CacheFiles().isEmpty());
}

TEST(LicenzaUso, LoadTermsShowsRtfPlainTextOrNothing)
{
    QTemporaryDir dir;
    TDialogLicenzaUso d;
    const struct
    {
        const char *what;
        QByteArray content; // null: no file
        QString text;
    } cases[] = {
        {"rtf", TermsRtf, QStringLiteral("Condizioni\nIl servizio \u00E8 offerto cos\u00EC.")},
        {"plain utf-8", QByteArray("Termini {non} rtf: perch\xc3\xa8"), QStringLiteral("Termini {non} rtf: perch\u00E8")},
        {"plain 1252", QByteArray("perch\xe8 \x80"), QStringLiteral("perch\u00E8 \u20AC")},
        {"empty", QByteArray(""), QString()},
        {"vanished", QByteArray(), QString()},
    };
    for (const auto &c : cases) {
        // "previous" is set before every case, so any text left over from an earlier load would
        // show up as a mismatch.
        d.RchLicenzaUso->setPlainText("previous");
        const QString name = dir.filePath(QString::fromLatin1(c.what));
        // A null content writes no file, so LoadTerms is given a name that does not exist.
        if (!c.content.isNull()) {
            QFile f(name);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(c.content);
        }
        d.LoadTerms(name);
        // RTF is shown formatted. Other bytes are read as UTF-8 when valid, otherwise as
        // Windows-1252, where \x80 becomes the euro sign. An empty or missing file leaves the
        // editor empty.
        EXPECT_EQ(d.RchLicenzaUso->toPlainText(), c.text) << c.what;
    }
}

TEST(LicenzaUso, RtfFormattingReachesTheDocument)
{
    QTextDocument doc;
    LoadRtfIntoDocument(TermsRtf, &doc);
    // The two \par marks give exactly two blocks, the title and the body.
    ASSERT_EQ(doc.blockCount(), 2);
    const QTextBlock title = doc.firstBlock();
    EXPECT_EQ(title.blockFormat().alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
    const QTextFragment bold = title.begin().fragment();
    EXPECT_EQ(bold.charFormat().fontWeight(), QFont::Bold);
    EXPECT_DOUBLE_EQ(bold.charFormat().fontPointSize(), 16.0);
    const QTextBlock body = title.next();
    EXPECT_EQ(body.blockFormat().alignment() & Qt::AlignHorizontal_Mask, Qt::AlignJustify);
    bool italic = false;
    for (auto it = body.begin(); !it.atEnd(); ++it)
        if (it.fragment().text() == "offerto")
            italic = it.fragment().charFormat().fontItalic();
    EXPECT_TRUE(italic);
}

TEST(LicenzaUso, EnhancerReportsChanges)
{
    QTextEdit a, b;
    TRichEditEnhancer e;
    QList<QObject *> senders;
    int saved = 0;
    QObject::connect(&a, &QTextEdit::textChanged, [&] { ++saved; });
    e.OnChangeSelTextFormat = [&](QObject *s) { senders << s; };
    // Setting the editor reports that editor at once; loading RTF reports more changes.
    e.SetRichEdit(&a);
    EXPECT_EQ(senders, QList<QObject *>({&a}));
    e.LoadRtfText("{\\rtf1 uno}");
    EXPECT_EQ(a.toPlainText(), "uno");
    EXPECT_GT(senders.size(), 1);
    EXPECT_GT(saved, 0); // the editor's own handlers still run
    e.SetRichEdit(&b);
    senders.clear();
    // After switching to b, changes in a are no longer reported and changes in b are.
    a.setPlainText("x");
    EXPECT_TRUE(senders.isEmpty());
    b.setPlainText("y");
    EXPECT_EQ(senders.value(0), &b);
}

TEST(LicenzaUso, PrintsWithTheDocumentName)
{
    QTemporaryDir dir;
    TDialogLicenzaUso d;
    d.RichEditEnhancer->LoadRtfText(TermsRtf);
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(dir.filePath("terms.pdf"));
    d.PrintTerms(printer);
    // PrintTerms sets the printer's document name before writing the PDF.
    EXPECT_EQ(printer.docName(), "Contratto di Licenza");
    QFile pdf(dir.filePath("terms.pdf"));
    ASSERT_TRUE(pdf.open(QIODevice::ReadOnly));
    const QByteArray bytes = pdf.readAll();
    EXPECT_TRUE(bytes.startsWith("%PDF"));
    // The document name is the PDF's title, written as UTF-16 text.
    QByteArray utf16Title;
    for (const QChar c : QStringLiteral("Contratto di Licenza"))
        utf16Title += QByteArray(1, char(c.unicode() >> 8)) + char(c.unicode() & 0xFF);
    EXPECT_TRUE(bytes.contains(utf16Title) || bytes.contains("Contratto di Licenza"));
}
