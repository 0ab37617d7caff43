// The connections the transfer manager and the post-processing jobs make from their own values.
#include "transfer/http/CZantroConnect.h"
#include "transfer/jobs/CActionEvent.h"
#include "transfer/jobs/CZantroConnectMgrJob.h"
#include "transfer/manager/CZantroConnectMgr.h"

CZantroConnect::CZantroConnect(CZantroConnectMgr* manager) {
    Init(nullptr);
    if (!manager)
        return;
    ModerateLoggingEnabled = manager->ModerateLoggingEnabled;
    DetailedLoggingEnabled = manager->DetailedLoggingEnabled;
    StatusWindow = manager->StatusWindow;
    StatusWindow2 = manager->StatusWindow2;
    PauseEventManagementBlock = manager->PauseEventManagementBlock;
    CancelEventManagementBlock = manager->CancelEventManagementBlock;
    SetLogLevel(manager->LogLevel);
    SetStreamAccessUrl(manager->ApiUrl);
    SetTarvoAccessUrl(manager->ApiUrl);
    ApiUrl = manager->ApiUrl;
    SetProxyHost(manager->ProxyHost);
    UserName = manager->UserName;
    EnvironmentName = manager->EnvironmentName;
    ApiKey = manager->ApiKey;
}

CZantroConnect::CZantroConnect(CZantroConnectMgrJob* job) {
    Init(nullptr);
    if (!job)
        return;
    ModerateLoggingEnabled = job->ModerateLoggingEnabled;
    DetailedLoggingEnabled = job->DetailedLoggingEnabled;
    StatusWindow = job->GetStatusWindow();
    StatusWindow2 = job->GetStatusWindow2();
    if (auto* action = dynamic_cast<CActionEvent*>(job)) {
        SetLogLevel(action->GetLogLevel());
        SetProxyHost(action->GetProxyHost());
    }
    const std::string apiUrl = job->GetApiUrl();
    SetStreamAccessUrl(apiUrl);
    SetTarvoAccessUrl(apiUrl);
    ApiUrl = apiUrl;
    UserName = job->GetUserName();
    ApiKey = job->GetApiKey();
    if (CZantroConnectMgr* manager = job->CZantroConnectMgr) {
        CancelEventManagementBlock = manager->CancelEventManagementBlock;
        PauseEventManagementBlock = manager->PauseEventManagementBlock;
        EnvironmentName = manager->EnvironmentName;
    }
}
