/*
 * Checks the form and variety of UUID texts, time under a test clock, the user name and IPv6
 * parsing. Only the time test replaces the clock.
 */
#include "platform/tarvo/System.h"

#include "platform/core/Clock.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace {

using namespace platform::tarvo;

TEST(TarvoSystemTest, UuidTextsHaveTheFixedFormAndDiffer) {
    // The fixed 4 is the version digit, and [89ab] covers the values that the variant bits allow.
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string text = as_uuid_text();
        EXPECT_TRUE(std::regex_match(text, form)) << text;
        seen.insert(text);
    }
    // The set drops duplicates, so 50 entries mean that all 50 texts differed.
    EXPECT_EQ(seen.size(), 50u);
}

TEST(TarvoSystemTest, TimeFollowsTheReplaceableClock) {
    platform::ScopedTestClock clock;
    const TimeValue before = as_gettimeofday();
    const int64_t monotonic = as_monotonic_ms();
    clock.clock().Advance(std::chrono::milliseconds(21'500));
    const TimeValue after = as_gettimeofday();
    EXPECT_EQ(as_monotonic_ms() - monotonic, 21'500);
    // Seconds and microseconds are compared as one sum because the advance can carry: from 0.7 s,
    // 21.5 s later is 22.2 s, so 22'000'000 + 200'000 - 700'000 gives 21'500'000.
    EXPECT_EQ((after.seconds - before.seconds) * 1'000'000 + after.microseconds - before.microseconds,
              21'500'000);
    EXPECT_LT(after.microseconds, 1'000'000);
}

TEST(TarvoSystemTest, UserNameAndIpv6Addresses) {
    ASSERT_TRUE(as_user_name().has_value());
    EXPECT_FALSE(as_user_name()->empty());
    EXPECT_TRUE(as_is_ipv6_address("::1"));
    EXPECT_TRUE(as_is_ipv6_address("fe80::1:2"));
    EXPECT_FALSE(as_is_ipv6_address("127.0.0.1"));
    // A host name is refused because the text is only parsed, not looked up.
    EXPECT_FALSE(as_is_ipv6_address("ruft.example.test"));
}

} // namespace
