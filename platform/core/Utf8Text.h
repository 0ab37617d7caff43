// Texts shown to a person are UTF-8. A text from outside (a file's bytes, a peer's answer) may
// not be: these helpers find out and mend it for showing, never for storing or sending.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The replacement character U+FFFD in UTF-8.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF).
bool IsValidUtf8(std::string_view text);

// `text` with every byte that does not start a well-formed UTF-8 sequence replaced by U+FFFD
// (one per byte). Well-formed text comes back unchanged.
std::string ValidUtf8(std::string_view text);

} // namespace platform
