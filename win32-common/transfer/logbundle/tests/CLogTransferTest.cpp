// The log bundle against the reference server over TLS: its exact layout as the server inflates it
// (Python's zlib), the progress it reports, no secret in it, its private files while it is made
// and nothing of it left after a good send; failed sends with their texts and the desktop copy.
#include "transfer/logbundle/CLogTransfer.h"

#include "DovrelBase/cpp/BaseSettings.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/SysUtil.h"
#include "DovrelBase/cpp/tests/BaseTestSupport.h"
#include "platform/core/Clock.h"
#include "platform/win/Window.h"
#include "tools/testsupport/RefServer.h"
#include "tools/testsupport/TestSupport.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;

constexpr const char* kRule = "===========================================================";
// The log lines of an earlier download and upload, with their secrets.
const std::string kVrkLog =
    "12122026_101010 | vrk:-11 | info    | CHalvynWin32ClientApp::InitInstance - Command line = <-download "
    "127.0.0.53 443 SECRETCODE1 jane>\n"
    "12122026_101011 | vrk:-11 | info    | CServerDownloadJob::Execute - Finished </dl/SECRETCODE1/0>\n"
    "12122026_101012 | vrk:-11 | info    | request ?user=jane&accesscode=ACC-777&x=1\n"
    "12122026_101013 | vrk:-11 | info    | a line naming UserKey-5151 and MachineKey-4242\n";
const std::string kDownloadLog = "no line end at the end: SECRETCODE1 and INEXECODE9";

int Mode(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

class LogTransferTest : public basetest::TempFolderTest {
protected:
    void SetUp() override {
        basetest::TempFolderTest::SetUp();
        ASSERT_TRUE(server.ok()) << "reference server not running (fixture logbundle_refserver)";
        ASSERT_TRUE(server.SetFaults("[]"));
        logDirectory = fs::path(m_root) / "logs-a";
        tempDirectory = fs::path(m_root) / "logs-b";
        desktop = fs::path(m_root) / "Desktop";
        fs::create_directories(logDirectory);
        fs::create_directories(tempDirectory);
        ::setenv("XDG_DESKTOP_DIR", desktop.c_str(), 1);
        ::setenv("XDG_SESSION_ID", "s-42", 1);
        BaseSettings settings;
        settings.SetString(kZantroKey, "RemoteHost", server.host(), kHKeyLocalMachine);
        settings.SetString(kZantroKey, "TempDir", logDirectory.string(), kHKeyLocalMachine);
        settings.SetString(kEnvironmentKey, "TEMP", tempDirectory.string(), kHKeyLocalMachine);
        settings.SetString(kZantroKey, "ServerName", "node-7", kHKeyLocalMachine);
        settings.SetString(kZantroKey, "SKHost", "sk.example.test", kHKeyLocalMachine);
        settings.SetString(kZantroKey, "APIKey", "MachineKey-4242", kHKeyLocalMachine);
        settings.SetString(kZantroKey, "APIKey", "UserKey-5151", kHKeyCurrentUser);
        settings.SetRunEntry("PerovexTransfer", "/opt/perovex/Pellum");
        settings.SetInExe(3, "h.example.test 443 INEXECODE9 jane,Download");
        testsupport::WriteText((tempDirectory / "vrk.log.0.log").string(), kVrkLog);
        testsupport::WriteText((logDirectory / "vrk.log.0.log").string(), "one line\n");
        testsupport::WriteText((logDirectory / "DownloadThread.log.0.log").string(), kDownloadLog);
        window =
            platform::CreateWindow([this](platform::HWND, uint32_t message, WPARAM wParam, LPARAM lParam) {
                if (message == MSGB_LOG_TRANSFER_STATUS)
                    OnStatus(wParam, lParam);
                return LRESULT{1};
            });
    }
    void TearDown() override {
        platform::DestroyWindow(window);
        server.SetFaults("[]");
        ::unsetenv("XDG_DESKTOP_DIR");
        ::unsetenv("XDG_SESSION_ID");
        basetest::TempFolderTest::TearDown();
    }

    void OnStatus(WPARAM wParam, LPARAM lParam) {
        statuses.push_back(StringFormat("%d/%d", static_cast<int>(lParam), static_cast<int>(wParam)));
        // The bundle files while they exist: a private folder, files for the owner only.
        for (const auto& entry : fs::directory_iterator(logDirectory)) {
            if (entry.path().filename().string().rfind("logbundle.", 0) != 0)
                continue;
            modes.insert(StringFormat("folder %o", Mode(entry.path())));
            for (const auto& file : fs::directory_iterator(entry.path()))
                modes.insert(StringFormat("%s %o", file.path().filename().c_str(), Mode(file.path())));
        }
    }

    // Runs the whole job on this thread against `access`; its result.
    std::string Run(const std::string& access) {
        CLogTransfer transfer;
        transfer.StatusWindow = window;
        transfer.RemoteName = "logtransfer";
        transfer.StreamAccessUrl = access;
        transfer.TarvoAccessUrl = access;
        EXPECT_EQ(transfer.LogDirectory, logDirectory.string());
        EXPECT_EQ(transfer.TempDirectory, tempDirectory.string());
        return transfer.RunTransferThread();
    }

    // The bundles the server received and inflated (its ".txt" files).
    std::set<fs::path> ServerBundles() const {
        std::set<fs::path> found;
        if (fs::exists(server.state() + "/logs"))
            for (const auto& entry : fs::directory_iterator(server.state() + "/logs"))
                if (entry.path().extension() == ".txt")
                    found.insert(entry.path());
        return found;
    }

    // The bundle as it should be, up to its time stamp ("TIME").
    std::string ExpectedBundle() const {
        const auto line = [](const std::string& text) { return text + "\r\n"; };
        BaseSettings settings;
        std::string text = line(kRule) + line(" PEROVEX LOG BUNDLE            Time: TIME\r\n") +
                           line(" Temporary Directory: " + logDirectory.string()) +
                           line("  Director Node Name: node-7") + line("             API Key: ****") +
                           line("   Proxy Type/Server: 0/") + line("      Selkwin Host: sk.example.test") +
                           line("         Remote Host: " + server.host() + ":443") +
                           line("    Called AE Titles: AcceptImage") + line("      DICOM TCP Port: 104") +
                           line("    User Run Command: /opt/perovex/Pellum") +
                           line("     Windows Version: " + settings.GetOSVersion());
        char host[256] = {};
        ::gethostname(host, sizeof host - 1);
        text += line(std::string("       Computer Name: ") + host) + line("        Session Name: s-42") +
                line(std::string("    Windows Username: ") + ::getpwuid(::geteuid())->pw_name) +
                line(std::string("        User Profile: ") + std::getenv("HOME")) +
                line("    In Exe Data <3>: h.example.test 443 **** jane,Download") + line("\r\n\r\n\r\n\r\n");
        const std::map<std::string, std::string> contents = {
            {(tempDirectory / "vrk.log.0.log").string(),
             std::regex_replace(kVrkLog, std::regex("SECRETCODE1|ACC-777|UserKey-5151|MachineKey-4242"),
                                "****")},
            {(logDirectory / "vrk.log.0.log").string(), "one line\n"},
            {(logDirectory / "DownloadThread.log.0.log").string(), "no line end at the end: **** and ****"},
        };
        std::set<std::string> categories;
        GetLogCategories(categories);
        for (const std::string& category : categories) {
            for (const fs::path& folder : {tempDirectory, logDirectory}) {
                const std::string path = (folder / (category + ".log.0.log")).string();
                text += line(kRule) + line(" LOG FILE ENTRY - " + category + "\r\n") +
                        line(" Filename: " + path + "\r\n\r\n\r\n");
                const auto found = contents.find(path);
                if (found == contents.end())
                    text += line(" ERROR READING FILE: " + SysUtil::GetErrorText(2) + "\r\n\r\n\r\n\r\n");
                else
                    text += found->second + line("\r\n\r\nCOMPLETED LOG OUTPUT\r\n\r\n\r\n\r\n\r\n");
            }
        }
        return text + line("\r\n\r\n\r\n\r\n\r\n\r\n===============[  BUNDLE COMPLETE "
                           "]=============\r\n\r\n\r\n\r\n\r\n");
    }

    // The progress of a bundle that is made and sent.
    static std::vector<std::string> BundleProgress() {
        std::set<std::string> categories;
        GetLogCategories(categories);
        std::vector<std::string> expected = {"100/0", "100/1"};
        for (size_t i = 1; i <= categories.size(); ++i)
            expected.push_back(StringFormat("100/%d", static_cast<int>(i * 100.0 / categories.size())));
        expected.insert(expected.end(), {"100/90", "103/103", "100/100", "104/104"});
        return expected;
    }

    std::vector<std::string> BundleFilesLeft() const {
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(logDirectory))
            if (entry.path().filename().string().rfind("logbundle", 0) == 0)
                left.push_back(entry.path().string());
        return left;
    }

    testsupport::RefServer server{LOGBUNDLE_REFSERVER_STATE};
    fs::path logDirectory;
    fs::path tempDirectory;
    fs::path desktop;
    platform::HWND window = 0;
    std::vector<std::string> statuses;
    std::set<std::string> modes;
    platform::ScopedTestClock clock;
};

TEST_F(LogTransferTest, TheBundleHoldsHeaderAndEveryLogWithItsSecretsMaskedAndLeavesNothingBehind) {
    // The upload path holds the tick count, which stands still on the test clock: earlier bundles
    // of the same path are cleared first.
    for (const fs::path& old : ServerBundles())
        fs::remove(old);
    EXPECT_EQ(Run("pri=https://" + server.host()), "");

    std::vector<std::string> progress = BundleProgress();
    progress.push_back("105/0");
    EXPECT_EQ(statuses, progress);
    EXPECT_EQ(modes, (std::set<std::string>{"folder 700", "logbundle.dat 600", "logbundle.cmp 600"}));
    EXPECT_TRUE(BundleFilesLeft().empty());
    EXPECT_FALSE(fs::exists(desktop / CLogTransfer::kDesktopCopyName));

    const auto after = ServerBundles();
    ASSERT_EQ(after.size(), 1u);
    const std::string bundle = testsupport::ReadText(*after.begin());
    EXPECT_EQ(std::regex_replace(
                  bundle,
                  std::regex("Time: [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d \\d{4}\n"),
                  "Time: TIME"),
              ExpectedBundle());
    for (const char* secret : {"SECRETCODE1", "INEXECODE9", "ACC-777", "UserKey-5151", "MachineKey-4242"})
        EXPECT_EQ(bundle.find(secret), std::string::npos) << secret;
}

TEST_F(LogTransferTest, AFailedSendReportsWhyAndLeavesThePrivateDesktopCopy) {
    // An older copy on the desktop is a link to a file of someone else's: it is replaced, the file
    // it named stays as it was.
    fs::create_directories(desktop);
    testsupport::WriteText((fs::path(m_root) / "other").string(), "keep");
    fs::create_symlink(fs::path(m_root) / "other", desktop / CLogTransfer::kDesktopCopyName);
    const std::string site = "pri=https://" + server.host();
    const testsupport::LoopbackAddress nobody; // nothing listens there
    const std::string siteUrl = "https://" + server.host();
    const std::string nobodyUrl = "https://" + nobody.str();
    struct Case {
        const char* name;
        std::string faults;
        std::string access;
        // Each site's own failure, one line each, in the order the sites were tried.
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"server error",
         R"([{"kind": "logs", "times": 0, "action": "status", "status": 503}])",
         site,
         {"Transfer Error - the server answered 503 \\(Service Unavailable\\) / Site: <" + siteUrl + ">"}},
        {"connection dropped",
         R"([{"kind": "logs", "times": 0, "action": "drop"}])",
         site,
         {"Connection Error .* / Site: <" + siteUrl + ">"}},
        {"unreachable",
         "[]",
         "pri=https://" + nobody.str(),
         {"Connection Error .* / Site: <" + nobodyUrl + ">"}},
        // The site's server refuses the bundle and the API server cannot be reached: the site's
        // refusal is named with the site, not hidden behind the last address tried.
        {"site refuses, API server unreachable",
         R"([{"kind": "logs", "times": 0, "action": "status", "status": 500, "body": "no"}])",
         site + ", " + site + ", pri=" + nobodyUrl,
         {"Transfer Error - the server answered 500 \\(Internal Server Error\\) / Site: <" + siteUrl + ">",
          "Connection Error .* / Site: <" + nobodyUrl + ">"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(server.SetFaults(c.faults));
        statuses.clear();
        const std::string result = Run(c.access);
        std::vector<std::string> lines;
        std::istringstream text(result);
        for (std::string line; std::getline(text, line);)
            lines.push_back(line);
        ASSERT_EQ(lines.size(), c.lines.size()) << result;
        for (size_t i = 0; i < lines.size(); ++i)
            EXPECT_TRUE(std::regex_match(lines[i], std::regex(c.lines[i]))) << lines[i];
        ASSERT_FALSE(statuses.empty());
        EXPECT_EQ(statuses.back(), "102/0");
        EXPECT_TRUE(BundleFilesLeft().empty());

        const fs::path copy = desktop / CLogTransfer::kDesktopCopyName;
        EXPECT_EQ(Mode(copy), 0600);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(copy)));
        const std::string head =
            testsupport::RunTool({"python3", "-c",
                                  "import sys, zlib; sys.stdout.write(zlib.decompress(open(sys.argv[1], "
                                  "'rb').read())[:59].decode())",
                                  copy.string()});
        EXPECT_EQ(head, kRule);
    }
    EXPECT_EQ(testsupport::ReadText(fs::path(m_root) / "other"), "keep");
}

TEST_F(LogTransferTest, ABundleThatCannotBeMadeIsNotSent) {
    BaseSettings().SetString(kZantroKey, "TempDir", (fs::path(m_root) / "no-such-folder").string(),
                             kHKeyLocalMachine);
    const size_t requests = server.Requests({"/upl/logs/"}).size();
    CLogTransfer transfer;
    transfer.StatusWindow = window;
    transfer.RemoteName = "logtransfer";
    transfer.StreamAccessUrl = "pri=https://" + server.host();
    EXPECT_EQ(transfer.RunTransferThread(), CLogTransfer::kBundleFailedText);
    EXPECT_EQ(statuses, std::vector<std::string>{"101/0"});
    EXPECT_EQ(server.Requests({"/upl/logs/"}).size(), requests);
    EXPECT_FALSE(fs::exists(desktop / CLogTransfer::kDesktopCopyName));
}

} // namespace

// Lines longer than what the copy holds go in parts: a secret (a download code named on a later
// line, the machine's API key, an access code item) planted across the first cut of a file's
// first line, at offsets on both sides of it, is masked all the same, and nothing else of the
// line is lost.
TEST_F(LogTransferTest, SecretsInLinesLongerThanTheCopyHoldsAreMaskedWhereverTheyFall) {
    for (const fs::path& old : ServerBundles())
        fs::remove(old);
    const char* const secrets[] = {"LONGCODE-77", "MachineKey-4242", "&accesscode=ACCLONG-9"};
    const char* const masks[] = {"****", "****", "&accesscode=****"};
    const char* const categories[] = {"DatabaseQuery",
                                      "CStore",
                                      "SysUtil",
                                      "CDBurning",
                                      "UADatabase",
                                      "UAProcess",
                                      "Memory",
                                      "Timer",
                                      "AutoUpdateJob",
                                      "DovrelJob",
                                      "MoveFolderJob",
                                      "ServiceControlJob",
                                      "ServiceDownloadJob",
                                      "ServiceQueueItemJob",
                                      "StudyDownloadJob",
                                      "VaultJob",
                                      "SettingsDlg",
                                      "UploadThread",
                                      "Finder",
                                      "UpgradeThread",
                                      "HL7ProcessingJob",
                                      "ZantroModule",
                                      "DecompressJob",
                                      "FileSendJob"};
    const std::string naming =
        " | Timer:-11 | info    | Command line = <-download 127.0.0.53 443 LONGCODE-77 jane>\n";
    std::vector<std::string> expected;
    size_t offset = 67496; // the first cut falls near 66 KB into a file's first line
    for (const fs::path& folder : {logDirectory, tempDirectory}) {
        for (const char* category : categories) {
            const size_t which = offset % 3;
            const std::string before(offset, 'R');
            const std::string after = " " + std::string(3000, 'S') + "\n";
            testsupport::WriteText((folder / (std::string(category) + ".log.0.log")).string(),
                                   before + secrets[which] + after + naming);
            // The long line as it must arrive: its masked secret and every other byte.
            expected.push_back(before + masks[which] + after.substr(0, after.size() - 1));
            ++offset;
        }
    }
    EXPECT_EQ(Run("pri=https://" + server.host()), "");

    const auto after = ServerBundles();
    ASSERT_EQ(after.size(), 1u);
    const std::string bundle = testsupport::ReadText(*after.begin());
    for (const char* secret : {"LONGCODE", "MachineKey-4242", "ACCLONG"})
        EXPECT_EQ(bundle.find(secret), std::string::npos) << secret;
    std::set<std::string> lines;
    for (size_t start = 0, end = 0; start < bundle.size(); start = end + 1) {
        end = std::min(bundle.find('\n', start), bundle.size());
        lines.insert(bundle.substr(start, end - start));
    }
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(lines.count(expected[i]), 1u) << "offset " << 67496 + i;
    EXPECT_EQ(lines.count(" | Timer:-11 | info    | Command line = <-download 127.0.0.53 443 **** jane>"),
              1u);
}

// A masked value longer than a held line (a request logged with a huge access code) is held until
// it ends; one longer than the copy holds whole is masked as far as it goes and its rest left out.
// Neither leaves a byte of its value in the bundle, and what follows it arrives.
TEST_F(LogTransferTest, MaskedValuesLongerThanAHeldLineLeaveNothingOfThemselves) {
    for (const fs::path& old : ServerBundles())
        fs::remove(old);
    const std::string first = "start apikey=" + std::string(200000, 'V') + "&x=1 after-first\n";
    const std::string second = "start accesscode=" + std::string(1500000, 'W') + " after-second\n";
    testsupport::WriteText((logDirectory / "Finder.log.0.log").string(), first + second + "last line\n");
    EXPECT_EQ(Run("pri=https://" + server.host()), "");

    const auto after = ServerBundles();
    ASSERT_EQ(after.size(), 1u);
    const std::string bundle = testsupport::ReadText(*after.begin());
    EXPECT_EQ(bundle.find("VVVV"), std::string::npos);
    EXPECT_EQ(bundle.find("WWWW"), std::string::npos);
    EXPECT_NE(
        bundle.find("\nstart apikey=****&x=1 after-first\nstart accesscode=**** after-second\nlast line\n"),
        std::string::npos);
}

// A code is learned however much of its line comes before it (blanks, a long host, a long dump
// line): the lines that name it later arrive masked, and the long lines arrive whole.
TEST_F(LogTransferTest, CodesAfterLongStretchesOfTheirLineAreLearnedAndMasked) {
    for (const fs::path& old : ServerBundles())
        fs::remove(old);
    struct Case {
        const char* category;
        std::string naming; // the line that names the code, far from its start
        std::string code;
    };
    const std::vector<Case> cases = {
        {"Finder", "Command line = <-download" + std::string(100000, ' ') + "h 443 FARCODE-1 jane>",
         "FARCODE-1"},
        {"Timer", "Command line = <-download " + std::string(70000, 'h') + " 443 FARCODE-2 jane>",
         "FARCODE-2"},
        {"CStore",
         "CDownloadDlg::SetApiInfo - ApiInfo set to <h" + std::string(80000, '\t') + "443 FARCODE-3 u>",
         "FARCODE-3"},
        {"SysUtil", "    TransferCode = " + std::string(90000, '.') + " <FARCODE-4 jane>", "FARCODE-4"},
    };
    for (const Case& c : cases)
        testsupport::WriteText((logDirectory / (std::string(c.category) + ".log.0.log")).string(),
                               c.naming + "\nFinished </dl/" + c.code + "/0>\n");
    EXPECT_EQ(Run("pri=https://" + server.host()), "");

    const auto after = ServerBundles();
    ASSERT_EQ(after.size(), 1u);
    const std::string bundle = testsupport::ReadText(*after.begin());
    for (const Case& c : cases) {
        EXPECT_EQ(bundle.find(c.code), std::string::npos) << c.category;
        std::string masked = c.naming;
        masked.replace(masked.find(c.code), c.code.size(), "****");
        EXPECT_NE(bundle.find(masked + "\nFinished </dl/****/0>\n"), std::string::npos) << c.category;
    }
}
