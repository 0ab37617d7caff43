// The bound of ready blocks: a take past the bound waits until a place is given back, and a
// stop or the bound's close ends the wait with no place.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "tools/testsupport/TestSupport.h"
#include "transfer/jobs/ReadyBlockBound.h"

namespace {

using testsupport::OnExit;
using testsupport::WaitUntil;

TEST(ReadyBlockBound, ATakePastTheBoundWaitsForAPlaceGivenBack) {
    ReadyBlockBound bound(2);
    std::vector<ReadyBlockBound::Place> places;
    places.push_back(bound.Take([] { return false; }));
    places.push_back(bound.Take([] { return false; }));
    ASSERT_TRUE(places[0] && places[1]);
    std::atomic<bool> had{false};
    std::atomic<bool> ended{false};
    ReadyBlockBound::Place third;
    std::jthread waiter([&] {
        third = bound.Take([] { return false; });
        had = static_cast<bool>(third);
        ended = true;
    });
    // On every path the wait ends before the waiter is joined.
    const OnExit close([&] { bound.Close(); });
    ASSERT_TRUE(WaitUntil([&] { return bound.Waiting() == 1 || ended; }));
    ASSERT_FALSE(ended) << "a take past the bound did not wait";
    EXPECT_EQ(bound.Taken(), 2);
    // The sender takes a block: its place goes to the waiting compression.
    places[0].Release();
    waiter.join();
    EXPECT_TRUE(had);
    EXPECT_EQ(bound.Taken(), 2);
    EXPECT_EQ(bound.MostTaken(), 2);
    places.clear();
    third.Release();
    EXPECT_EQ(bound.Taken(), 0);
}

TEST(ReadyBlockBound, WideningAdmitsAWaiterUpToTheMost) {
    ReadyBlockBound bound(1);
    ReadyBlockBound::Place first = bound.Take([] { return false; });
    ReadyBlockBound::Place second;
    std::atomic<bool> ended{false};
    std::jthread waiter([&] {
        second = bound.Take([] { return false; });
        ended = true;
    });
    const OnExit close([&] { bound.Close(); });
    ASSERT_TRUE(WaitUntil([&] { return bound.Waiting() == 1 || ended; }));
    ASSERT_FALSE(ended) << "a take past the bound did not wait";
    EXPECT_TRUE(bound.Widen(2));
    waiter.join();
    EXPECT_TRUE(first && second);
    EXPECT_FALSE(bound.Widen(2));
    EXPECT_EQ(bound.Bound(), 2);
}

// How a wait for a place ends without one.
struct Ending {
    const char* name;
    bool byStop; // the stop the waiter looks at; else the bound is closed
};

class ReadyBlockBoundEnding : public ::testing::TestWithParam<Ending> {};

TEST_P(ReadyBlockBoundEnding, EndsTheWaitWithoutAPlace) {
    ReadyBlockBound bound(1);
    ReadyBlockBound::Place held = bound.Take([] { return false; });
    ASSERT_TRUE(held);
    std::atomic<bool> stopped{false};
    std::optional<bool> had;
    std::atomic<bool> ended{false};
    std::jthread waiter([&] {
        had = static_cast<bool>(bound.Take([&] { return stopped.load(); }));
        ended = true;
    });
    const OnExit close([&] { bound.Close(); });
    ASSERT_TRUE(WaitUntil([&] { return bound.Waiting() == 1 || ended; }));
    ASSERT_FALSE(ended) << "a take past the bound did not wait";
    if (GetParam().byStop)
        stopped = true;
    else
        bound.Close();
    waiter.join();
    ASSERT_TRUE(had.has_value());
    EXPECT_FALSE(*had);
    EXPECT_EQ(bound.Taken(), 1);
    // A closed bound gives nothing until opened again.
    if (!GetParam().byStop) {
        EXPECT_FALSE(bound.Take([] { return false; }));
        held.Release();
        bound.Open(1);
        EXPECT_TRUE(bound.Take([] { return false; }));
    }
}

INSTANTIATE_TEST_SUITE_P(Endings, ReadyBlockBoundEnding,
                         ::testing::Values(Ending{"Stop", true}, Ending{"Close", false}),
                         [](const ::testing::TestParamInfo<Ending>& info) { return info.param.name; });

} // namespace
