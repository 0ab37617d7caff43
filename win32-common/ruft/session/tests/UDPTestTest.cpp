// The UDP reachability test: the host it takes from an access URL, its time-out, and real peers:
// socat answering, silent or answering wrongly, and the reference server's PORTCHECK.
#include "ruft/session/UDPTest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "DovrelBase/cpp/BaseSettings.h"
#include "DovrelBase/cpp/tests/BaseTestSupport.h"
#include "platform/core/Clock.h"
#include "platform/net/tests/NetTestSupport.h"
#include "tools/testsupport/RefServer.h"
#include "tools/testsupport/TestSupport.h"
#include "transfer/policy/CZantroTransferPolicy.h"

namespace {

TEST(UDPTestHostTest, TheHostIsTheAccessUrlsHostAlone) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://halvyn.example.test", "halvyn.example.test"},
        {"https://halvyn.example.test:443/Dovrel/API", "halvyn.example.test"},
        {"http://10.1.2.3:8080", "10.1.2.3"},
        {"https://user@10.1.2.3/path?x=1", "10.1.2.3"},
        {"https://[::1]:443/path", "::1"},
        {"plain.example.test", "plain.example.test"},
        {"HTTPS://upper.example.test", "HTTPS"}, // the scheme is compared as written
    };
    for (const auto& [url, host] : cases)
        EXPECT_EQ(UDPTest::HostOfUrl(url), host) << url;
}

class UDPTestTimeoutTest : public basetest::TempFolderTest {};

TEST_F(UDPTestTimeoutTest, TheSettingComesFirstThenTheServerAndNeverBelowFiveSeconds) {
    struct Case {
        uint32_t setting;
        std::optional<uint32_t> server;
        uint32_t seconds;
    };
    const std::vector<Case> cases = {
        {0, std::nullopt, 10}, {0, 0, 5}, {0, 7, 7}, {0, 3, 5}, {2, std::nullopt, 5}, {12, 30, 12},
        {40, std::nullopt, 40}};
    for (const Case& c : cases) {
        BaseSettings settings(nullptr);
        settings.SetDWORD("Software\\Perovex\\Zantro", "UdpTestTimeout", c.setting, "HKEY_LOCAL_MACHINE");
        CZantroTransferPolicy policy("UploadThread", kTransferMethodTarvoEverything, nullptr,
                                     c.server ? new UdpTestParameters : nullptr);
        if (c.server)
            policy.UdpTestParameters->UdpTestTimeout = *c.server;
        EXPECT_EQ(UDPTest(&policy, "https://h.example.test", 0, 31002).GetTimeoutSeconds(), c.seconds)
            << c.setting << " " << (c.server ? static_cast<int>(*c.server) : -1);
    }
}

// socat on a free UDP port of 127.0.0.1: answering every datagram with `reply` (printf format),
// or silent. It runs in a process group of its own with its output away from the test's, so that
// the children it forks per datagram end with it and none can hold the test's output open.
class UdpPeer {
public:
    explicit UdpPeer(const std::optional<std::string>& reply) : m_port(nettest::FreeUdpPort()) {
        const std::string address = std::to_string(m_port) + ",bind=127.0.0.1";
        if (reply)
            m_process.Start({"/usr/bin/socat", "UDP4-RECVFROM:" + address + ",fork",
                             // The datagram is read first: socat must be able to hand it over.
                             "SYSTEM:head -c 9 >/dev/null; printf '" + *reply + "'"});
        else
            m_process.Start({"/usr/bin/socat", "-u", "UDP4-RECV:" + address, "OPEN:/dev/null"});
        // Ready once the socket is bound; a socat that could not bind has ended.
        EXPECT_TRUE(nettest::WaitForUdpPort("127.0.0.1", m_port, &m_process)) << m_port;
    }
    int port() const { return m_port; }

private:
    int m_port;
    nettest::ChildProcess m_process;
};

class UDPTestPeerTest : public basetest::TempFolderTest {};

TEST_F(UDPTestPeerTest, OnlyAnAnswerStartingWithSuccessPasses) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"SUCCESS\\r\\n", true},  {"SUCCESSFUL", true},     {"SUCCESS", true},
        {"success\\r\\n", false}, {"FAILURE\\r\\n", false}, {"SUCC", false}};
    // Every peer answers: a time-out of minutes is a guard only.
    CZantroTransferPolicy policy("UploadThread", kTransferMethodTarvoEverything, nullptr,
                                 new UdpTestParameters);
    policy.UdpTestParameters->UdpTestTimeout = 300;
    for (const auto& [reply, passes] : cases) {
        UdpPeer peer(reply);
        // A port and a path in the access URL do not disturb the test.
        UDPTest test(&policy, "https://127.0.0.1:443/Dovrel/API", 0, peer.port());
        EXPECT_EQ(test.IsAccessible(nullptr), passes) << reply;
    }
}

TEST_F(UDPTestPeerTest, ASilentPeerFailsAfterTheTimeOutOnTheProcessClock) {
    UdpPeer peer(std::nullopt);
    basetest::MemoryAppender* lines = nullptr;
    std::unique_ptr<CLog> log = basetest::MakeMemoryLog(lines);
    platform::ScopedTestClock clock;
    const int64_t start = platform::GetClock().MonotonicMs();
    CZantroTransferPolicy policy("UploadThread", kTransferMethodTarvoEverything, nullptr,
                                 new UdpTestParameters);
    policy.UdpTestParameters->UdpTestTimeout = 1; // raised to the floor of 5 s
    EXPECT_FALSE(UDPTest(&policy, "https://127.0.0.1", 0, peer.port()).IsAccessible(log.get()));
    const int64_t waited = platform::GetClock().MonotonicMs() - start;
    EXPECT_GE(waited, 5000);
    EXPECT_LT(waited, 5200);
    EXPECT_TRUE(lines->Contains("UDP Port <" + std::to_string(peer.port()) + "> Timeout <5>"));
    EXPECT_TRUE(lines->Contains("Error reading response to UDP message"));
}

// The refusal ends the wait: no time passes on the process clock, where a silent peer costs the
// whole time-out (at least 5 s).
TEST_F(UDPTestPeerTest, NothingListeningFailsAtOnce) {
    const int port = testsupport::FreeLoopbackPort();
    platform::ScopedTestClock clock;
    const int64_t before = clock.clock().MonotonicMs();
    EXPECT_FALSE(UDPTest(nullptr, "https://127.0.0.1", 0, port).IsAccessible(nullptr));
    EXPECT_LT(clock.clock().MonotonicMs() - before, 5000);
}

class UDPTestRefServerTest : public basetest::TempFolderTest {
protected:
    void SetUp() override {
        basetest::TempFolderTest::SetUp();
        ASSERT_TRUE(m_server.ok());
        m_server.SetFaults("[]");
    }
    void TearDown() override {
        m_server.SetFaults("[]");
        basetest::TempFolderTest::TearDown();
    }
    testsupport::RefServer m_server{RUFT_SESSION_REFSERVER_STATE};
};

TEST_F(UDPTestRefServerTest, PortcheckOfTheReferenceServer) {
    EXPECT_TRUE(UDPTest(nullptr, m_server.url() + "/some/path", 0, 31002).IsAccessible(nullptr));
    m_server.SetFaults(R"([{"kind": "portcheck", "reply": "REFUSED\r\n"}])");
    EXPECT_FALSE(UDPTest(nullptr, m_server.url(), 0, 31002).IsAccessible(nullptr));
    m_server.SetFaults(R"([{"kind": "portcheck", "action": "refuse"}])");
    platform::ScopedTestClock clock(20.0);
    EXPECT_FALSE(UDPTest(nullptr, m_server.url(), 0, 31002).IsAccessible(nullptr));
}

} // namespace
