// The outputs of a download beyond a plain folder: storing each block's images to a PACS, writing
// the downloaded folder to a disc, and writing a DICOMDIR. Their actions belong to the program
// that runs the download (the agent's output), which hands the manager an implementation before
// StartDownload; the download run knows them only as jobs. Without one, a download can still go
// to a folder, but one that asks for another output is not completed.
#pragma once

#include <cstdint>
#include <string>

#include "DovrelBase/cpp/Outcome.h"

class CActionEvent;
class CLog;
class CZantroConnectMgr;

class DownloadOutputActions {
public:
    virtual ~DownloadOutputActions() = default;

    // The template store action of a download to the PACS that the server's block reply names
    // ("remotehost", "remoteport", "callingae", "calledae", "pacsprofile"), owned by `manager`.
    // The caller owns the result.
    virtual CActionEvent* CreateStoreAction(CZantroConnectMgr& manager, const std::string& reply) = 0;
    // The action that writes the DICOM files of `folder` to a disc, owned by `manager`; it runs on
    // the "Transfer" queue. The caller owns the result.
    virtual CActionEvent* CreateDiscAction(CZantroConnectMgr& manager, const std::string& folder) = 0;
    // Whether a disc action made here wrote the disc, once it has completed.
    virtual bool DiscWritten(CActionEvent& discAction) = 0;
    // Why a disc action made here did not write the disc, in words with what to do when the cause
    // is known (no drive to write in).
    virtual std::string DiscFailure(CActionEvent& /*discAction*/) {
        return "the disc was not written completely";
    }
    // The line of the DICOMDIR on that disc when it leaves images out (as WriteDicomDir's
    // `summary`); empty when it holds them all.
    virtual std::string DiscDicomDirSummary(CActionEvent& /*discAction*/) { return {}; }
    // Writes "<folder>DICOMDIR" for the DICOM files below `folder` (which ends with '/'): success
    // when it was written, else a failure with the cause in words (a full disk named as such). A
    // DICOMDIR written without some of the images gets in `summary` the line that says how many it
    // holds and why the others are not in it (empty when it holds them all or was not written).
    virtual Outcome WriteDicomDir(CZantroConnectMgr& manager, ::CLog* log, const std::string& folder,
                                  const std::string& where, uint32_t mode, std::string& summary) = 0;
};
