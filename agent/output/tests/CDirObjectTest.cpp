/*
 * Builds small folder trees on disk and checks how CDirObject and CFileObject read, measure and
 * copy them. The fixture gives each test its own scratch folder and deletes it afterwards, so
 * every test first writes its files and only then constructs the objects that look at them.
 * Expected sizes are sector-rounded totals, while the copy test compares real byte counts in the
 * staging folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "output/CDirObject.h"
#include "output/CFileObject.h"
#include "platform/disc/DiscMastering.h"
#include "tools/testsupport/ScopedPermissionChecks.h"

namespace fs = std::filesystem;

namespace {

class CDirObjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep test processes running at the same time out of each
        // other's folders.
        m_dir = fs::temp_directory_path() / ("disc-tree-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears leftovers of an aborted run that had the same process id, which would otherwise
        // add entries to the counts.
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }
    void Write(const fs::path& relative, size_t bytes) {
        fs::create_directories((m_dir / relative).parent_path());
        // The temporary stream closes at the end of the statement, so the bytes are on disk before
        // a caller measures the file. Writing the same name again replaces the old content.
        std::ofstream(m_dir / relative, std::ios::binary) << std::string(bytes, 'x');
    }
    fs::path m_dir;
};

} // namespace

TEST_F(CDirObjectTest, SizesRoundUpToWholeSectorsPlusOne) {
    struct Case {
        size_t bytes;
        uint64_t size;
    };
    // A non-empty file takes bytes / 2048 + 1 sectors: 2047 gives 0 + 1, so 2048, but an exact
    // 2048 gives 1 + 1, so 4096. An empty file stays at 0.
    for (const Case& c : {Case{0, 0}, Case{1, 2048}, Case{2047, 2048}, Case{2048, 4096}, Case{2049, 4096}}) {
        Write("f.bin", c.bytes);
        CFileObject file((m_dir / "f.bin").string(), nullptr, m_dir.string());
        EXPECT_EQ(c.size, file.GetSize()) << c.bytes;
    }
    // A file that does not exist counts as 0, the same as an empty one.
    CFileObject missing((m_dir / "none").string(), nullptr, m_dir.string());
    EXPECT_EQ(0u, missing.GetSize());
}

TEST_F(CDirObjectTest, FolderReadsItsSubtreeAndSumsItsSizes) {
    Write("top/a", 1);
    Write("top/b", 2048);
    Write("top/c", 2049);
    fs::create_directories(m_dir / "top" / "empty");
    Write("top/sub/.hidden", 10);
    CDirObject folder(nullptr, (m_dir / "top").string(), m_dir.string());
    EXPECT_EQ("top", folder.GetName());
    ASSERT_EQ(2u, folder.Directories.size());
    EXPECT_EQ(3u, folder.Files.size());
    // The last 2048 is the hidden file in sub, so dot files and nested folders count; the empty
    // folder adds nothing.
    EXPECT_EQ(2048u + 4096u + 4096u + 2048u, folder.GetSize());
    CDirObject hiddenOnly(nullptr, (m_dir / "top" / "sub").string(), m_dir.string());
    EXPECT_EQ(1u, hiddenOnly.Files.size());
    CDirObject unreadable(nullptr, (m_dir / "absent").string(), m_dir.string());
    EXPECT_TRUE(unreadable.Files.empty());
    EXPECT_TRUE(unreadable.Directories.empty());
    CFileObject noSeparator("plainname", nullptr, "");
    EXPECT_EQ("plainname", noSeparator.GetName());
}

// A link to the folder itself is left out of the tree: the scan ends and each folder is in it once.
TEST_F(CDirObjectTest, LinkBackIntoTheTreeIsLeftOut) {
    Write("top/sub/a", 1);
    // The target "." resolves against the link's own folder, so self points back to sub and
    // following it would never end.
    fs::create_directory_symlink(".", m_dir / "top" / "sub" / "self");
    CDirObject folder(nullptr, (m_dir / "top").string(), m_dir.string());
    ASSERT_EQ(1u, folder.Directories.size());
    EXPECT_TRUE(folder.Directories[0]->Directories.empty());
    EXPECT_EQ(1u, folder.Directories[0]->Files.size());
    EXPECT_EQ(2048u, folder.GetSize());
}

TEST_F(CDirObjectTest, CopyToStorageMirrorsTheTreeAndReportsUnreadableFiles) {
    Write("top/a", 3);
    Write("top/sub/b", 5000);
    CDirObject folder(nullptr, (m_dir / "top").string(), m_dir.string());
    {
        std::unique_ptr<platform::disc::StagingStorage> staging;
        ASSERT_EQ(platform::disc::kOk,
                  platform::disc::StagingStorage::CreateRoot((m_dir / "stage").string(), true, staging));
        ASSERT_TRUE(folder.CopyToStorage(*staging, nullptr));
        EXPECT_EQ(3u, fs::file_size(m_dir / "stage" / "top" / "a"));
        // The copy keeps the true length of 5000, not the 6144 that the sector rounding would
        // give.
        EXPECT_EQ(5000u, fs::file_size(m_dir / "stage" / "top" / "sub" / "b"));
    }
    EXPECT_FALSE(fs::exists(m_dir / "stage")); // removed on release

    // An unreadable file fails the copy, also for root (as CI runs the tests).
    fs::permissions(m_dir / "top" / "a", fs::perms::none);
    {
        testsupport::ScopedPermissionChecks checks;
        ASSERT_TRUE(checks.Active()) << checks.Why();
        std::unique_ptr<platform::disc::StagingStorage> staging;
        ASSERT_EQ(platform::disc::kOk,
                  platform::disc::StagingStorage::CreateRoot((m_dir / "stage").string(), true, staging));
        EXPECT_FALSE(folder.CopyToStorage(*staging, nullptr));
    }
    fs::permissions(m_dir / "top" / "a", fs::perms::owner_all);
}
