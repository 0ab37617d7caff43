/*
 * Builds loggers and passes each message through a fixed path: level check, masking of secrets,
 * making control characters visible, then the appenders in turn. The list of secrets is shared by
 * all loggers of the process and has its own lock. A logger's appender list has no lock, so
 * CreateLogger fills it before handing the logger out.
 */
#include "DovrelBase/cpp/Log.h"

#include "DovrelBase/cpp/StringFormat.h"

#include "platform/core/SystemPaths.h"
#include "platform/core/Utf8Text.h"

#include <algorithm>
#include <cctype>
#include <mutex>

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

namespace {

std::mutex g_secretsLock;
std::vector<std::string> g_secrets; // guarded by g_secretsLock

// The message with every secret of the process replaced by "****".
std::string WithoutSecrets(const std::string& message) {
    // Held for the whole replacement, because another thread may add or clear secrets while the
    // loop walks the list.
    std::lock_guard guard(g_secretsLock);
    if (g_secrets.empty())
        return message;
    std::string text = message;
    // The search resumes after the four asterisks, so replaced text is not scanned again. With the
    // secret "abcd1234", "x=abcd1234;" matches at 2, becomes "x=****;" and the search goes on at
    // 6.
    for (const std::string& secret : g_secrets)
        for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 4))
            text.replace(at, secret.size(), "****");
    return text;
}

} // namespace

void AddLogSecret(const std::string& secret) {
    // This also keeps the empty string out of the list; it would match at every position and the
    // replacement loop would not end.
    if (secret.size() < kMinLogSecretLength)
        return;
    std::lock_guard guard(g_secretsLock);
    if (std::find(g_secrets.begin(), g_secrets.end(), secret) == g_secrets.end())
        g_secrets.push_back(secret);
}

std::string MaskLogSecrets(const std::string& text) {
    return WithoutSecrets(text);
}

void ForgetLogSecrets() {
    std::lock_guard guard(g_secretsLock);
    g_secrets.clear();
}

// False for a logger without appenders, so LogMessage then returns true at once.
bool CLog::Accepts(int level) const {
    return std::any_of(m_appenders.begin(), m_appenders.end(),
                       [level](const auto& appender) { return level >= appender->GetLevel(); });
}

bool CLog::LogMessage(int level, const std::string& message) {
    if (!Accepts(level))
        return true; // no appender writes it: nothing to mask or show
    // Secrets are masked on the raw message first, since a secret holding a control character
    // would no longer match once that character is rewritten. One accepting appender is enough to
    // get here, so an appender with a higher threshold has to drop the line itself, as the file
    // appender does.
    try {
        // A value from outside (a file's name, a DICOM value, a server's reply) never drives the
        // terminal the console log is read on: its control characters are shown, not written.
        const std::string text = platform::VisibleText(WithoutSecrets(message));
        for (const auto& appender : m_appenders)
            if (!appender->Append(level, text))
                return false;
    } catch (...) {
        // Logging never fails its caller.
    }
    // Reached after an exception too, so true does not prove that the line was written.
    return true;
}

void LogTo(CLog* log, int level, const std::string& message) {
    if (log)
        log->LogMessage(level, message);
}

// Category "Agent" on thread 42 gives "Agent:-42".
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
    // The base name already ends in ".log" and the file appender adds its own suffix, so category
    // "Agent" is written to "Agent.log.0.log". Constructing the appender opens that file.
    auto file =
        std::make_unique<CFileLogAppender>(level, StringFormat("%s.log", category.c_str()), FileLogLayout);
    auto log = std::make_unique<CLog>(name);
    console->SetName(log->GetName());
    file->SetName(log->GetName());
    // The console comes first, so a console append that returns false keeps the line from the file
    // as well.
    log->AddAppender(std::move(console));
    log->AddAppender(std::move(file));
    return log.release();
}

int ParseLogLevel(const std::string& levelName) {
    std::string lower = levelName;
    // The unsigned char parameter matters: std::tolower is undefined for negative values other
    // than EOF, which a plain char can hold for non-ASCII bytes.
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
    // Only the exact words count: "WARN" gives 300, but "warning" ends here with 200.
    return kLogInfo;
}

std::string GetDefaultLogLayout() {
    return ConsoleLogLayout;
}
