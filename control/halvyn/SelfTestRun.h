// One run of the self-test screen's fifteen tests, on the screen's test thread: the computer (the
// control's version, the time, the user, the system, the proxy, the control's rights, the local
// storage), the server (a public web site, the server's test page, a download, an upload), the
// compression, a start of the transfer agent, the UDP port and the fast-transfer program tvcp.
//
// The run is shared by the screen and its thread: the thread writes the results under the run's
// lock and asks the control's window for a redraw; the screen reads them to draw and to copy them.
// The run never touches the screen, so it stays sound when the screen or the control goes first.
// Each run has a cancel of its own, which also breaks off a request or a wait under way.
#pragma once

#include "DovrelBase/cpp/StopWatch.h"
#include "platform/win/Window.h"
#include "transfer/http/CZantroConnect.h"
#include "transfer/http/ConnectionCancel.h"

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

class CLog;

inline constexpr int kSelfTestCount = 15;

// The state of one test.
enum SelfTestStatus : int32_t {
    kTestPending = 0,
    kTestTesting = 1,
    kTestPassed = 2,
    kTestFailed = 3,
};

// What the run is given when it starts.
struct SelfTestSetup {
    platform::HWND window = 0; // the control's window: progress, redraws
    CLog* logger = nullptr;    // the control's logger; outlives the run's thread
    std::string serverTestUrl;
    std::string downloadTestUrl;
    std::string udpTestTarget;
    std::string access;    // the access-URL list of the upload test
    std::string proxyText; // empty or "NOPROXY": a direct connection
    // Told when a cancelled run has ended (the screen then reloads its menu).
    std::function<void()> onCancelled;
};

// The results at one moment.
struct SelfTestResults {
    std::array<int32_t, kSelfTestCount> TestStatus{};
    std::array<std::string, kSelfTestCount> TestComment;
    int32_t CurrentTest = 0;
    int32_t TestRunning = 0;
    int32_t RuntimeMs = 0;
    bool Ended = false;     // the run has taken its last step
    bool Cancelled = false; // ... after a cancel
};

class SelfTestRun {
public:
    static const std::array<const char*, kSelfTestCount> kTestNames;
    // The setting that names the public web site of the Internet connection test, and its default.
    static constexpr const char* kInternetTestSetting = "InternetTestUrl";
    static constexpr const char* kDefaultInternetTestUrl = "http://example.com/";

    explicit SelfTestRun(SelfTestSetup setup);
    ~SelfTestRun();
    SelfTestRun(const SelfTestRun&) = delete;
    SelfTestRun& operator=(const SelfTestRun&) = delete;

    // The whole run (on the test thread).
    void RunTests();
    // Ends the run early (any thread): the test under way stops, the remaining ones are skipped.
    void Cancel();
    SelfTestResults Results() const;

    // The connection's progress and failure reports, relayed by the control's window while the
    // test thread waits in its send.
    void ReportProgress(int64_t bytes);
    void ReportPostError();

private:
    // Steps of the run.
    void TestControlVersion();
    void TestStartTime();
    void TestUsername();
    void TestWindowsVersion();
    void TestProxyServer();
    void TestControlAccess();
    void TestLocalStorage();
    void PrepareConnection();
    void TestInternetConnection();
    void TestPerovexServer();
    void TestDownload();
    void TestUpload();
    void TestCompression();
    void TestBackgroundLaunch();
    void TestUdpEnabled();
    void TestBandwidthOptimization();
    void EndRun(int64_t startMs);

    // Marks `index` under way and redraws; false when the run was cancelled meanwhile.
    bool BeginTest(int index);
    bool IsRunning() const;
    void SetResult(int index, int32_t status, const std::string& comment);
    // The result of a test that runs only while the run does: nothing once it was cancelled.
    void Record(int index, int32_t status, const std::string& comment);
    void SetComment(int index, const std::string& comment);
    void Redraw() const;
    // A GET of `url` judged as the connection tests judge it; `passed` makes the comment of a 200.
    void JudgeGet(int index, const std::string& url, const std::function<std::string(int64_t)>& passed);
    // The rate text "%1.1f KBps": bytes / 1000 per second; a span under one millisecond counts as one.
    static double KilobytesPerSecond(int64_t bytes, int64_t milliseconds);
    std::string WorkFile(const std::string& name) const;
    void RemoveWorkFiles();

    const SelfTestSetup m_setup;
    mutable std::mutex m_mutex;
    SelfTestResults m_results;
    ConnectionCancel m_cancel;
    CZantroConnect m_connection;
    StopWatch m_timer;
    // The temporary folder (the TempDir setting or the system's) and the run's private folder in it.
    std::string m_tempDir;
    std::string m_workFolder;
};
