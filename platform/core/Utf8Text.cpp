#include "platform/core/Utf8Text.h"

#include <cstdint>
#include <utility>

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

namespace {

// True for the characters that draw nothing yet change how the text around them reads: the
// direction marks, embeddings, overrides and isolates (a name with U+202E reads backwards from
// there), zero-width spaces and joiners, invisible operators, the byte order mark, line and
// paragraph separators, the soft hyphen, tags. Variation selectors are not among them: a
// Japanese name may need one to choose its ideograph's form.
bool IsInvisibleFormat(char32_t code) {
    static constexpr std::pair<char32_t, char32_t> kRanges[] = {
        {0x00AD, 0x00AD},   {0x061C, 0x061C},   {0x180E, 0x180E},   {0x200B, 0x200F},
        {0x2028, 0x202E},   {0x2060, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
        {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    };
    for (const auto& [first, last] : kRanges)
        if (code >= first && code <= last)
            return true;
    return false;
}

// The code point of the well-formed sequence of `length` bytes at the start of `text`.
char32_t CodePoint(std::string_view text, size_t length) {
    const auto byte = [&text](size_t index) { return static_cast<uint8_t>(text[index]); };
    if (length == 1)
        return byte(0);
    char32_t code = byte(0) & (0xFF >> (length + 1));
    for (size_t index = 1; index < length; ++index)
        code = (code << 6) | (byte(index) & 0x3F);
    return code;
}

// "<U+202E>": the code of a character that would draw nothing, in signs every font has.
std::string CodeSign(char32_t code) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string digits;
    for (char32_t rest = code; rest != 0 || digits.size() < 4; rest >>= 4)
        digits.insert(digits.begin(), kDigits[rest & 0xF]);
    return "<U+" + digits + ">";
}

// VisibleText, and with `oneLine` VisibleLine.
std::string Visible(std::string_view text, bool oneLine) {
    const std::string valid = ValidUtf8(text);
    std::string shown;
    shown.reserve(valid.size());
    for (size_t at = 0; at < valid.size();) {
        const size_t length = SequenceLength(std::string_view(valid).substr(at));
        const char32_t code = CodePoint(std::string_view(valid).substr(at), length);
        const bool keptControl = !oneLine && (code == '\n' || code == '\t');
        if (!oneLine && code == '\r' && at + 1 < valid.size() && valid[at + 1] == '\n') {
            // the line break is the writer's own
        } else if (code < 0x20 && !keptControl) {
            shown += "\xE2\x90";
            shown += static_cast<char>(0x80 + code); // U+2400 + code: E2 90 80+code
        } else if (code == 0x7F) {
            shown += "\xE2\x90\xA1"; // U+2421
        } else if (code >= 0x80 && code < 0xA0) {
            shown += kReplacementCharacter; // a C1 control
        } else if (IsInvisibleFormat(code)) {
            shown += CodeSign(code);
        } else {
            shown.append(valid, at, length);
        }
        at += length;
    }
    return shown;
}

} // namespace

std::string VisibleText(std::string_view text) {
    return Visible(text, false);
}

std::string VisibleLine(std::string_view text) {
    return Visible(text, true);
}

} // namespace platform
