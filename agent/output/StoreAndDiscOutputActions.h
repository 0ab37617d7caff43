// The agent's outputs of a download beyond a plain folder: the store action to a PACS, the disc
// action and the DICOMDIR writer, made for the download run of the transfer engine.
#pragma once

#include "transfer/manager/DownloadOutputActions.h"

class StoreAndDiscOutputActions : public DownloadOutputActions {
public:
    CActionEvent* CreateStoreAction(CZantroConnectMgr& manager, const std::string& reply) override;
    CActionEvent* CreateDiscAction(CZantroConnectMgr& manager, const std::string& folder) override;
    bool DiscWritten(CActionEvent& discAction) override;
    bool WriteDicomDir(CZantroConnectMgr& manager, ::CLog* log, const std::string& folder,
                       const std::string& where, uint32_t mode, std::string& failure) override;
};
