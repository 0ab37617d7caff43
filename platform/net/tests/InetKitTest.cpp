#include "platform/net/InetKit.h"
#include "platform/net/InetInterrupt.h"
#include "platform/net/tests/NetTestSupport.h"
#include "tools/testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

using namespace platform;

namespace {

// The time-out of a connect that is to succeed (seconds): a guard that a busy machine never reaches.
constexpr int kGuardS = 300;

// Starts the kit for one test and stops it after.
class InetKitTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(InetInitialize()); }
    void TearDown() override { InetUninitialize(); }

    // Reads until `length` bytes came or the stream ended.
    static std::string ReadBytes(InetSocket s, size_t length) {
        std::string data;
        char buffer[512];
        while (data.size() < length) {
            int n = InetRead(s, buffer, sizeof(buffer));
            if (n <= 0)
                break;
            data.append(buffer, static_cast<size_t>(n));
        }
        return data;
    }

    static std::string ReadAll(InetSocket s) {
        std::string data;
        char buffer[512];
        for (;;) {
            int n = InetRead(s, buffer, sizeof(buffer));
            if (n <= 0)
                break;
            data.append(buffer, static_cast<size_t>(n));
        }
        return data;
    }

    testsupport::TempFolder m_dir;
};

// A TLS peer: openssl s_server answering "GET /" with its status page.
class TlsPeer {
public:
    bool Start(const nettest::TestCertificates& files, const std::string& address, const std::string& log) {
        m_address = address;
        m_port = nettest::FreeTcpPort(address);
        if (!m_server.Start({"openssl", "s_server", "-quiet", "-www", "-accept",
                             address + ":" + std::to_string(m_port), "-cert", files.certFile, "-key",
                             files.keyFile},
                            log))
            return false;
        return nettest::WaitForTcpPort(address, m_port, &m_server);
    }
    int port() const { return m_port; }

private:
    nettest::ChildProcess m_server;
    std::string m_address;
    int m_port = 0;
};

TEST(InetKitErrors, SocketNumbersAndTheirTexts) {
    struct Case {
        int err;
        uint32_t code;
        const char* text;
    } cases[] = {
        {ECONNREFUSED, 0x8004274D, "Connection refused by remote host"},
        {ETIMEDOUT, 0x8004274C, "Operation timed out"},
        {ECONNRESET, 0x80042746, "Connection reset by remote host"},
        {EPIPE, 0x80042746, "Connection reset by remote host"},
        {ENETRESET, 0x80042744, "Network dropped connection on reset"},
        {EHOSTUNREACH, 0x80042751, "Remote host is unreachable"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(InetErrorFromErrno(c.err), c.code) << c.err;
        EXPECT_EQ(InetGetErrorStringA(c.code), c.text) << c.err;
        EXPECT_TRUE(IsInetError(c.code));
    }
    EXPECT_EQ(InetGetErrorStringA(kInetErrorHostNotFound), "Host name not found");
    EXPECT_FALSE(IsInetError(70404));
    EXPECT_FALSE(IsInetError(kInetErrorBase + 12352));
}

TEST(InetKitUseCount, ConnectNeedsAStartedKitAndTheLastStopEndsIt) {
    int before = InetUseCount();
    ASSERT_TRUE(InetInitialize());
    ASSERT_TRUE(InetInitialize());
    EXPECT_EQ(InetUseCount(), before + 2);
    InetUninitialize();
    EXPECT_EQ(InetUseCount(), before + 1);
    InetUninitialize();
    EXPECT_EQ(InetUseCount(), before);
    if (before == 0) {
        EXPECT_EQ(InetConnectExA("127.0.0.1", 9, kInetProtocolTcp, 1, 0), kInvalidInetSocket);
        EXPECT_EQ(InetGetLastError(), kInetErrorNotInitialised);
    }
}

TEST_F(InetKitTest, ConnectFailuresGiveTheirSocketNumbers) {
    int closedPort = nettest::FreeTcpPort();
    struct Case {
        std::string host;
        int port;
        int protocol;
        uint32_t code;
    } cases[] = {
        {"127.0.0.1", closedPort, kInetProtocolTcp, kInetErrorConnectionRefused},
        // A name the resolver refuses without asking anyone (no label begins with a hyphen): "not
        // found" on any machine, where a real look-up of an unknown name may also say "try again".
        {"-nothing-here.invalid", 443, kInetProtocolTcp, kInetErrorHostNotFound},
        {"", 443, kInetProtocolTcp, kInetErrorHostNotFound},
        {"127.0.0.1", 0, kInetProtocolTcp, kInetErrorInvalidPort},
        {"127.0.0.1", 70000, kInetProtocolTcp, kInetErrorInvalidPort},
        {"127.0.0.1", 443, 99, InetErrorFromWsa(kWsaProtocolNotSupported)},
    };
    for (const auto& c : cases) {
        InetSetLastError(0);
        EXPECT_EQ(InetConnectExA(c.host, c.port, c.protocol, kGuardS, 0), kInvalidInetSocket)
            << c.host << ":" << c.port;
        EXPECT_EQ(InetGetLastError(), c.code) << c.host << ":" << c.port;
    }
}

TEST_F(InetKitTest, TcpEchoThenPeerCloseEndsTheStream) {
    int port = nettest::FreeTcpPort();
    nettest::ChildProcess socat;
    ASSERT_TRUE(
        socat.Start({"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr", "PIPE"}));
    ASSERT_TRUE(nettest::WaitForTcpPort("127.0.0.1", port));
    // WaitForTcpPort used socat's one connection; start it again with fork for ours.
    socat.Stop();
    ASSERT_TRUE(socat.Start(
        {"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork", "PIPE"}));
    ASSERT_TRUE(nettest::WaitForTcpPort("127.0.0.1", port));

    InetSocket s = InetConnectExA("localhost", port, kInetProtocolTcp, kGuardS, 0);
    ASSERT_NE(s, kInvalidInetSocket) << std::hex << InetGetLastError();
    EXPECT_TRUE(InetIsConnected(s));
    std::string message = "hello, kit\r\n";
    EXPECT_EQ(InetWrite(s, message.data(), static_cast<int>(message.size())),
              static_cast<int>(message.size()));
    // Gathered, not yet sent: nothing of it is acknowledged.
    EXPECT_EQ(InetUnacknowledgedBytes(s), static_cast<int64_t>(message.size()));
    EXPECT_EQ(ReadBytes(s, message.size()), message);
    EXPECT_EQ(InetUnacknowledgedBytes(s), 0); // echoed back, so all of it arrived

    // Reading one byte at a time sees the same bytes.
    std::string second = "xyz";
    InetWrite(s, second.data(), 3);
    std::string got;
    for (int i = 0; i < 3; ++i) {
        char c = 0;
        ASSERT_EQ(InetRead(s, &c, 1), 1);
        got += c;
    }
    EXPECT_EQ(got, second);

    EXPECT_EQ(InetDisconnect(s), 0);
    EXPECT_FALSE(InetIsConnected(s));
    EXPECT_EQ(InetDisconnect(s), -1);
    EXPECT_EQ(InetUnacknowledgedBytes(s), -1);
    char c;
    EXPECT_EQ(InetRead(s, &c, 1), -1);
    EXPECT_EQ(InetGetLastError(), InetErrorFromWsa(kWsaNotSocket));
}

TEST_F(InetKitTest, ReadFromAStalledPeerTimesOutAndEarlyCloseReadsAsEnd) {
    int stallPort = nettest::FreeTcpPort();
    nettest::ChildProcess stall;
    ASSERT_TRUE(
        stall.Start({"socat", "TCP-LISTEN:" + std::to_string(stallPort) + ",bind=127.0.0.1,reuseaddr,fork",
                     "SYSTEM:cat >/dev/null"}));
    ASSERT_TRUE(nettest::WaitForTcpPort("127.0.0.1", stallPort));

    InetSocket s = InetConnectExA("127.0.0.1", stallPort, kInetProtocolTcp, kGuardS, 0);
    ASSERT_NE(s, kInvalidInetSocket);
    ASSERT_TRUE(InetSetTimeout(s, 1));
    char buffer[16];
    EXPECT_EQ(InetRead(s, buffer, sizeof(buffer)), -1);
    EXPECT_EQ(InetGetLastError(), kInetErrorTimedOut);
    InetDisconnect(s);

    int closePort = nettest::FreeTcpPort();
    nettest::ChildProcess early;
    ASSERT_TRUE(
        early.Start({"socat", "TCP-LISTEN:" + std::to_string(closePort) + ",bind=127.0.0.1,reuseaddr,fork",
                     "SYSTEM:printf partial"}));
    ASSERT_TRUE(nettest::WaitForTcpPort("127.0.0.1", closePort));
    s = InetConnectExA("127.0.0.1", closePort, kInetProtocolTcp, kGuardS, 0);
    ASSERT_NE(s, kInvalidInetSocket);
    EXPECT_EQ(ReadAll(s), "partial");
    EXPECT_EQ(InetRead(s, buffer, sizeof(buffer)), 0);
    EXPECT_FALSE(InetIsConnected(s));
    InetDisconnect(s);
}

// An owner closing while its worker waits on a stalled peer: the worker's read ends at once with
// 10004 instead of after its time-out, and a thread that does not watch the interrupt reads on.
TEST_F(InetKitTest, AFiredInterruptBreaksOffTheWatchingThreadsWaits) {
    int stallPort = nettest::FreeTcpPort();
    nettest::ChildProcess stall;
    ASSERT_TRUE(
        stall.Start({"socat", "TCP-LISTEN:" + std::to_string(stallPort) + ",bind=127.0.0.1,reuseaddr,fork",
                     "SYSTEM:cat >/dev/null"}));
    ASSERT_TRUE(nettest::WaitForTcpPort("127.0.0.1", stallPort));

    InetInterrupt interrupt;
    EXPECT_FALSE(interrupt.IsFired());
    uint32_t error = 0;
    int result = 0;
    std::atomic<bool> connected{false};
    std::jthread worker([&] {
        InetInterruptWatch watch(interrupt);
        InetSocket s = InetConnectExA("127.0.0.1", stallPort, kInetProtocolTcp, 600, 0);
        connected = true;
        if (s == kInvalidInetSocket)
            return;
        char buffer[16];
        // A time-out of ten minutes: the read ends with the interrupt's error or not at all.
        result = InetRead(s, buffer, sizeof(buffer));
        error = InetGetLastError();
        InetDisconnect(s);
    });
    // On every path the worker's wait is broken off before it is joined.
    const testsupport::OnExit fire([&] { interrupt.Fire(); });
    // Fired while the worker reads (or just before: a fired interrupt ends the read at once too).
    ASSERT_TRUE(testsupport::WaitUntil([&] { return connected.load(); }));
    interrupt.Fire();
    worker.join();
    EXPECT_TRUE(interrupt.IsFired());
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, InetErrorFromWsa(kWsaInterrupted));
    EXPECT_EQ(InetGetErrorStringA(error), "Blocking operation was interrupted");

    // Fired before a connect of a watching thread: nothing is waited for at all.
    {
        InetInterruptWatch watch(interrupt);
        EXPECT_EQ(InetConnectExA("127.0.0.1", stallPort, kInetProtocolTcp, 60, kInetOptionSecure),
                  kInvalidInetSocket);
        EXPECT_EQ(InetGetLastError(), InetErrorFromWsa(kWsaInterrupted));
    }
    // Outside the watch the same thread waits as before (1 s time-out).
    InetSocket s = InetConnectExA("127.0.0.1", stallPort, kInetProtocolTcp, kGuardS, 0);
    ASSERT_NE(s, kInvalidInetSocket);
    ASSERT_TRUE(InetSetTimeout(s, 1));
    char buffer[16];
    EXPECT_EQ(InetRead(s, buffer, sizeof(buffer)), -1);
    EXPECT_EQ(InetGetLastError(), kInetErrorTimedOut);
    InetDisconnect(s);
}

TEST_F(InetKitTest, TlsVerifiesTheCertificateAndItsHostName) {
    auto good = nettest::TestCertificates::Create(m_dir.path(), {"localhost"}, {"127.0.0.1"});
    ASSERT_TRUE(good);
    auto other = nettest::TestCertificates::Create(m_dir.path(), {"someone-else.test"}, {}, "other");
    ASSERT_TRUE(other);
    nettest::ScopedEnv trust("SSL_CERT_FILE", good->caFile);

    TlsPeer peer;
    ASSERT_TRUE(peer.Start(*good, "127.0.0.1", (m_dir / "s_server.log")));

    // Direct TLS by name, then by address: both named in the certificate.
    for (std::string host : {"localhost", "127.0.0.1"}) {
        InetSocket s = InetConnectExA(host, peer.port(), kInetProtocolTcp, kGuardS, kInetOptionSecure);
        ASSERT_NE(s, kInvalidInetSocket) << host << " " << InetGetErrorStringA(InetGetLastError());
        InetSecurityInformation info;
        ASSERT_TRUE(InetGetSecurityInformationA(s, &info));
        EXPECT_TRUE(info.secured);
        EXPECT_EQ(info.certificateStatus, kInetCertificateValid);
        EXPECT_NE(info.subject.find("CN=localhost"), std::string::npos) << info.subject;
        EXPECT_NE(info.issuer.find("CN=Perovex Test CA"), std::string::npos) << info.issuer;
        EXPECT_GT(info.expiryYear, 2000);
        std::string request = "GET / HTTP/1.0\r\n\r\n";
        ASSERT_EQ(InetWrite(s, request.data(), static_cast<int>(request.size())),
                  static_cast<int>(request.size()));
        EXPECT_EQ(ReadAll(s).rfind("HTTP/1.0 200 ok", 0), 0u);
        InetDisconnect(s);
    }

    // A peer whose certificate names another host fails the connect.
    TlsPeer wrongName;
    ASSERT_TRUE(wrongName.Start(*other, "127.0.0.1", (m_dir / "s_server-other.log")));
    {
        nettest::ScopedEnv otherTrust("SSL_CERT_FILE", other->caFile);
        EXPECT_EQ(InetConnectExA("localhost", wrongName.port(), kInetProtocolTcp, kGuardS, kInetOptionSecure),
                  kInvalidInetSocket);
        EXPECT_EQ(InetGetLastError(), kInetErrorCertificateNameMismatch);
        EXPECT_EQ(InetConnectExA("127.0.0.1", wrongName.port(), kInetProtocolTcp, kGuardS, kInetOptionSecure),
                  kInvalidInetSocket);
        EXPECT_EQ(InetGetLastError(), kInetErrorCertificateNameMismatch);
    }

    // A certificate from a CA outside the trust store fails the connect.
    EXPECT_EQ(InetConnectExA("localhost", wrongName.port(), kInetProtocolTcp, kGuardS, kInetOptionSecure),
              kInvalidInetSocket);
    EXPECT_EQ(InetGetLastError(), kInetErrorCertificateNotTrusted);
}

// The next connection to the same server resumes the session of the last one; another name for the
// server, or another trust store, runs the full handshake with all its checks.
TEST_F(InetKitTest, TlsResumesASessionOnlyForTheSameServerAndTrustStore) {
    auto files = nettest::TestCertificates::Create(m_dir.path(), {"localhost"}, {"127.0.0.1"});
    ASSERT_TRUE(files);
    auto other = nettest::TestCertificates::Create(m_dir.path(), {"localhost"}, {}, "other");
    ASSERT_TRUE(other);
    nettest::ScopedEnv trust("SSL_CERT_FILE", files->caFile);
    TlsPeer peer;
    ASSERT_TRUE(peer.Start(*files, "127.0.0.1", (m_dir / "s_server.log")));

    // Each connection reads the reply, so the server's session tickets have come in by its end.
    auto exchange = [&](const std::string& host) {
        InetSocket s = InetConnectExA(host, peer.port(), kInetProtocolTcp, 5, kInetOptionSecure);
        EXPECT_NE(s, kInvalidInetSocket) << host << " " << InetGetErrorStringA(InetGetLastError());
        if (s == kInvalidInetSocket)
            return std::optional<bool>();
        InetSecurityInformation info;
        EXPECT_TRUE(InetGetSecurityInformationA(s, &info));
        EXPECT_EQ(info.certificateStatus, kInetCertificateValid);
        std::string request = "GET / HTTP/1.0\r\n\r\n";
        InetWrite(s, request.data(), static_cast<int>(request.size()));
        EXPECT_EQ(ReadAll(s).rfind("HTTP/1.0 200 ok", 0), 0u);
        InetDisconnect(s);
        return std::optional<bool>(info.resumed);
    };
    EXPECT_EQ(exchange("localhost"), false);
    EXPECT_EQ(exchange("localhost"), true);
    EXPECT_EQ(exchange("localhost"), true);
    EXPECT_EQ(exchange("127.0.0.1"), false);
    EXPECT_EQ(exchange("127.0.0.1"), true);

    // A trust store that does not hold the server's CA: no kept session lets the server through.
    nettest::ScopedEnv otherTrust("SSL_CERT_FILE", other->caFile);
    EXPECT_EQ(InetConnectExA("localhost", peer.port(), kInetProtocolTcp, 5, kInetOptionSecure),
              kInvalidInetSocket);
    EXPECT_EQ(InetGetLastError(), kInetErrorCertificateNotTrusted);
}

TEST_F(InetKitTest, TlsStartsOnAnAlreadyConnectedSocket) {
    auto files = nettest::TestCertificates::Create(m_dir.path(), {"localhost"}, {});
    ASSERT_TRUE(files);
    nettest::ScopedEnv trust("SSL_CERT_FILE", files->caFile);
    TlsPeer peer;
    ASSERT_TRUE(peer.Start(*files, "127.0.0.1", (m_dir / "s_server.log")));

    InetSocket s = InetConnectExA("127.0.0.1", peer.port(), kInetProtocolTcp, kGuardS, kInetOptionProxy);
    ASSERT_NE(s, kInvalidInetSocket);
    InetSecurityInformation info;
    ASSERT_TRUE(InetGetSecurityInformationA(s, &info));
    EXPECT_FALSE(info.secured);

    EXPECT_FALSE(InetEnableSecurityA(s, "wrong.example"));
    EXPECT_EQ(InetGetLastError(), kInetErrorCertificateNameMismatch);
    InetDisconnect(s);

    s = InetConnectExA("127.0.0.1", peer.port(), kInetProtocolTcp, kGuardS, kInetOptionProxy);
    ASSERT_NE(s, kInvalidInetSocket);
    ASSERT_TRUE(InetEnableSecurityA(s, "localhost")) << InetGetErrorStringA(InetGetLastError());
    ASSERT_TRUE(InetGetSecurityInformationA(s, &info));
    EXPECT_TRUE(info.secured);
    std::string request = "GET / HTTP/1.0\r\n\r\n";
    InetWrite(s, request.data(), static_cast<int>(request.size()));
    EXPECT_EQ(ReadAll(s).rfind("HTTP/1.0 200 ok", 0), 0u);
    InetDisconnect(s);
}

TEST_F(InetKitTest, UdpSendAndTimedReceive) {
    int echoPort = nettest::FreeUdpPort();
    nettest::ChildProcess echo;
    ASSERT_TRUE(echo.Start({"socat", "UDP4-RECVFROM:" + std::to_string(echoPort) + ",bind=127.0.0.1,fork",
                            // The datagram is read first: socat ends at once when it cannot
                            // hand it over, before the answer is out.
                            "SYSTEM:head -c 9 >/dev/null; echo SUCCESS"}));
    int quietPort = nettest::FreeUdpPort();
    nettest::ChildProcess quiet;
    ASSERT_TRUE(quiet.Start(
        {"socat", "-u", "UDP4-RECV:" + std::to_string(quietPort) + ",bind=127.0.0.1", "OPEN:/dev/null"}));

    ASSERT_TRUE(nettest::WaitForUdpPort("127.0.0.1", echoPort));
    ASSERT_TRUE(nettest::WaitForUdpPort("127.0.0.1", quietPort));

    InetSocket probe = InetConnectExA("127.0.0.1", echoPort, kInetProtocolUdp, kGuardS, 0);
    ASSERT_NE(probe, kInvalidInetSocket);
    ASSERT_EQ(InetWrite(probe, "PORTCHECK", 9), 9);
    char reply[513] = {};
    int n = InetRead(probe, reply, 512);
    ASSERT_GT(n, 0) << InetGetErrorStringA(InetGetLastError());
    EXPECT_EQ(std::string(reply, static_cast<size_t>(n)), "SUCCESS\n");
    InetDisconnect(probe);

    InetSocket s = InetConnectExA("127.0.0.1", quietPort, kInetProtocolUdp, 1, 0);
    ASSERT_NE(s, kInvalidInetSocket);
    ASSERT_EQ(InetWrite(s, "PORTCHECK", 9), 9);
    char buffer[64];
    EXPECT_EQ(InetRead(s, buffer, sizeof(buffer)), -1);
    EXPECT_EQ(InetGetLastError(), kInetErrorTimedOut);
    InetDisconnect(s);
}

TEST_F(InetKitTest, HostAddressesResolveAndFormat) {
    InetAddress address;
    ASSERT_TRUE(InetGetHostAddressA("localhost", &address));
    std::string text = InetFormatAddressA(address);
    EXPECT_TRUE(text == "127.0.0.1" || text == "::1") << text;
    ASSERT_TRUE(InetGetHostAddressA("127.0.0.9", &address));
    EXPECT_EQ(InetFormatAddressA(address), "127.0.0.9");
    // A name the resolver refuses without a look-up: "not found" with or without a network.
    EXPECT_FALSE(InetGetHostAddressA("-nothing-here.invalid", &address));
    EXPECT_EQ(InetGetLastError(), kInetErrorHostNotFound);
}

} // namespace
