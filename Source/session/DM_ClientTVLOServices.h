// The maker's services list of the session: the table that the contact window shows, with its
// fields made from the list itself, and the reading of the services text into it.
#pragma once

#include <QAbstractTableModel>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

// One field of the services table: a Boolean or a string of at most 100 characters.
struct TServiceField
{
    QString Name;
    bool IsBoolean = false;
    bool Visible = true;
};

// The services table: fields made at run time, rows in the order they were appended. Closed,
// it has neither fields nor rows. Tag holds the minute of the day of the last load (0: none).
class TServicesTable : public QAbstractTableModel
{
    Q_OBJECT
public:
    static constexpr int StringFieldSize = 100;

    explicit TServicesTable(QObject *Parent = nullptr);

    bool IsOpen() const { return FOpen; }
    // Discards the rows and closes; the fields stay defined until ClearFields.
    void Close();
    void ClearFields();
    // Adds a field to a closed table; false when the table is open or the name is taken.
    bool AddField(const QString &Name, bool IsBoolean);
    // Opens the table empty with the fields defined.
    void Open();

    int Tag() const { return FTag; }
    void SetTag(int Tag) { FTag = Tag; }

    int FieldCount() const { return int(FFields.size()); }
    const TServiceField &Field(int Index) const { return FFields.at(Index); }
    // The index of the field of that name (letter case ignored); -1 when none.
    int FieldIndex(const QString &Name) const;
    void SetFieldVisible(int Index, bool Visible);

    int RecordCount() const { return int(FRows.size()); }
    // Appends an empty row (nothing on a closed table); its index, or -1.
    int AppendRow();
    // A Boolean field takes a bool, a string field its text cut to the field's size.
    void SetValue(int Row, int Field, const QVariant &Value);
    QVariant Value(int Row, int Field) const;
    // The value of the named field as text ("true"/"false" for Booleans); empty when none.
    QString Text(int Row, const QString &FieldName) const;

    // While disabled (calls nest), the views hear of no change until the last enable.
    void DisableControls();
    void EnableControls();
    bool ControlsDisabled() const { return FDisabled > 0; }

    // QAbstractTableModel: every field is a column; Booleans show as check states.
    int rowCount(const QModelIndex &Parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &Parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &Index, int Role = Qt::DisplayRole) const override;
    QVariant headerData(int Section, Qt::Orientation Orientation, int Role = Qt::DisplayRole) const override;

private:
    void BeginChange();
    void EndChange();

    QList<TServiceField> FFields;
    QList<QList<QVariant>> FRows;
    bool FOpen = false;
    int FTag = 0;
    int FDisabled = 0;
};

// "true" or "false" in any letter case (numbers do not count).
bool IsBooleanText(const QString &Text);
// The text read as a Boolean ("true", "false" or a number, non-zero meaning true); false when
// it is none of these.
bool TextToBool(const QString &Text);

// What reading a services text gave.
struct TServicesText
{
    QString MessageDontWork; // the root's text for services out of order
    bool IsHungUp = false;   // the services are out of order: nothing was read into the table
    bool Loaded = false;     // the text was read (hung up, or the SERVICES element found)
};

// Reads the services text into the closed table: the fields from the first service element's
// attributes, then one row per service element. Raises when the text is no XML document; the
// table stays closed when the services are out of order or there is no service element.
TServicesText ReadServicesText(const QString &Text, TServicesTable &Table);
