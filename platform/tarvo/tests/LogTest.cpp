/*
 * Checks which log calls reach the file and how that file is created. The fixture points TMPDIR at
 * its own folder, so the names given to as_log_open end up there and the tests can read them back.
 * Each test opens the log first and then enables it.
 */
#include "platform/tarvo/Log.h"

#include "tools/testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace {

using namespace platform::tarvo;

// m_folder is built before SetUp and outlives TearDown, so the log is closed while its folder
// still exists.
class TarvoLogTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("TMPDIR", m_folder.path().c_str(), 1); }
    void TearDown() override {
        as_log_close();
        ::unsetenv("TMPDIR");
    }
    testsupport::TempFolder m_folder{"tarvo-log"};
};

TEST_F(TarvoLogTest, DebugLinesFollowTheSwitchAndTheLevel) {
    ASSERT_TRUE(as_log_open("manager.log"));
    // Logging is still off although the file is open, so this line must not appear.
    as_log("before enable");
    as_log_enable(true);
    as_log("info %d", 1);
    as_err("error %s", "two");
    // Enabling the log does not enable debug lines; they have their own switch.
    as_dbg(1, "debug while off");
    as_log_debug_enable(true);
    // Level 2 is inclusive: a level 2 line is written and a level 3 line is dropped.
    as_log_set_debug_level(2);
    as_dbg(2, "debug level two");
    as_dbg(3, "debug level three");
    const std::string text = testsupport::ReadText(m_folder / "manager.log");
    EXPECT_EQ(text.find("before enable"), std::string::npos);
    EXPECT_NE(text.find(" | INFO  | info 1\n"), std::string::npos);
    EXPECT_NE(text.find(" | ERROR | error two\n"), std::string::npos);
    EXPECT_EQ(text.find("debug while off"), std::string::npos);
    EXPECT_NE(text.find(" | DEBUG | debug level two\n"), std::string::npos);
    EXPECT_EQ(text.find("debug level three"), std::string::npos);
}

TEST_F(TarvoLogTest, FileIsPrivateAndNeverOpenedThroughALink) {
    ASSERT_TRUE(as_log_open("private.log"));
    struct stat info {};
    ASSERT_EQ(::stat((m_folder / "private.log").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Closed so that the next as_log_open has to open the linked name itself.
    as_log_close();

    testsupport::WriteText(m_folder / "victim", "keep");
    ASSERT_EQ(::symlink((m_folder / "victim").c_str(), (m_folder / "linked.log").c_str()), 0);
    EXPECT_FALSE(as_log_open("linked.log"));
    // With logging switched off the victim would stay unchanged anyway, so it is enabled to make
    // the check count.
    as_log_enable(true);
    as_log("must not land in the victim");
    EXPECT_EQ(testsupport::ReadText(m_folder / "victim"), "keep");
}

} // namespace
