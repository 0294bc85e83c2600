// What every benchmark program shares: the median of its samples, and its main, which gives
// the process temporary XDG folders of its own (nothing touches the user's settings), then
// an application of the kind its benchmarks need, then runs the registered benchmarks.
#pragma once

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <algorithm>
#include <vector>

#include "ProcessMemory.h"

inline double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The settings, data, cache and runtime folders (and the machine's settings folder) inside Home.
inline void UseTemporaryXdgFolders(const QTemporaryDir &Home)
{
    for (const char *var : {"XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
        const QString dir = Home.path() + QLatin1Char('/') + QString::fromLatin1(var).toLower();
        QDir().mkpath(dir);
        QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv(var, dir.toLocal8Bit());
    }
}

// TApp: QCoreApplication, or QApplication for benchmarks of windows, which then run on the
// offscreen platform unless the caller's environment names one.
template <class TApp>
int RunBenchmarks(int argc, char **argv, bool Windows = false)
{
    QTemporaryDir home;
    UseTemporaryXdgFolders(home);
    if (Windows && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    TApp app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
