// The UDP reachability test of the self-test screen: sends "PORTCHECK" to the server's UDP port
// and expects an answer that begins with "SUCCESS". RUFT carries data over UDP, which firewalls
// often block, so the self-test reports whether a datagram from this machine reaches the server.
#pragma once

#include "platform/net/InetKit.h"
#include "transfer/policy/CZantroTransferPolicy.h"

#include <memory>
#include <string>

class CLog;

namespace halvyn {

class UDPTest {
public:
    // The UDP port of the server's PORTCHECK answer.
    static constexpr int kPortCheckPort = 31002;

    // `policy` may be null; its UDP test parameters are copied. `accessUrl` loses a leading
    // "https://" or "http://"; anything after the host (a port, a path) stays in Host.
    UDPTest(const CZantroTransferPolicy* policy, const std::string& accessUrl, int tcpPort, int udpPort);
    ~UDPTest();
    UDPTest(const UDPTest&) = delete;
    UDPTest& operator=(const UDPTest&) = delete;

    // True when the server answered "SUCCESS". Every failure is logged and gives false.
    bool IsAccessible(CLog* logger);
    // The time-out of each connect and read in seconds: the registry value UdpTestTimeout when not
    // 0, else the parameters' Timeout, else 10; at least 5.
    int GetTimeout();

    std::string Host;

private:
    // Sends PORTCHECK to the UDP port and reads the answer.
    bool AskForSuccess(CLog* logger, int timeout, const platform::InetCredentials& credentials);

    std::unique_ptr<UdpTestParameters> m_parameters;
    int m_tcpPort = 0;
    int m_udpPort = 0;
};

} // namespace halvyn
