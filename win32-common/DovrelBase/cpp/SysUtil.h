// File, folder and error-text helpers that log in the agent's message style. None throws:
// failures come back as results and as the thread's last error (platform::GetLastError).
#pragma once

#include <cstdint>
#include <string>

#include "DovrelBase/cpp/FileHandle.h"
#include "DovrelBase/cpp/Outcome.h"

class CLog;

namespace SysUtil {

// "<%d><0x%08x> - %s" when the code has a description, else "Error <%d><0x%08x>"; a socket-kit
// result reads as GetSocketErrorText gives it.
std::string GetErrorText(uint32_t code);
// The same with the registry wording (2 names a key; 234 "ERROR_MORE_DATA ...").
std::string GetRegistryErrorText(uint32_t code);
// "<0x%08x><%s>": a socket-kit result (0x80040000 + socket error number) and its description.
std::string GetSocketErrorText(uint32_t code);
// What a result code means, in words for the user: a socket-kit result's description
// ("Connection refused"), "the server answered 503 (Service Unavailable)" for 70000 + N (a status
// without a known reason phrase: "the server answered with HTTP status N"), else the
// Win32 description ("The system cannot find the path specified.", else "error N").
std::string DescribeResult(uint32_t code);
// "true" or "false".
const char* BoolToText(bool value);

// The temporary folder ($TMPDIR, else /tmp) without trailing separators.
std::string GetTempPath();
// Creates the folder and its missing parents; success also when it exists, else a failure
// (logged, and left as the last error) with the system's result as its code and why in words,
// from the system's own error ("/srv/out/file is not a directory").
Outcome CreateDirectory(CLog* log, const std::string& where, const std::string& path);
// Ends the path in exactly one "/" and removes every blank directly before a "/" (warning
// logged for each round of removal).
std::string NormalizeOutputDirectory(CLog* log, const std::string& where, const std::string& path);

// Closes any handle; a failure is logged and left as the last error.
FileHandle::Handle CloseHandle(FileHandle::Handle handle, CLog* log, const std::string& where,
                               const std::string& name);
// Deletes the file; with `retry`, up to 5 further attempts one second (platform clock) apart.
bool DeleteFile(CLog* log, const std::string& where, const std::string& reason, const std::string& path,
                bool retry);
// Low 32 bits of the file's size; 0 for an invalid handle (logged).
uint32_t GetWinFileSize(FileHandle::Handle handle);
// The path of the file open on the handle; empty when it cannot be found (logged).
std::string GetFileNameFromHandle(FileHandle::Handle handle);
// A new "SysUtil" logger for one use; the caller deletes it.
CLog* GetSysUtilLogger();

} // namespace SysUtil
