/*
 * Turns the control's language resource into a map from key to text and answers lookups from it.
 * One pass over the bytes splits lines at an equals sign, and each finished pair is trimmed,
 * stored and logged. A lookup can add an entry, so it needs a table it may change.
 */
#include "control/halvyn/LanguageTable.h"

#include "DovrelBase/cpp/Log.h"

namespace {

std::string Trim(const std::string& text) {
    const char* blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return "";
    const size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

void StoreEntry(LanguageTable& table, const std::string& rawKey, const std::string& rawValue) {
    const std::string key = Trim(rawKey);
    const std::string value = Trim(rawValue);
    table.texts[key] = value;
    table.lastLine = "langValues[" + key + "] = " + value;
    LogTo(table.logger, kLogDebug, table.lastLine);
}

} // namespace

// For "a = b==c" the key is "a" and the text "b=c". A blank line adds its CR LF to the front of
// the next key, where Trim() removes it.
void ParseLanguageResource(LanguageTable& table, std::string_view data) {
    std::string key;
    std::string value;
    bool inValue = false;
    bool afterEquals = false;
    for (size_t index = 0; index < data.size(); ++index) {
        const char byte = data[index];
        if (!afterEquals && byte == '=') {
            inValue = true;
            afterEquals = true;
            continue;
        }
        afterEquals = false;
        if (byte == '\r') {
            StoreEntry(table, key, value);
            key.clear();
            value.clear();
            inValue = false;
            // The line feed is skipped and the next byte starts the new key as it stands.
            index += 2;
            if (index < data.size())
                key.push_back(data[index]);
            continue;
        }
        (inValue ? value : key).push_back(byte);
    }
    // The last line has no CR to store it; a rest of blanks alone is dropped.
    if (!Trim(key).empty())
        StoreEntry(table, key, value);
}

bool LoadLanguageResource(LanguageTable& table) {
    const std::string_view resource = LanguageResourceText();
    if (resource.empty())
        return false;
    ParseLanguageResource(table, resource);
    return true;
}

std::string GetLanguageText(LanguageTable& table, const std::string& key) {
    const std::string& text = table.texts[key];
    return text.empty() ? "!" + key + "!" : text;
}
