/*
 * Tests the API client from its query string to the parsed JSON reply. The fixture gives each test
 * a settings store in a temporary folder, filled before the client is constructed, and a log that
 * captures what the client writes. One test checks the query text alone, one sends requests to a
 * local web server and then reads that server's log to see what was really sent, and one checks
 * where the API address comes from when none was set.
 */
#include "transfer/http/CHalvynAPI.h"

#include "DovrelBase/cpp/BaseSettings.h"
#include "transfer/http/tests/ClientTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using clienttest::CapturingLog;

class HalvynApiTest : public ::testing::Test {
protected:
    HalvynApiTest() : m_registry("PEROVEX_REGISTRY_DIR", m_dir.path()) {
        BaseSettings settings;
        settings.SetString(kZantroKey, "UserName", "site user", kHKeyCurrentUser);
        settings.SetString(kZantroKey, "APIKey", "Api-Secret-77", kHKeyCurrentUser);
    }

    // Declared before m_registry, whose initializer needs the folder's path; members are destroyed
    // in reverse, so the environment override ends before the folder goes.
    testsupport::TempFolder m_dir;
    nettest::ScopedEnv m_registry;
    CapturingLog m_log;
};

TEST_F(HalvynApiTest, QueryHoldsTheDefaultsInNameOrderWithItsOwnEncoding) {
    CHalvynAPI api(m_log.get());
    EXPECT_EQ(api.Connection.ErrorLimit, 1);
    EXPECT_EQ(api.Connection.BlockingTimeout, 300);
    EXPECT_EQ(api.Connection.UserName, "site user");
    EXPECT_EQ(api.Connection.Logger, m_log.get());
    EXPECT_FALSE(api.Connection.CLogIsLocal);

    api.SetParameter("b", "2");
    api.SetParameter("a", "x y/z:w,\"q\"");
    api.SetParameter("client_ver", "9");
    api.SetDefaultParameters();
    EXPECT_EQ(api.BuildQueryString(), "a=x%20y%2Fz:w,%22q%22&app_name=Pellum&b=2&client_ver=5.0.0.0");

    // A "%" in the input becomes "%25", and the blank after it "%20" rather than "+".
    struct {
        std::string in, out;
    } cases[] = {{"100% & more", "100%25%20%26%20more"}, {"k=v?#;$+<>~", "k%3Dv%3F%23%3B%24%2B%3C%3E%7E"}};
    for (const auto& c : cases)
        EXPECT_EQ(CHalvynAPI::URLEncode(c.in), c.out);
}

TEST_F(HalvynApiTest, GetParsesTheJsonReplyOfARealWebServer) {
    // python3's http.server serves the reply files of a folder tree.
    std::string root = (m_dir / "www");
    for (const char* dir :
         {"/www", "/www/api", "/www/api/v1", "/www/api/v1/halvyn", "/www/api/v1/halvyn/client"})
        ::mkdir((m_dir.path() + dir).c_str(), 0755);
    testsupport::WriteText(root + "/api/v1/halvyn/client/upgrade",
                           R"({"upgrade": true, "version": "5.1.0.0"})");
    testsupport::WriteText(root + "/api/v1/halvyn/client/empty", "{}");
    testsupport::WriteText(root + "/api/v1/halvyn/client/page", "<html><body>Sign in</body></html>");
    testsupport::WriteText(root + "/api/v1/halvyn/client/nested", std::string(1000, '['));
    int port = nettest::FreeTcpPort();
    nettest::ChildProcess server;
    ASSERT_TRUE(server.Start(
        {"python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1", "--directory", root},
        (m_dir / "http.server.log")));
    // The child process has started but may not be listening yet; a request sent too early would
    // be refused.
    ASSERT_TRUE(nettest::WaitForTcpPort("127.0.0.1", port));
    std::string url = "http://127.0.0.1:" + std::to_string(port);

    CHalvynAPI api(m_log.get());
    api.SetApiUrl(url);
    api.SetParameter("client_ver", "9");
    CHalvynAPIResponse response = api.Get("/api/v1/halvyn/client/upgrade");
    EXPECT_EQ(response.HttpStatus, 200);
    EXPECT_EQ(response.IsValid, 1);
    EXPECT_TRUE(response.GetJsonRoot()["upgrade"].asBool());
    EXPECT_EQ(response.GetJsonRoot()["version"].asString(), "5.1.0.0");
    EXPECT_EQ(api.GetResponse(), R"({"upgrade": true, "version": "5.1.0.0"})");

    response = api.Get("/api/v1/halvyn/client/empty");
    EXPECT_EQ(response.IsValid, 1);
    // An empty object is a valid reply, unlike the null root that a failed parse leaves.
    EXPECT_TRUE(response.JsonRoot.isObject());
    EXPECT_EQ(response.JsonRoot.size(), 0u);

    response = api.Get("/api/v1/halvyn/client/page");
    EXPECT_EQ(response.IsValid, 0);
    EXPECT_FALSE(response.ErrorMessage.empty());
    // The reply's text is kept even when it is not JSON, so the caller can still see what the
    // server sent.
    EXPECT_EQ(response.RawReply, "<html><body>Sign in</body></html>");
    EXPECT_TRUE(response.JsonRoot.isNull());

    // Nesting deeper than the reader's limit makes it throw: a parse failure like any other.
    response = api.Get("/api/v1/halvyn/client/nested");
    EXPECT_EQ(response.IsValid, 0);
    EXPECT_FALSE(response.ErrorMessage.empty());
    EXPECT_TRUE(response.JsonRoot.isNull());

    // A missing path: one attempt, the status kept, the reply not JSON.
    response = api.Get("/api/v1/halvyn/client/missing");
    EXPECT_EQ(response.HttpStatus, 404);
    EXPECT_EQ(response.IsValid, 0);

    // Stopped before its log is read, so that the server adds nothing more to it.
    server.Stop();
    std::string log = testsupport::ReadText((m_dir / "http.server.log"));
    // The query went as it stands: defaults in name order, no user name or access code added.
    EXPECT_NE(log.find("GET /api/v1/halvyn/client/upgrade?app_name=Pellum&client_ver=5.0.0.0 HTTP/1.1"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("accesscode"), std::string::npos);
    // The fixture stored this key in the settings, so the client could have logged it.
    EXPECT_FALSE(m_log.Contains("Api-Secret-77"));
}

TEST_F(HalvynApiTest, WithoutAnApiUrlTheSettingIsUsed) {
    BaseSettings settings;
    settings.SetString(kZantroKey, "RTUrl", "https://rt.example", kHKeyLocalMachine);
    CHalvynAPI api(m_log.get());
    // Constructing the client does not read the address setting; PrepareApiUrl does, and passes
    // the address on to the connection and its access manager.
    EXPECT_EQ(api.GetApiUrl(), "");
    api.PrepareApiUrl();
    EXPECT_EQ(api.GetApiUrl(), "https://rt.example");
    EXPECT_EQ(api.Connection.ApiUrl, "https://rt.example");
    EXPECT_EQ(api.Connection.StreamCZantroAccessManager->GetSelectedZantroAccessUrl(), "https://rt.example");
}

} // namespace
