// Client of the server's JSON API: GET calls with named query parameters, the reply parsed as JSON.
#pragma once

#include "transfer/http/CZantroConnect.h"

#include <json/json.h>

#include <map>
#include <string>

class CLog;
class EventManagementBlock;

using ParameterMap = std::map<std::string, std::string>;

// The parsed reply of one call.
class CHalvynAPIResponse {
public:
    CHalvynAPIResponse() = default;

    Json::Value GetJsonRoot() const { return JsonRoot; }
    void SetError(const std::string& message);

    Json::Value JsonRoot; // null value when the reply was not JSON
    int HttpStatus = 0;   // 0 when no reply came
    int IsValid = 1;
    std::string ErrorMessage;
    std::string RawReply; // kept only when parsing failed
};

class CHalvynAPI {
public:
    // `logger` is borrowed (also by the embedded connection), never deleted here.
    explicit CHalvynAPI(CLog* logger);
    ~CHalvynAPI();
    CHalvynAPI(const CHalvynAPI&) = delete;
    CHalvynAPI& operator=(const CHalvynAPI&) = delete;

    void Reset();
    void SetDefaultParameters();
    void SetParameter(const std::string& name, const std::string& value);
    void SetApiUrl(const std::string& url);
    std::string GetApiUrl() const { return ApiUrl; }
    std::string GetResponse() const { return Response; }
    void PrepareApiUrl();
    std::string BuildQueryString() const;
    CHalvynAPIResponse Get(const std::string& path);
    CHalvynAPIResponse ParseResponse(const std::string& reply) const;
    static std::string URLEncode(const std::string& text);

    CLog* Logger = nullptr;
    bool ModerateLoggingEnabled = true;
    bool DetailedLoggingEnabled = true;
    EventManagementBlock* CancelEventManagementBlock = nullptr;
    std::map<std::string, std::string> ParameterMap; // ordered by name
    CZantroConnect Connection;
    std::string Response;
    int HttpResult = 0;
    std::string ApiUrl;
};
