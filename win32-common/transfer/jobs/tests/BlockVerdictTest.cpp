// The verdict a fetching job waits for: it waits as long as the block is being unpacked, however
// many slices that takes, and ends at once on the verdict or a stop.
#include "transfer/jobs/BlockVerdict.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// Counts the waiter's looks at its stop condition, so a test can tell it only after several.
class StopLooks {
public:
    bool Look() {
        std::lock_guard guard(m_lock);
        ++m_looks;
        m_looked.notify_all();
        return m_stop;
    }
    // False when the wait ended before that many looks (a wait that gave up early).
    bool WaitForLooks(int count) {
        std::unique_lock guard(m_lock);
        m_looked.wait(guard, [&] { return m_looks >= count || m_ended; });
        return m_looks >= count;
    }
    void WaitEnded() {
        std::lock_guard guard(m_lock);
        m_ended = true;
        m_looked.notify_all();
    }
    void Stop() {
        std::lock_guard guard(m_lock);
        m_stop = true;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_looked;
    int m_looks = 0;
    bool m_stop = false;
    bool m_ended = false;
};

} // namespace

// Each verdict told after the waiter has looked at its stop condition several times (several
// slices of its wait have passed) is the one Wait returns; a stop ends the wait with no verdict.
TEST(BlockVerdict, WaitLastsUntilTheVerdictOrAStop) {
    struct Case {
        const char* name;
        BlockVerdict::Outcome expected;
    };
    const Case cases[] = {{"handled", BlockVerdict::Outcome::Handled},
                          {"damaged", BlockVerdict::Outcome::Damaged},
                          {"failed", BlockVerdict::Outcome::Failed},
                          {"stopped", BlockVerdict::Outcome::Pending}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlockVerdict verdict;
        StopLooks looks;
        std::jthread teller([&] {
            if (!looks.WaitForLooks(3))
                return;
            switch (c.expected) {
            case BlockVerdict::Outcome::Handled:
                verdict.TellHandled();
                break;
            case BlockVerdict::Outcome::Damaged:
                verdict.TellDamaged("item 2 (b.dcm) does not match its MD5");
                break;
            case BlockVerdict::Outcome::Failed:
                verdict.TellFailed();
                break;
            case BlockVerdict::Outcome::Pending:
                looks.Stop();
                break;
            }
        });
        const BlockVerdict::Outcome outcome = verdict.Wait([&] { return looks.Look(); });
        looks.WaitEnded();
        teller.join();
        EXPECT_EQ(outcome, c.expected);
        if (c.expected == BlockVerdict::Outcome::Damaged) {
            EXPECT_EQ(verdict.Damage(), "item 2 (b.dcm) does not match its MD5");
        }
    }
}

// A verdict told before the wait ends it at once; only the first verdict counts.
TEST(BlockVerdict, TheFirstVerdictCounts) {
    BlockVerdict verdict;
    verdict.TellFailed();
    verdict.TellHandled();
    verdict.TellDamaged("late");
    EXPECT_EQ(verdict.Wait([] { return false; }), BlockVerdict::Outcome::Failed);
    EXPECT_TRUE(verdict.Damage().empty());
}
