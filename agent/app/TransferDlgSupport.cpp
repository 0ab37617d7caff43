/*
 * Shared behaviour of the progress dialogs, as free functions that hold no state between calls:
 * the dialog, its texts, the tracker, the counters and the thread blocks are handed in. Worker
 * messages go through TrackTransferMessage into the tracker, whose figures the text helpers format
 * for display. Failures arrive as numeric codes or text pointers and become words for a status
 * line, a log line or a box, with NetworkCause and RetryCause doing the translation.
 * WaitForWorkerThreads works on raw pointers to the blocks that CloseWorkerThread destroys, so the
 * wait has to come first.
 */
#include "app/TransferDlgSupport.h"

#include "DovrelBase/cpp/AgentExitAdvice.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/SysEvent.h"
#include "DovrelBase/cpp/SysThread.h"
#include "DovrelBase/cpp/SysUtil.h"
#include "app/CommandLineOptions.h"
#include "app/SystemTrayDlg.h"
#include "app/TickCount.h"
#include "app/UpgradeThread.h"
#include "app/UpgradeThreadParameters.h"
#include "app/VrkTransferTracker.h"
#include "platform/core/Clock.h"
#include "platform/core/LocalFault.h"
#include "platform/core/SystemPaths.h"
#include "platform/core/Win32Error.h"
#include "platform/net/InetKit.h"
#include "platform/ui/MessageBox.h"
#include "platform/ui/OpenUrl.h"
#include "transfer/http/CZantroConnect.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>
#include <regex>
#include <vector>

namespace transfer_dlg {

// Gives the offset of the first matching word. In "a -x" the words start at 0 and 2, so looking
// for "-x" gives 2. Two blanks in a row yield an empty word, which is tested like the others.
size_t FindOption(const std::string& text, const std::string& option) {
    // The words of the text, each read with the command line's one rule for options.
    for (size_t at = 0; at < text.size();) {
        // After the last blank find returns npos, which min turns into the end of the text; the
        // next start is then size + 1 and the loop ends.
        const size_t end = std::min(text.find(' ', at), text.size());
        if (CommandLineOptions::IsOption(text.substr(at, end - at), option.c_str()))
            return at;
        at = end + 1;
    }
    return std::string::npos;
}

namespace {
// A set-up answered 200 whose reply named no transfer.
constexpr uint32_t kSetupReplyWithoutTransfer = 70200;
// A set-up reply that named a plain (not https) address for the study data (the manager's
// kSetupErrorNotSecured).
constexpr uint32_t kSetupReplyNotSecured = 70999;
} // namespace

bool HandleCommand(SystemTrayDlg& dialog, WPARAM wParam, int cancelButton, int bandwidthLink, bool active) {
    // The low 16 bits of a WM_COMMAND wParam are the control's id. The upper half carries the
    // notification code and has to be masked off before comparing.
    const auto id = static_cast<int>(wParam & 0xFFFF);
    if (id == bandwidthLink) {
        platform::OpenUrl(kBandwidthPage);
        return true;
    }
    if (id != cancelButton)
        return false;
    // With no transfer running there is nothing to confirm: the dialog closes unasked and the
    // outcome keeps what it already holds.
    if (!active) {
        dialog.OnCancel();
        return true;
    }
    const int answer =
        platform::MessageBox(dialog.GetSafeHwnd(),
                             "There are active transfers happening. If you exit now the "
                             "transfers will be stopped.\n\nAre you sure you want to continue?",
                             "Close?", platform::MB_YESNO | platform::MB_ICONWARNING);
    if (answer == platform::kIdYes) {
        // Set ahead of OnCancel, so the outcome already tells of the cancel when the close begins.
        // Any answer but yes skips this block and the transfer goes on, though the command still
        // counts as handled.
        dialog.GetOutcome().SetCancelled();
        dialog.SetThreadWaitTimeout(0);
        dialog.OnCancel();
    }
    return true;
}

// Unlike the cancel button this asks nothing, since a box would hold up the stop until somebody
// answered it.
void CancelOnSignal(SystemTrayDlg& dialog, const std::string& text, int signalNumber, bool active) {
    dialog.Log(kLogInfo, text);
    if (active) {
        // The screen says so while the workers wind down.
        dialog.GetOutcome().SetInterrupted(signalNumber);
        dialog.SetStatusText("Stopping...");
    }
    dialog.SetThreadWaitTimeout(0);
    dialog.OnCancel();
}

LRESULT AskToStreamWithoutTarvo(SystemTrayDlg& dialog) {
    const int answer =
        platform::MessageBox(dialog.GetSafeHwnd(),
                             "The Tarvo Service is not currently available.\nFiles will be "
                             "transferred using streaming\n\nDo you want to continue?",
                             "Tarvo Server Not Available", platform::MB_YESNO | platform::MB_ICONWARNING);
    if (answer == platform::kIdYes)
        return 1;
    // Declining counts as a cancel by the user, not as a failure, and the outcome says so before
    // the dialog closes.
    dialog.GetOutcome().SetCancelled();
    dialog.OnCancel();
    return 0;
}

bool TrackTransferMessage(SystemTrayDlg& dialog, VrkTransferTracker& tracker, int32_t& errorCount,
                          const DialogTexts& texts, uint32_t message, WPARAM wParam, LPARAM lParam,
                          std::string& state) {
    // Cleared first, so that a message which sets no state, or one not handled here, cannot leave
    // the previous state in the caller's string.
    state.clear();
    switch (message) {
    // The clamp comes before the narrowing cast: a total of 3000000000 is held at 2147483647
    // instead of turning negative, and a negative total becomes 0.
    case MSGB_TRANSFER_START:
        // The engine's total is 64-bit; the tracker counts kilobytes in 32 bits and stops there.
        tracker.OnStart(
            static_cast<int32_t>(std::clamp<LPARAM>(lParam, 0, std::numeric_limits<int32_t>::max())));
        state = texts.startText;
        return true;
    case MSGB_TRANSFER_UPDATE_FILESIZE:
        tracker.OnFileSize(static_cast<int32_t>(wParam), static_cast<uint32_t>(lParam));
        state = texts.runningWord;
        return true;
    case MSGB_TRANSFER_HELD:
        tracker.OnHeld(static_cast<int32_t>(wParam), static_cast<uint32_t>(lParam));
        state = texts.runningWord;
        return true;
    case MSGB_TRANSFER_UPDATE_SPEED:
        // The tracker decides whether a speed report is worth showing. When it returns false the
        // message is still handled, but the state stays empty and the display is left as it is.
        if (tracker.OnSpeed(static_cast<int32_t>(wParam), static_cast<int32_t>(lParam), GetTickCount()))
            state = texts.runningWord;
        return true;
    case MSGB_TRANSFER_ERROR:
        // Counted before logging, so the first error is logged with a count of 1. The counter
        // belongs to the caller and goes on across calls.
        ++errorCount;
        dialog.Log(kLogInfo,
                   StringFormat("%s::OnTransferError - wParam <%d> lParam <%d> current error count <%d>",
                                texts.className, static_cast<int>(wParam), static_cast<int>(lParam),
                                errorCount));
        tracker.OnError(static_cast<int32_t>(wParam), static_cast<int32_t>(lParam));
        state = "Error!";
        return true;
    case MSGB_TRANSFER_ERROR_WT:
        // Only noted in the tracker; the state stays empty because a wait time alone changes
        // nothing on the screen.
        tracker.WaitTime = static_cast<int32_t>(lParam);
        return true;
    default:
        return false;
    }
}

// wParam decides how lParam is read: as a text pointer for the four values tested first, as a
// number for 1, and not at all otherwise. A new failure kind that carries text must join the first
// test, and one that carries a number must stay out of it, or the number would be followed as a
// pointer.
std::string FailureText(const std::string& head, WPARAM wParam, LPARAM lParam) {
    // A secret in the text (a code in a path) is shown masked, as the log has it.
    if (wParam == 0 || wParam == kTransferFailureAddressRefused ||
        wParam == kTransferFailureCompletionUnknown || wParam == kTransferFailureCompletionRefused)
        return MaskLogSecrets(
            StringFormat("%s\n%s", head.c_str(), lParam ? reinterpret_cast<const char*>(lParam) : ""));
    if (wParam == 1)
        return StringFormat("%s <%d>", head.c_str(), static_cast<int>(lParam));
    return head;
}

std::string ScreenCause(const std::string& text) {
    // Three forms are removed wherever they occur: "Class::Method - ", "Item # <digits> - " and
    // "CName: ". The last needs a capital and then a small letter after the C, so "CStoreAction:
    // disk full" becomes "disk full" while "CRC: " stays. The pattern is static because compiling
    // a regex for each call is costly.
    static const std::regex pointers(
        R"((\b[A-Z]\w*(::~?\w+)+ - )|(\bItem # <\d+> - )|(\bC[A-Z][a-z][A-Za-z0-9]*: ))");
    return std::regex_replace(text, pointers, "");
}

std::string WithoutTransferCode(const std::string& text, const std::string& code) {
    // An empty code would be found at every position, so the text is returned untouched.
    if (code.empty())
        return text;
    auto isWordCharacter = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    std::string masked;
    size_t from = 0;
    // With the code "AB1", the text "AB1-B0 XAB1" becomes "****-B0 XAB1": the dash ends the first
    // match, while the X before the second makes it part of a longer word. A rejected match
    // resumes one character further on, so an overlapping occurrence is still found.
    for (size_t at = text.find(code); at != std::string::npos; at = text.find(code, at + 1)) {
        const size_t end = at + code.size();
        if ((at > 0 && isWordCharacter(text[at - 1])) || (end < text.size() && isWordCharacter(text[end])))
            continue;
        masked += text.substr(from, at - from) + "****";
        from = end;
        // The loop adds 1 to this, so the search resumes right behind the masked code.
        at = end - 1;
    }
    return masked + text.substr(from);
}

std::string NetworkCause(uint32_t code) {
    if (platform::IsInetError(code)) {
        // Subtracting the base leaves the plain socket error number, which the cases compare. Only
        // name look-up faults get words of their own; other codes fall through to the general
        // description.
        switch (code - platform::InetErrorFromWsa(0)) {
        case platform::kWsaTryAgain:
            return "the server's name could not be looked up: no name server answered";
        case platform::kWsaHostNotFound:
            return "the server's name could not be looked up: no such host is known";
        case platform::kWsaNoRecovery:
            return "the server's name could not be looked up: the name server failed";
        case platform::kWsaNoData:
            return "the server's name has no address";
        default:
            break;
        }
    }
    return SysUtil::DescribeResult(code);
}

std::string SetupErrorText(const std::string& head, LPARAM lParam, const std::string& server,
                           const std::string& words) {
    const auto code = static_cast<uint32_t>(lParam);
    // A code of 0 means no known reason: the head stands alone, even if words or a server were
    // given.
    if (code == 0)
        return head;
    if (!words.empty())
        return head + "\n\nReason: " + words + server;
    // The two special codes are tested before NetworkCause, which would describe them as ordinary
    // results and lose their meaning.
    if (code == kSetupReplyWithoutTransfer)
        return head + "\n\nReason: the server's reply named no transfer" + server;
    if (code == kSetupReplyNotSecured)
        return head +
               "\n\nReason: the server named an address that is not secured (not https) for the "
               "study data; nothing was sent there" +
               server;
    return StringFormat("%s\n\nReason: %s%s", head.c_str(), NetworkCause(code).c_str(), server.c_str());
}

std::string SetupErrorWords(WPARAM wParam) {
    const auto* words = reinterpret_cast<const char*>(wParam);
    // Copied into a string at once, so the result no longer depends on the sender's buffer; a null
    // pointer gives an empty text.
    return words ? std::string(words) : std::string();
}

std::string ServerText(const std::string& host, int32_t port) {
    if (host.empty())
        return {};
    // The leading blank lets the result be appended directly to a reason, and the empty result for
    // no host leaves that reason unchanged.
    return StringFormat(" (server %s, port %d)", host.c_str(), static_cast<int>(port));
}

void ReportThreadFailure(SystemTrayDlg& dialog, const DialogTexts& texts, WPARAM wParam, LPARAM lParam) {
    // The local fault is read as text only with a pointer present; a null lParam takes the general
    // path below.
    if (wParam == kThreadFailureLocalFault && lParam) {
        // A fault of this machine's disk: the cause in words, on the screen as in the log.
        const std::string words = reinterpret_cast<const char*>(lParam);
        dialog.Log(kLogWarn, StringFormat("%s::OnThreadFailure - %s failed: %s", texts.className,
                                          texts.threadName, words.c_str()));
        // Status first, then the box: the message box holds this function until it is answered,
        // and the status line should show the cause meanwhile.
        dialog.SetStatusText(words);
        platform::MessageBox(dialog.GetSafeHwnd(),
                             WithAgentExitAdvice(words, dialog.GetOutcome().ExitStatus()),
                             texts.failedToFinish, platform::MB_OK);
        return;
    }
    const std::string text =
        FailureText(StringFormat("%s failed with an exception", texts.threadName), wParam, lParam);
    dialog.Log(kLogWarn, StringFormat("%s::OnThreadFailure - %s", texts.className, text.c_str()));
    // The detail goes to the log only; the screen gets the dialog's fixed texts.
    dialog.SetStatusText(texts.errorStatus);
    platform::MessageBox(dialog.GetSafeHwnd(),
                         WithAgentExitAdvice(texts.exceptionBox, dialog.GetOutcome().ExitStatus()),
                         texts.failedToFinish, platform::MB_OK);
}

void ReportTarvoFailure(SystemTrayDlg& dialog, const DialogTexts& texts, const std::string& name,
                        const std::string& description) {
    std::string text = StringFormat("%s\n\n%s", name.c_str(), description.c_str());
    dialog.Log(kLogWarn, StringFormat("%s::OnTarvoFailure - %s encountered error\n%s", texts.className,
                                      texts.threadName, text.c_str()));
    // Added after logging, so the support request appears in the box but not in the log.
    text += "\n\nPlease contact Perovex Support for more information";
    platform::MessageBox(dialog.GetSafeHwnd(), text, texts.errorStatus, platform::MB_OK);
}

namespace {

// Why a request is tried again, in words: the server's status, the network's fault, or this
// machine's disk.
std::string RetryCause(uint32_t code) {
    // Both bounds are exclusive, so the base plus 1 to the base plus 999 count as HTTP statuses:
    // the base plus 503 reads "Server error 503".
    if (code > kHttpResultBase && code < kHttpResultBase + 1000)
        return StringFormat("Server error %u", code - kHttpResultBase);
    if (platform::IsInetError(code)) {
        // Said as the start of a line.
        std::string cause = NetworkCause(code);
        // NetworkCause words its look-up causes to follow "Reason: ", in small letters, while here
        // they open the line. The cast to unsigned char is needed because toupper is undefined for
        // negative values.
        if (!cause.empty())
            cause[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(cause[0])));
        return cause;
    }
    if (platform::IsLocalFault(code))
        return code == platform::kErrorDiskFull ? "A local disk is full"
                                                : "Permission denied on a local file";
    if (code == platform::kErrorTooManyOpenFiles)
        return "Too many open files";
    return "A network error has occurred";
}

} // namespace

std::string RetryText(int32_t errorCode, int32_t errorCount) {
    return StringFormat("%s, retrying... #%d", RetryCause(static_cast<uint32_t>(errorCode)).c_str(),
                        errorCount);
}

std::string SizeText(int32_t kilobytes) {
    // The unit changes above 10000, not at 1024, and the division drops the fraction: 10000 gives
    // "10000 KB" and 10001 gives "9 MB". Zero and negative sizes end as "0 bytes".
    if (kilobytes > 10000)
        return StringFormat("%d MB", kilobytes / 1024);
    if (kilobytes >= 1)
        return StringFormat("%d KB", kilobytes);
    return "0 bytes";
}

std::string SpeedText(float kilobytesPerSecond) {
    // Rounded to whole kilobytes, so 12.6 shows as "13 KB/sec". A NaN fails the comparison too and
    // shows as 0.
    return kilobytesPerSecond >= 0.0f ? StringFormat("%1.0f KB/sec", static_cast<double>(kilobytesPerSecond))
                                      : std::string("0 KB/sec");
}

float DonePercentage(const VrkTransferTracker& tracker) {
    // Both sides are cast before dividing, as integer division would give 0 until the very end. A
    // total of 2000 with 500 remaining gives 75.
    return static_cast<float>(tracker.TotalKB - tracker.RemainingKB) / static_cast<float>(tracker.TotalKB) *
           100.0f;
}

std::string FinishedText(const VrkTransferTracker& tracker) {
    const double rate = tracker.AverageSpeed();
    return StringFormat("FINISHED! %s @ %s", SizeText(tracker.TotalKB).c_str(),
                        StringFormat("%1.0f KB/sec", rate).c_str());
}

void CreateTransferEvents(CLog* logger, const char* where, std::unique_ptr<EventManagementBlock>& cancel,
                          std::unique_ptr<EventManagementBlock>& pause) {
    // The thread id in the names keeps transfers of different threads from sharing an event. A
    // second call on the same thread produces the same names again.
    const uint32_t threadId = platform::CurrentThreadId();
    cancel = SysEvent::CreateCancelEventManagementBlock(logger, where,
                                                        StringFormat("CancelTransferEvent-%u", threadId));
    pause =
        SysEvent::CreateEventManagementBlock(logger, where, StringFormat("PauseTransferEvent-%u", threadId));
}

void WaitForWorkerThreads(SystemTrayDlg& dialog, std::initializer_list<ThreadManagementBlock*> threads,
                          const char* where) {
    const uint32_t start = GetTickCount();
    std::vector<ThreadManagementBlock*> running;
    for (ThreadManagementBlock* thread : threads)
        if (thread)
            running.push_back(thread);
    while (!running.empty()) {
        // Each round polls every remaining thread and drops those for which WaitForThreadExit
        // returns false. The exit code is not used.
        std::erase_if(running, [&dialog](ThreadManagementBlock* thread) {
            uint32_t exitCode = 0;
            return !thread->WaitForThreadExit(dialog.GetLogger(), exitCode);
        });
        // Tested after the poll, so each thread is looked at at least once even if the time has
        // already run out. On a time-out the function returns with threads still running and does
        // not report it.
        if (running.empty() || dialog.HasWaitTimedOut(where, start))
            break;
        platform::GetClock().Sleep(std::chrono::milliseconds(100));
        // A thread that sends a window message waits until it is answered. Without serving these
        // here, a worker reporting to the dialog could not end while the dialog waits for it.
        platform::PumpSentMessages();
    }
}

void CloseWorkerThread(SystemTrayDlg& dialog, std::unique_ptr<ThreadManagementBlock>& thread) {
    // An empty pointer is accepted, so closing twice does no harm.
    if (!thread)
        return;
    dialog.GetLogger();
    thread->CloseHandle();
    thread.reset();
}

void StartUpgradeCheck(SystemTrayDlg& dialog, BaseSettings& settings, const char* where,
                       std::unique_ptr<UpgradeThreadParameters>& request,
                       std::unique_ptr<ThreadManagementBlock>& thread) {
    request = std::make_unique<UpgradeThreadParameters>(
        UpgradeThread::GetCheckUrl(settings, dialog.GetLogger(), where), dialog.GetSafeHwnd(),
        dialog.GetLogger());
    thread = UpgradeThread::Start(*request, dialog.GetLogger(), where);
}

void StopUpgradeCheck(SystemTrayDlg& dialog, const char* where,
                      std::unique_ptr<UpgradeThreadParameters>& request,
                      std::unique_ptr<ThreadManagementBlock>& thread) {
    // The request is passed to Stop and therefore released only afterwards. It is released even if
    // no thread was started.
    if (thread)
        UpgradeThread::Stop(request.get(), thread, dialog.GetLogger(), where);
    request.reset();
}

std::string SetupRetryText(uint32_t code, int waitMs, int32_t retryCount) {
    // The time-out is picked out before RetryCause, which would word it as a network error.
    const std::string cause =
        code == platform::kInetErrorTimedOut ? "No answer from the server" : RetryCause(code);
    // Rounded up to whole seconds, so a short wait does not read as 0: 1500 ms gives 2 s and 1 ms
    // gives 1 s. A negative wait counts as 0.
    const int seconds = (std::max(waitMs, 0) + 999) / 1000;
    return StringFormat("%s, retrying in %d s... #%d", cause.c_str(), seconds, retryCount);
}

void ShowSetupRetry(SystemTrayDlg& dialog, const DialogTexts& texts, int32_t& retryCount, WPARAM code,
                    LPARAM waitMs) {
    // The caller's counter is raised before the text is made, so starting from 0 the first retry
    // shows "#1". Screen and log then use the same text.
    const std::string text =
        SetupRetryText(static_cast<uint32_t>(code), static_cast<int>(waitMs), ++retryCount);
    dialog.Log(kLogWarn, StringFormat("%s::OnSetupRetry - a request to the server failed: %s",
                                      texts.className, text.c_str()));
    dialog.SetStatusText(text);
}

} // namespace transfer_dlg
