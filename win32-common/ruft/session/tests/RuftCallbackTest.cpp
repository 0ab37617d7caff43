// The RUFT callback on its own: what each event does to the state, the statistics and the dialog's
// windows, that only the expected file's events count, the results read from the snapshots, and
// its waits on the process clock.
#include "ruft/session/RuftCallback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "DovrelBase/cpp/SysEvent.h"
#include "DovrelBase/cpp/WindowMessages.h"
#include "DovrelBase/cpp/tests/BaseTestSupport.h"
#include "platform/core/Clock.h"
#include "ruft/TarvoStatusContext.h"
#include "ruft/session/RuftTransfer.h"
#include "tools/testsupport/RecordingWindow.h"

namespace {

using namespace Tarvo::RuftManager;

// The user is filled in for every job so that the log test can check that this name does not
// appear in a dump.
JobStats Job(const std::string& id, int32_t errorCode = 0, const std::string& errorText = "") {
    JobStats job;
    job.job_id = id;
    job.err_code = errorCode;
    job.err_description = errorText;
    job.user = "radiology";
    return job;
}

// The defaults describe a file without an error; a test names a code and text only when it wants
// one.
FileStats File(const std::string& name, uint64_t size, uint64_t written, int32_t errorCode = 0,
               const std::string& errorText = "") {
    FileStats file;
    file.filename = name;
    file.file_size = size;
    file.bytes_written = written;
    file.err_code = errorCode;
    file.err_description = errorText;
    return file;
}

using testsupport::RecordingWindow;

// Events are fed in by hand, so neither tvcp nor a manager runs. The callback gets no log; tests
// that look at log lines pass their own to RuftTransfer.
class RuftCallbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Init comes first so that it cannot overwrite the values set below.
        TarvoStatusContext::Init(&m_context, nullptr, nullptr, m_window.handle(), m_window.handle());
        m_context.JobIndex = 3;
        m_context.TransferState = 2;
        // Differs on purpose from the file size of 1000 used below, so a message shows which of
        // the two lengths it was built from.
        m_context.OriginalLength = 2000;
    }
    // The addresses are good only for the length of the call, since the callers pass temporaries.
    // What the callback wants to keep, it has to copy.
    void Event(int32_t event, const JobStats& job, const FileStats& file) {
        m_callback.ReceiveCallback(event, &job, &file);
    }

    RecordingWindow m_window;
    TarvoStatusContext m_context;
    RuftCallback m_callback{nullptr};
};

// Walks one job through its life. Connecting, file start, progress and the unknown event 42 leave
// the state alone, but each still becomes the last event.
TEST_F(RuftCallbackTest, EventsMoveTheStateAsTheSessionGoes) {
    EXPECT_EQ(m_callback.GetState(), RuftSessionState::Initialized);
    const std::vector<std::pair<int32_t, RuftSessionState>> steps = {
        {F_EVENT_CONNECTING, RuftSessionState::Initialized},
        {F_EVENT_SESSION_START, RuftSessionState::SessionStart},
        {F_EVENT_FILE_START, RuftSessionState::SessionStart},
        {F_EVENT_PROGRESS, RuftSessionState::SessionStart},
        {F_EVENT_FILE_STOP, RuftSessionState::FileStop},
        {42, RuftSessionState::FileStop},
        {F_EVENT_SESSION_STOP, RuftSessionState::SessionStop},
        {F_EVENT_SESSION_ERROR, RuftSessionState::SessionError},
    };
    m_callback.ExpectFile("J1", "/data/a.cmp", "", nullptr);
    for (const auto& [event, state] : steps) {
        // A file's outcome holds the state at FileStop until EndFile. Without this call the
        // session stop two steps later could not move it.
        if (event == 42)
            m_callback.EndFile(); // the transfer has read the file's outcome
        // The event number doubles as the bytes written, so each step has its own value: a
        // snapshot showing 42 can only come from event 42.
        Event(event, Job("J1"), File("/data/a.cmp", 10, event));
        EXPECT_EQ(m_callback.GetState(), state) << event;
        EXPECT_EQ(m_callback.GetLastEvent(), event);
        // Every event replaces the statistics, the unknown one too.
        std::unique_ptr<RuftJobStats> job;
        std::unique_ptr<RuftFileStats> file;
        m_callback.CopySnapshots(job, file);
        EXPECT_EQ(file->FileStats->bytes_written, static_cast<uint64_t>(event));
    }
    EXPECT_EQ(m_callback.GetFilesDone(), 1);
    // Both flags are set at the end: ready from the session start and failed from the session
    // error. A later failure does not take back that the job was once ready.
    EXPECT_TRUE(m_callback.GetJobTrack("J1").ready);
    EXPECT_TRUE(m_callback.GetJobTrack("J1").failed);
}

// Messages need two things: a context given to ExpectFile, and a wait that sends what the events
// have queued. The test takes away one at a time.
TEST_F(RuftCallbackTest, ProgressAndStopReachTheWindowsOnlyWhileAContextIsSet) {
    platform::ScopedTestClock clock;
    // The deadline is one second ahead on the test clock, so a wait that finds no file end returns
    // TimedOut without real delay.
    const auto wait = [&] {
        return m_callback.WaitForFileEnd(platform::GetClock().MonotonicMs() + 1000, nullptr);
    };
    m_callback.ExpectFile("J1", "/data/a.cmp", "", nullptr);
    Event(F_EVENT_PROGRESS, Job("J1"), File("/data/a.cmp", 1000, 500));
    EXPECT_EQ(wait(), RuftWaitEnd::TimedOut);
    // The wait has run, so an empty list here means that nothing was queued without a context.
    EXPECT_TRUE(m_window.messages().empty());

    // Expecting the same file again starts it afresh, this time with the windows.
    m_callback.ExpectFile("J1", "/data/a.cmp", "", &m_context);
    Event(F_EVENT_PROGRESS, Job("J1"), File("/data/a.cmp", 1000, 500));
    Event(F_EVENT_FILE_STOP, Job("J1"), File("/data/a.cmp", 1000, 4096));
    // The handler thread only queues them: the waiting transfer sends them from its own thread.
    EXPECT_TRUE(m_window.messages().empty());
    EXPECT_EQ(wait(), RuftWaitEnd::Done);
    // No file start yet, so the measured rate is 0: the rate byte of the word is 0.
    const WPARAM word = (3u << 8) | 2u;
    // Three messages for each event, in the order the events came. The progress event reports the
    // file size of 1000, the stop event the context's OriginalLength of 2000.
    const std::vector<RecordingWindow::Message> expected = {
        {MSG_TRANSFER_UPDATE, word, 500, {}},         {MSGB_TRANSFER_UPDATE_FILESIZE, 3, 1000, {}},
        {MSGB_TRANSFER_UPDATE_SPEED, 3, 0, {}},       {MSG_TRANSFER_UPDATE, word, 4, {}},
        {MSGB_TRANSFER_UPDATE_FILESIZE, 3, 2000, {}}, {MSGB_TRANSFER_UPDATE_SPEED, 3, 0, {}}};
    EXPECT_EQ(m_window.messages(), expected);

    // Once the transfer call has ended, nothing reaches its windows any more.
    m_callback.EndFile();
    m_window.Clear();
    Event(F_EVENT_PROGRESS, Job("J1"), File("/data/a.cmp", 1000, 600));
    Event(F_EVENT_FILE_STOP, Job("J1"), File("/data/a.cmp", 1000, 1000));
    EXPECT_TRUE(m_window.messages().empty());
}

// An event must match both the job and the file. The first stray has the right job and the wrong
// name, the second the right name and the wrong job; neither moves the state, marks the file as
// seen or queues a message.
TEST_F(RuftCallbackTest, OnlyTheExpectedFileEndsTheWait) {
    m_callback.ExpectFile("J1", "/data/b.cmp", "", &m_context);
    Event(F_EVENT_SESSION_START, Job("J1"), File("", 0, 0));
    // A late stop of the file before (sent twice by the stall rule), and a file of another job.
    Event(F_EVENT_FILE_STOP, Job("J1"), File("/data/a.cmp", 10, 10));
    Event(F_EVENT_FILE_ERROR, Job("J2"), File("/data/b.cmp", 10, 0, 36, "Disk write error"));
    EXPECT_EQ(m_callback.GetState(), RuftSessionState::SessionStart);
    EXPECT_FALSE(m_callback.FileEventSeen());
    EXPECT_TRUE(m_window.messages().empty());
    // Installed before the first wait, which is meant to run out.
    platform::ScopedTestClock clock;
    EXPECT_EQ(m_callback.WaitForFileEnd(platform::GetClock().MonotonicMs() + 1000, nullptr),
              RuftWaitEnd::TimedOut);

    // Now job and name both match, and the same wait that timed out above ends at once.
    Event(F_EVENT_FILE_STOP, Job("J1"), File("/data/b.cmp", 10, 10));
    EXPECT_EQ(m_callback.GetState(), RuftSessionState::FileStop);
    EXPECT_EQ(m_callback.WaitForFileEnd(platform::GetClock().MonotonicMs() + 1000, nullptr),
              RuftWaitEnd::Done);
    const RuftError result = RuftTransfer::GetRuftResultCode(&m_callback, nullptr, false, "/data/b.cmp", "");
    EXPECT_EQ(result.Code, 0);
}

// The outcome is kept apart from the fate of the job: the late session error marks the job as
// failed but does not turn a finished file into an error.
TEST_F(RuftCallbackTest, AFilesOutcomeStaysUntilTheTransferHasReadIt) {
    m_callback.ExpectFile("J1", "/data/a.cmp", "", nullptr);
    Event(F_EVENT_FILE_STOP, Job("J1"), File("/data/a.cmp", 10, 10));
    // tvcp went away right after the file: the file is still done, the job is not reusable.
    Event(F_EVENT_SESSION_ERROR, Job("J1", 2, "Transfer failed unexpectedly"), File("/data/a.cmp", 10, 10));
    EXPECT_EQ(m_callback.GetState(), RuftSessionState::FileStop);
    const RuftError result = RuftTransfer::GetRuftResultCode(&m_callback, nullptr, false, "/data/a.cmp", "");
    EXPECT_EQ(result.Code, 0);
    EXPECT_TRUE(m_callback.GetJobTrack("J1").failed);
    // Gives the state free again, so the session stop below is taken over.
    m_callback.EndFile();
    Event(F_EVENT_SESSION_STOP, Job("J1"), File("", 0, 0));
    EXPECT_EQ(m_callback.GetState(), RuftSessionState::SessionStop);
}

// The start names the file by its local path and the error by its remote name; either one has to
// count as the expected file.
TEST_F(RuftCallbackTest, ADownloadMatchesItsRemoteNameOrItsLocalPath) {
    m_callback.ExpectFile("D1", "CODE.3.dat", "/tmp/x/CODE.3.dat", nullptr);
    Event(F_EVENT_FILE_START, Job("D1"), File("/tmp/x/CODE.3.dat", 10, 0));
    EXPECT_TRUE(m_callback.FileEventSeen());
    Event(F_EVENT_FILE_ERROR, Job("D1"), File("CODE.3.dat", 10, 0, 4, "No such file or directory"));
    EXPECT_EQ(m_callback.GetState(), RuftSessionState::FileError);
}

// Two errors compete: code 2 from the session and 36 from the file. The file's code is returned
// with its own text, and the session's one goes to the log.
TEST_F(RuftCallbackTest, TheFileErrorWinsAndTheSessionErrorIsLogged) {
    basetest::MemoryAppender* lines = nullptr;
    std::unique_ptr<CLog> log = basetest::MakeMemoryLog(lines);
    m_callback.ExpectFile("J1", "/data/a.cmp", "", nullptr);
    // The session failed while the file's own error was already in the snapshot.
    Event(F_EVENT_SESSION_ERROR, Job("J1", 2, "Transfer failed unexpectedly"),
          File("/data/a.cmp", 10, 0, 36, "disk full on the server"));

    const RuftError result =
        RuftTransfer::GetRuftResultCode(&m_callback, log.get(), false, "/data/a.cmp", "");
    EXPECT_EQ(result.Code, 36);
    EXPECT_EQ(result.GetName(), "ERR_DISK_WRITE");
    EXPECT_EQ(result.GetMessage(), "disk full on the server");
    EXPECT_TRUE(result.Retryable);
    EXPECT_TRUE(lines->Contains("Returning RUFTMANAGER Status <36><ERR_DISK_WRITE> with JobStats:"));
    // Job() puts this user into the statistics that were just dumped.
    EXPECT_FALSE(lines->Contains("radiology")); // the dumps never show the user

    // Gives the file's 36 as well, while the line it logs carries the session's 2.
    const RuftError error = RuftTransfer::GetRuftErrorCode(&m_callback, log.get());
    EXPECT_EQ(error.Code, 36);
    EXPECT_TRUE(
        lines->Contains("RuftTransfer::GetRuftErrorCode - Error <2> - <Transfer failed unexpectedly>"));
}

// The first two results tell a null callback from one that has not yet received an event; the
// latter has code -1.
TEST_F(RuftCallbackTest, ResultsWithoutSnapshotsSaySoAndCodesWithoutARowKeepTvcpsText) {
    const RuftError none = RuftTransfer::GetRuftResultCode(nullptr, nullptr, false, "a", "b");
    EXPECT_EQ(none.GetMessage(), "RuftCallback is NULL");
    const RuftError empty = RuftTransfer::GetRuftResultCode(&m_callback, nullptr, false, "a", "b");
    EXPECT_EQ(empty.GetMessage(), "RuftCallback.RuftJobStats is NULL");
    EXPECT_EQ(empty.Code, -1);

    m_callback.ExpectFile("J1", "a", "", nullptr);
    // Code 99 has no row of its own, so the name falls back to the text that came with the event,
    // and the error does not count as retryable.
    Event(F_EVENT_FILE_ERROR, Job("J1"), File("a", 1, 0, 99, "strange"));
    const RuftError odd = RuftTransfer::GetRuftResultCode(&m_callback, nullptr, false, "a", "");
    EXPECT_EQ(odd.Code, 99);
    EXPECT_EQ(odd.GetName(), "strange");
    EXPECT_FALSE(odd.Retryable);
}

TEST_F(RuftCallbackTest, NamesOfStatesAndEvents) {
    // 6 is the highest state with a name; 0 and 7 lie just outside the range on either side.
    EXPECT_STREQ(RuftSessionStateName(6), "SessionError");
    EXPECT_STREQ(RuftSessionStateName(0), "Undefined");
    EXPECT_STREQ(RuftSessionStateName(7), "Undefined");
    // Names are filled up to 32 characters so that log columns line up. The subtraction needs a
    // name of at most 32: the longest here, for -3, has 25 and gets 7 spaces.
    const auto padded = [](const std::string& name) { return name + std::string(32 - name.size(), ' '); };
    EXPECT_EQ(RuftEventName(4), padded("<F_EVENT_FILE_STOP>"));
    EXPECT_EQ(RuftEventName(0), padded("<>"));
    EXPECT_EQ(RuftEventName(77), padded("<Unknown Event Code <77>>"));
    EXPECT_EQ(RuftEventName(-3), padded("<Unknown Event Code <-3>>"));
    EXPECT_EQ(m_callback.GetTransferRateKBps(nullptr), 0.0f);
}

TEST_F(RuftCallbackTest, WaitsEndAtTheirDeadlineOnTheProcessClockOrAtOnceOnCancel) {
    platform::ScopedTestClock clock;
    const int64_t start = platform::GetClock().MonotonicMs();
    m_callback.ExpectFile("J1", "a", "", nullptr);
    EXPECT_EQ(m_callback.WaitForFileEnd(start + 60000, nullptr), RuftWaitEnd::TimedOut);
    EXPECT_GE(platform::GetClock().MonotonicMs() - start, 60000);
    // The upper bound allows less than 200 ms past the deadline, so a wait may overshoot by a
    // short step but not by a whole further period.
    EXPECT_LT(platform::GetClock().MonotonicMs() - start, 60200);

    auto cancel = SysEvent::CreateEventManagementBlock(
        nullptr, "test", "CancelTransferEvent-callback-" + std::to_string(::getpid()));
    // Declared before the wait begins, so the wait must notice it at the start.
    SysEvent::DeclareEvent(cancel.get(), nullptr, "test");
    const int64_t before = platform::GetClock().MonotonicMs();
    EXPECT_EQ(m_callback.WaitForReady("J1", before + 60000, cancel.get()), RuftWaitEnd::Cancelled);
    // Exact equality: on the test clock even one short wait step would have moved the time.
    EXPECT_EQ(platform::GetClock().MonotonicMs(), before);
    SysEvent::ClearEvent(cancel.get(), nullptr, "test");
}

// The handler thread replaces the statistics while a transfer reads them: every read sees one
// whole snapshot.
TEST(RuftCallbackConcurrencyTest, SnapshotsReadWhileEventsArriveAreWhole) {
    RuftCallback callback(nullptr);
    callback.ExpectFile("J1", "/data/a.cmp", "", nullptr);
    std::atomic<bool> done{false};
    // Declared after callback, so if the ASSERT below leaves the test early, the jthread is joined
    // before callback is destroyed.
    std::jthread handler([&] {
        for (uint64_t i = 1; i <= 3000; ++i) {
            JobStats job = Job("J1");
            job.total_bytes_written = i;
            FileStats file = File("/data/a.cmp", 3000, i);
            callback.ReceiveCallback(F_EVENT_PROGRESS, &job, &file);
        }
        done = true;
    });
    while (!done) {
        std::unique_ptr<RuftJobStats> job;
        std::unique_ptr<RuftFileStats> file;
        callback.CopySnapshots(job, file);
        // Until the first event has arrived there is nothing to copy and both stay null.
        if (job && file) {
            ASSERT_EQ(job->JobStats->total_bytes_written, file->FileStats->bytes_written);
        }
        (void)RuftTransfer::GetRuftResultCode(&callback, nullptr, false, "/data/a.cmp", "");
    }
    handler.join();
}

} // namespace
