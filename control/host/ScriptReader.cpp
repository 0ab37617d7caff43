/*
 * Feeds a script to a callback line by line from a thread that sleeps in poll on two descriptors,
 * the script's and the read end of a stop pipe. Start opens the input and the pipe before it
 * launches the thread; Stop writes a byte to the pipe, joins the thread and then closes the
 * descriptors. A script on a terminal is read one byte at a time and only after a Request, a
 * handshake of three flags that m_mutex guards.
 */
#include "control/host/ScriptReader.h"
#include "platform/core/Win32Error.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// `what` followed by the system's words for `err`, with its result code.
Outcome SystemFailure(const std::string& what, int err) {
    return Outcome::Failure(what + std::strerror(err), platform::Win32ErrorFromErrno(err));
}

} // namespace

ScriptReader::~ScriptReader() {
    Stop();
}

Outcome ScriptReader::Start(const std::string& path, LineHandler line, EndHandler ended) {
    if (path == "-") {
        m_fd = STDIN_FILENO;
        m_onDemand = ::isatty(STDIN_FILENO) != 0;
    } else {
        m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (m_fd < 0)
            return SystemFailure("cannot read the script " + path + ": ", errno);
        m_ownsFd = true;
    }
    if (::pipe2(m_stopPipe, O_CLOEXEC) != 0)
        return SystemFailure("cannot make a pipe: ", errno);
    m_thread = std::thread(&ScriptReader::Read, this, std::move(line), std::move(ended));
    return Outcome::Ok();
}

void ScriptReader::Request() {
    {
        std::lock_guard guard(m_mutex);
        // Only a reader that waits takes a request: one made while a line is being read would
        // have the line after it read too soon.
        if (!m_waiting)
            return;
        m_request = true;
    }
    m_requested.notify_one();
}

bool ScriptReader::WaitForRequest() {
    std::unique_lock lock(m_mutex);
    m_waiting = true;
    m_requested.wait(lock, [this] { return m_request || m_stopping; });
    m_waiting = false;
    // Clearing the flag makes a request good for one line; a second Request before this thread
    // wakes only sets the same flag again.
    m_request = false;
    return !m_stopping;
}

void ScriptReader::Stop() {
    {
        std::lock_guard guard(m_mutex);
        m_stopping = true;
    }
    m_requested.notify_one();
    if (m_thread.joinable()) {
        const char stop = 's';
        while (::write(m_stopPipe[1], &stop, 1) < 0 && errno == EINTR) {
        }
        // The thread polls the pipe and the script until it returns, so the join has to come
        // before the closing.
        m_thread.join();
    }
    for (int& fd : m_stopPipe) {
        if (fd >= 0)
            ::close(fd);
        // With -1 left behind, a second Stop, such as the destructor's after an explicit one,
        // closes nothing twice.
        fd = -1;
    }
    if (m_ownsFd && m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_ownsFd = false;
}

void ScriptReader::Read(LineHandler line, EndHandler ended) {
    std::string pending;
    char buffer[4096];
    // On demand a byte at a time, so that nothing after the line is taken from a prompt.
    const size_t chunk = m_onDemand ? 1 : sizeof buffer;
    if (m_onDemand && !WaitForRequest())
        return;
    for (;;) {
        pollfd waits[2] = {{m_fd, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            ended(std::string("cannot wait for the script: ") + std::strerror(errno));
            return;
        }
        if (waits[1].revents != 0)
            return; // stopped: nobody waits for the end any more
        const ssize_t count = ::read(m_fd, buffer, chunk);
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            ended(std::string("cannot read the script: ") + std::strerror(errno));
            return;
        }
        if (count == 0) {
            // A last line without a line feed still counts: "list\necho" gives "list" and, at the
            // end, "echo".
            if (!pending.empty())
                line(pending);
            ended("");
            return;
        }
        pending.append(buffer, static_cast<size_t>(count));
        // One read may bring several lines and part of another: "a\nb\nc" hands over "a" and "b"
        // and leaves "c" pending.
        for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            line(pending.substr(0, end));
            pending.erase(0, end + 1);
            if (m_onDemand && !WaitForRequest())
                return;
        }
    }
}
