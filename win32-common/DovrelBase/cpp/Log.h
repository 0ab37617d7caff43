// Loggers, their appenders (console and rotating file), line layouts and log categories.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

// Level numbers. A line whose level is below an appender's threshold is dropped.
inline constexpr int kLogDebug = 100;
inline constexpr int kLogInfo = 200;
inline constexpr int kLogWarn = 300;
inline constexpr int kLogError = 400;
inline constexpr int kLogFatal = 500;

// The two line templates: %d date, %t time, %s logger name, %e level word, %m message.
inline constexpr const char* ConsoleLogLayout = "%d_%t | %e | %m";
inline constexpr const char* FileLogLayout = "%d_%t | %s | %e | %m";

// The seven-character word of a level ("debug  ", "info   ", "warning", "error  ", "fatal  ",
// "unknown" for any other number).
const char* GetLevelWord(int level);

// Abstract sink: a threshold, a line layout and the owning logger's name.
class CLogAppender {
public:
    CLogAppender(int level, std::string layout);
    virtual ~CLogAppender();
    CLogAppender(const CLogAppender&) = delete;
    CLogAppender& operator=(const CLogAppender&) = delete;

    // Writes one message; false when the sink cannot write at all.
    virtual bool Append(int level, const std::string& message) = 0;
    // Writes a bare line end.
    virtual bool EndLine() = 0;

    // Fills the layout for one message (current time of platform::GetClock(), local zone).
    bool FormatLine(int level, const std::string& message, std::string& line) const;

    int GetLevel() const { return m_level; }
    void SetLevel(int level) { m_level = level; }
    const std::string& GetLayout() const { return m_layout; }
    const std::string& GetName() const { return m_name; }
    void SetName(const std::string& name) { m_name = name; }

protected:
    int m_level;
    std::string m_layout;
    std::string m_name = "unknown";
};

// Writes accepted lines to the process's standard output; one line is one write.
class CConsoleLogAppender : public CLogAppender {
public:
    CConsoleLogAppender(int level, std::string layout);
    bool Append(int level, const std::string& message) override;
    bool EndLine() override;
};

// Writes accepted lines to "<base>.0.log" in the temporary folder and rotates by size
// ("<base>.1.log" .. "<base>.<LogFileCount-1>.log", higher numbers older).
// Every line is one append-mode write, so lines of several loggers or processes never mix.
// A rotation is made under an exclusive lock on the current file, renames before anything is
// emptied, and every appender notices that its file was renamed away and reopens the new one.
class CFileLogAppender : public CLogAppender {
public:
    // baseFileName: the category formatted with "%s.log".
    CFileLogAppender(int level, std::string baseFileName, std::string layout);
    ~CFileLogAppender() override;

    bool Append(int level, const std::string& message) override;
    bool EndLine() override;

    // The temporary folder followed by the file name.
    static std::string GetTempFilePath(const std::string& fileName);
    // Opens the file (in the temporary folder) for appending; false when already open.
    bool Open(const std::string& fileName);
    // Closes the file; false when it was not open.
    bool Close();
    // Rotates the current file when it is larger than the maximum size; runs at most once per
    // 300 seconds of platform::GetClock() time.
    void CheckRotation();

    const std::string& GetBaseFileName() const { return m_baseFileName; }
    std::string GetCurrentFileName() const; // "<base>.0.log"
    int GetFileCount() const { return m_fileCount; }
    uint32_t GetMaxSize() const { return m_maxSize; }

private:
    struct State;
    bool WriteLocked(const std::string& text);
    void CheckRotationLocked();
    bool OpenLocked(const std::string& fileName);
    bool CloseLocked();
    void ReopenIfMovedLocked();

    std::string m_baseFileName;
    std::unique_ptr<State> m_state;
    bool m_open = false;
    int64_t m_lastRotationCheck = 0; // seconds
    int m_fileCount = 4;
    uint32_t m_maxSize = 25000000;
};

// A logger: an ordered list of appenders it owns.
class CLog {
public:
    // An empty name gives the logging module's own name.
    explicit CLog(const std::string& name);
    ~CLog();
    CLog(const CLog&) = delete;
    CLog& operator=(const CLog&) = delete;

    // Destroys and frees a logger made by GetLogger/CreateLogger (null is fine).
    static void Delete(CLog* log);

    // Takes ownership; appenders receive lines in the order added.
    void AddAppender(std::unique_ptr<CLogAppender> appender);
    void AddAppender(CLogAppender* appender);

    // Hands the message to every appender in order; false at the first that fails.
    // Never throws.
    bool LogMessage(int level, const std::string& message);
    // True when some appender writes lines of `level`.
    bool Accepts(int level) const;

    const std::string& GetName() const { return m_name; }
    const std::vector<std::unique_ptr<CLogAppender>>& GetAppenders() const { return m_appenders; }

private:
    std::vector<std::unique_ptr<CLogAppender>> m_appenders;
    std::string m_name;
};

// Logs through `log` when it is not null.
void LogTo(CLog* log, int level, const std::string& message);

// The same for a line on a path taken per item: `message()` makes the text only when some
// appender of `log` writes that level.
template <typename MakeMessage> void LogLazily(CLog* log, int level, MakeMessage&& message) {
    if (log && log->Accepts(level))
        log->LogMessage(level, message());
}

// Texts that never reach a log in clear (a download's transfer code, an access code): from the
// call on, every line any logger of the process writes has each of them replaced by "****". A
// text shorter than kMinLogSecretLength is no secret worth garbling every line for and is ignored.
inline constexpr size_t kMinLogSecretLength = 4;
void AddLogSecret(const std::string& secret);
// Forgets them all (tests).
void ForgetLogSecrets();
// `text` with every such secret replaced by "****", as the logs show it (for texts shown on the
// screen).
std::string MaskLogSecrets(const std::string& text);

// A new logger "<category>:-<thread id>" at info level; the caller owns it.
CLog* GetLogger(const std::string& category);
// The same (level of ParseLogLevel("INFO")).
CLog* GetLoggerForLevelName(const std::string& category);
// A console appender and a file appender ("<category>.log") at `level`, named `name`.
CLog* CreateLogger(const std::string& category, const std::string& name, int level);
// The name GetLogger gives a logger of `category` made on the calling thread.
std::string GetLoggerName(const std::string& category);
// "debug" 100, "info" 200, "warn" 300, "error" 400, "fatal" 500 (any case); else 200.
int ParseLogLevel(const std::string& levelName);
// "%d_%t | %e | %m"
std::string GetDefaultLogLayout();
// The categories whose log files the log bundle collects.
void GetLogCategories(std::set<std::string>& categories);
// The same in their fixed order.
const std::vector<std::string>& GetLogCategoryList();
