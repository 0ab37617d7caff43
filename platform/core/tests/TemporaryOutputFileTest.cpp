/*
 * These tests run the temporary output file against a real scratch folder and judge it by what the
 * folder holds afterwards. Each test runs twice, once with unnamed temporaries allowed and once
 * with named ones forced, through a process-wide switch that the fixture sets and resets. A file
 * goes from creation through writing on its descriptor to a commit, or it is given up on the way.
 * After each ending the listing of the folder must match an exact set of names, so a stray
 * temporary fails the test as surely as a missing result.
 */
#include "platform/core/TemporaryOutputFile.h"
#include "platform/core/tests/DiskFaults.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// The parameter is true when named temporaries are forced. Expectations hold for both values
// unless a test asks GetParam() itself.
class TemporaryOutputFileTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/temporary-output-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array
        // and not a string literal.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
        platform::TemporaryOutputFile::UseNamedFilesOnly(GetParam());
    }
    void TearDown() override {
        // The switch outlives the fixture, so it is put back before other tests in the same
        // process create files.
        platform::TemporaryOutputFile::UseNamedFilesOnly(false);
        fs::remove_all(folder);
    }

    // Lists every entry, dot files included, so a hidden temporary shows up too. A set makes the
    // comparison independent of directory order.
    std::set<std::string> Names() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.insert(entry.path().filename().string());
        return names;
    }
    // Follows links and gives an empty string for a file that cannot be opened, so callers check
    // separately for links and use non-empty content.
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // A failed ASSERT here leaves only this helper: the test is marked failed but its body runs
    // on.
    static void Write(int fd, const std::string& text) {
        ASSERT_TRUE(platform::WriteAll(fd, text.data(), text.size()));
    }

    std::string folder;
};

// A name of the longest length a folder takes: no longer name is made beside it.
TEST_P(TemporaryOutputFileTest, PutsAWholeFileUnderAnyNameAtOnceAndLeavesNothingElse) {
    for (const std::string& leaf : {std::string("IM0001.dcm"), std::string(255, 'n')}) {
        const std::string target = folder + "/" + leaf;
        platform::TemporaryOutputFile file;
        ASSERT_TRUE(file.Create(target)) << leaf.size() << ": " << std::strerror(errno);
        Write(file.Fd(), "whole");
        EXPECT_FALSE(fs::exists(target)) << "the name is taken only once the file is whole";
        ASSERT_TRUE(file.Commit()) << std::strerror(errno);
        EXPECT_FALSE(file.Valid());
        EXPECT_EQ(Read(target), "whole");
        struct stat info {};
        ASSERT_EQ(::lstat(target.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        // The listing is taken after the commit, so it also proves that no temporary stayed beside
        // the target.
        EXPECT_EQ(Names(), std::set<std::string>{leaf});
        // Clears the folder for the next name, whose listing must again hold a single entry.
        fs::remove(target);
    }
}

TEST_P(TemporaryOutputFileTest, ReplacesAnOlderFileOrLinkWithoutFollowingIt) {
    const std::string outside = folder + "/outside";
    { std::ofstream(outside) << "keep"; }
    // The old text is longer than "new": writing over it in place would leave a tail, which the
    // exact comparison below would catch.
    const std::string older = folder + "/older.dcm";
    { std::ofstream(older) << "older and longer"; }
    const std::string link = folder + "/link.dcm";
    ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
    for (const std::string& target : {older, link}) {
        platform::TemporaryOutputFile file;
        ASSERT_TRUE(file.Create(target));
        Write(file.Fd(), "new");
        ASSERT_TRUE(file.Commit()) << std::strerror(errno);
        EXPECT_EQ(Read(target), "new");
        // Read follows links and would see "new" through one as well, so the link itself is
        // checked: the commit must have put a regular entry in its place.
        EXPECT_FALSE(fs::is_symlink(target));
    }
    EXPECT_EQ(Read(outside), "keep");
    EXPECT_EQ(Names(), (std::set<std::string>{"outside", "older.dcm", "link.dcm"}));
}

TEST_P(TemporaryOutputFileTest, AFileGivenUpOrLeftByItsOwnerLeavesNothing) {
    const std::string target = folder + "/given-up.dcm";
    {
        // Neither committed nor discarded: the end of the block runs the destructor, which has to
        // drop the half-written content.
        platform::TemporaryOutputFile file;
        ASSERT_TRUE(file.Create(target));
        Write(file.Fd(), "half");
    }
    platform::TemporaryOutputFile discarded;
    ASSERT_TRUE(discarded.Create(target));
    discarded.Discard();
    EXPECT_FALSE(discarded.Valid());
    EXPECT_TRUE(Names().empty());

    // A writer that opens by name reaches the open file itself.
    platform::TemporaryOutputFile byName;
    ASSERT_TRUE(byName.Create(target));
    FILE* out = std::fopen(byName.PathForWriters().c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fputs("through its name", out);
    // stdio holds the text in its buffer until fclose, so the close must come before the commit.
    ASSERT_EQ(std::fclose(out), 0);
    ASSERT_TRUE(byName.Commit());
    EXPECT_EQ(Read(target), "through its name");

    platform::TemporaryOutputFile nowhere;
    // With the default folder setting a missing folder is not made, and the failure comes from
    // Create, not later from Commit.
    EXPECT_FALSE(nowhere.Create(folder + "/no-such-folder/x.dcm"));
    EXPECT_EQ(errno, ENOENT);
}

// A file whose folders are made only as it takes its name: given up, removed or refused, it leaves
// no folder and nothing else; placed, its folders are there, private to their owner. A name below a
// file is refused as the file is made.
TEST_P(TemporaryOutputFileTest, AFileWhoseFoldersAreMadeOnCommitMakesThemOnlyOnceItIsPlaced) {
    const std::string target = folder + "/series1/sub/IM0001.dcm";
    // Gives each case a fresh, written but uncommitted file. It uses EXPECT because ASSERT needs a
    // function that returns void; returning the file hands its ownership to the caller.
    const auto made = [&] {
        platform::TemporaryOutputFile file;
        EXPECT_TRUE(file.Create(target, platform::Durability::Durable, platform::TargetFolder::MadeOnCommit))
            << std::strerror(errno);
        Write(file.Fd(), "whole");
        EXPECT_FALSE(fs::exists(folder + "/series1"));
        return file;
    };
    const struct {
        const char* what;
        std::function<void(platform::TemporaryOutputFile&)> end;
    } givenUp[] = {
        {"removed", [](platform::TemporaryOutputFile& file) { file.Discard(); }},
        {"left by its owner",
         [](platform::TemporaryOutputFile& file) { platform::TemporaryOutputFile(std::move(file)); }},
        {"moved and then removed",
         [](platform::TemporaryOutputFile& file) {
             platform::TemporaryOutputFile moved = std::move(file);
             moved.Discard();
         }},
    };
    for (const auto& row : givenUp) {
        SCOPED_TRACE(row.what);
        platform::TemporaryOutputFile file = made();
        row.end(file);
        // The variable `file` is still in scope here, so the clean-up must come from row.end and
        // not from the destructor at the end of the loop body.
        EXPECT_TRUE(Names().empty());
    }

    platform::TemporaryOutputFile file = made();
    ASSERT_TRUE(file.Commit()) << std::strerror(errno);
    EXPECT_EQ(Read(target), "whole");
    EXPECT_EQ(Names(), std::set<std::string>{"series1"});
    for (const std::string& made : {folder + "/series1", folder + "/series1/sub"}) {
        struct stat info {};
        ASSERT_EQ(::lstat(made.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0700u) << made;
        // One entry each: series1 holds only sub, and sub holds only IM0001.dcm, so no temporary
        // is left at either level.
        EXPECT_EQ(std::distance(fs::directory_iterator(made), fs::directory_iterator()), 1) << made;
    }

    { std::ofstream(folder + "/a-file") << "not a folder"; }
    platform::TemporaryOutputFile below;
    EXPECT_FALSE(below.Create(folder + "/a-file/series1/IM0001.dcm", platform::Durability::Durable,
                              platform::TargetFolder::MadeOnCommit));
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(Read(folder + "/a-file"), "not a folder");
}

// A process killed while it writes: an unnamed file goes with it; a named one stays, recorded in the
// ledger of temporaries, and the clean-up of a later run removes it by that record.
TEST_P(TemporaryOutputFileTest, AKilledWriterLeavesNothingOrARecordedFile) {
    const std::string target = folder + "/killed.dcm";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        platform::TemporaryOutputFile file;
        // The child reports through its exit status; a failed ASSERT would return it into the test
        // runner as a second copy.
        if (!file.Create(target) || !platform::WriteAll(file.Fd(), "part", 4))
            ::_exit(1);
        ::_exit(0); // no destructor runs, as after a kill
    }
    int status = 0;
    // Once the child has been waited for, its descriptors are closed, so an unnamed file is
    // already gone when the folder is listed.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::set<std::string> names = Names();
    if (!GetParam()) {
        EXPECT_TRUE(names.empty());
        return;
    }
    ASSERT_EQ(names.size(), 1u);
    const std::string left = folder + "/" + *names.begin();
    EXPECT_NE(*names.begin(), "killed.dcm");
    struct stat info {};
    ASSERT_EQ(::lstat(left.c_str(), &info), 0);
    // A record is device, inode and path on one line, for instance "2049 77 /tmp/t/x". The closing
    // line feed keeps a longer path with the same beginning from matching.
    const std::string record = std::to_string(static_cast<unsigned long long>(info.st_dev)) + " " +
                               std::to_string(static_cast<unsigned long long>(info.st_ino)) + " " + left +
                               "\n";
    EXPECT_NE(Read(platform::TemporaryOutputFile::LedgerPath()).find(record), std::string::npos) << left;
    platform::TemporaryOutputFile::RemoveRecordedLeftovers({folder});
    EXPECT_TRUE(Names().empty());
}

// On a disk whose file syncs fail, a file that must be durable never takes its name (nor leaves
// anything); one made with no need of durability is not synced and is placed whole.
TEST_P(TemporaryOutputFileTest, OnlyADurableFileWaitsForItsSync) {
    // The destructor turns the fault off even when an ASSERT leaves the test early; otherwise
    // later tests would run with failing syncs.
    struct SyncsFail {
        SyncsFail() { platformtest::FailFileSyncs(EIO); }
        ~SyncsFail() { platformtest::FailFileSyncs(0); }
    } syncsFail;
    const struct {
        platform::Durability durability;
        bool placed;
    } cases[] = {{platform::Durability::Durable, false}, {platform::Durability::NotNeeded, true}};
    for (const auto& row : cases) {
        const bool durable = row.durability == platform::Durability::Durable;
        SCOPED_TRACE(durable ? "durable" : "no durability needed");
        const std::string target = folder + "/staged.dcm";
        platform::TemporaryOutputFile file;
        ASSERT_TRUE(file.Create(target, row.durability));
        Write(file.Fd(), "whole");
        EXPECT_FALSE(fs::exists(target));
        // A file moved to another owner keeps what it needs.
        platform::TemporaryOutputFile moved = std::move(file);
        EXPECT_EQ(moved.Commit(), row.placed);
        if (!row.placed) {
            EXPECT_EQ(errno, EIO);
        }
        // Checked while `moved` is still alive: a refused commit must itself have removed the
        // temporary.
        EXPECT_EQ(Names(), row.placed ? std::set<std::string>{"staged.dcm"} : std::set<std::string>{});
        if (row.placed) {
            EXPECT_EQ(Read(target), "whole");
        }
        // Removing a missing file is no error for fs::remove, so this serves the refused row as
        // well as the placed one.
        fs::remove(target);
    }
}

// The generator turns the parameter into the suffix of the test name, so a failure shows which
// kind of temporary was in use.
INSTANTIATE_TEST_SUITE_P(UnnamedOrNamed, TemporaryOutputFileTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Named" : "Unnamed"; });

} // namespace
