/*
 * Checks the utility routines on fixed inputs: integer parsing with a fallback, splitting text at
 * a separator, GUID text, the local address, XML attribute reading and the proxy address mapping.
 * The proxy test runs on a temporary registry with separate user and machine tables. It shows that
 * only the machine table is read and that reading it creates nothing. The network test passes on a
 * machine that reports no address.
 */
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QRegularExpression>

#include "QNUtils.h"
#include "RegistryStore.h"
#include "TestSupport.h"

// Decimal, "$" hex and "0x" hex are accepted after leading spaces and a sign. Trailing characters,
// a trailing space, a lone sign, a fraction or a value past the int range give the default.
TEST(QNUtils, StrToIntDefault)
{
    const struct { const char *Text; int Expected; } cases[] = {
        {"0", 0},         {"42", 42},       {"-17", -17},    {"+5", 5},
        {"  12", 12},     {"$1F", 31},      {"0x10", 16},    {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},   {"2147483648", -9}, {"", -9}, {"abc", -9},
        {"12a", -9},      {"12 ", -9},      {"-", -9},       {"1.5", -9},
    };
    for (const auto &c : cases)
        EXPECT_EQ(StrToIntDefault(QString::fromLatin1(c.Text), -9), c.Expected) << c.Text;
}

// Max caps each side, so "ab|cdef" with 1 gives "a" before the separator and "c" after it. With no
// separator, the text after it is empty.
TEST(QNUtils, TextBeforeAfterAndSplit)
{
    const struct { const char *Text, *Sep; int Max; const char *Before, *After; } cases[] = {
        {"800|600", "|", INT_MAX, "800", "600"},
        {"800", "|", INT_MAX, "800", ""},
        {"abcdef", "|", 3, "abc", ""},
        {"ab|cdef", "|", 1, "a", "c"},
        {"|x", "|", INT_MAX, "", "x"},
        {"a::b::c", "::", INT_MAX, "a", "b::c"},
        {"", "|", INT_MAX, "", ""},
    };
    for (const auto &c : cases) {
        const QString text = QString::fromLatin1(c.Text), sep = QString::fromLatin1(c.Sep);
        EXPECT_EQ(TextBefore(text, sep, c.Max), QString::fromLatin1(c.Before)) << c.Text;
        EXPECT_EQ(TextAfter(text, sep, c.Max), QString::fromLatin1(c.After)) << c.Text;
    }

    QString head, tail;
    // The returned number equals the head's length in both rows: 1 for "a" and 5 for "whole",
    // where no separator leaves the tail empty.
    EXPECT_EQ(SplitFirst("a|b|c", "|", head, tail), 1);
    EXPECT_EQ(head, "a");
    EXPECT_EQ(tail, "b|c");
    EXPECT_EQ(SplitFirst("whole", "|", head, tail), 5);
    EXPECT_EQ(head, "whole");
    EXPECT_TRUE(tail.isEmpty());
}

// Two calls must give different values, and the first must be upper-case hex in 8-4-4-4-12 groups.
TEST(QNUtils, NewGuidStringIsFreshAndUpperCase)
{
    static const QRegularExpression form("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");
    QString a, b;
    NewGuidString(a);
    NewGuidString(b);
    EXPECT_TRUE(form.match(a).hasMatch()) << a.toStdString();
    EXPECT_NE(a, b);
}

TEST(QNUtils, LocalAddressIsNeverLoopback)
{
    const QString address = GetLocalIPAddress();
    // An empty result is allowed, so the test passes on a machine with no address.
    if (!address.isEmpty()) {
        EXPECT_FALSE(address.startsWith("127.")) << address.toStdString();
        EXPECT_EQ(address.count('.'), 3);
    }
}

// GetResultCode returns -500 when the code attribute is missing, non-numeric or unterminated.
// GetAttributeText takes the first element carrying the name and clears the value when none does.
TEST(QNUtils, AttributesAndResultCode)
{
    const struct { const char *Text; int Code; } cases[] = {
        {"<TVLSTATUS code=\"1\"/>", 1},
        {"<TVLSTATUS code=\"-3\" text=\"x\"/>", -3},
        {"<TVLSTATUS code=\"abc\"/>", -500},
        {"<TVLSTATUS other=\"1\"/>", -500},
        {"", -500},
        {"<TVLSTATUS code=\"1", -500},
    };
    for (const auto &c : cases)
        EXPECT_EQ(GetResultCode(QString::fromLatin1(c.Text)), c.Code) << c.Text;

    QString value;
    GetAttributeText("<A x=\"1\"/><B name=\"first\"/><C name=\"second\"/>", "name", value);
    EXPECT_EQ(value, "first");
    GetAttributeText("<A x=\"1\"/>", "name", value);
    EXPECT_TRUE(value.isEmpty());
}

// Only the machine table's value for an address counts. Where it is non-empty and differs, every
// double-quoted occurrence of that address is replaced, and other addresses are left alone. An
// empty value or a value equal to the address changes nothing.
TEST(QNUtils, ProxyMappingReadsOnlyTheMachineTable)
{
    TTempRegistry registry;
    const QString key = QString::fromLatin1(ProxyMappingKey);
    const QString call = "<TVLCALL call_id=\"7\" server_address=\"10.0.0.1\" server_port=\"80\"/>"
                         "<TVLCALL server_address=\"10.0.0.1\"/><TVLCALL server_address=\"10.0.0.2\"/>";
    const QString mapped = "<TVLCALL call_id=\"7\" server_address=\"media.example\" server_port=\"80\"/>"
                           "<TVLCALL server_address=\"media.example\"/><TVLCALL server_address=\"10.0.0.2\"/>";

    // No value: unchanged, and nothing is written anywhere.
    QString result;
    ApplyProxyMapping(call, result);
    EXPECT_EQ(result, call);
    // Reading when no value is set must not create the machine store's file or the key.
    EXPECT_FALSE(QFileInfo::exists(RegistryStore::FileName(HKEY_LOCAL_MACHINE)));
    EXPECT_FALSE(RegistryStore::KeyExists(HKEY_LOCAL_MACHINE, key));

    // A user's own table is not consulted.
    ASSERT_TRUE(RegistryStore::WriteString(HKEY_CURRENT_USER, key, "10.0.0.1", "evil.example"));
    ApplyProxyMapping(call, result);
    EXPECT_EQ(result, call);

    const struct { const char *Data; bool Changes; } values[] = {
        {"10.0.0.1", false},      // identity
        {"", false},              // an empty value names no server
        {"media.example", true},  // the administrator's address, every occurrence of the first one
    };
    for (const auto &v : values) {
        ASSERT_TRUE(RegistryStore::WriteString(HKEY_LOCAL_MACHINE, key, "10.0.0.1", QString::fromLatin1(v.Data)));
        ApplyProxyMapping(call, result);
        EXPECT_EQ(result, v.Changes ? mapped : call) << v.Data;
    }

    QString inPlace = call;
    // The in-place form gives the same result as the copying one.
    ApplyProxyMappingInPlace(inPlace);
    EXPECT_EQ(inPlace, mapped);

    // Without an address, or with only a single-quoted one, nothing is replaced.
    const QString plain = "<TVLSTATUS code=\"1\"/>";
    ApplyProxyMapping(plain, result);
    EXPECT_EQ(result, plain);
    const QString quoted = "<TVLCALL server_address='10.0.0.1'/>";
    // Only double-quoted attribute values are matched.
    ApplyProxyMapping(quoted, result);
    EXPECT_EQ(result, quoted);
}
