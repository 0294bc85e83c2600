// One prepared statement with bound values, for the service's modules; a failure raises.
//
// Each connection keeps the statements it ran: a text that runs again binds and runs the
// statement already prepared, rather than SQLite parsing and planning it again. A query hands
// its statement back, reset, when it goes; one still in use when its text runs again leaves
// that run a statement of its own. The connection's owner forgets them before closing it.
#pragma once

#include <QList>
#include <QPointer>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <unordered_map>
#include <utility>
#include <vector>

#include "SysText.h"

class TSqlQuery : private QSqlQuery
{
public:
    TSqlQuery(TSqlQuery &&Other) noexcept
        : QSqlQuery(std::move(static_cast<QSqlQuery &>(Other))), FKept(std::exchange(Other.FKept, nullptr))
    {
    }
    TSqlQuery &operator=(TSqlQuery &&Other) noexcept
    {
        if (this != &Other) {
            GiveBack();
            static_cast<QSqlQuery &>(*this) = std::move(static_cast<QSqlQuery &>(Other));
            FKept = std::exchange(Other.FKept, nullptr);
        }
        return *this;
    }
    ~TSqlQuery() { GiveBack(); }

    using QSqlQuery::finish;
    using QSqlQuery::lastInsertId;
    using QSqlQuery::next;
    using QSqlQuery::numRowsAffected;
    using QSqlQuery::value;

    static TSqlQuery Exec(const QSqlDatabase &Db, const QString &Sql, const QList<QVariant> &Binds)
    {
        TConnection &connection = Statements()[Db.connectionName()];
        if (connection.Driver != Db.driver()) {
            // a connection of that name that is gone: its statements with it (the entries stay
            // for a query of it that may still be out)
            for (auto &text : connection.Texts)
                text.second.clear();
            connection.Driver = Db.driver();
        }
        TTexts &statements = connection.Texts;
        auto at = statements.find(Sql);
        // texts made with values in them are kept only up to a bound
        if (at == statements.end() && statements.size() < kMaxTexts)
            at = statements.emplace(Sql, TKept()).first;
        TKept *kept = at == statements.end() ? nullptr : &at->second;
        if (kept && !kept->empty()) {
            TSqlQuery q(std::move(kept->back()), kept);
            kept->pop_back();
            // One that its connection's close finalized fails: the text is prepared again.
            if (q.Run(Binds, false))
                return q;
            q.FKept = nullptr;
            kept->clear();
        }
        TSqlQuery q(QSqlQuery(Db), nullptr);
        if (!q.prepare(Sql))
            throw Exception(QStringLiteral("SQL: %1").arg(q.lastError().text()));
        q.FKept = kept;
        q.Run(Binds);
        return q;
    }

    // The statements that Connection kept, freed: before it closes, with none of its queries out.
    static void Forget(const QString &Connection) { Statements().erase(Connection); }

private:
    using TKept = std::vector<QSqlQuery>;
    static constexpr size_t kMaxTexts = 256;

    TSqlQuery(QSqlQuery &&Q, TKept *Kept) : QSqlQuery(std::move(Q)), FKept(Kept) {}

    bool Run(const QList<QVariant> &Binds, bool Raise = true)
    {
        for (int i = 0; i < Binds.size(); ++i)
            bindValue(i, Binds[i]);
        if (exec())
            return true;
        if (Raise)
            throw Exception(QStringLiteral("SQL: %1").arg(lastError().text()));
        return false;
    }

    // At most a few of one text are kept: as many as were in use at once, up to four.
    void GiveBack() noexcept
    {
        TKept *kept = std::exchange(FKept, nullptr);
        if (!kept || kept->size() >= 4)
            return;
        finish();
        kept->push_back(std::move(static_cast<QSqlQuery &>(*this)));
    }

    // Each thread's connections are its own, each known by its name and its driver. Node-based
    // maps: a query holds on to its text's entry while others are added.
    using TTexts = std::unordered_map<QString, TKept>;
    struct TConnection
    {
        QPointer<QSqlDriver> Driver;
        TTexts Texts;
    };
    static std::unordered_map<QString, TConnection> &Statements()
    {
        thread_local std::unordered_map<QString, TConnection> statements;
        return statements;
    }

    TKept *FKept = nullptr;
};

inline TSqlQuery SqlExecBound(const QSqlDatabase &Db, const QString &Sql, const QList<QVariant> &Binds)
{
    return TSqlQuery::Exec(Db, Sql, Binds);
}
