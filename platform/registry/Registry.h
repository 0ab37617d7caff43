// The registry on Linux: two hives kept as human-readable text files in the style of a .reg
// export (HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER; HKEY_CLASSES_ROOT is the machine hive's
// "Software\Classes").
//
//   [Software\Perovex\Zantro]
//   "RemoteHost"="example.org"
//   "RemotePort"=dword:000001bb
//   "TempDir"=expand:"%TEMP%\\perovex"
//   @="the key's default value"
//
// Files: $PEROVEX_REGISTRY_DIR/HKLM.reg and HKCU.reg when that variable is set, else
// /etc/perovex/HKLM.reg and ${XDG_CONFIG_HOME:-~/.config}/perovex/HKCU.reg.
// Every write takes an exclusive flock on "<hive>.lock" beside the file, reads the file afresh,
// writes a temporary file, fsyncs it and renames it over the hive, so concurrent writers of
// several processes never lose each other's values and a crash never leaves half a file.
// A damaged file is reported (stderr, and result kErrorBadRegistryFile when a key of it is
// opened) and read as empty; the first write afterwards keeps it as "<hive>.damaged".
// Key paths and value names are matched without regard to ASCII case, as on the original
// platform, and keep the case they were created with.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/RegistryHive.h"

namespace platform {

enum class RegRoot { LocalMachine, CurrentUser, ClassesRoot };

// Value types (numbers as the callers know them).
inline constexpr uint32_t kRegNone = 0;
inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegExpandSz = 2;
inline constexpr uint32_t kRegDword = 4;

// An open key: which hive file and which path in it. Closing only forgets it.
struct RegKey {
    RegRoot root = RegRoot::CurrentUser;
    std::string path; // "Software\Perovex\Zantro" (backslashes)
    bool open = false;
};

// The file that holds the hive of `root`.
std::string RegistryHivePath(RegRoot root);

// 0, or kErrorFileNotFound (2) when the key does not exist, or kErrorBadRegistryFile (1009)
// when the hive file is damaged.
[[nodiscard]] uint32_t RegOpenKey(RegRoot root, std::string_view path, RegKey& key);
// Opens the key, creating it (and writing the hive) when missing. 0 or a write error.
[[nodiscard]] uint32_t RegCreateKey(RegRoot root, std::string_view path, RegKey& key);
// Marks the key closed (a key holds no resource of the system). Only a key that was not open gives
// an error, so its result may be ignored.
uint32_t RegCloseKey(RegKey& key);

// Reads a value in the original calling shape: `type` gets its type, `data` (when not null)
// its bytes (strings with their terminating NUL, DWORDs as 4 little-endian bytes) and `size`
// the number of bytes it holds. 0; kErrorFileNotFound when the value (or key) is missing;
// kErrorMoreData (234) when `*size` was too small (then `*size` is the size needed).
// An empty name reads the key's default value ("@").
[[nodiscard]] uint32_t RegQueryValue(const RegKey& key, std::string_view name, uint32_t* type, void* data,
                                     uint32_t* size);
// Writes a value (strings: `size` bytes, a trailing NUL dropped). 0 or an error.
[[nodiscard]] uint32_t RegSetValue(const RegKey& key, std::string_view name, uint32_t type, const void* data,
                                   uint32_t size);
// 0, or kErrorFileNotFound when there was no such value.
[[nodiscard]] uint32_t RegDeleteValue(const RegKey& key, std::string_view name);
// Deletes a key with its values and all keys below it. 0, or kErrorFileNotFound.
[[nodiscard]] uint32_t RegDeleteTree(RegRoot root, std::string_view path);
// The names of the values of a key, and of its direct sub-keys, in file order.
[[nodiscard]] uint32_t RegEnumValueNames(const RegKey& key, std::vector<std::string>& names);
[[nodiscard]] uint32_t RegEnumSubKeys(const RegKey& key, std::vector<std::string>& names);

// Reads, changes and writes the values of one key as one step under the hive's write lock,
// so that a read-then-write (such as taking a free slot) cannot race another process. The key
// is created when `update` reports a change. Returns the result of `update`, or a write error.
[[nodiscard]] uint32_t
RegUpdateKey(RegRoot root, std::string_view path,
             const std::function<uint32_t(std::vector<RegistryValue>& values, bool& changed)>& update);

// Convenience forms.
[[nodiscard]] uint32_t RegSetString(RegRoot root, std::string_view path, std::string_view name,
                                    std::string_view value, uint32_t type = kRegSz);
[[nodiscard]] uint32_t RegSetDword(RegRoot root, std::string_view path, std::string_view name,
                                   uint32_t value);
[[nodiscard]] uint32_t RegGetString(RegRoot root, std::string_view path, std::string_view name,
                                    std::string& value);
[[nodiscard]] uint32_t RegGetDword(RegRoot root, std::string_view path, std::string_view name,
                                   uint32_t& value);

// Replaces every %NAME% by the value of the environment variable NAME; names that are not
// set, and a lone "%", are kept as they stand.
std::string ExpandEnvironmentStrings(std::string_view text);

} // namespace platform
