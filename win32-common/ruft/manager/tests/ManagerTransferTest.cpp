// The manager with the real tvcp stand-in over loopback: persistent jobs moving real files.
#include "ruft/manager/ManagerImpl.h"

#include "ruft/manager/tests/ManagerTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace Tarvo::RuftManager;
using rufttest::Bytes;
using rufttest::EventRecorder;
using rufttest::Order;
using rufttest::RecordedEvent;
using rufttest::ThrownMessage;
using rufttest::TvcpPlace;

class ManagerTransferTest : public ::testing::Test {
protected:
    // Runs before the fixture's members are destroyed, so the manager is gone while the folder,
    // the environment and the recorder still exist.
    void TearDown() override { Manager::Destroy(); }
    TvcpPlace m_place;
    EventRecorder m_events;
};

// Adds each file only after the previous one has stopped, which makes the complete event sequence
// predictable.
TEST_F(ManagerTransferTest, PersistentUploadDeliversByteIdenticalCopies) {
    // The sizes are 0, 1 and 3145745 bytes; the last is no round number, so the transfer has to
    // end on a partial block.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"empty.bin", ""}, {"one.bin", "x"}, {"large.bin", Bytes(3 * 1024 * 1024 + 17, 7)}};
    for (const auto& [name, data] : files)
        testsupport::WriteText(m_place / ("local/" + name), data);

    Manager* manager = Manager::GetInstance(true);
    Order order;
    const std::string id = manager->LaunchJob(&order.order, &m_events);
    ASSERT_TRUE(m_events.WaitFor(F_EVENT_SESSION_START));
    for (size_t i = 0; i < files.size(); ++i) {
        manager->AddSourcePath(id, m_place / ("local/" + files[i].first), "", 0, 0);
        // WaitFor counts all stops since the launch, hence i + 1 and not 1.
        ASSERT_TRUE(m_events.WaitFor(F_EVENT_FILE_STOP, i + 1));
    }
    manager->StopJob(id);
    ASSERT_TRUE(m_events.WaitFor(F_EVENT_SESSION_STOP));
    // After 1 and 8 each file runs from 3 to 4. The empty and the one-byte file have nothing
    // between, the large one has three 5s, and 9 closes the session.
    EXPECT_EQ(m_events.Numbers(), (std::vector<int32_t>{1, 8, 3, 4, 3, 4, 3, 5, 5, 5, 4, 9}));
    JobStats stats;
    manager->GetJobStats(&stats, id);
    EXPECT_EQ(stats.job_state, kFinished);
    EXPECT_EQ(stats.files_complete, 3u);
    // 0 + 1 + 3145745 = 3145746 bytes.
    EXPECT_EQ(stats.total_bytes_written, 3u * 1024 * 1024 + 17 + 1);
    EXPECT_EQ(stats.err_code, 0);
    manager->RemoveJob(id);
    EXPECT_TRUE(manager->GetJobIdList().empty());
    // Removing the job a second time must throw, which shows that its id is no longer known.
    EXPECT_EQ(ThrownMessage<JobNotFoundException>([&] { manager->RemoveJob(id); }),
              "error locating RUFT Job");
    for (const auto& [name, data] : files)
        EXPECT_EQ(testsupport::ReadText(m_place.ServerFolder() + "/" + name), data) << name;
    // Only the finished files: no temporary copies are left beside them.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_place.ServerFolder()), fs::directory_iterator()), 3);
}

TEST_F(ManagerTransferTest, PersistentDownloadFetchesServerFiles) {
    const std::string data = Bytes(2 * 1024 * 1024, 3);
    testsupport::WriteText(m_place.ServerFolder() + "/CODE.1.dat", data);
    testsupport::WriteText(m_place.ServerFolder() + "/sub/CODE.2.dat", "second");
    // The folder has to exist first: the stream below does not create it, and the second download
    // names it as its destination.
    fs::create_directories(m_place / "local");
    // A file of the download open in this process as a library opens one, without close-on-exec:
    // the tvcp started meanwhile must not get it.
    std::ofstream held(m_place / "local/held.dat");
    ASSERT_TRUE(held);

    Manager* manager = Manager::GetInstance(true);
    Order order(true);
    const std::string id = manager->LaunchJob(&order.order, &m_events);
    ASSERT_TRUE(m_events.WaitFor(F_EVENT_SESSION_START));
    // The first destination is a file name, so the copy is renamed. The second is an existing
    // folder, so the copy keeps its own name, CODE.2.dat, without the "sub" part of the source.
    manager->AddSourcePath(id, "CODE.1.dat", m_place / "local/first.dat", 0, 0);
    manager->AddSourcePath(id, "sub\\CODE.2.dat", m_place / "local", 0, 0);
    ASSERT_TRUE(m_events.WaitFor(F_EVENT_FILE_STOP, 2));
    manager->StopJob(id);
    ASSERT_TRUE(m_events.WaitFor(F_EVENT_SESSION_STOP));
    EXPECT_EQ(m_events.Numbers(), (std::vector<int32_t>{1, 8, 3, 5, 4, 3, 4, 9}));
    // In the sequence above, index 1 is the 8 that starts the session, and index 4 is the 4 that
    // ends the first file.
    const RecordedEvent session = m_events.Events()[1];
    EXPECT_EQ(session.job.direction, 2);
    EXPECT_EQ(session.job.host, TvcpPlace::kHost);
    EXPECT_EQ(session.job.user, "radiology");
    EXPECT_EQ(m_events.Events()[4].file.bytes_written, data.size());
    EXPECT_EQ(testsupport::ReadText(m_place / "local/first.dat"), data);
    EXPECT_EQ(testsupport::ReadText(m_place / "local/CODE.2.dat"), "second");
    manager->RemoveJob(id);
    const TvcpPlace::Descriptors descriptors = m_place.InheritedDescriptors();
    // Without this check the next one would also pass if no run had been recorded at all.
    EXPECT_GT(descriptors.runs, 0);
    EXPECT_EQ(descriptors.inherited, std::vector<std::string>{});
}

// Each fault knob of the stand-in and what the job makes of it.
TEST_F(ManagerTransferTest, FaultKnobs) {
    // One row describes a whole job. `events` is the exact sequence expected, and the number of 4s
    // in it also sets how many file stops the loop waits for; `state` decides whether the job is
    // stopped by the test or ends by itself.
    struct Case {
        const char* name;
        const char* faults;
        std::vector<std::string> files;
        std::vector<int32_t> events;
        int32_t state;
        int32_t errorCode;
        const char* errorText;
    };
    // In "second file fails", a.bin gives 3 and 4, b.bin only a 2, and c.bin 3 and 4 again, and
    // the job still finishes with code 0. In "first START lost" two files are added but only one
    // pair of 3 and 4 is expected.
    const Case cases[] = {
        {"closes before any file",
         R"({"close_without_done": 0})",
         {},
         {1, 8, 7},
         kFailed,
         27,
         "Transfer failed unexpectedly"},
        {"closes after one file",
         R"({"close_without_done": 1})",
         {"a.bin"},
         {1, 8, 3, 4, 7},
         kFailed,
         2,
         "Transfer failed unexpectedly"},
        {"session error", R"({"session_error": 44})", {"a.bin"}, {1, 8, 7}, kFailed, 44, ""},
        {"second file fails",
         R"({"fail_file": {"index": 2, "code": 36}})",
         {"a.bin", "b.bin", "c.bin"},
         {1, 8, 3, 4, 2, 3, 4, 9},
         kFinished,
         0,
         ""},
        // tvcp expects the password it was given in its environment.
        {"password asked and given",
         R"({"ask_password": true})",
         {"a.bin"},
         {1, 1, 8, 3, 4, 9},
         kFinished,
         0,
         ""},
        {"password asked and wrong",
         R"({"ask_password": true, "password": "other"})",
         {},
         {1, 1, 7},
         kFailed,
         19,
         "Authentication failure"},
        {"first START lost",
         R"({"stall": "start:1"})",
         {"a.bin", "b.bin"},
         {1, 8, 3, 4, 9},
         kFinished,
         0,
         ""},
        {"three STATS per file",
         R"({"stats_per_file": 3})",
         {"a.bin"},
         {1, 8, 3, 5, 5, 4, 9},
         kFinished,
         0,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_place.SetFaults(c.faults);
        // A recorder for each case, since WaitFor would otherwise count the events of earlier
        // cases.
        EventRecorder events;
        Manager* manager = Manager::GetInstance(true);
        Order order;
        const std::string id = manager->LaunchJob(&order.order, &events);
        ASSERT_TRUE(events.WaitFor(F_EVENT_CONNECTING));
        ASSERT_TRUE(events.WaitForAny({F_EVENT_SESSION_START, F_EVENT_SESSION_ERROR}));
        // Looks at the latest event, not at the one that ended the wait: where a 7 follows the 8
        // with no file between, the failure may already be the last, and then no path is added.
        const bool sessionStarted = events.Numbers().back() == F_EVENT_SESSION_START;
        for (const std::string& name : c.files) {
            testsupport::WriteText(m_place / ("local/" + name), name);
            if (sessionStarted)
                manager->AddSourcePath(id, m_place / ("local/" + name), "", 0, 0);
        }
        if (c.state == kFinished) {
            // For "second file fails" this waits for two stops although three files were added.
            // Stopping only afterwards keeps the 9 behind the file events.
            ASSERT_TRUE(events.WaitFor(F_EVENT_FILE_STOP, std::count(c.events.begin(), c.events.end(), 4)));
            manager->StopJob(id);
            ASSERT_TRUE(events.WaitFor(F_EVENT_SESSION_STOP));
        } else {
            ASSERT_TRUE(events.WaitFor(F_EVENT_SESSION_ERROR));
        }
        EXPECT_EQ(events.Numbers(), c.events);
        JobStats stats;
        manager->GetJobStats(&stats, id);
        EXPECT_EQ(stats.job_state, c.state);
        EXPECT_EQ(stats.err_code, c.errorCode);
        EXPECT_EQ(stats.err_description, c.errorText);
        manager->RemoveJob(id);
        // The next case needs a manager of its own, and an emptied server folder, because file
        // names such as a.bin come back in several cases.
        Manager::Destroy();
        fs::remove_all(m_place.ServerFolder());
        fs::create_directories(m_place.ServerFolder());
    }
}

// Names the server side would resolve outside its folder, and files that are not there.
TEST_F(ManagerTransferTest, UnsafeAndMissingNamesFailOnlyTheirFile) {
    // Lies in the parent of the server folder, so "../outside.bin" names a file that exists. The
    // expected 41 therefore means that the name was refused, not that nothing was found.
    testsupport::WriteText(m_place / "outside.bin", "must not be fetched");
    testsupport::WriteText(m_place.ServerFolder() + "/good.bin", "good");
    Manager* manager = Manager::GetInstance(true);
    Order order(true);
    const std::string id = manager->LaunchJob(&order.order, &m_events);
    ASSERT_TRUE(m_events.WaitFor(F_EVENT_SESSION_START));
    const std::pair<std::string, int32_t> names[] = {
        {"../outside.bin", 41}, {"sub\\..\\..\\outside.bin", 41}, {"/etc/passwd", 41}, {"absent.bin", 4}};
    // Waiting for each error before adding the next name keeps the codes in the order of the
    // table: 41, 41, 41, 4. The second name is the first in disguise, as "sub\.." cancels out and
    // one ".." remains.
    for (size_t i = 0; i < std::size(names); ++i) {
        manager->AddSourcePath(id, names[i].first, m_place / "local-copy.bin", 0, 0);
        ASSERT_TRUE(m_events.WaitFor(F_EVENT_FILE_ERROR, i + 1));
    }
    // A good file after four failures shows that the session is still usable.
    manager->AddSourcePath(id, "good.bin", m_place / "local-copy.bin", 0, 0);
    ASSERT_TRUE(m_events.WaitFor(F_EVENT_FILE_STOP));
    std::vector<int32_t> codes;
    for (const RecordedEvent& recorded : m_events.Events())
        if (recorded.event == F_EVENT_FILE_ERROR)
            codes.push_back(recorded.file.err_code);
    std::vector<int32_t> expected;
    for (const auto& [name, code] : names)
        expected.push_back(code);
    EXPECT_EQ(codes, expected);
    EXPECT_EQ(testsupport::ReadText(m_place / "local-copy.bin"), "good");
    EXPECT_NE(
        m_place.Log().find(
            "RUFT Manager: received FILEERROR msg, error=41, File location is outside 'docroot' hierarchy"),
        std::string::npos);
    // A name with a line break cannot travel: it would add fields of its own to the START.
    EXPECT_EQ(ThrownMessage<StateException>(
                  [&] { manager->AddSourcePath(id, "good.bin\nPassword: x", m_place / "x.bin", 0, 0); }),
              "Can't add source path - invalid message");
}

TEST_F(ManagerTransferTest, LockedJobTakesNoMorePaths) {
    // The stand-in answers no DONE here, so the job stays open while it is locked.
    m_place.SetFaults(R"({"stall": "session"})");
    Manager* manager = Manager::GetInstance(true);
    Order order;
    const std::string id = manager->LaunchJob(&order.order, &m_events);
    ASSERT_TRUE(m_events.WaitFor(F_EVENT_CONNECTING));
    manager->LockPersistentJob(id);
    // Locking twice is deliberate: the second call must not throw.
    manager->LockPersistentJob(id);
    EXPECT_EQ(ThrownMessage<StateException>([&] { manager->AddSourcePath(id, "/a", "", 0, 0); }),
              "Persistent session locked - cannot add source path. Was LockPersistentJob called ?");
    manager->CancelJob(id);
    JobStats stats;
    // The job can still be queried after CancelJob and is expected to report the state it had
    // reached, as no session ever started. The result is read through the returned pointer.
    EXPECT_EQ(manager->GetJobStats(&stats, id)->job_state, kConnecting);
}

// The version line as the control's self-test reads it: the text from 7 bytes after the first
// CR LF up to the next one.
TEST(TvcpStandInTest, PrintsItsVersionInTheLayoutTheSelfTestReads) {
    const std::string output =
        testsupport::RunTool({std::string(PEROVEX_SOURCE_DIR) + "/tools/tvcp/tvcp", "-A"});
    const size_t first = output.find("\r\n");
    ASSERT_NE(first, std::string::npos);
    // The search starts behind the first CR LF, or it would find the same one again.
    const size_t second = output.find("\r\n", first + 2);
    ASSERT_NE(second, std::string::npos);
    // The 7 bytes are the CR LF and five more. With the first break at 20 and the second at 36,
    // the text starts at 27 and has 36 - 20 - 7 = 9 characters, the length of "3.4.81668".
    EXPECT_EQ(output.substr(first + 7, second - first - 7), "3.4.81668");
}

} // namespace
