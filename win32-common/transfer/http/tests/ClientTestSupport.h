// Shared pieces of the HTTPS client's tests: a logger that keeps its lines, a window that records
// the messages it gets, and the real peers (canned HTTP peer, openssl s_server, tinyproxy).
#pragma once

#include "DovrelBase/cpp/FileHandle.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/WindowMessages.h"
#include "platform/net/tests/NetTestSupport.h"
#include "tools/testsupport/RecordingWindow.h"
#include "tools/testsupport/TestSupport.h"

#include <memory>
#include <string>
#include <vector>

namespace clienttest {

// A logger whose lines the test can search.
class CapturingLog {
public:
    CapturingLog();
    CLog* get() { return &m_log; }
    bool Contains(const std::string& part) const;
    int Count(const std::string& part) const;
    const std::vector<std::string>& lines() const { return m_lines; }
    // Forgets the lines kept so far.
    void Clear() { m_lines.clear(); }
    std::string All() const;

private:
    std::vector<std::string> m_lines;
    CLog m_log;
};

using testsupport::RecordingWindow;

// The canned HTTP peer: records requests and answers with reply files.
class CannedPeer {
public:
    // `replies`: reply texts for the first, second, ... request (the last repeats). `port` 0: the
    // peer picks a free one. False when the peer could not listen (the port was taken).
    bool Start(const testsupport::TempFolder& dir, const std::vector<std::string>& replies,
               const std::string& address, int port = 0, bool tls = false, bool stall = false);
    int port() const { return m_port; }
    const std::string& address() const { return m_address; }
    std::string Url(bool https = false) const;
    // Raw bytes of the n-th request (1-based); "" when it did not come.
    std::string Request(int n) const;
    int RequestCount() const;
    // Waits (real time, a few seconds at most) until `n` requests were recorded.
    bool WaitForRequests(int n) const;

private:
    nettest::ChildProcess m_process;
    std::string m_recordDir;
    std::string m_address;
    int m_port = 0;
};

// A test CA trusted for the test's lifetime and certificates naming localhost and 127.0.0.x.
class TrustedCertificates {
public:
    explicit TrustedCertificates(const testsupport::TempFolder& dir,
                                 const std::vector<std::string>& ips = {});
    bool ok() const { return m_files.has_value(); }
    const nettest::TestCertificates& files() const { return *m_files; }

private:
    std::optional<nettest::TestCertificates> m_files;
    std::unique_ptr<nettest::ScopedEnv> m_trust;
};

// Number of file descriptors the process has open now.
int OpenDescriptorCount();

// A complete HTTP reply with a Content-Length head.
std::string SizedReply(int status, const std::string& body, const std::string& extraHeaders = "");

// `size` bytes drawn from a generator seeded with `seed`: the same bytes for the same seed.
std::string RandomBytes(size_t size, unsigned seed);

// Everything on a handle, read from its start.
std::string ReadHandle(FileHandle::Handle handle);

} // namespace clienttest
