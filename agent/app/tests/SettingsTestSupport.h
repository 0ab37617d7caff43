// Shared helpers of the settings, log bundle and upgrade tests: a private registry and temporary
// folder, the reference server of the fixture (its upgrade reply and fault rules), and running a
// worker thread's exchange with a window of the test thread to its end.
#pragma once

#include "AppTestSupport.h"
#include "DovrelBase/cpp/BaseSettings.h"
#include "platform/win/Window.h"
#include "tools/testsupport/RefServer.h"
#include "tools/testsupport/TestSupport.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>

namespace settingstest {

class SettingsTest : public ::testing::Test {
protected:
    SettingsTest() {
        BaseSettings settings;
        settings.SetString(kZantroKey, "RemoteHost", server.host(), kHKeyLocalMachine);
        settings.SetString(kZantroKey, "RTUrl", "https://" + server.host(), kHKeyLocalMachine);
    }
    void SetUp() override {
        ASSERT_TRUE(server.ok()) << "reference server not running (fixture agent_settings_refserver)";
        ASSERT_TRUE(server.SetFaults("[]"));
        SetUpgradeReply("");
    }
    void TearDown() override { server.SetFaults("[]"); }

    // The server's upgrade reply: `setting` is the JSON of the "upgrade" item of its config
    // ("" for its default, an up-to-date answer).
    void SetUpgradeReply(const std::string& setting) {
        const std::string config = server.state() + "/config.json";
        testsupport::WriteText(config + ".new", setting.empty() ? "{}" : "{\"upgrade\": " + setting + "}");
        std::filesystem::rename(config + ".new", config);
    }

    static uint32_t StoredDword(const char* name, uint32_t fallback = 0) {
        return BaseSettings().ReadDWORD(kZantroKey, name, fallback, kHKeyCurrentUser);
    }

    apptest::TempFolder temp;
    testsupport::RefServer server{SETTINGS_REFSERVER_STATE};
};

// Waits (real time, at most `limit`) until `done` holds, handling what other threads send to this
// thread's windows meanwhile. False when the time ran out.
inline bool WaitServing(const std::function<bool()>& done,
                        std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    bool ok = false;
    platform::WaitHandlingSends([&] { return (ok = done()) || std::chrono::steady_clock::now() > end; });
    return ok;
}

// True while this machine has an established TCP connection to port 443 of `host` (127.0.0.N):
// a request that is under way, from the client's side.
inline bool ConnectedTo443(const std::string& host) {
    const int lastByte = std::stoi(host.substr(host.rfind('.') + 1));
    char remote[16];
    std::snprintf(remote, sizeof remote, "%02X00007F:01BB", lastByte);
    std::istringstream table(testsupport::ReadText("/proc/net/tcp"));
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, peer, state;
        fields >> slot >> local >> peer >> state;
        if (peer == remote && state == "01")
            return true;
    }
    return false;
}

} // namespace settingstest
