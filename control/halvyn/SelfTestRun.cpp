/*
 * Runs the control's fifteen self tests one after another on the calling thread and keeps their
 * states and texts for the screen to draw. The order matters: the local storage test makes a
 * private work folder, the download fills a file there, the upload copies and sends it, and the
 * compression test reads the copy. The HTTP tests share one connection object and one timer, so
 * settings made for one stay for the next. Results sit behind a mutex, since a cancel or a reader
 * may come from another thread. The end of the run removes the work files and records whether it
 * was cancelled.
 */
#include "control/halvyn/SelfTestRun.h"

#include "control/halvyn/HalvynIds.h"

#include "DovrelBase/cpp/BaseSettings.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/SysUtil.h"

#include "platform/core/Clock.h"
#include "platform/core/SystemPaths.h"
#include "platform/core/Win32Error.h"
#include "platform/gdi/PaintSurface.h"
#include "platform/net/InetInterrupt.h"
#include "platform/process/Process.h"
#include "ruft/manager/Environment.h"
#include "ruft/session/PersistentManager.h"
#include "ruft/session/UDPTest.h"
#include "transfer/policy/CZantroTransferPolicy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace {

constexpr const char* kWhere = "CTestControlView::RunTests";
constexpr const char* kBrowserUserAgent =
    "Mozilla/5.0 (Macintosh; U; Intel Mac OS X 10_6_2; en-US) AppleWebKit/533.2 (KHTML, like Gecko) "
    "Chrome/5.0.342.9 Safari/533.2";
// Attempts per request of the network tests.
constexpr int kAttempts = 2;
// Seconds of the UDP test's time-out that the upload's policy carries.
constexpr uint32_t kUdpTestTimeout = 10;
// The longest the bandwidth test waits for tvcp to write its version and end. tvcp answers at
// once on an idle machine; a busy one may take many seconds to start it, so the limit only
// guards against a tvcp that never ends (the run's cancel ends the wait at any time).
constexpr int64_t kTvcpWaitMs = 120000;
// The part of tvcp's output that is examined.
constexpr size_t kTvcpOutputLimit = 4096;
constexpr size_t kCopyBuffer = 64 * 1024;

// The values index the result arrays and kTestNames alike, so a new test needs the same place in
// both lists, and kSelfTestCount has to grow with them. A name left out would leave a null pointer
// at the end of the name array.
enum TestIndex {
    kControlVersion,
    kStartTime,
    kUsername,
    kWindowsVersion,
    kProxyServer,
    kControlAccess,
    kLocalStorage,
    kInternetConnection,
    kPerovexServer,
    kDownload,
    kUpload,
    kCompression,
    kBackgroundLaunch,
    kUdpEnabled,
    kBandwidthOptimization,
};

// A work file of the run: new or emptied, never through a link, readable by its owner only.
int CreateWorkFile(const std::string& path, int flags = O_WRONLY | O_TRUNC) {
    return ::open(path.c_str(), O_CREAT | O_NOFOLLOW | O_CLOEXEC | flags, 0600);
}

// Copies `source` over `destination`; 0 or the Win32 error.
uint32_t CopyWorkFile(const std::string& source, const std::string& destination) {
    const int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0)
        return platform::Win32ErrorFromErrno(errno);
    const int out = CreateWorkFile(destination);
    if (out < 0) {
        // The error is taken before the close, which may change errno.
        const uint32_t error = platform::Win32ErrorFromErrno(errno);
        ::close(in);
        return error;
    }
    uint32_t error = 0;
    std::string buffer(kCopyBuffer, '\0');
    for (;;) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got == 0)
            break;
        if (got < 0 || ::write(out, buffer.data(), static_cast<size_t>(got)) != got) {
            error = platform::Win32ErrorFromErrno(errno);
            break;
        }
    }
    ::close(in);
    // A write error can show up as late as the close, so its result counts too, but an error found
    // earlier is kept.
    if (::close(out) != 0 && error == 0)
        error = platform::Win32ErrorFromErrno(errno);
    return error;
}

// Reads at most `limit` bytes from the start of a file. `error` tells only of a failed open; a
// failing read ends the text just as the end of the file does, so a short text can come back with
// error 0.
std::string ReadStart(const std::string& path, size_t limit, uint32_t& error) {
    const int file = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (file < 0) {
        error = platform::Win32ErrorFromErrno(errno);
        return {};
    }
    error = 0;
    std::string text(limit, '\0');
    size_t filled = 0;
    // One read may return less than was asked for, so reading goes on until the limit or the end.
    while (filled < limit) {
        const ssize_t got = ::read(file, text.data() + filled, limit - filled);
        if (got <= 0)
            break;
        filled += static_cast<size_t>(got);
    }
    ::close(file);
    text.resize(filled);
    return text;
}

// The version in tvcp's output: from 7 characters after the first CR LF to the next CR LF.
std::string VersionOf(const std::string& output, int& first, int& second, int& start) {
    // In "tvcp\r\ntvcp 4.0\r\n" the first CR LF is at 4 and the second at 14. The version starts
    // at 4 + 7 = 11, five characters into the second line, and is the three characters "4.0".
    const size_t p1 = output.find("\r\n");
    first = p1 == std::string::npos ? -1 : static_cast<int>(p1);
    const size_t p2 = output.find("\r\n", static_cast<size_t>(first + 2));
    second = p2 == std::string::npos ? -1 : static_cast<int>(p2);
    start = first + 7;
    // Without a CR LF, `first` and `second` are -1 and `start` is 6. That case and a second line
    // of fewer than five characters both give an empty version here, where the subtraction below
    // would go negative.
    if (second < start || static_cast<size_t>(start) > output.size())
        return {};
    return output.substr(static_cast<size_t>(start), static_cast<size_t>(second - start));
}

// The text of a system or socket-kit error.
std::string ErrorText(uint32_t code) {
    return platform::IsInetError(code) ? SysUtil::GetSocketErrorText(code) : SysUtil::GetErrorText(code);
}

// Turns CR LF into LF. The search goes on from the place of the removed byte, so "\r\r\n" becomes
// "\r\n" and is not shortened again.
std::string WithLineFeeds(std::string text) {
    for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at))
        text.erase(at, 1);
    return text;
}

// The upload and the UDP test each build their own policy here, so both carry the same UDP
// time-out.
std::unique_ptr<CZantroTransferPolicy> MakeTestPolicy() {
    auto* udp = new UdpTestParameters();
    udp->UdpTestTimeout = kUdpTestTimeout;
    return std::make_unique<CZantroTransferPolicy>("TestControlView", kTransferMethodStream, nullptr, udp);
}

} // namespace

const std::array<const char*, kSelfTestCount> SelfTestRun::kTestNames = {
    "Control Version",
    "Test Start Time",
    "Username",
    "Windows Version",
    "Proxy Server Settings",
    "Control Access Test",
    "Local Storage Test",
    "Internet Connection Test",
    "Perovex Server Test",
    "Download Test",
    "Upload Test",
    "Compression Test",
    "Background Launch Test",
    "UDP Enabled",
    "Bandwidth Optimization",
};

// The run counts as running from its construction. A cancel that comes before RunTests() is
// therefore kept, because RunTests() does not set the flag again. m_cancel takes its logger from
// m_setup, not from the moved-from parameter, so m_setup has to be declared before m_cancel.
SelfTestRun::SelfTestRun(SelfTestSetup setup)
    : m_setup(std::move(setup)), m_cancel(m_setup.logger, kWhere, "CancelTransferEvent") {
    m_results.TestRunning = 1;
}

SelfTestRun::~SelfTestRun() = default;

// The flag goes down before the event is raised. A test woken from its wait by the event then
// finds the run stopped, and Record() drops the failure that the cancel itself caused. In the
// other order that failure could be shown as a test result.
void SelfTestRun::Cancel() {
    {
        std::lock_guard guard(m_mutex);
        m_results.TestRunning = 0;
    }
    m_cancel.Cancel(m_setup.logger, "CTestControlView::HandleMessage");
}

bool SelfTestRun::IsRunning() const {
    std::lock_guard guard(m_mutex);
    return m_results.TestRunning == 1;
}

// Hands out a copy made under the lock, so the caller can draw from it while the tests go on, and
// sees a status together with the comment stored with it.
SelfTestResults SelfTestRun::Results() const {
    std::lock_guard guard(m_mutex);
    return m_results;
}

// Writes whether or not the run has been cancelled, unlike Record(). The first six tests use it;
// they do not look at the running flag.
void SelfTestRun::SetResult(int index, int32_t status, const std::string& comment) {
    std::lock_guard guard(m_mutex);
    m_results.TestStatus[static_cast<size_t>(index)] = status;
    m_results.TestComment[static_cast<size_t>(index)] = comment;
}

// The running flag is tested under the same lock as the write, so a cancel cannot slip in between
// the two.
void SelfTestRun::Record(int index, int32_t status, const std::string& comment) {
    std::lock_guard guard(m_mutex);
    if (m_results.TestRunning != 1)
        return; // a cancelled test stays "testing"
    m_results.TestStatus[static_cast<size_t>(index)] = status;
    m_results.TestComment[static_cast<size_t>(index)] = comment;
}

void SelfTestRun::SetComment(int index, const std::string& comment) {
    std::lock_guard guard(m_mutex);
    m_results.TestComment[static_cast<size_t>(index)] = comment;
}

// RDW_UPDATENOW asks for the paint at once, and a paint that reads Results() needs m_mutex. The
// callers here have released the lock before they redraw; calling this with the lock held could
// hang. Without a window nothing is drawn.
void SelfTestRun::Redraw() const {
    if (m_setup.window != 0)
        platform::RedrawWindow(m_setup.window, nullptr, nullptr,
                               platform::RDW_INVALIDATE | platform::RDW_ERASE | platform::RDW_UPDATENOW);
}

// Makes `index` the test that progress reports write to and shows it as testing before its work
// starts. The status is set even after a cancel; the return value tells the caller whether to do
// the test, so the tests skipped by a cancel are left as testing.
bool SelfTestRun::BeginTest(int index) {
    {
        std::lock_guard guard(m_mutex);
        m_results.CurrentTest = index;
        m_results.TestStatus[static_cast<size_t>(index)] = kTestTesting;
    }
    Redraw();
    return IsRunning();
}

// A kilobyte is 1000 bytes here: 500000 bytes in 2000 ms are 500 KB in 2 s, which gives 250.
double SelfTestRun::KilobytesPerSecond(int64_t bytes, int64_t milliseconds) {
    // A transfer quicker than the clock can tell would divide by zero.
    const double seconds = static_cast<double>(std::max<int64_t>(milliseconds, 1)) / 1000.0;
    return static_cast<double>(bytes) / 1000.0 / seconds;
}

std::string SelfTestRun::WorkFile(const std::string& name) const {
    return m_workFolder + "/" + name;
}

// ---- The run ---------------------------------------------------------------------------------------

void SelfTestRun::RunTests() {
    // A cancel also breaks off the socket waits of this thread.
    platform::InetInterruptWatch watch(m_cancel.GetInterrupt());
    // Taken from the monotonic clock, so setting the system time during the run does not change
    // the measured run time.
    const int64_t startMs = platform::GetClock().MonotonicMs();
    {
        std::lock_guard guard(m_mutex);
        m_results.CurrentTest = 0;
    }
    // The tests up to local storage do not go through BeginTest(), so CurrentTest stays 0 for
    // them, and the run asks for no redraw until the internet test begins and shows their results
    // together.
    TestControlVersion();
    TestStartTime();
    TestUsername();
    TestWindowsVersion();
    TestProxyServer();
    TestControlAccess();
    // After an early cancel this is skipped and m_workFolder stays empty, so the clean-up has
    // nothing to remove.
    if (IsRunning())
        TestLocalStorage();
    PrepareConnection();
    if (BeginTest(kInternetConnection))
        TestInternetConnection();
    if (BeginTest(kPerovexServer))
        TestPerovexServer();
    if (BeginTest(kDownload))
        TestDownload();
    // The return value is not used: TestUpload() looks at the running flag itself, after its
    // set-up and before the transfer.
    BeginTest(kUpload);
    TestUpload();
    if (BeginTest(kCompression))
        TestCompression();
    if (BeginTest(kBackgroundLaunch))
        TestBackgroundLaunch();
    if (BeginTest(kUdpEnabled))
        TestUdpEnabled();
    if (BeginTest(kBandwidthOptimization))
        TestBandwidthOptimization();
    EndRun(startMs);
}

// Reached after a cancel as well. The clean-up comes before Ended is set, so whoever sees Ended
// knows that the run no longer touches its work files.
void SelfTestRun::EndRun(int64_t startMs) {
    RemoveWorkFiles();
    Redraw();
    bool cancelled = false;
    {
        std::lock_guard guard(m_mutex);
        m_results.RuntimeMs = static_cast<int32_t>(platform::GetClock().MonotonicMs() - startMs);
        // A flag still at 1 means that nobody cancelled. It has to be read before it is cleared on
        // the next line and under the same lock, or a normal end would look like a cancel and a
        // late cancel could go unseen.
        cancelled = m_results.TestRunning != 1;
        m_results.TestRunning = 0;
        m_results.Ended = true;
        m_results.Cancelled = cancelled;
    }
    LogTo(m_setup.logger, kLogInfo,
          StringFormat("%s - the control test %s", kWhere, cancelled ? "was cancelled" : "has ended"));
    if (cancelled) {
        // Called without the lock, so the callback may read the results. It takes the place of the
        // last redraw.
        if (m_setup.onCancelled)
            m_setup.onCancelled();
        return;
    }
    Redraw();
}

void SelfTestRun::TestControlVersion() {
    SetResult(kControlVersion, kTestPassed, halvyn::kControlVersion);
}

void SelfTestRun::TestStartTime() {
    const std::time_t now = std::chrono::system_clock::to_time_t(platform::GetClock().Now());
    std::tm local{};
    ::localtime_r(&now, &local);
    // tm_mon counts from 0 and tm_year from 1900, so 5 March 2024, 14:07:09 gives "03-05-2024 at
    // 14:07:09".
    SetResult(kStartTime, kTestPassed,
              StringFormat("%02d-%02d-%04d at %02d:%02d:%02d", local.tm_mon + 1, local.tm_mday,
                           local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec));
}

void SelfTestRun::TestUsername() {
    SetResult(kUsername, kTestPassed, StringFormat("Username: %s", platform::LoginName().c_str()));
}

void SelfTestRun::TestWindowsVersion() {
    SetResult(kWindowsVersion, kTestPassed, BaseSettings(m_setup.logger).GetOSVersion());
}

void SelfTestRun::TestProxyServer() {
    const std::string& proxy = m_setup.proxyText;
    // An empty setting and the word NOPROXY are both shown as a direct connection.
    SetResult(kProxyServer, kTestPassed, proxy.empty() || proxy == "NOPROXY" ? "Direct Connection" : proxy);
}

void SelfTestRun::TestControlAccess() {
    // Linux has no integrity levels.
    SetResult(kControlAccess, kTestPassed, "Not Applicable");
}

// Makes the folder the later tests write to. An empty m_workFolder is their sign that there is
// none: the upload and the compression test then fail, and the download runs without an output
// file.
void SelfTestRun::TestLocalStorage() {
    m_tempDir = BaseSettings(m_setup.logger).GetTempDir();
    std::string folder = m_tempDir + "/selftest.XXXXXX";
    const std::string testFile = m_tempDir + "/test.out";
    // mkdtemp() replaces the X's in the buffer with a unique ending and makes the folder for its
    // owner only, so two runs at the same time do not share work files.
    if (!::mkdtemp(folder.data())) {
        const uint32_t error = platform::Win32ErrorFromErrno(errno);
        Record(kLocalStorage, kTestFailed,
               StringFormat("%s (%d)", testFile.c_str(), static_cast<int>(error)));
        return;
    }
    // Stored before the test file is tried: if that file cannot be created, the folder exists all
    // the same and the clean-up has to find it.
    m_workFolder = folder;
    const int file = CreateWorkFile(WorkFile("test.out"));
    if (file < 0) {
        const uint32_t error = platform::Win32ErrorFromErrno(errno);
        Record(kLocalStorage, kTestFailed,
               StringFormat("%s (%d)", WorkFile("test.out").c_str(), static_cast<int>(error)));
        return;
    }
    ::close(file);
    Record(kLocalStorage, kTestPassed, StringFormat("Temp Dir: %s", m_tempDir.c_str()));
}

// The GET tests, the upload and the compression all use this one connection, so what is set here
// holds for each of them.
void SelfTestRun::PrepareConnection() {
    m_connection.ErrorLimit = kAttempts;
    m_connection.CancelEventManagementBlock = m_cancel.GetEventBlock();
    m_connection.StatusWindow = m_setup.window;
    m_connection.SetProxyHost(m_setup.proxyText);
    m_connection.SetLogLevel("DEBUG");
}

// Does one GET and turns it into a result. Status 200 passes with the text from `passed`, another
// non-zero status fails as an HTTP error, and 0 fails as a connection error. `passed` is called
// after the transfer, so it can read the reply's figures from m_connection.
void SelfTestRun::JudgeGet(int index, const std::string& url,
                           const std::function<std::string(int64_t)>& passed) {
    m_timer.Start();
    m_connection.GetURL(m_connection.StreamCZantroAccessManager.get(), url, false);
    const int64_t milliseconds = m_timer.GetElapsedMilliseconds();
    const int status = m_connection.HttpResult;
    if (status == 200)
        Record(index, kTestPassed, passed(milliseconds));
    else if (status != 0)
        Record(index, kTestFailed,
               StringFormat("HTTP Error Code: %d (%d ms) - LE: 0x%X", status, static_cast<int>(milliseconds),
                            m_connection.LastError));
    else
        // The code alone does not tell a refused connection from a certificate not trusted: its
        // cause in words follows.
        Record(index, kTestFailed,
               StringFormat("Connection Error (0x%X @ %d ms): %s", m_connection.LastError,
                            static_cast<int>(milliseconds),
                            SysUtil::DescribeResult(m_connection.LastError).c_str()));
}

void SelfTestRun::TestInternetConnection() {
    // Meant for this request alone; TestPerovexServer() clears it before its own.
    m_connection.UserAgent = kBrowserUserAgent;
    const std::string url =
        BaseSettings(m_setup.logger)
            .ReadString(kZantroKey, kInternetTestSetting, kDefaultInternetTestUrl, kHKeyLocalMachine);
    JudgeGet(kInternetConnection, url, [](int64_t milliseconds) {
        return StringFormat("Request took %d ms", static_cast<int>(milliseconds));
    });
}

void SelfTestRun::TestPerovexServer() {
    m_connection.UserAgent.clear();
    JudgeGet(kPerovexServer, m_setup.serverTestUrl, [](int64_t milliseconds) {
        return StringFormat("Request took %d ms", static_cast<int>(milliseconds));
    });
}

void SelfTestRun::TestDownload() {
    // The reply lands in test.out, the file that the upload sends afterwards.
    m_connection.SetOutputFileName(m_workFolder.empty() ? std::string() : WorkFile("test.out"));
    JudgeGet(kDownload, m_setup.downloadTestUrl, [this](int64_t milliseconds) {
        const int64_t bytes = m_connection.ReplyLength;
        return StringFormat("%1.1f KBps (%d bytes in %d ms)", KilobytesPerSecond(bytes, milliseconds),
                            static_cast<int>(bytes), static_cast<int>(milliseconds));
    });
    // The upload's reply must not land in the file it sends.
    m_connection.SetOutputFileName("");
}

void SelfTestRun::TestUpload() {
    const std::string& site = m_setup.access;
    SetComment(kUpload, StringFormat("Site: %s", site.c_str()));
    Redraw();
    // The copy is the input of the compression test. The result is not looked at here; when no
    // copy could be made, that test fails on opening it.
    if (!m_workFolder.empty())
        CopyWorkFile(WorkFile("test.out"), WorkFile("test.out.ctg"));
    // The clock's milliseconds make the target differ between runs. Cut to 32 bits, they start
    // over after 4294967296 ms, about 49.7 days.
    const std::string path = StringFormat("/upl/test/%s/%u", platform::LoginName().c_str(),
                                          static_cast<uint32_t>(platform::GetClock().MonotonicMs()));
    m_connection.ScratchDir = m_tempDir;
    m_connection.UserName = "ctltest";
    m_connection.EnvironmentName = "ctltest";
    m_connection.SetStreamAccessUrl(site);
    m_connection.SetTarvoAccessUrl(site);
    m_connection.CompressionFlag = 0;
    const std::unique_ptr<CZantroTransferPolicy> policy = MakeTestPolicy();
    if (!IsRunning())
        return;
    // Without a work folder there is nothing to send, so the test fails with "path not found" at 0
    // ms and no transfer is tried.
    if (m_workFolder.empty()) {
        Record(kUpload, kTestFailed,
               StringFormat("Connection Error (%s @ 0 ms) / Site: %s",
                            SysUtil::GetErrorText(platform::kErrorPathNotFound).c_str(), site.c_str()));
        return;
    }
    m_timer.Start();
    const bool sent = m_connection.TransferFile(policy.get(), WorkFile("test.out"), path);
    const int64_t milliseconds = m_timer.GetElapsedMilliseconds();
    if (sent) {
        Record(kUpload, kTestPassed,
               StringFormat("%1.1f KBps / Site: %s",
                            KilobytesPerSecond(m_connection.OriginalLength, milliseconds), site.c_str()));
        return;
    }
    // The HTTP status picks the wording. Both formats take the same arguments in the same order,
    // and a change to one has to be made to the other.
    Record(kUpload, kTestFailed,
           StringFormat(m_connection.HttpResult != 0 ? "Transfer Error   (%s @ %d ms) / Site: %s"
                                                     : "Connection Error (%s @ %d ms) / Site: %s",
                        ErrorText(m_connection.LastError).c_str(), static_cast<int>(milliseconds),
                        site.c_str()));
}

void SelfTestRun::TestCompression() {
    const std::string copy = WorkFile("test.out.ctg");
    const int file = ::open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (m_workFolder.empty() || file < 0) {
        const uint32_t error =
            m_workFolder.empty() ? platform::kErrorPathNotFound : platform::Win32ErrorFromErrno(errno);
        Record(kCompression, kTestFailed,
               StringFormat("%s (%d)", WorkFile("test.out").c_str(), static_cast<int>(error)));
        return;
    }
    struct stat info {};
    // The size of the input, not of the compressed file, and 0 when it cannot be read. It serves
    // the result text only.
    const uint32_t size = ::fstat(file, &info) == 0 ? static_cast<uint32_t>(info.st_size) : 0;
    ::close(file);
    m_connection.CompressWithoutPreCheck = true;
    m_timer.Start();
    m_connection.CompressFileBZIP2(copy, WorkFile("testcmp.out"));
    const int64_t milliseconds = m_timer.GetElapsedMilliseconds();
    Record(
        kCompression, kTestPassed,
        StringFormat("Compressed %d bytes in %d ms", static_cast<int>(size), static_cast<int>(milliseconds)));
}

void SelfTestRun::TestBackgroundLaunch() {
    const std::string agent = BaseSettings(m_setup.logger).GetPellumLaunchExe();
    const std::string folder = m_tempDir + "/";
    // Clears an error left by an earlier call, so that the one read below belongs to this start.
    // With no agent path no start is tried, the error stays 0 and is reported as "file not found".
    platform::SetLastError(0);
    std::unique_ptr<platform::Process> process;
    if (!agent.empty()) {
        platform::ProcessOptions options;
        options.arguments = {agent, "-test"};
        options.workingFolder = folder;
        process = platform::Process::Start(options);
    }
    if (process) {
        // The agent finds no option it knows and ends on its own; the process stand-in reaps it.
        Record(kBackgroundLaunch, kTestPassed, StringFormat("Process ID: %d", process->Id()));
    } else {
        uint32_t error = platform::GetLastError();
        if (error == 0)
            error = platform::kErrorFileNotFound;
        Record(kBackgroundLaunch, kTestFailed, StringFormat("Error code: %d", static_cast<int>(error)));
        LogTo(m_setup.logger, kLogInfo,
              StringFormat("Launch String: %s -test // Launch Dir: %s", agent.c_str(), folder.c_str()));
    }
    Redraw();
    // The download and its compressed form are not needed after this point. The copy stays until
    // RemoveWorkFiles().
    if (!m_workFolder.empty()) {
        ::unlink(WorkFile("test.out").c_str());
        ::unlink(WorkFile("testcmp.out").c_str());
    }
}

void SelfTestRun::TestUdpEnabled() {
    const std::unique_ptr<CZantroTransferPolicy> policy = MakeTestPolicy();
    UDPTest test(policy.get(), m_setup.udpTestTarget, 0, PersistentManager::kUdpTestPort);
    const bool accessible = test.IsAccessible(m_setup.logger);
    // The test passes either way; the text alone tells whether UDP got through.
    Record(kUdpEnabled, kTestPassed,
           StringFormat(accessible ? "UDP to <%s> is accessible" : "UDP to <%s> is NOT accessible",
                        m_setup.udpTestTarget.c_str()));
}

void SelfTestRun::TestBandwidthOptimization() {
    CLog* log = m_setup.logger;
    const std::optional<std::string> tvcp = Tarvo::RuftManager::Environment::GetRuft2TvcpPath();
    const std::string path = tvcp.value_or("");
    const std::string output = m_workFolder.empty() ? std::string() : WorkFile("tvcp.txt");
    const std::string folder = m_tempDir + "/";
    LogTo(log, kLogInfo, StringFormat("%s - tvcp path = <%s>", kWhere, path.c_str()));
    LogTo(log, kLogInfo, StringFormat("%s - command   = <\"%s\" -A>", kWhere, path.c_str()));
    platform::SetLastError(0);
    std::unique_ptr<platform::Process> process;
    if (tvcp && !output.empty()) {
        platform::ProcessOptions options;
        options.arguments = {path, "-A"};
        options.workingFolder = folder;
        options.standardInput = "/dev/null";
        // The output goes to a file and not to a pipe, so tvcp cannot block on a full pipe while
        // the loop below only waits.
        options.standardOutput = output;
        options.mergeErrorIntoOutput = true;
        process = platform::Process::Start(options);
    }
    if (!process) {
        uint32_t error = platform::GetLastError();
        // A missing path, or a failed start that left no error code, counts as "file not found",
        // which passes as not installed. Other errors fail the test.
        if (!tvcp || error == 0)
            error = platform::kErrorFileNotFound;
        if (error == platform::kErrorFileNotFound)
            Record(kBandwidthOptimization, kTestPassed, "OPTIMIZATION not installed");
        else
            Record(kBandwidthOptimization, kTestFailed, StringFormat("Error: %s", ErrorText(error).c_str()));
        LogTo(log, kLogInfo,
              StringFormat("Launch String: \"%s\" -A // Launch Dir: %s", path.c_str(), folder.c_str()));
        return;
    }
    LogTo(log, kLogInfo, StringFormat("%s - tvcp started with process id <%d>", kWhere, process->Id()));
    // tvcp writes its version and ends: wait for its end or the run's cancel.
    const int64_t deadline = platform::GetClock().MonotonicMs() + kTvcpWaitMs;
    // Waiting in short steps lets the loop look at the cancel and the deadline in between.
    while (!process->Wait(50) && IsRunning() && platform::GetClock().MonotonicMs() < deadline) {
    }
    // Still running after a cancel or the time limit: tvcp is first asked to end, and only if that
    // does not help is it sent signal 9, which a process cannot catch. The last wait makes sure
    // that it has ended before its output file is read or removed.
    if (!process->HasEnded()) {
        process->Signal();
        if (!process->Wait(5000)) {
            process->Signal(9);
            process->Wait();
        }
        // Only the time limit leads in here. After a cancel the code goes on to the reading and
        // the unlink below, where Record() stores nothing.
        if (IsRunning()) {
            LogTo(log, kLogError,
                  StringFormat("%s - tvcp did not end within %d seconds", kWhere,
                               static_cast<int>(kTvcpWaitMs / 1000)));
            Record(kBandwidthOptimization, kTestPassed,
                   StringFormat("Version Not Available (no answer within %d seconds)",
                                static_cast<int>(kTvcpWaitMs / 1000)));
            ::unlink(output.c_str());
            return;
        }
    }
    uint32_t error = 0;
    const std::string text = ReadStart(output, kTvcpOutputLimit, error);
    if (error != 0) {
        Record(kBandwidthOptimization, kTestPassed,
               StringFormat("Version Not Available <%d>", static_cast<int>(error)));
        return;
    }
    int first = -1, second = -1, start = 0;
    const std::string version = VersionOf(text, first, second, start);
    LogTo(
        log, kLogInfo,
        StringFormat("tvcpResult   = \n<%s>\ncrlf001      = <%d>\ncrlf002      = <%d>\nversionStart = <%d>\n"
                     "version      = <%s>\n",
                     WithLineFeeds(text).c_str(), first, second, start, version.c_str()));
    // An empty version, from output that does not have the expected lines, passes as well.
    Record(kBandwidthOptimization, kTestPassed, version);
    ::unlink(output.c_str());
}

void SelfTestRun::RemoveWorkFiles() {
    if (m_workFolder.empty())
        return;
    // The list has to name each file a run may leave behind, because rmdir() removes only an empty
    // folder. Files already gone do no harm, as the result of unlink() is not looked at.
    for (const char* name : {"test.out", "test.out.ctg", "testcmp.out", "tvcp.txt"})
        ::unlink(WorkFile(name).c_str());
    if (::rmdir(m_workFolder.c_str()) != 0)
        LogTo(m_setup.logger, kLogWarn,
              StringFormat("%s - the work folder <%s> cannot be removed: error %s", kWhere,
                           m_workFolder.c_str(),
                           SysUtil::GetErrorText(platform::Win32ErrorFromErrno(errno)).c_str()));
}

// ---- Reports relayed by the control ----------------------------------------------------------------

void SelfTestRun::ReportProgress(int64_t bytes) {
    // The current transfer started m_timer, so the time counts from the start of that transfer.
    const int64_t milliseconds = m_timer.GetElapsedMilliseconds();
    std::string comment;
    // `bytes` doubles as a signal: -1 reports a failed attempt, 0 a connection made, and other
    // values the amount moved so far.
    if (bytes == -1)
        comment = StringFormat("Error (Return Code: %d/0x%X) - %d more tries", m_connection.HttpResult,
                               m_connection.LastError, m_connection.RemainingErrorCount + 1);
    else if (bytes != 0)
        comment = StringFormat("%1.1f KBps (%d bytes in %d ms)", KilobytesPerSecond(bytes, milliseconds),
                               static_cast<int>(bytes), static_cast<int>(milliseconds));
    else
        comment = StringFormat("Connected...%d ms", static_cast<int>(milliseconds));
    int index = 0;
    {
        // The lock covers the reading of the index alone, since SetComment() takes the same lock
        // itself.
        std::lock_guard guard(m_mutex);
        index = m_results.CurrentTest;
    }
    SetComment(index, comment);
    Redraw();
}

void SelfTestRun::ReportPostError() {
    // A count of -1 means that no try is left. Otherwise the text adds one, so a count of 0 reads
    // "1 more tries".
    const int remaining = m_connection.RemainingErrorCount;
    const std::string comment =
        remaining == -1
            ? StringFormat("Error (Return Codes: %d/0x%X)", m_connection.HttpResult, m_connection.LastError)
            : StringFormat("Error (Return Codes: %d/0x%X) - %d more tries", m_connection.HttpResult,
                           m_connection.LastError, remaining + 1);
    int index = 0;
    {
        std::lock_guard guard(m_mutex);
        index = m_results.CurrentTest;
    }
    SetComment(index, comment);
    Redraw();
}
