// The process's console log output: lines go to standard output in the order they were logged,
// and no logging thread ever waits for a slow reader. A line is written at once when standard
// output can take it without waiting; otherwise it joins a bounded backlog that a writer thread of
// its own works off. When the backlog is full, lines are left out and counted, and a note says how
// many once the reader has caught up (the log files keep every line).
//
// Standard output that is the terminal standard error shows (the progress line and the questions)
// gets no console log: the person there reads the progress line, and the log files keep every
// line. Redirected standard output gets every line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

class ConsoleWriter {
public:
    // Text waiting for the reader, at most.
    static constexpr size_t kMaxBacklogBytes = 1 << 20;

    // The process's writer (never destroyed: loggers may write while the process ends).
    static ConsoleWriter& Get();

    // Writes `text` (one or more whole lines) or queues it; never waits for the reader.
    void Write(const std::string& text);
    // Waits until everything queued has been written, at most `limit`; false when it had not.
    bool Flush(std::chrono::milliseconds limit);
    // From now on writes nothing (a run whose standard output carries something else, the usage).
    void Silence();

    // True when standard output and standard error are one terminal.
    static bool OutputSharesTheTerminal();

private:
    ConsoleWriter() = default;
    bool CanWriteNow(size_t size) const;
    void StartWriterThread();
    void WriteOff();
    static void FlushAtExit();

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<std::string> m_backlog;
    size_t m_backlogBytes = 0;
    size_t m_dropped = 0;
    bool m_writing = false; // the writer thread is writing a line taken from the backlog
    bool m_writerStarted = false;
    bool m_silent = false;
};
