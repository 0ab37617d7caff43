// What the download tests share: the reference server of the fixture (download offers and the
// download's record besides what every fixture handle has), folder comparison and one download run
// driven the way the download thread drives the manager.
#pragma once

#include <json/json.h>

#include <cstdint>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/win/Window.h"
#include "tools/testsupport/RecordingWindow.h"
#include "tools/testsupport/RefServer.h"
#include "tools/testsupport/TestSupport.h"

class CZantroConnectMgr;
class DownloadOutputActions;
class EventManagementBlock;

namespace downloadtest {

using testsupport::ReadText;
using testsupport::RunTool;
using TempFolder = testsupport::TempFolder;

// The reference server of a CTest fixture, with the downloads it offers.
class RefServer : public testsupport::RefServer {
public:
    using testsupport::RefServer::RefServer;
    // `run add-download` with the arguments; the transfer code (empty on failure).
    std::string AddDownload(const std::vector<std::string>& arguments);
    // STATE/downloads/CODE/download.json
    Json::Value Download(const std::string& code);
    // The transfer file a user opens to run the download (for user "jane", port 443), written to
    // `file`; false on failure.
    bool WriteTransferFile(const std::string& code, const std::string& file);
};

// Relative path -> content of every regular file below a folder (DICOMDIR files left out when
// asked).
std::map<std::string, std::string> ReadTree(const std::string& folder, bool skipDicomDir = true);
// Copies named pydicom samples into folder/sub.
void CopySamples(const std::string& folder, const std::vector<std::string>& names);

struct DownloadOptions {
    DownloadOptions(std::string code_, std::string scratch_, int errorLimit_ = 2)
        : code(std::move(code_)), scratch(std::move(scratch_)), errorLimit(errorLimit_) {}
    std::string code;
    std::string scratch;
    int errorLimit = 2;
    EventManagementBlock* cancel = nullptr;
    // Called on another thread while the run goes on (for cancels); gets the live manager.
    std::function<void(CZantroConnectMgr&)> during;
    // Called on the calling thread once the run has ended, with the manager as the run left it.
    std::function<void(CZantroConnectMgr&)> after;
    // The dialog's window, as StatusWindow and StatusWindow2 (a window of the calling thread, see
    // DownloadDialogWindow). With one, the run goes on a worker thread while the calling thread handles
    // the messages sent to its window, as a dialog does.
    platform::HWND statusWindow = 0;
    // The store, disc and DICOMDIR output the program hands the run (none: folders only).
    DownloadOutputActions* outputActions = nullptr;
};

// A window of the calling thread that records what a download sends a dialog, with the texts of
// the burner's status, error and retry messages and of a failure. Error and retry messages of the
// burner are answered with 0 (no retry), write progress with 1 (go on).
class DownloadDialogWindow : public testsupport::RecordingWindow {
public:
    DownloadDialogWindow();
};

// Manager, set-up, "PostProcessing" queue with one executer, StartDownload.
void RunDownload(const RefServer& server, const DownloadOptions& options);

// What an interrupted run left of a kept block (one the server marks "keepFile"): the file whole,
// the file of the same size with one bit of its middle byte changed, or its first half only.
enum class KeptBlock { Whole, OneBitChanged, Truncated };
const char* KeptBlockName(KeptBlock kept);
// Leaves block `number` of the download in `scratch` under the name a run keeps it by, as `kept`
// says; returns its path.
std::string LeaveKeptBlock(RefServer& server, const std::string& code, int number, const std::string& scratch,
                           KeptBlock kept);
// The kept block files (".df", ".blk") in a folder.
std::vector<std::string> KeptBlockFilesIn(const std::string& folder);
// After a run that found block 0 kept in `keptIn` as `kept`: the transfer is complete with every
// block, block 0 was fetched again only when what was kept of it was not whole, and no kept block
// is left.
void ExpectCompleteAfterKeptBlock(RefServer& server, const std::string& code, KeptBlock kept,
                                  const std::string& keptIn);
// The paths below a folder whose own name holds `text` (a transfer code that no name may show).
std::vector<std::string> NamesHolding(const std::string& folder, const std::string& text);

} // namespace downloadtest
