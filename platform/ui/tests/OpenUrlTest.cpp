/*
 * Checks which addresses OpenUrl accepts and what it prints when no opener is found. The first
 * test compares each return value and then the recorder's whole list, so a refused address must
 * not show up there either.
 */
#include "platform/ui/OpenUrl.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

TEST(OpenUrl, OnlyHttpsAddressesAreOpened) {
    struct Case {
        const char* url;
        bool opened;
    };
    // The scheme matches in either case, but a host must follow it, and a space, a line break or a
    // leading dash makes the address refused.
    const Case cases[] = {
        {"https://www.perovex.com/upgrade", true},
        {"HTTPS://host.example/x?y=1", true},
        {"http://www.perovex.com/", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"https://", false},
        {"https:///path", false},
        {"https://host/a b", false},
        {"https://host/\n--option", false},
        {"-https://host", false},
        {"", false},
    };
    platform::ScopedUrlRecorder recorder;
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        EXPECT_EQ(platform::OpenUrl(c.url), c.opened) << c.url;
        if (c.opened)
            expected.push_back(c.url);
    }
    EXPECT_EQ(recorder.Opened(), expected);
}

// Without xdg-open the user is told so and given the address to open.
TEST(OpenUrl, WithoutAnOpenerTheAddressIsPrinted) {
    const char* old = std::getenv("PATH");
    // Copied because setenv may invalidate the pointer that getenv returned.
    const std::string saved = old ? old : "";
    ::setenv("PATH", "/nonexistent", 1);
    testing::internal::CaptureStderr();
    // The result is true even though no program was started: the address was accepted and handed
    // to the user as text.
    EXPECT_TRUE(platform::OpenUrl("https://www.perovex.com/upgrade"));
    const std::string printed = testing::internal::GetCapturedStderr();
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(printed, "No program to open web pages (xdg-open) was found; open this address yourself: "
                       "https://www.perovex.com/upgrade\n");
}

} // namespace
