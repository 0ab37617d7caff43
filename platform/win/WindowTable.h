// Internal state of the window layer: the window table of this process (the windows, by handle)
// and the per-thread message queues. Not for use outside platform/win.
#pragma once

#include "platform/win/Window.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace platform::detail {

struct ThreadQueue;

// A message sent to a window of another thread, waiting in the owner's queue.
struct SentMessage {
    HWND window = 0;
    uint32_t message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    // WM_COPYDATA: the receiver's copy of the record and its bytes.
    COPYDATASTRUCT copyRecord;
    std::vector<unsigned char> copyBytes;

    // The waiting sender; completion is written under its queue's mutex.
    std::shared_ptr<ThreadQueue> sender;
    // Called once, on the thread that handled the message, when nobody waits for it (a send that
    // came from another process answers its caller from here).
    std::function<void(LRESULT result, uint32_t error)> onComplete;
    bool done = false;
    LRESULT result = 0;
    uint32_t error = 0;
};

// One thread's message queue.
struct ThreadQueue {
    ThreadQueue() = default;
    ~ThreadQueue();
    ThreadQueue(const ThreadQueue&) = delete;
    ThreadQueue& operator=(const ThreadQueue&) = delete;

    // Wakes the owner thread wherever it waits: on `cv`, or in a poll on `wakeFd`. Called with
    // `mutex` held.
    void Notify();

    uint32_t threadId = 0;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::shared_ptr<SentMessage>> sent;
    std::deque<MSG> posted;
    uint64_t wakeCount = 0;
    bool alive = true;
    // The descriptor of ThreadWakeDescriptor (an eventfd), made on first use; -1 until then.
    int wakeFd = -1;
};

struct WindowTimer {
    uintptr_t id = 0;
    uint32_t elapseMs = 0;
    int64_t dueMs = 0;
};

struct WindowRecord {
    HWND handle = 0;
    std::string name;
    std::shared_ptr<WindowProc> handler;
    std::shared_ptr<ThreadQueue> owner;
    bool enabled = true;
    std::vector<WindowTimer> timers;
    bool modalEnded = false;
    int modalResult = 0;
    bool destroyed = false; // guarded by owner->mutex: nothing more is queued for the window
};

// The calling thread's queue, made on first use.
std::shared_ptr<ThreadQueue> CurrentQueue();

// The queue of a live thread of this process, by kernel thread id; null when it has none.
std::shared_ptr<ThreadQueue> FindQueue(uint32_t threadId);

// The window table (process-wide, guarded by TableMutex()).
std::mutex& TableMutex();
std::unordered_map<HWND, std::shared_ptr<WindowRecord>>& Windows();
std::shared_ptr<WindowRecord> FindWindow(HWND window);

// A fresh handle number, unique across the processes that share the runtime folder.
HWND AllocateHandle();

// Hands `message` to the owner of its window and waits (handling sends to the calling thread)
// until it was handled. Sets message->result/error.
void SendToOwnerAndWait(const std::shared_ptr<SentMessage>& message,
                        const std::shared_ptr<WindowRecord>& record);

// Queues `message` for the owner of `window` without waiting; `onComplete` gets the handler's
// result (or error 1400) on the thread that handled it.
void SendWithoutWaiting(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam,
                        std::function<void(LRESULT result, uint32_t error)> onComplete);

// Waits on the calling thread's queue until `message` is done, handling sent messages meanwhile.
void WaitForCompletion(SentMessage& message);

// Marks a message handled and wakes its sender.
void Complete(SentMessage& message, LRESULT result, uint32_t error);

// Remote side of the window layer (PublishedWindow.cpp).
bool IsRemoteWindow(HWND window);
LRESULT SendRemote(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam);
bool PostRemote(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam);
void UnpublishOnDestroy(HWND window);
// Removes the socket files of windows whose process ended without clean-up (killed): nothing
// listens on them. Files younger than `minimumAge` stay (a window may be being published).
void RemoveStaleWindowSockets(std::chrono::seconds minimumAge);

} // namespace platform::detail
