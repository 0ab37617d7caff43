/*
 * Raises an atomic counter before the terminal check, so a beep counts even when standard error is
 * redirected or the write fails.
 */
#include "platform/win/MessageBeep.h"

#include <unistd.h>

#include <atomic>

namespace platform {

namespace {
std::atomic<uint64_t> g_beeps{0};
}

bool MessageBeep(uint32_t /*type*/) {
    ++g_beeps;
    if (::isatty(STDERR_FILENO)) {
        const char bell = '\a';
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, &bell, 1);
    }
    return true;
}

uint64_t MessageBeepCount() {
    return g_beeps.load();
}

} // namespace platform
