/*
 * Provides tests with scratch files, tool runs and loopback peers on POSIX calls and the
 * platform's process API. Folders, claimed addresses and peers belong to objects whose destructors
 * give them back, so a test that leaves its scope early still cleans up. StoreScp::Start draws a
 * number from FreeLoopbackPort, starts the peer on it and polls through WaitUntil and CanConnect
 * until it answers. LoopbackAddress instead keeps its port bound, and ReleasePort has to come
 * before a peer can listen there.
 */
#include "tools/testsupport/TestSupport.h"

#include "platform/process/Process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace testsupport {

namespace {

// The process id separates test programs running side by side, the atomic counter separates calls
// and threads within one. In process 1234 the first call for "tool" gives "perovex-tool-1234-0".
std::string UniqueName(const std::string& label) {
    static std::atomic<int> counter{0};
    return "perovex-" + label + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

sockaddr_in LoopbackSocketAddress(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

// Binds the abstract local socket that claims `address` for this process; -1 when another holds it.
int ClaimAddress(const std::string& address) {
    // Close-on-exec keeps the claim out of programs the test starts; an inherited descriptor would
    // hold the name after this process closed its own.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const std::string name = "perovex-loopback-" + address;
    sockaddr_un claim{};
    claim.sun_family = AF_UNIX;
    // An abstract name: a zero byte first, nothing in the file system, gone with the socket.
    name.copy(claim.sun_path + 1, sizeof claim.sun_path - 2);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&claim), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A TCP socket bound to address:port, not listening; -1 when the port is taken.
int BindTcp(const std::string& address, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

TempFolder::TempFolder(const std::string& label) {
    std::string pattern = (fs::temp_directory_path() / ("perovex-" + label + "-XXXXXX")).string();
    // mkdtemp writes the final name over the X's in place, so the pattern must be writable and is
    // the folder's path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("no temporary folder for " + label);
    m_path = pattern;
}

TempFolder::~TempFolder() {
    // With an error code a failed removal is passed over; an exception leaving a destructor would
    // end the program.
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteText(const std::string& path, const std::string& text) {
    const fs::path parent = fs::path(path).parent_path();
    if (!parent.empty())
        fs::create_directories(parent);
    std::ofstream(path, std::ios::binary) << text;
}

bool FileExists(const std::string& path) {
    std::error_code ignored;
    // symlink_status looks at the link itself, so a link whose target is gone still counts as
    // existing.
    return fs::exists(fs::symlink_status(path, ignored));
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds guard) {
    const auto end = std::chrono::steady_clock::now() + guard;
    while (!condition()) {
        // One last look after the guard: the condition may have come true during the sleep, or the
        // thread may have been held up past the end.
        if (std::chrono::steady_clock::now() > end)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string RunTool(const std::vector<std::string>& arguments, int* exitCode) {
    const std::string out = (fs::temp_directory_path() / (UniqueName("tool") + ".out")).string();
    platform::ProcessOptions options;
    options.arguments = arguments;
    options.standardOutput = out;
    const int code = platform::RunProcess(options);
    if (exitCode)
        *exitCode = code;
    std::string text = ReadText(out);
    std::error_code ignored;
    fs::remove(out, ignored);
    return text;
}

std::string RunShell(const std::string& command) {
    return RunTool({"/bin/sh", "-c", command});
}

// Port 0 makes the kernel choose, and getsockname tells its choice. Nothing holds the port once
// the socket is closed, so callers must cope with losing it; 0 means none was found.
int FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address = LoopbackSocketAddress(0);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

bool CanConnect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    const sockaddr_in address = LoopbackSocketAddress(port);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

LoopbackAddress::LoopbackAddress(int port) {
    std::random_device device;
    std::mt19937 random(device() ^ static_cast<unsigned>(::getpid()));
    std::uniform_int_distribution<int> pick(2, 254);
    // Draws may repeat. 2000 of them over 253 addresses seldom miss one that is free.
    for (int attempt = 0; attempt < 2000 && m_address.empty(); ++attempt) {
        const std::string address = "127.0.0." + std::to_string(pick(random));
        // The claim comes before the port, so processes that follow this scheme settle who owns an
        // address before either touches TCP.
        m_claim = ClaimAddress(address);
        if (m_claim < 0)
            continue;
        // Held by nobody who claims addresses, but perhaps in use by another program.
        m_bound = BindTcp(address, port);
        if (m_bound >= 0) {
            m_address = address;
        } else {
            ::close(m_claim);
            // A claim without the port is given back, and -1 keeps the destructor from closing
            // that descriptor again.
            m_claim = -1;
        }
    }
}

LoopbackAddress::~LoopbackAddress() {
    ReleasePort();
    if (m_claim >= 0)
        ::close(m_claim);
}

void LoopbackAddress::ReleasePort() {
    if (m_bound >= 0)
        ::close(m_bound);
    // Makes a second call, or the destructor after a call, do nothing instead of closing a number
    // that may have been reused.
    m_bound = -1;
}

// Constructor and destructor are defined here because the header only declares platform::Process,
// and unique_ptr needs the whole type to delete it.
StoreScp::StoreScp() = default;

StoreScp::~StoreScp() {
    Stop();
}

bool StoreScp::Start(const std::vector<std::string>& options, const std::string& logFile) {
    Stop();
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Each attempt takes a new port, since the last one may have been lost between its choice
        // and the peer's bind.
        m_port = FreeLoopbackPort();
        platform::ProcessOptions process;
        process.arguments = {"storescp"};
        process.arguments.insert(process.arguments.end(), options.begin(), options.end());
        process.arguments.push_back(std::to_string(m_port));
        process.standardOutput = logFile;
        process.mergeErrorIntoOutput = !logFile.empty();
        m_process = platform::Process::Start(process);
        // The peer needs a moment to listen; it ends at once when the port was taken meanwhile.
        if (m_process && WaitUntil([&] { return m_process->HasEnded() || CanConnect(m_port); }) &&
            !m_process->HasEnded())
            return true;
        Stop();
    }
    return false;
}

void StoreScp::Stop() {
    if (!m_process)
        return;
    m_process->Signal();
    if (!m_process->Wait(static_cast<uint32_t>(std::chrono::milliseconds(kWaitGuard).count()))) {
        // Signal 9 cannot be caught or ignored, so the wait without a limit that follows does not
        // depend on the peer's cooperation.
        m_process->Signal(9);
        m_process->Wait();
    }
    m_process.reset();
}

} // namespace testsupport
