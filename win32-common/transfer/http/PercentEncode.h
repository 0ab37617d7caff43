// The query-value encoding of the transfer client's requests.
#pragma once

#include <string>
#include <string_view>

// Each character of `reserved` becomes "%XX" (upper-case hex); with `blankAsPlus` a blank becomes
// "+"; everything else stays as it is.
std::string PercentEncode(const std::string& text, std::string_view reserved, bool blankAsPlus);
