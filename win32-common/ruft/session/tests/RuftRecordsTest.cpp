// The small records of the RUFT layer: the job order of a TarvoJob and the dumps.
#include <gtest/gtest.h>

#include "ruft/TarvoParameters.h"
#include "ruft/session/RuftFileStats.h"
#include "ruft/session/RuftJobStats.h"
#include "ruft/session/TarvoJob.h"

namespace {

// The locations are set before the order, because the order takes over pointers to them.
TEST(TarvoJobTest, AJobOrderHoldsItsOwnCopyAndIsReplacedWhole) {
    TarvoJob job(TarvoJobType::Upload);
    EXPECT_FALSE(job.RuftJobOrder);
    EXPECT_FALSE(job.ManagerJobId);
    job.SrcLocation = Tarvo::RuftManager::CreateLocalLocation();
    job.DstLocation = Tarvo::RuftManager::CreateRemoteLocation("ruft.example.test", "u", "p");
    XferParams parameters;
    parameters.cookie = "/trv/T1/0/0-0";
    // A pattern is set so that the empty list checked below is the work of the copying.
    parameters.E_option_patterns = {"*.tmp"};
    job.SetRuftJobOrder(parameters);
    ASSERT_TRUE(job.RuftJobOrder);
    const XferParams* first = job.RuftJobOrder->xferParams;
    EXPECT_NE(first, &parameters);
    EXPECT_EQ(first->cookie, "/trv/T1/0/0-0");
    EXPECT_TRUE(first->E_option_patterns.empty());
    // The order points at the job's own locations and makes no copies of them, so they must live
    // as long as it does.
    EXPECT_EQ(job.RuftJobOrder->source, job.SrcLocation.get());
    EXPECT_EQ(job.RuftJobOrder->destination, job.DstLocation.get());

    parameters.cookie = "second";
    // The second call puts a new order in place of the old one, so first is not read from here on.
    job.SetRuftJobOrder(parameters);
    EXPECT_EQ(job.RuftJobOrder->xferParams->cookie, "second");
    const std::string dump = job.Dump("");
    EXPECT_EQ(dump.rfind("TarvoJob:", 0), 0u) << dump;
    // The type is dumped as its number, 2 for Upload, not as its name.
    EXPECT_NE(dump.find("    TarvoJobType                         = <2>\n"), std::string::npos) << dump;
}

TEST(TarvoJobTest, TypeNames) {
    // Numbers just outside 0 to 3, on both sides, must still give a printable text.
    const std::vector<std::pair<int, const char*>> names = {{0, "Undefined"}, {1, "None"}, {2, "Upload"},
                                                            {3, "Download"},  {4, "???"},  {-1, "???"}};
    for (const auto& [type, name] : names)
        EXPECT_STREQ(GetTarvoJobTypeName(type), name) << type;
}

TEST(RuftStatsDumpTest, SessionDumpNeverShowsTheUserAndPrintsCountersWhole) {
    Tarvo::RuftManager::JobStats stats;
    stats.job_id = "J1";
    stats.user = "radiology";
    // 5000000000 does not fit in 32 bits; cut down to them it would print as 705032704.
    stats.total_bytes_written = 5000000000ull;
    RuftJobStats copy(stats);
    // Changed after the copy was made: J1 in the dump shows that the copy keeps its own value.
    stats.job_id = "changed";
    const std::string dump = copy.Dump("        ");
    EXPECT_NE(dump.find("<J1>"), std::string::npos);
    EXPECT_NE(dump.find("<######>"), std::string::npos);
    EXPECT_EQ(dump.find("radiology"), std::string::npos);
    EXPECT_NE(dump.find("<5000000000>"), std::string::npos);
    EXPECT_NE(dump.find("policy "), std::string::npos);
}

TEST(RuftStatsDumpTest, DeepIndentStillSeparatesNameAndValue) {
    Tarvo::RuftManager::FileStats stats;
    stats.filename = "/data/a.cmp";
    stats.err_code = 36;
    // An indent of 44 is wider than the 40 columns that a top-level dump gives to indent and name
    // together, so padding alone would leave no gap before the equals sign.
    const std::string indent(44, ' ');
    const std::string dump = RuftFileStats(stats).Dump(indent);
    EXPECT_NE(dump.find("filename = </data/a.cmp>"), std::string::npos) << dump;
    EXPECT_NE(dump.find("err_code  = <36>"), std::string::npos) << dump;
}

} // namespace
