#include "platform/core/Utf8Text.h"

#include <cstdint>

namespace platform {

namespace {

// The length of the well-formed sequence at the start of `text`, 0 when there is none.
size_t SequenceLength(std::string_view text) {
    const auto byte = [&text](size_t index) { return static_cast<uint8_t>(text[index]); };
    const auto continuation = [&](size_t index) {
        return index < text.size() && (byte(index) & 0xC0) == 0x80;
    };
    const uint8_t lead = byte(0);
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return continuation(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (!continuation(1) || !continuation(2))
            return 0;
        if (lead == 0xE0 && byte(1) < 0xA0)
            return 0; // overlong
        if (lead == 0xED && byte(1) >= 0xA0)
            return 0; // surrogate
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (!continuation(1) || !continuation(2) || !continuation(3))
            return 0;
        if (lead == 0xF0 && byte(1) < 0x90)
            return 0; // overlong
        if (lead == 0xF4 && byte(1) >= 0x90)
            return 0; // above U+10FFFF
        return 4;
    }
    return 0;
}

} // namespace

bool IsValidUtf8(std::string_view text) {
    while (!text.empty()) {
        const size_t length = SequenceLength(text);
        if (length == 0)
            return false;
        text.remove_prefix(length);
    }
    return true;
}

std::string ValidUtf8(std::string_view text) {
    std::string valid;
    valid.reserve(text.size());
    while (!text.empty()) {
        const size_t length = SequenceLength(text);
        if (length == 0) {
            valid += kReplacementCharacter;
            text.remove_prefix(1);
        } else {
            valid += text.substr(0, length);
            text.remove_prefix(length);
        }
    }
    return valid;
}

std::string VisibleText(std::string_view text) {
    const std::string valid = ValidUtf8(text);
    std::string shown;
    shown.reserve(valid.size());
    for (size_t at = 0; at < valid.size(); ++at) {
        const auto byte = static_cast<uint8_t>(valid[at]);
        if (byte == '\n' || byte == '\t' || (byte >= 0x20 && byte < 0x7F) || byte >= 0xC3 ||
            (byte >= 0x80 && byte < 0xC2)) {
            shown += valid[at]; // printable ASCII, a line break, or part of a character above U+00BF
            continue;
        }
        if (byte == '\r' && at + 1 < valid.size() && valid[at + 1] == '\n')
            continue;
        if (byte < 0x20 || byte == 0x7F) {
            // U+2400 + code (U+2421 for DEL): E2 90 80+code.
            const uint8_t picture = byte == 0x7F ? 0xA1 : static_cast<uint8_t>(0x80 + byte);
            shown += "\xE2\x90";
            shown += static_cast<char>(picture);
            continue;
        }
        // 0xC2: U+0080..U+00BF; the first 32 of them are the C1 controls.
        const auto next = static_cast<uint8_t>(valid[at + 1]); // ValidUtf8 keeps the pair whole
        if (next < 0xA0) {
            shown += kReplacementCharacter;
        } else {
            shown += valid[at];
            shown += valid[at + 1];
        }
        ++at;
    }
    return shown;
}

} // namespace platform
