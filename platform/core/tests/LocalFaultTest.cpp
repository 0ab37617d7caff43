#include "platform/core/LocalFault.h"

#include "platform/core/Win32Error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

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

} // namespace
