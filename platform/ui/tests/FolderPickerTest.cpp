/*
 * Runs the folder picker with scripted answers, without anyone to answer, and on a
 * pseudo-terminal, and checks the item it returns and the messages its callback gets. A script is
 * queued first, BrowseForFolder then takes its answers in order, and the script's record of the
 * run can be read afterwards. The fixture gives each test its own temporary folder with a
 * subfolder "a". Some tests change state of the whole process, such as HOME or standard input, so
 * the order of saving and restoring matters.
 */
#include "platform/ui/FolderPicker.h"

#include "platform/ui/DialogFrontEnd.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace platform;
using Kind = FolderPickerAnswer::Kind;

namespace {

class FolderPickerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "perovex-picker-XXXXXX").string();
        // mkdtemp replaces the X's inside the string it is given, so m_root can be set only after
        // this call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        std::filesystem::create_directories(m_root + "/a");
    }
    void TearDown() override { std::filesystem::remove_all(m_root); }
    std::string m_root;
};

// One callback call as it was seen. Whether the window is live must be noted during the call,
// because the window no longer exists once BrowseForFolder has returned.
struct Notification {
    uint32_t message;
    std::string text; // the item's path, or the typed name
    bool browseWindowLive;
};

TEST_F(FolderPickerTest, CallbackSeesInitialisationPreselectionAndChoice) {
    ScopedFolderPickerScript script({{Kind::Choose, m_root + "/a"}});
    std::vector<Notification> seen;
    HWND browseWindow = 0;
    FolderBrowseRequest request;
    request.title = "Pick a Directory";
    request.flags = BIF_RETURNONLYFSDIRS;
    request.callback = [&](HWND window, uint32_t message, LPARAM lParam) {
        browseWindow = window;
        std::string text;
        if (message == BFFM_INITIALIZED) {
            // A wParam of 1 says that lParam is a path string and not a folder item.
            SendMessage(window, BFFM_SETSELECTIONA, 1, reinterpret_cast<LPARAM>(m_root.c_str()));
            SendMessage(window, BFFM_SETSTATUSTEXTA, 0, reinterpret_cast<LPARAM>("status"));
        } else if (message == BFFM_SELCHANGED) {
            // An item without a path is noted as "?", so it cannot pass for a message that carries
            // no item.
            text = PathFromFolderItem(reinterpret_cast<const FolderItem*>(lParam)).value_or("?");
        }
        // The record is added after the sends above. BFFM_INITIALIZED can therefore be seen[0]
        // only if the BFFM_SELCHANGED for the preselection arrives after this call has returned,
        // not nested within it.
        seen.push_back({message, text, IsWindowOfCurrentThread(window)});
        return 0;
    };
    const std::optional<FolderItem> chosen = BrowseForFolder(request);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->path, m_root + "/a");
    EXPECT_TRUE(chosen->fileSystem);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].message, BFFM_INITIALIZED);
    EXPECT_EQ(seen[1].message, BFFM_SELCHANGED);
    EXPECT_EQ(seen[1].text, m_root);
    EXPECT_EQ(seen[2].message, BFFM_SELCHANGED);
    EXPECT_EQ(seen[2].text, m_root + "/a");
    for (const Notification& n : seen)
        EXPECT_TRUE(n.browseWindowLive);
    EXPECT_FALSE(IsWindow(browseWindow)); // gone with the picker
    ASSERT_EQ(script.Runs().size(), 1u);
    EXPECT_EQ(script.Runs()[0].preselected, m_root);
    EXPECT_EQ(script.Runs()[0].statusTexts, std::vector<std::string>{"status"});
}

TEST_F(FolderPickerTest, TypedNamesThatAreNoFolderAskTheCallback) {
    struct Case {
        const char* label;
        bool withCallback;
        int validateAnswer;
        bool expectChosen;
        int validateCalls;
    } cases[] = {
        {"callback keeps the picker open", true, 1, true, 1},
        {"callback lets it close", true, 0, false, 1},
        {"without callback the picker stays open", false, 0, true, 0},
    };
    for (const Case& c : cases) {
        // The first answer is no folder and the second is. If the picker stays open it reaches the
        // second and returns it without the trailing slash; if the callback answers 0 it closes
        // after the first and returns nothing.
        ScopedFolderPickerScript script({{Kind::Type, "no-such-folder-here"}, {Kind::Type, m_root + "/a/"}});
        int validateCalls = 0;
        std::string typed;
        FolderBrowseRequest request;
        if (c.withCallback) {
            request.callback = [&](HWND, uint32_t message, LPARAM lParam) {
                // Initialisation and selection messages come through the same callback, so they
                // are let through uncounted.
                if (message != BFFM_VALIDATEFAILEDA)
                    return 0;
                ++validateCalls;
                // For this message lParam points to the typed characters; they are copied, so the
                // check after the run does not depend on the picker's buffer.
                typed = reinterpret_cast<const char*>(lParam);
                return c.validateAnswer;
            };
        }
        const std::optional<FolderItem> chosen = BrowseForFolder(request);
        EXPECT_EQ(chosen.has_value(), c.expectChosen) << c.label;
        if (chosen) {
            EXPECT_EQ(chosen->path, m_root + "/a") << c.label;
        }
        EXPECT_EQ(validateCalls, c.validateCalls) << c.label;
        if (validateCalls) {
            EXPECT_EQ(typed, "no-such-folder-here");
        }
    }
}

// A typed name starting with "~" is read as a shell reads it: the home folder, the running user's
// ($HOME) or a named user's; a "~" elsewhere, or of a user that does not exist, is taken as typed.
TEST_F(FolderPickerTest, ATypedTildeIsTheHomeFolder) {
    const passwd* root = ::getpwnam("root");
    ASSERT_NE(root, nullptr);
    // Copied at once, because a later user lookup, such as one for "~root", may overwrite the
    // record getpwnam returned.
    const std::string rootHome = root->pw_dir;
    std::filesystem::create_directories(m_root + "/~literal");
    const char* before = std::getenv("HOME");
    // The value is copied before setenv, which may invalidate the pointer from getenv; afterwards
    // the pointer only tells whether HOME was set.
    const std::string savedHome = before ? before : "";
    ::setenv("HOME", m_root.c_str(), 1);
    struct Case {
        std::string typed;
        std::optional<std::string> chosen; // nothing when the name is no folder
    };
    // HOME points to m_root here, so "~/a/" gives m_root + "/a", while "~root" must come from the
    // user database. The unknown user leaves a name that is no folder, and the script has no
    // second answer to follow it.
    const Case cases[] = {
        {"~", m_root},
        {"~/", m_root},
        {"~/a", m_root + "/a"},
        {"~/a/", m_root + "/a"},
        {"~root", rootHome},
        {"~no-such-user-perovex/a", std::nullopt},
        {m_root + "/~literal", m_root + "/~literal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        ScopedFolderPickerScript script({{Kind::Type, c.typed}});
        const std::optional<FolderItem> chosen = BrowseForFolder(FolderBrowseRequest{});
        EXPECT_EQ(chosen ? std::optional<std::string>(chosen->path) : std::nullopt, c.chosen);
    }
    // A HOME that was not set is removed again instead of being left empty. The loop uses EXPECT
    // only, so a failed case still gets here.
    if (before)
        ::setenv("HOME", savedHome.c_str(), 1);
    else
        ::unsetenv("HOME");
}

TEST_F(FolderPickerTest, ItemsWithoutFileSystemPathAndUnattendedRuns) {
    const FolderItem virtualPlace{"Network", false};
    const FolderItem folder{m_root, true};
    EXPECT_FALSE(PathFromFolderItem(nullptr));
    EXPECT_FALSE(PathFromFolderItem(&virtualPlace));
    EXPECT_EQ(PathFromFolderItem(&folder), m_root);

    {
        ScopedFolderPickerScript script({{Kind::ChooseVirtual, "Network"}});
        const std::optional<FolderItem> chosen = BrowseForFolder({});
        ASSERT_TRUE(chosen);
        // A virtual place counts as a choice, so a caller that needs a path must check fileSystem
        // as well as the optional.
        EXPECT_FALSE(chosen->fileSystem);
    }
    // No script and no terminal on standard input: the picker cancels instead of waiting.
    ASSERT_NE(std::freopen("/dev/null", "r", stdin), nullptr);
    EXPECT_FALSE(BrowseForFolder({}));
}

// On a terminal, with a dialog's status line open on standard error, the picker's title and
// prompt start a line of their own. Run in a child process whose standard input is a
// pseudo-terminal (with the answer "-", cancel, already typed) and whose standard error is a file.
TEST_F(FolderPickerTest, OnATerminalThePromptStartsBelowTheOpenStatusLine) {
    const std::string errorFile = m_root + "/stderr.txt";
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    // ptsname may return a static buffer, so the name is copied before it is used in the child.
    const std::string slaveName = ::ptsname(master);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit code: 2 for a failed setup, 3 for a dialog that was not
    // created, 4 for a folder chosen after all, 0 for the expected cancel. It leaves by _exit, so
    // it never returns into the test runner it was forked from.
    if (child == 0) {
        const int slave = ::open(slaveName.c_str(), O_RDWR | O_NOCTTY);
        const int error = ::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (slave < 0 || error < 0 || ::dup2(slave, STDIN_FILENO) < 0 || ::dup2(error, STDERR_FILENO) < 0 ||
            ::write(master, "-\n", 2) != 2)
            ::_exit(2);
        // The true makes the front-end write as to a terminal, although standard error is a file
        // here.
        SetDialogFrontEnd(std::make_shared<TerminalFrontEnd>(stderr, true));
        Dialog finder(1, "Send Images - Halvyn");
        finder.AddControl(1, ControlKind::Static, "Reference server");
        if (!finder.Create())
            ::_exit(3);
        FolderBrowseRequest request;
        request.title = "Pick a Directory";
        const bool cancelled = !BrowseForFolder(request);
        // _exit does not flush stdio buffers, so pending output is written out first.
        std::fflush(stderr);
        ::_exit(cancelled ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(master);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::ifstream in(errorFile);
    std::stringstream text;
    text << in.rdbuf();
    // The status line has no line end of its own: "\r\033[K" goes back to its start and clears it,
    // and only then do the picker's notice and title follow, each on its own line.
    EXPECT_NE(text.str().find("[Send Images - Halvyn] Reference server\r\033[K"
                              "[tray] folder picker <Pick a Directory>\nPick a Directory\n"),
              std::string::npos)
        << text.str();
}

} // namespace
