#include "platform/win/Window.h"

#include <cctype>

namespace platform {

// Every process derives the number from the name alone (a 32-bit FNV-1a hash of the name in
// lower case, folded into the registered range), so no table has to be shared.
uint32_t RegisterWindowMessage(std::string_view name) {
    if (name.empty())
        return 0;
    uint32_t hash = 2166136261u;
    for (unsigned char c : name) {
        hash ^= static_cast<uint32_t>(std::tolower(c));
        hash *= 16777619u;
    }
    return 0xC000u + (hash % 0x4000u);
}

} // namespace platform
