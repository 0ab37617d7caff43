// Globally unique identifiers of classes, interfaces, type libraries and categories, and their
// registry text form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (upper-case hexadecimal).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::com {

struct GUID {
    uint32_t Data1 = 0;
    uint16_t Data2 = 0;
    uint16_t Data3 = 0;
    std::array<uint8_t, 8> Data4{};
    auto operator<=>(const GUID&) const = default;
};
using CLSID = GUID;
using IID = GUID;
using CATID = GUID;

std::string GuidToString(const GUID& guid);
// Reads the braced form (either case); nothing for anything else.
std::optional<GUID> GuidFromString(std::string_view text);

inline constexpr GUID GUID_NULL{};

} // namespace platform::com
