// The transfer parameters that the transfer manager keeps after its set-up and hands (by
// reference) to its jobs, connections and the RUFT layer.
#pragma once

#include <memory>
#include <string>

#include "ruft/TarvoParameters.h"

// The API connection values of a transfer.
class ApiConnectionInfo {
public:
    ApiConnectionInfo() = default;
    ApiConnectionInfo(const ApiConnectionInfo&) = default;
    ApiConnectionInfo& operator=(const ApiConnectionInfo&) = default;
    virtual ~ApiConnectionInfo() = default;

    // Note the order of the arguments against the order of the fields.
    static ApiConnectionInfo* Create(const std::string& userName, const std::string& apiUrl,
                                     const std::string& apiKey, const std::string& proxyHost);

    std::string UserName;
    std::string ApiKey;
    std::string ProxyHost;
    std::string ApiUrl;
};

class XferParameters {
public:
    XferParameters() = default;
    XferParameters(const XferParameters&) = delete;
    XferParameters& operator=(const XferParameters&) = delete;
    virtual ~XferParameters();

    // A new record holding the name and own copies of both records (either may be null).
    static XferParameters* Create(const std::string& createdBy, const ::ApiConnectionInfo* info,
                                  const ::TarvoParameters* tarvoParameters);
    // Destroys and frees a record (null is fine).
    static void Delete(XferParameters* parameters);

    // Name of the operation that made the record.
    std::string CreatedBy;
    // Owned copy; may be null.
    ::ApiConnectionInfo* ApiConnectionInfo = nullptr;
    // Owned copy of the transfer's RUFT parameters; may be null.
    ::TarvoParameters* TarvoParameters = nullptr;
};
