#include "transfer/http/SecretMask.h"

#include <algorithm>
#include <cctype>

namespace {

constexpr const char* kMask = "****";

bool StartsWithNoCase(const std::string& text, size_t at, std::string_view word) {
    if (at + word.size() > text.size())
        return false;
    for (size_t i = 0; i < word.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i])
            return false;
    }
    return true;
}

} // namespace

namespace {

// `text` with every occurrence of `secret`, from left to right, replaced.
std::string MaskOccurrences(const std::string& text, const std::string& secret) {
    std::string result;
    result.reserve(text.size());
    size_t from = 0;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, from)) {
        result.append(text, from, at - from);
        result.append(kMask);
        from = at + secret.size();
    }
    result.append(text, from, std::string::npos);
    return result;
}

// `text` with the value of every item `name` (not part of a longer name) replaced.
std::string MaskItemValues(const std::string& text, std::string_view name) {
    std::string result;
    result.reserve(text.size());
    size_t from = 0; // what is copied already
    for (size_t at = 0; at < text.size(); ++at) {
        if (!StartsWithNoCase(text, at, name))
            continue;
        if (at > 0 && std::isalnum(static_cast<unsigned char>(text[at - 1])))
            continue;
        const size_t start = at + name.size();
        size_t end = start;
        while (end < text.size() && !EndsMaskedValue(text[end]))
            ++end;
        if (end > start) {
            result.append(text, from, start - from);
            result.append(kMask);
            from = end;
        }
        // The next item is looked for from the value on, as in the text with this one masked.
        at = end > start ? end - 1 : start - 1;
    }
    result.append(text, from, std::string::npos);
    return result;
}

} // namespace

std::string MaskSecrets(const std::string& text, const std::string& secret) {
    std::string result = secret.empty() ? text : MaskOccurrences(text, secret);
    for (const std::string_view name : kMaskedItemNames)
        result = MaskItemValues(result, name);
    return result;
}
