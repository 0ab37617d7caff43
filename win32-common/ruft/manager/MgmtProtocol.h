// RUFTMGR, the text protocol between the RUFT manager and each tvcp process: the record of one
// message, the command, field and error tables, the reader and writer, the strict parsers for
// buffers of messages, and the sender.
//
// A message is a header line "RUFTMGR <version>", a line "Type: <command>", one "Name: value" line
// per present field and an empty line. Lines end with a line feed; a carriage return before it is
// accepted on reading.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace Tarvo::RuftManager {

inline constexpr int kMgmtCommandCount = 16;
inline constexpr int kMgmtFieldCount = 143;
// The longest value a field holds, and the most a whole message may hold (line ends included).
inline constexpr size_t kMgmtMaxValue = 4095;
inline constexpr size_t kMgmtMaxMessage = 10241;
// What the manager renders a message into: no message it sends is longer.
inline constexpr int kMgmtSendCapacity = 10240;

enum MgmtCommand : int32_t {
    kMgmtNop = 0,
    kMgmtStart = 1,
    kMgmtQuery = 2,
    kMgmtQueryRsp = 3,
    kMgmtStats = 4,
    kMgmtStop = 5,
    kMgmtError = 6,
    kMgmtCancel = 7,
    kMgmtDone = 8,
    kMgmtRate = 9,
    kMgmtFileError = 10,
    kMgmtSession = 11,
    kMgmtNotification = 12,
    kMgmtInit = 13,
    kMgmtVlink = 14,
};

// One message. Field i holds the value of the field named i in the field table; an empty value
// means the field is absent.
struct MgmtArgs {
    // The fields this system reads or writes, by number.
    enum Field : int {
        Type = 0,
        File = 1,
        Size = 2,
        Written = 3,
        Bytescont = 4,
        Rate = 5,
        Loss = 6,
        Query = 7,
        Code = 8,
        Password = 9,
        BlockInfo = 14,
        MinRate = 17,
        Description = 18,
        SessionId = 21,
        User = 22,
        Host = 23,
        Encryption = 24,
        Adaptive = 25,
        Direction = 26,
        Remote = 27,
        Port = 28,
        UserStr = 29,
        StartByte = 31,
        EndByte = 32,
        Token = 33,
        Cookie = 34,
        Source = 36,
        Destination = 37,
        BWMeasurement = 38,
        TransferBytes = 41,
        FileBytes = 42,
        Operation = 43,
        Delay = 44,
        PreTransferFiles = 45,
        PreTransferBytes = 50,
        Priority = 51,
        ManifestFile = 57,
        PathScansAttempted = 60,
        PathScansFailed = 61,
        PathScansIrregular = 62,
        PathScansExcluded = 63,
        TransfersAttempted = 69,
        TransfersFailed = 70,
        TransfersPassed = 71,
        TransfersSkipped = 72,
        RateCap = 81,
    };

    uint16_t version = 0;
    // -1 tells the writer to take the command from the Type field.
    int32_t command = 0;
    std::array<std::string, kMgmtFieldCount> fields;

    const std::string& Get(int field) const { return fields[static_cast<size_t>(field)]; }
    bool Has(int field) const { return !Get(field).empty(); }
    void Set(int field, std::string value) { fields[static_cast<size_t>(field)] = std::move(value); }
    // The field read as unsigned decimal text: the leading digits, 0 when there are none, the
    // largest value when they overflow.
    uint64_t GetNumber(int field) const;
};

// Version 0, command 0, every field empty. Returns 0.
int as_mgmt_init_args(MgmtArgs& args);

// Reads one message from `text` (`length` 0: up to its first NUL) starting at `*offset`, which
// moves past every byte consumed. 0 a message; -3 the message broke the protocol (too long, a
// value too long, no valid command) or the text ran out before a message began. Text that runs
// out inside a message ends the message there.
int as_mgmt_read_msg_buf_to(MgmtArgs& args, const char* text, size_t length, size_t* offset);
int as_mgmt_read_msg_buf(const char* text, size_t length, MgmtArgs& args);

// Writes the message into `buffer` (at most `*length` bytes on entry). 0 with `*length` the
// message's length; 1 an invalid command; 3 no room (`*length` -1 when the message is longer than
// the room) or a value that cannot travel (a line break, or longer than a field holds).
int as_mgmt_write_msg_buf(std::string& buffer, int* length, const MgmtArgs& args);
// The same, writing at `*offset` (may be null: 0) with the room reduced by it; on success the
// offset grows by the length written.
int as_mgmt_write_msg_buf_to(std::string& buffer, const MgmtArgs& args, int capacity, int* offset);

const char* as_mgmt_cmd2str(int command);
const char* as_mgmt_field2str(int field);
const char* as_mgmt_err2str(int code);
bool as_mgmt_err_is_retryable(int code);
bool as_mgmt_err_is_resumable(int code);
// "Name value | " for every present field from Type on; secrets (password, token, cookie) are
// masked. Nothing when the listing would be too long.
std::optional<std::string> as_mgmt_args2str(const MgmtArgs& args);

// The command number of a name (exact comparison, first match); 0 when none matches.
int32_t LookupCommand(std::string_view name);

// The strict parser for one message held in [begin, end): 0 parsed (or nothing but white space),
// 1 an unknown protocol, argument name, command or a missing Type, 2 a malformed argument line.
int as_mgmt_parse_host_msg(const char* begin, const char* end, MgmtArgs& args);
// Walks a buffer of messages, parsing each complete one strictly and handing it to `handler`.
// 0 when every complete message was handled; 22 at the first that fails to parse or that the
// handler refuses (non-zero). An incomplete last message is left alone.
int as_mgmt_process_host_msgs(const char* text, size_t length, MgmtArgs& args,
                              const std::function<int(MgmtArgs&)>& handler);

// Renders the message and sends it whole on the socket (never raising SIGPIPE, never waiting).
// 0; the writer's error; or 3 when the socket took less than the whole message.
int SendMgmtMsg(int socket, const MgmtArgs& args);

// The messages arriving on one management connection. Reads never wait: a peer that sends half a
// message leaves it in the buffer until the rest arrives.
class MgmtStreamReader {
public:
    // Takes in what the socket holds now (a bounded amount per call). 0 when the connection is
    // still good; -1 the read failed; -2 the peer closed it. Bytes read before a close stay
    // buffered and are still handed out by Next.
    int Fill(int socket);
    // Appends bytes as if they had arrived.
    void Append(std::string_view bytes) { m_buffer.append(bytes); }
    // The next whole message: 0 a message; 1 none complete yet; -3 a message that broke the
    // protocol was dropped (call again for the next).
    int Next(MgmtArgs& args);
    size_t Buffered() const { return m_buffer.size(); }

private:
    std::string m_buffer;
};

} // namespace Tarvo::RuftManager
