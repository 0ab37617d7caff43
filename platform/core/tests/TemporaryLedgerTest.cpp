// The ledger of named temporaries as the runs of one user share it: each run's records are its own
// while it lives, and a clean-up removes only what runs that have ended left, in the folders it
// names.
#include "platform/core/TemporaryLedger.h"
#include "platform/core/StopRequest.h"
#include "platform/core/SystemPaths.h"
#include "platform/core/TemporaryOutputFile.h"
#include "platform/core/tests/DiskFaults.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

using Temporaries = std::vector<platform::TemporaryOutputFile>;

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void Append(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// Temporaries for each target, each holding its target's name, none put in place.
Temporaries Make(const std::vector<std::string>& targets) {
    Temporaries made;
    for (const std::string& target : targets) {
        platform::TemporaryOutputFile file;
        if (!file.Create(target) || !platform::WriteAll(file.Fd(), target.data(), target.size()))
            ::_exit(1);
        made.push_back(std::move(file));
    }
    return made;
}

void WaitFor(pid_t child) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 0);
}

// A run in a process of its own that does its work and then ends as a kill ends it: no destructor
// runs, nothing it made is given up.
void EndedRun(const std::function<Temporaries()>& work) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Temporaries held = work();
        ::_exit(0);
    }
    WaitFor(child);
}

// A run in a process of its own that holds what it made until it is ended; then it ends as a kill
// ends it.
class LiveRun {
public:
    explicit LiveRun(const std::function<Temporaries()>& work) {
        int ready[2], go[2];
        if (::pipe(ready) != 0 || ::pipe(go) != 0)
            std::abort();
        m_child = ::fork();
        if (m_child == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            Temporaries held = work();
            char byte = 'r';
            if (::write(ready[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) < 0)
                ::_exit(1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(go[0]);
        m_go = go[1];
        char byte = 0;
        m_ready = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~LiveRun() { End(); }
    LiveRun(const LiveRun&) = delete;
    LiveRun& operator=(const LiveRun&) = delete;
    bool Ready() const { return m_ready; }
    void End() {
        if (m_go < 0)
            return;
        ::close(m_go);
        m_go = -1;
        WaitFor(m_child);
    }

private:
    pid_t m_child = -1;
    int m_go = -1;
    bool m_ready = false;
};

// Another process that holds the ledger's lock, as an agent stopped with Ctrl-Z does, while it
// lives.
std::unique_ptr<LiveRun> HoldTheLedger() {
    const std::string lock = platform::PrivateWorkFolder() + "/temporaries.lock";
    return std::make_unique<LiveRun>([lock] {
        const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
            ::_exit(1);
        return Temporaries();
    });
}

class TemporaryLedgerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/temporary-ledger-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        base = pattern;
        folderA = base + "/a";
        folderB = base + "/b";
        for (const std::string& folder : {base + "/tmp", folderA, folderB})
            fs::create_directory(folder);
        platform::UseTempFolderForPrivateFiles(base + "/tmp");
        platform::TemporaryOutputFile::UseNamedFilesOnly(true);
    }
    void TearDown() override {
        platform::TemporaryOutputFile::UseNamedFilesOnly(false);
        platform::UseTempFolderForPrivateFiles("");
        platform::ClearStopRequested();
        platformtest::DieAtHiddenNameRename(false);
        platformtest::DieWhileMakingANamedTemporary(platformtest::NamedTemporaryDeath::Never);
        fs::remove_all(base);
    }

    // The hidden temporaries in `folder`, by the target each was made for (its content).
    static std::map<std::string, std::string> Hidden(const std::string& folder) {
        std::map<std::string, std::string> found;
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().filename().string().rfind(".pvx-", 0) == 0)
                found[Read(entry.path())] = entry.path().string();
        return found;
    }
    static bool Recorded(const std::string& path) {
        return Read(platform::TemporaryLedger::Path()).find(" " + path + "\n") != std::string::npos;
    }

    std::string base, folderA, folderB;
};

// Each check of a record, a case each: a file of an ended run in a folder cleaned, one in another
// folder, a path that now holds another file, a file gone, a file of a live run, and a record of an
// older agent that names no owner.
TEST_F(TemporaryLedgerTest, ACleanUpRemovesOnlyWhatEndedRunsLeftInItsFolders) {
    const std::string one = folderA + "/one.dcm", two = folderA + "/two.dcm", three = folderA + "/three.dcm",
                      four = folderB + "/four.dcm", five = folderA + "/five.dcm";
    EndedRun([&] { return Make({one, two, three, four}); });
    LiveRun live([&] { return Make({five}); });
    ASSERT_TRUE(live.Ready());
    const auto inA = Hidden(folderA);
    const auto inB = Hidden(folderB);
    ASSERT_EQ(inA.size(), 4u);
    ASSERT_EQ(inB.size(), 1u);
    // A user's file now stands where one of them was; another is gone.
    { std::ofstream(base + "/user's") << "the user's"; }
    fs::rename(base + "/user's", inA.at(two));
    fs::remove(inA.at(three));
    // An older agent recorded its file without an owner.
    const std::string older = folderA + "/.pvx-older1";
    { std::ofstream(older) << "older"; }
    struct stat info {};
    ASSERT_EQ(::lstat(older.c_str(), &info), 0);
    Append(platform::TemporaryLedger::Path(),
           std::to_string(info.st_dev) + " " + std::to_string(info.st_ino) + " " + older + "\n");
    for (const auto& [target, path] : inA)
        ASSERT_TRUE(Recorded(path)) << target;

    ASSERT_TRUE(platform::TemporaryLedger::RemoveLeftovers({folderA})) << std::strerror(errno);

    struct Expected {
        const char* what;
        std::string path;
        bool fileStays;
        bool recordStays;
    };
    const Expected table[] = {
        {"an ended run's file in the folder", inA.at(one), false, false},
        {"an ended run's file in another folder", inB.at(four), true, true},
        {"a path that now holds another file", inA.at(two), true, false},
        {"an ended run's file that is gone", inA.at(three), false, false},
        {"a live run's file in the folder", inA.at(five), true, true},
        {"an older agent's file in the folder", older, false, false},
    };
    for (const Expected& row : table) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(fs::exists(row.path), row.fileStays);
        EXPECT_EQ(Recorded(row.path), row.recordStays);
    }
    EXPECT_EQ(Read(inA.at(two)), "the user's");

    // Once the live run has ended (killed), its file goes with the next clean-up, and so does the
    // other folder's when it is cleaned.
    live.End();
    ASSERT_TRUE(platform::TemporaryLedger::RemoveLeftovers({folderA, folderB}));
    EXPECT_FALSE(fs::exists(inA.at(five)));
    EXPECT_FALSE(fs::exists(inB.at(four)));
    EXPECT_EQ(Read(platform::TemporaryLedger::Path()), "");
    // No owner of an ended run is left beside the ledger.
    for (const auto& entry : fs::directory_iterator(platform::PrivateWorkFolder()))
        EXPECT_NE(entry.path().filename().string().rfind("owner-", 0), 0u) << entry.path();
}

// A record goes with its temporary: placed (under a name that was free or over an older file, in a
// folder made as it is placed), removed, or left by its owner. A live run's records stay.
TEST_F(TemporaryLedgerTest, EveryRecordGoesWhenItsTemporaryIsPlacedOrRemoved) {
    LiveRun live([&] { return Make({folderB + "/other.dcm"}); });
    ASSERT_TRUE(live.Ready());
    const std::string others = Read(platform::TemporaryLedger::Path());
    ASSERT_EQ(Hidden(folderB).size(), 1u);
    ASSERT_TRUE(Recorded(Hidden(folderB).begin()->second));
    const std::string older = folderA + "/older.dcm";
    struct Case {
        const char* what;
        bool named;
        std::string target;
        platform::TargetFolder targetFolder;
        std::function<void(platform::TemporaryOutputFile&)> end;
        bool placed;
    };
    const auto commit = [](platform::TemporaryOutputFile& file) {
        ASSERT_TRUE(file.Commit()) << std::strerror(errno);
    };
    const Case cases[] = {
        {"a named file placed", true, folderA + "/one.dcm", platform::TargetFolder::Exists, commit, true},
        {"a named file placed over an older one", true, older, platform::TargetFolder::Exists, commit, true},
        {"a named file placed in a folder made for it", true, folderA + "/series1/one.dcm",
         platform::TargetFolder::MadeOnCommit, commit, true},
        {"a named file removed", true, folderA + "/two.dcm", platform::TargetFolder::Exists,
         [](platform::TemporaryOutputFile& file) { file.Discard(); }, false},
        {"a named file left by its owner", true, folderA + "/three.dcm", platform::TargetFolder::Exists,
         [](platform::TemporaryOutputFile& file) { platform::TemporaryOutputFile(std::move(file)); }, false},
        {"an unnamed file placed over an older one", false, older, platform::TargetFolder::Exists, commit,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        { std::ofstream(older) << "older"; }
        platform::TemporaryOutputFile::UseNamedFilesOnly(c.named);
        platform::TemporaryOutputFile file;
        ASSERT_TRUE(file.Create(c.target, platform::Durability::Durable, c.targetFolder))
            << std::strerror(errno);
        ASSERT_TRUE(platform::WriteAll(file.Fd(), "new", 3));
        c.end(file);
        EXPECT_EQ(Read(c.target), c.placed ? "new" : "");
        EXPECT_TRUE(Hidden(folderA).empty());
        EXPECT_EQ(Read(platform::TemporaryLedger::Path()), others);
    }
    // Once the live run has ended too, its clean-up leaves no ledger behind.
    live.End();
    ASSERT_TRUE(platform::TemporaryLedger::RemoveLeftovers({folderB}));
    EXPECT_TRUE(Hidden(folderB).empty());
    EXPECT_FALSE(fs::exists(platform::TemporaryLedger::Path()));
}

// What stays in the private folder after runs of every kind: nothing but what a live run holds. A
// run that ends leaves no ledger and no lock file; a killed run's owner file goes with the next
// clean-up whether or not the ledger holds records of it, and a live run's stays.
TEST_F(TemporaryLedgerTest, NothingStaysThatTheNextRunDoesNotNeed) {
    const std::string privateFolder = platform::PrivateWorkFolder();
    const auto owners = [&] {
        std::vector<std::string> found;
        if (fs::exists(privateFolder))
            for (const auto& entry : fs::directory_iterator(privateFolder))
                if (entry.path().filename().string().rfind("owner-", 0) == 0)
                    found.push_back(entry.path().filename().string());
        return found;
    };
    const auto ledgerFiles = [&] {
        return fs::exists(privateFolder + "/temporaries") || fs::exists(privateFolder + "/temporaries.lock");
    };
    struct Case {
        const char* what;
        std::function<Temporaries()> killedRun;
    };
    const Case cases[] = {
        {"a killed run that left a temporary", [&] { return Make({folderA + "/left.dcm"}); }},
        {"a killed run whose temporaries all went",
         [&] {
             Temporaries made = Make({folderA + "/placed.dcm", folderA + "/removed.dcm"});
             if (!made[0].Commit())
                 ::_exit(1);
             made[1].Discard();
             return Temporaries();
         }},
        {"a killed run that recorded nothing", [] { return Temporaries(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EndedRun(c.killedRun);
        ASSERT_TRUE(platform::TemporaryLedger::RemoveLeftovers({folderA}));
        EXPECT_TRUE(Hidden(folderA).empty());
        EXPECT_EQ(owners(), std::vector<std::string>());
        EXPECT_FALSE(ledgerFiles());
    }
    // A live run's owner file and records stay through another run's clean-up, and go after it ended.
    LiveRun live([&] { return Make({folderB + "/live.dcm"}); });
    ASSERT_TRUE(live.Ready());
    const std::vector<std::string> liveOwners = owners();
    ASSERT_FALSE(liveOwners.empty());
    ASSERT_TRUE(platform::TemporaryLedger::RemoveLeftovers({folderB}));
    EXPECT_EQ(Hidden(folderB).size(), 1u);
    for (const std::string& owner : liveOwners) {
        const auto now = owners();
        EXPECT_NE(std::find(now.begin(), now.end(), owner), now.end()) << owner;
    }
    live.End();
    ASSERT_TRUE(platform::TemporaryLedger::RemoveLeftovers({folderB}));
    EXPECT_TRUE(Hidden(folderB).empty());
    EXPECT_EQ(owners(), std::vector<std::string>());
    EXPECT_FALSE(ledgerFiles());
    // A run in this process (its owner file held while it lives): once its temporaries are placed or
    // removed, neither the ledger nor its lock stays.
    Temporaries made = Make({folderA + "/one.dcm", folderA + "/two.dcm"});
    ASSERT_TRUE(ledgerFiles());
    ASSERT_TRUE(made[0].Commit());
    made[1].Discard();
    EXPECT_FALSE(ledgerFiles());
}

// A killed run's temporary that waited in a folder above its own (not made yet) goes with a clean-up
// of the folders below it; a folder whose name merely begins the same is no folder above them.
TEST_F(TemporaryLedgerTest, ATemporaryWaitingAboveItsFoldersGoesWithThem) {
    EndedRun([&] {
        Temporaries made = Make({folderB + "/other.dcm"});
        platform::TemporaryOutputFile waiting;
        if (!waiting.Create(folderA + "/series1/sub/IM0000.dcm", platform::Durability::Durable,
                            platform::TargetFolder::MadeOnCommit))
            ::_exit(1);
        made.push_back(std::move(waiting));
        return made;
    });
    ASSERT_EQ(Hidden(folderA).size(), 1u);
    ASSERT_EQ(Hidden(folderB).size(), 1u);
    ASSERT_TRUE(platform::TemporaryLedger::RemoveLeftovers({base + "/ab/sub"}));
    EXPECT_EQ(Hidden(folderA).size(), 1u);
    ASSERT_TRUE(platform::TemporaryLedger::RemoveLeftovers({folderA + "/series1/sub"}));
    EXPECT_TRUE(Hidden(folderA).empty());
    EXPECT_EQ(Hidden(folderB).size(), 1u);
    EXPECT_FALSE(fs::exists(folderA + "/series1"));
}

// Two runs in one folder: the one that finishes first cleans up while the other still waits for a
// part of its file; the waiting one then places its file whole.
TEST_F(TemporaryLedgerTest, ARunThatFinishesLeavesTheTemporaryOfALiveRunAlone) {
    const std::string target = folderA + "/IM0000.dcm";
    platform::TemporaryOutputFile waiting;
    ASSERT_TRUE(waiting.Create(target));
    ASSERT_TRUE(platform::WriteAll(waiting.Fd(), "first part", 10));
    // The other run is a process of its own: it makes its file, places it and cleans up.
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        platform::TemporaryOutputFile own;
        const bool done = own.Create(folderA + "/IM0001.dcm") && own.Commit() &&
                          platform::TemporaryLedger::RemoveLeftovers({folderA});
        ::_exit(done ? 0 : 1);
    }
    WaitFor(other);
    ASSERT_TRUE(platform::WriteAll(waiting.Fd(), ", second", 8));
    ASSERT_TRUE(waiting.Commit()) << std::strerror(errno);
    EXPECT_EQ(Read(target), "first part, second");
}

// A record cut off by a kill while it was written (no line end) leaves the next record whole.
TEST_F(TemporaryLedgerTest, ARecordCutShortDoesNotSwallowTheNext) {
    fs::create_directories(platform::PrivateWorkFolder());
    Append(platform::TemporaryLedger::Path(), "owner-abcdef 2049 1234 /nowhere/.pvx-cu");
    EndedRun([&] { return Make({folderA + "/one.dcm"}); });
    ASSERT_EQ(Hidden(folderA).size(), 1u);
    ASSERT_TRUE(platform::TemporaryLedger::RemoveLeftovers({folderA}));
    EXPECT_TRUE(Hidden(folderA).empty());
}

// A line far longer than any record (a damaged ledger) is passed over, not read whole, and the
// records after it are served.
TEST_F(TemporaryLedgerTest, AnOverlongLineIsPassedOver) {
    fs::create_directories(platform::PrivateWorkFolder());
    Append(platform::TemporaryLedger::Path(), std::string(3 << 20, '7') + "\n");
    EndedRun([&] { return Make({folderA + "/one.dcm"}); });
    ASSERT_TRUE(platform::TemporaryLedger::RemoveLeftovers({folderA}));
    EXPECT_TRUE(Hidden(folderA).empty());
    EXPECT_EQ(Read(platform::TemporaryLedger::Path()), "");
}

// A run killed at the moment an unnamed file replaces an older one through a hidden name: the
// hidden name was recorded before it was made, and the next clean-up removes it.
TEST_F(TemporaryLedgerTest, AHiddenNameOfAReplacementKilledAtItsRenameIsRemovedNextTime) {
    platform::TemporaryOutputFile::UseNamedFilesOnly(false);
    const std::string target = folderA + "/IM0000.dcm";
    { std::ofstream(target) << "older"; }
    EndedRun([&] {
        platform::TemporaryOutputFile file;
        if (!file.Create(target) || !platform::WriteAll(file.Fd(), "newer", 5))
            ::_exit(1);
        platformtest::DieAtHiddenNameRename(true);
        (void)file.Commit();
        ::_exit(2); // the rename was not reached
        return Temporaries();
    });
    const auto hidden = Hidden(folderA);
    ASSERT_EQ(hidden.size(), 1u);
    EXPECT_EQ(hidden.begin()->first, "newer");
    ASSERT_TRUE(platform::TemporaryLedger::RemoveLeftovers({folderA}));
    EXPECT_TRUE(Hidden(folderA).empty());
    EXPECT_EQ(Read(target), "older");
}

// A run killed while it makes a named temporary: as it records the name, or just after the file is
// made (before the file itself is recorded). The name is recorded before the file is made, so the
// next clean-up leaves no hidden file behind; the user's own file of such a name stays.
TEST_F(TemporaryLedgerTest, ANamedTemporaryKilledAsItIsMadeIsRemovedNextTime) {
    const std::string users = folderA + "/.pvx-mine00";
    { std::ofstream(users) << ""; }
    const auto hiddenNames = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folderA))
            if (entry.path().filename().string().rfind(".pvx-", 0) == 0 && entry.path() != users)
                names.push_back(entry.path().string());
        return names;
    };
    for (const auto moment : {platformtest::NamedTemporaryDeath::AtTheLedgerWrite,
                              platformtest::NamedTemporaryDeath::AfterTheFile}) {
        SCOPED_TRACE(moment == platformtest::NamedTemporaryDeath::AtTheLedgerWrite ? "at the ledger write"
                                                                                   : "after the file");
        EndedRun([&] {
            platformtest::DieWhileMakingANamedTemporary(moment);
            platform::TemporaryOutputFile file;
            (void)file.Create(folderA + "/IM0000.dcm");
            ::_exit(2); // not ended where the case says
            return Temporaries();
        });
        ASSERT_TRUE(platform::TemporaryLedger::RemoveLeftovers({folderA}));
        EXPECT_EQ(hiddenNames(), std::vector<std::string>());
        EXPECT_TRUE(fs::exists(users));
        EXPECT_FALSE(fs::exists(folderA + "/IM0000.dcm"));
    }
}

// The ledger held by another process (an agent stopped with Ctrl-Z): a clean-up and a named
// temporary wait for it, but a stop signal ends the wait, and the temporary is not made.
TEST_F(TemporaryLedgerTest, AWaitForTheLedgerEndsOnAStop) {
    fs::create_directories(platform::PrivateWorkFolder());
    Append(platform::TemporaryLedger::Path(), "");
    {
        const auto holder = HoldTheLedger();
        ASSERT_TRUE(holder->Ready());
        bool cleaned = true;
        int err = 0;
        std::jthread waiter([&] {
            cleaned = platform::TemporaryLedger::RemoveLeftovers({folderA});
            err = errno;
        });
        platform::NoteStopRequested(SIGINT);
        waiter.join();
        EXPECT_FALSE(cleaned);
        EXPECT_EQ(err, ECANCELED);

        platform::TemporaryOutputFile file;
        EXPECT_FALSE(file.Create(folderA + "/one.dcm"));
        EXPECT_EQ(errno, ECANCELED);
        EXPECT_TRUE(fs::is_empty(folderA));
    }
    platform::ClearStopRequested();
    EXPECT_TRUE(platform::TemporaryLedger::RemoveLeftovers({folderA}));
}

} // namespace
