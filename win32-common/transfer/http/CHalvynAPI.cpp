/*
 * Sends named parameters and a path as one GET over the embedded connection and turns the answer
 * into a JSON response object. Get settles the address and the fixed client parameters, hands the
 * logging and cancel settings to the connection, and stores the raw reply and status before it
 * parses. Parameters stay in the map from one call to the next, so a reused object sends earlier
 * ones again until Reset clears them.
 */
#include "transfer/http/CHalvynAPI.h"

#include "DovrelBase/cpp/BaseSettings.h"
#include "DovrelBase/cpp/Log.h"
#include "transfer/http/PercentEncode.h"

#include <exception>
#include <memory>

namespace {

constexpr const char* kClientVersion = "5.0.0.0";
constexpr const char* kApplicationName = "Pellum";

} // namespace

void CHalvynAPIResponse::SetError(const std::string& message) {
    IsValid = 0;
    ErrorMessage = message;
}

CHalvynAPI::CHalvynAPI(CLog* logger) : Logger(logger) {
    // The embedded connection logs through the borrowed logger and never deletes it.
    if (Connection.CLogIsLocal) {
        CLog::Delete(Connection.Logger);
        Connection.CLogIsLocal = false;
    }
    Connection.Logger = logger;
    Reset();
}

CHalvynAPI::~CHalvynAPI() = default;

// Keeps only the logger. The cancel event goes too, so a caller that wants calls to be cancellable
// must set it again afterwards.
void CHalvynAPI::Reset() {
    ModerateLoggingEnabled = true;
    DetailedLoggingEnabled = true;
    CancelEventManagementBlock = nullptr;
    ParameterMap.clear();
    Response.clear();
    HttpResult = 0;
    // An empty address makes the next Get take the one from the settings.
    SetApiUrl("");

    BaseSettings settings(Logger);
    Connection.StatusWindow = 0;
    Connection.ErrorLimit = 1;
    Connection.CancelEventManagementBlock = nullptr;
    Connection.SetLogLevel(settings.GetLogLevel());
    Connection.BlockingTimeout = 300;
    Connection.UserName = settings.GetUserName(kHKeyCurrentUser);
    Connection.ApiKey = settings.GetAPIKey();
}

// Runs on each Get, so values a caller sets under these two names are overwritten.
void CHalvynAPI::SetDefaultParameters() {
    ParameterMap["client_ver"] = kClientVersion;
    ParameterMap["app_name"] = kApplicationName;
}

void CHalvynAPI::SetParameter(const std::string& name, const std::string& value) {
    ParameterMap[name] = value;
}

void CHalvynAPI::SetApiUrl(const std::string& url) {
    ApiUrl = url;
    Connection.ApiUrl = url;
    Connection.SetStreamAccessUrl(url);
    Connection.SetTarvoAccessUrl(url);
}

void CHalvynAPI::PrepareApiUrl() {
    // An address taken from the settings is stored and used from then on; a later change there
    // shows only once ApiUrl is empty again.
    if (ApiUrl.empty()) {
        BaseSettings settings(Logger);
        SetApiUrl(settings.GetRTUrl());
    }
    Connection.ApiUrl = ApiUrl;
    SetDefaultParameters();
}

std::string CHalvynAPI::BuildQueryString() const {
    std::string query;
    for (const auto& [name, value] : ParameterMap) {
        if (!query.empty())
            query += "&";
        query += name + "=" + URLEncode(value);
    }
    return query;
}

CHalvynAPIResponse CHalvynAPI::Get(const std::string& path) {
    PrepareApiUrl();
    Connection.ModerateLoggingEnabled = ModerateLoggingEnabled;
    Connection.DetailedLoggingEnabled = DetailedLoggingEnabled;
    Connection.CancelEventManagementBlock = CancelEventManagementBlock;
    std::string query = BuildQueryString();
    std::string reply =
        Connection.APIGet("CHalvynAPI::Get", Connection.StreamCZantroAccessManager.get(), path, query, true);
    Response = reply;
    // Must be stored before ParseResponse, which takes the status from this member.
    HttpResult = Connection.HttpResult;
    return ParseResponse(reply);
}

// IsValid tells only whether the reply parsed: an error status with a JSON body stays valid, so
// callers need HttpStatus as well.
CHalvynAPIResponse CHalvynAPI::ParseResponse(const std::string& reply) const {
    CHalvynAPIResponse response;
    response.HttpStatus = HttpResult;
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    bool parsed = false;
    // The reader throws on some replies (nesting deeper than its limit) instead of returning false:
    // those are parse failures like any other.
    try {
        parsed = reader->parse(reply.data(), reply.data() + reply.size(), &root, &errors);
    } catch (const std::exception& error) {
        errors = error.what();
    }
    if (parsed) {
        response.JsonRoot = root;
    } else {
        response.RawReply = reply;
        response.SetError(errors.empty() ? std::string("the reply is not valid JSON") : errors);
    }
    return response;
}

std::string CHalvynAPI::URLEncode(const std::string& text) {
    return PercentEncode(text, "%&?;/#+$<>~= \"", false);
}
