/*
 * Exercises named events wrapped in an EventManagementBlock: creating, declaring, polling and
 * clearing them, and the log line that goes with a step. A test creates a block, changes the event
 * through DeclareEvent or ClearEvent, and observes it through CheckForEvent and the block's
 * callback. RecordingLog captures text and level; passing a null logger keeps a step out of the
 * recorded lines.
 */
#include "DovrelBase/cpp/SysEvent.h"

#include "SyncTestLog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

namespace {

// Events are shared by name, so the running test's name is appended; otherwise an event left set
// by one test could be seen as set in another.
std::string EventName(const char* base) {
    return std::string(base) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

TEST(SysEvent, CreatedBlockIsNamedAndLoggedAndSharesTheNamedEvent) {
    RecordingLog log;
    const std::string name = EventName("CancelTransferEvent");
    auto block = SysEvent::CreateEventManagementBlock(log.get(), "CUploadDlg::OnInitDialog", name);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->m_name, name);
    ASSERT_TRUE(block->m_event);
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].first, kLogDebug);
    // The name goes into the pattern unescaped, which works because it holds just letters and a
    // hyphen. MatchesRegex has to match the whole line, not a part of it.
    EXPECT_THAT(log.Lines()[0].second,
                MatchesRegex("SysEvent::CreateEventManagementBlock - <CUploadDlg::OnInitDialog> created "
                             "EventManagementBlock <0x[0-9a-f]{8,}> for event <" +
                             name + "><0x[0-9a-f]{8,}>"));

    // A second block under the same name opens the same event.
    auto other = SysEvent::CreateEventManagementBlock(nullptr, "other", name);
    EXPECT_EQ(other->m_event, block->m_event);
    EXPECT_EQ(SysEvent::DeclareEvent(other.get(), nullptr, "other"), 0u);
    // The event was set through the other block, so seeing it here proves that the two blocks
    // share one event and not merely a name.
    EXPECT_TRUE(SysEvent::CheckForEvent(block.get(), "check", nullptr, false));
}

TEST(SysEvent, SetCancelEventIsSeenByEveryLaterCheck) {
    RecordingLog log;
    auto block = SysEvent::CreateEventManagementBlock(nullptr, "w", EventName("CancelTransferEvent"));
    int callbacks = 0;
    // Runs inside CheckForEvent when the event is found set, and receives the caller's text and
    // the polled block.
    block->m_callback = [&](CLog*, const std::string& where, EventManagementBlock* seen) {
        EXPECT_EQ(where, "CJob::IsCancelled");
        EXPECT_EQ(seen, block.get());
        ++callbacks;
    };
    EXPECT_FALSE(SysEvent::CheckForEvent(block.get(), "CJob::IsCancelled", log.get(), false));
    EXPECT_TRUE(log.Lines().empty());

    // A result of 0 is no proof that the event was set: a missing block or handle gives 0 too, as
    // MissingBlockOrHandle shows.
    EXPECT_EQ(SysEvent::DeclareEvent(block.get(), log.get(), "CUploadDlg::OnCancel"), 0u);
    EXPECT_THAT(log.Messages(),
                ElementsAre(StartsWith("SysEvent::DeclareEvent - <CUploadDlg::OnCancel> declaring "
                                       "event <")));
    EXPECT_EQ(log.Lines()[0].first, kLogDebug);
    EXPECT_TRUE(SysEvent::CheckForEvent(block.get(), "CJob::IsCancelled", log.get(), false));
    // A check does not consume the event, so a second one still succeeds.
    EXPECT_TRUE(SysEvent::CheckForEvent(block.get(), "CJob::IsCancelled", log.get(), true));
    // Of the three polls so far the first found the event unset and made no callback, which leaves
    // two.
    EXPECT_EQ(callbacks, 2);

    EXPECT_EQ(SysEvent::ClearEvent(block.get(), nullptr, "CUploadDlg::OnResume"), 0u);
    EXPECT_FALSE(SysEvent::CheckForEvent(block.get(), "CJob::IsCancelled", nullptr, false));
}

TEST(SysEvent, VerbosePollOfAnUnsetEventWritesTheTimeOutLine) {
    RecordingLog log;
    const std::string name = EventName("PauseTransferEvent");
    auto block = SysEvent::CreateEventManagementBlock(nullptr, "w", name);
    EXPECT_FALSE(SysEvent::CheckForEvent(block.get(), "CZantroConnect::IsPaused", log.get(), true));
    // The same poll without the verbose flag writes nothing; with it, the time-out result
    // 0x00000102 is reported at info level.
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].first, kLogInfo);
    EXPECT_THAT(log.Lines()[0].second,
                MatchesRegex("SysEvent::CheckForEvent - for <CZantroConnect::IsPaused> WaitFor <" + name +
                             "><0x[0-9a-f]+> returned <0x00000102> WAIT_TIMEOUT"));
}

TEST(SysEvent, MissingBlockOrHandle) {
    RecordingLog log;
    // No block: quiet unless verbose.
    EXPECT_FALSE(SysEvent::CheckForEvent(nullptr, "quiet", log.get(), false));
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_FALSE(SysEvent::CheckForEvent(nullptr, "loud", log.get(), true));
    EXPECT_EQ(SysEvent::DeclareEvent(nullptr, log.get(), "set"), 0u);

    // A block without an event, unlike a missing block, is reported even when the check is not
    // verbose.
    EventManagementBlock empty;
    empty.m_name = "Nothing";
    EXPECT_FALSE(SysEvent::CheckForEvent(&empty, "check", log.get(), false));
    EXPECT_EQ(SysEvent::DeclareEvent(&empty, log.get(), "set"), 0u);

    // Four lines for five calls, in call order: the quiet check on a null block leaves none.
    EXPECT_THAT(
        log.Messages(),
        ElementsAre("SysEvent::CheckForEvent - called from <loud> with NULL EventManagementBlock",
                    "SysEvent::DeclareEvent - called from <set> with NULL EventManagementBlock",
                    "SysEvent::CheckForEvent - for <check> event <Nothing><0x00000000> has null handle, "
                    "nothing to wait for",
                    "SysEvent::DeclareEvent - for <set> event <Nothing><0x00000000> not declared, handle is "
                    "NULL"));
    for (const auto& line : log.Lines())
        EXPECT_EQ(line.first, kLogInfo);
}

} // namespace
