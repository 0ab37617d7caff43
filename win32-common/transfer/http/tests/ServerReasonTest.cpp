/*
 * Pins down how a server's reply body becomes a short text fit to show: markup and extra blanks
 * go, control characters become visible symbols, the access code is masked and the length is
 * bounded. One table of bodies and expected texts drives a single loop.
 */
#include "transfer/http/ServerReason.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ServerReasonTest, ShowsTheWordsOfARefusalBoundedAndVisible) {
    // Must be longer than kServerReasonLimit, or the "bounded" row would not end in "...".
    const std::string longWords(400, 'x');
    struct Case {
        const char* name;
        std::string body;
        std::string shown;
    } cases[] = {
        {"plain words", "Access code expired", "Access code expired"},
        {"markup left out", "<error>Access code expired</error>\n", "Access code expired"},
        {"a page", "<html><head><title>403</title></head>\r\n<body><h1>Forbidden</h1>\r\n</body></html>",
         "403 Forbidden"},
        {"blanks folded", "  one\r\n\ttwo   three \n", "one two three"},
        {"nothing but markup", "<success/>", ""},
        {"empty", "", ""},
        {"a control drives nothing", "Evil \x1b[2J name\x07", "Evil \xE2\x90\x9B[2J name\xE2\x90\x87"},
        {"not UTF-8", "caf\xe9", "caf\xEF\xBF\xBD"},
        {"the access code masked", "code S3cret-Code is expired (accesscode=S3cret-Code)",
         "code **** is expired (accesscode=****"},
        {"bounded", longWords, std::string(kServerReasonLimit, 'x') + "..."},
        // A character is never cut in two.
        {"bounded on a character", std::string(kServerReasonLimit - 1, 'x') + "\xC3\xA9\xC3\xA9",
         std::string(kServerReasonLimit - 1, 'x') + "\xC3\xA9..."},
    };
    // The last row has limit + 1 characters in limit + 3 bytes and keeps limit characters, so the
    // bound counts characters, not bytes.
    for (const Case& c : cases)
        EXPECT_EQ(ServerReason(c.body, "S3cret-Code"), c.shown) << c.name;
}

} // namespace
