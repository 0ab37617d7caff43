// Whole uploads against the reference server over TLS: the server must rebuild every file byte
// for byte.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/SysEvent.h"
#include "platform/core/Clock.h"
#include "ruft/RuftError.h"
#include "ruft/session/RuftTransfer.h"
#include "transfer/blocks/DicomTagModifications.h"
#include "transfer/blocks/FileMD5.h"
#include "transfer/manager/tests/UploadTestSupport.h"
#include "transfer/policy/CZantroTransferPolicy.h"

namespace fs = std::filesystem;
using namespace uploadtest;

namespace {

const std::vector<std::string> kSampleNames = {"CT_small.dcm",     "MR_small.dcm",      "JPEG2000.dcm",
                                               "MR_small_RLE.dcm", "ExplVR_BigEnd.dcm", "SC_rgb_rle.dcm",
                                               "rtdose.dcm",       "rtplan.dcm",        "image_dfl.dcm"};

class UploadRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* state = PEROVEX_UPLOAD_REFSERVER_STATE;
        m_server = std::make_unique<RefServer>(state);
        ASSERT_TRUE(m_server->ok()) << state;
    }

    // Waits of seconds run 50 times faster than real time.
    platform::ScopedTestClock m_clock{50.0};
    std::unique_ptr<RefServer> m_server;
    TempFolder m_folder{"upload-run"};

    // A manual study: two small files and one cut into parts that carry their offsets.
    std::vector<InputFile> ManualStudy() {
        std::vector<InputFile> files = ManualFiles(m_folder / "manual", 2, 70000);
        std::vector<InputFile> big = ManualFiles(m_folder / "manual-big", 1, 21000000);
        big[0].item.Meta = "<meta type=\"sf\"><fileName>big-report.pdf</fileName></meta>";
        files.push_back(big[0]);
        return files;
    }
    std::string Scratch() const { return m_folder / "scratch"; }
    // One upload with the scratch folder of the test and the order's tag changes.
    UploadOutcome Upload(const std::vector<InputFile>& inputs, const std::string& tags = "") {
        UploadOptions options;
        options.scratch = Scratch();
        options.tags = tags;
        fs::create_directories(options.scratch);
        return RunUpload(*m_server, inputs, options);
    }
};

TEST_F(UploadRunTest, SelectionWithLargeAndManualFilesIsRebuiltByteForByte) {
    std::vector<InputFile> inputs =
        DicomSamples(m_folder / "in", {"CT_small.dcm", "MR_small.dcm", "JPEG2000.dcm"});
    // Larger than 1.2 blocks: cut into part files while the first block is still open.
    inputs.push_back(GeneratedFile(m_folder / "in/large.dcm", 25000000, 11));
    for (const InputFile& sample : DicomSamples(
             m_folder / "in2", {"MR_small_RLE.dcm", "ExplVR_BigEnd.dcm", "SC_rgb_rle.dcm", "rtdose.dcm"}))
        inputs.push_back(sample);
    for (const InputFile& manual : ManualStudy())
        inputs.push_back(manual);

    const UploadOutcome outcome = Upload(inputs);
    ASSERT_EQ(outcome.result, kTransferFilesCompleted);
    EXPECT_EQ(outcome.state, kStateEnded);
    const Json::Value transfer = m_server->Transfer(outcome.code);
    EXPECT_EQ(transfer["status"].asString(), "complete");
    EXPECT_TRUE(AllFilesRebuilt(transfer, inputs));
    // Every block, part, compressed copy and the tracker are gone.
    EXPECT_TRUE(fs::is_empty(Scratch()));
    // The code the server's set-up gave the transfer is a secret every log masks.
    EXPECT_EQ(MaskLogSecrets("transfer <" + outcome.code + ">"), "transfer <****>");
}

// The order's tag changes reach the DICOM files; a manual study's files (a PDF report, one of them
// cut into parts) travel unchanged and the transfer completes with every file.
TEST_F(UploadRunTest, TagChangesApplyToDicomFilesAndManualFilesTravelUnchanged) {
    const std::string tags = "PatientName=Changed^Name";
    std::vector<InputFile> inputs = DicomSamples(m_folder / "in", {"CT_small.dcm", "MR_small.dcm"});
    for (InputFile& dicom : inputs) {
        // What the server must rebuild: the file with the changes applied.
        const std::string changed = dicom.item.FilePath + ".changed";
        DicomTagModifications modifications(tags);
        ASSERT_TRUE(modifications.ApplyToFile(dicom.item.FilePath, changed));
        dicom.md5 = ComputeFileMD5(changed).value_or("");
        ASSERT_NE(dicom.md5, ComputeFileMD5(dicom.item.FilePath).value_or(""));
    }
    for (const InputFile& manual : ManualStudy())
        inputs.push_back(manual);

    const UploadOutcome outcome = Upload(inputs, tags);
    ASSERT_EQ(outcome.result, kTransferFilesCompleted);
    const Json::Value transfer = m_server->Transfer(outcome.code);
    EXPECT_EQ(transfer["status"].asString(), "complete");
    EXPECT_TRUE(AllFilesRebuilt(transfer, inputs));
}

// A file refused while packing (its meta text is too long to be carried) ends the run failed: the
// server is told, nothing is completed, and the transfer stays open.
TEST_F(UploadRunTest, FileRefusedWhilePackingFailsTheRunInsteadOfCompletingIt) {
    std::vector<InputFile> inputs = DicomSamples(m_folder / "in", {"CT_small.dcm", "MR_small.dcm"});
    std::vector<InputFile> manual = ManualFiles(m_folder / "manual", 1, 5000);
    manual[0].item.Meta =
        "<meta type=\"sf\"><description>" + std::string(10000, 'd') + "</description></meta>";
    inputs.insert(inputs.begin() + 1, manual[0]);
    const UploadOutcome outcome = Upload(inputs);
    EXPECT_EQ(outcome.result, kTransferFilesItemFailed);
    EXPECT_EQ(outcome.state, kStateFailed);
    const Json::Value transfer = m_server->Transfer(outcome.code);
    EXPECT_EQ(transfer["status"].asString(), "open");
    EXPECT_FALSE(transfer["errors"].empty());
}

// Carries RUFT uploads by copying each file into the folder that stands for the RUFT server.
class CopyingRuftBackend : public RuftTransferBackend {
public:
    explicit CopyingRuftBackend(std::string target) : m_target(std::move(target)) {}
    RuftError UploadFile(CLog*, TarvoStatusContext*, XferParameters*, const std::string&,
                         const std::string& source, const std::string&) override {
        const std::string name = source.substr(source.find_last_of('/') + 1);
        std::error_code error;
        fs::copy_file(source, m_target + "/" + name, fs::copy_options::overwrite_existing, error);
        ++uploads;
        return RuftError("CopyingRuftBackend", error ? "copy failed" : "", error ? -1 : 0);
    }
    RuftError DownloadFile(CLog*, TarvoStatusContext*, XferParameters*, const std::string&,
                           const std::string&, const std::string&) override {
        return RuftError("CopyingRuftBackend", "not used", -1);
    }
    std::atomic<int> uploads{0};

private:
    std::string m_target;
};

TEST_F(UploadRunTest, TarvoDataSendsTheDataByRuftAndTheHeadersByPut) {
    const std::vector<InputFile> inputs = DicomSamples(m_folder / "in", {"CT_small.dcm", "MR_small.dcm"});
    CopyingRuftBackend backend(m_server->tarvoDir());
    ScopedRuftTransferBackend installed(&backend);
    UploadOptions options;
    options.scratch = m_folder / "scratch";
    options.method = kTransferMethodTarvoData;
    fs::create_directories(options.scratch);
    const UploadOutcome outcome = RunUpload(*m_server, inputs, options);
    ASSERT_EQ(outcome.result, kTransferFilesCompleted);
    EXPECT_TRUE(AllFilesRebuilt(m_server->Transfer(outcome.code), inputs));
    EXPECT_EQ(backend.uploads, 1);
    EXPECT_EQ(m_server->Requests({"PUT /trv/" + outcome.code + "/0/0-0 200"}).size(), 1u);
    EXPECT_TRUE(m_server->Requests({"PUT /upl/" + outcome.code + "/"}).empty());
}

TEST_F(UploadRunTest, RuftMethodStreamsWhenTheUdpTestIsRefused) {
    const std::vector<InputFile> inputs = DicomSamples(m_folder / "in", {"CT_small.dcm", "rtplan.dcm"});
    UploadOptions options;
    options.scratch = m_folder / "scratch";
    options.method = kTransferMethodTarvoEverything;
    // This server answers no PORTCHECK: the RUFT start-up switches the run to streaming.
    options.startRuft = true;
    fs::create_directories(options.scratch);
    const UploadOutcome outcome = RunUpload(*m_server, inputs, options);
    ASSERT_EQ(outcome.result, kTransferFilesCompleted);
    EXPECT_EQ(outcome.method, kTransferMethodStream);
    EXPECT_TRUE(AllFilesRebuilt(m_server->Transfer(outcome.code), inputs));
    EXPECT_EQ(m_server->Requests({"PUT /upl/" + outcome.code + "/0/0-0 200"}).size(), 1u);
    EXPECT_TRUE(m_server->Requests({"/trv/" + outcome.code + "/"}).empty());
}

} // namespace
