#include "app/CFileProcessor.h"

#include "AppTestSupport.h"
#include "platform/core/Clock.h"
#include "platform/ui/MessageBox.h"
#include "platform/ui/OpenUrl.h"

#include <chrono>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using apptest::WriteTransferFile;

// Whole hours since the system clock's epoch, the unit the expiration value is written in. The
// cast truncates: 7199 seconds give 1, 7200 give 2.
int64_t CurrentHour() {
    return std::chrono::duration_cast<std::chrono::hours>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// GoogleTest builds a new fixture for each TEST_F, so files, queued answers and recorded URLs do
// not carry over between tests. They do add up across the loop inside one test, which is why the
// loops number their files.
class CFileProcessorTest : public ::testing::Test {
protected:
    apptest::TempFolder temp;
    platform::ScopedMessageBoxScript boxes;
    platform::ScopedUrlRecorder urls;
};

TEST_F(CFileProcessorTest, AcceptedFilesYieldTheDerivedLineAndAreDeleted) {
    struct Case {
        std::vector<std::string> arguments;
        // The derived line does not follow the order of the arguments: for a download it is
        // server, port, code, user.
        std::string line;
        std::string sendTo;
        // Expected from GetValue("transferCode"), which is filled just for the finder case that
        // has a code. The download carries its code inside the line instead, and the transfer
        // expects an empty value although the file was written with X.
        std::string code;
    };
    // The two finder cases differ in what decides the line: code T9 gives -findersend, an empty
    // code gives plain -finder. The spaces in "Ward 3" and "/data/a b/17.dat" must come through
    // unchanged and unquoted.
    const std::vector<Case> cases = {
        {{"--action", "download", "--server", "srv.example", "--port", "443", "--user", "ann", "--code",
          "C42"},
         "-download srv.example 443 C42 ann",
         "",
         ""},
        {{"--action", "finder", "--server", "srv", "--port", "443", "--user", "ann", "--code", "T9",
          "--send-to", "Radiology"},
         "-findersend",
         "Radiology",
         "T9"},
        {{"--action", "finder", "--server", "srv", "--port", "443", "--user", "ann", "--code", "",
          "--send-to", "Ward 3"},
         "-finder",
         "Ward 3",
         ""},
        {{"--action", "transfer", "--server", "srv", "--port", "443", "--user", "ann", "--code", "X",
          "--location", "/data/a b/17.dat"},
         "-transfer /data/a b/17.dat",
         "",
         ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string file =
            WriteTransferFile(temp.path, "t" + std::to_string(n++) + ".vrk", c.arguments);
        CFileProcessor reader;
        EXPECT_EQ(reader.Process(file), CFileProcessor::kAccepted) << c.line;
        EXPECT_EQ(reader.GetCommandLine(), c.line);
        EXPECT_EQ(reader.GetValue("sendTo"), c.sendTo) << c.line;
        EXPECT_EQ(reader.GetValue("transferCode"), c.code) << c.line;
        EXPECT_FALSE(apptest::fs::exists(file)) << c.line;
    }
    // Accepting a file is silent: no case may have raised a message box.
    EXPECT_TRUE(boxes.Boxes().empty());
}

TEST_F(CFileProcessorTest, ExpiryIsCheckedByTheHour) {
    const std::vector<std::string> base = {"--action", "download", "--server", "s",      "--port",
                                           "443",      "--user",   "u",        "--code", "c"};
    // Copies the complete download arguments and adds just the expiration, so the hour is the sole
    // difference between the two files.
    auto withExpiry = [&](int64_t hour) {
        auto arguments = base;
        arguments.push_back("--expiration");
        arguments.push_back(std::to_string(hour));
        return arguments;
    };
    CFileProcessor current;
    // One hour ahead and two hours behind leave a margin around the clock: if the hour turns
    // between writing and checking, the first value is still not in the past and the second still
    // is. The outcome for the running hour itself is not pinned here.
    EXPECT_EQ(current.Process(WriteTransferFile(temp.path, "now.vrk", withExpiry(CurrentHour() + 1))),
              CFileProcessor::kAccepted);
    CFileProcessor expired;
    // The path is kept because the file's absence is checked after Process.
    const std::string old = WriteTransferFile(temp.path, "old.vrk", withExpiry(CurrentHour() - 2));
    EXPECT_EQ(expired.Process(old), CFileProcessor::kExpired);
    EXPECT_FALSE(apptest::fs::exists(old)); // read to its end: gone
}

TEST_F(CFileProcessorTest, TooNewFilesOfferTheUpgradeAndOpenOnlyHttps) {
    const std::vector<std::string> base = {"--action", "download", "--server", "s",      "--port",
                                           "443",      "--user",   "u",        "--code", "c"};
    struct Case {
        std::vector<std::string> extra;
        int answer;
        int32_t result;
        std::string opened; // empty: nothing opened
        // Separates the two kinds of version. A file with a newer content version is used up and
        // deleted, whatever the answer; one with an unknown format version is left in place.
        bool fileStays;
    };
    const std::vector<Case> cases = {
        {{"--content-version", "2", "--appurl", "https://example.org/new"},
         platform::kIdNo,
         CFileProcessor::kNotSupported,
         "",
         false},
        {{"--content-version", "2", "--appurl", "https://example.org/new"},
         platform::kIdYes,
         CFileProcessor::kUpgradeOpened,
         "https://example.org/new",
         false},
        {{"--content-version", "2", "--appurl", "file:///etc/passwd"},
         platform::kIdYes,
         CFileProcessor::kNotSupported,
         "",
         false},
        {{"--format-version", "002"}, platform::kIdNo, CFileProcessor::kNotSupported, "", true},
        {{"--format-version", "002"},
         platform::kIdYes,
         CFileProcessor::kUpgradeOpened,
         CFileProcessor::GetUpgradeUrl(),
         true},
    };
    int n = 0;
    for (const Case& c : cases) {
        auto arguments = base;
        arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
        const std::string file = WriteTransferFile(temp.path, "v" + std::to_string(n++) + ".vrk", arguments);
        // Queued before Process, which asks the question and takes the answer during the call.
        boxes.Queue(c.answer);
        // The recorder keeps the URLs of earlier cases, so "nothing opened" means the count has
        // not grown, not that the list is empty.
        const size_t openedBefore = urls.Opened().size();
        CFileProcessor reader;
        // n was already raised when the file was named, so a failure printed with 1 belongs to
        // v0.vrk.
        EXPECT_EQ(reader.Process(file), c.result) << n;
        EXPECT_EQ(boxes.Boxes().back().caption, "Upgrade Required!");
        const auto opened = urls.Opened();
        if (c.opened.empty())
            EXPECT_EQ(opened.size(), openedBefore) << n;
        else
            EXPECT_EQ(opened.back(), c.opened) << n;
        EXPECT_EQ(apptest::fs::exists(file), c.fileStays) << n;
    }
}

// Without a terminal nobody can answer the upgrade question: the page is printed, never opened.
TEST(CFileProcessorUnattended, AFileOfAnotherVersionPrintsTheLinkAndOpensNothing) {
    // Descriptor 0 is standard input. With a terminal there the condition under test does not
    // hold, so the test is skipped instead of failing.
    if (::isatty(0))
        GTEST_SKIP() << "standard input is a terminal";
    apptest::TempFolder temp;
    platform::ScopedUrlRecorder urls;
    const std::string file = WriteTransferFile(temp.path, "new.vrk",
                                               {"--action", "download", "--server", "s", "--port", "443",
                                                "--user", "u", "--code", "c", "--format-version", "002"});
    // Capturing has to start before Process and ends with GetCapturedStderr, which returns what
    // was written in between.
    testing::internal::CaptureStderr();
    CFileProcessor reader;
    EXPECT_EQ(reader.Process(file), CFileProcessor::kNotSupported);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find(std::string("The latest version: ") + CFileProcessor::GetUpgradeUrl()),
              std::string::npos)
        << printed;
    EXPECT_TRUE(urls.Opened().empty());
}

TEST_F(CFileProcessorTest, DamagedFilesGiveAnErrorNeverAnException) {
    // Serves as raw material for the damaged variants below; good.vrk itself is not processed.
    const std::string good = apptest::ReadText(WriteTransferFile(
        temp.path, "good.vrk",
        {"--action", "download", "--server", "s", "--port", "443", "--user", "u", "--code", "c"}));
    // One cipher digit changed garbles one block of the content: the file deciphers, is deleted
    // and then refused, with the cause named.
    std::string oneDigit = good;
    // Each cipher block is 8 bytes, written as 16 hex digits. Index 6 + 32 = 38 therefore skips
    // the six characters of VRK001 and two whole blocks.
    const size_t digit = 6 + 16 * 2; // the first digit of the third cipher block
    // Picks a different digit whatever stood there, and keeps it valid hex.
    oneDigit[digit] = oneDigit[digit] == '0' ? '1' : '0';
    struct Case {
        const char* name;
        std::string content;
        // Matched as a substring, because some causes are given just in part. For the changed
        // digit the text after "it is damaged: " is left open.
        std::string cause; // a part of GetFailure
    };
    // Length and content fail differently. AB is one byte and the truncated text loses five
    // digits, so neither makes whole blocks; 32 times z has the length of two blocks and is
    // refused only for what it deciphers to. The too-large file is 6 + (kMaxFileSize - 6) = 16384
    // characters, so a file of exactly kMaxFileSize is already refused.
    const std::vector<Case> cases = {
        {"lower-case letters", "vrk" + good.substr(3), "it is not a Halvyn transfer file"},
        {"one cipher byte", "VRK001AB", "it is damaged: its enciphered text of 1 bytes cannot be deciphered"},
        {"line break after the hex", good + "\r\n", "cannot be deciphered"},
        {"truncated", good.substr(0, good.size() - 5), "cannot be deciphered"},
        {"no hex at all", "VRK001", "cannot be deciphered"},
        {"garbage hex", "VRK001" + std::string(32, 'z'), "it is damaged: it deciphers to no transfer"},
        {"too large", "VRK001" + std::string(CFileProcessor::kMaxFileSize - 6, '0'),
         "it is 16384 bytes long, more than a transfer file can be"},
        {"empty", "", "it is empty"},
        {"one cipher digit changed", oneDigit, "it is damaged: "},
    };
    for (const Case& c : cases) {
        const auto file = temp.path / "damaged.vrk";
        // The unnamed stream truncates what the previous case left and is closed at the end of
        // this statement, so Process sees the complete content.
        std::ofstream(file, std::ios::binary) << c.content;
        CFileProcessor reader;
        EXPECT_EQ(reader.Process(file.string()), CFileProcessor::kError) << c.name;
        EXPECT_NE(reader.GetFailure().find(c.cause), std::string::npos)
            << c.name << ": " << reader.GetFailure();
    }
    CFileProcessor missing;
    EXPECT_EQ(missing.Process((temp.path / "missing.vrk").string()), CFileProcessor::kError);
    EXPECT_EQ(missing.GetFailure(), "it cannot be opened (No such file or directory)");
    // What is no plain file says what it is, and a pipe nobody writes to keeps nothing waiting.
    apptest::fs::create_directory(temp.path / "folder.vrk");
    // Asserted rather than expected: without the pipe, the loop below would be testing a missing
    // file.
    ASSERT_EQ(::mkfifo((temp.path / "pipe.vrk").c_str(), 0600), 0);
    const std::vector<std::pair<std::string, std::string>> others = {
        {"folder.vrk", "it is a folder, not a file"}, {"pipe.vrk", "it is not a plain file"}};
    for (const auto& [name, cause] : others) {
        CFileProcessor reader;
        EXPECT_EQ(reader.Process((temp.path / name).string()), CFileProcessor::kError) << name;
        EXPECT_EQ(reader.GetFailure(), cause) << name;
        // A refused folder or pipe must be left where it is, unlike a regular file that was read.
        EXPECT_TRUE(apptest::fs::exists(temp.path / name)) << name;
    }
    // Damage is reported through the result and GetFailure, not by a message box.
    EXPECT_TRUE(boxes.Boxes().empty());
}

TEST_F(CFileProcessorTest, DownloadWithoutAllFourValuesAndUnknownActionsAreRefused) {
    // Each entry breaks one thing: an empty code, the action spelled Download with a capital, and
    // a --key value added to an otherwise complete download. The expiration of 4000000000 hours
    // lies far ahead, so expiry cannot be what refuses the second.
    const std::vector<std::vector<std::string>> cases = {
        {"--action", "download", "--server", "s", "--port", "443", "--user", "u", "--code", ""},
        {"--plain",
         "<vrk><version>1</version><appurl>https://x.example</appurl><expiration>4000000000</expiration>"
         "<action>Download</action><server>s</server><port>443</port><transferCode>c</transferCode>"
         "<userName>u</userName></vrk>"},
        {"--action", "download", "--server", "s", "--port", "443", "--user", "u", "--code", "c", "--key",
         "00112233445566778899aabbccddeeff"},
    };
    int n = 0;
    for (const auto& arguments : cases) {
        CFileProcessor reader;
        EXPECT_EQ(reader.Process(WriteTransferFile(temp.path, "r" + std::to_string(n++) + ".vrk", arguments)),
                  CFileProcessor::kError);
    }
}

// The refusal says what is wrong with the action: none at all (what a damaged file deciphers to) or
// one the agent does not know.
TEST_F(CFileProcessorTest, AMissingOrUnknownActionIsNamed) {
    // Head and tail hold the other fields and stay the same, so the action element between them is
    // what decides the message.
    const std::string head =
        "<vrk><version>1</version><appurl>https://x.example</appurl><expiration>4000000000"
        "</expiration>";
    const std::string tail = "<server>s</server><port>443</port><transferCode>c</transferCode>"
                             "<userName>u</userName></vrk>";
    // An empty first string leaves the element out altogether. The second shows that the name is
    // compared with its case and quoted back as written.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "it is damaged: it names no action (download, finder or transfer)"},
        {"<action>Download</action>", "it names an unknown action <Download>"},
    };
    int n = 0;
    for (const auto& [action, failure] : cases) {
        CFileProcessor reader;
        const std::string file = WriteTransferFile(temp.path, "a" + std::to_string(n++) + ".vrk",
                                                   {"--plain", head + action + tail});
        EXPECT_EQ(reader.Process(file), CFileProcessor::kError) << action;
        EXPECT_EQ(reader.GetFailure(), failure) << action;
    }
}

} // namespace
