// Shared pieces of the base library's tests: a private temporary and registry folder per test,
// and an appender that keeps lines in memory.
#pragma once

#include "DovrelBase/cpp/Log.h"
#include "tools/testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace basetest {

using testsupport::ReadText;

// Keeps "<level word> | <message>" of every line at or above its threshold.
class MemoryAppender : public CLogAppender {
public:
    explicit MemoryAppender(int level = kLogDebug) : CLogAppender(level, "%e | %m") {}
    bool Append(int level, const std::string& message) override {
        if (level < m_level)
            return true;
        std::string line;
        FormatLine(level, message, line);
        std::lock_guard lock(m_mutex);
        m_lines.push_back(line);
        return true;
    }
    bool EndLine() override { return true; }
    std::vector<std::string> Lines() {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    bool Contains(const std::string& text) {
        for (const std::string& line : Lines())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// Keeps every message as it was logged, without level or time, in a list the test owns.
class MessageAppender : public CLogAppender {
public:
    explicit MessageAppender(std::vector<std::string>& lines, int level = kLogDebug)
        : CLogAppender(level, "%m"), m_lines(lines) {}
    bool Append(int, const std::string& message) override {
        m_lines.push_back(message);
        return true;
    }
    bool EndLine() override { return true; }

private:
    std::vector<std::string>& m_lines;
};

// A logger writing only to memory; `appender` stays owned by the logger.
inline std::unique_ptr<CLog> MakeMemoryLog(MemoryAppender*& appender, int level = kLogDebug) {
    auto log = std::make_unique<CLog>("test");
    appender = new MemoryAppender(level);
    log->AddAppender(appender);
    return log;
}

// TMPDIR and PEROVEX_REGISTRY_DIR point into a fresh folder for the test.
class TempFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* previous = std::getenv("TMPDIR");
        m_previousTmpDir = previous ? std::optional<std::string>(previous) : std::nullopt;
        m_folder.emplace("base");
        m_root = m_folder->path();
        m_temp = m_root + "/tmp";
        m_registry = m_root + "/registry";
        std::filesystem::create_directories(m_temp);
        std::filesystem::create_directories(m_registry);
        ::setenv("TMPDIR", m_temp.c_str(), 1);
        ::setenv("PEROVEX_REGISTRY_DIR", m_registry.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("PEROVEX_REGISTRY_DIR");
        if (m_previousTmpDir)
            ::setenv("TMPDIR", m_previousTmpDir->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        m_folder.reset();
    }

    std::string TempFile(const std::string& name) const { return m_temp + "/" + name; }

    static std::vector<std::string> ReadLines(const std::string& path) {
        std::ifstream in(path);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    std::optional<std::string> m_previousTmpDir;
    std::optional<testsupport::TempFolder> m_folder;
    std::string m_root;
    std::string m_temp;
    std::string m_registry;
};

} // namespace basetest
