/*
 * Stateless string helpers that check, cut and mask text. The checks answer true or false, and the
 * cutting helpers clamp bad positions instead of letting `substr` throw. FindFrom reports a miss
 * as -1, which LeftOf and both MidOf accept as a position or count, so a caller may chain them
 * without testing each step. Nothing is shared between calls.
 */
#include "control/halvyn/SessionText.h"

#include <cctype>
#include <cstdlib>
#include <vector>

// With "h|80|u|code|x" the result is "h|80|u|****|x"; with only three bars, "h|80|u|code" becomes
// "h|80|****". An empty fourth field is left as it is, since there is nothing to hide.
std::string MaskSessionData(const std::string& sessionData) {
    static const std::string kMask = "****";
    if (sessionData.empty())
        return sessionData;
    // The start of each field after the first: one past each "|".
    std::vector<size_t> starts;
    for (size_t bar = sessionData.find('|'); bar != std::string::npos && starts.size() < 4;
         bar = sessionData.find('|', bar + 1))
        starts.push_back(bar + 1);
    // Without the host and port fields in front nothing tells where the code lies: all of it is
    // masked.
    if (starts.size() < 2)
        return kMask;
    // With fields missing the code may be any of those after host and port: they are masked whole.
    if (starts.size() < 4)
        return sessionData.substr(0, starts[1]) + kMask;
    // The code is the text between the third and the fourth "|".
    const size_t start = starts[2];
    // One before the fifth field is the fourth "|" itself, so the tail copied below keeps its
    // separator.
    const size_t end = starts[3] - 1;
    if (end == start)
        return sessionData;
    return sessionData.substr(0, start) + kMask + sessionData.substr(end);
}

bool IsPortNumber(const std::string& text) {
    // Five characters at most keep the number within the range of `long` before strtol reads it.
    if (text.empty() || text.size() > 5)
        return false;
    // strtol would accept leading blanks and a sign, so they are ruled out here. The cast matters
    // because isdigit is undefined for negative char values.
    for (const char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    const long port = std::strtol(text.c_str(), nullptr, 10);
    return port >= 1 && port <= 65535;
}

bool IsProxyHostPort(const std::string& text) {
    // The last colon splits off the port, so the colons inside "[::1]:8080" stay with the host
    // "[::1]".
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    const std::string host = text.substr(0, colon);
    if (!IsPortNumber(text.substr(colon + 1)))
        return false;
    // The first character outside the address set must be the closing bracket at the very end; the
    // size test turns down "[]".
    if (host.front() == '[')
        return host.size() > 2 && host.back() == ']' &&
               host.find_first_not_of("0123456789abcdefABCDEF:.", 1) == host.size() - 1;
    for (const char c : host)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-')
            return false;
    return true;
}

bool IsPlainArgument(const std::string& text) {
    if (text.empty())
        return false;
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up would be negative and count as control
        // characters; as unsigned they pass, so UTF-8 text is accepted.
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F)
            return false;
    }
    return true;
}

std::string TrimBlanks(const std::string& text) {
    const char* blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

long LeadingDigits(const std::string& text) {
    return std::strtol(text.c_str(), nullptr, 10);
}

int FindFrom(const std::string& text, const std::string& what, int start) {
    if (start < 0)
        start = 0;
    // A start equal to the size is still allowed, and finds only an empty `what`.
    if (static_cast<size_t>(start) > text.size())
        return -1;
    const size_t found = text.find(what, static_cast<size_t>(start));
    return found == std::string::npos ? -1 : static_cast<int>(found);
}

std::string LeftOf(const std::string& text, int count) {
    if (count < 0)
        count = 0;
    return text.substr(0, static_cast<size_t>(count));
}

std::string MidOf(const std::string& text, int start, int count) {
    if (start < 0)
        start = 0;
    if (count < 0)
        count = 0;
    // `substr` throws when the start lies past the end, so that case is answered here; too large a
    // count is simply cut.
    if (static_cast<size_t>(start) >= text.size())
        return "";
    return text.substr(static_cast<size_t>(start), static_cast<size_t>(count));
}

std::string MidOf(const std::string& text, int start) {
    if (start < 0)
        start = 0;
    return static_cast<size_t>(start) >= text.size() ? std::string()
                                                     : text.substr(static_cast<size_t>(start));
}

std::string PreloadedPath(const std::string& preloadData, const std::string& current) {
    const size_t begin = preloadData.find("<DirectoryList>");
    const size_t end = preloadData.find("</DirectoryList>");
    if (begin == std::string::npos || end == std::string::npos)
        return current;
    // Only text between the two list tags is searched. A closing tag ahead of the opening one
    // gives an empty list, and so `current`.
    const std::string list = end > begin ? preloadData.substr(begin, end - begin) : std::string();
    const size_t entry = list.find("<Entry>");
    if (entry == std::string::npos)
        return current;
    const size_t close = list.find("</Entry>", entry);
    // An entry that is opened but not closed gives an empty path, not `current`. The 7 is the
    // length of "<Entry>".
    if (close == std::string::npos || close < entry + 7)
        return "";
    return list.substr(entry + 7, close - entry - 7);
}

std::vector<std::string> SplitTagList(const std::string& tags) {
    const std::string trimmed = TrimBlanks(tags);
    std::vector<std::string> list;
    if (trimmed.empty())
        return list;
    size_t start = 0;
    for (size_t comma = trimmed.find(','); comma != std::string::npos; comma = trimmed.find(',', start)) {
        list.push_back(TrimBlanks(trimmed.substr(start, comma - start)));
        start = comma + 1;
    }
    // Text after the last comma is the final tag. "a, b,,c," gives "a", "b", "" and "c": an empty
    // tag between commas is kept, while a trailing comma adds none.
    if (start < trimmed.size())
        list.push_back(TrimBlanks(trimmed.substr(start)));
    return list;
}
