// The memory of a process as /proc tells it; for the benchmarks and for the tests that bound
// what the service holds.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

// Peak resident memory so far (VmHWM) of a process ("self" for this one), in kB; 0 when
// it cannot be read.
inline qint64 PeakRssKB(const QString &Pid = QStringLiteral("self"))
{
    QFile f(QStringLiteral("/proc/%1/status").arg(Pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return 0;
}
