// Windows and their messages: integer window handles, each owned by the thread that created it
// and served by that thread's message queue.
//
// - SendMessage to a window of the calling thread calls its handler directly. From another thread
//   it waits until the owner has handled the message; while it waits, the sending thread still
//   handles messages that other threads send to its own windows, so two threads sending to each
//   other never deadlock. The same holds for threads inside GetMessage, RunModalLoop or
//   WaitHandlingSends.
// - A window can be published to other processes (PublishWindow): it then listens on a Unix
//   socket "<RuntimeFolder()>/hwnd-<handle>", and SendMessage/PostMessage/IsWindow from another
//   process reach it there. Handle numbers are unique across the processes of a machine.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A window handle: 0 is no window. Positive and below 2^31, so it survives "%d" and atol.
using HWND = uint32_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;

// Message numbers of the platform that the system's code uses.
inline constexpr uint32_t WM_NULL = 0x0000;
inline constexpr uint32_t WM_CREATE = 0x0001;
inline constexpr uint32_t WM_DESTROY = 0x0002;
inline constexpr uint32_t WM_SIZE = 0x0005;
inline constexpr uint32_t WM_CLOSE = 0x0010;
inline constexpr uint32_t WM_QUIT = 0x0012;
inline constexpr uint32_t WM_COPYDATA = 0x004A;
inline constexpr uint32_t WM_KEYDOWN = 0x0100;
inline constexpr uint32_t WM_INITDIALOG = 0x0110;
inline constexpr uint32_t WM_COMMAND = 0x0111;
inline constexpr uint32_t WM_SYSCOMMAND = 0x0112;
inline constexpr uint32_t WM_TIMER = 0x0113;
inline constexpr uint32_t WM_HSCROLL = 0x0114;
inline constexpr uint32_t WM_VSCROLL = 0x0115;
inline constexpr uint32_t WM_INITMENU = 0x0116;
inline constexpr uint32_t WM_INITMENUPOPUP = 0x0117;
inline constexpr uint32_t WM_MOUSEWHEEL = 0x020A;
inline constexpr uint32_t WM_USER = 0x0400;
inline constexpr uint32_t WM_APP = 0x8000;

// WM_MOUSEWHEEL: the high word of wParam is the wheel's turn (signed), WHEEL_DELTA a notch;
// forward (away from the user) is positive.
inline constexpr int WHEEL_DELTA = 120;
// Virtual keys (WM_KEYDOWN's wParam).
inline constexpr uint32_t VK_PRIOR = 0x21; // Page Up
inline constexpr uint32_t VK_NEXT = 0x22;  // Page Down
inline constexpr uint32_t VK_END = 0x23;
inline constexpr uint32_t VK_HOME = 0x24;
inline constexpr uint32_t VK_UP = 0x26;
inline constexpr uint32_t VK_DOWN = 0x28;

// The record of WM_COPYDATA; lParam points at it. The data is copied for the receiver: its
// pointer is valid only inside the handler.
struct COPYDATASTRUCT {
    uintptr_t dwData = 0;
    uint32_t cbData = 0;
    const void* lpData = nullptr;
};

// Largest copy-data payload accepted from another process.
inline constexpr uint32_t kMaxCopyDataBytes = 64u * 1024u * 1024u;

// The handler of a window. It runs on the owner thread only.
using WindowProc = std::function<LRESULT(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam)>;

// One queued message, as GetMessage hands it out.
struct MSG {
    HWND hwnd = 0;
    uint32_t message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
};

// Creates a window owned by the calling thread. `name` is only for diagnostics.
HWND CreateWindow(WindowProc handler, std::string_view name = {});

// Destroys a window of this process: called on the owner thread, the handler first receives
// WM_DESTROY; sends still waiting for the window return 0 with last error 1400, its timers stop,
// a modal loop of it ends with -1 and its publication ends. False when it is no window.
bool DestroyWindow(HWND window);

// True for a live window of this process, or a live published window of another process.
bool IsWindow(HWND window);

// True when the window exists in this process and belongs to the calling thread.
bool IsWindowOfCurrentThread(HWND window);

// The kernel thread id of the owner (0 for no window of this process).
uint32_t GetWindowThreadId(HWND window);

// Replaces the handler (owner thread or before any message arrives). Returns false for no window.
bool SetWindowHandler(HWND window, WindowProc handler);
// The current handler (to chain to when replacing it); empty for no window.
WindowProc GetWindowHandler(HWND window);

// Enabled state (a modal dialog disables its owner while it runs). Local windows only.
bool EnableWindow(HWND window, bool enable);
bool IsWindowEnabled(HWND window);

// Sends a message and returns the handler's result (see above). No window: 0, last error 1400.
// WM_COPYDATA to another process carries the COPYDATASTRUCT's bytes; other messages carry only
// their two numbers (pointers mean nothing in another process).
LRESULT SendMessage(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam);

// Sends a message without waiting for its answer: to a window of the calling thread it is handled
// at once; to one of another thread it joins the messages sent to that thread (handled in order
// with them, before the posted ones) and the call returns. Only the two numbers travel (no
// WM_COPYDATA). To a window of another process it waits as SendMessage does. False (last error
// 1400) when there is no such window.
bool SendNotifyMessage(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam);

// Queues a message for the owner's GetMessage and returns at once. False (last error 1400) when
// there is no such window. WM_COPYDATA cannot be posted.
bool PostMessage(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam);

// Posts WM_QUIT with `exitCode` to the calling thread's queue.
void PostQuitMessage(int exitCode);

// Waits for the next posted message or due timer of the calling thread, handling sent messages
// while it waits. False when the message is WM_QUIT (its wParam is the exit code).
bool GetMessage(MSG& msg);

// Takes the next posted message or due timer without waiting (sent messages are handled first).
bool PeekMessage(MSG& msg, bool remove = true);

// Calls the handler of msg.hwnd (of the calling thread); 0 when it has none.
LRESULT DispatchMessage(const MSG& msg);

// Handles the messages that other threads or processes sent to this thread's windows, without
// waiting. Returns how many were handled.
int PumpSentMessages();

// Waits until `done()` holds, handling sent messages meanwhile. `done` is checked whenever the
// thread's queue is woken and at least every `poll`: of real time without a timeout, of GetClock()
// time with one (returns false when the timeout passed first).
bool WaitHandlingSends(const std::function<bool()>& done,
                       std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                       std::chrono::milliseconds poll = std::chrono::milliseconds(50));

// Wakes the thread `threadId` (a kernel thread id) if it waits in GetMessage or WaitHandlingSends, so that it
// checks its conditions again.
void WakeThread(uint32_t threadId);

// A descriptor (owned by the window layer, valid for the calling thread's life) that becomes
// readable whenever the calling thread's queue is woken: a message sent or posted to its windows,
// WakeThread, a send of its own completed. For a thread that waits on other descriptors too (a
// prompt on standard input): it polls this one beside them, and when it is readable calls
// ClearThreadWake and then PumpSentMessages.
int ThreadWakeDescriptor();
void ClearThreadWake();

// Ends every send to a window of another process that is waiting for its answer (it returns 0,
// last error 995) and lets every later one fail the same way at once, until ResumeRemoteSends.
// A stop signal's cancel path calls it, so that a peer that never answers does not hold the
// cancel. A peer that goes away ends a send by itself (last error 1400).
void CancelRemoteSends();
void ResumeRemoteSends();

// The modal loop of a dialog window: runs the calling thread's message loop until EndDialog is
// called for `window` (or the window is destroyed, giving -1), and returns the EndDialog result.
// A WM_QUIT met in the loop is posted again and ends the loop with -1.
int RunModalLoop(HWND window);

// Ends the modal loop of `window` with `result` (from any thread). False when it is no window.
bool EndDialog(HWND window, int result);

// Timers: WM_TIMER (wParam = id) reaches the handler through the owner's message loop every
// `elapseMs` of GetClock() time. Setting an existing id restarts it. Returns the id, 0 on failure.
uintptr_t SetTimer(HWND window, uintptr_t id, uint32_t elapseMs);
bool KillTimer(HWND window, uintptr_t id);

// The message number registered for `name` (compared without regard to case): the same number in
// every process, in 0xC000..0xFFFF. 0 for an empty name.
uint32_t RegisterWindowMessage(std::string_view name);

// Publishes a window of this process to other processes (see above). False when the socket could
// not be set up (last error set).
bool PublishWindow(HWND window);
// Ends the publication; DestroyWindow does it too.
void UnpublishWindow(HWND window);
// The socket path that publishes `window` (for diagnostics).
std::string PublishedWindowPath(HWND window);

} // namespace platform
