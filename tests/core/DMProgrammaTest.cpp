// The program data module without windows: the settings record and its XML text, the page
// addresses and their encoding, the first start on an empty registry, the create guard, the
// pieces it creates and frees, the message box and the browser.
#include "TestSupport.h"
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <vector>

#include "DMProgramma.h"
#include "MessageBox.h"
#include "RegistryDefault.h"
#include "UrlOpener.h"
#include "WorkArea.h"


namespace {


// Everything the module reaches outside itself, recorded.
struct TWorld : IMessageBoxPresenter, IWorkArea, IUrlOpener, IPrgWindowSide, IPrgMainWindow
{
    // One recorded message box call: its text, caption and flags as the module passed them.
    struct TBox
    {
        QString Text, Caption;
        unsigned Flags;
    };
    std::vector<TBox> Boxes;
    // ShowWait, HideWait, RestoreFocus and ShowMessage each append here, so a test can check the
    // order in which the module calls them.
    std::vector<QString> Calls; // the order of wait-window, focus and box calls
    QStringList Opened;
    // What the fake opener and box hand back; tests change them to reach the failure branches.
    bool OpenResult = true;
    int BoxResult = IDOK;
    // The window reported as focused when the module asks; ShowMessageBox hands the focus back to
    // it after the box.
    QObject *Focus = nullptr;
    // Runs inside ShowMessage while the box is up, so a test can change the world at that moment,
    // such as by deleting the focus window.
    std::function<void()> DuringBox;
    QObject Menu;
    // Refreshes counts RefreshMain calls and PopupCleared counts ClearPopupMenu calls.
    int Refreshes = 0, PopupCleared = 0;

    // These initializers install this object as message box presenter, work area, URL opener and
    // program window side when the fake is built, keeping the hooks they replace; the destructor
    // puts those back, so one test's fakes do not stay installed for the next.
    IMessageBoxPresenter *OldBox = SetMessageBoxPresenter(this);
    IWorkArea *OldArea = SetWorkArea(this);
    IUrlOpener *OldOpener = SetUrlOpener(this);
    IPrgWindowSide *OldSide = SetPrgWindowSide(this);

    ~TWorld() override
    {
        SetMessageBoxPresenter(OldBox);
        SetWorkArea(OldArea);
        SetUrlOpener(OldOpener);
        SetPrgWindowSide(OldSide);
    }

    // The box is recorded before DuringBox runs and BoxResult is returned only after it, as if the
    // user closed the box last.
    int ShowMessage(const QString &Text, const QString &Caption, unsigned Flags) override
    {
        Boxes.push_back({Text, Caption, Flags});
        Calls.push_back("box");
        if (DuringBox)
            DuringBox();
        return BoxResult;
    }
    bool QueryWorkArea(QRect &Rect) override
    {
        // A fixed 1024 by 768 area, the same size as Area below.
        Rect = QRect(0, 0, 1024, 768);
        return true;
    }
    QSize ScreenSize() override { return QSize(1024, 800); }
    bool OpenUrl(const QString &Url) override
    {
        Opened << Url;
        return OpenResult;
    }
    void ShowWait(const QString &, const QString &, int, int) override { Calls.push_back("show wait"); }
    void UpdateWaitMessage(const QString &) override {}
    void HideWait() override { Calls.push_back("hide wait"); }
    QObject *FocusedWindow() override { return Focus; }
    void RestoreFocus(QObject *Window) override { Calls.push_back("focus " + Window->objectName()); }
    QWidget *MainForm() override { return nullptr; }
    QObject *TrayMenu() override { return &Menu; }
    void ClearPopupMenu() override { ++PopupCleared; }
    void RestorePopupMenu() override {}
    // The pointer serves only as an identity: the module is expected to pass this same value to
    // CreateSession, and nothing in these tests calls through it.
    ITvlEventHandler *EventHandler() override { return reinterpret_cast<ITvlEventHandler *>(this); }
    void RefreshMain() override { ++Refreshes; }
};

class TFakeSession : public IPrgSession
{
public:
    // Log may be null for tests that do not check the order of freeing; then the destructor
    // records nothing.
    TFakeSession(QString Url, QString User, std::vector<QString> *Log) : FUrl(Url), FUser(User), FLog(Log) {}
    ~TFakeSession() override
    {
        if (FLog)
            FLog->push_back("session");
    }
    QString BaseURL() const override { return FUrl; }
    QString UserName() const override { return FUser; }

private:
    QString FUrl, FUser;
    std::vector<QString> *FLog;
};

// Appends its name to the log when destroyed, which lets a test read the order in which the module
// frees its pieces.
class TLoggedObject : public QObject
{
public:
    TLoggedObject(QString Name, std::vector<QString> *Log) : FName(Name), FLog(Log) {}
    ~TLoggedObject() override { FLog->push_back(FName); }

private:
    QString FName;
    std::vector<QString> *FLog;
};

// A module that records its version hook and may fail in Init.
class TTestPrg : public TDMPrg
{
public:
    using TDMPrg::TDMPrg;
    // The base Init runs first, so a configured failure is thrown only after the base setup has
    // run.
    void Init() override
    {
        TDMPrg::Init();
        if (!FailWith.isEmpty())
            throw Exception(FailWith);
    }
    // Records each version change the base reports, old text then new.
    void VersionChanged(const QString &Old, const QString &New) override
    {
        TDMPrg::VersionChanged(Old, New);
        Versions.push_back({Old, New});
    }
    // Counts calls so a test can check that Done runs once however often DataModuleDestroy is
    // called.
    void Done() override
    {
        ++DoneCalls;
        TDMPrg::Done();
    }
    // Static so a test can set it before Create builds the module; it keeps its value between
    // tests, so each test that sets it must clear it.
    static inline QString FailWith;
    std::vector<std::pair<QString, QString>> Versions;
    int DoneCalls = 0;
};

// The registry key under the current user that the module reads and writes; Stored reads one named
// value from it.
const QString Key = QStringLiteral("\\SOFTWARE\\QUISMA\\Tavelo\\5.00");

QString Stored(const QString &Name)
{
    return RegistryReadString(HKEY_CURRENT_USER, Key, Name);
}

// The work area size passed to InitProgramSetting and ProgramSettingFromXML throughout.
const QSize Area(1024, 768);

} // namespace

// ---- settings record ----

TEST(ProgramSetting, DefaultsAndTheirTextInTheFixedAttributeOrder)
{
    TProgramSetting s;
    InitProgramSetting(s, Area);
    EXPECT_EQ(s.PARLOGON, tPAutoLogOn);
    EXPECT_TRUE(s.Vibrazione);
    EXPECT_EQ(s.Messages.Left, 512);
    EXPECT_EQ(s.WrkSpc.Left, 341);
    EXPECT_EQ(s.WrkSpc.Top, 192);
    EXPECT_EQ(s.RmtDsk.Top, 256);
    EXPECT_EQ(s.ShdDsk.Left, 341);
    // The attributes come in a fixed order; true is written as "-1" and false as "0", and the
    // empty AVCallConfig still gets its attribute.
    EXPECT_EQ(ProgramSettingToXML(s),
              "<Tavelo PARLOGON=\"0\" Vibrazione=\"-1\" MainLeft=\"0\" MainTop=\"0\" MainStatus=\"0\" "
              "MessagesLeft=\"512\" MessagesTop=\"0\" MessagesStatus=\"0\" WrkSpcLeft=\"341\" WrkSpcTop=\"192\" "
              "WrkSpcStatus=\"0\" RmtDskLeft=\"341\" RmtDskTop=\"256\" RmtDskStatus=\"0\" ShdDskLeft=\"341\" "
              "ShdDskTop=\"256\" ShdDskStatus=\"0\" AVCallConfig=\"\"/>");

    s.PARLOGON = tpNoAutLogon;
    s.Vibrazione = false;
    s.Main = {-20, 35, wsMinimized};
    s.ShdDsk.Status = wsMaximized;
    // Quotes of both kinds, an entity already in the text, a non-ASCII letter, CR, LF and a tab:
    // the round trip below must give all of them back unchanged.
    s.AVCallConfig = "<cfg a=\"1\" b='2'>&amp; è\r\n\tend</cfg>";
    const QString text = ProgramSettingToXML(s);
    // Only the head is compared; the negative left survives and MainStatus 1 is the minimized
    // state.
    EXPECT_TRUE(text.startsWith("<Tavelo PARLOGON=\"2\" Vibrazione=\"0\" MainLeft=\"-20\" MainTop=\"35\" MainStatus=\"1\" "))
        << text.toStdString();
    TProgramSetting back;
    ProgramSettingFromXML(text, back, Area);
    EXPECT_EQ(back.PARLOGON, tpNoAutLogon);
    EXPECT_FALSE(back.Vibrazione);
    EXPECT_EQ(back.Main.Left, -20);
    EXPECT_EQ(back.Main.Top, 35);
    EXPECT_EQ(back.Main.Status, wsMinimized);
    EXPECT_EQ(back.ShdDsk.Status, wsMaximized);
    EXPECT_EQ(back.AVCallConfig, s.AVCallConfig);
}

TEST(ProgramSetting, OddTextsKeepTheirFieldsDefaults)
{
    // What the cases show: a value out of range or not a whole number (PARLOGON 7 or -1,
    // MainStatus 5 or "x", MessagesLeft "1.5") keeps that field's default; a space before a number
    // is accepted; Vibrazione reads "0" and "FALSE" as false, "true" as true and "no" as the
    // default; the root's name is not checked; text that is not well-formed XML gives every
    // default even when its attributes could be read.
    const struct
    {
        const char *Text;
        int ParLogOn;
        bool Vibrazione;
        int MainLeft, MainStatus, MessagesLeft;
        const char *AVCallConfig;
    } cases[] = {
        {"<Tavelo PARLOGON=\"7\"/>", 0, true, 0, 0, 512, ""},
        {"<Tavelo PARLOGON=\"1\" MainStatus=\"2\"/>", 1, true, 0, 2, 512, ""},
        {"<Tavelo MainStatus=\"5\"/>", 0, true, 0, 0, 512, ""},
        {"<Tavelo MainStatus=\"x\" MainLeft=\" 12\"/>", 0, true, 12, 0, 512, ""},
        {"<Tavelo Vibrazione=\"0\"/>", 0, false, 0, 0, 512, ""},
        {"<Tavelo Vibrazione=\"true\"/>", 0, true, 0, 0, 512, ""},
        {"<Tavelo Vibrazione=\"FALSE\"/>", 0, false, 0, 0, 512, ""},
        {"<Tavelo Vibrazione=\"no\"/>", 0, true, 0, 0, 512, ""},
        {"<Tavelo Vibrazione=\"2\"/>", 0, true, 0, 0, 512, ""},
        {"<Altro PARLOGON=\"2\" MessagesLeft=\"7\" AVCallConfig=\"x&amp;y\"/>", 2, true, 0, 0, 7, "x&y"},
        {"<Tavelo PARLOGON=\"2\" MessagesLeft=\"7\"", 0, true, 0, 0, 512, ""}, // malformed: all defaults
        {"  \r\n ", 0, true, 0, 0, 512, ""},
        {"<Tavelo MessagesLeft=\"1.5\" PARLOGON=\"-1\"/>", 0, true, 0, 0, 512, ""},
    };
    for (const auto &c : cases) {
        TProgramSetting s;
        // The record starts with tPLoginQuery and "stale", yet absent attributes come back as 0
        // and "", so reading resets every field to its default first rather than keeping what was
        // there.
        s.PARLOGON = tPLoginQuery;
        s.AVCallConfig = "stale";
        ProgramSettingFromXML(QString::fromUtf8(c.Text), s, Area);
        EXPECT_EQ(int(s.PARLOGON), c.ParLogOn) << c.Text;
        EXPECT_EQ(s.Vibrazione, c.Vibrazione) << c.Text;
        EXPECT_EQ(s.Main.Left, c.MainLeft) << c.Text;
        EXPECT_EQ(int(s.Main.Status), c.MainStatus) << c.Text;
        EXPECT_EQ(s.Messages.Left, c.MessagesLeft) << c.Text;
        // WrkSpc.Top appears in none of the texts, so it must always hold its default 192.
        EXPECT_EQ(s.WrkSpc.Top, 192) << c.Text;
        EXPECT_EQ(s.AVCallConfig, QString::fromUtf8(c.AVCallConfig)) << c.Text;
    }
}

TEST(ProgramSetting, SettersKeepOnlyOrdinalsOfTheirEnumerations)
{
    TProgramSetting s;
    // The out-of-range values come first and leave the default in place; 2, 1 and 0 then each
    // replace the previous value.
    for (int v : {-1, 3, 255, 2, 1, 0}) {
        const TStartParamet before = s.PARLOGON;
        s.SetParLogOn(v);
        EXPECT_EQ(int(s.PARLOGON), v >= 0 && v <= 2 ? v : int(before)) << v;
    }
    TFormPosition p;
    p.SetStatusText(2);
    EXPECT_EQ(p.Status, wsMaximized);
    // 3 is outside the status ordinals, so the maximized state set just before stays.
    p.SetStatusText(3);
    EXPECT_EQ(p.Status, wsMaximized);
    p.SetStatus(wsMinimized);
    EXPECT_EQ(p.Status, wsMinimized);
    // PositionOf maps a window class name to its position field; "TWinMainTavelo" and the
    // lower-case "twinmain" both give nullptr.
    EXPECT_EQ(s.PositionOf("TWinWorkSpace"), &s.WrkSpc);
    EXPECT_EQ(s.PositionOf("TWinSharedDesktop"), &s.ShdDsk);
    EXPECT_EQ(s.PositionOf("TWinMainTavelo"), nullptr);
    EXPECT_EQ(s.PositionOf("twinmain"), nullptr);
}

// ---- formats ----

TEST(ProgramFormats, FixedSeparatorsAndItalianMonths)
{
    const TProgramFormats &f = ProgramFormats();
    EXPECT_EQ(f.DecimalSeparator, '.');
    EXPECT_EQ(f.ThousandSeparator, ' ');
    EXPECT_EQ(f.ShortDateFormat, "DD/MM/YYYY");
    EXPECT_EQ(f.TwoDigitYearCenturyWindow, 50);
    ASSERT_EQ(f.ShortMonthNames.size(), 12);
    EXPECT_EQ(f.ShortMonthNames.join(","), "Gen,Feb,Mar,Apr,Mag,Giu,Lug,Ago,Set,Ott,Nov,Dic");
    // LongMonthNames counts from 0, so index 8 is the ninth month.
    EXPECT_EQ(f.LongMonthNames[8], "Settembre");
    // PadString fills on the right with the given character and cuts a longer text to the length;
    // length 0 gives an empty string.
    EXPECT_EQ(PadString("ab", 4, '*'), "ab**");
    EXPECT_EQ(PadString("abcdef", 3, ' '), "abc");
    EXPECT_EQ(PadString("abc", 0, ' '), "");
}

// ---- page addresses ----

TEST(PageAddress, EncodingOfTheWindows1252Bytes)
{
    const struct
    {
        QString Text, Encoded;
    } cases[] = {
        {"C:\\Programmi\\Tavelo\\", "C%3A%5CProgrammi%5CTavelo%5C"},
        {"mario.rossi@example.it", "mario.rossi@example.it"},
        {"a b+c&d=e", "a+b%2Bc%26d%3De"},
        {"!$'()*-._~", "!$'()*-._%7E"},
        {"/opt/tavelo/", "%2Fopt%2Ftavelo%2F"},
        {QString::fromUtf8("però €"), "per%F2+%80"},
        {QString::fromUtf8("中"), "%3F"},
        {"5.05", "5.05"},
    };
    // The text is first turned into Windows-1252 bytes, each then percent-encoded unless it is a
    // letter, a digit or one of !$'()*-._@; a space becomes '+', '~' is encoded, and a character
    // with no byte in that code page turns into '?', which then encodes as %3F.
    for (const auto &c : cases)
        EXPECT_EQ(UrlEncodeText(c.Text), c.Encoded) << c.Text.toStdString();
}

TEST(PageAddress, BuiltWithThePlaceholdersAndTheExtraQueryBeforeTheFolder)
{
    const QString tail = "?QS_PROGRAM_NAME=$QS_PROGRAM_NAME$&QS_VERSIONE=$QS_VERSIONE$&QS_VERSIONESTR=$QS_VERSIONESTR$"
                         "&QS_NOMEUTENTE=$QS_NOMEUTENTE$";
    const struct
    {
        QString Page, Extra, Expected;
    } cases[] = {
        {"CLNT_LNK_NET/LNK_HOW", "", "http://h/Tavelo_SERVER.dll/CLNT_LNK_NET/LNK_HOW" + tail + "&QS_DIRPROGRAMMA=$QS_DIRPROGRAMMA$"},
        {" /CLNT_LNK_NET/LNK_REGISTRAZIONE ", "x=1",
         "http://h/Tavelo_SERVER.dll/CLNT_LNK_NET/LNK_REGISTRAZIONE" + tail + "&x=1&QS_DIRPROGRAMMA=$QS_DIRPROGRAMMA$"},
        {"", " &x=1", "http://h/Tavelo_SERVER.dll" + tail + "&x=1&QS_DIRPROGRAMMA=$QS_DIRPROGRAMMA$"},
    };
    // The page is trimmed and set after "/Tavelo_SERVER.dll" with one slash even when it starts
    // with one, and an empty page adds no slash; Extra is trimmed and joined with exactly one '&'
    // (" &x=1" gives "&x=1"), and the folder placeholder always comes last.
    for (const auto &c : cases)
        EXPECT_EQ(ServerPageUrl("http://h", c.Page, c.Extra), c.Expected) << c.Page.toStdString();

    // Placeholders match without letter case and every occurrence is replaced; the user name and
    // folder are encoded as by UrlEncodeText, so the space becomes '+', while the program name and
    // version texts are fixed.
    EXPECT_EQ(ExpandUrlPlaceholders("x?a=$qs_program_name$&b=$QS_VERSIONE$&c=$Qs_VersioneStr$&d=$QS_NOMEUTENTE$&e=$QS_DIRPROGRAMMA$&f=$QS_NOMEUTENTE$",
                                    "anna bianchi@x.it", "C:\\Programmi\\Tavelo\\"),
              "x?a=Tavelo&b=5.05&c=5.00e&d=anna+bianchi@x.it&e=C%3A%5CProgrammi%5CTavelo%5C&f=anna+bianchi@x.it");
}

TEST(PageAddress, OnlyWebAddressesOpen)
{
    const struct
    {
        const char *Url;
        bool Web;
    } cases[] = {
        {"http://127.0.0.1:17080/x", true}, {"HTTPS://example.org/a?b=$c$", true}, {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},     {"ftp://example.org/", false},        {"", false},
        {"/Tavelo_SERVER.dll/x", false},    {"http:///nohost", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(IsWebUrl(c.Url), c.Web) << c.Url;
}

// ---- the module ----

TEST(DMPrg, SoundsBesideTheProgramElseInTheInstalledDataFolder)
{
    TTempRegistry reg;
    const QString root = reg.Dir.path();
    // An ASSERT failure inside the lambda returns only from the lambda, so the test would go on
    // without that file.
    const auto put = [&](const QString &Rel) {
        QDir().mkpath(QFileInfo(root + "/" + Rel).absolutePath());
        QFile f(root + "/" + Rel);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    };
    // A build tree: the sounds beside the program.
    put("build/bin/tavelo");
    put("build/bin/Chat.wav");
    // An installation: the programs in bin, the sounds in share/tavelo.
    put("usr/bin/tavelo");
    put("usr/share/tavelo/Chat.wav");
    // Both: the folder beside the program wins.
    put("both/bin/Chat.wav");
    put("both/share/tavelo/Chat.wav");
    // No sounds anywhere, and a share/tavelo without sounds: the program folder.
    put("none/bin/tavelo");
    put("empty/share/tavelo/README");
    const struct
    {
        const char *Program, *Data;
    } cases[] = {
        {"build/bin/tavelo", "build/bin/"},
        {"usr/bin/tavelo", "usr/share/tavelo/"},
        {"both/bin/tavelo", "both/bin/"},
        {"none/bin/tavelo", "none/bin/"},
        {"empty/bin/tavelo", "empty/bin/"},
    };
    for (const auto &c : cases) {
        // The data folder is the program's own folder when Chat.wav is there, else share/tavelo
        // beside the bin folder when Chat.wav is there, else the program's folder again; both
        // folders end with '/', and the program file itself need not exist, as the "empty" case
        // shows.
        DMProgrammaStartup(root + "/" + c.Program);
        EXPECT_EQ(DirDatiProgramma(), root + "/" + c.Data) << c.Program;
        EXPECT_EQ(DirProgramma(), QFileInfo(root + "/" + c.Program).absolutePath() + "/") << c.Program;
    }
}

TEST(DMPrg, FirstStartOnAnEmptyRegistry)
{
    TTempRegistry reg;
    TWorld world;
    // Startup already writes the program folder and "VersioneRegistry" 5.00 under the parent key,
    // before any module exists.
    DMProgrammaStartup(reg.Dir.path() + "/prog/tavelo");
    EXPECT_EQ(DirProgramma(), reg.Dir.path() + "/prog/");
    EXPECT_EQ(Stored("DirProgramma"), DirProgramma());
    EXPECT_EQ(RegistryReadString(HKEY_CURRENT_USER, "\\SOFTWARE\\QUISMA\\Tavelo", "VersioneRegistry"), "5.00");

    {
        // With no version stored under the key's unnamed value, Create reports one change from ""
        // to the full version text and writes that text as the unnamed value.
        auto prg = TDMPrg::Create<TTestPrg>(&world);
        ASSERT_EQ(prg->Versions.size(), 1u);
        EXPECT_EQ(prg->Versions[0].first, "");
        EXPECT_EQ(prg->Versions[0].second, "Tavelo vers.5.00e");
        EXPECT_TRUE(prg->FirstRunOfVersion());
        EXPECT_EQ(Stored(""), "Tavelo vers.5.00e");
        EXPECT_EQ(Stored("DirDefault"), DirDatiUtente());
        EXPECT_EQ(Stored("URLServerTVLO"), DefaultURLServerTVLO);
        // A first start writes no Parameters; the settings in use are the defaults.
        EXPECT_FALSE(RegistryStore::ValueExists(HKEY_CURRENT_USER, Key, "Parameters"));
        EXPECT_EQ(prg->Settings().Messages.Left, 512);
        EXPECT_NE(prg->PrivateMessage(), 0);
        // The private message is the one registered under that name, so registering the same name
        // again yields the same number.
        EXPECT_EQ(prg->PrivateMessage(), RegisterProgramMessage("MSG_PRIVATOTavelo"));
        EXPECT_FALSE(prg->IsBusy());
        prg->DataModuleDestroy();
        EXPECT_EQ(prg->DoneCalls, 1);
    }

    // The next start finds its version; stored settings are read; kept values stay.
    const QString calls = reg.Dir.path() + "/calls/";
    ASSERT_TRUE(RegistryWriteString(HKEY_CURRENT_USER, Key, "DirDefault", calls));
    ASSERT_TRUE(RegistryWriteString(HKEY_CURRENT_USER, Key, "Parameters", "<Tavelo PARLOGON=\"1\" MessagesLeft=\"3\"/>"));
    // The unnamed value now holds the current version, so this Create reports no change and
    // FirstRunOfVersion is false; PARLOGON 1 is read as tPLoginQuery and MessagesLeft 3 replaces
    // the default.
    auto prg = TDMPrg::Create<TTestPrg>(&world);
    EXPECT_TRUE(prg->Versions.empty());
    EXPECT_FALSE(prg->FirstRunOfVersion());
    EXPECT_EQ(prg->Settings().PARLOGON, tPLoginQuery);
    EXPECT_EQ(prg->Settings().Messages.Left, 3);
    QString folder;
    prg->ReadDirDefault(folder);
    EXPECT_EQ(folder, calls);
    EXPECT_FALSE(QFileInfo::exists(calls)); // nothing is made by reading it

    // The default folder of earlier versions, the program's, gives way to the user's data
    // folder, and so does a folder that cannot be made (a file stands in its way); only the
    // first is written back, the user's own choice stays stored.
    QFile blocker(reg.Dir.path() + "/file");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const struct
    {
        QString Stored, Kept;
    } folders[] = {{DirProgramma(), DirDatiUtente()}, {reg.Dir.path() + "/file/calls/", reg.Dir.path() + "/file/calls/"}};
    // Kept is what the registry must hold afterwards: the program folder is rewritten as the user
    // data folder, the blocked folder stays as stored.
    for (const auto &f : folders) {
        ASSERT_TRUE(RegistryWriteString(HKEY_CURRENT_USER, Key, "DirDefault", f.Stored));
        prg->ReadDirDefault(folder);
        EXPECT_EQ(folder, DirDatiUtente()) << f.Stored.toStdString();
        EXPECT_EQ(Stored("DirDefault"), f.Kept) << f.Stored.toStdString();
    }

    // Saving writes the record under the fixed root name.
    prg->SaveParameters(prg->Settings());
    // The PARLOGON 1 read from the registry is what gets saved.
    EXPECT_TRUE(Stored("Parameters").startsWith("<Tavelo PARLOGON=\"1\" Vibrazione=\"-1\" MainLeft=\"0\""));
    prg->DataModuleDestroy();
    // A second DataModuleDestroy does not run Done again.
    prg->DataModuleDestroy();
    EXPECT_EQ(prg->DoneCalls, 1);
}

TEST(DMPrg, ACreateFailureIsShownAndPassedOn)
{
    TTempRegistry reg;
    TWorld world;
    TTestPrg::FailWith = "Errore di prova";
    // Create shows the exception text from Init in an error box and then passes the exception on;
    // FailWith is cleared before the ASSERT that could end the test, so the static cannot reach
    // later tests.
    EXPECT_THROW(TDMPrg::Create<TTestPrg>(&world), Exception);
    TTestPrg::FailWith.clear();
    ASSERT_EQ(world.Boxes.size(), 1u);
    EXPECT_EQ(world.Boxes[0].Text, "Errore di prova");
    EXPECT_EQ(world.Boxes[0].Caption, "ERRORE");
    // The error box is task-modal and topmost, whatever window is in front.
    EXPECT_EQ(world.Boxes[0].Flags, MB_ICONERROR | MB_TASKMODAL | MB_TOPMOST);
}

TEST(DMPrg, CreatesItsPiecesAndFreesThemInOrder)
{
    TTempRegistry reg;
    TWorld world;
    ASSERT_TRUE(RegistryWriteString(HKEY_CURRENT_USER, Key, "URLServerTVLO", "http://127.0.0.1:9"));
    std::vector<QString> freed;
    QObject *sourceMenu = nullptr;
    QString baseUrl;
    TAppInfoTVLO_OLD app;
    ITvlEventHandler *events = nullptr;

    TDMPrg prg(&world);
    // Parts holds the factories DataModuleCreate calls; each is replaced before DataModuleCreate,
    // so the test records what it is given and returns pieces that log their destruction.
    prg.Parts.CreateTrayIcon = [&](TDMPrg &, QObject *Menu) {
        sourceMenu = Menu;
        return std::make_unique<TLoggedObject>("tray", &freed);
    };
    prg.Parts.CreateSession = [&](TDMPrg &, const QString &Url, const TAppInfoTVLO_OLD &App, ITvlEventHandler *E) {
        baseUrl = Url;
        app = App;
        events = E;
        return std::make_unique<TFakeSession>(Url, "u", &freed);
    };
    prg.Parts.CreateHintManager = [&](TDMPrg &) { return std::make_unique<TLoggedObject>("hints", &freed); };
    prg.DataModuleCreate();

    // The tray icon gets the window side's tray menu; the session gets the server address stored
    // in the registry, the program's type and versions, and the window side's event handler.
    EXPECT_EQ(sourceMenu, &world.Menu);
    // The module leaves the window's own menu alone: the tray icon clears it once it has an icon.
    EXPECT_EQ(world.PopupCleared, 0);
    EXPECT_EQ(baseUrl, "http://127.0.0.1:9");
    EXPECT_EQ(app.AppType, apTavelo);
    EXPECT_DOUBLE_EQ(app.Version, 5.05);
    EXPECT_EQ(app.VersionStr, "5.00e");
    EXPECT_EQ(events, world.EventHandler());
    ASSERT_NE(prg.Session(), nullptr);
    EXPECT_NE(prg.TrayIcon(), nullptr);
    EXPECT_NE(prg.HintManager(), nullptr);
    prg.RefreshMain();
    EXPECT_EQ(world.Refreshes, 1);

    prg.DataModuleDestroy();
    // DataModuleDestroy frees the session first, then the tray icon, then the hint manager, and
    // leaves Session() null.
    EXPECT_EQ(freed, (std::vector<QString>{"session", "tray", "hints"}));
    EXPECT_EQ(prg.Session(), nullptr);
}

TEST(DMPrg, MessageBoxHidesTheWaitWindowAndGivesTheFocusBackWhileItLives)
{
    TTempRegistry reg;
    TWorld world;
    TDMPrg prg(&world);

    // edit has no parent, so the test alone decides when it goes; the second box deletes it while
    // up.
    auto *edit = new QObject;
    edit->setObjectName("edit");
    world.Focus = edit;
    world.BoxResult = IDNO;
    EXPECT_EQ(prg.ShowMessageBox("Eliminare?", "ATTENZIONE", MB_YESNO | MB_ICONWARNING), IDNO);
    // ShowMessageBox adds the same two bits to whatever flags the caller passes and returns the
    // box result unchanged.
    EXPECT_EQ(world.Boxes[0].Flags, MB_YESNO | MB_ICONWARNING | 0x2000u | 0x40000u);
    // The wait window goes before the box and the focus comes back after it.
    EXPECT_EQ(world.Calls, (std::vector<QString>{"hide wait", "box", "focus edit"}));

    // The focus window closes while the box is up: nothing is given the focus.
    world.Calls.clear();
    world.DuringBox = [&] { delete edit; };
    prg.ShowMessageBox("x", "ATTENZIONE", MB_OK);
    // With the focus window gone by the time the box closes, no RestoreFocus call is made at all.
    EXPECT_EQ(world.Calls, (std::vector<QString>{"hide wait", "box"}));
}

TEST(DMPrg, ServerPagesOpenWithTheSessionsAddressAndUser)
{
    TTempRegistry reg;
    TWorld world;
    // A folder name with a space, so the encoded folder below shows it as '+'.
    DMProgrammaStartup("/opt/tavelo bin/tavelo");
    TDMPrg prg(&world);
    prg.Parts.CreateSession = [](TDMPrg &, const QString &Url, const TAppInfoTVLO_OLD &, ITvlEventHandler *) {
        return std::make_unique<TFakeSession>(Url, QString::fromUtf8("josé@x.it"), nullptr);
    };
    // No URLServerTVLO is stored in this fresh registry, so the session's address is the module's
    // default, which the page address below starts with.
    prg.DataModuleCreate();

    prg.OpenServerPage("CLNT_LNK_NET/LNK_HOW", "");
    ASSERT_EQ(world.Opened.size(), 1);
    // The address comes from the session's BaseURL, the user from its UserName with "josé" encoded
    // as one code-page byte, and the folder from startup.
    EXPECT_EQ(world.Opened[0], "http://127.0.0.1:17080/Tavelo_SERVER.dll/CLNT_LNK_NET/LNK_HOW?QS_PROGRAM_NAME=Tavelo"
                               "&QS_VERSIONE=5.05&QS_VERSIONESTR=5.00e&QS_NOMEUTENTE=jos%E9@x.it"
                               "&QS_DIRPROGRAMMA=%2Fopt%2Ftavelo+bin%2F");
    EXPECT_TRUE(world.Boxes.empty());

    // A browser that cannot start.
    world.OpenResult = false;
    // OpenBrowser expands placeholders before handing the address on, and a false return from the
    // opener brings up the error box.
    prg.OpenBrowser("http://example.org/$QS_PROGRAM_NAME$");
    EXPECT_EQ(world.Opened.last(), "http://example.org/Tavelo");
    ASSERT_EQ(world.Boxes.size(), 1u);
    EXPECT_EQ(world.Boxes[0].Text, "ATTENZIONE! Non riesco ad avviare un BROWSER per Internet.");
    EXPECT_EQ(world.Boxes[0].Caption, "ERRORE");
    EXPECT_EQ(world.Boxes[0].Flags & MB_ICONMASK, MB_ICONERROR);
}

TEST(DMPrg, StartParametersChangeOnlyThroughOK)
{
    TTempRegistry reg;
    TWorld world;
    TDMPrg prg(&world);
    int visible = -1, readOnly = -1, shownLogOn = -1;
    bool ok = true;
    int chosen = 2;
    // The hook plays the options dialog: it records what it is shown and, when ok is true, sets
    // LogOn to chosen, returning ok as the dialog's OK or Cancel.
    prg.Parts.ExecuteOptions = [&](QWidget *, QString &Nick, int &LogOn, int &Status, int Visible, int ReadOnly) {
        visible = Visible;
        readOnly = ReadOnly;
        shownLogOn = LogOn;
        EXPECT_TRUE(Nick.isEmpty());
        EXPECT_EQ(Status, 0);
        if (ok)
            LogOn = chosen;
        return ok;
    };
    prg.DataModuleCreate();

    // Visible 2 and ReadOnly 0 are what the module passes and the current PARLOGON, 0 by default,
    // is shown; the chosen 2 is stored, saved and confirmed with an information box.
    EXPECT_TRUE(prg.ModifyStartParameters());
    EXPECT_EQ(visible, 2);
    EXPECT_EQ(readOnly, 0);
    EXPECT_EQ(shownLogOn, 0);
    EXPECT_EQ(prg.Settings().PARLOGON, tpNoAutLogon);
    EXPECT_TRUE(Stored("Parameters").startsWith("<Tavelo PARLOGON=\"2\""));
    ASSERT_EQ(world.Boxes.size(), 1u);
    EXPECT_EQ(world.Boxes[0].Text, "Parametri di avvio modificati con successo");
    EXPECT_EQ(world.Boxes[0].Caption, "ATTENZIONE");
    EXPECT_EQ(world.Boxes[0].Flags & MB_ICONMASK, MB_ICONINFORMATION);

    // The same value again: no save, no message.
    ASSERT_TRUE(RegistryWriteString(HKEY_CURRENT_USER, Key, "Parameters", "marker"));
    // Choosing the value already set counts as success but saves nothing: the marker stays and no
    // box appears.
    EXPECT_TRUE(prg.ModifyStartParameters());
    EXPECT_EQ(Stored("Parameters"), "marker");
    EXPECT_EQ(world.Boxes.size(), 1u);

    ok = false;
    // A cancelled dialog returns false and leaves the setting and the boxes as they were.
    EXPECT_FALSE(prg.ModifyStartParameters());
    EXPECT_EQ(prg.Settings().PARLOGON, tpNoAutLogon);
    EXPECT_EQ(world.Boxes.size(), 1u);
}
