// The status popup: made hidden, shown as a popup line with its title and text, moved without a
// change of size, and hidden by Escape while it pumps the thread's messages.
#include "app/CStatusWindow.h"
#include "platform/ui/NotifyIcon.h"

#include <gtest/gtest.h>

namespace {

TEST(CStatusWindow, ShowsItsTextAsAPopupLineOnlyWhileVisible) {
    CStatusWindow popup(0, "Perovex Transfer Agent");
    ASSERT_TRUE(popup.Exists());
    EXPECT_FALSE(popup.IsVisible());
    const size_t before = platform::TrayLines().size();

    popup.SetStatusText("Uploading 40%");
    EXPECT_EQ(platform::TrayLines().size(), before); // hidden: nothing shown
    const platform::WindowRect size = popup.GetRect();
    EXPECT_TRUE(popup.MoveTo(300, 500));
    EXPECT_EQ(popup.GetRect().left, 300);
    EXPECT_EQ(popup.GetRect().Width(), size.Width());
    EXPECT_EQ(popup.GetRect().Height(), size.Height());

    popup.Show();
    popup.SetStatusText("Uploading 41%");
    auto lines = platform::TrayLines();
    ASSERT_EQ(lines.size(), before + 2);
    EXPECT_NE(lines[before].find("Perovex Transfer Agent: Uploading 40%"), std::string::npos);
    EXPECT_NE(lines[before + 1].find("Uploading 41%"), std::string::npos);

    // Escape typed while the popup pumps the thread's messages hides it.
    constexpr uint32_t kWmChar = 0x0102;
    ASSERT_TRUE(platform::PostMessage(popup.GetSafeHwnd(), kWmChar, 27, 0));
    popup.PumpMessages();
    EXPECT_FALSE(popup.IsVisible());
    popup.SetStatusText("Uploading 42%");
    EXPECT_EQ(platform::TrayLines().size(), before + 2);
}

} // namespace
