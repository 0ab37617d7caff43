/*
 * Holds what the appenders share: the level words and the filling of a line layout. The words are
 * padded to seven characters so that the columns after them line up.
 */
#include "DovrelBase/cpp/Log.h"

#include "platform/core/Clock.h"

#include <cstdio>
#include <ctime>

const char* GetLevelWord(int level) {
    switch (level) {
    case kLogDebug:
        return "debug  ";
    case kLogInfo:
        return "info   ";
    case kLogWarn:
        return "warning";
    case kLogError:
        return "error  ";
    case kLogFatal:
        return "fatal  ";
    default:
        return "unknown";
    }
}

CLogAppender::CLogAppender(int level, std::string layout) : m_level(level), m_layout(std::move(layout)) {}

CLogAppender::~CLogAppender() = default;

namespace {
// The fixed 2 is the length of a placeholder such as "%d"; a layout without the placeholder is
// left as it is.
void ReplaceFirst(std::string& text, const char* placeholder, const std::string& value) {
    size_t at = text.find(placeholder);
    if (at != std::string::npos)
        text.replace(at, 2, value);
}
} // namespace

bool CLogAppender::FormatLine(int level, const std::string& message, std::string& line) const {
    std::time_t now = std::chrono::system_clock::to_time_t(platform::GetClock().Now());
    std::tm local{};
    localtime_r(&now, &local);
    char date[32];
    char time[32];
    std::snprintf(date, sizeof date, "%02d%02d%04d", local.tm_mon + 1, local.tm_mday, local.tm_year + 1900);
    std::snprintf(time, sizeof time, "%02d%02d%02d", local.tm_hour, local.tm_min, local.tm_sec);
    line = m_layout;
    ReplaceFirst(line, "%d", date);
    ReplaceFirst(line, "%t", time);
    ReplaceFirst(line, "%e", GetLevelWord(level));
    ReplaceFirst(line, "%s", m_name);
    // The message goes in last, so a "%d" or "%s" inside it stays as written. With the console
    // layout, "ready" at info level on 5 March 2024, 14:07:09 gives "03052024_140709 | info    |
    // ready".
    ReplaceFirst(line, "%m", message);
    return true;
}
