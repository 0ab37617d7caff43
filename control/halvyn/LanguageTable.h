// The language table of the browser control: user-visible texts by key, loaded from the control
// library's language resource.
#pragma once

#include <map>
#include <string>
#include <string_view>

class CLog;

struct LanguageTable {
    std::map<std::string, std::string> texts;
    // "langValues[<key>] = <value>" of the last entry loaded.
    std::string lastLine;
    // Optional; each entry loaded is logged at debug level when set.
    CLog* logger = nullptr;
};

// Loads the control library's language resource into the table; false when it cannot be found.
bool LoadLanguageResource(LanguageTable& table);
// Reads a resource text into the table: lines "key = text" ended by CR LF (the last one without).
// Every "=" in a line is dropped, except one that directly follows another.
void ParseLanguageResource(LanguageTable& table, std::string_view data);
// The key's text; "!key!" when the table has no text for it (the key is then entered empty).
std::string GetLanguageText(LanguageTable& table, const std::string& key);

// The language resource (id 205, type "LanguageResource") of the control library.
std::string_view LanguageResourceText();
