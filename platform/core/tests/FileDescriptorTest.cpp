#include "platform/core/FileDescriptor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>

namespace {

struct Pipe {
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read = platform::FileDescriptor(fds[0]);
        write = platform::FileDescriptor(fds[1]);
    }
    platform::FileDescriptor read, write;
};

bool IsOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(FileDescriptor, ClosesAtScopeEndUnlessReleased) {
    int kept = -1;
    int closed = -1;
    {
        Pipe pipe;
        closed = pipe.read.Get();
        kept = pipe.write.Release();
        EXPECT_FALSE(pipe.write.Valid());
    }
    EXPECT_FALSE(IsOpen(closed));
    EXPECT_TRUE(IsOpen(kept));
    platform::FileDescriptor moved(kept);
    platform::FileDescriptor target = std::move(moved);
    EXPECT_EQ(target.Get(), kept);
    EXPECT_FALSE(moved.Valid());
    EXPECT_TRUE(target.Close());
    EXPECT_FALSE(IsOpen(kept));
}

// More than a pipe holds at once, so the writes are partial and the reads come in pieces.
TEST(FileDescriptor, WholeCountsCrossPartialTransfers) {
    Pipe pipe;
    const std::string data(1 << 20, 'x');
    std::jthread writer([&] {
        size_t written = 0;
        EXPECT_TRUE(platform::WriteAll(pipe.write.Get(), data.data(), data.size(), &written));
        EXPECT_EQ(written, data.size());
        pipe.write.Close();
    });
    std::string first(1000, '\0');
    EXPECT_TRUE(platform::ReadAll(pipe.read.Get(), first.data(), first.size()));
    std::string rest;
    EXPECT_TRUE(platform::ReadToEnd(pipe.read.Get(), rest, data.size()));
    writer.join();
    EXPECT_EQ(first + rest, data);
}

TEST(FileDescriptor, ReadsStopAtTheEndOfTheInput) {
    Pipe pipe;
    ASSERT_TRUE(platform::WriteAll(pipe.write.Get(), "abc", 3));
    pipe.write.Close();
    char buffer[8];
    EXPECT_EQ(platform::ReadUpTo(pipe.read.Get(), buffer, sizeof buffer), 3);
    EXPECT_EQ(platform::ReadUpTo(pipe.read.Get(), buffer, sizeof buffer), 0);
    EXPECT_FALSE(platform::ReadAll(pipe.read.Get(), buffer, 1));
}

TEST(FileDescriptor, ReadToEndRefusesMoreThanItsLimit) {
    Pipe pipe;
    ASSERT_TRUE(platform::WriteAll(pipe.write.Get(), "0123456789", 10));
    pipe.write.Close();
    std::string text;
    EXPECT_FALSE(platform::ReadToEnd(pipe.read.Get(), text, 9));
}

TEST(FileDescriptor, FailuresReportTheirError) {
    platform::FileDescriptor full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full.Valid());
    size_t written = 99;
    EXPECT_FALSE(platform::WriteAll(full.Get(), "x", 1, &written));
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(written, 0u);

    char buffer[4];
    EXPECT_EQ(platform::ReadUpTo(-1, buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EBADF);
}

// A peer that has gone makes the send fail, and does not end the process with SIGPIPE.
TEST(FileDescriptor, SendToAGonePeerFailsQuietly) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    platform::FileDescriptor mine(fds[0]);
    ::close(fds[1]);
    EXPECT_FALSE(platform::SendAll(mine.Get(), "x", 1));
    EXPECT_EQ(errno, EPIPE);
}

} // namespace

namespace {

mode_t ModeOf(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Files for study data, secrets and logs: made 0600, an emptied older file made private too, and
// never a file reached through a link.
TEST(PrivateFiles, AreTheirOwnersAloneAndNeverReachedThroughALink) {
    char pattern[] = "/tmp/private-files-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string folder = pattern;

    const std::string made = folder + "/made";
    platform::FileDescriptor fd(platform::OpenPrivateFile(made, O_TRUNC));
    ASSERT_TRUE(fd.Valid());
    EXPECT_EQ(ModeOf(made), 0600u);

    const std::string older = folder + "/older";
    ::close(::open(older.c_str(), O_WRONLY | O_CREAT, 0644));
    ::chmod(older.c_str(), 0644);
    platform::FileDescriptor emptied(platform::OpenPrivateFile(older, O_TRUNC));
    ASSERT_TRUE(emptied.Valid());
    EXPECT_EQ(ModeOf(older), 0600u);

    const std::string link = folder + "/link";
    ASSERT_EQ(::symlink(older.c_str(), link.c_str()), 0);
    EXPECT_EQ(platform::OpenPrivateFile(link, O_TRUNC), -1);
    EXPECT_EQ(errno, ELOOP);

    std::filesystem::remove_all(folder);
}

} // namespace
