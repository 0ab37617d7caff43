// Keeps access codes and API keys out of log lines.
#pragma once

#include <array>
#include <string>
#include <string_view>

// The names of the request items whose values are masked ("accesscode=VALUE"), matched without
// regard to case.
inline constexpr std::array<std::string_view, 2> kMaskedItemNames = {"accesscode=", "apikey="};

// True for the bytes that end the value of a masked item.
constexpr bool EndsMaskedValue(char c) {
    return c == '&' || c == ' ' || c == '\r' || c == '\n';
}

// `text` with every occurrence of `secret` (when not empty) and the value of every masked item (up
// to the byte that ends it, or the end) replaced by "****".
std::string MaskSecrets(const std::string& text, const std::string& secret);
