// The self-test's UDP reachability test against the reference server's PORTCHECK answer on
// UDP 31002 of its loopback address (its answer replaced through the server's fault rules) and an
// address of the test's own where nothing listens.
#include "ruft/session/UDPTest.h"
#include "ruft/session/PersistentManager.h"
#include "transfer/policy/CZantroTransferPolicy.h"

#include "DovrelBase/cpp/BaseSettings.h"
#include "DovrelBase/cpp/tests/BaseTestSupport.h"

#include "tools/testsupport/RefServer.h"
#include "tools/testsupport/TestSupport.h"

namespace {

class UdpReachability : public basetest::TempFolderTest {
protected:
    void SetUp() override {
        basetest::TempFolderTest::SetUp();
        ASSERT_TRUE(m_server.ok()) << "the reference server of the fixture is not running";
    }
    void TearDown() override {
        m_server.SetFaults("[]");
        basetest::TempFolderTest::TearDown();
    }
    static std::unique_ptr<CZantroTransferPolicy> Policy(std::optional<uint32_t> timeout) {
        UdpTestParameters* parameters = nullptr;
        if (timeout) {
            parameters = new UdpTestParameters();
            parameters->UdpTestTimeout = *timeout;
        }
        return std::make_unique<CZantroTransferPolicy>("TestControlView", kTransferMethodStream, nullptr,
                                                       parameters);
    }

    testsupport::RefServer m_server{SELFTEST_REFSERVER_STATE};
};

TEST_F(UdpReachability, OnlyAnAnswerBeginningWithSuccessCounts) {
    // The answers as the server's fault rule (JSON) gives them.
    const std::pair<const char*, bool> answers[] = {
        {"SUCCESS\\r\\n", true}, {"SUCCESSFUL", true}, {"SUCCESS \\t", true},
        {"success", false},      {"SUCCES", false},    {"", false},
    };
    for (const auto& [answer, accessible] : answers) {
        ASSERT_TRUE(m_server.SetFaults(
            std::string(R"([{"kind": "portcheck", "action": "refuse", "reply": ")") + answer + R"("}])"));
        // The server answers every time: a time-out of minutes is a guard only.
        UDPTest test(Policy(300).get(), m_server.url(), 0, PersistentManager::kUdpTestPort);
        EXPECT_EQ(test.IsAccessible(nullptr), accessible) << answer;
    }
    // Nothing listens on the test's own address: the port is refused at once.
    const testsupport::LoopbackAddress address;
    UDPTest nobody(Policy(10).get(), "https://" + address.str(), 0, PersistentManager::kUdpTestPort);
    EXPECT_FALSE(nobody.IsAccessible(nullptr));
}

TEST_F(UdpReachability, TheTimeOutComesFromTheRegistryThenTheServerAndIsAtLeastFiveSeconds) {
    struct Case {
        std::optional<uint32_t> registry;
        std::optional<uint32_t> parameters;
        int timeout;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, 10},
        {std::nullopt, 0, 5},
        {std::nullopt, 30, 30},
        {2, 30, 5},
        {7, 30, 7},
        {0, 12, 12},
    };
    BaseSettings settings;
    for (const Case& c : cases) {
        if (c.registry)
            settings.SetDWORD(kZantroKey, "UdpTestTimeout", *c.registry, kHKeyLocalMachine);
        else
            settings.DeleteValue(kZantroKey, "UdpTestTimeout", kHKeyLocalMachine);
        UDPTest test(c.parameters ? Policy(c.parameters).get() : nullptr, "h", 0, 31002);
        EXPECT_EQ(test.GetTimeoutSeconds(), static_cast<uint32_t>(c.timeout));
    }
}

// Only the host: a port or a path of the URL would make the test ask a host that is not there.
TEST(UdpTestHost, TheSchemePortAndPathGo) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://h.example:8443/path", "h.example"},
        {"http://h.example", "h.example"},
        {"HTTPS://h.example", "HTTPS"}, // the scheme is compared as written
        {"h.example", "h.example"},
        {"", ""},
    };
    for (const auto& [url, host] : cases)
        EXPECT_EQ(UDPTest(nullptr, url, 0, 31002).GetHost(), host) << url;
}

} // namespace
