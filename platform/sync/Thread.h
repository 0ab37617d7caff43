// Worker threads that can start suspended and carry a suspend count. A thread can suspend only
// itself; a resume that arrives while the thread is running is remembered, so its next
// self-suspension returns at once instead of sleeping through the wake-up it already got.
#pragma once

#include "platform/core/Win32Error.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {

// The procedure a thread runs; its result becomes the thread's exit code.
using ThreadProc = std::function<uint32_t(void* parameter)>;

inline constexpr uint32_t kCreateSuspended = 0x4;

class Thread {
public:
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts `procedure(parameter)` on a new thread; with `suspended` it waits for one Resume()
    // before running. Returns null (last error set) when no thread could be made.
    static std::shared_ptr<Thread> Create(ThreadProc procedure, void* parameter, bool suspended,
                                          const std::string& name = {});

    // Kernel id of the thread (as CurrentThreadId() gives it inside the thread).
    uint32_t Id() const;
    const std::string& Name() const;

    // Lowers the suspend count and returns its previous value; a thread with count 0 keeps
    // running and remembers the resume for its next Suspend().
    int32_t Resume();
    // Raises the count and sleeps until resumed; returns the previous count. Only the thread
    // itself may call it: from any other thread it returns -1 (last error kErrorNotSupported).
    // A remembered resume is consumed instead and the call returns 0 at once.
    int32_t Suspend();

    // kStillActive (259) until the procedure has returned, then its result.
    uint32_t ExitCode() const;
    bool HasEnded() const;
    // Waits up to `timeoutMs` (kInfinite: without limit) on the replaceable clock for the end.
    bool WaitForExit(uint32_t timeoutMs);

    struct State;

private:
    explicit Thread(std::shared_ptr<State> state);
    std::shared_ptr<State> m_state;
};

using ThreadHandle = std::shared_ptr<Thread>;

// The Thread object of the calling thread, or null when it was not made by Thread::Create.
ThreadHandle CurrentThread();

} // namespace platform
