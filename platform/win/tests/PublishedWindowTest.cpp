#include "platform/core/Win32Error.h"
#include "platform/win/Window.h"
#include "platform/win/WindowTable.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using namespace platform;

namespace {

// The peer program (tests/WindowPeer.cpp) running as a child process with one published window.
class PeerProcess {
public:
    PeerProcess() {
        int out[2];
        if (::pipe(out) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        char* argv[] = {const_cast<char*>(WINDOW_PEER_PATH), nullptr};
        if (posix_spawn(&m_pid, WINDOW_PEER_PATH, &actions, nullptr, argv, environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        FILE* reader = ::fdopen(out[0], "r");
        unsigned window = 0, refreshList = 0;
        if (reader && std::fscanf(reader, "%u %u", &window, &refreshList) == 2) {
            m_window = window;
            m_refreshList = refreshList;
        }
        if (reader)
            std::fclose(reader);
    }
    ~PeerProcess() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            Wait();
        }
    }
    HWND window() const { return m_window; }
    uint32_t refreshListMessage() const { return m_refreshList; }
    int Wait() {
        int status = 0;
        if (m_pid > 0)
            ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        return status;
    }
    void Kill() { ::kill(m_pid, SIGKILL); }

private:
    pid_t m_pid = -1;
    HWND m_window = 0;
    uint32_t m_refreshList = 0;
};

uint32_t Fnv(const std::vector<unsigned char>& bytes) {
    uint32_t hash = 2166136261u;
    for (unsigned char b : bytes) {
        hash ^= b;
        hash *= 16777619u;
    }
    return hash;
}

TEST(PublishedWindow, SendsFromAnotherProcessReturnTheHandlersResult) {
    PeerProcess peer;
    ASSERT_NE(peer.window(), 0u);
    EXPECT_TRUE(IsWindow(peer.window()));
    EXPECT_FALSE(IsWindowOfCurrentThread(peer.window()));
    EXPECT_EQ(SendMessage(peer.window(), WM_USER + 1, 20, 3), 43);
    EXPECT_EQ(peer.refreshListMessage(), RegisterWindowMessage("REFRESH LIST"));

    // Copy data travels with the message, large or empty.
    for (size_t size : {size_t{0}, size_t{72}, size_t{3'000'000}}) {
        std::vector<unsigned char> payload(size);
        for (size_t i = 0; i < size; ++i)
            payload[i] = static_cast<unsigned char>(i % 251);
        COPYDATASTRUCT record{0x55, static_cast<uint32_t>(size), size ? payload.data() : nullptr};
        const auto answer = static_cast<uint32_t>(
            SendMessage(peer.window(), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&record)));
        EXPECT_EQ(answer, Fnv(payload) ^ 0x55u) << size;
    }

    // Posts are queued in the other process in order and answered by a later send.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(PostMessage(peer.window(), WM_USER + 4, 0, 0));
    EXPECT_EQ(SendMessage(peer.window(), WM_USER + 5, 0, 0), 3);
}

// A peer whose window never answers holds a send only until the sends are cancelled (a stop
// signal's cancel path) or the peer goes away.
TEST(PublishedWindow, ASendToAPeerThatNeverAnswersEndsOnCancelOrWhenThePeerGoes) {
    PeerProcess peer;
    ASSERT_NE(peer.window(), 0u);
    const HWND mine = CreateWindow([](HWND, uint32_t, WPARAM, LPARAM) -> LRESULT { return 0; });

    // Cancelled while it waits: this thread is released, and so is a later send, at once.
    std::jthread cancel([mine] {
        // The send waits in the peer once the peer has taken it: a send of ours that the waiting
        // thread handles tells us it is waiting.
        SendMessage(mine, WM_NULL, 0, 0);
        CancelRemoteSends();
    });
    SetLastError(0);
    EXPECT_EQ(SendMessage(peer.window(), WM_USER + 6, 0, 0), 0);
    EXPECT_EQ(GetLastError(), kErrorOperationAborted);
    cancel.join();
    EXPECT_EQ(SendMessage(peer.window(), WM_USER + 1, 20, 3), 0);
    EXPECT_EQ(GetLastError(), kErrorOperationAborted);
    ResumeRemoteSends();

    // The peer goes away while a send waits for an answer that never comes.
    std::jthread killer([&peer, mine] {
        SendMessage(mine, WM_NULL, 0, 0);
        peer.Kill();
    });
    SetLastError(0);
    EXPECT_EQ(SendMessage(peer.window(), WM_USER + 6, 0, 0), 0);
    EXPECT_EQ(GetLastError(), kErrorInvalidWindowHandle);
    killer.join();
    DestroyWindow(mine);
}

// The peer's handler sends back to a window of this process while this thread waits for its answer.
TEST(PublishedWindow, HandlerSendingBackToTheWaitingProcessDoesNotDeadlock) {
    PeerProcess peer;
    ASSERT_NE(peer.window(), 0u);
    const HWND mine = CreateWindow([](HWND, uint32_t message, WPARAM wParam, LPARAM) -> LRESULT {
        return message == WM_USER + 10 ? static_cast<LRESULT>(wParam) * 10 : 0;
    });
    ASSERT_TRUE(PublishWindow(mine));
    EXPECT_EQ(SendMessage(peer.window(), WM_USER + 2, mine, 5), 51);
    DestroyWindow(mine);
    EXPECT_FALSE(IsWindow(mine));
    EXPECT_NE(::access(PublishedWindowPath(mine).c_str(), F_OK), 0);
}

// Ended with its window destroyed, ended with its window still there, or killed (no clean-up: the
// socket file stays behind).
TEST(PublishedWindow, IsWindowTurnsFalseWhenTheProcessEnds) {
    enum class End { Destroyed, Exited, Killed };
    for (End end : {End::Destroyed, End::Exited, End::Killed}) {
        const bool killed = end == End::Killed;
        PeerProcess peer;
        ASSERT_NE(peer.window(), 0u);
        ASSERT_TRUE(IsWindow(peer.window()));
        if (killed)
            peer.Kill();
        else
            EXPECT_EQ(SendMessage(peer.window(), WM_USER + 3, end == End::Exited ? 1 : 0, 0), 1);
        const int status = peer.Wait();
        if (!killed) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            // A process that ends normally leaves no socket file behind.
            EXPECT_NE(::access(PublishedWindowPath(peer.window()).c_str(), F_OK), 0);
        }
        EXPECT_FALSE(IsWindow(peer.window())) << killed;
        SetLastError(0);
        EXPECT_EQ(SendMessage(peer.window(), WM_USER + 1, 1, 1), 0);
        EXPECT_EQ(GetLastError(), kErrorInvalidWindowHandle);
        EXPECT_FALSE(PostMessage(peer.window(), WM_USER + 4, 0, 0));
    }
}

TEST(PublishedWindow, HandlesAreUniqueAcrossProcesses) {
    PeerProcess first;
    PeerProcess second;
    ASSERT_NE(first.window(), 0u);
    ASSERT_NE(second.window(), 0u);
    const HWND mine = CreateWindow([](HWND, uint32_t, WPARAM, LPARAM) -> LRESULT { return 0; });
    EXPECT_NE(first.window(), second.window());
    EXPECT_NE(mine, first.window());
    EXPECT_NE(mine, second.window());
    EXPECT_LT(mine, 0x80000000u);
    DestroyWindow(mine);
}

// Ages a file's modification time by two minutes.
void AgeTwoMinutes(const std::string& path) {
    timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 120;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The socket files of killed processes are swept; a live window's file and a file too young to
// judge stay.
TEST(PublishedWindow, StaleSocketFilesOfKilledProcessesAreSwept) {
    PeerProcess killedLongAgo;
    PeerProcess killedJustNow;
    PeerProcess alive;
    for (PeerProcess* peer : {&killedLongAgo, &killedJustNow, &alive})
        ASSERT_NE(peer->window(), 0u);
    killedLongAgo.Kill();
    killedLongAgo.Wait();
    killedJustNow.Kill();
    killedJustNow.Wait();
    AgeTwoMinutes(PublishedWindowPath(killedLongAgo.window()));
    AgeTwoMinutes(PublishedWindowPath(alive.window()));

    detail::RemoveStaleWindowSockets(std::chrono::minutes(1));
    EXPECT_NE(::access(PublishedWindowPath(killedLongAgo.window()).c_str(), F_OK), 0);
    EXPECT_EQ(::access(PublishedWindowPath(killedJustNow.window()).c_str(), F_OK), 0);
    EXPECT_EQ(::access(PublishedWindowPath(alive.window()).c_str(), F_OK), 0);
    EXPECT_EQ(SendMessage(alive.window(), WM_USER + 1, 20, 3), 43);
    ::unlink(PublishedWindowPath(killedJustNow.window()).c_str());
}

} // namespace
