/*
 * Sends window messages with optional tracing before the send and a warning after a failed one.
 * Both send functions follow the same order: TraceSend decides whether there is a window to send
 * to, the thread's last error is cleared, the message goes out, and LogSendFailure reads the error
 * left behind. SendSpeedUpdate converts a speed to an integer and uses one of the two. The trace
 * switches are cached for the process until they are released.
 */
#include "DovrelBase/cpp/BaseSettings.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/SysUtil.h"
#include "DovrelBase/cpp/WindowMessages.h"
#include "platform/core/Win32Error.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

namespace {

// The two trace switches, read from the settings on first need: -1 not read yet, else 0 or 1.
// Two threads racing on the first read only read the same values twice.
std::atomic<int> g_traceSendMessage{-1};
std::atomic<int> g_traceAllSendMessage{-1};

// `reader` names the BaseSettings getter that belongs to `cell`. Only the value 1 switches tracing
// on; 0, 2 or anything else is stored as 0.
bool TraceSwitch(std::atomic<int>& cell, uint32_t (BaseSettings::*reader)()) {
    int value = cell.load(std::memory_order_acquire);
    if (value < 0) {
        BaseSettings settings(nullptr);
        value = (settings.*reader)() == 1 ? 1 : 0;
        cell.store(value, std::memory_order_release);
    }
    return value == 1;
}

} // namespace

void ReleaseSendMessageTraceSwitches() {
    // Back to "not read yet", so the next send that needs a switch reads the settings again.
    g_traceSendMessage.store(-1);
    g_traceAllSendMessage.store(-1);
}

namespace {

// Traces a send (null windows only with TraceAllSendMessage): false when there is no window.
bool TraceSend(CLog* logger, const std::string& where, HWND window, uint32_t message, WPARAM wParam,
               LPARAM lParam) {
    // False tells the caller to skip the send, whether or not the trace line was written.
    if (window == 0) {
        if (TraceSwitch(g_traceAllSendMessage, &BaseSettings::GetTraceAllSendMessage)) {
            LogTo(logger, kLogInfo,
                  StringFormat("%s - SendMessage with %s", where.c_str(),
                               FormatMessageTrace(message, lParam, wParam, 0).c_str()));
        }
        return false;
    }
    if (TraceSwitch(g_traceSendMessage, &BaseSettings::GetTraceSendMessage)) {
        LogTo(logger, kLogInfo,
              StringFormat("%s - SendMessage with %s", where.c_str(),
                           FormatMessageTrace(message, lParam, wParam, window).c_str()));
    }
    return true;
}

// Logs a failure of the send other than a vanished window.
void LogSendFailure(CLog* logger, const std::string& where, HWND window, uint32_t message, WPARAM wParam,
                    LPARAM lParam) {
    // Read before anything else, because formatting and logging may themselves change the thread's
    // last error.
    const uint32_t error = platform::GetLastError();
    if (error != platform::kErrorSuccess && error != platform::kErrorInvalidWindowHandle) {
        LogTo(logger, kLogWarn,
              StringFormat("%s - SendMessage wParam %s Error %s", where.c_str(),
                           FormatMessageTrace(message, lParam, wParam, window).c_str(),
                           SysUtil::GetErrorText(error).c_str()));
    }
}

} // namespace

// A zero window returns 0 without sending, which a caller cannot tell from a receiver that
// answered 0.
LRESULT LoggedSendMessage(CLog* logger, const std::string& where, HWND window, uint32_t message,
                          WPARAM wParam, LPARAM lParam) {
    if (!TraceSend(logger, where, window, message, wParam, lParam))
        return 0;
    // Without this, an error left by some earlier call on this thread would be logged as a failure
    // of this send.
    platform::SetLastError(platform::kErrorSuccess);
    const LRESULT result = platform::SendMessage(window, message, wParam, lParam);
    LogSendFailure(logger, where, window, message, wParam, lParam);
    return result;
}

void LoggedSendNotifyMessage(CLog* logger, const std::string& where, HWND window, uint32_t message,
                             WPARAM wParam, LPARAM lParam) {
    if (!TraceSend(logger, where, window, message, wParam, lParam))
        return;
    platform::SetLastError(platform::kErrorSuccess);
    platform::SendNotifyMessage(window, message, wParam, lParam);
    LogSendFailure(logger, where, window, message, wParam, lParam);
}

void SendSpeedUpdate(CLog* logger, const std::string& where, HWND window, WPARAM wParam, float speed,
                     bool wait) {
    // Truncated toward zero; a speed that no 32-bit number holds is clamped rather than left to
    // an undefined conversion.
    int32_t kilobytesPerSecond = 0;
    // NaN and both infinities skip the block and are sent as 0. Otherwise 1536.9 becomes 1536,
    // -0.5 becomes 0 and 3e9 becomes 2147483647.
    if (std::isfinite(speed)) {
        // Clamped as double, which holds both 32-bit limits exactly; a float would round the upper
        // one to 2147483648, just out of range for the cast.
        const double clamped = std::clamp<double>(std::trunc(speed), std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max());
        kilobytesPerSecond = static_cast<int32_t>(clamped);
    }
    // The speed travels in lParam and the caller's wParam passes through unchanged. The result of
    // the waiting send is dropped, so the caller learns of a failure only from the log.
    if (wait)
        LoggedSendMessage(logger, where, window, MSGB_TRANSFER_UPDATE_SPEED, wParam, kilobytesPerSecond);
    else
        LoggedSendNotifyMessage(logger, where, window, MSGB_TRANSFER_UPDATE_SPEED, wParam,
                                kilobytesPerSecond);
}
