// The system's window-message numbers, their names for the send trace, and the logged send that
// every worker thread uses to report to its dialog or to the browser control's window.
#pragma once

#include "platform/win/Window.h"

#include <cstdint>
#include <string>

class CLog;

using platform::HWND;
using platform::LPARAM;
using platform::LRESULT;
using platform::WPARAM;

using platform::WM_COMMAND;
using platform::WM_COPYDATA;
using platform::WM_HSCROLL;
using platform::WM_INITDIALOG;
using platform::WM_INITMENU;
using platform::WM_INITMENUPOPUP;
using platform::WM_SYSCOMMAND;
using platform::WM_TIMER;
using platform::WM_USER;
using platform::WM_VSCROLL;

// Between the programs, and from the screens of the browser control to the control.
inline constexpr uint32_t MSG_VIEW_STATE_CHANGED = 1025; // WM_USER+1
inline constexpr uint32_t MSG_PELLUM_EXCH = 1090;        // WM_USER+66

// The name table's own messages.
inline constexpr uint32_t MSGB_DOWNLOAD_PARSER_UPDATE = 1324;
inline constexpr uint32_t MSGB_DOWNLOAD_PARSER_FINAL = 1325;
inline constexpr uint32_t MSGB_DOWNLOAD_PARSER_MODIFY = 1326;
inline constexpr uint32_t MSGB_DOWNLOAD_POSTPROCESSING_START = 1327;
inline constexpr uint32_t MSGB_DOWNLOAD_CREATE_DICOMDIR = 1328;
inline constexpr uint32_t MSGB_DOWNLOAD_WRITE_DICOMDIR = 1329;

inline constexpr uint32_t MSG_API_ACTIVITY = 10154;
inline constexpr uint32_t MSG_TRANSFER_UPDATE = 10155;
inline constexpr uint32_t MSG_TRANSFER_PREP = 10156;
inline constexpr uint32_t MSG_TRANSFER_ERROR = 10157;
inline constexpr uint32_t MSG_POST_UPDATE = 10158;
inline constexpr uint32_t MSG_POST_ERROR = 10159;
inline constexpr uint32_t MSG_COMPLETE_UPDATE = 10160;
inline constexpr uint32_t MSG_COMPLETE_ERROR = 10161;
inline constexpr uint32_t MSG_FILE_ERROR = 10162;

// The wParam of MSG_TRANSFER_UPDATE: the job's index above the transfer state's eight bits.
inline WPARAM TransferUpdateWord(int jobIndex, int state) {
    return (static_cast<WPARAM>(jobIndex) << 8) | static_cast<WPARAM>(state);
}

inline constexpr uint32_t MSGB_API_ACTIVITY = 10254;
inline constexpr uint32_t MSGB_TRANSFER_UPDATE_SPEED = 10255;
inline constexpr uint32_t MSGB_TRANSFER_UPDATE_FILESIZE = 10256;
inline constexpr uint32_t MSGB_TRANSFER_START = 10257;
inline constexpr uint32_t MSGB_TRANSFER_DONE = 10258;
inline constexpr uint32_t MSGB_TRANSFER_PREP = 10259;
inline constexpr uint32_t MSGB_TRANSFER_ERROR = 10260;
inline constexpr uint32_t MSGB_TRANSFER_ERROR_WT = 10261;
inline constexpr uint32_t MSGB_TRANSFER_CANCEL = 10262;
inline constexpr uint32_t MSGB_POST_UPDATE = 10263;
inline constexpr uint32_t MSGB_POST_ERROR = 10264;
inline constexpr uint32_t MSGB_COMPLETE_UPDATE = 10265;
inline constexpr uint32_t MSGB_COMPLETE_ERROR = 10266;
inline constexpr uint32_t MSGB_FILE_ERROR = 10267;
inline constexpr uint32_t MSGB_TRANSFER_CONFIRM = 10268;
inline constexpr uint32_t MSGB_INT_TRANSFER_DONE = 10269;
inline constexpr uint32_t MSGB_CD_BURNER_START = 10270;
inline constexpr uint32_t MSGB_CSTORE_ACTION = 10271;
inline constexpr uint32_t MSGB_FILE_COUNT = 10272;
inline constexpr uint32_t MSGB_DIRECTORY_CANCEL = 10273;
inline constexpr uint32_t MSGB_TARVO_SERVICE_ERROR = 10274;
inline constexpr uint32_t MSGB_UDP_LISTENER_IS_ENABLED = 10275;
inline constexpr uint32_t MSGB_IS_TARVO_SERVICE_ENABLED = 10276;
inline constexpr uint32_t MSGB_TRANSFER_PIPELINE_CANCEL = 10277;
// A block the server reported complete at the set-up of a resumed upload: wParam its job index,
// lParam its size in bytes. It counts as delivered before this run started.
inline constexpr uint32_t MSGB_TRANSFER_HELD = 10278;

// Other messages of the system, outside the name table (the trace shows them without a name).
inline constexpr uint32_t MSGB_CSTORE_BYTES_SENT = 1027;
inline constexpr uint32_t MSGB_CSTORE_RATE = 1031;
inline constexpr uint32_t MSGB_CSTORE_ERROR_CODE = 1041;
inline constexpr uint32_t MSGB_SYSTEM_TRAY_NOTIFY = 1224;
inline constexpr uint32_t MSGB_LOG_TRANSFER_STATUS = 1226; // WM_USER+202
inline constexpr uint32_t MSGB_API_DATA_ERROR = 2049;
inline constexpr uint32_t MSGB_PRODUCT_UP_TO_DATE = 3022;
inline constexpr uint32_t MSGB_PRODUCT_UPGRADE = 3023;
inline constexpr uint32_t MSGB_THREAD_FAILURE = 4024;
inline constexpr uint32_t MSGB_TRANSFER_FAILURE = 4025;
// wParam of MSGB_TRANSFER_FAILURE when the failure is an address of the server's that cannot be
// used (not secured): lParam is then the text, as with wParam 0.
inline constexpr uint32_t kTransferFailureAddressRefused = 3;
// wParam of MSGB_TRANSFER_FAILURE when every file is in place but whether the server completed the
// transfer cannot be learned (it refused a repeat of a completion whose answer was lost): lParam is
// the text, as with wParam 0.
inline constexpr uint32_t kTransferFailureCompletionUnknown = 4;
// wParam of MSGB_TRANSFER_FAILURE when every file is in place but the server refused the completion
// with a reason of its own (an error status other than a fault of the server's): lParam is the
// text, as with wParam 0.
inline constexpr uint32_t kTransferFailureCompletionRefused = 5;
inline constexpr uint32_t MSGB_TARVO_FAILURE = 4026;
inline constexpr uint32_t MSGB_TRANSFER_SETUP_ERROR = 10174;
// The set-up with the server failed and is tried again: wParam the failure's code, lParam the wait
// before the next try in milliseconds.
inline constexpr uint32_t MSGB_TRANSFER_SETUP_RETRY = 10175;
inline constexpr uint32_t MSGB_CD_BURNER_STATUS = 33468;
inline constexpr uint32_t MSGB_CD_BURNER_ERROR = 33469;
inline constexpr uint32_t MSGB_CD_BURNER_RETRY = 33470;
inline constexpr uint32_t MSGB_CD_BURNER_PROGRESS = 33610;

// The message both programs register at start.
inline constexpr const char* kRefreshListMessageName = "REFRESH LIST";

// WM_SYSCOMMAND values with names.
inline constexpr uint32_t SC_SIZE = 0xF000;
inline constexpr uint32_t SC_SEPARATOR = 0xF00F;
inline constexpr uint32_t SC_MOVE = 0xF010;
inline constexpr uint32_t SC_MINIMIZE = 0xF020;
inline constexpr uint32_t SC_MAXIMIZE = 0xF030;
inline constexpr uint32_t SC_NEXTWINDOW = 0xF040;
inline constexpr uint32_t SC_PREVWINDOW = 0xF050;
inline constexpr uint32_t SC_CLOSE = 0xF060;
inline constexpr uint32_t SC_VSCROLL = 0xF070;
inline constexpr uint32_t SC_HSCROLL = 0xF080;
inline constexpr uint32_t SC_MOUSEMENU = 0xF090;
inline constexpr uint32_t SC_KEYMENU = 0xF100;
inline constexpr uint32_t SC_ARRANGE = 0xF110;
inline constexpr uint32_t SC_RESTORE = 0xF120;
inline constexpr uint32_t SC_TASKLIST = 0xF130;
inline constexpr uint32_t SC_SCREENSAVE = 0xF140;
inline constexpr uint32_t SC_HOTKEY = 0xF150;
inline constexpr uint32_t SC_DEFAULT = 0xF160;
inline constexpr uint32_t SC_MONITORPOWER = 0xF170;
inline constexpr uint32_t SC_CONTEXTHELP = 0xF180;

// The name of a message of the name table (the system's own messages of the first group, the
// platform's messages and the folder-browser messages); empty for any other number.
std::string GetMessageName(uint32_t message);

// The SC_ name of a WM_SYSCOMMAND wParam; empty for any other value.
std::string GetSysCommandName(WPARAM wParam);

// The trace text of one send.
std::string FormatMessageTrace(uint32_t message, LPARAM lParam, WPARAM wParam, HWND window);

// Sends `message` to `window` and returns its answer (0 when `window` is 0). Traces the send when
// the TraceSendMessage setting is 1 (null windows too with TraceAllSendMessage 1) and logs a
// failure other than a vanished window. `logger` may be null.
LRESULT LoggedSendMessage(CLog* logger, const std::string& where, HWND window, uint32_t message,
                          WPARAM wParam, LPARAM lParam);

// The same without waiting for the window's thread to handle it (SendNotifyMessage): for progress,
// which must never hold the work it reports on. Handled in order with the messages sent after it.
void LoggedSendNotifyMessage(CLog* logger, const std::string& where, HWND window, uint32_t message,
                             WPARAM wParam, LPARAM lParam);

// Sends MSGB_TRANSFER_UPDATE_SPEED with the speed truncated toward zero as lParam; `wait` false
// sends it without waiting.
void SendSpeedUpdate(CLog* logger, const std::string& where, HWND window, WPARAM wParam, float speed,
                     bool wait = true);

// Frees the two cached trace switches; the next send reads the settings again. The agent calls it
// at exit.
void ReleaseSendMessageTraceSwitches();
