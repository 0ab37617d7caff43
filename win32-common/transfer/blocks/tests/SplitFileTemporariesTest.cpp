// The holds of the split files of one download: unpackers that hold the same files at once, each
// naming them in its own order, never wait for each other.
#include "transfer/blocks/SplitFileTemporaries.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kHolders = 2;

// The holds each holder has taken so far, in memory the child process shares with the test.
struct Progress {
    std::array<std::atomic<uint64_t>, kHolders> taken{};
};

// Holds `rounds` times the files of each list, one list per thread, the threads starting each
// round together; exits 0 when every hold held every file it named.
[[noreturn]] void HoldInTurn(const std::vector<std::vector<std::string>>& orders, int rounds,
                             Progress& progress) {
    SplitFileTemporaries temporaries;
    std::atomic<bool> wrong{false};
    // Each round starts when every holder has come to it: they spin rather than sleep, so that they
    // start at the same moment.
    std::atomic<uint64_t> arrived{0};
    const auto together = [&](int round) {
        arrived.fetch_add(1);
        while (arrived.load() < (static_cast<uint64_t>(round) + 1) * orders.size())
            std::this_thread::yield();
    };
    {
        std::vector<std::jthread> holders;
        for (size_t holder = 0; holder < orders.size(); ++holder) {
            holders.emplace_back([&, holder] {
                for (int round = 0; round < rounds; ++round) {
                    together(round);
                    const SplitFileTemporaries::Holds holds = temporaries.HoldFiles(orders[holder]);
                    for (const std::string& path : orders[holder])
                        wrong = wrong || holds.Of(path).Path() != path;
                    ++progress.taken[holder];
                }
            });
        }
    }
    ::_exit(wrong ? 1 : 0);
}

// Many files, though fewer under the race detector, which follows at most 64 locks held by one thread.
#if defined(__SANITIZE_THREAD__)
constexpr int kFilesHeldAtOnce = 56;
#else
constexpr int kFilesHeldAtOnce = 200;
#endif

// Runs HoldInTurn in a child process, so that holders stuck on each other end with it: waits for the
// child, and fails, naming the holds each got, once neither has taken a hold for some seconds.
void ExpectEveryHoldTaken(const std::vector<std::vector<std::string>>& orders) {
    constexpr int kRounds = 1'000;
    constexpr auto kStuck = std::chrono::seconds(5);
    void* shared =
        ::mmap(nullptr, sizeof(Progress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    Progress& progress = *new (shared) Progress;
    const pid_t child = ::fork();
    if (child == 0)
        HoldInTurn(orders, kRounds, progress);

    const int exited = child > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, child, 0)) : -1;
    uint64_t seen = 0;
    auto lastMove = std::chrono::steady_clock::now();
    bool stuck = false;
    while (child > 0) {
        pollfd end{exited, POLLIN, 0};
        if (exited < 0 || ::poll(&end, 1, 100) != 0)
            break; // the child ended (or cannot be watched: waited for below)
        const uint64_t now = progress.taken[0] + progress.taken[1];
        if (now != seen) {
            seen = now;
            lastMove = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - lastMove > kStuck) {
            stuck = true;
            ::kill(child, SIGKILL);
            break;
        }
    }
    int status = 0;
    const pid_t waited = child > 0 ? ::waitpid(child, &status, 0) : -1;
    if (exited >= 0)
        ::close(exited);
    const uint64_t first = progress.taken[0];
    const uint64_t second = progress.taken[1];
    ::munmap(shared, sizeof(Progress));
    ASSERT_GT(child, 0);
    ASSERT_EQ(waited, child);
    EXPECT_FALSE(stuck) << "the holders wait for each other: " << first << " and " << second << " of "
                        << kRounds << " holds taken";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(first, static_cast<uint64_t>(kRounds));
    EXPECT_EQ(second, static_cast<uint64_t>(kRounds));
}

// The same files held over and over by two threads at once, each naming them in an order of its own:
// the reverse of the other's, or with one file named twice. Both go on to the end.
TEST(SplitFileTemporariesTest, HoldersOfTheSameFilesInOppositeOrdersNeverWaitForEachOther) {
    // Many files, so that holders starting together meet halfway through them.
    std::vector<std::string> files;
    for (int file = 0; file < kFilesHeldAtOnce; ++file)
        files.push_back("/d/" + std::to_string(file % 7) + "/IM" + std::to_string(file) + ".bin");
    const struct {
        const char* name;
        std::vector<std::vector<std::string>> orders;
    } cases[] = {
        {"opposite orders", {files, {files.rbegin(), files.rend()}}},
        {"a file named twice", {files, {files[2], files[0], files[2], files[1]}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectEveryHoldTaken(c.orders);
    }
}

} // namespace
