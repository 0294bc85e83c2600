#include "ExplorerListing.h"

#include <QSet>
#include <algorithm>

#include "CodePage1252.h"
#include "DataPacket.h"

namespace {

// The row's member that a field of the packet fills.
enum TRole : quint8 {
    rNone,
    rIdParent,
    rIdFile,
    rFileName,
    rTipoFile,
    rDimensione,
    rSpazioUsato,
    rDataOraModifica,
    rDataOraReadOnly,
    rReadOnly,
    rIsShared,
    rInfo,
};

struct TFieldRole
{
    TRole Role = rNone;
    TPacketFieldType Type = TPacketFieldType::Unknown;
};

TRole RoleOf(const QString &Name)
{
    static const QHash<QString, TRole> roles{
        {QStringLiteral("idparent"), rIdParent},
        {QStringLiteral("idfile"), rIdFile},
        {QStringLiteral("filename"), rFileName},
        {QStringLiteral("tipofile"), rTipoFile},
        {QStringLiteral("dimensione"), rDimensione},
        {QStringLiteral("spaziousato"), rSpazioUsato},
        {QStringLiteral("dataoramodifica"), rDataOraModifica},
        {QStringLiteral("dataorareadonly"), rDataOraReadOnly},
        {QStringLiteral("readonly"), rReadOnly},
        {QStringLiteral("isshared"), rIsShared},
        {QStringLiteral("info"), rInfo},
    };
    return roles.value(Name.toLower(), rNone);
}

// A field's value into the row, as the packet's reader gives it (a null value leaves the
// member as it stands: null, zero or false).
void SetMember(TExplorerRow &R, TRole Role, const QVariant &V)
{
    if (!V.isValid())
        return;
    switch (Role) {
    case rIdParent: R.IdParent = V.toInt(); break;
    case rIdFile: R.IdFile = V.toInt(); break;
    case rFileName: R.FileName = V.toString(); break;
    case rTipoFile: R.TipoFile = V.toInt(); break;
    case rDimensione: R.Dimensione = V.toLongLong(); break;
    case rSpazioUsato: R.SpazioUsato = V.toLongLong(); break;
    case rDataOraModifica: R.DataOraModifica = V.toDouble(); break;
    case rDataOraReadOnly: R.DataOraReadOnly = V.toDouble(); break;
    case rReadOnly: R.ReadOnly = V.toBool(); break;
    case rIsShared: R.IsShared = V.toBool(); break;
    case rInfo: R.Info = V.toString(); break;
    case rNone: break;
    }
}

bool IsIntegerType(TPacketFieldType T)
{
    return T == TPacketFieldType::Integer || T == TPacketFieldType::AutoInc || T == TPacketFieldType::SmallInt;
}

bool IsTextType(TPacketFieldType T)
{
    return T == TPacketFieldType::String || T == TPacketFieldType::WideString || T == TPacketFieldType::Memo ||
           T == TPacketFieldType::WideMemo || T == TPacketFieldType::Unknown;
}

// A number as the writer gives it: an optional "-" and one to nine digits. False for any
// other text, which then goes the packet reader's way.
bool PlainInt(QStringView Text, int &Value)
{
    const qsizetype n = Text.size();
    qsizetype i = n > 0 && Text[0] == u'-' ? 1 : 0;
    if (n - i < 1 || n - i > 9)
        return false;
    int v = 0;
    for (; i < n; ++i) {
        const char16_t c = Text[i].unicode();
        if (c < u'0' || c > u'9')
            return false;
        v = v * 10 + (c - u'0');
    }
    Value = Text[0] == u'-' ? -v : v;
    return true;
}

// One value of a row: the usual texts of the usual field types are read here, anything else
// by the packet's own rules, which also raise for a value that does not fit.
void ReadValue(TExplorerRow &R, const TPacketField &Field, const TFieldRole &Role, QStringView Text)
{
    switch (Role.Role) {
    case rIdParent:
    case rIdFile:
    case rTipoFile:
    case rDimensione:
    case rSpazioUsato: {
        int v;
        if (IsIntegerType(Role.Type) && PlainInt(Text, v)) {
            switch (Role.Role) {
            case rIdParent: R.IdParent = v; break;
            case rIdFile: R.IdFile = v; break;
            case rTipoFile: R.TipoFile = v; break;
            case rDimensione: R.Dimensione = v; break;
            default: R.SpazioUsato = v; break;
            }
            return;
        }
        break;
    }
    case rFileName:
    case rInfo:
        if (IsTextType(Role.Type) && PacketTextIsWritable(Text)) {
            (Role.Role == rFileName ? R.FileName : R.Info) = Text.toString();
            return;
        }
        break;
    case rDataOraModifica:
    case rDataOraReadOnly: {
        TDateTime d;
        if (Role.Type == TPacketFieldType::DateTime && TryPacketTextToDateTime(Text, d)) {
            (Role.Role == rDataOraModifica ? R.DataOraModifica : R.DataOraReadOnly) = d;
            return;
        }
        break;
    }
    case rReadOnly:
    case rIsShared:
        if (Role.Type == TPacketFieldType::Boolean && (Text == u"TRUE" || Text == u"FALSE")) {
            (Role.Role == rReadOnly ? R.ReadOnly : R.IsShared) = Text == u"TRUE";
            return;
        }
        break;
    case rNone:
        break;
    }
    // The check of the value is the packet's, also for a field the window does not read.
    SetMember(R, Role.Role, PacketRowValue(Field, Text));
}

void RequireFields(const TDataPacket &Packet)
{
    for (const char *name : {"IdParent", "IdFile", "FileName", "TipoFile"})
        if (Packet.FieldIndex(QString::fromLatin1(name)) < 0)
            throw Exception(QStringLiteral("Campo mancante: %1").arg(QString::fromLatin1(name)));
}

// The rows of a packet that the XML stream reader has read.
QList<TExplorerRow> RowsOfPacket(const TDataPacket &Packet)
{
    QList<TFieldRole> roles;
    for (const TPacketField &f : Packet.Fields)
        roles.append({RoleOf(f.Name), f.Type});
    QList<TExplorerRow> rows;
    rows.reserve(Packet.Rows.size());
    for (const QList<QVariant> &values : Packet.Rows) {
        TExplorerRow r;
        // A field declared after some of the rows (a second METADATA) is missing from them.
        for (qsizetype i = 0; i < values.size() && i < roles.size(); ++i)
            if (roles[i].Role != rNone)
                SetMember(r, roles[i].Role, values[i]);
        rows.append(std::move(r));
    }
    return rows;
}

} // namespace

QList<TExplorerRow> ReadListingRows(const QString &Listing)
{
    const QByteArray bytes = ToAnsi(Listing);
    QList<TExplorerRow> rows;
    QList<TFieldRole> roles;
    TDataPacket packet;
    // The packet's own quick reader hands over each row's texts, which go straight into the
    // row; a packet that it is not sure of goes to the full reader.
    const bool quick = PacketReaders::ReadQuickRows(bytes, packet, [&](const TPacketRowView &Row) {
        const QList<TPacketField> &fields = Row.Fields();
        for (qsizetype i = roles.size(); i < fields.size(); ++i)
            roles.append({RoleOf(fields[i].Name), fields[i].Type});
        TExplorerRow r;
        for (int i = 0; i < Row.Count(); ++i) {
            const int field = Row.Field(i);
            if (field >= 0)
                ReadValue(r, fields[field], roles[field], Row.Text(i));
        }
        rows.append(std::move(r));
    });
    if (!quick) {
        rows.clear();
        PacketReaders::ReadFull(bytes, packet);
        RequireFields(packet);
        return RowsOfPacket(packet);
    }
    RequireFields(packet);
    return rows;
}

QString ExtensionKey(const QString &FileName)
{
    // From the end: the extension's dot comes before any "\\" or ":".
    for (qsizetype i = FileName.size() - 1; i >= 0; --i) {
        const QChar c = FileName.at(i);
        if (c == u'.')
            return QStringView(FileName).mid(i).toString().toUpper();
        if (c == u'\\' || c == u':')
            break;
    }
    return QString();
}

TNewExtensions FindNewExtensions(const QList<TExplorerRow> &Rows, const QHash<QString, int> &Known)
{
    TNewExtensions found;
    QHash<QString, int> place;
    for (int i = 0; i < Rows.size(); ++i) {
        const TExplorerRow &r = Rows.at(i);
        if (r.TipoFile.isNull() || r.Tipo() != TipoFileOther)
            continue;
        const QString key = ExtensionKey(r.FileName);
        if (Known.contains(key))
            continue;
        auto it = place.find(key);
        if (it == place.end()) {
            it = place.insert(key, int(found.Keys.size()));
            found.Keys.append(key);
            found.Rows.append(QList<int>());
        }
        found.Rows[it.value()].append(i);
    }
    return found;
}

QList<TExplorerRow> MergeFolderRows(const QList<TExplorerRow> &Held, QList<TExplorerRow> Part, int Folder)
{
    // What was held below the folder goes. The held rows stand in the order "IdParent; ...",
    // so the rows of one folder stand together.
    QSet<int> gone;
    QList<int> pending{Folder};
    QSet<int> walked{Folder};
    while (!pending.isEmpty()) {
        const int id = pending.takeLast();
        auto it = std::partition_point(Held.cbegin(), Held.cend(), [id](const TExplorerRow &R) { return R.IdParent < id; });
        for (; it != Held.cend() && it->IdParent == id; ++it) {
            gone.insert(it->IdFile);
            if (!it->TipoFile.isNull() && it->Tipo() < 0 && !walked.contains(it->IdFile)) {
                walked.insert(it->IdFile);
                pending.append(it->IdFile);
            }
        }
    }
    // The rows of the new listing (the way to the folder, the folder and what is below it)
    // take the place of the held ones.
    for (const TExplorerRow &r : std::as_const(Part))
        gone.insert(r.IdFile);
    QList<TExplorerRow> rows;
    rows.reserve(Held.size() + Part.size());
    for (const TExplorerRow &r : Held)
        if (!gone.contains(r.IdFile))
            rows.append(r);
    for (TExplorerRow &r : Part)
        rows.append(std::move(r));
    return rows;
}
