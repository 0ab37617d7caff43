/*
 * Checks whether a server can be reached, first by a TCP connect and then by a question and answer
 * over UDP. IsAccessible starts the socket library, takes one time-out from GetTimeout for both
 * parts and leaves the UDP exchange to AskForSuccess. A port of 0 skips its part, so with both
 * ports 0 the result is true once the library has started. Failures are logged with the socket
 * error text and end in false rather than in an exception thrown here.
 */
#include "control/halvyn/UDPTest.h"

#include "DovrelBase/cpp/BaseSettings.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/SysUtil.h"

#include "platform/net/InetKit.h"
#include "transfer/http/InetManager.h"

#include <cctype>

namespace halvyn {

namespace {

constexpr const char* kWhere = "UDPTest::IsAccessible";
constexpr int kDefaultTimeout = 10;
constexpr int kShortestTimeout = 5;
constexpr int kAnswerSize = 512;

std::string WithoutScheme(const std::string& url) {
    if (url.compare(0, 8, "https://") == 0)
        return url.substr(8);
    if (url.compare(0, 7, "http://") == 0)
        return url.substr(7);
    return url;
}

// Closes the test's socket on every path out.
class SocketCloser {
public:
    explicit SocketCloser(platform::InetSocket& socket) : m_socket(socket) {}
    ~SocketCloser() {
        if (m_socket != platform::kInvalidInetSocket)
            platform::InetDisconnect(m_socket);
    }
    // A copy would disconnect the same socket a second time.
    SocketCloser(const SocketCloser&) = delete;
    SocketCloser& operator=(const SocketCloser&) = delete;

private:
    // A reference, so the destructor tests the caller's variable as it stands when the scope ends;
    // that variable must be declared before the closer.
    platform::InetSocket& m_socket;
};

} // namespace

UDPTest::UDPTest(const CZantroTransferPolicy* policy, const std::string& accessUrl, int tcpPort, int udpPort)
    : Host(WithoutScheme(accessUrl)), m_tcpPort(tcpPort), m_udpPort(udpPort) {
    // Without a policy or without its parameters m_parameters stays null, and GetTimeout falls
    // back to kDefaultTimeout.
    if (policy && policy->UdpTestParameters)
        m_parameters = std::make_unique<UdpTestParameters>(*policy->UdpTestParameters);
}

UDPTest::~UDPTest() = default;

int UDPTest::GetTimeout() {
    int timeout = static_cast<int>(BaseSettings().GetUdpTestTimeout());
    if (timeout == 0)
        timeout = m_parameters ? static_cast<int>(m_parameters->UdpTestTimeout) : kDefaultTimeout;
    // The lower bound holds for every source: a setting of 3 gives 5, a setting of 20 stays 20.
    return timeout < kShortestTimeout ? kShortestTimeout : timeout;
}

bool UDPTest::IsAccessible(CLog* logger) {
    bool accessible = true;
    platform::InetCredentials credentials;
    platform::InetCreateSecurityCredentialsA(platform::kInetSecurityProtocolDefault, &credentials);
    InetUse kit(logger, kWhere);
    if (!kit) {
        LogTo(logger, kLogError, StringFormat("%s - Failed to initialize TCP subsystem", kWhere));
        platform::InetSetLastError(0);
        return false;
    }
    const int timeout = GetTimeout();
    if (m_tcpPort != 0) {
        platform::InetSocket probe =
            platform::InetConnectExA(Host, m_tcpPort, platform::kInetProtocolTcp, timeout, 0, &credentials);
        // Closes the probe at the end of this block, before the UDP socket is opened.
        SocketCloser closeProbe(probe);
        if (probe == platform::kInvalidInetSocket) {
            LogTo(logger, kLogInfo,
                  StringFormat("%s - Error checking TCP connection %s", kWhere,
                               SysUtil::GetSocketErrorText(platform::InetGetLastError()).c_str()));
            accessible = false;
        }
    }
    // The UDP answer decides, whatever the TCP probe found.
    if (m_udpPort != 0)
        accessible = AskForSuccess(logger, timeout, credentials);
    platform::InetSetLastError(0);
    return accessible;
}

bool UDPTest::AskForSuccess(CLog* logger, int timeout, const platform::InetCredentials& credentials) {
    LogTo(logger, kLogInfo,
          StringFormat("%s - Connecting to Remote Host <%s> on UDP Port <%d> Timeout <%d>", kWhere,
                       Host.c_str(), m_udpPort, timeout));
    platform::InetSocket socket =
        platform::InetConnectExA(Host, m_udpPort, platform::kInetProtocolUdp, timeout, 0, &credentials);
    SocketCloser closeSocket(socket);
    // Reads the last error while the socket is still open: closeSocket runs after the return value
    // is made, so disconnecting cannot change the error that is logged.
    auto failed = [logger](const char* what) {
        LogTo(logger, kLogInfo,
              StringFormat("%s - %s %s", kWhere, what,
                           SysUtil::GetSocketErrorText(platform::InetGetLastError()).c_str()));
        return false;
    };
    if (socket == platform::kInvalidInetSocket)
        return failed("Error checking UDP connection");
    static constexpr char kQuestion[] = "PORTCHECK";
    // sizeof counts the terminating zero, so 10 - 1 = 9 bytes are sent.
    if (platform::InetWrite(socket, kQuestion, sizeof kQuestion - 1) == -1)
        return failed("Error sending UDP message");
    char answer[kAnswerSize + 1] = {};
    const int got = platform::InetRead(socket, answer, kAnswerSize);
    if (got == -1)
        return failed("Error reading response to UDP message");
    // An answer of 0 bytes is not an error here; it gives an empty text, which fails the
    // comparison below.
    std::string text(answer, static_cast<size_t>(got));
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    // Seven characters decide: "SUCCESS 12" passes, "SUCC" does not.
    return text.compare(0, 7, "SUCCESS") == 0;
}

} // namespace halvyn
