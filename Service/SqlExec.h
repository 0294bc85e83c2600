// One prepared statement with bound values, for the service's modules; a failure raises.
#pragma once

#include <QList>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include "SysText.h"

inline QSqlQuery SqlExecBound(const QSqlDatabase &Db, const QString &Sql, const QList<QVariant> &Binds)
{
    QSqlQuery q(Db);
    if (!q.prepare(Sql))
        throw Exception(QStringLiteral("SQL: %1").arg(q.lastError().text()));
    for (const QVariant &v : Binds)
        q.addBindValue(v);
    if (!q.exec())
        throw Exception(QStringLiteral("SQL: %1").arg(q.lastError().text()));
    return q;
}
