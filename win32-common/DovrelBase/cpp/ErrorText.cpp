// Texts of Win32, registry and socket-kit result codes as every error line shows them.
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/SysUtil.h"

#include <cstring>

namespace {

// One row of a lookup table. Three tables share this type, and each has its own numbering: plain
// Win32 codes, bare HTTP statuses and bare socket numbers. The last two leave out the base that a
// full result code carries, so it has to be subtracted before the search.
struct CodeText {
    uint32_t code;
    const char* text;
};

// Codes every caller may meet on this platform.
constexpr CodeText kWin32Texts[] = {
    {0, "ERROR_SUCCESS - The operation completed successfully"},
    {1, "ERROR_INVALID_FUNCTION - Incorrect function"},
    {2, "ERROR_FILE_NOT_FOUND - The system cannot find the file specified."},
    {3, "ERROR_PATH_NOT_FOUND - The system cannot find the path specified."},
    {4, "ERROR_TOO_MANY_OPEN_FILES - The system cannot open the file."},
    {5, "ERROR_ACCESS_DENIED - Access is denied."},
    {6, "ERROR_INVALID_HANDLE - The handle is invalid."},
    {8, "ERROR_NOT_ENOUGH_MEMORY - Not enough memory is available."},
    {14, "ERROR_OUTOFMEMORY - Not enough memory is available."},
    {21, "ERROR_NOT_READY - The device is not ready."},
    {29, "ERROR_WRITE_FAULT - The device cannot be written to."},
    {30, "ERROR_READ_FAULT - The device cannot be read from."},
    {32, "ERROR_SHARING_VIOLATION - The process cannot access the file because it is being used by another "
         "process."},
    {33, "ERROR_LOCK_VIOLATION - A part of the file is locked by another process."},
    {38, "ERROR_HANDLE_EOF - The end of the file was reached."},
    {50, "ERROR_NOT_SUPPORTED - The request is not supported."},
    {80, "ERROR_FILE_EXISTS - The file exists."},
    {87, "ERROR_INVALID_PARAMETER - The parameter is incorrect."},
    {109, "ERROR_BROKEN_PIPE - The pipe has been ended."},
    {112, "ERROR_DISK_FULL - There is not enough space on the disk."},
    {122, "ERROR_INSUFFICIENT_BUFFER - The data area passed is too small."},
    {123, "ERROR_INVALID_NAME - The file name, folder name or volume label is not valid."},
    {145, "ERROR_DIR_NOT_EMPTY - The folder is not empty."},
    {170, "ERROR_BUSY - The resource is in use."},
    {183, "ERROR_ALREADY_EXISTS - Cannot create a file when that file already exists."},
    {206, "ERROR_FILENAME_EXCED_RANGE - The file name or path is too long."},
    {234, "ERROR_MORE_DATA - More data is available."},
    {258, "WAIT_TIMEOUT - The wait timed out."},
    {995, "ERROR_OPERATION_ABORTED - The operation was aborted."},
    {997, "ERROR_IO_PENDING - The operation is in progress."},
    {1009, "ERROR_BADDB - The settings file is damaged."},
    {1018, "ERROR_KEY_DELETED - The settings key has been deleted."},
    {1400, "ERROR_INVALID_WINDOW_HANDLE"},
    {1460, "ERROR_TIMEOUT - The operation returned because the time-out expired."},
};

// Searches the Win32 table for an exact match. An unknown code gives nullptr, which callers have
// to handle; a found text is a string literal, so nobody frees it.
const char* FindText(uint32_t code) {
    for (const CodeText& entry : kWin32Texts)
        if (entry.code == code)
            return entry.text;
    return nullptr;
}

// Shows the code in decimal and hex ahead of the description, so 5 becomes "<5><0x00000005> -
// ERROR_ACCESS_DENIED - Access is denied." The decimal is signed, so a code with the top bit set
// prints as a negative number.
std::string WithDescription(uint32_t code, const char* description) {
    if (description && *description)
        return StringFormat("<%d><0x%08x> - %s", static_cast<int>(code), code, description);
    // Reached for a null or empty description: 1234, which has no row, gives "Error
    // <1234><0x000004d2>".
    return StringFormat("Error <%d><0x%08x>", static_cast<int>(code), code);
}

// Socket-kit results are 0x80040000 plus the socket error number.
constexpr uint32_t kSocketResultBase = 0x80040000;

// Both ends are included, so the range runs from 0x80042710 to 0x8004303f. A bare socket number
// such as 10061 is not a socket result here, because it lacks the base.
bool IsSocketResult(uint32_t code) {
    return code >= kSocketResultBase + 10000 && code <= kSocketResultBase + 12351;
}

// A refusal by HTTP status: 70000 plus the status.
constexpr uint32_t kHttpResultBase = 70000;

// Both ends are excluded: 70001 to 70999 count, while 70000 would mean status 0 and does not.
bool IsHttpResult(uint32_t code) {
    return code > kHttpResultBase && code < kHttpResultBase + 1000;
}

// The reason phrases of the statuses a server or a proxy on the way answers.
constexpr CodeText kHttpTexts[] = {
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {511, "Network Authentication Required"},
};

// "the server answered 503 (Service Unavailable)"; a status without a known phrase is named alone.
std::string HttpWords(uint32_t code) {
    // The code must have passed IsHttpResult, as the unsigned subtraction would wrap for anything
    // below the base. 70503 leaves status 503.
    const uint32_t status = code - kHttpResultBase;
    for (const CodeText& entry : kHttpTexts)
        if (entry.code == status)
            return StringFormat("the server answered %u (%s)", status, entry.text);
    // For example, 70299 gives "the server answered with HTTP status 299".
    return StringFormat("the server answered with HTTP status %u", status);
}

// Keyed by the socket number without kSocketResultBase. The range IsSocketResult accepts is wider
// than this table, so a number may pass that test and still have no row.
constexpr CodeText kSocketTexts[] = {
    {10004, "Interrupted function call"},
    {10009, "Bad file descriptor"},
    {10013, "Permission denied"},
    {10014, "Bad address"},
    {10022, "Invalid argument"},
    {10024, "Too many open sockets"},
    {10035, "Resource temporarily unavailable"},
    {10036, "Operation now in progress"},
    {10037, "Operation already in progress"},
    {10038, "Socket operation on a non-socket"},
    {10040, "Message too long"},
    {10047, "Address family not supported"},
    {10048, "Address already in use"},
    {10049, "Cannot assign requested address"},
    {10050, "Network is down"},
    {10051, "Network is unreachable"},
    {10052, "Network dropped connection on reset"},
    {10053, "Software caused connection abort"},
    {10054, "Connection reset by peer"},
    {10055, "No buffer space available"},
    {10056, "Socket is already connected"},
    {10057, "Socket is not connected"},
    {10058, "Cannot send after socket shutdown"},
    {10060, "Connection timed out"},
    {10061, "Connection refused"},
    {10064, "Host is down"},
    {10065, "No route to host"},
    {10093, "Socket kit not initialised"},
    {11001, "Host not found"},
    {11002, "Non-authoritative host not found"},
    {11003, "This is a non-recoverable error"},
    {11004, "Valid name, no data record of requested type"},
    // The socket kit's own results: a port it refuses and the secure connection's failures.
    {12006, "Invalid port number"},
    {12020, "Secure connection could not be negotiated"},
    {12021, "Server certificate is not trusted"},
    {12022, "Server certificate does not match the host name"},
};

} // namespace

namespace SysUtil {

// Picks the wording by the range the code falls in. The socket and HTTP ranges do not overlap, and
// no row of the Win32 table lies in either, so each code has one possible source.
std::string GetErrorText(uint32_t code) {
    if (IsSocketResult(code))
        return GetSocketErrorText(code);
    // The temporary string from HttpWords lives until the whole return expression is done, so its
    // c_str() stays valid while WithDescription copies it. 70503 gives "<70503><0x00011367> - the
    // server answered 503 (Service Unavailable)".
    if (IsHttpResult(code))
        return WithDescription(code, HttpWords(code).c_str());
    return WithDescription(code, FindText(code));
}

// Gives codes 2 and 234 wording that speaks of keys and data buffers, and takes the rest from the
// Win32 table. Socket and HTTP results are not recognised here; they come out as plain numbers.
std::string GetRegistryErrorText(uint32_t code) {
    switch (code) {
    case 2:
        return WithDescription(code, "ERROR_FILE_NOT_FOUND - The system cannot find the specified key.");
    case 234:
        return WithDescription(code, "ERROR_MORE_DATA - Data buffer too small.");
    // Both codes have a row in the Win32 table, but the null description keeps that text out: 32
    // gives "Error <32><0x00000020>".
    case 32:
    case 1400:
        return WithDescription(code, nullptr);
    default:
        return WithDescription(code, FindText(code));
    }
}

namespace {
// Never returns null, so the result can go straight into a format string or a std::string.
const char* SocketDescription(uint32_t code) {
    // Accepts a full result or a bare number: 0x8004274d and 10061 both lead to "Connection
    // refused". Anything below the base is taken as already bare.
    const uint32_t number = code >= kSocketResultBase ? code - kSocketResultBase : code;
    for (const CodeText& entry : kSocketTexts)
        if (entry.code == number)
            return entry.text;
    return "Unknown socket error";
}
} // namespace

// The hex part is the code exactly as passed, with or without the base: 0x8004274d gives
// "<0x8004274d><Connection refused>", and 10061 gives "<0x0000274d><Connection refused>".
std::string GetSocketErrorText(uint32_t code) {
    return StringFormat("<0x%08x><%s>", code, SocketDescription(code));
}

// Gives the words alone, without the code or the ERROR_ name, for messages that read as a
// sentence. It tests the ranges in the same order as GetErrorText, so both describe a code from
// the same table.
std::string DescribeResult(uint32_t code) {
    if (IsSocketResult(code))
        return SocketDescription(code);
    if (IsHttpResult(code))
        return HttpWords(code);
    if (const char* text = FindText(code)) {
        // The table texts have the form "NAME - words", and the 3 skips the separator: code 5
        // gives "Access is denied." Only the first separator counts, so a later one stays in the
        // words. The row for 1400 has none and is returned whole, name included. A new row needs
        // exactly this separator for its name to be cut off.
        const char* words = std::strstr(text, " - ");
        return words ? std::string(words + 3) : std::string(text);
    }
    // Without a row the number is all there is to tell: 1234 gives "error 1234".
    return StringFormat("error %u", code);
}

const char* BoolToText(bool value) {
    return value ? "true" : "false";
}

} // namespace SysUtil
