// The vCard reader on any bytes: it reads cards or says why not, never more cards than the
// limit, and every property of a card it read can be asked. Files written on Windows read as
// those written on Linux: with every LF made a CRLF the cards are the same.
#include "FuzzSupport.h"

#include "Platform/ContactSource.h"

namespace {

bool sameCards(const QList<TVCard> &a, const QList<TVCard> &b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i)
        if (a[i].FN != b[i].FN || a[i].FamilyName != b[i].FamilyName || a[i].GivenName != b[i].GivenName
            || a[i].AdditionalNames != b[i].AdditionalNames || a[i].NickName != b[i].NickName
            || a[i].Emails != b[i].Emails)
            return false;
    return true;
}

QByteArray withCrLf(const QByteArray &Text)
{
    QByteArray out;
    out.reserve(Text.size() * 2);
    for (qsizetype i = 0; i < Text.size(); ++i) {
        if (Text[i] == '\n' && (i == 0 || Text[i - 1] != '\r'))
            out += '\r';
        out += Text[i];
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text = fuzzBytes(data, size);
    QList<TVCard> cards;
    QString error;
    const bool read = ParseVCards(text, cards, &error);
    const QByteArray windows = withCrLf(text);
    if (windows.size() <= MaxVCardFileBytes) {
        QList<TVCard> again;
        require(ParseVCards(windows, again) == read && sameCards(again, cards));
    }
    if (!read) {
        require(!error.isEmpty() && cards.isEmpty());
        return 0;
    }
    require(!cards.isEmpty() && cards.size() <= MaxVCards);
    static const char *const names[] = {"FullName", "FirstName", "FullNameAndCompany", "LastNameAndFirstName",
                                        "Initials", "NickName", "Email1Address", "Email2Address",
                                        "Email3Address"};
    for (const TVCard &card : cards)
        for (const char *name : names)
            (void)VCardProperty(card, QString::fromLatin1(name));
    return 0;
}
