#include "transfer/http/CZantroAccessManager.h"

#include "DovrelBase/cpp/Log.h"
#include "platform/core/Clock.h"
#include "transfer/http/tests/ClientTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using std::chrono::milliseconds;

class AccessManagerTest : public ::testing::Test {
protected:
    static std::vector<std::string> Urls(const std::vector<ZantroAccessUrl>& list) {
        std::vector<std::string> urls;
        for (const auto& u : list)
            urls.push_back(u.Url);
        return urls;
    }

    platform::ScopedTestClock m_clock;
    clienttest::CapturingLog m_log;
    CZantroAccessManager m_manager;
};

TEST_F(AccessManagerTest, ParsesListsAndDropsEmptyOrUnknownItems) {
    struct Case {
        std::string text;
        std::vector<std::string> primaries;
        std::vector<std::string> backups;
        std::string warnedItem; // item named by a warning, "" for none
    } cases[] = {
        {"https://one.example", {"https://one.example"}, {}, ""},
        {"pri=https://a,bu=https://b,pri=https://c", {"https://a", "https://c"}, {"https://b"}, ""},
        {"pri=https://a,other=https://x", {"https://a"}, {}, "Item <other=https://x> must start with"},
        {"pri=https://a,,pri=https://c", {"https://a", "https://c"}, {}, "Item <> must start with"},
        {"pri=,pri=https://c,bu=", {"https://c"}, {}, "Item <pri=> names no URL"},
        {" pri= https://a , bu=https://b ", {"https://a"}, {"https://b"}, ""},
        {"pri=https://a,pri=https://a", {"https://a", "https://a"}, {}, ""},
        // A list without a primary is served by its backups, never by an empty address.
        {"bu=https://b", {"https://b"}, {}, "backup(s) serve as the primaries"},
        {"bu=https://x,bu=https://y", {"https://x", "https://y"}, {}, "<2> backup(s) serve as the primaries"},
        {"pri=,bu=https://b", {"https://b"}, {}, "backup(s) serve as the primaries"},
        // An address without a host reaches nothing: the backup serves, never an empty host.
        {"pri=https://,bu=https://b", {"https://b"}, {}, "Item <pri=https://> names no host"},
        {"pri=https:///,bu=https://b", {"https://b"}, {}, "Item <pri=https:///> names no host"},
        {"pri=https://:443/x,pri=https://a", {"https://a"}, {}, "Item <pri=https://:443/x> names no host"},
        {"pri=https://a,bu=https://user@", {"https://a"}, {}, "Item <bu=https://user@> names no host"},
        {"https:///", {}, {}, "<https:///> names no host"},
        {"pri=https://,bu=https:///", {}, {}, "Item <bu=https:///> names no host"},
    };
    for (const auto& c : cases) {
        m_log.Clear();
        m_manager.ParseAccessUrl(m_log.get(), c.text);
        EXPECT_EQ(Urls(m_manager.PrimaryZantroAccessUrlVector), c.primaries) << c.text;
        EXPECT_EQ(Urls(m_manager.BackupZantroAccessUrlVector), c.backups) << c.text;
        EXPECT_EQ(m_manager.AccessUrl, c.text);
        if (!c.warnedItem.empty()) {
            EXPECT_TRUE(m_log.Contains(c.warnedItem)) << c.text;
        }
        // Parsing chooses a URL from the primaries.
        std::string selected = m_manager.GetSelectedZantroAccessUrl();
        if (c.primaries.empty())
            EXPECT_EQ(selected, "") << c.text;
        else
            EXPECT_NE(std::find(c.primaries.begin(), c.primaries.end(), selected), c.primaries.end())
                << c.text;
    }
}

TEST(AccessUrlListTest, AnAddressNamesAHostOrIsNone) {
    const struct {
        const char* url;
        bool host;
    } cases[] = {
        {"https://a.example", true},
        {"https://a.example:8443/api", true},
        {"HTTPS://user:secret@a.example/", true},
        {"https://[::1]:443/", true},
        {"http://10.0.0.1", true},
        {"a.example/path", true},
        {"", false},
        {"https://", false},
        {"https:///", false},
        {"https:///a.example", false},
        {"https://:443", false},
        {"https://user@/x", false},
        {"https://[]:443", false},
        {"https:// /x", false},
        {"https://?q=1", false},
        {"https://#f", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UrlNamesAHost(c.url), c.host) << c.url;
}

TEST(AccessUrlListTest, SplitsAtCommasAndTakesTheUrlAfterEachPrefix) {
    using Kind = AccessUrlListItem::Kind;
    struct Case {
        std::string list;
        std::vector<Kind> kinds;
        std::vector<std::string> urls;
    } cases[] = {
        {"", {Kind::Unmarked}, {""}},
        {" https://one ", {Kind::Unmarked}, {"https://one"}},
        {" pri= https://a , bu=http://b,",
         {Kind::Primary, Kind::Backup, Kind::Unmarked},
         {"https://a", "http://b", ""}},
        {"pri=,other=x", {Kind::Primary, Kind::Unmarked}, {"", "other=x"}},
    };
    for (const auto& c : cases) {
        std::vector<Kind> kinds;
        std::vector<std::string> urls;
        for (const AccessUrlListItem& item : SplitAccessUrlList(c.list)) {
            kinds.push_back(item.kind);
            urls.push_back(item.url);
        }
        EXPECT_EQ(kinds, c.kinds) << c.list;
        EXPECT_EQ(urls, c.urls) << c.list;
    }
}

TEST_F(AccessManagerTest, EmptyTextChangesNothingAndBackupsAloneServeAsPrimaries) {
    EXPECT_EQ(m_manager.GetSelectedZantroAccessUrl(), "");
    m_manager.ParseAccessUrl(m_log.get(), "pri=https://a");
    m_manager.ParseAccessUrl(m_log.get(), "");
    EXPECT_EQ(m_manager.AccessUrl, "");
    EXPECT_EQ(m_manager.PrimaryCount(), 1u);
    EXPECT_EQ(m_manager.GetSelectedZantroAccessUrl(), "https://a");

    m_manager.ParseAccessUrl(m_log.get(), "bu=https://b");
    EXPECT_EQ(m_manager.SetSelectedZantroAccessUrl(m_log.get(), 1), "https://b");
    EXPECT_FALSE(m_log.Contains("WARNING: Primary access vector is empty"));

    // A list that names no address at all gives none to connect to.
    m_manager.ParseAccessUrl(m_log.get(), "pri=,bu=");
    EXPECT_EQ(m_manager.SetSelectedZantroAccessUrl(m_log.get(), 1), "");
    EXPECT_TRUE(m_log.Contains("WARNING: Primary access vector is empty"));
}

TEST_F(AccessManagerTest, BackOffWaitsOnTheClockAndThenTakesBackupsInTurn) {
    m_manager.ParseAccessUrl(m_log.get(), "pri=https://a,pri=https://b,bu=https://x,bu=https://y");
    // Put both primaries into back-off for a long time.
    for (int i = 0; i < 2; ++i) {
        m_manager.PrimaryZantroAccessUrlVector[static_cast<size_t>(i)].NextTry =
            platform::GetClock().MonotonicMs() + 600000;
    }
    // With back-off 0 the start entry is taken whatever its back-off.
    std::string first = m_manager.SetSelectedZantroAccessUrl(m_log.get(), 0);
    EXPECT_TRUE(first == "https://a" || first == "https://b");

    int64_t before = platform::GetClock().MonotonicMs();
    EXPECT_EQ(m_manager.SetSelectedZantroAccessUrl(m_log.get(), 1), "https://x");
    EXPECT_EQ(platform::GetClock().MonotonicMs() - before, 10000); // one 10-second wait
    EXPECT_TRUE(m_log.Contains("No servers available for transfer - waiting 10 seconds..."));
    EXPECT_EQ(m_manager.SetSelectedZantroAccessUrl(m_log.get(), 1), "https://y");
    EXPECT_EQ(m_manager.SetSelectedZantroAccessUrl(m_log.get(), 1), "https://x");

    // A shorter list parsed later starts the backups over (no stale index).
    m_manager.BackupIdx = 1;
    m_manager.ParseAccessUrl(m_log.get(), "pri=https://a,bu=https://z");
    EXPECT_EQ(m_manager.BackupIdx, 0);
    m_manager.PrimaryZantroAccessUrlVector[0].NextTry = platform::GetClock().MonotonicMs() + 600000;
    EXPECT_EQ(m_manager.SetSelectedZantroAccessUrl(m_log.get(), 1), "https://z");
}

TEST_F(AccessManagerTest, WithoutBackupsTheChoiceWaitsUntilAUrlLeavesBackOffOrCancel) {
    m_manager.ParseAccessUrl(m_log.get(), "https://only");
    m_manager.UpdateSelectedUrlNextTry(25000, 1, m_log.get());
    EXPECT_TRUE(
        m_log.Contains("Retry: Waiting <25000> ms for retry <1> (URL will be skipped for <25000> ms)"));
    int64_t before = platform::GetClock().MonotonicMs();
    EXPECT_EQ(m_manager.SetSelectedZantroAccessUrl(m_log.get(), 1), "https://only");
    EXPECT_EQ(platform::GetClock().MonotonicMs() - before, 30000); // three 10-second steps

    // A cancel ends the wait with no URL.
    m_manager.UpdateSelectedUrlNextTry(600000, 2, m_log.get());
    int checks = 0;
    EXPECT_EQ(m_manager.SetSelectedZantroAccessUrl(m_log.get(), 1, [&] { return ++checks > 3; }), "");
    EXPECT_LT(platform::GetClock().MonotonicMs() - before, 30000 + 600000);
}

TEST_F(AccessManagerTest, BackOffUsesA64BitClock) {
    // Far beyond the 32-bit tick count's wrap.
    m_clock.clock().Advance(milliseconds(int64_t{1} << 33));
    m_manager.ParseAccessUrl(m_log.get(), "pri=https://a,bu=https://b");
    m_manager.UpdateSelectedUrlNextTry(5000, 1, m_log.get());
    const ZantroAccessUrl& a = m_manager.Primary(0);
    EXPECT_GT(a.NextTry, int64_t{1} << 33);
    EXPECT_FALSE(a.IsUsable(platform::GetClock().MonotonicMs()));
    EXPECT_EQ(m_manager.SelectedZantroAccessUrl.NextTry, a.NextTry);
    m_clock.clock().Advance(milliseconds(5000));
    EXPECT_TRUE(a.IsUsable(platform::GetClock().MonotonicMs()));
}

TEST_F(AccessManagerTest, ApiUrlBypassesTheListsAndTakesTheBackOff) {
    m_manager.ParseAccessUrl(m_log.get(), "pri=https://a");
    EXPECT_EQ(m_manager.SelectApiUrl("https://api.example"), "https://api.example");
    EXPECT_EQ(m_manager.GetSelectedZantroAccessUrl(), "https://api.example");
    m_manager.UpdateSelectedUrlNextTry(5000, 1, m_log.get());
    EXPECT_GT(m_manager.ApiUrlMap.NextTry, 0);
    EXPECT_EQ(m_manager.Primary(0).NextTry, 0);
}

TEST_F(AccessManagerTest, DumpsUseTheCommonLayout) {
    m_manager.ParseAccessUrl(m_log.get(), "pri=https://a,bu=https://b");
    std::string dump = m_manager.Dump("");
    EXPECT_EQ(dump.find("CZantroAccessManager:"), 0u);
    EXPECT_EQ(dump.find(" = ", 0), 40u);
    EXPECT_NE(dump.find("    AccessUrl                            = <pri=https://a,bu=https://b>\n"),
              std::string::npos)
        << dump;
    EXPECT_NE(dump.find("ZantroAccessUrl:"), std::string::npos);
    EXPECT_NE(dump.find("BackupIdx                            = <0>"), std::string::npos) << dump;

    std::string table = m_manager.DumpUrlVectors();
    EXPECT_EQ(table.find("Primary and Backup Access URL vector(s).  Current TickCount <"), 0u);
    EXPECT_NE(table.find("    URL: <https://a> // Next Try: <0> // Delta: <"), std::string::npos) << table;
    EXPECT_NE(table.find("Backup Access URL Vector: <0x"), std::string::npos);
}

} // namespace
