// Follows the size of the process's terminal: a window that was made narrower or wider gets its
// open line drawn again at once, not at the next change of what it shows (which may come minutes
// later). The terminal tells of a new size by SIGWINCH; its handler only wakes a thread of the
// watch, which calls back outside the signal.
#pragma once

#include <functional>
#include <thread>

namespace platform {

class TerminalResizeWatch {
public:
    // Calls `resized` on a thread of its own after each change of the terminal's size, until the
    // watch ends; changes that come while it runs are taken together. One watch at a time in a
    // process; the handler of SIGWINCH before it is put back when it ends.
    explicit TerminalResizeWatch(std::function<void()> resized);
    ~TerminalResizeWatch();
    TerminalResizeWatch(const TerminalResizeWatch&) = delete;
    TerminalResizeWatch& operator=(const TerminalResizeWatch&) = delete;

    // False when the watch could not be set up (no pipe): then nothing is followed.
    bool Watching() const { return m_thread.joinable(); }

private:
    void Run();

    std::function<void()> m_resized;
    int m_wakeRead = -1;
    int m_wakeWrite = -1;
    std::thread m_thread;
};

} // namespace platform
