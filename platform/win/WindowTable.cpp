/*
 * Keeps the process's windows and thread queues in one table, hands out handle numbers and
 * completes sent messages. A thread's queue is made by its first CurrentQueue call and held by a
 * thread-local holder, whose destructor at thread end drops the thread's windows and releases the
 * senders still waiting. The table, the handle numbers and each queue have separate mutexes.
 * AllocateHandle takes the handle mutex before the table mutex, so taking them in the reverse
 * order elsewhere could deadlock.
 */
#include "platform/win/WindowTable.h"

#include "platform/core/SystemPaths.h"
#include "platform/core/Win32Error.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace platform::detail {

namespace {

// Process-wide state, never destroyed, so that threads ending during process exit still find it.
struct WindowTable {
    std::mutex tableMutex;
    std::unordered_map<HWND, std::shared_ptr<WindowRecord>> windows;
    // Weak, so the table never keeps the queue of an ended thread alive.
    std::unordered_map<uint32_t, std::weak_ptr<ThreadQueue>> queues; // by thread id

    std::mutex handleMutex;
    // Numbers from nextHandle up to, but not including, blockEnd are still free to hand out
    // without touching the counter file.
    HWND nextHandle = 0;
    HWND blockEnd = 0;
    HWND fallbackCounter = 0;
};

WindowTable& State() {
    static WindowTable* table = new WindowTable;
    return *table;
}

// Ends a thread's part in the window layer: its windows go away and senders waiting on it are
// released with "invalid window".
void EndThread(const std::shared_ptr<ThreadQueue>& queue) {
    std::vector<HWND> owned;
    {
        std::lock_guard guard(State().tableMutex);
        auto known = State().queues.find(queue->threadId);
        // The kernel reuses thread ids, so the entry is erased only if it still refers to this
        // queue and not to a newer thread's.
        if (known != State().queues.end() && known->second.lock() == queue)
            State().queues.erase(known);
        for (auto it = State().windows.begin(); it != State().windows.end();) {
            if (it->second->owner == queue) {
                owned.push_back(it->first);
                it = State().windows.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (HWND window : owned)
        UnpublishOnDestroy(window);

    std::deque<std::shared_ptr<SentMessage>> pending;
    {
        std::lock_guard guard(queue->mutex);
        queue->alive = false;
        // Taken out under the lock but completed after it is released, because Complete locks the
        // sender's queue and holding two queue mutexes at once could deadlock.
        pending.swap(queue->sent);
        queue->posted.clear();
    }
    for (auto& message : pending)
        Complete(*message, 0, kErrorInvalidWindowHandle);
}

struct QueueHolder {
    std::shared_ptr<ThreadQueue> queue;
    ~QueueHolder() {
        if (queue)
            EndThread(queue);
    }
};

thread_local QueueHolder t_holder;

constexpr HWND kFirstHandle = 0x10000;
constexpr HWND kLastHandle = 0x7FFFF000;
constexpr HWND kBlockSize = 256;

// Reserves a block of handle numbers in the counter file shared by all processes of the user.
bool ReserveBlock(HWND& first) {
    static const std::string path = RuntimeFolder() + "/hwnd-next";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = false;
    if (::flock(fd, LOCK_EX) == 0) {
        char text[32] = {};
        const ssize_t got = ::pread(fd, text, sizeof(text) - 1, 0);
        HWND next = got > 0 ? static_cast<HWND>(std::strtoul(text, nullptr, 10)) : 0;
        // An empty or unreadable counter gives 0 and starts at 65536, storing 65792 for the next
        // caller. Past kLastHandle the numbers start over, which keeps every handle below 2^31.
        if (next < kFirstHandle || next > kLastHandle)
            next = kFirstHandle;
        const std::string after = std::to_string(next + kBlockSize) + "\n";
        // Truncating first matters when the numbers start over: a shorter number would otherwise
        // leave old digits behind it.
        if (::ftruncate(fd, 0) == 0 &&
            ::pwrite(fd, after.data(), after.size(), 0) == static_cast<ssize_t>(after.size())) {
            first = next;
            ok = true;
        }
        ::flock(fd, LOCK_UN);
    }
    ::close(fd);
    return ok;
}

} // namespace

ThreadQueue::~ThreadQueue() {
    if (wakeFd >= 0)
        ::close(wakeFd);
}

void ThreadQueue::Notify() {
    cv.notify_all();
    if (wakeFd >= 0) {
        const uint64_t one = 1;
        // A failed write can be ignored: an eventfd whose counter is full is already readable.
        [[maybe_unused]] const ssize_t written = ::write(wakeFd, &one, sizeof one);
    }
}

std::shared_ptr<ThreadQueue> CurrentQueue() {
    if (!t_holder.queue) {
        t_holder.queue = std::make_shared<ThreadQueue>();
        t_holder.queue->threadId = CurrentThreadId();
        std::lock_guard guard(State().tableMutex);
        State().queues[t_holder.queue->threadId] = t_holder.queue;
    }
    return t_holder.queue;
}

std::shared_ptr<ThreadQueue> FindQueue(uint32_t threadId) {
    std::lock_guard guard(State().tableMutex);
    auto it = State().queues.find(threadId);
    return it == State().queues.end() ? nullptr : it->second.lock();
}

std::mutex& TableMutex() {
    return State().tableMutex;
}

// The caller must hold TableMutex() for as long as it uses the returned map.
std::unordered_map<HWND, std::shared_ptr<WindowRecord>>& Windows() {
    return State().windows;
}

std::shared_ptr<WindowRecord> FindWindow(HWND window) {
    std::lock_guard guard(State().tableMutex);
    auto it = State().windows.find(window);
    return it == State().windows.end() ? nullptr : it->second;
}

HWND AllocateHandle() {
    WindowTable& state = State();
    std::lock_guard guard(state.handleMutex);
    for (;;) {
        if (state.nextHandle == 0 || state.nextHandle >= state.blockEnd) {
            HWND first = 0;
            if (ReserveBlock(first)) {
                state.nextHandle = first;
                state.blockEnd = first + kBlockSize;
            } else {
                // No shared counter: numbers from the process id keep processes apart.
                if (state.fallbackCounter == 0)
                    state.fallbackCounter = ((CurrentProcessId() & 0x3FFFFF) << 9) | 1;
                // A block of one number. The process id fills the upper 22 bits and the low 9 bits
                // cycle: process 1000 gets 512001 to 512511, then 512000.
                state.nextHandle = state.fallbackCounter;
                state.blockEnd = state.fallbackCounter + 1;
                state.fallbackCounter =
                    (state.fallbackCounter & ~0x1FFu) | ((state.fallbackCounter + 1) & 0x1FF);
            }
        }
        const HWND handle = state.nextHandle++;
        std::lock_guard table(state.tableMutex);
        // Numbers come round again, so 0 and those of windows still in the table are skipped.
        if (handle != 0 && !state.windows.contains(handle))
            return handle;
    }
}

void Complete(SentMessage& message, LRESULT result, uint32_t error) {
    if (message.onComplete) {
        // Moved out before the call, so that it cannot run a second time.
        auto onComplete = std::move(message.onComplete);
        message.onComplete = nullptr;
        onComplete(result, error);
    }
    if (!message.sender) {
        message.done = true;
        message.result = result;
        message.error = error;
        return;
    }
    // The result is written under the sender's mutex, so a waiter that checks `done` under it
    // cannot miss the wake-up.
    std::lock_guard guard(message.sender->mutex);
    message.done = true;
    message.result = result;
    message.error = error;
    message.sender->Notify();
}

} // namespace platform::detail
