#include "DovrelBase/cpp/Log.h"

#include "DovrelBase/cpp/StringFormat.h"

#include "platform/core/SystemPaths.h"

#include <algorithm>
#include <cctype>

namespace {
// The name of a logger constructed without one: the logging module's own source.
constexpr const char* kLogModuleName = "../../win32-common/DovrelBase/cpp/Log.cpp";
} // namespace

CLog::CLog(const std::string& name) : m_name(name.empty() ? std::string(kLogModuleName) : name) {}

CLog::~CLog() = default;

void CLog::Delete(CLog* log) {
    delete log;
}

void CLog::AddAppender(std::unique_ptr<CLogAppender> appender) {
    if (appender)
        m_appenders.push_back(std::move(appender));
}

void CLog::AddAppender(CLogAppender* appender) {
    AddAppender(std::unique_ptr<CLogAppender>(appender));
}

bool CLog::LogMessage(int level, const std::string& message) {
    try {
        for (const auto& appender : m_appenders)
            if (!appender->Append(level, message))
                return false;
    } catch (...) {
        // Logging never fails its caller.
    }
    return true;
}

void LogTo(CLog* log, int level, const std::string& message) {
    if (log)
        log->LogMessage(level, message);
}

std::string GetLoggerName(const std::string& category) {
    return StringFormat("%s:-%u", category.c_str(), platform::CurrentThreadId());
}

CLog* GetLogger(const std::string& category) {
    return CreateLogger(category, GetLoggerName(category), kLogInfo);
}

CLog* GetLoggerForLevelName(const std::string& category) {
    return CreateLogger(category, GetLoggerName(category), ParseLogLevel("INFO"));
}

CLog* CreateLogger(const std::string& category, const std::string& name, int level) {
    auto console = std::make_unique<CConsoleLogAppender>(level, ConsoleLogLayout);
    auto file =
        std::make_unique<CFileLogAppender>(level, StringFormat("%s.log", category.c_str()), FileLogLayout);
    auto log = std::make_unique<CLog>(name);
    console->SetName(log->GetName());
    file->SetName(log->GetName());
    log->AddAppender(std::move(console));
    log->AddAppender(std::move(file));
    return log.release();
}

int ParseLogLevel(const std::string& levelName) {
    std::string lower = levelName;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "debug")
        return kLogDebug;
    if (lower == "info")
        return kLogInfo;
    if (lower == "warn")
        return kLogWarn;
    if (lower == "error")
        return kLogError;
    if (lower == "fatal")
        return kLogFatal;
    return kLogInfo;
}

std::string GetDefaultLogLayout() {
    return ConsoleLogLayout;
}
