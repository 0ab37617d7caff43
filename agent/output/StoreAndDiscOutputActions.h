// The agent's outputs of a download beyond a plain folder: the store action to a PACS, the disc
// action and the DICOMDIR writer, made for the download run of the transfer engine.
#pragma once

#include "transfer/manager/DownloadOutputActions.h"

#include <string>
#include <vector>

class StoreAndDiscOutputActions : public DownloadOutputActions {
public:
    StoreAndDiscOutputActions() = default;
    // The PACS staging folders of the run go with it, whatever its end.
    ~StoreAndDiscOutputActions() override;
    StoreAndDiscOutputActions(const StoreAndDiscOutputActions&) = delete;
    StoreAndDiscOutputActions& operator=(const StoreAndDiscOutputActions&) = delete;

    CActionEvent* CreateStoreAction(CZantroConnectMgr& manager, const std::string& reply) override;
    CActionEvent* CreateDiscAction(CZantroConnectMgr& manager, const std::string& folder) override;
    bool DiscWritten(CActionEvent& discAction) override;
    std::string DiscFailure(CActionEvent& discAction) override;
    std::string DiscDicomDirSummary(CActionEvent& discAction) override;
    Outcome WriteDicomDir(CZantroConnectMgr& manager, ::CLog* log, const std::string& folder,
                          const std::string& where, uint32_t mode, std::string& summary) override;

private:
    // The folders the run's images to a PACS are staged in (one per transfer code).
    std::vector<std::string> m_stagingFolders;
};
