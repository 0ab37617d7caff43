/*
 * Translates management messages between MgmtArgs and their text form: a RUFTMGR line with a
 * version, one "Name: value" line per field, and an empty line. Bytes from a socket gather in
 * MgmtStreamReader, CollectMessage cuts out one message and ParseCollected fills the arguments;
 * as_mgmt_read_msg_buf_to does the same from a caller's buffer. Host messages go through a
 * separate, stricter parser. For sending, SendMgmtMsg has as_mgmt_write_msg_buf check and format
 * the fields. Both directions use the same name tables, whose positions are the command and field
 * numbers.
 */
#include "ruft/manager/MgmtProtocol.h"

#include "platform/tarvo/Log.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

namespace Tarvo::RuftManager {

using platform::tarvo::as_dbg;
using platform::tarvo::as_err;
using platform::tarvo::as_log;

namespace {

// The position is the command number, so entries must not be reordered. NOTIFICATION stands at 12
// and 15: both numbers are written with that name, but reading it back gives 12, the first match.
const char* const kCommandNames[kMgmtCommandCount] = {
    "NOP",  "START", "QUERY",     "QUERYRSP", "STATS",        "STOP", "ERROR", "CANCEL",
    "DONE", "RATE",  "FILEERROR", "SESSION",  "NOTIFICATION", "INIT", "VLINK", "NOTIFICATION",
};

// The position is the field number used by MgmtArgs. A name inserted in the middle would shift
// those after it away from their constants. Type has to stay first, because the writer puts it out
// by itself and starts its loop at 1.
const char* const kFieldNames[kMgmtFieldCount] = {
    "Type",
    "File",
    "Size",
    "Written",
    "Bytescont",
    "Rate",
    "Loss",
    "Query",
    "Code",
    "Password",
    "Progress",
    "Remaining",
    "Elapsed",
    "RexInfo",
    "BlockInfo",
    "DiskInfo",
    "RateInfo",
    "MinRate",
    "Description",
    "Elapsedusec",
    "ServiceLevel",
    "SessionId",
    "User",
    "Host",
    "Encryption",
    "Adaptive",
    "Direction",
    "Remote",
    "Port",
    "UserStr",
    "CommandId",
    "StartByte",
    "EndByte",
    "Token",
    "Cookie",
    "QueryResponse",
    "Source",
    "Destination",
    "BWMeasurement",
    "BWInfo",
    "PMTU",
    "TransferBytes",
    "FileBytes",
    "Operation",
    "Delay",
    "PreTransferFiles",
    "PreTransferDirs",
    "PreTransferSpecial",
    "PreTransferFailed",
    "PartialPreTransferBytes",
    "PreTransferBytes",
    "Priority",
    "Transport",
    "VlinkID",
    "VlinkOn",
    "VlinkCapIn",
    "VlinkCapOut",
    "ManifestFile",
    "ArgScansAttempted",
    "ArgScansCompleted",
    "PathScansAttempted",
    "PathScansFailed",
    "PathScansIrregular",
    "PathScansExcluded",
    "DirScansCompleted",
    "FileScansCompleted",
    "DirCreatesAttempted",
    "DirCreatesFailed",
    "DirCreatesPassed",
    "TransfersAttempted",
    "TransfersFailed",
    "TransfersPassed",
    "TransfersSkipped",
    "FallbackProtocol",
    "RetryTimeout",
    "PreTransferExcluded",
    "XferId",
    "XferRetry",
    "Tags",
    "RuftFileArgIndex",
    "RuftFileID",
    "RateCap",
    "MinRateCap",
    "PolicyCap",
    "PriorityCap",
    "RateLock",
    "MinRateLock",
    "PolicyLock",
    "FileChecksum",
    "ServerHostname",
    "ServerNodeId",
    "ClientNodeId",
    "ServerClusterId",
    "ClientClusterId",
    "FileChecksumType",
    "ServerDocroot",
    "ClientDocroot",
    "NodeUser",
    "ClientUser",
    "SourcePrefix",
    "RemoteAddress",
    "TCPPort",
    "Cipher",
    "ResumePolicy",
    "CreatePolicy",
    "ManifestPolicy",
    "Precalc",
    "OverwritePolicy",
    "RTTAutocorrect",
    "TimePolicy",
    "ManifestPath",
    "ManifestInprogress",
    "PartialFiles",
    "FilesEncrypt",
    "FilesDecrypt",
    "DatagramSize",
    "PrepostCommand",
    "XoptFlags",
    "VLinkVersion",
    "PeerVLinkVersion",
    "VLinkLocalEnabled",
    "VLinkLocalId",
    "VLinkLocalCL",
    "VLinkRemoteEnabled",
    "VLinkRemoteId",
    "VLRemoteCL",
    "DSPipelineDepth",
    "PeerDSPipelineDepth",
    "LocalIP",
    "SourceBase",
    "ReadBlockSize",
    "WriteBlockSize",
    "ClusterNumNodes",
    "ClusterNodeId",
    "MoveRange",
    "MoveRangeLow",
    "MoveRangeHigh",
    "Keepalive",
    "TestLogin",
    "UseProxy",
    "ProxyIP",
    "LoggingFlags",
    "RateControlAlgorithm",
};

// Entries are found by code and not by position, so a gap or another order in the table does no
// harm. The flag is what as_mgmt_err_is_retryable returns.
struct ErrorText {
    int code;
    const char* text;
    bool retryable;
};

const ErrorText kErrorTexts[] = {
    {0, "No error", false},
    {1, "RUFT error", false},
    {2, "TVCP error", false},
    {3, "Ambiguous target", false},
    {4, "No such file or directory", false},
    {5, "Insufficient permissions", false},
    {6, "Target must be a directory", false},
    {7, "Expected regular file", false},
    {8, "Incorrect usage of Tarvo scp command", false},
    {9, "Not a directory", false},
    {10, "Invalid argument", false},
    {11, "Internal error", false},
    {12, "Error establishing SSH connection (check SSH port and firewall)", true},
    {13, "Timeout establishing SSH connection (check SSH port and firewall)", true},
    {14, "Error establishing UDP connection (check UDP port and firewall)", true},
    {15, "Timeout establishing UDP connection (check UDP port and firewall)", true},
    {16, "Connection lost", true},
    {17, "Network failure (receiver can't send feedback)", true},
    {18, "Network failure (receiver can't receive UDP data)", true},
    {19, "Authentication failure", false},
    {20, "Nothing to transfer", false},
    {21, "Not a regular file", false},
    {22, "File table overflow", false},
    {23, "Too many files open", true},
    {24, "File too big for filesystem", false},
    {25, "No space left on disk", false},
    {26, "Read only filesystem", false},
    {27, "One or more files failed", false},
    {28, "Cancelled by user", false},
    {29, "Invalid option", false},
    {30, "Session not found", false},
    {31, "Unable to set up socket", false},
    {32, "Out of memory", true},
    {33, "Unable to spawn thread", true},
    {34, "Unauthorized", false},
    {35, "Disk read error", true},
    {36, "Disk write error", true},
    {37, "Authorization failure", true},
    {38, "Operation not permitted", false},
    {39, "Peer aborted session", true},
    {40, "Data transfer stalled, timed out", true},
    {41, "File location is outside 'docroot' hierarchy", false},
    {42, "File or directory already exists", false},
    {43, "Cannot collect details about file or directory", false},
    {44, "UDP session initiation fatal error", true},
    {45, "Bandwidth measurement fatal error", true},
    {46, "Virtual link error", false},
    {47, "Error establishing HTTP connection (check HTTP port and firewall)", false},
    {48, "File encryption/decryption error, e.g. corrupt file", false},
    {49, "File decryption error, bad passphrase", false},
    {50, "Invalid configuration", false},
};

// The match is exact, including case; -1 means the name is unknown.
int LookupField(std::string_view name) {
    for (int i = 0; i < kMgmtFieldCount; ++i)
        if (name == kFieldNames[i])
            return i;
    return -1;
}

// Incomplete means the data ran out before the end of the message; TooLong means a limit was hit,
// with the bytes up to that point already taken.
enum class Collected { Complete, Incomplete, TooLong };

// Collects one message from data[pos, length): carriage returns are dropped, and a line feed that
// follows a line feed ends the message. `pos` moves past the bytes taken.
Collected CollectMessage(const char* data, size_t length, size_t& pos, std::string& message) {
    // Starts afresh on each call. After Incomplete, message holds the partial text, which
    // as_mgmt_read_msg_buf_to still parses.
    message.clear();
    // A message with carriage return and line feed line ends takes at most twice its size raw.
    const size_t rawLimit = 2 * kMgmtMaxMessage;
    size_t raw = 0;
    while (pos < length) {
        const char c = data[pos++];
        // Counts dropped carriage returns too. They never reach message, so its own size limit
        // would not stop an endless run of them.
        if (++raw >= rawLimit)
            return Collected::TooLong;
        if (c == '\r')
            continue;
        // Looks at the last character before the new one is added. "A\r\n\r\n" is stored as
        // "A\n\n" and ends at the fifth byte, while a single line feed at the very start ends
        // nothing.
        const bool ends = c == '\n' && !message.empty() && message.back() == '\n';
        message.push_back(c);
        if (message.size() >= kMgmtMaxMessage)
            return Collected::TooLong;
        if (ends)
            return Collected::Complete;
    }
    return Collected::Incomplete;
}

// Positive, to stay apart from 0 and -3. Callers answer it by trying the next message.
constexpr int kNoHeader = 1;

// Finds the header among the lines of `message`; its index, or nothing when no line is one.
std::optional<size_t> FindHeader(const std::vector<std::string_view>& lines, uint16_t& version) {
    // Lines ahead of the header are logged and passed over, so stray text before a message does
    // not spoil it.
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (line.empty()) {
            as_err("Protocol mismatch: empty message");
            continue;
        }
        const size_t blank = line.find(' ');
        if (blank != std::string_view::npos) {
            const std::string word(line.substr(0, blank));
            if (word != "RUFTMGR") {
                as_err("Protocol mismatch: %s != %s.  Checking next line", word.c_str(), "RUFTMGR");
                continue;
            }
            const std::string rest(line.substr(blank + 1));
            // strtoul gives 0 when the text has no number, so "RUFTMGR abc" is read as version 2.
            // In "RUFTMGR 2" the word before the blank is compared and the rest gives the 2.
            version = static_cast<uint16_t>(std::strtoul(rest.c_str(), nullptr, 10));
            if (version == 0) {
                as_err("Invalid version: %s; Defaulting to 2.", rest.c_str());
                version = 2;
            }
            return i;
        }
        if (line == "RUFTMGR") {
            as_err("Protocol mismatch: No version.  Defaulting to 2");
            version = 2;
            return i;
        }
        as_err("Protocol mismatch: No version header.  Checking next line");
    }
    return std::nullopt;
}

// The views point into message, which has to outlive them. "A\n\n" gives "A" and an empty line,
// and a last line without a line feed is kept as well.
std::vector<std::string_view> SplitLines(std::string_view message) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < message.size()) {
        size_t end = message.find('\n', start);
        if (end == std::string_view::npos)
            end = message.size();
        lines.push_back(message.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Reads the header, the fields and the command of one collected message: 0, -3, or kNoHeader.
int ParseCollected(const std::string& message, MgmtArgs& args) {
    // The version and command are stored only on success, but fields may already be set when -3 is
    // returned, so args is of use only after 0.
    const std::vector<std::string_view> lines = SplitLines(message);
    uint16_t version = 2;
    const std::optional<size_t> header = FindHeader(lines, version);
    if (!header)
        return kNoHeader;
    // Reading stops at the empty line or at the first line without a colon; later lines are
    // ignored.
    for (size_t i = *header + 1; i < lines.size() && !lines[i].empty(); ++i) {
        const std::string_view line = lines[i];
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            break;
        const std::string name(line.substr(0, colon));
        std::string_view value;
        // A missing space is logged but tolerated: "Rate:5" still gives "5". With the colon at the
        // end of the line the value is empty.
        if (colon + 1 < line.size() && line[colon + 1] == ' ') {
            value = line.substr(colon + 2);
        } else {
            as_err("Expected space after ':', instead of %c",
                   colon + 1 < line.size() ? line[colon + 1] : ' ');
            value = line.substr(colon + 1);
        }
        const int field = LookupField(name);
        // Unknown names are skipped, so a peer may send fields this table lacks without losing the
        // message.
        if (field < 0) {
            as_dbg(2, "Unknown field name: %s", name.c_str());
            continue;
        }
        as_dbg(2, "Field name: %s", name.c_str());
        // The whole message is refused, so a shortened value is never passed on.
        if (value.size() > kMgmtMaxValue) {
            as_err("MGMT Message field too long.  Rejecting message");
            return -3;
        }
        args.Set(field, std::string(value));
    }
    // Without a Type line the name is empty and the lookup gives NOP. As NOP also stands for "not
    // found", a message that really says "Type: NOP" is rejected too.
    const int32_t command = LookupCommand(args.Get(MgmtArgs::Type));
    if (command == kMgmtNop) {
        as_err("Unrecognized command %s", args.Get(MgmtArgs::Type).c_str());
        return -3;
    }
    args.version = version;
    args.command = command;
    return 0;
}

// Matches what the reader can take back: a longer value would be rejected, a carriage return
// dropped, and a line feed would start a new line.
bool CanTravel(const std::string& value) {
    return value.size() <= kMgmtMaxValue && value.find_first_of("\r\n") == std::string::npos &&
           value.find('\0') == std::string::npos;
}

} // namespace

// Reads leading digits and stops at the first other character: "12ab" gives 12, while an empty
// value or "-5" gives 0. A number too large for 64 bits gives the maximum.
uint64_t MgmtArgs::GetNumber(int field) const {
    uint64_t value = 0;
    for (const char c : Get(field)) {
        if (c < '0' || c > '9')
            break;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, since the product could wrap. With value at
        // 1844674407370955161, digit 5 still fits and gives exactly the maximum; digit 6 lowers
        // the bound by one and the maximum is returned early.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10)
            return std::numeric_limits<uint64_t>::max();
        value = value * 10 + digit;
    }
    return value;
}

// Clears fields as well as numbers, so a value from an earlier message cannot show up in the next
// one read into the same args.
int as_mgmt_init_args(MgmtArgs& args) {
    args.version = 0;
    args.command = 0;
    for (std::string& field : args.fields)
        field.clear();
    return 0;
}

// Unknown names give NOP rather than an error, so a caller cannot tell them from a real "NOP".
int32_t LookupCommand(std::string_view name) {
    for (int i = 0; i < kMgmtCommandCount; ++i)
        if (name == kCommandNames[i])
            return i;
    return kMgmtNop;
}

// Reads the first message that has a header and moves *offset past the bytes taken, so calling
// again with the same offset reads the one after it. A null offset starts at 0. A length of 0
// means text ends with a null character.
int as_mgmt_read_msg_buf_to(MgmtArgs& args, const char* text, size_t length, size_t* offset) {
    as_mgmt_init_args(args);
    if (length == 0 && text)
        length = std::strlen(text);
    size_t start = 0;
    size_t& pos = offset ? *offset : start;
    std::string message;
    for (;;) {
        const Collected collected = text ? CollectMessage(text, length, pos, message) : Collected::Incomplete;
        if (collected == Collected::TooLong) {
            as_err("MGMT Message too long.  Rejecting");
            return -3;
        }
        // Only an empty rest is an error here. A last message without its closing empty line is
        // still parsed, whereas MgmtStreamReader::Next would wait for more. This is also what ends
        // the loop when no message has a header.
        if (collected == Collected::Incomplete && message.empty()) {
            as_err("Protocol mismatch: empty message");
            return -3;
        }
        const int result = ParseCollected(message, args);
        if (result != kNoHeader)
            return result;
    }
}

int as_mgmt_read_msg_buf(const char* text, size_t length, MgmtArgs& args) {
    size_t offset = 0;
    return as_mgmt_read_msg_buf_to(args, text, length, &offset);
}

// On entry *length is the capacity, on success the number of bytes written, and -1 when the
// finished message does not fit. A null length counts as capacity 0, so nothing fits. Returns 1
// for a bad command and 3 for an overflow or a value that cannot be sent. buffer changes only on
// success.
int as_mgmt_write_msg_buf(std::string& buffer, int* length, const MgmtArgs& args) {
    const int capacity = length ? *length : 0;
    int32_t command = args.command;
    // A command of -1 asks for the number to be looked up from the Type field.
    if (command == -1)
        command = LookupCommand(args.Get(MgmtArgs::Type));
    if (command < 0 || command >= kMgmtCommandCount) {
        as_err("Invalid command %d", command);
        return 1;
    }
    std::string message = "RUFTMGR " + std::to_string(args.version) + "\n";
    if (message.size() >= static_cast<size_t>(capacity) + 1) {
        as_err("RUFT management error: Overflow");
        return 3;
    }
    const char* name = kCommandNames[command];
    // A differing Type field is only logged; the name belonging to the command number is what gets
    // written.
    if (args.Has(MgmtArgs::Type) && args.Get(MgmtArgs::Type) != name)
        as_err("Command type mismatch: %s != %s", args.Get(MgmtArgs::Type).c_str(), name);
    message += std::string("Type: ") + name + "\n";
    // Starts at 1 because the Type line is already in place.
    for (int field = 1; field < kMgmtFieldCount; ++field) {
        if (!args.Has(field))
            continue;
        // A line break in a value would end the line and let the value write fields of its own.
        if (!CanTravel(args.Get(field))) {
            as_err("RUFT management error: value of %s cannot be sent", kFieldNames[field]);
            return 3;
        }
        message += std::string(kFieldNames[field]) + ": " + args.Get(field) + "\n";
    }
    message += "\n";
    if (message.size() > static_cast<size_t>(capacity)) {
        if (length)
            *length = -1;
        return 3;
    }
    buffer = std::move(message);
    if (length)
        *length = static_cast<int>(buffer.size());
    return 0;
}

// Writes the message at *offset and moves the offset on. With capacity 100 and offset 40 there are
// 60 bytes left; a message of 25 bytes moves the offset to 65. A failed write leaves both buffer
// and offset alone.
int as_mgmt_write_msg_buf_to(std::string& buffer, const MgmtArgs& args, int capacity, int* offset) {
    const int at = offset ? *offset : 0;
    int length = capacity - at;
    std::string message;
    const int result = as_mgmt_write_msg_buf(message, &length, args);
    if (result != 0)
        return result;
    // Cuts off whatever stood at or after the offset, so the append lands exactly there.
    buffer.resize(static_cast<size_t>(at));
    buffer += message;
    if (offset)
        *offset += length;
    return 0;
}

const char* as_mgmt_cmd2str(int command) {
    return command >= 0 && command < kMgmtCommandCount ? kCommandNames[command] : "Undefined";
}

const char* as_mgmt_field2str(int field) {
    return field >= 0 && field < kMgmtFieldCount ? kFieldNames[field] : "Undefined";
}

const char* as_mgmt_err2str(int code) {
    for (const ErrorText& entry : kErrorTexts)
        if (entry.code == code)
            return entry.text;
    return "Undefined";
}

// A code that is not in the table counts as not retryable.
bool as_mgmt_err_is_retryable(int code) {
    for (const ErrorText& entry : kErrorTexts)
        if (entry.code == code)
            return entry.retryable;
    return false;
}

bool as_mgmt_err_is_resumable(int) {
    return true;
}

std::optional<std::string> as_mgmt_args2str(const MgmtArgs& args) {
    std::string text;
    for (int field = 0; field < kMgmtFieldCount; ++field) {
        if (!args.Has(field))
            continue;
        // These values are replaced by asterisks, so the text shows that the field is set without
        // giving its content.
        const bool secret =
            field == MgmtArgs::Password || field == MgmtArgs::Token || field == MgmtArgs::Cookie;
        text +=
            std::string(kFieldNames[field]) + " " + (secret ? std::string("****") : args.Get(field)) + " | ";
    }
    // A text that reaches the message limit is not returned at all, rather than cut short.
    if (text.size() >= kMgmtMaxMessage) {
        as_log("RUFT management error: oversized message string (%d)", errno);
        return std::nullopt;
    }
    return text;
}

// Stricter than ParseCollected: the first line must be exactly "RUFTMGR 2", with or without a
// carriage return, and an unknown field name is an error. Returns 2 for a malformed line and 1 for
// other errors, after which args may be partly filled. args.version is not set here.
int as_mgmt_parse_host_msg(const char* begin, const char* end, MgmtArgs& args) {
    const char* p = begin;
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n'))
        ++p;
    // Nothing but white space counts as success and leaves args untouched, so a caller reusing
    // args still sees the earlier values.
    if (p == end)
        return 0;
    for (std::string& field : args.fields)
        field.clear();
    const std::string_view text(p, static_cast<size_t>(end - p));
    const size_t firstEnd = text.find('\n');
    const std::string_view first =
        text.substr(0, firstEnd == std::string_view::npos ? text.size() : firstEnd);
    if (text.size() <= 13 || firstEnd == std::string_view::npos ||
        (first != "RUFTMGR 2" && first != "RUFTMGR 2\r")) {
        as_err("management command error, unknown protocol %.*s", static_cast<int>(first.size()),
               first.data());
        return 1;
    }
    size_t pos = firstEnd + 1;
    while (pos < text.size()) {
        const size_t lineEnd = text.find('\n', pos);
        const std::string_view line =
            text.substr(pos, lineEnd == std::string_view::npos ? text.size() - pos : lineEnd - pos);
        if (line.empty() || line == "\r")
            break;
        const std::string_view body =
            !line.empty() && line.back() == '\r' ? line.substr(0, line.size() - 1) : line;
        const size_t colon = body.find(':');
        // The tests depend on their order: the length test comes before body[colon + 1] is read,
        // and keeps the subtraction after it from going below zero. "Rate:" is refused, while
        // "Rate: " gives an empty value.
        if (lineEnd == std::string_view::npos || colon == std::string_view::npos ||
            colon + 1 >= body.size() || body[colon + 1] != ' ' || body.size() - colon - 2 > kMgmtMaxValue) {
            as_err("management argument error, bad argument spec %.*s",
                   static_cast<int>(std::min<size_t>(40, line.size())), line.data());
            return 2;
        }
        const std::string_view name = body.substr(0, colon);
        const int field = LookupField(name);
        if (field < 0) {
            as_err("management command error, unknown argument name %.*s", static_cast<int>(name.size()),
                   name.data());
            return 1;
        }
        args.Set(field, std::string(body.substr(colon + 2)));
        pos = lineEnd + 1;
    }
    if (!args.Has(MgmtArgs::Type)) {
        as_err("management command error, no \"Type:\" line");
        return 1;
    }
    // Searches the table directly instead of calling LookupCommand, so that "NOP" is accepted as
    // command 0 and an unknown name is an error.
    for (int i = 0; i < kMgmtCommandCount; ++i) {
        if (args.Get(MgmtArgs::Type) == kCommandNames[i]) {
            args.command = i;
            return 0;
        }
    }
    as_err("management command error, unknown command %s", args.Get(MgmtArgs::Type).c_str());
    return 1;
}

// Parses the complete messages in order and hands each to handler. The first parse error or
// nonzero handler result ends the run with 22, and later messages are not handled. Text after the
// last complete message is left unread and still gives 0.
int as_mgmt_process_host_msgs(const char* text, size_t length, MgmtArgs& args,
                              const std::function<int(MgmtArgs&)>& handler) {
    const std::string_view buffer(text, length);
    size_t start = 0;
    for (;;) {
        // A complete message ends with a line feed right after a line feed, or after a line feed
        // and a carriage return.
        size_t end = std::string_view::npos;
        // end is one past the closing line feed: in "a\n\nb" it is 3, so the next message starts
        // at "b".
        for (size_t i = buffer.find('\n', start); i != std::string_view::npos; i = buffer.find('\n', i + 1)) {
            if (i + 1 < buffer.size() && buffer[i + 1] == '\n') {
                end = i + 2;
                break;
            }
            if (i + 2 < buffer.size() && buffer[i + 1] == '\r' && buffer[i + 2] == '\n') {
                end = i + 3;
                break;
            }
        }
        if (end == std::string_view::npos)
            return 0;
        if (end - start < 14) {
            as_err("management command error, unknown protocol %.*s", static_cast<int>(end - start),
                   buffer.data() + start);
            return 22;
        }
        if (as_mgmt_parse_host_msg(buffer.data() + start, buffer.data() + end, args) != 0)
            return 22;
        if (handler && handler(args) != 0)
            return 22;
        // The same args serves the next message, so a handler has to copy what it wants to keep.
        start = end;
    }
}

// Sends in one call without waiting, so a peer that does not read cannot block the caller, who may
// be holding the job mutex. MSG_NOSIGNAL turns a closed connection into an error return instead of
// SIGPIPE.
int SendMgmtMsg(int socket, const MgmtArgs& args) {
    std::string buffer;
    int length = kMgmtSendCapacity;
    const int result = as_mgmt_write_msg_buf(buffer, &length, args);
    if (result != 0)
        return result;
    const ssize_t sent =
        ::send(socket, buffer.data(), static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
    // A partly sent message counts as a failure too. errno is logged only when send itself failed,
    // since a short count does not set it.
    if (sent < length) {
        as_log("RUFT management error: can't send %d bytes (%d)", length, sent < 0 ? errno : 0);
        return 3;
    }
    as_dbg(2, "RUFT management sent %d bytes", length);
    return 0;
}

// Returns 0 when the socket is drained or the limit is reached, -2 when the peer has closed and -1
// on an error. Bytes received before that stay in m_buffer in all three cases, so the caller can
// still take the messages out.
int MgmtStreamReader::Fill(int socket) {
    constexpr size_t kChunk = 16384;
    constexpr size_t kMostPerFill = 4 * kChunk;
    size_t taken = 0;
    // Stops after 4 * 16384 = 65536 bytes or slightly more, so one busy peer cannot keep the
    // handler thread to itself. poll reports the remaining bytes again in the next cycle.
    while (taken < kMostPerFill) {
        char chunk[kChunk];
        const ssize_t got = ::recv(socket, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got > 0) {
            m_buffer.append(chunk, static_cast<size_t>(got));
            taken += static_cast<size_t>(got);
            continue;
        }
        if (got == 0)
            return -2;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        as_log("RUFT management: error reading message (%u)", static_cast<unsigned>(errno));
        return -1;
    }
    return 0;
}

// Returns 0 with a message in args, 1 when more bytes are needed and -3 for a rejected message.
// Messages without a header are dropped and the next one is tried.
int MgmtStreamReader::Next(MgmtArgs& args) {
    std::string message;
    for (;;) {
        as_mgmt_init_args(args);
        size_t pos = 0;
        const Collected collected = CollectMessage(m_buffer.data(), m_buffer.size(), pos, message);
        // Nothing is erased here, so the partial message stays and is collected again from its
        // start once Fill has added more.
        if (collected == Collected::Incomplete)
            return 1;
        // Erased before the checks below, so a rejected message cannot come up a second time.
        // After TooLong only the bytes taken go; the rest is read as a new message.
        m_buffer.erase(0, pos);
        if (collected == Collected::TooLong) {
            as_err("MGMT Message too long.  Rejecting");
            return -3;
        }
        const int result = ParseCollected(message, args);
        if (result != kNoHeader)
            return result;
    }
}

} // namespace Tarvo::RuftManager
