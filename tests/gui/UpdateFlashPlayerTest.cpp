// The start-up gate of the movie host and its update prompt: the versions that pass, a host
// that cannot be created or cannot tell its version, the prompt's texts and its link.
#include "TestSupport.h"

#include "DMProgramma.h"
#include "DlgUpdateFlashPlayer.h"
#include "MovieHost.h"
#include "RecordedBoxes.h"
#include "RegistryDefault.h"
#include "UrlOpener.h"
#include "VsPanel.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>

namespace {

// A movie host whose FlashVersion gives a fixed number, or throws std::runtime_error when Throws
// is set, so the gate can be fed any version as well as a version that cannot be read.
class TVersionFlash : public TShockwaveFlash
{
public:
    TVersionFlash(QWidget *Parent, int Version, bool Throws) : TShockwaveFlash(Parent), FVersion(Version), FThrows(Throws) {}
    int FlashVersion() const override
    {
        if (FThrows)
            throw std::runtime_error("no version");
        return FVersion;
    }

private:
    int FVersion;
    bool FThrows;
};

// How CreateFlash answers: a host reporting Version, null, an exception on creation, or a host
// whose version call throws.
enum TMake { mkHost, mkNull, mkThrow, mkVersionThrows };

// Installs itself as the movie host factory while it lives and puts the previous factory back when
// destroyed, so each test case gets its own scripted host.
class TScriptedFactory : public IMovieHostFactory
{
public:
    TMake Make = mkHost;
    int Version = MovieHostVersion;
    TScriptedFactory() { FPrevious = SetMovieHostFactory(this); }
    ~TScriptedFactory() override { SetMovieHostFactory(FPrevious); }
    TShockwaveFlash *CreateFlash(QWidget *Parent) override
    {
        // mkHost breaks out to the common return with the scripted Version; every other choice
        // returns or throws inside the switch.
        switch (Make) {
        case mkNull: return nullptr;
        case mkThrow: throw std::runtime_error("the host is not installed");
        case mkVersionThrows: return new TVersionFlash(Parent, 0, true);
        case mkHost: break;
        }
        return new TVersionFlash(Parent, Version, false);
    }

private:
    IMovieHostFactory *FPrevious = nullptr;
};

// Stands in for the URL opener while it lives: it records each URL instead of opening it and
// always reports success.
class TRecordedOpener : public IUrlOpener
{
public:
    TRecordedOpener() { FPrevious = SetUrlOpener(this); }
    ~TRecordedOpener() override { SetUrlOpener(FPrevious); }
    bool OpenUrl(const QString &Url) override
    {
        Urls << Url;
        return true;
    }
    QStringList Urls;

private:
    IUrlOpener *FPrevious = nullptr;
};

// Runs Script on every update prompt that shows modally while it lives.
struct TPromptWatch
{
    int Shown = 0;
    std::function<void(TDialogUpdateFlashPlayer *)> Script;
    QTimer Timer;

    explicit TPromptWatch(std::function<void(TDialogUpdateFlashPlayer *)> S = {}) : Script(std::move(S))
    {
        // Polling is needed because the prompt runs its own modal loop, and the timer fires inside
        // that loop while CheckFlashPlayer has not yet returned.
        Timer.setInterval(10);
        QObject::connect(&Timer, &QTimer::timeout, [this] {
            for (QWidget *w : QApplication::topLevelWidgets())
                if (auto *d = qobject_cast<TDialogUpdateFlashPlayer *>(w); d && d->isVisible() && d->InModalLoop()) {
                    ++Shown;
                    if (Script)
                        Script(d);
                    // Chiudi ends the modal loop so CheckFlashPlayer can return; the return then
                    // handles at most one prompt per tick.
                    d->BtnChiudi->click();
                    return;
                }
        });
        Timer.start();
    }
};

} // namespace

TEST(CheckFlashPlayer, PassesFromVersionTenAndPromptsOtherwise)
{
    struct TCase
    {
        TMake Make;
        qint64 Version;
        bool Passes;
    };
    // The major version sits in the high 16 bits and the minor in the low 16 bits: 0x000A0000 is
    // 10.0 and 0x0009FFFF is 9.65535.
    const TCase cases[] = {
        {mkHost, 0x00090000, false},       // 9.0
        {mkHost, 0x0009FFFF, false},       // 9.65535
        {mkHost, 0x000A0000, true},        // 10.0
        {mkHost, 0x000A0001, true},
        {mkHost, 0x000B0002, true},
        {mkHost, 0x00000000, false},
        {mkHost, 0x800A0000, false},       // negative as a signed number
        {mkNull, 0, false},                // the host cannot be created
        {mkThrow, 0, false},
        {mkVersionThrows, 0, false},       // the version cannot be read
    };
    TTempRegistry registry;
    TRecordedBoxes boxes;
    TScriptedFactory factory;
    for (const TCase &c : cases) {
        factory.Make = c.Make;
        // Going through quint32 turns 0x800A0000 into the int -2146828288, which the gate must
        // reject like any other negative version.
        factory.Version = int(quint32(c.Version));
        // A new watch for each case, so Shown counts only that case's prompt.
        TPromptWatch watch;
        EXPECT_EQ(CheckFlashPlayer(), c.Passes) << std::hex << c.Version << " make " << c.Make;
        QCoreApplication::processEvents();
        EXPECT_EQ(watch.Shown, c.Passes ? 0 : 1) << std::hex << c.Version << " make " << c.Make;
    }
    // Across all cases, failures show the update prompt and never a message box.
    EXPECT_TRUE(boxes.Texts.isEmpty()); // a prompt, never an error box
}

// No factory is installed here, so the gate uses the program's own host.
TEST(CheckFlashPlayer, TheProgramsOwnHostPasses)
{
    TPromptWatch watch;
    EXPECT_TRUE(CheckFlashPlayer());
    EXPECT_EQ(watch.Shown, 0);
}

TEST(UpdateFlashPlayer, ThePromptShowsItsTextsAndClosesWithChiudi)
{
    TTempRegistry registry;
    TRecordedOpener opener;
    TScriptedFactory factory;
    factory.Make = mkNull;
    QStringList texts;
    QString title;
    bool masked = false;
    // The dialog is closed once the script has run, so its texts, mask and colours are copied out
    // while it is still open.
    TPromptWatch watch([&](TDialogUpdateFlashPlayer *d) {
        title = d->windowTitle();
        texts << d->LblMessage->text() << d->LblInfo->text() << d->LblDownload->text() << d->BtnChiudi->text();
        masked = !d->mask().isEmpty();
        EXPECT_TRUE(d->windowFlags() & Qt::FramelessWindowHint);
        EXPECT_EQ(d->PnlMain->BackColor(), QColor(0x75, 0x75, 0x75));
        EXPECT_EQ(d->PnlMain->geometry().topLeft(), QPoint(0, 0));
    });
    EXPECT_FALSE(CheckFlashPlayer());
    ASSERT_EQ(watch.Shown, 1);
    EXPECT_EQ(title, "Aggiornamento di Adobe Flash Player");
    ASSERT_EQ(texts.size(), 4);
    EXPECT_EQ(texts[0], "Per il funzionamento di Tavelo deve essere installato Adobe Flash Player v. 10 o superiore.");
    EXPECT_EQ(texts[1], "Cliccando il link sottostante verrà aperta la pagina web del sito ufficiale Adobe da cui "
                        "effettuare l'installazione.");
    EXPECT_TRUE(texts[2].contains(">Scarica Adobe Flash Player</a>"));
    EXPECT_EQ(texts[3], "Chiudi");
    EXPECT_TRUE(masked);
    EXPECT_TRUE(opener.Urls.isEmpty());

    TDialogUpdateFlashPlayer dialog;
    // The single-shot fires inside ShowModal's loop; clicking Chiudi there ends the loop with
    // mrOk.
    QTimer::singleShot(0, &dialog, [&] { dialog.BtnChiudi->click(); });
    EXPECT_EQ(dialog.ShowModal(), mrOk);
}

TEST(UpdateFlashPlayer, TheLinkOpensTheDownloadPageOfTheSettings)
{
    struct TCase
    {
        const char *Stored; // nullptr: no value yet
        QStringList Opened;
    };
    // Stored http and https pages are opened exactly as given; a file URL or a bare path opens
    // nothing, and with no stored value the default page is used.
    const TCase cases[] = {
        {nullptr, {DefaultFlashPlayerPage}},
        {"https://download.example.test/player", {"https://download.example.test/player"}},
        {"http://127.0.0.1/player", {"http://127.0.0.1/player"}},
        {"file:///etc/passwd", {}},
        {"/usr/bin/xterm", {}},
    };
    for (const TCase &c : cases) {
        // A fresh temporary registry for each case, so no value written by one case carries into
        // the next.
        TTempRegistry registry;
        if (c.Stored) {
            ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, KeyTavelo, FlashPlayerPageValue, c.Stored));
        }
        TRecordedOpener opener;
        TDialogUpdateFlashPlayer dialog;
        // The opened URL comes from the settings and not from the link text: "#download" never
        // appears among the opened URLs.
        emit dialog.LblDownload->linkActivated("#download");
        EXPECT_EQ(opener.Urls, c.Opened) << (c.Stored ? c.Stored : "(none)");
        // A missing value is written with the default, so the user can change it.
        EXPECT_EQ(RegistryReadString(HKEY_CURRENT_USER, KeyTavelo, FlashPlayerPageValue),
                  c.Stored ? QString(c.Stored) : DefaultFlashPlayerPage);
    }
}
