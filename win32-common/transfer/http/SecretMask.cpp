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

std::string MaskSecrets(const std::string& text, const std::string& secret) {
    std::string result = text;
    if (!secret.empty()) {
        for (size_t at = result.find(secret); at != std::string::npos; at = result.find(secret, at + 4))
            result.replace(at, secret.size(), kMask);
    }
    for (const std::string_view name : kMaskedItemNames) {
        for (size_t at = 0; at < result.size(); ++at) {
            if (!StartsWithNoCase(result, at, name))
                continue;
            if (at > 0 && std::isalnum(static_cast<unsigned char>(result[at - 1])))
                continue;
            size_t start = at + name.size();
            size_t end = start;
            while (end < result.size() && !EndsMaskedValue(result[end]))
                ++end;
            if (end > start)
                result.replace(start, end - start, kMask);
            at = start;
        }
    }
    return result;
}
