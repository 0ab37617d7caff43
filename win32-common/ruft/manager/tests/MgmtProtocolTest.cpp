// The RUFTMGR codec: the reader, the writer, the strict parsers and the stream reader, on byte
// fixtures of their own and on bytes that socat delivers over a real connection.
#include "ruft/manager/MgmtProtocol.h"

#include "platform/process/Process.h"
#include "platform/tarvo/Log.h"
#include "tools/testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace {

using namespace Tarvo::RuftManager;

// Opens the manager's log in a folder of the test, so that the codec's error lines can be read.
class MgmtProtocolTest : public ::testing::Test {
protected:
    // TMPDIR has to be set before the log is opened, because the log is opened by bare name and
    // Log() expects it in the test's folder.
    void SetUp() override {
        ::setenv("TMPDIR", m_folder.path().c_str(), 1);
        platform::tarvo::as_log_open("codec.log");
        platform::tarvo::as_log_enable(true);
    }
    // Closes the log while its folder still exists; m_folder is destroyed only after this.
    void TearDown() override {
        platform::tarvo::as_log_close();
        ::unsetenv("TMPDIR");
    }
    // The log grows throughout a test, so a search also sees the lines of earlier cases. A new
    // case needs a text of its own to prove that it logged something.
    std::string Log() const { return testsupport::ReadText(m_folder / "codec.log"); }

    static int Read(const std::string& text, MgmtArgs& args) {
        return as_mgmt_read_msg_buf(text.data(), text.size(), args);
    }

    testsupport::TempFolder m_folder{"ruft-codec"};
};

// `body` brings the line feed of its last field; the one added here makes the blank line that ends
// the message. "Type: INIT\n" becomes "RUFTMGR 2\nType: INIT\n\n".
std::string Message(const std::string& body) {
    return "RUFTMGR 2\n" + body + "\n";
}

TEST_F(MgmtProtocolTest, ReaderTable) {
    // `command`, `version` and `userStr` are compared only when `result` is 0, so rejected rows
    // fill them with zeros. A null `logLine` means that the log is not checked, not that it must
    // stay empty.
    struct Case {
        const char* name;
        std::string text;
        int result;
        int32_t command;
        uint16_t version;
        std::string userStr;
        const char* logLine;
    };
    // The rows fix how lenient this reader is. A doubtful version falls back to 2, 65536 being the
    // first number that no longer fits 16 bits. Unknown fields are skipped, the last of repeated
    // fields wins, and a message cut off by the end of the text still counts. An unknown command
    // or a known field of 4096 bytes rejects the whole message.
    const Case cases[] = {
        {"line feeds", Message("Type: INIT\nUserStr: x\n"), 0, kMgmtInit, 2, "x", nullptr},
        {"carriage returns", "RUFTMGR 2\r\nType: INIT\r\nUserStr: x\r\n\r\n", 0, kMgmtInit, 2, "x", nullptr},
        {"version 1", "RUFTMGR 1\nType: STATS\n\n", 0, kMgmtStats, 1, "", nullptr},
        {"version 0", "RUFTMGR 0\nType: INIT\nUserStr: x\n\n", 0, kMgmtInit, 2, "x",
         "Invalid version: 0; Defaulting to 2."},
        {"version 65536", "RUFTMGR 65536\nType: INIT\n\n", 0, kMgmtInit, 2, "", "Invalid version: 65536"},
        {"no version", "RUFTMGR\nType: DONE\n\n", 0, kMgmtDone, 2, "",
         "Protocol mismatch: No version.  Defaulting to 2"},
        {"lines before the header", "hello\nHTTP/1.1 200\nRUFTMGR 2\nType: DONE\n\n", 0, kMgmtDone, 2, "",
         "Protocol mismatch: HTTP/1.1 != RUFTMGR.  Checking next line"},
        {"NOP", Message("Type: NOP\n"), -3, 0, 0, "", "Unrecognized command NOP"},
        {"no Type", Message("UserStr: x\n"), -3, 0, 0, "", "Unrecognized command "},
        {"unknown command", Message("Type: HELLO\n"), -3, 0, 0, "", "Unrecognized command HELLO"},
        {"lower-case command", Message("Type: init\n"), -3, 0, 0, "", "Unrecognized command init"},
        {"line without colon ends the fields", Message("Type: INIT\nno colon here\nUserStr: late\n"), 0,
         kMgmtInit, 2, "", nullptr},
        {"unknown field and a repeated one", Message("Type: INIT\nColour: red\nUserStr: a\nUserStr: b\n"), 0,
         kMgmtInit, 2, "b", nullptr},
        {"no blank after the colon", Message("Type: INIT\nUserStr:tight\n"), 0, kMgmtInit, 2, "tight",
         "Expected space after ':', instead of t"},
        {"value of 4095 bytes", Message("Type: INIT\nUserStr: " + std::string(4095, 'v') + "\n"), 0,
         kMgmtInit, 2, std::string(4095, 'v'), nullptr},
        {"value of 4096 bytes", Message("Type: INIT\nUserStr: " + std::string(4096, 'v') + "\n"), -3, 0, 0,
         "", "MGMT Message field too long.  Rejecting message"},
        {"text ends inside a message", "RUFTMGR 2\nType: INIT\nUserStr: cut", 0, kMgmtInit, 2, "cut",
         nullptr},
        {"empty text", "", -3, 0, 0, "", "Protocol mismatch: empty message"},
        {"no header at all", "just\ntext\n\n", -3, 0, 0, "", "Protocol mismatch: No version header."},
    };
    for (const Case& c : cases) {
        MgmtArgs args;
        // A value left from earlier use must be gone after the call, even when the message is
        // rejected.
        args.Set(MgmtArgs::Cookie, "stale");
        EXPECT_EQ(Read(c.text, args), c.result) << c.name;
        EXPECT_FALSE(args.Has(MgmtArgs::Cookie)) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(args.command, c.command) << c.name;
            EXPECT_EQ(args.version, c.version) << c.name;
            EXPECT_EQ(args.Get(MgmtArgs::UserStr), c.userStr) << c.name;
        }
        if (c.logLine) {
            EXPECT_NE(Log().find(c.logLine), std::string::npos) << c.name;
        }
    }
}

TEST_F(MgmtProtocolTest, WholeMessageIsBoundedAt10241Bytes) {
    // An unknown field pads the message to an exact size; its value is not bound by the field limit.
    auto sized = [](size_t total) {
        // The head has 26 bytes and the ending 2, so a total of 10240 leaves 10212 bytes of
        // padding, far above the 4095 allowed for a known field. `total` must be at least 28, or
        // the unsigned subtraction wraps.
        const std::string head = "RUFTMGR 2\nType: INIT\nPad: ";
        return head + std::string(total - head.size() - 2, 'p') + "\n\n";
    };
    MgmtArgs args;
    // 10240 bytes is the largest message accepted; one byte more is refused.
    EXPECT_EQ(Read(sized(10240), args), 0);
    EXPECT_EQ(args.command, kMgmtInit);
    EXPECT_EQ(Read(sized(10241), args), -3);
    EXPECT_NE(Log().find("MGMT Message too long.  Rejecting"), std::string::npos);
}

TEST_F(MgmtProtocolTest, OffsetReaderTakesOneMessageAtATime) {
    const std::string text =
        Message("Type: INIT\nUserStr: a\n") + "RUFTMGR 2\r\nType: SESSION\r\nSessionId: 7\r\n\r\n";
    // The offset goes in as the start of the next message and comes back just past its blank line.
    // The first message has 10 + 11 + 11 + 1 = 33 bytes, so the second read begins at 33.
    size_t offset = 0;
    MgmtArgs args;
    ASSERT_EQ(as_mgmt_read_msg_buf_to(args, text.data(), text.size(), &offset), 0);
    EXPECT_EQ(args.command, kMgmtInit);
    EXPECT_EQ(offset, Message("Type: INIT\nUserStr: a\n").size());
    ASSERT_EQ(as_mgmt_read_msg_buf_to(args, text.data(), text.size(), &offset), 0);
    EXPECT_EQ(args.command, kMgmtSession);
    EXPECT_EQ(args.Get(MgmtArgs::SessionId), "7");
    EXPECT_EQ(offset, text.size());
    // With the offset at the end there is nothing left to read, which gives the same -3 as an
    // empty text.
    EXPECT_EQ(as_mgmt_read_msg_buf_to(args, text.data(), text.size(), &offset), -3);
}

TEST_F(MgmtProtocolTest, EveryCommandAndEveryFieldTravelsBothWays) {
    for (int command = 1; command < kMgmtCommandCount; ++command) {
        MgmtArgs sent;
        sent.version = 2;
        sent.command = command;
        sent.Set(MgmtArgs::SessionId, std::to_string(command));
        std::string buffer;
        // In: the room available; out: the bytes written. It is set anew for every command because
        // the call overwrites it.
        int length = kMgmtSendCapacity;
        ASSERT_EQ(as_mgmt_write_msg_buf(buffer, &length, sent), 0) << command;
        EXPECT_EQ(length, static_cast<int>(buffer.size()));
        MgmtArgs received;
        ASSERT_EQ(Read(buffer, received), 0) << buffer;
        // The second NOTIFICATION entry shares its name with the first, which wins on reading.
        EXPECT_EQ(received.command, command == 15 ? kMgmtNotification : command) << buffer;
        EXPECT_EQ(received.Get(MgmtArgs::SessionId), std::to_string(command));
    }

    MgmtArgs sent;
    sent.version = 1;
    sent.command = kMgmtStats;
    // The factor gives each field a value of its own, v7, v14 and so on, so two fields swapped on
    // the way would show up. It also makes the start of the text predictable: field 1 is File and
    // field 2 is Size.
    for (int field = 1; field < kMgmtFieldCount; ++field)
        sent.Set(field, "v" + std::to_string(field * 7));
    std::string buffer;
    int length = kMgmtSendCapacity;
    ASSERT_EQ(as_mgmt_write_msg_buf(buffer, &length, sent), 0);
    EXPECT_EQ(buffer.rfind("RUFTMGR 1\nType: STATS\nFile: v7\nSize: v14\n", 0), 0u);
    EXPECT_EQ(buffer.substr(buffer.size() - 2), "\n\n");
    MgmtArgs received;
    ASSERT_EQ(Read(buffer, received), 0);
    EXPECT_EQ(received.version, 1);
    for (int field = 1; field < kMgmtFieldCount; ++field)
        EXPECT_EQ(received.Get(field), sent.Get(field)) << as_mgmt_field2str(field);
}

TEST_F(MgmtProtocolTest, WriterCommandsCapacityAndUnsafeValues) {
    MgmtArgs args;
    args.version = 2;
    // With a command of -1 the writer takes the command from the Type field instead.
    args.command = -1;
    args.Set(MgmtArgs::Type, "STATS");
    std::string buffer;
    int length = kMgmtSendCapacity;
    ASSERT_EQ(as_mgmt_write_msg_buf(buffer, &length, args), 0);
    EXPECT_EQ(buffer, "RUFTMGR 2\nType: STATS\n\n");

    // When both are given, the command number wins: the mismatch is logged, yet the call succeeds
    // and writes STATS. `length` still holds the 23 bytes of the previous result, just enough for
    // the same message.
    args.command = kMgmtStats;
    args.Set(MgmtArgs::Type, "STOP");
    ASSERT_EQ(as_mgmt_write_msg_buf(buffer, &length, args), 0);
    EXPECT_EQ(buffer, "RUFTMGR 2\nType: STATS\n\n");
    EXPECT_NE(Log().find("Command type mismatch: STOP != STATS"), std::string::npos);

    args.Set(MgmtArgs::Type, "");
    args.Set(MgmtArgs::File, "a.dat");
    length = kMgmtSendCapacity;
    ASSERT_EQ(as_mgmt_write_msg_buf(buffer, &length, args), 0);
    // The message now has 23 + 12 = 35 bytes. A capacity of 34 is refused with 3 and sets `length`
    // to -1, so it has to be assigned again before the next call.
    const int exact = length;
    length = exact - 1;
    EXPECT_EQ(as_mgmt_write_msg_buf(buffer, &length, args), 3);
    EXPECT_EQ(length, -1);
    length = exact;
    EXPECT_EQ(as_mgmt_write_msg_buf(buffer, &length, args), 0);

    std::string joined = "prefix";
    // This variant writes behind what the string already holds. Its capacity counts from the start
    // of the string, prefix included: 6 + 35 = 41 is exactly enough.
    int offset = 6;
    ASSERT_EQ(as_mgmt_write_msg_buf_to(joined, args, 6 + exact, &offset), 0);
    EXPECT_EQ(offset, 6 + exact);
    EXPECT_EQ(joined, "prefix" + buffer);

    // 16 is the first number without a command name. It gives 1, distinct from the 3 for a message
    // that does not fit.
    args.command = 16;
    length = kMgmtSendCapacity;
    EXPECT_EQ(as_mgmt_write_msg_buf(buffer, &length, args), 1);

    // A value holding a line break would write fields of its own: it is refused.
    for (const char* injected : {"x\nPassword: stolen", "x\rType: DONE"}) {
        MgmtArgs start;
        start.version = 2;
        start.command = kMgmtStart;
        start.Set(MgmtArgs::Destination, injected);
        length = kMgmtSendCapacity;
        EXPECT_EQ(as_mgmt_write_msg_buf(buffer, &length, start), 3) << injected;
    }
}

TEST_F(MgmtProtocolTest, StrictParserAndWalker) {
    struct Case {
        const char* name;
        std::string text;
        int result;
        const char* logLine;
    };
    // This parser refuses much that the reader above lets pass: version 1, an unknown field name,
    // or a missing blank after the colon. Malformed fields give 2, the other refusals 1. White
    // space alone is no error.
    const Case cases[] = {
        {"good", "RUFTMGR 2\r\nType: START\r\nSource: /a\r\n\r\n", 0, nullptr},
        {"white space only", " \r\n\t", 0, nullptr},
        {"version 1", "RUFTMGR 1\nType: START\n\n", 1,
         "management command error, unknown protocol RUFTMGR 1"},
        {"too short", "RUFTMGR 2\n\n", 1, "unknown protocol"},
        {"no blank after colon", "RUFTMGR 2\nType:START\n\n", 2,
         "management argument error, bad argument spec Type:START"},
        {"value too long", "RUFTMGR 2\nType: START\nSource: " + std::string(4096, 's') + "\n\n", 2,
         "bad argument spec"},
        {"unknown name", "RUFTMGR 2\nType: START\nColour: red\n\n", 1, "unknown argument name Colour"},
        {"no Type", "RUFTMGR 2\nSource: /a\n\n", 1, "management command error, no \"Type:\" line"},
        {"unknown command", "RUFTMGR 2\nType: HELLO\n\n", 1,
         "management command error, unknown command HELLO"},
    };
    for (const Case& c : cases) {
        MgmtArgs args;
        // Takes a begin and an end pointer, unlike the reader, which takes a pointer and a size.
        EXPECT_EQ(as_mgmt_parse_host_msg(c.text.data(), c.text.data() + c.text.size(), args), c.result)
            << c.name;
        if (c.logLine) {
            EXPECT_NE(Log().find(c.logLine), std::string::npos) << c.name;
        }
    }

    // Two complete messages with different line endings, then a third without its blank line. The
    // third is not handed on, and this is not an error.
    const std::string buffer = "RUFTMGR 2\nType: START\nSource: /a\n\nRUFTMGR 2\r\nType: DONE\r\n\r\n"
                               "RUFTMGR 2\nType: CANCEL\n";
    std::vector<int32_t> seen;
    MgmtArgs args;
    // Returning 0 lets the walk go on; the callback returning 1 below ends it with 22.
    auto record = [&](MgmtArgs& message) {
        seen.push_back(message.command);
        return 0;
    };
    EXPECT_EQ(as_mgmt_process_host_msgs(buffer.data(), buffer.size(), args, record), 0);
    EXPECT_EQ(seen, (std::vector<int32_t>{kMgmtStart, kMgmtDone}));
    EXPECT_EQ(as_mgmt_process_host_msgs(buffer.data(), buffer.size(), args, [](MgmtArgs&) { return 1; }), 22);
    // The good message is handed on before the bad one is found, so a result of 22 does not mean
    // that the callback never ran.
    const std::string broken = "RUFTMGR 2\nType: START\n\nshort\n\n";
    seen.clear();
    EXPECT_EQ(as_mgmt_process_host_msgs(broken.data(), broken.size(), args, record), 22);
    EXPECT_EQ(seen, (std::vector<int32_t>{kMgmtStart}));
}

TEST_F(MgmtProtocolTest, TablesAndListing) {
    EXPECT_STREQ(as_mgmt_err2str(27), "One or more files failed");
    EXPECT_STREQ(as_mgmt_err2str(41), "File location is outside 'docroot' hierarchy");
    EXPECT_STREQ(as_mgmt_err2str(51), "Undefined");
    EXPECT_STREQ(as_mgmt_cmd2str(13), "INIT");
    EXPECT_STREQ(as_mgmt_cmd2str(16), "Undefined");
    EXPECT_STREQ(as_mgmt_field2str(142), "RateControlAlgorithm");
    EXPECT_STREQ(as_mgmt_field2str(143), "Undefined");
    std::vector<int> retryable;
    // Runs up to 51, one past the last error with a text, so the behaviour for an undefined code
    // is fixed too: resumable, but not retryable.
    for (int code = 0; code <= 51; ++code) {
        if (as_mgmt_err_is_retryable(code))
            retryable.push_back(code);
        EXPECT_TRUE(as_mgmt_err_is_resumable(code));
    }
    EXPECT_EQ(retryable,
              (std::vector<int>{12, 13, 14, 15, 16, 17, 18, 23, 32, 33, 35, 36, 37, 39, 40, 44, 45}));
    EXPECT_EQ(LookupCommand("NOTIFICATION"), kMgmtNotification);

    MgmtArgs args;
    args.Set(MgmtArgs::Type, "QUERYRSP");
    args.Set(MgmtArgs::Password, "s3cret");
    args.Set(MgmtArgs::SessionId, "9");
    // The password is masked, so a listing can go to the log without revealing it. Each entry ends
    // with the separator, the last one included.
    EXPECT_EQ(as_mgmt_args2str(args), "Type QUERYRSP | Password **** | SessionId 9 | ");
}

TEST_F(MgmtProtocolTest, StreamReaderWaitsForWholeMessagesAndBoundsWhatItKeeps) {
    MgmtStreamReader reader;
    MgmtArgs args;
    const std::string message = "RUFTMGR 2\r\nType: STATS\r\nFile: a\r\n\r\n";
    // Feeds everything but the last byte, one at a time; Next must answer 1, "not yet complete",
    // after each. In particular, the CR LF before the blank line must not be taken for the end.
    for (size_t i = 0; i + 1 < message.size(); ++i) {
        reader.Append(message.substr(i, 1));
        ASSERT_EQ(reader.Next(args), 1) << i;
    }
    // One Append completes the first message and brings a whole second one and the start of a
    // third, so Next gives 0 twice and then 1.
    reader.Append(message.substr(message.size() - 1) + message + "RUFTMGR 2\nType: ST");
    ASSERT_EQ(reader.Next(args), 0);
    EXPECT_EQ(args.Get(MgmtArgs::File), "a");
    ASSERT_EQ(reader.Next(args), 0);
    EXPECT_EQ(reader.Next(args), 1);

    // Without an end, at most one message's worth is kept before it is dropped; the next whole
    // message is still read.
    MgmtStreamReader flooded;
    // 42000 bytes without a single line feed, several times the size of the largest message.
    flooded.Append(std::string(30000, '\r') + std::string(12000, 'x'));
    EXPECT_EQ(flooded.Next(args), -3);
    // Each -3 reports something dropped, so the reader is called until it has no more to reject.
    while (flooded.Next(args) == -3) {
    }
    EXPECT_LT(flooded.Buffered(), kMgmtMaxMessage);
    // The two line feeds end the junk still buffered. It may be reported with -3 before the DONE
    // message appears, hence the loop below.
    flooded.Append("\n\nRUFTMGR 2\nType: DONE\n\n");
    int result = flooded.Next(args);
    while (result == -3)
        result = flooded.Next(args);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(args.command, kMgmtDone);
}

// A byte fixture sent by socat over a real TCP connection arrives in pieces of socat's choosing;
// the stream reader yields exactly the fixture's messages.
TEST_F(MgmtProtocolTest, SocatDeliversAByteFixture) {
    // Five messages: the third has an unknown command, the fourth carries the largest unsigned
    // 64-bit number, and the fifth lacks its blank line.
    const std::string fixture =
        "RUFTMGR 2\r\nType: INIT\r\nUserStr: job-1\r\n\r\n"
        "RUFTMGR 2\nType: SESSION\nSessionId: 42\nDirection: Receive\n\n"
        "RUFTMGR 2\nType: BOGUS\n\n"
        "RUFTMGR 2\r\nType: STATS\r\nFile: /data/a.dcm\r\nWritten: 18446744073709551615\r\n\r\n"
        "RUFTMGR 2\nType: DONE\n";
    testsupport::WriteText(m_folder / "fixture.bin", fixture);

    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The port was left at 0, so the system picked a free one at bind; this reads it back for
    // socat's command line.
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    // socat starts only once the socket is listening, so its connection cannot be refused. With -u
    // it only sends, and it closes the connection at the end of the file.
    platform::ProcessOptions options;
    options.arguments = {"/usr/bin/socat", "-u", "OPEN:" + (m_folder / "fixture.bin"),
                         "TCP:127.0.0.1:" + std::to_string(ntohs(address.sin_port))};
    auto socat = platform::Process::Start(options);
    ASSERT_TRUE(socat);
    const int connection = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(connection, 0);

    MgmtStreamReader reader;
    std::vector<MgmtArgs> messages;
    std::vector<int> results;
    // Fill may bring part of a message or several at once, so after each call the inner loop takes
    // out all that is complete, until Next answers 1. The outer loop goes on while Fill returns 0.
    for (int filled = 0; filled == 0;) {
        pollfd ready{connection, POLLIN, 0};
        ::poll(&ready, 1, 5000);
        filled = reader.Fill(connection);
        MgmtArgs args;
        for (int result; (result = reader.Next(args)) != 1;) {
            results.push_back(result);
            if (result == 0)
                messages.push_back(args);
        }
    }
    socat->Wait();
    ::close(connection);
    ::close(listener);
    // The unknown command costs only its own message: -3 stands in third place, and the STATS
    // message after it is still read.
    EXPECT_EQ(results, (std::vector<int>{0, 0, -3, 0}));
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].Get(MgmtArgs::UserStr), "job-1");
    EXPECT_EQ(messages[1].GetNumber(MgmtArgs::SessionId), 42u);
    // 2^64 - 1 must survive unchanged, which a signed 64-bit conversion could not do.
    EXPECT_EQ(messages[2].GetNumber(MgmtArgs::Written), 18446744073709551615u);
    // The unfinished message stays buffered in full, 10 + 11 = 21 bytes, although the connection
    // has ended.
    EXPECT_EQ(reader.Buffered(), std::string("RUFTMGR 2\nType: DONE\n").size());
}

} // namespace
