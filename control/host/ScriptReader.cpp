#include "control/host/ScriptReader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

ScriptReader::~ScriptReader() {
    Stop();
}

bool ScriptReader::Start(const std::string& path, LineHandler line, EndHandler ended, std::string& error) {
    if (path == "-") {
        m_fd = STDIN_FILENO;
    } else {
        m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (m_fd < 0) {
            error = "cannot read the script " + path + ": " + std::strerror(errno);
            return false;
        }
        m_ownsFd = true;
    }
    if (::pipe2(m_stopPipe, O_CLOEXEC) != 0) {
        error = std::string("cannot make a pipe: ") + std::strerror(errno);
        return false;
    }
    m_thread = std::thread(&ScriptReader::Read, this, std::move(line), std::move(ended));
    return true;
}

void ScriptReader::Stop() {
    if (m_thread.joinable()) {
        const char stop = 's';
        while (::write(m_stopPipe[1], &stop, 1) < 0 && errno == EINTR) {
        }
        m_thread.join();
    }
    for (int& fd : m_stopPipe) {
        if (fd >= 0)
            ::close(fd);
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
        const ssize_t count = ::read(m_fd, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            ended(std::string("cannot read the script: ") + std::strerror(errno));
            return;
        }
        if (count == 0) {
            if (!pending.empty())
                line(pending);
            ended("");
            return;
        }
        pending.append(buffer, static_cast<size_t>(count));
        for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            line(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }
}
