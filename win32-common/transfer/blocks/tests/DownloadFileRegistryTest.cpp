// The record the parsers of one download share: its parts keep their own locks, so one file held
// for its bytes (a part written, a change made, a placing) stops no other file's bookkeeping.
#include "transfer/blocks/DownloadFileRegistry.h"
#include "transfer/blocks/DownloadParser.h"
#include "transfer/blocks/tests/BlocksTestSupport.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <future>
#include <optional>

using namespace blocks_test;

namespace {

// The names of a download: made-up numbers step around every name taken, a name given twice is
// told so, and names a failed block gives back are taken again.
TEST(DownloadNames, NumbersStepAroundTakenNamesAndFreedOnesAreTakenAgain) {
    DownloadNames names;
    const auto nameOf = [](int n) { return "/d/" + std::to_string(n) + ".dcm"; };
    EXPECT_FALSE(names.ClaimNamed("/d/1.dcm").repeated);
    EXPECT_TRUE(names.ClaimNamed("/d/1.dcm").repeated);
    struct Step {
        int start;
        std::string expected;
    };
    for (const Step& step : {Step{0, "/d/0.dcm"}, Step{0, "/d/2.dcm"}, Step{1, "/d/3.dcm"},
                             Step{5, "/d/5.dcm"}, Step{0, "/d/4.dcm"}, Step{0, "/d/6.dcm"}}) {
        SCOPED_TRACE(step.expected);
        EXPECT_EQ(names.ClaimNumbered(step.start, nameOf).name, step.expected);
    }
    names.Release({"/d/2.dcm", "/d/4.dcm"});
    EXPECT_EQ(names.ClaimNumbered(0, nameOf).name, "/d/2.dcm");
    EXPECT_EQ(names.ClaimNumbered(0, nameOf).name, "/d/4.dcm");
    EXPECT_EQ(names.ClaimNumbered(0, nameOf).name, "/d/7.dcm");
    names.Record("/e/f/x.bin");
    EXPECT_EQ(names.Folders(), (std::set<std::string>{"/d", "/e/f"}));
}

// Making the record of a download leaves the process's allowance of open files as it was: the
// agent sets it once at its start.
TEST(DownloadFileRegistry, LeavesTheOpenFileLimitAlone) {
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_GT(saved.rlim_max, 64u);
    struct rlimit lowered = saved;
    lowered.rlim_cur = std::min<rlim_t>(saved.rlim_cur, saved.rlim_max - 1);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    { const DownloadFileRegistry registry; }
    struct rlimit after {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(after.rlim_cur, lowered.rlim_cur);
}

// While one split file is held for its bytes (as while the server's changes are made to it), a
// block of other files, whole and in parts, is unpacked and its names taken; the held file's own
// part is written once it is let go, and every file is placed at the end.
TEST(DownloadFileRegistry, OneHeldFileStopsNoOtherFileOfTheDownload) {
    TempFolder sandbox;
    const std::string output = sandbox / "out";
    auto split = std::make_shared<DownloadFileRegistry>();
    const auto parse = [&](const std::string& input) {
        DownloadParser parser({.SplitFileParts = split, .BlockId = input});
        return parser.Parse(input, output) ? std::string() : parser.GetParseError();
    };
    const std::string heldHead = NoiseBytes(300, 1);
    WriteText(sandbox / "1",
              StandardItem(heldHead, "<meta><fileName>held.bin</fileName><offset>0</offset></meta>") +
                  StandardEnd());
    ASSERT_EQ(parse(sandbox / "1"), "");

    const std::string other = NoiseBytes(400, 2);
    WriteText(sandbox / "2",
              StandardItem("whole") +
                  StandardItem(other, "<meta><fileName>other.bin</fileName><offset>0</offset></meta>") +
                  StandardEnd());
    const std::string heldTail = NoiseBytes(200, 3);
    WriteText(sandbox / "3",
              StandardItem(heldTail, "<meta><fileName>held.bin</fileName><offset>300</offset></meta>") +
                  StandardEnd());
    std::optional<SplitFileTemporaries::Hold> held = split->Temporaries().HoldFile(output + "/held.bin");
    std::future<std::string> others = std::async(std::launch::async, parse, sandbox / "2");
    std::future<std::string> tail = std::async(std::launch::async, parse, sandbox / "3");
    // Ends at once unless the held file stops it; a generous bound only keeps a fault from hanging.
    const bool othersDone = others.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    held.reset();
    ASSERT_TRUE(othersDone) << "a block of other files waited for the held file";
    EXPECT_EQ(others.get(), "");
    EXPECT_EQ(tail.get(), "");

    std::string failure;
    ASSERT_TRUE(split->PlaceAll(failure)) << failure;
    EXPECT_EQ(ReadText(output + "/0.dcm"), "whole");
    EXPECT_TRUE(ReadText(output + "/other.bin") == other);
    EXPECT_TRUE(ReadText(output + "/held.bin") == heldHead + heldTail);
}

} // namespace
