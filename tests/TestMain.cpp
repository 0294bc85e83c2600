// Test entry point: every test process gets temporary XDG folders of its own, so no test
// touches the user's or the machine's settings, data, cache or runtime folder.
#if defined(TAVELO_GUI_TESTS) || defined(TAVELO_WM_TESTS)
#include <QApplication>
#else
#include <QCoreApplication>
#endif
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <cstring>
#include <memory>

#include "TestSupport.h"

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
#if defined(TAVELO_GUI_TESTS)
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
#elif defined(TAVELO_WM_TESTS)
    // The windows on a display of the program's own under a real window manager; only the
    // listing of the tests makes do without one.
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
    std::unique_ptr<TWindowManagerDisplay> display;
    if (listing) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    } else {
        display = std::make_unique<TWindowManagerDisplay>();
        QString error;
        if (!display->Start(error)) {
            fprintf(stderr, "no display with a window manager: %s\n", qPrintable(error));
            return 1;
        }
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
    QApplication app(argc, argv);
#else
    QCoreApplication app(argc, argv);
#endif
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
