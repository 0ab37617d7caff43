// A logger for tests that keeps every line it is given, with its level.
#pragma once

#include "DovrelBase/cpp/Log.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// Writes into a vector and mutex it shares with RecordingLog, because the appender itself is
// handed over to the CLog by unique_ptr and is out of the test's reach afterwards.
class RecordingAppender : public CLogAppender {
public:
    using Line = std::pair<int, std::string>;

    RecordingAppender(std::shared_ptr<std::vector<Line>> lines, std::shared_ptr<std::mutex> mutex)
        : CLogAppender(0, "%m"), m_lines(std::move(lines)), m_mutex(std::move(mutex)) {}
    bool Append(int level, const std::string& message) override {
        std::lock_guard guard(*m_mutex);
        m_lines->emplace_back(level, message);
        return true;
    }
    bool EndLine() override { return true; }

private:
    std::shared_ptr<std::vector<Line>> m_lines;
    std::shared_ptr<std::mutex> m_mutex;
};

class RecordingLog {
public:
    RecordingLog() : m_log("Test") {
        m_log.AddAppender(std::make_unique<RecordingAppender>(m_lines, m_mutex));
    }

    CLog* get() { return &m_log; }

    // Returns a copy made under the lock, so a caller can walk the lines while other threads go on
    // logging.
    std::vector<RecordingAppender::Line> Lines() const {
        std::lock_guard guard(*m_mutex);
        return *m_lines;
    }
    std::vector<std::string> Messages() const {
        std::vector<std::string> messages;
        // Lines() takes the lock itself. Holding m_mutex here as well would lock a non-recursive
        // mutex twice on one thread.
        for (const auto& line : Lines())
            messages.push_back(line.second);
        return messages;
    }
    void Clear() {
        std::lock_guard guard(*m_mutex);
        m_lines->clear();
    }

private:
    // Held jointly with the appender, so the storage stays valid whichever of the two is destroyed
    // first.
    std::shared_ptr<std::vector<RecordingAppender::Line>> m_lines =
        std::make_shared<std::vector<RecordingAppender::Line>>();
    std::shared_ptr<std::mutex> m_mutex = std::make_shared<std::mutex>();
    CLog m_log;
};
