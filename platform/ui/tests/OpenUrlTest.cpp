#include "platform/ui/OpenUrl.h"

#include <gtest/gtest.h>

namespace {

TEST(OpenUrl, OnlyHttpsAddressesAreOpened) {
    struct Case {
        const char* url;
        bool opened;
    };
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

} // namespace
