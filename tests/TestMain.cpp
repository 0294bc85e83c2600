// Test entry point: every test process gets temporary XDG folders of its own, so no test
// touches the user's or the machine's settings, data, cache or runtime folder.
#ifdef TAVELO_GUI_TESTS
#include <QApplication>
#else
#include <QCoreApplication>
#endif
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    QTemporaryDir home;
    for (const char *var : {"XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
        const QString dir = home.path() + "/" + QString::fromLatin1(var).toLower();
        QDir().mkpath(dir);
        QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv(var, dir.toLocal8Bit());
    }
    // GStreamer's list of its plug-ins is a cache of the machine's, not the user's: one beside
    // the test programs, so that each test does not scan every plug-in again.
    if (qEnvironmentVariableIsEmpty("GST_REGISTRY_1_0"))
        qputenv("GST_REGISTRY_1_0", QFile::encodeName(QFileInfo(QString::fromLocal8Bit(argv[0])).absolutePath()
                                                      + QStringLiteral("/gst-registry.bin")));
#ifdef TAVELO_GUI_TESTS
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
#else
    QCoreApplication app(argc, argv);
#endif
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
