// The manager's operations and their checks, the singleton, callbacks, the debug level and the
// port file, with tvcp stand-ins that never report back unless a test needs them to.
#include "ruft/manager/ManagerImpl.h"

#include "platform/core/Clock.h"
#include "ruft/manager/Environment.h"
#include "ruft/manager/Location.h"
#include "ruft/manager/tests/ManagerTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace Tarvo::RuftManager;
using rufttest::EventRecorder;
using rufttest::Order;
using rufttest::ThrownMessage;
using rufttest::TvcpPlace;

class ManagerOperationsTest : public ::testing::Test {
protected:
    void TearDown() override { Manager::Destroy(); }

    static size_t Count(const std::string& text, const std::string& part) {
        size_t count = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++count;
        return count;
    }

    TvcpPlace m_place{R"({"never_connect": true})"};
};

TEST_F(ManagerOperationsTest, OrderWithoutParametersOrPathsBecomesAPersistentJob) {
    Manager* manager = Manager::GetInstance(true);
    Order order;
    order.order.xferParams = nullptr;
    const std::string id = manager->LaunchJob(&order.order, nullptr);
    ASSERT_TRUE(order.order.defaultParams);
    EXPECT_EQ(order.order.xferParams, order.order.defaultParams.get());
    EXPECT_TRUE(order.order.xferParams->keepalive);
    const std::string log = m_place.Log();
    EXPECT_NE(log.find("RUFT Manager: Warning... no XferParams specified, assuming defaults."),
              std::string::npos);
    EXPECT_NE(log.find("RUFT Manager: Warning... no source file specified, assuming persistent transfer."),
              std::string::npos);
    EXPECT_NE(log.find("-u" + id + " --keepalive"), std::string::npos);
    EXPECT_EQ(manager->GetJobIdList(), std::vector<std::string>{id});
}

TEST_F(ManagerOperationsTest, RefusedOrdersLeaveNoJob) {
    Manager* manager = Manager::GetInstance(true);
    XferParams persistent;
    persistent.keepalive = true;
    Order withPath(false, persistent);
    withPath.remote->AddPath("/incoming/x");
    EXPECT_EQ(ThrownMessage<ValidationException>([&] { manager->LaunchJob(&withPath.order, nullptr); }),
              "To start a persistent session do not add any paths to Source or Destination objects");

    Order noDestination;
    noDestination.order.destination = nullptr;
    EXPECT_EQ(ThrownMessage<ValidationException>([&] { manager->LaunchJob(&noDestination.order, nullptr); }),
              "A transfer order needs a source and a destination location");

    Order injected;
    auto hostile = CreateRemoteLocation("host\n--remove-after-transfer", "u", "p");
    injected.order.destination = hostile.get();
    EXPECT_THROW(manager->LaunchJob(&injected.order, nullptr), ValidationException);
    EXPECT_TRUE(manager->GetJobIdList().empty());
    EXPECT_TRUE(fs::is_empty(m_place / "tmp") || !fs::exists(m_place / "tmp/tvcp-list-"));
}

TEST_F(ManagerOperationsTest, OperationsOnAJobWhoseTvcpHasNotConnected) {
    Manager* manager = Manager::GetInstance(true);
    Order order;
    const std::string id = manager->LaunchJob(&order.order, nullptr);

    EXPECT_EQ(ThrownMessage<StateException>([&] { manager->AddSourcePath(id, "/a", "", 0, 0); }),
              "Can't add source path - invalid socket");
    EXPECT_EQ(ThrownMessage<StateException>([&] { manager->RemoveJob(id); }),
              "error removing job in current state");
    EXPECT_EQ(ThrownMessage<SendException>([&] { manager->ControlJob(kControlNothing, nullptr, id); }),
              "<nothing thrown>");
    EXPECT_EQ(ThrownMessage<SendException>([&] { manager->ControlJob(kControlTargetRate, nullptr, id); }),
              "error sending null update params in management message");
    EXPECT_EQ(ThrownMessage<SendException>([&] { manager->ControlJob(kControlPause, nullptr, id); }),
              "error sending RUFT management message");
    EXPECT_EQ(ThrownMessage<SendException>([&] { manager->StopJob(id); }),
              "error sending RUFT management message");
    const std::string log = m_place.Log();
    EXPECT_NE(
        log.find("RUFT Manager: [" + id + "] Can't add source path - invalid socket (throwing exception)"),
        std::string::npos);
    EXPECT_NE(
        log.find("RUFT Manager: [" + id + "] can't remove job in current state: Idle (throwing exception)"),
        std::string::npos);

    // A job given a source path is not persistent.
    Order single;
    single.local->AddPath(m_place / "single.bin");
    const std::string singleId = manager->LaunchJob(&single.order, nullptr);
    EXPECT_EQ(ThrownMessage<InvalidOperationException>([&] { manager->StopJob(singleId); }),
              "this job is not persistent - use CancelJob instead");
    EXPECT_EQ(ThrownMessage<InvalidOperationException>([&] { manager->LockPersistentJob(singleId); }),
              "this job is not persistent - use CancelJob instead");
    EXPECT_EQ(ThrownMessage<StateException>([&] { manager->AddSourcePath(singleId, "/a", "", 0, 0); }),
              "job not persistent - can't add source");
    std::vector<std::string> ids = {id, singleId};
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(manager->GetJobIdList(), ids);
}

TEST_F(ManagerOperationsTest, EveryOperationOnAnUnknownJobSaysSo) {
    Manager* manager = Manager::GetInstance(true);
    EXPECT_TRUE(manager->GetJobIdList().empty());
    EventRecorder events;
    JobStats stats;
    const std::vector<std::function<void()>> operations = {
        [&] { manager->ControlJob(kControlPause, nullptr, "nope"); },
        [&] { manager->AddSourcePath("nope", "/a", "", 0, 0); },
        [&] { manager->CancelJob("nope"); },
        [&] { manager->StopJob("nope"); },
        [&] { manager->LockPersistentJob("nope"); },
        [&] { manager->RemoveJob("nope"); },
        [&] { manager->AddCallback("nope", &events); },
        [&] { manager->GetJobStats(&stats, "nope"); },
    };
    for (size_t i = 0; i < operations.size(); ++i)
        EXPECT_EQ(ThrownMessage<JobNotFoundException>(operations[i]), "error locating RUFT Job") << i;
}

TEST_F(ManagerOperationsTest, InitTimeoutFailsOnlyJobsThatNeverSaidInit) {
    platform::ScopedTestClock clock;
    m_place.AddHost("talks.example.test", "{}");
    Manager* manager = Manager::GetInstance(true);
    EventRecorder silentEvents;
    EventRecorder talkingEvents;
    Order silent;
    const std::string silentId = manager->LaunchJob(&silent.order, &silentEvents);
    Order talking(false, {}, "talks.example.test");
    const std::string talkingId = manager->LaunchJob(&talking.order, &talkingEvents);
    ASSERT_TRUE(talkingEvents.WaitFor(F_EVENT_SESSION_START));
    ASSERT_FALSE(rufttest::ProcessesWithArgument("-u" + silentId).empty());

    clock.clock().Advance(std::chrono::milliseconds(21'001));
    ASSERT_TRUE(silentEvents.WaitFor(F_EVENT_SESSION_ERROR));
    JobStats stats;
    manager->GetJobStats(&stats, silentId);
    EXPECT_EQ(stats.job_state, kFailed);
    EXPECT_EQ(stats.err_code, 11);
    EXPECT_EQ(stats.err_description, "tvcp process timed out");
    EXPECT_NE(
        m_place.Log().find("RUFT Manager: error - INIT not received after 20 seconds. Closing mgmt socket."),
        std::string::npos);
    manager->GetJobStats(&stats, talkingId);
    EXPECT_EQ(stats.job_state, kStarting);
    EXPECT_EQ(talkingEvents.Numbers(), (std::vector<int32_t>{F_EVENT_CONNECTING, F_EVENT_SESSION_START}));
    // The silent tvcp is told to end; its job can go.
    for (int i = 0; i < 200 && !rufttest::ProcessesWithArgument("-u" + silentId).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(rufttest::ProcessesWithArgument("-u" + silentId).empty());
    manager->RemoveJob(silentId);
    EXPECT_EQ(ThrownMessage<JobNotFoundException>([&] { manager->RemoveJob(silentId); }),
              "error locating RUFT Job");
}

TEST_F(ManagerOperationsTest, GlobalCallbacksThatThrowOrCallBackIn) {
    m_place.SetFaults("{}");
    Manager* manager = Manager::GetInstance(true);
    EventRecorder thrower;
    EventRecorder global;
    EventRecorder never;
    thrower.SetAction([](int32_t) { throw Exception("callback refused"); });
    // A callback runs on the handler thread with the job table held; calling back into the
    // manager is refused by the mutex, logged, and carried out under the handler's hold.
    std::string seenState;
    global.SetAction([&](int32_t event) {
        if (event != F_EVENT_SESSION_START)
            return;
        JobStats stats;
        const std::vector<std::string> ids = manager->GetJobIdList();
        manager->GetJobStats(&stats, ids.front());
        seenState = SessionStateName(stats.job_state);
    });
    manager->AddGlobalCallback(&thrower);
    manager->AddGlobalCallback(&global);
    manager->AddGlobalCallback(&never);
    manager->RemoveGlobalCallback(nullptr);
    manager->RemoveGlobalCallback(&never);
    EventRecorder stranger;
    manager->RemoveGlobalCallback(&stranger);

    Order order;
    const std::string id = manager->LaunchJob(&order.order, nullptr);
    ASSERT_TRUE(global.WaitFor(F_EVENT_SESSION_START));
    EXPECT_EQ(thrower.Numbers(), (std::vector<int32_t>{F_EVENT_CONNECTING, F_EVENT_SESSION_START}));
    EXPECT_TRUE(never.Numbers().empty());
    EXPECT_EQ(seenState, "Starting");
    const std::string log = m_place.Log();
    EXPECT_NE(log.find("RUFT Manager: Unexpected exception during callback: callback refused"),
              std::string::npos);
    EXPECT_NE(log.find("RUFT Utils: can't acquire mutex, error=35"), std::string::npos);
    EXPECT_NE(log.find("RUFT Utils: can't release mutex (not owner)"), std::string::npos);
    EXPECT_EQ(global.Events().front().job.job_id, id);
}

TEST_F(ManagerOperationsTest, DebugLevelReachesTvcpOnlyWhenTheManagerKeepsItsLog) {
    Manager* manager = Manager::GetInstance(true);
    manager->SetDebugLevel(7);
    Order loud;
    const std::string loudId = manager->LaunchJob(&loud.order, nullptr);
    EXPECT_NE(m_place.Log().find("--mode=send"), std::string::npos);
    EXPECT_NE(m_place.Log().find("-DDDD --mode=send"), std::string::npos);
    EXPECT_EQ(m_place.Log().find("-DDDDD"), std::string::npos);
    manager->SetDebugLevel(0);
    Manager::Destroy();

    manager = Manager::GetInstance(false);
    manager->SetDebugLevel(3);
    Order quiet;
    manager->LaunchJob(&quiet.order, nullptr);
    // Without its own log the manager ignores the level (and writes no line at all).
    EXPECT_EQ(Count(m_place.Log(), "executing:"), 1u);
    EXPECT_FALSE(loudId.empty());
}

TEST_F(ManagerOperationsTest, PortFileIsWrittenOnceAndDeletedAtTheEnd) {
    Manager* manager = Manager::GetInstance(true);
    manager->SetDebugLevel(1);
    const std::optional<std::string> path = GetPortFilePath();
    ASSERT_TRUE(path);
    EXPECT_TRUE(manager->PublishPortFile(true));
    EXPECT_TRUE(manager->PublishPortFile(true));
    EXPECT_EQ(testsupport::ReadText(*path), std::to_string(static_cast<ManagerImpl*>(manager)->GetPort()));
    EXPECT_EQ(Count(m_place.Log(), "RUFT Manager: Published portfile at path \"" + *path + "\""), 1u);
    Manager::Destroy();
    EXPECT_FALSE(fs::exists(*path));
}

TEST_F(ManagerOperationsTest, ManagerThatCannotStartIsNeverHandedOut) {
    ::setenv("PATH", (m_place / "tmp").c_str(), 1);
    Environment::ForgetPaths();
    EXPECT_EQ(ThrownMessage<Exception>([] { Manager::GetInstance(true); }), "tvcp not found");
    EXPECT_EQ(ThrownMessage<Exception>([] { Manager::GetInstance(true); }), "tvcp not found");
    ::setenv("PATH", m_place.BinFolder().c_str(), 1);
    Environment::ForgetPaths();
    Manager* manager = Manager::GetInstance(true);
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(static_cast<ManagerImpl*>(manager)->GetState(), ManagerImpl::kStarted);
    EXPECT_EQ(Manager::GetInstance(true), manager);
}

} // namespace
