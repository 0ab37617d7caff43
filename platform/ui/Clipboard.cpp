/*
 * Keeps one text for the process and lets one thread at a time change it. OpenClipboard records
 * the calling thread, the changing calls check that record, and CloseClipboard clears it. A text
 * set in between is then passed to a desktop tool through a temporary file. All of them share the
 * one ClipboardState, guarded by its mutex.
 */
#include "platform/ui/Clipboard.h"

#include "platform/core/SystemPaths.h"
#include "platform/process/Process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

namespace {

// How long a desktop's clipboard tool may take to read the text before it goes on its own.
constexpr uint32_t kToolWaitMs = 2000;

// openedBy is empty while the clipboard is closed; `changed` tells whether a text was set since it
// was opened.
struct ClipboardState {
    std::mutex mutex;
    std::optional<std::thread::id> openedBy;
    std::optional<std::string> text;
    bool changed = false;
};

ClipboardState& State() {
    // Never deleted, so the clipboard still works while other static objects are being destroyed.
    static ClipboardState* state = new ClipboardState;
    return *state;
}

bool IsSet(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

// The desktop's clipboard tool and its arguments; nothing without a desktop or a tool.
std::vector<std::string> DesktopClipboardTool() {
    // Wayland comes first; when wl-copy is missing, the search goes on to xclip if DISPLAY is set
    // too.
    if (IsSet("WAYLAND_DISPLAY")) {
        const std::string tool = FindProgram("wl-copy");
        if (!tool.empty())
            return {tool};
    }
    if (IsSet("DISPLAY")) {
        const std::string tool = FindProgram("xclip");
        if (!tool.empty())
            return {tool, "-selection", "clipboard"};
    }
    return {};
}

// Hands the text to the desktop's clipboard tool on its standard input.
void HandToDesktop(const std::string& text) {
    const std::vector<std::string> tool = DesktopClipboardTool();
    if (tool.empty())
        return;
    std::string path = TempFolder() + "/clipboard.XXXXXX";
    // mkostemp writes the real name over the X's in `path`, which is used below as the tool's
    // input and for the removal.
    const int file = ::mkostemp(path.data(), O_CLOEXEC);
    if (file < 0)
        return;
    // A short write counts as a failure, so the tool gets the whole text or is not started.
    const bool written = ::write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(file);
    if (written) {
        ProcessOptions options;
        options.arguments = tool;
        options.standardInput = path;
        // The wait gives the tool time to read the file before it is unlinked.
        if (std::unique_ptr<Process> process = Process::Start(options))
            process->Wait(kToolWaitMs);
    }
    ::unlink(path.c_str());
}

} // namespace

bool OpenClipboard(HWND) {
    ClipboardState& state = State();
    std::lock_guard guard(state.mutex);
    // The thread that already holds the clipboard may open it again.
    if (state.openedBy && *state.openedBy != std::this_thread::get_id())
        return false;
    state.openedBy = std::this_thread::get_id();
    state.changed = false;
    return true;
}

bool EmptyClipboard() {
    ClipboardState& state = State();
    std::lock_guard guard(state.mutex);
    // An empty openedBy equals no thread id, so this also fails when the clipboard is closed.
    if (state.openedBy != std::this_thread::get_id())
        return false;
    // `changed` stays as it is: emptying alone hands nothing to the desktop.
    state.text.reset();
    return true;
}

bool SetClipboardText(const std::string& text) {
    ClipboardState& state = State();
    std::lock_guard guard(state.mutex);
    if (state.openedBy != std::this_thread::get_id())
        return false;
    state.text = text;
    state.changed = true;
    return true;
}

bool CloseClipboard() {
    ClipboardState& state = State();
    std::optional<std::string> handOver;
    {
        std::lock_guard guard(state.mutex);
        if (state.openedBy != std::this_thread::get_id())
            return false;
        state.openedBy.reset();
        // Only a copy is taken under the lock. The hand-over can last up to kToolWaitMs, and other
        // threads would be blocked for that time.
        if (state.changed && state.text)
            handOver = state.text;
        state.changed = false;
    }
    if (handOver)
        HandToDesktop(*handOver);
    return true;
}

// Reading needs no OpenClipboard; the lock alone makes the returned copy consistent.
std::optional<std::string> GetClipboardText() {
    ClipboardState& state = State();
    std::lock_guard guard(state.mutex);
    return state.text;
}

} // namespace platform
