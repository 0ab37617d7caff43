/*
 * Covers the system helpers: error texts, access names, output path clean-up, and creating,
 * opening, closing and deleting files and folders. Pure text functions are checked with tables of
 * cases. The file tests work in a temp folder and compare three results of one call: what it
 * returns, the last error it leaves, and the lines it logs to a memory appender. The retry tests
 * replace the platform clock, so the waits between attempts are measured and triggered on test
 * time.
 */
#include "DovrelBase/cpp/SysUtil.h"
#include "DovrelBase/cpp/FileHandle.h"

#include "DovrelBase/cpp/tests/BaseTestSupport.h"

#include "platform/core/Clock.h"
#include "platform/core/Win32Error.h"
#include "tools/testsupport/HookClock.h"

#include <filesystem>
#include <functional>
#include <unistd.h>

namespace {

using testsupport::ReadText;

using basetest::MemoryAppender;
namespace fs = std::filesystem;

TEST(ErrorTextTest, CodesAreShownWithTheirDescription) {
    // A row names the function as well as the code, because the same code reads differently by
    // source: 2 is a missing file for GetErrorText but a missing key for GetRegistryErrorText, and
    // 32 has a text in the first and just its number in the second.
    struct Case {
        std::function<std::string(uint32_t)> text;
        // Two ranges carry an offset. Socket errors are added to 0x80040000, so 10061 (0x274d)
        // becomes 0x8004274d. HTTP statuses are added to 70000, so 503 becomes 70503, or 0x11367.
        // A status without a known phrase, such as 599, is given by number.
        uint32_t code;
        const char* expected;
    } cases[] = {
        {SysUtil::GetErrorText, 1400, "<1400><0x00000578> - ERROR_INVALID_WINDOW_HANDLE"},
        {SysUtil::GetErrorText, 0, "<0><0x00000000> - ERROR_SUCCESS - The operation completed successfully"},
        {SysUtil::GetErrorText, 2,
         "<2><0x00000002> - ERROR_FILE_NOT_FOUND - The system cannot find the file specified."},
        {SysUtil::GetErrorText, 32,
         "<32><0x00000020> - ERROR_SHARING_VIOLATION - The process cannot access the file because it is "
         "being used "
         "by another process."},
        {SysUtil::GetErrorText, 99999, "Error <99999><0x0001869f>"},
        {SysUtil::GetRegistryErrorText, 2,
         "<2><0x00000002> - ERROR_FILE_NOT_FOUND - The system cannot find the specified key."},
        {SysUtil::GetRegistryErrorText, 234, "<234><0x000000ea> - ERROR_MORE_DATA - Data buffer too small."},
        {SysUtil::GetRegistryErrorText, 32, "Error <32><0x00000020>"},
        {SysUtil::GetRegistryErrorText, 1400, "Error <1400><0x00000578>"},
        {SysUtil::GetRegistryErrorText, 5, "<5><0x00000005> - ERROR_ACCESS_DENIED - Access is denied."},
        {SysUtil::GetSocketErrorText, 0x80040000 + 10061, "<0x8004274d><Connection refused>"},
        {SysUtil::GetSocketErrorText, 0x80040000 + 11001, "<0x80042af9><Host not found>"},
        // A socket-kit result reads the same wherever it is shown.
        {SysUtil::GetErrorText, 0x80040000 + 10061, "<0x8004274d><Connection refused>"},
        {SysUtil::DescribeResult, 0x80040000 + 10061, "Connection refused"},
        {SysUtil::DescribeResult, 70401, "the server answered 401 (Unauthorized)"},
        {SysUtil::DescribeResult, 70503, "the server answered 503 (Service Unavailable)"},
        {SysUtil::DescribeResult, 70302, "the server answered 302 (Found)"},
        {SysUtil::DescribeResult, 70599, "the server answered with HTTP status 599"},
        // A status reads in words in the log lines too, never as a bare code.
        {SysUtil::GetErrorText, 70503, "<70503><0x00011367> - the server answered 503 (Service Unavailable)"},
        {SysUtil::GetErrorText, 70999, "<70999><0x00011557> - the server answered with HTTP status 999"},
        {SysUtil::DescribeResult, 3, "The system cannot find the path specified."},
        {SysUtil::DescribeResult, 1400, "ERROR_INVALID_WINDOW_HANDLE"},
        {SysUtil::DescribeResult, 99999, "error 99999"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.text(c.code), c.expected);
    // Compared as C strings, since EXPECT_EQ on two char pointers would compare addresses.
    EXPECT_STREQ(SysUtil::BoolToText(true), "true");
    EXPECT_STREQ(SysUtil::BoolToText(false), "false");
}

TEST(AccessTextTest, NamesTheBitsInOrder) {
    // 0xC0000000 is 0x80000000 for reading plus 0x40000000 for writing. The names follow from the
    // highest bit down.
    EXPECT_EQ(FileHandle::GetAccessText(0xC0000000), "GENERIC_READ | GENERIC_WRITE");
    EXPECT_EQ(FileHandle::GetAccessText(0xF0000000),
              "GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL");
    EXPECT_EQ(FileHandle::GetAccessText(0x20000000), "GENERIC_EXECUTE");
    // A bit outside the four generic ones adds no text, so the result can be empty although the
    // mask is not zero.
    EXPECT_EQ(FileHandle::GetAccessText(0x1), "");
}

TEST(NormalizeOutputDirectoryTest, EndsInOneSeparatorWithoutBlanksBeforeOne) {
    struct Case {
        const char* path;
        const char* result;
        // Counts rounds, not blanks. A round removes one blank before each separator, so two
        // blanks in one place take two rounds, while "/a /b /c " loses three in a single one, the
        // last of them standing before the added separator. Surplus separators at the end are
        // dropped without a warning.
        size_t warnings;
    } cases[] = {
        {"/data/out", "/data/out/", 0},
        {"/data/out//", "/data/out/", 0},
        {"/data/study  /x", "/data/study/x/", 2}, // one blank per round, each round warns
        {"/a /b /c ", "/a/b/c/", 1},
        {"", "/", 0},
    };
    for (const Case& c : cases) {
        MemoryAppender* lines = nullptr;
        // A new log per row, so the number of lines belongs to this path alone.
        auto log = basetest::MakeMemoryLog(lines);
        EXPECT_EQ(SysUtil::NormalizeOutputDirectory(log.get(), "Test::Where", c.path), c.result) << c.path;
        EXPECT_EQ(lines->Lines().size(), c.warnings) << c.path;
        // A search with rfind limited to position 0 succeeds only if the line starts with this
        // text.
        for (const std::string& line : lines->Lines())
            EXPECT_EQ(line.rfind("warning | Test::Where - output directory contains an invalid path <", 0),
                      0u);
    }
}

class SysUtilFileTest : public basetest::TempFolderTest {
protected:
    void SetUp() override {
        // The base class goes first because it provides the temp folder that the tests build their
        // paths on.
        TempFolderTest::SetUp();
        m_log = basetest::MakeMemoryLog(m_lines);
    }
    // Set by MakeMemoryLog to the appender behind m_log, which lets the tests read back what was
    // logged.
    MemoryAppender* m_lines = nullptr;
    std::unique_ptr<CLog> m_log;
};

TEST_F(SysUtilFileTest, TempPathAndDirectories) {
    EXPECT_EQ(SysUtil::GetTempPath(), m_temp);
    std::string nested = TempFile("a/b/c");
    EXPECT_TRUE(SysUtil::CreateDirectory(m_log.get(), "W", nested));
    EXPECT_TRUE(fs::is_directory(nested));
    EXPECT_TRUE(SysUtil::CreateDirectory(m_log.get(), "W", nested)); // exists: success, nothing logged
    EXPECT_TRUE(m_lines->Lines().empty());
    std::ofstream(TempFile("plain")) << "x";
    // "plain" is a regular file, so nothing can be created below it.
    EXPECT_FALSE(SysUtil::CreateDirectory(m_log.get(), "W", TempFile("plain/sub")));
    EXPECT_TRUE(
        m_lines->Contains("error   | W - While creating directory <" + TempFile("plain/sub") + "> - error "));
}

// A folder that cannot be made: the system's result as the code (also left as the last error), the
// cause in words, and both in the one error line; a made or existing folder is a success with neither.
TEST_F(SysUtilFileTest, AFolderThatCannotBeMadeGivesTheSystemsResultAndItsCause) {
    std::ofstream(TempFile("plain")) << "x";
    fs::create_directories(TempFile("there"));
    struct Case {
        std::string path;
        uint32_t code; // 0: made, or there already
        // Names the path component that is in the way, not the folder asked for: for
        // "plain/sub/deeper" the text speaks of "plain". An empty path has no such component and
        // gets the general text.
        std::string words;
    };
    const Case cases[] = {
        {TempFile("new/nested"), 0, ""},
        {TempFile("there"), 0, ""},
        {TempFile("plain/sub/deeper"), platform::kErrorPathNotFound,
         TempFile("plain") + " is not a directory"},
        {TempFile("plain"), platform::kErrorPathNotFound, TempFile("plain") + " is not a directory"},
        {"", platform::kErrorFileNotFound, "No such file or directory"},
    };
    for (const Case& c : cases) {
        // The log is shared by the rows, so a silent success shows as an unchanged count and not
        // as an empty log.
        const size_t linesBefore = m_lines->Lines().size();
        // Clears what the previous row left behind, so that the value read after the call was
        // produced by this row.
        platform::SetLastError(0);
        const Outcome created = SysUtil::CreateDirectory(m_log.get(), "W", c.path);
        EXPECT_EQ(created.IsOk(), c.code == 0) << c.path;
        EXPECT_EQ(created.Code(), c.code) << c.path;
        EXPECT_EQ(created.Words(), c.words) << c.path;
        EXPECT_EQ(platform::GetLastError(), c.code) << c.path;
        if (c.code == 0) {
            EXPECT_TRUE(fs::is_directory(c.path)) << c.path;
            EXPECT_EQ(m_lines->Lines().size(), linesBefore) << c.path;
        } else {
            EXPECT_TRUE(m_lines->Contains("error   | W - While creating directory <" + c.path + "> - error " +
                                          SysUtil::GetErrorText(c.code) + ": " + c.words))
                << c.path;
        }
    }
}

TEST_F(SysUtilFileTest, CreateFileFollowsTheCreationDisposition) {
    using namespace FileHandle;
    const std::string existing = TempFile("existing");
    struct Case {
        const char* what;
        std::string path;
        uint32_t access, disposition;
        bool opens;
        // Also checked when the open succeeds: opening or replacing a file that was already there
        // leaves ERROR_ALREADY_EXISTS, and creating a new one leaves 0. A non-zero last error
        // alone is therefore no sign of failure.
        uint32_t lastError;
        // True for a single row: opening an existing file for writing with open-always is logged
        // even when verbose is off. The failed opens in this table stay silent.
        bool logsWithoutVerbose;
    } cases[] = {
        {"create new on existing", existing, kGenericWrite, kCreateNew, false, platform::kErrorFileExists,
         false},
        {"create new", TempFile("new1"), kGenericWrite, kCreateNew, true, 0, false},
        {"create always on existing", existing, kGenericWrite, kCreateAlways, true,
         platform::kErrorAlreadyExists, false},
        {"open existing on missing", TempFile("missing"), kGenericRead, kOpenExisting, false,
         platform::kErrorFileNotFound, false},
        {"open always for reading", existing, kGenericRead, kOpenAlways, true, platform::kErrorAlreadyExists,
         false},
        {"open always for writing", existing, kGenericWrite, kOpenAlways, true, platform::kErrorAlreadyExists,
         true},
        {"missing folder", TempFile("no/such/file"), kGenericWrite, kCreateAlways, false,
         platform::kErrorPathNotFound, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Written again for each row, because the create-always row empties the file and later
        // rows need it to exist. The temporary stream closes at the end of the statement, before
        // CreateFile opens the path.
        std::ofstream(existing) << "content";
        MemoryAppender* lines = nullptr;
        auto log = basetest::MakeMemoryLog(lines);
        Handle handle = CreateFile(log.get(), false, c.path, c.access, kShareRead, nullptr, c.disposition,
                                   kAttributeNormal, kInvalidHandle, "Test::Open");
        // Read directly after the open, since the later close could change the last error.
        EXPECT_EQ(platform::GetLastError(), c.lastError);
        EXPECT_EQ(handle != kInvalidHandle, c.opens);
        EXPECT_EQ(!lines->Lines().empty(), c.logsWithoutVerbose);
        if (c.opens) {
            EXPECT_EQ(CloseHandle(handle, log.get(), "Test::Open", false, c.path), kInvalidHandle);
        }
    }
    // The last row opened a different path, so the text is still there and the size of 0 measured
    // below must come from the create-always open.
    EXPECT_EQ(ReadText(existing), "content");

    MemoryAppender* lines = nullptr;
    auto log = basetest::MakeMemoryLog(lines);
    // Verbose this time, so the open and its result are logged with the access names spelled out.
    Handle handle = CreateFile(log.get(), true, existing, kGenericRead | kGenericWrite, 0, nullptr,
                               kCreateAlways, kAttributeNormal, kInvalidHandle, "Test::Open");
    ASSERT_NE(handle, kInvalidHandle);
    EXPECT_EQ(SysUtil::GetWinFileSize(handle), 0u); // truncated
    uint32_t written = 0;
    EXPECT_TRUE(WriteFile(handle, "12345", 5, &written));
    // The size is taken while the file is still open and already includes the five bytes just
    // written.
    EXPECT_EQ(SysUtil::GetWinFileSize(handle), 5u);
    EXPECT_EQ(SysUtil::GetFileNameFromHandle(handle), existing);
    EXPECT_EQ(CloseFileHandle(handle, log.get(), "Test::Close"), kInvalidHandle);
    EXPECT_TRUE(lines->Contains("info    | Test::Open - FileHandle::calling CreateFile for <" + existing +
                                "><GENERIC_READ | GENERIC_WRITE><"));
    // The file was opened, yet error 183 (0xb7) is logged: it tells that the file had existed
    // before.
    EXPECT_TRUE(lines->Contains("> error <183><0x000000b7> - ERROR_ALREADY_EXISTS"));
    EXPECT_TRUE(lines->Contains("info    | Test::Close - FileHandle::calling CloseHandle for file <" +
                                existing + ">"));

    // Closing the same handle a second time is reported in the log.
    CloseHandle(handle, log.get(), "Test::Again", false, existing); // already closed
    EXPECT_TRUE(lines->Contains("Test::Again - FileHandle::CloseHandle failed for handle"));
}

TEST_F(SysUtilFileTest, DeleteFileLogsTheOutcome) {
    std::ofstream(TempFile("gone")) << "x";
    EXPECT_TRUE(SysUtil::DeleteFile(m_log.get(), "W", "Cleanup", TempFile("gone"), false));
    EXPECT_TRUE(m_lines->Contains("info    | W - Deleted <" + TempFile("gone") + "> Reason <Cleanup>"));
    EXPECT_FALSE(fs::exists(TempFile("gone")));
    // The file is gone by now, so this is the failing case. With an empty reason the line has no
    // reason part at all.
    EXPECT_FALSE(SysUtil::DeleteFile(m_log.get(), "W", "", TempFile("gone"), false));
    EXPECT_TRUE(m_lines->Contains("warning | W - Failed to delete <" + TempFile("gone") +
                                  "> error <2><0x00000002> - ERROR_FILE_NOT_FOUND"));
    // Logging the failure must not disturb the last error, as a caller may still want to read it.
    EXPECT_EQ(platform::GetLastError(), platform::kErrorFileNotFound);
}

TEST_F(SysUtilFileTest, DeleteFileRetriesFiveTimesASecondApart) {
    platform::ScopedTestClock clock;
    int64_t start = clock.clock().MonotonicMs();
    EXPECT_FALSE(SysUtil::DeleteFile(m_log.get(), "W", "Reason", TempFile("never"), true));
    // One try and five retries are each followed by a second's wait: 6 x 1000 ms, the last wait
    // coming after the final failure.
    EXPECT_EQ(clock.clock().MonotonicMs() - start, 6000); // after the first try and after every retry
    for (int counter = 1; counter <= 5; ++counter)
        EXPECT_TRUE(m_lines->Contains("warning | W - Failed to delete <" + TempFile("never") +
                                      "><Reason> cntr <" + std::to_string(counter) + "> error <2>"));
    // The counter numbers the retries, so the first try has no counter and the sixth attempt is
    // number 5.
    EXPECT_FALSE(m_lines->Contains("cntr <6>"));
    // Still the cause of the failed deletion, even after the waits and log lines in between.
    EXPECT_EQ(platform::GetLastError(), platform::kErrorFileNotFound);
}

TEST_F(SysUtilFileTest, DeleteFileWithRetrySucceedsOnceTheFileIsReleased) {
    // A folder in the file's place cannot be deleted as a file; it is replaced by a file at 2.5 s.
    std::string path = TempFile("busy");
    fs::create_directory(path);
    testsupport::HookClock clock;
    // The first try is at 0 ms, retries 1 and 2 follow at 1000 and 2000 ms and still meet the
    // folder. Retry 3 at 3000 ms is the first to find the file, hence the counter 3 in the success
    // line.
    clock.m_hookAt = 2500;
    clock.m_hook = [&] {
        fs::remove(path);
        std::ofstream(path) << "x";
    };
    platform::SetClock(&clock);
    bool deleted = SysUtil::DeleteFile(m_log.get(), "W", "", path, true);
    // Put back before the checks, because the clock is a local object and must not stay installed
    // once the test ends.
    platform::SetClock(nullptr);
    EXPECT_TRUE(deleted);
    EXPECT_TRUE(m_lines->Contains("info    | W - Deleted <" + path + "> cntr <3>"));
    // Error 5 is access denied, the result of trying to delete a folder as a file; a missing path
    // would give 2.
    EXPECT_TRUE(m_lines->Contains("warning | W - Failed to delete <" + path + "> cntr <2> error <5>"));
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(SysUtilFileTest, InvalidHandlesAreLoggedAndGiveEmptyResults) {
    // The next two calls take no logger, so their messages are looked for on the console and in
    // the SysUtil log file instead of m_log.
    testing::internal::CaptureStdout();
    // An empty file also has size 0, so the logged line is what tells the two cases apart.
    EXPECT_EQ(SysUtil::GetWinFileSize(FileHandle::kInvalidHandle), 0u);
    EXPECT_EQ(SysUtil::GetFileNameFromHandle(FileHandle::kInvalidHandle), "");
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_NE(console.find("SysUtil::GetWinFileSize - called with an invalid handle <0xffffffff>"),
              std::string::npos);
    EXPECT_NE(ReadText(TempFile("SysUtil.log.0.log"))
                  .find("SysUtil::GetFileNameFromHandle - called with an invalid "
                        "handle <0xffffffff>"),
              std::string::npos);
    SysUtil::CloseHandle(FileHandle::kInvalidHandle, m_log.get(), "W", "event");
    EXPECT_TRUE(m_lines->Contains("W - CloseHandle failed for handle <0xffffffff> name <event> error <6>"));
    // Error 6 is shown in the line and must still be the last error after it has been logged.
    EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidHandle);
}

} // namespace
