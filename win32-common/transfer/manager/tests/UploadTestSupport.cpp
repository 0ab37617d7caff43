/*
 * Makes the input files of an upload test, drives one whole upload through CZantroConnectMgr and
 * compares what the reference server rebuilt with what was sent. The file makers record each
 * file's MD5 as it lies on disk; a test whose upload changes the content must put the expected MD5
 * in its place. RunUpload hands the items to the manager and copies its end state into an
 * UploadOutcome, whose code then finds the transfer in the server's summary for AllFilesRebuilt.
 * Order matters in RunUpload: account, folder and preparation XML before the set-up, limits and
 * method after it, and the RUFT session released before the manager.
 */
#include <gtest/gtest.h>

#include "transfer/manager/tests/UploadTestSupport.h"

#include "transfer/blocks/DicomTagModifications.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>

#include "DovrelBase/cpp/XmlText.h"
#include "ruft/session/PersistentManager.h"
#include "ruft/session/PersistentTarvoConnection.h"
#include "tools/testsupport/TestSupport.h"
#include "transfer/blocks/FileMD5.h"
#include "transfer/jobs/CMThreadedJobQ.h"
#include "transfer/policy/CZantroTransferPolicy.h"
#include "transfer/policy/XferParameters.h"

namespace fs = std::filesystem;

namespace uploadtest {

namespace {

const char* const kSamples = "/usr/lib/python3/dist-packages/pydicom/data/test_files";

} // namespace

// Nothing is kept between calls: each one runs the command and parses its output again, so a value
// taken before an upload does not show its result.
Json::Value RefServer::Summary() {
    const std::string text = Run("summary", {"--json"});
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(text);
    Json::parseFromStream(builder, in, &root, &errors);
    return root;
}

// A code the summary does not hold gives a null value rather than an exception, so the caller's
// checks on its fields fail instead.
Json::Value RefServer::Transfer(const std::string& code) {
    return Summary()["transfers"][code];
}

std::vector<InputFile> DicomSamples(const std::string& folder, const std::vector<std::string>& names) {
    std::vector<InputFile> files;
    fs::create_directories(folder);
    for (const std::string& name : names) {
        const std::string target = folder + "/" + name;
        // Throws when a sample is not installed; a copy left by an earlier call is replaced.
        fs::copy_file(std::string(kSamples) + "/" + name, target, fs::copy_options::overwrite_existing);
        InputFile file;
        file.item = UploadFileItem(target, "", false);
        file.md5 = ComputeFileMD5(target).value_or("");
        file.size = static_cast<int64_t>(fs::file_size(target));
        files.push_back(file);
    }
    return files;
}

// The same seed and size give the same bytes on every run, as the standard fixes this generator's
// output. The folder of the path must exist already, because the stream does not create it.
InputFile GeneratedFile(const std::string& path, int64_t size, unsigned seed) {
    std::mt19937_64 generator(seed);
    std::ofstream out(path, std::ios::binary);
    std::vector<uint64_t> chunk(1 << 16);
    int64_t left = size;
    while (left > 0) {
        for (auto& word : chunk)
            word = generator();
        // The chunk holds 65536 words, or 524288 bytes. A size of 25000000 takes 47 full chunks
        // and a last piece of 358464 bytes.
        const int64_t piece = std::min<int64_t>(left, static_cast<int64_t>(chunk.size() * 8));
        out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(piece));
        left -= piece;
    }
    // Closed before the MD5 is taken: bytes still in the stream's buffer would be missing from the
    // file that is read back.
    out.close();
    InputFile file;
    file.item = UploadFileItem(path, "", false);
    file.md5 = ComputeFileMD5(path).value_or("");
    file.size = size;
    return file;
}

std::vector<InputFile> ManualFiles(const std::string& folder, int count, int64_t size) {
    std::vector<InputFile> files;
    fs::create_directories(folder);
    for (int i = 0; i < count; ++i) {
        const std::string name = "report-" + std::to_string(i) + ".pdf";
        // Size and seed both grow with i, so the files of one call differ: 2 files of 70000 give
        // 70000 bytes with seed 1000 and 70001 bytes with seed 1001. Names restart at
        // report-0.pdf, so a second call needs another folder or it overwrites the first one's
        // files.
        InputFile file = GeneratedFile(folder + "/" + name, size + i, 1000u + static_cast<unsigned>(i));
        file.item.Meta = "<meta type=\"sf\"><fileName>" + EscapeXmlFileName(name) + "</fileName>" +
                         "<description>manual " + std::to_string(i) + "</description></meta>";
        // GeneratedFile makes a DICOM item; RunUpload counts by this flag.
        file.item.IsManualFile = true;
        files.push_back(file);
    }
    return files;
}

// Only the numbers follow the inputs. The names are counted up from report-0.pdf, whatever the
// manual files are called on disk.
std::string PrepXml(int dicomFiles, int manualFiles) {
    std::string xml = "<prep><study ImageCount=\"" + std::to_string(dicomFiles) + "\">";
    for (int i = 0; i < manualFiles; ++i)
        xml += "<File name=\"report-" + std::to_string(i) + ".pdf\"/>";
    return xml + "</study></prep>";
}

::testing::AssertionResult AllFilesRebuilt(const Json::Value& transfer,
                                           const std::vector<InputFile>& inputs) {
    // Multisets ignore names and order but keep repeats: two inputs with equal content need two
    // rebuilt files, and an extra rebuilt file fails too.
    std::multiset<std::string> rebuilt;
    for (const auto& name : transfer["files"].getMemberNames())
        rebuilt.insert(transfer["files"][name]["md5"].asString());
    std::multiset<std::string> expected;
    for (const InputFile& input : inputs)
        expected.insert(input.md5);
    if (rebuilt != expected) {
        Json::StreamWriterBuilder writer;
        return ::testing::AssertionFailure()
               << "rebuilt " << rebuilt.size() << " files, expected " << expected.size() << ":\n"
               << Json::writeString(writer, transfer);
    }
    // Matching files are not enough: a problem the server noted fails the check as well. An absent
    // entry counts as empty.
    if (!transfer["problems"].empty()) {
        Json::StreamWriterBuilder writer;
        return ::testing::AssertionFailure()
               << "server problems: " << Json::writeString(writer, transfer["problems"]);
    }
    return ::testing::AssertionSuccess();
}

UploadOutcome RunUpload(const RefServer& server, const std::vector<InputFile>& inputs,
                        const UploadOptions& options, std::atomic<CZantroConnectMgr*>* live) {
    UploadOutcome outcome;
    auto manager = std::make_unique<CZantroConnectMgr>("INFO");
    manager->CancelEventManagementBlock = options.cancel;
    manager->PauseEventManagementBlock = options.pause;
    manager->SetUserName("uploader");
    manager->SetApiKey("access-code-1");
    manager->SetScratchDir(options.scratch);
    manager->JobIndex = 0;
    int dicom = 0;
    int manual = 0;
    // The conditional picks the counter itself, not a copy, so the increment lands in manual or
    // dicom.
    for (const InputFile& input : inputs)
        (input.item.IsManualFile ? manual : dicom)++;
    manager->SetPrepXML(PrepXml(dicom, manual));
    manager->SetApiUrl(server.url());
    if (!options.trackingId.empty())
        manager->SetTrackingId(options.trackingId);
    // Deleted on every way out, also when the run throws (a full disk).
    std::unique_ptr<::XferParameters, void (*)(::XferParameters*)> parameters(
        manager->SetupTransfer("UploadThread"), &::XferParameters::Delete);
    // Only setupError is filled on this way out; result keeps its -1 and the code stays empty.
    if (!parameters) {
        outcome.setupError = manager->GetSetupError();
        return outcome;
    }
    outcome.blockingTimeout = manager->BlockingTimeout;
    manager->ConcurrentCompressions = options.compressions;
    manager->ConcurrentSends = 1;
    // The queue limits repeat the two numbers set on the manager above, so both agree on how many
    // executers there are.
    manager->CompressionCMThreadedJobQ->SetMaxNoOfExecuter(options.compressions, "upload test");
    manager->TransferCMThreadedJobQ->SetMaxNoOfExecuter(1, "upload test");
    manager->ErrorLimit = options.errorLimit;
    if (!options.tags.empty())
        manager->TagModifications = new DicomTagModifications(options.tags);
    // Runs before the RUFT start-up and the first block, so a test can prepare something for this
    // very code.
    if (options.onSetup)
        options.onSetup(manager->TrackingId);
    if (!options.method.empty())
        manager->CZantroTransferPolicy->TransferMethod = options.method;
    // Released before the manager goes: the release logs through the manager's logger.
    std::optional<PersistentTarvoConnectionRelease> ruft;
    // Declared after the manager and the parameters, so when the run throws it is destroyed first,
    // the same order as the explicit resets below.
    ruft.emplace("upload test", manager->CLog, options.cancel);
    if (options.startRuft)
        ruft->Session() = PersistentManager::InitializeTarvoIfAvailable(
            manager->CZantroTransferPolicy, 0, manager->CLog, manager->SelectTarvoAccessUrl(manager->CLog),
            parameters.get(), TarvoJobType::Upload, options.cancel);
    // Read after the start-up, which may change the policy: a run set to
    // kTransferMethodTarvoEverything can come out as kTransferMethodStream.
    outcome.method = manager->CZantroTransferPolicy->TransferMethod;
    std::vector<UploadFileItem> items;
    for (const InputFile& input : inputs)
        items.push_back(input.item);
    // Published only for the run itself, so another thread can reach the manager while
    // TransferFiles blocks this one.
    if (live)
        *live = manager.get();
    outcome.result = manager->TransferFiles(manager->CZantroTransferPolicy, "UploadThread", items);
    outcome.state = manager->State;
    outcome.completionFailure = manager->CompletionFailure;
    outcome.code = manager->TrackingId;
    outcome.failedBlocks = manager->GetFailedBlocks();
    // Everything the outcome needs has been copied by now. The pointer in live is cleared before
    // the manager is destroyed, so a later load gives null and not a deleted object.
    ruft.reset();
    parameters.reset();
    if (live)
        *live = nullptr;
    manager.reset();
    return outcome;
}

// Looks at the last part of each path, for files and folders alike, so a code in the path of the
// folder itself does not count. A folder that cannot be opened also gives an empty result.
std::string NameHolding(const std::string& folder, const std::string& code) {
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.find(code) != std::string::npos)
            return name;
    }
    return {};
}

} // namespace uploadtest
