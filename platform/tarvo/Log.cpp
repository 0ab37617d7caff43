/*
 * Appends stamped lines to one file whose descriptor and switches form a single process-wide state
 * under one mutex. The three printf-like functions format their text outside the lock and hand it
 * to Write, which checks the switches and writes the line. A file must be open and logging
 * enabled, in either order, before anything appears. Closing also resets the switches, so logging
 * has to be enabled again after a reopen.
 */
#include "platform/tarvo/Log.h"

#include "platform/core/Clock.h"
#include "platform/core/SystemPaths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace platform::tarvo {

namespace {

// The mutex guards every other field; an fd of -1 means that no file is open.
struct LogState {
    std::mutex mutex;
    int fd = -1;
    std::string path;
    bool enabled = false;
    bool debugOutput = false;
    int debugLevel = 0;
};

// Allocated on first use and never deleted, so code that logs from static destructors at exit
// still finds a live mutex.
LogState& State() {
    static LogState* state = new LogState;
    return *state;
}

// Formats in two passes, one to measure and one to print. A va_list cannot be read twice, so the
// first pass uses a copy. Empty output and a format error both give an empty string.
std::string FormatV(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (needed <= 0)
        return {};
    // One byte more than the text, for the terminator vsnprintf writes; the resize cuts it off
    // again.
    std::string text(static_cast<size_t>(needed) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(needed));
    return text;
}

std::string Stamp() {
    const std::time_t now = std::chrono::system_clock::to_time_t(GetClock().Now());
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    // Month, day and four-digit year, then the local time: 15 characters and the terminator, well
    // within the buffer.
    std::strftime(text, sizeof text, "%m%d%Y_%H%M%S", &local);
    return text;
}

// Writes one line when logging is on; a debug line (`debug`) also needs debug output on and a debug
// level that reaches `level`.
void Write(const char* word, bool debug, int level, const std::string& text) {
    LogState& state = State();
    // Held until the whole line is out, so lines of different threads do not mix even when a write
    // is partial, and the descriptor cannot be closed midway.
    std::lock_guard guard(state.mutex);
    if (!state.enabled || state.fd < 0)
        return;
    if (debug && (!state.debugOutput || level > state.debugLevel))
        return;
    const std::string line = Stamp() + " | " + word + " | " + text + "\n";
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t written = ::write(state.fd, line.data() + done, line.size() - done);
        if (written <= 0)
            return;
        done += static_cast<size_t>(written);
    }
}

} // namespace

bool as_log_open(const std::string& name) {
    const std::string path = JoinPath(TempFolder(), name);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    LogState& state = State();
    std::lock_guard guard(state.mutex);
    if (state.fd >= 0)
        ::close(state.fd);
    // Stored even when the open failed: the old file is closed by then, and -1 stops the output
    // instead of leaving a stale descriptor.
    state.fd = fd;
    state.path = fd >= 0 ? path : std::string();
    return fd >= 0;
}

void as_log_close() {
    LogState& state = State();
    std::lock_guard guard(state.mutex);
    if (state.fd >= 0)
        ::close(state.fd);
    state.fd = -1;
    state.path.clear();
    state.enabled = false;
    state.debugOutput = false;
    state.debugLevel = 0;
}

void as_log_enable(bool on) {
    std::lock_guard guard(State().mutex);
    State().enabled = on;
}

void as_log_debug_enable(bool on) {
    std::lock_guard guard(State().mutex);
    State().debugOutput = on;
}

void as_log_set_debug_level(int level) {
    std::lock_guard guard(State().mutex);
    State().debugLevel = level;
}

bool as_log_debug_wanted(int level) {
    LogState& state = State();
    std::lock_guard guard(state.mutex);
    // With a debug level of 2, lines of level 0 to 2 pass and level 3 does not.
    return state.enabled && state.fd >= 0 && state.debugOutput && level <= state.debugLevel;
}

void as_log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = FormatV(format, args);
    va_end(args);
    // The trailing space pads the word to the five letters of ERROR and DEBUG, so the columns line
    // up.
    Write("INFO ", false, 0, text);
}

void as_err(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = FormatV(format, args);
    va_end(args);
    Write("ERROR", false, 0, text);
}

void as_dbg(int level, const char* format, ...) {
    // Saves the formatting when the line is not wanted. The lock is released in between, so Write
    // tests the same conditions again in case a switch has changed.
    if (!as_log_debug_wanted(level))
        return;
    va_list args;
    va_start(args, format);
    const std::string text = FormatV(format, args);
    va_end(args);
    Write("DEBUG", true, level, text);
}

} // namespace platform::tarvo
