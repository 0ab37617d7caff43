/*
 * Checks file writing, temporary files and path canonicalization against real files in a
 * TempFolder made for each test that needs one. Results are read back through testsupport or stat,
 * not through the functions under test.
 */
#include "platform/tarvo/Files.h"

#include "tools/testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace platform::tarvo;

TEST(TarvoFilesTest, WriteReplacesTheFileButNeverFollowsALink) {
    testsupport::TempFolder folder("tarvo-files");
    ASSERT_EQ(as_file_write(folder / "port", "50000", 0644), 0);
    // The shorter second text shows that the old content is replaced: leftovers of "50000" would
    // make it "70000".
    ASSERT_EQ(as_file_write(folder / "port", "7", 0644), 0);
    EXPECT_EQ(testsupport::ReadText(folder / "port"), "7");

    testsupport::WriteText(folder / "victim", "keep");
    ASSERT_EQ(::symlink((folder / "victim").c_str(), (folder / "link").c_str()), 0);
    // The write must fail and also leave the link's target unchanged, so both are checked.
    EXPECT_NE(as_file_write(folder / "link", "over", 0644), 0);
    EXPECT_EQ(testsupport::ReadText(folder / "victim"), "keep");
}

TEST(TarvoFilesTest, TemporaryFilesArePrivateAndUnique) {
    testsupport::TempFolder folder("tarvo-files");
    const auto first = as_file_write_temp(folder.path(), "list-", ".tmp", "a\n");
    const auto second = as_file_write_temp(folder.path(), "list-", ".tmp", "b\n");
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(testsupport::ReadText(*first), "a\n");
    // rfind gives the last ".tmp", which must start four characters before the end, so the unique
    // part comes before the suffix.
    EXPECT_EQ(first->rfind(".tmp"), first->size() - 4);
    struct stat info {};
    ASSERT_EQ(::stat(first->c_str(), &info), 0);
    // 0600 lets only the owner read and write.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(as_file_remove(*first), 0);
    // The second removal must report an error, which also shows that the first one really deleted
    // the file.
    EXPECT_NE(as_file_remove(*first), 0);
    EXPECT_FALSE(as_file_write_temp(folder / "missing", "list-", ".tmp", "x").has_value());
}

TEST(TarvoFilesTest, CanonicalPaths) {
    // The cases cover doubled and trailing slashes, "." and "..". An absolute path cannot climb
    // above "/", while a relative one keeps the ".." it cannot resolve: "a/../../b" uses up "a"
    // and leaves "../b".
    const std::pair<const char*, const char*> cases[] = {
        {"/opt//tarvo/bin/../var/run/tarvo/x", "/opt/tarvo/var/run/tarvo/x"},
        {"/a/./b/", "/a/b"},
        {"/../x", "/x"},
        {"a/../../b", "../b"},
        {"", "."},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(as_path_canonicalize(in), out) << in;
}

} // namespace
