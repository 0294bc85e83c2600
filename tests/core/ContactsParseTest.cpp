// The contact group's pure parts: reading the contacts text with the alias list, the presence
// snapshots and their difference, the announcement lines, the alias list text, and the
// contact table's rows and current row.
#include <gtest/gtest.h>


#include "DM_ClientTVLO.h"
#include "DM_ClientTVLOContacts.h"

namespace {

// Each callback call becomes nine '|'-separated fields, in the order user id, nickname,
// description, status, alias, account id, account name, relation type, relation status, and calls
// are joined by ';', so a whole parse compares as one string; Parsed, when given, receives the
// return value of ParseContacts.
QString Rows(const QString &XML, const QStringList &Aliases, bool *Parsed = nullptr)
{
    QStringList calls;
    // Each one-argument arg fills the lowest placeholder still left and the two-argument one fills
    // %2 and %3 together, so the chain lines up with %1 to %9.
    const bool ok = ParseContacts(XML, Aliases, [&](const TVLUSER &U, const QUISMADATA &Q, const TContactRelation &R) {
        calls << QStringLiteral("%1|%2|%3|%4|%5|%6|%7|%8|%9")
                     .arg(U.user_id)
                     .arg(U.nickname, U.public_description)
                     .arg(U.status)
                     .arg(U.alias)
                     .arg(Q.quisma_id)
                     .arg(Q.quisma_username)
                     .arg(R.relation_type)
                     .arg(R.relation_status);
    });
    if (Parsed)
        *Parsed = ok;
    return calls.join(QLatin1Char(';'));
}

TEST(ContactsParse, ContactsAndSubscriptionsWithAliases)
{
    // Dora's contact has two account children with different tags, A and B, and yields one call
    // for each; her first account has no quisma_id, which comes out as -1, and Carlo's status "x"
    // comes out as 0.
    const QString relation = QStringLiteral(
        "<TVLRELATION relation_type=\"2\" relation_status=\"1\">"
        "<C user_id=\"7\" nickname=\"Bea\" public_description=\"desc\" status=\"1\"><A quisma_id=\"70\" quisma_username=\"bea@x.it\"/></C>"
        "<C user_id=\"8\" nickname=\"Carlo\" status=\"x\"><A quisma_id=\"80\" quisma_username=\"carlo@x.it\"/></C>"
        "<C user_id=\"9\" nickname=\"Dora\" status=\"3\"><A quisma_username=\"dora@x.it\"/><B quisma_id=\"91\" quisma_username=\"dora2@x.it\"/></C>"
        "</TVLRELATION>");
    // Subscription rows have no contact: user id, status and relation type come out as -1, the
    // user name doubles as nickname, and subscription_type lands in the relation status field.
    const QString subscription = QStringLiteral(
        "<TVLSUBSCRIPTION subscription_type=\"101\"><S quisma_id=\"5\" quisma_username=\"eva@x.it\"/>"
        "<S quisma_id=\"6\" quisma_username=\"fede@x.it\"/></TVLSUBSCRIPTION>");
    const QStringList aliases{QStringLiteral("BEA@X.IT=Beatrice"), QStringLiteral("8=Carletto"),
                              QStringLiteral("dora@x.it="), QStringLiteral("fede@x.it=Federico")};
    // Further rules from the cases: a contact without user_id gets -1, and the alias key "-1" then
    // matches it as text; a missing subscription_type gives 0; a contact with no account child
    // gives no call; entity references in attributes are decoded before use.
    const struct
    {
        const char *Name;
        QString XML;
        QStringList Aliases;
        QString Expected;
    } cases[] = {
        {"both lists, aliases by name, by id, empty alias ignored",
         QStringLiteral("<TVLCONTACTS>") + relation + subscription + QStringLiteral("</TVLCONTACTS>"), aliases,
         QStringLiteral("7|Bea|desc|1|Beatrice|70|bea@x.it|2|1;"
                        "8|Carlo||0|Carletto|80|carlo@x.it|2|1;"
                        "9|Dora||3|Dora|-1|dora@x.it|2|1;"
                        "9|Dora||3|Dora|91|dora2@x.it|2|1;"
                        "-1|eva@x.it||-1|eva@x.it|5|eva@x.it|-1|101;"
                        "-1|fede@x.it||-1|Federico|6|fede@x.it|-1|101")},
        {"no alias list: nicknames and user names",
         QStringLiteral("<TVLCONTACTS>") + relation + subscription + QStringLiteral("</TVLCONTACTS>"), {},
         QStringLiteral("7|Bea|desc|1|Bea|70|bea@x.it|2|1;8|Carlo||0|Carlo|80|carlo@x.it|2|1;"
                        "9|Dora||3|Dora|-1|dora@x.it|2|1;9|Dora||3|Dora|91|dora2@x.it|2|1;"
                        "-1|eva@x.it||-1|eva@x.it|5|eva@x.it|-1|101;-1|fede@x.it||-1|fede@x.it|6|fede@x.it|-1|101")},
        {"subscriptions only, missing numbers default",
         QStringLiteral("<TVLCONTACTS><TVLSUBSCRIPTION><S quisma_username=\"g@x.it\"/></TVLSUBSCRIPTION></TVLCONTACTS>"), {},
         QStringLiteral("-1|g@x.it||-1|g@x.it|-1|g@x.it|-1|0")},
        {"relation without attributes, contact without id",
         QStringLiteral("<TVLCONTACTS><TVLRELATION><C nickname=\"H\"><A quisma_id=\"1\" quisma_username=\"h@x.it\"/></C>"
                        "</TVLRELATION></TVLCONTACTS>"), {QStringLiteral("-1=wrong")},
         QStringLiteral("-1|H||0|wrong|1|h@x.it|0|0")},
        {"a contact without account gives no call",
         QStringLiteral("<TVLCONTACTS><TVLRELATION><C user_id=\"3\"/></TVLRELATION></TVLCONTACTS>"), {}, QString()},
        {"empty lists", QStringLiteral("<TVLCONTACTS><TVLRELATION/><TVLSUBSCRIPTION/></TVLCONTACTS>"), {}, QString()},
        {"escaped attribute texts",
         QStringLiteral("<TVLCONTACTS><TVLRELATION><C user_id=\"4\" nickname=\"&lt;b&gt;Ivo&amp;co\" status=\"2\">"
                        "<A quisma_id=\"4\" quisma_username=\"ivo@x.it\"/></C></TVLRELATION></TVLCONTACTS>"), {},
         QStringLiteral("4|<b>Ivo&co||2|<b>Ivo&co|4|ivo@x.it|0|0")},
    };
    for (const auto &c : cases) {
        bool parsed = false;
        EXPECT_EQ(Rows(c.XML, c.Aliases, &parsed), c.Expected) << c.Name;
        // Even the cases that give no call must report success, since empty lists are still a
        // valid document.
        EXPECT_TRUE(parsed) << c.Name;
    }
}

TEST(ContactsParse, TextThatIsNoDocumentCallsNothing)
{
    // Empty text, an unclosed element, plain text and two top-level elements are all refused, and
    // no call is made for any of them.
    for (const QString &bad : {QString(), QStringLiteral("<TVLCONTACTS><TVLRELATION>"), QStringLiteral("nothing"),
                               QStringLiteral("<A/><B/>")}) {
        bool parsed = true;
        EXPECT_EQ(Rows(bad, {}, &parsed), QString()) << bad.toStdString();
        EXPECT_FALSE(parsed) << bad.toStdString();
    }
}

TEST(ContactsParse, AliasListLinesAndLookup)
{
    // TextLines treats CRLF, a lone CR and a lone LF each as one break; a trailing break adds no
    // empty item, while a blank line between two others stays as "".
    EXPECT_EQ(TextLines(QStringLiteral("a=1\r\nb=2\rc=3\nd=4\r\n")),
              (QStringList{"a=1", "b=2", "c=3", "d=4"}));
    EXPECT_EQ(TextLines(QStringLiteral("a=1\r\n\r\nb=2")), (QStringList{"a=1", "", "b=2"}));
    EXPECT_TRUE(TextLines(QString()).isEmpty());
    const QStringList list{"x@y.it=Primo", "X@Y.IT=Secondo", "z@y.it=con=uguale"};
    EXPECT_EQ(AliasListValue(list, QStringLiteral("x@Y.it")), QStringLiteral("Primo"));
    EXPECT_EQ(AliasListValue(list, QStringLiteral("z@y.it")), QStringLiteral("con=uguale"));
    EXPECT_EQ(AliasListValue(list, QStringLiteral("w@y.it")), QString());
}

TSnapshotEntry E(const char *User, const char *Alias, int Status)
{
    return {QString::fromUtf8(User), QString::fromUtf8(Alias), Status};
}

QString Changes(const TPresenceSnapshot &S)
{
    QStringList t;
    for (const TSnapshotEntry &e : S)
        t << QStringLiteral("%1/%2/%3").arg(e.UserName, e.Alias).arg(e.Status);
    return t.join(QLatin1Char(' '));
}

TEST(ContactsSnapshot, Differences)
{
    const struct
    {
        const char *Name;
        TPresenceSnapshot Old, New;
        QString Expected;
    } cases[] = {
        {"first load: everyone but the busy", {}, {E("a", "A", 1), E("b", "B", 3), E("c", "C", 0), E("d", "D", -1)},
         "a/A/1 c/C/0 d/D/-1"},
        {"coming on line and going off line, from the last old entry to the first",
         {E("a", "A", 0), E("b", "B", 1), E("c", "C", 2)},
         {E("a", "A", 1), E("b", "B", 0), E("c", "C", 2)}, "b/B/0 a/A/1"},
        {"busy is never announced, going busy nor leaving it",
         {E("a", "A", 1), E("b", "B", 3)}, {E("a", "A", 3), E("b", "B", 1)}, ""},
        {"an alias change is no change", {E("a", "A", 0)}, {E("a", "Anna", 1)}, ""},
        {"user name and alias compared without letter case", {E("a@x", "Anna", 0)}, {E("A@X", "ANNA", 1)}, "A@X/ANNA/1"},
        {"entries in one snapshot only", {E("a", "A", 1)}, {E("b", "B", 1)}, ""},
        {"nothing fetched after a load", {E("a", "A", 1), E("b", "B", 0)}, {}, ""},
        {"a subscription accepted", {E("a", "a", -1)}, {E("a", "a", 1)}, "a/a/1"},
    };
    // The third argument is 3, the code PresenceText shows as "Occupato", and entries with that
    // status are left out on every path. Entries pair up by user name and alias together, without
    // letter case, so a changed alias leaves both unpaired and nothing is announced; the output
    // carries the new entry's spelling. An empty old snapshot lists every new entry; otherwise an
    // entry found in only one snapshot is dropped.
    for (const auto &c : cases)
        EXPECT_EQ(Changes(CompareSnapshots(c.Old, c.New, 3)), c.Expected) << c.Name;
}

TEST(ContactsSnapshot, AnnouncementLinesAndRichText)
{
    // Codes 1 and 2 print "In Linea", 0 and 4 "DISCONNESSO", and each line ends with a bare "\r".
    const TPresenceSnapshot changes{E("a", "Anna", 1), E("b", "Bea", 0), E("c", "Carlo", 2), E("d", "Dora", 4)};
    EXPECT_EQ(PresenceLines(changes, false),
              (QStringList{"Utente \"Anna\" In Linea\r", "Utente \"Bea\" DISCONNESSO\r", "Utente \"Carlo\" In Linea\r",
                           "Utente \"Dora\" DISCONNESSO\r"}));
    // On a first load only the users that are on line, not those merely present.
    EXPECT_EQ(PresenceLines(changes, true), QStringList{"Utente \"Anna\" In Linea\r"});
    // Carlo's code 2 also prints "In Linea" yet is dropped on a first load, so that filter goes by
    // code 1, not by the printed text; a list with nobody on line gives no lines.
    EXPECT_TRUE(PresenceLines({E("b", "Bea", 0)}, true).isEmpty());

    // Names from peers cannot make markup; the breaks become line breaks.
    const QStringList hostile = PresenceLines({E("x", "<img src=x>&amp;", 1), E("y", "Y", 0)}, false);
    // Quotes, angle brackets and ampersands are escaped, an "&amp;" already in a name included (it
    // becomes "&amp;amp;"); the lines are joined with <BR> in place of their "\r", so the last one
    // gets no <BR> after it.
    EXPECT_EQ(PresenceRichText(hostile),
              QStringLiteral("Utente &quot;&lt;img src=x&gt;&amp;amp;&quot; In Linea<BR>Utente &quot;Y&quot; DISCONNESSO"));
}

TEST(ContactsSnapshot, PresenceTexts)
{
    const struct
    {
        int Code;
        const char *Text;
    } cases[] = {{-1, "SCONOSCIUTO"}, {0, "DISCONNESSO"}, {1, "In Linea"}, {2, "In Linea"}, {3, "Occupato"},
                 {4, "DISCONNESSO"}, {100, "In attesa di accettazione dell'invito"}, {101, "Invito ricevuto"},
                 {5, "NON DEFINITO!"}, {-2, "NON DEFINITO!"}, {99, "NON DEFINITO!"}};
    // Only -1 to 4, 100 and 101 have texts of their own; any other code, such as 5, -2 or 99,
    // gives "NON DEFINITO!".
    for (const auto &c : cases)
        EXPECT_EQ(TDMClientTVLO::PresenceText(c.Code), QString::fromUtf8(c.Text)) << c.Code;
}

TEST(ContactsAliases, PairsAndText)
{
    QList<QPair<QString, QString>> pairs;
    SetAliasPair(pairs, QStringLiteral("a@x.it"), QStringLiteral("Anna"));
    SetAliasPair(pairs, QStringLiteral("b@x.it"), QStringLiteral("Bea"));
    SetAliasPair(pairs, QStringLiteral("A@X.IT"), QStringLiteral("Annina")); // a later row replaces
    SetAliasPair(pairs, QStringLiteral("c@x.it"), QString());                 // empty: omitted
    // A key equal to an earlier one without letter case replaces that alias in place, keeping the
    // first spelling and position; an empty alias for a new key adds nothing; every pair ends with
    // CRLF.
    EXPECT_EQ(AliasListText(pairs), QStringLiteral("a@x.it=Annina\r\nb@x.it=Bea\r\n"));
    SetAliasPair(pairs, QStringLiteral("b@X.it"), QString()); // empty: removes the earlier
    // An empty alias for a key already present removes that pair.
    EXPECT_EQ(AliasListText(pairs), QStringLiteral("a@x.it=Annina\r\n"));
    // A break inside an alias would make a line of its own (another user's alias).
    pairs = {{QStringLiteral("a@x.it"), QStringLiteral("An\r\nna\rb@x.it=Falso\n")}};
    // CR and LF inside an alias are dropped, not turned into spaces, so "An\r\nna" gives "Anna"
    // and the second key stays inside the first line.
    EXPECT_EQ(AliasListText(pairs), QStringLiteral("a@x.it=Annab@x.it=Falso\r\n"));
    // Read back with TextLines the text is a single line, so the embedded key never becomes an
    // entry of its own.
    EXPECT_EQ(TextLines(AliasListText(pairs)).size(), 1);
}

TContactRow R(const char *User, int Id, int Status, const char *Alias)
{
    TContactRow r;
    r.quisma_username = QString::fromUtf8(User);
    r.user_id = Id;
    r.status = Status;
    r.Alias = QString::fromUtf8(Alias);
    return r;
}

TEST(ContactsTable, RowsCurrentRowAndControls)
{
    // Before Open the table ignores WriteRow but still reports its eight columns and their
    // headers.
    TContactTable t;
    EXPECT_FALSE(t.IsOpen());
    t.WriteRow(-1, R("a@x.it", 1, 1, "A")); // closed: nothing written
    EXPECT_EQ(t.rowCount(), 0);
    EXPECT_EQ(t.columnCount(), 8);
    EXPECT_EQ(t.headerData(TContactTable::colAlias, Qt::Horizontal).toString(), QStringLiteral("Alias"));
    EXPECT_EQ(t.headerData(TContactTable::colPublicDescription, Qt::Horizontal).toString(),
              QStringLiteral("public_description"));

    t.Open();
    int inserted = 0, reset = 0;
    QList<int> current;
    QObject::connect(&t, &QAbstractItemModel::rowsInserted, [&] { ++inserted; });
    QObject::connect(&t, &QAbstractItemModel::modelReset, [&] { ++reset; });
    QObject::connect(&t, &TContactTable::CurrentChanged, [&](int Index) { current << Index; });
    // WriteRow with -1 appends; each write emits rowsInserted and makes the new row current, so
    // after three writes the current index is 2.
    t.WriteRow(-1, R("a@x.it", 1, 1, "A"));
    t.WriteRow(-1, R("b@x.it", 2, 0, "B"));
    t.WriteRow(-1, R("c@x.it", 3, 0, "C"));
    EXPECT_EQ(inserted, 3);
    EXPECT_EQ(t.CurrentIndex(), 2);
    EXPECT_EQ(t.data(t.index(1, TContactTable::colQuismaUserName)).toString(), QStringLiteral("b@x.it"));
    EXPECT_EQ(t.data(t.index(1, TContactTable::colUserId)).toInt(), 2);

    // LocateUserName ignores letter case; a failed search, by name or by id, leaves the current
    // row where it was.
    EXPECT_TRUE(t.LocateUserName(QStringLiteral("A@X.IT")));
    EXPECT_EQ(t.CurrentIndex(), 0);
    EXPECT_FALSE(t.LocateUserName(QStringLiteral("z@x.it")));
    EXPECT_EQ(t.CurrentIndex(), 0);
    EXPECT_TRUE(t.LocateUserId(3));
    // Current() points at the current row's data, here the row found by id 3.
    EXPECT_EQ(t.Current()->Alias, QStringLiteral("C"));
    EXPECT_FALSE(t.LocateUserId(9));

    // While disabled the views hear nothing; the last enable tells them once.
    current.clear();
    inserted = 0;
    reset = 0;
    // Disabling nests: after two DisableControls the first EnableControls still emits nothing and
    // the second emits one modelReset and one CurrentChanged. Close and Open in between drop the
    // old rows, so d is the only row and the index told is 0; its rowsInserted is never emitted.
    t.DisableControls();
    t.DisableControls();
    t.Close();
    t.Open();
    t.WriteRow(-1, R("d@x.it", 4, 1, "D"));
    t.LocateUserId(4);
    t.EnableControls();
    EXPECT_EQ(reset, 0);
    t.EnableControls();
    EXPECT_EQ(reset, 1);
    EXPECT_EQ(inserted, 0);
    EXPECT_EQ(current, QList<int>{0});

    t.Close();
    EXPECT_FALSE(t.IsOpen());
    // Close empties the rows and sets the current index to -1.
    EXPECT_EQ(t.CurrentIndex(), -1);
    EXPECT_EQ(t.rowCount(), 0);
}

} // namespace
