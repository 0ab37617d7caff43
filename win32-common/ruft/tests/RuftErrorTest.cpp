/*
 * Checks the error record of the RUFT layer: looking it up by code, building, copying and moving
 * it, and merging two into one. A look-up takes the texts from a table shared by its callers and
 * adds the caller's place to them. The table is built when a look-up needs it, so two tests can
 * delete it without harming those that run later. The remaining tests build their records by hand.
 */
#include "ruft/RuftError.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each row stands for its own code: the look-up gives that code, the caller's place, the row's name
// and both of its texts. The texts themselves are the table's; they are checked where they reach a
// log or the screen, not copied here.
TEST(RuftErrorTable, HasFortySevenRowsEachWithItsNameAndTextsAndNoneForTheGaps) {
    int rows = 0;
    std::set<std::string> names;
    // Codes from -5 to 199 are tried. A row outside that range would escape the count of 47, which
    // has to change with each row added or removed.
    for (int code = -5; code < 200; ++code) {
        if (!RuftError::FindRow(code))
            continue;
        ++rows;
        SCOPED_TRACE(code);
        const RuftError error = GetRuftError(code, "Caller::Where");
        EXPECT_EQ(error.Code, code);
        EXPECT_EQ(error.GetWhere(), "Caller::Where");
        EXPECT_EQ(error.GetName().rfind("ERR_", 0), 0u) << error.GetName();
        EXPECT_TRUE(names.insert(error.GetName()).second) << "a second row named " << error.GetName();
        EXPECT_FALSE(error.GetDescription().empty());
        EXPECT_FALSE(error.GetMessage().empty());
    }
    EXPECT_EQ(rows, 47);
    // A code without a row still gives a usable record: it keeps its number and the caller's
    // place, has an empty name and description, and is not retryable.
    for (int gap : {-1, 9, 10, 29, 30, 38, 52, 99}) {
        SCOPED_TRACE(gap);
        const RuftError error = GetRuftError(gap, "Caller::Where");
        EXPECT_EQ(error.Code, gap);
        EXPECT_EQ(error.GetWhere(), "Caller::Where");
        EXPECT_EQ(error.GetName(), "");
        EXPECT_EQ(error.GetDescription(), "");
        EXPECT_FALSE(error.Retryable);
    }
}

TEST(RuftErrorTable, IsBuiltAgainAfterDeletion) {
    RuftError::InitializeErrorTable();
    RuftError::DeleteErrorTable();
    // No call to build the table stands between the deletion and this look-up, so the look-up must
    // build it itself.
    const RuftError error = GetRuftError(16, "x");
    EXPECT_EQ(error.GetName(), "ERR_CONNECTION_LOST");
}

TEST(RuftErrorTable, ConcurrentLookupsAgree) {
    // Deleting the table first lets the four threads start while it is not yet built.
    RuftError::DeleteErrorTable();
    std::vector<std::jthread> threads;
    std::vector<std::string> names(4);
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < 200; ++round) {
                const RuftError error = GetRuftError(40, "t");
                // Each thread writes its own element of a vector sized beforehand, so no lock is
                // needed for the names.
                names[i] = error.GetName();
            }
        });
    }
    // The names may be read only after the threads that write them have ended.
    for (auto& thread : threads)
        thread.join();
    for (const auto& name : names)
        EXPECT_EQ(name, "ERR_DATA_TRANSFER_TIMEOUT");
}

TEST(RuftError, ConstructorsFillTheirFields) {
    RuftError adHoc("CZantroConnect::TransferFile", "Tarvo Not Available", -1);
    EXPECT_EQ(adHoc.GetWhere(), "CZantroConnect::TransferFile");
    EXPECT_EQ(adHoc.Code, -1);
    EXPECT_EQ(adHoc.GetName(), "Tarvo Not Available");
    EXPECT_EQ(adHoc.GetDescription(), "Tarvo Not Available");
    EXPECT_EQ(adHoc.GetMessage(), "Tarvo Not Available");
    EXPECT_FALSE(adHoc.Retryable);

    RuftError empty;
    EXPECT_EQ(empty.Code, -1);
    EXPECT_EQ(empty.GetWhere(), "");
    EXPECT_EQ(empty.GetName(), "");

    RuftError missing(nullptr, nullptr, 3);
    EXPECT_EQ(missing.GetWhere(), "-NULL-");
    EXPECT_EQ(missing.GetName(), "-NULL-");
}

TEST(RuftError, CopyShowsMissingTextsAsNullAndANullSourceSaysSo) {
    RuftError source(12, nullptr, "desc", nullptr, true);
    RuftError copy(&source);
    EXPECT_EQ(copy.Name, std::optional<std::string>("-NULL-"));
    EXPECT_EQ(copy.GetDescription(), "desc");
    EXPECT_EQ(copy.Message, std::optional<std::string>("-NULL-"));
    // The place was empty, not missing, so the copy does not turn it into -NULL-.
    EXPECT_EQ(copy.Where, std::optional<std::string>(""));
    EXPECT_TRUE(copy.Retryable);
    EXPECT_EQ(copy.Code, 12);

    RuftError fromNull(static_cast<const RuftError*>(nullptr));
    EXPECT_EQ(fromNull.GetWhere(), "RuftError::RuftError (RuftError * aRuftError)");
    EXPECT_EQ(fromNull.Code, -1);
    EXPECT_EQ(fromNull.GetName(), "aRuftError is NULL");
    EXPECT_EQ(fromNull.GetMessage(), "aRuftError is NULL");
}

// A record handed on by a move is the same record: a text it never had stays missing (a copy
// shows it as "-NULL-").
TEST(RuftError, AMoveHandsTheRecordOnAsItIs) {
    RuftError source(12, nullptr, "desc", nullptr, true);
    source.Where = "Caller::Where";
    const RuftError moved(std::move(source));
    EXPECT_EQ(moved.Name, std::nullopt);
    EXPECT_EQ(moved.Message, std::nullopt);
    // The field itself holds no value; the accessor puts -NULL- in its place on reading.
    EXPECT_EQ(moved.GetName(), "-NULL-");
    EXPECT_EQ(moved.GetDescription(), "desc");
    EXPECT_EQ(moved.GetWhere(), "Caller::Where");
    EXPECT_EQ(moved.Code, 12);
    EXPECT_TRUE(moved.Retryable);
    const RuftError copy(moved);
    EXPECT_EQ(copy.Name, std::optional<std::string>("-NULL-"));
}

TEST(RuftError, MergeKeepsTheFirstFailure) {
    struct Case {
        int first;
        int second;
        int expected;
        const char* expectedWhere;
    };
    // The first code other than 0 wins, and -1 counts as a failure: 14 and 16 give 14, 0 and 16
    // give 16. Two successes give a success record with the place passed to the merge.
    const Case cases[] = {
        {14, 16, 14, "first"}, {0, 16, 16, "second"}, {0, 0, 0, "merge"},
        {-1, 0, -1, "first"},  {0, -1, -1, "second"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.first << " " << c.second);
        const RuftError merged =
            MergeRuftErrors("merge", RuftError("first", "m", c.first), RuftError("second", "m", c.second));
        EXPECT_EQ(merged.Code, c.expected);
        EXPECT_EQ(merged.GetWhere(), c.expectedWhere);
        EXPECT_EQ(merged.GetName(), c.expected == 0 ? "ERR_RUFT_SUCCESS" : "m");
    }
}

} // namespace
