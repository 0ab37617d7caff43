/*
 * Converts identifiers to and from the braced text that names classes in the registry, checking
 * the whole shape of a text before any digit is converted.
 */
#include "platform/com/Guid.h"

#include <cctype>
#include <cstdio>

namespace platform::com {

std::string GuidToString(const GUID& guid) {
    // The text takes 38 characters and its terminator one more, so 40 bytes are enough.
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1,
                  guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                  guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

std::optional<GUID> GuidFromString(std::string_view text) {
    // {8-4-4-4-12}
    if (text.size() != 38 || text.front() != '{' || text.back() != '}')
        return std::nullopt;
    const std::string_view body = text.substr(1, 36);
    std::string digits;
    for (size_t index = 0; index < body.size(); ++index) {
        const char c = body[index];
        // With the braces gone, the groups of 8, 4, 4, 4 and 12 digits put the dashes at 8, 13, 18
        // and 23.
        const bool dash = index == 8 || index == 13 || index == 18 || index == 23;
        if (dash) {
            if (c != '-')
                return std::nullopt;
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
        digits.push_back(c);
    }
    auto hex = [&digits](size_t start, size_t count) {
        return static_cast<uint32_t>(std::stoul(digits.substr(start, count), nullptr, 16));
    };
    GUID guid;
    guid.Data1 = hex(0, 8);
    guid.Data2 = static_cast<uint16_t>(hex(8, 4));
    guid.Data3 = static_cast<uint16_t>(hex(12, 4));
    // The checks above leave exactly 32 digits; the last byte (index 7) reads digits 30 and 31.
    for (size_t index = 0; index < 8; ++index)
        guid.Data4[index] = static_cast<uint8_t>(hex(16 + index * 2, 2));
    return guid;
}

} // namespace platform::com
