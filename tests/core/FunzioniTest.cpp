// The utility routines without windows: address pieces, flag words, placing, paths, the work
// area, the registry readers and writers, and the start-up entries on a temporary registry and
// program folder.
#include "TestSupport.h"
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "Funzioni.h"
#include "MessageBox.h"
#include "RegistryDefault.h"
#include "WorkArea.h"


namespace {


// One message box as the presenter received it.
struct TBox
{
    QString Text, Caption;
    unsigned Flags;
};

// Installs itself when constructed and puts back the previous presenter when destroyed, so it
// captures only the boxes shown inside its scope. Every box is answered with IDOK, so code waiting
// on a choice takes that path.
class TRecordingPresenter : public IMessageBoxPresenter
{
public:
    TRecordingPresenter() { FPrevious = SetMessageBoxPresenter(this); }
    ~TRecordingPresenter() override { SetMessageBoxPresenter(FPrevious); }
    int ShowMessage(const QString &Text, const QString &Caption, unsigned Flags) override
    {
        Boxes.push_back({Text, Caption, Flags});
        return IDOK;
    }
    std::vector<TBox> Boxes;

private:
    IMessageBoxPresenter *FPrevious;
};

// Installed and restored like the presenter. When FKnown is false, QueryWorkArea leaves the
// caller's rect untouched and reports failure, which lets the test see GetWorkArea fall back to
// ScreenSize.
class TFixedWorkArea : public IWorkArea
{
public:
    TFixedWorkArea(bool Known, QRect Area, QSize Screen) : FKnown(Known), FArea(Area), FScreen(Screen)
    {
        FPrevious = SetWorkArea(this);
    }
    ~TFixedWorkArea() override { SetWorkArea(FPrevious); }
    bool QueryWorkArea(QRect &Rect) override
    {
        if (FKnown)
            Rect = FArea;
        return FKnown;
    }
    QSize ScreenSize() override { return FScreen; }

private:
    bool FKnown;
    QRect FArea;
    QSize FScreen;
    IWorkArea *FPrevious;
};

// Creates the parent folders and writes one byte. An ASSERT failure here ends only this helper,
// not the calling test.
void Touch(const QString &Path)
{
    QDir().mkpath(QFileInfo(Path).absolutePath());
    QFile f(Path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << Path.toStdString();
    f.write("x");
}

QString Read(TRegistryRoot Root, const QString &Key, const QString &Name)
{
    return RegistryReadString(Root, Key, Name);
}

// The engine's system settings key, checked by several startup tests.
const QString SystemKey = QStringLiteral("\\SOFTWARE\\QUISMA\\DatabaseEngine\\Settings\\SYSTEM\\INIT");

} // namespace

// The rows show PrefixChar trimming the text and adding Ch only when it is not already first.
// Empty or blank text stays empty, for example "x=1" with '&' gives "&x=1".
TEST(Funzioni, AddressPieces)
{
    const struct
    {
        QString Text;
        QChar Ch;
        QString Expected;
    } prefixes[] = {
        {"  page ", '/', "/page"}, {"", '&', ""}, {"   ", '&', ""}, {"&a=1", '&', "&a=1"}, {" /x", '/', "/x"},
        {"x=1", '&', "&x=1"},
    };
    for (const auto &p : prefixes)
        EXPECT_EQ(PrefixChar(p.Text, p.Ch), p.Expected) << p.Text.toStdString();

    // Dollar signs inside the text are dropped before wrapping, so "A$B" gives "$AB$" and an
    // already wrapped name comes back unchanged.
    EXPECT_EQ(DollarPlaceholder("A$B"), "$AB$");
    EXPECT_EQ(DollarPlaceholder("$QS_X$"), "$QS_X$");
    EXPECT_EQ(DollarPlaceholder(""), "$$");
    // The bool picks '?' for the first parameter and '&' for the others, and the value is the
    // name's placeholder.
    EXPECT_EQ(UrlQueryParam("QS_VERSIONE", false), "&QS_VERSIONE=$QS_VERSIONE$");
    EXPECT_EQ(UrlQueryParam("QS_PROGRAM_NAME", true), "?QS_PROGRAM_NAME=$QS_PROGRAM_NAME$");
}

// Bits outside 0..63 read as clear, and writing them leaves the word as it was. Bit 63 is the sign
// bit: setting it on 0 gives the minimum qint64, and clearing it on -1 gives the maximum.
TEST(Funzioni, FlagWordsIgnoreBitsOutsideTheWord)
{
    const struct
    {
        int Bit;
        qint64 Flags;
        bool Set;
    } reads[] = {
        {-1, -1, false}, {64, -1, false}, {1000, -1, false}, {-64, -1, false}, {0, 1, true},
        {40, qint64(1) << 40, true}, {39, qint64(1) << 40, false}, {63, std::numeric_limits<qint64>::min(), true},
    };
    for (const auto &r : reads)
        EXPECT_EQ(IsBitSet(r.Bit, r.Flags), r.Set) << r.Bit;

    const struct
    {
        int Bit;
        bool On;
        qint64 Before, After;
    } writes[] = {
        {-1, true, 5, 5},   {64, true, 5, 5}, {-7, false, 5, 5}, {40, true, 0, qint64(1) << 40},
        {40, false, (qint64(1) << 40) | 3, 3}, {63, true, 0, std::numeric_limits<qint64>::min()},
        {63, false, -1, std::numeric_limits<qint64>::max()}, {0, false, 1, 0},
    };
    for (const auto &w : writes) {
        qint64 flags = w.Before;
        SetBit(w.Bit, w.On, flags);
        EXPECT_EQ(flags, w.After) << w.Bit;
    }
}

// The position is clamped so the form's far edges stay inside the area. For example, {900,700}
// with a 200x100 form in 1024x768 becomes {1024-200, 768-100} = {824,668}. When the form is larger
// than the area on an axis, that coordinate becomes 0.
TEST(Funzioni, PlacingKeepsTheFormInsideTheWorkArea)
{
    const struct
    {
        QPoint Pos;
        QSize Form, Area;
        QPoint Expected;
    } cases[] = {
        {{100, 50}, {200, 100}, {1024, 768}, {100, 50}},
        {{900, 700}, {200, 100}, {1024, 768}, {824, 668}},
        {{50, 50}, {1200, 100}, {1024, 768}, {0, 50}},  // wider than the work area
        {{-30, -5}, {200, 100}, {1024, 768}, {0, 0}},
        {{10, 10}, {200, 900}, {1024, 768}, {10, 0}},
        {{824, 668}, {200, 100}, {1024, 768}, {824, 668}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(PlaceInWorkArea(c.Pos, c.Form, c.Area), c.Expected) << c.Pos.x() << "," << c.Pos.y();
}

// A known work area is returned as is. An unknown one replaces whatever the rect held with the
// screen at origin 0,0.
TEST(Funzioni, WorkAreaFallsBackToTheScreen)
{
    {
        TFixedWorkArea area(true, QRect(0, 30, 1024, 738), QSize(1024, 768));
        QRect r;
        GetWorkArea(r);
        EXPECT_EQ(r, QRect(0, 30, 1024, 738));
    }
    {
        TFixedWorkArea area(false, QRect(), QSize(800, 600));
        QRect r(1, 2, 3, 4);
        GetWorkArea(r);
        EXPECT_EQ(r, QRect(0, 0, 800, 600));
    }
}

// A file directly under the root yields an empty folder. FolderWithoutBackslash drops a trailing
// separator and leaves file paths alone.
TEST(Funzioni, FolderPaths)
{
    const struct
    {
        QString Path, Folder, WithoutSeparator;
    } cases[] = {
        {"/a/b/f.txt", "/a/b", "/a/b/f.txt"},
        {"/a/b/", "/a/b", "/a/b"},
        {"f.txt", "", "f.txt"},
        {"/f.txt", "", "/f.txt"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ExtractFolder(c.Path), c.Folder) << c.Path.toStdString();
        EXPECT_EQ(FolderWithoutBackslash(c.Path), c.WithoutSeparator) << c.Path.toStdString();
    }
    QString folder, name;
    GetProgramPathAndName(folder, name);
    EXPECT_FALSE(folder.endsWith('/'));
    // The name comes back upper-cased, so the comparison with the real executable path is made in
    // lower case.
    EXPECT_EQ(folder + "/" + name.toLower(), QFileInfo(QCoreApplication::applicationFilePath()).absoluteFilePath().toLower());
    EXPECT_EQ(name, name.toUpper());
    EXPECT_TRUE(IsWindowsVersion6OrLater());
}

// RegReadString treats the passed value as a default. An empty default reports false and writes
// nothing. A non-empty default is stored and reported as true, and later reads find the value
// whatever the case of its name.
TEST(RegistryDefault, RegReadStringCreatesAMissingValueFromItsDefault)
{
    TTempRegistry reg;
    const QString key = "\\SOFTWARE\\QUISMA\\Tavelo\\5.00";

    QString value;
    EXPECT_FALSE(RegReadString(HKEY_CURRENT_USER, key, "MAXFILEHANDLES", value));
    EXPECT_TRUE(value.isEmpty());
    EXPECT_FALSE(RegistryStore::ValueExists(HKEY_CURRENT_USER, key, "MAXFILEHANDLES"));

    value = "64";
    EXPECT_TRUE(RegReadString(HKEY_CURRENT_USER, key, "MAXFILEHANDLES", value));
    EXPECT_EQ(Read(HKEY_CURRENT_USER, key, "MAXFILEHANDLES"), "64");
    value = "other default";
    EXPECT_TRUE(RegReadString(HKEY_CURRENT_USER, key, "maxfilehandles", value));
    EXPECT_EQ(value, "64");

    // The limit: 254 characters are read, 255 are neither read nor overwritten.
    const struct
    {
        int Length;
        bool Read;
    } lengths[] = {{254, true}, {255, false}, {4000, false}};
    for (const auto &l : lengths) {
        const QString stored(l.Length, 'x');
        ASSERT_TRUE(RegistryWriteString(HKEY_CURRENT_USER, key, "Parameters", stored));
        // The caller's text is replaced only when the read succeeds. Either way, the stored long
        // value stays as written.
        value = "caller's";
        EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, key, "Parameters", value), l.Read) << l.Length;
        EXPECT_EQ(value, l.Read ? stored : QString("caller's")) << l.Length;
        EXPECT_EQ(RegistryReadString(HKEY_CURRENT_USER, key, "Parameters"), stored) << l.Length;
    }

    // A default that cannot be written gives false.
    ASSERT_TRUE(QDir().mkpath(RegistryStore::FileName(HKEY_LOCAL_MACHINE)));
    // A folder sits where the machine store's file belongs, so every write there fails.
    value = "4096";
    EXPECT_FALSE(RegReadString(HKEY_LOCAL_MACHINE, key, "SHAREDMEMSIZE", value));
    EXPECT_FALSE(RegWriteString(HKEY_LOCAL_MACHINE, key, "SHAREDMEMSIZE", "1"));
    EXPECT_TRUE(RegistryReadString(HKEY_LOCAL_MACHINE, key, "SHAREDMEMSIZE").isEmpty());
}

// On a fresh registry, one startup fills the App Paths entry, where the default value is the
// executable and "Path" is its folder. It also fills the engine settings and the exchange rate,
// with no box shown.
TEST(RegistryDefault, StartupWritesAppPathsEngineSettingsAndRate)
{
    TTempRegistry reg;
    TRecordingPresenter boxes;
    const QString exe = reg.Path("prog/tavelo");
    Touch(exe);

    StartupRegistrySetup(exe);
    const QString appPaths = "\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\TAVELO";
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, appPaths, ""), exe);
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, appPaths, "Path"), reg.Path("prog"));

    // The engine values a fresh setup must leave, keyed by folder and name.
    const struct
    {
        QString Key, Name, Value;
    } engine[] = {
        {SystemKey, "LOCAL SHARE", "TRUE"},
        {SystemKey, "LANGDRIVER", "ANSII850"},
        {SystemKey, "SHAREDMEMSIZE", "4096"},
        {SystemKey, "MAXFILEHANDLES", "64"},
        {"\\SOFTWARE\\QUISMA\\DatabaseEngine\\Settings\\DRIVERS\\PARADOX\\INIT", "LANGDRIVER", "ANSII850"},
        {SystemKey, "DEFAULT DRIVER", "PARADOX"},
        {"\\SOFTWARE\\QUISMA\\DatabaseEngine\\Settings\\DRIVERS\\DBASE\\TABLE CREATE", "LEVEL", "5"},
    };
    for (const auto &e : engine)
        EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, e.Key, e.Name), e.Value) << e.Name.toStdString();
    // With no engine installed, the setup writes no DLLPath.
    EXPECT_TRUE(Read(HKEY_LOCAL_MACHINE, "\\SOFTWARE\\QUISMA\\DatabaseEngine", "DLLPath").isEmpty());

    EXPECT_EQ(Read(HKEY_CURRENT_USER, "\\Software\\QUISMA\\euro", "CambioLiraEuro"), "1936.27");
    EXPECT_DOUBLE_EQ(CambioLiraEuro(), 1936.27);
    EXPECT_TRUE(boxes.Boxes.empty());
}

// Each row starts on its own fresh registry, writes the same text into both numbers and runs the
// setup. A number below the minimum, or text that is not a positive number, is replaced: "100"
// keeps 100 handles but raises the memory size to 4096, and "-5" or "lots" give 4096 and 64. "
// 5000" is read as 5000 and stored without the space.
TEST(RegistryDefault, EngineNumbersKeepTheLargerValue)
{
    const struct
    {
        QString Stored;
        QString MemSize, Handles;
    } memSizes[] = {{"8192", "8192", "8192"},
                    {"100", "4096", "100"},
                    {"lots", "4096", "64"},
                    {"-5", "4096", "64"},
                    {" 5000", "5000", "5000"},
                    {"10", "4096", "64"}};
    for (const auto &m : memSizes) {
        TTempRegistry reg;
        ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, SystemKey, "SHAREDMEMSIZE", m.Stored));
        ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, SystemKey, "MAXFILEHANDLES", m.Stored));
        StartupRegistrySetup(reg.Path("prog/tavelo"));
        EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, SystemKey, "SHAREDMEMSIZE"), m.MemSize) << m.Stored.toStdString();
        EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, SystemKey, "MAXFILEHANDLES"), m.Handles) << m.Stored.toStdString();
    }
}

// Every engine file is created both in the program folder and in an engine folder. The test then
// moves DLLPath and the engine's files to show when the program's own copies gain or lose the "_"
// prefix.
TEST(RegistryDefault, EngineFilesAreRenamedAsTheEngineComesAndGoes)
{
    TTempRegistry reg;
    const QString prog = reg.Path("prog/");
    const QString engine = reg.Path("engine");
    for (const QString &f : DatabaseEngineFiles()) {
        Touch(prog + f);
        Touch(engine + "/" + f);
    }
    const QString exe = prog + "tavelo";

    // The program folder's files, without the executable, sorted so they compare with prefixed().
    auto names = [&] {
        QStringList l = QDir(prog).entryList(QDir::Files);
        l.removeAll("tavelo");
        l.sort();
        return l;
    };
    // The engine's file names, each with "_" in front when Prefix is true, sorted.
    auto prefixed = [](bool Prefix) {
        QStringList l;
        for (const QString &f : DatabaseEngineFiles())
            l << (Prefix ? "_" + f : f);
        l.sort();
        return l;
    };

    // No engine: nothing to rename.
    StartupRegistrySetup(exe);
    EXPECT_EQ(names(), prefixed(false));

    // An engine with one of its files missing counts as not installed.
    QFile::rename(engine + "/idr20009.dll", engine + "/idr20009.bak");
    // DLLPath now names the engine folder, but one file is missing there.
    ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, "\\SOFTWARE\\QUISMA\\DatabaseEngine", "DLLPath", engine));
    StartupRegistrySetup(exe);
    EXPECT_EQ(names(), prefixed(false));

    // Installed: the program's copies step aside; a second start renames nothing.
    QFile::rename(engine + "/idr20009.bak", engine + "/idr20009.dll");
    StartupRegistrySetup(exe);
    EXPECT_EQ(names(), prefixed(true));
    // A second run finds only "_" names and leaves them as they are.
    StartupRegistrySetup(exe);
    EXPECT_EQ(names(), prefixed(true));

    // A plain copy that turns up again is not moved onto the existing "_" copy.
    Touch(prog + "bantam.dll");
    StartupRegistrySetup(exe);
    // Both files stay, so neither copy overwrites the other.
    EXPECT_TRUE(QFile::exists(prog + "bantam.dll"));
    EXPECT_TRUE(QFile::exists(prog + "_bantam.dll"));
    QFile::remove(prog + "bantam.dll");

    // Removed (with a trailing separator or without): the copies come back.
    ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, "\\SOFTWARE\\QUISMA\\DatabaseEngine", "DLLPath", engine + "/"));
    // A trailing separator on DLLPath still finds the engine, so the copies stay prefixed.
    StartupRegistrySetup(exe);
    EXPECT_EQ(names(), prefixed(true));
    // An empty DLLPath means no engine, so the "_" copies get their plain names back.
    ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, "\\SOFTWARE\\QUISMA\\DatabaseEngine", "DLLPath", ""));
    StartupRegistrySetup(exe);
    EXPECT_EQ(names(), prefixed(false));
}

// Three separate registries: a non-numeric rate is rewritten with the default, a user store that
// cannot be written shows one box, and a stored rate under a different name case is read and kept.
TEST(RegistryDefault, ExchangeRateIsReadOrRewritten)
{
    const QString euro = "\\Software\\QUISMA\\euro";
    {
        TTempRegistry reg;
        TRecordingPresenter boxes;
        ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, euro, "CambioLiraEuro", "not a number"));
        StartupRegistrySetup(reg.Path("prog/tavelo"));
        EXPECT_EQ(Read(HKEY_CURRENT_USER, euro, "CambioLiraEuro"), "1936.27");
        EXPECT_TRUE(boxes.Boxes.empty());
    }
    {
        // The user's file cannot be written: the one failure that is shown.
        TTempRegistry reg;
        TRecordingPresenter boxes;
        ASSERT_TRUE(QDir().mkpath(RegistryStore::FileName(HKEY_CURRENT_USER)));
        // A folder occupies the user store's file, so the rate cannot be written.
        StartupRegistrySetup(reg.Path("prog/tavelo"));
        ASSERT_EQ(boxes.Boxes.size(), 1u);
        EXPECT_EQ(boxes.Boxes[0].Text, "Problemi nella registrazione del EURO nel Registry.");
        EXPECT_EQ(boxes.Boxes[0].Caption, "ERRORE");
        // The flags are compared exactly as the setup passes them.
        EXPECT_EQ(boxes.Boxes[0].Flags, 0x2010u);
    }
    {
        TTempRegistry reg;
        ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, euro, "CAMBIOLIRAEURO", "1900.5"));
        StartupRegistrySetup(reg.Path("prog/tavelo"));
        EXPECT_DOUBLE_EQ(CambioLiraEuro(), 1900.5);
        EXPECT_EQ(Read(HKEY_CURRENT_USER, euro, "CambioLiraEuro"), "1900.5");
    }
}
