/*
 * Encodes in one pass over the input, so a "%" it writes is not encoded again.
 */
#include "transfer/http/PercentEncode.h"

std::string PercentEncode(const std::string& text, std::string_view reserved, bool blankAsPlus) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (char c : text) {
        if (c == ' ' && blankAsPlus) {
            out += '+';
        } else if (c != '\0' && reserved.find(c) != std::string_view::npos) {
            // Unsigned, so the shift gives an index of 0 to 15: '/' is 0x2F, giving "%2F".
            const auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}
