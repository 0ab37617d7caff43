/*
 * Keeps the first stop signal in one lock-free atomic, which a signal handler writes and waiting
 * code polls.
 */
#include "platform/core/StopRequest.h"

#include <atomic>

namespace platform {

namespace {
std::atomic<int> g_stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");
} // namespace

void NoteStopRequested(int signalNumber) noexcept {
    int none = 0;
    // Swaps only while the value is 0, so later signals change nothing.
    g_stopSignal.compare_exchange_strong(none, signalNumber);
}

int StopRequested() noexcept {
    return g_stopSignal.load();
}

void ClearStopRequested() noexcept {
    g_stopSignal.store(0);
}

} // namespace platform
