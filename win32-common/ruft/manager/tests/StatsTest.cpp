// Statistics fed by scripted message sequences, and the snapshots a job hands to its callbacks.
#include "ruft/manager/Stats.h"

#include "platform/core/Clock.h"
#include "platform/tarvo/Log.h"
#include "ruft/manager/Job.h"
#include "ruft/manager/ManagerExceptions.h"
#include "ruft/manager/MgmtProtocol.h"
#include "ruft/manager/tests/ManagerTestSupport.h"
#include "tools/testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace {

using namespace Tarvo::RuftManager;

// Builds a management message from field and text pairs, as if it had been parsed off the
// connection. The version defaults to 2, so a test that needs the version 1 rules has to pass 1 as
// the last argument.
MgmtArgs Msg(int32_t command, std::initializer_list<std::pair<int, std::string>> fields,
             uint16_t version = 2) {
    MgmtArgs args;
    args.version = version;
    args.command = command;
    for (const auto& [field, value] : fields)
        args.Set(field, value);
    return args;
}

// Every message made here is version 2 with a fixed Size of 1000. `written` is the running count
// for the file, not the amount added since the last message.
MgmtArgs FileMsg(int32_t command, const std::string& name, uint64_t written) {
    return Msg(
        command,
        {{MgmtArgs::File, name}, {MgmtArgs::Size, "1000"}, {MgmtArgs::Written, std::to_string(written)}});
}

TEST(StatsTest, FilesStartOnceUntilTheyStop) {
    Stats stats;
    stats.Update(FileMsg(kMgmtStats, "a", 0));
    EXPECT_TRUE(stats.IsNewFile());
    stats.Update(FileMsg(kMgmtStats, "a", 40));
    EXPECT_FALSE(stats.IsNewFile());
    // STOP ends "a", so a later STATS with the same name is a fresh start and not more progress.
    stats.Update(FileMsg(kMgmtStop, "a", 100));
    stats.Update(FileMsg(kMgmtStats, "a", 0));
    EXPECT_TRUE(stats.IsNewFile());
    // A file that failed stays started: its next STATS is progress, not a new start.
    stats.Update(FileMsg(kMgmtFileError, "b", 0));
    // The error above came before "b" had sent any STATS, and this first STATS still counts as its
    // start. Only the second error, after the start, leaves "b" started, so the STATS at 7 is
    // progress.
    stats.Update(FileMsg(kMgmtStats, "b", 0));
    EXPECT_TRUE(stats.IsNewFile());
    stats.Update(FileMsg(kMgmtFileError, "b", 5));
    stats.Update(FileMsg(kMgmtStats, "b", 7));
    EXPECT_FALSE(stats.IsNewFile());
}

TEST(StatsTest, TotalsOverFinishedAndCurrentFiles) {
    Stats stats;
    stats.Update(FileMsg(kMgmtStats, "a", 10));
    // The count in STOP replaces the 10 reported earlier for "a" and is not added to it. The total
    // below is therefore 100 for "a" plus 30 for the running "b", which makes 130 and not 140.
    stats.Update(FileMsg(kMgmtStop, "a", 100));
    stats.Update(FileMsg(kMgmtStats, "b", 30));
    JobStats job;
    stats.FillJobStats(job);
    EXPECT_EQ(job.files_complete, 1u);
    EXPECT_EQ(job.total_bytes_written, 130u);
    FileStats file;
    // The second argument is not a statistic: it comes back unchanged as rate_cap.
    stats.GetFileStats(file, 77);
    EXPECT_EQ(file.filename, "b");
    EXPECT_EQ(file.file_state, Stats::kTransferring);
    EXPECT_EQ(file.bytes_written, 30u);
    EXPECT_EQ(file.rate_cap, 77u);

    // This ERROR names no file, yet it is charged to "b" because that file is still running. Its
    // count moves from 30 to 50, so the total becomes 100 + 50 = 150, and "b" is counted as
    // failed.
    stats.Update(
        Msg(kMgmtError,
            {{MgmtArgs::Code, "16"}, {MgmtArgs::Description, "Connection lost"}, {MgmtArgs::Written, "50"}}));
    stats.FillJobStats(job);
    EXPECT_EQ(job.files_failed, 1u);
    EXPECT_EQ(job.total_bytes_written, 150u);
    EXPECT_EQ(job.err_code, 16);
    EXPECT_EQ(job.err_description, "Connection lost");
    stats.GetFileStats(file, 0);
    EXPECT_EQ(file.file_state, Stats::kFailed);
    EXPECT_EQ(file.err_code, 16);

    // Between files an ERROR records the session's error only.
    Stats between;
    between.Update(FileMsg(kMgmtStats, "a", 10));
    between.Update(FileMsg(kMgmtStop, "a", 100));
    // "a" has already stopped, so there is no running file to take the 50 bytes or the failure.
    // The total stays at 100 and only the code 39 is kept.
    between.Update(Msg(kMgmtError, {{MgmtArgs::Code, "39"}, {MgmtArgs::Written, "50"}}));
    between.FillJobStats(job);
    EXPECT_EQ(job.files_failed, 0u);
    EXPECT_EQ(job.total_bytes_written, 100u);
    EXPECT_EQ(job.err_code, 39);
}

TEST(StatsTest, SessionBytesByVersionAndCounters) {
    Stats second;
    // In version 2 the session's lost and transferred bytes are taken as reported, from Loss and
    // TransferBytes.
    second.Update(Msg(kMgmtStats, {{MgmtArgs::File, "a"},
                                   {MgmtArgs::Loss, "3"},
                                   {MgmtArgs::TransferBytes, "900"},
                                   {MgmtArgs::TransfersAttempted, "4"},
                                   {MgmtArgs::PathScansFailed, "2"},
                                   {MgmtArgs::ManifestFile, "/m.txt"}}));
    JobStats job;
    second.FillJobStats(job);
    EXPECT_EQ(job.total_lost_bytes, 3u);
    EXPECT_EQ(job.total_transferred_bytes, 900u);
    EXPECT_EQ(job.transfers_attempted, 4u);
    EXPECT_EQ(job.pathscans_failed, 2u);
    EXPECT_EQ(job.manifestfile_path, "/m.txt");
    // DONE clears the counters and the manifest path. The sum below tests eight counters at once,
    // so a counter added to JobStats needs its own term there.
    second.Update(Msg(kMgmtDone, {}));
    second.FillJobStats(job);
    EXPECT_EQ(job.transfers_attempted + job.transfers_failed + job.transfers_passed + job.transfers_skipped +
                  job.pathscans_attempted + job.pathscans_failed + job.pathscans_irregular +
                  job.pathscans_excluded,
              0u);
    EXPECT_EQ(job.manifestfile_path, "");

    Stats first;
    // Version 1 sends neither Loss nor TransferBytes, so both are derived. Transferred bytes are
    // Written less StartByte, 500 - 100 = 400, and the loss is the last number of BlockInfo, 30 in
    // "10/20/30".
    first.Update(Msg(kMgmtStats,
                     {{MgmtArgs::File, "a"},
                      {MgmtArgs::Written, "500"},
                      {MgmtArgs::StartByte, "100"},
                      {MgmtArgs::BlockInfo, "10/20/30"}},
                     1));
    first.FillJobStats(job);
    EXPECT_EQ(job.total_lost_bytes, 30u);
    EXPECT_EQ(job.total_transferred_bytes, 400u);
    // The final figures of "a" replace its running ones: 600 - 100 = 500 bytes transferred and a
    // loss of 35, not 30 + 35.
    first.Update(Msg(kMgmtStop,
                     {{MgmtArgs::File, "a"},
                      {MgmtArgs::Written, "600"},
                      {MgmtArgs::StartByte, "100"},
                      {MgmtArgs::BlockInfo, "1/2/35"}},
                     1));
    // "b" sends no StartByte, which counts as 0, and a BlockInfo of two parts, whose last number
    // is still the loss. With "a" finished the session stands at 500 + 50 = 550 bytes transferred
    // and 35 + 6 = 41 lost.
    first.Update(
        Msg(kMgmtStats, {{MgmtArgs::File, "b"}, {MgmtArgs::Written, "50"}, {MgmtArgs::BlockInfo, "5/6"}}, 1));
    first.FillJobStats(job);
    EXPECT_EQ(job.total_lost_bytes, 35u + 6u);
    EXPECT_EQ(job.total_transferred_bytes, 500u + 50u);
}

// A job built from a launch, on a socket pair standing for its management connection.
class JobTest : public ::testing::Test {
protected:
    JobTest() : m_job(m_local, m_remote, XferParams{}, &m_events, "job-1", "") {
        ::setenv("TMPDIR", m_folder.path().c_str(), 1);
        // TMPDIR must be set before the log is opened, since a test later reads job.log from that
        // folder.
        platform::tarvo::as_log_open("job.log");
        platform::tarvo::as_log_enable(true);
    }
    // The body of the destructor runs before the members are destroyed, so the log is closed while
    // m_folder still exists.
    ~JobTest() override {
        platform::tarvo::as_log_close();
        ::unsetenv("TMPDIR");
    }

    testsupport::TempFolder m_folder{"ruft-job"};
    LocationImpl m_local{false, "", "", ""};
    LocationImpl m_remote{true, "ruft.example.test", "radiology", "s3cret"};
    rufttest::EventRecorder m_events;
    // Declared last because its constructor is given the locations and the recorder. Members are
    // built in the order of declaration and destroyed in reverse, so those outlive the job.
    Job m_job;
};

TEST_F(JobTest, SessionAndNotificationFillTheSnapshot) {
    m_job.UpdateSess(Msg(kMgmtSession,
                         {{MgmtArgs::SessionId, "77"},
                          {MgmtArgs::Direction, "receive"},
                          {MgmtArgs::Rate, "9000"},
                          {MgmtArgs::MinRate, "10"},
                          {MgmtArgs::Adaptive, "Adaptive"},
                          {MgmtArgs::Priority, "2"},
                          {MgmtArgs::Remote, "yes"},
                          {MgmtArgs::Port, "33001"},
                          {MgmtArgs::Cookie, "c"},
                          {MgmtArgs::RateCap, "12000"}},
                         1));
    // The snapshot turns the raw fields into its own values: "receive" becomes 2, a missing
    // Encryption becomes "None", and "Adaptive" with priority 2 becomes "Fair".
    JobStats stats;
    m_job.GetJobStats(stats);
    EXPECT_EQ(stats.job_id, "job-1");
    EXPECT_EQ(stats.direction, 2);
    EXPECT_EQ(stats.encryption, "None");
    EXPECT_EQ(stats.policy, "Fair");
    EXPECT_TRUE(stats.remote);
    EXPECT_EQ(stats.udp_port, 33001);
    EXPECT_EQ(stats.ruft_version, 1);
    EXPECT_EQ(stats.cookie, "c");
    EXPECT_EQ(m_job.GetSessionInfo().session_id, 77u);

    // A second SESSION updates the job without wiping it. It carries no Cookie, so "c" from the
    // first one is still in the snapshot.
    m_job.UpdateSess(Msg(kMgmtSession, {{MgmtArgs::Direction, "Send"},
                                        {MgmtArgs::Encryption, "YES"},
                                        {MgmtArgs::Rate, "9000"},
                                        {MgmtArgs::Adaptive, "trickle"}}));
    m_job.GetJobStats(stats);
    EXPECT_EQ(stats.direction, 1);
    EXPECT_EQ(stats.encryption, "AES-128");
    EXPECT_EQ(stats.policy, "Low");
    EXPECT_EQ(stats.cookie, "c");

    // A notification changes just what it carries: min_rate drops to 5 while target_rate stays at
    // the 9000 of the last SESSION.
    m_job.UpdateSessNotif(
        Msg(kMgmtNotification,
            {{MgmtArgs::MinRate, "5"}, {MgmtArgs::Priority, "1"}, {MgmtArgs::BWMeasurement, "800"}}));
    m_job.GetJobStats(stats);
    EXPECT_EQ(stats.target_rate, 9000u);
    EXPECT_EQ(stats.min_rate, 5u);
    EXPECT_EQ(stats.measured_link_rate_kbps, 800u);
    // The session's own policy text is empty although the snapshot says "High", so the snapshot's
    // name is worked out from other fields and is not a copy of this one.
    EXPECT_EQ(m_job.GetSessionInfo().policy, "");
    EXPECT_EQ(stats.policy, "High");
    // "fixed" decides the name by itself, even though priority 1 gave "High" just before.
    m_job.UpdateSessNotif(Msg(kMgmtNotification, {{MgmtArgs::Adaptive, "fixed"}}));
    m_job.GetJobStats(stats);
    EXPECT_EQ(stats.policy, "Fixed");
}

TEST_F(JobTest, PasswordIsAnsweredOnlyToAnExactQuery) {
    // The job gets pair[0] as its connection, and the test reads from pair[1] what the job sends.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    m_job.SetSocket(pair[0]);
    m_job.SetState(kConnecting);
    // The query must match in case as well: this one leaves the state alone and sends nothing, or
    // its bytes would stand ahead of the reply compared below.
    m_job.AnswerQuery(Msg(kMgmtQuery, {{MgmtArgs::Query, "password"}}));
    EXPECT_EQ(m_job.GetState(), kConnecting);
    m_job.AnswerQuery(Msg(kMgmtQuery, {{MgmtArgs::Query, "PASSWORD"}}));
    EXPECT_EQ(m_job.GetState(), kAuthenticating);
    char reply[256] = {};
    // MSG_DONTWAIT makes a missing reply fail the test instead of hanging it. Reading one byte
    // less than the zeroed buffer holds keeps the text terminated for EXPECT_STREQ.
    const ssize_t got = ::recv(pair[1], reply, sizeof reply - 1, MSG_DONTWAIT);
    ASSERT_GT(got, 0);
    // SessionId is 0 because no SESSION message has reached this job.
    EXPECT_STREQ(reply, "RUFTMGR 2\nType: QUERYRSP\nPassword: s3cret\nSessionId: 0\n\n");
    ::close(pair[1]);
    m_job.Close();
    EXPECT_EQ(m_job.GetState(), kFinished);
    EXPECT_EQ(m_job.GetSocket(), -1);
    // After Close there is no socket to answer on, and the job reports that by throwing instead of
    // dropping the answer.
    EXPECT_THROW(m_job.AnswerQuery(Msg(kMgmtQuery, {{MgmtArgs::Query, "PASSWORD"}})), SendException);
}

TEST_F(JobTest, CloseKeepsAFailedJobFailed) {
    m_job.SetState(kFailed);
    m_job.Close();
    EXPECT_EQ(m_job.GetState(), kFailed);
    // The same call from a state other than kFailed ends in kFinished, so failure is the state
    // that Close preserves.
    m_job.SetState(kStarting);
    m_job.Close();
    EXPECT_EQ(m_job.GetState(), kFinished);
}

TEST_F(JobTest, ThrowingCallbackDoesNotStopTheNext) {
    rufttest::EventRecorder second;
    // m_events was registered first, by the constructor, so its exception comes before `second`
    // has been called. The recorder notes the event before it runs the action, which is why both
    // lists hold it.
    m_events.SetAction([](int32_t) { throw std::runtime_error("callback broke"); });
    m_job.AddCallback(second);
    m_job.InvokeCallback(F_EVENT_PROGRESS, nullptr);
    EXPECT_EQ(m_events.Numbers(), std::vector<int32_t>{F_EVENT_PROGRESS});
    EXPECT_EQ(second.Numbers(), std::vector<int32_t>{F_EVENT_PROGRESS});
    EXPECT_NE(testsupport::ReadText(m_folder / "job.log")
                  .find("RUFT Manager Job: Unexpected exception during callback (callback broke)"),
              std::string::npos);
}

TEST_F(JobTest, ElapsedAndStartTimeFollowTheClock) {
    // The test clock must be in place before the job is built, because the job takes its start
    // time then. Advancing by 1500 ms gives exactly 1500 elapsed.
    platform::ScopedTestClock clock;
    Job job(m_local, m_remote, XferParams{}, nullptr, "job-2", "");
    clock.clock().Advance(std::chrono::milliseconds(1500));
    JobStats stats;
    job.GetJobStats(stats);
    EXPECT_EQ(stats.elapsed_ms, 1500u);
    const platform::tarvo::TimeValue start = job.GetStartTime();
    // Microseconds are cut, not rounded, to milliseconds: 5 s and 250999 us give 5250.
    EXPECT_EQ(stats.start_time_ms, static_cast<uint64_t>(start.seconds) * 1000 + start.microseconds / 1000);
}

} // namespace
