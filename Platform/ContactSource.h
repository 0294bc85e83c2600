// The address book that contacts are imported from. A source answers, item by item, the
// properties of an address-book contact by their names (FullName, FirstName,
// FullNameAndCompany, LastNameAndFirstName, Initials, NickName, Email1Address, Email2Address,
// Email3Address). On Linux the source is a vCard file that the user picks.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <stdexcept>

class QWidget;

// A failure of the source: it cannot be opened, an item or a property does not exist.
class EContactSource : public std::runtime_error
{
public:
    explicit EContactSource(const QString &Message) : std::runtime_error(Message.toStdString()) {}
};

class IContactSource
{
public:
    virtual ~IContactSource() = default;
    // Opens the default contacts folder; raises EContactSource when it cannot be read.
    virtual void Open() = 0;
    // The number of items of the open folder.
    virtual int Count() const = 0;
    // The property of the item at Index (1 to Count) as text; raises EContactSource for an
    // item or a property name that does not exist.
    virtual QString Property(int Index, const QString &Name) const = 0;
};

// ---- vCard ----

// One card as read: the formatted name, the parts of the structured name, the nickname and
// the e-mail addresses in the order they stand.
struct TVCard
{
    QString FN;
    QString FamilyName, GivenName, AdditionalNames;
    QString NickName;
    QStringList Emails;
};

// The largest vCard file read, and the most cards taken from one.
inline constexpr qint64 MaxVCardFileBytes = 4 * 1024 * 1024;
inline constexpr int MaxVCards = 20000;

// Reads the cards of a vCard 2.1, 3.0 or 4.0 text: folded lines, quoted-printable values,
// UTF-8 (or the CHARSET named, Latin-1 and Windows-1252 understood), escapes, property
// groups. Lines it does not understand are passed over. False (Error says why) when the
// text is larger than the limit or holds no card.
bool ParseVCards(const QByteArray &Data, QList<TVCard> &Cards, QString *Error = nullptr);

// The properties of an address-book contact made from a card: FullName and
// FullNameAndCompany the formatted name (the nickname when the card has none),
// FirstName the given name, LastNameAndFirstName "family, given", Initials the initials
// of the name parts each followed by ".", NickName, Email1Address to Email3Address the first
// three addresses. Empty for a property the card lacks; raises EContactSource for any
// other name.
QString VCardProperty(const TVCard &Card, const QString &Name);

// The cards of one vCard file as a contact source.
class TVCardContactSource : public IContactSource
{
public:
    explicit TVCardContactSource(const QString &FileName) : FFileName(FileName) {}
    void Open() override;
    int Count() const override { return int(FCards.size()); }
    QString Property(int Index, const QString &Name) const override;
    const QString &FileName() const { return FFileName; }

private:
    QString FFileName;
    QList<TVCard> FCards;
    bool FOpen = false;
};

// How the import gets its source: the window library asks the user for a vCard file; tests
// put their own in place. Null when the user chose none.
using TContactSourceFactory = std::function<std::unique_ptr<IContactSource>(QWidget *Owner)>;
TContactSourceFactory &ContactSourceFactory();
