// The statements that the service's SQL keeps for each connection: a text in use is never
// run again under its reader, and a kept statement holds no lock on the database.
#include <gtest/gtest.h>

#include <QSqlDatabase>
#include <QTemporaryDir>
#include <functional>

#include "SqlExec.h"

namespace {

struct SqlStatements : ::testing::Test
{
    QTemporaryDir Dir;

    QSqlDatabase Open(const QString &Name)
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), Name);
        db.setDatabaseName(Dir.filePath(QStringLiteral("t.db")));
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=0"));
        EXPECT_TRUE(db.open());
        return db;
    }

    static void Close(const QString &Name)
    {
        TSqlQuery::Forget(Name);
        QSqlDatabase::database(Name, false).close();
        QSqlDatabase::removeDatabase(Name);
    }
};

} // namespace

TEST_F(SqlStatements, ATextRunAgainWhileItsRowsAreReadGetsAStatementOfItsOwn)
{
    {
        QSqlDatabase db = Open(QStringLiteral("walk"));
        SqlExecBound(db, QStringLiteral("CREATE TABLE t (parent INTEGER, id INTEGER)"), {});
        for (const auto &[parent, id] : {std::pair{0, 1}, {0, 2}, {1, 10}, {1, 11}, {2, 20}})
            SqlExecBound(db, QStringLiteral("INSERT INTO t VALUES (?, ?)"), {parent, id});
        // A walk of the tree runs the children's text again for each row it reads.
        QList<int> seen;
        std::function<void(int)> walk = [&](int Parent) {
            TSqlQuery q = SqlExecBound(db, QStringLiteral("SELECT id FROM t WHERE parent = ? ORDER BY id"), {Parent});
            while (q.next()) {
                seen.append(q.value(0).toInt());
                walk(seen.last());
            }
        };
        for (int round = 0; round < 2; ++round) { // the second on the statements kept
            seen.clear();
            walk(0);
            EXPECT_EQ(seen, (QList<int>{1, 10, 11, 2, 20})) << round;
        }
    }
    Close(QStringLiteral("walk"));
}

TEST_F(SqlStatements, AKeptStatementLocksNothingAndGoesWithItsConnection)
{
    const QString select = QStringLiteral("SELECT id FROM t ORDER BY id");
    for (int opened = 0; opened < 2; ++opened) { // the same connection name again, after its close
        {
            QSqlDatabase reader = Open(QStringLiteral("reader"));
            QSqlDatabase writer = Open(QStringLiteral("writer"));
            if (opened == 0) {
                SqlExecBound(writer, QStringLiteral("CREATE TABLE t (id INTEGER)"), {});
                SqlExecBound(writer, QStringLiteral("INSERT INTO t VALUES (1), (2), (3)"), {});
            }
            {
                TSqlQuery q = SqlExecBound(reader, select, {});
                ASSERT_TRUE(q.next()); // rows left unread
            }
            // The reader's statement went back reset: its read lock with it.
            EXPECT_NO_THROW(SqlExecBound(writer, QStringLiteral("INSERT INTO t VALUES (?)"), {10 + opened}));
            TSqlQuery q = SqlExecBound(reader, QStringLiteral("SELECT COUNT(*) FROM t"), {});
            ASSERT_TRUE(q.next());
            EXPECT_EQ(q.value(0).toInt(), 4 + opened);
        }
        Close(QStringLiteral("reader"));
        Close(QStringLiteral("writer"));
    }
}

TEST_F(SqlStatements, AConnectionOfTheSameNameOpenedAfterAnotherClosedPreparesItsOwn)
{
    const QString name = QStringLiteral("again"), count = QStringLiteral("SELECT COUNT(*) FROM t");
    for (int opened = 0; opened < 2; ++opened) {
        {
            QSqlDatabase db = Open(name);
            if (opened == 0)
                SqlExecBound(db, QStringLiteral("CREATE TABLE t (id INTEGER)"), {});
            SqlExecBound(db, QStringLiteral("INSERT INTO t VALUES (?)"), {opened});
            TSqlQuery q = SqlExecBound(db, count, {});
            ASSERT_TRUE(q.next());
            EXPECT_EQ(q.value(0).toInt(), opened + 1);
        }
        // closed and removed by its owner alone, as a connection of Qt's own is
        QSqlDatabase::database(name, false).close();
        QSqlDatabase::removeDatabase(name);
    }
}
