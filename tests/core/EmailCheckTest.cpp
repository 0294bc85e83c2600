// The e-mail address check: a table of addresses with the verdict, and the small routines'
// positions and domain tables.
#include "TestSupport.h"
#include <gtest/gtest.h>

#include "QsEmail.h"

TEST(EmailCheck, AddressesAreJudgedByTheirShape)
{
    const struct
    {
        const char *Text;
        bool Valid;
    } cases[] = {
        {"", false},
        {"mario.rossi.example.com", false},     // no "@"
        {"ma@rio@example.com", false},          // two of them
        {"m@example.com", false},               // one character before "@"
        {"mr@example.com", true},               // two are enough
        {"mario@e.it", false},                  // one character before the last dot
        {"mario@ex.it", true},
        {"mario@example.12", true},             // any two-character ending
        {"mario@example.com", true},
        {"mario@example.Com", true},
        {"mario@example.COM", true},
        {"mario@a.b.c.example.travel", true},   // only the part after the last dot counts
        {"mario@ab.c.museum", false},           // six letters, not in the table
        {"mario@example.c", false},             // one letter
        {"mario@example.company", false},       // seven letters
        {"mario@example.xyz", false},           // three letters, not in the table
        {"mario@example.mp3", true},
        {"mario@example.info", true},
        {"mario@example.sport", true},
        {"mario@example.family", true},
        {"mario@examplecom", false},            // no dot in the domain part
        {"mario@.com", false},                  // nothing before the dot
        {"mario @example.com", false},          // a blank anywhere
        {"mario@example.com ", false},          // also a trailing one
        {" mario@example.com", false},
        {"o'neil@exam'ple.com", true},          // the apostrophe anywhere
        {"mario_r-1@ex-ample.com", true},
        {"mario+tag@example.com", false},       // "+" is not allowed
        {"mar\xc3\xacio@example.com", false},   // nor anything above 127
        {"mario@example.com.", false},          // empty ending
    };
    for (const auto &c : cases)
        EXPECT_EQ(IsValidEmail(QString::fromUtf8(c.Text)), c.Valid) << c.Text;
}

TEST(EmailCheck, RoutinesCountOneBasedBytePositions)
{
    EXPECT_EQ(CountAtSigns(""), 0);
    EXPECT_EQ(CountAtSigns("a@b@c"), 2);
    EXPECT_EQ(FirstInvalidEmailChar(""), -1);
    EXPECT_EQ(FirstInvalidEmailChar("mario@example.com"), -1);
    EXPECT_EQ(FirstInvalidEmailChar("ma rio"), 3);
    // A character above 127 is judged by its first byte.
    EXPECT_EQ(FirstInvalidEmailChar(QString::fromUtf8("\xc3\xa8x")), 1);
    EXPECT_EQ(LastDotPos(""), -1);
    EXPECT_EQ(LastDotPos("abc"), -1);
    EXPECT_EQ(LastDotPos("a.b.c"), 4);

    EXPECT_TRUE(IsKnownDomain3("gov"));
    EXPECT_FALSE(IsKnownDomain3("info"));   // an entry of another length
    EXPECT_TRUE(IsKnownDomain4("Tech"));
    EXPECT_FALSE(IsKnownDomain4("tec"));
    EXPECT_TRUE(IsKnownDomain5("SPORT"));
    EXPECT_TRUE(IsKnownDomain6("travel"));
    EXPECT_FALSE(IsKnownDomain6("museum"));
}
