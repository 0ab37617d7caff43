/*
 * Puts a pseudo-terminal in place of standard output and standard error and relays what arrives
 * there to the real terminal. Bytes from programs come through the master side to
 * CopyAvailableLocked, while std::cout and std::cerr go through OwnLines buffers to WriteOwn. Both
 * paths write under m_mutex and note in m_lineOpen and m_ownLineOpen how the last write ended,
 * which tells WriteOwn whether a line break is due. The copying thread sleeps in CopyLoop until
 * the master has data or a byte comes through the wake-up pipe.
 */
#include "control/host/SharedTerminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace {

// The write end of the copying thread's wake-up pipe, for the window-size signal's handler.
std::atomic<int> g_wakeOnResize{-1};

// A signal handler may do very little, so this one only loads an atomic and calls write; the
// resizing is left to CopyLoop. The pipe is non-blocking, so a full one drops the byte instead of
// stalling the interrupted thread.
void OnWindowSize(int) {
    const int fd = g_wakeOnResize.load();
    if (fd >= 0) {
        const char wake = 'w';
        [[maybe_unused]] const ssize_t written = ::write(fd, &wake, 1);
    }
}

// True when standard output and standard error are one terminal.
bool OutputAndErrorShareATerminal() {
    if (!::isatty(STDOUT_FILENO) || !::isatty(STDERR_FILENO))
        return false;
    struct stat out {};
    struct stat err {};
    // st_rdev names the terminal device itself, so two different terminals compare unequal
    // although both pass isatty.
    return ::fstat(STDOUT_FILENO, &out) == 0 && ::fstat(STDERR_FILENO, &err) == 0 &&
           out.st_rdev == err.st_rdev;
}

// A new pseudo-terminal: its master side (non-blocking) and its other side, set as the terminal
// `like` is but passing every byte on unchanged; {-1, -1} when none can be had.
std::pair<int, int> OpenPseudoTerminal(int like) {
    // O_NOCTTY keeps this from becoming the process's controlling terminal; O_NONBLOCK lets
    // CopyAvailableLocked read until nothing is left instead of waiting.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (master < 0)
        return {-1, -1};
    char name[128];
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0) {
        ::close(master);
        return {-1, -1};
    }
    const int other = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (other < 0) {
        ::close(master);
        return {-1, -1};
    }
    termios settings{};
    if (::tcgetattr(like, &settings) == 0) {
        settings.c_oflag &= ~static_cast<tcflag_t>(OPOST); // the real terminal turns line feeds
        ::tcsetattr(other, TCSANOW, &settings);
    }
    winsize size{};
    if (::ioctl(like, TIOCGWINSZ, &size) == 0)
        ::ioctl(master, TIOCSWINSZ, &size);
    return {master, other};
}

// write may take only a part, so the loop goes on behind it: of 10 bytes with 4 taken, the other 6
// are tried next.
void WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return; // the terminal is gone: nothing to show it on
        data += written;
        size -= static_cast<size_t>(written);
    }
}

} // namespace

// A stream buffer whose text goes to WriteOwn, a line at a time (or when flushed).
class SharedTerminal::OwnLines : public std::streambuf {
public:
    explicit OwnLines(SharedTerminal& owner) : m_owner(owner) {}
    ~OwnLines() override { sync(); }

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        m_pending += traits_type::to_char_type(c);
        if (c == '\n')
            sync();
        return c;
    }
    std::streamsize xsputn(const char* text, std::streamsize count) override {
        m_pending.append(text, static_cast<size_t>(count));
        // A line feed anywhere sends all of m_pending, so "a\nb" goes out at once together with
        // its unfinished "b".
        if (m_pending.find('\n') != std::string::npos)
            sync();
        return count;
    }
    int sync() override {
        if (!m_pending.empty())
            m_owner.WriteOwn(m_pending);
        m_pending.clear();
        return 0;
    }

private:
    SharedTerminal& m_owner;
    std::string m_pending;
};

std::unique_ptr<SharedTerminal> SharedTerminal::Start() {
    if (!OutputAndErrorShareATerminal())
        return nullptr;
    const auto [master, other] = OpenPseudoTerminal(STDERR_FILENO);
    if (master < 0)
        return nullptr;
    // Copied before dup2 replaces descriptor 2. The 3 is the lowest number allowed, which keeps
    // the copy off the standard descriptors.
    const int terminal = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    int wake[2] = {-1, -1};
    if (terminal < 0 || ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        if (terminal >= 0)
            ::close(terminal);
        ::close(master);
        ::close(other);
        return nullptr;
    }
    std::unique_ptr<SharedTerminal> shared(new SharedTerminal(terminal, master, wake[0], wake[1]));
    // Flushed while descriptors 1 and 2 still lead to the real terminal, so that earlier text
    // appears before anything relayed.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    shared->m_savedOut = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    shared->m_savedErr = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    ::dup2(other, STDOUT_FILENO);
    ::dup2(other, STDERR_FILENO);
    ::close(other);
    shared->m_outBuffer = std::make_unique<OwnLines>(*shared);
    shared->m_errBuffer = std::make_unique<OwnLines>(*shared);
    shared->m_coutBefore = std::cout.rdbuf(shared->m_outBuffer.get());
    shared->m_cerrBefore = std::cerr.rdbuf(shared->m_errBuffer.get());
    g_wakeOnResize = wake[1];
    std::signal(SIGWINCH, OnWindowSize);
    shared->m_thread = std::thread([raw = shared.get()] { raw->CopyLoop(); });
    return shared;
}

SharedTerminal::SharedTerminal(int terminal, int master, int wakeRead, int wakeWrite)
    : m_terminal(terminal), m_master(master), m_wakeRead(wakeRead), m_wakeWrite(wakeWrite) {}

SharedTerminal::~SharedTerminal() {
    // The OwnLines buffers are still installed here, so an unfinished line of the host goes out
    // through WriteOwn.
    std::cout.flush();
    std::cerr.flush();
    std::cout.rdbuf(m_coutBefore);
    std::cerr.rdbuf(m_cerrBefore);
    std::fflush(nullptr);
    std::signal(SIGWINCH, SIG_DFL);
    g_wakeOnResize = -1;
    if (m_savedOut >= 0)
        ::dup2(m_savedOut, STDOUT_FILENO);
    if (m_savedErr >= 0)
        ::dup2(m_savedErr, STDERR_FILENO);
    // Sent after the fflush above, so CopyLoop's last copy takes along what the C streams still
    // held.
    const char stop = 's';
    WriteAll(m_wakeWrite, &stop, 1);
    if (m_thread.joinable())
        m_thread.join();
    // Destroying a buffer syncs it and may call WriteOwn, so this comes before the descriptors are
    // closed.
    m_outBuffer.reset();
    m_errBuffer.reset();
    for (const int fd : {m_savedOut, m_savedErr, m_master, m_wakeRead, m_wakeWrite, m_terminal})
        if (fd >= 0)
            ::close(fd);
}

void SharedTerminal::WriteOwn(const std::string& text) {
    if (text.empty())
        return;
    std::lock_guard guard(m_mutex);
    CopyAvailableLocked(); // what the programs wrote before comes first
    // After a program's "\r50%" the open line is not the host's, so a line feed goes out first.
    // After the host's own "ab" both flags are true, and a following "c" continues that line.
    if (m_lineOpen && !m_ownLineOpen)
        WriteAll(m_terminal, "\n", 1);
    const std::string written = m_encoding.Encode(text);
    WriteAll(m_terminal, written.data(), written.size());
    m_lineOpen = text.back() != '\n';
    m_ownLineOpen = m_lineOpen;
}

void SharedTerminal::WriteLocked(const std::string& bytes) {
    if (bytes.empty())
        return;
    WriteAll(m_terminal, bytes.data(), bytes.size());
    m_lineOpen = bytes.back() != '\n';
    m_ownLineOpen = false;
}

void SharedTerminal::CopyAvailableLocked() {
    if (m_master < 0)
        return;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(m_master, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return; // nothing more now (EAGAIN), or no program holds the other side (EIO)
        WriteLocked(std::string(buffer, static_cast<size_t>(got)));
    }
}

void SharedTerminal::CopyWindowSize() {
    winsize size{};
    if (::ioctl(m_terminal, TIOCGWINSZ, &size) == 0)
        ::ioctl(m_master, TIOCSWINSZ, &size);
}

void SharedTerminal::CopyLoop() {
    // The host's signals are handled on its other threads.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    bool programsWrite = true;
    for (;;) {
        pollfd watched[2] = {{m_wakeRead, POLLIN, 0}, {m_master, POLLIN, 0}};
        // After a hang-up poll would report the master again at once, so only the wake-up pipe is
        // watched from then on and the loop does not spin.
        if (::poll(watched, programsWrite ? 2 : 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (watched[0].revents & POLLIN) {
            char wake[16];
            const ssize_t got = ::read(m_wakeRead, wake, sizeof wake);
            // One read can bring several wake-ups, taken in order: "ws" copies the window size,
            // then drains the master a last time and ends the thread.
            for (ssize_t index = 0; index < got; ++index) {
                if (wake[index] == 'w') {
                    CopyWindowSize();
                } else {
                    std::lock_guard guard(m_mutex);
                    CopyAvailableLocked();
                    return;
                }
            }
        }
        if (programsWrite && watched[1].revents != 0) {
            std::lock_guard guard(m_mutex);
            CopyAvailableLocked();
            // Hung up: no program holds the other side any more.
            programsWrite = (watched[1].revents & (POLLHUP | POLLERR)) == 0;
        }
    }
}
