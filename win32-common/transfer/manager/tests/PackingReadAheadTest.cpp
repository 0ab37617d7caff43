// The packing's read-ahead: files come back whole with their MD5 in packing order, and whatever
// it cannot or should not hold (too large, unreadable, taken before, not the file asked for) is
// left to the packing to read itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "transfer/blocks/FileMD5.h"
#include "transfer/manager/BlockDigest.h"
#include "transfer/manager/PackingReadAhead.h"

namespace fs = std::filesystem;

namespace {

class PackingReadAheadTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("perovex-read-ahead-" + std::to_string(::getpid()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    std::string File(const std::string& name, const std::string& bytes) {
        const std::string path = (m_dir / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    fs::path m_dir;
};

TEST_F(PackingReadAheadTest, FilesComeBackWholeInOrderAndTheRestIsLeftToThePacking) {
    const size_t budget = 80000; // files above 10000 bytes are not held
    std::vector<std::string> contents;
    std::vector<std::string> paths;
    for (int i = 0; i < 12; ++i) {
        contents.push_back(std::string(static_cast<size_t>(1000 + i * 500), static_cast<char>('a' + i)));
        paths.push_back(File("f" + std::to_string(i), contents.back()));
    }
    contents[3] = std::string(20000, 'L'); // too large to hold
    paths[3] = File("large", contents[3]);
    paths[5] = (m_dir / "missing").string(); // cannot be read
    contents.push_back("");
    paths.push_back(File("empty", ""));

    PackingReadAhead readAhead(paths, 3, budget);
    for (size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(i);
        if (i == 7)
            continue; // never packed from here (as a file cut into parts is not)
        const auto file = readAhead.Take(i, paths[i]);
        if (i == 3 || i == 5) {
            EXPECT_FALSE(file);
            continue;
        }
        ASSERT_TRUE(file);
        EXPECT_EQ(std::string(file->bytes.begin(), file->bytes.end()), contents[i]);
        EXPECT_EQ(file->md5, ComputeBufferMD5(contents[i].data(), contents[i].size()));
        // Taken once: a retry of the same file reads it again itself.
        EXPECT_FALSE(readAhead.Take(i, paths[i]));
    }
    EXPECT_FALSE(readAhead.Take(7, paths[7])) << "passed over before";
}

TEST_F(PackingReadAheadTest, AFileOtherThanTheOneAtItsPlaceIsNotHandedOut) {
    const std::string a = File("a", "first");
    const std::string b = File("b", "second");
    PackingReadAhead readAhead({a, b}, 1, 1 << 20);
    EXPECT_FALSE(readAhead.Take(0, b));
    const auto file = readAhead.Take(1, b);
    ASSERT_TRUE(file);
    EXPECT_EQ(std::string(file->bytes.begin(), file->bytes.end()), "second");
}

TEST_F(PackingReadAheadTest, EndsWithoutWaitingForFilesNeverTaken) {
    std::vector<std::string> paths;
    for (int i = 0; i < 50; ++i)
        paths.push_back(File("f" + std::to_string(i), std::string(4000, 'x')));
    // Budget for a few files only: the workers wait for room when the read-ahead goes.
    auto readAhead = std::make_unique<PackingReadAhead>(paths, 4, 40000);
    ASSERT_TRUE(readAhead->Take(0, paths[0]));
    readAhead.reset();
}

TEST_F(PackingReadAheadTest, StorageOfTakenFilesServesLaterOnesWithTheirOwnBytesOnly) {
    // Sizes that fall and rise, large ones (whose storage is kept for later files) among small
    // ones: later files are read into the storage of earlier, larger ones, and each comes back
    // exactly, nothing of an earlier file's bytes with it.
    const size_t sizes[] = {300000, 200, 300000, 320000, 1, 0, 140000, 4096, 330000, 17, 131072, 290000};
    std::vector<std::string> contents;
    std::vector<std::string> paths;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        contents.push_back(std::string(sizes[i], static_cast<char>('A' + i)));
        paths.push_back(File("s" + std::to_string(i), contents.back()));
    }
    // Room for about two large files: the workers read while earlier files are dropped.
    auto readAhead = std::make_unique<PackingReadAhead>(paths, 2, 8 * 340000);
    std::unique_ptr<PackingReadAhead::File> kept;
    for (size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(i);
        auto file = readAhead->Take(i, paths[i]);
        ASSERT_TRUE(file);
        EXPECT_EQ(std::string(file->bytes.begin(), file->bytes.end()), contents[i]);
        if (i == 3)
            kept = std::make_unique<PackingReadAhead::File>(std::move(*file)); // outlives the read-ahead
    }
    readAhead.reset();
    ASSERT_TRUE(kept);
    EXPECT_EQ(std::string(kept->bytes.begin(), kept->bytes.end()), contents[3]);
    kept.reset(); // its storage goes back to spares no read-ahead uses any longer
}

TEST(PackingReadAheadWorkers, EachDigestPassTakesAQuarterOfTheCoresWithinOneAndFour) {
    const std::pair<unsigned, int> cases[] = {{0, 1}, {1, 1}, {4, 1}, {8, 2}, {12, 3}, {16, 4}, {64, 4}};
    for (const auto& [cores, workers] : cases) {
        EXPECT_EQ(PackingReadAhead::WorkersFor(cores), workers) << cores;
        EXPECT_EQ(BlockDigest::WorkersFor(cores), workers) << cores;
    }
}

} // namespace
