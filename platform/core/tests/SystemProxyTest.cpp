#include "platform/core/SystemProxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace {

// Sets the proxy variables of one case and puts the old values back afterwards.
class ProxyEnvironment {
public:
    explicit ProxyEnvironment(const std::map<std::string, std::string>& values) {
        for (const char* name : kNames) {
            const char* old = std::getenv(name);
            m_saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
            ::unsetenv(name);
        }
        for (const auto& [name, value] : values)
            ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~ProxyEnvironment() {
        for (const auto& [name, value] : m_saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    static constexpr const char* kNames[] = {"https_proxy", "HTTPS_PROXY", "http_proxy",
                                             "HTTP_PROXY",  "no_proxy",    "NO_PROXY"};
    std::map<std::string, std::optional<std::string>> m_saved;
};

TEST(SystemProxy, TakesTheHttpsVariableFirstAndKeepsOnlyHostAndPort) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string expected;
    };
    const Case cases[] = {
        {{}, ""},
        {{{"https_proxy", "http://proxy.site:3128"}}, "proxy.site:3128"},
        {{{"https_proxy", "http://proxy.site:3128/"}, {"http_proxy", "other:1"}}, "proxy.site:3128"},
        {{{"HTTPS_PROXY", "proxy.site:8080"}, {"http_proxy", "other:1"}}, "proxy.site:8080"},
        {{{"https_proxy", "a:1"}, {"HTTPS_PROXY", "b:2"}}, "a:1"},
        {{{"http_proxy", "http://user:secret@plain.site:3128"}}, "plain.site:3128"},
        {{{"HTTP_PROXY", "ignored:1"}}, ""}, // the upper-case form is not trusted, as curl does
        {{{"https_proxy", "  proxy.site  "}}, "proxy.site"},
    };
    for (const auto& c : cases) {
        ProxyEnvironment env(c.env);
        EXPECT_EQ(c.expected, platform::SystemProxy()) << testing::PrintToString(c.env);
    }
}

TEST(SystemProxy, NoProxyNamesHostsAndTheirDomainsReachedDirectly) {
    struct Case {
        std::string noProxy;
        std::string host;
        bool bypassed;
    };
    const Case cases[] = {
        {"", "server.example.org", false},
        {"*", "server.example.org", true},
        {"example.org", "server.example.org", true},
        {".example.org", "server.example.org", true},
        {"example.org", "example.org", true},
        {"example.org", "badexample.org", false},
        {"localhost, 127.0.0.29 ,other", "127.0.0.29", true},
        {"localhost,127.0.0.29", "127.0.0.2", false},
        {"Example.ORG:443", "SERVER.example.org", true},
        {"server.example.org", "example.org", false},
    };
    for (const auto& c : cases) {
        ProxyEnvironment env({{"no_proxy", c.noProxy}, {"https_proxy", "proxy:3128"}});
        EXPECT_EQ(c.bypassed, platform::SystemProxyBypasses(c.host)) << c.noProxy << " / " << c.host;
        EXPECT_EQ(c.bypassed ? "" : "proxy:3128", platform::SystemProxyFor(c.host))
            << c.noProxy << " / " << c.host;
    }
    ProxyEnvironment upper({{"NO_PROXY", "example.org"}, {"https_proxy", "proxy:3128"}});
    EXPECT_EQ("", platform::SystemProxyFor("a.example.org"));
    EXPECT_EQ("proxy:3128", platform::SystemProxyFor("")) << "an unknown host takes the proxy";
}

} // namespace
