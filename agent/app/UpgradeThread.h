// The upgrade check: a worker thread asks the server's client API whether a newer agent is
// available and answers the dialog that started it with MSGB_PRODUCT_UP_TO_DATE (a result code)
// or MSGB_PRODUCT_UPGRADE (an UpgradeInformation the dialog takes over). The setting
// NextUpgradeCheck says when the next check is due.
#pragma once

#include "DovrelBase/cpp/SysThread.h"

#include <json/json.h>

#include <cstdint>
#include <memory>
#include <string>

class BaseSettings;
class CHalvynAPIResponse;
class CLog;
struct UpgradeInformation;
struct UpgradeThreadParameters;

class UpgradeThread {
public:
    static constexpr const char* kUpgradePath = "/api/v1/halvyn/client/upgrade";

    // lParam of MSGB_PRODUCT_UP_TO_DATE.
    static constexpr int32_t kUpToDate = 0;
    static constexpr int32_t kCheckFailed = 1;
    static constexpr int32_t kNoServer = 2;
    static constexpr int32_t kNotOffered = 404;

    // Hours until the next check after each answer.
    static constexpr uint32_t kHoursAfterNotOffered = 24;
    static constexpr uint32_t kHoursAfterUpToDate = 720;
    static constexpr uint32_t kHoursAfterShown = 360;

    // The thread body; the parameter is the dialog's UpgradeThreadParameters. Returns 0.
    static uint32_t Execute(void* parameter);

    // {"status": "ERROR", "message": text}; an empty object when the text does not make valid JSON.
    static Json::Value GetErrorStatus(const std::string& message, CLog* logger = nullptr);
    // The member "apiResult" of an object, else an error status saying what is wrong.
    static Json::Value GetApiResult(const Json::Value& value, CLog* logger = nullptr);
    // The "status" and "message" texts of the reply ("ERROR" and "STATUS NOT A JSON OBJECT" when
    // it is no object); logs them with the HTTP status and the reply.
    static void GetStatusAndMessage(const Json::Value& root, int httpStatus, const std::string& reply,
                                    std::string& status, std::string& message, CLog* logger);
    // A new logger of the category "UpgradeThread"; the caller owns it.
    static CLog* GetUpgradeLogger();

    // The address the check may ask: the server's URL, or empty (logged) when that would be plain
    // HTTP and the setting AllowNonHTTPS does not allow it.
    static std::string GetCheckUrl(BaseSettings& settings, CLog* logger, const std::string& where);

    // Starts the check of a dialog (created suspended, then resumed); null when no thread could
    // be made.
    static std::unique_ptr<ThreadManagementBlock> Start(UpgradeThreadParameters& parameters, CLog* logger,
                                                        const std::string& creator);
    // True while the thread of `block` runs.
    static bool IsRunning(ThreadManagementBlock* block);
    // Cancels a check that still runs (its request included), waits for its end while serving
    // messages sent to this thread, and closes the block. Does nothing without a block.
    static void Stop(UpgradeThreadParameters* parameters, std::unique_ptr<ThreadManagementBlock>& block,
                     CLog* logger, const std::string& where);

    // The reply of the check (its parsed form and its text) answered to the dialog: not offered,
    // up to date, failed, or an upgrade to show. Public for the reply's fuzz target.
    static void Answer(UpgradeThreadParameters& parameters, const CHalvynAPIResponse& response,
                       const std::string& reply, CLog* logger);

private:
    // Steps 1 to 5 of the check.
    static void Run(UpgradeThreadParameters& parameters, CLog* logger);
    // A reply with status 200 and "SUCCESS": up to date, or an upgrade for the dialog.
    static void ReportResult(UpgradeThreadParameters& parameters, const Json::Value& result, int httpStatus,
                             const std::string& status, const std::string& message, CLog* logger);
    // Hands the upgrade to the dialog; frees it when the dialog did not take it.
    static void SendUpgrade(UpgradeThreadParameters& parameters, std::unique_ptr<UpgradeInformation> upgrade,
                            CLog* logger);
    // `cause`: the code of the failure that left the check without a reply (wParam), 0 for none.
    static void SendUpToDate(UpgradeThreadParameters& parameters, int32_t result, CLog* logger,
                             uint32_t cause = 0);
};
