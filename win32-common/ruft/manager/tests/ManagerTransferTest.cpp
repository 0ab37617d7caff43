// The manager with the real tvcp stand-in over loopback: persistent jobs moving real files.
#include "ruft/manager/ManagerImpl.h"

#include "win32-common/ruft/manager/tests/ManagerTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using namespace Tarvo::RuftManager;
using rufttest::EventRecorder;
using rufttest::Order;
using rufttest::TvcpPlace;

std::string Bytes(size_t size, unsigned seed) {
    std::string data(size, '\0');
    uint32_t state = seed * 2654435761u + 1;
    for (char& c : data) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 16);
    }
    return data;
}

class ManagerTransferTest : public ::testing::Test {
protected:
    void TearDown() override { Manager::Destroy(); }
    TvcpPlace m_place;
    EventRecorder m_events;
};

TEST_F(ManagerTransferTest, PersistentUploadDeliversByteIdenticalCopies) {
    const std::vector<std::pair<std::string, std::string>> files = {
        {"empty.bin", ""}, {"one.bin", "x"}, {"large.bin", Bytes(3 * 1024 * 1024 + 17, 7)}};
    for (const auto& [name, data] : files)
        testsupport::WriteText(m_place / ("local/" + name), data);

    Manager* manager = Manager::GetInstance(true);
    Order order;
    const std::string id = manager->LaunchJob(&order.order, &m_events);
    ASSERT_TRUE(m_events.WaitFor(F_EVENT_SESSION_START)) << m_place.Log();
    for (size_t i = 0; i < files.size(); ++i) {
        manager->AddSourcePath(id, m_place / ("local/" + files[i].first), "", 0, 0);
        ASSERT_TRUE(m_events.WaitFor(F_EVENT_FILE_STOP, i + 1));
    }
    manager->StopJob(id);
    ASSERT_TRUE(m_events.WaitFor(F_EVENT_SESSION_STOP));
    EXPECT_EQ(m_events.Numbers(), (std::vector<int32_t>{1, 8, 3, 4, 3, 4, 3, 5, 5, 5, 4, 9}));
    JobStats stats;
    manager->GetJobStats(&stats, id);
    EXPECT_EQ(stats.job_state, kFinished);
    EXPECT_EQ(stats.files_complete, 3u);
    EXPECT_EQ(stats.total_bytes_written, 3u * 1024 * 1024 + 17 + 1);
    EXPECT_EQ(stats.err_code, 0);
    manager->RemoveJob(id);
    EXPECT_TRUE(manager->GetJobIdList().empty());
    for (const auto& [name, data] : files)
        EXPECT_EQ(testsupport::ReadText(m_place.ServerFolder() + "/" + name), data) << name;
}

} // namespace
