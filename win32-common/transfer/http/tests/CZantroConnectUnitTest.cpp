/*
 * Checks a connection's behaviour without any transfer: its defaults and setters, rates, events,
 * request text, secret masking, window messages, retry waits, and the use count of the network
 * layer. Most tests set public fields directly, call one method and compare the fields, log lines
 * or recorded messages that result. Tests that depend on time install a test clock first, so that
 * a wait of minutes passes at once and can be compared to the millisecond.
 */
#include "transfer/http/CZantroConnect.h"

#include "DovrelBase/cpp/StopWatch.h"
#include "DovrelBase/cpp/SysEvent.h"
#include "platform/core/Clock.h"
#include "ruft/RuftError.h"
#include "transfer/http/InetManager.h"
#include "transfer/http/SecretMask.h"
#include "transfer/http/tests/ClientTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <thread>

namespace {

using clienttest::CapturingLog;
using clienttest::RecordingWindow;

TEST(ZantroConnectObject, NewConnectionDefaultsAndOwnLogger) {
    CZantroConnect connection;
    EXPECT_EQ(connection.TrackingId, "0");
    EXPECT_EQ(connection.Socket, -1);
    EXPECT_EQ(connection.ErrorLimit, -1);
    EXPECT_EQ(connection.RemainingErrorCount, -1);
    EXPECT_EQ(connection.BlockingTimeout, 60);
    EXPECT_EQ(connection.ConnectTimeout, 20);
    EXPECT_EQ(connection.InetReadBufferSize, 0xFFFF);
    // Without a logger the connection makes its own and marks it with CLogIsLocal; a logger passed
    // in is merely borrowed. The inner scope below destroys a borrowing connection, and the logger
    // must still accept a message afterwards.
    EXPECT_TRUE(connection.CLogIsLocal);
    ASSERT_NE(connection.Logger, nullptr);
    EXPECT_EQ(connection.Logger->GetName().rfind("ZantroConnect:-", 0), 0u);
    EXPECT_FALSE(connection.ScratchDir.empty());
    EXPECT_NE(connection.ScratchDir.back(), '/');

    CapturingLog log;
    {
        CZantroConnect borrowed(log.get());
        EXPECT_FALSE(borrowed.CLogIsLocal);
    }
    log.get()->LogMessage(kLogInfo, "still alive"); // the caller's logger survives the connection
    EXPECT_TRUE(log.Contains("still alive"));
}

TEST(ZantroConnectObject, SmallSettersAndCounters) {
    CZantroConnect c;
    c.SetProxyHost("NOPROXY");
    EXPECT_FALSE(c.UseProxy);
    c.SetProxyHost("");
    EXPECT_FALSE(c.UseProxy);
    c.SetProxyHost("proxy.example:3128");
    EXPECT_TRUE(c.UseProxy);
    EXPECT_EQ(c.GetProxyHost(), "proxy.example:3128");
    // NOPROXY does not switch a proxy off: it leaves UseProxy as it was, false at the start and
    // true once a real host has been set.
    c.SetProxyHost("NOPROXY");
    EXPECT_TRUE(c.UseProxy);

    // A wait taken from a server may be anything: the longer wait stays within the longest, and
    // none leaves the socket without a limit.
    for (auto [from, to] : {std::pair{60, 120},
                            {560, 600},
                            {600, 600},
                            {2147483647, 600},
                            {2147483600, 600},
                            {0, 120},
                            {-5, 120}}) {
        // The result is held at 600, so 560 does not pass it, and values near the top of an int
        // must not overflow on the way to that comparison. Zero and negative values end at 120,
        // the same as a start from 60.
        c.BlockingTimeout = from;
        c.IncreaseBlockingTimeout();
        EXPECT_EQ(c.BlockingTimeout, to) << from;
    }
    for (auto [text, seconds] : {std::pair<const char*, int>{"30", 30},
                                 {"600", 600},
                                 {"601", 600},
                                 {"2147483648", 600},
                                 {"99999999999999999999999", 600},
                                 {"0", 60},
                                 {"-1", 60},
                                 {"-99999999999999999999999", 60},
                                 {"", 60},
                                 {"soon", 60}}) {
        // Numbers too large for an int, or even for 64 bits, count as too long and give 600 rather
        // than a parse failure. Zero, negative, empty and non-numeric texts fall back to 60, the
        // default of a new connection.
        EXPECT_EQ(CZantroConnect::SaneBlockingTimeout(text), seconds) << text;
    }
    // -1 stands for no limit, so counting down must leave it alone; from 1 the count reaches 0.
    c.RemainingErrorCount = -1;
    EXPECT_EQ(c.DecrementRemainingErrorCount(), -1);
    EXPECT_EQ(c.RemainingErrorCount, -1);
    c.RemainingErrorCount = 1;
    EXPECT_EQ(c.DecrementRemainingErrorCount(), 0);

    // The state is the index into the list of names. 7 has no name and comes back as its digits;
    // the entry "6" is there to keep "7" in its place.
    for (int state : {0, 1, 2, 3, 4, 5, 7})
        EXPECT_EQ(CZantroConnect::GetTransferStateName(state),
                  std::vector<std::string>({"CONNECT", "HEADERS", "SEND", "RESPONSE", "DONE", "ERROR", "6",
                                            "7"})[static_cast<size_t>(state)]);
}

TEST(ZantroConnectObject, RatesCountKilobytesOf1024ForReadsAnd1000ForSends) {
    platform::ScopedTestClock clock; // time moves only when the test moves it
    CZantroConnect c;
    StopWatch watch;
    watch.Start();
    // Below one millisecond the rate comes from the microseconds measured, not from a fixed
    // fraction of a millisecond (which would give every small file the same made-up speed).
    clock.clock().Advance(std::chrono::microseconds(250));
    c.UpdateReadRate(10240, watch);
    EXPECT_FLOAT_EQ(c.TransferRate, 40000.0f); // 10 KiB in 0.25 ms
    clock.clock().Advance(std::chrono::microseconds(750));
    // The watch now stands at 250 + 750 microseconds, and the return value is the elapsed time in
    // milliseconds.
    EXPECT_EQ(c.UpdateSendRate(10000, watch), 1);
    EXPECT_FLOAT_EQ(c.TransferRate, 10000.0f); // 10 kB in 1 ms
    // From one millisecond on, whole milliseconds count.
    clock.clock().Advance(std::chrono::microseconds(19'600));
    // 20.6 ms have passed and are cut to 20, not rounded to 21: 10 kB in 0.020 s is 500 per
    // second. The read below gives the same figure because 10240 bytes are 10 units of 1024.
    EXPECT_EQ(c.UpdateSendRate(10000, watch), 20);
    EXPECT_FLOAT_EQ(c.TransferRate, 500.0f);
    c.UpdateReadRate(10240, watch);
    EXPECT_FLOAT_EQ(c.TransferRate, 500.0f);
    // No time at all still gives a rate, not a division by zero.
    StopWatch fresh;
    fresh.Start();
    c.UpdateReadRate(1024, fresh);
    // Zero elapsed time counts as one microsecond, so 1 KiB gives 1 / 0.000001.
    EXPECT_FLOAT_EQ(c.TransferRate, 1'000'000.0f);
}

TEST(ZantroConnectObject, CancelAndPauseFollowTheirEvents) {
    CapturingLog log;
    CZantroConnect c(log.get());
    // With no event blocks attached, both checks answer false.
    EXPECT_FALSE(c.CheckForCancelEvent());
    EXPECT_FALSE(c.CheckForPause());

    std::string suffix = std::to_string(::getpid());
    auto cancel =
        SysEvent::CreateEventManagementBlock(log.get(), "test", "CancelTransferEvent-net-" + suffix);
    auto pause = SysEvent::CreateEventManagementBlock(log.get(), "test", "PauseTransferEvent-net-" + suffix);
    ASSERT_TRUE(cancel && pause);
    c.CancelEventManagementBlock = cancel.get();
    c.PauseEventManagementBlock = pause.get();

    SysEvent::DeclareEvent(pause.get(), log.get(), "test");
    EXPECT_TRUE(c.CheckForPause());
    SysEvent::ClearEvent(pause.get(), log.get(), "test");
    EXPECT_FALSE(c.CheckForPause());

    SysEvent::DeclareEvent(cancel.get(), log.get(), "test");
    EXPECT_TRUE(c.CheckForCancelEvent());
    // The event stays set, so a second check is true again, but IsRunning has already changed; the
    // two log lines tell the first check from the repeat.
    EXPECT_TRUE(c.CheckForCancelEvent());
    EXPECT_FALSE(c.IsRunning);
    EXPECT_EQ(log.Count("set.  Change IsRunning from <true> to <false>"), 1);
    EXPECT_EQ(log.Count("set.  IsRunning is already <false>"), 1);
}

// A space becomes a plus, so a literal plus has to become %2B to stay distinct. Bytes of a UTF-8
// character pass through unencoded.
TEST(ZantroConnectObject, EncodersAndRequestBuilder) {
    struct {
        std::string in, out;
    } encode[] = {
        {"a b+c", "a+b%2Bc"},         {"100%", "100%25"},
        {"x/y:z,w", "x%2Fy%3Az%2Cw"}, {"k=v&q?#;$<>~", "k%3Dv%26q%3F%23%3B%24%3C%3E%7E"},
        {"\xC3\xA9", "\xC3\xA9"},
    };
    for (const auto& e : encode)
        EXPECT_EQ(CZantroConnect::URLEncode(e.in), e.out) << e.in;

    // Credentials are put in front of the query, and just those it does not already name: a query
    // with its own username gets the accesscode alone. The stored user name is URL-encoded on the
    // way, and the unchanged flag turns all of this off.
    CZantroConnect c;
    c.UserName = "a b";
    c.ApiKey = "k";
    struct {
        std::string query;
        bool unchanged;
        std::string out;
    } requests[] = {
        {"", false, "username=a+b&accesscode=k"},
        {"x=1", false, "username=a+b&accesscode=k&x=1"},
        {"username=z&x=1", false, "accesscode=k&username=z&x=1"},
        {"accesscode=z&x=1", false, "username=a+b&accesscode=z&x=1"},
        {"username=z&accesscode=y", false, "username=z&accesscode=y"},
        {"x=1", true, "x=1"},
    };
    for (const auto& r : requests)
        EXPECT_EQ(c.APICreateRequest("/uri", r.query, r.unchanged), r.out) << r.query;
}

// Masking works in two ways: by parameter name, even when the secret is not known, and by the
// secret's value wherever it appears. The name must match from its start, so noaccesscode is left
// alone, and an empty secret must match nothing.
TEST(ZantroConnectObject, SecretsAreMaskedInLogTexts) {
    struct {
        std::string text, secret, out;
    } cases[] = {
        {"username=u&accesscode=K3y&x=1", "K3y", "username=u&accesscode=****&x=1"},
        {"GET /a?accesscode=abc HTTP/1.1", "", "GET /a?accesscode=**** HTTP/1.1"},
        {"key K3y appears K3y", "K3y", "key **** appears ****"},
        {"ApiKey=zz&noaccesscode=1", "", "ApiKey=****&noaccesscode=1"},
        {"nothing secret", "", "nothing secret"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MaskSecrets(c.text, c.secret), c.out) << c.text;
}

TEST(ZantroConnectReports, ProgressWordsAndFailureMessages) {
    RecordingWindow first;
    RecordingWindow second;
    CZantroConnect c;
    c.StatusWindow = first.handle();
    c.StatusWindow2 = second.handle();
    c.JobIndex = 3;
    c.TransferState = ZANTRO_CONNECT_STATE_RESPONSE;
    c.OriginalLength = 5000;
    c.UpdateClientAtTransferEnd(100);
    ASSERT_EQ(first.Of(MSG_TRANSFER_UPDATE).size(), 1u);
    // The job index sits above the low byte and the state within it: job 3 in state 3 gives 0x303,
    // and the error state 5 gives 0x305 below. The length reported is OriginalLength, not the 100
    // passed in.
    EXPECT_EQ(first.Of(MSG_TRANSFER_UPDATE)[0].wParam, 0x303u);
    EXPECT_EQ(first.Of(MSG_TRANSFER_UPDATE)[0].lParam, 5000);
    ASSERT_EQ(second.Of(MSGB_TRANSFER_CONFIRM).size(), 1u);
    EXPECT_EQ(second.Of(MSGB_TRANSFER_CONFIRM)[0].lParam, 5000);

    c.SetTransferStateToError();
    EXPECT_EQ(first.Of(MSG_TRANSFER_UPDATE).back().wParam, 0x305u);
    EXPECT_EQ(first.Of(MSG_TRANSFER_UPDATE).back().lParam, -1);
    EXPECT_EQ(first.Of(MSG_TRANSFER_PREP).back().lParam, 2);

    // Failure messages: one copy per distinct window; a copy meant for no window is freed here.
    TarvoException failure("test", "broken");
    c.SendTarvoFailureMessage(failure);
    ASSERT_EQ(first.Of(MSGB_TARVO_FAILURE).size(), 1u);
    ASSERT_EQ(second.Of(MSGB_TARVO_FAILURE).size(), 1u);
    // lParam carries a pointer to a heap copy that the receiver must delete. Each window needs its
    // own, since a shared one would be deleted twice by this loop.
    for (const auto* window : {&first, &second}) {
        const std::unique_ptr<TarvoException> received(
            reinterpret_cast<TarvoException*>(window->Of(MSGB_TARVO_FAILURE)[0].lParam));
        EXPECT_STREQ(received->what(), failure.what());
    }
    EXPECT_NE(first.Of(MSGB_TARVO_FAILURE)[0].lParam, second.Of(MSGB_TARVO_FAILURE)[0].lParam);

    // With both fields naming the same window, the message must arrive once.
    c.StatusWindow2 = c.StatusWindow;
    c.SendThreadFailureMessage(static_cast<LPARAM>(70404));
    EXPECT_EQ(first.Of(MSGB_THREAD_FAILURE).size(), 1u);
    EXPECT_EQ(first.Of(MSGB_THREAD_FAILURE)[0].wParam, 1u);
    EXPECT_EQ(first.Of(MSGB_THREAD_FAILURE)[0].lParam, 70404);

    CZantroConnect quiet;
    quiet.SendTarvoFailureMessage(failure); // no windows: nothing sent, nothing leaked
    quiet.SetTransferStateToError();
    EXPECT_EQ(quiet.TransferState, ZANTRO_CONNECT_STATE_ERROR);
}

TEST(ZantroConnectRetries, WaitsGrowByFiveSecondsUpToThreeMinutesOnTheTestClock) {
    platform::ScopedTestClock clock;
    CapturingLog log;
    CZantroConnect c(log.get());
    c.SetStreamAccessUrl("https://one.example");
    c.RemainingErrorCount = -1;
    struct {
        int retry;
        int wait;
    } table[] = {{1, 5000}, {2, 10000}, {3, 15000}, {35, 175000}, {36, 180000}, {37, 180000}, {50, 180000}};
    int retry = 0;
    for (const auto& row : table) {
        int waited = 0;
        int64_t before = platform::GetClock().MonotonicMs();
        // The retry count runs on across the rows, so steps between them are waited through too,
        // and just the last wait before a row's check is measured. The wait is retry times 5000 ms
        // and meets the limit at 36 x 5000 = 180000.
        while (retry < row.retry) {
            before = platform::GetClock().MonotonicMs();
            waited = c.WaitAndRetry(c.StreamCZantroAccessManager.get(), true, 70503, "test");
            ++retry;
        }
        EXPECT_EQ(waited, row.wait) << row.retry;
        EXPECT_EQ(platform::GetClock().MonotonicMs() - before, row.wait) << row.retry;
        EXPECT_EQ(c.RetryCount, row.retry);
    }
    // The URL just used stayed in back-off for exactly the wait.
    EXPECT_EQ(c.StreamCZantroAccessManager->Primary(0).NextTry, platform::GetClock().MonotonicMs());
    EXPECT_TRUE(log.Contains("Retry: <test> Waiting <180000> ms for retry <50>"));

    // With no attempts left there is no sleep.
    c.RemainingErrorCount = 0;
    int64_t before = platform::GetClock().MonotonicMs();
    c.WaitAndRetry(c.StreamCZantroAccessManager.get(), false, 70503, "test");
    EXPECT_EQ(platform::GetClock().MonotonicMs(), before);
}

TEST(ZantroConnectRetries, ACancelEndsTheWaitEarly) {
    platform::ScopedTestClock clock;
    CapturingLog log;
    CZantroConnect c(log.get());
    auto cancel = SysEvent::CreateEventManagementBlock(
        log.get(), "test", "CancelTransferEvent-wait-" + std::to_string(::getpid()));
    c.CancelEventManagementBlock = cancel.get();
    c.SetStreamAccessUrl("https://one.example");
    c.RetryCount = 20; // the next wait would be 105 s
    SysEvent::DeclareEvent(cancel.get(), log.get(), "test");
    int64_t before = platform::GetClock().MonotonicMs();
    // The return value is the wait that was planned, (20 + 1) x 5000 ms, not the time spent, so a
    // caller learns of the cancel from IsRunning.
    EXPECT_EQ(c.WaitAndRetry(c.StreamCZantroAccessManager.get(), true, 0x8004274C, "test"), 105000);
    EXPECT_LT(platform::GetClock().MonotonicMs() - before, 1000);
    EXPECT_FALSE(c.IsRunning);
}

TEST(InetManagerUseCount, TwoStartsOneReleaseKeepTheKitThenTheLastStopsIt) {
    CapturingLog log;
    // Other users in this process may already hold the network layer, so counts are compared with
    // this starting value.
    int before = InetManager::GetUseCount();
    ASSERT_TRUE(InetManager::Initialize(log.get(), "test"));
    {
        InetUse use(log.get(), "test");
        EXPECT_TRUE(use);
        EXPECT_EQ(InetManager::GetUseCount(), before + 2);
        EXPECT_GT(platform::InetUseCount(), 0);
    }
    EXPECT_EQ(InetManager::GetUseCount(), before + 1);
    EXPECT_GT(platform::InetUseCount(), 0);
    InetManager::Uninitialize(log.get(), "test");
    EXPECT_EQ(InetManager::GetUseCount(), before);
    // The platform's own count can be expected to reach zero just when nobody held a use
    // beforehand.
    if (before == 0) {
        EXPECT_EQ(platform::InetUseCount(), 0);
    }
}

} // namespace
