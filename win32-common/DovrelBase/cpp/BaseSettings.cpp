/*
 * Reads and writes registry settings through the platform layer, with the hive given by name.
 * Reads open the key with OSRegOpenKey, copy the value into a local buffer and close the key
 * again; when the open or the query fails, the caller gets its own default and the code is left in
 * the last error. Writes create the key when needed and return nothing, so a failure shows only in
 * the log. Messages go to the log held in m_log.
 */
#include "DovrelBase/cpp/BaseSettings.h"

#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/SysUtil.h"

#include "platform/core/Win32Error.h"

#include <cstring>
#include <vector>

namespace {
// The lowest byte comes first: 78 56 34 12 gives 0x12345678. The last byte is cast before its
// shift because it would otherwise be shifted as a signed int, into the sign bit.
uint32_t DecodeDword(const unsigned char* raw) {
    return raw[0] | (raw[1] << 8) | (raw[2] << 16) | (static_cast<uint32_t>(raw[3]) << 24);
}
} // namespace

void BaseSettings::LogError(const std::string& text) {
    LogTo(m_log, kLogError, text);
}
void BaseSettings::LogInfo(const std::string& text) {
    LogTo(m_log, kLogInfo, text);
}
void BaseSettings::LogDebug(const std::string& text) {
    LogTo(m_log, kLogDebug, text);
}

// The match is exact, case included. An unknown name is not refused: it leads to the current
// user's hive, for reads, writes and deletions alike, with only a log line to tell of it.
platform::RegRoot BaseSettings::GetHKEYFromClass(const std::string& root) {
    if (root == kHKeyCurrentUser)
        return platform::RegRoot::CurrentUser;
    if (root == kHKeyLocalMachine)
        return platform::RegRoot::LocalMachine;
    if (root == kHKeyClassesRoot)
        return platform::RegRoot::ClassesRoot;
    LogInfo(StringFormat("%s - Warning: Mapping Class <%s> to HKEY_CURRENT_USER",
                         "BaseSettings::GetHKEYFromClass", root.c_str()));
    return platform::RegRoot::CurrentUser;
}

// `valueName` takes no part in the open; it is there so that the log line names the setting that
// was wanted.
uint32_t BaseSettings::OSRegOpenKey(const std::string& root, const std::string& keyPath,
                                    const std::string& valueName, platform::RegKey& key) {
    platform::RegRoot hive = GetHKEYFromClass(root);
    uint32_t result = platform::RegOpenKey(hive, keyPath, key);
    if (result != platform::kErrorSuccess) {
        const std::string text =
            StringFormat("RegOpenKeyEx <%s\\%s\\%s> Error %s", root.c_str(), keyPath.c_str(),
                         valueName.c_str(), SysUtil::GetRegistryErrorText(result).c_str());
        // A key that is not there only means the value's default is taken: no error.
        if (result == platform::kErrorFileNotFound)
            LogDebug(text);
        else
            LogError(text);
    }
    // Comes after the logging, so nothing done there can replace the code. A successful open
    // stores the success code and so clears an older error.
    platform::SetLastError(result);
    return result;
}

uint32_t BaseSettings::OSRegCloseKey(platform::RegKey& key, const std::string& root,
                                     const std::string& keyPath, const std::string& valueName) {
    // A key that was never opened is passed over. A failed close is logged but still returns 0, so
    // the result tells a caller nothing.
    if (key.open) {
        uint32_t result = platform::RegCloseKey(key);
        if (result != platform::kErrorSuccess)
            LogError(StringFormat("%s - <%s\\%s\\%s> Error %s", "BaseSettings::OSRegCloseKey", root.c_str(),
                                  keyPath.c_str(), valueName.c_str(),
                                  SysUtil::GetRegistryErrorText(result).c_str()));
    }
    return 0;
}

uint32_t BaseSettings::ReadDWORD(const std::string& keyPath, const std::string& valueName,
                                 uint32_t defaultValue, const std::string& root) {
    platform::RegKey key;
    uint32_t result = OSRegOpenKey(root, keyPath, valueName, key);
    if (result != platform::kErrorSuccess)
        return defaultValue; // a missing or unreadable key gives the default; logged by the open
    unsigned char raw[4];
    // Presets the buffer with the default, so its bytes are defined even where the query writes
    // fewer than four.
    std::memcpy(raw, &defaultValue, 4);
    uint32_t size = sizeof raw;
    uint32_t type = 0;
    result = platform::RegQueryValue(key, valueName, &type, raw, &size);
    OSRegCloseKey(key, root, keyPath, valueName);
    if (result != platform::kErrorSuccess) {
        // A missing value is the ordinary case of a setting left at its default, so it is not
        // logged; other failures are errors.
        if (result != platform::kErrorFileNotFound)
            LogError(StringFormat("%s - RegQueryValueEx <%s\\%s\\%s> DWORD value <%d> Error %s",
                                  "BaseSettings::ReadDWORD", root.c_str(), keyPath.c_str(), valueName.c_str(),
                                  static_cast<int>(defaultValue),
                                  SysUtil::GetRegistryErrorText(result).c_str()));
        // The code is set again here because closing the key and logging came after the query and
        // may have changed it.
        platform::SetLastError(result);
        return defaultValue;
    }
    if (size < 4) { // a short value overwrites only its own bytes of the preset buffer
        unsigned char preset[4];
        std::memcpy(preset, &defaultValue, 4);
        // On a little-endian machine, a default of 0x11223344 and a stored single byte FF give
        // 0x112233FF. A value of size 0 gives the whole default.
        std::memcpy(preset, raw, size);
        return DecodeDword(preset);
    }
    return DecodeDword(raw);
}

// Does the work for ReadString and ReadStringEx; `function` and `typeName` only appear in the log
// line. Unlike ReadDWORD, a failed query is logged at debug level.
std::string BaseSettings::ReadText(const char* function, const char* typeName, const std::string& keyPath,
                                   const std::string& valueName, const std::string& defaultValue,
                                   const std::string& root) {
    platform::RegKey key;
    uint32_t result = OSRegOpenKey(root, keyPath, valueName, key);
    if (result != platform::kErrorSuccess)
        return defaultValue;
    std::vector<char> buffer(kReadStringBufferSize, '\0');
    // Holds the room in the buffer before the query and the number of bytes stored after it.
    uint32_t size = kReadStringBufferSize;
    uint32_t type = 0;
    result = platform::RegQueryValue(key, valueName, &type, buffer.data(), &size);
    OSRegCloseKey(key, root, keyPath, valueName);
    if (result != platform::kErrorSuccess) {
        if (result != platform::kErrorFileNotFound)
            LogDebug(StringFormat("%s - RegQueryValueEx <%s\\%s\\%s> %s value <%s> Error: %s", function,
                                  root.c_str(), keyPath.c_str(), valueName.c_str(), typeName,
                                  defaultValue.c_str(), SysUtil::GetRegistryErrorText(result).c_str()));
        platform::SetLastError(result);
        return defaultValue;
    }
    if (type == platform::kRegDword)
        return defaultValue; // four raw bytes are no text
    // Takes the text up to the first zero byte but never beyond `size`, so a value stored without
    // a terminator is still read whole. The four bytes of "abc" with its zero give "abc".
    return std::string(buffer.data(), strnlen(buffer.data(), size));
}

std::string BaseSettings::ReadString(const std::string& keyPath, const std::string& valueName,
                                     const std::string& defaultValue, const std::string& root) {
    return ReadText("BaseSettings::ReadString", "REG_SZ", keyPath, valueName, defaultValue, root);
}

// Differs from ReadString only in the names it logs. ReadText does nothing to expand variables, so
// a caller that wants %NAME% replaced has to see to it.
std::string BaseSettings::ReadStringEx(const std::string& keyPath, const std::string& valueName,
                                       const std::string& defaultValue, const std::string& root) {
    return ReadText("BaseSettings::ReadStringEx", "REG_EXPAND_SZ", keyPath, valueName, defaultValue, root);
}

void BaseSettings::SetDWORD(const std::string& keyPath, const std::string& valueName, uint32_t value,
                            const std::string& root) {
    platform::RegKey key;
    // Creating also opens a key that is already there, so first and later writes take the same
    // path. On failure there is no key to close, hence the early return.
    uint32_t result = platform::RegCreateKey(GetHKEYFromClass(root), keyPath, key);
    if (result != platform::kErrorSuccess) {
        LogDebug(StringFormat("%s - RegCreateKeyEx <%s\\%s\\%s> Error: %s", "BaseSettings::SetDWORD",
                              root.c_str(), keyPath.c_str(), valueName.c_str(),
                              SysUtil::GetRegistryErrorText(result).c_str()));
        return;
    }
    // Written out byte by byte, lowest first, to match DecodeDword whatever the machine's byte
    // order: 0x12345678 is stored as 78 56 34 12.
    unsigned char raw[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                            static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    result = platform::RegSetValue(key, valueName, platform::kRegDword, raw, 4);
    if (result != platform::kErrorSuccess)
        LogDebug(StringFormat("%s - RegSetValueEx <%s\\%s\\%s> Error: %s", "BaseSettings::SetDWORD",
                              root.c_str(), keyPath.c_str(), valueName.c_str(),
                              SysUtil::GetRegistryErrorText(result).c_str()));
    platform::RegCloseKey(key);
}

void BaseSettings::SetString(const std::string& keyPath, const std::string& valueName,
                             const std::string& value, const std::string& root) {
    platform::RegKey key;
    uint32_t result = platform::RegCreateKey(GetHKEYFromClass(root), keyPath, key);
    if (result != platform::kErrorSuccess) {
        LogDebug(StringFormat("%s - RegCreateKeyEx <%s\\%s\\%s> Error: %s", "BaseSettings::SetString",
                              root.c_str(), keyPath.c_str(), valueName.c_str(),
                              SysUtil::GetRegistryErrorText(result).c_str()));
        return;
    }
    // The size includes the terminating zero, as is usual for REG_SZ: "abc" takes four bytes and
    // an empty string one. An empty string is therefore stored as a value and differs from a
    // deleted one.
    result = platform::RegSetValue(key, valueName, platform::kRegSz, value.c_str(),
                                   static_cast<uint32_t>(value.size() + 1));
    if (result != platform::kErrorSuccess)
        LogDebug(StringFormat("%s - RegSetValueEx <%s\\%s\\%s> Error: %s", "BaseSettings::SetString",
                              root.c_str(), keyPath.c_str(), valueName.c_str(),
                              SysUtil::GetRegistryErrorText(result).c_str()));
    platform::RegCloseKey(key);
}

void BaseSettings::DeleteValue(const std::string& keyPath, const std::string& valueName,
                               const std::string& root) {
    platform::RegKey key;
    // Opens instead of creating, so deleting from a missing key does not leave an empty key
    // behind. It calls the platform directly, so a failed open returns without a log line from
    // OSRegOpenKey.
    if (platform::RegOpenKey(GetHKEYFromClass(root), keyPath, key) != platform::kErrorSuccess)
        return;
    const uint32_t result = platform::RegDeleteValue(key, valueName);
    // A value that is already gone is the state the caller asked for, so deleting twice is no
    // failure.
    if (result != platform::kErrorSuccess && result != platform::kErrorFileNotFound)
        LogDebug(StringFormat("%s - RegDeleteValue <%s\\%s\\%s> Error: %s", "BaseSettings::DeleteValue",
                              root.c_str(), keyPath.c_str(), valueName.c_str(),
                              SysUtil::GetRegistryErrorText(result).c_str()));
    platform::RegCloseKey(key);
}
