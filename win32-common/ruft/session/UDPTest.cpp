/*
 * Tests whether a host answers, by opening a TCP connection and by exchanging a short message over
 * UDP; a port of 0 skips its probe. The constructor takes the host out of the URL and copies the
 * policy's test parameters, so the policy need not outlive the test. IsAccessible runs the probes
 * within one use of the socket kit, and ReadAnswer waits for the UDP reply. Failure details go to
 * the log: the caller gets a bool, and the kit's last error is set back to 0.
 */
#include "ruft/session/UDPTest.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

#include "DovrelBase/cpp/BaseSettings.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "platform/core/Clock.h"
#include "platform/net/InetKit.h"
#include "transfer/policy/CZantroTransferPolicy.h"

namespace {

constexpr const char* kWhere = "UDPTest::IsAccessible";
constexpr uint32_t kDefaultTimeoutSeconds = 10;
constexpr uint32_t kLeastTimeoutSeconds = 5;
constexpr int kAnswerLimit = 512;
// The wait for the answer, in slices: a short real wait on the socket (the peer is real, whatever
// the process clock), then the rest of the slice on the process clock.
constexpr int kSocketWaitMs = 10;
constexpr std::chrono::milliseconds kClockSlice{40};

// Reads the kit's last error, so it has to run before another kit call can replace that value.
std::string SocketErrorText() {
    const uint32_t code = platform::InetGetLastError();
    return StringFormat("<0x%08x> %s", code, platform::InetGetErrorStringA(code).c_str());
}

// One counted use of the socket kit for the test.
class KitUse {
public:
    KitUse() : m_started(platform::InetInitialize()) {}
    ~KitUse() {
        if (m_started)
            platform::InetUninitialize();
    }
    KitUse(const KitUse&) = delete;
    KitUse& operator=(const KitUse&) = delete;
    explicit operator bool() const { return m_started; }

private:
    bool m_started;
};

// Closes a socket of the kit at the end of its scope.
class KitSocket {
public:
    explicit KitSocket(platform::InetSocket socket) : m_socket(socket) {}
    ~KitSocket() {
        if (m_socket != platform::kInvalidInetSocket)
            platform::InetDisconnect(m_socket);
    }
    KitSocket(const KitSocket&) = delete;
    KitSocket& operator=(const KitSocket&) = delete;
    platform::InetSocket get() const { return m_socket; }
    bool valid() const { return m_socket != platform::kInvalidInetSocket; }

private:
    platform::InetSocket m_socket;
};

} // namespace

UDPTest::UDPTest(CZantroTransferPolicy* policy, const std::string& accessUrl, int tcpPort, int udpPort)
    : m_host(HostOfUrl(accessUrl)), m_tcpPort(tcpPort), m_udpPort(udpPort) {
    if (policy && policy->UdpTestParameters)
        m_parameters = std::make_unique<UdpTestParameters>(*policy->UdpTestParameters);
}

UDPTest::~UDPTest() = default;

std::string UDPTest::HostOfUrl(const std::string& url) {
    std::string rest = url;
    if (rest.compare(0, 8, "https://") == 0)
        rest = rest.substr(8);
    else if (rest.compare(0, 7, "http://") == 0)
        rest = rest.substr(7);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    const size_t at = rest.rfind('@');
    if (at != std::string::npos)
        rest = rest.substr(at + 1);
    if (!rest.empty() && rest.front() == '[') {
        const size_t close = rest.find(']');
        return close == std::string::npos ? rest.substr(1) : rest.substr(1, close - 1);
    }
    const size_t colon = rest.find(':');
    return colon == std::string::npos ? rest : rest.substr(0, colon);
}

uint32_t UDPTest::GetTimeoutSeconds() const {
    BaseSettings settings(nullptr);
    uint32_t timeout = settings.GetUdpTestTimeout();
    // A setting of 0 counts as not set and falls back to the policy's value, or to 10 s without
    // one. The floor comes last and applies to each source: a setting of 3 gives 5.
    if (timeout == 0)
        timeout = m_parameters ? m_parameters->UdpTestTimeout : kDefaultTimeoutSeconds;
    return std::max(timeout, kLeastTimeoutSeconds);
}

bool UDPTest::IsAccessible(CLog* logger) {
    bool result = true;
    platform::InetCredentials credentials;
    platform::InetCreateSecurityCredentialsA(platform::kInetSecurityProtocolDefault, &credentials);
    // Declared ahead of the sockets, so it is destroyed after them: they are closed while the kit
    // is still in use.
    KitUse kit;
    if (!kit) {
        LogTo(logger, kLogError, StringFormat("%s - Failed to initialize TCP subsystem", kWhere));
        platform::InetSetLastError(0);
        return false;
    }
    const uint32_t timeout = GetTimeoutSeconds();
    // Capped before the cast, so that a huge setting cannot turn into a negative int. ReadAnswer
    // gets the uncapped value and widens it to 64 bits before multiplying.
    const int seconds = static_cast<int>(std::min<uint32_t>(timeout, 86400));
    if (m_tcpPort != 0) {
        KitSocket tcp(platform::InetConnectExA(m_host, m_tcpPort, platform::kInetProtocolTcp, seconds, 0,
                                               &credentials));
        if (!tcp.valid()) {
            LogTo(logger, kLogInfo,
                  StringFormat("%s - Error checking TCP connection %s", kWhere, SocketErrorText().c_str()));
            result = false;
        }
    }
    if (m_udpPort != 0) {
        LogTo(logger, kLogInfo,
              StringFormat("%s - Connecting to Remote Host <%s> on UDP Port <%d> Timeout <%d>", kWhere,
                           m_host.c_str(), m_udpPort, seconds));
        KitSocket udp(platform::InetConnectExA(m_host, m_udpPort, platform::kInetProtocolUdp, seconds, 0,
                                               &credentials));
        std::string answer;
        if (!udp.valid()) {
            LogTo(logger, kLogInfo,
                  StringFormat("%s - Error checking UDP connection %s", kWhere, SocketErrorText().c_str()));
            result = false;
        } else if (platform::InetWrite(udp.get(), "PORTCHECK", 9) == -1) {
            LogTo(logger, kLogInfo,
                  StringFormat("%s - Error sending UDP message %s", kWhere, SocketErrorText().c_str()));
            result = false;
        } else if (!ReadAnswer(logger, udp.get(), timeout, answer)) {
            result = false;
        } else {
            while (!answer.empty() && std::isspace(static_cast<unsigned char>(answer.back())))
                answer.pop_back();
            // Only the first seven characters count, in capitals: "SUCCESS 42" passes, "success"
            // and an empty answer fail.
            result = answer.compare(0, 7, "SUCCESS") == 0;
        }
    }
    platform::InetSetLastError(0);
    return result;
}

bool UDPTest::ReadAnswer(CLog* logger, int socket, uint32_t timeoutSeconds, std::string& answer) {
    platform::Clock& clock = platform::GetClock();
    const int64_t deadline = clock.MonotonicMs() + static_cast<int64_t>(timeoutSeconds) * 1000;
    // A round without data takes up to 10 ms on the socket and 40 ms on the process clock, so
    // about 20 rounds make a second. The socket is asked before the deadline is checked, so an
    // answer that is already there is taken even when time has run out.
    for (;;) {
        const int ready = platform::InetWaitForData(socket, kSocketWaitMs);
        if (ready == 1)
            break;
        if (ready < 0 || clock.MonotonicMs() >= deadline) {
            // A wait that merely ran out returns 0, so the timeout code is set by hand for the log
            // line below to show. A negative return keeps the kit's own error.
            if (ready == 0)
                platform::InetSetLastError(platform::kInetErrorTimedOut);
            LogTo(logger, kLogInfo,
                  StringFormat("%s - Error reading response to UDP message %s", kWhere,
                               SocketErrorText().c_str()));
            return false;
        }
        clock.Sleep(kClockSlice);
    }
    char buffer[kAnswerLimit + 1] = {};
    const int read = platform::InetRead(socket, buffer, kAnswerLimit);
    if (read < 0) {
        LogTo(
            logger, kLogInfo,
            StringFormat("%s - Error reading response to UDP message %s", kWhere, SocketErrorText().c_str()));
        return false;
    }
    answer.assign(buffer, static_cast<size_t>(read));
    return true;
}
