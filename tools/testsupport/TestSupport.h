// What tests across the tree share: temporary folders removed with the object, tool runs without a
// shell, free loopback ports and addresses, and DCMTK's storescp as a peer on one of them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace platform {
class Process;
}

namespace testsupport {

// A fresh folder "perovex-LABEL-XXXXXX" (made by mkdtemp, 0700) under the temporary folder,
// removed with everything in it when the object goes.
class TempFolder {
public:
    explicit TempFolder(const std::string& label = "test");
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// The whole content of a file ("" when it cannot be read).
std::string ReadText(const std::string& path);

// Writes `text` as the whole file, making its folder first.
void WriteText(const std::string& path, const std::string& text);

// True when something (a file, a folder, a link) has that name.
bool FileExists(const std::string& path);

// How long a test waits for a peer, a child or another thread to reach a state before it gives
// up: a guard against hanging only, never a limit a slow or busy machine comes near.
inline constexpr std::chrono::minutes kWaitGuard{5};

// Polls `condition` (real time, a few milliseconds apart) until it holds; false only when it
// still does not after `guard`.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds guard = kWaitGuard);

// Runs `release` when the object goes, on every path out of its scope. Declared after the threads
// (std::jthread) of a test, it ends whatever wait they may still be in (a stop, a close, a held
// reply let go) before they are joined, so a failed assertion ends the test at once.
class OnExit {
public:
    explicit OnExit(std::function<void()> release) : m_release(std::move(release)) {}
    ~OnExit() {
        if (m_release)
            m_release();
    }
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;

private:
    std::function<void()> m_release;
};

// Runs a program without a shell to its end; its standard output. `exitCode` takes the exit code.
std::string RunTool(const std::vector<std::string>& arguments, int* exitCode = nullptr);
// Runs a command line through /bin/sh to its end; its standard output.
std::string RunShell(const std::string& command);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();
// True when something accepts TCP connections on 127.0.0.1:port now.
bool CanConnect(int port);

// A loopback address 127.0.0.N (N from 2 to 254: the addresses the reference server's test
// certificate names) of this process's own, for a peer on a fixed port (the agent speaks HTTPS to
// port 443 only). While the object lives no other process that takes its addresses here (another
// test, another copy of the suite, a reference server) gets the same address: each holds the
// claim "perovex-loopback-127.0.0.N", an abstract local socket, which goes with the process.
// TCP `port` of the address is bound when it is chosen and stays bound, without listening (a
// connection is refused at once), until ReleasePort() lets a peer the test starts listen there.
class LoopbackAddress {
public:
    explicit LoopbackAddress(int port = 443);
    ~LoopbackAddress();
    LoopbackAddress(const LoopbackAddress&) = delete;
    LoopbackAddress& operator=(const LoopbackAddress&) = delete;

    // "127.0.0.N" ("" when no address could be had).
    const std::string& str() const { return m_address; }
    bool ok() const { return !m_address.empty(); }
    void ReleasePort();

private:
    std::string m_address;
    int m_claim = -1;
    int m_bound = -1;
};

// DCMTK's storescp on a free loopback port, stopped with the object.
class StoreScp {
public:
    StoreScp();
    ~StoreScp();
    StoreScp(const StoreScp&) = delete;
    StoreScp& operator=(const StoreScp&) = delete;

    // Starts "storescp OPTIONS... PORT" and waits until it listens (another port when the one
    // chosen was taken meanwhile). `logFile` takes its output ("" for none).
    bool Start(const std::vector<std::string>& options, const std::string& logFile = "");
    // Signals the peer to end and waits for it.
    void Stop();
    int port() const { return m_port; }

private:
    std::unique_ptr<platform::Process> m_process;
    int m_port = 0;
};

} // namespace testsupport
