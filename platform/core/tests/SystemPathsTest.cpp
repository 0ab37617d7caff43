#include "platform/core/SystemPaths.h"
#include "platform/core/Win32Error.h"
#include "platform/core/tests/DiskFaults.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>

namespace {

TEST(SafeRelativePath, KeepsNamesInsideTheirFolder) {
    struct Case {
        std::string name;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"a.dcm", "a.dcm"},
        {"study\\series\\img1.dcm", "study/series/img1.dcm"},
        {"./x//y/", "x/y"},
        {"..\\..\\x", std::nullopt},
        {"a/../../b", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {"\\\\server\\share", std::nullopt},
        {"C:\\Windows", std::nullopt},
        {"", std::nullopt},
        {"./.", std::nullopt},
        {"..", std::nullopt},
        {"a..b/c", "a..b/c"},
        {std::string(NAME_MAX, 'n') + "/x", std::string(NAME_MAX, 'n') + "/x"},
        {std::string(NAME_MAX + 1, 'n') + "\\x.dcm", std::nullopt},
        {"x/" + std::string(NAME_MAX + 1, 'n'), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::SafeRelativePath(c.name), c.expected) << c.name;
    EXPECT_EQ(platform::SafeRelativePath(std::string("a\0b", 3)), std::nullopt);
}

TEST(IsSafeNameComponent, AcceptsOnlyPlainNames) {
    EXPECT_TRUE(platform::IsSafeNameComponent("TX-1234_ab.7"));
    for (const char* bad : {"", ".", "..", "a/b", "a\\b", "a b", "x;rm", "\xc3\xa9"})
        EXPECT_FALSE(platform::IsSafeNameComponent(bad)) << bad;
}

// The two readings of "the folder of a path": the folder that holds it, and its written folder part
// that a name may be appended to.
TEST(FolderOfAPath, ParentFolderAndFolderPartReadEveryShape) {
    const struct {
        const char* path;
        const char* parent;
        const char* part;
    } cases[] = {
        {"/tmp/a/b.dcm", "/tmp/a", "/tmp/a/"},
        {"/b.dcm", "/", "/"},
        {"b.dcm", ".", ""},
        {"a/b/", "a/b", "a/b/"},
        {"", ".", ""},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(platform::ParentFolder(row.path), row.parent) << row.path;
        EXPECT_EQ(platform::FolderPartWithSlash(row.path), row.part) << row.path;
    }
}

TEST(JoinPath, PutsExactlyOneSlashBetween) {
    EXPECT_EQ(platform::JoinPath("/tmp/", "/a/b"), "/tmp/a/b");
    EXPECT_EQ(platform::JoinPath("/tmp", "a"), "/tmp/a");
    EXPECT_EQ(platform::JoinPath("/tmp", ""), "/tmp");
}

TEST(Win32Error, MapsErrnoOntoTheNumbersCallersTest) {
    EXPECT_EQ(platform::Win32ErrorFromErrno(ENOENT), 2u);
    EXPECT_EQ(platform::Win32ErrorFromErrno(EEXIST), 183u);
    EXPECT_EQ(platform::Win32ErrorFromErrno(ENOSPC), 112u);
    EXPECT_EQ(platform::Win32ErrorFromErrno(EACCES), 5u);
    platform::SetLastErrorFromErrno(ENOENT);
    EXPECT_EQ(platform::GetLastError(), 2u);
}

TEST(PrivateFolder, IsTheUsersAloneAndNeverALink) {
    char pattern[] = "/tmp/private-folder-test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string base = pattern;
    const std::string folder = platform::PrivateFolderIn(base + "/");
    EXPECT_EQ(folder, base + "/perovex-" + std::to_string(::getuid()));
    struct stat info {};
    // Made 0700; made again it stays; one opened to others is narrowed.
    ASSERT_EQ(platform::MakePrivateFolder(folder), 0);
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    EXPECT_EQ(platform::MakePrivateFolder(folder), 0);
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // A link planted in its place, even to a folder, is refused; so is a file.
    const std::string link = base + "/link";
    ASSERT_EQ(::symlink(folder.c_str(), link.c_str()), 0);
    EXPECT_EQ(platform::MakePrivateFolder(link), ENOTDIR);
    const std::string file = base + "/file";
    ::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0600));
    EXPECT_EQ(platform::MakePrivateFolder(file), ENOTDIR);
    std::filesystem::remove_all(base);
}

// The folder of the private work files follows the program's setting, else $TMPDIR.
TEST(TempFolder, PrivateWorkFilesFollowTheSettingElseTmpdir) {
    platform::UseTempFolderForPrivateFiles("/var/tmp/setting/");
    EXPECT_EQ(platform::TempFolderForPrivateFiles(), "/var/tmp/setting");
    EXPECT_EQ(platform::PrivateWorkFolder(), platform::PrivateFolderIn("/var/tmp/setting"));
    platform::UseTempFolderForPrivateFiles("");
    EXPECT_EQ(platform::TempFolderForPrivateFiles(), platform::TempFolder());
}

// A new folder whose name cannot be made durable in its parent (the parent's sync fails) is a
// failure of MakeFolders, at every depth.
TEST(MakeFolders, AParentThatCannotBeSyncedFailsTheMaking) {
    char pattern[] = "/tmp/make-folders-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string base = pattern;
    for (const std::string& path : {base + "/one", base + "/two/three/four"}) {
        SCOPED_TRACE(path);
        platformtest::FailFolderSyncs(EIO);
        EXPECT_EQ(platform::MakeFolders(path, 0700), EIO);
        platformtest::FailFolderSyncs(0);
        EXPECT_EQ(platform::MakeFolders(path, 0700), 0);
    }
    std::filesystem::remove_all(base);
}

TEST(TempFolder, FollowsTmpdir) {
    const char* old = std::getenv("TMPDIR");
    std::string saved = old ? old : "";
    setenv("TMPDIR", "/var/tmp/", 1);
    EXPECT_EQ(platform::TempFolder(), "/var/tmp");
    if (old)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

} // namespace

namespace {

// The first line a command writes.
std::string FirstLineOf(const char* command) {
    std::string line;
    if (FILE* pipe = ::popen(command, "r")) {
        char buffer[512] = {};
        if (std::fgets(buffer, sizeof buffer, pipe))
            line = buffer;
        ::pclose(pipe);
    }
    while (!line.empty() && line.back() == '\n')
        line.pop_back();
    return line;
}

TEST(SystemNames, LoginAndOperatingSystemAsTheSystemToolsGiveThem) {
    EXPECT_EQ(platform::LoginName(), FirstLineOf("id -un"));
    EXPECT_EQ(platform::OperatingSystemName(),
              FirstLineOf(". /etc/os-release && printf '%s\\n' \"$PRETTY_NAME\""));
    EXPECT_FALSE(platform::OperatingSystemName().empty());
}

} // namespace
