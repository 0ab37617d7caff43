/*
 * Formats log messages at or above the appender's level and passes each to the process's
 * ConsoleWriter in a single write, newline included.
 */
#include "DovrelBase/cpp/ConsoleWriter.h"
#include "DovrelBase/cpp/Log.h"

CConsoleLogAppender::CConsoleLogAppender(int level, std::string layout)
    : CLogAppender(level, std::move(layout)) {}

bool CConsoleLogAppender::Append(int level, const std::string& message) {
    // A message below the level is skipped and still reported as success.
    if (level < m_level)
        return true;
    std::string line;
    FormatLine(level, message, line);
    line += '\n';
    ConsoleWriter::Get().Write(line);
    return true;
}

bool CConsoleLogAppender::EndLine() {
    ConsoleWriter::Get().Write("\n");
    return true;
}
