// The session's tables of the shared space: the folder tree that the explorer shows
// (TblArchivio) and the service's users (TblUtenti), as in-memory tables with persistent
// fields and calculated fields; and the pure helpers of the shared-space commands.
#pragma once

#include <QAbstractTableModel>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

#include "DataPacket.h"

// An in-memory table with a fixed list of fields (some of them calculated), one value per
// field and row, a null QVariant for a null field. Closed, it has no rows.
class TMemTable : public QAbstractTableModel
{
    Q_OBJECT
public:
    struct TField
    {
        QString Name;
        TPacketFieldType Type;
        int Size = 0;
        bool Calculated = false;
    };

    explicit TMemTable(QList<TField> Fields, QObject *Parent = nullptr);

    const QList<TField> &Fields() const { return FFields; }
    // Letter case does not count; -1 when there is no such field.
    int FieldIndex(const QString &Name) const;

    bool IsOpen() const { return FOpen; }
    // Opens the table empty from its persistent fields (an open table loses its rows).
    void CreateDataSet();
    void Close();

    int RecordCount() const { return int(FRows.size()); }
    bool IsEmpty() const { return FRows.isEmpty(); }

    // Replaces the rows with the packet's: each persistent field takes the packet's field of
    // the same name (null when the packet lacks it); the packet's other fields are ignored.
    // The table is open afterwards.
    void LoadFromPacket(const TDataPacket &Packet);
    // Appends a row from the values of the named fields (the others null); the calculated
    // fields are worked out. Nothing on a closed table; the row's index, or -1.
    int AppendRow(const QHash<QString, QVariant> &Values);

    // The stored value, or the calculated one; null for an unknown field.
    QVariant Value(int Row, const QString &Field) const;
    bool IsNull(int Row, const QString &Field) const { return Value(Row, Field).isNull(); }

    // While disabled (calls nest), the views hear of no change until the last enable.
    void DisableControls();
    void EnableControls();
    bool ControlsDisabled() const { return FDisabled > 0; }

    // QAbstractTableModel
    int rowCount(const QModelIndex &Parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &Parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &Index, int Role = Qt::DisplayRole) const override;
    QVariant headerData(int Section, Qt::Orientation Orientation, int Role = Qt::DisplayRole) const override;

protected:
    // Fills the calculated fields of a row from its stored ones.
    virtual void CalcFields(QList<QVariant> &Row) const = 0;
    // The text a view shows for a field (by default the value).
    virtual QVariant DisplayValue(int Row, int Field) const;
    // Called after the rows changed.
    virtual void RowsChanged() {}
    QVariant At(const QList<QVariant> &Row, const QString &Field) const;
    void Set(QList<QVariant> &Row, const QString &Field, const QVariant &Value) const;
    const QList<QVariant> &RowValues(int Row) const { return FRows.at(Row); }

private:
    void BeginChange();
    void EndChange();

    QList<TField> FFields;
    QList<QList<QVariant>> FRows;
    bool FOpen = false;
    int FDisabled = 0;
    bool FResetPending = false;
};

// The folder tree of the shared space, filled by the explorer from a listing; index
// "Primario" on IdFile and IdParent.
class TArchivioTable : public TMemTable
{
    Q_OBJECT
public:
    explicit TArchivioTable(QObject *Parent = nullptr);
    static const QString IndexName; // "Primario"
    // The row with that key of "Primario"; -1 when none.
    int FindKey(int IdFile, int IdParent) const;
    // The first row with that IdFile; -1 when none.
    int FindFile(int IdFile) const;

protected:
    void CalcFields(QList<QVariant> &Row) const override;
    void RowsChanged() override;

private:
    QHash<QPair<int, int>, int> FIndex;
};

// The service's users, loaded by RefreshUsers.
class TUtentiTable : public TMemTable
{
    Q_OBJECT
public:
    explicit TUtentiTable(QObject *Parent = nullptr);

protected:
    void CalcFields(QList<QVariant> &Row) const override;
};

// The image index of a listing row; null (left empty) for a type without image.
QVariant ArchivioImageIndex(int TipoFile, bool IsShared);
// The connection state text of a user from the Flags of the users list (0 when null).
QString UtenteStatoText(int Flags);
// True when the disabled bit of Flags is clear.
bool UtenteAttivo(int Flags);

// The owner's user name in a path of the space ("Tavelo:", "@crewNet", owner, ...): the first
// component not skipped as the root at its place; empty when there is none.
QString ExtractPathOwner(const QString &Path);

// The text of the renewal of the locks: one path a line, each line ended by CR LF.
QString LockedFilesText(const QStringList &Paths);

// The local file for a name that the service sent, inside Folder: the name itself where the
// local file system takes it; otherwise (a "/" or NUL in it, ".", "..", empty, or longer than the
// file system allows) a name mapped from it that it takes, with Notice saying so to the user.
// False only without a folder.
bool LocalFileInFolder(const QString &Folder, const QString &Name, QString &LocalFile, QString &Notice);
