// The request loop against real peers on loopback: the canned HTTP peer (plain and TLS), socat,
// openssl s_server and tinyproxy.
#include "transfer/http/CZantroConnect.h"

#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/SysEvent.h"
#include "platform/core/Clock.h"
#include "platform/core/Win32Error.h"
#include "tools/testsupport/SmallDisk.h"
#include "transfer/http/InetManager.h"
#include "transfer/http/tests/ClientTestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

using clienttest::CannedPeer;
using clienttest::CapturingLog;
using clienttest::RecordingWindow;
using clienttest::SizedReply;
using clienttest::TrustedCertificates;

class HttpClientTest : public ::testing::Test {
protected:
    HttpClientTest() : m_registry("PEROVEX_REGISTRY_DIR", m_dir.path()) {}

    // A connection for one test: logs into the capture, one attempt unless the test says more. Its
    // time-outs (real time) are guards that a busy machine never reaches; a test of a time-out
    // sets a short one itself.
    std::unique_ptr<CZantroConnect> MakeConnection(const std::string& url, int errorLimit = 1) {
        auto c = std::make_unique<CZantroConnect>(m_log.get());
        c->ErrorLimit = errorLimit;
        c->BlockingTimeout = 300;
        c->ConnectTimeout = 300;
        c->SetStreamAccessUrl(url);
        return c;
    }

    std::string Get(CZantroConnect& c, const std::string& uri, const std::string& query = "") {
        return c.SubmitHttpRequest("HttpClientTest", c.StreamCZantroAccessManager.get(), "GET", uri, query);
    }

    int64_t ClockMs() { return platform::GetClock().MonotonicMs(); }

    testsupport::TempFolder m_dir;
    nettest::ScopedEnv m_registry;
    platform::ScopedTestClock m_clock;
    CapturingLog m_log;
};

TEST_F(HttpClientTest, ApiPostSendsExactlyTheseBytesOverTlsAndNeverLogsTheAccessCode) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "binds port 443 of a loopback address, which needs root";
    testsupport::LoopbackAddress loopback;
    ASSERT_TRUE(loopback.ok());
    const std::string address = loopback.str();
    TrustedCertificates certificates(m_dir, {address});
    ASSERT_TRUE(certificates.ok());
    CannedPeer peer;
    loopback.ReleasePort();
    ASSERT_TRUE(peer.Start(m_dir, {SizedReply(200, "<success/>")}, address, 443, true));

    const std::string key = "Secret-K3y-0042";
    auto c = MakeConnection("https://" + address);
    c->UserName = "u";
    c->EnvironmentName = "e";
    c->ApiKey = key;
    c->ApiUrl = "https://" + address;
    int usesBefore = InetManager::GetUseCount();
    std::string reply = c->APIPost("Golden", c->StreamCZantroAccessManager.get(),
                                   "/Dovrel/API/Transfer/SetupTransfer", "prepxml=X");

    std::string body = "username=u&accesscode=" + key + "&prepxml=X";
    std::string expected = "POST /Dovrel/API/Transfer/SetupTransfer HTTP/1.1\r\n"
                           "Content-Length: " +
                           std::to_string(body.size()) +
                           "\r\n"
                           "Content-Type: application/x-www-form-urlencoded\r\n"
                           "Host: " +
                           address +
                           "\r\n"
                           "ZTK-Environment: e\r\n"
                           "ZTK-URL: https://" +
                           address +
                           "\r\n"
                           "ZTK-User: u\r\n"
                           "ZantroConnect-Version: 4.0.3.0QX\r\n"
                           "zantroconnect-version: 4.0.3.0QX\r\n"
                           "ztk-environment: e\r\n"
                           "ztk-user: u\r\n"
                           "Connection: close\r\n"
                           "\r\n" +
                           body;
    EXPECT_EQ(peer.Request(1), expected);
    EXPECT_EQ(reply, "<success/>");
    EXPECT_EQ(c->HttpResult, 200);
    EXPECT_EQ(c->TransferState, ZANTRO_CONNECT_STATE_DONE);
    EXPECT_EQ(c->Socket, -1);
    EXPECT_EQ(InetManager::GetUseCount(), usesBefore);
    EXPECT_TRUE(m_log.Contains("accesscode=****"));
    EXPECT_FALSE(m_log.Contains(key)) << m_log.All();
}

TEST_F(HttpClientTest, RequestLinesHeadersAndWarningsOfGetRequests) {
    CannedPeer peer;
    ASSERT_TRUE(peer.Start(m_dir, {SizedReply(200, "ok")}, "127.0.0.1"));
    struct Case {
        std::string uri, query;
        bool proxy;
        std::string line;
    } cases[] = {
        {"/x/y", "a=1", false, "GET /x/y?a=1 HTTP/1.1"},
        {"/x/y", "?a=1", false, "GET /x/y?a=1 HTTP/1.1"},
        {"/x/y", "", false, "GET /x/y HTTP/1.1"},
        // Through a proxy with an http URL: the full URL leads the line; the connection goes direct.
        {"/x/y", "a=1", true, "GET " + peer.Url() + "/x/y?a=1 HTTP/1.1"},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto connection = MakeConnection(peer.Url());
        if (c.proxy)
            connection->SetProxyHost("127.0.0.1:1");
        EXPECT_EQ(Get(*connection, c.uri, c.query), "ok");
        std::string request = peer.Request(++n);
        EXPECT_EQ(request.substr(0, request.find("\r\n")), c.line);
        EXPECT_EQ(request.find("ZTK-User"), std::string::npos);
        EXPECT_EQ(request.find("User-Agent"), std::string::npos);
        EXPECT_NE(request.find("\r\nHost: 127.0.0.1\r\n"), std::string::npos) << request;
        EXPECT_NE(request.find("\r\nConnection: close\r\n\r\n"), std::string::npos);
    }
    EXPECT_TRUE(m_log.Contains("EnvironmentName is empty for uri </x/y>"));

    // An API path does not warn about the missing environment; a User-Agent goes out when set;
    // the windows hear of each phase, and of the end three times.
    RecordingWindow progress;
    RecordingWindow details;
    auto api = MakeConnection(peer.Url());
    api->UserAgent = "Pellum/5";
    api->StatusWindow = progress.handle();
    api->StatusWindow2 = details.handle();
    api->MessageCode = MSG_API_ACTIVITY; // with no ApiUrl the list is used like for any request
    api->JobIndex = 2;
    int warnings = m_log.Count("EnvironmentName is empty");
    Get(*api, "/Dovrel/API/Transfer/CheckTransfer");
    EXPECT_EQ(m_log.Count("EnvironmentName is empty"), warnings);
    EXPECT_NE(peer.Request(++n).find("\r\nUser-Agent: Pellum/5\r\n"), std::string::npos);
    std::vector<WPARAM> words;
    for (const auto& m : progress.Of(MSG_API_ACTIVITY))
        words.push_back(m.wParam);
    EXPECT_EQ(words, (std::vector<WPARAM>{0x200, 0x201, 0x203, 0x204, 0x204, 0x204}));
    // The body's progress report: the rate from bit 16 up, the bytes read as lParam.
    auto body = progress.Of(MSG_TRANSFER_UPDATE);
    ASSERT_EQ(body.size(), 1u);
    EXPECT_EQ(body[0].wParam & 0xFFFF, 0x203u);
    EXPECT_EQ(body[0].lParam, 2);
    ASSERT_EQ(details.Of(MSGB_TRANSFER_CONFIRM).size(), 1u);
    EXPECT_EQ(details.Of(MSGB_TRANSFER_CONFIRM)[0].wParam, 2u);
}

TEST_F(HttpClientTest, SizedChunkedAndOpenEndedBodiesIntoMemoryAndIntoAFile) {
    struct Case {
        const char* name;
        std::string reply;
        std::string body;
        int status;
    } cases[] = {
        {"sized with a zero byte", SizedReply(200, std::string("ab\0cd", 5)), std::string("ab\0cd", 5), 200},
        {"chunked with extension",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5;name=v\r\npedia\r\n0\r\n\r\n",
         "Wikipedia", 200},
        {"header names in any case, values trimmed",
         "HTTP/1.1 200 OK\r\ntransfer-ENCODING:   chunked  \r\n\r\n3\r\nabc\r\n0\r\n\r\n", "abc", 200},
        {"chunked on the second of two Transfer-Encoding lines",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding:\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         "abc", 200},
        {"to the end of the connection", "HTTP/1.0 200 OK\r\n\r\nuntil the end", "until the end", 200},
        {"the same Content-Length twice",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\ncontent-length:  3\r\n\r\nabcdef", "abc", 200},
        {"no content", "HTTP/1.1 204 No Content\r\n\r\n", "", 204},
        {"not modified, though the head says chunked",
         "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "", 304},
    };
    std::vector<std::string> replies;
    for (const auto& c : cases) {
        replies.push_back(c.reply);
        replies.push_back(c.reply);
    }
    CannedPeer peer;
    ASSERT_TRUE(peer.Start(m_dir, replies, "127.0.0.1"));
    for (const auto& c : cases) {
        auto memory = MakeConnection(peer.Url());
        EXPECT_EQ(Get(*memory, "/body"), c.body) << c.name;
        EXPECT_EQ(memory->HttpResult, c.status) << c.name;
        EXPECT_EQ(memory->ReplyLength, static_cast<int64_t>(c.body.size())) << c.name;

        auto file = MakeConnection(peer.Url());
        std::string path = (m_dir / "body.out");
        testsupport::WriteText(path, "old content that must go");
        file->SetOutputFileName(path);
        EXPECT_EQ(Get(*file, "/body"), "") << c.name;
        EXPECT_EQ(file->HttpResult, c.status) << c.name;
        if (c.status == 200) {
            EXPECT_EQ(testsupport::ReadText(path), c.body) << c.name;
        }
        EXPECT_EQ(file->OutputFileHandle, FileHandle::kInvalidHandle);
    }
}

TEST_F(HttpClientTest, LargeBodiesArriveWhole) {
    std::string big;
    big.reserve(3 * 1024 * 1024);
    for (size_t i = 0; big.size() < 3 * 1024 * 1024; ++i)
        big += static_cast<char>((i * 7919) % 251);
    std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < big.size(); at += 100000) {
        std::string piece = big.substr(at, 100000);
        chunked += StringFormat("%zx\r\n", piece.size()) + piece + "\r\n";
    }
    chunked += "0\r\n\r\n";
    CannedPeer peer;
    ASSERT_TRUE(peer.Start(m_dir, {SizedReply(200, big), chunked, chunked}, "127.0.0.1"));

    auto sized = MakeConnection(peer.Url());
    sized->SetOutputFileName((m_dir / "sized.out"));
    Get(*sized, "/big");
    EXPECT_EQ(testsupport::ReadText((m_dir / "sized.out")), big);
    EXPECT_EQ(sized->ReplyLength, static_cast<int64_t>(big.size()));

    auto file = MakeConnection(peer.Url());
    file->SetOutputFileName((m_dir / "chunked.out"));
    Get(*file, "/big");
    EXPECT_EQ(testsupport::ReadText((m_dir / "chunked.out")), big);

    auto memory = MakeConnection(peer.Url());
    EXPECT_EQ(Get(*memory, "/big"), big);
}

TEST_F(HttpClientTest, BrokenRepliesFailTheRequestInsteadOfGivingAShortBody) {
    struct Case {
        const char* name;
        std::string reply;
        uint32_t error;
    } cases[] = {
        {"body shorter than its Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort",
         platform::kInetErrorConnectionReset},
        {"unreadable chunk size",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", kChunkErrorSize},
        {"chunk size of 16 digits",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0000000000000004\r\nWiki\r\n0\r\n\r\n",
         kChunkErrorSize},
        {"chunk data without CR LF",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWikiXY0\r\n\r\n", kChunkErrorDataEndCr},
        {"chunk ends early", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nWiki",
         platform::kInetErrorConnectionReset},
        {"head line too long", "HTTP/1.1 200 OK\r\nX-Long: " + std::string(20000, 'x') + "\r\n\r\nbody",
         kReplyFormatError},
        {"too many header lines",
         [] {
             std::string r = "HTTP/1.1 200 OK\r\n";
             for (int i = 0; i < 300; ++i)
                 r += StringFormat("X-H%d: v\r\n", i);
             return r + "\r\nbody";
         }(),
         kReplyFormatError},
        {"body too large for memory", "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\nabc",
         kReplyFormatError},
        {"unreadable Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\nabc",
         kReplyFormatError},
        {"empty Content-Length before a readable one",
         "HTTP/1.1 200 OK\r\nContent-Length:\r\nContent-Length: 3\r\n\r\nabc", kReplyFormatError},
        {"Content-Lengths that differ",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 1\r\n\r\nabc", kReplyFormatError},
        {"status line without a number", "HTTP/1.1\r\n\r\n", kHttpResultBase},
        {"nothing at all", "", platform::kInetErrorNetworkReset},
    };
    std::vector<std::string> replies;
    for (const auto& c : cases)
        replies.push_back(c.reply);
    CannedPeer peer;
    ASSERT_TRUE(peer.Start(m_dir, replies, "127.0.0.1"));
    int usesBefore = InetManager::GetUseCount();
    int descriptorsBefore = clienttest::OpenDescriptorCount();
    for (const auto& c : cases) {
        auto connection = MakeConnection(peer.Url());
        std::string path = (m_dir / "broken.out");
        connection->SetOutputFileName(std::string(c.name).find("memory") == std::string::npos ? path : "");
        std::string reply = Get(*connection, "/broken");
        EXPECT_EQ(connection->LastError, c.error) << c.name;
        EXPECT_EQ(connection->TransferState, ZANTRO_CONNECT_STATE_ERROR) << c.name;
        EXPECT_NE(connection->HttpResult, 200) << c.name;
        EXPECT_EQ(reply, "") << c.name;
        EXPECT_FALSE(testsupport::FileExists(path)) << c.name; // no partial file left to be mistaken
        EXPECT_EQ(connection->Socket, -1) << c.name;
        EXPECT_EQ(InetManager::GetUseCount(), usesBefore) << c.name;
    }
    EXPECT_EQ(clienttest::OpenDescriptorCount(), descriptorsBefore); // no socket or file left open
}

TEST_F(HttpClientTest, StatusesThatRetryingCannotChangeEndTheRequest) {
    RecordingWindow window;
    struct Case {
        int status;
        int attempts; // with ErrorLimit 4
        int64_t waitedMs;
    } cases[] = {
        {404, 1, 0},     {400, 1, 0}, {401, 1, 0}, {403, 1, 0}, {500, 1, 0}, {503, 4, 5000 + 10000 + 15000},
        {429, 4, 30000},
    };
    // One peer answers every attempt of every case in turn.
    std::vector<std::string> replies;
    for (const auto& c : cases)
        for (int i = 0; i < c.attempts; ++i)
            replies.push_back(SizedReply(c.status, "error page"));
    CannedPeer peer;
    ASSERT_TRUE(peer.Start(m_dir, replies, "127.0.0.1"));
    int requests = 0;
    for (const auto& c : cases) {
        auto connection = MakeConnection(peer.Url(), 4);
        connection->StatusWindow = window.handle();
        int64_t before = ClockMs();
        std::string reply = Get(*connection, "/status");
        EXPECT_EQ(peer.RequestCount() - requests, c.attempts) << c.status;
        requests = peer.RequestCount();
        EXPECT_EQ(ClockMs() - before, c.waitedMs) << c.status;
        EXPECT_EQ(connection->HttpResult, c.status);
        EXPECT_EQ(connection->LastError, kHttpResultBase + static_cast<uint32_t>(c.status));
        EXPECT_EQ(reply, "error page") << c.status;
        auto errors = window.Of(MSG_POST_ERROR);
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.back().lParam, static_cast<LPARAM>(kHttpResultBase + c.status));
    }
    EXPECT_TRUE(m_log.Contains("ERROR: HTTP Return Code <404>"));
}

// A reply body that does not fit on the disk it is saved to: no network error, so the request
// is not tried again (waiting does not free the disk); it fails at once with the cause in words,
// and nothing of the body is left.
TEST_F(HttpClientTest, AFullDiskEndsTheRequestWithoutRetrying) {
    CannedPeer peer;
    ASSERT_TRUE(peer.Start(m_dir, {SizedReply(200, std::string(100000, 'b'))}, "127.0.0.1"));
    const std::string disk = m_dir / "disk";
    const auto run = testsupport::RunOnSmallDisk(disk, 16384, [&] {
        std::string report;
        auto connection = MakeConnection(peer.Url(), 4);
        connection->SetOutputFileName(disk + "/block.dat");
        const int64_t before = ClockMs();
        Get(*connection, "/block");
        if (peer.RequestCount() != 1)
            report += StringFormat("%d requests\n", peer.RequestCount());
        if (ClockMs() != before)
            report += StringFormat("waited %lld ms\n", static_cast<long long>(ClockMs() - before));
        if (connection->LastError != platform::kErrorDiskFull)
            report += StringFormat("last error %u\n", connection->LastError);
        if (connection->HttpResult == 200)
            report += "taken for a reply\n";
        if (testsupport::FileExists(disk + "/block.dat"))
            report += "a part of the body is left\n";
        if (!m_log.Contains("the disk holding " + disk + " is full; not tried again"))
            report += "the cause is not logged in words\n";
        if (connection->DescribeLocalFault(connection->LastError) != "the disk holding " + disk + " is full")
            report += "described as <" + connection->DescribeLocalFault(connection->LastError) + ">\n";
        return report;
    });
    if (!run.ran)
        GTEST_SKIP() << run.why;
    EXPECT_EQ(run.report, "");
}

TEST_F(HttpClientTest, ConnectFailuresStallsAndEarlyClosesFollowTheirRules) {
    // A closed port: refused, no second attempt.
    int closed = nettest::FreeTcpPort();
    auto refused = MakeConnection(StringFormat("http://127.0.0.1:%d", closed), 5);
    Get(*refused, "/x");
    EXPECT_EQ(refused->LastError, platform::kInetErrorConnectionRefused);
    EXPECT_EQ(refused->RetryCount, 0);
    EXPECT_EQ(refused->HttpResult, 0);

    // An unknown host that is the only server: one attempt, no wait. The names are ones the
    // resolver refuses without asking anyone (no label begins with a hyphen), so the answer is
    // "not found" on any machine, never "try again" as a look-up without a network gives.
    auto unknown = MakeConnection("https://-nothing-here.invalid", -1);
    int64_t before = ClockMs();
    Get(*unknown, "/x");
    EXPECT_EQ(unknown->LastError, platform::kInetErrorHostNotFound);
    EXPECT_EQ(unknown->RetryCount, 0);
    EXPECT_EQ(ClockMs() - before, 0);

    // A list that names no address at all, with no limit: nothing is asked of an empty host, once.
    for (const char* list : {"pri=", "pri=,bu="}) {
        auto nowhere = MakeConnection(list, -1);
        before = ClockMs();
        Get(*nowhere, "/x");
        EXPECT_EQ(nowhere->LastError, platform::kInetErrorHostNotFound) << list;
        EXPECT_EQ(nowhere->RetryCount, 0) << list;
        EXPECT_EQ(ClockMs() - before, 0) << list;
        EXPECT_TRUE(m_log.Contains("the address list names no server address")) << list;
        EXPECT_FALSE(m_log.Contains("InetConnectEx <:")) << list;
    }

    // Unknown hosts among several servers, with no limit: five attempts in all, four waits.
    auto unknowns = MakeConnection("pri=https://-nothing-here.invalid,bu=https://-nothing-else.invalid", -1);
    before = ClockMs();
    Get(*unknowns, "/x");
    EXPECT_EQ(unknowns->LastError, platform::kInetErrorHostNotFound);
    EXPECT_EQ(unknowns->RetryCount, 4);
    EXPECT_EQ(ClockMs() - before, 5000 + 10000 + 15000 + 20000);

    // A peer that never answers: each attempt times out, the second attempt follows one wait.
    int stallPort = nettest::FreeTcpPort();
    nettest::ChildProcess stall;
    ASSERT_TRUE(stall.Start({"socat", StringFormat("TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr,fork", stallPort),
                             "SYSTEM:cat >/dev/null"}));
    ASSERT_TRUE(nettest::WaitForTcpPort("127.0.0.1", stallPort, &stall));
    auto stalled = MakeConnection(StringFormat("http://127.0.0.1:%d", stallPort), 2);
    stalled->BlockingTimeout = 1;
    before = ClockMs();
    Get(*stalled, "/x");
    EXPECT_EQ(stalled->LastError, platform::kInetErrorTimedOut);
    EXPECT_EQ(stalled->RetryCount, 1);
    EXPECT_EQ(ClockMs() - before, 5000);

    // A peer that closes in the middle of the body.
    int closePort = nettest::FreeTcpPort();
    std::string cutReply = (m_dir / "cut.http");
    testsupport::WriteText(cutReply, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
    nettest::ChildProcess early;
    ASSERT_TRUE(early.Start({"socat", StringFormat("TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr,fork", closePort),
                             // The request is read first: socat ends at once when it cannot
                             // hand it over, before the reply is out.
                             "SYSTEM:sed -n '/^\\r$/q'; cat " + cutReply}));
    ASSERT_TRUE(nettest::WaitForTcpPort("127.0.0.1", closePort, &early));
    auto cut = MakeConnection(StringFormat("http://127.0.0.1:%d", closePort), 1);
    EXPECT_EQ(Get(*cut, "/x"), "");
    EXPECT_EQ(cut->LastError, platform::kInetErrorConnectionReset);
    EXPECT_EQ(cut->HttpResult, 0);

    // A peer that stops sending in the middle of a body that runs to the end of the connection:
    // the time-out is an error, not the end of the body.
    int haltPort = nettest::FreeTcpPort();
    std::string haltReply = (m_dir / "halt.http");
    testsupport::WriteText(haltReply, "HTTP/1.0 200 OK\r\n\r\npartial");
    nettest::ChildProcess halt;
    ASSERT_TRUE(halt.Start({"socat", StringFormat("TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr,fork", haltPort),
                            "SYSTEM:cat " + haltReply + "; cat >/dev/null"}));
    ASSERT_TRUE(nettest::WaitForTcpPort("127.0.0.1", haltPort, &halt));
    auto halted = MakeConnection(StringFormat("http://127.0.0.1:%d", haltPort), 1);
    halted->BlockingTimeout = 1;
    EXPECT_EQ(Get(*halted, "/x"), "");
    EXPECT_EQ(halted->LastError, platform::kInetErrorTimedOut);
    EXPECT_EQ(halted->HttpResult, 0);
}

// A body cut off half-way and fetched again into a file: the file holds the second reply alone,
// nothing of the broken one.
TEST_F(HttpClientTest, BodyFetchedAgainAfterABreakHoldsOnlyTheNewReply) {
    const std::string body(3000, 'b');
    CannedPeer peer;
    ASSERT_TRUE(peer.Start(
        m_dir,
        {"HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n" + std::string(1500, 'a'), SizedReply(200, body)},
        "127.0.0.1"));
    auto c = MakeConnection(peer.Url(), 2);
    c->OutputFileName = m_dir / "block.tmp";
    Get(*c, "/dl/X/0");
    EXPECT_EQ(c->HttpResult, 200);
    EXPECT_EQ(c->RetryCount, 1);
    EXPECT_EQ(testsupport::ReadText(c->OutputFileName), body);
}

// The status callback lets a test act at a given point of a request.
struct CallbackScript {
    EventManagementBlock* eventToSet = nullptr;
    int onHeadersOfAttempt = 0;
    int headers = 0;
};
CallbackScript* g_script = nullptr;

void ScriptedCallback(int, int64_t, int64_t, float, int state, const char*) {
    if (!g_script || state != ZANTRO_CONNECT_STATE_HEADERS)
        return;
    if (++g_script->headers == g_script->onHeadersOfAttempt)
        SysEvent::DeclareEvent(g_script->eventToSet, nullptr, "test");
}

TEST_F(HttpClientTest, PauseHoldsNewRequestsButNeverResendsOne) {
    CannedPeer peer;
    ASSERT_TRUE(peer.Start(m_dir, {SizedReply(200, "done")}, "127.0.0.1"));
    std::string suffix = std::to_string(::getpid());
    auto pause =
        SysEvent::CreateEventManagementBlock(m_log.get(), "test", "PauseTransferEvent-http-" + suffix);
    ASSERT_TRUE(pause);

    // Paused before the request: nothing is sent until the pause ends, without spinning.
    SysEvent::DeclareEvent(pause.get(), m_log.get(), "test");
    auto held = MakeConnection(peer.Url());
    held->PauseEventManagementBlock = pause.get();
    std::atomic<bool> release{false};
    const int64_t releaseAt = ClockMs() + 3000;
    std::jthread releaser([&] {
        while (platform::GetClock().MonotonicMs() < releaseAt)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(peer.RequestCount(), 0);
        SysEvent::ClearEvent(pause.get(), nullptr, "test");
        release = true;
    });
    EXPECT_EQ(Get(*held, "/held"), "done");
    releaser.join();
    EXPECT_TRUE(release);
    EXPECT_EQ(peer.RequestCount(), 1);

    // Paused while the request goes out: its reply is still read, the request is not sent again.
    CallbackScript script{pause.get(), 1};
    g_script = &script;
    auto sent = MakeConnection(peer.Url());
    sent->PauseEventManagementBlock = pause.get();
    sent->ZantroConnectStatusFcn = ScriptedCallback;
    std::string reply =
        sent->APIPost("Pause", sent->StreamCZantroAccessManager.get(), "/Dovrel/API/x", "a=1");
    g_script = nullptr;
    EXPECT_EQ(reply, "done");
    EXPECT_EQ(peer.RequestCount(), 2);
    SysEvent::ClearEvent(pause.get(), nullptr, "test");
}

TEST_F(HttpClientTest, CancelDuringTheBackOffEndsTheRequestAtOnce) {
    CannedPeer peer;
    ASSERT_TRUE(peer.Start(m_dir, {SizedReply(503, "busy")}, "127.0.0.1"));
    auto cancel = SysEvent::CreateEventManagementBlock(
        m_log.get(), "test", "CancelTransferEvent-http-" + std::to_string(::getpid()));
    ASSERT_TRUE(cancel);
    CallbackScript script{cancel.get(), 2};
    g_script = &script;
    auto c = MakeConnection(peer.Url(), -1);
    c->CancelEventManagementBlock = cancel.get();
    c->ZantroConnectStatusFcn = ScriptedCallback;
    int64_t before = ClockMs();
    Get(*c, "/busy");
    g_script = nullptr;
    EXPECT_TRUE(peer.WaitForRequests(2));
    EXPECT_EQ(peer.RequestCount(), 2);
    EXPECT_EQ(ClockMs() - before, 5000); // only the wait after the first failure
    EXPECT_TRUE(c->IsRunning);
    EXPECT_EQ(c->HttpResult, 503);
}

class ProxyTest : public HttpClientTest {
protected:
    bool StartProxy(int connectPort, bool authenticate) {
        m_proxyPort = nettest::FreeTcpPort();
        std::string config = (m_dir / "tinyproxy.conf");
        std::string text =
            StringFormat("Port %d\nListen 127.0.0.1\nTimeout 30\nMaxClients 10\nAllow 127.0.0.1\n"
                         "ConnectPort %d\nLogFile \"%s\"\nLogLevel Info\n",
                         m_proxyPort, connectPort, (m_dir / "tinyproxy.log").c_str());
        if (authenticate)
            text += "BasicAuth someone secret\n";
        testsupport::WriteText(config, text);
        if (!m_proxy.Start({"tinyproxy", "-d", "-c", config}, (m_dir / "tinyproxy.out")))
            return false;
        return nettest::WaitForTcpPort("127.0.0.1", m_proxyPort, &m_proxy);
    }

    nettest::ChildProcess m_proxy;
    int m_proxyPort = 0;
};

TEST_F(ProxyTest, TunnelGoesToTheUrlsOwnPortAndCarriesTls) {
    TrustedCertificates certificates(m_dir);
    ASSERT_TRUE(certificates.ok());
    CannedPeer server;
    ASSERT_TRUE(server.Start(m_dir, {SizedReply(200, "through the tunnel")}, "127.0.0.1", 0, true));
    ASSERT_TRUE(StartProxy(server.port(), false));

    auto c = MakeConnection(StringFormat("https://localhost:%d", server.port()));
    c->SetProxyHost(StringFormat("127.0.0.1:%d", m_proxyPort));
    EXPECT_EQ(Get(*c, "/tunnel"), "through the tunnel") << m_log.All();
    EXPECT_EQ(c->HttpResult, 200);
    EXPECT_TRUE(
        m_log.Contains(StringFormat("Connecting to Proxy Host <127.0.0.1> on TCP Port <%d>", m_proxyPort)));
    EXPECT_NE(testsupport::ReadText((m_dir / "tinyproxy.log"))
                  .find(StringFormat("CONNECT localhost:%d", server.port())),
              std::string::npos);
    EXPECT_EQ(server.Request(1).substr(0, 22), "GET /tunnel HTTP/1.1\r\n");
}

TEST_F(ProxyTest, ProxyAsking407EndsTheRequestAfterReadingItsReply) {
    ASSERT_TRUE(StartProxy(443, true));
    auto c = MakeConnection("https://localhost", 5);
    c->SetProxyHost(StringFormat("127.0.0.1:%d", m_proxyPort));
    Get(*c, "/x");
    EXPECT_EQ(c->HttpResult, 407);
    EXPECT_EQ(c->LastError, kHttpResultBase + 407);
    EXPECT_EQ(c->RetryCount, 0);
    EXPECT_EQ(c->GetResponseHeader("proxy-authenticate"), "Basic realm=\"Tinyproxy\"");
}

TEST_F(HttpClientTest, TlsPeersWithCannedRepliesAndWithTheWrongName) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "binds port 443 of a loopback address, which needs root";
    testsupport::LoopbackAddress loopback;
    ASSERT_TRUE(loopback.ok());
    const std::string address = loopback.str();
    TrustedCertificates certificates(m_dir, {address});
    ASSERT_TRUE(certificates.ok());
    loopback.ReleasePort();

    // openssl s_server answering from files that hold whole replies.
    std::string www = (m_dir / "www");
    ::mkdir(www.c_str(), 0755);
    testsupport::WriteText(www + "/chunked.txt",
                           "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nserved\r\n0\r\n\r\n");
    nettest::ChildProcess server;
    ASSERT_TRUE(server.Start({"openssl", "s_server", "-quiet", "-HTTP", "-accept", address + ":443", "-cert",
                              certificates.files().certFile, "-key", certificates.files().keyFile},
                             (m_dir / "s_server.log"), www));
    ASSERT_TRUE(nettest::WaitForTcpPort(address, 443, &server));
    auto c = MakeConnection("https://" + address);
    EXPECT_EQ(Get(*c, "/chunked.txt"), "served") << m_log.All();
    server.Stop();

    // A certificate for another name fails the connection, and the request is not repeated.
    auto other = nettest::TestCertificates::Create(m_dir.path(), {"someone-else.test"}, {}, "other");
    ASSERT_TRUE(other);
    nettest::ScopedEnv trustOther("SSL_CERT_FILE", other->caFile);
    nettest::ChildProcess wrong;
    ASSERT_TRUE(wrong.Start({"openssl", "s_server", "-quiet", "-www", "-accept", address + ":443", "-cert",
                             other->certFile, "-key", other->keyFile},
                            (m_dir / "s_server-other.log")));
    ASSERT_TRUE(nettest::WaitForTcpPort(address, 443, &wrong));
    auto mismatch = MakeConnection("https://" + address, 5);
    Get(*mismatch, "/");
    EXPECT_EQ(mismatch->LastError, platform::kInetErrorCertificateNameMismatch);
    EXPECT_EQ(mismatch->RetryCount, 0);
    EXPECT_EQ(mismatch->HttpResult, 0);
    // The log says why, not "Unknown socket error".
    EXPECT_TRUE(m_log.Contains("<0x80042ef6><Server certificate does not match the host name>"))
        << m_log.All();
}

TEST_F(HttpClientTest, GetUrlSplitsServerPathAndQuery) {
    CannedPeer peer;
    ASSERT_TRUE(peer.Start(m_dir, {SizedReply(200, "file body")}, "127.0.0.1"));
    CZantroConnect c(m_log.get());
    c.ErrorLimit = 1;
    c.SetOutputFileName((m_dir / "download.out"));
    CZantroAccessManager manager;
    EXPECT_TRUE(c.GetURL(&manager, peer.Url() + "/dl/T-1/3?part=a", false));
    std::string request = peer.Request(1);
    EXPECT_EQ(request.substr(0, request.find("\r\n")), "GET /dl/T-1/3?part=a HTTP/1.1");
    EXPECT_EQ(manager.GetSelectedZantroAccessUrl(), peer.Url());
    EXPECT_EQ(testsupport::ReadText((m_dir / "download.out")), "file body");
}

} // namespace
