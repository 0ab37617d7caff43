#include "platform/ui/Clipboard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// Reads in binary, so "\r\n" reaches the comparison unchanged; a file that cannot be opened gives
// an empty string.
std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Sets an environment variable for the test and restores it afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : m_name(name) {
        if (const char* old = std::getenv(name))
            m_old = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }

private:
    const char* m_name;
    // Empty when the variable was not set before: the destructor then unsets it instead of leaving
    // it set to "".
    std::optional<std::string> m_old;
};

TEST(Clipboard, OneThreadAtATimeSetsTheText) {
    ScopedEnv noDisplay("DISPLAY", "");
    ScopedEnv noWayland("WAYLAND_DISPLAY", "");
    EXPECT_FALSE(platform::SetClipboardText("not open"));
    ASSERT_TRUE(platform::OpenClipboard(0));
    // Another thread cannot open it meanwhile.
    EXPECT_FALSE(std::async(std::launch::async, [] { return platform::OpenClipboard(0); }).get());
    EXPECT_TRUE(platform::EmptyClipboard());
    EXPECT_EQ(platform::GetClipboardText(), std::nullopt);
    EXPECT_TRUE(platform::SetClipboardText("Runtime: 5 ms\r\n"));
    EXPECT_TRUE(platform::CloseClipboard());
    EXPECT_FALSE(platform::CloseClipboard());
    EXPECT_EQ(platform::GetClipboardText(), "Runtime: 5 ms\r\n");
    // Opened and closed within one task, so the clipboard is not left held by a thread that has
    // ended.
    EXPECT_TRUE(std::async(std::launch::async, [] {
                    return platform::OpenClipboard(0) && platform::CloseClipboard();
                }).get());
}

TEST(Clipboard, ADesktopGetsTheTextThroughItsClipboardTool) {
    const fs::path folder = fs::temp_directory_path() / ("perovex-clipboard-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const fs::path tool = folder / "xclip";
    {
        std::ofstream script(tool);
        // The script writes each argument on a line of its own to "args" and copies its standard
        // input to "text".
        script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << (folder / "args").string() << "\"\ncat > \""
               << (folder / "text").string() << "\"\n";
    }
    fs::permissions(tool, fs::perms::owner_all);
    // The folder comes first so that this xclip is found before an installed one; the system
    // folders stay for the script's cat.
    ScopedEnv path("PATH", folder.string() + ":/usr/bin:/bin");
    ScopedEnv display("DISPLAY", ":7");
    ScopedEnv noWayland("WAYLAND_DISPLAY", "");
    ASSERT_TRUE(platform::OpenClipboard(0));
    platform::EmptyClipboard();
    platform::SetClipboardText("line one\r\nline two");
    ASSERT_TRUE(platform::CloseClipboard());
    EXPECT_EQ(ReadAll(folder / "args"), "-selection\nclipboard\n");
    EXPECT_EQ(ReadAll(folder / "text"), "line one\r\nline two");
    // Nothing of the hand-over is left in the temporary folder.
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path()))
        EXPECT_NE(entry.path().filename().string().rfind("clipboard.", 0), 0u) << entry.path();
    fs::remove_all(folder);
}

} // namespace
