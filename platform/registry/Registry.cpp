/*
 * Offers registry calls in the Windows manner over two hive files, one for the machine and one for
 * the user. A RegKey holds just a root, a path and an open flag, so calls find their place anew
 * through Locate, then read a snapshot from RegistryStore or change the hive through Modify.
 * Finish makes a result the last error as well, on success too. The string and DWORD helpers build
 * on the same calls and need no key opened by the caller.
 */
#include "platform/registry/Registry.h"

#include "platform/core/SystemPaths.h"
#include "platform/core/Win32Error.h"
#include "platform/registry/RegistryStore.h"

#include <array>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

constexpr const char* kClassesPrefix = "Software\\Classes";

std::string RegistryFolderOverride() {
    const char* dir = std::getenv("PEROVEX_REGISTRY_DIR");
    return dir && *dir ? std::string(dir) : std::string();
}

// The hive a root lives in, and the full path of `path` inside it.
struct Location {
    RegRoot hive;
    std::string path;
};

// ClassesRoot has no file of its own: ".txt" there becomes "Software\Classes\.txt" in
// LocalMachine. No location means that NormalizePath refused the path; a location with an empty
// path is the root itself.
std::optional<Location> Locate(RegRoot root, std::string_view path) {
    auto normal = RegistryHive::NormalizePath(path);
    if (!normal)
        return std::nullopt;
    if (root != RegRoot::ClassesRoot)
        return Location{root, *normal};
    std::string full = kClassesPrefix;
    if (!normal->empty())
        full += "\\" + *normal;
    return Location{RegRoot::LocalMachine, full};
}

std::string HiveTitle(RegRoot hive) {
    return hive == RegRoot::LocalMachine ? "Perovex registry: HKEY_LOCAL_MACHINE"
                                         : "Perovex registry: HKEY_CURRENT_USER";
}

// The machine's hive can be read by every user, the user's own by its owner alone.
uint32_t HiveFileMode(RegRoot hive) {
    return hive == RegRoot::LocalMachine ? 0644 : 0600;
}

uint32_t Modify(const Location& where, const std::function<uint32_t(RegistryHive&, bool&)>& change) {
    return RegistryStore::Modify(RegistryHivePath(where.hive), HiveTitle(where.hive),
                                 HiveFileMode(where.hive), change);
}

uint32_t Finish(uint32_t result) {
    SetLastError(result);
    return result;
}

// A DWORD as the four bytes it is stored and read as (least significant first).
std::array<unsigned char, 4> DwordBytes(uint32_t value) {
    // 0x12345678 becomes 78 56 34 12, whatever the byte order of the host.
    return {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
            static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
}

// A byte shifted by 24 can exceed a signed int, so raw[3] is widened to unsigned first; the other
// shifts fit.
uint32_t DwordFromBytes(const unsigned char* raw) {
    return raw[0] | (raw[1] << 8) | (raw[2] << 16) | (static_cast<uint32_t>(raw[3]) << 24);
}

// Reads the hive of an open key and hands `read` the hive and the key's path in it (a damaged hive
// reads as empty and ends in kErrorBadRegistryFile).
uint32_t ReadOpenKey(const RegKey& key,
                     const std::function<void(const RegistryHive&, const std::string&)>& read) {
    if (!key.open)
        return Finish(kErrorInvalidHandle);
    auto where = Locate(key.root, key.path);
    if (!where)
        return Finish(kErrorFileNotFound);
    RegistryStore::Snapshot snapshot = RegistryStore::Read(RegistryHivePath(where->hive));
    // `read` runs for a damaged hive too, so callers must look at the result before they use what
    // it collected.
    read(*snapshot.hive, where->path);
    return Finish(snapshot.damaged ? kErrorBadRegistryFile : kErrorSuccess);
}

} // namespace

std::string RegistryHivePath(RegRoot root) {
    RegRoot hive = root == RegRoot::CurrentUser ? RegRoot::CurrentUser : RegRoot::LocalMachine;
    std::string folder = RegistryFolderOverride();
    if (hive == RegRoot::LocalMachine)
        return (folder.empty() ? std::string("/etc/perovex") : folder) + "/HKLM.reg";
    return (folder.empty() ? ConfigHome() + "/perovex" : folder) + "/HKCU.reg";
}

// The key is reset first, so a failed open leaves it closed. Nothing stays held after a success:
// the key may vanish later, and the next call then finds no such path.
uint32_t RegOpenKey(RegRoot root, std::string_view path, RegKey& key) {
    key = RegKey{};
    auto where = Locate(root, path);
    if (!where)
        return Finish(kErrorFileNotFound);
    RegistryStore::Snapshot snapshot = RegistryStore::Read(RegistryHivePath(where->hive));
    if (snapshot.damaged)
        return Finish(kErrorBadRegistryFile);
    if (!snapshot.hive->KeyExists(where->path))
        return Finish(kErrorFileNotFound);
    key = RegKey{root, std::string(path), true};
    return Finish(kErrorSuccess);
}

// Modify is called just when the key is missing or the hive damaged. The root itself (an empty
// path) is refused, except under ClassesRoot, where it stands for Software\Classes.
uint32_t RegCreateKey(RegRoot root, std::string_view path, RegKey& key) {
    key = RegKey{};
    auto where = Locate(root, path);
    if (!where || where->path.empty())
        return Finish(where ? kErrorAccessDenied : kErrorInvalidName);
    RegistryStore::Snapshot snapshot = RegistryStore::Read(RegistryHivePath(where->hive));
    if (snapshot.damaged || !snapshot.hive->KeyExists(where->path)) {
        uint32_t result = Modify(*where, [&](RegistryHive& hive, bool& changed) {
            if (!hive.KeyExists(where->path)) {
                hive.CreateKey(where->path);
                changed = true;
            }
            return kErrorSuccess;
        });
        if (result != kErrorSuccess)
            return Finish(result);
    }
    key = RegKey{root, std::string(path), true};
    return Finish(kErrorSuccess);
}

// Only the flag is cleared; a key holds nothing to release. Closing it twice gives
// kErrorInvalidHandle.
uint32_t RegCloseKey(RegKey& key) {
    if (!key.open)
        return Finish(kErrorInvalidHandle);
    key.open = false;
    return Finish(kErrorSuccess);
}

// `size` goes in as the room in `data` and comes back as the bytes needed. For "abc" that is 4, as
// a string is handed out with a closing null: room for 3 gives kErrorMoreData, size 4 and no data.
// A null `data` asks for the size alone. A missing key and a missing value both give
// kErrorFileNotFound.
uint32_t RegQueryValue(const RegKey& key, std::string_view name, uint32_t* type, void* data, uint32_t* size) {
    std::optional<RegistryValue> value;
    const uint32_t read = ReadOpenKey(key, [&](const RegistryHive& hive, const std::string& path) {
        if (const RegistryKey* found = hive.FindKey(path))
            if (const RegistryValue* stored = RegistryHive::FindValue(*found, name))
                value = *stored;
    });
    if (read != kErrorSuccess)
        return read;
    if (!value)
        return Finish(kErrorFileNotFound);
    if (type)
        *type = value->type;
    std::string bytes;
    if (value->type == kRegDword) {
        const auto raw = DwordBytes(value->dword);
        bytes.assign(reinterpret_cast<const char*>(raw.data()), raw.size());
    } else {
        bytes = value->text;
        bytes += '\0';
    }
    uint32_t needed = static_cast<uint32_t>(bytes.size());
    // With no size there is no telling how much `data` can take, so it is refused; with neither,
    // the call tests for the value and its type.
    if (!size)
        return Finish(data ? kErrorInvalidParameter : kErrorSuccess);
    if (data && *size < needed) {
        *size = needed;
        return Finish(kErrorMoreData);
    }
    if (data)
        std::memcpy(data, bytes.data(), needed);
    *size = needed;
    return Finish(kErrorSuccess);
}

// Needs an open key but not an existing one: CreateKey below makes a key again that was deleted
// since it was opened. Only DWORDs and the two string types are accepted.
uint32_t RegSetValue(const RegKey& key, std::string_view name, uint32_t type, const void* data,
                     uint32_t size) {
    if (!key.open)
        return Finish(kErrorInvalidHandle);
    auto where = Locate(key.root, key.path);
    if (!where || where->path.empty())
        return Finish(kErrorAccessDenied);
    RegistryValue value;
    value.name = std::string(name);
    value.type = type;
    if (type == kRegDword) {
        if (size != 4 || !data)
            return Finish(kErrorInvalidParameter);
        value.dword = DwordFromBytes(static_cast<const unsigned char*>(data));
    } else if (type == kRegSz || type == kRegExpandSz) {
        if (size && !data)
            return Finish(kErrorInvalidParameter);
        value.text.assign(static_cast<const char*>(data), size);
        // Text is stored up to its first null, so "abc" with size 3 and "abc" plus a null with
        // size 4 store the same value.
        size_t nul = value.text.find('\0');
        if (nul != std::string::npos)
            value.text.resize(nul);
    } else {
        return Finish(kErrorNotSupported);
    }
    return Finish(Modify(*where, [&](RegistryHive& hive, bool& changed) {
        // A value written as it already stands changes nothing: the hive's file stays as it is.
        if (const RegistryKey* key = hive.FindKey(where->path)) {
            const RegistryValue* old = RegistryHive::FindValue(*key, value.name);
            if (old && old->type == value.type && old->text == value.text && old->dword == value.dword)
                return kErrorSuccess;
        }
        RegistryHive::SetValue(hive.CreateKey(where->path), value);
        changed = true;
        return kErrorSuccess;
    }));
}

uint32_t RegDeleteValue(const RegKey& key, std::string_view name) {
    if (!key.open)
        return Finish(kErrorInvalidHandle);
    auto where = Locate(key.root, key.path);
    if (!where)
        return Finish(kErrorFileNotFound);
    return Finish(Modify(*where, [&](RegistryHive& hive, bool& changed) {
        RegistryKey* found = hive.FindKey(where->path);
        // `changed` doubles as the outcome: a missing key or value leaves it false and gives
        // kErrorFileNotFound.
        changed = found && RegistryHive::DeleteValue(*found, name);
        return changed ? kErrorSuccess : kErrorFileNotFound;
    }));
}

uint32_t RegDeleteTree(RegRoot root, std::string_view path) {
    auto where = Locate(root, path);
    if (!where || where->path.empty())
        return Finish(kErrorAccessDenied);
    return Finish(Modify(*where, [&](RegistryHive& hive, bool& changed) {
        changed = hive.DeleteTree(where->path);
        return changed ? kErrorSuccess : kErrorFileNotFound;
    }));
}

// The list is cleared first, so after an error it holds nothing from before. A missing key gives
// an empty list and success.
uint32_t RegEnumValueNames(const RegKey& key, std::vector<std::string>& names) {
    names.clear();
    return ReadOpenKey(key, [&](const RegistryHive& hive, const std::string& path) {
        if (const RegistryKey* found = hive.FindKey(path))
            for (const RegistryValue& value : found->values)
                names.push_back(value.name);
    });
}

uint32_t RegEnumSubKeys(const RegKey& key, std::vector<std::string>& names) {
    names.clear();
    return ReadOpenKey(
        key, [&](const RegistryHive& hive, const std::string& path) { names = hive.SubKeyNames(path); });
}

// `update` works on a copy of the values, which replaces the stored ones only when `changed` is
// set. A missing key starts as an empty list and is created only then too.
uint32_t
RegUpdateKey(RegRoot root, std::string_view path,
             const std::function<uint32_t(std::vector<RegistryValue>& values, bool& changed)>& update) {
    auto where = Locate(root, path);
    if (!where || where->path.empty())
        return Finish(kErrorAccessDenied);
    return Finish(Modify(*where, [&](RegistryHive& hive, bool& changed) {
        RegistryKey* existing = hive.FindKey(where->path);
        std::vector<RegistryValue> values = existing ? existing->values : std::vector<RegistryValue>{};
        uint32_t result = update(values, changed);
        if (changed)
            hive.CreateKey(where->path).values = std::move(values);
        return result;
    }));
}

uint32_t RegSetString(RegRoot root, std::string_view path, std::string_view name, std::string_view value,
                      uint32_t type) {
    // The RegKey is built as open without a check that it exists, so a missing key is created by
    // the write.
    return RegSetValue(RegKey{root, std::string(path), true}, name, type, value.data(),
                       static_cast<uint32_t>(value.size()));
}

uint32_t RegSetDword(RegRoot root, std::string_view path, std::string_view name, uint32_t value) {
    const auto raw = DwordBytes(value);
    return RegSetValue(RegKey{root, std::string(path), true}, name, kRegDword, raw.data(),
                       static_cast<uint32_t>(raw.size()));
}

// Asks for the size, then for the bytes. Each query reads the hive anew, so a value that grew in
// between gives kErrorMoreData. `value` is changed on success alone.
uint32_t RegGetString(RegRoot root, std::string_view path, std::string_view name, std::string& value) {
    RegKey key;
    if (uint32_t result = RegOpenKey(root, path, key))
        return result;
    uint32_t type = 0, size = 0;
    uint32_t result = RegQueryValue(key, name, &type, nullptr, &size);
    if (result != kErrorSuccess)
        return result;
    if (type != kRegSz && type != kRegExpandSz)
        return Finish(kErrorInvalidParameter);
    std::string buffer(size, '\0');
    result = RegQueryValue(key, name, &type, buffer.data(), &size);
    if (result == kErrorSuccess)
        value = buffer.c_str();
    return result;
}

uint32_t RegGetDword(RegRoot root, std::string_view path, std::string_view name, uint32_t& value) {
    RegKey key;
    if (uint32_t result = RegOpenKey(root, path, key))
        return result;
    uint32_t type = 0;
    unsigned char raw[4] = {};
    uint32_t size = 4;
    uint32_t result = RegQueryValue(key, name, &type, raw, &size);
    if (result != kErrorSuccess)
        return result;
    // A string of up to three characters fits the four bytes with its null, so success alone does
    // not prove a DWORD.
    if (type != kRegDword)
        return Finish(kErrorInvalidParameter);
    value = DwordFromBytes(raw);
    return kErrorSuccess;
}

// Replaces each %NAME% that is set, even when its value is empty, and keeps the rest as it stands;
// values put in are not scanned again. With HOME=/home/u and A not set, "%A%HOME%" first yields
// "%A", then the middle "%" opens HOME, for "%A/home/u".
std::string ExpandEnvironmentStrings(std::string_view text) {
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t open = text.find('%', pos);
        if (open == std::string_view::npos) {
            out.append(text.substr(pos));
            break;
        }
        out.append(text.substr(pos, open - pos));
        size_t close = text.find('%', open + 1);
        if (close == std::string_view::npos) {
            out.append(text.substr(open));
            break;
        }
        std::string name(text.substr(open + 1, close - open - 1));
        const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
        if (value) {
            out += value;
            pos = close + 1;
        } else {
            // Keep the unknown "%NAME" and go on from the closing "%", which may open the next name.
            out.append(text.substr(open, close - open));
            // `close` lies beyond `open`, so each round moves on, and "%%" comes out unchanged.
            pos = close;
        }
    }
    return out;
}

} // namespace platform
