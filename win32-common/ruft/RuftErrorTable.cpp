/*
 * Keeps the process-wide map from error code to a ready-made RuftError and answers lookups from
 * it. The constant rows are turned into records on first use, or earlier through
 * InitializeErrorTable, and one mutex guards building, lookup and deletion. FindRow hands out a
 * pointer into the map, while GetRuftError makes a copy under the lock and puts the caller's
 * location into it. After DeleteErrorTable the next lookup builds the map again.
 */
#include "ruft/RuftError.h"

#include <mutex>

// The codes of the external transfer program, with the texts shown for them. The texts are in
// code page 1252 (0x99 is the trade-mark sign).
namespace {

// The member order differs from the RuftError constructor, which takes retryable last. BuildLocked
// passes the members by name, so the rows here must follow this struct and not the constructor.
struct TableRow {
    int code;
    const char* name;
    bool retryable;
    const char* description;
    const char* message;
};

// The codes have gaps: 9, 10, 29, 30 and 38 have no row, so lookups must cope with a miss. A hex
// escape takes in all hex digits that follow it, which is why the literals end right after \x99
// and go on in a new one. Codes must stay unique, since emplace keeps the first row of a code and
// drops later ones.
const TableRow kRows[] = {
    {0, "ERR_RUFT_SUCCESS", false, "Generic Success", "generic success"},
    {1, "ERR_RUFT_PROTO", false,
     "Generic ruft\x99"
     " protocol error",
     "ruft\x99"
     " error"},
    {2, "ERR_TVCP", false, "Generic SCP error", "TVCP error"},
    {3, "ERR_AMBIGUOUS_TARGET", false, "Target incorrectly specified", "Ambiguous target"},
    {4, "ERR_NO_SUCH_FILE", false, "No such file or directory", "No such file or directory"},
    {5, "ERR_NO_PERMS", false, "Insufficient permission to read or write", "Insufficient permissions"},
    {6, "ERR_NOT_DIR", false, "Target is not a directory", "Target must be a directory"},
    {7, "ERR_IS_DIR", false, "File is a directory - expected regular file", "Expected regular file"},
    {8, "ERR_USAGE", false, "Incorrect usage of scp command", "Incorrect usage of Tarvo scp command"},
    {11, "ERR_INTERNAL_ERROR", false, "Internal error (unexpected error)", "Internal error"},
    {12, "ERR_TRANSFER_ERROR", true, "Error establishing control connection",
     "Error establishing SSH connection (check SSH port and firewall)"},
    {13, "ERR_TRANSFER_TIMEOUT", true, "Timeout establishing control connection",
     "Timeout establishing SSH connection (check SSH port and firewall)"},
    {14, "ERR_CONNECTION_ERROR", true, "Error establishing data connection",
     "Error establishing UDP connection (check UDP port and firewall)"},
    {15, "ERR_CONNECTION_TIMEOUT", true, "Timeout establishing data connection",
     "Timeout establishing UDP connection (check UDP port and firewall)"},
    {16, "ERR_CONNECTION_LOST", true, "Connection lost", "Connection lost"},
    {17, "ERR_RCVR_SEND_ERROR", true, "Receiver fails to send feedback",
     "Network failure (receiver can't send feedback)"},
    {18, "ERR_RCVR_RECV_ERROR", true, "Receiver fails to receive data packets",
     "Network failure (receiver can't receive UDP data)"},
    {19, "ERR_AUTH", false, "Authentication failure", "Authentication failure"},
    {20, "ERR_NOTHING", false, "Nothing to transfer", "Nothing to transfer"},
    {21, "ERR_NOT_REGULAR", false, "Not a regular file (special file)", "Not a regular file"},
    {22, "ERR_FILE_TABLE_OVR", false, "File table overflow", "File table overflow"},
    {23, "ERR_TOO_MANY_FILES", true, "Too many files open", "Too many files open"},
    {24, "ERR_FILE_TOO_BIG", false, "File too big for file system", "File too big for filesystem"},
    {25, "ERR_NO_SPACE_LEFT", false, "No space left on disk", "No space left on disk"},
    {26, "ERR_READ_ONLY_FS", false, "Read only file system", "Read only filesystem"},
    {27, "ERR_SOME_FILE_ERRS", false, "Some individual files failed", "One or more files failed"},
    {28, "ERR_USER_CANCEL", false, "Cancelled by user", "Cancelled by user"},
    {31, "ERR_SOCK_SETUP", false, "Unable to setup socket (create, bind, etc ...)",
     "Unable to set up socket"},
    {32, "ERR_OUT_OF_MEMORY", true, "Out of memory, unable to allocate", "Out of memory"},
    {33, "ERR_THREAD_SPAWN", true, "Can't spawn thread", "Unable to spawn thread"},
    {34, "ERR_UNAUTHORIZED", false, "Unauthorized by external auth server", "Unauthorized"},
    {35, "ERR_DISK_READ", true, "Error reading source file from disk", "Disk read error"},
    {36, "ERR_DISK_WRITE", true, "Error writing to disk", "Disk write error"},
    {37, "ERR_AUTHORIZATION", true, "Used interchangeably with ERR_UNAUTHORIZED", "Authorization failure"},
    {39, "ERR_PEER_ABORTED_SESSION", true, "Remote peer terminated session", "Peer aborted session"},
    {40, "ERR_DATA_TRANSFER_TIMEOUT", true, "Transfer stalled, timed out",
     "Data transfer stalled, timed out"},
    {41, "ERR_BAD_PATH", false, "Path violates docroot containment",
     "File location is outside 'docroot' hierarchy"},
    {42, "ERR_ALREADY_EXISTS", false, "File or directory already exists", "File or directory already exists"},
    {43, "ERR_STAT_FAILS", false, "Cannot stat file", "Cannot collect details about file or directory"},
    {44, "ERR_PMTU_BRTT_ERROR", true, "UDP session initiation fatal error",
     "UDP session initiation fatal error"},
    {45, "ERR_BWMEAS_ERROR", true, "Bandwidth measurement fatal error", "Bandwidth measurement fatal error"},
    {46, "ERR_VLINK_ERROR", false, "Virtual link error", "Virtual link error"},
    {47, "ERR_CONNECTION_ERROR_HTTP", false, "Error establishing HTTP connection",
     "Error establishing HTTP connection (check HTTP port and firewall)"},
    {48, "ERR_FILE_ENCRYPTION_ERROR", false, "File encryption error, e.g. corrupt file",
     "File encryption/decryption error, e.g. corrupt file"},
    {49, "ERR_FILE_DECRYPTION_PASS", false, "File encryption/decryption error, e.g. corrupt file",
     "File decryption error, bad passphrase"},
    {50, "ERR_BAD_CONFIGURATION", false, "Tarvo.conf contains invalid data and was rejected",
     "Invalid configuration"},
    {51, "ERR_UNDEFINED", false, "Should never happen, report to Tarvo", "Undefined error"},
};

// Guards g_table itself and the map it points to. It is not recursive, so code that holds it must
// not call FindRow, GetRuftError, InitializeErrorTable or DeleteErrorTable.
std::mutex g_tableMutex;
std::unique_ptr<std::map<int, RuftError>> g_table;

// The caller must hold g_tableMutex. Afterwards g_table is not null, which the lookups rely on
// when they dereference it without a check.
void BuildLocked() {
    if (g_table && !g_table->empty())
        return;
    // The map is filled in a local pointer and published at the end. If an allocation throws
    // halfway, g_table keeps its old state and a later call can try again.
    auto table = std::make_unique<std::map<int, RuftError>>();
    for (const TableRow& row : kRows) {
        // Piecewise construction builds the key and the record in place inside the map node. The
        // tuples hold references to the row, which outlives the call.
        table->emplace(
            std::piecewise_construct, std::forward_as_tuple(row.code),
            std::forward_as_tuple(row.code, row.name, row.description, row.message, row.retryable));
    }
    g_table = std::move(table);
}

} // namespace

void RuftError::InitializeErrorTable() {
    std::lock_guard guard(g_tableMutex);
    BuildLocked();
}

// Pointers obtained from FindRow dangle after this, so callers must have finished with them.
// Calling it with no table built does nothing.
void RuftError::DeleteErrorTable() {
    std::lock_guard guard(g_tableMutex);
    g_table.reset();
}

// The lock ends with this function, but the returned pointer remains usable because map nodes stay
// where they are until the table is deleted.
const RuftError* RuftError::FindRow(int code) {
    std::lock_guard guard(g_tableMutex);
    BuildLocked();
    auto found = g_table->find(code);
    return found == g_table->end() ? nullptr : &found->second;
}

// The lookup is repeated here and not left to FindRow: the lock must be held until the row is
// copied, or DeleteErrorTable could free it in between, and calling FindRow with the lock held
// would lock the mutex twice.
RuftError GetRuftError(int code, const std::string& where) {
    std::lock_guard guard(g_tableMutex);
    BuildLocked();
    auto found = g_table->find(code);
    // Code 9, for example, gives a record with the location, code 9, empty texts and Retryable
    // false.
    if (found == g_table->end())
        return RuftError(where, code);
    RuftError error(found->second);
    // Table rows have an empty Where, so the location is set on the copy and the shared row stays
    // unchanged. Code 16 for "Upload" gives Where "Upload", Name "ERR_CONNECTION_LOST" and
    // Retryable true.
    error.Where = where;
    return error;
}
