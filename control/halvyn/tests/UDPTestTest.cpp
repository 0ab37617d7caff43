// The control's UDP reachability test against the reference server's PORTCHECK answer on
// 127.0.0.41:31002 (its answer replaced through the server's fault rules) and a port where nothing
// listens.
#include "control/halvyn/UDPTest.h"

#include "DovrelBase/cpp/BaseSettings.h"
#include "DovrelBase/cpp/tests/BaseTestSupport.h"

#include "tools/testsupport/RefServer.h"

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
        halvyn::UDPTest test(Policy(10).get(), "https://127.0.0.41", 0, halvyn::UDPTest::kPortCheckPort);
        EXPECT_EQ(test.IsAccessible(nullptr), accessible) << answer;
    }
    // Nothing listens on 127.0.0.42: the port is refused at once.
    halvyn::UDPTest nobody(Policy(10).get(), "https://127.0.0.42", 0, halvyn::UDPTest::kPortCheckPort);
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
        halvyn::UDPTest test(c.parameters ? Policy(c.parameters).get() : nullptr, "h", 0, 31002);
        EXPECT_EQ(test.GetTimeout(), c.timeout);
    }
}

TEST(UdpTestHost, TheSchemeGoesAndWhatFollowsTheHostStays) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://h.example:8443/path", "h.example:8443/path"},
        {"http://h.example", "h.example"},
        {"HTTPS://h.example", "HTTPS://h.example"},
        {"h.example", "h.example"},
        {"", ""},
    };
    for (const auto& [url, host] : cases)
        EXPECT_EQ(halvyn::UDPTest(nullptr, url, 0, 31002).Host, host) << url;
}

} // namespace
