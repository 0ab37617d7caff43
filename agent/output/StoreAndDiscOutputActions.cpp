#include "output/StoreAndDiscOutputActions.h"

#include <filesystem>
#include <memory>
#include <utility>

#include "output/CCDROMBurnAction.h"
#include "output/CStoreAction.h"
#include "platform/core/ScratchFolder.h"
#include "platform/disc/DriveInfo.h"
#include "transfer/download/DownloadSplitFiles.h"
#include "transfer/manager/CZantroConnectMgr.h"
#include "transfer/manager/TransferReplyValues.h"

StoreAndDiscOutputActions::~StoreAndDiscOutputActions() {
    for (const std::string& folder : m_stagingFolders)
        platform::RemoveFolderTree(folder);
}

CActionEvent* StoreAndDiscOutputActions::CreateStoreAction(CZantroConnectMgr& manager,
                                                           const std::string& reply) {
    // The images are staged in a folder of the transfer's own; what a killed run of this transfer
    // staged there goes now (one agent at a time runs a transfer), and what this one stages at its
    // end. So does what a build that named the folder after the code itself left.
    std::error_code error;
    if (const std::string old = CStoreAction::OldStagingFolderOf(manager.TrackingId, manager.CLog);
        !old.empty() && std::filesystem::is_directory(std::filesystem::symlink_status(old, error)))
        platform::RemoveFolderTree(old);
    if (const std::string staging = CStoreAction::StagingFolderOf(manager.TrackingId, manager.CLog);
        !staging.empty()) {
        platform::RemoveFolderTree(staging);
        m_stagingFolders.push_back(staging);
    }
    auto* action = new CStoreAction(&manager);
    TransferReplyValues::DownloadReply values = TransferReplyValues::DownloadReply::Read(reply);
    action->RemoteHost = std::move(values.remoteHost);
    action->RemotePort = values.remotePort;
    action->CallingAE = std::move(values.callingAE);
    action->CalledAE = std::move(values.calledAE);
    action->PACSProfile = std::move(values.pacsProfile);
    // Files that came in parts are stored once the download has placed them whole. The template
    // lives until the download run ends, which forgets the handler.
    DownloadSplitFiles::OnPlaced(&manager, [action](const std::vector<std::string>& files) {
        const std::unique_ptr<CStoreAction> store = action->CopyForRun();
        store->TransferCode = action->TransferCode;
        return store->StorePlacedFiles(files);
    });
    return action;
}

CActionEvent* StoreAndDiscOutputActions::CreateDiscAction(CZantroConnectMgr& manager,
                                                          const std::string& folder) {
    auto* action = new CCDROMBurnAction(&manager);
    action->SetInputDir(folder);
    return action;
}

bool StoreAndDiscOutputActions::DiscWritten(CActionEvent& discAction) {
    auto* burn = dynamic_cast<CCDROMBurnAction*>(&discAction);
    return burn && burn->Succeeded;
}

std::string StoreAndDiscOutputActions::DiscFailure(CActionEvent& discAction) {
    // A machine without a drive to write in is told so, with the way to name one: the disc log
    // alone would say it otherwise.
    if (platform::disc::EnumerateDrives().empty())
        return "no writable disc drive was found: connect a disc writer, or name a disc image to write "
               "with PEROVEX_DISC_DRIVE=stdio:/path/disc.iso, then download again";
    auto* burn = dynamic_cast<CCDROMBurnAction*>(&discAction);
    if (burn && burn->BurnResult == 0 && !burn->DicomDirWritten)
        return "the disc was written without its DICOMDIR";
    return DownloadOutputActions::DiscFailure(discAction);
}

std::string StoreAndDiscOutputActions::DiscDicomDirSummary(CActionEvent& discAction) {
    auto* burn = dynamic_cast<CCDROMBurnAction*>(&discAction);
    return burn && burn->DicomDirWritten ? burn->DicomDirSummary : std::string();
}

Outcome StoreAndDiscOutputActions::WriteDicomDir(CZantroConnectMgr& manager, ::CLog* log,
                                                 const std::string& folder, const std::string& where,
                                                 uint32_t mode, std::string& summary) {
    auto writer = std::make_unique<CCDROMBurnAction>(&manager);
    writer->SetStatusWindow(manager.StatusWindow);
    writer->SetStatusWindow2(manager.StatusWindow2);
    writer->CLog = log;
    writer->CLogIsLocal = false;
    writer->SetInputDir(folder);
    writer->LoadFiles(folder, "*", true);
    const bool written = writer->WriteDicomDir(where, false, mode, folder);
    summary = written ? writer->DicomDirSummary : std::string();
    return written ? Outcome::Ok() : Outcome::Failure(writer->DicomDirFailure);
}
