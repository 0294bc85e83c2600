// The INI-file registry on temporary folders: where the files go, names in any letter case,
// the default value, odd names, and writes that the file does not take.
#include "TestSupport.h"
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "RegistryStore.h"


namespace {


QString FileText(const QString &Path)
{
    QFile f(Path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

const QString Key = QStringLiteral("\\SOFTWARE\\QUISMA\\Tavelo\\5.00");

} // namespace

TEST(RegistryStore, RootsLiveInTheirXdgFoldersUnderTheSystemsKeyPaths)
{
    TTempRegistry reg(true);
    EXPECT_EQ(RegistryStore::FileName(HKEY_CURRENT_USER), reg.Path("home/QUISMA/HKEY_CURRENT_USER.ini"));
    // The first folder of XDG_CONFIG_DIRS holds the machine's file.
    EXPECT_EQ(RegistryStore::FileName(HKEY_LOCAL_MACHINE), reg.Path("machine/QUISMA/HKEY_LOCAL_MACHINE.ini"));

    ASSERT_TRUE(RegistryStore::WriteString(HKEY_CURRENT_USER, Key, "DirDefault", "/opt/tavelo/"));
    ASSERT_TRUE(RegistryStore::WriteString(HKEY_LOCAL_MACHINE, "\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\TAVELO",
                                           QString(), "/opt/tavelo/tavelo"));
    const QString user = FileText(reg.Path("home/QUISMA/HKEY_CURRENT_USER.ini"));
    EXPECT_TRUE(user.contains("[SOFTWARE]")) << user.toStdString();
    EXPECT_TRUE(user.contains("QUISMA\\Tavelo\\5.00\\DirDefault=/opt/tavelo/")) << user.toStdString();
    const QString machine = FileText(reg.Path("machine/QUISMA/HKEY_LOCAL_MACHINE.ini"));
    EXPECT_TRUE(machine.contains("Microsoft\\Windows\\CurrentVersion\\App%20Paths\\TAVELO\\"))
        << machine.toStdString();
    EXPECT_FALSE(QFile::exists(reg.Path("other/QUISMA/HKEY_LOCAL_MACHINE.ini")));

    // Without the variable, the machine's file goes to /etc/xdg.
    qunsetenv("XDG_CONFIG_DIRS");
    EXPECT_EQ(RegistryStore::FileName(HKEY_LOCAL_MACHINE), "/etc/xdg/QUISMA/HKEY_LOCAL_MACHINE.ini");
}

// The user's file holds the integrity key: it is the user's alone, made so and kept so.
TEST(RegistryStore, TheUsersFileIsReadableByTheUserOnly)
{
    TTempRegistry reg(true);
    const QString file = RegistryStore::FileName(HKEY_CURRENT_USER);
    const QFileDevice::Permissions owner = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::ReadOther;
    ASSERT_TRUE(RegistryStore::WriteString(HKEY_CURRENT_USER, Key, "ChiaveIntegrita", "00112233445566778899AABBCCDDEEFF"));
    EXPECT_EQ(QFile::permissions(file) & (owner | others), owner);
    // A file that an earlier version left open to others is closed at the next write.
    ASSERT_TRUE(QFile::setPermissions(file, owner | others));
    ASSERT_TRUE(RegistryStore::WriteString(HKEY_CURRENT_USER, Key, "LogOnInfo", "anna@tavelo.test"));
    EXPECT_EQ(QFile::permissions(file) & (owner | others), owner);
    QString value;
    EXPECT_TRUE(RegistryStore::ReadString(HKEY_CURRENT_USER, Key, "ChiaveIntegrita", value));
    EXPECT_EQ(value, "00112233445566778899AABBCCDDEEFF");
}

TEST(RegistryStore, KeyAndValueNamesMatchInAnyLetterCase)
{
    TTempRegistry reg(true);
    ASSERT_TRUE(RegistryStore::WriteString(HKEY_CURRENT_USER, "\\SOFTWARE\\QUISMA\\Tavelo", "VersioneRegistry", "5.00"));
    const struct
    {
        const char *Key;
        const char *Name;
    } spellings[] = {
        {"\\SOFTWARE\\QUISMA\\Tavelo", "VersioneRegistry"},
        {"\\Software\\Quisma\\tavelo", "versioneregistry"},
        {"SOFTWARE\\QUISMA\\TAVELO\\", "VERSIONEREGISTRY"},
        {"\\\\software\\\\quisma\\tavelo", "VersioneREGISTRY"},
    };
    for (const auto &s : spellings) {
        QString v;
        EXPECT_TRUE(RegistryStore::ReadString(HKEY_CURRENT_USER, s.Key, s.Name, v)) << s.Key << " " << s.Name;
        EXPECT_EQ(v, "5.00") << s.Key;
    }

    // A write under another spelling replaces the value and keeps the first spelling.
    ASSERT_TRUE(RegistryStore::WriteString(HKEY_CURRENT_USER, "\\software\\quisma\\TAVELO", "VERSIONEREGISTRY", "6.00"));
    EXPECT_EQ(RegistryStore::ValueNames(HKEY_CURRENT_USER, "\\SOFTWARE\\QUISMA\\Tavelo"), QStringList{"VersioneRegistry"});
    EXPECT_EQ(RegistryStore::SubKeyNames(HKEY_CURRENT_USER, "\\"), QStringList{"SOFTWARE"});
    QString v;
    EXPECT_TRUE(RegistryStore::ReadString(HKEY_CURRENT_USER, "\\SOFTWARE\\QUISMA\\Tavelo", "VersioneRegistry", v));
    EXPECT_EQ(v, "6.00");
    // The other root is another file.
    EXPECT_FALSE(RegistryStore::ReadString(HKEY_LOCAL_MACHINE, "\\SOFTWARE\\QUISMA\\Tavelo", "VersioneRegistry", v));
}

TEST(RegistryStore, DefaultValueAndOddNamesStayApart)
{
    TTempRegistry reg(true);
    const struct
    {
        const char *Name;
        const char *Value;
    } values[] = {
        {"", "the default"},         {"@", "at sign"},           {"a/b", "slash"},
        {"a\\b", "backslash"},       {"100%", "percent"},        {"%2F", "escaped look-alike"},
        {"LOCAL SHARE", "blank"},    {"è", "accented"},          {"v", "a, b; \"c\"\r\n=d"},
        {"@Variant(1)", "@Variant(0)"},
    };
    for (const auto &v : values)
        ASSERT_TRUE(RegistryStore::WriteString(HKEY_CURRENT_USER, Key, QString::fromUtf8(v.Name), QString::fromUtf8(v.Value)))
            << v.Name;
    for (const auto &v : values) {
        QString read;
        EXPECT_TRUE(RegistryStore::ReadString(HKEY_CURRENT_USER, Key, QString::fromUtf8(v.Name), read)) << v.Name;
        EXPECT_EQ(read, QString::fromUtf8(v.Value)) << v.Name;
    }
    QStringList names = RegistryStore::ValueNames(HKEY_CURRENT_USER, Key);
    names.sort();
    QStringList expected;
    for (const auto &v : values)
        expected << QString::fromUtf8(v.Name);
    expected.sort();
    EXPECT_EQ(names, expected);

    // Missing keys and values read as missing; a key exists while it holds something.
    QString read = "unchanged";
    EXPECT_FALSE(RegistryStore::ReadString(HKEY_CURRENT_USER, Key, "nothing", read));
    EXPECT_FALSE(RegistryStore::ReadString(HKEY_CURRENT_USER, "\\SOFTWARE\\Nobody", "", read));
    EXPECT_EQ(read, "unchanged");
    EXPECT_TRUE(RegistryStore::KeyExists(HKEY_CURRENT_USER, "\\software\\quisma"));
    EXPECT_FALSE(RegistryStore::KeyExists(HKEY_CURRENT_USER, "\\SOFTWARE\\Nobody"));
}

TEST(RegistryStore, AWriteTheFileDoesNotTakeFailsAndLeavesNothingThatReadsAsWritten)
{
    TTempRegistry reg(true);
    // A directory standing where the machine's file should be.
    ASSERT_TRUE(QDir().mkpath(reg.Path("machine/QUISMA/HKEY_LOCAL_MACHINE.ini")));
    EXPECT_FALSE(RegistryStore::WriteString(HKEY_LOCAL_MACHINE, "\\SOFTWARE\\X", "v", "1"));
    QString v;
    EXPECT_FALSE(RegistryStore::ReadString(HKEY_LOCAL_MACHINE, "\\SOFTWARE\\X", "v", v));
    EXPECT_FALSE(QFile::exists(reg.Path("other/QUISMA/HKEY_LOCAL_MACHINE.ini")));

    // Once the path is free again, the next write lands alone.
    ASSERT_TRUE(QDir(reg.Path("machine/QUISMA/HKEY_LOCAL_MACHINE.ini")).removeRecursively());
    EXPECT_TRUE(RegistryStore::WriteString(HKEY_LOCAL_MACHINE, "\\SOFTWARE\\X", "w", "2"));
    EXPECT_FALSE(RegistryStore::ReadString(HKEY_LOCAL_MACHINE, "\\SOFTWARE\\X", "v", v));
    EXPECT_EQ(RegistryStore::ValueNames(HKEY_LOCAL_MACHINE, "\\SOFTWARE\\X"), QStringList{"w"});

    // The folder of the file cannot be made: a plain file stands where it should be.
    ASSERT_TRUE(QDir().mkpath(reg.Path("home")));
    QFile blocker(reg.Path("home/QUISMA"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_FALSE(RegistryStore::WriteString(HKEY_CURRENT_USER, Key, "v", "1"));
}

TEST(RegistryStore, AFileWithoutWriteRightKeepsItsValuesInThisProcess)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "the super-user writes every file";
    TTempRegistry reg(true);
    ASSERT_TRUE(RegistryStore::WriteString(HKEY_LOCAL_MACHINE, "\\SOFTWARE\\X", "v", "old"));
    const QString file = RegistryStore::FileName(HKEY_LOCAL_MACHINE);
    const QString dir = QFileInfo(file).absolutePath();
    QFile::setPermissions(file, QFile::ReadOwner);
    QFile::setPermissions(dir, QFile::ReadOwner | QFile::ExeOwner);
    EXPECT_FALSE(RegistryStore::WriteString(HKEY_LOCAL_MACHINE, "\\SOFTWARE\\X", "v", "new"));
    EXPECT_FALSE(RegistryStore::WriteString(HKEY_LOCAL_MACHINE, "\\SOFTWARE\\X", "added", "new"));
    QString v;
    EXPECT_TRUE(RegistryStore::ReadString(HKEY_LOCAL_MACHINE, "\\SOFTWARE\\X", "v", v));
    EXPECT_EQ(v, "old");
    EXPECT_FALSE(RegistryStore::ReadString(HKEY_LOCAL_MACHINE, "\\SOFTWARE\\X", "added", v));
    QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner);
}

// The file is replaced only when a value changes: writing what it already holds leaves it as
// it is (the same file, not a new copy), and a changed value still reaches it.
TEST(RegistryStore, AValueAsItIsLeavesTheFileUntouched)
{
    TTempRegistry reg(true);
    const QString file = RegistryStore::FileName(HKEY_CURRENT_USER);
    ASSERT_TRUE(RegistryStore::WriteString(HKEY_CURRENT_USER, Key, "LogOnInfo", "anna@tavelo.test"));
    const auto inode = [&] {
        struct stat st{};
        return ::stat(QFile::encodeName(file).constData(), &st) == 0 ? st.st_ino : ino_t(0);
    };
    const auto before = inode();
    EXPECT_TRUE(RegistryStore::WriteString(HKEY_CURRENT_USER, Key, "logoninfo", "anna@tavelo.test"));
    EXPECT_EQ(inode(), before);
    EXPECT_TRUE(RegistryStore::WriteString(HKEY_CURRENT_USER, Key, "LogOnInfo", "bruno@tavelo.test"));
    EXPECT_NE(inode(), before);
    QString v;
    ASSERT_TRUE(RegistryStore::ReadString(HKEY_CURRENT_USER, Key, "LogOnInfo", v));
    EXPECT_EQ(v, QStringLiteral("bruno@tavelo.test"));
    EXPECT_TRUE(FileText(file).contains(QStringLiteral("bruno@tavelo.test")));
}
