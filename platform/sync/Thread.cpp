/*
 * Runs a procedure on a detached std::thread and lets others resume it, wait for its end and read
 * its exit code. The handle and the running thread share one State, so it outlives whichever of
 * them goes first; its condition variable serves start, resume and exit alike. Create starts
 * RunThread and waits until the thread has published its id. RunThread sleeps while the suspend
 * count is above zero, then calls the procedure and records the result.
 */
#include "platform/sync/Thread.h"

#include "platform/core/Clock.h"
#include "platform/core/SystemPaths.h"
#include "platform/core/Win32Error.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform {

// The mutex guards the fields that change after the start. The link back to the Thread is weak,
// since a strong one would form a cycle and neither object would ever be freed.
struct Thread::State {
    std::mutex mutex;
    std::condition_variable changed;
    ThreadProc procedure;
    void* parameter = nullptr;
    std::string name;
    std::weak_ptr<Thread> self;

    uint32_t id = 0;            // set by the thread before Create returns
    int32_t suspendCount = 0;   // the thread sleeps while above 0
    bool pendingResume = false; // a resume that came while the thread was running
    bool started = false;       // the procedure has begun
    bool abandoned = false;     // every handle went before the thread ever ran
    bool ended = false;
    uint32_t exitCode = kStillActive;
};

namespace {

// Stays null on threads that RunThread did not start, which is how Suspend and CurrentThread
// recognise them.
thread_local Thread::State* t_currentState = nullptr;

void RunThread(std::shared_ptr<Thread::State> state) {
    t_currentState = state.get();
    {
        // One hold of the lock covers publishing the id and, for a thread not created suspended,
        // setting started. Create therefore returns only after such a thread counts as started.
        std::unique_lock lock(state->mutex);
        state->id = CurrentThreadId();
        state->changed.notify_all();
        state->changed.wait(lock, [&] { return state->suspendCount == 0 || state->abandoned; });
        if (state->abandoned) {
            state->ended = true;
            state->exitCode = 0;
            return;
        }
        state->started = true;
    }
    uint32_t exitCode = 0;
    try {
        exitCode = state->procedure(state->parameter);
    } catch (...) {
        // A thread procedure must catch its own failures; one that escapes ends the thread with
        // a failure code instead of the whole process.
        exitCode = static_cast<uint32_t>(-1);
    }
    {
        // Exit code and end flag change together, so whoever sees the thread ended also sees its
        // final code.
        std::lock_guard guard(state->mutex);
        state->exitCode = exitCode;
        state->ended = true;
        state->procedure = nullptr;
    }
    state->changed.notify_all();
}

} // namespace

Thread::Thread(std::shared_ptr<State> state) : m_state(std::move(state)) {}

Thread::~Thread() {
    // A thread that never ran would otherwise sleep for ever with nobody left to wake it.
    {
        std::lock_guard guard(m_state->mutex);
        // A thread that has begun runs on without any handle; only one that has not is told to
        // give up.
        if (m_state->started || m_state->ended)
            return;
        m_state->abandoned = true;
    }
    m_state->changed.notify_all();
}

std::shared_ptr<Thread> Thread::Create(ThreadProc procedure, void* parameter, bool suspended,
                                       const std::string& name) {
    auto state = std::make_shared<State>();
    state->procedure = std::move(procedure);
    state->parameter = parameter;
    state->name = name;
    state->suspendCount = suspended ? 1 : 0;
    std::shared_ptr<Thread> thread(new Thread(state));
    state->self = thread;
    try {
        std::thread worker(RunThread, state);
        if (!name.empty()) {
            // The kernel keeps at most 15 characters of a thread's name.
            pthread_setname_np(worker.native_handle(), name.substr(0, 15).c_str());
        }
        worker.detach();
    } catch (const std::system_error& error) {
        // The system refused to start a thread. The caller gets null, with the cause as the last
        // error.
        SetLastErrorFromErrno(error.code().value());
        return nullptr;
    } catch (const std::bad_alloc&) {
        SetLastError(kErrorNotEnoughMemory);
        return nullptr;
    }
    std::unique_lock lock(state->mutex);
    // An id of zero means that the thread has not reported yet.
    state->changed.wait(lock, [&] { return state->id != 0; });
    return thread;
}

uint32_t Thread::Id() const {
    std::lock_guard guard(m_state->mutex);
    return m_state->id;
}

const std::string& Thread::Name() const {
    // Needs no lock: the name is set before the thread starts and does not change afterwards.
    return m_state->name;
}

// Returns the suspend count from before the call: 1 for a thread created suspended, which this
// call lets run. At zero the resume is remembered instead, and several of them count as one.
int32_t Thread::Resume() {
    int32_t previous;
    {
        std::lock_guard guard(m_state->mutex);
        previous = m_state->suspendCount;
        if (previous > 0)
            --m_state->suspendCount;
        else if (!m_state->ended)
            m_state->pendingResume = true;
    }
    m_state->changed.notify_all();
    return previous;
}

int32_t Thread::Suspend() {
    // A thread can only suspend itself, because it sleeps inside this very call.
    if (t_currentState != m_state.get()) {
        SetLastError(kErrorNotSupported);
        return -1;
    }
    std::unique_lock lock(m_state->mutex);
    // A resume that came just before this call cancels it. Without the flag that wake-up would be
    // lost and the thread could sleep for ever.
    if (m_state->pendingResume) {
        m_state->pendingResume = false;
        return 0;
    }
    const int32_t previous = m_state->suspendCount++;
    m_state->changed.wait(lock, [&] { return m_state->suspendCount == 0; });
    return previous;
}

// Gives kStillActive until the end. A procedure may return that same number, so HasEnded is the
// reliable test.
uint32_t Thread::ExitCode() const {
    std::lock_guard guard(m_state->mutex);
    return m_state->exitCode;
}

bool Thread::HasEnded() const {
    std::lock_guard guard(m_state->mutex);
    return m_state->ended;
}

bool Thread::WaitForExit(uint32_t timeoutMs) {
    std::unique_lock lock(m_state->mutex);
    auto ended = [&] { return m_state->ended; };
    // A time-out of zero only tests and never sleeps.
    if (ended() || timeoutMs == 0)
        return ended();
    if (timeoutMs == kInfinite) {
        m_state->changed.wait(lock, ended);
        return true;
    }
    return GetClock().WaitFor(m_state->changed, lock, std::chrono::milliseconds(timeoutMs), ended);
}

ThreadHandle CurrentThread() {
    // Also null when every handle to the running thread is gone, since the weak link cannot revive
    // it.
    return t_currentState ? t_currentState->self.lock() : nullptr;
}

} // namespace platform
