// What the RUFT manager asks of the system besides files: UUID texts, time on the replaceable
// clock, the user's name and address parsing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform::tarvo {

// A fresh random UUID as 36 lowercase characters, "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x".
std::string as_uuid_text();

// Wall time in seconds and microseconds (the replaceable clock's).
struct TimeValue {
    int64_t seconds = 0;
    int64_t microseconds = 0;
};
TimeValue as_gettimeofday();
// Monotonic milliseconds of the replaceable clock (for time-outs).
int64_t as_monotonic_ms();

// The name of the user the process runs as; nothing when it cannot be found.
std::optional<std::string> as_user_name();

// True when `text` is an IPv6 address.
bool as_is_ipv6_address(const std::string& text);

} // namespace platform::tarvo
