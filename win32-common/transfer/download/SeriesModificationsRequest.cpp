/*
 * Decides what to do with each reply to one request: return it, fail, or wait and ask again. Take
 * starts from a reply its caller already has and gets further ones from the callback it is given,
 * so nothing here sends the request itself. It blocks the calling thread through the waits, and
 * its loop has no limit on tries: a usable answer, a refusal or a stop ends it.
 */
#include "transfer/download/SeriesModificationsRequest.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/SysUtil.h"
#include "DovrelBase/cpp/WindowMessages.h"
#include "platform/core/Clock.h"
#include "platform/net/InetKit.h"
#include "transfer/http/CZantroConnect.h"
#include "transfer/http/SecretMask.h"
#include "transfer/http/ServerReason.h"

namespace {

const char* const kWhere = "SeriesModificationsRequest::Take";

// The waits between tries grow as those of the block list do.
constexpr int kWaitStepMs = 5000;
constexpr int kLongestWaitMs = 180000;

// Any 2xx counts, so a 204 with an empty body is a success without changes.
bool Answered(int httpResult) {
    return httpResult >= 200 && httpResult <= 299;
}

} // namespace

// The log is held as a bare pointer and must outlive this object. An empty `stopped` is allowed
// and means that the request is never stopped.
SeriesModificationsRequest::SeriesModificationsRequest(::CLog* log, platform::HWND progressWindow,
                                                       std::function<bool()> stopped,
                                                       std::vector<std::string> secrets)
    : m_log(log), m_progressWindow(progressWindow), m_stopped(std::move(stopped)),
      m_secrets(std::move(secrets)) {}

std::string SeriesModificationsRequest::Query(const std::string& transferCode, const std::string& blockId) {
    return StringFormat("transfercode=%s&block_id=%s", transferCode.c_str(), blockId.c_str());
}

// Status 0 stands for no reply at all. Redirects and other 4xx statuses, such as 302 or 404, are
// final.
bool SeriesModificationsRequest::MayBeAskedAgain(int httpResult) {
    return httpResult == 0 || httpResult >= 500 || httpResult == 408 || httpResult == 425 ||
           httpResult == 429;
}

SeriesModificationsRequest::Answer SeriesModificationsRequest::Take(BlockReporter::Reply reply,
                                                                    const Attempt& again) {
    for (int retry = 1;; ++retry) {
        // The answer is looked at before the stop, so changes that did arrive are returned even if
        // the transfer was stopped meanwhile. The stop in turn comes before the refusal, so a
        // stopped transfer is not reported as refused by the server.
        if (Answered(reply.httpResult))
            return {Outcome::Ok(), std::move(reply.body), false};
        if (m_stopped && m_stopped()) {
            LogTo(
                m_log, kLogInfo,
                StringFormat("%s - stopped while the server's changes to the images were asked for", kWhere));
            return {Outcome::Failure("stopped while the server's changes to the images were asked for"),
                    {},
                    true};
        }
        if (!MayBeAskedAgain(reply.httpResult)) {
            const std::string refusal = Refusal(reply);
            LogTo(m_log, kLogError, StringFormat("%s - %s", kWhere, refusal.c_str()));
            return {Outcome::Failure(refusal, kHttpResultBase + static_cast<uint32_t>(reply.httpResult)),
                    {},
                    false};
        }
        // Without a status there is no HTTP code to show, so the progress window is told of a
        // timeout instead.
        const uint32_t cause = reply.httpResult != 0
                                   ? kHttpResultBase + static_cast<uint32_t>(reply.httpResult)
                                   : platform::kInetErrorTimedOut;
        // The first retry waits 5000 ms, the second 10000 ms; from the 36th on the wait stays at
        // 180000 ms.
        const int waitMs = std::min(retry * kWaitStepMs, kLongestWaitMs);
        LogTo(m_log, kLogWarn,
              StringFormat("%s - the server gave no answer to <%s> (%s): asked again in <%d> ms (retry <%d>)",
                           kWhere, kPath,
                           reply.httpResult != 0 ? SysUtil::DescribeResult(cause).c_str() : "no answer",
                           waitMs, retry));
        LoggedSendMessage(m_log, kWhere, m_progressWindow, MSGB_TRANSFER_SETUP_RETRY,
                          static_cast<platform::WPARAM>(cause), static_cast<platform::LPARAM>(waitMs));
        if (platform::GetClock().SleepUnless(std::chrono::milliseconds(waitMs),
                                             [this] { return m_stopped && m_stopped(); })) {
            // No further request is made after a stop. The loop's head asks `stopped` again, so it
            // has to keep returning true once it has done so.
            reply = {};
            continue; // told as stopped above
        }
        reply = again();
    }
}

std::string SeriesModificationsRequest::Refusal(const BlockReporter::Reply& reply) const {
    std::string words = reply.body;
    // Secrets are masked in the raw body, before ServerReason picks its words from it, so that the
    // search sees them as the server wrote them. If no words remain, the text ends with the status
    // alone.
    for (const std::string& secret : m_secrets)
        words = MaskSecrets(words, secret);
    words = ServerReason(words, std::string());
    std::string text = StringFormat("the server refused its changes to the block's images (%s): ", kPath) +
                       SysUtil::DescribeResult(kHttpResultBase + static_cast<uint32_t>(reply.httpResult));
    if (!words.empty())
        text += ": \"" + words + "\"";
    return text;
}
