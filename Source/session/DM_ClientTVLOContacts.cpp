// The contact group and presence: the contact table with its loading from the media library
// and the service's alias list, the presence announcements, and the commands that add, remove
// and invite contacts, store aliases and edit the user's own nick name and status.
#include "DM_ClientTVLOContacts.h"

#include <QCoreApplication>

#include "DM_ClientTVLO.h"
#include "MessageBox.h"
#include "QNUtils.h"
#include "QsEmail.h"
#include "StringRes.h"
#include "SysText.h"
#include "TVLWrapper.h"
#include "WSDLTavelo.h"
#include "XMLTavelo.h"

using namespace StringRes;

namespace {

// Contacts whose old or new status equals this value never produce a presence announcement;
// RefreshContactsOnce passes it to CompareSnapshots.
const int IgnoredStatus = TTVLWrapper::StatusBusy;

// A missing attribute yields pugixml's empty value, so the result is then an empty string rather
// than a null one.
QString AttrText(const pugi::xml_node &Node, const char *Name)
{
    return QString::fromUtf8(Node.attribute(Name).value());
}

// Default is returned whenever StrToIntDefault rejects the attribute text, which includes an
// absent attribute.
int AttrInt(const pugi::xml_node &Node, const char *Name, int Default)
{
    return StrToIntDefault(AttrText(Node, Name), Default);
}

// Every CR and LF is removed, not only those at the ends, so a name or alias cannot split one
// "name=alias" line into two, and presence lines can be measured without their breaks.
QString WithoutLineBreaks(QString Text)
{
    Text.remove(QLatin1Char('\r'));
    Text.remove(QLatin1Char('\n'));
    return Text;
}

} // namespace

// ---- the contact table ----

TContactTable::TContactTable(QObject *Parent) : QAbstractTableModel(Parent) {}

// The order of these names must match the column enumerators that data() switches on. A column
// outside the range gives an empty string, which headerData then shows.
QString TContactTable::FieldName(int Column)
{
    static const char *const names[ColumnCount] = {"quisma_id", "quisma_username", "user_id", "status",
                                                   "public_description", "relation_type", "relation_status",
                                                   "Alias"};
    return Column >= 0 && Column < ColumnCount ? QString::fromLatin1(names[Column]) : QString();
}

// Reset notifications are sent only while controls are enabled, because DisableControls has
// already begun a model reset that EnableControls ends, and a nested begin/end pair would be
// unbalanced. The current row is always cleared.
void TContactTable::Open()
{
    const bool tell = !ControlsDisabled();
    if (tell)
        beginResetModel();
    FRows.clear();
    FOpen = true;
    if (tell)
        endResetModel();
    ChangeCurrent(-1);
}

// Same as Open, except the table is marked closed, so WriteRow drops any rows written afterwards.
void TContactTable::Close()
{
    const bool tell = !ControlsDisabled();
    if (tell)
        beginResetModel();
    FRows.clear();
    FOpen = false;
    if (tell)
        endResetModel();
    ChangeCurrent(-1);
}

void TContactTable::SetCurrentIndex(int Index)
{
    // An out-of-range index clears the current row instead of being clamped to the last row.
    ChangeCurrent(Index >= 0 && Index < FRows.size() ? Index : -1);
}

// Nothing is emitted when the index does not change. While controls are disabled the move is only
// recorded, and EnableControls emits a single CurrentChanged with the final index.
void TContactTable::ChangeCurrent(int Index)
{
    if (Index == FCurrent)
        return;
    FCurrent = Index;
    if (ControlsDisabled())
        FCurrentMoved = true;
    else
        emit CurrentChanged(FCurrent);
}

int TContactTable::IndexOfUserName(const QString &UserName) const
{
    // Linear scan with a case-insensitive match; the first matching row wins, and -1 means no
    // match.
    for (int i = 0; i < FRows.size(); ++i)
        if (FRows.at(i).quisma_username.compare(UserName, Qt::CaseInsensitive) == 0)
            return i;
    return -1;
}

int TContactTable::IndexOfUserId(int UserId) const
{
    for (int i = 0; i < FRows.size(); ++i)
        if (FRows.at(i).user_id == UserId)
            return i;
    return -1;
}

bool TContactTable::LocateUserName(const QString &UserName)
{
    // On a miss the current row is left where it was.
    const int i = IndexOfUserName(UserName);
    if (i >= 0)
        ChangeCurrent(i);
    return i >= 0;
}

bool TContactTable::LocateUserId(int UserId)
{
    const int i = IndexOfUserId(UserId);
    if (i >= 0)
        ChangeCurrent(i);
    return i >= 0;
}

// An in-range Index overwrites that row; any other value, including the -1 from IndexOfUserName,
// appends. For example, with 3 rows and Index -1 the row goes to position 3 and becomes current.
// The written row always becomes current, and nothing happens while the table is closed.
void TContactTable::WriteRow(int Index, const TContactRow &Row)
{
    if (!FOpen)
        return;
    const bool tell = !ControlsDisabled();
    if (Index >= 0 && Index < FRows.size()) {
        FRows[Index] = Row;
        if (tell)
            emit dataChanged(index(Index, 0), index(Index, ColumnCount - 1));
    } else {
        Index = int(FRows.size());
        if (tell)
            beginInsertRows(QModelIndex(), Index, Index);
        FRows.append(Row);
        if (tell)
            endInsertRows();
    }
    ChangeCurrent(Index);
}

void TContactTable::DisableControls()
{
    // The counter nests, so only the outermost call clears the moved flag and begins the model
    // reset.
    if (FDisabled++ == 0) {
        FCurrentMoved = false;
        beginResetModel();
    }
}

void TContactTable::EnableControls()
{
    // An unmatched extra call at zero is ignored. Only the outermost call ends the reset and, if
    // the current row moved meanwhile, emits CurrentChanged once.
    if (FDisabled == 0)
        return;
    if (--FDisabled == 0) {
        endResetModel();
        if (FCurrentMoved) {
            FCurrentMoved = false;
            emit CurrentChanged(FCurrent);
        }
    }
}

int TContactTable::rowCount(const QModelIndex &Parent) const
{
    // The table is flat, so any valid parent has no children.
    return Parent.isValid() ? 0 : int(FRows.size());
}

int TContactTable::columnCount(const QModelIndex &Parent) const
{
    return Parent.isValid() ? 0 : ColumnCount;
}

QVariant TContactTable::data(const QModelIndex &Index, int Role) const
{
    // Only display and edit roles carry data; any other role, or a row past the end, gets an empty
    // QVariant.
    if (!Index.isValid() || Index.row() >= FRows.size() || (Role != Qt::DisplayRole && Role != Qt::EditRole))
        return {};
    const TContactRow &r = FRows.at(Index.row());
    switch (Index.column()) {
    case colQuismaId:
        return r.quisma_id;
    case colQuismaUserName:
        return r.quisma_username;
    case colUserId:
        return r.user_id;
    case colStatus:
        return r.status;
    case colPublicDescription:
        return r.public_description;
    case colRelationType:
        return r.relation_type;
    case colRelationStatus:
        return r.relation_status;
    case colAlias:
        return r.Alias;
    default:
        return {};
    }
}

QVariant TContactTable::headerData(int Section, Qt::Orientation Orientation, int Role) const
{
    if (Orientation == Qt::Horizontal && Role == Qt::DisplayRole)
        return FieldName(Section);
    return QAbstractTableModel::headerData(Section, Orientation, Role);
}

// ---- the contacts text ----

QStringList TextLines(const QString &Text)
{
    // Splits on CR, LF or CRLF, and counts CRLF as one break. Empty lines between breaks are kept,
    // but a final break adds no empty line. For example, "a\r\nb\n\nc\n" gives "a", "b", "", "c".
    QStringList lines;
    QString line;
    for (qsizetype i = 0; i < Text.size(); ++i) {
        const QChar c = Text.at(i);
        if (c == u'\r' || c == u'\n') {
            lines << line;
            line.clear();
            if (c == u'\r' && i + 1 < Text.size() && Text.at(i + 1) == u'\n')
                ++i;
        } else {
            line += c;
        }
    }
    if (!line.isEmpty())
        lines << line;
    return lines;
}

// Each line is read as Name=Value. Lines without '=' are skipped, the name before the first '=' is
// compared case-insensitively, and the value keeps everything after it, so it may itself contain
// '='. No match gives an empty string, and callers treat that the same as an alias stored empty.
QString AliasListValue(const QStringList &Aliases, const QString &Name)
{
    for (const QString &line : Aliases) {
        const qsizetype eq = line.indexOf(u'=');
        if (eq >= 0 && line.left(eq).compare(Name, Qt::CaseInsensitive) == 0)
            return line.mid(eq + 1);
    }
    return {};
}

// Returns false only when the XML does not parse; a document with neither section still returns
// true. The callback runs once per account element under each TVLRELATION contact, so a contact
// with two accounts gives two calls and one with none gives no call. It then runs once per
// TVLSUBSCRIPTION entry.
bool ParseContacts(const QString &XML, const QStringList &Aliases, const TContactRowCallback &Callback)
{
    const QByteArray data = XML.toUtf8();
    pugi::xml_document doc;
    if (!ParseXMLDocument(doc, data.constData(), size_t(data.size()), pugi::encoding_utf8, nullptr))
        return false;
    const pugi::xml_node root = doc.document_element();

    if (const pugi::xml_node relations = root.child("TVLRELATION")) {
        // Relation type and status are read once from the section element and shared by every
        // contact in it.
        TContactRelation relation;
        relation.relation_type = AttrInt(relations, "relation_type", 0);
        relation.relation_status = AttrInt(relations, "relation_status", 0);
        for (pugi::xml_node contact = relations.first_child(); contact; contact = contact.next_sibling()) {
            if (contact.type() != pugi::node_element)
                continue;
            TVLUSER user;
            user.user_id = AttrInt(contact, "user_id", -1);
            user.nickname = AttrText(contact, "nickname");
            user.public_description = AttrText(contact, "public_description");
            user.status = AttrInt(contact, "status", 0);
            for (pugi::xml_node account = contact.first_child(); account; account = account.next_sibling()) {
                if (account.type() != pugi::node_element)
                    continue;
                QUISMADATA quisma;
                quisma.quisma_id = AttrInt(account, "quisma_id", -1);
                quisma.quisma_username = AttrText(account, "quisma_username");
                // The alias defaults to the nickname. The alias list is searched first by account
                // user name, then by the user id as decimal text. For example, with user_id 42,
                // user name "ann" and the list line "42=Annie", the alias is "Annie" unless an
                // "ann=" line also exists.
                user.alias = user.nickname;
                QString alias = AliasListValue(Aliases, quisma.quisma_username);
                if (alias.isEmpty())
                    alias = AliasListValue(Aliases, QString::number(user.user_id));
                if (!alias.isEmpty())
                    user.alias = alias;
                Callback(user, quisma, relation);
            }
        }
    }

    if (const pugi::xml_node subscriptions = root.child("TVLSUBSCRIPTION")) {
        TContactRelation relation;
        // Subscription entries have no user record, so relation_type, user_id and status are set
        // to -1. IsUnsubscribedContact relies on this status -1, and the alias falls back to the
        // user name.
        relation.relation_type = -1;
        relation.relation_status = AttrInt(subscriptions, "subscription_type", 0);
        for (pugi::xml_node s = subscriptions.first_child(); s; s = s.next_sibling()) {
            if (s.type() != pugi::node_element)
                continue;
            QUISMADATA quisma;
            quisma.quisma_id = AttrInt(s, "quisma_id", -1);
            quisma.quisma_username = AttrText(s, "quisma_username");
            TVLUSER user;
            user.user_id = -1;
            user.nickname = quisma.quisma_username;
            user.status = -1;
            const QString alias = AliasListValue(Aliases, quisma.quisma_username);
            user.alias = alias.isEmpty() ? quisma.quisma_username : alias;
            Callback(user, quisma, relation);
        }
    }
    return true;
}

// ---- presence snapshots ----

TPresenceSnapshot TakeSnapshot(const TContactTable &Table)
{
    // One entry per row, in table order, holding the user name, alias and status.
    TPresenceSnapshot s;
    for (const TContactRow &r : Table.Rows())
        s.append({r.quisma_username, r.Alias, r.status});
    return s;
}

// An empty Old, as on a first load, reports every New entry whose status is not the ignored one.
// Otherwise each old entry, walked from last to first so changes come out in reverse order, is
// matched to the first new entry with the same user name and alias, ignoring case. It is reported
// with the new status when the statuses differ and neither equals IgnoredStatus. Contacts that
// appeared, disappeared or changed alias find no match and are never reported.
TPresenceSnapshot CompareSnapshots(const TPresenceSnapshot &Old, const TPresenceSnapshot &New, int IgnoredStatus)
{
    TPresenceSnapshot changes;
    if (Old.isEmpty()) {
        for (const TSnapshotEntry &e : New)
            if (e.Status != IgnoredStatus)
                changes.append(e);
        return changes;
    }
    for (qsizetype i = Old.size() - 1; i >= 0; --i) {
        const TSnapshotEntry &old = Old.at(i);
        for (const TSnapshotEntry &now : New) {
            if (now.UserName.compare(old.UserName, Qt::CaseInsensitive) != 0
                || now.Alias.compare(old.Alias, Qt::CaseInsensitive) != 0)
                continue;
            if (now.Status != old.Status && old.Status != IgnoredStatus && now.Status != IgnoredStatus)
                changes.append(now);
            break;
        }
    }
    return changes;
}

QStringList PresenceLines(const TPresenceSnapshot &Changes, bool FirstLoad)
{
    // On a first load only contacts that are online become lines, so the initial listing does not
    // announce every offline contact. Each line ends with its own CR, which PresenceRichText turns
    // into a break.
    QStringList lines;
    for (const TSnapshotEntry &c : Changes) {
        if (FirstLoad && c.Status != TTVLWrapper::StatusOnline)
            continue;
        lines << Format(QStringLiteral("Utente \"%s\" %s\r"), {c.Alias, TDMClientTVLO::PresenceText(c.Status)});
    }
    return lines;
}

QString PresenceRichText(const QStringList &Lines)
{
    // The names come from the service and the peers: escaped before the breaks are made.
    QString html = Lines.join(QString()).toHtmlEscaped();
    // Lines are joined with no separator because each already ends in CR. CRLF is replaced before
    // lone CR or LF so that one break gives a single <BR>, and the final <BR> (4 characters) is
    // chopped.
    html.replace(QStringLiteral("\r\n"), QStringLiteral("<BR>"));
    html.replace(QLatin1Char('\r'), QStringLiteral("<BR>"));
    html.replace(QLatin1Char('\n'), QStringLiteral("<BR>"));
    if (html.endsWith(QLatin1String("<BR>")))
        html.chop(4);
    return html;
}

// ---- alias lists ----

void SetAliasPair(QList<QPair<QString, QString>> &Pairs, const QString &Name, const QString &Alias)
{
    // Names match case-insensitively. An empty alias removes an existing pair, or adds nothing
    // when there is none; otherwise the first matching pair is updated or a new pair is appended.
    // Used only this way, the list keeps at most one pair per name.
    for (qsizetype i = 0; i < Pairs.size(); ++i)
        if (Pairs.at(i).first.compare(Name, Qt::CaseInsensitive) == 0) {
            if (Alias.isEmpty())
                Pairs.removeAt(i);
            else
                Pairs[i].second = Alias;
            return;
        }
    if (!Alias.isEmpty())
        Pairs.append({Name, Alias});
}

// Writes one CRLF-terminated "name=alias" line per pair, the form that TextLines and
// AliasListValue read back. An empty list gives empty text.
QString AliasListText(const QList<QPair<QString, QString>> &Pairs)
{
    QString text;
    for (const auto &[name, alias] : Pairs)
        text += WithoutLineBreaks(name) + QLatin1Char('=') + WithoutLineBreaks(alias) + QStringLiteral("\r\n");
    return text;
}

// ---- the session's contact operations ----

QString TDMClientTVLO::PresenceText(int Status)
{
    // Maps a status code to its displayed Italian text. Codes 0 and 4 share the disconnected text,
    // 1 and 2 share the online text, -1 is the unknown status given to subscription entries, and
    // any unlisted code gets "NON DEFINITO!".
    switch (Status) {
    case -1:
        return QStringLiteral("SCONOSCIUTO");
    case 0:
    case 4:
        return QStringLiteral("DISCONNESSO");
    case 1:
    case 2:
        return QStringLiteral("In Linea");
    case 3:
        return QStringLiteral("Occupato");
    case 100:
        return QStringLiteral("In attesa di accettazione dell'invito");
    case 101:
        return QStringLiteral("Invito ricevuto");
    default:
        return QStringLiteral("NON DEFINITO!");
    }
}

bool TDMClientTVLO::RunContactCommand(TCommandTVLO &C, TTypeCommandTVLO Command, const QString &P1, const QString &P2,
                                      const QString &P3, const QString &P4)
{
    // C is cleared and then filled from the session's current authentication and application info
    // before the parameters are set.
    ClearCommand(C);
    CopyAuthInfo(C.AuthInfo, FAuthInfo);
    CopyAppInfoOld(C.AppInfo, FAppInfo);
    C.Command = Command;
    C.TiqParam1 = P1;
    C.TiqParam2 = P2;
    C.TiqParam3 = P3;
    C.TiqParam4 = P4;
    AnsiString text = CommandToXML(C);
    // The reply is read back from the same text that was sent, and C is replaced by it, so callers
    // find TiqResult, TiqInfo and TiqParam1 in C afterwards. Authentication info from the reply is
    // copied back into the session. The return value is whether the service call succeeded, not
    // TiqResult. Exceptions pass to the caller.
    const bool called = GetService()->CommandTVLO(text);
    TCommandTVLO reply;
    ReadReply(reply, text);
    C = reply;
    CopyAuthInfo(FAuthInfo, C.AuthInfo);
    return called;
}

// The service message is shown on every call. List is changed only when the command reports
// success, and the result is TiqResult.
bool TDMClientTVLO::GetAliases(QStringList &List)
{
    try {
        TCommandTVLO c;
        RunContactCommand(c, ecUserGetAlias);
        ShowCommandMessage(c.TiqInfo, cmkInformation);
        if (c.TiqResult)
            List = TextLines(c.TiqParam1);
        return c.TiqResult;
    } catch (const std::exception &e) {
        ShowCommandMessage(MessageOf(e), cmkInformation);
        return false;
    }
}

// Text travels as the first command parameter; SaveAlias passes the whole list built from the
// table.
bool TDMClientTVLO::SetAliases(const QString &Text)
{
    try {
        TCommandTVLO c;
        RunContactCommand(c, ecUserSetAlias, Text);
        ShowCommandMessage(c.TiqInfo, cmkInformation);
        return c.TiqResult;
    } catch (const std::exception &e) {
        ShowCommandMessage(MessageOf(e), cmkInformation);
        return false;
    }
}

// A failed alias fetch is not fatal: the list stays empty and nicknames become the aliases.
// Returns false when there is no wrapper, retrieval fails or the XML does not parse.
bool TDMClientTVLO::EnumerateContacts(const TContactRowCallback &Callback)
{
    QStringList aliases;
    GetAliases(aliases);
    QString xml;
    if (!FWrapper || !FWrapper->RetrieveContacts(xml))
        return false;
    return ParseContacts(xml, aliases, Callback);
}

void TDMClientTVLO::UpdateContactRow(const TVLUSER &User, const QUISMADATA &Quisma, const TContactRelation &Relation)
{
    // Rows are ignored while RefreshContactsOnce closes and reopens the table.
    if (FStateFlags & sfContactTableRebuild)
        return;
    TContactRow row;
    row.quisma_id = Quisma.quisma_id;
    row.quisma_username = Quisma.quisma_username;
    row.user_id = User.user_id;
    row.status = User.status;
    row.public_description = User.public_description;
    row.relation_type = Relation.relation_type;
    row.relation_status = Relation.relation_status;
    row.Alias = User.alias;
    // Rows are keyed by user name: a match is overwritten, otherwise a row is appended. Accounts
    // sharing a user name therefore collapse into one row, and the last one parsed wins;
    // subscription entries come after relation contacts.
    TblWorkGroupUsers.WriteRow(TblWorkGroupUsers.IndexOfUserName(Quisma.quisma_username), row);
}

bool TDMClientTVLO::RefreshContacts()
{
    // A reload asked for while one runs (from a message box's or a library call's event
    // loop) is run once more when the running one ends.
    if (FStateFlags & sfContactsRefresh) {
        // The caller gets true at once; the running reload returns the real result.
        FContactsRefreshAgain = true;
        return true;
    }
    bool result = false;
    // The result is that of the last pass, and an exception ends only that pass after its message
    // is shown.
    do {
        FContactsRefreshAgain = false;
        try {
            result = RefreshContactsOnce();
        } catch (const std::exception &e) {
            result = false;
            ShowCommandMessage(MessageOf(e), cmkInformation);
        }
    } while (FContactsRefreshAgain);
    return result;
}

bool TDMClientTVLO::RefreshContactsOnce()
{
    // The table is closed only before the first load, which decides both the empty old snapshot
    // and the first-load filter in PresenceLines.
    const bool firstLoad = !TblWorkGroupUsers.IsOpen();
    int rememberedId = -1;
    bool remembered = false;
    if (!firstLoad && TblWorkGroupUsers.Current()) {
        rememberedId = TblWorkGroupUsers.Current()->user_id;
        remembered = true;
    }
    // Disabling controls makes the whole rebuild reach views as one reset.
    TblWorkGroupUsers.DisableControls();
    FStateFlags |= sfContactsRefresh;
    // The destructor runs on every exit, exceptions included. It clears the flags and restores the
    // remembered contact by user id before EnableControls, so the move is folded into the single
    // CurrentChanged emitted there.
    struct TEnd
    {
        TDMClientTVLO *S;
        bool Remembered;
        int Id;
        ~TEnd()
        {
            S->FStateFlags &= ~unsigned(sfContactTableRebuild);
            if (Remembered)
                S->TblWorkGroupUsers.LocateUserId(Id);
            S->FStateFlags &= ~unsigned(sfContactsRefresh);
            S->TblWorkGroupUsers.EnableControls();
        }
    } end{this, remembered, rememberedId};

    // The snapshot must be taken before Close, because Close drops the rows.
    const TPresenceSnapshot old = firstLoad ? TPresenceSnapshot() : TakeSnapshot(TblWorkGroupUsers);
    FStateFlags |= sfContactTableRebuild;
    TblWorkGroupUsers.Close();
    TblWorkGroupUsers.Open();
    FStateFlags &= ~unsigned(sfContactTableRebuild);

    // Each parsed account is written into the reopened table through UpdateContactRow.
    const bool loaded = EnumerateContacts([this](const TVLUSER &U, const QUISMADATA &Q, const TContactRelation &R) {
        UpdateContactRow(U, Q, R);
    });
    const TPresenceSnapshot now = TakeSnapshot(TblWorkGroupUsers);
    // Compares the states before and after the reload and announces the changes.
    AnnouncePresence(CompareSnapshots(old, now, IgnoredStatus), firstLoad);
    return loaded;
}

void TDMClientTVLO::AnnouncePresence(const TPresenceSnapshot &Changes, bool FirstLoad)
{
    const QStringList lines = PresenceLines(Changes, FirstLoad);
    if (lines.isEmpty())
        return;
    // The longest line, measured without its break, is passed along with the rich text to the hint
    // handler.
    QString longest;
    for (const QString &l : lines) {
        const QString plain = WithoutLineBreaks(l);
        if (plain.size() > longest.size())
            longest = plain;
    }
    // Nothing is shown when there is no hint handler, nor when no line survived the filter.
    if (const auto &show = SessionWindows().ShowPresenceHint)
        show(FPrg, PresenceRichText(lines), longest);
}

// Returns empty text while the table is closed. Otherwise every row contributes its current alias,
// which ParseContacts defaults to the nickname, so rows with an empty alias are skipped, and the
// given pair is applied last. For example, rows ann/Annie and bob/Bob with ("carl", "Carlo") give
// "ann=Annie\r\nbob=Bob\r\ncarl=Carlo\r\n". An empty name or alias rebuilds the list from the
// table alone.
QString TDMClientTVLO::BuildAliasList(const QString &UserName, const QString &Alias)
{
    if (!TblWorkGroupUsers.IsOpen())
        return {};
    QList<QPair<QString, QString>> pairs;
    // The current contact is remembered and relocated inside a disabled section, so views see no
    // intermediate moves.
    TblWorkGroupUsers.DisableControls();
    const TContactRow *current = TblWorkGroupUsers.Current();
    const bool remembered = current != nullptr;
    const int id = current ? current->user_id : -1;
    for (const TContactRow &r : TblWorkGroupUsers.Rows())
        SetAliasPair(pairs, r.quisma_username, r.Alias);
    if (!UserName.isEmpty() && !Alias.isEmpty())
        SetAliasPair(pairs, UserName, Alias);
    if (remembered)
        TblWorkGroupUsers.LocateUserId(id);
    TblWorkGroupUsers.EnableControls();
    return AliasListText(pairs);
}

bool TDMClientTVLO::SaveAlias(const QString &UserName, const QString &Alias)
{
    // The service receives the full list, not just the one pair.
    return SetAliases(BuildAliasList(UserName, Alias));
}

// Falls back to the user name both for an unknown contact and for an alias that is blank after
// trimming.
QString TDMClientTVLO::ContactAlias(const QString &UserName)
{
    const int i = TblWorkGroupUsers.IndexOfUserName(UserName);
    if (i < 0)
        return UserName;
    const QString alias = TblWorkGroupUsers.Row(i).Alias;
    return alias.trimmed().isEmpty() ? UserName : alias;
}

// On success the matching row also becomes current, which IsUnsubscribedContact then reads.
bool TDMClientTVLO::FindContact(const QString &UserName)
{
    if (TblWorkGroupUsers.IsEmpty())
        return false;
    return TblWorkGroupUsers.LocateUserName(UserName);
}

// Reads the current row, so it depends on a preceding FindContact. Status -1 is what ParseContacts
// gives subscription entries.
bool TDMClientTVLO::IsUnsubscribedContact()
{
    const TContactRow *r = TblWorkGroupUsers.Current();
    return r && !r->Alias.isEmpty() && r->status == -1;
}

// True when the address is not in the table, or is there only as a subscription entry.
bool TDMClientTVLO::NeedsInvitation(const QString &UserName)
{
    if (!FindContact(UserName))
        return true;
    return IsUnsubscribedContact();
}

// An existing account found by name is invited by its user id; otherwise the name is tried as an
// e-mail address. Only a successful invitation saves the alias and reloads the table. Exceptions
// are shown, and the result is whatever invited held at that point.
bool TDMClientTVLO::AddContact(const QString &UserName, const QString &Alias)
{
    bool invited = false;
    try {
        if (!FWrapper)
            return false;
        QString info;
        if (FWrapper->GetUserInfoByName(UserName, info)) {
            TCrewLiveUser user;
            CrewLiveUserFromXML(user, info);
            invited = FWrapper->InviteUser(user.user_id);
        } else {
            invited = FWrapper->InviteUserByEmail(UserName);
            if (!invited) {
                // Nobody has an account of that address: the user is offered to invite it to
                // register, and no contact is added.
                AskInvite(UserName);
                return false;
            }
        }
        if (invited) {
            SaveAlias(UserName, Alias);
            RefreshContacts();
        }
    } catch (const std::exception &e) {
        ShowCommandMessage(MessageOf(e), cmkInformation);
    }
    return invited;
}

// The row is copied because RefreshContacts replaces the rows. Removal by user id is tried first,
// then by address, which covers subscription rows whose user_id is -1. The user must confirm
// before anything is removed.
bool TDMClientTVLO::DeleteContact(const QString &UserName)
{
    const int i = TblWorkGroupUsers.IndexOfUserName(UserName);
    if (i < 0)
        return false;
    const TContactRow row = TblWorkGroupUsers.Row(i);
    if (MessageBox(Format(sEliminaUtente, {row.Alias, UserName}), sAttenzione, MB_YESNO | MB_ICONQUESTION) != IDYES)
        return false;
    bool removed = false;
    try {
        if (FWrapper) {
            removed = FWrapper->RemoveUser(row.user_id);
            if (!removed)
                removed = FWrapper->RemoveUserByEmail(UserName);
        }
        // The reload comes before SaveAlias, so the list rebuilt from the refreshed table no
        // longer holds the removed contact's pair.
        if (removed)
            RefreshContacts();
        if (removed) {
            SaveAlias(QString(), QString());
            ShowCommandMessage(Format(sUtenteEliminato, {row.Alias}), cmkInformation);
        } else {
            ShowCommandMessage(Format(sUtenteNonEliminato, {row.Alias}), cmkInformation);
        }
    } catch (const std::exception &e) {
        ShowCommandMessage(MessageOf(e), cmkInformation);
    }
    return removed;
}

bool TDMClientTVLO::Invite(const QString &Email, bool ShowConfirmation)
{
    // The address is checked locally, so a malformed one never reaches the service.
    if (!IsValidEmail(Email)) {
        ShowCommandMessage(Format(QStringLiteral("E-mail \"%s\" NON è formalmente corretta!"), {Email}), cmkError);
        return false;
    }
    try {
        TCommandTVLO c;
        // Sends the own nickname and the address. The result is the call's success, and the
        // confirmation box appears only when the caller asks for it.
        const bool result = RunContactCommand(c, ecInviteTavelo, FOwnUser.nickname, Email);
        ShowCommandMessage(c.TiqInfo, cmkInformation);
        if (result && ShowConfirmation)
            FPrg->ShowMessageBox(QStringLiteral("L'Utente è stato invitato ad iscriversi a Tavelo!"), sAttenzione,
                                 MB_ICONQUESTION);
        return result;
    } catch (const std::exception &e) {
        ShowCommandMessage(MessageOf(e), cmkInformation);
        return false;
    }
}

void TDMClientTVLO::AskInvite(const QString &Email)
{
    // Contacts already in the table as full contacts are not asked about.
    if (!NeedsInvitation(Email))
        return;
    const QString text = Format(QStringLiteral("\"%s\" non è iscritto a Tavelo!\rVuoi invitarlo ad iscriversi ora?"),
                                {Email});
    if (FPrg->ShowMessageBox(text, sAttenzione, MB_YESNO | MB_ICONQUESTION) == IDYES)
        Invite(Email, true);
}

bool TDMClientTVLO::OfferAddContact(const TCrewLiveUser &User)
{
    // Users with no positive id, service users and users without an account are never offered.
    if (User.user_id <= 0 || IsServiceUser(User) || HasNoQuismaAccount(User))
        return false;
    // A user with no positive quisma id is first offered an invitation, and the flow then
    // continues.
    if (User.quisma_id <= 0)
        AskInvite(User.quisma_username);
    if (FindContact(User.quisma_username))
        return false;
    const QString text = Format(
        QStringLiteral("\"%s\" non è presente nella tua rubrica dei contatti di Tavelo!\r\rVuoi aggiungerlo ora?"),
        {User.ALIAS});
    if (FPrg->ShowMessageBox(text, sAttenzione, MB_YESNO | MB_ICONQUESTION) != IDYES)
        return false;
    // The adding itself is left to the window handler, and the table is reloaded only when the
    // handler reports success.
    const auto &add = SessionWindows().AddWorkGroupUser;
    if (!add || !add(FPrg, User.quisma_username, User.ALIAS))
        return false;
    RefreshContacts();
    return true;
}

bool TDMClientTVLO::CanInvite(const TCrewLiveUser &User) const
{
    return !IsServiceUser(User);
}

bool TDMClientTVLO::SendEmail(const QString &Email, const QString &Subject, const QString &Text)
{
    if (!IsValidEmail(Email)) {
        ShowCommandMessage(Format(QStringLiteral("E-mail \"%s\" NON è formalmente corretta!"), {Email}), cmkError);
        return false;
    }
    try {
        TCommandTVLO c;
        // The own nickname, address, subject and text fill the four command parameters.
        const bool result = RunContactCommand(c, ecSendEmail, FOwnUser.nickname, Email, Subject, Text);
        ShowCommandMessage(c.TiqInfo, cmkInformation);
        return result;
    } catch (const std::exception &e) {
        ShowCommandMessage(MessageOf(e), cmkInformation);
        return false;
    }
}

// Tried in order: a service or account-less user gets its public description, a contact gets its
// alias, and anyone else is looked up through the service. On failure or an exception the user
// name is returned. FindContact moves the current row as a side effect.
QString TDMClientTVLO::SenderName(const TCrewLiveUser &User)
{
    if (IsServiceUser(User) || HasNoQuismaAccount(User))
        return User.public_description;
    if (FindContact(User.quisma_username))
        return ContactAlias(User.quisma_username);
    try {
        TCommandTVLO c;
        RunContactCommand(c, ecMittente, User.quisma_username);
        ShowCommandMessage(c.TiqInfo, cmkInformation);
        if (c.TiqResult)
            return c.TiqParam1;
    } catch (const std::exception &e) {
        ShowCommandMessage(MessageOf(e), cmkInformation);
    }
    return User.quisma_username;
}

QString TDMClientTVLO::ContactUserNames(const QString &Separator)
{
    // An empty table is reloaded first. Every name is followed by Separator, the last one
    // included, so "ann" and "bob" with ";" give "ann;bob;".
    if (TblWorkGroupUsers.IsEmpty())
        RefreshContacts();
    QString text;
    for (const TContactRow &r : TblWorkGroupUsers.Rows())
        text += r.quisma_username + Separator;
    return text;
}

bool TDMClientTVLO::RenameNickName()
{
    const auto &execute = FPrg->Parts.ExecuteOptions;
    if (!execute)
        return false;
    QString nick = FOwnUser.nickname;
    int logOn = 0;
    int status = 0;
    QWidget *owner = FPrg->MainWindow() ? FPrg->MainWindow()->MainForm() : nullptr;
    // Nothing is sent when the dialog is cancelled or the nickname is unchanged.
    if (!execute(owner, nick, logOn, status, 1, 0) || nick == FOwnUser.nickname)
        return false;
    // Only service users send the new nick as their description; everyone else sends an empty one,
    // and that value is also stored in the session's auth info.
    const QString description = IsServiceUser(FOwnUser) ? nick : QString();
    bool result = false;
    try {
        result = FWrapper && FWrapper->UpdateData(nick, description);
    } catch (const std::exception &e) {
        ShowCommandMessage(MessageOf(e), cmkInformation);
        return false;
    }
    // The local nickname and description change only after the service accepts the update.
    if (result) {
        ShowCommandMessage(QStringLiteral("NickName modificato con successo"), cmkInformation);
        FOwnUser.nickname = nick;
        FAuthInfo.Description = description;
    } else {
        ShowCommandMessage(QStringLiteral("Impossibile rinominare il NickName dell'Utente!"), cmkInformation);
    }
    return result;
}

bool TDMClientTVLO::ChangeStatus()
{
    const auto &execute = FPrg->Parts.ExecuteOptions;
    try {
        QString info;
        // The own record is fetched from the service, so the current status comes from the service
        // and not from local state.
        if (!FWrapper || !FWrapper->GetUserInfoById(FOwnUser.user_id, info))
            return false;
        TCrewLiveUser me;
        CrewLiveUserFromXML(me, info);
        if (me.quisma_username.isEmpty() || !execute)
            return false;
        QString nick = me.nickname;
        int logOn = 0;
        int status = me.status;
        QWidget *owner = FPrg->MainWindow() ? FPrg->MainWindow()->MainForm() : nullptr;
        if (!execute(owner, nick, logOn, status, 4, 0))
            return false;
        // A status outside the online to invisible range is replaced by the current one, and an
        // unchanged status returns false without calling the service.
        if (status < TTVLWrapper::StatusOnline || status > TTVLWrapper::StatusInvisible)
            status = me.status;
        if (status == me.status)
            return false;
        const bool result = FWrapper->UpdateStatus(status);
        ShowCommandMessage(result ? QStringLiteral("Il parametro \"Stato\" è stato modificato con successo")
                                  : QStringLiteral("Impossibile modificare lo \"Stato\" dell'Utente!"),
                           cmkInformation);
        return result;
    } catch (const std::exception &e) {
        ShowCommandMessage(MessageOf(e), cmkInformation);
        return false;
    }
}
