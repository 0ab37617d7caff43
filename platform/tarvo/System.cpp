/*
 * Fills random bytes for UUIDs, splits clock readings into TimeValue, looks up the effective user
 * and parses IPv6 text. The functions are independent and keep no state between calls. Both time
 * functions read GetClock(), so a replaced clock governs them together.
 */
#include "platform/tarvo/System.h"

#include "platform/core/Clock.h"

#include <arpa/inet.h>
#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <random>
#include <vector>

namespace platform::tarvo {

std::string as_uuid_text() {
    std::array<unsigned char, 16> bytes{};
    size_t filled = 0;
    // getrandom may deliver fewer bytes than asked, so the loop continues from `filled`; an error
    // ends it and the fallback below overwrites all 16 bytes.
    while (filled < bytes.size()) {
        const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got <= 0)
            break;
        filled += static_cast<size_t>(got);
    }
    if (filled < bytes.size()) {
        std::random_device device;
        for (unsigned char& byte : bytes)
            byte = static_cast<unsigned char>(device());
    }
    // Only the high nibble is replaced: 0xAB becomes 0x4B.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40); // version 4
    // Only the top two bits are replaced: 0xFF becomes 0xBF, so this group starts with 8, 9, a or
    // b.
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80); // RFC 4122 variant
    // The first byte is widened before the shift because a value of 0x80 or more would reach the
    // sign bit of an int.
    const unsigned long first =
        (static_cast<unsigned long>(bytes[0]) << 24) | (bytes[1] << 16) | (bytes[2] << 8) | bytes[3];
    char text[40];
    std::snprintf(text, sizeof text, "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", first,
                  (bytes[4] << 8) | bytes[5], (bytes[6] << 8) | bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

TimeValue as_gettimeofday() {
    const auto since = GetClock().Now().time_since_epoch();
    const int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
    // 5'250'000 microseconds become 5 seconds and 250'000 microseconds.
    return TimeValue{micros / 1'000'000, micros % 1'000'000};
}

int64_t as_monotonic_ms() {
    return GetClock().MonotonicMs();
}

std::optional<std::string> as_user_name() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no limit; 16384 bytes are used then.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A user without an entry gives return value 0 with `found` still null, so both are tested.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_name || !*found->pw_name)
        return std::nullopt;
    // pw_name points into `buffer`, so the name is copied before the buffer goes.
    return std::string(found->pw_name);
}

bool as_is_ipv6_address(const std::string& text) {
    in6_addr address{};
    return ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

} // namespace platform::tarvo
