// The upload order of a tracking file: where to send the selection, as which user, through which
// proxy, with which tag overwrites, and the order's status.
#pragma once

#include "model/CUAEntry.h"

#include <map>
#include <string>

class CUAProcess : public CUAEntry {
public:
    CUAProcess() : CUAEntry(kUAProcessType) {}

    uint32_t Serialize(std::span<uint8_t> buffer) const override;
    uint32_t GetSerializedSize() const override;
    // Variables are restored through SetProperty, so its status rule applies again.
    void Deserialize(std::span<const uint8_t> bytes) override;

    // Stores a variable (replacing one of the same name) after the status rule:
    // "ext.ProcessStatus" = "Queued for Delivery" while EndDate is "(not completed)" sets
    // StatusId 6; "Images Delivered" while EndDate is anything else clears Message and sets
    // StatusId 10.
    void SetProperty(const std::string& name, const std::string& value);
    // Multi-line description for the log, beginning "CUAProcess:". The access code is masked.
    std::string Dump(const std::string& indent) const;
    std::string GetUserName() const { return UserName; }

    int32_t ProcessId = 0;
    int32_t StatusId = 0;
    int32_t BytesTransfered = 0;
    int32_t TotalBytes = 0;
    std::string ProxyHost;
    std::string RemoteHost;
    int32_t RemotePort = 0;
    std::string UserName;
    std::string ApiKey; // the user's access code: never logged in clear
    std::string StartDate;
    std::string EndDate;
    std::string Message;
    std::string Tags; // "tag=value" items separated by commas
    std::map<std::string, std::string> Variables;
};
