// The vCard reader on any bytes: it reads cards or says why not, never more cards than the
// limit, and every property of a card it read can be asked.
#include "FuzzSupport.h"

#include "Platform/ContactSource.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QList<TVCard> cards;
    QString error;
    if (!ParseVCards(fuzzBytes(data, size), cards, &error)) {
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
