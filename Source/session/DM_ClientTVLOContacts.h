// The contact group of the session: the contact table that the windows show, the records the
// contacts text is read into, the presence snapshots and the texts made from them.
#pragma once

#include <QAbstractTableModel>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>

// One contact, as the media library describes it.
struct TVLUSER
{
    int user_id = -1;
    QString nickname;
    QString public_description;
    int status = 0;
    QString alias;
};

// The contact's account at the maker's service.
struct QUISMADATA
{
    int quisma_id = -1;
    QString quisma_username;
};

struct TContactRelation
{
    int relation_type = 0;
    int relation_status = 0;
};

// One row of the contact table.
struct TContactRow
{
    int quisma_id = -1;
    QString quisma_username;
    int user_id = -1;
    int status = -1;
    QString public_description;
    int relation_type = -1;
    int relation_status = -1;
    QString Alias;
};

// The contact table: one row per contact or pending subscription, in the order they were
// written, with a current row. Closed, it has no rows and no current row.
class TContactTable : public QAbstractTableModel
{
    Q_OBJECT
public:
    enum TColumn {
        colQuismaId,
        colQuismaUserName,
        colUserId,
        colStatus,
        colPublicDescription,
        colRelationType,
        colRelationStatus,
        colAlias,
        ColumnCount
    };

    explicit TContactTable(QObject *Parent = nullptr);

    // The field names, in column order.
    static QString FieldName(int Column);

    bool IsOpen() const { return FOpen; }
    // Opens the table empty (a table already open loses its rows).
    void Open();
    // Discards every row and closes.
    void Close();

    int RecordCount() const { return int(FRows.size()); }
    bool IsEmpty() const { return FRows.isEmpty(); }
    const TContactRow &Row(int Index) const { return FRows.at(Index); }
    const QList<TContactRow> &Rows() const { return FRows; }

    // The current row: -1 when the table has none.
    int CurrentIndex() const { return FCurrent; }
    const TContactRow *Current() const { return FCurrent >= 0 ? &FRows.at(FCurrent) : nullptr; }
    // Out of range: no current row.
    void SetCurrentIndex(int Index);

    // The index of the row with that user name (letter case ignored) or user id; -1 when none.
    int IndexOfUserName(const QString &UserName) const;
    int IndexOfUserId(int UserId) const;
    // Makes the row found current; false (and the current row unchanged) when there is none.
    bool LocateUserName(const QString &UserName);
    bool LocateUserId(int UserId);

    // Replaces the row at Index, or appends when Index is -1; the written row becomes current.
    // Nothing on a closed table.
    void WriteRow(int Index, const TContactRow &Row);

    // While disabled (calls nest), the views hear of no change until the last enable, which
    // tells them that everything changed.
    void DisableControls();
    void EnableControls();
    bool ControlsDisabled() const { return FDisabled > 0; }

    // QAbstractTableModel
    int rowCount(const QModelIndex &Parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &Parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &Index, int Role = Qt::DisplayRole) const override;
    QVariant headerData(int Section, Qt::Orientation Orientation, int Role = Qt::DisplayRole) const override;

signals:
    // The current row changed (not told while the controls are disabled).
    void CurrentChanged(int Index);

private:
    void ChangeCurrent(int Index);

    QList<TContactRow> FRows;
    bool FOpen = false;
    int FCurrent = -1;
    int FDisabled = 0;
    bool FCurrentMoved = false;
};

// ---- the contacts text ----

using TContactRowCallback = std::function<void(const TVLUSER &, const QUISMADATA &, const TContactRelation &)>;

// The alias of a name in an alias list (lines "name=alias", names compared without regard to
// letter case): the first line's value; empty when no line has that name.
QString AliasListValue(const QStringList &Aliases, const QString &Name);
// The lines of a text, split at CR LF, CR or LF; no empty line for the text's last break.
QStringList TextLines(const QString &Text);

// Calls Callback once per contact and per pending subscription of the contacts text, with the
// aliases of the alias list. False, without any call, when the text is no XML document.
bool ParseContacts(const QString &XML, const QStringList &Aliases, const TContactRowCallback &Callback);

// ---- presence snapshots ----

struct TSnapshotEntry
{
    QString UserName;
    QString Alias;
    int Status = 0;
};
using TPresenceSnapshot = QList<TSnapshotEntry>;

TPresenceSnapshot TakeSnapshot(const TContactTable &Table);

// The presence changes between two snapshots, each entry with its new status. Old empty: every
// new entry not in the ignored status. Otherwise, from the last old entry to the first, each
// entry found again (same user name and alias) whose status changed, unless either status is
// the ignored one.
TPresenceSnapshot CompareSnapshots(const TPresenceSnapshot &Old, const TPresenceSnapshot &New, int IgnoredStatus);

// The lines that announce the changes (each ended by "\r"); on a first load only the users
// that came on line.
QStringList PresenceLines(const TPresenceSnapshot &Changes, bool FirstLoad);
// The lines as the rich text of a hint: escaped, each break a line break.
QString PresenceRichText(const QStringList &Lines);

// ---- alias lists ----

// Sets a name's alias in a list of pairs (names compared without regard to letter case); an
// empty alias removes the name.
void SetAliasPair(QList<QPair<QString, QString>> &Pairs, const QString &Name, const QString &Alias);
// The text of the pairs, one "name=alias" line each, every line ended by CR LF; line breaks
// inside a name or an alias are dropped.
QString AliasListText(const QList<QPair<QString, QString>> &Pairs);
