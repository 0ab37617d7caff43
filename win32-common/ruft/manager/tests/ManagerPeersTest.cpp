// Peers other than a well-behaved tvcp: strangers on the management port, byte fixtures sent by
// socat, and what is left once the manager is destroyed.
#include "ruft/manager/ManagerImpl.h"

#include "platform/process/Process.h"
#include "ruft/manager/tests/ManagerTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace {

using namespace Tarvo::RuftManager;
using rufttest::EventRecorder;
using rufttest::Order;
using rufttest::TvcpPlace;

// A plain TCP client of the manager's port.
class Stranger {
public:
    explicit Stranger(uint16_t port) : m_socket(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        m_connected = ::connect(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Stranger() { ::close(m_socket); }
    bool Connected() const { return m_connected; }
    void Send(const std::string& bytes) { ::send(m_socket, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // What arrives until the manager closes the connection (or `limit` passes): the bytes, and
    // whether it was closed.
    std::pair<std::string, bool> ReadUntilClosed(std::chrono::milliseconds limit = testsupport::kWaitGuard) {
        std::string bytes;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            pollfd ready{m_socket, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0)
                continue;
            char chunk[512];
            const ssize_t got = ::recv(m_socket, chunk, sizeof chunk, 0);
            if (got <= 0)
                return {bytes, true};
            bytes.append(chunk, static_cast<size_t>(got));
        }
        return {bytes, false};
    }

private:
    int m_socket;
    bool m_connected = false;
};

class ManagerPeersTest : public ::testing::Test {
protected:
    void TearDown() override { Manager::Destroy(); }

    uint16_t Port() const { return static_cast<ManagerImpl*>(Manager::GetInstance(true))->GetPort(); }

    // Sends one file through the job and waits for its stop.
    void SendOneFile(Manager* manager, const std::string& id, EventRecorder& events, size_t stops) {
        testsupport::WriteText(m_place / "local/a.bin", "payload");
        manager->AddSourcePath(id, m_place / "local/a.bin", "", 0, 0);
        ASSERT_TRUE(events.WaitFor(F_EVENT_FILE_STOP, stops));
        EXPECT_EQ(testsupport::ReadText(m_place.ServerFolder() + "/a.bin"), "payload");
    }

    TvcpPlace m_place;
};

TEST_F(ManagerPeersTest, HalfAMessageHoldsUpNoJobAndNoShutdown) {
    Manager* manager = Manager::GetInstance(true);
    Stranger stranger(Port());
    ASSERT_TRUE(stranger.Connected());
    stranger.Send("RUFTMGR 2\r\nType: INIT\r\nUserStr: ");

    EventRecorder events;
    Order order;
    const std::string id = manager->LaunchJob(&order.order, &events);
    ASSERT_TRUE(events.WaitFor(F_EVENT_SESSION_START));
    SendOneFile(manager, id, events, 1);
    Manager::Destroy();
    EXPECT_TRUE(stranger.ReadUntilClosed().second);
}

TEST_F(ManagerPeersTest, StrangersCannotTakeAJobOverOrInventOne) {
    Manager* manager = Manager::GetInstance(true);
    EventRecorder events;
    Order order;
    const std::string id = manager->LaunchJob(&order.order, &events);
    ASSERT_TRUE(events.WaitFor(F_EVENT_SESSION_START));

    // The job id is on tvcp's command line for anyone to read; a second connection naming it is
    // refused and never hears the password.
    Stranger thief(Port());
    thief.Send("RUFTMGR 2\nType: QUERY\nQuery: PASSWORD\nUserStr: " + id + "\n\n");
    const auto [answer, closed] = thief.ReadUntilClosed();
    EXPECT_TRUE(closed);
    EXPECT_EQ(answer, "");

    Stranger inventor(Port());
    inventor.Send("RUFTMGR 2\nType: INIT\nUserStr: made-up\n\nRUFTMGR 2\nType: SESSION\nSessionId: 1\n\n");
    EXPECT_TRUE(inventor.ReadUntilClosed().second);
    EXPECT_EQ(manager->GetJobIdList(), std::vector<std::string>{id});

    const std::string log = m_place.Log();
    EXPECT_NE(log.find("RUFT Manager: [" + id + "] job is not waiting for a connection - refusing another"),
              std::string::npos);
    EXPECT_NE(log.find("RUFT Manager: user string (made-up) matches no job - refusing the connection"),
              std::string::npos);
    EXPECT_EQ(log.find("QUERYRSP"), std::string::npos);
    // The job itself goes on undisturbed.
    SendOneFile(manager, id, events, 1);
    EXPECT_EQ(events.Numbers(), (std::vector<int32_t>{1, 8, 3, 4}));
}

// socat delivers a byte fixture in place of tvcp: CRLF and LF lines, a message that breaks the
// protocol, and a connection that ends without DONE.
TEST_F(ManagerPeersTest, ByteFixtureFromSocatDrivesAJob) {
    m_place.AddHost("silent.example.test", R"({"never_connect": true})");
    Manager* manager = Manager::GetInstance(true);
    EventRecorder events;
    Order order(false, {}, "silent.example.test");
    const std::string id = manager->LaunchJob(&order.order, &events);
    testsupport::WriteText(
        m_place / "fixture.bin",
        "RUFTMGR 2\r\nType: INIT\r\nUserStr: " + id +
            "\r\n\r\n"
            "RUFTMGR 2\nType: SESSION\nSessionId: 5\nUser: radiology\nDirection: Send\nRate: 800\n\n"
            "RUFTMGR 2\nType: HELLO\n\n"
            "RUFTMGR 2\r\nType: STATS\r\nFile: /data/a.dcm\r\nSize: 100\r\nWritten: 40\r\n\r\n"
            "RUFTMGR 2\nType: STATS\nFile: /data/a.dcm\nSize: 100\nWritten: 70\n\n");
    platform::ProcessOptions options;
    options.arguments = {"/usr/bin/socat", "-u", "OPEN:" + (m_place / "fixture.bin"),
                         "TCP:127.0.0.1:" + std::to_string(Port())};
    ASSERT_EQ(platform::RunProcess(options), 0);
    ASSERT_TRUE(events.WaitFor(F_EVENT_SESSION_ERROR));
    EXPECT_EQ(events.Numbers(), (std::vector<int32_t>{1, 8, 3, 5, 7}));
    const rufttest::RecordedEvent last = events.Events().back();
    EXPECT_EQ(last.job.err_code, 27);
    EXPECT_EQ(last.job.err_description, "Transfer failed unexpectedly");
    EXPECT_EQ(last.job.target_rate, 800u);
    EXPECT_EQ(last.file.filename, "/data/a.dcm");
    EXPECT_EQ(last.file.bytes_written, 70u);
    EXPECT_EQ(last.job.total_bytes_written, 70u);
    EXPECT_NE(m_place.Log().find("RUFT Manager: parsing error in RUFT message"), std::string::npos);
}

TEST_F(ManagerPeersTest, DestroyLeavesNoSocketAndNoTvcp) {
    m_place.AddHost("silent.example.test", R"({"never_connect": true})");
    Manager* manager = Manager::GetInstance(true);
    const uint16_t port = Port();
    EventRecorder events;
    Order running;
    const std::string runningId = manager->LaunchJob(&running.order, &events);
    Order silent(false, {}, "silent.example.test");
    const std::string silentId = manager->LaunchJob(&silent.order, nullptr);
    ASSERT_TRUE(events.WaitFor(F_EVENT_SESSION_START));
    Stranger idle(port);
    ASSERT_TRUE(idle.Connected());
    ASSERT_FALSE(rufttest::ProcessesWithArgument("-u" + runningId).empty());
    ASSERT_FALSE(rufttest::ProcessesWithArgument("-u" + silentId).empty());
    ASSERT_TRUE(rufttest::ProcessHoldsSocketOnPort(port));

    Manager::Destroy();
    EXPECT_TRUE(rufttest::ProcessesWithArgument("-u" + runningId).empty());
    EXPECT_TRUE(rufttest::ProcessesWithArgument("-u" + silentId).empty());
    EXPECT_FALSE(rufttest::ProcessHoldsSocketOnPort(port));
    EXPECT_TRUE(idle.ReadUntilClosed().second);
}

} // namespace
