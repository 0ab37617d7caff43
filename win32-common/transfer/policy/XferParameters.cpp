/*
 * Builds and frees the records that carry a transfer's connection values and parameters.
 * XferParameters copies what it is given, so its lifetime does not depend on the caller's objects.
 */
#include "transfer/policy/XferParameters.h"

ApiConnectionInfo* ApiConnectionInfo::Create(const std::string& userName, const std::string& apiUrl,
                                             const std::string& apiKey, const std::string& proxyHost) {
    auto* info = new ApiConnectionInfo();
    info->UserName = userName;
    info->ApiKey = apiKey;
    info->ProxyHost = proxyHost;
    info->ApiUrl = apiUrl;
    return info;
}

// Frees only the copies made by Create; either pointer may be null.
XferParameters::~XferParameters() {
    delete ApiConnectionInfo;
    ApiConnectionInfo = nullptr;
    delete TarvoParameters;
    TarvoParameters = nullptr;
    CreatedBy.clear();
}

XferParameters* XferParameters::Create(const std::string& createdBy, const ::ApiConnectionInfo* info,
                                       const ::TarvoParameters* tarvoParameters) {
    auto* parameters = new XferParameters();
    parameters->CreatedBy = createdBy;
    // A null source leaves the member null, so readers must check before use.
    if (info)
        parameters->ApiConnectionInfo = new ::ApiConnectionInfo(*info);
    if (tarvoParameters)
        parameters->TarvoParameters = new ::TarvoParameters(*tarvoParameters);
    return parameters;
}

void XferParameters::Delete(XferParameters* parameters) {
    delete parameters;
}
