// Test helpers for real network peers on loopback: child processes, free ports, a test
// certificate authority made with the openssl tool, and scoped environment variables (temporary
// folders and files: tools/testsupport).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace nettest {

// A program started with an argument vector (never through a shell); stopped (SIGTERM, then
// SIGKILL) and reaped when the object goes.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // `output`: file that takes stdout and stderr ("" = /dev/null). `workDir`: "" = current.
    bool Start(const std::vector<std::string>& argv, const std::string& output = "",
               const std::string& workDir = "");
    bool IsRunning();
    void Stop();
    // Waits for the program to end; its exit status (-1 when killed or not started).
    int Wait();
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
};

// Runs a program to its end; its exit status.
int Run(const std::vector<std::string>& argv, const std::string& output = "",
        const std::string& workDir = "");

// A TCP port on `address` that nobody listens on now.
int FreeTcpPort(const std::string& address = "127.0.0.1");
// A UDP port on `address` that nobody uses now.
int FreeUdpPort(const std::string& address = "127.0.0.1");
// True once something accepts TCP connections on address:port; false when `peer` (the program that
// is to listen there) ended first, or after testsupport::kWaitGuard.
bool WaitForTcpPort(const std::string& address, int port, ChildProcess* peer = nullptr);
// True once something has bound UDP address:port; false as for WaitForTcpPort.
bool WaitForUdpPort(const std::string& address, int port, ChildProcess* peer = nullptr);

// A test CA and a server certificate signed by it, made with the openssl tool.
struct TestCertificates {
    std::string caFile;   // CA certificate (PEM), to trust through SSL_CERT_FILE
    std::string certFile; // server certificate (PEM)
    std::string keyFile;  // server key (PEM)
    // Makes the files in `dir`; the server certificate names `dnsNames` and `ipAddresses`.
    static std::optional<TestCertificates> Create(const std::string& dir,
                                                  const std::vector<std::string>& dnsNames,
                                                  const std::vector<std::string>& ipAddresses,
                                                  const std::string& prefix = "server");
};

// Sets an environment variable for the scope and restores the old value after.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

// True when the program is found on PATH.
bool HaveProgram(const std::string& name);

} // namespace nettest
