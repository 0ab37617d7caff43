// Whether UDP datagrams from this machine reach the server: "PORTCHECK" sent to the server's UDP
// port must come back as "SUCCESS". RUFT carries its data over UDP, which firewalls often block;
// the worker threads run this test before they open a RUFT session.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class CLog;
class CZantroTransferPolicy;
class UdpTestParameters;

class UDPTest {
public:
    // The policy's UDP test parameters are copied when it has them; the host is the access URL's
    // host name (without scheme, port or path). A TCP or UDP port of 0 skips that probe.
    UDPTest(CZantroTransferPolicy* policy, const std::string& accessUrl, int tcpPort, int udpPort);
    ~UDPTest();
    UDPTest(const UDPTest&) = delete;
    UDPTest& operator=(const UDPTest&) = delete;

    // True when the server answered "SUCCESS" within the time-out.
    bool IsAccessible(CLog* logger);
    // Seconds each step may take: the UdpTestTimeout setting when not 0, else the parameters'
    // Timeout when there are parameters, else 10; never below 5.
    uint32_t GetTimeoutSeconds() const;
    const std::string& GetHost() const { return m_host; }

    // The host part of a URL: no scheme, no user, no port, no path; an IPv6 address without its
    // brackets.
    static std::string HostOfUrl(const std::string& url);

private:
    // The answer to PORTCHECK within `timeoutSeconds` of the process clock; false (logged) when
    // none came.
    bool ReadAnswer(CLog* logger, int socket, uint32_t timeoutSeconds, std::string& answer);

    std::unique_ptr<UdpTestParameters> m_parameters;
    std::string m_host;
    int m_tcpPort;
    int m_udpPort;
};
