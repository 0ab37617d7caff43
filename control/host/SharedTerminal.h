// The terminal that the host shares with the programs the control starts (the agent). The agent
// redraws its progress line there with "\r" and leaves it open; a line of the host written then
// would be appended to it. So while the host runs, its standard output and standard error are a
// pseudo-terminal of its own, which the programs it starts inherit and which a thread copies to
// the real terminal. Every byte reaching the terminal passes here, so the host knows whether the
// terminal's last line is open, and its own lines start on a line of their own.
#pragma once

#include "platform/ui/TerminalEncoding.h"

#include <memory>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>

class SharedTerminal {
public:
    // Only when standard output and standard error are one terminal; null otherwise, or when no
    // pseudo-terminal can be had (then nothing changes). While it lives, std::cout and std::cerr
    // write the host's own lines through WriteOwn.
    static std::unique_ptr<SharedTerminal> Start();
    // Copies what the programs wrote so far, then gives the host its terminal back.
    ~SharedTerminal();
    SharedTerminal(const SharedTerminal&) = delete;
    SharedTerminal& operator=(const SharedTerminal&) = delete;

    // Writes `text` to the terminal, in the encoding of its locale, after a line break when the
    // last line there is open and not the host's own. (The programs write in it themselves.)
    void WriteOwn(const std::string& text);

private:
    SharedTerminal(int terminal, int master, int wakeRead, int wakeWrite);
    void CopyLoop();
    // Copies what the pseudo-terminal holds now (m_mutex held).
    void CopyAvailableLocked();
    void WriteLocked(const std::string& bytes);
    void CopyWindowSize();

    class OwnLines;

    int m_terminal; // the real terminal (a copy of the host's standard error before)
    int m_master;   // the pseudo-terminal's side the host reads
    int m_wakeRead; // wakes the copying thread: 'w' the window changed size, 's' stop
    int m_wakeWrite;
    int m_savedOut = -1;
    int m_savedErr = -1;
    std::mutex m_mutex;
    platform::TerminalEncoding m_encoding = platform::TerminalEncoding::OfEnvironment();
    bool m_lineOpen = false;    // the last byte written to the terminal was no line feed
    bool m_ownLineOpen = false; // ... and it was the host's own
    std::unique_ptr<OwnLines> m_outBuffer;
    std::unique_ptr<OwnLines> m_errBuffer;
    std::streambuf* m_coutBefore = nullptr;
    std::streambuf* m_cerrBefore = nullptr;
    std::thread m_thread;
};
