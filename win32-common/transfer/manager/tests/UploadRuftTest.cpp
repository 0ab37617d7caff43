// Whole uploads through the RUFT layer: the upload thread's RUFT start-up (UDP test against the
// reference server's PORTCHECK, persistent session), then the run with its blocks carried by the
// tvcp stand-in into the reference server's RUFT folder; the server rebuilds every file byte for
// byte. The stand-in's fault knobs end in a retry, a fall-back to HTTPS or a clear failure.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "DovrelBase/cpp/SysEvent.h"
#include "platform/core/Clock.h"
#include "ruft/manager/tests/ManagerTestSupport.h"
#include "ruft/session/PersistentTarvoConnection.h"
#include "ruft/session/RuftInterface.h"
#include "transfer/manager/tests/UploadTestSupport.h"
#include "transfer/policy/CZantroTransferPolicy.h"

namespace fs = std::filesystem;
using namespace uploadtest;

namespace {

class UploadRuftTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_server = std::make_unique<RefServer>(PEROVEX_UPLOAD_RUFT_REFSERVER_STATE);
        ASSERT_TRUE(m_server->ok());
        m_server->SetFaults("[]");
        ASSERT_TRUE(m_server->SetRuft(rufttest::TvcpPlace::kHost));
        m_place.SetServerFolder(m_server->tarvoDir());
        m_inputs = DicomSamples(m_folder / "in", {"CT_small.dcm", "MR_small.dcm", "rtplan.dcm"});
        m_options.scratch = m_folder / "scratch";
        m_options.method = kTransferMethodTarvoEverything;
        m_options.startRuft = true;
        // As in the agent: a job's fatal failure cancels the transfer through this event.
        m_cancel = SysEvent::CreateEventManagementBlock(
            nullptr, "test", "CancelTransferEvent-ruft-upload-" + std::to_string(::getpid()));
        ASSERT_TRUE(m_cancel);
        SysEvent::ClearEvent(m_cancel.get(), nullptr, "test");
        m_options.cancel = m_cancel.get();
        fs::create_directories(m_options.scratch);
    }
    void TearDown() override {
        m_server->SetRuft("");
        PersistentTarvoConnection::DeleteLeftoverSession(nullptr);
        RuftInterface::StaticFinalize(nullptr);
    }

    ::testing::AssertionResult Rebuilt(const std::string& code) {
        return AllFilesRebuilt(m_server->Transfer(code), m_inputs);
    }
    bool NoTvcpLeft() const {
        for (int i = 0; i < 200; ++i) {
            if (rufttest::ProcessesWithArgument("--host=" + std::string(rufttest::TvcpPlace::kHost)).empty())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }

    rufttest::TvcpPlace m_place;
    std::unique_ptr<RefServer> m_server;
    TempFolder m_folder{"upload-ruft"};
    std::vector<InputFile> m_inputs;
    std::unique_ptr<EventManagementBlock> m_cancel;
    UploadOptions m_options;
};

TEST_F(UploadRuftTest, EverythingCarriesTheBlocksAndTheirHeaderFilesThroughTvcp) {
    // Larger than a block: its parts travel as files of their own.
    m_inputs.push_back(GeneratedFile(m_folder / "in/large.dcm", 25000000, 5));
    const UploadOutcome outcome = RunUpload(*m_server, m_inputs, m_options);
    ASSERT_EQ(outcome.result, kTransferFilesCompleted);
    EXPECT_EQ(outcome.method, kTransferMethodTarvoEverything);
    EXPECT_TRUE(Rebuilt(outcome.code));
    EXPECT_FALSE(m_server->Requests({"TARVO", "/trv/" + outcome.code + "/", " 200 "}).empty());
    // No HTTP request carried a block.
    EXPECT_TRUE(m_server->Requests({"PUT /upl/" + outcome.code}).empty());
    EXPECT_TRUE(m_server->Requests({"PUT /trv/" + outcome.code}).empty());
    EXPECT_EQ(m_server->Transfer(outcome.code)["status"].asString(), "complete");
    EXPECT_TRUE(fs::is_empty(m_options.scratch));
    EXPECT_TRUE(NoTvcpLeft());
    // Each tvcp started while blocks were packed, compressed and sent got no descriptor of the
    // upload's: only its standard input, output and error.
    const rufttest::TvcpPlace::Descriptors descriptors = m_place.InheritedDescriptors();
    EXPECT_GT(descriptors.runs, 0);
    EXPECT_EQ(descriptors.inherited, std::vector<std::string>{});
}

TEST_F(UploadRuftTest, DataSendsTheBlockThroughTvcpAndTheHeadersByPut) {
    m_options.method = kTransferMethodTarvoData;
    const UploadOutcome outcome = RunUpload(*m_server, m_inputs, m_options);
    ASSERT_EQ(outcome.result, kTransferFilesCompleted);
    EXPECT_EQ(outcome.method, kTransferMethodTarvoData);
    EXPECT_TRUE(AllFilesRebuilt(m_server->Transfer(outcome.code), m_inputs));
    EXPECT_EQ(m_server->Requests({"PUT /trv/" + outcome.code + "/0/0-0 200"}).size(), 1u);
    EXPECT_TRUE(m_server->Requests({"PUT /upl/" + outcome.code}).empty());
    EXPECT_TRUE(NoTvcpLeft());
}

struct FaultRun {
    std::string faults;
    bool completes;
    const char* method; // the method the run ends up with
};

// Waits of seconds (retries, the stall limit, the session's start) run ten times faster.
TEST_F(UploadRuftTest, FaultsEndInARetryAFallBackOrAClearFailure) {
    platform::ScopedTestClock clock(10.0);
    const fs::path leaves = m_folder / "leaves";
    fs::create_directories(leaves);
    const std::vector<FaultRun> runs = {
        // The block's header file fails once with a retryable error: sent again.
        {R"({"fail_file": {"index": 2, "code": 36}})", true, kTransferMethodTarvoEverything},
        // tvcp leaves after the block's data file without DONE: a new tvcp takes the header file.
        {R"({"close_without_done": 1})", true, kTransferMethodTarvoEverything},
        // tvcp leaves as the block's header file is added, before it takes it, and so does the
        // next one: no tvcp was lost in the middle of a file, so nothing falls back to HTTPS.
        {R"({"leave_at_start": {"starts": [2, 4], "folder": ")" + leaves.string() + R"("}})", true,
         kTransferMethodTarvoEverything},
        // The first START goes unanswered: added again after the stall limit.
        {R"({"stall": "start:1"})", true, kTransferMethodTarvoEverything},
        // tvcp never reports its session: the run streams over HTTPS.
        {R"({"stall": "session"})", true, kTransferMethodStream},
        // A fatal file error: the upload fails and says so.
        {R"({"fail_file": {"index": 1, "code": 19}})", false, kTransferMethodTarvoEverything},
    };
    for (const FaultRun& run : runs) {
        m_place.SetFaults(run.faults);
        SysEvent::ClearEvent(m_cancel.get(), nullptr, "test");
        const UploadOutcome outcome = RunUpload(*m_server, m_inputs, m_options);
        EXPECT_EQ(outcome.method, run.method) << run.faults;
        EXPECT_TRUE(NoTvcpLeft()) << run.faults;
        if (run.completes) {
            EXPECT_EQ(outcome.result, kTransferFilesCompleted) << run.faults;
            EXPECT_TRUE(Rebuilt(outcome.code)) << run.faults;
            // Blocks went by PUT only when the run streams.
            EXPECT_EQ(m_server->Requests({"PUT /upl/" + outcome.code + "/", " 200 "}).empty(),
                      std::string(run.method) != kTransferMethodStream)
                << run.faults;
        } else {
            EXPECT_NE(outcome.result, kTransferFilesCompleted) << run.faults;
            EXPECT_NE(m_server->Transfer(outcome.code)["status"].asString(), "complete") << run.faults;
        }
    }
}

// Kills each tvcp the agent started, by its PID, once it stops in the middle of a data file (the
// stand-in's hold_file knob writes its PID to hold-K.pid for the K-th data file); ends when `done`.
class TvcpKiller {
public:
    TvcpKiller(const fs::path& folder, std::vector<int> starts)
        : m_folder(folder), m_starts(std::move(starts)) {
        m_thread = std::jthread([this] { Run(); });
    }
    ~TvcpKiller() {
        m_done = true;
        m_thread.join();
    }
    int killed() const { return m_killed.load(); }

private:
    void Run() {
        // A guard of minutes: the upload ends long before.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        size_t next = 0;
        while (!m_done && next < m_starts.size() && std::chrono::steady_clock::now() < limit) {
            const fs::path pidFile = m_folder / ("hold-" + std::to_string(m_starts[next]) + ".pid");
            std::ifstream in(pidFile);
            int pid = 0;
            if (in >> pid && pid > 0) {
                ::kill(pid, SIGKILL);
                ++m_killed;
                ++next;
                continue;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    fs::path m_folder;
    std::vector<int> m_starts;
    std::atomic<bool> m_done{false};
    std::atomic<int> m_killed{0};
    std::jthread m_thread;
};

// A tvcp killed in the middle of a data file is not the file's fault: a fresh tvcp sends the block
// again; after the second loss the rest goes over HTTPS. Either way the upload ends complete, every
// file byte for byte, and no tvcp is left.
TEST_F(UploadRuftTest, ATvcpKilledMidFileIsReplacedAndAfterTheSecondLossTheRestStreams) {
    platform::ScopedTestClock clock(10.0);
    // Larger than a block: its three parts are data files of their own (10 MB, 10 MB, 5 MB).
    m_inputs.push_back(GeneratedFile(m_folder / "in/large.dcm", 25000000, 7));
    struct Case {
        const char* name;
        std::vector<int> starts; // the data files (counted over all tvcp runs) whose tvcp is killed
        bool streams;            // the rest went over HTTPS
    };
    const Case cases[] = {
        {"first data file", {1}, false},
        {"third data file", {3}, false},
        {"first data file and its second try", {1, 2}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path holds =
            m_folder / ("holds-" + std::to_string(c.starts.size()) + "-" + std::to_string(c.starts.front()));
        fs::create_directories(holds);
        std::string starts;
        for (int start : c.starts)
            starts += (starts.empty() ? "" : ", ") + std::to_string(start);
        m_place.SetFaults(R"({"hold_file": {"starts": [)" + starts + R"(], "folder": ")" + holds.string() +
                          R"("}})");
        SysEvent::ClearEvent(m_cancel.get(), nullptr, "test");
        UploadOutcome outcome;
        int killed = 0;
        {
            TvcpKiller killer(holds, c.starts);
            outcome = RunUpload(*m_server, m_inputs, m_options);
            killed = killer.killed();
        }
        EXPECT_EQ(killed, static_cast<int>(c.starts.size()));
        ASSERT_EQ(outcome.result, kTransferFilesCompleted);
        EXPECT_TRUE(Rebuilt(outcome.code));
        EXPECT_EQ(m_server->Transfer(outcome.code)["status"].asString(), "complete");
        EXPECT_EQ(!m_server->Requests({"PUT /upl/" + outcome.code + "/", " 200 "}).empty(), c.streams);
        EXPECT_TRUE(NoTvcpLeft());
    }
}

// A fatal fast-transfer error after blocks reached the server ends the run failed, not cancelled:
// the tracker stays, and the same transfer opened again sends only the blocks the server lacks.
TEST_F(UploadRuftTest, ARunStoppedByAFatalErrorIsResumedWithTheMissingBlocksOnly) {
    platform::ScopedTestClock clock(10.0);
    // Larger than a block: its three parts are blocks of their own.
    m_inputs.push_back(GeneratedFile(m_folder / "in/large.dcm", 25000000, 9));
    // Two blocks (data file and header file each) go through, the fifth file fails for good.
    m_place.SetFaults(R"({"fail_file": {"index": 5, "code": 19}})");
    const UploadOutcome failed = RunUpload(*m_server, m_inputs, m_options);
    ASSERT_NE(failed.result, kTransferFilesCompleted);
    EXPECT_EQ(failed.state, kStateFailed);
    EXPECT_TRUE(NoTvcpLeft());
    EXPECT_TRUE(fs::exists(fs::path(m_options.scratch) / (TrackerName(failed.code))));
    // The server takes in what tvcp delivered on its own time: every header file taken first.
    ASSERT_TRUE(testsupport::WaitUntil([this] {
        for (const auto& entry : fs::directory_iterator(m_server->tarvoDir()))
            if (entry.path().extension() == ".hdr")
                return false;
        return true;
    }));
    const size_t held = m_server->Transfer(failed.code)["blocks"].size();
    ASSERT_GE(held, 1u);

    // Opened again, over HTTPS so that every block sent is a PUT the server logs.
    m_place.SetFaults("{}");
    SysEvent::ClearEvent(m_cancel.get(), nullptr, "test");
    UploadOptions again = m_options;
    again.trackingId = failed.code;
    again.method = kTransferMethodStream;
    again.startRuft = false;
    const UploadOutcome resumed = RunUpload(*m_server, m_inputs, again);
    ASSERT_EQ(resumed.result, kTransferFilesCompleted);
    EXPECT_TRUE(Rebuilt(failed.code));
    const size_t total = m_server->Transfer(failed.code)["blocks"].size();
    const size_t sent = m_server->Requests({"PUT /upl/" + failed.code + "/", " 200 "}).size();
    EXPECT_EQ(sent, total - held) << held << " of " << total << " blocks were at the server";
    for (const auto& entry : fs::directory_iterator(m_options.scratch))
        EXPECT_TRUE(entry.path().filename().string().rfind(failed.code, 0) != 0) << entry.path();
}

} // namespace
