/*
 * Checks BaseSettings against a registry that each test fills for itself: defaults, the order in
 * which user, machine, system and environment values win, length limits, the list of transfers in
 * progress, the upgrade check and damaged hive files. The fixture puts the proxy variables aside
 * and gives each test a log held in memory, so that tests can check the logged text as well as the
 * returned values. Tests write values through the platform registry functions or through
 * BaseSettings itself and then read them back through the getters. Table tests clear both Software
 * trees before each row, since values left by one row would change the result of the next.
 */
#include "DovrelBase/cpp/BaseSettings.h"

#include "DovrelBase/cpp/tests/BaseTestSupport.h"

#include "platform/core/Clock.h"
#include "platform/core/SystemPaths.h"
#include "platform/core/Win32Error.h"
#include "platform/registry/Registry.h"

#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using basetest::MemoryAppender;
using platform::RegRoot;

// The programs' own settings key, used below both the user and the machine root.
constexpr const char* kZantro = "Software\\Perovex\\Zantro";
// The key of the system-wide proxy settings, which the proxy tests fill to stand below the
// programs' own ProxyServer value.
constexpr const char* kInternet = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// The proxy variables of the environment the tests run in, put aside for one test.
class ProxyVariablesAside {
public:
    // Only variables that are set are saved, so one that was missing is missing again afterwards.
    // The value is copied into a string before unsetenv, which may invalidate the pointer from
    // getenv.
    ProxyVariablesAside() {
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "no_proxy", "NO_PROXY"}) {
            if (const char* value = std::getenv(name))
                m_saved.emplace_back(name, value);
            ::unsetenv(name);
        }
    }
    // Clears first, so that a variable the test set itself does not outlive it when there was no
    // earlier value to put back.
    ~ProxyVariablesAside() {
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "no_proxy", "NO_PROXY"})
            ::unsetenv(name);
        for (const auto& [name, value] : m_saved)
            ::setenv(name.c_str(), value.c_str(), 1);
    }

private:
    std::vector<std::pair<std::string, std::string>> m_saved;
};

// The proxy variables are a member, so they are put aside before SetUp runs and come back only
// when the fixture object is destroyed, after the test body.
class BaseSettingsTest : public basetest::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        m_log = basetest::MakeMemoryLog(m_lines);
    }
    ProxyVariablesAside m_proxyVariables;
    // The ASSERT in these two helpers returns only from the helper: a failed write marks the test
    // as failed, but the test body goes on.
    static void SetDword(RegRoot root, const char* key, const char* name, uint32_t value) {
        ASSERT_EQ(platform::RegSetDword(root, key, name, value), 0u);
    }
    static void SetText(RegRoot root, const char* key, const char* name, const std::string& value,
                        uint32_t type = platform::kRegSz) {
        ASSERT_EQ(platform::RegSetString(root, key, name, value, type), 0u);
    }

    // Set by MakeMemoryLog together with m_log, and null before SetUp.
    MemoryAppender* m_lines = nullptr;
    std::unique_ptr<CLog> m_log;
};

// Runs with nothing written to either hive, so each value here is the built-in fallback.
TEST_F(BaseSettingsTest, EmptyRegistryGivesTheDefaults) {
    BaseSettings settings(m_log.get());
    EXPECT_EQ(settings.GetRemotePort(), 443u);
    EXPECT_EQ(settings.GetRemoteHost(), kDefaultRemoteHost);
    EXPECT_EQ(settings.GetServerURL(), std::string("https://") + kDefaultRemoteHost);
    EXPECT_EQ(settings.GetRTUrl(), kDefaultRTUrl);
    EXPECT_EQ(settings.GetLogLevel(), "INFO");
    EXPECT_EQ(settings.GetValidAEList(), "AcceptImage");
    EXPECT_EQ(settings.GetDicomDirInterfaceMode(), 1u);
    EXPECT_EQ(settings.GetTempDir(), m_temp);
    EXPECT_EQ(settings.GetBlockingTimeout(), 0u);
    EXPECT_EQ(settings.GetProxyServer(), "");
    EXPECT_EQ(settings.GetProxyMode(), 0);
    EXPECT_FALSE(settings.GetAllowNonHTTPS());
    EXPECT_FALSE(settings.GetForceStudyDownloadMode());
    EXPECT_FALSE(settings.IsDetailedLoggingEnabled());
    EXPECT_EQ(settings.GetAPIKey(), "");
    EXPECT_EQ(settings.GetInExe(0), "");
    // A missing key only means the default: no read of an optional setting is logged as an error.
    EXPECT_FALSE(m_lines->Contains("error   |"));
    EXPECT_FALSE(m_lines->Contains("warn    |"));
}

// The private work folder made in the TempDir setting's folder is where the platform keeps its
// private work files too (the scratch folders, the ledger of temporaries), whatever TMPDIR says;
// without the setting, TMPDIR's.
TEST_F(BaseSettingsTest, ThePrivateWorkFilesFollowTheTempDirSetting) {
    const std::string setting = m_temp + "/setting";
    ASSERT_EQ(::mkdir(setting.c_str(), 0700), 0);
    struct Row {
        std::string tempDir;
        std::string folder;
    };
    // The second row stores an empty TempDir, which must give the same folder as no setting.
    const Row rows[] = {{setting, setting}, {"", m_temp}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.tempDir);
        BaseSettings settings(m_log.get());
        settings.SetString("Software\\Perovex\\Zantro", "TempDir", row.tempDir, "HKEY_LOCAL_MACHINE");
        // Points the platform at a wrong folder first. GetScratchDir must then move it to the
        // right one, so the PrivateWorkFolder check has to come second.
        platform::UseTempFolderForPrivateFiles("/nowhere");
        EXPECT_EQ(settings.GetScratchDir(), platform::PrivateFolderIn(row.folder));
        EXPECT_EQ(platform::PrivateWorkFolder(), platform::PrivateFolderIn(row.folder));
    }
    // The platform's choice of folder outlives the settings object, so it is reset for the tests
    // that run after this one.
    platform::UseTempFolderForPrivateFiles("");
}

// A user value of 0 counts as not set: 0 for the user and 30 for the machine give 30, while 20 and
// 30 give 20. With neither value stored the result is 0.
TEST_F(BaseSettingsTest, UserValueWinsUnlessItIsZero) {
    struct Case {
        const char* name;
        std::function<uint32_t(BaseSettings&)> get;
        // An empty optional leaves the value out of the registry, which is a different case from a
        // stored 0.
        std::optional<uint32_t> user, machine;
        uint32_t expected;
    } cases[] = {
        {"BlockingTimeout", &BaseSettings::GetBlockingTimeout, 0, 30, 30},
        {"BlockingTimeout", &BaseSettings::GetBlockingTimeout, 20, 30, 20},
        {"ConcurrentSends", &BaseSettings::GetConcurrentSends, std::nullopt, 4, 4},
        {"ConcurrentSends", &BaseSettings::GetConcurrentSends, 3, std::nullopt, 3},
        {"InetBufferSize", &BaseSettings::GetInetBufferSize, std::nullopt, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing: a key that is not there is just as good.
        (void)platform::RegDeleteTree(RegRoot::CurrentUser, "Software");
        // Clearing: a key that is not there is just as good.
        (void)platform::RegDeleteTree(RegRoot::LocalMachine, "Software");
        if (c.user)
            SetDword(RegRoot::CurrentUser, kZantro, c.name, *c.user);
        if (c.machine)
            SetDword(RegRoot::LocalMachine, kZantro, c.name, *c.machine);
        BaseSettings settings;
        EXPECT_EQ(c.get(settings), c.expected);
    }
}

// Port 443 gives https without a port number, and 8443 gives plain http with the port. The same
// object sees the port written between the two calls, so the getter must not keep an earlier
// answer.
TEST_F(BaseSettingsTest, ServerUrlIsPlainHttpOffPort443) {
    SetText(RegRoot::LocalMachine, kZantro, "RemoteHost", "halvyn.example");
    BaseSettings settings;
    EXPECT_EQ(settings.GetServerURL(), "https://halvyn.example");
    SetDword(RegRoot::LocalMachine, kZantro, "RemotePort", 8443);
    EXPECT_EQ(settings.GetServerURL(), "http://halvyn.example:8443");
}

// Each row names the source that should win, with the server text and the mode expected from it.
// The fixture has removed the proxy variables, so the environment cannot supply a server here.
TEST_F(BaseSettingsTest, ProxyServerAndModeFollowTheirOrderOfSources) {
    struct Case {
        const char* what;
        std::function<void()> setUp;
        std::string server;
        int mode;
    } cases[] = {
        {"own user value", [] { SetText(RegRoot::CurrentUser, kZantro, "ProxyServer", "u:1"); }, "u:1", 0},
        {"own machine value", [] { SetText(RegRoot::LocalMachine, kZantro, "ProxyServer", "m:2"); }, "m:2",
         2},
        {"NOPROXY",
         [] {
             // An enabled system proxy is stored as well, so the empty result shows that NOPROXY
             // ends the search instead of falling through to sys:3.
             SetText(RegRoot::LocalMachine, kZantro, "ProxyServer", "NOPROXY");
             SetDword(RegRoot::CurrentUser, kInternet, "ProxyEnable", 1);
             SetText(RegRoot::CurrentUser, kInternet, "ProxyServer", "sys:3");
         },
         "", 0},
        {"system proxy of the user",
         [] {
             SetDword(RegRoot::CurrentUser, kInternet, "ProxyEnable", 1);
             SetText(RegRoot::CurrentUser, kInternet, "ProxyServer", "sys:3");
         },
         "sys:3", 2},
        {"system proxy disabled",
         [] {
             // The address is still stored but ProxyEnable is 0, so no server is returned. The
             // AutoConfigURL beside it accounts for the mode of 1.
             SetDword(RegRoot::CurrentUser, kInternet, "ProxyEnable", 0);
             SetText(RegRoot::CurrentUser, kInternet, "ProxyServer", "sys:3");
             SetText(RegRoot::CurrentUser, kInternet, "AutoConfigURL", "http://wpad/proxy.pac");
         },
         "", 1},
        {"system proxy of the machine",
         [] {
             SetDword(RegRoot::LocalMachine, kInternet, "ProxyEnable", 1);
             SetText(RegRoot::LocalMachine, kInternet, "ProxyServer", "msys:4");
         },
         "msys:4", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clearing: a key that is not there is just as good.
        (void)platform::RegDeleteTree(RegRoot::CurrentUser, "Software");
        // Clearing: a key that is not there is just as good.
        (void)platform::RegDeleteTree(RegRoot::LocalMachine, "Software");
        c.setUp();
        BaseSettings settings;
        EXPECT_EQ(settings.GetProxyServer(), c.server);
        EXPECT_EQ(settings.GetProxyMode(), c.mode);
    }
}

// The environment's proxy is used when the programs have no value of their own, and its URL is cut
// down to host and port. NOPROXY in the programs' own setting shuts it out too. GetProxyMode takes
// no host, so the row exempted by no_proxy still expects 2.
TEST_F(BaseSettingsTest, TheEnvironmentsProxyComesBelowTheProgramsOwnSetting) {
    struct Case {
        const char* what;
        std::function<void()> setUp;
        std::string host;
        std::string server;
        int mode;
    } cases[] = {
        {"https_proxy alone", [] {}, "server.example.org", "envproxy:3128", 2},
        {"no host given", [] {}, "", "envproxy:3128", 2},
        {"no_proxy names the host's domain", [] { ::setenv("no_proxy", "localhost,.example.org", 1); },
         "server.example.org", "", 2},
        {"own user value", [] { SetText(RegRoot::CurrentUser, kZantro, "ProxyServer", "u:1"); },
         "server.example.org", "u:1", 0},
        {"own machine value", [] { SetText(RegRoot::LocalMachine, kZantro, "ProxyServer", "m:2"); },
         "server.example.org", "m:2", 2},
        {"NOPROXY", [] { SetText(RegRoot::CurrentUser, kZantro, "ProxyServer", "NOPROXY"); },
         "server.example.org", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Works inside the loop, in addition to the fixture's own copy, so that the no_proxy of
        // one row is gone before the next row starts.
        ProxyVariablesAside aside;
        ::setenv("https_proxy", "http://envproxy:3128/", 1);
        // Clearing: a key that is not there is just as good.
        (void)platform::RegDeleteTree(RegRoot::CurrentUser, "Software");
        // Clearing: a key that is not there is just as good.
        (void)platform::RegDeleteTree(RegRoot::LocalMachine, "Software");
        c.setUp();
        BaseSettings settings;
        EXPECT_EQ(settings.GetProxyServer(c.host), c.server);
        EXPECT_EQ(settings.GetProxyMode(), c.mode);
    }
}

// 31999 characters and the ending null make 32000 bytes, the longest text that is read back. One
// character more gives the default.
TEST_F(BaseSettingsTest, StringsLongerThanTheReadBufferReadAsTheDefault) {
    // The expected line is logged at debug level, so the log is replaced by one that keeps such
    // lines. This must come before the settings object takes the pointer, because the assignment
    // destroys the old log.
    m_log = basetest::MakeMemoryLog(m_lines, kLogDebug);
    BaseSettings settings(m_log.get());
    std::string fits(31999, 'a');
    std::string tooLong(32000, 'b');
    settings.SetString(kZantro, "Fits", fits, kHKeyLocalMachine);
    settings.SetString(kZantro, "TooLong", tooLong, kHKeyLocalMachine);
    EXPECT_EQ(settings.ReadString(kZantro, "Fits", "default", kHKeyLocalMachine), fits);
    EXPECT_EQ(settings.ReadString(kZantro, "TooLong", "default", kHKeyLocalMachine), "default");
    // Read directly after the failed ReadString, before another call can change the last error.
    EXPECT_EQ(platform::GetLastError(), platform::kErrorMoreData);
    EXPECT_TRUE(m_lines->Contains(
        "debug   | BaseSettings::ReadString - RegQueryValueEx "
        "<HKEY_LOCAL_MACHINE\\Software\\Perovex\\Zantro\\TooLong> REG_SZ value <default> Error: "
        "<234><0x000000ea> - ERROR_MORE_DATA - Data buffer too small."));
    // A text where a DWORD is expected does not fit its four bytes either.
    EXPECT_EQ(settings.ReadDWORD(kZantro, "Fits", 17, kHKeyLocalMachine), 17u);
    // The same error 234 is logged at error level for a DWORD, but only at debug level for a text.
    EXPECT_TRUE(
        m_lines->Contains("error   | BaseSettings::ReadDWORD - RegQueryValueEx "
                          "<HKEY_LOCAL_MACHINE\\Software\\Perovex\\Zantro\\Fits> DWORD value <17> Error "
                          "<234>"));
}

TEST_F(BaseSettingsTest, SystemEnvironmentVariablesAreExpanded) {
    ::setenv("PEROVEX_TEST_HOME", "/home/site", 1);
    // One name is set and the other is not: the first is replaced, and the second stays in the
    // text with its percent signs.
    SetText(RegRoot::LocalMachine, kEnvironmentKey, "TEMP", "%PEROVEX_TEST_HOME%/temp/%UNSET_PEROVEX_NAME%",
            platform::kRegExpandSz);
    BaseSettings settings;
    // ReadStringEx returns the stored text unexpanded; only GetSystemEnvironmentVariable replaces
    // the names.
    EXPECT_EQ(settings.ReadStringEx(kEnvironmentKey, "TEMP", "", kHKeyLocalMachine),
              "%PEROVEX_TEST_HOME%/temp/%UNSET_PEROVEX_NAME%");
    EXPECT_EQ(settings.GetSystemEnvironmentVariable("TEMP"), "/home/site/temp/%UNSET_PEROVEX_NAME%");
    EXPECT_EQ(settings.GetSystemEnvironmentVariable("NOPE"), "");
}

TEST_F(BaseSettingsTest, TransfersInProgressList) {
    BaseSettings settings;
    EXPECT_EQ(settings.AddInExe("upload 1"), 0);
    EXPECT_EQ(settings.AddInExe("upload 2"), 1);
    EXPECT_EQ(settings.AddInExe("upload 1"), 0); // already there: nothing written
    // The argument has to be the beginning of a stored entry, and the lowest matching slot wins. A
    // text longer than the entry does not match, hence -1 for the last one.
    EXPECT_EQ(settings.FindInExePrefix("upload 2"), 1);
    EXPECT_EQ(settings.FindInExePrefix("upload"), 0);
    EXPECT_EQ(settings.FindInExePrefix("upload 2 and more"), -1);
    // Deleting empties slot 0 without moving the later entries up, and index -1 is ignored:
    // "upload 2" is still found in slot 1 further down.
    settings.DeleteInExe(0);
    settings.DeleteInExe(-1);
    EXPECT_EQ(settings.GetInExe(0), "");
    EXPECT_EQ(settings.AddInExe("upload 3"), 0); // the first free slot
    // Slots 0 and 1 hold "upload 3" and "upload 2", so filling from 2 onwards leaves no slot free.
    for (int i = 2; i < kInExeSlots; ++i)
        settings.SetInExe(i, "other " + std::to_string(i));
    EXPECT_EQ(settings.AddInExe("one too many"), -1);
    // An entry already in the list is found even when the list is full, so the search for it must
    // come before the refusal.
    EXPECT_EQ(settings.AddInExe("upload 2"), 1);
    std::string stored;
    // The list lies directly under the Perovex key of the user, one value per slot, with the slot
    // number in the value's name.
    EXPECT_EQ(platform::RegGetString(RegRoot::CurrentUser, "Software\\Perovex", "InExe.24", stored), 0u);
    EXPECT_EQ(stored, "other 24");
}

// Six processes add an entry to the same list at the same time. If finding a free slot and writing
// it were not one locked step, two of them could take the same slot and one entry would be lost.
TEST_F(BaseSettingsTest, AgentsStartingTogetherTakeDifferentSlots) {
    constexpr int kAgents = 6;
    std::vector<pid_t> children;
    for (int p = 0; p < kAgents; ++p) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child must leave through _exit: returning would run the rest of the test and the
        // fixture's clean-up a second time, on the folder it shares with the parent.
        if (pid == 0) {
            BaseSettings settings;
            ::_exit(settings.AddInExe("transfer " + std::to_string(p)) >= 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    // All children are waited for before the list is read. WIFEXITED is checked first because the
    // exit code means nothing for a child ended by a signal.
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    BaseSettings settings;
    std::set<std::string> stored;
    for (int i = 0; i < kInExeSlots; ++i)
        if (!settings.GetInExe(i).empty())
            stored.insert(settings.GetInExe(i));
    // The texts differ by their number, so an overwritten slot would show up as fewer than six.
    EXPECT_EQ(stored.size(), static_cast<size_t>(kAgents));
    for (int p = 0; p < kAgents; ++p)
        EXPECT_GE(settings.FindInExePrefix("transfer " + std::to_string(p)), 0);
}

TEST_F(BaseSettingsTest, UpgradeCheckIsDueFromTheStoredHour) {
    // Replaces the platform's clock for this test, so hours pass only through Advance.
    platform::ScopedTestClock clock;
    BaseSettings settings(m_log.get());
    auto hourNow = [] {
        return static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::hours>(platform::GetClock().Now().time_since_epoch())
                .count());
    };
    EXPECT_TRUE(settings.IsUpgradeCheckDue()); // never checked: due, and the hour is stored
    EXPECT_TRUE(m_lines->Contains("No record exists that the check for product updates has ever been done."));
    EXPECT_EQ(settings.ReadDWORD(kZantro, "NextUpgradeCheck", 0, kHKeyCurrentUser), hourNow());
    // With H as the current hour, the next check is stored as H+24. After 23 hours it is not yet
    // due, and at exactly H+24 it is, so the comparison includes the stored hour.
    settings.SetNextUpgradeCheck(24);
    EXPECT_FALSE(settings.IsUpgradeCheckDue());
    clock.clock().Advance(std::chrono::hours(23));
    EXPECT_FALSE(settings.IsUpgradeCheckDue());
    clock.clock().Advance(std::chrono::hours(1));
    EXPECT_TRUE(settings.IsUpgradeCheckDue());
}

TEST_F(BaseSettingsTest, DamagedHiveGivesDefaultsAndALoggedError) {
    SetDword(RegRoot::LocalMachine, kZantro, "RemotePort", 8443);
    // Overwrites the whole file, including the valid 8443 just saved, with a number that cannot be
    // parsed. The other hive gets a key line without its closing bracket. Each temporary stream
    // closes at the end of its statement, so the text is on disk before the settings are read.
    std::ofstream(m_registry + "/HKLM.reg") << "[Software\\Perovex\\Zantro]\n\"RemotePort\"=dword:zz\n";
    std::ofstream(m_registry + "/HKCU.reg") << "[Software\\Perovex\\Zantro\n";
    BaseSettings settings(m_log.get());
    EXPECT_EQ(settings.GetRemotePort(), 443u);
    EXPECT_FALSE(settings.GetAllowNonHTTPS());
    // Error 1009 is the system's code for a corrupt registry database. It is logged once for each
    // hive, with the full path of the value that was asked for.
    EXPECT_TRUE(m_lines->Contains(
        "error   | RegOpenKeyEx <HKEY_LOCAL_MACHINE\\Software\\Perovex\\Zantro\\RemotePort> "
        "Error <1009><0x000003f1>"));
    EXPECT_TRUE(m_lines->Contains(
        "error   | RegOpenKeyEx <HKEY_CURRENT_USER\\Software\\Perovex\\Zantro\\AllowNonHTTPS> "
        "Error <1009><0x000003f1>"));
    // Saving a setting starts the hive afresh and keeps the damaged file.
    settings.SetDWORD(kZantro, "AllowNonHTTPS", 1, kHKeyCurrentUser);
    EXPECT_TRUE(settings.GetAllowNonHTTPS());
    EXPECT_TRUE(std::filesystem::exists(m_registry + "/HKCU.reg.damaged"));
}

// The short form "HKCU" is not a known root name, yet it reads the user's value and logs the
// mapping at info level. The known machine root is taken as given and finds nothing, since the
// name was stored only for the user.
TEST_F(BaseSettingsTest, UnknownRootMapsToTheUserHiveWithAWarning) {
    BaseSettings settings(m_log.get());
    settings.SetString(kZantro, "UserName", "alice", "HKEY_CURRENT_USER");
    EXPECT_EQ(settings.GetUserName("HKCU"), "alice");
    EXPECT_TRUE(m_lines->Contains(
        "info    | BaseSettings::GetHKEYFromClass - Warning: Mapping Class <HKCU> to HKEY_CURRENT_USER"));
    EXPECT_EQ(settings.GetUserName(kHKeyLocalMachine), "");
}

TEST_F(BaseSettingsTest, LogFileSettingsReachTheFileAppender) {
    // Both values are stored before the appender is created, because it is given no settings
    // object and has to pick them up from the registry itself.
    SetDword(RegRoot::LocalMachine, kZantro, "LogFileCount", 7);
    SetDword(RegRoot::LocalMachine, kZantro, "MaxLogFileSize", 12345);
    CFileLogAppender appender(kLogInfo, "Settings.log", FileLogLayout);
    EXPECT_EQ(appender.GetFileCount(), 7);
    EXPECT_EQ(appender.GetMaxSize(), 12345u);
}

} // namespace
