// What the upload tests share: the reference server of a fixture (its address, CA, fault rules
// and summary), inputs (real DICOM samples, a large generated file, manual-study files), and one
// upload run the way the upload thread drives the manager.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <functional>
#include <set>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/testsupport/RefServer.h"
#include "tools/testsupport/TestSupport.h"
#include "transfer/manager/CZantroConnectMgr.h"
#include "transfer/manager/UploadScratchNames.h"

namespace uploadtest {

// The reference server of a CTest fixture, with the summary of what it rebuilt.
class RefServer : public testsupport::RefServer {
public:
    using testsupport::RefServer::RefServer;

    // `run summary` as JSON.
    Json::Value Summary();
    // The transfer's entry of the summary.
    Json::Value Transfer(const std::string& code);
};

// An input file with the MD5 the server must rebuild.
struct InputFile {
    UploadFileItem item;
    std::string md5;
    int64_t size = 0;
};

// A temporary folder removed with the object.
using TempFolder = testsupport::TempFolder;

// The pydicom sample files named (copied into `folder`), as DICOM items.
std::vector<InputFile> DicomSamples(const std::string& folder, const std::vector<std::string>& names);
// A file of `size` pseudo-random bytes.
InputFile GeneratedFile(const std::string& path, int64_t size, unsigned seed);
// Files of a manual study entry with their meta texts.
std::vector<InputFile> ManualFiles(const std::string& folder, int count, int64_t size);
// The preparation XML the server counts files from.
std::string PrepXml(int dicomFiles, int manualFiles);

// Every input's MD5 is among the rebuilt files, as often as it was sent.
::testing::AssertionResult AllFilesRebuilt(const Json::Value& transfer, const std::vector<InputFile>& inputs);

struct UploadOptions {
    std::string scratch;
    std::string trackingId; // empty: a new transfer
    int errorLimit = -1;
    EventManagementBlock* cancel = nullptr;
    EventManagementBlock* pause = nullptr;
    std::string method; // replaces the policy's method before the run when set
    // The RUFT start-up of the upload thread (UDP test, session) runs before the run.
    bool startRuft = false;
    std::string tags; // the order's tag changes ("tag=value,..."), none when empty
    // Compression executers (the run has one sender).
    int compressions = 2;
    // Called with the transfer code once the set-up is done.
    std::function<void(const std::string&)> onSetup;
};

struct UploadOutcome {
    int result = -1;
    int state = 0;
    std::string code;
    std::vector<std::string> failedBlocks;
    // The transfer method the run used.
    std::string method;
    // The set-up's failure (GetSetupError) when it gave nothing; the blocking time-out it set.
    uint32_t setupError = 0;
    int blockingTimeout = 0;
    // Why the completion failed (CompletionFailure), when it did.
    std::string completionFailure;
};

// The name of the transfer's block tracker in the scratch folder.
inline std::string TrackerName(const std::string& code) {
    return UploadScratchNames::Token(code) + ".trk";
}
// Empty when no name below `folder` holds `code`; else the first that does.
std::string NameHolding(const std::string& folder, const std::string& code);

// Drives one upload the way the upload thread does: manager, set-up, queue limits, run.
UploadOutcome RunUpload(const RefServer& server, const std::vector<InputFile>& inputs,
                        const UploadOptions& options, std::atomic<CZantroConnectMgr*>* live = nullptr);

} // namespace uploadtest
