// What the upload and download progress dialogs do alike: the cancel and bandwidth buttons, the
// stop signal, the question when the Tarvo service is missing, the tracker's transfer messages,
// the failure reports, the progress texts, the transfer events, the upgrade check and the wait for
// the worker threads.
// Each dialog hands in its own texts, so that both keep their words.
#pragma once

#include "DovrelBase/cpp/WindowMessages.h"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

class BaseSettings;
class CLog;
class EventManagementBlock;
class SystemTrayDlg;
class ThreadManagementBlock;
struct UpgradeThreadParameters;
struct VrkTransferTracker;

namespace transfer_dlg {

// The texts of one progress dialog.
struct DialogTexts {
    const char* className;      // "CDownloadDlg": the where of its log lines
    const char* threadName;     // "DownloadThread"
    const char* startText;      // the progress text when a transfer starts
    const char* runningWord;    // the state word while bytes move
    const char* errorStatus;    // the status line after a failure
    const char* failedToFinish; // the caption of the failure boxes
    const char* exceptionBox;   // the box text when the worker thread failed with an exception
};

// Where `option` stands in `text` as a whole argument (between blanks or the text's ends, its
// letters in any case, as the command line reads it), or npos.
size_t FindOption(const std::string& text, const std::string& option);

// The page the bandwidth line opens.
inline constexpr const char* kBandwidthPage = "https://www.perovex.com/halvyn/bandwidth-optimization";

// The cancel button and the bandwidth line of WM_COMMAND; false for other controls. While a
// transfer is active the cancel button asks first, and a confirmed close (a cancel) waits the
// longer time for the worker.
bool HandleCommand(SystemTrayDlg& dialog, WPARAM wParam, int cancelButton, int bandwidthLink, bool active);

// The stop signal `signalNumber`: logs `text` and cancels without waiting the usual time for the
// worker. While the transfer is `active` the run counts as interrupted and the screen says it is
// stopping; on a dialog that shows the end the run keeps the status it has.
void CancelOnSignal(SystemTrayDlg& dialog, const std::string& text, int signalNumber, bool active);

// The Tarvo service is missing: 1 when the user goes on by streaming; otherwise the dialog is
// cancelled and 0.
LRESULT AskToStreamWithoutTarvo(SystemTrayDlg& dialog);

// Feeds a transfer message of the worker (start, file size, speed, error, error wait time) to the
// tracker. False for other messages. `state` is the state the progress is then shown with (empty:
// nothing to show).
bool TrackTransferMessage(SystemTrayDlg& dialog, VrkTransferTracker& tracker, int32_t& errorCount,
                          const DialogTexts& texts, uint32_t message, WPARAM wParam, LPARAM lParam,
                          std::string& state);

// "HEAD\nTEXT" (wParam 0, lParam a text), "HEAD <N>" (wParam 1, lParam a number) or "HEAD".
std::string FailureText(const std::string& head, WPARAM wParam, LPARAM lParam);

// A cause as the screen shows it: the log's pointers into the program ("CStoreAction: ",
// "CParseVRKFileAction::Execute - ", "Item # <0006> - ") are left out; the log keeps them.
std::string ScreenCause(const std::string& text);
// `text` with each whole occurrence of the transfer code `code` (bounded by no letter or digit, as
// in the block "CODE-B0") shown as "****", whatever the code's length: a code is never shown.
std::string WithoutTransferCode(const std::string& text, const std::string& code);
// The set-up failure box's text: the head and, when lParam names it, a line with the reason in
// words: the socket kit's error when the server was never reached, 70000 + the HTTP status of a
// refusal (CZantroConnectMgr::GetSetupError). `words`, when given, tell the refusal in place of
// the code: its status and the server's own words (CZantroConnectMgr::SetupRefusalText). `server`
// (ServerText), when given, follows the reason.
std::string SetupErrorText(const std::string& head, LPARAM lParam, const std::string& server = {},
                           const std::string& words = {});
// The words a set-up failure's message carries in its WPARAM (a text of the thread's, or none).
std::string SetupErrorWords(WPARAM wParam);
// A result of the network or the server (as `SysUtil::DescribeResult` reads it) in the words a box
// shows: a name that could not be looked up says why (no name server answered, none knows the
// name), not the socket kit's terms.
std::string NetworkCause(uint32_t code);
// " (server HOST, port PORT)": which server a cause is about; empty without a host.
std::string ServerText(const std::string& host, int32_t port);

// The wParam of MSGB_TRANSFER_SETUP_ERROR when the worker's own box has told the cause and what to
// do (a refused server address, a missing temporary folder): the dialog ends without a box of its
// own, which would only repeat the failure without its reason.
inline constexpr WPARAM kSetupCauseShown = 1;

// The wParam of MSGB_THREAD_FAILURE when the worker ended on a fault of this machine's disk (a
// full disk, a refused permission); lParam is the cause in words.
inline constexpr WPARAM kThreadFailureLocalFault = 3;

// The worker thread failed with an exception: logged, the error status and a box. The dialog is
// no longer active afterwards; the caller marks that.
void ReportThreadFailure(SystemTrayDlg& dialog, const DialogTexts& texts, WPARAM wParam, LPARAM lParam);

// A RUFT failure: logged with its name and description, then a box asking to contact support.
void ReportTarvoFailure(SystemTrayDlg& dialog, const DialogTexts& texts, const std::string& name,
                        const std::string& description);

// The status line while a failed part is tried again: its cause and the number of failures so
// far ("Server error 500, retrying... #3", "Connection refused, retrying... #2"; "A network
// error has occurred, retrying... #N" when the code names no cause).
std::string RetryText(int32_t errorCode, int32_t errorCount);

// "N MB" above 10000 KB, "N KB", or "0 bytes".
std::string SizeText(int32_t kilobytes);
// The tracker's speed as "N KB/sec" ("0 KB/sec" when negative).
std::string SpeedText(float kilobytesPerSecond);
// The share of the transfer done, in percent (the tracker's total must not be 0).
float DonePercentage(const VrkTransferTracker& tracker);
// "FINISHED! SIZE @ N KB/sec" with the whole size and the mean speed of what the transfer counted,
// from its first count.
std::string FinishedText(const VrkTransferTracker& tracker);

// The cancel and pause events of a transfer, named after the calling thread.
void CreateTransferEvents(CLog* logger, const char* where, std::unique_ptr<EventManagementBlock>& cancel,
                          std::unique_ptr<EventManagementBlock>& pause);

// Waits until the worker threads (null ones are left out) have ended or the dialog's wait time-out
// has passed, serving sent messages meanwhile.
void WaitForWorkerThreads(SystemTrayDlg& dialog, std::initializer_list<ThreadManagementBlock*> threads,
                          const char* where);
// Closes the handle of the worker thread and drops it.
void CloseWorkerThread(SystemTrayDlg& dialog, std::unique_ptr<ThreadManagementBlock>& thread);

// Starts the upgrade check for the dialog's window: the request to the server's address and the
// thread (`where` names the dialog's start).
void StartUpgradeCheck(SystemTrayDlg& dialog, BaseSettings& settings, const char* where,
                       std::unique_ptr<UpgradeThreadParameters>& request,
                       std::unique_ptr<ThreadManagementBlock>& thread);
// Cancels an upgrade check that still runs and waits for its end; then closes its thread.
void StopUpgradeCheck(SystemTrayDlg& dialog, const char* where,
                      std::unique_ptr<UpgradeThreadParameters>& request,
                      std::unique_ptr<ThreadManagementBlock>& thread);

// The status line while the set-up with the server (tried until it is answered) or the log
// bundle's send is tried again: the cause, the wait before the next try and the number of retries
// so far ("No answer from the server, retrying in 45 s... #4", "Server error 503, retrying in
// 10 s... #2").
std::string SetupRetryText(uint32_t code, int waitMs, int32_t retryCount);
// MSGB_TRANSFER_SETUP_RETRY: counts the retry, shows its text and logs it.
void ShowSetupRetry(SystemTrayDlg& dialog, const DialogTexts& texts, int32_t& retryCount, WPARAM code,
                    LPARAM waitMs);

} // namespace transfer_dlg
