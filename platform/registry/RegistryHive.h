// One hive in memory and its text form: ordered keys, each with ordered values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform {

struct RegistryValue {
    std::string name; // empty for the default value ("@")
    uint32_t type = 0;
    std::string text;   // string types
    uint32_t dword = 0; // kRegDword
};

struct RegistryKey {
    std::string path;
    std::vector<RegistryValue> values;
};

class RegistryHive {
public:
    // Parses the text form. On a damaged text returns nothing and describes the first fault.
    static std::optional<RegistryHive> Parse(std::string_view text, std::string& fault);
    // The text form, beginning with a comment line naming the hive.
    std::string Format(std::string_view title) const;

    // Path clean-up: separators "\" (a "/" is taken as one too), no empty parts. Nothing when
    // the path has a control character.
    static std::optional<std::string> NormalizePath(std::string_view path);

    bool KeyExists(std::string_view path) const;
    RegistryKey* FindKey(std::string_view path);
    const RegistryKey* FindKey(std::string_view path) const;
    RegistryKey& CreateKey(std::string_view path);
    // Removes the key and everything below it; false when nothing was there.
    bool DeleteTree(std::string_view path);
    std::vector<std::string> SubKeyNames(std::string_view path) const;

    static const RegistryValue* FindValue(const RegistryKey& key, std::string_view name);
    static void SetValue(RegistryKey& key, RegistryValue value);
    static bool DeleteValue(RegistryKey& key, std::string_view name);

private:
    // Rebuilds m_index after keys were removed.
    void Reindex();

    std::vector<RegistryKey> m_keys;
    // The index in m_keys of each key, by its path in lower case: a key is found in one step, so
    // a hive of many keys reads in time linear in its length.
    std::unordered_map<std::string, size_t> m_index;
};

// ASCII case-insensitive equality, as the registry compares names.
bool RegistryNamesEqual(std::string_view a, std::string_view b);

} // namespace platform
