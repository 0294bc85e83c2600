// The lines the service writes to standard error with --log: each one starts with the time
// in UTC, "2026-12-15T16:51:41.123Z ", then the event ("log-on: anna@tavelo.test").
#pragma once

#include <QDateTime>
#include <QString>
#include <cstdio>

// A text fit for one log line whatever a client put in it: control characters (line breaks
// among them) and the line and paragraph separators come out as \xNN or \uNNNN, and a
// backslash as two, so that no value can end a line or pass for another one.
inline QString LogSafeText(const QString &Text)
{
    QString out;
    out.reserve(Text.size());
    for (const QChar c : Text) {
        const char16_t u = c.unicode();
        if (u == u'\\')
            out += QStringLiteral("\\\\");
        else if (u < 0x20 || (u >= 0x7F && u <= 0x9F))
            out += QStringLiteral("\\x%1").arg(uint(u), 2, 16, QLatin1Char('0'));
        else if (u == 0x2028 || u == 0x2029)
            out += QStringLiteral("\\u%1").arg(uint(u), 4, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

inline QByteArray LogSafeText(const char *Text)
{
    return LogSafeText(QString::fromUtf8(Text)).toLocal8Bit();
}

inline void ServiceLogLine(const QString &Line)
{
    const QByteArray text = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toUtf8() + ' ' +
                            LogSafeText(Line).toLocal8Bit() + '\n';
    std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
    std::fflush(stderr);
}
