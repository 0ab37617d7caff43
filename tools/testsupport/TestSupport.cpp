#include "tools/testsupport/TestSupport.h"

#include "platform/process/Process.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace testsupport {

namespace {

std::string UniqueName(const std::string& label) {
    static std::atomic<int> counter{0};
    return "perovex-" + label + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

sockaddr_in LoopbackAddress(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

} // namespace

TempFolder::TempFolder(const std::string& label) {
    std::string pattern = (fs::temp_directory_path() / ("perovex-" + label + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("no temporary folder for " + label);
    m_path = pattern;
}

TempFolder::~TempFolder() {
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
    return fs::exists(fs::symlink_status(path, ignored));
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

int FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address = LoopbackAddress(0);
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
    const sockaddr_in address = LoopbackAddress(port);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

StoreScp::StoreScp() = default;

StoreScp::~StoreScp() {
    Stop();
}

bool StoreScp::Start(const std::vector<std::string>& options, const std::string& logFile) {
    Stop();
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_port = FreeLoopbackPort();
        platform::ProcessOptions process;
        process.arguments = {"storescp"};
        process.arguments.insert(process.arguments.end(), options.begin(), options.end());
        process.arguments.push_back(std::to_string(m_port));
        process.standardOutput = logFile;
        process.mergeErrorIntoOutput = !logFile.empty();
        m_process = platform::Process::Start(process);
        // The peer needs a moment to listen: this polls a local socket, nothing of the system
        // under test waits on it.
        for (int wait = 0; m_process && wait < 500 && !m_process->HasEnded(); ++wait) {
            if (CanConnect(m_port))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        Stop();
    }
    return false;
}

void StoreScp::Stop() {
    if (!m_process)
        return;
    m_process->Signal();
    m_process->Wait(5000);
    m_process.reset();
}

} // namespace testsupport
