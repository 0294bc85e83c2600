// The vCard reader of the contact import: versions, folded lines, quoted-printable and
// character sets, escapes, groups, the address-book properties made from a card, the limits,
// and input that is no vCard at all.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "ContactSource.h"

namespace {

// The cards as "FN|family;given;additional|nick|email,email" joined by " / ".
QString Describe(const QList<TVCard> &Cards)
{
    // Each card becomes one line in the "FN|family;given;additional|nick|email,email" shape, so
    // one string comparison checks the count, the order and every field; an empty field leaves
    // nothing between its separators, so a card with only FN "X" reads "X|;;||".
    QStringList t;
    for (const TVCard &c : Cards)
        t << QStringLiteral("%1|%2;%3;%4|%5|%6")
                 .arg(c.FN, c.FamilyName, c.GivenName, c.AdditionalNames, c.NickName, c.Emails.join(u','));
    return t.join(QStringLiteral(" / "));
}

TEST(ContactSourceTest, ReadsTheCardsOfEachForm)
{
    // Details the expected texts pin down: of the nickname list "Bru,Brunetto" only "Bru" is kept;
    // an EMAIL with a TYPE or pref parameter still counts; unfolding drops the break and one
    // leading space or tab but keeps the space before the break ("Carla " then "Rossi"); a
    // quoted-printable "=" at a line end joins the next line with nothing between; FN:Interno of
    // the nested card never reaches the outer card.
    const struct
    {
        const char *Name;
        QByteArray Text;
        const char *Cards;
    } cases[] = {
        {"3.0 with CRLF", "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Anna Bianchi\r\nN:Bianchi;Anna;;;\r\n"
                          "EMAIL;TYPE=INTERNET:anna@example.it\r\nEMAIL:anna2@example.it\r\nEND:VCARD\r\n",
         "Anna Bianchi|Bianchi;Anna;||anna@example.it,anna2@example.it"},
        {"4.0, LF, lower-case names and a group", "begin:vcard\nversion:4.0\nitem1.fn:Bruno\nitem1.email;pref=1:b@x.it\n"
                                                   "nickname:Bru,Brunetto\nend:vcard\n",
         "Bruno|;;|Bru|b@x.it"},
        {"folded lines", "BEGIN:VCARD\r\nFN:Carla \r\n Rossi\r\nEMAIL:carla@exa\r\n\tmple.it\r\nEND:VCARD\r\n",
         "Carla Rossi|;;||carla@example.it"},
        {"quoted-printable UTF-8 with a soft break",
         "BEGIN:VCARD\r\nVERSION:2.1\r\nFN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:Nicol=C3=B2 =\r\nVerdi\r\n"
         "EMAIL;INTERNET:n@x.it\r\nEND:VCARD\r\n",
         "Nicolò Verdi|;;||n@x.it"},
        {"2.1 bare QUOTED-PRINTABLE in Latin-1", "BEGIN:VCARD\nFN;QUOTED-PRINTABLE;CHARSET=ISO-8859-1:Fran=E7ois\nEND:VCARD\n",
         "François|;;||"},
        {"raw UTF-8, and bytes that are no UTF-8 read as Windows-1252",
         "BEGIN:VCARD\nFN:Zoë\nEND:VCARD\nBEGIN:VCARD\nFN:Caf\xe9\nEND:VCARD\n", "Zoë|;;|| / Café|;;||"},
        {"escapes", "BEGIN:VCARD\nFN:Rossi\\, Mario\\; jr\\\\\nN:Ros\\;si;Mario\nEND:VCARD\n",
         "Rossi, Mario; jr\\|Ros;si;Mario;||"},
        {"a nested card and lines without a colon are passed over",
         "BEGIN:VCARD\nFN:Esterno\nAGENT:BEGIN:VCARD\nrubbish line\nBEGIN:VCARD\nFN:Interno\nEND:VCARD\n"
         "EMAIL:e@x.it\nEND:VCARD\n",
         "Esterno|;;||e@x.it"},
        {"a byte order mark, blank e-mails dropped, an unfinished card at the end lost",
         "\xEF\xBB\xBF" "BEGIN:VCARD\nFN:Uno\nEMAIL: \nEND:VCARD\nBEGIN:VCARD\nFN:Due\n", "Uno|;;||"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        QList<TVCard> cards;
        QString error;
        // An ASSERT failure returns from the whole test function, so a case that fails to parse
        // hides every case after it; the error text is printed to say why.
        ASSERT_TRUE(ParseVCards(c.Text, cards, &error)) << error.toStdString();
        EXPECT_EQ(Describe(cards), QString::fromUtf8(c.Cards));
    }
}

// Each refused input must give false, a non-empty message and no cards, so a failed parse never
// hands back partial results; the size case begins with a complete valid card and is still
// refused, because the whole text, card plus MaxVCardFileBytes spaces, is over the limit.
TEST(ContactSourceTest, RefusesWhatIsNoVCardOrTooLarge)
{
    const struct
    {
        const char *Name;
        // The binary case is built with an explicit length of 6 because its literal begins with a
        // NUL byte; from the bare literal the array would stop at that byte and repeat the empty
        // case.
        QByteArray Text;
    } cases[] = {
        {"empty", ""},
        {"plain text", "hello\nworld\n"},
        {"binary", QByteArray("\0\x01\x02\xff:\xfe", 6)},
        {"only an unfinished card", "BEGIN:VCARD\nFN:X\n"},
        {"an end without a begin", "END:VCARD\n"},
        {"over the size limit", "BEGIN:VCARD\nFN:X\nEND:VCARD\n" + QByteArray(int(MaxVCardFileBytes), ' ')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        QList<TVCard> cards;
        QString error;
        EXPECT_FALSE(ParseVCards(c.Text, cards, &error));
        EXPECT_FALSE(error.isEmpty());
        EXPECT_TRUE(cards.isEmpty());
    }
}

TEST(ContactSourceTest, CutOrMangledInputNeverBreaksTheReader)
{
    QFile f(QStringLiteral(TAVELO_FIXTURES "/contacts.vcf"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    QList<TVCard> cards;
    // Seven cards from the whole fixture is the upper bound every cut or mangled copy below is
    // held to.
    ASSERT_TRUE(ParseVCards(text, cards));
    EXPECT_EQ(cards.size(), 7);
    // Every cut of the file, and the file with each byte in turn made a NUL, a quote or a colon.
    for (qsizetype n = 0; n <= text.size(); ++n) {
        QList<TVCard> part;
        // The return value is not checked, since a prefix may or may not be a complete file; only
        // that the call returns with no more cards than the whole file gives. n runs up to
        // text.size(), so the full file is read once more as well.
        ParseVCards(text.left(n), part);
        EXPECT_LE(part.size(), 7);
    }
    for (const char ch : {'\0', '"', ':', '='})
        for (qsizetype i = 0; i < text.size(); ++i) {
            QByteArray mangled = text;
            // Each of the four bytes is written over each position in turn, so the file is parsed
            // four times per byte of its length.
            mangled[i] = ch;
            QList<TVCard> part;
            ParseVCards(mangled, part);
            EXPECT_LE(part.size(), 7);
        }
    // One logical line of a million folds, with no colon, and one quoted-printable value of a
    // million soft breaks: read in one pass.
    QByteArray folds = "BEGIN:VCARD\nX";
    for (int i = 0; i < 1000000; ++i)
        folds += "\n x";
    folds += "\nEND:VCARD\n";
    // cards still holds the fixture's seven cards here; the FN length check below only holds if
    // each call replaces the list rather than appending to it.
    EXPECT_TRUE(ParseVCards(folds, cards));
    QByteArray soft = "BEGIN:VCARD\nFN;ENCODING=QUOTED-PRINTABLE:";
    for (int i = 0; i < 1000000; ++i)
        soft += "a=\n";
    soft += "b\nEND:VCARD\n";
    ASSERT_TRUE(ParseVCards(soft, cards));
    // Each "a=\n" is an "a" followed by a soft break that vanishes, so a million a's and the final
    // "b" make 1000001 characters; value(0) gives an empty card on an empty list, so a failure
    // shows as a wrong size, not a crash.
    EXPECT_EQ(cards.value(0).FN.size(), 1000001);
}

TEST(ContactSourceTest, AddressBookPropertiesOfACard)
{
    TVCard full;
    full.FN = QStringLiteral("Mario Rossi");
    full.FamilyName = QStringLiteral("Rossi");
    full.GivenName = QStringLiteral("Mario");
    full.AdditionalNames = QStringLiteral("Luigi");
    full.NickName = QStringLiteral("Mariolino");
    full.Emails = {QStringLiteral("a@x.it"), QStringLiteral("b@x.it"), QStringLiteral("c@x.it"), QStringLiteral("d@x.it")};
    TVCard nickOnly;
    nickOnly.NickName = QStringLiteral("Nick");
    nickOnly.Emails = {QStringLiteral("n@x.it")};
    // Values to note: FullNameAndCompany falls back to the nickname when FN is empty while
    // FullName does not; Initials take given, additional and family name in that order (M.L.R.)
    // and give nothing when all three are empty; Email slots count from 1, and a slot with no
    // address gives an empty string.
    const struct
    {
        const TVCard &Card;
        const char *Property, *Value;
    } cases[] = {
        {full, "FullName", "Mario Rossi"},         {full, "FirstName", "Mario"},
        {full, "FullNameAndCompany", "Mario Rossi"}, {full, "LastNameAndFirstName", "Rossi, Mario"},
        {full, "Initials", "M.L.R."},               {full, "NickName", "Mariolino"},
        {full, "Email1Address", "a@x.it"},          {full, "Email3Address", "c@x.it"},
        {nickOnly, "FullName", ""},                 {nickOnly, "FullNameAndCompany", "Nick"},
        {nickOnly, "LastNameAndFirstName", ""},     {nickOnly, "Initials", ""},
        {nickOnly, "Email2Address", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Property);
        EXPECT_EQ(VCardProperty(c.Card, QString::fromLatin1(c.Property)), QString::fromUtf8(c.Value));
    }
    // Email4Address throws although the card holds four addresses, so the name itself is refused,
    // not the lack of an address.
    EXPECT_THROW(VCardProperty(full, QStringLiteral("Email4Address")), EContactSource);
}

TEST(ContactSourceTest, FileSourceOpensCountsAndRefuses)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString good = dir.filePath(QStringLiteral("good.vcf"));
    QFile f(good);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("BEGIN:VCARD\nFN:Uno\nEMAIL:uno@x.it\nEND:VCARD\nBEGIN:VCARD\nFN:Due\nEND:VCARD\n");
    f.close();

    TVCardContactSource source(good);
    EXPECT_THROW(source.Property(1, QStringLiteral("FullName")), EContactSource); // not open yet
    source.Open();
    EXPECT_EQ(source.Count(), 2);
    EXPECT_EQ(source.Property(1, QStringLiteral("Email1Address")), QStringLiteral("uno@x.it"));
    EXPECT_EQ(source.Property(2, QStringLiteral("FullName")), QStringLiteral("Due"));
    // Card numbers start at 1: with two cards both 0 and 3 throw.
    EXPECT_THROW(source.Property(0, QStringLiteral("FullName")), EContactSource);
    EXPECT_THROW(source.Property(3, QStringLiteral("FullName")), EContactSource);

    // A missing file, a folder, a file over the limit.
    const QString big = dir.filePath(QStringLiteral("big.vcf"));
    QFile b(big);
    ASSERT_TRUE(b.open(QIODevice::WriteOnly));
    // resize makes a file one byte over the limit without writing any content to it.
    ASSERT_TRUE(b.resize(MaxVCardFileBytes + 1));
    b.close();
    for (const QString &name : {dir.filePath(QStringLiteral("none.vcf")), dir.path(), big}) {
        SCOPED_TRACE(name.toStdString());
        TVCardContactSource bad(name);
        EXPECT_THROW(bad.Open(), EContactSource);
        EXPECT_EQ(bad.Count(), 0);
    }
}

} // namespace
