// Reads the host's script on a thread of its own, line by line, so that the thread that owns the
// control goes on handling window messages while the next line has not come yet (a script on a
// terminal, a pipe or a FIFO). Each line, and the script's end, is handed to a callback on the
// reading thread.
#pragma once

#include "DovrelBase/cpp/Outcome.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class ScriptReader {
public:
    // `line(text)` for each line (without its line end), then `ended(error)` once: empty at the
    // script's end, else why it could not be read.
    using LineHandler = std::function<void(const std::string&)>;
    using EndHandler = std::function<void(const std::string&)>;

    ScriptReader() = default;
    // Stops the reading.
    ~ScriptReader();
    ScriptReader(const ScriptReader&) = delete;
    ScriptReader& operator=(const ScriptReader&) = delete;

    // Starts reading `path` ("-": standard input); a failure saying why when it cannot be
    // opened. A script typed on the terminal shares it with the prompts of message boxes: it is
    // read only on demand (see Request), a line at a time.
    Outcome Start(const std::string& path, LineHandler line, EndHandler ended);
    // Asks for the next line (on demand only; otherwise lines are read as they come). It is
    // taken only while the reader waits for one; ask again while the line has not come.
    void Request();
    // Stops reading (a read that waits for input ends at once) and waits for the thread.
    void Stop();

private:
    void Read(LineHandler line, EndHandler ended);
    // On demand: waits for a request (or the stop); false when stopped.
    bool WaitForRequest();

    int m_fd = -1;
    bool m_ownsFd = false;
    int m_stopPipe[2] = {-1, -1};
    bool m_onDemand = false;
    std::mutex m_mutex;
    std::condition_variable m_requested;
    bool m_request = false;
    bool m_waiting = false;
    bool m_stopping = false;
    std::thread m_thread;
};
