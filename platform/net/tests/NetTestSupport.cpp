/*
 * Runs real programs as peers for network tests and sets up the ports, certificates and
 * environment variables they need. A test picks a port, starts a server on it with ChildProcess
 * and waits with a WaitFor function until it is reachable; passing the child lets its early death
 * end the wait. In a ChildProcess, m_pid is positive only while a child has not been reaped, and
 * reaping sets it to -1. TestCertificates::Create drives openssl through Run, and ScopedEnv can
 * then point SSL_CERT_FILE at the new CA.
 */
#include "platform/net/tests/NetTestSupport.h"

#include "platform/core/SystemPaths.h"
#include "tools/testsupport/TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace nettest {

ChildProcess::~ChildProcess() {
    Stop();
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::string& output,
                         const std::string& workDir) {
    if (argv.empty())
        return false;
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child carries out these actions in the order added: the output file opens before the
    // change of directory, so a relative `output` is resolved against the parent's directory.
    // Append mode lets several runs share one log, as in TestCertificates::Create.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const char* out = output.empty() ? "/dev/null" : output.c_str();
    posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (!workDir.empty())
        posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Group 0 makes the child the leader of a new group whose id is its own pid. Stop relies on
    // that to reach the processes the child forks without signalling the test itself.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    int r = ::posix_spawnp(&m_pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (r != 0) {
        m_pid = -1;
        return false;
    }
    return true;
}

bool ChildProcess::IsRunning() {
    if (m_pid <= 0)
        return false;
    int status = 0;
    pid_t r = ::waitpid(m_pid, &status, WNOHANG);
    // Reaping discards the exit status here, so a later Wait returns -1.
    if (r == m_pid) {
        m_pid = -1;
        return false;
    }
    return true;
}

void ChildProcess::Stop() {
    // Without this guard, kill with pid -1 would signal every process the user may signal, and 0
    // the caller's own group.
    if (m_pid <= 0)
        return;
    ::kill(-m_pid, SIGTERM); // the whole process group the child leads
    ::kill(m_pid, SIGTERM);
    // Up to 100 polls 20 ms apart give the child about two seconds to end by itself before
    // SIGKILL.
    for (int i = 0; i < 100; ++i) {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(-m_pid, SIGKILL);
    ::kill(m_pid, SIGKILL);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
}

int ChildProcess::Wait() {
    if (m_pid <= 0)
        return -1;
    int status = 0;
    if (::waitpid(m_pid, &status, 0) != m_pid)
        return -1;
    m_pid = -1;
    // Exit codes are 0 to 255, so -1 cannot be mistaken for one; it stands for death by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Run(const std::vector<std::string>& argv, const std::string& output, const std::string& workDir) {
    ChildProcess child;
    if (!child.Start(argv, output, workDir))
        return -1;
    return child.Wait();
}

namespace {

// Binding to port 0 makes the kernel choose a free one, which getsockname reads back. The socket
// is closed again, so the number is not reserved and should be used soon.
int FreePort(const std::string& address, int type) {
    int fd = ::socket(AF_INET, type, 0);
    if (fd < 0)
        return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    sa.sin_port = 0;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) {
        socklen_t len = sizeof(sa);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    ::close(fd);
    return port;
}

bool PortFree(const std::string& address, int port, int type = SOCK_STREAM) {
    int fd = ::socket(AF_INET, type, 0);
    if (fd < 0)
        return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    ::close(fd);
    return ok;
}

} // namespace

int FreeTcpPort(const std::string& address) {
    return FreePort(address, SOCK_STREAM);
}

int FreeUdpPort(const std::string& address) {
    return FreePort(address, SOCK_DGRAM);
}

// Makes a real connection and closes it at once, which the server sees as a client. The result is
// `answered` and not WaitUntil's, because the wait also ends when the peer has died.
bool WaitForTcpPort(const std::string& address, int port, ChildProcess* peer) {
    bool answered = false;
    testsupport::WaitUntil([&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
        sa.sin_port = htons(static_cast<uint16_t>(port));
        answered = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
        ::close(fd);
        return answered || (peer && !peer->IsRunning());
    });
    return answered;
}

bool WaitForUdpPort(const std::string& address, int port, ChildProcess* peer) {
    bool bound = false;
    testsupport::WaitUntil([&] {
        // UDP has no handshake to show that someone listens, so a failed bind is taken as the sign
        // that the port is held.
        bound = !PortFree(address, port, SOCK_DGRAM);
        return bound || (peer && !peer->IsRunning());
    });
    return bound;
}

std::optional<TestCertificates> TestCertificates::Create(const std::string& dir,
                                                         const std::vector<std::string>& dnsNames,
                                                         const std::vector<std::string>& ipAddresses,
                                                         const std::string& prefix) {
    TestCertificates files;
    files.caFile = dir + "/" + prefix + "-ca.pem";
    std::string caKey = dir + "/" + prefix + "-ca.key";
    files.certFile = dir + "/" + prefix + ".pem";
    files.keyFile = dir + "/" + prefix + ".key";
    std::string csr = dir + "/" + prefix + ".csr";
    std::string ext = dir + "/" + prefix + ".ext";
    std::string log = dir + "/" + prefix + "-openssl.log";

    std::string san = "subjectAltName=";
    bool first = true;
    for (const auto& n : dnsNames) {
        san += (first ? "" : ",") + std::string("DNS:") + n;
        first = false;
    }
    for (const auto& a : ipAddresses) {
        san += (first ? "" : ",") + std::string("IP:") + a;
        first = false;
    }
    testsupport::WriteText(ext, san +
                                    "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                                    "extendedKeyUsage=serverAuth\n");
    std::string cn =
        dnsNames.empty() ? (ipAddresses.empty() ? "server" : ipAddresses.front()) : dnsNames.front();

    // Each call creates a new CA key, so trusting the CA of one prefix does not cover a
    // certificate of another, although both CAs have the same subject. -nodes avoids a passphrase
    // prompt, which could not be answered with stdin at /dev/null.
    if (Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-days", "2", "-subj", "/O=Perovex Test/CN=Perovex Test CA", "-keyout", caKey, "-out",
             files.caFile},
            log) != 0)
        return std::nullopt;
    if (Run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
             "/O=Perovex Test/CN=" + cn, "-keyout", files.keyFile, "-out", csr},
            log) != 0)
        return std::nullopt;
    if (Run({"openssl", "x509", "-req", "-in", csr, "-CA", files.caFile, "-CAkey", caKey, "-CAcreateserial",
             "-days", "2", "-extfile", ext, "-out", files.certFile},
            log) != 0)
        return std::nullopt;
    return files;
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : m_name(std::move(name)) {
    // Copied before setenv, which may invalidate the pointer. If the variable was not set, m_old
    // stays empty and the destructor removes the variable again.
    if (const char* old = std::getenv(m_name.c_str()))
        m_old = old;
    ::setenv(m_name.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (m_old)
        ::setenv(m_name.c_str(), m_old->c_str(), 1);
    else
        ::unsetenv(m_name.c_str());
}

bool HaveProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    // With PATH "/opt/bin:/usr/bin", "socat" is tried as "/opt/bin/socat" and then
    // "/usr/bin/socat".
    std::stringstream parts(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(parts, dir, ':')) {
        if (::access((dir + "/" + name).c_str(), X_OK) == 0)
            return true;
    }
    return false;
}

} // namespace nettest
