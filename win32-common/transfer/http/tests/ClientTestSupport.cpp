/*
 * Gives the HTTP client's tests real surroundings: a log whose lines can be searched, a python3
 * process that answers with prepared replies, test certificates and small byte helpers. A test
 * starts a peer in its temporary folder, points the client at Url and then reads back the requests
 * that arrived. Test and peer talk through files in one record folder, so Start must have returned
 * true before the other peer calls mean anything. A global environment redirects the process's
 * folders before the first test runs.
 */
#include "transfer/http/tests/ClientTestSupport.h"

#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/tests/BaseTestSupport.h"
#include "platform/win/Window.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <sys/stat.h>
#include <unistd.h>

#include <random>

namespace clienttest {

namespace {

// Every test process keeps its log files and settings in a folder of its own.
class HermeticEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // The folder comes first because both environment variables take its path.
        m_dir = std::make_unique<testsupport::TempFolder>();
        m_temp = std::make_unique<nettest::ScopedEnv>("TMPDIR", m_dir->path());
        m_registry = std::make_unique<nettest::ScopedEnv>("PEROVEX_REGISTRY_DIR", m_dir->path());
    }
    void TearDown() override {
        // Reverse order of SetUp, so the folder outlives the two settings that name it.
        m_registry.reset();
        m_temp.reset();
        m_dir.reset();
    }

private:
    std::unique_ptr<testsupport::TempFolder> m_dir;
    std::unique_ptr<nettest::ScopedEnv> m_temp;
    std::unique_ptr<nettest::ScopedEnv> m_registry;
};

// Runs during static initialisation, ahead of the tests; googletest owns the object and deletes
// it.
[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new HermeticEnvironment);

} // namespace

CapturingLog::CapturingLog() : m_log("ClientTest") {
    m_log.AddAppender(std::make_unique<basetest::MessageAppender>(m_lines));
}

bool CapturingLog::Contains(const std::string& part) const {
    return Count(part) > 0;
}

// Counts lines, not occurrences: a line holding `part` twice adds one, and an empty `part` matches
// every line.
int CapturingLog::Count(const std::string& part) const {
    int n = 0;
    for (const auto& line : m_lines)
        if (line.find(part) != std::string::npos)
            ++n;
    return n;
}

std::string CapturingLog::All() const {
    std::string all;
    for (const auto& line : m_lines)
        all += line + "\n";
    return all;
}

bool CannedPeer::Start(const testsupport::TempFolder& dir, const std::vector<std::string>& replies,
                       const std::string& address, int port, bool tls, bool stall) {
    // The counter outlives each peer, so several peers started in one folder record into peer1,
    // peer2 and so on.
    static int peers = 0;
    std::string name = StringFormat("peer%d", ++peers);
    m_recordDir = (dir / name);
    ::mkdir(m_recordDir.c_str(), 0755);
    m_address = address;
    m_port = port;
    std::vector<std::string> argv = {"python3",
                                     std::string(PEROVEX_SOURCE_DIR) +
                                         "/win32-common/transfer/http/tests/peers/canned_http_peer.py",
                                     "--bind",
                                     address,
                                     "--port",
                                     std::to_string(m_port),
                                     "--record-dir",
                                     m_recordDir};
    for (size_t i = 0; i < replies.size(); ++i) {
        std::string file = m_recordDir + StringFormat("/reply-%zu.http", i + 1);
        testsupport::WriteText(file, replies[i]);
        argv.push_back("--reply");
        argv.push_back(file);
    }
    if (tls) {
        argv.push_back("--tls-cert");
        argv.push_back((dir / "server.pem"));
        argv.push_back("--tls-key");
        argv.push_back((dir / "server.key"));
    }
    if (stall)
        argv.push_back("--stall");
    if (!m_process.Start(argv, m_recordDir + "/peer.log"))
        return false;
    // The peer says which port it listens on once it does; it ends when the port was taken.
    const std::string ready = m_recordDir + "/listening";
    // Also stops when the process ends, so a taken port does not cost the full wait; hence the
    // file is checked again below.
    testsupport::WaitUntil([&] { return testsupport::FileExists(ready) || !m_process.IsRunning(); });
    if (!testsupport::FileExists(ready))
        return false;
    // Replaces the requested port, which may be 0, with the real one that Url needs.
    m_port = std::stoi(testsupport::ReadText(ready));
    return m_port > 0;
}

std::string CannedPeer::Url(bool https) const {
    if (https && m_port == 443)
        return "https://" + m_address;
    return (https ? "https://" : "http://") + m_address + ":" + std::to_string(m_port);
}

std::string CannedPeer::Request(int n) const {
    std::string path = m_recordDir + StringFormat("/request-%d.bin", n);
    return testsupport::FileExists(path) ? testsupport::ReadText(path) : std::string();
}

// Stops at the first gap in the numbering: with requests 1, 2 and 4 on disk the result is 2.
int CannedPeer::RequestCount() const {
    int n = 0;
    while (testsupport::FileExists(m_recordDir + StringFormat("/request-%d.bin", n + 1)))
        ++n;
    return n;
}

int OpenDescriptorCount() {
    int n = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir))
            ++n;
        ::closedir(dir);
    }
    return n;
}

bool CannedPeer::WaitForRequests(int n) const {
    return testsupport::WaitUntil([&] { return RequestCount() >= n; });
}

TrustedCertificates::TrustedCertificates(const testsupport::TempFolder& dir,
                                         const std::vector<std::string>& ips) {
    std::vector<std::string> addresses = {"127.0.0.1"};
    addresses.insert(addresses.end(), ips.begin(), ips.end());
    m_files = nettest::TestCertificates::Create(dir.path(), {"localhost"}, addresses);
    // OpenSSL takes its default CA file from this variable, so build this object before the client
    // loads its trust store.
    if (m_files)
        m_trust = std::make_unique<nettest::ScopedEnv>("SSL_CERT_FILE", m_files->caFile);
}

// Each extra header must bring its own "\r\n", as the blank line follows directly: "X: 1\r\n" with
// body "ok" gives Content-Length 2, then X, then the blank line.
std::string SizedReply(int status, const std::string& body, const std::string& extraHeaders) {
    return StringFormat("HTTP/1.1 %d Status\r\nContent-Length: %zu\r\n", status, body.size()) + extraHeaders +
           "\r\n" + body;
}

std::string RandomBytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string data(size, '\0');
    for (auto& c : data)
        c = static_cast<char>(random() & 0xFF);
    return data;
}

// Moves the handle's offset to the end and leaves the handle open for the caller to close.
std::string ReadHandle(FileHandle::Handle handle) {
    ::lseek(handle, 0, SEEK_SET);
    std::string data;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(handle, buffer, sizeof(buffer))) > 0)
        data.append(buffer, static_cast<size_t>(n));
    return data;
}

} // namespace clienttest
