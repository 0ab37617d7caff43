// The connection the transfer manager talks to the server's API on outside the block jobs (the
// set-up, the error report): the manager's logger, logging flags, log level, API URL as both
// access lists, proxy and credentials. The caller sets the events and windows it wants.
#pragma once

#include <memory>

#include "transfer/http/CZantroConnect.h"
#include "transfer/manager/CZantroConnectMgr.h"

inline std::unique_ptr<CZantroConnect> MakeManagerApiConnection(const CZantroConnectMgr& manager) {
    auto connection = std::make_unique<CZantroConnect>(manager.CLog);
    connection->ModerateLoggingEnabled = manager.ModerateLoggingEnabled;
    connection->DetailedLoggingEnabled = manager.DetailedLoggingEnabled;
    connection->SetLogLevel(manager.LogLevel);
    connection->SetStreamAccessUrl(manager.ApiUrl);
    connection->SetTarvoAccessUrl(manager.ApiUrl);
    connection->SetProxyHost(manager.ProxyHost);
    connection->ApiUrl = manager.ApiUrl;
    connection->UserName = manager.UserName;
    connection->ApiKey = manager.ApiKey;
    return connection;
}
