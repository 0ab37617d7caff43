#include "DovrelBase/cpp/Log.h"

#include <cerrno>
#include <mutex>
#include <unistd.h>

namespace {
std::mutex g_consoleMutex;

// One line is one write, so lines of several threads never mix.
void WriteToStandardOutput(const std::string& text) {
    std::lock_guard lock(g_consoleMutex);
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}
} // namespace

CConsoleLogAppender::CConsoleLogAppender(int level, std::string layout)
    : CLogAppender(level, std::move(layout)) {}

bool CConsoleLogAppender::Append(int level, const std::string& message) {
    if (level < m_level)
        return true;
    std::string line;
    FormatLine(level, message, line);
    line += '\n';
    WriteToStandardOutput(line);
    return true;
}

bool CConsoleLogAppender::EndLine() {
    WriteToStandardOutput("\n");
    return true;
}
