// Logged file open and close in the CreateFile style: open modes, access bits and handles.
// A handle is a POSIX file descriptor; share modes, security attributes and templates are
// accepted for the callers' sake and have no effect on Linux.
#pragma once

#include <cstdint>
#include <string>

class CLog;

namespace FileHandle {

using Handle = int;
inline constexpr Handle kInvalidHandle = -1; // INVALID_HANDLE_VALUE

// Access bits.
inline constexpr uint32_t kGenericRead = 0x80000000;
inline constexpr uint32_t kGenericWrite = 0x40000000;
inline constexpr uint32_t kGenericExecute = 0x20000000;
inline constexpr uint32_t kGenericAll = 0x10000000;

// Share modes (no effect here).
inline constexpr uint32_t kShareRead = 0x1;
inline constexpr uint32_t kShareWrite = 0x2;
inline constexpr uint32_t kShareDelete = 0x4;

// Creation dispositions.
inline constexpr uint32_t kCreateNew = 1;    // fails with 80 when the file exists
inline constexpr uint32_t kCreateAlways = 2; // truncates; last error 183 when it existed
inline constexpr uint32_t kOpenExisting = 3; // fails with 2 when missing
inline constexpr uint32_t kOpenAlways = 4;   // creates; last error 183 when it existed
inline constexpr uint32_t kTruncateExisting = 5;

// Flags and attributes.
inline constexpr uint32_t kAttributeNormal = 0x80;
inline constexpr uint32_t kFlagDeleteOnClose = 0x04000000; // the file is removed when closed

// Opens or creates `fileName`; the thread's last error (platform::GetLastError) is set as the
// call left it (0, or 183 after CREATE_ALWAYS/OPEN_ALWAYS found the file). Logs as the agent
// does when `log` is given.
Handle CreateFile(CLog* log, bool verbose, const std::string& fileName, uint32_t access, uint32_t shareMode,
                  void* securityAttributes, uint32_t creationDisposition, uint32_t flagsAndAttributes,
                  Handle templateFile, const std::string& where);

// "GENERIC_READ | GENERIC_WRITE" ... ; empty when none of the four bits is set.
std::string GetAccessText(uint32_t access);

// Closes the handle and returns kInvalidHandle for the caller to store.
Handle CloseHandle(Handle handle, CLog* log, const std::string& where, bool verbose,
                   const std::string& fileName);
// The same with the arguments in the order (logger, where, verbose, name, handle).
Handle CloseHandle(CLog* log, const std::string& where, bool verbose, const std::string& fileName,
                   Handle handle);
// Looks the file name up from the handle and closes it.
Handle CloseFileHandle(Handle handle, CLog* log, const std::string& where, bool verbose);
Handle CloseFileHandle(Handle handle, CLog* log, const std::string& where);

// Plain reads and writes on a handle (whole count unless end of file or an error); the last
// error is set on failure.
bool ReadFile(Handle handle, void* buffer, uint32_t count, uint32_t* bytesRead);
bool WriteFile(Handle handle, const void* buffer, uint32_t count, uint32_t* bytesWritten);
// Full 64-bit size; -1 with the last error set on failure.
int64_t GetFileSize64(Handle handle);

} // namespace FileHandle
