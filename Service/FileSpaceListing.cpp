// The listings of the shared file space and the users list, as data packets.
#include <QHash>
#include <QSet>
#include <algorithm>
#include <climits>
#include <functional>

#include "CodePage1252.h"
#include "FileSpace.h"

namespace {

const QString kAdminOnly = QStringLiteral("Operazione riservata agli amministratori.");
const QString kRootName = QStringLiteral("Tavelo");

// Takes the list by value and returns it sorted by e-mail, letters compared without case;
// std::sort is not stable, so two addresses that differ only in case come out in no set order.
QList<TServiceAccount> byEmail(QList<TServiceAccount> List)
{
    std::sort(List.begin(), List.end(), [](const TServiceAccount &a, const TServiceAccount &b) {
        return a.Email.compare(b.Email, Qt::CaseInsensitive) < 0;
    });
    return List;
}


// An attribute's text as the packet writer gives it: a character that XML cannot carry
// becomes "?", the markup characters and the three whitespace controls become references,
// the rest UTF-8.
void AppendAttributeText(QByteArray &Out, QStringView Text)
{
    const qsizetype n = Text.size();
    const char16_t *s = Text.utf16();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = s[i];
        // ASCII goes out as one byte, except controls other than tab, line feed and carriage
        // return, which become "?", so a NUL or an escape never reaches the packet.
        if (c < 0x80) {
            switch (c) {
            case u'<': Out += "&lt;"; continue;
            case u'>': Out += "&gt;"; continue;
            case u'&': Out += "&amp;"; continue;
            case u'"': Out += "&quot;"; continue;
            case u'\t': Out += "&#9;"; continue;
            case u'\n': Out += "&#10;"; continue;
            case u'\r': Out += "&#13;"; continue;
            default: Out += c < 0x20 ? '?' : char(c); continue;
            }
        }
        // A high surrogate followed by a low one makes one code point and uses both units; a lone
        // surrogate, U+FFFE and U+FFFF are written as "?".
        char32_t u = c;
        if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(s[i + 1])) {
            u = QChar::surrogateToUcs4(c, s[i + 1]);
            ++i;
        } else if (QChar::isSurrogate(c) || c == 0xFFFE || c == 0xFFFF) {
            Out += '?';
            continue;
        }
        // Lead byte by size, then continuation bytes: U+00E9 gives 0xC3 (0xC0 | 0xE9 >> 6), then
        // 0xA9 from the shared last line (0x80 | 0xE9 & 0x3F); a surrogate pair takes the
        // four-byte branch.
        if (u < 0x800) {
            Out += char(0xC0 | (u >> 6));
        } else if (u < 0x10000) {
            Out += char(0xE0 | (u >> 12));
            Out += char(0x80 | ((u >> 6) & 0x3F));
        } else {
            Out += char(0xF0 | (u >> 18));
            Out += char(0x80 | ((u >> 12) & 0x3F));
            Out += char(0x80 | ((u >> 6) & 0x3F));
        }
        Out += char(0x80 | (u & 0x3F));
    }
}

// Writes V in decimal with no intermediate string, filling a 24-byte buffer from its end (room for
// 20 digits and a sign). The magnitude is taken as unsigned 0 - V, so the smallest qint64 does not
// overflow; -305 is written as 5, 0, 3, then "-".
void AppendNumber(QByteArray &Out, qint64 V)
{
    char buffer[24];
    char *end = buffer + sizeof buffer, *p = end;
    const bool negative = V < 0;
    quint64 u = negative ? quint64(0) - quint64(V) : quint64(V);
    do {
        *--p = char('0' + u % 10);
        u /= 10;
    } while (u);
    if (negative)
        *--p = '-';
    Out.append(p, end - p);
}

} // namespace

// Id and parent come in already mapped, so one node can be listed in its owner's area (offset 0)
// or under @crewNet. Folders always report size 0 and TipoFileFolder, and only folders can be
// marked shared.
TFileSpace::TListRow TFileSpace::RowOf(const TNode &N, const TServiceAccount &Viewer, int IdOffset,
                                       int ParentId) const
{
    TListRow row;
    row.IdFile = int(N.Id + IdOffset);
    row.IdParent = ParentId;
    row.FileName = N.Name;
    row.TipoFile = N.IsFolder ? TipoFileFolder : N.TipoFile;
    row.Size = N.IsFolder ? 0 : N.Size;
    row.Modified = N.Modified;
    // A lock is shown only while it is set and not yet expired; the row is then read-only for
    // everyone except the lock's holder, for whom it stays writable.
    if (N.LockUser != 0 && N.LockUntil > NowMs()) {
        row.LockUntil = N.LockUntil;
        row.ReadOnly = N.LockUser != Viewer.Id;
    }
    row.IsShared = N.IsFolder && N.Shared;
    row.Info = N.Info;
    return row;
}

// Everything of one owner's area, as its owner or an administrator sees it.
void TFileSpace::AddAreaRows(QList<TListRow> &Rows, const TServiceAccount &Viewer, const TServiceAccount &Owner,
                             int HomeParent)
{
    EnsureHome(Owner);
    for (const TNode &n : NodesOf(Owner.Id)) {
        // The node without a parent is the owner's home: it hangs under HomeParent and bears the
        // owner's e-mail as its name; every other row keeps its node id unshifted.
        TListRow row = RowOf(n, Viewer, 0, n.ParentId == 0 ? HomeParent : int(n.ParentId));
        if (n.ParentId == 0)
            row.FileName = Owner.Email;
        Rows.append(row);
    }
}

// The "@crewNet" root and, below it, what each owner shares with the viewer: the shared
// folders with their contents, and the folders that lead to them.
void TFileSpace::AddCrewNetRows(QList<TListRow> &Rows, const TServiceAccount &Viewer)
{
    // The @crewNet root has the id CrewNetIdOffset under the listing root 0, carries no date and
    // is read-only.
    TListRow root;
    root.IdFile = CrewNetIdOffset;
    root.IdParent = 0;
    root.FileName = FolderCrewNet;
    root.TipoFile = TipoFileCrewNet;
    root.HasDate = false;
    root.ReadOnly = true;
    Rows.append(root);

    // Candidate owners: anyone but the viewer with a shared node that is open to all for reading
    // or writing, or that grants the viewer either right.
    TSqlQuery q = SqlExec(Db(),
                          QStringLiteral("SELECT DISTINCT n.owner_id FROM fs_nodes n WHERE n.shared = 1 AND n.owner_id <> ?"
                                         " AND (n.all_read = 1 OR n.all_write = 1 OR EXISTS (SELECT 1 FROM fs_shares s"
                                         " WHERE s.folder_id = n.id AND s.user_id = ? AND (s.can_read = 1 OR s.can_write = 1)))"),
                          {Viewer.Id, Viewer.Id});
    QList<TServiceAccount> owners;
    while (q.next()) {
        const auto owner = FAccounts.AccountById(q.value(0).toLongLong());
        // Only owners who are contacts of the viewer are kept; they are then listed in e-mail
        // order.
        if (owner && IsContactOf(owner->Id, Viewer.Id))
            owners.append(*owner);
    }

    for (const TServiceAccount &owner : byEmail(owners)) {
        // The viewer's grants on this owner's folders, from folder id to (read, write).
        QHash<qint64, QPair<bool, bool>> grants;
        TSqlQuery g = SqlExec(Db(),
                              QStringLiteral("SELECT s.folder_id, s.can_read, s.can_write FROM fs_shares s"
                                             " JOIN fs_nodes n ON n.id = s.folder_id WHERE s.user_id = ? AND n.owner_id = ?"),
                              {Viewer.Id, owner.Id});
        while (g.next())
            grants.insert(g.value(0).toLongLong(), {g.value(1).toInt() != 0, g.value(2).toInt() != 0});

        const QList<TNode> nodes = NodesOf(owner.Id);
        // Children are indexed by parent id as positions into nodes; the parentless node is the
        // home, and an owner without one is skipped.
        QHash<qint64, QList<int>> children;
        int home = -1;
        for (int i = 0; i < nodes.size(); ++i) {
            if (nodes[i].ParentId == 0)
                home = i;
            else
                children[nodes[i].ParentId].append(i);
        }
        if (home < 0)
            continue;

        // Rights flow down from every shared folder; a folder is listed when it or anything
        // below it may be seen, and marked read-only where the viewer may not write.
        QList<bool> visible(nodes.size(), false), writable(nodes.size(), false);
        // Depth-first from the home: only a shared node adds rights, from all-read/all-write or
        // from the viewer's grant, and rights pass unchanged to everything below. A file is
        // visible when its folder carries any right; a folder is visible when it has a right
        // itself or a visible folder lies below it. Example: an unshared home holding shared
        // folder A with a read grant, holding file f, lists f, A and the home, both folders
        // read-only since no write was granted.
        std::function<bool(int, TRights)> visit = [&](int i, TRights inherited) {
            const TNode &n = nodes[i];
            TRights own = inherited;
            if (n.Shared) {
                const auto gr = grants.value(n.Id, {false, false});
                own.Read = own.Read || n.AllRead || gr.first;
                own.Write = own.Write || n.AllWrite || gr.second;
            }
            bool any = own.Read || own.Write;
            writable[i] = own.Write;
            for (int c : children.value(n.Id)) {
                if (nodes[c].IsFolder)
                    any = visit(c, own) || any;
                else if (own.Read || own.Write)
                    visible[c] = true;
            }
            visible[i] = any;
            return any;
        };
        // Nothing of this owner can be seen, so not even the home is listed.
        if (!visit(home, TRights()))
            continue;
        for (int i = 0; i < nodes.size(); ++i) {
            if (!visible[i])
                continue;
            const TNode &n = nodes[i];
            // Every id, the parent's included, is shifted by CrewNetIdOffset, and the home hangs
            // under the @crewNet root, whose id is the offset itself.
            TListRow row = RowOf(n, Viewer, CrewNetIdOffset,
                                 n.ParentId == 0 ? CrewNetIdOffset : int(n.ParentId + CrewNetIdOffset));
            if (n.ParentId == 0)
                row.FileName = owner.Email;
            // Folders without the write right are read-only; a file row keeps only what RowOf set
            // from its lock.
            if (n.IsFolder && !writable[i])
                row.ReadOnly = true;
            Rows.append(row);
        }
    }
}

// The packet as the data-packet writer gives it, its rows written straight from the listing's
// rows: a listing of many files is never held as values of a generic packet as well.
AnsiString TFileSpace::ListingText(const QList<TListRow> &Rows) const
{
    TDataPacket p;
    DefineFileListingFields(p);
    // The writer's text of the fields; the rows go in its place of ROWDATA.
    const QByteArray empty = DataPacketToXML(p);
    const qsizetype rowData = empty.indexOf("<ROWDATA/>");
    // Without the empty-rows marker, or with no rows, the writer's text is returned as it is.
    if (rowData < 0 || Rows.isEmpty())
        return empty;
    QByteArray out;
    // room for rows of the usual length, names and info texts of some forty bytes
    out.reserve(empty.size() + Rows.size() * 240);
    out.append(empty.constData(), rowData);
    out += "<ROWDATA>";
    for (const TListRow &r : Rows) {
        // The packet's sizes are 32-bit: a larger file shows the largest size it can carry.
        const int size = int(std::min<qint64>(r.Size, INT_MAX));
        out += "<ROW IdParent=\"";
        AppendNumber(out, r.IdParent);
        out += "\" IdFile=\"";
        AppendNumber(out, r.IdFile);
        out += "\" FileName=\"";
        AppendAttributeText(out, r.FileName);
        out += "\" TipoFile=\"";
        AppendNumber(out, r.TipoFile);
        // Dimensione and SpazioUsato both carry the clamped size: a file of 5,000,000,000 bytes is
        // written as 2147483647.
        out += "\" Dimensione=\"";
        AppendNumber(out, size);
        out += "\" SpazioUsato=\"";
        AppendNumber(out, size);
        // Rows without a date, such as the roots, leave the attribute out; the lock date is
        // written only while a lock is shown.
        if (r.HasDate) {
            out += "\" DataOraModifica=\"";
            out += PacketDateTimeText(ToDateTime(r.Modified)).toLatin1();
        }
        if (r.LockUntil != 0) {
            out += "\" DataOraReadOnly=\"";
            out += PacketDateTimeText(ToDateTime(r.LockUntil)).toLatin1();
        }
        out += r.ReadOnly ? "\" ReadOnly=\"TRUE" : "\" ReadOnly=\"FALSE";
        out += r.IsShared ? "\" IsShared=\"TRUE" : "\" IsShared=\"FALSE";
        // An empty Info is left out rather than written as an empty attribute.
        if (!r.Info.isEmpty()) {
            out += "\" Info=\"";
            AppendAttributeText(out, r.Info);
        }
        out += "\"/>";
    }
    out += "</ROWDATA>";
    // The rest of the writer's text follows the 10 bytes of "<ROWDATA/>"; sizeof also counts the
    // string's terminating NUL, hence the - 1.
    out.append(empty.constData() + rowData + qsizetype(sizeof "<ROWDATA/>" - 1),
               empty.size() - rowData - qsizetype(sizeof "<ROWDATA/>" - 1));
    return out;
}

// With FListing set, the packet is moved into it; otherwise it goes to the command's TiqParam1
// through FromAnsi.
void TFileSpace::SetListing(TCommandTVLO &C, AnsiString Packet)
{
    if (FListing)
        *FListing = std::move(Packet);
    else
        C.TiqParam1 = FromAnsi(Packet);
}

// The viewer's whole tree: root 0 with parent -1, the viewer's own area with its home under the
// root, then the @crewNet part. ListFolder and ListAllUsers both start from it.
QList<TFileSpace::TListRow> TFileSpace::OwnListingRows(const TServiceAccount &User)
{
    QList<TListRow> rows;
    TListRow root;
    root.IdFile = 0;
    root.IdParent = -1;
    root.FileName = kRootName;
    root.TipoFile = TipoFileRoot;
    root.HasDate = false;
    rows.append(root);
    AddAreaRows(rows, User, User, 0);
    AddCrewNetRows(rows, User);
    return rows;
}

void TFileSpace::ListFolder(const TServiceAccount &User, TCommandTVLO &C)
{
    // The path is read before the parameters are cleared, so the reply never carries the request's
    // text back, not even when it fails.
    const QString folder = C.TiqParam1;
    C.TiqParam1.clear();
    C.TiqParam2.clear(); // the contacts the client lists count for nothing here

    QList<TListRow> rows = OwnListingRows(User);

    if (!folder.isEmpty()) {
        // One folder: the rows that lead to it and everything below it.
        TResolved r;
        QString error;
        if (!Resolve(User, folder, r, error)) {
            C.TiqInfo = error;
            return;
        }
        int target = 0;
        // The @crewNet root maps to its own id and an area folder to its id in the listing; any
        // other result of Resolve leaves target 0, the root, which keeps every row.
        if (r.Kind == TResolved::kCrewNetRoot)
            target = CrewNetIdOffset;
        else if (r.Kind == TResolved::kArea) {
            if (!r.Target || !r.Target->IsFolder) {
                C.TiqInfo = QStringLiteral("Il percorso \"%1\" non esiste.").arg(folder);
                return;
            }
            target = ViewId(r, r.Target->Id);
        }
        // Each row's parent by id; a walk upwards ends at the root, whose parent -1 is no row's
        // id.
        QHash<int, int> parentOf;
        for (const TListRow &row : rows)
            parentOf.insert(row.IdFile, row.IdParent);
        if (!parentOf.contains(target)) {
            C.TiqInfo = QStringLiteral("Il percorso \"%1\" non esiste.").arg(folder);
            return;
        }
        // keep holds the target and its ancestors up to the root, so the picked rows still form
        // one tree from the root.
        QSet<int> keep;
        for (int id = target; id != -1 && parentOf.contains(id); id = parentOf.value(id))
            keep.insert(id);
        QList<TListRow> picked;
        // A row is below the target when its chain of parents reaches it, the target itself
        // included; each row's walk costs up to the depth of the tree.
        for (const TListRow &row : rows) {
            bool below = false;
            for (int id = row.IdFile; parentOf.contains(id) && id != -1; id = parentOf.value(id))
                if (id == target) {
                    below = true;
                    break;
                }
            if (below || keep.contains(row.IdFile))
                picked.append(row);
        }
        rows = picked;
    }
    SetListing(C, ListingText(rows));
    C.TiqResult = true;
}

void TFileSpace::ListAllUsers(const TServiceAccount &User, TCommandTVLO &C)
{
    C.TiqParam1.clear();
    C.TiqParam2.clear();
    // Anyone but an administrator gets kAdminOnly and no result.
    if (User.Kind != atAmministratore) {
        C.TiqInfo = kAdminOnly;
        return;
    }
    QList<TListRow> rows = OwnListingRows(User);
    // Every other account's area is added in e-mail order, its home under the listing root 0
    // beside the viewer's own.
    for (const TServiceAccount &a : byEmail(FAccounts.Accounts()))
        if (a.Id != User.Id)
            AddAreaRows(rows, User, a, 0);
    SetListing(C, ListingText(rows));
    C.TiqResult = true;
}

// ---- users ----

void TFileSpace::UserList(const TServiceAccount &User, TCommandTVLO &C)
{
    C.TiqParam1.clear();
    C.TiqParam2.clear();
    // Administrators see every account; anybody else the accounts he already knows: his own
    // and his contacts'.
    QList<TServiceAccount> all = FAccounts.Accounts();
    QList<TServiceAccount> shown;
    if (User.Kind == atAmministratore) {
        shown = all;
    } else {
        QSet<qint64> known{User.Id};
        for (const TServiceAccount &c : FAccounts.Contacts(User.Id))
            known.insert(c.Id);
        for (const TServiceAccount &a : all)
            if (known.contains(a.Id))
                shown.append(a);
    }

    TDataPacket p;
    DefineUserListFields(p);
    // The summary's counts cover all accounts, including those the list does not show.
    int connected = 0;
    for (const TServiceAccount &a : all)
        connected += FAccounts.IsConnected(a.Id) ? 1 : 0;
    // One row for each shown account; Password is always sent empty and Enable always true.
    for (const TServiceAccount &a : shown) {
        const int row = p.AppendRow();
        p.SetValue(row, QStringLiteral("IdUtente"), int(a.Id));
        p.SetValue(row, QStringLiteral("NomeUtente"), a.Email);
        p.SetValue(row, QStringLiteral("Enable"), true);
        p.SetValue(row, QStringLiteral("AuthType"), int(a.Kind));
        p.SetValue(row, QStringLiteral("Password"), QStringLiteral(""));
        p.SetValue(row, QStringLiteral("Flags"), FAccounts.IsConnected(a.Id) ? UserFlagAmministrazione : 0);
        p.SetValue(row, QStringLiteral("Email"), a.Email);
    }
    C.TiqParam1 = DataPacketToParam(p);
    C.TiqParam2 = QStringLiteral("<ServerSummary CountUtenti=\"%1\" CountUtentiConnessi=\"%2\" />")
                      .arg(all.size())
                      .arg(connected);
    C.TiqResult = true;
}
