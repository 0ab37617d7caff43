// The persistent RUFT session with the tvcp stand-in: its start from a worker thread with the
// dialog's messages, files up and down through it, its release, the fall-back to streaming, the
// fault knobs of the stand-in and the deadlines of every wait.
#include "ruft/session/PersistentTarvoConnection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <tuple>

#include "DovrelBase/cpp/SysEvent.h"
#include "DovrelBase/cpp/WindowMessages.h"
#include "DovrelBase/cpp/tests/BaseTestSupport.h"
#include "platform/core/Clock.h"
#include "ruft/TarvoStatusContext.h"
#include "ruft/manager/Environment.h"
#include "ruft/manager/ManagerImpl.h"
#include "ruft/manager/tests/ManagerTestSupport.h"
#include "ruft/session/PersistentManager.h"
#include "ruft/session/RuftInterface.h"
#include "ruft/session/RuftTransfer.h"
#include "tools/testsupport/RefServer.h"
#include "transfer/policy/CZantroTransferPolicy.h"
#include "transfer/policy/XferParameters.h"

namespace {

using rufttest::Bytes;
using rufttest::ProcessesWithArgument;
using rufttest::ProcessHoldsSocketOnPort;
using rufttest::TvcpPlace;

// True once no process runs with tvcp's argument for the job (a tvcp told to end goes within
// moments).
bool TvcpEnded(const std::string& jobId) {
    // The result is false when a matching process is still there as the wait runs out, so a test
    // can assert on it directly.
    return testsupport::WaitUntil([&] { return ProcessesWithArgument("-u" + jobId).empty(); });
}

// The transfer parameters of a server whose RUFT side is the stand-in's host.
std::unique_ptr<XferParameters> RuftParameters() {
    // The defaults come first and just the host and the login are replaced. tarvo remains owned
    // here and is freed on return; Create gets a borrowed pointer to it.
    std::unique_ptr<TarvoParameters> tarvo(TarvoParameters::CreateDefault());
    tarvo->ServerAddress = TvcpPlace::kHost;
    tarvo->UserName = "radiology";
    tarvo->Password = "s3cret";
    return std::unique_ptr<XferParameters>(XferParameters::Create("test", nullptr, tarvo.get()));
}

// A window of the test thread keeping (message, wParam, lParam) of what reaches it.
class DialogWindow {
public:
    // The callback captures this, so a DialogWindow must stay where it was built. messages is
    // declared before m_window and therefore exists before the window can call back.
    DialogWindow()
        : m_window(platform::CreateWindow(
              [this](platform::HWND, uint32_t message, WPARAM wParam, LPARAM lParam) -> LRESULT {
                  messages.emplace_back(message, wParam, lParam);
                  return 0;
              },
              "ruft-session-dialog")) {}
    // The destructor body runs before the members are destroyed, so the window is gone while
    // messages is still there to take a last message.
    ~DialogWindow() { platform::DestroyWindow(m_window); }
    platform::HWND handle() const { return m_window; }
    // Runs `work` on a worker thread while this thread handles what it sends, then takes what it
    // posted.
    void RunWorker(const std::function<void()>& work) {
        // The test thread must keep handling sends until the worker is done: a worker blocked in a
        // send to this window would otherwise wait for a thread that waits for it in join.
        std::atomic<bool> done{false};
        std::jthread worker([&] {
            work();
            // The flag is set before the wake-up. The other way round, the owner could wake, find
            // done still false and go back to waiting with no further wake-up to come.
            done = true;
            platform::WakeThread(m_owner);
        });
        platform::WaitHandlingSends([&] { return done.load(); });
        worker.join();
        platform::MSG msg;
        // Posted messages sit in the queue of this thread until somebody takes them. Draining
        // after the join means that all the worker has posted is in messages when RunWorker
        // returns, and that the test can read the vector without a lock.
        while (platform::PeekMessage(msg))
            platform::DispatchMessage(msg);
    }
    // A message counts only with a wParam of 0. The messages checked this way come without a job
    // index, or with a context whose JobIndex the test has not set.
    bool Received(uint32_t message, LPARAM lParam) const {
        for (const auto& [number, wParam, value] : messages)
            if (number == message && wParam == 0 && value == lParam)
                return true;
        return false;
    }
    std::vector<std::tuple<uint32_t, WPARAM, LPARAM>> messages;

private:
    platform::HWND m_window;
    // The initialiser reads m_window, so this member has to stay declared after it. RunWorker's
    // worker uses the id to wake the thread that created the window.
    uint32_t m_owner = platform::GetWindowThreadId(m_window);
};

class PersistentSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_log = basetest::MakeMemoryLog(m_lines, kLogInfo);
        // The three sizes cover different paths: 3145733 bytes is five past a whole number of
        // megabytes, 70000 is just above 64 KiB, and the empty file has an end to report but no
        // bytes to move.
        testsupport::WriteText(m_place / "local/one.bin", Bytes(3 * 1024 * 1024 + 5, 1));
        testsupport::WriteText(m_place / "local/two.bin", Bytes(70000, 2));
        testsupport::WriteText(m_place / "local/empty.bin", "");
    }
    void TearDown() override {
        // The session goes before the manager it runs its jobs on. This also cleans up after a
        // test that left early through a failed ASSERT; after a normal release both calls find
        // nothing to end.
        PersistentTarvoConnection::DeleteLeftoverSession(nullptr);
        RuftInterface::StaticFinalize(nullptr);
    }

    // Goes straight to SessionInitialize with window 0 and without an access URL, so these tests
    // need neither a dialog nor the reference server. When the start fails the result is null and
    // m_policy is switched to streaming.
    PersistentTarvoConnection* Start(TarvoJobType type = TarvoJobType::Upload) {
        return PersistentManager::SessionInitialize(m_log.get(), 0, &m_policy, m_parameters.get(), type);
    }
    // The outcome as a result; a failure thrown as a TarvoException (as the engine sees it) is
    // given as the error it carries.
    std::unique_ptr<RuftError> Upload(const std::string& name, TarvoStatusContext* context = nullptr) {
        // Only a TarvoException becomes a result; any other exception leaves the helper and fails
        // the test.
        try {
            return std::make_unique<RuftError>(RuftTransfer::UploadFile(
                m_log.get(), context, m_parameters.get(), "/trv/T1/0/0-0", m_place / ("local/" + name), ""));
        } catch (const TarvoException& thrown) {
            return std::make_unique<RuftError>(thrown.GetError());
        }
    }
    std::unique_ptr<RuftError> Download(const std::string& remote, const std::string& local,
                                        TarvoStatusContext* context = nullptr) {
        // Unlike Upload, nothing is caught here: the download's failures are expected as a
        // returned error, and a thrown one fails the test.
        return std::make_unique<RuftError>(
            RuftTransfer::DownloadFile(m_log.get(), context, m_parameters.get(), "T1", remote, local));
    }
    // Takes the caller's pointer by reference and passes its address on, so a release can set it
    // to null. The result is null, not an error with code 0, when the pointer does not match the
    // singleton or when Tarvo was not available.
    std::unique_ptr<RuftError> Release(PersistentTarvoConnection*& session) {
        return PersistentTarvoConnection::ReleasePersistentTarvoConnection("test", m_log.get(), &session);
    }
    std::string OnServer(const std::string& name) const {
        return testsupport::ReadText(m_place.ServerFolder() + "/" + name);
    }
    std::string Local(const std::string& name) const {
        return testsupport::ReadText(m_place / ("local/" + name));
    }
    // The cast is unchecked and relies on the session's manager being a ManagerImpl. Read the port
    // before a release, which ends the manager.
    static uint16_t ManagerPort(PersistentTarvoConnection* session) {
        return static_cast<Tarvo::RuftManager::ManagerImpl*>(session->GetManager())->GetPort();
    }

    TvcpPlace m_place;
    basetest::MemoryAppender* m_lines = nullptr;
    std::unique_ptr<CLog> m_log;
    std::unique_ptr<XferParameters> m_parameters = RuftParameters();
    // Each test starts with the method that asks for Tarvo; a start that falls back writes
    // kTransferMethodStream into TransferMethod, which is how the tests see the fall-back.
    CZantroTransferPolicy m_policy{"UploadThread", kTransferMethodTarvoEverything,
                                   TarvoParameters::CreateDefault(), nullptr};
};

// The whole good path as a worker thread takes it: UDP test against the reference server, start of
// the session, release. It runs under RunWorker because the start reports to the dialog while the
// test thread owns the window.
TEST_F(PersistentSessionTest, StartsFromAWorkerThreadTellsTheDialogAndReleasesCleanly) {
    testsupport::RefServer server(RUFT_SESSION_REFSERVER_STATE);
    ASSERT_TRUE(server.ok());
    DialogWindow dialog;
    PersistentTarvoConnection* session = nullptr;
    dialog.RunWorker([&] {
        session = PersistentManager::InitializeTarvoIfAvailable(
            &m_policy, dialog.handle(), m_log.get(), server.url(), m_parameters.get(), TarvoJobType::Upload);
    });
    // An lParam of 1 says yes and 0 says no; the service and the UDP test are reported by separate
    // messages.
    EXPECT_TRUE(dialog.Received(MSGB_IS_TARVO_SERVICE_ENABLED, 1));
    EXPECT_TRUE(dialog.Received(MSGB_UDP_LISTENER_IS_ENABLED, 1));
    ASSERT_NE(session, nullptr);
    // WindowGone() is a marker value and no session, so a non-null result alone does not prove
    // that one was started.
    ASSERT_NE(session, PersistentManager::WindowGone());
    EXPECT_EQ(session, PersistentTarvoConnection::GetSingleton());
    EXPECT_TRUE(session->IsTarvoAvailable());
    EXPECT_EQ(m_policy.TransferMethod, kTransferMethodTarvoEverything);
    // SessionStart is the state after tvcp's own report, so the start returned only once tvcp was
    // up.
    EXPECT_EQ(session->GetRuftCallback()->GetState(), RuftSessionState::SessionStart);
    // The job id and the port are taken now because the release sets session to null, and the
    // checks after it need both to look for a left-over process or socket.
    const std::string jobId = session->GetManagerJobId(TarvoJobType::Upload);
    EXPECT_FALSE(ProcessesWithArgument("-u" + jobId).empty());
    const uint16_t port = ManagerPort(session);

    // The release says DONE, waits for tvcp to end and removes the job; nothing stays behind.
    std::unique_ptr<RuftError> result = Release(session);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->Code, 0);
    EXPECT_EQ(session, nullptr);
    EXPECT_EQ(PersistentTarvoConnection::GetSingleton(), nullptr);
    // An error code of 0 alone would not show that tvcp had to be forced to end; the absence of
    // these two log lines does.
    EXPECT_FALSE(m_lines->Contains("did not end"));
    EXPECT_FALSE(m_lines->Contains("StopPersistentJob return error"));
    EXPECT_TRUE(TvcpEnded(jobId));
    EXPECT_FALSE(ProcessHoldsSocketOnPort(port));
    EXPECT_FALSE(RuftInterface::HasManager());
}

// Three uploads share one job order, then a download adds a second one to the same session.
// Contents are compared byte for byte and the job ids show what was reused.
TEST_F(PersistentSessionTest, FilesGoUpAndComeDownByteForByteThroughOneSession) {
    PersistentTarvoConnection* session = Start();
    ASSERT_TRUE(session && session->IsTarvoAvailable());
    const std::string uploadJob = session->GetManagerJobId(TarvoJobType::Upload);
    DialogWindow dialog;
    TarvoStatusContext context;
    TarvoStatusContext::Init(&context, nullptr, m_log.get(), dialog.handle(), dialog.handle());
    // This length belongs to one.bin only. It is cleared at the end of the first round so that it
    // is not reported for two.bin, which has 70000 bytes.
    context.OriginalLength = 3 * 1024 * 1024 + 5;
    for (const char* name : {"one.bin", "two.bin", "empty.bin"}) {
        std::unique_ptr<RuftError> result;
        // With a window in the context the upload sends progress from its own thread, so it has to
        // run on a worker while this thread answers.
        dialog.RunWorker([&] { result = Upload(name, &context); });
        ASSERT_EQ(result->Code, 0) << name << " " << result->GetDescription();
        EXPECT_EQ(OnServer(name), Local(name)) << name;
        context.OriginalLength = 0;
    }
    // One job order carried all three; the first file's end reached the dialog.
    EXPECT_EQ(session->GetManagerJobId(TarvoJobType::Upload), uploadJob);
    // The value is 3145733, the length of one.bin; neither of the other two files could have
    // produced it.
    EXPECT_TRUE(dialog.Received(MSGB_TRANSFER_UPDATE_FILESIZE, 3 * 1024 * 1024 + 5));

    // The other direction launches a second job order on the same session.
    testsupport::WriteText(m_place.ServerFolder() + "/T1.0.dat", Bytes(1500000, 9));
    // No context is passed, so no window is involved and the download can run on the test thread
    // itself.
    std::unique_ptr<RuftError> down = Download("T1.0.dat", m_place / "local/T1.0.dat");
    ASSERT_EQ(down->Code, 0) << down->GetDescription();
    EXPECT_EQ(Local("T1.0.dat"), OnServer("T1.0.dat"));
    EXPECT_EQ(PersistentTarvoConnection::GetSingleton(), session);
    const std::string downloadJob = session->GetManagerJobId(TarvoJobType::Download);
    EXPECT_FALSE(downloadJob.empty());
    EXPECT_NE(downloadJob, uploadJob);

    EXPECT_EQ(Release(session)->Code, 0);
    // Both job orders belonged to the one session, so the single release has to end the tvcp of
    // each.
    EXPECT_TRUE(TvcpEnded(uploadJob));
    EXPECT_TRUE(TvcpEnded(downloadJob));
}

// When the UDP test fails no session is made at all: the result is null, there is no singleton,
// and the policy says stream.
TEST_F(PersistentSessionTest, RefusedUdpTestStreams) {
    DialogWindow dialog;
    PersistentTarvoConnection* session = nullptr;
    const testsupport::LoopbackAddress nobody; // nothing answers there
    dialog.RunWorker([&] {
        session = PersistentManager::InitializeTarvoIfAvailable(&m_policy, dialog.handle(), m_log.get(),
                                                                "https://" + nobody.str(), m_parameters.get(),
                                                                TarvoJobType::Upload);
    });
    EXPECT_EQ(session, nullptr);
    EXPECT_EQ(m_policy.TransferMethod, kTransferMethodStream);
    // The service still counts as enabled here; what turns the transfer to streaming is the UDP
    // answer of 0 in the next message.
    EXPECT_TRUE(dialog.Received(MSGB_IS_TARVO_SERVICE_ENABLED, 1));
    EXPECT_TRUE(dialog.Received(MSGB_UDP_LISTENER_IS_ENABLED, 0));
    EXPECT_EQ(PersistentTarvoConnection::GetSingleton(), nullptr);
    EXPECT_TRUE(m_lines->Contains("Unable to access UDP ports"));
}

TEST_F(PersistentSessionTest, MissingTvcpStreamsAndTheReleaseLeavesNothing) {
    // Takes the program away after the fixture has set up its place, so the UDP test passes and
    // the start of the session is what fails.
    std::filesystem::remove(m_place.BinFolder() + "/tvcp");
    // Must follow the removal, so that a path to tvcp remembered from before is not used again.
    Tarvo::RuftManager::Environment::ForgetPaths();
    testsupport::RefServer server(RUFT_SESSION_REFSERVER_STATE);
    ASSERT_TRUE(server.ok());
    DialogWindow dialog;
    PersistentTarvoConnection* session = nullptr;
    dialog.RunWorker([&] {
        session = PersistentManager::InitializeTarvoIfAvailable(&m_policy, dialog.handle(), m_log.get(),
                                                                server.url(), m_parameters.get(),
                                                                TarvoJobType::Download);
    });
    EXPECT_EQ(m_policy.TransferMethod, kTransferMethodStream);
    EXPECT_TRUE(dialog.Received(MSGB_IS_TARVO_SERVICE_ENABLED, 0));
    // Here, unlike after a refused UDP test, a session object does come back. It is merely not
    // available, and the caller still has to release it.
    ASSERT_NE(session, nullptr);
    EXPECT_FALSE(session->IsTarvoAvailable());
    // A file transfer that still asks answers at once, without a manager.
    EXPECT_EQ(Upload("two.bin")->GetMessage(), "Tarvo Not Available");
    // No transfer session was running, so there is no result to give, yet the singleton is removed
    // all the same.
    EXPECT_EQ(Release(session), nullptr);
    EXPECT_TRUE(m_lines->Contains("Tarvo not available"));
    EXPECT_EQ(PersistentTarvoConnection::GetSingleton(), nullptr);
    EXPECT_FALSE(RuftInterface::HasManager());
}

struct FileFault {
    const char* faults;
    int code;
    bool retryable;
};

// A file error stays with its file. Code 36 may be tried again and 19 may not, but in both cases
// the session and its job order remain usable.
TEST_F(PersistentSessionTest, FileErrorsEndTheFileAndTheSessionGoesOn) {
    const std::vector<FileFault> cases = {{R"({"fail_file": {"index": 1, "code": 36}})", 36, true},
                                          {R"({"fail_file": {"index": 1, "code": 19}})", 19, false}};
    for (const FileFault& c : cases) {
        // The settings are written before Start so that the tvcp started for this round has them;
        // the release at the end of the round makes the next case begin with a new one.
        m_place.SetFaults(c.faults);
        PersistentTarvoConnection* session = Start();
        ASSERT_TRUE(session && session->IsTarvoAvailable());
        const std::string jobId = session->GetManagerJobId(TarvoJobType::Upload);
        std::unique_ptr<RuftError> failed = Upload("two.bin");
        EXPECT_EQ(failed->Code, c.code) << c.faults;
        EXPECT_EQ(failed->Retryable, c.retryable) << c.faults;
        // The next file goes through the same job order.
        std::unique_ptr<RuftError> next = Upload("two.bin");
        EXPECT_EQ(next->Code, 0) << c.faults;
        EXPECT_EQ(OnServer("two.bin"), Local("two.bin"));
        EXPECT_EQ(session->GetManagerJobId(TarvoJobType::Upload), jobId);
        EXPECT_EQ(Release(session)->Code, 0);
    }
}

// A session error, in contrast to a file error, ends more than the file: the manager and the job
// are dropped. The session object stays, and the next upload launches a new job from it.
TEST_F(PersistentSessionTest, ASessionErrorResetsTheManagerAndTheNextFileStartsAfresh) {
    m_place.SetFaults(R"({"session_error": 12})");
    PersistentTarvoConnection* session = Start();
    ASSERT_TRUE(session && session->IsTarvoAvailable());
    const std::string jobId = session->GetManagerJobId(TarvoJobType::Upload);
    std::unique_ptr<RuftError> failed = Upload("two.bin");
    EXPECT_EQ(failed->Code, 12);
    EXPECT_TRUE(failed->Retryable);
    // Checked before the next upload, which creates a manager again.
    EXPECT_FALSE(RuftInterface::HasManager());
    EXPECT_EQ(session->GetTarvoJob(TarvoJobType::Upload), nullptr);
    EXPECT_TRUE(TvcpEnded(jobId));

    // The setting has to be cleared before the upload below, since that upload is what starts the
    // new tvcp.
    m_place.SetFaults("{}");
    EXPECT_EQ(Upload("two.bin")->Code, 0);
    EXPECT_NE(session->GetManagerJobId(TarvoJobType::Upload), jobId);
    EXPECT_EQ(OnServer("two.bin"), Local("two.bin"));
    EXPECT_EQ(Release(session)->Code, 0);
}

// tvcp finishes one file and then goes without being told DONE. The new job id at the end shows
// that the next file was not left to the dead job.
TEST_F(PersistentSessionTest, ASessionThatEndedBetweenFilesIsLaunchedAgain) {
    m_place.SetFaults(R"({"close_without_done": 1})");
    PersistentTarvoConnection* session = Start();
    ASSERT_TRUE(session && session->IsTarvoAvailable());
    const std::string first = session->GetManagerJobId(TarvoJobType::Upload);
    ASSERT_EQ(Upload("one.bin")->Code, 0);
    // tvcp went away after the file; the next file must not use the dead job.
    std::unique_ptr<RuftError> second = Upload("two.bin");
    if (second->Code != 0) {
        // The loss was noticed only while the file waited: the file never moved and may go again.
        EXPECT_TRUE(second->Retryable) << second->GetDescription();
        second = Upload("two.bin");
    }
    EXPECT_EQ(second->Code, 0) << second->GetDescription();
    EXPECT_NE(session->GetManagerJobId(TarvoJobType::Upload), first);
    EXPECT_EQ(OnServer("one.bin"), Local("one.bin"));
    EXPECT_EQ(OnServer("two.bin"), Local("two.bin"));
    EXPECT_EQ(Release(session)->Code, 0);
}

// The stall setting swallows the second start. empty.bin uses up the first one, two.bin gets no
// answer, and after the stall limit it is added again as a third start, which is answered.
TEST_F(PersistentSessionTest, AnUnansweredStartIsAddedAgainAfterTheStallLimit) {
    m_place.SetFaults(R"({"stall": "start:2"})");
    PersistentTarvoConnection* session = Start();
    ASSERT_TRUE(session && session->IsTarvoAvailable());
    ASSERT_EQ(Upload("empty.bin")->Code, 0);
    // Installed only now, so the session start and the first file ran in real time. From here the
    // stall limit passes on the test clock instead of being waited out.
    platform::ScopedTestClock clock;
    const int64_t start = platform::GetClock().MonotonicMs();
    std::unique_ptr<RuftError> result = Upload("two.bin");
    EXPECT_EQ(result->Code, 0) << result->GetDescription();
    EXPECT_GE(platform::GetClock().MonotonicMs() - start, RuftTransfer::kStallLimit.count());
    EXPECT_TRUE(m_lines->Contains("Appears to be stalled"));
    EXPECT_EQ(OnServer("two.bin"), Local("two.bin"));
    EXPECT_EQ(Release(session)->Code, 0);
}

// For a download a silent tvcp leads to an error rather than to a successful second attempt: code
// 40, which may be retried, with the manager reset and no partial file left under the local name.
TEST_F(PersistentSessionTest, ASilentTvcpEndsTheDownloadWithARetryableStall) {
    m_place.SetFaults(R"({"stall": "start:1"})");
    testsupport::WriteText(m_place.ServerFolder() + "/T1.0.dat", "block");
    PersistentTarvoConnection* session = Start(TarvoJobType::Download);
    ASSERT_TRUE(session && session->IsTarvoAvailable());
    const std::string jobId = session->GetManagerJobId(TarvoJobType::Download);
    platform::ScopedTestClock clock;
    std::unique_ptr<RuftError> result = Download("T1.0.dat", m_place / "local/T1.0.dat");
    EXPECT_EQ(result->Code, 40);
    EXPECT_TRUE(result->Retryable);
    EXPECT_TRUE(TvcpEnded(jobId));
    EXPECT_FALSE(RuftInterface::HasManager());
    EXPECT_FALSE(std::filesystem::exists(m_place / "local/T1.0.dat"));
}

// The unanswered start keeps the upload waiting, so the cancel is sure to find it in its wait.
// There is no test clock here: the stall limit would take real time, and a prompt end can only be
// the cancel's doing.
TEST_F(PersistentSessionTest, ACancelEndsTheWaitAtOnce) {
    m_place.SetFaults(R"({"stall": "start:1"})");
    PersistentTarvoConnection* session = Start();
    ASSERT_TRUE(session && session->IsTarvoAvailable());
    const std::string jobId = session->GetManagerJobId(TarvoJobType::Upload);
    // The process id in the name keeps test runs in parallel from cancelling each other through an
    // event of the same name.
    auto cancel = SysEvent::CreateEventManagementBlock(
        nullptr, "test", "CancelTransferEvent-session-" + std::to_string(::getpid()));
    // An event left set would cancel the upload before it had handed over its file.
    SysEvent::ClearEvent(cancel.get(), nullptr, "test");
    TarvoStatusContext context;
    TarvoStatusContext::Init(&context, nullptr, m_log.get(), 0, 0);
    context.CancelEventManagementBlock = cancel.get();
    // The canceller below waits for the log line about the transfer, so the detailed lines have to
    // be on.
    context.DetailedLoggingEnabled = true;
    // The cancel comes once the file was handed to tvcp, while the upload waits for it.
    std::atomic<bool> returned{false};
    // Runs beside the upload because the test thread is blocked inside it. The context and the
    // event must outlive this thread; the join below sees to that.
    std::jthread canceller([&] {
        // An upload that returns without waiting ends the wait too (and fails below).
        ASSERT_TRUE(
            testsupport::WaitUntil([&] { return m_lines->Contains("Tarvo transfer of <") || returned; }));
        // A non-fatal check, so the event is declared either way.
        EXPECT_FALSE(returned) << "the upload did not wait for tvcp";
        SysEvent::DeclareEvent(cancel.get(), nullptr, "test");
    });
    std::unique_ptr<RuftError> result = Upload("two.bin", &context);
    // Set before the join: if the upload returned without its log line, this is what ends the
    // canceller's wait.
    returned = true;
    canceller.join();
    // Ended by the cancel, long before the wait would have seen the file as stalled.
    EXPECT_FALSE(m_lines->Contains("Appears to be stalled"));
    // Code 28 stands for the cancel and is not retryable, so the file is not sent again on its
    // own. tvcp is ended too, although it had not answered.
    EXPECT_EQ(result->Code, 28);
    EXPECT_FALSE(result->Retryable);
    EXPECT_TRUE(TvcpEnded(jobId));
    SysEvent::ClearEvent(cancel.get(), nullptr, "test");
}

// tvcp starts but never reports its session, so Start runs into one of two limits. Which one is
// reached first is not fixed, and the checks accept either.
TEST_F(PersistentSessionTest, ATvcpThatNeverReportsItsSessionGivesStreaming) {
    m_place.SetFaults(R"({"stall": "session"})");
    platform::ScopedTestClock clock;
    const int64_t before = clock.clock().MonotonicMs();
    PersistentTarvoConnection* session = Start();
    const int64_t waited = clock.clock().MonotonicMs() - before;
    // Either gives up first on the test clock, depending on which waiting thread moves it: the
    // manager, which has had no INIT within its limit (a session error: the manager stays for the
    // next job), or the session's own wait for the report (the manager is reset). Both stream.
    if (m_lines->Contains("tvcp process timed out")) {
        // The limit is in seconds and the clock in milliseconds; widening to 64 bits comes before
        // the multiplication.
        EXPECT_GE(waited, int64_t{Tarvo::RuftManager::ManagerImpl::kInitTimeoutSeconds} * 1000);
    } else {
        EXPECT_GE(waited, PersistentTarvoConnection::kSessionStartLimit.count());
        EXPECT_FALSE(RuftInterface::HasManager());
    }
    EXPECT_EQ(m_policy.TransferMethod, kTransferMethodStream);
    // Start returns null after this failure, so the release below has no pointer to pass. It is
    // called anyway, as a worker would on its way out, and must leave no singleton.
    EXPECT_EQ(session, nullptr);
    EXPECT_TRUE(m_lines->Contains("initialization encountered an exception"));
    PersistentTarvoConnection* none = nullptr;
    Release(none);
    EXPECT_EQ(PersistentTarvoConnection::GetSingleton(), nullptr);
}

// tvcp ignores DONE, so the release cannot end in the normal way. It must give up at its limit,
// report an error and still leave no process, socket or singleton behind.
TEST_F(PersistentSessionTest, AReleaseThatTvcpNeverAnswersEndsAtItsDeadline) {
    m_place.SetFaults(R"({"ignore_done": true})");
    PersistentTarvoConnection* session = Start();
    ASSERT_TRUE(session && session->IsTarvoAvailable());
    ASSERT_EQ(Upload("two.bin")->Code, 0);
    const std::string jobId = session->GetManagerJobId(TarvoJobType::Upload);
    const uint16_t port = ManagerPort(session);
    // Starts after the upload so that only the release is measured on it; the stop limit then
    // passes without a real wait.
    platform::ScopedTestClock clock;
    const int64_t start = platform::GetClock().MonotonicMs();
    std::unique_ptr<RuftError> result = Release(session);
    EXPECT_GE(platform::GetClock().MonotonicMs() - start,
              PersistentTarvoConnection::kSessionStopLimit.count());
    EXPECT_NE(result->Code, 0);
    EXPECT_TRUE(m_lines->Contains("did not end the session"));
    EXPECT_EQ(PersistentTarvoConnection::GetSingleton(), nullptr);
    EXPECT_TRUE(TvcpEnded(jobId));
    EXPECT_FALSE(ProcessHoldsSocketOnPort(port));
}

// Three ways for a session or manager to end without its owner's release: a release with a pointer
// that does not match, the clean-up of a left-over session, and the final clean-up of the manager
// itself.
TEST_F(PersistentSessionTest, ALeftoverSessionAndTheFinalizeEndTheManager) {
    PersistentTarvoConnection* session = Start();
    ASSERT_TRUE(session && session->IsTarvoAvailable());
    const std::string jobId = session->GetManagerJobId(TarvoJobType::Upload);
    const uint16_t port = ManagerPort(session);
    // A release for someone else's pointer still ends the session.
    PersistentTarvoConnection* stranger = nullptr;
    EXPECT_EQ(Release(stranger), nullptr);
    EXPECT_TRUE(m_lines->Contains("does not match singleton"));
    EXPECT_EQ(PersistentTarvoConnection::GetSingleton(), nullptr);
    EXPECT_TRUE(TvcpEnded(jobId));
    EXPECT_FALSE(ProcessHoldsSocketOnPort(port));

    // At program end: the session left behind, then the manager access.
    session = Start();
    ASSERT_TRUE(session && session->IsTarvoAvailable());
    const std::string leftJob = session->GetManagerJobId(TarvoJobType::Upload);
    PersistentTarvoConnection::DeleteLeftoverSession(m_log.get());
    EXPECT_TRUE(TvcpEnded(leftJob));

    // Fetches the manager without any session, so that StaticFinalize alone has to end it.
    Tarvo::RuftManager::Manager* manager = RuftInterface::GetRuftManagerInstance(m_log.get());
    ASSERT_NE(manager, nullptr);
    const uint16_t managerPort = static_cast<Tarvo::RuftManager::ManagerImpl*>(manager)->GetPort();
    // Without this check the last expectation would also pass for a port that had never been open.
    ASSERT_TRUE(ProcessHoldsSocketOnPort(managerPort));
    RuftInterface::StaticFinalize(m_log.get());
    EXPECT_FALSE(RuftInterface::HasManager());
    EXPECT_FALSE(ProcessHoldsSocketOnPort(managerPort));
}

// Two threads race to create the singleton. Whichever wins, both must get the same object, and it
// must have a job for each direction.
TEST_F(PersistentSessionTest, UploadAndDownloadThreadsStartingTogetherShareOneSession) {
    PersistentTarvoConnection* upload = nullptr;
    PersistentTarvoConnection* download = nullptr;
    // The second thread gets its own policy because a start may write TransferMethod, which two
    // threads must not do on one object.
    CZantroTransferPolicy other{"DownloadThread", kTransferMethodTarvoEverything,
                                TarvoParameters::CreateDefault(), nullptr};
    std::jthread first([&] { upload = Start(TarvoJobType::Upload); });
    std::jthread second([&] {
        download = PersistentManager::SessionInitialize(m_log.get(), 0, &other, m_parameters.get(),
                                                        TarvoJobType::Download);
    });
    // Both joins come before the pointers are read; they are plain variables written by the
    // threads.
    first.join();
    second.join();
    ASSERT_NE(upload, nullptr);
    EXPECT_EQ(upload, download);
    EXPECT_FALSE(upload->GetManagerJobId(TarvoJobType::Upload).empty());
    EXPECT_FALSE(upload->GetManagerJobId(TarvoJobType::Download).empty());
    // This sets only upload to null. download still holds the old address, and its release finds
    // no session to match and returns null.
    EXPECT_EQ(Release(upload)->Code, 0);
    EXPECT_EQ(Release(download), nullptr); // already gone
}

} // namespace
