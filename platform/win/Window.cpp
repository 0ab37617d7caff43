/*
 * Implements windows as handles tied to the thread that created them, with sends, posts, timers
 * and modal loops over one queue per thread. A send from another thread is queued for the owner,
 * which runs the handler whenever it fetches, peeks, pumps or waits, and then releases the sender.
 * Posts wait in a separate list, and timers are computed on demand from the window records. The
 * window table and each queue have their own mutex; the code takes them in turn, not nested, and
 * runs handlers with neither held. Sends and posts to unknown handles go to other processes.
 */
#include "platform/win/Window.h"

#include "platform/core/Clock.h"
#include "platform/core/Win32Error.h"
#include "platform/win/WindowTable.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace platform {

using namespace detail;

namespace {

// The shared pointer keeps the function object alive when SetWindowHandler or DestroyWindow drops
// it while it runs. A window missing from the table gives nullptr, which Deliver tells apart from
// a pointer to an empty function.
std::shared_ptr<WindowProc> HandlerOf(HWND window) {
    std::lock_guard guard(TableMutex());
    auto it = Windows().find(window);
    return it == Windows().end() ? nullptr : it->second->handler;
}

// Runs one sent message on the owner thread and releases its sender, also when the handler
// throws (the exception then goes on in the owner thread).
void Deliver(const std::shared_ptr<SentMessage>& message) {
    const std::shared_ptr<WindowProc> handler = HandlerOf(message->window);
    if (!handler || !*handler) {
        // A window without a handler answers 0 with success; only a missing window is an error.
        Complete(*message, 0, handler ? kErrorSuccess : kErrorInvalidWindowHandle);
        return;
    }
    try {
        const LRESULT result =
            (*handler)(message->window, message->message, message->wParam, message->lParam);
        Complete(*message, result, kErrorSuccess);
    } catch (...) {
        // The sender has to be released before the exception goes on, or it would keep waiting. It
        // sees result 0 and no error.
        Complete(*message, 0, kErrorSuccess);
        throw;
    }
}

// Takes one sent message of the calling thread's queue, if any, and handles it.
bool HandleOneSent(ThreadQueue& queue) {
    std::shared_ptr<SentMessage> message;
    {
        // The message leaves the queue under the lock, but its handler runs after the lock is
        // released, because it may send, post or pump on the same queue.
        std::lock_guard guard(queue.mutex);
        if (queue.sent.empty())
            return false;
        message = std::move(queue.sent.front());
        queue.sent.pop_front();
    }
    Deliver(message);
    return true;
}

struct TimerCheck {
    bool due = false;               // `msg` holds a due WM_TIMER
    // Complete only when nothing is due, since the scan stops at the first due timer.
    std::optional<int64_t> nextDue; // earliest due time of the thread's timers
};

// Looks at the timers of the calling thread's windows; fills `due` with one that is due now (and
// restarts it when `take`).
TimerCheck CheckTimers(const std::shared_ptr<ThreadQueue>& queue, MSG& due, bool take) {
    const int64_t now = GetClock().MonotonicMs();
    TimerCheck check;
    std::lock_guard guard(TableMutex());
    for (auto& [handle, record] : Windows()) {
        if (record->owner != queue)
            continue;
        for (WindowTimer& timer : record->timers) {
            if (timer.dueMs <= now) {
                due = MSG{handle, WM_TIMER, timer.id, 0};
                // The new due time counts from now, not from the old one: a 200 ms timer due at
                // 950 and taken at 1000 is next due at 1200, so missed periods do not pile up.
                // Without take it stays due and is reported again.
                if (take)
                    timer.dueMs = now + timer.elapseMs;
                check.due = true;
                return check;
            }
            check.nextDue = check.nextDue ? std::min(*check.nextDue, timer.dueMs) : timer.dueMs;
        }
    }
    return check;
}

// With Quit the caller's MSG holds the WM_QUIT record and its exit code; with Stopped no message
// was taken.
enum class Fetch { Message, Quit, Stopped };

// The heart of the message loop: handles sends, returns the next posted message or due timer, and
// waits (on the replaceable clock while a timer is pending) when there is none. `stop` is checked
// before every wait.
Fetch FetchMessage(MSG& msg, const std::function<bool()>& stop) {
    const std::shared_ptr<ThreadQueue> queue = CurrentQueue();
    for (;;) {
        while (HandleOneSent(*queue)) {
        }
        // Checked before the posted list is read, so posts still queued when a modal loop ends
        // stay there for the outer loop.
        if (stop && stop())
            return Fetch::Stopped;
        std::unique_lock lock(queue->mutex);
        // A send may have arrived between the drain above and this lock; going round again keeps
        // sends ahead of posts.
        if (!queue->sent.empty())
            continue;
        if (!queue->posted.empty()) {
            msg = queue->posted.front();
            queue->posted.pop_front();
            return msg.message == WM_QUIT ? Fetch::Quit : Fetch::Message;
        }
        // Remembered before the lock is opened, so that a wake during the timer scan is not lost.
        // If the count is 7 here and SetTimer makes it 8 during CheckTimers, ready is true at once
        // and the timers are scanned again with the new one.
        const uint64_t wakeCount = queue->wakeCount;
        // CheckTimers locks the window table, so the queue's mutex is released first.
        lock.unlock();
        const TimerCheck timers = CheckTimers(queue, msg, true);
        if (timers.due)
            return Fetch::Message;
        const std::optional<int64_t> nextTimer = timers.nextDue;
        lock.lock();
        auto ready = [&] {
            return !queue->sent.empty() || !queue->posted.empty() || queue->wakeCount != wakeCount;
        };
        if (nextTimer) {
            // A timer that fell due since the scan gives a span of 0 instead of a negative one.
            const int64_t span = std::max<int64_t>(0, *nextTimer - GetClock().MonotonicMs());
            GetClock().WaitFor(queue->cv, lock, std::chrono::milliseconds(span), ready);
        } else if (stop) {
            // Conditions outside the queue (another thread's EndDialog wakes us, but be safe).
            queue->cv.wait_for(lock, std::chrono::milliseconds(50), ready);
        } else {
            queue->cv.wait(lock, ready);
        }
    }
}

std::shared_ptr<SentMessage> MakeSent(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
    auto sent = std::make_shared<SentMessage>();
    sent->window = window;
    sent->message = message;
    sent->wParam = wParam;
    sent->lParam = lParam;
    if (message == WM_COPYDATA && lParam != 0) {
        // The receiver gets its own copy of the record and its bytes.
        const auto* record = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        sent->copyRecord.dwData = record->dwData;
        sent->copyRecord.cbData = record->cbData;
        // A size without a data pointer is turned into an empty record, so the handler does not
        // see a length with no bytes behind it.
        if (record->cbData > 0 && record->lpData) {
            const auto* bytes = static_cast<const unsigned char*>(record->lpData);
            sent->copyBytes.assign(bytes, bytes + record->cbData);
            sent->copyRecord.lpData = sent->copyBytes.data();
        } else {
            sent->copyRecord.cbData = 0;
        }
        // Points into this same object, so the handler may use it while a shared pointer holds the
        // message. A copied SentMessage would still point into the original.
        sent->lParam = reinterpret_cast<LPARAM>(&sent->copyRecord);
    }
    return sent;
}

} // namespace

namespace detail {

// Delivering incoming sends while waiting prevents a deadlock: when A sends to B and B's handler
// sends back to A, A runs that second handler here, B can finish, and the first send completes.
// Posted messages stay queued. The done flag is tested again after each delivery, because it may
// have been set while the handler ran.
void WaitForCompletion(SentMessage& message) {
    const std::shared_ptr<ThreadQueue> queue = CurrentQueue();
    std::unique_lock lock(queue->mutex);
    while (!message.done) {
        if (!queue->sent.empty()) {
            std::shared_ptr<SentMessage> next = std::move(queue->sent.front());
            queue->sent.pop_front();
            lock.unlock();
            Deliver(next);
            lock.lock();
            continue;
        }
        queue->cv.wait(lock);
    }
}

void SendToOwnerAndWait(const std::shared_ptr<SentMessage>& message,
                        const std::shared_ptr<WindowRecord>& record) {
    // Set before the message becomes visible to the owner, which may complete it immediately.
    message->sender = CurrentQueue();
    const std::shared_ptr<ThreadQueue>& owner = record->owner;
    {
        std::lock_guard guard(owner->mutex);
        // DestroyWindow marks the record and collects its waiting sends under this same mutex, so
        // a message is either refused here or answered there, and no sender is left behind.
        if (!owner->alive || record->destroyed) {
            message->done = true;
            message->error = kErrorInvalidWindowHandle;
            return;
        }
        owner->sent.push_back(message);
        owner->Notify();
    }
    WaitForCompletion(*message);
}

// Queues the send and returns. The completion may run on the calling thread, when the window is
// missing or refuses the send, or later on the thread that handles the message or destroys the
// window.
void SendWithoutWaiting(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam,
                        std::function<void(LRESULT result, uint32_t error)> onComplete) {
    const std::shared_ptr<WindowRecord> record = FindWindow(window);
    if (!record) {
        onComplete(0, kErrorInvalidWindowHandle);
        return;
    }
    const std::shared_ptr<SentMessage> sent = MakeSent(window, message, wParam, lParam);
    sent->onComplete = std::move(onComplete);
    {
        std::lock_guard guard(record->owner->mutex);
        if (record->owner->alive && !record->destroyed) {
            record->owner->sent.push_back(sent);
            record->owner->Notify();
            return;
        }
    }
    // Reached only when the owner or the window has gone. The lock is released by now, because the
    // callback can be arbitrary code.
    Complete(*sent, 0, kErrorInvalidWindowHandle);
}

} // namespace detail

// The calling thread becomes the owner, so sends from other threads are answered only while it
// fetches, peeks, pumps or waits.
HWND CreateWindow(WindowProc handler, std::string_view name) {
    auto record = std::make_shared<WindowRecord>();
    record->handle = AllocateHandle();
    record->name = std::string(name);
    record->handler = std::make_shared<WindowProc>(std::move(handler));
    record->owner = CurrentQueue();
    std::lock_guard guard(TableMutex());
    Windows()[record->handle] = record;
    return record->handle;
}

bool DestroyWindow(HWND window) {
    const std::shared_ptr<WindowRecord> record = FindWindow(window);
    if (!record) {
        SetLastError(kErrorInvalidWindowHandle);
        return false;
    }
    // WM_DESTROY runs while the handle is still in the table, so the handler can still use its
    // window. When another thread destroys the window, no WM_DESTROY is delivered.
    if (record->owner == CurrentQueue() && record->handler && *record->handler)
        (*record->handler)(window, WM_DESTROY, 0, 0);
    {
        std::lock_guard guard(TableMutex());
        Windows().erase(window);
    }
    UnpublishOnDestroy(window);
    // Sends still waiting for the window are answered at once, and a modal loop of the window
    // notices that it has gone.
    std::vector<std::shared_ptr<SentMessage>> orphans;
    {
        std::lock_guard guard(record->owner->mutex);
        // Sending and posting test this flag under the owner's mutex, so nothing more is queued
        // for the window. Posts already queued stay there, and DispatchMessage ignores them
        // because the handle is gone from the table.
        record->destroyed = true;
        for (auto it = record->owner->sent.begin(); it != record->owner->sent.end();) {
            if ((*it)->window == window) {
                orphans.push_back(std::move(*it));
                it = record->owner->sent.erase(it);
            } else {
                ++it;
            }
        }
        ++record->owner->wakeCount;
        record->owner->Notify();
    }
    for (auto& orphan : orphans)
        Complete(*orphan, 0, kErrorInvalidWindowHandle);
    return true;
}

// The local table is asked first, because a probe of another process needs a connection and a wait
// for its reply.
bool IsWindow(HWND window) {
    if (window == 0)
        return false;
    if (FindWindow(window))
        return true;
    return IsRemoteWindow(window);
}

bool IsWindowOfCurrentThread(HWND window) {
    const std::shared_ptr<WindowRecord> record = FindWindow(window);
    return record && record->owner == CurrentQueue();
}

uint32_t GetWindowThreadId(HWND window) {
    const std::shared_ptr<WindowRecord> record = FindWindow(window);
    return record ? record->owner->threadId : 0;
}

// Installs a new function object instead of assigning to the old one, so a handler that is
// running, perhaps the one making this call, is not overwritten.
bool SetWindowHandler(HWND window, WindowProc handler) {
    std::lock_guard guard(TableMutex());
    auto it = Windows().find(window);
    if (it == Windows().end())
        return false;
    it->second->handler = std::make_shared<WindowProc>(std::move(handler));
    return true;
}

WindowProc GetWindowHandler(HWND window) {
    const std::shared_ptr<WindowProc> handler = HandlerOf(window);
    return handler ? *handler : WindowProc();
}

// Returns whether the window was disabled before; false therefore means either that it was enabled
// or that the handle is unknown.
bool EnableWindow(HWND window, bool enable) {
    std::lock_guard guard(TableMutex());
    auto it = Windows().find(window);
    if (it == Windows().end())
        return false;
    const bool wasDisabled = !it->second->enabled;
    it->second->enabled = enable;
    return wasDisabled;
}

bool IsWindowEnabled(HWND window) {
    std::lock_guard guard(TableMutex());
    auto it = Windows().find(window);
    return it != Windows().end() && it->second->enabled;
}

LRESULT SendMessage(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
    const std::shared_ptr<WindowRecord> record = window ? FindWindow(window) : nullptr;
    if (!record) {
        // The probe and the send use separate connections, so SendRemote can still fail if the
        // window goes away in between.
        if (window != 0 && IsRemoteWindow(window))
            return SendRemote(window, message, wParam, lParam);
        SetLastError(kErrorInvalidWindowHandle);
        return 0;
    }
    const std::shared_ptr<SentMessage> sent = MakeSent(window, message, wParam, lParam);
    // A send within one thread calls the handler directly; queued, it would wait for the very
    // thread that is sending. The handler gets the copied record here too, through sent->lParam.
    if (record->owner == CurrentQueue()) {
        // What the handler leaves as last error is its own business, not a failure of the send.
        const uint32_t lastError = GetLastError();
        const std::shared_ptr<WindowProc> handler = record->handler;
        const LRESULT result = handler && *handler ? (*handler)(window, message, wParam, sent->lParam) : 0;
        SetLastError(lastError);
        return result;
    }
    SendToOwnerAndWait(sent, record);
    if (sent->error != kErrorSuccess)
        SetLastError(sent->error);
    return sent->result;
}

bool SendNotifyMessage(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COPYDATA) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    const std::shared_ptr<WindowRecord> record = window ? FindWindow(window) : nullptr;
    // Both cases go through SendMessage and so wait for the handler, also when it runs in another
    // process. The last error is cleared first, because an old invalid-handle error would
    // otherwise look like a failure of this send.
    if (!record || record->owner == CurrentQueue()) {
        SetLastError(kErrorSuccess);
        SendMessage(window, message, wParam, lParam);
        return GetLastError() != kErrorInvalidWindowHandle;
    }
    // A window that went away meanwhile completes the send before the call returns.
    auto gone = std::make_shared<std::atomic<bool>>(false);
    SendWithoutWaiting(window, message, wParam, lParam, [gone](LRESULT, uint32_t error) {
        if (error == kErrorInvalidWindowHandle)
            gone->store(true);
    });
    if (gone->load()) {
        SetLastError(kErrorInvalidWindowHandle);
        return false;
    }
    return true;
}

bool PostMessage(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
    // The queue keeps only the raw lParam of a post, and the record it points to may be gone by
    // the time the message is handled.
    if (message == WM_COPYDATA) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    const std::shared_ptr<WindowRecord> record = window ? FindWindow(window) : nullptr;
    if (!record) {
        if (window != 0 && PostRemote(window, message, wParam, lParam))
            return true;
        SetLastError(kErrorInvalidWindowHandle);
        return false;
    }
    std::lock_guard guard(record->owner->mutex);
    if (!record->owner->alive || record->destroyed) {
        SetLastError(kErrorInvalidWindowHandle);
        return false;
    }
    record->owner->posted.push_back(MSG{window, message, wParam, lParam});
    record->owner->Notify();
    return true;
}

// The quit goes behind the posts already queued, so those are fetched first.
void PostQuitMessage(int exitCode) {
    const std::shared_ptr<ThreadQueue> queue = CurrentQueue();
    std::lock_guard guard(queue->mutex);
    queue->posted.push_back(MSG{0, WM_QUIT, static_cast<WPARAM>(exitCode), 0});
    queue->Notify();
}

// On quit it returns false, with WM_QUIT in msg and the exit code in wParam.
bool GetMessage(MSG& msg) {
    return FetchMessage(msg, nullptr) == Fetch::Message;
}

// Does not wait. Unlike GetMessage it returns true for WM_QUIT as for other posts, so the caller
// has to look at the message. Without remove, a post stays at the front and a due timer is not
// restarted.
bool PeekMessage(MSG& msg, bool remove) {
    const std::shared_ptr<ThreadQueue> queue = CurrentQueue();
    while (HandleOneSent(*queue)) {
    }
    {
        std::lock_guard guard(queue->mutex);
        if (!queue->posted.empty()) {
            msg = queue->posted.front();
            if (remove)
                queue->posted.pop_front();
            return true;
        }
    }
    return CheckTimers(queue, msg, remove).due;
}

LRESULT DispatchMessage(const MSG& msg) {
    // The window may have been destroyed since its message was fetched; the message is then
    // dropped with result 0.
    if (msg.hwnd == 0 || !IsWindowOfCurrentThread(msg.hwnd))
        return 0;
    const std::shared_ptr<WindowProc> handler = HandlerOf(msg.hwnd);
    return handler && *handler ? (*handler)(msg.hwnd, msg.message, msg.wParam, msg.lParam) : 0;
}

int PumpSentMessages() {
    const std::shared_ptr<ThreadQueue> queue = CurrentQueue();
    int handled = 0;
    while (HandleOneSent(*queue))
        ++handled;
    return handled;
}

// Waits until done returns true, answering sends but leaving posted messages queued. The condition
// is called without the queue's mutex, so it may use the queue itself. Since it may depend on
// something that wakes nobody, it is asked again at least about every poll interval.
bool WaitHandlingSends(const std::function<bool()>& done, std::optional<std::chrono::milliseconds> timeout,
                       std::chrono::milliseconds poll) {
    const std::shared_ptr<ThreadQueue> queue = CurrentQueue();
    const int64_t end = timeout ? GetClock().MonotonicMs() + timeout->count() : 0;
    for (;;) {
        while (HandleOneSent(*queue)) {
        }
        if (done())
            return true;
        std::unique_lock lock(queue->mutex);
        if (!queue->sent.empty())
            continue;
        const uint64_t wakeCount = queue->wakeCount;
        auto ready = [&] { return !queue->sent.empty() || queue->wakeCount != wakeCount; };
        if (timeout) {
            // With a timeout of 120 ms and a poll of 50 ms, undisturbed waits last 50, 50 and 20
            // ms. The condition is then asked one last time, so a change during the final wait
            // still counts.
            const int64_t left = end - GetClock().MonotonicMs();
            if (left <= 0) {
                lock.unlock();
                return done();
            }
            GetClock().WaitFor(queue->cv, lock,
                               std::chrono::milliseconds(std::min<int64_t>(left, poll.count())), ready);
        } else {
            queue->cv.wait_for(lock, poll, ready);
        }
    }
}

void WakeThread(uint32_t threadId) {
    const std::shared_ptr<ThreadQueue> queue = FindQueue(threadId);
    if (!queue)
        return;
    std::lock_guard guard(queue->mutex);
    // The count is what ends the wait: a notification alone would find ready still false and the
    // thread would sleep on.
    ++queue->wakeCount;
    queue->Notify();
}

int ThreadWakeDescriptor() {
    const std::shared_ptr<ThreadQueue> queue = CurrentQueue();
    std::lock_guard guard(queue->mutex);
    // Created on first use and kept in the queue, so later calls return the same descriptor; it
    // stays negative if eventfd fails.
    if (queue->wakeFd < 0) {
        queue->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (queue->wakeFd >= 0 && (!queue->sent.empty() || !queue->posted.empty()))
            queue->Notify(); // what came before the descriptor existed
    }
    return queue->wakeFd;
}

void ClearThreadWake() {
    const std::shared_ptr<ThreadQueue> queue = CurrentQueue();
    std::lock_guard guard(queue->mutex);
    // One read sets the whole eventfd counter back to 0, and EFD_NONBLOCK makes it fail instead of
    // block when nothing was signalled. Clear before draining the messages: cleared afterwards,
    // the signal of one that arrived in between would be lost.
    uint64_t count = 0;
    if (queue->wakeFd >= 0) [[maybe_unused]]
        const ssize_t got = ::read(queue->wakeFd, &count, sizeof count);
}

int RunModalLoop(HWND window) {
    // Takes the end mark as it reads it, so a later modal loop on the same window does not stop at
    // once. An EndDialog made before the loop starts ends it at the first check.
    auto ended = [window](int& result) {
        std::lock_guard guard(TableMutex());
        auto it = Windows().find(window);
        if (it == Windows().end()) {
            result = -1;
            return true;
        }
        if (!it->second->modalEnded)
            return false;
        it->second->modalEnded = false;
        result = it->second->modalResult;
        return true;
    };
    int result = 0;
    for (;;) {
        MSG msg;
        const Fetch fetched = FetchMessage(msg, [&] { return ended(result); });
        if (fetched == Fetch::Stopped)
            return result;
        if (fetched == Fetch::Quit) {
            // Puts the quit back for the outer message loop, which would otherwise go on running.
            // The result -1 is also what a vanished window gives.
            PostQuitMessage(static_cast<int>(msg.wParam));
            return -1;
        }
        DispatchMessage(msg);
    }
}

bool EndDialog(HWND window, int result) {
    std::shared_ptr<ThreadQueue> owner;
    {
        std::lock_guard guard(TableMutex());
        auto it = Windows().find(window);
        if (it == Windows().end()) {
            SetLastError(kErrorInvalidWindowHandle);
            return false;
        }
        // Only records the result; the loop picks it up once the changed wake count makes the
        // owner check its stop condition.
        it->second->modalEnded = true;
        it->second->modalResult = result;
        owner = it->second->owner;
    }
    std::lock_guard guard(owner->mutex);
    ++owner->wakeCount;
    owner->Notify();
    return true;
}

uintptr_t SetTimer(HWND window, uintptr_t id, uint32_t elapseMs) {
    std::shared_ptr<ThreadQueue> owner;
    {
        std::lock_guard guard(TableMutex());
        auto it = Windows().find(window);
        if (it == Windows().end()) {
            SetLastError(kErrorInvalidWindowHandle);
            return 0;
        }
        auto& timers = it->second->timers;
        // Setting an existing id again restarts it: at 5000 with 250 ms it becomes due at 5250,
        // whatever was left of the old period.
        const int64_t due = GetClock().MonotonicMs() + elapseMs;
        auto found =
            std::find_if(timers.begin(), timers.end(), [id](const WindowTimer& t) { return t.id == id; });
        if (found != timers.end()) {
            found->elapseMs = elapseMs;
            found->dueMs = due;
        } else {
            timers.push_back(WindowTimer{id, elapseMs, due});
        }
        owner = it->second->owner;
    }
    // The owner may be waiting without a timer: let it take the new one into account.
    std::lock_guard guard(owner->mutex);
    ++owner->wakeCount;
    owner->Notify();
    return id == 0 ? 1 : id;
}

// Timers are not queued, so a removed one produces no further WM_TIMER, though one already fetched
// can still be dispatched. The owner needs no wake: at worst it wakes at the old due time and
// finds nothing.
bool KillTimer(HWND window, uintptr_t id) {
    std::lock_guard guard(TableMutex());
    auto it = Windows().find(window);
    if (it == Windows().end())
        return false;
    auto& timers = it->second->timers;
    const auto before = timers.size();
    std::erase_if(timers, [id](const WindowTimer& t) { return t.id == id; });
    return timers.size() != before;
}

} // namespace platform
