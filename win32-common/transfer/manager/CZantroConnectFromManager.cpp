// The connections the transfer manager makes from its own values.
#include "transfer/http/CZantroConnect.h"
#include "transfer/manager/CZantroConnectMgr.h"

// Jobs call this on the executer threads, so the fields read here must not change once the run has
// queued its first job.
void CZantroConnectMgr::ConfigureConnection(CZantroConnect& connection) {
    connection.ModerateLoggingEnabled = ModerateLoggingEnabled;
    connection.DetailedLoggingEnabled = DetailedLoggingEnabled;
    connection.StatusWindow = StatusWindow;
    connection.StatusWindow2 = StatusWindow2;
    connection.PauseEventManagementBlock = PauseEventManagementBlock;
    connection.CancelEventManagementBlock = CancelEventManagementBlock;
    connection.SetLogLevel(LogLevel);
    // Both access addresses start out as ApiUrl; the manager's own StreamAccessUrl and
    // TarvoAccessUrl are not passed on here.
    connection.SetStreamAccessUrl(ApiUrl);
    connection.SetTarvoAccessUrl(ApiUrl);
    connection.ApiUrl = ApiUrl;
    connection.SetProxyHost(ProxyHost);
    connection.UserName = UserName;
    connection.EnvironmentName = EnvironmentName;
    connection.ApiKey = ApiKey;
}
