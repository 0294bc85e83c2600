// The lines the service writes to standard error with --log: each one starts with the time
// in UTC, "2026-12-15T16:51:41.123Z ", then the event ("log-on: anna@tavelo.test").
#pragma once

#include <QDateTime>
#include <QString>
#include <cstdio>

inline void ServiceLogLine(const QString &Line)
{
    const QByteArray text = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toUtf8() + ' ' +
                            Line.toLocal8Bit() + '\n';
    std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
    std::fflush(stderr);
}
