// The maker's services list: the command that fetches it, its reading into the services table,
// the reload at most every ten minutes, and the presence of each service from the media library.
#include "DM_ClientTVLOServices.h"

#include <QElapsedTimer>
#include <QThread>
#include <QTime>
#include <pugixml.hpp>

#include "DM_ClientTVLO.h"
#include "Funzioni.h"
#include "MessageBox.h"
#include "QNUtils.h"
#include "StringRes.h"
#include "SysText.h"
#include "TVLWrapper.h"
#include "TipiTVLO.h"
#include "XMLFunzioni.h"

using namespace StringRes;

namespace {

// pugixml gives an empty string for a missing attribute, so a missing attribute reads as empty
// text.
QString AttrText(const pugi::xml_node &Node, const char *Name)
{
    return QString::fromUtf8(Node.attribute(Name).value());
}

// Ranges over 0..1439; for example, 14:05 gives 845. LoadServices uses it as the load tag.
int MinuteOfDay()
{
    const QTime now = QTime::currentTime();
    return now.hour() * 60 + now.minute();
}

} // namespace

// ---- Boolean texts ----

bool IsBooleanText(const QString &Text)
{
    // Only text equal to the canonical word of its own value passes. "TRUE" lowers to "true" and
    // matches, while a number that reads as true still differs from "true".
    const QString lower = Text.toLower();
    bool value = false;
    if (!TryStrToBool(lower, value))
        return false;
    return (value ? QStringLiteral("true") : QStringLiteral("false")) == lower;
}

bool TextToBool(const QString &Text)
{
    bool value = false;
    return TryStrToBool(Text.toLower(), value) && value;
}

// ---- the services table ----

TServicesTable::TServicesTable(QObject *Parent) : QAbstractTableModel(Parent) {}

// Each structural change is a full model reset unless DisableControls already began one, which
// EnableControls then ends.
void TServicesTable::BeginChange()
{
    if (!ControlsDisabled())
        beginResetModel();
}

void TServicesTable::EndChange()
{
    if (!ControlsDisabled())
        endResetModel();
}

void TServicesTable::Close()
{
    BeginChange();
    FRows.clear();
    FOpen = false;
    EndChange();
}

void TServicesTable::ClearFields()
{
    BeginChange();
    FRows.clear();
    FOpen = false;
    FFields.clear();
    EndChange();
}

// Fields can be added only while the table is closed, so every row always holds exactly one value
// per field.
bool TServicesTable::AddField(const QString &Name, bool IsBoolean)
{
    if (FOpen || Name.isEmpty() || FieldIndex(Name) >= 0)
        return false;
    BeginChange();
    FFields.append({Name, IsBoolean, true});
    EndChange();
    return true;
}

void TServicesTable::Open()
{
    BeginChange();
    FRows.clear();
    FOpen = true;
    EndChange();
}

int TServicesTable::FieldIndex(const QString &Name) const
{
    for (int i = 0; i < FFields.size(); ++i)
        if (FFields.at(i).Name.compare(Name, Qt::CaseInsensitive) == 0)
            return i;
    return -1;
}

void TServicesTable::SetFieldVisible(int Index, bool Visible)
{
    if (Index < 0 || Index >= FFields.size() || FFields.at(Index).Visible == Visible)
        return;
    FFields[Index].Visible = Visible;
    if (!ControlsDisabled())
        emit headerDataChanged(Qt::Horizontal, Index, Index);
}

// Defaults are false or an empty string, so a new row matches the field list. Insert signals are
// sent only while views are listening.
int TServicesTable::AppendRow()
{
    if (!FOpen)
        return -1;
    QList<QVariant> row;
    for (const TServiceField &f : std::as_const(FFields))
        row.append(f.IsBoolean ? QVariant(false) : QVariant(QString()));
    const int index = int(FRows.size());
    if (!ControlsDisabled())
        beginInsertRows(QModelIndex(), index, index);
    FRows.append(row);
    if (!ControlsDisabled())
        endInsertRows();
    return index;
}

void TServicesTable::SetValue(int Row, int Field, const QVariant &Value)
{
    if (Row < 0 || Row >= FRows.size() || Field < 0 || Field >= FFields.size())
        return;
    // The value is coerced to the field's type. For example, a 150-character text keeps its first
    // 100 characters.
    FRows[Row][Field] = FFields.at(Field).IsBoolean ? QVariant(Value.toBool())
                                                    : QVariant(Value.toString().left(StringFieldSize));
    if (!ControlsDisabled())
        emit dataChanged(index(Row, Field), index(Row, Field));
}

QVariant TServicesTable::Value(int Row, int Field) const
{
    if (Row < 0 || Row >= FRows.size() || Field < 0 || Field >= FFields.size())
        return {};
    return FRows.at(Row).at(Field);
}

// For an unknown name f is -1, so Value returns an invalid QVariant and the early return avoids
// FFields.at(-1).
QString TServicesTable::Text(int Row, const QString &FieldName) const
{
    const int f = FieldIndex(FieldName);
    const QVariant v = Value(Row, f);
    if (!v.isValid())
        return QString();
    if (FFields.at(f).IsBoolean)
        return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    return v.toString();
}

// The first call begins one reset and the last enable ends it. In between, rowCount and data
// report nothing, so views never read rows while they change. An unmatched enable is ignored.
void TServicesTable::DisableControls()
{
    if (FDisabled++ == 0)
        beginResetModel();
}

void TServicesTable::EnableControls()
{
    if (FDisabled == 0)
        return;
    if (--FDisabled == 0)
        endResetModel();
}

int TServicesTable::rowCount(const QModelIndex &Parent) const
{
    return Parent.isValid() || FDisabled ? 0 : int(FRows.size());
}

int TServicesTable::columnCount(const QModelIndex &Parent) const
{
    return Parent.isValid() ? 0 : int(FFields.size());
}

QVariant TServicesTable::data(const QModelIndex &Index, int Role) const
{
    if (!Index.isValid() || FDisabled)
        return {};
    const QVariant v = Value(Index.row(), Index.column());
    if (!v.isValid())
        return {};
    const bool isBool = FFields.at(Index.column()).IsBoolean;
    // Boolean fields answer only the check-state role; string fields answer only display and edit.
    if (isBool && Role == Qt::CheckStateRole)
        return v.toBool() ? Qt::Checked : Qt::Unchecked;
    if (!isBool && (Role == Qt::DisplayRole || Role == Qt::EditRole))
        return v;
    return {};
}

QVariant TServicesTable::headerData(int Section, Qt::Orientation Orientation, int Role) const
{
    if (Orientation == Qt::Horizontal && Role == Qt::DisplayRole && Section >= 0 && Section < FFields.size())
        return FFields.at(Section).Name;
    return QAbstractTableModel::headerData(Section, Orientation, Role);
}

// ---- the services text ----

TServicesText ReadServicesText(const QString &Text, TServicesTable &Table)
{
    // Parsing failure throws. A hung-up list returns before any field is added, leaving the table
    // closed. Without SERVICES, Loaded stays false. Field types are guessed from the first
    // element: for example, Attivo="True" makes a Boolean, while Attivo="1" makes a string. Later
    // elements' extra attributes are ignored, and missing ones give empty text or false.
    TServicesText r;
    pugi::xml_document doc;
    if (!LoadXMLDocument(Text, doc))
        throw Exception(QStringLiteral("Errore di lettura dati"));
    const pugi::xml_node root = doc.document_element();
    r.MessageDontWork = AttrText(root, "MessageDontWork");
    if (TextToBool(AttrText(root, "IsHungUp"))) {
        r.IsHungUp = true;
        r.Loaded = true;
        return r;
    }
    const pugi::xml_node services = root.child("SERVICES");
    if (!services)
        return r;
    QStringList hidden = AttrText(services, "HiddensFields").split(QLatin1Char(';'));
    bool first = true;
    for (pugi::xml_node service = services.first_child(); service; service = service.next_sibling()) {
        if (service.type() != pugi::node_element)
            continue;
        if (first) {
            first = false;
            for (const pugi::xml_attribute &a : service.attributes())
                Table.AddField(QString::fromUtf8(a.name()), IsBooleanText(QString::fromUtf8(a.value())));
            Table.Open();
        }
        const int row = Table.AppendRow();
        for (int f = 0; f < Table.FieldCount(); ++f) {
            const TServiceField &field = Table.Field(f);
            Table.SetFieldVisible(f, !hidden.contains(field.Name, Qt::CaseInsensitive));
            const QByteArray name = field.Name.toUtf8();
            const QString value = AttrText(service, name.constData());
            Table.SetValue(row, f, field.IsBoolean ? QVariant(TextToBool(value)) : QVariant(value));
        }
    }
    r.Loaded = true;
    return r;
}

// ---- the session's operations ----

bool TDMClientTVLO::GetQuismaServices(QString &Services)
{
    try {
        TCommandTVLO c;
        if (!RunCommand(c, ecQuismaServices))
            return false;
        Services = c.TiqParam1;
        return true;
    } catch (const std::exception &e) {
        ShowCommandMessage(MessageOf(e), cmkInformation);
        return false;
    }
}

// Example with tag 845 (14:05): a call at 14:12 (852) only refreshes the statuses and returns
// false, while at 14:16 (856) or at 00:03 (3) the list is reloaded. A load stored at minute 0
// never throttles.
bool TDMClientTVLO::LoadServices(QString &Message, bool ShowMessage)
{
    bool result = false;
    Message.clear();
    const int now = MinuteOfDay();
    const int tag = TblQUISMAServices.Tag();
    if (tag != 0 && tag <= now && now <= tag + 10) {
        UpdateServiceStatuses();
        return false;
    }
    QElapsedTimer waited;
    waited.start();
    // Waits up to five seconds, in 300 ms sleeps on this thread, for a status update to end; it
    // gives up with false when the time runs out.
    while (FStateFlags & sfServiceStatusUpdate) {
        QThread::msleep(300);
        if (waited.elapsed() >= 5000)
            return false;
    }

    ShowHourglass();
    // This flag makes UpdateServiceStatuses skip while the table is rebuilt.
    FStateFlags |= sfServicesLoad;
    TblQUISMAServices.DisableControls();
    try {
        QString text;
        if (GetQuismaServices(text)) {
            // The table must be closed and cleared for AddField to accept the new fields. The tag
            // is stored before reading, so an unreadable list also throttles the next ten minutes.
            TblQUISMAServices.Close();
            TblQUISMAServices.ClearFields();
            TblQUISMAServices.SetTag(now);
            try {
                const TServicesText read = ReadServicesText(text, TblQUISMAServices);
                Message = read.MessageDontWork;
                if (read.IsHungUp && ShowMessage)
                    FPrg->ShowMessageBox(Message, sAttenzione, MB_ICONQUESTION);
                result = read.Loaded;
            } catch (...) {
                // A list that cannot be read leaves the table closed.
                TblQUISMAServices.Close();
            }
        }
    } catch (...) {
    }
    // Reached even when an exception was swallowed, so the reset begun by DisableControls always
    // ends. The statuses are refreshed after every attempt.
    TblQUISMAServices.EnableControls();
    FStateFlags &= ~unsigned(sfServicesLoad);
    NudgeCursor();
    UpdateServiceStatuses();
    return result;
}

// Needs both an Email and a Stato field. Each row's status comes from the media library lookup by
// email. It is -1 when there is no wrapper, the email is empty, the lookup fails, the XML is
// unreadable, or the status attribute is missing or not a number.
void TDMClientTVLO::UpdateServiceStatuses()
{
    if (FStateFlags & sfServicesLoad)
        return;
    const int email = TblQUISMAServices.FieldIndex(QStringLiteral("Email"));
    const int stato = TblQUISMAServices.FieldIndex(QStringLiteral("Stato"));
    if (email < 0 || stato < 0)
        return;
    FStateFlags |= sfServiceStatusUpdate;
    TblQUISMAServices.DisableControls();
    ShowHourglass();
    try {
        for (int row = 0; row < TblQUISMAServices.RecordCount(); ++row) {
            int status = -1;
            QString info;
            const QString name = TblQUISMAServices.Value(row, email).toString();
            if (FWrapper && !name.isEmpty() && FWrapper->GetUserInfoByName(name, info)) {
                pugi::xml_document doc;
                if (LoadXMLDocument(info, doc))
                    status = StrToIntDefault(AttrText(doc.document_element(), "status"), -1);
            }
            TblQUISMAServices.SetValue(row, stato, QString::number(status));
        }
    } catch (...) {
    }
    TblQUISMAServices.EnableControls();
    FStateFlags &= ~unsigned(sfServiceStatusUpdate);
    NudgeCursor();
}
