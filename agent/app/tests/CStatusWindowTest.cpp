// The status popup: made hidden, shown as a popup line with its title and text, moved without a
// change of size, and hidden by Escape while it pumps the thread's messages.
#include "app/CStatusWindow.h"
#include "DovrelBase/cpp/WindowMessages.h"
#include "platform/gdi/RecordingDC.h"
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

// The window is sized for its lines of text in the message font: 210 pixels of text inside a
// 10-pixel margin, a line of "M" high per line; the text control lies on that area.
TEST(CStatusWindow, FitsItsLinesOfTextInsideItsMargin) {
    const int line = platform::RecordingDC::MeasureText(
                         platform::GetStockFont(platform::DEFAULT_GUI_FONT)->GetLogFont(), "M")
                         .y;
    ASSERT_GT(line, 0);
    CStatusWindow popup(0, "Perovex Transfer Agent");
    ASSERT_TRUE(popup.MoveTo(40, 50));
    EXPECT_EQ(popup.GetRect().Width(), 230);
    EXPECT_EQ(popup.GetRect().Height(), line + 20);
    popup.FitToText(3);
    EXPECT_EQ(popup.GetRect().left, 40); // the corner stays
    EXPECT_EQ(popup.GetRect().top, 50);
    EXPECT_EQ(popup.GetRect().Height(), 3 * line + 20);
    const platform::WindowRect text = popup.GetTextRect();
    EXPECT_EQ(text.left, 10);
    EXPECT_EQ(text.top, 10);
    EXPECT_EQ(text.Width(), 210);
    EXPECT_EQ(text.Height(), 3 * line);
}

// Escape hides the popup and brings its owner back to the front (restored from the taskbar).
TEST(CStatusWindow, EscapeHidesThePopupAndRestoresItsOwner) {
    std::vector<platform::WPARAM> commands;
    const platform::HWND owner =
        platform::CreateWindow([&commands](platform::HWND, uint32_t message, platform::WPARAM wParam,
                                           platform::LPARAM) -> platform::LRESULT {
            if (message == platform::WM_SYSCOMMAND)
                commands.push_back(wParam);
            return 0;
        });
    {
        CStatusWindow popup(owner, "Perovex Transfer Agent");
        popup.Show();
        constexpr uint32_t kWmChar = 0x0102;
        ASSERT_TRUE(platform::PostMessage(popup.GetSafeHwnd(), kWmChar, 27, 0));
        popup.PumpMessages();
        EXPECT_FALSE(popup.IsVisible());
    }
    EXPECT_EQ(commands, std::vector<platform::WPARAM>{SC_RESTORE});
    platform::DestroyWindow(owner);
}

} // namespace
