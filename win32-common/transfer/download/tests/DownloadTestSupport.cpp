/*
 * Drives one download from its offer to its leftovers, so that tests can check what a run leaves
 * on the server and on disk. A test stages an offer with AddDownload, runs it through RunDownload,
 * which builds a fresh manager per call, and then reads the server's record and the output tree.
 * The transfer code that AddDownload returns ties these calls together. The kept-block helpers go
 * around such a run: one plants a block in the scratch folder beforehand, the other checks
 * afterwards whether it was fetched again.
 */
#include "transfer/download/tests/DownloadTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>

#include "DovrelBase/cpp/WindowMessages.h"
#include "transfer/download/DownloadPaths.h"
#include "transfer/jobs/CMThreadedJobQ.h"
#include "transfer/manager/CZantroConnectMgr.h"
#include "transfer/policy/CZantroTransferPolicy.h"
#include "transfer/policy/XferParameters.h"

namespace fs = std::filesystem;

namespace downloadtest {

namespace {

const char* const kSamples = "/usr/lib/python3/dist-packages/pydicom/data/test_files";

} // namespace

// The code is spliced into paths and request lines, so the line end after it has to go. `code`
// starts at -1, so text counts only once Run has reported exit code 0.
std::string RefServer::AddDownload(const std::vector<std::string>& arguments) {
    int code = -1;
    std::string text = Run("add-download", arguments, &code);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return code == 0 ? text : std::string();
}

// Reads the record from disk on each call; a value taken before a run does not show what the run
// changed.
Json::Value RefServer::Download(const std::string& code) {
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(ReadText(state() + "/downloads/" + code + "/download.json"));
    Json::parseFromStream(builder, in, &root, &errors);
    return root;
}

bool RefServer::WriteTransferFile(const std::string& code, const std::string& file) {
    int exitCode = -1;
    Run("transfer-file",
        {"--action", "download", "--server", host(), "--port", "443", "--code", code, "--user", "jane",
         "--out", file},
        &exitCode);
    return exitCode == 0;
}

std::map<std::string, std::string> ReadTree(const std::string& folder, bool skipDicomDir) {
    std::map<std::string, std::string> tree;
    std::error_code error;
    // A folder that was never made gives an empty tree, where the iterator below would throw.
    if (!fs::exists(folder, error))
        return tree;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // Only files enter the map, so an empty folder makes no difference when two trees are
        // compared.
        if (!entry.is_regular_file())
            continue;
        // Relative names let trees under different roots compare equal.
        const std::string name = fs::relative(entry.path(), folder).string();
        if (skipDicomDir && name.find("DICOMDIR") != std::string::npos)
            continue;
        tree[name] = ReadText(entry.path().string());
    }
    return tree;
}

// Only `folder` itself is created: a name with a subfolder in it needs that subfolder to be there
// already, or copy_file throws.
void CopySamples(const std::string& folder, const std::vector<std::string>& names) {
    fs::create_directories(folder);
    for (const std::string& name : names)
        fs::copy_file(std::string(kSamples) + "/" + name, folder + "/" + name,
                      fs::copy_options::overwrite_existing);
}

void RunDownload(const RefServer& server, const DownloadOptions& options) {
    auto manager = std::make_unique<CZantroConnectMgr>("INFO");
    manager->CancelEventManagementBlock = options.cancel;
    manager->SetUserName("downloader");
    manager->SetApiKey("access-code-2");
    manager->SetApiUrl(server.url());
    manager->SetTrackingId(options.code);
    manager->SetScratchDir(options.scratch);
    manager->JobIndex = 0;
    manager->ErrorLimit = options.errorLimit;
    manager->OutputActions = options.outputActions;
    auto* postProcessing = new CMThreadedJobQ("PostProcessing");
    postProcessing->SetMaxNoOfExecuter(1, "download test");
    manager->PostProcessingCMThreadedJobQ = postProcessing;
    ::XferParameters* parameters = manager->SetupTransfer("DownloadThread");
    // Without parameters there is no run, and neither `during` nor `after` is called; tests start
    // their results at values that fail for this case.
    if (!parameters)
        return;
    manager->StatusWindow = manager->StatusWindow2 = options.statusWindow;
    // The helper starts before StartDownload, so `during` may see a manager whose transfer has not
    // begun and has to poll for the state it wants.
    std::jthread helper;
    if (options.during)
        helper = std::jthread([&] { options.during(*manager); });
    // A message sent to a window of another thread blocks the sender until that thread handles it.
    // The calling thread owns the window, so the download moves to a worker and this thread stays
    // free to answer; otherwise both could wait for each other.
    if (options.statusWindow) {
        std::atomic<bool> done{false};
        const uint32_t dialogThread = platform::GetWindowThreadId(options.statusWindow);
        std::jthread worker([&] {
            manager->StartDownload(manager->CZantroTransferPolicy, "DownloadThread");
            // Set before the wake-up, because the woken thread tests `done` again and would go
            // back to waiting if it were still false.
            done = true;
            platform::WakeThread(dialogThread);
        });
        platform::WaitHandlingSends([&] { return done.load(); });
        worker.join();
    } else {
        manager->StartDownload(manager->CZantroTransferPolicy, "DownloadThread");
    }
    // Joined before `after` runs, so the two callbacks never use the manager at the same time.
    // Nothing asks `during` to stop: it must return by itself.
    if (helper.joinable())
        helper.join();
    if (options.after)
        options.after(*manager);
    XferParameters::Delete(parameters);
    manager.reset();
}

const char* KeptBlockName(KeptBlock kept) {
    switch (kept) {
    case KeptBlock::Whole:
        return "kept whole";
    case KeptBlock::OneBitChanged:
        return "kept with one bit changed";
    case KeptBlock::Truncated:
        return "kept truncated";
    }
    return "?";
}

// Starts from the server's own copy of the block, so a block left whole is byte for byte what a
// fetch would bring. Of 1001 bytes, OneBitChanged alters byte 500 and keeps the size, which a
// check of the size alone cannot notice; Truncated keeps the first 500.
std::string LeaveKeptBlock(RefServer& server, const std::string& code, int number, const std::string& scratch,
                           KeptBlock kept) {
    const Json::Value block = server.Download(code)["blocks"][number];
    std::string data = ReadText(server.state() + "/downloads/" + code + "/" + block["file"].asString());
    if (kept == KeptBlock::OneBitChanged)
        data[data.size() / 2] = static_cast<char>(data[data.size() / 2] ^ 0x10);
    else if (kept == KeptBlock::Truncated)
        data.resize(data.size() / 2);
    const std::string path = DownloadPaths::KeptBlockFile(scratch, block["name"].asString());
    testsupport::WriteText(path, data);
    return path;
}

std::vector<std::string> KeptBlockFilesIn(const std::string& folder) {
    std::vector<std::string> found;
    for (const auto& [name, content] : ReadTree(folder, false)) {
        // The extension is compared exactly, so case matters; the names returned are relative to
        // `folder` and in the map's order.
        const std::string extension = fs::path(name).extension().string();
        if (extension == ".df" || extension == ".blk")
            found.push_back(name);
    }
    return found;
}

void ExpectCompleteAfterKeptBlock(RefServer& server, const std::string& code, KeptBlock kept,
                                  const std::string& keptIn) {
    const Json::Value record = server.Download(code);
    EXPECT_EQ(record["status"].asString(), "complete") << record["errors"];
    for (const auto& block : record["blocks"])
        EXPECT_TRUE(record["completed_blocks"].isMember(block["id"].asString())) << block["id"];
    // The blank that ends the path in the request line belongs to the pattern, so that it names
    // block 0 alone.
    EXPECT_EQ(server.Requests({"GET /dlres/" + code + "/0 "}).size(), kept == KeptBlock::Whole ? 0u : 1u);
    // Comparing with an empty list, not testing for emptiness, makes a failure print the names
    // that were left.
    EXPECT_EQ(KeptBlockFilesIn(keptIn), std::vector<std::string>());
}

std::vector<std::string> NamesHolding(const std::string& folder, const std::string& text) {
    std::vector<std::string> found;
    std::error_code error;
    // The error_code forms do not throw: a missing folder gives an empty list, and an error on the
    // way ends the walk with what was found so far.
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        if (it->path().filename().string().find(text) != std::string::npos)
            found.push_back(it->path().string());
    return found;
}

DownloadDialogWindow::DownloadDialogWindow()
    : testsupport::RecordingWindow(
          "download-test-dialog",
          [](uint32_t message, platform::WPARAM wParam) {
              return message == MSGB_CD_BURNER_STATUS || message == MSGB_CD_BURNER_ERROR ||
                     message == MSGB_CD_BURNER_RETRY || (message == MSGB_TRANSFER_FAILURE && wParam == 0);
          },
          [](uint32_t message) { return platform::LRESULT{message == MSGB_CD_BURNER_PROGRESS ? 1 : 0}; }) {}

} // namespace downloadtest
