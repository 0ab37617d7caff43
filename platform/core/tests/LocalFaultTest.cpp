#include "platform/core/LocalFault.h"

#include "platform/core/Win32Error.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

// Each fault of the local disk in words, naming the folder (a full disk, a quota, a read-only file
// system) or the path (a permission); the same whether the caller kept errno or only the Win32 number.
TEST(LocalFault, EachFaultInWordsWithItsPlace) {
    struct Case {
        int err;
        std::string words;
    };
    const std::string file = "/no/such/folder/7.dcm";
    const Case cases[] = {
        {ENOSPC, "the disk holding /no/such/folder is full"},
        {EDQUOT, "the disk quota for /no/such/folder is used up"},
        {EROFS, "the file system holding /no/such/folder is read-only"},
        {EACCES, "permission denied: /no/such/folder/7.dcm"},
        {EPERM, "permission denied: /no/such/folder/7.dcm"},
        {ENOENT, ""},
        {ECONNRESET, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        EXPECT_EQ(platform::DescribeErrnoFault(c.err, file), c.words);
    }
    EXPECT_EQ(platform::DescribeCodeFault(platform::Win32ErrorFromErrno(ENOSPC), file), cases[0].words);
    EXPECT_EQ(platform::DescribeCodeFault(platform::Win32ErrorFromErrno(EACCES), file), cases[3].words);
    // A folder names itself; the root stays "/".
    EXPECT_EQ(platform::DescribeErrnoFault(ENOSPC, "/tmp/"), "the disk holding /tmp is full");
    EXPECT_EQ(platform::DescribeErrnoFault(ENOSPC, "/x"), "the disk holding / is full");
    // Network and server errors are no local faults: they are retried.
    EXPECT_FALSE(platform::IsLocalFault(platform::kErrorTimeout));
    EXPECT_FALSE(platform::IsLocalFault(0x80040000u + 10054u));
    EXPECT_TRUE(platform::IsLocalFault(platform::kErrorDiskFull));
}

// Every system error a user can meet reads in words with the path it concerns, never as a number:
// the local faults as above, the limits of open files with the limit and what to raise.
TEST(LocalFault, EverySystemErrorInWordsWithItsPath) {
    struct rlimit limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const std::string file = "/no/such/folder/7.dcm";
    const struct {
        int err;
        std::vector<std::string> words;
    } cases[] = {
        {ENOSPC, {"the disk holding /no/such/folder is full"}},
        {EACCES, {"permission denied: /no/such/folder/7.dcm"}},
        {EMFILE,
         {"too many open files (this program may hold " + std::to_string(limit.rlim_cur) + ")",
          "raise the hard limit of open files", "LimitNOFILE=", "while opening /no/such/folder/7.dcm"}},
        {ENFILE,
         {"too many open files on this machine", "fs.file-max", "while opening /no/such/folder/7.dcm"}},
        {ENOENT, {"No such file or directory: /no/such/folder/7.dcm"}},
        {ENOTDIR, {"Not a directory: /no/such/folder/7.dcm"}},
        {EIO, {"Input/output error: /no/such/folder/7.dcm"}},
        {0, {"Input/output error: /no/such/folder/7.dcm"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        const std::string text = platform::DescribeSystemFault(c.err, file);
        for (const std::string& words : c.words)
            EXPECT_NE(text.find(words), std::string::npos) << text;
        EXPECT_EQ(text.find("Code"), std::string::npos) << text;
    }
    EXPECT_EQ(platform::DescribeOpenFileLimit(ENOENT), "");
}

} // namespace
