/*
 * Asks the server on a worker thread whether a newer agent is on offer and turns the outcome into
 * a message to the dialog's window. Control runs from Execute through Run, which makes the
 * request, to Answer, which sorts the replies, and ReportResult, which reads a good one. The
 * dialog's thread and the worker share the parameters object: the worker takes address and window
 * from it, while Stop sets its cancel from the other side. The parameters therefore have to
 * outlive the thread, and Stop waits for that end.
 */
#include "app/UpgradeThread.h"

#include "DovrelBase/cpp/BaseSettings.h"
#include "DovrelBase/cpp/ErrorCodeException.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/SysUtil.h"
#include "DovrelBase/cpp/WindowMessages.h"
#include "app/AgentVersion.h"
#include "app/UpgradeInformation.h"
#include "app/UpgradeThreadParameters.h"
#include "platform/ui/OpenUrl.h"
#include "transfer/http/CHalvynAPI.h"

#include <strings.h>

#include <exception>

namespace {

// Run and the steps below it log under this name too, so their lines all read as Execute's.
constexpr const char* kWhere = "UpgradeThread::Execute";

// The text of a reply member, empty when it is absent or of another type.
std::string TextMember(const Json::Value& object, const char* name) {
    // The order matters: isMember may be asked of an object only, and JsonCpp raises an error for
    // a text or a number.
    if (!object.isObject() || !object.isMember(name) || !object[name].isString())
        return {};
    return object[name].asString();
}

} // namespace

CLog* UpgradeThread::GetUpgradeLogger() {
    return ::GetLogger("UpgradeThread");
}

// Builds the status as text and parses it back. The message goes in unescaped, so one holding a
// double quote does not parse and gives the empty object; the fixed texts GetApiResult passes do
// parse.
Json::Value UpgradeThread::GetErrorStatus(const std::string& message, CLog* logger) {
    const std::string text =
        StringFormat("{ \"status\" : \"ERROR\" , \"message\" : \"%s\"}", message.c_str());
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    bool parsed = false;
    // JsonCpp reports some bad input by throwing, such as nesting that is too deep; the catch
    // leads it to the same path as a parse that returns false.
    try {
        parsed = reader->parse(text.data(), text.data() + text.size(), &root, &errors);
    } catch (const std::exception& error) {
        errors = error.what();
    }
    if (!parsed) {
        LogTo(logger, kLogWarn,
              StringFormat("%s - Error in JSON reader parsing <%s>", "UpgradeThread::GetErrorStatus",
                           text.c_str()));
        return Json::Value(Json::objectValue);
    }
    return root;
}

// A failure comes back as an object as well, with status and message. Being an object thus does
// not prove that the reply had an apiResult, which is why Answer also asks the root for the
// member.
Json::Value UpgradeThread::GetApiResult(const Json::Value& value, CLog* logger) {
    if (!value.isObject())
        return GetErrorStatus("api JSON value is not an object", logger);
    if (!value.isMember("apiResult"))
        return GetErrorStatus("apiResult not found", logger);
    return value["apiResult"];
}

void UpgradeThread::GetStatusAndMessage(const Json::Value& root, int httpStatus, const std::string& reply,
                                        std::string& status, std::string& message, CLog* logger) {
    if (root.isObject()) {
        status = TextMember(root, "status");
        message = TextMember(root, "message");
    } else {
        status = "ERROR";
        message = "STATUS NOT A JSON OBJECT";
    }
    LogTo(logger, kLogWarn,
          StringFormat("%s - HTTP return code <%d><%s> status <%s> message <%s>",
                       "UpgradeThread::GetStatusAndMessage", httpStatus, reply.c_str(), status.c_str(),
                       message.c_str()));
}

std::string UpgradeThread::GetCheckUrl(BaseSettings& settings, CLog* logger, const std::string& where) {
    const std::string url = settings.GetServerURL();
    if (::strncasecmp(url.c_str(), "https://", 8) == 0 || settings.GetAllowNonHTTPS())
        return url;
    LogTo(logger, kLogWarn,
          StringFormat(
              "%s - the server <%s> is not reached over https and AllowNonHTTPS is off: no upgrade check",
              where.c_str(), url.c_str()));
    return {};
}

std::unique_ptr<ThreadManagementBlock> UpgradeThread::Start(UpgradeThreadParameters& parameters, CLog* logger,
                                                            const std::string& creator) {
    // The thread gets the address of the parameters, not a copy: the caller keeps them alive until
    // the thread has ended.
    auto block =
        ThreadManagementBlock::Create(&UpgradeThread::Execute, "UpgradeThread", logger, creator, &parameters);
    if (block)
        block->ResumeThread(logger, creator, true);
    return block;
}

bool UpgradeThread::IsRunning(ThreadManagementBlock* block) {
    if (!block)
        return false;
    const platform::ThreadHandle thread = block->GetThread();
    return thread && !thread->HasEnded();
}

// The order is cancel, wait, close. The cancel comes first so that a pending request breaks off
// instead of running to its own end, and the block is released only after the thread has finished
// with the parameters. Without parameters nothing is cancelled and the wait lasts as long as the
// check does.
void UpgradeThread::Stop(UpgradeThreadParameters* parameters, std::unique_ptr<ThreadManagementBlock>& block,
                         CLog* logger, const std::string& where) {
    if (!block)
        return;
    if (IsRunning(block.get())) {
        LogTo(logger, kLogInfo,
              StringFormat("%s - cancelling the upgrade check that still runs", where.c_str()));
        if (parameters)
            parameters->Cancel.Cancel(logger, where);
        const platform::ThreadHandle thread = block->GetThread();
        // The worker reports with a send that waits for the window's answer. If this thread owns
        // that window, a plain wait here would leave both waiting for each other, so sent messages
        // are served meanwhile.
        platform::WaitHandlingSends([&thread] { return thread->HasEnded(); });
    }
    block->CloseHandle();
    block.reset();
}

uint32_t UpgradeThread::Execute(void* parameter) {
    auto& parameters = *static_cast<UpgradeThreadParameters*>(parameter);
    // Made outside the try so that the handlers can still log with it; the pointer frees it when
    // the thread body returns.
    std::unique_ptr<CLog> logger(GetUpgradeLogger());
    // No exception may leave a thread body, as that would end the process. Each handler logs what
    // it caught and sends MSGB_THREAD_FAILURE, so that the dialog hears of the end in these cases
    // too.
    try {
        Run(parameters, logger.get());
    } catch (const ErrorCodeException& error) {
        LogTo(logger.get(), kLogInfo,
              StringFormat("%s - ended with exception <%d>", kWhere, static_cast<int>(error.Code())));
        LoggedSendMessage(logger.get(), kWhere, parameters.StatusWindow, MSGB_THREAD_FAILURE, 0, 0);
    } catch (const std::exception& error) {
        LogTo(logger.get(), kLogInfo, StringFormat("%s - ended with exception <%s>", kWhere, error.what()));
        LoggedSendMessage(logger.get(), kWhere, parameters.StatusWindow, MSGB_THREAD_FAILURE, 0, 0);
    } catch (...) {
        LogTo(logger.get(), kLogInfo, StringFormat("%s - ended with unknown exception", kWhere));
        LoggedSendMessage(logger.get(), kWhere, parameters.StatusWindow, MSGB_THREAD_FAILURE, 0, 0);
    }
    return 0;
}

void UpgradeThread::Run(UpgradeThreadParameters& parameters, CLog* logger) {
    if (parameters.ApiUrl.empty()) {
        LogTo(logger, kLogError,
              StringFormat("%s - ApiUrl is EMPTY. NO SERVER AVAILABLE TO CHECK FOR UPDATE", kWhere));
        SendUpToDate(parameters, kNoServer, logger);
        return;
    }
    // These outlive the inner block, which destroys the api object and then the watch before the
    // result is judged.
    CHalvynAPIResponse response;
    std::string reply;
    uint32_t cause = 0; // why no reply came (a certificate not trusted, a refused connection)
    {
        // Closing the dialog sets the cancel and breaks off the request's socket waits.
        platform::InetInterruptWatch watch(parameters.Cancel.GetInterrupt());
        CHalvynAPI api(logger);
        api.CancelEventManagementBlock = parameters.Cancel.GetEventBlock();
        api.SetApiUrl(parameters.ApiUrl);
        api.SetParameter("client_ver", kAgentVersion);
        response = api.Get(kUpgradePath);
        reply = api.GetResponse();
        // The connection's error counts only when no HTTP status came. A reply of 500 leaves the
        // cause at 0 and goes on to Answer; so does a status of 0 without an error code, which
        // Answer reports as kCheckFailed because it is not 200.
        if (response.HttpStatus == 0)
            cause = api.Connection.LastError;
    }
    // Tested before the cause, because a request broken off by the cancel may look like a failed
    // connection. A cancelled check sends no result to the dialog.
    if (parameters.Cancel.IsCancelled()) {
        LogTo(logger, kLogInfo, StringFormat("%s - the upgrade check was cancelled", kWhere));
        return;
    }
    if (cause != 0) {
        // No reply at all: the box names the cause in the words the transfer uses for it.
        LogTo(logger, kLogWarn,
              StringFormat("%s - the server gave no reply: %s", kWhere,
                           SysUtil::DescribeResult(cause).c_str()));
        SendUpToDate(parameters, kCheckFailed, logger, cause);
        return;
    }
    Answer(parameters, response, reply, logger);
}

void UpgradeThread::Answer(UpgradeThreadParameters& parameters, const CHalvynAPIResponse& response,
                           const std::string& reply, CLog* logger) {
    const int httpStatus = response.HttpStatus;
    if (httpStatus == 404) {
        LogTo(logger, kLogError,
              StringFormat("%s - Http status <%d> for <%s>\n%s", kWhere, httpStatus, kUpgradePath,
                           reply.c_str()));
        SendUpToDate(parameters, kNotOffered, logger);
        // Only this answer and "up to date" set the next check here, to 24 and 720 hours. The
        // failed ones leave the setting as it was.
        BaseSettings(logger).SetNextUpgradeCheck(kHoursAfterNotOffered);
        return;
    }
    const Json::Value& root = response.JsonRoot;
    // Taken before the status is judged, so a reply without apiResult is logged by neither this
    // call nor its helper; the test further down logs it.
    const Json::Value result = GetApiResult(root, logger);
    std::string status;
    std::string message;
    GetStatusAndMessage(root, httpStatus, reply, status, message, logger);
    // Both must hold: HTTP 200 and a status of "SUCCESS" in upper or lower case. A 200 with status
    // "ERROR" is a failed check, and so is a 500 whose text says "SUCCESS".
    if (httpStatus != 200 || ::strcasecmp(status.c_str(), "SUCCESS") != 0) {
        LogTo(logger, kLogWarn,
              StringFormat("%s - HTTP return code <%d><%s> status <%s> message <%s>", kWhere, httpStatus,
                           reply.c_str(), status.c_str(), message.c_str()));
        SendUpToDate(parameters, kCheckFailed, logger);
        return;
    }
    // A "SUCCESS" that does not say what the server offers is no answer.
    if (!root.isMember("apiResult") || !result.isObject()) {
        LogTo(logger, kLogWarn,
              StringFormat("%s - reply <%s> has status <%s> but no apiResult object", kWhere, reply.c_str(),
                           status.c_str()));
        SendUpToDate(parameters, kCheckFailed, logger);
        return;
    }
    ReportResult(parameters, result, httpStatus, status, message, logger);
}

void UpgradeThread::ReportResult(UpgradeThreadParameters& parameters, const Json::Value& result,
                                 int httpStatus, const std::string& status, const std::string& message,
                                 CLog* logger) {
    // Goes into the log only. What the dialog is told depends on the Url below.
    const bool available = result.isMember("upgradeAvailable") && result["upgradeAvailable"].isBool() &&
                           result["upgradeAvailable"].asBool();
    auto upgrade = std::make_unique<UpgradeInformation>();
    upgrade->Url = TextMember(result, "upgradeUrl");
    upgrade->Version = TextMember(result, "upgradeVersion");
    upgrade->Notes = TextMember(result, "upgradeNotes");
    LogTo(logger, kLogInfo,
          StringFormat("%s - Upgrade Response HTTP Code : %d\n", kWhere, httpStatus) +
              StringFormat("    jsonStatus        <%s>\n", status.c_str()) +
              StringFormat("    jsonMessage       <%s>\n", message.c_str()) +
              StringFormat("    upgrade available <%s>\n", available ? "true" : "false") +
              StringFormat("    Upgrade url       <%s>\n", upgrade->Url.c_str()) +
              StringFormat("    Upgrade version   <%s>\n", upgrade->Version.c_str()) +
              StringFormat("    Upgrade notes     <%s>\n", upgrade->Notes.c_str()));
    // An upgradeUrl that is absent, empty or not a string comes out of TextMember as empty, and
    // each of these means up to date.
    if (upgrade->Url.empty()) {
        SendUpToDate(parameters, kUpToDate, logger);
        BaseSettings(logger).SetNextUpgradeCheck(kHoursAfterUpToDate);
        return;
    }
    // Only a secure page may be offered to the user to open.
    if (!platform::IsOpenableUrl(upgrade->Url)) {
        LogTo(logger, kLogWarn,
              StringFormat("%s - upgrade link <%s> is not an https address; the upgrade is not offered",
                           kWhere, upgrade->Url.c_str()));
        SendUpToDate(parameters, kCheckFailed, logger);
        return;
    }
    // Ownership moves on here; on the earlier returns the pointer frees the upgrade itself.
    SendUpgrade(parameters, std::move(upgrade), logger);
}

void UpgradeThread::SendUpgrade(UpgradeThreadParameters& parameters,
                                std::unique_ptr<UpgradeInformation> upgrade, CLog* logger) {
    // A dialog that takes the upgrade answers 1 and owns it from then on.
    UpgradeInformation* handed = upgrade.release();
    // The pointer travels as a number in lParam, so it has to be released from its unique_ptr
    // first. After an answer of 1 the dialog may already have freed the object, and it must not be
    // touched here again.
    const LRESULT taken = LoggedSendMessage(logger, kWhere, parameters.StatusWindow, MSGB_PRODUCT_UPGRADE, 0,
                                            reinterpret_cast<LPARAM>(handed));
    // Any other answer means that nobody took the object, so it is freed here.
    if (taken != 1)
        delete handed;
}

void UpgradeThread::SendUpToDate(UpgradeThreadParameters& parameters, int32_t result, CLog* logger,
                                 uint32_t cause) {
    // The cause is wParam and the result lParam: a 404 reply arrives as 0 and 404, a check without
    // a reply as its error code and 1.
    LoggedSendMessage(logger, kWhere, parameters.StatusWindow, MSGB_PRODUCT_UP_TO_DATE, cause, result);
}
