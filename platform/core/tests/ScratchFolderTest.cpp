#include "platform/core/ScratchFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;

class ScratchFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/scratch-folder-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_temp = pattern;
        const char* old = std::getenv("TMPDIR");
        m_oldTemp = old ? old : "";
        ::setenv("TMPDIR", m_temp.c_str(), 1);
    }
    void TearDown() override {
        if (m_oldTemp.empty())
            ::unsetenv("TMPDIR");
        else
            ::setenv("TMPDIR", m_oldTemp.c_str(), 1);
        fs::remove_all(m_temp);
    }
    static std::set<std::string> Folders() {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(platform::ScratchFolder::Parent()))
            if (entry.is_directory())
                names.insert(entry.path().string());
        return names;
    }

    std::string m_temp;
    std::string m_oldTemp;
};

TEST_F(ScratchFolderTest, IsPrivateAndGoesWithWhatItHolds) {
    std::string path;
    {
        platform::ScratchFolder scratch;
        ASSERT_TRUE(scratch.Create());
        path = scratch.Path();
        EXPECT_EQ(path.rfind(platform::ScratchFolder::Parent() + "/", 0), 0u) << path;
        struct stat info {};
        ASSERT_EQ(::lstat(path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        std::ofstream(path + "/DICOMDIR") << "bytes";
        ASSERT_EQ(::symlink("/etc/passwd", (path + "/F0000001").c_str()), 0);
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    EXPECT_TRUE(fs::exists("/etc/passwd"));
    EXPECT_TRUE(Folders().empty());
}

// A run killed while it used its folder leaves it; the next folder made removes it, and never one
// that a running owner holds.
TEST_F(ScratchFolderTest, WhatAKilledRunLeftGoesWhenTheNextIsMade) {
    platform::ScratchFolder held;
    ASSERT_TRUE(held.Create());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        platform::ScratchFolder scratch;
        if (!scratch.Create())
            ::_exit(2);
        std::ofstream(scratch.Path() + "/DICOMDIR.tmp") << "half";
        ::_exit(0); // as a kill: nothing is removed
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(Folders().size(), 2u);

    platform::ScratchFolder next;
    ASSERT_TRUE(next.Create());
    EXPECT_EQ(Folders(), (std::set<std::string>{held.Path(), next.Path()}));
}

} // namespace
