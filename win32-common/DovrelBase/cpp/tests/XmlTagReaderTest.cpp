/*
 * Fixes the behaviour of a small tag reader that looks for a bare start tag, takes the text up to
 * its closing tag, and converts it to a requested type. An absent element and an empty one both
 * yield the empty string, and the typed readers then leave the caller's variable alone, so a
 * default set beforehand survives. What happens to a non-empty but unrecognised value differs by
 * type: numbers become 0, booleans stay unchanged, and policy and cipher take a fallback.
 */
#include <gtest/gtest.h>

#include "DovrelBase/cpp/XmlTagReader.h"

namespace {

struct ValueCase {
    const char* text;
    const char* name;
    const char* expected;
};

TEST(XmlTagValueTest, FindsTheFirstPlainElement) {
    const ValueCase cases[] = {
        {"<a>1</a><a>2</a>", "a", "1"},
        {"<a>1", "a", ""},           // no closing tag
        {"<a x='1'>2</a>", "a", ""}, // attributes
        {"<ab>3</ab>", "a", ""},     // longer name
        {"</a><a>4</a>", "a", ""},   // closing tag first
        {"<a></a>", "a", ""},
        {"<a> 5 &amp; </a>", "a", " 5 &amp; "}, // kept as it stands
        {"<o><a>6</a></o>", "o", "<a>6</a>"},
        {"<A>7</A>", "a", ""}, // case-sensitive
    };
    for (const ValueCase& c : cases)
        EXPECT_EQ(GetXmlTagValue(c.text, c.name), c.expected) << c.text;
}

struct NumberCase {
    const char* value;
    uint32_t expected;
};

// The conversion is the 32-bit one of the server's original clients, whatever the width of long.
TEST(XmlDecimalTest, ConvertsLikeA32BitStrtoul) {
    // Too large a value saturates at 4294967295, while a minus sign wraps modulo 2^32: -5 gives
    // 4294967296 - 5 = 4294967291. In "-4294967296" the digits already overflow, so it saturates
    // instead of wrapping to 0.
    const NumberCase cases[] = {
        {"42", 42u},
        {"  \t17", 17u},
        {"+8", 8u},
        {"12abc", 12u},
        {"abc", 0u},
        {"", 0u},
        {"4294967295", 4294967295u},
        {"4294967296", 4294967295u},
        {"99999999999999999999999", 4294967295u},
        {"-1", 4294967295u},
        {"-5", 4294967291u},
        {"-4294967296", 4294967295u},
        {"-0", 0u},
    };
    for (const NumberCase& c : cases)
        EXPECT_EQ(XmlDecimalToUInt32(c.value), c.expected) << c.value;
}

TEST(XmlTagReaderTest, TypedReadersLeaveTheDestinationWhenTheValueIsEmpty) {
    const std::string text = "<e></e>";
    std::string s = "keep";
    uint64_t u64 = 7;
    uint32_t u32 = 8;
    uint16_t u16 = 9;
    bool b = true;
    // Both start values differ from what the readers store for an unknown word (policy 2, cipher
    // 1), so a fallback written by mistake would show.
    int32_t policy = 3;
    int32_t cipher = 0;
    for (const char* name : {"e", "missing"}) {
        GetXmlTagString(text, name, s);
        GetXmlTagCharPtr(text, name, s);
        GetXmlTagUInt64(text, name, u64);
        GetXmlTagUInt32(text, name, u32);
        GetXmlTagUInt16(text, name, u16);
        GetXmlTagBool(text, name, b);
        GetXmlTagPolicy(text, name, policy);
        GetXmlTagCipher(text, name, cipher);
    }
    EXPECT_EQ(s, "keep");
    EXPECT_EQ(u64, 7u);
    EXPECT_EQ(u32, 8u);
    EXPECT_EQ(u16, 9u);
    EXPECT_TRUE(b);
    EXPECT_EQ(policy, 3);
    EXPECT_EQ(cipher, 0);
}

TEST(XmlTagReaderTest, TypedReadersConvertTheValue) {
    // Starts with all bits set so that a high half left unwritten would be noticed. 5000000000
    // exceeds 32 bits and saturates.
    uint64_t u64 = 0xFFFFFFFFFFFFFFFFull;
    GetXmlTagUInt64("<n>5000000000</n>", "n", u64);
    EXPECT_EQ(u64, 4294967295ull); // the high half is 0

    uint16_t u16 = 0;
    GetXmlTagUInt16("<n>70000</n>", "n", u16);
    // Only the low 16 bits are kept: 70000 - 65536 = 4464.
    EXPECT_EQ(u16, 4464);

    uint32_t u32 = 1;
    GetXmlTagUInt32("<n>x</n>", "n", u32);
    EXPECT_EQ(u32, 0u);

    std::string s;
    GetXmlTagCharPtr("<n>text</n>", "n", s);
    EXPECT_EQ(s, "text");
}

TEST(XmlTagReaderTest, BoolAcceptsOnlyTrueAndFalse) {
    // "yes" appears with both starting values to show that an unknown word keeps the old one
    // instead of storing false. The word is not trimmed either.
    const struct {
        const char* value;
        bool before;
        bool after;
    } cases[] = {{"TRUE", false, true}, {"False", true, false}, {"yes", false, false},
                 {"yes", true, true},   {"1", false, false},    {" true", false, false}};
    for (const auto& c : cases) {
        bool b = c.before;
        GetXmlTagBool(std::string("<b>") + c.value + "</b>", "b", b);
        EXPECT_EQ(b, c.after) << c.value;
    }
}

TEST(XmlTagReaderTest, PolicyAndCipherWords) {
    // Unknown words such as "steady" give policy 2, the same as "FAIR", and for the cipher any
    // word here but "none" gives 1.
    const struct {
        const char* value;
        int32_t policy;
        int32_t cipher;
    } cases[] = {{"fixed", 0, 1},  {"High", 1, 1},   {"FAIR", 2, 1}, {"low", 3, 1}, {"steady", 2, 1},
                 {"AES128", 2, 1}, {"aes256", 2, 1}, {"NONE", 2, 0}, {"none", 2, 0}};
    for (const auto& c : cases) {
        int32_t policy = -1;
        int32_t cipher = -1;
        const std::string text = std::string("<v>") + c.value + "</v>";
        GetXmlTagPolicy(text, "v", policy);
        GetXmlTagCipher(text, "v", cipher);
        EXPECT_EQ(policy, c.policy) << c.value;
        EXPECT_EQ(cipher, c.cipher) << c.value;
    }
}

} // namespace
