#include "DovrelBase/cpp/ConsoleWriter.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <thread>

#include "DovrelBase/cpp/StringFormat.h"
#include "platform/core/FileDescriptor.h"

namespace {

// Writes all of `text` (waiting for the reader); what a gone reader does not take is lost.
void WriteAll(const std::string& text) {
    (void)platform::WriteAll(STDOUT_FILENO, text.data(), text.size());
}

} // namespace

ConsoleWriter& ConsoleWriter::Get() {
    static ConsoleWriter* const writer = [] {
        auto* made = new ConsoleWriter();
        made->m_silent = OutputSharesTheTerminal();
        std::atexit(&ConsoleWriter::FlushAtExit);
        return made;
    }();
    return *writer;
}

bool ConsoleWriter::OutputSharesTheTerminal() {
    if (::isatty(STDOUT_FILENO) != 1 || ::isatty(STDERR_FILENO) != 1)
        return false;
    struct stat out {};
    struct stat err {};
    return ::fstat(STDOUT_FILENO, &out) == 0 && ::fstat(STDERR_FILENO, &err) == 0 &&
           out.st_rdev == err.st_rdev;
}

void ConsoleWriter::Silence() {
    std::lock_guard guard(m_lock);
    m_silent = true;
}

void ConsoleWriter::FlushAtExit() {
    // What a slow reader has not taken within a second stays unwritten: the process must end.
    Get().Flush(std::chrono::seconds(1));
}

bool ConsoleWriter::CanWriteNow(size_t size) const {
    // A pipe or socket that reports room takes up to PIPE_BUF bytes without waiting; files and
    // terminals always report room.
    if (size > PIPE_BUF)
        return false;
    pollfd out{STDOUT_FILENO, POLLOUT, 0};
    return ::poll(&out, 1, 0) == 1 && (out.revents & POLLOUT) != 0;
}

void ConsoleWriter::Write(const std::string& text) {
    std::unique_lock guard(m_lock);
    if (m_silent)
        return;
    // Lines keep their order: nothing is written past a backlog.
    if (m_backlog.empty() && !m_writing && m_dropped == 0 && CanWriteNow(text.size())) {
        WriteAll(text);
        return;
    }
    if (m_backlogBytes + text.size() > kMaxBacklogBytes) {
        ++m_dropped;
        return;
    }
    m_backlog.push_back(text);
    m_backlogBytes += text.size();
    if (!m_writerStarted)
        StartWriterThread();
    m_changed.notify_all();
}

bool ConsoleWriter::Flush(std::chrono::milliseconds limit) {
    std::unique_lock guard(m_lock);
    return m_changed.wait_for(guard, limit,
                              [this] { return m_backlog.empty() && !m_writing && m_dropped == 0; });
}

void ConsoleWriter::StartWriterThread() {
    // The writer is never joined: it lives as long as the process, like the object it works for.
    std::thread([this] { WriteOff(); }).detach();
    m_writerStarted = true;
}

void ConsoleWriter::WriteOff() {
    std::unique_lock guard(m_lock);
    for (;;) {
        m_changed.wait(guard, [this] { return !m_backlog.empty() || m_dropped != 0; });
        std::string text;
        if (!m_backlog.empty()) {
            text = std::move(m_backlog.front());
            m_backlog.pop_front();
            m_backlogBytes -= text.size();
        } else {
            // The reader has caught up with everything kept: say what was left out.
            text = StringFormat(
                "ConsoleWriter - <%zu> console lines were left out: standard output was read too "
                "slowly (the log files keep every line)\n",
                m_dropped);
            m_dropped = 0;
        }
        m_writing = true;
        guard.unlock();
        WriteAll(text);
        guard.lock();
        m_writing = false;
        m_changed.notify_all();
    }
}
