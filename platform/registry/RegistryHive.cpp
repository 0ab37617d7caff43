/*
 * Turns the text form of a hive into ordered keys and values and back, and serves lookups and
 * edits on the form in memory. Parse takes the text line by line: a bracket line goes through
 * NormalizePath and CreateKey and becomes the current key, and the value lines after it go through
 * ParseValueLine into that key. Format walks the same vectors in order, so the order of keys and
 * values survives a round trip, while comments do not. m_index maps each folded path to its
 * position in m_keys, so both must change together. The lookups compare paths as given, without
 * normalizing them.
 */
#include "platform/registry/RegistryHive.h"

#include "platform/registry/Registry.h"

#include <cctype>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>

namespace platform {

bool RegistryNamesEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    // The equal sizes checked above keep b[i] in range. The casts matter because tolower is
    // undefined for a negative char, which a byte of 0x80 or more can be. This comparison must
    // agree with Folded, since some lookups scan with it and others go through folded map keys.
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

namespace {

// A name as the registry compares it: ASCII letters in lower case.
std::string Folded(std::string_view name) {
    std::string folded(name);
    for (char& c : folded)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return folded;
}

// True only for paths strictly below the prefix; callers that also want the key itself test
// equality separately. The backslash check keeps "Software2" from counting as below "Software". An
// empty prefix is the root, which has everything below it.
bool StartsWithKeyPath(std::string_view path, std::string_view prefix) {
    if (prefix.empty())
        return true;
    return path.size() > prefix.size() && path[prefix.size()] == '\\' &&
           RegistryNamesEqual(path.substr(0, prefix.size()), prefix);
}

// Writes the escapes that ReadQuoted undoes; the two must change together. A raw line feed would
// end the line early when Parse splits the text. The loop variable is unsigned so that bytes of
// 0x80 and above pass through unchanged instead of testing as below 0x20.
void AppendQuoted(std::string& out, std::string_view text) {
    out += '"';
    for (unsigned char c : text) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c == 0x7f) {
                // Four characters and the NUL, as in \x1b for byte 27, fit in the eight bytes.
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads a quoted text at `pos` (which must hold '"'); advances past the closing quote.
bool ReadQuoted(std::string_view line, size_t& pos, std::string& out) {
    if (pos >= line.size() || line[pos] != '"')
        return false;
    ++pos;
    out.clear();
    while (pos < line.size()) {
        // On a false return, pos and out are left wherever reading stopped, so the caller must
        // discard them.
        char c = line[pos++];
        if (c == '"')
            return true;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (pos >= line.size())
            return false;
        char e = line[pos++];
        switch (e) {
        case '\\':
            out += '\\';
            break;
        case '"':
            out += '"';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        // Exactly two hex digits are required: \x41 gives 4 * 16 + 1 = 65, the letter A.
        case 'x': {
            if (pos + 2 > line.size())
                return false;
            int hi = HexDigit(line[pos]), lo = HexDigit(line[pos + 1]);
            if (hi < 0 || lo < 0)
                return false;
            out += static_cast<char>(hi * 16 + lo);
            pos += 2;
            break;
        }
        // An unknown escape fails the line rather than being guessed at, and Parse then rejects
        // the whole text.
        default:
            return false;
        }
    }
    return false;
}

// A carriage return is dropped at the end only, so files with CRLF line ends read the same. The
// result is a view into the caller's text.
std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// Expects a trimmed line that is not empty, since line[0] is read unchecked; Parse ensures this.
// The fault holds only the reason, and Parse puts the line number in front.
bool ParseValueLine(std::string_view line, RegistryValue& value, std::string& fault) {
    size_t pos = 0;
    if (line[0] == '@') {
        value.name.clear();
        pos = 1;
    } else if (!ReadQuoted(line, pos, value.name)) {
        fault = "bad value name";
        return false;
    }
    while (pos < line.size() && line[pos] == ' ')
        ++pos;
    if (pos >= line.size() || line[pos] != '=') {
        fault = "missing '='";
        return false;
    }
    ++pos;
    while (pos < line.size() && line[pos] == ' ')
        ++pos;
    std::string_view rest = line.substr(pos);
    if (rest.starts_with("dword:")) {
        std::string_view digits = rest.substr(6);
        // Eight hex digits are the most that fit in 32 bits, so the sum below cannot overflow. For
        // example, 000001bb gives 256 + 176 + 11 = 443. Text after the digits fails as too long or
        // as a bad digit.
        if (digits.empty() || digits.size() > 8) {
            fault = "bad dword";
            return false;
        }
        uint32_t number = 0;
        for (char c : digits) {
            int d = HexDigit(c);
            if (d < 0) {
                fault = "bad dword";
                return false;
            }
            number = number * 16 + static_cast<uint32_t>(d);
        }
        value.type = kRegDword;
        value.dword = number;
        return true;
    }
    value.type = kRegSz;
    if (rest.starts_with("expand:")) {
        value.type = kRegExpandSz;
        // Steps over the seven characters of the prefix, so that ReadQuoted starts on the quote.
        pos += 7;
    }
    if (!ReadQuoted(line, pos, value.text)) {
        fault = "bad string value";
        return false;
    }
    if (!TrimBlanks(line.substr(pos)).empty()) {
        fault = "text after the value";
        return false;
    }
    // The \x00 escape can put a NUL into the text, which is cut there: "ab\x00cd" reads as ab.
    size_t nul = value.text.find('\0');
    if (nul != std::string::npos)
        value.text.resize(nul);
    return true;
}

} // namespace

std::optional<std::string> RegistryHive::NormalizePath(std::string_view path) {
    std::string result;
    std::string part;
    // A separator is added only between two parts that are not empty, so "/Software//Perovex\"
    // becomes "Software\Perovex". A path of separators alone gives an empty result, not a failure.
    auto flush = [&] {
        if (!part.empty()) {
            if (!result.empty())
                result += '\\';
            result += part;
            part.clear();
        }
    };
    for (char c : path) {
        if (static_cast<unsigned char>(c) < 0x20)
            return std::nullopt;
        if (c == '\\' || c == '/')
            flush();
        else
            part += c;
    }
    flush();
    return result;
}

std::optional<RegistryHive> RegistryHive::Parse(std::string_view text, std::string& fault) {
    RegistryHive hive;
    // Points into m_keys, which may move when CreateKey appends. That is harmless here because
    // every bracket line sets the pointer again and value lines add no keys.
    RegistryKey* current = nullptr;
    // The values of each key read so far, by name in lower case and by key index: a key of many
    // values reads in time linear in them.
    std::vector<std::unordered_map<std::string, size_t>> valuesOf;
    std::unordered_map<std::string, size_t>* currentValues = nullptr;
    size_t lineNumber = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = TrimBlanks(text.substr(start, end - start));
        start = end + 1;
        ++lineNumber;
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        if (line.find('\0') != std::string_view::npos) {
            fault = "line " + std::to_string(lineNumber) + ": NUL byte";
            return std::nullopt;
        }
        if (line[0] == '[') {
            // This also catches a lone "[", whose last character is not "]", so the length minus
            // two below cannot wrap around.
            if (line.back() != ']') {
                fault = "line " + std::to_string(lineNumber) + ": unclosed key";
                return std::nullopt;
            }
            auto path = NormalizePath(line.substr(1, line.size() - 2));
            if (!path || path->empty()) {
                fault = "line " + std::to_string(lineNumber) + ": bad key path";
                return std::nullopt;
            }
            current = &hive.CreateKey(*path);
            // A key header given twice yields the position of the first one, so its later values
            // merge into the same key and the same name map.
            const auto at = static_cast<size_t>(current - hive.m_keys.data());
            if (valuesOf.size() <= at)
                valuesOf.resize(at + 1);
            currentValues = &valuesOf[at];
            continue;
        }
        if (line[0] != '"' && line[0] != '@') {
            fault = "line " + std::to_string(lineNumber) + ": not a key or a value";
            return std::nullopt;
        }
        if (!current) {
            fault = "line " + std::to_string(lineNumber) + ": value outside a key";
            return std::nullopt;
        }
        RegistryValue value;
        std::string why;
        if (!ParseValueLine(line, value, why)) {
            fault = "line " + std::to_string(lineNumber) + ": " + why;
            return std::nullopt;
        }
        // The current size is the position the value will take if the name is new. With "Port" and
        // later "PORT", the map keeps the first position, and the later data replaces the earlier
        // under the name "Port".
        const auto [entry, added] = currentValues->try_emplace(Folded(value.name), current->values.size());
        if (added) {
            current->values.push_back(std::move(value));
        } else {
            // A name given again: the later value, under the name first given.
            RegistryValue& existing = current->values[entry->second];
            value.name = existing.name;
            existing = std::move(value);
        }
    }
    return hive;
}

std::string RegistryHive::Format(std::string_view title) const {
    std::string out = "; ";
    out += title;
    out += '\n';
    for (const RegistryKey& key : m_keys) {
        out += "\n[";
        out += key.path;
        out += "]\n";
        for (const RegistryValue& value : key.values) {
            if (value.name.empty())
                out += '@';
            else
                AppendQuoted(out, value.name);
            out += '=';
            if (value.type == kRegDword) {
                char number[32];
                std::snprintf(number, sizeof number, "dword:%08x", value.dword);
                out += number;
            } else {
                // Every type other than kRegDword and kRegExpandSz is written as a plain quoted
                // string, so it reads back as kRegSz.
                if (value.type == kRegExpandSz)
                    out += "expand:";
                AppendQuoted(out, value.text);
            }
            out += '\n';
        }
    }
    return out;
}

// A key also exists when only something below it is stored: "Software\Perovex" makes "Software"
// exist, although FindKey returns null for it. The root exists even in an empty hive.
bool RegistryHive::KeyExists(std::string_view path) const {
    if (path.empty())
        return true;
    for (const RegistryKey& key : m_keys)
        if (RegistryNamesEqual(key.path, path) || StartsWithKeyPath(key.path, path))
            return true;
    return false;
}

// The pointer goes into m_keys and holds only until a key is added or removed.
RegistryKey* RegistryHive::FindKey(std::string_view path) {
    const auto found = m_index.find(Folded(path));
    return found == m_index.end() ? nullptr : &m_keys[found->second];
}

const RegistryKey* RegistryHive::FindKey(std::string_view path) const {
    const auto found = m_index.find(Folded(path));
    return found == m_index.end() ? nullptr : &m_keys[found->second];
}

// Parent keys are not stored. An existing key is returned with its first spelling, and a new one
// may move the vector, which ends earlier pointers and references to keys.
RegistryKey& RegistryHive::CreateKey(std::string_view path) {
    const auto [entry, added] = m_index.try_emplace(Folded(path), m_keys.size());
    if (added)
        m_keys.push_back(RegistryKey{std::string(path), {}});
    return m_keys[entry->second];
}

// An empty path removes every key, since all paths lie below the root.
bool RegistryHive::DeleteTree(std::string_view path) {
    size_t before = m_keys.size();
    std::erase_if(m_keys, [&](const RegistryKey& key) {
        return RegistryNamesEqual(key.path, path) || StartsWithKeyPath(key.path, path);
    });
    if (m_keys.size() == before)
        return false;
    // Erasing shifts the later keys down, so their stored positions would point at the wrong keys
    // without this.
    Reindex();
    return true;
}

void RegistryHive::Reindex() {
    m_index.clear();
    for (size_t at = 0; at < m_keys.size(); ++at)
        m_index.emplace(Folded(m_keys[at].path), at);
}

std::vector<std::string> RegistryHive::SubKeyNames(std::string_view path) const {
    std::vector<std::string> names;
    std::unordered_set<std::string> seen;
    for (const RegistryKey& key : m_keys) {
        if (!StartsWithKeyPath(key.path, path))
            continue;
        // For the path "Software", the key "Software\Perovex\Zantro" leaves "Perovex\Zantro" after
        // nine characters, and the child is "Perovex". The root has no separator to skip. The set
        // of folded names lets each child appear once, in its first spelling.
        std::string_view rest = std::string_view(key.path).substr(path.empty() ? 0 : path.size() + 1);
        std::string child(rest.substr(0, rest.find('\\')));
        if (seen.insert(Folded(child)).second)
            names.push_back(child);
    }
    return names;
}

const RegistryValue* RegistryHive::FindValue(const RegistryKey& key, std::string_view name) {
    for (const RegistryValue& value : key.values)
        if (RegistryNamesEqual(value.name, name))
            return &value;
    return nullptr;
}

void RegistryHive::SetValue(RegistryKey& key, RegistryValue value) {
    for (RegistryValue& existing : key.values) {
        if (RegistryNamesEqual(existing.name, value.name)) {
            // Keeps the stored spelling of the name; the value also keeps its place in the order.
            value.name = existing.name;
            existing = std::move(value);
            return;
        }
    }
    key.values.push_back(std::move(value));
}

bool RegistryHive::DeleteValue(RegistryKey& key, std::string_view name) {
    return std::erase_if(key.values,
                         [&](const RegistryValue& v) { return RegistryNamesEqual(v.name, name); }) > 0;
}

} // namespace platform
