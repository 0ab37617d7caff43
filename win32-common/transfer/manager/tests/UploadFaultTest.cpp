// Uploads against a reference server that fails on purpose: a failure once still completes with
// nothing lost; a block that cannot be delivered ends the run failed and a later run resumes;
// an upload process killed part way resumes from its tracker and sends only what is missing.
// The fault rules are the server's own, so these tests share their server with nobody.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "DovrelBase/cpp/ErrorCodeException.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/SysEvent.h"
#include "platform/core/Clock.h"
#include "platform/process/Process.h"
#include "tools/testsupport/SmallDisk.h"
#include "transfer/blocks/FileMD5.h"
#include "transfer/jobs/CMThreadedJobQ.h"
#include "transfer/manager/UploadPackingFaults.h"
#include "transfer/manager/tests/UploadTestSupport.h"

namespace fs = std::filesystem;
using namespace uploadtest;

namespace {

using testsupport::WaitUntil;

using testsupport::ReadText;

// The names in a folder, sorted.
std::set<std::string> NamesIn(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

class UploadFaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* state = PEROVEX_UPLOAD_FAULT_REFSERVER_STATE;
        m_server = std::make_unique<RefServer>(state);
        ASSERT_TRUE(m_server->ok());
        ASSERT_TRUE(m_server->SetFaults("[]"));
        m_scratch = m_folder / "scratch";
        fs::create_directories(m_scratch);
    }
    void TearDown() override {
        if (m_server)
            m_server->SetFaults("[]");
        if (m_setupChanged)
            SetSetupValues("");
    }

    // The server's set-up reply values ("setup" of its config.json, a JSON object's inside: e.g.
    // "\"blockingTimeout\": 0"); empty: the server's own again.
    void SetSetupValues(const std::string& values) {
        const fs::path config = fs::path(m_server->state()) / "config.json";
        const fs::path temporary = fs::path(m_server->state()) / "config.json.test";
        if (values.empty()) {
            fs::remove(config);
            m_setupChanged = false;
            return;
        }
        ASSERT_FALSE(fs::exists(config) && !m_setupChanged) << "the server's config.json is not this test's";
        {
            std::ofstream out(temporary);
            out << "{\"setup\": {" << values << "}}\n";
        }
        fs::rename(temporary, config);
        m_setupChanged = true;
    }

    // Accepted (200) uploads of the transfer, by path.
    std::map<std::string, int> Delivered(const std::string& code) {
        std::map<std::string, int> paths;
        for (const std::string& line : m_server->Requests({" PUT /upl/" + code + "/", " 200 "})) {
            const size_t start = line.find("/upl/");
            paths[line.substr(start, line.find(' ', start) - start)]++;
        }
        return paths;
    }

    // After the runs of one transfer: every file rebuilt, and each block (`blocks` of them, when
    // given) sent once over all the runs.
    void ExpectEachBlockSentOnce(const std::string& code, const std::vector<InputFile>& inputs,
                                 std::optional<size_t> blocks = std::nullopt) {
        EXPECT_TRUE(AllFilesRebuilt(m_server->Transfer(code), inputs));
        const std::map<std::string, int> delivered = Delivered(code);
        if (blocks) {
            EXPECT_EQ(delivered.size(), *blocks);
        }
        for (const auto& [path, count] : delivered)
            EXPECT_EQ(count, 1) << path << " sent again";
    }

    // Three files of 11 MB, each its own block.
    std::vector<InputFile> LargeFiles(const std::string& prefix, unsigned seed) {
        std::vector<InputFile> inputs;
        for (int i = 0; i < 3; ++i)
            inputs.push_back(GeneratedFile(m_folder / (prefix + std::to_string(i)), 11000000, seed + i));
        return inputs;
    }

    // A run whose second block is refused for good within its two attempts: it ends failed with
    // that one block kept.
    void RunWithUndeliverableBlock(const std::vector<InputFile>& inputs, UploadOutcome& first) {
        ASSERT_TRUE(m_server->SetFaults(
            R"([{"kind":"upload","nth":2,"times":2,"action":"status","status":503,"body":"unavailable"}])"));
        UploadOptions options;
        options.scratch = m_scratch;
        options.errorLimit = 2;
        first = RunUpload(*m_server, inputs, options);
        ASSERT_EQ(first.result, kTransferFilesBlockFailed);
        ASSERT_EQ(first.failedBlocks.size(), 1u);
    }

    // The same transfer again without faults: it completes.
    void Resume(const std::vector<InputFile>& inputs, const std::string& code, UploadOutcome& second) {
        ASSERT_TRUE(m_server->SetFaults("[]"));
        UploadOptions options;
        options.scratch = m_scratch;
        options.trackingId = code;
        options.errorLimit = -1;
        second = RunUpload(*m_server, inputs, options);
        ASSERT_EQ(second.result, kTransferFilesCompleted);
    }

    // Starts the upload driver on `inputs`, its output going to `output`, with the third block
    // held by the server for `stallSeconds`, and returns once two blocks are delivered and the
    // third is held; `code` is the transfer's tracking code the driver printed.
    void StartDriverHeldAtThirdBlock(const std::vector<InputFile>& inputs, const std::string& output,
                                     int stallSeconds, std::unique_ptr<platform::Process>& driver,
                                     std::string& code) {
        std::vector<std::string> arguments = {UPLOAD_DRIVER, m_server->state(), m_scratch, "-"};
        for (const InputFile& input : inputs)
            arguments.push_back(input.item.FilePath);
        ASSERT_TRUE(m_server->SetFaults(R"([{"kind":"upload","nth":3,"action":"stall","seconds":)" +
                                        std::to_string(stallSeconds) + R"(,"phase":"before"}])"));
        const int uploadsBefore = m_server->RequestsReceived("upload");
        platform::ProcessOptions process;
        process.arguments = arguments;
        process.standardOutput = output;
        process.mergeErrorIntoOutput = true;
        driver = platform::Process::Start(process);
        ASSERT_TRUE(driver);
        ASSERT_TRUE(WaitUntil([&] {
            const std::string out = ReadText(output);
            const size_t at = out.find("code ");
            if (at == std::string::npos || out.find('\n', at) == std::string::npos)
                return false;
            code = out.substr(at + 5, out.find('\n', at) - at - 5);
            return true;
        }));
        ASSERT_TRUE(WaitUntil([&] {
            return Delivered(code).size() >= 2 && m_server->RequestsReceived("upload") >= uploadsBefore + 3;
        }));
    }

    // The tracker and block files a stopped run kept, renamed as builds before the digest names
    // named them ("<code>.trk", "<code>-block-<n>[-<part>].dat"); other scratch files go. What a
    // run of such a build stopped at the same point leaves.
    void KeepUnderOldNames(const std::string& code) {
        const std::string token = UploadScratchNames::Token(code);
        for (const std::string& name : NamesIn(m_scratch)) {
            const fs::path path = fs::path(m_scratch) / name;
            const bool kept = name == token + ".trk" ||
                              (name.rfind(token + "-block-", 0) == 0 && path.extension() == ".dat");
            if (kept)
                fs::rename(path, fs::path(m_scratch) / (code + name.substr(token.size())));
            else
                fs::remove(path);
        }
        // And a compressed copy such a run left when it was stopped.
        testsupport::WriteText(m_scratch + "/" + code + "-4242-1-123456.cmp", "copy");
    }

    platform::ScopedTestClock m_clock{50.0};
    bool m_setupChanged = false;
    std::unique_ptr<RefServer> m_server;
    TempFolder m_folder{"upload-fault"};
    std::string m_scratch;
};

struct OnceFault {
    const char* name;
    const char* rule;
};

void PrintTo(const OnceFault& fault, std::ostream* out) {
    *out << fault.name;
}

class UploadFaultOnceTest : public UploadFaultTest, public ::testing::WithParamInterface<OnceFault> {};

TEST_P(UploadFaultOnceTest, CompletesWithNothingLost) {
    std::vector<InputFile> inputs =
        DicomSamples(m_folder / "in", {"CT_small.dcm", "MR_small.dcm", "rtplan.dcm"});
    inputs.push_back(GeneratedFile(m_folder / "in/a.bin", 11000000, 31));
    inputs.push_back(GeneratedFile(m_folder / "in/b.bin", 5000000, 32));
    ASSERT_TRUE(m_server->SetFaults(GetParam().rule));
    UploadOptions options;
    options.scratch = m_scratch;
    const UploadOutcome outcome = RunUpload(*m_server, inputs, options);
    ASSERT_EQ(outcome.result, kTransferFilesCompleted);
    const Json::Value transfer = m_server->Transfer(outcome.code);
    EXPECT_EQ(transfer["status"].asString(), "complete");
    EXPECT_TRUE(AllFilesRebuilt(transfer, inputs));
    EXPECT_FALSE(m_server->Requests({"/upl/" + outcome.code + "/", "fault="}).empty())
        << "the fault never hit";
    EXPECT_TRUE(fs::is_empty(m_scratch));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, UploadFaultOnceTest,
    ::testing::Values(
        OnceFault{"Status500", R"([{"kind":"upload","nth":2,"action":"status","status":500,"body":"busy"}])"},
        OnceFault{"CloseMidBody", R"([{"kind":"upload","nth":1,"action":"close"}])"},
        OnceFault{"MD5Exception", R"([{"kind":"upload","nth":2,"action":"md5"}])"}),
    [](const ::testing::TestParamInfo<OnceFault>& info) { return info.param.name; });

TEST_F(UploadFaultTest, UndeliverableBlockEndsFailedAndALaterRunResumes) {
    const std::vector<InputFile> inputs = LargeFiles("g", 40u);
    UploadOutcome first;
    ASSERT_NO_FATAL_FAILURE(RunWithUndeliverableBlock(inputs, first));
    EXPECT_EQ(first.state, kStateFailed);
    // Not completed; the server was told; the block and the tracker are kept.
    EXPECT_EQ(m_server->Transfer(first.code)["status"].asString(), "open");
    EXPECT_FALSE(m_server->Transfer(first.code)["errors"].empty());
    // What the resume needs stays, the compressed copies and any other scratch file go.
    EXPECT_EQ(NamesIn(m_scratch), (std::set<std::string>{fs::path(first.failedBlocks[0]).filename().string(),
                                                         TrackerName(first.code)}));
    EXPECT_EQ(NameHolding(m_scratch, first.code), "");
    const std::map<std::string, int> before = Delivered(first.code);
    EXPECT_EQ(before.size(), 2u);

    UploadOutcome second;
    ASSERT_NO_FATAL_FAILURE(Resume(inputs, first.code, second));
    EXPECT_EQ(second.code, first.code);
    ExpectEachBlockSentOnce(first.code, inputs);
    EXPECT_TRUE(fs::is_empty(m_scratch));
}

TEST_F(UploadFaultTest, ResumeThatMissesABlockFilePacksAgainAndSendsNothingTwice) {
    const std::vector<InputFile> inputs = LargeFiles("r", 50u);
    UploadOutcome first;
    ASSERT_NO_FATAL_FAILURE(RunWithUndeliverableBlock(inputs, first));
    // The kept block is lost: the tracker can no longer be followed.
    fs::remove(first.failedBlocks[0]);

    UploadOutcome second;
    ASSERT_NO_FATAL_FAILURE(Resume(inputs, first.code, second));
    ExpectEachBlockSentOnce(first.code, inputs, 3u);
    EXPECT_TRUE(fs::is_empty(m_scratch));
}

TEST_F(UploadFaultTest, KilledUploadResumesFromItsTrackerWithTheMissingBlocksOnly) {
    std::vector<InputFile> inputs;
    for (int i = 0; i < 5; ++i)
        inputs.push_back(GeneratedFile(m_folder / ("k" + std::to_string(i)), 11000000, 60u + i));
    // The third block is held by the server; the process is killed as soon as it is held, with two
    // blocks delivered. (The stall ends by itself, so that no request stays in flight for the tests
    // after this one.)
    std::unique_ptr<platform::Process> driver;
    std::string code;
    ASSERT_NO_FATAL_FAILURE(StartDriverHeldAtThirdBlock(inputs, m_folder / "driver.out", 30, driver, code));
    // Mid-run, with blocks and compressed copies in the scratch folder, no name shows the code.
    EXPECT_FALSE(NamesIn(m_scratch).empty());
    EXPECT_EQ(NameHolding(m_scratch, code), "");
    driver->Signal(SIGKILL);
    ASSERT_TRUE(driver->Wait());
    ASSERT_TRUE(fs::exists(m_scratch + "/" + TrackerName(code)));
    const std::map<std::string, int> before = Delivered(code);
    ASSERT_EQ(before.size(), 2u);

    ASSERT_TRUE(m_server->SetFaults("[]"));
    UploadOptions options;
    options.scratch = m_scratch;
    options.trackingId = code;
    const UploadOutcome resumed = RunUpload(*m_server, inputs, options);
    ASSERT_EQ(resumed.result, kTransferFilesCompleted);
    ExpectEachBlockSentOnce(code, inputs, 5u);
    // No block file and no tracker stay (the killed process may have left scratch copies).
    for (const auto& entry : fs::directory_iterator(m_scratch))
        EXPECT_TRUE(entry.path().extension() != ".dat" && entry.path().extension() != ".trk") << entry.path();
}

// An upload stopped by a build that named its files after the transfer code is resumed by this
// one: the kept tracker and blocks are renamed to the digest names and followed (the blocks the
// server has are not sent again), and no name holding the code is left. Stopped with a block
// undeliverable, killed while a block is held, and with the completion never taken.
TEST_F(UploadFaultTest, UploadStoppedByABuildNamingFilesAfterTheCodeResumesUnderTheNewNames) {
    struct Stop {
        const char* name;
        size_t blocks;
        std::function<void(const std::vector<InputFile>&, std::string&)> run;
    };
    const std::vector<Stop> stops = {
        {"a block undeliverable", 3,
         [this](const std::vector<InputFile>& inputs, std::string& code) {
             UploadOutcome first;
             ASSERT_NO_FATAL_FAILURE(RunWithUndeliverableBlock(inputs, first));
             code = first.code;
         }},
        {"killed while a block is held", 3,
         [this](const std::vector<InputFile>& inputs, std::string& code) {
             std::unique_ptr<platform::Process> driver;
             ASSERT_NO_FATAL_FAILURE(
                 StartDriverHeldAtThirdBlock(inputs, m_folder / "killed.out", 30, driver, code));
             driver->Signal(SIGKILL);
             ASSERT_TRUE(driver->Wait());
             ASSERT_TRUE(m_server->SetFaults("[]"));
             ASSERT_TRUE(WaitUntil([this] { return m_server->RequestsInFlight() == 0; }));
         }},
        {"the completion never taken", 3,
         [this](const std::vector<InputFile>& inputs, std::string& code) {
             ASSERT_TRUE(m_server->SetFaults(
                 R"([{"kind":"CompleteTransfer","times":0,"action":"status","status":500,"body":"no"}])"));
             UploadOptions options;
             options.scratch = m_scratch;
             options.errorLimit = 2;
             const UploadOutcome first = RunUpload(*m_server, inputs, options);
             ASSERT_EQ(first.result, kTransferFilesCompletionFailed);
             code = first.code;
         }},
    };
    unsigned seed = 200;
    for (const Stop& stop : stops) {
        SCOPED_TRACE(stop.name);
        const std::vector<InputFile> inputs = LargeFiles(std::string("o") + std::to_string(seed), seed);
        seed += 10;
        std::string code;
        ASSERT_NO_FATAL_FAILURE(stop.run(inputs, code));
        ASSERT_FALSE(code.empty());
        EXPECT_EQ(NameHolding(m_scratch, code), "");
        KeepUnderOldNames(code);
        ASSERT_TRUE(fs::exists(m_scratch + "/" + code + ".trk"));

        UploadOutcome second;
        ASSERT_NO_FATAL_FAILURE(Resume(inputs, code, second));
        EXPECT_EQ(m_server->Transfer(code)["status"].asString(), "complete");
        ExpectEachBlockSentOnce(code, inputs, stop.blocks);
        EXPECT_EQ(NamesIn(m_scratch), std::set<std::string>{});
    }
}

// The completion is the server's word that the study was delivered. Refused once, it is tried
// again and the run completes; refused at every attempt, the run ends failed with the transfer
// open and its tracker kept, and the next run only completes it: no block goes twice.
TEST_F(UploadFaultTest, CompletionRefusedOnceIsTriedAgainAndCompletes) {
    const std::vector<InputFile> inputs = DicomSamples(m_folder / "in", {"CT_small.dcm", "MR_small.dcm"});
    ASSERT_TRUE(m_server->SetFaults(
        R"([{"kind":"CompleteTransfer","nth":1,"action":"status","status":500,"body":"busy"}])"));
    const int before = m_server->RequestsReceived("CompleteTransfer");
    UploadOptions options;
    options.scratch = m_scratch;
    const UploadOutcome outcome = RunUpload(*m_server, inputs, options);
    EXPECT_EQ(outcome.result, kTransferFilesCompleted);
    EXPECT_EQ(m_server->RequestsReceived("CompleteTransfer") - before, 2);
    EXPECT_EQ(m_server->Transfer(outcome.code)["status"].asString(), "complete");
    EXPECT_TRUE(fs::is_empty(m_scratch));
}

TEST_F(UploadFaultTest, CompletionNeverTakenEndsFailedAndTheNextRunOnlyCompletes) {
    std::vector<InputFile> inputs = DicomSamples(m_folder / "in", {"CT_small.dcm", "MR_small.dcm"});
    inputs.push_back(GeneratedFile(m_folder / "big", 11000000, 95u));
    // (rule, what the server answers every completion of the first run)
    for (const char* rule :
         {R"([{"kind":"CompleteTransfer","times":0,"action":"status","status":500,"body":"no"}])",
          R"([{"kind":"CompleteTransfer","times":0,"action":"drop"}])"}) {
        SCOPED_TRACE(rule);
        ASSERT_TRUE(m_server->SetFaults(rule));
        const int before = m_server->RequestsReceived("CompleteTransfer");
        UploadOptions options;
        options.scratch = m_scratch;
        options.errorLimit = 2;
        const UploadOutcome first = RunUpload(*m_server, inputs, options);
        EXPECT_EQ(first.result, kTransferFilesCompletionFailed);
        EXPECT_EQ(first.state, kStateFailed);
        // Tried a few times, no more.
        const int attempts = m_server->RequestsReceived("CompleteTransfer") - before;
        EXPECT_GE(attempts, CZantroConnectMgr::kEndReportAttempts);
        EXPECT_LE(attempts, 2 * CZantroConnectMgr::kEndReportAttempts);
        EXPECT_EQ(m_server->Transfer(first.code)["status"].asString(), "open");
        EXPECT_TRUE(fs::exists(m_scratch + "/" + TrackerName(first.code)));
        EXPECT_EQ(NameHolding(m_scratch, first.code), "");
        const std::map<std::string, int> delivered = Delivered(first.code);
        EXPECT_EQ(delivered.size(), 2u);

        UploadOutcome second;
        ASSERT_NO_FATAL_FAILURE(Resume(inputs, first.code, second));
        EXPECT_EQ(m_server->Transfer(first.code)["status"].asString(), "complete");
        EXPECT_EQ(Delivered(first.code), delivered) << "a block was sent again";
        ExpectEachBlockSentOnce(first.code, inputs, 2u);
        EXPECT_TRUE(fs::is_empty(m_scratch));
    }
}

// A completion refused (4xx) is never a success, whatever the refusal says: after an attempt
// whose answer was lost the server may have taken that one or may refuse the transfer for a cause
// of its own, and nothing it answers tells the two apart. The run fails naming the lost answer;
// the server's record keeps what it took. A server fault's words are no answer either.
TEST_F(UploadFaultTest, CompletionRefusedIsAFailureWhateverTheRefusalSays) {
    const std::vector<InputFile> inputs = DicomSamples(m_folder / "in", {"CT_small.dcm"});
    const std::string takenThenLost = R"({"kind":"CompleteTransfer","action":"drop","phase":"after"},)";
    const auto repeat = [](int status, const char* body) {
        return StringFormat(
            R"({"kind":"CompleteTransfer","nth":2,"times":0,"action":"status","status":%d,"body":"%s"})",
            status, body);
    };
    struct Case {
        std::string rules;
        bool answerLost;
        const char* serverStatus;
    };
    const Case cases[] = {
        {"[" + takenThenLost + R"({"kind":"CompleteTransfer","nth":2,"times":0,"action":"refuse-repeat"}])",
         true, "complete"},
        {"[" + takenThenLost + repeat(409, "<error>Transfer has already been completed</error>") + "]", true,
         "complete"},
        {"[" + takenThenLost + repeat(400, "Transfer is complete") + "]", true, "complete"},
        {"[" + takenThenLost + repeat(409, R"({\"error\":\"already_complete\"})") + "]", true, "complete"},
        {"[" + takenThenLost +
             repeat(409, "<error>Transfer is not complete and so not already complete</error>") + "]",
         true, "complete"},
        {"[" + takenThenLost + repeat(503, "<error>Transfer already complete</error>") + "]", false,
         "complete"},
        {R"([{"kind":"CompleteTransfer","times":0,"action":"status","status":409,
              "body":"<error>Transfer already complete</error>"}])",
         false, "open"},
        {R"([{"kind":"CompleteTransfer","times":0,"action":"status","status":409,
              "body":"<error>Transfer cancelled</error>"}])",
         false, "open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rules);
        ASSERT_TRUE(m_server->SetFaults(c.rules));
        UploadOptions options;
        options.scratch = m_scratch;
        const UploadOutcome outcome = RunUpload(*m_server, inputs, options);
        EXPECT_EQ(outcome.result, kTransferFilesCompletionFailed);
        EXPECT_EQ(m_server->Transfer(outcome.code)["status"].asString(), c.serverStatus);
        EXPECT_EQ(outcome.completionFailure.find("after an earlier completion got no answer") !=
                      std::string::npos,
                  c.answerLost)
            << outcome.completionFailure;
        // The tracker stays: the blocks are on the server, a later run sends none again.
        EXPECT_TRUE(fs::exists(m_scratch + "/" + TrackerName(outcome.code)));
        fs::remove_all(m_scratch);
        fs::create_directories(m_scratch);
    }
}

// A stop signal (a machine shutting down, a terminal closed) is no cancel of the user's: as after
// a kill, the tracker and the blocks stay and the next run sends only what the server lacks.
TEST_F(UploadFaultTest, StopSignalLeavesTheUploadResumableWithTheMissingBlocksOnly) {
    std::vector<InputFile> inputs;
    for (int i = 0; i < 3; ++i)
        inputs.push_back(GeneratedFile(m_folder / ("s" + std::to_string(i)), 11000000, 100u + i));
    for (int signalNumber : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(signalNumber);
        // The third block is held by the server; the signal comes while it is held.
        const std::string output = m_folder / ("driver-" + std::to_string(signalNumber) + ".out");
        std::unique_ptr<platform::Process> driver;
        std::string code;
        ASSERT_NO_FATAL_FAILURE(StartDriverHeldAtThirdBlock(inputs, output, 60, driver, code));
        driver->Signal(signalNumber);
        ASSERT_TRUE(driver->Wait());
        // The run ended by itself (the signal was handled), not completed.
        EXPECT_NE(ReadText(output).find("result " + std::to_string(kTransferFilesNotCompleted)),
                  std::string::npos)
            << ReadText(output);
        ASSERT_TRUE(m_server->SetFaults("[]"));
        EXPECT_TRUE(fs::exists(m_scratch + "/" + TrackerName(code)));
        EXPECT_NE(m_server->Transfer(code)["status"].asString(), "cancelled");
        ASSERT_TRUE(WaitUntil([this] { return m_server->RequestsInFlight() == 0; }));
        const size_t sentBefore = Delivered(code).size();
        ASSERT_GE(sentBefore, 2u);

        UploadOptions options;
        options.scratch = m_scratch;
        options.trackingId = code;
        const UploadOutcome resumed = RunUpload(*m_server, inputs, options);
        ASSERT_EQ(resumed.result, kTransferFilesCompleted);
        ExpectEachBlockSentOnce(code, inputs, 3u);
        for (const auto& entry : fs::directory_iterator(m_scratch))
            EXPECT_TRUE(entry.path().extension() != ".dat" && entry.path().extension() != ".trk")
                << entry.path();
    }
}

// The set-up reply's values are the server's to give, within what is safe: study data goes only to
// https addresses, and a socket always waits within limits.
TEST_F(UploadFaultTest, SetupReplyNamingAPlainAddressIsRefusedAndNothingGoesThere) {
    // A listener of the test's own that counts the connections it gets.
    const std::vector<InputFile> inputs = DicomSamples(m_folder / "in", {"CT_small.dcm"});
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(socket, 0);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{socket};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(socket, 16), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string plain = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    const auto connections = [socket] {
        int count = 0;
        for (;;) {
            pollfd ready{socket, POLLIN, 0};
            if (::poll(&ready, 1, 0) <= 0)
                return count;
            const int accepted = ::accept4(socket, nullptr, nullptr, SOCK_CLOEXEC);
            if (accepted >= 0)
                ::close(accepted);
            ++count;
        }
    };
    for (const std::string& list : {"pri=http://" + plain, "pri=" + plain, "pri=HTTP://" + plain + "/upl",
                                    "pri=http://" + plain + ",bu=http://" + plain}) {
        SCOPED_TRACE(list);
        ASSERT_NO_FATAL_FAILURE(SetSetupValues("\"accessurl\": \"" + list + "\""));
        const int uploadsBefore = m_server->RequestsReceived("upload");
        UploadOptions options;
        options.scratch = m_scratch;
        const UploadOutcome outcome = RunUpload(*m_server, inputs, options);
        EXPECT_EQ(outcome.result, -1) << "the run went on";
        EXPECT_EQ(outcome.setupError, CZantroConnectMgr::kSetupErrorNotSecured);
        EXPECT_EQ(connections(), 0) << "something was sent to the plain address";
        EXPECT_EQ(m_server->RequestsReceived("upload"), uploadsBefore);
    }
    // A list that names no address at all is refused: nothing is asked of an empty host.
    for (const char* list : {"pri=", "pri=,bu=", " , "}) {
        SCOPED_TRACE(list);
        ASSERT_NO_FATAL_FAILURE(SetSetupValues(std::string("\"accessurl\": \"") + list + "\""));
        const int uploadsBefore = m_server->RequestsReceived("upload");
        UploadOptions options;
        options.scratch = m_scratch;
        const UploadOutcome outcome = RunUpload(*m_server, inputs, options);
        EXPECT_EQ(outcome.result, -1) << "the run went on";
        EXPECT_EQ(outcome.setupError, kHttpResultBase + 200);
        EXPECT_EQ(m_server->RequestsReceived("upload"), uploadsBefore);
    }
    // An https address in any case of its scheme is taken; a plain entry beside one is dropped and
    // never used, whether it is a backup or another primary. Https backups beside plain primaries
    // alone (or alone in the list) serve as the primaries: the study goes there, never to an empty
    // host.
    for (const std::string& list :
         {"pri=HTTPS://" + m_server->url().substr(8), "pri=" + m_server->url() + ",bu=http://" + plain,
          "pri=http://" + plain + ",pri=" + m_server->url(), "pri=http://" + plain + ",bu=" + m_server->url(),
          "pri=http://" + plain + ",pri=" + plain + ",bu=http://" + plain + ",bu=" + m_server->url(),
          "bu=" + m_server->url(),
          // An address without a host is no address: the backup serves.
          "pri=https://,bu=" + m_server->url(), "pri=https:///,bu=" + m_server->url(),
          "pri=https://:443/x,pri=" + m_server->url()}) {
        SCOPED_TRACE(list);
        ASSERT_NO_FATAL_FAILURE(SetSetupValues("\"accessurl\": \"" + list + "\""));
        UploadOptions options;
        options.scratch = m_scratch;
        EXPECT_EQ(RunUpload(*m_server, inputs, options).result, kTransferFilesCompleted);
        EXPECT_EQ(connections(), 0) << "something was sent to the plain address";
    }
    // A RUFT list of plain addresses alone, of addresses without a host, or an empty one: RUFT is not
    // used, and the study streams over https. A RUFT list of plain primaries beside an https backup
    // keeps the backup, as the primary.
    for (const std::string& list :
         {"pri=http://" + plain, "pri=http://" + plain + ",bu=" + m_server->url(),
          std::string("pri=https://"), std::string("pri=https://,bu=https:///"), std::string()}) {
        SCOPED_TRACE(list);
        ASSERT_NO_FATAL_FAILURE(SetSetupValues(
            "\"extra_xml\": "
            "\"<tarvoparameters><tarvo.enabled>true</tarvo.enabled><tarvo.modules>*</tarvo.modules>"
            "<tarvo.accessurl>" +
            list + "</tarvo.accessurl></tarvoparameters>\""));
        UploadOptions options;
        options.scratch = m_scratch;
        const UploadOutcome outcome = RunUpload(*m_server, inputs, options);
        EXPECT_EQ(outcome.result, kTransferFilesCompleted);
        EXPECT_EQ(connections(), 0) << "something was sent to the plain address";
    }
}

TEST_F(UploadFaultTest, SetupReplyBlockingTimeoutIsKeptWithinRange) {
    const std::vector<InputFile> inputs = DicomSamples(m_folder / "in", {"CT_small.dcm"});
    // (the server's value, the time-out taken)
    for (const auto& [value, taken] : {std::pair<std::string, int>{"45", 45},
                                       {"600", 600},
                                       {"2147483600", 600},
                                       {"2147483647", 600},
                                       {"99999999999", 600},
                                       {"0", 60},
                                       {"-1", 60},
                                       {"-2147483648", 60},
                                       {"\"soon\"", 60}}) {
        SCOPED_TRACE(value);
        ASSERT_NO_FATAL_FAILURE(SetSetupValues("\"blockingTimeout\": " + value));
        UploadOptions options;
        options.scratch = m_scratch;
        const UploadOutcome outcome = RunUpload(*m_server, inputs, options);
        EXPECT_EQ(outcome.blockingTimeout, taken);
        EXPECT_EQ(outcome.result, kTransferFilesCompleted);
    }
}

// A file that can no longer be opened when packing reaches it (moved away after the selection was
// made) ends the run failed once blocks are at the server: the server is told, the tracker stays,
// and the same transfer opened again with the file back sends only the blocks the server lacks.
TEST_F(UploadFaultTest, UnreadableFileEndsTheRunResumableWithTheMissingBlocksOnly) {
    std::vector<InputFile> inputs;
    for (int i = 0; i < 5; ++i)
        inputs.push_back(GeneratedFile(m_folder / ("u" + std::to_string(i)), 11000000, 70u + i));
    const std::string last = inputs[4].item.FilePath;
    const std::string aside = m_folder / "u4-aside";
    std::mutex lock;
    std::string code;
    bool moved = false;
    // Before the fourth file is read, the first two blocks reach the server and the fifth file goes.
    SetPackingReadFaultForTests([&](const std::string& path, int64_t offset, int64_t) {
        if (path != inputs[3].item.FilePath || offset != 0 || moved)
            return false;
        moved = true;
        const std::string transfer = [&] {
            std::lock_guard guard(lock);
            return code;
        }();
        EXPECT_TRUE(WaitUntil([&] { return Delivered(transfer).size() >= 2; }));
        fs::rename(last, aside);
        return false;
    });
    struct FaultEnd {
        ~FaultEnd() { SetPackingReadFaultForTests(nullptr); }
    } faultEnd;
    UploadOptions options;
    options.scratch = m_scratch;
    options.onSetup = [&](const std::string& value) {
        std::lock_guard guard(lock);
        code = value;
    };
    const UploadOutcome failed = RunUpload(*m_server, inputs, options);
    ASSERT_TRUE(moved);
    EXPECT_EQ(failed.result, kTransferFilesInputUnreadable);
    EXPECT_EQ(failed.state, kStateFailed);
    const Json::Value transfer = m_server->Transfer(failed.code);
    EXPECT_EQ(transfer["status"].asString(), "open");
    EXPECT_FALSE(transfer["errors"].empty());
    // Only the tracker stays: the later run packs again.
    EXPECT_EQ(NamesIn(m_scratch), std::set<std::string>{TrackerName(failed.code)});
    const std::map<std::string, int> before = Delivered(failed.code);
    ASSERT_GE(before.size(), 2u);

    fs::rename(aside, last);
    UploadOutcome second;
    ASSERT_NO_FATAL_FAILURE(Resume(inputs, failed.code, second));
    ExpectEachBlockSentOnce(failed.code, inputs, 5u);
    EXPECT_TRUE(fs::is_empty(m_scratch));
}

// Text that compresses well but takes the compression jobs a while.
InputFile CompressibleFile(const std::string& path, int64_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::ofstream out(path, std::ios::binary);
    for (int64_t written = 0; written < size;) {
        std::string line = "row " + std::to_string(generator() % 1000) + " value " +
                           std::to_string(generator() % 100000) + " state ok\n";
        line.resize(
            static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(line.size()), size - written)));
        out << line;
        written += static_cast<int64_t>(line.size());
    }
    out.close();
    InputFile file;
    file.item = UploadFileItem(path, "", false);
    file.size = size;
    file.md5 = ComputeFileMD5(path).value_or("");
    return file;
}

// The scratch folder fills up while compression jobs run: the run ends with the disk-full error,
// the manager stops its compression jobs before the queue they feed goes (AddressSanitizer
// watches that), and nothing of the transfer but its tracker is left on the full disk.
TEST_F(UploadFaultTest, FullDiskEndsTheRunAndTheJobsStopBeforeTheirQueues) {
    testsupport::MountedSmallDisk disk(m_scratch, "40m");
    if (!disk.mounted())
        GTEST_SKIP() << "mounting a small file system needs root";
    std::vector<InputFile> inputs;
    for (int i = 0; i < 6; ++i)
        inputs.push_back(CompressibleFile(m_folder / ("t" + std::to_string(i)), 11000000, 90u + i));
    // The server holds every block a while, so the blocks pile up on the small disk.
    ASSERT_TRUE(m_server->SetFaults(
        R"([{"kind":"upload","nth":1,"times":0,"action":"stall","seconds":2,"phase":"before"}])"));
    UploadOptions options;
    options.scratch = m_scratch;
    std::string code;
    options.onSetup = [&code](const std::string& value) { code = value; };
    EXPECT_THROW(RunUpload(*m_server, inputs, options), ErrorCodeException);
    // Only the small tracker stays, so that a later run sends only what the server lacks.
    EXPECT_EQ(NamesIn(m_scratch), std::set<std::string>{TrackerName(code)});
}

// The first block is held by the server for a few seconds; once every file is packed the test
// pauses or cancels the run, which must reach every job.
class UploadControlTest : public UploadFaultTest {
protected:
    void StartRun() {
        std::vector<InputFile> samples =
            DicomSamples(m_folder / "in", {"CT_small.dcm", "MR_small.dcm", "rtplan.dcm", "rtdose.dcm"});
        for (int i = 0; i < 3; ++i)
            samples.push_back(GeneratedFile(m_folder / ("c" + std::to_string(i)), 11000000, 80u + i));
        m_inputs = samples;
        const std::string stamp = std::to_string(::getpid()) + "-" + std::to_string(++m_runs);
        m_cancel = SysEvent::CreateEventManagementBlock(nullptr, "test", "CancelTransferEvent-" + stamp);
        m_pause = SysEvent::CreateEventManagementBlock(nullptr, "test", "PauseTransferEvent-" + stamp);
        m_uploadsBefore = m_server->RequestsReceived("upload");
        ASSERT_TRUE(m_server->SetFaults(
            R"([{"kind":"upload","nth":1,"action":"stall","seconds":3,"phase":"before"}])"));
        m_options.scratch = m_scratch;
        m_options.cancel = m_cancel.get();
        m_options.pause = m_pause.get();
        m_options.onSetup = [this](const std::string& code) {
            std::lock_guard guard(m_lock);
            m_code = code;
        };
        m_ended = false;
        m_thread = std::jthread([this] {
            m_outcome = RunUpload(*m_server, m_inputs, m_options, &m_manager);
            m_ended = true;
        });
        // Every file packed: the tracker ends with its completion entry; and the first block is
        // at the server, which holds it. A run that ends first ends the waits too, and fails here.
        ASSERT_TRUE(WaitUntil([this] {
            const std::string code = Code();
            return m_ended || (!code.empty() && ReadText(m_scratch + "/" + TrackerName(code)).find("done|") !=
                                                    std::string::npos);
        }));
        ASSERT_TRUE(
            WaitUntil([this] { return m_ended || m_server->RequestsReceived("upload") > m_uploadsBefore; }));
        ASSERT_FALSE(m_ended) << "the run ended before the server let its first block go";
    }
    std::string Code() {
        std::lock_guard guard(m_lock);
        return m_code;
    }
    void TearDown() override {
        if (m_thread.joinable()) {
            // A run left by a failed assertion: cancelled, and its held request let go.
            SysEvent::DeclareEvent(m_cancel.get(), nullptr, "test");
            m_server->SetFaults("[]");
            m_thread.join();
        }
        UploadFaultTest::TearDown();
    }

    int m_runs = 0;
    int m_uploadsBefore = 0;
    std::vector<InputFile> m_inputs;
    std::unique_ptr<EventManagementBlock> m_cancel;
    std::unique_ptr<EventManagementBlock> m_pause;
    UploadOptions m_options;
    std::mutex m_lock;
    std::string m_code;
    std::atomic<CZantroConnectMgr*> m_manager{nullptr};
    UploadOutcome m_outcome;
    std::atomic<bool> m_ended{false};
    std::jthread m_thread;
};

TEST_F(UploadControlTest, PauseHoldsEveryJobAndResumeCompletes) {
    ASSERT_NO_FATAL_FAILURE(StartRun());
    SysEvent::DeclareEvent(m_pause.get(), nullptr, "test");
    ASSERT_TRUE(WaitUntil([this] {
        CZantroConnectMgr* manager = m_manager.load();
        return manager && manager->State == kStatePaused;
    }));
    // The server answers the block it holds once its stall is over: no upload arrives from the
    // pause until then, and the held block may land.
    const int received = m_server->RequestsReceived("upload");
    ASSERT_TRUE(WaitUntil([this] {
        return !m_server->Requests({" PUT /upl/" + Code() + "/", "fault=stall"}).empty();
    }));
    EXPECT_EQ(m_server->RequestsReceived("upload"), received);
    EXPECT_LE(Delivered(Code()).size(), 1u);
    // The blocks, their compressed copies and the tracker hold study data: their owner's alone.
    EXPECT_FALSE(NamesIn(m_scratch).empty());
    EXPECT_EQ(NameHolding(m_scratch, Code()), "");
    for (const auto& entry : fs::directory_iterator(m_scratch)) {
        struct stat info {};
        if (::lstat(entry.path().c_str(), &info) == 0) {
            EXPECT_EQ(info.st_mode & 07777, 0600u) << entry.path();
        }
    }
    SysEvent::ClearEvent(m_pause.get(), nullptr, "test");
    m_thread.join();
    EXPECT_EQ(m_outcome.result, kTransferFilesCompleted);
    EXPECT_TRUE(AllFilesRebuilt(m_server->Transfer(Code()), m_inputs));
}

TEST_F(UploadControlTest, CancelReachesEveryJob) {
    ASSERT_NO_FATAL_FAILURE(StartRun());
    SysEvent::DeclareEvent(m_cancel.get(), nullptr, "test");
    m_thread.join();
    EXPECT_EQ(m_outcome.result, kTransferFilesNotCompleted);
    // Every job has ended with the run. Once the server has answered what it still held, its
    // log is complete: at most the block the server held got in, no job started after the cancel.
    ASSERT_TRUE(WaitUntil([this] { return m_server->RequestsInFlight() == 0; }));
    EXPECT_LE(Delivered(Code()).size(), 1u);
    EXPECT_NE(m_server->Transfer(Code())["status"].asString(), "complete");
    // Nothing of the cancelled transfer stays behind: no tracker, no block, no compressed copy.
    EXPECT_EQ(NamesIn(m_scratch), std::set<std::string>{});
}

// More compressors than the bound lets run while the server holds every block: the compressors
// stop when the bound is reached and wait for the sender, and a stop ends their wait.
class UploadReadyBoundTest : public UploadFaultTest {
protected:
    static constexpr int kCompressions = 6;
    static constexpr int kBlocks = 6;

    void StartHeldRun() {
        for (int i = 0; i < kBlocks; ++i)
            // Just over a block each: every file is a block of its own.
            m_inputs.push_back(CompressibleFile(m_folder / ("r" + std::to_string(i)), 10500000, 70u + i));
        m_cancel = SysEvent::CreateEventManagementBlock(nullptr, "test",
                                                        "CancelTransferEvent-" + std::to_string(::getpid()));
        ASSERT_TRUE(m_server->SetFaults(
            R"([{"kind":"upload","nth":1,"times":0,"action":"stall","seconds":600,"phase":"before"}])"));
        m_options.scratch = m_scratch;
        m_options.cancel = m_cancel.get();
        m_options.compressions = kCompressions;
        m_ended = false;
        m_thread = std::jthread([this] {
            m_outcome = RunUpload(*m_server, m_inputs, m_options, &m_manager);
            m_ended = true;
        });
        // The first block is at the server, which holds it; the compressors have filled the bound
        // and the others wait for room. A run that ends first, more blocks ready than the bound, or
        // every compression over (none waited for room) end the wait too, and fail here.
        bool pastTheBound = false;
        bool noneWaited = false;
        ASSERT_TRUE(WaitUntil([&] {
            CZantroConnectMgr* manager = m_manager.load();
            if (m_ended || !manager)
                return m_ended.load();
            m_bound = manager->ReadyBlocks.Bound();
            NoteCompressedCopies();
            pastTheBound = manager->ReadyBlocks.Taken() > m_bound;
            CMThreadedJobQ* compressions = manager->CompressionCMThreadedJobQ;
            noneWaited = compressions && compressions->TotalJobs >= kBlocks &&
                         compressions->GetActiveJobCount() == 0 && compressions->GetWaitingJobCount() == 0;
            return pastTheBound || noneWaited ||
                   (m_server->RequestsReceived("upload") > 0 && manager->ReadyBlocks.Taken() == m_bound &&
                    manager->ReadyBlocks.Waiting() > 0);
        }));
        ASSERT_FALSE(m_ended) << "the run ended before the server let its first block go";
        ASSERT_FALSE(pastTheBound) << "more blocks were ready than the bound of " << m_bound;
        ASSERT_FALSE(noneWaited) << "every compression ended while the sender was held: none waited for room";
    }
    // Compressed copies of blocks in the scratch folder: the one being sent and those that are
    // compressed or in compression.
    int CompressedCopies() const {
        int count = 0;
        for (const auto& entry : fs::directory_iterator(m_scratch))
            count += entry.path().extension() == ".cmp" ? 1 : 0;
        return count;
    }
    void NoteCompressedCopies() { m_mostCopies = std::max(m_mostCopies, CompressedCopies()); }
    void TearDown() override {
        if (m_thread.joinable()) {
            // A run left by a failed assertion: cancelled, and its held request let go.
            SysEvent::DeclareEvent(m_cancel.get(), nullptr, "test");
            m_server->SetFaults("[]");
            m_thread.join();
        }
        UploadFaultTest::TearDown();
    }

    std::vector<InputFile> m_inputs;
    std::unique_ptr<EventManagementBlock> m_cancel;
    UploadOptions m_options;
    std::atomic<CZantroConnectMgr*> m_manager{nullptr};
    UploadOutcome m_outcome;
    std::atomic<bool> m_ended{false};
    std::jthread m_thread;
    int m_bound = 0;
    int m_mostCopies = 0;
};

TEST_F(UploadReadyBoundTest, BlocksWaitingForTheSenderNeverExceedTheBound) {
    ASSERT_NO_FATAL_FAILURE(StartHeldRun());
    ASSERT_LT(m_bound + 1, kBlocks) << "the bound must hold blocks back for the test to show it";
    // While the server holds the first block, the compressed copies are those of the bound and the
    // block being sent.
    EXPECT_LE(m_mostCopies, m_bound + 1);
    // The server lets the blocks go: the run completes. The bound may grow while the sender finds
    // nothing ready, never past the compressors, and the blocks ahead of the sender stay within it.
    ASSERT_TRUE(m_server->SetFaults("[]"));
    int mostTaken = 0;
    int widest = m_bound;
    // The manager is looked at only while blocks are still to come: it lives until they are in.
    while (!m_ended && m_server->RequestsReceived("upload") < kBlocks) {
        if (CZantroConnectMgr* manager = m_manager.load()) {
            widest = std::max(widest, manager->ReadyBlocks.Bound());
            mostTaken = std::max(mostTaken, manager->ReadyBlocks.MostTaken());
        }
        std::this_thread::yield();
    }
    m_thread.join();
    EXPECT_EQ(m_outcome.result, kTransferFilesCompleted);
    EXPECT_TRUE(AllFilesRebuilt(m_server->Transfer(m_outcome.code), m_inputs));
    EXPECT_LE(mostTaken, widest);
    EXPECT_LE(widest, kCompressions);
    EXPECT_EQ(NamesIn(m_scratch), std::set<std::string>{});
}

// A stop while compressors wait for room: the cancel of the user, and the run's own stop after a
// failure. Each waiting compressor gives up and the run ends.
TEST_F(UploadReadyBoundTest, StopWhileCompressorsWaitEndsTheRun) {
    for (const bool byCancel : {true, false}) {
        SCOPED_TRACE(byCancel ? "cancel" : "stopped by a failure");
        m_inputs.clear();
        m_outcome = {};
        ASSERT_NO_FATAL_FAILURE(StartHeldRun());
        if (byCancel)
            SysEvent::DeclareEvent(m_cancel.get(), nullptr, "test");
        else
            m_manager.load()->StopAfterFailure("a test's failure");
        // No compressor is left waiting for a sender that stopped: the run ends (it would hang here
        // otherwise), without completing the transfer.
        m_thread.join();
        EXPECT_NE(m_outcome.result, kTransferFilesCompleted);
        ASSERT_TRUE(m_server->SetFaults("[]"));
        ASSERT_TRUE(WaitUntil([this] { return m_server->RequestsInFlight() == 0; }));
        EXPECT_NE(m_server->Transfer(m_outcome.code)["status"].asString(), "complete");
        SysEvent::ClearEvent(m_cancel.get(), nullptr, "test");
        m_cancel.reset();
        for (const auto& entry : fs::directory_iterator(m_scratch))
            fs::remove_all(entry.path());
    }
}

} // namespace
